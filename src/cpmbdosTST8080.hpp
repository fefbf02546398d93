// The CP/M console shim and the TST8080 run: cpu::cpmBdos and cpu::runTST8080.
#pragma once

#include "8080.hpp"

// Writes byte `v` as the Unicode character with code point v, in UTF-8.
void writeConsoleCharacter(uint8_t v);
