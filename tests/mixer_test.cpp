// The cabinet's mixer, driven as the window drives it: once a frame with the
// game's sound bits, 735 samples a frame (44,100 a second at 60 frames). No
// device: what it would play is checked sample by sample.
#include <cmath>
#include <complex>
#include <map>

#include "mixer.hpp"
#include "options.hpp"
#include "sound.hpp"
#include "support.hpp"

namespace {

constexpr int samplesPerFrame = soundSampleRate / 60;
constexpr int fullScale = 32767;
constexpr int halfPercent = fullScale / 200;  // 0.5 % of full scale

std::vector<int16_t> mixFor(SoundMixer& mixer, int samples) {
    std::vector<int16_t> out(static_cast<size_t>(samples));
    mixer.mix(out.data(), samples);
    return out;
}

// The last sample that is not silent, or 0 when all are.
int lastSound(const std::vector<int16_t>& samples) {
    for (size_t i = samples.size(); i-- > 0;)
        if (samples[i] != 0) return samples[i];
    return 0;
}

TEST(Mixer, EverySoundEndsAtZero) {
    for (int id = 0; id < static_cast<int>(SoundId::count); ++id) {
        if (id == static_cast<int>(SoundId::saucer)) continue;  // it loops: stopping it is below
        SoundMixer mixer;
        mixer.update(1u << id, false, true);
        std::vector<int16_t> out = mixFor(mixer, soundSampleRate * 2);
        EXPECT_LE(std::abs(lastSound(out)), halfPercent) << "sound " << id << " ends on a step";
        EXPECT_EQ(out.back(), 0) << "sound " << id << " is over after 2 s";
        std::vector<int16_t> wave = synthesizeSound(static_cast<SoundId>(id));
        EXPECT_EQ(wave.back(), 0) << "sound " << id;
    }
}

TEST(Mixer, TheSaucerLoopsWithoutAGapAndStopsWithinAFrame) {
    SoundMixer mixer;
    std::vector<int16_t> played;
    for (int frame = 0; frame < 150; ++frame) {  // 2.5 s: five turns of its 0.5 s wave
        mixer.update(0, true, true);
        std::vector<int16_t> out = mixFor(mixer, samplesPerFrame);
        played.insert(played.end(), out.begin(), out.end());
    }
    // A gap: a millisecond in which nothing rises above 1 % of full scale.
    constexpr int millisecond = soundSampleRate / 1000;
    int quietRun = 0, longestQuiet = 0, largestStep = 0;
    for (size_t i = 1; i < played.size(); ++i) {
        quietRun = std::abs(int{played[i]}) < fullScale / 100 ? quietRun + 1 : 0;
        longestQuiet = std::max(longestQuiet, quietRun);
        largestStep = std::max(largestStep, std::abs(played[i] - played[i - 1]));
    }
    EXPECT_LT(longestQuiet, millisecond) << "the saucer's sound has a gap";
    // The wave's own steepest step, for comparison with the loop's seam.
    std::vector<int16_t> wave = synthesizeSound(SoundId::saucer);
    int waveStep = 0;
    for (size_t i = 1; i < wave.size(); ++i) waveStep = std::max(waveStep, std::abs(wave[i] - wave[i - 1]));
    EXPECT_LE(largestStep, waveStep) << "the loop's seam is no steeper than the wave itself";

    mixer.update(0, false, true);  // its bit clears
    std::vector<int16_t> stopping = mixFor(mixer, samplesPerFrame);
    EXPECT_LE(std::abs(lastSound(stopping)), halfPercent) << "it fades out rather than stopping on a step";
    EXPECT_EQ(stopping.back(), 0) << "silent within one frame";
    for (int16_t s : mixFor(mixer, samplesPerFrame)) ASSERT_EQ(s, 0);
}

TEST(Mixer, TheAmplifierOffAndARetriggeredSoundFadeInsteadOfStepping) {
    SoundMixer mixer;
    mixer.update(1u << static_cast<int>(SoundId::cannonExplosion), false, true);
    mixFor(mixer, 2000);
    mixer.update(0, false, false);
    std::vector<int16_t> out = mixFor(mixer, samplesPerFrame);
    EXPECT_LE(std::abs(lastSound(out)), halfPercent);
    EXPECT_EQ(out.back(), 0);

    // The same sound started again while it plays: no jump where the new one begins.
    mixer.update(1u << static_cast<int>(SoundId::invaderHit), false, true);
    std::vector<int16_t> before = mixFor(mixer, 3000);
    mixer.update(1u << static_cast<int>(SoundId::invaderHit), false, true);
    std::vector<int16_t> after = mixFor(mixer, 2);
    std::vector<int16_t> wave = synthesizeSound(SoundId::invaderHit);
    int waveStep = 0;
    for (size_t i = 1; i < wave.size(); ++i) waveStep = std::max(waveStep, std::abs(wave[i] - wave[i - 1]));
    EXPECT_LE(std::abs(after[0] - before.back()), waveStep);
}

TEST(Mixer, TheLimiterNeverReachesFullScale) {
    for (float x : {0.0f, 0.25f, 0.5f, 0.6f, 1.0f, 2.0f, 8.0f, 1000.0f}) {
        EXPECT_LT(softLimit(x), 0.99f) << x;
        EXPECT_EQ(softLimit(-x), -softLimit(x)) << x;
    }
    EXPECT_EQ(softLimit(0.4f), 0.4f) << "quiet sums pass unchanged";
    EXPECT_LT(softLimit(0.7f), softLimit(0.8f)) << "louder stays louder";
}

// A busy game: shots, hits, the march and the saucer together, as the real
// game sounds them frame by frame.
TEST(Mixer, ABusyGameNeverClips) {
    REQUIRE_SHARED_ROM("invaders.rom");
    ArcadeOptions options;  // the exact machine
    auto game = gameArcade(options);
    SoundMixer mixer;
    uint32_t heard = 0;
    int clipped = 0, peak = 0;
    bool saucerHeard = false;
    for (uint64_t frame = 1; frame <= 3600; ++frame) {  // a minute of play, firing as fast as the game allows
        uint8_t keys = frame == 100 ? keyCoin : frame == 130 ? keyStart1 : 0;
        if (frame > 200 && frame % 24 < 3) keys |= keyFire;
        if (frame > 200 && frame % 24 >= 3) keys |= (frame / 240) % 2 == 0 ? keyRight : keyLeft;
        game->runFrame(keys);
        heard |= game->soundsStarted();
        saucerHeard = saucerHeard || game->saucerSounding();
        mixer.update(game->soundsStarted(), game->saucerSounding(), game->amplifierOn());
        for (int16_t s : mixFor(mixer, samplesPerFrame)) {
            clipped += s >= fullScale || s <= -fullScale;
            peak = std::max(peak, std::abs(int{s}));
        }
    }
    for (SoundId id : {SoundId::shot, SoundId::invaderHit, SoundId::fleet1, SoundId::fleet4})
        EXPECT_NE(heard & (1u << static_cast<int>(id)), 0u) << "sound " << static_cast<int>(id) << " was played";
    EXPECT_TRUE(saucerHeard);
    EXPECT_EQ(clipped, 0);
    EXPECT_GT(peak, fullScale / 4) << "and it is not quiet";
}

// The march's notes: most of their energy above 150 Hz, where small speakers
// and the ear hear it, at the same pitches, each lower than the one before.
TEST(Sounds, TheMarchIsHeardAboveItsFundamental) {
    double previousPitch = 1e9;
    for (SoundId id : {SoundId::fleet1, SoundId::fleet2, SoundId::fleet3, SoundId::fleet4}) {
        std::vector<int16_t> wave = synthesizeSound(id);
        const size_t n = wave.size();
        double total = 0;
        for (int16_t s : wave) total += static_cast<double>(s) * s;
        // Energy below 150 Hz from the discrete Fourier transform's low bins (Parseval).
        auto energyAt = [&](double frequency) {
            std::complex<double> sum = 0;
            for (size_t i = 0; i < n; ++i)
                sum += static_cast<double>(wave[i]) * std::polar(1.0, -2 * M_PI * frequency * static_cast<double>(i) / soundSampleRate);
            return 2 * std::norm(sum) / static_cast<double>(n);
        };
        double low = 0;
        for (size_t k = 1; static_cast<double>(k) * soundSampleRate / static_cast<double>(n) < 150; ++k)
            low += energyAt(static_cast<double>(k) * soundSampleRate / static_cast<double>(n));
        // The pitch: the strongest frequency from 60 to 110 Hz, to half a hertz.
        double strongest = 0, pitch = 0;
        for (double f = 60; f <= 110; f += 0.5)
            if (double e = energyAt(f); e > strongest) strongest = e, pitch = f;
        EXPECT_LT(low / total, 0.5) << "sound " << static_cast<int>(id);
        EXPECT_LT(pitch, previousPitch) << "sound " << static_cast<int>(id) << ": the notes descend";
        previousPitch = pitch;
    }
}

}  // namespace

namespace {
// A sound started again while it plays: the earlier voice fades out within
// fadeSamples instead of playing on under the new one, which from then on
// sounds exactly as the sound started alone.
TEST(Mixer, ARetriggeredSoundReplacesItsEarlierVoice) {
    for (SoundId id : {SoundId::cannonExplosion, SoundId::invaderHit, SoundId::shot}) {
        SoundMixer retriggered, alone;
        retriggered.update(1u << static_cast<int>(id), false, true);
        mixFor(retriggered, 1500);
        retriggered.update(1u << static_cast<int>(id), false, true);
        alone.update(1u << static_cast<int>(id), false, true);
        std::vector<int16_t> again = mixFor(retriggered, 4000), fresh = mixFor(alone, 4000);
        ASSERT_TRUE(std::any_of(fresh.begin() + SoundMixer::fadeSamples, fresh.end(), [](int16_t v) { return v != 0; }))
            << "the sound still plays there";
        for (size_t i = SoundMixer::fadeSamples; i < fresh.size(); ++i)
            ASSERT_EQ(again[i], fresh[i]) << "sound " << static_cast<int>(id) << ", sample " << i;
    }
}
}  // namespace

namespace {

// With all 16 voices busy, a new sound takes the voice nearest the end of its
// fade-out (the first of equals), or the first voice when none is fading;
// every other voice plays on untouched.
TEST(Mixer, ANewSoundTakesTheFadingVoiceNearestItsEnd) {
    const int fleet1 = static_cast<int>(SoundId::fleet1), shot = static_cast<int>(SoundId::shot);
    struct Case {
        const char* name;
        std::vector<std::pair<size_t, int>> fades;  // voice, samples left of its fade
        size_t taken;
    } cases[] = {
        {"one fading", {{9, 100}}, 9},
        {"the nearest of several", {{3, 150}, {7, 40}, {11, 41}, {12, 200}}, 7},
        {"the nearest at its very end", {{2, 1}, {5, 0}, {14, 220}}, 5},
        {"the first of equals", {{4, 60}, {10, 60}}, 4},
        {"the last voice", {{1, 220}, {15, 219}}, 15},
        {"none fading", {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SoundMixer mixer;
        SoundMixer::Voices busy{};
        for (size_t i = 0; i < busy.size(); ++i)  // the fleet's notes, none of them the new sound
            busy[i] = {fleet1 + static_cast<int>(i % 4), static_cast<uint32_t>(100 + i), -1, false};
        for (auto [voice, left] : c.fades) busy[voice].release = left;
        mixer.setVoices(busy);
        mixer.update(1u << shot, false, true);
        SoundMixer::Voices now = mixer.voices();
        for (size_t i = 0; i < now.size(); ++i) {
            if (i == c.taken) {
                EXPECT_EQ(now[i], (SoundMixer::Voice{shot, 0, -1, false})) << "voice " << i << " plays the new sound";
            } else {
                EXPECT_EQ(now[i], busy[i]) << "voice " << i << " plays on";
            }
        }
    }
}

// A single voice mixed alone: each sample's value, negative or positive,
// rounds to the nearest level the same way, so equal and opposite wave values
// give equal and opposite samples (and a value that rounds up when positive
// rounds down when negative).
TEST(Mixer, NegativeSamplesRoundAsPositiveOnesDo) {
    size_t pairs = 0;
    SoundMixer mixer;
    for (int id = 0; id < static_cast<int>(SoundId::count); ++id) {
        const auto sound = static_cast<SoundId>(id);
        std::vector<int16_t> wave = synthesizeSound(sound);
        mixer.setVoices({SoundMixer::Voice{id, 0, -1, sound == SoundId::saucer}});
        std::vector<int16_t> mixed = mixFor(mixer, static_cast<int>(wave.size()));
        std::map<int, int> mixedOf;  // wave value -> the mixed sample it gave
        for (size_t i = 0; i < wave.size(); ++i) {
            auto [at, fresh] = mixedOf.emplace(wave[i], mixed[i]);
            ASSERT_EQ(at->second, mixed[i]) << "sound " << id << ": one wave value, one sample";
        }
        for (auto [value, sample] : mixedOf) {
            if (value <= 0) continue;
            auto opposite = mixedOf.find(-value);
            if (opposite == mixedOf.end()) continue;
            ++pairs;
            EXPECT_EQ(opposite->second, -sample) << "sound " << id << ", wave values " << value << " and " << -value;
        }
    }
    EXPECT_GT(pairs, 1000u) << "enough opposite values to see the rounding";
}

}  // namespace
