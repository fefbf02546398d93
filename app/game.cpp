// The game run of the command line: one machine (arcade.hpp) driven frame by
// frame on a screen (the window, or none when headless) with the keyboard and
// the --keys script as its keys; the run's outputs (screenshot, state,
// recording, figures) when it ends; the window's quick slot and rewind; the
// monitor's game commands.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "arcade.hpp"
#include "files.hpp"
#include "invaders.hpp"
#include "monitor.hpp"
#include "options.hpp"
#include "rewind.hpp"
#include "runs.hpp"
#include "runtime.hpp"
#include "screen.hpp"

namespace {
// What a game run leaves behind however it ends: the screenshot, the state,
// the recording and the figures. Each output is tried whatever became of the
// others; returns false when one could not be written (each said why).
bool finishGameRun(Arcade& arcade, const KeyRecorder& recording, std::chrono::steady_clock::time_point start) {
    bool written = true;
    auto report = [&written](const char* option, const std::string& failure) {
        if (failure.empty()) return;
        std::fprintf(stderr, "tarvok: --%s: %s\n", option, failure.c_str());
        written = false;
    };
    // The picture as last shown: a frame that HLT or an unknown opcode cut short is not in it.
    if (!longOptions.screenshot.empty())
        report("screenshot", writeScreenshot(longOptions.screenshot, arcade.shownPicture()));
    if (!longOptions.saveState.empty()) {
        // A state holds a machine between frames, as the monitor's save does.
        if (arcade.insideFrame())
            report("save-state", "the run ended inside frame " + std::to_string(arcade.frame()) +
                                     ", where no state is whole (end it at a frame's end, after the monitor's frame): " +
                                     longOptions.saveState + " not written");
        else report("save-state", writeFileReplacing(longOptions.saveState, arcade.saveState()));
    }
    if (!longOptions.record.empty()) {
        std::string script = recording.script();
        report("record", writeFileReplacing(longOptions.record, std::span(reinterpret_cast<const uint8_t*>(script.data()),
                                                                           script.size())));
    }
    if (longOptions.stats) {
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // The frame in progress when HLT or an unknown opcode ended the run counts too.
        std::fprintf(stderr, "tarvok: %llu frames, %llu instructions, %llu cycles, %.3f s, %.1f frames/s, %.1f MHz\n",
                     static_cast<unsigned long long>(arcade.frame()),
                     static_cast<unsigned long long>(arcade.instructions()),
                     static_cast<unsigned long long>(arcade.cycles()), seconds,
                     seconds > 0 ? static_cast<double>(arcade.frame()) / seconds : 0.0,
                     seconds > 0 ? static_cast<double>(arcade.cycles()) / seconds / 1e6 : 0.0);
    }
    return written;
}

// F5 and F9 in the window: the quick slot of this ROM and processor model.
void quickSave(const Arcade& arcade, Screen& screen) {
    std::string error;
    std::string path = quickSlotPath(arcade.romHash(), arcade.exact(), error);
    if (!path.empty()) error = writeFileReplacing(path, arcade.saveState());
    if (!error.empty()) {
        std::fprintf(stderr, "tarvok: quick save: %s\n", error.c_str());
        return screen.notify("not saved");
    }
    screen.notify("saved");
}

bool quickLoad(Arcade& arcade, Screen& screen) {
    std::string error;
    std::string path = quickSlotPath(arcade.romHash(), arcade.exact(), error);
    std::vector<uint8_t> state;
    // Only a regular file: the window cannot wait for a pipe.
    if (!path.empty() && readWholeFile(path, 1 << 20, state, error, true)) {
        try {
            arcade.loadState(state);
            screen.notify("loaded");
            return true;
        } catch (const StateError& bad) {
            error = path + ": " + bad.what();
        }
    }
    std::fprintf(stderr, "tarvok: quick load: %s\n", error.c_str());
    screen.notify("nothing loaded");
    return false;
}
}  // namespace

// The command line's driver of one machine: the window (or none, headless)
// gives it the keyboard, the --keys script adds its keys, and each frame is
// shown as it ends. In the window F5 and F9 save and load the quick slot and
// Backspace rewinds.
template <class Model>
void cpu::playSpaceInvaders() {
    loadRom(runImagePath(invadersImage), invadersImage.loadAddress);

    ArcadeOptions options;
    options.exact = Model::exact;
    options.switches = longOptions.switches;
    options.twoPlayers = longOptions.twoPlayers;
    options.colour = longOptions.colour;
    options.traced = settings.debug;
    Arcade arcade(*this, options);  // interrupts enabled: the first is taken even before the game's EI
    if (!longOptions.loadState.empty()) {
        try {
            arcade.loadState(longOptions.loadState);
        } catch (const StateError& bad) {
            throw ProcessExit{2, "tarvok: --load-state=" + longOptions.loadStatePath + ": " + bad.what()};
        }
        if (longOptions.frames != 0 && longOptions.frames <= arcade.frame())
            throw ProcessExit{2, "tarvok: --frames=" + std::to_string(longOptions.frames) + ": the state in " +
                                     longOptions.loadStatePath + " is at frame " + std::to_string(arcade.frame()) +
                                     "; the run must end after it"};
    }
    std::unique_ptr<Screen> screen;
    if (longOptions.headless) screen = std::make_unique<HeadlessScreen>();  // and no sound
    else screen = std::make_unique<ArcadeScreen>(settings.scale, longOptions.sound);
    // The window's sound goes into its states (F5, the rewind, the monitor's save, --save-state) and back with a load.
    arcade.attachMixer(screen->mixer());
    KeyScriptPlayer script(longOptions.keys);
    KeyRecorder recording;
    RewindRing rewind;
    bool windowed = !longOptions.headless;
    closeOnSignals();
    auto* monitor = dynamic_cast<Monitor*>(debugger);
    if (monitor != nullptr) {  // --debug: the monitor stops the game between frames too
        Monitor::Game game;
        game.arcade = &arcade;
        if (windowed) {
            game.idle = [&screen] {  // while stopped, the window shows its picture and hears Esc
                screen->showPaused();
                return !screen->closeRequested();
            };
        }
        game.showStopped = [&screen](bool stopped) { screen->setStopped(stopped); };
        monitor->attachGame(game);
        monitor->catchInterrupt();  // Ctrl+C stops the machine instead of closing the game
        monitor->label(0x0000, "reset");
        monitor->label(0x0008, "RST 1: the mid-screen interrupt");
        monitor->label(0x0010, "RST 2: the end-of-frame interrupt");
    }

    auto start = std::chrono::steady_clock::now();
    uint64_t played = arcade.frame();  // the frame the loop last saw the machine at
    // The machine went to another frame than the one played (F9, Backspace or
    // the monitor's load): the recording goes on from there, and the rewind
    // holds only states on the way to it.
    auto wentTo = [&](bool rewound) {
        recording.truncateAfter(arcade.frame());
        if (!rewound) rewind.clear();
        played = arcade.frame();
    };
    try {
        // Under --debug, the first stop is before the first frame: a state saved or loaded there is whole.
        if (monitor != nullptr) monitor->beforeFirstFrame(*this);
        while (!screen->closeRequested()) {
            if (arcade.frame() != played) wentTo(false);  // a load at the monitor's prompt
            if (longOptions.frames != 0 && arcade.frame() >= longOptions.frames) break;
            if (screen->paused()) {  // P: the picture stays, the emulation waits
                screen->showPaused();
                continue;
            }
            Screen::Requests asked = screen->requests();
            if (asked.quickSave) quickSave(arcade, *screen);
            if (asked.quickLoad && quickLoad(arcade, *screen)) {
                wentTo(false);
                if (longOptions.frames != 0 && arcade.frame() >= longOptions.frames) break;
            }
            if (asked.rewind) {  // one kept state further back each frame shown
                screen->beginFrame();
                if (rewind.stepBack(arcade)) wentTo(true);
                screen->present(arcade);
                continue;
            }
            screen->beginFrame();
            uint8_t keys = screen->keysDown() | script.downIn(arcade.frame() + 1);
            if (monitor != nullptr) keys |= monitor->heldKeys();
            recording.record(arcade.frame() + 1, keys);
            arcade.runFrame(keys);
            played = arcade.frame();
            if (windowed) rewind.afterFrame(arcade);
            screen->present(arcade);
            out.flush();  // keep a trace flowing while the game runs
            if (monitor != nullptr) monitor->frameEnded(*this);
        }
    } catch (const ProcessExit& ending) {
        out.flush();
        // An output that could not be written is a failure, as a write error on standard output is;
        // a run that already failed keeps its own status.
        if (!finishGameRun(arcade, recording, start) && ending.status == 0) throw ProcessExit{1, ending.message};
        throw;
    }
    out.flush();
    if (!finishGameRun(arcade, recording, start)) throw ProcessExit{1, {}};
}

template void cpu::playSpaceInvaders<TarvokModel>();
template void cpu::playSpaceInvaders<Intel8080>();
