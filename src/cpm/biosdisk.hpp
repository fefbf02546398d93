// The BIOS's disk entries on image drives: SELDSK with a disk parameter
// header in memory for each image drive (XLT from the format's skew, DIRBUF,
// the DPB, CSV and ALV), HOME, SETTRK, SETSEC, SETDMA, READ and WRITE on the
// image's 128-byte records (physical sectors of 256 to 1,024 bytes deblocked:
// read, changed and written back at once), and SECTRAN through the table the
// caller names. Folder drives have no tracks or sectors: the machine answers
// their calls as before.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "cpm/drives.hpp"

namespace cpm {

class BiosDisks {
public:
    explicit BiosDisks(Drives& drives) : drives_(drives) {}

    using Memory = std::array<uint8_t, 65536>;

    // Writes the tables of every image drive into memory from `from` up to
    // (not including) `to`, with the directory buffer at `directoryBuffer`
    // (0: one is made there too). A drive whose tables do not fit gets none
    // (SELDSK answers 0 for it) and a message in notes().
    void layOut(Memory& m, uint32_t from, uint32_t to, uint16_t directoryBuffer);

    // The disk parameter header of an image drive, 0 for any other (or one
    // whose tables did not fit). The DPB, ALV and XLT it points to likewise.
    uint16_t header(int drive) const { return valid(drive) ? tables_[drive].dph : 0; }
    uint16_t parameterBlock(int drive) const { return valid(drive) ? tables_[drive].dpb : 0; }
    uint16_t allocationVector(int drive) const { return valid(drive) ? tables_[drive].alv : 0; }
    uint16_t translation(int drive) const { return valid(drive) ? tables_[drive].xlt : 0; }

    // SELDSK: the header, or 0 (not an image drive). The selection holds only
    // when it answers a header.
    uint16_t select(int drive);
    void home() { track_ = 0, trackWhole_ = true; }
    // SETTRK and SETSEC: BC as given. `whole`: every bit of it counts (the
    // caller is a BDOS, which passes full 16-bit numbers); else, on a format
    // whose tracks (or sectors) all fit in a byte, only C counts (a program's
    // call: SYSGEN leaves B as it happens to be). A number the format does
    // not have is READ's and WRITE's error.
    void setTrack(uint16_t track, bool whole = true) { track_ = track, trackWhole_ = whole; }
    void setSector(uint16_t sector, bool whole = true) { sector_ = sector, sectorWhole_ = whole; }
    void setDma(uint16_t dma) { dma_ = dma; }
    // READ and WRITE on the selected drive: 0 done, 1 an error (the track or
    // sector out of range, a read-only image, a host I/O error). The first
    // host error on each drive is said on standard error, with the host's
    // reason; errors() counts every error answered.
    uint8_t read(Memory& m);
    uint8_t write(const Memory& m, uint8_t kind);
    unsigned errors() const { return errors_; }
    // SECTRAN: the byte at table + logical when the table is not 0.
    static uint16_t translate(const Memory& m, uint16_t logical, uint16_t table) {
        return table == 0 ? logical : m[static_cast<uint16_t>(table + logical)];
    }

    // Whether an image drive is selected (the disk entries are served here).
    bool imageSelected() const { return selected_ >= 0; }
    int selected() const { return selected_; }
    uint16_t track() const { return track_; }
    uint16_t sector() const { return sector_; }
    uint16_t dma() const { return dma_; }
    bool anyImage() const;

    // What layOut had to say (tables that did not fit).
    const std::vector<std::string>& notes() const { return notes_; }

    // Where the `sector` (as SETSEC gives it) of the track SETTRK gave lies on
    // drive `drive`'s disk: the track, the physical sector's index and the
    // record's offset in it; false when out of range.
    bool place(int drive, uint16_t trackGiven, uint16_t sector, unsigned& track, unsigned& physical,
               unsigned& offset) const;
    // Where SETTRK's and SETSEC's numbers lie, as place() takes them: B
    // dropped where the caller's B does not count.
    uint16_t trackInForce(int drive) const;
    uint16_t sectorInForce(int drive) const;

private:
    struct Tables {
        uint16_t dph = 0, dpb = 0, xlt = 0, csv = 0, alv = 0;
    };
    bool valid(int drive) const { return drive >= 0 && drive < 16 && tables_[drive].dph != 0; }

    Drives& drives_;
    std::array<Tables, 16> tables_{};
    int selected_ = -1;
    uint16_t track_ = 0, sector_ = 0, dma_ = 0x0080;
    bool trackWhole_ = true, sectorWhole_ = true;
    unsigned errors_ = 0;
    std::array<bool, 16> hostErrorSaid_{};
    uint8_t failed(const char* entry);  // an error answered; a host error said once a drive
    std::vector<uint8_t> buffer_;  // one physical sector
    std::vector<std::string> notes_;
};

}  // namespace cpm
