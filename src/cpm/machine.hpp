// The CP/M 2.2 machine: the processor's memory laid out as a 64 KiB CP/M
// system, the BDOS (functions 0 to 40) on folder drives, the BIOS jump table
// with its traps, and the run loop. The command processor and the console
// drive it; a BDOS or BIOS call is a trap at the address its code starts at,
// so programs that patch the jumps at 0000 and 0005 or the BIOS table still
// reach it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "8080.hpp"
#include "cpm/biosdisk.hpp"
#include "cpm/boot.hpp"
#include "cpm/console.hpp"
#include "cpm/cpmfs.hpp"
#include "cpm/drives.hpp"
#include "cpm/layout.hpp"

namespace cpm {

class BdosLog;

// How a program's run ended: a warm boot (a jump to 0000, BDOS function 0, a
// return from its first level, ^C, a BDOS error answered), or a jump to the
// command processor's entry at ccpBase or ccpBase + 3, or to its return
// address (ccpReturn) while the warm boot is hooked (the jump at 0000 or the
// BIOS's warm boot entry changed): resident
// extensions do that after their own warm boot work, and the command
// processor then starts without another warm boot (commandEntry() says where).
enum class Ending { warmBoot, commandProcessor };

class Machine : private ConsoleDevices {
public:
    Machine(cpu& processor, Drives& drives, Console& console);
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    cpu& processor() { return cpu_; }
    Drives& drives() { return drives_; }
    Console& console() { return console_; }

    // Lays out page zero, the BDOS entry, the BIOS table, its traps and the
    // disk parameter block; drive A:, user 0, DMA 0080, every disk R/W.
    // `sayNotes`: what the image drives' tables had to say goes to standard
    // error (false when a boot() lays them out again: only its notes count).
    void coldBoot(bool sayNotes = true);
    // The image drives' notes of the layout in force (tables that did not fit).
    void sayDiskNotes() const;
    // What CP/M's warm boot does: the jumps at 0000 and 0005 written again,
    // the BDOS reset (disks logged out and R/W, DMA 0080); the drive and user
    // in 0004 kept.
    void warmBoot();

    // One BDOS call; returns HL (A = L, B = H). The command processor calls
    // the BDOS through here too (the log names its calls' caller E400). A BDOS
    // error (Select, R/O, File R/O) prints CP/M's message, waits for a key and
    // throws WarmBoot, as function 0 does: the caller then calls warmBoot().
    uint16_t bdos(uint8_t function, uint16_t de);
    // Function 13 as the command processor makes it at each start: it needs
    // no answer, so drive A:'s names are not read for a '$' file (with a BDOS
    // log the call is bdos(13, 0), its answer logged).
    void resetDisks();
    // A BDOS call as a program makes it: through the entry the word at 0006
    // names. When a program has put its own code there (XSUB feeding line
    // input), that 8080 code runs as a subroutine on the command processor's
    // stack, and whatever it reaches of the BDOS and the BIOS is served; else
    // it is bdos(). A run ended inside it throws WarmBoot.
    uint16_t bdosThroughEntry(uint8_t function, uint16_t de);
    bool bdosEntryPatched() const;
    bool warmBootHooked() const;
    // The BDOS errors reported so far (Select, R/O, File R/O), and the BIOS
    // READs and WRITEs on image drives answered with an error: the one-shot
    // and piped runs' exit status (bdosErrorStatus).
    unsigned bdosErrors() const { return bdosErrors_ + disks_.errors(); }
    static constexpr int bdosErrorStatus = 8;
    // The times a program made A:$$$.SUB (BDOS function 22, or 23 renaming a file to it): a batch of its own.
    unsigned batchesMade() const { return batchesMade_; }
    // The host file (device, inode) of $$$.SUB on drive A: in the current user;
    // {0, 0}: none there, or drive A: is an image (the run's own).
    using HostIdentity = std::pair<uint64_t, uint64_t>;
    HostIdentity batchIdentity();
    // The $$$.SUB this run made last ({0, 0}: none, or on an image).
    HostIdentity madeBatch() const { return madeBatch_; }

    // Loads a .COM file at 0100: from a drive and user (false with an empty
    // error: no such file), or from a host path. False with the reason when it
    // does not fit below the command processor's area (E400) and the top of
    // the program area (the word at 0006), or cannot be read.
    bool loadFromDrive(int drive, int user, const FileName& name, std::string& error);
    bool loadHostFile(const std::string& path, std::string& error);
    // The command tail at 0080: its length, then the text (already upper case,
    // beginning with the blank after the command's name), at most 127 bytes.
    void setCommandTail(std::string_view tail);

    // Runs the program at 0100 as the command processor calls it: the stack
    // in the command processor's area with its return address ccpReturn on
    // it (a RET from the first level is a warm boot), DMA 0080. Runs until the program's run ends; the
    // caller then calls warmBoot() (after a warm boot) before the next command.
    // One machine belongs to one thread at a time.
    template <class Model>
    Ending runProgram();
    // Runs from the processor's current pc until the run ends.
    template <class Model>
    Ending run();

    // Booting from a disk: `system` (found on drive A's reserved tracks by
    // findSystem) replaces the built-in command processor and BDOS. boot()
    // lays out memory as that system's BIOS does (its jump table at the BDOS
    // + 0E00H, the disk tables above it); runBooted() starts it and runs
    // until the input ends at its prompt (0) or the process ends. Every warm
    // boot reloads the command processor and BDOS from drive A.
    void boot(const CpmSystem& system, bool sayNotes = true);
    template <class Model>
    int runBooted();
    bool booted() const { return booted_; }
    const CpmSystem& system() const { return system_; }
    // Where the BIOS's jump table is (FA00H, or the booted system's).
    uint16_t biosAddress() const { return biosBase_; }
    // The BIOS's disk entries on image drives and their tables in memory.
    BiosDisks& biosDisks() { return disks_; }

    // The processor model that runs a BIOS routine a program put in the
    // table when the command processor's output reaches it (a program's run
    // uses its own model).
    void setExactModel(bool exact) { exactModel_ = exact; }

    // Called as each program is about to run, at 0100 (the monitor of --debug stops there).
    std::function<void()> programStarts;

    // The BDOS log: one line for every BDOS and BIOS call; nullptr: none.
    void setLog(BdosLog* log) { log_ = log; }

    // Where the last run that ended with Ending::commandProcessor entered:
    // ccpBase (the command buffer as it stands) or ccpBase + 3 (an empty one).
    uint16_t commandEntry() const { return commandEntry_; }

    int currentDrive() const { return drive_; }
    int currentUser() const { return user_; }
    uint16_t dma() const { return dma_; }
    // The addresses the run loop stops at: the BDOS entry, the BIOS traps and
    // the command processor's two entries (a monitor labels them).
    const WatchedAddresses& watched() const { return watched_; }
    // For the ticker (AttentionTicker): marks every address from its thread.
    WatchedAddresses& watchedForTicker() { return watched_; }

    // The login and R/O vectors (functions 24 and 29), one bit a drive.
    uint16_t loginVector() const { return login_; }
    uint16_t readOnlyVector() const { return readOnly_; }

public:
    // A host file kept open between calls (the BDOS's own bookkeeping).
    struct OpenFile {
        int drive = -1, user = -1;
        FileName name{};
        std::string host;
        int fd = -1;
        bool writable = false;
        uint32_t base = 0;  // its first block number in the directory the program sees
        uint64_t used = 0;  // for keeping the most recently used files open
        uint64_t size = 0;  // bytes, as last seen or written
        std::vector<bool> data;  // its 16 KiB blocks that hold data; empty: all (see dataBlocks)
        // The host file's identity: two FCBs, names or drives may reach one file.
        uint64_t device = 0, inode = 0;
        // Sequential reads take an extent's bytes from the host at once; any
        // write to the host file through the machine (through this FCB or any
        // other name or drive that reaches it) drops them.
        std::vector<uint8_t> ahead;
        uint64_t aheadStart = 0;
        size_t aheadLength = 0;
        // Its inotify watch (-1: none, every write looks at the host), and
        // the changes to its links seen when the machine last looked.
        int64_t watch = -1;
        uint64_t linkChanges = 0;
        uint32_t records() const;
        void refresh();  // the size and the blocks holding data again from the host
        // The records as last known; looked up again on the host when a read
        // would find the end there (another program may have written more).
        uint32_t recordsFor(uint32_t record) {
            if (record >= records()) refresh();
            return records();
        }
    };

private:
    struct Layout;

    cpu& cpu_;
    Drives& drives_;
    Console& console_;
    BdosLog* log_ = nullptr;
    WatchedAddresses watched_;
    int drive_ = 0;
    int user_ = 0;
    uint16_t dma_ = defaultDma;
    uint16_t login_ = 0;
    uint16_t readOnly_ = 0;
    uint64_t useCounter_ = 0;
    std::vector<std::array<uint8_t, 128>> found_;  // search first's directory records, then their index
    std::vector<uint8_t> foundIndex_;
    size_t foundNext_ = 0;
    std::vector<OpenFile> open_;
    // Files erased while a host twin differing only in case stayed ("drive/
    // user/NAME" -> the erased host name): making the name again makes that
    // host file anew instead of emptying the twin, which stays untouched.
    std::vector<std::pair<std::string, std::string>> erasedTwins_;
    // Whether an open file's host file lost its last name (bdos.cpp watches
    // the open files, so that a write need not ask the host every time).
    bool hostFileGone(OpenFile& f);
    void closeOpenFile(const OpenFile& f);
    std::vector<std::pair<std::string, uint16_t>> attributes_;  // "drive/user/NAME" -> f1'-t3' bits (t1', R/O, is the host's)
    bool biosWarned_[biosEntries] = {};
    BiosDisks disks_;
    bool booted_ = false;
    CpmSystem system_;
    uint16_t biosBase_ = biosBase;
    uint16_t biosTraps_ = biosTraps;
    uint8_t lastBdosFunction_ = 0xFF;  // a booted system's last BDOS call, and its caller
    uint16_t lastBdosCaller_ = 0;
    struct InputEnded {};  // a booted system's prompt found the input's end
    bool diskEntry(uint8_t entry);  // a disk entry served on an image drive
    bool calledByBdos() const;      // the BIOS entry's caller is the BDOS's code, not a program
    bool bootedTrap(cpu& processor);
    void startSystem(bool cold);    // page zero's jumps, DMA 0080, C = 0004, to the CCP
    void reloadSystem();
    bool directoryWarned_[16] = {};  // a drive with more files than the directory holds, said once
    Ending ending_ = Ending::warmBoot;
    uint16_t commandEntry_ = ccpBase + 3;
    unsigned bdosErrors_ = 0;
    unsigned batchesMade_ = 0;
    HostIdentity madeBatch_{0, 0};
    bool exactModel_ = false;
    // The file systems of image drives (bdosimage.cpp), made as a drive is first used.
    std::array<std::unique_ptr<ImageFileSystem>, 16> imageFs_;
    std::array<uint32_t, 16> imageMapping_{};  // Drives::mappings() when each was made
    int imageSearch_ = -1;  // the image drive of the last search first, -1: none

    // The console's devices as the BDOS reaches them: through the BIOS jump
    // table. An entry that still jumps to its trap is served in C++ at once;
    // one a program changed runs as an 8080 subroutine (callBios).
    bool status() override;
    uint8_t input() override;
    void output(uint8_t byte) override;
    void list(uint8_t byte) override;
    bool patched(uint8_t entry) const;
    uint8_t callBios(uint8_t entry, uint8_t c);
    template <class Model>
    void runBiosRoutine();
    uint16_t callRoutine(uint16_t at, uint16_t sp);  // the 8080 subroutine at `at`; the registers kept

    // The FCB names A:$$$.SUB (`nameAt` 16: the new name of a rename, on the FCB's drive).
    bool isBatchFile(uint16_t fcb, uint16_t nameAt = 0) const;
    void closeBatch(uint16_t fcb);  // a close of A:$$$.SUB with fewer records shortens it
    bool trap(cpu& processor);  // a watched address reached; true: the run ends
    void attend();              // the ticker's call (runAttention): outputs out, the stop keys looked for
    uint16_t callerOf() const;
    uint32_t programRoom() const;
    void biosCall(uint8_t entry);
    uint16_t bdosCall(uint8_t function, uint16_t de);
    uint16_t resetDiskSystem(bool answer);  // function 13; 0 without `answer` on a folder drive A:

    // The BDOS's pieces (bdos.cpp)
    [[noreturn]] void bdosError(int drive, const char* what);
    int fcbDrive(uint16_t fcb);  // the FCB's drive, selected (a select error ends the call)
    void checkWritable(int drive);
    Layout layout(int drive);
    // The open file of that name, opened now if it is not yet; a file opened
    // now leaves the directory it was found in in `listed` (when not null:
    // make needs it too), a file already open leaves `listed` as it was.
    OpenFile* file(int drive, int user, const FileName& name, bool forWriting, std::unique_ptr<Layout>* listed = nullptr);
    void forget(int drive, int user, const FileName& name);
    void forgetAll();
    uint16_t attributesOf(int drive, int user, const FileName& name) const;
    void setAttributes(int drive, int user, const FileName& name, uint16_t bits);
    void fillFcb(uint16_t fcb, uint32_t records, const std::vector<bool>& data, uint32_t base);
    uint8_t open(uint16_t fcb);
    uint8_t close(uint16_t fcb);
    uint8_t searchFirst(uint16_t fcb);
    uint8_t searchNext();
    uint8_t erase(uint16_t fcb);
    uint8_t readSequential(uint16_t fcb);
    uint8_t writeSequential(uint16_t fcb);
    uint8_t make(uint16_t fcb);
    uint8_t rename(uint16_t fcb);
    uint8_t setFileAttributes(uint16_t fcb);
    uint8_t readRandom(uint16_t fcb);
    uint8_t writeRandom(uint16_t fcb, bool zeroFill);
    uint8_t fileSize(uint16_t fcb);
    void setRandomRecord(uint16_t fcb);
    uint16_t buildAllocationVector();
    uint8_t readRecord(OpenFile& f, uint32_t record, bool sequential);
    uint8_t writeRecord(OpenFile& f, uint32_t record);

    // Image drives (bdosimage.cpp): the drive's file system, nullptr for a
    // folder drive; a BDOS call on one (false: not an image drive's call);
    // the image drives in `drives` logged out (a disk reset).
    ImageFileSystem* imageFileSystem(int drive);
    bool imageCall(uint8_t function, uint16_t de, uint16_t& result);
    void logOutImages(uint16_t drives);
    bool loadFromImage(ImageFileSystem& fs, int user, const FileName& name, std::string& error);
};

}  // namespace cpm
