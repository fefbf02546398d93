/*
 * Turns the long options of the command line into a LongOptions value, and builds the usage and
 * version texts. One table of rows serves both jobs: usageText() prints the rows, while
 * readLongOptions() looks an option up by name, checks that a value is there or absent as the row
 * wants, and hands it to the row's apply function, which converts and stores it. Once every
 * argument has been read, a second pass checks the rules that join several options, so the order
 * on the command line does not matter to them. Problems are collected as text in the result, so
 * one call can report several.
 */
#include "options.hpp"

#include "cpm/bdoslog.hpp"

#include "arcade.hpp"
#include "files.hpp"
#include "cpm/formats.hpp"
#include "cpm/image.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string_view>
#include <utility>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef TARVOK_VERSION
// Used when the build defines no version. A build that does must give a quoted string, since
// versionText() joins it to other text.
#define TARVOK_VERSION "unknown"
#endif

// readLongOptions() does not write to this object; it fills the options inside the result it
// returns.
LongOptions longOptions;

namespace {

// A file written when the run ends: its folder must take it now.
bool readOutputPath(const std::string& value, std::string& path, std::string& error) {
    // The path is stored only after the check has passed, so a refused value leaves the field as
    // it was. The rules in readLongOptions() then see the option as not given, and the user gets
    // one error instead of two.
    if (!checkWritablePath(value, error)) return false;
    path = value;
    return true;
}

// An output written as the run goes: standard output's or standard error's
// file, a pipe or a device as well as a file (see cpm::openOutputStream).
bool readStreamPath(const std::string& value, std::string& path, std::string& error) {
    // An empty value does get this far: "--printer=" has its '=' sign, so readLongOptions() takes
    // it as an option with a value.
    if (value.empty()) {
        error = "needs a file name";
        return false;
    }
    // The check comes while options are read, so a bad path is reported with the other option
    // errors.
    if (!cpm::checkOutputStream(value, error)) return false;
    path = value;
    return true;
}

// Only an empty name is refused here. Whether the file exists or can be read is left to the code
// that opens it.
bool readPath(const std::string& value, std::string& path, std::string& error) {
    if (value.empty()) {
        error = "needs a file name";
        return false;
    }
    path = value;
    return true;
}

// "X:" at the start of a drive option's value: drive X from A to P (either
// case), not given twice among `given`.
bool readDriveLetter(const std::string& value, const std::vector<std::pair<int, std::string>>& given,
                     const char* example, const char* twice, int& drive, std::string& error) {
    // Three characters are the least that can be right: the letter, the colon and one more. "B:"
    // is refused, so the callers' value.substr(2) is not empty.
    if (value.size() < 3 || value[1] != ':') {
        error = std::string("must be a drive letter, a colon and ") + example;
        return false;
    }
    // The cast to unsigned char is needed because toupper() is undefined for negative values,
    // which a plain char holds for bytes above 127 on many platforms.
    char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(value[0])));
    if (letter < 'A' || letter > 'P') {
        error = "the drive must be a letter from A to P";
        return false;
    }
    // Drives are numbered from 0: "b:work" gives 'B' - 'A' = 1, and P gives 15. The messages in
    // readLongOptions() add 'A' again to get the letter back.
    drive = letter - 'A';
    // Each caller passes its own list, so one drive may stand once in --drive and once in
    // --format, which is how an image gets its format.
    for (const auto& g : given)
        if (g.first == drive) {
            error = std::string(twice) + letter + ": is given twice";
            return false;
        }
    return true;
}

// "X:DIR" or "X:FILE": drive X from A to P, DIR a folder that can be read, or
// FILE a disk image (anything else that is not a folder: the image is opened,
// and refused when it is none, before the run starts).
bool readDrive(const std::string& value, LongOptions& o, std::string& error) {
    int drive = 0;
    if (!readDriveLetter(value, o.drives, "a folder or a disk image, e.g. B:work", "drive ", drive, error)) return false;
    std::string folder = value.substr(2);
    // O_DIRECTORY lets the system decide what the path is: a folder opens, and anything else that
    // exists fails with ENOTDIR. The descriptor serves only this test and is closed at once.
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        // ENOTDIR also comes back when a name in the middle of the path is a file. Such a path is
        // stored here as well, to be refused when the image is opened.
        if (errno == ENOTDIR) {  // an image file (or something that will be refused as one)
            o.drives.emplace_back(drive, folder);
            return true;
        }
        error = cpm::shownPath(folder) + ": " + std::strerror(errno);
        return false;
    }
    ::close(fd);
    // Opening the folder needed read permission only. Reaching the files inside it also takes
    // search permission, which X_OK asks about.
    if (::access(folder.c_str(), R_OK | X_OK) != 0) {
        error = cpm::shownPath(folder) + ": " + std::strerror(errno);
        return false;
    }
    // A folder and an image are stored in the same form, a drive number and a path. Nothing here
    // records which of the two it was.
    o.drives.emplace_back(drive, folder);
    return true;
}

// "X:NAME": the disk format of the image on drive X.
bool readFormat(const std::string& value, LongOptions& o, std::string& error) {
    int drive = 0;
    if (!readDriveLetter(value, o.formats, "a format's name, e.g. B:ibm-3740", "the format of drive ", drive, error)) return false;
    // Filled only to prove that the name is known. The name itself is what gets stored, so whoever
    // needs the format has to look it up again.
    cpm::DiskFormat format;
    if (!cpm::findFormat(value.substr(2), format, error)) return false;
    // The drive need not have been given yet: "--format=B:simh --drive=B:disk.img" is fine,
    // because readLongOptions() matches formats with drives after the last argument.
    o.formats.emplace_back(drive, value.substr(2));
    return true;
}

// One row per long option: its name, whether it takes a value, its help, and
// what it does with the value (an empty string when it takes none).
struct Row {
    // Written without the leading dashes. Names must differ, since the search stops at the first
    // row that matches.
    const char* name;
    const char* value;  // nullptr: a switch without a value
    // Lines after the first carry their own indent, which matches the 24 columns that usageText()
    // gives the names.
    const char* help;
    // Returns true when the value was taken, and false with `error` set when it was refused; the
    // message is printed after the option's name. As this is a plain function pointer, the lambdas
    // in the table cannot capture anything.
    bool (*apply)(LongOptions&, const std::string& value, std::string& error);
    // The default lets a row leave this field out. Only "cpm" sets it.
    bool valueOptional = false;  // "--name" alone is allowed too
};

// 64 MiB, the limit for a --keys=@FILE script. The other files read in the table are limited to 1
// MiB.
constexpr size_t maxScriptBytes = 64 << 20;

// A script file: items separated by commas, line ends or spaces.
std::string scriptFromFile(const std::vector<uint8_t>& bytes) {
    // A run of separators becomes one comma, and those at either end vanish. A file holding
    // "300:C,", a line end, "360:X" and another line end gives "300:C,360:X". A file with nothing
    // but separators gives an empty string, which the "keys" row handles on its own.
    std::string text;
    bool separator = false;
    for (uint8_t b : bytes) {
        if (b == ',' || b == '\n' || b == '\r' || b == ' ' || b == '\t') {
            // Stays false until some text has been copied, so the result cannot begin with a
            // comma.
            separator = !text.empty();
            continue;
        }
        // The comma is held back until another item really follows, so separators at the end of
        // the file add nothing.
        if (separator) text += ',', separator = false;
        text += static_cast<char>(b);
    }
    return text;
}

// The order here is the order of the help text. Rows for switches return the result of their
// assignment, which is true, and so report success while setting the flag. Unless
// readLongOptions() lists the name among those given once, a repeated option runs its apply
// function again and the last value stays.
const Row rows[] = {
    {"help", nullptr, "print this text and end",
     [](LongOptions& o, const std::string&, std::string&) { return o.help = true; }},
    {"version", nullptr, "print the version and end",
     [](LongOptions& o, const std::string&, std::string&) { return o.version = true; }},
    {"headless", nullptr, "game: no window and no display; frames run back to back, unpaced",
     [](LongOptions& o, const std::string&, std::string&) { return o.headless = true; }},
    {"frames", "N", "game: end with status 0 after frame N (1 to 1000000000)",
     [](LongOptions& o, const std::string& v, std::string& error) {
         // The bound is maxFrames, while the message below and the help text spell the number out;
         // a change to one has to be made in all three.
         if (readWholeNumber(v, 1, maxFrames, o.frames)) return true;
         error = "must be a whole number from 1 to 1000000000";
         return false;
     }},
    {"keys", "SCRIPT", "game: keys held in frames, e.g. 300:C,360:X,400-460:RIGHT+SPACE\n"
                       "                        (keys C, X, 2, SPACE, LEFT, RIGHT; F:KEYS or F-G:KEYS);\n"
                       "                        --keys=@FILE reads the script from FILE (a --record)",
     [](LongOptions& o, const std::string& v, std::string& error) {
         // Without the '@' the value is the script itself and goes to the parser as typed. Only
         // text from a file passes through scriptFromFile().
         if (!v.starts_with("@")) return parseKeyScript(v, o.keys, error);
         std::vector<uint8_t> bytes;
         if (!readWholeFile(v.substr(1), maxScriptBytes, bytes, error)) return false;
         std::string text = scriptFromFile(bytes);
         if (text.empty()) {  // a recording of a game in which no key was touched
             // Clearing matters when --keys is given twice: an empty recording given last must
             // also replace the items of the earlier script.
             o.keys.items.clear();
             return true;
         }
         return parseKeyScript(text, o.keys, error);
     }},
    {"screenshot", "PATH", "game: at the end of the run, write the picture (224 x 256) to PATH as PNG",
     [](LongOptions& o, const std::string& v, std::string& error) { return readOutputPath(v, o.screenshot, error); }},
    {"save-state", "PATH", "game: when the run ends (between frames), write the machine's state to PATH",
     [](LongOptions& o, const std::string& v, std::string& error) { return readOutputPath(v, o.saveState, error); }},
    {"load-state", "PATH", "game: start from the state in PATH (frame numbers go on from its frame;\n"
                           "                        its switches and players: not with --lives, --bonus-life, --two-players)",
     [](LongOptions& o, const std::string& v, std::string& error) {
         // The bytes are kept in the options, so the state is read from disk once, here, and the
         // format check works on the same bytes the options hold.
         if (!readWholeFile(v, 1 << 20, o.loadState, error)) return false;
         try {
             checkStateFormat(o.loadState);
         } catch (const StateError& bad) {
             // checkStateFormat() reports a bad state by throwing. It is turned into an ordinary
             // option error here, so the remaining arguments are still read.
             error = bad.what();
             return false;
         }
         // Set last, once the file has been read and its format accepted. A path that is not empty
         // is what readLongOptions() later takes as the sign that a state is loaded.
         o.loadStatePath = v;
         return true;
     }},
    {"record", "PATH", "game: when the run ends, write the keys of every frame to PATH as a --keys script",
     [](LongOptions& o, const std::string& v, std::string& error) { return readOutputPath(v, o.record, error); }},
    {"debug", nullptr, "start the run stopped at the monitor's prompt (tarvok) on the terminal: breakpoints,\n"
                       "                        watchpoints, stepping, memory (its output on standard error; type help)",
     [](LongOptions& o, const std::string&, std::string&) { return o.debug = true; }},
    {"debug-script", "PATH", "the monitor's commands to run first (implies --debug); then the terminal, if any",
     [](LongOptions& o, const std::string& v, std::string& error) {
         std::vector<uint8_t> bytes;
         if (!readWholeFile(v, 1 << 20, bytes, error)) return false;
         // Set after the read, so a script that cannot be read does not switch debugging on.
         o.debug = true;
         o.debugScript.assign(bytes.begin(), bytes.end());
         return true;
     }},
    {"stats", nullptr, "game: at the end, one line of figures on standard error",
     [](LongOptions& o, const std::string&, std::string&) { return o.stats = true; }},
    {"sound", nullptr, "game: the cabinet's sounds, synthesised (none when headless)",
     [](LongOptions& o, const std::string&, std::string&) { return o.sound = true; }},
    {"color", nullptr, "game: the coloured overlay of the upright cabinet (red and green bands)",
     [](LongOptions& o, const std::string&, std::string&) { return o.colour = true; }},
    {"lives", "N", "game: the lives switch, 3 to 6 (default 3)",
     [](LongOptions& o, const std::string& v, std::string& error) {
         uint64_t lives = 0;
         if (!readWholeNumber(v, 3, 6, lives)) {
             error = "must be 3, 4, 5 or 6";
             return false;
         }
         // The range was checked on the 64-bit number, so the narrowing to int cannot lose
         // anything.
         o.switches.lives = static_cast<int>(lives);
         // Records that the option was given at all. The value cannot show it: --lives=3 equals
         // the default, yet it must still clash with --load-state.
         return o.switchesGiven = true;
     }},
    {"bonus-life", "POINTS", "game: the bonus switch, an extra cannon at 1000 or 1500 points (default 1500)",
     [](LongOptions& o, const std::string& v, std::string& error) {
         if (v != "1000" && v != "1500") {
             error = "must be 1000 or 1500";
             return false;
         }
         // The value is compared as text, so just the two spellings tested above get here: "1000"
         // sets the flag and "1500" clears it.
         o.switches.bonusAt1000 = v == "1000";
         return o.switchesGiven = true;
     }},
    {"two-players", nullptr, "game: key 2 starts a two-player game; Space, Left and Right also drive player 2",
     [](LongOptions& o, const std::string&, std::string&) { return o.twoPlayers = true; }},
    {"quiet", nullptr, "leave out the banners and the load report: standard output holds only what the\n"
                       "                        program writes",
     [](LongOptions& o, const std::string&, std::string&) { return o.quiet = true; }},
    {"exact", nullptr, "run on the exact Intel 8080 and arcade board instead of TARVOK's own model",
     [](LongOptions& o, const std::string&, std::string&) { return o.exact = true; }},
    {"rom", "PATH", "read the chosen run's image from PATH instead of its fixed path under roms/",
     [](LongOptions& o, const std::string& v, std::string& error) { return readPath(v, o.rom, error); }},
    {"cpm", "COMMAND", "the CP/M 2.2 machine instead of -t, -c and the game. Alone: the A>\n"
                       "                        prompt, drive A: the current folder (EXIT or the end of input ends\n"
                       "                        the run). With COMMAND: that command line as if typed at the\n"
                       "                        prompt, then the end; its first word a command on the drives or a\n"
                       "                        host .COM file (a path with a '/', ending in .COM, or that exists;\n"
                       "                        never a built-in's word or d:), e.g. --cpm=\"ASM DUMP\",\n"
                       "                        --cpm=prog.com. Keys reach CP/M as typed. --cpm, --printer,\n"
                       "                        --bdos-log, --terminal and --stop-keys are given once each",
     [](LongOptions& o, const std::string& v, std::string&) {
         o.cpm = v;
         // This flag, not the command text, says that the CP/M machine was asked for. With "--cpm"
         // alone the text is empty and the flag is still set.
         return o.cpmMachine = true;
     },
     true},
    {"drive", "X:DIR", "CP/M: drive X (A to P) is the folder DIR; users 1-15 are its subfolders 1 ... 15\n"
                       "                        (repeatable; without --drive=A:..., A: is the current folder).\n"
                       "                        --drive=X:FILE: a disk image file (raw, ImageDisk .IMD, CPCEMU .DSK)",
     [](LongOptions& o, const std::string& v, std::string& error) { return readDrive(v, o, error); }},
    {"format", "X:NAME", "CP/M: the image on drive X has the disk format NAME, a cpmtools diskdef\n"
                         "                        (/etc/cpmtools/diskdefs, or built in: ibm-3740, ibm-8ds, simh,\n"
                         "                        4mb-hd, nshd8, sdcard); without it an image of 256256 bytes is ibm-3740",
     [](LongOptions& o, const std::string& v, std::string& error) { return readFormat(v, o, error); }},
    {"boot", nullptr, "CP/M: boot the CP/M 2.2 on drive A's system tracks (an image: --drive=A:FILE)\n"
                      "                        instead of the built-in command processor; its own CCP and BDOS run\n"
                      "                        with TARVOK's BIOS (EXIT is not there: the end of input ends the run)",
     [](LongOptions& o, const std::string&, std::string&) { return o.boot = true; }},
    {"terminal", "KIND", "CP/M: translate a program's screen codes for KIND (ansi, vt52 or adm3a) to this\n"
                         "                        terminal's (default: bytes go through unchanged)",
     [](LongOptions& o, const std::string& v, std::string& error) {
         // The word "none" is refused before the parser sees it, because TerminalKind::none stands
         // for an option that was not given in the checks of readLongOptions().
         if (v != "none" && cpm::parseTerminalKind(v, o.terminal)) return true;
         error = "must be ansi, vt52 or adm3a";
         return false;
     }},
    {"printer", "PATH", "CP/M: the list device (LST:, BDOS 5) writes to PATH as the run goes (a file is\n"
                        "                        emptied first, a read-only one refused; /dev/stdout and a pipe work;\n"
                        "                        without it, list output is dropped with a warning)",
     [](LongOptions& o, const std::string& v, std::string& error) { return readStreamPath(v, o.printer, error); }},
    {"bdos-log", "PATH", "CP/M: one line for every BDOS and BIOS call (caller, function, arguments, result)\n"
                         "                        written to PATH as the calls are made",
     [](LongOptions& o, const std::string& v, std::string& error) { return readStreamPath(v, o.bdosLog, error); }},
    {"stop-keys", "KEYS", "CP/M: the keys that end the run at a terminal, typed one after the other\n"
                          "                        (default ^]^], Ctrl+] twice; 1 to 8 keys, ^X for a control key):\n"
                          "                        output written, the terminal restored, exit status 130",
     [](LongOptions& o, const std::string& v, std::string& error) {
         if (!cpm::parseStopKeys(v, o.stopKeys, error)) return false;
         // The later check for options that need --cpm tests this flag, so it also catches a user
         // who types the default keys.
         return o.stopKeysGiven = true;
     }},
    {"cpu", "MODEL", "the processor: 8080 (the exact Intel 8080, as --exact; CP/M runs' default) or\n"
                     "                        tarvok (TARVOK's own model; the default of -t, -c and the game)",
     [](LongOptions& o, const std::string& v, std::string& error) {
         // --cpu=8080 together with --exact is accepted, as both ask for the same processor. Only
         // --cpu=tarvok conflicts with it, and that is checked after all arguments are read.
         if (v == "8080") o.cpu = LongOptions::Cpu::exact8080;
         else if (v == "tarvok") o.cpu = LongOptions::Cpu::tarvok;
         else {
             error = "must be 8080 or tarvok";
             return false;
         }
         return true;
     }},
};

}  // namespace

// A bare "--" is not a long option, hence the third test. The tests run from left to right and
// stop at the first that fails, so nothing past the end of a short argument such as "-" is read.
bool isLongOption(const char* argument) { return argument[0] == '-' && argument[1] == '-' && argument[2] != '\0'; }

// Arguments that are not long options are passed over without a message. The options are returned
// even when there are errors, holding whatever was accepted, so a caller has to look at `errors`
// before relying on them.
LongOptionsResult readLongOptions(std::span<const char* const> arguments) {
    LongOptionsResult result;
    // The views point into the argument strings, so nothing is copied; those strings have to stay
    // in place during the call.
    std::vector<std::string_view> given;  // the options with a value seen so far
    for (const char* argument : arguments) {
        if (!isLongOption(argument)) continue;
        std::string_view text = argument + 2;
        // Only the first '=' divides name and value, so "--drive=B:a=b" gives "drive" and "B:a=b".
        // Without one, find() returns npos and substr() takes the whole text as the name.
        size_t equals = text.find('=');
        std::string_view name = text.substr(0, equals);
        auto row = std::find_if(std::begin(rows), std::end(rows), [&](const Row& r) { return name == r.name; });
        if (row == std::end(rows)) {
            // An unknown name is a warning, not an error, and the rest of the argument is dropped
            // with it.
            result.warnings.push_back("tarvok: unknown option --" + std::string(name) + " (see --help)");
            continue;
        }
        // The CP/M machine's options with a value count once: a second one
        // would silently override the first (--drive and --format name a drive
        // each: their own rule refuses a drive given twice). The game's keep
        // the last one given.
        static constexpr std::string_view once[] = {"cpm", "printer", "bdos-log", "stop-keys", "terminal"};
        if (std::find(std::begin(once), std::end(once), name) != std::end(once)) {
            if (std::find(given.begin(), given.end(), name) != given.end()) {
                // The second value is skipped, so the first one stays in the options.
                result.errors.push_back("tarvok: --" + std::string(name) + " is given twice (it is given once)");
                continue;
            }
            // Noted before the value is checked, so a second --printer counts as a repeat even
            // when the first was refused.
            given.push_back(name);
        }
        std::string error;
        // "--rom" and "--rom=" both give an empty value here. The tests below look at `equals` to
        // tell them apart.
        std::string value = equals == std::string_view::npos ? std::string() : std::string(text.substr(equals + 1));
        // The form is checked before apply runs. "--debug=1" stops at the first test, "--frames"
        // at the second and "--cpm=" at the third, while "--cpm" alone passes all three and
        // reaches apply with an empty value. When apply refuses, it has set `error` and control
        // falls through to the report.
        if (row->value == nullptr && equals != std::string_view::npos) {
            error = "takes no value";
        } else if (row->value != nullptr && equals == std::string_view::npos && !row->valueOptional) {
            error = std::string("needs a value: --") + row->name + "=" + row->value;
        } else if (row->valueOptional && equals != std::string_view::npos &&
                   value.find_first_not_of(" \t") == std::string::npos) {
            error = std::string("needs a value after '=' (or none: --") + row->name + " alone)";
        } else if (row->apply(result.options, value, error)) {
            continue;
        }
        // A switch is shown as typed, so an unwanted "=1" is visible. For the others the text is
        // put together from the row, and a value is cut to an excerpt. "--frames" alone gives
        // "tarvok: --frames: needs a value: --frames=N".
        std::string shown = row->value == nullptr ? std::string(argument) : std::string("--") + row->name;
        if (row->value != nullptr && equals != std::string_view::npos) shown += "=" + readableExcerpt(value, 256);
        result.errors.push_back("tarvok: " + shown + ": " + error);
    }
    // A state holds the cabinet's switches and its two-player wiring: the options would be overridden.
    const LongOptions& o = result.options;
    if (!o.loadStatePath.empty() && (o.switchesGiven || o.twoPlayers))
        result.errors.push_back("tarvok: --load-state=" + o.loadStatePath +
                                ": the state holds the cabinet's switches and players; --lives, --bonus-life and "
                                "--two-players cannot change them");
    // The CP/M machine's own options, and the processor model.
    if (!o.cpmMachine) {
        // Each entry asks whether a field has left its default. A value that was refused has not
        // changed its field, so it does not bring a second message here.
        const std::pair<const char*, bool> cpmOnly[] = {{"drive", !o.drives.empty()},
                                                        {"format", !o.formats.empty()},
                                                        {"boot", o.boot},
                                                        {"terminal", o.terminal != cpm::TerminalKind::none},
                                                        {"printer", !o.printer.empty()},
                                                        {"bdos-log", !o.bdosLog.empty()},
                                                        {"stop-keys", o.stopKeysGiven}};
        for (const auto& [name, given] : cpmOnly)
            if (given) result.errors.push_back(std::string("tarvok: --") + name + " is for CP/M runs: add --cpm");
    }
    // "--cpm --boot" passes, while "--cpm=DIR --boot" is refused: the booted system runs its own
    // command processor.
    if (o.cpmMachine && o.boot && o.cpm.find_first_not_of(" \t") != std::string::npos)
        result.errors.push_back("tarvok: --boot: a booted system starts at its own A> prompt; give --cpm without a "
                                "COMMAND (pipe the commands in instead)");
    // Drive 0 is A. The current folder that serves as A: by default does not count, so the drive
    // has to be named. Whether what it names is an image is not tested here.
    if (o.cpmMachine && o.boot &&
        std::none_of(o.drives.begin(), o.drives.end(), [](const auto& g) { return g.first == 0; }))
        result.errors.push_back("tarvok: --boot: boots from drive A's system tracks: give the disk with --drive=A:FILE");
    // This looks only for a --drive with the same letter; a drive that was refused earlier is not
    // in the list, so its format is reported too.
    for (const auto& [drive, name] : o.formats)
        if (std::none_of(o.drives.begin(), o.drives.end(), [d = drive](const auto& g) { return g.first == d; }))
            result.errors.push_back(std::string("tarvok: --format=") + static_cast<char>('A' + drive) + ":" + name +
                                    ": drive " + static_cast<char>('A' + drive) + ": is no image: give it with --drive=" +
                                    static_cast<char>('A' + drive) + ":FILE");
    // This relies on the default of `cpu` being something other than Cpu::tarvok; otherwise
    // --exact on its own would be refused.
    if (o.exact && o.cpu == LongOptions::Cpu::tarvok)
        result.errors.push_back("tarvok: --cpu=tarvok: --exact asks for the exact 8080; give one of them");
    // Two outputs that end in one file: the later write would silently throw the earlier away.
    const std::pair<const char*, const std::string*> outputs[] = {
        {"screenshot", &o.screenshot}, {"save-state", &o.saveState}, {"record", &o.record},
        {"printer", &o.printer},       {"bdos-log", &o.bdosLog}};
    // Starting j after i compares each pair once and no output with itself. Three options naming
    // one file therefore give three errors. The option named first in a message is the later one
    // in the list above, whatever the order on the command line.
    for (size_t i = 0; i < std::size(outputs); ++i)
        for (size_t j = i + 1; j < std::size(outputs); ++j)
            if (!outputs[i].second->empty() && !outputs[j].second->empty() &&
                sameReplacedFile(*outputs[i].second, *outputs[j].second))
                result.errors.push_back(std::string("tarvok: --") + outputs[j].first + "=" +
                                        readableExcerpt(*outputs[j].second, 256) + ": the same file as --" +
                                        outputs[i].first + "=" + readableExcerpt(*outputs[i].second, 256) +
                                        "; each output needs a file of its own");
    return result;
}

// Only the long options come from the table, so a new row shows up by itself. The short options,
// the keys, the CP/M notes and the exit statuses are fixed text and have to be changed by hand
// when the behaviour changes.
std::string usageText() {
    std::string text =
        "Usage: tarvok [-t | -c] [-d] [-f] [-s SCALE] [--option ...]\n"
        "\n"
        "An Intel 8080 emulator. With neither -t nor -c it plays Space Invaders from\n"
        "roms/invaders/invaders.rom under the working directory.\n"
        "\n"
        "  -t                    run the TST8080 diagnostic (roms/TST8080/TST8080.COM) under the CP/M shim\n"
        "  -c                    run the cpudiag diagnostic (roms/cpudiag/cpudiag.bin)\n"
        "  -d                    one trace line per executed instruction on standard output\n"
        "                        (and the frame rate in the game window)\n"
        "  -f                    the frame rate in the game window\n"
        "  -s SCALE              window scale of the game (default 2: a 448 x 512 window)\n"
        "\n";
    for (const Row& row : rows) {
        // Gives "  --debug" for a switch, "  --frames=N" for a value that must be there and "
        // --cpm[=COMMAND]" for one that may be left out.
        std::string left = std::string("  --") + row.name +
                           (row.value == nullptr ? std::string()
                            : row.valueOptional ? std::string("[=") + row.value + "]"
                                                : std::string("=") + row.value);
        // Pads the name to 24 columns, where the help begins: "  --frames=N" has 12 characters and
        // gets 12 spaces. A name of 24 characters or more would still get one space, but its help
        // would start further right.
        left.resize(std::max<size_t>(left.size() + 1, 24), ' ');
        text += left + row.help + "\n";
    }
    text +=
        "\n"
        "Game keys: C coin, X one-player start (2 two-player start with --two-players), Space\n"
        "fire, Left and Right move, P pause, F11 full screen, F5 quick save, F9 quick load,\n"
        "Backspace (held) rewind, Esc quits.\n"
        "Gamepad (the first one plugged in): Back/Select coin, Start one-player start, left\n"
        "shoulder (L1) two-player start, the lower and right face buttons fire, D-pad or left\n"
        "stick move (the stick once it leans past a quarter of its travel, its dead zone).\n"
        "\n"
        "CP/M (--cpm): at the A> prompt DIR, ERA, TYPE, SAVE, REN, USER and d: are built in;\n"
        "any other word runs that .COM file. The way out: EXIT at the prompt (the bare word;\n"
        "EXIT.COM, A:EXIT and EXIT with arguments run a program; in a batch EXIT, and every\n"
        "other ending of the run, deletes the rest of $$$.SUB), or the end of standard input.\n"
        "A run takes batch lines only from a $$$.SUB it made (or a session found at its\n"
        "start), never from one another run writes meanwhile. In a terminal keys reach CP/M as\n"
        "typed: ^C at the start of a line warm-boots, ^S stops the screen, ^P copies it to\n"
        "the printer; ^] twice (--stop-keys) ends the run, even a program that never calls\n"
        "the BDOS (status 130). The terminal is raw both ways: bytes reach it as written\n"
        "(no CR added before a LF) and keys reach CP/M as typed (CR, ^S, ^Q, ^V, ^O, ^\\).\n"
        "What a program writes is out before it waits or polls for a key, and within\n"
        "50 ms while it computes; at every ending, a signal's too.\n"
        "After the end of standard input no key is pressed; a program that reads on\n"
        "reads ^Z, 4096 times at most; then the run ends. From a pipe or a file the\n"
        "lines waiting are commands, not keys: a program asking whether a key is\n"
        "pressed is told no, until it has done nothing but ask 1000 times (or asked\n"
        "20000 times since it last read a key, other calls between).\n"
        "\n"
        "Exit status: 0 the run finished (TST8080 or a CP/M program returned, the game\n"
        "ended), 1 standard output or an output file could not be written, 2 an opcode\n"
        "with no instruction, a ROM file that cannot be read, a bad option value, no\n"
        "usable window or a --cpm command that could not be run (not found: WORD?, or BAD\n"
        "LOAD: too large), 3 cpudiag reached its verdict, 4 a HLT instruction, 130 a CP/M\n"
        "run ended by the stop keys. A --cpm command, or a session whose input is not a\n"
        "terminal, goes on after a failure; its exit status is the first failure's: 2 as\n"
        "above (also a piped line longer than 127 characters, which is not run), 5 NO\n"
        "FILE, 6 NO SPACE, 7 FILE EXISTS (REN, also when the host refuses the name), 8 a\n"
        "BDOS error (Bdos Err On X: Select, R/O or File R/O; TYPE's READ ERROR).\n";
    return text;
}

// Ends with a line break of its own, like usageText(). Without a version from the build the line
// reads "tarvok unknown".
std::string versionText() { return std::string("tarvok ") + TARVOK_VERSION + "\n"; }
