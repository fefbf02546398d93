#include "rewind.hpp"

#include <zlib.h>

#include "arcade.hpp"

// A state is 64 KiB of memory and a little more, mostly the same from frame to
// frame and mostly zeros above the game's RAM: zlib's fastest level keeps it
// at a few KiB in well under a millisecond.
void RewindRing::afterFrame(const Arcade& arcade) {
    if (arcade.frame() % static_cast<uint64_t>(every_) != 0) return;
    std::vector<uint8_t> state = arcade.saveState();
    uLongf size = compressBound(static_cast<uLong>(state.size()));
    std::vector<uint8_t> packed(size + 4);
    uint32_t length = static_cast<uint32_t>(state.size());
    for (int i = 0; i < 4; ++i) packed[static_cast<size_t>(i)] = static_cast<uint8_t>(length >> (8 * i));
    if (compress2(packed.data() + 4, &size, state.data(), static_cast<uLong>(state.size()), Z_BEST_SPEED) != Z_OK) return;
    packed.resize(size + 4);
    packed.shrink_to_fit();
    ring_.push_back(std::move(packed));
    if (ring_.size() > capacity_) ring_.pop_front();
}

bool RewindRing::stepBack(Arcade& arcade) {
    while (!ring_.empty()) {
        std::vector<uint8_t> packed = std::move(ring_.back());
        ring_.pop_back();
        uLongf length = 0;
        for (int i = 0; i < 4; ++i) length |= static_cast<uLongf>(packed[static_cast<size_t>(i)]) << (8 * i);
        std::vector<uint8_t> state(length);
        if (uncompress(state.data(), &length, packed.data() + 4, static_cast<uLong>(packed.size() - 4)) != Z_OK) continue;
        try {
            arcade.loadState(state);
            return true;
        } catch (const StateError&) {
        }
    }
    return false;
}

size_t RewindRing::bytes() const {
    size_t total = 0;
    for (const auto& packed : ring_) total += packed.size();
    return total;
}
