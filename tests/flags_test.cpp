// The flag rules, the flag byte, the register file and the fetch latches.
#include <tuple>

#include "support.hpp"

namespace {

// The value is the arithmetic result before it is cut to eight bits. It needs a signed 16-bit
// type: additions reach 255 + 255 + 1 = 511 and subtractions 0 - 255 - 1 = -256.
struct FlagCase {
    int16_t value;
    bool zero, sign, parity, carry, ac;
};

// GoogleTest calls this to describe the parameter; without it a failure would show the raw bytes
// of the struct.
void PrintTo(const FlagCase& c, std::ostream* os) { *os << "value " << c.value; }

class UpdateFlags : public ::testing::TestWithParam<FlagCase> {};

// Zero, sign and parity come from the low byte, while carry and auxiliary carry are both set when
// the value lies outside 0 to 255. For 256 the low byte is 0, which gives zero and even parity,
// and both carries are set.
TEST_P(UpdateFlags, SetsAllFiveFromTheWholeValue) {
    const FlagCase& c = GetParam();
    auto m = freshCpu();
    m->updateFlags(c.value);
    EXPECT_EQ(std::tuple(m->zero, m->sign, m->parity, m->carry, m->ac),
              std::tuple(c.zero, c.sign, c.parity, c.carry, c.ac));
}

// Parity is true for an even number of one bits: 3 has two, while 7 has three and 128 has one. The
// negative rows stand for borrows; -1 has the low byte 0xFF.
INSTANTIATE_TEST_SUITE_P(Values, UpdateFlags,
                         ::testing::Values(FlagCase{0, true, false, true, false, false},
                                           FlagCase{255, false, true, true, false, false},
                                           FlagCase{256, true, false, true, true, true},
                                           FlagCase{511, false, true, true, true, true},
                                           FlagCase{-1, false, true, true, true, true},
                                           FlagCase{-256, true, false, true, true, true},
                                           FlagCase{128, false, true, false, false, false},
                                           FlagCase{7, false, false, false, false, false},
                                           FlagCase{3, false, false, true, false, false}));

// 256 would set the carry under the full rule, so a carry that stays false shows the value is not
// consulted. Auxiliary carry starts as the opposite of carry, which makes the copy visible.
TEST(FlagRules, NoCarryRuleKeepsCarryAndCopiesItIntoAuxiliaryCarry) {
    for (bool carryBefore : {true, false}) {
        auto m = freshCpu();
        m->carry = carryBefore;
        m->ac = !carryBefore;
        m->updateFlagsNOC(256);
        EXPECT_TRUE(m->zero);
        EXPECT_FALSE(m->sign);
        EXPECT_TRUE(m->parity);
        EXPECT_EQ(m->carry, carryBefore);
        EXPECT_EQ(m->ac, carryBefore);
    }
}

// The values include three outside 0 to 255, which would set both flags under the full rule.
TEST(FlagRules, NoCarryNoAuxiliaryRuleNeverTouchesEither) {
    for (int16_t value : {int16_t{-256}, int16_t{-1}, int16_t{0}, int16_t{255}, int16_t{511}}) {
        for (bool both : {true, false}) {
            auto m = freshCpu();
            m->carry = m->ac = both;
            m->updateFlagsNOCAC(value);
            EXPECT_EQ(m->carry, both);
            EXPECT_EQ(m->ac, both);
        }
    }
}

// This suits 16-bit additions, whose largest sum is 65535 + 65535 = 131070, or 0x1FFFE, with bit
// 16 set. Carry starts wrong on purpose, and the other four start true so that clearing one would
// show.
TEST(FlagRules, CarryOnlyRuleLooksAtBit16Alone) {
    for (auto [value, carry] : {std::pair{65536u, true}, {65535u, false}, {256u, false}, {131070u, true}}) {
        auto m = freshCpu();
        m->zero = m->sign = m->parity = m->ac = true;
        m->carry = !carry;
        m->updateFlagsOC(value);
        EXPECT_EQ(m->carry, carry) << value;
        EXPECT_TRUE(m->zero && m->sign && m->parity && m->ac) << value;
    }
}

// Sign is bit 7, zero bit 6, auxiliary carry bit 4, parity bit 2 and carry bit 0. Bit 1 reads as 1
// even with no flag set, so zero alone gives 0x40 + 0x02 = 0x42.
TEST(FlagByte, LayoutOfPushPsw) {
    auto m = freshCpu();
    EXPECT_EQ(m->flagByte(), 0x02);
    m->carry = true;
    EXPECT_EQ(m->flagByte(), 0x03);
    m->carry = false, m->zero = true;
    EXPECT_EQ(m->flagByte(), 0x42);
    m->zero = false, m->ac = true;
    EXPECT_EQ(m->flagByte(), 0x12);
    m->zero = m->sign = m->parity = m->carry = m->ac = true;
    EXPECT_EQ(m->flagByte(), 0xD7);
}

TEST(FlagByte, PopPswReadsOnlyTheFiveFlagBits) {
    auto m = freshCpu();
    m->setFlagsFromByte(0xFF);
    EXPECT_TRUE(m->zero && m->sign && m->parity && m->carry && m->ac);
    // 0x2A has just the bits that carry no flag: 5, 3 and 1. It follows 0xFF, so the five flags
    // must really be cleared.
    for (uint8_t none : {uint8_t{0x2A}, uint8_t{0x00}}) {
        m->setFlagsFromByte(none);
        EXPECT_FALSE(m->zero || m->sign || m->parity || m->carry || m->ac);
    }
}

TEST(Processor, StartsZeroed) {
    auto m = freshCpu();
    for (uint8_t r : m->regs.slots) EXPECT_EQ(r, 0);
    EXPECT_EQ(m->pc, 0);
    EXPECT_EQ(m->sp, 0);
    EXPECT_FALSE(m->zero || m->sign || m->parity || m->carry || m->ac || m->interruptEnable);
    // ASSERT stops at the first wrong byte instead of reporting up to 65536 of them.
    for (uint8_t b : m->memory) ASSERT_EQ(b, 0);
}

TEST(Processor, RegisterPairsAreHighRegisterFirst) {
    auto m = freshCpu();
    m->regs["h"] = 0x12, m->regs["l"] = 0x34;
    EXPECT_EQ(m->get16BitReg("hl"), 0x1234);
    m->load16BitReg("de", 0xABCD);
    EXPECT_EQ(m->regs["d"], 0xAB);
    EXPECT_EQ(m->regs["e"], 0xCD);
    m->load16BitReg("bc", 0x0102);
    // Slot order is A, B, C, D, E, H, L, so code that indexes the slots directly depends on it.
    EXPECT_EQ(m->regs.slots, (std::array<uint8_t, 7>{0, 0x01, 0x02, 0xAB, 0xCD, 0x12, 0x34}));
}

TEST(Processor, NamesThatAreNoPairReadZeroAndIgnoreWrites) {
    auto m = freshCpu();
    m->regs.slots = {1, 2, 3, 4, 5, 6, 7};
    EXPECT_EQ(m->get16BitReg("sp"), 0);
    m->load16BitReg("sp", 0xFFFF);
    m->load16BitReg("af", 0xFFFF);
    EXPECT_EQ(m->regs.slots, (std::array<uint8_t, 7>{1, 2, 3, 4, 5, 6, 7}));
}

// The latches take the three bytes from pc on, wrapping past 0xFFFF to 0x0000,
// wherever in the last few bytes the instruction starts.
TEST(Processor, FetchLatchesWrapAtTheTopOfMemory) {
    for (uint16_t start : {0xFFFC, 0xFFFD, 0xFFFE, 0xFFFF}) {
        auto m = freshCpu();
        CapturedOutput output;
        // The cast wraps the index, so the last four bytes land at 0x0000 to 0x0003; without it
        // they would fall past the top of memory.
        for (int i = 0; i < 8; ++i) m->memory[static_cast<uint16_t>(0xFFFC + i)] = static_cast<uint8_t>(0xA0 + i);
        m->memory[start] = 0x00;  // NOP
        m->pc = start;
        // NOP is one byte long, yet both operand latches are filled. From 0xFFFF they take A4 and
        // A5 from addresses 0 and 1, addr becomes 0xA5A4 and pc wraps to 0.
        EXPECT_EQ(m->executeInstruction(), 4) << start;
        EXPECT_EQ(m->opcode, 0x00) << start;
        EXPECT_EQ(m->byte2, m->memory[static_cast<uint16_t>(start + 1)]) << start;
        EXPECT_EQ(m->byte3, m->memory[static_cast<uint16_t>(start + 2)]) << start;
        EXPECT_EQ(m->addr, m->byte3 << 8 | m->byte2) << start;
        EXPECT_EQ(m->pc, static_cast<uint16_t>(start + 1)) << start;
    }
}

}  // namespace

namespace {
// The running core keeps the flags as the flag byte: run in one stretch (not
// single steps), a byte popped into PSW and pushed again has bits 3 and 5 as
// 0 and bit 1 as 1, on both processors: FF becomes D7.
template <class Model>
uint8_t flagByteThroughPsw() {
    auto m = freshCpu();
    // C is the low byte of the pair, so its FF is what POP PSW takes as flags. PUSH PSW then
    // rebuilds the byte, and POP D brings it back into E, with A in D.
    poke(*m, 0x0100, {0x01, 0xFF, 0xFF,  // LXI B,FFFFh
                      0xC5,              // PUSH B
                      0xF1,              // POP PSW
                      0xF5,              // PUSH PSW
                      0xD1});            // POP D
    m->pc = 0x0100;
    m->sp = 0x2400;
    WatchedAddresses end;
    // The seven program bytes fill 0x0100 to 0x0106, so this is the address just after POP D. It
    // must move if the program changes length.
    end.set(0x0107);
    runUntilWatched<Model>(*m, end);
    EXPECT_EQ(m->pc, 0x0107) << "the five instructions ran in one stretch";
    return m->regs["e"];
}
}  // namespace

TEST(FlagByte, PopAndPushPswInOneStretchFixTheUnusedBits) {
    EXPECT_EQ(flagByteThroughPsw<TarvokModel>(), 0xD7);
    EXPECT_EQ(flagByteThroughPsw<Intel8080>(), 0xD7);
}
