// What the instructions compute, family by family, with the wrap-around cases.
#include <tuple>

#include "support.hpp"

namespace {

// The five condition flags as one value, so that a test can set, keep or compare them together.
// The brace initialisers below rely on the order zero, sign, parity, carry, ac. Since the members
// are all bool, swapping two of them would still compile but would change what the tables expect.
struct Flags {
    bool zero, sign, parity, carry, ac;
    // Compares all five members, so one EXPECT_EQ on Flags also catches a flag that changed when
    // it should have been left alone.
    bool operator==(const Flags&) const = default;
};

Flags flagsOf(const cpu& m) { return {m.zero, m.sign, m.parity, m.carry, m.ac}; }

// Overwrites all five flags, so the state before an instruction does not depend on what freshCpu()
// left in them.
void setFlags(cpu& m, Flags f) {
    m.zero = f.zero, m.sign = f.sign, m.parity = f.parity, m.carry = f.carry, m.ac = f.ac;
}

// GoogleTest prints both sides of a failed Flags comparison through this operator. It finds the
// operator by argument-dependent lookup, so it has to stay in the namespace of Flags. A value of
// {true, false, true, true, false} prints as "Z1 S0 P1 CY1 AC0".
std::ostream& operator<<(std::ostream& os, const Flags& f) {
    return os << "Z" << f.zero << " S" << f.sign << " P" << f.parity << " CY" << f.carry << " AC" << f.ac;
}

// ---------------------------------------------------------------------------
// The accumulator group, each case run in its register (B), memory and immediate form.

struct AluCase {
    // Becomes the last part of the GoogleTest test name, so it must be unique among the rows and
    // hold only letters and digits.
    const char* name;
    // Goes into bits 3 to 5 of the opcode. Group 2, SUB, gives 0x90 for register B, 0x96 for
    // memory and 0xD6 for the immediate form.
    int group;  // ADD ADC SUB SBB ANA XRA ORA CMP
    uint8_t a, x;
    // Flags before the instruction. Rows that set the carry for an operation that takes none prove
    // it is ignored: 0x12 + 0x34 with carry set must give 0x46, not 0x47.
    bool carryIn, acIn;
    // Not read for group 7: a compare must leave A as it was, so the CMP rows just hold 0 here.
    uint8_t result;
    // In all the rows below the expected AC equals the expected carry, not the carry between the
    // digits: 0x80 + 0x80 has no carry out of bit 3, yet both flags are expected true.
    Flags flags;
};

// Makes GoogleTest show a failing parameter by its name; without it the struct would be printed as
// raw bytes.
void PrintTo(const AluCase& c, std::ostream* os) { *os << c.name; }

class AccumulatorGroup : public ::testing::TestWithParam<AluCase> {};

// Register B, the byte HL points to and the byte after the opcode all hold the same operand, so
// one row's result and flags must hold for three different opcodes.
TEST_P(AccumulatorGroup, RegisterMemoryAndImmediateFormsAgree) {
    const AluCase& c = GetParam();
    struct Form {
        uint8_t opcode;
        // The length is the distance pc must move. The memory and immediate forms cost 7 cycles
        // against 4 for the register form.
        int length, cycles;
    };
    const Form forms[] = {{static_cast<uint8_t>(0x80 | c.group << 3), 1, 4},
                          {static_cast<uint8_t>(0x86 | c.group << 3), 1, 7},
                          {static_cast<uint8_t>(0xC6 | c.group << 3), 2, 7}};
    for (const Form& form : forms) {
        SCOPED_TRACE(::testing::Message() << "opcode " << std::hex << int{form.opcode});
        // A new machine for each form, because the form before it has already changed A and the
        // flags.
        auto m = freshCpu();
        m->regs["a"] = c.a;
        m->regs["b"] = c.x;
        m->load16BitReg("hl", 0x3000);
        m->memory[0x3000] = c.x;
        m->carry = c.carryIn;
        m->ac = c.acIn;
        // The operand byte is written after every opcode, but it matters only to the two-byte
        // immediate form; the others run one instruction and stop before reaching it.
        poke(*m, 0x0200, {form.opcode, c.x});
        m->pc = 0x0200;
        EXPECT_EQ(m->executeInstruction(), form.cycles);
        EXPECT_EQ(m->pc, 0x0200 + form.length);
        EXPECT_EQ(m->regs["a"], c.group == 7 ? c.a : c.result);
        EXPECT_EQ(flagsOf(*m), c.flags);
        // The memory form may only read its operand, and the other two forms must not touch the
        // byte at all.
        EXPECT_EQ(m->memory[0x3000], c.x);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AccumulatorGroup,
    ::testing::Values(
        AluCase{"AddCarriesOutOfBit7", 0, 0x80, 0x80, false, false, 0x00, {true, false, true, true, true}},
        AluCase{"AddWithoutCarry", 0, 0x12, 0x34, true, true, 0x46, {false, false, false, false, false}},
        AluCase{"AdcCarryInWrapsToZero", 1, 0xFF, 0x00, true, false, 0x00, {true, false, true, true, true}},
        AluCase{"AdcLargest", 1, 0xFF, 0xFF, true, false, 0xFF, {false, true, true, true, true}},
        AluCase{"SubBorrows", 2, 0x00, 0x01, false, false, 0xFF, {false, true, true, true, true}},
        AluCase{"SubEqualIsZero", 2, 0x42, 0x42, true, true, 0x00, {true, false, true, false, false}},
        AluCase{"SbbBorrowsTwice", 3, 0x00, 0xFF, true, false, 0x00, {true, false, true, true, true}},
        AluCase{"SbbWithoutCarryIn", 3, 0x10, 0x01, false, true, 0x0F, {false, false, true, false, false}},
        AluCase{"AnaClearsCarries", 4, 0xF0, 0x3C, true, true, 0x30, {false, false, true, false, false}},
        AluCase{"XraClearsCarries", 5, 0x5A, 0x5A, true, true, 0x00, {true, false, true, false, false}},
        AluCase{"OraClearsCarries", 6, 0x80, 0x01, true, true, 0x81, {false, true, true, false, false}},
        AluCase{"CmpEqual", 7, 0x05, 0x05, false, false, 0, {true, false, true, false, false}},
        AluCase{"CmpBelow", 7, 0x05, 0x06, false, false, 0, {false, true, true, true, true}},
        AluCase{"CmpAboveIgnoresCarryIn", 7, 0x06, 0x05, true, true, 0, {false, false, false, false, false}},
        AluCase{"CmpSignOfHalfway", 7, 0x00, 0x80, false, false, 0, {false, true, false, true, true}}),
    [](const auto& info) { return std::string(info.param.name); });

// With A as both operands, the value must be read before A is written. SBB A then depends on the
// carry alone: 0x5A - 0x5A - 1 is 0xFF with a borrow, and without the carry it is 0x00.
TEST(AccumulatorGroup, OperandAIsTheAccumulatorItself) {
    struct Case {
        uint8_t opcode;
        bool carryIn;
        uint8_t result;
        bool carry;
    } cases[] = {{0x9F, true, 0xFF, true},    // SBB A with carry
                 {0x9F, false, 0x00, false},  // SBB A without
                 {0x97, true, 0x00, false},   // SUB A
                 {0xAF, true, 0x00, false},   // XRA A
                 {0x87, false, 0x84, true}};  // ADD A
    for (const Case& c : cases) {
        auto m = freshCpu();
        // ADD A needs a start value whose double overflows: 0xC2 + 0xC2 = 0x184 leaves 0x84 and
        // sets carry, whereas 0x5A would double to 0xB4 without one.
        m->regs["a"] = c.opcode == 0x87 ? 0xC2 : 0x5A;
        m->carry = c.carryIn;
        poke(*m, 0, {c.opcode});
        m->executeInstruction();
        EXPECT_EQ(m->regs["a"], c.result) << std::hex << int{c.opcode};
        EXPECT_EQ(m->carry, c.carry) << std::hex << int{c.opcode};
        EXPECT_EQ(m->zero, c.result == 0);
    }
}

// ---------------------------------------------------------------------------
// Increment and decrement

TEST(IncrementDecrement, KeepCarryAndCopyItIntoAuxiliaryCarry) {
    struct Case {
        uint8_t opcode, before, after;
        bool carry;
        Flags flags;
    } cases[] = {
        {0x04, 0xFF, 0x00, false, {true, false, true, false, false}},  // INR B wraps
        {0x04, 0xFF, 0x00, true, {true, false, true, true, true}},
        {0x05, 0x00, 0xFF, false, {false, true, true, false, false}},  // DCR B wraps
        {0x05, 0x00, 0xFF, true, {false, true, true, true, true}},
        {0x34, 0x7F, 0x80, true, {false, true, false, true, true}},    // INR M
        {0x35, 0x01, 0x00, false, {true, false, true, false, false}},  // DCR M
    };
    for (const Case& c : cases) {
        auto m = freshCpu();
        m->load16BitReg("hl", 0x2345);
        // A reference to the operand's own storage, so the same lines set it before the
        // instruction and read it afterwards. In this table the opcodes from 0x34 up work on
        // memory at HL, the lower ones on register B.
        uint8_t& target = c.opcode >= 0x34 ? m->memory[0x2345] : m->regs["b"];
        target = c.before;
        m->carry = c.carry;
        // AC starts as the opposite of carry, so the expected value can only appear if the
        // instruction really copies it.
        m->ac = !c.carry;
        // A marker that must survive, since neither the B nor the M form has any business with A.
        m->regs["a"] = 0x99;
        poke(*m, 0, {c.opcode});
        EXPECT_EQ(m->executeInstruction(), c.opcode >= 0x34 ? 10 : 5);
        EXPECT_EQ(target, c.after);
        EXPECT_EQ(flagsOf(*m), c.flags) << std::hex << int{c.opcode};
        EXPECT_EQ(m->regs["a"], 0x99);
    }
}

// INX and DCX work on the full 16 bits: 0x00FF to 0x0100 needs the carry into the high byte, and
// 0xFFFF wraps to 0x0000 without setting the zero flag.
TEST(IncrementDecrement, PairsAndStackPointerWrapWithoutFlags) {
    struct Case {
        uint8_t opcode;
        uint16_t before, after;
    } cases[] = {{0x03, 0xFFFF, 0x0000}, {0x0B, 0x0000, 0xFFFF}, {0x13, 0x00FF, 0x0100},
                 {0x1B, 0x0100, 0x00FF}, {0x23, 0xFFFF, 0x0000}, {0x2B, 0x0000, 0xFFFF},
                 {0x33, 0xFFFF, 0x0000}, {0x3B, 0x0000, 0xFFFF}};
    for (const Case& c : cases) {
        // Starting once with every flag clear and once with every flag set shows both a flag
        // wrongly set and one wrongly cleared.
        for (bool flags : {false, true}) {
            auto m = freshCpu();
            setFlags(*m, {flags, flags, flags, flags, flags});
            // Bits 4 and 5 of the opcode select the pair: 0x1B gives 1, DE, and 0x3B gives 3, the
            // stack pointer.
            int pair = (c.opcode >> 4) & 3;
            auto get = [&] {
                switch (pair) {
                    case 0: return m->get16BitReg("bc");
                    case 1: return m->get16BitReg("de");
                    case 2: return m->get16BitReg("hl");
                    default: return m->sp;
                }
            };
            switch (pair) {
                case 0: m->load16BitReg("bc", c.before); break;
                case 1: m->load16BitReg("de", c.before); break;
                case 2: m->load16BitReg("hl", c.before); break;
                default: m->sp = c.before; break;
            }
            poke(*m, 0x0100, {c.opcode});
            m->pc = 0x0100;
            EXPECT_EQ(m->executeInstruction(), 5);
            EXPECT_EQ(get(), c.after) << std::hex << int{c.opcode};
            EXPECT_EQ(flagsOf(*m), (Flags{flags, flags, flags, flags, flags}));
        }
    }
}

// ---------------------------------------------------------------------------
// 16-bit add

TEST(DoubleAdd, CarryOutOfBit15AndNothingElse) {
    struct Case {
        uint8_t opcode;
        uint16_t hl, operand, sum;
        bool carry;
    } cases[] = {{0x09, 0x8000, 0x8000, 0x0000, true},
                 {0x19, 0x00FF, 0x0001, 0x0100, false},
                 {0x29, 0x4000, 0x4000, 0x8000, false},
                 {0x39, 0xFFFF, 0x0001, 0x0000, true}};
    for (const Case& c : cases) {
        for (bool others : {false, true}) {
            auto m = freshCpu();
            // Carry starts as the opposite of the expected one, so an instruction that forgets to
            // write it fails in the rows without a carry as well.
            setFlags(*m, {others, others, others, !c.carry, others});
            m->load16BitReg("hl", c.hl);
            // Opcode 0x29, DAD H, needs no setup here because its operand is HL itself: 0x4000
            // doubled is 0x8000.
            if (c.opcode == 0x09) m->load16BitReg("bc", c.operand);
            if (c.opcode == 0x19) m->load16BitReg("de", c.operand);
            if (c.opcode == 0x39) m->sp = c.operand;
            poke(*m, 0x0100, {c.opcode});
            m->pc = 0x0100;
            EXPECT_EQ(m->executeInstruction(), 10);
            EXPECT_EQ(m->get16BitReg("hl"), c.sum);
            EXPECT_EQ(flagsOf(*m), (Flags{others, others, others, c.carry, others}));
        }
    }
}

// ---------------------------------------------------------------------------
// Decimal adjust, rotates and the carry instructions

TEST(DecimalAdjust, FollowsTheSystemsRules) {
    struct Case {
        uint8_t a;
        bool ac, carry;
        uint8_t result;
        // In these rows AC comes out true exactly when the low digit of the result is below 6,
        // whether or not a correction took place: 0x00 stays 0x00 with AC true, and 0x15 becomes
        // 0x1B with AC false.
        Flags flags;
    } cases[] = {
        {0x9A, false, false, 0x00, {true, false, true, true, true}},
        {0x00, false, false, 0x00, {true, false, true, false, true}},
        {0x15, true, false, 0x1B, {false, false, true, false, false}},
        {0x99, false, false, 0x99, {false, true, true, false, false}},
        {0xFA, false, false, 0x00, {true, false, true, false, true}},  // the low digit's carry is dropped
        {0x02, false, true, 0x62, {false, false, false, true, true}},
        {0x00, true, false, 0x06, {false, false, true, false, false}},  // a low digit of exactly 6: AC false
        {0x10, true, false, 0x16, {false, false, false, false, false}},
    };
    for (const Case& c : cases) {
        auto m = freshCpu();
        m->regs["a"] = c.a;
        m->ac = c.ac;
        m->carry = c.carry;
        poke(*m, 0, {0x27});
        EXPECT_EQ(m->executeInstruction(), 4);
        EXPECT_EQ(m->regs["a"], c.result) << std::hex << int{c.a};
        EXPECT_EQ(flagsOf(*m), c.flags) << std::hex << int{c.a};
    }
}

// RLC and RRC bring the bit that falls out back in at the other end and ignore the old carry,
// while RAL and RAR shift the old carry in. With carry set, 0x41 therefore becomes 0x82 under RLC
// and 0x83 under RAL.
TEST(Rotates, MoveOnlyTheAccumulatorAndCarry) {
    struct Case {
        uint8_t opcode, a;
        bool carryIn;
        uint8_t result;
        bool carry;
    } cases[] = {{0x07, 0x80, false, 0x01, true},  {0x07, 0x41, true, 0x82, false},   // RLC
                 {0x0F, 0x01, false, 0x80, true},  {0x0F, 0x82, true, 0x41, false},   // RRC
                 {0x17, 0x80, false, 0x00, true},  {0x17, 0x41, true, 0x83, false},   // RAL
                 {0x1F, 0x01, true, 0x80, true},   {0x1F, 0x82, false, 0x41, false}}; // RAR
    for (const Case& c : cases) {
        for (bool others : {false, true}) {
            auto m = freshCpu();
            setFlags(*m, {others, others, others, c.carryIn, others});
            m->regs["a"] = c.a;
            poke(*m, 0, {c.opcode});
            EXPECT_EQ(m->executeInstruction(), 4);
            EXPECT_EQ(m->regs["a"], c.result) << std::hex << int{c.opcode} << " " << int{c.a};
            // Zero, sign and parity stay as they were even when the result would suggest
            // otherwise, as when RAL turns 0x80 into 0x00.
            EXPECT_EQ(flagsOf(*m), (Flags{others, others, others, c.carry, others}));
        }
    }
}

// CMC runs twice to show that it toggles, STC twice to show that it sets and does not toggle.
TEST(CarryInstructions, ComplementAndSetTouchOnlyTheirTarget) {
    auto m = freshCpu();
    m->regs["a"] = 0x51;
    poke(*m, 0, {0x2F, 0x3F, 0x3F, 0x37, 0x37});  // CMA, CMC, CMC, STC, STC
    m->executeInstruction();
    EXPECT_EQ(m->regs["a"], 0xAE);
    // This counts on freshCpu() starting with all flags clear; CMA itself must not alter them.
    EXPECT_EQ(flagsOf(*m), (Flags{}));
    m->executeInstruction();
    EXPECT_TRUE(m->carry);
    m->executeInstruction();
    EXPECT_FALSE(m->carry);
    m->executeInstruction();
    m->executeInstruction();
    EXPECT_EQ(flagsOf(*m), (Flags{false, false, false, true, false}));
}

// ---------------------------------------------------------------------------
// Data transfer

TEST(DataTransfer, AddressesWrapAtTheTopOfMemory) {
    // The steps share one machine and build on each other's memory, so their order matters: the
    // bytes 0x11 and 0x22 written for LHLD serve again as the operands of LXI B.
    auto m = freshCpu();
    m->regs["h"] = 0xAB, m->regs["l"] = 0xCD;
    poke(*m, 0x0100, {0x22, 0xFF, 0xFF});  // SHLD 0xFFFF
    m->pc = 0x0100;
    EXPECT_EQ(m->executeInstruction(), 16);
    EXPECT_EQ(m->memory[0xFFFF], 0xCD);
    EXPECT_EQ(m->memory[0x0000], 0xAB);

    m->memory[0xFFFF] = 0x11, m->memory[0x0000] = 0x22;
    poke(*m, 0x0103, {0x2A, 0xFF, 0xFF});  // LHLD 0xFFFF
    m->executeInstruction();
    EXPECT_EQ(m->get16BitReg("hl"), 0x2211);

    poke(*m, 0xFFFE, {0x01});  // LXI B at 0xFFFE: operands from 0xFFFF and 0x0000
    m->pc = 0xFFFE;
    EXPECT_EQ(m->executeInstruction(), 10);
    EXPECT_EQ(m->get16BitReg("bc"), 0x2211);
    EXPECT_EQ(m->pc, 0x0001);

    // The opcode replaces the 0x11 at 0xFFFF, and the next line replaces the 0x22 at 0x0000, so
    // this must come after the LXI step that reads both.
    poke(*m, 0xFFFF, {0x3A});  // LDA at 0xFFFF: address from bytes 0x0000 and 0x0001
    poke(*m, 0x0000, {0x34, 0x12});
    m->memory[0x1234] = 0x77;
    m->pc = 0xFFFF;
    EXPECT_EQ(m->executeInstruction(), 13);
    EXPECT_EQ(m->regs["a"], 0x77);
    EXPECT_EQ(m->pc, 0x0002);
}

// One program of nine instructions in 17 bytes. MVI A,0 clears A after the three stores, so the
// 0x5C found at the end must have come back from memory.
TEST(DataTransfer, LoadsAndStoresThroughPairsAndAddresses) {
    auto m = freshCpu();
    m->regs["a"] = 0x5C;
    m->load16BitReg("bc", 0x3001);
    m->load16BitReg("de", 0x3002);
    poke(*m, 0x0000, {0x02, 0x12, 0x32, 0x03, 0x30, 0x3E, 0x00, 0x0A, 0x1A, 0x3A, 0x02, 0x30,
                      0x31, 0x34, 0x12, 0x36, 0x7A});
    m->load16BitReg("hl", 0x3010);
    // One entry per instruction in program order; the number of entries is also what decides how
    // many instructions run.
    int cycles[] = {7, 7, 13, 7, 7, 7, 13, 10, 10};
    for (int c : cycles) EXPECT_EQ(m->executeInstruction(), c);
    EXPECT_EQ(m->memory[0x3001], 0x5C);  // STAX B
    EXPECT_EQ(m->memory[0x3002], 0x5C);  // STAX D
    EXPECT_EQ(m->memory[0x3003], 0x5C);  // STA
    EXPECT_EQ(m->regs["a"], 0x5C);       // MVI A,0 then LDAX B, LDAX D, LDA
    EXPECT_EQ(m->sp, 0x1234);            // LXI SP
    EXPECT_EQ(m->memory[0x3010], 0x7A);  // MVI M
    EXPECT_EQ(m->pc, 17);
}

// MOV H,M overwrites half of its own address. The byte 0x55 must be fetched from 0x2000 first,
// which leaves L at 0x00 and makes HL 0x5500.
TEST(DataTransfer, RegistersUsedAsAddressAndDataReadBeforeWriting) {
    auto m = freshCpu();
    m->load16BitReg("hl", 0x2000);
    m->memory[0x2000] = 0x55;
    poke(*m, 0, {0x66});  // MOV H,M
    m->executeInstruction();
    EXPECT_EQ(m->get16BitReg("hl"), 0x5500);

    // For MOV M,L the low byte of the address is also the data, so 0x2001 receives 0x01.
    m->load16BitReg("hl", 0x2001);
    poke(*m, 1, {0x75});  // MOV M,L
    m->executeInstruction();
    EXPECT_EQ(m->memory[0x2001], 0x01);
}

TEST(DataTransfer, ExchangeSwapsPairsAndTakesFiveCycles) {
    auto m = freshCpu();
    // Sets the register storage directly, so the test depends on its layout: the exchange must
    // trade slots 3 and 4 with 5 and 6, keep the order within each pair and leave the first three
    // alone.
    m->regs.slots = {0, 0, 0, 1, 2, 3, 4};
    poke(*m, 0, {0xEB, 0xEB});
    EXPECT_EQ(m->executeInstruction(), 5);
    EXPECT_EQ(m->regs.slots, (std::array<uint8_t, 7>{0, 0, 0, 3, 4, 1, 2}));
    EXPECT_EQ(m->executeInstruction(), 5);
    EXPECT_EQ(m->regs.slots, (std::array<uint8_t, 7>{0, 0, 0, 1, 2, 3, 4}));
}

// 5 compared with 6 borrows and is not zero. The moves that follow then put 6 and finally 0 into
// A, and neither may disturb the flags, so a program can load registers between a compare and its
// jump.
TEST(DataTransfer, MovesLeaveTheFlagsOfACompare) {
    auto m = freshCpu();
    m->regs["a"] = 5, m->regs["b"] = 6;
    poke(*m, 0, {0xB8, 0x78, 0x41, 0x3E, 0x00});  // CMP B, MOV A,B, MOV B,C, MVI A,0
    m->executeInstruction();
    Flags afterCompare = flagsOf(*m);
    for (int i = 0; i < 3; ++i) m->executeInstruction();
    EXPECT_EQ(flagsOf(*m), afterCompare);
}

// Nothing is poked here: the test relies on fresh memory holding 0x00, the NOP opcode, at 0xFFFF.
TEST(DataTransfer, NopAtTheTopWrapsToZero) {
    auto m = freshCpu();
    m->pc = 0xFFFF;
    EXPECT_EQ(m->executeInstruction(), 4);
    EXPECT_EQ(m->pc, 0x0000);
}

// ---------------------------------------------------------------------------
// Branches, calls and returns

struct ConditionCase {
    const char* name;
    // Goes into bits 3 to 5 of the opcode, as in 0xDA, 0xDC and 0xD8 for JC, CC and RC with code
    // 3. Even codes want their flag clear, odd codes want it set.
    int code;  // NZ Z NC C PO PE P M
    // The tested flag has the value that satisfies the condition and the other four have the
    // opposite one, so an instruction that looks at the wrong flag would not branch.
    Flags takenWith;
};

void PrintTo(const ConditionCase& c, std::ostream* os) { *os << c.name; }

class Conditions : public ::testing::TestWithParam<ConditionCase> {};

TEST_P(Conditions, JumpCallAndReturnTestTheirFlag) {
    const ConditionCase& c = GetParam();
    Flags notTaken = c.takenWith;
    // Codes come in pairs that share a flag, hence each pointer twice. They point into notTaken,
    // so flipping through the entry for c.code changes just the tested flag; code 3 flips carry.
    bool* flag[] = {&notTaken.zero, &notTaken.zero, &notTaken.carry, &notTaken.carry,
                    &notTaken.parity, &notTaken.parity, &notTaken.sign, &notTaken.sign};
    *flag[c.code] = !*flag[c.code];
    for (bool taken : {true, false}) {
        SCOPED_TRACE(taken ? "taken" : "not taken");
        Flags flags = taken ? c.takenWith : notTaken;

        // Jump, call and return each get their own machine, because a taken branch moves pc and
        // the stack pointer.
        auto jump = freshCpu();
        setFlags(*jump, flags);
        poke(*jump, 0x0100, {static_cast<uint8_t>(0xC2 | c.code << 3), 0x00, 0x30});
        jump->pc = 0x0100;
        // A jump takes 10 cycles either way, unlike the call (17 or 11) and the return (11 or 5)
        // below.
        EXPECT_EQ(jump->executeInstruction(), 10);
        EXPECT_EQ(jump->pc, taken ? 0x3000 : 0x0103);

        auto call = freshCpu();
        setFlags(*call, flags);
        call->sp = 0x2400;
        poke(*call, 0x0100, {static_cast<uint8_t>(0xC4 | c.code << 3), 0x00, 0x30});
        call->pc = 0x0100;
        EXPECT_EQ(call->executeInstruction(), taken ? 17 : 11);
        EXPECT_EQ(call->pc, taken ? 0x3000 : 0x0103);
        EXPECT_EQ(call->sp, taken ? 0x23FE : 0x2400);
        if (taken) {
            // The pushed word is the address after the three-byte call, low byte at the lower
            // address.
            EXPECT_EQ(call->memory[0x23FE] | call->memory[0x23FF] << 8, 0x0103);
        }

        auto ret = freshCpu();
        setFlags(*ret, flags);
        ret->sp = 0x23FE;
        poke(*ret, 0x23FE, {0x03, 0x01});
        poke(*ret, 0x0200, {static_cast<uint8_t>(0xC0 | c.code << 3)});
        ret->pc = 0x0200;
        EXPECT_EQ(ret->executeInstruction(), taken ? 11 : 5);
        EXPECT_EQ(ret->pc, taken ? 0x0103 : 0x0201);
        EXPECT_EQ(ret->sp, taken ? 0x2400 : 0x23FE);
        EXPECT_EQ(flagsOf(*ret), flags);
    }
}

INSTANTIATE_TEST_SUITE_P(Codes, Conditions,
                         ::testing::Values(ConditionCase{"NZ", 0, {false, true, true, true, true}},
                                           ConditionCase{"Z", 1, {true, false, false, false, false}},
                                           ConditionCase{"NC", 2, {true, true, true, false, true}},
                                           ConditionCase{"C", 3, {false, false, false, true, false}},
                                           ConditionCase{"PO", 4, {true, true, false, true, true}},
                                           ConditionCase{"PE", 5, {false, false, true, false, false}},
                                           ConditionCase{"P", 6, {true, false, true, true, true}},
                                           ConditionCase{"M", 7, {false, true, false, false, false}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Both the stack pointer and the instruction bytes may cross the top of memory. With sp at 0 the
// push goes to 0xFFFF and 0xFFFE, high byte first.
TEST(CallsAndReturns, StackWordsWrapAroundMemory) {
    auto m = freshCpu();
    poke(*m, 0x0100, {0xCD, 0x00, 0x02});  // CALL 0x0200 with sp = 0
    m->pc = 0x0100;
    EXPECT_EQ(m->executeInstruction(), 17);
    EXPECT_EQ(m->memory[0xFFFF], 0x01);
    EXPECT_EQ(m->memory[0xFFFE], 0x03);
    EXPECT_EQ(m->sp, 0xFFFE);

    // The return reads its low byte from 0xFFFF and its high byte from 0x0000, giving 0x1234. It
    // runs at 0x0200, where the call above left pc.
    m->sp = 0xFFFF;
    m->memory[0xFFFF] = 0x34, m->memory[0x0000] = 0x12;
    poke(*m, 0x0200, {0xC9});
    EXPECT_EQ(m->executeInstruction(), 10);
    EXPECT_EQ(m->pc, 0x1234);
    EXPECT_EQ(m->sp, 0x0001);

    poke(*m, 0xFFFE, {0xCD});  // CALL at 0xFFFE pushes 0x0001
    // These are the operand bytes of the call at 0xFFFE, making the target 0x3000. The next
    // instruction would start at 0x0001, which is therefore the return address.
    m->memory[0xFFFF] = 0x00, m->memory[0x0000] = 0x30;
    m->pc = 0xFFFE, m->sp = 0x2400;
    m->executeInstruction();
    EXPECT_EQ(m->memory[0x23FE] | m->memory[0x23FF] << 8, 0x0001);
    EXPECT_EQ(m->pc, 0x3000);

    // An untaken branch still has to step over its operands with the same wrap: 0xFFFE + 3 is
    // 0x0001.
    auto j = freshCpu();
    j->zero = true;
    poke(*j, 0xFFFE, {0xC2});  // JNZ not taken at 0xFFFE
    j->pc = 0xFFFE;
    j->executeInstruction();
    EXPECT_EQ(j->pc, 0x0001);
}

// A stack word whose two bytes straddle the top of memory: low byte at 0xFFFF, high byte at 0x0000.
TEST(Stack, WordsSplitAcrossTheTopOfMemory) {
    auto m = freshCpu();
    m->sp = 0x0001;
    m->regs["b"] = 0x12, m->regs["c"] = 0x34;
    poke(*m, 0x0100, {0xC5});  // PUSH B: sp becomes 0xFFFF
    m->pc = 0x0100;
    EXPECT_EQ(m->executeInstruction(), 11);
    EXPECT_EQ(m->sp, 0xFFFF);
    EXPECT_EQ(m->memory[0xFFFF], 0x34);
    EXPECT_EQ(m->memory[0x0000], 0x12);

    m->regs["h"] = 0xAB, m->regs["l"] = 0xCD;
    // XTHL swaps the split word with HL and leaves the stack pointer where it is, so POP H can
    // then fetch 0xABCD back across the same boundary.
    poke(*m, 0x0101, {0xE3, 0xE1});  // XTHL, then POP H
    EXPECT_EQ(m->executeInstruction(), 18);
    EXPECT_EQ(m->get16BitReg("hl"), 0x1234);
    EXPECT_EQ(m->memory[0xFFFF], 0xCD);
    EXPECT_EQ(m->memory[0x0000], 0xAB);
    EXPECT_EQ(m->executeInstruction(), 10);
    EXPECT_EQ(m->get16BitReg("hl"), 0xABCD);
    EXPECT_EQ(m->sp, 0x0001);
}

// PUSH B followed by POP D copies BC to DE. XRA A then zeroes A between PUSH PSW and POP PSW, so
// the 0x9C seen at the end must come from the stack.
TEST(Stack, PushAndPopPairsAndProgramStatusWord) {
    auto m = freshCpu();
    m->sp = 0x2400;
    m->regs["b"] = 0x12, m->regs["c"] = 0x34, m->regs["a"] = 0x9C;
    setFlags(*m, {true, false, true, true, false});
    poke(*m, 0, {0xC5, 0xD1, 0xF5, 0xAF, 0x37, 0xF1});  // PUSH B, POP D, PUSH PSW, XRA A, STC, POP PSW
    EXPECT_EQ(m->executeInstruction(), 11);
    EXPECT_EQ(m->memory[0x23FF], 0x12);
    EXPECT_EQ(m->memory[0x23FE], 0x34);
    EXPECT_EQ(m->executeInstruction(), 10);
    EXPECT_EQ(m->get16BitReg("de"), 0x1234);
    EXPECT_EQ(m->sp, 0x2400);
    EXPECT_EQ(m->executeInstruction(), 11);
    // The flag byte goes below A. Zero is bit 6, parity bit 2, carry bit 0, and bit 1 is set as
    // well: 0x40 + 0x04 + 0x02 + 0x01 = 0x47.
    EXPECT_EQ(m->memory[0x23FE], 0x47);  // S0 Z1 AC0 P1 1 CY1
    EXPECT_EQ(m->memory[0x23FF], 0x9C);
    m->executeInstruction();
    m->executeInstruction();
    EXPECT_EQ(m->executeInstruction(), 10);
    EXPECT_EQ(m->regs["a"], 0x9C);
    EXPECT_EQ(flagsOf(*m), (Flags{true, false, true, true, false}));
    EXPECT_EQ(m->sp, 0x2400);
}

// The first XTHL trades L with the byte at sp and H with the one above it, and the second undoes
// this; sp must not move at all.
TEST(Stack, ExchangeTopTwiceRestoresEverything) {
    auto m = freshCpu();
    m->sp = 0x3000;
    m->load16BitReg("hl", 0xABCD);
    poke(*m, 0x3000, {0x34, 0x12});
    poke(*m, 0, {0xE3, 0xE3});
    EXPECT_EQ(m->executeInstruction(), 18);
    EXPECT_EQ(m->get16BitReg("hl"), 0x1234);
    EXPECT_EQ(m->memory[0x3000], 0xCD);
    EXPECT_EQ(m->memory[0x3001], 0xAB);
    m->executeInstruction();
    EXPECT_EQ(m->get16BitReg("hl"), 0xABCD);
    EXPECT_EQ(m->memory[0x3000], 0x34);
    EXPECT_EQ(m->sp, 0x3000);
}

TEST(Stack, HlToProgramCounterAndStackPointer) {
    auto m = freshCpu();
    m->load16BitReg("hl", 0x1234);
    poke(*m, 0, {0xF9});  // SPHL
    EXPECT_EQ(m->executeInstruction(), 5);
    EXPECT_EQ(m->sp, 0x1234);
    EXPECT_EQ(m->pc, 1);
    // SPHL has left pc at 1, so the next opcode belongs there.
    poke(*m, 1, {0xE9});  // PCHL
    EXPECT_EQ(m->executeInstruction(), 5);
    EXPECT_EQ(m->pc, 0x1234);
}

// ---------------------------------------------------------------------------
// Interrupts

TEST(Interrupts, AcceptedOnlyWhenEnabledAndLostOtherwise) {
    auto m = freshCpu();
    m->pc = 0x1234, m->sp = 0x2400;
    m->executeInterrupt(2);  // disabled: lost
    EXPECT_EQ(std::tuple(m->pc, m->sp, m->memory[0x23FF]), std::tuple(0x1234, 0x2400, 0));

    poke(*m, 0x1234, {0xFB});  // EI
    EXPECT_EQ(m->executeInstruction(), 4);
    EXPECT_TRUE(m->interruptEnable);
    m->executeInterrupt(2);
    // The pushed word is 0x1235, the address after EI, so returning from the handler continues
    // with the next instruction.
    EXPECT_EQ(m->memory[0x23FF], 0x12);
    EXPECT_EQ(m->memory[0x23FE], 0x35);
    EXPECT_EQ(m->sp, 0x23FE);
    EXPECT_EQ(m->pc, 0x0010);
    EXPECT_FALSE(m->interruptEnable);

    m->executeInterrupt(1);  // taken interrupts disable further ones
    EXPECT_EQ(m->pc, 0x0010);

    // Set by hand in place of the EI a handler would run. The second word lands at 0x23FC, below
    // the first, since nothing has returned yet.
    m->interruptEnable = true;
    m->executeInterrupt(1);
    EXPECT_EQ(m->pc, 0x0008);
    EXPECT_EQ(m->memory[0x23FC] | m->memory[0x23FD] << 8, 0x0010);
}

// Only numbers 1 and 2 are accepted by the tests here. Interrupts are enabled for this one, so it
// is the number that gets the request refused, and a refused request must leave them enabled.
TEST(Interrupts, OtherRestartNumbersDoNothing) {
    for (uint8_t n : {uint8_t{0}, uint8_t{3}, uint8_t{7}, uint8_t{255}}) {
        auto m = freshCpu();
        m->interruptEnable = true;
        m->pc = 0x1234, m->sp = 0x2400;
        m->executeInterrupt(n);
        EXPECT_EQ(std::tuple(m->pc, m->sp, m->interruptEnable), std::tuple(0x1234, 0x2400, true));
    }
}

TEST(Interrupts, InputAndOutputAdvanceTwo) {
    auto m = freshCpu();
    m->regs["a"] = 0xAB;
    poke(*m, 0, {0xD3, 0x04, 0xDB, 0x03});  // OUT 4, IN 3
    EXPECT_EQ(m->executeInstruction(), 10);
    EXPECT_EQ(m->pc, 2);
    EXPECT_EQ(m->executeInstruction(), 10);
    EXPECT_EQ(m->pc, 4);
    // A still held 0xAB before IN, so the zero has to come from the port read.
    EXPECT_EQ(m->regs["a"], 0x00);  // shift word 0x00AB at offset 0: the older byte
}

}  // namespace
