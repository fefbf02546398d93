// Files the game run reads and writes whole: save states, recordings, key
// scripts, screenshots. A regular file is written under a temporary name
// beside its place, flushed to the disk and renamed into it, so a reader never
// sees half a file and a failure (or a SIGINT, SIGTERM, SIGHUP or SIGQUIT
// during the write) leaves nothing behind. A symbolic link is followed; a
// character device, FIFO or socket is written directly; anything else is
// refused. Inputs that are not regular files (a pipe) are given a while for
// their bytes, as the ROM files are, or refused where waiting is no option.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

// What a pipe or device is given for its first bytes (and, while a file is
// read whole, for each further read) before the read is abandoned.
inline constexpr int inputWaitMilliseconds = 10000;

// Opens `path` for reading without waiting for a writer (O_NONBLOCK, which it
// then clears); a FIFO or other non-regular, non-folder file is then given
// `waitMilliseconds` for its first bytes. Returns the descriptor, or -1 with
// errno set (ETIMEDOUT: nothing came in time).
int openInput(const char* path, int waitMilliseconds = inputWaitMilliseconds);

// Writes `bytes` to `path` (a new file: mode 0666 less the umask; an existing
// one keeps its permission bits); returns an empty string or the reason it
// failed.
std::string writeFileReplacing(const std::string& path, std::span<const uint8_t> bytes);

// Reads the whole file, at most `limit` bytes; returns false with the reason.
// `regularOnly`: refuse anything but a regular file (where the caller cannot
// wait, as in the window); otherwise a pipe or device gets
// inputWaitMilliseconds for each read.
bool readWholeFile(const std::string& path, size_t limit, std::vector<uint8_t>& bytes, std::string& error,
                   bool regularOnly = false);

// Whether writeFileReplacing can write `path` when the run ends, tried now with
// the names it will use: a regular or missing file (through any symbolic
// links) in a folder where its temporary name can be created, or a character
// device, FIFO or socket. A folder, a block device and the like are refused.
bool checkWritablePath(const std::string& path, std::string& error);

// Whether `path` can be opened now for an output written in place as the run
// goes (not replaced): links followed, a regular file, or none in a folder
// where that very name can be created (tried, then removed again), or a
// character device, FIFO or socket. A folder, a block device and the like are
// refused. Unlike checkWritablePath no temporary name is tried, so a name as
// long as the system allows is taken.
bool checkOpenablePath(const std::string& path, std::string& error);

// Whether two output paths end in the same file that writeFileReplacing would
// replace (the links followed, the same name in the same folder): the second
// write would throw the first away. Devices, FIFOs and sockets never count.
bool sameReplacedFile(const std::string& a, const std::string& b);

// The window's quick save slot of this ROM and processor model:
// $XDG_STATE_HOME/tarvok/ or ~/.local/state/tarvok/, made when needed.
// Returns an empty path with the reason when there is none.
std::string quickSlotPath(uint32_t romHash, bool exact, std::string& error);
