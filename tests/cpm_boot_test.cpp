// Booting CP/M 2.2 from its distribution disk (--boot): the prompt, DIR and
// STAT; MOVCPM and SYSGEN making a 64K system disk that boots; the warm boot
// reading the system again; a program of this test's own reading the
// directory through the BIOS (as cpmls sees it) and bringing an erased file
// back; the lolos programs and ASM -> LOAD -> DUMP on the booted system.
// cpmtools puts files on the images and reads them back.
#include <sys/stat.h>

#include <cstdlib>
#include <set>
#include <sstream>

#include "cpm_support.hpp"

namespace {

bool haveCpmtools() { return std::system("command -v cpmcp >/dev/null 2>&1 && command -v mkfs.cpm >/dev/null 2>&1") == 0; }

#define REQUIRE_CPMTOOLS()                                                                       \
    do {                                                                                         \
        if (!haveCpmtools()) GTEST_SKIP() << "cpmtools (cpmcp, cpmls, mkfs.cpm) is not installed"; \
    } while (0)

const std::string dist = "dist/cpm22-dist.dsk";

class Boot : public Program {
protected:
    std::filesystem::path path(const std::string& name) { return tree_.path() / name; }
    // A writable copy of the distribution disk.
    void copyDist(const std::string& name) {
        std::filesystem::copy_file(sharedCpm(dist), path(name));
        std::filesystem::permissions(path(name), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
    void blank(const std::string& name, size_t bytes = 256256) { writeHostFile(path(name), std::string(bytes, '\xE5')); }
    int sh(const std::string& command) {
        return std::system(("cd '" + tree_.path().string() + "' && timeout -s KILL 120 " + command).c_str());
    }
    // Puts a host file on an ibm-3740 image as user 0's NAME.
    void put(const std::string& image, const std::filesystem::path& host, const std::string& name) {
        ASSERT_EQ(sh("cpmcp -f ibm-3740 " + image + " '" + host.string() + "' 0:" + name), 0) << name;
    }
};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(Boot, DistributionDiskBootsToItsPrompt) {
    REQUIRE_SHARED_CPM(dist);
    // The shared file itself: it has no write permission, so a read-only drive.
    Result r = run("--cpm --boot --drive=A:'" + sharedCpm(dist).string() + "'", "", "DIR\rSTAT\rSTAT DUMP.*\r");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, banners.size() + 7), banners + "\r\nA>DIR") << r.out;
    for (const char* line : {"A: MOVCPM   COM : PIP      COM : SUBMIT   COM : XSUB     COM",
                             "A: BIOS     ASM : CBIOS    ASM : DEBLOCK  ASM : DISKDEF  LIB", "A: R/W, Space: 147k",
                             "Recs  Bytes  Ext Acc", "   33     5k    1 R/W A:DUMP.ASM",
                             "Bytes Remaining On A: 147k"})
        EXPECT_TRUE(contains(r.out, line)) << line << "\n" << r.out;
    EXPECT_TRUE(contains(r.err, "no write permission: a read-only disk")) << r.err;
    // No EXIT in a booted system: the CCP's own answer.
    r = run("--cpm --boot --drive=A:'" + sharedCpm(dist).string() + "'", "", "EXIT\r");
    EXPECT_TRUE(contains(r.out, "A>EXIT\r\r\nEXIT?")) << r.out;
    EXPECT_EQ(r.status, 0);
}

TEST_F(Boot, WhatCannotBootIsRefusedBeforeAnythingRuns) {
    blank("empty.dsk");
    std::filesystem::create_directory(path("folder"));
    struct Case {
        std::string arguments, message;
    };
    const Case cases[] = {
        {"--cpm --boot --drive=A:empty.dsk", "tarvok: --boot: empty.dsk: no CP/M 2.2 system on its reserved tracks"},
        {"--cpm --boot --drive=A:folder", "tarvok: --boot: drive A: is a folder"},
        {"--cpm --boot", "tarvok: --boot: boots from drive A's system tracks: give the disk with --drive=A:FILE"},
        {"--cpm=DIR --boot --drive=A:empty.dsk", "tarvok: --boot: a booted system starts at its own A> prompt"},
        {"--boot", "tarvok: --boot is for CP/M runs: add --cpm"},
        {"--cpm --boot=1 --drive=A:empty.dsk", "tarvok: --boot=1: takes no value"},
    };
    for (const Case& c : cases) {
        Result r = run(c.arguments, "", "DIR\r");
        EXPECT_EQ(r.status, 2) << c.arguments;
        EXPECT_TRUE(contains(r.err, c.message)) << c.arguments << ": " << r.err;
        EXPECT_FALSE(contains(r.out, "A>")) << c.arguments;
    }
    EXPECT_EQ(readHostFile(path("empty.dsk")), std::string(256256, '\xE5'));
}

// --drive=X:FILE and --format=X:NAME: each bad value a message naming the
// option and status 2 before anything runs; the good ones beside them run.
TEST_F(Boot, ImageOptionsAndTheirBounds) {
    blank("good.dsk");
    blank("short.dsk", 26 * 128 * 3 - 1);
    blank("long.dsk", 256256 + 128);
    blank("odd.dsk", 1000);
    writeHostFile(path("cpmfile.txt"), "x");
    struct Case {
        std::string arguments, error;  // error empty: the run goes on
    };
    const Case cases[] = {
        {"--drive=B:good.dsk", ""},
        {"--drive=b:good.dsk --format=b:ibm-3740", ""},
        {"--drive=P:good.dsk --format=P:ibm-3740", ""},
        {"--drive=B:long.dsk --format=B:ibm-3740", ""},
        {"--drive=B:good.dsk --format=Q:ibm-3740", "tarvok: --format=Q:ibm-3740: the drive must be a letter from A to P"},
        {"--drive=B:good.dsk --format=B:", "tarvok: --format=B:: must be a drive letter, a colon and a format's name"},
        {"--drive=B:good.dsk --format=B:nope", "tarvok: --format=B:nope: unknown disk format 'nope'; the formats are"},
        {"--drive=B:good.dsk --format=B:ibm-3740 --format=b:simh", "tarvok: --format=b:simh: the format of drive B: is given twice"},
        {"--drive=B:good.dsk --format=C:ibm-3740", "tarvok: --format=C:ibm-3740: drive C: is no image"},
        {"--drive=B:. --format=B:ibm-3740", "tarvok: --format=B:ibm-3740: drive B: is a folder, not a disk image"},
        {"--drive=B:odd.dsk", "tarvok: --drive=B:odd.dsk: odd.dsk: an image of 1000 bytes names no one format"},
        {"--drive=B:short.dsk --format=B:ibm-3740", "cut short in the middle of a track of format ibm-3740"},
        {"--drive=B:good.dsk --drive=C:good.dsk", "tarvok: --drive=C:good.dsk: good.dsk: in use"},
        {"--drive=B:cpmfile.txt --format=B:ibm-3740", "cut short in the middle of a track"},
        // An output that is an image drive's file is refused before it is emptied.
        {"--drive=B:good.dsk --bdos-log=good.dsk", "tarvok: --bdos-log=good.dsk: good.dsk: the image of drive B:, not an output file"},
        {"--drive=B:good.dsk --printer=./good.dsk", "tarvok: --printer=./good.dsk: ./good.dsk: the image of drive B:, not an output file"},
        {"--drive=B:/proc/self/mem --format=B:ibm-3740", "/proc/self/mem: a file of /proc (a view of the host system), not an image file"},
        {"--drive=B:x\x1b[2J\ay", "tarvok: --drive=B:x\\x1B[2J\\x07y: x\\x1B[2J\\x07y: No such file"},
    };
    for (const Case& c : cases) {
        Result r = run("--cpm " + c.arguments, "", "DIR\r");
        if (c.error.empty()) {
            EXPECT_EQ(r.status, 0) << c.arguments << ": " << r.err;
            EXPECT_TRUE(contains(r.out, "A>DIR")) << c.arguments;
        } else {
            EXPECT_EQ(r.status, 2) << c.arguments;
            EXPECT_TRUE(contains(r.err, c.error)) << c.arguments << ": " << r.err;
            EXPECT_FALSE(contains(r.out, "A>")) << c.arguments;
        }
    }
    EXPECT_EQ(readHostFile(path("good.dsk")), std::string(256256, '\xE5'));
    EXPECT_EQ(readHostFile(path("long.dsk")), std::string(256256 + 128, '\xE5'));
    Result r = run("--format=B:ibm-3740", "", "");
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(contains(r.err, "tarvok: --format is for CP/M runs: add --cpm")) << r.err;
}

// MOVCPM 64 * and SYSGEN onto an empty disk on B: make a 64K system disk;
// booted, its BDOS is entered at EC06 (DDT's jump at 0005 leads there).
TEST_F(Boot, MovcpmAndSysgenMakeA64kSystemThatBoots) {
    REQUIRE_SHARED_CPM(dist);
    copyDist("dist.dsk");
    // Typed (CR), and piped with either line end: SYSGEN's empty answers stay
    // (an LF is one Return), and its BIOS calls' B does not count.
    std::string made;
    for (const char* end : {"\r", "\n", "\r\n"}) {
        SCOPED_TRACE(testing::PrintToString(std::string(end)));
        blank("new.dsk");
        std::string input;
        for (const char* line : {"MOVCPM 64 *", "SYSGEN", "", "B", "", ""}) input += std::string(line) + end;
        Result r = run("--cpm --boot --drive=A:dist.dsk --drive=B:new.dsk", "", input);
        EXPECT_EQ(r.status, 0) << r.err;
        for (const char* line : {"CONSTRUCTING 64k CP/M vers 2.2", "SYSGEN VER 2.0", "DESTINATION ON B, THEN TYPE RETURN",
                                 "FUNCTION COMPLETE"})
            EXPECT_TRUE(contains(r.out, line)) << line << "\n" << r.out;
        EXPECT_FALSE(contains(r.out, "ERROR")) << r.out;
        std::string image = readHostFile(path("new.dsk"));
        ASSERT_EQ(image.size(), 256256u);
        EXPECT_NE(image.substr(128, 6656 - 128), std::string(6656 - 128, '\xE5'));  // the system tracks written
        EXPECT_EQ(image.substr(6656), std::string(256256 - 6656, '\xE5'));        // and nothing else
        if (made.empty()) made = image;
        EXPECT_EQ(image, made) << "the same system disk whatever the line ends";
    }
    Result r;

    // WHERE prints the word at 0006: LHLD 6, its two bytes in hex (H first), JMP 0.
    copyDist("tools.dsk");
    writeHostFile(path("WHERE.COM"), std::string("\x2A\x06\x00\xE5\x7C\xCD\x10\x01\xE1\x7D\xCD\x10\x01\xC3\x00\x00"
                                                 "\xF5\x0F\x0F\x0F\x0F\xCD\x19\x01\xF1\xE6\x0F\xC6\x90\x27"
                                                 "\xCE\x40\x27\x5F\x0E\x02\xC3\x05\x00",
                                                 39));
    if (haveCpmtools()) put("tools.dsk", path("WHERE.COM"), "WHERE.COM");
    r = run("--cpm --boot --drive=A:new.dsk --drive=B:tools.dsk", "", "B:WHERE\rB:DDT\rLEC06\r");
    ASSERT_EQ(r.status, 0) << r.err;
    if (haveCpmtools()) {
        EXPECT_TRUE(contains(r.out, "A>B:WHERE\r\r\nEC06")) << r.out;
    }
    EXPECT_TRUE(contains(r.out, "DDT VERS 2.2")) << r.out;
    EXPECT_TRUE(contains(r.out, "  EC06  JMP  EC")) << r.out;  // the BDOS's entry, into the BDOS
}

// A warm boot reads the command processor again from the disk: a program
// that wipes it and returns leaves a working prompt.
TEST_F(Boot, WarmBootReloadsTheSystemFromTheDisk) {
    REQUIRE_SHARED_CPM(dist);
    REQUIRE_CPMTOOLS();
    copyDist("dist.dsk");
    // LXI H,3400H; MVI M,0; INX H; MOV A,H; CPI 4AH; JNZ 0103H; JMP 0
    writeHostFile(path("WIPE.COM"), std::string("\x21\x00\x34\x36\x00\x23\x7C\xFE\x4A\xC2\x03\x01\xC3\x00\x00", 15));
    put("dist.dsk", path("WIPE.COM"), "WIPE.COM");
    Result r = run("--cpm --boot --drive=A:dist.dsk --bdos-log=log.txt", "", "WIPE\rDIR *.COM\r");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "A>DIR *.COM\r\r\nA: MOVCPM   COM")) << r.out;
    EXPECT_TRUE(contains(r.out, "WIPE     COM")) << r.out;
    std::string log = readHostFile(path("log.txt"));
    EXPECT_TRUE(contains(log, "---- BIOS WBOOT\n")) << log;
}

// The program of this test reads drive B:'s directory through the BIOS
// (SELDSK, SETTRK, SECTRAN, SETSEC, SETDMA, READ, as a disk utility does) and
// prints each entry in use; given a name, it gives the erased entries of
// that name user 0 again (WRITE), then resets the disks (BDOS 13).
const char* dirReader = R"(; DIRREAD: drive B:'s directory through the BIOS
        ORG     100H
        LHLD    1
        LXI     D,-3
        DAD     D
        SHLD    BIOS
        MVI     C,1
        MVI     E,0
        MVI     A,27
        CALL    BIOSC
        MOV     A,H
        ORA     L
        JZ      FAIL
        MOV     E,M
        INX     H
        MOV     D,M
        XCHG
        SHLD    XLT
        XCHG
        LXI     D,9
        DAD     D
        MOV     E,M
        INX     H
        MOV     D,M
        XCHG
        MOV     E,M
        INX     H
        MOV     D,M
        XCHG
        SHLD    SPT
        XCHG
        LXI     D,6
        DAD     D
        MOV     E,M
        INX     H
        MOV     D,M
        INX     D
        MVI     B,2
SHFT:   ORA     A
        MOV     A,D
        RAR
        MOV     D,A
        MOV     A,E
        RAR
        MOV     E,A
        DCR     B
        JNZ     SHFT
        XCHG
        SHLD    COUNT
        XCHG
        LXI     D,5
        DAD     D
        MOV     E,M
        INX     H
        MOV     D,M
        XCHG
        SHLD    TRACK
        LXI     H,0
        SHLD    SECT
LOOP:   LHLD    COUNT
        MOV     A,H
        ORA     L
        JZ      DONE
        DCX     H
        SHLD    COUNT
        LHLD    TRACK
        MOV     B,H
        MOV     C,L
        MVI     A,30
        CALL    BIOSC
        LHLD    SECT
        MOV     B,H
        MOV     C,L
        LHLD    XLT
        XCHG
        MVI     A,48
        CALL    BIOSC
        MOV     B,H
        MOV     C,L
        MVI     A,33
        CALL    BIOSC
        LXI     B,BUF
        MVI     A,36
        CALL    BIOSC
        MVI     A,39
        CALL    BIOSC
        ORA     A
        JNZ     FAIL
        XRA     A
        STA     DIRTY
        CALL    SHOW
        LDA     DIRTY
        ORA     A
        JZ      NEXT
        MVI     C,1
        MVI     A,42
        CALL    BIOSC
        ORA     A
        JNZ     FAIL
NEXT:   LHLD    SECT
        INX     H
        SHLD    SECT
        XCHG
        LHLD    SPT
        MOV     A,L
        CMP     E
        JNZ     LOOP
        MOV     A,H
        CMP     D
        JNZ     LOOP
        LXI     H,0
        SHLD    SECT
        LHLD    TRACK
        INX     H
        SHLD    TRACK
        JMP     LOOP
DONE:   LDA     5DH
        CPI     ' '
        JZ      DONE2
        MVI     C,13
        CALL    5
DONE2:  LXI     D,MSGEND
        MVI     C,9
        CALL    5
        JMP     0
FAIL:   LXI     D,MSGBAD
        MVI     C,9
        CALL    5
        JMP     0
BIOSC:  LHLD    BIOS
        PUSH    D
        MOV     E,A
        MVI     D,0
        DAD     D
        POP     D
        PCHL
SHOW:   LXI     H,BUF
        MVI     B,4
SH1:    MOV     A,M
        CPI     0E5H
        JNZ     SH4
        LDA     5DH
        CPI     ' '
        JZ      SH3
        PUSH    B
        PUSH    H
        MVI     B,11
        LXI     D,5DH
SH5:    INX     H
        LDAX    D
        XRA     M
        ANI     7FH
        JNZ     SH6
        INX     D
        DCR     B
        JNZ     SH5
        POP     H
        PUSH    H
        MVI     M,0
        MVI     A,1
        STA     DIRTY
SH6:    POP     H
        POP     B
        MOV     A,M
        CPI     0E5H
        JZ      SH3
SH4:    PUSH    B
        PUSH    H
        CALL    HEX
        MVI     E,' '
        CALL    PUTC
        POP     H
        PUSH    H
        INX     H
        MVI     B,11
SH2:    MOV     A,M
        ANI     7FH
        MOV     E,A
        PUSH    B
        PUSH    H
        CALL    PUTC
        POP     H
        POP     B
        INX     H
        DCR     B
        JNZ     SH2
        MVI     E,' '
        CALL    PUTC
        POP     H
        PUSH    H
        LXI     D,12
        DAD     D
        MOV     A,M
        CALL    HEX
        MVI     E,13
        CALL    PUTC
        MVI     E,10
        CALL    PUTC
        POP     H
        POP     B
SH3:    LXI     D,32
        DAD     D
        DCR     B
        JNZ     SH1
        RET
PUTC:   MVI     C,2
        JMP     5
HEX:    PUSH    PSW
        RRC
        RRC
        RRC
        RRC
        CALL    NIB
        POP     PSW
NIB:    ANI     0FH
        ADI     90H
        DAA
        ACI     40H
        DAA
        MOV     E,A
        JMP     PUTC
MSGEND:   DB      'END',13,10,'$'
MSGBAD:  DB      'FAIL',13,10,'$'
BIOS:   DW      0
XLT:    DW      0
SPT:    DW      0
COUNT:  DW      0
TRACK:  DW      0
SECT:   DW      0
DIRTY:  DB      0
BUF:    DS      128
        END
)";

// The entries DIRREAD printed ("UU NAME    TYP EX"), as "user:name.typ", once each.
std::set<std::string> listed(const std::string& out) {
    std::set<std::string> names;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.size() < 18 || line[2] != ' ' || line[14] != ' ') continue;
        std::string user = std::to_string(std::stoi(line.substr(0, 2), nullptr, 16));
        std::string name = line.substr(3, 8), type = line.substr(11, 3);
        auto trim = [](std::string s) {
            while (!s.empty() && s.back() == ' ') s.pop_back();
            for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return s;
        };
        std::string entry = user;
        entry += ':';
        entry += trim(name);
        if (std::string t = trim(type); !t.empty()) entry.append(1, '.').append(t);
        names.insert(entry);
    }
    return names;
}

TEST_F(Boot, ADirectoryReadThroughTheBiosIsWhatCpmlsShowsAndAnErasedFileComesBack) {
    REQUIRE_SHARED_CPM(dist);
    REQUIRE_CPMTOOLS();
    copyDist("dist.dsk");
    std::string source;
    for (const char* c = dirReader; *c; ++c) source += *c == '\n' ? std::string("\r\n") : std::string(1, *c);
    writeHostFile(path("DIRREAD.ASM"), source + "\x1A");
    put("dist.dsk", path("DIRREAD.ASM"), "DIRREAD.ASM");
    ASSERT_EQ(sh("mkfs.cpm -f ibm-3740 data.dsk"), 0);
    std::string note;
    for (int i = 0; i < 3000; ++i) note += static_cast<char>('A' + i % 26);
    writeHostFile(path("note.txt"), note);
    writeHostFile(path("big.dat"), std::string(40000, '\x42'));  // three extents of 16K
    put("data.dsk", path("note.txt"), "NOTE.TXT");
    put("data.dsk", path("big.dat"), "BIG.DAT");
    ASSERT_EQ(sh("cpmcp -f ibm-3740 data.dsk note.txt 3:OTHER.TXT"), 0);
    Result r = run("--cpm --boot --drive=A:dist.dsk --drive=B:data.dsk --format=B:ibm-3740", "",
                   "ASM DIRREAD\rLOAD DIRREAD\rDIRREAD\r");
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(contains(r.out, "END\r\n")) << r.out;
    // cpmls's view of the same image.
    ASSERT_EQ(sh("cpmls -f ibm-3740 data.dsk > ls.txt"), 0);
    std::set<std::string> expected;
    std::istringstream ls(readHostFile(path("ls.txt")));
    std::string line, user;
    while (std::getline(ls, line)) {
        if (line.empty()) continue;
        if (line.back() == ':') user = line.substr(0, line.size() - 1);
        else expected.insert(user + ":" + line);
    }
    EXPECT_EQ(expected, (std::set<std::string>{"0:big.dat", "0:note.txt", "3:other.txt"}));
    EXPECT_EQ(listed(r.out.substr(r.out.rfind("A>DIRREAD"))), expected) << r.out;

    // ERA, then DIRREAD NOTE.TXT gives its entry user 0 again: TYPE shows it.
    r = run("--cpm --boot --drive=A:dist.dsk --drive=B:data.dsk --format=B:ibm-3740", "",
            "ERA B:NOTE.TXT\rDIR B:NOTE.TXT\rDIRREAD NOTE.TXT\rTYPE B:NOTE.TXT\r");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "A>DIR B:NOTE.TXT\r\r\nNO FILE")) << r.out;
    EXPECT_TRUE(contains(r.out, "A>TYPE B:NOTE.TXT\r\r\n" + note.substr(0, 100))) << r.out;
    ASSERT_EQ(sh("cpmcp -f ibm-3740 data.dsk 0:NOTE.TXT back.txt"), 0);
    EXPECT_EQ(readHostFile(path("back.txt")).substr(0, note.size()), note);
    ASSERT_EQ(sh("cpmcp -f ibm-3740 data.dsk 0:BIG.DAT big.back"), 0);
    EXPECT_EQ(readHostFile(path("big.back")), std::string(40000, '\x42'));
}

struct BootedLolos {
    const char* program;
    const char* expected;
};

class BootedPrograms : public Boot, public ::testing::WithParamInterface<BootedLolos> {};

// Every lolos program on the booted system, where the BDOS is DRI's own.
TEST_P(BootedPrograms, EndAsOnCpm22) {
    const BootedLolos& c = GetParam();
    std::string file = std::string("lolos/") + c.program + ".COM";
    REQUIRE_SHARED_CPM(dist);
    REQUIRE_SHARED_CPM(file);
    REQUIRE_CPMTOOLS();
    copyDist("dist.dsk");
    put("dist.dsk", sharedCpm(file), std::string(c.program) + ".COM");
    writeHostFile(path("HELLO.COM"), std::string(300, '\x76'));
    put("dist.dsk", path("HELLO.COM"), "HELLO.COM");
    Result r = run("--cpm --boot --drive=A:dist.dsk", "", std::string(c.program) + "\r");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, c.expected)) << c.program << ":\n" << r.out;
    // TUSER's own verdict expects a BDOS unlike CP/M 2.2's: its summary is the result.
    if (!contains(c.expected, "Summary")) {
        EXPECT_FALSE(contains(r.out, "FAIL")) << c.program << ":\n" << r.out;
    }
}

const BootedLolos bootedLolos[] = {
    {"TSEQIO", "PASS"}, {"TRANDOM", "PASS"}, {"TSEARCH", "PASS"},  {"TRENAME", "PASS"},
    {"TDELETE", "PASS"}, {"TMAKE", "PASS"},   {"TOPEN", "PASS"},    {"BIGFILE", "PASS"},
    {"TATTRIB", "PASS"}, {"FILEIO", "PASS"},  {"TDMA", "PASS"},     {"TVERSION", "PASS"},
    {"TUSER", "Summary: 05 of 07 tests"},
};
INSTANTIATE_TEST_SUITE_P(Lolos, BootedPrograms, ::testing::ValuesIn(bootedLolos),
                         [](const auto& info) { return std::string(info.param.program); });

// ASM -> LOAD -> DUMP with the distribution disk's own programs: CP/M 2.2's
// messages, and the DUMP.COM it makes as cpmcp reads it back.
TEST_F(Boot, AsmLoadDumpOnTheBootedSystem) {
    REQUIRE_SHARED_CPM(dist);
    REQUIRE_CPMTOOLS();
    copyDist("dist.dsk");
    ASSERT_EQ(sh("cpmrm -f ibm-3740 dist.dsk 0:DUMP.COM"), 0);
    Result r = run("--cpm --boot --drive=A:dist.dsk", "", "ASM DUMP\rLOAD DUMP\rSTAT DUMP.*\r");
    EXPECT_EQ(r.status, 0) << r.err;
    // The use factor is the symbol table's share of the memory: 20K's, not 64K's 001H.
    for (const char* line : {"CP/M ASSEMBLER - VER 2.0", "0257", "00DH USE FACTOR", "END OF ASSEMBLY",
                             "FIRST ADDRESS 0100", "LAST  ADDRESS 0212", "BYTES READ    0113", "RECORDS WRITTEN 03",
                             "   33     5k    1 R/W A:DUMP.ASM", "    3     1k    1 R/W A:DUMP.COM"})
        EXPECT_TRUE(contains(r.out, line)) << line << "\n" << r.out;
    ASSERT_EQ(sh("cpmcp -f ibm-3740 dist.dsk 0:DUMP.COM dump.com"), 0);
    std::string com = readHostFile(path("dump.com"));
    ASSERT_EQ(com.size(), 384u);
    EXPECT_EQ(com.substr(0, 16), std::string("\x21\x00\x00\x39\x22\x15\x02\x31\x57\x02\xCD\xC1\x01\xFE\xFF\xC2", 16));
}

// The BDOS log names the booted system's BIOS calls with drive, track,
// sector and DMA; the BDOS's own calls reach the disk through them.
TEST_F(Boot, TheLogShowsTheBiosCallsOfTheBootedSystem) {
    REQUIRE_SHARED_CPM(dist);
    Result r = run("--cpm --boot --drive=A:'" + sharedCpm(dist).string() + "' --bdos-log=log.txt", "", "DIR\r");
    ASSERT_EQ(r.status, 0) << r.err;
    std::string log = readHostFile(path("log.txt"));
    for (const char* line : {"BIOS SELDSK C=00 E=00 = ", "BIOS SETTRK BC=0002\n", "BIOS SECTRAN BC=0001 DE=",
                             "BIOS READ A: track 2 sector 7 DMA ", "BIOS CONOUT C=41\n"})
        EXPECT_TRUE(contains(log, line)) << line;
}

// The monitor's "break bdos" stops at the booted BDOS's entry (3C06 in a 20K
// system), and a program run from the prompt stops at 0100.
TEST_F(Boot, TheMonitorBreaksAtTheBootedBdos) {
    REQUIRE_SHARED_CPM(dist);
    writeHostFile(path("script"), "break bdos 14\ncontinue\ndelete 1\ncontinue\ncontinue\n");
    Result r = run("--cpm --boot --drive=A:'" + sharedCpm(dist).string() + "' --debug-script=script", "", "STAT\r");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "breakpoint 1: BDOS function 14, DE = 0000, before it is served")) << r.err;
    EXPECT_TRUE(contains(r.err, "3C06")) << r.err;
    EXPECT_TRUE(contains(r.err, "a program starts at 0100")) << r.err;
    EXPECT_TRUE(contains(r.out, "A: R/W, Space: 147k")) << r.out;
}

// The printer is the BIOS's LIST on a booted system too: PIP LST: prints a file.
TEST_F(Boot, ThePrinterIsTheBiosList) {
    REQUIRE_SHARED_CPM(dist);
    REQUIRE_SHARED_CPM("dist/files/DISKDEF.LIB");
    Result r = run("--cpm --boot --drive=A:'" + sharedCpm(dist).string() + "' --printer=lst.txt", "",
                   "PIP LST:=DISKDEF.LIB\r");
    ASSERT_EQ(r.status, 0) << r.err;
    std::string printed = readHostFile(path("lst.txt")), file = readHostFile(sharedCpm("dist/files/DISKDEF.LIB"));
    size_t end = file.find('\x1A');
    EXPECT_EQ(printed.substr(0, 2000), file.substr(0, std::min<size_t>(end, 2000)));
    EXPECT_GT(printed.size(), 2000u);
}

// A directory entry whose block lies past the disk's end: DRI's BDOS asks
// SETTRK for track 0106H of the simh disk's 254, which is no track 6 (the
// directory): READ answers an error, TYPE says Bad Sector, the run ends with 8.
TEST_F(Boot, ABdosTrackPastAByteIsNoTrackOfTheDisk) {
    REQUIRE_SHARED_CPM(dist);
    copyDist("dist.dsk");
    std::string simh(254u * 32 * 128, '\xE5');
    // X.TXT, one record, in block 512 (the disk has 496): record 8192, track 6 + 256.
    std::string entry = std::string("\0X       TXT\0\0\0\x01", 16) + std::string("\x00\x02", 2) + std::string(14, '\0');
    simh.replace(6u * 32 * 128, 32, entry);
    writeHostFile(path("simh.dsk"), simh);
    Result r = run("--cpm --boot --quiet --drive=A:dist.dsk --drive=B:simh.dsk --format=B:simh", "", "TYPE B:X.TXT\r");
    EXPECT_EQ(r.status, 8) << r.err;
    EXPECT_TRUE(contains(r.out, "Bdos Err On B: Bad Sector")) << r.out;
    EXPECT_FALSE(contains(r.out, "X       TXT")) << "the directory read as the file's data:\n" << r.out;
    EXPECT_EQ(readHostFile(path("simh.dsk")), simh);
}

// The built-in command processor's runs with a program that calls the BIOS:
// SELDSK B:, SETTRK BC, SETSEC 1, WRITE. A track the disk lacks is an error
// and the one-shot or piped run's status 8; the program's B does not count
// where every track fits a byte (0106H is track 6, as SYSGEN needs it).
TEST_F(Boot, AProgramsBiosWriteErrorIsTheRunsFailure) {
    blank("b.dsk");
    auto program = [](uint16_t track) {
        std::string p = {
            '\x2A', '\x01', '\x00', '\x11', '\x18', '\x00', '\x19', '\x0E', '\x01', '\xCD', '\x40', '\x01',  // SELDSK 1
            '\x2A', '\x01', '\x00', '\x11', '\x1B', '\x00', '\x19', '\x01', static_cast<char>(track),
            static_cast<char>(track >> 8), '\xCD', '\x40', '\x01',                                            // SETTRK
            '\x2A', '\x01', '\x00', '\x11', '\x1E', '\x00', '\x19', '\x01', '\x01', '\x00', '\xCD', '\x40', '\x01',  // SETSEC 1
            '\x2A', '\x01', '\x00', '\x11', '\x27', '\x00', '\x19', '\x0E', '\x00', '\xCD', '\x40', '\x01',  // WRITE
            '\xC3', '\x00', '\x00'};
        p.resize(0x40, '\0');
        p += '\xE9';  // PCHL: the call through HL
        return p;
    };
    struct Case {
        uint16_t track;
        int status;
        int written;  // the track whose first record the DMA's bytes reach; -1: none
    };
    const Case cases[] = {{0x004C, 0, 76}, {0x004D, 8, -1}, {0x0106, 0, 6}, {0x00FF, 8, -1}};
    for (const Case& c : cases) {
        for (bool piped : {false, true}) {
            SCOPED_TRACE("track " + std::to_string(c.track) + (piped ? " piped" : " one-shot"));
            blank("b.dsk");
            writeHostFile(path("BIOSW.COM"), program(c.track));
            Result r = piped ? run("--cpm --quiet --drive=B:b.dsk", "", "BIOSW\r") : run("--cpm=BIOSW --drive=B:b.dsk");
            EXPECT_EQ(r.status, c.status) << r.err;
            std::string image = readHostFile(path("b.dsk"));
            ASSERT_EQ(image.size(), 256256u);
            if (c.written >= 0) {  // the record at the DMA (0080H: the empty command tail) on that track only
                size_t at = c.written * 26u * 128;
                EXPECT_NE(image.substr(at, 128), std::string(128, '\xE5'));
                image.replace(at, 128, std::string(128, '\xE5'));
            }
            EXPECT_EQ(image, std::string(256256, '\xE5'));
        }
    }
}

// A host write failure (the file size limit: EFBIG) is said once for its
// drive, naming the host's reason; the run, piped, ends with 8. A write to
// a read-only image likewise ends with 8; a run without errors with 0. The
// built-in BDOS names the host's reason too.
TEST_F(Boot, HostWriteFailuresAreSaidOnceADriveAndEndTheRunWith8) {
    REQUIRE_SHARED_CPM(dist);
    REQUIRE_SHARED_CPM("dist/files/PIP.COM");
    REQUIRE_SHARED_CPM("dist/files/MOVCPM.COM");
    if (std::system("command -v prlimit >/dev/null 2>&1") != 0) GTEST_SKIP() << "prlimit (util-linux) is not installed";
    copyDist("dist.dsk");
    copyDist("ro.dsk");
    ::chmod(path("ro.dsk").c_str(), 0444);
    std::filesystem::create_directory(path("files"));
    for (const char* name : {"PIP.COM", "MOVCPM.COM"})
        std::filesystem::copy_file(sharedCpm(std::string("dist/files/") + name), path("files") / name);
    const std::string limit = "prlimit --fsize=16384", b = " --drive=B:short.dsk --format=B:ibm-3740";
    const std::string efbig = std::string(": ") + std::strerror(EFBIG);
    struct Case {
        std::string prefix, arguments, input;
        int status;
        int biosLines;        // stderr lines of the BIOS's host write failure
        std::string message;  // in standard error; empty: none needed
    };
    const Case cases[] = {
        {limit, "--boot --drive=A:dist.dsk" + b, "PIP B:=A:MOVCPM.COM\rDIR B:\r", 8, 1,
         "tarvok: drive B: the BIOS's WRITE of track "},
        {limit, "--boot --drive=A:dist.dsk" + b, "PIP B:=A:MOVCPM.COM\rPIP B:=A:DDT.COM\rDIR B:\r", 8, 1,
         "failed on short.dsk" + efbig},
        {"", "--boot --drive=A:ro.dsk", "SAVE 1 X.COM\r", 8, 0, ""},
        {"", "--boot --drive=A:dist.dsk" + b, "PIP B:=A:DUMP.COM\rDIR B:\r", 0, 0, ""},
        {limit, "--drive=A:files" + b, "PIP B:=A:MOVCPM.COM\r", 8, 0, "cannot be written" + efbig},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.prefix + " " + c.arguments + " " + c.input);
        blank("short.dsk", 3u * 26 * 128);  // three tracks, as mkfs.cpm leaves them
        Result r = run("--cpm --quiet " + c.arguments, c.prefix, c.input);
        EXPECT_EQ(r.status, c.status) << r.err;
        size_t lines = 0;
        for (size_t at = r.err.find("the BIOS's WRITE"); at != std::string::npos; at = r.err.find("the BIOS's WRITE", at + 1))
            ++lines;
        EXPECT_EQ(lines, static_cast<size_t>(c.biosLines)) << r.err;
        if (!c.message.empty()) {
            EXPECT_TRUE(contains(r.err, c.message)) << r.err;
        }
    }
}

// The disk tables are laid out for the built-in system and again for the
// booted one: only the layout in force has its say. Three 4 MB hard disks
// take 861 bytes of tables: the built-in BIOS's 768 hold two, a booted 20K
// system's memory all three.
TEST_F(Boot, OnlyTheLayoutInForceSaysWhichTablesDoNotFit) {
    REQUIRE_SHARED_CPM(dist);
    copyDist("dist.dsk");
    std::string drives;
    for (char d : {'B', 'C', 'D'}) {
        std::string name = std::string(1, static_cast<char>(d + 32)) + ".img";
        blank(name, 1024u * 32 * 128);
        drives += std::string(" --drive=") + d + ":" + name + " --format=" + d + ":4mb-hd";
    }
    const std::string note = "its BIOS tables take";
    auto count = [&](const std::string& text) {
        size_t n = 0;
        for (size_t at = text.find(note); at != std::string::npos; at = text.find(note, at + 1)) ++n;
        return n;
    };
    Result r = run("--cpm --quiet" + drives, "", "DIR D:\r");
    EXPECT_EQ(count(r.err), 1u) << r.err;
    EXPECT_TRUE(contains(r.err, "tarvok: drive D: its BIOS tables take")) << r.err;
    r = run("--cpm --boot --quiet --drive=A:dist.dsk" + drives, "", "DIR D:\rSTAT D:\r");
    EXPECT_EQ(count(r.err), 0u) << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "A>DIR D:\r\r\nNO FILE")) << r.out;
    EXPECT_FALSE(contains(r.out, "Select")) << r.out;
}

}  // namespace
