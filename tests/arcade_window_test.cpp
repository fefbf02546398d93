// The arcade through the window layer on SDL's dummy video driver (no display
// needed): keyboard sampling as the ports see it, and the real game ROM played
// for 600 frames through the same frame code the window runs.
#include <SDL.h>

#include <cstdlib>

#include "invaders.hpp"
#include "support.hpp"

namespace {

class DummyWindow : public ::testing::Test {
protected:
    static void SetUpTestSuite() { setenv("SDL_VIDEODRIVER", "dummy", 1); }

    void SetUp() override {
        screen_ = std::make_unique<ArcadeScreen>(1.0f);
        SetTargetFPS(0);  // run frames as fast as they come
    }
    void TearDown() override { screen_.reset(); }

    static void key(SDL_Scancode code, bool down) {
        SDL_Event event{};
        event.type = down ? SDL_KEYDOWN : SDL_KEYUP;
        event.key.state = down ? SDL_PRESSED : SDL_RELEASED;
        event.key.keysym.scancode = code;
        ASSERT_EQ(SDL_PushEvent(&event), 1);
    }

    static void endFrame() {
        BeginDrawing();
        EndDrawing();
    }

    static uint8_t port1() {
        auto m = freshCpu();
        m->portsIN(1);
        return m->regs["a"];
    }

    std::unique_ptr<ArcadeScreen> screen_;
};

TEST_F(DummyWindow, CreditAndStartCountOncePerPressFireAndMoveWhileHeld) {
    EXPECT_EQ(port1(), 0x08);
    key(SDL_SCANCODE_SPACE, true);
    key(SDL_SCANCODE_LEFT, true);
    endFrame();
    EXPECT_EQ(port1(), 0x38);
    key(SDL_SCANCODE_LEFT, false);
    key(SDL_SCANCODE_C, true);
    key(SDL_SCANCODE_RIGHT, true);
    key(SDL_SCANCODE_SPACE, false);
    endFrame();
    EXPECT_EQ(port1(), 0x49);
    EXPECT_EQ(port1(), 0x49) << "every read in the frame sees the press";
    endFrame();
    EXPECT_EQ(port1(), 0x48) << "C still held: no new press";
    key(SDL_SCANCODE_C, false);
    key(SDL_SCANCODE_RIGHT, false);
    key(SDL_SCANCODE_X, true);
    endFrame();
    EXPECT_EQ(port1(), 0x0C);
    endFrame();
    EXPECT_EQ(port1(), 0x08);
}

TEST_F(DummyWindow, ATapWithinOneFrameIsStillSeen) {
    key(SDL_SCANCODE_SPACE, true);
    key(SDL_SCANCODE_SPACE, false);
    key(SDL_SCANCODE_C, true);
    key(SDL_SCANCODE_C, false);
    endFrame();
    EXPECT_EQ(port1(), 0x19);
    endFrame();
    EXPECT_EQ(port1(), 0x08);
}

TEST_F(DummyWindow, EscapeClosesTheWindow) {
    endFrame();
    EXPECT_FALSE(WindowShouldClose());
    key(SDL_SCANCODE_ESCAPE, true);
    endFrame();
    EXPECT_TRUE(WindowShouldClose());
}

// Digests of the game's video memory and picture, taken from pictures checked by eye.
constexpr uint64_t kAttractVideo = 0x53d2a59deac89892;
constexpr uint64_t kAttractPicture = 0x848326be7aa2f395;
constexpr uint64_t kCreditVideo = 0xfc432fe4378baef3;

uint64_t digest(const uint8_t* bytes, size_t size) {
    uint64_t hash = 0xCBF29CE484222325u;  // FNV-1a
    for (size_t i = 0; i < size; ++i) hash = (hash ^ bytes[i]) * 0x100000001B3u;
    return hash;
}

// With TARVOK_DUMP_PICTURES=PREFIX set, writes the picture as PREFIX-NAME.ppm,
// to look at when a digest has to change.
void dumpPicture(const ArcadeScreen& screen, const char* name) {
    const char* prefix = std::getenv("TARVOK_DUMP_PICTURES");
    if (prefix == nullptr) return;
    std::string path = std::string(prefix) + "-" + name + ".ppm";
    FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr) << path;
    std::fprintf(file, "P6 %d %d 255\n", screenPictureWidth, screenPictureHeight);
    for (Color c : screen.pixels()) std::fwrite(&c, 1, 3, file);
    std::fclose(file);
}

uint64_t videoDigest(const cpu& m) { return digest(&m.memory[videoMemoryStart], 0x4000 - videoMemoryStart); }

uint64_t pictureDigest(const ArcadeScreen& screen) {
    return digest(reinterpret_cast<const uint8_t*>(screen.pixels().data()), screen.pixels().size() * sizeof(Color));
}

TEST_F(DummyWindow, RealGameAttractModeAndACredit) {
    REQUIRE_SHARED_ROM("invaders.rom");
    auto m = freshCpu();
    m->interruptEnable = true;
    CapturedOutput output;
    m->loadRom(sharedRom("invaders.rom").c_str(), 0);
    for (int frame = 0; frame < 600; ++frame) screen_->playFrame(*m);
    dumpPicture(*screen_, "attract");
    // Frame 600 of the attract mode: the score lines, "PLAY SPACE INVADERS", the
    // score advance table with its four invaders, "CREDIT 00" (checked by eye).
    EXPECT_EQ(videoDigest(*m), kAttractVideo) << std::hex << videoDigest(*m);
    EXPECT_EQ(pictureDigest(*screen_), kAttractPicture) << std::hex << pictureDigest(*screen_);

    key(SDL_SCANCODE_C, true);
    screen_->playFrame(*m);
    key(SDL_SCANCODE_C, false);
    for (int frame = 0; frame < 60; ++frame) screen_->playFrame(*m);
    dumpPicture(*screen_, "credit");
    EXPECT_EQ(m->memory[0x20EB], 0x01) << "the game's credit count";
    // "PUSH ONLY 1PLAYER BUTTON" and "CREDIT 01" (checked by eye).
    EXPECT_EQ(videoDigest(*m), kCreditVideo) << std::hex << videoDigest(*m);
    EXPECT_EQ(output.text(), "8192 bytes loaded into memory\n");
}

TEST_F(DummyWindow, RealGamePlayerMovesAndFires) {
    REQUIRE_SHARED_ROM("invaders.rom");
    auto m = freshCpu();
    m->interruptEnable = true;
    CapturedOutput output;
    m->loadRom(sharedRom("invaders.rom").c_str(), 0);
    auto frames = [&](int n) {
        for (int i = 0; i < n; ++i) screen_->playFrame(*m);
    };
    auto press = [&](SDL_Scancode code, int heldFrames) {
        key(code, true);
        frames(heldFrames);
        key(code, false);
        frames(1);
    };
    // The game's own variables: the cannon's x position and its shot's state.
    const uint16_t playerX = 0x201B, playerShot = 0x2025;
    frames(100);
    press(SDL_SCANCODE_C, 1);
    frames(30);
    press(SDL_SCANCODE_X, 1);
    frames(400);  // the rack is drawn and the cannon appears
    uint8_t start = m->memory[playerX];
    press(SDL_SCANCODE_RIGHT, 30);
    uint8_t right = m->memory[playerX];
    EXPECT_GT(right, start);
    press(SDL_SCANCODE_LEFT, 10);
    EXPECT_LT(m->memory[playerX], right);
    EXPECT_EQ(m->memory[playerShot], 0) << "no shot before Space";
    press(SDL_SCANCODE_SPACE, 2);
    EXPECT_NE(m->memory[playerShot], 0) << "Space fires";
}

}  // namespace
