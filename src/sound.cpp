#include "sound.hpp"

#include <cmath>

namespace {

constexpr double pi = 3.14159265358979323846;

// A small noise source that gives the same sounds on every run.
class Noise {
public:
    double next() {
        state_ ^= state_ << 13, state_ ^= state_ >> 17, state_ ^= state_ << 5;
        return static_cast<double>(state_) / 2147483648.0 - 1.0;
    }

private:
    uint32_t state_ = 0x8080u;
};

// The last 5 ms of every sound that ends fall linearly to zero, so that its
// last sample is 0: no sound ends with a click.
constexpr double endFadeSeconds = 0.005;

// Builds a sound of `seconds` from a function of time giving a value around
// -1..1; a soft limit (tanh) keeps every sample below full scale, unclipped.
// A looping sound keeps its end as it is: its last sample leads into its first.
template <class Wave>
std::vector<int16_t> render(double seconds, double level, Wave wave, bool loops = false) {
    auto n = static_cast<size_t>(seconds * soundSampleRate);
    auto fade = static_cast<size_t>(endFadeSeconds * soundSampleRate);
    std::vector<int16_t> samples(n);
    for (size_t i = 0; i < n; ++i) {
        double t = static_cast<double>(i) / soundSampleRate;
        double v = std::tanh(wave(t) * level);
        if (!loops && i + fade >= n) v *= static_cast<double>(n - 1 - i) / static_cast<double>(fade);
        samples[i] = static_cast<int16_t>(std::lround(v * 30000.0));
    }
    return samples;
}

// A softened square wave: rounder than a square, brighter than a sine.
double softSquare(double phase) { return std::tanh(3.0 * std::sin(2 * pi * phase)); }

// Attack then exponential decay, so no sound starts or ends with a click.
double envelope(double t, double attack, double decay) {
    double rise = t < attack ? t / attack : 1.0;
    return rise * std::exp(-t / decay);
}

// Noise through a one-pole low-pass whose cut-off can move.
struct FilteredNoise {
    Noise noise;
    double y = 0;
    double operator()(double cutoff) {
        double a = 1.0 - std::exp(-2 * pi * cutoff / soundSampleRate);
        y += a * (noise.next() - y);
        return y;
    }
};

// Each sound's length in seconds, by SoundId.
constexpr double soundSeconds[static_cast<int>(SoundId::count)] = {
    0.5,   // saucer
    0.28,  // shot
    1.2,   // cannon explosion
    0.3,   // invader hit
    0.75,  // extra life
    0.16,  // fleet notes
    0.16,
    0.16,
    0.16,
    0.9,  // saucer hit
};
double secondsOf(SoundId id) { return soundSeconds[static_cast<int>(id)]; }

}  // namespace

size_t soundSamples(SoundId id) {
    if (static_cast<int>(id) < 0 || id >= SoundId::count) return 0;
    return static_cast<size_t>(secondsOf(id) * soundSampleRate);
}

std::vector<int16_t> synthesizeSound(SoundId id) {
    switch (id) {
        case SoundId::saucer: {
            // A tone warbling 8 times a second between 520 and 780 Hz. Its phase is
            // the integral of that frequency, so 0.5 s hold exactly 325 cycles and 4
            // warbles: the wave's end leads into its start without a seam.
            return render(
                secondsOf(id), 0.35,
                [](double t) {
                    double phase = 650 * t - 130 / (2 * pi * 8) * (std::cos(2 * pi * 8 * t) - 1);
                    return softSquare(phase) * (0.8 + 0.2 * std::sin(2 * pi * 8 * t));
                },
                true);
        }
        case SoundId::shot: {
            // A short falling "pew": a tone sliding from 1,200 to 300 Hz over a breath of noise.
            double phase = 0;
            FilteredNoise noise;
            return render(secondsOf(id), 0.5, [phase, noise](double t) mutable {
                double f = 300 + 900 * std::exp(-t / 0.07);
                phase += f / soundSampleRate;
                return envelope(t, 0.004, 0.09) * (0.7 * softSquare(phase) + 0.5 * noise(3000));
            });
        }
        case SoundId::cannonExplosion: {
            // A long rumble: low-passed noise falling from 1,500 to 150 Hz, slowly dying.
            FilteredNoise noise;
            return render(secondsOf(id), 0.9, [noise](double t) mutable {
                double cutoff = 150 + 1350 * std::exp(-t / 0.3);
                return envelope(t, 0.005, 0.35) * 2.5 * noise(cutoff);
            });
        }
        case SoundId::invaderHit: {
            // A crunch: brighter noise with a quick falling tone.
            double phase = 0;
            FilteredNoise noise;
            return render(secondsOf(id), 0.6, [phase, noise](double t) mutable {
                double f = 180 + 600 * std::exp(-t / 0.05);
                phase += f / soundSampleRate;
                return envelope(t, 0.002, 0.08) * (0.5 * softSquare(phase) + 1.2 * noise(5000));
            });
        }
        case SoundId::extraLife: {
            // A bright chime: three rising notes, each with its own decay.
            return render(secondsOf(id), 0.45, [](double t) {
                const double notes[] = {1046.5, 1318.5, 1568.0};
                double v = 0;
                for (int i = 0; i < 3; ++i) {
                    double start = 0.12 * i;
                    if (t >= start) v += envelope(t - start, 0.003, 0.18) * std::sin(2 * pi * notes[i] * (t - start));
                }
                return v * 0.8;
            });
        }
        case SoundId::fleet1:
        case SoundId::fleet2:
        case SoundId::fleet3:
        case SoundId::fleet4: {
            // The marching fleet: four low thumps, each a little lower than the one
            // before. The fundamental keeps the pitch; its harmonics up to the
            // eighth carry the note to small speakers and to the ear, which hears
            // little below 150 Hz.
            const double notes[] = {98.0, 87.3, 77.8, 73.4};
            double f = notes[static_cast<int>(id) - static_cast<int>(SoundId::fleet1)];
            return render(secondsOf(id), 0.9, [f](double t) {
                double v = 0.45 * std::sin(2 * pi * f * t);
                for (int n = 2; n <= 8; ++n) v += 0.5 * std::pow(0.85, n - 2) * std::sin(2 * pi * n * f * t);
                return envelope(t, 0.003, 0.055) * v;
            });
        }
        case SoundId::saucerHit: {
            // The saucer falling apart: its warble sliding down, fading.
            double phase = 0;
            return render(secondsOf(id), 0.5, [phase](double t) mutable {
                double f = (900 - 600 * t) + 150 * std::sin(2 * pi * 12 * t);
                phase += f / soundSampleRate;
                return envelope(t, 0.005, 0.35) * softSquare(phase);
            });
        }
        case SoundId::count: break;
    }
    return {};
}
