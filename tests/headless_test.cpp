// The game without a window: the real game ROM through the same frame code the
// window runs, with scripted keys; and the built program's --headless runs,
// screenshots, frame limits and traces.
#include <cstring>
#include <fstream>
#include <sys/stat.h>
#include <png.h>

#include "invaders.hpp"
#include "screen.hpp"
#include "options.hpp"
#include "support.hpp"

namespace {

uint64_t digest(const uint8_t* bytes, size_t size) {
    uint64_t hash = 0xCBF29CE484222325u;  // FNV-1a
    for (size_t i = 0; i < size; ++i) hash = (hash ^ bytes[i]) * 0x100000001B3u;
    return hash;
}

// Digests of the game's video memory and picture, taken from pictures checked by eye.
constexpr uint64_t kAttractVideo = 0x53d2a59deac89892;
constexpr uint64_t kAttractPicture = 0x848326be7aa2f395;
constexpr uint64_t kCreditVideo = 0xfc432fe4378baef3;

uint64_t videoDigest(const cpu& m) { return digest(&m.memory[videoMemoryStart], 0x4000 - videoMemoryStart); }

uint64_t pictureDigest(const std::vector<Color>& pixels) {
    return digest(reinterpret_cast<const uint8_t*>(pixels.data()), pixels.size() * sizeof(Color));
}

// The picture as RGB bytes, as a screenshot holds it.
std::string rgbOf(const std::vector<Color>& pixels) {
    std::string rgb;
    for (Color c : pixels) rgb += {static_cast<char>(c.r), static_cast<char>(c.g), static_cast<char>(c.b)};
    return rgb;
}

// Decodes a PNG into RGB bytes; empty when it is no 224 x 256 PNG.
std::string readPng(const std::filesystem::path& path) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_file(&image, path.c_str()) == 0) return {};
    image.format = PNG_FORMAT_RGB;
    std::string rgb(PNG_IMAGE_SIZE(image), '\0');
    bool ok = png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr) != 0;
    if (!ok || image.width != 224 || image.height != 256) return {};
    return rgb;
}

// Lit pixels of an RGB picture within rows [top, bottom).
int litPixels(const std::string& rgb, int top, int bottom) {
    int lit = 0;
    for (int i = top * 224 * 3; i < bottom * 224 * 3; i += 3) lit += rgb[static_cast<size_t>(i)] != 0;
    return lit;
}

class HeadlessGame : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(sharedRom("invaders.rom"))) GTEST_SKIP() << sharedRom("invaders.rom") << " is absent";
        arcade_ = gameArcade();
        machine_ = &arcade_->processor();
    }

    void play(const char* keys, uint64_t frames) {
        KeyScript script;
        std::string error;
        if (keys != nullptr) {
            ASSERT_TRUE(parseKeyScript(keys, script, error)) << error;
        }
        playUntil(*arcade_, keys != nullptr ? &script : nullptr, frames);
    }

    std::unique_ptr<Arcade> arcade_;
    cpu* machine_ = nullptr;
};

TEST_F(HeadlessGame, AttractModeAndACredit) {
    play(nullptr, 600);
    // Frame 600 of the attract mode: the score lines, "PLAY SPACE INVADERS", the
    // score advance table with its four invaders, "CREDIT 00" (checked by eye).
    EXPECT_EQ(videoDigest(*machine_), kAttractVideo) << std::hex << videoDigest(*machine_);
    EXPECT_EQ(pictureDigest(arcade_->shownPicture()), kAttractPicture) << std::hex << pictureDigest(arcade_->shownPicture());

    play("601:C", 661);
    EXPECT_EQ(machine_->memory[0x20EB], 0x01) << "the game's credit count";
    // "PUSH ONLY 1PLAYER BUTTON" and "CREDIT 01" (checked by eye).
    EXPECT_EQ(videoDigest(*machine_), kCreditVideo) << std::hex << videoDigest(*machine_);
}

TEST_F(HeadlessGame, PlayerMovesAndFires) {
    // The game's own variables: the cannon's x position and its shot's state.
    const uint16_t playerX = 0x201B, playerShot = 0x2025;
    play("101:C,133:X", 533);  // the rack is drawn and the cannon appears
    uint8_t start = machine_->memory[playerX];
    play("534-563:RIGHT", 564);
    uint8_t right = machine_->memory[playerX];
    EXPECT_GT(right, start);
    play("565-574:LEFT", 575);
    EXPECT_LT(machine_->memory[playerX], right);
    EXPECT_EQ(machine_->memory[playerShot], 0) << "no shot before Space";
    play("576-577:SPACE", 578);
    EXPECT_NE(machine_->memory[playerShot], 0) << "Space fires";
}

// The picture converted only where video memory changed equals a full
// conversion, frame after frame of scripted play, with and without the overlay;
// and a frame said to leave the picture as it was (the window then uploads
// nothing) does.
TEST_F(HeadlessGame, IncrementalPictureEqualsAFullConversion) {
    KeyScript script;
    std::string error;
    ASSERT_TRUE(parseKeyScript("100:C,130:X,500-700:RIGHT,520:SPACE,600:SPACE,800-1200:LEFT,900:SPACE,1500-1600:RIGHT,"
                               "1650:SPACE,2000:C,2030:X",
                               script, error));
    std::vector<Color> full(screenPictureWidth * screenPictureHeight);
    PictureConverter converter;
    std::vector<Color> picture(full.size()), before;
    int compared = 0, unchanged = 0;
    for (uint64_t frame = 1; frame <= 3000; ++frame) {
        bool colour = frame > 2500;  // the last 500 frames with the overlay
        arcade_->setColour(colour);
        playUntil(*arcade_, &script, frame);
        machine_->updateScreenBuffer(full.data());
        if (colour) applyColourOverlay(full);
        ASSERT_EQ(std::memcmp(full.data(), arcade_->shownPicture().data(), full.size() * sizeof(Color)), 0) << "frame " << frame;
        ++compared;
        before = picture;
        if (!converter.update(&machine_->memory[videoMemoryStart], picture.data(), colour)) {
            ASSERT_EQ(std::memcmp(before.data(), picture.data(), full.size() * sizeof(Color)), 0) << "frame " << frame;
            ++unchanged;
        }
    }
    EXPECT_EQ(compared, 3000);
    EXPECT_GT(unchanged, 0) << "some frames leave the picture as it was";
}

// A screenshot gets the usual permissions, and one that cannot be written
// leaves nothing behind.
TEST(Screenshot, ModeAndNoLeftovers) {
    namespace fs = std::filesystem;
    ScratchRomTree folder;
    std::vector<Color> picture(screenPictureWidth * screenPictureHeight, pictureWhite);
    mode_t saved = ::umask(022);
    EXPECT_EQ(writeScreenshot((folder.path() / "shot.png").string(), picture), "");
    ::umask(saved);
    EXPECT_EQ(fs::status(folder.path() / "shot.png").permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

    fs::create_directory(folder.path() / "taken");  // rename cannot replace a folder with the picture
    EXPECT_NE(writeScreenshot((folder.path() / "taken").string(), picture), "");
    for (const auto& entry : fs::directory_iterator(folder.path()))
        EXPECT_EQ(entry.path().filename().string().find(".partial"), std::string::npos) << entry.path();
}

// The screenshot's PNG, read back with libpng's own reader (which checks every
// chunk's CRC and the deflate stream): the chunks in order, every header field
// by name, and every pixel, of a picture whose rows take each of the five row
// filters (noise, a smooth slope, flat runs, stripes).
TEST(Screenshot, ThePngReadsBackFieldByFieldAndPixelByPixel) {
    ScratchRomTree folder;
    std::vector<Color> picture(screenPictureWidth * screenPictureHeight);
    uint32_t noise = 12345;
    for (int y = 0; y < screenPictureHeight; ++y) {
        for (int x = 0; x < screenPictureWidth; ++x) {
            Color& c = picture[static_cast<size_t>(y * screenPictureWidth + x)];
            noise = noise * 1103515245u + 12345u;
            if (y < 64) c = {static_cast<unsigned char>(noise >> 24), static_cast<unsigned char>(noise >> 16),
                             static_cast<unsigned char>(noise >> 8), 255};
            else if (y < 128) c = {static_cast<unsigned char>(x + y), static_cast<unsigned char>(2 * x),
                                   static_cast<unsigned char>(y), 255};
            else if (y < 192) c = x < 100 ? pictureBlack : pictureWhite;
            else c = (x / 3 + y) % 2 ? Color{0, 255, 0, 255} : Color{255, 0, 255, 255};
        }
    }
    const auto path = folder.path() / "shot.png";
    ASSERT_EQ(writeScreenshot(path.string(), picture), "");

    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    ASSERT_GE(bytes.size(), 8u);
    EXPECT_EQ(bytes.substr(0, 8), std::string("\x89PNG\r\n\x1A\n", 8));
    std::vector<std::string> chunks;
    for (size_t at = 8; at + 12 <= bytes.size();) {
        auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + i])); };
        uint32_t length = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
        chunks.push_back(bytes.substr(at + 4, 4));
        at += 12 + length;
        if (at == bytes.size()) chunks.push_back("(end)");
    }
    EXPECT_EQ(chunks, (std::vector<std::string>{"IHDR", "IDAT", "IEND", "(end)"}));

    std::FILE* file = std::fopen(path.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    std::string decoded;
    png_uint_32 width = 0, height = 0;
    int depth = 0, colourType = -1, interlace = -1, compression = -1, filter = -1;
    if (setjmp(png_jmpbuf(png)) == 0) {
        png_init_io(png, file);
        png_read_info(png, info);
        png_get_IHDR(png, info, &width, &height, &depth, &colourType, &interlace, &compression, &filter);
        if (width == screenPictureWidth && height == screenPictureHeight && depth == 8 && colourType == PNG_COLOR_TYPE_RGB) {
            std::vector<png_byte> row(width * 3);
            for (png_uint_32 y = 0; y < height; ++y) {
                png_read_row(png, row.data(), nullptr);
                decoded.append(row.begin(), row.end());
            }
            png_read_end(png, nullptr);
        }
    } else {
        ADD_FAILURE() << "libpng refused the file";
    }
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(file);
    EXPECT_EQ(width, static_cast<png_uint_32>(screenPictureWidth));
    EXPECT_EQ(height, static_cast<png_uint_32>(screenPictureHeight));
    EXPECT_EQ(depth, 8);
    EXPECT_EQ(colourType, PNG_COLOR_TYPE_RGB);
    EXPECT_EQ(interlace, PNG_INTERLACE_NONE);
    EXPECT_EQ(compression, PNG_COMPRESSION_TYPE_BASE);
    EXPECT_EQ(filter, PNG_FILTER_TYPE_BASE);
    EXPECT_TRUE(decoded == rgbOf(picture)) << "the pixels read back differ";
}

// The built program.
class HeadlessProgram : public Program {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(sharedRom("invaders.rom"))) GTEST_SKIP() << sharedRom("invaders.rom") << " is absent";
        copySharedRom("invaders.rom", game);
    }
    std::filesystem::path file(const char* name) { return tree_.path() / name; }
};

TEST_F(HeadlessProgram, ScreenshotOfFrame600IsTheAttractPicture) {
    Result r = run("--headless --frames=600 --screenshot=shot.png", "env -u DISPLAY -u WAYLAND_DISPLAY");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, banners + "8192 bytes loaded into memory\n");
    EXPECT_EQ(r.err, "");
    std::string rgb = readPng(file("shot.png"));
    ASSERT_FALSE(rgb.empty());
    // The same picture as the in-process frame 600, alpha dropped.
    std::vector<Color> expected;
    {
        auto m = gameArcade();
        playUntil<KeyScript>(*m, nullptr, 600);
        expected = m->picture();
    }
    EXPECT_EQ(pictureDigest(expected), kAttractPicture);
    EXPECT_TRUE(rgb == rgbOf(expected));
}

TEST_F(HeadlessProgram, ScriptedGameShowsTheCannonAndRepeatsExactly) {
    const char* arguments = "--headless --frames=700 --keys=300:C,360:X,400-460:RIGHT,470:SPACE --screenshot=";
    Result first = run(std::string(arguments) + "one.png");
    Result second = run(std::string(arguments) + "two.png");
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(second.status, 0) << second.err;
    std::string one = readPng(file("one.png"));
    ASSERT_FALSE(one.empty());
    // The cannon's row, above the bottom line and the lives: empty in the attract
    // picture at this point, lit once a game is on.
    EXPECT_GT(litPixels(one, 216, 224), 20);
    EXPECT_EQ(slurp("one.png"), slurp("two.png")) << "the same run gives the same PNG bytes";

    Result attract = run("--headless --frames=700 --screenshot=attract.png");
    EXPECT_EQ(litPixels(readPng(file("attract.png")), 216, 224), 0);
}

TEST_F(HeadlessProgram, TraceOfTwoFramesHasOneLinePerInstruction) {
    uint64_t instructions = 0;
    {
        auto m = gameArcade();
        m->runFrame(0);
        m->runFrame(0);
        instructions = m->instructions();
    }
    Result r = run("-d --headless --frames=2");
    EXPECT_EQ(r.status, 0);
    size_t lines = 0;
    for (size_t at = r.out.find("\nA:"); at != std::string::npos; at = r.out.find("\nA:", at + 1)) ++lines;
    EXPECT_EQ(lines, instructions);
    EXPECT_TRUE(r.out.starts_with(banners + "8192 bytes loaded into memory\nA:0  C:0"));
}

TEST_F(HeadlessProgram, StatsLineAndSignals) {
    Result r = run("--headless --frames=30 --stats");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.err.starts_with("tarvok: 30 frames, ")) << r.err;
    EXPECT_NE(r.err.find(" instructions, 990"), std::string::npos) << r.err;  // 30 frames of 33,000 cycles and a little over
    EXPECT_NE(r.err.find("frames/s"), std::string::npos);
    EXPECT_NE(r.err.find("MHz"), std::string::npos);

    // SIGTERM ends an endless headless run like closing the window: status 0, output whole.
    std::ofstream(tree_.path() / "term.sh") << "'" TARVOK_EXECUTABLE "' --headless --stats > out.txt 2> err.txt < /dev/null &\n"
                                               "pid=$!\n" + untilPidCatchesTerm + "kill -TERM $pid; wait $pid\n";
    std::string command = "cd '" + tree_.path().string() + "' && bash term.sh";
    int raw = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), 0);
    EXPECT_EQ(slurp("out.txt"), banners + "8192 bytes loaded into memory\n");
    EXPECT_NE(slurp("err.txt").find(" frames, "), std::string::npos) << slurp("err.txt");
}

// A held key of a script is down in exactly its frame: the game reads port 1
// in every frame, and the trace shows what IN 1 gave (A on the next line).
TEST_F(HeadlessProgram, AScriptedKeyIsDownInItsFrameOnly) {
    auto fireReads = [&](const char* arguments) {
        Result r = run(arguments);
        EXPECT_EQ(r.status, 0) << arguments;
        int fire = 0, reads = 0;
        std::istringstream lines(r.out);
        bool afterIn1 = false;
        for (std::string line; std::getline(lines, line);) {
            if (afterIn1 && line.starts_with("A:")) {
                ++reads;
                fire += (std::stoi(line.substr(2, 2), nullptr, 16) & 0x10) != 0;
            }
            afterIn1 = line.find(" DB   1    ") != std::string::npos;
        }
        EXPECT_GT(reads, 0) << arguments;
        return fire;
    };
    EXPECT_EQ(fireReads("-d --headless --frames=4 --keys=5:SPACE"), 0) << "not down in frame 4";
    EXPECT_GT(fireReads("-d --headless --frames=5 --keys=5:SPACE"), 0) << "down in frame 5";
    EXPECT_EQ(fireReads("-d --headless --frames=5 --keys=6:SPACE"), 0);
}

// A run saved at frame 1000 and loaded again plays on to the same picture as
// a run that never stopped, on both processors; the script keeps its frames.
TEST_F(HeadlessProgram, SaveStateThenLoadStateGoesOnAsOneRun) {
    const std::string keys = " --keys=300:C,360:X,400-460:RIGHT,470:SPACE,1100-1200:LEFT,1210:SPACE,1500:SPACE";
    for (const char* model : {"", " --exact"}) {
        Result whole = run(std::string("--headless --frames=2000 --screenshot=whole.png") + model + keys);
        Result first = run(std::string("--headless --frames=1000 --save-state=at1000.state") + model + keys);
        Result second = run(std::string("--headless --frames=2000 --load-state=at1000.state --screenshot=resumed.png --stats") +
                            model + keys);
        EXPECT_EQ(whole.status + first.status + second.status, 0) << second.err;
        EXPECT_TRUE(second.err.starts_with("tarvok: 2000 frames, ")) << second.err;
        EXPECT_FALSE(slurp("whole.png").empty());
        EXPECT_EQ(slurp("whole.png"), slurp("resumed.png")) << "the same PNG bytes" << model;
    }
}

// What is wrong with a state file is said, naming it, before any frame runs.
TEST_F(HeadlessProgram, StateFilesThatAreNotOne) {
    ASSERT_EQ(run("--headless --frames=10 --save-state=own.state").status, 0);
    std::string good = slurp("own.state");
    auto write = [&](const char* name, const std::string& bytes) { std::ofstream(file(name), std::ios::binary) << bytes; };
    write("empty.state", "");
    write("text.state", "hello, world\n");
    write("short.state", good.substr(0, 1000));
    std::string damaged = good;
    damaged[30000] ^= 0x40;
    write("damaged.state", damaged);
    std::string future = good;
    future[16] = 9;
    write("future.state", future);
    std::filesystem::create_directory(file("folder.state"));
    struct Case {
        const char* arguments;
        const char* says;
        bool loaded;  // the ROM was read before the state could be judged
    } cases[] = {
        {"--load-state=empty.state", "empty.state: not a TARVOK save state", false},
        {"--load-state=text.state", "text.state: not a TARVOK save state", false},
        {"--load-state=short.state", "short.state: truncated", false},
        {"--load-state=damaged.state", "damaged.state: checksum mismatch", false},
        {"--load-state=future.state", "future.state: a save state of format version 9", false},
        {"--load-state=folder.state", "folder.state is a directory", false},
        {"--load-state=missing.state", "open missing.state: No such file or directory", false},
        {"--load-state=own.state --exact", "own.state: saved on TARVOK's own model", true},
        {"--load-state=own.state --frames=10", "the state in own.state is at frame 10", true},
    };
    for (const Case& c : cases) {
        Result r = run(std::string("--headless --stats ") + c.arguments);
        EXPECT_EQ(r.status, 2) << c.arguments;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.arguments << ": " << r.err;
        EXPECT_EQ(r.err.find("frames,"), std::string::npos) << c.arguments << ": no frame ran";
        EXPECT_EQ(r.out, banners + (c.loaded ? "8192 bytes loaded into memory\n" : "")) << c.arguments;
    }
    // Another ROM: the state names the one it belongs to.
    std::string rom = slurp(game.c_str());
    rom[0x1234] ^= 1;
    writeRom(game, rom);
    Result r = run("--headless --load-state=own.state");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("own.state: saved with another ROM image"), std::string::npos) << r.err;
}

// A window run's keys, scripted and typed, recorded and played back headless:
// the same picture at the same frame.
TEST_F(HeadlessProgram, ARecordedWindowRunReplaysHeadless) {
#ifdef TARVOK_RAYLIB
    GTEST_SKIP() << "needs SDL's invisible dummy video driver; the SDL2 build runs it";
#endif
    Result window = run("--frames=480 --keys=300:C,360:X,400-460:RIGHT,465:SPACE,470-479:LEFT+SPACE --record=play.keys "
                        "--screenshot=window.png",
                        "SDL_VIDEODRIVER=dummy");
    ASSERT_EQ(window.status, 0) << window.err;
    EXPECT_EQ(slurp("play.keys"), "300:C\n360:X\n400-460:RIGHT\n465:SPACE\n470-479:SPACE+LEFT\n");
    Result replay = run("--headless --frames=480 --keys=@play.keys --screenshot=replay.png");
    EXPECT_EQ(replay.status, 0) << replay.err;
    EXPECT_EQ(slurp("window.png"), slurp("replay.png"));
    Result nothing = run("--headless --frames=5 --record=none.keys");
    EXPECT_EQ(slurp("none.keys"), "") << "no key touched: an empty script";
    EXPECT_EQ(run("--headless --frames=5 --keys=@none.keys").status, 0) << "which plays as no keys";
    EXPECT_EQ(run("--headless --frames=5 --keys=@missing.keys").status, 2);
}

TEST_F(HeadlessProgram, EndingsWriteTheScreenshot) {
    writeRom(game, "\x76");  // HLT in the first frame: status 4, the picture (black) still written
    Result r = run("--headless --screenshot=halt.png");
    EXPECT_EQ(r.status, 4);
    std::string rgb = readPng(file("halt.png"));
    ASSERT_EQ(rgb.size(), 224u * 256u * 3u);
    EXPECT_EQ(litPixels(rgb, 0, 256), 0);
}

TEST_F(HeadlessProgram, HelpVersionAndBadValues) {
    Result help = run("--help -t");
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(help.out.starts_with(banners + "Usage: tarvok")) << help.out;
    EXPECT_EQ(help.out.find("bytes loaded"), std::string::npos) << "no run starts";
    Result helpAndBad = run("--help --frames=0");
    EXPECT_EQ(helpAndBad.status, 0) << "--help answers whatever else is wrong";
    EXPECT_TRUE(helpAndBad.out.starts_with(banners + "Usage: tarvok")) << helpAndBad.out;

    Result version = run("--version");
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, banners + "tarvok " TARVOK_VERSION "\n");

    for (const char* bad : {"--frames=abc", "--frames=0", "--keys=oops", "--screenshot=no/such/folder/x.png",
                            "--headless=1", "-t --frames"}) {
        Result r = run(bad);
        EXPECT_EQ(r.status, 2) << bad;
        EXPECT_EQ(r.out, banners) << bad << ": nothing is loaded";
        EXPECT_TRUE(r.err.starts_with("tarvok: --")) << bad << ": " << r.err;
    }

    Result unknown = run("--headless --frames=1 --nosuch");
    EXPECT_EQ(unknown.status, 0);
    EXPECT_EQ(unknown.err, "tarvok: unknown option --nosuch (see --help)\n");
    EXPECT_EQ(unknown.out, banners + "8192 bytes loaded into memory\n");

    // "-s --frames=5": the scale's text and a long option; the headless game needs no scale.
    Result scaled = run("--headless -s --frames=5 --stats");
    EXPECT_EQ(scaled.status, 0);
    EXPECT_TRUE(scaled.err.starts_with("tarvok: 5 frames")) << scaled.err;
}

}  // namespace
