// The emulated Intel 8080: the processor record `cpu` and every operation on it.
// The instruction handlers, flag rules and trace live in 8080.cpp; the CP/M
// shim and the diagnostic runs in cpmbdosTST8080.cpp and cpudiag.cpp; the
// arcade ports, interrupts and frame loop in invaders.cpp.
#pragma once

#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "runtime.hpp"

struct Color;         // raylib's RGBA pixel
struct ArcadeBoard;   // the arcade board's inputs, cabinet and counters (invaders.hpp)

// A register key, "a" to "l". The key is looked up when the program is
// compiled, so register access on the instruction path is a plain array index;
// a key that is not a register does not compile.
class Reg {
public:
    consteval Reg(const char* key) : slot_(lookup(key)) {}
    constexpr int slot() const { return slot_; }

private:
    static consteval int lookup(std::string_view key) {
        constexpr std::string_view keys[] = {"a", "b", "c", "d", "e", "h", "l"};
        for (int i = 0; i < 7; ++i)
            if (key == keys[i]) return i;
        throw "not a register key";
    }
    int slot_;
};

// A register pair name, "bc", "de" or "hl", with the high register first.
// Any other name is accepted and names no pair: it reads as 0 and ignores writes.
class Pair {
public:
    consteval Pair(const char* name) : high_(-1), low_(-1) {
        std::string_view n = name;
        if (n == "bc") high_ = 1, low_ = 2;
        if (n == "de") high_ = 3, low_ = 4;
        if (n == "hl") high_ = 5, low_ = 6;
    }
    constexpr bool valid() const { return high_ >= 0; }
    constexpr int high() const { return high_; }
    constexpr int low() const { return low_; }

private:
    int high_, low_;
};

// The processor models, chosen when the program is compiled, never per
// instruction: one core serves both, and each place where they differ says so
// with `if constexpr (Model::exact)`.
// - TarvokModel, the default: the emulator's own model. Its auxiliary carry
//   follows the carry, 29 opcodes end the run, XCHG takes 5 cycles.
// - Intel8080 (--exact): the chip as Intel's manual describes it, with every
//   opcode, the auxiliary carry out of bit 3, EI's one-instruction delay and a
//   HLT that waits for an interrupt.
struct TarvokModel {
    static constexpr bool exact = false;
};
struct Intel8080 {
    static constexpr bool exact = true;
};

// The register file: the seven 8-bit registers under their keys, in the order
// "a", "b", "c", "d", "e", "h", "l".
struct RegisterFile {
    std::array<uint8_t, 7> slots{};
    uint8_t& operator[](Reg key) { return slots[key.slot()]; }
    uint8_t operator[](Reg key) const { return slots[key.slot()]; }
};

struct cpu;

// What a debugger sees of a run: called around every instruction, in a step
// loop of its own that runs only when one is attached (the plain loop never
// asks). `beforeInstruction` may stop the run at a prompt; `afterInstruction`
// hears the cycles the instruction took.
class Debugger {
public:
    virtual ~Debugger() = default;
    virtual void beforeInstruction(cpu& machine) = 0;
    virtual void afterInstruction(cpu& machine, int cycles) = 0;
    virtual bool tracing() const = 0;  // the trace switched on from the monitor
};

// Each opcode's length and trace mnemonic, and whether only the exact 8080 executes it.
struct OpcodeInfo {
    int length;
    const char* mnemonic;
    bool chipOnly;
};
extern const OpcodeInfo opcodeTable[256];

// The addresses at which a program run stops to let its watch look at the
// processor (a BDOS entry, a verdict address). A byte an address, not a bit:
// the step loop tests pc against it after every instruction, and a byte is one
// compare where a bit takes five instructions. The table is atomic so that
// another thread may mark every address (markAll): the run then stops after
// its next instruction wherever it is, and its watch, asking isSet, finds no
// address of its own there and calls unmark. That is how the CP/M machine's
// ticker reaches a program that computes without a BDOS call.
//
// The test costs nothing per instruction only while it stays one compare of
// the byte in memory (cmpb $0, (table, pc) and a jump). GCC never folds an
// atomic load into a compare: a relaxed load there is a load into a register
// and a test, one host instruction more per 8080 instruction (callgrind: 18.2
// -> 19.3 in a CP/M program, see docs/development.md). So on x86-64 the test
// is that compare, written out: a byte load, which is all a relaxed load is
// there, and volatile, so that it is made every time (a marked table is seen
// after the next instruction). ThreadSanitizer builds and other hosts take the
// relaxed load, which ThreadSanitizer sees. The bytes are held eight to an
// atomic word (byte k of word i is address 8i + k, bits 8k to 8k+7), so that
// a tick's marking and unmarking take 8,192 stores, not 65,536.
#if defined(__SANITIZE_THREAD__)
#define TARVOK_WATCH_COMPARE 0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TARVOK_WATCH_COMPARE 0
#endif
#endif
#if !defined(TARVOK_WATCH_COMPARE) && defined(__x86_64__) && defined(__GNUC__) && defined(__GCC_ASM_FLAG_OUTPUTS__)
#define TARVOK_WATCH_COMPARE 1
#endif
#ifndef TARVOK_WATCH_COMPARE
#define TARVOK_WATCH_COMPARE 0
#endif
class WatchedAddresses {
public:
    WatchedAddresses& set(uint16_t address) {
        set_[address] = 1;
        at_[address >> 3].fetch_or(uint64_t{1} << shift(address), std::memory_order_relaxed);
        return *this;
    }
    bool operator[](uint16_t address) const {
#if TARVOK_WATCH_COMPARE
        // x86-64 is little-endian: byte k of a word is its bits 8k to 8k+7.
        static_assert(sizeof(at_) == 65536 && std::atomic<uint64_t>::is_always_lock_free);
        bool marked;
        asm volatile("cmpb $0, %1" : "=@ccne"(marked) : "m"(reinterpret_cast<const uint8_t*>(at_.data())[address]));
        return marked;
#else
        return (at_[address >> 3].load(std::memory_order_relaxed) >> shift(address) & 0xFF) != 0;
#endif
    }
    // Whether the address is one of those set (not merely marked).
    bool isSet(uint16_t address) const { return set_[address] != 0; }
    // From the running thread: no address set.
    void clear() {
        set_.fill(0);
        for (auto& word : at_) word.store(0, std::memory_order_relaxed);
    }
    // From any thread: every address stops the run.
    void markAll() {
        for (auto& word : at_) word.store(0x0101010101010101u, std::memory_order_relaxed);
    }
    // From the running thread: back to the addresses set.
    void unmark() {
        for (size_t i = 0; i < at_.size(); ++i) {
            uint64_t word = 0;
            if constexpr (std::endian::native == std::endian::little)
                std::memcpy(&word, &set_[8 * i], 8);
            else
                for (unsigned k = 0; k < 8; ++k) word |= uint64_t{set_[8 * i + k]} << 8 * k;
            at_[i].store(word, std::memory_order_relaxed);
        }
    }

private:
    static unsigned shift(uint16_t address) { return 8u * (address & 7u); }
    std::array<std::atomic<uint64_t>, 8192> at_{};
    std::array<uint8_t, 65536> set_{};
};

struct cpu {
    RegisterFile regs;
    uint16_t pc;
    uint16_t sp;
    bool zero;
    bool sign;
    bool parity;
    bool carry;
    bool ac;
    std::array<uint8_t, 65536> memory;
    uint8_t opcode;   // fetch latches: the opcode at the start of every instruction; the operand bytes
                      // too when the instruction is traced or run on its own (executeInstruction)
    uint8_t byte2;
    uint8_t byte3;
    uint16_t addr;    // byte3 * 256 + byte2
    bool interruptEnable;
    uint8_t shiftReg1;    // arcade shift register: the byte written last
    uint8_t shiftReg2;    // ... and the one written before it
    uint8_t shiftOffset;  // read offset, 0 to 7
    ArcadeBoard* board;   // what ports 1, 2, 3, 5 reach beyond the shift register; none outside the game
    Debugger* debugger;   // the monitor of a --debug run; none otherwise

    // Processor state and loading
    void cpuInit();
    uint16_t get16BitReg(Pair pair) const;
    void load16BitReg(Pair pair, uint16_t value);
    void loadRom(const char* romPath, int startAddr);

    // Flag rules
    void updateFlags(int16_t value);
    void updateFlagsNOC(int16_t value);
    void updateFlagsNOCAC(int16_t value);
    void updateFlagsOC(uint32_t value);
    uint8_t flagByte() const;  // the byte PUSH PSW stores
    void setFlagsFromByte(uint8_t flags);

    // The step and the trace. executeInstruction is the step of the default
    // model; execute<Model> is the same step for either model.
    int executeInstruction() { return execute<TarvokModel>(); }
    template <class Model>
    int execute();
    void trace(int bytes, const char* mnemonic) const;
    // The trace line of the instruction with these bytes, taken now; returns its length (at most 160).
    size_t traceLine(char* line, int bytes, const char* mnemonic, uint8_t op, uint8_t b2, uint8_t b3) const;

    // The instruction handlers (NOP, MOVR1R2, ADDR, JCON, ...) are those of the
    // running core in 8080.cpp, which holds the registers in host registers
    // while a stretch of instructions runs and writes them back here after it.
    // IN and OUT, which reach the board, run on the record between stretches.
    int IN(uint8_t port);
    int OUT(uint8_t port);

    // Interrupts, between two instructions
    void executeInterrupt(uint8_t interruptNumber);

    // Arcade board (invaders.cpp)
    void portsIN(uint8_t port);
    void portsOUT(uint8_t port);
    template <class Model = TarvokModel>
    int runFrameEmulation() { return runFrameEmulation<Model>(settings.debug); }
    template <class Model>
    int runFrameEmulation(bool traced);
    void updateScreenBuffer(Color* pixelData) const;
    template <class Model = TarvokModel>
    void playSpaceInvaders();

    // Diagnostic runs (cpmbdosTST8080.cpp, cpudiag.cpp)
    void cpmBdos();
    template <class Model = TarvokModel>
    void runTST8080();
    template <class Model = TarvokModel>
    void runCpudiag();

private:
    template <class Model>
    friend struct Core;
    template <class Model>
    int runSteps(int total, int limit, const WatchedAddresses* watched, uint64_t& executed, bool traced);
    template <class Model>
    int debugSteps(int total, int limit, const WatchedAddresses* watched, uint64_t& executed, bool traced);
    void fillLatches();
    template <class Model>
    friend int runCycles(cpu& machine, int totalCycles, int limit, uint64_t& executed, bool traced);
    template <class Model>
    friend void runUntilWatched(cpu& machine, const WatchedAddresses& watched);

    void push(uint16_t value);
    [[noreturn]] void unknownOpcode() const;
    void writeTraceLine(int bytes, const char* mnemonic) const;
    size_t formatTraceLine(char* line, int bytes, const char* mnemonic, uint8_t op, uint8_t b2, uint8_t b3) const;
};

// Runs instructions from a cycle total until it reaches `limit`, for a loop
// that delivers interrupts at cycle totals (the arcade frame); returns the new
// total and counts the instructions in `executed`. On the exact 8080 a HLT
// idles until the interrupt at `limit`, and an EI just before it takes effect
// only after one more instruction.
template <class Model>
int runCycles(cpu& machine, int totalCycles, int limit, uint64_t& executed, bool traced);

// Runs instructions, at least one, until pc is at a watched address (or a
// marked one: see WatchedAddresses::markAll).
template <class Model>
void runUntilWatched(cpu& machine, const WatchedAddresses& watched);

// Set by another thread with markAll (the CP/M machine's ticker: output to
// flush, keys to look at) for the run's watch; the watch clears it.
extern std::atomic<bool> runAttention;

// The run loop every program shares: before each instruction at a watched
// address `watch` looks at the processor and returns true to end the run (or
// ends the process itself); at any other address it would return false, so the
// instructions there run without asking it. On the exact 8080 a HLT with
// interrupts enabled waits for an interrupt, and these runs deliver none: the
// run ends as a HLT with interrupts disabled does (status 4).
template <class Model, class Watch>
void runProgram(cpu& machine, const WatchedAddresses& watched, Watch watch) {
    while (!watch(machine)) runUntilWatched<Model>(machine, watched);
}
