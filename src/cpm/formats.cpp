/*
 * Turns disk format definitions, read from a diskdefs text or built in, into DiskFormat values,
 * and derives from them the parameter block and sector order a CP/M disk needs. The parser gathers
 * one definition at a time and either keeps it or records why it was left out; it judges syntax
 * and required fields only. Whether the geometry can work is decided by checkFormat, which
 * findFormat runs on the one format asked for, so a bad definition elsewhere in the file does no
 * harm. The sector tables made while parsing are what physicalSector later looks up.
 */
#include "cpm/formats.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cpm {

namespace {

// Clearing the lowest set bit leaves 0 only for a power of two; 0 itself would pass that test, so
// it is excluded first.
bool powerOfTwo(unsigned v) { return v != 0 && (v & (v - 1)) == 0; }

// A whole number, all of `text`; false on anything else or above `limit`.
bool number(std::string_view text, uint64_t limit, uint64_t& value) {
    if (text.empty()) return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Comparing `end` with the end of the text rejects trailing characters, as in "12x". `value`
    // may already be overwritten when this returns false, so callers use it only on true.
    return ec == std::errc() && end == text.data() + text.size() && value <= limit;
}

std::string lower(std::string_view text) {
    std::string s(text);
    // The cast matters: tolower is undefined for a negative char, which a byte above 7FH can be.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The words of one line, its comment ('#' to the end) left out.
std::vector<std::string_view> words(std::string_view line) {
    if (size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        size_t start = i;
        while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

// A definition being read: which fields it gave.
struct Reading {
    // The flags tell a field given as 0 from one never given, which the number alone cannot show:
    // boottrk 0 is a proper value, a missing boottrk is not. `broken` keeps the first reason, and
    // the rest of the definition is then skipped.
    DiskFormat format;
    size_t line = 0;
    bool seclen = false, tracks = false, sectrk = false, blocksize = false, maxdir = false, boottrk = false;
    bool broken = false;
    std::string why;
    uint64_t offsetTracks = 0;  // "offset Ntrk": known in bytes once the geometry is
    bool offsetInTracks = false;
};

// One "keyword value" line of a definition; false with the reason.
bool readField(Reading& r, std::string_view keywordText, std::string_view value, std::string& why) {
    std::string keyword = lower(keywordText);
    DiskFormat& f = r.format;
    // Stores the number only after it passes the limit, so a failed line leaves the field as it
    // was. `given` is null for the optional fields, whose absence finish() does not report.
    auto whole = [&](uint64_t limit, unsigned& field, bool* given) {
        uint64_t v = 0;
        if (!number(value, limit, v)) {
            why = keyword + " " + std::string(value) + ": not a whole number from 0 to " + std::to_string(limit);
            return false;
        }
        field = static_cast<unsigned>(v);
        if (given) *given = true;
        return true;
    };
    if (keyword == "seclen") return whole(65535, f.seclen, &r.seclen);
    if (keyword == "tracks") return whole(65535, f.tracks, &r.tracks);
    if (keyword == "sectrk") return whole(65535, f.sectrk, &r.sectrk);
    if (keyword == "blocksize") return whole(1u << 20, f.blocksize, &r.blocksize);
    if (keyword == "maxdir") return whole(65535, f.maxdir, &r.maxdir);
    if (keyword == "boottrk") return whole(65535, f.boottrk, &r.boottrk);
    if (keyword == "skew") return whole(65535, f.skew, nullptr);
    if (keyword == "logicalextents") return whole(32, f.logicalExtents, nullptr);
    if (keyword == "dirblks") return whole(65535, f.dirblks, nullptr);
    if (keyword == "sides") {
        if (value != "alt" && value != "outback" && value != "outout" && value != "1" && value != "2") {
            why = "sides " + std::string(value) + ": not alt, outback, outout, 1 or 2";
            return false;
        }
        if (value != "1") f.heads = 2;
        return true;
    }
    if (keyword == "skewtab") {
        f.skewtab.clear();
        size_t start = 0;
        // The `<=` lets a trailing comma produce one more, empty item, which number() refuses:
        // "0,6," is an error and not a list of two.
        while (start <= value.size()) {
            size_t comma = value.find(',', start);
            std::string_view item = value.substr(start, comma == std::string_view::npos ? value.npos : comma - start);
            uint64_t v = 0;
            if (!number(item, 65535, v)) {
                why = "skewtab " + std::string(value) + ": not a list of sector numbers separated by commas";
                return false;
            }
            f.skewtab.push_back(static_cast<unsigned>(v));
            if (comma == std::string_view::npos) break;
            start = comma + 1;
        }
        return true;
    }
    if (keyword == "offset") {
        std::string_view digits = value;
        uint64_t multiplier = 1;
        bool inTracks = false;
        // With digits alone find_first_not_of gives npos, which min() cuts to the length so that
        // substr yields an empty unit. "16trk" splits into "16" and "trk". An unknown unit turns
        // the digits into "x", so that the number check below fails and gives the one error
        // message.
        std::string unit = lower(digits.substr(std::min(digits.size(), digits.find_first_not_of("0123456789"))));
        digits.remove_suffix(unit.size());
        if (unit == "trk") inTracks = true;
        else if (unit == "k" || unit == "kb") multiplier = 1024;
        else if (unit == "m" || unit == "mb") multiplier = 1 << 20;
        else if (!unit.empty()) digits = "x";
        uint64_t v = 0;
        // The limit of 2^40 leaves room for the largest multiplier, 2^20: the product is at most
        // 2^60 and fits 64 bits.
        if (!number(digits, uint64_t(1) << 40, v)) {
            why = "offset " + std::string(value) + ": not a number of bytes (N, NK, NM) or tracks (Ntrk)";
            return false;
        }
        // A count of tracks waits for finish(), since seclen and sectrk may stand on later lines.
        // Each form resets the flag, so the last offset line of a definition wins.
        if (inTracks) r.offsetTracks = v, r.offsetInTracks = true;
        else f.offset = v * multiplier, r.offsetInTracks = false;
        return true;
    }
    if (keyword == "os") {
        std::string os = lower(value);
        if (os != "2.2" && os != "3" && os != "isx" && os != "p2dos" && os != "zsys") {
            why = "os " + std::string(value) + ": not 2.2, 3, isx, p2dos or zsys";
            return false;
        }
        f.os = os;
        return true;
    }
    if (keyword == "libdsk:format") {
        f.libdskFormat = std::string(value);
        return true;
    }
    // Fields cpmtools reads that a drive here does not need.
    if (keyword == "datarate" || keyword == "fm" || keyword == "bootsec" ||
        keyword == "libdsk:options" || keyword == "cylinders" || keyword == "heads")
        return true;
    // An unknown keyword drops the whole definition instead of being passed over, so a field that
    // might change the layout is not silently lost.
    why = "unknown keyword " + std::string(keywordText);
    return false;
}

}  // namespace

// A line-by-line machine with one state, `inside`. Outside a definition only "diskdef NAME" is
// accepted; inside, lines go to readField until "end", the next "diskdef" or the end of the text.
// Errors are collected and reading goes on, so one bad definition does not cost the others.
Diskdefs parseDiskdefs(std::string_view text, std::string_view origin) {
    Diskdefs out;
    Reading r;
    bool inside = false;
    size_t lineNumber = 0;
    auto where = [&](size_t line) { return std::string(origin) + ":" + std::to_string(line) + ": "; };
    auto finish = [&]() {
        std::string missing;
        const std::pair<const char*, bool> required[] = {{"seclen", r.seclen}, {"tracks", r.tracks},
                                                         {"sectrk", r.sectrk}, {"blocksize", r.blocksize},
                                                         {"maxdir", r.maxdir}, {"boottrk", r.boottrk}};
        for (const auto& [name, given] : required)
            if (!given) missing += std::string(missing.empty() ? "" : ", ") + name;
        // An earlier reason is kept: a broken definition stopped being read at its bad line, so
        // fields missing after it mean nothing.
        if (!r.broken && !missing.empty()) r.broken = true, r.why = "it gives no " + missing;
        if (r.broken) {
            // findFormat searches the errors for "diskdef NAME left out", so a change to this
            // wording must be made there as well.
            out.errors.push_back(where(r.line) + "diskdef " + r.format.name + " left out: " + r.why);
            return;
        }
        // This must come after the check for missing fields, as it needs sectrk and seclen: 2
        // tracks of 26 sectors of 128 bytes make 6656.
        if (r.offsetInTracks) r.format.offset = r.offsetTracks * r.format.sectrk * r.format.seclen;
        // An explicit skewtab takes precedence over skew. Skew 0 or 1 leaves the table empty,
        // which physicalSector reads as sectors in plain order.
        if (r.format.skewtab.empty() && r.format.skew > 1 && r.format.sectrk > 0)
            r.format.skewtab = skewTable(r.format.sectrk, r.format.skew);
        out.formats.push_back(r.format);
    };
    size_t pos = 0;
    // A text ending in a newline gives one last empty line here, at pos == size; the break below,
    // not this condition, is what ends the loop.
    while (pos <= text.size()) {
        size_t end = text.find('\n', pos);
        std::string_view line = text.substr(pos, end == std::string_view::npos ? text.npos : end - pos);
        ++lineNumber;
        auto w = words(line);
        if (!w.empty()) {
            if (!inside) {
                if (w[0] == "diskdef" && w.size() == 2) {
                    r = Reading{};
                    r.format.name = std::string(w[1]);
                    r.line = lineNumber;
                    inside = true;
                } else {
                    out.errors.push_back(where(lineNumber) + "'" + std::string(line.substr(0, 80)) +
                                         "': outside a definition (diskdef NAME ... end)");
                }
            } else if (w[0] == "end" && w.size() == 1) {
                finish();
                inside = false;
            } else if (w[0] == "diskdef") {
                // The next definition ends this one (cpmtools' own file has
                // a definition whose end is commented out).
                finish();
                r = Reading{};
                r.format.name = w.size() > 1 ? std::string(w[1]) : std::string();
                r.line = lineNumber;
                // The state stays inside even for a bad name, so the lines that follow are skipped
                // as part of this definition and not each reported as outside one.
                if (w.size() != 2) r.broken = true, r.why = "diskdef needs one name";
            } else if (!r.broken) {
                std::string why;
                if (w.size() != 2) {
                    r.broken = true;
                    r.why = "line " + std::to_string(lineNumber) + ": '" + std::string(line.substr(0, 80)) +
                            "' is not a keyword and one value";
                } else if (!readField(r, w[0], w[1], why)) {
                    r.broken = true;
                    r.why = "line " + std::to_string(lineNumber) + ": " + why;
                }
            }
        }
        if (end == std::string_view::npos) break;
        pos = end + 1;
    }
    // A definition cut off by the end of the text is refused even if all its fields were read, as
    // lines may have been lost.
    if (inside) {
        if (!r.broken) r.broken = true, r.why = "no end before the end of the file";
        finish();
    }
    return out;
}

// Steps `skew` sectors at a time and, on reaching a taken one, moves to the next free one. For 26
// sectors and skew 6 it gives 0, 6, 12, 18, 24, 4, 10, 16, 22, 2, 8, 14, 20, then finds 0 taken
// and goes on with 1, 7. The search ends because fewer than `sectrk` are taken at each step.
std::vector<unsigned> skewTable(unsigned sectrk, unsigned skew) {
    std::vector<unsigned> table(sectrk);
    std::vector<bool> taken(sectrk, false);
    unsigned j = 0;
    for (unsigned i = 0; i < sectrk; ++i) {
        while (taken[j]) j = (j + 1) % sectrk;
        table[i] = j;
        taken[j] = true;
        j = (j + skew) % sectrk;
    }
    return table;
}

// The order of the checks matters: blocksize is known not to be 0 before it divides, and tracks to
// exceed boottrk before the unsigned subtraction, which would otherwise wrap. `error` is written
// only on failure.
bool checkFormat(const DiskFormat& f, std::string& error) {
    auto fail = [&](const std::string& why) {
        error = "disk format " + f.name + ": " + why;
        return false;
    };
    if (f.seclen < 128 || f.seclen > 1024 || !powerOfTwo(f.seclen))
        return fail("seclen " + std::to_string(f.seclen) + ": a sector must be 128, 256, 512 or 1024 bytes");
    if (f.blocksize < 1024 || f.blocksize > 16384 || !powerOfTwo(f.blocksize))
        return fail("blocksize " + std::to_string(f.blocksize) + ": a block must be 1024 to 16384 bytes, a power of two");
    if (f.sectrk == 0) return fail("sectrk 0: a track needs sectors");
    if (f.spt() > 65535) return fail("sectrk " + std::to_string(f.sectrk) + ": more than 65535 records a track");
    if (f.tracks <= f.boottrk)
        return fail("tracks " + std::to_string(f.tracks) + ", boottrk " + std::to_string(f.boottrk) +
                    ": no track is left for the directory and files");
    // Directory entries are 32 bytes and a record is 128, so four entries fill one record.
    if (f.maxdir == 0 || f.maxdir % 4 != 0)
        return fail("maxdir " + std::to_string(f.maxdir) + ": the directory holds a multiple of 4 entries, at least 4");
    // Rounds down, so a partial block at the end goes unused. For ibm-3740, 75 tracks of 26
    // sectors of 128 bytes are 249600 bytes: 243 whole blocks of 1024.
    uint64_t blocks = uint64_t(f.tracks - f.boottrk) * f.sectrk * f.seclen / f.blocksize;
    if (blocks < 2) return fail("fewer than 2 blocks of " + std::to_string(f.blocksize) + " bytes");
    if (blocks > 65536) return fail(std::to_string(blocks) + " blocks: CP/M 2.2 numbers at most 65536");
    // Above 256 blocks a block number takes two bytes, so an entry's 16 bytes name only 8 blocks.
    // At 1024 bytes each that is 8 KB, less than one 16 KB extent.
    if (blocks > 256 && f.blocksize == 1024)
        return fail("blocksize 1024 with " + std::to_string(blocks) + " blocks: more than 256 blocks need 2048 bytes or more");
    // Rounds up: 64 entries take 2048 bytes, 2 blocks of 1024. The bound of 16 is the width of the
    // directory bit map that dpbBytes fills.
    uint64_t directoryBlocks = (uint64_t(f.maxdir) * 32 + f.blocksize - 1) / f.blocksize;
    if (directoryBlocks > 16)
        return fail("maxdir " + std::to_string(f.maxdir) + ": the directory takes " + std::to_string(directoryBlocks) +
                    " blocks, CP/M 2.2 holds it in at most 16");
    if (f.dirblks != 0) {
        if (f.dirblks < directoryBlocks)
            return fail("dirblks " + std::to_string(f.dirblks) + ": maxdir " + std::to_string(f.maxdir) + " entries take " +
                        std::to_string(directoryBlocks) + " blocks");
        if (f.dirblks > 16)
            return fail("dirblks " + std::to_string(f.dirblks) + ": CP/M 2.2 keeps at most 16 blocks for the directory");
        // A definition may reserve more blocks than its entries need, and the larger count is what
        // must leave room for files.
        directoryBlocks = f.dirblks;
    }
    if (directoryBlocks >= blocks) return fail("the directory fills the disk");
    if (f.logicalExtents != 0) {
        unsigned most = f.entryExtents();
        if (!powerOfTwo(f.logicalExtents) || f.logicalExtents > most)
            return fail("logicalextents " + std::to_string(f.logicalExtents) + ": a directory entry of blocks of " +
                        std::to_string(f.blocksize) + " bytes holds 1 to " + std::to_string(most) +
                        " extents, a power of two");
    }
    if (!f.skewtab.empty()) {
        if (f.skewtab.size() != f.sectrk)
            return fail("skewtab has " + std::to_string(f.skewtab.size()) + " sectors, a track " + std::to_string(f.sectrk));
        std::vector<bool> seen(f.sectrk, false);
        for (unsigned s : f.skewtab) {
            // With the length equal to sectrk, no number out of range and none repeated, the table
            // is a permutation. Numbers count from 0, so a table written 1 to 26 fails on 26. A
            // repeated sector would make two logical sectors share one place on the disk.
            if (s >= f.sectrk || seen[s]) return fail("skewtab does not name every sector of a track once");
            seen[s] = true;
        }
    }
    if (f.heads == 0 || f.heads > 2) return fail("a disk has one side or two");
    return true;
}

namespace {

DiskFormat builtin(const char* name, unsigned seclen, unsigned tracks, unsigned sectrk, unsigned blocksize,
                   unsigned maxdir, unsigned skew, unsigned boottrk) {
    DiskFormat f;
    f.name = name;
    f.seclen = seclen;
    f.tracks = tracks;
    f.sectrk = sectrk;
    f.blocksize = blocksize;
    f.maxdir = maxdir;
    f.skew = skew;
    f.boottrk = boottrk;
    if (skew > 1) f.skewtab = skewTable(sectrk, skew);
    return f;
}

}  // namespace

// The table is built at the first call and lives until the program ends, so the reference stays
// valid for callers.
const std::vector<DiskFormat>& builtinFormats() {
    // As cpmtools' diskdefs define them.
    static const std::vector<DiskFormat> formats = {
        builtin("ibm-3740", 128, 77, 26, 1024, 64, 6, 2),    // 8" single density, 250 KB
        builtin("ibm-8ds", 512, 40, 8, 1024, 64, 0, 1),      // 5.25" single-sided, 8 sectors of 512
        builtin("simh", 128, 254, 32, 2048, 256, 17, 6),     // the simh Altair's 8" hard-sectored disk
        builtin("4mb-hd", 128, 1024, 32, 2048, 256, 1, 0),   // a 4 MB hard disk
        builtin("nshd8", 512, 1024, 16, 8192, 256, 0, 0),    // North Star's 8 MB hard disk
        builtin("sdcard", 512, 256, 64, 8192, 256, 0, 1),    // an 8 MB SD card
    };
    return formats;
}

// The file comes before the built-in formats, so its definition replaces a built-in one of the
// same name. A file that cannot be opened, is not regular or is over 16 MiB is passed over and
// only the built-in names count. `format` is already overwritten when checkFormat refuses it, so
// use it only on true.
bool findFormat(std::string_view name, DiskFormat& format, std::string& error, const char* diskdefsPath) {
    std::vector<std::string> names;
    std::string fileError;
    if (diskdefsPath != nullptr) {
        // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the S_ISREG test
        // then turns such a path away.
        int fd = ::open(diskdefsPath, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        struct stat st;
        if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= (16 << 20)) {
            std::string text(static_cast<size_t>(st.st_size), '\0');
            size_t done = 0;
            // pread may return less than asked, so it is repeated from where it stopped. If the
            // file shrank after fstat, the loop ends at 0 and the resize below drops the unread
            // tail.
            while (done < text.size()) {
                ssize_t n = ::pread(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                done += static_cast<size_t>(n);
            }
            text.resize(done);
            Diskdefs defs = parseDiskdefs(text, diskdefsPath);
            for (const DiskFormat& f : defs.formats) {
                if (f.name == name) {
                    format = f;
                    ::close(fd);
                    return checkFormat(format, error);
                }
                names.push_back(f.name);
            }
            // Reached only when no usable definition had the name. Its own error is returned then,
            // so a broken definition is reported and not quietly replaced by a built-in format of
            // that name.
            for (const std::string& e : defs.errors)
                if (e.find("diskdef " + std::string(name) + " left out") != std::string::npos) {
                    ::close(fd);
                    error = e;
                    return false;
                }
        }
        if (fd >= 0) ::close(fd);
    }
    for (const DiskFormat& f : builtinFormats()) {
        if (f.name == name) {
            format = f;
            return checkFormat(format, error);
        }
        // Skips a name the file already listed, so the error message does not show it twice.
        if (std::find(names.begin(), names.end(), f.name) == names.end()) names.push_back(f.name);
    }
    // A name given on the command line is shown only when it is short and printable.
    bool plain = name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) { return c > ' ' && c < 0x7F; });
    error = "unknown disk format " + (plain ? "'" + std::string(name) + "'" : "(a name of " + std::to_string(name.size()) + " bytes)") +
            "; the formats are";
    for (const std::string& n : names) error += " " + n;
    return false;
}

// Only the IBM 3740 size is taken as proof of a format: 77 * 26 * 128 = 256256 bytes. Size is a
// poor guide in general: nshd8 and sdcard both come to 8388608 bytes with different layouts.
bool formatForSize(uint64_t bytes, DiskFormat& format, std::string& error) {
    for (const DiskFormat& f : builtinFormats())
        if (f.name == "ibm-3740" && f.bytes() == bytes) {
            format = f;
            return true;
        }
    error = "an image of " + std::to_string(bytes) +
            " bytes names no one format (256256 bytes is an IBM 3740 disk): name its format with --format=X:NAME";
    return false;
}

// Builds the 15-byte CP/M 2.2 disk parameter block, its 16-bit values low byte first. The format
// should have passed checkFormat, since values are cut to their field widths here without a test.
std::array<uint8_t, 15> dpbBytes(const DiskFormat& f, bool removable) {
    std::array<uint8_t, 15> b{};
    unsigned spt = f.spt(), bsh = 0, blm = f.recordsPerBlock() - 1;
    while ((1u << bsh) < f.recordsPerBlock()) ++bsh;
    unsigned dsm = f.dsm(), drm = f.drm();
    unsigned dirBlocks = f.directoryBlocks();
    // Sets one bit for each directory block from the top down: 2 blocks give C000H. This marks
    // those blocks as taken in the allocation map, so that files are not given them.
    uint16_t al = static_cast<uint16_t>(dirBlocks >= 16 ? 0xFFFF : (0xFFFF0000u >> dirBlocks) & 0xFFFF);
    // A check vector size of 0 tells CP/M that the disk is fixed, and it then does not compare
    // directory checksums to notice a changed disk.
    unsigned cks = removable ? checkVectorBytes(f) : 0;
    b[0] = static_cast<uint8_t>(spt), b[1] = static_cast<uint8_t>(spt >> 8);
    b[2] = static_cast<uint8_t>(bsh);
    b[3] = static_cast<uint8_t>(blm);
    b[4] = static_cast<uint8_t>(f.exm());
    b[5] = static_cast<uint8_t>(dsm), b[6] = static_cast<uint8_t>(dsm >> 8);
    b[7] = static_cast<uint8_t>(drm), b[8] = static_cast<uint8_t>(drm >> 8);
    // The high byte goes first here, unlike the other pairs: these are two separate bytes, and the
    // first covers blocks 0 to 7.
    b[9] = static_cast<uint8_t>(al >> 8), b[10] = static_cast<uint8_t>(al);
    b[11] = static_cast<uint8_t>(cks), b[12] = static_cast<uint8_t>(cks >> 8);
    b[13] = static_cast<uint8_t>(f.boottrk), b[14] = static_cast<uint8_t>(f.boottrk >> 8);
    return b;
}

// An empty table makes each sector its own place, as does a number past the table's end, so no
// lookup runs outside it.
unsigned physicalSector(const DiskFormat& f, unsigned logical) {
    return logical < f.skewtab.size() ? f.skewtab[logical] : logical;
}

}  // namespace cpm
