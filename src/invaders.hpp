// The Space Invaders arcade board: its ports and shift register (cpu::portsIN,
// cpu::portsOUT), the frame's emulation and interrupts, the screen conversion
// (all in invaders.cpp), and the run that plays frames on a screen
// (cpu::playSpaceInvaders). Where frames go is the screen seam (screen.hpp).
#pragma once

#include <cstdint>

#include "8080.hpp"
#include "cabinet.hpp"
#include "screen.hpp"

constexpr uint16_t videoMemoryStart = 0x2400;
constexpr int videoMemoryBytes = 0x4000 - videoMemoryStart;

struct KeyScript;

// What the board knows beyond the processor: where port 1's keys come from
// and how far the run has got. Set up by the game run; tests may set it too.
struct ArcadeBoard {
    bool keyboard = true;                // port 1 asks raylib for the keys
    const KeyScript* script = nullptr;   // scripted keys (--keys), or none
    uint64_t frame = 0;                  // the frame being played, from 1
    uint8_t scriptDown = 0;              // the script's keys in this frame
    uint8_t scriptPressed = 0;
    uint64_t instructions = 0;           // executed in frames so far
    uint64_t cycles = 0;

    // The cabinet (all off: the bare board, port 2 reading 0).
    CabinetSwitches switches;            // --lives, --bonus-life
    bool twoPlayers = false;             // --two-players
    bool colour = false;                 // --color
    SoundLatch sound;                    // what OUT 3 and OUT 5 ask for

    // Called as a frame starts: the frame's number and its scripted keys.
    void startFrame();
};

extern ArcadeBoard arcadeBoard;
