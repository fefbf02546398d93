#include "invaders.hpp"

#include <array>
#include <chrono>
#include <cstring>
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

// 33,000 cycles with the mid-screen interrupt at 16,500 and the end-of-frame
// interrupt at 33,000. Cycles past 16,500 count toward the second half; what
// passes 33,000 is dropped. Returns the cycles run.
template <class Model>
int cpu::runFrameEmulation() {
    int totalCycles = 0;
    uint64_t executed = 0;
    totalCycles = runCycles<Model>(*this, totalCycles, 16500, executed);
    executeInterrupt(1);
    totalCycles = runCycles<Model>(*this, totalCycles, 33000, executed);
    executeInterrupt(2);
    arcadeBoard.instructions += executed;
    arcadeBoard.cycles += static_cast<uint64_t>(totalCycles);
    return totalCycles;
}

template int cpu::runFrameEmulation<TarvokModel>();
template int cpu::runFrameEmulation<Intel8080>();

// Video memory holds the screen column by column from the bottom, 32 bytes a
// column, least significant bit lowest: the picture is it turned a quarter
// turn counter-clockwise. Each byte is eight pixels of one column, stacked
// upward from row 255 - 8 * (its place in the column).

namespace {
// The eight pixels of each byte value, white where a bit is set.
struct EightPixels {
    Color pixel[8];
};
const std::array<EightPixels, 256> whitePixels = [] {
    std::array<EightPixels, 256> table{};
    for (int value = 0; value < 256; ++value)
        for (int bit = 0; bit < 8; ++bit) table[value].pixel[bit] = (value >> bit & 1) != 0 ? WHITE : BLACK;
    return table;
}();

inline void drawVideoByte(int index, uint8_t value, Color* pixelData, bool colour) {
    int x = index / 32, y = index % 32 * 8;
    Color* bottom = pixelData + (255 - y) * screenPictureWidth + x;
    if (!colour) {
        const Color* eight = whitePixels[value].pixel;
        for (int bit = 0; bit < 8; ++bit) bottom[-bit * screenPictureWidth] = eight[bit];
    } else {
        for (int bit = 0; bit < 8; ++bit)
            bottom[-bit * screenPictureWidth] = (value >> bit & 1) != 0 ? overlayColourAt(255 - y - bit, x) : BLACK;
    }
}

// The whole picture, eight columns by eight rows at a time: the block's eight
// bytes (one per column) are turned into eight row masks by transposing the
// 8 x 8 bit matrix, and each row mask is written as eight pixels side by side.
void drawWholePicture(const uint8_t* video, Color* pixelData, bool colour) {
    for (int x0 = 0; x0 < screenPictureWidth; x0 += 8) {
        for (int yByte = 0; yByte < 32; ++yByte) {
            uint64_t m = 0;
            for (int k = 0; k < 8; ++k) m |= uint64_t{video[(x0 + k) * 32 + yByte]} << (8 * k);
            uint64_t t = (m ^ (m >> 7)) & 0x00AA00AA00AA00AAull;
            m ^= t ^ (t << 7);
            t = (m ^ (m >> 14)) & 0x0000CCCC0000CCCCull;
            m ^= t ^ (t << 14);
            t = (m ^ (m >> 28)) & 0x00000000F0F0F0F0ull;
            m ^= t ^ (t << 28);
            for (int bit = 0; bit < 8; ++bit) {
                int row = 255 - yByte * 8 - bit;
                auto mask = static_cast<uint8_t>(m >> (8 * bit));
                Color* line = pixelData + row * screenPictureWidth + x0;
                std::memcpy(line, whitePixels[mask].pixel, sizeof(EightPixels));
                if (colour)
                    for (int k = 0; k < 8; ++k)
                        if ((mask >> k & 1) != 0) line[k] = overlayColourAt(row, x0 + k);
            }
        }
    }
}
}  // namespace

void cpu::updateScreenBuffer(Color* pixelData) const {
    drawWholePicture(&memory[videoMemoryStart], pixelData, false);
}

// Compares video memory with what the picture shows eight bytes at a time and
// redraws only the bytes that differ, one column of eight pixels each. When
// most of it changed (and on the first frame, or a change of overlay) the
// whole picture is drawn instead, which is faster than byte by byte.
bool PictureConverter::update(const uint8_t* video, Color* pixelData, bool colour) {
    constexpr int manyWords = videoMemoryBytes / 8 / 4;  // a quarter of it changed: draw it whole
    int changedWords = 0;
    if (valid_ && colour == colour_) {
        for (int index = 0; index < videoMemoryBytes && changedWords <= manyWords; index += 8)
            changedWords += std::memcmp(video + index, shown_.data() + index, 8) != 0;
    }
    if (!valid_ || colour != colour_ || changedWords > manyWords) {
        drawWholePicture(video, pixelData, colour);
        std::memcpy(shown_.data(), video, videoMemoryBytes);
        valid_ = true;
        colour_ = colour;
        return true;
    }
    bool changed = changedWords > 0;
    for (int index = 0; index < videoMemoryBytes && changedWords > 0; index += 8) {
        if (std::memcmp(video + index, shown_.data() + index, 8) == 0) continue;
        --changedWords;
        for (int i = index; i < index + 8; ++i) {
            if (video[i] == shown_[static_cast<size_t>(i)]) continue;
            drawVideoByte(i, video[i], pixelData, colour);
            shown_[static_cast<size_t>(i)] = video[i];
        }
    }
    return changed;
}

// The frame, the same on every screen.
template <class Model>
void Screen::playFrame(cpu& machine) {
    beginFrame();
    arcadeBoard.startFrame();
    machine.runFrameEmulation<Model>();
    // = updateScreenBuffer, then the overlay
    present(converter_.update(&machine.memory[videoMemoryStart], pixelData_.data(), arcadeBoard.colour));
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
