// The window and its sound as the program calls them: raylib's API (raylib
// itself, or app/raylib on SDL2), reached through the table of the window
// module (tarvok-window.so), which alone links those libraries. Each member
// is the raylib function of the same name.
#pragma once

#include <cstdint>
#include <string>

#include "modules.hpp"
#include "raylib.h"

#define TARVOK_WINDOW_FUNCTIONS(F)                                                                        \
    F(InitWindow) F(IsWindowReady) F(WindowShouldClose) F(CloseWindow) F(SetTargetFPS) F(GetFPS)          \
    F(SetTraceLogCallback) F(ToggleFullscreen) F(IsWindowFullscreen) F(SetWindowTitle) F(GetScreenWidth) \
    F(GetScreenHeight) F(GetRenderWidth) F(GetRenderHeight) F(BeginDrawing) F(EndDrawing)                 \
    F(ClearBackground) F(DrawFPS) F(GenImageColor) F(UnloadImage) F(LoadTextureFromImage) F(UnloadTexture) \
    F(UpdateTexture) F(DrawTextureEx) F(IsKeyPressed) F(IsKeyDown) F(IsGamepadAvailable)                  \
    F(GetGamepadName) F(IsGamepadButtonDown) F(GetGamepadAxisMovement) F(InitAudioDevice)                 \
    F(CloseAudioDevice) F(IsAudioDeviceReady) F(LoadAudioStream) F(UnloadAudioStream)                      \
    F(SetAudioStreamBufferSizeDefault) F(SetAudioStreamCallback) F(PlayAudioStream) F(StopAudioStream)

struct WindowLibrary {
    ModuleHeader header;
#define TARVOK_WINDOW_MEMBER(name) decltype(&::name) name;
    TARVOK_WINDOW_FUNCTIONS(TARVOK_WINDOW_MEMBER)
#undef TARVOK_WINDOW_MEMBER
};

constexpr char windowModuleFile[] = "tarvok-window.so";
constexpr char windowModuleEntry[] = "tarvok_window_library";
constexpr uint32_t windowModuleInterface = 1;

// The window module's table, loaded on the first call; nullptr with `error`
// saying why when it is missing or will not do.
const WindowLibrary* windowLibrary(std::string& error);
