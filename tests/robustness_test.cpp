// Hostile surroundings: output that cannot be written, a reader that goes
// away, ROM and screenshot paths of every awkward kind, and a terminal's line
// buffering. Every ending delivers all its output.
#include <cstring>
#include <fcntl.h>
#include <pty.h>
#include <png.h>
#include <sys/stat.h>

#include "invaders.hpp"
#include "screen.hpp"
#include "support.hpp"

namespace {

class Hostile : public Program {
protected:
    // Runs a shell command in the scratch folder; returns its exit status.
    int shell(const std::string& command) {
        int raw = std::system(("cd '" + tree_.path().string() + "' && " + command).c_str());
        return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    }
    std::string tarvok() const { return "'" TARVOK_EXECUTABLE "'"; }
};

TEST_F(Hostile, OutputThatCannotBeWrittenIsAFailure) {
    writeRom(tst, std::string("\x0E\x02\x1E\x41\xCD\x05\x00\xC3\x00\x00", 10));  // writes A, returns to 0
    writeRom(diag, "\xC3\x9B\x06");
    writeRom("halt.com", "\x76");
    writeRom("unknown.com", "\x08");
    // Standard output on a full device of the test's own.
    REQUIRE_DEVICE_NODE(makeCharacterDevice(tree_.path() / "full", 1, 7));
    struct Case {
        const char* arguments;
    } cases[] = {{"-t"}, {"-c"}, {"--cpm=halt.com"}, {"--cpm=unknown.com"}, {"--help"}};
    for (const Case& c : cases) {
        int status = shell(tarvok() + " " + c.arguments + " > full 2> err.txt");
        EXPECT_EQ(status, 1) << c.arguments;
        EXPECT_EQ(slurp("err.txt"), "tarvok: write error: No space left on device\n") << c.arguments;
    }
    REQUIRE_SHARED_ROM("invaders.rom");
    copySharedRom("invaders.rom", game);
    // Found at a frame's flush: the endless traced game stops at once.
    EXPECT_EQ(shell(tarvok() + " -d --headless > full 2> err.txt"), 1);
    EXPECT_TRUE(std::filesystem::is_character_file(tree_.path() / "full"));
    EXPECT_EQ(slurp("err.txt"), "tarvok: write error: No space left on device\n");
}

TEST_F(Hostile, AClosedPipeEndsQuietlyAsCommandLineToolsDo) {
    REQUIRE_SHARED_ROM("invaders.rom");
    copySharedRom("invaders.rom", game);
    for (const char* prelude : {"", "trap '' PIPE; "}) {
        int status = shell(std::string("bash -c \"") + prelude + tarvok() +
                           " -d --headless 2> err.txt | head -n 1 > head.txt; exit \\${PIPESTATUS[0]}\"");
        EXPECT_EQ(status, 128 + SIGPIPE) << prelude;
        EXPECT_EQ(slurp("err.txt"), "") << prelude;
    }
}

TEST_F(Hostile, EveryEndingDeliversEveryTraceLine) {
    REQUIRE_SHARED_ROM("invaders.rom");
    copySharedRom("invaders.rom", game);
    auto lines = [&](const std::string& text) {
        size_t n = 0;
        for (char c : text) n += c == '\n';
        return n;
    };
    // Ended by --frames, and by SIGTERM in the middle of an endless run; both
    // report the instructions they ran, and each has its trace line.
    Result framed = run("-d --headless --frames=40 --stats");
    EXPECT_EQ(framed.status, 0);
    std::string count = framed.err.substr(framed.err.find(" frames, ") + 9);
    EXPECT_EQ(lines(framed.out) - 3, std::stoull(count)) << framed.err;

    std::ofstream(tree_.path() / "term.sh")
        << "{ " + tarvok() + " -d --headless --stats 2> err.txt & echo $! > pid.txt; wait $!; echo $? > status.txt; }"
           " | wc -l > lines.txt &\n"
           "until [ -s pid.txt ]; do sleep 0.05; done\n"
           "pid=$(cat pid.txt)\n" + untilPidCatchesTerm + "sleep 0.2\n"  // a stretch of trace
           "kill -TERM $pid; wait\n"
           "exit $(cat status.txt)\n";
    int status = shell("bash term.sh");
    EXPECT_EQ(status, 0);
    std::string err = slurp("err.txt");
    ASSERT_NE(err.find(" frames, "), std::string::npos) << err;
    EXPECT_EQ(std::stoull(slurp("lines.txt")) - 3, std::stoull(err.substr(err.find(" frames, ") + 9))) << err;

    // Ended by HLT (status 4), an opcode without an instruction (2) and cpudiag's
    // verdict (3), each after a trace larger than the output buffer.
    std::string sled(30000, '\0');
    writeRom(tst, sled + "\x76");
    Result halted = run("-d -t");
    EXPECT_EQ(halted.status, 4);
    EXPECT_EQ(lines(halted.out), 3u + 30001u);
    writeRom(tst, sled + "\x08");
    Result unknown = run("-d -t");
    EXPECT_EQ(unknown.status, 2);
    EXPECT_EQ(lines(unknown.out), 3u + 30000u + 1u);
    EXPECT_TRUE(unknown.out.ends_with("Unknown Opcode: 8, PC: 7630\n"));
    writeRom(diag, "");
    Result verdict = run("-d -c");
    EXPECT_EQ(verdict.status, 3);
    EXPECT_EQ(lines(verdict.out), 3u + 0x0689u + 1u);  // NOPs up to the failure address, then "Error"
}

// Every kind of awkward path, at the fixed ROM path, as --rom and as --cpm.
TEST_F(Hostile, RomPathsOfEveryKind) {
    namespace fs = std::filesystem;
    fs::create_directories(tree_.path() / "folder");
    fs::create_symlink("nowhere", tree_.path() / "dangling");
    fs::create_symlink("loop-b", tree_.path() / "loop-a");
    fs::create_symlink("loop-a", tree_.path() / "loop-b");
    fs::create_symlink("/dev/zero", tree_.path() / "zeros");
    ASSERT_EQ(::mkfifo((tree_.path() / "fifo").c_str(), 0600), 0);
    writeRom("empty", "");
    writeRom("exact", std::string(65536 - 0x0100, '\0'));
    writeRom("long", std::string(70000, '\0'));
    struct Case {
        const char* path;
        int status;
        const char* report;  // the load report, or the start of the message on standard error
        int cpmStatus;       // the same as a CP/M program: it must fit below the BDOS
        const char* cpmReport;
    } cases[] = {
        {"folder", 2, "tarvok: read folder: Is a directory", 2, "tarvok: folder is a directory"},
        {"dangling", 2, "tarvok: open dangling: No such file or directory", 2,
         "tarvok: open dangling: No such file or directory"},
        {"loop-a", 2, "tarvok: open loop-a: Too many levels of symbolic links", 2,
         "tarvok: open loop-a: Too many levels of symbolic links"},
        {"fifo", 2, "tarvok: read fifo: nothing to read within 10 seconds", 2, ""},
        {"empty", 0, "0 bytes loaded into memory\n", 0, "0 bytes loaded into memory\n"},
        {"exact", 0, "65280 bytes loaded into memory\n", 2, "tarvok: exact is larger than "},
        {"long", 0, "65280 bytes loaded into memory\n", 2, "tarvok: long is larger than "},
        {"zeros", 0, "65280 bytes loaded into memory\n", 2, "tarvok: zeros is larger than "},
    };
    for (const Case& original : cases) {
        // An empty or all-zero TST8080 image runs NOPs round to 0x0000: status 0.
        for (const std::string& arguments : {"-t --rom=" + std::string(original.path), "--cpm=" + std::string(original.path)}) {
            if (std::string(original.path) == "fifo" && arguments[0] == '-' && arguments[1] == '-') continue;  // one wait is enough
            Case c = original;
            if (arguments.starts_with("--cpm")) c.status = c.cpmStatus, c.report = c.cpmReport;
            Result r = run(arguments);
            EXPECT_EQ(r.status, c.status) << arguments;
            if (c.status == 2) {
                EXPECT_EQ(r.out, banners) << arguments;
                EXPECT_TRUE(r.err.starts_with(c.report)) << arguments << ": " << r.err;
            } else {
                EXPECT_EQ(r.out, banners + c.report) << arguments;
            }
        }
    }
}

TEST_F(Hostile, ScreenshotPathsOfEveryKind) {
    namespace fs = std::filesystem;
    writeRom(game, "\x76");
    fs::create_directories(tree_.path() / "folder");
    fs::create_symlink("elsewhere.png", tree_.path() / "dangling.png");
    for (const char* bad : {"--screenshot=no/such/folder/shot.png", "--screenshot=folder", "--screenshot="}) {
        Result r = run(std::string("--headless ") + bad);
        EXPECT_EQ(r.status, 2) << bad;
        EXPECT_EQ(r.out, banners) << bad << ": nothing is loaded";
        EXPECT_TRUE(r.err.starts_with("tarvok: --screenshot")) << r.err;
    }
    // A folder whose permissions allow the file (even to root) but where nothing can be made: the
    // working folder, removed before the run. Only trying to create the file tells.
    const std::string outputs = " > '" + (tree_.path() / "out.txt").string() + "' 2> '" + (tree_.path() / "err.txt").string() + "'";
    EXPECT_EQ(shell("mkdir removed && cd removed && rmdir ../removed && " + tarvok() + " --headless --screenshot=shot.png" +
                    outputs), 2);
    EXPECT_EQ(slurp("out.txt"), banners) << "nothing is loaded";
    EXPECT_TRUE(slurp("err.txt").starts_with("tarvok: --screenshot=shot.png: cannot create shot.png.partial-"))
        << slurp("err.txt");
    // A link that leads nowhere is followed: the picture is made where it leads, the link stays,
    // and no temporary file stays.
    Result r = run("--headless --screenshot=dangling.png");
    EXPECT_EQ(r.status, 4);
    EXPECT_TRUE(fs::is_symlink(tree_.path() / "dangling.png"));
    EXPECT_TRUE(fs::is_regular_file(tree_.path() / "elsewhere.png"));
    for (const auto& entry : fs::directory_iterator(tree_.path()))
        EXPECT_EQ(entry.path().filename().string().find(".partial"), std::string::npos) << entry.path();
}

bool samePicture(const std::vector<Color>& a, const std::vector<Color>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(Color)) == 0;
}

// The game's first interrupt is taken even before the game's own EI: the
// pictures of the first frames show it.
TEST(GameStart, TheFirstInterruptComesBeforeTheGamesEi) {
    REQUIRE_SHARED_ROM("invaders.rom");
    auto videoAfter = [](bool enabled, int frames) {
        auto m = freshCpu();
        m->interruptEnable = enabled;
        CapturedOutput output;
        m->loadRom(sharedRom("invaders.rom").c_str(), 0);
        ArcadeBoard board;
        m->board = &board;
        for (int i = 0; i < frames; ++i) board.startFrame(0), m->runFrameEmulation();
        std::vector<Color> picture(screenPictureWidth * screenPictureHeight);
        m->updateScreenBuffer(picture.data());
        return picture;
    };
    int frames = 1;
    while (frames < 120 && samePicture(videoAfter(true, frames), videoAfter(false, frames))) ++frames;
    ASSERT_LT(frames, 120) << "no early frame depends on the first interrupt";

    ScratchRomTree tree;
    tree.copySharedRom("invaders.rom", game);
    std::string command = "cd '" + tree.path().string() + "' && '" TARVOK_EXECUTABLE "' --headless --frames=" +
                          std::to_string(frames) + " --screenshot=shot.png > out.txt";
    ASSERT_EQ(std::system(command.c_str()), 0);
    // The run's picture is the one with interrupts enabled from the start.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    ASSERT_NE(png_image_begin_read_from_file(&image, (tree.path() / "shot.png").c_str()), 0);
    image.format = PNG_FORMAT_RGBA;
    std::vector<Color> shot(224 * 256);
    ASSERT_NE(png_image_finish_read(&image, nullptr, shot.data(), 0, nullptr), 0);
    EXPECT_TRUE(samePicture(shot, videoAfter(true, frames)));
}

// On a terminal the writer hands over every line as it ends, as C's stdout does.
TEST(Writer, ATerminalGetsEachLineAtOnce) {
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    int saved = ::dup(STDOUT_FILENO);
    ::dup2(slave, STDOUT_FILENO);
    std::string seen;
    {
        auto writer = std::make_unique<OutputWriter>();
        writer->write("one line\n");
        writer->put('x');
        char buffer[64];
        ::fcntl(master, F_SETFL, O_NONBLOCK);
        ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n > 0) seen.assign(buffer, static_cast<size_t>(n));
        writer->put('\n');
        n = ::read(master, buffer, sizeof buffer);
        if (n > 0) seen.append(buffer, static_cast<size_t>(n));
    }
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    ::close(slave);
    ::close(master);
    EXPECT_EQ(seen, "one line\r\nx\r\n") << "the terminal turns each line feed into CR LF";
}

}  // namespace
