/*
 * Puts a debugger around an 8080 program: hooks called before and after an instruction, and around
 * frames, decide whether to stop. stop() shows the place and holds the caller in prompt(), which
 * takes commands from the script, the terminal or a plain descriptor until command() returns true.
 * Resuming commands leave their orders to the hooks in mode_ and in fields such as stepsLeft_,
 * nextStack_ and framesLeft_. beforeInstruction has to run ahead of afterInstruction, since it
 * notes the accesses that the latter compares with the watchpoints. A bad command throws
 * CommandError, caught in command(); the end of the session throws ProcessExit, which passes out
 * through the hooks.
 */
#include "monitor.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sstream>
#include <unistd.h>

#include "arcade.hpp"
#include "files.hpp"
#include "lineedit_library.hpp"
#include "runtime.hpp"
#include "screen.hpp"

namespace {

// Set by the signal handler and cleared by the monitor when it acts on it. volatile sig_atomic_t
// is the type a handler may write while the main code reads it.
volatile std::sig_atomic_t interrupted = 0;
extern "C" void noteInterrupt(int) { interrupted = 1; }

// The monitor talks on stderr, which keeps its text apart from what goes to standard output. The
// "%s" makes percent signs in the text plain characters.
void say(const std::string& text) { std::fprintf(stderr, "%s", text.c_str()); }

// An error of a command: one line, then the prompt again.
struct CommandError {
    // Thrown by the parsers below and by the commands; command() prints it after "error: ".
    std::string message;
};

std::string hex2(unsigned v) {
    char t[8];
    // The mask keeps the result at two digits whatever the argument's upper bits hold; hex4 does
    // the same for four, so an address past FFFF prints wrapped: 10000 becomes 0000.
    std::snprintf(t, sizeof t, "%02X", v & 0xFF);
    return t;
}
std::string hex4(unsigned v) {
    char t[8];
    std::snprintf(t, sizeof t, "%04X", v & 0xFFFF);
    return t;
}

// Joins texts by appending (GCC 12 warns wrongly about "text" + std::string chains).
template <class... Parts>
std::string cat(const Parts&... parts) {
    // The fold appends the parts from left to right.
    std::string s;
    ((s += parts), ...);
    return s;
}

// Splits at white space, with no quoting: a path with a space in it becomes two words. A blank
// line gives an empty list, which prompt() takes as "repeat".
std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

std::string lower(std::string s) {
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char above 7F can have.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// A number: hexadecimal with "$" or "0x" in front, or bare; counts are
// decimal unless marked hexadecimal. Errors name the text.
uint32_t number(const std::string& text, uint32_t max, bool count = false, const char* what = "number") {
    // The same digits differ by kind: "20" is 32 as an address and 20 as a count, while "$20" is
    // 32 for both.
    std::string digits = text;
    int base = count ? 10 : 16;
    if (digits.starts_with("$")) digits = digits.substr(1), base = 16;
    else if (digits.starts_with("0x") || digits.starts_with("0X")) digits = digits.substr(2), base = 16;
    if (digits.empty()) throw CommandError{"bad " + std::string(what) + " \"" + text + "\""};
    uint64_t v = 0;
    for (char c : digits) {
        // Any other character becomes 99, above both bases, so one test rejects it; it also
        // rejects "a" (10) in a decimal count.
        int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                : std::isxdigit(static_cast<unsigned char>(c)) ? std::tolower(c) - 'a' + 10
                                                               : 99;
        if (d >= base) throw CommandError{"bad " + std::string(what) + " \"" + text + "\""};
        // Without the cap a long row of digits could wrap round to a small, acceptable value. 2^40
        // is above any uint32_t maximum, and times 16 it still fits in 64 bits.
        v = std::min<uint64_t>(v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d), uint64_t{1} << 40);  // saturates
    }
    if (v > max) throw CommandError{std::string(what) + " " + text + " is out of range (at most " + (count ? std::to_string(max) : "$" + hex4(max)) + ")"};
    return static_cast<uint32_t>(v);
}
uint16_t address(const std::string& text) { return static_cast<uint16_t>(number(text, 0xFFFF, false, "address")); }

// Registers and flags by name, for conditions and `set`.
enum RegisterName { rA, rB, rC, rD, rE, rH, rL, rBC, rDE, rHL, rSP, rPC, fZ, fS, fP, fCY, fAC, none };
RegisterName registerNamed(const std::string& name) {
    static const std::pair<const char*, RegisterName> names[] = {
        {"a", rA},       {"b", rB},      {"c", rC},       {"d", rD},          {"e", rE},    {"h", rH},
        {"l", rL},       {"bc", rBC},    {"de", rDE},     {"hl", rHL},        {"sp", rSP},  {"pc", rPC},
        {"z", fZ},       {"zero", fZ},   {"s", fS},       {"sign", fS},       {"p", fP},    {"parity", fP},
        {"cy", fCY},     {"carry", fCY}, {"ac", fAC},     {"auxcarry", fAC},
    };
    std::string n = lower(name);
    // The name has to match in full, in either case, so "H" is the register and "hl" the pair.
    for (auto [text, reg] : names)
        if (n == text) return reg;
    return none;
}
// Relies on the order of the enumerators: byte registers up to rL, then the 16-bit ones up to rPC,
// then the flags. A new name has to go into the right group.
uint32_t maxOf(RegisterName r) { return r <= rL ? 0xFF : r <= rPC ? 0xFFFF : 1; }
// Flags are read as numbers, so that a condition such as z==1 is compared in the same way as a
// register's.
uint16_t readRegister(const cpu& m, RegisterName r) {
    switch (r) {
        case rA: return m.regs["a"];
        case rB: return m.regs["b"];
        case rC: return m.regs["c"];
        case rD: return m.regs["d"];
        case rE: return m.regs["e"];
        case rH: return m.regs["h"];
        case rL: return m.regs["l"];
        case rBC: return m.get16BitReg("bc");
        case rDE: return m.get16BitReg("de");
        case rHL: return m.get16BitReg("hl");
        case rSP: return m.sp;
        case rPC: return m.pc;
        case fZ: return m.zero;
        case fS: return m.sign;
        case fP: return m.parity;
        case fCY: return m.carry;
        case fAC: return m.ac;
        case none: break;
    }
    return 0;
}
// Byte registers take the low byte of `v` and flags take whether it is nonzero. Callers limit the
// value with maxOf first, so nothing is cut off unnoticed.
void writeRegister(cpu& m, RegisterName r, uint16_t v) {
    auto b = static_cast<uint8_t>(v);
    switch (r) {
        case rA: m.regs["a"] = b; break;
        case rB: m.regs["b"] = b; break;
        case rC: m.regs["c"] = b; break;
        case rD: m.regs["d"] = b; break;
        case rE: m.regs["e"] = b; break;
        case rH: m.regs["h"] = b; break;
        case rL: m.regs["l"] = b; break;
        case rBC: m.load16BitReg("bc", v); break;
        case rDE: m.load16BitReg("de", v); break;
        case rHL: m.load16BitReg("hl", v); break;
        case rSP: m.sp = v; break;
        case rPC: m.pc = v; break;
        case fZ: m.zero = v != 0; break;
        case fS: m.sign = v != 0; break;
        case fP: m.parity = v != 0; break;
        case fCY: m.carry = v != 0; break;
        case fAC: m.ac = v != 0; break;
        case none: break;
    }
}

// Whether a conditional jump, call or return with this opcode is taken now.
bool conditionTaken(const cpu& m, uint8_t op) {
    // Bits 3 to 5 of the opcode choose the condition. For CA (JZ) they are 001, so the zero flag
    // decides; for D2 (JNC) they are 010, so a clear carry does. The caller has to know that the
    // opcode is a conditional one.
    switch ((op >> 3) & 7) {
        case 0: return !m.zero;
        case 1: return m.zero;
        case 2: return !m.carry;
        case 3: return m.carry;
        case 4: return !m.parity;
        case 5: return m.parity;
        case 6: return !m.sign;
        default: return m.sign;
    }
}
// DD, ED and FD are the 8080's undocumented doubles of CALL. The mask drops the condition bits, so
// that C4, CC, D4 and the other conditional calls all match.
bool isCall(uint8_t op) { return op == 0xCD || op == 0xDD || op == 0xED || op == 0xFD || (op & 0xC7) == 0xC4; }
bool isRestart(uint8_t op) { return (op & 0xC7) == 0xC7; }
// D9 is the undocumented double of RET. Conditional returns match whether they are taken or not;
// callers have to check that for themselves.
bool isReturn(uint8_t op) { return op == 0xC9 || op == 0xD9 || (op & 0xC7) == 0xC0; }

// The trace's mnemonic as a listing shows it: registers by name, operands filled in.
std::string listingOf(const char* mnemonic, uint8_t b2, uint8_t b3) {
    // Copies the mnemonic piece by piece, replacing the operand markers: with the bytes 34 12,
    // "addr" and "d16" become 1234 and "d8" becomes 34.
    std::string out;
    for (const char* t = mnemonic; *t != '\0';) {
        if (*t == '(') {  // "(B)b" is register B
            const char* close = std::strchr(t, ')');
            // An opening bracket without its partner ends the listing here, before a null pointer
            // is used.
            if (close == nullptr) break;
            out.append(t + 1, close);
            t = close + 1;
            while (*t >= 'a' && *t <= 'z') ++t;
            continue;
        }
        if (std::strncmp(t, "d16", 3) == 0 || std::strncmp(t, "addr", 4) == 0) {
            // The 8080 stores the low byte first, so the third byte is the upper half.
            out += hex4(static_cast<unsigned>(b3 << 8 | b2));
            t += t[0] == 'd' ? 3 : 4;
            continue;
        }
        if (std::strncmp(t, "d8", 2) == 0) {
            out += hex2(b2);
            t += 2;
            continue;
        }
        out += *t++;
    }
    return out;
}

// Line input from libedit in callback mode, so that the game's window keeps
// being served between keystrokes; libedit is in its module.
const LineEditLibrary* lineEdit = nullptr;
// The callback gets no pointer of the caller's, so it passes its result to readCommand through
// these two variables. An empty optional stands for the end of the input.
std::optional<std::string> editedLine;
// Needed beside editedLine, which is empty at the end of the input and so cannot tell that from a
// line still being typed.
bool editedLineDone = false;
// Called by libedit from inside readCharacter when a line is complete. The text is copied and put
// in the history before the free, as this function owns the buffer.
extern "C" void takeEditedLine(char* line) {
    editedLineDone = true;
    if (line == nullptr) {
        editedLine.reset();
        return;
    }
    editedLine = line;
    if (*line != '\0') lineEdit->addHistory(line);
    std::free(line);
}

}  // namespace

// Only looks at the flag; beforeInstruction and the terminal prompt clear it.
bool monitorInterrupted() { return interrupted != 0; }

// Splits the script into lines and decides how later commands are read. The line-editing module is
// loaded only when the input is a terminal, so runs fed from a pipe or file do without it; if it
// cannot be loaded, the run ends with status 2.
Monitor::Monitor(const std::string& script, int input) : input_(input) {
    std::istringstream lines(script);
    for (std::string line; std::getline(lines, line);) script_.push_back(line);
    terminal_ = ::isatty(input_) != 0;
    if (terminal_) {
        std::string error;
        lineEdit = reinterpret_cast<const LineEditLibrary*>(loadModule(
            lineEditModuleFile, lineEditModuleEntry, sizeof(LineEditLibrary), lineEditModuleInterface, error));
        if (lineEdit == nullptr) throw ProcessExit{2, "tarvok: --debug: the monitor's line editing: " + error};
        lineEdit->start(input_, stderr);
    }
    catchInterrupt();
}

Monitor::~Monitor() = default;

// With SA_RESTART a program's blocking read goes on after Ctrl+C where the system can restart it.
// poll is not restarted, which is why readCommand handles EINTR itself.
void Monitor::catchInterrupt() {
    struct sigaction action {};
    action.sa_handler = noteInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
}

// Names an address for disassemble. Several names may share one address, and each of them is
// shown.
void Monitor::label(uint16_t at, std::string name) { labels_.emplace_back(at, std::move(name)); }

// ---------------------------------------------------------------------------
// Around each instruction

void Monitor::beforeInstruction(cpu& m) {
    // The cases are tried in order and at most one stops, so the prompt comes up once even where
    // `next` ends on a breakpoint. A stop returns here when the user resumes, and the rest of the
    // method then works with the new mode and the possibly changed PC.
    if (!started_) {
        started_ = true;
        everStopped_ = true;
        // Lets `save` and `load` work at this stop, as no frame has begun; it is cleared again
        // once the prompt returns.
        betweenFrames_ = true;  // before the first frame
        stop(m, startReason_);
        betweenFrames_ = false;
    } else if (interrupted != 0) {
        // Cleared before the prompt, or the same Ctrl+C would stop the next instruction as well.
        interrupted = 0;
        stop(m, "interrupted");
    } else if (mode_ == Mode::next && m.pc == nextAddress_ && m.sp >= nextStack_) {
        // The stack test keeps a recursive call from ending `next` too early. For a CALL at 0100
        // with SP 2400, an inner return to 0103 has SP below 2400 and runs on; the outer one
        // arrives with SP 2400 and stops.
        stop(m, "next");
    } else if (!(justResumed_ && m.pc == resumedAt_)) {
        // Skipped for the instruction a stop resumed at. Otherwise `continue` after a step onto a
        // breakpoint would stop at once, without having moved.
        for (const Breakpoint& b : breakpoints_) {
            if (!b.bdos && b.address == m.pc && conditionHolds(m, b)) {
                stop(m, "breakpoint " + std::to_string(b.number) + " at " + hex4(b.address) +
                            (b.condition.empty() ? "" : " (" + b.condition + ")"));
                // One stop is enough when several breakpoints match; the first in the list gives
                // the reason.
                break;
            }
        }
    }
    // Holds for one instruction only, so a loop that comes back to the same breakpoint stops
    // again.
    justResumed_ = false;
    // Comes after the stops above, so a `step` typed at one of them shows the instruction that is
    // about to run.
    if (mode_ == Mode::stepping) {
        char line[160];
        uint8_t op = m.memory[m.pc];
        // The casts to 16 bits wrap the operand addresses: for an instruction at FFFF they are
        // 0000 and 0001.
        size_t n = m.traceLine(line, opcodeTable[op].length, opcodeTable[op].mnemonic, op,
                                     m.memory[static_cast<uint16_t>(m.pc + 1)], m.memory[static_cast<uint16_t>(m.pc + 2)]);
        std::fwrite(line, 1, n, stderr);
    }

    // What it will read and write, for the watchpoints.
    accessCount_ = 0;
    // -1 matches no port number. This and the access count are reset before the early return, so
    // nothing is left over from an earlier instruction.
    portAccess_ = -1;
    // Decoding the accesses only serves watchpoints, so a run without them skips that work.
    if (watchpoints_.empty()) return;
    uint8_t op = m.memory[m.pc];
    uint16_t operand = static_cast<uint16_t>(m.memory[static_cast<uint16_t>(m.pc + 2)] << 8 | m.memory[static_cast<uint16_t>(m.pc + 1)]);
    auto note = [&](uint16_t at, bool write) {
        // Keeps the byte as it is before the instruction, for the "old" value in the message. Four
        // entries are enough: XTHL, with two reads and two writes, needs the most.
        if (accessCount_ < 4) accesses_[accessCount_++] = {at, write, m.memory[at]};
    };
    uint16_t hl = m.get16BitReg("hl");
    // Addresses relative to the stack pointer, wrapped to 16 bits: below(1) and below(2) are the
    // bytes a push writes, and below(-1) is the byte above SP, the second one a pop reads.
    auto below = [&](int n) { return static_cast<uint16_t>(m.sp - n); };
    // 76 fits the masks of both MOV forms but is HLT, which touches no memory. Conditional calls
    // and returns are noted only if the flags, still those from before the instruction, let them
    // be taken. INR M and DCR M are noted as a read and a write, so either kind of watch catches
    // them.
    if ((op & 0xC7) == 0x46 && op != 0x76) note(hl, false);              // MOV r,M
    else if ((op & 0xF8) == 0x70 && op != 0x76) note(hl, true);          // MOV M,r
    else if (op == 0x36) note(hl, true);                                 // MVI M
    else if (op == 0x34 || op == 0x35) note(hl, false), note(hl, true);  // INR M, DCR M
    else if ((op & 0xC7) == 0x86) note(hl, false);                       // ADD M ... CMP M
    else if (op == 0x0A) note(m.get16BitReg("bc"), false);
    else if (op == 0x1A) note(m.get16BitReg("de"), false);
    else if (op == 0x02) note(m.get16BitReg("bc"), true);
    else if (op == 0x12) note(m.get16BitReg("de"), true);
    else if (op == 0x3A) note(operand, false);
    else if (op == 0x32) note(operand, true);
    else if (op == 0x2A) note(operand, false), note(static_cast<uint16_t>(operand + 1), false);
    else if (op == 0x22) note(operand, true), note(static_cast<uint16_t>(operand + 1), true);
    else if ((op & 0xCF) == 0xC5) note(below(1), true), note(below(2), true);  // PUSH
    else if ((op & 0xCF) == 0xC1) note(m.sp, false), note(below(-1), false);   // POP
    else if (op == 0xE3) note(m.sp, false), note(below(-1), false), note(m.sp, true), note(below(-1), true);  // XTHL
    else if (op == 0xCD || op == 0xDD || op == 0xED || op == 0xFD || isRestart(op) ||
             ((op & 0xC7) == 0xC4 && conditionTaken(m, op)))  // a call or restart pushes its return address
        note(below(1), true), note(below(2), true);
    else if (op == 0xC9 || op == 0xD9 || ((op & 0xC7) == 0xC0 && conditionTaken(m, op)))
        note(m.sp, false), note(below(-1), false);
    else if (op == 0xDB || op == 0xD3) portAccess_ = m.memory[static_cast<uint16_t>(m.pc + 1)], portIsOut_ = op == 0xD3;
}

// Does the counting, then looks for a reason to stop: watchpoints, a BDOS call, the end of a step
// or `finish`. Each stop is the last thing done, because the prompt may have set a new mode: after
// `step` at a watchpoint, going on would count the instruction already run and stop again at once.
void Monitor::afterInstruction(cpu& m, int cycles) {
    ++instructions_;
    cycles_ += static_cast<uint64_t>(cycles);
    for (const Watchpoint& w : watchpoints_) {
        if (w.port) {
            // An IN counts as a read and an OUT as a write. The instruction has run, so A holds
            // the byte that came in, or the one that was sent.
            if (portAccess_ == w.first && (portIsOut_ ? w.writes : w.reads)) {
                stop(m, "watchpoint " + std::to_string(w.number) + ": " + (portIsOut_ ? "OUT " : "IN ") + hex2(w.first) +
                            ", A = " + hex2(m.regs["a"]) + " (" + std::to_string(m.regs["a"]) + ")");
                return;
            }
            continue;
        }
        for (int i = 0; i < accessCount_; ++i) {
            const Access& a = accesses_[i];
            // The range includes both ends. What counts is the access, not a change: writing 05
            // over 05 stops too and shows old 05, new 05.
            if (a.address < w.first || a.address > w.last || !(a.write ? w.writes : w.reads)) continue;
            stop(m, "watchpoint " + std::to_string(w.number) + ": " + (a.write ? "write to " : "read of ") + hex4(a.address) +
                        ": old " + hex2(a.before) + ", new " + hex2(m.memory[a.address]));
            return;
        }
    }
    if (hasBdos_ && m.pc == bdosEntry_) {  // a BDOS call has arrived; the machine serves it next
        for (const Breakpoint& b : breakpoints_) {
            // A negative function number matches any call; otherwise it is compared with C, where
            // CP/M programs put it.
            if (!b.bdos || (b.function >= 0 && m.regs["c"] != b.function)) continue;
            stop(m, "breakpoint " + std::to_string(b.number) + ": BDOS function " + std::to_string(m.regs["c"]) +
                        ", DE = " + hex4(m.get16BitReg("de")) + ", before it is served");
            return;
        }
    }
    // The count goes down only while stepping. The empty reason makes stop() print no line for it,
    // since the traced steps speak for themselves.
    if (mode_ == Mode::stepping && --stepsLeft_ == 0) stop(m, "");
    else if (mode_ == Mode::finish && isReturn(m.opcode) && m.sp > finishStack_) stop(m, "finish: returned");
}

// The opening stop for runs that go by frames. It shares started_ with beforeInstruction, so
// whichever comes first stops and the other does not.
void Monitor::beforeFirstFrame(cpu& m) {
    if (started_) return;
    started_ = true;
    everStopped_ = true;
    betweenFrames_ = true;
    stop(m, "the run starts, before its first instruction");
    betweenFrames_ = false;
}

void Monitor::frameEnded(cpu& m) {
    // The counter goes down only in frames mode, which `frame` sets after checking that there is a
    // game; that is why game_.arcade can be used here without a test.
    if (mode_ == Mode::frames && --framesLeft_ == 0) {
        betweenFrames_ = true;
        stop(m, "frame " + std::to_string(game_.arcade->frame()) + " ended");
        betweenFrames_ = false;
    }
}

// A negative `reg` means no condition. The value was limited to the register's range when the
// breakpoint was made, so the comparison is exact.
bool Monitor::conditionHolds(const cpu& m, const Breakpoint& b) const {
    if (b.reg < 0) return true;
    bool same = readRegister(m, static_cast<RegisterName>(b.reg)) == b.value;
    return b.equal ? same : !same;
}

// ---------------------------------------------------------------------------
// The prompt

void Monitor::stop(cpu& m, const std::string& why) {
    // Commands that resume replace this with their own mode.
    mode_ = Mode::stopped;
    if (!why.empty()) say(why + "\n");
    say("=> ");
    showInstruction(m, m.pc);
    if (game_.showStopped) game_.showStopped(true);
    // Returns when a command resumes the run. If the session ends instead, ProcessExit leaves from
    // here and the lines below do not run.
    prompt(m);
    if (game_.showStopped) game_.showStopped(false);
    // Read after the prompt, because `set pc` or `load` may have moved the PC.
    resumedAt_ = m.pc;
    justResumed_ = true;
}

// Prints in the form of a trace line, with the present state of `m`, and runs nothing.
void Monitor::showInstruction(const cpu& m, uint16_t at) {
    char line[160];
    uint8_t op = m.memory[at];
    size_t n = m.traceLine(line, opcodeTable[op].length, opcodeTable[op].mnemonic, op,
                                 m.memory[static_cast<uint16_t>(at + 1)], m.memory[static_cast<uint16_t>(at + 2)]);
    std::fwrite(line, 1, n, stderr);
}

void Monitor::prompt(cpu& m) {
    out.flush();  // the program's output so far is out before the prompt
    for (;;) {
        std::optional<std::string> line = readCommand();
        if (!line) {  // no more commands: the session ends, as quit
            say("\n");
            throw ProcessExit{0, {}};
        }
        std::string text = *line;
        if (words(text).empty()) {
            // Nothing to repeat yet, or the last command failed: just prompt again.
            if (lastCommand_.empty()) continue;
            text = lastCommand_;  // an empty line repeats the last command, as in gdb
        }
        // Stored before the command runs, because command() clears it on an error; the other way
        // round, an empty line would repeat the failed command.
        lastCommand_ = text;
        if (command(m, text)) return;
    }
}

// The script's lines come first, echoed after a prompt as if typed. After them, commands come from
// the terminal through libedit or from the descriptor byte by byte. An empty optional means that
// there are no more, and prompt() then ends the session.
std::optional<std::string> Monitor::readCommand() {
    if (scriptAt_ < script_.size()) {
        say("(tarvok) " + script_[scriptAt_] + "\n");
        return script_[scriptAt_++];
    }
    if (inputEnded_ || (!script_.empty() && !terminal_)) return std::nullopt;  // a script, then no terminal: the end
    if (terminal_) {
        // Has to be reset before each line, or the loop below would end at once with the previous
        // result.
        editedLineDone = false;
        lineEdit->install("(tarvok) ", takeEditedLine);
        while (!editedLineDone) {
            pollfd p{input_, POLLIN, 0};
            // With a window to serve, poll gives up after 16 ms, so idle() runs about 60 times a
            // second while nobody types; without one it wakes every 200 ms.
            int ready = ::poll(&p, 1, game_.idle ? 16 : 200);
            // May call takeEditedLine, which ends the loop; until then each pass feeds one
            // character.
            if (ready > 0) lineEdit->readCharacter();
            else if (game_.idle && !game_.idle()) {
                // The prompt is taken down before the exception leaves, so that libedit gives the
                // terminal back in its normal state.
                lineEdit->remove();
                say("\n");
                throw ProcessExit{0, {}};  // the window was closed
            }
            if (interrupted != 0) interrupted = 0;  // Ctrl+C at the prompt: nothing to stop
        }
        // The program about to run should find the terminal as it was, so the prompt goes after
        // each line and is installed again for the next.
        lineEdit->remove();
        // Remembered, so that a later call does not ask again after the end of the input.
        if (!editedLine) inputEnded_ = true;
        return editedLine;
    }
    say("(tarvok) ");
    std::string line;
    for (;;) {
        pollfd p{input_, POLLIN, 0};
        // Without a window there is nothing else to do, so poll waits without limit.
        int ready = ::poll(&p, 1, game_.idle ? 16 : -1);
        // A signal only broke off the wait; the characters collected so far are kept.
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            if (game_.idle && !game_.idle()) throw ProcessExit{0, {}};
            continue;
        }
        char c;
        // One byte at a time, so nothing after the newline is taken from the descriptor and poll
        // stays right about what is waiting.
        ssize_t n = ::read(input_, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A last line without a newline still counts as a command; the call after it reports
            // the end.
            inputEnded_ = true;
            if (line.empty()) return std::nullopt;
            break;
        }
        if (c == '\n') break;
        line += c;
    }
    // Piped input is not echoed by a terminal, so it is printed here to make the session readable.
    say(line + "\n");
    return line;
}

// ---------------------------------------------------------------------------
// Commands

bool Monitor::command(cpu& m, const std::string& line) {
    std::vector<std::string> w = words(line);
    if (w.empty()) return false;
    // Only the verb is lowered here; arguments such as paths keep their case.
    std::string verb = lower(w[0]);
    // Reads the optional word `i` as a decimal count, or gives the fallback when it is absent.
    auto count = [&](size_t i, uint32_t fallback, uint32_t max = 100000000) {
        return w.size() > i ? number(w[i], max, true, "count") : fallback;
    };
    auto needGame = [&] {
        if (game_.arcade == nullptr) throw CommandError{"\"" + verb + "\" is for the game only"};
        return game_.arcade;
    };
    try {
        if (verb == "step" || verb == "s" || verb == "stepi" || verb == "si") {
            stepsLeft_ = count(1, 1);
            // A count of 0 would be decremented past zero in afterInstruction before it is
            // compared, so the step would not end there.
            if (stepsLeft_ == 0) throw CommandError{"step needs a count of at least 1"};
            mode_ = Mode::stepping;
            return true;
        }
        if (verb == "next" || verb == "n" || verb == "nexti" || verb == "ni") {
            uint8_t op = m.memory[m.pc];
            if (isCall(op) || isRestart(op)) {
                // A CALL at 0100 is three bytes long, so the stop is set at 0103 with the present
                // SP. A conditional call that is not taken gets there directly, with the same SP,
                // and stops too.
                nextAddress_ = static_cast<uint16_t>(m.pc + opcodeTable[op].length);
                nextStack_ = m.sp;
                mode_ = Mode::next;
            } else {
                stepsLeft_ = 1;
                mode_ = Mode::stepping;
            }
            return true;
        }
        if (verb == "continue" || verb == "c" || verb == "cont") {
            mode_ = Mode::running;
            return true;
        }
        if (verb == "finish" || verb == "fin") {
            // Returning from the current routine leaves SP above this value. With SP 23FE here, a
            // nested call pushes to 23FC and returns to 23FE, which does not count; the routine's
            // own RET gives 2400 and does.
            finishStack_ = m.sp;
            mode_ = Mode::finish;
            return true;
        }
        if (verb == "frame" || verb == "f") {
            // Called only for its exception when there is no game.
            needGame();
            framesLeft_ = count(1, 1);
            if (framesLeft_ == 0) throw CommandError{"frame needs a count of at least 1"};
            mode_ = Mode::frames;
            return true;
        }
        // Tested before the general form, which would try to read "bdos" as an address and fail.
        if ((verb == "break" || verb == "b" || verb == "br") && w.size() > 1 && lower(w[1]) == "bdos") {
            if (!hasBdos_) throw CommandError{"break bdos is for CP/M runs (--cpm)"};
            if (w.size() > 3) throw CommandError{"expected: break bdos [FUNCTION]"};
            Breakpoint b{nextNumber_, bdosEntry_, {}};
            b.bdos = true;
            if (w.size() == 3) b.function = static_cast<int>(number(w[2], 255, true, "BDOS function"));
            // For a BDOS breakpoint this is text for the messages, not something that is
            // evaluated.
            b.condition = b.function < 0 ? "any BDOS call" : "BDOS function " + std::to_string(b.function);
            breakpoints_.push_back(b);
            // Breakpoints and watchpoints share one series of numbers, and a deleted number is not
            // used again, so `delete N` means one thing at most.
            ++nextNumber_;
            say("breakpoint " + std::to_string(b.number) + " on " + b.condition + "\n");
            return false;
        }
        if (verb == "break" || verb == "b" || verb == "br") {
            Breakpoint b{nextNumber_, w.size() > 1 ? address(w[1]) : m.pc, {}};
            if (w.size() > 2) {
                if (lower(w[2]) != "if" || w.size() < 4) throw CommandError{"expected: break ADDR [if REG==VAL]"};
                std::string cond;
                // Joined without spaces, so "hl == 2400" and "hl==2400" are the same condition.
                for (size_t i = 3; i < w.size(); ++i) cond += w[i];
                size_t at = cond.find("==");
                // "a!=$3f" has no "==", so `equal` is false and the second search finds the "!="
                // at 1; the name is "a" and the value, two characters on, 3F.
                b.equal = at != std::string::npos;
                if (!b.equal) at = cond.find("!=");
                if (at == std::string::npos) throw CommandError{"expected a condition REG==VAL or REG!=VAL"};
                RegisterName r = registerNamed(cond.substr(0, at));
                if (r == none) throw CommandError{"unknown register \"" + cond.substr(0, at) + "\""};
                b.reg = r;
                // The limit follows the register: a flag takes 0 or 1, A up to FF, HL up to FFFF.
                // A larger value could not match and is refused as an error.
                b.value = static_cast<uint16_t>(number(cond.substr(at + 2), maxOf(r), false, "value"));
                b.condition = cond;
            }
            breakpoints_.push_back(b);
            ++nextNumber_;
            say("breakpoint " + std::to_string(b.number) + " at " + hex4(b.address) +
                (b.condition.empty() ? "" : " if " + b.condition) + "\n");
            return false;
        }
        if (verb == "delete" || verb == "d") {
            if (w.size() == 1) {
                // Without a number, both lists are emptied.
                breakpoints_.clear();
                watchpoints_.clear();
                say("all breakpoints and watchpoints deleted\n");
                return false;
            }
            int n = static_cast<int>(number(w[1], 1000000, true, "number"));
            auto b = std::find_if(breakpoints_.begin(), breakpoints_.end(), [n](const Breakpoint& x) { return x.number == n; });
            auto wp = std::find_if(watchpoints_.begin(), watchpoints_.end(), [n](const Watchpoint& x) { return x.number == n; });
            if (b != breakpoints_.end()) breakpoints_.erase(b);
            else if (wp != watchpoints_.end()) watchpoints_.erase(wp);
            else throw CommandError{"no breakpoint or watchpoint number " + std::to_string(n)};
            return false;
        }
        if (verb == "watch") {
            if (w.size() < 2) throw CommandError{"expected: watch ADDR[..END] [r|w|rw] or watch port N [in|out]"};
            Watchpoint p{nextNumber_, false, 0, 0, false, true};
            if (lower(w[1]) == "port") {
                if (w.size() < 3) throw CommandError{"expected: watch port N [in|out]"};
                p.port = true;
                p.first = p.last = static_cast<uint16_t>(number(w[2], 0xFF, false, "port"));
                std::string kind = w.size() > 3 ? lower(w[3]) : "inout";
                if (kind != "in" && kind != "out" && kind != "inout") throw CommandError{"a port watch is in, out or both"};
                // `in` gives reads only, `out` writes only, and neither word both.
                p.reads = kind != "out";
                p.writes = kind != "in";
            } else {
                size_t dots = w[1].find("..");
                // "2000..20FF" is split at 4 into 2000 and 20FF. Without dots the position is
                // npos, so substr gives the whole word and the range is one byte.
                p.first = address(w[1].substr(0, dots));
                p.last = dots == std::string::npos ? p.first : address(w[1].substr(dots + 2));
                // A range does not wrap past FFFF, since the test in afterInstruction needs first
                // <= last.
                if (p.last < p.first) throw CommandError{"the range ends before it starts"};
                std::string kind = w.size() > 2 ? lower(w[2]) : "w";
                if (kind != "r" && kind != "w" && kind != "rw") throw CommandError{"a memory watch is r, w or rw"};
                p.reads = kind != "w";
                p.writes = kind != "r";
            }
            watchpoints_.push_back(p);
            ++nextNumber_;
            say("watchpoint " + std::to_string(p.number) + " on " +
                (p.port ? "port " + hex2(p.first) : hex4(p.first) + (p.last != p.first ? ".." + hex4(p.last) : "")) + "\n");
            return false;
        }
        if (verb == "info" || verb == "i") {
            std::string what = w.size() > 1 ? lower(w[1]) : "";
            // The comma operator runs the method and returns false: show, then prompt again.
            if (what.starts_with("reg") || what == "r") return registers(m), false;
            if (what.starts_with("break") || what.starts_with("watch") || what == "b") {
                if (breakpoints_.empty() && watchpoints_.empty()) say("no breakpoints or watchpoints\n");
                for (const Breakpoint& b : breakpoints_)
                    say(std::to_string(b.number) + "  breakpoint  " +
                        (b.bdos ? "on " + b.condition
                                : hex4(b.address) + (b.condition.empty() ? "" : "  if " + b.condition)) +
                        "\n");
                for (const Watchpoint& p : watchpoints_)
                    say(std::to_string(p.number) + "  watchpoint  " +
                        (p.port ? "port " + hex2(p.first) + (p.reads && p.writes ? " in/out" : p.reads ? " in" : " out")
                                : hex4(p.first) + (p.last != p.first ? ".." + hex4(p.last) : "") +
                                      (p.reads && p.writes ? " rw" : p.reads ? " r" : " w")) +
                        "\n");
                return false;
            }
            throw CommandError{"info registers or info breakpoints"};
        }
        if (verb == "regs" || verb == "registers") return registers(m), false;
        if (verb == "x") {
            if (w.size() < 2) throw CommandError{"expected: x ADDR [LEN]"};
            // 65536 is the whole address space, so a dump goes round it once at most.
            examine(m, address(w[1]), static_cast<int>(count(2, 64, 65536)));
            return false;
        }
        if (verb == "set") {
            setSomething(m, w);
            return false;
        }
        if (verb == "disassemble" || verb == "dis" || verb == "disas") {
            disassemble(m, w.size() > 1 ? address(w[1]) : m.pc, static_cast<int>(count(2, 10, 10000)));
            return false;
        }
        if (verb == "backtrace" || verb == "bt" || verb == "where") return backtrace(m), false;
        if (verb == "keys") {
            needGame();
            if (w.size() < 2) throw CommandError{"expected: keys KEYS (C, X, 2, SPACE, LEFT, RIGHT joined by +) or keys none"};
            // Gathered in a local variable first, so an unknown name leaves the held keys as they
            // were. "c+space" sets the coin and fire bits; "none" leaves 0.
            uint8_t keys = 0;
            std::string list = lower(w[1]);
            if (list != "none") {
                std::istringstream names(list);
                for (std::string name; std::getline(names, name, '+');) {
                    if (name == "c") keys |= keyCoin;
                    else if (name == "x") keys |= keyStart1;
                    else if (name == "2") keys |= keyStart2;
                    else if (name == "space") keys |= keyFire;
                    else if (name == "left") keys |= keyLeft;
                    else if (name == "right") keys |= keyRight;
                    else throw CommandError{"unknown key \"" + name + "\" (keys are C, X, 2, SPACE, LEFT, RIGHT)"};
                }
            }
            heldKeys_ = keys;
            say(keys == 0 ? "no keys held\n" : "keys held from the next frame on\n");
            return false;
        }
        if (verb == "screenshot") {
            Arcade* arcade = needGame();
            if (w.size() < 2) throw CommandError{"expected: screenshot PATH"};
            // An empty text means success, and so does the one from writeFileReplacing below.
            std::string failure = writeScreenshot(w[1], arcade->picture());
            if (!failure.empty()) throw CommandError{"screenshot: " + failure};
            say("picture of frame " + std::to_string(arcade->frame()) + " written to " + w[1] + "\n");
            return false;
        }
        if (verb == "save" || verb == "load") {
            Arcade* arcade = needGame();
            if (w.size() < 2) throw CommandError{"expected: " + verb + " PATH"};
            // A state holds a machine between frames: stopped inside one, the rest of it would be lost.
            if (!betweenFrames_)
                throw CommandError{"the machine is inside frame " + std::to_string(arcade->frame()) + "; `frame` runs to its end, where " +
                                   verb + " works"};
            if (verb == "save") {
                std::string failure = writeFileReplacing(w[1], arcade->saveState());
                if (!failure.empty()) throw CommandError{"save: " + failure};
                say("state of frame " + std::to_string(arcade->frame()) + " saved to " + w[1] + "\n");
            } else {
                std::vector<uint8_t> bytes;
                std::string error;
                // Only a regular file: the prompt (and the window) cannot wait for a pipe.
                if (!readWholeFile(w[1], 1 << 20, bytes, error, true)) throw CommandError{"load: " + error};
                // A file that is not a good state is turned into an ordinary command error, which
                // keeps the session going.
                try {
                    arcade->loadState(bytes);
                } catch (const StateError& bad) {
                    throw CommandError{"load: " + w[1] + ": " + bad.what()};
                }
                say("state of frame " + std::to_string(arcade->frame()) + " loaded from " + w[1] + "\n");
                // The loaded state brings its own PC, so the place shown at the stop is out of
                // date.
                showInstruction(m, m.pc);
            }
            return false;
        }
        if (verb == "trace") {
            std::string onOff = w.size() > 1 ? lower(w[1]) : "";
            if (onOff != "on" && onOff != "off") throw CommandError{"expected: trace on or trace off"};
            tracing_ = onOff == "on";
            say(std::string("trace ") + (tracing_ ? "on: one line per instruction on standard output\n" : "off\n"));
            return false;
        }
        // ProcessExit is not a CommandError, so the catch below lets it through to end the run.
        if (verb == "quit" || verb == "q" || verb == "exit") throw ProcessExit{0, {}};
        if (verb == "help" || verb == "h" || verb == "?") return help(), false;
        throw CommandError{"unknown command \"" + w[0] + "\" (help lists them)"};
    } catch (const CommandError& e) {
        say("error: " + e.message + "\n");
        // An empty line after an error then does nothing, where otherwise it would repeat the
        // failure.
        lastCommand_.clear();
        return false;
    }
}

void Monitor::registers(const cpu& m) {
    char text[400];
    std::snprintf(text, sizeof text,
                  "A=%02X  B=%02X C=%02X  D=%02X E=%02X  H=%02X L=%02X  BC=%04X DE=%04X HL=%04X\n"
                  "SP=%04X  PC=%04X  flags: S=%d Z=%d AC=%d P=%d CY=%d  interrupts %s\n"
                  "%llu instructions, %llu cycles under the monitor\n",
                  m.regs["a"], m.regs["b"], m.regs["c"], m.regs["d"], m.regs["e"], m.regs["h"], m.regs["l"],
                  m.get16BitReg("bc"), m.get16BitReg("de"), m.get16BitReg("hl"), m.sp, m.pc, m.sign, m.zero, m.ac,
                  m.parity, m.carry, m.interruptEnable ? "enabled" : "disabled",
                  static_cast<unsigned long long>(instructions_), static_cast<unsigned long long>(cycles_));
    // The counts cover what went through afterInstruction, not anything the machine ran without
    // the monitor.
    say(text);
    if (game_.arcade != nullptr) say("frame " + std::to_string(game_.arcade->frame()) + "\n");
}

void Monitor::examine(const cpu& m, uint16_t at, int length) {
    // Past the top of memory the dump goes on at 0000, as the address space and `disassemble` do.
    for (int row = 0; row < length; row += 16) {
        std::string hexes, text;
        for (int i = row; i < row + 16 && i < length; ++i) {
            // The cast wraps the address: from FFF8, the ninth byte of the row is the one at 0000.
            uint8_t b = m.memory[static_cast<uint16_t>(at + i)];
            hexes += hex2(b) + " ";
            // Only 20 to 7E are printable ASCII; a dot for the rest keeps control characters from
            // the terminal.
            text += b >= 0x20 && b < 0x7F ? static_cast<char>(b) : '.';
        }
        // 16 bytes take 48 characters. A short last row, such as 4 bytes in 12 characters, is
        // filled up so that its text stands under the others'.
        hexes.resize(48, ' ');
        say(hex4(static_cast<unsigned>(at + row)) + "  " + hexes + " " + text + "\n");
    }
}

// Decodes in a straight line from `at`, taking each instruction's length from opcodeTable. It
// cannot tell data from code, so a start inside an instruction gives a different listing.
void Monitor::disassemble(const cpu& m, uint16_t at, int count) {
    for (int n = 0; n < count; ++n) {
        uint8_t op = m.memory[at];
        const OpcodeInfo& info = opcodeTable[op];
        uint8_t b2 = m.memory[static_cast<uint16_t>(at + 1)], b3 = m.memory[static_cast<uint16_t>(at + 2)];
        std::string bytes = hex2(op);
        if (info.length >= 2) bytes += cat(" ", hex2(b2));
        if (info.length >= 3) bytes += cat(" ", hex2(b3));
        // Three bytes take eight characters; the padding to 10 lines up the mnemonics.
        bytes.resize(10, ' ');
        std::string listing = listingOf(info.mnemonic, b2, b3);
        if (std::strstr(info.mnemonic, "addr") != nullptr)  // a jump or call to a known address says which
            for (const auto& [where, name] : labels_)
                if (where == static_cast<uint16_t>(b3 << 8 | b2)) listing += cat("    <", name, ">");
        // A label of this address gets a line of its own above the instruction.
        for (const auto& [where, name] : labels_)
            if (where == at) say(cat("            <", name, ">\n"));
        say(std::string(at == m.pc ? "=> " : "   ") + hex4(at) + "  " + bytes + "  " + listing + "\n");
        // Wraps from FFFF to 0000, so a long listing goes on at the bottom of memory.
        at = static_cast<uint16_t>(at + info.length);
    }
}

// A heuristic: words on the stack that follow a CALL (three bytes before
// them) or an RST (one byte before) are taken for return addresses.
void Monitor::backtrace(const cpu& m) {
    say("#0  " + hex4(m.pc) + "  (the program counter)\n");
    int frame = 1;
    // Looks at up to 64 words, 128 bytes of stack, and ends early once 15 return addresses are
    // found.
    for (int slot = 0; slot < 64 && frame < 16; ++slot) {
        // Steps by two from SP, so an address pushed at an odd distance from it is not seen.
        uint16_t at = static_cast<uint16_t>(m.sp + 2 * slot);
        uint16_t word = static_cast<uint16_t>(m.memory[static_cast<uint16_t>(at + 1)] << 8 | m.memory[at]);
        uint8_t before3 = m.memory[static_cast<uint16_t>(word - 3)], before1 = m.memory[static_cast<uint16_t>(word - 1)];
        // With the word 0103 on the stack and CD at 0100, the line says "return from a call at
        // 0100" and takes the target from 0101 and 0102. A CALL is tested first, so a word that
        // fits both is shown as a call.
        if (isCall(before3)) {
            uint16_t target = static_cast<uint16_t>(m.memory[static_cast<uint16_t>(word - 1)] << 8 | m.memory[static_cast<uint16_t>(word - 2)]);
            say(cat("#", std::to_string(frame++), "  ", hex4(word), "  return from a call at ",
                    hex4(static_cast<uint16_t>(word - 3)), " to ", hex4(target), " (stack ", hex4(at), ")\n"));
        } else if (isRestart(before1)) {
            // Bits 3 to 5 of an RST are its number: D7 gives 2.
            say(cat("#", std::to_string(frame++), "  ", hex4(word), "  return from RST ", std::to_string((before1 >> 3) & 7),
                    " at ", hex4(static_cast<uint16_t>(word - 1)), " (stack ", hex4(at), ")\n"));
        }
    }
    say("(read from the stack: words after a CALL or an RST; data that looks like one shows too)\n");
}

void Monitor::setSomething(cpu& m, const std::vector<std::string>& w) {
    if (w.size() >= 2 && lower(w[1]) == "mem") {
        if (w.size() < 4) throw CommandError{"expected: set mem ADDR BYTES..."};
        uint16_t at = address(w[2]);
        std::vector<uint8_t> bytes;
        // All the bytes are read before the first is written, so a bad one leaves memory
        // unchanged.
        for (size_t i = 3; i < w.size(); ++i) bytes.push_back(static_cast<uint8_t>(number(w[i], 0xFF, false, "byte")));
        // One byte at FFFF gives 10000 and passes; two give 10001 and are refused. Unlike the
        // dump, a write does not go on at 0000.
        if (at + bytes.size() > 0x10000) throw CommandError{"the bytes run past the top of memory"};
        // Written straight into memory, so no watchpoint stops for it; those see only what
        // instructions do.
        for (size_t i = 0; i < bytes.size(); ++i) m.memory[at + i] = bytes[i];
        return;
    }
    std::string assignment;
    // The words are joined, so "set hl = 2400" works like "set hl=2400".
    for (size_t i = 1; i < w.size(); ++i) assignment += w[i];
    size_t eq = assignment.find('=');
    if (eq == std::string::npos) throw CommandError{"expected: set REG=VAL or set mem ADDR BYTES..."};
    RegisterName r = registerNamed(assignment.substr(0, eq));
    if (r == none) throw CommandError{"unknown register \"" + assignment.substr(0, eq) + "\""};
    writeRegister(m, r, static_cast<uint16_t>(number(assignment.substr(eq + 1), maxOf(r), false, "value")));
    // A new PC changes which instruction runs next, so that one is shown.
    if (r == rPC) showInstruction(m, m.pc);
}

// The text is separate from command(), so a new verb, key or default has to be entered here as
// well.
void Monitor::help() {
    say("Numbers are hexadecimal ($ or 0x in front, or bare); counts are decimal unless marked.\n"
        "  step [N], s          N instructions, each shown as a trace line\n"
        "  next, n              over a CALL or RST (else one step)\n"
        "  continue, c          run until a breakpoint, a watchpoint or Ctrl+C\n"
        "  finish               until the current subroutine returns\n"
        "  break ADDR [if REG==VAL], b   stop before the instruction at ADDR (!= too)\n"
        "  break bdos [N]                CP/M: stop as a call of BDOS function N (decimal; any) arrives\n"
        "  watch ADDR[..END] [r|w|rw]    stop after an instruction that reads or writes there\n"
        "  watch port N [in|out]         stop after an IN or OUT of port N\n"
        "  delete [N]           delete breakpoint or watchpoint N (all without N)\n"
        "  info breakpoints     list them; info registers, regs: the registers\n"
        "  x ADDR [LEN]         hexadecimal and ASCII dump (64 bytes; past FFFF it goes on at 0000)\n"
        "  set mem ADDR BYTES.. change memory; set REG=VAL (a..l, bc, de, hl, sp, pc, z, s, p, cy, ac)\n"
        "  disassemble [ADDR] [N], dis   N instructions from ADDR (the current one marked =>)\n"
        "  backtrace, bt        return addresses found on the stack (a heuristic)\n"
        "  frame [N]            game: run to the end of the next N frames\n"
        "  keys KEYS            game: hold keys (C, X, 2, SPACE, LEFT, RIGHT joined by +; none)\n"
        "  screenshot PATH      game: write the picture as PNG\n"
        "  save PATH, load PATH game: the machine's state\n"
        "  trace on|off         the trace on standard output from here on\n"
        "  quit, q              end the run as closing it does\n"
        "An empty line repeats the last command.\n");
}
