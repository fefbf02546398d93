// Save states as a reader of the format and a player of the game see them:
// the documented table of fields (docs/save-states.md) against a real state, every field read back by
// name after a load, the bounds of every validated field on both sides, what a
// load leaves of the last frame's sounds, the mixer's voices a state carries
// (and an older state without them), the rewind ring once it is full, and a
// key script and a recording after the game went back to an earlier frame.
#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>

#include "keys.hpp"
#include "mixer.hpp"
#include "rewind.hpp"
#include "sound.hpp"
#include "support.hpp"

namespace {

// The documented save-state table, mirrored: offset, size, field.
struct Field {
    const char* name;
    size_t offset, size;
};
constexpr Field layout[] = {
    {"magic", 0, 16},         {"version", 16, 4},       {"model", 20, 1},       {"reserved", 21, 3},
    {"rom", 24, 4},           {"a", 28, 1},             {"b", 29, 1},           {"c", 30, 1},
    {"d", 31, 1},             {"e", 32, 1},             {"h", 33, 1},           {"l", 34, 1},
    {"pc", 35, 2},            {"sp", 37, 2},            {"zero", 39, 1},        {"sign", 40, 1},
    {"parity", 41, 1},        {"carry", 42, 1},         {"ac", 43, 1},          {"opcode", 44, 1},
    {"byte2", 45, 1},         {"byte3", 46, 1},         {"addr", 47, 2},        {"interrupts", 49, 1},
    {"shift1", 50, 1},        {"shift2", 51, 1},        {"shiftOffset", 52, 1}, {"memory", 53, 65536},
    {"keys", 65589, 1},       {"previousKeys", 65590, 1}, {"frame", 65591, 8},  {"instructions", 65599, 8},
    {"cycles", 65607, 8},     {"lives", 65615, 1},      {"bonusAt1000", 65616, 1}, {"twoPlayers", 65617, 1},
    {"port3", 65618, 1},      {"port5", 65619, 1},      {"soundsStarted", 65620, 4}, {"voicesKept", 65624, 1},
    {"voices", 65625, 128},   {"crc", 65753, 4},
};
constexpr size_t stateSize = 65757;
constexpr size_t voicesAt = 65625;
// A voice of `voices`, 8 bytes each: its fields from the voice's start.
constexpr Field voiceLayout[] = {{"sound", 0, 1}, {"looping", 1, 1}, {"fade", 2, 2}, {"position", 4, 4}};
constexpr size_t voiceSize = 8;

std::vector<uint8_t> little(uint64_t v, size_t n) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < n; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return bytes;
}

// A voice's fields as a state holds them.
std::vector<uint8_t> voiceBytes(const SoundMixer::Voice& v) {
    std::vector<uint8_t> bytes = little(v.sound < 0 ? 0xFF : static_cast<uint64_t>(v.sound), 1);
    for (auto part : {little(v.looping, 1), little(v.release < 0 ? 0xFFFF : static_cast<uint64_t>(v.release), 2),
                      little(v.position, 4)})
        bytes.insert(bytes.end(), part.begin(), part.end());
    return bytes;
}

// The mixers of the two unusual machines below, each with its own voices.
SoundMixer& mixerOf(bool flip) {
    static SoundMixer mixers[2];
    return mixers[flip ? 1 : 0];
}
SoundMixer::Voices unusualVoices(bool flip) {
    SoundMixer::Voices v{};
    if (!flip) {
        v[0] = {static_cast<int>(SoundId::saucer), 1000, -1, true};
        v[1] = {static_cast<int>(SoundId::shot), 500, 100, false};
        v[15] = {static_cast<int>(SoundId::fleet3), 7000, -1, false};
    } else {
        v[0] = {static_cast<int>(SoundId::cannonExplosion), 20000, -1, false};
        v[3] = {static_cast<int>(SoundId::saucer), 22049, 0, true};
        v[15] = {static_cast<int>(SoundId::saucerHit), 39689, 220, false};
    }
    return v;
}

// A field of the machine, read by name through its own interface (the sound's
// through its mixer, none: no voices kept), as the state should hold it.
std::vector<uint8_t> fieldOf(Arcade& m, const std::string& name, const SoundMixer* mixer = nullptr) {
    cpu& c = m.processor();
    const ArcadeBoard& b = m.board();
    if (name == "model") return little(m.exact() ? 1 : 0, 1);
    if (name == "rom") return little(m.romHash(), 4);
    static const std::string registers = "abcdehl";
    if (name.size() == 1 && registers.find(name) != std::string::npos) return little(c.regs.slots[registers.find(name)], 1);
    if (name == "pc") return little(c.pc, 2);
    if (name == "sp") return little(c.sp, 2);
    if (name == "zero") return little(c.zero, 1);
    if (name == "sign") return little(c.sign, 1);
    if (name == "parity") return little(c.parity, 1);
    if (name == "carry") return little(c.carry, 1);
    if (name == "ac") return little(c.ac, 1);
    if (name == "opcode") return little(c.opcode, 1);
    if (name == "byte2") return little(c.byte2, 1);
    if (name == "byte3") return little(c.byte3, 1);
    if (name == "addr") return little(c.addr, 2);
    if (name == "interrupts") return little(c.interruptEnable, 1);
    if (name == "shift1") return little(c.shiftReg1, 1);
    if (name == "shift2") return little(c.shiftReg2, 1);
    if (name == "shiftOffset") return little(c.shiftOffset, 1);
    if (name == "memory") return std::vector<uint8_t>(c.memory.begin(), c.memory.end());
    if (name == "keys") return little(b.inputs, 1);
    if (name == "previousKeys") return little(b.previousInputs, 1);
    if (name == "frame") return little(m.frame(), 8);
    if (name == "instructions") return little(m.instructions(), 8);
    if (name == "cycles") return little(m.cycles(), 8);
    if (name == "lives") return little(static_cast<uint64_t>(m.options().switches.lives), 1);
    if (name == "bonusAt1000") return little(m.options().switches.bonusAt1000, 1);
    if (name == "twoPlayers") return little(m.options().twoPlayers, 1);
    if (name == "port3") return little(b.sound.bits().port3, 1);
    if (name == "port5") return little(b.sound.bits().port5, 1);
    if (name == "soundsStarted") return little(b.sound.bits().started, 4);
    if (name == "voicesKept") return little(mixer != nullptr, 1);
    if (name == "voices") {
        std::vector<uint8_t> bytes;
        for (const SoundMixer::Voice& v : mixer != nullptr ? mixer->voices() : SoundMixer::Voices{}) {
            std::vector<uint8_t> one = voiceBytes(v);
            bytes.insert(bytes.end(), one.begin(), one.end());
        }
        return bytes;
    }
    return {};  // the header's and the checksum's, which are no field of the machine
}

// A machine whose every field differs from a fresh one's, and from the other
// pattern's (`flip`): the lives, the bonus switch and the two-player wiring
// (each flag the other's opposite, so that two swapped fields show), the keys
// down in this frame and the last, and every register, flag, latch and shift
// byte set apart; its mixer (mixerOf(flip)) attached, with voices of its own.
std::unique_ptr<Arcade> unusualMachine(bool flip = false) {
    ArcadeOptions options = ownModel();
    options.switches = {flip ? 4 : 5, !flip};
    options.twoPlayers = flip;
    auto m = gameArcade(options);
    for (int f = 0; f < (flip ? 45 : 40); ++f) m->runFrame(0);
    m->runFrame(flip ? keyFire : keyLeft);
    m->runFrame(flip ? keyLeft | keyStart2 : keyRight | keyFire);
    cpu& c = m->processor();
    c.regs["a"] = flip ? 0x07 : 0x2F, c.portsOUT(3);  // sounds on: their bits rose, not yet reported
    c.regs["a"] = flip ? 0x0A : 0x15, c.portsOUT(5);
    for (size_t i = 0; i < c.regs.slots.size(); ++i) c.regs.slots[i] = static_cast<uint8_t>((flip ? 0x23 : 0x11) * (i + 1));
    c.pc = flip ? 0x0ABC : 0x1234, c.sp = flip ? 0x2300 : 0x23F0;
    c.zero = !flip, c.sign = flip, c.parity = !flip, c.carry = flip, c.ac = !flip;
    c.opcode = flip ? 0x3C : 0xAB, c.byte2 = flip ? 0x4D : 0xCD, c.byte3 = flip ? 0x5E : 0xEF;
    c.addr = static_cast<uint16_t>(c.byte3 << 8 | c.byte2);
    c.interruptEnable = flip;
    c.shiftReg1 = flip ? 0x33 : 0x5A, c.shiftReg2 = flip ? 0xCC : 0xA5, c.shiftOffset = flip ? 2 : 5;
    c.memory[0xFFFF] = flip ? 0x66 : 0x99;
    mixerOf(flip).setVoices(unusualVoices(flip));
    m->attachMixer(&mixerOf(flip));
    return m;
}

// The rows of docs/save-states.md that `row` matches (offset, size, name).
std::vector<Field> documentedRows(const std::regex& row, std::vector<std::string>& names) {
    std::ifstream file(std::string(TARVOK_SOURCE_DIR) + "/docs/save-states.md");
    std::string text((std::istreambuf_iterator<char>(file)), {});
    size_t section = text.find("# Save states");
    std::vector<Field> rows;
    if (section == std::string::npos) return rows;
    std::istringstream lines(text.substr(section, text.find("\n## ", section + 1) - section));
    auto number = [](std::string digits) {
        std::erase(digits, ',');
        return static_cast<size_t>(std::stoull(digits));
    };
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (!std::regex_search(line, match, row)) continue;
        names.push_back(match[3]);
        rows.push_back({nullptr, number(match[1]), number(match[2])});
    }
    return rows;
}

// The documented table: rows "| offset | size | `name`: ... |".
std::vector<Field> readmeTable(std::vector<std::string>& names) {
    return documentedRows(std::regex(R"(^\| ([0-9,]+) \| ([0-9,]+) \| `([A-Za-z0-9]+)`)"), names);
}

// The table of a voice's fields: rows "| +offset | size | `name`: ... |".
std::vector<Field> readmeVoiceTable(std::vector<std::string>& names) {
    return documentedRows(std::regex(R"(^\| \+([0-9]+) \| ([0-9]+) \| `([A-Za-z0-9]+)`)"), names);
}

uint32_t crc32(const uint8_t* bytes, size_t size) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i) {
        crc ^= bytes[i];
        for (int k = 0; k < 8; ++k) crc = (crc & 1) != 0 ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
    }
    return ~crc;
}

// The state with `size` bytes at `offset` set to `value`, its checksum made right again.
std::vector<uint8_t> patched(std::vector<uint8_t> state, size_t offset, uint64_t value, size_t size = 1) {
    std::vector<uint8_t> bytes = little(value, size);
    std::copy(bytes.begin(), bytes.end(), state.begin() + static_cast<long>(offset));
    std::vector<uint8_t> crc = little(crc32(state.data(), state.size() - 4), 4);
    std::copy(crc.begin(), crc.end(), state.end() - 4);
    return state;
}

size_t offsetOf(const std::string& name) {
    for (const Field& f : layout)
        if (name == f.name) return f.offset;
    return 0;
}

class SaveState : public ::testing::Test {
protected:
    void SetUp() override { REQUIRE_SHARED_ROM("invaders.rom"); }
};

TEST_F(SaveState, TheReadmeTableIsTheLayoutOfARealState) {
    std::vector<std::string> names;
    std::vector<Field> documented = readmeTable(names);
    ASSERT_EQ(documented.size(), std::size(layout)) << "docs/save-states.md's table has one row per field";
    size_t next = 0;
    for (size_t i = 0; i < documented.size(); ++i) {
        EXPECT_EQ(names[i], layout[i].name) << "row " << i;
        EXPECT_EQ(documented[i].offset, layout[i].offset) << names[i];
        EXPECT_EQ(documented[i].size, layout[i].size) << names[i];
        EXPECT_EQ(documented[i].offset, next) << names[i] << " follows the field before it";
        next = documented[i].offset + documented[i].size;
    }
    EXPECT_EQ(next, stateSize);
    std::vector<std::string> voiceNames;
    std::vector<Field> voiceRows = readmeVoiceTable(voiceNames);
    ASSERT_EQ(voiceRows.size(), std::size(voiceLayout)) << "one row per field of a voice";
    next = 0;
    for (size_t i = 0; i < voiceRows.size(); ++i) {
        EXPECT_EQ(voiceNames[i], voiceLayout[i].name) << "voice row " << i;
        EXPECT_EQ(voiceRows[i].offset, voiceLayout[i].offset) << voiceNames[i];
        EXPECT_EQ(voiceRows[i].size, voiceLayout[i].size) << voiceNames[i];
        EXPECT_EQ(voiceRows[i].offset, next) << voiceNames[i] << " follows the field before it";
        next = voiceRows[i].offset + voiceRows[i].size;
    }
    EXPECT_EQ(next, voiceSize);
    EXPECT_EQ(voiceSize * 16, layout[std::size(layout) - 2].size) << "16 voices";

    auto m = unusualMachine();
    std::vector<uint8_t> state = m->saveState();
    ASSERT_EQ(state.size(), stateSize);
    auto at = [&](const Field& f) { return std::vector<uint8_t>(state.begin() + static_cast<long>(f.offset),
                                                                state.begin() + static_cast<long>(f.offset + f.size)); };
    for (const Field& f : layout) {
        std::vector<uint8_t> expected = fieldOf(*m, f.name, &mixerOf(false));
        if (!expected.empty()) {
            EXPECT_EQ(at(f), expected) << f.name << " at offset " << f.offset;
        }
    }
    // Each voice's fields by name, where the voice table puts them.
    const SoundMixer::Voices voices = mixerOf(false).voices();
    for (size_t i = 0; i < voices.size(); ++i) {
        const SoundMixer::Voice& v = voices[i];
        for (const Field& f : voiceLayout) {
            std::string name = f.name;
            uint64_t value = name == "sound"     ? (v.sound < 0 ? 0xFF : static_cast<uint64_t>(v.sound))
                             : name == "looping" ? uint64_t{v.looping}
                             : name == "fade"    ? (v.release < 0 ? 0xFFFF : static_cast<uint64_t>(v.release))
                                                 : uint64_t{v.position};
            Field at_{f.name, voicesAt + i * voiceSize + f.offset, f.size};
            EXPECT_EQ(at(at_), little(value, f.size)) << "voice " << i << "'s " << name;
        }
    }
    EXPECT_EQ(voices, unusualVoices(false));
    const std::string magic("TARVOK-STATE\n\0\0\0", 16);
    EXPECT_EQ(at(layout[0]), std::vector<uint8_t>(magic.begin(), magic.end()));
    EXPECT_EQ(at(layout[1]), little(2, 4));
    EXPECT_EQ(at(layout[3]), little(0, 3));
    EXPECT_EQ(at(layout[std::size(layout) - 1]), little(crc32(state.data(), stateSize - 4), 4));
}

TEST_F(SaveState, EveryFieldReadsBackByNameAfterALoad) {
    for (bool flip : {false, true}) {
        auto saved = unusualMachine(flip);
        std::vector<uint8_t> state = saved->saveState();
        auto loaded = unusualMachine(!flip);  // every field the other way
        SoundMixer& savedMixer = mixerOf(flip);
        SoundMixer& loadedMixer = mixerOf(!flip);
        for (const Field& f : layout) {
            std::vector<uint8_t> expected = fieldOf(*saved, f.name, &savedMixer);
            if (expected.empty() || f.name == std::string("model") || f.name == std::string("rom") ||
                f.name == std::string("voicesKept"))
                continue;
            EXPECT_NE(fieldOf(*loaded, f.name, &loadedMixer), expected) << f.name << ": the load has to change it";
        }
        loaded->loadState(state);
        for (const Field& f : layout) {
            std::vector<uint8_t> expected = fieldOf(*saved, f.name, &savedMixer);
            if (!expected.empty()) {
                EXPECT_EQ(fieldOf(*loaded, f.name, &loadedMixer), expected) << f.name << (flip ? " (flipped)" : "");
            }
        }
        EXPECT_EQ(loadedMixer.voices(), unusualVoices(flip)) << "the mixer plays on from the saved voices";
        EXPECT_EQ(loaded->saveState(), state);
    }
}

// Each validated field, just inside and just outside its bounds.
TEST_F(SaveState, ValidatedFieldsOnBothSidesOfTheirBounds) {
    std::vector<uint8_t> good = unusualMachine()->saveState();
    struct Case {
        const char* field;
        uint64_t value;
        size_t size;
        bool accepted;
    } cases[] = {
        {"shiftOffset", 7, 1, true},  {"shiftOffset", 8, 1, false},  {"shiftOffset", 0, 1, true},
        {"lives", 3, 1, true},        {"lives", 6, 1, true},         {"lives", 2, 1, false},
        {"lives", 7, 1, false},       {"version", 2, 4, true},       {"version", 0, 4, false},
        {"version", 1, 4, false},  // a version-1 state is shorter
        {"version", 3, 4, false},     {"previousKeys", allKeys, 1, true}, {"previousKeys", 0x08, 1, false},
        {"previousKeys", 0x80, 1, false}, {"keys", allKeys, 1, true}, {"keys", 0x88, 1, false},
        {"carry", 1, 1, true},        {"carry", 2, 1, false},        {"twoPlayers", 2, 1, false},
        {"bonusAt1000", 2, 1, false}, {"interrupts", 2, 1, false},   {"model", 2, 1, false},
        {"reserved", 1, 1, false},    {"voicesKept", 1, 1, true},    {"voicesKept", 2, 1, false},
        {"voicesKept", 0, 1, false},  // voices in a state that says it keeps none
    };
    for (const Case& c : cases) {
        auto m = gameArcade();
        std::vector<uint8_t> before = m->saveState();
        std::vector<uint8_t> state = patched(good, offsetOf(c.field), c.value, c.size);
        bool accepted = true;
        try {
            m->loadState(state);
        } catch (const StateError&) {
            accepted = false;
        }
        EXPECT_EQ(accepted, c.accepted) << c.field << " = " << c.value;
        if (!accepted) {
            EXPECT_EQ(m->saveState(), before) << c.field << " = " << c.value << ": the machine stays as it was";
        }
    }
}

// A script that starts a game and fires: frames with sounds started.
KeyScript playing() {
    KeyScript script;
    std::string error;
    EXPECT_TRUE(parseKeyScript("300:C,360:X,400-460:RIGHT,470:SPACE,520:SPACE,570:SPACE", script, error)) << error;
    return script;
}

TEST_F(SaveState, RightAfterALoadNoSoundIsStarted) {
    KeyScript script = playing();
    auto m = gameArcade();
    playUntil(*m, &script, 300);
    std::vector<uint8_t> state = m->saveState();
    bool heard = false;
    while (!heard && m->frame() < 700) {
        m->runFrame(script.downIn(m->frame() + 1));
        heard = m->soundsStarted() != 0;
    }
    ASSERT_TRUE(heard) << "the game started a sound";
    m->loadState(state);
    EXPECT_EQ(m->soundsStarted(), 0u) << "the sounds of the frame played before the load";
}

// Once full, each new state replaces the oldest: after 30 s of play the
// rewind goes back through the last 10 s, a kept state every 4 frames.
TEST_F(SaveState, AFullRewindRingHoldsTheLastTenSeconds) {
    auto m = gameArcade();
    RewindRing ring;
    while (m->frame() < 1800) {
        m->runFrame(0);
        ring.afterFrame(*m);
    }
    EXPECT_EQ(ring.states(), 150u);
    std::vector<uint64_t> landed;
    while (ring.stepBack(*m)) landed.push_back(m->frame());
    ASSERT_EQ(landed.size(), 150u);
    for (size_t i = 0; i < landed.size(); ++i) EXPECT_EQ(landed[i], 1800 - 4 * i) << "step " << i;
    EXPECT_GE(landed.back(), 1800u - 600u) << "rewinding stays within the last 10 s";
}

// After the game went back (a quick load or a rewind), a script's keys are those
// of the frame returned to: held keys held, and a coin held across the frame
// counted once. The machine ends as an unbroken run does.
TEST_F(SaveState, AScriptAfterGoingBackPlaysAsTheUnbrokenRun) {
    KeyScript script;
    std::string error;
    ASSERT_TRUE(parseKeyScript("150-160:C,158-170:LEFT,190:C,240:X,260-300:RIGHT", script, error)) << error;
    auto unbroken = gameArcade();
    KeyScriptPlayer straight(script);
    while (unbroken->frame() < 400) unbroken->runFrame(straight.downIn(unbroken->frame() + 1));

    for (bool viaRewind : {false, true}) {
        auto m = gameArcade();
        KeyScriptPlayer player(script);
        RewindRing ring;
        std::vector<uint8_t> at156;
        while (m->frame() < 320) {
            m->runFrame(player.downIn(m->frame() + 1));
            ring.afterFrame(*m);
            if (m->frame() == 156) at156 = m->saveState();
        }
        if (viaRewind) {
            while (m->frame() > 156) ASSERT_TRUE(ring.stepBack(*m));
        } else {
            m->loadState(at156);  // F9
        }
        ASSERT_EQ(m->frame(), 156u);
        while (m->frame() < 400) m->runFrame(player.downIn(m->frame() + 1));
        EXPECT_TRUE(std::equal(m->memory().begin(), m->memory().end(), unbroken->memory().begin()))
            << (viaRewind ? "after a rewind" : "after a quick load");
    }
}

// Each field of a voice, just inside and just outside its bounds: a state
// whose voices no mixer could hold is refused whole.
TEST_F(SaveState, VoiceFieldsOnBothSidesOfTheirBounds) {
    std::vector<uint8_t> good = unusualMachine()->saveState();  // voices 0, 1 and 15 sound, the rest are free
    const uint64_t fleetEnd = soundSamples(SoundId::fleet3);
    struct Case {
        size_t voice;
        const char* field;
        uint64_t value;
        bool accepted;
    } cases[] = {
        {1, "sound", 9, true},      {1, "sound", 10, false},   {1, "sound", 254, false},
        {1, "sound", 0, false},  // the saucer's sound, not looping
        {0, "looping", 0, false},   {1, "looping", 1, false},  {1, "looping", 2, false},
        {1, "fade", 220, true},     {1, "fade", 221, false},   {1, "fade", 0, true},
        {1, "fade", 65535, true},   {1, "fade", 65534, false}, {15, "position", fleetEnd - 1, true},
        {15, "position", fleetEnd, false},                     {15, "position", 0, true},
        {2, "position", 1, false},  {2, "fade", 5, false},     {2, "looping", 1, false},
        {2, "sound", 255, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("voice " + std::to_string(c.voice) + " " + c.field + " = " + std::to_string(c.value));
        size_t offset = 0, size = 0;
        for (const Field& f : voiceLayout)
            if (std::string(f.name) == c.field) offset = f.offset, size = f.size;
        SoundMixer mixer;
        auto m = gameArcade();
        m->attachMixer(&mixer);
        std::vector<uint8_t> before = m->saveState();
        bool accepted = true;
        try {
            m->loadState(patched(good, voicesAt + c.voice * voiceSize + offset, c.value, size));
        } catch (const StateError&) {
            accepted = false;
        }
        EXPECT_EQ(accepted, c.accepted);
        if (!accepted) {
            EXPECT_EQ(m->saveState(), before) << "the machine and its mixer stay as they were";
        }
    }
}

TEST(SoundLengths, AreTheSynthesisedSounds) {
    for (int id = 0; id < static_cast<int>(SoundId::count); ++id)
        EXPECT_EQ(soundSamples(static_cast<SoundId>(id)), synthesizeSound(static_cast<SoundId>(id)).size()) << id;
    EXPECT_EQ(soundSamples(SoundId::count), 0u);
}

// The game played with its sound mixed 735 samples a frame (as the libretro
// core does): `frames` frames of keys from the script, their samples appended.
void playWithSound(Arcade& m, SoundMixer& mixer, const KeyScript& script, uint64_t until, std::vector<int16_t>* sound,
                   RewindRing* ring = nullptr) {
    std::vector<int16_t> samples(735);
    while (m.frame() < until) {
        m.runFrame(script.downIn(m.frame() + 1));
        mixer.update(m.soundsStarted(), m.saucerSounding(), m.amplifierOn());
        mixer.mix(samples.data(), static_cast<int>(samples.size()));
        if (sound != nullptr) sound->insert(sound->end(), samples.begin(), samples.end());
        if (ring != nullptr) ring->afterFrame(m);
    }
}

// Going back, by a state kept anywhere or by the rewind, brings back the sound
// of that moment: the frames after it sound, sample for sample, as they first did.
TEST_F(SaveState, GoingBackBringsTheSoundBack) {
    KeyScript script;
    std::string error;
    ASSERT_TRUE(parseKeyScript("100:C,130:X,200-260:RIGHT,270-272:SPACE,300-420:LEFT+SPACE,500-560:RIGHT,600-602:SPACE,"
                               "700-900:RIGHT+SPACE", script, error)) << error;
    for (bool viaRewind : {false, true}) {
        SCOPED_TRACE(viaRewind ? "the rewind" : "a saved state");
        SoundMixer mixer;
        auto m = gameArcade(ArcadeOptions{});  // the exact machine: the game plays its sounds
        m->attachMixer(&mixer);
        RewindRing ring;
        playWithSound(*m, mixer, script, 640, nullptr, &ring);
        std::vector<uint8_t> at640 = m->saveState();
        std::vector<int16_t> first;
        playWithSound(*m, mixer, script, 820, &first, &ring);
        size_t loud = static_cast<size_t>(std::count_if(first.begin(), first.end(), [](int16_t v) { return v != 0; }));
        ASSERT_GT(loud, first.size() / 4) << "sounds play across the frames gone back over";
        if (viaRewind) {
            while (m->frame() > 640) ASSERT_TRUE(ring.stepBack(*m));
        } else {
            m->loadState(at640);
        }
        ASSERT_EQ(m->frame(), 640u);
        std::vector<int16_t> again;
        playWithSound(*m, mixer, script, 820, &again, &ring);
        EXPECT_TRUE(again == first);
    }
}

// A state of format version 1 (this one's fields up to the sound, as TARVOK
// wrote them before states carried the voices) loads: the machine as it was
// saved, and what the mixer plays fades out as after any state without voices.
TEST_F(SaveState, AVersionOneStateLoadsAndFadesTheSoundOut) {
    auto saved = unusualMachine();
    std::vector<uint8_t> current = saved->saveState();
    std::vector<uint8_t> old(current.begin(), current.begin() + static_cast<long>(offsetOf("voicesKept")));
    old[16] = 1;  // the version
    std::vector<uint8_t> crc = little(crc32(old.data(), old.size()), 4);
    old.insert(old.end(), crc.begin(), crc.end());
    ASSERT_EQ(old.size(), 65628u);

    SoundMixer mixer;
    mixer.setVoices(unusualVoices(true));  // voices 0, 3 and 15 sound; 15 is fading
    auto m = unusualMachine(true);
    m->attachMixer(&mixer);
    m->loadState(old);
    for (const Field& f : layout) {
        if (f.offset >= offsetOf("voicesKept")) break;
        std::vector<uint8_t> expected = fieldOf(*saved, f.name);
        if (!expected.empty()) {
            EXPECT_EQ(fieldOf(*m, f.name), expected) << f.name;
        }
    }
    SoundMixer::Voices after = mixer.voices(), before = unusualVoices(true);
    for (size_t i = 0; i < after.size(); ++i) {
        EXPECT_EQ(after[i].sound, before[i].sound) << "voice " << i;
        EXPECT_EQ(after[i].position, before[i].position) << "voice " << i;
        if (before[i].sound >= 0) {
            EXPECT_EQ(after[i].release, before[i].release < 0 ? SoundMixer::fadeSamples : before[i].release)
                << "voice " << i << " fades out (a fading one goes on fading)";
        }
    }
    // Without a mixer it loads too, and a state saved from it says it keeps no voices.
    auto bare = gameArcade();
    bare->loadState(old);
    std::vector<uint8_t> resaved = bare->saveState();
    EXPECT_TRUE(std::equal(old.begin() + 20, old.end() - 4, resaved.begin() + 20)) << "the machine as it was saved";
    EXPECT_EQ(resaved[offsetOf("voicesKept")], 0);
}

// Without a mixer (the Python module, a headless run), a state saved before
// any frame is played keeps the voices of the state loaded, and a mixer
// attached then takes them; once a frame is played, the voices are not known.
TEST_F(SaveState, WithoutAMixerTheLoadedVoicesAreKeptUntilAFrame) {
    std::vector<uint8_t> state = unusualMachine()->saveState();
    auto m = unusualMachine(true);
    m->attachMixer(nullptr);
    m->loadState(state);
    EXPECT_EQ(m->saveState(), state);
    SoundMixer mixer;
    m->attachMixer(&mixer);
    EXPECT_EQ(mixer.voices(), unusualVoices(false));
    m->attachMixer(nullptr);
    m->runFrame(0);
    std::vector<uint8_t> later = m->saveState();
    EXPECT_EQ(later[offsetOf("voicesKept")], 0);
    EXPECT_EQ(fieldOf(*m, "voices"), std::vector<uint8_t>(later.begin() + static_cast<long>(voicesAt),
                                                          later.begin() + static_cast<long>(voicesAt + 128)));
    SoundMixer other;
    m->attachMixer(&other);
    EXPECT_EQ(other.voices(), SoundMixer::Voices{}) << "no voices handed over after a frame";
}

// The recording after going back keeps a press that began exactly at the
// frame returned to, and plays as the unbroken recording.
TEST(KeyRecording, GoingBackKeepsAPressThatBeganAtThatFrame) {
    KeyRecorder unbroken, rewound;
    auto keysOf = [](uint64_t f) -> uint8_t { return f >= 160 && f <= 170 ? keyRight : f == 200 ? keyCoin : 0; };
    for (uint64_t f = 1; f <= 300; ++f) unbroken.record(f, keysOf(f)), rewound.record(f, keysOf(f));
    rewound.truncateAfter(160);
    for (uint64_t f = 161; f <= 300; ++f) rewound.record(f, keysOf(f));
    EXPECT_EQ(rewound.script(), "160-170:RIGHT\n200:C\n");
    EXPECT_EQ(rewound.script(), unbroken.script());
    // Frames recorded again without a truncation (a load the driver did not announce) replace the old ones.
    KeyRecorder reloaded;
    for (uint64_t f = 1; f <= 300; ++f) reloaded.record(f, keysOf(f));
    for (uint64_t f = 161; f <= 300; ++f) reloaded.record(f, keysOf(f));
    EXPECT_EQ(reloaded.script(), unbroken.script());
}

}  // namespace

// Where a state ends when other bytes follow it (as in the Python
// environment's states), and the frame it holds, read from the state alone.
TEST_F(SaveState, ItsLengthAndFrameReadFromTheStateAlone) {
    auto m = unusualMachine();
    std::vector<uint8_t> state = m->saveState();
    std::vector<uint8_t> followed = state;
    followed.insert(followed.end(), 100, 0xA5);
    EXPECT_EQ(stateLength(followed), state.size());
    EXPECT_EQ(stateLength(state), state.size());
    EXPECT_EQ(stateFrame(state), m->frame());
    EXPECT_EQ(stateFrame(patched(state, offsetOf("frame"), 0xFFFFFFFFFFFFFFFFu, 8)), 0xFFFFFFFFFFFFFFFFu);
    EXPECT_EQ(stateLength(std::span<const uint8_t>(state).first(20)), state.size()) << "the header says it";
    struct Refused {
        const char* what;
        std::vector<uint8_t> bytes;
    } refused[] = {
        {"nothing", {}},
        {"the magic's first 15 bytes", std::vector<uint8_t>(state.begin(), state.begin() + 15)},
        {"the magic alone", std::vector<uint8_t>(state.begin(), state.begin() + 16)},
        {"the magic and 3 bytes of the version", std::vector<uint8_t>(state.begin(), state.begin() + 19)},
        {"another magic", patched(state, 0, 'X')},
        {"version 0", patched(state, offsetOf("version"), 0, 4)},
        {"version 0xFFFFFFFF", patched(state, offsetOf("version"), 0xFFFFFFFFu, 4)},
    };
    for (const Refused& r : refused) EXPECT_THROW(stateLength(r.bytes), StateError) << r.what;
    EXPECT_THROW(stateFrame(followed), StateError) << "stateFrame takes a whole state, nothing after it";
    std::vector<uint8_t> damaged = state;
    damaged[offsetOf("frame")] ^= 1;
    EXPECT_THROW(stateFrame(damaged), StateError) << "nor a damaged one";
}
