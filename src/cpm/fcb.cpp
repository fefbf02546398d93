/*
 * Reads and writes the position, drive and attribute bytes of an FCB in the caller's memory,
 * keeping no state of its own. A file position is split over cr, ex and s2; sequentialRecord joins
 * them through extentOf, while seek splits a record number back. Callers must pass a whole 36-byte
 * FCB.
 */
#include "cpm/fcb.hpp"

namespace cpm::fcb {

// The '?' of a search (3FH) masks to 1FH, so it too comes out as the current drive.
int driveOf(uint8_t code) {
    int low = code & 0x1F;
    return low == 0 || low == 0x1F ? -1 : low - 1;
}

uint8_t drAfterCall(uint8_t code) { return driveOf(code) < 0 ? 0 : code; }

uint32_t extentOf(const uint8_t* f) { return (f[s2] & 0x3Fu) * extentsPerModule + (f[ex] & 31u); }

void setExtent(uint8_t* f, uint32_t extent) {
    f[ex] = static_cast<uint8_t>(extent % extentsPerModule);
    f[s2] = static_cast<uint8_t>((f[s2] & 0xC0) | ((extent / extentsPerModule) & 0x3F));
}

uint32_t sequentialRecord(const uint8_t* f) { return extentOf(f) * recordsPerExtent + f[cr]; }

uint32_t randomRecord(const uint8_t* f) {
    return f[r0] | static_cast<uint32_t>(f[r1]) << 8 | static_cast<uint32_t>(f[r2]) << 16;
}

void setRandomRecord(uint8_t* f, uint32_t record) {
    f[r0] = static_cast<uint8_t>(record);
    f[r1] = static_cast<uint8_t>(record >> 8);
    f[r2] = static_cast<uint8_t>(record >> 16);
}

// Unlike setExtent this overwrites all of s2, high bits included. Record 5000 is extent 39, record
// 8: ex 7, s2 1, cr 8.
void seek(uint8_t* f, uint32_t record) {
    f[ex] = static_cast<uint8_t>(record / recordsPerExtent % extentsPerModule);
    f[s2] = static_cast<uint8_t>(record / (recordsPerExtent * extentsPerModule));
    f[cr] = static_cast<uint8_t>(record % recordsPerExtent);
}

uint16_t attributes(const uint8_t* f) {
    uint16_t bits = 0;
    for (int i = 0; i < nameBytes; ++i)
        if (f[f1 + i] & attributeBit) bits |= static_cast<uint16_t>(1u << i);
    return bits;
}

void beforeOpen(uint8_t* f) { f[s2] = 0; }

void beforeMake(uint8_t* f) {
    f[s2] = 0;
    f[s1] = 0;
    for (int i = rc; i < cr; ++i) f[i] = 0;
}

uint8_t recordCount(uint32_t extent, uint32_t entryLast, uint8_t entryRc) {
    if (extent < entryLast) return static_cast<uint8_t>(recordsPerExtent);
    return extent == entryLast ? entryRc : 0;
}

}  // namespace cpm::fcb
