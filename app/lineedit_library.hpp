// The monitor's line editing at a terminal: libedit's readline calls in
// callback mode, reached through the table of the line-editing module
// (tarvok-lineedit.so), which alone links libedit.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "modules.hpp"

struct LineEditLibrary {
    ModuleHeader header;
    // Lines are read from a copy of file descriptor `input` and echoed to
    // `out`; Ctrl+C stays the caller's (libedit catches no signal); the
    // history starts empty.
    void (*start)(int input, std::FILE* out);
    // A prompt: `done` is called with each line typed (nullptr at the end of
    // the input), the line malloc'ed, for the caller to free.
    void (*install)(const char* prompt, void (*done)(char* line));
    void (*readCharacter)();  // when the input is ready: one character read
    void (*remove)();         // the prompt taken down
    void (*addHistory)(const char* line);
};

constexpr char lineEditModuleFile[] = "tarvok-lineedit.so";
constexpr char lineEditModuleEntry[] = "tarvok_lineedit_library";
constexpr uint32_t lineEditModuleInterface = 1;
