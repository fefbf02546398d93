// Process-wide pieces shared by every run: the settings read from the command
// line, the one buffered writer for standard output, and the exception that
// carries an exit status up to the entry.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

struct Settings {
    bool debug = false;   // -d: one trace line per instruction, frame rate in the window
    bool fps = false;     // -f: frame rate in the window
    float scale = 2.0f;   // -s N: window scale of the arcade run
    bool quiet = false;   // --quiet: no banners and no load report, only what the program writes
};

// Written only by the entry, from the argument loop; read everywhere else.
extern Settings settings;

// Ends the process: thrown where the ending is found, caught only by the entry,
// which flushes standard output, writes `message` (if any) to standard error
// and returns `status`. Keeps every ending observable by tests.
struct ProcessExit {
    int status;
    std::string message;
};

// Buffered standard output. Every byte the system writes to standard output
// goes through here, so trace lines, the CP/M shim's characters and the
// reports stay in the order they were produced.
class OutputWriter {
public:
    void put(char c) {
        if (used_ == sizeof buffer_) flush();
        buffer_[used_++] = c;
        if (c == '\n' && lineBuffered_) flush();
    }
    void write(std::string_view text);
    // For a writer that formats in place (the trace): room for `n` bytes at
    // the end of the buffer (at most its size), of which commit then keeps
    // the first `used`, which end a line.
    char* reserve(std::size_t n) {
        if (sizeof buffer_ - used_ < n) flush();
        return buffer_ + used_;
    }
    void commit(std::size_t used) {
        used_ += used;
        if (lineBuffered_) flush();
    }

    // Writes out what is buffered. A failure to write (a full disk, an I/O
    // error) ends the process: ProcessExit with status 1 and "tarvok: write
    // error: REASON", reported once; later output is dropped. A closed pipe
    // ends it as it ends command-line tools: by SIGPIPE, with nothing said.
    void flush();
    // The last flush, at the process's end: never throws; returns the failure
    // message when it is found only now (the entry then ends with status 1).
    std::string finish();
    // Whether bytes wait in the buffer (a flush with nothing to write costs nothing).
    bool pending() const { return used_ != 0; }
    void flushIfPending() {
        if (used_ != 0) flush();
    }
    // A flush that never throws (a destructor's): a failure is kept for finish().
    void flushKeepingFailure();
    // From a signal handler that ends the process: writes what is buffered
    // with write(2) alone, from where a flush it interrupted had got to.
    void emergencyFlush();

    // Tests: collect output in `sink` instead of writing it to descriptor 1
    // (nullptr returns to descriptor 1).
    void captureInto(std::string* sink);

private:
    char buffer_[1 << 16];
    std::size_t used_ = 0;
    bool lineBuffered_ = initiallyLineBuffered();
    std::string* sink_ = nullptr;
    bool failed_ = false;  // a write failed: the failure has been reported, the rest is dropped
    volatile std::size_t written_ = 0;  // of the buffer, what a flush under way has written
    std::string keptFailure_;

    std::string writeOut();  // empty, or the failure

    static bool initiallyLineBuffered();
};

extern OutputWriter out;

// Called (when set) just before a closed standard output pipe ends the
// process by SIGPIPE: a CP/M run puts its terminal back there. Must be
// async-signal-safe.
extern void (*brokenPipeHook)();
