// A CP/M machine on a scratch folder drive for the tests: the folder, the
// drives, a console fed from a pipe, the processor and the machine, cold
// booted; helpers to fill FCBs and to run a .COM file as the command
// processor would (the tail, the two default FCBs).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "cpm/console.hpp"
#include "cpm/drives.hpp"
#include "cpm/machine.hpp"
#include "support.hpp"

// The CP/M programs in ../shared/cpm; tests that need one skip, saying so, without it.
inline std::filesystem::path sharedCpm(const std::string& name) { return std::filesystem::path(TARVOK_SHARED_CPM) / name; }

#define REQUIRE_SHARED_CPM(name)                                                                       \
    do {                                                                                               \
        if (!std::filesystem::exists(sharedCpm(name)))                                                 \
            GTEST_SKIP() << "CP/M program " << sharedCpm(name) << " is absent: this test needs it";   \
    } while (0)

// Runs `body`, which must end in a BDOS error (CP/M's message, then a warm
// boot); returns the console's text.
template <class Body>
std::string bdosErrorText(Body body) {
        CapturedOutput output;
        bool warmBoot = false;
        try {
            body();
        } catch (const cpm::WarmBoot&) {
            warmBoot = true;
        }
        EXPECT_TRUE(warmBoot) << "the BDOS error warm-boots";
    return output.text();
}

class ScratchFolder {
public:
    ScratchFolder() {
        char pattern[] = "/tmp/tarvok-cpm-XXXXXX";
        if (mkdtemp(pattern) == nullptr) throw std::runtime_error("cannot make a scratch folder");
        path_ = pattern;
    }
    ~ScratchFolder() {
        std::error_code ignored;
        // Made read-only by a test: writable again so that it can be removed.
        for (auto& entry : std::filesystem::recursive_directory_iterator(path_, ignored))
            if (entry.is_directory(ignored)) std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all,
                                                                           std::filesystem::perm_options::add, ignored);
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ignored);
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

inline void writeHostFile(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline std::string readHostFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

class CpmMachine : public ::testing::Test {
protected:
    CpmMachine() {
        if (::pipe(input_) != 0) throw std::runtime_error("pipe");
        console_ = std::make_unique<cpm::Console>(input_[0]);
        processor_ = freshCpu();
        machine_ = std::make_unique<cpm::Machine>(*processor_, drives_, *console_);
        std::string error;
        if (!drives_.map(0, drive_.path().string(), error)) throw std::runtime_error(error);
        machine_->coldBoot();
    }
    ~CpmMachine() override {
        machine_.reset();
        closeInput();
        ::close(input_[0]);
    }

    // What the console reads from now on; the end of input after it.
    void type(const std::string& keys) {
        if (!keys.empty()) (void)!::write(input_[1], keys.data(), keys.size());
        closeInput();
    }
    void closeInput() {
        if (input_[1] >= 0) ::close(input_[1]);
        input_[1] = -1;
    }

    uint8_t* memory(uint16_t at) { return &processor_->memory[at]; }
    uint16_t call(uint8_t function, uint16_t de = 0) { return machine_->bdos(function, de); }
    uint8_t callA(uint8_t function, uint16_t de = 0) { return static_cast<uint8_t>(machine_->bdos(function, de)); }

    // An FCB at `at` as the command processor fills it: "B:NAME.TYP", '*'
    // filling with '?', the rest of the 36 bytes zero.
    void setFcb(uint16_t at, const std::string& text) {
        uint8_t* fcb = memory(at);
        std::fill(fcb, fcb + 36, 0);
        std::fill(fcb + 1, fcb + 12, ' ');
        std::string name = text;
        if (name.size() >= 2 && name[1] == ':') {
            fcb[0] = static_cast<uint8_t>(name[0] - 'A' + 1);
            name = name.substr(2);
        }
        size_t i = 0, field = 1, end = 9;
        for (; i < name.size(); ++i) {
            char c = name[i];
            if (c == '.') {
                field = 9;
                end = 12;
                continue;
            }
            if (c == '*') {
                while (field < end) fcb[field++] = '?';
                continue;
            }
            if (field < end) fcb[field++] = static_cast<uint8_t>(c);
        }
    }
    void setRecord(uint16_t fcb, uint32_t record) {
        *memory(static_cast<uint16_t>(fcb + 33)) = static_cast<uint8_t>(record);
        *memory(static_cast<uint16_t>(fcb + 34)) = static_cast<uint8_t>(record >> 8);
        *memory(static_cast<uint16_t>(fcb + 35)) = static_cast<uint8_t>(record >> 16);
    }

    // Copies a program of ../shared/cpm onto the drive under `name`.
    void install(const std::string& shared, const std::string& name) {
        std::filesystem::copy_file(sharedCpm(shared), drive_ / name, std::filesystem::copy_options::overwrite_existing);
        std::filesystem::permissions(drive_ / name, std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
    }

    // Runs NAME.COM from drive A: with the command tail `arguments`, as the
    // command processor does; returns the console's text.
    std::string runCommand(const std::string& command, const std::string& arguments = "") {
        cpm::FileName name;
        name.fill(' ');
        for (size_t i = 0; i < command.size() && i < 8; ++i) name[i] = static_cast<uint8_t>(command[i]);
        name[8] = 'C', name[9] = 'O', name[10] = 'M';
        std::string error;
        if (!machine_->loadFromDrive(machine_->currentDrive(), machine_->currentUser(), name, error))
            throw std::runtime_error("cannot load " + command + ": " + error);
        std::istringstream words(arguments);
        std::string first, second;
        words >> first >> second;
        setFcb(cpm::defaultFcb, first);
        setFcb(cpm::secondFcb, second);
        *memory(cpm::defaultFcb + 32) = 0;
        machine_->setCommandTail(arguments.empty() ? "" : " " + arguments);
        CapturedOutput output;
        ending_ = machine_->runProgram<Intel8080>();
        machine_->warmBoot();
        return output.text();
    }

    ScratchFolder drive_;
    cpm::Drives drives_;
    int input_[2] = {-1, -1};
    std::unique_ptr<cpm::Console> console_;
    std::unique_ptr<cpu> processor_;
    std::unique_ptr<cpm::Machine> machine_;
    cpm::Ending ending_ = cpm::Ending::warmBoot;
};
