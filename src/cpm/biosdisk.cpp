/*
 * Lays CP/M's disk tables into the machine's memory and turns track, sector and DMA numbers into
 * sector reads and writes on an image. layOut has to run first: select answers the header
 * addresses it recorded, and a drive without one cannot be selected. read and write share one
 * path: trackInForce and sectorInForce settle the numbers, place finds the physical sector and the
 * record's offset, and failed counts an error and answers 1. The numbers are judged against the
 * selected drive at the transfer itself, so SETTRK may come before SELDSK.
 */
#include "cpm/biosdisk.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cpm/formats.hpp"
#include "cpm/image.hpp"

namespace cpm {

bool BiosDisks::anyImage() const {
    for (int d = 0; d < 16; ++d)
        if (drives_.image(d)) return true;
    return false;
}

void BiosDisks::layOut(Memory& m, uint32_t from, uint32_t to, uint16_t directoryBuffer) {
    // A new layout drops the selection as well, because the old header address may no longer hold:
    // SELDSK must come again before a transfer.
    tables_.fill(Tables{});
    notes_.clear();
    selected_ = -1;
    uint32_t at = from;
    auto put16 = [&m](uint32_t where, uint16_t v) {
        m[static_cast<uint16_t>(where)] = static_cast<uint8_t>(v);
        m[static_cast<uint16_t>(where + 1)] = static_cast<uint8_t>(v >> 8);
    };
    if (!anyImage()) return;
    if (directoryBuffer == 0) {
        if (at + 128 > to) {
            notes_.push_back("the BIOS has no room for a directory buffer: the image drives answer no SELDSK");
            return;
        }
        // One buffer serves all the drives: each header laid out below points to it.
        directoryBuffer = static_cast<uint16_t>(at);
        at += 128;
    }
    for (int d = 0; d < 16; ++d) {
        Disk* disk = drives_.image(d);
        if (!disk) continue;
        const DiskFormat& f = disk->format();
        // A table entry is one byte and names a physical sector, so it suits formats whose record
        // is a whole sector. With larger sectors XLT stays 0 and place applies the skew after
        // deblocking.
        bool table = f.seclen == 128 && !f.skewtab.empty() && f.sectrk <= 256;
        // Header, parameter block, translation table, allocation vector, in that order: 26 sectors
        // with a table and a 31-byte vector need 16 + 15 + 26 + 31 = 88 bytes.
        uint32_t need = 16 + 15 + (table ? f.sectrk : 0) + allocationVectorBytes(f);
        if (at + need > to) {
            notes_.push_back(std::string("drive ") + static_cast<char>('A' + d) + ": its BIOS tables take " +
                             std::to_string(need) + " bytes, more than the BIOS's memory has left (" +
                             std::to_string(to > at ? to - at : 0) + "): SELDSK answers no drive for it");
            // `at` has not moved, so a later drive with smaller tables may still fit.
            continue;
        }
        Tables t;
        t.dph = static_cast<uint16_t>(at);
        t.dpb = static_cast<uint16_t>(at + 16);
        uint32_t next = at + 16 + 15;
        if (table) {
            t.xlt = static_cast<uint16_t>(next);
            for (unsigned i = 0; i < f.sectrk; ++i)
                m[static_cast<uint16_t>(next + i)] = static_cast<uint8_t>(f.skewtab[i] + f.firstSector);
            next += f.sectrk;
        }
        t.alv = static_cast<uint16_t>(next);
        t.csv = t.alv;  // a fixed disk (CKS 0): no check vector is used
        for (unsigned i = 0; i < allocationVectorBytes(f); ++i) m[static_cast<uint16_t>(next + i)] = 0;
        next += allocationVectorBytes(f);
        auto dpb = dpbBytes(f, false);
        for (size_t i = 0; i < dpb.size(); ++i) m[static_cast<uint16_t>(t.dpb + i)] = dpb[i];
        put16(t.dph + 0, t.xlt);
        // Three scratch words that belong to the BDOS; they start at zero.
        put16(t.dph + 2, 0);
        put16(t.dph + 4, 0);
        put16(t.dph + 6, 0);
        put16(t.dph + 8, directoryBuffer);
        put16(t.dph + 10, t.dpb);
        put16(t.dph + 12, t.csv);
        put16(t.dph + 14, t.alv);
        tables_[static_cast<size_t>(d)] = t;
        at = next;
    }
}

uint16_t BiosDisks::select(int drive) {
    if (!valid(drive)) {
        selected_ = -1;
        return 0;
    }
    selected_ = drive;
    return tables_[static_cast<size_t>(drive)].dph;
}

bool BiosDisks::place(int drive, uint16_t trackGiven, uint16_t sector, unsigned& track, unsigned& physical,
                      unsigned& offset) const {
    track = trackGiven;
    Disk* disk = drives_.image(drive);
    if (!disk) return false;
    const DiskFormat& f = disk->format();
    bool table = valid(drive) && tables_[static_cast<size_t>(drive)].xlt != 0;
    if (track >= f.tracks) return false;
    if (table) {
        // Sectors as the translation table numbers them: the physical sector's own number.
        if (sector < f.firstSector || sector - f.firstSector >= f.sectrk) return false;
        physical = sector - f.firstSector;
        offset = 0;
        return true;
    }
    // 128-byte records from 0, deblocked; the skew is the BIOS's own on the data tracks.
    unsigned perSector = f.seclen / 128;
    // With 512-byte sectors, record 13 lies in logical sector 13 / 4 = 3, at offset (13 % 4) * 128
    // = 128.
    if (sector >= f.spt()) return false;
    unsigned logical = sector / perSector;
    // Reserved tracks carry no skew: findSystem reads them in physical order too.
    physical = track >= f.boottrk ? physicalSector(f, logical) : logical;
    offset = (sector % perSector) * 128;
    return true;
}

uint16_t BiosDisks::trackInForce(int drive) const {
    // On a 77-track disk a program's BC of 1205H means track 5; the same number set as whole stays
    // 1205H, and place refuses it.
    Disk* disk = drives_.image(drive);
    // Where every track's number fits a byte, a program's B does not count.
    return disk && !trackWhole_ && disk->format().tracks <= 256 ? static_cast<uint16_t>(track_ & 0xFF) : track_;
}

uint16_t BiosDisks::sectorInForce(int drive) const {
    Disk* disk = drives_.image(drive);
    if (!disk || sectorWhole_) return sector_;
    const DiskFormat& f = disk->format();
    bool table = valid(drive) && tables_[static_cast<size_t>(drive)].xlt != 0;
    // The highest number is sectrk + firstSector - 1 with a table and spt() - 1 without, so a sum
    // of at most 256 means that each valid number fits a byte.
    return (table ? f.sectrk + f.firstSector : f.spt()) <= 256 ? static_cast<uint16_t>(sector_ & 0xFF) : sector_;
}

uint8_t BiosDisks::failed(const char* entry) {
    ++errors_;
    // A null entry marks a request refused before the host was asked: it is counted, not reported.
    // selected_ is tested before it serves as an index.
    if (entry == nullptr || selected_ < 0 || hostErrorSaid_[static_cast<size_t>(selected_)]) return 1;
    // Taken before the calls below, which may change errno.
    int why = errno;
    hostErrorSaid_[static_cast<size_t>(selected_)] = true;
    Disk* disk = drives_.image(selected_);
    std::fprintf(stderr,
                 "tarvok: drive %c: the BIOS's %s of track %u sector %u failed on %s: %s; CP/M is answered a bad "
                 "sector (A = 1), and later failures on this drive are not said\n",
                 'A' + selected_, entry, trackInForce(selected_), sectorInForce(selected_),
                 disk ? shownPath(disk->path()).c_str() : "the image", std::strerror(why != 0 ? why : EIO));
    return 1;
}

uint8_t BiosDisks::read(Memory& m) {
    Disk* disk = drives_.image(selected_);
    unsigned track = 0, physical = 0, offset = 0;
    if (!disk || !place(selected_, trackInForce(selected_), sectorInForce(selected_), track, physical, offset))
        return failed(nullptr);
    buffer_.resize(disk->format().seclen);
    // Cleared so that a failure that sets no errno is reported as EIO rather than with an older
    // reason.
    errno = 0;
    if (!disk->readSector(track, physical, buffer_.data())) return failed("READ");
    // The address wraps at 64K: with the DMA at FFC0H, the last 64 bytes land from 0000H.
    for (unsigned i = 0; i < 128; ++i) m[static_cast<uint16_t>(dma_ + i)] = buffer_[offset + i];
    return 0;
}

uint8_t BiosDisks::write(const Memory& m, uint8_t) {
    // Every write reaches the image at once, so the deferred-write hint in C
    // (0 normal, 1 directory, 2 a block not yet allocated) changes nothing.
    Disk* disk = drives_.image(selected_);
    unsigned track = 0, physical = 0, offset = 0;
    if (!disk || disk->readOnly() ||
        !place(selected_, trackInForce(selected_), sectorInForce(selected_), track, physical, offset))
        return failed(nullptr);  // out of range, or a read-only image (said as the run starts)
    unsigned seclen = disk->format().seclen;
    buffer_.resize(seclen);
    errno = 0;
    // The record is only part of a larger sector, so its neighbours must be in the buffer before
    // the sector is written back. A 128-byte sector is replaced whole and needs no read.
    if (seclen != 128 && !disk->readSector(track, physical, buffer_.data())) return failed("READ");
    for (unsigned i = 0; i < 128; ++i) buffer_[offset + i] = m[static_cast<uint16_t>(dma_ + i)];
    errno = 0;
    return disk->writeSector(track, physical, buffer_.data()) ? 0 : failed("WRITE");
}

}  // namespace cpm
