// The sixteen drives A: to P:, each a host folder. User 0 is the folder
// itself, users 1 to 15 its subfolders "1" ... "15" (made on the first
// write). A host file is visible when its name is a CP/M 8.3 name in any
// case; every other entry (names CP/M cannot spell, folders, symbolic links,
// FIFOs, devices, sockets) is invisible and never touched. Every host call
// goes through the drive's folder descriptor (openat and friends, with
// O_NOFOLLOW), so no name a program gives can leave the folder.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cpm/disk.hpp"

namespace cpm {

// A CP/M file name as the directory holds it: 8 name and 3 type bytes,
// upper case, blank padded, the attribute bits removed.
using FileName = std::array<uint8_t, 11>;

// Whether `c` (bit 7 removed) may stand in a CP/M file name on a host folder.
bool nameCharacter(uint8_t c);
// The 11 name bytes of an FCB (bit 7 removed) as a FileName; false when a
// byte is not a name character, a blank is followed by a non-blank within the
// name or the type, or the name is empty. `wildcards` admits '?'.
bool fileNameFromFcb(const uint8_t* bytes, FileName& name, bool wildcards);
// "NAME.TYP" ("NAME" with a blank type) for a valid FileName.
std::string hostName(const FileName& name);
// The FileName of a host name that is a valid 8.3 CP/M name in any case.
bool fileNameFromHost(std::string_view host, FileName& name);
// Whether a host name is that of a user area's folder, "1" to "15": in a
// drive's folder such a name is never a user-0 file, whatever it is.
bool userFolderName(std::string_view host);
// Whether `name` is one a user-0 file cannot have: "1" to "15", no type.
bool userFolderName(const FileName& name);
// Whether `name` matches `pattern` ('?' matches any byte).
bool matches(const FileName& pattern, const FileName& name);

// One visible file of a drive and user.
struct DirectoryFile {
    FileName name;
    std::string host;    // its host name
    uint64_t size = 0;   // bytes on the host
    bool readOnly = false;  // the host denies writing
    bool system = false;    // the SYS attribute (kept by the machine for the run)
    // Which of its 16 KiB blocks hold data (a sparse host file's holes do
    // not); empty: every block does.
    std::vector<bool> data;
    uint32_t records() const;  // whole 128-byte records, at most 65,536
};

// Which 16 KiB blocks of the open host file `fd` hold data, found with
// SEEK_DATA and SEEK_HOLE; empty when every block does, when the file takes
// as many bytes on the host as its length (no holes), when none of its
// first 8 MiB holds data (a length set by the host, as truncate does; it
// reads as zeros), or when the file system cannot say.
std::vector<bool> dataBlocks(int fd, uint64_t size, uint64_t allocatedBytes);

class Drives {
public:
    Drives() = default;
    ~Drives();
    Drives(const Drives&) = delete;
    Drives& operator=(const Drives&) = delete;

    // Maps drive 0-15 (A-P) to a folder; false with the reason (a missing,
    // unreadable or non-folder path, a drive outside A-P).
    bool map(int drive, const std::string& folder, std::string& error);
    // Reads "X:DIR" as given to --drive.
    static bool parseOption(std::string_view text, int& drive, std::string& folder, std::string& error);
    bool mapped(int drive) const {
        return drive >= 0 && drive < 16 && (folders_[drive] >= 0 || images_[drive] != nullptr);
    }
    // Maps drive 0-15 to a disk image instead of a folder (any folder it had is let go).
    void mapImage(int drive, std::unique_ptr<Disk> disk);
    // The drive's disk image; nullptr for a folder drive or an unmapped one.
    Disk* image(int drive) const {
        return drive >= 0 && drive < 16 ? images_[static_cast<size_t>(drive)].get() : nullptr;
    }
    // Counts the drive's mappings: a new count is a new disk, even where the
    // new Disk object has the address the old one had.
    uint32_t mappings(int drive) const { return drive >= 0 && drive < 16 ? mappings_[static_cast<size_t>(drive)] : 0; }
    const std::string& folder(int drive) const { return paths_[static_cast<size_t>(drive)]; }
    // The folder's descriptor (the drive's user 0), -1 when not mapped.
    int folderFd(int drive) const { return mapped(drive) ? folders_[drive] : -1; }

    // The visible files of a drive and user, sorted by name. Where two host
    // names differ only in case the first in byte order is visible, and the
    // run says so once on standard error.
    std::vector<DirectoryFile> list(int drive, int user);
    // The visible file of a drive and user that CP/M calls `name` (as list()
    // would give it), looked up without looking at the folder's other files:
    // the upper-case host name first (of a name's case variants, the one CP/M
    // sees when it is there), then the other variants when they are few (none
    // there: no file), else the folder's names. False when there is none.
    bool find(int drive, int user, const FileName& name, DirectoryFile& file);
    // The visible files whose names `wanted` accepts, as list() gives them
    // (sorted, case twins said once); the others are never stat-ed.
    using NameFilter = bool (*)(const void* context, const FileName& name);
    template <typename Wanted>
    std::vector<DirectoryFile> scan(int drive, int user, const Wanted& wanted) {
        return scanFolder(drive, user, [](const void* c, const FileName& n) { return (*static_cast<const Wanted*>(c))(n); },
                          &wanted);
    }
    // Whether a visible file of the drive and user has a name `wanted` accepts;
    // only the files whose names it accepts are looked at.
    template <typename Wanted>
    bool any(int drive, int user, const Wanted& wanted) {
        return !scan(drive, user, wanted).empty();
    }
    // Opens the user's folder: -1 when it does not exist (and `create` is
    // false or making it failed, errno set).
    int userFolder(int drive, int user, bool create);

    // Closes the user folders opened so far (a warm boot and the disk resets
    // do), so that folders made, removed or replaced on the host are seen.
    void reopenUserFolders();

    // Free bytes on the host file system of a drive (statvfs); UINT64_MAX when unknown.
    uint64_t freeBytes(int drive) const;

private:
    std::array<int, 16> folders_{-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
    std::array<std::string, 16> paths_;
    std::array<std::unique_ptr<Disk>, 16> images_;
    std::array<uint32_t, 16> mappings_{};
    std::array<std::array<int, 16>, 16> users_{};  // opened user folders + 1 (0: not yet)
    std::vector<std::string> warned_;  // case clashes already reported
    void closeAll();
    // nullptr: every file.
    std::vector<DirectoryFile> scanFolder(int drive, int user, NameFilter filter, const void* context);
};

}  // namespace cpm
