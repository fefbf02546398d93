// The monitor of --debug: a run that stops at a prompt "(tarvok) " before its
// first instruction, at breakpoints, watchpoints and Ctrl+C, and takes
// commands with gdb's names (step, next, finish, continue, break, watch, x,
// set, disassemble, backtrace; for the game frame, keys, screenshot, save and
// load). Its output goes to standard error, so standard output keeps the
// program's own. Commands come from a script (--debug-script), then standard
// input, with line editing when that is a terminal.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "8080.hpp"

class Arcade;

class Monitor final : public Debugger {
public:
    // `script`: commands to run first, one a line (empty: none). `input`:
    // the file descriptor commands are read from after them.
    explicit Monitor(const std::string& script, int input = 0);
    ~Monitor() override;
    Monitor(const Monitor&) = delete;
    Monitor& operator=(const Monitor&) = delete;

    void beforeInstruction(cpu& machine) override;
    void afterInstruction(cpu& machine, int cycles) override;
    bool tracing() const override { return tracing_; }
    // Whether the run ever reached the monitor (its first stop).
    bool everStopped() const { return everStopped_; }
    // Every program of a CP/M run stops at its first instruction.
    void programStarts() {
        if (!started_) return;  // the run's first stop is still to come
        started_ = false;
        startReason_ = "a program starts at 0100, before its first instruction";
    }

    // Ctrl+C stops the run at the next instruction (again, after a run set its own handler).
    void catchInterrupt();

    // Addresses worth a name in the disassembly (the BDOS entry, vectors).
    void label(uint16_t address, std::string name);
    // A CP/M run: where the BDOS is entered, for "break bdos [N]", which stops
    // as a call of function N (any, without N) arrives there, before it is served.
    void setBdosEntry(uint16_t address) {
        bdosEntry_ = address;
        hasBdos_ = true;
    }

    // The game: its machine, what to do while stopped (keep the window
    // alive; false when the player closed it) and how to say "stopped".
    struct Game {
        Arcade* arcade = nullptr;
        std::function<bool()> idle;
        std::function<void(bool)> showStopped;
    };
    void attachGame(const Game& game) { game_ = game; }
    // The keys the monitor holds down for the coming frames (Key bits).
    uint8_t heldKeys() const { return heldKeys_; }
    // The game's first stop, before its first frame (where a state is whole);
    // the run's other first stop, before its first instruction, is then none.
    void beforeFirstFrame(cpu& machine);
    // After each frame of the game: stops there when `frame N` asked for it.
    void frameEnded(cpu& machine);

    // A command line, as typed; returns true when it resumes the run. Public
    // for the tests; errors are one line on standard error.
    bool command(cpu& machine, const std::string& line);

private:
    struct Breakpoint {
        int number;
        uint16_t address;
        std::string condition;  // "" or "REG==VAL" / "REG!=VAL"
        int reg = -1;           // what the condition reads
        bool equal = true;
        uint16_t value = 0;
        bool bdos = false;      // "break bdos [N]": a BDOS call arriving (function N, or any: -1)
        int function = -1;
    };
    struct Watchpoint {
        int number;
        bool port;              // an I/O port rather than memory
        uint16_t first, last;   // addresses, or the port
        bool reads, writes;     // memory: r / w; ports: in / out
    };
    enum class Mode { stopped, running, stepping, next, finish, frames };

    void stop(cpu& machine, const std::string& why);
    void prompt(cpu& machine);
    std::optional<std::string> readCommand();
    void showInstruction(const cpu& machine, uint16_t at);
    bool conditionHolds(const cpu& machine, const Breakpoint& b) const;

    // Commands
    void registers(const cpu& machine);
    void examine(const cpu& machine, uint16_t address, int length);
    void disassemble(const cpu& machine, uint16_t address, int count);
    void backtrace(const cpu& machine);
    void setSomething(cpu& machine, const std::vector<std::string>& words);
    void help();

    Mode mode_ = Mode::stopped;
    bool started_ = false;
    bool everStopped_ = false;
    const char* startReason_ = "the run starts, before its first instruction";
    uint64_t stepsLeft_ = 0;
    uint16_t nextAddress_ = 0, nextStack_ = 0;  // next: where the call returns to
    uint16_t finishStack_ = 0;                  // finish: the stack of the routine
    uint64_t framesLeft_ = 0;
    bool tracing_ = false;
    std::vector<Breakpoint> breakpoints_;
    std::vector<Watchpoint> watchpoints_;
    int nextNumber_ = 1;
    uint16_t resumedAt_ = 0;  // a breakpoint at the pc the run resumed from does not stop it at once
    bool justResumed_ = false;
    bool betweenFrames_ = false;  // stopped at a frame's end (or before the first): states can be saved and loaded
    // What the instruction about to run reads and writes, for the watchpoints.
    struct Access {
        uint16_t address;
        bool write;
        uint8_t before;
    };
    Access accesses_[4];
    int accessCount_ = 0;
    int portAccess_ = -1;  // the port of an IN or OUT about to run
    bool portIsOut_ = false;
    uint64_t instructions_ = 0, cycles_ = 0;
    uint8_t heldKeys_ = 0;
    Game game_;
    std::vector<std::pair<uint16_t, std::string>> labels_;
    uint16_t bdosEntry_ = 0;
    bool hasBdos_ = false;

    // Command input
    std::vector<std::string> script_;
    size_t scriptAt_ = 0;
    int input_;
    bool terminal_ = false;
    bool inputEnded_ = false;
    std::string lastCommand_;
};

// Whether Ctrl+C asked a debugged run to stop (set by the monitor's signal handler).
bool monitorInterrupted();
