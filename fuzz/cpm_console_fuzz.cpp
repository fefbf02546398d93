// Fuzzes the CP/M console with arbitrary standard input and calls: the input's
// first byte says how many calls; each call takes three bytes (function, E, a
// buffer size); the rest is what standard input holds.
#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "cpm/console.hpp"
#include "runtime.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    size_t calls = data[0] % 32;
    size_t header = 1 + 3 * calls;
    if (size < header) return 0;
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0) __builtin_trap();
    size_t inputSize = std::min<size_t>(size - header, 60000);  // within a pipe's buffer
    if (inputSize > 0 && ::write(pipeEnds[1], data + header, inputSize) != static_cast<ssize_t>(inputSize)) __builtin_trap();
    ::close(pipeEnds[1]);

    auto memory = std::make_unique<std::array<uint8_t, 65536>>();
    (*memory)[0x0010] = '$';  // print-string calls end there at the latest
    std::string text;
    out.captureInto(&text);
    {
        cpm::Console console(pipeEnds[0]);
        int saved = ::dup(STDERR_FILENO);  // the once-only warnings (list, punch)
        int null = ::memfd_create("fuzz-stderr", MFD_CLOEXEC);  // a file of its own in memory, dropped at close
        if (null < 0) __builtin_trap();
        ::dup2(null, STDERR_FILENO);
        for (size_t i = 0; i < calls; ++i) {
            const uint8_t* call = data + 1 + 3 * i;
            uint8_t function = static_cast<uint8_t>(1 + call[0] % 11);
            auto buffer = static_cast<uint16_t>(0xFFF0 + call[1] % 16);  // buffers that wrap past 0xFFFF
            uint16_t de = function == 10 || function == 9 ? buffer : call[1];
            (*memory)[buffer] = call[2];
            uint8_t size0 = call[2];
            try {
                console.bdos(function, de, *memory);
            } catch (const cpm::WarmBoot&) {
                continue;
            } catch (const ProcessExit&) {
                break;  // read on and on past the end of input
            }
            if (function == 10 && (*memory)[static_cast<uint16_t>(buffer + 1)] > std::max<uint8_t>(size0, 1)) __builtin_trap();
        }
        ::dup2(saved, STDERR_FILENO);
        ::close(saved);
        ::close(null);
    }
    out.captureInto(nullptr);
    ::close(pipeEnds[0]);
    return 0;
}
