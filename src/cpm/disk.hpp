// A CP/M disk: its format (the geometry and file-system parameters a
// cpmtools diskdef gives) and its sectors, read and written by track and
// physical sector. Image files of every container kind are Disks; the BIOS's
// disk entries and the BDOS's file system on image drives both reach the
// sectors through this one interface (a call per sector, never per
// instruction).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace cpm {

// A disk format as a cpmtools diskdef names it, with the CP/M disk parameter
// block it implies.
struct DiskFormat {
    std::string name;           // the diskdef's name ("ibm-3740")
    unsigned seclen = 128;      // bytes of a physical sector (128 to 1,024)
    unsigned tracks = 0;        // tracks on the whole disk (both sides counted)
    unsigned sectrk = 0;        // physical sectors a track
    unsigned blocksize = 1024;  // allocation block bytes (1,024 to 16,384)
    unsigned maxdir = 64;       // directory entries
    unsigned boottrk = 0;       // reserved (system) tracks before the directory
    unsigned heads = 1;         // sides (for containers that keep them apart)
    // The skew: skewtab[logical] = physical sector index (0-based) on a track;
    // empty when logical and physical are the same.
    std::vector<unsigned> skewtab;
    // The first physical sector's number as the medium numbers it (1 for
    // most floppies); the BIOS's SECTRAN and READ speak these numbers.
    unsigned firstSector = 1;
    // Bytes of the image before track 0 (a diskdef's "offset": a header, or
    // the partitions before this one).
    uint64_t offset = 0;
    unsigned skew = 0;          // the diskdef's "skew" (0: none, or a skewtab given)
    std::string os = "2.2";     // the diskdef's "os": 2.2, 3, p2dos, zsys, isx
    std::string libdskFormat;   // the diskdef's "libdsk:format" (a libdsk geometry name)
    unsigned logicalExtents = 0;  // the diskdef's "logicalextents" (0: not given)
    unsigned dirblks = 0;         // the diskdef's "dirblks": blocks kept for the directory (0: what maxdir needs)

    // The disk parameter block it implies (CP/M 2.2's field names).
    unsigned spt() const { return sectrk * seclen / 128; }  // 128-byte records a track
    unsigned recordsPerBlock() const { return blocksize / 128; }
    unsigned dsm() const {  // the last block's number
        return static_cast<unsigned>(uint64_t(tracks - boottrk) * sectrk * seclen / blocksize) - 1;
    }
    unsigned drm() const { return maxdir - 1; }
    // The 16 KiB extents one directory entry holds at most (its 16 block
    // numbers of one byte, or 8 of two).
    unsigned entryExtents() const { return dsm() > 255 ? blocksize / 2048 : blocksize / 1024; }
    unsigned exm() const {  // extent mask: the extents one directory entry holds, less one
        unsigned extents = logicalExtents != 0 ? logicalExtents : entryExtents();
        return extents == 0 ? 0 : extents - 1;
    }
    // The blocks the directory is given (AL0 and AL1's bits): "dirblks", or
    // as many as its maxdir entries fill.
    unsigned directoryBlocks() const {
        return dirblks != 0 ? dirblks : (uint64_t(maxdir) * 32 + blocksize - 1) / blocksize;
    }
    bool wideBlockNumbers() const { return dsm() > 255; }  // 16-bit block numbers in d0-d15
    uint64_t bytes() const { return uint64_t(tracks) * sectrk * seclen; }
};

// The sectors of one disk. Track 0 .. tracks-1; sector 0 .. sectrk-1 is the
// physical sector's index on its track, before any skew.
class Disk {
public:
    virtual ~Disk() = default;
    virtual const DiskFormat& format() const = 0;
    // The image cannot be written (no write permission, or a container kind
    // its library only reads).
    virtual bool readOnly() const = 0;
    // One physical sector, format().seclen bytes; false on an out-of-range
    // track or sector or a host I/O error (errno set where the host failed).
    virtual bool readSector(unsigned track, unsigned sector, uint8_t* out) = 0;
    // Reaches the image file before it returns (a killed run loses nothing
    // written).
    virtual bool writeSector(unsigned track, unsigned sector, const uint8_t* in) = 0;
    // Where the image lives, for messages.
    virtual const std::string& path() const = 0;
    // The image file's identity (device and inode), so that one file reached
    // by two paths is known as one; {0, 0} when the disk has no file.
    virtual std::pair<uint64_t, uint64_t> fileIdentity() const { return {0, 0}; }
    // What the image is kept in ("raw", or the container libdsk names).
    virtual std::string container() const { return "raw"; }
};

}  // namespace cpm
