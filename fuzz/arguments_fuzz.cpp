// Fuzzes the argument loop and the long options with any argument vector: the
// input's NUL bytes separate the arguments (empty strings, long strings, bytes
// that are not UTF-8, "-s" anywhere, "--keys=" scripts of any shape). Also
// checks that the two-character loop sees nothing of the long options.
#include <cstring>
#include <string>
#include <vector>

#include "entry.hpp"
#include "options.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> words(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) words.emplace_back();
        else words.back() += static_cast<char>(data[i]);
    }
    std::vector<const char*> arguments;
    for (const std::string& w : words) arguments.push_back(w.c_str());
    Options all = readArguments(arguments);
    LongOptionsResult longOnes = readLongOptions(arguments);

    // The same vector without its long options gives the same settings, except
    // where a long option stood right after "-s" as its value.
    std::vector<const char*> shortOnly;
    bool afterS = false, valueWasLong = false;
    for (const char* a : arguments) {
        if (afterS && isLongOption(a)) valueWasLong = true;
        afterS = std::strcmp(a, "-s") == 0;
        if (!isLongOption(a)) shortOnly.push_back(a);
    }
    Options without = readArguments(shortOnly);
    if (all.state != without.state || all.settings.debug != without.settings.debug ||
        all.settings.fps != without.settings.fps)
        __builtin_trap();
    if (!valueWasLong && !(all.settings.scale == without.settings.scale) &&
        !(all.settings.scale != all.settings.scale && without.settings.scale != without.settings.scale))
        __builtin_trap();
    for (const KeyScript::Item& item : longOnes.options.keys.items)
        if (item.first < 1 || item.last < item.first || item.keys == 0) __builtin_trap();
    return 0;
}
