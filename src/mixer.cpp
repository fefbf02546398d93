#include "mixer.hpp"

#include <algorithm>
#include <cmath>

#include "sound.hpp"

namespace {
// Each sound's level in the mix, so that the effects and the march sit
// together and a busy moment (shot, hit, march and saucer at once) mostly
// stays below the limiter's knee.
constexpr float soundGain[static_cast<int>(SoundId::count)] = {
    0.45f,  // saucer
    0.45f,  // shot
    0.55f,  // cannon explosion
    0.45f,  // invader hit
    0.40f,  // extra life
    0.80f,  // fleet notes
    0.80f,
    0.80f,
    0.80f,
    0.50f,  // saucer hit
};
constexpr float knee = 0.5f;
constexpr float ceiling = 0.98f;  // the limiter's output stays below this share of full scale

// std::lround of a sample (halves away from zero), without the library call:
// a float plus or minus a half is exact in double, and truncation does the rest.
inline int16_t roundToSample(float x) {
    double d = x;
    return static_cast<int16_t>(d >= 0 ? static_cast<int32_t>(d + 0.5) : static_cast<int32_t>(d - 0.5));
}
}  // namespace

float softLimit(float x) {
    float magnitude = std::fabs(x);
    if (magnitude <= knee) return x;
    float over = (magnitude - knee) / (ceiling - knee);
    float limited = knee + (ceiling - knee) * std::tanh(over);
    return x < 0 ? -limited : limited;
}

SoundMixer::SoundMixer() {
    for (int id = 0; id < static_cast<int>(SoundId::count); ++id) {
        std::vector<int16_t> samples = synthesizeSound(static_cast<SoundId>(id));
        waves_[id].resize(samples.size());
        for (size_t i = 0; i < samples.size(); ++i) waves_[id][i] = samples[i] / 32768.0f * soundGain[id];
    }
}

void SoundMixer::releaseSound(int sound) {
    for (Voice& v : voices_)
        if (v.sound == sound && v.release < 0) v.release = fadeSamples;
}

void SoundMixer::start(int sound, bool looping) {
    if (waves_[sound].empty()) return;
    releaseSound(sound);  // a retriggered sound fades out under its new start
    Voice* slot = nullptr;
    for (Voice& v : voices_)
        if (v.sound < 0) {
            slot = &v;
            break;
        }
    if (slot == nullptr) {  // all busy: take the one nearest its end of fading
        slot = &voices_[0];
        for (Voice& v : voices_)
            if (v.release >= 0 && (slot->release < 0 || v.release < slot->release)) slot = &v;
    }
    *slot = Voice{sound, 0, -1, looping};
}

void SoundMixer::update(uint32_t started, bool saucerOn, bool amplifierOn) {
    std::lock_guard<std::mutex> guard(lock_);
    if (!amplifierOn) {
        for (Voice& v : voices_)
            if (v.sound >= 0 && v.release < 0) v.release = fadeSamples;
        return;
    }
    const int saucer = static_cast<int>(SoundId::saucer);
    for (int id = 0; id < static_cast<int>(SoundId::count); ++id)
        if (id != saucer && (started & (1u << id)) != 0) start(id, false);
    bool saucerSounding = false;
    for (const Voice& v : voices_) saucerSounding = saucerSounding || (v.sound == saucer && v.release < 0);
    if (saucerOn && !saucerSounding) start(saucer, true);
    if (!saucerOn && saucerSounding) releaseSound(saucer);
}

SoundMixer::Voices SoundMixer::voices() const {
    std::lock_guard<std::mutex> guard(lock_);
    return voices_;
}

void SoundMixer::setVoices(const Voices& voices) {
    std::lock_guard<std::mutex> guard(lock_);
    voices_ = voices;
}

std::string SoundMixer::checkVoices(const Voices& voices) {
    const int saucer = static_cast<int>(SoundId::saucer);
    for (size_t i = 0; i < voices.size(); ++i) {
        const Voice& v = voices[i];
        std::string which = "voice " + std::to_string(i) + ": ";
        if (v.sound == -1) {
            if (v.position != 0 || v.release != -1 || v.looping) return which + "a free voice with a position, fade or loop";
            continue;
        }
        if (v.sound < 0 || v.sound >= static_cast<int>(SoundId::count))
            return which + "sound " + std::to_string(v.sound) + " does not exist";
        if (v.looping != (v.sound == saucer)) return which + "only the saucer's sound loops, and it always does";
        if (v.release < -1 || v.release > fadeSamples)
            return which + "a fade of " + std::to_string(v.release) + " samples (at most " + std::to_string(fadeSamples) + ")";
        size_t length = soundSamples(static_cast<SoundId>(v.sound));
        if (v.position >= length)
            return which + "position " + std::to_string(v.position) + " is past the sound's " + std::to_string(length) +
                   " samples";
    }
    return {};
}

void SoundMixer::silence() { update(0, false, false); }

bool SoundMixer::sounding(SoundId sound) {
    std::lock_guard<std::mutex> guard(lock_);
    return std::any_of(voices_.begin(), voices_.end(),
                       [&](const Voice& v) { return v.sound == static_cast<int>(sound) && v.release < 0; });
}

// Voice by voice over a block of samples, then the limiter: each sample's sum
// still adds the voices in their order, so the samples are the same as when
// they were summed one sample at a time, in a fraction of the time.
void SoundMixer::mix(int16_t* out, int count) {
    std::lock_guard<std::mutex> guard(lock_);
    constexpr int block = 256;
    float sums[block];
    for (int done = 0; done < count; done += block) {
        const int n = std::min(block, count - done);
        bool sounding = false;
        for (const Voice& v : voices_) sounding = sounding || v.sound >= 0;
        if (!sounding) {
            std::fill(out + done, out + done + n, int16_t{0});
            continue;
        }
        std::fill(sums, sums + n, 0.0f);
        for (Voice& v : voices_) {
            for (int i = 0; i < n && v.sound >= 0;) {
                const std::vector<float>& wave = waves_[v.sound];
                if (v.release < 0) {  // playing on: a straight run to the block's or the wave's end
                    const int run = static_cast<int>(std::min<size_t>(static_cast<size_t>(n - i), wave.size() - v.position));
                    const float* from = wave.data() + v.position;
                    for (int k = 0; k < run; ++k) sums[i + k] += from[k];
                    i += run;
                    v.position += static_cast<uint32_t>(run);
                    if (v.position == wave.size()) {
                        if (v.looping) v.position = 0;
                        else v.sound = -1;
                    }
                    continue;
                }
                // Fading out, a sample at a time.
                float sample = wave[v.position] * (static_cast<float>(v.release) / fadeSamples);
                if (--v.release < 0) v.sound = -1;  // faded out
                sums[i++] += sample;
                if (++v.position == wave.size()) {
                    if (v.looping) v.position = 0;  // the saucer's wave is whole periods: it joins seamlessly
                    else v.sound = -1;              // every wave ends at zero
                }
            }
        }
        for (int i = 0; i < n; ++i) out[done + i] = roundToSample(softLimit(sums[i]) * 32767.0f);
    }
}
