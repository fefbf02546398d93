#include "cpm/console.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "cpmbdosTST8080.hpp"
#include "files.hpp"
#include "runtime.hpp"

namespace cpm {

namespace {
constexpr uint8_t ctlC = 0x03, ctlE = 0x05, ctlH = 0x08, tab = 0x09, lf = 0x0A, cr = 0x0D, ctlP = 0x10, ctlR = 0x12,
                  ctlS = 0x13, ctlU = 0x15, ctlX = 0x18, rubout = 0x7F;

// CR, LF, tab, backspace and the printable characters are echoed as they are.
bool echoedAsItIs(uint8_t c) { return c == cr || c == lf || c == tab || c == ctlH || c >= ' '; }
}  // namespace

// ---------------------------------------------------------------------------
// The printer

Printer::Printer(std::string path, int fd, OutputShare share) : path_(std::move(path)), fd_(fd), share_(share) {
    if (path_.empty()) return;
    if (fd_ < 0) {
        std::string error;
        fd_ = openOutputStream(path_, error, share_);
        if (fd_ < 0) failure_ = error;
    }
    if (fd_ >= 0 && share_ != OutputShare::standardOutput) setEmergencyOutput({emergencyWrite, this});
}

Printer::~Printer() {
    if (!finished_) finish();
}

void Printer::emergencyWrite(void* self) {
    auto* p = static_cast<Printer*>(self);
    size_t done = 0, used = p->used_;
    while (done < used && p->fd_ >= 0) {
        ssize_t n = ::write(p->fd_, p->buffer_ + done, used - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
}

void Printer::put(uint8_t byte) {
    if (path_.empty()) {
        if (!warned_) {
            warned_ = true;
            out.flush();
            std::fprintf(stderr, "tarvok: list output (the printer) is dropped; --printer=PATH keeps it\n");
        }
        return;
    }
    if (taken_ >= maxBytes) {
        std::string failure = finish();
        throw ProcessExit{1, "tarvok: --printer=" + path_ + ": more than " + std::to_string(maxBytes >> 20) +
                                 " MiB of list output; the run ends" +
                                 (failure.empty() ? " (what came before is written)" : "\ntarvok: " + failure)};
    }
    ++taken_;
    if (finished_ || !failure_.empty()) return;
    if (share_ == OutputShare::standardOutput) {  // in its place among the console's bytes
        out.put(static_cast<char>(byte));
        return;
    }
    buffer_[used_] = byte;
    used_ = used_ + 1;
    if (used_ == sizeof buffer_) flush();
}

void Printer::flush() {
    if (used_ == 0) return;
    size_t done = 0, used = used_;
    if (share_ == OutputShare::standardError) out.flushIfPending();
    while (done < used && failure_.empty()) {
        ssize_t n = ::write(fd_, buffer_ + done, used - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) failure_ = path_ + ": " + (n < 0 ? std::strerror(errno) : "nothing was written");
        else done += static_cast<size_t>(n);
    }
    used_ = 0;
}

std::string Printer::finish() {
    if (path_.empty() || finished_) return {};
    if (fd_ >= 0) {
        flush();
        setEmergencyOutput({nullptr, nullptr});
        if (share_ == OutputShare::standardOutput) out.flushKeepingFailure();
        // A file's data reaches its disk before the run reports success.
        struct stat st;
        if (failure_.empty() && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) && ::fsync(fd_) != 0 && errno != EINVAL)
            failure_ = path_ + ": " + std::strerror(errno);
        if (::close(fd_) != 0 && failure_.empty() && errno != EINTR) failure_ = path_ + ": " + std::strerror(errno);
        fd_ = -1;
    }
    finished_ = true;
    return failure_;
}

// ---------------------------------------------------------------------------
// The BIOS side

Console::Console(const ConsoleSettings& settings)
    : keyboard_(settings.input, settings.rawTerminal, settings.pipeIsTyped),
      screen_(settings.terminal),
      printer_(settings.printer, settings.printerFd, settings.printerShare),
      keysDuringOutput_(settings.keysDuringOutput) {
    keyboard_.setStopKeys(settings.stopKeys);
}

bool Console::status() { return keyboard_.ready(); }

uint8_t Console::input() {
    flushOutputs();
    return keyboard_.read();
}

void Console::output(uint8_t byte) {
    screen_.put(byte, [](const char* bytes, size_t n) {
        for (size_t i = 0; i < n; ++i) writeConsoleCharacter(static_cast<uint8_t>(bytes[i]));
    });
}

void Console::list(uint8_t byte) { printer_.put(byte); }

void Console::punch(uint8_t) {
    if (punchWarned_) return;
    punchWarned_ = true;
    out.flush();
    std::fprintf(stderr, "tarvok: punch output is dropped: this machine has no punch\n");
}

uint8_t Console::reader() {
    flushOutputs();  // a program waiting for the tape has said what it waits for
    return 0x1A;
}

// ---------------------------------------------------------------------------
// The BDOS's console routines

bool Console::consoleBreak() {
    if (heldKey_ != 0) return true;
    if (!deviceStatus()) return false;
    uint8_t c = deviceInput();
    if (c == ctlS) {  // the screen stops until the next key; ^C then warm-boots
        if (deviceInput() == ctlC) throw WarmBoot{};
        return false;
    }
    heldKey_ = c;
    return true;
}

uint8_t Console::consoleIn() {
    if (heldKey_ != 0) {
        uint8_t c = heldKey_;
        heldKey_ = 0;
        return c;
    }
    return deviceInput();
}

void Console::errorKey() {
    if (!keyboard_.scripted()) consoleIn();
}

void Console::consoleOut(uint8_t c) {
    if (computingColumn_ == 0) {
        if (keysDuringOutput_ && !keyboard_.scripted()) consoleBreak();  // a script's lines are no keys
        deviceOutput(c);
        if (listCopy_) deviceList(c);
    }
    if (c == rubout) return;
    ++column_;
    if (c >= ' ') return;
    --column_;
    if (column_ == 0) return;
    if (c == ctlH) --column_;
    else if (c == lf) column_ = 0;
}

void Console::tabOut(uint8_t c) {
    if (c != tab) return consoleOut(c);
    do consoleOut(' ');
    while ((column_ & 7) != 0);
}

void Console::controlOut(uint8_t c) {
    if (echoedAsItIs(c)) return tabOut(c);
    consoleOut('^');
    tabOut(static_cast<uint8_t>(c | 0x40));
}

void Console::crlf() {
    consoleOut(cr);
    consoleOut(lf);
}

void Console::crlfAndIndent() {
    consoleOut('#');
    crlf();
    while (column_ < startColumn_) consoleOut(' ');
}

void Console::backUp() {
    deviceOutput(ctlH);
    deviceOutput(' ');
    deviceOutput(ctlH);
}

void Console::write(std::string_view text) {
    for (char c : text) tabOut(static_cast<uint8_t>(c));
}

// Function 10: DE points at the buffer: its size, the count, the text.
void Console::readLine(uint16_t buffer, std::array<uint8_t, 65536>& memory) {
    auto at = [&memory, buffer](unsigned offset) -> uint8_t& { return memory[static_cast<uint16_t>(buffer + offset)]; };
restart:
    startColumn_ = column_;
    uint8_t size = at(0);
    uint8_t count = 0;
    for (;;) {
        uint8_t c = consoleIn() & 0x7F;
        if (c == cr || c == lf) break;
        if (c == ctlH) {  // back over the last character: retype silently to find its width
            if (count == 0) continue;
            --count;
            computingColumn_ = column_;
        } else if (c == rubout) {  // remove the last character and echo it
            if (count == 0) continue;
            uint8_t removed = at(1u + count);
            --count;
            controlOut(removed);
            if (at(1u + count) == ctlC && count == 1) throw WarmBoot{};
            if (count >= size) break;
            continue;
        } else if (c == ctlE) {  // a new line on the screen, the same line in the buffer
            crlf();
            startColumn_ = 0;
            continue;
        } else if (c == ctlP) {
            listCopy_ = !listCopy_;
            continue;
        } else if (c == ctlX) {  // the line wiped from the screen, started again
            while (column_ > startColumn_) {
                --column_;
                backUp();
            }
            goto restart;
        } else if (c == ctlU) {  // the line abandoned: "#", a new line
            crlfAndIndent();
            goto restart;
        } else if (c != ctlR) {  // into the buffer, echoed
            at(2u + count) = c;
            ++count;
            controlOut(c);
            if (c == ctlC && count == 1) throw WarmBoot{};
            if (count >= size) break;
            continue;
        }
        // ^R retypes the line; ^H does the same with the output only counted,
        // then backs up over what the last character took.
        crlfAndIndent();
        for (uint8_t i = 0; i < count; ++i) controlOut(at(2u + i));
        if (computingColumn_ == 0) continue;
        computingColumn_ = static_cast<uint8_t>(computingColumn_ - column_);
        do backUp();
        while (--computingColumn_ != 0);
        // Back where the removed character began. CP/M 2.2 leaves the column
        // count as the retyping left it: the line's width without that character.
    }
    at(1) = count;
    consoleOut(cr);
}

uint8_t Console::bdos(uint8_t function, uint16_t de, std::array<uint8_t, 65536>& memory) {
    auto e = static_cast<uint8_t>(de);
    switch (function) {
        case 1: {  // console input, echoed when printable
            flushOutputs();
            uint8_t c = consoleIn();
            if (echoedAsItIs(c)) tabOut(c);
            return c;
        }
        case 2:  // console output
            tabOut(e);
            return 0;
        case 3:  // reader input
            return reader();
        case 4:  // punch output
            punch(e);
            return 0;
        case 5:  // list output
            deviceList(e);
            return 0;
        case 6:  // direct console I/O: FF reads without waiting or echo, anything else is written
            if (e != 0xFF) {
                deviceOutput(e);
                return 0;
            }
            flushOutputs();
            return deviceStatus() ? deviceInput() : 0;
        case 7:  // get the IOBYTE
            return memory[0x0003];
        case 8:  // set the IOBYTE
            memory[0x0003] = e;
            return 0;
        case 9: {  // print the string at DE up to '$' (each address at most once)
            uint16_t address = de;
            for (int n = 0; n < 65536 && memory[address] != '$'; ++n, ++address) tabOut(memory[address]);
            return 0;
        }
        case 10:  // read a line into the buffer at DE
            flushOutputs();
            readLine(de, memory);
            return 0;
        case 11:  // console status
            flushOutputs();
            return consoleBreak() ? 0xFF : 0x00;
        default:
            return 0;
    }
}

}  // namespace cpm
