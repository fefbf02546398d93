// The browser's driver of one machine. The page (page.js) owns the loop: it
// paces frames with requestAnimationFrame, turns keyboard, touch, gamepad and
// scripted keys into a frame's keys, draws the picture on its canvas and feeds
// Web Audio from the mixer. These are the calls it makes, plain C for cwrap.
//
// No C++ exception crosses into JavaScript: every call that can throw catches
// at this boundary, keeps the reason for tarvok_error() and returns -1 (the
// build uses WebAssembly's own exceptions, so catching works and costs nothing
// while nothing is thrown). The machine's endings are worded as the command
// line words them.
#include <emscripten/emscripten.h>
#include <malloc.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "arcade.hpp"
#include "mixer.hpp"
#include "keys.hpp"
#include "runtime.hpp"

namespace {
std::unique_ptr<Arcade> machine;
std::unique_ptr<SoundMixer> mixer;
KeyScript script;
std::unique_ptr<KeyScriptPlayer> scriptPlayer;
std::vector<uint8_t> savedState;
std::string lastError;
std::string printed;  // what the machine wrote to standard output (the unknown opcode's line)
uint8_t lastKeys = 0;
bool stopped = false;  // a HLT nothing resumes or an unknown opcode ended the machine's run

// The machine's standard output goes to `printed` instead of the console.
void captureOutput() {
    static bool capturing = false;
    if (!capturing) out.captureInto(&printed);
    capturing = true;
}

// Runs `work`, turning any exception into -1 and its reason in lastError,
// after `what` (a prefix such as "start: ", or nothing).
template <class Work>
int guarded(const char* what, Work work) {
    try {
        work();
        return 0;
    } catch (const ProcessExit& exit) {
        out.finish();  // the buffered words, into `printed`
        std::string said = printed;
        printed.clear();
        while (!said.empty() && (said.back() == '\n' || said.back() == '\r')) said.pop_back();
        if (!exit.message.empty()) said += (said.empty() ? "" : "\n") + exit.message;
        // The command line says nothing for a HLT; its exit status (4) stands for one, as its --help words it.
        if (said.empty() && exit.status == 4) said = "a HLT instruction that nothing can resume";
        lastError = "The machine stopped: " + (said.empty() ? std::string("no reason given") : said) +
                    " (the command line ends with status " + std::to_string(exit.status) + ")";
        stopped = true;
    } catch (const StateError& bad) {
        lastError = bad.what();
    } catch (const std::bad_alloc&) {
        lastError = std::string(what) + "out of memory";
    } catch (const std::exception& other) {
        lastError = std::string(what) + other.what();
    } catch (...) {
        lastError = std::string(what) + "an unexpected error";
    }
    return -1;
}
}  // namespace

extern "C" {

// A machine from the image at `rom`; 0, or -1 with the reason in tarvok_error().
EMSCRIPTEN_KEEPALIVE int tarvok_start(const uint8_t* rom, int size, int exact, int lives, int bonusAt1000, int twoPlayers,
                                      int colour, int sound) {
    captureOutput();
    if (size != 8192) {
        lastError = "This file has " + std::to_string(size) +
                    " bytes; the Space Invaders image has 8192 (the four 2 KiB parts h, g, f and e, joined).";
        return -1;
    }
    if (lives < 3 || lives > 6) {
        lastError = "lives=" + std::to_string(lives) + ": must be 3, 4, 5 or 6";
        return -1;
    }
    return guarded("start: ", [&] {
        machine.reset();
        mixer.reset();
        stopped = false;
        ArcadeOptions options;
        options.exact = exact != 0;
        options.switches = {lives, bonusAt1000 != 0};
        options.twoPlayers = twoPlayers != 0;
        options.colour = colour != 0;
        machine = std::make_unique<Arcade>(std::span<const uint8_t>(rom, static_cast<size_t>(size)), options);
        if (sound != 0) mixer = std::make_unique<SoundMixer>();
        machine->attachMixer(mixer.get());  // the page's states carry its sound
    });
}

EMSCRIPTEN_KEEPALIVE const char* tarvok_error() { return lastError.c_str(); }

// One frame with these keys down; 0, or -1 when the machine stopped (a HLT
// nothing can resume, an opcode without an instruction), for good.
EMSCRIPTEN_KEEPALIVE int tarvok_run_frame(int keys) {
    if (!machine) {
        lastError = "no machine";
        return -1;
    }
    if (stopped) return -1;
    lastKeys = static_cast<uint8_t>(keys);
    int result = guarded("frame: ", [&] { machine->runFrame(static_cast<uint8_t>(keys)); });
    if (result == 0 && mixer) mixer->update(machine->soundsStarted(), machine->saucerSounding(), machine->amplifierOn());
    if (result != 0 && mixer) mixer->silence();
    return result;
}

// The picture, 224 x 256 RGBA bytes, brought up to date.
EMSCRIPTEN_KEEPALIVE const uint8_t* tarvok_picture() {
    return reinterpret_cast<const uint8_t*>(machine->picture().data());
}

EMSCRIPTEN_KEEPALIVE double tarvok_frame() { return static_cast<double>(machine->frame()); }
EMSCRIPTEN_KEEPALIVE double tarvok_instructions() { return static_cast<double>(machine->instructions()); }
EMSCRIPTEN_KEEPALIVE double tarvok_cycles() { return static_cast<double>(machine->cycles()); }
EMSCRIPTEN_KEEPALIVE double tarvok_rom_hash() { return static_cast<double>(machine->romHash()); }
EMSCRIPTEN_KEEPALIVE int tarvok_exact() { return machine->exact() ? 1 : 0; }

// For automation and tests: what the machine saw and did in the last frame.
EMSCRIPTEN_KEEPALIVE int tarvok_last_keys() { return lastKeys; }
EMSCRIPTEN_KEEPALIVE int tarvok_port2() { return machine->board().port2(); }
EMSCRIPTEN_KEEPALIVE int tarvok_peek(int address) { return machine->memory()[static_cast<uint16_t>(address)]; }
EMSCRIPTEN_KEEPALIVE void tarvok_poke(int address, int value) {
    machine->processor().memory[static_cast<uint16_t>(address)] = static_cast<uint8_t>(value);
}
EMSCRIPTEN_KEEPALIVE int tarvok_saucer_flag() { return machine->saucerSounding() ? 1 : 0; }
EMSCRIPTEN_KEEPALIVE int tarvok_saucer_voice() { return mixer && mixer->sounding(SoundId::saucer) ? 1 : 0; }
// Bytes of the heap in use: a test sees that an error path gives back what it took.
EMSCRIPTEN_KEEPALIVE double tarvok_heap_in_use() { return static_cast<double>(mallinfo().uordblks); }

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

// Save states: the bytes of one, kept here until the page has copied them (0 bytes on a failure).
EMSCRIPTEN_KEEPALIVE const uint8_t* tarvok_save_state() {
    if (guarded("save: ", [] { savedState = machine->saveState(); }) != 0) savedState.clear();
    return savedState.data();
}
EMSCRIPTEN_KEEPALIVE int tarvok_saved_state_size() { return static_cast<int>(savedState.size()); }
// 0, or -1 with the reason (the machine is then as it was).
EMSCRIPTEN_KEEPALIVE int tarvok_load_state(const uint8_t* state, int size) {
    return guarded("", [&] {
        machine->loadState(std::span<const uint8_t>(state, static_cast<size_t>(size)));
        stopped = false;
    });
}

// A --keys script for the automation of ?frames=N&keys=SCRIPT (or dispatch=SCRIPT): 0, or -1 with the reason.
EMSCRIPTEN_KEEPALIVE int tarvok_set_script(const char* text) {
    return guarded("", [&] {
        std::string error;
        if (!parseKeyScript(text, script, error)) throw std::runtime_error(error);
        scriptPlayer = std::make_unique<KeyScriptPlayer>(script);
    });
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
