/*
 * Turns key script text into ranges of frames, answers which keys are down in a frame, and turns
 * played frames back into text. parseKeyScript fills a KeyScript with items in the order written,
 * which may overlap or go backwards; KeyScriptPlayer copies them into a list of changes sorted by
 * frame and walks it with a cursor, so it is cheapest when frames are asked in rising order.
 * KeyRecorder keeps its own items rising and apart, which lets it look only at the last one.
 */
#include "keys.hpp"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <utility>

namespace {

// toupper is undefined for negative values, hence the unsigned char parameter.
std::string upperCase(std::string_view text) {
    std::string s(text);
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

}  // namespace

// The backslash is escaped too, so a \x in the result always stands for a byte. The limit counts
// input bytes, and each can become four characters: 0x1B gives \x1B.
std::string readableExcerpt(std::string_view text, size_t most) {
    std::string s;
    for (size_t i = 0; i < text.size() && i < most; ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            s += static_cast<char>(c);
        } else {
            static constexpr char digits[] = "0123456789ABCDEF";
            s += "\\x";
            s += digits[c >> 4];
            s += digits[c & 15];
        }
    }
    if (text.size() > most) s += "... (" + std::to_string(text.size()) + " bytes)";
    return s;
}

namespace {
std::string shown(std::string_view text) { return readableExcerpt(text); }
}  // namespace

// Nineteen digits reach at most 9999999999999999999, which fits in 64 bits, so the sum cannot wrap
// before the range is checked. On failure `value` is left as it was.
bool readWholeNumber(std::string_view text, uint64_t low, uint64_t high, uint64_t& value) {
    if (text.empty() || text.size() > 19) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v < low || v > high) return false;
    value = v;
    return true;
}

uint8_t KeyScript::downIn(uint64_t frame) const {
    uint8_t keys = 0;
    for (const Item& item : items)
        if (frame >= item.first && frame <= item.last) keys |= item.keys;
    return keys;
}

KeyScriptPlayer::KeyScriptPlayer(const KeyScript& script) {
    for (const KeyScript::Item& item : script.items) {
        // 400-460:RIGHT becomes down at 400 and up at 461, since the last frame still holds the
        // key. The order within one frame does not matter: downIn applies all of a frame's changes
        // before it reads the counts.
        changes_.push_back({item.first, item.keys, true});
        changes_.push_back({item.last + 1, item.keys, false});
    }
    std::stable_sort(changes_.begin(), changes_.end(), [](const Change& a, const Change& b) { return a.frame < b.frame; });
}

uint8_t KeyScriptPlayer::downIn(uint64_t frame) {
    if (frame < asked_) {  // the game went back (a rewind or a quick load): play from the start again
        next_ = 0;
        for (int& held : held_) held = 0;
    }
    asked_ = frame;
    // Counts rather than bits, because items may overlap: with 1-10:C and 5-20:C, the release at
    // 11 takes C from two to one and it stays down until 21. Skipped frames are caught up here as
    // well.
    for (; next_ < changes_.size() && changes_[next_].frame <= frame; ++next_)
        for (int bit = 0; bit < 8; ++bit)
            if ((changes_[next_].keys >> bit & 1) != 0) held_[bit] += changes_[next_].down ? 1 : -1;
    uint8_t keys = 0;
    for (int bit = 0; bit < 8; ++bit)
        if (held_[bit] > 0) keys |= static_cast<uint8_t>(1 << bit);
    return keys;
}

void KeyRecorder::record(uint64_t frame, uint8_t keys) {
    // This comes before the test for no keys, so a frame replayed with nothing held also erases
    // the old take: after 10-20, recording 15 with no keys leaves 10-14.
    if (!items_.empty() && items_.back().last >= frame) truncateAfter(frame - 1);  // the game went back
    if (keys == 0) return;
    if (!items_.empty() && items_.back().keys == keys && items_.back().last + 1 == frame) {
        items_.back().last = frame;
        return;
    }
    items_.push_back({frame, frame, keys});
}

void KeyRecorder::truncateAfter(uint64_t frame) {
    while (!items_.empty() && items_.back().first > frame) items_.pop_back();
    // At most one item can straddle the cut, as items rise and never overlap.
    if (!items_.empty() && items_.back().last > frame) items_.back().last = frame;
}

std::string KeyRecorder::script() const {
    // These spellings must stay among those parseKeyScript accepts.
    static constexpr std::pair<uint8_t, const char*> names[] = {{keyCoin, "C"},    {keyStart1, "X"},   {keyStart2, "2"},
                                                                {keyFire, "SPACE"}, {keyLeft, "LEFT"}, {keyRight, "RIGHT"}};
    std::string text;
    for (const KeyScript::Item& item : items_) {
        if (!text.empty()) text += '\n';
        text += std::to_string(item.first);
        if (item.last != item.first) text += '-' + std::to_string(item.last);
        char separator = ':';
        for (auto [bit, name] : names)
            if ((item.keys & bit) != 0) text += separator, text += name, separator = '+';
    }
    return text + (text.empty() ? "" : "\n");
}

bool parseKeyScript(const std::string& text, KeyScript& script, std::string& error) {
    script.items.clear();
    std::string_view rest = text;
    if (rest.empty()) {
        error = "is empty; expected items such as 300:C or 400-460:RIGHT+SPACE";
        return false;
    }
    for (;;) {
        size_t comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        // Clearing the items here means a failed parse never leaves the earlier, valid ones
        // behind.
        auto fail = [&](const std::string& why) {
            error = "item \"" + shown(item) + "\": " + why;
            script.items.clear();
            return false;
        };
        size_t colon = item.find(':');
        if (colon == std::string_view::npos) return fail("expected F:KEYS or F-G:KEYS");
        std::string_view range = item.substr(0, colon), keys = item.substr(colon + 1);
        size_t dash = range.find('-');
        KeyScript::Item parsed{};
        if (!readWholeNumber(range.substr(0, dash), 1, maxFrames, parsed.first))
            return fail("frame numbers are whole numbers from 1 to 1000000000");
        parsed.last = parsed.first;
        if (dash != std::string_view::npos) {
            if (!readWholeNumber(range.substr(dash + 1), 1, maxFrames, parsed.last))
                return fail("frame numbers are whole numbers from 1 to 1000000000");
            if (parsed.last < parsed.first) return fail("the range ends before it starts");
        }
        // Repeated keys merge, while a trailing plus leaves an empty name, which is refused as
        // unknown.
        for (;;) {
            size_t plus = keys.find('+');
            std::string name = upperCase(keys.substr(0, plus));
            if (name == "C") parsed.keys |= keyCoin;
            else if (name == "X") parsed.keys |= keyStart1;
            else if (name == "SPACE") parsed.keys |= keyFire;
            else if (name == "LEFT") parsed.keys |= keyLeft;
            else if (name == "RIGHT") parsed.keys |= keyRight;
            else if (name == "2") parsed.keys |= keyStart2;
            else return fail("unknown key \"" + shown(name) + "\" (keys are C, X, 2, SPACE, LEFT, RIGHT)");
            if (plus == std::string_view::npos) break;
            keys.remove_prefix(plus + 1);
        }
        script.items.push_back(parsed);
        if (comma == std::string_view::npos) break;
        // After a trailing comma the next item is empty and fails for want of a colon.
        rest.remove_prefix(comma + 1);
    }
    return true;
}

