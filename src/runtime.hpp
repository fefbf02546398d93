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
    void flush();

    // Tests: collect output in `sink` instead of writing it to descriptor 1
    // (nullptr returns to descriptor 1).
    void captureInto(std::string* sink);

private:
    char buffer_[1 << 16];
    std::size_t used_ = 0;
    bool lineBuffered_ = initiallyLineBuffered();
    std::string* sink_ = nullptr;

    static bool initiallyLineBuffered();
};

extern OutputWriter out;
