// The console command processor of CP/M 2.2, built in: the A> prompt, the
// built-in commands DIR, ERA, TYPE, SAVE, REN, USER and d:, programs (.COM
// files) from the current or a named drive with the two default FCBs and the
// command tail, $$$.SUB batches on drive A:, and CP/M 2.2's messages. It
// calls the machine's BDOS for everything it does with files and the console,
// as the 8080 CCP does. One command CP/M lacks: EXIT, the bare word, ends the
// run (EXIT with a type, a drive or a tail is a program's name, as any other).
#pragma once

#include <cstdint>
#include <string>

#include "cpm/machine.hpp"

namespace cpm {

class CommandProcessor {
public:
    // `exact`: programs run on the exact Intel 8080 (else TARVOK's own model).
    CommandProcessor(Machine& machine, bool exact);
    ~CommandProcessor();
    CommandProcessor(const CommandProcessor&) = delete;
    CommandProcessor& operator=(const CommandProcessor&) = delete;

    // The exit statuses of one-shot and piped runs: the first failure the
    // command processor or the BDOS reported (0: none).
    enum Status : int {
        ok = 0,
        notFound = 2,     // "WORD?" (not found, or a line it cannot parse), BAD LOAD
        noFile = 5,       // NO FILE (DIR, ERA, REN)
        noSpace = 6,      // NO SPACE (SAVE)
        fileExists = 7,   // FILE EXISTS (REN)
        bdosError = 8,    // Bdos Err On X: Select, R/O, File R/O; TYPE's READ ERROR
    };

    // The prompt until EXIT or the end of standard input; the exit status: 0
    // at a terminal, else the first failure (Status).
    int interactive();
    // One command line as if typed at the prompt (nothing echoed), then the
    // $$$.SUB batch it may start; the status: the first failure (Status). A
    // $$$.SUB already there is left alone, with a warning.
    int oneShot(const std::string& line);
    // A program from a host path, with the rest of the line as its command
    // tail (and FCBs); then the $$$.SUB batch it may start. False with the
    // reason when the file cannot be loaded; failure() is the run's status.
    bool hostProgram(const std::string& path, const std::string& arguments, std::string& error);
    int failure() const { return failure_; }
    // The run ends inside a batch (HLT, an opcode that ends the run, the stop
    // keys, any other ending the machine sees): the rest of its own $$$.SUB is
    // deleted with a note, as EXIT in a batch deletes it.
    void runEnded();
    // The console is not at the start of a line (a one-shot built-in's last line).
    bool midLine() { return machine_.console().column() != 0; }
    // --quiet: no load report for a host program.
    void setQuiet(bool quiet) { quiet_ = quiet; }

    // Where the CCP keeps its command line and its FCB (in the CCP's area).
    static constexpr uint16_t lineBuffer = ccpBase + 6;  // size, count, up to 127 characters
    static constexpr uint16_t commandFcb = ccpBase + 0x90;  // 36 bytes

private:
    void runBatch();  // the lines of a $$$.SUB after a one-shot run
    bool promptAndRead();  // the prompt and the next line (or the command a program left in the buffer)
    void fail(Status status) { if (failure_ == 0) failure_ = status; }
    void noteBdosErrors();  // a BDOS error since the last look: Status::bdosError
    void leaveStaleSubmit();  // a one-shot run: a $$$.SUB there before it is not run
    bool staleBatch();        // the $$$.SUB found is that one: no program has made one since
    bool foreignBatch();      // the $$$.SUB on the host is neither made by this run nor there at its start
    enum class Next { prompt, abandoned, exit };
    struct CommandError {};  // "WORD?": printed where it is caught

    void start();                 // as the CCP starts after a boot: drive and user from 0004, disks reset, $$$.SUB
    void warmStart();             // a warm boot and the start, again while the start warm-boots
    // The next line from $$$.SUB or the console (a one-shot run reads the
    // console only for an `answer`); false: input ended.
    bool readCommand(bool answer = false);
    bool readSubmitLine();
    bool overLongLine();  // a script's line longer than the buffer: dropped whole
    // While a line of the run's own batch runs, an ending signal deletes the
    // rest of it (the host file found then, by device and inode).
    void armBatchCleanup();
    void disarmBatchCleanup();
    static void batchCleanup(void* self);  // from a signal handler: async-signal-safe calls only
    bool deleteSubmit();  // true: a $$$.SUB was deleted
    void setLine(const std::string& text);  // upper-cased, as the CCP keeps it
    Next execute();               // the line in line_; may throw CommandError
    void commandError();          // the word at start_, '?'; the batch abandoned
    Next afterProgram(bool ranProgram);

    // Parsing, after CP/M 2.2's fillfcb: a file name at the parse position
    // into the command FCB at `offset` (0 or 16); the count of '?'.
    int fillFcb(unsigned offset = 0);
    bool delimiter(size_t at);    // may throw CommandError (a control character)
    void skipBlanks();
    int number();                 // SAVE's and USER's 0-255; CommandError otherwise
    bool endOfCommand();          // nothing but blanks left (else CommandError)
    uint8_t driveOf(uint8_t sdisk) const { return sdisk != 0 ? static_cast<uint8_t>(sdisk - 1) : disk_; }

    // The built-ins
    void directory();
    Next erase();
    void type();
    void save();
    void rename();
    void user();
    bool program();               // false: not found

    void runLoadedProgram();      // FCBs, tail, a new line, the run, the warm boot
    void prepareProgram(size_t tailFrom);

    uint8_t bdos(uint8_t function, uint16_t de);
    void print(const char* message);  // a new line, then the message
    void crlf();
    bool breakKey();              // a key typed stops DIR, TYPE and a batch (only at a terminal)
    uint8_t* memory() { return machine_.processor().memory.data(); }

    Machine& machine_;
    bool exact_;
    std::string line_;            // the command line, upper case
    size_t at_ = 0;               // the parse position (comaddr)
    size_t start_ = 0;            // where the word being parsed began (staddr)
    uint8_t sdisk_ = 0;           // the drive named in the last file name, 1-16 (0: none)
    uint8_t disk_ = 0;            // the current drive
    bool submit_ = false;         // a $$$.SUB batch is running
    bool readOnlySubmitTold_ = false;  // a read-only $$$.SUB was reported (once a run)
    bool submitStuck_ = false;    // $$$.SUB could not be shortened: no batch for the rest of the run
    bool interactive_ = true;
    bool quietNewLine_ = false;   // the next new line is left out (a one-shot run's start)
    bool quiet_ = false;
    int failure_ = 0;
    unsigned bdosErrorsSeen_ = 0;
    std::string pending_;         // a command a program left in the buffer (entry at ccpBase)
    bool hasPending_ = false;
    bool stale_ = false;          // a $$$.SUB was there before this one-shot run
    unsigned batchesMade_ = 0;    // the machine's count of made batches then
    Machine::HostIdentity startBatch_{0, 0};  // the $$$.SUB an interactive session found at its start
    bool foreignTold_ = false;    // a $$$.SUB not this run's was reported (once a run)
    struct ArmedBatch {
        volatile int ready = 0;   // the fields below are set
        int folder = -1;          // the folder of A: (a descriptor of its own)
        char name[256] = {};
        uint64_t device = 0, inode = 0;
    } armed_;
};

}  // namespace cpm
