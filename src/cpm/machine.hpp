// The CP/M 2.2 machine: the processor's memory laid out as a 64 KiB CP/M
// system, the BDOS (functions 0 to 40) on folder drives, the BIOS jump table
// with its traps, and the run loop. The command processor and the console
// drive it; a BDOS or BIOS call is a trap at the address its code starts at,
// so programs that patch the jumps at 0000 and 0005 or the BIOS table still
// reach it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "8080.hpp"
#include "cpm/console.hpp"
#include "cpm/drives.hpp"
#include "cpm/layout.hpp"

namespace cpm {

class BdosLog;

// How a program's run ended: a warm boot (a jump to 0000, BDOS function 0, a
// return from its first level, ^C, a BDOS error answered), or a jump to the
// command processor's entry at ccpBase or ccpBase + 3 (resident extensions do
// that after patching the warm boot).
enum class Ending { warmBoot, commandProcessor };

class Machine {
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
    void coldBoot();
    // What CP/M's warm boot does: the jumps at 0000 and 0005 written again,
    // the BDOS reset (disks logged out and R/W, DMA 0080); the drive and user
    // in 0004 kept.
    void warmBoot();

    // One BDOS call; returns HL (A = L, B = H). The command processor calls
    // the BDOS through here too.
    uint16_t bdos(uint8_t function, uint16_t de);

    // Loads a .COM file at 0100: from a drive and user (false: no such file),
    // or from a host path. False with the reason when it does not fit below
    // the BDOS or cannot be read.
    bool loadFromDrive(int drive, int user, const FileName& name, std::string& error);
    bool loadHostFile(const std::string& path, std::string& error);
    // The command tail at 0080: its length, then the text (already upper case,
    // beginning with the blank after the command's name), at most 127 bytes.
    void setCommandTail(std::string_view tail);

    // Runs the program at 0100 as the command processor calls it: SP below
    // the BDOS entry's word at 0006, 0000 pushed (a RET from the first level
    // is a warm boot), DMA 0080. Runs until the program's run ends.
    template <class Model>
    Ending runProgram();
    // Runs from the processor's current pc until the run ends.
    template <class Model>
    Ending run();

    // The BDOS log: one line for every BDOS and BIOS call; nullptr: none.
    void setLog(BdosLog* log) { log_ = log; }

    int currentDrive() const { return drive_; }
    int currentUser() const { return user_; }
    uint16_t dma() const { return dma_; }
    // Where the CCP reports a program that returns: the warm boot code ran.
    const WatchedAddresses& watched() const { return watched_; }

    // Tests: the SYS/archive attributes and R/O of a drive, as a program sees them.
    uint16_t loginVector() const { return login_; }
    uint16_t readOnlyVector() const { return readOnly_; }

private:
    struct OpenFile;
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
    // Search first/next
    std::vector<std::array<uint8_t, 32>> found_;
    size_t foundNext_ = 0;
    // Host files kept open between calls
    std::vector<OpenFile*> open_;
    std::vector<std::pair<std::string, uint8_t>> attributes_;  // drive/user/name -> SYS and archive bits

    friend struct Bdos;
    bool trap(cpu& processor);  // a watched address reached; true: the run ends
    Ending ending_ = Ending::warmBoot;
    uint16_t callerOf(const cpu& processor) const;
};

}  // namespace cpm
