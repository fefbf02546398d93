// The CP/M console shim and the two diagnostic runs, in-process.
#include "cpmbdosTST8080.hpp"
#include "cpudiag.hpp"
#include "support.hpp"

namespace {

// Calls the shim directly, with no program in memory: the caller sets C and, as the function
// needs, E or DE. The capture lasts only for this call, so the text returned is what the shim
// alone wrote.
std::string shimOutput(cpu& m) {
    CapturedOutput output;
    m.cpmBdos();
    return output.text();
}

// The byte in E is taken as a code point and written in UTF-8: up to 7F it stays one byte, from 80
// on it becomes two. E9 is 11 101001 in binary, so it gives C3 (C0 + 3) and A9 (80 + 29 hex). The
// zero byte needs the counted string constructor, because a plain literal would end before it.
TEST(CpmShim, ConsoleOutputIsUtf8OfTheByte) {
    struct Case {
        uint8_t e;
        std::string bytes;
    } cases[] = {{0x41, "A"}, {0x00, std::string(1, '\0')}, {0x0D, "\r"}, {0x7F, "\x7F"},
                 {0xE9, "\xC3\xA9"}, {0x80, "\xC2\x80"}, {0xFF, "\xC3\xBF"}};
    for (const Case& c : cases) {
        auto m = freshCpu();
        m->regs["c"] = 2;
        m->regs["e"] = c.e;
        // Widened to int so that a failure shows the byte as a number, not as a raw character.
        EXPECT_EQ(shimOutput(*m), c.bytes) << int{c.e};
    }
}

TEST(CpmShim, PrintStringStopsBeforeTheDollar) {
    auto m = freshCpu();
    m->regs["c"] = 9;
    m->load16BitReg("de", 0x0200);
    poke(*m, 0x0200, {'H', 'i', 0xE9, '$', 'X'});
    EXPECT_EQ(shimOutput(*m), "Hi\xC3\xA9");
    // DE now points at the '$' itself, the fourth byte poked, so nothing may be printed.
    m->load16BitReg("de", 0x0203);
    EXPECT_EQ(shimOutput(*m), "");
}

TEST(CpmShim, PrintStringWritesAZeroByteAndGoesOn) {
    auto m = freshCpu();
    m->regs["c"] = 9;
    m->load16BitReg("de", 0x0200);
    poke(*m, 0x0200, {'A', 0x00, 'B', '$'});
    // The length is given because the expected text contains a zero byte, which would cut a plain
    // literal to "A".
    EXPECT_EQ(shimOutput(*m), std::string("A\0B", 3));
}

TEST(CpmShim, PrintStringWrapsPastTheTopOfMemory) {
    auto m = freshCpu();
    m->regs["c"] = 9;
    // FFFE and FFFF hold "ab"; the address then wraps to 0000 for "c" and meets the '$' at 0001.
    m->load16BitReg("de", 0xFFFE);
    poke(*m, 0xFFFE, {'a', 'b'});
    poke(*m, 0x0000, {'c', '$'});
    EXPECT_EQ(shimOutput(*m), "abc");
}

// With no '$' anywhere, the search must still end: it starts at 1234, wraps past FFFF and stops
// after 1233, 65536 characters in all.
TEST(CpmShim, PrintStringWithoutADollarPrintsEachAddressOnce) {
    auto m = freshCpu();
    m->memory.fill('x');
    m->regs["c"] = 9;
    m->load16BitReg("de", 0x1234);
    EXPECT_EQ(shimOutput(*m), std::string(65536, 'x'));
}

TEST(CpmShim, OtherCallsWriteNothingAndChangeNothing) {
    // 1, 3 and 10 lie next to the served functions 2 and 9; 0 and 255 are the ends of the range.
    // The 'Z' in E would show up if one of them were taken for console output.
    for (uint8_t call : {uint8_t{0}, uint8_t{1}, uint8_t{3}, uint8_t{10}, uint8_t{255}}) {
        auto m = freshCpu();
        m->regs["c"] = call;
        m->regs["e"] = 'Z';
        m->pc = 0x0005;
        EXPECT_EQ(shimOutput(*m), "");
        // The shim leaves the program counter alone; returning to the caller is the job of the RET
        // at 0005.
        EXPECT_EQ(m->pc, 0x0005);
    }
}

// Runs with a scratch roms/ tree as the working directory.
class ScratchDirectory : public ::testing::Test {
protected:
    // The runs open their ROMs by relative paths, so the working directory has to be the scratch
    // tree. The old one is saved first, and TearDown restores it before the fixture's members,
    // tree_ among them, are destroyed.
    void SetUp() override {
        previous_ = std::filesystem::current_path();
        std::filesystem::current_path(tree_.path());
    }
    void TearDown() override { std::filesystem::current_path(previous_); }
    void writeRom(const std::string& path, const std::string& bytes) { tree_.writeRom(path, bytes); }
    void copySharedRom(const char* name, const std::string& path) { tree_.copySharedRom(name, path); }

private:
    ScratchRomTree tree_;
    std::filesystem::path previous_;
};

using Runs = ScratchDirectory;

// The code is 21 (15 hex) bytes long and loads at 0100, so the message that follows it sits at
// 0115, the address given to LXI D.
TEST_F(Runs, Tst8080ServesTheShimAndStopsAtZero) {
    // LXI SP; MVI C,2; MVI E,'!'; CALL 5; MVI C,9; LXI D,msg; CALL 5; JMP 0; msg: "ok$"
    writeRom("roms/TST8080/TST8080.COM",
             std::string("\x31\x00\x24\x0E\x02\x1E!\xCD\x05\x00\x0E\x09\x11\x15\x01\xCD\x05\x00\xC3\x00\x00ok$", 24));
    auto m = freshCpu();
    CapturedOutput output;
    m->runTST8080();
    EXPECT_EQ(output.text(), "24 bytes loaded into memory\n!ok");
    EXPECT_EQ(m->memory[0x0000], 0x76);
    EXPECT_EQ(m->memory[0x0005], 0xC9);
}

TEST_F(Runs, Tst8080TracesTheShimBeforeTheReturnAndNothingAtZero) {
    writeRom("roms/TST8080/TST8080.COM", std::string("\x31\x00\x24\x0E\x02\x1E!\xCD\x05\x00\xC3\x00\x00", 13));
    auto m = freshCpu();
    TracingOn tracing;
    CapturedOutput output;
    m->runTST8080();
    const std::string& text = output.text();
    size_t shim = text.find('!');
    size_t ret = text.find("RET");
    ASSERT_NE(shim, std::string::npos);
    EXPECT_LT(shim, ret);
    // The registers as the RET at 5 is traced: C still holds 2, E holds '!' (21 hex), and the CALL
    // has pushed two bytes below 2400, leaving SP at 23FE.
    EXPECT_EQ(text.substr(shim + 1, 60), "A:0  C:0  P:0  S:0  Z:0  BC:2    DE:21   HL:0    SP:23FE  5 ");
    EXPECT_TRUE(text.substr(text.rfind("A:")).ends_with("JMP 00   \n"));  // the JMP is the last line traced
}

TEST_F(Runs, CpudiagVerdictsEndWithStatusThree) {
    struct Case {
        uint16_t target;
        const char* verdict;
    } cases[] = {{cpudiagSuccessAddress, "Success!\n"}, {cpudiagFailureAddress, "Error\n"}};
    for (const Case& c : cases) {
        // A single JMP to the verdict address, low byte first as the 8080 reads it. Both verdicts
        // end with status 3, so only the text tells them apart.
        std::string program = {'\xC3', static_cast<char>(c.target & 0xFF), static_cast<char>(c.target >> 8)};
        writeRom("roms/cpudiag/cpudiag.bin", program);
        auto m = freshCpu();
        CapturedOutput output;
        EXPECT_EQ(exitStatusOf([&] { m->runCpudiag(); }), 3);
        EXPECT_EQ(output.text(), std::string("3 bytes loaded into memory\n") + c.verdict);
    }
}

TEST_F(Runs, CpudiagStartsWith256NopsFromZero) {
    writeRom("roms/cpudiag/cpudiag.bin", "\xC3\x9B\x06");
    auto m = freshCpu();
    TracingOn tracing;
    CapturedOutput output;
    EXPECT_EQ(exitStatusOf([&] { m->runCpudiag(); }), 3);
    std::string text = output.text();
    // One line for the load report, 256 for the NOPs at 0000 to 00FF, one for the JMP at 0100 and
    // one for the verdict.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1 + 256 + 1 + 1);
    EXPECT_NE(text.find(" FF   0              NOP"), std::string::npos);
    EXPECT_NE(text.find(" 100  C3   9B   6    JMP 69B"), std::string::npos);
}

TEST_F(Runs, RomFilesThatCannotBeLoaded) {
    std::filesystem::create_directories("roms/directory");
    struct Case {
        const char* path;
        // A directory can be opened, and only reading it fails, hence the different verb in the
        // second message.
        const char* message;
    } cases[] = {{"roms/missing.rom", "open roms/missing.rom: No such file or directory"},
                 {"roms/directory", "read roms/directory: Is a directory"}};
    for (const Case& c : cases) {
        auto m = freshCpu();
        CapturedOutput output;
        try {
            m->loadRom(c.path, 0x0100);
            // Reached only if loadRom returns; it has to end the run, which arrives here as a
            // ProcessExit.
            ADD_FAILURE() << c.path << " must end the run";
        } catch (const ProcessExit& exit) {
            EXPECT_EQ(exit.status, 2);
            EXPECT_NE(exit.message.find(c.message), std::string::npos) << exit.message;
        }
        EXPECT_EQ(output.text(), "") << "no load report";
    }
}

// The three loads share one memory, so their order matters: each check also relies on what the
// earlier loads left behind.
TEST_F(Runs, LoadFillsFromTheStartAddressAndCutsAtTheTop) {
    std::string image(70000, '\0');
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7 + 1);
    writeRom("roms/big.rom", image);
    writeRom("roms/small.rom", image.substr(0, 8192));
    writeRom("roms/empty.rom", "");

    auto m = freshCpu();
    m->memory.fill(0xEE);
    CapturedOutput output;
    m->loadRom("roms/small.rom", 0);
    EXPECT_EQ(m->memory[0x1FFF], static_cast<uint8_t>(image[0x1FFF]));
    // The fill value just past the 8192 bytes shows that the load stops with the file.
    EXPECT_EQ(m->memory[0x2000], 0xEE);
    m->loadRom("roms/empty.rom", 0x0100);
    EXPECT_EQ(m->memory[0x0100], static_cast<uint8_t>(image[0x0100]));
    m->loadRom("roms/big.rom", 0x0100);
    EXPECT_EQ(m->memory[0x00FF], static_cast<uint8_t>(image[0x00FF]));
    EXPECT_EQ(m->memory[0x0100], static_cast<uint8_t>(image[0]));
    // From 0100 there is room for 65536 - 256 = 65280 bytes, so the last one stored is image[FEFF]
    // and the remaining 4720 are dropped. The load report counts the bytes stored, not the file's
    // size.
    EXPECT_EQ(m->memory[0xFFFF], static_cast<uint8_t>(image[0xFEFF]));
    EXPECT_EQ(output.text(),
              "8192 bytes loaded into memory\n0 bytes loaded into memory\n65280 bytes loaded into memory\n");
}

TEST_F(Runs, RealTst8080IsOperational) {
    REQUIRE_SHARED_ROM("TST8080.COM");
    copySharedRom("TST8080.COM", "roms/TST8080/TST8080.COM");
    auto m = freshCpu();
    CapturedOutput output;
    m->runTST8080();
    const std::string& text = output.text();
    EXPECT_TRUE(text.ends_with(" CPU IS OPERATIONAL")) << text;
}

TEST_F(Runs, RealCpudiagSucceeds) {
    REQUIRE_SHARED_ROM("cpudiag.bin");
    copySharedRom("cpudiag.bin", "roms/cpudiag/cpudiag.bin");
    auto m = freshCpu();
    CapturedOutput output;
    // Status 3 also follows a failed diagnostic, so the pass is proved by the text below.
    EXPECT_EQ(exitStatusOf([&] { m->runCpudiag(); }), 3);
    EXPECT_EQ(output.text(), "1453 bytes loaded into memory\nSuccess!\n");
}

}  // namespace
