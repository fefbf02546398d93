// The cabinet's mixer: the synthesised sounds as voices, started and stopped
// by the game's sound bits once a frame, summed with headroom into one mono
// stream for whatever audio device asks for samples. No device here: the
// window layer pulls samples with mix() from its own audio thread.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "cabinet.hpp"

class SoundMixer {
public:
    SoundMixer();  // synthesises every sound once

    // Once a frame, from the game: the sounds whose bits rose (bits by
    // SoundId), whether the saucer's bit is set and whether the amplifier is on.
    void update(uint32_t started, bool saucerOn, bool amplifierOn);
    // Everything fades out (pause, or the amplifier off).
    void silence();
    // Whether this sound plays and is not fading out (for tests and automation).
    bool sounding(SoundId sound);

    // Fills `count` mono 16-bit samples at soundSampleRate. Never clips: the
    // sum passes a soft limiter that stays below full scale.
    void mix(int16_t* out, int count);

    // A sound that stops before its end, or a retriggered one, fades to
    // zero over this many samples (5 ms) instead of stopping on a step.
    static constexpr int fadeSamples = 220;

    struct Voice {
        int sound = -1;       // SoundId, -1: free
        uint32_t position = 0;
        int release = -1;     // samples left in a fade-out; -1: none
        bool looping = false;  // the saucer repeats its wave while its bit stays set
        bool operator==(const Voice&) const = default;
    };
    using Voices = std::array<Voice, 16>;
    // Where every voice is: a frontend that takes the machine back to a saved
    // state (rewind, run-ahead) puts its sound back with it.
    Voices voices() const;
    void setVoices(const Voices& voices);
    // Why these could not be the mixer's voices (a sound that does not exist,
    // a position past its sound's end, a fade longer than fadeSamples, a free
    // voice with a position...), in a few words; empty when they could.
    static std::string checkVoices(const Voices& voices);

private:
    void start(int sound, bool looping);
    void releaseSound(int sound);

    mutable std::mutex lock_;  // update() on the game's thread, mix() on the device's
    std::vector<float> waves_[static_cast<int>(SoundId::count)];
    Voices voices_{};
};

// The mixer's limiter: unchanged up to half of full scale, then bending
// smoothly toward full scale without reaching it. Input and output in -1..1 units.
float softLimit(float x);
