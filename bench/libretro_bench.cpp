// The libretro core's costs, through the tests' small frontend (dlopen):
// retro_run against the native headless frame with its picture, and
// serialize + unserialize (what run-ahead of one frame does every frame).
// Run from the build folder:
//   ./bench/tarvok_libretro_bench --benchmark_repetitions=9 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "arcade.hpp"
#include "frontend.hpp"
#include "mixer.hpp"

namespace {

std::vector<uint8_t> gameImage(benchmark::State& state) {
    std::filesystem::path path = std::filesystem::path(TARVOK_SHARED_ROMS) / "invaders.rom";
    std::ifstream file(path, std::ios::binary);
    std::vector<uint8_t> image(std::istreambuf_iterator<char>(file), {});
    if (image.size() != 8192) state.SkipWithError(("no 8 KiB image at " + path.string()).c_str());
    return image;
}

// Argument 0: the game playing itself (the attract mode's demo, silent);
// 1: played, a coin and a start every 3,000 frames, firing and moving (the
// cabinet sounding). The same frames natively and through the core.
constexpr int warmUpFrames = 700;

uint8_t playedKeys(uint64_t frame) {
    uint64_t f = frame % 3000;
    if (f == 100) return keyCoin;
    if (f == 130) return keyStart1;
    if (f < 200) return 0;
    if (f % 24 < 3) return keyFire;
    return (f / 240) % 2 == 0 ? keyRight : keyLeft;
}
uint16_t playedButtons(uint64_t frame) {
    uint8_t keys = playedKeys(frame);
    return static_cast<uint16_t>((keys & keyCoin ? pad(RETRO_DEVICE_ID_JOYPAD_SELECT) : 0) |
                                 (keys & keyStart1 ? pad(RETRO_DEVICE_ID_JOYPAD_START) : 0) |
                                 (keys & keyFire ? pad(RETRO_DEVICE_ID_JOYPAD_B) : 0) |
                                 (keys & keyLeft ? pad(RETRO_DEVICE_ID_JOYPAD_LEFT) : 0) |
                                 (keys & keyRight ? pad(RETRO_DEVICE_ID_JOYPAD_RIGHT) : 0));
}

// The native frame: the exact machine's frame and its picture brought up to date.
void BM_NativeFrameWithPicture(benchmark::State& state) {
    std::vector<uint8_t> image = gameImage(state);
    if (image.empty()) return;
    Arcade machine(image, ArcadeOptions{});
    const bool played = state.range(0) != 0;
    uint64_t frame = 0;
    for (int i = 0; i < warmUpFrames; ++i) machine.runFrame(played ? playedKeys(++frame) : 0), machine.updatePicture();
    for (auto _ : state) {
        machine.runFrame(played ? playedKeys(++frame) : 0);
        benchmark::DoNotOptimize(machine.updatePicture());
    }
}
BENCHMARK(BM_NativeFrameWithPicture)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The same with the cabinet's sound mixed, 735 samples a frame.
void BM_NativeFrameWithPictureAndSound(benchmark::State& state) {
    std::vector<uint8_t> image = gameImage(state);
    if (image.empty()) return;
    Arcade machine(image, ArcadeOptions{});
    SoundMixer mixer;
    std::vector<int16_t> samples(735);
    const bool played = state.range(0) != 0;
    uint64_t n = 0;
    auto frame = [&] {
        machine.runFrame(played ? playedKeys(++n) : 0);
        machine.updatePicture();
        mixer.update(machine.soundsStarted(), machine.saucerSounding(), machine.amplifierOn());
        mixer.mix(samples.data(), static_cast<int>(samples.size()));
    };
    for (int i = 0; i < warmUpFrames; ++i) frame();
    for (auto _ : state) frame();
}
BENCHMARK(BM_NativeFrameWithPictureAndSound)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// retro_run: options asked, input polled and read, the frame, the picture as
// XRGB8888 handed over, 735 stereo sample frames handed over (the frontend
// keeps neither: its copies are not the core's time).
void BM_CoreRun(benchmark::State& state) {
    std::vector<uint8_t> image = gameImage(state);
    if (image.empty()) return;
    TestFrontend frontend(TARVOK_LIBRETRO_CORE);
    frontend.keepSound = false;
    frontend.keepPicture = false;
    frontend.start();
    if (!frontend.load(image)) return state.SkipWithError("the core refused the image");
    const bool played = state.range(0) != 0;
    uint64_t frame = 0;
    for (int i = 0; i < warmUpFrames; ++i) frontend.pads[0] = played ? playedButtons(++frame) : 0, frontend.core.run();
    for (auto _ : state) {
        frontend.pads[0] = played ? playedButtons(++frame) : 0;
        frontend.core.run();
    }
}
BENCHMARK(BM_CoreRun)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// retro_serialize and retro_unserialize of the same state, in the middle of a game.
void BM_CoreSerializeUnserialize(benchmark::State& state) {
    std::vector<uint8_t> image = gameImage(state);
    if (image.empty()) return;
    TestFrontend frontend(TARVOK_LIBRETRO_CORE);
    frontend.keepSound = false;
    frontend.start();
    if (!frontend.load(image)) return state.SkipWithError("the core refused the image");
    for (int i = 0; i < warmUpFrames; ++i) frontend.run(i == 100 ? pad(RETRO_DEVICE_ID_JOYPAD_SELECT) : i == 130 ? pad(RETRO_DEVICE_ID_JOYPAD_START) : 0);
    std::vector<uint8_t> buffer(frontend.core.serialize_size());
    for (auto _ : state) {
        if (!frontend.core.serialize(buffer.data(), buffer.size())) return state.SkipWithError("serialize failed");
        if (!frontend.core.unserialize(buffer.data(), buffer.size())) return state.SkipWithError("unserialize failed");
    }
}
BENCHMARK(BM_CoreSerializeUnserialize)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
