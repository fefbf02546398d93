#include "cpm/image.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cpm {

namespace {

// A plain file of sectors: track t, sector s at offset + (t * sectrk + s) * seclen.
class RawDisk final : public Disk {
public:
    RawDisk(int fd, DiskFormat format, std::string path, bool readOnly, dev_t dev, ino_t ino, uint64_t size)
        : fd_(fd), format_(std::move(format)), path_(std::move(path)), readOnly_(readOnly), dev_(dev), ino_(ino),
          size_(size) {}
    ~RawDisk() override { ::close(fd_); }  // the lock goes with the descriptor
    const DiskFormat& format() const override { return format_; }
    bool readOnly() const override { return readOnly_; }
    const std::string& path() const override { return path_; }
    std::pair<uint64_t, uint64_t> fileIdentity() const override { return {uint64_t(dev_), uint64_t(ino_)}; }

    bool readSector(unsigned track, unsigned sector, uint8_t* out) override {
        off_t at;
        if (!place(track, sector, at)) return false;
        size_t done = 0;
        while (done < format_.seclen) {
            ssize_t n = ::pread(fd_, out + done, format_.seclen - done, at + static_cast<off_t>(done));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return false;
            if (n == 0) {  // past the file's end: a track never written reads as formatted (E5H)
                std::memset(out + done, 0xE5, format_.seclen - done);
                return true;
            }
            done += static_cast<size_t>(n);
        }
        return true;
    }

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
                if (n == 0) errno = ENOSPC;
                return false;
            }
            done += static_cast<size_t>(n);
        }
        size_ = std::max<uint64_t>(size_, static_cast<uint64_t>(at) + format_.seclen);
        return true;
    }

private:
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

    bool place(unsigned track, unsigned sector, off_t& at) const {
        if (track >= format_.tracks || sector >= format_.sectrk) {
            errno = EINVAL;
            return false;
        }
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

std::string kindOf(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISDIR(mode)) return "a folder";
    return "not a regular file";
}

}  // namespace

const char* containerKind(const uint8_t* head, size_t length) {
    auto starts = [&](const char* text) {
        size_t n = std::strlen(text);
        return length >= n && std::memcmp(head, text, n) == 0;
    };
    if (starts("IMD ")) return "imd";
    if (starts("EXTENDED CPC DSK")) return "edsk";
    if (starts("MV - CPC")) return "dsk";
    if (starts("ACT Apricot disk image")) return "apridisk";
    if (starts("LBS\x01")) return "ldbs";
    if (length >= 2 && ((head[0] == 'T' && head[1] == 'D') || (head[0] == 't' && head[1] == 'd')) && length >= 12 &&
        head[2] == 0)
        return "tele";
    return nullptr;
}

std::unique_ptr<Disk> openImage(const std::string& path, const std::string& format, std::string& error) {
    ImageRequest request;
    request.path = path;
    request.format = format;
    return openImage(request, error, nullptr);
}

std::unique_ptr<Disk> openImage(const ImageRequest& request, std::string& error, std::string* note) {
    const std::string& path = request.path;
    if (note) note->clear();
    if (path.empty()) {
        error = "needs an image file's name";
        return nullptr;
    }
    const int flags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    bool readOnly = request.readOnly;
    int fd = readOnly ? -1 : ::open(path.c_str(), O_RDWR | flags);
    if (fd < 0 && (readOnly || errno == EACCES || errno == EROFS || errno == EPERM || errno == ETXTBSY)) {
        fd = ::open(path.c_str(), O_RDONLY | flags);
        readOnly = true;
    }
    if (fd < 0) {
        int why = errno;
        struct stat st;
        if (why == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            error = path + ": a symbolic link; give the image's own path";
        else if (why == EISDIR)
            error = path + ": a folder, not an image file";
        else
            error = path + ": " + std::strerror(why);
        return nullptr;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        error = path + ": " + std::strerror(errno);
        ::close(fd);
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        error = path + ": " + kindOf(st.st_mode) + ", not an image file";
        ::close(fd);
        return nullptr;
    }
    // Nobody may write it: a read-only disk, even for a user the host lets write anything.
    if (!readOnly && (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) readOnly = true;
    int flagsNow = ::fcntl(fd, F_GETFL);
    if (flagsNow >= 0) ::fcntl(fd, F_SETFL, flagsNow & ~O_NONBLOCK);
    if (::flock(fd, (readOnly ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) {
        int why = errno;
        error = path + ": " +
                (why == EWOULDBLOCK ? std::string("in use (another run, or another drive of this one, has it open)")
                                    : std::string(std::strerror(why)));
        ::close(fd);
        return nullptr;
    }

    uint8_t head[64] = {};
    ssize_t got = ::pread(fd, head, sizeof head, 0);
    if (got > 0) {
        if (const char* kind = containerKind(head, static_cast<size_t>(got))) {
            error = path + ": a " + kind + " container; this build reads raw images only";
            ::close(fd);
            return nullptr;
        }
    }

    DiskFormat format;
    auto bytes = static_cast<uint64_t>(st.st_size);
    if (request.format.empty()) {
        if (!formatForSize(bytes, format, error)) {
            error = path + ": " + error;
            ::close(fd);
            return nullptr;
        }
    } else if (!findFormat(request.format, format, error, request.diskdefs)) {
        ::close(fd);
        return nullptr;
    }
    uint64_t needed = format.offset + format.bytes();
    uint64_t track = uint64_t(format.sectrk) * format.seclen;
    if (bytes < needed && (bytes < format.offset || (bytes - format.offset) % track != 0)) {
        uint64_t whole = bytes > format.offset ? (bytes - format.offset) / track : 0;
        error = path + ": " + std::to_string(bytes) + " bytes, cut short in the middle of a track of format " +
                format.name + " (" + std::to_string(format.tracks) + " tracks of " + std::to_string(format.sectrk) +
                " sectors of " + std::to_string(format.seclen) + " bytes, " + std::to_string(needed) + " bytes" +
                (format.offset ? " after an offset of " + std::to_string(format.offset) : std::string()) +
                "; it holds " + std::to_string(whole) + " whole tracks)";
        ::close(fd);
        return nullptr;
    }
    if (note) {
        if (bytes > needed)
            *note = path + ": " + std::to_string(bytes) + " bytes, larger than a disk of format " + format.name + " (" +
                    std::to_string(needed) + "); its first " + std::to_string(needed) +
                    " bytes are the disk, the rest is left as it is";
        else if (bytes < needed)
            *note = path + ": " + std::to_string((bytes - format.offset) / track) + " of " +
                    std::to_string(format.tracks) + " tracks of format " + format.name +
                    " (as mkfs.cpm leaves it): the tracks after its end read as formatted (E5H) and are added as written";
        if (readOnly)
            *note += (note->empty() ? "" : "\n") + path +
                     ": no write permission: a read-only disk (a write gives Bdos Err R/O or a write error)";
    }
    return std::make_unique<RawDisk>(fd, std::move(format), path, readOnly, st.st_dev, st.st_ino, bytes);
}

}  // namespace cpm
