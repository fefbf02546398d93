// The line-editing module, tarvok-lineedit.so: libedit's readline calls in the
// table the monitor loads (lineedit_library.hpp).
#include <editline/readline.h>
#include <unistd.h>

#include "lineedit_library.hpp"

namespace {
void start(int input, std::FILE* out) {
    rl_catch_signals = 0;  // Ctrl+C is the monitor's: it stops a running program
    rl_instream = ::fdopen(::dup(input), "r");
    rl_outstream = out;
    using_history();
}
void install(const char* prompt, void (*done)(char*)) { rl_callback_handler_install(prompt, done); }
void readCharacter() { rl_callback_read_char(); }
void remove() { rl_callback_handler_remove(); }
void addHistory(const char* line) { add_history(line); }
}  // namespace

extern "C" __attribute__((visibility("default"))) const ModuleHeader* tarvok_lineedit_library() {
    static const LineEditLibrary table{{sizeof(LineEditLibrary), lineEditModuleInterface, TARVOK_VERSION},
                                       start, install, readCharacter, remove, addHistory};
    return &table.header;
}
