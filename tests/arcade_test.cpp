// The arcade board without a window: ports, shift register, the frame's cycle
// split and interrupts, the screen conversion, and the window size checks.
#include <cmath>
#include <limits>

#include "invaders.hpp"
#include "screen.hpp"
#include "support.hpp"

namespace {

// The accumulator starts at 0x5A, a value none of these tests expects back, so a port that leaves
// it untouched can't pass for one that reads zero.
uint8_t in(cpu& m, uint8_t port) {
    m.regs["a"] = 0x5A;
    m.portsIN(port);
    return m.regs["a"];
}

void outTo(cpu& m, uint8_t port, uint8_t value) {
    m.regs["a"] = value;
    m.portsOUT(port);
}

TEST(Ports, KeysWithNothingPressedReadBit3Only) {
    auto m = freshCpu();
    EXPECT_EQ(in(*m, 1), 0x08);
}

// The newest byte lands in shiftReg1 and pushes the previous one into shiftReg2. With 0xAB then
// 0xCD the word is 0xABCD, and offset 3 reads the eight bits starting three from the top: 0x58
// from 0xAB joined with 0x06 from 0xCD gives 0x5E.
TEST(Ports, ShiftRegisterReadsAWindowOfTheLastTwoBytes) {
    auto m = freshCpu();
    EXPECT_EQ(in(*m, 3), 0x00);
    outTo(*m, 4, 0xAB);
    outTo(*m, 4, 0xCD);
    EXPECT_EQ(m->shiftReg1, 0xCD);
    EXPECT_EQ(m->shiftReg2, 0xAB);
    for (auto [offset, window] : {std::pair{0, 0xAB}, {3, 0x5E}, {7, 0xE6}}) {
        outTo(*m, 2, static_cast<uint8_t>(offset));
        EXPECT_EQ(in(*m, 3), window) << offset;
        EXPECT_EQ(in(*m, 3), window) << "a second read is the same";
    }
    outTo(*m, 4, 0xEF);
    EXPECT_EQ(m->shiftReg1, 0xEF);
    EXPECT_EQ(m->shiftReg2, 0xCD);
}

// The window as TARVOK's own board reads it (older byte high) and as the board
// is built, under the exact machine (newest byte high).
TEST(Ports, ShiftRegisterWindowOnBothBoards) {
    // Swapping the bytes makes the word 0xCDAB, so offset 3 gives 0x68 | 0x05 = 0x6D where the
    // other order gives 0x5E.
    struct Case {
        int offset;
        uint8_t own, asBuilt;
    } cases[] = {{0, 0xAB, 0xCD}, {3, 0x5E, 0x6D}, {7, 0xE6, 0xD5}};
    for (bool asBuilt : {false, true}) {
        auto m = freshCpu();
        ArcadeBoard board;
        board.shiftAsBuilt = asBuilt;
        m->board = &board;
        outTo(*m, 4, 0xAB);
        outTo(*m, 4, 0xCD);
        for (const Case& c : cases) {
            outTo(*m, 2, static_cast<uint8_t>(c.offset));
            EXPECT_EQ(in(*m, 3), asBuilt ? c.asBuilt : c.own) << "offset " << c.offset << (asBuilt ? " as built" : "");
        }
    }
}

// Only the low three bits count: 0x0F becomes 7 and 0xF8 becomes 0.
TEST(Ports, OffsetKeepsThreeBits) {
    auto m = freshCpu();
    outTo(*m, 2, 0x0F);
    EXPECT_EQ(m->shiftOffset, 7);
    outTo(*m, 2, 0xF8);
    EXPECT_EQ(m->shiftOffset, 0);
}

// Port 2 can't store such offsets, so the field is set directly. The word is shifted right by 8 -
// offset, taken modulo 256: offset 8 shifts by 0 and gives 0xCD, 255 shifts by 9 and gives 0x55,
// and 200 shifts by 64, which leaves nothing.
TEST(Ports, OffsetsAboveSevenShiftModulo256) {
    auto m = freshCpu();
    m->shiftReg2 = 0xAB, m->shiftReg1 = 0xCD;
    for (auto [offset, window] : {std::pair{8, 0xCD}, {255, 0x55}, {200, 0x00}}) {
        m->shiftOffset = static_cast<uint8_t>(offset);
        EXPECT_EQ(in(*m, 3), window) << offset;
    }
}

// The register and offset are loaded with nonzero values first, so a stray write through another
// port would change the final tuple.
TEST(Ports, OtherPortsReadZeroAndIgnoreWrites) {
    auto m = freshCpu();
    outTo(*m, 4, 0x12);
    outTo(*m, 2, 0x03);
    for (uint8_t port : {0, 2, 4, 5, 255}) EXPECT_EQ(in(*m, port), 0x00) << int{port};
    for (uint8_t port : {0, 1, 3, 5, 6, 255}) outTo(*m, port, 0xFF);
    EXPECT_EQ(std::tuple(m->shiftReg1, m->shiftReg2, m->shiftOffset), std::tuple(0x12, 0, 3));
}

TEST(Frame, HalvesEndAtTheirLimitsAndDisabledInterruptsAreLost) {
    // All NOPs: the first half ends exactly at 16,500 cycles.
    auto m = freshCpu();
    m->sp = 0x2400;
    m->interruptEnable = true;
    EXPECT_EQ(m->runFrameEmulation(), 33000);
    EXPECT_EQ(m->memory[0x23FE] | m->memory[0x23FF] << 8, 16500 / 4);  // interrupt 1 pushed pc
    EXPECT_EQ(m->sp, 0x23FE);                                         // interrupt 2 was lost: no EI
    // The second half also runs 4,125 NOPs, now from the restart address, so entering the
    // interrupt adds no cycles to the count.
    EXPECT_EQ(m->pc, 0x0008 + 16500 / 4);
    EXPECT_FALSE(m->interruptEnable);
}

// The 6 cycles of overshoot shorten the second half, which needs only 16,494 more to reach 33,000.
// Were the count restarted at each half, it would run 2,358 instructions again and the frame would
// total 33,012.
TEST(Frame, CyclesPastTheFirstLimitCountTowardTheSecondHalf) {
    // All 7-cycle MOV A,M: 2,358 instructions reach 16,506; 2,357 more reach 33,005.
    auto m = freshCpu();
    m->memory.fill(0x7E);
    m->sp = 0x2400;
    m->interruptEnable = true;
    EXPECT_EQ(m->runFrameEmulation(), 33005);
    EXPECT_EQ(m->memory[0x23FE] | m->memory[0x23FF] << 8, 2358);
    EXPECT_EQ(m->pc, 0x0008 + 2357);
}

TEST(Frame, EndOfFrameInterruptEntersAtSixteen) {
    // The first half re-enables interrupts from the restart at 0x0008.
    auto m = freshCpu();
    m->sp = 0x2400;
    poke(*m, 0x0008, {0xFB});  // EI
    m->interruptEnable = true;
    m->runFrameEmulation();
    EXPECT_EQ(m->pc, 0x0010);
    EXPECT_EQ(m->sp, 0x23FC);
    // EI takes 4 of the second half's cycles and 4,124 NOPs follow from 0x0009, so the second push
    // holds 0x1025.
    EXPECT_EQ(m->memory[0x23FC] | m->memory[0x23FD] << 8, 0x0009 + (16500 - 4) / 4);
}

// The fill colour is neither black nor white, so a pixel the conversion skips fails both checks
// below.
std::vector<Color> pictureOf(const cpu& m) {
    std::vector<Color> pixels(screenPictureWidth * screenPictureHeight, Color{1, 2, 3, 4});
    m.updateScreenBuffer(pixels.data());
    return pixels;
}

bool isWhite(Color c) { return c.r == 255 && c.g == 255 && c.b == 255 && c.a == 255; }
bool isBlack(Color c) { return c.r == 0 && c.g == 0 && c.b == 0 && c.a == 255; }

// Each column is 32 bytes, stored from the bottom of the picture up with bit 0 lowest. Address
// 0x2421 is offset 33, so column 1, byte 1; its bit 2 falls on row 255 - 8 - 2 = 245.
TEST(Screen, VideoMemoryTurnedAQuarterCounterClockwise) {
    struct Case {
        uint16_t address;
        uint8_t value;
        int column, row;
    } cases[] = {{0x2400, 0x01, 0, 255}, {0x241F, 0x80, 0, 0}, {0x3FFF, 0x80, 223, 0}, {0x2421, 0x04, 1, 245}};
    for (const Case& c : cases) {
        auto m = freshCpu();
        m->memory[c.address] = c.value;
        auto pixels = pictureOf(*m);
        for (int i = 0; i < static_cast<int>(pixels.size()); ++i) {
            bool expectedWhite = i == c.row * screenPictureWidth + c.column;
            ASSERT_TRUE(expectedWhite ? isWhite(pixels[static_cast<size_t>(i)]) : isBlack(pixels[static_cast<size_t>(i)]))
                << std::hex << c.address << " pixel " << std::dec << i;
        }
    }
}

// A change of exactly one 8-byte word of video memory, anywhere in it, is a
// change of the picture: the window uploads it.
TEST(Screen, OneChangedWordIsAChangedPicture) {
    std::array<uint8_t, videoMemoryBytes> video{};
    std::vector<Color> picture(screenPictureWidth * screenPictureHeight);
    PictureConverter converter;
    // The first update gives the converter a picture to compare with, so the results below reflect
    // only the flipped bit.
    converter.update(video.data(), picture.data(), false);
    for (int word : {0, 1, videoMemoryBytes / 8 / 2, videoMemoryBytes / 8 - 1}) {
        // Only the word's last byte changes, which a comparison of less than the full word would
        // miss.
        video[static_cast<size_t>(word * 8 + 7)] ^= 0x80;
        EXPECT_TRUE(converter.update(video.data(), picture.data(), false)) << "word " << word;
        EXPECT_FALSE(converter.update(video.data(), picture.data(), false)) << "word " << word << " again";
    }
}

// Memory on both sides of the video range is all ones, so reading one byte too early or too late
// would light pixels.
TEST(Screen, ReadsOnlyVideoMemory) {
    auto m = freshCpu();
    m->memory.fill(0xFF);
    for (int a = 0x2400; a < 0x4000; ++a) m->memory[static_cast<size_t>(a)] = 0;
    for (Color c : pictureOf(*m)) ASSERT_TRUE(isBlack(c));
}

// Fractions are dropped, not rounded: 224 x 2.7 = 604.8 gives 604. Scale 64 puts the height
// exactly at the 16,384 limit.
TEST(WindowSize, ScaleGivesTruncatedSides) {
    struct Case {
        float scale;
        int width, height;
    } cases[] = {{2.0f, 448, 512}, {2.7f, 604, 691}, {1.3f, 291, 332}, {1.0f, 224, 256}, {64.0f, 14336, 16384},
                 {0.01f, 2, 2}};
    for (const Case& c : cases) {
        WindowSize size = arcadeWindowSize(c.scale);
        EXPECT_EQ(size.width, c.width) << c.scale;
        EXPECT_EQ(size.height, c.height) << c.scale;
    }
}

TEST(WindowSize, ScalesThatGiveNoWindowEndTheRun) {
    const float inf = std::numeric_limits<float>::infinity();
    for (float scale : {0.0f, -0.0f, -1.0f, 0.004f, 64.004f, 1e30f, inf, -inf, std::nanf("")}) {
        try {
            arcadeWindowSize(scale);
            // ADD_FAILURE records the failure without returning, so the remaining scales are still
            // tried.
            ADD_FAILURE() << "scale " << scale << " must be refused";
        } catch (const ProcessExit& exit) {
            EXPECT_EQ(exit.status, 2);
            EXPECT_NE(exit.message.find("scale"), std::string::npos);
        }
    }
}

TEST(WindowSize, MessageNamesTheScaleAndTheSize) {
    try {
        arcadeWindowSize(0.0f);
        FAIL();
    } catch (const ProcessExit& exit) {
        EXPECT_EQ(exit.message,
                  "tarvok: scale 0 gives a window of 0 x 0 pixels; its width and height must each be 1 to 16384 pixels");
    }
}

}  // namespace
