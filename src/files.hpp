// Files the game run reads and writes whole: save states, recordings, key
// scripts, screenshots. A file is written under a temporary name beside its
// place and renamed into it, so a reader never sees half a file and a failure
// leaves nothing behind.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

// Writes `bytes` to `path` (mode 0666 less the umask); returns an empty string
// or the reason it failed.
std::string writeFileReplacing(const std::string& path, std::span<const uint8_t> bytes);

// Reads the whole file, at most `limit` bytes; returns false with the reason.
bool readWholeFile(const std::string& path, size_t limit, std::vector<uint8_t>& bytes, std::string& error);

// Whether a file can be created beside `path` now (the folder exists and is
// writable, and `path` is no folder), for outputs written when the run ends.
bool checkWritablePath(const std::string& path, std::string& error);

// The window's quick save slot of this ROM and processor model:
// $XDG_STATE_HOME/tarvok/ or ~/.local/state/tarvok/, made when needed.
// Returns an empty path with the reason when there is none.
std::string quickSlotPath(uint32_t romHash, bool exact, std::string& error);
