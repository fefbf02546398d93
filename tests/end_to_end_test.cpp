// The built program, run in a scratch directory that holds a roms/ tree:
// exact standard output and exit status for small programs of our own placed
// at the ROM paths, and the real diagnostics from the shared images.
#include <iostream>

#include "support.hpp"

namespace {

// The explicit length 2 keeps the leading NUL, which would otherwise end the string at once. The
// NOP runs at 0x0100, so the undefined byte 08 is met at 0x0101 and reported in hexadecimal as PC
// 101. Under -d the NOP gets its trace line but the refused opcode gets none.
TEST_F(Program, UnknownOpcodeWritesItsLineAndNoTrace) {
    writeRom(tst, std::string("\x00\x08", 2));
    for (const char* arguments : {"-t", "-t -d"}) {
        Result r = run(arguments);
        // Only the -d run expects the trace line; the other adds an empty string, so one
        // comparison serves both runs.
        std::string traceOfNop =
            std::string(arguments).find("-d") != std::string::npos
                ? "A:0  C:0  P:0  S:0  Z:0  BC:0    DE:0    HL:0    SP:0     100  0              NOP      \n"
                : "";
        EXPECT_EQ(r.out, banners + "2 bytes loaded into memory\n" + traceOfNop + "Unknown Opcode: 8, PC: 101\n");
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "");
    }
}

// HLT ends the run with its own status, 4, apart from the 2 of an unknown opcode. The traced run
// shows that the line for HLT is written before the run stops, and that -d may come before -t.
TEST_F(Program, HaltEndsWithStatusFourAfterItsTraceLine) {
    writeRom(tst, "\x76");
    Result quiet = run("-t");
    EXPECT_EQ(quiet.out, banners + "1 bytes loaded into memory\n");
    EXPECT_EQ(quiet.status, 4);
    Result traced = run("-d -t");
    EXPECT_EQ(traced.out, banners + "1 bytes loaded into memory\n"
                                    "A:0  C:0  P:0  S:0  Z:0  BC:0    DE:0    HL:0    SP:0     100  76             HLT      \n");
    EXPECT_EQ(traced.status, 4);
}

// Function 2 writes the character in E, and 0xE9 comes out as the two UTF-8 bytes C3 A9. Function
// 9 writes from DE up to the '$', which is not printed. The code takes 23 (0x17) bytes from
// 0x0100, so the text starts at 0x0117; adding an instruction moves that address and the length
// 28. Function 1 writes nothing here, and the jump to 0 ends the run with status 0.
TEST_F(Program, CpmCallsWriteTheConsoleText) {
    // MVI C,2; MVI E,0xE9; CALL 5; MVI C,9; LXI D,0x0117; CALL 5; MVI C,1; CALL 5; JMP 0; "Hi\r\n$"
    writeRom(tst, std::string("\x0E\x02\x1E\xE9\xCD\x05\x00\x0E\x09\x11\x17\x01\xCD\x05\x00\x0E\x01\xCD\x05\x00"
                              "\xC3\x00\x00Hi\r\n$",
                              28));
    Result r = run("-t");
    EXPECT_EQ(r.out, banners + "28 bytes loaded into memory\n\xC3\xA9Hi\r\n");
    EXPECT_EQ(r.status, 0);
}

// The order matters: both missing-file runs must come before the first writeRom, since the files
// stay in the scratch directory for the rest of the test.
TEST_F(Program, RomFilesMissingEmptyAndOverLong) {
    Result missing = run("-t");
    EXPECT_EQ(missing.out, banners);
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find("open roms/TST8080/TST8080.COM: No such file or directory"), std::string::npos);

    Result missingGame = run("");
    EXPECT_EQ(missingGame.out, banners);
    EXPECT_EQ(missingGame.status, 2);
    EXPECT_NE(missingGame.err.find("open roms/invaders/invaders.rom"), std::string::npos);

    writeRom(tst, "");  // all NOPs from 0x0100 round to 0x0000: the run's normal end
    Result empty = run("-t");
    EXPECT_EQ(empty.out, banners + "0 bytes loaded into memory\n");
    EXPECT_EQ(empty.status, 0);

    // Loading starts at 0x0100, so at most 65536 - 256 = 65280 bytes fit. The other 4720 are
    // dropped without an error.
    writeRom(diag, std::string(70000, '\0'));  // NOPs up to the failure address
    Result overLong = run("-c");
    EXPECT_EQ(overLong.out, banners + "65280 bytes loaded into memory\nError\n");
    EXPECT_EQ(overLong.status, 3);
}

// The two programs are single jumps, to 0x069B for success and to 0x0689 for failure. Both
// verdicts exit with status 3, so only the text tells them apart.
TEST_F(Program, CpudiagVerdicts) {
    writeRom(diag, "\xC3\x9B\x06");
    Result success = run("-c");
    EXPECT_EQ(success.out, banners + "3 bytes loaded into memory\nSuccess!\n");
    EXPECT_EQ(success.status, 3);
    writeRom(diag, "\xC3\x89\x06");
    // The later mode option wins. No TST8080 image is written in this test, so a run that obeyed
    // -t would fail to open its file.
    Result error = run("-t -c");
    EXPECT_EQ(error.out, banners + "3 bytes loaded into memory\nError\n");
    EXPECT_EQ(error.status, 3);
}

TEST_F(Program, ArcadeRefusesScalesThatGiveNoWindow) {
    writeRom(game, "\x76");
    // "abc" reads as 0 and "1e40" as infinity, while 100 is an ordinary number that is still
    // refused. The ROM is loaded before the scale is judged, hence the byte count in the output;
    // its HLT is not reached, or the status would be 4.
    for (const char* scale : {"0", "-1", "1e40", "abc", "100"}) {
        Result r = run(std::string("-s ") + scale);
        EXPECT_EQ(r.status, 2) << scale;
        EXPECT_EQ(r.out, banners + "1 bytes loaded into memory\n") << scale;
        // Status 2 is shared with other failures, such as a missing display, so the message has to
        // name the scale.
        EXPECT_NE(r.err.find("scale"), std::string::npos) << scale;
    }
    // The diagnostics ignore the scale.
    writeRom(diag, "\xC3\x9B\x06");
    EXPECT_EQ(run("-c -s 0").status, 3);
}

TEST_F(Program, ArcadeWithoutADisplaySaysSo) {
    writeRom(game, "\x76");
    // The second argument sets up the environment for the run. Unsetting these variables keeps a
    // desktop session on the test machine from supplying a display.
    Result r = run("", "env -u DISPLAY -u WAYLAND_DISPLAY -u SDL_VIDEODRIVER");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, banners + "1 bytes loaded into memory\n");
    EXPECT_NE(r.err.find("could not open the game window"), std::string::npos) << r.err;
}

// The game image is loaded at address 0, not at 0x0100 like the diagnostics, so the trace line
// shows 0 in the PC column.
TEST_F(Program, ArcadeHaltsInItsFirstFrame) {
    writeRom(game, "\x76");
    struct Case {
        const char* arguments;
        const char* environment;
    } cases[] = {{"-d", "SDL_VIDEODRIVER=dummy"}, {"-d --headless", "env -u DISPLAY -u WAYLAND_DISPLAY"}};
    for (const Case& c : cases) {
#ifdef TARVOK_RAYLIB
        if (std::string(c.arguments) == "-d") {
            // A printed note and continue, not GTEST_SKIP, which would leave the test and lose the
            // headless case.
            std::cout << "[ SKIPPED  ] the -d case needs SDL's invisible dummy video driver (SDL2 build only)\n";
            continue;
        }
#endif
        Result r = run(c.arguments, c.environment);
        EXPECT_EQ(r.status, 4) << c.arguments;
        EXPECT_EQ(r.out, banners + "1 bytes loaded into memory\n"
                                   "A:0  C:0  P:0  S:0  Z:0  BC:0    DE:0    HL:0    SP:0     0    76             HLT      \n")
            << c.arguments;
    }
}

TEST_F(Program, RealTst8080) {
    REQUIRE_SHARED_ROM("TST8080.COM");
    copySharedRom("TST8080.COM", tst);
    Result r = run("-t");
    EXPECT_TRUE(r.out.starts_with(banners + "1536 bytes loaded into memory\n"));
    // Untraced, the message is the last output. With -d the trace line of the final jump follows
    // it, so the traced run searches for the text instead.
    EXPECT_TRUE(r.out.ends_with(" CPU IS OPERATIONAL")) << r.out;
    EXPECT_EQ(r.status, 0);

    Result traced = run("-t -d");
    EXPECT_EQ(traced.status, 0);
    EXPECT_NE(traced.out.find(" CPU IS OPERATIONAL"), std::string::npos);
    EXPECT_TRUE(traced.out.ends_with("JMP 00   \n")) << "the jump to 0 is the last line";
    // Operand bytes are traced in memory order, low byte first: B2 and 1 make the target 1B2.
    EXPECT_NE(traced.out.find("  100  C3   B2   1    JMP 1B2  \n"), std::string::npos);
}

TEST_F(Program, RealCpudiag) {
    REQUIRE_SHARED_ROM("cpudiag.bin");
    copySharedRom("cpudiag.bin", diag);
    Result r = run("-c");
    EXPECT_EQ(r.out, banners + "1453 bytes loaded into memory\nSuccess!\n");
    EXPECT_EQ(r.status, 3);

    Result traced = run("-d -c");
    EXPECT_EQ(traced.status, 3);
    // PCHL at 0x0688 is the last instruction traced; the verdict follows without a trace line for
    // the address it jumps to.
    EXPECT_TRUE(traced.out.ends_with("  688  E9             PCHL     \nSuccess!\n"));
}

}  // namespace
