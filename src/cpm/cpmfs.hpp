// The CP/M 2.2 file system on a disk image: the BDOS's file functions on the
// image's own directory and allocation, as CP/M 2.2's BDOS works them. The
// FCB is the only state a file has between calls (as on CP/M): open copies
// the directory entry into it, writes fill its allocation bytes, close
// merges them back into the directory. The directory is read at log-in and
// kept; every change to it and every record written reaches the image
// through Disk::writeSector as it is made.
//
// On hostile images (block numbers past the disk's end or inside the
// directory, two entries claiming one block, rc > 128, entries that are not
// files) it answers clearly and never writes outside the image or into
// another file's blocks: such a block reads or writes as a bad sector.
#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "cpm/disk.hpp"

namespace cpm {

// A BDOS error on an image drive, turned into CP/M's message by the machine.
struct ImageError {
    enum Kind { badSector, readOnly, fileReadOnly } kind;
};

class ImageFileSystem {
public:
    explicit ImageFileSystem(Disk& disk);
    Disk& disk() const { return disk_; }

    // Reads the directory and builds the allocation vector (a disk reset
    // logs out; the next call logs in again). Throws ImageError on a bad
    // directory sector.
    void logIn();
    void logOut() {
        loggedIn_ = false;
        cached_ = false;
    }
    // The sector kept from the last read or write is let go (the BIOS wrote one).
    void forgetSector() { cached_ = false; }
    bool loggedIn() const { return loggedIn_; }
    // Whether the image may be written at all (false: a write is `R/O`).
    bool writable() const { return !disk_.readOnly(); }

    // The BDOS functions. `fcb` points at the program's 36 bytes, `user` is
    // the current user (0-31); `record` is the 128 bytes the DMA address
    // holds (written to it by the caller when a read answers 0).
    uint8_t open(uint8_t* fcb, int user);                    // 15
    uint8_t close(uint8_t* fcb, int user);                   // 16
    uint8_t searchFirst(const uint8_t* fcb, int user, uint8_t* record);  // 17
    uint8_t searchNext(uint8_t* record);                     // 18
    uint8_t erase(uint8_t* fcb, int user);                   // 19
    uint8_t readSequential(uint8_t* fcb, int user, uint8_t* record);   // 20
    uint8_t writeSequential(uint8_t* fcb, int user, const uint8_t* record);  // 21
    uint8_t make(uint8_t* fcb, int user);                    // 22
    uint8_t rename(uint8_t* fcb, int user);                  // 23
    uint8_t setAttributes(uint8_t* fcb, int user);           // 30
    uint8_t readRandom(uint8_t* fcb, int user, uint8_t* record);       // 33
    uint8_t writeRandom(uint8_t* fcb, int user, const uint8_t* record, bool zeroFill);  // 34, 40
    uint8_t fileSize(uint8_t* fcb, int user);                // 35

    // Whether a file of `user` on the disk has a name beginning with '$'
    // (a disk reset answers FF then: the command processor looks for $$$.SUB).
    bool dollarFile(int user) const;
    // The allocation vector, one bit a block, block 0 in bit 7 of the first byte.
    const std::vector<uint8_t>& allocation() const { return allocation_; }
    // The disk parameter block's 15 bytes (SPT BSH BLM EXM DSM DRM AL0 AL1 CKS OFF).
    std::array<uint8_t, 15> parameterBlock() const;
    // The directory's 32-byte entries as last read or written.
    const std::vector<uint8_t>& directory() const { return directory_; }

private:
    Disk& disk_;
    DiskFormat format_;
    unsigned blockShift_, blockMask_, extentMask_, dsm_, entries_, directoryBlocks_;
    bool wide_;
    bool loggedIn_ = false;
    std::vector<uint8_t> directory_;   // entries_ * 32 bytes
    std::vector<uint8_t> allocation_;  // (dsm_ + 8) / 8 bytes
    std::vector<uint8_t> claims_;      // how many entries claim each block (0, 1, 2 = two or more)
    int highest_ = -1;                 // the highest entry in use since log-in (CP/M's cdrmax)
    int lastClosed_ = -1;
    bool warned_ = false;              // what log-in found amiss, said once              // the entry the last close merged into
    std::vector<uint8_t> sector_;      // one physical sector (the directory's writes)
    // The data sector last read or written, as the image holds it: the next
    // record of the same sector needs no read (its writes go through at once).
    std::vector<uint8_t> cache_;
    unsigned cacheTrack_ = 0, cacheSector_ = 0;
    bool cached_ = false;
    bool loadSector(unsigned track, unsigned sector);

    // The last search: its pattern, length and position.
    std::array<uint8_t, 15> pattern_{};
    int patternLength_ = 0;
    int position_ = -1;
    bool searching_ = false;

    // The state of the FCB a call works on (CP/M's getfcb/setfcb).
    struct Position {
        unsigned record;  // cr
        unsigned count;   // rc
        unsigned extent;  // ex AND the extent mask
    };

    void ensureLoggedIn() {
        if (!loggedIn_) logIn();
    }
    void requireWritable() const;
    uint8_t* entry(int index) { return &directory_[static_cast<size_t>(index) * 32]; }
    const uint8_t* entry(int index) const { return &directory_[static_cast<size_t>(index) * 32]; }
    void writeEntry(int index);
    int search(const uint8_t* pattern, int length, int from);
    bool matchesAt(const uint8_t* pattern, int length, int index) const;
    int searchFrom(int from) { return search(pattern_.data(), patternLength_, from); }
    void startSearch(const uint8_t* fcb, int user, int length);
    int next() { return position_ = searchFrom(position_ + 1); }
    bool sameExtentGroup(uint8_t a, uint8_t b) const;

    unsigned blockAt(const uint8_t* map, unsigned index) const;
    void setBlockAt(uint8_t* map, unsigned index, unsigned block);
    unsigned mapEntries() const { return wide_ ? 8 : 16; }
    bool allocated(unsigned block) const { return block <= dsm_ && (allocation_[block / 8] & (0x80 >> (block % 8))); }
    void mark(unsigned block, bool used);
    void markEntry(const uint8_t* e, bool used);
    unsigned takeBlockNear(unsigned previous);

    void locate(uint64_t record, unsigned& track, unsigned& sector, unsigned& offset) const;
    void readRecord(uint64_t record, uint8_t* out);
    void writeRecord(uint64_t record, const uint8_t* in, bool wholeSectorUnused);
    void checkBlock(unsigned block, bool forWriting) const;

    // CP/M's internal steps.
    uint8_t openEntry(uint8_t* fcb, int user);     // open: search, then copy
    void copyEntry(uint8_t* fcb, int index);        // open_copy
    uint8_t closeEntry(uint8_t* fcb, int user, bool& copied);
    uint8_t makeEntry(uint8_t* fcb, int user);
    uint8_t nextExtent(uint8_t* fcb, int user, bool reading);  // open_reel
    uint8_t seek(uint8_t* fcb, int user, bool reading);        // rseek
    uint8_t read(uint8_t* fcb, int user, uint8_t* record, bool sequential);
    uint8_t write(uint8_t* fcb, int user, const uint8_t* record, int mode);  // 1 sequential, 0 random, 2 zero fill
};

}  // namespace cpm
