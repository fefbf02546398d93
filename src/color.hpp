// A pixel of the machine's picture: red, green, blue and alpha, a byte each.
// It is raylib's Color: where the window is built on raylib itself, raylib's
// own header defines it; elsewhere (the SDL2 window layer, the page, the
// Python module, the libretro core, programs that embed the machine) it is
// defined here, with the same members in the same order.
#pragma once

#if defined(TARVOK_RAYLIB)
#include <raylib.h>
#else
#ifndef TARVOK_COLOR_DEFINED
#define TARVOK_COLOR_DEFINED
typedef struct Color {
    unsigned char r, g, b, a;
} Color;
#endif
#endif

// The picture's two colours before the cabinet's overlay.
inline constexpr Color pictureBlack{0, 0, 0, 255};
inline constexpr Color pictureWhite{255, 255, 255, 255};
