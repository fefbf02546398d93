/*
 * Finds a CP/M 2.2 system by its code rather than by a fixed place, and copies it out of the
 * reserved tracks. findSystem tests the start of each 128-byte record for the command processor's
 * two jumps, derives the base from them and checks that a BDOS follows. It records base and offset
 * in CpmSystem, and reloadSystem depends on that offset. Both read through readReserved, which
 * treats the tracks as one run of bytes.
 */
#include "cpm/boot.hpp"
#include "cpm/image.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace cpm {

namespace {

// The reserved tracks' bytes from `start`, `length` of them, sector by sector.
bool readReserved(Disk& disk, uint32_t start, uint32_t length, std::vector<uint8_t>& out, std::string& error) {
    const DiskFormat& f = disk.format();
    out.assign(length, 0);
    std::vector<uint8_t> sector(f.seclen);
    uint32_t done = 0;
    while (done < length) {
        uint32_t at = start + done;
        // With 26 sectors of 128 bytes, byte 3328 is index 26: track 1, physical sector 0.
        unsigned index = at / f.seclen, within = at % f.seclen;
        unsigned track = index / f.sectrk, physical = index % f.sectrk;
        if (!disk.readSector(track, physical, sector.data())) {
            error = shownPath(disk.path()) + ": track " + std::to_string(track) + " sector " + std::to_string(physical + 1) +
                    " cannot be read" + (errno ? std::string(": ") + std::strerror(errno) : std::string());
            return false;
        }
        // The first and last sectors may be used in part: 5632 bytes from offset 128 with 512-byte
        // sectors take 384 bytes, ten whole sectors, then 128.
        uint32_t n = std::min<uint32_t>(f.seclen - within, length - done);
        std::memcpy(out.data() + done, sector.data() + within, n);
        done += n;
    }
    return true;
}

std::string hex(uint16_t v) {
    char text[8];
    std::snprintf(text, sizeof text, "%04XH", v);
    return text;
}

}  // namespace

bool findSystem(Disk& disk, CpmSystem& system, std::string& error) {
    error.clear();
    const DiskFormat& f = disk.format();
    uint64_t reserved = uint64_t(f.boottrk) * f.sectrk * f.seclen;
    std::string none = shownPath(disk.path()) + ": no CP/M 2.2 system on its reserved tracks";
    // The extra 128 bytes are the least a loader takes ahead of the system.
    if (reserved < systemBytes + 128) {
        error = none + " (" + std::to_string(f.boottrk) + " reserved tracks of format " + f.name + ", " +
                std::to_string(reserved) + " bytes, hold no command processor and BDOS of 5632 bytes)";
        return false;
    }
    // The loader comes first; the command processor starts at a 128-byte
    // record after it (the second sector of an IBM 3740 disk), within 4 KiB.
    std::vector<uint8_t> head;
    // Six bytes past 4 KiB, so that both jumps of a candidate at offset 4096 can still be tested.
    uint32_t look = static_cast<uint32_t>(std::min<uint64_t>(reserved, 4096 + 6));
    if (!readReserved(disk, 0, look, head, error)) return false;
    for (uint32_t at = 0; at + 6 <= head.size() && at + systemBytes <= reserved; at += 128) {
        const uint8_t* p = head.data() + at;
        if (p[0] != 0xC3 || p[3] != 0xC3) continue;
        uint16_t start = static_cast<uint16_t>(p[1] | p[2] << 8), clear = static_cast<uint16_t>(p[4] | p[5] << 8);
        // CP/M 2.2's command processor: JMP base+035CH (with the command
        // buffer), JMP base+0358H (with it cleared); its base on a page.
        uint16_t base = static_cast<uint16_t>(start - 0x35C);
        if (static_cast<uint16_t>(clear - 0x358) != base || (base & 0xFF) != 0) continue;
        if (base < 0x0100 || uint32_t(base) + systemBytes > 0xFA00) {
            error = none + ": a command processor at " + hex(base) + " leaves no room for the BIOS";
            return false;
        }
        CpmSystem found;
        found.ccp = base;
        found.start = at;
        if (!readReserved(disk, at, systemBytes, found.image, error)) return false;
        if (found.image[0x806] != 0xC3) {  // the BDOS's entry, after its serial number
            error = none + ": the command processor at " + hex(base) + " is not followed by a BDOS";
            // The two jumps may be chance bytes, so the search goes on; this reason stands if
            // nothing better turns up.
            continue;
        }
        system = std::move(found);
        return true;
    }
    if (error.empty()) error = none + " (no command processor starting with its two jumps)";
    return false;
}

bool reloadSystem(Disk& disk, CpmSystem& system, std::string& error) {
    // Base and offset are kept from findSystem and the bytes are not checked again. After a
    // failure the image holds the sectors read so far, then zeros.
    return readReserved(disk, system.start, systemBytes, system.image, error);
}

}  // namespace cpm
