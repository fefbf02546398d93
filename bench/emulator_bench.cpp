// Speed of the emulator on the real programs: whole diagnostic runs, arcade
// frames, the screen conversion and tracing. Run from the build folder:
//   ./bench/tarvok_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>

#include "8080.hpp"
#include "options.hpp"
#include "cpm/console.hpp"
#include "cpm/drives.hpp"
#include "cpm/machine.hpp"
#include "invaders.hpp"
#include "arcade.hpp"
#include "screen.hpp"
#include "rewind.hpp"
#include "runtime.hpp"

// Heap allocations so far, counted by the replaced operator new in
// allocation_count.cpp.
extern std::atomic<uint64_t> allocations;

namespace {

namespace fs = std::filesystem;

// The diagnostic runs read their images from roms/ under the working
// directory: lay out such a tree once, in a scratch directory.
bool enterScratchRomTree(benchmark::State& state) {
    static std::string failure = [] {
        fs::path shared = TARVOK_SHARED_ROMS;
        for (const char* name : {"TST8080.COM", "cpudiag.bin", "invaders.rom"})
            if (!fs::exists(shared / name)) return "ROM image " + (shared / name).string() + " is absent";
        char pattern[] = "/tmp/tarvok-bench-XXXXXX";
        if (mkdtemp(pattern) == nullptr) return std::string("cannot make a scratch directory");
        fs::path dir = pattern;
        fs::create_directories(dir / "roms/TST8080");
        fs::create_directories(dir / "roms/cpudiag");
        fs::copy_file(shared / "TST8080.COM", dir / "roms/TST8080/TST8080.COM");
        fs::copy_file(shared / "cpudiag.bin", dir / "roms/cpudiag/cpudiag.bin");
        fs::current_path(dir);
        return std::string();
    }();
    if (!failure.empty()) state.SkipWithError(failure.c_str());
    return failure.empty();
}

std::unique_ptr<cpu> freshCpu() {
    auto m = std::make_unique<cpu>();
    m->cpuInit();
    return m;
}

// Instructions executed by a whole run, counted once through the trace.
template <typename Run>
double instructionsOf(Run run) {
    std::string text;
    out.captureInto(&text);
    settings.debug = true;
    auto m = freshCpu();
    try {
        run(*m);
    } catch (const ProcessExit&) {
    }
    settings.debug = false;
    out.captureInto(nullptr);
    double lines = 0;
    for (size_t at = text.find("A:"); at != std::string::npos; at = text.find("\nA:", at + 1)) ++lines;
    return lines;
}

// A whole diagnostic run per iteration, on a fresh processor, output dropped.
template <typename Run>
void diagnosticRun(benchmark::State& state, Run run) {
    if (!enterScratchRomTree(state)) return;
    double instructions = instructionsOf(run);
    std::string text;
    out.captureInto(&text);
    for (auto _ : state) {
        auto m = freshCpu();
        try {
            run(*m);
        } catch (const ProcessExit&) {
        }
        text.clear();
    }
    out.captureInto(nullptr);
    state.counters["instructions/s"] = benchmark::Counter(instructions * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_Tst8080Run(benchmark::State& state) {
    diagnosticRun(state, [](cpu& m) { m.runTST8080(); });
}
BENCHMARK(BM_Tst8080Run)->Unit(benchmark::kMicrosecond);

void BM_CpudiagRun(benchmark::State& state) {
    diagnosticRun(state, [](cpu& m) { m.runCpudiag(); });
}
BENCHMARK(BM_CpudiagRun)->Unit(benchmark::kMicrosecond);

// Whether the game's ROM image is there; without it a benchmark is skipped.
bool gameRomPresent(benchmark::State& state) {
    if (fs::exists(fs::path(TARVOK_SHARED_ROMS) / "invaders.rom")) return true;
    state.SkipWithError("invaders.rom is absent");
    return false;
}

// The game ROM on a fresh processor, as the game run starts it.
std::unique_ptr<cpu> gameMachine() {
    auto m = freshCpu();
    m->interruptEnable = true;
    std::string text;
    out.captureInto(&text);
    m->loadRom((fs::path(TARVOK_SHARED_ROMS) / "invaders.rom").c_str(), 0);
    out.captureInto(nullptr);
    return m;
}

// The game as a machine of its own, from the image's bytes.
std::unique_ptr<Arcade> gameArcade(bool exact) {
    std::ifstream file(fs::path(TARVOK_SHARED_ROMS) / "invaders.rom", std::ios::binary);
    std::vector<uint8_t> rom((std::istreambuf_iterator<char>(file)), {});
    ArcadeOptions options;
    options.exact = exact;
    return std::make_unique<Arcade>(rom, options);
}

std::unique_ptr<cpu> gameAfter100Frames() {
    auto m = gameMachine();
    for (int i = 0; i < 100; ++i) m->runFrameEmulation();
    return m;
}

// The game's emulation alone (no window), from its 100th frame on.
void BM_ArcadeFrameEmulation(benchmark::State& state) {
    if (!gameRomPresent(state)) return;
    auto m = gameAfter100Frames();
    int64_t cycles = 0;
    for (auto _ : state) cycles += m->runFrameEmulation();
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["emulated MHz"] = benchmark::Counter(static_cast<double>(cycles) / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ArcadeFrameEmulation)->Unit(benchmark::kMicrosecond);

void BM_ScreenConversion(benchmark::State& state) {
    auto m = freshCpu();
    for (size_t i = videoMemoryStart; i < m->memory.size(); ++i) m->memory[i] = static_cast<uint8_t>(i * 37);
    std::vector<Color> pixels(screenPictureWidth * screenPictureHeight);
    for (auto _ : state) {
        m->updateScreenBuffer(pixels.data());
        benchmark::DoNotOptimize(pixels.data());
    }
}
BENCHMARK(BM_ScreenConversion)->Unit(benchmark::kMicrosecond);

// Tracing the game: one line per instruction into a buffer that is dropped.
void BM_ArcadeFrameTraced(benchmark::State& state) {
    if (!gameRomPresent(state)) return;
    auto m = gameAfter100Frames();
    std::string text;
    out.captureInto(&text);
    settings.debug = true;
    size_t bytes = 0;
    for (auto _ : state) {
        m->runFrameEmulation();
        out.flush();
        bytes += text.size();
        text.clear();
    }
    settings.debug = false;
    out.captureInto(nullptr);
    state.counters["trace MB/s"] = benchmark::Counter(static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ArcadeFrameTraced)->Unit(benchmark::kMicrosecond);

// Video memory of real frames of scripted play, for the conversion benchmarks.
std::vector<std::array<uint8_t, videoMemoryBytes>> recordedFrames() {
    static std::vector<std::array<uint8_t, videoMemoryBytes>> frames = [] {
        std::vector<std::array<uint8_t, videoMemoryBytes>> recorded;
        auto m = gameArcade(false);
        KeyScript script;
        std::string error;
        parseKeyScript("700:C,730:X,1000-1100:RIGHT,1120:SPACE,1300-1400:LEFT,1500:SPACE", script, error);
        for (int frame = 1; frame <= 2000; ++frame) {
            m->runFrame(script.downIn(m->frame() + 1));
            recorded.emplace_back();
            std::memcpy(recorded.back().data(), &m->memory()[videoMemoryStart], videoMemoryBytes);
        }
        return recorded;
    }();
    return frames;
}

// The picture brought up to date frame after frame of the real game (attract
// mode, then play): only what changed is converted.
void BM_PictureOverRealFrames(benchmark::State& state) {
    if (!gameRomPresent(state)) return;
    const auto& frames = recordedFrames();
    std::vector<Color> pixels(screenPictureWidth * screenPictureHeight);
    PictureConverter converter;
    converter.update(frames[0].data(), pixels.data(), false);
    size_t i = 1;
    for (auto _ : state) {
        converter.update(frames[i].data(), pixels.data(), false);
        benchmark::DoNotOptimize(pixels.data());
        if (++i == frames.size()) i = 1;
    }
}
BENCHMARK(BM_PictureOverRealFrames)->Unit(benchmark::kMicrosecond);

// The worst case: every byte of video memory changed since the last frame.
void BM_PictureEveryByteChanged(benchmark::State& state) {
    std::array<uint8_t, videoMemoryBytes> a{}, b{};
    for (int i = 0; i < videoMemoryBytes; ++i) a[i] = static_cast<uint8_t>(i * 37), b[i] = static_cast<uint8_t>(~a[i]);
    std::vector<Color> pixels(screenPictureWidth * screenPictureHeight);
    PictureConverter converter;
    bool flip = false;
    for (auto _ : state) {
        converter.update((flip ? a : b).data(), pixels.data(), false);
        flip = !flip;
        benchmark::DoNotOptimize(pixels.data());
    }
}
BENCHMARK(BM_PictureEveryByteChanged)->Unit(benchmark::kMicrosecond);

// A whole headless frame of the game: emulation, interrupts and the picture.
void BM_HeadlessGameFrame(benchmark::State& state) {
    if (!gameRomPresent(state)) return;
    auto m = gameArcade(state.range(0) != 0);
    HeadlessScreen screen;
    auto frame = [&] {
        screen.beginFrame();
        m->runFrame(screen.keysDown());
        screen.present(*m);
    };
    for (int i = 0; i < 101; ++i) frame();
    uint64_t before = allocations.load();
    for (auto _ : state) frame();
    uint64_t allocated = allocations.load() - before;
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["allocations/frame"] = static_cast<double>(allocated) / static_cast<double>(state.iterations());
}
// Argument 0: TARVOK's own model; 1: the exact 8080 and board.
BENCHMARK(BM_HeadlessGameFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// A save state taken, and one loaded, in the middle of a game.
void BM_SaveState(benchmark::State& state) {
    if (!gameRomPresent(state)) return;
    auto m = gameArcade(true);
    for (int i = 0; i < 600; ++i) m->runFrame(i == 100 ? keyCoin : i == 130 ? keyStart1 : 0);
    for (auto _ : state) benchmark::DoNotOptimize(m->saveState());
}
BENCHMARK(BM_SaveState)->Unit(benchmark::kMicrosecond);

void BM_LoadState(benchmark::State& state) {
    if (!gameRomPresent(state)) return;
    auto m = gameArcade(true);
    for (int i = 0; i < 600; ++i) m->runFrame(i == 100 ? keyCoin : i == 130 ? keyStart1 : 0);
    std::vector<uint8_t> saved = m->saveState();
    for (auto _ : state) m->loadState(saved);
}
BENCHMARK(BM_LoadState)->Unit(benchmark::kMicrosecond);

// The window's rewind ring filled by a game in play: what a frame costs it
// (a compressed state every 4 frames) and what the 10 s it keeps take.
void BM_RewindRing(benchmark::State& state) {
    if (!gameRomPresent(state)) return;
    auto m = gameArcade(true);
    for (int i = 1; i <= 600; ++i) m->runFrame(i == 100 ? keyCoin : i == 130 ? keyStart1 : (i % 30 == 0 ? keyFire : 0));
    RewindRing ring;
    for (auto _ : state) {
        state.PauseTiming();
        m->runFrame(m->frame() % 30 == 0 ? keyFire : 0);
        state.ResumeTiming();
        ring.afterFrame(*m);
    }
    state.counters["kept states"] = static_cast<double>(ring.states());
    state.counters["kept KiB"] = static_cast<double>(ring.bytes()) / 1024;
}
BENCHMARK(BM_RewindRing)->Iterations(2400)->Unit(benchmark::kMicrosecond);

// A CPU-bound program of every instruction family the system's model has,
// generated here: one block of them, run 2,000 times, then a jump to 0.
std::vector<uint8_t> everyFamilyProgram() {
    std::vector<uint8_t> p;
    auto append = [&p](std::initializer_list<uint8_t> bytes) {
        for (uint8_t b : bytes) p.push_back(b);
    };
    append({0x31, 0x00, 0xF0,    // LXI SP,F000
            0x21, 0x00, 0x80,    // LXI H,8000
            0x01, 0xD0, 0x07});  // LXI B,2000: the loop count
    size_t loop = p.size();
    const uint8_t block[] = {
        0xC5,                    // PUSH B
        0x3E, 0x15, 0x06, 0x27,  // MVI A; MVI B
        0x80, 0x27, 0x88, 0x90, 0x98, 0xA0, 0xA8, 0xB0, 0xB8,  // ADD..CMP B, DAA
        0x86, 0x8E, 0x96, 0x9E, 0xA6, 0xAE, 0xB6, 0xBE,        // the same with M
        0xC6, 0x11, 0xCE, 0x22, 0xD6, 0x05, 0xDE, 0x01, 0xE6, 0x7F, 0xEE, 0x0F, 0xF6, 0x30, 0xFE, 0x42,  // immediates
        0x04, 0x0D, 0x14, 0x1D, 0x24, 0x2D, 0x34, 0x35, 0x3C, 0x3D,  // INR / DCR
        0x13, 0x1B, 0x23, 0x2B, 0x33, 0x3B,                          // INX / DCX
        0x09, 0x19, 0x29, 0x39,                                      // DAD
        0x07, 0x0F, 0x17, 0x1F, 0x2F, 0x37, 0x3F,                    // rotates, CMA, STC, CMC
        0x41, 0x4A, 0x53, 0x5C, 0x65, 0x78, 0x7E, 0x77, 0x36, 0x55,  // MOV, MVI M
        0x21, 0x00, 0x80,                                            // LXI H,8000 again
        0x32, 0x10, 0x90, 0x3A, 0x10, 0x90, 0x22, 0x20, 0x90, 0x2A, 0x20, 0x90,  // STA LDA SHLD LHLD
        0x11, 0x30, 0x90, 0x12, 0x1A, 0x02, 0x0A,                    // LXI D; STAX/LDAX
        0xEB, 0xEB, 0xE3, 0xE3, 0xD5, 0xD1, 0xF5, 0xF1,              // XCHG, XTHL, PUSH/POP
        0xCD, 0x00, 0x00,                                            // CALL the subroutine (patched below)
        0xDB, 0x03, 0xD3, 0x04,                                      // IN, OUT
        0xC1,                                                        // POP B
        0x0B, 0x78, 0xB1,                                            // DCX B; MOV A,B; ORA C
    };
    for (uint8_t b : block) p.push_back(b);
    append({0xC2, static_cast<uint8_t>(0x100 + loop), static_cast<uint8_t>((0x100 + loop) >> 8)});  // JNZ loop
    append({0xC3, 0x00, 0x00});  // JMP 0
    size_t subroutine = p.size();
    append({0xAF, 0xC8, 0x3C, 0xC0, 0xC9});  // XRA A; RZ; INR A; RNZ; RET
    for (size_t i = 0; i + 2 < p.size(); ++i)
        if (p[i] == 0xCD && p[i + 1] == 0 && p[i + 2] == 0)
            p[i + 1] = static_cast<uint8_t>(0x100 + subroutine), p[i + 2] = static_cast<uint8_t>((0x100 + subroutine) >> 8);
    return p;
}

// Runs as a program does (between watched addresses, here only 0); its cycles
// are counted once, instruction by instruction, outside the timing.
template <class Model>
void everyFamily(benchmark::State& state) {
    std::vector<uint8_t> program = everyFamilyProgram();
    auto load = [&program] {
        auto m = freshCpu();
        std::copy(program.begin(), program.end(), m->memory.begin() + 0x100);
        m->pc = 0x0100;
        return m;
    };
    int64_t cyclesPerRun = 0;
    for (auto m = load(); m->pc != 0;) cyclesPerRun += m->template execute<Model>();
    WatchedAddresses end;
    end.set(0x0000);
    for (auto _ : state) {
        auto m = load();
        runProgram<Model>(*m, end, [](cpu& machine) { return machine.pc == 0; });
    }
    state.counters["emulated MHz"] = benchmark::Counter(
        static_cast<double>(cyclesPerRun) * static_cast<double>(state.iterations()) / 1e6, benchmark::Counter::kIsRate);
}
void BM_EveryFamilyModel(benchmark::State& state) { everyFamily<TarvokModel>(state); }
void BM_EveryFamilyExact(benchmark::State& state) { everyFamily<Intel8080>(state); }
BENCHMARK(BM_EveryFamilyModel)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EveryFamilyExact)->Unit(benchmark::kMillisecond);

// The standard instruction exerciser on the exact 8080 (--cpm=8080EXM.COM --exact):
// 23.8 billion cycles, 2.9 billion instructions, one whole run per iteration.
void BM_Exact8080EXM(benchmark::State& state) {
    fs::path image = fs::path(TARVOK_SHARED_ROMS) / "8080EXM.COM";
    if (!fs::exists(image)) {
        state.SkipWithError("8080EXM.COM is absent");
        return;
    }
    std::string text;
    out.captureInto(&text);
    int keys[2];  // a keyboard that has ended
    if (::pipe(keys) != 0) {
        state.SkipWithError("no pipe");
        return;
    }
    ::close(keys[1]);
    for (auto _ : state) {
        auto m = freshCpu();
        cpm::Drives drives;
        cpm::Console console(keys[0]);
        std::string error;
        drives.map(0, fs::temp_directory_path().string(), error);
        cpm::Machine machine(*m, drives, console);
        machine.coldBoot();
        if (!machine.loadHostFile(image.string(), error)) state.SkipWithError(error.c_str());
        machine.runProgram<Intel8080>();
    }
    ::close(keys[0]);
    out.captureInto(nullptr);
    if (text.find("Tests complete") == std::string::npos) state.SkipWithError("the exerciser did not complete");
    state.counters["emulated G cycles/s"] =
        benchmark::Counter(23.8 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Exact8080EXM)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
