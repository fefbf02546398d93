#include "cpm/terminal.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <pthread.h>
#include <stop_token>
#include <thread>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "8080.hpp"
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
termios rawTerminal{};
volatile std::sig_atomic_t terminalRaw = 0;
volatile std::sig_atomic_t wantRaw = 0;  // raw for the run: SIGCONT makes it raw again
volatile std::sig_atomic_t terminalFd = 0;
bool handlersInstalled = false;
EmergencyOutput emergency{nullptr, nullptr};
EmergencyOutput endingCleanup{nullptr, nullptr};
// Every signal whose default action ends the process: from outside (a key,
// kill, a resource limit, a timer), then the crash signals.
// (SIGPIPE is no ending of a CP/M run: it is ignored, and a reader that went
// away is a write error the output reports; see installEndingHandlers.)
constexpr int endingSignals[] = {SIGINT,  SIGTERM, SIGHUP, SIGQUIT, SIGXCPU, SIGXFSZ, SIGALRM, SIGVTALRM,
                                 SIGPROF, SIGUSR1, SIGUSR2, SIGSEGV, SIGBUS, SIGFPE,  SIGILL,  SIGABRT};
constexpr size_t endingCount = sizeof endingSignals / sizeof endingSignals[0];
struct sigaction previousActions[endingCount];
bool ours[endingCount];

void putBack(int how) {
    if (terminalRaw) {
        ::tcsetattr(terminalFd, how, &savedTerminal);
        terminalRaw = 0;
    }
}

void restoreSaved() { putBack(TCSAFLUSH); }

// What is buffered, written out (from a handler: async-signal-safe writes only).
void writeOutBuffered(int) {
    out.emergencyFlush();
    if (emergency.write != nullptr) emergency.write(emergency.self);
    if (endingCleanup.write != nullptr) endingCleanup.write(endingCleanup.self);
}

// Standard output's reader went away: the run ends by SIGPIPE (as other
// command-line tools do); first the terminal as it was and the printer's bytes out.
void beforeBrokenPipe() {
    putBack(TCSANOW);
    wantRaw = 0;
    if (emergency.write != nullptr) emergency.write(emergency.self);
    if (endingCleanup.write != nullptr) endingCleanup.write(endingCleanup.self);
}

// An ending signal: the terminal as it was, the buffered output written, then
// the signal's usual action.
extern "C" void restoreAndRaise(int signal) {
    int saved = errno;
    putBack(TCSANOW);
    wantRaw = 0;
    writeOutBuffered(signal);
    for (size_t i = 0; i < endingCount; ++i)
        if (endingSignals[i] == signal) ::sigaction(signal, &previousActions[i], nullptr);
    errno = saved;
    ::raise(signal);  // taken when this handler returns, by the action before ours
}

void makeRawAgain() {
    if (wantRaw && !terminalRaw && ::tcsetattr(terminalFd, TCSANOW, &rawTerminal) == 0) terminalRaw = 1;
}

// ^Z from a shell's kill -TSTP (the key itself reaches CP/M): the terminal
// as it was, then stopped; raw again when continued.
extern "C" void stopHere(int) {
    int saved = errno;
    bool raw = terminalRaw != 0;
    putBack(TCSANOW);  // what is buffered stays so: the run goes on after SIGCONT
    struct sigaction standard {}, ownAction {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    ::sigaction(SIGTSTP, &standard, &ownAction);
    sigset_t tstp;
    sigemptyset(&tstp);
    sigaddset(&tstp, SIGTSTP);
    ::raise(SIGTSTP);
    ::sigprocmask(SIG_UNBLOCK, &tstp, nullptr);  // stopped here until SIGCONT
    ::sigprocmask(SIG_BLOCK, &tstp, nullptr);
    ::sigaction(SIGTSTP, &ownAction, nullptr);
    if (raw) makeRawAgain();
    errno = saved;
}

extern "C" void continued(int) {
    int saved = errno;
    makeRawAgain();
    errno = saved;
}

// While the terminal is raw it adds no CR before a LF: standard error's
// messages get theirs here (stderr is replaced by this stream for the run).
ssize_t writeError(void*, const char* text, size_t n) {
    size_t done = 0;
    while (done < n) {
        size_t line = done;
        while (line < n && text[line] != '\n') ++line;
        auto put = [](const char* b, size_t k) {
            while (k > 0) {
                ssize_t w = ::write(STDERR_FILENO, b, k);
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) return false;
                b += w;
                k -= static_cast<size_t>(w);
            }
            return true;
        };
        if (!put(text + done, line - done)) return -1;
        if (line == n) break;
        if (!put(terminalRaw && ::isatty(STDERR_FILENO) == 1 ? "\r\n" : "\n", terminalRaw && ::isatty(STDERR_FILENO) == 1 ? 2 : 1))
            return -1;
        done = line + 1;
    }
    return static_cast<ssize_t>(n);
}

FILE* originalStderr = nullptr;

void useTranslatingStderr() {
    if (originalStderr != nullptr || ::isatty(STDERR_FILENO) != 1) return;
    cookie_io_functions_t io{nullptr, writeError, nullptr, nullptr};
    FILE* stream = ::fopencookie(nullptr, "w", io);
    if (stream == nullptr) return;
    std::setvbuf(stream, nullptr, _IONBF, 0);
    std::fflush(stderr);
    originalStderr = stderr;
    stderr = stream;
}

void usePlainStderr() {
    if (originalStderr == nullptr) return;
    FILE* stream = stderr;
    stderr = originalStderr;
    originalStderr = nullptr;
    std::fclose(stream);
}

}  // namespace

void installEndingHandlers() {
    if (handlersInstalled) return;
    handlersInstalled = true;
    std::atexit(restoreSaved);
    for (size_t i = 0; i < endingCount; ++i) {
        struct sigaction action {};
        action.sa_handler = restoreAndRaise;
        sigemptyset(&action.sa_mask);
        ::sigaction(endingSignals[i], nullptr, &previousActions[i]);
        // An ignored signal stays ignored; one another part handles (the monitor's SIGINT) stays its.
        ours[i] = previousActions[i].sa_handler == SIG_DFL && !(previousActions[i].sa_flags & SA_SIGINFO);
        if (ours[i]) ::sigaction(endingSignals[i], &action, nullptr);
    }
    // A printer, log or standard output whose reader went away is a write
    // error (EPIPE): the printer and the log end the run with status 1 and the
    // reason, standard output by SIGPIPE as before (OutputWriter), with the
    // terminal put back first.
    std::signal(SIGPIPE, SIG_IGN);
    brokenPipeHook = beforeBrokenPipe;
    struct sigaction previous {};
    ::sigaction(SIGTSTP, nullptr, &previous);
    if (previous.sa_handler == SIG_DFL) {
        struct sigaction action {};
        action.sa_handler = stopHere;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGTSTP, &action, nullptr);
    }
    struct sigaction action {};
    action.sa_handler = continued;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGCONT, &action, nullptr);
}

void setEmergencyOutput(EmergencyOutput output) { emergency = output; }
void setEndingCleanup(EmergencyOutput cleanup) { endingCleanup = cleanup; }

struct AttentionTicker::State {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::jthread thread;
};

AttentionTicker::AttentionTicker(WatchedAddresses& watched, int milliseconds) : state_(std::make_unique<State>()) {
    sigset_t all, before;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &before);  // the thread inherits a mask that blocks every signal
    State* state = state_.get();
    WatchedAddresses* table = &watched;
    state_->thread = std::jthread([state, table, milliseconds](std::stop_token stop) {
        std::unique_lock lock(state->mutex);
        while (!stop.stop_requested()) {
            if (state->wake.wait_for(lock, stop, std::chrono::milliseconds(milliseconds), [] { return false; }))
                break;
            // The last tick not yet seen (or being unmarked): nothing to mark.
            if (runAttention.load(std::memory_order_acquire)) continue;
            table->markAll();  // all marked before the run hears of it: it unmarks them all
            runAttention.store(true, std::memory_order_release);
        }
    });
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

AttentionTicker::~AttentionTicker() {
    state_->thread.request_stop();
    state_->thread.join();
    runAttention.store(false, std::memory_order_relaxed);
}

bool hostTerminalIsRaw() { return terminalRaw != 0; }

bool parseStopKeys(std::string_view text, std::string& keys, std::string& error) {
    keys.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c == '^') {
            if (i + 1 == text.size()) {
                error = "a ^ at the end: write ^ and a letter (^] for 1DH), ^^ for ^^ itself";
                return false;
            }
            auto k = static_cast<unsigned char>(std::toupper(static_cast<unsigned char>(text[++i])));
            if (k == '?') c = 0x7F;
            else if (k >= '@' && k <= '_') c = static_cast<unsigned char>(k - '@');
            else {
                error = std::string("^") + text[i] + " is no control key (^@ to ^_, ^?)";
                return false;
            }
        } else if (c >= 0x80 || c < 0x20) {
            error = "keys are written as ASCII characters, a control key as ^ and its letter";
            return false;
        }
        keys += static_cast<char>(c);
    }
    if (keys.empty() || keys.size() > 8) {
        error = "must be 1 to 8 keys, e.g. ^]^]";
        keys.clear();
        return false;
    }
    return true;
}

std::string showStopKeys(std::string_view keys) {
    std::string text;
    for (char ch : keys) {
        auto c = static_cast<unsigned char>(ch);
        if (c == 0x7F) text += "^?";
        else if (c < 0x20 || c == '^') text += std::string("^") + static_cast<char>(c == '^' ? '^' : c + '@');
        else text += static_cast<char>(c);
    }
    return text;
}

Keyboard::Keyboard(int fd, bool raw, bool pipeIsTyped) : fd_(fd) {
    terminal_ = ::isatty(fd) == 1;
    scripted_ = !terminal_ && !pipeIsTyped;
    if (terminal_ && raw) makeRaw();
}

Keyboard::~Keyboard() { restoreTerminal(); }  // a terminal's: wantRaw too

void Keyboard::makeRaw() {
    if (!terminal_ || terminalRaw) return;
    termios raw{};
    if (::tcgetattr(fd_, &raw) != 0) return;
    installEndingHandlers();
    savedTerminal = raw;
    terminalFd = fd_;
    // Keys as typed: no echo, no line editing, no signals, flow control or
    // literal-next from keys, no CR-to-LF, all 8 bits. Bytes written go out
    // as written: no CR added before a LF, no output processing at all.
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | ECHONL | ISIG | IEXTEN));
    raw.c_iflag &= static_cast<tcflag_t>(~(IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP | BRKINT | PARMRK | INPCK));
    raw.c_oflag &= static_cast<tcflag_t>(~OPOST);
    raw.c_cflag &= static_cast<tcflag_t>(~(CSIZE | PARENB));
    raw.c_cflag |= CS8;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    rawTerminal = raw;
    terminalRaw = 1;
    wantRaw = 1;
    if (::tcsetattr(fd_, TCSAFLUSH, &raw) != 0) {
        terminalRaw = 0;
        wantRaw = 0;
    }
    if (terminalRaw) useTranslatingStderr();
}

void Keyboard::restoreTerminal() {
    if (!terminal_) return;
    wantRaw = 0;  // a SIGCONT meanwhile leaves it as it is
    out.flushKeepingFailure();  // what the program wrote goes out before the terminal adds CRs again
    restoreSaved();
    usePlainStderr();
}

void Keyboard::noteTyped(uint8_t c) {
    if (stopKeys_.empty()) return;
    if (static_cast<uint8_t>(stopKeys_[stopMatched_]) != c) stopMatched_ = 0;
    if (static_cast<uint8_t>(stopKeys_[stopMatched_]) != c) return;
    if (++stopMatched_ < stopKeys_.size()) return;
    stopMatched_ = 0;
    throw ProcessExit{stoppedStatus, "tarvok: stopped by " + showStopKeys(stopKeys_) + " (the stop keys)"};
}

void Keyboard::lookForStopKeys() {
    if (!terminal_ || stopKeys_.empty() || ended_) return;
    if (bufferAt_ == bufferUsed_) bufferAt_ = bufferUsed_ = 0;
    if (bufferUsed_ == sizeof buffer_) return;  // a full buffer of keys nobody reads: looked at when read
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0 || (p.revents & POLLIN) == 0) return;
    ssize_t n = ::read(fd_, buffer_ + bufferUsed_, sizeof buffer_ - bufferUsed_);
    if (n <= 0) return;  // the end (or an error) is found by the next read
    size_t from = bufferUsed_;
    bufferUsed_ += static_cast<size_t>(n);
    for (size_t i = from; i < bufferUsed_; ++i) noteTyped(buffer_[i]);
}

int Keyboard::rawByte() {
    if (bufferAt_ < bufferUsed_) return buffer_[bufferAt_++];
    if (ended_) return -1;
    bufferAt_ = bufferUsed_ = 0;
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
        if (terminal_) noteTyped(buffer_[0]);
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
            // Each LF is one Return; only a CR LF pair is one line end. An LF
            // made a Return is no CR: the LF after it is a line end of its own.
            if (c == '\n') {
                bool pair = lastWasReturn_;
                lastWasReturn_ = false;
                if (pair) continue;
                c = '\r';
            } else {
                lastWasReturn_ = c == '\r';
            }
        }
        lastWasText_ = c != '\r';
        return c;
    }
}

bool Keyboard::ready() {
    // A script's next line is no key, unless the program does nothing but ask.
    if (scripted_ && ++checksInARow_ <= pipeChecksBeforeKey && ++checksSinceRead_ <= pipeChecksSinceReadBeforeKey)
        return false;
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
    checksSinceRead_ = 0;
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
