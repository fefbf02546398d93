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
constexpr int romPipeWaitMilliseconds = 10000;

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
    // Without O_NONBLOCK, opening a FIFO that no program writes to would wait forever.
    int fd;
    do fd = ::open(romPath, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) throw romFailure("open", romPath, errno);
    struct stat file {};
    if (::fstat(fd, &file) == 0 && S_ISFIFO(file.st_mode)) {
        // A pipe gets a while for its first bytes, then the one read as for any file.
        pollfd p{fd, POLLIN, 0};
        int ready;
        do ready = ::poll(&p, 1, romPipeWaitMilliseconds);
        while (ready < 0 && errno == EINTR);
        if (ready == 0) {
            ::close(fd);
            throw ProcessExit{2, std::string("tarvok: read ") + romPath + ": nothing to read within " +
                                     std::to_string(romPipeWaitMilliseconds / 1000) +
                                     " seconds (a pipe that no program writes to?)"};
        }
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);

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
    out.write(std::to_string(count));
    out.write(" bytes loaded into memory\n");
}

// ---------------------------------------------------------------------------
// Flag rules. Z, S and P look at the low 8 bits of the value only.

namespace {
struct LowByteFlags {
    bool zero, sign, parity;
};
// Z, S and P of every byte value, looked up rather than computed.
constexpr std::array<LowByteFlags, 256> lowByteFlagTable = [] {
    std::array<LowByteFlags, 256> table{};
    for (int v = 0; v < 256; ++v)
        table[v] = {v == 0, (v & 0x80) != 0, (std::popcount(static_cast<unsigned>(v)) & 1) == 0};
    return table;
}();
inline LowByteFlags lowByteFlags(int16_t value) { return lowByteFlagTable[static_cast<uint8_t>(value)]; }
}  // namespace

void cpu::updateFlags(int16_t value) {
    auto f = lowByteFlags(value);
    zero = f.zero, sign = f.sign, parity = f.parity;
    carry = value > 255 || value < 0;
    ac = carry;
}

void cpu::updateFlagsNOC(int16_t value) {
    auto f = lowByteFlags(value);
    zero = f.zero, sign = f.sign, parity = f.parity;
    ac = carry;
}

void cpu::updateFlagsNOCAC(int16_t value) {
    auto f = lowByteFlags(value);
    zero = f.zero, sign = f.sign, parity = f.parity;
}

void cpu::updateFlagsOC(uint32_t value) { carry = value > 0xFFFF; }

uint8_t cpu::flagByte() const {
    return static_cast<uint8_t>(sign << 7 | zero << 6 | ac << 4 | parity << 2 | 0x02 | carry);
}

void cpu::setFlagsFromByte(uint8_t flags) {
    carry = flags & 0x01;
    ac = flags & 0x10;
    parity = flags & 0x04;
    zero = flags & 0x40;
    sign = flags & 0x80;
}

// ---------------------------------------------------------------------------
// Shared steps of the handlers

int cpu::advance(int length, int cycles) {
    pc = static_cast<uint16_t>(pc + length);
    return cycles;
}

// The accumulator instructions: A takes the low 8 bits, the flag rule the whole result.
void cpu::accumulate(int16_t result) {
    regs["a"] = static_cast<uint8_t>(result);
    updateFlags(result);
}

void cpu::push(uint16_t value) {
    memory[static_cast<uint16_t>(sp - 1)] = static_cast<uint8_t>(value >> 8);
    memory[static_cast<uint16_t>(sp - 2)] = static_cast<uint8_t>(value);
    sp = static_cast<uint16_t>(sp - 2);
}

uint16_t cpu::pop() {
    uint16_t value = static_cast<uint16_t>(memory[static_cast<uint16_t>(sp + 1)] << 8 | memory[sp]);
    sp = static_cast<uint16_t>(sp + 2);
    return value;
}

// ---------------------------------------------------------------------------
// Data transfer

int cpu::NOP() { return advance(1, 4); }
int cpu::MOVR1R2(Reg r1, Reg r2) { regs[r1] = regs[r2]; return advance(1, 5); }
int cpu::MOVRM(Reg r) { regs[r] = M(); return advance(1, 7); }
int cpu::MOVMR(Reg r) { M() = regs[r]; return advance(1, 7); }
int cpu::MVIRD8(Reg r, uint8_t d8) { regs[r] = d8; return advance(2, 7); }
int cpu::MVIMD8(uint8_t d8) { M() = d8; return advance(2, 10); }
int cpu::LXIRPD16(Reg rh, Reg rl, uint16_t d16) { regs[rh] = static_cast<uint8_t>(d16 >> 8); regs[rl] = static_cast<uint8_t>(d16); return advance(3, 10); }
int cpu::LXISPD16(uint16_t d16) { sp = d16; return advance(3, 10); }
int cpu::STAADDR(uint16_t addr) { memory[addr] = regs["a"]; return advance(3, 13); }
int cpu::LDAADDR(uint16_t addr) { regs["a"] = memory[addr]; return advance(3, 13); }

int cpu::SHLDADDR(uint16_t addr) {
    memory[addr] = regs["l"];
    memory[static_cast<uint16_t>(addr + 1)] = regs["h"];
    return advance(3, 16);
}

int cpu::LHLDADDR(uint16_t addr) {
    regs["l"] = memory[addr];
    regs["h"] = memory[static_cast<uint16_t>(addr + 1)];
    return advance(3, 16);
}

int cpu::LDAXRP(Pair rp) { regs["a"] = memory[get16BitReg(rp)]; return advance(1, 7); }
int cpu::STAXRP(Pair rp) { memory[get16BitReg(rp)] = regs["a"]; return advance(1, 7); }

template <class Model>
int cpu::XCHG() {
    uint16_t de = get16BitReg("de"), hl = get16BitReg("hl");
    load16BitReg("de", hl);
    load16BitReg("hl", de);
    return advance(1, Model::exact ? 4 : 5);  // the system's model counts 5
}

// ---------------------------------------------------------------------------
// Arithmetic and logic. Operands are zero-extended into a signed 16-bit result;
// the flag rules see the whole result. Where the exact 8080 differs, its rule
// for the auxiliary carry follows the system's.

namespace {
inline int16_t wide(uint8_t v) { return static_cast<int16_t>(v); }
}  // namespace

template <class Model>
void cpu::addToA(uint8_t x, uint8_t carryIn) {
    uint8_t a = regs["a"];
    accumulate(static_cast<int16_t>(wide(a) + x + carryIn));  // AC = CY
    if constexpr (Model::exact) ac = (a & 0x0F) + (x & 0x0F) + carryIn > 0x0F;  // carry out of bit 3
}

// Subtractions and compares; returns the result for the caller to store or not.
template <class Model>
int16_t cpu::subtractFromA(uint8_t x, uint8_t borrowIn) {
    uint8_t a = regs["a"];
    auto result = static_cast<int16_t>(wide(a) - x - borrowIn);
    updateFlags(result);  // AC = CY
    // The chip adds the complement: AC is the carry out of bit 3 of that addition.
    if constexpr (Model::exact) ac = (a & 0x0F) + (~x & 0x0F) + (1 - borrowIn) > 0x0F;
    return result;
}

template <class Model>
void cpu::andWithA(uint8_t x) {
    uint8_t a = regs["a"];
    accumulate(a & x);  // CY and AC false
    if constexpr (Model::exact) ac = ((a | x) & 0x08) != 0;
}

template <class Model>
uint8_t cpu::increment(uint8_t x) {
    int16_t result = wide(x) + 1;
    updateFlagsNOC(result);  // AC = CY
    if constexpr (Model::exact) ac = (result & 0x0F) == 0;
    return static_cast<uint8_t>(result);
}

template <class Model>
uint8_t cpu::decrement(uint8_t x) {
    int16_t result = wide(x) - 1;
    updateFlagsNOC(result);  // AC = CY
    if constexpr (Model::exact) ac = (result & 0x0F) != 0x0F;  // x + 0xFF carries out of bit 3 unless x's low digit is 0
    return static_cast<uint8_t>(result);
}

template <class Model> int cpu::ADDR(Reg r) { addToA<Model>(regs[r], 0); return advance(1, 4); }
template <class Model> int cpu::ADCR(Reg r) { addToA<Model>(regs[r], carry); return advance(1, 4); }
template <class Model> int cpu::SUBR(Reg r) { regs["a"] = static_cast<uint8_t>(subtractFromA<Model>(regs[r], 0)); return advance(1, 4); }
template <class Model> int cpu::SBBR(Reg r) { regs["a"] = static_cast<uint8_t>(subtractFromA<Model>(regs[r], carry)); return advance(1, 4); }
template <class Model> int cpu::ANAR(Reg r) { andWithA<Model>(regs[r]); return advance(1, 4); }
int cpu::XRAR(Reg r) { accumulate(regs["a"] ^ regs[r]); return advance(1, 4); }
int cpu::ORAR(Reg r) { accumulate(regs["a"] | regs[r]); return advance(1, 4); }
template <class Model> int cpu::CMPR(Reg r) { subtractFromA<Model>(regs[r], 0); return advance(1, 4); }

template <class Model> int cpu::ADDM() { addToA<Model>(M(), 0); return advance(1, 7); }
template <class Model> int cpu::ADCM() { addToA<Model>(M(), carry); return advance(1, 7); }
template <class Model> int cpu::SUBM() { regs["a"] = static_cast<uint8_t>(subtractFromA<Model>(M(), 0)); return advance(1, 7); }
template <class Model> int cpu::SBBM() { regs["a"] = static_cast<uint8_t>(subtractFromA<Model>(M(), carry)); return advance(1, 7); }
template <class Model> int cpu::ANAM() { andWithA<Model>(M()); return advance(1, 7); }
int cpu::XRAM() { accumulate(regs["a"] ^ M()); return advance(1, 7); }
int cpu::ORAM() { accumulate(regs["a"] | M()); return advance(1, 7); }
template <class Model> int cpu::CMPM() { subtractFromA<Model>(M(), 0); return advance(1, 7); }

template <class Model> int cpu::ADI(uint8_t d8) { addToA<Model>(d8, 0); return advance(2, 7); }
template <class Model> int cpu::ACI(uint8_t d8) { addToA<Model>(d8, carry); return advance(2, 7); }
template <class Model> int cpu::SUI(uint8_t d8) { regs["a"] = static_cast<uint8_t>(subtractFromA<Model>(d8, 0)); return advance(2, 7); }
template <class Model> int cpu::SBI(uint8_t d8) { regs["a"] = static_cast<uint8_t>(subtractFromA<Model>(d8, carry)); return advance(2, 7); }
template <class Model> int cpu::ANI(uint8_t d8) { andWithA<Model>(d8); return advance(2, 7); }
int cpu::XRI(uint8_t d8) { accumulate(regs["a"] ^ d8); return advance(2, 7); }
int cpu::ORI(uint8_t d8) { accumulate(regs["a"] | d8); return advance(2, 7); }
template <class Model> int cpu::CPI(uint8_t d8) { subtractFromA<Model>(d8, 0); return advance(2, 7); }

template <class Model> int cpu::INRR(Reg r) { regs[r] = increment<Model>(regs[r]); return advance(1, 5); }
template <class Model> int cpu::DCRR(Reg r) { regs[r] = decrement<Model>(regs[r]); return advance(1, 5); }
template <class Model> int cpu::INRM() { uint8_t& m = M(); m = increment<Model>(m); return advance(1, 10); }
template <class Model> int cpu::DCRM() { uint8_t& m = M(); m = decrement<Model>(m); return advance(1, 10); }

int cpu::INXRP(Pair rp) { load16BitReg(rp, static_cast<uint16_t>(get16BitReg(rp) + 1)); return advance(1, 5); }
int cpu::DCXRP(Pair rp) { load16BitReg(rp, static_cast<uint16_t>(get16BitReg(rp) - 1)); return advance(1, 5); }
int cpu::INXSP() { sp = static_cast<uint16_t>(sp + 1); return advance(1, 5); }
int cpu::DCXSP() { sp = static_cast<uint16_t>(sp - 1); return advance(1, 5); }

int cpu::DADRP(Pair rp) {
    uint32_t sum = uint32_t{get16BitReg("hl")} + get16BitReg(rp);
    load16BitReg("hl", static_cast<uint16_t>(sum));
    updateFlagsOC(sum);
    return advance(1, 10);
}

int cpu::DADSP() {
    uint32_t sum = uint32_t{get16BitReg("hl")} + sp;
    load16BitReg("hl", static_cast<uint16_t>(sum));
    updateFlagsOC(sum);
    return advance(1, 10);
}

// Decimal adjust. The system's: AC after it is "low digit below 6", and the
// carry out of the low-digit correction is dropped. The chip's: both
// corrections are decided from A as it was, and AC is the carry out of bit 3
// of the correction's addition. Neither ever clears the carry.
template <class Model>
int cpu::DAA() {
    uint8_t accumulatorValue = regs["a"];
    if constexpr (Model::exact) {
        uint8_t low = accumulatorValue & 0x0F, high = accumulatorValue >> 4;
        uint8_t correction = 0;
        if (low > 9 || ac) correction |= 0x06;
        if (high > 9 || carry || (high >= 9 && low > 9)) {
            correction |= 0x60;
            carry = true;
        }
        ac = low + (correction & 0x0F) > 0x0F;
        accumulatorValue = static_cast<uint8_t>(accumulatorValue + correction);
    } else {
        if ((accumulatorValue & 0x0F) > 9 || ac) accumulatorValue = static_cast<uint8_t>(accumulatorValue + 0x06);
        if ((accumulatorValue & 0xF0) > 0x90 || carry) {
            carry = true;
            accumulatorValue = static_cast<uint8_t>(accumulatorValue + 0x60);
        }
        ac = (accumulatorValue & 0x0F) < 6;
    }
    regs["a"] = accumulatorValue;
    updateFlagsNOCAC(accumulatorValue);
    return advance(1, 4);
}

int cpu::RLC() {
    uint8_t accumulatorValue = regs["a"];
    uint8_t highOrderBit = accumulatorValue >> 7;
    regs["a"] = static_cast<uint8_t>(accumulatorValue << 1 | highOrderBit);
    carry = highOrderBit;
    return advance(1, 4);
}

int cpu::RRC() {
    uint8_t accumulatorValue = regs["a"];
    uint8_t lowOrderBit = accumulatorValue & 1;
    regs["a"] = static_cast<uint8_t>(accumulatorValue >> 1 | lowOrderBit << 7);
    carry = lowOrderBit;
    return advance(1, 4);
}

int cpu::RAL() {
    uint8_t cy = carry;
    uint8_t accumulatorValue = regs["a"];
    regs["a"] = static_cast<uint8_t>(accumulatorValue << 1 | cy);
    carry = accumulatorValue >> 7;
    return advance(1, 4);
}

int cpu::RAR() {
    uint8_t cy = carry;
    uint8_t accumulatorValue = regs["a"];
    regs["a"] = static_cast<uint8_t>(accumulatorValue >> 1 | cy << 7);
    carry = accumulatorValue & 1;
    return advance(1, 4);
}

int cpu::CMA() { regs["a"] = static_cast<uint8_t>(~regs["a"]); return advance(1, 4); }
int cpu::CMC() { carry = !carry; return advance(1, 4); }
int cpu::STC() { carry = true; return advance(1, 4); }

// ---------------------------------------------------------------------------
// Branch, stack and machine control

int cpu::JMP(uint16_t addr) { pc = addr; return 10; }

int cpu::JCON(bool flag, bool condition, uint16_t addr) {
    if (flag == condition) pc = addr;
    else pc = static_cast<uint16_t>(pc + 3);
    return 10;
}

int cpu::CALL(uint16_t addr) {
    push(static_cast<uint16_t>(pc + 3));
    pc = addr;
    return 17;
}

int cpu::CCON(bool flag, uint16_t addr) {
    if (!flag) return advance(3, 11);
    push(static_cast<uint16_t>(pc + 3));
    pc = addr;
    return 17;
}

int cpu::RET() { pc = pop(); return 10; }

int cpu::RCON(bool flag, bool condition) {
    if (flag != condition) return advance(1, 5);
    pc = pop();
    return 11;
}

int cpu::PCHL() { pc = get16BitReg("hl"); return 5; }

int cpu::PUSHRP(Reg rh, Reg rl) {
    memory[static_cast<uint16_t>(sp - 1)] = regs[rh];
    memory[static_cast<uint16_t>(sp - 2)] = regs[rl];
    sp = static_cast<uint16_t>(sp - 2);
    return advance(1, 11);
}

int cpu::PUSHPSW() {
    memory[static_cast<uint16_t>(sp - 2)] = flagByte();
    memory[static_cast<uint16_t>(sp - 1)] = regs["a"];
    sp = static_cast<uint16_t>(sp - 2);
    return advance(1, 11);
}

int cpu::POPRP(Reg rh, Reg rl) {
    regs[rl] = memory[sp];
    regs[rh] = memory[static_cast<uint16_t>(sp + 1)];
    sp = static_cast<uint16_t>(sp + 2);
    return advance(1, 10);
}

int cpu::POPPSW() {
    setFlagsFromByte(memory[sp]);
    regs["a"] = memory[static_cast<uint16_t>(sp + 1)];
    sp = static_cast<uint16_t>(sp + 2);
    return advance(1, 10);
}

int cpu::XTHL() {
    uint8_t tempL = regs["l"], tempH = regs["h"];
    uint16_t above = static_cast<uint16_t>(sp + 1);
    regs["l"] = memory[sp];
    regs["h"] = memory[above];
    memory[sp] = tempL;
    memory[above] = tempH;
    return advance(1, 18);
}

int cpu::SPHL() { sp = get16BitReg("hl"); return advance(1, 5); }
// EI's one-instruction delay on the exact 8080 is kept by the one loop that
// delivers interrupts (the arcade frame), which runs one more instruction when
// the last one was EI.
int cpu::EI() { interruptEnable = true; return advance(1, 4); }
int cpu::DI() { interruptEnable = false; return advance(1, 4); }

int cpu::RST(int n) {
    push(static_cast<uint16_t>(pc + 1));
    pc = static_cast<uint16_t>(8 * n);
    return 11;
}

// The system's HLT ends the run. The chip's waits for an interrupt: with
// interrupts disabled none can come, so that ends the run as well; otherwise pc
// moves past it and the running loop idles until its next interrupt.
template <class Model>
int cpu::halt() {
    if (!Model::exact || !interruptEnable) throw ProcessExit{4, {}};
    return advance(1, 7);
}
int cpu::IN(uint8_t port) { portsIN(port); return advance(2, 10); }
int cpu::OUT(uint8_t port) { portsOUT(port); return advance(2, 10); }

void cpu::executeInterrupt(uint8_t interruptNumber) {
    if (!interruptEnable) return;  // the request is lost, not held
    if (interruptNumber != 1 && interruptNumber != 2) return;
    push(pc);
    pc = interruptNumber == 1 ? 0x0008 : 0x0010;
    interruptEnable = false;
}

// ---------------------------------------------------------------------------
// The step

namespace {
// Upper-case hexadecimal, no prefix, no leading zeros. Returns the end of the digits.
char* hex(char* to, unsigned value) {
    char digits[8];
    int n = 0;
    do {
        digits[n++] = "0123456789ABCDEF"[value & 0xF];
        value >>= 4;
    } while (value != 0);
    while (n > 0) *to++ = digits[--n];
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

// Reads the instruction at pc: returns its opcode (kept in the opcode latch,
// which EI's delay and the unknown-opcode report read) and gives pc in `p` and
// its operand bytes in `operand`. The other latches are filled only where they
// are seen (the trace, a single step): storing them for every instruction
// cost more than the handlers' reading their operand from a register. Read
// into locals first: a store through a byte may alias anything, which would
// make the compiler reload pc after each.
inline uint8_t cpu::fetch(uint16_t& p, uint16_t& operand) {
    p = pc;
    uint8_t op, b2, b3;
    if (std::endian::native == std::endian::little && p <= 0xFFFC) [[likely]] {
        uint32_t word;  // one read for the three bytes
        std::memcpy(&word, &memory[p], sizeof word);
        op = static_cast<uint8_t>(word), b2 = static_cast<uint8_t>(word >> 8), b3 = static_cast<uint8_t>(word >> 16);
    } else {
        op = memory[p], b2 = memory[static_cast<uint16_t>(p + 1)], b3 = memory[static_cast<uint16_t>(p + 2)];
    }
    opcode = op;
    operand = static_cast<uint16_t>(b3 << 8 | b2);
    return op;
}

void cpu::fillLatches() {
    opcode = memory[pc];
    byte2 = memory[static_cast<uint16_t>(pc + 1)];
    byte3 = memory[static_cast<uint16_t>(pc + 2)];
    addr = static_cast<uint16_t>(byte3 << 8 | byte2);
}

// The step loop: runs instructions from the cycle total `total` until it
// reaches `limit` or, for a program (`watched` given), until pc reaches a
// watched address, after at least one instruction; counts them in `executed`
// and returns the new total. Every run of instructions goes through here: one
// instruction (execute), the arcade's half frames (runCycles) and the programs
// (runProgram). The trace is chosen once per run (runSteps), never per
// instruction.
//
// The opcode map: one place per opcode, which hands the trace its length and
// mnemonic template and runs the handler. Each place then fetches the next
// instruction and jumps straight to its place (GCC's labels as values), so the
// processor predicts each opcode's jump on its own. The 29 opcodes that only the
// exact 8080 executes end the run in the system's model.
template <class Model, bool Traced, bool Watching>
int cpu::steps(int total, int limit, const WatchedAddresses* watched, uint64_t& executed) {
    // clang-format off
#define ROW(h) &&op_0x##h##0, &&op_0x##h##1, &&op_0x##h##2, &&op_0x##h##3, &&op_0x##h##4, &&op_0x##h##5, &&op_0x##h##6, &&op_0x##h##7, \
               &&op_0x##h##8, &&op_0x##h##9, &&op_0x##h##A, &&op_0x##h##B, &&op_0x##h##C, &&op_0x##h##D, &&op_0x##h##E, &&op_0x##h##F
    static void* const places[256] = {ROW(0), ROW(1), ROW(2), ROW(3), ROW(4), ROW(5), ROW(6), ROW(7),
                                      ROW(8), ROW(9), ROW(A), ROW(B), ROW(C), ROW(D), ROW(E), ROW(F)};
#undef ROW
    // clang-format on
    uint64_t n = 0;
    // pc as the fetch read it. Each place first stores it back into pc: the
    // store costs nothing that anyone waits for, and after it the compiler
    // knows pc without reading it from memory, so the chain from one pc to the
    // next stays in a register. (Without it a game frame takes 1.5 times as long.)
    uint16_t at, operand;
    auto countCycles = [&](int cycles) { total += cycles; };
    // A program's run (Watching) also stops at its watched addresses; the arcade's frames only at a cycle total.
    auto finished = [&] {
        if constexpr (Watching) return total >= limit || (*watched)[pc];
        else return total >= limit;
    };

    // After each instruction: count it, stop if the run is over, else fetch the
    // next and jump to its place. OPCODE is an opcode both processors execute;
    // CHIP_ONLY one that only the exact 8080 executes.
#define NEXT_INSTRUCTION                  \
    do {                                  \
        ++n;                              \
        if (finished()) goto done;        \
        goto* places[fetch(at, operand)]; \
    } while (false)
// The operand of the instruction, for the handlers that take one.
#define D8 static_cast<uint8_t>(operand)
#define D16 operand
// A traced instruction fills every latch, as the trace line shows them.
#define TRACE(length, mnemonic)                                                \
    if constexpr (Traced) {                                                    \
        byte2 = static_cast<uint8_t>(operand);                                 \
        byte3 = static_cast<uint8_t>(operand >> 8);                            \
        addr = operand;                                                        \
        writeTraceLine(length, mnemonic);                                      \
    }
#define OPCODE(code, length, mnemonic, handler) \
    op_##code:                                  \
    pc = at;                                    \
    TRACE(length, mnemonic)                     \
    countCycles(handler);                       \
    NEXT_INSTRUCTION;
#define CHIP_ONLY(code, length, mnemonic, handler) \
    op_##code:                                     \
    pc = at;                                       \
    if constexpr (Model::exact) {                  \
        TRACE(length, mnemonic)                    \
        countCycles(handler);                      \
        NEXT_INSTRUCTION;                          \
    }                                              \
    goto unknown;

// HLT ends the run, unless the exact 8080 waits for an interrupt.
#define HALT(code, length, mnemonic)                                                        \
    op_##code:                                                                              \
    pc = at;                                                                                \
    TRACE(length, mnemonic)                                                                 \
    countCycles(halt<Model>());                                                             \
    if (Watching) throw ProcessExit{4, {}};          /* programs get no interrupt */        \
    if (total < limit) total = limit;                 /* idle until the one at the limit */ \
    NEXT_INSTRUCTION;

    if (total >= limit) return total;
    goto* places[fetch(at, operand)];
    {
#include "opcodes.inc"
    }
#undef HALT
#undef CHIP_ONLY
#undef OPCODE
#undef NEXT_INSTRUCTION
#undef D8
#undef D16
#undef TRACE

unknown:
    executed += n;
    unknownOpcode();
done:
    executed += n;
    return total;
}

// The step loop with the trace chosen once for the run.
template <class Model>
int cpu::runSteps(int total, int limit, const WatchedAddresses* watched, uint64_t& executed, bool traced) {
    if (debugger != nullptr) [[unlikely]]
        return debugSteps<Model>(total, limit, watched, executed, traced);
    if (watched != nullptr) {
        if (traced) return steps<Model, true, true>(total, limit, watched, executed);
        return steps<Model, false, true>(total, limit, watched, executed);
    }
    if (traced) return steps<Model, true, false>(total, limit, watched, executed);
    return steps<Model, false, false>(total, limit, watched, executed);
}

// A debugged run: one instruction at a time, the debugger asked around each.
template <class Model>
int cpu::debugSteps(int total, int limit, const WatchedAddresses* watched, uint64_t& executed, bool traced) {
    do {
        debugger->beforeInstruction(*this);
        int before = total;
        bool tracing = traced || debugger->tracing();
        if (watched != nullptr) {
            total = tracing ? steps<Model, true, true>(total, total + 1, watched, executed)
                            : steps<Model, false, true>(total, total + 1, watched, executed);
        } else {
            total = tracing ? steps<Model, true, false>(total, total + 1, watched, executed)
                            : steps<Model, false, false>(total, total + 1, watched, executed);
        }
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

template <class Model>
void runUntilWatched(cpu& machine, const WatchedAddresses& watched) {
    uint64_t executed = 0;
    // In stretches of at most 2^30 cycles, so that the count cannot overflow.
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

void cpu::writeTraceLine(int bytes, const char* mnemonic) const {
    char line[160];
    size_t length = formatTraceLine(line, bytes, mnemonic, opcode, byte2, byte3);
    out.write(std::string_view(line, length));
}

size_t cpu::traceLine(char* line, int bytes, const char* mnemonic, uint8_t op, uint8_t b2, uint8_t b3) const {
    return formatTraceLine(line, bytes, mnemonic, op, b2, b3);
}

#define OPCODE(code, length, mnemonic, handler) {length, mnemonic, false},
#define CHIP_ONLY(code, length, mnemonic, handler) {length, mnemonic, true},
#define HALT(code, length, mnemonic) {length, mnemonic, false},
const OpcodeInfo opcodeTable[256] = {
#include "opcodes.inc"
};
#undef HALT
#undef CHIP_ONLY
#undef OPCODE
