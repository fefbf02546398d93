/*
 * Turns BDOS and BIOS calls of the emulated machine into lines of text and opens the stream those
 * lines go to. bdosCall, biosCall and biosDiskCall build their text in a Line on the stack, with
 * fcbName for file names, and hand it to write. The first write that fails leaves its reason in
 * failure_, and from then on the three calls return at once. Opening is kept apart from that:
 * checkOutputStream tests a path without touching it, while openOutputStream repeats the same
 * tests, opens the file and empties it only after the last refusal is ruled out.
 */
#include "cpm/bdoslog.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sys/file.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include "cpm/terminal.hpp"
#include "files.hpp"
#include "runtime.hpp"

namespace cpm {

namespace {
// Indexed by the function number, 0 to 40, so the order is fixed; bdosName must keep the same
// upper bound.
const char* const bdosNames[41] = {
    "system reset", "console input", "console output", "reader input", "punch output", "list output",
    "direct console io", "get iobyte", "set iobyte", "print string", "read console buffer", "console status",
    "version", "reset disks", "select disk", "open file", "close file", "search first", "search next",
    "delete file", "read sequential", "write sequential", "make file", "rename file", "login vector",
    "current disk", "set dma", "allocation vector", "write protect disk", "r/o vector", "set attributes",
    "disk parameters", "user code", "read random", "write random", "file size", "set random record",
    "reset drives", "function 38", "function 39", "write random zero fill"};
const char* const biosNames[17] = {"BOOT", "WBOOT", "CONST", "CONIN", "CONOUT", "LIST", "PUNCH", "READER", "HOME",
                                   "SELDSK", "SETTRK", "SETSEC", "SETDMA", "READ", "WRITE", "LISTST", "SECTRAN"};

// A line under construction: appends never overflow, the line is cut instead.
struct Line {
    char text[600];
    size_t used = 0;
    // vsnprintf returns the length the whole text would have had, not what was stored, so used is
    // held to 599, the place of the final zero. Without that limit the next append would compute a
    // size below zero, which wraps to a huge size_t.
    void add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        if (used >= sizeof text - 1) return;
        va_list args;
        va_start(args, format);
        int n = std::vsnprintf(text + used, sizeof text - used, format, args);
        va_end(args);
        if (n > 0) used = std::min(sizeof text - 1, used + static_cast<size_t>(n));
    }
    // The quote and the backslash are escaped along with the unprintable bytes, so that a quoted
    // string in the log reads only one way: 0DH comes out as \x0D, a quote as \x22.
    void character(uint8_t c) {
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') add("%c", c);
        else add("\\x%02X", c);
    }
};

// "B:NAME.TYP" (the drive left out for the current one), bytes as they are
// without the attribute bits; anything that is no name character escaped.
void fcbName(Line& line, const uint8_t* fcb) {
    // Drive byte 0 prints nothing, 2 prints "B:", and a value above 26 has no letter, so 1BH
    // prints "[dr 1B]:".
    uint8_t dr = fcb[0];
    if (dr == '?') line.add("?:");
    else if (dr >= 1 && dr <= 26) line.add("%c:", 'A' + dr - 1);
    else if (dr != 0) line.add("[dr %02X]:", dr);
    // The blanks that pad the name and the type are left out; one inside
    // them (or a name of blanks) is shown, escaped, as a blank is no name character.
    auto part = [&](int from, int to) {
        // The end moves back over the padding: "FOO" and five blanks prints FOO, while "A B" and
        // five blanks prints A\x20B.
        int end = to;
        while (end > from && (fcb[end - 1] & 0x7F) == ' ') --end;
        // Only the name, which starts at 1, gets its blanks back; a blank type leaves nothing
        // after the dot.
        if (end == from && from == 1) end = to;  // a blank name: every blank shown
        for (int i = from; i < end; ++i) {
            uint8_t c = fcb[i] & 0x7F;
            if (c == ' ') line.add("\\x20");
            else line.character(c);
        }
    };
    part(1, 9);
    line.add(".");
    part(9, 12);
}
}  // namespace

const char* BdosLog::bdosName(uint8_t function) { return function <= 40 ? bdosNames[function] : "no such function"; }
const char* BdosLog::biosName(uint8_t entry) { return entry < 17 ? biosNames[entry] : "?"; }

void BdosLog::bdosCall(uint16_t caller, uint8_t function, uint16_t de, uint16_t dma, const std::array<uint8_t, 36>& fcb,
                       uint16_t result, const std::array<uint8_t, 65536>& m) {
    // After a failed write nothing more is logged, so failure_ keeps the first reason.
    if (!failure_.empty()) return;
    Line line;
    line.add("%04X BDOS %2u %s", caller, function, bdosName(function));
    auto e = static_cast<uint8_t>(de);
    // Reads the FCB as it stands in memory now, whereas fcb is the copy handed in. The cast wraps
    // at 64K: with DE=FFF8H, byte 12 is at 0004H.
    auto fcbAfter = [&](int i) { return m[static_cast<uint16_t>(de + i)]; };
    // The random record number is three bytes, lowest first: 01 02 00 is 1 + 2 * 256 = 513.
    auto record = [&](const uint8_t* r) { return r[0] | r[1] << 8 | r[2] << 16; };
    switch (function) {
        case 2: case 4: case 5: case 6: line.add(" E=%02X", e); if (e >= 0x20 && e < 0x7F) line.add(" '%c'", e); break;
        case 8: case 32: line.add(" E=%02X", e); break;
        case 14: line.add(" %c:", 'A' + (e & 0x1F)); break;
        case 26: line.add(" %04X", de); break;
        case 37: line.add(" drives %04X", de); break;
        case 9: {
            line.add(" %04X \"", de);
            // Stops before the '$' or after 48 characters, so a string without an end cannot fill
            // the line.
            for (int i = 0; i < 48 && m[static_cast<uint16_t>(de + i)] != '$'; ++i) line.character(m[static_cast<uint16_t>(de + i)]);
            line.add("\"");
            break;
        }
        case 10: line.add(" buffer %04X size %u", de, fcb[0]); break;
        case 15: case 16: case 17: case 19: case 22: case 30: case 35: case 36:
            line.add(" FCB %04X ", de);
            fcbName(line, fcb.data());
            line.add(" ex=%02X s2=%02X", fcb[12], fcb[14]);
            break;
        case 20: case 21:
            line.add(" FCB %04X ", de);
            fcbName(line, fcb.data());
            // The sequential position put together from its three parts: 32 extents to a module,
            // 128 records to an extent. With s2=01, ex=02 and cr=05 it is (32 + 2) * 128 + 5 =
            // 4357. The masks drop the upper bits of s2 and ex from the sum, while the raw bytes
            // are printed beside it.
            line.add(" record %u (ex=%02X s2=%02X cr=%02X) DMA %04X",
                     ((fcb[14] & 0x3Fu) * 32 + (fcb[12] & 31u)) * 128 + (fcb[32] & 0xFFu), fcb[12], fcb[14], fcb[32], dma);
            break;
        case 33: case 34: case 40:
            line.add(" FCB %04X ", de);
            fcbName(line, fcb.data());
            line.add(" record %u DMA %04X", record(&fcb[33]), dma);
            break;
        case 23: {
            line.add(" FCB %04X ", de);
            fcbName(line, fcb.data());
            line.add(" -> ");
            // The new name lies at DE+17 to DE+27, in the second half of the FCB. Its drive byte
            // is set to 0 so that fcbName prints no drive for it.
            uint8_t to[12];
            to[0] = 0;
            for (int i = 1; i < 12; ++i) to[i] = m[static_cast<uint16_t>(de + 16 + i)];
            fcbName(line, to);
            break;
        }
        default: break;
    }
    // FFFFH marks a call that ended in a BDOS error. The five functions left out return a full
    // 16-bit word, where FFFFH may be a plain value, such as a vector with every bit set.
    if (result == 0xFFFF && function != 12 && function != 24 && function != 27 && function != 29 && function != 31) {
        line.add(" = BDOS error: warm boot\n");
        write(line.text, line.used);
        return;
    }
    switch (function) {
        case 12: case 24: case 27: case 29: case 31: line.add(" = %04X\n", result); break;
        case 35: case 36:
            // The record number is taken from memory, not from the fcb copy, because these two
            // functions deliver their answer in bytes 33 to 35 of the FCB.
            line.add(" = %02X record %u\n", result & 0xFF, m[static_cast<uint16_t>(de + 33)] | m[static_cast<uint16_t>(de + 34)] << 8 | m[static_cast<uint16_t>(de + 35)] << 16);
            break;
        case 20: case 21: case 33: case 34: case 40: {
            // Indexed by the returned code; 0 and 3 have no text, and a code above 6 is printed as
            // a bare number.
            static const char* const meaning[] = {"", " (end of file / unwritten data)", " (disk full)", "", " (unwritten extent)", " (directory full)", " (past the end of the disk)"};
            uint8_t a = static_cast<uint8_t>(result);
            // Code 1 has another meaning for a sequential write than for the reads, so it is taken
            // out before the table is used.
            if (function == 21 && a == 1) line.add(" = 01 (directory full)");
            else line.add(" = %02X%s", a, a <= 6 ? meaning[a] : "");
            line.add(" ex=%02X s2=%02X rc=%02X cr=%02X\n", fcbAfter(12), fcbAfter(14), fcbAfter(15), fcbAfter(32));
            break;
        }
        case 10: {
            line.add(" = \"");
            // The byte after the buffer size holds the count of characters read, and the text
            // follows it.
            uint8_t n = m[static_cast<uint16_t>(de + 1)];
            for (int i = 0; i < n; ++i) line.character(m[static_cast<uint16_t>(de + 2 + i)]);
            line.add("\"\n");
            break;
        }
        case 15: case 16: case 17: case 18: case 19: case 22: case 23: case 30:
            if ((result & 0xFF) == 0xFF) line.add(" = FF (%s)\n", function == 22 ? "directory full" : "not found");
            else if (function == 17 || function == 18) {
                line.add(" = %02X ", result & 0xFF);
                uint8_t entry[12];
                // A search leaves a 128-byte directory record at the DMA address, and the low two
                // bits of the result pick one of its four 32-byte entries: result 2 reads from
                // DMA+64.
                for (int i = 0; i < 12; ++i) entry[i] = m[static_cast<uint16_t>(dma + (result & 3) * 32 + i)];
                line.add("user %u ", entry[0]);
                // In a directory entry byte 0 is the user number. It is printed first and then
                // cleared, or fcbName would take user 2 for drive B.
                entry[0] = 0;
                fcbName(line, entry);
                line.add("\n");
            } else line.add(" = %02X\n", result & 0xFF);
            break;
        default: line.add(" = %02X\n", result & 0xFF); break;
    }
    write(line.text, line.used);
}

void BdosLog::biosCall(uint16_t caller, uint8_t entry, uint8_t c, uint8_t result, uint16_t hl) {
    if (!failure_.empty()) return;
    Line line;
    // BOOT and WBOOT are jumped to: there is no caller to name.
    if (entry <= 1) line.add("---- BIOS %s", biosName(entry));
    else line.add("%04X BIOS %s", caller, biosName(entry));
    // Which registers are shown depends on the entry: C for the three output calls, C and HL for
    // SELDSK, and the result byte for those that return one.
    if (entry == 4 || entry == 5 || entry == 6) line.add(" C=%02X\n", c);
    else if (entry == 9) line.add(" C=%02X = %04X\n", c, hl);  // SELDSK: the disk parameter header, 0: none
    else if (entry == 2 || entry == 3 || entry == 7 || entry == 13 || entry == 14 || entry == 15)
        line.add(" = %02X\n", result);
    else line.add("\n");
    write(line.text, line.used);
}

void BdosLog::biosDiskCall(uint16_t caller, uint8_t entry, uint16_t bc, uint16_t de, int drive, uint16_t track,
                           uint16_t sector, uint16_t dma, uint16_t result) {
    if (!failure_.empty()) return;
    Line line;
    line.add("%04X BIOS %s", caller, biosName(entry));
    // A drive number outside 0 to 15 is shown as '?' instead of a character beyond the letters.
    char letter = drive >= 0 && drive < 16 ? static_cast<char>('A' + drive) : '?';
    switch (entry) {
        case 8: line.add("\n"); break;                                      // HOME
        case 9: line.add(" C=%02X E=%02X = %04X\n", bc & 0xFF, de & 0xFF, result); break;  // SELDSK
        case 10: case 11: case 12: line.add(" BC=%04X\n", bc); break;       // SETTRK, SETSEC, SETDMA
        case 13: line.add(" %c: track %u sector %u DMA %04X = %02X\n", letter, track, sector, dma, result & 0xFF); break;
        case 14:
            line.add(" %c: track %u sector %u DMA %04X C=%02X = %02X\n", letter, track, sector, dma, bc & 0xFF, result & 0xFF);
            break;
        case 16: line.add(" BC=%04X DE=%04X = %04X\n", bc, de, result); break;  // SECTRAN
        default: line.add("\n"); break;
    }
    write(line.text, line.used);
}

namespace {
// Which of standard output and standard error (if either) is the file `st` is.
OutputShare sharedWith(const struct stat& st) {
    struct stat std {};
    // Device and inode together identify a file, whatever path led to it. Standard output is tried
    // first, so it is the answer when both descriptors are the same file; a closed descriptor
    // fails fstat and is passed over.
    for (int fd : {STDOUT_FILENO, STDERR_FILENO})
        if (::fstat(fd, &std) == 0 && std.st_dev == st.st_dev && std.st_ino == st.st_ino)
            return fd == STDOUT_FILENO ? OutputShare::standardOutput : OutputShare::standardError;
    return OutputShare::none;
}

bool readOnly(const std::string& path, const struct stat& st) {
    // access would grant root writing even where no write bit is set, hence the separate test.
    if (::geteuid() == 0) return (st.st_mode & 0222) == 0;  // root may write anything: the bits say
    // Only a refusal by permissions counts as read-only; another error is left for open to report
    // with its own text.
    return ::access(path.c_str(), W_OK) != 0 && errno == EACCES;
}

// The checks both share; `exists`: stat(path) succeeded into `st`.
bool checkStream(const std::string& path, std::string& error, struct stat& st, bool& exists, OutputShare& share) {
    // The order matters: a standard stream is accepted before any test of its path, and pipes and
    // character devices before checkOpenablePath, which could refuse them. A path that does not
    // exist yet still goes through checkOpenablePath.
    exists = ::stat(path.c_str(), &st) == 0;
    share = exists ? sharedWith(st) : OutputShare::none;
    if (share != OutputShare::none) return true;
    if (exists && (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode))) return true;  // a pipe's /proc/self/fd/N too
    if (!checkOpenablePath(path, error)) {
        error = path + ": " + error;
        return false;
    }
    if (exists && S_ISREG(st.st_mode) && readOnly(path, st)) {
        error = path + ": the file is read-only";
        return false;
    }
    return true;
}
}  // namespace

// Nothing is opened, created or emptied here, so a path can be tested before the run starts.
bool checkOutputStream(const std::string& path, std::string& error) {
    struct stat st {};
    bool exists = false;
    OutputShare share = OutputShare::none;
    // The 2 covers the colon and the blank that checkStream puts after the path.
    if (!checkStream(path, error, st, exists, share)) {
        // The options' own message names the path once.
        if (error.compare(0, path.size() + 2, path + ": ") == 0) error.erase(0, path.size() + 2);
        return false;
    }
    return true;
}

// Returns a descriptor the caller must close, or -1 with the reason in error. share tells the
// caller whether the stream is also standard output or standard error.
int openOutputStream(const std::string& path, std::string& error, OutputShare& share,
                     const std::vector<GuardedFile>& images) {
    struct stat st {};
    bool exists = false;
    if (!checkStream(path, error, st, exists, share)) return -1;
    if (share != OutputShare::none) {
        // A duplicate, numbered 3 or higher, can be closed without closing the standard stream
        // itself. This path returns before the truncation below, so what a redirected output
        // already holds is kept.
        int fd = ::fcntl(share == OutputShare::standardOutput ? STDOUT_FILENO : STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
        if (fd < 0) error = path + ": " + std::strerror(errno);
        return fd;
    }
    // O_NONBLOCK: a FIFO without a reader is refused (ENXIO) instead of waiting.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) {
        bool fifo = exists && S_ISFIFO(st.st_mode);
        // ENXIO alone says little to a user, so the file type found by stat chooses the wording
        // for a FIFO or a socket.
        error = path + ": " + (errno == ENXIO && fifo ? std::string("a FIFO without a reader")
                               : errno == ENXIO && exists && S_ISSOCK(st.st_mode) ? std::string("a socket cannot be opened as a file")
                                                                                  : std::strerror(errno));
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // st is filled again from the open descriptor: the file may have been created just now, and
    // the tests below must judge the file that was really opened.
    if (::fstat(fd, &st) != 0) {
        // The message is built before close, which may change errno.
        error = path + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    if (S_ISREG(st.st_mode)) {
        // Never empty a disk image: this run's drive, or another run's (which
        // holds its image locked for as long as it runs).
        std::pair<uint64_t, uint64_t> identity{uint64_t(st.st_dev), uint64_t(st.st_ino)};
        // Comparing identities instead of paths also catches an image reached through a link or
        // another spelling of its path.
        for (const GuardedFile& image : images)
            if (image.identity == identity) {
                error = path + ": " + image.what + ", not an output file";
                ::close(fd);
                return -1;
            }
        // The lock is only a probe: LOCK_NB makes it fail at once with EWOULDBLOCK if another
        // process holds the file, and a lock that was gained is given back right away.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            // Saved first, because building the string may change errno.
            int why = errno;
            error = path + ": " +
                    (why == EWOULDBLOCK ? std::string("held locked by another process (another run's disk image), not an output file")
                                        : std::strerror(why));
            ::close(fd);
            return -1;
        }
        ::flock(fd, LOCK_UN);
    }
    // The file was opened without O_TRUNC, so a refusal above leaves its contents alone. Only
    // here, with the image tests passed, is it emptied.
    if (S_ISREG(st.st_mode) && ::ftruncate(fd, 0) != 0) {
        error = path + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

int BdosLog::openPath(const std::string& path, std::string& error) {
    OutputShare share;
    return openOutputStream(path, error, share);
}

void BdosLog::write(const char* text, size_t length) {
    // Console text still waiting in out would otherwise appear after a log line that was made
    // later.
    if (share_ == OutputShare::standardOutput) out.flushIfPending();  // the console's text before the line, as made
    // On the terminal the run made raw (no CR added before a LF): the line's CR given here.
    char withReturn[sizeof(Line::text) + 1];
    // With the terminal raw, a bare LF would start the next line under the end of this one. The
    // text grows by one byte, "X\n" becoming "X\r\n", which is why the copy has one byte more than
    // Line::text and the length is checked against it.
    if (share_ != OutputShare::none && length > 0 && text[length - 1] == '\n' && length < sizeof withReturn &&
        hostTerminalIsRaw() && ::isatty(fd_) == 1) {
        std::memcpy(withReturn, text, length - 1);
        withReturn[length - 1] = '\r';
        withReturn[length] = '\n';
        text = withReturn;
        ++length;
    }
    size_t done = 0;
    // write may take only part of the text, so the loop goes on from done. An interrupted call is
    // repeated; a return of 0 counts as a failure, as repeating it might never end.
    while (done < length) {
        ssize_t n = ::write(fd_, text + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            failure_ = std::string("the BDOS log cannot be written: ") + (n < 0 ? std::strerror(errno) : "nothing was written");
            return;
        }
        done += static_cast<size_t>(n);
    }
}

}  // namespace cpm
