#include "invaders.hpp"

#include <cstring>

// ---------------------------------------------------------------------------
// Ports

// Coin and start count once per press; fire and movement while held.
uint8_t ArcadeBoard::port1() const {
    uint8_t port1Bits = 0x08;
    uint8_t once = pressed();
    port1Bits |= once & keyCoin;
    if (twoPlayers) port1Bits |= once & keyStart2;
    port1Bits |= once & keyStart1;
    port1Bits |= inputs & (keyFire | keyLeft | keyRight);
    return port1Bits;
}

// The cabinet's switches; with two players on the upright cabinet the second
// player's controls are the same buttons as the first's.
uint8_t ArcadeBoard::port2() const {
    uint8_t port2Bits = port2Switches(switches);
    if (twoPlayers) port2Bits |= inputs & (keyFire | keyLeft | keyRight);
    return port2Bits;
}

void cpu::portsIN(uint8_t port) {
    switch (port) {
        case 1:
            regs["a"] = board != nullptr ? board->port1() : 0x08;
            break;
        case 2:
            regs["a"] = board != nullptr ? board->port2() : 0;
            break;
        case 3: {
            // An 8-bit window into the shift word, offset bits from its top. TARVOK's
            // own board reads the older byte high; the board as built, the newest.
            bool asBuilt = board != nullptr && board->shiftAsBuilt;
            uint16_t shiftWord = asBuilt ? static_cast<uint16_t>(shiftReg1 << 8 | shiftReg2)
                                         : static_cast<uint16_t>(shiftReg2 << 8 | shiftReg1);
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
            if (board != nullptr) board->sound.out3(regs["a"]);
            break;
        case 4:
            shiftReg2 = shiftReg1;
            shiftReg1 = regs["a"];
            break;
        case 5:
            if (board != nullptr) board->sound.out5(regs["a"]);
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
int cpu::runFrameEmulation(bool traced) {
    int totalCycles = 0;
    uint64_t executed = 0;
    totalCycles = runCycles<Model>(*this, totalCycles, 16500, executed, traced);
    executeInterrupt(1);
    totalCycles = runCycles<Model>(*this, totalCycles, 33000, executed, traced);
    executeInterrupt(2);
    if (board != nullptr) {
        board->instructions += executed;
        board->cycles += static_cast<uint64_t>(totalCycles);
    }
    return totalCycles;
}

template int cpu::runFrameEmulation<TarvokModel>(bool);
template int cpu::runFrameEmulation<Intel8080>(bool);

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
        for (int bit = 0; bit < 8; ++bit) table[value].pixel[bit] = (value >> bit & 1) != 0 ? pictureWhite : pictureBlack;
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
            bottom[-bit * screenPictureWidth] = (value >> bit & 1) != 0 ? overlayColourAt(255 - y - bit, x) : pictureBlack;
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
            m = transposeBits8x8(m);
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

