// The hvprep command rewriting CONFIG.SYS: a /U run on the worked example
// (with the driver files copied), then /R runs (with the driver files
// removed) until nothing more is to be done.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/host_tree.h"
#include "support/hvprep_run.h"
#include "support/temp_directory.h"

namespace hv {
namespace {

namespace fs = std::filesystem;

const std::string kBanner = "\nHVPREP  Halvik Device Driver configuration utility  Version 1.00\n";
const std::string kBlanks(78, ' ');
const std::string kCompleted =
    "\n\nHVPREP has successfully completed.  For more information run HV/H\n"
    "and refer to the section on THE HVPREP UTILITY.";
const std::string kReboot = "\nDue to changes made, you should now reboot by pressing CTRL-ALT-DEL.";
// The expected text has the prompt echoed with the answer Y, then "\r", 78 blanks and "\r" to wipe
// that line, and then the progress line written over it.
const std::string kModified =
    "\nReady to modify C:\\CONFIG.SYS? (Y/N) Y\r" + kBlanks + "\rModifying C:\\CONFIG.SYS... done";
const std::string kCopied = "\n\nReady to copy HVDRVR.BIN? (Y/N) Y\r" + kBlanks +
                             "\rCopying A:\\HVDRVR.BIN... reading... writing... done"
                             "\n\nReady to copy TROVA.OVL? (Y/N) Y\r" +
                             kBlanks + "\rCopying A:\\TROVA.OVL... reading... writing... done";
const std::string kDriverFilesRemoved = "\n\nReady to remove C:\\HVDRVR.BIN? (Y/N) Y\r" + kBlanks +
                                        "\rRemoving C:\\HVDRVR.BIN... done"
                                        "\n\nReady to remove C:\\TROVA.OVL? (Y/N) Y\r" +
                                        kBlanks + "\rRemoving C:\\TROVA.OVL... done";
// kOld already holds a DEVICE=C:\HVDRVR.BIN line, so the install has to remark out that line as
// well as add its own.
const std::string kOld =
    "FILES=20\r\nDEVICE=C:\\DOS\\HIMEM.SYS\r\nDEVICE=C:\\HVDRVR.BIN\r\nDEVICE=C:\\DOS\\EMM386.EXE\r\n"
    "DEVICE=C:\\MOUSE.SYS\r\n";
const std::string kInstalled =
    "BUFFERS=25\r\nFILES=20\r\nDEVICE=C:\\DOS\\HIMEM.SYS\r\nREM DEVICE=C:\\HVDRVR.BIN\r\n"
    "DEVICE=C:\\DOS\\EMM386.EXE\r\nDEVICE=HVDRVR.BIN\r\nDEVICE=C:\\MOUSE.SYS\r\n";
// kRemoved differs from kInstalled only in the REM before DEVICE=HVDRVR.BIN; BUFFERS=25 and the
// earlier REM stay.
const std::string kRemoved =
    "BUFFERS=25\r\nFILES=20\r\nDEVICE=C:\\DOS\\HIMEM.SYS\r\nREM DEVICE=C:\\HVDRVR.BIN\r\n"
    "DEVICE=C:\\DOS\\EMM386.EXE\r\nREM DEVICE=HVDRVR.BIN\r\nDEVICE=C:\\MOUSE.SYS\r\n";

class HvprepConfigTest : public ::testing::Test {
 protected:
  // The scratch tree is wiped first, so files left by an earlier run that was cut short cannot
  // change what these runs see.
  void SetUp() override {
    root_ = test::ScratchPath("hvprep_config");
    fs::remove_all(root_);
    for (const char* d : {"a", "c"}) fs::create_directories(root_ / d);
    std::ofstream(root_ / "c" / "CONFIG.SYS", std::ios::binary) << kOld;
    std::ofstream(root_ / "a" / "HVPREP.QTX", std::ios::binary) << "HIMEM.SYS\r\nEMM386.EXE\r\n";
    for (const char* file : {"TROVA.OVL", "HVDRVR.BIN"}) {
      fs::copy_file(fs::path(HVPREP_BUILD_PRODUCT_DIR) / file, root_ / "a" / file);
    }
  }
  void TearDown() override { fs::remove_all(root_); }

  // The three y keys answer the three prompts of a run: the CONFIG.SYS change and the two copies,
  // or the two removals. Every run passes /X, and no expected output here has the overlay's
  // "loaded" line.
  test::HvprepResult Run(const std::string& option) {
    return test::RunHvprepCommand({"--drive", "A=" + (root_ / "a").string(), "--drive",
                                   "C=" + (root_ / "c").string(), "--program", "A:\\HVPREP.EXE", "--keys", "y,y,y",
                                   "--", option, "/X"},
                                  root_.string());
  }
  std::string Config() const { return test::ReadHostFile(root_ / "c" / "CONFIG.SYS"); }
  std::string Backup() const { return test::ReadHostFile(root_ / "c" / "CONFIG.BAK"); }

  fs::path root_;
};

// The three runs share one tree in order, and each one starts from what the run before it left.
TEST_F(HvprepConfigTest, InstallThenRemoveThenNothingToDo) {
  auto result = Run("/U");
  EXPECT_EQ(result.out, kBanner + kModified + kCopied + kCompleted + kReboot);
  // Status 3 is a completed run that changed CONFIG.SYS or a driver file.
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(Config(), kInstalled);
  EXPECT_EQ(Backup(), kOld);

  EXPECT_TRUE(fs::exists(root_ / "c" / "HVDRVR.BIN"));

  result = Run("/R");
  EXPECT_EQ(result.out, kBanner + kModified + kDriverFilesRemoved + kCompleted + kReboot);
  EXPECT_FALSE(fs::exists(root_ / "c" / "HVDRVR.BIN"));
  EXPECT_FALSE(fs::exists(root_ / "c" / "TROVA.OVL"));
  EXPECT_EQ(Config(), kRemoved);
  // Each rewrite turns the file it replaces into CONFIG.BAK, so after /R the backup is the
  // installed text, not kOld.
  EXPECT_EQ(Backup(), kInstalled);

  // The time stamp is taken so the third run can be shown not to rewrite CONFIG.SYS at all.
  const auto stamp = fs::last_write_time(root_ / "c" / "CONFIG.SYS");
  result = Run("/R");
  EXPECT_EQ(result.out, kBanner + "\nC:\\CONFIG.SYS is OK" + kCompleted);
  // Status 2 is a completed run that had nothing to change.
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(Config(), kRemoved);
  EXPECT_EQ(Backup(), kInstalled);
  EXPECT_EQ(fs::last_write_time(root_ / "c" / "CONFIG.SYS"), stamp);
}

}  // namespace
}  // namespace hv
