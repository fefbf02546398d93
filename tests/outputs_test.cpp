// The run's files as a hostile user picks their paths: outputs that are
// regular files, links, devices, FIFOs, sockets or folders; names too long for
// the temporary name; a run killed while it writes; inputs that are FIFOs with
// no writer; outputs that fail at the end. And the monitor's states at its
// stops: the frame they hold, --frames after a load, quit inside a frame.
#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>

#include "files.hpp"
#include "options.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;

std::string contentsOf(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), {});
}

std::span<const uint8_t> bytesOf(const std::string& text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// No temporary file is left in `folder`.
void expectNoLeftovers(const fs::path& folder) {
    for (const auto& entry : fs::directory_iterator(folder))
        EXPECT_EQ(entry.path().filename().string().find(".partial-"), std::string::npos) << entry.path();
}

TEST(OutputFiles, RegularFilesAndLinksAreReplacedAtomicallyKeepingTheirMode) {
    ScratchRomTree folder;
    fs::path file = folder.path() / "kept.state";
    std::ofstream(file) << "old";
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(writeFileReplacing(file.string(), bytesOf("new")), "");
    EXPECT_EQ(contentsOf(file), "new");
    EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write) << "a 0600 file stays 0600";

    mode_t saved = ::umask(022);
    EXPECT_EQ(writeFileReplacing((folder.path() / "fresh").string(), bytesOf("x")), "");
    ::umask(saved);
    EXPECT_EQ(fs::status(folder.path() / "fresh").permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

    // A link is followed: its target, in a folder of its own, is replaced there; the link stays.
    fs::create_directory(folder.path() / "elsewhere");
    fs::path target = folder.path() / "elsewhere" / "real.state";
    std::ofstream(target) << "old";
    fs::create_symlink("elsewhere/real.state", folder.path() / "link.state");
    fs::create_symlink("link.state", folder.path() / "link2.state");  // a link to a link
    EXPECT_EQ(writeFileReplacing((folder.path() / "link2.state").string(), bytesOf("through")), "");
    EXPECT_TRUE(fs::is_symlink(folder.path() / "link.state"));
    EXPECT_TRUE(fs::is_symlink(folder.path() / "link2.state"));
    EXPECT_EQ(contentsOf(target), "through");
    fs::create_symlink("elsewhere/new.state", folder.path() / "dangling.state");  // names the file to create
    EXPECT_EQ(writeFileReplacing((folder.path() / "dangling.state").string(), bytesOf("made")), "");
    EXPECT_TRUE(fs::is_symlink(folder.path() / "dangling.state"));
    EXPECT_EQ(contentsOf(folder.path() / "elsewhere" / "new.state"), "made");
    fs::create_symlink("loop.state", folder.path() / "loop.state");
    EXPECT_NE(writeFileReplacing((folder.path() / "loop.state").string(), bytesOf("x")), "");
    std::string error;
    EXPECT_FALSE(checkWritablePath((folder.path() / "loop.state").string(), error));

    expectNoLeftovers(folder.path());
    expectNoLeftovers(folder.path() / "elsewhere");
}

// Replacing a file keeps what made it that file: its set-user-ID, set-group-ID
// and sticky bits and, when root replaces another user's file, its owner and
// group. The file is replaced (a new inode), not written in place.
TEST(OutputFiles, AReplacedFileKeepsItsSpecialBitsOwnerAndGroup) {
    ScratchRomTree folder;
    fs::path file = folder.path() / "kept.state";
    std::ofstream(file) << "old";
    const bool root = ::geteuid() == 0;
    const uid_t owner = root ? 12345 : ::geteuid();  // as root: a user that need not exist
    const gid_t group = root ? 23456 : ::getegid();
    ASSERT_EQ(::chown(file.c_str(), owner, group), 0);
    for (mode_t mode : {07755, 04755, 02755, 01644, 06710, 00600}) {
        ASSERT_EQ(::chmod(file.c_str(), mode), 0);
        struct stat before {};
        ASSERT_EQ(::stat(file.c_str(), &before), 0);
        if ((before.st_mode & 07777) != mode) continue;  // a bit this user may not set on a file
        EXPECT_EQ(writeFileReplacing(file.string(), bytesOf("new")), "");
        struct stat after {};
        ASSERT_EQ(::stat(file.c_str(), &after), 0);
        EXPECT_NE(after.st_ino, before.st_ino) << "replaced, not written in place";
        EXPECT_EQ(after.st_mode & 07777, mode) << std::oct << mode;
        EXPECT_EQ(after.st_uid, owner) << std::oct << mode;
        EXPECT_EQ(after.st_gid, group) << std::oct << mode;
        EXPECT_EQ(contentsOf(file), "new");
    }
    expectNoLeftovers(folder.path());
    if (!root) GTEST_SKIP() << "the bits were checked; another user's owner and group are kept only when root replaces the file";
}

// A FIFO's reader with a deadline of its own: it opens its end at once, without
// waiting for a writer, gives a writer up to a minute for its bytes, takes at
// most `wanted` of them (all until the writer closes, by default) and closes.
// A writer that never comes (an output refused by a fault) ends it with
// timedOut(): the test fails by its deadline instead of hanging.
class FifoReader {
public:
    explicit FifoReader(const fs::path& fifo, size_t wanted = SIZE_MAX)
        : thread_([this, fifo, wanted] { take(fifo, wanted); }) {}
    ~FifoReader() { end(); }
    FifoReader(const FifoReader&) = delete;
    FifoReader& operator=(const FifoReader&) = delete;

    // Whether its end is open: a writer is no longer refused for want of a reader.
    bool open() const { return open_; }
    // What it took, once it has ended.
    const std::string& bytes() {
        end();
        return bytes_;
    }
    bool timedOut() {
        end();
        return timedOut_;
    }

private:
    void end() {
        if (thread_.joinable()) thread_.join();
    }
    void take(const fs::path& fifo, size_t wanted) {
        int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            ADD_FAILURE() << "open " << fifo << ": " << std::strerror(errno);
            return;
        }
        open_ = true;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        char buffer[65536];
        while (bytes_.size() < wanted) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                timedOut_ = true;
                break;
            }
            pollfd ready{fd, POLLIN, 0};  // no writer yet: neither POLLIN nor POLLHUP
            int n = ::poll(&ready, 1, static_cast<int>(left.count()));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) break;
            if (n == 0) continue;  // the deadline is checked above
            ssize_t got = ::read(fd, buffer, std::min(sizeof buffer, wanted - bytes_.size()));
            if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (got <= 0) break;  // the writer has closed its end
            bytes_.append(buffer, static_cast<size_t>(got));
        }
        ::close(fd);
    }

    std::atomic<bool> open_{false};
    bool timedOut_ = false;
    std::string bytes_;
    std::thread thread_;  // last: it starts once the fields above are made
};

// Writes `bytes` to the FIFO once `reader` has its end open; the writer's answer.
std::string writeToReader(const fs::path& fifo, FifoReader& reader, const std::string& bytes) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!reader.open() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return writeFileReplacing(fifo.string(), bytesOf(bytes));
}

TEST(OutputFiles, FifosAndSocketsAreWrittenDirectlyAndFoldersRefused) {
    ScratchRomTree folder;
    std::string error;
    // A FIFO: its reader gets the bytes; with no reader, "no reader" at once instead of a hang.
    fs::path fifo = folder.path() / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_TRUE(checkWritablePath(fifo.string(), error)) << error;
    EXPECT_NE(writeFileReplacing(fifo.string(), bytesOf("lost")).find("no reader"), std::string::npos);
    std::string big(200000, 'k');  // more than a pipe holds at once
    FifoReader reader(fifo);
    EXPECT_EQ(writeToReader(fifo, reader, big), "");
    EXPECT_FALSE(reader.timedOut()) << "the bytes never came";
    EXPECT_TRUE(reader.bytes() == big) << "the reader took " << reader.bytes().size() << " bytes of " << big.size();
    EXPECT_TRUE(fs::is_fifo(fifo));

    // A socket: a connection to its listener carries the bytes.
    fs::path socketPath = folder.path() / "sock";
    int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    EXPECT_TRUE(checkWritablePath(socketPath.string(), error)) << error;
    EXPECT_EQ(writeFileReplacing(socketPath.string(), bytesOf("over a socket")), "");
    // The connection waits in the listener's queue: taken after the write, without a thread that could hang.
    pollfd waiting{listener, POLLIN, 0};
    std::string received;
    if (::poll(&waiting, 1, 10000) == 1) {
        int connection = ::accept(listener, nullptr, nullptr);
        char buffer[4096];
        for (ssize_t n; (n = ::read(connection, buffer, sizeof buffer)) > 0;) received.append(buffer, static_cast<size_t>(n));
        ::close(connection);
    }
    ::close(listener);
    EXPECT_EQ(received, "over a socket");
    EXPECT_TRUE(fs::is_socket(socketPath));

    // A folder (through a link too) is refused, before and at the end.
    fs::create_directory(folder.path() / "folder");
    fs::create_symlink("folder", folder.path() / "to-folder");
    for (const char* name : {"folder", "to-folder"}) {
        EXPECT_FALSE(checkWritablePath((folder.path() / name).string(), error)) << name;
        EXPECT_NE(error.find("is a directory"), std::string::npos) << error;
        EXPECT_NE(writeFileReplacing((folder.path() / name).string(), bytesOf("x")), "") << name;
    }
    expectNoLeftovers(folder.path());
}

// Devices made in the test's own folder: a character device is written as it
// is, never replaced by a file (a null device takes the bytes, a full one says
// why it does not); a block device, itself or through a link, is refused and
// left as it is.
TEST(OutputFiles, CharacterDevicesAreWrittenAsTheyAreAndBlockDevicesRefused) {
    ScratchRomTree folder;
    const fs::path null = folder.path() / "null", full = folder.path() / "full", block = folder.path() / "block";
    REQUIRE_DEVICE_NODE(makeCharacterDevice(null, 1, 3));
    REQUIRE_DEVICE_NODE(makeCharacterDevice(full, 1, 7));
    REQUIRE_DEVICE_NODE(makeBlockDeviceLeadingNowhere(block));
    fs::create_symlink("block", folder.path() / "to-block");
    std::string error;
    EXPECT_TRUE(checkWritablePath(null.string(), error)) << error;
    EXPECT_EQ(writeFileReplacing(null.string(), bytesOf("gone")), "");
    EXPECT_TRUE(checkWritablePath(full.string(), error)) << error;
    std::string failure = writeFileReplacing(full.string(), bytesOf("x"));
    EXPECT_NE(failure.find("write " + full.string() + ": No space left"), std::string::npos) << failure;
    for (const fs::path& device : {null, full}) EXPECT_TRUE(fs::is_character_file(device)) << device << " is kept";
    for (const char* name : {"block", "to-block"}) {
        EXPECT_FALSE(checkWritablePath((folder.path() / name).string(), error)) << name;
        EXPECT_NE(error.find("is a block device: refused"), std::string::npos) << error;
        failure = writeFileReplacing((folder.path() / name).string(), bytesOf("x"));
        EXPECT_NE(failure.find("is a block device: refused"), std::string::npos) << failure;
    }
    EXPECT_TRUE(fs::is_block_file(block));
    EXPECT_TRUE(fs::is_symlink(folder.path() / "to-block"));
    expectNoLeftovers(folder.path());
}

// A FIFO's reader that goes away before it has everything: a write error the
// caller reports (and the program's other outputs are written), not SIGPIPE.
TEST(OutputFiles, AReaderThatGoesAwayIsAWriteError) {
    ScratchRomTree folder;
    fs::path fifo = folder.path() / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    FifoReader reader(fifo, 10);  // takes 10 bytes and goes
    std::string big(1 << 20, 'p');  // more than a pipe holds: the reader goes while it is written
    std::string failure = writeToReader(fifo, reader, big);
    EXPECT_FALSE(reader.timedOut()) << "nothing came: " << failure;
    EXPECT_EQ(reader.bytes(), big.substr(0, 10));
    EXPECT_NE(failure.find("Broken pipe"), std::string::npos) << failure;
    sigset_t pending;
    ::sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0) << "the SIGPIPE the write raised was taken";
}

// The start-up check tries the name the write will use: a name that fits but
// whose temporary name does not is refused before the run.
TEST(OutputFiles, TheStartUpCheckTriesTheTemporaryName) {
    ScratchRomTree folder;
    std::string error;
    const size_t longest = 255 - std::string(".partial-XXXXXX").size();
    EXPECT_TRUE(checkWritablePath((folder.path() / std::string(longest, 's')).string(), error)) << error;
    EXPECT_FALSE(checkWritablePath((folder.path() / std::string(longest + 1, 's')).string(), error));
    EXPECT_NE(error.find("File name too long"), std::string::npos) << error;
    expectNoLeftovers(folder.path());
}

// Two outputs that end in one file: the later write would throw the earlier
// away while the run reports success, so the options are refused before it.
TEST(OutputFiles, TwoOutputsEndingInOneFileAreRefused) {
    ScratchRomTree folder;
    const std::string dir = folder.path().string();
    fs::create_directory(folder.path() / "sub");
    fs::create_symlink("a.out", folder.path() / "link-to-a");
    fs::create_symlink("sub/../a.out", folder.path() / "winding-link-to-a");
    fs::create_symlink("sub/made.out", folder.path() / "dangling");
    ASSERT_EQ(::mkfifo((folder.path() / "pipe").c_str(), 0600), 0);
    struct Case {
        std::string first, second;
        bool refused;
    } cases[] = {
        {dir + "/a.out", dir + "/a.out", true},
        {dir + "/a.out", dir + "/./sub/../a.out", true},
        {dir + "/a.out", dir + "/link-to-a", true},
        {dir + "/a.out", dir + "/winding-link-to-a", true},
        {dir + "/dangling", dir + "/sub/made.out", true},
        {dir + "/a.out", dir + "/b.out", false},
        {dir + "/a.out", dir + "/sub/a.out", false},
        {dir + "/pipe", dir + "/pipe", false},  // a FIFO takes both, as a device does
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sameReplacedFile(c.first, c.second), c.refused) << c.first << " " << c.second;
        EXPECT_EQ(sameReplacedFile(c.second, c.first), c.refused) << c.second << " " << c.first;
        const std::string pairs[][2] = {{"--save-state=", "--screenshot="}, {"--record=", "--save-state="},
                                        {"--screenshot=", "--record="}};
        for (const auto& pair : pairs) {
            std::string one = pair[0] + c.first, two = pair[1] + c.second;
            const char* arguments[] = {one.c_str(), two.c_str()};
            LongOptionsResult result = readLongOptions(arguments);
            ASSERT_EQ(result.errors.size(), c.refused ? 1u : 0u) << one << " " << two;
            if (c.refused) {
                EXPECT_NE(result.errors[0].find("the same file as --"), std::string::npos) << result.errors[0];
            }
        }
    }
    EXPECT_FALSE(fs::exists(folder.path() / "a.out"));
    expectNoLeftovers(folder.path());
}

// SIGTERM (or SIGINT, SIGHUP) while a file is written ends the program once
// the file is whole and in place: no temporary file stays behind.
TEST(OutputFiles, AKilledWriteLeavesNoTemporaryFile) {
    ScratchRomTree folder;
    std::string target = (folder.path() / "big.state").string();
    auto writing = [&] {  // a temporary file is there: the child is inside a write
        for (const auto& entry : fs::directory_iterator(folder.path()))
            if (entry.path().filename().string().find(".partial-") != std::string::npos) return true;
        return false;
    };
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::signal(signal, SIG_DFL);
            std::vector<uint8_t> bytes(8 << 20, 0x5A);
            for (;;) writeFileReplacing(target, bytes);
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!writing() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        ::kill(child, signal);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
        expectNoLeftovers(folder.path());
        EXPECT_EQ(fs::file_size(target), 8u << 20) << "a whole file or none";
    }
}

// Inputs: a FIFO is given its while where the run can wait, refused where it cannot.
TEST(InputFiles, FifosAreReadAsRomsAreOrRefused) {
    ScratchRomTree folder;
    fs::path fifo = folder.path() / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::vector<uint8_t> bytes;
    std::string error;
    EXPECT_FALSE(readWholeFile(fifo.string(), 1 << 20, bytes, error, true));  // at once, opening nothing
    EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
    std::thread writer([&] { std::ofstream(fifo) << "300:C\r\n"; });
    EXPECT_TRUE(readWholeFile(fifo.string(), 1 << 20, bytes, error)) << error;
    writer.join();
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "300:C\r\n");
    EXPECT_FALSE(readWholeFile("/dev/zero", 1 << 20, bytes, error)) << "a device without end is cut at the limit";
    EXPECT_NE(error.find("larger than"), std::string::npos) << error;
}

class Outputs : public Program {
protected:
    void SetUp() override {
        REQUIRE_SHARED_ROM("invaders.rom");
        copySharedRom("invaders.rom", game);
    }
    fs::path file(const std::string& name) { return tree_.path() / name; }
    // A shell script in the scratch folder, the program as $T; its output in out.txt and err.txt.
    Result shell(const std::string& script) {
        std::string command = "cd '" + tree_.path().string() + "' && T='" TARVOK_EXECUTABLE "' timeout -s KILL 300 sh -c '" +
                              script + "' > out.txt 2> err.txt < /dev/null";
        int raw = std::system(command.c_str());
        return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp("out.txt"), slurp("err.txt")};
    }
    Result session(const std::string& arguments, const std::string& commands) {
        std::ofstream(file("commands.txt")) << commands;
        return run(arguments + " --debug-script=commands.txt");
    }
};

// Devices made in the scratch folder: a full device takes nothing (status 1,
// the message, and the other outputs written all the same); a null device takes
// every output as it is; a block device is refused before the run, untouched.
TEST_F(Outputs, DevicesTakeTheirOutputsAsTheyAreAndBlockDevicesAreRefused) {
    REQUIRE_DEVICE_NODE(makeCharacterDevice(file("full"), 1, 7));
    REQUIRE_DEVICE_NODE(makeCharacterDevice(file("null"), 1, 3));
    REQUIRE_DEVICE_NODE(makeBlockDeviceLeadingNowhere(file("block")));
    Result full = run("--headless --frames=10 --keys=5:C --screenshot=shot.png --save-state=full --record=rec.keys");
    EXPECT_EQ(full.status, 1);
    EXPECT_NE(full.err.find("tarvok: --save-state: write full: No space left"), std::string::npos) << full.err;
    EXPECT_FALSE(contentsOf(file("shot.png")).empty());
    EXPECT_EQ(contentsOf(file("rec.keys")), "5:C\n");
    Result null = run("--headless --frames=10 --save-state=null --screenshot=null --record=null");
    EXPECT_EQ(null.status, 0) << null.err;
    for (const char* device : {"full", "null"}) EXPECT_TRUE(fs::is_character_file(file(device))) << device << " is kept";
    for (const char* option : {"--save-state", "--screenshot", "--record"}) {
        Result block = run(std::string("--headless --frames=10 ") + option + "=block");
        EXPECT_EQ(block.status, 2) << option;
        EXPECT_EQ(block.out, banners) << option << ": nothing runs";
        EXPECT_NE(block.err.find(std::string("tarvok: ") + option), std::string::npos) << block.err;
        EXPECT_NE(block.err.find("block is a block device: refused"), std::string::npos) << block.err;
    }
    EXPECT_TRUE(fs::is_block_file(file("block")));
}

TEST_F(Outputs, EveryOutputIsTriedAndAFailureEndsWithStatusOne) {
    // A FIFO's reader takes an output as it is. The reader is open before the
    // run starts: a reader started beside it may come after a short run's end,
    // which then rightly finds no reader.
    ASSERT_EQ(::mkfifo(file("pipe").c_str(), 0600), 0);
    int reader = ::open(file("pipe").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    Result recorded = run("--headless --frames=10 --keys=3-4:C --record=pipe");
    EXPECT_EQ(recorded.status, 0) << recorded.err;
    char got[16] = {};
    EXPECT_EQ(::read(reader, got, sizeof got - 1), 6);  // the recording is in the pipe's buffer
    ::close(reader);
    EXPECT_STREQ(got, "3-4:C\n");
    // A reader that goes away: status 1 with the reason, the other outputs written.
    Result readerGone = shell("timeout 60 head -c 10 pipe > taken.bin & $T --headless --frames=100000 --keys=5:C --save-state=pipe "
                        "--record=after.keys; s=$?; wait; exit $s");
    EXPECT_EQ(readerGone.status, 1) << readerGone.err;
    EXPECT_NE(readerGone.err.find("tarvok: --save-state: "), std::string::npos) << readerGone.err;
    EXPECT_EQ(contentsOf(file("after.keys")), "5:C\n");
    Result noReader = run("--headless --frames=10 --record=pipe");
    EXPECT_EQ(noReader.status, 1);
    EXPECT_NE(noReader.err.find("a FIFO with no reader"), std::string::npos) << noReader.err;
    // A folder, and a name whose temporary name is too long: status 2 before anything runs.
    fs::create_directory(file("folder"));
    for (const std::string& bad : {std::string("--save-state=folder"), "--save-state=" + std::string(250, 's'),
                                   "--record=" + std::string(245, 'r')}) {
        Result r = run("--headless --frames=10 " + bad);
        EXPECT_EQ(r.status, 2) << bad;
        EXPECT_EQ(r.out, banners) << bad;
    }
    // The output's folder gone while the run plays: SIGTERM ends it with status 1, the reason said.
    fs::create_directory(file("out"));
    Result gone = shell("$T --headless --save-state=out/s.state > run.txt & p=$!; "
                        "for i in $(seq 600); do grep -q loaded run.txt && break; sleep 0.1; done; "
                        "rm -r out; kill -TERM $p; wait $p");
    EXPECT_EQ(gone.status, 1) << gone.err;
    EXPECT_NE(gone.err.find("tarvok: --save-state: create out/s.state.partial-"), std::string::npos) << gone.err;
}

// Each input read whole has a limit: a file of exactly that size is read (what
// it holds then decides), one byte more is refused before anything runs.
TEST_F(Outputs, InputsAtTheirSizeLimitAreReadAndOneByteMoreRefused) {
    constexpr size_t mebibyte = 1 << 20;
    // Files of `size` bytes: the text at the end, the room before it filled with `filler`.
    auto make = [&](const std::string& name, size_t size, char filler, const std::string& text) {
        std::string bytes(size - text.size(), filler);
        bytes += text;
        std::ofstream(file(name), std::ios::binary) << bytes;
        ASSERT_EQ(fs::file_size(file(name)), size) << name;
    };
    make("state.at", mebibyte, '\0', "");
    make("state.over", mebibyte + 1, '\0', "");
    make("script.at", mebibyte, '\n', "regs\nquit\n");  // blank lines before the first command are passed over
    make("script.over", mebibyte + 1, '\n', "regs\nquit\n");
    make("keys.at", 64 * mebibyte, ' ', "5:C");
    make("keys.over", 64 * mebibyte + 1, ' ', "5:C");
    struct Case {
        std::string arguments;
        int status;
        std::string said;      // on standard error
        const char* recorded;  // the keys the run recorded, or nullptr
    } cases[] = {
        {"--load-state=state.at", 2, "tarvok: --load-state=state.at: not a TARVOK save state", nullptr},
        {"--load-state=state.over", 2, "tarvok: --load-state=state.over: state.over is larger than 1048576 bytes", nullptr},
        {"--debug-script=script.at", 0, "(tarvok) regs\n", nullptr},
        {"--debug-script=script.over", 2, "tarvok: --debug-script=script.over: script.over is larger than 1048576 bytes",
         nullptr},
        {"--keys=@keys.at --record=rec.keys", 0, "", "5:C\n"},
        {"--keys=@keys.over --record=rec.keys", 2, "tarvok: --keys=@keys.over: keys.over is larger than 67108864 bytes",
         nullptr},
    };
    for (const Case& c : cases) {
        fs::remove(file("rec.keys"));
        Result r = run("--headless --frames=10 " + c.arguments);
        EXPECT_EQ(r.status, c.status) << c.arguments << ": " << r.err.substr(0, 300);
        EXPECT_NE(r.err.find(c.said), std::string::npos) << c.arguments << ": " << r.err.substr(0, 300);
        if (c.status == 2) {
            EXPECT_EQ(r.out, banners) << c.arguments << ": nothing runs";
        }
        if (c.recorded != nullptr) {
            EXPECT_EQ(contentsOf(file("rec.keys")), c.recorded) << c.arguments << ": the script is played";
        }
    }
    // The monitor's load, at its prompt.
    Result load = session("--headless", "load state.at\nload state.over\nquit\n");
    EXPECT_NE(load.err.find("error: load: state.at: not a TARVOK save state"), std::string::npos) << load.err;
    EXPECT_NE(load.err.find("error: load: state.over is larger than 1048576 bytes"), std::string::npos) << load.err;
}

TEST_F(Outputs, InputFifosWithoutAWriterEndInsteadOfHanging) {
    ASSERT_EQ(::mkfifo(file("pipe").c_str(), 0600), 0);
    Result r = run("--headless --frames=10 --load-state=pipe");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("tarvok: --load-state=pipe: read pipe: nothing to read within 10 seconds"), std::string::npos) << r.err;
    // With a writer, a FIFO is a script like any other (a recording with CR LF line ends too).
    Result keys = shell("$T --headless --frames=10 --keys=@pipe --record=rec.keys & printf \"3-4:C\\r\\n6:X\\r\\n\" > pipe; wait $!");
    EXPECT_EQ(keys.status, 0) << keys.err;
    EXPECT_EQ(contentsOf(file("rec.keys")), "3-4:C\n6:X\n");
    // The monitor's load cannot wait at its prompt: refused at once.
    Result load = session("--headless", "load pipe\nquit\n");
    EXPECT_EQ(load.status, 0);
    EXPECT_NE(load.err.find("error: load: pipe is not a regular file"), std::string::npos) << load.err;
}

// A state saved at the monitor's first stop is the machine before any frame,
// labelled frame 0; one loaded there goes on from its own frame; --frames ends
// the run at the first frame boundary at or after N, even after a later state.
TEST_F(Outputs, TheMonitorsStatesHoldTheFramesTheyAreLabelledWith) {
    ASSERT_EQ(run("--headless --frames=600 --save-state=s600.state").status, 0);
    Result start = session("--headless", "save start.state\nquit\n");
    EXPECT_NE(start.err.find("state of frame 0 saved to start.state"), std::string::npos) << start.err;
    Result fromStart = run("--headless --load-state=start.state --frames=100 --screenshot=a.png --stats");
    Result plain = run("--headless --frames=100 --screenshot=b.png");
    EXPECT_EQ(fromStart.status + plain.status, 0) << fromStart.err;
    EXPECT_TRUE(fromStart.err.starts_with("tarvok: 100 frames, ")) << fromStart.err;
    EXPECT_EQ(contentsOf(file("a.png")), contentsOf(file("b.png")));

    Result loaded = session("--headless", "load s600.state\nframe 10\nscreenshot c.png\nquit\n");
    EXPECT_NE(loaded.err.find("state of frame 600 loaded"), std::string::npos) << loaded.err;
    EXPECT_NE(loaded.err.find("frame 610 ended"), std::string::npos) << loaded.err;
    run("--headless --frames=610 --screenshot=d.png");
    EXPECT_EQ(contentsOf(file("c.png")), contentsOf(file("d.png")));

    Result past = session("--headless --frames=300 --stats", "frame 5\nload s600.state\ncontinue\n");
    EXPECT_EQ(past.status, 0) << past.err;
    EXPECT_NE(past.err.find("tarvok: 600 frames"), std::string::npos) << "ended at the first frame boundary: " << past.err;
}

// quit inside a frame writes no state that is not whole: the message and status 1;
// at a frame's end the state is written.
TEST_F(Outputs, QuitInsideAFrameWritesNoState) {
    Result inside = session("--headless --save-state=mid.state --screenshot=mid.png", "frame 50\nstep 1000\nquit\n");
    EXPECT_EQ(inside.status, 1);
    EXPECT_NE(inside.err.find("tarvok: --save-state: the run ended inside frame 51"), std::string::npos) << inside.err;
    EXPECT_FALSE(fs::exists(file("mid.state")));
    EXPECT_TRUE(fs::exists(file("mid.png"))) << "the other outputs are written";
    Result between = session("--headless --save-state=end.state", "frame 50\nquit\n");
    EXPECT_EQ(between.status, 0) << between.err;
    Result resumed = run("--headless --load-state=end.state --frames=100 --screenshot=e.png");
    run("--headless --frames=100 --screenshot=f.png");
    EXPECT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_EQ(contentsOf(file("e.png")), contentsOf(file("f.png")));
}

// --load-state's messages have one shape; the cabinet's switches come from the state, not the options.
TEST_F(Outputs, LoadStateMessagesAndTheSwitches) {
    ASSERT_EQ(run("--headless --frames=10 --save-state=own.state").status, 0);
    for (const char* arguments : {"--load-state=missing.state", "--load-state=own.state --exact"}) {
        Result r = run(std::string("--headless ") + arguments);
        EXPECT_EQ(r.status, 2) << arguments;
        EXPECT_TRUE(r.err.starts_with(std::string("tarvok: ") + (std::string(arguments).starts_with("--load-state=missing")
                                                                     ? "--load-state=missing.state: "
                                                                     : "--load-state=own.state: ")))
            << r.err;
    }
    for (const char* option : {"--lives=5", "--bonus-life=1000", "--two-players"}) {
        Result r = run(std::string("--headless --frames=20 --load-state=own.state ") + option);
        EXPECT_EQ(r.status, 2) << option;
        EXPECT_NE(r.err.find("cannot change them"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, banners) << option;
    }
}

}  // namespace
