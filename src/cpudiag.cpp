#include "cpudiag.hpp"

#include "runs.hpp"
#include "runtime.hpp"

// Starts at 0x0000 on the fresh processor: 256 NOPs lead into the program at
// 0x0100. Either verdict ends the process with status 3.
template <class Model>
void cpu::runCpudiag() {
    loadRom(runImagePath(cpudiagImage), cpudiagImage.loadAddress);
    WatchedAddresses watched;
    watched.set(cpudiagFailureAddress).set(cpudiagSuccessAddress);
    runProgram<Model>(*this, watched, [](cpu& m) {
        if (m.pc == cpudiagFailureAddress) {
            out.write("Error\n");
            throw ProcessExit{3, {}};
        }
        if (m.pc == cpudiagSuccessAddress) {
            out.write("Success!\n");
            throw ProcessExit{3, {}};
        }
        return false;
    });
}

template void cpu::runCpudiag<TarvokModel>();
template void cpu::runCpudiag<Intel8080>();
