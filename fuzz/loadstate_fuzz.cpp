// Fuzzes loading save states: any bytes as a state, and valid states with
// bytes changed anywhere (the checksum made right again, so the fields
// themselves are judged). A state is accepted only when it is one: then saving
// gives back exactly its bytes and the machine plays a frame from it. A
// refused state leaves the machine as it was.
#include <cstring>
#include <memory>
#include <vector>
#include <zlib.h>

#include "arcade.hpp"

namespace {
// A small game of its own: EI, then counting in memory, forever.
std::vector<uint8_t> program() {
    std::vector<uint8_t> rom = {0xFB, 0x21, 0x00, 0x24, 0x34, 0xC3, 0x04, 0x00};
    rom.resize(0x2000, 0x00);
    rom[0x0008] = 0xFB, rom[0x0009] = 0xC9;  // the interrupts: EI; RET
    rom[0x0010] = 0xFB, rom[0x0011] = 0xC9;
    return rom;
}

void fixChecksum(std::vector<uint8_t>& state) {
    uint32_t crc = static_cast<uint32_t>(::crc32(::crc32(0L, nullptr, 0), state.data(), static_cast<uInt>(state.size() - 4)));
    for (int i = 0; i < 4; ++i) state[state.size() - 4 + static_cast<size_t>(i)] = static_cast<uint8_t>(crc >> (8 * i));
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static const std::vector<uint8_t> rom = program();
    ArcadeOptions options;
    options.exact = (data[0] & 1) != 0;
    Arcade machine(rom, options);
    for (int i = 0; i < 3; ++i) machine.runFrame(keyFire);
    const std::vector<uint8_t> before = machine.saveState();

    std::vector<uint8_t> state;
    if ((data[0] & 2) != 0) {
        state.assign(data + 1, data + size);  // any bytes
    } else {
        // Changes to a valid state: (offset high, offset low, value) triples, the
        // offset scaled over the whole state.
        state = before;
        for (size_t i = 1; i + 2 < size; i += 3) {
            size_t at = (static_cast<size_t>(data[i]) << 8 | data[i + 1]) * state.size() / 65536;
            state[at] = data[i + 2];
        }
        if ((data[0] & 4) == 0) fixChecksum(state);
    }

    try {
        machine.loadState(state);
    } catch (const StateError&) {
        if (machine.saveState() != before) __builtin_trap();  // refused, and changed
        return 0;
    }
    if (machine.saveState() != state) __builtin_trap();  // accepted something that is not a state
    try {
        machine.runFrame(0);
    } catch (const ProcessExit&) {  // the state may hold a program that halts
    }
    return 0;
}
