// The hvprep command on drives that are disk images: diskettes and hard-disk
// partitions made by mkfs.fat and sfdisk, the results judged by fsck.fat and
// mtools. A run on an image does what the same run does on a directory; a run
// that dies is undone at the next mapping; what cannot be used is refused
// before the program starts, with the image untouched.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "machine/fat/image_io.h"
#include "machine/fat/partition_table.h"
#include "machine/fs/unique_fd.h"
#include "support/fat_images.h"
#include "support/host_tree.h"
#include "support/hvprep_run.h"

namespace hv {
namespace {

namespace fs = std::filesystem;

const std::string kConfig = "BUFFERS=20\r\nFILES=30\r\nDEVICE=C:\\DOS\\HIMEM.SYS\r\n";
const std::string kLongName = "A name longer than DOS knows.txt";

// One kind of volume a configuration run is made on.
struct Volume {
  const char* name;
  uint64_t imageKib;
  const char* sfdisk;  // "" for a diskette: the volume fills the image
  const char* mkfs;
  unsigned partition;  // as --drive gives it; 0: none given
  char letter;
};

// The volume by its name, where GoogleTest would print its bytes.
void PrintTo(const Volume& v, std::ostream* os) { *os << v.name; }

// A machine whose A: is the product directory and whose disk 80h needs the
// driver; the drive to configure is an image made for the test.
class ImageDriveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(product());
    for (const char* file : {"TROVA.OVL", "HVDRVR.BIN", "HVPREP.QTX"}) {
      fs::copy_file(fs::path(HVPREP_BUILD_PRODUCT_DIR) / file, product() / file);
    }
    test::MakeEmptyImage(path("needed.img"), 2 * 1024 * 1024);
    test::PartitionImage(path("needed.img"), "label: dos\n2048,,51\n");
  }

  std::string path(const std::string& name) const { return scratch_.path(name); }
  fs::path product() const { return path("product"); }

  // Makes the image of volume with CONFIG.SYS and a long-named file on it.
  void make(const Volume& v, const std::string& image, const std::string& config = kConfig) {
    test::MakeEmptyImage(image, v.imageKib * 1024);
    if (*v.sfdisk) test::PartitionImage(image, v.sfdisk);
    const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    machine::ImageIo disk(fd, 0, v.imageKib * 1024);
    machine::VolumeLocation location{0, v.imageKib * 1024, 0};
    std::string message;
    if (*v.sfdisk) {
      EXPECT_TRUE(machine::LocateVolume(disk, v.partition, location, message)) << message;
    }
    ::close(fd);
    offset_ = location.offset;
    length_ = location.length;
    test::FormatFat(image, offset_, length_ / 1024, v.mkfs);
    test::Mcopy(image, offset_, config, "::/CONFIG.SYS");
    test::Mcopy(image, offset_, "kept", "::/" + kLongName);
  }

  std::vector<std::string> arguments(const std::string& medium, char letter, const std::string& keys,
                                     std::vector<std::string> more = {}) const {
    std::vector<std::string> args = {"--drive",  "A=" + product().string(),
                                     "--drive",  std::string(1, letter) + "=" + medium,
                                     "--disk",   "80=" + path("needed.img"),
                                     "--keys",   keys};
    args.insert(args.end(), more.begin(), more.end());
    args.insert(args.end(), {"--", std::string(1, letter) + ":"});
    return args;
  }
  test::HvprepResult run(const std::string& medium, char letter, const std::string& keys,
                         std::vector<std::string> more = {}) {
    return test::RunHvprepCommand(arguments(medium, letter, keys, std::move(more)), scratch_.path(""));
  }

  // Everything of the image outside the volume, and the volume.
  std::string outside(const std::string& image) const {
    const std::string bytes = test::ReadHostFile(image);
    return bytes.substr(0, offset_) + bytes.substr(offset_ + length_);
  }
  // A journal of any of the image's volumes.
  bool journalLeft(const std::string& image) const {
    const std::string prefix = "." + fs::path(image).filename().string() + ".";
    for (const auto& entry : fs::directory_iterator(fs::path(image).parent_path())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(prefix) && name.ends_with(".hvjournal")) return true;
    }
    return false;
  }

  test::ScratchDirectory scratch_;
  uint64_t offset_ = 0, length_ = 0;
};

class ImageConfigurationTest : public ImageDriveTest, public ::testing::WithParamInterface<Volume> {};

// The same run on a directory is the oracle: the same output and exit
// status, the same files with the same attributes; fsck.fat finds nothing,
// and nothing outside the volume changed.
TEST_P(ImageConfigurationTest, DoesWhatTheSameRunDoesOnADirectory) {
  const Volume& v = GetParam();
  const std::string image = path("disk.img");
  make(v, image);
  const std::string before = outside(image);
  fs::create_directories(path("dir"));
  std::ofstream(path("dir/CONFIG.SYS"), std::ios::binary) << kConfig;
  const auto onDirectory = run(path("dir"), v.letter, "y,y,y");
  ASSERT_EQ(onDirectory.status, 3) << onDirectory.out << onDirectory.err;

  const std::string medium = v.partition ? image + ",partition=" + std::to_string(v.partition) : image;
  const auto onImage = run(medium, v.letter, "y,y,y");
  EXPECT_EQ(onImage.out, onDirectory.out);
  EXPECT_EQ(onImage.err, "");
  EXPECT_EQ(onImage.status, 3);
  for (const char* file : {"CONFIG.SYS", "CONFIG.BAK", "HVDRVR.BIN", "TROVA.OVL"}) {
    EXPECT_EQ(test::Mtype(image, offset_, std::string("::/") + file), test::ReadHostFile(fs::path(path("dir")) / file)) << file;
  }
  EXPECT_EQ(test::Mattrib(image, offset_, "::/CONFIG.SYS"), "A");
  EXPECT_EQ(test::Mattrib(image, offset_, "::/CONFIG.BAK"), "A");
  EXPECT_EQ(test::Mattrib(image, offset_, "::/HVDRVR.BIN"), "AR");
  EXPECT_EQ(test::Mattrib(image, offset_, "::/TROVA.OVL"), "AR");
  // A long name left by a newer system is still the file's.
  EXPECT_EQ(test::Mtype(image, offset_, "::/" + kLongName), "kept");
  const std::string listing = test::Mdir(image, offset_, "::/");
  EXPECT_NE(listing.find(kLongName), std::string::npos) << listing;
  EXPECT_EQ(test::FsckFindings(image, offset_, length_), "");
  EXPECT_TRUE(outside(image) == before) << "bytes outside the volume changed";
  EXPECT_FALSE(journalLeft(image));

  // A second run finds everything in place and writes nothing.
  const std::string done = test::ReadHostFile(image);
  const auto again = run(medium, v.letter, "y,y,y");
  EXPECT_EQ(again.status, 2) << again.out;
  EXPECT_TRUE(test::ReadHostFile(image) == done) << "a run that changed nothing wrote to the image";
}

INSTANTIATE_TEST_SUITE_P(
    Volumes, ImageConfigurationTest,
    ::testing::Values(Volume{"Diskette1440K", 1440, "", "-F 12", 0, 'B'},
                      Volume{"Fat16FirstFatPartition", 32 * 1024, "label: dos\n2048,2048,51\n4096,40960,6\n",
                             "-F 16", 0, 'C'},
                      Volume{"Fat32", 64 * 1024, "label: dos\n2048,100000,c\n", "-F 32 -s 1", 1, 'C'},
                      Volume{"LogicalDrive", 32 * 1024, "label: dos\n2048,2048,51\n4096,,5\n6144,,6\n",
                             "-F 16 -s 1", 5, 'D'}),
    [](const auto& info) { return std::string(info.param.name); });

const Volume kHardDisk{"Fat16", 32 * 1024, "label: dos\n2048,40960,6\n43008,,51\n", "-F 16", 1, 'C'};

// The number of DOS calls a whole run makes.
uint64_t DosCalls(const std::string& err) {
  const size_t at = err.find("dos calls: ");
  return at == std::string::npos ? 0 : std::stoull(err.substr(at + 11));
}

// A run killed at DOS calls spread over it: the next mapping undoes it, so
// that the image is byte for byte what it was, and says so; then a run
// completes and leaves the volume sound.
TEST_F(ImageDriveTest, ARunKilledIsUndoneAtTheNextMapping) {
  const std::string image = path("disk.img"), pristine = path("pristine.img");
  make(kHardDisk, image);
  fs::copy_file(image, pristine);
  const std::string original = test::ReadHostFile(pristine);
  const uint64_t calls = DosCalls(run(image, 'C', "y,y,y", {"--count-dos-calls"}).err);
  ASSERT_GT(calls, 40u);
  int undone = 0;
  for (uint64_t call = calls / 8; call < calls; call += calls / 8) {
    fs::copy_file(pristine, image, fs::copy_options::overwrite_existing);
    const auto killed = run(image, 'C', "y,y,y", {"--fault", std::to_string(call) + ":kill"});
    ASSERT_EQ(killed.signal, SIGKILL) << call;
    const bool changed = test::ReadHostFile(image) != original;
    EXPECT_EQ(journalLeft(image), changed) << call;

    const auto next = run(image, 'C', "n,n,n");
    const std::string said = "hvprep: drive C: image " + image +
                             " partition 1: a run that did not end was undone (its journal " +
                             path(".disk.img.p1.hvjournal") + ")\n";
    EXPECT_EQ(next.err, changed ? said : "") << call;
    EXPECT_TRUE(test::ReadHostFile(image) == original) << "not undone after a kill at call " << call;
    EXPECT_FALSE(journalLeft(image)) << call;
    undone += changed;
  }
  EXPECT_GT(undone, 3);
  const auto last = run(image, 'C', "y,y,y");
  EXPECT_EQ(last.status, 3) << last.out << last.err;
  EXPECT_EQ(test::FsckFindings(image, offset_, length_), "");
}

// Images that cannot be used end the run before the program starts, with a
// message, exit 66 and the image untouched.
TEST_F(ImageDriveTest, WhatCannotBeUsedIsRefusedUntouched) {
  const std::string image = path("disk.img"), pristine = path("pristine.img");
  make(kHardDisk, pristine);
  const uint64_t boot = offset_;
  const struct {
    const char* name;
    std::function<void(const std::string&)> spoil;
    std::string message;
  } cases[] = {
      {"QCOW2", [](const std::string& i) { test::WriteBytes(i, 0, {'Q', 'F', 'I', 0xFB, 0, 0, 0, 3}); },
       "image " + image + " is a QCOW2 image; convert it to a raw image first: qemu-img convert -O raw " + image +
           " " + image + ".raw"},
      {"GPT", [](const std::string& i) { test::PartitionImage(i, "label: gpt\n2048,,L\n"); },
       "the image is a GPT disk; only MBR partitions can be used"},
      {"no FAT", [](const std::string& i) { test::WriteBytes(i, 0, std::vector<uint8_t>(512, 0)); },
       "the image holds neither a partition table nor a FAT volume"},
      {"truncated", [](const std::string& i) { fs::resize_file(i, 8 * 1024 * 1024); },
       "partition 1 reaches past the end of the image"},
      {"overlapping",  // a second entry from sector 30000, inside the first
       [](const std::string& i) { test::WriteBytes(i, 0x1CE, {0, 0, 0, 0, 0x51, 0, 0, 0, 0x30, 0x75, 0, 0, 0, 8}); },
       "partitions 1 and 2 overlap"},
      {"absurd BPB", [&](const std::string& i) { test::WriteBytes(i, boot + 11, {0x00, 0x03}); },
       "the sector size (768) is not 512, 1024, 2048 or 4096"},
      {"dirty", [&](const std::string& i) { test::WriteBytes(i, boot + 37, {0x01}); },
       "the volume was not shut down cleanly and needs checking first (fsck.fat)"},
  };
  for (const auto& c : cases) {
    fs::copy_file(pristine, image, fs::copy_options::overwrite_existing);
    c.spoil(image);
    const std::string before = test::ReadHostFile(image);
    const auto result = run(image, 'C', "y,y,y");
    EXPECT_EQ(result.status, 66) << c.name;
    EXPECT_EQ(result.out, "") << c.name;
    EXPECT_TRUE(result.err.starts_with("hvprep: cannot open drive C: ")) << c.name << ": " << result.err;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << c.name << ": " << result.err;
    EXPECT_TRUE(test::ReadHostFile(image) == before) << c.name;
    EXPECT_FALSE(journalLeft(image)) << c.name;
  }
}

// A FAT chain that loops: the read is a DOS error for the program, never a
// hang, and nothing is written.
TEST_F(ImageDriveTest, AChainThatLoopsIsAReadError) {
  const std::string image = path("disk.img");
  make(kHardDisk, image);
  // CONFIG.SYS has the first cluster, 2: make its entry point at itself, in both FATs.
  const std::vector<uint8_t> bpb = test::ReadBytes(image, offset_, 512);
  const uint32_t reserved = bpb[14] | bpb[15] << 8, fatSectors = bpb[22] | bpb[23] << 8;
  for (uint32_t copy : {0u, 1u}) test::WriteBytes(image, offset_ + (reserved + copy * fatSectors) * 512 + 4, {2, 0});
  const std::string before = test::ReadHostFile(image);
  const auto result = run(image, 'C', "y,y,y");
  EXPECT_NE(result.out.find("Error reading C:\\CONFIG.SYS"), std::string::npos) << result.out;
  EXPECT_TRUE(test::ReadHostFile(image) == before);
}

// FAT copies that differ in the sector the run's first allocation reaches:
// the create fails after CONFIG.SYS was renamed, the run's changes are
// undone, stderr names the volume, and the run ends with 74.
TEST_F(ImageDriveTest, FatCopiesThatDifferUndoTheRun) {
  const std::string image = path("disk.img");
  make(kHardDisk, image);
  const std::vector<uint8_t> bpb = test::ReadBytes(image, offset_, 512);
  const uint32_t reserved = bpb[14] | bpb[15] << 8, fatSectors = bpb[22] | bpb[23] << 8;
  // Clusters 2 and 3 hold CONFIG.SYS and the long-named file; this fills FAT sector 0.
  test::Mcopy(image, offset_, std::string(300 * 512 * bpb[13], 'b'), "::/BIG.DAT");
  test::WriteBytes(image, offset_ + (reserved + fatSectors + 1) * 512 + 400, {0x34, 0x12});
  const std::string before = test::ReadHostFile(image);
  const auto result = run(image, 'C', "y");
  EXPECT_NE(result.out.find("Modifying C:\\CONFIG.SYS"), std::string::npos) << result.out;
  EXPECT_EQ(result.err, "hvprep: drive C: image " + image + " partition 1: FAT copies 1 and 2 differ in sector 1: "
                        "the volume needs checking (fsck.fat); the run's changes to it are undone\n");
  EXPECT_EQ(result.status, 74);
  EXPECT_TRUE(test::ReadHostFile(image) == before);
  EXPECT_FALSE(journalLeft(image));
}

// qemu-io holding an image as a running virtual machine does: open for
// writing under QEMU's own locks (read locks on single bytes of the image),
// asleep until the test ends it.
class QemuIoHold {
 public:
  explicit QemuIoHold(const std::string& image) : image_(image) {
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&quiet, STDOUT_FILENO, STDERR_FILENO);
    std::vector<std::string> args = {"qemu-io", "-f", "raw", "-c", "sleep 60000", image};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "qemu-io", &quiet, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&quiet);
  }
  ~QemuIoHold() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  QemuIoHold(const QemuIoHold&) = delete;
  QemuIoHold& operator=(const QemuIoHold&) = delete;

  // Waits until the image carries a lock that a writer's lock would meet;
  // false when qemu-io ended first or took none within ten seconds.
  bool locked() {
    const machine::UniqueFd probe(::open(image_.c_str(), O_RDWR | O_CLOEXEC));
    for (int tries = 0; pid_ > 0 && tries < 1000; ++tries) {
      struct flock whole {};
      whole.l_type = F_WRLCK;
      whole.l_whence = SEEK_SET;
      if (fcntl(probe.get(), F_OFD_GETLK, &whole) == 0 && whole.l_type != F_UNLCK) return true;
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
      usleep(10000);
    }
    return false;
  }

 private:
  std::string image_;
  pid_t pid_ = -1;
};

bool QemuIoInstalled() {
  std::string output;
  return test::Shell("command -v qemu-io", output) == 0;
}

// An image that a virtual machine holds, or another program that locks a
// byte of it as QEMU does: exit 75, untouched.
TEST_F(ImageDriveTest, AnImageInUseIsLeftAlone) {
  const std::string image = path("disk.img");
  make(kHardDisk, image);
  const std::string before = test::ReadHostFile(image);
  const auto expectLeftAlone = [&](const char* holder) {
    const auto result = run(image, 'C', "y,y,y");
    EXPECT_EQ(result.status, 75) << holder;
    EXPECT_EQ(result.out, "") << holder;
    EXPECT_EQ(result.err, "hvprep: cannot open drive C: image " + image + ": in use by another run or by a "
                          "virtual machine\n") << holder;
    EXPECT_TRUE(test::ReadHostFile(image) == before) << holder;
  };
  {
    const int held = test::HoldImageAsAVirtualMachine(image);
    ASSERT_GE(held, 0);
    expectLeftAlone("a byte locked");
    ::close(held);
  }
  if (!QemuIoInstalled()) GTEST_SKIP() << "qemu-io is not installed (Debian package qemu-utils)";
  QemuIoHold vm(image);
  ASSERT_TRUE(vm.locked()) << "qemu-io took no lock on the image";
  expectLeftAlone("qemu-io");
}

// Two runs on one image at once: while one is stopped in the middle of its
// writes, a second run is refused with exit 75, a virtual machine cannot open
// the image for writing, and neither changes a byte; the first then
// completes.
TEST_F(ImageDriveTest, TwoRunsOnOneImageNeverInterleave) {
  const std::string image = path("disk.img"), pristine = path("pristine.img");
  make(kHardDisk, pristine);
  const std::string original = test::ReadHostFile(pristine);
  fs::copy_file(pristine, image);
  const uint64_t calls = DosCalls(run(image, 'C', "y,y,y", {"--count-dos-calls"}).err);
  ASSERT_GT(calls, 40u);
  fs::copy_file(pristine, image, fs::copy_options::overwrite_existing);

  std::string duringHold, afterRefusals, qemuSaid;
  int qemuStatus = 0;
  test::HvprepResult refused;
  const auto first = test::RunHvprepHeld(
      arguments(image, 'C', "y,y,y", {"--write-protect", "A", "--fault", std::to_string(calls / 2) + ":hold"}),
      scratch_.path(""), [&](pid_t) {
        duringHold = test::ReadHostFile(image);
        refused = run(image, 'C', "y,y,y", {"--write-protect", "A"});  // A: is shared: neither run writes it
        if (QemuIoInstalled()) {
          qemuStatus = test::Shell("qemu-io -f raw -c 'write 0 512' " + test::Quoted(image), qemuSaid);
        }
        afterRefusals = test::ReadHostFile(image);
      });
  EXPECT_FALSE(duringHold == original) << "the run was stopped before it wrote";
  EXPECT_EQ(refused.status, 75);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "hvprep: cannot open drive C: image " + image + ": in use by another run or by a "
                         "virtual machine\n");
  if (QemuIoInstalled()) {
    EXPECT_NE(qemuStatus, 0);
    EXPECT_NE(qemuSaid.find("Failed to lock byte"), std::string::npos) << qemuSaid;
  }
  EXPECT_TRUE(afterRefusals == duringHold) << "a refused run or virtual machine wrote to the image";

  EXPECT_EQ(first.status, 3) << first.out << first.err;
  EXPECT_EQ(test::Mtype(image, offset_, "::/CONFIG.BAK"), kConfig);
  EXPECT_EQ(test::Mtype(image, offset_, "::/HVDRVR.BIN"), test::ReadHostFile(product() / "HVDRVR.BIN"));
  EXPECT_EQ(test::FsckFindings(image, offset_, length_), "");
  EXPECT_FALSE(journalLeft(image));
}

// With --disk 80=IMAGE and no C:, C: is the first DOS partition of the
// image, as on a PC that boots it.
TEST_F(ImageDriveTest, DiskEightyAloneConfiguresItsDos) {
  const std::string image = path("disk.img");
  make(kHardDisk, image);
  const auto result = test::RunHvprepCommand(
      {"--drive", "A=" + product().string(), "--disk", "80=" + image, "--keys", "y,y,y"}, scratch_.path(""));
  EXPECT_EQ(result.status, 3) << result.out << result.err;
  EXPECT_NE(test::Mtype(image, offset_, "::/CONFIG.SYS").find("DEVICE=HVDRVR.BIN"), std::string::npos);
  EXPECT_EQ(test::Mtype(image, offset_, "::/HVDRVR.BIN"), test::ReadHostFile(product() / "HVDRVR.BIN"));
  EXPECT_EQ(test::FsckFindings(image, offset_, length_), "");
}

// A diskette drive holding a product directory and a boot diskette image in
// turn, swapped at each prompt.
TEST_F(ImageDriveTest, ADisketteImageSharesADriveWithADirectory) {
  const std::string image = path("boot.img");
  const std::string config = "DEVICE=HVDRVR.BIN\r\nFILES=30\r\nBUFFERS=20\r\n";
  make(Volume{"Diskette", 1440, "", "-F 12", 0, 'A'}, image, config);
  const auto result = test::RunHvprepCommand(
      {"--drive", "A=" + product().string(), "--drive", "A=" + image, "--disk", "80=" + path("needed.img"),
       "--keys", "swap:A,y,swap:A,y,y,swap:A,y,swap:A,y,y,swap:A,y,swap:A,y,y,swap:A,y", "--", "A:", "/X"},
      scratch_.path(""));
  EXPECT_EQ(result.status, 3) << result.out << result.err;
  EXPECT_EQ(test::Mtype(image, 0, "::/HVDRVR.BIN"), test::ReadHostFile(product() / "HVDRVR.BIN"));
  EXPECT_EQ(test::Mtype(image, 0, "::/TROVA.OVL"), test::ReadHostFile(product() / "TROVA.OVL"));
  EXPECT_EQ(test::Mtype(image, 0, "::/CONFIG.SYS"), config);
  EXPECT_EQ(test::FsckFindings(image, 0, length_), "");
}

}  // namespace
}  // namespace hv
