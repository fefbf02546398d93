// The CP/M 2.2 file system on a disk image (see cpmfs.hpp). The steps and
// their answers follow CP/M 2.2's BDOS: a directory search that compares
// the user, the name without its attribute bits, the extent under the
// extent mask and the module; open that copies the entry and sets rc from
// the extent asked for; close that merges the allocation; the next extent
// opened (or made) as a sequential read or write leaves the last record of
// one; random access that closes the current extent and opens another.
#include "cpm/cpmfs.hpp"
#include "cpm/image.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace cpm {

namespace {
// A sector the image could not give or take: the host's reason (errno, as
// the disk left it) with it.
void sayHostFailure(const Disk& disk, const char* what, unsigned track, unsigned sector) {
    int why = errno != 0 ? errno : EIO;
    std::fprintf(stderr, "tarvok: %s: track %u, sector %u cannot be %s: %s\n", shownPath(disk.path()).c_str(), track, sector, what,
                 std::strerror(why));
}

constexpr uint8_t empty = 0xE5;
constexpr int fcbEx = 12, fcbS1 = 13, fcbS2 = 14, fcbRc = 15, fcbMap = 16, fcbCr = 32, fcbR0 = 33;
constexpr uint8_t unmodified = 0x80;  // s2's bit 7: the FCB has not been written since open (CP/M's file write flag)

unsigned log2of(unsigned v) {
    unsigned n = 0;
    while ((1u << n) < v) ++n;
    return n;
}
}  // namespace

ImageFileSystem::ImageFileSystem(Disk& disk) : disk_(disk), format_(disk.format()) {
    unsigned records = std::max(1u, format_.recordsPerBlock());
    blockShift_ = log2of(records);
    blockMask_ = records - 1;
    extentMask_ = format_.exm();
    dsm_ = format_.dsm();
    entries_ = format_.maxdir;
    directoryBlocks_ = std::max(1u, format_.directoryBlocks());
    wide_ = format_.wideBlockNumbers();
    directory_.assign(static_cast<size_t>(entries_) * 32, empty);
    allocation_.assign((dsm_ + 8) / 8, 0);
    claims_.assign(dsm_ + 1, 0);
    sector_.resize(std::max(128u, format_.seclen));
    cache_.resize(sector_.size());
}

std::array<uint8_t, 15> ImageFileSystem::parameterBlock() const {
    unsigned spt = format_.spt(), drm = entries_ - 1;
    unsigned al = 0;
    for (unsigned b = 0; b < directoryBlocks_ && b < 16; ++b) al |= 0x8000u >> b;
    return {static_cast<uint8_t>(spt), static_cast<uint8_t>(spt >> 8), static_cast<uint8_t>(blockShift_),
            static_cast<uint8_t>(blockMask_), static_cast<uint8_t>(extentMask_), static_cast<uint8_t>(dsm_),
            static_cast<uint8_t>(dsm_ >> 8), static_cast<uint8_t>(drm), static_cast<uint8_t>(drm >> 8),
            static_cast<uint8_t>(al >> 8), static_cast<uint8_t>(al), 0, 0, static_cast<uint8_t>(format_.boottrk),
            static_cast<uint8_t>(format_.boottrk >> 8)};
}

// ---------------------------------------------------------------------------
// Records and sectors

void ImageFileSystem::locate(uint64_t record, unsigned& track, unsigned& sector, unsigned& offset) const {
    unsigned perSector = std::max(1u, format_.seclen / 128);
    unsigned spt = std::max(1u, format_.spt());
    uint64_t t = format_.boottrk + record / spt;
    unsigned inTrack = static_cast<unsigned>(record % spt);
    unsigned logical = inTrack / perSector;
    track = static_cast<unsigned>(std::min<uint64_t>(t, UINT32_MAX));
    sector = logical < format_.skewtab.size() ? format_.skewtab[logical] : logical;
    offset = (inTrack % perSector) * 128;
}

bool ImageFileSystem::loadSector(unsigned track, unsigned sector) {
    if (cached_ && cacheTrack_ == track && cacheSector_ == sector) return true;
    cached_ = false;
    errno = 0;  // the host's reason, if the disk fails
    if (!disk_.readSector(track, sector, cache_.data())) return false;
    cacheTrack_ = track, cacheSector_ = sector, cached_ = true;
    return true;
}

void ImageFileSystem::readRecord(uint64_t record, uint8_t* out) {
    unsigned track, sector, offset;
    locate(record, track, sector, offset);
    if (!loadSector(track, sector)) {
        sayHostFailure(disk_, "read", track, sector);
        throw ImageError{ImageError::badSector};
    }
    std::memcpy(out, cache_.data() + offset, 128);
}

void ImageFileSystem::writeRecord(uint64_t record, const uint8_t* in, bool wholeSectorUnused) {
    requireWritable();
    unsigned track, sector, offset;
    locate(record, track, sector, offset);
    bool have = cached_ && cacheTrack_ == track && cacheSector_ == sector;
    if (!have && format_.seclen > 128 && !wholeSectorUnused && !loadSector(track, sector)) {
        sayHostFailure(disk_, "read", track, sector);
        throw ImageError{ImageError::badSector};
    }
    if (!have && (format_.seclen == 128 || wholeSectorUnused)) {
        std::fill(cache_.begin(), cache_.end(), empty);  // the other records hold nothing yet
        cacheTrack_ = track, cacheSector_ = sector;
    }
    cached_ = false;  // until the write is known to be done
    std::memcpy(cache_.data() + offset, in, 128);
    errno = 0;  // the host's reason, if the disk fails
    if (!disk_.writeSector(track, sector, cache_.data())) {
        sayHostFailure(disk_, "written", track, sector);
        throw ImageError{ImageError::badSector};
    }
    cached_ = true;
}

void ImageFileSystem::requireWritable() const {
    if (disk_.readOnly()) throw ImageError{ImageError::readOnly};
}

// A block a file's allocation names: one inside the directory or past the
// disk's end is never read or written; one that two directory entries claim
// is never written (it would change the other file).
void ImageFileSystem::checkBlock(unsigned block, bool forWriting) const {
    if (block < directoryBlocks_ || block > dsm_) {
        std::fprintf(stderr, "tarvok: %s: a file's allocation names block %u, %s: it is neither read nor written\n",
                     shownPath(disk_.path()).c_str(), block,
                     block > dsm_ ? "past the disk's last block" : "a block of the directory");
        throw ImageError{ImageError::badSector};
    }
    if (forWriting && claims_[block] > 1) {
        std::fprintf(stderr, "tarvok: %s: block %u belongs to two files in the directory: it is not written\n",
                     shownPath(disk_.path()).c_str(), block);
        throw ImageError{ImageError::badSector};
    }
}

// ---------------------------------------------------------------------------
// The directory and the allocation vector

void ImageFileSystem::logIn() {
    loggedIn_ = false;
    // A format CP/M cannot have (1 KiB blocks with more than 256 of them:
    // no extent mask fits; sectors that are no whole records): never read as a directory.
    if ((format_.blocksize < 2048 && wide_) || format_.seclen < 128 || format_.seclen % 128 != 0 ||
        format_.blocksize % 1024 != 0 || format_.blocksize / 1024 > 16 || format_.spt() == 0) {
        std::fprintf(stderr, "tarvok: %s: the format %s cannot hold a CP/M 2.2 file system (blocks of %u bytes, %u of them)\n",
                     shownPath(disk_.path()).c_str(), format_.name.c_str(), format_.blocksize, dsm_ + 1);
        throw ImageError{ImageError::badSector};
    }
    searching_ = false;
    lastClosed_ = -1;
    unsigned records = (entries_ * 32 + 127) / 128;
    for (unsigned r = 0; r < records; ++r) readRecord(r, &directory_[static_cast<size_t>(r) * 128]);
    std::fill(allocation_.begin(), allocation_.end(), 0);
    std::fill(claims_.begin(), claims_.end(), 0);
    for (unsigned b = 0; b < directoryBlocks_ && b <= dsm_; ++b) mark(b, true);
    highest_ = -1;
    unsigned outside = 0, shared = 0;
    for (unsigned i = 0; i < entries_; ++i) {
        const uint8_t* e = entry(static_cast<int>(i));
        if (e[0] == empty) continue;
        highest_ = static_cast<int>(i);
        if (e[0] > 31) continue;  // labels and time stamps (CP/M 3), not files: they own no blocks
        for (unsigned k = 0; k < mapEntries(); ++k) {
            unsigned b = blockAt(e + fcbMap, k);
            if (b == 0) continue;
            if (b < directoryBlocks_ || b > dsm_) ++outside;
            else if (claims_[b] > 0) ++shared;
        }
        markEntry(e, true);
    }
    if ((outside || shared) && !warned_)
        warned_ = true, std::fprintf(stderr,
                     "tarvok: %s: the directory names %u block(s) inside the directory or past the disk's end and %u "
                     "block(s) that two files claim: those are never written (reading the first kind is a bad sector)\n",
                     shownPath(disk_.path()).c_str(), outside, shared);
    loggedIn_ = true;
}

void ImageFileSystem::writeEntry(int index) {
    requireWritable();
    uint8_t* e = entry(index);
    if (e[0] != empty) e[fcbS2] &= 0x7F;  // the file write flag is the FCB's, never the directory's
    highest_ = std::max(highest_, e[0] == empty ? highest_ : index);
    unsigned record = static_cast<unsigned>(index) / 4;
    unsigned perSector = std::max(1u, format_.seclen / 128);
    unsigned first = record / perSector * perSector;  // the directory records sharing its sector
    unsigned track, sector, offset;
    locate(record, track, sector, offset);
    unsigned records = (entries_ * 32 + 127) / 128;
    if (cached_ && cacheTrack_ == track && cacheSector_ == sector) cached_ = false;
    // A sector the directory's records fill wholly is written from them alone.
    errno = 0;  // the host's reason, if the disk fails
    if (perSector > 1 && first + perSector > records && !disk_.readSector(track, sector, sector_.data())) {
        sayHostFailure(disk_, "read", track, sector);
        throw ImageError{ImageError::badSector};
    }
    for (unsigned r = first; r < first + perSector && r < records; ++r)
        std::memcpy(sector_.data() + (r - first) * 128, &directory_[static_cast<size_t>(r) * 128], 128);
    errno = 0;  // the host's reason, if the disk fails
    if (!disk_.writeSector(track, sector, sector_.data())) {
        sayHostFailure(disk_, "written", track, sector);
        throw ImageError{ImageError::badSector};
    }
}

unsigned ImageFileSystem::blockAt(const uint8_t* map, unsigned index) const {
    if (wide_) return map[2 * index] | static_cast<unsigned>(map[2 * index + 1]) << 8;
    return map[index];
}

void ImageFileSystem::setBlockAt(uint8_t* map, unsigned index, unsigned block) {
    if (wide_) {
        map[2 * index] = static_cast<uint8_t>(block);
        map[2 * index + 1] = static_cast<uint8_t>(block >> 8);
    } else {
        map[index] = static_cast<uint8_t>(block);
    }
}

void ImageFileSystem::mark(unsigned block, bool used) {
    if (block > dsm_) return;
    uint8_t bit = static_cast<uint8_t>(0x80 >> (block % 8));
    if (used) allocation_[block / 8] |= bit;
    else allocation_[block / 8] &= static_cast<uint8_t>(~bit);
}

// An entry's blocks taken (at log-in) or given back (erase). A block two
// entries claim stays in use until both are gone.
void ImageFileSystem::markEntry(const uint8_t* e, bool used) {
    for (unsigned k = 0; k < mapEntries(); ++k) {
        unsigned b = blockAt(e + fcbMap, k);
        if (b < directoryBlocks_ || b > dsm_) continue;
        if (used) {
            if (claims_[b] < 255) ++claims_[b];
            mark(b, true);
        } else {
            if (claims_[b] > 0) --claims_[b];
            if (claims_[b] == 0) mark(b, false);
        }
    }
}

// The free block nearest `previous`, looking below then above in turn (as
// CP/M does, so that a file's blocks stay together); 0 when the disk is full.
unsigned ImageFileSystem::takeBlockNear(unsigned previous) {
    unsigned left = std::min(previous, dsm_), right = left;
    for (;;) {
        bool moved = false;
        if (left > 0) {
            --left;
            moved = true;
            if (!allocated(left)) {
                mark(left, true);
                claims_[left] = 1;
                return left;
            }
        }
        if (right < dsm_) {
            ++right;
            moved = true;
            if (!allocated(right)) {
                mark(right, true);
                claims_[right] = 1;
                return right;
            }
        }
        if (!moved) return 0;
    }
}

// ---------------------------------------------------------------------------
// Searching

void ImageFileSystem::startSearch(const uint8_t* fcb, int user, int length) {
    std::copy(fcb, fcb + 15, pattern_.begin());
    pattern_[0] = static_cast<uint8_t>(user);
    patternLength_ = length;
    position_ = -1;
    searching_ = true;
}

// The next entry from `from` on that matches the first `length` bytes of
// `pattern`: '?' matches any byte, s1 is not compared, the name without its
// attribute bits, the extent under the extent mask. Past the highest entry
// in use the search stops, unless it looks for an empty entry.
int ImageFileSystem::search(const uint8_t* pattern, int length, int from) {
    for (int i = std::max(from, 0); i < static_cast<int>(entries_); ++i) {
        if (pattern[0] != empty && i > highest_) return -1;
        if (matchesAt(pattern, length, i)) return i;
    }
    return -1;
}

bool ImageFileSystem::matchesAt(const uint8_t* pattern, int length, int i) const {
    const uint8_t* e = entry(i);
    for (int j = 0; j < length; ++j) {
        uint8_t p = pattern[j];
        if (p == '?' || j == fcbS1) continue;
        bool match;
        if (j == 0) match = p == e[0];
        else if (j == fcbEx) {
            uint8_t keep = static_cast<uint8_t>(~extentMask_);
            match = (((p & keep) - (e[j] & keep)) & 0x1F) == 0;
        } else {
            match = ((p - e[j]) & 0x7F) == 0;
        }
        if (!match) return false;
    }
    return true;
}

uint8_t ImageFileSystem::searchFirst(const uint8_t* fcb, int user, uint8_t* record) {
    ensureLoggedIn();
    if (fcb[0] == '?') {
        startSearch(fcb, user, 0);
        pattern_[0] = '?';
    } else {
        startSearch(fcb, user, 15);
    }
    return searchNext(record);
}

uint8_t ImageFileSystem::searchNext(uint8_t* record) {
    if (!searching_ || !loggedIn_) return 0xFF;
    int i = next();
    if (i < 0) {
        searching_ = false;
        return 0xFF;
    }
    std::memcpy(record, &directory_[static_cast<size_t>(i / 4) * 128], 128);
    return static_cast<uint8_t>(i & 3);
}

// ---------------------------------------------------------------------------
// Open, close, make

void ImageFileSystem::copyEntry(uint8_t* fcb, int index) {
    const uint8_t* e = entry(index);
    uint8_t extent = fcb[fcbEx];
    std::memcpy(fcb + 1, e + 1, 31);
    fcb[fcbS2] |= unmodified;
    uint8_t directoryExtent = e[fcbEx], count = std::min<uint8_t>(e[fcbRc], 128);
    fcb[fcbEx] = extent;
    // An earlier extent than the entry's last is full; a later one is empty.
    fcb[fcbRc] = directoryExtent == extent ? count : directoryExtent < extent ? 0 : 128;
}

uint8_t ImageFileSystem::openEntry(uint8_t* fcb, int user) {
    startSearch(fcb, user, 15);
    int i = next();
    if (i < 0) return 0xFF;
    copyEntry(fcb, i);
    return static_cast<uint8_t>(i & 3);
}

uint8_t ImageFileSystem::open(uint8_t* fcb, int user) {
    ensureLoggedIn();
    return openEntry(fcb, user);
}

uint8_t ImageFileSystem::closeEntry(uint8_t* fcb, int user, bool& copied) {
    copied = false;
    if (fcb[fcbS2] & unmodified) return 0;  // nothing written: nothing to merge
    if (disk_.readOnly()) return 0;
    startSearch(fcb, user, 15);
    // The entry last closed is most often this one again (every write closes): looked at first.
    int i = lastClosed_ >= 0 && lastClosed_ <= highest_ && matchesAt(pattern_.data(), 15, lastClosed_) ? lastClosed_ : -1;
    if (i >= 0) position_ = i;
    else i = next();
    if (i < 0) return 0xFF;
    lastClosed_ = i;
    uint8_t merged[32];
    std::memcpy(merged, entry(i), 32);
    uint8_t* dm = merged + fcbMap;
    uint8_t* fm = fcb + fcbMap;
    // Each block number: the one either side has when the other has none; they must agree.
    unsigned width = wide_ ? 2 : 1;
    for (unsigned k = 0; k < mapEntries(); ++k) {
        unsigned d = blockAt(dm, k), f = blockAt(fm, k);
        if (f == 0) f = d;
        if (d == 0) d = f;
        if (d != f) return 0xFF;
        setBlockAt(fm, k, f);
        setBlockAt(dm, k, d);
        (void)width;
    }
    if (fcb[fcbEx] >= merged[fcbEx]) {
        merged[fcbEx] = fcb[fcbEx];
        merged[fcbRc] = fcb[fcbRc];
    }
    std::memcpy(entry(i), merged, 32);
    writeEntry(i);
    copied = true;
    return static_cast<uint8_t>(i & 3);
}

uint8_t ImageFileSystem::close(uint8_t* fcb, int user) {
    ensureLoggedIn();
    bool copied;
    return closeEntry(fcb, user, copied);
}

uint8_t ImageFileSystem::makeEntry(uint8_t* fcb, int user) {
    requireWritable();
    const uint8_t free[1] = {empty};
    int i = search(free, 1, 0);
    if (i < 0) return 0xFF;
    std::fill(fcb + fcbRc, fcb + 32, 0);
    fcb[fcbS1] = 0;
    uint8_t* e = entry(i);
    std::memcpy(e, fcb, 32);
    e[0] = static_cast<uint8_t>(user);
    highest_ = std::max(highest_, i);
    writeEntry(i);
    fcb[fcbS2] |= unmodified;
    position_ = i;
    return static_cast<uint8_t>(i & 3);
}

uint8_t ImageFileSystem::make(uint8_t* fcb, int user) {
    ensureLoggedIn();
    return makeEntry(fcb, user);
}

// Closes the FCB's extent and opens the next (making it when writing): 0,
// 1 (no next extent: the end of the file, a full directory or the last
// module) or FF (the extent cannot be closed).
uint8_t ImageFileSystem::nextExtent(uint8_t* fcb, int user, bool reading) {
    bool copied;
    int closed = position_;
    if (closeEntry(fcb, user, copied) == 0xFF) return 0xFF;
    closed = copied ? position_ : closed;
    uint8_t extent = static_cast<uint8_t>((fcb[fcbEx] + 1) & 0x1F);
    fcb[fcbEx] = extent;
    auto fail = [&] {
        fcb[fcbS2] |= unmodified;  // so that a close after it does nothing
        return uint8_t{1};
    };
    if (extent == 0) {
        fcb[fcbS2] = static_cast<uint8_t>(fcb[fcbS2] + 1);
        if ((fcb[fcbS2] & 0x0F) == 0) return fail();  // past the last module: 8 MiB
    } else if ((extent & extentMask_) != 0 && copied) {
        copyEntry(fcb, closed);  // the same directory entry holds it
        return 0;
    }
    startSearch(fcb, user, 15);
    int i = next();
    if (i >= 0) {
        copyEntry(fcb, i);
        return 0;
    }
    if (reading) return fail();
    if (makeEntry(fcb, user) == 0xFF) return fail();
    return 0;
}

// ---------------------------------------------------------------------------
// Reading and writing

uint8_t ImageFileSystem::read(uint8_t* fcb, int user, uint8_t* record, bool sequential) {
    unsigned vrecord = fcb[fcbCr], count = std::min<uint8_t>(fcb[fcbRc], 128);
    if (vrecord >= count) {
        if (vrecord != 128 || !sequential) return 1;
        if (nextExtent(fcb, user, true) != 0) return 1;
        vrecord = 0;
        count = std::min<uint8_t>(fcb[fcbRc], 128);
    }
    if (vrecord > 127) return 1;
    unsigned index = (vrecord >> blockShift_) + ((fcb[fcbEx] & extentMask_) << (7 - blockShift_));
    if (index >= mapEntries()) return 1;
    unsigned block = blockAt(fcb + fcbMap, index);
    if (block == 0) return 1;  // unwritten data
    checkBlock(block, false);
    readRecord((static_cast<uint64_t>(block) << blockShift_) | (vrecord & blockMask_), record);
    fcb[fcbCr] = static_cast<uint8_t>(vrecord + (sequential ? 1 : 0));
    fcb[fcbRc] = static_cast<uint8_t>(count);
    return 0;
}

uint8_t ImageFileSystem::write(uint8_t* fcb, int user, const uint8_t* record, int mode) {
    requireWritable();
    if (fcb[9] & 0x80) throw ImageError{ImageError::fileReadOnly};
    unsigned vrecord = fcb[fcbCr], count = std::min<uint8_t>(fcb[fcbRc], 128);
    if (vrecord > 127) return 1;  // the extent could not be moved on from: the directory is full
    unsigned index = (vrecord >> blockShift_) + ((fcb[fcbEx] & extentMask_) << (7 - blockShift_));
    if (index >= mapEntries()) return 1;
    unsigned block = blockAt(fcb + fcbMap, index);
    bool fresh = false;
    if (block == 0) {
        unsigned previous = index > 0 ? blockAt(fcb + fcbMap, index - 1) : 0;
        block = takeBlockNear(previous);
        if (block == 0) return 2;  // the disk is full
        setBlockAt(fcb + fcbMap, index, block);
        fresh = true;
    }
    checkBlock(block, true);
    uint64_t first = static_cast<uint64_t>(block) << blockShift_;
    if (fresh && mode == 2) {  // function 40: the new block's other records read as zeros
        uint8_t zeros[128] = {};
        for (unsigned r = 0; r <= blockMask_; ++r)
            if (r != (vrecord & blockMask_)) writeRecord(first + r, zeros, false);
    }
    // A new block's other records hold nothing yet: its sectors need not be read first.
    writeRecord(first | (vrecord & blockMask_), record, fresh && mode != 2);
    bool changed = fresh;
    if (count <= vrecord) {
        count = vrecord + 1;
        changed = true;
    }
    if (changed) {
        fcb[fcbS2] &= static_cast<uint8_t>(~unmodified);
        // The directory learns of the new record or block at once, as a close
        // would tell it: a run killed before its close loses nothing written.
        // The FCB stays marked as written, so its close merges again.
        fcb[fcbRc] = static_cast<uint8_t>(count);
        bool copied;
        closeEntry(fcb, user, copied);
    }
    unsigned next = vrecord + (mode == 1 ? 1 : 0);
    if (vrecord == 127 && mode == 1) {
        fcb[fcbCr] = 128;
        fcb[fcbRc] = static_cast<uint8_t>(count);
        // Ready for the next write: its extent opened or made now. Without
        // room in the directory the FCB stays at record 128 and the next
        // write answers 1.
        if (nextExtent(fcb, user, false) == 0) {
            next = 0;
            count = std::min<uint8_t>(fcb[fcbRc], 128);
        }
    }
    fcb[fcbCr] = static_cast<uint8_t>(next);
    fcb[fcbRc] = static_cast<uint8_t>(count);
    return 0;
}

uint8_t ImageFileSystem::readSequential(uint8_t* fcb, int user, uint8_t* record) {
    ensureLoggedIn();
    return read(fcb, user, record, true);
}

uint8_t ImageFileSystem::writeSequential(uint8_t* fcb, int user, const uint8_t* record) {
    ensureLoggedIn();
    return write(fcb, user, record, 1);
}

// The random record r0-r2 made the FCB's position: 0, or 3 (the extent in
// hand cannot be closed), 4 (reading an extent never written), 5 (no room
// for a new one), 6 (past record 65,535).
uint8_t ImageFileSystem::seek(uint8_t* fcb, int user, bool reading) {
    uint8_t r0 = fcb[fcbR0], r1 = fcb[fcbR0 + 1], r2 = fcb[fcbR0 + 2];
    if (r2 != 0) {
        fcb[fcbS2] |= unmodified;
        return 6;
    }
    uint8_t record = r0 & 0x7F;
    uint8_t extent = static_cast<uint8_t>(((r0 >> 7) | (r1 << 1)) & 0x1F);
    uint8_t module = static_cast<uint8_t>((r1 >> 4) & 0x0F);
    fcb[fcbCr] = record;
    if (extent == fcb[fcbEx] && ((module - fcb[fcbS2]) & 0x7F) == 0) return 0;
    auto bad = [&](uint8_t error) {
        fcb[fcbS2] = 0xC0;  // no longer a valid FCB: the next seek closes nothing
        return error;
    };
    bool copied;
    if (closeEntry(fcb, user, copied) == 0xFF) return bad(3);
    fcb[fcbEx] = extent;
    fcb[fcbS2] = module;
    if (openEntry(fcb, user) != 0xFF) return 0;
    if (reading) return bad(4);
    if (makeEntry(fcb, user) == 0xFF) return bad(5);
    return 0;
}

uint8_t ImageFileSystem::readRandom(uint8_t* fcb, int user, uint8_t* record) {
    ensureLoggedIn();
    if (uint8_t error = seek(fcb, user, true)) return error;
    return read(fcb, user, record, false);
}

uint8_t ImageFileSystem::writeRandom(uint8_t* fcb, int user, const uint8_t* record, bool zeroFill) {
    ensureLoggedIn();
    requireWritable();
    if (fcb[9] & 0x80) throw ImageError{ImageError::fileReadOnly};
    if (uint8_t error = seek(fcb, user, false)) return error;
    return write(fcb, user, record, zeroFill ? 2 : 0);
}

// ---------------------------------------------------------------------------
// Erase, rename, attributes, size

uint8_t ImageFileSystem::erase(uint8_t* fcb, int user) {
    ensureLoggedIn();
    requireWritable();
    startSearch(fcb, user, 12);
    bool any = false;
    for (int i = next(); i >= 0; i = next()) {
        uint8_t* e = entry(i);
        if (e[9] & 0x80) throw ImageError{ImageError::fileReadOnly};
        markEntry(e, false);
        e[0] = empty;  // nothing else changes: an undelete tool can bring it back
        writeEntry(i);
        any = true;
    }
    return any ? 0 : 0xFF;
}

uint8_t ImageFileSystem::rename(uint8_t* fcb, int user) {
    ensureLoggedIn();
    requireWritable();
    startSearch(fcb, user, 12);
    bool any = false;
    for (int i = next(); i >= 0; i = next()) {
        uint8_t* e = entry(i);
        if (e[9] & 0x80) throw ImageError{ImageError::fileReadOnly};
        for (int j = 1; j <= 11; ++j)  // the new name; the file's attributes kept (fcb.hpp's rule for both kinds of drive)
            e[j] = static_cast<uint8_t>((fcb[16 + j] & 0x7F) | ((fcb[16 + j] | e[j]) & 0x80));
        writeEntry(i);
        any = true;
    }
    return any ? 0 : 0xFF;
}

// The name's attribute bits (f1'-f4', t1' R/O, t2' SYS, t3') into every
// matching entry; a '?' of the pattern keeps the entry's own character.
uint8_t ImageFileSystem::setAttributes(uint8_t* fcb, int user) {
    ensureLoggedIn();
    requireWritable();
    startSearch(fcb, user, 12);
    bool any = false;
    for (int i = next(); i >= 0; i = next()) {
        uint8_t* e = entry(i);
        for (int j = 1; j <= 11; ++j) {
            uint8_t c = (fcb[j] & 0x7F) == '?' ? e[j] & 0x7F : fcb[j] & 0x7F;
            e[j] = static_cast<uint8_t>(c | (fcb[j] & 0x80));
        }
        writeEntry(i);
        any = true;
    }
    return any ? 0 : 0xFF;
}

uint8_t ImageFileSystem::fileSize(uint8_t* fcb, int user) {
    ensureLoggedIn();
    startSearch(fcb, user, 12);
    uint32_t size = 0;
    bool any = false;
    for (int i = next(); i >= 0; i = next()) {
        const uint8_t* e = entry(i);
        uint32_t records = (e[fcbS2] & 0x1Fu) * 4096 + (e[fcbEx] & 0x1Fu) * 128 + std::min<uint8_t>(e[fcbRc], 128);
        size = std::max(size, records);
        any = true;
    }
    fcb[fcbR0] = static_cast<uint8_t>(size);
    fcb[fcbR0 + 1] = static_cast<uint8_t>(size >> 8);
    fcb[fcbR0 + 2] = static_cast<uint8_t>(size >> 16);
    return any ? 0 : 0xFF;
}

bool ImageFileSystem::dollarFile(int user) const {
    for (unsigned i = 0; i < entries_; ++i) {
        const uint8_t* e = entry(static_cast<int>(i));
        if (e[0] == user && (e[1] & 0x7F) == '$') return true;
    }
    return false;
}

}  // namespace cpm
