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

namespace cpm {

void writeDiskParameterBlock(std::array<uint8_t, 65536>& memory);  // bdos.cpp

namespace {
void jump(std::array<uint8_t, 65536>& m, uint16_t at, uint16_t target) {
    m[at] = 0xC3;
    m[static_cast<uint16_t>(at + 1)] = static_cast<uint8_t>(target);
    m[static_cast<uint16_t>(at + 2)] = static_cast<uint8_t>(target >> 8);
}
}  // namespace

Machine::Machine(cpu& processor, Drives& drives, Console& console) : cpu_(processor), drives_(drives), console_(console) {
    watched_.set(bdosEntry).set(ccpBase).set(ccpBase + 3).set(biosReturnTrap);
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
    uint8_t flags = cpu_.flagByte();
    uint16_t pc = cpu_.pc, sp = cpu_.sp;
    cpu_.regs["c"] = c;
    cpu_.sp = static_cast<uint16_t>(cpu_.sp - 2);
    cpu_.memory[cpu_.sp] = static_cast<uint8_t>(biosReturnTrap);
    cpu_.memory[static_cast<uint16_t>(cpu_.sp + 1)] = static_cast<uint8_t>(biosReturnTrap >> 8);
    cpu_.pc = static_cast<uint16_t>(biosBase + 3 * entry);
    if (exactModel_) runBiosRoutine<Intel8080>();
    else runBiosRoutine<TarvokModel>();
    uint8_t a = cpu_.regs["a"];
    cpu_.regs = saved;
    cpu_.setFlagsFromByte(flags);
    cpu_.pc = pc;
    cpu_.sp = sp;
    return a;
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

void Machine::coldBoot() {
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
        case biosSectran: cpu_.load16BitReg("hl", cpu_.get16BitReg("bc")); break;
        default: {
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

bool Machine::trap(cpu& processor) {
    uint16_t pc = processor.pc;
    if (pc == bdosEntry) {
        uint8_t function = processor.regs["c"];
        uint16_t de = processor.get16BitReg("de");
        if (function == 0) {
            if (log_) log_->bdosCall(callerOf(), 0, de, dma_, {}, 0, processor.memory);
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
        biosCall(entry);
        if (log_) log_->biosCall(callerOf(), entry, processor.regs["c"], processor.regs["a"], processor.get16BitReg("hl"));
        return false;  // the RET at the trap returns
    }
    if (pc == ccpBase || pc == ccpBase + 3) {
        ending_ = Ending::commandProcessor;
        return true;
    }
    return false;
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
    int folder = drives_.userFolder(drive, user, false);
    if (folder < 0) return false;
    for (const DirectoryFile& f : drives_.list(drive, user)) {
        if (f.name != name) continue;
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

template <class Model>
Ending Machine::runProgram() {
    dma_ = defaultDma;
    // The program's stack starts in the command processor's area, with 0000
    // on it: a RET from the first level warm-boots.
    cpu_.sp = bdosBase - 2;
    cpu_.memory[cpu_.sp] = 0;
    cpu_.memory[static_cast<uint16_t>(cpu_.sp + 1)] = 0;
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
