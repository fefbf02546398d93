// Disk formats and raw images: the diskdefs reader (every field by name, the
// broken definitions, the bounds of a CP/M 2.2 format), the built-in formats,
// the disk parameter block and skew they imply, and a raw image's sectors,
// its lock and its refusals.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cpm/formats.hpp"
#include "cpm/image.hpp"

namespace {

using cpm::DiskFormat;

// Owns one uniquely named folder for the life of a test. The constructor makes it and the
// destructor removes it with its contents, so an object must outlive the images opened in it, and
// a copy would name the same folder and delete it twice.
class Scratch {
public:
    Scratch() {
        // mkdtemp writes the name it chose over the six X's, so the pattern has to be a writable
        // local array and not a string literal.
        char pattern[] = "/tmp/tarvok-disk-XXXXXX";
        // Throwing from the constructor means the destructor does not run, so a failed mkdtemp
        // leads to no removal of a folder that was not made.
        if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
        path_ = pattern;
    }
    ~Scratch() {
        // The error_code overload reports a failed removal here instead of throwing, which in a
        // destructor would end the whole test program.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    // Gives the path as a new string. Its c_str() lasts until the end of the full expression, long
    // enough for a call's argument; a pointer that is kept longer needs a named string behind it.
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// The unnamed stream is destroyed at the end of the statement, which flushes and closes the file,
// so the bytes are there for the next open. Writing a std::string keeps embedded zero bytes, which
// the container headers below depend on.
void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Returns the file's bytes unchanged. A file that cannot be opened gives an empty string and no
// error; CpmtoolsOwnFileReadsWhole relies on that to tell that the system has no diskdefs.
std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// The two definitions differ on purpose: the first uses skew, an offset in tracks and a libdsk
// name, the second a skew table, an offset in K and upper-case keywords. A keyword stored in the
// wrong field, or a value carried over from the first definition to the second, shows as a
// mismatch.
TEST(Diskdefs, EveryFieldIsReadBackByName) {
    const char* text =
        "# a comment line\n"
        "diskdef first\n"
        "  seclen 512      # a comment after a value\n"
        "  tracks 160\n"
        "  sectrk 9\n"
        "  blocksize 2048\n"
        "  maxdir 128\n"
        "  skew 2\n"
        "  boottrk 4\n"
        "  offset 3trk\n"
        "  logicalextents 4\n"
        "  sides outback\n"
        "  os 3\n"
        "  libdsk:format pcw720\n"
        "end\n"
        "\n"
        "diskdef second\n"
        "\tseclen 128\n"
        "\ttracks 77\n"
        "\tsectrk 10\n"
        "\tblocksize 1024\n"
        "\tmaxdir 64\n"
        "\tskewtab 1,4,7,0,3,6,9,2,5,8\n"
        "\tboottrk 2\n"
        "\toffset 11K\n"
        "\tOS p2dos\n"
        "\tdatarate DD\n"
        "\tdirblks 2\n"
        "\tFM NO\n"
        "end\n";
    cpm::Diskdefs defs = cpm::parseDiskdefs(text, "test");
    // The text after << is evaluated only when the expectation fails, so front() is not called on
    // an empty list. The same pattern is used further down.
    EXPECT_TRUE(defs.errors.empty()) << defs.errors.front();
    // Fatal, because the references below index both entries.
    ASSERT_EQ(defs.formats.size(), 2u);
    const DiskFormat& a = defs.formats[0];
    EXPECT_EQ(a.name, "first");
    EXPECT_EQ(a.seclen, 512u);
    EXPECT_EQ(a.tracks, 160u);
    EXPECT_EQ(a.sectrk, 9u);
    EXPECT_EQ(a.blocksize, 2048u);
    EXPECT_EQ(a.maxdir, 128u);
    EXPECT_EQ(a.skew, 2u);
    // The reader expands skew into a table. With skew 2 and 9 sectors it steps 0, 2, 4, 6, 8, then
    // 10 wraps to 1 and goes on 3, 5, 7.
    EXPECT_EQ(a.skewtab, (std::vector<unsigned>{0, 2, 4, 6, 8, 1, 3, 5, 7}));
    EXPECT_EQ(a.boottrk, 4u);
    // An offset in trk is turned into bytes with the definition's own geometry: 3 tracks of 9
    // sectors of 512 bytes make 13824.
    EXPECT_EQ(a.offset, 3u * 9 * 512);
    EXPECT_EQ(a.logicalExtents, 4u);
    // "sides outback" shows up as two heads; the second definition has no sides line and is
    // expected to have one.
    EXPECT_EQ(a.heads, 2u);
    EXPECT_EQ(a.os, "3");
    EXPECT_EQ(a.libdskFormat, "pcw720");
    const DiskFormat& b = defs.formats[1];
    EXPECT_EQ(b.name, "second");
    EXPECT_EQ(b.seclen, 128u);
    EXPECT_EQ(b.tracks, 77u);
    EXPECT_EQ(b.sectrk, 10u);
    EXPECT_EQ(b.blocksize, 1024u);
    EXPECT_EQ(b.maxdir, 64u);
    // With a skewtab the skew field stays 0 and the table is kept as written, its sectors counted
    // from 0.
    EXPECT_EQ(b.skew, 0u);
    EXPECT_EQ(b.skewtab, (std::vector<unsigned>{1, 4, 7, 0, 3, 6, 9, 2, 5, 8}));
    EXPECT_EQ(b.boottrk, 2u);
    EXPECT_EQ(b.offset, 11u * 1024);
    // The keyword was written OS in capitals, so this also shows that keywords are matched without
    // regard to case. The datarate and FM lines have no field checked here; it is enough that they
    // raise no error.
    EXPECT_EQ(b.os, "p2dos");
    EXPECT_EQ(b.heads, 1u);
    EXPECT_TRUE(b.libdskFormat.empty());
}

// Each broken definition is left out with its line and reason; the good one
// after it is still read.
TEST(Diskdefs, BrokenDefinitionsAreLeftOutWithTheirLine) {
    struct Case {
        const char* body;
        const char* why;
    };
    const Case cases[] = {
        {"  seclen abc\n", "seclen abc: not a whole number"},
        {"  seclen -128\n", "seclen -128"},
        {"  seclen 128 256\n", "is not a keyword and one value"},
        {"  colour blue\n", "unknown keyword colour"},
        {"  skewtab 1,,2\n", "skewtab 1,,2"},
        {"  offset 12Q\n", "offset 12Q"},
        {"  os 4\n", "os 4"},
        {"  sides 3\n", "sides 3"},
        {"", "it gives no seclen"},
    };
    for (const Case& c : cases) {
        // Builds a bad definition with one fault followed by a good one. A seclen line is added
        // only if the body has text but no seclen of its own, so that "colour blue" is refused for
        // its keyword and not for a missing seclen.
        std::string text = std::string("diskdef bad\n") + c.body +
                           (std::string(c.body).find("seclen") == std::string::npos && *c.body ? "  seclen 128\n" : "") +
                           "  tracks 77\n  sectrk 26\n  blocksize 1024\n  maxdir 64\n  boottrk 2\nend\n"
                           "diskdef good\n  seclen 128\n  tracks 77\n  sectrk 26\n  blocksize 1024\n"
                           "  maxdir 64\n  boottrk 2\nend\n";
        // The empty body stands for a definition that lacks seclen altogether. The text is rebuilt
        // with a tracks line alone, and the good definition is carried over from where it starts
        // in the first text.
        if (*c.body == '\0') text = std::string("diskdef bad\n  tracks 77\nend\n") + text.substr(text.find("diskdef good"));
        cpm::Diskdefs defs = cpm::parseDiskdefs(text, "defs");
        // One error per broken definition: after the first fault the reader must not go on to
        // complain about the lines left before its end.
        ASSERT_EQ(defs.errors.size(), 1u) << c.body;
        EXPECT_NE(defs.errors[0].find("defs:1: diskdef bad left out"), std::string::npos) << defs.errors[0];
        EXPECT_NE(defs.errors[0].find(c.why), std::string::npos) << defs.errors[0];
        ASSERT_EQ(defs.formats.size(), 1u) << c.body;
        EXPECT_EQ(defs.formats[0].name, "good");
    }
    // A definition without its end, and text outside any definition.
    cpm::Diskdefs open = cpm::parseDiskdefs("diskdef x\n  seclen 128\n", "d");
    // A definition still open when the text ends is reported rather than silently dropped or
    // accepted.
    ASSERT_EQ(open.errors.size(), 1u);
    EXPECT_NE(open.errors[0].find("no end"), std::string::npos);
    cpm::Diskdefs stray = cpm::parseDiskdefs("seclen 128\n", "d");
    // A keyword before any diskdef line is an error of its own, told with the line it stands on.
    ASSERT_EQ(stray.errors.size(), 1u);
    EXPECT_NE(stray.errors[0].find("d:1:"), std::string::npos);
}

// The system's own diskdefs (cpmtools) read without a complaint, and its
// ibm-3740 is the built-in one.
TEST(Diskdefs, CpmtoolsOwnFileReadsWhole) {
    std::string text = readFile(cpm::systemDiskdefs);
    if (text.empty()) GTEST_SKIP() << cpm::systemDiskdefs << " is absent (cpmtools is not installed)";
    cpm::Diskdefs defs = cpm::parseDiskdefs(text, cpm::systemDiskdefs);
    EXPECT_TRUE(defs.errors.empty()) << defs.errors.front();
    // A floor, not the exact count, which depends on the installed cpmtools. It catches a reader
    // that stops early without reporting an error.
    EXPECT_GT(defs.formats.size(), 100u);
    // Holds the built-in formats to the system's definitions, matched by name. Comparing skewtab
    // compares the finished sector order, so a skew in the file has to expand to the same table as
    // the built-in one.
    for (const DiskFormat& builtin : cpm::builtinFormats()) {
        auto it = std::find_if(defs.formats.begin(), defs.formats.end(), [&](const DiskFormat& f) { return f.name == builtin.name; });
        ASSERT_NE(it, defs.formats.end()) << builtin.name;
        EXPECT_EQ(it->seclen, builtin.seclen) << builtin.name;
        EXPECT_EQ(it->tracks, builtin.tracks) << builtin.name;
        EXPECT_EQ(it->sectrk, builtin.sectrk) << builtin.name;
        EXPECT_EQ(it->blocksize, builtin.blocksize) << builtin.name;
        EXPECT_EQ(it->maxdir, builtin.maxdir) << builtin.name;
        EXPECT_EQ(it->boottrk, builtin.boottrk) << builtin.name;
        EXPECT_EQ(it->skewtab, builtin.skewtab) << builtin.name;
    }
}

// The bounds of a CP/M 2.2 format, each on both sides.
TEST(DiskFormats, BoundsAreCheckedOnBothSides) {
    // A valid format from which the cases depart by one change or a few. It has 75 data tracks of
    // 26 sectors of 128 bytes, 249600 bytes, which is 243 whole blocks of 1K.
    DiskFormat base;
    base.name = "t";
    base.seclen = 128, base.tracks = 77, base.sectrk = 26, base.blocksize = 1024, base.maxdir = 64, base.boottrk = 2;
    struct Case {
        const char* what;
        // The lambdas capture nothing, so they convert to plain function pointers and the table
        // needs no std::function.
        void (*change)(DiskFormat&);
        bool good;
    };
    // The limits in numbers: 516 entries of 32 bytes are 16512 bytes, a 17th 1K block, while AL0
    // and AL1 have 16 bits. 16384 tracks of 16 sectors of 512 bytes are 65536 blocks of 2K; one
    // more track passes what a 16-bit block number reaches. With 1K blocks the limit is 256, as
    // the block numbers must fit a byte. In the whole-disk case one data track of 80 sectors is
    // exactly 10 blocks, so dirblks 10 would leave none for files.
    const Case cases[] = {
        {"seclen 128", [](DiskFormat& f) { f.seclen = 128; }, true},
        {"seclen 64", [](DiskFormat& f) { f.seclen = 64; }, false},
        {"seclen 1024", [](DiskFormat& f) { f.seclen = 1024, f.blocksize = 4096; }, true},
        {"seclen 2048", [](DiskFormat& f) { f.seclen = 2048, f.blocksize = 4096; }, false},
        {"seclen 384", [](DiskFormat& f) { f.seclen = 384; }, false},
        {"blocksize 1024", [](DiskFormat& f) { f.blocksize = 1024; }, true},
        {"blocksize 512", [](DiskFormat& f) { f.blocksize = 512; }, false},
        {"blocksize 16384", [](DiskFormat& f) { f.tracks = 2000, f.sectrk = 64, f.blocksize = 16384, f.maxdir = 1024; }, true},
        {"blocksize 32768", [](DiskFormat& f) { f.tracks = 2000, f.sectrk = 64, f.blocksize = 32768, f.maxdir = 1024; }, false},
        {"blocksize 3072", [](DiskFormat& f) { f.blocksize = 3072; }, false},
        {"boottrk tracks-1", [](DiskFormat& f) { f.boottrk = 76; }, true},
        {"boottrk tracks", [](DiskFormat& f) { f.boottrk = 77; }, false},
        {"maxdir 4", [](DiskFormat& f) { f.maxdir = 4; }, true},
        {"maxdir 0", [](DiskFormat& f) { f.maxdir = 0; }, false},
        {"maxdir 62", [](DiskFormat& f) { f.maxdir = 62; }, false},
        {"directory in 16 blocks", [](DiskFormat& f) { f.maxdir = 512; }, true},
        {"directory in 17 blocks", [](DiskFormat& f) { f.maxdir = 516; }, false},
        {"65536 blocks", [](DiskFormat& f) { f.seclen = 512, f.tracks = 16384, f.sectrk = 16, f.blocksize = 2048, f.boottrk = 0; }, true},
        {"65537 blocks", [](DiskFormat& f) { f.seclen = 512, f.tracks = 16385, f.sectrk = 16, f.blocksize = 2048, f.boottrk = 0; }, false},
        {"256 blocks of 1K", [](DiskFormat& f) { f.sectrk = 1, f.tracks = 2 + 2048; }, true},
        {"257 blocks of 1K", [](DiskFormat& f) { f.sectrk = 1, f.tracks = 2 + 2056; }, false},
        {"sectrk 0", [](DiskFormat& f) { f.sectrk = 0; }, false},
        {"skewtab a permutation", [](DiskFormat& f) { f.sectrk = 4, f.tracks = 300, f.skewtab = {2, 0, 3, 1}; }, true},
        {"skewtab a sector twice", [](DiskFormat& f) { f.sectrk = 4, f.tracks = 300, f.skewtab = {2, 0, 2, 1}; }, false},
        {"skewtab too short", [](DiskFormat& f) { f.sectrk = 4, f.tracks = 300, f.skewtab = {2, 0, 1}; }, false},
        {"skewtab past the track", [](DiskFormat& f) { f.sectrk = 4, f.tracks = 300, f.skewtab = {2, 0, 4, 1}; }, false},
        // dirblks: at least the blocks maxdir's entries fill (2 here), at most 16.
        {"dirblks 2", [](DiskFormat& f) { f.dirblks = 2; }, true},
        {"dirblks 1", [](DiskFormat& f) { f.dirblks = 1; }, false},
        {"dirblks 16", [](DiskFormat& f) { f.dirblks = 16; }, true},
        {"dirblks 17", [](DiskFormat& f) { f.dirblks = 17; }, false},
        {"dirblks the whole disk", [](DiskFormat& f) { f.tracks = 3, f.sectrk = 80, f.dirblks = 10; }, false},
        // logicalextents: a power of two, at most what an entry's block numbers reach.
        {"logicalextents 1 of 1K blocks", [](DiskFormat& f) { f.logicalExtents = 1; }, true},
        {"logicalextents 2 of 1K blocks", [](DiskFormat& f) { f.logicalExtents = 2; }, false},
        {"logicalextents 2 of 2K blocks", [](DiskFormat& f) { f.blocksize = 2048, f.logicalExtents = 2; }, true},
        {"logicalextents 4 of 2K blocks", [](DiskFormat& f) { f.blocksize = 2048, f.logicalExtents = 4; }, false},
        {"logicalextents 3 of 4K blocks", [](DiskFormat& f) { f.blocksize = 4096, f.logicalExtents = 3; }, false},
        {"logicalextents 16 of 16K blocks", [](DiskFormat& f) { f.tracks = 600, f.blocksize = 16384, f.logicalExtents = 16; }, true},
    };
    for (const Case& c : cases) {
        // Works on a fresh copy, so that one case's change does not reach the next.
        DiskFormat f = base;
        c.change(f);
        std::string error;
        EXPECT_EQ(cpm::checkFormat(f, error), c.good) << c.what << ": " << error;
        // A refusal has to name the format, here the base's name t, because the reader of the
        // message may have several drives with different formats.
        if (!c.good) {
            EXPECT_NE(error.find("disk format t: "), std::string::npos) << c.what;
        }
    }
}

// The disk parameter blocks the built-in formats imply, field by field, as
// the CP/M 2.2 BIOSes of those disks have them (ibm-3740: DISKDEF 0,1,26,6,1024,243,64,64,2).
TEST(DiskFormats, ParameterBlocksOfTheBuiltInFormats) {
    struct Case {
        const char* name;
        unsigned spt, bsh, blm, exm, dsm, drm, al0, al1, off;
        uint64_t bytes;
    };
    // For ibm-3740, 243 blocks give DSM 242, and 64 entries of 32 bytes fill two 1K blocks, the
    // top two bits of AL0, C0H. For simh, 2K blocks numbered in 16 bits leave 8 numbers per entry,
    // 16K, so EXM is 0. For nshd8 the same 8 numbers of 8K blocks reach 64K, four extents, so EXM
    // is 3.
    const Case cases[] = {
        {"ibm-3740", 26, 3, 7, 0, 242, 63, 0xC0, 0x00, 2, 256256},
        {"ibm-8ds", 32, 3, 7, 0, 155, 63, 0xC0, 0x00, 1, 163840},
        {"simh", 32, 4, 15, 0, 495, 255, 0xF0, 0x00, 6, 1040384},
        {"4mb-hd", 32, 4, 15, 0, 2047, 255, 0xF0, 0x00, 0, 4194304},
        {"nshd8", 64, 6, 63, 3, 1023, 255, 0x80, 0x00, 0, 8388608},
        {"sdcard", 256, 6, 63, 3, 1019, 255, 0x80, 0x00, 1, 8388608},
    };
    for (const Case& c : cases) {
        DiskFormat f;
        std::string error;
        ASSERT_TRUE(cpm::findFormat(c.name, f, error, nullptr)) << error;
        auto b = cpm::dpbBytes(f, false);
        // The block is compared as the bytes a CP/M program would see, with its words low byte
        // first: SPT at 0, DSM at 5, DRM at 7, CKS at 11 and OFF at 13. SPT counts 128-byte
        // records, not the disk's own sectors.
        EXPECT_EQ(b[0] | b[1] << 8, c.spt) << c.name;
        EXPECT_EQ(b[2], c.bsh) << c.name;
        EXPECT_EQ(b[3], c.blm) << c.name;
        EXPECT_EQ(b[4], c.exm) << c.name;
        EXPECT_EQ(b[5] | b[6] << 8, c.dsm) << c.name;
        EXPECT_EQ(b[7] | b[8] << 8, c.drm) << c.name;
        EXPECT_EQ(b[9], c.al0) << c.name;
        EXPECT_EQ(b[10], c.al1) << c.name;
        EXPECT_EQ(b[11] | b[12] << 8, 0) << c.name;  // a fixed disk: no check vector
        EXPECT_EQ(b[13] | b[14] << 8, c.off) << c.name;
        EXPECT_EQ(f.bytes(), c.bytes) << c.name;
        auto removable = cpm::dpbBytes(f, true);
        // A removable disk has one check byte for each directory record of four entries: DRM 63
        // means 64 entries and a check vector of 16 bytes.
        EXPECT_EQ(removable[11] | removable[12] << 8, (c.drm + 1) / 4) << c.name;
    }
}

// "dirblks" and "logicalextents" as cpmtools reads them: the directory's
// blocks in AL0/AL1 and the extent mask (Kaypro II keeps 4 blocks for 64
// entries; NigDos's entries hold one extent where their 16 block numbers
// would reach two).
TEST(DiskFormats, DirblksAndLogicalExtentsShapeTheParameterBlock) {
    const char* text =
        "diskdef kpii\n seclen 512\n tracks 40\n sectrk 10\n blocksize 1024\n maxdir 64\n dirblks 4\n skew 0\n boottrk 1\nend\n"
        "diskdef kpiv\n seclen 512\n tracks 80\n sectrk 10\n blocksize 2048\n maxdir 64\n dirblks 2\n skew 0\n boottrk 1\nend\n"
        "diskdef nigdos\n seclen 512\n tracks 84\n sectrk 10\n blocksize 2048\n maxdir 128\n skew 1\n boottrk 0\n logicalextents 1\nend\n"
        "diskdef wide\n seclen 256\n tracks 80\n sectrk 32\n blocksize 4096\n maxdir 128\n boottrk 1\n logicalextents 1\nend\n"
        "diskdef plain\n seclen 512\n tracks 84\n sectrk 10\n blocksize 2048\n maxdir 128\n boottrk 0\nend\n";
    struct Case {
        const char* name;
        unsigned dirblks, logicalExtents, directoryBlocks, exm, al0, al1;
    };
    // The entries of kpii fill two 1K blocks, but its dirblks asks for four, hence F0H. An entry
    // of kpiv holds 16 numbers of 2K blocks, 32K or two extents, hence EXM 1; nigdos has the same
    // block size but logicalextents 1 brings EXM down to 0. The 4K blocks of wide would give EXM 3
    // without its logicalextents line.
    const Case cases[] = {
        {"kpii", 4, 0, 4, 0, 0xF0, 0x00},
        {"kpiv", 2, 0, 2, 1, 0xC0, 0x00},
        {"nigdos", 0, 1, 2, 0, 0xC0, 0x00},
        {"wide", 0, 1, 1, 0, 0x80, 0x00},
        {"plain", 0, 0, 2, 1, 0xC0, 0x00},  // neither given: what maxdir fills, what the entry holds
    };
    cpm::Diskdefs defs = cpm::parseDiskdefs(text, "t");
    ASSERT_TRUE(defs.errors.empty()) << defs.errors.front();
    // The loop pairs cases and formats by position, so the counts must agree before it indexes and
    // the definitions must stay in the order of the table.
    ASSERT_EQ(defs.formats.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const DiskFormat& f = defs.formats[i];
        ASSERT_EQ(f.name, c.name);
        std::string error;
        EXPECT_TRUE(cpm::checkFormat(f, error)) << error;
        // The field stays 0 when the definition does not give it. directoryBlocks() and the
        // parameter block work out the real number from maxdir, so code that needs the count
        // should ask the method and not read the field.
        EXPECT_EQ(f.dirblks, c.dirblks) << c.name;
        EXPECT_EQ(f.logicalExtents, c.logicalExtents) << c.name;
        EXPECT_EQ(f.directoryBlocks(), c.directoryBlocks) << c.name;
        auto b = cpm::dpbBytes(f, true);
        EXPECT_EQ(b[4], c.exm) << c.name;
        EXPECT_EQ(b[9], c.al0) << c.name;
        EXPECT_EQ(b[10], c.al1) << c.name;
    }
}

// cpmtools' skew rule gives the IBM 3740's table of DRI's sample BIOS (skew 6).
TEST(DiskFormats, SkewSixIsTheIbm3740Table) {
    // DRI's table counts sectors from 1 and skewTable from 0, hence the + 1 below. Steps of 6 go
    // 0, 6, 12, 18, 24, then 30 wraps to 4. After 20 the step lands on 0, which is taken, so the
    // next free sector, 1, follows; it is the 2 in the table.
    const unsigned dri[26] = {1, 7, 13, 19, 25, 5, 11, 17, 23, 3, 9, 15, 21, 2, 8, 14, 20, 26, 6, 12, 18, 24, 4, 10, 16, 22};
    auto table = cpm::skewTable(26, 6);
    ASSERT_EQ(table.size(), 26u);
    for (unsigned i = 0; i < 26; ++i) EXPECT_EQ(table[i] + 1, dri[i]) << i;
    EXPECT_EQ(cpm::skewTable(5, 5), (std::vector<unsigned>{0, 1, 2, 3, 4}));  // every step lands on a taken one
}

// An unknown name must produce a message that helps: the name asked for and the list of known
// formats. Since the name comes from the user, its length and bytes are limited before it goes
// into the message.
TEST(DiskFormats, UnknownNamesListTheKnownOnes) {
    DiskFormat f;
    std::string error;
    EXPECT_FALSE(cpm::findFormat("no-such-disk", f, error, nullptr));
    EXPECT_NE(error.find("unknown disk format 'no-such-disk'"), std::string::npos) << error;
    // The space in front ties the match to the start of a listed name, so a name that merely ends
    // another one does not count.
    for (const DiskFormat& b : cpm::builtinFormats()) EXPECT_NE(error.find(" " + b.name), std::string::npos) << b.name;
    // A long or binary name is not echoed.
    EXPECT_FALSE(cpm::findFormat(std::string(100000, 'x'), f, error, nullptr));
    EXPECT_NE(error.find("(a name of 100000 bytes)"), std::string::npos);
    // Well above the list of known names and far below the 100000 bytes asked for, so an echoed
    // name would break it.
    EXPECT_LT(error.size(), 4000u);
    EXPECT_FALSE(cpm::findFormat(std::string("a\x1b[2Jb"), f, error, nullptr));
    EXPECT_EQ(error.find('\x1b'), std::string::npos);
    // The size alone: 256,256 bytes and no other.
    EXPECT_TRUE(cpm::formatForSize(256256, f, error));
    EXPECT_EQ(f.name, "ibm-3740");
    // One byte to either side of the right size, an empty file, and 8388608 bytes, which nshd8 and
    // sdcard share. A size that fits two formats must be refused with a hint to name one, since a
    // wrong guess would misplace the directory.
    for (uint64_t bytes : {uint64_t(256255), uint64_t(256257), uint64_t(0), uint64_t(8388608)}) {
        EXPECT_FALSE(cpm::formatForSize(bytes, f, error)) << bytes;
        EXPECT_NE(error.find("--format=X:NAME"), std::string::npos) << error;
    }
}

// A diskdefs file's own definition wins over the built-in one of that name;
// its broken definition is refused with its line, not replaced by a built-in one.
TEST(DiskFormats, TheDiskdefsFileComesFirst) {
    Scratch dir;
    writeFile(dir / "defs",
              "diskdef ibm-3740\n seclen 256\n tracks 77\n sectrk 13\n blocksize 2048\n maxdir 64\n boottrk 1\nend\n"
              "diskdef simh\n seclen 100\n tracks 1\n sectrk 1\n blocksize 1024\n maxdir 64\n boottrk 0\nend\n"
              "diskdef broken\n seclen x\nend\n");
    DiskFormat f;
    std::string error;
    // The file's ibm-3740 has 256-byte sectors and the built-in one 128, so seclen tells which of
    // the two was taken.
    ASSERT_TRUE(cpm::findFormat("ibm-3740", f, error, (dir / "defs").c_str())) << error;
    EXPECT_EQ(f.seclen, 256u);
    // This definition parses without fault but breaks the bounds that checkFormat keeps. It is
    // still the one that counts: falling back to the built-in simh would open the disk with a
    // geometry the user did not write.
    EXPECT_FALSE(cpm::findFormat("simh", f, error, (dir / "defs").c_str()));
    EXPECT_NE(error.find("seclen 100"), std::string::npos) << error;
    EXPECT_FALSE(cpm::findFormat("broken", f, error, (dir / "defs").c_str()));
    EXPECT_NE(error.find(":17: diskdef broken left out"), std::string::npos) << error;
    ASSERT_TRUE(cpm::findFormat("nshd8", f, error, (dir / "defs").c_str())) << error;  // built in
    // A diskdefs file that does not exist is no error; the built-in format answers, as its
    // 128-byte sectors show.
    ASSERT_TRUE(cpm::findFormat("ibm-3740", f, error, (dir / "absent").c_str())) << error;
    EXPECT_EQ(f.seclen, 128u);
}

// ---------------------------------------------------------------------------
// Raw images

std::string pattern(size_t bytes) {
    // Makes sectors that can be told apart. Going by i * 7 alone, sector n would start with 128n
    // mod 256 and repeat every second sector; adding i / 128 makes it 129n mod 256, which differs
    // for 256 sectors in a row. Sector 1, for example, starts with 129.
    std::string s(bytes, '\0');
    for (size_t i = 0; i < bytes; ++i) s[i] = static_cast<char>((i * 7 + i / 128) & 0xFF);
    return s;
}

// With no format named, the size of 256256 bytes picks ibm-3740. Sector numbers here are places on
// the track counted from 0: track 1, sector 3 is read from byte (26 + 3) * 128 = 3712, with no
// skew applied although the format has one.
TEST(RawImage, SectorsAreWhereTheFormatPutsThem) {
    Scratch dir;
    std::string bytes = pattern(256256);
    writeFile(dir / "a.img", bytes);
    std::string error;
    auto disk = cpm::openImage(dir / "a.img", "", error);
    ASSERT_TRUE(disk) << error;
    EXPECT_EQ(disk->format().name, "ibm-3740");
    EXPECT_FALSE(disk->readOnly());
    EXPECT_EQ(disk->path(), dir / "a.img");
    EXPECT_EQ(disk->container(), "raw");
    uint8_t sector[128];
    for (auto [track, s] : {std::pair{0u, 0u}, {0u, 25u}, {1u, 3u}, {76u, 25u}}) {
        ASSERT_TRUE(disk->readSector(track, s, sector)) << track << "/" << s;
        EXPECT_EQ(std::memcmp(sector, bytes.data() + (track * 26 + s) * 128, 128), 0) << track << "/" << s;
    }
    // Out of range: a track, a sector; nothing read or written.
    EXPECT_FALSE(disk->readSector(77, 0, sector));
    // Track 0, sector 26 works out to the same byte as track 1, sector 0, which is inside the
    // file. The sector therefore has to be checked against the track's length; a check against the
    // file's size would let it pass.
    EXPECT_FALSE(disk->readSector(0, 26, sector));
    std::memset(sector, 0x5A, sizeof sector);
    EXPECT_FALSE(disk->writeSector(77, 0, sector));
    EXPECT_FALSE(disk->writeSector(0, 26, sector));
    // A write is in the file when the call returns.
    ASSERT_TRUE(disk->writeSector(40, 7, sector));
    // Read through a second stream while the disk is still open, so a write held back in a buffer
    // until the close would be missing here.
    std::string now = readFile(dir / "a.img");
    ASSERT_EQ(now.size(), bytes.size());
    EXPECT_EQ(now.substr((40 * 26 + 7) * 128, 128), std::string(128, 0x5A));
    // Puts the old bytes back into the copy, so that one comparison covers the rest of the image.
    now.replace((40 * 26 + 7) * 128, 128, bytes.substr((40 * 26 + 7) * 128, 128));
    EXPECT_EQ(now, bytes);  // nothing else changed
}

// An offset (a header or earlier partitions) and 512-byte sectors.
TEST(RawImage, OffsetAndLargeSectors) {
    Scratch dir;
    writeFile(dir / "defs", "diskdef part\n seclen 512\n tracks 40\n sectrk 8\n blocksize 1024\n maxdir 64\n"
                            " boottrk 1\n offset 2trk\nend\n");
    // Two tracks to skip, 40 tracks of disk and 100 bytes beyond them. The extra bytes are allowed
    // but must be mentioned in the note.
    std::string bytes = pattern(42 * 8 * 512 + 100);
    writeFile(dir / "p.img", bytes);
    cpm::ImageRequest request;
    request.path = dir / "p.img";
    request.format = "part";
    request.diskdefs = nullptr;
    std::string error, note;
    EXPECT_FALSE(cpm::openImage(request, error, &note));  // not built in
    request.diskdefs = (dir / "defs").c_str();
    std::string defs = dir / "defs";
    request.diskdefs = defs.c_str();
    auto disk = cpm::openImage(request, error, &note);
    ASSERT_TRUE(disk) << error;
    EXPECT_NE(note.find("larger than a disk of format part"), std::string::npos) << note;
    uint8_t sector[512];
    ASSERT_TRUE(disk->readSector(0, 0, sector));
    EXPECT_EQ(std::memcmp(sector, bytes.data() + 2 * 8 * 512, 512), 0);
    ASSERT_TRUE(disk->readSector(39, 7, sector));
    // The last sector of the disk is number 16 + 312 + 7 = 335 of the file, the one that ends
    // right before the 100 extra bytes. Together with the first sector it shows that the offset is
    // added once and that the sector size is the format's 512.
    EXPECT_EQ(std::memcmp(sector, bytes.data() + (2 * 8 + 39 * 8 + 7) * 512, 512), 0);
}

// A file that ends at a track's end (as mkfs.cpm leaves one) reads as
// formatted past its end, and grows with E5H, never zeros, as it is written.
TEST(RawImage, ShortImageEndingOnATrackGrowsAsWritten) {
    Scratch dir;
    // Three whole tracks of 77, filled with a byte that is neither E5H nor zero, so old contents,
    // filler and holes can be told apart afterwards.
    writeFile(dir / "s.img", std::string(3 * 26 * 128, '\x11'));
    cpm::ImageRequest request;
    request.path = dir / "s.img";
    request.format = "ibm-3740";
    std::string error, note;
    auto disk = cpm::openImage(request, error, &note);
    ASSERT_TRUE(disk) << error;
    EXPECT_NE(note.find("3 of 77 tracks"), std::string::npos) << note;
    uint8_t sector[128];
    ASSERT_TRUE(disk->readSector(50, 3, sector));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(sector), 128), std::string(128, '\xE5'));
    std::memset(sector, 0x42, sizeof sector);
    ASSERT_TRUE(disk->writeSector(5, 1, sector));
    std::string now = readFile(dir / "s.img");
    // Track 5, sector 1 is sector 131 of the disk, so the file now ends after 132 sectors, 16896
    // bytes. It grows as far as the write needs and not to the format's full size.
    ASSERT_EQ(now.size(), (5 * 26 + 2) * 128u);
    EXPECT_EQ(now.substr(0, 3 * 26 * 128), std::string(3 * 26 * 128, '\x11'));
    // The gap is tracks 3 and 4 and sector 0 of track 5, 53 sectors. A plain seek and write would
    // leave zeros there, and a zero first byte marks a directory entry as a file of user 0, while
    // E5H marks it unused.
    EXPECT_EQ(now.substr(3 * 26 * 128, (2 * 26 + 1) * 128), std::string((2 * 26 + 1) * 128, '\xE5'));
    EXPECT_EQ(now.substr((5 * 26 + 1) * 128), std::string(128, '\x42'));
}

// What is not a disk of its format is refused, saying why.
TEST(RawImage, WhatIsNoImageIsRefused) {
    Scratch dir;
    writeFile(dir / "good.img", std::string(256256, '\xE5'));
    writeFile(dir / "cut.img", std::string(256256 - 1000, '\xE5'));
    // One byte less than a single track, the smallest cut that still has to be noticed.
    writeFile(dir / "small.img", std::string(26 * 128 - 1, '\xE5'));
    // The target is a good image and the link resolves inside the folder, so the link itself is
    // the sole reason for the refusal.
    ASSERT_EQ(::symlink("good.img", (dir / "link.img").c_str()), 0);
    // Opening a FIFO for reading normally waits until something opens it for writing. Nothing does
    // so here, so an openImage that did a plain open before looking at the file type would hang
    // the test.
    ASSERT_EQ(::mkfifo((dir / "fifo.img").c_str(), 0600), 0);
    std::filesystem::create_directory(dir / "folder");
    // Making a device node needs a privilege that an ordinary user lacks. Where it fails, the
    // device case is left out and the others still run.
    bool devices = ::mknod((dir / "null.img").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
    struct Case {
        std::string path, format, message;
    };
    std::vector<Case> cases = {
        {"cut.img", "", "names no one format"},
        {"cut.img", "ibm-3740", "cut short in the middle of a track"},
        {"small.img", "ibm-3740", "cut short in the middle of a track"},
        {"link.img", "", "a symbolic link"},
        {"fifo.img", "ibm-3740", "a FIFO, not an image file"},
        {"folder", "ibm-3740", "a folder"},
        {"absent.img", "ibm-3740", "No such file"},
        {"good.img", "no-such", "unknown disk format"},
    };
    if (devices) cases.push_back({"null.img", "ibm-3740", "a character device"});
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(cpm::openImage(dir / c.path, c.format, error)) << c.path;
        EXPECT_NE(error.find(c.message), std::string::npos) << c.path << ": " << error;
    }
    EXPECT_EQ(readFile(dir / "good.img"), std::string(256256, '\xE5'));
}

// A container is known by its whole header, never by 3 or 4 bytes a boot
// sector may start with.
TEST(ContainerKind, HeadersAreCheckedWhole) {
    // Builds a 12-byte header with four fields open to the cases, padded to 64 bytes with E5H. The
    // literals with zero bytes need their lengths given, or the strings would end at the first
    // zero. The last two bytes are the same for headers with different fields, and those are still
    // accepted, so containerKind does not check them against the rest.
    auto td = [](uint8_t version, uint8_t rate, uint8_t drive, uint8_t sides) {
        std::string h = std::string("TD\x00\x00", 4);
        h += static_cast<char>(version), h += static_cast<char>(rate), h += static_cast<char>(drive);
        h += std::string("\x00\x00", 2), h += static_cast<char>(sides), h += std::string("\x12\x34", 2);
        return h + std::string(52, '\xE5');
    };
    struct Case {
        std::string head;
        const char* kind;  // nullptr: raw
    };
    // The refused Teledisk-like headers mostly change one field of an accepted one, so a failure
    // points at the check that broke. The IMD text needs a writer, a colon and a date after it;
    // the three letters alone do not make a container.
    const Case cases[] = {
        {"IMD 1.18: 21/02/2007 10:00:00\r\n", "imd"},
        {"IMD LibDsk 1.5.9: 18/12/2026 06:07:08\r\n", "imd"},
        {"IMD \x7E\x00\x01\x02 and so on", nullptr},
        {"IMD 1.18 without a colon\r\n", nullptr},
        {"IMD : 21/02/2007", nullptr},     // no writer before the colon
        {"IMD 1.18: no date here", nullptr},
        {td(0x15, 0x00, 0x02, 1), "tele"},
        {td(0x21, 0x82, 0x04, 2), "tele"},
        {"td" + td(0x15, 0x00, 0x02, 2).substr(2), "tele"},
        {td(0x15, 0x00, 0x02, 3), nullptr},  // three sides
        {td(0x15, 0x00, 0x05, 1), nullptr},  // no such drive type
        {td(0x15, 0x03, 0x02, 1), nullptr},  // no such data rate
        {td(0x0F, 0x00, 0x02, 1), nullptr},  // versions start at 1.0
        {td(0x30, 0x00, 0x02, 1), nullptr},
        {std::string("TD\x00", 3) + std::string(61, '\xE5'), nullptr},
        {std::string("TD\x00\x00\x15\x00\x02", 7), nullptr},  // shorter than the header
        {"EXTENDED CPC DSK File\r\nDisk-Info\r\n", "edsk"},
        {"MV - CPCEMU Disk-File\r\nDisk-Info\r\n", "dsk"},
        {std::string(64, '\xE5'), nullptr},
    };
    for (const Case& c : cases) {
        // The length goes along with the pointer because the heads contain zero bytes and some are
        // shorter than a full header, which must give raw and no read past the end.
        const char* kind = cpm::containerKind(reinterpret_cast<const uint8_t*>(c.head.data()), c.head.size());
        if (c.kind == nullptr) {
            // The message prints kind only on a failure, when it is not null.
            EXPECT_EQ(kind, nullptr) << c.head.substr(0, 20) << " taken for " << kind;
        } else {
            ASSERT_NE(kind, nullptr) << c.head.substr(0, 20);
            EXPECT_STREQ(kind, c.kind) << c.head.substr(0, 20);
        }
    }
}

// A file of exactly the named format's size is that raw disk, whatever its
// first bytes; without --format, or of another size, the header decides.
TEST(RawImage, TheNamedFormatsExactSizeIsRawWhateverTheHeader) {
    Scratch dir;
    // The same 12 bytes that the test above accepts as a container. Laid over the start of a disk
    // of exact size, they make a file that both readings fit.
    std::string td = std::string("TD\x00\x00\x15\x00\x02\x00\x00\x01\x12\x34", 12);
    std::string bytes = td + pattern(256256).substr(td.size());
    writeFile(dir / "td.img", bytes);
    std::string imd = "IMD 1.18: 21/02/2007 10:00:00\r\n";
    writeFile(dir / "imd.img", imd + pattern(256256).substr(imd.size()));
    for (const char* name : {"td.img", "imd.img"}) {
        std::string error, note;
        cpm::ImageRequest request;
        request.path = dir / name;
        request.format = "ibm-3740";
        request.diskdefs = nullptr;
        auto disk = cpm::openImage(request, error, &note);
        ASSERT_TRUE(disk) << name << ": " << error;
        EXPECT_EQ(disk->container(), "raw") << name;
        EXPECT_FALSE(disk->readOnly()) << name;
        uint8_t sector[128];
        ASSERT_TRUE(disk->readSector(0, 0, sector));
        EXPECT_EQ(std::memcmp(sector, readFile(dir / name).data(), 128), 0) << name;
        // Without --format the header still names a container (and libdsk refuses it).
        request.format.clear();
        // Gives up the image's lock first. With the disk still open, the next call would fail for
        // being in use and show nothing about the header.
        disk.reset();
        EXPECT_FALSE(cpm::openImage(request, error, &note)) << name;
        EXPECT_EQ(error.find("No such file"), std::string::npos) << error;
    }
    EXPECT_EQ(readFile(dir / "td.img"), bytes);
}

// Files of pseudo file systems are no images: /proc/self/mem is this
// process's own memory, sysfs files are the kernel's settings.
TEST(RawImage, PseudoFileSystemsAreRefused) {
    struct Case {
        const char* path;
        const char* message;
    };
    const Case cases[] = {
        {"/proc/self/mem", "a file of /proc"},
        {"/proc/self/environ", "a file of /proc"},
        {"/sys/kernel/mm/transparent_hugepage/enabled", "a file of sysfs"},
        {"/sys/power/state", "a file of sysfs"},
    };
    int tried = 0;
    for (const Case& c : cases) {
        if (::access(c.path, F_OK) != 0) continue;
        ++tried;
        // Tried with and without a format, because the refusal must come from where the file lives
        // and not from a size that happens to fit no format.
        for (const char* format : {"", "ibm-3740"}) {
            std::string error;
            EXPECT_FALSE(cpm::openImage(c.path, format, error)) << c.path;
            EXPECT_NE(error.find(c.message), std::string::npos) << c.path << ": " << error;
        }
    }
    // If no path could be tried the test is reported as skipped, since a pass would claim
    // something that was not checked.
    if (tried == 0) GTEST_SKIP() << "neither /proc nor /sys is mounted here";
}

// Control characters of a path are shown escaped in every message naming it.
TEST(RawImage, ControlCharactersInAPathAreShownEscaped) {
    Scratch dir;
    std::string odd = dir / "x\x1b[2J\ay";
    writeFile(odd, std::string(1000, '\xE5'));
    // The link's target does not exist, yet the message expected below speaks of a symbolic link:
    // the link itself is examined and not followed.
    ASSERT_EQ(::symlink("x", (dir / "l\x1b]0;t\a").c_str()), 0);
    struct Case {
        std::string path, format, shown;
    };
    const Case cases[] = {
        {dir / "absent\x1b[2J", "ibm-3740", "absent\\x1B[2J: No such file"},
        {odd, "", "x\\x1B[2J\\x07y: an image of 1000 bytes"},
        {odd, "ibm-3740", "x\\x1B[2J\\x07y: 1000 bytes, cut short"},
        {dir / "l\x1b]0;t\a", "ibm-3740", "l\\x1B]0;t\\x07: a symbolic link"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(cpm::openImage(c.path, c.format, error));
        EXPECT_NE(error.find(c.shown), std::string::npos) << error;
        // Looks for a raw ESC or BEL anywhere in the message. A terminal would act on them, so a
        // file's name could otherwise clear the screen or set the window title.
        EXPECT_EQ(error.find_first_of("\x1b\a"), std::string::npos) << error;
    }
    // The backslash is escaped too. If it were shown as it is, a name holding the four characters
    // \x7F could not be told from one holding the byte 7FH.
    EXPECT_EQ(cpm::shownPath("a\\b\x7f\n"), "a\\x5Cb\\x7F\\x0A");
    EXPECT_EQ(cpm::shownPath("plain/p\xC3\xA4th"), "plain/p\xC3\xA4th");  // UTF-8 is shown as it is
}

// One image, one holder: a second open (another drive, another run) is
// refused while the first has it; a read-only image may be shared.
TEST(RawImage, AnImageInUseIsRefused) {
    Scratch dir;
    writeFile(dir / "a.img", std::string(256256, '\xE5'));
    std::string error;
    auto first = cpm::openImage(dir / "a.img", "", error);
    ASSERT_TRUE(first) << error;
    auto identity = first->fileIdentity();
    ASSERT_EQ(::link((dir / "a.img").c_str(), (dir / "hard.img").c_str()), 0);
    // The hard link is a second name of the same file, so the lock has to belong to the file;
    // comparing paths would let two drives write one image.
    for (const char* path : {"a.img", "hard.img"}) {
        EXPECT_FALSE(cpm::openImage(dir / path, "", error)) << path;
        EXPECT_NE(error.find("in use"), std::string::npos) << error;
    }
    // Destroying the disk is what releases the image. The open that follows succeeds for that
    // reason, under the other name.
    first.reset();
    auto again = cpm::openImage(dir / "hard.img", "", error);
    ASSERT_TRUE(again) << error;
    EXPECT_EQ(again->fileIdentity(), identity);  // one file by two names
    again.reset();
    // Read-only: shared between holders, never written.
    ::chmod((dir / "a.img").c_str(), 0444);
    std::string note;
    cpm::ImageRequest request;
    request.path = dir / "a.img";
    auto r1 = cpm::openImage(request, error, &note);
    ASSERT_TRUE(r1) << error;
    // Root may open a file of mode 0444 for writing, so when the test runs as root this holds only
    // if the mode itself is looked at and not just the result of an open.
    EXPECT_TRUE(r1->readOnly());
    EXPECT_NE(note.find("read-only"), std::string::npos) << note;
    auto r2 = cpm::openImage(request, error, &note);
    ASSERT_TRUE(r2) << error;
    EXPECT_EQ(r1->fileIdentity(), r2->fileIdentity());
    uint8_t sector[128] = {1};
    // The write reports failure to its caller, and the comparison below shows that no byte reached
    // the file.
    EXPECT_FALSE(r1->writeSector(2, 0, sector));
    EXPECT_EQ(readFile(dir / "a.img"), std::string(256256, '\xE5'));
}

}  // namespace

// ---------------------------------------------------------------------------
// Containers through libdsk

#include <libdsk.h>

namespace {

// Writes `raw` (an ibm-3740 disk's bytes) into a new container of libdsk's
// driver `kind` (its sectors numbered from 1), as a disk tool would.
bool makeContainer(const std::string& path, const char* kind, const std::string& raw, std::string& why) {
    DSK_PDRIVER driver = nullptr;
    dsk_err_t e = dsk_creat(&driver, path.c_str(), kind, nullptr);
    if (e != DSK_ERR_OK) {
        why = std::string("dsk_creat ") + kind + ": " + dsk_strerror(e);
        return false;
    }
    // The braces clear the whole structure first, so fields not set below are zero and not
    // whatever the stack held.
    DSK_GEOMETRY g{};
    g.dg_sidedness = SIDES_ALT;
    g.dg_cylinders = 77;
    g.dg_heads = 1;
    g.dg_sectors = 26;
    // Sectors in the container are numbered from 1, hence the s + 1 in the sector headers and
    // writes below. The raw bytes are still addressed from 0.
    g.dg_secbase = 1;
    g.dg_secsize = 128;
    g.dg_datarate = RATE_SD;
    g.dg_rwgap = 7;
    g.dg_fmtgap = 27;
    g.dg_fm = RECMODE_FM;
    // The loops stop at the first libdsk error, which stays in e for the report after the close.
    for (unsigned c = 0; c < 77 && e == DSK_ERR_OK; ++c) {
        DSK_FORMAT ids[26];
        for (unsigned s = 0; s < 26; ++s) ids[s] = DSK_FORMAT{c, 0, s + 1, 128};
        // A new container has no sectors until a track is formatted, so this has to come before
        // the writes to that track. Each entry of ids gives a sector's cylinder, head, number and
        // size.
        e = dsk_pformat(driver, &g, c, 0, ids, 0xE5);
        for (unsigned s = 0; s < 26 && e == DSK_ERR_OK; ++s)
            e = dsk_pwrite(driver, &g, raw.data() + (c * 26 + s) * 128, c, 0, s + 1);
    }
    // Runs after a failed write too, so the driver is freed either way. Its own result counts as
    // well, since a driver may put off writing until the close.
    dsk_err_t closed = dsk_close(&driver);
    if (e != DSK_ERR_OK || closed != DSK_ERR_OK) {
        why = std::string("writing the ") + kind + " container: " + dsk_strerror(e != DSK_ERR_OK ? e : closed);
        return false;
    }
    return true;
}

// Makes the same disk in three container kinds and reads sectors back through openImage, once with
// the format found from the container's geometry and once named. A container is opened read-only,
// and the last comparison shows that neither opening nor the refused write changed its file.
TEST(ContainerImage, ImageDiskAndDskReadAsTheirRawDisk) {
    Scratch dir;
    std::string raw = pattern(256256);
    for (const char* kind : {"imd", "edsk", "dsk"}) {
        std::string path = dir / (std::string("disk.") + kind), why;
        if (!makeContainer(path, kind, raw, why)) {
            // Records the failure and goes on, so that a libdsk which cannot make one kind does
            // not hide the results for the others.
            ADD_FAILURE() << why;
            continue;
        }
        uint8_t head[64] = {};
        std::ifstream(path, std::ios::binary).read(reinterpret_cast<char*>(head), sizeof head);
        ASSERT_NE(cpm::containerKind(head, sizeof head), nullptr) << kind;
        EXPECT_STREQ(cpm::containerKind(head, sizeof head), kind);
        std::string before = readFile(path);
        for (const char* format : {"", "ibm-3740"}) {  // the container's geometry names ibm-3740
            cpm::ImageRequest request;
            request.path = path;
            request.format = format;
            request.diskdefs = nullptr;
            std::string error, note;
            auto disk = cpm::openImage(request, error, &note);
            ASSERT_TRUE(disk) << kind << ": " << error;
            EXPECT_EQ(disk->format().name, "ibm-3740");
            EXPECT_EQ(disk->container(), kind);
            EXPECT_TRUE(disk->readOnly()) << kind;
            EXPECT_NE(note.find("a read-only disk"), std::string::npos) << note;
            uint8_t sector[128];
            // First and last sectors of tracks and one in the middle. Sectors are counted from 0
            // here as for a raw image, although the container numbers them from 1, so a shift by
            // one would show at both ends.
            for (auto [track, s] : {std::pair{0u, 0u}, {1u, 25u}, {2u, 0u}, {40u, 13u}, {76u, 25u}}) {
                ASSERT_TRUE(disk->readSector(track, s, sector)) << kind << " " << track << "/" << s;
                EXPECT_EQ(std::memcmp(sector, raw.data() + (track * 26 + s) * 128, 128), 0) << kind << " " << track << "/" << s;
            }
            EXPECT_FALSE(disk->readSector(77, 0, sector));
            EXPECT_FALSE(disk->writeSector(3, 0, sector));
            // A format the container is not: refused, naming both.
            request.format = "ibm-8ds";
            // The first disk is still open at this point, but read-only images may be shared, so
            // the refusal has to come from the geometry and the message checked below says so.
            EXPECT_FALSE(cpm::openImage(request, error, &note));
            EXPECT_NE(error.find("not a disk of format ibm-8ds"), std::string::npos) << error;
        }
        EXPECT_EQ(readFile(path), before) << kind;  // never written
    }
}

// A container cut short or damaged is refused, or its missing sectors are
// read errors; nothing is written.
TEST(ContainerImage, DamagedContainersAreRefusedOrFailTheirReads) {
    Scratch dir;
    std::string raw = pattern(256256), why;
    ASSERT_TRUE(makeContainer(dir / "whole.imd", "imd", raw, why)) << why;
    std::string whole = readFile(dir / "whole.imd");
    // Cuts in three places: after 40 bytes, in the middle, and 10 bytes before the end, inside the
    // data of the last sector.
    for (size_t cut : {size_t(40), whole.size() / 2, whole.size() - 10}) {
        std::string path = dir / ("cut" + std::to_string(cut) + ".imd");
        writeFile(path, whole.substr(0, cut));
        std::string error, note;
        cpm::ImageRequest request;
        request.path = path;
        request.format = "ibm-3740";
        request.diskdefs = nullptr;
        auto disk = cpm::openImage(request, error, &note);
        if (!disk) {
            EXPECT_FALSE(error.empty());
        } else {
            uint8_t sector[128];
            // The tracks were written in order, so the last sector is lost in all three cuts.
            // Whether libdsk then refuses the file or opens it is left open; what is not allowed
            // is a read that reports success and returns other bytes.
            bool last = disk->readSector(76, 25, sector);
            if (last) {
                EXPECT_EQ(std::memcmp(sector, raw.data() + (76 * 26 + 25) * 128, 128), 0) << cut;
            }
        }
        EXPECT_EQ(readFile(path), whole.substr(0, cut));
    }
}

// What a damaged container is told as: never libdsk's stale errno ("No such
// file or directory"), never the default geometry libdsk answers for a file
// without tracks; the kind by its own name.
TEST(ContainerImage, DamagedContainersAreToldAsSuch) {
    Scratch dir;
    std::string raw = pattern(256256), why;
    ASSERT_TRUE(makeContainer(dir / "whole.imd", "imd", raw, why)) << why;
    std::string whole = readFile(dir / "whole.imd");
    // An ImageDisk file starts with a text comment ended by the byte 1AH, and its track records
    // follow. The cases cut or extend the file from that point.
    size_t headerEnd = whole.find('\x1A');
    ASSERT_NE(headerEnd, std::string::npos);
    std::string header = whole.substr(0, headerEnd + 1);
    struct Case {
        const char* name;
        std::string bytes;
        const char* format;
        const char* message;
    };
    // A track record starts with five bytes: mode, cylinder, head, sector count and size code.
    // Then come the sector numbers and, for each sector, a type byte with its data. So 7EH in
    // front is mode 126, size code 0 means 128 bytes, of which data.imd has 127, and C0H in the
    // head byte announces two more maps that map.imd does not contain. The explicit lengths keep
    // the zero bytes in the strings.
    const Case cases[] = {
        {"header.imd", whole.substr(0, headerEnd + 1), "ibm-3740", "an ImageDisk (.IMD) file damaged at byte"},
        {"header2.imd", whole.substr(0, headerEnd + 1), "", "no tracks after its comment"},
        // Track records libdsk would divide by zero on, or read past: refused
        // before libdsk sees them, with the byte.
        {"mode.imd", header + std::string("\x7E\x00\x00\x00\x00", 5), "ibm-3740", "track mode 126 (0 to 5)"},
        {"nosectors.imd", header + std::string("\x00\x00\x00\x00\x00", 5), "ibm-3740", "a track of no sectors"},
        {"head.imd", header + std::string("\x00\x00\x02\x01\x00\x01\x01", 7) + std::string(128, 'x'), "ibm-3740", "head 2"},
        {"size.imd", header + std::string("\x00\x00\x00\x01\x07\x01\x02\xE5", 8), "ibm-3740", "sector size code 7"},
        {"type.imd", header + std::string("\x00\x00\x00\x01\x00\x01\x09", 7), "ibm-3740", "sector record type 9"},
        {"map.imd", header + std::string("\x00\x00\xC0\x02\x00\x01\x02", 7), "ibm-3740", "its sector numbers cut short"},
        {"data.imd", header + std::string("\x00\x00\x00\x01\x00\x01\x01", 7) + std::string(127, 'x'), "ibm-3740", "a sector record cut short"},
        {"comment.imd", std::string("IMD 1.18: 21/02/2007 10:00:00\r\nno end"), "ibm-3740", "its comment has no end"},
        {"half.imd", whole.substr(0, whole.size() / 2), "", "an ImageDisk (.IMD) file"},
        {"track.imd", whole.substr(0, headerEnd + 10), "ibm-3740", "an ImageDisk (.IMD) file"},
    };
    for (const Case& c : cases) {
        writeFile(dir / c.name, c.bytes);
        cpm::ImageRequest request;
        request.path = dir / c.name;
        request.format = c.format;
        request.diskdefs = nullptr;
        std::string error, note;
        auto disk = cpm::openImage(request, error, &note);
        if (disk) {  // a half that libdsk reads: its missing sectors are read errors
            EXPECT_NE(note.find("an ImageDisk (.IMD) image"), std::string::npos) << c.name << ": " << note;
            continue;
        }
        EXPECT_NE(error.find(c.message), std::string::npos) << c.name << ": " << error;
        EXPECT_EQ(error.find("No such file"), std::string::npos) << c.name << ": " << error;
        // Messages speak of the file and its damage; libdsk's talk of drivers would mean nothing
        // to someone who named an image on the command line.
        EXPECT_EQ(error.find("driver"), std::string::npos) << c.name << ": " << error;
        EXPECT_EQ(readFile(dir / c.name), c.bytes) << c.name;
    }
    // A whole one: its note names the kind.
    cpm::ImageRequest request;
    request.path = dir / "whole.imd";
    request.diskdefs = nullptr;
    std::string error, note;
    // No format is given, so the container's geometry has to supply it. The disk returned is a
    // temporary and closes at the end of the statement, while the note stays for the check below.
    ASSERT_TRUE(cpm::openImage(request, error, &note)) << error;
    EXPECT_NE(note.find(": an ImageDisk (.IMD) image: read through libdsk"), std::string::npos) << note;
}

}  // namespace
