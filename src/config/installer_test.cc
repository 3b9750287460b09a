// The installer on a drive in memory, where the run state can be
// set up directly: stamps that no host file can carry, backup names in a
// dotted directory, and paths too long for their buffers.
#include "config/installer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "config/run_state.h"
#include "doslib/console.h"
#include "support/program_drive.h"

namespace hv {
namespace {

const std::string kBlanks(78, ' ');

void SetText(char* field, size_t size, const std::string& text) {
  ASSERT_LT(text.size(), size);
  std::memcpy(field, text.c_str(), text.size() + 1);
}

void Require() {
  State().requiredCount = 0;
  State().requiredDrivers[State().requiredCount++] = LineRef{nullptr, kDriverFileName, 0};
  State().requiredDrivers[State().requiredCount++] = LineRef{nullptr, kOverlayFileName, 0};
}

class InstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pc.makeDirectory("SRC");
    pc.put("SRC/HVDRVR.BIN", "new driver");
    SetText(State().programDir, sizeof State().programDir, "C:\\SRC\\");
  }
  std::string Output() {
    FlushConsole();
    return pc.output();
  }
  test::ProgramDrive pc;
};

TEST_F(InstallerTest, CopyWithStampsOfZeroIsNeverRemoved) {
  pc.put("HVDRVR.BIN", "installed");
  // Not required, and DriverFileInfo holds 0 and 0 for the copy.
  EXPECT_EQ(InstallDriverFile(kDriverFileName), 0);
  EXPECT_EQ(Output(), "");
  EXPECT_EQ(pc.get("HVDRVR.BIN"), "installed");
}

TEST_F(InstallerTest, BackupTakesTheExtensionOfTheFileNameOnly) {
  pc.makeDirectory("HV.V2");
  pc.put("HV.V2/HVDRVR.BIN", "old driver");
  pc.put("HV.BAK", "someone else's");
  SetText(State().rootPath, sizeof State().rootPath, "C:\\HV.V2\\");
  Require();
  State().options.unconditional = true;
  EXPECT_EQ(CopyDriverFile(kDriverFileName), 0);
  EXPECT_EQ(pc.get("HV.V2/HVDRVR.BIN"), "new driver");
  EXPECT_EQ(pc.get("HV.V2/HVDRVR.BAK"), "old driver");
  EXPECT_EQ(pc.get("HV.BAK"), "someone else's");
}

// Eight directories of eight letters: C:\ABCDEFGH\...\HVDRVR.BIN is 85
// characters, more than the 83 of the source path's buffer.
TEST_F(InstallerTest, SourcePathTooLongForItsBufferDoesNotOpen) {
  std::string dir = "C:\\";
  for (int i = 0; i < 8; ++i) dir += "ABCDEFGH\\";
  pc.put(dir.substr(3) + "HVDRVR.BIN", "driver");
  SetText(State().programDir, sizeof State().programDir, dir);
  pc.keys("esc");
  EXPECT_EQ(OpenDriverSource(kDriverFileName), 0);
  const std::string cut = (dir + "HVDRVR.BIN").substr(0, 82);
  EXPECT_EQ(Output(),
            "\nPlease insert your Halvik diskette in drive A: \nPress any key to continue...    (ESC aborts)\r" +
                kBlanks + "\rBad or missing " + cut);
}

TEST_F(InstallerTest, TargetPathTooLongForItsBufferIsNotCreated) {
  const std::string root = "C:\\" + std::string(120, 'D') + "\\";
  SetText(State().rootPath, sizeof State().rootPath, root);
  State().options.unconditional = true;
  EXPECT_EQ(CopyDriverFile(kDriverFileName), 1);
  const std::string output = Output();
  EXPECT_NE(output.find("\nError creating " + (root + "HVDRVR.BIN").substr(0, 131)), std::string::npos) << output;
  EXPECT_EQ(State().exitStatus, 1);
}

// Sizes whose copy block is small or none: the block, where there is one,
// holds what the read moves, and a count that wraps to 0 just under a MiB
// asks for no memory at all. The memory chain is intact after each.
TEST_F(InstallerTest, CopyBlockHoldsWhatTheReadMovesOrThereIsNone) {
  constexpr uint32_t kMiB = 1024 * 1024;
  const struct {
    uint32_t size;
    const char* failure;
  } cases[] = {
      {kMiB - 16, "\n\nInsufficient memory to continue\n"},
      {kMiB - 2, "\n\nInsufficient memory to continue\n"},
      {3 * kMiB - 1, "\n\nInsufficient memory to continue\n"},
      {kMiB, "writing... \nError writing C:\\HVDRVR.BIN"},
      {kMiB + 100, "writing... \nError writing C:\\HVDRVR.BIN"},
      {2 * kMiB + 65534, "writing... \nError writing C:\\HVDRVR.BIN"},
  };
  State().options.unconditional = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    pc.put("SRC/HVDRVR.BIN", std::string(c.size, 'x'));
    pc.put("HVDRVR.BIN", "installed");
    const size_t start = Output().size();
    EXPECT_EQ(CopyDriverFile(kDriverFileName), 1);
    const std::string output = Output().substr(start);
    EXPECT_TRUE(output.ends_with(c.failure)) << output;
    EXPECT_EQ(pc.get("HVDRVR.BIN"), "installed");
    EXPECT_TRUE(pc.dos().arena().largestFree().has_value()) << "the memory chain is intact";
  }
}

}  // namespace
}  // namespace hv
