#include "8080.hpp"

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
int cpu::MVIRD8(Reg r) { regs[r] = byte2; return advance(2, 7); }
int cpu::MVIMD8() { M() = byte2; return advance(2, 10); }
int cpu::LXIRPD16(Reg rh, Reg rl) { regs[rh] = byte3; regs[rl] = byte2; return advance(3, 10); }
int cpu::LXISPD16() { sp = addr; return advance(3, 10); }
int cpu::STAADDR() { memory[addr] = regs["a"]; return advance(3, 13); }
int cpu::LDAADDR() { regs["a"] = memory[addr]; return advance(3, 13); }

int cpu::SHLDADDR() {
    memory[addr] = regs["l"];
    memory[static_cast<uint16_t>(addr + 1)] = regs["h"];
    return advance(3, 16);
}

int cpu::LHLDADDR() {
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

template <class Model> int cpu::ADI() { addToA<Model>(byte2, 0); return advance(2, 7); }
template <class Model> int cpu::ACI() { addToA<Model>(byte2, carry); return advance(2, 7); }
template <class Model> int cpu::SUI() { regs["a"] = static_cast<uint8_t>(subtractFromA<Model>(byte2, 0)); return advance(2, 7); }
template <class Model> int cpu::SBI() { regs["a"] = static_cast<uint8_t>(subtractFromA<Model>(byte2, carry)); return advance(2, 7); }
template <class Model> int cpu::ANI() { andWithA<Model>(byte2); return advance(2, 7); }
int cpu::XRI() { accumulate(regs["a"] ^ byte2); return advance(2, 7); }
int cpu::ORI() { accumulate(regs["a"] | byte2); return advance(2, 7); }
template <class Model> int cpu::CPI() { subtractFromA<Model>(byte2, 0); return advance(2, 7); }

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

int cpu::JMP() { pc = addr; return 10; }

int cpu::JCON(bool flag, bool condition) {
    if (flag == condition) pc = addr;
    else pc = static_cast<uint16_t>(pc + 3);
    return 10;
}

int cpu::CALL() {
    push(static_cast<uint16_t>(pc + 3));
    pc = addr;
    return 17;
}

int cpu::CCON(bool flag) {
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
int cpu::IN() { portsIN(byte2); return advance(2, 10); }
int cpu::OUT() { portsOUT(byte2); return advance(2, 10); }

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

// Fills the latches from the instruction at pc, returns its opcode and gives pc
// in `p`. Read into locals first: the latches are bytes, and a store through a
// byte may alias anything, which would make the compiler reload pc after each.
inline uint8_t cpu::fetch(uint16_t& p) {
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
    byte2 = b2;
    byte3 = b3;
    addr = static_cast<uint16_t>(b3 << 8 | b2);
    return op;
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
template <class Model, bool Traced>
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
    uint16_t at;
    auto countCycles = [&](int cycles) { total += cycles; };
    auto finished = [&] { return total >= limit || (watched != nullptr && (*watched)[pc]); };

    // After each instruction: count it, stop if the run is over, else fetch the
    // next and jump to its place. OPCODE is an opcode both processors execute;
    // CHIP_ONLY one that only the exact 8080 executes.
#define NEXT_INSTRUCTION           \
    do {                           \
        ++n;                       \
        if (finished()) goto done; \
        goto* places[fetch(at)];   \
    } while (false)
#define OPCODE(code, length, mnemonic, handler)          \
    op_##code:                                           \
    pc = at;                                             \
    if constexpr (Traced) writeTraceLine(length, mnemonic);       \
    countCycles(handler);                                \
    NEXT_INSTRUCTION;
#define CHIP_ONLY(code, length, mnemonic, handler)       \
    op_##code:                                           \
    pc = at;                                             \
    if constexpr (Model::exact) {                        \
        if constexpr (Traced) writeTraceLine(length, mnemonic);   \
        countCycles(handler);                            \
        NEXT_INSTRUCTION;                                \
    }                                                    \
    goto unknown;

    if (total >= limit) return total;
    goto* places[fetch(at)];
    {
        OPCODE(0x00, 1, "NOP", NOP())
        OPCODE(0x01, 3, "LXI B, d16", LXIRPD16("b", "c"))
        OPCODE(0x02, 1, "STAX B", STAXRP("bc"))
        OPCODE(0x03, 1, "INX B", INXRP("bc"))
        OPCODE(0x04, 1, "INR (B)b", INRR<Model>("b"))
        OPCODE(0x05, 1, "DCR (B)b", DCRR<Model>("b"))
        OPCODE(0x06, 2, "MVI (B)b, d8", MVIRD8("b"))
        OPCODE(0x07, 1, "RLC", RLC())
        CHIP_ONLY(0x08, 1, "NOP", NOP())
        OPCODE(0x09, 1, "DAD B", DADRP("bc"))
        OPCODE(0x0A, 1, "LDAX B", LDAXRP("bc"))
        OPCODE(0x0B, 1, "DCX B", DCXRP("bc"))
        OPCODE(0x0C, 1, "INR (C)c", INRR<Model>("c"))
        OPCODE(0x0D, 1, "DCR (C)c", DCRR<Model>("c"))
        OPCODE(0x0E, 2, "MVI (C)c, d8", MVIRD8("c"))
        OPCODE(0x0F, 1, "RRC", RRC())
        CHIP_ONLY(0x10, 1, "NOP", NOP())
        OPCODE(0x11, 3, "LXI D, d16", LXIRPD16("d", "e"))
        OPCODE(0x12, 1, "STAX D", STAXRP("de"))
        OPCODE(0x13, 1, "INX D", INXRP("de"))
        OPCODE(0x14, 1, "INR (D)d", INRR<Model>("d"))
        OPCODE(0x15, 1, "DCR (D)d", DCRR<Model>("d"))
        OPCODE(0x16, 2, "MVI (D)d, d8", MVIRD8("d"))
        OPCODE(0x17, 1, "RAL", RAL())
        CHIP_ONLY(0x18, 1, "NOP", NOP())
        OPCODE(0x19, 1, "DAD D", DADRP("de"))
        OPCODE(0x1A, 1, "LDAX D", LDAXRP("de"))
        OPCODE(0x1B, 1, "DCX D", DCXRP("de"))
        OPCODE(0x1C, 1, "INR (E)e", INRR<Model>("e"))
        OPCODE(0x1D, 1, "DCR (E)e", DCRR<Model>("e"))
        OPCODE(0x1E, 2, "MVI (E)e, d8", MVIRD8("e"))
        OPCODE(0x1F, 1, "RAR", RAR())
        CHIP_ONLY(0x20, 1, "NOP", NOP())
        OPCODE(0x21, 3, "LXI H, d16", LXIRPD16("h", "l"))
        OPCODE(0x22, 3, "SHLD addr", SHLDADDR())
        OPCODE(0x23, 1, "INX H", INXRP("hl"))
        OPCODE(0x24, 1, "INR (H)h", INRR<Model>("h"))
        OPCODE(0x25, 1, "DCR (H)h", DCRR<Model>("h"))
        OPCODE(0x26, 2, "MVI (H)h, d8", MVIRD8("h"))
        OPCODE(0x27, 1, "DAA", DAA<Model>())
        CHIP_ONLY(0x28, 1, "NOP", NOP())
        OPCODE(0x29, 1, "DAD H", DADRP("hl"))
        OPCODE(0x2A, 3, "LHLD addr", LHLDADDR())
        OPCODE(0x2B, 1, "DCX H", DCXRP("hl"))
        OPCODE(0x2C, 1, "INR (L)l", INRR<Model>("l"))
        OPCODE(0x2D, 1, "DCR (L)l", DCRR<Model>("l"))
        OPCODE(0x2E, 2, "MVI (L)l, d8", MVIRD8("l"))
        OPCODE(0x2F, 1, "CMA", CMA())
        CHIP_ONLY(0x30, 1, "NOP", NOP())
        OPCODE(0x31, 3, "LXI (SP)sp, d16", LXISPD16())
        OPCODE(0x32, 3, "STA addr", STAADDR())
        OPCODE(0x33, 1, "INX (SP)sp", INXSP())
        OPCODE(0x34, 1, "INR M", INRM<Model>())
        OPCODE(0x35, 1, "DCR M", DCRM<Model>())
        OPCODE(0x36, 2, "MVI M, d8", MVIMD8())
        OPCODE(0x37, 1, "STC", STC())
        CHIP_ONLY(0x38, 1, "NOP", NOP())
        OPCODE(0x39, 1, "DAD (SP)sp", DADSP())
        OPCODE(0x3A, 3, "LDA addr", LDAADDR())
        OPCODE(0x3B, 1, "DCX (SP)sp", DCXSP())
        OPCODE(0x3C, 1, "INR (A)a", INRR<Model>("a"))
        OPCODE(0x3D, 1, "DCR (A)a", DCRR<Model>("a"))
        OPCODE(0x3E, 2, "MVI (A)a, d8", MVIRD8("a"))
        OPCODE(0x3F, 1, "CMC", CMC())
        CHIP_ONLY(0x40, 1, "MOV (B)b, (B)b", MOVR1R2("b", "b"))
        OPCODE(0x41, 1, "MOV (B)b, (C)c", MOVR1R2("b", "c"))
        OPCODE(0x42, 1, "MOV (B)b, (D)d", MOVR1R2("b", "d"))
        OPCODE(0x43, 1, "MOV (B)b, (E)e", MOVR1R2("b", "e"))
        OPCODE(0x44, 1, "MOV (B)b, (H)h", MOVR1R2("b", "h"))
        OPCODE(0x45, 1, "MOV (B)b, (L)l", MOVR1R2("b", "l"))
        OPCODE(0x46, 1, "MOV (B)b, M", MOVRM("b"))
        OPCODE(0x47, 1, "MOV (B)b, (A)a", MOVR1R2("b", "a"))
        OPCODE(0x48, 1, "MOV (C)c, (B)b", MOVR1R2("c", "b"))
        CHIP_ONLY(0x49, 1, "MOV (C)c, (C)c", MOVR1R2("c", "c"))
        OPCODE(0x4A, 1, "MOV (C)c, (D)d", MOVR1R2("c", "d"))
        OPCODE(0x4B, 1, "MOV (C)c, (E)e", MOVR1R2("c", "e"))
        OPCODE(0x4C, 1, "MOV (C)c, (H)h", MOVR1R2("c", "h"))
        OPCODE(0x4D, 1, "MOV (C)c, (L)l", MOVR1R2("c", "l"))
        OPCODE(0x4E, 1, "MOV (C)c, M", MOVRM("c"))
        OPCODE(0x4F, 1, "MOV (C)c, (A)a", MOVR1R2("c", "a"))
        OPCODE(0x50, 1, "MOV (D)d, (B)b", MOVR1R2("d", "b"))
        OPCODE(0x51, 1, "MOV (D)d, (C)c", MOVR1R2("d", "c"))
        CHIP_ONLY(0x52, 1, "MOV (D)d, (D)d", MOVR1R2("d", "d"))
        OPCODE(0x53, 1, "MOV (D)d, (E)e", MOVR1R2("d", "e"))
        OPCODE(0x54, 1, "MOV (D)d, (H)h", MOVR1R2("d", "h"))
        OPCODE(0x55, 1, "MOV (D)d, (L)l", MOVR1R2("d", "l"))
        OPCODE(0x56, 1, "MOV (D)d, M", MOVRM("d"))
        OPCODE(0x57, 1, "MOV (D)d, (A)a", MOVR1R2("d", "a"))
        OPCODE(0x58, 1, "MOV (E)e, (B)b", MOVR1R2("e", "b"))
        OPCODE(0x59, 1, "MOV (E)e, (C)c", MOVR1R2("e", "c"))
        OPCODE(0x5A, 1, "MOV (E)e, (D)d", MOVR1R2("e", "d"))
        CHIP_ONLY(0x5B, 1, "MOV (E)e, (E)e", MOVR1R2("e", "e"))
        OPCODE(0x5C, 1, "MOV (E)e, (H)h", MOVR1R2("e", "h"))
        OPCODE(0x5D, 1, "MOV (E)e, (L)l", MOVR1R2("e", "l"))
        OPCODE(0x5E, 1, "MOV (E)e, M", MOVRM("e"))
        OPCODE(0x5F, 1, "MOV (E)e, (A)a", MOVR1R2("e", "a"))
        OPCODE(0x60, 1, "MOV (H)h, (B)b", MOVR1R2("h", "b"))
        OPCODE(0x61, 1, "MOV (H)h, (C)c", MOVR1R2("h", "c"))
        OPCODE(0x62, 1, "MOV (H)h, (D)d", MOVR1R2("h", "d"))
        OPCODE(0x63, 1, "MOV (H)h, (E)e", MOVR1R2("h", "e"))
        CHIP_ONLY(0x64, 1, "MOV (H)h, (H)h", MOVR1R2("h", "h"))
        OPCODE(0x65, 1, "MOV (H)h, (L)l", MOVR1R2("h", "l"))
        OPCODE(0x66, 1, "MOV (H)h, M", MOVRM("h"))
        OPCODE(0x67, 1, "MOV (H)h, (A)a", MOVR1R2("h", "a"))
        OPCODE(0x68, 1, "MOV (L)l, (B)b", MOVR1R2("l", "b"))
        OPCODE(0x69, 1, "MOV (L)l, (C)c", MOVR1R2("l", "c"))
        OPCODE(0x6A, 1, "MOV (L)l, (D)d", MOVR1R2("l", "d"))
        OPCODE(0x6B, 1, "MOV (L)l, (E)e", MOVR1R2("l", "e"))
        OPCODE(0x6C, 1, "MOV (L)l, (H)h", MOVR1R2("l", "h"))
        CHIP_ONLY(0x6D, 1, "MOV (L)l, (L)l", MOVR1R2("l", "l"))
        OPCODE(0x6E, 1, "MOV (L)l, M", MOVRM("l"))
        OPCODE(0x6F, 1, "MOV (L)l, (A)a", MOVR1R2("l", "a"))
        OPCODE(0x70, 1, "MOV M, (B)b", MOVMR("b"))
        OPCODE(0x71, 1, "MOV M, (C)c", MOVMR("c"))
        OPCODE(0x72, 1, "MOV M, (D)d", MOVMR("d"))
        OPCODE(0x73, 1, "MOV M, (E)e", MOVMR("e"))
        OPCODE(0x74, 1, "MOV M, (H)h", MOVMR("h"))
        OPCODE(0x75, 1, "MOV M, (L)l", MOVMR("l"))
        op_0x76:  // HLT ends the run, unless the exact 8080 waits for an interrupt
            pc = at;
            if constexpr (Traced) trace(1, "HLT");
            countCycles(halt<Model>());
            if (watched != nullptr) throw ProcessExit{4, {}};  // programs get no interrupt
            if (total < limit) total = limit;                 // idle until the one at the limit
            NEXT_INSTRUCTION;
        OPCODE(0x77, 1, "MOV M, (A)a", MOVMR("a"))
        OPCODE(0x78, 1, "MOV (A)a, (B)b", MOVR1R2("a", "b"))
        OPCODE(0x79, 1, "MOV (A)a, (C)c", MOVR1R2("a", "c"))
        OPCODE(0x7A, 1, "MOV (A)a, (D)d", MOVR1R2("a", "d"))
        OPCODE(0x7B, 1, "MOV (A)a, (E)e", MOVR1R2("a", "e"))
        OPCODE(0x7C, 1, "MOV (A)a, (H)h", MOVR1R2("a", "h"))
        OPCODE(0x7D, 1, "MOV (A)a, (L)l", MOVR1R2("a", "l"))
        OPCODE(0x7E, 1, "MOV (A)a, M", MOVRM("a"))
        CHIP_ONLY(0x7F, 1, "MOV (A)a, (A)a", MOVR1R2("a", "a"))
        OPCODE(0x80, 1, "ADD (B)b", ADDR<Model>("b"))
        OPCODE(0x81, 1, "ADD (C)c", ADDR<Model>("c"))
        OPCODE(0x82, 1, "ADD (D)d", ADDR<Model>("d"))
        OPCODE(0x83, 1, "ADD (E)e", ADDR<Model>("e"))
        OPCODE(0x84, 1, "ADD (H)h", ADDR<Model>("h"))
        OPCODE(0x85, 1, "ADD (L)l", ADDR<Model>("l"))
        OPCODE(0x86, 1, "ADD M", ADDM<Model>())
        OPCODE(0x87, 1, "ADD (A)a", ADDR<Model>("a"))
        OPCODE(0x88, 1, "ADC (B)b", ADCR<Model>("b"))
        OPCODE(0x89, 1, "ADC (C)c", ADCR<Model>("c"))
        OPCODE(0x8A, 1, "ADC (D)d", ADCR<Model>("d"))
        OPCODE(0x8B, 1, "ADC (E)e", ADCR<Model>("e"))
        OPCODE(0x8C, 1, "ADC (H)h", ADCR<Model>("h"))
        OPCODE(0x8D, 1, "ADC (L)l", ADCR<Model>("l"))
        OPCODE(0x8E, 1, "ADC M", ADCM<Model>())
        OPCODE(0x8F, 1, "ADC (A)a", ADCR<Model>("a"))
        OPCODE(0x90, 1, "SUB (B)b", SUBR<Model>("b"))
        OPCODE(0x91, 1, "SUB (C)c", SUBR<Model>("c"))
        OPCODE(0x92, 1, "SUB (D)d", SUBR<Model>("d"))
        OPCODE(0x93, 1, "SUB (E)e", SUBR<Model>("e"))
        OPCODE(0x94, 1, "SUB (H)h", SUBR<Model>("h"))
        OPCODE(0x95, 1, "SUB (L)l", SUBR<Model>("l"))
        OPCODE(0x96, 1, "SUB M", SUBM<Model>())
        OPCODE(0x97, 1, "SUB (A)a", SUBR<Model>("a"))
        OPCODE(0x98, 1, "SBB (B)b", SBBR<Model>("b"))
        OPCODE(0x99, 1, "SBB (C)c", SBBR<Model>("c"))
        OPCODE(0x9A, 1, "SBB (D)d", SBBR<Model>("d"))
        OPCODE(0x9B, 1, "SBB (E)e", SBBR<Model>("e"))
        OPCODE(0x9C, 1, "SBB (H)h", SBBR<Model>("h"))
        OPCODE(0x9D, 1, "SBB (L)l", SBBR<Model>("l"))
        OPCODE(0x9E, 1, "SBB M", SBBM<Model>())
        OPCODE(0x9F, 1, "SBB (A)a", SBBR<Model>("a"))
        OPCODE(0xA0, 1, "ANA (B)b", ANAR<Model>("b"))
        OPCODE(0xA1, 1, "ANA (C)c", ANAR<Model>("c"))
        OPCODE(0xA2, 1, "ANA (D)d", ANAR<Model>("d"))
        OPCODE(0xA3, 1, "ANA (E)e", ANAR<Model>("e"))
        OPCODE(0xA4, 1, "ANA (H)h", ANAR<Model>("h"))
        OPCODE(0xA5, 1, "ANA (L)l", ANAR<Model>("l"))
        OPCODE(0xA6, 1, "ANA M", ANAM<Model>())
        OPCODE(0xA7, 1, "ANA (A)a", ANAR<Model>("a"))
        OPCODE(0xA8, 1, "XRA (B)b", XRAR("b"))
        OPCODE(0xA9, 1, "XRA (C)c", XRAR("c"))
        OPCODE(0xAA, 1, "XRA (D)d", XRAR("d"))
        OPCODE(0xAB, 1, "XRA (E)e", XRAR("e"))
        OPCODE(0xAC, 1, "XRA (H)h", XRAR("h"))
        OPCODE(0xAD, 1, "XRA (L)l", XRAR("l"))
        OPCODE(0xAE, 1, "XRA M", XRAM())
        OPCODE(0xAF, 1, "XRA (A)a", XRAR("a"))
        OPCODE(0xB0, 1, "ORA (B)b", ORAR("b"))
        OPCODE(0xB1, 1, "ORA (C)c", ORAR("c"))
        OPCODE(0xB2, 1, "ORA (D)d", ORAR("d"))
        OPCODE(0xB3, 1, "ORA (E)e", ORAR("e"))
        OPCODE(0xB4, 1, "ORA (H)h", ORAR("h"))
        OPCODE(0xB5, 1, "ORA (L)l", ORAR("l"))
        OPCODE(0xB6, 1, "ORA M", ORAM())
        OPCODE(0xB7, 1, "ORA (A)a", ORAR("a"))
        OPCODE(0xB8, 1, "CMP (B)b", CMPR<Model>("b"))
        OPCODE(0xB9, 1, "CMP (C)c", CMPR<Model>("c"))
        OPCODE(0xBA, 1, "CMP (D)d", CMPR<Model>("d"))
        OPCODE(0xBB, 1, "CMP (E)e", CMPR<Model>("e"))
        OPCODE(0xBC, 1, "CMP (H)h", CMPR<Model>("h"))
        OPCODE(0xBD, 1, "CMP (L)l", CMPR<Model>("l"))
        OPCODE(0xBE, 1, "CMP M", CMPM<Model>())
        CHIP_ONLY(0xBF, 1, "CMP (A)a", CMPR<Model>("a"))
        OPCODE(0xC0, 1, "RNZ", RCON(zero, false))
        OPCODE(0xC1, 1, "POP B", POPRP("b", "c"))
        OPCODE(0xC2, 3, "JNZ addr", JCON(zero, false))
        OPCODE(0xC3, 3, "JMP addr", JMP())
        OPCODE(0xC4, 3, "CNZ addr", CCON(!zero))
        OPCODE(0xC5, 1, "PUSH B", PUSHRP("b", "c"))
        OPCODE(0xC6, 2, "ADI d8", ADI<Model>())
        CHIP_ONLY(0xC7, 1, "RST 0", RST(0))
        OPCODE(0xC8, 1, "RZ", RCON(zero, true))
        OPCODE(0xC9, 1, "RET", RET())
        OPCODE(0xCA, 3, "JZ addr", JCON(zero, true))
        CHIP_ONLY(0xCB, 3, "JMP addr", JMP())
        OPCODE(0xCC, 3, "CZ addr", CCON(zero))
        OPCODE(0xCD, 3, "CALL addr", CALL())
        OPCODE(0xCE, 2, "ACI d8", ACI<Model>())
        CHIP_ONLY(0xCF, 1, "RST 1", RST(1))
        OPCODE(0xD0, 1, "RNC", RCON(carry, false))
        OPCODE(0xD1, 1, "POP D", POPRP("d", "e"))
        OPCODE(0xD2, 3, "JNC addr", JCON(carry, false))
        OPCODE(0xD3, 2, "OUT", OUT())
        OPCODE(0xD4, 3, "CNC addr", CCON(!carry))
        OPCODE(0xD5, 1, "PUSH D", PUSHRP("d", "e"))
        OPCODE(0xD6, 2, "SUI d8", SUI<Model>())
        CHIP_ONLY(0xD7, 1, "RST 2", RST(2))
        OPCODE(0xD8, 1, "RC", RCON(carry, true))
        CHIP_ONLY(0xD9, 1, "RET", RET())
        OPCODE(0xDA, 3, "JC addr", JCON(carry, true))
        OPCODE(0xDB, 2, "IN", IN())
        OPCODE(0xDC, 3, "CC addr", CCON(carry))
        CHIP_ONLY(0xDD, 3, "CALL addr", CALL())
        OPCODE(0xDE, 2, "SBI d8", SBI<Model>())
        CHIP_ONLY(0xDF, 1, "RST 3", RST(3))
        OPCODE(0xE0, 1, "RPO", RCON(parity, false))
        OPCODE(0xE1, 1, "POP H", POPRP("h", "l"))
        OPCODE(0xE2, 3, "JPO addr", JCON(parity, false))
        OPCODE(0xE3, 1, "XTHL", XTHL())
        OPCODE(0xE4, 3, "CPO addr", CCON(!parity))
        OPCODE(0xE5, 1, "PUSH H", PUSHRP("h", "l"))
        OPCODE(0xE6, 2, "ANI d8", ANI<Model>())
        CHIP_ONLY(0xE7, 1, "RST 4", RST(4))
        OPCODE(0xE8, 1, "RPE", RCON(parity, true))
        OPCODE(0xE9, 1, "PCHL", PCHL())
        OPCODE(0xEA, 3, "JPE addr", JCON(parity, true))
        OPCODE(0xEB, 1, "XCHG", XCHG<Model>())
        OPCODE(0xEC, 3, "CPE addr", CCON(parity))
        CHIP_ONLY(0xED, 3, "CALL addr", CALL())
        OPCODE(0xEE, 2, "XRI d8", XRI())
        CHIP_ONLY(0xEF, 1, "RST 5", RST(5))
        OPCODE(0xF0, 1, "RP", RCON(sign, false))
        OPCODE(0xF1, 1, "POP PSW", POPPSW())
        OPCODE(0xF2, 3, "JP addr", JCON(sign, false))
        CHIP_ONLY(0xF3, 1, "DI", DI())
        OPCODE(0xF4, 3, "CP addr", CCON(!sign))
        OPCODE(0xF5, 1, "PUSH PSW", PUSHPSW())
        OPCODE(0xF6, 2, "ORI d8", ORI())
        CHIP_ONLY(0xF7, 1, "RST 6", RST(6))
        OPCODE(0xF8, 1, "RM", RCON(sign, true))
        OPCODE(0xF9, 1, "SPHL", SPHL())
        OPCODE(0xFA, 3, "JM addr", JCON(sign, true))
        OPCODE(0xFB, 1, "EI", EI())
        OPCODE(0xFC, 3, "CM addr", CCON(sign))
        CHIP_ONLY(0xFD, 3, "CALL addr", CALL())
        OPCODE(0xFE, 2, "CPI d8", CPI<Model>())
        CHIP_ONLY(0xFF, 1, "RST 7", RST(7))
    }
#undef CHIP_ONLY
#undef OPCODE
#undef NEXT_INSTRUCTION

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
    if (traced) return steps<Model, true>(total, limit, watched, executed);
    return steps<Model, false>(total, limit, watched, executed);
}

template <class Model>
int cpu::execute() {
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
void cpu::writeTraceLine(int bytes, const char* mnemonic) const {
    // Fill the template. Keys are replaced in the order d8, d16, addr, a..l, sp;
    // no two keys overlap in a way that makes one left-to-right scan (taking
    // the longer key first at each position) differ from that sequence.
    char filled[64];
    char* f = filled;
    for (const char* t = mnemonic; *t != '\0';) {
        switch (*t) {
            case 'd':
                if (t[1] == '8') {
                    f = hex(f, byte2), t += 2;
                } else if (t[1] == '1' && t[2] == '6') {
                    f = hex(hex(f, byte3), byte2), t += 3;
                } else {
                    f = hex(f, regs["d"]), t += 1;
                }
                continue;
            case 'a':
                if (t[1] == 'd' && t[2] == 'd' && t[3] == 'r') {
                    f = hex(hex(f, byte3), byte2), t += 4;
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
    char line[160];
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
    hex(line + 63, opcode);
    if (bytes >= 2) hex(line + 68, byte2);
    if (bytes >= 3) hex(line + 73, byte3);
    char* l = field(line + 78, filled, f, 9);
    *l++ = '\n';
    out.write(std::string_view(line, static_cast<size_t>(l - line)));
}
