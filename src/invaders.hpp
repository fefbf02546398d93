// The Space Invaders arcade board: its ports and shift register (cpu::portsIN,
// cpu::portsOUT), the frame's emulation and interrupts and the screen
// conversion (all in invaders.cpp). The machine as an object that programs
// drive is `Arcade` (arcade.hpp); the command line's game run that drives one
// (cpu::playSpaceInvaders) is in app/game.cpp, and where its frames go is the
// screen seam (app/screen.hpp).
#pragma once

#include <array>
#include <cstdint>

#include "8080.hpp"
#include "cabinet.hpp"

constexpr uint16_t videoMemoryStart = 0x2400;
constexpr int videoMemoryBytes = 0x4000 - videoMemoryStart;
constexpr int screenPictureWidth = 224;
constexpr int screenPictureHeight = 256;

// Eight bytes as an 8 x 8 bit matrix (byte k is row k, bit b column b),
// transposed: eight video bytes of one column strip become the masks of
// eight picture rows. Three exchanges of bit blocks.
constexpr uint64_t transposeBits8x8(uint64_t m) {
    uint64_t t = (m ^ (m >> 7)) & 0x00AA00AA00AA00AAull;
    m ^= t ^ (t << 7);
    t = (m ^ (m >> 14)) & 0x0000CCCC0000CCCCull;
    m ^= t ^ (t << 14);
    t = (m ^ (m >> 28)) & 0x00000000F0F0F0F0ull;
    m ^= t ^ (t << 28);
    return m;
}

// The player's inputs, as bits in port 1's layout. A frame's inputs are the
// keys down in it; coin and the starts count once, in the frame they go down.
enum Key : uint8_t {
    keyCoin = 0x01,    // C
    keyStart2 = 0x02,  // 2 (two-player start, with two players on)
    keyStart1 = 0x04,  // X
    keyFire = 0x10,    // Space
    keyLeft = 0x20,    // Left
    keyRight = 0x40,   // Right
};
constexpr uint8_t allKeys = keyCoin | keyStart2 | keyStart1 | keyFire | keyLeft | keyRight;

// What the board holds beside the processor: the frame's inputs, the
// cabinet's switches and sound latch, and how far the machine has got. Each
// machine has its own; a processor without one (the diagnostics) reads port 1
// as no key down and port 2 as 0.
struct ArcadeBoard {
    uint8_t inputs = 0;          // keys down in this frame
    uint8_t previousInputs = 0;  // ... and in the frame before
    uint64_t frame = 0;          // the frame being played, from 1
    uint64_t instructions = 0;   // executed in frames so far
    uint64_t cycles = 0;

    // The board as built reads its shift register with the newest byte high;
    // off, the window is read with the older byte high (TARVOK's own model).
    bool shiftAsBuilt = false;

    // The cabinet (all off: the bare board, port 2 reading 0).
    CabinetSwitches switches;  // lives, bonus
    bool twoPlayers = false;
    SoundLatch sound;  // what OUT 3 and OUT 5 ask for

    // A frame begins with these keys down.
    void startFrame(uint8_t keysDown) {
        previousInputs = inputs;
        inputs = keysDown & allKeys;
        ++frame;
    }
    uint8_t pressed() const { return inputs & ~previousInputs; }
    uint8_t port1() const;
    uint8_t port2() const;
};

// The picture kept up to date from video memory: each frame only the bytes
// that changed since the last are converted. Always the same picture as a full
// conversion (cpu::updateScreenBuffer, then the overlay when it is on).
class PictureConverter {
public:
    // Returns whether any pixel changed.
    bool update(const uint8_t* videoMemory, Color* pixelData, bool colour);
    // The next update converts the whole picture.
    void invalidate() { valid_ = false; }

private:
    std::array<uint8_t, videoMemoryBytes> shown_{};  // video memory as the picture shows it
    bool valid_ = false;
    bool colour_ = false;
};
