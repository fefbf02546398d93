// The browser's driver of one machine. The page (page.js) owns the loop: it
// paces frames with requestAnimationFrame, turns keyboard, touch and scripted
// keys into a frame's keys, draws the picture on its canvas and feeds Web
// Audio from the mixer. These are the calls it makes, plain C for cwrap.
#include <emscripten/emscripten.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "arcade.hpp"
#include "mixer.hpp"
#include "keys.hpp"

namespace {
std::unique_ptr<Arcade> machine;
std::unique_ptr<SoundMixer> mixer;
KeyScript script;
std::unique_ptr<KeyScriptPlayer> scriptPlayer;
std::vector<uint8_t> savedState;
std::string lastError;
}  // namespace

extern "C" {

// A machine from the image at `rom`; 0, or -1 with the reason in tarvok_error().
EMSCRIPTEN_KEEPALIVE int tarvok_start(const uint8_t* rom, int size, int exact, int lives, int bonusAt1000, int twoPlayers,
                                      int colour, int sound) {
    if (size != 8192) {
        lastError = "This file has " + std::to_string(size) +
                    " bytes; the Space Invaders image has 8192 (the four 2 KiB parts h, g, f and e, joined).";
        return -1;
    }
    if (lives < 3 || lives > 6) lives = 3;
    ArcadeOptions options;
    options.exact = exact != 0;
    options.switches = {lives, bonusAt1000 != 0};
    options.twoPlayers = twoPlayers != 0;
    options.colour = colour != 0;
    machine = std::make_unique<Arcade>(std::span<const uint8_t>(rom, static_cast<size_t>(size)), options);
    mixer = sound != 0 ? std::make_unique<SoundMixer>() : nullptr;
    return 0;
}

EMSCRIPTEN_KEEPALIVE const char* tarvok_error() { return lastError.c_str(); }

// One frame with these keys down; 0, or -1 when the machine stopped (HLT, an unknown opcode).
EMSCRIPTEN_KEEPALIVE int tarvok_run_frame(int keys) {
    try {
        machine->runFrame(static_cast<uint8_t>(keys));
    } catch (const ProcessExit& exit) {
        lastError = "The machine stopped (status " + std::to_string(exit.status) + ").";
        return -1;
    }
    if (mixer) mixer->update(machine->soundsStarted(), machine->saucerSounding(), machine->amplifierOn());
    return 0;
}

// The picture, 224 x 256 RGBA bytes, brought up to date.
EMSCRIPTEN_KEEPALIVE const uint8_t* tarvok_picture() {
    return reinterpret_cast<const uint8_t*>(machine->picture().data());
}

EMSCRIPTEN_KEEPALIVE double tarvok_frame() { return static_cast<double>(machine->frame()); }
EMSCRIPTEN_KEEPALIVE double tarvok_instructions() { return static_cast<double>(machine->instructions()); }
EMSCRIPTEN_KEEPALIVE double tarvok_cycles() { return static_cast<double>(machine->cycles()); }

// Fills `count` mono samples at 44,100 a second, as floats for Web Audio.
EMSCRIPTEN_KEEPALIVE void tarvok_mix(float* out, int count) {
    static std::vector<int16_t> samples;
    samples.resize(static_cast<size_t>(count));
    if (mixer) mixer->mix(samples.data(), count);
    else std::fill(samples.begin(), samples.end(), int16_t{0});
    for (int i = 0; i < count; ++i) out[i] = samples[static_cast<size_t>(i)] / 32768.0f;
}
EMSCRIPTEN_KEEPALIVE void tarvok_silence() {
    if (mixer) mixer->silence();
}

// Save states: the bytes of one, kept here until the page has copied them.
EMSCRIPTEN_KEEPALIVE const uint8_t* tarvok_save_state() {
    savedState = machine->saveState();
    return savedState.data();
}
EMSCRIPTEN_KEEPALIVE int tarvok_saved_state_size() { return static_cast<int>(savedState.size()); }
EMSCRIPTEN_KEEPALIVE int tarvok_load_state(const uint8_t* state, int size) {
    try {
        machine->loadState(std::span<const uint8_t>(state, static_cast<size_t>(size)));
    } catch (const StateError& bad) {
        lastError = bad.what();
        return -1;
    }
    return 0;
}

// A --keys script for the automation of ?frames=N&keys=SCRIPT: 0, or -1 with the reason.
EMSCRIPTEN_KEEPALIVE int tarvok_set_script(const char* text) {
    std::string error;
    if (!parseKeyScript(text, script, error)) {
        lastError = "keys: " + error;
        return -1;
    }
    scriptPlayer = std::make_unique<KeyScriptPlayer>(script);
    return 0;
}
EMSCRIPTEN_KEEPALIVE int tarvok_script_keys(double frame) {
    return scriptPlayer ? scriptPlayer->downIn(static_cast<uint64_t>(frame)) : 0;
}

// Plays frames up to `last` unpaced, with the script's keys; returns the frame reached.
EMSCRIPTEN_KEEPALIVE double tarvok_run_until(double last) {
    while (static_cast<double>(machine->frame()) < last) {
        uint8_t keys = scriptPlayer ? scriptPlayer->downIn(machine->frame() + 1) : 0;
        if (tarvok_run_frame(keys) != 0) break;
    }
    return static_cast<double>(machine->frame());
}

}  // extern "C"
