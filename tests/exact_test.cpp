// The exact Intel 8080 (--exact): the chip's flags where they differ from the
// system's model, the opcodes only the chip executes, EI's delay and a HLT
// that an interrupt resumes. The same programs on the system's model show
// that it is unchanged.
#include "invaders.hpp"
#include "options.hpp"
#include "support.hpp"

namespace {

struct FlagCase {
    const char* name;
    std::vector<uint8_t> program;  // at 0x0200
    uint8_t a, b;
    bool carryIn, acIn;
    uint8_t result;  // A afterwards (or B for INR/DCR B)
    bool carry, ac, zero;
    bool resultInB = false;
};

void PrintTo(const FlagCase& c, std::ostream* os) { *os << c.name; }

class ExactFlags : public ::testing::TestWithParam<FlagCase> {};

TEST_P(ExactFlags, AuxiliaryCarryAndDecimalAdjust) {
    const FlagCase& c = GetParam();
    auto m = freshCpu();
    m->regs["a"] = c.a;
    m->regs["b"] = c.b;
    m->carry = c.carryIn;
    m->ac = c.acIn;
    for (size_t i = 0; i < c.program.size(); ++i) m->memory[0x0200 + i] = c.program[i];
    m->pc = 0x0200;
    m->execute<Intel8080>();
    EXPECT_EQ(c.resultInB ? m->regs["b"] : m->regs["a"], c.result);
    EXPECT_EQ(m->carry, c.carry);
    EXPECT_EQ(m->ac, c.ac);
    EXPECT_EQ(m->zero, c.zero);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ExactFlags,
    ::testing::Values(
        // Additions carry out of bit 3.
        FlagCase{"AddCarriesOutOfBit3", {0x80}, 0x0F, 0x01, false, false, 0x10, false, true, false},
        FlagCase{"AddWithoutHalfCarry", {0x80}, 0x10, 0x10, false, true, 0x20, false, false, false},
        FlagCase{"AdcCarryInMakesHalfCarry", {0x88}, 0x0E, 0x01, true, false, 0x10, false, true, false},
        FlagCase{"AdiWrapsWithHalfCarry", {0xC6, 0x01}, 0xFF, 0, false, false, 0x00, true, true, true},
        // Subtractions and compares add the complement: AC means no borrow from bit 4.
        FlagCase{"SubBorrowsFromBit4", {0x90}, 0x10, 0x01, false, true, 0x0F, false, false, false},
        FlagCase{"SubWithoutBorrow", {0x90}, 0x0F, 0x01, false, false, 0x0E, false, true, false},
        FlagCase{"SubASetsAC", {0x97}, 0x3C, 0, false, false, 0x00, false, true, true},
        FlagCase{"SbbBorrowInBorrowsFromBit4", {0x98}, 0x10, 0x00, true, true, 0x0F, false, false, false},
        FlagCase{"CmpLikeSub", {0xB8}, 0x0F, 0x01, false, false, 0x0F, false, true, false},
        FlagCase{"CmpABorrowsNothing", {0xBF}, 0x42, 0, true, false, 0x42, false, true, true},
        FlagCase{"CpiBorrow", {0xFE, 0x01}, 0x00, 0, false, true, 0x00, true, false, false},
        // Logic: ANA from bit 3 of the operands' OR; XRA and ORA clear it.
        FlagCase{"AnaBit3OfEither", {0xA0}, 0x08, 0x00, true, false, 0x00, false, true, true},
        FlagCase{"AnaNoBit3", {0xA0}, 0xF0, 0x07, true, true, 0x00, false, false, true},
        FlagCase{"XraClears", {0xA8}, 0x08, 0x08, true, true, 0x00, false, false, true},
        FlagCase{"OraClears", {0xB0}, 0x08, 0x00, true, true, 0x08, false, false, false},
        // Increments and decrements leave CY and set AC from bit 3.
        FlagCase{"InrToLowDigitZero", {0x04}, 0, 0x0F, true, false, 0x10, true, true, false, true},
        FlagCase{"InrOtherwise", {0x04}, 0, 0x10, false, true, 0x11, false, false, false, true},
        FlagCase{"InrWraps", {0x04}, 0, 0xFF, false, false, 0x00, false, true, true, true},
        FlagCase{"DcrFromLowDigitZero", {0x05}, 0, 0x10, false, true, 0x0F, false, false, false, true},
        FlagCase{"DcrOtherwise", {0x05}, 0, 0x11, true, false, 0x10, true, true, false, true},
        FlagCase{"DcrWraps", {0x05}, 0, 0x00, false, true, 0xFF, false, false, false, true},
        // DAA as Intel defines it: both corrections decided from A; the carry never cleared.
        FlagCase{"Daa9A", {0x27}, 0x9A, 0, false, false, 0x00, true, true, true},
        FlagCase{"Daa15WithAC", {0x27}, 0x15, 0, false, true, 0x1B, false, false, false},
        FlagCase{"Daa7D", {0x27}, 0x7D, 0, false, false, 0x83, false, true, false},
        FlagCase{"DaaCarryIn", {0x27}, 0x00, 0, true, false, 0x60, true, false, false},
        FlagCase{"DaaFA", {0x27}, 0xFA, 0, false, false, 0x60, true, true, false},
        FlagCase{"Daa99", {0x27}, 0x99, 0, false, false, 0x99, false, false, false},
        FlagCase{"Daa00WithAC", {0x27}, 0x00, 0, false, true, 0x06, false, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The opcodes only the chip executes: their cycles, pc and trace line.
struct ChipOnlyCase {
    uint8_t opcode;
    int cycles;
    uint16_t pcAfter;  // from 0x1234 with addr 0x5678
    const char* mnemonic;
};

void PrintTo(const ChipOnlyCase& c, std::ostream* os) { *os << c.mnemonic; }

class ChipOnlyOpcodes : public ::testing::TestWithParam<ChipOnlyCase> {};

TEST_P(ChipOnlyOpcodes, ExecuteAsTheChipDoes) {
    const ChipOnlyCase& c = GetParam();
    auto m = freshCpu();
    poke(*m, 0x1234, {c.opcode, 0x78, 0x56});
    m->pc = 0x1234;
    m->sp = 0x2400;
    m->interruptEnable = true;
    std::string text;
    {
        CapturedOutput output;
        TracingOn tracing;
        EXPECT_EQ(m->execute<Intel8080>(), c.cycles);
        text = output.text();
    }
    EXPECT_EQ(m->pc, c.pcAfter);
    EXPECT_NE(text.find(std::string(" ") + c.mnemonic), std::string::npos) << text;
    // The system's model has no instruction for any of them.
    auto s = freshCpu();
    poke(*s, 0x1234, {c.opcode});
    s->pc = 0x1234;
    CapturedOutput output;
    EXPECT_EQ(exitStatusOf([&] { s->executeInstruction(); }), 2);
}

std::vector<ChipOnlyCase> chipOnlyCases() {
    std::vector<ChipOnlyCase> cases;
    for (uint8_t op : {0x08, 0x10, 0x18, 0x20, 0x28, 0x30, 0x38}) cases.push_back({op, 4, 0x1235, "NOP"});
    const char* same[] = {"MOV (B)0, (B)0", "MOV (C)0, (C)0", "MOV (D)0, (D)0", "MOV (E)0, (E)0",
                          "MOV (H)0, (H)0",   "MOV (L)0, (L)0", "",               "MOV (A)0, (A)0"};
    for (int r = 0; r < 8; ++r)
        if (r != 6) cases.push_back({static_cast<uint8_t>(0x40 + 9 * r), 5, 0x1235, same[r]});
    cases.push_back({0xBF, 4, 0x1235, "CMP (A)0"});
    const char* rst[] = {"RST 0", "RST 1", "RST 2", "RST 3", "RST 4", "RST 5", "RST 6", "RST 7"};
    for (int n = 0; n < 8; ++n) cases.push_back({static_cast<uint8_t>(0xC7 + 8 * n), 11, static_cast<uint16_t>(8 * n), rst[n]});
    cases.push_back({0xF3, 4, 0x1235, "DI"});
    cases.push_back({0xCB, 10, 0x5678, "JMP 5678"});
    cases.push_back({0xD9, 10, 0x0000, "RET"});
    for (uint8_t op : {0xDD, 0xED, 0xFD}) cases.push_back({op, 17, 0x5678, "CALL 5678"});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, ChipOnlyOpcodes, ::testing::ValuesIn(chipOnlyCases()),
                         [](const auto& info) { return "opcode" + std::to_string(info.param.opcode); });

TEST(ExactControl, RstPushesTheNextAddressAndDiDisables) {
    auto m = freshCpu();
    poke(*m, 0x1234, {0xDF});  // RST 3
    m->pc = 0x1234;
    m->sp = 0x2400;
    m->execute<Intel8080>();
    EXPECT_EQ(m->pc, 0x0018);
    EXPECT_EQ(m->sp, 0x23FE);
    EXPECT_EQ(m->memory[0x23FF], 0x12);
    EXPECT_EQ(m->memory[0x23FE], 0x35);

    poke(*m, 0x0018, {0xF3});  // DI
    m->interruptEnable = true;
    m->execute<Intel8080>();
    EXPECT_FALSE(m->interruptEnable);
    m->executeInterrupt(1);
    EXPECT_EQ(m->pc, 0x0019) << "an interrupt after DI is lost";
}

TEST(ExactControl, XchgTakesFourCyclesOnTheChipAndFiveInTheModel) {
    auto m = freshCpu();
    poke(*m, 0, {0xEB, 0xEB});
    EXPECT_EQ(m->execute<Intel8080>(), 4);
    EXPECT_EQ(m->executeInstruction(), 5);
}

TEST(ExactControl, EveryOpcodeExecutes) {
    for (int op = 0; op < 256; ++op) {
        auto m = freshCpu();
        m->memory[0x0100] = static_cast<uint8_t>(op);
        m->pc = 0x0100;
        m->sp = 0x2400;
        m->interruptEnable = true;  // so that HLT waits instead of ending the run
        int cycles = 0;
        EXPECT_NO_THROW(cycles = m->execute<Intel8080>()) << op;
        EXPECT_GE(cycles, 4) << op;
        EXPECT_LE(cycles, 18) << op;
    }
}

// A NOP sled with EI placed so that the first half of the frame ends right
// after it: the chip takes the interrupt one instruction later than the model.
template <class Model>
uint16_t interruptReturnAddress() {
    auto m = freshCpu();
    m->sp = 0xF000;
    m->memory[4124] = 0xFB;  // EI after 4,124 NOPs: the total is exactly 16,500 after it
    m->runFrameEmulation<Model>();
    return static_cast<uint16_t>(m->memory[0xEFFF] << 8 | m->memory[0xEFFE]);
}

TEST(ExactControl, EiTakesEffectAfterTheNextInstruction) {
    EXPECT_EQ(interruptReturnAddress<TarvokModel>(), 4125);
    EXPECT_EQ(interruptReturnAddress<Intel8080>(), 4126);
}

TEST(ExactControl, HaltWaitsForTheNextInterrupt) {
    auto m = freshCpu();
    m->sp = 0xF000;
    poke(*m, 0x0000, {0xFB, 0x76});  // EI; HLT
    ArcadeBoard board;
    m->board = &board;
    EXPECT_GE(m->runFrameEmulation<Intel8080>(), 33000);
    EXPECT_EQ(m->memory[0xEFFE], 0x02) << "interrupt 1 returns past the HLT";
    EXPECT_EQ(m->memory[0xEFFF], 0x00);
    // EI, HLT, then the NOPs from 0x0008 up to the second interrupt.
    EXPECT_EQ(board.instructions, 2 + (33000 - 16500) / 4);

    auto halted = freshCpu();
    halted->memory[0] = 0x76;  // HLT with interrupts disabled: nothing can resume it
    EXPECT_EQ(exitStatusOf([&] { halted->execute<Intel8080>(); }), 4);
}

TEST(ExactControl, TheGameStillPlays) {
    REQUIRE_SHARED_ROM("invaders.rom");
    KeyScript script;
    std::string error;
    ASSERT_TRUE(parseKeyScript("101:C,133:X", script, error));
    ArcadeOptions exact;
    exact.exact = true;
    auto m = gameArcade(exact);
    playUntil(*m, &script, 600);
    EXPECT_EQ(m->memory()[0x20EB], 0x00) << "the credit was spent on a game";
    int lit = 0;
    for (int i = 216 * 224; i < 224 * 224; ++i) lit += m->picture()[static_cast<size_t>(i)].r != 0;
    EXPECT_GT(lit, 20) << "the cannon is on the screen";
}

}  // namespace

// The exact machine is the board as built too: the game draws and counts as
// the hardware does.
class ExactGame : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(sharedRom("invaders.rom"))) GTEST_SKIP() << sharedRom("invaders.rom") << " is absent";
    }
    static std::unique_ptr<Arcade> machine(bool exact) {
        ArcadeOptions options;
        options.exact = exact;
        return gameArcade(options);
    }
};

// Rows of the picture with any lit pixel, from `top`: the first band of lit
// rows below it, its height and how many separate shapes it holds.
struct Band {
    int top = -1, height = 0, shapes = 0;
};
Band firstBandFrom(const std::vector<Color>& picture, int top, int bottom) {
    auto lit = [&](int row, int column) { return picture[static_cast<size_t>(row * screenPictureWidth + column)].r != 0; };
    auto rowLit = [&](int row) {
        for (int column = 0; column < screenPictureWidth; ++column)
            if (lit(row, column)) return true;
        return false;
    };
    Band band;
    int row = top;
    while (row < bottom && !rowLit(row)) ++row;
    if (row == bottom) return band;
    band.top = row;
    while (row < bottom && rowLit(row)) ++row;
    band.height = row - band.top;
    bool inShape = false;
    for (int column = 0; column < screenPictureWidth; ++column) {
        bool any = false;
        for (int r = band.top; r < row; ++r) any = any || lit(r, column);
        if (any && !inShape) ++band.shapes;
        inShape = any;
    }
    return band;
}

TEST_F(ExactGame, TheFleetIsDrawnWithoutAStrayCopy) {
    // Frame 1300 of the attract mode: the fleet has stepped down. Below the
    // score lines (rows 0-31) the first thing lit is its top row: eleven
    // invaders, one row of eight pixels.
    for (bool exact : {true, false}) {
        auto m = machine(exact);
        playUntil<KeyScript>(*m, nullptr, 1300);
        Band top = firstBandFrom(m->picture(), 32, 184);
        if (exact) {
            EXPECT_GE(top.top, 56);
            EXPECT_EQ(top.height, 8) << "one row of invaders, not two overlapping";
            EXPECT_EQ(top.shapes, 11);
        } else {
            // TARVOK's own board reads the shift register older byte high: the
            // top row leaves a copy of itself behind.
            EXPECT_FALSE(top.top >= 56 && top.height == 8 && top.shapes == 11);
        }
    }
}

TEST_F(ExactGame, NineCreditsLessOneForAGame) {
    KeyScript script;
    std::string error;
    ASSERT_TRUE(parseKeyScript("100:C,110:C,120:C,130:C,140:C,150:C,160:C,170:C,180:C,300:X", script, error)) << error;
    const uint16_t credits = 0x20EB;  // the game's credit count, in BCD
    auto m = machine(true);
    playUntil(*m, &script, 290);
    EXPECT_EQ(m->memory()[credits], 0x09);
    playUntil(*m, &script, 400);
    EXPECT_EQ(m->memory()[credits], 0x08) << "CREDIT 08 after a one-player start";
}
