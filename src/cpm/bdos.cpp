// The BDOS: CP/M 2.2's functions 0 to 40 on folder drives. The host file is
// the truth about a file's records: every read and write goes to it as the
// program makes it, and the FCB's fields (ex, s2, rc, the allocation bytes)
// are worked out from the host file's length as CP/M 2.2 would show them.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <csignal>
#include <mutex>
#include <pthread.h>
#include <unordered_map>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cpm/bdoslog.hpp"
#include "cpm/fcb.hpp"
#include "cpm/machine.hpp"

namespace cpm {

// The disk parameter block every folder drive shows. Blocks of 16 KiB
// (BSH 7, BLM 127) with more than 256 of them, so two bytes a block number
// and 8 blocks (8 logical extents, EXM 7) in a directory entry: a file of
// 65,536 records (8 MiB) takes 64 entries of the 1,024 (DRM 1023, the first
// two blocks: AL0 C0). DSM 4094: 4,095 blocks, 65,520 KiB, the largest size
// whose kilobytes still fit the 16 bits STAT counts them in. A folder's free
// space comes from the host, capped to that. No check vector (a fixed disk),
// no reserved tracks.
namespace {
constexpr uint16_t sectorsPerTrack = 64;
constexpr uint8_t blockShift = 7, blockMask = 127, extentMask = 7;
constexpr uint16_t lastBlock = 4094, lastDirectoryEntry = 1023;
constexpr uint8_t al0 = 0xC0, al1 = 0x00;
constexpr uint32_t directoryBlocks = 2;
constexpr uint32_t maxRecords = 65536;
constexpr uint32_t maxExtents = maxRecords / 128;

// FCB offsets (fcb.hpp holds the rules)
constexpr int fcbEx = fcb::ex, fcbS1 = fcb::s1, fcbS2 = fcb::s2, fcbRc = fcb::rc, fcbD0 = fcb::d0, fcbCr = fcb::cr,
              fcbR0 = fcb::r0;

uint32_t lastExtentOf(uint32_t records) { return records ? (records - 1) / 128 : 0; }
uint8_t recordsInExtent(uint32_t records, uint32_t extent) {
    uint32_t last = lastExtentOf(records);
    if (extent < last) return 128;
    if (extent > last) return 0;
    return static_cast<uint8_t>(records - last * 128);
}
uint32_t blocksOf(uint32_t records) { return (records + 127) / 128; }

// A host file's holes: `data` says which 16 KiB blocks hold data (empty:
// all of them). A block without data is a block CP/M never allocated: it
// has no number in the directory, and reading it answers 1 (unwritten data).
using Data = std::vector<bool>;
bool blockHasData(const Data& data, uint32_t block) { return data.empty() || (block < data.size() && data[block]); }
// The blocks holding data before `block`: its place among the file's blocks.
uint32_t dataBlocksBefore(const Data& data, uint32_t block) {
    if (data.empty()) return block;
    uint32_t n = 0;
    for (uint32_t b = 0; b < block && b < data.size(); ++b) n += data[b];
    return n;
}
uint32_t dataBlocksOf(uint32_t records, const Data& data) { return dataBlocksBefore(data, blocksOf(records)); }
// Whether the file has directory entry `k` (8 logical extents, 128 KiB): the
// first, the one holding the last record, and every one with data in it;
// the others answer 4 (unwritten extent), as CP/M's unallocated extents do.
bool hasEntry(uint32_t records, const Data& data, uint32_t k) {
    uint32_t last = lastExtentOf(records) / (extentMask + 1);
    if (k > last) return false;
    if (data.empty() || k == 0 || k == last) return true;
    for (uint32_t j = 0; j <= extentMask; ++j)
        if (blockHasData(data, k * (extentMask + 1) + j)) return true;
    return false;
}
// Whether the directory entry that holds this logical extent exists.
bool entryExists(uint32_t records, const Data& data, uint32_t extent) { return hasEntry(records, data, extent / (extentMask + 1)); }
// The place of entry `k` among the file's entries.
uint32_t entryRank(uint32_t records, const Data& data, uint32_t k) {
    if (data.empty()) return k;
    uint32_t n = 0;
    for (uint32_t i = 0; i < k; ++i) n += hasEntry(records, data, i);
    return n;
}
uint32_t entriesOf(uint32_t records, const Data& data) { return entryRank(records, data, lastExtentOf(records) / (extentMask + 1) + 1); }

// The open files' watches: one inotify instance for the process, shared by
// every machine (closing an instance waits for the kernel, milliseconds, and
// warm boots close the open files often). A watch counts the changes to its
// file's links (IN_ATTRIB: a name removed or added; the file gone or moved).
// A forked child starts an instance of its own (the inherited one's events
// and watches are the parent's); the watches it inherited are unknown there,
// so its writes ask the host.
class LinkWatch {
public:
    static LinkWatch& instance() {
        static LinkWatch* watch = first();
        if (forked_) {  // in a child: the parent's instance is left to the parent
            forked_ = false;
            LinkWatch* inherited = watch;
            watch = new LinkWatch(inherited->generation_ + 1);  // the parent's object is left as it was (its lock may be held)
            if (inherited->fd_ >= 0) ::close(inherited->fd_);
        }
        return *watch;
    }
    // A watch on an open host file; -1 when none can be had.
    int64_t add(int fd) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (fd_ < 0) return -1;
        char path[48];
        std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
        int wd = ::inotify_add_watch(fd_, path, IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF);
        if (wd < 0) return -1;
        Watch& w = watches_[wd];
        ++w.users;
        w.dead = false;
        return static_cast<int64_t>(generation_) << 32 | wd;
    }
    void remove(int64_t id) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = find(id);
        if (it == watches_.end() || --it->second.users > 0) return;
        if (!it->second.dead) ::inotify_rm_watch(fd_, it->first);
        watches_.erase(it);
    }
    // The changes seen so far on a watch (a new number every time once the
    // watch is gone: then every write asks the host).
    uint64_t changes(int64_t id) {
        std::lock_guard<std::mutex> lock(mutex_);
        drain();
        auto it = find(id);
        if (it == watches_.end()) return ++lost_;
        if (it->second.dead) ++it->second.changes;
        return it->second.changes;
    }

private:
    struct Watch {
        unsigned users = 0;
        uint64_t changes = 1;
        bool dead = false;
    };
    explicit LinkWatch(uint32_t generation)
        : generation_(generation), fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
    static LinkWatch* first() {
        ::pthread_atfork(nullptr, nullptr, [] { forked_ = true; });
        return new LinkWatch(0);  // never closed: the process's end lets it go
    }
    std::unordered_map<int, Watch>::iterator find(int64_t id) {
        if (id < 0 || static_cast<uint32_t>(id >> 32) != generation_) return watches_.end();
        return watches_.find(static_cast<int>(id & 0xFFFFFFFF));
    }
    void drain() {
        alignas(inotify_event) char events[4096];
        for (;;) {
            ssize_t n = ::read(fd_, events, sizeof events);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;  // EAGAIN: nothing happened since the last look
            for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
                inotify_event event;
                std::memcpy(&event, events + at, sizeof event);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
                if (event.mask & IN_Q_OVERFLOW) {
                    for (auto& entry : watches_) ++entry.second.changes;
                    continue;
                }
                auto it = watches_.find(event.wd);
                if (it == watches_.end()) continue;
                ++it->second.changes;
                if (event.mask & IN_IGNORED) it->second.dead = true;
            }
        }
    }
    static inline volatile sig_atomic_t forked_ = 0;
    uint32_t generation_;
    int fd_;
    std::mutex mutex_;
    std::unordered_map<int, Watch> watches_;
    uint64_t lost_ = 1u << 31;
};

std::string describe(int drive, int user, const FileName& name) {
    std::string text(1, static_cast<char>('A' + drive));
    if (user) text += "(user " + std::to_string(user) + ")";
    return text + ":" + hostName(name);
}
}  // namespace

// The directory a program sees on a drive: every user's files in name order,
// their entries one after another, block numbers given out in that order.
struct Machine::Layout {
    struct Item {
        int user;
        DirectoryFile file;
        uint32_t base;
        uint32_t firstEntry;
        uint16_t bits;  // f1'-t3' as the directory shows them
    };
    std::vector<Item> items;
    uint32_t entries = 0;

    const Item* find(int user, const FileName& name) const {
        for (const Item& item : items)
            if (item.user == user && item.file.name == name) return &item;
        return nullptr;
    }
    std::array<uint8_t, 32> entry(const Item& item, uint32_t k) const {
        std::array<uint8_t, 32> e{};
        uint32_t records = item.file.records();
        e[0] = static_cast<uint8_t>(item.user);
        for (size_t i = 0; i < 11; ++i)
            e[i + 1] = static_cast<uint8_t>(item.file.name[i] | ((item.bits >> i & 1) ? 0x80 : 0));
        uint32_t lastInEntry = std::min(k * (extentMask + 1) + extentMask, lastExtentOf(records));
        e[fcbEx] = static_cast<uint8_t>(lastInEntry & 31);
        e[fcbS2] = static_cast<uint8_t>(lastInEntry >> 5);
        e[fcbRc] = recordsInExtent(records, lastInEntry);
        uint32_t blocks = blocksOf(records);
        for (uint32_t j = 0; j < 8; ++j) {
            uint32_t b = k * 8 + j;
            if (b >= blocks) break;
            if (!blockHasData(item.file.data, b)) continue;
            uint32_t number = std::min<uint32_t>(item.base + dataBlocksBefore(item.file.data, b), lastBlock);
            e[static_cast<size_t>(fcbD0 + 2 * j)] = static_cast<uint8_t>(number);
            e[static_cast<size_t>(fcbD0 + 2 * j + 1)] = static_cast<uint8_t>(number >> 8);
        }
        return e;
    }
    // The 128-byte directory record holding entry `ordinal`; unused entries E5.
    std::array<uint8_t, 128> record(uint32_t ordinal) const {
        std::array<uint8_t, 128> r;
        r.fill(0xE5);
        uint32_t first = ordinal / 4 * 4;
        for (const Item& item : items) {
            uint32_t records = item.file.records();
            for (uint32_t k = 0, rank = 0; k <= lastExtentOf(records) / (extentMask + 1); ++k) {
                if (!hasEntry(records, item.file.data, k)) continue;
                uint32_t at = item.firstEntry + rank++;
                if (at >= first && at < first + 4) {
                    auto e = entry(item, k);
                    std::copy(e.begin(), e.end(), r.begin() + (at - first) * 32);
                }
            }
        }
        return r;
    }
};

// ---------------------------------------------------------------------------
// Errors, drives, the host files

void Machine::bdosError(int drive, const char* what) {
    ++bdosErrors_;
    std::string text = std::string("\r\nBdos Err On ") + static_cast<char>('A' + (drive & 0x1F)) + ": " + what;
    for (char c : text) output(static_cast<uint8_t>(c));  // through the BIOS table
    console_.errorKey();  // CP/M waits for a key, then warm-boots
    throw WarmBoot{};
}

int Machine::fcbDrive(uint16_t fcb) {
    uint8_t& dr = cpu_.memory[fcb];
    int named = fcb::driveOf(dr);
    int drive = named < 0 ? drive_ : named;
    if (!drives_.mapped(drive)) bdosError(drive, "Select");
    dr = fcb::drAfterCall(dr);
    login_ |= static_cast<uint16_t>(1u << drive);
    return drive;
}

void Machine::checkWritable(int drive) {
    if (readOnly_ >> drive & 1) bdosError(drive, "R/O");
}

Machine::Layout Machine::layout(int drive) {
    Layout l;
    uint32_t block = directoryBlocks;
    uint32_t perUser[16] = {};
    for (int user = 0; user < 16; ++user) {
        uint32_t entriesBefore = l.entries;
        for (DirectoryFile& file : drives_.list(drive, user)) {
            Layout::Item item{user, std::move(file), block, l.entries, 0};
            item.bits = static_cast<uint16_t>(attributesOf(drive, user, item.file.name) & ~(1u << 8));
            if (item.file.readOnly) item.bits |= 1u << 8;
            uint32_t records = item.file.records();
            block += dataBlocksOf(records, item.file.data);
            l.entries += entriesOf(records, item.file.data);
            l.items.push_back(std::move(item));
        }
        perUser[user] = l.entries - entriesBefore;
    }
    // More files than the directory holds: all are seen, none can be made.
    // Said once a drive, naming the user areas that hold them.
    if (l.entries > lastDirectoryEntry + 1u && !directoryWarned_[drive]) {
        directoryWarned_[drive] = true;
        std::string users;
        for (int user = 0; user < 16; ++user)
            if (perUser[user]) users += (users.empty() ? "" : ", ") + std::string("user ") + std::to_string(user) + ": " + std::to_string(perUser[user]);
        std::fprintf(stderr,
                     "tarvok: %c: its files take %u directory entries (%s), more than a CP/M directory holds (%u): "
                     "programs see them all, but no file can be made on %c: until some are removed from %s\n",
                     'A' + drive, l.entries, users.c_str(), lastDirectoryEntry + 1u, 'A' + drive, drives_.folder(drive).c_str());
    }
    return l;
}

static std::string attributeKey(int drive, int user, const FileName& name) {
    return std::to_string(drive) + "/" + std::to_string(user) + "/" + hostName(name);
}

uint16_t Machine::attributesOf(int drive, int user, const FileName& name) const {
    std::string key = attributeKey(drive, user, name);
    for (auto& [k, bits] : attributes_)
        if (k == key) return bits;
    return 0;
}

// The attribute bits a program sets that the host cannot keep (f1'-f4', SYS,
// archive) live for the run, by name.
void Machine::setAttributes(int drive, int user, const FileName& name, uint16_t bits) {
    std::string key = attributeKey(drive, user, name);
    for (auto& [k, b] : attributes_)
        if (k == key) {
            b = bits;
            return;
        }
    if (bits) attributes_.emplace_back(key, bits);
}

Machine::OpenFile* Machine::file(int drive, int user, const FileName& name, bool, std::unique_ptr<Layout>* listed) {
    for (OpenFile& f : open_)
        if (f.drive == drive && f.user == user && f.name == name) {
            f.used = ++useCounter_;
            return &f;
        }
    Layout l = layout(drive);
    const Layout::Item* item = l.find(user, name);
    if (item == nullptr) return nullptr;
    int folder = drives_.userFolder(drive, user, false);
    if (folder < 0) return nullptr;
    int fd = ::openat(folder, item->file.host.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && (errno == EACCES || errno == EROFS || errno == ETXTBSY))
        fd = ::openat(folder, item->file.host.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {  // replaced by something else since the listing
        ::close(fd);
        return nullptr;
    }
    int access = ::fcntl(fd, F_GETFL) & O_ACCMODE;
    if (open_.size() >= 16) {
        auto oldest = std::min_element(open_.begin(), open_.end(),
                                       [](const OpenFile& a, const OpenFile& b) { return a.used < b.used; });
        closeOpenFile(*oldest);
        open_.erase(oldest);
    }
    OpenFile f;
    f.drive = drive;
    f.user = user;
    f.name = name;
    f.host = item->file.host;
    f.fd = fd;
    f.writable = access == O_RDWR && (st.st_mode & 0222) != 0;
    f.base = item->base;
    f.used = ++useCounter_;
    f.size = static_cast<uint64_t>(st.st_size);
    f.device = static_cast<uint64_t>(st.st_dev);
    f.inode = static_cast<uint64_t>(st.st_ino);
    f.data = item->file.data;
    f.watch = LinkWatch::instance().add(fd);
    f.linkChanges = 0;  // removed between the open and the watch: the first write looks
    open_.push_back(std::move(f));
    if (listed != nullptr) *listed = std::make_unique<Layout>(std::move(l));
    return &open_.back();
}

// A link count that changes comes as IN_ATTRIB on the file: only then (or
// without a watch) does a write ask the host whether the file still has a name.
bool Machine::hostFileGone(OpenFile& f) {
    uint64_t changes = f.watch >= 0 ? LinkWatch::instance().changes(f.watch) : 0;
    if (f.watch >= 0 && changes == f.linkChanges) return false;
    struct stat st;
    bool gone = ::fstat(f.fd, &st) != 0 || st.st_nlink == 0;
    if (!gone) {
        f.size = static_cast<uint64_t>(st.st_size);
        f.linkChanges = changes;
    }
    return gone;
}

void Machine::closeOpenFile(const OpenFile& f) {
    if (f.watch >= 0) LinkWatch::instance().remove(f.watch);
    ::close(f.fd);
}

void Machine::forget(int drive, int user, const FileName& name) {
    for (auto it = open_.begin(); it != open_.end();)
        if (it->drive == drive && it->user == user && it->name == name) {
            closeOpenFile(*it);
            it = open_.erase(it);
        } else {
            ++it;
        }
}

void Machine::forgetAll() {
    for (OpenFile& f : open_) closeOpenFile(f);
    open_.clear();
}

uint32_t Machine::OpenFile::records() const { return static_cast<uint32_t>(std::min<uint64_t>((size + 127) / 128, maxRecords)); }

void Machine::OpenFile::refresh() {
    struct stat st;
    if (::fstat(fd, &st) != 0) return;
    size = static_cast<uint64_t>(st.st_size);
    data = dataBlocks(fd, size, static_cast<uint64_t>(st.st_blocks) * 512);
}


// The FCB's rc and allocation bytes for its current extent.
void Machine::fillFcb(uint16_t fcb, uint32_t records, const std::vector<bool>& data, uint32_t base) {
    auto& m = cpu_.memory;
    auto at = [&](int i) -> uint8_t& { return m[static_cast<uint16_t>(fcb + i)]; };
    uint32_t extent = (at(fcbS2) & 0x3Fu) * 32 + (at(fcbEx) & 31u);
    at(fcbRc) = recordsInExtent(records, extent);
    for (int i = 0; i < 16; ++i) at(fcbD0 + i) = 0;
    if (!entryExists(records, data, extent)) {
        at(fcbRc) = 0;
        return;
    }
    uint32_t k = extent / (extentMask + 1), blocks = blocksOf(records);
    for (uint32_t j = 0; j < 8 && k * 8 + j < blocks; ++j) {
        if (!blockHasData(data, k * 8 + j)) continue;
        uint32_t number = std::min<uint32_t>(base + dataBlocksBefore(data, k * 8 + j), lastBlock);
        at(fcbD0 + static_cast<int>(2 * j)) = static_cast<uint8_t>(number);
        at(fcbD0 + static_cast<int>(2 * j + 1)) = static_cast<uint8_t>(number >> 8);
    }
}

uint8_t Machine::readRecord(OpenFile& f, uint32_t record, bool sequential) {
    uint8_t buffer[128];
    uint64_t offset = static_cast<uint64_t>(record) * 128;
    size_t done = 0;
    if (f.aheadLength > 0 && offset >= f.aheadStart && offset < f.aheadStart + f.aheadLength) {
        done = std::min<size_t>(128, f.aheadStart + f.aheadLength - offset);
        std::memcpy(buffer, f.ahead.data() + (offset - f.aheadStart), done);
    } else {
        // A sequential read takes the rest of the extent with it.
        uint8_t* into = buffer;
        size_t want = 128;
        if (sequential) {
            if (f.ahead.empty()) f.ahead.resize(16384);
            into = f.ahead.data();
            want = 16384 - (record % 128) * 128;
            f.aheadLength = 0;
        }
        while (done < want) {
            ssize_t n = ::pread(f.fd, into + done, want - done, static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                std::fprintf(stderr, "tarvok: %s: record %u cannot be read: %s\n", describe(f.drive, f.user, f.name).c_str(),
                             record, std::strerror(errno));
                f.aheadLength = 0;
                return 1;
            }
            if (n == 0) break;
            done += static_cast<size_t>(n);
        }
        if (sequential) {
            f.aheadStart = offset;
            f.aheadLength = done;
            done = std::min<size_t>(done, 128);
            std::memcpy(buffer, f.ahead.data(), done);
        }
    }
    std::memset(buffer + done, 0x1A, 128 - done);  // the last partial record, padded with ^Z
    if (dma_ <= 0x10000 - 128) std::memcpy(&cpu_.memory[dma_], buffer, 128);
    else for (int i = 0; i < 128; ++i) cpu_.memory[static_cast<uint16_t>(dma_ + i)] = buffer[i];  // wraps past FFFF
    return 0;
}

uint8_t Machine::writeRecord(OpenFile& f, uint32_t record) {
    if (!f.writable) bdosError(f.drive, "File R/O");
    uint8_t buffer[128];
    if (dma_ <= 0x10000 - 128) std::memcpy(buffer, &cpu_.memory[dma_], 128);
    else for (int i = 0; i < 128; ++i) buffer[i] = cpu_.memory[static_cast<uint16_t>(dma_ + i)];  // wraps past FFFF
    // Every read-ahead of this host file goes, whichever name or drive it was opened by.
    for (OpenFile& other : open_)
        if (other.inode == f.inode && other.device == f.device) other.aheadLength = 0;
    if (hostFileGone(f)) {
        std::fprintf(stderr, "tarvok: %s: the host file is gone (removed from the folder); record %u is not written\n",
                     describe(f.drive, f.user, f.name).c_str(), record);
        return 2;
    }
    const off_t size = static_cast<off_t>(f.size);  // its length as the machine last saw or wrote it
    off_t at = static_cast<off_t>(record) * 128;
    // A write past a partial last record first completes that record as programs read it, padded with
    // ^Z, so the host file keeps the bytes that were read (a hole or a short write would leave NULs).
    if (off_t partial = size % 128; partial != 0 && at > size) {
        uint8_t pad[128];
        std::memset(pad, 0x1A, sizeof pad);
        size_t want = static_cast<size_t>(128 - partial), put = 0;
        while (put < want) {
            ssize_t n = ::pwrite(f.fd, pad + put, want - put, size + static_cast<off_t>(put));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                int error = n < 0 ? errno : ENOSPC;
                std::fprintf(stderr, "tarvok: %s: record %u cannot be written: %s\n",
                             describe(f.drive, f.user, f.name).c_str(), record, std::strerror(error));
                (void)!::ftruncate(f.fd, size);
                return 2;
            }
            put += static_cast<size_t>(n);
        }
    }
    size_t done = 0;
    while (done < 128) {
        ssize_t n = ::pwrite(f.fd, buffer + done, 128 - done, at + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int error = n < 0 ? errno : ENOSPC;
            std::fprintf(stderr, "tarvok: %s: record %u cannot be written: %s\n", describe(f.drive, f.user, f.name).c_str(),
                         record, std::strerror(error));
            // A part of the record written beyond the old end is taken back: the file stays whole records.
            if (size <= at) (void)!::ftruncate(f.fd, size);
            return 2;
        }
        done += static_cast<size_t>(n);
    }
    // Its size and the blocks holding data follow from the write (no look at
    // the host): the record's block holds data now. A write beyond the end
    // that skips whole blocks leaves holes only where the host's file system
    // keeps them, so then the host is asked.
    auto oldSize = static_cast<uint64_t>(size);
    uint32_t block = record / 128, oldBlocks = static_cast<uint32_t>((oldSize + 16383) / 16384);
    f.size = std::max<uint64_t>(oldSize, static_cast<uint64_t>(at) + 128);
    if (block > oldBlocks) {
        f.refresh();
    } else if (!f.data.empty()) {
        if (block >= f.data.size()) f.data.resize(block + 1, false);
        f.data[block] = true;
        if (std::all_of(f.data.begin(), f.data.end(), [](bool d) { return d; })) f.data.clear();
    }
    // The same host file opened through another name or drive: its size and blocks as written here.
    for (OpenFile& other : open_)
        if (&other != &f && other.inode == f.inode && other.device == f.device) {
            other.size = f.size;
            other.data = f.data;
        }
    return 0;
}

// ---------------------------------------------------------------------------
// The file functions

// Whether writing `record` takes a directory entry the file does not have yet.
static bool needsNewEntry(const Machine::OpenFile& f, uint32_t record) {
    return !entryExists(f.records(), f.data, record / 128);
}

uint8_t Machine::open(uint16_t fcb) {
    auto& m = cpu_.memory;
    auto at = [&](int i) -> uint8_t& { return m[static_cast<uint16_t>(fcb + i)]; };
    int drive = fcbDrive(fcb);
    FileName pattern;
    if (fcb > 0xFFDC || !fileNameFromFcb(&at(1), pattern, true)) return 0xFF;
    fcb::beforeOpen(&at(0));  // open clears the module number
    uint32_t extent = at(fcbEx) == '?' ? 0 : at(fcbEx) & 31u;
    Layout l = layout(drive);
    for (const Layout::Item& item : l.items) {
        if (item.user != user_ || !matches(pattern, item.file.name)) continue;
        uint32_t records = item.file.records();
        if (!entryExists(records, item.file.data, extent)) return 0xFF;
        auto e = l.entry(item, extent / (extentMask + 1));
        for (int i = 1; i <= 11; ++i) at(i) = e[static_cast<size_t>(i)];
        at(fcbEx) = static_cast<uint8_t>(extent);
        at(fcbS1) = 0;
        forget(drive, user_, item.file.name);
        if (OpenFile* f = file(drive, user_, item.file.name, false)) fillFcb(fcb, records, f->data, f->base);
        else fillFcb(fcb, records, item.file.data, item.base);
        return static_cast<uint8_t>((item.firstEntry + entryRank(records, item.file.data, extent / (extentMask + 1))) % 4);
    }
    return 0xFF;
}

uint8_t Machine::close(uint16_t fcb) {
    int drive = fcbDrive(fcb);
    FileName name;
    if (fcb > 0xFFDC || !fileNameFromFcb(&cpu_.memory[static_cast<uint16_t>(fcb + 1)], name, false)) return 0xFF;
    auto& m = cpu_.memory;
    uint32_t extent = (m[static_cast<uint16_t>(fcb + fcbS2)] & 0x3Fu) * 32 + (m[static_cast<uint16_t>(fcb + fcbEx)] & 31u);
    Layout l = layout(drive);
    const Layout::Item* item = l.find(user_, name);
    if (item == nullptr || !entryExists(item->file.records(), item->file.data, extent)) return 0xFF;
    return static_cast<uint8_t>((item->firstEntry + entryRank(item->file.records(), item->file.data, extent / (extentMask + 1))) % 4);
}

uint8_t Machine::searchFirst(uint16_t fcb) {
    auto& m = cpu_.memory;
    auto at = [&](int i) -> uint8_t& { return m[static_cast<uint16_t>(fcb + i)]; };
    found_.clear();
    foundIndex_.clear();
    foundNext_ = 0;
    bool everything = at(0) == '?';
    int drive;
    FileName pattern{};
    bool anyExtent = true;
    uint32_t extent = 0;
    if (everything) {
        drive = drive_;
        if (!drives_.mapped(drive)) bdosError(drive, "Select");
    } else {
        drive = fcbDrive(fcb);
        if (fcb > 0xFFDC || !fileNameFromFcb(&at(1), pattern, true)) return 0xFF;
        anyExtent = at(fcbEx) == '?';
        if (!anyExtent) {
            at(fcbS2) = 0;
            extent = at(fcbEx) & 31u;
        }
    }
    // One name, no wildcards: when no such file is there the answer needs no
    // listing (the command processor's look for $$$.SUB at each start).
    DirectoryFile named;
    if (!everything && std::find(pattern.begin(), pattern.end(), '?') == pattern.end() &&
        !drives_.find(drive, user_, pattern, named))
        return 0xFF;
    Layout l = layout(drive);
    for (const Layout::Item& item : l.items) {
        if (!everything && (item.user != user_ || !matches(pattern, item.file.name))) continue;
        uint32_t records = item.file.records();
        for (uint32_t k = 0, rank = 0; k <= lastExtentOf(records) / (extentMask + 1); ++k) {
            if (!hasEntry(records, item.file.data, k)) continue;
            uint32_t at = item.firstEntry + rank++;
            if (!anyExtent && k != extent / (extentMask + 1)) continue;
            found_.push_back(l.record(at));
            foundIndex_.push_back(static_cast<uint8_t>(at % 4));
        }
    }
    return searchNext();
}

uint8_t Machine::searchNext() {
    if (foundNext_ >= found_.size()) return 0xFF;
    const auto& r = found_[foundNext_];
    for (int i = 0; i < 128; ++i) cpu_.memory[static_cast<uint16_t>(dma_ + i)] = r[static_cast<size_t>(i)];
    return foundIndex_[foundNext_++];
}

uint8_t Machine::erase(uint16_t fcb) {
    int drive = fcbDrive(fcb);
    checkWritable(drive);
    FileName pattern;
    if (fcb > 0xFFDC || !fileNameFromFcb(&cpu_.memory[static_cast<uint16_t>(fcb + 1)], pattern, true)) return 0xFF;
    int folder = drives_.userFolder(drive, user_, false);
    if (folder < 0) return 0xFF;
    bool any = false;
    std::vector<DirectoryFile> erased;
    for (const DirectoryFile& f : drives_.list(drive, user_)) {
        if (!matches(pattern, f.name)) continue;
        if (f.readOnly) bdosError(drive, "File R/O");
        forget(drive, user_, f.name);
        if (::unlinkat(folder, f.host.c_str(), 0) != 0) {
            std::fprintf(stderr, "tarvok: %s cannot be erased: %s\n", describe(drive, user_, f.name).c_str(), std::strerror(errno));
            continue;
        }
        setAttributes(drive, user_, f.name, 0);
        erased.push_back(f);
        any = true;
    }
    // A name still there after its file went is a host twin differing in
    // case, now visible: a make of the name must not empty it.
    if (!erased.empty()) {
        auto after = drives_.list(drive, user_);
        for (const DirectoryFile& f : erased) {
            std::string key = attributeKey(drive, user_, f.name);
            std::erase_if(erasedTwins_, [&](const auto& e) { return e.first == key; });
            if (std::any_of(after.begin(), after.end(), [&](const DirectoryFile& a) { return a.name == f.name; }))
                erasedTwins_.emplace_back(key, f.host);
        }
    }
    return any ? 0 : 0xFF;
}

uint8_t Machine::make(uint16_t fcb) {
    auto& m = cpu_.memory;
    auto at = [&](int i) -> uint8_t& { return m[static_cast<uint16_t>(fcb + i)]; };
    int drive = fcbDrive(fcb);
    checkWritable(drive);
    at(fcbS2) = 0;  // make clears the module number, as open does: programs leave stale bytes there
    FileName name;
    if (fcb > 0xFFDC || !fileNameFromFcb(&at(1), name, false) || user_ > 15) return 0xFF;
    Layout before = layout(drive);
    if (before.entries > lastDirectoryEntry) return 0xFF;
    if (user_ == 0 && userFolderName(name)) {
        std::fprintf(stderr, "tarvok: %s cannot be made: on the host, %s is the folder of user %s's files\n",
                     describe(drive, user_, name).c_str(), hostName(name).c_str(), hostName(name).c_str());
        return 0xFF;
    }
    int folder = drives_.userFolder(drive, user_, true);
    if (folder < 0) {
        int error = errno;
        if (error == ENOTDIR || error == EEXIST || error == ELOOP)
            std::fprintf(stderr,
                         "tarvok: %c: user %d's files are kept in the host folder '%d' of %s, and something that is not a "
                         "folder has that name: nothing can be made in user %d until it is moved away (it is left as it is)\n",
                         'A' + drive, user_, user_, drives_.folder(drive).c_str(), user_);
        else
            std::fprintf(stderr, "tarvok: %c: the folder of user %d cannot be made: %s\n", 'A' + drive, user_, std::strerror(error));
        return 0xFF;
    }
    uint32_t extent = (at(fcbS2) & 0x3Fu) * 32 + (at(fcbEx) & 31u);
    const Layout::Item* existing = before.find(user_, name);
    std::string host = existing ? existing->file.host : hostName(name);
    std::string key = attributeKey(drive, user_, name);
    for (auto e = erasedTwins_.begin(); e != erasedTwins_.end(); ++e)
        if (e->first == key) {
            if (existing && e->second != existing->file.host) {
                host = e->second;  // the erased one made anew; its twin stays as it is
                existing = nullptr;
            }
            erasedTwins_.erase(e);
            break;
        }
    if (existing && existing->file.readOnly) {  // never emptied, whoever runs the machine
        std::fprintf(stderr, "tarvok: %s is read-only: it is not made again\n", describe(drive, user_, name).c_str());
        return 0xFF;
    }
    forget(drive, user_, name);
    int flags = O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    if (!existing) flags |= O_EXCL;
    else if (extent == 0) flags |= O_TRUNC;  // made again from its start: a new, empty file
    int fd = ::openat(folder, host.c_str(), flags, 0666);
    struct stat st;
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        ::close(fd);
        fd = -1;
        errno = EINVAL;
    }
    if (fd < 0) {
        std::fprintf(stderr, "tarvok: %s cannot be made: %s\n", describe(drive, user_, name).c_str(), std::strerror(errno));
        return 0xFF;
    }
    ::close(fd);
    // Emptied: the same host file open through another name or drive reads it anew.
    for (OpenFile& other : open_)
        if (other.inode == static_cast<uint64_t>(st.st_ino) && other.device == static_cast<uint64_t>(st.st_dev)) {
            other.aheadLength = 0;
            other.refresh();
        }
    if (!existing) setAttributes(drive, user_, name, 0);
    at(fcbS1) = 0;
    std::unique_ptr<Layout> listed;  // the directory file() finds the new file in: make's answer comes from it
    OpenFile* f = file(drive, user_, name, true, &listed);
    if (f == nullptr) return 0xFF;
    fillFcb(fcb, f->records(), f->data, f->base);
    if (!listed) listed = std::make_unique<Layout>(layout(drive));
    const Layout::Item* item = listed->find(user_, name);
    return item ? static_cast<uint8_t>((item->firstEntry + entryRank(item->file.records(), item->file.data, extent / (extentMask + 1))) % 4) : 0;
}

uint8_t Machine::rename(uint16_t fcb) {
    auto& m = cpu_.memory;
    uint8_t code = m[fcb];
    int drive = fcbDrive(fcb);
    checkWritable(drive);
    FileName from, to;
    if (fcb > 0xFFDC) return 0xFF;
    m[static_cast<uint16_t>(fcb + fcb::renameTo)] = static_cast<uint8_t>((code & 0xE0) | user_);  // as CP/M 2.2 leaves d0
    if (!fileNameFromFcb(&m[static_cast<uint16_t>(fcb + 1)], from, false) ||
        !fileNameFromFcb(&m[static_cast<uint16_t>(fcb + 17)], to, false))
        return 0xFF;
    int folder = drives_.userFolder(drive, user_, false);
    if (folder < 0) return 0xFF;
    auto files = drives_.list(drive, user_);
    auto old = std::find_if(files.begin(), files.end(), [&](const DirectoryFile& f) { return f.name == from; });
    if (old == files.end()) return 0xFF;
    if (old->readOnly) bdosError(drive, "File R/O");
    if (from == to) return 0;
    if (user_ == 0 && userFolderName(to)) {
        std::fprintf(stderr, "tarvok: %s cannot be renamed %s: on the host, that is the folder of user %s's files\n",
                     describe(drive, user_, from).c_str(), hostName(to).c_str(), hostName(to).c_str());
        return 0xFF;
    }
    // Never over another file: CP/M would keep both entries, a host folder cannot.
    if (std::any_of(files.begin(), files.end(), [&](const DirectoryFile& f) { return f.name == to; })) return 0xFF;
    std::string host = hostName(to);
    forget(drive, user_, from);
    forget(drive, user_, to);
    if (::renameat2(folder, old->host.c_str(), folder, host.c_str(), RENAME_NOREPLACE) != 0) {
        int error = errno;
        bool done = false;
        if (error == EINVAL || error == ENOSYS) {  // a file system without RENAME_NOREPLACE
            if (::linkat(folder, old->host.c_str(), folder, host.c_str(), 0) == 0) {
                ::unlinkat(folder, old->host.c_str(), 0);
                done = true;
            } else {
                error = errno;
            }
        }
        if (!done) {
            std::fprintf(stderr, "tarvok: %s cannot be renamed: %s\n", describe(drive, user_, from).c_str(), std::strerror(error));
            return 0xFF;
        }
    }
    setAttributes(drive, user_, to, attributesOf(drive, user_, from));
    setAttributes(drive, user_, from, 0);
    return 0;
}

uint8_t Machine::setFileAttributes(uint16_t fcb) {
    auto& m = cpu_.memory;
    auto at = [&](int i) -> uint8_t& { return m[static_cast<uint16_t>(fcb + i)]; };
    int drive = fcbDrive(fcb);
    FileName pattern;
    if (fcb > 0xFFDC || !fileNameFromFcb(&at(1), pattern, true)) return 0xFF;
    int folder = drives_.userFolder(drive, user_, false);
    if (folder < 0) return 0xFF;
    uint16_t bits = 0;
    for (int i = 0; i < 11; ++i)
        if (at(1 + i) & 0x80) bits |= static_cast<uint16_t>(1u << i);
    bool readOnly = bits >> 8 & 1;
    bool any = false;
    for (const DirectoryFile& f : drives_.list(drive, user_)) {
        if (!matches(pattern, f.name)) continue;
        any = true;
        if (readOnly != f.readOnly) {  // R/O is the host file's write permission
            int fd = ::openat(folder, f.host.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            struct stat st;
            if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
                ::fchmod(fd, readOnly ? st.st_mode & 07555 : (st.st_mode | S_IWUSR) & 07777) != 0)
                std::fprintf(stderr, "tarvok: %s: its write permission cannot be changed: %s\n",
                             describe(drive, user_, f.name).c_str(), std::strerror(errno));
            if (fd >= 0) ::close(fd);
            forget(drive, user_, f.name);
        }
        setAttributes(drive, user_, f.name, static_cast<uint16_t>(bits & ~(1u << 8)));
    }
    return any ? 0 : 0xFF;
}

uint8_t Machine::readSequential(uint16_t fcb) {
    auto& m = cpu_.memory;
    auto at = [&](int i) -> uint8_t& { return m[static_cast<uint16_t>(fcb + i)]; };
    int drive = fcbDrive(fcb);
    FileName name;
    if (fcb > 0xFFDC || !fileNameFromFcb(&at(1), name, false)) return 1;
    OpenFile* f = file(drive, user_, name, false);
    if (f == nullptr) return 1;
    uint32_t extent = fcb::extentOf(&at(0));
    uint32_t records = f->recordsFor(extent * 128 + std::min<uint32_t>(at(fcbCr), 128));
    if (at(fcbCr) >= 128) {  // the extent is read: on to the next
        if (extent + 1 >= maxExtents) return 1;
        ++extent;
        fcb::setExtent(&at(0), extent);
        at(fcbCr) = 0;
        fillFcb(fcb, records, f->data, f->base);
        if (!entryExists(records, f->data, extent)) return 1;
    }
    uint32_t record = extent * 128 + at(fcbCr);
    if (at(fcbCr) >= at(fcbRc) || record >= records) return 1;
    if (!blockHasData(f->data, record / 128)) return 1;  // an unallocated block ends a sequential read
    if (readRecord(*f, record, true) != 0) return 1;
    ++at(fcbCr);
    return 0;
}

uint8_t Machine::writeSequential(uint16_t fcb) {
    auto& m = cpu_.memory;
    auto at = [&](int i) -> uint8_t& { return m[static_cast<uint16_t>(fcb + i)]; };
    int drive = fcbDrive(fcb);
    checkWritable(drive);
    FileName name;
    if (fcb > 0xFFDC || !fileNameFromFcb(&at(1), name, false)) return 1;
    OpenFile* f = file(drive, user_, name, true);
    if (f == nullptr) return 1;
    if (!f->writable || (at(9) & 0x80)) bdosError(drive, "File R/O");
    uint32_t extent = fcb::extentOf(&at(0));
    uint8_t cr = at(fcbCr);
    if (cr >= 128) {
        if (extent + 1 >= maxExtents) return 2;  // a file holds at most 65,536 records
        ++extent;
        cr = 0;
    }
    uint32_t record = extent * 128 + cr;
    if (record >= maxRecords) return 2;
    if (needsNewEntry(*f, record) && layout(drive).entries > lastDirectoryEntry) return 1;
    if (uint8_t error = writeRecord(*f, record)) return error;
    fcb::setExtent(&at(0), extent);
    at(fcbCr) = static_cast<uint8_t>(cr + 1);
    fillFcb(fcb, f->records(), f->data, f->base);
    return 0;
}

uint8_t Machine::readRandom(uint16_t fcb) {
    auto& m = cpu_.memory;
    auto at = [&](int i) -> uint8_t& { return m[static_cast<uint16_t>(fcb + i)]; };
    int drive = fcbDrive(fcb);
    if (at(fcbR0 + 2) != 0) return 6;  // beyond record 65,535
    uint32_t record = at(fcbR0) | static_cast<uint32_t>(at(fcbR0 + 1)) << 8;
    FileName name;
    if (fcb > 0xFFDC || !fileNameFromFcb(&at(1), name, false)) return 4;
    uint32_t extent = record / 128;
    fcb::seek(&at(0), record);  // the next sequential read reads this record again
    OpenFile* f = file(drive, user_, name, false);
    if (f == nullptr) return 4;
    uint32_t records = f->recordsFor(record);
    fillFcb(fcb, records, f->data, f->base);
    if (!entryExists(records, f->data, extent)) return 4;
    if (record >= records || !blockHasData(f->data, record / 128)) return 1;
    return readRecord(*f, record, false);
}

uint8_t Machine::writeRandom(uint16_t fcb, bool zeroFill) {
    auto& m = cpu_.memory;
    auto at = [&](int i) -> uint8_t& { return m[static_cast<uint16_t>(fcb + i)]; };
    int drive = fcbDrive(fcb);
    checkWritable(drive);
    if (at(fcbR0 + 2) != 0) return 6;
    uint32_t record = at(fcbR0) | static_cast<uint32_t>(at(fcbR0 + 1)) << 8;
    FileName name;
    if (fcb > 0xFFDC || !fileNameFromFcb(&at(1), name, false)) return 5;
    OpenFile* f = file(drive, user_, name, true);
    if (f == nullptr) return 5;
    if (!f->writable || (at(9) & 0x80)) bdosError(drive, "File R/O");
    fcb::seek(&at(0), record);
    if (needsNewEntry(*f, record) && layout(drive).entries > lastDirectoryEntry) return 5;
    uint32_t block = record / 128;
    if (zeroFill && (block >= blocksOf(f->records()) || !blockHasData(f->data, block))) {
        // Function 40 zeroes the new block on the host, up to the file's
        // end or the record written, whichever is further, so that it holds data.
        uint64_t from = static_cast<uint64_t>(block) * 16384;
        uint64_t to = std::min<uint64_t>(from + 16384, std::max<uint64_t>(f->size, static_cast<uint64_t>(record) * 128 + 128));
        static const uint8_t zeros[16384] = {};
        for (uint64_t done = from; done < to;) {
            ssize_t n = ::pwrite(f->fd, zeros, static_cast<size_t>(to - done), static_cast<off_t>(done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;  // the record's own write below says what went wrong
            done += static_cast<uint64_t>(n);
        }
    }
    uint8_t error = writeRecord(*f, record);
    fillFcb(fcb, f->records(), f->data, f->base);
    return error;
}

uint8_t Machine::fileSize(uint16_t fcb) {
    auto& m = cpu_.memory;
    auto at = [&](int i) -> uint8_t& { return m[static_cast<uint16_t>(fcb + i)]; };
    int drive = fcbDrive(fcb);
    at(fcbR0) = at(fcbR0 + 1) = at(fcbR0 + 2) = 0;
    FileName pattern;
    if (fcb > 0xFFDC || !fileNameFromFcb(&at(1), pattern, true)) return 0xFF;
    // With wildcards, the largest of the files they match (CP/M 2.2 takes
    // the largest record count over every matching directory entry).
    bool any = false;
    uint32_t records = 0;
    auto matching = drives_.scan(drive, user_, [&pattern](const FileName& name) { return matches(pattern, name); });
    for (const DirectoryFile& f : matching) {
        records = std::max(records, f.records());
        any = true;
    }
    fcb::setRandomRecord(&at(0), records);
    return any ? 0 : 0xFF;
}

void Machine::setRandomRecord(uint16_t fcb) {
    auto& m = cpu_.memory;
    auto at = [&](int i) -> uint8_t& { return m[static_cast<uint16_t>(fcb + i)]; };
    uint32_t record = ((at(fcbS2) & 0x3Fu) * 32 + (at(fcbEx) & 31u)) * 128 + at(fcbCr);
    at(fcbR0) = static_cast<uint8_t>(record);
    at(fcbR0 + 1) = static_cast<uint8_t>(record >> 8);
    at(fcbR0 + 2) = static_cast<uint8_t>(record >> 16);
}

uint16_t Machine::buildAllocationVector() {
    auto& m = cpu_.memory;
    constexpr uint32_t blocks = lastBlock + 1;
    for (uint32_t i = 0; i < (blocks + 7) / 8; ++i) m[static_cast<uint16_t>(allocationVector + i)] = 0;
    auto mark = [&](uint32_t b) { m[static_cast<uint16_t>(allocationVector + b / 8)] |= static_cast<uint8_t>(0x80 >> (b % 8)); };
    auto used = [&](uint32_t b) { return (m[static_cast<uint16_t>(allocationVector + b / 8)] & (0x80 >> (b % 8))) != 0; };
    for (uint32_t b = 0; b < directoryBlocks; ++b) mark(b);
    if (drives_.mapped(drive_)) {
        Layout l = layout(drive_);
        for (const Layout::Item& item : l.items)
            for (uint32_t b = 0; b < dataBlocksOf(item.file.records(), item.file.data); ++b)
                mark(std::min<uint32_t>(item.base + b, lastBlock));
        // The host's free space, when smaller, shows as blocks in use at the top.
        uint64_t hostFree = drives_.freeBytes(drive_) / 16384;
        uint32_t free = 0;
        for (uint32_t b = 0; b < blocks; ++b) free += !used(b);
        for (uint32_t b = blocks; b-- > 0 && free > hostFree;)
            if (!used(b)) mark(b), --free;
    }
    return allocationVector;
}

// Function 13: A: selected, DMA 0080, every disk R/W; the user stays.
uint16_t Machine::resetDiskSystem(bool answer) {
    login_ = 0;
    readOnly_ = 0;
    dma_ = defaultDma;
    drive_ = 0;
    forgetAll();
    drives_.reopenUserFolders();
    logOutImages(0xFFFF);
    if (!drives_.mapped(0)) return 0;
    login_ = 1;
    if (uint16_t result; imageCall(13, 0, result)) return result;  // A: is an image: its own $ files
    if (!answer) return 0;
    // A = FF when a file on A: begins with '$' (the CCP looks for $$$.SUB
    // then); only the names that begin with it are looked at.
    return drives_.any(0, user_ & 15, [](const FileName& name) { return name[0] == '$'; }) ? 0xFF : 0;
}

void Machine::resetDisks() {
    if (log_ != nullptr) bdos(13, 0);
    else resetDiskSystem(false);
}

// ---------------------------------------------------------------------------
// The dispatch

uint16_t Machine::bdosCall(uint8_t function, uint16_t de) {
    auto e = static_cast<uint8_t>(de);
    if (function != 11 && (function != 6 || e != 0xFF)) console_.notWaiting();
    if (uint16_t result; function >= 15 && imageCall(function, de, result)) return result;  // an image drive's
    switch (function) {
        case 0: throw WarmBoot{};
        case 1: case 2: case 3: case 4: case 5: case 6: case 7: case 8: case 9: case 10: case 11:
            return console_.bdos(function, de, cpu_.memory);
        case 12: return 0x0022;
        case 13: return resetDiskSystem(true);
        case 14:
            if (e > 15 || !drives_.mapped(e)) bdosError(e, "Select");
            drive_ = e;
            login_ |= static_cast<uint16_t>(1u << e);
            return 0;
        case 15: return open(de);
        case 16: return close(de);
        case 17: return searchFirst(de);
        case 18: return searchNext();
        case 19: return erase(de);
        case 20: return readSequential(de);
        case 21: return writeSequential(de);
        case 22: return make(de);
        case 23: return rename(de);
        case 24: return login_;
        case 25: return static_cast<uint16_t>(drive_);
        case 26: dma_ = de; return 0;
        case 27: return buildAllocationVector();
        case 28: readOnly_ |= static_cast<uint16_t>(1u << drive_); return 0;
        case 29: return readOnly_;
        case 30: return setFileAttributes(de);
        case 31: return diskParameterBlock;
        case 32:
            if (e == 0xFF) return static_cast<uint16_t>(user_);
            user_ = e & 0x1F;  // CP/M 2.2 keeps five bits; users 16-31 have no files here
            return 0;
        case 33: return readRandom(de);
        case 34: return writeRandom(de, false);
        case 35: return fileSize(de);
        case 36: setRandomRecord(de); return 0;
        case 37:
            login_ &= static_cast<uint16_t>(~de);
            readOnly_ &= static_cast<uint16_t>(~de);
            forgetAll();
            drives_.reopenUserFolders();
            logOutImages(de);
            return 0;
        case 40: return writeRandom(de, true);
        default: return 0;
    }
}

// The disk parameter block's bytes.
void writeDiskParameterBlock(std::array<uint8_t, 65536>& m) {
    const uint8_t dpb[15] = {
        sectorsPerTrack & 0xFF, sectorsPerTrack >> 8, blockShift, blockMask, extentMask,
        lastBlock & 0xFF, lastBlock >> 8, lastDirectoryEntry & 0xFF, lastDirectoryEntry >> 8,
        al0, al1, 0, 0, 0, 0};
    for (int i = 0; i < 15; ++i) m[static_cast<uint16_t>(diskParameterBlock + i)] = dpb[i];
}

}  // namespace cpm
