#include "files.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

std::string writeFileReplacing(const std::string& path, std::span<const uint8_t> bytes) {
    std::string temporary = path + ".partial-XXXXXX";
    int fd = ::mkstemp(temporary.data());
    if (fd < 0) return "create " + temporary + ": " + std::strerror(errno);
    mode_t mask = ::umask(0);  // mkstemp makes the file private; give it the usual permissions
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    std::string failure;
    for (size_t done = 0; done < bytes.size();) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            failure = "write " + temporary + ": " + std::strerror(errno);
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (::close(fd) != 0 && failure.empty()) failure = "write " + temporary + ": " + std::strerror(errno);
    if (failure.empty() && ::rename(temporary.c_str(), path.c_str()) != 0)
        failure = "rename to " + path + ": " + std::strerror(errno);
    if (!failure.empty()) ::unlink(temporary.c_str());
    return failure;
}

bool readWholeFile(const std::string& path, size_t limit, std::vector<uint8_t>& bytes, std::string& error) {
    int fd;
    do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        error = "open " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat file {};
    if (::fstat(fd, &file) == 0 && S_ISDIR(file.st_mode)) {
        ::close(fd);
        error = path + " is a directory";
        return false;
    }
    bytes.clear();
    uint8_t buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = "read " + path + ": " + std::strerror(errno);
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        bytes.insert(bytes.end(), buffer, buffer + n);
        if (bytes.size() > limit) {
            error = path + " is larger than " + std::to_string(limit) + " bytes";
            ::close(fd);
            return false;
        }
    }
    ::close(fd);
    return true;
}

bool checkWritablePath(const std::string& path, std::string& error) {
    if (path.empty()) {
        error = "needs a file name";
        return false;
    }
    struct stat target {};
    if (::stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) {
        error = path + " is a directory";
        return false;
    }
    std::filesystem::path folder = std::filesystem::path(path).parent_path();
    if (folder.empty()) folder = ".";
    struct stat dir {};
    if (::stat(folder.c_str(), &dir) != 0) {
        error = "folder " + folder.string() + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(dir.st_mode)) {
        error = folder.string() + " is not a folder";
        return false;
    }
    // Try it: permissions alone do not tell (a read-only mount, or root on /proc).
    std::string probe = (folder / ".tarvok-probe-XXXXXX").string();
    int fd = ::mkstemp(probe.data());
    if (fd < 0) {
        error = "cannot write in folder " + folder.string() + ": " + std::strerror(errno);
        return false;
    }
    ::close(fd);
    ::unlink(probe.c_str());
    return true;
}

std::string quickSlotPath(uint32_t romHash, bool exact, std::string& error) {
    namespace fs = std::filesystem;
    fs::path folder;
    const char* stateHome = std::getenv("XDG_STATE_HOME");
    const char* home = std::getenv("HOME");
    if (stateHome != nullptr && stateHome[0] == '/') folder = fs::path(stateHome) / "tarvok";
    else if (home != nullptr && home[0] == '/') folder = fs::path(home) / ".local/state/tarvok";
    else {
        error = "neither XDG_STATE_HOME nor HOME names a folder";
        return {};
    }
    std::error_code failed;
    fs::create_directories(folder, failed);
    if (failed) {
        error = "folder " + folder.string() + ": " + failed.message();
        return {};
    }
    char name[64];
    std::snprintf(name, sizeof name, "quick-%08x-%s.state", romHash, exact ? "exact" : "tarvok");
    return (folder / name).string();
}
