// Fuzzes ROM loading with any content and size at both load addresses: the
// report counts what fits, memory holds exactly the file's first bytes there,
// and nothing outside the loaded range changes.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <unistd.h>

#include "8080.hpp"
#include "runtime.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    int start = (data[0] & 1) != 0 ? 0x0100 : 0x0000;
    static const std::string path = "/tmp/tarvok-loadrom-fuzz-" + std::to_string(::getpid());
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) __builtin_trap();
    std::fwrite(data + 1, 1, size - 1, file);
    std::fclose(file);

    auto m = std::make_unique<cpu>();
    m->cpuInit();
    m->memory.fill(0xA5);
    std::string text;
    out.captureInto(&text);
    m->loadRom(path.c_str(), start);
    out.captureInto(nullptr);
    size_t expected = std::min(size - 1, static_cast<size_t>(65536 - start));
    if (text != std::to_string(expected) + " bytes loaded into memory\n") __builtin_trap();
    for (size_t i = 0; i < 65536; ++i) {
        bool loaded = i >= static_cast<size_t>(start) && i < start + expected;
        if (m->memory[i] != (loaded ? data[1 + i - start] : 0xA5)) __builtin_trap();
    }
    return 0;
}
