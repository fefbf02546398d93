// The BDOS log (--bdos-log=PATH): one line for every BDOS and BIOS call, like
// strace: the caller's address, the function's name, its arguments decoded
// (the FCB's drive and name, its extent and records, the DMA address) and the
// result. Written only when a log is set; the machine pays nothing otherwise.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace cpm {

class BdosLog {
public:
    // Writes to `fd`, already open (the caller opens and closes it). Every line
    // is written as it is made, so a killed run keeps the calls it made.
    explicit BdosLog(int fd) : fd_(fd) {}

    // A BDOS call: the caller's pc, function, DE, the DMA address and the 36
    // bytes at DE before the call (the FCB as the program gave it), then the
    // result (HL; 0xFFFF: the call ended in a warm boot) and the memory after it.
    void bdosCall(uint16_t caller, uint8_t function, uint16_t de, uint16_t dma, const std::array<uint8_t, 36>& before,
                  uint16_t result, const std::array<uint8_t, 65536>& after);
    // A BIOS call: the caller's pc, the entry (0-16), C and the result in A.
    void biosCall(uint16_t caller, uint8_t entry, uint8_t c, uint8_t result);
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
    std::string failure_;
};

}  // namespace cpm
