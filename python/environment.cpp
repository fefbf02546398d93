#include "environment.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace {
constexpr uint64_t bootFrames = 90;         // the game has drawn its attract screen and takes coins
constexpr uint64_t playWithinFrames = 1200;  // a start that brings no play within this is a fault
int bcd(uint8_t value) { return (value >> 4) * 10 + (value & 0x0F); }
}  // namespace

void pictureToRgb(const std::vector<Color>& picture, uint8_t* out) {
    // Each pixel's four bytes are stored whole, three bytes apart: the next
    // pixel's store overwrites the alpha. One load and one store a pixel.
    const Color* __restrict in = picture.data();
    uint8_t* __restrict to = out;
    const size_t n = picture.size();
    for (size_t i = 0; i + 1 < n; ++i) std::memcpy(to + 3 * i, in + i, 4);
    to[3 * (n - 1)] = in[n - 1].r, to[3 * (n - 1) + 1] = in[n - 1].g, to[3 * (n - 1) + 2] = in[n - 1].b;
}

uint8_t keysOfAction(int action) {
    static constexpr uint8_t keys[actionCount] = {0, keyFire, keyRight, keyLeft, keyRight | keyFire, keyLeft | keyFire};
    if (action < 0 || action >= actionCount)
        throw std::out_of_range("action " + std::to_string(action) + " is not one of 0 to 5");
    return keys[action];
}

Environment::Environment(std::span<const uint8_t> rom, const EnvironmentOptions& options) : options_(options) {
    if (rom.size() != 8192)
        throw std::invalid_argument("the Space Invaders image is 8192 bytes (the four 2 KiB parts h, g, f, e), not " +
                                    std::to_string(rom.size()));
    if (options.frameskip < 1) throw std::invalid_argument("frameskip must be at least 1");
    if (!(options.repeatActionProbability >= 0 && options.repeatActionProbability <= 1))
        throw std::invalid_argument("repeat_action_probability must be from 0 to 1");
    if (options.noopMax < 0) throw std::invalid_argument("noop_max must not be negative");
    if (options.preprocessed()) {
        if (options.observation == ObservationType::ram)
            throw std::invalid_argument("resizing, max-pooling and stacking apply to pictures, not to obs_type \"ram\"");
        if (options.stack < 0 || options.stack > maxStack)
            throw std::invalid_argument("stack_size must be from 1 to " + std::to_string(maxStack));
        if ((options.height == 0) != (options.width == 0))
            throw std::invalid_argument("screen_size needs both a height and a width");
        const int height = options.height != 0 ? options.height : screenPictureHeight;
        const int width = options.width != 0 ? options.width : screenPictureWidth;
        preprocessor_ = std::make_unique<Preprocessor>(height, width, options.observation == ObservationType::grayscale,
                                                       options.machine.colour, options.greyViaPicture);
        previousVideo_.resize(videoMemoryBytes);
        combinedVideo_.resize(videoMemoryBytes);
        ring_.resize(static_cast<size_t>(std::max(options.stack, 1)) * preprocessor_->frameSize());
    }
    arcade_ = std::make_unique<Arcade>(rom, options.machine);
    for (uint64_t f = 0; f < bootFrames; ++f) arcade_->runFrame(0);
    booted_ = arcade_->saveState();
}

void Environment::frame(uint8_t keys) { arcade_->runFrame(keys); }

bool Environment::gameOver() const { return arcade_->memory()[gameRam::gameMode] == 0; }

int Environment::score() const {
    auto m = arcade_->memory();
    return bcd(m[gameRam::playerOneScore + 1]) * 100 + bcd(m[gameRam::playerOneScore]);
}

int Environment::lives() const { return gameOver() ? 0 : arcade_->memory()[gameRam::playerOneShips] + 1; }

namespace {
// The first frame of play after n idle frames is the same for every
// environment of one ROM and cabinet, so it is kept once for the process: a
// reset then loads a state instead of playing the 450 frames of the start.
struct StartKey {
    uint32_t rom;
    bool exact, twoPlayers, bonusAt1000;
    int lives, noops;
    auto operator<=>(const StartKey&) const = default;
};
std::mutex startsLock;
std::map<StartKey, std::vector<uint8_t>> starts;
}  // namespace

void Environment::reset(uint64_t seed) {
    random_.seed(seed);
    std::uniform_int_distribution<int> noops(0, options_.noopMax);
    int idle = noops(random_);
    const ArcadeOptions& m = options_.machine;
    StartKey key{arcade_->romHash(), m.exact, m.twoPlayers, m.switches.bonusAt1000, m.switches.lives, idle};
    {
        std::lock_guard<std::mutex> guard(startsLock);
        if (auto found = starts.find(key); found != starts.end()) {
            arcade_->loadState(found->second);
            episodeStart_ = arcade_->frame();
            previousAction_ = 0;
            livesAtStart_ = lives();
            fillStack();
            return;
        }
    }
    playToStart(idle);
    fillStack();
    std::lock_guard<std::mutex> guard(startsLock);
    starts.emplace(key, arcade_->saveState());
}

size_t Environment::frameSize() const { return preprocessor_ ? preprocessor_->frameSize() : 0; }

void Environment::pushObservation(bool withPrevious) {
    const uint8_t* video = arcade_->memory().data() + videoMemoryStart;
    if (withPrevious) {
        // Each lit pixel's grey (or colour) depends only on where it is: the
        // maximum of two frames is the OR of their bits.
        uint8_t* both = combinedVideo_.data();
        const uint8_t* before = previousVideo_.data();
        for (int i = 0; i < videoMemoryBytes; ++i) both[i] = video[i] | before[i];
        video = both;
    }
    const size_t each = frameSize();
    preprocessor_->process(video, ring_.data() + head_ * each);
    head_ = (head_ + 1) % (ring_.size() / each);
}

// A new episode's first observation fills the whole stack.
void Environment::fillStack() {
    if (!preprocessor_) return;
    const size_t each = frameSize();
    head_ = 0;
    pushObservation(false);
    for (size_t at = each; at < ring_.size(); at += each) std::memcpy(ring_.data() + at, ring_.data(), each);
    head_ = 0;
}

void Environment::playToStart(int idle) {
    arcade_->loadState(booted_);
    for (int n = idle; n > 0; --n) frame(0);
    frame(keyCoin);
    for (int n = 0; n < 20; ++n) frame(0);
    frame(keyStart1);
    // Play begins when the game is on and the cannon stands ready.
    uint64_t started = arcade_->frame();
    auto m = arcade_->memory();
    while (m[gameRam::gameMode] != 1 || m[gameRam::suspendPlay] != 1 || m[gameRam::playerTimer] != 0 ||
           m[gameRam::playerTimer + 1] != 0 || m[gameRam::playerAlive] != 0xFF) {
        if (arcade_->frame() - started > playWithinFrames) throw std::runtime_error("the game did not start (is this the Space Invaders image?)");
        frame(0);
    }
    episodeStart_ = arcade_->frame();
    previousAction_ = 0;
    livesAtStart_ = lives();
}

StepResult Environment::step(int action) {
    uint8_t keys = keysOfAction(action);
    StepResult result;
    std::uniform_real_distribution<double> chance(0.0, 1.0);
    int before = score();
    int livesBefore = lives();
    bool havePrevious = false;
    const bool pool = preprocessor_ && options_.maxPool && options_.frameskip > 1;
    for (int f = 0; f < options_.frameskip; ++f) {
        int applied = action;
        if (options_.repeatActionProbability > 0 && chance(random_) < options_.repeatActionProbability) applied = previousAction_;
        previousAction_ = applied;
        keys = keysOfAction(applied);
        frame(keys);
        if (pool && f == options_.frameskip - 2 && f + 1 < options_.frameskip) {
            std::memcpy(previousVideo_.data(), arcade_->memory().data() + videoMemoryStart, videoMemoryBytes);
            havePrevious = true;
        }
        int now = score();
        result.rawReward += now >= before ? now - before : now + 10000 - before;  // the counter wraps at 9999
        before = now;
        if (gameOver()) {
            result.terminated = true;
            break;
        }
        if (options_.terminalOnLifeLoss && lives() < livesBefore) {
            result.terminated = true;
            break;
        }
    }
    // A step that ended before its second-to-last frame has no frame to max with.
    if (preprocessor_) pushObservation(havePrevious);
    result.reward = options_.clipReward ? (result.rawReward > 0) - (result.rawReward < 0) : result.rawReward;
    if (!result.terminated && options_.maxFramesPerEpisode != 0 && episodeFrameNumber() >= options_.maxFramesPerEpisode)
        result.truncated = true;
    return result;
}

size_t Environment::observationSize() const {
    if (preprocessor_) return ring_.size();
    switch (options_.observation) {
        case ObservationType::rgb: return screenPictureWidth * screenPictureHeight * 3;
        case ObservationType::grayscale: return screenPictureWidth * screenPictureHeight;
        case ObservationType::ram: return gameRam::workRamBytes;
    }
    return 0;
}

void Environment::observe(uint8_t* out) {
    if (preprocessor_) {  // the stack, oldest first
        const size_t split = head_ * frameSize();
        std::memcpy(out, ring_.data() + split, ring_.size() - split);
        std::memcpy(out + (ring_.size() - split), ring_.data(), split);
        return;
    }
    if (options_.observation == ObservationType::ram) {
        std::memcpy(out, arcade_->memory().data() + gameRam::workRam, gameRam::workRamBytes);
        return;
    }
    // Straight from video memory: the same picture as the window's, without drawing it.
    const uint8_t* video = arcade_->memory().data() + videoMemoryStart;
    if (options_.observation == ObservationType::rgb)
        rgbFromVideo(video, options_.machine.colour, out);
    else
        greyFromVideo(video, options_.machine.colour, out);
}

// An environment's state: the machine's state, then
//   u64 the frame its episode started at (at most the machine's frame),
//   u8 the action of the last frame played (0 to 5),
//   u8 the cannons at the episode's start (0 before any episode, else 3 to 6),
//   u32 n, n bytes of the random generator's state as the standard library writes it,
//   the stack of observations, oldest first (preprocessing only),
//   u32 CRC-32 of everything after the machine's state (states of 1.2.1 and
//     before end without it, and load with the checks of each field alone).
std::vector<uint8_t> Environment::cloneState() const {
    std::vector<uint8_t> bytes = arcade_->saveState();
    const size_t machineBytes = bytes.size();
    auto put = [&bytes](uint64_t v, int n) {
        for (int i = 0; i < n; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    put(episodeStart_, 8);
    put(static_cast<uint64_t>(previousAction_), 1);
    put(static_cast<uint64_t>(livesAtStart_), 1);
    std::ostringstream generator;
    generator << random_;
    std::string text = generator.str();
    put(text.size(), 4);
    bytes.insert(bytes.end(), text.begin(), text.end());
    if (preprocessor_) {  // the stack, oldest first
        const size_t start = bytes.size();
        bytes.resize(start + ring_.size());
        const size_t split = head_ * frameSize();
        std::memcpy(bytes.data() + start, ring_.data() + split, ring_.size() - split);
        std::memcpy(bytes.data() + start + (ring_.size() - split), ring_.data(), split);
    }
    put(crc32Of(bytes.data() + machineBytes, bytes.size() - machineBytes), 4);
    return bytes;
}

void Environment::restoreState(std::span<const uint8_t> state) {
    // Where the machine's state ends, as the machine reads it (any format it loads).
    const size_t machineBytes = stateLength(state);
    constexpr size_t fixedBytes = 14;
    if (state.size() < machineBytes + fixedBytes) throw StateError("not a state of this environment (too short)");
    auto get = [&state](size_t at, int n) {
        uint64_t v = 0;
        for (int i = 0; i < n; ++i) v |= uint64_t{state[at + static_cast<size_t>(i)]} << (8 * i);
        return v;
    };
    const size_t at = machineBytes;
    const uint64_t episodeStart = get(at, 8);
    const uint64_t previousAction = get(at + 8, 1);
    const uint64_t livesAtStart = get(at + 9, 1);
    const uint64_t textBytes = get(at + 10, 4);
    const size_t body = machineBytes + fixedBytes + ring_.size();
    // The generator writes 313 numbers of at most 20 digits: 6,573 bytes at most.
    constexpr uint64_t generatorTextLimit = 8192;
    if (textBytes > generatorTextLimit || textBytes > state.size() - (machineBytes + fixedBytes))
        throw StateError("not a state of this environment (its random generator's length)");
    const size_t unchecked = body + textBytes;
    const bool checksummed = state.size() == unchecked + 4;
    if (!checksummed && state.size() != unchecked)
        throw StateError("not a state of this environment (" + std::to_string(state.size()) + " bytes; its parts make " +
                         std::to_string(unchecked + 4) + ")");
    if (checksummed && get(unchecked, 4) != crc32Of(state.data() + machineBytes, unchecked - machineBytes))
        throw StateError("checksum mismatch (the environment's part of the state is damaged)");
    checkStateFormat(state.subspan(0, machineBytes));
    if (episodeStart > stateFrame(state.subspan(0, machineBytes)))
        throw StateError("not a state of this environment (its episode starts at frame " + std::to_string(episodeStart) +
                         ", after the machine's frame)");
    if (previousAction >= actionCount)
        throw StateError("not a state of this environment (previous action " + std::to_string(previousAction) +
                         " is not 0 to 5)");
    if (livesAtStart != 0 && (livesAtStart < 3 || livesAtStart > 6))
        throw StateError("not a state of this environment (" + std::to_string(livesAtStart) +
                         " cannons at the episode's start, not 3 to 6)");
    // The generator's text must be read whole and be what the generator writes back.
    const auto textStart = static_cast<long>(machineBytes + fixedBytes);
    const std::string text(state.begin() + textStart, state.begin() + textStart + static_cast<long>(textBytes));
    std::mt19937_64 generator;
    std::istringstream in(text);
    in >> generator;
    std::ostringstream back;
    back << generator;
    if (in.fail() || back.str() != text)
        throw StateError("not a state of this environment (its random generator)");
    arcade_->loadState(state.subspan(0, machineBytes));  // checks the machine's part; throws before changing anything
    episodeStart_ = episodeStart;
    previousAction_ = static_cast<int>(previousAction);
    livesAtStart_ = static_cast<int>(livesAtStart);
    random_ = generator;
    if (preprocessor_) {
        std::memcpy(ring_.data(), state.data() + machineBytes + fixedBytes + textBytes, ring_.size());
        head_ = 0;
    }
}
