// The arcade through the window layer on SDL's dummy video driver (no display
// needed): keyboard and gamepad sampling as the ports see it, the gamepad a
// virtual game controller plugged in and pulled out mid-run. The real game is
// played through the same frame code without a window in headless_test.cpp.
#include <SDL.h>

#include <cstdlib>
#include <string>
#include <vector>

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
    EXPECT_FALSE(WindowShouldClose());
    key(SDL_SCANCODE_ESCAPE, true);
    endFrame();
    EXPECT_TRUE(WindowShouldClose());
}

// The pad as frontends lay it out for this game: Back (Select) coin, Start
// one-player start, the left shoulder two-player start, A and B (the lower and
// the right face buttons) fire, the D-pad moves; the other buttons do nothing.
TEST_F(DummyWindow, GamepadButtonsAreTheCabinetsControls) {
    EXPECT_FALSE(IsGamepadAvailable(0));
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
        EXPECT_TRUE(IsGamepadAvailable(0));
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
    EXPECT_FALSE(IsGamepadAvailable(0));
    EXPECT_EQ(port1(), 0x08) << "nothing stays held";
    key(SDL_SCANCODE_SPACE, true);
    endFrame();
    EXPECT_EQ(port1(), 0x18) << "the keyboard still plays";
    key(SDL_SCANCODE_SPACE, false);
    pad = std::make_unique<VirtualPad>();
    pad->button(SDL_CONTROLLER_BUTTON_START, true);
    endFrame();
    EXPECT_TRUE(IsGamepadAvailable(0));
    EXPECT_EQ(port1(), 0x0C) << "a pad plugged in again plays at once";
}

// Four gamepads are all the window keeps: a fifth plugged in while four are
// open is ignored (never opened, nothing of it kept past the four slots: the
// window's own state stays as it was), and the first pad still plays.
TEST_F(DummyWindow, AFifthGamepadIsIgnored) {
    std::vector<std::unique_ptr<VirtualPad>> pads;
    for (int n = 0; n < 4; ++n) pads.push_back(std::make_unique<VirtualPad>());
    endFrame();
    for (int n = 0; n < 4; ++n) EXPECT_TRUE(IsGamepadAvailable(n)) << n;
    const bool fullscreen = IsWindowFullscreen();
    const int width = GetScreenWidth(), height = GetScreenHeight();
    auto fifth = std::make_unique<VirtualPad>();
    fifth->button(SDL_CONTROLLER_BUTTON_START, true);
    fifth->axis(SDL_CONTROLLER_AXIS_LEFTX, -32768);
    endFrame();
    EXPECT_EQ(SDL_GameControllerFromInstanceID(fifth->id()), nullptr) << "the fifth pad was never opened";
    EXPECT_FALSE(IsGamepadAvailable(4));
    EXPECT_EQ(IsWindowFullscreen(), fullscreen);
    EXPECT_EQ(GetScreenWidth(), width);
    EXPECT_EQ(GetScreenHeight(), height);
    EXPECT_EQ(port1(), 0x08) << "nothing of the fifth pad is held";
    pads[0]->button(SDL_CONTROLLER_BUTTON_A, true);
    endFrame();
    EXPECT_EQ(port1(), 0x18) << "the first pad plays";
    pads[0]->button(SDL_CONTROLLER_BUTTON_A, false);
    fifth->unplug();
    endFrame();
    for (int n = 0; n < 4; ++n) EXPECT_TRUE(IsGamepadAvailable(n)) << n << " after the fifth was pulled out";
    EXPECT_EQ(port1(), 0x08);
}

}  // namespace
