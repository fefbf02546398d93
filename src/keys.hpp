// The game's keys over frames: scripts that say which keys are held in which
// frames ("--keys=300:C,360:X,400-460:RIGHT"), a player that answers frame
// after frame, and a recorder that turns the keys played back into a script.
// Every driver that plays from a script or records one uses these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "invaders.hpp"

// The highest frame number a script or a run may name.
inline constexpr uint64_t maxFrames = 1'000'000'000;

// A whole decimal number in [low, high], digits only (at most 19 of them).
bool readWholeNumber(std::string_view text, uint64_t low, uint64_t high, uint64_t& value);

// "--keys=300:C,360:X,400-460:RIGHT": keys held during ranges of frames
// (numbered from 1), as Key bits. A key is down in each frame of its range;
// coin and the starts count as pressed in a frame where they are down and
// were not in the frame before.
struct KeyScript {
    struct Item {
        uint64_t first, last;
        uint8_t keys;
    };
    std::vector<Item> items;

    uint8_t downIn(uint64_t frame) const;
};

// A script played frame after frame: the same answers as KeyScript::downIn,
// in constant time per frame however long the script (a recording of a long
// game holds many thousands of items). Frames that go backwards replay it
// from its start.
class KeyScriptPlayer {
public:
    explicit KeyScriptPlayer(const KeyScript& script);
    uint8_t downIn(uint64_t frame);

private:
    struct Change {
        uint64_t frame;
        uint8_t keys;
        bool down;  // the keys go down in this frame, or up
    };
    std::vector<Change> changes_;  // by frame
    size_t next_ = 0;
    uint64_t asked_ = 0;
    int held_[8] = {};  // items holding each key bit now
};

// The keys of every frame as they were played, joined into ranges: written
// as a --keys script, it plays the same frames again.
class KeyRecorder {
public:
    void record(uint64_t frame, uint8_t keys);
    // Forgets every frame after `frame` (the game went back to it).
    void truncateAfter(uint64_t frame);
    std::string script() const;

private:
    std::vector<KeyScript::Item> items_;
};

// Text as an error message quotes it: at most `most` bytes, with control and
// non-ASCII bytes as \xNN, so a huge or binary item cannot flood or drive the
// terminal.
std::string readableExcerpt(std::string_view text, size_t most = 40);

// Parses a "--keys" script; on failure returns false with the reason in `error`.
bool parseKeyScript(const std::string& text, KeyScript& script, std::string& error);
