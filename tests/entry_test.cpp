// The argument loop and the reading of the scale.
#include <cmath>
#include <limits>
#include <vector>

#include "entry.hpp"
#include "support.hpp"

namespace {

// One command line, without the program name, and the options it must give.
struct ArgumentCase {
    std::vector<const char*> arguments;
    RunMode state;
    bool debug, fps;
    float scale;
};

// Options match only as whole, case-sensitive words; others are ignored. The last mode wins. -s
// reads the next word but does not use it up: in "-s -t" the scale reads "-t" as 0, and "-t" still
// selects its mode. A final -s with nothing after it leaves the scale as it was, 3 in "-s 3 -s".
TEST(ArgumentLoop, Table) {
    const float inf = std::numeric_limits<float>::infinity();
    const ArgumentCase cases[] = {
        {{}, RunMode::arcade, false, false, 2.0f},
        {{"-t"}, RunMode::tst8080, false, false, 2.0f},
        {{"-c"}, RunMode::cpudiag, false, false, 2.0f},
        {{"-t", "-c"}, RunMode::cpudiag, false, false, 2.0f},
        {{"-c", "-t"}, RunMode::tst8080, false, false, 2.0f},
        {{"-d", "-d"}, RunMode::arcade, true, false, 2.0f},
        {{"-f"}, RunMode::arcade, false, true, 2.0f},
        {{"-D", "-tc", "--d", "-T", "t", "", "-", "-x", "-t "}, RunMode::arcade, false, false, 2.0f},
        {{"-s", "3"}, RunMode::arcade, false, false, 3.0f},
        {{"-s", "1.5"}, RunMode::arcade, false, false, 1.5f},
        {{"-s", "abc"}, RunMode::arcade, false, false, 0.0f},
        {{"-s", "1e40"}, RunMode::arcade, false, false, inf},
        {{"-s", "-1e40"}, RunMode::arcade, false, false, -inf},
        {{"-s", "-t"}, RunMode::tst8080, false, false, 0.0f},
        {{"-s", "-d"}, RunMode::arcade, true, false, 0.0f},
        {{"-s", "3", "-s", "1"}, RunMode::arcade, false, false, 1.0f},
        {{"-s", "3", "-s"}, RunMode::arcade, false, false, 3.0f},
        {{"-s"}, RunMode::arcade, false, false, 2.0f},
        {{"x", "-f", "y", "-c", "-s", "2.7", "-d"}, RunMode::cpudiag, true, true, 2.7f},
    };
    for (const ArgumentCase& c : cases) {
        Options o = readArguments(c.arguments);
        std::string args;
        // The quotes make an empty argument or a trailing blank visible in a failure message.
        for (const char* a : c.arguments) args += std::string("'") + a + "' ";
        EXPECT_EQ(o.state, c.state) << args;
        EXPECT_EQ(o.settings.debug, c.debug) << args;
        EXPECT_EQ(o.settings.fps, c.fps) << args;
        EXPECT_EQ(o.settings.scale, c.scale) << args;
    }
}

// The whole text must be a decimal number, otherwise the result is 0; "2x" does not give 2. Values
// too large for a float become infinity, and 1e-50 becomes 0. 16777217 is 2^24 + 1, halfway
// between two floats, and goes to the even one.
TEST(ScaleValue, DecimalNumbersOnly) {
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* text;
        float value;
    } cases[] = {{"2", 2.0f},         {"+2.5", 2.5f},     {"-3", -3.0f},      {".5", 0.5f},
                 {"5.", 5.0f},        {"1e1", 10.0f},     {"2.5E-1", 0.25f},  {"1e+2", 100.0f},
                 {"0.1", 0.1f},       {"1e40", inf},      {"-1e40", -inf},    {"1e-50", 0.0f},
                 {"16777217", 16777216.0f},  // rounded once, to the nearest float
                 {"abc", 0.0f},       {"2x", 0.0f},       {" 2", 0.0f},       {"2 ", 0.0f},
                 {"", 0.0f},          {".", 0.0f},        {"e5", 0.0f},       {"1e", 0.0f},
                 {"+", 0.0f},         {"0x10", 0.0f},     {"inf", 0.0f},      {"nan", 0.0f},
                 {"1,5", 0.0f},       {"--1", 0.0f}};
    for (const Case& c : cases) EXPECT_EQ(readScale(c.text), c.value) << "'" << c.text << "'";
}

// -0 and 0 compare equal, so the table above could not tell them apart; signbit can.
TEST(ScaleValue, NegativeZeroKeepsItsSign) { EXPECT_TRUE(std::signbit(readScale("-0"))); }

}  // namespace
