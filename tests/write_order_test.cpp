// The order of the calls that put an output file on the disk. The C library's
// fsync, fdatasync and rename functions are replaced in this program by ones
// that note each call (the file it names) and then make it: the bytes of the
// temporary file must be synced before it is renamed over the output, so that
// a crash or a power cut leaves the old file or the new one, whole; the folder
// is synced after the rename, so that the new name itself lasts.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <mutex>
#include <string>
#include <vector>

#include "files.hpp"
#include "support.hpp"

namespace {

std::mutex noted;
bool noting = false;
std::vector<std::string> calls;

// The name of the file behind `fd`, as the system tells it.
std::string nameOf(int fd) {
    char name[PATH_MAX + 1];
    ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), name, PATH_MAX);
    return n < 0 ? "fd " + std::to_string(fd) : std::string(name, static_cast<size_t>(n));
}

void note(const std::string& call) {
    std::lock_guard<std::mutex> lock(noted);
    if (noting) calls.push_back(call);
}

template <typename Function>
Function real(const char* name) {
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

// The calls made while `write` runs.
template <typename Write>
std::vector<std::string> callsOf(Write write) {
    {
        std::lock_guard<std::mutex> lock(noted);
        calls.clear();
        noting = true;
    }
    write();
    std::lock_guard<std::mutex> lock(noted);
    noting = false;
    return calls;
}

std::span<const uint8_t> bytesOf(const std::string& text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace

extern "C" {
int fsync(int fd) {
    static auto call = real<int (*)(int)>("fsync");
    note("sync " + nameOf(fd));
    return call(fd);
}
int fdatasync(int fd) {
    static auto call = real<int (*)(int)>("fdatasync");
    note("sync " + nameOf(fd));
    return call(fd);
}
int rename(const char* from, const char* to) noexcept {
    static auto call = real<int (*)(const char*, const char*)>("rename");
    note(std::string("rename ") + from + " to " + to);
    return call(from, to);
}
int renameat(int fromFolder, const char* from, int toFolder, const char* to) noexcept {
    static auto call = real<int (*)(int, const char*, int, const char*)>("renameat");
    note(std::string("rename ") + from + " to " + to);
    return call(fromFolder, from, toFolder, to);
}
int renameat2(int fromFolder, const char* from, int toFolder, const char* to, unsigned flags) noexcept {
    static auto call = real<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
    note(std::string("rename ") + from + " to " + to);
    return call(fromFolder, from, toFolder, to, flags);
}
}

namespace {

// A new output and one that replaces a file: the temporary file's bytes are
// synced, then it is renamed into place, then its folder is synced.
TEST(WriteOrder, TheBytesAreOnTheDiskBeforeTheRenameAndTheNameAfterIt) {
    ScratchRomTree folder;
    const std::string dir = folder.path().string();
    std::ofstream(folder.path() / "old.state") << "old";
    for (const char* name : {"new.state", "old.state"}) {
        const std::string target = dir + "/" + name;
        std::string failure;
        std::vector<std::string> seen = callsOf([&] { failure = writeFileReplacing(target, bytesOf("whole")); });
        EXPECT_EQ(failure, "") << name;
        std::string said;
        for (const std::string& call : seen) said += "\n  " + call;
        auto renamed = std::find_if(seen.begin(), seen.end(), [&](const std::string& call) {
            return call.starts_with("rename " + target + ".partial-") && call.ends_with(" to " + target);
        });
        ASSERT_NE(renamed, seen.end()) << name << ": no rename into place among" << said;
        const std::string temporary = renamed->substr(7, renamed->find(" to ") - 7);
        EXPECT_NE(std::find(seen.begin(), renamed, "sync " + temporary), renamed)
            << name << ": the bytes are not synced before the rename:" << said;
        EXPECT_NE(std::find(renamed, seen.end(), "sync " + dir), seen.end())
            << name << ": the folder is not synced after the rename:" << said;
        std::ifstream written(target);
        EXPECT_EQ(std::string((std::istreambuf_iterator<char>(written)), {}), "whole") << name;
    }
}

}  // namespace
