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

// Builds a sound of `seconds` from a function of time giving a value around
// -1..1; a soft limit (tanh) keeps every sample below full scale, unclipped.
template <class Wave>
std::vector<int16_t> render(double seconds, double level, Wave wave) {
    auto n = static_cast<size_t>(seconds * soundSampleRate);
    std::vector<int16_t> samples(n);
    for (size_t i = 0; i < n; ++i) {
        double t = static_cast<double>(i) / soundSampleRate;
        double v = std::tanh(wave(t) * level);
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

}  // namespace

std::vector<int16_t> synthesizeSound(SoundId id) {
    switch (id) {
        case SoundId::saucer: {
            // A tone warbling 8 times a second between 520 and 780 Hz; 0.5 s, a whole number of warbles.
            double phase = 0;
            return render(0.5, 0.35, [phase](double t) mutable {
                double f = 650 + 130 * std::sin(2 * pi * 8 * t);
                phase += f / soundSampleRate;
                return softSquare(phase) * (0.8 + 0.2 * std::sin(2 * pi * 8 * t));
            });
        }
        case SoundId::shot: {
            // A short falling "pew": a tone sliding from 1,200 to 300 Hz over a breath of noise.
            double phase = 0;
            FilteredNoise noise;
            return render(0.28, 0.5, [phase, noise](double t) mutable {
                double f = 300 + 900 * std::exp(-t / 0.07);
                phase += f / soundSampleRate;
                return envelope(t, 0.004, 0.09) * (0.7 * softSquare(phase) + 0.5 * noise(3000));
            });
        }
        case SoundId::cannonExplosion: {
            // A long rumble: low-passed noise falling from 1,500 to 150 Hz, slowly dying.
            FilteredNoise noise;
            return render(1.2, 0.9, [noise](double t) mutable {
                double cutoff = 150 + 1350 * std::exp(-t / 0.3);
                return envelope(t, 0.005, 0.35) * 2.5 * noise(cutoff);
            });
        }
        case SoundId::invaderHit: {
            // A crunch: brighter noise with a quick falling tone.
            double phase = 0;
            FilteredNoise noise;
            return render(0.3, 0.6, [phase, noise](double t) mutable {
                double f = 180 + 600 * std::exp(-t / 0.05);
                phase += f / soundSampleRate;
                return envelope(t, 0.002, 0.08) * (0.5 * softSquare(phase) + 1.2 * noise(5000));
            });
        }
        case SoundId::extraLife: {
            // A bright chime: three rising notes, each with its own decay.
            return render(0.75, 0.45, [](double t) {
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
            // The marching fleet: four low thumps, each a little lower than the one before.
            const double notes[] = {98.0, 87.3, 77.8, 73.4};
            double f = notes[static_cast<int>(id) - static_cast<int>(SoundId::fleet1)];
            return render(0.14, 0.8, [f](double t) { return envelope(t, 0.003, 0.05) * softSquare(f * t); });
        }
        case SoundId::saucerHit: {
            // The saucer falling apart: its warble sliding down, fading.
            double phase = 0;
            return render(0.9, 0.5, [phase](double t) mutable {
                double f = (900 - 600 * t) + 150 * std::sin(2 * pi * 12 * t);
                phase += f / soundSampleRate;
                return envelope(t, 0.005, 0.35) * softSquare(phase);
            });
        }
        case SoundId::count: break;
    }
    return {};
}
