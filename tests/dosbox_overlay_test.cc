// TROVATST.COM under DOSBox and on our machine: the overlay loaded by Load
// Overlay, started, asked for presence, a drive value and two sectors of a
// hard-disk image, and stopped. Both must print the same reference lines.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "machine/bios/disk.h"
#include "machine/dos/dos.h"
#include "machine/dos/file_services.h"
#include "machine/machine.h"
#include "support/dos_program_runner.h"
#include "support/guest_code.h"

namespace hv {
namespace {

namespace fs = std::filesystem;

constexpr int kCylinders = 306;  // DOSBox takes a smaller image for a diskette
constexpr int kHeads = 4;
constexpr int kSectors = 17;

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

bool HaveDosbox() { return std::system("command -v dosbox >/dev/null 2>&1") == 0; }

// Drive C: with the overlay and the program, and the hard-disk image.
class OverlayProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::path(::testing::TempDir()) / ("hv_trovatst_" + std::to_string(::getpid()));
    drive = root / "c";
    fs::remove_all(root);
    fs::create_directories(drive);
    fs::copy_file(fs::path(HVPREP_BUILD_PRODUCT_DIR) / "TROVA.OVL", drive / "TROVA.OVL");
    fs::copy_file(fs::path(HVPREP_TEST_ASM_DIR) / "trovatst.bin", drive / "TROVATST.COM");
    WriteDiskImage(root / "disk.img");
  }
  void TearDown() override { fs::remove_all(root); }

  fs::path root, drive;
};

TEST_F(OverlayProgramTest, PrintsTheReferenceLinesUnderDosbox) {
  if (!HaveDosbox()) GTEST_SKIP() << "dosbox is not installed";
  {
    std::ofstream conf(root / "dosbox.conf");
    conf << "[sdl]\noutput=surface\n[cpu]\ncycles=max\n[autoexec]\n"
         << "mount c \"" << drive.string() << "\"\n"
         << "imgmount 2 \"" << (root / "disk.img").string() << "\" -t hdd -fs none -size 512," << kSectors << ","
         << kHeads << "," << kCylinders << "\n"
         << "c:\ntrovatst.com > out.txt\nexit\n";
  }
  const std::string command = "cd '" + root.string() + "' && HOME='" + root.string() +
                              "' SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy timeout 60 dosbox -conf dosbox.conf "
                              "-noconsole >dosbox.log 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << "see " << (root / "dosbox.log");
  std::ifstream in(drive / "OUT.TXT", std::ios::binary);
  ASSERT_TRUE(in) << "the program wrote nothing";
  const std::string printed{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_EQ(printed, ExpectedLines());
}

TEST_F(OverlayProgramTest, PrintsTheReferenceLinesOnOurMachine) {
  std::string printed;
  machine::HostStreams streams;
  streams.out = [&](const uint8_t* data, size_t size) { printed.append(reinterpret_cast<const char*>(data), size); };
  machine::Machine machine;
  machine::Dos dos(machine, streams);
  machine::FileServices files(dos);
  dos.addDrive('C', machine::Drive::Kind::kLocal, {drive.string()});
  dos.setCurrentDrive('C');
  std::string error;
  auto image = machine::OpenDiskImage((root / "disk.img").string(), error);
  ASSERT_TRUE(image) << error;
  machine::BiosDisks disks;
  disks.addDisk(0x80, std::move(image), machine::DiskGeometry{kCylinders, kHeads, kSectors});
  disks.attach(machine);

  EXPECT_EQ(test::RunComProgram(dos, test::AssembledGuest("trovatst")), 0);
  EXPECT_EQ(printed, ExpectedLines());
}

}  // namespace
}  // namespace hv
