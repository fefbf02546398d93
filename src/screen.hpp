// The screen seam: where the arcade's frames go. The frame itself (emulate,
// interrupts, convert, show) is written once, in Screen::playFrame; a screen
// only says how a frame begins and how its picture is shown. Two screens: the
// game window (through raylib's API) and none at all (headless).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "8080.hpp"
#include "raylib.h"

constexpr int screenPictureWidth = 224;
constexpr int screenPictureHeight = 256;

// The picture kept up to date from video memory: each frame only the bytes
// that changed since the last are converted. Always the same picture as a full
// conversion (cpu::updateScreenBuffer, then the overlay when it is on).
class PictureConverter {
public:
    // Returns whether any pixel changed.
    bool update(const uint8_t* videoMemory, Color* pixelData, bool colour);

private:
    std::array<uint8_t, 0x4000 - 0x2400> shown_{};  // video memory as the picture shows it
    bool valid_ = false;
    bool colour_ = false;
};

class Screen {
public:
    Screen();
    virtual ~Screen() = default;
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;

    // One frame: emulate it with its two interrupts, convert video memory, show it.
    template <class Model = TarvokModel>
    void playFrame(cpu& machine);

    // The picture as last shown (black before the first frame).
    const std::vector<Color>& pixels() const { return pixelData_; }

    // The user asked to end the run (window closed, ESC, SIGINT or SIGTERM).
    virtual bool closeRequested() = 0;
    // Whether port 1 reads a keyboard here.
    virtual bool hasKeyboard() const = 0;
    // P pauses and resumes (and F11 toggles full screen) in a window; a paused
    // screen shows its picture without emulating.
    virtual bool paused() { return false; }
    virtual void showPaused() {}

protected:
    virtual void beginFrame() = 0;
    // Shows the picture; `pictureChanged` is false when it is the one shown last.
    virtual void present(bool pictureChanged) = 0;

    std::vector<Color> pixelData_;
    PictureConverter converter_;
};

// The game window: opened by the constructor (window, frame rate, image,
// texture) and shut down by the destructor.
class CabinetSound;

class ArcadeScreen final : public Screen {
public:
    explicit ArcadeScreen(float scale, bool sound = false);
    ~ArcadeScreen() override;

    bool closeRequested() override;
    bool hasKeyboard() const override { return true; }
    bool paused() override;
    void showPaused() override;

protected:
    void beginFrame() override;
    void present(bool pictureChanged) override;

private:
    void draw();

    float scale_;
    Image screenImage_{};
    Texture2D screenTexture_{};
    std::unique_ptr<CabinetSound> sound_;
    bool paused_ = false;
};

// No window and no display: frames run back to back.
class HeadlessScreen final : public Screen {
public:
    bool closeRequested() override;
    bool hasKeyboard() const override { return false; }

protected:
    void beginFrame() override {}
    void present(bool) override {}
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
