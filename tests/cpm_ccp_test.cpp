// The CP/M machine from the command line, with commands piped in: the
// command processor's built-ins and messages, SUBMIT batches, the command
// tail and the default FCBs, the one-shot --cpm="COMMAND", the printer, and
// the options' bad values.
#include "support.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A program that prints 005C to 00FF in hexadecimal: the two default FCBs,
// the command tail and what follows it.
const std::string fcbDump = std::string(
    "\x21\x5C\x00"      // 0100 LXI H,005C
    "\x7E\xE5\xF5"      // 0103 loop: MOV A,M; PUSH H; PUSH PSW
    "\x0F\x0F\x0F\x0F"  // 0106 RRC x 4
    "\xCD\x1A\x01"      // 010A CALL hex
    "\xF1\xCD\x1A\x01"  // 010D POP PSW; CALL hex
    "\xE1\x23\x7D\xB7"  // 0111 POP H; INX H; MOV A,L; ORA A
    "\xC2\x03\x01"      // 0115 JNZ loop (until 0100)
    "\xC9\x00"          // 0118 RET: the warm boot
    "\xE6\x0F\xC6\x30"  // 011A hex: ANI 0F; ADI '0'
    "\xFE\x3A\xDA\x25\x01"  // 011E CPI '9'+1; JC out
    "\xC6\x07"          // 0123 ADI 7
    "\x5F\x0E\x02\xCD\x05\x00\xC9",  // 0125 out: MOV E,A; MVI C,2; CALL 5; RET
    0x12C - 0x100);

std::string hexOf(const std::string& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (char c : bytes) {
        auto b = static_cast<uint8_t>(c);
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

// Drive A: is the folder drv/ of the scratch folder (the run's own input
// and output files stay out of its directory).
class CpmPrompt : public Program {
protected:
    CpmPrompt() { std::filesystem::create_directories(tree_.path() / "drv"); }
    // A CP/M session with `typed` piped in; what follows the banners.
    Result session(const std::string& typed, const std::string& options = "") {
        Result r = run("--cpm --drive=A:drv " + options, "", typed);
        if (r.out.starts_with(banners)) r.out = r.out.substr(banners.size());
        return r;
    }
    Result oneShot(const std::string& command) { return run("--drive=A:drv --cpm=" + command); }
    void file(const std::string& name, const std::string& bytes) { writeRom("drv/" + name, bytes); }
    bool exists(const std::string& name) { return std::filesystem::exists(tree_.path() / "drv" / name); }
    std::string contents(const std::string& name) {
        std::ifstream f(tree_.path() / "drv" / name, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(f)), {});
    }
};

TEST_F(CpmPrompt, DirectoryListingsAndTheirMessages) {
    for (const char* name : {"ONE.COM", "TWO.TXT", "three.txt", "FOUR", "FIVE.X", "TOOLONGNAME.TXT", "ODD.NAME.X"})
        file(name, "x");
    Result r = session("DIR\rDIR *.TXT\rDIR NOPE.*\rDIR B:\r");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "\r\nA>DIR\r"
              "\r\nA: FIVE     X   : FOUR         : ONE      COM : THREE    TXT"
              "\r\nA: TWO      TXT"
              "\r\nA>DIR *.TXT\r"
              "\r\nA: THREE    TXT : TWO      TXT"
              "\r\nA>DIR NOPE.*\r"
              "\r\nNO FILE"
              "\r\nA>DIR B:\r"
              "\r\nBdos Err On B: Select"
              "\r\nA>")
        << r.out;
}

TEST_F(CpmPrompt, EraseTypeSaveRenameAndUser) {
    file("NOTE.TXT", "line one\r\nline two\r\n\x1Anot shown");
    file("OLD.DAT", "data");
    file("KEEP.DAT", "keep");
    Result r = session(
        "TYPE NOTE.TXT\r"
        "TYPE MISSING.TXT\r"
        "REN NEW.DAT=OLD.DAT\r"
        "REN KEEP.DAT=NEW.DAT\r"
        "REN X.DAT=GONE.DAT\r"
        "SAVE 2 MEM.BIN\r"
        "ERA *.*\rN\r"
        "ERA KEEP.DAT\r"
        "ERA KEEP.DAT\r"
        "USER 15\rDIR\rUSER 16\rUSER 0\r"
        "SAVE 256 BIG.BIN\r"
        "FOO\r"
        "EXIT\r");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "\r\nA>TYPE NOTE.TXT\r"
              "\r\nline one\r\nline two\r\n"
              "\r\nA>TYPE MISSING.TXT\r"
              "\r\nMISSING.TXT?\r\n"
              "\r\nA>REN NEW.DAT=OLD.DAT\r"
              "\r\nA>REN KEEP.DAT=NEW.DAT\r"
              "\r\nFILE EXISTS"
              "\r\nA>REN X.DAT=GONE.DAT\r"
              "\r\nNO FILE"
              "\r\nA>SAVE 2 MEM.BIN\r"
              "\r\nA>ERA *.*\r"
              "\r\nALL (Y/N)?N\r"
              "\r\nA>ERA KEEP.DAT\r"
              "\r\nA>ERA KEEP.DAT\r"
              "\r\nNO FILE"
              "\r\nA>USER 15\r"
              "\r\nA>DIR\r"
              "\r\nNO FILE"
              "\r\nA>USER 16\r"
              "\r\n16?\r\n"
              "\r\nA>USER 0\r"
              "\r\nA>SAVE 256 BIG.BIN\r"
              "\r\n256?\r\n"
              "\r\nA>FOO\r"
              "\r\nFOO?\r\n"
              "\r\nA>EXIT\r\r\n")
        << r.out;
    EXPECT_TRUE(exists("NEW.DAT"));
    EXPECT_FALSE(exists("OLD.DAT"));
    EXPECT_FALSE(exists("KEEP.DAT"));
    EXPECT_EQ(contents("MEM.BIN").size(), 512u);
    EXPECT_FALSE(exists("BIG.BIN"));
}

TEST_F(CpmPrompt, EraseAllAfterYes) {
    file("A.TXT", "a");
    file("B.TXT", "b");
    file("lower.txt", "c");
    Result r = session("ERA *.*\rY\rDIR\r");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "\r\nA>ERA *.*\r\r\nALL (Y/N)?Y\r\r\nA>DIR\r\r\nNO FILE\r\nA>") << r.out;
    EXPECT_FALSE(exists("lower.txt")) << "a lower-case host name is the CP/M file LOWER.TXT";
}

TEST_F(CpmPrompt, TheCommandTailAndTheTwoDefaultFcbs) {
    file("FCBS.COM", fcbDump);
    struct Case {
        const char* typed;
        std::string fcb1, fcb2, tail;
    } cases[] = {
        {"FCBS", std::string("\0           \0\0\0\0", 16), std::string("\0           \0\0\0\0", 16), ""},
        {"fcbs b:foo.bar *.c", std::string("\x02" "FOO     BAR\0\0\0\0", 16),
         std::string("\0????????C  \0\0\0\0", 16), " B:FOO.BAR *.C"},
        {"FCBS LONGERNAME.TYPE X*.*", std::string("\0LONGERNATYP\0\0\0\0", 16),
         std::string("\0X??????????\0\0\0\0", 16), " LONGERNAME.TYPE X*.*"},
        {"FCBS =A", std::string("\0           \0\0\0\0", 16), std::string("\0           \0\0\0\0", 16), " =A"},
        {"A:FCBS P:ONE Q:TWO", std::string("\x10" "ONE        \0\0\0\0", 16),
         std::string("\x11" "TWO        \0\0\0\0", 16), " P:ONE Q:TWO"},
    };
    for (const Case& c : cases) {
        Result r = session(std::string(c.typed) + "\r");
        std::string expected = hexOf(c.fcb1 + c.fcb2 + std::string(1, '\0')) + "000000" +
                               hexOf(std::string(1, static_cast<char>(c.tail.size())) + c.tail + std::string(1, '\0'));
        size_t at = r.out.find("\r\n", r.out.find(c.typed[0] == 'f' ? "fcbs" : c.typed));
        ASSERT_NE(at, std::string::npos) << c.typed << ": " << r.out;
        EXPECT_EQ(r.out.substr(at + 2, expected.size()), expected) << c.typed;
    }
}

TEST_F(CpmPrompt, SubmitBatchesRunLineByLineFromTheLastRecord) {
    // $$$.SUB as SUBMIT writes it: the last command in the first record.
    auto record = [](const std::string& command) {
        std::string r(128, '\0');
        r[0] = static_cast<char>(command.size());
        r.replace(1, command.size(), command);
        return r;
    };
    file("HELLO.TXT", "hello\x1A");
    file("$$$.SUB", record("TYPE HELLO.TXT") + record("DIR HELLO.TXT") + record("USER 0"));
    Result r = session("");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "\r\nA>USER 0"
              "\r\nA>DIR HELLO.TXT\r\nA: HELLO    TXT"
              "\r\nA>TYPE HELLO.TXT\r\nhello"
              "\r\nA>")
        << r.out;
    EXPECT_FALSE(exists("$$$.SUB"));

    // An error abandons the batch: the file is deleted.
    file("$$$.SUB", record("DIR") + record("NOSUCH"));
    r = session("");
    EXPECT_EQ(r.out, "\r\nA>NOSUCH\r\nNOSUCH?\r\n\r\nA>") << r.out;
    EXPECT_FALSE(exists("$$$.SUB"));
}

TEST_F(CpmPrompt, OneShotCommandsFromTheHostShell) {
    file("FCBS.COM", fcbDump);
    file("NOTE.TXT", "text\x1A");
    Result r = oneShot("'TYPE NOTE.TXT'");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, banners + "text");
    r = oneShot("'FCBS ONE'");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.starts_with(banners + "00" + hexOf("ONE        ")));
    r = oneShot("NOSUCH");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, banners + "NOSUCH?\r\n");
    r = oneShot("EXIT");
    EXPECT_EQ(r.status, 0);
    // A host .COM file with arguments: its tail and FCB.
    r = oneShot("'./drv/FCBS.COM two'");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.starts_with(banners + std::to_string(fcbDump.size()) + " bytes loaded into memory\n00" +
                                  hexOf("TWO        ")))
        << r.out;
    r = oneShot("./drv/FCBS.COM");  // no arguments: blank FCBs, an empty tail
    std::string blank("\0           \0\0\0\0", 16);
    EXPECT_TRUE(r.out.starts_with(banners + std::to_string(fcbDump.size()) + " bytes loaded into memory\n" +
                                  hexOf(blank + blank + std::string(1, '\0')) + "000000" + "0000"))
        << r.out;
    r = oneShot("missing.com");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "tarvok: open missing.com: No such file or directory\n");
}

TEST_F(CpmPrompt, TheEndOfInputEndsTheRunAndAProgramReadingOnIsEnded) {
    Result r = session("DIR NOPE");  // no line end: the line still runs
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "\r\nA>DIR NOPE\r\r\nNO FILE\r\nA>");
    // A program that reads the console for ever: 0E 01 CD 05 00 C3 00 01.
    file("READS.COM", std::string("\x0E\x01\xCD\x05\x00\xC3\x00\x01", 8));
    r = session("READS\r");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("kept reading after the end of standard input"), std::string::npos) << r.err;
}

// A program that stops when a key is pressed (DUMP does) runs on at the end of
// input, and past a byte waiting in a pipe (the script's, not a key); one that
// does nothing but ask waits for a key and gets that byte, or at the end of
// input is answered "ready" all the same.
TEST_F(CpmPrompt, AtTheEndOfInputNoKeyIsPressed) {
    file("POLL.COM", std::string(
        "\x06\x05"                      // 0100 MVI B,5
        "\xC5\x0E\x0B\xCD\x05\x00"        // 0102 loop: PUSH B; MVI C,11; CALL 5 (a key?)
        "\xC1\xB7\xC2\x1B\x01"            // 0108 POP B; ORA A; JNZ key
        "\xC5\x0E\x02\x1E\x2E\xCD\x05\x00"  // 010D PUSH B; MVI C,2; MVI E,'.'; CALL 5
        "\xC1\x05\xC2\x02\x01\xC9"        // 0115 POP B; DCR B; JNZ loop; RET
        "\x0E\x02\x1E\x4B\xCD\x05\x00\xC9",  // 011B key: MVI C,2; MVI E,'K'; CALL 5; RET
        0x123 - 0x100));
    Result r = run("--drive=A:drv --cpm=POLL");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, banners + ".....");
    r = run("--drive=A:drv --cpm=POLL", "", "x");
    EXPECT_EQ(r.out, banners + ".....");
    file("WAIT.COM", std::string(
        "\x0E\x0B\xCD\x05\x00\xB7\xCA\x00\x01"  // 0100 MVI C,11; CALL 5; ORA A; JZ 0100
        "\x0E\x01\xCD\x05\x00\xC9",             // 0109 MVI C,1; CALL 5 (the key, echoed); RET
        15));
    for (const char* typed : {"x", ""}) {
        r = run("--drive=A:drv --cpm=WAIT", "", typed);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, banners + (*typed != 0 ? "x" : "")) << "typed: " << typed;
    }
}

TEST_F(CpmPrompt, ControlCAtThePromptWarmBoots) {
    Result r = session("\x03" "DIR NOPE\r");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "\r\nA>^C\r\nA>DIR NOPE\r\r\nNO FILE\r\nA>");
}

TEST_F(CpmPrompt, ThePrinterGetsTheListDevice) {
    // MVI C,5; MVI E,'P'; CALL 5; RET
    file("PRINT.COM", std::string("\x0E\x05\x1E\x50\xCD\x05\x00\xC9", 8));
    Result r = session("PRINT\rPRINT\r", "--printer=out.prn");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(contents("../out.prn"), "PP");
    EXPECT_EQ(r.err, "");
    r = session("PRINT\rPRINT\r");
    EXPECT_EQ(r.err, "tarvok: list output (the printer) is dropped; --printer=PATH keeps it\n") << "one warning";
    // A symbolic link's target is replaced; a FIFO nobody reads is refused before the run
    // (nothing is run whose printer output would be lost), one with a reader gets the output.
    std::filesystem::create_symlink("target.prn", tree_.path() / "link.prn");
    r = session("PRINT\r", "--printer=link.prn");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(contents("../target.prn"), "P");
    ASSERT_EQ(::mkfifo((tree_.path() / "unread").c_str(), 0600), 0);
    r = session("PRINT\r", "--printer=unread");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "tarvok: --printer=unread: unread: a FIFO without a reader\n");
    int reader = ::open((tree_.path() / "unread").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    r = session("PRINT\rPRINT\r", "--printer=unread");
    EXPECT_EQ(r.status, 0) << r.err;
    char printed[8] = {};
    EXPECT_EQ(::read(reader, printed, sizeof printed - 1), 2);
    EXPECT_STREQ(printed, "PP");
    ::close(reader);
    // The BDOS log is written as the calls are made: a FIFO nobody reads is refused before the run.
    r = session("PRINT\r", "--bdos-log=unread");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "tarvok: --bdos-log=unread: unread: a FIFO without a reader\n");
}

TEST_F(CpmPrompt, DrivesAndTheirBounds) {
    std::filesystem::create_directories(tree_.path() / "p");
    std::filesystem::create_directories(tree_.path() / "a");
    writeRom("p/ON-P.TXT", "x");
    Result r = run("--cpm --drive=P:p --drive=a:a", "", "P:\rDIR\rEXIT\r");
    r.out = r.out.substr(banners.size());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "\r\nA>P:\r\r\nP>DIR\r\r\nP: ON-P     TXT\r\nP>EXIT\r\r\n") << r.out;
    writeRom("FILE", "x");
    ::mkfifo((tree_.path() / "fifo").c_str(), 0600);
    struct Case {
        const char* options;
        const char* error;
    } bad[] = {
        {"--drive=Q:p", "tarvok: --drive=Q:p: the drive must be a letter from A to P\n"},
        {"--drive=q:p", "tarvok: --drive=q:p: the drive must be a letter from A to P\n"},
        {"--drive=@:p", "tarvok: --drive=@:p: the drive must be a letter from A to P\n"},
        {"--drive=B:missing", "tarvok: --drive=B:missing: missing: No such file or directory\n"},
        {"--drive=B:FILE",
         "tarvok: --drive=B:FILE: FILE: an image of 1 bytes names no one format (256256 bytes is an IBM 3740 disk): "
         "name its format with --format=X:NAME\n"},
        {"--drive=B:fifo", "tarvok: --drive=B:fifo: fifo: a FIFO, not an image file\n"},
        {"--drive=B:", "tarvok: --drive=B:: must be a drive letter, a colon and a folder, e.g. B:work\n"},
        {"--drive=Bp", "tarvok: --drive=Bp: must be a drive letter, a colon and a folder, e.g. B:work\n"},
        {"--drive=B:p --drive=b:a", "tarvok: --drive=b:a: drive B: is given twice\n"},
        {"--terminal=vt100", "tarvok: --terminal=vt100: must be ansi, vt52 or adm3a\n"},
        {"--terminal=none", "tarvok: --terminal=none: must be ansi, vt52 or adm3a\n"},
        {"--cpu=z80", "tarvok: --cpu=z80: must be 8080 or tarvok\n"},
        {"--cpu=tarvok --exact", "tarvok: --cpu=tarvok: --exact asks for the exact 8080; give one of them\n"},
        {"--printer=a", "tarvok: --printer=a: a is a directory\n"},
        {"--printer=x.prn --bdos-log=x.prn",
         "tarvok: --bdos-log=x.prn: the same file as --printer=x.prn; each output needs a file of its own\n"},
    };
    for (const Case& c : bad) {
        r = run(std::string("--cpm ") + c.options, "", "EXIT\r");
        EXPECT_EQ(r.status, 2) << c.options;
        EXPECT_EQ(r.out, banners) << c.options << ": nothing runs";
        EXPECT_EQ(r.err, c.error) << c.options;
    }
    // The CP/M options need --cpm; --cpm= needs a value after its '='.
    for (const char* alone : {"--drive=A:a", "--terminal=vt52", "--printer=x.prn", "--bdos-log=x.log"}) {
        r = run(std::string("-t ") + alone);
        EXPECT_EQ(r.status, 2) << alone;
        EXPECT_NE(r.err.find("is for CP/M runs: add --cpm"), std::string::npos) << alone;
    }
    r = run("--cpm=");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "tarvok: --cpm=: needs a value after '=' (or none: --cpm alone)\n");
}

// A one-shot command that could not be run ends with status 2: not found, or a
// program too large to load (BAD LOAD); one that ran and returned, with 0. Both
// sides of the size bound: E300H bytes load, E301H do not.
TEST_F(CpmPrompt, AOneShotCommandThatCouldNotRunEndsWithStatus2) {
    file("FITS.COM", std::string(0xE300, '\xC9'));
    file("OVER.COM", std::string(0xE301, '\xC9'));
    struct { const char* command; int status; const char* said; } cases[] = {
        {"FITS", 0, ""}, {"OVER", 2, "BAD LOAD"}, {"NONE", 2, "NONE?"}};
    for (const auto& c : cases) {
        Result r = oneShot(c.command);
        EXPECT_EQ(r.status, c.status) << c.command << ": " << r.out << r.err;
        EXPECT_NE(r.out.find(c.said), std::string::npos) << c.command << ": " << r.out;
    }
    // At the prompt the session goes on, and ends with 0.
    Result r = session("OVER\rEXIT\r");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("BAD LOAD"), std::string::npos) << r.out;
}

TEST_F(CpmPrompt, ProgramsRunOnTheExact8080UnlessAskedOtherwise) {
    // DI is one of the opcodes TARVOK's own model does not execute.
    file("DI.COM", std::string("\xF3\xC9", 2));
    EXPECT_EQ(oneShot("DI").status, 0);
    EXPECT_EQ(oneShot("./drv/DI.COM").status, 0);
    EXPECT_EQ(oneShot("DI --cpu=tarvok").status, 2);
    EXPECT_EQ(oneShot("DI --cpu=8080").status, 0);
}

}  // namespace

namespace {

// The monitor on a CP/M run: "break bdos N" stops as the call arrives, before
// the BDOS serves it, however the program reached the BDOS.
TEST_F(CpmPrompt, TheMonitorStopsOnABdosFunction) {
    // MVI C,2; MVI E,'A'; CALL 5; LHLD 0006; MVI C,2; MVI E,'B'; CALL 0112 (PCHL: the BDOS entry directly); RET; PCHL
    file("TWO.COM", std::string("\x0E\x02\x1E\x41\xCD\x05\x00\x2A\x06\x00\x0E\x02\x1E\x42\xCD\x12\x01\xC9\xE9", 19));
    std::ofstream(tree_.path() / "commands.txt") << "break bdos 2\nbreak bdos 255\nbreak bdos 256\nbreak bdos x\n"
                                                    "info breakpoints\ncontinue\nx 100 1\ncontinue\ncontinue\n";
    Result r = run("--drive=A:drv --cpm=TWO --debug-script=commands.txt");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, banners + "AB");
    for (const char* said : {"breakpoint 1 on BDOS function 2\n", "breakpoint 2 on BDOS function 255\n",
                             "BDOS function 256 is out of range", "bad BDOS function \"x\"",
                             "1  breakpoint  on BDOS function 2\n",
                             "breakpoint 1: BDOS function 2, DE = 0041, before it is served",
                             "breakpoint 1: BDOS function 2, DE = 0042, before it is served"})
        EXPECT_NE(r.err.find(said), std::string::npos) << said << "\n" << r.err;
    // Every program run from the prompt stops at its first instruction, not only the first one.
    std::ofstream(tree_.path() / "commands.txt") << "continue\ncontinue\n";
    r = session("TWO\rTWO\rEXIT\r", "--debug-script=commands.txt");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "\r\nA>TWO\r\r\nAB\r\nA>TWO\r\r\nAB\r\nA>EXIT\r\r\n");
    EXPECT_NE(r.err.find("the run starts, before its first instruction"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("a program starts at 0100, before its first instruction"), std::string::npos) << r.err;
    // Not a CP/M run: there is no BDOS to stop at.
    std::ofstream(tree_.path() / "commands.txt") << "break bdos 2\nquit\n";
    writeRom("roms/TST8080/TST8080.COM", std::string("\xC3\x00\x00", 3));
    r = run("-t --debug-script=commands.txt");
    EXPECT_NE(r.err.find("break bdos is for CP/M runs (--cpm)"), std::string::npos) << r.err;
}

}  // namespace

namespace {

// A file size limit (ulimit -f) stands in for a full disk: the write past it
// answers 2 (disk full) with a message, SAVE says NO SPACE and the session
// goes on; the limit's signal never ends the run. Both sides of the limit:
// a SAVE that fits is written whole.
TEST_F(CpmPrompt, AFileSizeLimitIsADiskFullNotTheEndOfTheRun) {
    // dash counts ulimit -f in 512-byte blocks, bash in KiB: 4 blocks hold 4 pages either way.
    Result r = run("--cpm --drive=A:drv", "ulimit -f 4;", "SAVE 4 FITS.COM\rSAVE 40 BIG.COM\rDIR\rEXIT\r");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("A>SAVE 40 BIG.COM\r\r\nNO SPACE"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("A>DIR"), std::string::npos) << "the run went on after the failed SAVE\n" << r.out;
    EXPECT_NE(r.err.find("A:BIG.COM: record"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("cannot be written"), std::string::npos) << r.err;
    EXPECT_EQ(contents("FITS.COM").size(), 4u * 256);
}

}  // namespace

namespace {

// A resident program that puts its own routine in the BIOS table's CONOUT
// entry (lower-casing A-Z, then jumping on to the old CONOUT): the BDOS's
// functions 2 and 9, TYPE, DIR and the prompt all go through it, as CP/M's
// BDOS reaches the console only through the table.
const std::string patchConout = [] {
    std::string p(0x51, '\0');
    const uint8_t install[] = {
        0x2A, 0x01, 0x00,  // 0100 LHLD 0001: the warm boot entry
        0x11, 0x09, 0x00,  // 0103 LXI D,9
        0x19, 0x23,        // 0106 DAD D; INX H: the CONOUT entry's address field
        0x5E, 0x23, 0x56,  // 0108 MOV E,M; INX H; MOV D,M: the old CONOUT
        0xEB,              // 010B XCHG
        0x22, 0x4F, 0x01,  // 010C SHLD 014F: the handler jumps on to it
        0xEB,              // 010F XCHG
        0x36, 0x01, 0x2B,  // 0110 MVI M,01; DCX H
        0x36, 0x40,        // 0113 MVI M,40: CONOUT now jumps to 0140
        0x0E, 0x09, 0x11, 0x30, 0x01, 0xCD, 0x05, 0x00,  // 0115 MVI C,9; LXI D,0130; CALL 5
        0x0E, 0x02, 0x1E, 0x51, 0xCD, 0x05, 0x00,        // 011D MVI C,2; MVI E,'Q'; CALL 5
        0xC9,                                            // 0124 RET
    };
    std::copy(std::begin(install), std::end(install), p.begin());
    p.replace(0x30, 7, "Msg Up$");
    const uint8_t handler[] = {
        0x79, 0xFE, 0x41, 0xDA, 0x4E, 0x01,  // 0140 MOV A,C; CPI 'A'; JC 014E
        0xFE, 0x5B, 0xD2, 0x4E, 0x01,        // 0146 CPI 'Z'+1; JNC 014E
        0xC6, 0x20, 0x4F,                    // 014B ADI 20H; MOV C,A
        0xC3, 0x00, 0x00,                    // 014E JMP (the old CONOUT)
    };
    p.resize(0x40);
    p.append(reinterpret_cast<const char*>(handler), sizeof handler);
    return p;
}();

TEST_F(CpmPrompt, APatchedConoutEntrySeesTheBdosAndTheCommandProcessor) {
    file("RESI.COM", patchConout);
    file("UP.TXT", "HELLO UPPER\r\n");
    Result r = session("TYPE UP.TXT\rRESI\rTYPE UP.TXT\rDIR\rEXIT\r");
    EXPECT_EQ(r.status, 0) << r.err;
    // Before the patch, as it is; after it, through the program's routine.
    EXPECT_NE(r.out.find("A>TYPE UP.TXT\r\r\nHELLO UPPER"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("msg upq"), std::string::npos) << "functions 9 and 2\n" << r.out;
    EXPECT_NE(r.out.find("a>type up.txt\r\r\nhello upper"), std::string::npos) << "TYPE and the prompt\n" << r.out;
    EXPECT_NE(r.out.find("a: resi     com : up       txt"), std::string::npos) << "DIR\n" << r.out;
}

}  // namespace
