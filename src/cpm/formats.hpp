// Disk formats: cpmtools' diskdefs read (the file people keep their formats
// in, /etc/cpmtools/diskdefs), a built-in copy of the common ones, the checks
// a format must pass before a drive uses it, and the CP/M disk parameter
// block and sector translation it implies.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cpm/disk.hpp"

namespace cpm {

// Where cpmtools keeps its formats.
inline constexpr const char* systemDiskdefs = "/etc/cpmtools/diskdefs";

// One diskdefs text read: its formats in the order given, and a message for
// every definition that was left out (its line number and why).
struct Diskdefs {
    std::vector<DiskFormat> formats;
    std::vector<std::string> errors;
};
// `origin` names the text in messages ("/etc/cpmtools/diskdefs").
Diskdefs parseDiskdefs(std::string_view text, std::string_view origin);

// Whether a format can be a CP/M 2.2 drive: seclen 128 to 1,024 and blocksize
// 1,024 to 16,384 (powers of two), at least one data track, a directory that
// fits its 16 allocation bits, at most 65,536 blocks, a skew table that is a
// permutation of the track's sectors, a dirblks of at least the blocks maxdir
// fills and at most 16, a logicalextents of a power of two no more than an
// entry's block numbers reach. False with the reason.
bool checkFormat(const DiskFormat& format, std::string& error);

// The built-in formats (ibm-3740, ibm-8ds, simh, 4mb-hd, nshd8, ...), as
// cpmtools' diskdefs define them.
const std::vector<DiskFormat>& builtinFormats();

// A format by name: first in `diskdefsPath` (when it exists and can be read),
// then the built-in ones. False with a message that lists the names known.
bool findFormat(std::string_view name, DiskFormat& format, std::string& error,
                const char* diskdefsPath = systemDiskdefs);

// The one format an image of `bytes` bytes must be without --format (256,256:
// ibm-3740); false with a message that says how to name one.
bool formatForSize(uint64_t bytes, DiskFormat& format, std::string& error);

// The 15 bytes of the CP/M 2.2 disk parameter block: SPT, BSH, BLM, EXM, DSM,
// DRM, AL0, AL1, CKS, OFF. `removable`: a check vector of (DRM + 1) / 4
// bytes (CKS); fixed disks have none.
std::array<uint8_t, 15> dpbBytes(const DiskFormat& format, bool removable);
// Bytes the allocation vector (ALV) needs: one bit a block.
inline unsigned allocationVectorBytes(const DiskFormat& f) { return f.dsm() / 8 + 1; }
// Bytes the check vector (CSV) needs for a removable disk.
inline unsigned checkVectorBytes(const DiskFormat& f) { return (f.drm() + 1) / 4; }

// The physical sector index (0-based) of the `logical`th sector of a data
// track, from the skew (cpmtools' rule: sectors `skew` apart, the next free
// one where that one is taken).
unsigned physicalSector(const DiskFormat& format, unsigned logical);
// The skew table cpmtools makes from "skew N" for `sectrk` sectors.
std::vector<unsigned> skewTable(unsigned sectrk, unsigned skew);

}  // namespace cpm
