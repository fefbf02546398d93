#include "cpm/machine.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <type_traits>
#include <sys/stat.h>
#include <unistd.h>

#include "cpm/bdoslog.hpp"
#include "files.hpp"
#include "runtime.hpp"

namespace cpm {

void writeDiskParameterBlock(std::array<uint8_t, 65536>& memory);  // bdos.cpp

namespace {
void jump(std::array<uint8_t, 65536>& m, uint16_t at, uint16_t target) {
    m[at] = 0xC3;
    m[static_cast<uint16_t>(at + 1)] = static_cast<uint8_t>(target);
    m[static_cast<uint16_t>(at + 2)] = static_cast<uint8_t>(target >> 8);
}
}  // namespace

Machine::Machine(cpu& processor, Drives& drives, Console& console)
    : cpu_(processor), drives_(drives), console_(console), disks_(drives) {
    watched_.set(bdosEntry).set(ccpBase).set(ccpBase + 3).set(ccpReturn).set(biosReturnTrap);
    for (int i = 0; i < biosEntries; ++i) watched_.set(static_cast<uint16_t>(biosTraps + i));
    console_.setDevices(this);
}

Machine::~Machine() {
    console_.setDevices(nullptr);
    forgetAll();
}

// ---------------------------------------------------------------------------
// The console's devices through the BIOS jump table

bool Machine::patched(uint8_t entry) const {
    const auto& m = cpu_.memory;
    uint16_t at = static_cast<uint16_t>(biosBase + 3 * entry);
    uint16_t trapAt = static_cast<uint16_t>(biosTraps + entry);
    return m[at] != 0xC3 || m[static_cast<uint16_t>(at + 1)] != static_cast<uint8_t>(trapAt) ||
           m[static_cast<uint16_t>(at + 2)] != static_cast<uint8_t>(trapAt >> 8);
}

bool Machine::status() { return patched(biosConst) ? callBios(biosConst, 0) != 0 : console_.status(); }
uint8_t Machine::input() { return patched(biosConin) ? callBios(biosConin, 0) : console_.input(); }
void Machine::output(uint8_t byte) {
    if (patched(biosConout)) callBios(biosConout, byte);
    else console_.output(byte);
}
void Machine::list(uint8_t byte) {
    if (patched(biosList)) callBios(biosList, byte);
    else console_.list(byte);
}

// Calls the table entry as CP/M's BDOS does: C holds the character, the
// answer comes in A. The routine runs from the entry with a return address
// that is a trap of its own on the stack, and any BDOS or BIOS trap it
// reaches on the way (the old CONOUT it jumps on to) is served. The
// registers and the program counter are as they were afterwards.
uint8_t Machine::callBios(uint8_t entry, uint8_t c) {
    auto saved = cpu_.regs;
    cpu_.regs["c"] = c;
    callRoutine(static_cast<uint16_t>(biosBase + 3 * entry), cpu_.sp);
    uint8_t a = cpu_.regs["a"];
    cpu_.regs = saved;
    return a;
}

// The routine at `at` called with the return trap on the stack at `sp`, run
// until it returns; its HL. The registers but the ones the routine answers in,
// the flags, the program counter and the stack pointer are as they were.
uint16_t Machine::callRoutine(uint16_t at, uint16_t sp) {
    auto saved = cpu_.regs;
    uint8_t flags = cpu_.flagByte();
    uint16_t pc = cpu_.pc, oldSp = cpu_.sp;
    cpu_.sp = static_cast<uint16_t>(sp - 2);
    cpu_.memory[cpu_.sp] = static_cast<uint8_t>(biosReturnTrap);
    cpu_.memory[static_cast<uint16_t>(cpu_.sp + 1)] = static_cast<uint8_t>(biosReturnTrap >> 8);
    cpu_.pc = at;
    auto restore = [&] {
        cpu_.setFlagsFromByte(flags);
        cpu_.pc = pc;
        cpu_.sp = oldSp;
    };
    try {
        if (exactModel_) runBiosRoutine<Intel8080>();
        else runBiosRoutine<TarvokModel>();
    } catch (...) {
        cpu_.regs = saved;
        restore();
        throw;
    }
    uint16_t hl = cpu_.get16BitReg("hl");
    auto answered = cpu_.regs;
    cpu_.regs = saved;
    cpu_.regs["a"] = answered["a"];
    restore();
    return hl;
}

// The jump at 0000 leads elsewhere than the BIOS's warm boot, or the table's
// warm boot entry was changed: an extension takes the warm boot.
bool Machine::warmBootHooked() const {
    const auto& m = cpu_.memory;
    return m[0] != 0xC3 || m[1] != static_cast<uint8_t>(biosBase + 3) || m[2] != static_cast<uint8_t>((biosBase + 3) >> 8) ||
           patched(biosWarmBoot);
}

bool Machine::bdosEntryPatched() const {
    uint16_t entry = static_cast<uint16_t>(cpu_.memory[6] | cpu_.memory[7] << 8);
    return entry != bdosEntry || cpu_.memory[5] != 0xC3;
}

uint16_t Machine::bdosThroughEntry(uint8_t function, uint16_t de) {
    if (!bdosEntryPatched()) return bdos(function, de);
    auto saved = cpu_.regs;
    cpu_.regs["c"] = function;
    cpu_.load16BitReg("de", de);
    // The command processor calls 0005 as a program would: the jump there
    // leads to the extension, which may hand the call on to the BDOS.
    uint16_t hl = callRoutine(0x0005, ccpStack);
    cpu_.regs = saved;
    return hl;
}

template <class Model>
void Machine::runBiosRoutine() {
    ::runProgram<Model>(cpu_, watched_, [this](cpu& processor) {
        if (runAttention.load(std::memory_order_acquire)) [[unlikely]]
            attend();
        if (!watched_.isSet(processor.pc)) return false;
        if (processor.pc == biosReturnTrap) return true;
        // The routine ended the program's run (a warm boot, the command
        // processor's entry): a warm boot, as a BDOS error's.
        if (trap(processor)) throw WarmBoot{};
        return false;
    });
}

void Machine::sayDiskNotes() const {
    for (const std::string& note : disks_.notes()) std::fprintf(stderr, "tarvok: %s\n", note.c_str());
}

void Machine::coldBoot(bool sayNotes) {
    auto& m = cpu_.memory;
    for (int i = 0; i < 0x100; ++i) m[static_cast<size_t>(i)] = 0;
    // The BIOS: its table, each entry a jump to its trap, where a RET returns
    // to the caller once the machine has done the work.
    for (int i = 0; i < biosEntries; ++i) {
        jump(m, static_cast<uint16_t>(biosBase + 3 * i), static_cast<uint16_t>(biosTraps + i));
        m[static_cast<uint16_t>(biosTraps + i)] = 0xC9;
    }
    m[biosReturnTrap] = 0xC9;
    writeDiskParameterBlock(m);
    // The disk parameter header SELDSK would give: no translation, the
    // directory buffer, the DPB, no check vector, the allocation vector.
    const uint16_t dph[8] = {0, 0, 0, 0, directoryBuffer, diskParameterBlock, checkVector, allocationVector};
    for (int i = 0; i < 8; ++i) {
        m[static_cast<uint16_t>(diskParameterHeader + 2 * i)] = static_cast<uint8_t>(dph[i]);
        m[static_cast<uint16_t>(diskParameterHeader + 2 * i + 1)] = static_cast<uint8_t>(dph[i] >> 8);
    }
    // The image drives' disk parameter headers, tables and vectors, in the
    // room above the folder drives' allocation vector.
    disks_.layOut(m, imageDiskTables, 0x10000, directoryBuffer);
    if (sayNotes) sayDiskNotes();
    drive_ = 0;
    user_ = 0;
    m[3] = 0;  // IOBYTE
    m[4] = 0;  // A:, user 0
    warmBoot();
}

void Machine::warmBoot() {
    auto& m = cpu_.memory;
    jump(m, 0x0000, biosBase + 3);
    jump(m, 0x0005, bdosEntry);
    for (int i = 0; i < 6; ++i) m[static_cast<uint16_t>(bdosBase + i)] = 0;  // the BDOS's serial number
    m[bdosEntry] = 0xC9;
    login_ = 0;
    readOnly_ = 0;
    dma_ = defaultDma;
    found_.clear();
    foundIndex_.clear();
    foundNext_ = 0;
    forgetAll();
    drives_.reopenUserFolders();
    int drive = m[4] & 0x0F;
    drive_ = drives_.mapped(drive) ? drive : 0;
    user_ = m[4] >> 4;
    if (drives_.mapped(drive_)) login_ = static_cast<uint16_t>(1u << drive_);
}

void Machine::attend() {
    // Unmarked before the ticker may mark again (it waits while the flag is set).
    watched_.unmark();
    runAttention.store(false, std::memory_order_release);
    console_.attend();
}

uint16_t Machine::callerOf() const {
    uint16_t ret = static_cast<uint16_t>(cpu_.memory[cpu_.sp] | cpu_.memory[static_cast<uint16_t>(cpu_.sp + 1)] << 8);
    return static_cast<uint16_t>(ret - 3);
}

uint16_t Machine::bdos(uint8_t function, uint16_t de) {
    if (log_ == nullptr) return bdosCall(function, de);
    std::array<uint8_t, 36> fcb;
    for (int i = 0; i < 36; ++i) fcb[static_cast<size_t>(i)] = cpu_.memory[static_cast<uint16_t>(de + i)];
    uint16_t dma = dma_;
    uint16_t result = bdosCall(function, de);
    log_->bdosCall(ccpBase, function, de, dma, fcb, result, cpu_.memory);
    return result;
}

void Machine::biosCall(uint8_t entry) {
    auto& a = cpu_.regs["a"];
    uint8_t c = cpu_.regs["c"];
    if (entry != biosConst) console_.notWaiting();
    switch (entry) {
        case biosConst:
            console_.flushOutputs();  // the program's prompt is out before it polls
            a = console_.status() ? 0xFF : 0;
            break;
        case biosConin: a = console_.input(); break;
        case biosConout: console_.output(c); break;
        case biosList: console_.list(c); break;
        case biosPunch: console_.punch(c); break;
        case biosReader: a = console_.reader(); break;
        case biosListst: a = console_.listStatus() ? 0xFF : 0; break;
        case biosSectran:
            // Through the table DE names, whatever drive is selected (DE = 0: none).
            cpu_.load16BitReg("hl", BiosDisks::translate(cpu_.memory, cpu_.get16BitReg("bc"), cpu_.get16BitReg("de")));
            break;
        default: {
            if (diskEntry(entry)) break;
            // The disk entries: a folder drive has no tracks or sectors.
            if (!biosWarned_[entry]) {
                biosWarned_[entry] = true;
                std::fprintf(stderr,
                             "tarvok: the program at %04XH called the BIOS's %s entry: the drives are host folders, "
                             "without tracks or sectors; it %s\n",
                             callerOf(), BdosLog::biosName(entry),
                             entry == biosSeldsk ? "answers no drive (HL = 0)"
                             : entry == biosRead || entry == biosWrite ? "answers an error (A = 1)"
                                                                       : "does nothing");
            }
            if (entry == biosSeldsk) cpu_.load16BitReg("hl", 0);
            if (entry == biosRead || entry == biosWrite) a = 1;
            break;
        }
    }
}

// The disk entries where image drives are: true when served here; false for
// the folder drives' answer (no image mapped, a folder drive selected).
bool Machine::diskEntry(uint8_t entry) {
    if (!disks_.anyImage()) return false;
    uint16_t bc = cpu_.get16BitReg("bc");
    switch (entry) {
        case biosSeldsk: {
            int drive = bc & 0xFF;
            uint16_t header = disks_.select(drive);
            if (header == 0 && drive < 16 && drives_.mapped(drive) && !drives_.image(drive)) return false;
            cpu_.load16BitReg("hl", header);
            return true;
        }
        case biosSettrk: disks_.setTrack(bc, calledByBdos()); break;
        case biosSetsec: disks_.setSector(bc, calledByBdos()); break;
        case biosSetdma: disks_.setDma(bc); break;
        case biosHome: disks_.home(); break;
        case biosRead:
            if (!disks_.imageSelected()) return false;
            cpu_.regs["a"] = disks_.read(cpu_.memory);
            return true;
        case biosWrite:
            if (!disks_.imageSelected()) return false;
            cpu_.regs["a"] = disks_.write(cpu_.memory, static_cast<uint8_t>(bc));
            if (disks_.selected() >= 0 && imageFs_[static_cast<size_t>(disks_.selected())])
                imageFs_[static_cast<size_t>(disks_.selected())]->forgetSector();  // its copy of a sector may be old now
            return true;
        default: return false;
    }
    return disks_.imageSelected() || booted_;
}

// The BIOS entry being served was called from the BDOS's code (the booted
// system's, or the built-in BDOS's area), not from a program.
bool Machine::calledByBdos() const {
    uint16_t caller = callerOf();
    if (booted_) return caller >= system_.bdos() && caller < system_.bios();
    return caller >= bdosBase && caller < biosBase;
}

bool Machine::trap(cpu& processor) {
    if (booted_) return bootedTrap(processor);
    uint16_t pc = processor.pc;
    if (pc == bdosEntry) {
        uint8_t function = processor.regs["c"];
        uint16_t de = processor.get16BitReg("de");
        if (function == 0) {
            if (log_) log_->bdosCall(callerOf(), 0, de, dma_, {}, 0, processor.memory);
            if (patched(biosWarmBoot)) {  // CP/M's BDOS jumps to the BIOS's warm boot entry: an extension's hook
                processor.pc = biosBase + 3;
                return false;
            }
            ending_ = Ending::warmBoot;
            return true;
        }
        uint16_t result;
        if (log_ == nullptr) {
            result = bdosCall(function, de);
        } else {
            std::array<uint8_t, 36> fcb;
            for (int i = 0; i < 36; ++i) fcb[static_cast<size_t>(i)] = processor.memory[static_cast<uint16_t>(de + i)];
            uint16_t dma = dma_, caller = callerOf();
            try {
                result = bdosCall(function, de);
            } catch (const WarmBoot&) {
                log_->bdosCall(caller, function, de, dma, fcb, 0xFFFF, processor.memory);
                throw;
            }
            log_->bdosCall(caller, function, de, dma, fcb, result, processor.memory);
        }
        if (function == 16 && static_cast<uint8_t>(result) != 0xFF) closeBatch(de);
        if (function == 22 && static_cast<uint8_t>(result) != 0xFF && isBatchFile(de)) {
            ++batchesMade_;
            madeBatch_ = batchIdentity();  // the batch this run may take its lines from
        }
        if (function == 23 && static_cast<uint8_t>(result) != 0xFF && isBatchFile(de, 16)) {  // PIP's copy, renamed
            ++batchesMade_;
            madeBatch_ = batchIdentity();
        }
        processor.load16BitReg("hl", result);
        processor.regs["a"] = static_cast<uint8_t>(result);
        processor.regs["b"] = static_cast<uint8_t>(result >> 8);
        return false;  // the RET at the entry returns to the program
    }
    if (pc >= biosTraps && pc < biosTraps + biosEntries) {
        auto entry = static_cast<uint8_t>(pc - biosTraps);
        if (entry == biosBoot || entry == biosWarmBoot) {
            if (log_) log_->biosCall(callerOf(), entry, processor.regs["c"], 0);
            ending_ = Ending::warmBoot;
            return true;
        }
        uint16_t bc = processor.get16BitReg("bc"), de = processor.get16BitReg("de");
        biosCall(entry);
        if (log_) {
            if (entry >= biosHome && entry != biosListst && disks_.anyImage())
                log_->biosDiskCall(callerOf(), entry, bc, de, disks_.selected(), disks_.track(), disks_.sector(),
                                   disks_.dma(),
                                   entry == biosSeldsk || entry == biosSectran ? processor.get16BitReg("hl")
                                                                               : processor.regs["a"]);
            else
                log_->biosCall(callerOf(), entry, processor.regs["c"], processor.regs["a"], processor.get16BitReg("hl"));
        }
        return false;  // the RET at the trap returns
    }
    if (pc == ccpBase || pc == ccpBase + 3) {
        ending_ = Ending::commandProcessor;
        commandEntry_ = pc;
        return true;
    }
    if (pc == ccpReturn) {
        // A program's first-level RET comes here: a warm boot. While an
        // extension hooks the warm boot (XSUB takes this address off its stack
        // and comes back to it after its own warm boot work), the command
        // processor starts as it is: the hook and the extension's BDOS entry stay.
        ending_ = warmBootHooked() ? Ending::commandProcessor : Ending::warmBoot;
        commandEntry_ = ccpBase + 3;
        return true;
    }
    return false;
}

// A program that closes A:$$$.SUB with fewer records in its FCB than the file
// holds took the last line (XSUB does, as CP/M's CCP does): CP/M's close
// writes the shorter record count to the directory, so the host file is
// shortened to it. Only the batch file, and only by the FCB of its last
// extent: any other close keeps its file whole.
bool Machine::isBatchFile(uint16_t fcb, uint16_t nameAt) const {
    const auto& m = cpu_.memory;
    uint8_t dr = m[fcb] & 0x1F;
    if ((dr == 0 ? drive_ : dr - 1) != 0) return false;
    for (int i = 0; i < 11; ++i)
        if ((m[static_cast<uint16_t>(fcb + nameAt + 1 + i)] & 0x7F) != static_cast<uint8_t>("$$$     SUB"[i])) return false;
    return true;
}

Machine::HostIdentity Machine::batchIdentity() {
    if (drives_.image(0) != nullptr || user_ > 15) return {0, 0};
    int folder = drives_.userFolder(0, user_, false);
    if (folder < 0) return {0, 0};
    FileName name;
    std::memcpy(name.data(), "$$$     SUB", 11);
    for (const DirectoryFile& f : drives_.list(0, user_)) {
        struct stat st {};
        if (f.name == name && ::fstatat(folder, f.host.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
            return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    }
    return {0, 0};
}

void Machine::closeBatch(uint16_t fcb) {
    const auto& m = cpu_.memory;
    if (!isBatchFile(fcb)) return;
    FileName name;
    std::memcpy(name.data(), "$$$     SUB", 11);
    uint64_t extent = static_cast<uint64_t>(m[static_cast<uint16_t>(fcb + 14)] & 0x3F) * 32 + (m[static_cast<uint16_t>(fcb + 12)] & 0x1F);
    uint8_t rc = m[static_cast<uint16_t>(fcb + 15)];
    if (rc > 128) return;
    uint64_t records = extent * 128 + rc;
    int folder = drives_.userFolder(0, user_, false);
    if (folder < 0) return;
    if (DirectoryFile f; drives_.find(0, user_, name, f)) {
        int fd = ::openat(folder, f.host.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        struct stat st {};
        uint64_t held = fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? (static_cast<uint64_t>(st.st_size) + 127) / 128 : 0;
        // Only the FCB of the file's last extent says where the file ends.
        if (records < held && held <= (extent + 1) * 128) {
            forget(0, user_, name);
            if (::ftruncate(fd, static_cast<off_t>(records * 128)) != 0)
                std::fprintf(stderr, "tarvok: A:$$$.SUB cannot be shortened: %s\n", std::strerror(errno));
        }
        if (fd >= 0) ::close(fd);
        return;
    }
}

// A program is loaded below the command processor's area and below the top
// of the program area (the word at 0006, lowered by resident extensions), as
// CP/M's CCP loads it.
// Why a program's room ends where it does.
static const char roomLimit[] = ": a program loads at 0100H and must end below the command processor at E400H";

uint32_t Machine::programRoom() const {
    uint16_t top = static_cast<uint16_t>(cpu_.memory[6] | cpu_.memory[7] << 8);
    top = std::min<uint16_t>(top, ccpBase);
    return top > programBase ? top - programBase : 0;
}

bool Machine::loadFromDrive(int drive, int user, const FileName& name, std::string& error) {
    error.clear();
    if (!drives_.mapped(drive)) return false;
    if (ImageFileSystem* fs = imageFileSystem(drive)) return loadFromImage(*fs, user, name, error);
    int folder = drives_.userFolder(drive, user, false);
    if (folder < 0) return false;
    if (DirectoryFile f; drives_.find(drive, user, name, f)) {  // only this name is looked for
        int fd = ::openat(folder, f.host.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        struct stat st;
        if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            error = hostName(name) + ": " + std::strerror(fd < 0 ? errno : EINVAL);
            if (fd >= 0) ::close(fd);
            return false;
        }
        uint32_t room = programRoom();
        if (static_cast<uint64_t>(st.st_size) > room) {
            ::close(fd);
            error = hostName(name) + " is larger than " + std::to_string(room) + " bytes" + roomLimit;
            return false;
        }
        std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size));
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        ::close(fd);
        for (size_t i = 0; i < done; ++i) cpu_.memory[programBase + i] = bytes[i];
        return true;
    }
    return false;
}

bool Machine::loadHostFile(const std::string& path, std::string& error) {
    size_t room = programRoom();
    std::vector<uint8_t> bytes;
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > room) {
        error = path + " is larger than " + std::to_string(room) + " bytes" + roomLimit;
        return false;
    }
    if (!readWholeFile(path, room, bytes, error)) return false;
    for (size_t i = 0; i < bytes.size(); ++i) cpu_.memory[programBase + i] = bytes[i];
    return true;
}

void Machine::setCommandTail(std::string_view tail) {
    size_t n = std::min<size_t>(tail.size(), 127);
    cpu_.memory[defaultDma] = static_cast<uint8_t>(n);
    for (size_t i = 0; i < n; ++i) cpu_.memory[defaultDma + 1 + i] = static_cast<uint8_t>(tail[i]);
    if (n < 127) cpu_.memory[defaultDma + 1 + n] = 0;
}

// ---------------------------------------------------------------------------
// A system booted from drive A

void Machine::boot(const CpmSystem& system, bool sayNotes) {
    auto& m = cpu_.memory;
    m.fill(0);
    system_ = system;
    booted_ = true;
    for (size_t i = 0; i < system.image.size(); ++i) m[static_cast<uint16_t>(system.ccp + i)] = system.image[i];
    biosBase_ = system.bios();
    biosTraps_ = static_cast<uint16_t>(biosBase_ + 3 * biosEntries);
    for (int i = 0; i < biosEntries; ++i) {
        jump(m, static_cast<uint16_t>(biosBase_ + 3 * i), static_cast<uint16_t>(biosTraps_ + i));
        m[static_cast<uint16_t>(biosTraps_ + i)] = 0xC9;
    }
    watched_.clear();
    for (int i = 0; i < biosEntries; ++i) watched_.set(static_cast<uint16_t>(biosTraps_ + i));
    watched_.set(static_cast<uint16_t>(system.bdos() + 6));
    watched_.set(programBase);  // where the CCP starts each program (the monitor stops there)
    // The disk tables above the traps, to the top of memory.
    disks_.layOut(m, uint32_t(biosBase_) + 0x50, 0x10000, 0);
    if (sayNotes) sayDiskNotes();
    m[3] = 0;  // IOBYTE
    m[4] = 0;  // A:, user 0
}

// What the BIOS does before it jumps to the command processor (CBIOS's gocpm).
void Machine::startSystem(bool cold) {
    auto& m = cpu_.memory;
    if (cold) m[3] = 0, m[4] = 0;
    jump(m, 0x0000, static_cast<uint16_t>(biosBase_ + 3));
    jump(m, 0x0005, static_cast<uint16_t>(system_.bdos() + 6));
    disks_.setDma(defaultDma);
    cpu_.regs["c"] = m[4];
    cpu_.sp = defaultDma;
    cpu_.pc = system_.ccp;
    lastBdosFunction_ = 0xFF;
}

// The warm boot: the command processor and the BDOS read again from drive A.
void Machine::reloadSystem() {
    std::string error;
    Disk* disk = drives_.image(0);
    if (disk == nullptr || !cpm::reloadSystem(*disk, system_, error))
        throw ProcessExit{2, "tarvok: warm boot: " + (disk ? error : std::string("drive A: is no image"))};
    for (size_t i = 0; i < system_.image.size(); ++i)
        cpu_.memory[static_cast<uint16_t>(system_.ccp + i)] = system_.image[i];
    console_.warmBoot();
    disks_.select(0);  // as CBIOS's WBOOT leaves it: drive A: selected, track 0
    disks_.home();
    startSystem(false);
}

bool Machine::bootedTrap(cpu& processor) {
    uint16_t pc = processor.pc;
    if (pc == static_cast<uint16_t>(system_.bdos() + 6)) {  // the BDOS is the disk's own: noted, not served
        lastBdosFunction_ = processor.regs["c"];
        lastBdosCaller_ = callerOf();
        return false;
    }
    if (pc == programBase) {
        if (programStarts) programStarts();
        return false;
    }
    if (pc < biosTraps_ || pc >= biosTraps_ + biosEntries) return false;
    auto entry = static_cast<uint8_t>(pc - biosTraps_);
    if (entry == biosBoot || entry == biosWarmBoot) {
        if (log_) log_->biosCall(0, entry, processor.regs["c"], 0);
        if (entry == biosWarmBoot) reloadSystem();
        else startSystem(true);
        return false;
    }
    // The command processor reads its command line: at the end of the input the run ends there.
    if (entry == biosConin && lastBdosFunction_ == 10 && lastBdosCaller_ >= system_.ccp &&
        lastBdosCaller_ < system_.bdos() && !console_.waitForInput())
        throw InputEnded{};
    uint16_t bc = processor.get16BitReg("bc"), de = processor.get16BitReg("de");
    uint16_t caller = callerOf();
    biosCall(entry);
    if (log_) {
        if (entry >= biosHome && entry != biosListst)
            log_->biosDiskCall(caller, entry, bc, de, disks_.selected(), disks_.track(), disks_.sector(), disks_.dma(),
                               entry == biosSeldsk || entry == biosSectran ? processor.get16BitReg("hl")
                                                                           : processor.regs["a"]);
        else
            log_->biosCall(caller, entry, processor.regs["c"], processor.regs["a"]);
    }
    return false;
}

template <class Model>
int Machine::runBooted() {
    exactModel_ = std::is_same_v<Model, Intel8080>;
    startSystem(true);
    for (;;) {
        try {
            ::runProgram<Model>(cpu_, watched_, [this](cpu& processor) { return trap(processor); });
            return 0;
        } catch (const WarmBoot&) {  // ^C from the console
            reloadSystem();
        } catch (const InputEnded&) {
            if (console_.keyboard().isTerminal()) {
                console_.output('\r'), console_.output('\n');
                return 0;
            }
            // Piped input: a READ or WRITE answered an error is the run's failure.
            return disks_.errors() != 0 ? bdosErrorStatus : 0;
        }
    }
}

template int Machine::runBooted<TarvokModel>();
template int Machine::runBooted<Intel8080>();

template <class Model>
Ending Machine::runProgram() {
    dma_ = defaultDma;
    // The program's stack starts in the command processor's area, with the
    // command processor's return address on it (a trap): a RET from the first
    // level warm-boots, whatever an earlier program left there.
    cpu_.sp = bdosBase - 2;
    cpu_.memory[cpu_.sp] = static_cast<uint8_t>(ccpReturn);
    cpu_.memory[static_cast<uint16_t>(cpu_.sp + 1)] = static_cast<uint8_t>(ccpReturn >> 8);
    cpu_.pc = programBase;
    if (programStarts) programStarts();  // the monitor stops at 0100 again
    return run<Model>();
}

template <class Model>
Ending Machine::run() {
    exactModel_ = std::is_same_v<Model, Intel8080>;
    ending_ = Ending::warmBoot;
    try {
        ::runProgram<Model>(cpu_, watched_, [this](cpu& processor) {
            if (runAttention.load(std::memory_order_acquire)) [[unlikely]]
                attend();
            return watched_.isSet(processor.pc) && trap(processor);
        });
    } catch (const WarmBoot&) {
        ending_ = Ending::warmBoot;
    }
    return ending_;
}

template Ending Machine::runProgram<TarvokModel>();
template Ending Machine::runProgram<Intel8080>();
template Ending Machine::run<TarvokModel>();
template Ending Machine::run<Intel8080>();

}  // namespace cpm
