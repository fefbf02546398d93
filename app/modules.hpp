// The program's modules: the parts that need a library only some runs use
// (the window and its sound on SDL2 or raylib; the monitor's line editing on
// libedit) are shared objects of their own, loaded with dlopen when a run
// needs them, so that every other run (a CP/M program, the diagnostics, a
// headless game) starts without loading those libraries and all they bring.
//
// A module is looked for in the folder of the running program first (a build
// tree keeps it there), then in the folder it is installed in, relative to
// the program's own (TARVOK_MODULE_FOLDER, e.g. ../lib/tarvok). Each has one
// entry, a C function that returns its table of functions; the table carries
// its size and TARVOK's version, and a module of another version is refused.
#pragma once

#include <cstdint>
#include <string>

// The first folder to look in, before the program's own (the tests' build
// folder: the test programs live elsewhere). Empty: none.
void setModuleFolder(std::string folder);

// Every table starts with this: checked against what the program expects.
struct ModuleHeader {
    uint32_t size;        // sizeof the whole table
    uint32_t interface;   // the table's layout, counted up when it changes
    const char* version;  // TARVOK's version it was built with
};

// The table of module `file` (e.g. "tarvok-window.so") from its entry
// `entry`, checked against `size`, `interface` and this program's version;
// nullptr with `error` saying which file was tried and why it would not do.
// A module is opened once; later calls return the same table.
const ModuleHeader* loadModule(const char* file, const char* entry, uint32_t size, uint32_t interface,
                               std::string& error);

// This program's version, as modules must carry it.
const char* moduleVersion();
