// The CP/M console, list, reader and punch devices, and the BDOS character
// functions 1 to 11 on them.
#pragma once

#include <array>
#include <cstdint>

#include "cpm/layout.hpp"

namespace cpm {

class Console {
public:
    explicit Console(int inputFd = 0);
    virtual ~Console() = default;

    bool status();          // CONST: a key is waiting
    uint8_t input();        // CONIN: waits for a key; the end of input reads as ^Z
    void output(uint8_t c);  // CONOUT
    void list(uint8_t c);
    bool listStatus();
    void punch(uint8_t c);
    uint8_t reader();
    bool inputEnded() const { return ended_ && pending_ < 0; }

    // BDOS functions 1 to 11 (DE as given); the result for A (= L).
    uint8_t bdos(uint8_t function, uint16_t de, std::array<uint8_t, 65536>& memory);

private:
    int fd_;
    int pending_ = -1;
    bool ended_ = false;
    bool listWarned_ = false;
    uint8_t iobyte_ = 0;
    bool lastWasCarriageReturn_ = false;
};

}  // namespace cpm
