// The game as a reinforcement-learning environment, in C++ so that a step
// (the action repeated over several frames, the reward, the observation)
// costs one call: the Python module's InvadersEnv and VectorEnv stand on it.
// Conventions of the established arcade suites: frame skipping, sticky
// actions, no-op starts, truncation after 30 minutes of play.
#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "arcade.hpp"
#include "preprocess.hpp"

// The game's own variables in its RAM.
namespace gameRam {
constexpr uint16_t playerOneScore = 0x20F8;  // two BCD bytes, low first
constexpr uint16_t playerOneShips = 0x21FF;  // cannons left in reserve
constexpr uint16_t gameMode = 0x20EF;        // 1 while a game is played
constexpr uint16_t playerAlive = 0x2015;     // 0xFF while the cannon stands
constexpr uint16_t playerTimer = 0x2010;     // two bytes: the cannon waits until they count down to 0
constexpr uint16_t suspendPlay = 0x20E9;     // 1 once the rack is being played
constexpr uint16_t workRam = 0x2000;         // the 1 KiB the observations of type "ram" show
constexpr int workRamBytes = 0x400;
}  // namespace gameRam

constexpr int maxStack = 64;  // observations stacked at most

enum class ObservationType { rgb, grayscale, ram };

struct EnvironmentOptions {
    ArcadeOptions machine;
    ObservationType observation = ObservationType::rgb;
    int frameskip = 4;
    double repeatActionProbability = 0.25;
    uint64_t maxFramesPerEpisode = 108000;  // 30 minutes at 60 frames a second; 0: none
    int noopMax = 30;
    bool terminalOnLifeLoss = false;
    // The standard preprocessing (all off by default: the picture as it is).
    int height = 0, width = 0;    // resized by area averaging to this; 0: the picture's own size
    bool maxPool = false;         // the pixel-wise maximum of the step's last two frames
    int stack = 0;                // this many observations, oldest first; 0: no stack axis
    bool clipReward = false;      // the reward's sign (-1, 0, +1); the step reports the raw one too
    bool greyViaPicture = false;  // grey frames through the RGB picture (only to measure it)
    bool preprocessed() const { return height != 0 || maxPool || stack != 0; }
};

// The picture as RGB bytes, three a pixel.
void pictureToRgb(const std::vector<Color>& picture, uint8_t* out);

// The six actions of the minimal action set.
constexpr int actionCount = 6;
uint8_t keysOfAction(int action);

struct StepResult {
    int reward = 0, rawReward = 0;
    bool terminated = false, truncated = false;
};

class Environment {
public:
    Environment(std::span<const uint8_t> rom, const EnvironmentOptions& options);

    // Starts an episode: the game booted, a random number (0 to noopMax) of
    // idle frames, a coin and a start, then frames until the cannon can play.
    void reset(uint64_t seed);
    StepResult step(int action);

    // The observation of the current frame, written to `out`
    // (observationSize() bytes).
    void observe(uint8_t* out);
    size_t observationSize() const;

    int score() const;  // player 1's score as the game keeps it
    int lives() const;  // cannons, the one in play included
    bool gameOver() const;
    uint64_t frameNumber() const { return arcade_->frame(); }
    uint64_t episodeFrameNumber() const { return arcade_->frame() - episodeStart_; }
    Arcade& arcade() { return *arcade_; }
    const EnvironmentOptions& options() const { return options_; }

    // The whole environment's state (machine, episode, previous action,
    // random generator) as bytes, for search that goes back to a point.
    std::vector<uint8_t> cloneState() const;
    void restoreState(std::span<const uint8_t> state);

private:
    void frame(uint8_t keys);
    void playToStart(int idle);
    // The preprocessed observation of the frame just played, the step's
    // previous frame maxed in when there is one, pushed on the stack.
    void pushObservation(bool withPrevious);
    void fillStack();
    size_t frameSize() const;

    EnvironmentOptions options_;
    std::unique_ptr<Arcade> arcade_;
    std::vector<uint8_t> booted_;  // the machine after booting, before any episode
    std::mt19937_64 random_;
    int previousAction_ = 0;
    uint64_t episodeStart_ = 0;
    int livesAtStart_ = 0;
    // Preprocessing: the step's second-to-last frame's video memory, and the
    // stack of observations as a ring (head_ the oldest).
    std::unique_ptr<Preprocessor> preprocessor_;
    std::vector<uint8_t> previousVideo_, combinedVideo_, ring_;
    size_t head_ = 0;
};
