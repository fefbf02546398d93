// raylib's window, drawing, timing and keyboard calls, as TARVOK uses them,
// provided on SDL2 for machines without raylib.
//
// What it keeps of raylib's behaviour:
// - SetTargetFPS paces EndDrawing against absolute deadlines (vsync is not used:
//   it is unreliable under virtual X servers);
// - the keyboard is sampled once per frame, in EndDrawing; IsKeyPressed is true
//   in the one frame after a key went down; a key pressed and released within
//   one frame still counts as down for that frame, so short taps are not lost;
// - gamepads through SDL's game controller API, so every pad SDL knows is laid
//   out alike (Xbox names: A bottom, B right, Back, Start, shoulders, D-pad);
//   up to four, numbered in the order they were plugged in, with hot-plug: a
//   pad plugged in mid-game is read from the next frame, one pulled out
//   releases its buttons. Pads are read in the background too, as GLFW reads
//   them for raylib. Sampled once a frame, with the keyboard; a button pressed
//   and released within one frame still counts as down for that frame;
// - WindowShouldClose becomes true after ESC, the window's close button, or
//   SIGINT/SIGTERM (SDL turns those into a quit event);
// - DrawFPS draws "NN FPS" in raylib's colours with a small built-in font;
// - failures are reported through the trace-log callback, as raylib does.
#include <SDL.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "raylib.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int keyCount = 512;
constexpr int fpsHistory = 30;
constexpr int gamepadCount = 4;  // raylib's MAX_GAMEPADS
constexpr int gamepadButtonCount = GAMEPAD_BUTTON_RIGHT_THUMB + 1;
constexpr int gamepadAxisCount = GAMEPAD_AXIS_RIGHT_TRIGGER + 1;

struct Gamepad {
    SDL_GameController* controller = nullptr;  // none: the slot is free
    SDL_JoystickID id = -1;
    std::array<bool, gamepadButtonCount> down{};
    std::array<bool, gamepadButtonCount> pressed{};  // went down since the last frame began
    std::array<float, gamepadAxisCount> axes{};
};

struct Window {
    SDL_Window* window = nullptr;
    SDL_Renderer* renderer = nullptr;
    std::vector<SDL_Texture*> textures{nullptr};  // texture id → SDL texture; id 0 is no texture
    bool ready = false;
    bool shouldClose = false;

    std::array<bool, keyCount> down{};
    std::array<bool, keyCount> pressed{};
    bool gamepads = false;  // the game controller subsystem is up
    std::array<Gamepad, gamepadCount> pads{};

    bool fullscreen = false;
    int windowedX = 0, windowedY = 0, windowedWidth = 0, windowedHeight = 0;

    Clock::duration targetFrameTime{};
    Clock::time_point deadline{};
    Clock::time_point lastFrameEnd{};
    std::array<double, fpsHistory> frameTimes{};
    int frameIndex = 0;
};

Window state;
TraceLogCallback logCallback = nullptr;

void traceLog(int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    if (logCallback != nullptr) {
        logCallback(level, format, args);
    } else if (level >= LOG_WARNING) {
        std::vfprintf(stderr, format, args);
        std::fputc('\n', stderr);
    }
    va_end(args);
}

int raylibKey(SDL_Scancode code) {
    if (code >= SDL_SCANCODE_A && code <= SDL_SCANCODE_Z) return 'A' + (code - SDL_SCANCODE_A);
    if (code >= SDL_SCANCODE_1 && code <= SDL_SCANCODE_9) return '1' + (code - SDL_SCANCODE_1);
    switch (code) {
        case SDL_SCANCODE_0: return '0';
        case SDL_SCANCODE_SPACE: return KEY_SPACE;
        case SDL_SCANCODE_ESCAPE: return KEY_ESCAPE;
        case SDL_SCANCODE_RETURN: return 257;
        case SDL_SCANCODE_TAB: return 258;
        case SDL_SCANCODE_BACKSPACE: return KEY_BACKSPACE;
        case SDL_SCANCODE_RIGHT: return KEY_RIGHT;
        case SDL_SCANCODE_LEFT: return KEY_LEFT;
        case SDL_SCANCODE_DOWN: return 264;
        case SDL_SCANCODE_UP: return 265;
        case SDL_SCANCODE_F5: return KEY_F5;
        case SDL_SCANCODE_F9: return KEY_F9;
        case SDL_SCANCODE_F11: return KEY_F11;
        default: return KEY_NULL;
    }
}

// SDL's game controller button as raylib names it by its place on the pad.
int raylibButton(int button) {
    switch (button) {
        case SDL_CONTROLLER_BUTTON_A: return GAMEPAD_BUTTON_RIGHT_FACE_DOWN;
        case SDL_CONTROLLER_BUTTON_B: return GAMEPAD_BUTTON_RIGHT_FACE_RIGHT;
        case SDL_CONTROLLER_BUTTON_X: return GAMEPAD_BUTTON_RIGHT_FACE_LEFT;
        case SDL_CONTROLLER_BUTTON_Y: return GAMEPAD_BUTTON_RIGHT_FACE_UP;
        case SDL_CONTROLLER_BUTTON_BACK: return GAMEPAD_BUTTON_MIDDLE_LEFT;
        case SDL_CONTROLLER_BUTTON_GUIDE: return GAMEPAD_BUTTON_MIDDLE;
        case SDL_CONTROLLER_BUTTON_START: return GAMEPAD_BUTTON_MIDDLE_RIGHT;
        case SDL_CONTROLLER_BUTTON_LEFTSTICK: return GAMEPAD_BUTTON_LEFT_THUMB;
        case SDL_CONTROLLER_BUTTON_RIGHTSTICK: return GAMEPAD_BUTTON_RIGHT_THUMB;
        case SDL_CONTROLLER_BUTTON_LEFTSHOULDER: return GAMEPAD_BUTTON_LEFT_TRIGGER_1;
        case SDL_CONTROLLER_BUTTON_RIGHTSHOULDER: return GAMEPAD_BUTTON_RIGHT_TRIGGER_1;
        case SDL_CONTROLLER_BUTTON_DPAD_UP: return GAMEPAD_BUTTON_LEFT_FACE_UP;
        case SDL_CONTROLLER_BUTTON_DPAD_DOWN: return GAMEPAD_BUTTON_LEFT_FACE_DOWN;
        case SDL_CONTROLLER_BUTTON_DPAD_LEFT: return GAMEPAD_BUTTON_LEFT_FACE_LEFT;
        case SDL_CONTROLLER_BUTTON_DPAD_RIGHT: return GAMEPAD_BUTTON_LEFT_FACE_RIGHT;
        default: return GAMEPAD_BUTTON_UNKNOWN;
    }
}

Gamepad* padWithId(SDL_JoystickID id) {
    for (Gamepad& pad : state.pads)
        if (pad.controller != nullptr && pad.id == id) return &pad;
    return nullptr;
}

void setButton(Gamepad& pad, int button, bool down) {
    if (button == GAMEPAD_BUTTON_UNKNOWN) return;
    if (down && !pad.down[static_cast<size_t>(button)]) pad.pressed[static_cast<size_t>(button)] = true;
    pad.down[static_cast<size_t>(button)] = down;
}

// SDL's axis value (-32768..32767; triggers 0..32767) in raylib's units: sticks
// -1..1, triggers -1 (released) to 1, as GLFW gives them. A trigger past a tenth
// of its travel also counts as the button LEFT/RIGHT_TRIGGER_2.
void setAxis(Gamepad& pad, int axis, Sint16 value) {
    float v = std::max(-1.0f, static_cast<float>(value) / 32767.0f);
    switch (axis) {
        case SDL_CONTROLLER_AXIS_LEFTX: pad.axes[GAMEPAD_AXIS_LEFT_X] = v; break;
        case SDL_CONTROLLER_AXIS_LEFTY: pad.axes[GAMEPAD_AXIS_LEFT_Y] = v; break;
        case SDL_CONTROLLER_AXIS_RIGHTX: pad.axes[GAMEPAD_AXIS_RIGHT_X] = v; break;
        case SDL_CONTROLLER_AXIS_RIGHTY: pad.axes[GAMEPAD_AXIS_RIGHT_Y] = v; break;
        case SDL_CONTROLLER_AXIS_TRIGGERLEFT:
            pad.axes[GAMEPAD_AXIS_LEFT_TRIGGER] = v * 2 - 1;
            setButton(pad, GAMEPAD_BUTTON_LEFT_TRIGGER_2, v > 0.1f);
            break;
        case SDL_CONTROLLER_AXIS_TRIGGERRIGHT:
            pad.axes[GAMEPAD_AXIS_RIGHT_TRIGGER] = v * 2 - 1;
            setButton(pad, GAMEPAD_BUTTON_RIGHT_TRIGGER_2, v > 0.1f);
            break;
        default: break;
    }
}

// A pad plugged in (or there when the subsystem started) takes the first free slot.
void openPad(int deviceIndex) {
    SDL_JoystickID id = SDL_JoystickGetDeviceInstanceID(deviceIndex);
    if (id < 0 || padWithId(id) != nullptr) return;  // already open
    auto slot = std::find_if(state.pads.begin(), state.pads.end(), [](const Gamepad& p) { return p.controller == nullptr; });
    if (slot == state.pads.end()) return;  // four are in use
    SDL_GameController* controller = SDL_GameControllerOpen(deviceIndex);
    if (controller == nullptr) {
        traceLog(LOG_WARNING, "SDL: a gamepad was plugged in but could not be opened: %s", SDL_GetError());
        return;
    }
    *slot = Gamepad{};
    slot->controller = controller;
    slot->id = id;
    // The starting positions (a stick or trigger may rest off its centre).
    for (int axis = 0; axis < SDL_CONTROLLER_AXIS_MAX; ++axis)
        setAxis(*slot, axis, SDL_GameControllerGetAxis(controller, static_cast<SDL_GameControllerAxis>(axis)));
    for (int button = 0; button < SDL_CONTROLLER_BUTTON_MAX; ++button)
        if (SDL_GameControllerGetButton(controller, static_cast<SDL_GameControllerButton>(button)) != 0)
            setButton(*slot, raylibButton(button), true);
}

// A pad pulled out: its slot is free and nothing of it stays held.
void closePad(Gamepad& pad) {
    SDL_GameControllerClose(pad.controller);
    pad = Gamepad{};
}

void pollInput() {
    state.pressed.fill(false);
    for (Gamepad& pad : state.pads) pad.pressed.fill(false);
    SDL_Event event;
    while (SDL_PollEvent(&event) != 0) {
        switch (event.type) {
            case SDL_QUIT:
                state.shouldClose = true;
                break;
            case SDL_CONTROLLERDEVICEADDED:
                openPad(event.cdevice.which);
                break;
            case SDL_CONTROLLERDEVICEREMOVED:
                if (Gamepad* pad = padWithId(event.cdevice.which)) closePad(*pad);
                break;
            case SDL_CONTROLLERBUTTONDOWN:
            case SDL_CONTROLLERBUTTONUP:
                if (Gamepad* pad = padWithId(event.cbutton.which))
                    setButton(*pad, raylibButton(event.cbutton.button), event.type == SDL_CONTROLLERBUTTONDOWN);
                break;
            case SDL_CONTROLLERAXISMOTION:
                if (Gamepad* pad = padWithId(event.caxis.which)) setAxis(*pad, event.caxis.axis, event.caxis.value);
                break;
            case SDL_KEYDOWN:
            case SDL_KEYUP: {
                int key = raylibKey(event.key.keysym.scancode);
                if (key == KEY_NULL) break;
                bool isDown = event.type == SDL_KEYDOWN;
                if (isDown && event.key.repeat == 0) {
                    state.pressed[key] = true;
                    if (key == KEY_ESCAPE) state.shouldClose = true;
                }
                state.down[key] = isDown;
                break;
            }
            default:
                break;
        }
    }
}

// A 5 x 7 font, just the characters DrawFPS writes; bit 4 of a row is its left pixel.
struct Glyph {
    char c;
    std::array<unsigned char, 7> rows;
};
constexpr Glyph font[] = {
    {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}}, {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}}, {'3', {0x1E, 0x01, 0x01, 0x0E, 0x01, 0x01, 0x1E}},
    {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}}, {'5', {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}},
    {'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}}, {'7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}}, {'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}},
    {'F', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10}}, {'P', {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10}},
    {'S', {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E}},
};

// Draws text as raylib's DrawText does at font size 20: glyphs at twice their size.
void drawText(const char* text, int x, int y, Color color) {
    constexpr int pixel = 2;
    static std::array<SDL_Rect, 16 * 35> rects;  // up to 16 glyphs of at most 35 pixels: no allocation per frame
    int count = 0;
    for (const char* t = text; *t != '\0' && t - text < 16; ++t, x += 6 * pixel) {
        auto glyph = std::find_if(std::begin(font), std::end(font), [&](const Glyph& g) { return g.c == *t; });
        if (glyph == std::end(font)) continue;
        for (int row = 0; row < 7; ++row)
            for (int col = 0; col < 5; ++col)
                if ((glyph->rows[static_cast<size_t>(row)] >> (4 - col) & 1) != 0)
                    rects[static_cast<size_t>(count++)] = {x + col * pixel, y + (row + 1) * pixel, pixel, pixel};
    }
    SDL_SetRenderDrawColor(state.renderer, color.r, color.g, color.b, color.a);
    SDL_RenderFillRects(state.renderer, rects.data(), count);
}

}  // namespace

extern "C" {

void SetTraceLogCallback(TraceLogCallback callback) { logCallback = callback; }

void InitWindow(int width, int height, const char* title) {
    if (SDL_Init(SDL_INIT_VIDEO) != 0) {
        traceLog(LOG_WARNING, "SDL: failed to initialise video: %s", SDL_GetError());
        return;
    }
    // With no display, SDL falls back to drivers that show nothing; use them
    // only when asked for by name (SDL_VIDEODRIVER), as the tests do.
    const char* driver = SDL_GetCurrentVideoDriver();
    bool invisible = driver != nullptr && (std::strcmp(driver, "offscreen") == 0 || std::strcmp(driver, "dummy") == 0);
    if (invisible && SDL_getenv("SDL_VIDEODRIVER") == nullptr) {
        const char* display = SDL_getenv("DISPLAY");
        traceLog(LOG_WARNING, "no display found: DISPLAY is %s%s%s, and SDL could reach neither an X11 nor a Wayland display",
                 display != nullptr ? "\"" : "unset", display != nullptr ? display : "", display != nullptr ? "\"" : "");
        SDL_Quit();
        return;
    }
    state.window = SDL_CreateWindow(title, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, width, height, 0);
    if (state.window == nullptr) {
        traceLog(LOG_WARNING, "SDL: failed to create the window: %s", SDL_GetError());
        SDL_Quit();
        return;
    }
    state.renderer = SDL_CreateRenderer(state.window, -1, 0);
    if (state.renderer == nullptr) state.renderer = SDL_CreateRenderer(state.window, -1, SDL_RENDERER_SOFTWARE);
    if (state.renderer == nullptr) {
        traceLog(LOG_WARNING, "SDL: failed to create a renderer: %s", SDL_GetError());
        SDL_DestroyWindow(state.window);
        state.window = nullptr;
        SDL_Quit();
        return;
    }
    SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "nearest");  // raylib's default point filtering
    // Gamepads: SDL announces those already plugged in as it would a new one.
    // Without the subsystem the game still runs, on the keyboard.
    SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
    state.gamepads = SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) == 0;
    if (!state.gamepads) traceLog(LOG_INFO, "SDL: no gamepads: %s", SDL_GetError());
    state.ready = true;
    state.shouldClose = false;
    state.lastFrameEnd = state.deadline = Clock::now();
}

bool IsWindowReady(void) { return state.ready; }

// Full screen as a borderless window covering the display, the picture scaled
// by the caller. (SDL's own full-screen request needs a window manager to act
// on it; a bare X server, as under Xvfb, ignores it.)
void ToggleFullscreen(void) {
    if (state.window == nullptr) return;
    state.fullscreen = !state.fullscreen;
    if (state.fullscreen) {
        SDL_GetWindowPosition(state.window, &state.windowedX, &state.windowedY);
        SDL_GetWindowSize(state.window, &state.windowedWidth, &state.windowedHeight);
        SDL_Rect display{};
        if (SDL_GetDisplayBounds(SDL_GetWindowDisplayIndex(state.window), &display) != 0) {
            state.fullscreen = false;
            return;
        }
        SDL_SetWindowBordered(state.window, SDL_FALSE);
        SDL_SetWindowPosition(state.window, display.x, display.y);
        SDL_SetWindowSize(state.window, display.w, display.h);
        SDL_RaiseWindow(state.window);
    } else {
        SDL_SetWindowBordered(state.window, SDL_TRUE);
        SDL_SetWindowSize(state.window, state.windowedWidth, state.windowedHeight);
        SDL_SetWindowPosition(state.window, state.windowedX, state.windowedY);
    }
}

bool IsWindowFullscreen(void) { return state.fullscreen; }

void SetWindowTitle(const char* title) {
    if (state.window != nullptr) SDL_SetWindowTitle(state.window, title);
}

int GetScreenWidth(void) {
    int w = 0, h = 0;
    if (state.renderer != nullptr) SDL_GetRendererOutputSize(state.renderer, &w, &h);
    return w;
}

int GetScreenHeight(void) {
    int w = 0, h = 0;
    if (state.renderer != nullptr) SDL_GetRendererOutputSize(state.renderer, &w, &h);
    return h;
}

// The drawing area in pixels; the same as the screen here (no high-DPI scaling).
int GetRenderWidth(void) { return GetScreenWidth(); }
int GetRenderHeight(void) { return GetScreenHeight(); }

bool WindowShouldClose(void) { return !state.ready || state.shouldClose; }

void CloseWindow(void) {
    for (Gamepad& pad : state.pads)
        if (pad.controller != nullptr) closePad(pad);
    for (SDL_Texture* texture : state.textures)
        if (texture != nullptr) SDL_DestroyTexture(texture);
    if (state.renderer != nullptr) SDL_DestroyRenderer(state.renderer);
    if (state.window != nullptr) SDL_DestroyWindow(state.window);
    SDL_Quit();
    state = Window{};
}

void SetTargetFPS(int fps) {
    using namespace std::chrono;
    state.targetFrameTime = fps > 0 ? duration_cast<Clock::duration>(duration<double>(1.0 / fps)) : Clock::duration{};
    state.deadline = Clock::now();
}

// The mean frame time of the last 30 frames, as frames per second.
int GetFPS(void) {
    double total = 0;
    int counted = 0;
    for (double t : state.frameTimes)
        if (t > 0) total += t, ++counted;
    return counted == 0 || total <= 0 ? 0 : static_cast<int>(std::lround(counted / total));
}

void BeginDrawing(void) {}

void EndDrawing(void) {
    SDL_RenderPresent(state.renderer);
    if (state.targetFrameTime.count() > 0) {
        // Absolute deadlines keep the average rate exact; after a stall of more
        // than a frame, start afresh instead of racing to catch up.
        state.deadline += state.targetFrameTime;
        Clock::time_point now = Clock::now();
        if (now > state.deadline + state.targetFrameTime) state.deadline = now;
        else std::this_thread::sleep_until(state.deadline);
    }
    Clock::time_point end = Clock::now();
    state.frameTimes[static_cast<size_t>(state.frameIndex)] = std::chrono::duration<double>(end - state.lastFrameEnd).count();
    state.frameIndex = (state.frameIndex + 1) % fpsHistory;
    state.lastFrameEnd = end;
    pollInput();
}

void ClearBackground(Color color) {
    SDL_SetRenderDrawColor(state.renderer, color.r, color.g, color.b, color.a);
    SDL_RenderClear(state.renderer);
}

void DrawFPS(int posX, int posY) {
    int fps = GetFPS();
    Color color = fps >= 30 ? LIME : fps >= 15 ? ORANGE : RED;
    char text[32];
    std::snprintf(text, sizeof text, "%2i FPS", fps);
    drawText(text, posX, posY, color);
}

Image GenImageColor(int width, int height, Color color) {
    auto* pixels = static_cast<Color*>(std::malloc(sizeof(Color) * static_cast<size_t>(width) * static_cast<size_t>(height)));
    if (pixels != nullptr) std::fill_n(pixels, width * height, color);
    return Image{pixels, width, height, 1, PIXELFORMAT_UNCOMPRESSED_R8G8B8A8};
}

void UnloadImage(Image image) { std::free(image.data); }

Texture2D LoadTextureFromImage(Image image) {
    if (state.renderer == nullptr) return Texture2D{};
    SDL_Texture* texture = SDL_CreateTexture(state.renderer, SDL_PIXELFORMAT_RGBA32, SDL_TEXTUREACCESS_STREAMING,
                                             image.width, image.height);
    if (texture == nullptr) {
        traceLog(LOG_WARNING, "SDL: failed to create a texture: %s", SDL_GetError());
        return Texture2D{};
    }
    SDL_UpdateTexture(texture, nullptr, image.data, image.width * 4);
    state.textures.push_back(texture);
    return Texture2D{static_cast<unsigned>(state.textures.size() - 1), image.width, image.height, 1, image.format};
}

void UnloadTexture(Texture2D texture) {
    if (texture.id == 0 || texture.id >= state.textures.size()) return;
    SDL_DestroyTexture(state.textures[texture.id]);
    state.textures[texture.id] = nullptr;
}

void UpdateTexture(Texture2D texture, const void* pixels) {
    if (texture.id == 0 || texture.id >= state.textures.size()) return;
    SDL_UpdateTexture(state.textures[texture.id], nullptr, pixels, texture.width * 4);
}

void DrawTextureEx(Texture2D texture, Vector2 position, float rotation, float scale, Color tint) {
    if (texture.id == 0 || texture.id >= state.textures.size()) return;
    SDL_Texture* t = state.textures[texture.id];
    SDL_SetTextureColorMod(t, tint.r, tint.g, tint.b);
    SDL_SetTextureAlphaMod(t, tint.a);
    SDL_FRect to{position.x, position.y, texture.width * scale, texture.height * scale};
    SDL_RenderCopyExF(state.renderer, t, nullptr, &to, rotation, nullptr, SDL_FLIP_NONE);
}

bool IsKeyPressed(int key) { return key > 0 && key < keyCount && state.pressed[static_cast<size_t>(key)]; }

bool IsKeyDown(int key) {
    return key > 0 && key < keyCount && (state.down[static_cast<size_t>(key)] || state.pressed[static_cast<size_t>(key)]);
}

bool IsGamepadAvailable(int gamepad) {
    return gamepad >= 0 && gamepad < gamepadCount && state.pads[static_cast<size_t>(gamepad)].controller != nullptr;
}

const char* GetGamepadName(int gamepad) {
    if (!IsGamepadAvailable(gamepad)) return nullptr;
    return SDL_GameControllerName(state.pads[static_cast<size_t>(gamepad)].controller);
}

bool IsGamepadButtonDown(int gamepad, int button) {
    if (!IsGamepadAvailable(gamepad) || button <= GAMEPAD_BUTTON_UNKNOWN || button >= gamepadButtonCount) return false;
    const Gamepad& pad = state.pads[static_cast<size_t>(gamepad)];
    return pad.down[static_cast<size_t>(button)] || pad.pressed[static_cast<size_t>(button)];
}

float GetGamepadAxisMovement(int gamepad, int axis) {
    if (!IsGamepadAvailable(gamepad) || axis < 0 || axis >= gamepadAxisCount) return 0.0f;
    return state.pads[static_cast<size_t>(gamepad)].axes[static_cast<size_t>(axis)];
}

}  // extern "C"

// ---------------------------------------------------------------------------
// Audio: raylib's callback audio stream on an SDL audio device. One stream of
// mono 16-bit samples at the device's rate; the device's callback asks the
// stream's callback for each buffer (silence while it is stopped).

namespace {
struct Audio {
    SDL_AudioDeviceID device = 0;
    AudioCallback callback = nullptr;
    bool playing = false;
};
Audio audio;

void fill(void*, Uint8* stream, int bytes) {
    if (audio.playing && audio.callback != nullptr) audio.callback(stream, static_cast<unsigned>(bytes / 2));
    else std::memset(stream, 0, static_cast<size_t>(bytes));
}
}  // namespace

extern "C" {

void InitAudioDevice(void) {
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        traceLog(LOG_WARNING, "SDL: no audio: %s", SDL_GetError());
        return;
    }
    SDL_AudioSpec want{}, have{};
    want.freq = 44100;
    want.format = AUDIO_S16SYS;
    want.channels = 1;
    want.samples = 512;
    want.callback = fill;
    audio.device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (audio.device == 0) {
        traceLog(LOG_WARNING, "SDL: no audio device: %s", SDL_GetError());
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        return;
    }
    SDL_PauseAudioDevice(audio.device, 0);
}

bool IsAudioDeviceReady(void) { return audio.device != 0; }

void CloseAudioDevice(void) {
    if (audio.device != 0) {
        SDL_CloseAudioDevice(audio.device);
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
    }
    audio = Audio{};
}

AudioStream LoadAudioStream(unsigned int sampleRate, unsigned int sampleSize, unsigned int channels) {
    AudioStream stream{};
    if (audio.device == 0 || sampleRate != 44100 || sampleSize != 16 || channels != 1) return stream;
    stream.buffer = &audio;  // the one stream this layer has
    stream.sampleRate = sampleRate;
    stream.sampleSize = sampleSize;
    stream.channels = channels;
    return stream;
}

void UnloadAudioStream(AudioStream stream) {
    if (stream.buffer == nullptr) return;
    SDL_LockAudioDevice(audio.device);
    audio.callback = nullptr;
    audio.playing = false;
    SDL_UnlockAudioDevice(audio.device);
}

void SetAudioStreamBufferSizeDefault(int) {}  // SDL's buffer is set when the device opens

void SetAudioStreamCallback(AudioStream stream, AudioCallback callback) {
    if (stream.buffer == nullptr) return;
    SDL_LockAudioDevice(audio.device);
    audio.callback = callback;
    SDL_UnlockAudioDevice(audio.device);
}

void PlayAudioStream(AudioStream stream) {
    if (stream.buffer == nullptr) return;
    SDL_LockAudioDevice(audio.device);
    audio.playing = true;
    SDL_UnlockAudioDevice(audio.device);
}

void StopAudioStream(AudioStream stream) {
    if (stream.buffer == nullptr) return;
    SDL_LockAudioDevice(audio.device);
    audio.playing = false;
    SDL_UnlockAudioDevice(audio.device);
}

}  // extern "C"
