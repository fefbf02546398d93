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
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <zlib.h>

#include "arcade.hpp"
#include "files.hpp"
#include "invaders.hpp"
#include "runtime.hpp"
#include "mixer.hpp"
#include "sound.hpp"
#include "window_library.hpp"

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

// The window module's calls, once the first window has loaded it.
const WindowLibrary* rl = nullptr;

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
        rl->InitAudioDevice();
        windowOpening = false;
        if (!rl->IsAudioDeviceReady()) {
            std::fprintf(stderr, "tarvok: no audio device (%s); the game goes on silent\n",
                         windowOpeningMessages.empty() ? "no reason given" : windowOpeningMessages.c_str());
            return;
        }
        soundingMixer = &mixer_;
        rl->SetAudioStreamBufferSizeDefault(1024);  // about 23 ms: a frame's sounds start within two frames
        stream_ = rl->LoadAudioStream(soundSampleRate, 16, 1);
        rl->SetAudioStreamCallback(stream_, fillAudio);
        rl->PlayAudioStream(stream_);
        ready_ = true;
    }
    ~CabinetSound() {
        if (!ready_) return;
        fadeOut();
        rl->StopAudioStream(stream_);
        rl->UnloadAudioStream(stream_);
        rl->CloseAudioDevice();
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
    std::string moduleError;
    rl = windowLibrary(moduleError);
    if (rl == nullptr) throw ProcessExit{2, "tarvok: could not open the game window: " + moduleError};
    rl->SetTraceLogCallback(windowLog);
#ifdef TARVOK_RAYLIB
    if (std::string problem = displayProblem(); !problem.empty())
        throw ProcessExit{2, "tarvok: could not open the game window: " + problem};
#endif
    windowOpeningMessages.clear();
    windowOpening = true;
    rl->InitWindow(size.width, size.height, arcadeWindowTitle);
    windowOpening = false;
#ifdef TARVOK_RAYLIB
    heldDisplay.release();  // GLFW's own connection is open now
#endif
    if (!rl->IsWindowReady()) {
        std::string reason = windowOpeningMessages.empty() ? "no reason given" : windowOpeningMessages;
        throw ProcessExit{2, "tarvok: could not open the game window: " + reason};
    }
    rl->SetTargetFPS(60);
    screenImage_ = rl->GenImageColor(screenPictureWidth, screenPictureHeight, BLACK);
    screenTexture_ = rl->LoadTextureFromImage(screenImage_);
    if (sound) sound_ = std::make_unique<CabinetSound>();
}

SoundMixer* ArcadeScreen::mixer() { return sound_ ? sound_->mixer() : nullptr; }

ArcadeScreen::~ArcadeScreen() {
    sound_.reset();
    rl->UnloadImage(screenImage_);
    rl->UnloadTexture(screenTexture_);
    rl->CloseWindow();
}

bool ArcadeScreen::closeRequested() { return rl->WindowShouldClose() || closeSignalled(); }

void ArcadeScreen::beginFrame() {
    rl->BeginDrawing();
    rl->ClearBackground(BLACK);
}

uint8_t ArcadeScreen::keysDown() {
    uint8_t keys = 0;
    if (rl->IsKeyDown(KEY_C)) keys |= keyCoin;
    if (rl->IsKeyDown(KEY_TWO)) keys |= keyStart2;
    if (rl->IsKeyDown(KEY_X)) keys |= keyStart1;
    if (rl->IsKeyDown(KEY_SPACE)) keys |= keyFire;
    if (rl->IsKeyDown(KEY_LEFT)) keys |= keyLeft;
    if (rl->IsKeyDown(KEY_RIGHT)) keys |= keyRight;
    // The first gamepad adds its buttons, laid out as frontends lay out a
    // pad for this game: Select/Back coin, Start one-player start, the left
    // shoulder two-player start, the lower and right face buttons fire, the
    // D-pad or the left stick past its dead zone moves.
    constexpr int pad = 0;
    if (rl->IsGamepadAvailable(pad)) {
        auto down = [](int button) { return rl->IsGamepadButtonDown(pad, button); };
        float stick = rl->GetGamepadAxisMovement(pad, GAMEPAD_AXIS_LEFT_X);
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
    if (arcade.updatePicture()) rl->UpdateTexture(screenTexture_, arcade.picture().data());
    if (sound_) sound_->update(arcade);
    draw();
}

// The picture from the top-left corner at `scale`; in full screen, scaled to
// fit with its shape kept and centred. Then the frame rate, and the frame ends.
// In full screen the drawing area is the monitor's: raylib 5.0 keeps the
// window's size as the screen size there, but draws in the render size.
void ArcadeScreen::draw() {
    if (rl->IsWindowFullscreen()) {
        float width = static_cast<float>(rl->GetRenderWidth()), height = static_cast<float>(rl->GetRenderHeight());
        float fit = std::min(width / screenPictureWidth, height / screenPictureHeight);
        Vector2 at{(width - screenPictureWidth * fit) / 2, (height - screenPictureHeight * fit) / 2};
        rl->DrawTextureEx(screenTexture_, at, 0, fit, WHITE);
    } else {
        rl->DrawTextureEx(screenTexture_, Vector2{0, 0}, 0, scale_, WHITE);
    }
    if (settings.debug || settings.fps) rl->DrawFPS(0, 0);
    rl->EndDrawing();
    if (notifyFrames_ > 0 && --notifyFrames_ == 0) rl->SetWindowTitle(arcadeWindowTitle);
}

bool ArcadeScreen::paused() {
    if (rl->IsKeyPressed(KEY_F11)) rl->ToggleFullscreen();
    if (rl->IsKeyPressed(KEY_P)) paused_ = !paused_;
    return paused_;
}

Screen::Requests ArcadeScreen::requests() {
    return {rl->IsKeyPressed(KEY_F5), rl->IsKeyPressed(KEY_F9), rl->IsKeyDown(KEY_BACKSPACE)};
}

void ArcadeScreen::notify(const char* word) {
    rl->SetWindowTitle((std::string(arcadeWindowTitle) + " - " + word).c_str());
    notifyFrames_ = 60;
}

void ArcadeScreen::setStopped(bool stopped) {
    rl->SetWindowTitle(stopped ? (std::string(arcadeWindowTitle) + " - stopped").c_str() : arcadeWindowTitle);
    notifyFrames_ = 0;
}

void ArcadeScreen::showPaused() {
    beginFrame();
    if (sound_) sound_->silence();
    draw();
}

bool HeadlessScreen::closeRequested() { return closeSignalled(); }

void HeadlessScreen::present(Arcade& arcade) { arcade.updatePicture(); }

const WindowLibrary* windowLibrary(std::string& error) {
    // The table begins with its header (a standard-layout struct), so the header's address is the table's.
    return reinterpret_cast<const WindowLibrary*>(
        loadModule(windowModuleFile, windowModuleEntry, sizeof(WindowLibrary), windowModuleInterface, error));
}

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
void appendWord(std::vector<uint8_t>& bytes, uint32_t word) {
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<uint8_t>(word >> shift));
}

// A PNG chunk: its length, its type, its data and the CRC of type and data.
void appendChunk(std::vector<uint8_t>& bytes, const char (&type)[5], const uint8_t* data, size_t length) {
    appendWord(bytes, static_cast<uint32_t>(length));
    size_t from = bytes.size();
    bytes.insert(bytes.end(), type, type + 4);
    if (length != 0) bytes.insert(bytes.end(), data, data + length);
    uLong crc = ::crc32(0L, Z_NULL, 0);
    crc = ::crc32(crc, bytes.data() + from, static_cast<uInt>(bytes.size() - from));
    appendWord(bytes, static_cast<uint32_t>(crc));
}

// One row's bytes filtered the way that leaves the smallest sum of their
// magnitudes (as signed bytes), the choice libpng makes: none, Sub, Up,
// Average or Paeth, its type first.
void appendFilteredRow(std::vector<uint8_t>& filtered, const uint8_t* row, const uint8_t* above, size_t length) {
    constexpr size_t pixel = 3;
    auto predict = [&](int type, size_t i) -> uint8_t {
        int left = i >= pixel ? row[i - pixel] : 0, up = above != nullptr ? above[i] : 0;
        int upLeft = i >= pixel && above != nullptr ? above[i - pixel] : 0;
        switch (type) {
            case 1: return static_cast<uint8_t>(left);
            case 2: return static_cast<uint8_t>(up);
            case 3: return static_cast<uint8_t>((left + up) / 2);
            case 4: {
                int p = left + up - upLeft, pa = std::abs(p - left), pb = std::abs(p - up), pc = std::abs(p - upLeft);
                return static_cast<uint8_t>(pa <= pb && pa <= pc ? left : pb <= pc ? up : upLeft);
            }
            default: return 0;
        }
    };
    int best = 0;
    uint64_t bestSum = UINT64_MAX;
    for (int type = 0; type <= 4; ++type) {
        uint64_t sum = 0;
        for (size_t i = 0; i < length; ++i) {
            auto value = static_cast<int8_t>(static_cast<uint8_t>(row[i] - predict(type, i)));
            sum += static_cast<uint64_t>(value < 0 ? -value : value);
        }
        if (sum < bestSum) best = type, bestSum = sum;
    }
    filtered.push_back(static_cast<uint8_t>(best));
    for (size_t i = 0; i < length; ++i) filtered.push_back(static_cast<uint8_t>(row[i] - predict(best, i)));
}
}  // namespace

// The PNG is made with zlib alone (its deflate and CRC): the signature, the
// header (8-bit RGB, not interlaced), the filtered rows deflated in one IDAT,
// and the end.
std::string writeScreenshot(const std::string& path, const std::vector<Color>& pixels) {
    constexpr size_t width = screenPictureWidth, height = screenPictureHeight, rowBytes = width * 3;
    if (pixels.size() < width * height) return "the picture has " + std::to_string(pixels.size()) + " pixels, not " +
                                               std::to_string(width * height);
    std::vector<uint8_t> rgb(rowBytes * height);
    for (size_t i = 0; i < width * height; ++i) {
        rgb[i * 3] = pixels[i].r, rgb[i * 3 + 1] = pixels[i].g, rgb[i * 3 + 2] = pixels[i].b;
    }
    std::vector<uint8_t> filtered;
    filtered.reserve((rowBytes + 1) * height);
    for (size_t y = 0; y < height; ++y)
        appendFilteredRow(filtered, &rgb[y * rowBytes], y == 0 ? nullptr : &rgb[(y - 1) * rowBytes], rowBytes);
    uLongf deflatedSize = ::compressBound(static_cast<uLong>(filtered.size()));
    std::vector<uint8_t> deflated(deflatedSize);
    if (::compress2(deflated.data(), &deflatedSize, filtered.data(), static_cast<uLong>(filtered.size()),
                    Z_DEFAULT_COMPRESSION) != Z_OK)
        return "the PNG encoder failed";

    std::vector<uint8_t> encoded{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<uint8_t> header;
    appendWord(header, width);
    appendWord(header, height);
    header.insert(header.end(), {8, 2, 0, 0, 0});  // 8 bits, RGB, deflate, adaptive filters, no interlace
    appendChunk(encoded, "IHDR", header.data(), header.size());
    appendChunk(encoded, "IDAT", deflated.data(), deflatedSize);
    appendChunk(encoded, "IEND", nullptr, 0);
    return writeFileReplacing(path, encoded);
}
