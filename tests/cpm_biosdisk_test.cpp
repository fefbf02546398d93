// The BIOS's disk entries on image drives, in the machine: SELDSK's header
// and the tables it points to, READ and WRITE of 128-byte records on the data
// and the system tracks, deblocking of 512-byte sectors, SECTRAN, and the
// error answer for a track or sector out of range; the folder drives' answer
// as before.
#include <cstring>

#include "cpm_support.hpp"
#include "cpm/biosdisk.hpp"
#include "cpm/formats.hpp"
#include "cpm/image.hpp"

namespace {

class BiosDisk : public CpmMachine {
protected:
    // A raw image of `format` on drive B:, each byte its offset's pattern.
    void mapImage(const std::string& format, const std::string& diskdefs = "") {
        cpm::ImageRequest request;
        request.path = (drive_ / "b.img").string();
        request.format = format;
        std::string defs = (drive_ / "defs").string();
        if (!diskdefs.empty()) {
            writeHostFile(defs, diskdefs);
            request.diskdefs = defs.c_str();
        } else {
            request.diskdefs = nullptr;
        }
        cpm::DiskFormat f;
        std::string error;
        ASSERT_TRUE(cpm::findFormat(format, f, error, request.diskdefs)) << error;
        bytes_.resize(f.bytes());
        for (size_t i = 0; i < bytes_.size(); ++i) bytes_[i] = static_cast<char>(i * 13 + i / 512);
        writeHostFile(request.path, bytes_);
        auto disk = cpm::openImage(request, error, nullptr);
        ASSERT_TRUE(disk) << error;
        format_ = disk->format();
        drives_.mapImage(1, std::move(disk));
        machine_->coldBoot();
    }
    // Calls the BIOS entry through its jump table, as a program does.
    // `from`: where the CALL is (0100H: a program's; in the BDOS's area: the BDOS's).
    uint16_t bios(cpm::BiosEntry entry, uint16_t bc = 0, uint16_t de = 0, uint16_t from = 0x0100) {
        auto& cpu = machine_->processor();
        // CALL entry; HLT-free stop: the program jumps to 0000 after the call.
        uint16_t at = static_cast<uint16_t>(machine_->biosAddress() + 3 * entry);
        poke(cpu, from, {0xCD, static_cast<uint8_t>(at), static_cast<uint8_t>(at >> 8), 0xC3, 0x00, 0x00});
        cpu.load16BitReg("bc", bc);
        cpu.load16BitReg("de", de);
        cpu.load16BitReg("hl", 0x5555);
        cpu.regs["a"] = 0x55;
        cpu.sp = 0x8000;
        cpu.pc = from;
        machine_->run<TarvokModel>();
        return entry == cpm::biosSeldsk || entry == cpm::biosSectran ? cpu.get16BitReg("hl") : cpu.regs["a"];
    }
    uint16_t word(uint16_t at) { return static_cast<uint16_t>(memory()[at] | memory()[static_cast<uint16_t>(at + 1)] << 8); }
    std::array<uint8_t, 65536>& memory() { return machine_->processor().memory; }
    std::string record(uint16_t at) { return std::string(reinterpret_cast<char*>(&memory()[at]), 128); }
    std::string image() { return readHostFile(drive_ / "b.img"); }

    std::string bytes_;
    cpm::DiskFormat format_;
};

// SELDSK answers a header whose XLT, DIRBUF, DPB, CSV and ALV are in memory
// above the BIOS, the DPB as the format implies and the XLT its skew.
TEST_F(BiosDisk, SeldskGivesTheHeaderOfTheImage) {
    mapImage("ibm-3740");
    uint16_t dph = bios(cpm::biosSeldsk, 1);
    ASSERT_NE(dph, 0);
    EXPECT_EQ(dph, machine_->biosDisks().header(1));
    EXPECT_GE(dph, cpm::biosBase + 0x50);
    uint16_t xlt = word(dph), dirbuf = word(dph + 8), dpb = word(dph + 10), csv = word(dph + 12), alv = word(dph + 14);
    EXPECT_EQ(dirbuf, cpm::directoryBuffer);
    EXPECT_EQ(dpb, machine_->biosDisks().parameterBlock(1));
    EXPECT_EQ(alv, machine_->biosDisks().allocationVector(1));
    EXPECT_NE(csv, 0);
    auto expected = cpm::dpbBytes(format_, false);
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(memory()[static_cast<uint16_t>(dpb + i)], expected[i]) << i;
    ASSERT_NE(xlt, 0);
    const uint8_t dri[26] = {1, 7, 13, 19, 25, 5, 11, 17, 23, 3, 9, 15, 21, 2, 8, 14, 20, 26, 6, 12, 18, 24, 4, 10, 16, 22};
    for (int i = 0; i < 26; ++i) EXPECT_EQ(memory()[static_cast<uint16_t>(xlt + i)], dri[i]) << i;
    for (uint16_t s : {0, 5, 25}) EXPECT_EQ(bios(cpm::biosSectran, s, xlt), dri[s]) << s;
    EXPECT_EQ(bios(cpm::biosSectran, 7, 0), 7);  // no table: the sector as given
    // The tables end below the top of memory and overlap nothing of the BIOS.
    EXPECT_LE(alv + cpm::allocationVectorBytes(format_), 0x10000);
    // Drive A: is a folder: its answer and message as before; C: is no drive.
    EXPECT_EQ(bios(cpm::biosSeldsk, 0), 0);
    EXPECT_EQ(bios(cpm::biosSeldsk, 2), 0);
    EXPECT_EQ(bios(cpm::biosSeldsk, 16), 0);
}

// Records of the data and the system tracks, read and written where the
// image has them; a write is in the file when WRITE returns.
TEST_F(BiosDisk, ReadAndWriteRecordsOnEveryTrack) {
    mapImage("ibm-3740");
    ASSERT_NE(bios(cpm::biosSeldsk, 1), 0);
    struct Case {
        uint16_t track, sector;  // as SETTRK and SETSEC give them (sectors 1-26: the table's numbers)
    };
    const Case cases[] = {{0, 1}, {0, 26}, {1, 2}, {2, 1}, {40, 13}, {76, 26}};
    for (const Case& c : cases) {
        bios(cpm::biosSettrk, c.track);
        bios(cpm::biosSetsec, c.sector);
        bios(cpm::biosSetdma, 0x2000);
        ASSERT_EQ(bios(cpm::biosRead), 0) << c.track << "/" << c.sector;
        size_t at = (c.track * 26u + c.sector - 1) * 128;
        EXPECT_EQ(record(0x2000), bytes_.substr(at, 128)) << c.track << "/" << c.sector;
        std::memset(&memory()[0x3000], c.sector, 128);
        bios(cpm::biosSetdma, 0x3000);
        ASSERT_EQ(bios(cpm::biosWrite, 1), 0) << c.track << "/" << c.sector;
        bytes_.replace(at, 128, std::string(128, static_cast<char>(c.sector)));
        EXPECT_EQ(image(), bytes_) << c.track << "/" << c.sector;
    }
    // HOME goes to track 0; only C counts where the numbers fit a byte (SYSGEN's B is left over).
    bios(cpm::biosHome);
    bios(cpm::biosSetsec, 0x0103);
    bios(cpm::biosSetdma, 0x2000);
    ASSERT_EQ(bios(cpm::biosRead), 0);
    EXPECT_EQ(record(0x2000), bytes_.substr(2 * 128, 128));
}

// Out of range: a track, a sector (0 and 27 of a table numbered 1-26):
// READ and WRITE answer 1, and the image is untouched.
TEST_F(BiosDisk, OutOfRangeTracksAndSectorsAreErrors) {
    mapImage("ibm-3740");
    ASSERT_NE(bios(cpm::biosSeldsk, 1), 0);
    const std::pair<uint16_t, uint16_t> cases[] = {{77, 1}, {255, 1}, {0, 0}, {0, 27}, {5, 255}};
    std::string before = image();
    for (auto [track, sector] : cases) {
        bios(cpm::biosSettrk, track);
        bios(cpm::biosSetsec, sector);
        bios(cpm::biosSetdma, 0x2000);
        std::memset(&memory()[0x2000], 0x77, 128);
        EXPECT_EQ(bios(cpm::biosRead), 1) << track << "/" << sector;
        EXPECT_EQ(record(0x2000), std::string(128, 0x77)) << track << "/" << sector;
        EXPECT_EQ(bios(cpm::biosWrite, 0), 1) << track << "/" << sector;
    }
    EXPECT_EQ(image(), before);
    // The last good ones on each side.
    bios(cpm::biosSettrk, 76);
    bios(cpm::biosSetsec, 26);
    EXPECT_EQ(bios(cpm::biosRead), 0);
    bios(cpm::biosSettrk, 0);
    bios(cpm::biosSetsec, 1);
    EXPECT_EQ(bios(cpm::biosRead), 0);
}

// SETTRK's and SETSEC's B: the BDOS passes whole 16-bit numbers, and one the
// format does not have is READ's and WRITE's error (0106H is no track 6 on a
// 77-track disk); a program's call (SYSGEN's, which leaves B as it happens to
// be) counts C alone where every number of the format fits a byte, and the
// whole BC where they do not.
TEST_F(BiosDisk, TrackAndSectorNumbersPastAByte) {
    const std::string tracks300 = "diskdef t300\n seclen 128\n tracks 300\n sectrk 4\n blocksize 1024\n maxdir 32\n"
                                  " boottrk 0\nend\n";
    const std::string records320 = "diskdef r320\n seclen 512\n tracks 4\n sectrk 80\n blocksize 2048\n maxdir 64\n"
                                   " boottrk 1\nend\n";
    constexpr uint16_t program = 0x0100, bdos = cpm::bdosBase + 0x100;
    struct Case {
        const char* format;
        const std::string* diskdefs;  // nullptr: cpmtools' own
        uint16_t from, track, sector;
        int readsTrack, readsAt;  // -1: READ and WRITE answer 1; else the track and the byte offset read
    };
    const Case cases[] = {
        {"ibm-3740", nullptr, program, 0x0106, 1, 6, (6 * 26) * 128},
        {"ibm-3740", nullptr, bdos, 0x0106, 1, -1, 0},
        {"ibm-3740", nullptr, bdos, 0x0006, 1, 6, (6 * 26) * 128},
        {"ibm-3740", nullptr, bdos, 0x0004, 0x0103, -1, 0},
        {"ibm-3740", nullptr, program, 0x0004, 0x0103, 4, (4 * 26 + 2) * 128},
        {"ibm-3740", nullptr, program, 0x004C, 26, 76, (76 * 26 + 25) * 128},
        {"ibm-3740", nullptr, program, 0x004D, 1, -1, 0},
        {"t300", &tracks300, program, 0x0106, 0, 262, 262 * 4 * 128},
        {"t300", &tracks300, bdos, 0x0106, 3, 262, (262 * 4 + 3) * 128},
        {"t300", &tracks300, program, 0x012B, 0, 299, 299 * 4 * 128},
        {"t300", &tracks300, program, 0x012C, 0, -1, 0},
        {"r320", &records320, program, 2, 0x0105, 2, 0},  // record 261: sector 65 skewed, record 1 of it
        {"r320", &records320, bdos, 2, 0x013F, 2, 0},
        {"r320", &records320, program, 2, 0x0140, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.format) + " from " + std::to_string(c.from) + " track " + std::to_string(c.track) +
                     " sector " + std::to_string(c.sector));
        drives_.mapImage(1, nullptr);
        mapImage(c.format, c.diskdefs ? *c.diskdefs : "");
        ASSERT_NE(bios(cpm::biosSeldsk, 1, 0, c.from), 0);
        bios(cpm::biosSettrk, c.track, 0, c.from);
        bios(cpm::biosSetsec, c.sector, 0, c.from);
        bios(cpm::biosSetdma, 0x2000, 0, c.from);
        std::memset(&memory()[0x2000], 0x77, 128);
        std::string before = image();
        if (c.readsTrack < 0) {
            EXPECT_EQ(bios(cpm::biosRead, 0, 0, c.from), 1);
            EXPECT_EQ(record(0x2000), std::string(128, 0x77));
            EXPECT_EQ(bios(cpm::biosWrite, 0, 0, c.from), 1);
            EXPECT_EQ(image(), before);
            continue;
        }
        ASSERT_EQ(bios(cpm::biosRead, 0, 0, c.from), 0);
        size_t at = static_cast<size_t>(c.readsAt);
        if (c.diskdefs == &records320) {  // 512-byte sectors, skew 0 on the data tracks: the record's own offset
            unsigned record = c.sector, perSector = 4;
            at = (c.readsTrack * 80u + cpm::physicalSector(format_, record / perSector)) * 512 + (record % perSector) * 128;
        }
        EXPECT_EQ(record(0x2000), bytes_.substr(at, 128));
        std::memset(&memory()[0x2000], 0x5A, 128);
        ASSERT_EQ(bios(cpm::biosWrite, 0, 0, c.from), 0);
        bytes_.replace(at, 128, std::string(128, 0x5A));
        EXPECT_EQ(image(), bytes_);
    }
}

// SECTRAN translates through the table DE names whatever drive is selected
// (a folder drive, none, an image); DE = 0 leaves the sector as it is.
TEST_F(BiosDisk, SectranUsesTheTableInDeOnEveryDrive) {
    poke(machine_->processor(), 0x3000, {9, 8, 7, 6, 5, 4});
    struct Case {
        int selected;  // -1: no SELDSK
        uint16_t bc, de, hl;
    };
    const Case cases[] = {{-1, 0, 0x3000, 9}, {-1, 5, 0x3000, 4}, {0, 2, 0x3000, 7}, {1, 3, 0x3000, 6},
                          {0, 0x0123, 0, 0x0123}, {1, 5, 0, 5}, {-1, 0, 0, 0}};
    for (bool withImage : {false, true}) {
        if (withImage) {
            mapImage("ibm-3740");
            poke(machine_->processor(), 0x3000, {9, 8, 7, 6, 5, 4});
        }
        for (const Case& c : cases) {
            if (c.selected == 1 && !withImage) continue;
            if (c.selected >= 0) bios(cpm::biosSeldsk, static_cast<uint16_t>(c.selected));
            EXPECT_EQ(bios(cpm::biosSectran, c.bc, c.de), c.hl)
                << "image " << withImage << " drive " << c.selected << " BC " << c.bc << " DE " << c.de;
        }
    }
}

// 512-byte sectors: four records each, numbered from 0; a write changes its
// record of the sector and keeps the other three; the skew (2) is applied on
// the data tracks, not on the system track.
TEST_F(BiosDisk, DeblocksSectorsOf512Bytes) {
    mapImage("d512", "diskdef d512\n seclen 512\n tracks 40\n sectrk 8\n blocksize 1024\n maxdir 64\n skew 2\n"
                     " boottrk 1\nend\n");
    uint16_t dph = bios(cpm::biosSeldsk, 1);
    ASSERT_NE(dph, 0);
    EXPECT_EQ(word(dph), 0);  // no XLT: records from 0
    EXPECT_EQ(word(word(dph + 10)), 32);  // SPT: 32 records a track
    const std::vector<unsigned> skew = {0, 2, 4, 6, 1, 3, 5, 7};
    struct Case {
        uint16_t track, record;
    };
    const Case cases[] = {{0, 0}, {0, 5}, {0, 31}, {1, 0}, {1, 6}, {1, 31}, {39, 17}};
    for (const Case& c : cases) {
        unsigned physical = c.track >= 1 ? skew[c.record / 4] : c.record / 4;
        size_t at = (c.track * 8u + physical) * 512 + (c.record % 4) * 128;
        bios(cpm::biosSettrk, c.track);
        bios(cpm::biosSetsec, c.record);
        bios(cpm::biosSetdma, 0x2000);
        ASSERT_EQ(bios(cpm::biosRead), 0) << c.track << "/" << c.record;
        EXPECT_EQ(record(0x2000), bytes_.substr(at, 128)) << c.track << "/" << c.record;
        std::memset(&memory()[0x2000], 0xA0 + c.record % 16, 128);
        ASSERT_EQ(bios(cpm::biosWrite, 2), 0);
        bytes_.replace(at, 128, std::string(128, static_cast<char>(0xA0 + c.record % 16)));
        EXPECT_EQ(image(), bytes_) << c.track << "/" << c.record;
    }
    bios(cpm::biosSetsec, 32);
    EXPECT_EQ(bios(cpm::biosRead), 1);
    bios(cpm::biosSetsec, 31);
    EXPECT_EQ(bios(cpm::biosRead), 0);
}

// A read-only image: WRITE answers 1 and the file keeps its bytes.
TEST_F(BiosDisk, ReadOnlyImageRefusesWrites) {
    writeHostFile(drive_ / "r.img", std::string(256256, '\xE5'));
    ::chmod((drive_ / "r.img").c_str(), 0444);
    std::string error;
    auto disk = cpm::openImage((drive_ / "r.img").string(), "", error);
    ASSERT_TRUE(disk) << error;
    drives_.mapImage(2, std::move(disk));
    machine_->coldBoot();
    ASSERT_NE(bios(cpm::biosSeldsk, 2), 0);
    bios(cpm::biosSettrk, 3);
    bios(cpm::biosSetsec, 1);
    bios(cpm::biosSetdma, 0x2000);
    EXPECT_EQ(bios(cpm::biosRead), 0);
    EXPECT_EQ(bios(cpm::biosWrite, 0), 1);
    EXPECT_EQ(readHostFile(drive_ / "r.img"), std::string(256256, '\xE5'));
}

// Tables too large for the BIOS's memory: that drive answers no SELDSK, the
// others still do.
TEST_F(BiosDisk, TablesThatDoNotFitAreSaid) {
    std::string defs = (drive_ / "defs").string();
    writeHostFile(defs, "diskdef huge\n seclen 512\n tracks 16384\n sectrk 16\n blocksize 2048\n maxdir 64\n"
                        " boottrk 0\nend\n");
    // A sparse file: 128 MiB that take no room.
    int fd = ::open((drive_ / "h.img").c_str(), O_CREAT | O_RDWR, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t(16384) * 16 * 512), 0);
    ::close(fd);
    cpm::ImageRequest request;
    request.path = (drive_ / "h.img").string();
    request.format = "huge";
    request.diskdefs = defs.c_str();
    std::string error;
    auto disk = cpm::openImage(request, error, nullptr);
    ASSERT_TRUE(disk) << error;
    drives_.mapImage(3, std::move(disk));
    machine_->coldBoot();
    ASSERT_EQ(machine_->biosDisks().notes().size(), 1u);
    EXPECT_NE(machine_->biosDisks().notes()[0].find("drive D: its BIOS tables take"), std::string::npos);
    EXPECT_EQ(bios(cpm::biosSeldsk, 3), 0);
}

}  // namespace
