// The long options: which arguments they are, their values and errors, the
// key scripts, and that the two-character loop never sees them as its own.
#include <vector>

#include "entry.hpp"
#include "options.hpp"
#include "support.hpp"

namespace {

// One row of the table below. It expects counts, not wording, so a message can be rephrased
// without touching the table. `name` becomes part of the GoogleTest test name, so it must be
// unique and hold no spaces or punctuation.
struct LongCase {
    const char* name;
    std::vector<const char*> arguments;
    size_t errors;
    size_t warnings;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// `LongCase`; without it a failure shows the struct as raw bytes.
void PrintTo(const LongCase& c, std::ostream* os) { *os << c.name; }

class LongOptionRules : public ::testing::TestWithParam<LongCase> {};

TEST_P(LongOptionRules, ErrorsAndWarnings) {
    const LongCase& c = GetParam();
    LongOptionsResult r = readLongOptions(c.arguments);
    // The message is built only when the counts differ. The `empty()` test matters when an error
    // was expected and none came: `errors[0]` would then read past the end.
    EXPECT_EQ(r.errors.size(), c.errors) << (r.errors.empty() ? "" : r.errors[0]);
    EXPECT_EQ(r.warnings.size(), c.warnings);
}

// Numeric limits are tested on both sides: 1 and 1000000000 frames pass, 0 and 1000000001 fail; 3
// and 6 lives pass, 2 and 7 fail. A bad value of a known option is an error, while an unknown word
// after two dashes is only a warning, "--d" included. In "twoBadValues" the second error shows
// that reading goes on after the first.
INSTANTIATE_TEST_SUITE_P(
    Table, LongOptionRules,
    ::testing::Values(LongCase{"none", {}, 0, 0}, LongCase{"twoCharacterOnly", {"-t", "-d", "-s", "3"}, 0, 0},
                      LongCase{"headless", {"--headless"}, 0, 0}, LongCase{"framesGood", {"--frames=1"}, 0, 0},
                      LongCase{"framesMax", {"--frames=1000000000"}, 0, 0},
                      LongCase{"framesTooMany", {"--frames=1000000001"}, 1, 0},
                      LongCase{"framesZero", {"--frames=0"}, 1, 0}, LongCase{"framesText", {"--frames=abc"}, 1, 0},
                      LongCase{"framesSigned", {"--frames=+5"}, 1, 0}, LongCase{"framesEmpty", {"--frames="}, 1, 0},
                      LongCase{"framesWithoutValue", {"--frames"}, 1, 0},
                      LongCase{"switchWithValue", {"--headless=yes"}, 1, 0},
                      LongCase{"keysGood", {"--keys=300:C,360:X,400-460:RIGHT+SPACE,470:left"}, 0, 0},
                      LongCase{"keysOops", {"--keys=oops"}, 1, 0},
                      LongCase{"unknown", {"--nosuch", "--d"}, 0, 2},
                      LongCase{"unknownAmongKnown", {"-t", "--nosuch=3", "--stats"}, 0, 1},
                      LongCase{"doubleDashAloneIsNotAnOption", {"--"}, 0, 0},
                      LongCase{"singleDashWordIsNotAnOption", {"-frames=abc"}, 0, 0},
                      LongCase{"twoBadValues", {"--frames=0", "--keys=1:Q"}, 2, 0},
                      LongCase{"livesTwo", {"--lives=2"}, 1, 0}, LongCase{"livesThree", {"--lives=3"}, 0, 0},
                      LongCase{"livesSix", {"--lives=6"}, 0, 0}, LongCase{"livesSeven", {"--lives=7"}, 1, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The cabinet's switches read back as port 2 shows them to the game.
TEST(LongOptions, SwitchesReachPort2) {
    // `port2` holds the bits that the row's own argument accounts for; the bonus bit left by the
    // argument before it is added in the loop.
    struct Case {
        const char* argument;
        int lives;
        uint8_t port2;
    } cases[] = {{"--lives=3", 3, 0x00}, {"--lives=6", 6, 0x03}, {"--bonus-life=1000", 3, 0x08}, {"--bonus-life=1500", 3, 0x00}};
    for (const Case& c : cases) {
        std::vector<const char*> arguments = {"--bonus-life=1000", c.argument};  // the last one given wins
        LongOptionsResult r = readLongOptions(arguments);
        ASSERT_TRUE(r.errors.empty()) << c.argument;
        EXPECT_EQ(r.options.switches.lives, c.lives) << c.argument;
        // A "--lives" row keeps the earlier --bonus-life=1000, so its bit 0x08 stays: --lives=6
        // expects 0x03 | 0x08 = 0x0B. A "--bonus-life" row replaces that value, so 1500 expects
        // 0x00, which fails if the first one given wins.
        uint8_t expected = c.port2 | (std::string(c.argument).starts_with("--lives") ? 0x08 : 0x00);
        EXPECT_EQ(port2Switches(r.options.switches), expected) << c.argument;
    }
}

TEST(LongOptions, ValuesAreRead) {
    std::vector<const char*> arguments = {"--headless", "--frames=600", "--stats", "--screenshot=shot.png",
                                          "--keys=2-4:C+LEFT"};
    LongOptionsResult r = readLongOptions(arguments);
    ASSERT_TRUE(r.errors.empty());
    EXPECT_TRUE(r.options.headless);
    EXPECT_TRUE(r.options.stats);
    EXPECT_EQ(r.options.frames, 600u);
    EXPECT_EQ(r.options.screenshot, "shot.png");
    // An ASSERT, because the next line indexes the list. The plus sign joins keys within one item,
    // so "2-4:C+LEFT" is a single item whose mask has both bits.
    ASSERT_EQ(r.options.keys.items.size(), 1u);
    EXPECT_EQ(r.options.keys.items[0].keys, keyCoin | keyLeft);
}

TEST(LongOptions, ErrorNamesTheOptionAndItsValue) {
    std::vector<const char*> arguments = {"--frames=abc"};
    LongOptionsResult r = readLongOptions(arguments);
    ASSERT_EQ(r.errors.size(), 1u);
    // Only the prefix is compared, which leaves the wording of the reason free.
    EXPECT_TRUE(r.errors[0].starts_with("tarvok: --frames=abc: ")) << r.errors[0];
    std::vector<const char*> unknown = {"--nosuch"};
    // `at(0)` throws when there is no warning, which GoogleTest reports as a failure of this test.
    EXPECT_EQ(readLongOptions(unknown).warnings.at(0), "tarvok: unknown option --nosuch (see --help)");
}

TEST(LongOptions, TheTwoCharacterLoopIsUnchangedByThem) {
    // "--frames=5" after "-s" is the scale's text (not a number: 0) and a long option as well.
    std::vector<const char*> arguments = {"-s", "--frames=5", "--headless", "-t", "--d"};
    // Both readers get the same list. "-s" takes the argument after it as its text, yet "-t"
    // further on must still be seen, and "--d" must not count as "-d".
    Options o = readArguments(arguments);
    EXPECT_EQ(o.settings.scale, 0.0f);
    EXPECT_EQ(o.state, RunMode::tst8080);
    EXPECT_FALSE(o.settings.debug);
    LongOptionsResult r = readLongOptions(arguments);
    EXPECT_EQ(r.options.frames, 5u);
    EXPECT_TRUE(r.options.headless);
}

TEST(LongOptions, ScreenshotFolderMustBeWritable) {
    ScratchRomTree tree;
    std::string inFolder = (tree.path() / "shot.png").string();
    std::string missingFolder = "--screenshot=" + (tree.path() / "no/such/shot.png").string();
    std::string folderItself = "--screenshot=" + tree.path().string();
    std::string good = "--screenshot=" + inFolder;
    // Three ways to fail: the parent folder is missing, the path is itself a folder, the path is
    // empty. The good path names a file that does not exist yet, so existence is not required.
    for (const std::string& bad : {missingFolder, folderItself, std::string("--screenshot=")}) {
        std::vector<const char*> arguments = {bad.c_str()};
        EXPECT_EQ(readLongOptions(arguments).errors.size(), 1u) << bad;
    }
    std::vector<const char*> arguments = {good.c_str()};
    EXPECT_TRUE(readLongOptions(arguments).errors.empty());
}

struct ScriptCase {
    const char* text;
    bool valid;
};

// The quotes keep the empty script visible in a failure message.
void PrintTo(const ScriptCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

// The parameterized tests run under the suite name Table/KeyScripts, so the plain TEST further
// down can use the name KeyScripts without mixing two fixtures in one suite.
class KeyScripts : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(KeyScripts, Parse) {
    KeyScript script;
    std::string error;
    EXPECT_EQ(parseKeyScript(GetParam().text, script, error), GetParam().valid) << error;
    // A refused script must also say why: callers show this text to the user.
    if (!GetParam().valid) {
        EXPECT_FALSE(error.empty());
    }
}

// Frames count from 1, a range may be one frame long but not run backwards, and an empty item, key
// or range end is refused, a trailing comma included. The tests are named by index because the
// scripts hold characters that test names may not.
INSTANTIATE_TEST_SUITE_P(Table, KeyScripts,
                         ::testing::Values(ScriptCase{"1:C", true}, ScriptCase{"5-5:X", true},
                                           ScriptCase{"1-2:SPACE+LEFT+RIGHT", true}, ScriptCase{"", false},
                                           ScriptCase{"C", false}, ScriptCase{"0:C", false},
                                           ScriptCase{"5-4:C", false}, ScriptCase{"1:", false},
                                           ScriptCase{"1:C+", false}, ScriptCase{"1:C,", false},
                                           ScriptCase{"1:Z", false}, ScriptCase{"-3:C", false},
                                           ScriptCase{"1-:C", false}, ScriptCase{"1:C,,2:X", false}),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(KeyScripts, DownInEveryFramePressedInTheFirst) {
    KeyScript script;
    std::string error;
    // The items overlap on purpose: frame 5 lies in the first and the third, and `downIn` must
    // join their keys.
    ASSERT_TRUE(parseKeyScript("3-5:RIGHT,4:C,5:SPACE", script, error));
    EXPECT_EQ(script.downIn(2), 0);
    EXPECT_EQ(script.downIn(3), keyRight);
    EXPECT_EQ(script.downIn(4), keyRight | keyCoin);
    EXPECT_EQ(script.downIn(5), keyRight | keyFire);
    EXPECT_EQ(script.downIn(6), 0);
    // Pressed: down in a frame and not in the one before, as the board reads it.
    ArcadeBoard board;
    uint8_t pressed[7] = {};
    // The comma operator runs `startFrame` before `pressed`. Frames go in one by one because each
    // is compared with the one before: in frame 4 RIGHT and C are down, but RIGHT was down in
    // frame 3, so only C is pressed.
    for (uint64_t frame = 1; frame <= 6; ++frame) board.startFrame(script.downIn(frame)), pressed[frame] = board.pressed();
    EXPECT_EQ(pressed[3], keyRight);
    EXPECT_EQ(pressed[4], keyCoin);
    EXPECT_EQ(pressed[5], keyFire);
    EXPECT_EQ(pressed[6], 0);
}

TEST(LongOptions, HelpNamesEveryOption) {
    std::string help = usageText();
    for (const char* name : {"-t", "-c", "-d", "-f", "-s SCALE", "--help", "--version", "--headless", "--frames=N",
                             "--keys=SCRIPT", "--screenshot=PATH", "--stats", "Gamepad", "Exit status"})
        EXPECT_NE(help.find(name), std::string::npos) << name;
}

// A recording with Windows line ends (CR LF) plays as the same recording with LF.
TEST(KeyScriptFiles, CarriageReturnLineFeedReadsAsLineFeed) {
    ScratchRomTree folder;
    // Binary mode keeps the line ends exactly as written, and each temporary stream closes its
    // file at the end of the statement, before anything reads it.
    std::ofstream(folder.path() / "lf.keys", std::ios::binary) << "300:C\n360:X\n400-460:RIGHT+SPACE\n";
    std::ofstream(folder.path() / "crlf.keys", std::ios::binary) << "300:C\r\n360:X\r\n400-460:RIGHT+SPACE\r\n";
    // Goes through the option reader, since the "@" form names a file. The items are copied into
    // tuples, which compare field by field and print on failure.
    auto itemsOf = [&](const char* name) {
        std::string argument = "--keys=@" + (folder.path() / name).string();
        std::vector<const char*> arguments = {argument.c_str()};
        LongOptionsResult r = readLongOptions(arguments);
        // An EXPECT, because an ASSERT returns void and would not compile in a lambda that returns
        // a list.
        EXPECT_TRUE(r.errors.empty()) << name << ": " << (r.errors.empty() ? "" : r.errors[0]);
        std::vector<std::tuple<uint64_t, uint64_t, uint8_t>> items;
        for (const KeyScript::Item& item : r.options.keys.items) items.emplace_back(item.first, item.last, item.keys);
        return items;
    };
    std::vector<std::tuple<uint64_t, uint64_t, uint8_t>> lf = itemsOf("lf.keys");
    // Without this count, two empty lists would compare equal and the test would pass with nothing
    // read.
    EXPECT_EQ(lf.size(), 3u);
    EXPECT_EQ(itemsOf("crlf.keys"), lf);
}

// An error quotes the offending item cut to a readable length, with control
// bytes escaped: a huge or binary item neither floods nor drives the terminal.
TEST(KeyScriptFiles, ErrorsQuoteABoundedEscapedExcerpt) {
    KeyScript script;
    std::string error;
    std::string huge = "1:" + std::string(10 << 20, 'Q');
    EXPECT_FALSE(parseKeyScript(huge, script, error));
    EXPECT_LT(error.size(), 300u) << error.substr(0, 300);
    // The full size is still told although the quote is cut: 10 << 20 is 10485760 letters, plus 2
    // bytes for "1:".
    EXPECT_NE(error.find("(10485762 bytes)"), std::string::npos) << error;
    // ESC [2J clears a terminal and byte 07 rings its bell. Both control bytes must come out as
    // the visible text \x1B and \x07, while the printable "[2J" between them stays as it is.
    EXPECT_FALSE(parseKeyScript("1:\x1b[2J\x07", script, error));
    EXPECT_EQ(error.find('\x1b'), std::string::npos) << error;
    EXPECT_NE(error.find("\\x1B[2J\\x07"), std::string::npos) << error;
    std::string argument = "--keys=" + huge;
    std::vector<const char*> arguments = {argument.c_str()};
    LongOptionsResult r = readLongOptions(arguments);
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_LT(r.errors[0].size(), 700u) << "the option's value is cut as well";
}

}  // namespace
