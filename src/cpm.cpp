#include "cpm.hpp"

#include <cerrno>
#include <cstdio>
#include <poll.h>
#include <unistd.h>

#include "cpmbdosTST8080.hpp"
#include "runtime.hpp"

// ---------------------------------------------------------------------------
// Standard input

bool ConsoleInput::ready() {
    if (pending_ >= 0 || ended_) return true;
    pollfd p{fd_, POLLIN, 0};
    int n;
    do n = ::poll(&p, 1, 0);
    while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    pending_ = read();  // readable: take the character (or the end) now, so that ready() stays true
    return true;
}

uint8_t ConsoleInput::read() {
    if (pending_ >= 0) {
        auto c = static_cast<uint8_t>(pending_);
        pending_ = -1;
        return c;
    }
    if (ended_) return 0x1A;
    out.flush();  // what the program wrote (a prompt) is out before it waits
    unsigned char c;
    ssize_t n;
    do n = ::read(fd_, &c, 1);
    while (n < 0 && errno == EINTR);
    if (n == 1) return c;
    ended_ = true;  // end of input, or an input error: both read as ^Z from now on
    return 0x1A;
}

// ---------------------------------------------------------------------------
// The BDOS console

uint8_t CpmConsole::readKey() {
    uint8_t c = input_.read();
    return c == '\n' ? '\r' : c;
}

// Function 10: DE points at the buffer: its size, then the count, then the text.
void CpmConsole::readLine(cpu& machine) {
    uint16_t buffer = machine.get16BitReg("de");
    uint8_t size = machine.memory[buffer];
    uint8_t count = 0;
    while (count < size) {
        uint8_t c = input_.read();
        // A line ended by "\r\n" is one line, not a line and an empty one.
        if (c == '\n' && count == 0 && lastEndedWithCarriageReturn_) {
            lastEndedWithCarriageReturn_ = false;
            continue;
        }
        lastEndedWithCarriageReturn_ = c == '\r';
        if (c == '\r' || c == '\n') break;
        if (c == 0x1A && input_.ended()) break;  // the end of input ends the line
        machine.memory[static_cast<uint16_t>(buffer + 2 + count)] = c;
        ++count;
        if (echo_) writeConsoleCharacter(c);
    }
    machine.memory[static_cast<uint16_t>(buffer + 1)] = count;
    if (echo_) writeConsoleCharacter('\r');
}

bool CpmConsole::call(cpu& machine) {
    uint8_t function = machine.regs["c"];
    switch (function) {
        case 0:  // system reset: the program ends
            return true;
        case 1: {  // console input, echoed
            uint8_t c = readKey();
            if (echo_ && c != 0x1A) writeConsoleCharacter(c);
            machine.regs["a"] = machine.regs["l"] = c;
            break;
        }
        case 2:  // console output of E
            writeConsoleCharacter(machine.regs["e"]);
            break;
        case 6: {  // direct console I/O: E = 0xFF reads without waiting or echo, 0xFE asks, else writes E
            uint8_t e = machine.regs["e"];
            uint8_t a = 0;
            if (e == 0xFF) a = input_.ready() ? readKey() : 0;
            else if (e == 0xFE) a = input_.ready() ? 0xFF : 0;
            else writeConsoleCharacter(e);
            machine.regs["a"] = machine.regs["l"] = a;
            break;
        }
        case 9: {  // print the string at DE up to '$', each address at most once
            uint16_t address = machine.get16BitReg("de");
            for (int count = 0; count < 65536 && machine.memory[address] != '$'; ++count, ++address)
                writeConsoleCharacter(machine.memory[address]);
            break;
        }
        case 10:  // read a line into the buffer at DE
            readLine(machine);
            break;
        case 11:  // console status
            machine.regs["a"] = machine.regs["l"] = input_.ready() ? 0xFF : 0x00;
            break;
        case 12:  // version: CP/M 2.2
            machine.regs["a"] = machine.regs["l"] = 0x22;
            machine.regs["b"] = machine.regs["h"] = 0x00;
            break;
        default:
            if (!warned_[function]) {
                warned_[function] = true;
                std::fprintf(stderr, "tarvok: CP/M function %d is not provided here; it returns A = 0\n", function);
            }
            machine.regs["a"] = 0;
            break;
    }
    return false;
}

// ---------------------------------------------------------------------------
// The run

template <class Model>
void runCpmProgram(cpu& machine, const std::string& path) {
    machine.loadRom(path.c_str(), 0x0100);
    // Page zero: warm boot at 0x0000, the BDOS call at 0x0005.
    auto jumpTo = [&machine](uint16_t at, uint16_t target) {
        machine.memory[at] = 0xC3;
        machine.memory[at + 1] = static_cast<uint8_t>(target);
        machine.memory[at + 2] = static_cast<uint8_t>(target >> 8);
    };
    jumpTo(0x0000, cpmWarmBootEntry);
    jumpTo(0x0005, cpmBdosEntry);
    machine.memory[cpmBdosEntry] = 0xC9;  // RET: the console has done the work by then
    machine.memory[cpmWarmBootEntry] = 0x76;
    // A program that returns from its first level returns to the warm boot.
    machine.memory[static_cast<uint16_t>(cpmBdosEntry - 1)] = 0x00;
    machine.memory[static_cast<uint16_t>(cpmBdosEntry - 2)] = 0x00;
    machine.sp = static_cast<uint16_t>(cpmBdosEntry - 2);
    machine.pc = 0x0100;

    ConsoleInput input;
    CpmConsole console(input, isatty(STDIN_FILENO) == 0);  // a terminal echoes what is typed itself
    WatchedAddresses watched;
    watched.set(0x0000).set(cpmBdosEntry).set(cpmWarmBootEntry);
    runProgram<Model>(machine, watched, [&console](cpu& m) {
        if (m.pc == cpmBdosEntry) return console.call(m);  // then the RET there runs
        return m.pc == 0x0000 || m.pc == cpmWarmBootEntry;
    });
}

template void runCpmProgram<TarvokModel>(cpu&, const std::string&);
template void runCpmProgram<Intel8080>(cpu&, const std::string&);
