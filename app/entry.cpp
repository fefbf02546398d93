#include "entry.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <dirent.h>
#include <strings.h>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "8080.hpp"
#include "cpm/bdoslog.hpp"
#include "cpm/ccp.hpp"
#include "cpm/console.hpp"
#include "cpm/drives.hpp"
#include "cpm/image.hpp"
#include "cpm/machine.hpp"
#include "cpudiag.hpp"
#include "keys.hpp"
#include "monitor.hpp"
#include "options.hpp"
#include "runs.hpp"

namespace {
bool isDecimalNumber(const char* t) {
    auto digits = [&t] {
        const char* start = t;
        while (std::isdigit(static_cast<unsigned char>(*t))) ++t;
        return t != start;
    };
    if (*t == '+' || *t == '-') ++t;
    bool integerPart = digits();
    bool fractionPart = false;
    if (*t == '.') {
        ++t;
        fractionPart = digits();
    }
    if (!integerPart && !fractionPart) return false;
    if (*t == 'e' || *t == 'E') {
        ++t;
        if (*t == '+' || *t == '-') ++t;
        if (!digits()) return false;
    }
    return *t == '\0';
}
}  // namespace

float readScale(const char* text) {
    if (!isDecimalNumber(text)) return 0.0f;
    return std::strtof(text, nullptr);  // correctly rounded; ±HUGE_VALF (infinity) on overflow
}

Options readArguments(std::span<const char* const> arguments) {
    Options options;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const char* argument = arguments[i];
        if (std::strlen(argument) != 2) continue;
        if (std::strcmp(argument, "-t") == 0) {
            options.state = RunMode::tst8080;
        } else if (std::strcmp(argument, "-c") == 0) {
            options.state = RunMode::cpudiag;
        } else if (std::strcmp(argument, "-d") == 0) {
            options.settings.debug = true;
        } else if (std::strcmp(argument, "-f") == 0) {
            options.settings.fps = true;
        } else if (std::strcmp(argument, "-s") == 0) {
            // The value is read here and looked at again as an argument of its own.
            // With nothing after "-s" the scale keeps its value.
            if (i + 1 < arguments.size()) options.settings.scale = readScale(arguments[i + 1]);
        }
    }
    return options;
}

// The long options, read after the two-character loop and before anything is
// loaded: warnings for unknown ones, the end of the process for bad values,
// --help and --version.
void applyLongOptions(std::span<const char* const> arguments) {
    LongOptionsResult result = readLongOptions(arguments);
    for (const std::string& warning : result.warnings) std::fprintf(stderr, "%s\n", warning.c_str());
    if (result.options.help) {
        out.write(usageText());
        throw ProcessExit{0, {}};
    }
    if (result.options.version) {
        out.write(versionText());
        throw ProcessExit{0, {}};
    }
    if (!result.errors.empty()) {
        std::string message;
        for (const std::string& error : result.errors) message += (message.empty() ? "" : "\n") + error;
        throw ProcessExit{2, message};
    }
    longOptions = std::move(result.options);
    runImageOverride = longOptions.rom;
}

namespace {

// --cpm's text: a host .COM file when its first word has a '/', a .COM type
// (in any case), or names something on the host (a name CP/M could not run
// anyway, or the file the user meant). A built-in's word (DIR, ERA, TYPE,
// SAVE, REN, USER, EXIT, in any case) and a word with a drive (d:, B:NAME,
// B:NAME.COM) are always the command processor's, whatever the current folder
// holds under that name.
bool namesHostFile(const std::string& word) {
    if (word.find('/') != std::string::npos) return true;
    if (word.size() >= 2 && word[1] == ':') return false;  // a CP/M drive
    for (const char* builtIn : {"DIR", "ERA", "TYPE", "SAVE", "REN", "USER", "EXIT"})
        if (::strcasecmp(word.c_str(), builtIn) == 0) return false;
    struct stat st {};
    if (::lstat(word.c_str(), &st) == 0) return true;
    if (word.size() < 4) return false;
    std::string end = word.substr(word.size() - 4);
    for (char& c : end) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return end == ".COM";
}

// A host .COM file named by the user: the exact path when it exists; else
// the one regular file in its folder whose name matches without regard to case
// (as --cpm=HELLO finds hello.com on drive A:). Empty with the reason when
// several match. Folders, FIFOs and dangling links are no case twins.
std::string hostProgramPath(const std::string& word, std::string& error) {
    struct stat st {};
    if (::lstat(word.c_str(), &st) == 0) return word;
    size_t slash = word.rfind('/');
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : word.substr(0, slash);
    std::string name = slash == std::string::npos ? word : word.substr(slash + 1);
    std::string found;
    if (DIR* d = ::opendir(folder.c_str())) {
        while (dirent* e = ::readdir(d)) {
            if (::strcasecmp(e->d_name, name.c_str()) != 0) continue;
            struct stat twin {};
            if (::fstatat(::dirfd(d), e->d_name, &twin, 0) != 0 || !S_ISREG(twin.st_mode)) continue;
            if (!found.empty()) {
                error = "tarvok: " + word + ": more than one file has this name in another case; give the exact one";
                ::closedir(d);
                return {};
            }
            found = e->d_name;
        }
        ::closedir(d);
    }
    if (found.empty()) return word;  // opened next, for the reason it cannot be
    return slash == std::string::npos ? found : word.substr(0, slash + 1) + found;
}

// A file an output written as the run goes (--printer, --bdos-log) must not
// be, as it would be emptied before the run reads it: what it is, and its path.
struct NotAnOutput {
    std::string what;
    std::string path;
    bool output = false;  // another output (each needs a file of its own)
};

// The host files of the program a --cpm="WORD ..." would load: WORD.COM (in
// any case, regular files only) in the folder of drive A: or of the drive
// WORD names (d:WORD); none for a built-in command or a drive that is an image.
std::vector<NotAnOutput> commandProgramFiles(const std::string& word, const cpm::Drives& drives) {
    std::string name = word;
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    int drive = 0;
    if (name.size() >= 2 && name[1] == ':') {
        if (name[0] < 'A' || name[0] > 'P') return {};
        drive = name[0] - 'A';
        name.erase(0, 2);
    } else {
        static const char* const builtIns[] = {"DIR", "ERA", "TYPE", "SAVE", "REN", "USER"};
        for (const char* b : builtIns)
            if (name == b) return {};
    }
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".COM") == 0) name.erase(name.size() - 4);
    if (name.empty() || name.size() > 8 || name.find('.') != std::string::npos) return {};
    name += ".COM";
    if (drives.image(drive) != nullptr || drives.folderFd(drive) < 0) return {};
    std::vector<NotAnOutput> found;
    const std::string& folder = drives.folder(drive);
    if (DIR* d = ::opendir(folder.c_str())) {
        while (dirent* e = ::readdir(d))
            if (::strcasecmp(e->d_name, name.c_str()) == 0)
                found.push_back({std::string("the program it runs (") + static_cast<char>('A' + drive) + ":" +
                                     readableExcerpt(name, 256) + ")",
                                 folder + "/" + e->d_name});
        ::closedir(d);
    }
    return found;
}

// Before anything runs: an output that is, by device and inode (hard and
// symbolic links followed), one of `files` or an earlier output ends the run
// with status 2. `outputs`: the option's name and its path. Outputs that are
// not regular files (a pipe, a device, standard output's terminal) never count.
void refuseOutputsOnto(const std::vector<std::pair<const char*, std::string>>& outputs, std::vector<NotAnOutput> files) {
    auto regularFile = [](const std::string& path, struct stat& st) {
        return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    };
    for (const auto& [option, path] : outputs) {
        if (path.empty()) continue;
        struct stat output {}, standard {};
        bool shared = false;  // written where standard output or error writes, never emptied
        if (regularFile(path, output))
            for (int fd : {STDOUT_FILENO, STDERR_FILENO})
                shared = shared || (::fstat(fd, &standard) == 0 && standard.st_dev == output.st_dev &&
                                    standard.st_ino == output.st_ino);
        if (shared) continue;
        if (regularFile(path, output))
            for (const NotAnOutput& file : files) {
                struct stat st {};
                if (regularFile(file.path, st) && st.st_dev == output.st_dev && st.st_ino == output.st_ino)
                    throw ProcessExit{2, std::string("tarvok: --") + option + "=" + readableExcerpt(path, 256) +
                                             ": the same file as " + file.what +
                                             (file.output ? "; each output needs a file of its own"
                                                          : "; the output would empty it before the run: refused")};
            }
        files.push_back({std::string("--") + option + "=" + readableExcerpt(path, 256), path, true});
    }
}

// The CP/M machine: drives, console, the command processor; every check that
// can fail is made before the terminal goes raw and anything runs.
void runCpmMachine(cpu& processor) {
    bool exact = longOptions.cpu != LongOptions::Cpu::tarvok;
    std::string text = longOptions.cpm;
    size_t first = text.find_first_not_of(" \t");
    size_t wordEnd = first == std::string::npos ? first : text.find_first_of(" \t", first);
    std::string word = first == std::string::npos ? std::string() : text.substr(first, wordEnd - first);
    std::string arguments = wordEnd == std::string::npos ? std::string() : text.substr(wordEnd + 1);
    bool hostFile = !word.empty() && namesHostFile(word);
    if (hostFile) {
        std::string why;
        std::string path = hostProgramPath(word, why);
        if (path.empty()) throw ProcessExit{2, why};
        word = path;
        // Opened without waiting (a FIFO's writer may never come); a FIFO or
        // a socket is no program (a folder and a device are refused as they
        // are read).
        int fd = ::open(word.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) throw ProcessExit{2, "tarvok: open " + word + ": " + std::strerror(errno)};
        struct stat st {};
        bool stream = ::fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
        ::close(fd);
        if (stream) throw ProcessExit{2, "tarvok: " + word + ": not a regular file (a program is a .COM file)"};
    } else if (text.size() > 127) {
        throw ProcessExit{2, "tarvok: --cpm: a CP/M command line holds at most 127 characters"};
    }

    cpm::Drives drives;
    std::string error;
    bool driveA = false;
    std::vector<std::string> notes;  // said once each, when every drive is mapped
    for (const auto& [drive, folder] : longOptions.drives) {
        std::string option = std::string("tarvok: --drive=") + static_cast<char>('A' + drive) + ":" + cpm::shownPath(folder) + ": ";
        std::string formatName;
        for (const auto& [d, name] : longOptions.formats)
            if (d == drive) formatName = name;
        struct stat st {};
        bool folderDrive = ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        if (folderDrive) {
            if (!formatName.empty())
                throw ProcessExit{2, "tarvok: --format=" + std::string(1, static_cast<char>('A' + drive)) + ":" +
                                         formatName + ": drive " + static_cast<char>('A' + drive) +
                                         ": is a folder, not a disk image"};
            if (!drives.map(drive, folder, error)) throw ProcessExit{2, option + error};
        } else {
            cpm::ImageRequest request;
            request.path = folder;
            request.format = formatName;
            std::string note;
            std::unique_ptr<cpm::Disk> disk = cpm::openImage(request, error, &note);
            if (!disk) throw ProcessExit{2, option + error};
            for (int other = 0; other < 16; ++other)
                if (cpm::Disk* image = drives.image(other); image && image->fileIdentity() == disk->fileIdentity())
                    throw ProcessExit{2, option + "the same image as drive " + static_cast<char>('A' + other) +
                                             ": (one image is one drive)"};
            if (!note.empty()) notes.push_back("tarvok: " + note);
            drives.mapImage(drive, std::move(disk));
        }
        driveA = driveA || drive == 0;
    }
    if (!driveA && !drives.map(0, ".", error))
        throw ProcessExit{2, "tarvok: drive A: is the current folder: " + error};
    cpm::CpmSystem system;
    if (longOptions.boot) {
        cpm::Disk* disk = drives.image(0);
        if (disk == nullptr)
            throw ProcessExit{2, "tarvok: --boot: drive A: is a folder; boot from a disk image: --drive=A:FILE"};
        if (!cpm::findSystem(*disk, system, error)) throw ProcessExit{2, "tarvok: --boot: " + error};
        if (auto* monitor = dynamic_cast<Monitor*>(processor.debugger)) {
            monitor->label(static_cast<uint16_t>(system.bdos() + 6), "BDOS entry");
            monitor->label(system.bios(), "BIOS jump table");
            monitor->label(system.ccp, "command processor");
            monitor->setBdosEntry(static_cast<uint16_t>(system.bdos() + 6));
        }
    }

    // The outputs written as the run goes are opened now: a FIFO without a
    // reader, a read-only file and the like end the run before anything runs;
    // so does one that is the program to be run or the other output.
    {
        std::vector<NotAnOutput> notOutputs;
        if (hostFile) notOutputs.push_back({"the program it runs (" + readableExcerpt(word, 256) + ")", word});
        else if (!longOptions.boot && !word.empty()) notOutputs = commandProgramFiles(word, drives);
        refuseOutputsOnto({{"printer", longOptions.printer}, {"bdos-log", longOptions.bdosLog}}, std::move(notOutputs));
    }
    // reader, a read-only file and the like end the run before anything runs.
    // Neither may be one of the image drives' files.
    std::vector<cpm::GuardedFile> images;
    for (int d = 0; d < 16; ++d)
        if (cpm::Disk* image = drives.image(d); image && image->fileIdentity() != std::pair<uint64_t, uint64_t>{0, 0})
            images.push_back({image->fileIdentity(), std::string("the image of drive ") + static_cast<char>('A' + d) + ":"});
    int logFd = -1;
    cpm::OutputShare logShare = cpm::OutputShare::none;
    if (!longOptions.bdosLog.empty()) {
        logFd = cpm::openOutputStream(longOptions.bdosLog, error, logShare, images);
        if (logFd < 0) throw ProcessExit{2, "tarvok: --bdos-log=" + longOptions.bdosLog + ": " + error};
    }
    std::unique_ptr<cpm::BdosLog> log;
    if (logFd >= 0) log = std::make_unique<cpm::BdosLog>(logFd, logShare);
    int printerFd = -1;
    cpm::OutputShare printerShare = cpm::OutputShare::none;
    if (!longOptions.printer.empty()) {
        printerFd = cpm::openOutputStream(longOptions.printer, error, printerShare, images);
        if (printerFd < 0) {
            if (logFd >= 0) ::close(logFd);
            throw ProcessExit{2, "tarvok: --printer=" + longOptions.printer + ": " + error};
        }
    }

    cpm::ConsoleSettings consoleSettings;
    consoleSettings.terminal = longOptions.terminal;
    consoleSettings.printer = longOptions.printer;
    consoleSettings.printerFd = printerFd;
    consoleSettings.printerShare = printerShare;
    if (!longOptions.debug) consoleSettings.stopKeys = longOptions.stopKeys;  // under the monitor, Ctrl+C stops
    consoleSettings.rawTerminal = !longOptions.debug;  // the monitor edits lines on the terminal
    consoleSettings.keysDuringOutput = !longOptions.debug;  // and reads its commands from the same input
    // A file size limit (ulimit -f) is a full disk to CP/M: a write past it
    // fails with EFBIG, which the BDOS answers as disk full with a message,
    // instead of SIGXFSZ ending the run (and leaving a terminal raw).
    std::signal(SIGXFSZ, SIG_IGN);
    // Every ending signal writes out what is buffered (the banner too) first.
    cpm::installEndingHandlers();
    if (!longOptions.debug && ::isatty(STDIN_FILENO) == 1) {
        out.flush();
        std::fprintf(stderr, "tarvok: %s ends the run (--stop-keys)\n", cpm::showStopKeys(longOptions.stopKeys).c_str());
    }
    for (const std::string& note : notes) std::fprintf(stderr, "%s\n", note.c_str());
    int status = 0;
    std::string message;
    {
        cpm::Console console(consoleSettings);
        cpm::Machine machine(processor, drives, console);
        cpm::AttentionTicker ticker(machine.watchedForTicker());  // output out within 50 ms, the stop keys seen, while a program computes
        if (log) machine.setLog(log.get());
        if (auto* monitor = dynamic_cast<Monitor*>(processor.debugger))  // every program stops at 0100
            machine.programStarts = [monitor] { monitor->programStarts(); };
        machine.coldBoot(!longOptions.boot);  // a booted system's layout says its own notes
        if (longOptions.boot) machine.boot(system);
        cpm::CommandProcessor ccp(machine, exact);
        ccp.setQuiet(longOptions.quiet);
        auto finishPrinter = [&console] {
            std::string failure = console.printer().finish();
            if (!failure.empty()) throw ProcessExit{1, "tarvok: --printer: " + failure};
        };
        try {
            if (longOptions.boot) {
                status = exact ? machine.runBooted<Intel8080>() : machine.runBooted<TarvokModel>();
            } else if (hostFile) {
                if (!ccp.hostProgram(word, arguments, error)) throw ProcessExit{2, "tarvok: " + error};
                status = ccp.failure();
            } else if (text.empty()) {
                status = ccp.interactive();
            } else {
                status = ccp.oneShot(text);
            }
        } catch (const ProcessExit& exit) {
            status = exit.status;
            message = exit.message;
            if (!longOptions.boot) ccp.runEnded();  // a batch of the run's own does not outlive it
        }
        // A one-shot command's output may end mid-line, as CP/M leaves it; at a
        // terminal the shell's next prompt gets a line of its own (a file or a
        // pipe gets CP/M's bytes as they are).
        if (!longOptions.boot && !hostFile && !text.empty() && ccp.midLine() && ::isatty(STDOUT_FILENO) == 1) {
            out.write(std::string("\r\n"));
            out.flush();
        }
        try {
            finishPrinter();
        } catch (const ProcessExit& exit) {
            status = exit.status;
            message += (message.empty() ? "" : "\n") + exit.message;
        }
    }
    if (logFd >= 0) {
        if (log && !log->failure().empty()) {  // said whatever else ended the run; its status kept if it had one
            if (status == 0) status = 1;
            if (!message.empty()) message += '\n';
            message += "tarvok: --bdos-log: ";
            message += log->failure();
        }
        ::close(logFd);
    }
    if (status != 0 || !message.empty()) throw ProcessExit{status, message};
}

}  // namespace

// The one run of the process, on the chosen processor model.
template <class Model>
void startRun(cpu& machine, RunMode state) {
    if (longOptions.cpmMachine) return runCpmMachine(machine);
    switch (state) {
        case RunMode::tst8080: machine.runTST8080<Model>(); break;
        case RunMode::cpudiag: machine.runCpudiag<Model>(); break;
        case RunMode::arcade: machine.playSpaceInvaders<Model>(); break;
    }
}

int tarvokMain(int argc, const char* const* argv) {
    int status = 0;
    std::string message;
    std::unique_ptr<Monitor> monitor;  // outlives the run (its note at the end)
    try {
        auto arguments = std::span(argv, static_cast<size_t>(argc)).subspan(argc > 0 ? 1 : 0);
        // --quiet is looked for first: the banners come before the options are read.
        bool quiet = std::find_if(arguments.begin(), arguments.end(),
                                  [](const char* a) { return std::strcmp(a, "--quiet") == 0; }) != arguments.end();
        if (!quiet) out.write("TARVOK\n");
        auto machine = std::make_unique<cpu>();  // every field zero
        machine->cpuInit();
        if (!quiet) out.write("Quenrig init\n");

        Options options = readArguments(arguments);
        settings = options.settings;
        applyLongOptions(arguments);
        settings.quiet = longOptions.quiet;

        if (longOptions.debug) {  // the monitor stops every run, at its first instruction first
            monitor = std::make_unique<Monitor>(longOptions.debugScript);
            machine->debugger = monitor.get();
            if (longOptions.cpmMachine) {
                monitor->label(0x0000, "warm boot");
                monitor->label(0x0005, "BDOS call");
                monitor->label(cpm::bdosEntry, "BDOS entry");
                monitor->label(cpm::biosBase, "BIOS jump table");
                monitor->setBdosEntry(cpm::bdosEntry);
            } else if (options.state == RunMode::tst8080) {
                monitor->label(0x0000, "warm boot: the end");
                monitor->label(0x0005, "BDOS");
            } else if (options.state == RunMode::cpudiag) {
                monitor->label(cpudiagFailureAddress, "the failure verdict");
                monitor->label(cpudiagSuccessAddress, "the success verdict");
            }
        }
        if (longOptions.exact || longOptions.cpu == LongOptions::Cpu::exact8080) startRun<Intel8080>(*machine, options.state);
        else startRun<TarvokModel>(*machine, options.state);
    } catch (const ProcessExit& exit) {
        status = exit.status;
        message = exit.message;
    }
    if (monitor && !monitor->everStopped()) {  // a CP/M session of built-in commands only
        out.flush();
        std::fprintf(stderr, "tarvok: --debug: no program ran, the monitor never stopped%s\n",
                     longOptions.debugScript.empty() ? "" : " (its --debug-script was not read)");
    }
    // Every ending delivers all that is buffered; output that cannot be
    // written is the process's failure, whatever the run's own status.
    if (std::string failure = out.finish(); !failure.empty()) {
        status = 1;
        message = failure;
    }
    if (!message.empty()) std::fprintf(stderr, "%s\n", message.c_str());
    return status;
}
