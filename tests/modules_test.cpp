// The program's modules: a run that needs no window or monitor loads none of
// their libraries (the dynamic loader's own record of the files it opened),
// and a window or monitor whose module is missing or not this program's ends
// with a clear message and status 2, never a crash or a hang.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support.hpp"

namespace {
namespace fs = std::filesystem;

// The libraries no CP/M run, diagnostic or headless game may load.
const char* const unusedLibraries[] = {"libSDL2",   "libpng",        "libedit",         "libpulse", "libX11",
                                       "libwayland", "tarvok-window", "tarvok-lineedit", "libasound"};

class Modules : public Program {
protected:
    fs::path at(const std::string& name) { return tree_.path() / name; }

    // The libraries the dynamic loader opened for the run of `arguments` (its LD_DEBUG=files record).
    std::vector<std::string> librariesOf(const std::string& arguments, const std::string& input = "") {
        fs::create_directory(at("ld"));
        Result r = run(arguments, "LD_DEBUG=files LD_DEBUG_OUTPUT='" + at("ld/run").string() + "'", input);
        EXPECT_EQ(r.status, 0) << arguments << ": " << r.err;
        std::vector<std::string> files;
        for (const auto& entry : fs::directory_iterator(at("ld"))) {
            std::ifstream log(entry.path());
            for (std::string line; std::getline(log, line);) {
                size_t file = line.find("file=");
                if (file != std::string::npos) files.push_back(line.substr(file + 5, line.find(' ', file) - file - 5));
            }
            fs::remove(entry.path());
        }
        return files;
    }

    // A copy of the program in bin/ (its modules are looked for beside it and
    // in bin/../lib/tarvok), run with `arguments`.
    Result runCopy(const std::string& arguments, const std::string& environment = "") {
        fs::create_directories(at("bin"));
        if (!fs::exists(at("bin/tarvok"))) fs::copy_file(TARVOK_EXECUTABLE, at("bin/tarvok"));
        std::string command = "cd '" + tree_.path().string() + "' && " + environment + " timeout -s KILL 300 bin/tarvok " +
                              arguments + " > out.txt 2> err.txt < /dev/null";
        int raw = std::system(command.c_str());
        return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp("out.txt"), slurp("err.txt")};
    }
};

TEST_F(Modules, RunsWithoutAWindowOrMonitorLoadNoneOfTheirLibraries) {
    writeRom("JMP0.COM", std::string("\xC3\x00\x00", 3));
    struct Case {
        const char* arguments;
        const char* input;
        bool needsGame;
    } cases[] = {
        {"--cpm=./JMP0.COM", "", false},
        {"--cpm=JMP0", "", false},
        {"--cpm", "EXIT\r", false},
        {"--cpm=./JMP0.COM --printer=printed.txt --bdos-log=calls.log", "", false},
        {"--headless --frames=3 --screenshot=shot.png --save-state=end.state", "", true},
    };
    bool haveGame = fs::exists(sharedRom("invaders.rom"));
    if (haveGame) copySharedRom("invaders.rom", game);
    for (const Case& c : cases) {
        if (c.needsGame && !haveGame) continue;  // the CP/M cases still ran; the game's image is absent
        std::vector<std::string> files = librariesOf(c.arguments, c.input);
        bool sawC = false;
        for (const std::string& file : files) {
            sawC = sawC || file.find("libc.so") != std::string::npos;
            for (const char* unused : unusedLibraries)
                EXPECT_EQ(file.find(unused), std::string::npos) << c.arguments << " loaded " << file;
        }
        EXPECT_TRUE(sawC) << c.arguments << ": the loader's record names no C library: LD_DEBUG did not work";
    }
    if (haveGame) {
        EXPECT_FALSE(slurp("shot.png").empty()) << "the screenshot was written without libpng";
    }
}

TEST_F(Modules, AWindowModuleMissingOrNotOursIsAClearErrorWithStatusTwo) {
    REQUIRE_SHARED_ROM("invaders.rom");
    const std::string rom = sharedRom("invaders.rom");
    const std::string module = at("bin/tarvok-window.so").string();
    const std::string prefix = "tarvok: could not open the game window: ";
    Result none = runCopy("--rom=" + rom);
    EXPECT_EQ(none.status, 2);
    EXPECT_EQ(none.err, prefix + "the module tarvok-window.so is not installed (looked for " + module + ", " +
                            at("bin").string() + "/../lib/tarvok/tarvok-window.so)\n");

    struct Case {
        const char* what;
        std::function<void()> make;
        std::string error;
    } cases[] = {
        {"bytes that are no library", [&] { std::ofstream(module) << "not a shared object\n"; },
         "cannot load the module " + module + ": "},
        {"an empty file", [&] { std::ofstream{module}; }, "cannot load the module " + module + ": "},
        {"a folder", [&] { fs::create_directory(module); }, "the module " + module + " is not a regular file"},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(module.c_str(), 0600), 0); },
         "the module " + module + " is not a regular file"},
        {"a library that is not the window's", [&] { fs::copy_file(TARVOK_MODULE_DIR "/tarvok-lineedit.so", module); },
         "the module " + module + " is not TARVOK's: it has no tarvok_window_library"},
        {"the window module of another version", [&] { fs::copy_file(TARVOK_OTHER_VERSION_MODULE, module); },
         "the module " + module + " is of TARVOK 0.0.0, not of this program's " TARVOK_VERSION},
        {"a module of another interface", [&] { fs::copy_file(TARVOK_OTHER_INTERFACE_MODULE, module); },
         "the module " + module + " does not fit this program (interface 0, "},
    };
    for (const Case& c : cases) {
        fs::remove_all(module);
        c.make();
        Result r = runCopy("--rom=" + rom);
        EXPECT_EQ(r.status, 2) << c.what << ": " << r.err;
        EXPECT_EQ(r.err.rfind(prefix + c.error, 0), 0u) << c.what << ": " << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << c.what << ": one line: " << r.err;
    }
    // The module installed below the copy, or beside it, opens the window
    // (SDL's dummy drivers need no display): found from the program's own place.
#ifdef TARVOK_WINDOW_SDL2
    fs::remove_all(module);
    fs::create_directories(at("lib/tarvok"));
    fs::copy_file(TARVOK_MODULE_DIR "/tarvok-window.so", at("lib/tarvok/tarvok-window.so"));
    Result installed = runCopy("--rom=" + rom + " --frames=3", "SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy");
    EXPECT_EQ(installed.status, 0) << installed.err;
    // A link to the program finds the modules beside the program it leads to.
    fs::create_directories(at("elsewhere"));
    fs::create_symlink(TARVOK_EXECUTABLE, at("elsewhere/tarvok"));
    int raw = std::system(("cd '" + tree_.path().string() + "' && SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy timeout -s KILL 300 "
                           "elsewhere/tarvok --rom=" + rom + " --frames=3 > out.txt 2> err.txt < /dev/null").c_str());
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << slurp("err.txt");
#endif
}

// The monitor at a terminal (a pseudo-terminal here) needs its line-editing
// module: without it, a clear message and status 2 before anything runs.
TEST_F(Modules, TheMonitorWithoutItsLineEditingModuleIsAClearError) {
    writeRom("JMP0.COM", std::string("\xC3\x00\x00", 3));
    fs::create_directories(at("bin"));
    fs::copy_file(TARVOK_EXECUTABLE, at("bin/tarvok"));
    const std::string program = at("bin/tarvok").string(), folder = tree_.path().string();
    int terminal = -1;
    pid_t pid = ::forkpty(&terminal, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (::chdir(folder.c_str()) != 0) ::_exit(126);
        ::execl(program.c_str(), program.c_str(), "--cpm=JMP0.COM", "--debug", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    std::string seen;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {  // until the terminal's other end closes
        pollfd p{terminal, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buffer[512];
        ssize_t n = ::read(terminal, buffer, sizeof buffer);
        if (n <= 0) break;
        seen.append(buffer, static_cast<size_t>(n));
    }
    ::close(terminal);
    int status = 0;
    if (std::chrono::steady_clock::now() >= deadline) ::kill(pid, SIGKILL);
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status << ": " << seen;
    EXPECT_NE(seen.find("tarvok: --debug: the monitor's line editing: the module tarvok-lineedit.so is not installed"),
              std::string::npos)
        << seen;
    EXPECT_EQ(seen.find("(tarvok)"), std::string::npos) << "no prompt: " << seen;
}

}  // namespace
