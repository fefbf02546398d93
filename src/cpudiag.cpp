#include "cpudiag.hpp"

#include "runtime.hpp"

// Starts at 0x0000 on the fresh processor: 256 NOPs lead into the program at
// 0x0100. Either verdict ends the process with status 3.
void cpu::runCpudiag() {
    loadRom("roms/cpudiag/cpudiag.bin", 0x0100);
    for (;;) {
        if (pc == cpudiagFailureAddress) {
            out.write("Error\n");
            throw ProcessExit{3, {}};
        }
        if (pc == cpudiagSuccessAddress) {
            out.write("Success!\n");
            throw ProcessExit{3, {}};
        }
        executeInstruction();
    }
}
