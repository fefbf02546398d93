// The FCB as the BDOS's file functions leave it, byte by byte (the rules in
// src/cpm/fcb.hpp), and the file faults programs met: a stale module byte
// before make, case twins on the host, the drive byte, and behaviours a
// planted fault once slipped past.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "cpm/fcb.hpp"
#include "cpm_support.hpp"

namespace {

constexpr uint16_t fcbAt = cpm::defaultFcb;
constexpr uint16_t dma = 0x0400;

const char* fieldName(int i) {
    static const char* const names[36] = {
        "dr", "f1", "f2", "f3", "f4", "f5", "f6", "f7", "f8", "t1", "t2", "t3", "ex", "s1", "s2", "rc", "d0", "d1",
        "d2", "d3", "d4", "d5", "d6", "d7", "d8", "d9", "d10", "d11", "d12", "d13", "d14", "d15", "cr", "r0", "r1", "r2"};
    return names[i];
}

// A host file of `records` records, record n filled with n's low byte.
std::string recordsOf(uint32_t records) {
    std::string bytes;
    for (uint32_t r = 0; r < records; ++r) bytes.append(128, static_cast<char>(r));
    return bytes;
}

class Fcb : public CpmMachine {
protected:
    uint8_t byte(int i) { return *memory(static_cast<uint16_t>(fcbAt + i)); }
    void fillDma(uint8_t value) { std::fill(memory(dma), memory(dma) + 128, value); }
    // Runs `body`, which must end in a BDOS error; returns the console's text.
    template <class Body>
    std::string bdosError(Body body) {
        return bdosErrorText(body);
    }
    // Removes what the drive's folder holds (the folder stays: the drive keeps its descriptor).
    void emptyDrive() {
        for (auto& entry : std::filesystem::directory_iterator(drive_.path())) std::filesystem::remove_all(entry.path());
    }
    std::vector<std::string> hostFiles() {
        std::vector<std::string> names;
        for (auto& entry : std::filesystem::directory_iterator(drive_.path())) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

// ---------------------------------------------------------------------------
// Every byte of the FCB after each file function, from an FCB filled with
// marker bytes. RULES.DAT has 300 records: extents 0 and 1 full, extent 2
// 44 records, one directory entry, blocks 2, 3 and 4 (two bytes each).

struct Set {
    int field;
    int value;
};

struct RuleCase {
    const char* what;
    uint8_t function;
    uint8_t dr, ex, s2, cr;
    uint32_t random;  // r0-r2
    uint8_t result;
    std::vector<Set> changed;  // every other byte keeps its marker
    const char* newName = nullptr;  // rename: the name at DE+16
};

constexpr uint8_t s1Marker = 0x5A, rcMarker = 0x77;
uint8_t dMarker(int i) { return static_cast<uint8_t>(0xD0 + i); }
// d0-d15 of the one directory entry: blocks 2, 3, 4.
std::vector<Set> blocks() {
    std::vector<Set> sets;
    const int numbers[16] = {2, 0, 3, 0, 4};
    for (int i = 0; i < 16; ++i) sets.push_back({cpm::fcb::d0 + i, numbers[i]});
    return sets;
}
std::vector<Set> with(std::vector<Set> a, const std::vector<Set>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
std::vector<Set> zeroBlocks() {
    std::vector<Set> sets;
    for (int i = 0; i < 16; ++i) sets.push_back({cpm::fcb::d0 + i, 0});
    return sets;
}

TEST_F(Fcb, EachFunctionReadsSetsAndClearsTheBytesCpm22Does) {
    using namespace cpm::fcb;
    const RuleCase cases[] = {
        {"open clears s2 and s1, sets rc and d0-d15, keeps ex, cr, r0-r2", 15, 0x01, 0, 0x54, 0x44, 0x332211, 0,
         with({{s1, 0}, {s2, 0}, {rc, 128}}, blocks())},
        {"open of the last extent: its own rc", 15, 0x01, 2, 0, 0x44, 0, 0, with({{s1, 0}, {rc, 44}}, blocks())},
        {"open with dr 1FH: the current drive, dr left 0", 15, 0x1F, 0, 0, 0, 0, 0,
         with({{dr, 0}, {s1, 0}, {rc, 128}}, blocks())},
        {"open with dr 21H (bits 5-7 set, drive A:): dr kept", 15, 0x21, 0, 0, 0, 0, 0,
         with({{s1, 0}, {rc, 128}}, blocks())},
        {"close sets nothing", 16, 0x01, 0, 0, 0x44, 0x332211, 0, {}},
        {"search first clears s2", 17, 0x01, 0, 0x54, 0x44, 0x332211, 0, {{s2, 0}}},
        {"search first with ex '?' keeps s2", 17, 0x01, '?', 0x54, 0x44, 0x332211, 0, {}},
        {"erase sets nothing", 19, 0x01, 0, 0, 0x44, 0x332211, 0, {}},
        {"read sequential: cr + 1, nothing else", 20, 0x01, 0, 0, 5, 0x332211, 0, {{cr, 6}}},
        {"read sequential at an extent's end: the next extent's ex, rc, d0-d15", 20, 0x01, 0, 0, 128, 0, 0,
         with({{ex, 1}, {cr, 1}, {rc, 128}}, blocks())},
        {"write sequential: cr + 1, rc, d0-d15", 21, 0x01, 0, 0, 5, 0x332211, 0, with({{cr, 6}, {rc, 128}}, blocks())},
        {"make clears s2, s1, rc and d0-d15, keeps cr and r0-r2", 22, 0x01, 0, 0x54, 0x44, 0x332211, 0,
         with({{s1, 0}, {s2, 0}, {rc, 0}}, zeroBlocks())},
        {"rename: d0 takes the user number", 23, 0x01, 0, 0, 0x44, 0x332211, 0, {{d0, 0}}, "NEW     DAT"},
        {"set attributes sets nothing", 30, 0x01, 0, 0, 0x44, 0x332211, 0, {}},
        {"read random: ex, s2, cr at the record, rc and d0-d15", 33, 0x01, 0, 0x54, 0x44, 129, 0,
         with({{ex, 1}, {s2, 0}, {cr, 1}, {rc, 128}}, blocks())},
        {"read random past the end in the last extent: 1, the position set", 33, 0x01, 0, 0, 0, 300, 1,
         with({{ex, 2}, {cr, 44}, {rc, 44}}, blocks())},
        {"read random with r2 set: 6, nothing set", 33, 0x01, 3, 0x54, 0x44, 0x010000, 6, {}},
        {"write random: as read random", 34, 0x01, 0, 0, 0x44, 5, 0, with({{cr, 5}, {rc, 128}}, blocks())},
        {"write random with zero fill past the end", 40, 0x01, 0, 0, 0, 300, 0,
         with({{ex, 2}, {cr, 44}, {rc, 45}}, blocks())},
        {"file size: r0-r2 alone", 35, 0x01, 0, 0, 0x44, 0x332211, 0, {{r0, 0x2C}, {r1, 0x01}, {r2, 0}}},
        {"set random record: r0-r2 from ex, s2 and cr", 36, 0x01, 2, 1, 3, 0x332211, 0,
         {{r0, 3}, {r1, 0x11}, {r2, 0}}},
    };
    type("");
    for (const RuleCase& c : cases) {
        SCOPED_TRACE(c.what);
        emptyDrive();
        writeHostFile(drive_ / "RULES.DAT", recordsOf(300));
        machine_->warmBoot();
        call(26, dma);
        fillDma(0xEE);
        uint8_t before[size];
        before[dr] = c.dr;
        std::memcpy(before + f1, "RULES   DAT", nameBytes);
        before[ex] = c.ex;
        before[s1] = s1Marker;
        before[s2] = c.s2;
        before[rc] = c.function == 20 || c.function == 21 ? 128 : rcMarker;  // a sequential call reads rc
        for (int i = 0; i < 16; ++i) before[d0 + i] = dMarker(i);
        if (c.newName) {
            before[d0] = 0x01;
            std::memcpy(before + d0 + 1, c.newName, nameBytes);
        }
        before[cr] = c.cr;
        setRandomRecord(before, c.random);
        std::memcpy(memory(fcbAt), before, size);
        EXPECT_EQ(callA(c.function, fcbAt), c.result) << "function " << int(c.function);
        int expected[size];
        for (int i = 0; i < size; ++i) expected[i] = before[i];
        for (const Set& s : c.changed) expected[s.field] = s.value;
        for (int i = 0; i < size; ++i)
            EXPECT_EQ(byte(i), expected[i]) << fieldName(i) << " after function " << int(c.function) << " (it was "
                                            << int(before[i]) << ")";
    }
}

// File size (35) with wildcards: the largest file they match.
TEST_F(Fcb, FileSizeOfAPatternIsTheLargestFileItMatches) {
    struct Case {
        const char* pattern;
        uint8_t result;
        uint32_t records;
    } cases[] = {
        {"A.DAT", 0, 3}, {"*.DAT", 0, 300}, {"?.DAT", 0, 300}, {"*.TXT", 0, 10}, {"*.*", 0, 300}, {"X.*", 0xFF, 0},
    };
    type("");
    writeHostFile(drive_ / "A.DAT", recordsOf(3));
    writeHostFile(drive_ / "B.DAT", recordsOf(300));
    writeHostFile(drive_ / "C.TXT", recordsOf(10));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        setFcb(fcbAt, c.pattern);
        cpm::fcb::setRandomRecord(memory(fcbAt), 0xABCDEF);
        EXPECT_EQ(callA(35, fcbAt), c.result);
        EXPECT_EQ(byte(cpm::fcb::r0) | byte(cpm::fcb::r1) << 8 | byte(cpm::fcb::r2) << 16, int(c.records));
    }
}

// A macro assembler leaves 54H in s2, deletes its output file and makes it
// again: the records it writes must land at record 0 and the close find them.
TEST_F(Fcb, AStaleModuleByteBeforeDeleteAndMakeStillWritesTheFile) {
    type("");
    writeHostFile(drive_ / "OUT.PRN", "an old listing that goes");
    for (bool existed : {true, false}) {
        SCOPED_TRACE(existed ? "over an old file" : "a new file");
        if (!existed) std::filesystem::remove(drive_ / "OUT.PRN");
        setFcb(fcbAt, "OUT.PRN");
        *memory(fcbAt + cpm::fcb::s2) = 0x54;
        EXPECT_EQ(callA(19, fcbAt), existed ? 0 : 0xFF);
        EXPECT_EQ(byte(cpm::fcb::s2), 0x54) << "delete leaves s2";
        ASSERT_NE(callA(22, fcbAt), 0xFF);
        EXPECT_EQ(byte(cpm::fcb::s2), 0);
        call(26, dma);
        std::string expected;
        for (int r = 0; r < 3; ++r) {
            fillDma(static_cast<uint8_t>('a' + r));
            ASSERT_EQ(callA(21, fcbAt), 0) << "record " << r;
            expected.append(128, static_cast<char>('a' + r));
        }
        EXPECT_NE(callA(16, fcbAt), 0xFF);
        EXPECT_EQ(readHostFile(drive_ / "OUT.PRN"), expected);
    }
}

// The drive byte: its low five bits; 0 and 1FH the current drive.
TEST_F(Fcb, TheDriveByteNamesTheCurrentDriveADriveOrASelectError) {
    struct Case {
        uint8_t dr;
        uint8_t after;      // dr as the call leaves it
        const char* error;  // nullptr: the file is found on the current drive A:
    } cases[] = {
        {0x00, 0x00, nullptr}, {0x01, 0x01, nullptr}, {0x1F, 0x00, nullptr}, {0x21, 0x21, nullptr},
        {0xE0, 0x00, nullptr}, {0xFF, 0x00, nullptr},
        {0x02, 0x02, "\r\nBdos Err On B: Select"},  // not mapped
        {0x10, 0x10, "\r\nBdos Err On P: Select"},
        {0x11, 0x11, "\r\nBdos Err On Q: Select"},  // beyond P:
        {0x1E, 0x1E, "\r\nBdos Err On ^: Select"},  // the last drive CP/M 2.2 tries to select
    };
    type(std::string(16, '\r'));
    writeHostFile(drive_ / "HERE.TXT", recordsOf(1));
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.dr));
        setFcb(fcbAt, "HERE.TXT");
        *memory(fcbAt) = c.dr;
        if (c.error == nullptr) {
            EXPECT_EQ(callA(15, fcbAt), 0);
            EXPECT_EQ(byte(0), c.after);
        } else {
            EXPECT_EQ(bdosError([&] { call(15, fcbAt); }), c.error);
            machine_->warmBoot();
        }
    }
}

// Two host files differing only in case: making the visible one again
// (after an erase, as SAVE and assemblers do, or without) replaces it alone.
TEST_F(Fcb, MakingOneOfTwoCaseTwinsLeavesTheOtherUntouched) {
    struct Case {
        const char* what;
        const char* upper;  // the visible one (first in byte order)
        const char* lower;
        bool eraseFirst;
    } cases[] = {
        {"SAVE 1 ABC.TXT: erase, then make", "ABC.TXT", "abc.txt", true},
        {"make alone", "ABC.TXT", "abc.txt", false},
        {"an assembler over a user's dump.prn", "DUMP.PRN", "dump.prn", true},
    };
    type("");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        emptyDrive();
        writeHostFile(drive_ / c.upper, "the visible one");
        writeHostFile(drive_ / c.lower, "the twin, kept");
        machine_->warmBoot();
        setFcb(fcbAt, c.upper);
        if (c.eraseFirst) {
            ASSERT_EQ(callA(19, fcbAt), 0);
        }
        ASSERT_NE(callA(22, fcbAt), 0xFF);
        call(26, dma);
        fillDma('N');
        ASSERT_EQ(callA(21, fcbAt), 0);
        ASSERT_NE(callA(16, fcbAt), 0xFF);
        EXPECT_EQ(readHostFile(drive_ / c.upper), std::string(128, 'N'));
        EXPECT_EQ(readHostFile(drive_ / c.lower), "the twin, kept");
        EXPECT_EQ(hostFiles(), (std::vector<std::string>{c.upper, c.lower}));
    }
    // A symbolic link planted under the erased name between the erase and
    // the make: the make fails, the link's target and the twin stay as they were.
    ScratchFolder outside;
    writeHostFile(outside / "target", "outside");
    emptyDrive();
    writeHostFile(drive_ / "ABC.TXT", "the visible one");
    writeHostFile(drive_ / "abc.txt", "the twin, kept");
    machine_->warmBoot();
    setFcb(fcbAt, "ABC.TXT");
    ASSERT_EQ(callA(19, fcbAt), 0);
    std::filesystem::create_symlink(outside / "target", drive_ / "ABC.TXT");
    EXPECT_EQ(callA(22, fcbAt), 0xFF);
    EXPECT_EQ(readHostFile(outside / "target"), "outside");
    EXPECT_EQ(readHostFile(drive_ / "abc.txt"), "the twin, kept");

    // A lone lower-case file erased and made again is replaced (no twin to keep).
    emptyDrive();
    writeHostFile(drive_ / "dump.prn", "old");
    machine_->warmBoot();
    setFcb(fcbAt, "DUMP.PRN");
    ASSERT_EQ(callA(19, fcbAt), 0);
    ASSERT_NE(callA(22, fcbAt), 0xFF);
    EXPECT_EQ(hostFiles(), std::vector<std::string>{"DUMP.PRN"});
}

// ---------------------------------------------------------------------------
// Behaviours that are right, each with a test that fails when it breaks.

// Erase matches every byte of the name and the type ('?' any byte, blanks included).
TEST_F(Fcb, EraseMatchesEveryByteOfTheNameAndType) {
    struct Case {
        const char* pattern;
        std::vector<std::string> left;
    } cases[] = {
        {"TEST.BAK", {"TEST", "TEST.BA", "TEST.BAS", "TESTS.BAK", "XEST.BAK"}},
        {"TEST.BAS", {"TEST", "TEST.BA", "TEST.BAK", "TESTS.BAK", "XEST.BAK"}},
        {"TEST.BA?", {"TEST", "TESTS.BAK", "XEST.BAK"}},
        {"?EST.BAK", {"TEST", "TEST.BA", "TEST.BAS", "TESTS.BAK"}},
        {"TEST", {"TEST.BA", "TEST.BAK", "TEST.BAS", "TESTS.BAK", "XEST.BAK"}},
    };
    type("");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        emptyDrive();
        for (const char* name : {"TEST.BAK", "TEST.BAS", "TEST.BA", "TEST", "TESTS.BAK", "XEST.BAK"})
            writeHostFile(drive_ / name, "x");
        machine_->warmBoot();
        setFcb(fcbAt, c.pattern);
        EXPECT_EQ(callA(19, fcbAt), 0);
        EXPECT_EQ(hostFiles(), c.left);
    }
}

// A lower-case letter anywhere in a host name, the type too, is still visible.
TEST_F(Fcb, HostNamesWithLowerCaseAnywhereAreVisible) {
    struct Case {
        const char* host;
        const char* name;
    } cases[] = {
        {"prog.z80", "PROG    Z80"}, {"PROG.z80", "PROG    Z80"}, {"Prog.Z80", "PROG    Z80"},
        {"prog.Z80", "PROG    Z80"}, {"a.b", "A       B  "},   {"read.me1", "READ    ME1"},
    };
    type("");
    call(26, dma);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        emptyDrive();
        writeHostFile(drive_ / c.host, recordsOf(1));
        machine_->warmBoot();
        call(26, dma);
        setFcb(fcbAt, "*.*");
        uint8_t i = callA(17, fcbAt);
        ASSERT_NE(i, 0xFF);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(memory(static_cast<uint16_t>(dma + i * 32 + 1))), 11), c.name);
        EXPECT_EQ(callA(18), 0xFF);
    }
}

// A blank name (SAVE 1 .COM) makes nothing on the host.
TEST_F(Fcb, ABlankNameIsNoFileAndLeavesNothingOnTheHost) {
    type("");
    for (const char* type : {"COM", "   "}) {
        SCOPED_TRACE(type);
        std::fill(memory(fcbAt), memory(fcbAt) + 36, 0);
        std::memset(memory(fcbAt + 1), ' ', 8);
        std::memcpy(memory(fcbAt + 9), type, 3);
        EXPECT_EQ(callA(22, fcbAt), 0xFF);
        call(26, dma);
        fillDma('X');
        EXPECT_NE(callA(21, fcbAt), 0);
        EXPECT_EQ(hostFiles(), std::vector<std::string>{});
    }
}

// The directory record search returns: the file's entry and E5 in every byte
// of the three unused entries.
TEST_F(Fcb, SearchFillsTheUnusedEntriesOfItsRecordWithE5) {
    type("");
    writeHostFile(drive_ / "ONE.DAT", recordsOf(3));
    call(26, dma);
    std::fill(memory(dma), memory(dma) + 128, 0x00);
    setFcb(fcbAt, "ONE.DAT");
    uint8_t i = callA(17, fcbAt);
    ASSERT_EQ(i, 0);
    for (int b = 32; b < 128; ++b) EXPECT_EQ(*memory(static_cast<uint16_t>(dma + b)), 0xE5) << "byte " << b;
    EXPECT_EQ(*memory(dma), 0);  // user 0
    EXPECT_EQ(*memory(dma + 15), 3);  // rc
}

// Read-only is the host's write permission: clearing t1' in the FCB does not
// let even root write the file.
TEST_F(Fcb, ClearingTOneInTheFcbDoesNotMakeAReadOnlyFileWritable) {
    type(std::string(8, '\r'));
    writeHostFile(drive_ / "LOCKED.DAT", recordsOf(2));
    ::chmod((drive_ / "LOCKED.DAT").c_str(), 0444);
    call(26, dma);
    fillDma('W');
    for (uint8_t function : {uint8_t{21}, uint8_t{34}, uint8_t{40}}) {
        SCOPED_TRACE(int(function));
        setFcb(fcbAt, "LOCKED.DAT");
        ASSERT_EQ(callA(15, fcbAt), 0);
        EXPECT_EQ(byte(cpm::fcb::t1) & 0x80, 0x80);
        *memory(fcbAt + cpm::fcb::t1) &= 0x7F;
        *memory(fcbAt + cpm::fcb::r0) = 1;
        EXPECT_EQ(bdosError([&] { call(function, fcbAt); }), "\r\nBdos Err On A: File R/O");
        machine_->warmBoot();
        call(26, dma);
    }
    EXPECT_EQ(readHostFile(drive_ / "LOCKED.DAT"), recordsOf(2));
}

// A record rewritten by a random write right after sequential reads (which
// took the extent's bytes at once) reads back as written.
TEST_F(Fcb, ARecordWrittenAfterASequentialReadReadsBackAsWritten) {
    type("");
    writeHostFile(drive_ / "SEQ.DAT", recordsOf(4));
    for (uint8_t function : {uint8_t{34}, uint8_t{40}}) {
        SCOPED_TRACE(int(function));
        setFcb(fcbAt, "SEQ.DAT");
        ASSERT_EQ(callA(15, fcbAt), 0);
        call(26, dma);
        ASSERT_EQ(callA(20, fcbAt), 0);
        fillDma(function);
        *memory(fcbAt + cpm::fcb::r0) = 1;
        ASSERT_EQ(callA(function, fcbAt), 0);
        fillDma(0);
        ASSERT_EQ(callA(20, fcbAt), 0);  // the record just written: a random write leaves cr there
        EXPECT_EQ(*memory(dma), function);
        EXPECT_EQ(*memory(dma + 127), function);
        ASSERT_EQ(callA(33, fcbAt), 0);
        EXPECT_EQ(*memory(dma + 64), function);
    }
}

// Make over an existing file starts it empty; the new records alone remain.
TEST_F(Fcb, MakingAnExistingFileAgainKeepsNoneOfItsOldRecords) {
    type("");
    writeHostFile(drive_ / "AGAIN.DAT", recordsOf(300));
    setFcb(fcbAt, "AGAIN.DAT");
    ASSERT_NE(callA(22, fcbAt), 0xFF);
    EXPECT_EQ(std::filesystem::file_size(drive_ / "AGAIN.DAT"), 0u);
    call(26, dma);
    fillDma('n');
    ASSERT_EQ(callA(21, fcbAt), 0);
    ASSERT_NE(callA(16, fcbAt), 0xFF);
    EXPECT_EQ(readHostFile(drive_ / "AGAIN.DAT"), std::string(128, 'n'));
    setFcb(fcbAt, "AGAIN.DAT");
    EXPECT_EQ(callA(35, fcbAt), 0);
    EXPECT_EQ(byte(cpm::fcb::r0), 1);
}

// Rename keeps the attributes the machine holds for the file.
TEST_F(Fcb, RenameKeepsTheFilesAttributes) {
    type("");
    writeHostFile(drive_ / "OLD.DAT", recordsOf(1));
    setFcb(fcbAt, "OLD.DAT");
    *memory(fcbAt + 1) |= 0x80;   // f1'
    *memory(fcbAt + 4) |= 0x80;   // f4'
    *memory(fcbAt + 10) |= 0x80;  // t2': SYS
    ASSERT_EQ(callA(30, fcbAt), 0);
    setFcb(fcbAt, "OLD.DAT");
    setFcb(static_cast<uint16_t>(fcbAt + 16), "NEW.DAT");
    ASSERT_EQ(callA(23, fcbAt), 0);
    call(26, dma);
    setFcb(fcbAt, "NEW.DAT");
    uint8_t i = callA(17, fcbAt);
    ASSERT_NE(i, 0xFF);
    const uint8_t* entry = memory(static_cast<uint16_t>(dma + i * 32));
    for (int b = 1; b <= 11; ++b)
        EXPECT_EQ(entry[b] & 0x80, b == 1 || b == 4 || b == 10 ? 0x80 : 0) << fieldName(b);
    setFcb(fcbAt, "OLD.DAT");
    EXPECT_EQ(callA(17, fcbAt), 0xFF);
}

// Function 40 zeroes only what lies between the file's end and the record.
TEST_F(Fcb, ZeroFillingWriteOfANewFilesFirstRecordWritesThatRecordAlone) {
    type("");
    struct Case {
        uint32_t record;
        uint64_t size;
    } cases[] = {{0, 128}, {1, 256}, {127, 16384}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.record);
        emptyDrive();
        machine_->warmBoot();
        setFcb(fcbAt, "ZERO.DAT");
        ASSERT_NE(callA(22, fcbAt), 0xFF);
        call(26, dma);
        fillDma('z');
        *memory(fcbAt + cpm::fcb::r0) = static_cast<uint8_t>(c.record);
        ASSERT_EQ(callA(40, fcbAt), 0);
        EXPECT_EQ(std::filesystem::file_size(drive_ / "ZERO.DAT"), c.size);
        std::string bytes = readHostFile(drive_ / "ZERO.DAT");
        EXPECT_EQ(bytes.substr(0, c.record * 128), std::string(c.record * 128, '\0'));
        EXPECT_EQ(bytes.substr(c.record * 128), std::string(128, 'z'));
    }
}

// Disk reset (13) and warm boots end the write protection of function 28.
TEST_F(Fcb, DiskResetEndsTheWriteProtection) {
    type("");
    call(28);
    ASSERT_EQ(call(29), 1);
    call(13);
    EXPECT_EQ(call(29), 0);
    setFcb(fcbAt, "FREE.DAT");
    EXPECT_EQ(callA(22, fcbAt), 0);
    EXPECT_TRUE(std::filesystem::exists(drive_ / "FREE.DAT"));
}

// A write learns that its host file lost its name (the watch on the open
// file, or the host asked): only a removal of its last name is that.
TEST_F(Fcb, AWriteAfterTheHostFileLostItsLastNameIsDiskFull) {
    struct Case {
        const char* what;
        void (*change)(const std::filesystem::path& folder);
        uint8_t result;
    } cases[] = {
        {"removed", [](const std::filesystem::path& d) { std::filesystem::remove(d / "W.DAT"); }, 2},
        {"a second name removed",
         [](const std::filesystem::path& d) {
             std::filesystem::create_hard_link(d / "W.DAT", d / "other");
             std::filesystem::remove(d / "other");
         },
         0},
        {"its name removed, a second one kept",
         [](const std::filesystem::path& d) {
             std::filesystem::create_hard_link(d / "W.DAT", d / "other");
             std::filesystem::remove(d / "W.DAT");
         },
         0},
        {"its mode changed", [](const std::filesystem::path& d) { ::chmod((d / "W.DAT").c_str(), 0640); }, 0},
        {"removed and made again by another program",
         [](const std::filesystem::path& d) {
             std::filesystem::remove(d / "W.DAT");
             writeHostFile(d / "W.DAT", "new");
         },
         2},
    };
    type("");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        emptyDrive();
        machine_->warmBoot();
        setFcb(fcbAt, "W.DAT");
        ASSERT_EQ(callA(22, fcbAt), 0);
        call(26, dma);
        fillDma('1');
        ASSERT_EQ(callA(21, fcbAt), 0);
        ASSERT_EQ(callA(21, fcbAt), 0);
        c.change(drive_.path());
        std::fflush(stderr);
        EXPECT_EQ(callA(21, fcbAt), c.result);
        if (c.result == 0) {
            EXPECT_EQ(callA(21, fcbAt), 0) << "and the one after";
        }
    }
}

// A forked child's machine (a copy of the parent's) watches on its own: what
// it opens, closes and reads of the watches leaves the parent's to the parent.
TEST_F(Fcb, AForkedChildsFileCallsLeaveTheParentsWatchesAlone) {
    type("");
    setFcb(fcbAt, "W.DAT");
    ASSERT_EQ(callA(22, fcbAt), 0);
    call(26, dma);
    fillDma('p');
    ASSERT_EQ(callA(21, fcbAt), 0);
    pid_t child = fork();
    if (child == 0) {
        // Closes W.DAT (make forgets it), then writes another file, reading the watches.
        setFcb(fcbAt, "W.DAT");
        if (callA(22, fcbAt) != 0) _exit(1);
        setFcb(fcbAt, "CHILD.DAT");
        if (callA(22, fcbAt) != 0 || callA(21, fcbAt) != 0 || callA(21, fcbAt) != 0) _exit(2);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::filesystem::remove(drive_ / "W.DAT");
    EXPECT_EQ(callA(21, fcbAt), 2) << "the parent's write learns that its file went";
}

// Without a watch (no inotify instance to be had: here no descriptor left
// for one) every write asks the host, and a removed file is still noticed.
TEST_F(Fcb, WithoutAWatchAWriteStillLearnsThatItsFileWent) {
    type("");
    pid_t child = fork();
    if (child == 0) {
        int lowest = ::dup(0);  // the lowest free descriptor: the only one left below the limit
        ::close(lowest);
        struct rlimit limit {
            static_cast<rlim_t>(lowest + 1), static_cast<rlim_t>(lowest + 1)
        };
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(10);
        setFcb(fcbAt, "W.DAT");
        if (callA(22, fcbAt) != 0) _exit(1);
        call(26, dma);
        if (callA(21, fcbAt) != 0 || callA(21, fcbAt) != 0) _exit(2);
        if (::unlink((drive_ / "W.DAT").c_str()) != 0) _exit(3);
        if (callA(21, fcbAt) != 2) _exit(4);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace

namespace {

// The file-I/O benchmark's program: 4 MiB written through function 21, read
// back, 5,000 random reads; its last line checks every record it read.
TEST_F(Fcb, TheFileIoBenchmarkProgramReadsBackEveryRecordItWrote) {
    REQUIRE_SHARED_CPM("bench/FILEIO.COM");
    type("");
    install("bench/FILEIO.COM", "FILEIO.COM");
    std::string text = runCommand("FILEIO");
    EXPECT_NE(text.find("FILEIO W=8000 R=8000 E=0000 X=0000 V=0000 S=9D94"), std::string::npos) << text;
}

}  // namespace

namespace {

// The command line's SAVE over two host files differing only in case: the
// visible one holds the page saved, its twin is as it was.
class CpmSaveOverTwins : public Program {};

TEST_F(CpmSaveOverTwins, SaveReplacesTheVisibleFileAlone) {
    writeRom("drv/ABC.TXT", "the visible one");
    writeRom("drv/abc.txt", "the twin, kept");
    Result r = run("--drive=A:drv --cpm", "", "SAVE 1 ABC.TXT\rDIR\r");
    EXPECT_EQ(r.status, 0) << r.err;
    std::ifstream upper(tree_.path() / "drv/ABC.TXT", std::ios::binary), lower(tree_.path() / "drv/abc.txt", std::ios::binary);
    std::string saved((std::istreambuf_iterator<char>(upper)), {}), twin((std::istreambuf_iterator<char>(lower)), {});
    EXPECT_EQ(saved.size(), 256u);
    EXPECT_EQ(twin, "the twin, kept");
    EXPECT_NE(r.out.find("A: ABC      TXT"), std::string::npos) << r.out;
}

}  // namespace
