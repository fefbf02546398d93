#include "cpm/drives.hpp"

#include <utility>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace cpm {

// Letters, digits and the marks CP/M allows in a name that are harmless in a
// host name too. Never '/', '\\', '.', a blank, a control byte, the CCP's
// delimiters (< > , ; : = [ ] * ?) or lower case (the CCP upper-cases names).
// (A table: every BDOS file call checks the FCB's eleven name bytes.)
static constexpr std::array<bool, 128> nameCharacters = [] {
    std::array<bool, 128> table{};
    for (int c = 'A'; c <= 'Z'; ++c) table[static_cast<size_t>(c)] = true;
    for (int c = '0'; c <= '9'; ++c) table[static_cast<size_t>(c)] = true;
    for (const char* m = "!#$%&'()+-@^_{}~`"; *m != 0; ++m) table[static_cast<size_t>(*m)] = true;
    return table;
}();

bool nameCharacter(uint8_t c) { return nameCharacters[c & 0x7F]; }

bool fileNameFromFcb(const uint8_t* bytes, FileName& name, bool wildcards) {
    for (int i = 0; i < 11; ++i) name[static_cast<size_t>(i)] = bytes[i] & 0x7F;
    auto part = [&](int from, int length, bool mayBeEmpty) {
        bool blank = false;
        for (int i = from; i < from + length; ++i) {
            uint8_t c = name[static_cast<size_t>(i)];
            if (c == ' ') {
                blank = true;
                continue;
            }
            if (blank) return false;  // a blank inside the name
            if (!(nameCharacter(c) || (wildcards && c == '?'))) return false;
        }
        return mayBeEmpty || name[static_cast<size_t>(from)] != ' ';
    };
    return part(0, 8, false) && part(8, 3, true);
}

std::string hostName(const FileName& name) {
    std::string host;
    for (int i = 0; i < 8 && name[static_cast<size_t>(i)] != ' '; ++i) host += static_cast<char>(name[static_cast<size_t>(i)]);
    if (name[8] != ' ') {
        host += '.';
        for (int i = 8; i < 11 && name[static_cast<size_t>(i)] != ' '; ++i) host += static_cast<char>(name[static_cast<size_t>(i)]);
    }
    return host;
}

bool fileNameFromHost(std::string_view host, FileName& name) {
    name.fill(' ');
    size_t dot = host.find('.');
    std::string_view base = host.substr(0, dot);
    std::string_view type = dot == std::string_view::npos ? std::string_view{} : host.substr(dot + 1);
    if (base.empty() || base.size() > 8 || type.size() > 3) return false;
    if (dot != std::string_view::npos && type.empty()) return false;  // "NAME." is not how CP/M's names look
    size_t i = 0;
    for (char ch : base) {
        auto c = static_cast<uint8_t>(ch);
        if (c >= 'a' && c <= 'z') c = static_cast<uint8_t>(c - 32);
        if (c >= 0x80 || !nameCharacter(c)) return false;
        name[i++] = c;
    }
    i = 8;
    for (char ch : type) {
        auto c = static_cast<uint8_t>(ch);
        if (c >= 'a' && c <= 'z') c = static_cast<uint8_t>(c - 32);
        if (c >= 0x80 || !nameCharacter(c)) return false;
        name[i++] = c;
    }
    return true;
}

bool userFolderName(std::string_view host) {
    if (host.empty() || host.size() > 2 || host[0] == '0') return false;
    int n = 0;
    for (char c : host) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + (c - '0');
    }
    return n >= 1 && n <= 15;
}

bool userFolderName(const FileName& name) { return name[8] == ' ' && userFolderName(hostName(name)); }

bool matches(const FileName& pattern, const FileName& name) {
    for (size_t i = 0; i < 11; ++i)
        if (pattern[i] != '?' && pattern[i] != name[i]) return false;
    return true;
}

uint32_t DirectoryFile::records() const {
    uint64_t records = (size + 127) / 128;
    return static_cast<uint32_t>(std::min<uint64_t>(records, 65536));
}

std::vector<bool> dataBlocks(int fd, uint64_t size, uint64_t allocatedBytes) {
    constexpr uint64_t block = 16384;
    if (allocatedBytes >= size || size == 0) return {};
    uint64_t blocks = std::min<uint64_t>((size + block - 1) / block, 512);  // 8 MiB: the largest CP/M file
    std::vector<bool> data(static_cast<size_t>(blocks), false);
    uint64_t at = 0;
    while (at < blocks * block) {
        off_t start = ::lseek(fd, static_cast<off_t>(at), SEEK_DATA);
        if (start < 0) {
            if (errno == ENXIO) break;  // no data after `at`
            return {};                   // the file system cannot say: all data
        }
        off_t end = ::lseek(fd, start, SEEK_HOLE);
        if (end < 0) return {};
        for (uint64_t b = static_cast<uint64_t>(start) / block; b < blocks && b * block < static_cast<uint64_t>(end); ++b)
            data[static_cast<size_t>(b)] = true;
        at = static_cast<uint64_t>(end);
    }
    // Every block with data: no holes. No block with data: a file whose
    // length the host set (truncate) and no program wrote; it reads as zeros.
    if (std::all_of(data.begin(), data.end(), [](bool d) { return d; }) ||
        std::none_of(data.begin(), data.end(), [](bool d) { return d; }))
        return {};
    return data;
}

Drives::~Drives() { closeAll(); }

void Drives::closeAll() {
    for (int d = 0; d < 16; ++d) {
        for (int u = 0; u < 16; ++u) {
            int& fd = users_[static_cast<size_t>(d)][static_cast<size_t>(u)];
            if (fd > 0 && u != 0) ::close(fd - 1);
            fd = 0;
        }
        if (folders_[static_cast<size_t>(d)] >= 0) ::close(folders_[static_cast<size_t>(d)]);
        folders_[static_cast<size_t>(d)] = -1;
    }
}

bool Drives::map(int drive, const std::string& folder, std::string& error) {
    if (drive < 0 || drive > 15) {
        error = "drive letters go from A to P";
        return false;
    }
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);  // a FIFO never blocks it
    if (fd < 0) {
        error = folder + ": " + (errno == ENOTDIR ? std::string("not a folder") : std::strerror(errno));
        return false;
    }
    // Readable: its entries can be listed. A few are read, not the first 32 KiB
    // of names (readdir's buffer): a start costs the same in a folder of
    // thousands of files.
    alignas(8) char entries[512];
    if (::getdents64(fd, entries, sizeof entries) < 0 || ::lseek(fd, 0, SEEK_SET) < 0) {
        error = folder + ": " + std::strerror(errno);
        ::close(fd);
        return false;
    }
    auto d = static_cast<size_t>(drive);
    for (size_t u = 1; u < 16; ++u)
        if (users_[d][u] > 0) ::close(users_[d][u] - 1);
    users_[d].fill(0);
    if (folders_[d] >= 0) ::close(folders_[d]);
    folders_[d] = fd;
    paths_[d] = folder;
    images_[d].reset();
    return true;
}

void Drives::mapImage(int drive, std::unique_ptr<Disk> disk) {
    if (drive < 0 || drive > 15) return;
    auto d = static_cast<size_t>(drive);
    for (size_t u = 1; u < 16; ++u)
        if (users_[d][u] > 0) ::close(users_[d][u] - 1);
    users_[d].fill(0);
    if (folders_[d] >= 0) ::close(folders_[d]);
    folders_[d] = -1;
    paths_[d] = disk ? disk->path() : std::string();
    images_[d] = std::move(disk);
    ++mappings_[d];
}

bool Drives::parseOption(std::string_view text, int& drive, std::string& folder, std::string& error) {
    if (text.size() < 3 || text[1] != ':') {
        error = "a drive is given as X:FOLDER, X from A to P";
        return false;
    }
    char letter = text[0];
    if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 32);
    if (letter < 'A' || letter > 'P') {
        error = std::string("drive '") + text[0] + "': drive letters go from A to P";
        return false;
    }
    drive = letter - 'A';
    folder = std::string(text.substr(2));
    return true;
}

int Drives::userFolder(int drive, int user, bool create) {
    if (!mapped(drive) || user < 0 || user > 15) {
        errno = ENOENT;
        return -1;
    }
    auto d = static_cast<size_t>(drive);
    if (user == 0) return folders_[d];
    int& slot = users_[d][static_cast<size_t>(user)];
    if (slot > 0) return slot - 1;
    char name[4];
    std::snprintf(name, sizeof name, "%d", user);
    int fd = ::openat(folders_[d], name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create) {
        if (::mkdirat(folders_[d], name, 0777) == 0 || errno == EEXIST)
            fd = ::openat(folders_[d], name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) return -1;
    slot = fd + 1;
    return fd;
}

// The file `host` of a user folder as a program sees it; false when it is no
// regular file (links, FIFOs, devices, sockets, folders: invisible).
static bool describe(int folder, const char* host, const FileName& name, DirectoryFile& file) {
    struct stat st;
    if (::fstatat(folder, host, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (!S_ISREG(st.st_mode)) return false;
    file.name = name;
    file.host = host;
    file.size = static_cast<uint64_t>(st.st_size);
    file.data.clear();
    if (static_cast<uint64_t>(st.st_blocks) * 512 < file.size) {  // perhaps sparse: where are its holes?
        int fd = ::openat(folder, host, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        struct stat again;
        if (fd >= 0 && ::fstat(fd, &again) == 0 && S_ISREG(again.st_mode))
            file.data = dataBlocks(fd, static_cast<uint64_t>(again.st_size), static_cast<uint64_t>(again.st_blocks) * 512);
        if (fd >= 0) ::close(fd);
    }
    // R/O is the host's write permission: no write bit at all (so that it
    // holds for root too), or a file this process may not write.
    file.readOnly = (st.st_mode & 0222) == 0 ||
                    (::faccessat(folder, host, W_OK, AT_EACCESS) != 0 && (errno == EACCES || errno == EROFS));
    return true;
}

std::vector<DirectoryFile> Drives::list(int drive, int user) {
    return scanFolder(drive, user, nullptr, nullptr);
}

bool Drives::find(int drive, int user, const FileName& name, DirectoryFile& file) {
    if (user == 0 && userFolderName(name)) return false;  // a user area's folder, never a file
    std::string host = hostName(name);
    int folder = userFolder(drive, user, false);
    if (folder < 0) return false;
    // The upper-case name is the first of its case variants in byte order:
    // when it is a file, it is the one CP/M sees (a twin of it is said when
    // a listing meets both).
    if (describe(folder, host.c_str(), name, file)) return true;
    std::vector<size_t> letters;
    for (size_t i = 0; i < host.size(); ++i)
        if (host[i] >= 'A' && host[i] <= 'Z') letters.push_back(i);
    // Few letters: the other case variants, each looked up directly. None
    // there: no such file, whatever else the folder holds. One or more (twins,
    // or a host that ignores case): the folder's names are read, as list()
    // reads them; so are they for a name of many letters.
    if (letters.size() <= 4) {
        bool seen = false;
        for (uint32_t variant = 1; variant < (1u << letters.size()) && !seen; ++variant) {
            std::string probe = host;
            for (size_t b = 0; b < letters.size(); ++b)
                if (variant >> b & 1) probe[letters[b]] = static_cast<char>(probe[letters[b]] + 32);
            struct stat st;
            seen = ::fstatat(folder, probe.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
        }
        if (!seen) return false;
    }
    auto found = scan(drive, user, [&name](const FileName& n) { return n == name; });
    if (found.empty()) return false;
    file = std::move(found.front());
    return true;
}

std::vector<DirectoryFile> Drives::scanFolder(int drive, int user, NameFilter filter, const void* context) {
    std::vector<DirectoryFile> files;
    int folder = userFolder(drive, user, false);
    if (folder < 0) return files;
    int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return files;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return files;
    }
    while (dirent* entry = ::readdir(dir)) {
        FileName name;
        if (!fileNameFromHost(entry->d_name, name)) continue;
        if (user == 0 && userFolderName(entry->d_name)) continue;  // a user area's name, never a file of user 0
        if (filter != nullptr && !filter(context, name)) continue;
        DirectoryFile file;
        if (describe(folder, entry->d_name, name, file)) files.push_back(std::move(file));
    }
    ::closedir(dir);
    std::sort(files.begin(), files.end(), [](const DirectoryFile& a, const DirectoryFile& b) {
        return a.name != b.name ? a.name < b.name : a.host < b.host;
    });
    // Host names that differ only in case: the first in byte order stays.
    for (size_t i = 1; i < files.size();) {
        if (files[i].name != files[i - 1].name) {
            ++i;
            continue;
        }
        std::string key = std::to_string(drive) + "/" + std::to_string(user) + "/" + files[i].host;
        if (std::find(warned_.begin(), warned_.end(), key) == warned_.end()) {
            warned_.push_back(key);
            std::fprintf(stderr, "tarvok: %c: user %d: host files '%s' and '%s' are both %s to CP/M; it sees '%s'\n",
                         'A' + drive, user, files[i - 1].host.c_str(), files[i].host.c_str(),
                         hostName(files[i].name).c_str(), files[i - 1].host.c_str());
        }
        files.erase(files.begin() + static_cast<std::ptrdiff_t>(i));
    }
    return files;
}

void Drives::reopenUserFolders() {
    for (auto& users : users_)
        for (size_t u = 1; u < 16; ++u) {
            if (users[u] > 0) ::close(users[u] - 1);
            users[u] = 0;
        }
}

uint64_t Drives::freeBytes(int drive) const {
    if (!mapped(drive)) return 0;
    struct statvfs fs;
    if (::fstatvfs(folders_[static_cast<size_t>(drive)], &fs) != 0) return UINT64_MAX;
    return static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
}

}  // namespace cpm
