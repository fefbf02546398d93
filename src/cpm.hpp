// The fuller CP/M console (--cpm=PATH): any CP/M program, loaded at 0x0100,
// with CP/M's page zero and the BDOS console functions, input included. The
// -t run keeps its own small shim (cpmbdosTST8080.cpp).
#pragma once

#include <cstdint>
#include <string>

#include "8080.hpp"

// Where the console puts CP/M's entries: page zero jumps to them, and the word
// at 0x0006 (the BDOS entry) is the top of the program area.
constexpr uint16_t cpmBdosEntry = 0xFE00;
constexpr uint16_t cpmWarmBootEntry = 0xFF03;

// Standard input as the CP/M console reads it: one character at a time, with
// a look at whether one is ready. The end of input reads as ^Z (0x1A).
class ConsoleInput {
public:
    explicit ConsoleInput(int fd = 0) : fd_(fd) {}
    bool ready();
    uint8_t read();
    bool ended() const { return ended_ && pending_ < 0; }

private:
    int fd_;
    int pending_ = -1;  // a character taken by ready() and not yet read
    bool ended_ = false;
};

// The BDOS console. `call` serves the function in register C with pc at the
// BDOS entry; it returns true when the program asked to end (function 0).
class CpmConsole {
public:
    explicit CpmConsole(ConsoleInput& input, bool echo) : input_(input), echo_(echo) {}
    bool call(cpu& machine);

private:
    uint8_t readKey();  // a line feed reads as the carriage return CP/M programs expect
    void readLine(cpu& machine);

    ConsoleInput& input_;
    bool echo_;
    bool lastEndedWithCarriageReturn_ = false;
    bool warned_[256] = {};
};

// Loads the program at 0x0100, lays out page zero and runs it until it ends:
// a jump to 0x0000 (warm boot), BDOS function 0, or a return from its first
// level (page zero's warm boot is on the stack). Status 0 then, as for -t.
template <class Model>
void runCpmProgram(cpu& machine, const std::string& path);
