// A stand-in for the window module that is not of this program: built twice,
// once with another TARVOK version, once with another interface number (the
// table's header is all the program reads of a module it refuses).
#include "modules.hpp"

extern "C" __attribute__((visibility("default"))) const ModuleHeader* tarvok_window_library() {
    static const ModuleHeader header{sizeof(ModuleHeader), FIXTURE_INTERFACE, FIXTURE_VERSION};
    return &header;
}
