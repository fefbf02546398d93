// The cabinet: the switches and the second player's controls as port 2 reads
// them, the sound latch, the synthesised sounds, the colour overlay, and the
// real game with five lives and with two players.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <png.h>
#include <tuple>

#include "cabinet.hpp"
#include "invaders.hpp"
#include "screen.hpp"
#include "options.hpp"
#include "sound.hpp"
#include "support.hpp"

namespace {

uint8_t readPort(ArcadeBoard& board, uint8_t port) {
    auto m = freshCpu();
    m->board = &board;
    m->portsIN(port);
    return m->regs["a"];
}

TEST(CabinetSwitches, Port2ReadsTheSwitchesAndPlayerTwosControls) {
    struct Case {
        int lives;
        bool bonusAt1000, twoPlayers;
        uint8_t scripted;  // keys held in the frame
        uint8_t port2, port1;
    } cases[] = {
        {3, false, false, 0, 0x00, 0x08},  // the bare board
        {4, false, false, 0, 0x01, 0x08},
        {5, false, false, 0, 0x02, 0x08},
        {6, true, false, 0, 0x0B, 0x08},
        {3, true, false, 0, 0x08, 0x08},
        {3, false, false, keyFire | keyLeft | keyStart2, 0x00, 0x38},  // no second player: 2 is not wired
        {3, false, true, keyFire | keyLeft, 0x30, 0x38},
        {5, false, true, keyRight | keyStart2, 0x42, 0x4A},
    };
    for (const Case& c : cases) {
        ArcadeBoard board;
        board.switches = {c.lives, c.bonusAt1000};
        board.twoPlayers = c.twoPlayers;
        board.startFrame(c.scripted);
        EXPECT_EQ(readPort(board, 2), c.port2) << c.lives << c.bonusAt1000 << c.twoPlayers << int{c.scripted};
        EXPECT_EQ(readPort(board, 1), c.port1) << c.lives << c.bonusAt1000 << c.twoPlayers << int{c.scripted};
    }
}

TEST(SoundLatch, EachOut3BitStartsItsSoundOnItsRisingEdge) {
    struct Case {
        uint8_t bit;
        SoundId sound;
    } cases[] = {{0x02, SoundId::shot}, {0x04, SoundId::cannonExplosion}, {0x08, SoundId::invaderHit}, {0x10, SoundId::extraLife}};
    for (const Case& c : cases) {
        SoundLatch latch;
        latch.out3(0x20);
        EXPECT_EQ(latch.takeStarted(), 0u);
        latch.out3(0x20 | c.bit);
        EXPECT_EQ(latch.takeStarted(), 1u << static_cast<int>(c.sound)) << int{c.bit};
        latch.out3(0x20 | c.bit);
        EXPECT_EQ(latch.takeStarted(), 0u) << "held: no new start";
    }
}

TEST(SoundLatch, RisingBitsStartSoundsWhileTheAmplifierIsOn) {
    SoundLatch latch;
    latch.out3(0x02);  // a shot with the amplifier off: nothing
    EXPECT_EQ(latch.takeStarted(), 0u);
    latch.out3(0x20);
    latch.out3(0x22);  // the shot's bit rises with the amplifier on
    EXPECT_EQ(latch.takeStarted(), 1u << static_cast<int>(SoundId::shot));
    latch.out3(0x22);  // held: no new start
    EXPECT_EQ(latch.takeStarted(), 0u);
    latch.out5(0x01);
    latch.out5(0x12);  // fleet note 2 and the saucer hit rise; note 1 falls
    EXPECT_EQ(latch.takeStarted(), 1u << static_cast<int>(SoundId::fleet1) | 1u << static_cast<int>(SoundId::fleet2) |
                                       1u << static_cast<int>(SoundId::saucerHit));
    EXPECT_FALSE(latch.saucerOn());
    latch.out3(0x21);
    EXPECT_TRUE(latch.saucerOn()) << "the saucer sounds while its bit is set";
    latch.out3(0x01);
    EXPECT_FALSE(latch.saucerOn()) << "not without the amplifier";
}

TEST(Sounds, EachIsAudibleUnclippedAndEndsQuietly) {
    for (int id = 0; id < static_cast<int>(SoundId::count); ++id) {
        std::vector<int16_t> samples = synthesizeSound(static_cast<SoundId>(id));
        SCOPED_TRACE(id);
        double seconds = static_cast<double>(samples.size()) / soundSampleRate;
        EXPECT_GE(seconds, 0.1);
        EXPECT_LE(seconds, 1.5);
        int peak = 0;
        double energy = 0;
        for (int16_t s : samples) peak = std::max(peak, std::abs(int{s})), energy += static_cast<double>(s) * s;
        EXPECT_GT(peak, 6000) << "audible";
        EXPECT_LT(peak, 32000) << "never clipped";
        EXPECT_GT(std::sqrt(energy / static_cast<double>(samples.size())), 800.0);
        if (id != static_cast<int>(SoundId::saucer)) {
            EXPECT_LT(std::abs(int{samples.back()}), 2000) << "fades out instead of stopping with a click";
        }
        EXPECT_EQ(samples, synthesizeSound(static_cast<SoundId>(id))) << "the same every time";
    }
}

TEST(ColourOverlay, BandsOverLitPixelsOnly) {
    std::vector<Color> pixels(screenPictureWidth * screenPictureHeight, Color{255, 255, 255, 255});
    for (int i = 0; i < screenPictureWidth * screenPictureHeight; i += 2) pixels[static_cast<size_t>(i)] = pictureBlack;
    applyColourOverlay(pixels);
    auto at = [&](int row, int column) { return pixels[static_cast<size_t>(row * screenPictureWidth + column)]; };
    auto rgb = [](Color c) { return std::tuple(c.r, c.g, c.b); };
    // Even indices stayed black; odd ones are lit.
    EXPECT_EQ(rgb(at(40, 0)), std::tuple(0, 0, 0));
    EXPECT_EQ(rgb(at(10, 1)), std::tuple(255, 255, 255)) << "the score lines stay white";
    EXPECT_EQ(at(40, 1).g, 40) << "the saucer's band is red";
    EXPECT_EQ(at(40, 1).r, 255);
    EXPECT_EQ(at(60, 1).g, 255) << "the first rack's top row starts white";
    EXPECT_EQ(at(100, 1).g, 255) << "the invaders' rows stay white";
    EXPECT_EQ(at(100, 1).r, 255);
    EXPECT_EQ(at(200, 1).r, 40) << "the shields' band is green";
    EXPECT_EQ(at(220, 1).r, 40) << "the cannon's row is green";
    EXPECT_EQ(at(245, 21).r, 40) << "the remaining cannons are green";
    EXPECT_EQ(at(245, 9).r, 255) << "the count of lives stays white";
    EXPECT_EQ(at(245, 151).r, 255) << "the credit stays white";
    for (Color c : pixels) EXPECT_EQ(c.a, 255);
}

// The remaining cannons' green strip ends at column 133, whether one byte of
// video memory is converted or the whole picture is drawn.
TEST(ColourOverlay, TheStripsEdgeOnBothConversionPaths) {
    // Row 245 is bit 2 of byte 1 of each column (row = 255 - 8 * byte - bit).
    auto litAt = [](std::array<uint8_t, videoMemoryBytes>& video, int column) { video[column * 32 + 1] |= 0x04; };
    std::array<uint8_t, videoMemoryBytes> video{};
    litAt(video, 133);
    litAt(video, 134);
    std::vector<Color> whole(screenPictureWidth * screenPictureHeight), byByte(whole.size());
    PictureConverter drawnWhole, drawnByByte;
    drawnWhole.update(video.data(), whole.data(), true);
    std::array<uint8_t, videoMemoryBytes> empty{};
    drawnByByte.update(empty.data(), byByte.data(), true);
    drawnByByte.update(video.data(), byByte.data(), true);  // two bytes changed: converted one by one
    for (const std::vector<Color>* picture : {&whole, &byByte}) {
        auto at = [&](int column) { return (*picture)[static_cast<size_t>(245 * screenPictureWidth + column)]; };
        EXPECT_EQ(std::tuple(at(133).r, at(133).g, at(133).b), std::tuple(40, 255, 40)) << "green";
        EXPECT_EQ(std::tuple(at(134).r, at(134).g, at(134).b), std::tuple(255, 255, 255)) << "white";
    }
}

class CabinetGame : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(sharedRom("invaders.rom"))) GTEST_SKIP() << sharedRom("invaders.rom") << " is absent";
        start(ownModel());
    }
    void start(const ArcadeOptions& options) {
        arcade_ = gameArcade(options);
        machine_ = &arcade_->processor();
    }
    void play(const KeyScript* script, uint64_t until) { playUntil(*arcade_, script, until); }
    KeyScript script(const char* text) {
        KeyScript s;
        std::string error;
        EXPECT_TRUE(parseKeyScript(text, s, error)) << error;
        return s;
    }

    std::unique_ptr<Arcade> arcade_;
    cpu* machine_ = nullptr;
};

// The game's own variables: player 1's remaining cannons, the player whose
// turn it is (the page of that player's data: 0x21 or 0x22), the cannon's x.
constexpr uint16_t player1Ships = 0x21FF, currentPlayer = 0x2067, cannonX = 0x201B;

TEST_F(CabinetGame, LivesFromTheSwitch) {
    // When play starts one cannon is on the screen and the rest wait (the
    // count shown beside them is the whole number).
    for (int lives = 3; lives <= 6; ++lives) {
        ArcadeOptions options = ownModel();
        options.switches.lives = lives;
        start(options);
        KeyScript keys = script("100:C,130:X");
        play(&keys, 400);
        EXPECT_EQ(machine_->memory[player1Ships], lives - 1) << lives;
    }
}

TEST_F(CabinetGame, TwoPlayersTakeTurnsAndPlayerTwosCannonMoves) {
    ArcadeOptions options = ownModel();
    options.twoPlayers = true;
    start(options);
    KeyScript keys = script("100:C,120:C,150:2");
    play(&keys, 200);
    EXPECT_EQ(machine_->memory[currentPlayer], 0x21) << "player 1 starts";
    // Player 1 stands still until a bomb ends the turn.
    uint64_t limit = 30000;
    while (machine_->memory[currentPlayer] != 0x22 && arcade_->frame() < limit) play(nullptr, arcade_->frame() + 1);
    ASSERT_LT(arcade_->frame(), limit) << "player 2's turn never came";
    play(nullptr, arcade_->frame() + 300);  // player 2's rack and cannon appear
    uint8_t before = machine_->memory[cannonX];
    uint64_t from = arcade_->frame() + 1;
    std::string move = std::to_string(from) + "-" + std::to_string(from + 40) + ":RIGHT";
    KeyScript right = script(move.c_str());
    play(&right, from + 41);
    EXPECT_EQ(machine_->memory[currentPlayer], 0x22);
    EXPECT_GT(machine_->memory[cannonX], before) << "Right moves player 2's cannon";
}

TEST(ColourOverlayRun, HeadlessScreenshotShowsTheBands) {
    REQUIRE_SHARED_ROM("invaders.rom");
    ScratchRomTree tree;
    tree.copySharedRom("invaders.rom", game);
    std::string command = "cd '" + tree.path().string() + "' && '" TARVOK_EXECUTABLE
                          "' --headless --color --frames=2000 --keys=300:C,360:X --screenshot=shot.png > out.txt";
    ASSERT_EQ(std::system(command.c_str()), 0);
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    ASSERT_NE(png_image_begin_read_from_file(&image, (tree.path() / "shot.png").c_str()), 0);
    image.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(image));
    ASSERT_NE(png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr), 0);
    auto count = [&](int top, int bottom, uint8_t r, uint8_t g, uint8_t b) {
        int n = 0;
        for (int i = top * 224 * 3; i < bottom * 224 * 3; i += 3) n += rgb[i] == r && rgb[i + 1] == g && rgb[i + 2] == b;
        return n;
    };
    EXPECT_GT(count(0, 32, 255, 255, 255), 100) << "white score lines";
    EXPECT_EQ(count(0, 32, 40, 255, 40) + count(0, 32, 255, 40, 40), 0);
    EXPECT_GT(count(184, 240, 40, 255, 40), 200) << "green shields and cannon";
    EXPECT_EQ(count(184, 240, 255, 255, 255), 0);
    EXPECT_GT(count(240, 256, 40, 255, 40), 20) << "green remaining cannons";
    EXPECT_GT(count(0, 256, 0, 0, 0), 224 * 256 / 2) << "the black background untouched";
}

// Sound through SDL's disk audio driver, which writes what it plays to a
// file, in real time, from the moment the device opens (the window on SDL's
// dummy video driver). The file's clock is the device's own, not the game's:
// a busy machine or a sanitizer build runs the frames late, the device on, so
// these tests place sounds by the frames that make them, never by the second.
class SoundOnDisk : public Program {
protected:
    void SetUp() override {
#ifdef TARVOK_RAYLIB
        GTEST_SKIP() << "SDL's disk and named audio drivers exist only in the SDL2 build";
#endif
        if (!std::filesystem::exists(sharedRom("invaders.rom"))) GTEST_SKIP() << sharedRom("invaders.rom") << " is absent";
        copySharedRom("invaders.rom", game);
    }

    static constexpr const char* diskAudio = "SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=audio.raw";

    std::vector<int16_t> played() {
        std::string raw = slurp("audio.raw");
        std::vector<int16_t> samples(raw.size() / 2);
        if (!samples.empty()) std::memcpy(samples.data(), raw.data(), samples.size() * 2);  // an empty file: no bytes, and no pointer to copy to
        return samples;
    }

    // The first frame of a game (coin in frame 100, start in 130) whose sound
    // reaches the mixer: a sound started with the amplifier on, or the saucer.
    static uint64_t firstSoundingFrame() {
        auto arcade = gameArcade();
        KeyScript keys;
        std::string error;
        EXPECT_TRUE(parseKeyScript("100:C,130:X", keys, error)) << error;
        while (arcade->frame() < 5000) {
            playUntil(*arcade, &keys, arcade->frame() + 1);
            if (arcade->amplifierOn() && (arcade->soundsStarted() != 0 || arcade->saucerSounding())) return arcade->frame();
        }
        ADD_FAILURE() << "no sound in 5000 frames of play";
        return 0;
    }

    // Plays a game (coin in frame 100, start in 130, a shot every 40 frames from
    // 340, which keys holds) until the saucer flies with the amplifier on.
    static void playUntilTheSaucerFlies(Arcade& arcade, KeyScript& keys) {
        std::string fireAway = "100:C,130:X";  // the saucer comes once the cannon has fired
        for (int frame = 340; frame < 20000; frame += 40) fireAway.append(",").append(std::to_string(frame)).append(":SPACE");
        std::string error;
        ASSERT_TRUE(parseKeyScript(fireAway, keys, error)) << error;
        while (arcade.frame() < 20000 && !(arcade.saucerSounding() && arcade.amplifierOn()))
            playUntil(arcade, &keys, arcade.frame() + 1);
        ASSERT_TRUE(arcade.saucerSounding()) << "no saucer in 20000 frames of play";
    }
};

TEST_F(SoundOnDisk, SilentInTheAttractModeAudibleInPlay) {
    uint64_t first = firstSoundingFrame();
    ASSERT_GT(first, 130u) << "no sound before the start key";
    // Every frame before it, the coin and the start among them: silence.
    Result quiet = run("--sound --frames=" + std::to_string(first - 1) + " --keys=100:C,130:X", diskAudio);
    EXPECT_EQ(quiet.status, 0) << quiet.err;
    std::vector<int16_t> samples = played();
    EXPECT_GT(samples.size(), 0u) << "the device played";
    EXPECT_EQ(std::count(samples.begin(), samples.end(), int16_t{0}), static_cast<std::ptrdiff_t>(samples.size()))
        << "the attract mode, the coin and the start make no sound";

    // The game on: its first sound, then a volley, audible and unclipped.
    Result r = run("--sound --frames=" + std::to_string(std::max<uint64_t>(first + 30, 421)) +
                       " --keys=100:C,130:X,400-420:SPACE",
                   diskAudio);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("tarvok:"), std::string::npos) << r.err;  // SDL itself announces the disk driver
    samples = played();
    int peak = 0, clipped = 0;
    for (int16_t s : samples) {
        peak = std::max(peak, std::abs(int{s}));
        clipped += s >= 32767 || s <= -32767;
    }
    EXPECT_GT(peak, 6000) << "the fleet marches and the cannon fires";
    EXPECT_EQ(clipped, 0) << "the mix has headroom";
}

// However the run ends, the mix fades to zero within 5 ms before the device
// closes, as a sound that stops does, instead of stopping on a step (a
// click). The runs start from a state saved with the saucer flying: its
// sound never pauses, so it is loud whenever the run ends.
TEST_F(SoundOnDisk, TheSoundFadesOutWhenTheRunEnds) {
    auto arcade = gameArcade();
    KeyScript keys;
    ASSERT_NO_FATAL_FAILURE(playUntilTheSaucerFlies(*arcade, keys));
    uint64_t saucer = arcade->frame();
    playUntil(*arcade, &keys, saucer + 10);  // well into its flight
    std::vector<uint8_t> state = arcade->saveState();
    std::ofstream(tree_.path() / "saucer.state", std::ios::binary)
        .write(reinterpret_cast<const char*>(state.data()), static_cast<std::streamsize>(state.size()));

    // The end of what the device played: the loud saucer, then within 5 ms
    // (220 samples) nothing, with no step between them.
    auto expectFadedEnd = [&](const char* how) {
        SCOPED_TRACE(how);
        std::vector<int16_t> samples = played();
        constexpr int fullScale = 32767;
        // Where the trailing quiet (below 0.5 % of full scale) begins.
        size_t end = samples.size();
        while (end > 0 && std::abs(int{samples[end - 1]}) <= fullScale / 200) --end;
        ASSERT_GT(end, 2000u) << "the saucer was heard";
        auto loudest = [&](size_t from, size_t to) {
            int peak = 0;
            for (size_t i = from; i < to; ++i) peak = std::max(peak, std::abs(int{samples[i]}));
            return peak;
        };
        int before = loudest(end - 1100, end - 220);
        EXPECT_GT(before, fullScale / 12) << "the saucer sounded until the fade began";
        int lastStep = std::abs(samples[end - 1] - (end < samples.size() ? samples[end] : 0));
        EXPECT_LT(lastStep, fullScale / 50) << "the last step into silence (at sample " << end << " of "
                                            << samples.size() << ")";
        EXPECT_LT(loudest(end - 44, end), fullScale / 16) << "the last millisecond has faded";
    };

    Result framed = run("--sound --load-state=saucer.state --frames=" + std::to_string(saucer + 30), diskAudio);
    EXPECT_EQ(framed.status, 0) << framed.err;
    expectFadedEnd("--frames");

    // SIGTERM, once the saucer is heard.
    std::filesystem::remove(tree_.path() / "audio.raw");
    std::ofstream(tree_.path() / "term.sh")
        << diskAudio << " '" TARVOK_EXECUTABLE "' --sound --load-state=saucer.state > out.txt 2> err.txt < /dev/null &\n"
        << "pid=$!\n" << untilPidCatchesTerm
        << "for i in $(seq 2400); do od -An -tx2 -v audio.raw 2>/dev/null | grep -qv '^[ 0]*$' && break; sleep 0.05; done\n"
           "kill -TERM $pid; wait $pid\n";
    int raw = std::system(("cd '" + tree_.path().string() + "' && bash term.sh").c_str());
    ASSERT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), 0) << slurp("err.txt");
    expectFadedEnd("SIGTERM");
}

// A windowed run's state carries its mixer's voices (here the saucer's,
// which sounds for as long as it flies); a headless run, which has no sound,
// says it keeps none. Both load, and their machines are the same.
TEST_F(SoundOnDisk, AWindowedRunsStateCarriesItsVoices) {
    auto arcade = gameArcade();
    KeyScript keys;
    ASSERT_NO_FATAL_FAILURE(playUntilTheSaucerFlies(*arcade, keys));
    std::vector<uint8_t> state = arcade->saveState();
    std::ofstream(tree_.path() / "saucer.state", std::ios::binary)
        .write(reinterpret_cast<const char*>(state.data()), static_cast<std::streamsize>(state.size()));
    // Two frames on, the saucer still flies (no keys: nothing shoots it).
    const std::string rest = " --load-state=saucer.state --frames=" + std::to_string(arcade->frame() + 2);
    playUntil(*arcade, static_cast<const KeyScript*>(nullptr), arcade->frame() + 2);
    ASSERT_TRUE(arcade->saucerSounding());

    Result windowed = run("--sound --save-state=windowed.state" + rest, diskAudio);
    ASSERT_EQ(windowed.status, 0) << windowed.err;
    Result headless = run("--headless --save-state=headless.state" + rest);
    ASSERT_EQ(headless.status, 0) << headless.err;
    std::string a = slurp("windowed.state"), b = slurp("headless.state");
    constexpr size_t voicesKept = 65624, voices = 65625;
    ASSERT_EQ(a.size(), 65757u);
    ASSERT_EQ(b.size(), 65757u);
    EXPECT_EQ(a.substr(0, voicesKept), b.substr(0, voicesKept)) << "the same machine";
    EXPECT_EQ(a[voicesKept], 1) << "the window's voices are in its state";
    EXPECT_EQ(b[voicesKept], 0);
    std::string free;
    for (int i = 0; i < 16; ++i) free += std::string("\xFF\0\xFF\xFF\0\0\0\0", 8);
    EXPECT_EQ(b.substr(voices, 128), free) << "no voices: all free";
    int saucers = 0;
    for (size_t i = 0; i < 16; ++i) saucers += a[voices + 8 * i] == 0 && a[voices + 8 * i + 1] == 1;
    EXPECT_EQ(saucers, 1) << "the saucer's voice, looping";
    auto machine = gameArcade();
    machine->loadState(std::vector<uint8_t>(a.begin(), a.end()));
    machine->loadState(std::vector<uint8_t>(b.begin(), b.end()));
}

TEST_F(SoundOnDisk, NoAudioDeviceIsOneWarningAndASilentGame) {
    Result r = run("--sound --frames=5", "SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=nosuchdriver");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.err.starts_with("tarvok: no audio device (")) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

}  // namespace
