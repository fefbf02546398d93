// The libretro core through a frontend of our own (frontend.hpp): what it
// declares, a scripted game against the command line's picture and state, the
// sound against the mixer's, save states, refused states and images, reset,
// core options between frames, unloading and loading again, and the memory
// areas.
#include <png.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "frontend.hpp"
#include "mixer.hpp"
#include "sound.hpp"
#include "support.hpp"

namespace {

constexpr unsigned B = RETRO_DEVICE_ID_JOYPAD_B, A = RETRO_DEVICE_ID_JOYPAD_A, SELECT = RETRO_DEVICE_ID_JOYPAD_SELECT,
                   START = RETRO_DEVICE_ID_JOYPAD_START, LEFT = RETRO_DEVICE_ID_JOYPAD_LEFT,
                   RIGHT = RETRO_DEVICE_ID_JOYPAD_RIGHT, L = RETRO_DEVICE_ID_JOYPAD_L;
constexpr size_t samplesPerRun = 735;
constexpr size_t pixelsPerPicture = 224 * 256;

// A range of frames with pad buttons held, and the same as command-line keys.
struct Held {
    uint64_t from, to;
    uint16_t buttons;
    uint8_t keys;
    const char* names;
};
// A game: a coin, a start, moving, firing while moving, and a coin late on.
const Held script[] = {
    {100, 100, pad(SELECT), keyCoin, "C"},
    {130, 130, pad(START), keyStart1, "X"},
    {200, 260, pad(RIGHT), keyRight, "RIGHT"},
    {270, 272, pad(B), keyFire, "SPACE"},
    {300, 420, pad(LEFT) | pad(A), keyLeft | keyFire, "LEFT+SPACE"},
    {500, 560, pad(RIGHT), keyRight, "RIGHT"},
    {600, 602, pad(A), keyFire, "SPACE"},
    {700, 900, pad(RIGHT) | pad(B), keyRight | keyFire, "RIGHT+SPACE"},
    {1000, 1100, pad(LEFT), keyLeft, "LEFT"},
    {1200, 1202, pad(B), keyFire, "SPACE"},
    {1300, 1300, pad(SELECT), keyCoin, "C"},
};
constexpr uint64_t scriptFrames = 1400;

uint16_t buttonsIn(uint64_t frame) {
    uint16_t b = 0;
    for (const Held& h : script)
        if (frame >= h.from && frame <= h.to) b |= h.buttons;
    return b;
}
uint8_t keysIn(uint64_t frame) {
    uint8_t k = 0;
    for (const Held& h : script)
        if (frame >= h.from && frame <= h.to) k |= h.keys;
    return k;
}
std::string keysOption() {
    std::string text = "--keys=";
    for (const Held& h : script) {
        if (text.size() > 7) text += ',';
        text += std::to_string(h.from);
        if (h.to != h.from) text += '-' + std::to_string(h.to);
        text += std::string(":") + h.names;
    }
    return text;
}

std::vector<uint32_t> xrgbOf(const std::vector<Color>& pixels) {
    std::vector<uint32_t> x;
    x.reserve(pixels.size());
    for (Color c : pixels) x.push_back(uint32_t{c.r} << 16 | uint32_t{c.g} << 8 | c.b);
    return x;
}

// A PNG as XRGB8888 pixels; empty unless it is 224 x 256.
std::vector<uint32_t> readPngXrgb(const std::filesystem::path& path) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_file(&image, path.c_str()) == 0) return {};
    image.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(image));
    if (png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr) == 0 || image.width != 224 ||
        image.height != 256)
        return {};
    std::vector<uint32_t> x(pixelsPerPicture);
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = uint32_t{rgb[3 * i]} << 16 | uint32_t{rgb[3 * i + 1]} << 8 | rgb[3 * i + 2];
    return x;
}

size_t litPixels(const std::vector<uint32_t>& picture) {
    size_t lit = 0;
    for (uint32_t p : picture) lit += p != 0;
    return lit;
}

std::vector<uint8_t> fileBytes(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), {});
}

// A state's machine, without the mixer's voices and the checksum after them.
constexpr size_t voicesKeptAt = 65624;
std::vector<uint8_t> machinePart(const std::vector<uint8_t>& state) {
    return std::vector<uint8_t>(state.begin(), state.begin() + static_cast<long>(std::min(state.size(), voicesKeptAt)));
}

uint32_t crc32(const uint8_t* bytes, size_t size) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i) {
        crc ^= bytes[i];
        for (int k = 0; k < 8; ++k) crc = (crc & 1) != 0 ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
    }
    return ~crc;
}

// The same machine in format version 1, as TARVOK wrote states before they
// carried the voices: the fields up to the sound part, then their checksum.
std::vector<uint8_t> versionOne(const std::vector<uint8_t>& state) {
    std::vector<uint8_t> old = machinePart(state);
    old[16] = 1;
    uint32_t crc = crc32(old.data(), old.size());
    for (int i = 0; i < 4; ++i) old.push_back(static_cast<uint8_t>(crc >> (8 * i)));
    return old;
}

// The left channel of interleaved stereo.
std::vector<int16_t> leftOf(const std::vector<int16_t>& stereo) {
    std::vector<int16_t> left;
    for (size_t i = 0; i < stereo.size(); i += 2) left.push_back(stereo[i]);
    return left;
}

// The core, started and its game loaded, as a frontend would.
class Core : public Program {
protected:
    void SetUp() override {
        REQUIRE_SHARED_ROM("invaders.rom");
        frontend_ = std::make_unique<TestFrontend>(TARVOK_LIBRETRO_CORE);
        f().start();
        ASSERT_TRUE(f().load(gameRomBytes()));
    }
    TestFrontend& f() { return *frontend_; }

    // Frames with the script's buttons until the machine's frame `until`.
    void playScriptUntil(uint64_t& frame, uint64_t until, std::vector<int16_t>* sound = nullptr,
                         std::vector<std::vector<uint32_t>>* pictures = nullptr) {
        while (frame < until) {
            f().run(buttonsIn(++frame));
            if (sound != nullptr) sound->insert(sound->end(), f().sound.begin(), f().sound.end());
            if (pictures != nullptr) pictures->push_back(f().picture);
        }
    }

    // An option's default: the first of its values.
    std::string defaultOf(const std::string& key) {
        std::string choices = f().declaredOptions.at(key);
        choices = choices.substr(choices.find("; ") + 2);
        return choices.substr(0, choices.find('|'));
    }

    std::unique_ptr<TestFrontend> frontend_;
};

TEST_F(Core, DeclaresItselfAndItsGame) {
    EXPECT_EQ(f().core.api_version(), 1u);
    EXPECT_EQ(f().core.get_region(), 0u);
    retro_system_info info{};
    f().core.get_system_info(&info);
    EXPECT_STREQ(info.library_name, "TARVOK");
    EXPECT_STREQ(info.library_version, TARVOK_VERSION);
    EXPECT_STREQ(info.valid_extensions, "rom|bin");
    EXPECT_FALSE(info.need_fullpath);
    EXPECT_FALSE(info.block_extract);

    const retro_system_av_info& av = f().av();
    EXPECT_EQ(av.geometry.base_width, 224u);
    EXPECT_EQ(av.geometry.base_height, 256u);
    EXPECT_EQ(av.geometry.max_width, 224u);
    EXPECT_EQ(av.geometry.max_height, 256u);
    EXPECT_FLOAT_EQ(av.geometry.aspect_ratio, 0.75f);
    EXPECT_EQ(av.timing.fps, 60.0);
    EXPECT_EQ(av.timing.sample_rate, 44100.0);
    EXPECT_EQ(f().pixelFormat, RETRO_PIXEL_FORMAT_XRGB8888);

    // The remapping menu's names, by port and button.
    std::map<std::pair<unsigned, unsigned>, std::string> named;
    for (size_t i = 0; i < f().descriptors.size(); ++i)
        named[{f().descriptors[i].port, f().descriptors[i].id}] = f().descriptions[i];
    std::map<std::pair<unsigned, unsigned>, std::string> expected = {
        {{0, SELECT}, "Coin"}, {{0, START}, "1 Player Start"}, {{0, L}, "2 Players Start"}, {{0, B}, "Fire"},
        {{0, A}, "Fire"},      {{0, LEFT}, "Left"},            {{0, RIGHT}, "Right"},        {{1, START}, "2 Players Start"}};
    EXPECT_EQ(named, expected);

    // The core options, each with its default first; the machine's say when they apply.
    std::map<std::string, std::string> options = {
        {"tarvok_machine", "Machine (at the next reset); exact 8080 and board|TARVOK's own model"},
        {"tarvok_lives", "Lives (at the next reset); 3|4|5|6"},
        {"tarvok_bonus", "Bonus life at (at the next reset); 1500|1000"},
        {"tarvok_two_players", "Two players (at the next reset); off|on"},
        {"tarvok_colour", "Colour overlay; off|on"}};
    EXPECT_EQ(f().declaredOptions, options);

    EXPECT_EQ(f().core.get_memory_size(RETRO_MEMORY_SYSTEM_RAM), 0x400u);
    EXPECT_EQ(f().core.get_memory_size(RETRO_MEMORY_VIDEO_RAM), 0x1C00u);
    EXPECT_EQ(f().core.get_memory_size(RETRO_MEMORY_SAVE_RAM), 0u);
    EXPECT_EQ(f().core.get_memory_data(RETRO_MEMORY_SAVE_RAM), nullptr);
    EXPECT_EQ(f().core.get_memory_size(RETRO_MEMORY_RTC), 0u);
    EXPECT_FALSE(f().core.load_game_special(1, nullptr, 0));
}

// The information file says what the core says of itself.
TEST(CoreInformation, TheInfoFileAgreesWithTheCore) {
    std::ifstream file(TARVOK_LIBRETRO_INFO);
    ASSERT_TRUE(file) << TARVOK_LIBRETRO_INFO;
    std::map<std::string, std::string> fields;
    for (std::string line; std::getline(file, line);) {
        if (line.empty() || line[0] == '#') continue;
        size_t equals = line.find(" = \"");
        ASSERT_NE(equals, std::string::npos) << line;
        ASSERT_EQ(line.back(), '"') << line;
        fields[line.substr(0, equals)] = line.substr(equals + 4, line.size() - equals - 5);
    }
    TestFrontend f(TARVOK_LIBRETRO_CORE);
    retro_system_info info{};
    f.core.get_system_info(&info);
    EXPECT_EQ(fields["corename"], info.library_name);
    EXPECT_EQ(fields["display_version"], info.library_version);
    EXPECT_EQ(fields["supported_extensions"], info.valid_extensions);
    EXPECT_EQ(fields["needs_fullpath"], "false");
    EXPECT_EQ(fields["systemname"], "Space Invaders");
    EXPECT_EQ(fields["manufacturer"], "Taito");
    EXPECT_EQ(fields["savestate"], "true");
    for (const char* name : {"display_name", "authors", "license", "permissions", "description"})
        EXPECT_TRUE(fields.contains(name)) << name;
}

// The exported symbols: the interface's 25 functions and nothing else.
TEST_F(Core, ExportsOnlyTheInterface) {
    FILE* nm = popen("nm -D --defined-only '" TARVOK_LIBRETRO_CORE "'", "r");
    ASSERT_NE(nm, nullptr);
    std::set<std::string> exported;
    char line[512];
    while (std::fgets(line, sizeof line, nm) != nullptr) {
        std::string text(line);
        text.erase(text.find_last_not_of("\n") + 1);
        exported.insert(text.substr(text.rfind(' ') + 1));
    }
    ASSERT_EQ(pclose(nm), 0);
    std::set<std::string> interface = {
        "retro_api_version", "retro_set_environment", "retro_set_video_refresh", "retro_set_audio_sample",
        "retro_set_audio_sample_batch", "retro_set_input_poll", "retro_set_input_state", "retro_init",
        "retro_deinit", "retro_get_system_info", "retro_get_system_av_info", "retro_set_controller_port_device",
        "retro_reset", "retro_run", "retro_serialize_size", "retro_serialize", "retro_unserialize",
        "retro_cheat_reset", "retro_cheat_set", "retro_load_game", "retro_load_game_special", "retro_unload_game",
        "retro_get_region", "retro_get_memory_data", "retro_get_memory_size"};
    EXPECT_EQ(exported, interface);
}

// The scripted game through input_state: the command line's picture and save
// state at frame 1,400, the mixer's sound frame by frame, one picture and 735
// sample frames (left = right) per run, input read after the poll.
TEST_F(Core, AScriptedGamePlaysAsOnTheCommandLine) {
    copySharedRom("invaders.rom", game);
    Result r = run("--exact --headless --frames=1400 " + keysOption() + " --screenshot=shot.png --save-state=run.state");
    ASSERT_EQ(r.status, 0) << r.err;

    Arcade native(gameRomBytes(), ArcadeOptions{});
    SoundMixer mixer;
    native.attachMixer(&mixer);  // its states carry the voices, as the core's do
    std::vector<int16_t> expected(samplesPerRun);
    size_t loudFrames = 0;
    for (uint64_t frame = 1; frame <= scriptFrames; ++frame) {
        f().run(buttonsIn(frame));
        native.runFrame(keysIn(frame));
        mixer.update(native.soundsStarted(), native.saucerSounding(), native.amplifierOn());
        mixer.mix(expected.data(), static_cast<int>(expected.size()));
        ASSERT_EQ(f().videoCalls, 1) << "frame " << frame;
        ASSERT_EQ(f().polls, 1);
        ASSERT_EQ(f().inputQueriesBeforePoll, 0);
        ASSERT_EQ(f().width, 224u);
        ASSERT_EQ(f().height, 256u);
        ASSERT_GE(f().pitch, 224u * 4);
        ASSERT_EQ(f().sound.size(), 2 * samplesPerRun) << "frame " << frame;
        bool loud = false;
        for (size_t i = 0; i < samplesPerRun; ++i) {
            ASSERT_EQ(f().sound[2 * i], f().sound[2 * i + 1]) << "both channels, frame " << frame;
            ASSERT_EQ(f().sound[2 * i], expected[i]) << "the mixer's sample " << i << " of frame " << frame;
            loud = loud || expected[i] != 0;
        }
        loudFrames += loud;
    }
    EXPECT_GT(loudFrames, 200u) << "the game was heard";
    std::vector<uint32_t> shot = readPngXrgb(tree_.path() / "shot.png");
    ASSERT_EQ(shot.size(), pixelsPerPicture);
    EXPECT_TRUE(f().picture == shot) << "the picture at frame 1400 is the command line's";
    EXPECT_GT(litPixels(shot), 2000u);
    std::vector<uint8_t> state = f().serialize();
    EXPECT_EQ(state, native.saveState()) << "the machine's state, with the mixer's voices";
    EXPECT_EQ(machinePart(state), machinePart(fileBytes(tree_.path() / "run.state")))
        << "the machine's part is --save-state's (a headless run has no voices)";
    EXPECT_EQ(state[voicesKeptAt], 1);
}

// Each button, with and without the frontend's bitmasks, against the machine's keys.
TEST_F(Core, ButtonsAreTheMachinesKeys) {
    struct Case {
        unsigned port, button;
        uint8_t key;
    };
    const Case cases[] = {{0, SELECT, keyCoin}, {0, START, keyStart1}, {0, L, keyStart2}, {1, START, keyStart2},
                          {0, B, keyFire},      {0, A, keyFire},       {0, LEFT, keyLeft}, {0, RIGHT, keyRight},
                          {0, RETRO_DEVICE_ID_JOYPAD_UP, 0}, {0, RETRO_DEVICE_ID_JOYPAD_Y, 0}, {1, SELECT, 0}};
    // Frontends with bitmasks, without them (not knowing the command), and
    // answering the command that they have none.
    enum class Masks { offered, unknown, refused };
    for (Masks masks : {Masks::offered, Masks::unknown, Masks::refused}) {
        const bool bitmasks = masks == Masks::offered;
        for (const Case& c : cases) {
            SCOPED_TRACE("port " + std::to_string(c.port) + " button " + std::to_string(c.button) +
                         (bitmasks ? " (bitmasks)" : masks == Masks::unknown ? " (one by one)" : " (one by one, said so)"));
            frontend_.reset();
            frontend_ = std::make_unique<TestFrontend>(TARVOK_LIBRETRO_CORE);
            f().offerBitmasks = bitmasks;
            f().answerBitmaskQuery = masks == Masks::refused;
            f().start();
            f().setOption("tarvok_two_players", "on");
            ASSERT_TRUE(f().load(gameRomBytes()));
            ArcadeOptions options;
            options.twoPlayers = true;
            Arcade native(gameRomBytes(), options);
            for (uint64_t frame = 1; frame <= 400; ++frame) {
                // Two coins, then the button tapped and held.
                bool coin = frame == 60 || frame == 80, held = (frame >= 150 && frame <= 151) || (frame >= 250 && frame <= 300);
                uint16_t buttons[2] = {static_cast<uint16_t>(coin ? pad(SELECT) : 0), 0};
                if (held) buttons[c.port] |= pad(c.button);
                f().run(buttons[0], buttons[1]);
                native.runFrame((coin ? keyCoin : 0) | (held ? c.key : 0));
                if (frame == 1) {
                    // Without bitmasks, every button of the game is asked for by its id, and the mask never.
                    std::set<unsigned> asked(f().inputIds.begin(), f().inputIds.end());
                    std::set<unsigned> expected = {RETRO_DEVICE_ID_JOYPAD_MASK};
                    if (!bitmasks) expected = {SELECT, START, L, B, A, LEFT, RIGHT};
                    EXPECT_EQ(asked, expected);
                }
            }
            auto* ram = static_cast<const uint8_t*>(f().core.get_memory_data(RETRO_MEMORY_SYSTEM_RAM));
            ASSERT_NE(ram, nullptr);
            EXPECT_TRUE(std::equal(ram, ram + 0x400, native.memory().begin() + 0x2000));
            EXPECT_TRUE(f().picture == xrgbOf(native.picture()));
        }
    }
}

// 735 sample frames every run, so 216,000 frames (an hour) are exactly
// 3,600 s of sound at 44,100 Hz: counted over a few thousand frames.
TEST_F(Core, SoundNeverDrifts) {
    const retro_system_av_info& av = f().av();
    EXPECT_EQ(av.timing.sample_rate / av.timing.fps, 735.0);
    EXPECT_EQ(216000 * samplesPerRun, 3600u * 44100u);
    size_t total = 0;
    uint64_t frame = 0;
    for (int run = 0; run < 3000; ++run) {
        f().run(buttonsIn(++frame % scriptFrames));
        ASSERT_EQ(f().sound.size(), 2 * samplesPerRun) << "run " << run;
        total += f().sound.size() / 2;
    }
    EXPECT_EQ(total, 3000 * 44100u / 60);
}

// A frontend that takes the sound a little at a time gets all of it.
TEST_F(Core, SoundInPiecesIsAllSent) {
    // The single-sample callback, when the frontend gives no batch one.
    f().core.set_audio_sample_batch(nullptr);
    uint64_t frame = 0;
    std::vector<int16_t> single;
    playScriptUntil(frame, 400, &single);
    EXPECT_EQ(single.size(), 400 * 2 * samplesPerRun);

    frontend_.reset();
    frontend_ = std::make_unique<TestFrontend>(TARVOK_LIBRETRO_CORE);
    f().start();
    ASSERT_TRUE(f().load(gameRomBytes()));
    static std::vector<int16_t> pieces;
    pieces.clear();
    f().core.set_audio_sample_batch([](const int16_t* data, size_t frames) -> size_t {
        size_t taken = frames < 100 ? frames : 100;
        pieces.insert(pieces.end(), data, data + 2 * taken);
        return taken;
    });
    frame = 0;
    playScriptUntil(frame, 400);
    EXPECT_TRUE(pieces == single) << "the same sound, whole, in 100-frame pieces";
}

// serialize, 300 frames, unserialize, the same 300 frames: the same pictures
// and sound (the mixer's voices go back with the core's own states).
TEST_F(Core, AStateTakesPictureAndSoundBack) {
    uint64_t frame = 0;
    playScriptUntil(frame, 640);  // the player firing, the fleet marching
    EXPECT_EQ(f().core.serialize_size(), 65757u);
    std::vector<uint8_t> state = f().serialize();
    std::vector<int16_t> firstSound, againSound;
    std::vector<std::vector<uint32_t>> firstPictures, againPictures;
    playScriptUntil(frame, 940, &firstSound, &firstPictures);
    ASSERT_TRUE(f().core.unserialize(state.data(), state.size()));
    frame = 640;
    playScriptUntil(frame, 940, &againSound, &againPictures);
    EXPECT_TRUE(firstPictures == againPictures);
    EXPECT_TRUE(firstSound == againSound);
    size_t loud = 0;
    for (int16_t s : firstSound) loud += s != 0;
    EXPECT_GT(loud, firstSound.size() / 4) << "sound was playing across the state";
}

// Going back any distance, one state at a time as RetroArch's rewind does
// (a state serialized every frame, loaded back newest first), the next 60
// frames sound sample for sample as they did when first played, however
// many states back the rewind went.
TEST_F(Core, RewindingAnyDistanceSoundsAsItPlayed) {
    uint64_t frame = 0;
    playScriptUntil(frame, 600);
    std::vector<std::vector<uint8_t>> states;  // states[n]: at frame 600 + n
    std::vector<std::vector<int16_t>> sounds;  // sounds[n]: frame 600 + n's (sounds[0] unused)
    states.push_back(f().serialize());
    sounds.emplace_back();
    while (frame < 1000) {
        f().run(buttonsIn(++frame));
        sounds.push_back(f().sound);
        states.push_back(f().serialize());
    }
    const size_t newest = 300;  // frame 900: the rewind starts there
    for (size_t back : {1, 64, 65, 120, 200, 300}) {
        SCOPED_TRACE(std::to_string(back) + " states back");
        ASSERT_TRUE(f().core.unserialize(states[newest].data(), states[newest].size()));
        size_t at = newest;
        for (size_t n = 0; n < back; ++n) {
            --at;
            ASSERT_TRUE(f().core.unserialize(states[at].data(), states[at].size()));
        }
        frame = 600 + at;
        std::vector<int16_t> expected, heard;
        for (size_t n = at + 1; n <= at + 60; ++n) expected.insert(expected.end(), sounds[n].begin(), sounds[n].end());
        playScriptUntil(frame, 600 + at + 60, &heard);
        size_t loud = static_cast<size_t>(std::count_if(expected.begin(), expected.end(), [](int16_t v) { return v != 0; }));
        EXPECT_GT(loud, expected.size() / 10) << "sounds play there";
        EXPECT_TRUE(heard == expected);
    }
}

// A state without voices (the machine's own, saved without a mixer; the same
// machine in format version 1) loads, and what was sounding fades out over
// 220 samples: the next frames are the fade of what played, then the sounds
// the game starts, exactly as a mixer told to fade out there plays them.
TEST_F(Core, AStateWithoutVoicesFadesOutWhatSounds) {
    Arcade outsider(gameRomBytes(), ArcadeOptions{});
    for (uint64_t n = 1; n <= 700; ++n) outsider.runFrame(keysIn(n));
    const std::vector<uint8_t> withoutVoices = outsider.saveState();
    ASSERT_EQ(withoutVoices[voicesKeptAt], 0);
    struct Case {
        const char* name;
        std::vector<uint8_t> state;
    } cases[] = {{"saved without a mixer", withoutVoices}, {"format version 1", versionOne(withoutVoices)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        frontend_.reset();
        frontend_ = std::make_unique<TestFrontend>(TARVOK_LIBRETRO_CORE);
        f().start();
        ASSERT_TRUE(f().load(gameRomBytes()));
        // The core and a mirror of it (machine and mixer) play from frame 640
        // on until a sound plays (not fading) at the end of a frame.
        Arcade mirror(gameRomBytes(), ArcadeOptions{});
        SoundMixer mixer;
        std::vector<int16_t> samples(samplesPerRun);
        auto sounding = [&mixer] {
            size_t n = 0;
            for (const SoundMixer::Voice& v : mixer.voices()) n += v.sound >= 0 && v.release < 0;
            return n;
        };
        uint64_t frame = 0;
        while (frame < 640 || (sounding() == 0 && frame < scriptFrames)) {
            f().run(buttonsIn(++frame));
            mirror.runFrame(keysIn(frame));
            mixer.update(mirror.soundsStarted(), mirror.saucerSounding(), mirror.amplifierOn());
            mixer.mix(samples.data(), static_cast<int>(samples.size()));
        }
        ASSERT_GT(sounding(), 0u) << "something sounds when the state is loaded";

        ASSERT_TRUE(f().core.unserialize(c.state.data(), c.state.size()));
        EXPECT_EQ(machinePart(f().serialize()), machinePart(withoutVoices)) << "the machine is the state's";
        Arcade loaded(gameRomBytes(), ArcadeOptions{});
        loaded.loadState(c.state);
        mixer.silence();  // what a frontend's load of a stranger's state should do: fade out
        frame = 700;
        std::vector<int16_t> heard, expected;
        playScriptUntil(frame, 730, &heard);
        for (uint64_t n = 701; n <= 730; ++n) {
            loaded.runFrame(keysIn(n));
            mixer.update(loaded.soundsStarted(), loaded.saucerSounding(), loaded.amplifierOn());
            mixer.mix(samples.data(), static_cast<int>(samples.size()));
            expected.insert(expected.end(), samples.begin(), samples.end());
        }
        std::vector<int16_t> left = leftOf(heard);
        EXPECT_TRUE(left == expected);
        bool fading = std::any_of(left.begin(), left.begin() + 100, [](int16_t v) { return v != 0; });
        EXPECT_TRUE(fading) << "the fade is heard (not cut to silence)";
    }
}

// A program that halts with interrupts off stops the machine; loading a
// state saved before that runs it again, without a reset, frame after frame.
TEST(CoreImages, AGoodStateRunsAStoppedMachineAgain) {
    // LXI SP,2400h; JMP 0040h. RST 1 and RST 2: EI; RET. At 0040h: wait for
    // work RAM byte 2000h to be 1 (a cheat writes it), then DI; HLT.
    std::vector<uint8_t> image(8192, 0x00);
    const uint8_t start[] = {0x31, 0x00, 0x24, 0xC3, 0x40, 0x00};
    const uint8_t handler[] = {0xFB, 0xC9};
    const uint8_t wait[] = {0x3A, 0x00, 0x20, 0xFE, 0x01, 0xCA, 0x60, 0x00, 0xC3, 0x40, 0x00};
    const uint8_t halt[] = {0xF3, 0x76};
    std::copy(std::begin(start), std::end(start), image.begin());
    std::copy(std::begin(handler), std::end(handler), image.begin() + 0x08);
    std::copy(std::begin(handler), std::end(handler), image.begin() + 0x10);
    std::copy(std::begin(wait), std::end(wait), image.begin() + 0x40);
    std::copy(std::begin(halt), std::end(halt), image.begin() + 0x60);
    TestFrontend f(TARVOK_LIBRETRO_CORE);
    f.start();
    ASSERT_TRUE(f.load(image));
    for (int n = 0; n < 10; ++n) f.run();
    std::vector<uint8_t> good = f.serialize();
    auto* ram = static_cast<uint8_t*>(f.core.get_memory_data(RETRO_MEMORY_SYSTEM_RAM));
    ASSERT_NE(ram, nullptr);
    ram[0] = 1;
    f.run();
    ASSERT_EQ(f.messages.size(), 1u);
    EXPECT_EQ(f.messages[0], "TARVOK: the program stopped the machine at frame 11 (press reset)");
    std::vector<uint8_t> none(f.core.serialize_size());
    EXPECT_FALSE(f.core.serialize(none.data(), none.size())) << "stopped inside a frame";

    ASSERT_TRUE(f.core.unserialize(good.data(), good.size()));
    for (int n = 0; n < 5; ++n) f.run();
    EXPECT_EQ(f.messages.size(), 1u) << "it runs again, and does not stop";
    std::vector<uint8_t> later = f.serialize();  // a machine between frames, five frames on
    uint64_t frameAt = 0;
    for (int i = 0; i < 8; ++i) frameAt |= uint64_t{later[65591 + static_cast<size_t>(i)]} << (8 * i);
    EXPECT_EQ(frameAt, 15u);
    ram[0] = 1;  // and the program can stop it again
    f.run();
    EXPECT_EQ(f.messages.size(), 2u);
}

// A frontend whose audio callback takes nothing: the core gives up on the
// rest of that frame's sound at once (instead of offering it forever) and
// the next frame's sound is that frame's, whole: the refused part is lost.
TEST_F(Core, AnAudioCallbackThatTakesNothingLosesTheRestOfTheFrame) {
    static std::vector<int16_t> received;
    static int offers = 0;
    static bool refuse = false;
    received.clear();
    offers = 0;
    f().core.set_audio_sample_batch([](const int16_t* data, size_t frames) -> size_t {
        // A bound of its own, so that a core that keeps offering fails instead of hanging.
        if (++offers > 1000) return frames;
        if (refuse) return 0;
        size_t taken = frames < 300 ? frames : 300;
        received.insert(received.end(), data, data + 2 * taken);
        return taken;
    });
    Arcade mirror(gameRomBytes(), ArcadeOptions{});
    SoundMixer mixer;
    std::vector<int16_t> samples(samplesPerRun);
    for (uint64_t frame = 1; frame <= 660; ++frame) {
        refuse = frame % 3 == 0;  // every third frame, the frontend takes nothing
        received.clear();
        offers = 0;
        f().run(buttonsIn(frame));
        mirror.runFrame(keysIn(frame));
        mixer.update(mirror.soundsStarted(), mirror.saucerSounding(), mirror.amplifierOn());
        mixer.mix(samples.data(), static_cast<int>(samples.size()));
        if (refuse) {
            ASSERT_EQ(offers, 1) << "frame " << frame << ": offered once, then dropped";
            ASSERT_TRUE(received.empty());
        } else {
            ASSERT_EQ(offers, 3) << "frame " << frame << ": 735 sample frames in pieces of 300";
            ASSERT_TRUE(leftOf(received) == samples) << "frame " << frame << " is its own sound, whole";
        }
    }
}

// Refused states return false and change nothing: the machine and its sound
// go on exactly as without the attempt.
TEST_F(Core, RefusedStatesChangeNothing) {
    uint64_t frame = 0;
    playScriptUntil(frame, 700);
    std::vector<uint8_t> good = f().serialize();

    auto otherMachine = [](bool exact, bool otherRom) {
        std::vector<uint8_t> rom = gameRomBytes();
        if (otherRom) rom[0x1FFF] ^= 0xFF;
        ArcadeOptions options;
        options.exact = exact;
        Arcade machine(rom, options);
        for (int n = 0; n < 700; ++n) machine.runFrame(0);
        return machine.saveState();
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> state;
    };
    std::vector<Case> cases;
    cases.push_back({"one byte short", {good.begin(), good.end() - 1}});
    cases.push_back({"one byte over", good});
    cases.back().state.push_back(0);
    cases.push_back({"empty", {}});
    cases.push_back({"damaged memory", good});
    cases.back().state[0x3000] ^= 0x01;
    cases.push_back({"damaged checksum", good});
    cases.back().state.back() ^= 0x80;
    cases.push_back({"not a state", std::vector<uint8_t>(good.size(), 0x55)});
    cases.push_back({"TARVOK's own model", otherMachine(false, false)});
    cases.push_back({"another ROM", otherMachine(true, true)});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> before = f().serialize();
        EXPECT_FALSE(f().core.unserialize(c.state.empty() ? nullptr : c.state.data(), c.state.size()));
        EXPECT_EQ(f().serialize(), before);
        std::vector<int16_t> after, again;
        std::vector<std::vector<uint32_t>> afterPictures, againPictures;
        uint64_t at = frame;
        playScriptUntil(frame, at + 30, &after, &afterPictures);
        ASSERT_TRUE(f().core.unserialize(before.data(), before.size()));
        frame = at;
        playScriptUntil(frame, at + 30, &again, &againPictures);
        EXPECT_TRUE(after == again) << "the sound went on as it was";
        EXPECT_TRUE(afterPictures == againPictures);
    }
    EXPECT_FALSE(f().core.serialize(nullptr, good.size()));
    std::vector<uint8_t> small(good.size() - 1);
    EXPECT_FALSE(f().core.serialize(small.data(), small.size()));
}

// An image that is not the game's 8 KiB: the load fails with the message on
// screen and in the log, and the frontend can go on to load the game.
TEST(CoreImages, AWrongImageFailsWithTheMessage) {
    REQUIRE_SHARED_ROM("invaders.rom");
    struct Case {
        size_t size;
        bool withLog;
    };
    for (Case c : {Case{100, true}, Case{100, false}, Case{0, true}, Case{8191, true}, Case{8193, true},
                   Case{16 << 20, true}}) {
        SCOPED_TRACE(std::to_string(c.size) + (c.withLog ? " bytes" : " bytes, no log interface"));
        TestFrontend f(TARVOK_LIBRETRO_CORE);
        f.offerLog = c.withLog;
        f.start();
        std::vector<uint8_t> image(c.size, 0x00);
        retro_game_info info{"bad.rom", c.size == 0 ? nullptr : image.data(), c.size, nullptr};
        EXPECT_FALSE(f.core.load_game(&info));
        std::string message = "the Space Invaders image is 8192 bytes (the four 2 KiB parts h, g, f, e), not " +
                              std::to_string(c.size);
        ASSERT_EQ(f.messages.size(), 1u);
        EXPECT_EQ(f.messages[0], "TARVOK: " + message);
        if (c.withLog) {
            ASSERT_EQ(f.log.size(), 1u);
            EXPECT_EQ(f.log[0], "3 " + message + "\n");
        }
        // Nothing loaded: the frontend's calls find no game and do no harm.
        EXPECT_EQ(f.core.serialize_size(), 0u);
        EXPECT_EQ(f.core.get_memory_data(RETRO_MEMORY_SYSTEM_RAM), nullptr);
        EXPECT_FALSE(f.core.unserialize(image.data(), image.size()));
        f.run();
        f.core.reset();
        EXPECT_FALSE(f.core.load_game(nullptr));
        EXPECT_TRUE(f.load(gameRomBytes()));
        f.run();
        EXPECT_EQ(f.videoCalls, 1);
    }
}

// A frontend that hands no bytes: the message names what is missing, not a
// size the image does not have.
TEST(CoreImages, NoBytesOfTheImageIsSaidSo) {
    struct Case {
        const char* path;
        size_t size;
        const char* says;
    } cases[] = {
        {"/games/invaders.rom", 8192, "TARVOK: the frontend gave no bytes of the image (/games/invaders.rom), only its size "
                                      "of 8192: the core reads the image from memory"},
        {nullptr, 8192, "TARVOK: the frontend gave no bytes of the image, only its size of 8192: the core reads the "
                        "image from memory"},
        {"", 100, "TARVOK: the frontend gave no bytes of the image, only its size of 100: the core reads the image from "
                  "memory"},
        {"empty.rom", 0, "TARVOK: the Space Invaders image is 8192 bytes (the four 2 KiB parts h, g, f, e), not 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + (c.path != nullptr ? std::string(" ") + c.path : " no path"));
        TestFrontend f(TARVOK_LIBRETRO_CORE);
        f.start();
        retro_game_info info{c.path, nullptr, c.size, nullptr};
        EXPECT_FALSE(f.core.load_game(&info));
        ASSERT_EQ(f.messages.size(), 1u);
        EXPECT_EQ(f.messages[0], c.says);
        EXPECT_EQ(f.messages[0].find("not 0"), c.size == 0 ? f.messages[0].size() - 5 : std::string::npos);
    }
    TestFrontend f(TARVOK_LIBRETRO_CORE);
    f.start();
    EXPECT_FALSE(f.core.load_game(nullptr));
    ASSERT_EQ(f.messages.size(), 1u);
    EXPECT_EQ(f.messages[0], "TARVOK: no game was given (this core plays the Space Invaders image and starts no game "
                             "without one)");
}

// A program that halts with interrupts off ends the machine's run: the core
// says so once, keeps showing the picture in silence, and a reset restarts it.
TEST(CoreImages, AProgramThatStopsTheMachine) {
    std::vector<uint8_t> image(8192, 0x00);
    image[0] = 0xF3;  // DI
    image[1] = 0x76;  // HLT
    TestFrontend f(TARVOK_LIBRETRO_CORE);
    f.start();
    ASSERT_TRUE(f.load(image));
    for (int n = 0; n < 3; ++n) {
        f.run();
        EXPECT_EQ(f.videoCalls, 1);
        EXPECT_EQ(f.sound.size(), 2 * samplesPerRun);
    }
    ASSERT_EQ(f.messages.size(), 1u);
    EXPECT_EQ(f.messages[0], "TARVOK: the program stopped the machine at frame 1 (press reset)");
    std::vector<uint8_t> state(f.core.serialize_size());
    EXPECT_FALSE(f.core.serialize(state.data(), state.size())) << "a machine stopped inside a frame has no whole state";
    f.core.reset();
    f.run();
    EXPECT_EQ(f.messages.size(), 2u) << "it runs again, and stops again";
}

// Reset: the machine as at power-on, whatever was played; with changed
// machine options, the machine they choose.
TEST_F(Core, ResetIsPowerOn) {
    uint64_t frame = 0;
    const void* ramBefore = f().core.get_memory_data(RETRO_MEMORY_SYSTEM_RAM);
    playScriptUntil(frame, 900);
    f().core.reset();
    EXPECT_EQ(f().core.get_memory_data(RETRO_MEMORY_SYSTEM_RAM), ramBefore) << "the same machine, where it was";
    std::vector<int16_t> sound;
    frame = 0;
    playScriptUntil(frame, 700, &sound);
    Arcade native(gameRomBytes(), ArcadeOptions{});
    SoundMixer mixer;
    native.attachMixer(&mixer);
    std::vector<int16_t> expected(samplesPerRun * 700);
    for (uint64_t n = 1; n <= 700; ++n) {
        native.runFrame(keysIn(n));
        mixer.update(native.soundsStarted(), native.saucerSounding(), native.amplifierOn());
        mixer.mix(expected.data() + (n - 1) * samplesPerRun, static_cast<int>(samplesPerRun));
    }
    EXPECT_EQ(f().serialize(), native.saveState());
    EXPECT_TRUE(f().picture == xrgbOf(native.picture()));
    std::vector<int16_t> left;
    for (size_t i = 0; i < sound.size(); i += 2) left.push_back(sound[i]);
    EXPECT_TRUE(left == expected) << "the sound starts from silence";

    // Machine options apply at the reset, each as the machine's own option.
    struct Case {
        const char* key;
        const char* value;
        ArcadeOptions options;
    };
    ArcadeOptions own, lives6, bonus, two;
    own.exact = false;
    lives6.switches.lives = 6;
    bonus.switches.bonusAt1000 = true;
    two.twoPlayers = true;
    for (const Case& c : {Case{"tarvok_machine", "TARVOK's own model", own}, Case{"tarvok_lives", "6", lives6},
                          Case{"tarvok_bonus", "1000", bonus}, Case{"tarvok_two_players", "on", two}}) {
        SCOPED_TRACE(c.key);
        f().setOption(c.key, c.value);
        f().run();
        f().core.reset();
        Arcade chosen(gameRomBytes(), c.options);
        frame = 0;
        playScriptUntil(frame, 300);
        for (uint64_t n = 1; n <= 300; ++n) chosen.runFrame(keysIn(n));
        EXPECT_EQ(machinePart(f().serialize()), machinePart(chosen.saveState()));
        // Another machine, with its memory where the frontend saw the first's (it keeps the address).
        ASSERT_EQ(f().core.get_memory_data(RETRO_MEMORY_SYSTEM_RAM), ramBefore);
        auto* ram = static_cast<const uint8_t*>(ramBefore);
        EXPECT_TRUE(std::equal(ram, ram + 0x400, chosen.memory().begin() + 0x2000));
        f().setOption(c.key, defaultOf(c.key));
        f().run();
        f().core.reset();
    }
}

// Options changed between frames: the overlay at once, the machine's at the
// next reset only; GET_VARIABLE_UPDATE is asked every frame.
TEST_F(Core, OptionsChangedBetweenFrames) {
    uint64_t frame = 0;
    int queries = f().variableUpdateQueries;
    playScriptUntil(frame, 300);
    EXPECT_EQ(f().variableUpdateQueries - queries, 300);

    ArcadeOptions colour;
    colour.colour = true;
    Arcade native(gameRomBytes(), ArcadeOptions{});
    for (uint64_t n = 1; n <= 300; ++n) native.runFrame(keysIn(n));
    f().setOption("tarvok_colour", "on");
    f().setOption("tarvok_machine", "TARVOK's own model");
    f().run(buttonsIn(++frame));
    native.runFrame(keysIn(frame));
    native.setColour(true);
    EXPECT_TRUE(f().picture == xrgbOf(native.picture())) << "the overlay at once";
    native.setColour(false);
    EXPECT_FALSE(f().picture == xrgbOf(native.picture())) << "the overlay shows";
    EXPECT_EQ(machinePart(f().serialize()), machinePart(native.saveState())) << "still the exact machine until the reset";
    f().setOption("tarvok_colour", "off");
    f().run(buttonsIn(++frame));
    native.runFrame(keysIn(frame));
    EXPECT_TRUE(f().picture == xrgbOf(native.picture())) << "and off again";

    // Values the core does not know keep the defaults.
    f().setOption("tarvok_machine", "a Z80");
    f().setOption("tarvok_lives", "9");
    f().run();
    f().core.reset();
    EXPECT_EQ(machinePart(f().serialize()), machinePart(Arcade(gameRomBytes(), ArcadeOptions{}).saveState()));
}

// Unloading frees the game; loading again, or after deinit and init, or after
// the library was closed and opened again, plays the same.
TEST_F(Core, UnloadAndLoadAgain) {
    uint64_t frame = 0;
    std::vector<int16_t> firstSound;
    playScriptUntil(frame, 500, &firstSound);
    std::vector<uint32_t> first = f().picture;
    for (int way = 0; way < 3; ++way) {
        SCOPED_TRACE(way);
        f().core.unload_game();
        EXPECT_EQ(f().core.get_memory_data(RETRO_MEMORY_VIDEO_RAM), nullptr);
        EXPECT_EQ(f().core.serialize_size(), 0u);
        if (way == 1) {
            f().core.deinit();
            f().core.init();
        } else if (way == 2) {
            frontend_.reset();  // deinit, and the library closed
            frontend_ = std::make_unique<TestFrontend>(TARVOK_LIBRETRO_CORE);
            f().start();
        }
        ASSERT_TRUE(f().load(gameRomBytes()));
        frame = 0;
        std::vector<int16_t> sound;
        playScriptUntil(frame, 500, &sound);
        EXPECT_TRUE(f().picture == first);
        EXPECT_TRUE(sound == firstSound);
    }
    // A second load without an unload replaces the game.
    ASSERT_TRUE(f().load(gameRomBytes()));
    frame = 0;
    playScriptUntil(frame, 500);
    EXPECT_TRUE(f().picture == first);
}

// SYSTEM_RAM is the work RAM and VIDEO_RAM the picture's memory, live.
TEST_F(Core, MemoryAreasAreTheMachines) {
    Arcade native(gameRomBytes(), ArcadeOptions{});
    uint64_t frame = 0;
    playScriptUntil(frame, 800);
    for (uint64_t n = 1; n <= 800; ++n) native.runFrame(keysIn(n));
    auto* ram = static_cast<uint8_t*>(f().core.get_memory_data(RETRO_MEMORY_SYSTEM_RAM));
    auto* video = static_cast<uint8_t*>(f().core.get_memory_data(RETRO_MEMORY_VIDEO_RAM));
    ASSERT_NE(ram, nullptr);
    ASSERT_NE(video, nullptr);
    EXPECT_EQ(video, ram + 0x400);
    std::span<const uint8_t, 65536> memory = native.memory();
    EXPECT_TRUE(std::equal(ram, ram + 0x400, memory.begin() + 0x2000));
    EXPECT_TRUE(std::equal(video, video + 0x1C00, memory.begin() + 0x2400));
    // A write there is the machine's (a cheat): the saved state holds it (its
    // memory follows 53 bytes of header and processor).
    std::fill(video, video + 0x1C00, 0xFF);
    std::vector<uint8_t> state = f().serialize();
    EXPECT_EQ(state[53 + 0x2400], 0xFF);
    EXPECT_EQ(state[53 + 0x3FFF], 0xFF);
}

}  // namespace
