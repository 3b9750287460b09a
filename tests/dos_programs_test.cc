// DOS test programs run on our virtual PC and under dosbox: what any DOS and
// BIOS must agree on has to come out the same on both.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/dos_program.h"
#include "support/dosbox.h"
#include "support/temp_directory.h"

namespace hv {
namespace {

namespace fs = std::filesystem;

// Large enough that dosbox takes it for a hard disk.
constexpr unsigned kCylinders = 100, kHeads = 4, kSectors = 17;

std::string TestProgram(const std::string& name) { return std::string(HVPREP_TEST_ASM_DIR) + "/" + name + ".bin"; }

// What DOSAGREE.COM prints on a PC: checked against dosbox when it is there.
const std::vector<std::string> kAgreedLines = {
    "13h 08h 80h: CF=0 AH=00 CX=6311 DX=0301",
    "13h 02h 80h: CF=0 AH=00 bytes=00 00",
    "13h 02h 80h: CF=0 AH=00 bytes=6A 6A",
    "13h 02h 80h: CF=0 AH=00 bytes=8F 8F",
    "4Ah shrink own block: CF=0",
    "48h A 10h: CF=0 PSP+0101",
    "48h B 20h: CF=0 PSP+0112",
    "A owner-PSP=0000",
    "49h A: CF=0",
    "48h C 8: CF=0 PSP+0101",
    "4Ah C to 10h: CF=0",
    "4Ah C to 11h: CF=1 AX=0008 BX=0010",
    "49h B+1: CF=1 AX=0009",
    "48h D 30h after freeing: CF=0 PSP+0101",
    "35h 60h after 25h: PSP+0000:02A8 INT 60h AX=6060",
    "3Ch DOSAGREE.TMP: CF=0 AX=0005",
    "40h file: CF=0 AX=000A",
    "3Eh: CF=0",
    "3Eh again: CF=1 AX=0006",
    "3Dh: CF=0 AX=0005",
    "3Fh: CF=0 AX=000A line one",
    "3Fh at end: CF=0 AX=0000",
    "41h: CF=0",
    "3Dh after 41h: CF=1 AX=0002",
};

class DosProgramsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = test::ScratchPath("dos_programs_" +
                              std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    writeDisk(root_ / "disk80.img");
  }
  void TearDown() override { fs::remove_all(root_); }

  // Every sector holds the low byte of its LBA.
  void writeDisk(const fs::path& path) {
    std::ofstream out(path, std::ios::binary);
    for (unsigned lba = 0; lba < kCylinders * kHeads * kSectors; ++lba) {
      const std::string sector(512, char(lba & 0xFF));
      out << sector;
    }
  }

  // A fresh C: for each run, so that both machines start alike.
  test::DosProgramSetup setup(const std::string& drive, const std::string& program = "DOSAGREE.COM") {
    test::DosProgramSetup result;
    result.programName = program;
    result.driveC = (root_ / drive).string();
    fs::create_directories(result.driveC);
    result.disks.push_back(host::DiskMapping{0x80, (root_ / "disk80.img").string(), kCylinders, kHeads, kSectors});
    return result;
  }

  fs::path root_;
};

TEST_F(DosProgramsTest, DiskMemoryVectorAndFileServicesGiveWhatAPcGives) {
  const auto outcome = test::RunOnMachine(TestProgram("dos_agree"), setup("c"));
  ASSERT_TRUE(outcome.ran) << outcome.error << "\n" << outcome.output;
  EXPECT_EQ(outcome.exitCode, 0x2A);
  EXPECT_EQ(test::OutputLines(outcome.output), kAgreedLines);
  EXPECT_TRUE(fs::is_empty(root_ / "c"));
}

TEST_F(DosProgramsTest, DiskMemoryVectorAndFileServicesAgreeWithDosbox) {
  if (const std::string why = test::DosboxUnavailable(); !why.empty()) GTEST_SKIP() << why;
  const auto ours = test::RunOnMachine(TestProgram("dos_agree"), setup("ours"));
  const auto theirs = test::RunUnderDosbox(TestProgram("dos_agree"), setup("dosbox"));
  ASSERT_TRUE(ours.ran) << ours.error;
  ASSERT_TRUE(theirs.ran) << theirs.error;
  EXPECT_EQ(test::OutputLines(ours.output), test::OutputLines(theirs.output));
  EXPECT_TRUE(fs::is_empty(root_ / "dosbox"));
}

TEST_F(DosProgramsTest, ExeIsLoadedAndRelocatedAsDosboxLoadsIt) {
  if (const std::string why = test::DosboxUnavailable(); !why.empty()) GTEST_SKIP() << why;
  const auto ours = test::RunOnMachine(TestProgram("program_exe"), setup("ours", "PEXE.EXE"));
  const auto theirs = test::RunUnderDosbox(TestProgram("program_exe"), setup("dosbox", "PEXE.EXE"));
  ASSERT_TRUE(ours.ran) << ours.error;
  ASSERT_TRUE(theirs.ran) << theirs.error;
  EXPECT_EQ(ours.output, theirs.output);
}

}  // namespace
}  // namespace hv
