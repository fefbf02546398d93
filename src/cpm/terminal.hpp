// The CP/M machine's side of the host: the keyboard (standard input, raw when
// it is a terminal, restored at every ending, signals too), and the
// translation of a program's screen codes to the host terminal's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

class WatchedAddresses;

namespace cpm {

// The screen codes a program is written for; `none` passes bytes through.
enum class TerminalKind { none, ansi, vt52, adm3a };

// "ansi", "vt52", "adm3a" or "none"; false for anything else.
bool parseTerminalKind(std::string_view name, TerminalKind& kind);

// Turns the bytes a program writes to its console into what the host terminal
// (ANSI / xterm) understands: cursor address, clear screen, clear to the end
// of the line or screen, home, cursor moves, reverse video where the
// program's terminal has it. A state machine over single bytes: a sequence
// split over many calls comes out the same. No allocation.
class ScreenTranslator {
public:
    explicit ScreenTranslator(TerminalKind kind = TerminalKind::none) : kind_(kind) {}
    TerminalKind kind() const { return kind_; }

    // Feeds one byte; `emit(const char* bytes, size_t n)` gets what goes to the host.
    template <class Emit>
    void put(uint8_t byte, Emit&& emit) {
        char buffer[32];
        size_t n = translate(byte, buffer);
        if (n != 0) emit(buffer, n);
    }
    // The same, collected (tests).
    std::string translateAll(std::string_view bytes);

private:
    // Writes what `byte` becomes into `out` (at most 32 bytes); returns the count.
    size_t translate(uint8_t byte, char* out);

    TerminalKind kind_;
    int state_ = 0;     // where in an escape sequence
    uint8_t row_ = 0;   // a cursor address's row, while its column is awaited
};

// Standard input as the CP/M console reads it. From a terminal: raw (no echo,
// no line editing, no signals from keys: ^C, ^S, ^Q reach the program), one
// byte as typed. From a pipe or file: the bytes as they come, a line feed
// read as a carriage return and "\r\n" as one; after the last byte a line
// that did not end gets its carriage return, and from then on every read is
// ^Z (1AH). At the end no key is pressed: a status check says so, up to
// statusChecksPastEndAllowed times, then says ready (a program waiting for a
// key reads ^Z). A program that keeps reading ends the run (see
// readsPastEndAllowed): a run never waits for ever on ended input.
// What waits in a pipe is the lines of a script, not keys pressed: a status
// check says "no key" until the program has asked pipeChecksBeforeKey times in
// a row with nothing else done meanwhile (see notWaiting), or
// pipeChecksSinceReadBeforeKey times since it last read a key whatever it did
// between (a game's loop that draws and asks); such a program is waiting for a
// key, and then gets the next byte.
// At a terminal the stop keys (see setStopKeys) end the run wherever they are
// typed: read for the program, or found by lookForStopKeys while it computes.
class Keyboard {
public:
    // How many ^Z reads past the end of input a program gets before the run ends.
    static constexpr int readsPastEndAllowed = 4096;
    // How many status checks past the end of input find no key.
    static constexpr long statusChecksPastEndAllowed = 100000;
    // How many status checks in a row a piped byte waits before it is a key.
    static constexpr long pipeChecksBeforeKey = 1000;
    // How many status checks since the last read, other calls between, a piped byte waits.
    static constexpr long pipeChecksSinceReadBeforeKey = 20000;
    // The exit status of a run ended by the stop keys.
    static constexpr int stoppedStatus = 130;

    // `raw`: false leaves a terminal as it is (the monitor of --debug edits lines there).
    // `pipeIsTyped`: a pipe's bytes are keys as a terminal's are (tests of the key handling).
    explicit Keyboard(int fd = 0, bool raw = true, bool pipeIsTyped = false);
    ~Keyboard();
    Keyboard(const Keyboard&) = delete;
    Keyboard& operator=(const Keyboard&) = delete;

    bool isTerminal() const { return terminal_; }
    // Whether what waits is a script's lines rather than keys typed ahead (a pipe or a file).
    bool scripted() const { return scripted_; }
    // The program did something other than ask for a key: it is not waiting for one.
    void notWaiting() { checksInARow_ = 0; }
    // Whether a byte is there to read now; never waits (see above for the end).
    bool ready();
    // The next byte; waits for it. Past the end: ^Z, and after
    // readsPastEndAllowed of them the run ends (ProcessExit, status 0, a note
    // on standard error).
    uint8_t read();
    // Waits until a byte is there; false when input has ended (and nothing is left).
    bool waitForByte();
    // The next byte without taking it (waits for it): a text's closing
    // carriage return too; -1 when input has ended.
    int peek() { return waitForByte() ? (pending_ >= 0 ? pending_ : '\r') : -1; }
    // True once every byte, and the closing carriage return, has been read.
    bool ended() const { return ended_ && pending_ < 0 && bufferAt_ == bufferUsed_ && !closingReturnDue(); }

    // Puts the host terminal back as it was (and raw again with makeRaw); the
    // monitor uses this around its prompt.
    void restoreTerminal();
    void makeRaw();

    // The keys that end the run at a terminal (empty: none): typed one after
    // the other, they end it (ProcessExit, stoppedStatus). Set before the run.
    void setStopKeys(std::string keys) { stopKeys_ = std::move(keys); }
    // While the program computes: takes what is typed meanwhile into the
    // buffer (one poll, no wait) and ends the run if the stop keys are there.
    void lookForStopKeys();

private:
    void noteTyped(uint8_t byte);  // the stop keys' matcher
    int rawByte();            // -1 at the end
    int nextByte(bool wait);  // line ends made CP/M's; -1 at the end, -2 nothing yet (without wait)
    bool closingReturnDue() const { return ended_ && !closingReturnGiven_ && lastWasText_; }

    int fd_;
    bool terminal_ = false;
    bool scripted_ = false;
    long checksInARow_ = 0;
    long checksSinceRead_ = 0;
    std::string stopKeys_;
    size_t stopMatched_ = 0;
    int pending_ = -1;        // a byte taken by ready() and not yet read
    bool ended_ = false;
    bool lastWasReturn_ = false;
    bool lastWasText_ = false;  // a byte other than a line end was read last
    bool closingReturnGiven_ = false;
    int readsPastEnd_ = 0;
    long statusChecksPastEnd_ = 0;
    uint8_t buffer_[4096];
    size_t bufferAt_ = 0, bufferUsed_ = 0;
};

// The host terminal's state before a CP/M run made it raw: restored by
// Keyboard's destructor, at exit, and by the handlers of every signal whose
// default action ends the process: from outside (SIGINT, SIGTERM, SIGHUP,
// SIGQUIT, SIGXCPU, SIGXFSZ, SIGALRM, SIGVTALRM, SIGPROF, SIGUSR1, SIGUSR2,
// SIGPIPE) and the crash signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT);
// one ignored or handled by someone else when the run starts is left alone.
// Each handler also writes out what is buffered for standard output and the
// printer, then the signal takes its usual action. SIGTSTP puts the terminal
// back and stops; SIGCONT makes it raw again. For tests: whether raw mode is on now.
bool hostTerminalIsRaw();

// Installs those handlers (once; every CP/M run does, a terminal or not).
void installEndingHandlers();

// Buffered output a signal handler writes out before the process ends: the
// printer's bytes not yet written. `write` must be async-signal-safe.
struct EmergencyOutput {
    void (*write)(void* self);
    void* self;
};
void setEmergencyOutput(EmergencyOutput output);  // {nullptr, nullptr}: none
// What else an ending signal's handler does before the process ends (the
// command processor deletes the rest of its batch). `run` must be
// async-signal-safe.
void setEndingCleanup(EmergencyOutput cleanup);  // {nullptr, nullptr}: none

// While it lives, a thread of its own sets runAttention and marks every
// address of `watched` every `milliseconds`: the run loop's watch then writes
// out what the program wrote and looks for the stop keys, even while the
// program computes without a BDOS call. The thread takes no signals (they
// stay the main thread's).
class AttentionTicker {
public:
    explicit AttentionTicker(WatchedAddresses& watched, int milliseconds = 20);
    ~AttentionTicker();
    AttentionTicker(const AttentionTicker&) = delete;
    AttentionTicker& operator=(const AttentionTicker&) = delete;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// "^]^]" -> the bytes 1DH 1DH: keys written as themselves, a control key as ^
// and its letter (^@ to ^_, ^? for 7FH); 1 to 8 keys of 7 bits. False with the reason.
bool parseStopKeys(std::string_view text, std::string& keys, std::string& error);
// The keys written back as parseStopKeys reads them.
std::string showStopKeys(std::string_view keys);

}  // namespace cpm
