// The game machine as an object: machines that never meet (interleaved in one
// thread, side by side in two), save states that give the same future, states
// that are refused whole, and the key scripts that recordings become.
#include <cstring>
#include <random>
#include <thread>
#include <zlib.h>

#include "arcade.hpp"
#include "options.hpp"
#include "support.hpp"

namespace {

// What a frame of a machine leaves that a player or a program can see.
struct Snapshot {
    // Pictures and memory are held by value, so a snapshot stays as taken while its machine runs
    // on.
    std::vector<Color> picture;
    std::vector<uint8_t> memory;
    uint64_t frame, instructions, cycles;
    uint32_t sounds;
    // The counters are compared first and the large buffers last. The size test must stand before
    // memcmp, which reads picture.size() colours from both sides.
    bool operator==(const Snapshot& o) const {
        return frame == o.frame && instructions == o.instructions && cycles == o.cycles && sounds == o.sounds &&
               memory == o.memory && picture.size() == o.picture.size() &&
               std::memcmp(picture.data(), o.picture.data(), picture.size() * sizeof(Color)) == 0;
    }
};
Snapshot snapshot(Arcade& m) {
    auto memory = m.memory();
    const std::vector<Color>& picture = m.picture();
    return {picture, std::vector<uint8_t>(memory.begin(), memory.end()), m.frame(), m.instructions(), m.cycles(),
            m.soundsStarted()};
}

// A game with coins, a start, moves and shots; `seed` varies the play.
uint8_t keysOf(uint64_t frame, unsigned seed) {
    // Coins and start are pressed for a single frame each: seed 7 gives coins in frames 107 and
    // 127 and the start in 157.
    if (frame == 100 + seed || frame == 120 + seed) return keyCoin;
    if (frame == 150 + seed) return keyStart1;
    // Fire is down for two frames in twenty (301, then 320 and 321, 340 and 341), and released
    // between so that each press is a new one. No direction is held in those frames.
    if (frame > 300 && frame % 20 < 2) return keyFire;
    // The direction turns every 120 frames, and each step of the seed moves the turn 40 frames
    // earlier. Seed 0 goes right up to frame 359 and left from 360; seed 3 is shifted by a whole
    // 120, so it goes left where seed 0 goes right.
    if (frame > 300) return ((frame + seed * 40) / 120) % 2 == 0 ? keyRight : keyLeft;
    return 0;
}

// Gives the reference run: a new machine of its own, with frames counted from 1 as keysOf expects.
// 1200 frames with `every` at 100 give 12 snapshots.
std::vector<Snapshot> playAlone(const ArcadeOptions& options, unsigned seed, uint64_t frames, uint64_t every) {
    auto m = gameArcade(options);
    std::vector<Snapshot> seen;
    for (uint64_t f = 1; f <= frames; ++f) {
        m->runFrame(keysOf(f, seed));
        if (f % every == 0) seen.push_back(snapshot(*m));
    }
    return seen;
}

class Machines : public ::testing::Test {
protected:
    void SetUp() override { REQUIRE_SHARED_ROM("invaders.rom"); }
};

TEST_F(Machines, TwoInterleavedInOneThreadAreEachAsAlone) {
    ArcadeOptions exact, own = ownModel();
    own.twoPlayers = true;
    // Both references are complete before the interleaved machines exist, so nothing of one run
    // can reach the other through them.
    std::vector<Snapshot> aloneA = playAlone(exact, 0, 1200, 100), aloneB = playAlone(own, 7, 1200, 100);
    auto a = gameArcade(exact), b = gameArcade(own);
    std::vector<Snapshot> seenA, seenB;
    for (uint64_t f = 1; f <= 1200; ++f) {
        a->runFrame(keysOf(f, 0));
        b->runFrame(keysOf(f, 7));
        // Taken at the same frames as playAlone takes its own, or the vectors could not be equal.
        if (f % 100 == 0) seenA.push_back(snapshot(*a)), seenB.push_back(snapshot(*b));
    }
    EXPECT_TRUE(seenA == aloneA);
    EXPECT_TRUE(seenB == aloneB);
    EXPECT_FALSE(seenA == seenB) << "the two games differ, so the comparison means something";
}

TEST_F(Machines, TwoInTwoThreadsAreEachAsAlone) {
    ArcadeOptions exact;
    std::vector<Snapshot> aloneA = playAlone(exact, 0, 1200, 100), aloneB = playAlone(exact, 3, 1200, 100);
    std::vector<Snapshot> seenA, seenB;
    // Each thread builds its machine inside playAlone and writes only its own vector, so the test
    // itself shares nothing that changes.
    std::thread first([&] { seenA = playAlone(exact, 0, 1200, 100); });
    std::thread second([&] { seenB = playAlone(exact, 3, 1200, 100); });
    // Both joins come before the comparisons, because the threads write seenA and seenB by
    // reference.
    first.join();
    second.join();
    EXPECT_TRUE(seenA == aloneA);
    EXPECT_TRUE(seenB == aloneB);
}

// Save at frame K, load into a fresh machine, play on to N: the same frames,
// sounds included, as a run that never stopped.
TEST_F(Machines, ALoadedStateHasTheSameFuture) {
    for (bool exact : {true, false}) {
        ArcadeOptions options;
        options.exact = exact;
        options.twoPlayers = true;
        options.switches = {5, true};
        auto unbroken = gameArcade(options);
        std::vector<uint8_t> saved;
        for (uint64_t f = 1; f <= 700; ++f) {
            unbroken->runFrame(keysOf(f, 1));
            // The state is taken after frame 500 has run, so the next frame to play is 501.
            if (f == 500) saved = unbroken->saveState();
        }
        auto resumed = gameArcade(options);
        resumed->runFrame(keyCoin);  // whatever it did before is replaced
        resumed->loadState(saved);
        EXPECT_EQ(resumed->frame(), 500u);
        // Comparing the saved bytes also covers state that a Snapshot does not show.
        std::vector<uint8_t> again = resumed->saveState();
        EXPECT_TRUE(again == saved) << "a loaded state saves as the same bytes";

        // This machine never saves. Since the resumed one must match both it and `unbroken`, a
        // save that disturbed the running game would show too.
        auto reference = gameArcade(options);
        uint32_t soundsHeard = 0;
        for (uint64_t f = 1; f <= 500; ++f) reference->runFrame(keysOf(f, 1));
        for (uint64_t f = 501; f <= 700; ++f) {
            reference->runFrame(keysOf(f, 1));
            resumed->runFrame(keysOf(f, 1));
            // Gathered over the whole stretch, because two silent runs would agree on sounds
            // without proving anything.
            soundsHeard |= resumed->soundsStarted();
            ASSERT_TRUE(snapshot(*resumed) == snapshot(*reference)) << "frame " << f << (exact ? " exact" : "");
        }
        EXPECT_NE(soundsHeard, 0u) << "the stretch has sounds to compare";
        EXPECT_TRUE(snapshot(*resumed) == snapshot(*unbroken));
    }
}

// Every kind of state that is not one of this machine's: refused with a
// reason, the machine left exactly as it was.
TEST_F(Machines, StatesThatAreNotOneAreRefusedWhole) {
    ArcadeOptions exact;
    auto m = gameArcade(exact);
    for (uint64_t f = 1; f <= 300; ++f) m->runFrame(keysOf(f, 0));
    const std::vector<uint8_t> good = m->saveState();
    // The last four bytes hold the CRC-32 of all before them, lowest byte first: 0x12345678 is
    // stored as 78 56 34 12. With it renewed, the refusal has to come from the changed field. The
    // state must have at least four bytes, or the unsigned size would wrap.
    auto withCrc = [](std::vector<uint8_t> s) {  // a state changed and its checksum made right again
        uint32_t crc = static_cast<uint32_t>(::crc32(::crc32(0L, nullptr, 0), s.data(), static_cast<uInt>(s.size() - 4)));
        for (int i = 0; i < 4; ++i) s[s.size() - 4 + static_cast<size_t>(i)] = static_cast<uint8_t>(crc >> (8 * i));
        return s;
    };
    auto changed = [&](size_t at, uint8_t value) {
        std::vector<uint8_t> s = good;
        s[at] = value;
        return withCrc(s);
    };
    std::vector<uint8_t> otherRom = gameRomBytes();
    // One byte inverted: the ROM keeps its size and differs only in content.
    otherRom[0x1000] ^= 0xFF;
    ArcadeOptions own = ownModel();
    struct Case {
        const char* name;
        std::vector<uint8_t> state;
        const char* says;
    } cases[] = {
        {"empty", {}, "not a TARVOK save state"},
        {"wrong magic", changed(0, 'X'), "not a TARVOK save state"},
        {"a PNG", {0x89, 'P', 'N', 'G', 13, 10, 26, 10}, "not a TARVOK save state"},
        {"another version", changed(16, 3), "format version 3"},
        {"an older version's header on this version's size", changed(16, 1), "truncated or overlong"},
        {"reserved header bytes", changed(21, 1), "reserved bytes"},
        {"truncated", std::vector<uint8_t>(good.begin(), good.end() - 100), "truncated"},
        {"overlong", [&] { auto s = good; s.push_back(0); return s; }(), "truncated or overlong"},
        {"checksum mismatch", [&] { auto s = good; s[40000] ^= 1; return s; }(), "checksum"},
        {"another processor model", Arcade(gameRomBytes(), own).saveState(), "TARVOK's own model"},
        {"another ROM", Arcade(otherRom, exact).saveState(), "another ROM"},
        {"a flag byte of 2", changed(28 + 11, 2), "flag byte"},
        {"a shift offset of 9", changed(28 + 24, 9), "shift offset"},
    };
    const std::vector<uint8_t> before = m->saveState();
    for (const Case& c : cases) {
        try {
            m->loadState(c.state);
            ADD_FAILURE() << c.name << " was accepted";
        } catch (const StateError& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << c.name << ": " << e.what();
        }
        // Checked after each case, so a state loaded in part is reported under the case that did
        // it.
        EXPECT_TRUE(m->saveState() == before) << c.name << " changed the machine";
    }
}

// A script and its player give the same keys frame by frame; what a recorder
// writes reads back as the frames it recorded.
TEST(KeyScripts, PlayerAndRecorderAgreeWithTheScript) {
    std::mt19937 random(8080);
    for (int round = 0; round < 20; ++round) {
        std::string text;
        for (int i = 0; i < 30; ++i) {
            // Ranges start at 1 to 400 and last up to 30 frames, so they end by 429 and the 450
            // frames checked include an empty tail. Thirty of them come unsorted and may overlap.
            uint64_t first = random() % 400 + 1, last = first + random() % 30;
            const char* keys[] = {"C", "X", "SPACE", "LEFT", "RIGHT", "2", "LEFT+SPACE"};
            if (!text.empty()) text += ',';
            text += std::to_string(first);
            text += '-';
            text += std::to_string(last);
            text += ':';
            text += keys[random() % 7];
        }
        KeyScript script;
        std::string error;
        ASSERT_TRUE(parseKeyScript(text, script, error)) << error;
        KeyScriptPlayer player(script);
        KeyRecorder recorder;
        for (uint64_t f = 1; f <= 450; ++f) {
            uint8_t keys = player.downIn(f);
            ASSERT_EQ(keys, script.downIn(f)) << text << " frame " << f;
            recorder.record(f, keys);
        }
        // The player has just been asked for frame 450, so this is a step backwards.
        EXPECT_EQ(player.downIn(5), script.downIn(5)) << "going back replays from the start";
        KeyScript recorded;
        std::string written = recorder.script();
        // The recorder ends each entry with a newline, while the script here is joined by commas;
        // the last one, left with nothing after it, is dropped.
        for (char& c : written) c = c == '\n' ? ',' : c;
        written.pop_back();
        ASSERT_TRUE(parseKeyScript(written, recorded, error)) << error;
        // Keys are compared rather than text, since overlapping ranges come back from the recorder
        // as different entries.
        for (uint64_t f = 1; f <= 450; ++f) ASSERT_EQ(recorded.downIn(f), script.downIn(f)) << "frame " << f;
    }
    KeyRecorder recorder;
    for (uint64_t f = 10; f <= 20; ++f) recorder.record(f, keyRight);
    recorder.record(21, keyRight | keyFire);
    // Frames 22 to 29 are never recorded, and the gap must end the entry for 21 instead of
    // stretching it.
    recorder.record(30, keyCoin);
    EXPECT_EQ(recorder.script(), "10-20:RIGHT\n21:SPACE+RIGHT\n30:C\n");
    // The cut falls inside the run 10-20: frame 15 itself stays, and the later entries go.
    recorder.truncateAfter(15);
    EXPECT_EQ(recorder.script(), "10-15:RIGHT\n");
}

}  // namespace
