#include "invaders.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>

#include "runtime.hpp"

// ---------------------------------------------------------------------------
// Ports

void cpu::portsIN(uint8_t port) {
    switch (port) {
        case 1: {
            // Coin and start count once per press; fire and movement while held.
            uint8_t port1Bits = 0x08;
            if (IsKeyPressed(KEY_C)) port1Bits |= 0x01;
            if (IsKeyPressed(KEY_X)) port1Bits |= 0x04;
            if (IsKeyDown(KEY_SPACE)) port1Bits |= 0x10;
            if (IsKeyDown(KEY_LEFT)) port1Bits |= 0x20;
            if (IsKeyDown(KEY_RIGHT)) port1Bits |= 0x40;
            regs["a"] = port1Bits;
            break;
        }
        case 3: {
            // An 8-bit window into the shift word (older byte high), offset bits from its top.
            uint16_t shiftWord = static_cast<uint16_t>(shiftReg2 << 8 | shiftReg1);
            uint8_t count = static_cast<uint8_t>(8 - shiftOffset);
            regs["a"] = count >= 16 ? 0 : static_cast<uint8_t>(shiftWord >> count);
            break;
        }
        default:
            regs["a"] = 0;
            break;
    }
}

void cpu::portsOUT(uint8_t port) {
    switch (port) {
        case 2:
            shiftOffset = regs["a"] & 0x07;
            break;
        case 4:
            shiftReg2 = shiftReg1;
            shiftReg1 = regs["a"];
            break;
        default:
            break;
    }
}

// ---------------------------------------------------------------------------
// The frame

// 33,000 cycles with the mid-screen interrupt at 16,500 and the end-of-frame
// interrupt at 33,000. Cycles past 16,500 count toward the second half; what
// passes 33,000 is dropped. Returns the cycles run.
int cpu::runFrameEmulation() {
    int totalCycles = 0;
    while (totalCycles < 16500) totalCycles += executeInstruction();
    executeInterrupt(1);
    while (totalCycles < 33000) totalCycles += executeInstruction();
    executeInterrupt(2);
    return totalCycles;
}

// Video memory holds the screen column by column from the bottom, 32 bytes a
// column, least significant bit lowest: the picture is it turned a quarter turn
// counter-clockwise. Filled row by row so the picture is written in order.
void cpu::updateScreenBuffer(Color* pixelData) const {
    for (int row = 0; row < screenPictureHeight; ++row) {
        int y = 255 - row;
        const uint8_t* bytes = &memory[videoMemoryStart + y / 8];
        int bit = y % 8;
        Color* line = pixelData + row * screenPictureWidth;
        for (int x = 0; x < screenPictureWidth; ++x) {
            // Without a branch: all four channels 255 for a set bit, else only alpha.
            uint8_t lit = static_cast<uint8_t>(0 - (bytes[32 * x] >> bit & 1));
            line[x] = Color{lit, lit, lit, 255};
        }
    }
}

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

ArcadeScreen::ArcadeScreen(float scale) : scale_(scale) {
    WindowSize size = arcadeWindowSize(scale);
    SetTraceLogCallback(windowLog);
    windowOpeningMessages.clear();
    windowOpening = true;
    InitWindow(size.width, size.height, arcadeWindowTitle);
    windowOpening = false;
    if (!IsWindowReady()) {
        std::string reason = windowOpeningMessages.empty() ? "no reason given" : windowOpeningMessages;
        throw ProcessExit{2, "tarvok: could not open the game window: " + reason};
    }
    SetTargetFPS(60);
    screenImage_ = GenImageColor(screenPictureWidth, screenPictureHeight, BLACK);
    screenTexture_ = LoadTextureFromImage(screenImage_);
    pixelData_.resize(screenPictureWidth * screenPictureHeight);
}

ArcadeScreen::~ArcadeScreen() {
    UnloadImage(screenImage_);
    UnloadTexture(screenTexture_);
    CloseWindow();
}

void ArcadeScreen::playFrame(cpu& machine) {
    BeginDrawing();
    ClearBackground(BLACK);
    machine.runFrameEmulation();
    machine.updateScreenBuffer(pixelData_.data());
    UpdateTexture(screenTexture_, pixelData_.data());
    DrawTextureEx(screenTexture_, Vector2{0, 0}, 0, scale_, WHITE);
    if (settings.debug || settings.fps) DrawFPS(0, 0);
    EndDrawing();
    out.flush();  // keep a trace flowing while the game runs
}

void cpu::playSpaceInvaders() {
    interruptEnable = true;  // the first interrupt is taken even before the game's EI
    loadRom("roms/invaders/invaders.rom", 0x0000);
    ArcadeScreen screen(settings.scale);
    while (!WindowShouldClose()) screen.playFrame(*this);
}
