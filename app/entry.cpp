#include "entry.hpp"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "8080.hpp"
#include "cpm.hpp"
#include "cpudiag.hpp"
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

// The one run of the process, on the chosen processor model.
template <class Model>
void startRun(cpu& machine, RunMode state) {
    if (!longOptions.cpm.empty()) return runCpmProgram<Model>(machine, longOptions.cpm);
    switch (state) {
        case RunMode::tst8080: machine.runTST8080<Model>(); break;
        case RunMode::cpudiag: machine.runCpudiag<Model>(); break;
        case RunMode::arcade: machine.playSpaceInvaders<Model>(); break;
    }
}

int tarvokMain(int argc, const char* const* argv) {
    int status = 0;
    std::string message;
    try {
        out.write("TARVOK\n");
        auto machine = std::make_unique<cpu>();  // every field zero
        machine->cpuInit();
        out.write("Quenrig init\n");

        auto arguments = std::span(argv, static_cast<size_t>(argc)).subspan(argc > 0 ? 1 : 0);
        Options options = readArguments(arguments);
        settings = options.settings;
        applyLongOptions(arguments);

        std::unique_ptr<Monitor> monitor;
        if (longOptions.debug) {  // the monitor stops every run, at its first instruction first
            monitor = std::make_unique<Monitor>(longOptions.debugScript);
            machine->debugger = monitor.get();
            if (!longOptions.cpm.empty()) {
                monitor->label(0x0000, "warm boot");
                monitor->label(0x0005, "BDOS call");
                monitor->label(cpmBdosEntry, "BDOS entry");
                monitor->label(cpmWarmBootEntry, "warm boot entry");
            } else if (options.state == RunMode::tst8080) {
                monitor->label(0x0000, "warm boot: the end");
                monitor->label(0x0005, "BDOS");
            } else if (options.state == RunMode::cpudiag) {
                monitor->label(cpudiagFailureAddress, "the failure verdict");
                monitor->label(cpudiagSuccessAddress, "the success verdict");
            }
        }
        if (longOptions.exact) startRun<Intel8080>(*machine, options.state);
        else startRun<TarvokModel>(*machine, options.state);
    } catch (const ProcessExit& exit) {
        status = exit.status;
        message = exit.message;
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
