// Helpers shared by the tests: a fresh processor with a program in memory,
// captured standard output, tracing switched on for a scope, and the third-party
// ROM images beside the project.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <sstream>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include "8080.hpp"
#include "arcade.hpp"
#include "runtime.hpp"

// A processor as the entry creates it: every field zero, register file made.
inline std::unique_ptr<cpu> freshCpu() {
    auto machine = std::make_unique<cpu>();
    machine->cpuInit();
    return machine;
}

inline void poke(cpu& machine, uint16_t address, std::initializer_list<uint8_t> bytes) {
    for (uint8_t b : bytes) machine.memory[address++] = b;
}

// Collects standard output for the life of the object.
class CapturedOutput {
public:
    CapturedOutput() { out.captureInto(&text_); }
    ~CapturedOutput() { out.captureInto(nullptr); }
    const std::string& text() {
        out.flush();
        return text_;
    }

private:
    std::string text_;
};

// Tracing on for the life of the object, as "-d" would set it.
class TracingOn {
public:
    TracingOn() { settings.debug = true; }
    ~TracingOn() { settings = Settings{}; }
};

// Runs `body`, which must end the process, and returns the exit status it carries.
template <typename Body>
int exitStatusOf(Body body) {
    try {
        body();
    } catch (const ProcessExit& exit) {
        return exit.status;
    }
    ADD_FAILURE() << "expected the run to end the process";
    return -1;
}

// The third-party images in ../shared/roms; tests that need one skip, saying so, without it.
inline std::filesystem::path sharedRom(const char* name) { return std::filesystem::path(TARVOK_SHARED_ROMS) / name; }

#define REQUIRE_SHARED_ROM(name)                                                                   \
    do {                                                                                           \
        if (!std::filesystem::exists(sharedRom(name)))                                             \
            GTEST_SKIP() << "ROM image " << sharedRom(name) << " is absent: this test needs it"; \
    } while (0)

// A scratch directory for a roms/ tree, removed with the object.
class ScratchRomTree {
public:
    ScratchRomTree() {
        char pattern[] = "/tmp/tarvok-test-XXXXXX";
        if (mkdtemp(pattern) == nullptr) throw std::runtime_error("cannot make a scratch directory");
        path_ = pattern;
    }
    ~ScratchRomTree() { std::filesystem::remove_all(path_); }
    ScratchRomTree(const ScratchRomTree&) = delete;
    ScratchRomTree& operator=(const ScratchRomTree&) = delete;

    const std::filesystem::path& path() const { return path_; }

    void writeRom(const std::string& relative, const std::string& bytes) const {
        std::filesystem::create_directories((path_ / relative).parent_path());
        std::ofstream(path_ / relative, std::ios::binary) << bytes;
    }
    void copySharedRom(const char* name, const std::string& relative) const {
        std::filesystem::create_directories((path_ / relative).parent_path());
        std::filesystem::copy_file(sharedRom(name), path_ / relative);
    }

private:
    std::filesystem::path path_;
};

// Device nodes made in a test's own folder, so that no test hands the program
// a device of the system as an output: were a fault to replace the node with
// a regular file, only the test's copy would go. Each returns an empty string,
// or why the node cannot be had here (no right to make device nodes, a folder
// on a file system mounted without devices): the test then skips, saying so.
//
// A character device of a driver that takes writes harmlessly: (1, 3) is the
// null device, (1, 7) the full one. It is opened once to see that it works.
inline std::string makeCharacterDevice(const std::filesystem::path& path, unsigned major, unsigned minor) {
    if (::mknod(path.c_str(), S_IFCHR | 0600, makedev(major, minor)) != 0)
        return "mknod " + path.string() + ": " + std::strerror(errno);
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        std::string why = "open " + path.string() + ": " + std::strerror(errno);
        ::unlink(path.c_str());
        return why;
    }
    ::close(fd);
    return {};
}

// A block device node that leads to no disk: its major number is one of those
// kept for local use (240 to 254) that no driver of this system has taken (as
// /proc/devices lists them), so even a write that should never happen would
// reach nothing. It is never opened.
inline std::string makeBlockDeviceLeadingNowhere(const std::filesystem::path& path) {
    std::ifstream devices("/proc/devices");
    std::string line;
    bool block = false;
    bool taken[256] = {};
    while (std::getline(devices, line)) {
        if (line.starts_with("Block devices:")) block = true;
        else if (block && !line.empty()) {
            unsigned number = 0;
            if (std::sscanf(line.c_str(), "%u", &number) == 1 && number < 256) taken[number] = true;
        }
    }
    if (!block) return "no list of block drivers in /proc/devices to choose a free major number by";
    for (unsigned major = 240; major <= 254; ++major) {
        if (taken[major]) continue;
        if (::mknod(path.c_str(), S_IFBLK | 0600, makedev(major, 0)) != 0)
            return "mknod " + path.string() + ": " + std::strerror(errno);
        return {};
    }
    return "every major number kept for local use (240 to 254) has a block driver here";
}

#define REQUIRE_DEVICE_NODE(made)                                                 \
    do {                                                                          \
        const std::string whyNot = (made);                                        \
        if (!whyNot.empty()) GTEST_SKIP() << "no device node of its own: " << whyNot; \
    } while (0)

// The built program, run in a scratch directory that holds a roms/ tree.
struct Result {
    int status;
    std::string out, err;
};

class Program : public ::testing::Test {
protected:
    void writeRom(const std::string& path, const std::string& bytes) { tree_.writeRom(path, bytes); }
    void copySharedRom(const char* name, const std::string& path) { tree_.copySharedRom(name, path); }

    // Runs the program with `arguments`; standard input is `input` (from a file) or empty.
    Result run(const std::string& arguments, const std::string& environment = "", const std::string& input = "") {
        std::ofstream(tree_.path() / "in.txt", std::ios::binary) << input;
        std::string command = "cd '" + tree_.path().string() + "' && " + environment + " timeout -s KILL 300 '" TARVOK_EXECUTABLE "' " +
                              arguments + " > out.txt 2> err.txt < in.txt";
        int raw = std::system(command.c_str());
        return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp("out.txt"), slurp("err.txt")};
    }

    std::string slurp(const char* name) {
        std::ifstream file(tree_.path() / name, std::ios::binary);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

    ScratchRomTree tree_;
};

// Shell lines that wait, for up to two minutes, until process $pid catches
// SIGTERM: its handlers are in place, so a signal sent next ends the run as
// the program means to (however slowly the program starts: a sanitizer build,
// a busy machine), not by the signal's default action.
inline const std::string untilPidCatchesTerm =
    "for i in $(seq 2400); do c=$(sed -n 's/^SigCgt:[[:space:]]*//p' /proc/$pid/status 2>/dev/null); "
    "[ -n \"$c\" ] && [ $((0x$c & 0x4000)) -ne 0 ] && break; sleep 0.05; done\n";

inline const std::string banners = "TARVOK\nQuenrig init\n";
inline const std::string tst = "roms/TST8080/TST8080.COM";
inline const std::string diag = "roms/cpudiag/cpudiag.bin";
inline const std::string game = "roms/invaders/invaders.rom";

// The game ROM on a fresh processor, as the game run starts it (interrupts
// enabled, the image at 0x0000); the load report is not written out.
inline std::unique_ptr<cpu> gameMachine() {
    auto machine = freshCpu();
    machine->interruptEnable = true;
    CapturedOutput output;
    machine->loadRom(sharedRom("invaders.rom").c_str(), 0);
    return machine;
}

// The game ROM's bytes, as an embedding program would hold them.
inline std::vector<uint8_t> gameRomBytes() {
    std::ifstream file(sharedRom("invaders.rom"), std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), {});
}

// The game machine; TARVOK's own model unless the options say otherwise.
inline ArcadeOptions ownModel() {
    ArcadeOptions options;
    options.exact = false;
    return options;
}
inline std::unique_ptr<Arcade> gameArcade(const ArcadeOptions& options = ownModel()) {
    return std::make_unique<Arcade>(gameRomBytes(), options);
}

// Plays frames up to frame `until` with the script's keys (none without one),
// the picture brought up to date after each, as the command line does.
template <class Script>
void playUntil(Arcade& machine, const Script* script, uint64_t until) {
    while (machine.frame() < until) {
        machine.runFrame(script != nullptr ? script->downIn(machine.frame() + 1) : 0);
        machine.updatePicture();
    }
}
