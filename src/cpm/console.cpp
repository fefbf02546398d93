#include "cpm/console.hpp"

#include <cerrno>
#include <cstdio>
#include <poll.h>
#include <unistd.h>

#include "cpmbdosTST8080.hpp"
#include "runtime.hpp"

namespace cpm {

Console::Console(int inputFd) : fd_(inputFd) {}

bool Console::status() {
    if (pending_ >= 0 || ended_) return true;
    pollfd p{fd_, POLLIN, 0};
    int n;
    do n = ::poll(&p, 1, 0);
    while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    pending_ = input();
    return true;
}

uint8_t Console::input() {
    if (pending_ >= 0) {
        auto c = static_cast<uint8_t>(pending_);
        pending_ = -1;
        return c;
    }
    if (ended_) return 0x1A;
    out.flush();
    unsigned char c;
    ssize_t n;
    do n = ::read(fd_, &c, 1);
    while (n < 0 && errno == EINTR);
    if (n == 1) return c == '\n' ? '\r' : c;
    ended_ = true;
    return 0x1A;
}

void Console::output(uint8_t c) { writeConsoleCharacter(c); }

void Console::list(uint8_t) {
    if (!listWarned_) {
        listWarned_ = true;
        std::fprintf(stderr, "tarvok: list output is dropped\n");
    }
}

bool Console::listStatus() { return true; }
void Console::punch(uint8_t) {}
uint8_t Console::reader() { return 0x1A; }

uint8_t Console::bdos(uint8_t function, uint16_t de, std::array<uint8_t, 65536>& memory) {
    auto e = static_cast<uint8_t>(de);
    switch (function) {
        case 1: {
            uint8_t c = input();
            if (c >= 0x20 || c == '\r' || c == '\n' || c == '\t' || c == 8) output(c);
            return c;
        }
        case 2: output(e); return 0;
        case 3: return reader();
        case 4: punch(e); return 0;
        case 5: list(e); return 0;
        case 6:
            if (e == 0xFF) return status() ? input() : 0;
            if (e == 0xFE) return status() ? 0xFF : 0;
            output(e);
            return 0;
        case 7: return iobyte_;
        case 8: iobyte_ = e; return 0;
        case 9: {
            uint16_t address = de;
            for (int count = 0; count < 65536 && memory[address] != '$'; ++count, ++address) output(memory[address]);
            return 0;
        }
        case 10: {
            uint8_t size = memory[de];
            uint8_t count = 0;
            while (count < size) {
                uint8_t c = input();
                if (c == '\r') break;
                if (c == 0x1A && inputEnded()) break;
                memory[static_cast<uint16_t>(de + 2 + count)] = c;
                ++count;
                output(c);
            }
            memory[static_cast<uint16_t>(de + 1)] = count;
            output('\r');
            return 0;
        }
        case 11: return status() ? 0xFF : 0;
        default: return 0;
    }
}

}  // namespace cpm
