// TARVOK's machine as a libretro core: the frontend (RetroArch and others)
// hands over the 8 KiB game image, calls retro_run 60 times a second and gets
// one 224 x 256 XRGB8888 picture and 735 stereo sample frames (44,100 Hz)
// each time. Save states are the machine's own (Arcade::saveState) with the
// mixer's voices in them, so rewind, run-ahead and a saved slot sound as they
// played.
#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "arcade.hpp"
#include "interface.h"
#include "invaders.hpp"
#include "mixer.hpp"
#include "runtime.hpp"
#include "sound.hpp"

#define TARVOK_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
constexpr unsigned pictureWidth = screenPictureWidth;
constexpr unsigned pictureHeight = screenPictureHeight;
constexpr size_t gameImageBytes = 8192;
constexpr double framesPerSecond = 60.0;
constexpr int samplesPerRun = soundSampleRate / 60;  // 735: a second of frames is a second of sound
static_assert(samplesPerRun * 60 == soundSampleRate, "whole sample frames per picture frame: no drift");
constexpr unsigned messageFrames = 300;  // 5 seconds on screen

constexpr uint16_t workRamStart = 0x2000;
constexpr size_t workRamBytes = videoMemoryStart - workRamStart;

// The core options: key, then "Description; default|other|...".
constexpr const char* machineKey = "tarvok_machine";
constexpr const char* livesKey = "tarvok_lives";
constexpr const char* bonusKey = "tarvok_bonus";
constexpr const char* twoPlayersKey = "tarvok_two_players";
constexpr const char* colourKey = "tarvok_colour";
constexpr const char* exactValue = "exact 8080 and board";
constexpr const char* ownModelValue = "TARVOK's own model";
const retro_variable coreOptions[] = {
    {machineKey, "Machine (at the next reset); exact 8080 and board|TARVOK's own model"},
    {livesKey, "Lives (at the next reset); 3|4|5|6"},
    {bonusKey, "Bonus life at (at the next reset); 1500|1000"},
    {twoPlayersKey, "Two players (at the next reset); off|on"},
    {colourKey, "Colour overlay; off|on"},
    {nullptr, nullptr},
};

// The RetroPad's buttons on port 1 (START on port 2 starts two players too).
const retro_input_descriptor inputDescriptors[] = {
    {0, RETRO_DEVICE_JOYPAD, 0, RETRO_DEVICE_ID_JOYPAD_SELECT, "Coin"},
    {0, RETRO_DEVICE_JOYPAD, 0, RETRO_DEVICE_ID_JOYPAD_START, "1 Player Start"},
    {0, RETRO_DEVICE_JOYPAD, 0, RETRO_DEVICE_ID_JOYPAD_L, "2 Players Start"},
    {0, RETRO_DEVICE_JOYPAD, 0, RETRO_DEVICE_ID_JOYPAD_B, "Fire"},
    {0, RETRO_DEVICE_JOYPAD, 0, RETRO_DEVICE_ID_JOYPAD_A, "Fire"},
    {0, RETRO_DEVICE_JOYPAD, 0, RETRO_DEVICE_ID_JOYPAD_LEFT, "Left"},
    {0, RETRO_DEVICE_JOYPAD, 0, RETRO_DEVICE_ID_JOYPAD_RIGHT, "Right"},
    {1, RETRO_DEVICE_JOYPAD, 0, RETRO_DEVICE_ID_JOYPAD_START, "2 Players Start"},
    {0, 0, 0, 0, nullptr},
};

struct PadKey {
    unsigned button;
    uint8_t key;
};
constexpr PadKey firstPad[] = {
    {RETRO_DEVICE_ID_JOYPAD_SELECT, keyCoin}, {RETRO_DEVICE_ID_JOYPAD_START, keyStart1},
    {RETRO_DEVICE_ID_JOYPAD_L, keyStart2},    {RETRO_DEVICE_ID_JOYPAD_B, keyFire},
    {RETRO_DEVICE_ID_JOYPAD_A, keyFire},      {RETRO_DEVICE_ID_JOYPAD_LEFT, keyLeft},
    {RETRO_DEVICE_ID_JOYPAD_RIGHT, keyRight},
};
constexpr PadKey secondPad[] = {{RETRO_DEVICE_ID_JOYPAD_START, keyStart2}};

// What the frontend gave us.
struct Frontend {
    retro_environment_t environment = nullptr;
    retro_video_refresh_t video = nullptr;
    retro_audio_sample_t sample = nullptr;
    retro_audio_sample_batch_t batch = nullptr;
    retro_input_poll_t poll = nullptr;
    retro_input_state_t input = nullptr;
    retro_log_printf_t log = nullptr;
    bool bitmasks = false;  // input_state answers all buttons at once

    bool ask(unsigned command, void* data) const { return environment != nullptr && environment(command, data); }
};
Frontend frontend;

// The loaded game.
struct Game {
    std::vector<uint8_t> image;
    ArcadeOptions options;  // the running machine's
    // The processor and its memory, in one place for the game's whole life: a
    // frontend keeps the memory areas' addresses (cheats, achievements), also
    // across a reset that builds another machine. Before `arcade`, which is
    // destroyed first and unhooks its board from it.
    std::unique_ptr<cpu> processor = std::make_unique<cpu>();
    std::unique_ptr<Arcade> arcade;
    std::vector<uint8_t> powerOn;  // the machine's state at power-on: reset loads it
    SoundMixer mixer;
    bool stopped = false;  // the program ended the machine's run (HLT, an unknown opcode)
    bool pictureStale = true;  // the machine was replaced or loaded: convert the whole picture
    std::array<uint32_t, pictureWidth * pictureHeight> pixels{};
    std::array<uint8_t, videoMemoryBytes> video{};  // the video memory the pixels show
    std::array<int16_t, samplesPerRun> mono{};
    std::array<int16_t, samplesPerRun * 2> stereo{};
};
std::unique_ptr<Game> game;
ArcadeOptions chosen;  // the core options as last read (the machine's parts apply at the next reset)

void logLine(retro_log_level level, const std::string& text) {
    if (frontend.log != nullptr) frontend.log(level, "%s\n", text.c_str());
    else std::fprintf(stderr, "tarvok: %s\n", text.c_str());
}

// A failure the player must see: on the screen and in the log.
void tellPlayer(const std::string& text) {
    logLine(RETRO_LOG_ERROR, text);
    std::string shown = "TARVOK: " + text;
    retro_message message{shown.c_str(), messageFrames};
    frontend.ask(RETRO_ENVIRONMENT_SET_MESSAGE, &message);
}

std::string variable(const char* key) {
    retro_variable v{key, nullptr};
    if (!frontend.ask(RETRO_ENVIRONMENT_GET_VARIABLE, &v) || v.value == nullptr) return {};
    return v.value;
}

// Reads every core option; a value the core does not know keeps its default.
void readOptions() {
    ArcadeOptions o;
    std::string machine = variable(machineKey);
    o.exact = machine != ownModelValue;
    std::string lives = variable(livesKey);
    if (lives.size() == 1 && lives[0] >= '3' && lives[0] <= '6') o.switches.lives = lives[0] - '0';
    o.switches.bonusAt1000 = variable(bonusKey) == "1000";
    o.twoPlayers = variable(twoPlayersKey) == "on";
    o.colour = variable(colourKey) == "on";
    chosen = o;
}

bool sameMachine(const ArcadeOptions& a, const ArcadeOptions& b) {
    return a.exact == b.exact && a.switches.lives == b.switches.lives &&
           a.switches.bonusAt1000 == b.switches.bonusAt1000 && a.twoPlayers == b.twoPlayers;
}

// A machine at power-on with the chosen options, its sound silent.
void powerOn(Game& g) {
    if (g.arcade && sameMachine(g.options, chosen)) {
        g.arcade->loadState(g.powerOn);  // the same machine: its memory stays where the frontend saw it
        g.arcade->setColour(chosen.colour);
    } else {
        // Made whole before it replaces the running one: a failure leaves that one playing.
        auto fresh = std::make_unique<Arcade>(std::span<const uint8_t>(g.image), chosen);
        std::vector<uint8_t> state = fresh->saveState();
        // Then moved into the game's processor, so its memory is where the frontend saw the last one's.
        g.arcade.reset();
        *g.processor = fresh->processor();
        g.arcade = std::make_unique<Arcade>(*g.processor, chosen);
        g.arcade->attachMixer(&g.mixer);  // its states carry the sound
        g.arcade->loadState(state);
        g.powerOn = std::move(state);
    }
    g.options = chosen;
    g.stopped = false;
    g.pictureStale = true;
    g.mixer.setVoices({});
}

uint8_t keysOnPad(unsigned port, std::span<const PadKey> mapping) {
    if (frontend.input == nullptr) return 0;
    uint8_t keys = 0;
    if (frontend.bitmasks) {
        auto held = static_cast<uint16_t>(frontend.input(port, RETRO_DEVICE_JOYPAD, 0, RETRO_DEVICE_ID_JOYPAD_MASK));
        for (const PadKey& p : mapping)
            if ((held & (1u << p.button)) != 0) keys |= p.key;
    } else {
        for (const PadKey& p : mapping)
            if (frontend.input(port, RETRO_DEVICE_JOYPAD, 0, p.button) != 0) keys |= p.key;
    }
    return keys;
}

// The picture as XRGB8888 (0x00RRGGBB in the machine's byte order), from the
// machine's picture: whole after a load, a reset or an overlay change, else
// only the eight pixels of each video byte that changed since the last frame.
void convertPixels(Game& g, size_t first, size_t count, size_t step) {
    const Color* picture = g.arcade->shownPicture().data();
    for (size_t n = 0, i = first; n < count; ++n, i += step) {
        const Color c = picture[i];
        g.pixels[i] = uint32_t{c.r} << 16 | uint32_t{c.g} << 8 | uint32_t{c.b};
    }
}

void updatePixels(Game& g) {
    g.arcade->updatePicture();
    const uint8_t* video = g.arcade->memory().data() + videoMemoryStart;
    if (g.pictureStale) {
        convertPixels(g, 0, g.pixels.size(), 1);
        std::memcpy(g.video.data(), video, g.video.size());
        g.pictureStale = false;
        return;
    }
    for (size_t index = 0; index < g.video.size(); index += 8) {
        if (std::memcmp(video + index, g.video.data() + index, 8) == 0) continue;
        for (size_t i = index; i < index + 8; ++i) {
            if (video[i] == g.video[i]) continue;
            g.video[i] = video[i];
            // Video byte i is column i / 32 of the picture, rows 255 - 8 (i % 32) upwards.
            size_t x = i / 32, bottom = pictureHeight - 1 - i % 32 * 8;
            convertPixels(g, (bottom - 7) * pictureWidth + x, 8, pictureWidth);
        }
    }
}

void sendSound(Game& g) {
    g.mixer.mix(g.mono.data(), samplesPerRun);
    for (int i = 0; i < samplesPerRun; ++i) g.stereo[2 * i] = g.stereo[2 * i + 1] = g.mono[i];
    if (frontend.batch != nullptr) {
        // The frontend may take fewer than it is given; what it refuses outright is dropped.
        size_t sent = 0;
        while (sent < static_cast<size_t>(samplesPerRun)) {
            size_t taken = frontend.batch(g.stereo.data() + 2 * sent, samplesPerRun - sent);
            if (taken == 0) break;
            sent += std::min(taken, samplesPerRun - sent);
        }
    } else if (frontend.sample != nullptr) {
        for (int i = 0; i < samplesPerRun; ++i) frontend.sample(g.mono[i], g.mono[i]);
    }
}

void forgetGame() {
    game.reset();
}
}  // namespace

TARVOK_EXPORT unsigned retro_api_version(void) { return RETRO_API_VERSION; }

TARVOK_EXPORT void retro_set_environment(retro_environment_t environment) {
    frontend.environment = environment;
    frontend.ask(RETRO_ENVIRONMENT_SET_VARIABLES, const_cast<retro_variable*>(coreOptions));
    bool noGame = false;
    frontend.ask(RETRO_ENVIRONMENT_SET_SUPPORT_NO_GAME, &noGame);
}

TARVOK_EXPORT void retro_set_video_refresh(retro_video_refresh_t video) { frontend.video = video; }
TARVOK_EXPORT void retro_set_audio_sample(retro_audio_sample_t sample) { frontend.sample = sample; }
TARVOK_EXPORT void retro_set_audio_sample_batch(retro_audio_sample_batch_t batch) { frontend.batch = batch; }
TARVOK_EXPORT void retro_set_input_poll(retro_input_poll_t poll) { frontend.poll = poll; }
TARVOK_EXPORT void retro_set_input_state(retro_input_state_t input) { frontend.input = input; }

TARVOK_EXPORT void retro_init(void) {
    retro_log_callback log{nullptr};
    frontend.log = frontend.ask(RETRO_ENVIRONMENT_GET_LOG_INTERFACE, &log) ? log.log : nullptr;
    bool bitmasks = false;
    frontend.bitmasks = frontend.ask(RETRO_ENVIRONMENT_GET_INPUT_BITMASKS, &bitmasks) && bitmasks;
}

TARVOK_EXPORT void retro_deinit(void) {
    forgetGame();
    frontend.log = nullptr;
}

TARVOK_EXPORT void retro_get_system_info(retro_system_info* info) {
    if (info == nullptr) return;
    *info = retro_system_info{};
    info->library_name = "TARVOK";
    info->library_version = TARVOK_VERSION;
    info->valid_extensions = "rom|bin";
    info->need_fullpath = false;
    info->block_extract = false;
}

TARVOK_EXPORT void retro_get_system_av_info(retro_system_av_info* info) {
    if (info == nullptr) return;
    *info = retro_system_av_info{};
    info->geometry = {pictureWidth, pictureHeight, pictureWidth, pictureHeight, 3.0f / 4.0f};
    info->timing = {framesPerSecond, static_cast<double>(soundSampleRate)};
}

TARVOK_EXPORT void retro_set_controller_port_device(unsigned, unsigned) {}

TARVOK_EXPORT bool retro_load_game(const retro_game_info* info) {
    forgetGame();
    if (info == nullptr) {
        tellPlayer("no game was given (this core plays the Space Invaders image and starts no game without one)");
        return false;
    }
    if (info->data == nullptr && info->size != 0) {
        // The core reads the image from memory (need_fullpath false): a frontend that hands only the path gave nothing.
        tellPlayer(std::string("the frontend gave no bytes of the image") +
                   (info->path != nullptr && info->path[0] != '\0' ? std::string(" (") + info->path + ")" : std::string()) +
                   ", only its size of " + std::to_string(info->size) + ": the core reads the image from memory");
        return false;
    }
    if (info->data == nullptr || info->size != gameImageBytes) {  // no data and no size: an empty file
        tellPlayer("the Space Invaders image is 8192 bytes (the four 2 KiB parts h, g, f, e), not " +
                   std::to_string(info->size));
        return false;
    }
    int format = RETRO_PIXEL_FORMAT_XRGB8888;
    if (!frontend.ask(RETRO_ENVIRONMENT_SET_PIXEL_FORMAT, &format)) {
        tellPlayer("the frontend does not take XRGB8888 pictures");
        return false;
    }
    frontend.ask(RETRO_ENVIRONMENT_SET_INPUT_DESCRIPTORS, const_cast<retro_input_descriptor*>(inputDescriptors));
    bool achievements = true;
    frontend.ask(RETRO_ENVIRONMENT_SET_SUPPORT_ACHIEVEMENTS, &achievements);
    readOptions();
    try {
        auto g = std::make_unique<Game>();
        auto bytes = static_cast<const uint8_t*>(info->data);
        g->image.assign(bytes, bytes + info->size);
        powerOn(*g);
        game = std::move(g);
    } catch (const std::exception& failure) {
        tellPlayer(std::string("the machine did not start: ") + failure.what());
        return false;
    }
    logLine(RETRO_LOG_INFO, std::string("TARVOK ") + TARVOK_VERSION + ": " +
                                (chosen.exact ? "the exact 8080 and board" : "TARVOK's own model"));
    return true;
}

TARVOK_EXPORT bool retro_load_game_special(unsigned, const retro_game_info*, size_t) { return false; }

TARVOK_EXPORT void retro_unload_game(void) { forgetGame(); }

TARVOK_EXPORT void retro_reset(void) {
    if (!game) return;
    try {
        powerOn(*game);
    } catch (const std::exception& failure) {
        tellPlayer(std::string("the machine did not restart: ") + failure.what());
    }
}

TARVOK_EXPORT void retro_run(void) {
    if (!game) return;
    Game& g = *game;
    bool changed = false;
    if (frontend.ask(RETRO_ENVIRONMENT_GET_VARIABLE_UPDATE, &changed) && changed) {
        readOptions();
        if (chosen.colour != g.options.colour) {  // at once; the rest at the next reset
            g.arcade->setColour(chosen.colour);
            g.options.colour = chosen.colour;
            g.pictureStale = true;
        }
    }
    if (frontend.poll != nullptr) frontend.poll();
    uint8_t keys = keysOnPad(0, firstPad) | keysOnPad(1, secondPad);
    if (!g.stopped) {
        try {
            g.arcade->runFrame(keys);
        } catch (const ProcessExit&) {
            // The program halted or met an opcode without an instruction: the
            // picture stays as it was, silent, until a reset.
            g.stopped = true;
            tellPlayer("the program stopped the machine at frame " + std::to_string(g.arcade->frame()) +
                       " (press reset)");
        }
    }
    if (g.stopped) g.mixer.silence();
    else g.mixer.update(g.arcade->soundsStarted(), g.arcade->saucerSounding(), g.arcade->amplifierOn());
    updatePixels(g);
    if (frontend.video != nullptr)
        frontend.video(g.pixels.data(), pictureWidth, pictureHeight, pictureWidth * sizeof(uint32_t));
    sendSound(g);
}

TARVOK_EXPORT size_t retro_serialize_size(void) { return game ? game->powerOn.size() : 0; }

TARVOK_EXPORT bool retro_serialize(void* data, size_t size) {
    if (!game || data == nullptr) return false;
    Game& g = *game;
    try {
        std::vector<uint8_t> state = g.arcade->saveState();
        if (size < state.size()) return false;
        std::memcpy(data, state.data(), state.size());
        return true;
    } catch (const StateError&) {  // a program stopped the machine inside a frame: no whole state
        return false;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// A state of the machine's format, of this version or an older one (whose
// size differs: the load checks it); the sound it carries goes back with it.
TARVOK_EXPORT bool retro_unserialize(const void* data, size_t size) {
    if (!game || data == nullptr) return false;
    Game& g = *game;
    std::span<const uint8_t> state(static_cast<const uint8_t*>(data), size);
    try {
        g.arcade->loadState(state);  // and the mixer's voices: a state without them fades out what sounds
    } catch (const StateError& refused) {
        logLine(RETRO_LOG_WARN, std::string("state not loaded: ") + refused.what());
        return false;
    } catch (const std::bad_alloc&) {
        return false;
    }
    g.stopped = false;
    g.pictureStale = true;
    return true;
}

TARVOK_EXPORT void retro_cheat_reset(void) {}
TARVOK_EXPORT void retro_cheat_set(unsigned, bool, const char*) {}

TARVOK_EXPORT unsigned retro_get_region(void) { return RETRO_REGION_NTSC; }

TARVOK_EXPORT void* retro_get_memory_data(unsigned id) {
    if (!game) return nullptr;
    uint8_t* memory = game->arcade->processor().memory.data();
    switch (id) {
        case RETRO_MEMORY_SYSTEM_RAM: return memory + workRamStart;
        case RETRO_MEMORY_VIDEO_RAM: return memory + videoMemoryStart;
        default: return nullptr;
    }
}

TARVOK_EXPORT size_t retro_get_memory_size(unsigned id) {
    if (!game) return 0;
    switch (id) {
        case RETRO_MEMORY_SYSTEM_RAM: return workRamBytes;
        case RETRO_MEMORY_VIDEO_RAM: return videoMemoryBytes;
        default: return 0;
    }
}
