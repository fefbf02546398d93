// The cabinet's sounds, synthesised: tones, noise and envelopes of our own,
// one buffer per sound. Pure functions of the sound's id: no device here (the
// window layer plays them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "cabinet.hpp"

constexpr int soundSampleRate = 44100;

// Mono 16-bit samples at soundSampleRate. The saucer's buffer is one seamless
// loop of its warble.
std::vector<int16_t> synthesizeSound(SoundId id);

// How many samples synthesizeSound(id) gives, without synthesising it (what a
// save state's voice position is checked against).
size_t soundSamples(SoundId id);
