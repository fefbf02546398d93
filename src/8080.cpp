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
inline LowByteFlags lowByteFlags(int16_t value) {
    auto low = static_cast<uint8_t>(value);
    return {low == 0, (low & 0x80) != 0, (std::popcount(low) & 1) == 0};
}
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

template <class Model>
int cpu::execute() {
    // Read into locals first: the latches are bytes, and a store through a byte
    // may alias anything, which would make the compiler reload pc after each.
    uint16_t p = pc;
    uint8_t op = memory[p], b2 = memory[static_cast<uint16_t>(p + 1)], b3 = memory[static_cast<uint16_t>(p + 2)];
    opcode = op;
    byte2 = b2;
    byte3 = b3;
    addr = static_cast<uint16_t>(b3 << 8 | b2);

    // The opcode map: each case hands the trace its length and mnemonic template,
    // then runs the handler. The 29 opcodes that only the exact 8080 executes
    // break out of the switch in the system's model and end the run.
    switch (op) {
        case 0x00: trace(1, "NOP"); return NOP();
        case 0x01: trace(3, "LXI B, d16"); return LXIRPD16("b", "c");
        case 0x02: trace(1, "STAX B"); return STAXRP("bc");
        case 0x03: trace(1, "INX B"); return INXRP("bc");
        case 0x04: trace(1, "INR (B)b"); return INRR<Model>("b");
        case 0x05: trace(1, "DCR (B)b"); return DCRR<Model>("b");
        case 0x06: trace(2, "MVI (B)b, d8"); return MVIRD8("b");
        case 0x07: trace(1, "RLC"); return RLC();
        case 0x08: if constexpr (Model::exact) { trace(1, "NOP"); return NOP(); } break;
        case 0x09: trace(1, "DAD B"); return DADRP("bc");
        case 0x0A: trace(1, "LDAX B"); return LDAXRP("bc");
        case 0x0B: trace(1, "DCX B"); return DCXRP("bc");
        case 0x0C: trace(1, "INR (C)c"); return INRR<Model>("c");
        case 0x0D: trace(1, "DCR (C)c"); return DCRR<Model>("c");
        case 0x0E: trace(2, "MVI (C)c, d8"); return MVIRD8("c");
        case 0x0F: trace(1, "RRC"); return RRC();
        case 0x10: if constexpr (Model::exact) { trace(1, "NOP"); return NOP(); } break;
        case 0x11: trace(3, "LXI D, d16"); return LXIRPD16("d", "e");
        case 0x12: trace(1, "STAX D"); return STAXRP("de");
        case 0x13: trace(1, "INX D"); return INXRP("de");
        case 0x14: trace(1, "INR (D)d"); return INRR<Model>("d");
        case 0x15: trace(1, "DCR (D)d"); return DCRR<Model>("d");
        case 0x16: trace(2, "MVI (D)d, d8"); return MVIRD8("d");
        case 0x17: trace(1, "RAL"); return RAL();
        case 0x18: if constexpr (Model::exact) { trace(1, "NOP"); return NOP(); } break;
        case 0x19: trace(1, "DAD D"); return DADRP("de");
        case 0x1A: trace(1, "LDAX D"); return LDAXRP("de");
        case 0x1B: trace(1, "DCX D"); return DCXRP("de");
        case 0x1C: trace(1, "INR (E)e"); return INRR<Model>("e");
        case 0x1D: trace(1, "DCR (E)e"); return DCRR<Model>("e");
        case 0x1E: trace(2, "MVI (E)e, d8"); return MVIRD8("e");
        case 0x1F: trace(1, "RAR"); return RAR();
        case 0x20: if constexpr (Model::exact) { trace(1, "NOP"); return NOP(); } break;
        case 0x21: trace(3, "LXI H, d16"); return LXIRPD16("h", "l");
        case 0x22: trace(3, "SHLD addr"); return SHLDADDR();
        case 0x23: trace(1, "INX H"); return INXRP("hl");
        case 0x24: trace(1, "INR (H)h"); return INRR<Model>("h");
        case 0x25: trace(1, "DCR (H)h"); return DCRR<Model>("h");
        case 0x26: trace(2, "MVI (H)h, d8"); return MVIRD8("h");
        case 0x27: trace(1, "DAA"); return DAA<Model>();
        case 0x28: if constexpr (Model::exact) { trace(1, "NOP"); return NOP(); } break;
        case 0x29: trace(1, "DAD H"); return DADRP("hl");
        case 0x2A: trace(3, "LHLD addr"); return LHLDADDR();
        case 0x2B: trace(1, "DCX H"); return DCXRP("hl");
        case 0x2C: trace(1, "INR (L)l"); return INRR<Model>("l");
        case 0x2D: trace(1, "DCR (L)l"); return DCRR<Model>("l");
        case 0x2E: trace(2, "MVI (L)l, d8"); return MVIRD8("l");
        case 0x2F: trace(1, "CMA"); return CMA();
        case 0x30: if constexpr (Model::exact) { trace(1, "NOP"); return NOP(); } break;
        case 0x31: trace(3, "LXI (SP)sp, d16"); return LXISPD16();
        case 0x32: trace(3, "STA addr"); return STAADDR();
        case 0x33: trace(1, "INX (SP)sp"); return INXSP();
        case 0x34: trace(1, "INR M"); return INRM<Model>();
        case 0x35: trace(1, "DCR M"); return DCRM<Model>();
        case 0x36: trace(2, "MVI M, d8"); return MVIMD8();
        case 0x37: trace(1, "STC"); return STC();
        case 0x38: if constexpr (Model::exact) { trace(1, "NOP"); return NOP(); } break;
        case 0x39: trace(1, "DAD (SP)sp"); return DADSP();
        case 0x3A: trace(3, "LDA addr"); return LDAADDR();
        case 0x3B: trace(1, "DCX (SP)sp"); return DCXSP();
        case 0x3C: trace(1, "INR (A)a"); return INRR<Model>("a");
        case 0x3D: trace(1, "DCR (A)a"); return DCRR<Model>("a");
        case 0x3E: trace(2, "MVI (A)a, d8"); return MVIRD8("a");
        case 0x3F: trace(1, "CMC"); return CMC();
        case 0x40: if constexpr (Model::exact) { trace(1, "MOV (B)b, (B)b"); return MOVR1R2("b", "b"); } break;
        case 0x41: trace(1, "MOV (B)b, (C)c"); return MOVR1R2("b", "c");
        case 0x42: trace(1, "MOV (B)b, (D)d"); return MOVR1R2("b", "d");
        case 0x43: trace(1, "MOV (B)b, (E)e"); return MOVR1R2("b", "e");
        case 0x44: trace(1, "MOV (B)b, (H)h"); return MOVR1R2("b", "h");
        case 0x45: trace(1, "MOV (B)b, (L)l"); return MOVR1R2("b", "l");
        case 0x46: trace(1, "MOV (B)b, M"); return MOVRM("b");
        case 0x47: trace(1, "MOV (B)b, (A)a"); return MOVR1R2("b", "a");
        case 0x48: trace(1, "MOV (C)c, (B)b"); return MOVR1R2("c", "b");
        case 0x49: if constexpr (Model::exact) { trace(1, "MOV (C)c, (C)c"); return MOVR1R2("c", "c"); } break;
        case 0x4A: trace(1, "MOV (C)c, (D)d"); return MOVR1R2("c", "d");
        case 0x4B: trace(1, "MOV (C)c, (E)e"); return MOVR1R2("c", "e");
        case 0x4C: trace(1, "MOV (C)c, (H)h"); return MOVR1R2("c", "h");
        case 0x4D: trace(1, "MOV (C)c, (L)l"); return MOVR1R2("c", "l");
        case 0x4E: trace(1, "MOV (C)c, M"); return MOVRM("c");
        case 0x4F: trace(1, "MOV (C)c, (A)a"); return MOVR1R2("c", "a");
        case 0x50: trace(1, "MOV (D)d, (B)b"); return MOVR1R2("d", "b");
        case 0x51: trace(1, "MOV (D)d, (C)c"); return MOVR1R2("d", "c");
        case 0x52: if constexpr (Model::exact) { trace(1, "MOV (D)d, (D)d"); return MOVR1R2("d", "d"); } break;
        case 0x53: trace(1, "MOV (D)d, (E)e"); return MOVR1R2("d", "e");
        case 0x54: trace(1, "MOV (D)d, (H)h"); return MOVR1R2("d", "h");
        case 0x55: trace(1, "MOV (D)d, (L)l"); return MOVR1R2("d", "l");
        case 0x56: trace(1, "MOV (D)d, M"); return MOVRM("d");
        case 0x57: trace(1, "MOV (D)d, (A)a"); return MOVR1R2("d", "a");
        case 0x58: trace(1, "MOV (E)e, (B)b"); return MOVR1R2("e", "b");
        case 0x59: trace(1, "MOV (E)e, (C)c"); return MOVR1R2("e", "c");
        case 0x5A: trace(1, "MOV (E)e, (D)d"); return MOVR1R2("e", "d");
        case 0x5B: if constexpr (Model::exact) { trace(1, "MOV (E)e, (E)e"); return MOVR1R2("e", "e"); } break;
        case 0x5C: trace(1, "MOV (E)e, (H)h"); return MOVR1R2("e", "h");
        case 0x5D: trace(1, "MOV (E)e, (L)l"); return MOVR1R2("e", "l");
        case 0x5E: trace(1, "MOV (E)e, M"); return MOVRM("e");
        case 0x5F: trace(1, "MOV (E)e, (A)a"); return MOVR1R2("e", "a");
        case 0x60: trace(1, "MOV (H)h, (B)b"); return MOVR1R2("h", "b");
        case 0x61: trace(1, "MOV (H)h, (C)c"); return MOVR1R2("h", "c");
        case 0x62: trace(1, "MOV (H)h, (D)d"); return MOVR1R2("h", "d");
        case 0x63: trace(1, "MOV (H)h, (E)e"); return MOVR1R2("h", "e");
        case 0x64: if constexpr (Model::exact) { trace(1, "MOV (H)h, (H)h"); return MOVR1R2("h", "h"); } break;
        case 0x65: trace(1, "MOV (H)h, (L)l"); return MOVR1R2("h", "l");
        case 0x66: trace(1, "MOV (H)h, M"); return MOVRM("h");
        case 0x67: trace(1, "MOV (H)h, (A)a"); return MOVR1R2("h", "a");
        case 0x68: trace(1, "MOV (L)l, (B)b"); return MOVR1R2("l", "b");
        case 0x69: trace(1, "MOV (L)l, (C)c"); return MOVR1R2("l", "c");
        case 0x6A: trace(1, "MOV (L)l, (D)d"); return MOVR1R2("l", "d");
        case 0x6B: trace(1, "MOV (L)l, (E)e"); return MOVR1R2("l", "e");
        case 0x6C: trace(1, "MOV (L)l, (H)h"); return MOVR1R2("l", "h");
        case 0x6D: if constexpr (Model::exact) { trace(1, "MOV (L)l, (L)l"); return MOVR1R2("l", "l"); } break;
        case 0x6E: trace(1, "MOV (L)l, M"); return MOVRM("l");
        case 0x6F: trace(1, "MOV (L)l, (A)a"); return MOVR1R2("l", "a");
        case 0x70: trace(1, "MOV M, (B)b"); return MOVMR("b");
        case 0x71: trace(1, "MOV M, (C)c"); return MOVMR("c");
        case 0x72: trace(1, "MOV M, (D)d"); return MOVMR("d");
        case 0x73: trace(1, "MOV M, (E)e"); return MOVMR("e");
        case 0x74: trace(1, "MOV M, (H)h"); return MOVMR("h");
        case 0x75: trace(1, "MOV M, (L)l"); return MOVMR("l");
        case 0x76: trace(1, "HLT"); return halt<Model>();
        case 0x77: trace(1, "MOV M, (A)a"); return MOVMR("a");
        case 0x78: trace(1, "MOV (A)a, (B)b"); return MOVR1R2("a", "b");
        case 0x79: trace(1, "MOV (A)a, (C)c"); return MOVR1R2("a", "c");
        case 0x7A: trace(1, "MOV (A)a, (D)d"); return MOVR1R2("a", "d");
        case 0x7B: trace(1, "MOV (A)a, (E)e"); return MOVR1R2("a", "e");
        case 0x7C: trace(1, "MOV (A)a, (H)h"); return MOVR1R2("a", "h");
        case 0x7D: trace(1, "MOV (A)a, (L)l"); return MOVR1R2("a", "l");
        case 0x7E: trace(1, "MOV (A)a, M"); return MOVRM("a");
        case 0x7F: if constexpr (Model::exact) { trace(1, "MOV (A)a, (A)a"); return MOVR1R2("a", "a"); } break;
        case 0x80: trace(1, "ADD (B)b"); return ADDR<Model>("b");
        case 0x81: trace(1, "ADD (C)c"); return ADDR<Model>("c");
        case 0x82: trace(1, "ADD (D)d"); return ADDR<Model>("d");
        case 0x83: trace(1, "ADD (E)e"); return ADDR<Model>("e");
        case 0x84: trace(1, "ADD (H)h"); return ADDR<Model>("h");
        case 0x85: trace(1, "ADD (L)l"); return ADDR<Model>("l");
        case 0x86: trace(1, "ADD M"); return ADDM<Model>();
        case 0x87: trace(1, "ADD (A)a"); return ADDR<Model>("a");
        case 0x88: trace(1, "ADC (B)b"); return ADCR<Model>("b");
        case 0x89: trace(1, "ADC (C)c"); return ADCR<Model>("c");
        case 0x8A: trace(1, "ADC (D)d"); return ADCR<Model>("d");
        case 0x8B: trace(1, "ADC (E)e"); return ADCR<Model>("e");
        case 0x8C: trace(1, "ADC (H)h"); return ADCR<Model>("h");
        case 0x8D: trace(1, "ADC (L)l"); return ADCR<Model>("l");
        case 0x8E: trace(1, "ADC M"); return ADCM<Model>();
        case 0x8F: trace(1, "ADC (A)a"); return ADCR<Model>("a");
        case 0x90: trace(1, "SUB (B)b"); return SUBR<Model>("b");
        case 0x91: trace(1, "SUB (C)c"); return SUBR<Model>("c");
        case 0x92: trace(1, "SUB (D)d"); return SUBR<Model>("d");
        case 0x93: trace(1, "SUB (E)e"); return SUBR<Model>("e");
        case 0x94: trace(1, "SUB (H)h"); return SUBR<Model>("h");
        case 0x95: trace(1, "SUB (L)l"); return SUBR<Model>("l");
        case 0x96: trace(1, "SUB M"); return SUBM<Model>();
        case 0x97: trace(1, "SUB (A)a"); return SUBR<Model>("a");
        case 0x98: trace(1, "SBB (B)b"); return SBBR<Model>("b");
        case 0x99: trace(1, "SBB (C)c"); return SBBR<Model>("c");
        case 0x9A: trace(1, "SBB (D)d"); return SBBR<Model>("d");
        case 0x9B: trace(1, "SBB (E)e"); return SBBR<Model>("e");
        case 0x9C: trace(1, "SBB (H)h"); return SBBR<Model>("h");
        case 0x9D: trace(1, "SBB (L)l"); return SBBR<Model>("l");
        case 0x9E: trace(1, "SBB M"); return SBBM<Model>();
        case 0x9F: trace(1, "SBB (A)a"); return SBBR<Model>("a");
        case 0xA0: trace(1, "ANA (B)b"); return ANAR<Model>("b");
        case 0xA1: trace(1, "ANA (C)c"); return ANAR<Model>("c");
        case 0xA2: trace(1, "ANA (D)d"); return ANAR<Model>("d");
        case 0xA3: trace(1, "ANA (E)e"); return ANAR<Model>("e");
        case 0xA4: trace(1, "ANA (H)h"); return ANAR<Model>("h");
        case 0xA5: trace(1, "ANA (L)l"); return ANAR<Model>("l");
        case 0xA6: trace(1, "ANA M"); return ANAM<Model>();
        case 0xA7: trace(1, "ANA (A)a"); return ANAR<Model>("a");
        case 0xA8: trace(1, "XRA (B)b"); return XRAR("b");
        case 0xA9: trace(1, "XRA (C)c"); return XRAR("c");
        case 0xAA: trace(1, "XRA (D)d"); return XRAR("d");
        case 0xAB: trace(1, "XRA (E)e"); return XRAR("e");
        case 0xAC: trace(1, "XRA (H)h"); return XRAR("h");
        case 0xAD: trace(1, "XRA (L)l"); return XRAR("l");
        case 0xAE: trace(1, "XRA M"); return XRAM();
        case 0xAF: trace(1, "XRA (A)a"); return XRAR("a");
        case 0xB0: trace(1, "ORA (B)b"); return ORAR("b");
        case 0xB1: trace(1, "ORA (C)c"); return ORAR("c");
        case 0xB2: trace(1, "ORA (D)d"); return ORAR("d");
        case 0xB3: trace(1, "ORA (E)e"); return ORAR("e");
        case 0xB4: trace(1, "ORA (H)h"); return ORAR("h");
        case 0xB5: trace(1, "ORA (L)l"); return ORAR("l");
        case 0xB6: trace(1, "ORA M"); return ORAM();
        case 0xB7: trace(1, "ORA (A)a"); return ORAR("a");
        case 0xB8: trace(1, "CMP (B)b"); return CMPR<Model>("b");
        case 0xB9: trace(1, "CMP (C)c"); return CMPR<Model>("c");
        case 0xBA: trace(1, "CMP (D)d"); return CMPR<Model>("d");
        case 0xBB: trace(1, "CMP (E)e"); return CMPR<Model>("e");
        case 0xBC: trace(1, "CMP (H)h"); return CMPR<Model>("h");
        case 0xBD: trace(1, "CMP (L)l"); return CMPR<Model>("l");
        case 0xBE: trace(1, "CMP M"); return CMPM<Model>();
        case 0xBF: if constexpr (Model::exact) { trace(1, "CMP (A)a"); return CMPR<Model>("a"); } break;
        case 0xC0: trace(1, "RNZ"); return RCON(zero, false);
        case 0xC1: trace(1, "POP B"); return POPRP("b", "c");
        case 0xC2: trace(3, "JNZ addr"); return JCON(zero, false);
        case 0xC3: trace(3, "JMP addr"); return JMP();
        case 0xC4: trace(3, "CNZ addr"); return CCON(!zero);
        case 0xC5: trace(1, "PUSH B"); return PUSHRP("b", "c");
        case 0xC6: trace(2, "ADI d8"); return ADI<Model>();
        case 0xC7: if constexpr (Model::exact) { trace(1, "RST 0"); return RST(0); } break;
        case 0xC8: trace(1, "RZ"); return RCON(zero, true);
        case 0xC9: trace(1, "RET"); return RET();
        case 0xCA: trace(3, "JZ addr"); return JCON(zero, true);
        case 0xCB: if constexpr (Model::exact) { trace(3, "JMP addr"); return JMP(); } break;
        case 0xCC: trace(3, "CZ addr"); return CCON(zero);
        case 0xCD: trace(3, "CALL addr"); return CALL();
        case 0xCE: trace(2, "ACI d8"); return ACI<Model>();
        case 0xCF: if constexpr (Model::exact) { trace(1, "RST 1"); return RST(1); } break;
        case 0xD0: trace(1, "RNC"); return RCON(carry, false);
        case 0xD1: trace(1, "POP D"); return POPRP("d", "e");
        case 0xD2: trace(3, "JNC addr"); return JCON(carry, false);
        case 0xD3: trace(2, "OUT"); return OUT();
        case 0xD4: trace(3, "CNC addr"); return CCON(!carry);
        case 0xD5: trace(1, "PUSH D"); return PUSHRP("d", "e");
        case 0xD6: trace(2, "SUI d8"); return SUI<Model>();
        case 0xD7: if constexpr (Model::exact) { trace(1, "RST 2"); return RST(2); } break;
        case 0xD8: trace(1, "RC"); return RCON(carry, true);
        case 0xD9: if constexpr (Model::exact) { trace(1, "RET"); return RET(); } break;
        case 0xDA: trace(3, "JC addr"); return JCON(carry, true);
        case 0xDB: trace(2, "IN"); return IN();
        case 0xDC: trace(3, "CC addr"); return CCON(carry);
        case 0xDD: if constexpr (Model::exact) { trace(3, "CALL addr"); return CALL(); } break;
        case 0xDE: trace(2, "SBI d8"); return SBI<Model>();
        case 0xDF: if constexpr (Model::exact) { trace(1, "RST 3"); return RST(3); } break;
        case 0xE0: trace(1, "RPO"); return RCON(parity, false);
        case 0xE1: trace(1, "POP H"); return POPRP("h", "l");
        case 0xE2: trace(3, "JPO addr"); return JCON(parity, false);
        case 0xE3: trace(1, "XTHL"); return XTHL();
        case 0xE4: trace(3, "CPO addr"); return CCON(!parity);
        case 0xE5: trace(1, "PUSH H"); return PUSHRP("h", "l");
        case 0xE6: trace(2, "ANI d8"); return ANI<Model>();
        case 0xE7: if constexpr (Model::exact) { trace(1, "RST 4"); return RST(4); } break;
        case 0xE8: trace(1, "RPE"); return RCON(parity, true);
        case 0xE9: trace(1, "PCHL"); return PCHL();
        case 0xEA: trace(3, "JPE addr"); return JCON(parity, true);
        case 0xEB: trace(1, "XCHG"); return XCHG<Model>();
        case 0xEC: trace(3, "CPE addr"); return CCON(parity);
        case 0xED: if constexpr (Model::exact) { trace(3, "CALL addr"); return CALL(); } break;
        case 0xEE: trace(2, "XRI d8"); return XRI();
        case 0xEF: if constexpr (Model::exact) { trace(1, "RST 5"); return RST(5); } break;
        case 0xF0: trace(1, "RP"); return RCON(sign, false);
        case 0xF1: trace(1, "POP PSW"); return POPPSW();
        case 0xF2: trace(3, "JP addr"); return JCON(sign, false);
        case 0xF3: if constexpr (Model::exact) { trace(1, "DI"); return DI(); } break;
        case 0xF4: trace(3, "CP addr"); return CCON(!sign);
        case 0xF5: trace(1, "PUSH PSW"); return PUSHPSW();
        case 0xF6: trace(2, "ORI d8"); return ORI();
        case 0xF7: if constexpr (Model::exact) { trace(1, "RST 6"); return RST(6); } break;
        case 0xF8: trace(1, "RM"); return RCON(sign, true);
        case 0xF9: trace(1, "SPHL"); return SPHL();
        case 0xFA: trace(3, "JM addr"); return JCON(sign, true);
        case 0xFB: trace(1, "EI"); return EI();
        case 0xFC: trace(3, "CM addr"); return CCON(sign);
        case 0xFD: if constexpr (Model::exact) { trace(3, "CALL addr"); return CALL(); } break;
        case 0xFE: trace(2, "CPI d8"); return CPI<Model>();
        case 0xFF: if constexpr (Model::exact) { trace(1, "RST 7"); return RST(7); } break;
        default: break;
    }
    unknownOpcode();
}

template int cpu::execute<TarvokModel>();
template int cpu::execute<Intel8080>();

template <class Model>
int runCycles(cpu& machine, int totalCycles, int limit, uint64_t& executed) {
    uint64_t n = 0;
    while (totalCycles < limit) {
        totalCycles += machine.execute<Model>(), ++n;
        if constexpr (Model::exact) {
            if (machine.opcode == 0x76 && totalCycles < limit) totalCycles = limit;
        }
    }
    if constexpr (Model::exact) {
        if (machine.opcode == 0xFB) totalCycles += machine.execute<Model>(), ++n;
    }
    executed += n;
    return totalCycles;
}

template int runCycles<TarvokModel>(cpu&, int, int, uint64_t&);
template int runCycles<Intel8080>(cpu&, int, int, uint64_t&);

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
