#include "cabinet.hpp"

#include "invaders.hpp"

// ---------------------------------------------------------------------------
// The overlay. Bands in picture rows (0 at the top), calibrated on the game's
// own frames: the saucer flies in rows 40-47 (the red strip covers 32-55, below
// the score digits and above the first rack's top row at 56),
// the shields stand in rows 192-207 and the cannon in rows 216-223 (the green
// strip covers 184-239), and the remaining cannons are drawn at the left of
// rows 240-255 (green from column 16 to 133; the count digit and the credit stay white).

namespace {
constexpr Color overlayRed{255, 40, 40, 255};
constexpr Color overlayGreen{40, 255, 40, 255};

const Color* bandAt(int row, int column) {
    if (row >= 32 && row < 56) return &overlayRed;
    if (row >= 184 && row < 240) return &overlayGreen;
    if (row >= 240 && column >= 16 && column < 134) return &overlayGreen;
    return nullptr;
}
}  // namespace

Color overlayColourAt(int row, int column) {
    const Color* band = bandAt(row, column);
    return band != nullptr ? *band : pictureWhite;
}

void applyColourOverlay(std::vector<Color>& pixels) {
    for (int row = 0; row < screenPictureHeight; ++row) {
        for (int column = 0; column < screenPictureWidth; ++column) {
            Color& pixel = pixels[static_cast<size_t>(row * screenPictureWidth + column)];
            if (pixel.r == 0) continue;  // the black background shows through unchanged
            if (const Color* band = bandAt(row, column)) pixel = *band;
        }
    }
}

// ---------------------------------------------------------------------------
// The sound ports

void SoundLatch::out3(uint8_t value) {
    uint8_t rising = value & ~port3_;
    port3_ = value;
    if (!amplifier()) return;
    for (int bit = 1; bit <= 4; ++bit)  // bit 0, the saucer, loops while it is set: see saucerOn()
        if ((rising & (1 << bit)) != 0) started_ |= 1u << static_cast<int>(SoundId::saucer) << bit;
}

void SoundLatch::out5(uint8_t value) {
    uint8_t rising = value & ~port5_;
    port5_ = value;
    if (!amplifier()) return;
    for (int bit = 0; bit <= 4; ++bit)
        if ((rising & (1 << bit)) != 0) started_ |= 1u << (static_cast<int>(SoundId::fleet1) + bit);
}

uint32_t SoundLatch::takeStarted() {
    uint32_t started = started_;
    started_ = 0;
    return started;
}
