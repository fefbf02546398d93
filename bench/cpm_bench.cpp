// Speed of the CP/M machine on folder drives: an 8080 program that writes
// 8 MiB through the BDOS, reads it back and makes 10,000 random reads; the
// ASM -> LOAD -> DUMP round trip of ../shared/cpm; one BDOS call; a boot of
// the distribution disk to its prompt. Run:
//   ./bench/tarvok_cpm_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "8080.hpp"
#include "cpm/console.hpp"
#include "cpm/boot.hpp"
#include "cpm/drives.hpp"
#include "cpm/image.hpp"
#include "cpm/machine.hpp"
#include "runtime.hpp"

namespace {

namespace fs = std::filesystem;

// A machine on a scratch folder drive A:, its console reading an empty pipe
// that stays open (no key is ever ready).
struct Setup {
    fs::path folder;
    int input[2] = {-1, -1};
    cpm::Drives drives;
    std::unique_ptr<cpm::Console> console;
    std::unique_ptr<cpu> processor = std::make_unique<cpu>();
    std::unique_ptr<cpm::Machine> machine;
    std::string sink;

    Setup() {
        char pattern[] = "/tmp/tarvok-cpm-bench-XXXXXX";
        folder = mkdtemp(pattern);
        (void)!::pipe(input);
        console = std::make_unique<cpm::Console>(input[0]);
        processor->cpuInit();
        machine = std::make_unique<cpm::Machine>(*processor, drives, *console);
        std::string error;
        drives.map(0, folder.string(), error);
        machine->coldBoot();
        out.captureInto(&sink);
    }
    ~Setup() {
        out.captureInto(nullptr);
        machine.reset();
        ::close(input[0]);
        ::close(input[1]);
        fs::remove_all(folder);
    }
    void fcb(const char* name8, const char* type3) {
        auto& m = processor->memory;
        std::fill(m.begin() + cpm::defaultFcb, m.begin() + cpm::defaultFcb + 36, 0);
        for (int i = 0; i < 8; ++i) m[cpm::defaultFcb + 1 + i] = static_cast<uint8_t>(name8[i]);
        for (int i = 0; i < 3; ++i) m[cpm::defaultFcb + 9 + i] = static_cast<uint8_t>(type3[i]);
    }
    bool runCom(const char* command, const char* name8, const char* type3, const char* tail) {
        cpm::FileName name;
        name.fill(' ');
        for (size_t i = 0; command[i] && i < 8; ++i) name[i] = static_cast<uint8_t>(command[i]);
        name[8] = 'C', name[9] = 'O', name[10] = 'M';
        std::string error;
        if (!machine->loadFromDrive(0, 0, name, error)) return false;
        fcb(name8, type3);
        machine->setCommandTail(tail);
        machine->runProgram<Intel8080>();
        machine->warmBoot();
        return true;
    }
};

// Makes BENCH.DAT, writes 65,536 records (8 MiB) sequentially, closes, opens,
// reads them all and the end of the file, then reads 10,000 records chosen by
// HL = 5 HL + 3619H; 0304H stays 0 unless a call fails.
const uint8_t roundTrip[] = {
    0x11, 0x5C, 0x00, 0x0E, 0x16, 0xCD, 0x05, 0x00, 0x3C, 0xCA, 0xAB, 0x01, 0x21, 0x00, 0x00, 0x22, 0x00, 0x03, 0x11, 0x5C, 0x00, 0x0E, 0x15, 0xCD, 0x05, 0x00, 0xB7, 0xC2, 0xAB, 0x01, 0x2A, 0x00, 0x03, 0x23, 0x22, 0x00, 0x03, 0x7C, 0xB5, 0xC2, 0x12, 0x01, 0x11, 0x5C, 0x00, 0x0E, 0x10, 0xCD, 0x05, 0x00, 0xAF, 0x32, 0x7C, 0x00, 0x32, 0x68, 0x00, 0x11, 0x5C, 0x00, 0x0E, 0x0F, 0xCD, 0x05, 0x00, 0x3C, 0xCA, 0xAB, 0x01, 0x21, 0x00, 0x00, 0x22, 0x00, 0x03, 0x11, 0x5C, 0x00, 0x0E, 0x14, 0xCD, 0x05, 0x00, 0xB7, 0xC2, 0x61, 0x01, 0x2A, 0x00, 0x03, 0x23, 0x22, 0x00, 0x03, 0xC3, 0x4B, 0x01, 0xFE, 0x01, 0xC2, 0xAB, 0x01, 0x2A, 0x00, 0x03, 0x7C, 0xB5, 0xC2, 0xAB, 0x01, 0x21, 0x01, 0x00, 0x22, 0x02, 0x03, 0x21, 0x10, 0x27, 0x22, 0x00, 0x03, 0x2A, 0x02, 0x03, 0x54, 0x5D, 0x29, 0x29, 0x19, 0x11, 0x19, 0x36, 0x19, 0x22, 0x02, 0x03, 0x22, 0x7D, 0x00, 0xAF, 0x32, 0x7F, 0x00, 0x11, 0x5C, 0x00, 0x0E, 0x21, 0xCD, 0x05, 0x00, 0xB7, 0xC2, 0xAB, 0x01, 0x2A, 0x00, 0x03, 0x2B, 0x22, 0x00, 0x03, 0x7C, 0xB5, 0xC2, 0x7A, 0x01, 0xC3, 0x00, 0x00, 0x3E, 0x01, 0x32, 0x04, 0x03, 0xC3, 0x00, 0x00};

void BM_CpmEightMegabytesThroughTheBdos(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        Setup setup;
        std::copy(std::begin(roundTrip), std::end(roundTrip), setup.processor->memory.begin() + cpm::programBase);
        setup.processor->memory[0x0304] = 0;
        setup.fcb("BENCH   ", "DAT");
        state.ResumeTiming();
        setup.machine->runProgram<Intel8080>();
        state.PauseTiming();
        if (setup.processor->memory[0x0304] != 0 || fs::file_size(setup.folder / "BENCH.DAT") != 8u << 20) {
            state.SkipWithError("a BDOS call failed");
            break;
        }
        state.ResumeTiming();
    }
}
BENCHMARK(BM_CpmEightMegabytesThroughTheBdos)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CpmAsmLoadDump(benchmark::State& state) {
    fs::path shared = TARVOK_SHARED_CPM;
    for (const char* name : {"ASM.COM", "LOAD.COM", "DUMP.ASM"})
        if (!fs::exists(shared / name)) {
            state.SkipWithError((std::string("absent: ") + (shared / name).string()).c_str());
            return;
        }
    for (auto _ : state) {
        state.PauseTiming();
        Setup setup;
        for (const char* name : {"ASM.COM", "LOAD.COM", "DUMP.ASM"}) fs::copy_file(shared / name, setup.folder / name);
        state.ResumeTiming();
        bool ran = setup.runCom("ASM", "DUMP    ", "   ", " DUMP") && setup.runCom("LOAD", "DUMP    ", "   ", " DUMP") &&
                   setup.runCom("DUMP", "DUMP    ", "ASM", " DUMP.ASM");
        state.PauseTiming();
        if (!ran || fs::file_size(setup.folder / "DUMP.COM") != 384) {
            state.SkipWithError("the round trip did not make DUMP.COM");
            break;
        }
        state.ResumeTiming();
    }
}
BENCHMARK(BM_CpmAsmLoadDump)->Unit(benchmark::kMillisecond)->UseRealTime();

// One BDOS call through 0005 from an 8080 loop: function 2 (console output of
// E = 5CH, into the buffered standard output), 11 (console status, nothing
// typed), 12 (version), and a sequential read of a record already in the
// host's page cache.
void BM_CpmBdosCall(benchmark::State& state) {
    Setup setup;
    auto& m = setup.processor->memory;
    uint8_t function = static_cast<uint8_t>(state.range(0));
    if (function == 20) {
        std::string bytes(128 * 128, 'r');
        FILE* f = std::fopen((setup.folder / "R.DAT").c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    // 0100: LXI D,005C; MVI C,fn; CALL 5; XRA A; STA 007C (cr = 0); JMP 0100, stopped from outside
    const uint8_t loop[] = {0x11, 0x5C, 0x00, 0x0E, function, 0xCD, 0x05, 0x00, 0xAF, 0x32, 0x7C, 0x00, 0xC3, 0x00, 0x01};
    std::copy(std::begin(loop), std::end(loop), m.begin() + cpm::programBase);
    setup.fcb("R       ", "DAT");
    if (function == 20 && setup.machine->bdos(15, cpm::defaultFcb) == 0xFF) {
        state.SkipWithError("R.DAT did not open");
        return;
    }
    WatchedAddresses watched;
    watched.set(cpm::bdosEntry);
    setup.processor->pc = cpm::programBase;
    setup.processor->sp = 0xE000;
    for (auto _ : state) {
        runUntilWatched<Intel8080>(*setup.processor, watched);  // the loop's 5 instructions, to the BDOS entry
        uint16_t de = setup.processor->get16BitReg("de");
        uint16_t hl = setup.machine->bdos(setup.processor->regs["c"], de);
        setup.processor->load16BitReg("hl", hl);
        setup.processor->regs["a"] = static_cast<uint8_t>(hl);
    }
}
BENCHMARK(BM_CpmBdosCall)->Arg(2)->Arg(11)->Arg(12)->Arg(20)->Unit(benchmark::kNanosecond);

// --boot from the distribution disk to its A> prompt: the system found on the
// reserved tracks and read, the machine laid out, the CCP and DRI's BDOS run
// (the disk reset, drive A:'s directory read for its allocation vector) until
// the CCP reads its command line, where the input has ended. CPU time.
void BM_CpmBootToThePrompt(benchmark::State& state) {
    std::string path = TARVOK_SHARED_CPM "/dist/cpm22-dist.dsk";
    cpm::ImageRequest request;
    request.path = path;
    request.readOnly = true;
    std::string error;
    cpm::Drives drives;
    auto disk = cpm::openImage(request, error, nullptr);
    if (!disk) {
        state.SkipWithError((path + " is absent: " + error).c_str());
        return;
    }
    drives.mapImage(0, std::move(disk));
    std::string sink;
    out.captureInto(&sink);
    auto processor = std::make_unique<cpu>();
    processor->cpuInit();
    for (auto _ : state) {
        int input[2];
        (void)!::pipe(input);
        ::close(input[1]);
        {
            cpm::Console console(input[0]);
            cpm::Machine machine(*processor, drives, console);
            machine.coldBoot();
            cpm::CpmSystem system;
            if (!cpm::findSystem(*drives.image(0), system, error)) state.SkipWithError(error.c_str());
            machine.boot(system);
            benchmark::DoNotOptimize(machine.runBooted<Intel8080>());
        }
        ::close(input[0]);
        sink.clear();
    }
    out.captureInto(nullptr);
}
BENCHMARK(BM_CpmBootToThePrompt)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
