// The window module, tarvok-window.so: raylib's calls (raylib itself, or
// app/raylib on SDL2) in the table the program loads (window_library.hpp).
#include "window_library.hpp"

extern "C" __attribute__((visibility("default"))) const ModuleHeader* tarvok_window_library() {
    static const WindowLibrary table{
        {sizeof(WindowLibrary), windowModuleInterface, TARVOK_VERSION},
#define TARVOK_WINDOW_ENTRY(name) &::name,
        TARVOK_WINDOW_FUNCTIONS(TARVOK_WINDOW_ENTRY)
#undef TARVOK_WINDOW_ENTRY
    };
    return &table.header;
}
