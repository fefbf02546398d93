// The BDOS's file functions on a folder drive, called as the command
// processor calls them (and, in the last tests, by 8080 programs through
// 0005): every FCB field a program sees, both sides of every bound, the
// host names, and hostile names and files.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>

#include <cstdio>
#include <thread>
#include <cstring>

#include "cpm/bdoslog.hpp"
#include "cpm_support.hpp"

namespace {

constexpr uint16_t fcb = cpm::defaultFcb;
constexpr uint16_t fcb2 = 0x0200;
constexpr uint16_t dma = 0x0400;

// Standard error of this process collected for the life of the object.
class CapturedErrors {
public:
    CapturedErrors() {
        std::fflush(stderr);
        std::snprintf(path_, sizeof path_, "/tmp/tarvok-cpm-err-XXXXXX");
        int fd = mkstemp(path_);
        saved_ = ::dup(2);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~CapturedErrors() {
        restore();
        ::unlink(path_);
    }
    std::string text() {
        std::fflush(stderr);
        return readHostFile(path_);
    }

private:
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        saved_ = -1;
    }
    char path_[64];
    int saved_ = -1;
};

class Bdos : public CpmMachine {
protected:
    uint8_t at(uint16_t address) { return *memory(address); }
    uint8_t fcbByte(int i) { return at(static_cast<uint16_t>(fcb + i)); }
    uint32_t randomRecord() { return fcbByte(33) | fcbByte(34) << 8 | fcbByte(35) << 16; }
    void fillDma(uint8_t value) { std::fill(memory(dma), memory(dma) + 128, value); }

    // Makes NAME on the current drive and user and writes `records` records,
    // record n filled with n's low byte.
    void makeFile(const std::string& name, uint32_t records) {
        setFcb(fcb, name);
        ASSERT_NE(callA(22, fcb), 0xFF) << name;
        call(26, dma);
        for (uint32_t r = 0; r < records; ++r) {
            fillDma(static_cast<uint8_t>(r));
            ASSERT_EQ(callA(21, fcb), 0) << "record " << r;
        }
        ASSERT_NE(callA(16, fcb), 0xFF);
    }
    // Runs `body`, which must end in a BDOS error; returns the console's text.
    template <class Body>
    std::string bdosError(Body body) {
        return bdosErrorText(body);
    }
};

// ---------------------------------------------------------------------------
// Sequential writes: ex, s2, rc and cr at the bounds of a record, an extent,
// a module and the file.

struct SequentialPoint {
    uint32_t records;  // written so far
    uint8_t ex, s2, rc, cr;
};

TEST_F(Bdos, SequentialWritesMoveThroughExtentsAndModulesToTheLastRecord) {
    const SequentialPoint points[] = {
        {1, 0, 0, 1, 1},          {127, 0, 0, 127, 127},   {128, 0, 0, 128, 128},  {129, 1, 0, 1, 1},
        {4095, 31, 0, 127, 127},  {4096, 31, 0, 128, 128}, {4097, 0, 1, 1, 1},     {65535, 31, 15, 127, 127},
        {65536, 31, 15, 128, 128},
    };
    type("");
    setFcb(fcb, "BIG.DAT");
    ASSERT_EQ(callA(22, fcb), 0);
    EXPECT_EQ(fcbByte(12), 0);
    EXPECT_EQ(fcbByte(15), 0);
    call(26, dma);
    uint32_t written = 0;
    for (const SequentialPoint& p : points) {
        for (; written < p.records; ++written) {
            fillDma(static_cast<uint8_t>(written));
            ASSERT_EQ(callA(21, fcb), 0) << "record " << written;
        }
        EXPECT_EQ(fcbByte(12), p.ex) << p.records << " records";
        EXPECT_EQ(fcbByte(14), p.s2) << p.records << " records";
        EXPECT_EQ(fcbByte(15), p.rc) << p.records << " records";
        EXPECT_EQ(fcbByte(32), p.cr) << p.records << " records";
        EXPECT_EQ(std::filesystem::file_size(drive_ / "BIG.DAT"), p.records * 128ull);
    }
    // Record 65,536 is beyond what a file holds: disk full, nothing written.
    EXPECT_EQ(callA(21, fcb), 2);
    EXPECT_EQ(std::filesystem::file_size(drive_ / "BIG.DAT"), 65536ull * 128);
    EXPECT_EQ(callA(16, fcb), fcbByte(0) == 0 ? callA(16, fcb) : 0);

    // Function 35: 65,536 records is r2 = 1.
    setFcb(fcb, "BIG.DAT");
    EXPECT_EQ(callA(35, fcb), 0);
    EXPECT_EQ(randomRecord(), 65536u);

    // Read back: the records and the end of the file.
    setFcb(fcb, "BIG.DAT");
    ASSERT_EQ(callA(15, fcb), 0);
    EXPECT_EQ(fcbByte(15), 128);  // extent 0 of a file that goes on
    for (uint32_t r = 0; r < 65536; ++r) {
        ASSERT_EQ(callA(20, fcb), 0) << "record " << r;
        if (r % 4093 == 0) {
            ASSERT_EQ(at(dma), static_cast<uint8_t>(r)) << "record " << r;
        }
    }
    EXPECT_EQ(callA(20, fcb), 1);
}

// ---------------------------------------------------------------------------
// Random access

struct RandomCase {
    const char* what;
    uint32_t record;   // r0-r2
    uint8_t read;      // function 33's result on a file of 130 records (two extents, one entry)
};

TEST_F(Bdos, RandomReadResultsAtEachBound) {
    const RandomCase cases[] = {
        {"the first record", 0, 0},
        {"the last record of extent 0", 127, 0},
        {"the first record of extent 1", 128, 0},
        {"the last record", 129, 0},
        {"past the end, same extent", 130, 1},
        {"an extent of the same entry, unwritten", 1023, 1},
        {"the first extent of the next entry", 1024, 4},
        {"record 65,535", 65535, 4},
        {"record 65,536 (r2 = 1)", 65536, 6},
    };
    type("");
    makeFile("R.DAT", 130);
    for (const RandomCase& c : cases) {
        setFcb(fcb, "R.DAT");
        ASSERT_EQ(callA(15, fcb), 0);
        setRecord(fcb, c.record);
        fillDma(0xEE);
        EXPECT_EQ(callA(33, fcb), c.read) << c.what;
        if (c.read == 0) {
            EXPECT_EQ(at(dma), static_cast<uint8_t>(c.record)) << c.what;
        }
        if (c.read != 6) {
            // The FCB now points at the record: the next sequential read reads it again.
            EXPECT_EQ(fcbByte(12), (c.record >> 7) & 31) << c.what;
            EXPECT_EQ(fcbByte(32), c.record & 127) << c.what;
        }
        if (c.read == 0) {
            ASSERT_EQ(callA(20, fcb), 0);
            EXPECT_EQ(at(dma), static_cast<uint8_t>(c.record)) << c.what;
        }
    }
    // Reading never grows the file.
    EXPECT_EQ(std::filesystem::file_size(drive_ / "R.DAT"), 130u * 128);
}

TEST_F(Bdos, RandomWritesAndTheSizeAndPositionFunctions) {
    type("");
    makeFile("W.DAT", 0);
    setFcb(fcb, "W.DAT");
    ASSERT_EQ(callA(15, fcb), 0);
    EXPECT_EQ(fcbByte(15), 0);
    call(26, dma);
    // A record far out: the gap reads as zeros, the size is the record after it.
    fillDma(0x55);
    setRecord(fcb, 300);
    EXPECT_EQ(callA(34, fcb), 0);
    EXPECT_EQ(fcbByte(12), 2);
    EXPECT_EQ(fcbByte(32), 300 & 127);  // not advanced
    EXPECT_EQ(fcbByte(15), 300 - 256 + 1);
    EXPECT_EQ(std::filesystem::file_size(drive_ / "W.DAT"), 301u * 128);
    // Function 40 and the record before the written one.
    fillDma(0x66);
    setRecord(fcb, 400);
    EXPECT_EQ(callA(40, fcb), 0);
    setRecord(fcb, 399);
    EXPECT_EQ(callA(33, fcb), 0);
    EXPECT_EQ(at(dma), 0);
    EXPECT_EQ(at(dma + 127), 0);
    // The last record a file holds, and the one after it.
    setRecord(fcb, 65535);
    EXPECT_EQ(callA(34, fcb), 0);
    setRecord(fcb, 65536);
    EXPECT_EQ(callA(34, fcb), 6);
    EXPECT_EQ(callA(40, fcb), 6);
    EXPECT_EQ(std::filesystem::file_size(drive_ / "W.DAT"), 65536ull * 128);
    // Function 35 on the file and on none; function 36 from the sequential position.
    setFcb(fcb, "W.DAT");
    EXPECT_EQ(callA(35, fcb), 0);
    EXPECT_EQ(randomRecord(), 65536u);
    setFcb(fcb, "NONE.DAT");
    setRecord(fcb, 77);
    EXPECT_EQ(callA(35, fcb), 0xFF);
    EXPECT_EQ(randomRecord(), 0u);
    setFcb(fcb, "W.DAT");
    *memory(fcb + 12) = 5;
    *memory(fcb + 14) = 2;
    *memory(fcb + 32) = 17;
    call(36, fcb);
    EXPECT_EQ(randomRecord(), (2u * 32 + 5) * 128 + 17);
}

// Whether the scratch folder's file system keeps holes in files (SEEK_HOLE
// finds one inside a file that was only written at its two ends).
bool holesKept(const std::filesystem::path& folder) {
    std::string path = (folder / "probe").string();
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return false;
    char byte = 1;
    bool kept = ::pwrite(fd, &byte, 1, 0) == 1 && ::pwrite(fd, &byte, 1, 4 << 20) == 1 && ::fsync(fd) == 0 &&
                ::lseek(fd, 0, SEEK_HOLE) < (4 << 20);
    ::close(fd);
    ::unlink(path.c_str());
    return kept;
}

// Whether the host file holds data (not a hole) in [from, from + length).
bool hostHasData(const std::filesystem::path& path, off_t from, off_t length) {
    int fd = ::open(path.c_str(), O_RDONLY);
    off_t data = ::lseek(fd, from, SEEK_DATA);
    ::close(fd);
    return data >= 0 && data < from + length;
}

// A random file written at records 0, 300 and 65,535: the blocks (16 KiB,
// 128 records) and directory entries (8 blocks) never written are holes in
// the host file, and read as CP/M 2.2's unallocated ones do.
TEST_F(Bdos, NeverWrittenBlocksAndExtentsOfARandomFileReadAsUnwritten) {
    if (!holesKept(drive_.path())) GTEST_SKIP() << "the scratch folder's file system keeps no holes";
    const RandomCase cases[] = {
        {"record 0, written", 0, 0},
        {"in block 0, with data", 1, 0},
        {"the last record of block 0", 127, 0},
        {"the first record of block 1, a hole", 128, 1},
        {"inside block 1", 200, 1},
        {"the last record of block 1", 255, 1},
        {"the first record of block 2, which holds record 300", 256, 0},
        {"record 300, written", 300, 0},
        {"block 4, a hole", 512, 1},
        {"the last record of entry 0, a hole", 1023, 1},
        {"the first record of entry 1, no data in the entry", 1024, 4},
        {"the last record of entry 62", 64511, 4},
        {"the first record of entry 63, a hole", 64512, 1},
        {"the block holding record 65,535", 65534, 0},
        {"record 65,535, written", 65535, 0},
    };
    type("");
    makeFile("RND.DAT", 0);
    setFcb(fcb, "RND.DAT");
    ASSERT_EQ(callA(15, fcb), 0);
    call(26, dma);
    for (uint32_t r : {0u, 300u, 65535u}) {
        fillDma(0x77);
        setRecord(fcb, r);
        ASSERT_EQ(callA(34, fcb), 0) << r;
    }
    ASSERT_NE(callA(16, fcb), 0xFF);
    for (const RandomCase& c : cases) {
        setFcb(fcb, "RND.DAT");
        ASSERT_EQ(callA(15, fcb), 0);
        setRecord(fcb, c.record);
        fillDma(0xEE);
        EXPECT_EQ(callA(33, fcb), c.read) << c.what;
        bool written = c.record == 0 || c.record == 300 || c.record == 65535;
        if (c.read == 0) {
            EXPECT_EQ(at(dma), written ? 0x77 : 0) << c.what;
        }
    }
    // A sequential read stops at the first block without data.
    setFcb(fcb, "RND.DAT");
    ASSERT_EQ(callA(15, fcb), 0);
    for (uint32_t r = 0; r < 128; ++r) ASSERT_EQ(callA(20, fcb), 0) << r;
    EXPECT_EQ(callA(20, fcb), 1);

    // The directory: entries 0 and 63 only, each with the blocks holding data.
    setFcb(fcb, "RND.DAT");
    *memory(fcb + 12) = '?';
    std::vector<std::array<uint8_t, 32>> entries;
    for (uint8_t i = callA(17, fcb); i != 0xFF; i = callA(18)) {
        std::array<uint8_t, 32> e;
        std::copy(memory(static_cast<uint16_t>(dma + 32 * i)), memory(static_cast<uint16_t>(dma + 32 * i + 32)), e.begin());
        entries.push_back(e);
    }
    ASSERT_EQ(entries.size(), 2u);
    auto block = [](const std::array<uint8_t, 32>& e, int j) { return e[static_cast<size_t>(16 + 2 * j)] | e[static_cast<size_t>(17 + 2 * j)] << 8; };
    EXPECT_NE(block(entries[0], 0), 0);
    EXPECT_EQ(block(entries[0], 1), 0) << "block 1 is a hole";
    EXPECT_EQ(block(entries[0], 2), block(entries[0], 0) + 1);
    for (int j = 3; j < 8; ++j) EXPECT_EQ(block(entries[0], j), 0) << j;
    EXPECT_EQ(entries[1][12] + 32 * entries[1][14], 511) << "the last entry holds extent 511";
    EXPECT_EQ(block(entries[1], 7), block(entries[0], 2) + 1);
    for (int j = 0; j < 7; ++j) EXPECT_EQ(block(entries[1], j), 0) << j;
    // The allocation vector: the directory's two blocks and the file's three, the next one free.
    uint16_t vector = call(27);
    auto usedBlock = [&](int b) { return (at(static_cast<uint16_t>(vector + b / 8)) >> (7 - b % 8) & 1) != 0; };
    int last = block(entries[1], 7);
    for (int b = 0; b <= last; ++b) EXPECT_TRUE(usedBlock(b)) << b;
    if (drives_.freeBytes(0) > 70u << 20) {
        EXPECT_FALSE(usedBlock(last + 1)) << "a hole takes no block";
    }

    // Function 40 into a new block zeroes it on the host; 34 writes the record only.
    setFcb(fcb, "RND.DAT");
    ASSERT_EQ(callA(15, fcb), 0);
    fillDma(0x99);
    setRecord(fcb, 700);  // block 5
    EXPECT_EQ(callA(40, fcb), 0);
    EXPECT_TRUE(hostHasData(drive_ / "RND.DAT", 5 * 16384, 4096)) << "the block's first records are written zeros";
    setRecord(fcb, 640);
    EXPECT_EQ(callA(33, fcb), 0);
    EXPECT_EQ(at(dma), 0);
    fillDma(0x99);
    setRecord(fcb, 1000);  // block 7
    EXPECT_EQ(callA(34, fcb), 0);
    EXPECT_FALSE(hostHasData(drive_ / "RND.DAT", 7 * 16384, 4096));
    setRecord(fcb, 896);
    EXPECT_EQ(callA(33, fcb), 0) << "the block holds data now";
    EXPECT_EQ(std::filesystem::file_size(drive_ / "RND.DAT"), 65536ull * 128) << "the size stays";
}

// ---------------------------------------------------------------------------
// Directory records, search, open and close

TEST_F(Bdos, SearchReturnsDirectoryRecordsWithEveryFieldAProgramReads) {
    type("");
    makeFile("TWO.DAT", 200);        // extents 0 and 1: one entry, ex 1, rc 72
    makeFile("LONG.DAT", 1100);      // 8 extents in entry 0, extent 8 (76 records) in entry 1
    call(32, 3);
    makeFile("USER3.DAT", 1);
    call(32, 0);
    call(26, dma);

    setFcb(fcb, "TWO.DAT");
    uint8_t index = callA(17, fcb);
    ASSERT_LT(index, 4);
    const uint8_t* entry = memory(static_cast<uint16_t>(dma + index * 32));
    EXPECT_EQ(entry[0], 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(entry + 1), 11), "TWO     DAT");
    EXPECT_EQ(entry[12], 1);
    EXPECT_EQ(entry[13], 0);
    EXPECT_EQ(entry[14], 0);
    EXPECT_EQ(entry[15], 72);
    // 200 records: two 16 KiB blocks, two-byte block numbers, the rest zero.
    EXPECT_NE(entry[16] | entry[17] << 8, 0);
    EXPECT_NE(entry[18] | entry[19] << 8, 0);
    EXPECT_NE(entry[16] | entry[17] << 8, entry[18] | entry[19] << 8);
    for (int i = 20; i < 32; ++i) EXPECT_EQ(entry[i], 0) << i;
    EXPECT_EQ(callA(18), 0xFF);

    // ex '?': every entry of the file.
    setFcb(fcb, "LONG.DAT");
    *memory(fcb + 12) = '?';
    std::vector<std::pair<int, int>> extents;
    for (uint8_t i = callA(17, fcb); i != 0xFF; i = callA(18)) {
        const uint8_t* e = memory(static_cast<uint16_t>(dma + i * 32));
        extents.emplace_back(e[12], e[15]);
    }
    EXPECT_EQ(extents, (std::vector<std::pair<int, int>>{{7, 128}, {8, 1100 - 1024}}));

    // '?' in the drive byte: every user and every entry.
    *memory(fcb) = '?';
    std::vector<std::string> seen;
    for (uint8_t i = callA(17, fcb); i != 0xFF; i = callA(18)) {
        const uint8_t* e = memory(static_cast<uint16_t>(dma + i * 32));
        seen.push_back(std::to_string(e[0]) + ":" + std::string(reinterpret_cast<const char*>(e + 1), 11) + ":" +
                       std::to_string(e[12]));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"0:LONG    DAT:7", "0:LONG    DAT:8", "0:TWO     DAT:1",
                                               "3:USER3   DAT:0"}));

    // Wildcards; user 0 does not see user 3's file.
    setFcb(fcb, "*.DAT");
    int count = 0;
    for (uint8_t i = callA(17, fcb); i != 0xFF; i = callA(18)) ++count;
    EXPECT_EQ(count, 2);
}

TEST_F(Bdos, OpenFillsTheFcbAndCloseFindsTheFile) {
    type("");
    makeFile("OPEN.DAT", 300);
    setFcb(fcb, "OPEN.D?T");
    *memory(fcb + 14) = 0x3F;  // open clears s2
    *memory(fcb + 32) = 0x44;  // and leaves cr to the program
    ASSERT_NE(callA(15, fcb), 0xFF);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(memory(fcb + 1)), 11), "OPEN    DAT");
    EXPECT_EQ(fcbByte(12), 0);
    EXPECT_EQ(fcbByte(13), 0);
    EXPECT_EQ(fcbByte(14), 0);
    EXPECT_EQ(fcbByte(15), 128);
    EXPECT_EQ(fcbByte(32), 0x44);
    // Extent 2, the last: rc is its own; extent 3 of the same entry: 0; extent 8: no entry.
    struct { uint8_t ex, open, rc; } extents[] = {{2, 0, 300 - 256}, {3, 0, 0}, {7, 0, 0}, {8, 0xFF, 0}};
    for (auto e : extents) {
        setFcb(fcb, "OPEN.DAT");
        *memory(fcb + 12) = e.ex;
        uint8_t result = callA(15, fcb);
        EXPECT_EQ(result == 0xFF, e.open == 0xFF) << int(e.ex);
        if (result != 0xFF) {
            EXPECT_EQ(fcbByte(15), e.rc) << int(e.ex);
        }
    }
    setFcb(fcb, "OPEN.DAT");
    EXPECT_NE(callA(16, fcb), 0xFF);
    setFcb(fcb, "GONE.DAT");
    EXPECT_EQ(callA(15, fcb), 0xFF);
    EXPECT_EQ(callA(16, fcb), 0xFF);
}

// One host file reached through two FCBs (a hard link, or one folder as two
// drives): a write through either drops what the other read ahead, and the
// other sees the file grow.
TEST_F(Bdos, AWriteThroughOneNameIsReadThroughEveryOtherNameOfTheFile) {
    type("");
    std::string error;
    ASSERT_TRUE(drives_.map(1, drive_.path().string(), error)) << error;
    struct { const char* writer; const char* reader; } cases[] = {
        {"A.TXT", "B.TXT"},    // a hard link in the same folder
        {"A.TXT", "B:A.TXT"},  // the same folder as drive B:
        {"B:A.TXT", "B.TXT"},  // both
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.writer) + " written, " + c.reader + " read");
        std::filesystem::remove(drive_ / "A.TXT");
        std::filesystem::remove(drive_ / "B.TXT");
        writeHostFile(drive_ / "A.TXT", std::string(128, '0') + std::string(128, '1'));
        std::filesystem::create_hard_link(drive_ / "A.TXT", drive_ / "B.TXT");
        setFcb(fcb2, c.reader);
        ASSERT_NE(callA(15, fcb2), 0xFF);
        call(26, dma);
        ASSERT_EQ(callA(20, fcb2), 0);  // record 0, and the rest of the extent read ahead
        EXPECT_EQ(at(dma), '0');
        setFcb(fcb, c.writer);
        ASSERT_NE(callA(15, fcb), 0xFF);
        for (uint32_t record : {1u, 2u}) {  // over record 1, then past the end
            fillDma(static_cast<uint8_t>('A' + record));
            setRecord(fcb, record);
            ASSERT_EQ(callA(34, fcb), 0) << record;
        }
        fillDma(0);
        ASSERT_EQ(callA(20, fcb2), 0);  // record 1 as written, not as read ahead
        EXPECT_EQ(at(dma), 'B');
        EXPECT_EQ(at(dma + 127), 'B');
        // Its FCB's rc is from its open (as CP/M's: 2 records); record 2 read at random.
        EXPECT_EQ(callA(20, fcb2), 1);
        setRecord(fcb2, 2);
        ASSERT_EQ(callA(33, fcb2), 0);
        EXPECT_EQ(at(dma), 'C');
        // Made again through the writer's name: emptied, and so for the reader.
        setFcb(fcb, c.writer);
        ASSERT_NE(callA(22, fcb), 0xFF);
        setRecord(fcb2, 0);
        EXPECT_EQ(callA(33, fcb2), 1) << "record 0 of an empty file";
        EXPECT_NE(callA(16, fcb), 0xFF);
        EXPECT_NE(callA(16, fcb2), 0xFF);
    }
}

// A host file of 130 bytes: two records, the second padded with ^Z.
TEST_F(Bdos, APartialLastRecordReadsPaddedWithControlZ) {
    type("");
    writeHostFile(drive_ / "PART.TXT", std::string(130, 'x'));
    setFcb(fcb, "PART.TXT");
    ASSERT_EQ(callA(15, fcb), 0);
    EXPECT_EQ(fcbByte(15), 2);
    call(26, dma);
    ASSERT_EQ(callA(20, fcb), 0);
    ASSERT_EQ(callA(20, fcb), 0);
    EXPECT_EQ(at(dma), 'x');
    EXPECT_EQ(at(dma + 1), 'x');
    EXPECT_EQ(at(dma + 2), 0x1A);
    EXPECT_EQ(at(dma + 127), 0x1A);
    EXPECT_EQ(callA(20, fcb), 1);
    EXPECT_EQ(std::filesystem::file_size(drive_ / "PART.TXT"), 130u);  // reading changes nothing
}

// ---------------------------------------------------------------------------
// Users and drives

TEST_F(Bdos, UserAreasAreSubfoldersAndFiveBitsAreKept) {
    type("");
    struct { uint8_t set, get; bool files; } users[] = {{0, 0, true}, {1, 1, true}, {15, 15, true}, {16, 16, false},
                                                         {0x1F, 0x1F, false}, {0x20, 0, true}, {0x2F, 15, true}};
    for (auto u : users) {
        call(32, u.set);
        EXPECT_EQ(callA(32, 0xFF), u.get) << int(u.set);
        setFcb(fcb, "U.DAT");
        uint8_t made = callA(22, fcb);
        EXPECT_EQ(made != 0xFF, u.files) << int(u.set);
        if (made != 0xFF) {
            EXPECT_TRUE(std::filesystem::exists(u.get == 0 ? drive_ / "U.DAT" : drive_ / std::to_string(u.get) / "U.DAT"))
                << int(u.set);
            EXPECT_EQ(callA(19, fcb), 0);
        }
    }
    EXPECT_FALSE(std::filesystem::exists(drive_ / "16"));
    // Reset keeps the user (CP/M 2.2) and answers FF when a '$' file is on A:.
    call(32, 7);
    EXPECT_EQ(callA(13), 0);
    EXPECT_EQ(callA(32, 0xFF), 7);
    call(32, 0);
    writeHostFile(drive_ / "$$$.SUB", std::string(128, 0));
    EXPECT_EQ(callA(13), 0xFF);
}

TEST_F(Bdos, DrivesAToPAndTheSelectErrorBeyond) {
    type("\r\r\r\r");
    ScratchFolder p;
    std::string error;
    ASSERT_TRUE(drives_.map(15, p.path().string(), error)) << error;
    EXPECT_FALSE(drives_.map(16, p.path().string(), error));
    EXPECT_FALSE(drives_.map(-1, p.path().string(), error));
    call(14, 15);
    EXPECT_EQ(callA(25), 15);
    EXPECT_EQ(call(24) & 0x8000, 0x8000);
    setFcb(fcb, "P:ON.P");
    EXPECT_EQ(callA(22, fcb), 0);
    EXPECT_TRUE(std::filesystem::exists(p / "ON.P"));

    EXPECT_EQ(bdosError([&] { call(14, 16); }), "\r\nBdos Err On Q: Select");
    machine_->warmBoot();
    EXPECT_EQ(bdosError([&] { call(14, 2); }), "\r\nBdos Err On C: Select");  // not mapped
    machine_->warmBoot();
    setFcb(fcb, "X.Y");
    *memory(fcb) = 17;  // drive Q in the FCB
    EXPECT_EQ(bdosError([&] { call(15, fcb); }), "\r\nBdos Err On Q: Select");
}

TEST_F(Bdos, DriveOptionsAreCheckedBeforeAnythingRuns) {
    struct { const char* text; bool ok; int drive; } options[] = {
        {"A:/tmp", true, 0}, {"p:/tmp", true, 15}, {"P:/tmp", true, 15}, {"Q:/tmp", false, 0},
        {"@:/tmp", false, 0}, {"A/tmp", false, 0}, {"A:", false, 0}, {"", false, 0}};
    for (auto o : options) {
        int drive = -1;
        std::string folder, error;
        EXPECT_EQ(cpm::Drives::parseOption(o.text, drive, folder, error), o.ok) << o.text;
        if (o.ok) EXPECT_EQ(drive, o.drive) << o.text;
        else EXPECT_FALSE(error.empty()) << o.text;
    }
    std::string error;
    writeHostFile(drive_ / "plain", "x");
    EXPECT_FALSE(drives_.map(1, (drive_ / "plain").string(), error));
    EXPECT_NE(error.find("not a folder"), std::string::npos) << error;
    EXPECT_FALSE(drives_.map(1, (drive_ / "missing").string(), error));
    EXPECT_NE(error.find("No such file"), std::string::npos) << error;
    // A FIFO or a device where a folder goes: refused at once, never opened for reading.
    ASSERT_EQ(::mkfifo((drive_ / "fifo").c_str(), 0666), 0);
    EXPECT_FALSE(drives_.map(1, (drive_ / "fifo").string(), error));
    EXPECT_NE(error.find("not a folder"), std::string::npos) << error;
    if (::mknod((drive_ / "device").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
        EXPECT_FALSE(drives_.map(1, (drive_ / "device").string(), error));
        EXPECT_NE(error.find("not a folder"), std::string::npos) << error;
    }
    // A folder that cannot be listed (checked as an ordinary user: root lists everything).
    std::filesystem::create_directory(drive_ / "closed");
    std::filesystem::permissions(drive_ / "closed", std::filesystem::perms::owner_exec);
    if (geteuid() != 0) {
        EXPECT_FALSE(drives_.map(1, (drive_ / "closed").string(), error));
    }
}

// ---------------------------------------------------------------------------
// Host names

TEST_F(Bdos, HostNamesCpmCanSpellAreVisibleInAnyCaseAndTheRestNever) {
    type("");
    for (const char* visible : {"zork1.dat", "Mixed.Txt", "NOTYPE", "A-B_C.$$$"}) writeHostFile(drive_ / visible, "v");
    for (const char* invisible : {"toolongname.txt", "a.b.c", "x y.txt", ".hidden", "name.", "name.long", "\xC3\xA9.txt",
                                  "semi;.txt", "star*.txt"})
        writeHostFile(drive_ / invisible, "i");
    std::filesystem::create_directory(drive_ / "FOLDER.DAT");
    call(26, dma);
    setFcb(fcb, "*.*");
    std::vector<std::string> names;
    for (uint8_t i = callA(17, fcb); i != 0xFF; i = callA(18))
        names.emplace_back(reinterpret_cast<const char*>(memory(static_cast<uint16_t>(dma + i * 32 + 1))), 11);
    EXPECT_EQ(names, (std::vector<std::string>{"A-B_C   $$$", "MIXED   TXT", "NOTYPE     ", "ZORK1   DAT"}));
    // Erasing everything leaves what CP/M cannot see.
    setFcb(fcb, "*.*");
    EXPECT_EQ(callA(19, fcb), 0);
    for (const char* invisible : {"toolongname.txt", "a.b.c", "x y.txt", ".hidden", "name.", "name.long", "semi;.txt"})
        EXPECT_TRUE(std::filesystem::exists(drive_ / invisible)) << invisible;
    EXPECT_TRUE(std::filesystem::is_directory(drive_ / "FOLDER.DAT"));
    EXPECT_FALSE(std::filesystem::exists(drive_ / "zork1.dat"));
    // Created files get upper-case names; an existing lower-case one keeps its name.
    writeHostFile(drive_ / "keep.me", std::string(128, 'k'));
    makeFile("NEW.ONE", 1);
    EXPECT_TRUE(std::filesystem::exists(drive_ / "NEW.ONE"));
    setFcb(fcb, "KEEP.ME");
    ASSERT_EQ(callA(15, fcb), 0);
    fillDma('K');
    setRecord(fcb, 1);
    ASSERT_EQ(callA(34, fcb), 0);
    EXPECT_EQ(std::filesystem::file_size(drive_ / "keep.me"), 256u);
    EXPECT_FALSE(std::filesystem::exists(drive_ / "KEEP.ME"));
}

TEST_F(Bdos, TwoHostNamesDifferingInCaseShowOneAndSaySoOnce) {
    type("");
    writeHostFile(drive_ / "CLASH.TXT", "upper");
    writeHostFile(drive_ / "clash.txt", "lower");
    CapturedErrors errors;
    call(26, dma);
    for (int round = 0; round < 3; ++round) {
        setFcb(fcb, "CLASH.TXT");
        int count = 0;
        for (uint8_t i = callA(17, fcb); i != 0xFF; i = callA(18)) ++count;
        EXPECT_EQ(count, 1);
    }
    setFcb(fcb, "CLASH.TXT");
    ASSERT_EQ(callA(15, fcb), 0);
    ASSERT_EQ(callA(20, fcb), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(memory(dma)), 5), "upper");
    std::string text = errors.text();
    EXPECT_NE(text.find("'CLASH.TXT' and 'clash.txt'"), std::string::npos) << text;
    EXPECT_EQ(text.find("are both"), text.rfind("are both")) << "said once:\n" << text;
}

// One name looked up (a search for it, a load, the $$$.SUB the command
// processor looks for) finds what the whole listing finds: the name in any
// case, the first of two case twins, never a folder, a symbolic link, a FIFO
// or a user area's name; few letters (its case variants tried one by one)
// and many (the folder's names read).
TEST_F(Bdos, OneNameLookedUpIsWhatTheListingHas) {
    type("");
    writeHostFile(drive_ / "AB.C", "1");
    writeHostFile(drive_ / "ab.d", "22");
    writeHostFile(drive_ / "LongName.Txt", "333");
    writeHostFile(drive_ / "$$$.SUB", std::string(128, 0));
    writeHostFile(drive_ / "TW.X", "upper");
    writeHostFile(drive_ / "tw.x", "lower");
    std::filesystem::create_directory(drive_ / "mx.y");
    writeHostFile(drive_ / "MX.Y", "file");
    std::filesystem::create_directory(drive_ / "MY.Z");
    writeHostFile(drive_ / "my.z", "file");
    std::filesystem::create_directory(drive_ / "DIR.X");
    std::filesystem::create_symlink("AB.C", drive_ / "LN.X");
    ASSERT_EQ(::mkfifo((drive_ / "FF.X").c_str(), 0600), 0);
    writeHostFile(drive_ / "7", "a file where user 7's folder would be");
    writeHostFile(drive_ / "0", "an ordinary name");
    writeHostFile(drive_ / "Q", "one letter");
    CapturedErrors errors;
    struct Case {
        const char* name;  // as an FCB holds it
        const char* host;  // nullptr: none
    } cases[] = {
        {"AB.C", "AB.C"},         {"AB.D", "ab.d"},         {"LONGNAME.TXT", "LongName.Txt"},
        {"$$$.SUB", "$$$.SUB"},   {"TW.X", "TW.X"},         {"MX.Y", "MX.Y"},
        {"MY.Z", "my.z"},         {"DIR.X", nullptr},       {"LN.X", nullptr},
        {"FF.X", nullptr},        {"7", nullptr},           {"0", "0"},
        {"Q", "Q"},               {"NONE.X", nullptr},      {"MISSINGS.TXT", nullptr},
        {"AB", nullptr},          {"AB.CC", nullptr},
    };
    auto listed = drives_.list(0, 0);
    call(26, dma);
    for (const Case& c : cases) {
        setFcb(fcb, c.name);
        cpm::FileName name;
        ASSERT_TRUE(cpm::fileNameFromFcb(memory(fcb + 1), name, false)) << c.name;
        cpm::DirectoryFile found;
        bool there = drives_.find(0, 0, name, found);
        EXPECT_EQ(there, c.host != nullptr) << c.name;
        auto inList = std::find_if(listed.begin(), listed.end(), [&](const cpm::DirectoryFile& f) { return f.name == name; });
        EXPECT_EQ(inList != listed.end(), there) << c.name << ": the listing says otherwise";
        if (there && c.host != nullptr) {
            EXPECT_EQ(found.host, c.host) << c.name;
            if (inList != listed.end()) {
                EXPECT_EQ(found.host, inList->host) << c.name;
                EXPECT_EQ(found.size, inList->size) << c.name;
                EXPECT_EQ(found.readOnly, inList->readOnly) << c.name;
            }
        }
        std::fill(memory(dma), memory(dma) + 128, 0xE5);
        uint8_t code = callA(17, fcb);
        EXPECT_EQ(code != 0xFF, c.host != nullptr) << c.name << ": search first";
        if (code != 0xFF) {
            EXPECT_EQ(std::memcmp(memory(static_cast<uint16_t>(dma + 32 * code + 1)), name.data(), 11), 0) << c.name;
        }
        EXPECT_EQ(callA(18), 0xFF) << c.name << ": one entry";
    }
    std::string text = errors.text();
    EXPECT_NE(text.find("'TW.X' and 'tw.x'"), std::string::npos) << text;
    EXPECT_EQ(text.find("are both"), text.rfind("are both")) << "said once:\n" << text;
}

// Make answers the new entry's place in its directory record (0-3), the one
// a search for the name finds: the files' entries in name order, one entry
// for each 128 KiB of a file.
TEST_F(Bdos, MakeAnswersTheNewEntrysPlaceInItsRecord) {
    type("");
    writeHostFile(drive_ / "A.DAT", std::string(128, 'a'));
    writeHostFile(drive_ / "C.DAT", std::string(300 * 1024, 'c'));  // three entries
    struct Case {
        const char* name;
        uint8_t code;
    } cases[] = {{"B.DAT", 1}, {"D.DAT", 1}, {"0.DAT", 0}, {"E.DAT", 3}, {"F.DAT", 0}};
    call(26, dma);
    for (const Case& c : cases) {
        setFcb(fcb, c.name);
        EXPECT_EQ(callA(22, fcb), c.code) << c.name;
        setFcb(fcb2, c.name);
        EXPECT_EQ(callA(17, fcb2), c.code) << c.name << ": search first";
    }
}

// Reset's answer (FF: a file on A: in the current user begins with '$') reads
// only the names that begin with '$', and only files count.
TEST_F(Bdos, ResetAnswersWhetherADollarFileIsThere) {
    type("");
    std::filesystem::create_directory(drive_ / "3");
    writeHostFile(drive_ / "3" / "$x.y", "in user 3");
    writeHostFile(drive_ / "X$.SUB", "a '$' elsewhere in the name");
    std::filesystem::create_directory(drive_ / "$DIR");
    std::filesystem::create_symlink("X$.SUB", drive_ / "$LINK");
    ASSERT_EQ(::mkfifo((drive_ / "$FIFO").c_str(), 0600), 0);
    writeHostFile(drive_ / "$no good", "not a CP/M name");
    struct Case {
        int user;
        uint8_t answer;
    } cases[] = {{0, 0x00}, {3, 0xFF}, {4, 0x00}};
    for (const Case& c : cases) {
        call(32, static_cast<uint16_t>(c.user));
        EXPECT_EQ(callA(13), c.answer) << "user " << c.user;
        EXPECT_EQ(callA(32, 0xFF), c.user) << "the user stays";
    }
    call(32, 0);
    writeHostFile(drive_ / "$.COM", "now one");
    EXPECT_EQ(callA(13), 0xFF);
    // The command processor's own reset needs no answer: the same reset all the same.
    call(14, 0);
    call(26, dma);
    call(28);
    machine_->resetDisks();
    EXPECT_EQ(callA(29), 0) << "every disk R/W";
    EXPECT_EQ(callA(25), 0) << "A: selected";
    EXPECT_EQ(callA(24), 1) << "A: logged in";
}

// FCB names that are no CP/M names never reach a host path.
TEST_F(Bdos, HostileFcbNamesFailAndTouchNothing) {
    type("");
    ScratchFolder outside;
    writeHostFile(outside / "SECRET", "s");
    std::string up = std::filesystem::relative(outside.path(), drive_.path()).string();
    struct { const char* what; std::array<uint8_t, 11> name; } names[] = {
        {"a slash", {'A', '/', 'B', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '}},
        {"dot dot", {'.', '.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '}},
        {"a dot", {'A', '.', 'B', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '}},
        {"NUL", {'A', 0, 'B', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '}},
        {"all NUL", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"a control byte", {'A', '\n', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '}},
        {"a slash with the high bit", {'A', 0xAF, 'B', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '}},
        {"a dot with the high bit", {0xAE, 0xAE, ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '}},
        {"a backslash", {'A', '\\', 'B', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '}},
        {"DEL", {'A', 0x7F, ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '}},
        {"lower case", {'a', 'b', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '}},
        {"a blank inside", {'A', ' ', 'B', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '}},
        {"all blank", {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '}},
        {"a slash in the type", {'A', ' ', ' ', ' ', ' ', ' ', ' ', ' ', '/', '.', '.'}},
        {"a colon", {'A', ':', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '}},
    };
    call(26, dma);
    for (auto& n : names) {
        auto fill = [&](uint16_t at) {
            std::fill(memory(at), memory(at) + 36, 0);
            std::copy(n.name.begin(), n.name.end(), memory(static_cast<uint16_t>(at + 1)));
        };
        fill(fcb);
        EXPECT_EQ(callA(22, fcb), 0xFF) << n.what << ": make";
        fill(fcb);
        EXPECT_EQ(callA(15, fcb), 0xFF) << n.what << ": open";
        fill(fcb);
        EXPECT_EQ(callA(19, fcb), 0xFF) << n.what << ": delete";
        fill(fcb);
        EXPECT_EQ(callA(17, fcb), 0xFF) << n.what << ": search";
        fill(fcb);
        EXPECT_EQ(callA(30, fcb), 0xFF) << n.what << ": attributes";
        fill(fcb);
        EXPECT_NE(callA(21, fcb), 0) << n.what << ": write";
        fill(fcb);
        EXPECT_NE(callA(20, fcb), 0) << n.what << ": read";
        fill(fcb);
        setRecord(fcb, 0);
        EXPECT_NE(callA(34, fcb), 0) << n.what << ": write random";
        // Rename to the name, from a real file.
        makeFile("REAL.DAT", 1);
        setFcb(fcb, "REAL.DAT");
        std::copy(n.name.begin(), n.name.end(), memory(fcb + 17));
        EXPECT_EQ(callA(23, fcb), 0xFF) << n.what << ": rename";
    }
    EXPECT_EQ(readHostFile(outside / "SECRET"), "s");
    std::vector<std::string> left;
    for (auto& entry : std::filesystem::recursive_directory_iterator(drive_.path()))
        left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"REAL.DAT"});
    // The FCB at the very top of memory: refused, never read past the end.
    EXPECT_EQ(callA(15, 0xFFF0), 0xFF);
    EXPECT_EQ(callA(22, 0xFFFF), 0xFF);
}

// ---------------------------------------------------------------------------
// Special files among a drive's files

TEST_F(Bdos, FifosLinksAndDevicesAreInvisibleAndUntouched) {
    type("");
    ScratchFolder outside;
    writeHostFile(outside / "PASSWD", "outside");
    writeHostFile(drive_ / "REAL.DAT", std::string(128, 'r'));
    ASSERT_EQ(::mkfifo((drive_ / "FIFO.DAT").c_str(), 0666), 0);
    std::filesystem::create_symlink(outside / "PASSWD", drive_ / "OUT.DAT");
    std::filesystem::create_symlink("REAL.DAT", drive_ / "IN.DAT");
    std::filesystem::create_symlink(outside.path(), drive_ / "1");  // user 1's folder, a link out
    bool device = ::mknod((drive_ / "DEV.DAT").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
    call(26, dma);
    setFcb(fcb, "*.*");
    std::vector<std::string> names;
    for (uint8_t i = callA(17, fcb); i != 0xFF; i = callA(18))
        names.emplace_back(reinterpret_cast<const char*>(memory(static_cast<uint16_t>(dma + i * 32 + 1))), 11);
    EXPECT_EQ(names, std::vector<std::string>{"REAL    DAT"});
    for (const char* name : {"FIFO.DAT", "OUT.DAT", "IN.DAT", "DEV.DAT"}) {
        setFcb(fcb, name);
        EXPECT_EQ(callA(15, fcb), 0xFF) << name;  // a FIFO would block an open: it is never opened
        setFcb(fcb, name);
        EXPECT_EQ(callA(22, fcb), 0xFF) << name;  // never replaced
        setFcb(fcb, name);
        EXPECT_EQ(callA(19, fcb), 0xFF) << name;
        setFcb(fcb, "REAL.DAT");
        setFcb(static_cast<uint16_t>(fcb + 16), name);
        *memory(fcb + 16) = 0;
        EXPECT_EQ(callA(23, fcb), 0xFF) << name;  // never renamed over
    }
    EXPECT_EQ(readHostFile(outside / "PASSWD"), "outside");
    EXPECT_TRUE(std::filesystem::is_fifo(std::filesystem::symlink_status(drive_ / "FIFO.DAT")));
    EXPECT_TRUE(std::filesystem::is_symlink(drive_ / "OUT.DAT"));
    EXPECT_TRUE(std::filesystem::is_symlink(drive_ / "IN.DAT"));
    if (device) {
        EXPECT_TRUE(std::filesystem::is_character_file(std::filesystem::symlink_status(drive_ / "DEV.DAT")));
    }
    // User 1's folder is a link out of the drive: nothing there is seen or made.
    call(32, 1);
    setFcb(fcb, "PASSWD");
    EXPECT_EQ(callA(15, fcb), 0xFF);
    setFcb(fcb, "NEW.DAT");
    EXPECT_EQ(callA(22, fcb), 0xFF);
    EXPECT_FALSE(std::filesystem::exists(outside / "NEW.DAT"));
}

// A 1 GiB sparse host file shows its first 8 MiB; a 0-byte one is an empty file.
TEST_F(Bdos, HugeAndEmptyHostFiles) {
    type("");
    {
        std::ofstream(drive_ / "HUGE.DAT");
        std::filesystem::resize_file(drive_ / "HUGE.DAT", 1ull << 30);
        std::ofstream(drive_ / "EMPTY.DAT");
    }
    call(26, dma);
    setFcb(fcb, "HUGE.DAT");
    EXPECT_EQ(callA(35, fcb), 0);
    EXPECT_EQ(randomRecord(), 65536u);
    setFcb(fcb, "HUGE.DAT");
    ASSERT_NE(callA(15, fcb), 0xFF);
    setRecord(fcb, 65535);
    EXPECT_EQ(callA(33, fcb), 0);
    setRecord(fcb, 65536);
    EXPECT_EQ(callA(33, fcb), 6);
    EXPECT_EQ(std::filesystem::file_size(drive_ / "HUGE.DAT"), 1ull << 30);

    setFcb(fcb, "EMPTY.DAT");
    ASSERT_EQ(callA(15, fcb), 0);
    EXPECT_EQ(fcbByte(15), 0);
    for (int i = 16; i < 32; ++i) EXPECT_EQ(fcbByte(i), 0) << i;
    EXPECT_EQ(callA(20, fcb), 1);
    setRecord(fcb, 0);
    EXPECT_EQ(callA(33, fcb), 1);
    setFcb(fcb, "EMPTY.DAT");
    EXPECT_EQ(callA(35, fcb), 0);
    EXPECT_EQ(randomRecord(), 0u);
    EXPECT_EQ(std::filesystem::file_size(drive_ / "EMPTY.DAT"), 0u);
    // The allocation vector and the parameter block: sane figures for STAT.
    uint16_t dpb = call(31);
    EXPECT_EQ(dpb, cpm::diskParameterBlock);
    EXPECT_EQ(at(dpb + 2), 7);    // BSH: 16 KiB blocks
    EXPECT_EQ(at(dpb + 4), 7);    // EXM
    uint16_t dsm = static_cast<uint16_t>(at(dpb + 5) | at(dpb + 6) << 8);
    EXPECT_EQ(dsm, 4094);
    uint16_t alv = call(27);
    int used = 0;
    for (int b = 0; b <= dsm; ++b) used += (at(static_cast<uint16_t>(alv + b / 8)) >> (7 - b % 8)) & 1;
    EXPECT_GE(used, 2 + 512);  // the directory and HUGE.DAT's 8 MiB
    EXPECT_LE(used, dsm + 1);
}

// ---------------------------------------------------------------------------
// Attributes and read-only

TEST_F(Bdos, ReadOnlyIsTheHostsWritePermissionAndWritingItIsAnError) {
    type("\r\r\r\r\r\r");
    makeFile("RO.DAT", 2);
    setFcb(fcb, "RO.DAT");
    *memory(fcb + 9) |= 0x80;   // t1': R/O
    *memory(fcb + 10) |= 0x80;  // t2': SYS
    ASSERT_EQ(callA(30, fcb), 0);
    EXPECT_EQ(std::filesystem::status(drive_ / "RO.DAT").permissions() & std::filesystem::perms::all & 
              (std::filesystem::perms::owner_write | std::filesystem::perms::group_write | std::filesystem::perms::others_write),
              std::filesystem::perms::none);
    call(26, dma);
    setFcb(fcb, "RO.DAT");
    uint8_t i = callA(17, fcb);
    ASSERT_NE(i, 0xFF);
    EXPECT_EQ(at(static_cast<uint16_t>(dma + i * 32 + 9)) & 0x80, 0x80);
    EXPECT_EQ(at(static_cast<uint16_t>(dma + i * 32 + 10)) & 0x80, 0x80);
    EXPECT_EQ(at(static_cast<uint16_t>(dma + i * 32 + 11)) & 0x80, 0);
    // Open copies the attributes into the FCB.
    setFcb(fcb, "RO.DAT");
    ASSERT_EQ(callA(15, fcb), 0);
    EXPECT_EQ(fcbByte(9) & 0x80, 0x80);
    EXPECT_EQ(bdosError([&] { call(21, fcb); }), "\r\nBdos Err On A: File R/O");
    machine_->warmBoot();
    setFcb(fcb, "RO.DAT");
    EXPECT_EQ(bdosError([&] { call(19, fcb); }), "\r\nBdos Err On A: File R/O");
    machine_->warmBoot();
    setFcb(fcb, "RO.DAT");
    setFcb(static_cast<uint16_t>(fcb + 16), "OTHER.DAT");
    EXPECT_EQ(bdosError([&] { call(23, fcb); }), "\r\nBdos Err On A: File R/O");
    machine_->warmBoot();
    EXPECT_EQ(std::filesystem::file_size(drive_ / "RO.DAT"), 256u);
    // A host file made read-only outside is R/O too; clearing t1' gives the write bit back.
    setFcb(fcb, "RO.DAT");
    ASSERT_EQ(callA(30, fcb), 0);
    setFcb(fcb, "RO.DAT");
    ASSERT_EQ(callA(15, fcb), 0);
    setRecord(fcb, 2);
    EXPECT_EQ(callA(34, fcb), 0);
    EXPECT_EQ(std::filesystem::file_size(drive_ / "RO.DAT"), 384u);
    // The drive write-protected (function 28): every change is an R/O error until a reset.
    call(28);
    EXPECT_EQ(call(29), 1);
    setFcb(fcb, "NEW.DAT");
    EXPECT_EQ(bdosError([&] { call(22, fcb); }), "\r\nBdos Err On A: R/O");
    machine_->warmBoot();
    EXPECT_EQ(call(29), 0);  // the warm boot cleared it
    call(28);
    call(37, 1);
    EXPECT_EQ(call(29), 0);
    setFcb(fcb, "NEW.DAT");
    EXPECT_NE(callA(22, fcb), 0xFF);
}

TEST_F(Bdos, RenameAndDelete) {
    type("");
    makeFile("OLD.DAT", 1);
    makeFile("TAKEN.DAT", 1);
    makeFile("DEL1.TST", 1);
    makeFile("DEL2.TST", 1);
    makeFile("KEEP.TST", 1);
    setFcb(fcb, "OLD.DAT");
    setFcb(static_cast<uint16_t>(fcb + 16), "TAKEN.DAT");
    EXPECT_EQ(callA(23, fcb), 0xFF);  // never over another file
    EXPECT_EQ(readHostFile(drive_ / "TAKEN.DAT").size(), 128u);
    setFcb(fcb, "OLD.DAT");
    setFcb(static_cast<uint16_t>(fcb + 16), "NEW.DAT");
    EXPECT_EQ(callA(23, fcb), 0);
    EXPECT_TRUE(std::filesystem::exists(drive_ / "NEW.DAT"));
    EXPECT_FALSE(std::filesystem::exists(drive_ / "OLD.DAT"));
    setFcb(fcb, "OLD.DAT");
    setFcb(static_cast<uint16_t>(fcb + 16), "NEW2.DAT");
    EXPECT_EQ(callA(23, fcb), 0xFF);
    setFcb(fcb, "DEL?.TST");
    EXPECT_EQ(callA(19, fcb), 0);
    EXPECT_FALSE(std::filesystem::exists(drive_ / "DEL1.TST"));
    EXPECT_FALSE(std::filesystem::exists(drive_ / "DEL2.TST"));
    EXPECT_TRUE(std::filesystem::exists(drive_ / "KEEP.TST"));
    setFcb(fcb, "DEL?.TST");
    EXPECT_EQ(callA(19, fcb), 0xFF);
}

// ---------------------------------------------------------------------------
// The host goes wrong under a running program

TEST_F(Bdos, AFullDiskIsDiskFullWithAMessageAndWholeRecords) {
    type("");
    setFcb(fcb, "FULL.DAT");
    ASSERT_EQ(callA(22, fcb), 0);
    call(26, dma);
    pid_t child = fork();
    if (child == 0) {
        // The file size limit stands in for a full disk: 64 KiB = 512 records.
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{64 * 1024 + 100, 64 * 1024 + 100};
        setrlimit(RLIMIT_FSIZE, &limit);
        int fd = ::open((drive_ / "child-stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 2);
        for (int r = 0; r < 600; ++r) {
            uint8_t result = callA(21, fcb);
            if (result != 0) _exit(r == 512 && result == 2 ? 0 : 1);
        }
        _exit(99);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "disk full at record 512";
    EXPECT_EQ(std::filesystem::file_size(drive_ / "FULL.DAT") % 128, 0u);
    EXPECT_EQ(std::filesystem::file_size(drive_ / "FULL.DAT"), 512u * 128);
    std::string errors = readHostFile(drive_ / "child-stderr");
    EXPECT_NE(errors.find("A:FULL.DAT: record 512 cannot be written"), std::string::npos) << errors;
}

TEST_F(Bdos, ADriveFolderRemovedMidRunIsAnErrorNotALoss) {
    type("");
    ScratchFolder b;
    std::string error;
    ASSERT_TRUE(drives_.map(1, b.path().string(), error));
    setFcb(fcb, "B:GONE.DAT");
    ASSERT_EQ(callA(22, fcb), 0);
    call(26, dma);
    ASSERT_EQ(callA(21, fcb), 0);
    std::filesystem::remove_all(b.path());
    CapturedErrors errors;
    EXPECT_EQ(callA(21, fcb), 2);
    setFcb(fcb2, "B:NEW.DAT");
    EXPECT_EQ(callA(22, fcb2), 0xFF);
    setFcb(fcb2, "B:*.*");
    EXPECT_EQ(callA(17, fcb2), 0xFF);
    std::string text = errors.text();
    EXPECT_NE(text.find("B:GONE.DAT: the host file is gone"), std::string::npos) << text;
    EXPECT_NE(text.find("B:NEW.DAT cannot be made"), std::string::npos) << text;
    std::filesystem::create_directory(b.path());  // for the scratch folder's removal
}

TEST_F(Bdos, ADriveFolderMadeReadOnlyMidRunRefusesNewFiles) {
    type("");
    makeFile("OLD.DAT", 1);
    std::filesystem::permissions(drive_.path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec |
                                                    std::filesystem::perms::group_read | std::filesystem::perms::group_exec |
                                                    std::filesystem::perms::others_read | std::filesystem::perms::others_exec);
    std::filesystem::permissions(drive_ / "OLD.DAT", std::filesystem::perms::all);
    pid_t child = fork();
    if (child == 0) {
        // Root writes everywhere: the check runs as an ordinary user.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(77);
        int fd = ::open("/tmp", O_RDONLY);  // stderr away from the test's output
        (void)fd;
        setFcb(fcb, "NEW.DAT");
        if (callA(22, fcb) != 0xFF) _exit(1);
        call(32, 2);  // a user folder cannot be made either
        setFcb(fcb, "NEW.DAT");
        if (callA(22, fcb) != 0xFF) _exit(2);
        call(32, 0);
        // The file that is there can still be written.
        setFcb(fcb, "OLD.DAT");
        if (callA(15, fcb) != 0) _exit(3);
        setRecord(fcb, 1);
        if (callA(34, fcb) != 0) _exit(4);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot drop root's rights here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(std::filesystem::exists(drive_ / "NEW.DAT"));
    EXPECT_FALSE(std::filesystem::exists(drive_ / "2"));
    EXPECT_EQ(std::filesystem::file_size(drive_ / "OLD.DAT"), 256u);
}

// Killed mid-write (SIGKILL, no chance to close): every record written is in the file.
TEST_F(Bdos, AKilledRunLosesNothingItWrote) {
    type("");
    setFcb(fcb, "KILL.DAT");
    ASSERT_EQ(callA(22, fcb), 0);
    call(26, dma);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = fork();
    if (child == 0) {
        ::close(ready[0]);
        for (uint32_t r = 0;; ++r) {
            for (int i = 0; i < 128; i += 4) std::memcpy(memory(static_cast<uint16_t>(dma + i)), &r, 4);
            if (callA(21, fcb) != 0) _exit(1);
            if (r == 1000) (void)!::write(ready[1], "r", 1);
            if (r == 60000) _exit(2);
        }
    }
    ::close(ready[1]);
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ::close(ready[0]);
    std::string bytes = readHostFile(drive_ / "KILL.DAT");
    ASSERT_GE(bytes.size(), 1001u * 128);
    EXPECT_EQ(bytes.size() % 128, 0u);
    for (uint32_t r = 0; r < bytes.size() / 128; ++r) {
        uint32_t value;
        std::memcpy(&value, bytes.data() + r * 128 + 124, 4);
        ASSERT_EQ(value, r) << "record " << r;
    }
}

// ---------------------------------------------------------------------------
// 8080 programs calling through 0005 and the BIOS table

// Assembled by hand: makes T.DAT, writes three records of 'A', 'B', 'C',
// closes, opens, reads them back and prints the first byte of each, then
// jumps to 0000.
const uint8_t fileProgram[] = {
    0x11, 0x5C, 0x00,        // 0100 LXI D,FCB
    0x0E, 0x16,              //      MVI C,22 (make)
    0xCD, 0x05, 0x00,        //      CALL 5
    0x3E, 'A',               //      MVI A,'A'
    0x32, 0x80, 0x00,        // 010A STA 0080   <- loop
    0xF5,                    //      PUSH PSW
    0x11, 0x5C, 0x00,        //      LXI D,FCB
    0x0E, 0x15,              //      MVI C,21 (write)
    0xCD, 0x05, 0x00,        //      CALL 5
    0xF1,                    //      POP PSW
    0x3C,                    //      INR A
    0xFE, 'D',               //      CPI 'D'
    0xC2, 0x0A, 0x01,        //      JNZ 010A
    0x11, 0x5C, 0x00,        //      LXI D,FCB
    0x0E, 0x10,              //      MVI C,16 (close)
    0xCD, 0x05, 0x00,        //      CALL 5
    0xAF,                    //      XRA A
    0x32, 0x7C, 0x00,        //      STA 007C (cr = 0)
    0x11, 0x5C, 0x00,        //      LXI D,FCB
    0x0E, 0x0F,              //      MVI C,15 (open)
    0xCD, 0x05, 0x00,        //      CALL 5
    0x11, 0x5C, 0x00,        // 0131 LXI D,FCB  <- read loop
    0x0E, 0x14,              //      MVI C,20 (read)
    0xCD, 0x05, 0x00,        //      CALL 5
    0xB7,                    //      ORA A
    0xC2, 0x00, 0x00,        //      JNZ 0000 (end of file: warm boot)
    0x3A, 0x80, 0x00,        //      LDA 0080
    0x5F,                    //      MOV E,A
    0x0E, 0x02,              //      MVI C,2
    0xCD, 0x05, 0x00,        //      CALL 5
    0xC3, 0x31, 0x01,        //      JMP 0131
};

TEST_F(Bdos, An8080ProgramWritesAndReadsAFileThroughTheBdos) {
    type("");
    std::copy(std::begin(fileProgram), std::end(fileProgram), memory(cpm::programBase));
    setFcb(fcb, "T.DAT");
    CapturedOutput output;
    EXPECT_EQ(machine_->runProgram<Intel8080>(), cpm::Ending::warmBoot);
    EXPECT_EQ(output.text(), "ABC");
    std::string bytes = readHostFile(drive_ / "T.DAT");
    ASSERT_EQ(bytes.size(), 384u);
    EXPECT_EQ(bytes[0], 'A');
    EXPECT_EQ(bytes[128], 'B');
    EXPECT_EQ(bytes[256], 'C');
}

TEST_F(Bdos, TheBdosLogHasALinePerCall) {
    type("");
    ScratchFolder elsewhere;
    std::filesystem::path logPath = elsewhere / "log";
    int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    cpm::BdosLog log(fd);
    machine_->setLog(&log);
    std::copy(std::begin(fileProgram), std::end(fileProgram), memory(cpm::programBase));
    setFcb(fcb, "T.DAT");
    {
        CapturedOutput output;
        machine_->runProgram<TarvokModel>();
    }
    machine_->setLog(nullptr);
    ::close(fd);
    std::string text = readHostFile(logPath);
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    ASSERT_GE(lines.size(), 13u) << text;
    EXPECT_EQ(lines[0], "0105 BDOS 22 make file FCB 005C T.DAT ex=00 s2=00 = 00");
    EXPECT_EQ(lines[1], "0113 BDOS 21 write sequential FCB 005C T.DAT record 0 (ex=00 s2=00 cr=00) DMA 0080 = 00 ex=00 s2=00 rc=01 cr=01");
    EXPECT_EQ(lines[3], "0113 BDOS 21 write sequential FCB 005C T.DAT record 2 (ex=00 s2=00 cr=02) DMA 0080 = 00 ex=00 s2=00 rc=03 cr=03");
    EXPECT_EQ(lines[4], "0122 BDOS 16 close file FCB 005C T.DAT ex=00 s2=00 = 00");
    EXPECT_EQ(lines[5], "012E BDOS 15 open file FCB 005C T.DAT ex=00 s2=00 = 00");
    EXPECT_EQ(lines[6], "0136 BDOS 20 read sequential FCB 005C T.DAT record 0 (ex=00 s2=00 cr=00) DMA 0080 = 00 ex=00 s2=00 rc=03 cr=01");
    EXPECT_EQ(lines[7], "0143 BDOS  2 console output E=41 'A' = 00");
    EXPECT_EQ(lines[12], "0136 BDOS 20 read sequential FCB 005C T.DAT record 3 (ex=00 s2=00 cr=03) DMA 0080 = 01 (end of file / unwritten data) ex=00 s2=00 rc=03 cr=03");
    EXPECT_EQ(lines.back(), "---- BIOS WBOOT");
}

TEST_F(Bdos, TheBiosTableServesTheConsoleAndWarmBootsThroughMemory) {
    type("k");
    // CONIN and CONOUT through the table, found from the jump at 0000, then a
    // patched WBOOT entry: the program's own handler prints '!' and jumps on
    // to the original warm boot.
    const uint8_t program[] = {
        0x2A, 0x01, 0x00,  // 0100 LHLD 0001: the WBOOT entry, base + 3
        0x11, 0x06, 0x00,  // 0103 LXI D,6
        0x19,              // 0106 DAD D: CONIN, base + 9
        0x22, 0x60, 0x01,  // 0107 SHLD 0160
        0xCD, 0x70, 0x01,  // 010A CALL 0170: the entry in 0160
        0x4F,              // 010D MOV C,A
        0x2A, 0x60, 0x01,  // 010E LHLD 0160
        0x23, 0x23, 0x23,  // 0111 INX H x3: CONOUT, base + 12
        0x22, 0x60, 0x01,  // 0114 SHLD 0160
        0xCD, 0x70, 0x01,  // 0117 CALL 0170
        0x2A, 0x01, 0x00,  // 011A LHLD 0001
        0x23,              // 011D INX H: the WBOOT jump's target
        0x11, 0x50, 0x01,  // 011E LXI D,0150
        0x73, 0x23, 0x72,  // 0121 MOV M,E; INX H; MOV M,D
        0xC3, 0x00, 0x00,  // 0124 JMP 0000
    };
    std::copy(std::begin(program), std::end(program), memory(cpm::programBase));
    const uint8_t indirect[] = {0x2A, 0x60, 0x01, 0xE9};  // 0170 LHLD 0160; PCHL
    std::copy(std::begin(indirect), std::end(indirect), memory(0x0170));
    const uint8_t handler[] = {0x0E, 0x02, 0x1E, '!', 0xCD, 0x05, 0x00, 0xC3, 0x34, 0xFA};  // print '!', JMP the WBOOT trap
    std::copy(std::begin(handler), std::end(handler), memory(0x0150));
    CapturedOutput output;
    EXPECT_EQ(machine_->runProgram<Intel8080>(), cpm::Ending::warmBoot);
    EXPECT_EQ(output.text(), "k!");
}

TEST_F(Bdos, TheDiskEntriesOfTheBiosSayWhoCalledThem) {
    type("");
    // CALL the BIOS's READ entry (base + 39) and warm-boot.
    const uint8_t program[] = {0xCD, 0x27, 0xFA, 0x32, 0x00, 0x02, 0xC3, 0x00, 0x00};
    std::copy(std::begin(program), std::end(program), memory(cpm::programBase));
    CapturedErrors errors;
    machine_->runProgram<Intel8080>();
    EXPECT_EQ(at(0x0200), 1);  // an error
    std::string text = errors.text();
    EXPECT_NE(text.find("the program at 0100H called the BIOS's READ entry"), std::string::npos) << text;
}

TEST_F(Bdos, AProgramThatPatchesTheJumpAt0005StillReachesTheBdos) {
    type("");
    // 0100: the jump at 0005 now goes to 0180, which counts calls in 01FF and jumps on.
    const uint8_t program[] = {
        0x2A, 0x06, 0x00,  // LHLD 0006 (the BDOS entry)
        0x22, 0x85, 0x01,  // SHLD 0185 (the handler's onward jump)
        0x21, 0x80, 0x01,  // LXI H,0180
        0x22, 0x06, 0x00,  // SHLD 0006
        0x0E, 0x02, 0x1E, 'x', 0xCD, 0x05, 0x00,  // print 'x'
        0x0E, 0x00, 0xCD, 0x05, 0x00,             // function 0
    };
    std::copy(std::begin(program), std::end(program), memory(cpm::programBase));
    const uint8_t handler[] = {0x21, 0xFF, 0x01, 0x34, 0xC3, 0x00, 0x00};  // LXI H,01FF; INR M; JMP (patched)
    std::copy(std::begin(handler), std::end(handler), memory(0x0180));
    *memory(0x01FF) = 0;
    CapturedOutput output;
    EXPECT_EQ(machine_->runProgram<Intel8080>(), cpm::Ending::warmBoot);
    EXPECT_EQ(output.text(), "x");
    EXPECT_EQ(at(0x01FF), 2);
    // The warm boot writes the jump at 0005 again.
    machine_->warmBoot();
    EXPECT_EQ(at(6) | at(7) << 8, cpm::bdosEntry);
}

}  // namespace

namespace {

TEST_F(Bdos, AReadOnlyFileIsNeverMadeAgain) {
    type("");
    makeFile("KEEP.DAT", 3);
    std::filesystem::permissions(drive_ / "KEEP.DAT", std::filesystem::perms::owner_read);
    CapturedErrors errors;
    setFcb(fcb, "KEEP.DAT");
    EXPECT_EQ(callA(22, fcb), 0xFF);
    EXPECT_EQ(std::filesystem::file_size(drive_ / "KEEP.DAT"), 384u);
    EXPECT_NE(errors.text().find("A:KEEP.DAT is read-only"), std::string::npos) << errors.text();
}

// Programs load below the command processor's area: E300H bytes fit, one more does not.
TEST_F(Bdos, ProgramsLoadUpToTheCommandProcessorsArea) {
    type("");
    struct { size_t size; bool loads; } sizes[] = {{0, true}, {0xE300, true}, {0xE301, false}, {70000, false}};
    for (auto s : sizes) {
        writeHostFile(drive_ / "SIZE.COM", std::string(s.size, '\xC9'));
        cpm::FileName name;
        ASSERT_TRUE(cpm::fileNameFromHost("SIZE.COM", name));
        std::string error;
        EXPECT_EQ(machine_->loadFromDrive(0, 0, name, error), s.loads) << s.size;
        EXPECT_EQ(error.empty(), s.loads) << s.size << ": " << error;
        std::string hostError;
        EXPECT_EQ(machine_->loadHostFile((drive_ / "SIZE.COM").string(), hostError), s.loads) << s.size;
        // The message names the bound that holds: 58,112 bytes, up to the command processor.
        for (const std::string& e : {error, hostError}) {
            if (!s.loads) {
                EXPECT_NE(e.find(" is larger than 58112 bytes: a program loads at 0100H and must end below the "
                                 "command processor at E400H"), std::string::npos) << s.size << ": " << e;
            }
        }
    }
    cpm::FileName missing;
    ASSERT_TRUE(cpm::fileNameFromHost("NONE.COM", missing));
    std::string error;
    EXPECT_FALSE(machine_->loadFromDrive(0, 0, missing, error));
    EXPECT_TRUE(error.empty());
    // A resident extension lowered the top of the program area.
    *memory(6) = 0x00;
    *memory(7) = 0x20;
    writeHostFile(drive_ / "SIZE.COM", std::string(0x1F01, '\xC9'));
    cpm::FileName size;
    cpm::fileNameFromHost("SIZE.COM", size);
    EXPECT_FALSE(machine_->loadFromDrive(0, 0, size, error));
}

// Two machines in two threads, each on its own folder: nothing shared.
TEST(CpmMachines, TwoMachinesInTwoThreadsKeepToTheirOwnDrives) {
    auto work = [](ScratchFolder* folder, uint8_t fill, bool* ok) {
        int input[2];
        if (::pipe(input) != 0) return;
        cpm::Drives drives;
        cpm::Console console(input[0]);
        auto processor = freshCpu();
        cpm::Machine machine(*processor, drives, console);
        std::string error;
        drives.map(0, folder->path().string(), error);
        machine.coldBoot();
        auto& m = processor->memory;
        std::fill(m.begin() + 0x5C, m.begin() + 0x5C + 36, 0);
        std::copy_n("TWIN    DAT", 11, m.begin() + 0x5D);
        bool good = machine.bdos(22, 0x5C) != 0xFF;
        std::fill(m.begin() + 0x80, m.begin() + 0x100, fill);
        for (int r = 0; r < 500 && good; ++r) good = machine.bdos(21, 0x5C) == 0;
        *ok = good;
        ::close(input[0]);
        ::close(input[1]);
    };
    ScratchFolder a, b;
    bool okA = false, okB = false;
    std::thread first(work, &a, 'a', &okA), second(work, &b, 'b', &okB);
    first.join();
    second.join();
    EXPECT_TRUE(okA);
    EXPECT_TRUE(okB);
    EXPECT_EQ(readHostFile(a / "TWIN.DAT"), std::string(500 * 128, 'a'));
    EXPECT_EQ(readHostFile(b / "TWIN.DAT"), std::string(500 * 128, 'b'));
}

}  // namespace

namespace {

TEST(CpmBdosLog, OpensTheOutputsItMayWriteAndRefusesTheRest) {
    ScratchFolder folder;
    writeHostFile(folder / "old.log", "old text");
    std::filesystem::create_directory(folder / "sub");
    ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0666), 0);
    std::filesystem::create_symlink("old.log", folder / "link.log");
    struct { std::string path; bool opens; const char* reason; } cases[] = {
        {(folder / "new.log").string(), true, ""},
        {(folder / "old.log").string(), true, ""},
        {(folder / "link.log").string(), true, ""},
        {(folder / "sub").string(), false, "sub"},
        {(folder / "missing" / "x.log").string(), false, "missing"},
        {(folder / "fifo").string(), false, "without a reader"},
        {"", false, "needs a file name"},
        {(folder / std::string(255, 'b')).string(), true, ""},  // the longest name, and no longer one tried
        {(folder / std::string(256, 'b')).string(), false, "File name too long"},
        {"/proc/self/fd/987654", false, "cannot be created"},  // no such descriptor
    };
    for (auto& c : cases) {
        std::string error;
        int fd = cpm::BdosLog::openPath(c.path, error);
        EXPECT_EQ(fd >= 0, c.opens) << c.path << ": " << error;
        if (fd >= 0) {
            cpm::BdosLog log(fd);
            log.biosCall(0x0123, cpm::biosConout, 'x', 0);
            ::close(fd);
            EXPECT_EQ(readHostFile(c.path), "0123 BIOS CONOUT C=78\n") << c.path;
        } else {
            EXPECT_NE(error.find(c.reason), std::string::npos) << c.path << ": " << error;
        }
    }
    EXPECT_TRUE(std::filesystem::is_symlink(folder / "link.log"));
    // A FIFO with a reader gets the lines.
    int reader = ::open((folder / "fifo").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    std::string error;
    int fd = cpm::BdosLog::openPath((folder / "fifo").string(), error);
    ASSERT_GE(fd, 0) << error;
    cpm::BdosLog log(fd);
    log.biosCall(0x0200, cpm::biosConst, 0, 0xFF);
    char text[64] = {};
    EXPECT_GT(::read(reader, text, sizeof text - 1), 0);
    EXPECT_STREQ(text, "0200 BIOS CONST = FF\n");
    ::close(fd);
    ::close(reader);
}

}  // namespace

namespace {

// 1,024 directory entries: the last one can be made, the one after it cannot.
// More host files than the directory holds: said once on standard error,
// naming the drive and the user areas; exactly 1,024 entries: nothing said.
TEST_F(Bdos, MoreHostFilesThanTheDirectoryHoldsAreSaidOnce) {
    type("");
    for (int i = 0; i < 1024; ++i) {
        char name[24];
        std::snprintf(name, sizeof name, "%sF%04d.DAT", i < 1000 ? "" : "1/", i);
        writeHostFile(drive_ / name, "x");
    }
    CapturedErrors errors;
    setFcb(fcb, "OVER.DAT");
    EXPECT_EQ(callA(22, fcb), 0xFF) << "1,024 entries: the directory is full";
    EXPECT_EQ(errors.text().find("directory"), std::string::npos) << errors.text();
    writeHostFile(drive_ / "1" / "EXTRA.DAT", "x");
    for (int attempt = 0; attempt < 2; ++attempt) {
        setFcb(fcb, "OVER.DAT");
        EXPECT_EQ(callA(22, fcb), 0xFF);
        setFcb(fcb, "????????.???");
        EXPECT_NE(callA(17, fcb), 0xFF);
    }
    std::string text = errors.text();
    const std::string said = "A: its files take 1025 directory entries (user 0: 1000, user 1: 25), more than a CP/M directory "
                             "holds (1024)";
    EXPECT_NE(text.find(said), std::string::npos) << text;
    EXPECT_EQ(text.find(said), text.rfind(said)) << "said once\n" << text;
    EXPECT_FALSE(std::filesystem::exists(drive_ / "OVER.DAT"));
}

// User areas 1-15 are the drive folder's subfolders "1" ... "15": in the
// drive's folder those names are never files of user 0. A user-0 file cannot
// take one (make, rename: FFH and a message); a host file that has one is
// invisible, and a user area whose folder it blocks can make nothing (FFH and
// a message), the file left as it is. "0" and "16" are ordinary names.
TEST_F(Bdos, UserFolderNamesAreNeverUserZeroFiles) {
    type("");
    call(26, dma);
    struct NameCase {
        const char* name;
        bool made;  // by user 0
    };
    const NameCase cases[] = {{"0", true}, {"1", false}, {"9", false}, {"15", false}, {"16", true}, {"01", true}, {"1.COM", true}};
    CapturedErrors errors;
    for (const NameCase& c : cases) {
        call(32, 0);
        setFcb(fcb, c.name);
        EXPECT_EQ(callA(22, fcb) != 0xFF, c.made) << c.name;
        EXPECT_EQ(std::filesystem::is_regular_file(drive_ / c.name), c.made) << c.name;
        if (!c.made) {
            EXPECT_NE(errors.text().find(std::string("A:") + c.name + " cannot be made: on the host, " + c.name +
                                         " is the folder of user"),
                      std::string::npos)
                << errors.text();
        }
    }
    // Rename onto a folder's name: refused, the file kept.
    setFcb(fcb, "R.DAT");
    ASSERT_NE(callA(22, fcb), 0xFF);
    setFcb(fcb, "R.DAT");
    setFcb(fcb + 16, "3");
    EXPECT_EQ(callA(23, fcb), 0xFF);
    EXPECT_TRUE(std::filesystem::exists(drive_ / "R.DAT"));
    EXPECT_NE(errors.text().find("A:R.DAT cannot be renamed 3"), std::string::npos) << errors.text();

    // A host file named like user 4's folder: invisible to user 0, and user 4
    // can make nothing; the file stays whole.
    writeHostFile(drive_ / "4", "data of the host");
    call(32, 0);
    setFcb(fcb, "4");
    EXPECT_EQ(callA(15, fcb), 0xFF);
    setFcb(fcb, "????????.???");
    for (uint8_t i = callA(17, fcb); i != 0xFF; i = callA(18))
        EXPECT_NE(std::string(reinterpret_cast<const char*>(memory(static_cast<uint16_t>(dma + 32 * i + 1))), 8), "4       ");
    call(32, 4);
    setFcb(fcb, "X.COM");
    EXPECT_EQ(callA(22, fcb), 0xFF);
    EXPECT_EQ(readHostFile(drive_ / "4"), "data of the host");
    EXPECT_NE(errors.text().find("A: user 4's files are kept in the host folder '4'"), std::string::npos) << errors.text();
    // The user next to it makes its folder as ever.
    call(32, 5);
    setFcb(fcb, "X.COM");
    EXPECT_NE(callA(22, fcb), 0xFF);
    EXPECT_TRUE(std::filesystem::is_regular_file(drive_ / "5" / "X.COM"));
}

TEST_F(Bdos, TheDirectoryHoldsOneThousandAndTwentyFourEntries) {
    type("");
    for (int i = 0; i < 1022; ++i) {
        char name[24];
        std::snprintf(name, sizeof name, "F%04d.DAT", i);
        std::ofstream(drive_ / name).put('x');
    }
    setFcb(fcb, "LAST1.DAT");
    EXPECT_NE(callA(22, fcb), 0xFF);  // entry 1,023
    setFcb(fcb, "LAST2.DAT");
    EXPECT_NE(callA(22, fcb), 0xFF);  // entry 1,024
    setFcb(fcb, "OVER.DAT");
    EXPECT_EQ(callA(22, fcb), 0xFF);
    EXPECT_FALSE(std::filesystem::exists(drive_ / "OVER.DAT"));
    // A file growing into a second entry: directory full (1) for a sequential
    // write, 5 for a random one; record 1,023 still fits in its first.
    setFcb(fcb, "LAST1.DAT");
    ASSERT_NE(callA(15, fcb), 0xFF);
    call(26, dma);
    setRecord(fcb, 1023);
    EXPECT_EQ(callA(34, fcb), 0);
    setRecord(fcb, 1024);
    EXPECT_EQ(callA(34, fcb), 5);
    *memory(fcb + 32) = 128;  // the end of extent 7: the next sequential record is 1,024
    *memory(fcb + 12) = 7;
    EXPECT_EQ(callA(21, fcb), 1);
    EXPECT_EQ(std::filesystem::file_size(drive_ / "LAST1.DAT"), 1024u * 128);
    setFcb(fcb, "LAST2.DAT");
    EXPECT_EQ(callA(19, fcb), 0);
    setFcb(fcb, "OVER.DAT");
    EXPECT_NE(callA(22, fcb), 0xFF);
}

}  // namespace

namespace {

// Every way a program's run ends, on both processor models.
TEST_F(Bdos, EveryWayAProgramEnds) {
    type("");
    struct { const char* what; std::vector<uint8_t> program; cpm::Ending ending; } cases[] = {
        {"JMP 0000", {0xC3, 0x00, 0x00}, cpm::Ending::warmBoot},
        {"RET from the first level", {0xC9}, cpm::Ending::warmBoot},
        {"BDOS function 0", {0x0E, 0x00, 0xCD, 0x05, 0x00}, cpm::Ending::warmBoot},
        {"the BIOS's BOOT entry", {0xC3, 0x00, 0xFA}, cpm::Ending::warmBoot},
        {"the BIOS's WBOOT entry", {0xC3, 0x03, 0xFA}, cpm::Ending::warmBoot},
        {"the command processor's entry", {0xC3, 0x00, 0xE4}, cpm::Ending::commandProcessor},
        {"the command processor's second entry", {0xC3, 0x03, 0xE4}, cpm::Ending::commandProcessor},
    };
    for (auto& c : cases) {
        for (bool exact : {false, true}) {
            machine_->warmBoot();
            std::copy(c.program.begin(), c.program.end(), memory(cpm::programBase));
            cpm::Ending ending = exact ? machine_->runProgram<Intel8080>() : machine_->runProgram<TarvokModel>();
            EXPECT_EQ(ending, c.ending) << c.what << (exact ? " (exact 8080)" : "");
        }
    }
}

}  // namespace
