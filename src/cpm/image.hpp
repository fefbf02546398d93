// Disk images: a host file opened as a CP/M disk of a named format. A plain
// file of tracks x sectors x bytes (a raw image, as cpmtools writes them) is
// read and written with pread and pwrite; a container (ImageDisk .IMD, CPCEMU
// and extended .DSK, and the rest libdsk knows) goes through libdsk. The file
// is locked for the run (flock on its open file: a second drive or a second
// run that opens it is refused); every write reaches the file before the call
// returns.
#pragma once

#include <memory>
#include <string>

#include "cpm/disk.hpp"
#include "cpm/formats.hpp"

namespace cpm {

struct ImageRequest {
    std::string path;
    std::string format;            // a diskdef's name; empty: known by the image's size
    const char* diskdefs = systemDiskdefs;  // where named formats are looked up first; nullptr: built-in only
    bool readOnly = false;         // open it read-only whatever its permissions
};

// Opens the image; nullptr with the reason (a path that is no regular file:
// a FIFO, a device, a symbolic link; a file shorter than its format; an
// unknown format; an image in use). `note` receives what the run should say
// once (a read-only image, a container libdsk only reads, an image larger
// than its format, of which the format's part is used); empty when nothing.
std::unique_ptr<Disk> openImage(const ImageRequest& request, std::string& error, std::string* note = nullptr);

// Short form: openImage({path, format}).
std::unique_ptr<Disk> openImage(const std::string& path, const std::string& format, std::string& error);

// A path as messages show it: control characters (and the backslash) as \xNN.
std::string shownPath(const std::string& path);

// Whether the first bytes of a file are a container's that libdsk reads
// (its driver's name, or nullptr for a raw image): the whole header, never 3
// or 4 bytes a boot sector may begin with. openImage takes a file of exactly
// the named format's size as raw whatever its first bytes.
const char* containerKind(const uint8_t* head, size_t length);

}  // namespace cpm
