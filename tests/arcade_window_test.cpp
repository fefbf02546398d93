// The arcade through the window layer on SDL's dummy video driver (no display
// needed): keyboard sampling as the ports see it. The real game is played
// through the same frame code without a window in headless_test.cpp.
#include <SDL.h>

#include <cstdlib>

#include "invaders.hpp"
#include "screen.hpp"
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

    // A frame ends, and the next begins with the keys the window gives the board.
    void endFrame() {
        BeginDrawing();
        EndDrawing();
        board_.startFrame(screen_->keysDown());
    }

    uint8_t port1() {
        auto m = freshCpu();
        m->board = &board_;
        m->portsIN(1);
        return m->regs["a"];
    }

    std::unique_ptr<ArcadeScreen> screen_;
    ArcadeBoard board_;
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

}  // namespace
