// Where the CP/M machine keeps its pieces in the 64 KiB of memory, and the
// exception that carries a warm boot up to the run loop.
#pragma once

#include <cstdint>

namespace cpm {

// The memory of a 64 KiB CP/M 2.2 system. The command processor itself is
// C++; its area is ordinary memory that programs may overwrite.
inline constexpr uint16_t ccpBase = 0xE400;
inline constexpr uint16_t bdosBase = 0xEC00;
inline constexpr uint16_t bdosEntry = 0xEC06;  // the word at 0x0006: the top of the program area
inline constexpr uint16_t biosBase = 0xFA00;   // the jump table: 17 JMPs
inline constexpr int biosEntries = 17;
// Each table entry jumps to its own trap address here, one byte apart.
inline constexpr uint16_t biosTraps = biosBase + 3 * biosEntries;  // 0xFA33
// Where a BIOS routine a program put in the table returns to when the BDOS
// calls it (a trap of its own).
inline constexpr uint16_t biosReturnTrap = biosTraps + biosEntries;  // 0xFA44
inline constexpr uint16_t diskParameterBlock = 0xFA50;  // 15 bytes (function 31)
inline constexpr uint16_t diskParameterHeader = 0xFA60;  // 16 bytes (SELDSK's answer)
inline constexpr uint16_t directoryBuffer = 0xFA80;  // 128 bytes
inline constexpr uint16_t allocationVector = 0xFB00;  // 512 bytes (function 27)
inline constexpr uint16_t checkVector = 0xFD00;  // unused: the drives are fixed disks
// The image drives' disk parameter headers, DPBs, XLTs and ALVs (BiosDisks),
// from here to the top of memory. A booted system keeps them above its own
// BIOS's jump table and traps instead (its BIOS base + 50H).
inline constexpr uint16_t imageDiskTables = checkVector;

inline constexpr uint16_t defaultFcb = 0x005C;
inline constexpr uint16_t secondFcb = 0x006C;
inline constexpr uint16_t defaultDma = 0x0080;
inline constexpr uint16_t programBase = 0x0100;

// The BIOS entries in their table order.
enum BiosEntry : uint8_t {
    biosBoot, biosWarmBoot, biosConst, biosConin, biosConout, biosList, biosPunch, biosReader,
    biosHome, biosSeldsk, biosSettrk, biosSetsec, biosSetdma, biosRead, biosWrite, biosListst, biosSectran,
};

// Thrown wherever CP/M warm-boots in the middle of a call (^C at the start of
// a line, a BDOS error answered with a key): the run loop catches it and the
// program's run ends as if it had jumped to 0x0000.
struct WarmBoot {};

}  // namespace cpm
