// The program's entry: banners, the processor, the argument loop, one run.
#pragma once

#include <span>

#include "runtime.hpp"

enum class RunMode { arcade = 0, tst8080 = 1, cpudiag = 2 };

struct Options {
    Settings settings;
    RunMode state = RunMode::arcade;
};

// The argument loop over the arguments after the program's name.
Options readArguments(std::span<const char* const> arguments);

// The value of "-s": a decimal number rounded once to the nearest float;
// anything that is not wholly such a number gives 0, overflow gives infinity.
float readScale(const char* text);

// Reads the long options into `longOptions`; ends the process (ProcessExit)
// for --help, --version and bad values.
void applyLongOptions(std::span<const char* const> arguments);

// Runs the whole program and returns its exit status.
int tarvokMain(int argc, const char* const* argv);
