// The trace line, byte for byte.
#include "support.hpp"

namespace {

// Runs one instruction at a time on a small machine and compares the text it prints with an exact
// expected line. Each traced case sets up a fresh cpu, pokes the instruction's bytes at the
// address pc will hold, and hands the machine to traceOf, which returns what was printed. The last
// test steps without TracingOn and expects no text.
std::unique_ptr<cpu> exampleState() {
    auto m = freshCpu();
    m->regs["a"] = 0x3F;
    m->load16BitReg("bc", 0x1205);
    // Prints as "DE:A" and three spaces: leading zeros are dropped and the column is filled on the
    // right.
    m->load16BitReg("de", 0x000A);
    m->load16BitReg("hl", 0x2400);
    m->sp = 0x2400;
    m->carry = m->zero = true;
    return m;
}

std::string traceOf(cpu& m) {
    TracingOn tracing;
    CapturedOutput output;
    // A HLT that nothing can resume ends the run with ProcessExit; catching it here lets the text
    // captured so far still be returned.
    try {
        m.executeInstruction();
    } catch (const ProcessExit&) {
    }
    return output.text();
}

// Operand bytes print high byte first, each without a leading zero: 05 02 gives "JMP 25", and 00
// 24 gives "240".
TEST(Trace, TheFourExampleLines) {
    struct Case {
        uint16_t at;
        std::initializer_list<uint8_t> bytes;
        bool example;
        const char* line;
    } cases[] = {
        {0x01A0, {0x0C}, true,
         "A:3F C:1  P:0  S:0  Z:1  BC:1205 DE:A    HL:2400 SP:2400  1A0  C              INR (C)5 \n"},
        {0x01A1, {0xE6, 0x0F}, true,
         "A:3F C:1  P:0  S:0  Z:1  BC:1205 DE:A    HL:2400 SP:2400  1A1  E6   F         ANI F    \n"},
        {0x01A3, {0xC3, 0x05, 0x02}, true,
         "A:3F C:1  P:0  S:0  Z:1  BC:1205 DE:A    HL:2400 SP:2400  1A3  C3   5    2    JMP 25   \n"},
        {0x0000, {0x31, 0x00, 0x24}, false,
         "A:0  C:0  P:0  S:0  Z:0  BC:0    DE:0    HL:0    SP:0     0    31   0    24   LXI (SP)0, 240\n"},
    };
    for (const Case& c : cases) {
        auto m = c.example ? exampleState() : freshCpu();
        poke(*m, c.at, c.bytes);
        m->pc = c.at;
        EXPECT_EQ(traceOf(*m), c.line);
    }
}

TEST(Trace, ShowsTheStateBeforeTheInstruction) {
    struct Case {
        std::initializer_list<uint8_t> bytes;
        const char* line;
    } cases[] = {
        {{0x00}, "A:0  C:0  P:0  S:0  Z:0  BC:0    DE:0    HL:0    SP:0     0    0              NOP      \n"},
        {{0xDB, 0x12}, "A:0  C:0  P:0  S:0  Z:0  BC:0    DE:0    HL:0    SP:0     0    DB   12        IN       \n"},
        {{0x76}, "A:0  C:0  P:0  S:0  Z:0  BC:0    DE:0    HL:0    SP:0     0    76             HLT      \n"},
        {{0x3E, 0xFF}, "A:0  C:0  P:0  S:0  Z:0  BC:0    DE:0    HL:0    SP:0     0    3E   FF        MVI (A)0, FF\n"},
    };
    for (const Case& c : cases) {
        auto m = freshCpu();
        poke(*m, 0, c.bytes);
        EXPECT_EQ(traceOf(*m), c.line);
    }
}

TEST(Trace, FlagsShowAsDigitsAndKeysInsideLongerKeysAreNotReplaced) {
    auto m = freshCpu();
    m->regs.slots = {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0x12, 0x34};
    m->sign = m->parity = true;
    // INX SP wraps this to 0, so FFFF in the expected line proves the value was read before the
    // increment.
    m->sp = 0xFFFF;
    poke(*m, 0x1234, {0x33});  // INX SP
    m->pc = 0x1234;
    EXPECT_EQ(traceOf(*m),
              "A:AA C:0  P:1  S:1  Z:0  BC:BBCC DE:DDEE HL:1234 SP:FFFF  1234 33             INX (SP)FFFF\n");
    poke(*m, 0x1235, {0x2A, 0xAD, 0xDE});  // LHLD 0xDEAD: "addr" before "a" and "d"
    m->pc = 0x1235;
    // The mnemonic starts at column 78, after the registers, address and instruction bytes.
    EXPECT_EQ(traceOf(*m).substr(78), "LHLD DEAD\n");
}

TEST(Trace, NothingWithoutDebug) {
    auto m = freshCpu();
    CapturedOutput output;
    // NOP, MVI and JMP 0: one instruction each of 1, 2 and 3 bytes.
    poke(*m, 0, {0x00, 0x3E, 0x12, 0xC3, 0x00, 0x00});
    for (int i = 0; i < 3; ++i) m->executeInstruction();
    EXPECT_EQ(output.text(), "");
}

}  // namespace
