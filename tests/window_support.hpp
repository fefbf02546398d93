// The window's calls for tests that drive the window themselves: the window
// module's table, loaded from the build's folder (where ArcadeScreen then
// finds it too).
#pragma once

#include <stdexcept>
#include <string>

#include "modules.hpp"
#include "window_library.hpp"

inline const WindowLibrary& window() {
    setModuleFolder(TARVOK_MODULE_DIR);
    std::string error;
    const WindowLibrary* library = windowLibrary(error);
    if (library == nullptr) throw std::runtime_error(error);
    return *library;
}
