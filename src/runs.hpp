// The program images the runs read: one table of their fixed paths under the
// working directory and their load addresses.
#pragma once

#include <cstdint>

#include <string>

struct RunImage {
    const char* path;
    uint16_t loadAddress;
};

inline constexpr RunImage tst8080Image{"roms/TST8080/TST8080.COM", 0x0100};
inline constexpr RunImage cpudiagImage{"roms/cpudiag/cpudiag.bin", 0x0100};
inline constexpr RunImage invadersImage{"roms/invaders/invaders.rom", 0x0000};
inline constexpr RunImage runImages[] = {tst8080Image, cpudiagImage, invadersImage};

// The image a run reads instead of its fixed path, when not empty: the
// command line's --rom, set before any run starts.
inline std::string runImageOverride;

// The file a run reads: the override when one is given, else the run's own.
inline const char* runImagePath(const RunImage& image) {
    return runImageOverride.empty() ? image.path : runImageOverride.c_str();
}
