// The opcode map as a whole: every opcode's cycle counts, length, mnemonic
// template and register operands, derived here from the 8080 encoding rather
// than copied from the dispatcher; and the 29 opcodes that end the run.
#include <map>
#include <random>
#include <optional>
#include <set>

#include "support.hpp"

namespace {

struct Expected {
    int length;
    int cycles;          // with every flag false
    int cyclesFlagsSet;  // with every flag true (differs for conditional calls and returns)
    std::string mnemonic;
    bool branches = false;
};

const char* const regName[] = {"B", "C", "D", "E", "H", "L", "M", "A"};

std::string regOperand(int r) {
    if (r == 6) return "M";
    std::string upper = regName[r], lower = upper;
    lower[0] = static_cast<char>(lower[0] - 'A' + 'a');
    return "(" + upper + ")" + lower;
}

// Taken with all flags false, for the condition field of Jcc, Ccc and Rcc.
const char* const conditionName[] = {"NZ", "Z", "NC", "C", "PO", "PE", "P", "M"};
bool takenWhenFlagsFalse(int cc) { return cc % 2 == 0; }

std::map<int, Expected> opcodeMap() {
    std::map<int, Expected> map;
    auto add = [&](int op, Expected e) { ASSERT_TRUE(map.emplace(op, e).second) << op; };
    add(0x00, {1, 4, 4, "NOP"});
    add(0x76, {1, 0, 0, "HLT"});
    add(0xEB, {1, 5, 5, "XCHG"});
    const char* pairName[] = {"B", "D", "H", "(SP)sp"};
    for (int p = 0; p < 4; ++p) {
        std::string name = pairName[p];
        add(0x01 | p << 4, {3, 10, 10, "LXI " + name + ", d16"});
        add(0x03 | p << 4, {1, 5, 5, "INX " + name});
        add(0x0B | p << 4, {1, 5, 5, "DCX " + name});
        add(0x09 | p << 4, {1, 10, 10, "DAD " + name});
    }
    add(0x02, {1, 7, 7, "STAX B"});
    add(0x12, {1, 7, 7, "STAX D"});
    add(0x0A, {1, 7, 7, "LDAX B"});
    add(0x1A, {1, 7, 7, "LDAX D"});
    add(0x22, {3, 16, 16, "SHLD addr"});
    add(0x2A, {3, 16, 16, "LHLD addr"});
    add(0x32, {3, 13, 13, "STA addr"});
    add(0x3A, {3, 13, 13, "LDA addr"});
    for (int r = 0; r < 8; ++r) {
        bool m = r == 6;
        add(0x06 | r << 3, {2, m ? 10 : 7, m ? 10 : 7, "MVI " + regOperand(r) + ", d8"});
        add(0x04 | r << 3, {1, m ? 10 : 5, m ? 10 : 5, "INR " + regOperand(r)});
        add(0x05 | r << 3, {1, m ? 10 : 5, m ? 10 : 5, "DCR " + regOperand(r)});
    }
    for (int d = 0; d < 8; ++d)
        for (int s = 0; s < 8; ++s) {
            if (d == s) continue;  // same-register MOVs (and HLT) are not MOVs
            int cycles = d == 6 || s == 6 ? 7 : 5;
            add(0x40 | d << 3 | s, {1, cycles, cycles, "MOV " + regOperand(d) + ", " + regOperand(s)});
        }
    const char* single[] = {"RLC", "RRC", "RAL", "RAR", "DAA", "CMA", "STC", "CMC"};
    for (int i = 0; i < 8; ++i) add(0x07 | i << 3, {1, 4, 4, single[i]});
    const char* alu[] = {"ADD", "ADC", "SUB", "SBB", "ANA", "XRA", "ORA", "CMP"};
    const char* immediate[] = {"ADI", "ACI", "SUI", "SBI", "ANI", "XRI", "ORI", "CPI"};
    for (int g = 0; g < 8; ++g) {
        for (int r = 0; r < 8; ++r) {
            if (g == 7 && r == 7) continue;  // CMP A
            int cycles = r == 6 ? 7 : 4;
            add(0x80 | g << 3 | r, {1, cycles, cycles, std::string(alu[g]) + " " + regOperand(r)});
        }
        add(0xC6 | g << 3, {2, 7, 7, std::string(immediate[g]) + " d8"});
    }
    add(0xC3, {3, 10, 10, "JMP addr", true});
    add(0xCD, {3, 17, 17, "CALL addr", true});
    add(0xC9, {1, 10, 10, "RET", true});
    for (int cc = 0; cc < 8; ++cc) {
        std::string name = conditionName[cc];
        bool first = takenWhenFlagsFalse(cc);
        add(0xC2 | cc << 3, {3, 10, 10, "J" + name + " addr", true});
        add(0xC4 | cc << 3, {3, first ? 17 : 11, first ? 11 : 17, "C" + name + " addr", true});
        add(0xC0 | cc << 3, {1, first ? 11 : 5, first ? 5 : 11, "R" + name, true});
    }
    const char* stackPair[] = {"B", "D", "H", "PSW"};
    for (int p = 0; p < 4; ++p) {
        add(0xC1 | p << 4, {1, 10, 10, std::string("POP ") + stackPair[p]});
        add(0xC5 | p << 4, {1, 11, 11, std::string("PUSH ") + stackPair[p]});
    }
    add(0xE3, {1, 18, 18, "XTHL"});
    add(0xE9, {1, 5, 5, "PCHL", true});
    add(0xF9, {1, 5, 5, "SPHL"});
    add(0xFB, {1, 4, 4, "EI"});
    add(0xD3, {2, 10, 10, "OUT"});
    add(0xDB, {2, 10, 10, "IN"});
    return map;
}

// The template with its keys replaced one after another, as the trace defines it.
std::string fillTemplate(std::string text, const cpu& m) {
    auto hex = [](unsigned v) {
        char buffer[8];
        std::snprintf(buffer, sizeof buffer, "%X", v);
        return std::string(buffer);
    };
    std::string word = hex(m.byte3) + hex(m.byte2);
    const std::pair<std::string, std::string> keys[] = {
        {"d8", hex(m.byte2)},           {"d16", word},  {"addr", word},
        {"a", hex(m.regs.slots[0])},    {"b", hex(m.regs.slots[1])}, {"c", hex(m.regs.slots[2])},
        {"d", hex(m.regs.slots[3])},    {"e", hex(m.regs.slots[4])}, {"h", hex(m.regs.slots[5])},
        {"l", hex(m.regs.slots[6])},    {"sp", hex(m.sp)}};
    for (const auto& [key, value] : keys)
        for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
            text.replace(at, key.size(), value);
    return text;
}

std::unique_ptr<cpu> machineAt0x0100(uint8_t opcode, bool flags) {
    auto m = freshCpu();
    m->regs.slots = {0x3F, 0x12, 0x05, 0x20, 0x0A, 0x24, 0x10};
    m->sp = 0x2400;
    m->zero = m->sign = m->parity = m->carry = m->ac = flags;
    poke(*m, 0x0100, {opcode, 0x34, 0x12});
    m->pc = 0x0100;
    return m;
}

TEST(OpcodeMap, HasExactly227Instructions) { EXPECT_EQ(opcodeMap().size(), 227u); }

TEST(OpcodeMap, EveryInstructionHasItsCyclesLengthAndTemplate) {
    TracingOn tracing;
    for (const auto& [op, e] : opcodeMap()) {
        SCOPED_TRACE(::testing::Message() << "opcode " << std::hex << op << " " << e.mnemonic);
        for (bool flags : {false, true}) {
            auto m = machineAt0x0100(static_cast<uint8_t>(op), flags);
            CapturedOutput output;
            std::optional<int> cycles;
            int status = 0;
            try {
                cycles = m->executeInstruction();
            } catch (const ProcessExit& exit) {
                status = exit.status;
            }
            if (op == 0x76) {
                EXPECT_EQ(status, 4);
            } else {
                ASSERT_TRUE(cycles.has_value());
                EXPECT_EQ(*cycles, flags ? e.cyclesFlagsSet : e.cycles);
                if (!e.branches) {
                    EXPECT_EQ(m->pc, 0x0100 + e.length);
                }
            }
            // The trace line shows the bytes the length covers and the filled template.
            const std::string& line = output.text();
            ASSERT_GE(line.size(), 79u);
            EXPECT_EQ(line.substr(63, 4), [&] {
                char f[8];
                std::snprintf(f, sizeof f, "%-4X", op);
                return std::string(f);
            }());
            EXPECT_EQ(line.substr(68, 4), e.length >= 2 ? "34  " : "    ");
            EXPECT_EQ(line.substr(73, 4), e.length >= 3 ? "12  " : "    ");
            auto before = machineAt0x0100(static_cast<uint8_t>(op), flags);
            before->byte2 = 0x34, before->byte3 = 0x12;
            std::string mnemonic = fillTemplate(e.mnemonic, *before);
            mnemonic.resize(std::max<size_t>(mnemonic.size(), 9), ' ');
            EXPECT_EQ(line.substr(78), mnemonic + "\n");
        }
    }
}

TEST(OpcodeMap, OpcodesWithoutAnInstructionEndTheRunUntouched) {
    auto map = opcodeMap();
    std::set<int> expected = {0x08, 0x10, 0x18, 0x20, 0x28, 0x30, 0x38, 0x40, 0x49, 0x52,
                              0x5B, 0x64, 0x6D, 0x7F, 0xBF, 0xC7, 0xCB, 0xCF, 0xD7, 0xD9,
                              0xDD, 0xDF, 0xE7, 0xED, 0xEF, 0xF3, 0xF7, 0xFD, 0xFF};
    TracingOn tracing;  // even with tracing on, no trace line
    for (int op = 0; op < 256; ++op) {
        if (map.count(op) != 0) continue;
        EXPECT_TRUE(expected.count(op)) << op;
        for (uint16_t at : {uint16_t{0x0000}, uint16_t{0x1A2B}}) {
            auto m = machineAt0x0100(static_cast<uint8_t>(op), true);
            m->pc = at;
            poke(*m, at, {static_cast<uint8_t>(op)});
            auto before = machineAt0x0100(static_cast<uint8_t>(op), true);
            before->memory = m->memory;
            before->pc = at;
            CapturedOutput output;
            EXPECT_EQ(exitStatusOf([&] { m->executeInstruction(); }), 2);
            char line[64];
            std::snprintf(line, sizeof line, "Unknown Opcode: %X, PC: %X\n", op, at);
            EXPECT_EQ(output.text(), line);
            EXPECT_EQ(m->regs.slots, before->regs.slots);
            EXPECT_EQ(std::tuple(m->pc, m->sp, m->zero, m->sign, m->parity, m->carry, m->ac),
                      std::tuple(before->pc, before->sp, true, true, true, true, true));
            EXPECT_TRUE(m->memory == before->memory);
        }
    }
}

TEST(OpcodeMap, HaltWritesNothingWithoutTracing) {
    auto m = freshCpu();
    poke(*m, 0, {0x76});
    CapturedOutput output;
    EXPECT_EQ(exitStatusOf([&] { m->executeInstruction(); }), 4);
    EXPECT_EQ(output.text(), "");
}

// Every register operand reaches the right register: MOV, MVI, INR, DCR and the
// register forms of the accumulator group, each derived from the encoding.
const std::array<uint8_t, 8> distinct = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0, 0x77};  // B C D E H L (M) A

std::unique_ptr<cpu> withDistinctRegisters() {
    auto m = freshCpu();
    // slot order a b c d e h l; field order B C D E H L M A
    const int slotOf[] = {1, 2, 3, 4, 5, 6, -1, 0};
    for (int r = 0; r < 8; ++r)
        if (slotOf[r] >= 0) m->regs.slots[static_cast<size_t>(slotOf[r])] = distinct[static_cast<size_t>(r)];
    return m;
}

uint8_t& field(cpu& m, int r) {
    const int slotOf[] = {1, 2, 3, 4, 5, 6, -1, 0};
    return r == 6 ? m.memory[m.get16BitReg("hl")] : m.regs.slots[static_cast<size_t>(slotOf[r])];
}

TEST(RegisterOperands, MovCopiesSourceFieldIntoDestinationField) {
    for (int d = 0; d < 8; ++d)
        for (int s = 0; s < 8; ++s) {
            if (d == s) continue;
            auto m = withDistinctRegisters();
            field(*m, 6) = 0x99;
            poke(*m, 0, {static_cast<uint8_t>(0x40 | d << 3 | s)});
            uint8_t source = field(*m, s);
            uint16_t hl = m->get16BitReg("hl");
            m->executeInstruction();
            // M is addressed with HL as it was before the instruction.
            uint8_t written = d == 6 ? m->memory[hl] : field(*m, d);
            EXPECT_EQ(written, source) << d << "," << s;
        }
}

TEST(RegisterOperands, MviIncrementDecrementAndAccumulatorGroupUseTheirField) {
    for (int r = 0; r < 8; ++r) {
        auto mvi = withDistinctRegisters();
        poke(*mvi, 0, {static_cast<uint8_t>(0x06 | r << 3), 0xC4});
        mvi->executeInstruction();
        EXPECT_EQ(field(*mvi, r), 0xC4) << r;

        auto inr = withDistinctRegisters();
        uint8_t before = field(*inr, r);
        poke(*inr, 0, {static_cast<uint8_t>(0x04 | r << 3), static_cast<uint8_t>(0x05 | r << 3),
                       static_cast<uint8_t>(0x05 | r << 3)});
        inr->executeInstruction();
        EXPECT_EQ(field(*inr, r), static_cast<uint8_t>(before + 1)) << r;
        inr->executeInstruction();
        inr->executeInstruction();
        EXPECT_EQ(field(*inr, r), static_cast<uint8_t>(before - 1)) << r;

        if (r == 7) continue;
        auto add = withDistinctRegisters();
        uint8_t operand = field(*add, r);
        poke(*add, 0, {static_cast<uint8_t>(0x80 | r)});
        add->executeInstruction();
        EXPECT_EQ(add->regs["a"], static_cast<uint8_t>(0x77 + operand)) << r;
    }
}

}  // namespace

namespace {

// Random memory images run until they end or for a bounded number of steps:
// every ending is one of the two the step can produce, and (in sanitizer
// builds) nothing reads or writes out of bounds or overflows on the way.
TEST(RandomPrograms, EndOnlyThroughUnknownOpcodesOrHalt) {
    // Mostly bytes that decode to an instruction other than HLT, so that the
    // programs run long; now and then any byte at all.
    std::vector<uint8_t> runnable;
    for (const auto& [op, e] : opcodeMap())
        if (op != 0x76) runnable.push_back(static_cast<uint8_t>(op));
    std::mt19937 random(8080);
    std::string sink;
    for (int program = 0; program < 200; ++program) {
        auto m = freshCpu();
        for (auto& byte : m->memory)
            byte = random() % 2000 == 0 ? static_cast<uint8_t>(random()) : runnable[random() % runnable.size()];
        for (auto& r : m->regs.slots) r = static_cast<uint8_t>(random());
        m->pc = static_cast<uint16_t>(random());
        m->sp = static_cast<uint16_t>(random());
        settings.debug = program % 4 == 0;  // trace a quarter of them
        out.captureInto(&sink);
        int status = 0;
        try {
            for (int step = 0; step < 5000; ++step) {
                int cycles = m->executeInstruction();
                ASSERT_GE(cycles, 4);
                ASSERT_LE(cycles, 18);
                if (step % 100 == 0) m->executeInterrupt(static_cast<uint8_t>(1 + step % 2));
            }
        } catch (const ProcessExit& exit) {
            status = exit.status;
        }
        out.captureInto(nullptr);
        settings = Settings{};
        sink.clear();
        EXPECT_TRUE(status == 0 || status == 2 || status == 4) << status;
    }
}

}  // namespace
