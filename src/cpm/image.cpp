/*
 * Turns a path and an optional format name into an open Disk whose sectors are addressed by track
 * and 0-based sector index. openImage opens and vets the file on one descriptor, sniffs its first
 * bytes with containerKind, locks it, and then either builds a RawDisk or hands the descriptor to
 * openContainer, which reads the file through libdsk. The descriptor carries the lock and has one
 * owner at a time: the opening functions close it on failure, the finished disk closes it in its
 * destructor. Sector calls return false with errno set, while opening reports its failures as text
 * in `error`.
 */
#include "cpm/image.hpp"

#include <algorithm>
#include <vector>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <libdsk.h>

namespace cpm {

// Escapes control bytes and the backslash, so a file name cannot break a message line or drive the
// terminal: ESC (1BH) comes out as \x1B. The backslash itself becomes \x5C, which keeps a real
// escape distinct from a name that merely spells one. Bytes from 80H up pass unchanged, so UTF-8
// names stay readable.
std::string shownPath(const std::string& path) {
    std::string s;
    for (char ch : path) {
        // Where char is signed, a byte from 80H up would be negative, pass the `< 0x20` test and
        // index `digits` out of range.
        auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F || c == '\\') {
            static constexpr char digits[] = "0123456789ABCDEF";
            s += "\\x";
            s += digits[c >> 4];
            s += digits[c & 15];
        } else {
            s += ch;
        }
    }
    return s;
}

namespace {

// What a container kind is called in messages.
std::string containerName(const char* kind) {
    const std::pair<const char*, const char*> names[] = {
        {"imd", "ImageDisk (.IMD)"}, {"edsk", "extended CPCEMU .DSK"}, {"dsk", "CPCEMU .DSK"},
        {"apridisk", "ApriDisk"},    {"ldbs", "LibDsk block store"},   {"tele", "TeleDisk"}};
    for (const auto& [k, name] : names)
        if (std::strcmp(kind, k) == 0) return name;
    // A kind without an entry is shown by its own short name.
    return kind;
}

// Pseudo file systems whose files are no disks (/proc/self/mem is TARVOK's own memory).
bool pseudoFileSystem(int fd, std::string& which) {
    struct statfs fs {};
    // When the file system cannot be told, the file counts as an ordinary one and opening goes on.
    if (::fstatfs(fd, &fs) != 0) return false;
    const std::pair<unsigned long, const char*> kinds[] = {
        {0x9fa0, "/proc"},          {0x62656572, "sysfs"},      {0x64626720, "debugfs"},
        {0x74726163, "tracefs"},    {0x73636673, "securityfs"}, {0x27e0eb, "cgroup"},
        {0x63677270, "cgroup2"},    {0xcafe4a11, "bpf"},        {0x62656570, "configfs"},
        {0x1cd1, "devpts"},         {0x6e736673, "nsfs"},       {0x50495045, "pipefs"},
        {0x534f434b, "sockfs"},     {0x42494e4d, "binfmt_misc"}, {0xde5e81e4, "efivarfs"},
        {0x65735546, "fusectl"},    {0x6165676c, "pstore"},     {0x43415d53, "smackfs"},
        {0xf97cff8c, "selinuxfs"}};
    // Both sides are compared as unsigned long, because some of these numbers have bit 31 set and
    // f_type may be a signed type.
    for (const auto& [magic, name] : kinds)
        if (static_cast<unsigned long>(fs.f_type) == magic) {
            which = name;
            return true;
        }
    return false;
}

// A plain file of sectors: track t, sector s at offset + (t * sectrk + s) * seclen.
class RawDisk final : public Disk {
public:
    // Takes over `fd`, which the destructor closes. `size` is the file's length at opening; from
    // it writeSector knows where blank filling has to start.
    RawDisk(int fd, DiskFormat format, std::string path, bool readOnly, dev_t dev, ino_t ino, uint64_t size)
        : fd_(fd), format_(std::move(format)), path_(std::move(path)), readOnly_(readOnly), dev_(dev), ino_(ino),
          size_(size) {}
    ~RawDisk() override { ::close(fd_); }  // the lock goes with the descriptor
    const DiskFormat& format() const override { return format_; }
    bool readOnly() const override { return readOnly_; }
    const std::string& path() const override { return path_; }
    std::pair<uint64_t, uint64_t> fileIdentity() const override { return {uint64_t(dev_), uint64_t(ino_)}; }

    // `out` must have room for seclen bytes. pread may deliver fewer bytes than asked, so the loop
    // goes on from `done` until the sector is full, the file ends or an error comes.
    bool readSector(unsigned track, unsigned sector, uint8_t* out) override {
        off_t at;
        if (!place(track, sector, at)) return false;
        size_t done = 0;
        while (done < format_.seclen) {
            ssize_t n = ::pread(fd_, out + done, format_.seclen - done, at + static_cast<off_t>(done));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return false;
            if (n == 0) {  // past the file's end: a track never written reads as formatted (E5H)
                // Only the missing part is filled: if the file ends 100 bytes into a 128-byte
                // sector, those 100 are kept and the last 28 become E5H.
                std::memset(out + done, 0xE5, format_.seclen - done);
                return true;
            }
            done += static_cast<size_t>(n);
        }
        return true;
    }

    // Writes one whole sector at its place in the file, first closing the gap when that place lies
    // past the end. A false return leaves the cause in errno.
    bool writeSector(unsigned track, unsigned sector, const uint8_t* in) override {
        if (readOnly_) {
            errno = EROFS;
            return false;
        }
        off_t at;
        if (!place(track, sector, at)) return false;
        // A write past the file's end: the sectors between read as formatted
        // (E5H) before and after, never as the host's zeros.
        if (static_cast<uint64_t>(at) > size_ && !fill(static_cast<uint64_t>(at))) return false;
        size_t done = 0;
        while (done < format_.seclen) {
            ssize_t n = ::pwrite(fd_, in + done, format_.seclen - done, at + static_cast<off_t>(done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // pwrite returning 0 sets no errno, so one is supplied; the caller would otherwise
                // report a stale error.
                if (n == 0) errno = ENOSPC;
                return false;
            }
            done += static_cast<size_t>(n);
        }
        // Grows only once the whole sector is written. The max keeps a write inside the file from
        // shrinking the recorded size.
        size_ = std::max<uint64_t>(size_, static_cast<uint64_t>(at) + format_.seclen);
        return true;
    }

private:
    // Appends E5H bytes from size_ up to `to`, in pieces of at most 4,096: from 0 to 10,000 it
    // writes 4,096, 4,096 and 1,808. size_ advances with each piece, so after a failure the next
    // attempt goes on where this one stopped.
    bool fill(uint64_t to) {
        uint8_t blank[4096];
        std::memset(blank, 0xE5, sizeof blank);
        while (size_ < to) {
            size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof blank, to - size_));
            ssize_t w = ::pwrite(fd_, blank, n, static_cast<off_t>(size_));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                if (w == 0) errno = ENOSPC;
                return false;
            }
            size_ += static_cast<uint64_t>(w);
        }
        return true;
    }

    // The bounds check for both reading and writing; without it a sector number too high would
    // land silently in the next track. The sector is a physical index: no skew is applied here.
    bool place(unsigned track, unsigned sector, off_t& at) const {
        if (track >= format_.tracks || sector >= format_.sectrk) {
            errno = EINVAL;
            return false;
        }
        // Widened to 64 bits before multiplying, so large images do not overflow. With 26 sectors
        // of 128 bytes and no offset, track 2, sector 0 is at (2 * 26 + 0) * 128 = 6,656.
        at = static_cast<off_t>(format_.offset + (uint64_t(track) * format_.sectrk + sector) * format_.seclen);
        return true;
    }

    int fd_;
    DiskFormat format_;
    std::string path_;
    bool readOnly_;
    dev_t dev_;
    ino_t ino_;
    uint64_t size_;  // the file's bytes as this run made them
};

// A container libdsk reads (ImageDisk, CPCEMU and extended .DSK, TeleDisk,
// ...): sectors through its logical sector numbers. Read-only: libdsk puts
// what is written into these files when it closes them, not as each sector
// is written, so a run killed meanwhile would lose writes or leave the file
// half rewritten.
class ContainerDisk final : public Disk {
public:
    // Takes over both the descriptor and the libdsk driver. The geometry must already agree with
    // the format in sector size and sectors per track, as openContainer checks, since readSector
    // relies on both.
    ContainerDisk(int fd, DSK_PDRIVER driver, DSK_GEOMETRY geometry, DiskFormat format, std::string path,
                  std::string kind, dev_t dev, ino_t ino)
        : fd_(fd), driver_(driver), geometry_(geometry), format_(std::move(format)), path_(std::move(path)),
          kind_(std::move(kind)), dev_(dev), ino_(ino) {}
    ~ContainerDisk() override {
        // The driver goes first: the descriptor holds the lock, which thus lasts until libdsk has
        // finished with the file.
        dsk_close(&driver_);
        ::close(fd_);
    }
    const DiskFormat& format() const override { return format_; }
    bool readOnly() const override { return true; }
    const std::string& path() const override { return path_; }
    std::pair<uint64_t, uint64_t> fileIdentity() const override { return {uint64_t(dev_), uint64_t(ino_)}; }
    std::string container() const override { return kind_; }
    bool readSector(unsigned track, unsigned sector, uint8_t* out) override {
        if (track >= format_.tracks || sector >= format_.sectrk) {
            errno = EINVAL;
            return false;
        }
        // libdsk counts sectors through the whole disk, so with 9 sectors a track, track 2, sector
        // 3 is number 21. It turns that number back into cylinder, head and sector by means of
        // geometry_.
        dsk_err_t e = dsk_lread(driver_, &geometry_, out, dsk_lsect_t(track) * format_.sectrk + sector);
        if (e != DSK_ERR_OK) {
            errno = EIO;
            return false;
        }
        return true;
    }
    bool writeSector(unsigned, unsigned, const uint8_t*) override {
        errno = EROFS;
        return false;
    }

private:
    int fd_;
    DSK_PDRIVER driver_;
    DSK_GEOMETRY geometry_;
    DiskFormat format_;
    std::string path_, kind_;
    dev_t dev_;
    ino_t ino_;
};

// What libdsk writes to standard error itself while a container is opened
// ("Unsupported IMD status 0x7e"), kept to be said in TARVOK's own message.
class LibraryChatter {
public:
    // Points descriptor 2 at a temporary file. The flush first sends text already buffered to the
    // real standard error. The redirection holds for the whole process, so end() should follow
    // soon after the libdsk call.
    LibraryChatter() {
        std::fflush(stderr);
        file_ = std::tmpfile();
        // The copy gets a number of 3 or more, so it cannot take the place of a closed standard
        // stream. If this or tmpfile fails, saved_ stays -1, nothing is captured and libdsk's text
        // goes out as usual.
        saved_ = file_ ? ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3) : -1;
        if (saved_ >= 0) ::dup2(::fileno(file_), STDERR_FILENO);
    }
    // Restores standard error on paths that never called end(). A second end() does no harm:
    // saved_ and file_ are reset by the first, and the same text is returned again.
    ~LibraryChatter() { end(); }
    // Ends the capture; what was written, one line, control characters escaped.
    std::string end() {
        if (saved_ >= 0) {
            std::fflush(stderr);
            ::dup2(saved_, STDERR_FILENO);
            ::close(saved_);
            saved_ = -1;
            char text[512];
            // Read from offset 0 explicitly, because the writes left the shared file position at
            // the end. At most 511 bytes are kept; on a failed read n is -1 and the loop does not
            // run.
            ssize_t n = ::pread(::fileno(file_), text, sizeof text - 1, 0);
            // Line ends become spaces before shownPath sees them, or they would show up as \x0A.
            for (ssize_t i = 0; i < n; ++i) said_ += text[i] == '\n' || text[i] == '\r' ? ' ' : text[i];
            while (!said_.empty() && said_.back() == ' ') said_.pop_back();
            said_ = shownPath(said_);
        }
        if (file_) std::fclose(file_), file_ = nullptr;
        return said_;
    }

private:
    std::FILE* file_ = nullptr;
    int saved_ = -1;
    std::string said_;
};

// An ImageDisk file's track records walked before libdsk reads them (a
// record of no sectors or a mode it does not know makes libdsk divide by
// zero): after the comment's 1AH, each track is a mode (0-5), a cylinder, a
// head (0 or 1, bits 7 and 6: a cylinder and a head map follow), a sector
// count (1 or more), a size code (0-6: 128 << code bytes), the sector
// numbers, the maps, then each sector's record (0: none, odd: its bytes,
// even: one byte repeated). False with where and why.
bool walkImageDisk(int fd, uint64_t size, std::string& why) {
    constexpr uint64_t most = 64u << 20;
    if (size > most) {
        why = "an ImageDisk (.IMD) file of " + std::to_string(size) + " bytes, more than the 64 MiB one can hold";
        return false;
    }
    // The whole file is held in memory while it is walked, which is why its size is limited first.
    std::vector<uint8_t> data(static_cast<size_t>(size));
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::pread(fd, data.data() + done, data.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    // Cut to what was really read, so a file that shrank or failed to read is judged on those
    // bytes and not on trailing zeros.
    data.resize(done);
    // Returns false, so each check can set the message and leave in one statement.
    auto damaged = [&](size_t at, const std::string& what) {
        why = "an ImageDisk (.IMD) file damaged at byte " + std::to_string(at) + ": " + what;
        return false;
    };
    auto end = std::find(data.begin(), data.end(), uint8_t(0x1A));
    if (end == data.end()) return damaged(data.size(), "its comment has no end (1AH)");
    size_t at = static_cast<size_t>(end - data.begin()) + 1;
    unsigned tracks = 0;
    while (at < data.size()) {
        size_t start = at;
        // `at` never passes data.size(), so this subtraction cannot wrap; the later checks also
        // compare with what is left instead of adding to `at`.
        if (data.size() - at < 5) return damaged(start, "a track record cut short");
        uint8_t mode = data[at], head = data[at + 2], count = data[at + 3], code = data[at + 4];
        if (mode > 5) return damaged(start, "track mode " + std::to_string(mode) + " (0 to 5)");
        if ((head & 0x3F) > 1) return damaged(start, "head " + std::to_string(head & 0x3F) + " (0 or 1)");
        if (count == 0) return damaged(start, "a track of no sectors");
        if (code > 6) return damaged(start, "sector size code " + std::to_string(code) + " (0 to 6)");
        at += 5;
        // The sector numbers take one byte a sector, and each map flagged in `head` takes as many
        // again. For head C1H and 9 sectors that is 9 * 3 = 27 bytes.
        size_t maps = count * (1u + ((head & 0x80) ? 1u : 0u) + ((head & 0x40) ? 1u : 0u));
        if (data.size() - at < maps) return damaged(start, "its sector numbers cut short");
        at += maps;
        size_t bytes = size_t(128) << code;
        for (unsigned i = 0; i < count; ++i) {
            if (at >= data.size()) return damaged(at, "a sector record cut short");
            uint8_t type = data[at];
            if (type > 8) return damaged(at, "sector record type " + std::to_string(type) + " (0 to 8)");
            // The length includes the type byte. With size code 2 (512 bytes), type 0 takes 1
            // byte, type 1 takes 513 and type 2 takes 2.
            size_t length = type == 0 ? 1 : type % 2 == 1 ? 1 + bytes : 2;
            if (data.size() - at < length) return damaged(at, "a sector record cut short");
            at += length;
        }
        ++tracks;
    }
    // A file that ends right after its comment passes the loop without one check, so it is refused
    // here.
    if (tracks == 0) return damaged(at, "no tracks after its comment");
    return true;
}

// libdsk's standard geometry of that name ("pcw720").
bool standardGeometry(const std::string& name, DSK_GEOMETRY& geometry) {
    // Tries the ids from 0 up; the first one dg_stdformat refuses ends the list and means the name
    // was not found. `geometry` is left alone in that case.
    for (int id = 0;; ++id) {
        DSK_GEOMETRY g;
        dsk_cchar_t gname = nullptr, desc = nullptr;
        if (dg_stdformat(&g, static_cast<dsk_format_t>(id), &gname, &desc) != DSK_ERR_OK) return false;
        if (gname != nullptr && name == gname) {
            geometry = g;
            return true;
        }
    }
}

// Takes over `fd` in every case: closed on failure, given to the ContainerDisk on success. The
// steps are to open the file with libdsk, settle the format, settle a geometry, prove it by
// reading the first sector, and compare it with the format.
std::unique_ptr<Disk> openContainer(int fd, const struct stat& st, const std::string& path, const char* kind,
                                    const ImageRequest& request, std::string& error, std::string* note) {
    // Closes the descriptor but not the driver, so once dsk_open has succeeded dsk_close must come
    // before it.
    auto fail = [&](const std::string& why) -> std::unique_ptr<Disk> {
        error = shownPath(path) + ": " + why;
        ::close(fd);
        return nullptr;
    };
    // Has to run before dsk_open, since libdsk itself would stumble over the records this walk
    // rejects.
    if (std::string why; std::strcmp(kind, "imd") == 0 && !walkImageDisk(fd, uint64_t(st.st_size), why))
        return fail(why);
    DSK_PDRIVER driver = nullptr;
    // The file already opened (and locked) here, not whatever the path names by now.
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    // The path itself is used only where /proc is not available.
    const char* name = ::access(self.c_str(), F_OK) == 0 ? self.c_str() : path.c_str();
    LibraryChatter chatter;
    dsk_err_t e = dsk_open(&driver, name, kind, nullptr);
    // Ended before anything else is reported, so that standard error is the real one again.
    std::string said = chatter.end();
    if (e != DSK_ERR_OK)
        return fail("an " + containerName(kind) + " file libdsk cannot read: damaged or cut short" +
                    (e == DSK_ERR_SYSERR ? std::string() : std::string(" (") + dsk_strerror(e) + ")") +
                    (said.empty() ? std::string() : " (libdsk: " + said + ")"));
    DSK_GEOMETRY probed{};
    bool haveProbe = dsk_getgeom(driver, &probed) == DSK_ERR_OK;
    DiskFormat format;
    if (request.format.empty()) {
        // The container's own geometry names a format when one built-in format has it.
        if (!haveProbe) {
            dsk_close(&driver);
            return fail("an " + containerName(kind) + " file whose geometry libdsk cannot tell: name its format with --format=X:NAME");
        }
        // Counts all matches instead of taking the first, because several formats can share a
        // geometry and differ in directory or block size. A format counts tracks over both sides:
        // 80 cylinders and 2 heads match 160 tracks.
        int found = 0;
        for (const DiskFormat& f : builtinFormats())
            if (f.seclen == probed.dg_secsize && f.sectrk == probed.dg_sectors &&
                f.tracks == probed.dg_cylinders * probed.dg_heads)
                format = f, ++found;
        // No match and several matches are refused alike; guessing would show a wrong directory.
        if (found != 1) {
            dsk_close(&driver);
            return fail("an " + containerName(kind) + " file of " + std::to_string(probed.dg_cylinders) +
                        " cylinders, " + std::to_string(probed.dg_heads) + " heads, " +
                        std::to_string(probed.dg_sectors) + " sectors of " + std::to_string(probed.dg_secsize) +
                        " bytes names no one format: name it with --format=X:NAME");
        }
    } else if (!findFormat(request.format, format, error, request.diskdefs)) {
        // findFormat has already put its message in `error`, so `fail`, which would overwrite it,
        // is not used.
        dsk_close(&driver);
        ::close(fd);
        return nullptr;
    }
    // Three sources in order: the libdsk geometry the format names, the one libdsk probed from the
    // file, and last one built from the format's own numbers.
    DSK_GEOMETRY geometry{};
    if (!format.libdskFormat.empty() && standardGeometry(format.libdskFormat, geometry)) {
    } else if (haveProbe) {
        geometry = probed;
    } else {
        // Sides alternate: with 2 heads, tracks 0 and 1 are the two sides of cylinder 0.
        geometry.dg_sidedness = SIDES_ALT;
        geometry.dg_heads = format.heads;
        geometry.dg_cylinders = format.tracks / format.heads;
        geometry.dg_sectors = format.sectrk;
        geometry.dg_secbase = format.firstSector;
        geometry.dg_secsize = format.seclen;
    }
    // libdsk guesses the first sector's number (ImageDisk's from 0): the one
    // track 0 has is taken.
    if (geometry.dg_secsize == format.seclen) {
        std::vector<uint8_t> probe(format.seclen);
        // The geometry's own first number is tried before the format's, then the two usual ones.
        // The first that reads stays in `geometry` for all later reads.
        const dsk_psect_t bases[] = {geometry.dg_secbase, format.firstSector, 0, 1};
        bool read = false;
        for (dsk_psect_t base : bases) {
            geometry.dg_secbase = base;
            if (dsk_lread(driver, &geometry, probe.data(), 0) == DSK_ERR_OK) {
                read = true;
                break;
            }
        }
        // Not one sector on track 0: a header without tracks, or a file cut
        // short (the geometry libdsk answers then is only its default).
        if (!read) {
            dsk_close(&driver);
            return fail("an " + containerName(kind) +
                        " file whose first sector cannot be read: no tracks, damaged or cut short");
        }
    }
    // Sector size and sectors per track must be equal, since readSector computes its sector
    // numbers from the format and libdsk resolves them by the geometry. Cylinders may be more than
    // the format needs, but not fewer.
    if (geometry.dg_secsize != format.seclen || geometry.dg_sectors != format.sectrk ||
        uint64_t(geometry.dg_cylinders) * geometry.dg_heads < format.tracks) {
        dsk_close(&driver);
        return fail("an " + containerName(kind) + " file of " + std::to_string(geometry.dg_cylinders) +
                    " cylinders, " + std::to_string(geometry.dg_heads) + " heads, " +
                    std::to_string(geometry.dg_sectors) + " sectors of " + std::to_string(geometry.dg_secsize) +
                    " bytes: not a disk of format " + format.name + " (" + std::to_string(format.tracks) +
                    " tracks of " + std::to_string(format.sectrk) + " sectors of " + std::to_string(format.seclen) +
                    " bytes)");
    }
    if (note)
        *note = shownPath(path) + ": an " + containerName(kind) +
                " image: read through libdsk, a read-only disk (libdsk writes such files only when it closes them)";
    return std::make_unique<ContainerDisk>(fd, driver, geometry, std::move(format), path, kind, st.st_dev, st.st_ino);
}

// Names a file that S_ISREG has already refused; the last line serves for types without a test
// here.
std::string kindOf(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISDIR(mode)) return "a folder";
    return "not a regular file";
}

}  // namespace

// Recognises a container by its first bytes; nullptr means to treat the file as raw sectors. The
// strings returned double as the libdsk driver names passed to dsk_open. Signatures longer than
// `length` do not match, so short files are fine.
const char* containerKind(const uint8_t* head, size_t length) {
    auto starts = [&](const char* text) {
        size_t n = std::strlen(text);
        return length >= n && std::memcmp(head, text, n) == 0;
    };
    // ImageDisk's header line: "IMD 1.18: 21/12/2026 10:00:00" (libdsk
    // writes "IMD LibDsk 1.5.9: ..."): its writer, a colon and the date.
    if (starts("IMD ")) {
        size_t i = 4;
        while (i < length && head[i] >= 0x20 && head[i] < 0x7F && head[i] != ':') ++i;
        // For "IMD 1.18: 21/12/2026" the scan stops at the colon, i = 8; then 9 is the space, 10
        // and 11 are digits, 12 the slash and 13 a digit. i + 5 is the highest index read, hence
        // the length test before it.
        if (i > 4 && i + 5 < length && head[i] == ':' && head[i + 1] == ' ' && std::isdigit(head[i + 2]) &&
            std::isdigit(head[i + 3]) && head[i + 4] == '/' && std::isdigit(head[i + 5]))
            return "imd";
        // A raw disk may happen to begin with "IMD ", so without the date it is not called a
        // container.
        return nullptr;
    }
    if (starts("EXTENDED CPC DSK")) return "edsk";
    if (starts("MV - CPC")) return "dsk";
    if (starts("ACT Apricot disk image")) return "apridisk";
    if (starts("LBS\x01")) return "ldbs";
    // TeleDisk's 12-byte header: "TD" (or "td", compressed), the volume
    // sequence 0, a version (1.0 to 2.x, as BCD 10H..2FH), a data rate of 0
    // to 2 (bit 7: FM), a drive type 0 to 4, a side count of 1 or 2.
    if (length >= 12 && ((head[0] == 'T' && head[1] == 'D') || (head[0] == 't' && head[1] == 'd')) && head[2] == 0 &&
        head[4] >= 0x10 && head[4] <= 0x2F && (head[5] & 0x7F) <= 2 && head[6] <= 4 && (head[9] == 1 || head[9] == 2))
        return "tele";
    return nullptr;
}

// The short form: the other request fields keep their defaults, and the caller gets no note.
std::unique_ptr<Disk> openImage(const std::string& path, const std::string& format, std::string& error) {
    ImageRequest request;
    request.path = path;
    request.format = format;
    return openImage(request, error, nullptr);
}

// Opens, checks, locks and then interprets the file. The checks after the open use the descriptor
// and not the path, so they concern the very file that will be read even if the path is renamed
// meanwhile. `note` may be null; otherwise it receives remarks about a successful open.
std::unique_ptr<Disk> openImage(const ImageRequest& request, std::string& error, std::string* note) {
    const std::string& path = request.path;
    if (note) note->clear();
    if (path.empty()) {
        error = "needs an image file's name";
        return nullptr;
    }
    // O_NOFOLLOW makes a symbolic link fail with ELOOP, O_NONBLOCK keeps a FIFO from hanging the
    // open, and O_NOCTTY keeps a terminal from becoming the controlling one.
    const int flags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    bool readOnly = request.readOnly;
    int fd = readOnly ? -1 : ::open(path.c_str(), O_RDWR | flags);
    int readOnlyWhy = readOnly ? 0 : -1;  // errno of the refused read-write open; 0: asked for; -1: writable
    // Only errors that mean "not for writing" lead to a second try with O_RDONLY; others, such as
    // a missing file, go straight to the message.
    if (fd < 0 && (readOnly || errno == EACCES || errno == EROFS || errno == EPERM || errno == ETXTBSY)) {
        if (!readOnly) readOnlyWhy = errno;
        fd = ::open(path.c_str(), O_RDONLY | flags);
        readOnly = true;
    }
    if (fd < 0) {
        // Saved at once, as lstat may change errno. The lstat is needed because ELOOP can also
        // come from a loop among the folders of the path.
        int why = errno;
        struct stat st;
        if (why == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            error = shownPath(path) + ": a symbolic link; give the image's own path";
        else if (why == EISDIR)
            error = shownPath(path) + ": a folder, not an image file";
        else
            error = shownPath(path) + ": " + std::strerror(why);
        return nullptr;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        error = shownPath(path) + ": " + std::strerror(errno);
        ::close(fd);
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        error = shownPath(path) + ": " + kindOf(st.st_mode) + ", not an image file";
        ::close(fd);
        return nullptr;
    }
    if (std::string fs; pseudoFileSystem(fd, fs)) {
        error = shownPath(path) + ": a file of " + fs + " (a view of the host system), not an image file";
        ::close(fd);
        return nullptr;
    }
    // Nobody may write it: a read-only disk, even for a user the host lets write anything.
    if (!readOnly && (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) readOnly = true, readOnlyWhy = EACCES;
    // Non-blocking mode was wanted for the open alone.
    int flagsNow = ::fcntl(fd, F_GETFL);
    if (flagsNow >= 0) ::fcntl(fd, F_SETFL, flagsNow & ~O_NONBLOCK);
    uint8_t head[64] = {};
    ssize_t got = ::pread(fd, head, sizeof head, 0);
    const char* kind = got > 0 ? containerKind(head, static_cast<size_t>(got)) : nullptr;
    // A file of exactly the named format's raw size is that raw disk, whatever
    // its first bytes (a boot sector may start like a container's header).
    if (kind && !request.format.empty()) {
        // An unknown name is no error yet: its message is dropped here, and the lookup that
        // follows in either branch reports it.
        DiskFormat named;
        std::string ignored;
        if (findFormat(request.format, named, ignored, request.diskdefs) &&
            uint64_t(st.st_size) == named.offset + named.bytes())
            kind = nullptr;
    }
    // Read-only disks (containers among them) may be shared; a writable one is this run's alone.
    if (::flock(fd, (readOnly || kind ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) {
        int why = errno;
        error = shownPath(path) + ": " +
                (why == EWOULDBLOCK ? std::string("in use (another run, or another drive of this one, has it open)")
                                    : std::string(std::strerror(why)));
        ::close(fd);
        return nullptr;
    }

    if (kind) return openContainer(fd, st, path, kind, request, error, note);

    DiskFormat format;
    auto bytes = static_cast<uint64_t>(st.st_size);
    if (request.format.empty()) {
        if (!formatForSize(bytes, format, error)) {
            error = shownPath(path) + ": " + error;
            ::close(fd);
            return nullptr;
        }
    } else if (!findFormat(request.format, format, error, request.diskdefs)) {
        ::close(fd);
        return nullptr;
    }
    uint64_t needed = format.offset + format.bytes();
    uint64_t track = uint64_t(format.sectrk) * format.seclen;
    // A short file must end on a track boundary. With tracks of 26 * 128 = 3,328 bytes and no
    // offset, 9,984 bytes pass as 3 tracks, while 10,000 leave 16 over and are refused. An empty
    // file passes as a disk of no written tracks when the format has no offset.
    if (bytes < needed && (bytes < format.offset || (bytes - format.offset) % track != 0)) {
        // The comparison guards the unsigned subtraction, which would wrap for a file shorter than
        // the offset.
        uint64_t whole = bytes > format.offset ? (bytes - format.offset) / track : 0;
        error = shownPath(path) + ": " + std::to_string(bytes) + " bytes, cut short in the middle of a track of format " +
                format.name + " (" + std::to_string(format.tracks) + " tracks of " + std::to_string(format.sectrk) +
                " sectors of " + std::to_string(format.seclen) + " bytes, " + std::to_string(needed) + " bytes" +
                (format.offset ? " after an offset of " + std::to_string(format.offset) : std::string()) +
                "; it holds " + std::to_string(whole) + " whole tracks)";
        ::close(fd);
        return nullptr;
    }
    if (note) {
        if (bytes > needed)
            *note = shownPath(path) + ": " + std::to_string(bytes) + " bytes, larger than a disk of format " + format.name + " (" +
                    std::to_string(needed) + "); its first " + std::to_string(needed) +
                    " bytes are the disk, the rest is left as it is";
        else if (bytes < needed)
            *note = shownPath(path) + ": " + std::to_string((bytes - format.offset) / track) + " of " +
                    std::to_string(format.tracks) + " tracks of format " + format.name +
                    " (as mkfs.cpm leaves it): the tracks after its end read as formatted (E5H) and are added as written";
        if (readOnly) {
            // EACCES and EPERM share the last text, as does a file without any write permission
            // bit, for which EACCES was set above.
            const char* why = readOnlyWhy == EROFS     ? "on a read-only file system"
                              : readOnlyWhy == ETXTBSY ? "a program running"
                              : readOnlyWhy == 0       ? "opened read-only"
                                                       : "no write permission";
            if (!note->empty()) note->push_back('\n');
            note->append(shownPath(path)).append(": ").append(why).append(": a read-only disk (its writes are refused)");
        }
    }
    // From here the disk owns the descriptor and its lock. `bytes` is the file's real length, not
    // the format's, so that the first write past the end fills the gap.
    return std::make_unique<RawDisk>(fd, std::move(format), path, readOnly, st.st_dev, st.st_ino, bytes);
}

}  // namespace cpm
