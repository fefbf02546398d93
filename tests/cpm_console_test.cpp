// The CP/M machine's console: the BDOS character functions 1 to 11 against
// piped keys (function 10's editing, echo, tabs, ^S, ^P, ^C), the end of
// input, the printer, the terminal translations and the raw host terminal.
#include "support.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <pty.h>
#include <sstream>
#include <sys/stat.h>
#include <termios.h>
#include <thread>

#include "cpm/bdoslog.hpp"
#include "cpm/console.hpp"
#include "cpm/drives.hpp"
#include "cpm/layout.hpp"
#include "cpm/machine.hpp"
#include "cpm/terminal.hpp"
#include "cpm_support.hpp"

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

// Piped line ends: each LF is one Return, a CR is one, and only a CR LF
// pair counts once; empty lines after a bare LF are kept.
TEST(CpmConsoleLine, EachLineFeedIsOneReturnAndOnlyCrLfCountsOnce) {
    struct Case {
        const char* input;
        const char* keys;  // what function 1 reads, in order
    };
    const Case cases[] = {
        {"A\n\nB\n", "A\r\rB\r"},          {"A\r\n\r\nB\r\n", "A\r\rB\r"}, {"\n\n\n", "\r\r\r"},
        {"A\n\r\nB\n", "A\r\rB\r"},       {"A\r\r\nB\n", "A\r\rB\r"},     {"A\r\n\nB\n", "A\r\rB\r"},
        {"A\n\n\r\n\nB\n", "A\r\r\r\rB\r"}, {"\r\r\n\n", "\r\r\r"},
    };
    for (const Case& c : cases) {
        CapturedOutput output;
        PipedConsole console(c.input);
        std::string read;
        for (size_t i = 0; i < std::strlen(c.keys); ++i)
            read += static_cast<char>(console.console->bdos(1, 0, console.memory));
        EXPECT_EQ(read, c.keys) << testing::PrintToString(std::string(c.input));
        EXPECT_EQ(console.console->bdos(1, 0, console.memory), 0x1A) << "the end after the last line end";
    }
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

namespace {

// What the program wrote is on its way (flushed) before the console waits or
// polls for a key; plain output stays buffered (no system call per character).
TEST(CpmConsoleFlush, WhatWasWrittenIsOutBeforeAnyWaitOrPoll) {
    struct Case {
        const char* what;
        std::function<void(PipedConsole&)> call;
        bool flushes;
    };
    const Case cases[] = {
        {"BDOS 1, console input", [](PipedConsole& c) { c.console->bdos(1, 0, c.memory); }, true},
        {"BDOS 3, reader input", [](PipedConsole& c) { c.console->bdos(3, 0, c.memory); }, true},
        {"BDOS 6 FFH, direct input", [](PipedConsole& c) { c.console->bdos(6, 0xFF, c.memory); }, true},
        {"BDOS 10, read a line", [](PipedConsole& c) { c.readLine(); }, true},
        {"BDOS 11, console status", [](PipedConsole& c) { c.console->bdos(11, 0, c.memory); }, true},
        {"BIOS CONIN", [](PipedConsole& c) { c.console->input(); }, true},
        {"BIOS READER", [](PipedConsole& c) { c.console->reader(); }, true},
        {"BDOS 2, console output", [](PipedConsole& c) { c.console->bdos(2, '!', c.memory); }, false},
        {"BDOS 6, direct output", [](PipedConsole& c) { c.console->bdos(6, '!', c.memory); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string sink;
        out.captureInto(&sink);
        {
            PipedConsole console("k\r");
            console.console->write("PROMPT>");
            EXPECT_EQ(sink, "") << "written, not yet flushed";
            c.call(console);
            EXPECT_EQ(sink.substr(0, 7), c.flushes ? "PROMPT>" : "");
        }
        out.captureInto(nullptr);
    }
}

// From a script, a game's loop that draws (other calls) between its status
// checks is given the piped key after pipeChecksSinceReadBeforeKey checks,
// and the end of input after statusChecksPastEndAllowed more.
TEST(CpmConsoleFunctions, ALoopThatMixesCallsWithStatusChecksGetsThePipedKeyAndTheEnd) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    ASSERT_EQ(::write(ends[1], "k\r", 2), 2);
    ::close(ends[1]);
    {
        CapturedOutput output;
        cpm::Console console(ends[0]);
        Memory m{};
        auto checksUntilReady = [&](long most) {
            for (long n = 1; n <= most; ++n) {
                console.bdos(2, '.', m);
                console.notWaiting();  // the draw between the checks
                if (console.bdos(11, 0, m) == 0xFF) return n;
            }
            return -1L;
        };
        constexpr long bound = cpm::Keyboard::pipeChecksSinceReadBeforeKey;
        EXPECT_EQ(checksUntilReady(bound + 10), bound + 1) << "no key for " << bound << " checks, then the byte";
        EXPECT_EQ(console.bdos(1, 0, m), 'k');
        EXPECT_EQ(checksUntilReady(bound + 10), bound + 1);
        EXPECT_EQ(console.bdos(1, 0, m), '\r');
        // The end: no key for statusChecksPastEndAllowed checks past the gate, then ^Z.
        constexpr long end = cpm::Keyboard::statusChecksPastEndAllowed;
        EXPECT_EQ(checksUntilReady(bound + end + 10), bound + end + 1);
        EXPECT_EQ(console.bdos(1, 0, m), 0x1A);
    }
    ::close(ends[0]);
}

// The printer's file is written as the run goes: what was printed is there
// before the run ends (a killed run keeps it); a file is emptied first, a
// read-only one refused and left as it was; one that cannot be written fails.
TEST(CpmPrinter, WrittenAsTheRunGoesIntoTheFilesItMayWrite) {
    ScratchFolder folder;
    std::filesystem::path file = folder / "out.prn", locked = folder / "locked.prn";
    writeHostFile(file, std::string(10000, 'o'));  // an older, longer printout
    writeHostFile(locked, "keep me");
    ::chmod(locked.c_str(), 0444);
    {
        cpm::Printer printer(file.string());
        for (char c : std::string("PRINTED\r\n")) printer.put(static_cast<uint8_t>(c));
        printer.flush();
        EXPECT_EQ(readHostFile(file), "PRINTED\r\n") << "on the disk before the end, the old tail gone";
        printer.put('x');
        EXPECT_EQ(printer.finish(), "");
        EXPECT_EQ(readHostFile(file), "PRINTED\r\nx");
    }
    std::string error;
    EXPECT_FALSE(cpm::checkOutputStream(locked.string(), error));
    EXPECT_EQ(error, "the file is read-only");
    cpm::Printer refused(locked.string());
    refused.put('x');
    EXPECT_NE(refused.finish().find("read-only"), std::string::npos);
    EXPECT_EQ(readHostFile(locked), "keep me");
    if (std::filesystem::exists("/dev/full")) {
        cpm::Printer full("/dev/full");
        full.put('x');
        EXPECT_NE(full.finish(), "") << "a printer that cannot be written is a failure";
    }
}

// Standard output's own file as the printer is written in its place, among
// the console's bytes, and never emptied.
TEST(CpmPrinter, StandardOutputAsThePrinterIsWrittenInItsPlace) {
    std::string sink;
    out.captureInto(&sink);
    {
        cpm::Printer printer("/dev/stdout", -1, cpm::OutputShare::standardOutput);
        out.write("console ");
        printer.put('P');
        out.write(" more");
        EXPECT_EQ(printer.finish(), "");
    }
    out.captureInto(nullptr);
    EXPECT_EQ(sink, "console P more");
}

TEST(CpmStopKeys, ReadAndShown) {
    struct Case {
        const char* text;
        bool good;
        std::string keys;
    } cases[] = {
        {"^]^]", true, "\x1D\x1D"},
        {"x", true, "x"},                        // one key: the least
        {"", false, ""},                         // none
        {"12345678", true, "12345678"},          // eight: the most
        {"123456789", false, ""},                // nine
        {"^?^@^_", true, std::string("\x7F\x00\x1F", 3)},
        {"^a", true, "\x01"},                    // a letter in either case
        {"^^", true, "\x1E"},
        {"^", false, ""},                        // a ^ and no letter
        {"^1", false, ""},                       // no control key
        {"\x1D", false, ""},                     // a control character as itself
        {"\xC3\xA9", false, ""},                 // 8 bits
    };
    for (const Case& c : cases) {
        std::string keys, error;
        EXPECT_EQ(cpm::parseStopKeys(c.text, keys, error), c.good) << c.text << ": " << error;
        EXPECT_EQ(keys, c.keys) << c.text;
        if (c.good) {
            std::string again;
            EXPECT_TRUE(cpm::parseStopKeys(cpm::showStopKeys(keys), again, error)) << c.text;
            EXPECT_EQ(again, keys) << "shown as " << cpm::showStopKeys(keys);
        } else {
            EXPECT_NE(error, "") << c.text;
        }
    }
    EXPECT_EQ(cpm::showStopKeys("\x1D\x1D"), "^]^]");
}

// The stop keys end the run wherever they are typed: read by the program, or
// looked for while it computes; one key of them alone is a key like any other.
TEST(CpmStopKeys, EndTheRunAtATerminal) {
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    {
        cpm::ConsoleSettings settings{cpm::TerminalKind::none, {}, slave};
        settings.stopKeys = "\x1D\x1D";
        cpm::Console console(settings);
        Memory m{};
        ASSERT_EQ(::write(master, "\x1D" "a\x1D", 3), 3);
        EXPECT_EQ(console.bdos(1, 0, m), 0x1D);
        EXPECT_EQ(console.bdos(1, 0, m), 'a');
        EXPECT_EQ(console.bdos(1, 0, m), 0x1D) << "broken by the a: no stop";
        ASSERT_EQ(::write(master, "\x1D", 1), 1);
        EXPECT_EQ(exitStatusOf([&] { console.bdos(1, 0, m); }), cpm::Keyboard::stoppedStatus) << "^] ^] read";
        ASSERT_EQ(::write(master, "zz\x1D\x1D", 4), 4);
        pollfd p{slave, POLLIN, 10000};
        ASSERT_EQ(::poll(&p, 1, 10000), 1);
        EXPECT_EQ(exitStatusOf([&] { console.attend(); }), cpm::Keyboard::stoppedStatus) << "found while computing";
    }
    EXPECT_FALSE(cpm::hostTerminalIsRaw());
    ::close(master);
    ::close(slave);
}

}  // namespace

namespace {

// One BDOS log line, made from the FCB as the program gave it.
std::string logLine(uint8_t function, const std::array<uint8_t, 36>& fcb, uint16_t result) {
    ScratchFolder folder;
    std::filesystem::path path = folder / "log";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return "cannot open";
    cpm::BdosLog log(fd);
    Memory m{};
    std::copy(fcb.begin(), fcb.end(), m.begin() + 0x5C);
    log.bdosCall(0x0100, function, 0x005C, 0x0080, fcb, result, m);
    ::close(fd);
    return readHostFile(path);
}

std::array<uint8_t, 36> fcbOf(const char* elevenBytes, uint8_t ex = 0, uint8_t s2 = 0, uint8_t cr = 0) {
    std::array<uint8_t, 36> fcb{};
    std::memcpy(&fcb[1], elevenBytes, 11);
    fcb[12] = ex;
    fcb[14] = s2;
    fcb[32] = cr;
    return fcb;
}

TEST(CpmBdosLogLines, NamesAreShownAsTheFcbHoldsThem) {
    struct Case {
        const char* fcbName;
        const char* shown;
    } cases[] = {
        {"FOO     TXT", "FOO.TXT"},
        {"A B     TXT", "A\\x20B.TXT"},            // a blank inside the name
        {"        TXT", "\\x20\\x20\\x20\\x20\\x20\\x20\\x20\\x20.TXT"},  // a blank name
        {"FOO        ", "FOO."},
        {"FOO     T X", "FOO.T\\x20X"},            // inside the type
        {"ABCDEFGHIJK", "ABCDEFGH.IJK"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(logLine(15, fcbOf(c.fcbName), 0), std::string("0100 BDOS 15 open file FCB 005C ") + c.shown + " ex=00 s2=00 = 00\n")
            << c.fcbName;
}

// Function 40 has its name; a record past 512 KiB counts its s2 (4096 records each).
TEST(CpmBdosLogLines, RecordsPast512KiBAndFunction40) {
    EXPECT_EQ(cpm::BdosLog::bdosName(40), std::string("write random zero fill"));
    EXPECT_EQ(cpm::BdosLog::bdosName(41), std::string("no such function"));
    EXPECT_EQ(cpm::BdosLog::bdosName(37), std::string("reset drives"));
    std::string line = logLine(20, fcbOf("BIG     DAT", 2, 1, 5), 0);
    EXPECT_EQ(line.substr(0, line.find(" = ")),
              "0100 BDOS 20 read sequential FCB 005C BIG.DAT record 4357 (ex=02 s2=01 cr=05) DMA 0080");
    auto random = fcbOf("BIG     DAT");
    random[33] = 0x10, random[34] = 0x20, random[35] = 0x01;
    line = logLine(40, random, 0);
    EXPECT_EQ(line.substr(0, line.find(" = ")),
              "0100 BDOS 40 write random zero fill FCB 005C BIG.DAT record 73744 DMA 0080");
}

// Every BIOS entry that answers has its answer logged: SELDSK's HL, READ's and WRITE's A.
TEST(CpmBdosLogLines, BiosAnswers) {
    struct Case {
        uint8_t entry, c, a;
        uint16_t hl;
        const char* line;
    } cases[] = {
        {cpm::biosSeldsk, 1, 0, 0x0000, "0200 BIOS SELDSK C=01 = 0000\n"},
        {cpm::biosSeldsk, 0, 0, 0xF1A0, "0200 BIOS SELDSK C=00 = F1A0\n"},
        {cpm::biosRead, 0, 1, 0, "0200 BIOS READ = 01\n"},
        {cpm::biosWrite, 0, 1, 0, "0200 BIOS WRITE = 01\n"},
        {cpm::biosConst, 0, 0xFF, 0, "0200 BIOS CONST = FF\n"},
        {cpm::biosConout, 'x', 0, 0, "0200 BIOS CONOUT C=78\n"},
        {cpm::biosHome, 0, 0, 0, "0200 BIOS HOME\n"},
    };
    for (const Case& c : cases) {
        ScratchFolder folder;
        std::filesystem::path path = folder / "log";
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        cpm::BdosLog log(fd);
        log.biosCall(0x0200, c.entry, c.c, c.a, c.hl);
        ::close(fd);
        EXPECT_EQ(readHostFile(path), c.line);
    }
}

// A log over an older, longer one holds only this run's lines.
TEST(CpmBdosLogLines, AnOlderLongerLogIsEmptiedFirst) {
    ScratchFolder folder;
    std::filesystem::path path = folder / "old.log";
    writeHostFile(path, std::string(5000, 'o') + "\n");
    std::string error;
    cpm::OutputShare share;
    int fd = cpm::openOutputStream(path.string(), error, share);
    ASSERT_GE(fd, 0) << error;
    EXPECT_EQ(share, cpm::OutputShare::none);
    cpm::BdosLog log(fd);
    log.biosCall(0x0200, cpm::biosConst, 0, 0);
    ::close(fd);
    EXPECT_EQ(readHostFile(path), "0200 BIOS CONST = 00\n");
    // Read-only: refused, kept.
    ::chmod(path.c_str(), 0444);
    EXPECT_LT(cpm::openOutputStream(path.string(), error, share), 0);
    EXPECT_NE(error.find("read-only"), std::string::npos) << error;
    EXPECT_EQ(readHostFile(path), "0200 BIOS CONST = 00\n");
}

}  // namespace

namespace {

// The BIOS entries a program calls itself: CONST, CONIN and READER write out
// what it wrote before they look for a key; CONOUT does not flush.
TEST(CpmConsoleFlush, TheBiosEntriesAProgramCallsFlushBeforeTheyLook) {
    struct Case {
        const char* entry;
        uint8_t offset;  // from WBOOT's entry
        bool flushes;
        const char* keys;  // none waiting: a read of one would flush on its own
    } cases[] = {{"CONST", 3, true, ""}, {"CONIN", 6, true, "kk"}, {"READER", 18, true, ""}, {"CONOUT", 9, false, ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        ScratchFolder folder;
        int keys[2];
        ASSERT_EQ(::pipe(keys), 0);
        // The BDOS's output takes the first key (it looks for ^S); CONIN gets the second.
        ASSERT_EQ(::write(keys[1], c.keys, std::strlen(c.keys)), static_cast<ssize_t>(std::strlen(c.keys)));
        std::string sink;
        out.captureInto(&sink);
        {
            cpm::Drives drives;
            std::string error;
            ASSERT_TRUE(drives.map(0, folder.path().string(), error)) << error;
            cpm::ConsoleSettings settings{cpm::TerminalKind::none, {}, keys[0]};
            settings.pipeIsTyped = true;
            cpm::Console console(settings);
            auto processor = std::make_unique<cpu>();
            processor->cpuInit();
            cpm::Machine machine(*processor, drives, console);
            machine.coldBoot();
            // LXI D,msg; MVI C,9; CALL 5; LHLD 1; LXI D,offset; DAD D; LXI D,back; PUSH D; MVI C,'x'; PCHL; back: HLT; msg: "ASK>$"
            const uint8_t code[] = {0x11, 0x1B, 0x01, 0x0E, 0x09, 0xCD, 0x05, 0x00, 0x2A, 0x01, 0x00, 0x11, c.offset, 0x00,
                                    0x19, 0x11, 0x1A, 0x01, 0xD5, 0x0E, 'x', 0xE9, 0x00, 0x00, 0x00, 0x00, 0x76,
                                    'A', 'S', 'K', '>', '$'};
            std::copy(std::begin(code), std::end(code), processor->memory.begin() + 0x100);
            EXPECT_EQ(exitStatusOf([&] { machine.runProgram<Intel8080>(); }), 4) << "the HLT";
            EXPECT_EQ(sink, c.flushes ? "ASK>" : "") << "before the run's end flushed anything";
        }
        out.captureInto(nullptr);
        ::close(keys[0]);
        ::close(keys[1]);
    }
}

}  // namespace

namespace {

// A program that spins without a BDOS call (JMP $) is still reached: the
// ticker's thread marks the run, which writes out what the program wrote and
// finds the stop keys typed at the terminal.
TEST(CpmStopKeys, ReachAProgramThatSpinsWithoutABdosCall) {
    ScratchFolder folder;
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    std::string sink;
    out.captureInto(&sink);
    {
        cpm::Drives drives;
        std::string error;
        ASSERT_TRUE(drives.map(0, folder.path().string(), error)) << error;
        cpm::ConsoleSettings settings{cpm::TerminalKind::none, {}, slave};
        settings.stopKeys = "\x1D\x1D";
        cpm::Console console(settings);
        auto processor = std::make_unique<cpu>();
        processor->cpuInit();
        cpm::Machine machine(*processor, drives, console);
        machine.coldBoot();
        // LXI D,msg; MVI C,9; CALL 5; spin: JMP spin; msg: "WORKING...$"
        const uint8_t code[] = {0x11, 0x0B, 0x01, 0x0E, 0x09, 0xCD, 0x05, 0x00, 0xC3, 0x08, 0x01,
                                'W', 'O', 'R', 'K', 'I', 'N', 'G', '.', '.', '.', '$'};
        std::copy(std::begin(code), std::end(code), processor->memory.begin() + 0x100);
        ASSERT_EQ(::write(master, "\x1D\x1D", 2), 2);
        cpm::AttentionTicker ticker(machine.watchedForTicker());
        EXPECT_EQ(exitStatusOf([&] { machine.runProgram<TarvokModel>(); }), cpm::Keyboard::stoppedStatus);
        EXPECT_EQ(sink, "WORKING...") << "written out before the run ended";
    }
    out.captureInto(nullptr);
    EXPECT_FALSE(cpm::hostTerminalIsRaw());
    ::close(master);
    ::close(slave);
}

}  // namespace

namespace {

// The table the ticker marks holds eight addresses to a word: each address
// must still be its own, set, marked and unmarked, at the ends of a word and
// of memory, and beside a neighbour set in the same word.
TEST(CpmMachines, WatchedAddressesKeepEachAddressApartWhenMarkedAndUnmarked) {
    const std::vector<std::vector<uint16_t>> cases = {
        {0x0000}, {0x0001}, {0x0007}, {0x0008}, {0x0009}, {0x7FFF}, {0x8000}, {0xFFF8}, {0xFFFF},
        {0x0008, 0x000F},                  // the first and the last byte of one word
        {0x0005, 0x0006, 0xFFFE, 0xFFFF},  // neighbours, and the top of memory
    };
    auto table = std::make_unique<WatchedAddresses>();
    auto expectOnly = [&table](const std::vector<uint16_t>& set, const char* when) {
        int stops = 0, wrong = 0;
        for (int a = 0; a <= 0xFFFF; ++a) {
            auto address = static_cast<uint16_t>(a);
            bool inSet = std::find(set.begin(), set.end(), address) != set.end();
            stops += (*table)[address];
            if ((*table)[address] != inSet || table->isSet(address) != inSet) ++wrong;
        }
        EXPECT_EQ(stops, static_cast<int>(set.size())) << when;
        EXPECT_EQ(wrong, 0) << when;
    };
    for (const auto& set : cases) {
        SCOPED_TRACE(::testing::Message() << "first address " << set.front() << ", " << set.size() << " set");
        table->clear();
        for (uint16_t a : set) table->set(a);
        expectOnly(set, "set");
        table->markAll();
        int stops = 0, setOnes = 0;
        for (int a = 0; a <= 0xFFFF; ++a) {
            stops += (*table)[static_cast<uint16_t>(a)];
            setOnes += table->isSet(static_cast<uint16_t>(a));
        }
        EXPECT_EQ(stops, 65536) << "marked: every address stops the run";
        EXPECT_EQ(setOnes, static_cast<int>(set.size())) << "marked: still only those set are set";
        table->unmark();
        expectOnly(set, "unmarked");
        table->clear();
        expectOnly({}, "cleared");
    }
}

// A mark from another thread (the ticker's) stops a run that spins in JMP $,
// with no watched address in its loop, after one more instruction; unmarked,
// the run goes on to its own watched address. The marking thread marks until
// the run has stopped, so the test does not depend on when it starts.
TEST(CpmMachines, AMarkFromAnotherThreadStopsARunThatSpins) {
    for (bool exact : {false, true}) {
        SCOPED_TRACE(exact ? "exact 8080" : "TARVOK's own model");
        auto m = std::make_unique<cpu>();
        m->cpuInit();
        m->memory[0x0100] = 0xC3, m->memory[0x0101] = 0x00, m->memory[0x0102] = 0x01;  // JMP $
        m->pc = 0x0100;
        auto watched = std::make_unique<WatchedAddresses>();
        watched->set(0x0000);
        std::atomic<bool> stopped{false};
        std::thread ticker([&] {
            while (!stopped.load(std::memory_order_acquire)) {
                watched->markAll();
                std::this_thread::yield();
            }
        });
        if (exact)
            runUntilWatched<Intel8080>(*m, *watched);
        else
            runUntilWatched<TarvokModel>(*m, *watched);
        stopped.store(true, std::memory_order_release);
        ticker.join();
        EXPECT_EQ(m->pc, 0x0100) << "stopped in the loop";
        EXPECT_FALSE(watched->isSet(m->pc)) << "at an address only marked";
        watched->unmark();
        // Unmarked, a loop of ten instructions runs through to its jump to
        // 0000 and stops only there (a mark left anywhere stops it early).
        const uint8_t loop[] = {0x06, 0x03,              // 0200 MVI B,3
                                0x05,                    // 0202 DCR B
                                0xC2, 0x02, 0x02,        // 0203 JNZ 0202
                                0xC3, 0x00, 0x00};       // 0206 JMP 0000
        std::copy(std::begin(loop), std::end(loop), m->memory.begin() + 0x0200);
        m->pc = 0x0200;
        if (exact)
            runUntilWatched<Intel8080>(*m, *watched);
        else
            runUntilWatched<TarvokModel>(*m, *watched);
        EXPECT_EQ(m->pc, 0x0000);
        EXPECT_EQ(m->regs["b"], 0);
    }
}

}  // namespace
