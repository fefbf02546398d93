#include "cpmbdosTST8080.hpp"

#include "runs.hpp"
#include "runtime.hpp"

void writeConsoleCharacter(uint8_t v) {
    if (v < 0x80) {
        out.put(static_cast<char>(v));
    } else {
        out.put(static_cast<char>(0xC0 | v >> 6));
        out.put(static_cast<char>(0x80 | (v & 0x3F)));
    }
}

// The two BDOS console calls TST8080 makes. Called with pc at 0x0005, before
// the RET placed there returns to the program.
void cpu::cpmBdos() {
    switch (regs["c"]) {
        case 2:  // console output of E
            writeConsoleCharacter(regs["e"]);
            break;
        case 9: {  // print the string at DE up to '$'
            // Without a '$' anywhere in memory this would never end: stop once
            // every address has been printed.
            uint16_t address = get16BitReg("de");
            for (int count = 0; count < 65536 && memory[address] != '$'; ++count, ++address)
                writeConsoleCharacter(memory[address]);
            break;
        }
        default:
            break;
    }
}

template <class Model>
void cpu::runTST8080() {
    loadRom(runImagePath(tst8080Image), tst8080Image.loadAddress);
    pc = 0x0100;
    memory[0x0000] = 0x76;  // HLT: CP/M's warm boot, never executed (the run stops there)
    memory[0x0005] = 0xC9;  // RET: the BDOS entry returns straight to the caller
    WatchedAddresses watched;
    watched.set(0x0000).set(0x0005);
    runProgram<Model>(*this, watched, [](cpu& m) {
        if (m.pc == 0x0005) m.cpmBdos();  // then the RET there runs
        return m.pc == 0x0000;
    });
}

template void cpu::runTST8080<TarvokModel>();
template void cpu::runTST8080<Intel8080>();
