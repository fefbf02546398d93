// Speed of the emulator on the real programs: whole diagnostic runs, arcade
// frames, the screen conversion and tracing. Run from the build folder:
//   ./bench/tarvok_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

#include "8080.hpp"
#include "cpm.hpp"
#include "invaders.hpp"
#include "runtime.hpp"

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

// The game's emulation alone (no window), from its 100th frame on.
std::unique_ptr<cpu> gameAfter100Frames() {
    auto m = freshCpu();
    m->interruptEnable = true;
    std::string text;
    out.captureInto(&text);
    m->loadRom((fs::path(TARVOK_SHARED_ROMS) / "invaders.rom").c_str(), 0);
    out.captureInto(nullptr);
    for (int i = 0; i < 100; ++i) m->runFrameEmulation();
    return m;
}

void BM_ArcadeFrameEmulation(benchmark::State& state) {
    if (!fs::exists(fs::path(TARVOK_SHARED_ROMS) / "invaders.rom")) {
        state.SkipWithError("invaders.rom is absent");
        return;
    }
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
    if (!fs::exists(fs::path(TARVOK_SHARED_ROMS) / "invaders.rom")) {
        state.SkipWithError("invaders.rom is absent");
        return;
    }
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
    for (auto _ : state) {
        auto m = freshCpu();
        runCpmProgram<Intel8080>(*m, image.string());
    }
    out.captureInto(nullptr);
    if (text.find("Tests complete") == std::string::npos) state.SkipWithError("the exerciser did not complete");
    state.counters["emulated G cycles/s"] =
        benchmark::Counter(23.8 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Exact8080EXM)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
