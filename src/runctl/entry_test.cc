#include "runctl/entry.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "config/run_state.h"
#include "dosapi/dos.h"
#include "doslib/dos_memory.h"
#include "support/program_drive.h"
#include "support/program_machine.h"

namespace hv {
namespace {

using test::ProgramMachine;

const std::string kBanner = "\nHVPREP  Halvik Device Driver configuration utility  Version 1.00\n";
const std::string kHelpEnd = "\n\nRun HV/H for more information on HVPREP.";

// Starts the program anew as DOS starts it from programPath with the given
// arguments; what the test sets up in memory comes after this.
void StartAs(ProgramMachine& pc, const std::string& programPath, const std::vector<std::string>& args) {
  std::string tail;
  for (const auto& a : args) tail += " " + a;
  pc.dos().startProgram(programPath, tail, ProgramMachine::kDataBytes);
  ResetStaticFar();
}

int RunEntry(ProgramMachine& pc, const std::string& programPath, const std::vector<std::string>& args) {
  StartAs(pc, programPath, args);
  return HvprepMain();
}

struct ScanCase {
  std::vector<std::string> args;
  bool valid;
  char targetDrive;
  char pathLetter;  // first character of configPath, backupPath and rootPath
  const char* flags;  // the set switches, in UQRFX order
};

void PrintTo(const ScanCase& c, std::ostream* os) {
  for (const auto& a : c.args) *os << a << ' ';
}

std::string SetFlags(const RunOptions& o) {
  std::string flags;
  if (o.unconditional) flags += 'U';
  if (o.quiet) flags += 'Q';
  if (o.removeDrivers) flags += 'R';
  if (o.allowFloppyRemove) flags += 'F';
  if (o.skipOverlay) flags += 'X';
  return flags;
}

class ArgumentScanTest : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ArgumentScanTest, FillsRunOptionsAndMarksInvalidItems) {
  const ScanCase& c = GetParam();
  ProgramMachine pc(true);
  RunEntry(pc, "C:\\HV\\HVPREP.EXE", c.args);
  const RunState& s = State();
  EXPECT_EQ(s.options.targetDrive, c.targetDrive);
  EXPECT_EQ(s.configPath[0], c.pathLetter);
  EXPECT_EQ(s.backupPath[0], c.pathLetter);
  EXPECT_EQ(s.rootPath[0], c.pathLetter);
  EXPECT_EQ(SetFlags(s.options), c.flags);
  const bool helpPrinted = pc.output().find(kHelpEnd) != std::string::npos;
  if (!s.options.quiet && c.targetDrive > 'B') {
    EXPECT_EQ(helpPrinted, !c.valid);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, ArgumentScanTest,
    ::testing::Values(ScanCase{{}, true, 'C', 'C', ""}, ScanCase{{"d:"}, true, 'D', 'D', ""},
                      ScanCase{{"/u"}, true, 'C', 'C', "U"}, ScanCase{{"C:/U/X"}, true, 'C', 'C', "UX"},
                      ScanCase{{"e:", "/x", "/q"}, true, 'E', 'E', "QX"},
                      // the last drive given counts
                      ScanCase{{"D:", "E:"}, true, 'E', 'E', ""},
                      // R after /U is taken for a drive without its colon
                      ScanCase{{"/UR"}, false, 'R', 'C', "U"}, ScanCase{{"D"}, false, 'D', 'C', ""},
                      ScanCase{{"/"}, false, 'C', 'C', ""}, ScanCase{{"/Z"}, false, 'C', 'C', ""},
                      ScanCase{{"C:\\"}, false, '\\', 'C', ""}, ScanCase{{"1:"}, false, ':', 'C', ""},
                      // a bad item does not stop the scan of the rest
                      ScanCase{{"/Z/U", "D:"}, false, 'D', 'D', "U"},
                      ScanCase{{"D:", "X", "/R"}, false, 'X', 'D', "R"},
                      ScanCase{{"/U/", "/X"}, false, 'C', 'C', "UX"},
                      ScanCase{{"//X"}, false, 'X', 'C', ""}));

TEST(EntryTest, ProgramDirIsCutAfterTheLastBackslashOrColon) {
  const std::pair<const char*, const char*> cases[] = {
      {"a:\\hv\\hvprep.exe", "A:\\HV\\"}, {"B:HVPREP.EXE", "B:"}, {"HVPREP.EXE", ""}, {"", ""}};
  for (const auto& [path, dir] : cases) {
    ProgramMachine pc(true);
    RunEntry(pc, path, {"/Z", "/Q"});
    EXPECT_STREQ(State().programDir, dir) << path;
  }
}

TEST(EntryTest, InvalidArgumentPrintsBannerThenHelpAndReturns0) {
  ProgramMachine pc(false);
  EXPECT_EQ(RunEntry(pc, "C:\\HVPREP.EXE", {"/Z"}), 0);
  const std::string& out = pc.output();
  ASSERT_EQ(out.substr(0, kBanner.size()), kBanner);
  EXPECT_EQ(out.substr(kBanner.size(), 70), "\nHVPREP ensures that a boot drive (or diskette) is configured with the");
  EXPECT_EQ(out.substr(out.size() - kHelpEnd.size()), kHelpEnd);
}

TEST(EntryTest, DisketteRulesComeBeforeTheHelp) {
  const std::string refusal = "\nRemove option not allowed on floppy diskettes\n";
  struct {
    std::vector<std::string> args;
    std::string output;
  } cases[] = {
      {{"A:", "/R"}, kBanner + refusal},
      {{"B", "/R"}, kBanner + refusal},  // B without a colon is still the target
      {{"B:", "/Q"}, ""},
      {{"B:", "/Q", "/Z"}, ""},
      {{"/Z", "/Q"}, ""},
  };
  for (const auto& c : cases) {
    ProgramMachine pc(false);
    EXPECT_EQ(RunEntry(pc, "C:\\HVPREP.EXE", c.args), 0);
    EXPECT_EQ(pc.output(), c.output) << c.args[0];
  }
}

TEST(EntryTest, SectorBufferLiesInOnePageAndIsReleasedAtTheEnd) {
  test::ProgramDrive pc;  // a whole run: the stages read and write C:
  pc.put("CONFIG.SYS", "BUFFERS=20\r\nFILES=30\r\n");
  // The installer opens the driver files beside the program, needed or not.
  pc.makeDirectory("HV");
  pc.put("HV/HVDRVR.BIN", "driver");
  pc.put("HV/TROVA.OVL", "overlay");
  StartAs(pc, "C:\\HV\\HVPREP.EXE", {"/X"});
  ASSERT_TRUE(pc.dos().arena().placeNextBlockAt(0x1FF0));
  EXPECT_EQ(HvprepMain(), 2);
  EXPECT_EQ(State().sectorBuffer, (FarPtr{0x0000, 0x2000}));
  // The buffer and the hole held below the boundary are free again, as one.
  EXPECT_EQ(AllocBlock(32), 0x1FF0);
}

TEST(EntryTest, NoSectorBufferEndsTheRunWithTheMemoryText) {
  ProgramMachine pc(false);  // started as C:\HVPREP.EXE, no arguments
  for (auto largest = pc.dos().arena().largestFree(); largest && *largest > 0;
       largest = pc.dos().arena().largestFree()) {
    ASSERT_NE(AllocBlock(*largest), kNoBlock);
  }
  EXPECT_EQ(HvprepMain(), 0);
  EXPECT_EQ(pc.output(), kBanner + "\nInsufficient memory to continue\n");
}

}  // namespace
}  // namespace hv
