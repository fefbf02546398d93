// The long options: one argument each, "--name" or "--name=value", read beside
// the two-character argument loop, which never sees them as its own. With none
// given, every run is exactly as without this file.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "cabinet.hpp"
#include "cpm/terminal.hpp"
#include "invaders.hpp"
#include "keys.hpp"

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
    // The CP/M machine (any form of --cpm): replaces the -t/-c/game choice.
    bool cpmMachine = false;
    std::string cpm;         // --cpm=TEXT: a host .COM file or one command line; empty: the A> prompt
    std::vector<std::pair<int, std::string>> drives;  // --drive=X:DIR or X:FILE: drive 0-15 (A-P), its folder or image
    std::vector<std::pair<int, std::string>> formats;  // --format=X:NAME: an image drive's disk format
    bool boot = false;       // --boot: CP/M booted from drive A's system tracks
    cpm::TerminalKind terminal = cpm::TerminalKind::none;
    std::string printer;     // --printer: the list device's file; empty: list output dropped
    std::string bdosLog;     // --bdos-log: the BDOS and BIOS calls, one line each; empty: none
    enum class Cpu { chosenByRun, exact8080, tarvok } cpu = Cpu::chosenByRun;  // --cpu
    bool sound = false;
    bool colour = false;
    bool twoPlayers = false;
    CabinetSwitches switches;
    bool switchesGiven = false;  // --lives or --bonus-life (a state brings its own)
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

// The --help text: every option, two-character and long, the keys, the exit statuses.
std::string usageText();

// The --version line.
std::string versionText();
