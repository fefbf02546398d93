// The CP/M programs of ../shared/cpm on a folder drive: every lolos test's
// result on CP/M 2.2, the ASM -> LOAD -> DUMP round trip and STAT.
#include "cpm_support.hpp"

namespace {

struct LolosCase {
    const char* program;
    const char* expected;  // what CP/M 2.2 prints at the end
};

class Lolos : public CpmMachine, public ::testing::WithParamInterface<LolosCase> {};

TEST_P(Lolos, EndsAsOnCpm22) {
    const LolosCase& c = GetParam();
    std::string file = std::string("lolos/") + c.program + ".COM";
    REQUIRE_SHARED_CPM(file);
    install(file, std::string(c.program) + ".COM");
    writeHostFile(drive_ / "HELLO.COM", std::string(300, '\x76'));  // TOPEN opens it
    type("");
    std::string text = runCommand(c.program);
    EXPECT_NE(text.find(c.expected), std::string::npos) << c.program << " printed:\n" << text;
    EXPECT_EQ(text.find("FAIL"), std::string::npos) << c.program << " printed:\n" << text;
}

const LolosCase lolosCases[] = {
    {"TSEQIO", "PASS"}, {"TRANDOM", "PASS"}, {"TSEARCH", "PASS"}, {"TRENAME", "PASS"}, {"TDELETE", "PASS"},
    {"TMAKE", "PASS"},  {"TOPEN", "PASS"},   {"BIGFILE", "PASS"}, {"TATTRIB", "PASS"}, {"FILEIO", "PASS"},
    {"TDMA", "PASS"},   {"TVERSION", "PASS"},
};
INSTANTIATE_TEST_SUITE_P(Programs, Lolos, ::testing::ValuesIn(lolosCases),
                         [](const auto& info) { return std::string(info.param.program); });

// TUSER's own verdicts expect a BDOS that masks the user to 0-15 and resets
// it on function 13; CP/M 2.2 does neither, and prints this.
TEST_F(CpmMachine, TuserSummaryIsCpm22s) {
    REQUIRE_SHARED_CPM("lolos/TUSER.COM");
    install("lolos/TUSER.COM", "TUSER.COM");
    type("");
    std::string text = runCommand("TUSER");
    EXPECT_NE(text.find("Summary: 05 of 07 tests"), std::string::npos) << text;
}

}  // namespace

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// ASM assembles DUMP.ASM (4,163 bytes: its last record partial), LOAD makes
// DUMP.COM of the HEX file, and DUMP.COM runs: what CP/M 2.2 prints and writes.
TEST_F(CpmMachine, AsmLoadDumpRoundTrip) {
    REQUIRE_SHARED_CPM("ASM.COM");
    REQUIRE_SHARED_CPM("LOAD.COM");
    REQUIRE_SHARED_CPM("DUMP.ASM");
    install("ASM.COM", "ASM.COM");
    install("LOAD.COM", "LOAD.COM");
    install("DUMP.ASM", "dump.asm");  // a lower-case host name: CP/M sees DUMP.ASM
    // The console stays open and empty: DUMP stops at the first key it sees.

    std::string assembled = runCommand("ASM", "DUMP");
    for (const char* line : {"CP/M ASSEMBLER - VER 2.0", "0257", "001H USE FACTOR", "END OF ASSEMBLY"})
        EXPECT_TRUE(contains(assembled, line)) << line << " missing from:\n" << assembled;
    EXPECT_TRUE(std::filesystem::exists(drive_ / "DUMP.PRN"));
    ASSERT_TRUE(std::filesystem::exists(drive_ / "DUMP.HEX"));
    EXPECT_EQ(std::filesystem::file_size(drive_ / "DUMP.HEX") % 128, 0u);

    std::string loaded = runCommand("LOAD", "DUMP");
    for (const char* line : {"FIRST ADDRESS 0100", "LAST  ADDRESS 0212", "BYTES READ    0113", "RECORDS WRITTEN 03"})
        EXPECT_TRUE(contains(loaded, line)) << line << " missing from:\n" << loaded;
    std::string com = readHostFile(drive_ / "DUMP.COM");
    ASSERT_EQ(com.size(), 384u);
    const uint8_t start[] = {0x21, 0x00, 0x00, 0x39, 0x22, 0x15, 0x02, 0x31, 0x57, 0x02, 0xCD, 0xC1, 0x01, 0xFE, 0xFF, 0xC2};
    EXPECT_EQ(com.substr(0, 16), std::string(reinterpret_cast<const char*>(start), 16));

    // The new DUMP.COM dumps a file of bytes 00 to 7F.
    std::string bytes;
    for (int i = 0; i < 128; ++i) bytes += static_cast<char>(i);
    writeHostFile(drive_ / "BYTES.DAT", bytes);
    std::string dumped = runCommand("DUMP", "BYTES.DAT");
    EXPECT_TRUE(contains(dumped, "0000 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F")) << dumped;
    EXPECT_TRUE(contains(dumped, "0070 70 71 72 73 74 75 76 77 78 79 7A 7B 7C 7D 7E 7F")) << dumped;
}

// STAT reads the directory, the allocation vector and the disk parameter
// block: DUMP.ASM's 4,163 bytes are 33 records in 1 extent, R/W.
TEST_F(CpmMachine, StatShowsRecordsExtentsAndAccess) {
    REQUIRE_SHARED_CPM("STAT.COM");
    REQUIRE_SHARED_CPM("DUMP.ASM");
    install("STAT.COM", "STAT.COM");
    install("DUMP.ASM", "DUMP.ASM");
    type("");
    std::string text = runCommand("STAT", "DUMP.*");
    EXPECT_TRUE(contains(text, "Recs")) << text;
    std::istringstream lines(text);
    std::string line;
    bool found = false;
    while (std::getline(lines, line)) {
        if (!contains(line, "DUMP.ASM")) continue;
        found = true;
        std::istringstream fields(line);
        std::string records, kilobytes, extents, access;
        fields >> records >> kilobytes >> extents >> access;
        EXPECT_EQ(records, "33") << line;
        EXPECT_EQ(extents, "1") << line;
        EXPECT_EQ(access, "R/W") << line;
    }
    EXPECT_TRUE(found) << text;
    std::string free = runCommand("STAT");
    EXPECT_TRUE(contains(free, "Bytes Remaining On A:") || contains(free, "R/W, Space:")) << free;
}

}  // namespace
