// The Space Invaders arcade board: its ports and shift register (cpu::portsIN,
// cpu::portsOUT), the frame's emulation and interrupts, the screen conversion
// and the window that shows it (cpu::playSpaceInvaders).
#pragma once

#include <vector>

#include "8080.hpp"
#include "raylib.h"

constexpr int screenPictureWidth = 224;
constexpr int screenPictureHeight = 256;
constexpr uint16_t videoMemoryStart = 0x2400;

constexpr char arcadeWindowTitle[] = "SPACE INVADERS (TARVOK EMU)";

struct WindowSize {
    int width, height;
};

// The window size that `scale` gives: 224 x scale by 256 x scale, truncated.
// Throws ProcessExit (status 2) when that is no window at all: a side below 1
// or above 16,384 pixels, or not a finite number.
WindowSize arcadeWindowSize(float scale);

// The window side of the arcade run: opened by the constructor (window, frame
// rate, image, texture, pixel buffer) and shut down by the destructor.
class ArcadeScreen {
public:
    explicit ArcadeScreen(float scale);
    ~ArcadeScreen();
    ArcadeScreen(const ArcadeScreen&) = delete;
    ArcadeScreen& operator=(const ArcadeScreen&) = delete;

    // One frame: emulate it with its two interrupts, convert video memory, draw.
    void playFrame(cpu& machine);

    const std::vector<Color>& pixels() const { return pixelData_; }

private:
    float scale_;
    Image screenImage_{};
    Texture2D screenTexture_{};
    std::vector<Color> pixelData_;
};
