// Booting CP/M 2.2 from a disk: its system on the reserved tracks found (the
// command processor starts with two jumps that give its base; the BDOS
// follows 0800H above it) and read, command processor and BDOS together,
// 1600H bytes. The machine runs them with its own BIOS as the jump table at
// the BDOS + 0E00H, and reloads them from the disk at every warm boot.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cpm/disk.hpp"

namespace cpm {

// The command processor and the BDOS: 0800H + 0E00H bytes.
inline constexpr uint16_t systemBytes = 0x1600;

struct CpmSystem {
    uint16_t ccp = 0;             // the command processor's base (3400H for a 20K system)
    uint32_t start = 0;           // where its bytes begin in the reserved tracks' bytes
    std::vector<uint8_t> image;   // systemBytes: the command processor, then the BDOS
    uint16_t bdos() const { return static_cast<uint16_t>(ccp + 0x800); }
    uint16_t bios() const { return static_cast<uint16_t>(ccp + systemBytes); }
    unsigned sizeK() const { return (ccp + 0x1C00u) / 1024; }  // MOVCPM's size: 20 for CCP 3400H
};

// Finds and reads the system on the disk's reserved tracks (their sectors in
// physical order); false with the reason when there is none.
bool findSystem(Disk& disk, CpmSystem& system, std::string& error);

// Reads the system again from where findSystem found it (a warm boot).
bool reloadSystem(Disk& disk, CpmSystem& system, std::string& error);

}  // namespace cpm
