#include "screen.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#ifdef TARVOK_RAYLIB
#include <dlfcn.h>
#endif
#include <cstring>
#include <png.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "arcade.hpp"
#include "files.hpp"
#include "invaders.hpp"
#include "runtime.hpp"
#include "mixer.hpp"
#include "sound.hpp"

// ---------------------------------------------------------------------------
// The window

namespace {
std::string shortest(float value) {
    char text[32];
    auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

// Window-system messages seen while the window opens, for the report if it fails;
// later warnings go to standard error. Nothing reaches standard output.
std::string windowOpeningMessages;
bool windowOpening = false;

void windowLog(int level, const char* text, va_list args) {
    if (level < LOG_WARNING) return;
    char message[1024];
    std::vsnprintf(message, sizeof message, text, args);
    if (windowOpening) {
        if (!windowOpeningMessages.empty()) windowOpeningMessages += "; ";
        windowOpeningMessages += message;
    } else {
        std::fprintf(stderr, "tarvok: %s\n", message);
    }
}

constexpr char arcadeWindowTitle[] = "SPACE INVADERS (TARVOK EMU)";

#ifdef TARVOK_RAYLIB
// raylib 5.0 carries on after GLFW fails to start and crashes inside
// InitWindow when there is no display. Ask X11 first, through the same
// libX11 that raylib's GLFW loads; an empty result means a display opened.
// That connection stays open until the window is up: were it the server's
// only client, closing it would make a server started without -noreset
// (a plain xvfb-run) reset and drop GLFW's connection that follows.
using CloseDisplay = int (*)(void*);
struct HeldDisplay {
    void* connection = nullptr;
    CloseDisplay close = nullptr;
    void release() {
        if (connection != nullptr) close(connection);
        connection = nullptr;
    }
};
HeldDisplay heldDisplay;

std::string displayProblem() {
    const char* display = std::getenv("DISPLAY");
    std::string named = display != nullptr ? std::string("DISPLAY is \"") + display + "\"" : "DISPLAY is unset";
    if (display == nullptr && std::getenv("WAYLAND_DISPLAY") != nullptr)
        named += " (WAYLAND_DISPLAY is set, but this raylib talks to X11)";
    void* x11 = ::dlopen("libX11.so.6", RTLD_LAZY | RTLD_LOCAL);
    if (x11 == nullptr) return std::string("no display found: cannot load libX11.so.6: ") + ::dlerror();
    using OpenDisplay = void* (*)(const char*);
    auto openDisplay = reinterpret_cast<OpenDisplay>(::dlsym(x11, "XOpenDisplay"));
    auto closeDisplay = reinterpret_cast<CloseDisplay>(::dlsym(x11, "XCloseDisplay"));
    if (openDisplay == nullptr || closeDisplay == nullptr) return "no display found: libX11.so.6 has no XOpenDisplay";
    void* connection = openDisplay(nullptr);
    if (connection == nullptr) return "no display found: " + named + ", and no X11 display could be opened";
    heldDisplay = {connection, closeDisplay};
    return {};  // libX11 stays loaded: raylib's GLFW uses it next
}
#endif
}  // namespace

WindowSize arcadeWindowSize(float scale) {
    float screenWidth = screenPictureWidth * scale;
    float screenHeight = screenPictureHeight * scale;
    // Truncation keeps a side in 1..16384 exactly when it is at least 1 and below 16385.
    auto usable = [](float side) { return side >= 1.0f && side < 16385.0f; };
    if (!usable(screenWidth) || !usable(screenHeight)) {
        throw ProcessExit{2, "tarvok: scale " + shortest(scale) + " gives a window of " + shortest(screenWidth) +
                                 " x " + shortest(screenHeight) +
                                 " pixels; its width and height must each be 1 to 16384 pixels"};
    }
    return {static_cast<int>(screenWidth), static_cast<int>(screenHeight)};
}

// The cabinet's sounds on the audio device: the mixer fills one audio stream
// from the device's thread; each frame tells it which sounds started and
// whether the saucer sounds. raylib's stream callback takes no context, and
// the process has one window, so the mixer it feeds is this one.
SoundMixer* soundingMixer = nullptr;
std::atomic<unsigned> audioFills{0};  // the device's requests for samples so far
extern "C" void fillAudio(void* buffer, unsigned int frames) {
    soundingMixer->mix(static_cast<int16_t*>(buffer), static_cast<int>(frames));
    audioFills.fetch_add(1, std::memory_order_release);
}

class CabinetSound {
public:
    CabinetSound() {
        windowOpeningMessages.clear();
        windowOpening = true;  // collect the audio layer's complaint for the one warning below
        InitAudioDevice();
        windowOpening = false;
        if (!IsAudioDeviceReady()) {
            std::fprintf(stderr, "tarvok: no audio device (%s); the game goes on silent\n",
                         windowOpeningMessages.empty() ? "no reason given" : windowOpeningMessages.c_str());
            return;
        }
        soundingMixer = &mixer_;
        SetAudioStreamBufferSizeDefault(1024);  // about 23 ms: a frame's sounds start within two frames
        stream_ = LoadAudioStream(soundSampleRate, 16, 1);
        SetAudioStreamCallback(stream_, fillAudio);
        PlayAudioStream(stream_);
        ready_ = true;
    }
    ~CabinetSound() {
        if (!ready_) return;
        fadeOut();
        StopAudioStream(stream_);
        UnloadAudioStream(stream_);
        CloseAudioDevice();
        soundingMixer = nullptr;
    }
    CabinetSound(const CabinetSound&) = delete;
    CabinetSound& operator=(const CabinetSound&) = delete;

    void silence() {
        if (ready_) mixer_.silence();
    }
    void update(const Arcade& arcade) {
        if (ready_) mixer_.update(arcade.soundsStarted(), arcade.saucerSounding(), arcade.amplifierOn());
    }
    SoundMixer* mixer() { return ready_ ? &mixer_ : nullptr; }

private:
    // The run ends as a sound that stops does: the mix fades to zero (over
    // SoundMixer::fadeSamples, 5 ms) and the device plays that fade before it
    // closes, instead of being cut mid-wave with a click. Three requests of the
    // device after the fade began: one may have been mixed before it, the next
    // holds the fade, and a third is only made once that one went to the device.
    // A device that has stopped asking is not waited for beyond half a second.
    void fadeOut() {
        mixer_.silence();
        unsigned from = audioFills.load(std::memory_order_acquire);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        while (audioFills.load(std::memory_order_acquire) - from < 3 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    bool ready_ = false;
    SoundMixer mixer_;
    AudioStream stream_{};
};

ArcadeScreen::ArcadeScreen(float scale, bool sound) : scale_(scale) {
    WindowSize size = arcadeWindowSize(scale);
    SetTraceLogCallback(windowLog);
#ifdef TARVOK_RAYLIB
    if (std::string problem = displayProblem(); !problem.empty())
        throw ProcessExit{2, "tarvok: could not open the game window: " + problem};
#endif
    windowOpeningMessages.clear();
    windowOpening = true;
    InitWindow(size.width, size.height, arcadeWindowTitle);
    windowOpening = false;
#ifdef TARVOK_RAYLIB
    heldDisplay.release();  // GLFW's own connection is open now
#endif
    if (!IsWindowReady()) {
        std::string reason = windowOpeningMessages.empty() ? "no reason given" : windowOpeningMessages;
        throw ProcessExit{2, "tarvok: could not open the game window: " + reason};
    }
    SetTargetFPS(60);
    screenImage_ = GenImageColor(screenPictureWidth, screenPictureHeight, BLACK);
    screenTexture_ = LoadTextureFromImage(screenImage_);
    if (sound) sound_ = std::make_unique<CabinetSound>();
}

SoundMixer* ArcadeScreen::mixer() { return sound_ ? sound_->mixer() : nullptr; }

ArcadeScreen::~ArcadeScreen() {
    sound_.reset();
    UnloadImage(screenImage_);
    UnloadTexture(screenTexture_);
    CloseWindow();
}

bool ArcadeScreen::closeRequested() { return WindowShouldClose() || closeSignalled(); }

void ArcadeScreen::beginFrame() {
    BeginDrawing();
    ClearBackground(BLACK);
}

uint8_t ArcadeScreen::keysDown() {
    uint8_t keys = 0;
    if (IsKeyDown(KEY_C)) keys |= keyCoin;
    if (IsKeyDown(KEY_TWO)) keys |= keyStart2;
    if (IsKeyDown(KEY_X)) keys |= keyStart1;
    if (IsKeyDown(KEY_SPACE)) keys |= keyFire;
    if (IsKeyDown(KEY_LEFT)) keys |= keyLeft;
    if (IsKeyDown(KEY_RIGHT)) keys |= keyRight;
    // The first gamepad adds its buttons, laid out as frontends lay out a
    // pad for this game: Select/Back coin, Start one-player start, the left
    // shoulder two-player start, the lower and right face buttons fire, the
    // D-pad or the left stick past its dead zone moves.
    constexpr int pad = 0;
    if (IsGamepadAvailable(pad)) {
        auto down = [](int button) { return IsGamepadButtonDown(pad, button); };
        float stick = GetGamepadAxisMovement(pad, GAMEPAD_AXIS_LEFT_X);
        if (down(GAMEPAD_BUTTON_MIDDLE_LEFT)) keys |= keyCoin;
        if (down(GAMEPAD_BUTTON_MIDDLE_RIGHT)) keys |= keyStart1;
        if (down(GAMEPAD_BUTTON_LEFT_TRIGGER_1)) keys |= keyStart2;
        if (down(GAMEPAD_BUTTON_RIGHT_FACE_DOWN) || down(GAMEPAD_BUTTON_RIGHT_FACE_RIGHT)) keys |= keyFire;
        if (down(GAMEPAD_BUTTON_LEFT_FACE_LEFT) || stick < -stickDeadZone) keys |= keyLeft;
        if (down(GAMEPAD_BUTTON_LEFT_FACE_RIGHT) || stick > stickDeadZone) keys |= keyRight;
    }
    return keys;
}

void ArcadeScreen::present(Arcade& arcade) {
    // A frame's upload of 229 KB, only when the picture changed.
    if (arcade.updatePicture()) UpdateTexture(screenTexture_, arcade.picture().data());
    if (sound_) sound_->update(arcade);
    draw();
}

// The picture from the top-left corner at `scale`; in full screen, scaled to
// fit with its shape kept and centred. Then the frame rate, and the frame ends.
// In full screen the drawing area is the monitor's: raylib 5.0 keeps the
// window's size as the screen size there, but draws in the render size.
void ArcadeScreen::draw() {
    if (IsWindowFullscreen()) {
        float width = static_cast<float>(GetRenderWidth()), height = static_cast<float>(GetRenderHeight());
        float fit = std::min(width / screenPictureWidth, height / screenPictureHeight);
        Vector2 at{(width - screenPictureWidth * fit) / 2, (height - screenPictureHeight * fit) / 2};
        DrawTextureEx(screenTexture_, at, 0, fit, WHITE);
    } else {
        DrawTextureEx(screenTexture_, Vector2{0, 0}, 0, scale_, WHITE);
    }
    if (settings.debug || settings.fps) DrawFPS(0, 0);
    EndDrawing();
    if (notifyFrames_ > 0 && --notifyFrames_ == 0) SetWindowTitle(arcadeWindowTitle);
}

bool ArcadeScreen::paused() {
    if (IsKeyPressed(KEY_F11)) ToggleFullscreen();
    if (IsKeyPressed(KEY_P)) paused_ = !paused_;
    return paused_;
}

Screen::Requests ArcadeScreen::requests() {
    return {IsKeyPressed(KEY_F5), IsKeyPressed(KEY_F9), IsKeyDown(KEY_BACKSPACE)};
}

void ArcadeScreen::notify(const char* word) {
    SetWindowTitle((std::string(arcadeWindowTitle) + " - " + word).c_str());
    notifyFrames_ = 60;
}

void ArcadeScreen::setStopped(bool stopped) {
    SetWindowTitle(stopped ? (std::string(arcadeWindowTitle) + " - stopped").c_str() : arcadeWindowTitle);
    notifyFrames_ = 0;
}

void ArcadeScreen::showPaused() {
    beginFrame();
    if (sound_) sound_->silence();
    draw();
}

bool HeadlessScreen::closeRequested() { return closeSignalled(); }

void HeadlessScreen::present(Arcade& arcade) { arcade.updatePicture(); }

// ---------------------------------------------------------------------------
// Signals

namespace {
volatile std::sig_atomic_t signalled = 0;
extern "C" void noteSignal(int) { signalled = 1; }
}  // namespace

void closeOnSignals() {
    struct sigaction action {};
    action.sa_handler = noteSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

bool closeSignalled() { return signalled != 0; }

// ---------------------------------------------------------------------------
// Screenshots

namespace {
void appendPng(png_structp png, png_bytep data, png_size_t length) {
    auto* bytes = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
    bytes->insert(bytes->end(), data, data + length);
}
void flushNothing(png_structp) {}
}  // namespace

std::string writeScreenshot(const std::string& path, const std::vector<Color>& pixels) {
    // Encoded in memory, then written as any file is.
    std::vector<uint8_t> encoded;
    std::string failure;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    if (png == nullptr || info == nullptr) {
        failure = "the PNG encoder could not start";
    } else if (setjmp(png_jmpbuf(png)) != 0) {
        failure = "the PNG encoder failed";
    } else {
        png_set_write_fn(png, &encoded, appendPng, flushNothing);
        png_set_IHDR(png, info, screenPictureWidth, screenPictureHeight, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        png_byte row[screenPictureWidth * 3];
        for (int y = 0; y < screenPictureHeight; ++y) {
            for (int x = 0; x < screenPictureWidth; ++x) {
                const Color& c = pixels[static_cast<size_t>(y * screenPictureWidth + x)];
                row[x * 3] = c.r, row[x * 3 + 1] = c.g, row[x * 3 + 2] = c.b;
            }
            png_write_row(png, row);
        }
        png_write_end(png, nullptr);
    }
    png_destroy_write_struct(&png, &info);
    if (!failure.empty()) return failure;
    return writeFileReplacing(path, encoded);
}
