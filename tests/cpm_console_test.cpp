// The CP/M machine's console: the BDOS character functions 1 to 11 against
// piped keys (function 10's editing, echo, tabs, ^S, ^P, ^C), the end of
// input, the printer, the terminal translations and the raw host terminal.
#include "support.hpp"

#include <array>
#include <fcntl.h>
#include <pty.h>
#include <termios.h>

#include "cpm/console.hpp"
#include "cpm/terminal.hpp"

namespace {

using Memory = std::array<uint8_t, 65536>;

// A console whose keyboard is a pipe holding `keys` (closed after them).
class PipedConsole {
public:
    explicit PipedConsole(const std::string& keys, const std::string& printer = "",
                          cpm::TerminalKind kind = cpm::TerminalKind::none) {
        int ends[2];
        if (::pipe(ends) != 0) throw std::runtime_error("pipe");
        if (!keys.empty() && ::write(ends[1], keys.data(), keys.size()) != static_cast<ssize_t>(keys.size()))
            throw std::runtime_error("write");
        ::close(ends[1]);
        fd_ = ends[0];
        cpm::ConsoleSettings settings{kind, printer, fd_};
        settings.pipeIsTyped = true;  // the keys of a keyboard
        console = std::make_unique<cpm::Console>(settings);
    }
    ~PipedConsole() { ::close(fd_); }

    // Function 10 into a buffer of `size` at 0x0200; the line read.
    std::string readLine(uint8_t size = 80) {
        memory[0x200] = size;
        console->bdos(10, 0x200, memory);
        return std::string(reinterpret_cast<const char*>(&memory[0x202]), memory[0x201]);
    }

    Memory memory{};
    std::unique_ptr<cpm::Console> console;

private:
    int fd_ = -1;
};

TEST(CpmConsoleLine, EditingKeysOfFunction10) {
    struct Case {
        const char* name;
        std::string prompt;  // written before the read (the line's start column)
        std::string keys;
        std::string line;
        std::string echo;
    } cases[] = {
        {"plain", "", "abc\r", "abc", "abc\r"},
        {"a line feed ends it too", "", "abc\n", "abc", "abc\r"},
        {"DEL removes and echoes the character", "", "ab\x7F" "c\r", "ac", "abbc\r"},
        {"DEL on an empty line does nothing", "", "\x7F" "a\r", "a", "a\r"},
        {"^H backs over the character", "", "ab\x08" "c\r", "ac", "ab\b \bc\r"},
        {"^H backs over both columns of ^A", "", "a\x01\x08\r", "a", "a^A\b \b\b \b\r"},
        {"^H backs over a tab's columns", "", "ab\t\x08" "c\r", "abc", "ab      \b \b\b \b\b \b\b \b\b \b\b \bc\r"},
        {"^H on an empty line does nothing", "", "\x08" "a\r", "a", "a\r"},
        {"^U abandons the line", "", "ab\x15" "cd\r", "cd", "ab#\r\ncd\r"},
        {"^U returns to the prompt's column", "A>", "ab\x15" "cd\r", "cd", "A>ab#\r\n  cd\r"},
        {"^X wipes the line", "A>", "ab\x18" "cd\r", "cd", "A>ab\b \b\b \bcd\r"},
        {"^R retypes the line", "A>", "ab\x12" "c\r", "abc", "A>ab#\r\n  abc\r"},
        {"^E breaks the line on the screen only", "", "ab\x05" "cd\r", "abcd", "ab\r\ncd\r"},
        {"control characters echo as ^X", "", "a\x01\x1B\r", "a\x01\x1B", "a^A^[\r"},
        {"^C after the start is a character", "", "a\x03\r", "a\x03", "a^C\r"},
        {"a tab echoes to column 8", "", "\tx\r", "\tx", "        x\r"},
        {"parity bits are removed", "", "\xC1\r", "A", "A\r"},
    };
    for (const Case& c : cases) {
        CapturedOutput output;
        PipedConsole console(c.keys);
        console.console->write(c.prompt);
        EXPECT_EQ(console.readLine(), c.line) << c.name;
        EXPECT_EQ(output.text(), c.echo) << c.name;
    }
}

TEST(CpmConsoleLine, AFullBufferEndsTheLineAndTheRestIsReadNext) {
    CapturedOutput output;
    PipedConsole console("abcdef\r\n");
    EXPECT_EQ(console.readLine(3), "abc");
    EXPECT_EQ(console.readLine(3), "def");
    EXPECT_EQ(console.readLine(3), "") << "\"\\r\\n\" is one line end";
    EXPECT_EQ(output.text(), "abc\rdef\r\r");
    // A buffer of size 0 still takes one character, as CP/M 2.2's does.
    PipedConsole zero("xy\r");
    EXPECT_EQ(zero.readLine(0), "x");
}

TEST(CpmConsoleLine, ControlCAtTheStartWarmBoots) {
    CapturedOutput output;
    PipedConsole console("\x03");
    console.memory[0x200] = 80;
    EXPECT_THROW(console.console->bdos(10, 0x200, console.memory), cpm::WarmBoot);
    EXPECT_EQ(output.text(), "^C");
}

TEST(CpmConsoleLine, ControlPCopiesTheConsoleToThePrinter) {
    ScratchRomTree folder;
    std::string path = (folder.path() / "printer.txt").string();
    {
        CapturedOutput output;
        PipedConsole console("\x10" "ab\r" "x\x10" "y\r", path);
        EXPECT_EQ(console.readLine(), "ab");
        console.console->write("out\r\n");
        EXPECT_EQ(console.readLine(), "xy");
        console.console->warmBoot();
        EXPECT_EQ(console.console->printer().finish(), "");
        EXPECT_EQ(output.text(), "ab\rout\r\nxy\r");
    }
    std::ifstream file(path, std::ios::binary);
    std::string printed((std::istreambuf_iterator<char>(file)), {});
    EXPECT_EQ(printed, "ab\rout\r\nx");  // ^P again stopped the copy before the y
}

TEST(CpmConsoleLine, TheEndOfInputEndsALineThenReadsAsControlZ) {
    CapturedOutput output;
    PipedConsole console("last");
    EXPECT_EQ(console.readLine(), "last");
    EXPECT_TRUE(console.console->inputEnded());
    EXPECT_FALSE(console.console->waitForInput());
    EXPECT_EQ(console.console->bdos(1, 0, console.memory), 0x1A);
    EXPECT_EQ(console.console->bdos(11, 0, console.memory), 0) << "no key is pressed at the end";
    for (long i = 1; i < cpm::Keyboard::statusChecksPastEndAllowed; ++i) console.console->bdos(11, 0, console.memory);
    EXPECT_EQ(console.console->bdos(11, 0, console.memory), 0xFF) << "a program waiting for a key is not kept waiting";
    // A program that keeps reading ends the run instead of spinning.
    int status = exitStatusOf([&] {
        for (int i = 0; i < cpm::Keyboard::readsPastEndAllowed + 1; ++i) console.console->bdos(1, 0, console.memory);
    });
    EXPECT_EQ(status, 0);
}

TEST(CpmConsoleFunctions, EchoTabsStringsAndDirectInput) {
    CapturedOutput output;
    PipedConsole direct("q");
    EXPECT_EQ(direct.console->bdos(6, 0xFF, direct.memory), 'q') << "direct input: no echo";
    EXPECT_EQ(direct.console->bdos(6, 0xFF, direct.memory), '\r') << "the last line closed at the end of input";
    EXPECT_EQ(direct.console->bdos(6, 0xFF, direct.memory), 0) << "then no key is pressed";
    PipedConsole console("x\x01\r");
    Memory& m = console.memory;
    EXPECT_EQ(console.console->bdos(1, 0, m), 'x');
    EXPECT_EQ(console.console->bdos(1, 0, m), 0x01) << "read, not echoed";
    EXPECT_EQ(console.console->bdos(1, 0, m), '\r');
    // A carriage return leaves CP/M's column count as it is; a line feed resets it.
    for (char c : std::string("ab\tc")) console.console->bdos(2, static_cast<uint8_t>(c), m);
    std::string text = "\r\n12345678\t9$ignored";
    std::copy(text.begin(), text.end(), m.begin() + 0x300);
    console.console->bdos(9, 0x300, m);
    console.console->bdos(6, '\t', m);  // direct output: the tab as it is
    EXPECT_EQ(output.text(), "x\rab     c\r\n12345678        9\t");
    // The IOBYTE at 0003.
    console.console->bdos(8, 0x95, m);
    EXPECT_EQ(m[3], 0x95);
    EXPECT_EQ(console.console->bdos(7, 0, m), 0x95);
    EXPECT_EQ(console.console->bdos(3, 0, m), 0x1A) << "the reader is at its end";
}

TEST(CpmConsoleFunctions, NothingTypedYetIsNotReady) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    {
        CapturedOutput output;
        cpm::ConsoleSettings settings{cpm::TerminalKind::none, {}, ends[0]};
        settings.pipeIsTyped = true;  // the keys of a keyboard
        cpm::Console console(settings);
        Memory m{};
        EXPECT_EQ(console.bdos(11, 0, m), 0);
        EXPECT_EQ(console.bdos(6, 0xFF, m), 0);
        ASSERT_EQ(::write(ends[1], "k", 1), 1);
        EXPECT_EQ(console.bdos(11, 0, m), 0xFF);
        EXPECT_EQ(console.bdos(6, 0xFF, m), 0) << "the key the status check took is the BDOS's: direct input goes to the BIOS";
        EXPECT_EQ(console.bdos(1, 0, m), 'k');
    }
    ::close(ends[0]);
    ::close(ends[1]);
}

// From a script (a pipe or a file) the bytes waiting are its next lines, not
// keys: a status check says "no key" (STAT's $R/O runs to its end), until the
// program has done nothing but ask pipeChecksBeforeKey times: then it waits for
// a key and gets the next byte. Output neither takes a key (^S is text), and a
// BDOS error's wait takes none.
TEST(CpmConsoleFunctions, AScriptsLinesAreNoKeysUnlessTheProgramOnlyWaits) {
    constexpr long bound = cpm::Keyboard::pipeChecksBeforeKey;
    struct Case {
        const char* what;
        long checksBefore;  // status checks before the one looked at
        bool callBetween;   // another console call just before the one looked at
        uint8_t answer;
    };
    const Case cases[] = {
        {"the first check", 0, false, 0},
        {"the last check that is no key", bound - 1, false, 0},
        {"the first check that takes the byte", bound, false, 0xFF},
        {"the count starts again after another call", bound, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int ends[2];
        ASSERT_EQ(::pipe(ends), 0);
        ASSERT_EQ(::write(ends[1], "k\x13z", 3), 3);
        {
            CapturedOutput output;
            cpm::Console console(ends[0]);
            Memory m{};
            for (long i = 0; i < c.checksBefore; ++i) console.bdos(11, 0, m);
            if (c.callBetween) console.notWaiting();
            EXPECT_EQ(console.bdos(11, 0, m), c.answer);
            console.bdos(2, 'A', m);  // output takes no key: the ^S is not a stop
            console.errorKey();       // nor does a BDOS error's wait
            EXPECT_EQ(console.bdos(1, 0, m), 'k') << "the first byte, in its place";
            EXPECT_EQ(console.bdos(1, 0, m), 0x13);
            EXPECT_EQ(output.text(), "Ak") << "the A, then the k echoed as read";
        }
        ::close(ends[0]);
        ::close(ends[1]);
    }
}

// At a terminal a BDOS error's wait takes the first key waiting: the one a
// status check holds, before any the keyboard has still.
TEST(CpmConsoleFunctions, ABdosErrorTakesTheFirstKeyWaiting) {
    CapturedOutput output;
    PipedConsole console("DIR");
    EXPECT_EQ(console.console->bdos(11, 0, console.memory), 0xFF);  // the D held
    console.console->errorKey();
    EXPECT_EQ(console.console->bdos(1, 0, console.memory), 'I');
    EXPECT_EQ(console.console->bdos(1, 0, console.memory), 'R');
}

TEST(CpmConsoleFunctions, ControlSStopsOutputAndControlCThenWarmBoots) {
    {
        CapturedOutput output;
        PipedConsole console("\x13" "k" "z");
        console.console->bdos(2, 'A', console.memory);  // ^S found, k resumes (and is gone)
        EXPECT_EQ(console.console->bdos(11, 0, console.memory), 0xFF);
        EXPECT_EQ(console.console->bdos(1, 0, console.memory), 'z') << "the key held by the status check";
        EXPECT_EQ(output.text(), "Az");
    }
    CapturedOutput output;
    PipedConsole console("\x13\x03");
    EXPECT_THROW(console.console->bdos(2, 'A', console.memory), cpm::WarmBoot);
}

TEST(CpmTerminal, ScreenCodesBecomeTheHostTerminals) {
    using cpm::TerminalKind;
    struct Case {
        const char* name;
        TerminalKind kind;
        std::string program;
        std::string host;
    } cases[] = {
        {"default: unchanged", TerminalKind::none, "\x1B" "Y#$\x1A\x1B=  ", "\x1B" "Y#$\x1A\x1B=  "},
        {"ansi: the host's own", TerminalKind::ansi, "\x1B[2J\x1B[5;10H", "\x1B[2J\x1B[5;10H"},
        {"vt52 cursor address", TerminalKind::vt52, "\x1BY" "#$", "\x1B[4;5H"},
        {"vt52 top left", TerminalKind::vt52, "\x1BY  ", "\x1B[1;1H"},
        {"vt52 home", TerminalKind::vt52, "\x1BH", "\x1B[H"},
        {"vt52 clear to end of line", TerminalKind::vt52, "\x1BK", "\x1B[K"},
        {"vt52 clear to end of screen", TerminalKind::vt52, "\x1BJ", "\x1B[J"},
        {"vt52 home and clear: the clear screen", TerminalKind::vt52, "\x1BH\x1BJ", "\x1B[H\x1B[J"},
        {"vt52 clear screen (H19)", TerminalKind::vt52, "\x1B" "E", "\x1B[H\x1B[2J"},
        {"vt52 cursor moves", TerminalKind::vt52, "\x1B" "A\x1B" "B\x1B" "C\x1B" "D", "\x1B[A\x1B[B\x1B[C\x1B[D"},
        {"vt52 reverse video (H19)", TerminalKind::vt52, "\x1Bpx\x1Bq", "\x1B[7mx\x1B[27m"},
        {"vt52 reverse line feed", TerminalKind::vt52, "\x1BI", "\x1BM"},
        {"vt52 text around codes", TerminalKind::vt52, "ab\x1BKcd", "ab\x1B[Kcd"},
        {"vt52 unknown code: as it came", TerminalKind::vt52, "\x1BQ", "\x1BQ"},
        {"vt52: ^Z is not a code", TerminalKind::vt52, "\x1A", "\x1A"},
        {"adm3a cursor address", TerminalKind::adm3a, "\x1B=#$", "\x1B[4;5H"},
        {"adm3a clear screen ^Z", TerminalKind::adm3a, "\x1A", "\x1B[H\x1B[2J"},
        {"adm3a home ^^", TerminalKind::adm3a, "\x1E", "\x1B[H"},
        {"adm3a up ^K and right ^L", TerminalKind::adm3a, "\x0B\x0C", "\x1B[A\x1B[C"},
        {"adm3a left and down pass", TerminalKind::adm3a, "\x08\x0A", "\x08\x0A"},
        {"adm3a clear to end of line", TerminalKind::adm3a, "\x1BT", "\x1B[K"},
        {"adm3a clear to end of screen", TerminalKind::adm3a, "\x1BY", "\x1B[J"},
        {"adm3a unknown code: as it came", TerminalKind::adm3a, "\x1BQ", "\x1BQ"},
        {"adm3a: ESC Y r c is not its address", TerminalKind::adm3a, "\x1BY#", "\x1B[J#"},
    };
    for (const Case& c : cases) {
        cpm::ScreenTranslator whole(c.kind);
        EXPECT_EQ(whole.translateAll(c.program), c.host) << c.name;
        // Byte by byte, as a program writes them, the same.
        cpm::ScreenTranslator split(c.kind);
        std::string host;
        for (char b : c.program) host += split.translateAll(std::string(1, b));
        EXPECT_EQ(host, c.host) << c.name << " (byte by byte)";
    }
    cpm::TerminalKind kind;
    for (const char* good : {"ansi", "vt52", "adm3a"}) EXPECT_TRUE(cpm::parseTerminalKind(good, kind)) << good;
    for (const char* bad : {"", "VT52", "vt100", "adm3"}) EXPECT_FALSE(cpm::parseTerminalKind(bad, kind)) << bad;
}

TEST(CpmTerminal, TheConsoleTranslatesThroughTheBdos) {
    CapturedOutput output;
    PipedConsole console("", "", cpm::TerminalKind::adm3a);
    std::string text = "\x1B=\x21\x22" "ok$";
    std::copy(text.begin(), text.end(), console.memory.begin() + 0x300);
    console.console->bdos(9, 0x300, console.memory);
    EXPECT_EQ(output.text(), "\x1B[2;3Hok");
}

TEST(CpmTerminal, AKeyboardOnATerminalIsRawAndRestored) {
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    termios before{};
    ASSERT_EQ(::tcgetattr(slave, &before), 0);
    ASSERT_NE(before.c_lflag & ICANON, 0u);
    {
        cpm::Keyboard keyboard(slave);
        EXPECT_TRUE(keyboard.isTerminal());
        EXPECT_TRUE(cpm::hostTerminalIsRaw());
        termios raw{};
        ASSERT_EQ(::tcgetattr(slave, &raw), 0);
        EXPECT_EQ(raw.c_lflag & (ICANON | ECHO | ISIG), 0u);
        EXPECT_EQ(raw.c_iflag & (IXON | ICRNL), 0u);
        // Keys as typed: ^C and a CR arrive as bytes.
        ASSERT_EQ(::write(master, "\x03\r", 2), 2);
        EXPECT_EQ(keyboard.read(), 0x03);
        EXPECT_EQ(keyboard.read(), '\r');
    }
    EXPECT_FALSE(cpm::hostTerminalIsRaw());
    termios after{};
    ASSERT_EQ(::tcgetattr(slave, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    ::close(master);
    ::close(slave);
}

}  // namespace
