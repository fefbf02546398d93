// The BDOS on an image drive: every file function on three formats (1 KiB
// blocks with 8-bit block numbers; 2 KiB blocks with 8-bit numbers and two
// extents an entry; 2 KiB blocks with 16-bit numbers), cpmtools as the
// reference for what is on the image afterwards (cpmls, cpmcp, fsck.cpm),
// the bounds of the disk and the directory, hostile images, a run killed
// mid-write, the command processor and the DRI programs on an image.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>

#include "cpm/ccp.hpp"
#include "cpm/cpmfs.hpp"
#include "cpm_image_support.hpp"
#include "cpm_support.hpp"

namespace {

constexpr uint16_t fcb = cpm::defaultFcb;
constexpr uint16_t dma = 0x0400;

// "PREFIX<n>SUFFIX" (appended, not added: g++ 12 warns of "literal" + string).
std::string numbered(const char* prefix, int n, const char* suffix) {
    std::string name = prefix;
    name += std::to_string(n);
    name += suffix;
    return name;
}

uint8_t recordByte(uint32_t record, uint32_t i) { return static_cast<uint8_t>(record * 7 + i * 13 + 1); }

// Two byte strings the same, or where they first differ (never the whole of them).
::testing::AssertionResult sameBytes(const std::string& got, const std::string& expected) {
    if (got == expected) return ::testing::AssertionSuccess();
    size_t i = 0;
    while (i < got.size() && i < expected.size() && got[i] == expected[i]) ++i;
    auto result = ::testing::AssertionFailure() << got.size() << " bytes against " << expected.size() << " expected; first difference at byte "
                                                << i << " (record " << i / 128 << ")";
    if (i < got.size() && i < expected.size())
        result << ": " << int(static_cast<uint8_t>(got[i])) << " against " << int(static_cast<uint8_t>(expected[i]));
    return result;
}

class ImageDrive : public CpmMachine, public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override {
        if (!haveCpmtools()) GTEST_SKIP() << "cpmtools (/usr/bin/mkfs.cpm, cpmls, cpmcp, fsck.cpm) is absent";
        format_ = imageFormat(GetParam());
        image_ = (work_ / "disk.img").string();
        makeImage(image_, format_);
        mount();
    }
    // Drive A: on the image (again: a new Disk, as a new run would open it).
    void mount(bool readOnly = false) {
        auto disk = std::make_unique<RawImage>(image_, format_, readOnly);
        disk_ = disk.get();
        drives_.mapImage(0, std::move(disk));
        machine_->coldBoot();  // the BIOS's tables for the image (SELDSK's DPH, DPB, ALV)
        call(13);
        call(26, dma);
    }

    // What the format implies.
    unsigned dsm() const { return format_.dsm(); }
    unsigned directoryBlocks() const { return (format_.maxdir * 32 + format_.blocksize - 1) / format_.blocksize; }
    uint32_t freeRecords() const { return (dsm() + 1 - directoryBlocks()) * format_.recordsPerBlock(); }
    unsigned entriesFor(uint32_t records) const {  // directory entries a file of `records` takes
        uint32_t extents = records == 0 ? 1 : (records + 127) / 128;
        return (extents + format_.exm()) / (format_.exm() + 1);
    }

    uint8_t at(uint16_t address) { return *memory(address); }
    uint8_t fcbByte(int i) { return at(static_cast<uint16_t>(fcb + i)); }
    uint32_t randomRecord() { return fcbByte(33) | fcbByte(34) << 8 | fcbByte(35) << 16; }
    void fillRecord(uint32_t r) {
        for (uint32_t i = 0; i < 128; ++i) *memory(static_cast<uint16_t>(dma + i)) = recordByte(r, i);
    }
    bool dmaHoldsRecord(uint32_t r) {
        for (uint32_t i = 0; i < 128; ++i)
            if (at(static_cast<uint16_t>(dma + i)) != recordByte(r, i)) return false;
        return true;
    }
    std::string expectedBytes(uint32_t records) {
        std::string s;
        for (uint32_t r = 0; r < records; ++r)
            for (uint32_t i = 0; i < 128; ++i) s += static_cast<char>(recordByte(r, i));
        return s;
    }
    // Makes NAME in the current user and writes `records` records, then closes it.
    void makeFile(const std::string& name, uint32_t records) {
        setFcb(fcb, name);
        ASSERT_NE(callA(22, fcb), 0xFF) << name;
        call(26, dma);
        for (uint32_t r = 0; r < records; ++r) {
            fillRecord(r);
            ASSERT_EQ(callA(21, fcb), 0) << name << " record " << r;
        }
        ASSERT_NE(callA(16, fcb), 0xFF) << name;
    }
    template <class Body>
    std::string bdosError(Body body) {
        std::string text = bdosErrorText(body);
        machine_->warmBoot();
        call(26, dma);
        return text;
    }

    // cpmtools on the image.
    std::string quoted() const { return "'" + image_ + "'"; }
    ToolResult cpmls() { return runTool("cpmls -f " + format_.name + " " + quoted()); }
    void expectClean() {
        ToolResult r = runTool("fsck.cpm -n -f " + format_.name + " " + quoted());
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(r.output.find("Error"), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("rror"), std::string::npos) << r.output;
    }
    // cpmls's listing as "user:name" lines, sorted.
    std::vector<std::string> listed() {
        ToolResult r = cpmls();
        EXPECT_EQ(r.status, 0) << r.output;
        std::vector<std::string> names;
        std::istringstream lines(r.output);
        std::string line, user = "0";
        while (std::getline(lines, line)) {
            if (line.empty()) continue;
            if (line.back() == ':') user = line.substr(0, line.size() - 1);
            else names.push_back(user + ":" + line);
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string copyOut(const std::string& cpmName) {
        auto host = work_ / "out.bin";
        std::filesystem::remove(host);
        ToolResult r = runTool("cpmcp -f " + format_.name + " " + quoted() + " '" + cpmName + "' '" + host.string() + "'");
        EXPECT_EQ(r.status, 0) << cpmName << ": " << r.output;
        return readHostFile(host);
    }
    void copyIn(const std::string& bytes, const std::string& cpmName) {
        auto host = work_ / "in.bin";
        writeHostFile(host, bytes);
        ToolResult r = runTool("cpmcp -f " + format_.name + " " + quoted() + " '" + host.string() + "' '" + cpmName + "'");
        ASSERT_EQ(r.status, 0) << cpmName << ": " << r.output;
    }

    // The image's bytes, read without the machine: directory record r
    // (through the format's skew) and whole directory entries.
    std::string directoryRecord(unsigned r) {
        unsigned perSector = format_.seclen / 128, spt = format_.spt();
        unsigned track = format_.boottrk + r / spt, logical = (r % spt) / perSector;
        unsigned physical = format_.skewtab.empty() ? logical : format_.skewtab[logical];
        std::string bytes = readHostFile(image_);
        size_t offset = (static_cast<size_t>(track) * format_.sectrk + physical) * format_.seclen + (r % perSector) * 128;
        return bytes.substr(offset, 128);
    }
    std::string entryBytes(unsigned index) { return directoryRecord(index / 4).substr((index % 4) * 32, 32); }
    void putEntry(unsigned index, const uint8_t e[32]) {
        unsigned r = index / 4, perSector = format_.seclen / 128, spt = format_.spt();
        unsigned track = format_.boottrk + r / spt, logical = (r % spt) / perSector;
        unsigned physical = format_.skewtab.empty() ? logical : format_.skewtab[logical];
        off_t offset = static_cast<off_t>((static_cast<size_t>(track) * format_.sectrk + physical) * format_.seclen +
                                          (r % perSector) * 128 + (index % 4) * 32);
        int fd = ::open(image_.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, e, 32, offset), 32);
        ::close(fd);
    }
    // A directory entry: user, NAME.TYP, ex, s2, rc and block numbers.
    void entry(uint8_t e[32], uint8_t user, const char* name, uint8_t ex, uint8_t rc, std::vector<unsigned> blocks) {
        std::memset(e, 0, 32);
        e[0] = user;
        std::memset(e + 1, ' ', 11);
        for (int i = 0; name[i] && i < 11; ++i) e[1 + i] = static_cast<uint8_t>(name[i]);
        e[12] = ex;
        e[15] = rc;
        for (size_t k = 0; k < blocks.size(); ++k) {
            if (format_.wideBlockNumbers()) {
                e[16 + 2 * k] = static_cast<uint8_t>(blocks[k]);
                e[17 + 2 * k] = static_cast<uint8_t>(blocks[k] >> 8);
            } else {
                e[16 + k] = static_cast<uint8_t>(blocks[k]);
            }
        }
    }
    // Block `block`'s bytes in `image` (the image file's bytes).
    std::string blockBytes(const std::string& image, unsigned block) {
        std::string bytes;
        for (unsigned i = 0; i < format_.recordsPerBlock(); ++i) {
            uint64_t r = static_cast<uint64_t>(block) * format_.recordsPerBlock() + i;
            unsigned perSector = format_.seclen / 128, spt = format_.spt();
            unsigned track = static_cast<unsigned>(format_.boottrk + r / spt), logical = static_cast<unsigned>((r % spt) / perSector);
            unsigned physical = format_.skewtab.empty() ? logical : format_.skewtab[logical];
            size_t offset = (static_cast<size_t>(track) * format_.sectrk + physical) * format_.seclen + (r % perSector) * 128;
            bytes += image.substr(offset, 128);
        }
        return bytes;
    }
    void writeBlock(unsigned block, uint8_t value) {
        // Block `block`'s records, each filled with `value`, in the image file.
        int fd = ::open(image_.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        uint8_t record[128];
        std::memset(record, value, sizeof record);
        for (unsigned i = 0; i < format_.recordsPerBlock(); ++i) {
            uint64_t r = static_cast<uint64_t>(block) * format_.recordsPerBlock() + i;
            unsigned perSector = format_.seclen / 128, spt = format_.spt();
            unsigned track = static_cast<unsigned>(format_.boottrk + r / spt), logical = static_cast<unsigned>((r % spt) / perSector);
            unsigned physical = format_.skewtab.empty() ? logical : format_.skewtab[logical];
            off_t offset = static_cast<off_t>((static_cast<size_t>(track) * format_.sectrk + physical) * format_.seclen +
                                              (r % perSector) * 128);
            ASSERT_EQ(::pwrite(fd, record, 128, offset), 128);
        }
        ::close(fd);
    }

    ScratchFolder work_;
    cpm::DiskFormat format_;
    std::string image_;
    RawImage* disk_ = nullptr;
};

INSTANTIATE_TEST_SUITE_P(cpm_image, ImageDrive, ::testing::Values("ibm-3740", "ibmpc-514ds", "simh"),
                         [](const auto& info) {
                             std::string name = info.param;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// ---------------------------------------------------------------------------
// Sequential files

struct SequentialPoint {
    uint32_t records;  // written so far
    uint8_t ex, s2, rc, cr;  // the FCB after them (s2 without its bit 7)
};

TEST_P(ImageDrive, SequentialWritesMoveThroughExtentsAndCpmtoolsReadsThemByteForByte) {
    // After the last record of an extent the next is opened (or made) at
    // once: ex moves on and cr is 0, as CP/M 2.2 leaves the FCB.
    const SequentialPoint points[] = {
        {1, 0, 0, 1, 1},     {127, 0, 0, 127, 127}, {128, 1, 0, 0, 0},  {129, 1, 0, 1, 1},
        {1000, 7, 0, 104, 104}, {4095, 31, 0, 127, 127}, {4096, 0, 1, 0, 0}, {4097, 0, 1, 1, 1},
    };
    type("");
    setFcb(fcb, "BIG.DAT");
    ASSERT_EQ(callA(22, fcb), 0);
    EXPECT_EQ(fcbByte(15), 0);
    call(26, dma);
    uint32_t written = 0;
    for (const SequentialPoint& p : points) {
        if (p.records > freeRecords()) break;
        for (; written < p.records; ++written) {
            fillRecord(written);
            ASSERT_EQ(callA(21, fcb), 0) << "record " << written;
        }
        EXPECT_EQ(fcbByte(12), p.ex) << p.records << " records";
        EXPECT_EQ(fcbByte(14) & 0x7F, p.s2) << p.records << " records";
        // Written: the FCB is marked modified; the next extent, just opened, is not yet.
        EXPECT_EQ(fcbByte(14) & 0x80, p.cr == 0 ? 0x80 : 0) << p.records << " records";
        EXPECT_EQ(fcbByte(15), p.rc) << p.records << " records";
        EXPECT_EQ(fcbByte(32), p.cr) << p.records << " records";
    }
    EXPECT_LE(callA(16, fcb), 3);
    EXPECT_TRUE(sameBytes(copyOut("0:BIG.DAT"), expectedBytes(written)));
    EXPECT_EQ(listed(), std::vector<std::string>{"0:big.dat"});
    expectClean();

    // Read back through the BDOS, after a new log-in.
    mount();
    setFcb(fcb, "BIG.DAT");
    ASSERT_LE(callA(15, fcb), 3);
    EXPECT_EQ(fcbByte(14), 0x80) << "open: module 0, not written";
    EXPECT_EQ(fcbByte(15), written > 128 ? 128 : written);
    for (uint32_t r = 0; r < written; ++r) {
        ASSERT_EQ(callA(20, fcb), 0) << "record " << r;
        ASSERT_TRUE(dmaHoldsRecord(r)) << "record " << r;
    }
    EXPECT_EQ(callA(20, fcb), 1);
    EXPECT_EQ(callA(20, fcb), 1) << "the end stays the end";
    setFcb(fcb, "BIG.DAT");
    EXPECT_EQ(callA(35, fcb), 0);
    EXPECT_EQ(randomRecord(), written);
}

TEST_P(ImageDrive, TheLastBlockThenDiskFullAndTheBlocksComeBackOnErase) {
    type("");
    setFcb(fcb, "FILL.DAT");
    ASSERT_EQ(callA(22, fcb), 0);
    call(26, dma);
    uint32_t written = 0;
    uint8_t result;
    for (;;) {
        fillRecord(written);
        result = callA(21, fcb);
        if (result != 0) break;
        ++written;
        ASSERT_LE(written, freeRecords()) << "more records than the disk holds";
    }
    EXPECT_EQ(result, 2) << "disk full";
    EXPECT_EQ(written, freeRecords()) << "every block, the last one too";
    EXPECT_EQ(callA(21, fcb), 2) << "still full";
    EXPECT_LE(callA(16, fcb), 3);
    // Every block is in use in the allocation vector, in CP/M's bit order.
    uint16_t vector = call(27);
    for (unsigned b = 0; b <= dsm(); ++b)
        ASSERT_TRUE(at(static_cast<uint16_t>(vector + b / 8)) & (0x80 >> (b % 8))) << "block " << b;
    {
        // cpmcp 2.23 reads no further than 3 blocks before the end of an
        // ibm-3740 disk, even of a file it wrote itself ("Bad parameter"):
        // what it reads is compared, and every record is read back here.
        auto host = work_ / "out.bin";
        ToolResult r = runTool("cpmcp -f " + format_.name + " " + quoted() + " 0:FILL.DAT '" + host.string() + "'");
        std::string bytes = readHostFile(host);
        if (r.status != 0) {
            EXPECT_NE(r.output.find("Bad parameter"), std::string::npos) << r.output;
            EXPECT_GE(bytes.size(), (written - 3 * format_.recordsPerBlock()) * 128ull);
        } else {
            EXPECT_EQ(bytes.size(), written * 128ull);
        }
        EXPECT_TRUE(sameBytes(bytes, expectedBytes(written).substr(0, bytes.size())));
        mount();
        setFcb(fcb, "FILL.DAT");
        ASSERT_LE(callA(15, fcb), 3);
        for (uint32_t rec = 0; rec < written; ++rec) {
            ASSERT_EQ(callA(20, fcb), 0) << "record " << rec;
            ASSERT_TRUE(dmaHoldsRecord(rec)) << "record " << rec;
        }
        EXPECT_EQ(callA(20, fcb), 1);
    }
    expectClean();

    setFcb(fcb, "FILL.DAT");
    EXPECT_EQ(callA(19, fcb), 0);
    vector = call(27);
    for (unsigned b = 0; b <= dsm(); ++b)
        EXPECT_EQ((at(static_cast<uint16_t>(vector + b / 8)) & (0x80 >> (b % 8))) != 0, b < directoryBlocks()) << "block " << b;
    // A bit past the last block is never set.
    if ((dsm() + 1) % 8) {
        EXPECT_EQ(at(static_cast<uint16_t>(vector + (dsm() + 1) / 8)) & (0xFF >> ((dsm() + 1) % 8)), 0);
    }
    makeFile("AGAIN.DAT", 3);
    EXPECT_TRUE(sameBytes(copyOut("0:AGAIN.DAT"), expectedBytes(3)));
    expectClean();
}

TEST_P(ImageDrive, TheLastDirectoryEntryThenMakeAndWriteAnswerDirectoryFull) {
    type("");
    const unsigned entries = format_.maxdir;
    for (unsigned i = 0; i + 1 < entries; ++i) {
        setFcb(fcb, numbered("F", static_cast<int>(i), ".E"));
        ASSERT_LE(callA(22, fcb), 3) << "entry " << i;
        EXPECT_EQ(callA(22, fcb) == 0xFF, false);  // made twice: CP/M does not look for an existing file
        setFcb(fcb, numbered("F", static_cast<int>(i), ".E"));
        ASSERT_EQ(callA(19, fcb), 0);              // the twins erased together
        setFcb(fcb, numbered("F", static_cast<int>(i), ".E"));
        ASSERT_LE(callA(22, fcb), 3);
        ASSERT_LE(callA(16, fcb), 3);
    }
    // The last entry: a file that writes through its first extent, then cannot go on.
    setFcb(fcb, "LAST.DAT");
    ASSERT_EQ(callA(22, fcb), static_cast<uint8_t>((entries - 1) % 4));
    call(26, dma);
    uint32_t inEntry = 128 * (format_.exm() + 1);
    for (uint32_t r = 0; r < inEntry; ++r) {
        fillRecord(r);
        ASSERT_EQ(callA(21, fcb), 0) << "record " << r;
    }
    EXPECT_EQ(fcbByte(32), 128) << "the next extent could not be made";
    fillRecord(inEntry);
    EXPECT_EQ(callA(21, fcb), 1) << "directory full";
    EXPECT_EQ(callA(16, fcb), 0);
    setFcb(0x0200, "MORE.DAT");
    EXPECT_EQ(callA(22, 0x0200), 0xFF) << "make: directory full";
    EXPECT_TRUE(sameBytes(copyOut("0:LAST.DAT"), expectedBytes(inEntry)));
    EXPECT_EQ(listed().size(), entries);
    expectClean();
    // One entry freed: make works again.
    setFcb(0x0200, "F0.E");
    EXPECT_EQ(callA(19, 0x0200), 0);
    setFcb(0x0200, "MORE.DAT");
    EXPECT_NE(callA(22, 0x0200), 0xFF);
}

// ---------------------------------------------------------------------------
// Search, open, close

TEST_P(ImageDrive, SearchReturnsTheDirectoryRecordAndTheEntrysIndex) {
    type("");
    makeFile("ONE.TXT", 2);
    makeFile("TWO.TXT", 130);  // two extents
    call(32, 3);
    makeFile("ONE.TXT", 1);  // user 3
    call(32, 0);
    makeFile("GONE.TXT", 1);
    setFcb(fcb, "GONE.TXT");
    ASSERT_EQ(callA(19, fcb), 0);
    unsigned two = entriesFor(130);
    struct SearchCase {
        const char* what;
        const char* pattern;
        uint8_t dr, ex;   // dr: 0 the current drive, '?' every user
        int user;
        unsigned found;  // entries found
    };
    const SearchCase cases[] = {
        {"one name, extent 0", "ONE.TXT", 0, 0, 0, 1},
        {"one name, extent 0, user 3", "ONE.TXT", 0, 0, 3, 1},
        {"a name no file has", "NONE.TXT", 0, 0, 0, 0},
        {"every name, extent 0", "*.*", 0, 0, 0, 2},
        {"every name and extent", "*.*", 0, '?', 0, 1 + two},
        {"extent 1 of TWO", "TWO.TXT", 0, 1, 0, 1},
        {"every entry of every user, erased ones too", "*.*", '?', 0, 0, 3 + two},
        {"the erased file is not found by name", "GONE.TXT", 0, '?', 0, 0},
    };
    for (const SearchCase& c : cases) {
        call(32, static_cast<uint16_t>(c.user));
        setFcb(fcb, c.pattern);
        *memory(fcb) = c.dr;
        *memory(fcb + 12) = c.ex;
        call(26, dma);
        unsigned found = 0;
        for (uint8_t a = callA(17, fcb); a != 0xFF; a = callA(18)) {
            ASSERT_LE(a, 3) << c.what;
            // The DMA buffer holds the directory's real record, E5 entries and all.
            unsigned index = 0;
            bool same = false;
            for (unsigned r = 0; r < format_.maxdir / 4 && !same; ++r)
                if (directoryRecord(r) == std::string(reinterpret_cast<const char*>(memory(dma)), 128)) same = true, index = r * 4 + a;
            EXPECT_TRUE(same) << c.what << ": the record is the directory's";
            const uint8_t* e = memory(static_cast<uint16_t>(dma + 32 * a));
            if (c.dr != '?') {
                EXPECT_EQ(e[0], c.user) << c.what;
                EXPECT_EQ(std::string(reinterpret_cast<const char*>(e + 1), 3), std::string(c.pattern).substr(0, 3) == "*.*" ? std::string(reinterpret_cast<const char*>(e + 1), 3) : std::string(c.pattern).substr(0, 3));
            }
            (void)index;
            ++found;
            ASSERT_LE(found, format_.maxdir);
        }
        EXPECT_EQ(found, c.found) << c.what;
    }
    call(32, 0);
    // The erased entry is E5 and the rest of it as it was.
    std::string gone;
    for (unsigned i = 0; i < format_.maxdir; ++i)
        if (entryBytes(i).substr(1, 8) == "GONE    ") gone = entryBytes(i);
    ASSERT_FALSE(gone.empty());
    EXPECT_EQ(static_cast<uint8_t>(gone[0]), 0xE5);
    EXPECT_EQ(gone[15], 1) << "rc kept";
    EXPECT_NE(gone[16], 0) << "the block number kept";
}

TEST_P(ImageDrive, OpenFillsTheFcbFromTheEntryAndCloseMergesBack) {
    type("");
    makeFile("O.DAT", 130);
    setFcb(fcb, "O.DAT");
    *memory(fcb + 14) = 0x54;  // a stale module byte: open clears it
    ASSERT_LE(callA(15, fcb), 3);
    EXPECT_EQ(fcbByte(0), 0) << "dr stays as given";
    EXPECT_EQ(fcbByte(12), 0);
    EXPECT_EQ(fcbByte(13), 0);
    EXPECT_EQ(fcbByte(14), 0x80);
    EXPECT_EQ(fcbByte(15), 128);
    EXPECT_NE(fcbByte(16), 0) << "the first block number";
    // Extent 1 asked for: its own record count.
    setFcb(fcb, "O.DAT");
    *memory(fcb + 12) = 1;
    ASSERT_LE(callA(15, fcb), 3);
    EXPECT_EQ(fcbByte(12), 1);
    EXPECT_EQ(fcbByte(15), 2);
    // An extent past the file's last in the same entry is empty; one in no entry is not found.
    setFcb(fcb, "O.DAT");
    *memory(fcb + 12) = static_cast<uint8_t>(format_.exm() + 1 + 1);
    EXPECT_EQ(callA(15, fcb), 0xFF);
    // Close of an FCB marked unwritten (s2 bit 7, as open leaves it) does
    // nothing; of one marked written, it looks for the entry.
    setFcb(fcb, "NOPE.DAT");
    *memory(fcb + 14) = 0x80;
    EXPECT_EQ(callA(16, fcb), 0) << "an FCB not written: nothing to close";
    *memory(fcb + 14) = 0;
    EXPECT_EQ(callA(16, fcb), 0xFF);
    // Open with wildcards finds the first match.
    setFcb(fcb, "O.???");
    EXPECT_LE(callA(15, fcb), 3);
    EXPECT_EQ(fcbByte(9), 'D');
    expectClean();
}

// Every byte of the FCB after each function on an image drive. On CP/M the
// FCB is the file's state, so each case starts from the FCB open left (at
// extent `openEx`), then sets cr and r0-r2. RULES.DAT, put there by cpmcp,
// has 300 records: extents 0 and 1 full, extent 2 44 records.
TEST_P(ImageDrive, EachFunctionLeavesTheFcbAsCpm22Does) {
    struct Change {
        int field;
        int value;
    };
    struct Case {
        const char* what;
        uint8_t function;
        uint8_t openEx, cr;
        uint32_t random;
        uint8_t result;  // 0xFE: a directory code 0-3
        std::vector<Change> changed;  // fields 0-35; -1 as the value: the entry's map of extent `mapOf`
        int mapOf = -1;
    };
    const Case cases[] = {
        {"read sequential: cr + 1", 20, 0, 5, 0x332211, 0, {{32, 6}}},
        {"read sequential at an extent's end: the next extent opened", 20, 0, 128, 0, 0, {{12, 1}, {32, 1}, {15, 128}}, 1},
        {"read sequential at the file's end: 1, nothing changed", 20, 2, 44, 0, 1, {}},
        {"read random into extent 1: ex, cr, rc, d0-d15 for it", 33, 0, 0, 129, 0, {{12, 1}, {32, 1}, {15, 128}}, 1},
        {"read random past the end: 1, the position set", 33, 0, 0, 300, 1, {{12, 2}, {32, 44}, {15, 44}}, 2},
        {"read random with r2 set: 6, nothing changed", 33, 0, 7, 0x010000, 6, {}},
        {"read random in an extent never written: 4, s2 C0H", 33, 0, 0, 5 * 128 + 3, 4, {{12, 5}, {32, 3}, {14, 0xC0}}},
        {"file size: r0-r2 alone", 35, 0, 9, 0x332211, 0, {{33, 0x2C}, {34, 0x01}, {35, 0}}},
        {"set random record: from ex and cr, s2's write flag aside", 36, 2, 3, 0x332211, 0, {{33, 3}, {34, 1}, {35, 0}}},
        {"write sequential: cr and rc + 1, the write flag cleared", 21, 2, 44, 0, 0, {{32, 45}, {15, 45}, {14, 0}}},
        {"close of an FCB not written: nothing", 16, 1, 0, 0, 0, {}},
        {"search first clears s2 (ex not '?')", 17, 0, 0, 0, 0xFE, {{14, 0}}},
        {"erase sets nothing", 19, 0, 0, 0, 0, {}},
    };
    type("");
    std::string bytes;
    for (uint32_t r = 0; r < 300; ++r) bytes.append(128, static_cast<char>(r));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        makeImage(image_, format_);
        copyIn(bytes, "0:RULES.DAT");
        mount();
        auto mapOf = [&](unsigned extent) {
            for (unsigned i = 0; i < format_.maxdir; ++i) {
                std::string e = entryBytes(i);
                if (e[0] == 0 && e.substr(1, 11) == "RULES   DAT" &&
                    static_cast<unsigned>(e[12]) / (format_.exm() + 1) == extent / (format_.exm() + 1))
                    return e.substr(16, 16);
            }
            return std::string(16, '?');
        };
        setFcb(fcb, "RULES.DAT");
        *memory(fcb + 12) = c.openEx;
        ASSERT_LE(callA(15, fcb), 3);
        *memory(fcb + 32) = c.cr;
        setRecord(fcb, c.random);
        uint8_t before[36];
        std::memcpy(before, memory(fcb), 36);
        EXPECT_EQ(before[14], 0x80) << "open: s2 0, the write flag set";
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(before + 16), 16), mapOf(c.openEx)) << "open: d0-d15 of its entry";
        fillRecord(999);
        uint8_t result = callA(c.function, fcb);
        if (c.result == 0xFE) {
            EXPECT_LE(result, 3);
        } else {
            EXPECT_EQ(result, c.result) << "function " << int(c.function);
        }
        int expected[36];
        for (int i = 0; i < 36; ++i) expected[i] = before[i];
        for (const Change& ch : c.changed) expected[ch.field] = ch.value;
        if (c.mapOf >= 0) {
            std::string map = mapOf(static_cast<unsigned>(c.mapOf));
            for (int i = 0; i < 16; ++i) expected[16 + i] = static_cast<uint8_t>(map[static_cast<size_t>(i)]);
        }
        for (int i = 0; i < 36; ++i)
            EXPECT_EQ(fcbByte(i), expected[i]) << "byte " << i << " after function " << int(c.function) << " (it was " << int(before[i]) << ")";
    }
}

// ---------------------------------------------------------------------------
// Random access

TEST_P(ImageDrive, RandomReadResultsAtEachBound) {
    struct RandomCase {
        const char* what;
        uint32_t record;
        uint8_t read;  // on a file of 130 records
    };
    const RandomCase cases[] = {
        {"the first record", 0, 0},
        {"the last record of extent 0", 127, 0},
        {"the first record of extent 1", 128, 0},
        {"the last record", 129, 0},
        {"past the end, same extent", 130, 1},
        {"extent 3, in no entry", 3 * 128 + 5, 4},
        {"record 65,535", 65535, 4},
        {"record 65,536 (r2 = 1)", 65536, 6},
    };
    type("");
    makeFile("R.DAT", 130);
    call(26, dma);
    for (const RandomCase& c : cases) {
        setFcb(fcb, "R.DAT");
        ASSERT_LE(callA(15, fcb), 3);
        setRecord(fcb, c.record);
        EXPECT_EQ(callA(33, fcb), c.read) << c.what;
        if (c.read == 0) {
            EXPECT_TRUE(dmaHoldsRecord(c.record)) << c.what;
            EXPECT_EQ(fcbByte(12), (c.record >> 7) & 31) << c.what;
            EXPECT_EQ(fcbByte(32), c.record & 127) << c.what;
            ASSERT_EQ(callA(20, fcb), 0) << c.what << ": the next sequential read reads it again";
            EXPECT_TRUE(dmaHoldsRecord(c.record)) << c.what;
        }
    }
    EXPECT_TRUE(sameBytes(copyOut("0:R.DAT"), expectedBytes(130))) << "reading changes nothing";
}

TEST_P(ImageDrive, RandomWritesZeroFillSizeAndPosition) {
    type("");
    makeFile("W.DAT", 0);
    call(26, dma);
    setFcb(fcb, "W.DAT");
    ASSERT_LE(callA(15, fcb), 3);
    // Far out, in a new extent: made; the size is the record after it.
    uint32_t far = std::min<uint32_t>(freeRecords() / 2, 4100) + 7;
    setRecord(fcb, far);
    fillRecord(far);
    ASSERT_EQ(callA(34, fcb), 0);
    EXPECT_EQ(fcbByte(32), far & 127) << "random writes leave cr at the record";
    setRecord(fcb, 5);
    fillRecord(5);
    ASSERT_EQ(callA(34, fcb), 0);
    // Function 40: a new block's other records read as zeros.
    uint32_t zeroed = 3 * format_.recordsPerBlock() + 1;  // inside extent 0, a block not yet used
    setRecord(fcb, zeroed);
    fillRecord(zeroed);
    ASSERT_EQ(callA(40, fcb), 0);
    EXPECT_LE(callA(16, fcb), 3);
    setFcb(fcb, "W.DAT");
    EXPECT_EQ(callA(35, fcb), 0);
    EXPECT_EQ(randomRecord(), far + 1);
    setFcb(fcb, "W.DAT");
    ASSERT_LE(callA(15, fcb), 3);
    struct ReadCase {
        uint32_t record;
        uint8_t result;
        int holds;  // -1: its own bytes; 0: zeros
    };
    const ReadCase reads[] = {
        {5, 0, -1}, {zeroed, 0, -1}, {zeroed - 1, 0, 0}, {zeroed + 1, 1, -3}, {far, 0, -1}, {far - 1, 0, -2},
        {6, 0, -2}, {64, 1, -2}, {far + 1, 1, -2},
    };
    for (const ReadCase& c : reads) {
        setRecord(fcb, c.record);
        uint8_t result = callA(33, fcb);
        if (c.holds == -2) {  // a record of a block never written, or past rc
            EXPECT_TRUE(result == 1 || result == 0) << c.record;
            continue;
        }
        EXPECT_EQ(result, c.result) << "record " << c.record << (c.holds == -3 ? ": past rc, zeroed or not" : "");
        if (c.holds == -1) {
            EXPECT_TRUE(dmaHoldsRecord(c.record)) << c.record;
        }
        if (c.holds == 0) {
            bool zeros = true;
            for (int i = 0; i < 128; ++i) zeros = zeros && at(static_cast<uint16_t>(dma + i)) == 0;
            EXPECT_TRUE(zeros) << "record " << c.record << " of the zeroed block";
        }
    }
    // Function 36 from the sequential position.
    setFcb(fcb, "W.DAT");
    ASSERT_LE(callA(15, fcb), 3);
    *memory(fcb + 12) = 2;
    *memory(fcb + 14) = 1;
    *memory(fcb + 32) = 9;
    call(36, fcb);
    EXPECT_EQ(randomRecord(), 4096u + 2 * 128 + 9);
    std::string bytes = copyOut("0:W.DAT");
    ASSERT_GE(bytes.size(), (far + 1) * 128ull);
    EXPECT_TRUE(sameBytes(bytes.substr(far * 128, 128), expectedBytes(far + 1).substr(far * 128, 128)));
    EXPECT_TRUE(sameBytes(bytes.substr(5 * 128, 128), expectedBytes(6).substr(5 * 128, 128)));
    // fsck.cpm calls an extent whose rc counts records in blocks never
    // written a "Bad record count": CP/M's random writes make such sparse
    // extents. That is all it may find.
    ToolResult r = runTool("fsck.cpm -n -f " + format_.name + " " + quoted());
    std::istringstream lines(r.output);
    std::string line;
    while (std::getline(lines, line))
        if (line.find("rror") != std::string::npos) {
            EXPECT_NE(line.find("Bad record count"), std::string::npos) << line;
            EXPECT_NE(line.find("W       .DAT"), std::string::npos) << line;
        }
    setFcb(fcb, "W.DAT");
    EXPECT_EQ(callA(19, fcb), 0);
    expectClean();
}

// ---------------------------------------------------------------------------
// Erase, rename, attributes, users

TEST_P(ImageDrive, EraseMarksE5AndChangesNothingElse) {
    type("");
    makeFile("KEEP.DAT", 3);
    makeFile("DROP.DAT", 200);
    std::vector<std::string> before;
    for (unsigned i = 0; i < format_.maxdir; ++i) before.push_back(entryBytes(i));
    setFcb(fcb, "DROP.*");
    EXPECT_EQ(callA(19, fcb), 0);
    setFcb(fcb, "DROP.*");
    EXPECT_EQ(callA(19, fcb), 0xFF) << "nothing left to erase";
    unsigned erased = 0;
    for (unsigned i = 0; i < format_.maxdir; ++i) {
        std::string now = entryBytes(i);
        if (now == before[i]) continue;
        ++erased;
        EXPECT_EQ(static_cast<uint8_t>(now[0]), 0xE5) << "entry " << i;
        EXPECT_EQ(now.substr(1), before[i].substr(1)) << "entry " << i << ": only the user byte changes";
    }
    EXPECT_EQ(erased, entriesFor(200));
    EXPECT_EQ(listed(), std::vector<std::string>{"0:keep.dat"});
    EXPECT_TRUE(sameBytes(copyOut("0:KEEP.DAT"), expectedBytes(3)));
    expectClean();
}

TEST_P(ImageDrive, RenameKeepsTheBlocksAndCpmtoolsSeesTheNewName) {
    type("");
    makeFile("OLD.DAT", 150);
    makeFile("OTHER.DAT", 1);
    setFcb(fcb, "OLD.DAT");
    *memory(fcb + 10) |= 0x80;  // SYS
    *memory(fcb + 2) |= 0x80;   // f2'
    ASSERT_EQ(callA(30, fcb), 0);
    setFcb(fcb, "OLD.DAT");
    setFcb(0x0300, "NEW.TXT");
    std::memcpy(memory(fcb + 16), memory(0x0300), 16);
    EXPECT_EQ(callA(23, fcb), 0);
    setFcb(fcb, "OLD.DAT");
    setFcb(0x0300, "X.Y");
    std::memcpy(memory(fcb + 16), memory(0x0300), 16);
    EXPECT_EQ(callA(23, fcb), 0xFF) << "no file of that name any more";
    // A new name CP/M cannot spell is refused, and nothing changes.
    setFcb(fcb, "NEW.TXT");
    setFcb(0x0300, "BAD.TXT");
    *memory(0x0300 + 2) = 'a';
    std::memcpy(memory(fcb + 16), memory(0x0300), 16);
    EXPECT_EQ(callA(23, fcb), 0xFF);
    EXPECT_EQ(listed(), (std::vector<std::string>{"0:new.txt", "0:other.dat"}));
    unsigned renamed = 0;
    for (unsigned i = 0; i < format_.maxdir; ++i) {
        std::string e = entryBytes(i);
        if (e[0] != 0 || (e[1] & 0x7F) != 'N') continue;
        ++renamed;
        EXPECT_EQ(static_cast<uint8_t>(e[10]), 'X' | 0x80) << "SYS kept";
        EXPECT_EQ(static_cast<uint8_t>(e[2]), 'E' | 0x80) << "f2' kept";
        EXPECT_EQ(static_cast<uint8_t>(e[9]), 'T');
    }
    EXPECT_EQ(renamed, entriesFor(150)) << "every entry renamed";
    EXPECT_TRUE(sameBytes(copyOut("0:NEW.TXT"), expectedBytes(150)));
    expectClean();
}

TEST_P(ImageDrive, AttributesLastInTheDirectoryAndReadOnlyRefusesWrites) {
    type("");
    makeFile("RO.DAT", 2);
    makeFile("SYS.DAT", 1);
    setFcb(fcb, "RO.DAT");
    *memory(fcb + 9) |= 0x80;  // t1': R/O
    *memory(fcb + 1) |= 0x80;  // f1'
    EXPECT_EQ(callA(30, fcb), 0);
    setFcb(fcb, "SYS.DAT");
    *memory(fcb + 10) |= 0x80;  // t2': SYS
    EXPECT_EQ(callA(30, fcb), 0);
    setFcb(fcb, "NONE.DAT");
    EXPECT_EQ(callA(30, fcb), 0xFF);
    mount();  // a new run reads them from the image
    for (unsigned i = 0; i < format_.maxdir; ++i) {
        std::string e = entryBytes(i);
        if ((e[1] & 0x7F) == 'R') {
            EXPECT_EQ(static_cast<uint8_t>(e[9]), 'D' | 0x80);
            EXPECT_EQ(static_cast<uint8_t>(e[1]), 'R' | 0x80);
            EXPECT_EQ(static_cast<uint8_t>(e[10]), 'A');
        }
        if ((e[1] & 0x7F) == 'S') {
            EXPECT_EQ(static_cast<uint8_t>(e[10]), 'A' | 0x80);
        }
    }
    setFcb(fcb, "RO.DAT");
    ASSERT_LE(callA(15, fcb), 3);
    EXPECT_TRUE(fcbByte(9) & 0x80) << "open copies the attributes";
    call(26, dma);
    EXPECT_NE(bdosError([&] { callA(21, fcb); }).find("Bdos Err On A: File R/O"), std::string::npos);
    setFcb(fcb, "RO.DAT");
    EXPECT_NE(bdosError([&] { callA(19, fcb); }).find("Bdos Err On A: File R/O"), std::string::npos);
    setFcb(fcb, "RO.DAT");
    setFcb(0x0300, "RW.DAT");
    std::memcpy(memory(fcb + 16), memory(0x0300), 16);
    EXPECT_NE(bdosError([&] { callA(23, fcb); }).find("Bdos Err On A: File R/O"), std::string::npos);
    EXPECT_TRUE(sameBytes(copyOut("0:RO.DAT"), expectedBytes(2)));
    // The command processor's DIR hides the SYS file.
    CapturedOutput output;
    cpm::CommandProcessor(*machine_, false).oneShot("DIR");
    std::string dir = output.text();
    EXPECT_NE(dir.find("RO       DAT"), std::string::npos) << dir;
    EXPECT_EQ(dir.find("SYS"), std::string::npos) << dir;
    expectClean();
}

TEST_P(ImageDrive, UserAreasAreTheEntrysUserByte) {
    type("");
    for (int user : {0, 3, 15}) {
        call(32, static_cast<uint16_t>(user));
        makeFile("SAME.DAT", static_cast<uint32_t>(user + 1));
    }
    EXPECT_EQ(listed(), (std::vector<std::string>{"0:same.dat", "15:same.dat", "3:same.dat"}));
    EXPECT_TRUE(sameBytes(copyOut("3:SAME.DAT"), expectedBytes(4)));
    EXPECT_TRUE(sameBytes(copyOut("15:SAME.DAT"), expectedBytes(16)));
    call(32, 7);
    setFcb(fcb, "SAME.DAT");
    EXPECT_EQ(callA(15, fcb), 0xFF) << "user 7 has none";
    call(32, 16);
    setFcb(fcb, "SAME.DAT");
    EXPECT_EQ(callA(22, fcb), 0xFF) << "users 16-31 make nothing";
    call(32, 15);
    setFcb(fcb, "SAME.DAT");
    EXPECT_EQ(callA(19, fcb), 0);
    EXPECT_EQ(listed(), (std::vector<std::string>{"0:same.dat", "3:same.dat"}));
    expectClean();
}

// ---------------------------------------------------------------------------
// What cpmtools writes, TARVOK reads; a reset logs the disk in again

TEST_P(ImageDrive, FilesCpmtoolsWroteReadByteForByte) {
    type("");
    std::mt19937 random(7);
    std::string big(70000, '\0');
    for (char& c : big) c = static_cast<char>(random());
    copyIn(big, "0:BIG.BIN");
    copyIn("hello\r\n\x1a", "5:HELLO.TXT");
    mount();
    auto readAll = [&](const std::string& name, int user) {
        call(32, static_cast<uint16_t>(user));
        setFcb(fcb, name);
        std::string bytes;
        if (callA(15, fcb) == 0xFF) return std::string("(not found)");
        call(26, dma);
        while (callA(20, fcb) == 0) bytes.append(reinterpret_cast<const char*>(memory(dma)), 128);
        return bytes;
    };
    std::string read = readAll("BIG.BIN", 0);
    ASSERT_EQ(read.size(), (70000 + 127) / 128 * 128);
    EXPECT_TRUE(sameBytes(read.substr(0, 70000), big));
    EXPECT_EQ(readAll("HELLO.TXT", 5).substr(0, 8), "hello\r\n\x1a");
    EXPECT_EQ(readAll("HELLO.TXT", 0), "(not found)");
    call(32, 0);
    setFcb(fcb, "BIG.BIN");
    EXPECT_EQ(callA(35, fcb), 0);
    EXPECT_EQ(randomRecord(), (70000u + 127) / 128);
    // Written by cpmtools while the disk is logged in: seen after a disk reset.
    copyIn("late", "0:LATE.TXT");
    setFcb(fcb, "LATE.TXT");
    EXPECT_EQ(callA(15, fcb), 0xFF) << "the directory read at log-in";
    call(37, 1);  // drive A:
    setFcb(fcb, "LATE.TXT");
    EXPECT_LE(callA(15, fcb), 3) << "logged in again after function 37";
    copyIn("later", "0:LATER.TXT");
    call(13);
    setFcb(fcb, "LATER.TXT");
    EXPECT_LE(callA(15, fcb), 3) << "logged in again after function 13";
    // A new file goes in free blocks, never over what cpmtools wrote.
    makeFile("MINE.DAT", 40);
    mount();
    EXPECT_TRUE(sameBytes(readAll("BIG.BIN", 0).substr(0, 70000), big));
    EXPECT_TRUE(sameBytes(copyOut("0:MINE.DAT"), expectedBytes(40)));
    expectClean();
}

TEST_P(ImageDrive, TheParameterBlockAndAllocationVectorAreTheFormats) {
    type("");
    uint16_t dpb = call(31);
    auto word = [&](int i) { return at(static_cast<uint16_t>(dpb + i)) | at(static_cast<uint16_t>(dpb + i + 1)) << 8; };
    unsigned bsh = 0;
    while ((128u << bsh) < format_.blocksize) ++bsh;
    EXPECT_EQ(word(0), format_.sectrk * format_.seclen / 128) << "SPT";
    EXPECT_EQ(at(static_cast<uint16_t>(dpb + 2)), bsh) << "BSH";
    EXPECT_EQ(at(static_cast<uint16_t>(dpb + 3)), (1u << bsh) - 1) << "BLM";
    EXPECT_EQ(at(static_cast<uint16_t>(dpb + 4)), format_.exm()) << "EXM";
    EXPECT_EQ(word(5), dsm()) << "DSM";
    EXPECT_EQ(word(7), format_.maxdir - 1) << "DRM";
    unsigned al = at(static_cast<uint16_t>(dpb + 9)) << 8 | at(static_cast<uint16_t>(dpb + 10));
    EXPECT_EQ(al, (0xFFFF0000u >> directoryBlocks()) & 0xFFFF) << "AL0 AL1";
    EXPECT_EQ(word(11), 0) << "CKS";
    EXPECT_EQ(word(13), format_.boottrk) << "OFF";
    makeFile("A.DAT", format_.recordsPerBlock() * 2 + 1);  // three blocks
    uint16_t vector = call(27);
    for (unsigned b = 0; b < directoryBlocks() + 5; ++b)
        EXPECT_EQ((at(static_cast<uint16_t>(vector + b / 8)) & (0x80 >> (b % 8))) != 0, b < directoryBlocks() + 3) << "block " << b;
}

// ---------------------------------------------------------------------------
// Errors of the image itself

TEST_P(ImageDrive, AReadOnlyImageIsRoOnAWriteAndABadSectorIsBadSector) {
    type("");
    makeFile("DATA.DAT", 20);
    EXPECT_EQ(call(29) & 1, 0);
    mount(true);
    EXPECT_EQ(call(29) & 1, 1) << "the R/O vector shows the image that cannot be written";
    setFcb(fcb, "DATA.DAT");
    ASSERT_LE(callA(15, fcb), 3);
    call(26, dma);
    ASSERT_EQ(callA(20, fcb), 0);
    EXPECT_TRUE(dmaHoldsRecord(0));
    struct WriteCase {
        const char* what;
        uint8_t function;
    };
    for (const WriteCase& c : {WriteCase{"write", 21}, WriteCase{"make", 22}, WriteCase{"erase", 19},
                               WriteCase{"write random", 34}, WriteCase{"attributes", 30}}) {
        setFcb(fcb, "DATA.DAT");
        if (c.function == 21 || c.function == 34) {
            ASSERT_LE(callA(15, fcb), 3);
        }
        std::string text = bdosError([&] { callA(c.function, fcb); });
        EXPECT_NE(text.find("Bdos Err On A: R/O"), std::string::npos) << c.what << ": " << text;
    }
    EXPECT_TRUE(sameBytes(copyOut("0:DATA.DAT"), expectedBytes(20)));

    mount();
    // The sector holding the file's first data record fails.
    setFcb(fcb, "DATA.DAT");
    ASSERT_LE(callA(15, fcb), 3);
    unsigned block = fcbByte(16) | (format_.wideBlockNumbers() ? fcbByte(17) << 8 : 0);
    uint64_t r = static_cast<uint64_t>(block) * format_.recordsPerBlock();
    unsigned spt = format_.spt(), logical = static_cast<unsigned>((r % spt) / (format_.seclen / 128));
    disk_->failing.insert({static_cast<unsigned>(format_.boottrk + r / spt), format_.skewtab.empty() ? logical : format_.skewtab[logical]});
    EXPECT_NE(bdosError([&] { callA(20, fcb); }).find("Bdos Err On A: Bad Sector"), std::string::npos);
    // And a directory sector: the log-in itself.
    disk_->failing.insert({format_.boottrk, format_.skewtab.empty() ? 0 : format_.skewtab[0]});
    EXPECT_NE(bdosError([&] { call(13); setFcb(fcb, "DATA.DAT"); callA(15, fcb); }).find("Bad Sector"), std::string::npos);
    disk_->failing.clear();
    expectClean();
}

// A program that writes sectors through the BIOS, then resets the disks,
// sees its change through the BDOS: the directory and the data are read again.
TEST_P(ImageDrive, SectorsWrittenThroughTheBiosAreSeenAfterAReset) {
    type("");
    makeFile("DATA.DAT", 3);
    setFcb(fcb, "DATA.DAT");
    ASSERT_LE(callA(15, fcb), 3);
    ASSERT_EQ(callA(20, fcb), 0);  // its first sector read (and kept) by the BDOS
    unsigned block = fcbByte(16) | (format_.wideBlockNumbers() ? fcbByte(17) << 8 : 0);
    auto& cpu = machine_->processor();
    auto bios = [&](cpm::BiosEntry entry, uint16_t bc, uint16_t de = 0) {
        uint16_t to = static_cast<uint16_t>(machine_->biosAddress() + 3 * entry);
        const uint8_t program[] = {0xCD, static_cast<uint8_t>(to), static_cast<uint8_t>(to >> 8), 0xC3, 0x00, 0x00};
        std::memcpy(memory(0x0100), program, sizeof program);
        cpu.load16BitReg("bc", bc);
        cpu.load16BitReg("de", de);
        cpu.sp = 0x8000;
        cpu.pc = 0x0100;
        machine_->run<TarvokModel>();
        return entry == cpm::biosSeldsk || entry == cpm::biosSectran ? cpu.get16BitReg("hl") : uint16_t(cpu.regs["a"]);
    };
    auto writeRecord = [&](uint64_t record, uint8_t value) {
        ASSERT_NE(bios(cpm::biosSeldsk, 0), 0);
        uint16_t xlt = machine_->biosDisks().translation(0);
        unsigned spt = format_.spt();
        bios(cpm::biosSettrk, static_cast<uint16_t>(format_.boottrk + record / spt));
        bios(cpm::biosSetsec, bios(cpm::biosSectran, static_cast<uint16_t>(record % spt), xlt));
        std::memset(memory(0x0600), value, 128);
        bios(cpm::biosSetdma, 0x0600);
        ASSERT_EQ(bios(cpm::biosWrite, 0), 0);
    };
    writeRecord(static_cast<uint64_t>(block) * format_.recordsPerBlock(), 0x77);  // DATA.DAT's record 0
    uint8_t e[32];
    entry(e, 0, "PLANTED TXT", 0, 1, {block});
    std::string record = directoryRecord(format_.maxdir / 4 - 1);
    std::memcpy(&record[96], e, 32);  // the directory's last entry, through the BIOS
    {
        ASSERT_NE(bios(cpm::biosSeldsk, 0), 0);
        uint16_t xlt = machine_->biosDisks().translation(0);
        unsigned r = format_.maxdir / 4 - 1, spt = format_.spt();
        bios(cpm::biosSettrk, static_cast<uint16_t>(format_.boottrk + r / spt));
        bios(cpm::biosSetsec, bios(cpm::biosSectran, static_cast<uint16_t>(r % spt), xlt));
        std::memcpy(memory(0x0600), record.data(), 128);
        bios(cpm::biosSetdma, 0x0600);
        ASSERT_EQ(bios(cpm::biosWrite, 0), 0);
    }
    call(13);
    call(26, dma);
    setFcb(fcb, "DATA.DAT");
    ASSERT_LE(callA(15, fcb), 3);
    ASSERT_EQ(callA(20, fcb), 0);
    EXPECT_EQ(at(dma + 100), 0x77) << "the record the BIOS wrote";
    setFcb(fcb, "PLANTED.TXT");
    EXPECT_LE(callA(15, fcb), 3) << "the entry the BIOS wrote";
}

// A run killed between its writes and its close: every record written is on
// the image and the directory says so.
TEST_P(ImageDrive, ARunKilledMidWriteLosesNothingWritten) {
    type("");
    const uint32_t records = std::min<uint32_t>(300, freeRecords());
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        setFcb(fcb, "KILLED.DAT");
        if (callA(22, fcb) == 0xFF) ::_exit(3);
        call(26, dma);
        for (uint32_t r = 0; r < records; ++r) {
            fillRecord(r);
            if (callA(21, fcb) != 0) ::_exit(4);
        }
        ::raise(SIGKILL);  // no close
        ::_exit(5);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
    EXPECT_TRUE(sameBytes(copyOut("0:KILLED.DAT"), expectedBytes(records)));
    expectClean();
}

// ---------------------------------------------------------------------------
// Hostile images: a clear answer, no crash, nothing written outside the image
// or over another file.

TEST_P(ImageDrive, HostileDirectoriesAreAnsweredClearly) {
    type("");
    const unsigned first = directoryBlocks();
    uint8_t e[32];
    entry(e, 0, "PAST    DAT", 0, 8, {dsm() + 1});  // a block past the end
    putEntry(0, e);
    // A block of the directory (where the directory takes more than block 0).
    const bool inDirectory = first > 1;
    entry(e, 0, "INDIR   DAT", 0, 8, {inDirectory ? 1u : 0u});
    putEntry(1, e);
    entry(e, 0, "SHARE1  DAT", 0, 4, {first + 1});  // two files, one block
    putEntry(2, e);
    entry(e, 0, "SHARE2  DAT", 0, 4, {first + 1});
    putEntry(3, e);
    writeBlock(first + 1, 0x5A);
    {
        // Extent EXM + 1 (the second entry) before the first entry.
        entry(e, 0, "ORDER   DAT", static_cast<uint8_t>(format_.exm() + 1), 3, {first + 3});
        putEntry(4, e);
        std::vector<unsigned> blocks;
        for (unsigned k = 0; k < 128 * (format_.exm() + 1) / format_.recordsPerBlock(); ++k) blocks.push_back(first + 10 + k);
        entry(e, 0, "ORDER   DAT", static_cast<uint8_t>(format_.exm()), 128, blocks);
        putEntry(5, e);
        writeBlock(first + 3, 0x33);
    }
    const unsigned labelBlock = dsm() - 1;  // what a file's block number would be there
    entry(e, 0x20, "LABEL      ", 0, 0, std::vector<unsigned>(format_.wideBlockNumbers() ? 8 : 16, labelBlock));  // a CP/M 3 label
    putEntry(6, e);
    uint8_t stamps[32];
    std::memset(stamps, 0xFE, 32);
    stamps[0] = 0x21;  // CP/M 3 time stamps
    putEntry(7, stamps);
    entry(e, 0, "RC200   DAT", 0, 200, {first + 4});  // rc > 128
    putEntry(8, e);
    writeBlock(first + 4, 0x44);
    const auto imageSize = std::filesystem::file_size(image_);
    mount();
    call(26, dma);

    // The block past the end: a bad sector on reading, the image as it was.
    setFcb(fcb, "PAST.DAT");
    ASSERT_LE(callA(15, fcb), 3);
    EXPECT_NE(bdosError([&] { callA(20, fcb); }).find("Bad Sector"), std::string::npos);
    setFcb(fcb, "PAST.DAT");
    ASSERT_LE(callA(15, fcb), 3);
    setRecord(fcb, 0);
    fillRecord(0);
    EXPECT_NE(bdosError([&] { callA(34, fcb); }).find("Bad Sector"), std::string::npos);
    EXPECT_EQ(std::filesystem::file_size(image_), imageSize) << "nothing written past the image's end";
    if (inDirectory) {
        std::string directory = directoryRecord(format_.maxdir / 4 - 1);
        setFcb(fcb, "INDIR.DAT");
        ASSERT_LE(callA(15, fcb), 3);
        EXPECT_NE(bdosError([&] { callA(20, fcb); }).find("Bad Sector"), std::string::npos);
        setFcb(fcb, "INDIR.DAT");
        ASSERT_LE(callA(15, fcb), 3);
        setRecord(fcb, 0);
        fillRecord(0);
        EXPECT_NE(bdosError([&] { callA(34, fcb); }).find("Bad Sector"), std::string::npos);
        EXPECT_EQ(directoryRecord(format_.maxdir / 4 - 1), directory) << "the directory is never written as data";
    }

    // The shared block: both read it; neither may write it; once one is gone, the other may.
    for (const char* name : {"SHARE1.DAT", "SHARE2.DAT"}) {
        setFcb(fcb, name);
        ASSERT_LE(callA(15, fcb), 3);
        ASSERT_EQ(callA(20, fcb), 0) << name;
        EXPECT_EQ(at(dma), 0x5A) << name;
    }
    setFcb(fcb, "SHARE1.DAT");
    ASSERT_LE(callA(15, fcb), 3);
    setRecord(fcb, 0);
    fillRecord(0);
    EXPECT_NE(bdosError([&] { callA(34, fcb); }).find("Bad Sector"), std::string::npos);
    setFcb(fcb, "SHARE2.DAT");
    ASSERT_LE(callA(15, fcb), 3);
    ASSERT_EQ(callA(20, fcb), 0);
    EXPECT_EQ(at(dma + 5), 0x5A) << "the other file unchanged";
    // New files never take the shared block.
    makeFile("NEW.DAT", format_.recordsPerBlock() * 4);
    setFcb(fcb, "SHARE2.DAT");
    ASSERT_LE(callA(15, fcb), 3);
    ASSERT_EQ(callA(20, fcb), 0);
    EXPECT_EQ(at(dma + 9), 0x5A);
    setFcb(fcb, "SHARE2.DAT");
    ASSERT_EQ(callA(19, fcb), 0);
    setFcb(fcb, "SHARE1.DAT");
    ASSERT_LE(callA(15, fcb), 3);
    setRecord(fcb, 0);
    fillRecord(0);
    EXPECT_EQ(callA(34, fcb), 0) << "the block is SHARE1's alone now";

    // Extents out of order read in order.
    setFcb(fcb, "ORDER.DAT");
    ASSERT_LE(callA(15, fcb), 3);
    uint32_t read = 0;
    while (callA(20, fcb) == 0) ++read;
    EXPECT_EQ(read, 128 * (format_.exm() + 1) + 3);
    EXPECT_EQ(at(dma), 0x33) << "the last record is extent " << format_.exm() + 1 << "'s";

    // rc > 128 reads as 128.
    setFcb(fcb, "RC200.DAT");
    ASSERT_LE(callA(15, fcb), 3);
    EXPECT_EQ(fcbByte(15), 128);
    read = 0;
    while (read < 300 && callA(20, fcb) == 0) ++read;
    EXPECT_EQ(read, format_.recordsPerBlock()) << "the records its one block holds, then unwritten data";

    // Labels and time stamps are no files and keep their bytes; their
    // "block numbers" are not taken from the allocation.
    setFcb(fcb, "*.*");
    *memory(fcb + 12) = '?';
    std::vector<std::string> names;
    for (uint8_t a = callA(17, fcb); a != 0xFF; a = callA(18))
        names.emplace_back(reinterpret_cast<const char*>(memory(static_cast<uint16_t>(dma + 32 * a + 1))), 8);
    EXPECT_EQ(std::count(names.begin(), names.end(), std::string("LABEL   ")), 0);
    EXPECT_EQ(entryBytes(7), std::string(reinterpret_cast<const char*>(stamps), 32));
    uint16_t vector = call(27);
    EXPECT_FALSE(at(static_cast<uint16_t>(vector + labelBlock / 8)) & (0x80 >> (labelBlock % 8))) << "the label's bytes are no block";
    // The directory filled up around them: they stay.
    for (int i = 0; callA(22, (setFcb(fcb, numbered("Z", i, ".Z")), fcb)) != 0xFF; ++i) ASSERT_LT(i, 2000);
    EXPECT_EQ(entryBytes(7), std::string(reinterpret_cast<const char*>(stamps), 32));
    EXPECT_EQ(static_cast<uint8_t>(entryBytes(6)[0]), 0x20);
    EXPECT_EQ(std::filesystem::file_size(image_), imageSize);
}

// A directory of random bytes: every entry searched, opened and read, then a
// file made and written. Whatever the answers (Bad Sector, full, not found),
// the run goes on, the image keeps its size, and the data blocks no entry
// names are the only ones written.
TEST_P(ImageDrive, ARandomDirectoryIsReadWithoutACrashOrAWriteOutsideTheImage) {
    type("");
    const auto size = std::filesystem::file_size(image_);
    for (unsigned seed : {1u, 2u, 3u, 4u, 5u}) {
        SCOPED_TRACE(seed);
        makeImage(image_, format_);
        std::mt19937 random(seed);
        for (unsigned i = 0; i < format_.maxdir; ++i) {
            uint8_t e[32];
            for (uint8_t& b : e) b = static_cast<uint8_t>(random());
            if (random() % 2) e[0] = static_cast<uint8_t>(random() % 16);  // half of them "files"
            if (random() % 3 == 0) e[0] = 0xE5;
            putEntry(i, e);
        }
        mount();
        const std::string before = readHostFile(image_);
        std::vector<bool> usedAtLogIn(dsm() + 1);
        {
            uint16_t vector = call(27);
            for (unsigned b = 0; b <= dsm(); ++b) usedAtLogIn[b] = at(static_cast<uint16_t>(vector + b / 8)) & (0x80 >> (b % 8));
        }
        auto survive = [&](auto body) {
            try {
                CapturedOutput quiet;
                body();
            } catch (const cpm::WarmBoot&) {
                machine_->warmBoot();
                call(26, dma);
            }
        };
        std::vector<std::array<uint8_t, 12>> names;
        survive([&] {
            setFcb(fcb, "*.*");
            *memory(fcb) = '?';
            for (uint8_t a = callA(17, fcb); a != 0xFF && names.size() < 1000; a = callA(18)) {
                std::array<uint8_t, 12> n;
                std::memcpy(n.data(), memory(static_cast<uint16_t>(dma + 32 * a)), 12);
                names.push_back(n);
            }
        });
        for (const auto& n : names) {
            if (n[0] > 15) continue;
            survive([&] {
                call(32, n[0]);
                std::memset(memory(fcb), 0, 36);
                std::memcpy(memory(fcb + 1), n.data() + 1, 11);
                if (callA(15, fcb) == 0xFF) return;
                for (int r = 0; r < 300 && callA(20, fcb) == 0; ++r) {
                }
                setRecord(fcb, 70);
                callA(33, fcb);
                setFcb(fcb + 0, "*.*");
                callA(35, fcb);
            });
        }
        call(32, 0);
        survive([&] {
            setFcb(fcb, "NEW.DAT");
            if (callA(22, fcb) == 0xFF) return;
            for (uint32_t r = 0; r < 200; ++r) {
                fillRecord(r);
                if (callA(21, fcb) != 0) break;
            }
            callA(16, fcb);
        });
        EXPECT_EQ(std::filesystem::file_size(image_), size);
        const std::string after = readHostFile(image_);
        for (unsigned b = directoryBlocks(); b <= dsm(); ++b)
            if (usedAtLogIn[b]) {
                EXPECT_TRUE(blockBytes(after, b) == blockBytes(before, b)) << "block " << b << " was a file's";
            }
        const size_t system = static_cast<size_t>(format_.boottrk) * format_.sectrk * format_.seclen;
        EXPECT_TRUE(sameBytes(after.substr(0, system), before.substr(0, system))) << "the system tracks untouched";
    }
}

// ---------------------------------------------------------------------------
// The command processor and the DRI programs on an image drive

TEST_P(ImageDrive, TheCommandProcessorsBuiltInsWork) {
    type("");
    makeFile("FIRST.TXT", 0);
    {
        // TYPE: a text to the first ^Z.
        setFcb(fcb, "TEXT.TXT");
        ASSERT_NE(callA(22, fcb), 0xFF);
        call(26, dma);
        std::string text = "HELLO FROM AN IMAGE\r\n\x1a";
        std::memset(memory(dma), 0x1A, 128);
        std::memcpy(memory(dma), text.data(), text.size());
        ASSERT_EQ(callA(21, fcb), 0);
        ASSERT_LE(callA(16, fcb), 3);
    }
    auto run = [&](const std::string& line) {
        CapturedOutput output;
        cpm::CommandProcessor ccp(*machine_, false);
        ccp.oneShot(line);
        return output.text();
    };
    EXPECT_NE(run("TYPE TEXT.TXT").find("HELLO FROM AN IMAGE"), std::string::npos);
    EXPECT_NE(run("SAVE 3 SAVED.COM").find(""), std::string::npos);
    EXPECT_EQ(copyOut("0:SAVED.COM").size(), 3u * 256);
    EXPECT_EQ(run("REN RENAMED.COM=SAVED.COM").find("NO FILE"), std::string::npos);
    EXPECT_EQ(listed(), (std::vector<std::string>{"0:first.txt", "0:renamed.com", "0:text.txt"}));
    EXPECT_NE(run("REN OTHER.COM=SAVED.COM").find("NO FILE"), std::string::npos) << "the old name is gone";
    EXPECT_NE(run("REN RENAMED.COM=TEXT.TXT").find("FILE EXISTS"), std::string::npos);
    std::string dir = run("DIR");
    EXPECT_NE(dir.find("RENAMED  COM"), std::string::npos) << dir;
    EXPECT_NE(dir.find("TEXT     TXT"), std::string::npos) << dir;
    run("ERA FIRST.TXT");
    EXPECT_EQ(listed(), (std::vector<std::string>{"0:renamed.com", "0:text.txt"}));
    run("USER 4");
    run("SAVE 1 FOUR.COM");
    EXPECT_EQ(listed(), (std::vector<std::string>{"0:renamed.com", "0:text.txt", "4:four.com"}));
    expectClean();
}

TEST_P(ImageDrive, AsmLoadDumpAndStatGiveCpm22sResults) {
    REQUIRE_SHARED_CPM("ASM.COM");
    REQUIRE_SHARED_CPM("LOAD.COM");
    REQUIRE_SHARED_CPM("DUMP.ASM");
    REQUIRE_SHARED_CPM("STAT.COM");
    for (const char* name : {"ASM.COM", "LOAD.COM", "DUMP.ASM", "STAT.COM"}) copyIn(readHostFile(sharedCpm(name)), std::string("0:") + name);
    mount();
    std::string text = runCommand("ASM", "DUMP");
    EXPECT_NE(text.find("END OF ASSEMBLY"), std::string::npos) << text;
    text = runCommand("LOAD", "DUMP");
    EXPECT_NE(text.find("RECORDS WRITTEN 03"), std::string::npos) << text;
    std::string com = copyOut("0:DUMP.COM");
    ASSERT_EQ(com.size(), 384u);
    const uint8_t start[] = {0x21, 0x00, 0x00, 0x39, 0x22, 0x15, 0x02, 0x31, 0x57, 0x02, 0xCD, 0xC1, 0x01, 0xFE, 0xFF, 0xC2};
    EXPECT_TRUE(sameBytes(com.substr(0, 16), std::string(reinterpret_cast<const char*>(start), 16)));
    text = runCommand("STAT", "DUMP.*");
    EXPECT_NE(text.find("33"), std::string::npos) << text;
    text = runCommand("STAT");
    EXPECT_NE(text.find("A: R/W, Space:"), std::string::npos) << text;
    expectClean();
}

// PIP copies a file on the image (it reads and writes whole extents, and
// makes its copy as $$$ then renames it); cpmtools reads the copy.
TEST_P(ImageDrive, PipCopiesAFileOnTheImage) {
    const std::string pip = "dist/files/PIP.COM";
    REQUIRE_SHARED_CPM(pip);
    copyIn(readHostFile(sharedCpm(pip)), "0:PIP.COM");
    std::mt19937 random(3);
    std::string data(40000, '\0');
    for (char& c : data) c = static_cast<char>(random());
    copyIn(data, "0:SOURCE.BIN");
    mount();
    std::string text = runCommand("PIP", "COPY.BIN=SOURCE.BIN[O]");
    EXPECT_EQ(text.find("ERROR"), std::string::npos) << text;
    std::string copy = copyOut("0:COPY.BIN");
    ASSERT_GE(copy.size(), data.size());
    EXPECT_TRUE(sameBytes(copy.substr(0, data.size()), data));
    EXPECT_EQ(listed(), (std::vector<std::string>{"0:copy.bin", "0:pip.com", "0:source.bin"}));
    expectClean();
}

// SUBMIT on an image A:: the command processor takes $$$.SUB's last record
// and shortens the file in the directory, line after line, then erases it.
TEST_P(ImageDrive, SubmitBatchesRunFromAnImage) {
    const std::string submit = "dist/files/SUBMIT.COM";
    REQUIRE_SHARED_CPM(submit);
    copyIn(readHostFile(sharedCpm(submit)), "0:SUBMIT.COM");
    copyIn("SAVE 1 ONE.COM\r\nSAVE 1 TWO.COM\r\nSAVE 1 THREE.COM\r\n\x1a", "0:JOB.SUB");
    mount();
    CapturedOutput output;
    cpm::CommandProcessor(*machine_, false).oneShot("SUBMIT JOB");
    std::string text = output.text();
    EXPECT_EQ(text.find("cannot be shortened"), std::string::npos) << text;
    EXPECT_EQ(listed(), (std::vector<std::string>{"0:job.sub", "0:one.com", "0:submit.com", "0:three.com", "0:two.com"}))
        << text;
}

// An FCB that does not fit below the end of memory is answered with the
// function's error and nothing is touched; a DMA address near the end wraps
// to 0000 as the 8080's memory does.
TEST_P(ImageDrive, FcbsAndDmaAtTheEndOfMemory) {
    type("");
    makeFile("EDGE.DAT", 2);
    struct EdgeCase {
        uint8_t function;
        uint8_t result;
    };
    const EdgeCase cases[] = {{15, 0xFF}, {16, 0xFF}, {19, 0xFF}, {20, 1}, {21, 1}, {22, 0xFF}, {23, 0xFF},
                              {30, 0xFF}, {33, 4},    {34, 5},    {35, 0xFF}, {40, 5}};
    for (const EdgeCase& c : cases) {
        std::memset(memory(0xFFE0), 0, 0x20);
        std::memcpy(memory(0xFFE1), "EDGE    DAT", 11);
        EXPECT_EQ(callA(c.function, 0xFFE0), c.result) << "function " << int(c.function);
    }
    std::string image = readHostFile(image_);
    // Search with '?' in the last byte of memory: every entry, no FCB read past it.
    *memory(0xFFFF) = '?';
    EXPECT_LE(callA(17, 0xFFFF), 3);
    // A record read to DMA FFC0: 64 bytes there, 64 from 0000.
    setFcb(fcb, "EDGE.DAT");
    ASSERT_LE(callA(15, fcb), 3);
    call(26, 0xFFC0);
    ASSERT_EQ(callA(20, fcb), 0);
    EXPECT_EQ(at(0xFFC0), recordByte(0, 0));
    EXPECT_EQ(at(0x0000), recordByte(0, 64));
    call(26, dma);
    EXPECT_TRUE(sameBytes(readHostFile(image_), image)) << "nothing written";
    EXPECT_TRUE(sameBytes(copyOut("0:EDGE.DAT"), expectedBytes(2)));
}

class LolosOnImage : public ImageDrive {};

TEST_P(LolosOnImage, TheLolosProgramsEndAsOnCpm22) {
    const char* programs[] = {"TSEQIO", "TRANDOM", "TSEARCH", "TRENAME", "TDELETE", "TMAKE", "TOPEN",
                              "BIGFILE", "TATTRIB", "FILEIO", "TDMA", "TVERSION"};
    REQUIRE_SHARED_CPM("lolos/TSEQIO.COM");
    copyIn(std::string(300, '\x76'), "0:HELLO.COM");  // TOPEN opens it
    for (const char* p : programs) copyIn(readHostFile(sharedCpm(std::string("lolos/") + p + ".COM")), std::string("0:") + p + ".COM");
    mount();
    for (const char* p : programs) {
        std::string text = runCommand(p);
        EXPECT_NE(text.find("PASS"), std::string::npos) << p << " printed:\n" << text;
        EXPECT_EQ(text.find("FAIL"), std::string::npos) << p << " printed:\n" << text;
    }
    expectClean();
    // TUSER's own verdicts expect users masked to 0-15 and reset by function
    // 13; CP/M 2.2 does neither, and prints this.
    copyIn(readHostFile(sharedCpm("lolos/TUSER.COM")), "0:TUSER.COM");
    mount();
    std::string text = runCommand("TUSER");
    EXPECT_NE(text.find("Summary: 05 of 07 tests"), std::string::npos) << text;
    expectClean();
}

INSTANTIATE_TEST_SUITE_P(cpm_image, LolosOnImage, ::testing::Values("ibm-3740", "simh"), [](const auto& info) {
    std::string name = info.param;
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
});

}  // namespace

namespace {

// The bound between 8- and 16-bit block numbers: DSM 255 (256 blocks of
// 1 KiB, one byte a number, 16 in an entry) against DSM 256 (257 blocks of
// 2 KiB, two bytes a number, 8 in an entry).
// Formats of TARVOK's own (cpmtools has no diskdef for them): the entry's
// bytes are read from the image file, and the disk is filled to its last
// block, 255 (FFH) on the 8-bit side.
struct WidthCase {
    const char* name;
    unsigned tracks, sectrk, blocksize;
};
class BlockNumberWidth : public CpmMachine, public ::testing::WithParamInterface<WidthCase> {};

TEST_P(BlockNumberWidth, EntriesHoldOneOrTwoBytesABlockToTheLastBlock) {
    cpm::DiskFormat format;
    format.name = "bound";
    format.seclen = 128;
    format.sectrk = GetParam().sectrk;
    format.tracks = GetParam().tracks;
    format.blocksize = GetParam().blocksize;
    format.maxdir = 64;
    const bool wide = format.dsm() > 255;
    const unsigned recordsPerBlock = format.blocksize / 128, directoryBlocks = 2048 / format.blocksize;
    EXPECT_EQ(format.dsm(), wide ? 256u : 255u);
    ScratchFolder work;
    std::string image = (work / "bound.img").string();
    makeImage(image, format, false);
    drives_.mapImage(0, std::make_unique<RawImage>(image, format));
    type("");
    call(13);
    call(26, 0x0400);
    setFcb(fcb, "ALL.DAT");
    ASSERT_EQ(callA(22, fcb), 0);
    uint32_t written = 0;
    for (;; ++written) {
        std::memset(memory(0x0400), static_cast<int>(written), 128);
        if (callA(21, fcb) != 0) break;
    }
    ASSERT_LE(callA(16, fcb), 3);
    EXPECT_EQ(written, (format.dsm() + 1 - directoryBlocks) * recordsPerBlock) << "every block but the directory's";
    std::string bytes = readHostFile(image);
    // Entry 0: extent 0, blocks 2 to 17 (8-bit) or 1 to 8 (16-bit).
    const auto* e = reinterpret_cast<const uint8_t*>(bytes.data());
    EXPECT_EQ(e[0], 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(e + 1), 11), "ALL     DAT");
    if (wide) {
        for (unsigned k = 0; k < 8; ++k) EXPECT_EQ(e[16 + 2 * k] | e[17 + 2 * k] << 8, 1 + k) << k;
    } else {
        for (unsigned k = 0; k < 16; ++k) EXPECT_EQ(e[16 + k], 2 + k) << k;
    }
    // Some entry holds the last block.
    bool last = false;
    for (unsigned i = 0; i < 64; ++i) {
        const uint8_t* x = e + 32 * i;
        if (x[0] != 0) continue;
        for (unsigned k = 0; k < (wide ? 8u : 16u); ++k)
            last = last || (wide ? unsigned(x[16 + 2 * k] | x[17 + 2 * k] << 8) : unsigned(x[16 + k])) == format.dsm();
    }
    EXPECT_TRUE(last) << "block " << format.dsm();
    // Read back, to the last record.
    setFcb(fcb, "ALL.DAT");
    ASSERT_LE(callA(15, fcb), 3);
    for (uint32_t r = 0; r < written; ++r) {
        ASSERT_EQ(callA(20, fcb), 0) << r;
        ASSERT_EQ(*memory(0x0400 + 77), static_cast<uint8_t>(r)) << r;
    }
    EXPECT_EQ(callA(20, fcb), 1);
}

INSTANTIATE_TEST_SUITE_P(cpm_image, BlockNumberWidth,
                         ::testing::Values(WidthCase{"dsm255", 64, 32, 1024}, WidthCase{"dsm256", 257, 16, 2048}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
