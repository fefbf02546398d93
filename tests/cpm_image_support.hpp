// Disk images for the CP/M tests: a raw image file as a cpm::Disk (with a
// sector that fails on request, and a read-only mode), the formats the tests
// use as cpmtools' diskdefs give them, and cpmtools run on an image with a
// time-out (tests skip, saying so, when cpmtools is absent).
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <utility>

#include "cpm/disk.hpp"

// cpmtools' skew table: logical sector i of a track is physical skew[i].
inline std::vector<unsigned> skewTable(unsigned sectrk, unsigned skew) {
    std::vector<unsigned> table;
    if (skew <= 1) return table;
    for (unsigned i = 0, j = 0; i < sectrk; ++i, j = (j + skew) % sectrk) {
        for (;;) {
            bool taken = false;
            for (unsigned k = 0; k < i; ++k) taken = taken || table[k] == j;
            if (!taken) break;
            j = (j + 1) % sectrk;
        }
        table.push_back(j);
    }
    return table;
}

// The formats as /etc/cpmtools/diskdefs defines them.
inline cpm::DiskFormat imageFormat(const std::string& name) {
    cpm::DiskFormat f;
    f.name = name;
    auto set = [&](unsigned seclen, unsigned tracks, unsigned sectrk, unsigned blocksize, unsigned maxdir, unsigned skew,
                   unsigned boottrk) {
        f.seclen = seclen, f.tracks = tracks, f.sectrk = sectrk, f.blocksize = blocksize, f.maxdir = maxdir;
        f.boottrk = boottrk;
        f.skewtab = skewTable(sectrk, skew);
    };
    if (name == "ibm-3740") set(128, 77, 26, 1024, 64, 6, 2);            // 8-bit block numbers, EXM 0
    else if (name == "ibmpc-514ds") set(512, 80, 8, 2048, 64, 0, 2);     // 8-bit, EXM 1, 512-byte sectors
    else if (name == "simh") set(128, 254, 32, 2048, 256, 17, 6);        // 16-bit block numbers
    else if (name == "nshd8") set(512, 1024, 16, 8192, 256, 0, 0);       // 8 MiB, 16-bit, EXM 3
    else throw std::runtime_error("no format " + name);
    return f;
}

// A raw image file: track after track, each sector after sector.
class RawImage : public cpm::Disk {
public:
    RawImage(std::string path, cpm::DiskFormat format, bool readOnly = false)
        : path_(std::move(path)), format_(std::move(format)), readOnly_(readOnly) {
        fd_ = ::open(path_.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
        if (fd_ < 0) throw std::runtime_error("cannot open " + path_);
    }
    ~RawImage() override { ::close(fd_); }
    const cpm::DiskFormat& format() const override { return format_; }
    bool readOnly() const override { return readOnly_; }
    bool readSector(unsigned track, unsigned sector, uint8_t* out) override {
        if (failing.count({track, sector})) return false;
        off_t at;
        if (!offset(track, sector, at)) return false;
        return ::pread(fd_, out, format_.seclen, at) == static_cast<ssize_t>(format_.seclen);
    }
    bool writeSector(unsigned track, unsigned sector, const uint8_t* in) override {
        if (readOnly_ || failing.count({track, sector})) return false;
        off_t at;
        if (!offset(track, sector, at)) return false;
        ++writes;
        return ::pwrite(fd_, in, format_.seclen, at) == static_cast<ssize_t>(format_.seclen);
    }
    const std::string& path() const override { return path_; }

    std::set<std::pair<unsigned, unsigned>> failing;  // sectors whose reads and writes fail
    uint64_t writes = 0;

private:
    bool offset(unsigned track, unsigned sector, off_t& at) const {
        if (track >= format_.tracks || sector >= format_.sectrk) return false;
        at = (static_cast<off_t>(track) * format_.sectrk + sector) * format_.seclen;
        return true;
    }
    std::string path_;
    cpm::DiskFormat format_;
    bool readOnly_;
    int fd_ = -1;
};

struct ToolResult {
    int status = -1;
    std::string output;
};

// A command through the shell, with a time-out; its standard output and error.
inline ToolResult runTool(const std::string& command) {
    ToolResult r;
    std::string line = "timeout 120 " + command + " 2>&1";
    FILE* pipe = ::popen(line.c_str(), "r");
    if (pipe == nullptr) return r;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) r.output.append(buffer, n);
    int status = ::pclose(pipe);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

inline bool haveCpmtools() {
    return std::filesystem::exists("/usr/bin/mkfs.cpm") && std::filesystem::exists("/usr/bin/cpmls") &&
           std::filesystem::exists("/usr/bin/cpmcp") && std::filesystem::exists("/usr/bin/fsck.cpm");
}

#define REQUIRE_CPMTOOLS()                                                                                  \
    do {                                                                                                    \
        if (!haveCpmtools()) GTEST_SKIP() << "cpmtools (/usr/bin/mkfs.cpm, cpmls, cpmcp, fsck.cpm) is absent"; \
    } while (0)

// A new, empty image of the format: E5 bytes, then mkfs.cpm where cpmtools
// knows the format (a file of E5 bytes is an empty CP/M disk all the same).
inline void makeImage(const std::filesystem::path& path, const cpm::DiskFormat& format, bool mkfs = true) {
    {
        FILE* f = std::fopen(path.c_str(), "wb");
        if (f == nullptr) throw std::runtime_error("cannot make " + path.string());
        std::vector<uint8_t> track(static_cast<size_t>(format.sectrk) * format.seclen, 0xE5);
        for (unsigned t = 0; t < format.tracks; ++t) std::fwrite(track.data(), 1, track.size(), f);
        std::fclose(f);
    }
    if (mkfs) {
        ToolResult r = runTool("mkfs.cpm -f " + format.name + " '" + path.string() + "'");
        if (r.status != 0) throw std::runtime_error("mkfs.cpm failed: " + r.output);
    }
}
