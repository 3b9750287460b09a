// TROVATST.COM under DOSBox and on our machine: the overlay loaded by Load
// Overlay, started, asked for presence, a drive value and two sectors of a
// hard-disk image, and stopped. Both must print the same reference lines.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/dos_program.h"
#include "support/dosbox.h"

namespace hv {
namespace {

namespace fs = std::filesystem;

constexpr unsigned kCylinders = 306;  // DOSBox takes a smaller image for a diskette
constexpr unsigned kHeads = 4;
constexpr unsigned kSectors = 17;

std::string ExpectedLines() {
  char presence[8];
  std::snprintf(presence, sizeof presence, "%04X", unsigned(HV_TROVA_PRESENCE));
  return std::string("load CF=0 \r\n") +
         "header found, start segment +000003\r\n"
         "started: TROVA disk services loaded.\r\n"
         "presence CF=0 " + presence + "\r\n" +
         "value 80h CF=0 12345678\r\n"
         "read sectors 1-2 CF=0 00 530100211122530200210000\r\n"
         "stopped, INT 13h restored\r\n";
}

// Each sector starts with 'S', its number and '!'; sector 1 ends in 11h 22h.
void WriteDiskImage(const fs::path& path) {
  std::ofstream out(path, std::ios::binary);
  for (int s = 0; s < 4; ++s) {
    char sector[512] = {};
    sector[0] = 'S';
    sector[1] = char(s);
    sector[3] = '!';
    if (s == 0) sector[510] = 0x55, sector[511] = char(0xAA);
    if (s == 1) sector[510] = 0x11, sector[511] = 0x22;
    out.write(sector, sizeof sector);
  }
  out.close();
  fs::resize_file(path, uintmax_t(kCylinders) * kHeads * kSectors * 512);
}

// A drive C: with the overlay for each machine, and the hard-disk image.
class OverlayProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::path(::testing::TempDir()) / ("hv_trovatst_" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
    WriteDiskImage(root / "disk.img");
  }
  void TearDown() override { fs::remove_all(root); }

  test::DosProgramSetup setup(const std::string& drive) {
    fs::create_directories(root / drive);
    fs::copy_file(fs::path(HVPREP_BUILD_PRODUCT_DIR) / "TROVA.OVL", root / drive / "TROVA.OVL");
    test::DosProgramSetup result;
    result.programName = "TROVATST.COM";
    result.driveC = (root / drive).string();
    result.disks.push_back(host::DiskMapping{0x80, (root / "disk.img").string(), kCylinders, kHeads, kSectors});
    return result;
  }

  const std::string program = std::string(HVPREP_TEST_ASM_DIR) + "/trovatst.bin";
  fs::path root;
};

TEST_F(OverlayProgramTest, PrintsTheReferenceLinesUnderDosbox) {
  if (const std::string why = test::DosboxUnavailable(); !why.empty()) GTEST_SKIP() << why;
  const auto outcome = test::RunUnderDosbox(program, setup("dosbox"));
  ASSERT_TRUE(outcome.ran) << outcome.error;
  EXPECT_EQ(outcome.output, ExpectedLines());
}

TEST_F(OverlayProgramTest, PrintsTheReferenceLinesOnOurMachine) {
  const auto outcome = test::RunOnMachine(program, setup("ours"));
  ASSERT_TRUE(outcome.ran) << outcome.error;
  EXPECT_EQ(outcome.exitCode, 0);
  EXPECT_EQ(outcome.output, ExpectedLines());
}

}  // namespace
}  // namespace hv
