// Fuzzes the processor, both models: the input gives the registers, flags,
// pc, sp, interrupt enable and points, and the bytes at pc. After every
// instruction: its cycle count is one the opcode can take, pc moved as its
// length or its branch says, an instruction that sets no flag left all five
// alone, and its trace line reads back as the state before it. Then the same
// start, run in one go for the same cycles, ends in the same state with the
// same trace and the same ending.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "8080.hpp"
#include "invaders.hpp"
#include "runtime.hpp"

namespace {

// The opcode's length, from the 8080 encoding.
int lengthOf(uint8_t op) {
    if ((op & 0xCF) == 0x01 || op == 0x22 || op == 0x2A || op == 0x32 || op == 0x3A) return 3;
    if ((op & 0xC7) == 0xC2 || (op & 0xC7) == 0xC4 || op == 0xC3 || op == 0xCD || op == 0xCB || op == 0xDD ||
        op == 0xED || op == 0xFD)
        return 3;
    if ((op & 0xC7) == 0x06 || (op & 0xC7) == 0xC6 || op == 0xD3 || op == 0xDB) return 2;
    return 1;
}

// The cycle counts an opcode can take (not taken / taken), from Intel's tables.
struct Cycles {
    int a, b;
};
Cycles cyclesOf(uint8_t op, bool exact) {
    int r = op & 7, d = (op >> 3) & 7;
    if (op == 0x76) return {7, 7};
    if (op >= 0x40 && op < 0x80) return (r == 6 || d == 6) ? Cycles{7, 7} : Cycles{5, 5};
    if (op >= 0x80 && op < 0xC0) return r == 6 ? Cycles{7, 7} : Cycles{4, 4};
    if (op < 0x40) {
        switch (op & 0x0F) {
            case 0x01: return {10, 10};
            case 0x02: case 0x0A: return (op == 0x22 || op == 0x2A) ? Cycles{16, 16} : (op == 0x32 || op == 0x3A) ? Cycles{13, 13} : Cycles{7, 7};
            case 0x03: case 0x0B: return {5, 5};
            case 0x09: return {10, 10};
            default: break;
        }
        if ((op & 7) == 4 || (op & 7) == 5) return d == 6 ? Cycles{10, 10} : Cycles{5, 5};
        if ((op & 7) == 6) return d == 6 ? Cycles{10, 10} : Cycles{7, 7};
        return {4, 4};  // rotates, DAA, CMA, STC, CMC, NOP and the NOP encodings
    }
    if ((op & 7) == 0) return {5, 11};
    if ((op & 7) == 2) return {10, 10};
    if ((op & 7) == 4) return {11, 17};
    if ((op & 7) == 6) return {7, 7};
    if ((op & 7) == 7) return {11, 11};
    if ((op & 0xCF) == 0xC1) return {10, 10};
    if ((op & 0xCF) == 0xC5) return {11, 11};
    switch (op) {
        case 0xC3: case 0xCB: case 0xC9: case 0xD9: return {10, 10};
        case 0xCD: case 0xDD: case 0xED: case 0xFD: return {17, 17};
        case 0xD3: case 0xDB: return {10, 10};
        case 0xE3: return {18, 18};
        case 0xE9: case 0xF9: return {5, 5};
        case 0xEB: return exact ? Cycles{4, 4} : Cycles{5, 5};
        default: return {4, 4};  // DI, EI
    }
}

bool setsFlags(uint8_t op) {
    if (op >= 0x80 && op < 0xC0) return true;
    if ((op & 0xC7) == 0xC6) return true;
    if (op < 0x40 && ((op & 7) == 4 || (op & 7) == 5 || (op & 7) == 7 || (op & 0x0F) == 0x09)) return true;
    return op == 0xF1;
}

bool undefinedInTheModel(uint8_t op) {
    static const uint8_t list[] = {0x08, 0x10, 0x18, 0x20, 0x28, 0x30, 0x38, 0x40, 0x49, 0x52, 0x5B, 0x64, 0x6D, 0x7F, 0xBF,
                                   0xC7, 0xCB, 0xCF, 0xD7, 0xD9, 0xDD, 0xDF, 0xE7, 0xED, 0xEF, 0xF3, 0xF7, 0xFD, 0xFF};
    return std::memchr(list, op, sizeof list) != nullptr;
}

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "fuzz check failed: %s\n", what);
        __builtin_trap();
    }
}

uint8_t flagsOf(const cpu& m) { return static_cast<uint8_t>(m.zero | m.sign << 1 | m.parity << 2 | m.carry << 3 | m.ac << 4); }

bool sameState(const cpu& a, const cpu& b) {
    return a.regs.slots == b.regs.slots && a.pc == b.pc && a.sp == b.sp && flagsOf(a) == flagsOf(b) &&
           a.interruptEnable == b.interruptEnable && a.memory == b.memory;
}

// What instruction-by-instruction stepping gave, for the run in one go to match.
struct Stepped {
    int cycles = 0;
    uint64_t instructions = 0;
    int endedWith = -1;  // the exit status that ended it, or -1
    bool halted = false, endsWithEI = false;
    std::string trace;
};

template <class Model>
void runInOneGo(cpu& m, const cpu& stepped, const Stepped& s, bool traced) {
    // The loop idles a waiting HLT to the limit and runs one more after a final
    // EI, as the arcade frame needs; instruction by instruction neither happens.
    if (Model::exact && (s.halted || s.endsWithEI)) return;
    std::string text;
    out.captureInto(&text);
    settings.debug = traced;
    uint64_t executed = 0;
    int endedWith = -1, cycles = 0;
    try {
        cycles = runCycles<Model>(m, 0, s.endedWith >= 0 ? 1 << 30 : s.cycles, executed, settings.debug);
    } catch (const ProcessExit& e) {
        endedWith = e.status;
    }
    out.flush();
    settings.debug = false;
    out.captureInto(nullptr);
    check(endedWith == s.endedWith, "the run in one go ends as the steps did");
    if (endedWith < 0) check(cycles == s.cycles && executed == s.instructions, "the run in one go counts as the steps did");
    check(sameState(m, stepped), "the run in one go leaves the state the steps left");
    check(text == s.trace, "the run in one go traces what the steps traced");
}

template <class Model>
void run(cpu& m, int interruptEvery, bool traced) {
    auto start = std::make_unique<cpu>(m);
    Stepped stepped;
    std::string text;
    out.captureInto(&text);
    settings.debug = traced;
    for (int step = 0; step < 2000; ++step) {
        if (interruptEvery > 0 && step % interruptEvery == interruptEvery - 1) m.executeInterrupt(step % 2 + 1);
        uint16_t pc = m.pc, sp = m.sp, hl = m.get16BitReg("hl");
        uint8_t op = m.memory[pc], flags = flagsOf(m);
        uint16_t addr = static_cast<uint16_t>(m.memory[static_cast<uint16_t>(pc + 2)] << 8 | m.memory[static_cast<uint16_t>(pc + 1)]);
        uint16_t top = static_cast<uint16_t>(m.memory[static_cast<uint16_t>(sp + 1)] << 8 | m.memory[sp]);
        unsigned a = m.regs["a"], bc = m.get16BitReg("bc"), de = m.get16BitReg("de");
        bool c = m.carry, p = m.parity, s = m.sign, z = m.zero;
        text.clear();
        int cycles = 0;
        try {
            cycles = m.template execute<Model>();
        } catch (const ProcessExit& e) {
            if (e.status == 2) check(!Model::exact && undefinedInTheModel(op), "only the model's 29 opcodes end the run");
            else check(e.status == 4 && op == 0x76, "only HLT ends with status 4");
            out.flush();
            stepped.trace += text;
            stepped.endedWith = e.status;
            break;
        }
        stepped.cycles += cycles;
        ++stepped.instructions;
        stepped.halted = stepped.halted || op == 0x76;
        stepped.endsWithEI = op == 0xFB;
        check(!undefinedInTheModel(op) || Model::exact, "an undefined opcode ran in the model");
        Cycles allowed = cyclesOf(op, Model::exact);
        check(cycles == allowed.a || cycles == allowed.b, "cycle count");
        auto next = static_cast<uint16_t>(pc + lengthOf(op));
        bool jump = op == 0xC3 || op == 0xCB || (op & 0xC7) == 0xC2;
        bool call = op == 0xCD || op == 0xDD || op == 0xED || op == 0xFD || (op & 0xC7) == 0xC4;
        bool ret = op == 0xC9 || op == 0xD9 || (op & 0xC7) == 0xC0;
        if (jump || call) check(m.pc == addr || m.pc == next, "jump or call target");
        else if (ret) check(m.pc == top || m.pc == next, "return address");
        else if (op == 0xE9) check(m.pc == hl, "PCHL");
        else if ((op & 0xC7) == 0xC7) check(m.pc == (op & 0x38), "RST vector");
        else check(m.pc == next, "pc advances by the instruction's length");
        if (!setsFlags(op)) check(flagsOf(m) == flags, "an instruction that sets no flag changed one");
        if (traced) {
            out.flush();
            unsigned ta, tc, tp, ts, tz, tbc, tde, thl, tsp, tpc, top;
            int n = std::sscanf(text.c_str(), "A:%x C:%u P:%u S:%u Z:%u BC:%x DE:%x HL:%x SP:%x %x %x", &ta, &tc, &tp, &ts,
                                &tz, &tbc, &tde, &thl, &tsp, &tpc, &top);
            check(n == 11, "the trace line has its fields");
            check(ta == a && tc == c && tp == p && ts == s && tz == z && tbc == bc && tde == de && thl == hl && tsp == sp &&
                      tpc == pc && top == op,
                  "the trace line shows the state before the instruction");
            check(text.back() == '\n' && text.find('\n') == text.size() - 1, "one line per instruction");
            stepped.trace += text;
        }
    }
    settings.debug = false;
    out.captureInto(nullptr);
    if (interruptEvery == 0) runInOneGo<Model>(*start, m, stepped, traced);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 16) return 0;
    auto m = std::make_unique<cpu>();
    m->cpuInit();
    m->regs.slots = {data[0], data[1], data[2], data[3], data[4], data[5], data[6]};
    m->pc = static_cast<uint16_t>(data[7] | data[8] << 8);
    m->sp = static_cast<uint16_t>(data[9] | data[10] << 8);
    m->zero = data[11] & 1, m->sign = data[11] & 2, m->parity = data[11] & 4, m->carry = data[11] & 8, m->ac = data[11] & 16;
    m->interruptEnable = data[12] & 1;
    int interruptEvery = data[13] % 64;
    bool exact = data[14] & 1, traced = data[14] & 2;
    for (size_t i = 15; i < size && i - 15 < 65536; ++i) m->memory[static_cast<uint16_t>(m->pc + (i - 15))] = data[i];
    ArcadeBoard board;  // the ports answer as the game's board does
    board.shiftAsBuilt = exact;
    board.startFrame(data[13]);
    m->board = &board;
    if (exact) run<Intel8080>(*m, interruptEvery, traced);
    else run<TarvokModel>(*m, interruptEvery, traced);
    return 0;
}
