// The BDOS log (--bdos-log=PATH): one line for every BDOS and BIOS call, like
// strace: the caller's address, the function's name, its arguments decoded
// (the FCB's drive and name, its extent and records, the DMA address) and the
// result. Written only when a log is set; the machine pays nothing otherwise.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace cpm {

// What an output's path turned out to be: its own file, or the file standard
// output or standard error already write (written in their place, never emptied).
enum class OutputShare { none, standardOutput, standardError };

// Opens PATH for an output written as the run goes (the BDOS log, the
// printer): standard output's or standard error's own file (/dev/stdout, a
// file they are redirected to, their pipe) is written where they write; a FIFO
// that has a reader, a pipe or a device is written as it is; a regular file is
// emptied (a read-only one refused), a missing one created (through symbolic
// links); a folder is refused. A regular file that is one of `images` (a
// disk image this run has as a drive: device and inode, and the name said in
// the message) or that another run holds locked (its image drive) is refused
// before it is emptied. The descriptor, or -1 with the reason.
struct GuardedFile {
    std::pair<uint64_t, uint64_t> identity;  // device and inode
    std::string what;                        // "drive B:'s image"
};
int openOutputStream(const std::string& path, std::string& error, OutputShare& share,
                     const std::vector<GuardedFile>& images = {});
// The same checks without opening anything (the command line's, before the run).
bool checkOutputStream(const std::string& path, std::string& error);

class BdosLog {
public:
    // Writes to `fd`, already open (the caller opens and closes it). Every line
    // is written as it is made, so a killed run keeps the calls it made.
    explicit BdosLog(int fd, OutputShare share = OutputShare::none) : fd_(fd), share_(share) {}

    // A BDOS call: the caller's pc, function, DE, the DMA address and the 36
    // bytes at DE before the call (the FCB as the program gave it), then the
    // result (HL; 0xFFFF: the call ended in a warm boot) and the memory after it.
    void bdosCall(uint16_t caller, uint8_t function, uint16_t de, uint16_t dma, const std::array<uint8_t, 36>& before,
                  uint16_t result, const std::array<uint8_t, 65536>& after);
    // A BIOS call: the caller's pc, the entry (0-16), C and the result in A
    // (and HL, SELDSK's answer).
    void biosCall(uint16_t caller, uint8_t entry, uint8_t c, uint8_t result, uint16_t hl = 0);
    // A BIOS disk entry (HOME to WRITE, SECTRAN) on a machine with image
    // drives: BC and DE as given, the drive, track, sector and DMA it worked
    // on, and the result (HL for SELDSK and SECTRAN, A for READ and WRITE).
    void biosDiskCall(uint16_t caller, uint8_t entry, uint16_t bc, uint16_t de, int drive, uint16_t track,
                      uint16_t sector, uint16_t dma, uint16_t result);

    // Opens PATH for a log as the other outputs' paths are checked (a regular
    // file, created or emptied, through symbolic links; a device; a FIFO that
    // has a reader; never a folder): the descriptor, or -1 with the reason.
    // The log is written as the run goes, not replaced at its end: a run that
    // is killed keeps every call it made.
    static int openPath(const std::string& path, std::string& error);

    // The failure of the last write (an empty string when none): the log stops at it.
    const std::string& failure() const { return failure_; }

    static const char* bdosName(uint8_t function);
    static const char* biosName(uint8_t entry);

private:
    void write(const char* line, size_t length);
    int fd_;
    OutputShare share_;
    std::string failure_;
};

}  // namespace cpm
