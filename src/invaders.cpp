#include "invaders.hpp"

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "options.hpp"
#include "runs.hpp"
#include "runtime.hpp"

ArcadeBoard arcadeBoard;

void ArcadeBoard::startFrame() {
    ++frame;
    if (script != nullptr) {
        scriptDown = script->downIn(frame);
        scriptPressed = script->pressedIn(frame);
    }
}

// ---------------------------------------------------------------------------
// Ports

namespace {
// A player input: the keyboard's answer (when there is one) or the script's.
bool keyPressed(int key, uint8_t bit) {
    bool real = arcadeBoard.keyboard && IsKeyPressed(key);
    return real || (arcadeBoard.scriptPressed & bit) != 0;
}
bool keyDown(int key, uint8_t bit) {
    bool real = arcadeBoard.keyboard && IsKeyDown(key);
    return real || (arcadeBoard.scriptDown & bit) != 0;
}
}  // namespace

void cpu::portsIN(uint8_t port) {
    switch (port) {
        case 1: {
            // Coin and start count once per press; fire and movement while held.
            uint8_t port1Bits = 0x08;
            if (keyPressed(KEY_C, scriptCoin)) port1Bits |= 0x01;
            if (arcadeBoard.twoPlayers && keyPressed(KEY_TWO, scriptTwo)) port1Bits |= 0x02;
            if (keyPressed(KEY_X, scriptStart)) port1Bits |= 0x04;
            if (keyDown(KEY_SPACE, scriptFire)) port1Bits |= 0x10;
            if (keyDown(KEY_LEFT, scriptLeft)) port1Bits |= 0x20;
            if (keyDown(KEY_RIGHT, scriptRight)) port1Bits |= 0x40;
            regs["a"] = port1Bits;
            break;
        }
        case 2: {
            // The cabinet's switches; with two players on the upright cabinet the
            // second player's controls are the same buttons as the first's.
            uint8_t port2Bits = port2Switches(arcadeBoard.switches);
            if (arcadeBoard.twoPlayers) {
                if (keyDown(KEY_SPACE, scriptFire)) port2Bits |= 0x10;
                if (keyDown(KEY_LEFT, scriptLeft)) port2Bits |= 0x20;
                if (keyDown(KEY_RIGHT, scriptRight)) port2Bits |= 0x40;
            }
            regs["a"] = port2Bits;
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
        case 3:
            arcadeBoard.sound.out3(regs["a"]);
            break;
        case 4:
            shiftReg2 = shiftReg1;
            shiftReg1 = regs["a"];
            break;
        case 5:
            arcadeBoard.sound.out5(regs["a"]);
            break;
        default:
            break;
    }
}

// ---------------------------------------------------------------------------
// The frame

namespace {
// Runs instructions until the frame's cycle total reaches `limit`. On the exact
// 8080 a HLT idles until the interrupt at `limit`, and an EI just before the
// interrupt takes effect only after one more instruction.
template <class Model>
void runUntil(cpu& machine, int& totalCycles, int limit, uint64_t& executed) {
    while (totalCycles < limit) {
        totalCycles += machine.execute<Model>(), ++executed;
        if constexpr (Model::exact) {
            if (machine.opcode == 0x76 && totalCycles < limit) totalCycles = limit;
        }
    }
    if constexpr (Model::exact) {
        if (machine.opcode == 0xFB) totalCycles += machine.execute<Model>(), ++executed;
    }
}
}  // namespace

// 33,000 cycles with the mid-screen interrupt at 16,500 and the end-of-frame
// interrupt at 33,000. Cycles past 16,500 count toward the second half; what
// passes 33,000 is dropped. Returns the cycles run.
template <class Model>
int cpu::runFrameEmulation() {
    int totalCycles = 0;
    uint64_t executed = 0;
    runUntil<Model>(*this, totalCycles, 16500, executed);
    executeInterrupt(1);
    runUntil<Model>(*this, totalCycles, 33000, executed);
    executeInterrupt(2);
    arcadeBoard.instructions += executed;
    arcadeBoard.cycles += static_cast<uint64_t>(totalCycles);
    return totalCycles;
}

template int cpu::runFrameEmulation<TarvokModel>();
template int cpu::runFrameEmulation<Intel8080>();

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

// The frame, the same on every screen.
template <class Model>
void Screen::playFrame(cpu& machine) {
    beginFrame();
    arcadeBoard.startFrame();
    machine.runFrameEmulation<Model>();
    machine.updateScreenBuffer(pixelData_.data());
    if (arcadeBoard.colour) applyColourOverlay(pixelData_);
    present();
    out.flush();  // keep a trace flowing while the game runs
}

template void Screen::playFrame<TarvokModel>(cpu&);
template void Screen::playFrame<Intel8080>(cpu&);

// ---------------------------------------------------------------------------
// The run

namespace {
// What a game run leaves behind however it ends: the screenshot and the figures.
void finishGameRun(const Screen& screen, std::chrono::steady_clock::time_point start) {
    if (!longOptions.screenshot.empty()) {
        std::string failure = writeScreenshot(longOptions.screenshot, screen.pixels());
        if (!failure.empty()) std::fprintf(stderr, "tarvok: --screenshot: %s\n", failure.c_str());
    }
    if (longOptions.stats) {
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // The frame in progress when HLT or an unknown opcode ended the run counts too.
        std::fprintf(stderr, "tarvok: %llu frames, %llu instructions, %llu cycles, %.3f s, %.1f frames/s, %.1f MHz\n",
                     static_cast<unsigned long long>(arcadeBoard.frame),
                     static_cast<unsigned long long>(arcadeBoard.instructions),
                     static_cast<unsigned long long>(arcadeBoard.cycles), seconds,
                     seconds > 0 ? static_cast<double>(arcadeBoard.frame) / seconds : 0.0,
                     seconds > 0 ? static_cast<double>(arcadeBoard.cycles) / seconds / 1e6 : 0.0);
    }
}
}  // namespace

template <class Model>
void cpu::playSpaceInvaders() {
    interruptEnable = true;  // the first interrupt is taken even before the game's EI
    loadRom(runImagePath(invadersImage), invadersImage.loadAddress);

    arcadeBoard.switches = longOptions.switches;
    arcadeBoard.twoPlayers = longOptions.twoPlayers;
    arcadeBoard.colour = longOptions.colour;
    std::unique_ptr<Screen> screen;
    if (longOptions.headless) screen = std::make_unique<HeadlessScreen>();  // and no sound
    else screen = std::make_unique<ArcadeScreen>(settings.scale, longOptions.sound);
    arcadeBoard.keyboard = screen->hasKeyboard();
    arcadeBoard.script = longOptions.keys.items.empty() ? nullptr : &longOptions.keys;
    closeOnSignals();

    auto start = std::chrono::steady_clock::now();
    try {
        while (!screen->closeRequested()) {
            if (screen->paused()) {  // P: the picture stays, the emulation waits
                screen->showPaused();
                continue;
            }
            screen->playFrame<Model>(*this);
            if (arcadeBoard.frame == longOptions.frames) break;
        }
    } catch (const ProcessExit&) {
        out.flush();
        finishGameRun(*screen, start);
        throw;
    }
    out.flush();
    finishGameRun(*screen, start);
}

template void cpu::playSpaceInvaders<TarvokModel>();
template void cpu::playSpaceInvaders<Intel8080>();
