// No heap allocation per frame once the game runs: counted through a
// replaced operator new, headless and in a window (SDL's dummy driver, with
// the frame rate drawn).
#include <cstdlib>
#include <new>

#include "invaders.hpp"
#include "screen.hpp"
#include "options.hpp"
#include "support.hpp"
#include "window_support.hpp"

namespace {
size_t allocations = 0;
}  // namespace

void* operator new(std::size_t size) {
    ++allocations;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

class Allocations : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(sharedRom("invaders.rom"))) GTEST_SKIP() << sharedRom("invaders.rom") << " is absent";
        ASSERT_TRUE(parseKeyScript("50:C,80:X,300-400:RIGHT,420:SPACE", script_, error_));
    }

    // Allocations made by `frames` frames after `warmUp` frames, as the game run plays them.
    size_t countOver(Arcade& machine, Screen& screen, int warmUp, int frames) {
        auto frame = [&] {
            screen.beginFrame();
            machine.runFrame(screen.keysDown() | script_.downIn(machine.frame() + 1));
            screen.present(machine);
        };
        for (int i = 0; i < warmUp; ++i) frame();
        size_t before = allocations;
        for (int i = 0; i < frames; ++i) frame();
        return allocations - before;
    }

    KeyScript script_;
    std::string error_;
};

TEST_F(Allocations, NoneInAHeadlessFrame) {
    ArcadeOptions options = ownModel();
    options.colour = true;
    auto machine = gameArcade(options);
    HeadlessScreen screen;
    EXPECT_EQ(countOver(*machine, screen, 10, 500), 0u);
}

TEST_F(Allocations, NoneInAWindowFrameWithTheFrameRateShown) {
#ifdef TARVOK_RAYLIB
    GTEST_SKIP() << "needs SDL's invisible dummy video driver; the SDL2 build runs it";
#endif
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    settings.fps = true;
    {
        auto machine = gameArcade();
        window();  // the module is loaded from the build's folder
        ArcadeScreen screen(1.0f);
        window().SetTargetFPS(0);
        EXPECT_EQ(countOver(*machine, screen, 10, 300), 0u);
    }
    settings = Settings{};
}

}  // namespace
