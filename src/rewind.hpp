// The window's rewind: the last seconds of play kept as save states, taken
// every few frames and compressed, so that holding Backspace can step back
// through them. Uses the machine's own save and load.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

class Arcade;

class RewindRing {
public:
    // Keeps a state every `every` frames, `seconds` of play at 60 frames a second.
    explicit RewindRing(int every = 4, int seconds = 10) : every_(every), capacity_(static_cast<size_t>(seconds * 60 / every)) {}

    // After each frame played forward.
    void afterFrame(const Arcade& arcade);
    // Loads the newest state kept and forgets it; false when none is left.
    bool stepBack(Arcade& arcade);

    // Forgets every kept state (the game went elsewhere: a load).
    void clear() { ring_.clear(); }

    size_t states() const { return ring_.size(); }
    size_t bytes() const;  // what the kept states take, compressed

private:
    int every_;
    size_t capacity_;
    std::deque<std::vector<uint8_t>> ring_;
};
