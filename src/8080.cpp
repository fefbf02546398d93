#include "8080.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <string>
#include <unistd.h>

#include "files.hpp"
#include "runs.hpp"
#include "runtime.hpp"

// ---------------------------------------------------------------------------
// Processor state and loading

void cpu::cpuInit() { regs = RegisterFile{}; }

uint16_t cpu::get16BitReg(Pair pair) const {
    if (!pair.valid()) return 0;
    return static_cast<uint16_t>(regs.slots[pair.high()] << 8 | regs.slots[pair.low()]);
}

void cpu::load16BitReg(Pair pair, uint16_t value) {
    if (!pair.valid()) return;
    regs.slots[pair.high()] = static_cast<uint8_t>(value >> 8);
    regs.slots[pair.low()] = static_cast<uint8_t>(value & 0xFF);
}

namespace {
constexpr int romPipeWaitMilliseconds = inputWaitMilliseconds;

ProcessExit romFailure(const char* operation, const char* path, int error) {
    std::string message = "tarvok: ";
    message += operation;
    message += ' ';
    message += path;
    message += ": ";
    message += std::strerror(error);
    bool fixedPath = false;
    for (const RunImage& image : runImages) fixedPath = fixedPath || std::strcmp(path, image.path) == 0;
    if (fixedPath) {
        message += "\n(the ROM images are not part of TARVOK: place them under roms/ in the working directory, as ";
        for (const RunImage& image : runImages) message += std::string(image.path) + (&image == &runImages[2] ? ")" : ", ");
    }
    return ProcessExit{2, message};
}
}  // namespace

void cpu::loadRom(const char* romPath, int startAddr) {
    // A pipe gets a while for its first bytes (files.hpp), then the one read as for any file.
    int fd = openInput(romPath, romPipeWaitMilliseconds);
    if (fd < 0 && errno == ETIMEDOUT)
        throw ProcessExit{2, std::string("tarvok: read ") + romPath + ": nothing to read within " +
                                 std::to_string(romPipeWaitMilliseconds / 1000) +
                                 " seconds (a pipe that no program writes to?)"};
    if (fd < 0) throw romFailure("open", romPath, errno);

    // One read, straight into memory: what it delivers is what is loaded.
    ssize_t count;
    do count = ::read(fd, memory.data() + startAddr, memory.size() - static_cast<size_t>(startAddr));
    while (count < 0 && errno == EINTR);
    if (count < 0) {
        int error = errno;
        ::close(fd);
        throw romFailure("read", romPath, error);
    }
    ::close(fd);
    if (settings.quiet) return;
    out.write(std::to_string(count));
    out.write(" bytes loaded into memory\n");
}

// ---------------------------------------------------------------------------
// Flag rules. Z, S and P look at the low 8 bits of the value only.
//
// Each rule is written once, as the flag byte it gives (the byte PUSH PSW
// stores: S Z 0 AC 0 P 1 CY). The record's methods spread that byte into its
// five booleans; the running core keeps the flags as that byte and looks the
// rules up in tables made from them.

namespace {
namespace flag {
constexpr uint8_t sign = 0x80, zero = 0x40, ac = 0x10, parity = 0x04, one = 0x02, carry = 0x01;
}

// Z, S and P of the value's low byte.
constexpr uint8_t zeroSignParity(int value) {
    auto v = static_cast<uint8_t>(value);
    return static_cast<uint8_t>((v == 0 ? flag::zero : 0) | (v & 0x80 ? flag::sign : 0) |
                                (std::popcount(v) % 2 == 0 ? flag::parity : 0));
}

// updateFlags: Z, S and P of the low byte; CY when the value left 0 to 255; AC as CY.
constexpr uint8_t resultFlags(int value) {
    bool outside = value > 255 || value < 0;
    return static_cast<uint8_t>(zeroSignParity(value) | (outside ? flag::carry | flag::ac : 0));
}

template <size_t N, class Rule>
constexpr std::array<uint8_t, N> tabulate(Rule rule) {
    std::array<uint8_t, N> table{};
    for (size_t i = 0; i < N; ++i) table[i] = rule(static_cast<int>(i));
    return table;
}
// Indexed by a byte.
constexpr auto zeroSignParityTable = tabulate<256>(zeroSignParity);
// Indexed by the low 9 bits of an 8-bit sum or difference: bit 8 is its carry or borrow.
constexpr auto resultFlagsTable = tabulate<512>(resultFlags);
// The same without AC, to which the exact 8080 gives its own rule.
constexpr auto carryFlagsTable = tabulate<512>([](int v) { return static_cast<uint8_t>(resultFlags(v) & ~flag::ac); });
// INR and DCR on the exact 8080, by result: Z, S, P and the carry out of bit 3.
constexpr auto chipIncrementTable =
    tabulate<256>([](int r) { return static_cast<uint8_t>(zeroSignParity(r) | ((r & 0x0F) == 0 ? flag::ac : 0)); });
constexpr auto chipDecrementTable =  // r + 0xFF carries out of bit 3 unless r's low digit is 0
    tabulate<256>([](int r) { return static_cast<uint8_t>(zeroSignParity(r) | ((r & 0x0F) != 0x0F ? flag::ac : 0)); });
}  // namespace

void cpu::updateFlags(int16_t value) { setFlagsFromByte(resultFlags(value)); }

void cpu::updateFlagsNOC(int16_t value) {  // CY kept; AC as CY
    setFlagsFromByte(static_cast<uint8_t>(zeroSignParity(value) | (carry ? flag::carry | flag::ac : 0)));
}

void cpu::updateFlagsNOCAC(int16_t value) {  // CY and AC kept
    setFlagsFromByte(static_cast<uint8_t>(zeroSignParity(value) | (carry ? flag::carry : 0) | (ac ? flag::ac : 0)));
}

void cpu::updateFlagsOC(uint32_t value) { carry = value > 0xFFFF; }

uint8_t cpu::flagByte() const {
    return static_cast<uint8_t>(sign << 7 | zero << 6 | ac << 4 | parity << 2 | flag::one | carry);
}

void cpu::setFlagsFromByte(uint8_t flags) {
    carry = flags & flag::carry;
    ac = flags & flag::ac;
    parity = flags & flag::parity;
    zero = flags & flag::zero;
    sign = flags & flag::sign;
}

void cpu::push(uint16_t value) {
    memory[static_cast<uint16_t>(sp - 1)] = static_cast<uint8_t>(value >> 8);
    memory[static_cast<uint16_t>(sp - 2)] = static_cast<uint8_t>(value);
    sp = static_cast<uint16_t>(sp - 2);
}

// IN and OUT reach the board, beyond the processor, and run on the record: a
// stretch of instructions in the core stops at them (a call from inside its
// loop would cost host registers at every instruction), and the stretch's
// caller runs them here.
int cpu::IN(uint8_t port) {
    portsIN(port);
    pc = static_cast<uint16_t>(pc + 2);
    return 10;
}

int cpu::OUT(uint8_t port) {
    portsOUT(port);
    pc = static_cast<uint16_t>(pc + 2);
    return 10;
}

void cpu::executeInterrupt(uint8_t interruptNumber) {
    if (!interruptEnable) return;  // the request is lost, not held
    if (interruptNumber != 1 && interruptNumber != 2) return;
    push(pc);
    pc = interruptNumber == 1 ? 0x0008 : 0x0010;
    interruptEnable = false;
}

// ---------------------------------------------------------------------------
// The running core: the processor while a stretch of instructions runs, with
// every instruction handler but IN and OUT. It holds A, the register pairs,
// pc and the flags in fields of its own, which the compiler keeps in host
// registers: the core is a local of the step loop and its address never
// leaves it. Kept in the record they would be stored and loaded again around
// every memory write, which may alias them. The core takes them from the
// record when the stretch starts, and gives them back when it ends and before
// anything else looks at the record (a trace line, an error, the end of the run).

#define ALWAYS_INLINE [[gnu::always_inline]] inline

// Counts cycles down from what is left of a stretch. A program's run never
// stops for its cycles, so there the count wraps round (modulo 2^32, not
// an overflow).
ALWAYS_INLINE void spend(int& left, int cycles) {
    left = static_cast<int>(static_cast<unsigned>(left) - static_cast<unsigned>(cycles));
}

template <class Model>
struct Core {
    cpu& machine;
    // The registers as the 8080 pairs them: A alone, then B and C, D and E, H
    // and L, each pair in one 16-bit value with the first register high. Pairs
    // take fewer host registers than seven bytes, and HL is M's address as it is.
    uint8_t accumulator;
    uint16_t bc, de, hl;
    uint16_t pc;
    uint16_t& sp;  // left in the record: the stack instructions are few, and the loop is short of host registers
    uint8_t flags;  // as the flag byte holds them, with its fixed bit 1 left out

    explicit Core(cpu& m) : machine(m), sp(m.sp) { load(); }

    // Field by field: a copy of whole arrays would make the compiler keep the core in memory.
    ALWAYS_INLINE void load() {
        accumulator = machine.regs["a"];
        bc = machine.get16BitReg("bc"), de = machine.get16BitReg("de"), hl = machine.get16BitReg("hl");
        pc = machine.pc;
        flags = machine.flagByte() & ~flag::one;
    }
    ALWAYS_INLINE void store() const {
        machine.regs["a"] = accumulator;
        machine.load16BitReg("bc", bc), machine.load16BitReg("de", de), machine.load16BitReg("hl", hl);
        machine.pc = pc;
        machine.setFlagsFromByte(flags);
    }

    // The registers under their keys and pair names. The key is known when the
    // program is compiled, so each of these is a plain move or shift.
    ALWAYS_INLINE uint16_t& pairOf(int slot) { return slot <= 2 ? bc : slot <= 4 ? de : hl; }
    ALWAYS_INLINE uint16_t pairOf(int slot) const { return slot <= 2 ? bc : slot <= 4 ? de : hl; }
    ALWAYS_INLINE static bool isHigh(int slot) { return slot % 2 == 1; }  // b, d, h
    ALWAYS_INLINE uint8_t reg(Reg r) const {
        if (r.slot() == 0) return accumulator;
        uint16_t pair = pairOf(r.slot());
        return static_cast<uint8_t>(isHigh(r.slot()) ? pair >> 8 : pair);
    }
    ALWAYS_INLINE void setReg(Reg r, uint8_t value) {
        if (r.slot() == 0) {
            accumulator = value;
            return;
        }
        uint16_t& pair = pairOf(r.slot());
        pair = static_cast<uint16_t>(isHigh(r.slot()) ? (pair & 0x00FF) | value << 8 : (pair & 0xFF00) | value);
    }
    ALWAYS_INLINE uint16_t get16BitReg(Pair pair) const { return pairOf(pair.high()); }
    ALWAYS_INLINE void load16BitReg(Pair pair, uint16_t value) { pairOf(pair.high()) = value; }

    // Memory and the instruction's operand bytes
    ALWAYS_INLINE uint8_t& mem(uint16_t address) { return machine.memory[address]; }
    // Two bytes, the low one first; the second of them at 0xFFFF is at 0x0000.
    ALWAYS_INLINE uint16_t word(uint16_t address) {
        if (std::endian::native == std::endian::little && address != 0xFFFF) [[likely]] {
            uint16_t value;  // one read for the two bytes
            std::memcpy(&value, &machine.memory[address], sizeof value);
            return value;
        }
        return static_cast<uint16_t>(mem(static_cast<uint16_t>(address + 1)) << 8 | mem(address));
    }
    ALWAYS_INLINE void setWord(uint16_t address, uint16_t value) {
        if (std::endian::native == std::endian::little && address != 0xFFFF) [[likely]] {
            std::memcpy(&machine.memory[address], &value, sizeof value);
            return;
        }
        mem(address) = static_cast<uint8_t>(value);
        mem(static_cast<uint16_t>(address + 1)) = static_cast<uint8_t>(value >> 8);
    }
    ALWAYS_INLINE uint8_t operand8() { return mem(static_cast<uint16_t>(pc + 1)); }
    // Byte by byte: a program that has just written its own operand (a test harness, say) would wait
    // for its bytes to reach memory before one 16-bit read of them could be served.
    ALWAYS_INLINE uint16_t operand16() {
        return static_cast<uint16_t>(mem(static_cast<uint16_t>(pc + 2)) << 8 | mem(static_cast<uint16_t>(pc + 1)));
    }
    ALWAYS_INLINE uint8_t& M() { return mem(hl); }
    // Pushing stores the high byte at sp - 1 and the low byte at sp - 2; popping reads them back.
    ALWAYS_INLINE void push(uint16_t value) {
        sp = static_cast<uint16_t>(sp - 2);
        setWord(sp, value);
    }
    ALWAYS_INLINE uint16_t pop() {
        uint16_t value = word(sp);
        sp = static_cast<uint16_t>(sp + 2);
        return value;
    }
    ALWAYS_INLINE int advance(int length, int cycles) {
        pc = static_cast<uint16_t>(pc + length);
        return cycles;
    }

    // The flags the conditional instructions test
    ALWAYS_INLINE bool zero() const { return flags & flag::zero; }
    ALWAYS_INLINE bool sign() const { return flags & flag::sign; }
    ALWAYS_INLINE bool parity() const { return flags & flag::parity; }
    ALWAYS_INLINE bool carry() const { return flags & flag::carry; }

    // ----- Data transfer
    ALWAYS_INLINE int NOP() { return advance(1, 4); }
    ALWAYS_INLINE int MOVR1R2(Reg r1, Reg r2) { setReg(r1, reg(r2)); return advance(1, 5); }
    ALWAYS_INLINE int MOVRM(Reg r) { setReg(r, M()); return advance(1, 7); }
    ALWAYS_INLINE int MOVMR(Reg r) { M() = reg(r); return advance(1, 7); }
    ALWAYS_INLINE int MVIRD8(Reg r, uint8_t d8) { setReg(r, d8); return advance(2, 7); }
    ALWAYS_INLINE int MVIMD8(uint8_t d8) { M() = d8; return advance(2, 10); }
    ALWAYS_INLINE int LXIRPD16(Reg rh, Reg, uint16_t d16) { pairOf(rh.slot()) = d16; return advance(3, 10); }
    ALWAYS_INLINE int LXISPD16(uint16_t d16) { sp = d16; return advance(3, 10); }
    ALWAYS_INLINE int STAADDR(uint16_t addr) { mem(addr) = accumulator; return advance(3, 13); }
    ALWAYS_INLINE int LDAADDR(uint16_t addr) { accumulator = mem(addr); return advance(3, 13); }
    ALWAYS_INLINE int SHLDADDR(uint16_t addr) { setWord(addr, hl); return advance(3, 16); }
    ALWAYS_INLINE int LHLDADDR(uint16_t addr) { hl = word(addr); return advance(3, 16); }
    ALWAYS_INLINE int LDAXRP(Pair rp) { accumulator = mem(get16BitReg(rp)); return advance(1, 7); }
    ALWAYS_INLINE int STAXRP(Pair rp) { mem(get16BitReg(rp)) = accumulator; return advance(1, 7); }
    ALWAYS_INLINE int XCHG() {
        std::swap(de, hl);
        return advance(1, Model::exact ? 4 : 5);  // the system's model counts 5
    }

    // ----- Arithmetic and logic. The result is formed in an int; the flag
    // rules see all of it. Where the exact 8080 differs, its auxiliary carry
    // replaces the system's.

    // The accumulator instructions: A takes the low 8 bits, the flags updateFlags' rule of the whole result.
    ALWAYS_INLINE void accumulate(int result) {
        accumulator = static_cast<uint8_t>(result);
        flags = resultFlagsTable[result & 0x1FF];
    }
    // On the exact 8080, AC is the carry out of bit 3: bit 4 of a ^ x ^ result.
    ALWAYS_INLINE void addToA(uint8_t x, int carryIn) {
        uint8_t a = accumulator;
        int result = a + x + carryIn;
        accumulator = static_cast<uint8_t>(result);
        if constexpr (Model::exact)
            flags = static_cast<uint8_t>(carryFlagsTable[result & 0x1FF] | ((a ^ x ^ result) & flag::ac));
        else
            flags = resultFlagsTable[result & 0x1FF];  // AC = CY
    }
    // Subtractions and compares; returns the result for the caller to store or not.
    // The chip adds the complement, so its AC is that bit inverted.
    ALWAYS_INLINE uint8_t subtractFromA(uint8_t x, int borrowIn) {
        uint8_t a = accumulator;
        int result = a - x - borrowIn;
        if constexpr (Model::exact)
            flags = static_cast<uint8_t>(carryFlagsTable[result & 0x1FF] | ((a ^ x ^ result ^ flag::ac) & flag::ac));
        else
            flags = resultFlagsTable[result & 0x1FF];  // AC = CY
        return static_cast<uint8_t>(result);
    }
    ALWAYS_INLINE void andWithA(uint8_t x) {
        uint8_t a = accumulator;
        accumulate(a & x);  // CY and AC false
        if constexpr (Model::exact) flags |= static_cast<uint8_t>(((a | x) & 0x08) << 1);  // AC: bit 3 of a | x
    }
    // INR and DCR keep CY and take Z, S and P from the result; AC follows CY,
    // or on the exact 8080 is the carry out of bit 3 (from its tables).
    ALWAYS_INLINE uint8_t increment(uint8_t x) {
        auto result = static_cast<uint8_t>(x + 1);
        keepCarry(Model::exact ? chipIncrementTable[result] : zeroSignParityTable[result]);
        return result;
    }
    ALWAYS_INLINE uint8_t decrement(uint8_t x) {
        auto result = static_cast<uint8_t>(x - 1);
        keepCarry(Model::exact ? chipDecrementTable[result] : zeroSignParityTable[result]);
        return result;
    }
    ALWAYS_INLINE void keepCarry(uint8_t newFlags) {
        uint8_t cy = flags & flag::carry;
        flags = static_cast<uint8_t>(newFlags | (Model::exact ? cy : cy * (flag::carry | flag::ac)));
    }

    ALWAYS_INLINE int ADDR(Reg r) { addToA(reg(r), 0); return advance(1, 4); }
    ALWAYS_INLINE int ADCR(Reg r) { addToA(reg(r), carry()); return advance(1, 4); }
    ALWAYS_INLINE int SUBR(Reg r) { accumulator = subtractFromA(reg(r), 0); return advance(1, 4); }
    ALWAYS_INLINE int SBBR(Reg r) { accumulator = subtractFromA(reg(r), carry()); return advance(1, 4); }
    ALWAYS_INLINE int ANAR(Reg r) { andWithA(reg(r)); return advance(1, 4); }
    ALWAYS_INLINE int XRAR(Reg r) { accumulate(accumulator ^ reg(r)); return advance(1, 4); }
    ALWAYS_INLINE int ORAR(Reg r) { accumulate(accumulator | reg(r)); return advance(1, 4); }
    ALWAYS_INLINE int CMPR(Reg r) { subtractFromA(reg(r), 0); return advance(1, 4); }

    ALWAYS_INLINE int ADDM() { addToA(M(), 0); return advance(1, 7); }
    ALWAYS_INLINE int ADCM() { addToA(M(), carry()); return advance(1, 7); }
    ALWAYS_INLINE int SUBM() { accumulator = subtractFromA(M(), 0); return advance(1, 7); }
    ALWAYS_INLINE int SBBM() { accumulator = subtractFromA(M(), carry()); return advance(1, 7); }
    ALWAYS_INLINE int ANAM() { andWithA(M()); return advance(1, 7); }
    ALWAYS_INLINE int XRAM() { accumulate(accumulator ^ M()); return advance(1, 7); }
    ALWAYS_INLINE int ORAM() { accumulate(accumulator | M()); return advance(1, 7); }
    ALWAYS_INLINE int CMPM() { subtractFromA(M(), 0); return advance(1, 7); }

    ALWAYS_INLINE int ADI(uint8_t d8) { addToA(d8, 0); return advance(2, 7); }
    ALWAYS_INLINE int ACI(uint8_t d8) { addToA(d8, carry()); return advance(2, 7); }
    ALWAYS_INLINE int SUI(uint8_t d8) { accumulator = subtractFromA(d8, 0); return advance(2, 7); }
    ALWAYS_INLINE int SBI(uint8_t d8) { accumulator = subtractFromA(d8, carry()); return advance(2, 7); }
    ALWAYS_INLINE int ANI(uint8_t d8) { andWithA(d8); return advance(2, 7); }
    ALWAYS_INLINE int XRI(uint8_t d8) { accumulate(accumulator ^ d8); return advance(2, 7); }
    ALWAYS_INLINE int ORI(uint8_t d8) { accumulate(accumulator | d8); return advance(2, 7); }
    ALWAYS_INLINE int CPI(uint8_t d8) { subtractFromA(d8, 0); return advance(2, 7); }

    ALWAYS_INLINE int INRR(Reg r) { setReg(r, increment(reg(r))); return advance(1, 5); }
    ALWAYS_INLINE int DCRR(Reg r) { setReg(r, decrement(reg(r))); return advance(1, 5); }
    ALWAYS_INLINE int INRM() { uint8_t& m = M(); m = increment(m); return advance(1, 10); }
    ALWAYS_INLINE int DCRM() { uint8_t& m = M(); m = decrement(m); return advance(1, 10); }

    ALWAYS_INLINE int INXRP(Pair rp) { load16BitReg(rp, static_cast<uint16_t>(get16BitReg(rp) + 1)); return advance(1, 5); }
    ALWAYS_INLINE int DCXRP(Pair rp) { load16BitReg(rp, static_cast<uint16_t>(get16BitReg(rp) - 1)); return advance(1, 5); }
    ALWAYS_INLINE int INXSP() { sp = static_cast<uint16_t>(sp + 1); return advance(1, 5); }
    ALWAYS_INLINE int DCXSP() { sp = static_cast<uint16_t>(sp - 1); return advance(1, 5); }

    // DAD: HL plus a pair; only CY changes, the carry out of bit 15 (updateFlagsOC's rule).
    ALWAYS_INLINE int addToHL(uint16_t value) {
        uint32_t sum = uint32_t{hl} + value;
        hl = static_cast<uint16_t>(sum);
        flags = static_cast<uint8_t>((flags & ~flag::carry) | (sum > 0xFFFF ? flag::carry : 0));
        return advance(1, 10);
    }
    ALWAYS_INLINE int DADRP(Pair rp) { return addToHL(get16BitReg(rp)); }
    ALWAYS_INLINE int DADSP() { return addToHL(sp); }

    // Decimal adjust. The system's: AC after it is "low digit below 6", and the
    // carry out of the low-digit correction is dropped. The chip's: both
    // corrections are decided from A as it was, and AC is the carry out of bit 3
    // of the correction's addition. Neither ever clears the carry. Z, S and P
    // follow updateFlagsNOCAC's rule.
    ALWAYS_INLINE int DAA() {
        uint8_t value = accumulator;
        bool cy = flags & flag::carry, ac = flags & flag::ac;
        if constexpr (Model::exact) {
            uint8_t low = value & 0x0F, high = value >> 4;
            uint8_t correction = 0;
            if (low > 9 || ac) correction |= 0x06;
            if (high > 9 || cy || (high >= 9 && low > 9)) {
                correction |= 0x60;
                cy = true;
            }
            ac = low + (correction & 0x0F) > 0x0F;
            value = static_cast<uint8_t>(value + correction);
        } else {
            if ((value & 0x0F) > 9 || ac) value = static_cast<uint8_t>(value + 0x06);
            if ((value & 0xF0) > 0x90 || cy) {
                cy = true;
                value = static_cast<uint8_t>(value + 0x60);
            }
            ac = (value & 0x0F) < 6;
        }
        accumulator = value;
        flags = static_cast<uint8_t>(zeroSignParityTable[value] | (cy ? flag::carry : 0) | (ac ? flag::ac : 0));
        return advance(1, 4);
    }

    // Rotates: only CY changes.
    ALWAYS_INLINE int rotate(uint8_t value, uint8_t carryOut) {
        accumulator = value;
        flags = static_cast<uint8_t>((flags & ~flag::carry) | carryOut);
        return advance(1, 4);
    }
    ALWAYS_INLINE int RLC() { uint8_t a = accumulator; return rotate(static_cast<uint8_t>(a << 1 | a >> 7), a >> 7); }
    ALWAYS_INLINE int RRC() { uint8_t a = accumulator; return rotate(static_cast<uint8_t>(a >> 1 | a << 7), a & 1); }
    ALWAYS_INLINE int RAL() { uint8_t a = accumulator; return rotate(static_cast<uint8_t>(a << 1 | carry()), a >> 7); }
    ALWAYS_INLINE int RAR() { uint8_t a = accumulator; return rotate(static_cast<uint8_t>(a >> 1 | carry() << 7), a & 1); }
    ALWAYS_INLINE int CMA() { accumulator = static_cast<uint8_t>(~accumulator); return advance(1, 4); }
    ALWAYS_INLINE int CMC() { flags ^= flag::carry; return advance(1, 4); }
    ALWAYS_INLINE int STC() { flags |= flag::carry; return advance(1, 4); }

    // ----- Branch, stack and machine control
    ALWAYS_INLINE int JMP(uint16_t addr) { pc = addr; return 10; }
    ALWAYS_INLINE int JCON(bool flag, bool condition, uint16_t addr) {
        if (flag == condition) pc = addr;
        else pc = static_cast<uint16_t>(pc + 3);
        return 10;
    }
    ALWAYS_INLINE int CALL(uint16_t addr) {
        push(static_cast<uint16_t>(pc + 3));
        pc = addr;
        return 17;
    }
    ALWAYS_INLINE int CCON(bool flag, uint16_t addr) {
        if (!flag) return advance(3, 11);
        return CALL(addr);
    }
    ALWAYS_INLINE int RET() { pc = pop(); return 10; }
    ALWAYS_INLINE int RCON(bool flag, bool condition) {
        if (flag != condition) return advance(1, 5);
        pc = pop();
        return 11;
    }
    ALWAYS_INLINE int PCHL() { pc = hl; return 5; }
    ALWAYS_INLINE int PUSHRP(Reg rh, Reg) { push(pairOf(rh.slot())); return advance(1, 11); }
    ALWAYS_INLINE int PUSHPSW() { push(static_cast<uint16_t>(accumulator << 8 | flags | flag::one)); return advance(1, 11); }
    ALWAYS_INLINE int POPRP(Reg rh, Reg) { pairOf(rh.slot()) = pop(); return advance(1, 10); }
    ALWAYS_INLINE int POPPSW() {
        uint16_t value = pop();
        accumulator = static_cast<uint8_t>(value >> 8);
        flags = static_cast<uint8_t>(value & (flag::sign | flag::zero | flag::ac | flag::parity | flag::carry));
        return advance(1, 10);
    }
    ALWAYS_INLINE int XTHL() {
        uint16_t top = word(sp);
        setWord(sp, hl);
        hl = top;
        return advance(1, 18);
    }
    ALWAYS_INLINE int SPHL() { sp = hl; return advance(1, 5); }
    // EI's one-instruction delay on the exact 8080 is kept by the one loop that
    // delivers interrupts (the arcade frame), which runs one more instruction when
    // the last one was EI.
    ALWAYS_INLINE int EI() { machine.interruptEnable = true; return advance(1, 4); }
    ALWAYS_INLINE int DI() { machine.interruptEnable = false; return advance(1, 4); }  // the exact 8080 only
    ALWAYS_INLINE int RST(int n) {  // the exact 8080 only
        push(static_cast<uint16_t>(pc + 1));
        pc = static_cast<uint16_t>(8 * n);
        return 11;
    }
    // The system's HLT ends the run. The chip's waits for an interrupt: with
    // interrupts disabled none can come, so that ends the run as well; otherwise pc
    // moves past it and the running loop idles until its next interrupt.
    ALWAYS_INLINE int halt() {
        if (!Model::exact || !machine.interruptEnable) {
            store();
            throw ProcessExit{4, {}};
        }
        return advance(1, 7);
    }

    // Where a stretch ended: `left` cycles still to run (0 or less when they
    // ran out), whether it stopped at an IN or OUT, which it did not run, and
    // the instructions it ran (a program's run does not count them).
    struct Stop {
        int left;
        bool atPort;
        uint32_t executed;
    };
    template <bool Traced, bool Watching>
    static Stop steps(cpu& machine, int left, const WatchedAddresses* watched);

};

// ---------------------------------------------------------------------------
// The step

namespace {
// Upper-case hexadecimal, no prefix, no leading zeros, of a value below 0x10000. Returns the end of the digits.
char* hex(char* to, unsigned value) {
    constexpr const char* digit = "0123456789ABCDEF";
    // Every value in a trace line is a byte or a word: the high byte's digits, then two more.
    if (value >= 0x100) {
        to = hex(to, value >> 8);
        to[0] = digit[(value >> 4) & 0xF], to[1] = digit[value & 0xF];
        return to + 2;
    }
    if (value >= 0x10) *to++ = digit[value >> 4];
    *to++ = digit[value & 0xF];
    return to;
}
}  // namespace

void cpu::unknownOpcode() const {
    char line[48] = "Unknown Opcode: ";
    char* end = hex(line + std::strlen(line), opcode);
    std::memcpy(end, ", PC: ", 6);
    end = hex(end + 6, pc);
    *end++ = '\n';
    out.write(std::string_view(line, static_cast<size_t>(end - line)));
    throw ProcessExit{2, {}};
}

void cpu::fillLatches() {
    opcode = memory[pc];
    byte2 = memory[static_cast<uint16_t>(pc + 1)];
    byte3 = memory[static_cast<uint16_t>(pc + 2)];
    addr = static_cast<uint16_t>(byte3 << 8 | byte2);
}

// The step loop: runs instructions until `left` cycles have run (the arcade's
// frames, a single instruction) or, for a program (Watching), until pc reaches
// a watched address, after at least one instruction; or until it reaches an
// IN or OUT (see Stop). A program's run counts its cycles (the monitor shows
// them) but does not stop for them: the count wraps round in a long run. Every run of
// instructions goes through here: one instruction (execute), the arcade's half
// frames (runCycles) and the programs (runProgram). The trace is chosen once
// per run (stretch), never per instruction.
//
// The opcode map: one place per opcode, which hands the trace its length and
// mnemonic template and runs the handler. Each place then fetches the next
// opcode and jumps straight to its place (GCC's labels as values), so the
// processor predicts each opcode's jump on its own. A handler that takes an
// operand reads its bytes after the opcode itself. The fetch latches are
// filled only where they are seen: all of them for the trace and a single
// step, the opcode when the loop stops (EI's delay, the unknown-opcode report
// and a saved state read it), from the place's own opcode. The 29 opcodes that
// only the exact 8080 executes end the run in the system's model.
template <class Model>
template <bool Traced, bool Watching>
typename Core<Model>::Stop Core<Model>::steps(cpu& machine, int left, const WatchedAddresses* watched) {
    // clang-format off
#define ROW(h) &&op_0x##h##0, &&op_0x##h##1, &&op_0x##h##2, &&op_0x##h##3, &&op_0x##h##4, &&op_0x##h##5, &&op_0x##h##6, &&op_0x##h##7, \
               &&op_0x##h##8, &&op_0x##h##9, &&op_0x##h##A, &&op_0x##h##B, &&op_0x##h##C, &&op_0x##h##D, &&op_0x##h##E, &&op_0x##h##F
    static void* const places[256] = {ROW(0), ROW(1), ROW(2), ROW(3), ROW(4), ROW(5), ROW(6), ROW(7),
                                      ROW(8), ROW(9), ROW(A), ROW(B), ROW(C), ROW(D), ROW(E), ROW(F)};
#undef ROW
    // clang-format on
    Core core(machine);
    uint32_t n = 0;
    // Each place ends here: count the instruction, stop if the run is over (a
    // program's also stops at its watched addresses, the arcade's frames only
    // at a cycle total), else fetch the next opcode and jump to its place.
    // OPCODE is an opcode both processors execute; CHIP_ONLY one that only the
    // exact 8080 executes. (Macros, not lambdas: a lambda holding the core's
    // address would keep the core in memory.) The stop is marked unlikely: it
    // tells GCC that the loop turns many times, and with that it gives the
    // core's fields host registers rather than stack slots.
#define NEXT_INSTRUCTION(code)                                             \
    do {                                                                   \
        if constexpr (!Watching) ++n;                                      \
        if (Watching ? (*watched)[core.pc] : left <= 0) [[unlikely]] {     \
            machine.opcode = code;                                         \
            goto done;                                                     \
        }                                                                  \
        goto* places[machine.memory[core.pc]];                             \
    } while (false)
// The operand of the instruction, for the handlers that take one, and the
// flags that the conditional ones test, as they are before it.
#define D8 core.operand8()
#define D16 core.operand16()
#define zero() core.zero()
#define sign() core.sign()
#define parity() core.parity()
#define carry() core.carry()
// A traced instruction shows the record, every latch filled, before it acts.
#define TRACE(length, mnemonic)                    \
    if constexpr (Traced) {                        \
        core.store();                              \
        machine.fillLatches();                     \
        machine.writeTraceLine(length, mnemonic);  \
    }
#define OPCODE(code, length, mnemonic, handler) \
    op_##code:                                  \
    TRACE(length, mnemonic)                     \
    spend(left, core.handler);                  \
    NEXT_INSTRUCTION(code);
#define CHIP_ONLY(code, length, mnemonic, handler) \
    op_##code:                                     \
    if constexpr (Model::exact) {                  \
        TRACE(length, mnemonic)                    \
        spend(left, core.handler);                 \
        NEXT_INSTRUCTION(code);                    \
    }                                              \
    machine.opcode = code;                         \
    goto unknown;

// IN and OUT end the stretch; its caller runs their handlers, on the record.
#define PORT(code, length, mnemonic, handler) \
    op_##code:                                 \
    TRACE(length, mnemonic)                    \
    machine.opcode = code;                     \
    goto port;
// HLT ends the run, unless the exact 8080 waits for an interrupt.
#define HALT(code, length, mnemonic)                                                  \
    op_##code:                                                                        \
    TRACE(length, mnemonic)                                                           \
    spend(left, core.halt());                                                         \
    if (Watching) {                                  /* programs get no interrupt */  \
        core.store();                                                                 \
        throw ProcessExit{4, {}};                                                     \
    }                                                                                 \
    if (left > 0) left = 0;                          /* idle until the one at the limit */ \
    NEXT_INSTRUCTION(code);

    if (left <= 0) return {left, false, 0};
    goto* places[machine.memory[core.pc]];
    {
#include "opcodes.inc"
    }
#undef HALT
#undef PORT
#undef CHIP_ONLY
#undef OPCODE
#undef NEXT_INSTRUCTION
#undef D8
#undef D16
#undef zero
#undef sign
#undef parity
#undef carry
#undef TRACE

unknown:
    core.store();
    machine.unknownOpcode();
done:
    core.store();
    return {left, false, n};
port:
    core.store();
    return {left, true, n};
}

#undef ALWAYS_INLINE

namespace {
// A single step of a program: every address watched, so that its loop stops after one instruction.
const WatchedAddresses& everyAddress() {
    static const WatchedAddresses* const all = [] {
        static WatchedAddresses addresses;
        for (int a = 0; a <= 0xFFFF; ++a) addresses.set(static_cast<uint16_t>(a));
        return &addresses;
    }();
    return *all;
}

// A stretch of instructions, with the trace chosen once for it, never per instruction.
template <class Model>
int stretch(cpu& machine, int total, int limit, const WatchedAddresses* watched, uint64_t& executed, bool traced) {
    using Run = Core<Model>;
    typename Run::Stop stop{limit - total, false, 0};
    for (;;) {
        if (watched != nullptr) {
            stop = traced ? Run::template steps<true, true>(machine, stop.left, watched)
                          : Run::template steps<false, true>(machine, stop.left, watched);
        } else {
            stop = traced ? Run::template steps<true, false>(machine, stop.left, watched)
                          : Run::template steps<false, false>(machine, stop.left, watched);
        }
        executed += stop.executed;
        if (!stop.atPort) break;
        uint8_t port = machine.memory[static_cast<uint16_t>(machine.pc + 1)];
        spend(stop.left, machine.opcode == 0xDB ? machine.IN(port) : machine.OUT(port));
        ++executed;
        if (watched != nullptr ? (*watched)[machine.pc] : stop.left <= 0) break;
    }
    return static_cast<int>(static_cast<unsigned>(limit) - static_cast<unsigned>(stop.left));  // wraps as spend does
}
}  // namespace

template <class Model>
int cpu::runSteps(int total, int limit, const WatchedAddresses* watched, uint64_t& executed, bool traced) {
    if (debugger != nullptr) [[unlikely]]
        return debugSteps<Model>(total, limit, watched, executed, traced);
    return stretch<Model>(*this, total, limit, watched, executed, traced);
}

// A debugged run: one instruction at a time, the debugger asked around each.
template <class Model>
int cpu::debugSteps(int total, int limit, const WatchedAddresses* watched, uint64_t& executed, bool traced) {
    do {
        debugger->beforeInstruction(*this);
        int before = total;
        total = stretch<Model>(*this, total, total + 1, watched != nullptr ? &everyAddress() : nullptr, executed,
                               traced || debugger->tracing());
        if (Model::exact && opcode == 0x76) total = std::max(total, limit);  // a HLT idles until the interrupt
        debugger->afterInstruction(*this, total - before);
    } while (total < limit && (watched == nullptr || !(*watched)[pc]));
    return total;
}

template <class Model>
int cpu::execute() {
    fillLatches();  // one instruction on its own shows its latches, as the defined step does
    uint64_t executed = 0;
    return runSteps<Model>(0, 1, nullptr, executed, settings.debug);
}

template int cpu::execute<TarvokModel>();
template int cpu::execute<Intel8080>();

template <class Model>
int runCycles(cpu& machine, int totalCycles, int limit, uint64_t& executed, bool traced) {
    totalCycles = machine.runSteps<Model>(totalCycles, limit, nullptr, executed, traced);
    if constexpr (Model::exact) {
        // EI takes effect after the instruction that follows it.
        if (machine.opcode == 0xFB) totalCycles = machine.runSteps<Model>(totalCycles, totalCycles + 1, nullptr, executed, traced);
    }
    return totalCycles;
}

template int runCycles<TarvokModel>(cpu&, int, int, uint64_t&, bool);
template int runCycles<Intel8080>(cpu&, int, int, uint64_t&, bool);

std::atomic<bool> runAttention{false};

template <class Model>
void runUntilWatched(cpu& machine, const WatchedAddresses& watched) {
    uint64_t executed = 0;
    // A stretch ends at a watched address; under the monitor also after 2^30
    // cycles, so that the monitor's cycle total cannot overflow.
    do machine.runSteps<Model>(0, 1 << 30, &watched, executed, settings.debug);
    while (!watched[machine.pc]);
}

template void runUntilWatched<TarvokModel>(cpu&, const WatchedAddresses&);
template void runUntilWatched<Intel8080>(cpu&, const WatchedAddresses&);

// ---------------------------------------------------------------------------
// The trace

void cpu::trace(int bytes, const char* mnemonic) const {
    if (!settings.debug) return;
    writeTraceLine(bytes, mnemonic);
}

namespace {
// Writes `text` left-aligned in a field of `width`; longer text is never cut.
char* field(char* to, const char* text, const char* end, int width) {
    int length = static_cast<int>(end - text);
    std::memcpy(to, text, static_cast<size_t>(length));
    to += length;
    for (; length < width; ++length) *to++ = ' ';
    return to;
}

}  // namespace

// Only reached with -d, so building text here is fine; it still avoids the heap
// because tracing the arcade writes tens of megabytes per second.
// Inlined into the trace's writer, which runs tens of millions of times a second.
[[gnu::always_inline]] inline size_t cpu::formatTraceLine(char* line, int bytes, const char* mnemonic, uint8_t op,
                                                          uint8_t b2, uint8_t b3) const {
    // Fill the template. Keys are replaced in the order d8, d16, addr, a..l, sp;
    // no two keys overlap in a way that makes one left-to-right scan (taking
    // the longer key first at each position) differ from that sequence.
    char filled[64];
    char* f = filled;
    for (const char* t = mnemonic; *t != '\0';) {
        switch (*t) {
            case 'd':
                if (t[1] == '8') {
                    f = hex(f, b2), t += 2;
                } else if (t[1] == '1' && t[2] == '6') {
                    f = hex(hex(f, b3), b2), t += 3;
                } else {
                    f = hex(f, regs["d"]), t += 1;
                }
                continue;
            case 'a':
                if (t[1] == 'd' && t[2] == 'd' && t[3] == 'r') {
                    f = hex(hex(f, b3), b2), t += 4;
                } else {
                    f = hex(f, regs["a"]), t += 1;
                }
                continue;
            case 'b': f = hex(f, regs["b"]), t += 1; continue;
            case 'c': f = hex(f, regs["c"]), t += 1; continue;
            case 'e': f = hex(f, regs["e"]), t += 1; continue;
            case 'h': f = hex(f, regs["h"]), t += 1; continue;
            case 'l': f = hex(f, regs["l"]), t += 1; continue;
            case 's':
                if (t[1] == 'p') {
                    f = hex(f, sp), t += 2;
                    continue;
                }
                break;
            default: break;
        }
        *f++ = *t++;
    }

    // Every field before the mnemonic fits its width, so each value has a fixed
    // place in the line: copy the labels and spaces once, then fill in digits.
    static constexpr std::string_view blank =
        "A:   C:   P:   S:   Z:   BC:     DE:     HL:     SP:                          ";
    static_assert(blank.size() == 78);
    std::memcpy(line, blank.data(), blank.size());
    hex(line + 2, regs["a"]);
    line[7] = carry ? '1' : '0';
    line[12] = parity ? '1' : '0';
    line[17] = sign ? '1' : '0';
    line[22] = zero ? '1' : '0';
    hex(line + 28, get16BitReg("bc"));
    hex(line + 36, get16BitReg("de"));
    hex(line + 44, get16BitReg("hl"));
    hex(line + 52, sp);
    hex(line + 58, pc);
    hex(line + 63, op);
    if (bytes >= 2) hex(line + 68, b2);
    if (bytes >= 3) hex(line + 73, b3);
    char* l = field(line + 78, filled, f, 9);
    *l++ = '\n';
    return static_cast<size_t>(l - line);
}

// Formatted straight into the output buffer: no copy of the line.
void cpu::writeTraceLine(int bytes, const char* mnemonic) const {
    char* line = out.reserve(160);
    out.commit(formatTraceLine(line, bytes, mnemonic, opcode, byte2, byte3));
}

size_t cpu::traceLine(char* line, int bytes, const char* mnemonic, uint8_t op, uint8_t b2, uint8_t b3) const {
    return formatTraceLine(line, bytes, mnemonic, op, b2, b3);
}

#define OPCODE(code, length, mnemonic, handler) {length, mnemonic, false},
#define PORT(code, length, mnemonic, handler) {length, mnemonic, false},
#define CHIP_ONLY(code, length, mnemonic, handler) {length, mnemonic, true},
#define HALT(code, length, mnemonic) {length, mnemonic, false},
const OpcodeInfo opcodeTable[256] = {
#include "opcodes.inc"
};
#undef HALT
#undef PORT
#undef CHIP_ONLY
#undef OPCODE
