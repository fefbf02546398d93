// The arcade through the window layer on SDL's dummy video driver (no display
// needed): keyboard and gamepad sampling as the ports see it, the gamepad a
// virtual game controller plugged in and pulled out mid-run. The real game is
// played through the same frame code without a window in headless_test.cpp.
#include <SDL.h>

#include <cstdlib>
#include <thread>
#include <fstream>
#include <filesystem>
#include <cstring>
#include <chrono>
#include <algorithm>
#include <string>
#include <vector>

#include "invaders.hpp"
#include "mixer.hpp"
#include "screen.hpp"
#include "support.hpp"
#include "window_support.hpp"

namespace {

class DummyWindow : public ::testing::Test {
protected:
    static void SetUpTestSuite() { setenv("SDL_VIDEODRIVER", "dummy", 1); }

    void SetUp() override {
        window();  // the module is loaded from the build's folder
        screen_ = std::make_unique<ArcadeScreen>(1.0f);
        window().SetTargetFPS(0);  // run frames as fast as they come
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
        window().BeginDrawing();
        window().EndDrawing();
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

// A virtual game controller with SDL's standard pad layout (its buttons and
// axes numbered as SDL_GameControllerButton and SDL_GameControllerAxis),
// plugged in by the constructor, pulled out by unplug() or the destructor.
class VirtualPad {
public:
    VirtualPad() {
        int index = SDL_JoystickAttachVirtual(SDL_JOYSTICK_TYPE_GAMECONTROLLER, SDL_CONTROLLER_AXIS_MAX,
                                              SDL_CONTROLLER_BUTTON_MAX, 0);
        if (index < 0) throw std::runtime_error(std::string("no virtual game controller: ") + SDL_GetError());
        joystick_ = SDL_JoystickOpen(index);  // the setters act on an open joystick
        if (joystick_ == nullptr) throw std::runtime_error(std::string("cannot open it: ") + SDL_GetError());
        id_ = SDL_JoystickInstanceID(joystick_);
    }
    ~VirtualPad() { unplug(); }
    VirtualPad(const VirtualPad&) = delete;
    VirtualPad& operator=(const VirtualPad&) = delete;

    void button(SDL_GameControllerButton b, bool down) {
        ASSERT_EQ(SDL_JoystickSetVirtualButton(joystick_, b, down ? SDL_PRESSED : SDL_RELEASED), 0) << SDL_GetError();
    }
    void axis(SDL_GameControllerAxis a, Sint16 value) {
        ASSERT_EQ(SDL_JoystickSetVirtualAxis(joystick_, a, value), 0) << SDL_GetError();
    }
    // A button's press and release within one frame, as events of this pad.
    void tap(SDL_GameControllerButton b) {
        for (Uint32 type : {SDL_CONTROLLERBUTTONDOWN, SDL_CONTROLLERBUTTONUP}) {
            SDL_Event event{};
            event.type = type;
            event.cbutton.which = id_;
            event.cbutton.button = static_cast<Uint8>(b);
            event.cbutton.state = type == SDL_CONTROLLERBUTTONDOWN ? SDL_PRESSED : SDL_RELEASED;
            ASSERT_EQ(SDL_PushEvent(&event), 1);
        }
    }
    SDL_JoystickID id() const { return id_; }
    void unplug() {
        if (joystick_ == nullptr) return;
        SDL_JoystickClose(joystick_);
        joystick_ = nullptr;
        for (int i = 0; i < SDL_NumJoysticks(); ++i)
            if (SDL_JoystickGetDeviceInstanceID(i) == id_) SDL_JoystickDetachVirtual(i);
    }

private:
    SDL_Joystick* joystick_ = nullptr;
    SDL_JoystickID id_ = -1;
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
    EXPECT_FALSE(window().WindowShouldClose());
    key(SDL_SCANCODE_ESCAPE, true);
    endFrame();
    EXPECT_TRUE(window().WindowShouldClose());
}

// The pad as frontends lay it out for this game: Back (Select) coin, Start
// one-player start, the left shoulder two-player start, A and B (the lower and
// the right face buttons) fire, the D-pad moves; the other buttons do nothing.
TEST_F(DummyWindow, GamepadButtonsAreTheCabinetsControls) {
    EXPECT_FALSE(window().IsGamepadAvailable(0));
    endFrame();
    VirtualPad pad;  // plugged in while the game runs
    board_.twoPlayers = true;
    struct Case {
        SDL_GameControllerButton button;
        uint8_t port1;
    } cases[] = {
        {SDL_CONTROLLER_BUTTON_BACK, 0x09},        {SDL_CONTROLLER_BUTTON_START, 0x0C},
        {SDL_CONTROLLER_BUTTON_LEFTSHOULDER, 0x0A}, {SDL_CONTROLLER_BUTTON_A, 0x18},
        {SDL_CONTROLLER_BUTTON_B, 0x18},           {SDL_CONTROLLER_BUTTON_DPAD_LEFT, 0x28},
        {SDL_CONTROLLER_BUTTON_DPAD_RIGHT, 0x48},  {SDL_CONTROLLER_BUTTON_X, 0x08},
        {SDL_CONTROLLER_BUTTON_Y, 0x08},           {SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, 0x08},
        {SDL_CONTROLLER_BUTTON_DPAD_UP, 0x08},     {SDL_CONTROLLER_BUTTON_DPAD_DOWN, 0x08},
        {SDL_CONTROLLER_BUTTON_GUIDE, 0x08},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(SDL_GameControllerGetStringForButton(c.button));
        pad.button(c.button, true);
        endFrame();
        EXPECT_TRUE(window().IsGamepadAvailable(0));
        EXPECT_EQ(port1(), c.port1);
        endFrame();
        uint8_t held = c.port1 & 0x07 ? 0x08 : c.port1;  // coin and starts count once per press
        EXPECT_EQ(port1(), held) << "held";
        pad.button(c.button, false);
        endFrame();
        EXPECT_EQ(port1(), 0x08) << "released";
    }
    pad.tap(SDL_CONTROLLER_BUTTON_A);
    endFrame();
    EXPECT_EQ(port1(), 0x18) << "a press and release within one frame is still seen";
    endFrame();
    EXPECT_EQ(port1(), 0x08);
}

// The left stick's x axis moves once it leans past the dead zone (a quarter of
// its travel) either way; its y axis and the right stick do nothing.
TEST_F(DummyWindow, TheLeftStickMovesPastItsDeadZone) {
    VirtualPad pad;
    constexpr int quarter = 32767 / 4;  // the number itself: a quarter of the stick's travel
    struct Case {
        SDL_GameControllerAxis axis;
        int value;
        uint8_t port1;
    } cases[] = {
        {SDL_CONTROLLER_AXIS_LEFTX, -32768, 0x28},       {SDL_CONTROLLER_AXIS_LEFTX, -quarter - 300, 0x28},
        {SDL_CONTROLLER_AXIS_LEFTX, -quarter + 300, 0x08}, {SDL_CONTROLLER_AXIS_LEFTX, 0, 0x08},
        {SDL_CONTROLLER_AXIS_LEFTX, quarter - 300, 0x08},  {SDL_CONTROLLER_AXIS_LEFTX, quarter + 300, 0x48},
        {SDL_CONTROLLER_AXIS_LEFTX, 32767, 0x48},        {SDL_CONTROLLER_AXIS_LEFTY, 32767, 0x08},
        {SDL_CONTROLLER_AXIS_LEFTY, -32768, 0x08},       {SDL_CONTROLLER_AXIS_RIGHTX, 32767, 0x08},
        {SDL_CONTROLLER_AXIS_RIGHTX, -32768, 0x08},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(SDL_GameControllerGetStringForAxis(c.axis)) + " " + std::to_string(c.value));
        pad.axis(c.axis, static_cast<Sint16>(c.value));
        endFrame();
        EXPECT_EQ(port1(), c.port1);
        pad.axis(c.axis, 0);
        endFrame();
        EXPECT_EQ(port1(), 0x08) << "centred";
    }
}

// Keyboard and pad add up; a pad pulled out while its buttons are held lets
// them go, and the next one plugged in is the first gamepad again.
TEST_F(DummyWindow, KeysAndPadCombineAndAPadPulledOutLetsGo) {
    auto pad = std::make_unique<VirtualPad>();
    key(SDL_SCANCODE_LEFT, true);
    pad->button(SDL_CONTROLLER_BUTTON_A, true);
    endFrame();
    EXPECT_EQ(port1(), 0x38) << "Left on the keyboard, fire on the pad";
    key(SDL_SCANCODE_LEFT, false);
    pad->button(SDL_CONTROLLER_BUTTON_DPAD_RIGHT, true);
    pad->axis(SDL_CONTROLLER_AXIS_LEFTX, -32768);
    endFrame();
    EXPECT_EQ(port1(), 0x78) << "D-pad right and the stick left, both held";
    pad->unplug();
    endFrame();
    EXPECT_FALSE(window().IsGamepadAvailable(0));
    EXPECT_EQ(port1(), 0x08) << "nothing stays held";
    key(SDL_SCANCODE_SPACE, true);
    endFrame();
    EXPECT_EQ(port1(), 0x18) << "the keyboard still plays";
    key(SDL_SCANCODE_SPACE, false);
    pad = std::make_unique<VirtualPad>();
    pad->button(SDL_CONTROLLER_BUTTON_START, true);
    endFrame();
    EXPECT_TRUE(window().IsGamepadAvailable(0));
    EXPECT_EQ(port1(), 0x0C) << "a pad plugged in again plays at once";
}

// Four gamepads are all the window keeps: a fifth plugged in while four are
// open is ignored (never opened, nothing of it kept past the four slots: the
// window's own state stays as it was), and the first pad still plays.
TEST_F(DummyWindow, AFifthGamepadIsIgnored) {
    std::vector<std::unique_ptr<VirtualPad>> pads;
    for (int n = 0; n < 4; ++n) pads.push_back(std::make_unique<VirtualPad>());
    endFrame();
    for (int n = 0; n < 4; ++n) EXPECT_TRUE(window().IsGamepadAvailable(n)) << n;
    const bool fullscreen = window().IsWindowFullscreen();
    const int width = window().GetScreenWidth(), height = window().GetScreenHeight();
    auto fifth = std::make_unique<VirtualPad>();
    fifth->button(SDL_CONTROLLER_BUTTON_START, true);
    fifth->axis(SDL_CONTROLLER_AXIS_LEFTX, -32768);
    endFrame();
    EXPECT_EQ(SDL_GameControllerFromInstanceID(fifth->id()), nullptr) << "the fifth pad was never opened";
    EXPECT_FALSE(window().IsGamepadAvailable(4));
    EXPECT_EQ(window().IsWindowFullscreen(), fullscreen);
    EXPECT_EQ(window().GetScreenWidth(), width);
    EXPECT_EQ(window().GetScreenHeight(), height);
    EXPECT_EQ(port1(), 0x08) << "nothing of the fifth pad is held";
    pads[0]->button(SDL_CONTROLLER_BUTTON_A, true);
    endFrame();
    EXPECT_EQ(port1(), 0x18) << "the first pad plays";
    pads[0]->button(SDL_CONTROLLER_BUTTON_A, false);
    fifth->unplug();
    endFrame();
    for (int n = 0; n < 4; ++n) EXPECT_TRUE(window().IsGamepadAvailable(n)) << n << " after the fifth was pulled out";
    EXPECT_EQ(port1(), 0x08);
}

// The window's sound through SDL's disk audio driver, which writes what the
// device plays to a file, in real time: when the window closes while a sound
// plays (here the saucer's, which never ends by itself), the device plays the
// whole fade-out (SoundMixer::fadeSamples samples down to zero) before it
// closes, not a part of it. What it wrote is exactly the mixer's stream: the
// silence before the sound began, the sound, its fade, then silence.
TEST(WindowSound, TheWholeFadeOutIsPlayedBeforeTheDeviceCloses) {
    ScratchRomTree scratch;
    const std::filesystem::path file = scratch.path() / "audio.raw";
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", file.c_str(), 1);
    window();  // the module is loaded from the build's folder
    auto screen = std::make_unique<ArcadeScreen>(1.0f, true);
    unsetenv("SDL_AUDIODRIVER");
    unsetenv("SDL_DISKAUDIOFILE");
    SoundMixer* mixer = screen->mixer();
    ASSERT_NE(mixer, nullptr) << "the disk audio device opened";
    const SoundMixer::Voice saucer{static_cast<int>(SoundId::saucer), 0, -1, true};
    mixer->setVoices({saucer});
    auto played = [&file] {
        std::ifstream in(file, std::ios::binary);
        std::string raw((std::istreambuf_iterator<char>(in)), {});
        std::vector<int16_t> samples(raw.size() / 2);
        if (!samples.empty()) std::memcpy(samples.data(), raw.data(), samples.size() * 2);  // an empty file: no bytes, and no pointer to copy to
        return samples;
    };
    // Until the device has played a tenth of a second of the saucer (a generous deadline).
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto heard = [&played] {
        std::vector<int16_t> s = played();
        return std::count_if(s.begin(), s.end(), [](int16_t v) { return v != 0; });
    };
    while (heard() < 4410) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the device played no sound";
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    screen.reset();
    std::vector<int16_t> samples = played();

    // The stream the mixer makes from this voice, without and with the fade.
    SoundMixer reference;
    reference.setVoices({saucer});
    std::vector<int16_t> steady(samples.size());
    reference.mix(steady.data(), static_cast<int>(steady.size()));
    auto firstSound = [](const std::vector<int16_t>& s) {
        return static_cast<size_t>(std::find_if(s.begin(), s.end(), [](int16_t v) { return v != 0; }) - s.begin());
    };
    const size_t silenceBefore = firstSound(samples) - firstSound(steady);
    size_t same = 0;  // samples of the saucer as it plays on (the fade's first sample is at full loudness too)
    while (silenceBefore + same < samples.size() && samples[silenceBefore + same] == steady[same]) ++same;
    ASSERT_GT(same, 4410u);
    ASSERT_LT(silenceBefore + same, samples.size()) << "the file ends with the saucer at full loudness: no fade";
    // The fade began at one of the last samples that still look unfaded: the one whose fade is in the file.
    bool found = false;
    for (size_t fadeAt = same; !found && fadeAt + 50 > same && fadeAt > 0; --fadeAt) {
        SoundMixer fading;
        fading.setVoices({saucer});
        std::vector<int16_t> expected(fadeAt + SoundMixer::fadeSamples);
        fading.mix(expected.data(), static_cast<int>(fadeAt));
        fading.silence();
        fading.mix(expected.data() + fadeAt, SoundMixer::fadeSamples);
        const size_t end = silenceBefore + fadeAt + SoundMixer::fadeSamples;
        const size_t compared = std::min(end, samples.size()) - (silenceBefore + fadeAt);
        if (!std::equal(expected.begin() + static_cast<long>(fadeAt), expected.begin() + static_cast<long>(fadeAt + compared),
                        samples.begin() + static_cast<long>(silenceBefore + fadeAt)))
            continue;
        found = true;
        ASSERT_GE(samples.size(), end) << "the fade was cut after " << compared << " of its samples";
        EXPECT_TRUE(std::all_of(samples.begin() + static_cast<long>(end), samples.end(), [](int16_t v) { return v == 0; }))
            << "silence after it";
    }
    EXPECT_TRUE(found) << "the end of the file is the saucer's fade-out, sample for sample";
}

}  // namespace
