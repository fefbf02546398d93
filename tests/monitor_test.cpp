// The monitor of --debug, driven as a user drives it: sessions of commands
// from a script file or piped standard input, on the diagnostics, small CP/M
// programs and the game. Its output is on standard error; standard output
// keeps exactly the program's own.
#include "support.hpp"

namespace {

class MonitorSession : public Program {
protected:
    void SetUp() override { REQUIRE_SHARED_ROM("TST8080.COM"); }
    // Runs the program with `arguments` and these monitor commands as a script.
    Result session(const std::string& arguments, const std::string& commands) {
        std::ofstream(tree_.path() / "commands.txt") << commands;
        return run(arguments + " --debug-script=commands.txt");
    }
    // Each text appears in the monitor's output, in this order.
    static void expectSaidInOrder(const std::string& err, const std::vector<const char*>& said, const std::string& name) {
        size_t at = 0;
        for (const char* text : said) {
            size_t found = err.find(text, at);
            EXPECT_NE(found, std::string::npos) << name << ": \"" << text << "\" not said (in order) in\n" << err;
            if (found != std::string::npos) at = found;
        }
    }
};

// CP/M programs that show one thing each (loaded at 0100).
const std::string printsThenCallsAgain = std::string(
    "\x0E\x09\x11\x10\x01\xCD\x05\x00"  // 0100 MVI C,9; LXI D,0110; CALL 5: prints "hi"
    "\x0E\x02\x1E\x41\xCD\x05\x00"      // 0108 MVI C,2; MVI E,'A'; CALL 5
    "\xC9"                              // 010F RET
    "hi$",
    19);
const std::string writesAByte = std::string(
    "\x21\x00\x20"  // 0100 LXI H,2000
    "\x00\x00"      // 0103 NOP; NOP
    "\x36\x42"      // 0105 MVI M,42: the write
    "\xCD\x0B\x01"  // 0107 CALL 010B
    "\xC9"          // 010A RET
    "\x3E\x07"      // 010B MVI A,7
    "\x3C"          // 010D INR A
    "\xC9",         // 010E RET
    15);

TEST_F(MonitorSession, ScriptedSessions) {
    copySharedRom("TST8080.COM", tst);
    writeRom("prints.com", printsThenCallsAgain);
    writeRom("writes.com", writesAByte);
    struct Case {
        const char* name;
        const char* arguments;
        const char* commands;
        std::vector<const char*> said;  // in standard error, in this order
    } cases[] = {
        {"a break at the BDOS entry of TST8080 shows C and DE", "-t", "break 5\ncontinue\nregs\nquit\n",
         {"breakpoint 1 at 0005", "=> A:0", "BC=0009 DE=0103", "SP=07B7  PC=0005"}},
        {"next steps over a CALL", "-t", "break 1B8\ncontinue\nnext\nquit\n",
         {"breakpoint 1 at 01B8", "CALL 14B", "next", "=> ", "SP:7BD   1BB  E6"}},
        {"a write watchpoint catches the instruction that writes", "--cpm=writes.com", "watch 2000 w\ncontinue\nregs\nquit\n",
         {"watchpoint 1 on 2000", "watchpoint 1: write to 2000: old 00, new 42", "PC=0107"}},
        {"a conditional break", "--cpm=prints.com", "break 5 if c==2\ncontinue\nregs\nquit\n",
         {"breakpoint 1 at 0005 if c==2", "BC=0002 DE=0141"}},
        {"registers after set", "--cpm=prints.com", "set hl=1234\nset cy=1\nset a = 7f\nregs\nquit\n",
         {"A=7F", "HL=1234", "CY=1"}},
        {"disassembly of known bytes", "--cpm=prints.com", "set mem 3000 3E 12 C3 00 01 CD 05 00 40 2A 34 12\ndis 3000 5\nquit\n",
         {"3000  3E 12       MVI A, 12", "3002  C3 00 01    JMP 0100", "3005  CD 05 00    CALL 0005", "<BDOS call>",
          "3008  40          MOV B, B", "3009  2A 34 12    LHLD 1234"}},
        {"finish runs until the subroutine returns", "--cpm=writes.com", "break 10B\ncontinue\nfinish\nregs\nquit\n",
         {"breakpoint 1 at 010B", "finish: returned", "A=08", "PC=010A"}},
        {"step shows each instruction", "--cpm=writes.com", "step 3\nquit\n",
         {"LXI H, 200\n", "NOP", "NOP", "=> ", "MVI M, 42"}},
        {"bad commands are one line each, and the session goes on", "--cpm=writes.com",
         "frobnicate\nx\nx 10000\nset q=1\nset a=100\nbreak 5 if zz==1\nwatch 10..8\nframe 3\ndelete 9\nregs\nquit\n",
         {"error: unknown command \"frobnicate\"", "error: expected: x ADDR [LEN]", "error: address 10000 is out of range",
          "error: unknown register \"q\"", "error: value 100 is out of range", "error: unknown register \"zz\"",
          "error: the range ends before it starts", "error: \"frame\" is for the game only",
          "error: no breakpoint or watchpoint number 9", "A=00"}},
    };
    for (const Case& c : cases) {
        Result r = session(c.arguments, c.commands);
        EXPECT_EQ(r.status, 0) << c.name << "\n" << r.err;
        expectSaidInOrder(r.err, c.said, c.name);
        EXPECT_TRUE(r.out.starts_with(banners)) << c.name;
        EXPECT_EQ(r.out.find("(tarvok)"), std::string::npos) << c.name << ": the monitor keeps off standard output";
    }
}

// A run that only continues writes exactly what the plain run writes, and
// ends with the same status.
TEST_F(MonitorSession, OnlyContinuingChangesNothingOnStandardOutput) {
    REQUIRE_SHARED_ROM("cpudiag.bin");
    copySharedRom("TST8080.COM", tst);
    copySharedRom("cpudiag.bin", diag);
    writeRom("prints.com", printsThenCallsAgain);
    for (const char* arguments : {"-t", "-c", "-t --exact", "--cpm=prints.com", "-t -d"}) {
        Result plain = run(arguments);
        Result debugged = session(arguments, "continue\n");
        EXPECT_EQ(debugged.out, plain.out) << arguments;
        EXPECT_EQ(debugged.status, plain.status) << arguments;
    }
    // Piped standard input carries the commands when there is no script.
    Result piped = run("-t --debug", "", "continue\n");
    EXPECT_EQ(piped.out, run("-t").out);
    EXPECT_NE(piped.err.find("(tarvok) continue"), std::string::npos) << piped.err;
    // A program that reads its console gets what comes while it runs; the
    // monitor, what comes while it is stopped: here, from one pipe.
    const std::string readsALine = std::string(
        "\x0E\x0A\x11\x00\x02\xCD\x05\x00"  // MVI C,10; LXI D,0200; CALL 5: reads a line
        "\xC9", 9) + std::string(0xF7, '\0') + "\x10";  // RET; the buffer at 0200 holds 16
    writeRom("reads.com", readsALine);
    Result shared = run("--cpm=reads.com --debug", "", "break 108\ncontinue\nhello\nx 200 8\ncontinue\n");
    EXPECT_EQ(shared.status, 0);
    EXPECT_NE(shared.err.find("0200  10 05 68 65 6C 6C 6F 00"), std::string::npos) << shared.err;
    EXPECT_EQ(shared.out, banners + std::to_string(readsALine.size()) + " bytes loaded into memory\nhello\r");
    // The end of the commands ends the session as quit does.
    Result ended = session("-t", "step\n");
    EXPECT_EQ(ended.status, 0);
    EXPECT_EQ(ended.out, banners + "1536 bytes loaded into memory\n");
}

TEST_F(MonitorSession, TheGameHeadless) {
    REQUIRE_SHARED_ROM("invaders.rom");
    copySharedRom("invaders.rom", game);
    Result r = session("--headless --stats",
                       "break 8\ncontinue\nsave inside.state\ndelete\nframe 10\nkeys C\nframe 2\nkeys none\nframe 20\n"
                       "screenshot shot.png\nsave at32.state\nquit\n");
    EXPECT_EQ(r.status, 0) << r.err;
    for (const char* text : {"breakpoint 1 at 0008", "=> A:", " 8    F5",
                             "error: the machine is inside frame 1; `frame` runs to its end, where save works", "frame 10 ended", "frame 12 ended", "frame 32 ended",
                             "picture of frame 32 written to shot.png", "state of frame 32 saved to at32.state"})
        EXPECT_NE(r.err.find(text), std::string::npos) << text << " in\n" << r.err;
    EXPECT_NE(r.err.find("tarvok: 32 frames"), std::string::npos) << "quit ends the run as closing it does";
    EXPECT_FALSE(slurp("shot.png").empty());
    // The state saved at frame 32, with the coin of frames 11-12, plays on as the plain run does.
    Result fromState = run("--headless --load-state=at32.state --frames=600 --screenshot=from.png");
    Result plain = run("--headless --keys=11-12:C --frames=600 --screenshot=plain.png");
    EXPECT_EQ(fromState.status + plain.status, 0);
    EXPECT_EQ(slurp("from.png"), slurp("plain.png"));
}

// The commands' edges, each on a CP/M program that shows it: PUSH's writes
// below SP, every instruction that reads M, finish over nested calls, the top
// of memory, a condition that differs, next over a one-byte RST, values too
// wide for a register, a dump that wraps.
TEST_F(MonitorSession, CommandsAtTheirEdges) {
    writeRom("push.com", std::string("\x01\x34\x12\xC5\xC1\xC9", 6));                      // LXI B,1234; PUSH B; POP B; RET
    writeRom("nested.com", std::string("\xCD\x04\x01\xC9\xCD\x09\x01\x3C\xC9\x3E\x07\xC9", 12));  // CALL 104; RET; 104: CALL 109; INR A; RET; 109: MVI A,7; RET
    writeRom("loop.com", std::string("\x06\x03\x05\xC2\x02\x01\xC9", 7));                  // MVI B,3; DCR B; JNZ 102; RET
    writeRom("restart.com", std::string("\xCF\x3C\xC9", 3));                               // RST 1; INR A; RET
    struct Case {
        const char* name;
        const char* arguments;
        const char* commands;
        std::vector<const char*> said;
    } cases[] = {
        {"PUSH writes SP-1", "--cpm=push.com", "set sp=3000\nwatch 2FFF w\ncontinue\nquit\n",
         {"watchpoint 1: write to 2FFF: old 00, new 12", "=> ", " 104  C1"}},
        {"PUSH writes SP-2", "--cpm=push.com", "set sp=3000\nwatch 2FFE w\ncontinue\nquit\n",
         {"watchpoint 1: write to 2FFE: old 00, new 34", "=> ", " 104  C1"}},
        {"finish returns from the current subroutine over the calls it makes", "--cpm=nested.com",
         "break 104\ncontinue\nfinish\nregs\nquit\n", {"breakpoint 1 at 0104", "finish: returned", "A=08", "PC=0103"}},
        {"set mem ending at the top of memory", "--cpm=push.com", "set mem FFFF 12\nx FFFF 1\nset mem FFFF 12 34\nquit\n",
         {"FFFF  12 ", "error: the bytes run past the top of memory"}},
        {"a break while a register differs", "--cpm=loop.com", "break 103 if b!=2\ncontinue\nregs\ncontinue\nregs\nquit\n",
         {"breakpoint 1 at 0103 if b!=2", "B=01", "B=00"}},
        {"next over a one-byte RST stops where it returns", "--cpm=restart.com --exact",
         "set mem 8 3E 05 C9\nnext\nregs\nquit\n", {"next", "A=05", "PC=0101"}},
        {"a value too wide for an 8-bit register", "--cpm=push.com", "set l=1FF\nset hl=10000\nregs\nquit\n",
         {"error: value 1FF is out of range (at most $00FF)", "error: value 10000 is out of range", "HL=0000"}},
        {"x wraps past FFFF as disassemble does; too large a count is out of range", "--cpm=push.com",
         "set mem FFFE AA BB\nx FFFE 3\nx 0 99999999999\nx 0 65537\nquit\n",
         {"FFFE  AA BB C3 ", "error: count 99999999999 is out of range", "error: count 65537 is out of range"}},
        // 2**64 + 1 and 2**64 would wrap to 1 and 0 in 64 bits: refused, never taken as those.
        {"numbers too large for 64 bits are out of range", "--cpm=push.com",
         "x 0 18446744073709551617\nx 0 $10000000000000001\nx 10000000000000000 1\nset hl=10000000000000001\nregs\nquit\n",
         {"error: count 18446744073709551617 is out of range (at most 65536)",
          "error: count $10000000000000001 is out of range (at most 65536)",
          "error: address 10000000000000000 is out of range (at most $FFFF)",
          "error: value 10000000000000001 is out of range (at most $FFFF)", "HL=0000"}},
    };
    for (const Case& c : cases) {
        Result r = session(c.arguments, c.commands);
        EXPECT_EQ(r.status, 0) << c.name << "\n" << r.err;
        expectSaidInOrder(r.err, c.said, c.name);
    }
    Result conditional = session("--cpm=loop.com", "break 103 if b!=2\ncontinue\nregs\nquit\n");
    EXPECT_EQ(conditional.err.find("B=02"), std::string::npos) << "no stop while B is 2:\n" << conditional.err;
}

// A read watchpoint on (HL) stops after every instruction that reads M.
TEST_F(MonitorSession, ReadWatchpointsSeeEveryReadOfM) {
    for (uint8_t op : {0x86, 0x8E, 0x96, 0x9E, 0xA6, 0xAE, 0xB6, 0xBE,   // ADD ADC SUB SBB ANA XRA ORA CMP M
                       0x46, 0x4E, 0x56, 0x5E, 0x66, 0x6E, 0x7E,         // MOV r,M
                       0x34, 0x35}) {                                    // INR M, DCR M
        writeRom("reads.com", std::string("\x21\x00\x20", 3) + static_cast<char>(op) + std::string("\x00\xC9", 2));
        Result r = session("--cpm=reads.com", "watch 2000 r\ncontinue\nregs\nquit\n");
        EXPECT_NE(r.err.find("watchpoint 1: read of 2000"), std::string::npos) << "opcode " << int{op} << "\n" << r.err;
        EXPECT_NE(r.err.find("PC=0104"), std::string::npos) << "opcode " << int{op} << ": stopped after it\n" << r.err;
    }
}

}  // namespace
