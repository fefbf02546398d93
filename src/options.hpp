// The long options: one argument each, "--name" or "--name=value", read beside
// the two-character argument loop, which never sees them as its own. With none
// given, every run is exactly as without this file.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "cabinet.hpp"
#include "invaders.hpp"

// "--keys=300:C,360:X,400-460:RIGHT": keys held during ranges of frames
// (numbered from 1), as Key bits. A key is down in each frame of its range;
// coin and the starts count as pressed in a frame where they are down and
// were not in the frame before.
struct KeyScript {
    struct Item {
        uint64_t first, last;
        uint8_t keys;
    };
    std::vector<Item> items;

    uint8_t downIn(uint64_t frame) const;
};

// A script played frame after frame: the same answers as KeyScript::downIn,
// in constant time per frame however long the script (a recording of a long
// game holds many thousands of items). Frames that go backwards replay it
// from its start.
class KeyScriptPlayer {
public:
    explicit KeyScriptPlayer(const KeyScript& script);
    uint8_t downIn(uint64_t frame);

private:
    struct Change {
        uint64_t frame;
        uint8_t keys;
        bool down;  // the keys go down in this frame, or up
    };
    std::vector<Change> changes_;  // by frame
    size_t next_ = 0;
    uint64_t asked_ = 0;
    int held_[8] = {};  // items holding each key bit now
};

// The keys of every frame as they were played, joined into ranges: written
// as a --keys script, it plays the same frames again.
class KeyRecorder {
public:
    void record(uint64_t frame, uint8_t keys);
    // Forgets every frame after `frame` (the game went back to it).
    void truncateAfter(uint64_t frame);
    std::string script() const;

private:
    std::vector<KeyScript::Item> items_;
};

struct LongOptions {
    bool help = false;
    bool version = false;
    bool headless = false;
    uint64_t frames = 0;  // 0: no limit
    KeyScript keys;
    std::string screenshot;  // empty: none
    std::string saveState;   // empty: none
    std::vector<uint8_t> loadState;  // the state file's bytes, checked as a state
    std::string loadStatePath;
    std::string record;      // empty: none
    bool debug = false;      // the monitor
    std::string debugScript; // its commands to run first (the file's text)
    bool stats = false;
    bool exact = false;      // run on the exact Intel 8080
    std::string rom;         // the chosen run's image instead of its fixed path
    std::string cpm;         // run this CP/M program instead of the -t/-c/game choice
    bool sound = false;
    bool colour = false;
    bool twoPlayers = false;
    CabinetSwitches switches;
};

// Written only by the entry, from the arguments; read by the runs.
extern LongOptions longOptions;

struct LongOptionsResult {
    LongOptions options;
    std::vector<std::string> errors;    // bad values of known options: each ends the process (status 2)
    std::vector<std::string> warnings;  // unknown "--words": one line each, then ignored
};

// True for the arguments this file reads: "--" followed by at least one byte.
bool isLongOption(const char* argument);

// Reads every long option among the arguments after the program's name;
// the others (the two-character options and anything else) are left alone.
LongOptionsResult readLongOptions(std::span<const char* const> arguments);

// Parses a "--keys" script; on failure returns false with the reason in `error`.
bool parseKeyScript(const std::string& text, KeyScript& script, std::string& error);

// The --help text: every option, two-character and long, the keys, the exit statuses.
std::string usageText();

// The --version line.
std::string versionText();
