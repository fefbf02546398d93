// The part of raylib 5.0's API that TARVOK uses, for builds without raylib:
// app/raylib/raylib_sdl2.cpp provides these calls on SDL2. Where raylib itself
// is installed, its own raylib.h is used instead and this folder is not built.
#pragma once

#include <stdarg.h>

#include "color.hpp"  // Color, shared with the machine library

typedef struct Vector2 {
    float x, y;
} Vector2;

typedef struct Image {
    void* data;
    int width, height, mipmaps, format;
} Image;

typedef struct AudioStream {
    void* buffer;
    void* processor;
    unsigned int sampleRate, sampleSize, channels;
} AudioStream;

typedef void (*AudioCallback)(void* bufferData, unsigned int frames);

typedef struct Texture {
    unsigned int id;
    int width, height, mipmaps, format;
} Texture;
typedef Texture Texture2D;

#define CLITERAL(type) type
#define LIME CLITERAL(Color){0, 158, 47, 255}
#define ORANGE CLITERAL(Color){255, 161, 0, 255}
#define RED CLITERAL(Color){230, 41, 55, 255}
#define WHITE CLITERAL(Color){255, 255, 255, 255}
#define BLACK CLITERAL(Color){0, 0, 0, 255}
#define DARKGRAY CLITERAL(Color){80, 80, 80, 255}

enum { PIXELFORMAT_UNCOMPRESSED_R8G8B8A8 = 7 };

typedef enum {
    KEY_NULL = 0,
    KEY_SPACE = 32,
    KEY_TWO = 50,
    KEY_C = 67,
    KEY_P = 80,
    KEY_X = 88,
    KEY_ESCAPE = 256,
    KEY_BACKSPACE = 259,
    KEY_RIGHT = 262,
    KEY_LEFT = 263,
    KEY_F5 = 294,
    KEY_F9 = 298,
    KEY_F11 = 300,
} KeyboardKey;

// Gamepad buttons and axes as raylib 5.0 names them: the face buttons by
// where they sit (RIGHT_FACE_DOWN is A on an Xbox pad, cross on a PlayStation
// one), the D-pad as the left face, MIDDLE_LEFT Select/Back, MIDDLE_RIGHT Start.
typedef enum {
    GAMEPAD_BUTTON_UNKNOWN = 0,
    GAMEPAD_BUTTON_LEFT_FACE_UP,
    GAMEPAD_BUTTON_LEFT_FACE_RIGHT,
    GAMEPAD_BUTTON_LEFT_FACE_DOWN,
    GAMEPAD_BUTTON_LEFT_FACE_LEFT,
    GAMEPAD_BUTTON_RIGHT_FACE_UP,
    GAMEPAD_BUTTON_RIGHT_FACE_RIGHT,
    GAMEPAD_BUTTON_RIGHT_FACE_DOWN,
    GAMEPAD_BUTTON_RIGHT_FACE_LEFT,
    GAMEPAD_BUTTON_LEFT_TRIGGER_1,
    GAMEPAD_BUTTON_LEFT_TRIGGER_2,
    GAMEPAD_BUTTON_RIGHT_TRIGGER_1,
    GAMEPAD_BUTTON_RIGHT_TRIGGER_2,
    GAMEPAD_BUTTON_MIDDLE_LEFT,
    GAMEPAD_BUTTON_MIDDLE,
    GAMEPAD_BUTTON_MIDDLE_RIGHT,
    GAMEPAD_BUTTON_LEFT_THUMB,
    GAMEPAD_BUTTON_RIGHT_THUMB
} GamepadButton;

// Sticks from -1 (left, up) to 1 (right, down); triggers from -1 (released) to 1.
typedef enum {
    GAMEPAD_AXIS_LEFT_X = 0,
    GAMEPAD_AXIS_LEFT_Y = 1,
    GAMEPAD_AXIS_RIGHT_X = 2,
    GAMEPAD_AXIS_RIGHT_Y = 3,
    GAMEPAD_AXIS_LEFT_TRIGGER = 4,
    GAMEPAD_AXIS_RIGHT_TRIGGER = 5
} GamepadAxis;

typedef enum {
    LOG_ALL = 0,
    LOG_TRACE,
    LOG_DEBUG,
    LOG_INFO,
    LOG_WARNING,
    LOG_ERROR,
    LOG_FATAL,
    LOG_NONE
} TraceLogLevel;

typedef void (*TraceLogCallback)(int logLevel, const char* text, va_list args);

#ifdef __cplusplus
extern "C" {
#endif

void InitWindow(int width, int height, const char* title);
bool IsWindowReady(void);
bool WindowShouldClose(void);
void CloseWindow(void);
void SetTargetFPS(int fps);
int GetFPS(void);
void SetTraceLogCallback(TraceLogCallback callback);
void ToggleFullscreen(void);
bool IsWindowFullscreen(void);
void SetWindowTitle(const char* title);
int GetScreenWidth(void);
int GetScreenHeight(void);
int GetRenderWidth(void);
int GetRenderHeight(void);

void BeginDrawing(void);
void EndDrawing(void);
void ClearBackground(Color color);
void DrawFPS(int posX, int posY);

Image GenImageColor(int width, int height, Color color);
void UnloadImage(Image image);
Texture2D LoadTextureFromImage(Image image);
void UnloadTexture(Texture2D texture);
void UpdateTexture(Texture2D texture, const void* pixels);
void DrawTextureEx(Texture2D texture, Vector2 position, float rotation, float scale, Color tint);

bool IsKeyPressed(int key);
bool IsKeyDown(int key);

bool IsGamepadAvailable(int gamepad);
const char* GetGamepadName(int gamepad);
bool IsGamepadButtonDown(int gamepad, int button);
float GetGamepadAxisMovement(int gamepad, int axis);

void InitAudioDevice(void);
void CloseAudioDevice(void);
bool IsAudioDeviceReady(void);
AudioStream LoadAudioStream(unsigned int sampleRate, unsigned int sampleSize, unsigned int channels);
void UnloadAudioStream(AudioStream stream);
void SetAudioStreamBufferSizeDefault(int size);
void SetAudioStreamCallback(AudioStream stream, AudioCallback callback);
void PlayAudioStream(AudioStream stream);
void StopAudioStream(AudioStream stream);

#ifdef __cplusplus
}
#endif
