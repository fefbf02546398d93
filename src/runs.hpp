// The program images the runs read: one table of their fixed paths under the
// working directory and their load addresses.
#pragma once

#include <cstdint>

#include "options.hpp"

struct RunImage {
    const char* path;
    uint16_t loadAddress;
};

inline constexpr RunImage tst8080Image{"roms/TST8080/TST8080.COM", 0x0100};
inline constexpr RunImage cpudiagImage{"roms/cpudiag/cpudiag.bin", 0x0100};
inline constexpr RunImage invadersImage{"roms/invaders/invaders.rom", 0x0000};
inline constexpr RunImage runImages[] = {tst8080Image, cpudiagImage, invadersImage};

// The file a run reads: --rom's path when one is given, else the run's own.
inline const char* runImagePath(const RunImage& image) {
    return longOptions.rom.empty() ? image.path : longOptions.rom.c_str();
}
