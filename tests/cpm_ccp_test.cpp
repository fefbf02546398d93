// The CP/M machine from the command line, with commands piped in: the
// command processor's built-ins and messages, SUBMIT batches, the command
// tail and the default FCBs, the one-shot --cpm="COMMAND", the printer, and
// the options' bad values.
#include "support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <thread>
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
    EXPECT_EQ(r.status, 5) << "a piped session's status: its first failure, NO FILE";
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
    EXPECT_EQ(r.status, 2) << "a piped session's status: its first failure, MISSING.TXT?";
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
    EXPECT_EQ(r.status, 5) << "DIR's NO FILE";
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

// A start looks at no file of drive A: but the ones it needs ($$$.SUB, the
// program): in a folder of more files than the directory holds, with two
// names that differ only in case, a run of a program that never asks for the
// directory says nothing of them; DIR, which lists it, says both, once.
TEST_F(CpmPrompt, AStartLooksOnlyForTheFilesItNeeds) {
    for (int i = 0; i < 1100; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "F%04d.DAT", i);
        file(name, "x");
    }
    file("TWIN.TXT", "upper");
    file("twin.txt", "lower");
    file("JMP0.COM", std::string("\xC3\x00\x00", 3));
    struct Case {
        const char* how;
        Result result;
    } cases[] = {
        {"a program on drive A:", oneShot("JMP0")},
        {"a host file", oneShot("./drv/JMP0.COM")},
        {"the prompt", session("EXIT\r")},
        {"a missing program", oneShot("NOSUCH")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.result.err.find("directory"), std::string::npos) << c.how << ": " << c.result.err;
        EXPECT_EQ(c.result.err.find("are both"), std::string::npos) << c.how << ": " << c.result.err;
    }
    Result dir = session("DIR TWIN.TXT\rDIR\r");
    EXPECT_NE(dir.out.find("A: TWIN     TXT"), std::string::npos) << dir.out;
    const std::string full = "its files take 1102 directory entries";
    EXPECT_NE(dir.err.find(full), std::string::npos) << dir.err;
    EXPECT_EQ(dir.err.find(full), dir.err.rfind(full)) << dir.err;
    EXPECT_NE(dir.err.find("'TWIN.TXT' and 'twin.txt'"), std::string::npos) << dir.err;
    EXPECT_EQ(dir.err.find("are both"), dir.err.rfind("are both")) << dir.err;
}

TEST_F(CpmPrompt, TheEndOfInputEndsTheRunAndAProgramReadingOnIsEnded) {
    Result r = session("DIR NOPE");  // no line end: the line still runs
    EXPECT_EQ(r.status, 5) << "NO FILE";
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
    EXPECT_EQ(r.status, 5) << "NO FILE";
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

// An output written as the run goes is emptied when it opens: one that is the
// program the run loads, or the other output (a hard link too), is refused
// before anything runs, and the program stays whole. A file in the drive's
// folder that is neither is an output like any other.
TEST_F(CpmPrompt, AnOutputIsNeverTheProgramItRunsNorTheOtherOutput) {
    const std::string hello("\x0E\x09\x11\x09\x01\xCD\x05\x00\xC9HELLO$", 15);  // MVI C,9; LXI D,0109; CALL 5; RET
    file("HI.COM", hello);
    std::filesystem::create_hard_link(tree_.path() / "drv" / "HI.COM", tree_.path() / "hard.com");
    std::filesystem::create_symlink("drv/HI.COM", tree_.path() / "soft.com");
    writeRom("b.txt", "");
    std::filesystem::create_hard_link(tree_.path() / "b.txt", tree_.path() / "c.txt");
    const std::string refused = "; the output would empty it before the run: refused\n";
    struct {
        const char* options;
        std::string error;  // empty: the run goes ahead
    } cases[] = {
        {"--drive=A:drv --cpm=HI --printer=drv/HI.COM",
         "tarvok: --printer=drv/HI.COM: the same file as the program it runs (A:HI.COM)" + refused},
        {"--drive=A:drv --cpm=hi --bdos-log=drv/HI.COM",
         "tarvok: --bdos-log=drv/HI.COM: the same file as the program it runs (A:HI.COM)" + refused},
        {"--drive=A:drv --cpm='HI X Y' --printer=hard.com",
         "tarvok: --printer=hard.com: the same file as the program it runs (A:HI.COM)" + refused},
        {"--drive=A:drv --cpm=HI --bdos-log=soft.com",
         "tarvok: --bdos-log=soft.com: the same file as the program it runs (A:HI.COM)" + refused},
        {"--drive=A:. --drive=B:drv --cpm=B:HI --printer=hard.com",
         "tarvok: --printer=hard.com: the same file as the program it runs (B:HI.COM)" + refused},
        {"--cpm=drv/HI.COM --printer=hard.com",
         "tarvok: --printer=hard.com: the same file as the program it runs (drv/HI.COM)" + refused},
        {"--drive=A:drv --cpm=HI --printer=b.txt --bdos-log=c.txt",
         "tarvok: --bdos-log=c.txt: the same file as --printer=b.txt; each output needs a file of its own\n"},
        {"--drive=A:drv --cpm=HI --printer=drv/OUT.TXT --bdos-log=hi.log", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        file("HI.COM", hello);
        Result r = run(c.options);
        if (c.error.empty()) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, banners + "HELLO");
        } else {
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.out, banners) << "nothing runs";
            EXPECT_EQ(r.err, c.error);
        }
        EXPECT_EQ(contents("HI.COM"), hello) << "the program is whole";
    }
}

// A printer or BDOS log whose reader goes away (a FIFO) ends the run with
// status 1 and the option named, not silently by SIGPIPE.
TEST_F(CpmPrompt, APrinterOrLogWhoseReaderGoesAwayIsAWriteError) {
    // 65536 times: two BDOS calls (C, E='P'); then RET (or HLT).
    auto loop = [](char function, char end) {
        const std::string call = std::string("\x0E") + function + std::string("\x1E\x50\xCD\x05\x00", 5);
        return std::string("\x21\x00\x00\xE5", 4) + call + call + std::string("\xE1\x2B\x7C\xB5\xC2\x03\x01", 7) + end;
    };
    file("PRINTS.COM", loop('\x05', '\xC9'));
    file("CALLS.COM", loop('\x0C', '\xC9'));
    file("HALTS.COM", loop('\x0C', '\x76'));
    ASSERT_EQ(::mkfifo((tree_.path() / "fifo").c_str(), 0600), 0);
    struct { const char* options; int status; std::string message; } cases[] = {
        {"--cpm=PRINTS --printer=fifo", 1, "tarvok: --printer: fifo: Broken pipe\n"},
        {"--cpm=CALLS --bdos-log=fifo", 1, "tarvok: --bdos-log: the BDOS log cannot be written: Broken pipe\n"},
        {"--quiet --cpm=HALTS --bdos-log=fifo", 4,  // the run's own failure kept, the log's said too
         "tarvok: --bdos-log: the BDOS log cannot be written: Broken pipe\n"},
    };
    for (const auto& c : cases)
        for (const char* environment : {"", "trap '' PIPE;"}) {  // SIGPIPE as it comes, and ignored by the caller
            SCOPED_TRACE(std::string(environment) + c.options);
            int reader = ::open((tree_.path() / "fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(reader, 0);
            std::thread goesAway([reader] {  // takes the first bytes, then is gone
                pollfd p{reader, POLLIN, 0};
                if (::poll(&p, 1, 120000) == 1) {
                    char some[16];
                    (void)!::read(reader, some, sizeof some);
                }
                ::close(reader);
            });
            Result r = run(std::string("--drive=A:drv ") + c.options, environment);
            goesAway.join();
            EXPECT_EQ(r.status, c.status) << r.err;
            EXPECT_EQ(r.err, c.message);
        }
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
        {"--drive=B:", "tarvok: --drive=B:: must be a drive letter, a colon and a folder or a disk image, e.g. B:work\n"},
        {"--drive=Bp", "tarvok: --drive=Bp: must be a drive letter, a colon and a folder or a disk image, e.g. B:work\n"},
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
    // At the prompt the session goes on; piped, it ends with the failure's status.
    Result r = session("OVER\rEXIT\r");
    EXPECT_EQ(r.status, 2);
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
    EXPECT_EQ(r.status, 6) << "NO SPACE\n" << r.err;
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

namespace {

std::string bytes(std::initializer_list<int> list) {
    std::string b;
    for (int x : list) b += static_cast<char>(x);
    return b;
}

// A $$$.SUB record as SUBMIT writes it: the length, the command, zeros.
std::string submitRecord(const std::string& command) {
    std::string r(128, '\0');
    r[0] = static_cast<char>(command.size());
    r.replace(1, command.size(), command);
    return r;
}

size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// A copy loop every resident program below starts with: `length` bytes from
// 0120 to D000 (0100-010F), then its own install code from 0110.
std::string resident(const std::string& install, const std::string& handler) {
    std::string p = bytes({0x21, 0x20, 0x01, 0x11, 0x00, 0xD0, 0x06, static_cast<int>(handler.size()),  // LXI H,0120; LXI D,D000; MVI B,n
                           0x7E, 0x12, 0x23, 0x13, 0x05, 0xC2, 0x08, 0x01});  // MOV A,M; STAX D; INX H; INX D; DCR B; JNZ 0108
    p += install;
    p.resize(0x20, '\0');
    return p + handler;
}

// XSUB's way with the warm boot: it takes the command processor's return
// address off its stack, puts its own routine in the jump at 0000, and after
// each warm boot prints and jumps to that address. A fourth warm boot halts
// (status 4): the test ends if the entry warm-boots again for ever.
const std::string hookWarmBoot = resident(
    bytes({0xE1, 0x22, 0x15, 0xD0,   // 0110 POP H; SHLD D015: the return address into the handler's jump
           0x21, 0x00, 0xD0, 0x22, 0x01, 0x00,  // 0114 LXI H,D000; SHLD 0001
           0x2A, 0x15, 0xD0, 0xE9}),  // 011A LHLD D015; PCHL: back to the command processor
    bytes({0x31, 0x80, 0xD0,         // D000 LXI SP,D080
           0x21, 0x20, 0xD0, 0x34, 0x7E, 0xFE, 0x04, 0xD2, 0x1F, 0xD0,  // D003 LXI H,D020; INR M; MOV A,M; CPI 4; JNC D01F
           0x0E, 0x02, 0x1E, 'W', 0xCD, 0x05, 0x00,  // D00D MVI C,2; MVI E,'W'; CALL 5
           0xC3, 0x00, 0x00,         // D014 JMP (the return address)
           0, 0, 0, 0, 0, 0, 0, 0,   // D017
           0x76, 0x00}));            // D01F HLT; D020 the count

// A line-input extension: its routine at the BDOS entry (the word at 0006)
// answers the first function 10 with "DIR X.TXT" and hands every other call
// to the BDOS; it ends by jumping to the command processor's base + 3 (a RET
// or a warm boot would restore the BDOS entry).
const std::string feedLine = resident(
    bytes({0x2A, 0x06, 0x00, 0x22, 0x21, 0xD0,  // 0110 LHLD 0006; SHLD D021: the BDOS's entry
           0x21, 0x00, 0xD0, 0x22, 0x06, 0x00,  // 0116 LXI H,D000; SHLD 0006
           0xC3, 0x03, 0xE4}),                  // 011C JMP E403
    [] {
        std::string h = bytes({0x79, 0xFE, 0x0A, 0xC2, 0x20, 0xD0,  // D000 MOV A,C; CPI 10; JNZ D020
                               0x3A, 0x30, 0xD0, 0xB7, 0xC2, 0x20, 0xD0,  // D006 LDA D030; ORA A; JNZ D020
                               0x3C, 0x32, 0x30, 0xD0,                    // D00D INR A; STA D030
                               0x21, 0x31, 0xD0, 0x13, 0x06, 0x0A,        // D011 LXI H,D031; INX D; MVI B,10
                               0x7E, 0x12, 0x23, 0x13, 0x05, 0xC2, 0x17, 0xD0,  // D017 copy: the count and the line
                               0xC9});                                    // D01F RET
        h += bytes({0xC3, 0x00, 0x00});  // D020 JMP (the BDOS)
        h.resize(0x30, '\0');
        h += bytes({0x00, 9}) + "DIR X.TXT";  // D030 the flag; D031 the line
        return h;
    }());

// Puts "DIR X.TXT" in the command processor's buffer (count at E407, text
// from E408) and jumps to the entry at `entry`.
std::string enterWithCommand(int entry) {
    return bytes({0x21, 0x13, 0x01, 0x11, 0x07, 0xE4, 0x06, 0x0A,  // LXI H,0113; LXI D,E407; MVI B,10
                  0x7E, 0x12, 0x23, 0x13, 0x05, 0xC2, 0x08, 0x01,  // the copy loop
                  0xC3, entry & 0xFF, entry >> 8}) +               // JMP entry
           bytes({9}) + "DIR X.TXT";
}

TEST_F(CpmPrompt, TheCommandProcessorsEntriesAndReturnAddressStartItWithoutAWarmBoot) {
    file("X.TXT", "x");
    file("HOOK.COM", hookWarmBoot);
    file("BYE.COM", bytes({0xC3, 0x00, 0x00}));   // JMP 0000: a warm boot
    file("BACK.COM", bytes({0xC9}));              // RET: to the command processor
    file("BDOS0.COM", bytes({0x0E, 0x00, 0xCD, 0x05, 0x00}));  // BDOS function 0: a warm boot too
    // Each warm boot runs the hook once, which comes back to the command
    // processor; a RET returns to it without a warm boot. BDOS function 0
    // warm-boots through the BIOS, as CP/M's BDOS does: the hook is gone.
    Result r = session("HOOK\rBYE\rBACK\rBYE\rBDOS0\rBYE\rDIR X.TXT\rEXIT\r");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out,
              "\r\nA>HOOK\r\r\n"
              "\r\nA>BYE\r\r\nW"
              "\r\nA>BACK\r\r\n"
              "\r\nA>BYE\r\r\nW"
              "\r\nA>BDOS0\r\r\n"
              "\r\nA>BYE\r\r\n"
              "\r\nA>DIR X.TXT\r\r\nA: X        TXT"
              "\r\nA>EXIT\r\r\n")
        << r.out;

    // A hook in the BIOS's WBOOT entry: BDOS function 0 goes through it too.
    std::string inTable = hookWarmBoot;
    inTable[0x18] = 0x04, inTable[0x19] = static_cast<char>(0xFA);  // SHLD FA04 instead of SHLD 0001
    file("HOOKB.COM", inTable);
    r = session("HOOKB\rBDOS0\rBYE\rBACK\rEXIT\r");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "\r\nA>HOOKB\r\r\n\r\nA>BDOS0\r\r\nW\r\nA>BYE\r\r\nW\r\nA>BACK\r\r\n\r\nA>EXIT\r\r\n") << r.out;

    // The base runs the command the program left in the buffer, unprompted;
    // base + 3 starts with an empty buffer.
    file("BASE.COM", enterWithCommand(0xE400));
    file("BASE3.COM", enterWithCommand(0xE403));
    r = session("BASE\rBASE3\rEXIT\r");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "\r\nA>BASE\r\r\n\r\nA: X        TXT\r\nA>BASE3\r\r\n\r\nA>EXIT\r\r\n") << r.out;
    r = oneShot("BASE");  // a one-shot run runs it too
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, banners + "\r\nA: X        TXT") << r.out;

    // The command processor reads its line through the patched BDOS entry.
    file("FEED.COM", feedLine);
    r = session("FEED\rEXIT\r");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "\r\nA>FEED\r\r\n\r\nA>\r\nA: X        TXT\r\nA>EXIT\r\r\n") << r.out;
}

// CP/M 2.2's SUBMIT and XSUB feed DDT its commands from a batch: DDT dumps,
// G0 warm-boots (XSUB says so once), and the batch goes on after it.
TEST_F(CpmPrompt, XsubFeedsDdtFromASubmitBatch) {
    std::filesystem::path dist = std::filesystem::path(TARVOK_SHARED_CPM) / "dist" / "files";
    for (const char* name : {"SUBMIT.COM", "XSUB.COM", "DDT.COM"}) {
        if (!std::filesystem::exists(dist / name)) GTEST_SKIP() << dist / name << " is absent: this test needs it";
        std::filesystem::copy_file(dist / name, tree_.path() / "drv" / name);
    }
    file("T.SUB", "XSUB\r\nDDT\r\nD100,10F\r\nG0\r\nDDT\r\nG0\r\nDIR *.SUB\r\n");
    for (bool piped : {false, true}) {
        Result r = piped ? session("SUBMIT T\rDIR $$$.SUB\rEXIT\r") : oneShot("'SUBMIT T'");
        EXPECT_EQ(r.status, piped ? 5 : 0) << "piped: DIR $$$.SUB finds none\n" << r.out << r.err;
        std::string& o = r.out;
        size_t ddt = o.find("A>DDT\r\nDDT VERS 2.2\r\n-D100,10F\r\n");
        ASSERT_NE(ddt, std::string::npos) << o;
        EXPECT_NE(o.find("0100 01 BC 0F C3 3D 01 43 4F 50 59 52 49 47 48 54 20 ....=.COPYRIGHT", ddt), std::string::npos) << o;
        EXPECT_EQ(count(o, "DDT VERS 2.2"), 2u) << o;
        EXPECT_EQ(count(o, "-G0\r\n"), 2u) << o;
        EXPECT_EQ(count(o, "(xsub active)"), 2u) << "once as each DDT ends\n" << o;
        EXPECT_NE(o.find("(xsub active)\r\nA>DIR *.SUB\r\nA: T        SUB"), std::string::npos) << o;
        if (piped) {
            EXPECT_NE(o.find("A>DIR $$$.SUB\r\r\nNO FILE\r\nA>EXIT"), std::string::npos) << o;
        }
        EXPECT_FALSE(exists("$$$.SUB"));
    }
}

// What a program finds and where it returns, across commands in one session.
TEST_F(CpmPrompt, WhatOneProgramLeavesTheNextDoesNotSee) {
    file("FCBS.COM", fcbDump);
    // The tail is ended by a 0: the longer tail before it does not show.
    Result r = session("FCBS LONGARGUMENT ANOTHERONE\rFCBS X\r");
    size_t second = r.out.find("A>FCBS X\r\r\n");
    ASSERT_NE(second, std::string::npos) << r.out;
    std::string tail = hexOf(std::string("\x02 X", 3) + std::string(1, '\0'));
    EXPECT_EQ(r.out.substr(second + 11 + 2 * 36, tail.size()), tail) << r.out;

    // A first-level RET returns to the command processor, whatever an earlier
    // program left at the top of the stack (0101: a HLT, status 4).
    file("JUNK.COM", bytes({0x21, 0x01, 0x01, 0x22, 0xFE, 0xEB, 0xC3, 0x00, 0x00}));  // LXI H,0101; SHLD EBFE; JMP 0
    file("RETHLT.COM", bytes({0xC9, 0x76}));  // RET; HLT
    file("X.TXT", "x");
    r = session("JUNK\rRETHLT\rDIR X.TXT\r");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("A>DIR X.TXT\r\r\nA: X        TXT"), std::string::npos) << r.out;

    // USER 3 stays through the warm boot after a program.
    writeRom("drv/3/RETHLT.COM", bytes({0xC9, 0x76}));
    r = session("USER 3\rRETHLT\rSAVE 1 IN3.BIN\rEXIT\r");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(exists("3/IN3.BIN")) << r.out;
    EXPECT_FALSE(exists("IN3.BIN"));

    // A second TYPE starts at its file's first record too.
    file("TWO.TXT", std::string(128, 'a') + std::string(100, 'b') + "\x1A");
    r = session("TYPE TWO.TXT\rTYPE TWO.TXT\r");
    EXPECT_EQ(count(r.out, std::string(128, 'a') + std::string(100, 'b') + "\r\nA>"), 2u) << r.out;
}

TEST_F(CpmPrompt, RenameFormsAndBadNames) {
    std::filesystem::create_directories(tree_.path() / "b");
    struct Case {
        const char* typed;
        const char* said;      // after the echoed line
        bool renamed;          // OLD.TXT on A: became NEW.TXT
    } cases[] = {
        {"REN NEW.TXT=OLD.TXT", "", true},
        {"REN NEW.TXT_OLD.TXT", "", true},
        {"REN A:NEW.TXT=OLD.TXT", "", true},
        {"REN NEW.TXT=A:OLD.TXT", "\r\nA:OLD.TXT?\r\n", false},  // CP/M: the old name's drive must be the new one's
        {"REN =OLD.TXT", "\r\n=OLD.TXT?\r\n", false},
        {"REN .TXT=OLD.TXT", "\r\n.TXT=OLD.TXT?\r\n", false},
        {"REN NEW.TXT=", "\r\n?\r\n", false},
        {"REN NEW.TXT=.TXT", "\r\n.TXT?\r\n", false},
        {"REN NEW.TXT OLD.TXT", "\r\nNEW.TXT?\r\n", false},
        {"REN B:NEW.TXT=A:OLD.TXT", "\r\nA:OLD.TXT?\r\n", false},
        {"REN NEW.TXT=*.TXT", "\r\n*.TXT?\r\n", false},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(tree_.path() / "drv" / "NEW.TXT");
        file("OLD.TXT", "a");
        writeRom("b/OLD.TXT", "b");
        Result r = run("--cpm --drive=A:drv --drive=B:b", "", std::string(c.typed) + "\r");
        EXPECT_EQ(r.out, banners + "\r\nA>" + c.typed + "\r" + c.said + "\r\nA>") << c.typed;
        EXPECT_EQ(r.status, c.renamed ? 0 : 2) << c.typed;
        EXPECT_EQ(exists("NEW.TXT"), c.renamed) << c.typed;
        EXPECT_EQ(exists("OLD.TXT"), !c.renamed) << c.typed;
        EXPECT_TRUE(std::filesystem::exists(tree_.path() / "b" / "OLD.TXT")) << c.typed;
        EXPECT_FALSE(std::filesystem::exists(tree_.path() / "b" / "NEW.TXT")) << c.typed;
    }
}

TEST_F(CpmPrompt, EraseAsksOnlyForAllFilesAndDirectoryHidesOnlySystemFiles) {
    // Only *.* asks: ERA *.BAK erases at once and the next line is a command.
    file("ONE.BAK", "1");
    file("TWO.BAK", "2");
    file("KEEP.TXT", "k");
    Result r = session("ERA *.BAK\rDIR\r");
    EXPECT_EQ(r.out, "\r\nA>ERA *.BAK\r\r\nA>DIR\r\r\nA: KEEP     TXT\r\nA>") << r.out;
    EXPECT_FALSE(exists("ONE.BAK"));
    // DIR shows read-only files and hides system ones (t2', set by function 30).
    file("RO.TXT", "r");
    std::filesystem::permissions(tree_.path() / "drv" / "RO.TXT", std::filesystem::perms::owner_read);
    file("HID.TXT", "h");
    file("SETSYS.COM", bytes({0x3A, 0x66, 0x00, 0xF6, 0x80, 0x32, 0x66, 0x00,  // LDA 0066; ORI 80H; STA 0066: t2'
                              0x11, 0x5C, 0x00, 0x0E, 0x1E, 0xCD, 0x05, 0x00, 0xC9}));  // function 30 on 005C; RET
    r = session("SETSYS HID.TXT\rDIR *.TXT\r");
    EXPECT_EQ(r.out, "\r\nA>SETSYS HID.TXT\r\r\n\r\nA>DIR *.TXT\r\r\nA: KEEP     TXT : RO       TXT\r\nA>") << r.out;
}

// Only the bare word EXIT ends the run; with a type, a drive or a tail it is
// a program's name. In a batch it ends the batch too.
TEST_F(CpmPrompt, ExitTheWordAndExitThePrograms) {
    file("EXIT.COM", bytes({0x0E, 0x02, 0x1E, 'X', 0xCD, 0x05, 0x00, 0xC9}));  // prints X
    Result r = session("EXIT.COM\rA:EXIT\rEXIT NOW\rexit\rDIR\r");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "\r\nA>EXIT.COM\r\r\nX\r\nA>A:EXIT\r\r\nX\r\nA>EXIT NOW\r\r\nX\r\nA>exit\r\r\n") << r.out;
    EXPECT_EQ(oneShot("A:EXIT").out, banners + "X");
    std::filesystem::remove(tree_.path() / "drv" / "EXIT.COM");
    r = session("EXIT NOW\rEXIT.COM\rEXIT\r");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "\r\nA>EXIT NOW\r\r\nEXIT?\r\n\r\nA>EXIT.COM\r\r\nEXIT.COM?\r\n\r\nA>EXIT\r\r\n") << r.out;

    // EXIT in a batch: the rest of $$$.SUB goes, with a note; a later run does not find it.
    file("A.TXT", "a\x1A");
    file("$$$.SUB", submitRecord("DIR") + submitRecord("EXIT") + submitRecord("TYPE A.TXT"));
    r = session("");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "\r\nA>TYPE A.TXT\r\na\r\nA>EXIT\r\n") << r.out;
    EXPECT_EQ(r.err, "tarvok: EXIT in a batch: the rest of $$$.SUB is deleted\n");
    EXPECT_FALSE(exists("$$$.SUB"));
    r = oneShot("'TYPE A.TXT'");
    EXPECT_EQ(r.out, banners + "a");
}

// A one-shot run runs its own command and the batch it starts; a $$$.SUB
// that was there before is left alone, with one warning.
TEST_F(CpmPrompt, AOneShotRunLeavesAnOlderBatchAlone) {
    file("A.TXT", "a\x1A");
    std::string stale = submitRecord("DIR") + submitRecord("TYPE A.TXT");
    file("$$$.SUB", stale);
    const std::string warning =
        "tarvok: $$$.SUB on A: was there before this run: its batch is not run (the file is left as it is)\n";
    file("BACK.COM", bytes({0xC9}));
    for (const char* command : {"'TYPE A.TXT'", "./drv/BACK.COM"}) {
        Result r = oneShot(command);
        EXPECT_EQ(r.err, warning) << command;
        EXPECT_EQ(contents("$$$.SUB"), stale) << command;
        EXPECT_EQ(r.out.find("A>"), std::string::npos) << command << ": no batch line ran\n" << r.out;
    }
    // A command that writes a new batch: that one runs.
    file("NEWSUB.COM", [] {
        // Deletes $$$.SUB, makes it again with one record "TYPE A.TXT", closes it.
        std::string p = bytes({0x11, 0x40, 0x01, 0x0E, 0x13, 0xCD, 0x05, 0x00,   // LXI D,0140; MVI C,19; CALL 5
                               0x11, 0x40, 0x01, 0x0E, 0x16, 0xCD, 0x05, 0x00,   // MVI C,22: make
                               0x11, 0x80, 0x01, 0x0E, 0x1A, 0xCD, 0x05, 0x00,   // DMA 0180
                               0x11, 0x40, 0x01, 0x0E, 0x15, 0xCD, 0x05, 0x00,   // write sequential
                               0x11, 0x40, 0x01, 0x0E, 0x10, 0xCD, 0x05, 0x00,   // close
                               0xC9});
        p.resize(0x40, '\0');
        p += bytes({1}) + "$$$     SUB" + std::string(24, '\0');
        p.resize(0x80, '\0');
        return p + submitRecord("TYPE A.TXT");
    }());
    Result r = oneShot("NEWSUB");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, warning);
    EXPECT_EQ(r.out, banners + "\r\nA>TYPE A.TXT\r\na\r\nA>") << r.out;
    EXPECT_FALSE(exists("$$$.SUB"));
}

// The exit statuses of one-shot runs: the first failure reported.
TEST_F(CpmPrompt, OneShotStatusesNameTheFailure) {
    file("A.TXT", "a\x1A");
    file("B.TXT", "b\x1A");
    file("RO.TXT", "r");
    std::filesystem::permissions(tree_.path() / "drv" / "RO.TXT", std::filesystem::perms::owner_read);
    file("ERARO.COM", bytes({0x11, 0x5C, 0x00, 0x0E, 0x13, 0xCD, 0x05, 0x00, 0xC9}));  // function 19 on 005C
    file("SELB.COM", bytes({0x0E, 0x0E, 0x1E, 0x01, 0xCD, 0x05, 0x00, 0xC9}));  // function 14: select B:
    struct Case {
        const char* command;
        int status;
        const char* said;
    } cases[] = {
        {"'TYPE A.TXT'", 0, "a"},
        {"NOSUCH", 2, "NOSUCH?"},
        {"'TYPE NONE.TXT'", 2, "NONE.TXT?"},
        {"'DIR NONE.*'", 5, "NO FILE"},
        {"'ERA NONE.TXT'", 5, "NO FILE"},
        {"'REN C.TXT=NONE.TXT'", 5, "NO FILE"},
        {"'REN A.TXT=B.TXT'", 7, "FILE EXISTS"},
        {"'DIR B:'", 8, "Bdos Err On B: Select"},
        {"'ERA RO.TXT'", 8, "Bdos Err On A: File R/O"},
        {"'ERARO RO.TXT'", 8, "Bdos Err On A: File R/O"},
        {"./drv/SELB.COM", 8, "Bdos Err On B: Select"},  // a host program's
    };
    for (const Case& c : cases) {
        Result r = oneShot(c.command);
        EXPECT_EQ(r.status, c.status) << c.command << "\n" << r.out << r.err;
        EXPECT_NE(r.out.find(c.said), std::string::npos) << c.command << "\n" << r.out;
    }
    Result r = run("--cpm=SAVE\\ 40\\ BIG.COM --drive=A:drv", "ulimit -f 4;");
    EXPECT_EQ(r.status, 6) << r.out << r.err;
    EXPECT_NE(r.out.find("NO SPACE"), std::string::npos) << r.out;
    // A piped session: its first failure.
    r = session("DIR NONE.*\rNOSUCH\rREN A.TXT=B.TXT\r");
    EXPECT_EQ(r.status, 5) << r.out;
    r = session("NOSUCH\rDIR NONE.*\r");
    EXPECT_EQ(r.status, 2) << r.out;
}

TEST_F(CpmPrompt, TheCommandLineBound) {
    file("FCBS.COM", fcbDump);
    // 127 characters run with their whole tail (122 after "FCBS "); 128 are refused before anything runs.
    std::string fits = "FCBS " + std::string(122, 'Z');
    Result r = run("--quiet --drive=A:drv '--cpm=" + fits + "'");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(2 * 36, 2 * 124), hexOf(std::string(1, 123) + " " + std::string(122, 'Z'))) << r.out;
    r = run("--drive=A:drv '--cpm=" + fits + "Z'");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, banners);
    EXPECT_EQ(r.err, "tarvok: --cpm: a CP/M command line holds at most 127 characters\n");
}

// --quiet: standard output holds only what the program wrote. A host .COM
// file is found as the user names it: the exact path first, else the one
// file whose name matches in another case (as HELLO finds hello.com).
TEST_F(CpmPrompt, QuietRunsAndHostProgramNames) {
    const std::string hello = bytes({0x0E, 0x02, 0x1E, 'H', 0xCD, 0x05, 0x00, 0xC9});
    writeRom("hello.com", hello);
    for (const char* word : {"HELLO", "HELLO.COM", "hello.com", "Hello.Com", "./HELLO.COM"}) {
        Result r = run(std::string("--quiet --cpm=") + word);
        EXPECT_EQ(r.status, 0) << word << ": " << r.err;
        EXPECT_EQ(r.out, "H") << word;
    }
    Result r = run("--cpm=HELLO.COM");
    EXPECT_EQ(r.out, banners + std::to_string(hello.size()) + " bytes loaded into memory\nH");
    // The exact name first; two others that match only in another case are not guessed between.
    writeRom("HELLO.COM", bytes({0x0E, 0x02, 0x1E, 'E', 0xCD, 0x05, 0x00, 0xC9}));
    EXPECT_EQ(run("--quiet --cpm=HELLO.COM").out, "E");
    EXPECT_EQ(run("--quiet --cpm=hello.com").out, "H");
    r = run("--quiet --cpm=Hello.com");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "tarvok: Hello.com: more than one file has this name in another case; give the exact one\n");
    r = run("--quiet --cpm=none.com");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "tarvok: open none.com: No such file or directory\n");
    // Beyond CP/M: the diagnostics' load report goes too; a value is refused.
    writeRom(tst, bytes({0xC3, 0x00, 0x00}));
    r = run("-t --quiet");
    EXPECT_EQ(r.out.find("TARVOK"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("bytes loaded"), std::string::npos) << r.out;
    r = run("--cpm --quiet=yes", "", "EXIT\r");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "tarvok: --quiet=yes: takes no value\n");
}

// A program that closes A:$$$.SUB with one record less in its FCB takes its
// last line (XSUB does): the file is shortened. Every other close leaves the
// file as it is: the same count, another file, another drive, the FCB of an
// extent before the last.
TEST_F(CpmPrompt, ClosingTheBatchFileWithFewerRecordsShortensIt) {
    std::filesystem::create_directories(tree_.path() / "b");
    // Opens the file of FCB 1, lowers its record count by one when `shorter`, closes it.
    auto closer = [](bool shorter) {
        std::string p = bytes({0x11, 0x5C, 0x00, 0x0E, 0x0F, 0xCD, 0x05, 0x00});  // LXI D,005C; MVI C,15; CALL 5
        if (shorter) p += bytes({0x21, 0x6B, 0x00, 0x35});                        // LXI H,006B; DCR M: rc - 1
        return p + bytes({0x11, 0x5C, 0x00, 0x0E, 0x10, 0xCD, 0x05, 0x00, 0xC9});  // close; RET
    };
    file("SHORTER.COM", closer(true));
    file("SAME.COM", closer(false));
    struct Case {
        const char* command;
        const char* file;   // under the scratch folder
        size_t records;     // before
        size_t after;
    } cases[] = {
        {"SHORTER $$$.SUB", "drv/$$$.SUB", 3, 2},
        {"SHORTER A:$$$.SUB", "drv/$$$.SUB", 1, 0},
        {"SAME $$$.SUB", "drv/$$$.SUB", 3, 3},
        {"SHORTER OTHER.SUB", "drv/OTHER.SUB", 3, 3},
        {"SHORTER B:$$$.SUB", "b/$$$.SUB", 3, 3},
        {"SHORTER $$$.SUB", "drv/$$$.SUB", 128, 127},
        {"SHORTER $$$.SUB", "drv/$$$.SUB", 129, 129},  // extent 0 of two: not the end
    };
    for (const Case& c : cases) {
        for (const char* f : {"drv/$$$.SUB", "drv/OTHER.SUB", "b/$$$.SUB"}) std::filesystem::remove(tree_.path() / f);
        std::string lines;
        for (size_t i = 0; i < c.records; ++i) lines += submitRecord("REM");
        writeRom(c.file, lines);
        Result r = run(std::string("--quiet --drive=A:drv --drive=B:b '--cpm=") + c.command + "'");
        EXPECT_EQ(r.status, 0) << c.command << " " << c.records << ": " << r.err;
        EXPECT_EQ(std::filesystem::file_size(tree_.path() / c.file), 128 * c.after) << c.command << " " << c.records;
    }
}

// A built-in's word is the command processor's whatever the current folder
// holds under that name, in any case; a host program is a word with a '/' or
// a .COM type. Only regular files are case twins of the name given.
TEST_F(CpmPrompt, BuiltInWordsAreNeverHostFiles) {
    const std::string hi = bytes({0x0E, 0x02, 0x1E, 'H', 0xCD, 0x05, 0x00, 0xC9});
    writeRom("HI.COM", hi);
    struct Case {
        const char* made;     // in the current folder (drive A: is drv/)
        const char* command;
        int status;
        const char* out;
    };
    const Case cases[] = {
        {"DIR", "DIR", 5, "NO FILE"},          // a file named DIR: the built-in lists drv/
        {"DIR", "dir", 5, "NO FILE"},
        {"dir", "DIR", 5, "NO FILE"},
        {"dir", "dir", 5, "NO FILE"},
        {"TYPE", "'TYPE notes'", 2, "NOTES?\r\n"},
        {"ERA", "'ERA X.Y'", 5, "NO FILE"},
        {"USER", "'USER 16'", 2, "16?\r\n"},
        {"hi.com/", "Hi.com", 0, "H"},          // a folder in another case is no twin
        {"Hi.Com>", "hi.COM", 0, "H"},          // nor a dangling link
    };
    for (const Case& c : cases) {
        std::string made = c.made;
        std::filesystem::path at = tree_.path() / made.substr(0, made.find_first_of("/>"));
        if (made.ends_with("/")) std::filesystem::create_directory(at);
        else if (made.ends_with(">")) std::filesystem::create_symlink("nowhere", at);
        else writeRom(made, bytes({0x76}));   // HLT, status 4 if it ran
        Result r = run(std::string("--quiet --drive=A:drv --cpm=") + c.command);
        EXPECT_EQ(r.status, c.status) << c.made << " " << c.command << ": " << r.err;
        EXPECT_EQ(r.out, c.out) << c.made << " " << c.command;
        std::filesystem::remove(at);
    }
}

// REN that the host refuses (the new name a link to another file, or the
// name of a user's folder) is FILE EXISTS with status 7, the old file kept.
TEST_F(CpmPrompt, ARenameTheHostRefusesIsReported) {
    file("OLD.TXT", "old\x1A");
    file("TGT", "t");
    std::filesystem::create_symlink("TGT", tree_.path() / "drv" / "NEW.TXT");
    for (const char* command : {"'REN NEW.TXT=OLD.TXT'", "'REN 1=OLD.TXT'"}) {
        Result r = oneShot(command);
        EXPECT_EQ(r.status, 7) << command << ": " << r.err;
        EXPECT_EQ(r.out, banners + "FILE EXISTS") << command;
        EXPECT_NE(r.err.find("cannot be renamed"), std::string::npos) << command << ": " << r.err;
        EXPECT_EQ(contents("OLD.TXT"), "old\x1A") << command;
    }
    EXPECT_EQ(contents("TGT"), "t");
}

// The CP/M machine's options with a value are given once; a second would
// override the first.
TEST_F(CpmPrompt, AnOptionGivenTwiceIsRefused) {
    file("HI.COM", bytes({0xC9}));
    const std::pair<const char*, const char*> cases[] = {
        {"--cpm=HI '--cpm=DIR H*'", "cpm"},
        {"--cpm=HI --printer=x.txt --printer=y.txt", "printer"},
        {"--cpm=HI --bdos-log=x.txt --bdos-log=y.txt", "bdos-log"},
        {"--cpm=HI --stop-keys=^A --stop-keys=^B", "stop-keys"},
        {"--cpm=HI --terminal=vt52 --terminal=adm3a", "terminal"},
    };
    for (const auto& [options, name] : cases) {
        Result r = run(std::string("--quiet --drive=A:drv ") + options);
        EXPECT_EQ(r.status, 2) << options;
        EXPECT_EQ(r.out, "") << options;
        EXPECT_EQ(r.err, std::string("tarvok: --") + name + " is given twice (it is given once)\n") << options;
        EXPECT_FALSE(std::filesystem::exists(tree_.path() / "x.txt")) << options << ": nothing ran";
        EXPECT_FALSE(std::filesystem::exists(tree_.path() / "y.txt")) << options;
    }
    // Once each, and two drives: accepted.
    EXPECT_EQ(run("--quiet --drive=A:drv --drive=B:drv --cpm=HI --printer=x.txt").status, 0);
}

// A program named with a drive selects the drive first: a drive that is not
// there is CP/M's select error (status 8); on a drive that is, a program not
// found is "WORD?" (status 2).
TEST_F(CpmPrompt, AProgramOnADriveThatIsNotThereIsASelectError) {
    std::filesystem::create_directories(tree_.path() / "b");
    const std::tuple<const char*, int, const char*> cases[] = {
        {"--cpm=B:HI", 8, "Bdos Err On B: Select"},
        {"--cpm=C:HI.COM", 8, "Bdos Err On C: Select"},
        {"--drive=B:b --cpm=B:HI", 2, "B:HI?"},
    };
    for (const auto& [options, status, out] : cases) {
        Result r = run(std::string("--quiet --drive=A:drv ") + options);
        EXPECT_EQ(r.status, status) << options << ": " << r.err;
        EXPECT_NE(r.out.find(out), std::string::npos) << options << ": " << r.out;
    }
}

// A piped line longer than the command processor's 127 characters runs
// neither its first 127 characters nor the rest: one message, status 2, and
// the session goes on with the next line. 127 characters run.
TEST_F(CpmPrompt, APipedLineLongerThanTheBufferIsNotRun) {
    file("X.COM", bytes({0xC9}));
    const std::string listing = "A: X        COM";
    struct Case {
        std::string line;
        int status;
        bool listed;  // the line's own DIR ran
    };
    const Case cases[] = {
        {"DIR X.COM" + std::string(118, ' '), 0, true},                            // 127
        {"DIR X.COM" + std::string(119, ' '), 2, false},                           // 128
        {"DIR" + std::string(124, ' ') + "ERA *.COM", 2, false},                   // its tail would erase
        {"DIR X.COM" + std::string(1007, ' ') + "ERA *.COM" + std::string(5000, 'Z'), 2, false},
    };
    for (const Case& c : cases) {
        Result r = session(c.line + "\nTYPE X.COM\nDIR X.COM\n");
        EXPECT_EQ(r.status, c.status) << c.line.size() << ": " << r.err;
        EXPECT_TRUE(exists("X.COM")) << c.line.size();
        size_t next = r.out.find("A>TYPE X.COM");
        ASSERT_NE(next, std::string::npos) << c.line.size() << ": the session goes on\n" << r.out;
        EXPECT_EQ(r.out.find(listing) < next, c.listed) << c.line.size() << ": " << r.out;
        EXPECT_NE(r.out.find(listing, next), std::string::npos) << c.line.size() << ": the next lines run\n" << r.out;
        if (c.listed) {
            EXPECT_EQ(r.err, "") << c.line.size();
        } else {
            EXPECT_EQ(r.err, "tarvok: a command line of " + std::to_string(c.line.size()) +
                                 " characters is not run: the command processor holds at most 127\n");
        }
    }
    // ERA's question is answered by a line too: one too long is no answer, and its tail no command.
    Result r = session("ERA *.*\rN" + std::string(126, ' ') + "ERA X.COM\rDIR X.COM\r");
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_TRUE(exists("X.COM")) << r.out;
    EXPECT_NE(r.out.find("A>DIR X.COM\r\r\n" + listing), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "tarvok: a command line of 136 characters is not run: the command processor holds at most 127\n");
}

}  // namespace
