#include "cpm/terminal.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "runtime.hpp"

namespace cpm {

bool parseTerminalKind(std::string_view name, TerminalKind& kind) {
    if (name == "ansi") kind = TerminalKind::ansi;
    else if (name == "vt52") kind = TerminalKind::vt52;
    else if (name == "adm3a") kind = TerminalKind::adm3a;
    else if (name == "none") kind = TerminalKind::none;
    else return false;
    return true;
}

// ---------------------------------------------------------------------------
// Screen codes

namespace {

constexpr uint8_t esc = 0x1B;

size_t copy(char* out, const char* text) {
    size_t n = std::strlen(text);
    std::memcpy(out, text, n);
    return n;
}

// The host's cursor address for a row and column counted from 0.
size_t cursorTo(char* out, unsigned row, unsigned column) {
    int n = std::snprintf(out, 32, "\x1B[%u;%uH", row + 1, column + 1);
    return n > 0 ? static_cast<size_t>(n) : 0;
}

// States of the escape sequences.
enum : int { plain = 0, afterEscape, addressRow, addressColumn };

}  // namespace

size_t ScreenTranslator::translate(uint8_t byte, char* out) {
    if (kind_ == TerminalKind::none || kind_ == TerminalKind::ansi) {  // the host speaks ANSI itself
        out[0] = static_cast<char>(byte);
        return 1;
    }
    bool vt52 = kind_ == TerminalKind::vt52;
    switch (state_) {
        case addressRow:
            row_ = byte;
            state_ = addressColumn;
            return 0;
        case addressColumn:
            state_ = plain;
            return cursorTo(out, static_cast<uint8_t>(row_ - 0x20), static_cast<uint8_t>(byte - 0x20));
        case afterEscape: {
            state_ = plain;
            const char* to = nullptr;
            if (vt52) {
                switch (byte) {
                    case 'A': to = "\x1B[A"; break;                // cursor up
                    case 'B': to = "\x1B[B"; break;                // down
                    case 'C': to = "\x1B[C"; break;                // right
                    case 'D': to = "\x1B[D"; break;                // left
                    case 'H': to = "\x1B[H"; break;                // home
                    case 'I': to = "\x1BM"; break;                 // reverse line feed
                    case 'J': to = "\x1B[J"; break;                // clear to the end of the screen
                    case 'K': to = "\x1B[K"; break;                // clear to the end of the line
                    case 'E': to = "\x1B[H\x1B[2J"; break;         // clear the screen (H19)
                    case 'L': to = "\x1B[L"; break;                // insert a line (H19)
                    case 'M': to = "\x1B[M"; break;                // delete a line (H19)
                    case 'p': to = "\x1B[7m"; break;               // reverse video on (H19)
                    case 'q': to = "\x1B[27m"; break;              // reverse video off (H19)
                    case 'Y': state_ = addressRow; return 0;       // cursor address: row, column + 20H
                    case 'F': case 'G': case '=': case '>': case '<': return 0;  // graphics, keypad: nothing to show
                    default: break;
                }
            } else {
                switch (byte) {
                    case '=': state_ = addressRow; return 0;       // cursor address: row, column + 20H
                    case 'T': case 't': to = "\x1B[K"; break;      // clear to the end of the line (ADM-31, Kaypro)
                    case 'Y': case 'y': to = "\x1B[J"; break;      // clear to the end of the screen
                    case '*': case '+': to = "\x1B[H\x1B[2J"; break;  // clear the screen
                    default: break;
                }
            }
            if (to != nullptr) return copy(out, to);
            out[0] = static_cast<char>(esc);  // not a code of this terminal: as it came
            out[1] = static_cast<char>(byte);
            return 2;
        }
        default:
            break;
    }
    if (byte == esc) {
        state_ = afterEscape;
        return 0;
    }
    if (!vt52) {
        switch (byte) {
            case 0x1A: return copy(out, "\x1B[H\x1B[2J");  // ^Z clears the screen
            case 0x1E: return copy(out, "\x1B[H");         // ^^ homes the cursor
            case 0x0B: return copy(out, "\x1B[A");         // ^K up
            case 0x0C: return copy(out, "\x1B[C");         // ^L right
            default: break;
        }
    }
    out[0] = static_cast<char>(byte);
    return 1;
}

std::string ScreenTranslator::translateAll(std::string_view bytes) {
    std::string text;
    for (char c : bytes) put(static_cast<uint8_t>(c), [&text](const char* b, size_t n) { text.append(b, n); });
    return text;
}

// ---------------------------------------------------------------------------
// The host terminal

namespace {

termios savedTerminal{};
volatile std::sig_atomic_t terminalRaw = 0;
volatile std::sig_atomic_t terminalFd = 0;
bool handlersInstalled = false;
// Every signal whose default action ends the process and that comes from
// outside: a key, kill, a resource limit, a timer.
constexpr int endingSignals[] = {SIGINT, SIGTERM, SIGHUP,    SIGQUIT, SIGXCPU, SIGXFSZ,
                                 SIGALRM, SIGVTALRM, SIGPROF, SIGUSR1, SIGUSR2, SIGPIPE};
constexpr size_t endingCount = sizeof endingSignals / sizeof endingSignals[0];
struct sigaction previousActions[endingCount];

void restoreSaved() {
    if (terminalRaw) {
        ::tcsetattr(terminalFd, TCSAFLUSH, &savedTerminal);
        terminalRaw = 0;
    }
}

// An ending signal: the terminal as it was, then the signal's usual action.
extern "C" void restoreAndRaise(int signal) {
    if (terminalRaw) {
        ::tcsetattr(terminalFd, TCSANOW, &savedTerminal);
        terminalRaw = 0;
    }
    for (size_t i = 0; i < endingCount; ++i)
        if (endingSignals[i] == signal) ::sigaction(signal, &previousActions[i], nullptr);
    ::raise(signal);  // taken when this handler returns, by the action before ours
}

void installHandlers() {
    if (handlersInstalled) return;
    handlersInstalled = true;
    std::atexit(restoreSaved);
    for (size_t i = 0; i < endingCount; ++i) {
        struct sigaction action {};
        action.sa_handler = restoreAndRaise;
        sigemptyset(&action.sa_mask);
        ::sigaction(endingSignals[i], &action, &previousActions[i]);
        if (previousActions[i].sa_handler == SIG_IGN)  // an ignored signal stays ignored
            ::sigaction(endingSignals[i], &previousActions[i], nullptr);
    }
}

}  // namespace

bool hostTerminalIsRaw() { return terminalRaw != 0; }

Keyboard::Keyboard(int fd, bool raw, bool pipeIsTyped) : fd_(fd) {
    terminal_ = ::isatty(fd) == 1;
    scripted_ = !terminal_ && !pipeIsTyped;
    if (terminal_ && raw) makeRaw();
}

Keyboard::~Keyboard() { restoreTerminal(); }

void Keyboard::makeRaw() {
    if (!terminal_ || terminalRaw) return;
    termios raw{};
    if (::tcgetattr(fd_, &raw) != 0) return;
    installHandlers();
    savedTerminal = raw;
    terminalFd = fd_;
    // Keys as typed: no echo, no line editing, no signals or flow control from
    // keys, no CR-to-LF. Output keeps its processing (a LF still starts a line
    // for the messages on standard error).
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | ISIG | IEXTEN));
    raw.c_iflag &= static_cast<tcflag_t>(~(IXON | ICRNL | INLCR | IGNCR | ISTRIP | BRKINT));
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    terminalRaw = 1;
    if (::tcsetattr(fd_, TCSAFLUSH, &raw) != 0) terminalRaw = 0;
}

void Keyboard::restoreTerminal() {
    if (terminal_) restoreSaved();
}

int Keyboard::rawByte() {
    if (bufferAt_ < bufferUsed_) return buffer_[bufferAt_++];
    if (ended_) return -1;
    out.flush();  // what the program wrote (a prompt) is out before it waits
    for (;;) {
        // One byte at a time: what follows stays in the descriptor for whoever
        // else reads it (the monitor's commands share standard input).
        ssize_t n = ::read(fd_, buffer_, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {  // the end of input, or an input error: both end it
            ended_ = true;
            return -1;
        }
        bufferUsed_ = static_cast<size_t>(n);
        bufferAt_ = 1;
        return buffer_[0];
    }
}

// The next byte as the console reads it: line ends of a pipe made CP/M's.
// `wait`: false returns -2 when nothing is there yet.
int Keyboard::nextByte(bool wait) {
    for (;;) {
        if (bufferAt_ == bufferUsed_ && !ended_ && !wait) {
            pollfd p{fd_, POLLIN, 0};
            int n;
            do n = ::poll(&p, 1, 0);
            while (n < 0 && errno == EINTR);
            if (n == 0) return -2;
        }
        int c = rawByte();
        if (c < 0) return -1;
        if (!terminal_) {
            if (c == '\n') {
                if (lastWasReturn_) {  // "\r\n" is one line end
                    lastWasReturn_ = false;
                    continue;
                }
                c = '\r';
            }
            lastWasReturn_ = c == '\r';
        }
        lastWasText_ = c != '\r';
        return c;
    }
}

bool Keyboard::ready() {
    // A script's next line is no key, unless the program does nothing but ask.
    if (scripted_ && ++checksInARow_ <= pipeChecksBeforeKey) return false;
    if (pending_ >= 0) return true;
    if (!ended_) {
        int c = nextByte(false);
        if (c == -2) return false;
        if (c >= 0) {
            pending_ = c;
            return true;
        }
    }
    // The end: no key is pressed (a program that stops at a key runs on), but
    // a program waiting for one is given ^Z after a while.
    return closingReturnDue() || ++statusChecksPastEnd_ > statusChecksPastEndAllowed;
}

bool Keyboard::waitForByte() {
    if (pending_ >= 0) return true;
    int c = nextByte(true);
    if (c >= 0) {
        pending_ = c;
        return true;
    }
    return closingReturnDue();
}

uint8_t Keyboard::read() {
    checksInARow_ = 0;
    if (pending_ >= 0) {
        auto c = static_cast<uint8_t>(pending_);
        pending_ = -1;
        return c;
    }
    int c = nextByte(true);
    if (c >= 0) return static_cast<uint8_t>(c);
    if (closingReturnDue()) {  // the last line is ended, as if its line end had been typed
        closingReturnGiven_ = true;
        lastWasText_ = false;
        return '\r';
    }
    if (++readsPastEnd_ > readsPastEndAllowed)
        throw ProcessExit{0, "tarvok: the program kept reading after the end of standard input (" +
                                 std::to_string(readsPastEndAllowed) + " times ^Z); the run ends"};
    return 0x1A;
}

}  // namespace cpm
