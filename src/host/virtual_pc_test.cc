/*
 * Tests VirtualPc as it is built from HostOptions: default and mapped drives with their state, the
 * description lines, swaps in a key script and at F12, --yes, disk 80h giving C: its first DOS
 * partition, and the exit codes for options or media that do not fit. VirtualPcTest makes a
 * scratch tree for diskette, C: and network directories and sets an empty key script, so useKeys
 * takes the script branch and never calls OpenTerminalKeys. The second group checks
 * WithDisketteSwapKeys over a queue of fixed keys, and attachDisks through options that map a
 * single BIOS disk 81h.
 */
#include "host/virtual_pc.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <string>

#include "host/host_run.h"
#include "machine/fs/run_lock.h"
#include "support/fat_images.h"
#include "support/temp_directory.h"

namespace hv::host {
namespace {

namespace fs = std::filesystem;

class VirtualPcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test processes that run at once from sharing or removing
    // each other's tree.
    root = fs::path(::testing::TempDir()) / ("hv_virtual_pc_" + std::to_string(::getpid()));
    for (const char* name : {"disk1", "disk2", "disk3", "c/sub", "net"}) fs::create_directories(root / name);
    options.keys = "";
  }
  void TearDown() override { fs::remove_all(root); }
  std::string dir(const char* name) const { return (root / name).string(); }
  // Reads one key through INT 16h; swaps in the script before it happen on the way.
  static void readKey(VirtualPc& pc) {
    Regs regs;
    pc.machine().int86x(0x16, regs);
  }

  fs::path root;
  HostOptions options;
  test::ScratchCurrentDirectory cwd;  // the default C:
};

TEST_F(VirtualPcTest, DefaultMachineHasTheProductOnAAndTheCurrentDirectoryOnC) {
  // With no --drive, DriveLayout gives A: the product directory, write-protected because it does
  // not come from options, and C: the current directory because there is no disk 80h. With no
  // --cwd, the current drive is the program's drive, which is A: when the program path has no
  // drive letter.
  VirtualPc pc(options, {});
  ASSERT_NE(pc.dos().drive('A'), nullptr);
  ASSERT_NE(pc.dos().drive('C'), nullptr);
  // The build tree's product/ beside this test binary, as beside hvprep.
  EXPECT_TRUE(fs::equivalent(pc.dos().drive('A')->medium(), HVPREP_BUILD_PRODUCT_DIR));
  EXPECT_TRUE(pc.dos().drive('A')->writeProtected);
  EXPECT_FALSE(pc.dos().drive('C')->writeProtected);
  EXPECT_EQ(pc.dos().drive('C')->medium(), fs::current_path().string());
  EXPECT_EQ(pc.dos().drive('B'), nullptr);
  EXPECT_EQ(pc.dos().currentDrive(), 'A');
  // startProgram sets the machine's data segment to the program's own, so far data the program
  // addresses lands in its block.
  EXPECT_EQ(pc.machine().dataSegment(), pc.program().data);
  EXPECT_NE(pc.program().data, 0);
}

TEST_F(VirtualPcTest, MappedDrivesReplaceDefaultsAndCarryTheirState) {
  // A --drive C: replaces the default C: entirely, while A: keeps the product default; --not-ready
  // and --write-protect are set only after the drives exist, since MappedDrive throws for an
  // unmapped letter.
  options.drives = {{'C', dir("c")}};
  options.remotes = {{'N', dir("net")}};
  options.notReady = {'A'};
  options.writeProtected = {'C'};
  // The letter in --cwd also makes C: the current drive, though the program's drive is A:.
  options.cwd = "C:\\SUB";
  VirtualPc pc(options, {});
  const machine::Drive& c = *pc.dos().drive('C');
  EXPECT_EQ(c.medium(), dir("c"));
  EXPECT_TRUE(c.writeProtected);
  EXPECT_EQ(c.currentDirectory, "\\SUB");
  EXPECT_TRUE(pc.dos().drive('A')->notReady);
  EXPECT_TRUE(pc.dos().drive('N')->remote());
  EXPECT_EQ(pc.dos().currentDrive(), 'C');
}

// The product directory is write-protected only as the default A:.
TEST_F(VirtualPcTest, ProductDirectoryIsWriteProtectedOnlyAsTheDefaultA) {
  options.product = dir("disk1");
  options.drives = {{'C', dir("c")}};
  // Only C: is mapped, so A: is the product default and writeProtected is set from !fromOptions;
  // A: and B: lines also say "diskette".
  EXPECT_EQ(VirtualPc(options, {}).description().front(), "drive A: diskette " + dir("disk1") + ", write-protected");
  options.drives = {{'A', dir("disk1")}, {'C', dir("c")}};
  // The same directory given with --drive A= comes from options and is therefore writable.
  EXPECT_EQ(VirtualPc(options, {}).description().front(), "drive A: diskette " + dir("disk1"));
}

TEST_F(VirtualPcTest, DescriptionSaysEachDriveAndDisk) {
  const std::string image = (root / "disk.img").string();
  // The size is 2 × 16 × 63 sectors of 512 bytes, 2016 sectors in all, and the expected line for
  // 80h reads exactly that layout back.
  std::ofstream(image, std::ios::binary) << std::string(2 * 16 * 63 * 512, '\0');
  const struct {
    std::vector<DriveMapping> drives, remotes;
    std::vector<char> notReady, writeProtected;
    std::vector<DiskMapping> disks;
    std::vector<std::string> lines;
  } cases[] = {
      {{{'A', dir("disk1")}, {'C', dir("c")}}, {}, {}, {}, {},
       {"drive A: diskette " + dir("disk1"), "drive C: " + dir("c")}},
      {{{'A', dir("disk1")}, {'A', dir("disk2")}, {'B', dir("disk3")}, {'C', dir("c")}},
       {{'N', dir("net")}},
       {'B'},
       {'C'},
       {{0x80, image}, {0x81, image, 1024, 255, 63}},
       {"drive A: diskettes " + dir("disk1") + " (in the drive), " + dir("disk2"),
        "drive B: diskette " + dir("disk3") + ", not ready", "drive C: " + dir("c") + ", write-protected",
        "drive N: network " + dir("net"), "disk 80h: " + image + ", 2 cylinders, 16 heads, 63 sectors",
        "disk 81h: " + image + ", 1024 cylinders, 255 heads, 63 sectors"}},
  };
  // Each case sets every field it depends on, since options is shared by the loop and a field left
  // from the case before would change the machine.
  for (const auto& c : cases) {
    options.drives = c.drives;
    options.remotes = c.remotes;
    options.notReady = c.notReady;
    options.writeProtected = c.writeProtected;
    options.disks = c.disks;
    VirtualPc pc(options, {});
    EXPECT_EQ(pc.description(), c.lines);
  }
}

TEST_F(VirtualPcTest, SwapInTheKeyScriptPutsTheNextDisketteInAndWraps) {
  options.drives = {{'A', dir("disk1")}, {'A', dir("disk2")}, {'A', dir("disk3")}, {'C', dir("c")}};
  // Three diskettes in A: with a swap before each key: the third swap wraps from disk3 back to
  // disk1.
  options.keys = "swap:A,y,swap:A,y,swap:A,y";
  VirtualPc pc(options, {});
  const machine::Drive& a = *pc.dos().drive('A');
  EXPECT_EQ(a.medium(), dir("disk1"));
  for (const char* expected : {"disk2", "disk3", "disk1"}) {
    // Each read consumes one "swap:A,y" pair, so the medium is checked after every swap.
    readKey(pc);
    EXPECT_EQ(a.medium(), dir(expected));
  }
  // The only medium of C: stays in.
  EXPECT_EQ(pc.dos().drive('C')->medium(), dir("c"));
}

// Options that each parse but do not fit the machine end the run before it starts.
TEST_F(VirtualPcTest, OptionsThatDoNotFitTheMachineAreBadOptions) {
  const struct {
    const char* keys;
    const char* cwd;
    std::string message;
  } cases[] = {
      {"swap:C", nullptr, "swap:C in --keys: drive C: has a single medium"},
      {"y,swap:a", nullptr, "swap:A in --keys: drive A: has a single medium"},
      {"swap:Q", nullptr, "swap:Q in --keys: drive Q: is not mapped"},
      {"", "C:\\NOWHERE", "--cwd C:\\NOWHERE: no such directory on drive C:"},
      {"", "C:\\SUB\\DEEPER", "--cwd C:\\SUB\\DEEPER: no such directory on drive C:"},
      {"", "C:\\SUB\\??", "--cwd C:\\SUB\\??: no such directory on drive C:"},
  };
  // The constructor sets the current directory before it checks the key script, so a --cwd case
  // fails before its empty script is read.
  for (const auto& c : cases) {
    options.drives = {{'A', dir("disk1")}, {'C', dir("c")}};
    options.keys = c.keys;
    // cwd is reset on each pass; a --cwd from an earlier case would otherwise fail the key cases
    // first.
    options.cwd = c.cwd ? std::optional<std::string>(c.cwd) : std::nullopt;
    try {
      VirtualPc pc(options, {});
      ADD_FAILURE() << c.message;
    } catch (const machine::MachineStop& stop) {
      EXPECT_EQ(stop.exitCode, kExitBadOption);
      EXPECT_EQ(stop.message, c.message);
    }
  }
}

TEST_F(VirtualPcTest, CwdIsTakenAsDosNamesItAndRelativeToTheRoot) {
  options.drives = {{'C', dir("c")}};
  // MakeDosPath takes each form from the root "\", so "C:sub" is not relative to another
  // directory; names are folded to upper case, and a trailing "\" and "SUB\.." both come out as
  // "\SUB".
  for (const char* cwd : {"C:sub", "C:\\Sub\\", "C:\\SUB\\..\\SUB"}) {
    options.cwd = cwd;
    VirtualPc pc(options, {});
    EXPECT_EQ(pc.dos().drive('C')->currentDirectory, "\\SUB") << cwd;
  }
}

// F12 and Shift+F12 at the terminal, by which of A: and B: have several diskettes.
TEST_F(VirtualPcTest, F12SwapsTheDriveWithSeveralDiskettesAndSaysWhichIsIn) {
  const struct {
    std::vector<DriveMapping> drives;
    uint16_t key;
    // 0 is no drive letter, so no drive matches it and every index stays 0.
    char swapped;  // 0: none
    std::string note;
  } cases[] = {
      {{{'A', dir("disk1")}, {'A', dir("disk2")}}, kDisketteSwapKey, 'A',
       "drive A: now holds " + dir("disk2") + " (diskette 2 of 2)"},
      {{{'B', dir("disk1")}, {'B', dir("disk2")}, {'B', dir("disk3")}}, kDisketteSwapKey, 'B',
       "drive B: now holds " + dir("disk2") + " (diskette 2 of 3)"},
      {{{'A', dir("disk1")}, {'A', dir("disk2")}, {'B', dir("disk3")}, {'B', dir("c")}}, kDisketteSwapKey, 'A',
       "drive A: now holds " + dir("disk2") + " (diskette 2 of 2)"},
      {{{'A', dir("disk1")}, {'A', dir("disk2")}, {'B', dir("disk3")}, {'B', dir("c")}}, kSecondDisketteSwapKey,
       'B', "drive B: now holds " + dir("c") + " (diskette 2 of 2)"},
      {{{'A', dir("disk1")}, {'A', dir("disk2")}}, kSecondDisketteSwapKey, 0,
       "Shift+F12 swaps nothing: only one drive has several diskettes"},
      {{{'A', dir("disk1")}, {'B', dir("disk2")}}, kDisketteSwapKey, 0,
       "F12 swaps nothing: no drive has several diskettes"},
  };
  for (const auto& c : cases) {
    options.drives = c.drives;
    std::string note;
    // The note callback keeps the last line, which is the single line swapAtKey gives.
    VirtualPc pc(options, {}, [&note](const std::string& line) { note = line; });
    pc.swapAtKey(c.key);
    EXPECT_EQ(note, c.note);
    for (const char letter : {'A', 'B'}) {
      const machine::Drive* drive = pc.dos().drive(letter);
      if (drive != nullptr) {
        EXPECT_EQ(drive->mediumIndex(), letter == c.swapped ? 1u : 0u) << c.note;
      }
    }
  }
}

TEST_F(VirtualPcTest, YesAnswersEveryKeyWithY) {
  // --yes is checked before --keys, so dropping the fixture's script only keeps the options as a
  // user would give them.
  options.keys.reset();
  options.yes = true;
  VirtualPc pc(options, {});
  // Functions 01h, 00h and 10h all see the same code, since EveryKey answers every poll and never
  // runs out.
  for (uint8_t function : {0x01, 0x00, 0x00, 0x10}) {
    Regs regs;
    regs.setAh(function);
    pc.machine().int86x(0x16, regs);
    EXPECT_EQ(regs.ax, 0x1579);
  }
}

// With disk 80h and no C:, C: is the disk's first DOS partition, and the
// BIOS disk reads what the drive writes; a disk without one leaves C: the
// current directory.
TEST_F(VirtualPcTest, DiskEightyGivesCItsFirstDosPartitionWithTheSameBytes) {
  const std::string image = dir("disk.img"), plain = dir("plain.img");
  test::MakeEmptyImage(image, 8 * 1024 * 1024);
  // plain's only partition has the same type as image's first, which FirstDosPartition does not
  // take, so its C: stays the current directory, while image's second partition at sector 4096 is
  // formatted below.
  test::PartitionImage(image, "label: dos\n2048,2048,51\n4096,,6\n");
  // The FAT starts at byte 4096 × 512, where the partition table puts the second partition.
  test::FormatFat(image, 4096 * 512, 6 * 1024, "-F 16 -s 1");
  test::MakeEmptyImage(plain, 8 * 1024 * 1024);
  test::PartitionImage(plain, "label: dos\n2048,,51\n");

  options.disks = {DiskMapping{0x80, plain}};
  EXPECT_EQ(VirtualPc(options, {}).dos().drive('C')->medium(), fs::current_path().string());
  options.disks = {DiskMapping{0x80, image}};
  VirtualPc pc(options, {});
  machine::Drive& c = *pc.dos().drive('C');
  EXPECT_EQ(c.medium(), image);
  std::string error;
  machine::FileSystem* medium = c.fileSystem(error);
  ASSERT_NE(medium, nullptr) << error;
  machine::DosPath path;
  ASSERT_EQ(machine::MakeDosPath("\\", "HELLO.TXT", false, path), machine::DosError::kNone);
  std::unique_ptr<machine::OpenFile> file;
  ASSERT_EQ(medium->create(path, 0, file), machine::DosError::kNone);
  ASSERT_EQ(file->close(), machine::DosError::kNone);

  // The root directory's first sector, read through INT 13h function 42h.
  const std::vector<uint8_t> boot = test::ReadBytes(image, 4096 * 512, 512);
  // Root directory LBA: partition start 4096, plus reserved sectors (BPB bytes 14–15), plus FAT
  // count (byte 16) times sectors per FAT (bytes 22–23).
  const uint32_t root = 4096 + (boot[14] | boot[15] << 8) + boot[16] * (boot[22] | boot[23] << 8);
  machine::Memory& memory = pc.machine().memory();
  // An INT 13h extended read packet at 0x600: size 16, one sector, buffer at offset 0x800 in
  // segment 0, and a 64-bit LBA written as low and high 32-bit halves.
  const uint32_t packet = 0x600, buffer = 0x800;
  memory.wr8(packet, 16);
  memory.wr16(packet + 2, 1);
  memory.wr16(packet + 4, buffer);
  memory.wr16(packet + 6, 0);
  memory.wr32(packet + 8, root);
  memory.wr32(packet + 12, 0);
  Regs regs;
  // AH=42h is the extended read and DL=80h the disk; AH comes back 0 on success.
  regs.ax = 0x4200;
  regs.dx = 0x80;
  regs.si = packet;
  pc.machine().int86x(0x13, regs);
  ASSERT_EQ(regs.ah(), 0);
  std::string names;
  for (uint32_t i = 0; i < 512; ++i) names += char(memory.rd8(buffer + i));
  // A directory entry keeps the name padded to 8 + 3 characters without the dot, so the file
  // created through the drive shows up in the sector the BIOS disk reads.
  EXPECT_NE(names.find("HELLO   TXT"), std::string::npos);
  EXPECT_EQ(pc.files().endRun(true), std::vector<std::string>{});
  machine::RunLock::ReleaseAll();
}

TEST_F(VirtualPcTest, DirectoryThatCannotBeOpenedEndsTheRunWith66) {
  const std::string missing = dir("missing");
  // B= a missing directory fails in MapMedia, which maps every medium before the program starts.
  EXPECT_EQ(RunHvprep({"--drive", "B=" + missing, "--keys", "y"}), machine::kExitNoInput);
  // The second, missing diskette of A: fails as well, though the first is in the drive.
  EXPECT_EQ(RunHvprep({"--drive", "A=" + dir("disk1"), "--drive", "A=" + missing, "--keys", "y"}),
            machine::kExitNoInput);
  try {
    options.remotes = {{'N', missing}};
    VirtualPc pc(options, {});
    FAIL() << "a missing directory was mapped";
  } catch (const machine::MachineStop& stop) {
    // MapMedia prefixes the drive and puts the medium's own error text after it.
    EXPECT_EQ(stop.message, "cannot open drive N: directory " + missing + ": No such file or directory");
  }
}

}  // namespace
}  // namespace hv::host

namespace hv::host {
namespace {

// Gives the queued codes in order and nothing once the queue is empty, whether or not the caller
// waits.
class FixedKeys final : public machine::KeySource {
 public:
  explicit FixedKeys(std::deque<uint16_t> keys) : keys_(std::move(keys)) {}
  std::optional<uint16_t> poll(bool) override {
    if (keys_.empty()) return std::nullopt;
    const uint16_t key = keys_.front();
    keys_.pop_front();
    return key;
  }

 private:
  std::deque<uint16_t> keys_;
};

TEST(DisketteSwapKeyTest, F12AndShiftF12SwapAndAreNoKeysForTheProgram) {
  std::vector<uint16_t> swaps;
  const std::deque<uint16_t> typed = {kDisketteSwapKey, kSecondDisketteSwapKey, 0x1579, kDisketteSwapKey};
  auto keys =
      WithDisketteSwapKeys(std::make_unique<FixedKeys>(typed), [&swaps](uint16_t key) { swaps.push_back(key); });
  // The first poll swallows F12 and Shift+F12, passing each to the swap callback, and returns the
  // y behind them.
  EXPECT_EQ(keys->poll(true), 0x1579);
  EXPECT_EQ(swaps, (std::vector<uint16_t>{kDisketteSwapKey, kSecondDisketteSwapKey}));
  // The trailing F12 is swallowed too; the empty queue's nullopt is then no swap key and is
  // returned.
  EXPECT_EQ(keys->poll(false), std::nullopt);
  EXPECT_EQ(swaps.size(), 3u);
  EXPECT_EQ(WithDisketteSwapKeys(nullptr, [](uint16_t) {}), nullptr);
}

// cylinders 0 leaves the geometry unset for attachDisks; the empty key script keeps the terminal
// out of the run.
HostOptions WithDisk(const std::string& image, unsigned cylinders = 0, unsigned heads = 0, unsigned sectors = 0) {
  HostOptions options;
  options.keys = "";
  options.disks.push_back(DiskMapping{0x81, image, cylinders, heads, sectors});
  return options;
}

class VirtualPcDiskTest : public ::testing::Test {
 protected:
  test::ScratchCurrentDirectory cwd;  // the default C:
};

TEST_F(VirtualPcDiskTest, ImageThatCannotBeOpenedEndsTheRunWithExit66) {
  const fs::path dir = cwd.path();
  std::ofstream(dir / "short.img", std::ios::binary) << std::string(511, 'x');
  std::ofstream(dir / "dos.qcow2", std::ios::binary) << "QFI\xFB" << std::string(2044, '\0');
  const struct {
    std::string path;
    std::string why;
  } cases[] = {
      {"/nonexistent/hv-disk.img", ": No such file or directory"},
      {(dir / "short.img").string(), ": the image is shorter than one sector"},
      {(dir / "dos.qcow2").string(), " is a QCOW2 image; convert it to a raw image first: qemu-img convert -O raw " +
                                         (dir / "dos.qcow2").string() + " " + (dir / "dos.qcow2").string() + ".raw"},
  };
  for (const auto& c : cases) {
    try {
      VirtualPc pc(WithDisk(c.path), machine::HostStreams{});
      ADD_FAILURE() << "the machine was built with " << c.path;
    } catch (const machine::MachineStop& stop) {
      EXPECT_EQ(stop.exitCode, 66);
      // attachDisks puts "cannot open disk 81h " before the opener's error, which starts with
      // "image " and the path.
      EXPECT_EQ(stop.message, "cannot open disk 81h image " + c.path + c.why);
    }
  }
}

// A first sector without the boot signature is read as it is; --verbose
// says so, as the program will hardly find a disk there.
TEST_F(VirtualPcDiskTest, AnImageWithoutTheBootSignatureIsToldWithVerbose) {
  const fs::path plain = cwd.path() / "plain.img", booted = cwd.path() / "booted.img";
  std::ofstream(plain, std::ios::binary) << std::string(1024, 'x');
  // The signature is 55h AAh at offsets 510 and 511 of the first sector; plain's 1024 bytes have
  // none.
  std::ofstream(booted, std::ios::binary) << std::string(510, 'x') << "\x55\xAA";
  for (const bool verbose : {false, true}) {
    for (const fs::path& image : {plain, booted}) {
      SCOPED_TRACE(image.string() + (verbose ? " --verbose" : ""));
      HostOptions options = WithDisk(image.string());
      options.verbose = verbose;
      std::vector<std::string> notes;
      VirtualPc pc(options, machine::HostStreams{}, [&notes](const std::string& line) { notes.push_back(line); });
      std::vector<std::string> expected;
      if (verbose && image == plain) {
        expected.push_back("disk 81h: image " + image.string() + " has no boot signature (55AAh) in its first sector");
      }
      EXPECT_EQ(notes, expected);
    }
  }
}

TEST_F(VirtualPcDiskTest, AttachedDiskHasTheGeometryOfItsOptions) {
  // The image lies outside the scratch directory, so it is removed by hand, after the block has
  // destroyed the machine.
  const fs::path image = fs::temp_directory_path() / ("hv-vpc-" + std::to_string(::getpid()) + ".img");
  std::ofstream(image, std::ios::binary) << std::string(512, 'x');
  {
    VirtualPc pc(WithDisk(image.string(), 10, 4, 17), machine::HostStreams{});
    const machine::DiskGeometry* g = pc.disks().geometry(0x81);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->cylinders, 10);
    EXPECT_EQ(g->heads, 4);
    EXPECT_EQ(g->sectors, 17);
    // Byte 0x475 is the BIOS data area's count of hard disks; attaching disk 81h alone makes it 1.
    EXPECT_EQ(pc.machine().memory().rd8(0x475), 1);
  }
  fs::remove(image);
}

}  // namespace
}  // namespace hv::host
