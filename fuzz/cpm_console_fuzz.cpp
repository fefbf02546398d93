// Fuzzes the CP/M console with arbitrary standard input and calls: the input's
// first byte says how many calls; each call takes three bytes (function, E, a
// buffer size); the rest is what standard input holds.
#include <algorithm>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "cpm.hpp"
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

    auto m = std::make_unique<cpu>();
    m->cpuInit();
    m->memory[0x0010] = '$';  // print-string calls end there at the latest
    std::string text;
    out.captureInto(&text);
    {
        ConsoleInput input(pipeEnds[0]);
        CpmConsole console(input, true);
        int saved = ::dup(STDERR_FILENO);  // the once-per-function warnings
        int null = ::memfd_create("fuzz-stderr", MFD_CLOEXEC);  // a file of its own in memory, dropped at close
        if (null < 0) __builtin_trap();
        ::dup2(null, STDERR_FILENO);
        for (size_t i = 0; i < calls; ++i) {
            const uint8_t* call = data + 1 + 3 * i;
            m->regs["c"] = call[0] % 16;
            m->regs["e"] = call[1];
            m->load16BitReg("de", static_cast<uint16_t>(0xFFF0 + call[1] % 16));  // buffers that wrap past 0xFFFF
            m->memory[m->get16BitReg("de")] = call[2];
            uint8_t size0 = call[2];
            uint16_t buffer = m->get16BitReg("de");
            bool ended = console.call(*m);
            if (ended != (call[0] % 16 == 0)) __builtin_trap();
            if (call[0] % 16 == 10 && m->memory[static_cast<uint16_t>(buffer + 1)] > size0) __builtin_trap();
        }
        ::dup2(saved, STDERR_FILENO);
        ::close(saved);
        ::close(null);
    }
    out.captureInto(nullptr);
    ::close(pipeEnds[0]);
    return 0;
}
