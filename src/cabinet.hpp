// The upright cabinet around the board, each part switched on by a long
// option: the switches read on port 2 (lives, bonus), the second player's
// controls, the coloured overlay on the screen and the sound circuits fed by
// OUT 3 and OUT 5. With none of the options the board is exactly the bare one.
#pragma once

#include <cstdint>
#include <vector>

#include "color.hpp"

struct CabinetSwitches {
    int lives = 3;             // 3 to 6
    bool bonusAt1000 = false;  // else at 1,500 points
};

// Port 2's switch bits: bits 0-1 lives - 3, bit 3 set for a bonus at 1,000.
constexpr uint8_t port2Switches(CabinetSwitches s) {
    return static_cast<uint8_t>(((s.lives - 3) & 0x03) | (s.bonusAt1000 ? 0x08 : 0x00));
}

// The cellophane strips of the upright cabinet over the white picture: red
// where the saucer flies, green over the cannon and shields and over the
// lower-left of the bottom rows (the remaining cannons). Only lit pixels change.
void applyColourOverlay(std::vector<Color>& pixels);
// The colour a lit pixel takes under the overlay at this row and column.
Color overlayColourAt(int row, int column);

// The sounds of the cabinet, by the bit that starts them.
enum class SoundId {
    saucer,           // OUT 3 bit 0, repeats while the bit stays set
    shot,             // OUT 3 bit 1
    cannonExplosion,  // OUT 3 bit 2
    invaderHit,       // OUT 3 bit 3
    extraLife,        // OUT 3 bit 4
    fleet1,           // OUT 5 bits 0-3: the marching fleet's four notes
    fleet2,
    fleet3,
    fleet4,
    saucerHit,  // OUT 5 bit 4
    count
};

// What the sound ports ask for, read off the bits the game writes: the sounds
// whose bits rose since the last write, and whether the saucer should sound.
// OUT 3 bit 5 is the amplifier: nothing sounds while it is 0.
class SoundLatch {
public:
    void out3(uint8_t value);
    void out5(uint8_t value);

    // The sounds started since the last call, as bits by SoundId; clears them.
    uint32_t takeStarted();
    bool saucerOn() const { return amplifier() && (port3_ & 0x01) != 0; }
    bool amplifier() const { return (port3_ & 0x20) != 0; }

    // Everything the latch holds, for save states.
    struct Bits {
        uint8_t port3 = 0, port5 = 0;
        uint32_t started = 0;
    };
    Bits bits() const { return {port3_, port5_, started_}; }
    void setBits(Bits b) { port3_ = b.port3, port5_ = b.port5, started_ = b.started; }

private:
    uint8_t port3_ = 0, port5_ = 0;
    uint32_t started_ = 0;
};
