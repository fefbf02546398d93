#include "cpm/ccp.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime.hpp"

namespace cpm {

namespace {
constexpr uint16_t fcb = CommandProcessor::commandFcb;
constexpr uint8_t sysAttribute = 0x80;  // t2' in a directory entry

uint8_t upper(uint8_t c) { return c >= 'a' && c <= 'z' ? static_cast<uint8_t>(c & 0x5F) : c; }

// The built-in names as the CCP compares them: four characters, then a blank.
const char* const builtIns[] = {"DIR ", "ERA ", "TYPE", "SAVE", "REN ", "USER", "EXIT"};
}  // namespace

CommandProcessor::CommandProcessor(Machine& machine, bool exact) : machine_(machine), exact_(exact) {
    machine_.setExactModel(exact);
}

CommandProcessor::~CommandProcessor() {
    disarmBatchCleanup();
    setEndingCleanup({nullptr, nullptr});
}

void CommandProcessor::armBatchCleanup() {
    disarmBatchCleanup();
    if (machine_.drives().image(0) != nullptr) return;
    int user = machine_.currentUser();
    int folder = machine_.drives().userFolder(0, user, false);
    if (folder < 0) return;
    FileName name;
    std::memcpy(name.data(), "$$$     SUB", 11);
    for (const DirectoryFile& f : machine_.drives().list(0, user)) {
        struct stat st {};
        if (f.name != name || f.host.size() >= sizeof armed_.name ||
            ::fstatat(folder, f.host.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        armed_.folder = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
        if (armed_.folder < 0) return;
        std::memcpy(armed_.name, f.host.c_str(), f.host.size() + 1);
        armed_.device = static_cast<uint64_t>(st.st_dev);
        armed_.inode = static_cast<uint64_t>(st.st_ino);
        armed_.ready = 1;
        setEndingCleanup({batchCleanup, this});
        return;
    }
}

// The handler stays set (a signal never sees it half changed); `ready` says
// whether there is a batch file to delete.
void CommandProcessor::disarmBatchCleanup() {
    if (armed_.folder < 0) return;
    armed_.ready = 0;
    ::close(armed_.folder);
    armed_.folder = -1;
}

void CommandProcessor::batchCleanup(void* self) {
    if (self == nullptr) return;
    const ArmedBatch& a = static_cast<CommandProcessor*>(self)->armed_;
    if (a.ready == 0) return;
    struct stat st {};
    if (::fstatat(a.folder, a.name, &st, AT_SYMLINK_NOFOLLOW) != 0 || static_cast<uint64_t>(st.st_dev) != a.device ||
        static_cast<uint64_t>(st.st_ino) != a.inode)
        return;  // gone already, or another's now
    static const char note[] = "tarvok: the run ended in a batch: the rest of $$$.SUB is deleted\n";
    if (::unlinkat(a.folder, a.name, 0) == 0 && ::write(STDERR_FILENO, note, sizeof note - 1) < 0) return;
}

uint8_t CommandProcessor::bdos(uint8_t function, uint16_t de) {
    return static_cast<uint8_t>(machine_.bdos(function, de));
}

void CommandProcessor::crlf() {
    if (quietNewLine_) {  // a one-shot run's first new line: nothing was typed before it
        quietNewLine_ = false;
        return;
    }
    bdos(2, '\r');
    bdos(2, '\n');
}

void CommandProcessor::print(const char* message) {
    crlf();
    for (const char* c = message; *c != 0; ++c) bdos(2, static_cast<uint8_t>(*c));
}

bool CommandProcessor::breakKey() {
    if (!machine_.console().keyboard().isTerminal()) return false;  // piped lines are commands, not keys
    if (bdos(11, 0) == 0) return false;
    bdos(1, 0);
    return true;
}

// ---------------------------------------------------------------------------
// Starting, reading the command line

void CommandProcessor::start() {
    uint8_t diskAndUser = memory()[0x0004];
    disk_ = diskAndUser & 0x0F;
    if (!machine_.drives().mapped(disk_)) disk_ = 0;  // a drive gone: A:, never a loop of select errors
    memory()[0x0004] = static_cast<uint8_t>((diskAndUser & 0xF0) | disk_);
    bdos(32, diskAndUser >> 4);
    machine_.resetDisks();  // function 13, its answer unused: $$$.SUB is looked for below
    bdos(14, disk_);
    // A batch is there when $$$.SUB is on drive A: (in the current user).
    std::memset(memory() + fcb, 0, 36);
    memory()[fcb] = 1;
    std::memcpy(memory() + fcb + 1, "$$$     SUB", 11);
    submit_ = bdos(17, fcb) != 0xFF;
    bdos(26, defaultDma);
}

void CommandProcessor::setLine(const std::string& text) {
    line_.clear();
    for (char c : text) line_ += static_cast<char>(upper(static_cast<uint8_t>(c)));
    at_ = start_ = 0;
}

bool CommandProcessor::deleteSubmit() {
    if (!submit_) return false;
    submit_ = false;
    std::memset(memory() + fcb, 0, 36);
    memory()[fcb] = 1;
    std::memcpy(memory() + fcb + 1, "$$$     SUB", 11);
    return bdos(19, fcb) != 0xFF;
}

// A one-shot run runs the batch its own command starts; a $$$.SUB that was
// there before (another session's rest) is left alone, said once.
void CommandProcessor::leaveStaleSubmit() {
    if (!submit_) return;
    if (!stale_) {
        stale_ = true;
        foreignTold_ = true;
        batchesMade_ = machine_.batchesMade();
        out.flush();
        std::fprintf(stderr, "tarvok: $$$.SUB on A: was there before this run: its batch is not run (the file is left as it is)\n");
    }
    submit_ = false;
}

// A batch a program made since (SUBMIT makes one) is the run's own: it runs.
bool CommandProcessor::staleBatch() {
    if (stale_ && machine_.batchesMade() != batchesMade_) stale_ = false;
    return stale_;
}

// A $$$.SUB in the folder of drive A: is this run's when the run made it (its
// device and inode) or an interactive session found it at its start; one that
// appeared from outside (another run in the same folder, another process) is
// left alone, said once.
bool CommandProcessor::foreignBatch() {
    Machine::HostIdentity id = machine_.batchIdentity();
    if (id == Machine::HostIdentity{0, 0} || id == machine_.madeBatch() || id == startBatch_) return false;
    if (!foreignTold_) {
        foreignTold_ = true;
        out.flush();
        std::fprintf(stderr, "tarvok: $$$.SUB on A: was not made by this run: its batch is not run (the file is left as it is)\n");
    }
    return true;
}

void CommandProcessor::runEnded() {
    disarmBatchCleanup();
    if (!submit_ || stale_) return;
    try {
        if (foreignBatch()) return;
        if (deleteSubmit()) {
            out.flush();
            std::fprintf(stderr, "tarvok: the run ended in a batch: the rest of $$$.SUB is deleted\n");
        }
    } catch (...) {  // the machine cannot delete it now: the file stays
    }
}

void CommandProcessor::noteBdosErrors() {
    if (machine_.bdosErrors() != bdosErrorsSeen_) {
        bdosErrorsSeen_ = machine_.bdosErrors();
        fail(bdosError);
    }
}

// The last record of $$$.SUB is the next command; the file loses that record
// (and goes with the last one). The BDOS finds and reads it; the host file is
// shortened here, as CP/M's CCP shortens it by closing it with one record less.
bool CommandProcessor::readSubmitLine() {
    auto submitFcb = [this] {
        std::memset(memory() + fcb, 0, 36);
        memory()[fcb] = 1;
        std::memcpy(memory() + fcb + 1, "$$$     SUB", 11);
    };
    if (submitStuck_) {  // a $$$.SUB that could not lose its line: never run again this run
        submit_ = false;
        return false;
    }
    submitFcb();
    bdos(26, defaultDma);
    if (bdos(15, fcb) == 0xFF) return false;
    // A read-only $$$.SUB (or drive A: made R/O) cannot lose its line: each warm
    // boot would find it again. The batch ends, the file is left as it is.
    if ((memory()[fcb + 9] & 0x80) != 0 || (bdos(29, 0) & 1) != 0) {
        if (!readOnlySubmitTold_) {
            readOnlySubmitTold_ = true;
            out.flush();
            std::fprintf(stderr, "tarvok: $$$.SUB on A: is read-only: its batch is not run (the file is left as it is)\n");
        }
        submit_ = false;
        return false;
    }
    bdos(35, fcb);
    uint32_t records = memory()[fcb + 33] | memory()[fcb + 34] << 8 | memory()[fcb + 35] << 16;
    if (records == 0) return false;
    uint32_t last = records - 1;
    memory()[fcb + 33] = static_cast<uint8_t>(last);
    memory()[fcb + 34] = static_cast<uint8_t>(last >> 8);
    memory()[fcb + 35] = static_cast<uint8_t>(last >> 16);
    if (bdos(33, fcb) != 0) return false;
    uint8_t record[128];
    std::memcpy(record, memory() + defaultDma, 128);
    bdos(16, fcb);
    bool shortened = false;
    if (last == 0) {
        submitFcb();
        shortened = bdos(19, fcb) != 0xFF;
    } else if (machine_.drives().image(0) != nullptr) {
        // On an image the directory entry holds the length: the FCB still at
        // the last record's extent, its rc made the records before it, and
        // closed as written (s2's bit 7 clear), as CP/M's CCP shortens it.
        memory()[fcb + 15] = static_cast<uint8_t>(last % 128);
        memory()[fcb + 14] &= 0x7F;
        shortened = bdos(16, fcb) != 0xFF;
    } else {
        FileName name;
        std::memcpy(name.data(), "$$$     SUB", 11);
        int user = machine_.currentUser();
        int folder = machine_.drives().userFolder(0, user, false);
        if (DirectoryFile f; folder >= 0 && machine_.drives().find(0, user, name, f)) {
            int fd = ::openat(folder, f.host.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            struct stat st {};
            if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
                shortened = ::ftruncate(fd, static_cast<off_t>(last) * 128) == 0;
            if (fd >= 0) ::close(fd);
        }
    }
    if (!shortened) {  // never the same line for ever
        out.flush();
        std::fprintf(stderr, "tarvok: $$$.SUB on A: cannot be shortened (%s); the batch ends after this line\n",
                     std::strerror(errno));
        deleteSubmit();
        submitFcb();  // not deleted either: the next warm boot would find it again
        submitStuck_ = bdos(17, fcb) != 0xFF;
    }
    size_t length = record[0] < 127 ? record[0] : 127;
    std::string text;
    for (size_t i = 0; i < length && record[1 + i] != 0; ++i) text += static_cast<char>(record[1 + i]);
    for (char c : text) bdos(2, static_cast<uint8_t>(c));  // echoed after the prompt
    setLine(text);
    return true;
}

bool CommandProcessor::readCommand(bool answer) {
    disarmBatchCleanup();
    if (submit_ && (staleBatch() || foreignBatch())) submit_ = false;
    if (submit_) {
        if (readSubmitLine()) {
            armBatchCleanup();
            if (!breakKey()) return true;
            deleteSubmit();  // a key stops the batch
            setLine("");
            return true;
        }
        deleteSubmit();
    }
    if (!interactive_ && !answer) return false;
    // The end of input ends the session, also while an extension answers
    // line input (through the BDOS entry it put at 0005, below).
    if (!machine_.console().waitForInput()) return false;
    uint8_t* m = memory();
    m[lineBuffer] = 127;
    m[lineBuffer + 1] = 0;
    machine_.bdosThroughEntry(10, lineBuffer);
    if (m[lineBuffer + 1] >= 127 && machine_.console().keyboard().scripted() && overLongLine()) {
        m[lineBuffer + 1] = 0;
        setLine("");  // neither part runs
        return true;
    }
    uint8_t count = m[lineBuffer + 1] < 127 ? m[lineBuffer + 1] : 127;
    std::string text;
    for (uint8_t i = 0; i < count && m[lineBuffer + 2 + i] != 0; ++i) text += static_cast<char>(m[lineBuffer + 2 + i]);
    m[lineBuffer + 1] = 0;  // taken: a later entry at the command processor's base finds no command
    setLine(text);
    return true;
}

// A script's line that filled the buffer: unless its line end comes next, it
// is longer than the command processor holds. The rest of it is read and
// dropped, said on standard error; the run's status is 2 (as for "WORD?").
bool CommandProcessor::overLongLine() {
    Keyboard& keys = machine_.console().keyboard();
    int next = keys.peek();
    if (next < 0 || next == '\r') return false;  // exactly 127 characters: the line end stays for the next read
    size_t length = 127;
    while ((next = keys.peek()) >= 0 && next != '\r') {
        keys.read();
        ++length;
    }
    if (next == '\r') keys.read();
    fail(notFound);
    out.flush();
    std::fprintf(stderr, "tarvok: a command line of %zu characters is not run: the command processor holds at most 127\n", length);
    return true;
}

// A warm boot, then the start; a warm boot during the start (a BDOS error
// answered) starts again. Each such error waits for a key, so ended input
// ends this too.
void CommandProcessor::warmStart() {
    for (;;) {
        try {
            machine_.warmBoot();
            start();
            return;
        } catch (const WarmBoot&) {
        }
    }
}

// ---------------------------------------------------------------------------
// Parsing

bool CommandProcessor::delimiter(size_t at) {
    if (at >= line_.size()) return true;
    auto c = static_cast<uint8_t>(line_[at]);
    if (c < ' ') throw CommandError{};
    return std::strchr(" =_.:;<>", c) != nullptr;
}

void CommandProcessor::skipBlanks() {
    while (at_ < line_.size() && line_[at_] == ' ') ++at_;
}

int CommandProcessor::fillFcb(unsigned offset) {
    uint8_t* f = memory() + fcb + offset;
    sdisk_ = 0;
    skipBlanks();
    start_ = at_;
    if (at_ + 1 < line_.size() && line_[at_ + 1] == ':') {
        sdisk_ = static_cast<uint8_t>(line_[at_] - ('A' - 1));
        at_ += 2;
    }
    f[0] = sdisk_;
    auto field = [&](uint8_t* into, int length) {
        int i = 0;
        while (i < length && !delimiter(at_)) {
            if (line_[at_] == '*') {
                into[i++] = '?';  // the star stays put until the field is full of '?'
            } else {
                into[i++] = static_cast<uint8_t>(line_[at_]);
                ++at_;
            }
        }
        while (!delimiter(at_)) ++at_;  // what does not fit is skipped
        for (; i < length; ++i) into[i] = ' ';
    };
    field(f + 1, 8);
    if (at_ < line_.size() && line_[at_] == '.') {
        ++at_;
        field(f + 9, 3);
    } else {
        std::memset(f + 9, ' ', 3);
    }
    std::memset(f + 12, 0, 4);  // ex, s1, s2, rc
    int wild = 0;
    for (int i = 1; i <= 11; ++i) wild += f[i] == '?';
    return wild;
}

int CommandProcessor::number() {
    fillFcb();
    if (sdisk_ != 0) throw CommandError{};
    const uint8_t* f = memory() + fcb;
    unsigned value = 0;
    int i = 1;
    for (; i <= 11 && f[i] != ' '; ++i) {
        if (f[i] < '0' || f[i] > '9') throw CommandError{};
        value = value * 10 + (f[i] - '0');
        if (value > 255) throw CommandError{};
    }
    for (; i <= 11; ++i)
        if (f[i] != ' ') throw CommandError{};
    return static_cast<int>(value);
}

bool CommandProcessor::endOfCommand() {
    fillFcb();
    if (memory()[fcb + 1] != ' ' || sdisk_ != 0) throw CommandError{};
    return true;
}

void CommandProcessor::commandError() {
    fail(notFound);
    crlf();
    for (size_t i = start_; i < line_.size() && line_[i] != ' '; ++i) bdos(2, static_cast<uint8_t>(line_[i]));
    bdos(2, '?');
    crlf();
    deleteSubmit();
}

// ---------------------------------------------------------------------------
// The built-ins

void CommandProcessor::directory() {
    fillFcb();
    uint8_t* f = memory() + fcb;
    if (f[1] == ' ') std::memset(f + 1, '?', 11);
    uint8_t drive = driveOf(sdisk_);
    int shown = 0;
    uint8_t code = bdos(17, fcb);
    if (code == 0xFF) {
        print("NO FILE");
        fail(noFile);
    }
    while (code != 0xFF) {
        const uint8_t* entry = memory() + defaultDma + 32 * (code & 3);
        if ((entry[10] & sysAttribute) == 0) {
            int column = shown++ & 3;
            if (column == 0) {
                crlf();
                bdos(2, static_cast<uint8_t>('A' + drive));
                bdos(2, ':');
            } else {
                bdos(2, ' ');
                bdos(2, ':');
            }
            bdos(2, ' ');
            for (int b = 1; b < 12; ++b) {
                uint8_t c = entry[b] & 0x7F;
                if (c == ' ' && column == 3 && (entry[9] & 0x7F) == ' ') break;  // the line's last name: no trailing blanks
                bdos(2, c);
                if (b == 8) bdos(2, ' ');
            }
        }
        if (breakKey()) break;
        code = bdos(18, fcb);
    }
}

CommandProcessor::Next CommandProcessor::erase() {
    if (fillFcb() == 11) {
        uint8_t name[16];
        std::memcpy(name, memory() + fcb, 16);
        std::string command = line_;
        size_t after = at_;
        print("ALL (Y/N)?");
        if (!readCommand(true)) return Next::exit;
        if (line_ != "Y") return Next::abandoned;
        line_ = command;
        at_ = after;
        std::memcpy(memory() + fcb, name, 16);
    }
    if (bdos(19, fcb) == 0xFF) {
        print("NO FILE");
        fail(noFile);
    }
    return Next::prompt;
}

void CommandProcessor::type() {
    if (fillFcb() != 0) throw CommandError{};
    if (bdos(15, fcb) == 0xFF) throw CommandError{};
    crlf();
    memory()[fcb + 32] = 0;
    bdos(26, defaultDma);
    for (;;) {
        uint8_t result = bdos(20, fcb);
        if (result != 0) {
            if (result != 1) {
                print("READ ERROR");
                fail(bdosError);
            }
            return;
        }
        for (int i = 0; i < 128; ++i) {
            uint8_t c = memory()[defaultDma + i];
            if (c == 0x1A) return;
            bdos(2, c);
            if (breakKey()) return;
        }
    }
}

void CommandProcessor::save() {
    int pages = number();
    if (fillFcb() != 0) throw CommandError{};
    bdos(19, fcb);  // the old file goes
    bool full = bdos(22, fcb) == 0xFF;
    if (!full) {
        memory()[fcb + 32] = 0;
        for (int record = 0; record < 2 * pages && !full; ++record) {
            bdos(26, static_cast<uint16_t>(programBase + 128 * record));
            full = bdos(21, fcb) != 0;
        }
        if (!full) full = bdos(16, fcb) == 0xFF;
    }
    if (full) {
        print("NO SPACE");
        fail(noSpace);
    }
    bdos(26, defaultDma);
}

void CommandProcessor::rename() {
    // A name without its eight characters (REN =A.TXT, REN .TXT=A.TXT) is a
    // bad name: the word and '?', as for any name the CCP cannot use.
    if (fillFcb() != 0 || memory()[fcb + 1] == ' ') throw CommandError{};
    uint8_t newDisk = sdisk_;
    if (bdos(17, fcb) != 0xFF) {
        print("FILE EXISTS");
        fail(fileExists);
        return;
    }
    std::memcpy(memory() + fcb + 16, memory() + fcb, 16);
    skipBlanks();
    if (at_ >= line_.size() || (line_[at_] != '=' && line_[at_] != '_')) throw CommandError{};
    ++at_;
    if (fillFcb() != 0 || memory()[fcb + 1] == ' ') throw CommandError{};
    if (sdisk_ != 0 && sdisk_ != newDisk) throw CommandError{};
    memory()[fcb] = newDisk;
    memory()[fcb + 16] = newDisk;
    if (bdos(17, fcb) == 0xFF) {
        print("NO FILE");
        fail(noFile);
        return;
    }
    bool toBatch = driveOf(newDisk) == 0 && std::memcmp(memory() + fcb + 17, "$$$     SUB", 11) == 0;
    if (bdos(23, fcb) == 0xFF) {  // the host refused the new name (its reason on standard error)
        print("FILE EXISTS");
        fail(fileExists);
    } else if (toBatch) {
        startBatch_ = machine_.batchIdentity();  // REN $$$.SUB=X.SUB: a batch the user made here
    }
}

void CommandProcessor::user() {
    int n = number();
    if (n > 15 || memory()[fcb + 1] == ' ') throw CommandError{};
    bdos(32, static_cast<uint16_t>(n));
    memory()[0x0004] = static_cast<uint8_t>(n << 4 | disk_);
}

// Sets up what a program finds: the FCBs at 005C and 006C from the first two
// arguments, the command tail at 0080, DMA 0080.
void CommandProcessor::prepareProgram(size_t tailFrom) {
    uint8_t* m = memory();
    std::memset(m + fcb, 0, 36);
    fillFcb();
    fillFcb(16);
    m[fcb + 32] = 0;
    std::memcpy(m + defaultFcb, m + fcb, 33);
    std::string tail = line_.substr(std::min(tailFrom, line_.size()));
    if (tail.size() > 126) tail.resize(126);
    machine_.setCommandTail(tail);
    bdos(26, defaultDma);
}

void CommandProcessor::runLoadedProgram() {
    crlf();
    memory()[0x0004] = static_cast<uint8_t>(machine_.currentUser() << 4 | disk_);
    Ending ending = exact_ ? machine_.runProgram<Intel8080>() : machine_.runProgram<TarvokModel>();
    if (ending == Ending::warmBoot) {
        machine_.warmBoot();
    } else if (machine_.commandEntry() == ccpBase) {
        // Entered at its base: the command in the buffer as the program left it.
        uint8_t* m = memory();
        uint8_t count = m[lineBuffer + 1] < 127 ? m[lineBuffer + 1] : 127;
        pending_.clear();
        for (uint8_t i = 0; i < count && m[lineBuffer + 2 + i] != 0; ++i) pending_ += static_cast<char>(m[lineBuffer + 2 + i]);
        m[lineBuffer + 1] = 0;
        hasPending_ = pending_.find_first_not_of(' ') != std::string::npos;
    }
    start();
}

bool CommandProcessor::program() {
    uint8_t* f = memory() + fcb;
    if (f[9] != ' ' && std::memcmp(f + 9, "COM", 3) != 0) throw CommandError{};  // NAME or NAME.COM
    FileName name;
    std::memcpy(name.data(), f + 1, 8);
    std::memcpy(name.data() + 8, "COM", 3);
    std::string error;
    // A drive named with the program is selected first, as CP/M's CCP selects
    // it: a drive that is not there is a BDOS select error.
    if (sdisk_ != 0 && !machine_.drives().mapped(sdisk_ - 1)) {
        bdos(14, static_cast<uint16_t>(sdisk_ - 1));
        bdos(14, disk_);
    }
    if (!machine_.loadFromDrive(driveOf(sdisk_), machine_.currentUser(), name, error)) {
        if (error.empty()) throw CommandError{};
        fail(notFound);
        print("BAD LOAD");
        out.flush();
        std::fprintf(stderr, "tarvok: %s\n", error.c_str());
        return true;
    }
    // The tail begins after the command's word (the d: with it).
    size_t tailFrom = line_.find_first_not_of(' ');
    tailFrom = line_.find(' ', tailFrom == std::string::npos ? 0 : tailFrom);
    prepareProgram(tailFrom == std::string::npos ? line_.size() : tailFrom);
    runLoadedProgram();
    return true;
}

CommandProcessor::Next CommandProcessor::execute() {
    at_ = 0;
    try {
        if (fillFcb() != 0) throw CommandError{};
        const uint8_t* f = memory() + fcb;
        if (sdisk_ == 0) {
            int which = -1;
            for (int i = 0; i < 7 && which < 0; ++i)
                if (std::memcmp(f + 1, builtIns[i], 4) == 0 && f[5] == ' ') which = i;
            switch (which) {
                case 0: directory(); break;
                case 1:
                    if (Next next = erase(); next != Next::prompt) return next == Next::exit ? next : Next::prompt;
                    break;
                case 2: type(); break;
                case 3: save(); break;
                case 4: rename(); break;
                case 5:
                    user();
                    endOfCommand();
                    return Next::prompt;
                case 6:
                    // Only the bare word: EXIT.COM, A:EXIT and EXIT with a tail run a program.
                    if (f[9] != ' ' || line_.find_first_not_of(' ', at_) != std::string::npos) {
                        program();
                        return Next::prompt;
                    }
                    crlf();
                    if (deleteSubmit()) {  // the batch ends with the run
                        out.flush();
                        std::fprintf(stderr, "tarvok: EXIT in a batch: the rest of $$$.SUB is deleted\n");
                    }
                    return Next::exit;
                default:
                    if (f[1] == ' ') return Next::prompt;  // an empty line
                    program();
                    return Next::prompt;
            }
            endOfCommand();
            return Next::prompt;
        }
        if (f[1] == ' ') {  // d: changes the current drive
            uint8_t drive = static_cast<uint8_t>(sdisk_ - 1);
            endOfCommand();
            bdos(14, drive);
            disk_ = drive;
            memory()[0x0004] = static_cast<uint8_t>((memory()[0x0004] & 0xF0) | drive);
            return Next::prompt;
        }
        program();
    } catch (const CommandError&) {
        commandError();
    }
    return Next::prompt;
}

// ---------------------------------------------------------------------------
// The runs

// The prompt and the next command line; a command a program left in the
// buffer (entering at the command processor's base) runs first, unprompted.
bool CommandProcessor::promptAndRead() {
    if (hasPending_) {
        hasPending_ = false;
        setLine(pending_);
        return true;
    }
    crlf();
    bdos(2, static_cast<uint8_t>('A' + disk_));
    bdos(2, '>');
    return readCommand();
}

int CommandProcessor::interactive() {
    interactive_ = true;
    try {
        start();
    } catch (const WarmBoot&) {
        warmStart();
    }
    if (submit_) startBatch_ = machine_.batchIdentity();  // a batch there at the start runs, as after CP/M's cold start
    bool terminal = machine_.console().keyboard().isTerminal();
    for (;;) {
        try {
            if (!promptAndRead()) {
                if (terminal) crlf();
                break;
            }
            Next next = execute();
            noteBdosErrors();
            if (next == Next::exit) break;
        } catch (const WarmBoot&) {
            noteBdosErrors();
            warmStart();
        }
    }
    noteBdosErrors();
    return terminal ? 0 : failure_;
}

int CommandProcessor::oneShot(const std::string& line) {
    interactive_ = false;
    try {
        start();
    } catch (const WarmBoot&) {
        warmStart();
    }
    leaveStaleSubmit();  // the command first, then the batch it may start
    setLine(line);
    quietNewLine_ = true;
    try {
        Next next = execute();
        noteBdosErrors();
        if (next == Next::exit) return failure_;
    } catch (const WarmBoot&) {
        noteBdosErrors();
        warmStart();
    }
    quietNewLine_ = false;
    runBatch();
    return failure_;
}

// What a one-shot run's command left for the command processor: the lines of
// a $$$.SUB it made, each run as at the prompt, until the batch ends (and a
// command put in the buffer by a program that entered at the base).
void CommandProcessor::runBatch() {
    for (;;) {
        if (submit_ && (staleBatch() || foreignBatch())) submit_ = false;
        if (!submit_ && !hasPending_) break;
        try {
            if (!promptAndRead()) break;
            Next next = execute();
            noteBdosErrors();
            if (next == Next::exit) break;
        } catch (const WarmBoot&) {
            noteBdosErrors();
            warmStart();
        }
    }
    noteBdosErrors();
}

bool CommandProcessor::hostProgram(const std::string& path, const std::string& arguments, std::string& error) {
    interactive_ = false;
    try {
        start();
    } catch (const WarmBoot&) {
        warmStart();
    }
    struct stat st {};
    bool regular = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    leaveStaleSubmit();
    if (!machine_.loadHostFile(path, error)) return false;
    if (regular && !quiet_)  // the load report of the runs that read a file of the user's
        out.write(std::to_string(st.st_size) + (hostTerminalIsRaw() ? " bytes loaded into memory\r\n"  // a raw terminal adds no CR
                                                                     : " bytes loaded into memory\n"));
    quietNewLine_ = true;
    setLine(arguments.empty() ? std::string() : " " + arguments);  // no arguments: an empty tail
    try {
        prepareProgram(0);
    } catch (const CommandError&) {  // arguments CP/M cannot parse: the FCBs blank, the tail as given
        std::string given = line_;
        setLine("");
        prepareProgram(0);
        line_ = given;
        machine_.setCommandTail(given.substr(0, 126));
    }
    try {
        runLoadedProgram();
    } catch (const WarmBoot&) {
        warmStart();
    }
    runBatch();
    return true;
}

}  // namespace cpm
