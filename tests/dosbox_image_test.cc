// A second opinion on what hvprep writes to an image: after a run, DOSBox
// mounts the image and VOLLIST.COM prints CONFIG.SYS and every directory
// entry with its attributes, size, time stamp and a checksum of its bytes.
// Our machine's DOS, given the same image, must print the same lines (but
// for the time stamps of files, which DOSBox takes from elsewhere), and the
// driver files must read back as the product's own bytes and time stamps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "support/dos_program.h"
#include "support/dosbox.h"
#include "support/fat_images.h"
#include "support/host_tree.h"
#include "support/hvprep_run.h"

namespace hv {
namespace {

namespace fs = std::filesystem;

// CRC-16 with polynomial 1021h, FFFFh first, as VOLLIST.COM folds a file.
uint16_t Crc16(const std::string& bytes) {
  uint16_t crc = 0xFFFF;
  for (const char byte : bytes) {
    crc ^= uint16_t(uint8_t(byte) << 8);
    for (int bit = 0; bit < 8; ++bit) crc = uint16_t(crc & 0x8000 ? crc << 1 ^ 0x1021 : crc << 1);
  }
  return crc;
}

// The product's files are older than any run: a copy takes its source's time
// stamp, and the volume keeps the run's time as the copy's creation time.
constexpr const char* kProductStamp = "2010-06-07 08:09:10";

// The line VOLLIST.COM prints for a read-only file of the product's, at dosPath.
std::string ProductFileLine(const std::string& dosPath, const std::string& bytes) {
  char text[80];
  std::snprintf(text, sizeof text, " attributes 21 size %08zX %s read %08zX crc %04X", bytes.size(), kProductStamp,
                bytes.size(), unsigned(Crc16(bytes)));
  return dosPath + text;
}

// The line VOLLIST.COM prints for the entry at dosPath; "" when none.
std::string EntryLine(const std::string& output, const std::string& dosPath) {
  for (const std::string& line : test::OutputLines(output)) {
    if (line.starts_with(dosPath + " attributes ")) return line;
  }
  return "";
}

// DOSBox 0.74 gives a file's creation time where DOS gives the time it was
// last written (in its directory search and for an open file), so a file's
// time stamp is left out where its lines are compared with ours.
std::string WithoutFileStamps(const std::string& output) {
  std::string kept;
  for (std::string line : test::OutputLines(output)) {
    const size_t read = line.find(" read ");
    const size_t stamp = read == std::string::npos ? read : line.rfind(' ', line.rfind(' ', read - 1) - 1);
    if (line.find(" attributes ") != std::string::npos && stamp != std::string::npos) line.erase(stamp, read - stamp);
    kept += line + "\n";
  }
  return kept;
}

// A volume hvprep configures, and what is on it before the run.
struct Volume {
  const char* name;
  uint64_t imageKib;
  const char* sfdisk;  // "" for a diskette: the volume fills the image
  uint64_t offset;     // of the FAT volume in the image
  uint64_t kib;        // its size
  const char* mkfs;
  char letter;               // the drive hvprep configures
  const char* config;        // CONFIG.SYS before the run
  const char* driverFolder;  // where the driver files go: "\" or "\HV\"
};

// ctest names a volume by its name, not its bytes.
void PrintTo(const Volume& v, std::ostream* out) { *out << v.name; }

class DosboxImageTest : public ::testing::TestWithParam<Volume> {
 protected:
  void SetUp() override {
    fs::create_directories(product());
    std::string files;
    for (const char* file : {"TROVA.OVL", "HVDRVR.BIN", "HVPREP.QTX"}) {
      fs::copy_file(fs::path(HVPREP_BUILD_PRODUCT_DIR) / file, product() / file);
      files += " " + test::Quoted(product() / file);
    }
    std::string output;
    ASSERT_EQ(test::Shell("touch -d '" + std::string(kProductStamp) + "'" + files, output), 0) << output;
    test::MakeEmptyImage(path("needed.img"), 2 * 1024 * 1024);
    test::PartitionImage(path("needed.img"), "label: dos\n2048,,51\n");
  }

  std::string path(const std::string& name) const { return scratch_.path(name); }
  fs::path product() const { return path("product"); }

  // disk.img of v before the run: CONFIG.SYS, a file with a long name, a
  // hidden system file, and an older driver in its folder.
  void make(const Volume& v) {
    const std::string image = path("disk.img");
    test::MakeEmptyImage(image, v.imageKib * 1024);
    if (*v.sfdisk) test::PartitionImage(image, v.sfdisk);
    test::FormatFat(image, v.offset, v.kib, v.mkfs);
    test::Mcopy(image, v.offset, v.config, "::/CONFIG.SYS");
    test::Mcopy(image, v.offset, "kept", "::/A name longer than DOS knows.txt");
    test::Mcopy(image, v.offset, "system", "::/IO.SYS");
    mtools("mattrib", "+h +s +r ::/IO.SYS");
    if (std::string(v.driverFolder) == "\\HV\\") {
      mtools("mmd", "::/HV");
      std::ofstream(path("older"), std::ios::binary) << "an older driver";
      std::string output;
      ASSERT_EQ(test::Shell("touch -d 2001-02-03T04:05:06 " + test::Quoted(path("older")), output), 0) << output;
      mtools("mcopy", "-m " + test::Quoted(path("older")) + " ::/HV/HVDRVR.BIN");  // -m: keeps the stamp
    }
  }

  // "TOOL -i IMAGE@@OFFSET ARGUMENTS" on the volume.
  void mtools(const std::string& tool, const std::string& arguments) {
    std::string output;
    const std::string target = test::MtoolsTarget(path("disk.img"), GetParam().offset);
    ASSERT_EQ(test::Shell(tool + " -i " + target + " " + arguments, output), 0) << output;
  }

  test::ScratchDirectory scratch_;
};

TEST_P(DosboxImageTest, SeesWhatOurDosSeesAfterARun) {
  const Volume& v = GetParam();
  const std::string image = path("disk.img");
  make(v);
  const auto run = test::RunHvprepCommand({"--drive", "A=" + product().string(), "--drive",
                                           std::string(1, v.letter) + "=" + image, "--disk",
                                           "80=" + path("needed.img"), "--keys", "y,y,y", "--",
                                           std::string(1, v.letter) + ":"},
                                          scratch_.path(""));
  ASSERT_EQ(run.status, 3) << run.out << run.err;
  const std::string written = test::ReadHostFile(image);

  test::DosProgramSetup setup;
  setup.programName = "VOLLIST.COM";
  setup.driveC = image;
  const std::string program = std::string(HVPREP_TEST_ASM_DIR) + "/volume_listing.bin";
  const auto ours = test::RunOnMachine(program, setup);
  ASSERT_TRUE(ours.ran) << ours.error;
  EXPECT_EQ(ours.exitCode, 0);
  EXPECT_TRUE(test::ReadHostFile(image) == written) << "reading the volume wrote to it";

  // What our DOS reads is what mtools reads and what the product holds.
  const std::string config = test::Mtype(image, v.offset, "::/CONFIG.SYS");
  EXPECT_NE(config.find("DEVICE="), std::string::npos) << config;
  EXPECT_TRUE(ours.output.starts_with("--- CONFIG.SYS\r\n" + config + "--- end of CONFIG.SYS\r\n")) << ours.output;
  for (const char* file : {"HVDRVR.BIN", "TROVA.OVL"}) {
    const std::string dosPath = v.driverFolder + std::string(file);
    EXPECT_EQ(EntryLine(ours.output, dosPath), ProductFileLine(dosPath, test::ReadHostFile(product() / file)));
  }
  // mtools finds the copy's time stamp where our DOS does.
  std::string folder = v.driverFolder;
  std::replace(folder.begin(), folder.end(), '\\', '/');
  const std::string listing = test::Mdir(image, v.offset, "::" + folder);
  const size_t driver = listing.find("HVDRVR   BIN");
  ASSERT_NE(driver, std::string::npos) << listing;
  EXPECT_NE(listing.substr(driver, listing.find('\n', driver) - driver).find("2010-06-07   8:09"), std::string::npos)
      << listing;
  EXPECT_NE(EntryLine(ours.output, "\\IO.SYS").find(" attributes 27 "), std::string::npos) << ours.output;
  EXPECT_NE(EntryLine(ours.output, "\\ANAMEL~1.TXT"), "") << ours.output;

  if (const std::string why = test::DosboxUnavailable(); !why.empty()) GTEST_SKIP() << why;
  const auto dosbox = test::RunUnderDosbox(program, setup);
  ASSERT_TRUE(dosbox.ran) << dosbox.error;
  EXPECT_EQ(WithoutFileStamps(dosbox.output), WithoutFileStamps(ours.output));
}

INSTANTIATE_TEST_SUITE_P(
    Volumes, DosboxImageTest,
    ::testing::Values(Volume{"Diskette1440K", 1440, "", 0, 1440, "-F 12", 'B',
                             "BUFFERS=20\r\nFILES=30\r\nDEVICE=C:\\DOS\\HIMEM.SYS\r\n", "\\"},
                      Volume{"HardDiskFat16DriverFolder", 32 * 1024, "label: dos\n2048,40960,6\n43008,,51\n",
                             2048 * 512, 40960 / 2, "-F 16", 'C',
                             "FILES=20\r\nDEVICE=C:\\DOS\\HIMEM.SYS\r\nDEVICE=C:\\HV\\HVDRVR.BIN\r\n", "\\HV\\"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hv
