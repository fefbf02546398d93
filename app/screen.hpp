// The screen seam: where a machine's frames are shown. The frame itself is
// the machine's (Arcade::runFrame); a screen says how a frame begins, gives
// the keyboard as the frame's keys and shows the picture and sounds as it
// ends. Two screens: the game window (through raylib's API) and none at all
// (headless).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "8080.hpp"
#include "invaders.hpp"
#include "raylib.h"

class Arcade;
class SoundMixer;

// A screen shows a machine's frames and gives it the keyboard.
class Screen {
public:
    Screen() = default;
    virtual ~Screen() = default;
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;

    // The user asked to end the run (window closed, ESC, SIGINT or SIGTERM).
    virtual bool closeRequested() = 0;
    // The game's keys down now on the keyboard and the first gamepad, as Key
    // bits (none without either).
    virtual uint8_t keysDown() { return 0; }
    // P pauses and resumes (and F11 toggles full screen) in a window; a paused
    // screen shows its picture without emulating.
    virtual bool paused() { return false; }
    virtual void showPaused() {}
    // What the player asks of the window beside the game: F5 quick save, F9
    // quick load, Backspace held to rewind. None without a window.
    struct Requests {
        bool quickSave = false, quickLoad = false, rewind = false;
    };
    virtual Requests requests() { return {}; }
    // A short word about what happened ("saved", "loaded"), shown for a second.
    virtual void notify(const char*) {}
    // The monitor has stopped the machine (the title says so), or resumed it.
    virtual void setStopped(bool) {}

    // A frame begins (before the machine runs it) ...
    virtual void beginFrame() = 0;
    // ... and ends: its picture brought up to date and shown, its sounds played.
    virtual void present(Arcade& arcade) = 0;
    // The mixer that plays the machine's sounds, for its save states to carry
    // (none without a window or an audio device).
    virtual SoundMixer* mixer() { return nullptr; }
};

// How far the first gamepad's left stick must lean (of its full travel, 0 to
// 1) to move the cannon: a worn stick resting a little off centre moves nothing.
constexpr float stickDeadZone = 0.25f;

// The game window: opened by the constructor (window, frame rate, image,
// texture) and shut down by the destructor.
class CabinetSound;

class ArcadeScreen final : public Screen {
public:
    explicit ArcadeScreen(float scale, bool sound = false);
    ~ArcadeScreen() override;

    bool closeRequested() override;
    uint8_t keysDown() override;
    bool paused() override;
    void showPaused() override;
    Requests requests() override;
    void notify(const char* word) override;
    void setStopped(bool stopped) override;
    void beginFrame() override;
    void present(Arcade& arcade) override;
    SoundMixer* mixer() override;

private:
    void draw();

    float scale_;
    Image screenImage_{};
    Texture2D screenTexture_{};
    std::unique_ptr<CabinetSound> sound_;
    bool paused_ = false;
    int notifyFrames_ = 0;  // frames left with the notice in the title
};

// No window and no display: frames run back to back.
class HeadlessScreen final : public Screen {
public:
    bool closeRequested() override;
    void beginFrame() override {}
    void present(Arcade& arcade) override;
};

struct WindowSize {
    int width, height;
};

// The window size that `scale` gives: 224 x scale by 256 x scale, truncated.
// Throws ProcessExit (status 2) when that is no window at all: a side below 1
// or above 16,384 pixels, or not a finite number.
WindowSize arcadeWindowSize(float scale);

// SIGINT and SIGTERM end the game as closing its window does: from now on
// they only set a flag that closeRequested() reports.
void closeOnSignals();
bool closeSignalled();

// Writes the picture as an RGB PNG of 224 x 256. It goes to a temporary name
// beside `path` first and is renamed into place, so no partial file is left;
// returns an empty string or the reason it failed.
std::string writeScreenshot(const std::string& path, const std::vector<Color>& pixels);
