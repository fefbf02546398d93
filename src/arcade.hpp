// The Space Invaders machine as an object: processor, memory, board, cabinet
// and picture, owned by one value. Programs drive it a frame at a time with
// the keys held in that frame; several machines in one process, in one thread
// or several, never touch each other. This is the header for embedding TARVOK:
//
//     std::vector<uint8_t> rom = ...;                 // the 8 KiB game image
//     Arcade machine(rom, ArcadeOptions{});          // the exact 8080 and board
//     machine.runFrame(keyCoin);                     // one frame with C down
//     const std::vector<Color>& picture = machine.picture();
//     std::vector<uint8_t> state = machine.saveState();
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "8080.hpp"
#include "invaders.hpp"

struct ArcadeOptions {
    bool exact = true;          // the exact Intel 8080 and the board as built; false: TARVOK's own model
    CabinetSwitches switches;   // lives 3 to 6, bonus at 1,000 or 1,500
    bool twoPlayers = false;    // port 1 bit 1 starts a two-player game; port 2 carries the controls too
    bool colour = false;        // the cabinet's coloured overlay on the picture
    bool traced = false;        // a trace line per instruction on standard output (the command line's -d)
};

class SoundMixer;

// A state that cannot be loaded: what is wrong with it, in a few words.
class StateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Arcade {
public:
    // A machine of its own, the image copied to 0x0000 (at most 64 KiB; the
    // game's is 8 KiB). Throws std::invalid_argument for an empty image.
    Arcade(std::span<const uint8_t> rom, const ArcadeOptions& options);
    // A machine around a processor that already holds the image (the command
    // line's, which loaded and reported it); the processor must outlive it.
    Arcade(cpu& processor, const ArcadeOptions& options);
    ~Arcade();
    Arcade(const Arcade&) = delete;
    Arcade& operator=(const Arcade&) = delete;

    // One frame: 33,000 cycles with the mid-screen and end-of-frame
    // interrupts, with these keys (Key bits) down. A HLT that nothing can
    // resume or an opcode without an instruction ends it with ProcessExit.
    void runFrame(uint8_t keysDown);
    // Whether the last frame was cut short (HLT, an unknown opcode, or a
    // monitor that ended the run inside it): the machine is not between
    // frames, and a state of it would not play on as the frame would have.
    bool insideFrame() const { return insideFrame_; }

    // The picture of the last frame, 224 x 256 RGBA, row 0 at the top, as
    // the window shows it (with the overlay when colour is on).
    const std::vector<Color>& picture();
    // Brings the picture up to date; returns whether it changed since the last call.
    bool updatePicture();
    // The picture as last brought up to date, without looking at memory.
    const std::vector<Color>& shownPicture() const { return picture_; }

    std::span<const uint8_t, 65536> memory() const { return std::span<const uint8_t, 65536>(cpu_->memory); }
    uint64_t frame() const { return board_.frame; }
    uint64_t instructions() const { return board_.instructions; }
    uint64_t cycles() const { return board_.cycles; }
    // The sounds (bits by SoundId) whose bits rose during the last frame.
    uint32_t soundsStarted() const { return soundsStarted_; }
    bool saucerSounding() const { return board_.sound.saucerOn(); }
    bool amplifierOn() const { return board_.sound.amplifier(); }

    bool exact() const { return options_.exact; }
    const ArcadeOptions& options() const { return options_; }
    uint32_t romHash() const { return romHash_; }
    void setColour(bool colour) { options_.colour = colour; }

    // Save states: everything the next frames depend on, in a versioned,
    // checksummed binary form (docs/save-states.md describes it). loadState accepts
    // only a state of this ROM and processor model and leaves the machine
    // untouched when it throws StateError. saveState throws StateError for a
    // machine stopped inside a frame (insideFrame()), where no state is whole.
    std::vector<uint8_t> saveState() const;
    void loadState(std::span<const uint8_t> state);

    // The mixer that plays this machine's sounds (the window's, the core's,
    // the page's), or nullptr: a state then carries its voices, where each
    // sound is, and a load puts them back, so the sound after a load is the
    // sound as it played. A state without voices (saved with no mixer, or one
    // of format version 1) fades out what the mixer plays. Without a
    // mixer, a state saved right after a load (no frame played) keeps the
    // voices the loaded one carried, and a mixer attached then takes them.
    // The mixer must outlive the attachment.
    void attachMixer(SoundMixer* mixer);

    // The processor and board, for the command line's trace and tests.
    cpu& processor() { return *cpu_; }
    const ArcadeBoard& board() const { return board_; }

private:
    void start();

    std::unique_ptr<cpu> owned_;
    cpu* cpu_;
    ArcadeBoard board_;
    ArcadeOptions options_;
    uint32_t romHash_ = 0;
    uint32_t soundsStarted_ = 0;
    bool insideFrame_ = false;
    PictureConverter converter_;
    std::vector<Color> picture_;
    SoundMixer* mixer_ = nullptr;
    // The sound part of the state last loaded, and the frame it was at (see attachMixer).
    std::vector<uint8_t> loadedSound_;
    uint64_t loadedAt_ = 0;
};

// Checks what can be checked of a state without a machine: its magic,
// version, size and checksum. Throws StateError.
void checkStateFormat(std::span<const uint8_t> state);
// The length of the machine state these bytes begin with (more may follow
// it, as in the Python environment's states), as its header's version gives
// it (a state of format version 1 is 65,628 bytes, of version 2 65,757).
// Throws StateError when they begin with no state of a format this reads.
size_t stateLength(std::span<const uint8_t> bytes);
// The frame number held by a state that checkStateFormat accepts. Throws StateError.
uint64_t stateFrame(std::span<const uint8_t> state);
// The CRC-32 of zip and PNG (zlib's crc32).
uint32_t crc32Of(const uint8_t* bytes, size_t size);
