// A host .COM file run with --cpm=PATH: page zero, the console functions
// against piped standard input, the endings; and --exact and --rom on the
// diagnostics.
#include "support.hpp"

namespace {

// A program that exercises the console (addresses on the left).
const std::string consoleProgram = [] {
    std::string p = std::string(
        "\x2A\x06\x00"      // 0100 LHLD 0006: the top of the program area
        "\xF9"              // 0103 SPHL: the stack from it
        "\x3A\x07\x00"      // 0104 LDA 0007
        "\x5F\x0E\x02\xCD\x05\x00"  // MOV E,A; MVI C,2; CALL 5: writes the BDOS page, FE
        "\x0E\x0C\xCD\x05\x00"      // MVI C,12; CALL 5: version 22 in A
        "\x5F\x0E\x02\xCD\x05\x00"  // ... written
        "\x0E\x0B\xCD\x05\x00"      // MVI C,11; CALL 5: console status (00: piped lines are no keys)
        "\x5F\x0E\x02\xCD\x05\x00"  // ... written
        "\x0E\x01\xCD\x05\x00"      // MVI C,1; CALL 5: reads x, echoed
        "\x0E\x0A\x11\x00\x02\xCD\x05\x00"  // MVI C,10; LXI D,0200; CALL 5: reads a line
        "\x3A\x01\x02\xC6\x30"              // LDA 0201; ADI '0': the line's length as a digit
        "\x5F\x0E\x02\xCD\x05\x00"          // ... written
        "\x3A\x02\x02"                      // LDA 0202: the line's first character
        "\x5F\x0E\x02\xCD\x05\x00"          // ... written
        "\x0E\x06\x1E\xFF\xCD\x05\x00"      // MVI C,6; MVI E,FF; CALL 5: the BIOS's next key, not echoed
        "\x5F\x0E\x02\xCD\x05\x00"          // ... written
        "\x0E\x01\xCD\x05\x00"              // MVI C,1; CALL 5: the BDOS's next key, echoed
        "\x5F\x0E\x02\xCD\x05\x00"          // ... written
        "\x0E\x1E\xCD\x05\x00"              // MVI C,30; CALL 5: set attributes (of no file)
        "\x0E\x1E\xCD\x05\x00"              // again
        "\xC3\x00\x00",                     // JMP 0: the warm boot
        105);
    p.resize(0x100, '\0');
    p += '\x0A';  // 0200: the line buffer holds up to 10 characters
    return p;
}();

class CpmConsoleRun : public Program {};

TEST_F(CpmConsoleRun, ConsoleFunctionsAgainstPipedInput) {
    writeRom("prog.com", consoleProgram);
    for (const char* model : {"", " --exact"}) {
        Result r = run(std::string("--cpm=prog.com") + model, "", "xhello\nq");
        EXPECT_EQ(r.status, 0) << model;
        // The BDOS page is EC. What waits in a pipe is the script's, not keys
        // typed ahead: the status check says no key (00) though x waits, the
        // writing takes no key (at a terminal it would, for ^S), and the direct
        // input (function 6) finds none (00); the reads take x, the line
        // "hello" and then the q, in their order.
        EXPECT_EQ(r.out, banners + "257 bytes loaded into memory\n" +
                             std::string("\xC3\xAC\"\0xhello\r5h\0qq", 16))
            << model;
        EXPECT_EQ(r.err, "") << model;
    }
}

TEST_F(CpmConsoleRun, LinesEndedByCarriageReturnAndLineFeedAndTheEndOfInput) {
    // MVI C,10; LXI D,0200; CALL 5 three times, then JMP 0 (warm boot).
    std::string readLine = std::string("\x0E\x0A\x11\x00\x02\xCD\x05\x00", 8);
    std::string p = readLine + readLine + readLine + std::string("\xC3\x00\x00", 3);
    p.resize(0x100, '\0');
    p += std::string("\x03", 1);  // room for 3 characters
    writeRom("lines.com", p);
    Result r = run("--cpm=lines.com", "", "ab\r\ncdefg");
    EXPECT_EQ(r.status, 0);
    // "ab" ends at the CR; its LF is not a second line; "cde" fills the buffer; "fg" is read next.
    EXPECT_EQ(r.out, banners + "257 bytes loaded into memory\nab\rcde\rfg\r");
}

// A line feed typed or piped in reads as a carriage return, through both
// reading functions; a program that returns from its first level ends there.
TEST_F(CpmConsoleRun, LineFeedsReadAsCarriageReturnsAndOneCharacterPrintsOnce) {
    // After the read: CPI 0D; MVI A,'Y'; JZ ok; MVI A,'N'; ok: MOV E,A; MVI C,2; CALL 5; RET.
    auto verdict = [](uint16_t at) {
        uint16_t ok = static_cast<uint16_t>(at + 9);
        return std::string("\xFE\x0D\x3E\x59\xCA", 5) + char(ok & 0xFF) + char(ok >> 8) +
               std::string("\x3E\x4E\x5F\x0E\x02\xCD\x05\x00\xC9", 9);
    };
    struct Case {
        const char* name;
        std::string program, input, printed;
    } cases[] = {
        {"BDOS 1 (echoed)", std::string("\x0E\x01\xCD\x05\x00", 5) + verdict(0x0105), "\n", "\rY"},
        // Direct input polled until a key comes (a program waiting for a key gets the script's next byte).
        {"BDOS 6, E = FF", std::string("\x0E\x06\x1E\xFF\xCD\x05\x00\xB7\xCA\x00\x01", 11) + verdict(0x010B), "\n", "Y"},
        {"one character, then RET", std::string("\x0E\x02\x1E\x41\xCD\x05\x00\xC9", 8), "", "A"},
    };
    for (const Case& c : cases) {
        writeRom("one.com", c.program);
        for (const char* model : {"", " --exact"}) {
            Result r = run(std::string("--cpm=one.com") + model, "", c.input);
            EXPECT_EQ(r.status, 0) << c.name << model;
            EXPECT_EQ(r.out, banners + std::to_string(c.program.size()) + " bytes loaded into memory\n" + c.printed)
                << c.name << model;
        }
    }
}

TEST_F(CpmConsoleRun, EndingsAndFailures) {
    struct Case {
        const char* name;
        std::string program;
        int status;
    } cases[] = {
        {"function 0", std::string("\x0E\x00\xCD\x05\x00\x76", 6), 0},
        {"jump to 0", std::string("\xC3\x00\x00", 3), 0},
        {"return from the first level", "\xC9", 0},
        {"HLT", "\x76", 4},
        {"EI then HLT: no interrupt will come", "\xFB\x76", 4},
    };
    for (const Case& c : cases) {
        writeRom("end.com", c.program);
        for (const char* model : {"", " --exact"}) {
            Result r = run(std::string("--cpm=end.com") + model);
            EXPECT_EQ(r.status, c.status) << c.name << model;
        }
    }
    Result missing = run("--cpm=nothing.com");
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.out, banners);
    EXPECT_TRUE(missing.err.starts_with("tarvok: open nothing.com: No such file or directory")) << missing.err;
    EXPECT_EQ(missing.err.find("roms/"), std::string::npos) << "no hint about the fixed paths for a path of the user's";
}

TEST_F(CpmConsoleRun, DiagnosticsPassOnTheExact8080AndRomReplacesTheFixedPath) {
    REQUIRE_SHARED_ROM("TST8080.COM");
    REQUIRE_SHARED_ROM("cpudiag.bin");
    copySharedRom("TST8080.COM", tst);
    copySharedRom("cpudiag.bin", diag);
    Result tstExact = run("-t --exact");
    EXPECT_EQ(tstExact.status, 0);
    EXPECT_TRUE(tstExact.out.ends_with(" CPU IS OPERATIONAL")) << tstExact.out;
    Result diagExact = run("-c --exact");
    EXPECT_EQ(diagExact.status, 3);
    EXPECT_TRUE(diagExact.out.ends_with("Success!\n"));

    Result fixed = run("-t");
    Result fromRom = run("-t --rom=" + sharedRom("TST8080.COM").string());
    EXPECT_EQ(fromRom.status, fixed.status);
    EXPECT_EQ(fromRom.out, fixed.out);
    Result traced = run("-t -d --rom=" + sharedRom("TST8080.COM").string());
    EXPECT_EQ(traced.out, run("-t -d").out);

    // The exact 8080 runs what the model cannot (a DI); CP/M runs are on it by default.
    writeRom("di.com", std::string("\xF3\xC3\x00\x00", 4));
    EXPECT_EQ(run("--cpm=di.com --cpu=tarvok").status, 2);
    EXPECT_EQ(run("--cpm=di.com").status, 0);
    EXPECT_EQ(run("--cpm=di.com --exact").status, 0);
}

}  // namespace
