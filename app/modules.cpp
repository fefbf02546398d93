/*
 * Finds a module's shared object, loads it with dlopen and hands out its table of functions once
 * the table has passed its checks. loadModule asks candidates() for the possible paths, takes the
 * first that exists and compares the table's version, size and interface with the caller's. Tables
 * that pass are kept in `opened`, so their modules stay loaded and later calls return at once.
 * setModuleFolder has to come before the first load of a module to affect where it is found.
 */
#include "modules.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#ifndef TARVOK_VERSION
#error "TARVOK_VERSION is defined by the build"
#endif
#ifndef TARVOK_MODULE_FOLDER
#error "TARVOK_MODULE_FOLDER (the installed modules' folder, relative to the program's) is defined by the build"
#endif

namespace {
std::string firstFolder;

// The folder of the running program, links resolved (a program reached
// through a link finds the modules installed beside the real one).
std::string programFolder() {
    char path[PATH_MAX];
    ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    // readlink writes no terminating zero, so the string is built from the returned length. An
    // empty result means the folder is unknown, and candidates() then leaves out the paths built
    // on it.
    if (length <= 0) return {};
    std::string program(path, static_cast<size_t>(length));
    size_t slash = program.rfind('/');
    return slash == std::string::npos ? std::string() : program.substr(0, slash);
}

// The order is the priority: the set folder, the program's folder, the installed folder. With the
// program in /opt/t/bin and TARVOK_MODULE_FOLDER ../lib/tarvok, the last is
// /opt/t/bin/../lib/tarvok; an absolute folder is used as it stands.
std::vector<std::string> candidates(const char* file) {
    std::vector<std::string> paths;
    if (!firstFolder.empty()) paths.push_back(firstFolder + "/" + file);
    std::string folder = programFolder();
    if (!folder.empty()) paths.push_back(folder + "/" + file);
    std::string installed = TARVOK_MODULE_FOLDER;
    if (!installed.empty() && installed.front() == '/') paths.push_back(installed + "/" + file);
    else if (!folder.empty()) paths.push_back(folder + "/" + installed + "/" + file);
    return paths;
}

// Keyed by the file name as the caller gave it, not by the path found.
std::map<std::string, const ModuleHeader*> opened;
}  // namespace

void setModuleFolder(std::string folder) { firstFolder = std::move(folder); }

const char* moduleVersion() { return TARVOK_VERSION; }

const ModuleHeader* loadModule(const char* file, const char* entry, uint32_t size, uint32_t interface,
                               std::string& error) {
    if (auto found = opened.find(file); found != opened.end()) return found->second;
    std::vector<std::string> paths = candidates(file);
    std::string path;
    for (const std::string& candidate : paths) {
        struct stat st {};
        // The first path that exists is final: if it then fails a check, the later candidates are
        // not tried.
        if (::stat(candidate.c_str(), &st) == 0) {
            path = candidate;
            break;
        }
    }
    if (path.empty()) {
        error = std::string("the module ") + file + " is not installed (";
        if (paths.empty()) error += "the program's own folder is unknown: /proc/self/exe cannot be read";
        else error += "looked for ";
        for (size_t i = 0; i < paths.size(); ++i) error += (i == 0 ? "" : ", ") + paths[i];
        error += ")";
        return nullptr;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        error = "the module " + path + " is not a regular file";
        return nullptr;
    }
    // RTLD_NOW makes unresolved symbols fail here, with a message, and not in the middle of a run;
    // RTLD_LOCAL keeps the module's symbols out of later lookups.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = ::dlerror();
        error = "cannot load the module " + path + ": " + (why != nullptr ? why : "no reason given");
        return nullptr;
    }
    using Entry = const ModuleHeader* (*)();
    auto function = reinterpret_cast<Entry>(::dlsym(handle, entry));
    const ModuleHeader* table = function != nullptr ? function() : nullptr;
    if (table == nullptr) {
        // The messages copy what they need from the table, whose version string lies in the
        // module; after the dlclose below it could no longer be read.
        error = "the module " + path + " is not TARVOK's: it has no " + entry;
    } else if (table->version == nullptr || std::strcmp(table->version, TARVOK_VERSION) != 0) {
        error = "the module " + path + " is of TARVOK " + (table->version != nullptr ? table->version : "(none)") +
                ", not of this program's " TARVOK_VERSION;
    } else if (table->size != size || table->interface != interface) {
        error = "the module " + path + " does not fit this program (interface " + std::to_string(table->interface) +
                ", " + std::to_string(table->size) + " bytes; this program's: " + std::to_string(interface) + ", " +
                std::to_string(size) + " bytes)";
    } else {
        opened.emplace(file, table);
        return table;  // kept loaded for the rest of the process
    }
    ::dlclose(handle);
    return nullptr;
}
