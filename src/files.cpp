#include "files.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

std::string reason(int error) { return std::strerror(error); }

// Follows symbolic links from `path` to the name of the file they lead to,
// which need not exist (a dangling link names the file to create).
bool followLinks(std::string& path, std::string& error) {
    for (int hops = 0; hops < 40; ++hops) {
        struct stat link {};
        if (::lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return true;
        char target[PATH_MAX + 1];
        ssize_t n = ::readlink(path.c_str(), target, sizeof target);
        if (n < 0 || static_cast<size_t>(n) >= sizeof target) {
            error = path + ": " + reason(n < 0 ? errno : ENAMETOOLONG);
            return false;
        }
        std::filesystem::path next(std::string(target, static_cast<size_t>(n)));
        path = next.is_absolute() ? next.string() : (std::filesystem::path(path).parent_path() / next).string();
    }
    error = path + ": " + reason(ELOOP);
    return false;
}

enum class Kind { replaced, direct, refused };

// How an output goes to `target` (links already followed): a regular file or
// none is replaced, a character device, FIFO or socket is written directly.
Kind kindOf(const std::string& target, struct stat& file, bool& exists, std::string& why) {
    exists = ::stat(target.c_str(), &file) == 0;
    if (!exists || S_ISREG(file.st_mode)) return Kind::replaced;
    if (S_ISCHR(file.st_mode) || S_ISFIFO(file.st_mode) || S_ISSOCK(file.st_mode)) return Kind::direct;
    why = target + (S_ISDIR(file.st_mode)   ? " is a directory"
                    : S_ISBLK(file.st_mode) ? " is a block device: refused"
                                            : " is not a file, FIFO, socket or character device");
    return Kind::refused;
}

std::string temporaryNameOf(const std::string& target) { return target + ".partial-XXXXXX"; }

// The signals that end a run by default: held back while a temporary file
// exists, so that the run ends after it is renamed or removed.
class EndingSignalsHeld {
public:
    EndingSignalsHeld() {
        sigset_t ending;
        sigemptyset(&ending);
        for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&ending, s);
        ::pthread_sigmask(SIG_BLOCK, &ending, &before_);
    }
    ~EndingSignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
    EndingSignalsHeld(const EndingSignalsHeld&) = delete;
    EndingSignalsHeld& operator=(const EndingSignalsHeld&) = delete;

private:
    sigset_t before_;
};

// SIGPIPE held back while an output goes to a FIFO or socket: a reader that
// goes away is then a write error (EPIPE) the caller reports, and the other
// outputs are still written, instead of the end of the program. A SIGPIPE the
// write raised is taken before the mask is restored.
class BrokenPipeAsError {
public:
    BrokenPipeAsError() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &pipe_, &before_);
        sigset_t pending;
        ::sigpending(&pending);
        pendingBefore_ = sigismember(&pending, SIGPIPE) == 1;
    }
    ~BrokenPipeAsError() {
        sigset_t pending;
        ::sigpending(&pending);
        if (!pendingBefore_ && sigismember(&pending, SIGPIPE) == 1) {
            timespec now{};
            while (::sigtimedwait(&pipe_, nullptr, &now) < 0 && errno == EINTR) {
            }
        }
        ::pthread_sigmask(SIG_SETMASK, &before_, nullptr);
    }
    BrokenPipeAsError(const BrokenPipeAsError&) = delete;
    BrokenPipeAsError& operator=(const BrokenPipeAsError&) = delete;

private:
    sigset_t pipe_;
    sigset_t before_;
    bool pendingBefore_ = false;
};

// Waits up to `milliseconds` for `events` on `fd`; false when the time ran out.
bool waitFor(int fd, short events, int milliseconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, events, 0};
        int ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
        if (ready > 0) return true;
        if (ready == 0) return false;
        if (errno != EINTR) return true;  // let the read or write that follows say what is wrong
    }
}

std::string writeAll(int fd, std::span<const uint8_t> bytes, const std::string& name, bool mayWait) {
    for (size_t done = 0; done < bytes.size();) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && mayWait) {
            if (!waitFor(fd, POLLOUT, inputWaitMilliseconds))
                return "write " + name + ": the reader took nothing for " + std::to_string(inputWaitMilliseconds / 1000) +
                       " seconds";
            continue;
        }
        if (n < 0) return "write " + name + ": " + reason(errno);
        done += static_cast<size_t>(n);
    }
    return {};
}

// A character device, a FIFO or a socket: written as it is, never replaced.
std::string writeDirectly(const std::string& target, const struct stat& file, std::span<const uint8_t> bytes) {
    int fd;
    if (S_ISSOCK(file.st_mode)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (target.size() >= sizeof address.sun_path) return "connect " + target + ": " + reason(ENAMETOOLONG);
        std::memcpy(address.sun_path, target.c_str(), target.size() + 1);
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return "socket for " + target + ": " + reason(errno);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            std::string failure = "connect " + target + ": " + reason(errno);
            ::close(fd);
            return failure;
        }
    } else {
        // O_NONBLOCK: a FIFO with no reader is refused at once (ENXIO) instead of waiting forever.
        do fd = ::open(target.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        while (fd < 0 && errno == EINTR);
        if (fd < 0 && errno == ENXIO && S_ISFIFO(file.st_mode)) return "open " + target + ": a FIFO with no reader";
        if (fd < 0) return "open " + target + ": " + reason(errno);
    }
    BrokenPipeAsError pipeErrors;
    std::string failure = writeAll(fd, bytes, target, true);
    if (::close(fd) != 0 && failure.empty() && errno != EINTR) failure = "write " + target + ": " + reason(errno);
    return failure;
}

// A regular file or none: a temporary file beside it, flushed, renamed into place.
std::string replaceAtomically(const std::string& target, const struct stat& file, bool exists,
                              std::span<const uint8_t> bytes) {
    EndingSignalsHeld held;
    std::string temporary = temporaryNameOf(target);
    int fd = ::mkstemp(temporary.data());
    if (fd < 0) return "create " + temporary + ": " + reason(errno);
    mode_t mode;
    if (exists) {
        if (::fchown(fd, file.st_uid, file.st_gid) != 0) {
        }  // kept where the system allows it (the group, for a member of it)
        mode = file.st_mode & 07777;
    } else {
        mode_t mask = ::umask(0);  // mkstemp makes the file private; give it the usual permissions
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    ::fchmod(fd, mode);
    std::string failure = writeAll(fd, bytes, temporary, false);
    if (failure.empty() && ::fsync(fd) != 0 && errno != EINVAL) failure = "write " + temporary + ": " + reason(errno);
    if (::close(fd) != 0 && failure.empty() && errno != EINTR) failure = "write " + temporary + ": " + reason(errno);
    if (failure.empty() && ::rename(temporary.c_str(), target.c_str()) != 0)
        failure = "rename to " + target + ": " + reason(errno);
    if (!failure.empty()) {
        ::unlink(temporary.c_str());
        return failure;
    }
    std::filesystem::path folder = std::filesystem::path(target).parent_path();
    int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {  // the rename itself reaches the disk
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

}  // namespace

int openInput(const char* path, int waitMilliseconds) {
    // Without O_NONBLOCK, opening a FIFO that no program writes to would wait forever.
    int fd;
    do fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    struct stat file {};
    if (::fstat(fd, &file) == 0 && S_ISFIFO(file.st_mode) && !waitFor(fd, POLLIN, waitMilliseconds)) {
        // A pipe gets a while for its first bytes.
        ::close(fd);
        errno = ETIMEDOUT;
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

std::string writeFileReplacing(const std::string& path, std::span<const uint8_t> bytes) {
    std::string target = path, why;
    if (!followLinks(target, why)) return why;
    struct stat file {};
    bool exists = false;
    switch (kindOf(target, file, exists, why)) {
        case Kind::replaced: return replaceAtomically(target, file, exists, bytes);
        case Kind::direct: return writeDirectly(target, file, bytes);
        case Kind::refused: break;
    }
    return why;
}

bool readWholeFile(const std::string& path, size_t limit, std::vector<uint8_t>& bytes, std::string& error,
                   bool regularOnly) {
    const std::string nothingCame = "read " + path + ": nothing to read within " +
                                    std::to_string(inputWaitMilliseconds / 1000) + " seconds (a pipe that no program writes to?)";
    auto refused = [&] {
        error = path + " is not a regular file (a FIFO or a device): refused";
        return false;
    };
    struct stat file {};
    if (regularOnly && ::stat(path.c_str(), &file) == 0 && !S_ISREG(file.st_mode) && !S_ISDIR(file.st_mode))
        return refused();  // before it is opened: opening a device can have effects
    int fd = openInput(path.c_str(), regularOnly ? 0 : inputWaitMilliseconds);
    if (fd < 0) {
        if (errno == ETIMEDOUT && regularOnly) return refused();  // a FIFO put there meanwhile
        error = errno == ETIMEDOUT ? nothingCame : "open " + path + ": " + reason(errno);
        return false;
    }
    if (::fstat(fd, &file) == 0 && S_ISDIR(file.st_mode)) {
        ::close(fd);
        error = path + " is a directory";
        return false;
    }
    if (regularOnly && !S_ISREG(file.st_mode)) {
        ::close(fd);
        return refused();
    }
    bool waits = !S_ISREG(file.st_mode);  // a pipe or a device: each read gets a while
    bytes.clear();
    uint8_t buffer[65536];
    for (;;) {
        if (waits && !waitFor(fd, POLLIN, inputWaitMilliseconds)) {
            error = nothingCame;
            ::close(fd);
            return false;
        }
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = "read " + path + ": " + reason(errno);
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

namespace {
// What an output path leads to, its links followed into `target`; the
// reason in `error` when it is refused.
Kind outputTarget(const std::string& path, std::string& target, bool& exists, std::string& error) {
    if (path.empty()) {
        error = "needs a file name";
        return Kind::refused;
    }
    target = path;
    if (!followLinks(target, error)) return Kind::refused;
    struct stat file {};
    return kindOf(target, file, exists, error);
}

// Whether the folder a file at `target` is made in is there and a folder.
bool folderOf(const std::string& target, std::string& error) {
    std::filesystem::path folder = std::filesystem::path(target).parent_path();
    if (folder.empty()) folder = ".";
    struct stat dir {};
    if (::stat(folder.c_str(), &dir) != 0) {
        error = "folder " + folder.string() + ": " + reason(errno);
        return false;
    }
    if (!S_ISDIR(dir.st_mode)) {
        error = folder.string() + " is not a folder";
        return false;
    }
    return true;
}
}  // namespace

bool checkWritablePath(const std::string& path, std::string& error) {
    std::string target;
    bool exists = false;
    switch (outputTarget(path, target, exists, error)) {
        case Kind::direct: return true;  // a device, FIFO or socket is written as it is when the run ends
        case Kind::refused: return false;
        case Kind::replaced: break;
    }
    if (!folderOf(target, error)) return false;
    // Try it with the very name the write will use: permissions alone do not
    // tell (a read-only mount, or root on /proc), nor does a short name (the
    // temporary name is longer than the file's).
    std::string probe = temporaryNameOf(target);
    int fd = ::mkstemp(probe.data());
    if (fd < 0) {
        error = "cannot create " + temporaryNameOf(target) + ": " + reason(errno);
        return false;
    }
    ::close(fd);
    ::unlink(probe.c_str());
    return true;
}

bool checkOpenablePath(const std::string& path, std::string& error) {
    std::string target;
    bool exists = false;
    switch (outputTarget(path, target, exists, error)) {
        case Kind::direct: return true;
        case Kind::refused: return false;
        case Kind::replaced: break;
    }
    if (exists) return true;  // whether it may be written is the caller's to say
    if (!folderOf(target, error)) return false;
    // The very name, made and removed: permissions alone do not tell (a
    // read-only mount, root on /proc).
    int fd;
    do fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (errno == EEXIST) return true;  // made meanwhile: opened as it is then
        error = (target == path ? std::string("cannot be created") : "cannot create " + target) + ": " + reason(errno);
        return false;
    }
    ::close(fd);
    ::unlink(target.c_str());
    return true;
}

bool sameReplacedFile(const std::string& a, const std::string& b) {
    auto place = [](std::string target, struct stat& folder, std::string& name) {
        std::string error;
        struct stat file {};
        bool exists = false;
        if (!followLinks(target, error) || kindOf(target, file, exists, error) != Kind::replaced) return false;
        std::filesystem::path path(target);
        name = path.filename().string();
        std::filesystem::path parent = path.parent_path();
        return ::stat(parent.empty() ? "." : parent.c_str(), &folder) == 0;
    };
    struct stat folderA {}, folderB {};
    std::string nameA, nameB;
    return place(a, folderA, nameA) && place(b, folderB, nameB) && nameA == nameB && folderA.st_dev == folderB.st_dev &&
           folderA.st_ino == folderB.st_ino;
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
