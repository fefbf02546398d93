// The CP/M machine's character devices: the console (keyboard and screen),
// the list device (the printer), the reader and the punch; and the BDOS
// character functions 1 to 11 as CP/M 2.2's BDOS does them: echo, ^S to stop
// the screen, ^P to copy it to the printer, tabs expanded to 8 columns, and
// function 10's line editing.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cpm/layout.hpp"
#include "cpm/bdoslog.hpp"
#include "cpm/terminal.hpp"
#include "runtime.hpp"

namespace cpm {

// The list device: with a path, what is printed is written to it as the run
// goes (in blocks, and whenever the console waits or polls for a key, and at
// least every 50 ms while the program computes; see Console::flushOutputs),
// so a run that is killed keeps what it printed. The file is opened when the
// run starts (see openOutputStream): a regular file emptied, a device or FIFO
// written as it is, standard output or standard error written in their place.
// Without a path list output is dropped, with one warning on standard error.
class Printer {
public:
    // At most this much list output is taken; more ends the run (status 1).
    static constexpr size_t maxBytes = size_t{64} << 20;

    // `fd`: PATH already opened by openOutputStream (and `share` what it
    // found); -1: opened here (a failure is then finish()'s answer).
    explicit Printer(std::string path = {}, int fd = -1, OutputShare share = OutputShare::none);
    ~Printer();
    Printer(const Printer&) = delete;
    Printer& operator=(const Printer&) = delete;
    void put(uint8_t byte);
    // Writes what is buffered; no system call when nothing is.
    void flush();
    // Writes the rest and closes the file; an empty string or the failure.
    std::string finish();
    const std::string& path() const { return path_; }

private:
    static void emergencyWrite(void* self);  // from a signal handler: write(2) only

    std::string path_;
    int fd_ = -1;
    OutputShare share_ = OutputShare::none;
    std::string failure_;
    size_t taken_ = 0;  // bytes put, in all
    uint8_t buffer_[4096];
    volatile size_t used_ = 0;
    bool warned_ = false;
    bool finished_ = false;
};

// The BIOS entries through which the BDOS's console routines reach the
// devices: CONST, CONIN, CONOUT and LIST. The machine gives one that goes
// through the BIOS jump table in memory, so that a program that patches an
// entry sees the BDOS's and the command processor's characters; without one
// the console uses its own devices.
class ConsoleDevices {
public:
    virtual bool status() = 0;
    virtual uint8_t input() = 0;
    virtual void output(uint8_t byte) = 0;
    virtual void list(uint8_t byte) = 0;

protected:
    ~ConsoleDevices() = default;
};

struct ConsoleSettings {
    TerminalKind terminal = TerminalKind::none;
    std::string printer;  // empty: list output is dropped
    int input = 0;        // the descriptor the keyboard reads
    bool rawTerminal = true;  // false: a terminal keeps its line mode (under the monitor)
    // Output looks for a key typed meanwhile (^S, ^C), as CP/M's does; false
    // under the monitor, whose commands share standard input and must not be taken.
    bool keysDuringOutput = true;
    // A pipe's bytes are keys as a terminal's are, not a script's lines (tests of the key handling).
    bool pipeIsTyped = false;
    int printerFd = -1;  // the printer's file, opened already (openOutputStream); -1: opened from `printer`
    OutputShare printerShare = OutputShare::none;
    std::string stopKeys{};  // the keys that end the run at a terminal (empty: none)
};

class Console {
public:
    Console() : Console(ConsoleSettings{}) {}
    explicit Console(int inputFd) : Console(ConsoleSettings{TerminalKind::none, {}, inputFd, true, true, false}) {}
    explicit Console(const ConsoleSettings& settings);
    virtual ~Console() = default;

    // The BIOS entries
    bool status();             // CONST: a key is there
    uint8_t input();           // CONIN: waits for a key
    void output(uint8_t byte); // CONOUT: to the screen, through the terminal translation
    void list(uint8_t byte);   // LIST
    bool listStatus() { return true; }  // LISTST: the printer is always ready
    void punch(uint8_t byte);  // PUNCH: dropped, with one warning
    uint8_t reader();          // READER: ^Z, the end of the tape

    // BDOS functions 1 to 11 (DE: the parameter); the result for A (and L).
    // Throws WarmBoot where CP/M warm-boots from the keyboard: ^C typed at the
    // start of a line (function 10), or ^C after ^S stopped the screen.
    uint8_t bdos(uint8_t function, uint16_t de, std::array<uint8_t, 65536>& memory);

    // For the command processor. Text written as the BDOS writes it (function 2:
    // column kept, tabs expanded, ^S honoured).
    void write(std::string_view text);
    void writeCharacter(uint8_t byte) { tabOut(byte); }
    // Waits for the next key; false when standard input has ended.
    bool waitForInput() { return keyboard_.waitForByte(); }
    bool inputEnded() const { return keyboard_.ended(); }
    // The key a BDOS error waits for: the first one waiting at a terminal (the
    // one a status check holds first); from a script none is taken, so the
    // script's next line stays whole.
    void errorKey();
    // A call other than a status check: the program is not waiting for a key.
    void notWaiting() { keyboard_.notWaiting(); }
    // Clears what a warm boot clears: the key held by a status check stays, the
    // printer echo goes off.
    void warmBoot() { listCopy_ = false; }
    uint8_t column() const { return column_; }
    // Writes out what the program wrote (standard output, the printer): before
    // any wait or poll for a key, and at the run loop's ticks. Costs nothing
    // when nothing is buffered.
    void flushOutputs() {
        out.flushIfPending();
        printer_.flush();
    }
    // The run loop's tick (runAttention): outputs flushed, the stop keys looked for.
    void attend() {
        flushOutputs();
        keyboard_.lookForStopKeys();
    }

    Keyboard& keyboard() { return keyboard_; }
    Printer& printer() { return printer_; }
    // Where the BDOS's routines reach the devices; nullptr: this console's own.
    void setDevices(ConsoleDevices* devices) { devices_ = devices; }

private:
    bool deviceStatus() { return devices_ ? devices_->status() : status(); }
    uint8_t deviceInput() { return devices_ ? devices_->input() : input(); }
    void deviceOutput(uint8_t byte) { devices_ ? devices_->output(byte) : output(byte); }
    void deviceList(uint8_t byte) { devices_ ? devices_->list(byte) : list(byte); }

    // The BDOS's own console routines, after CP/M 2.2's.
    bool consoleBreak();            // a key typed during output: ^S stops, ^S ^C warm-boots
    uint8_t consoleIn();            // the key held by consoleBreak, or a new one
    void consoleOut(uint8_t byte);  // the column kept; the printer copy
    void tabOut(uint8_t byte);      // a tab to the next multiple of 8
    void controlOut(uint8_t byte);  // a control character as ^X
    void crlf();
    void crlfAndIndent();           // "#", a new line, blanks up to the line's start column
    void backUp();                  // BS, blank, BS: the column unchanged
    void readLine(uint16_t buffer, std::array<uint8_t, 65536>& memory);

    Keyboard keyboard_;
    ScreenTranslator screen_;
    Printer printer_;
    uint8_t heldKey_ = 0;       // kbchar: a key read by a status check (0: none)
    uint8_t column_ = 0;
    uint8_t startColumn_ = 0;   // where function 10's line began
    uint8_t computingColumn_ = 0;  // non-zero: output only counts columns (^H)
    bool listCopy_ = false;     // ^P: the console copied to the printer
    bool punchWarned_ = false;
    bool keysDuringOutput_ = true;
    ConsoleDevices* devices_ = nullptr;
};

}  // namespace cpm
