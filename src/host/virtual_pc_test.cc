#include "host/virtual_pc.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <string>

#include "host/host_run.h"

namespace hv::host {
namespace {

namespace fs = std::filesystem;

class VirtualPcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::path(::testing::TempDir()) / ("hv_virtual_pc_" + std::to_string(::getpid()));
    for (const char* name : {"disk1", "disk2", "disk3", "c", "net"}) fs::create_directories(root / name);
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
};

TEST_F(VirtualPcTest, DefaultMachineHasTheProductOnAAndTheCurrentDirectoryOnC) {
  VirtualPc pc(options, {});
  ASSERT_NE(pc.dos().drive('A'), nullptr);
  ASSERT_NE(pc.dos().drive('C'), nullptr);
  EXPECT_EQ(pc.dos().drive('A')->medium(), HVPREP_BUILD_PRODUCT_DIR);
  EXPECT_EQ(pc.dos().drive('C')->medium(), fs::current_path().string());
  EXPECT_EQ(pc.dos().drive('B'), nullptr);
  EXPECT_EQ(pc.dos().currentDrive(), 'A');
  EXPECT_EQ(pc.machine().dataSegment(), pc.program().data);
  EXPECT_NE(pc.program().data, 0);
}

TEST_F(VirtualPcTest, MappedDrivesReplaceDefaultsAndCarryTheirState) {
  options.drives = {{'C', dir("c")}};
  options.remotes = {{'N', dir("net")}};
  options.notReady = {'A'};
  options.writeProtected = {'C'};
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

TEST_F(VirtualPcTest, SwapInTheKeyScriptPutsTheNextDisketteInAndWraps) {
  options.drives = {{'A', dir("disk1")}, {'A', dir("disk2")}, {'A', dir("disk3")}, {'C', dir("c")}};
  options.keys = "swap:A,swap:C,y,swap:A,y,swap:A,y";
  VirtualPc pc(options, {});
  const machine::Drive& a = *pc.dos().drive('A');
  EXPECT_EQ(a.medium(), dir("disk1"));
  for (const char* expected : {"disk2", "disk3", "disk1"}) {
    readKey(pc);
    EXPECT_EQ(a.medium(), dir(expected));
  }
  // The only medium of C: stays in.
  EXPECT_EQ(pc.dos().drive('C')->medium(), dir("c"));
}

TEST_F(VirtualPcTest, DirectoryThatCannotBeOpenedEndsTheRunWith66) {
  const std::string missing = dir("missing");
  EXPECT_EQ(RunHvprep({"--drive", "B=" + missing, "--keys", "y"}), machine::kExitNoInput);
  EXPECT_EQ(RunHvprep({"--drive", "A=" + dir("disk1"), "--drive", "A=" + missing, "--keys", "y"}),
            machine::kExitNoInput);
  try {
    options.remotes = {{'N', missing}};
    VirtualPc pc(options, {});
    FAIL() << "a missing directory was mapped";
  } catch (const machine::MachineStop& stop) {
    EXPECT_EQ(stop.message, "cannot open drive N: directory " + missing + ": No such file or directory");
  }
}

}  // namespace
}  // namespace hv::host

namespace hv::host {
namespace {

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

TEST(DisketteSwapKeyTest, F12SwapsAndIsNoKeyForTheProgram) {
  int swaps = 0;
  const std::deque<uint16_t> typed = {kDisketteSwapKey, kDisketteSwapKey, 0x1579, kDisketteSwapKey};
  auto keys = WithDisketteSwapKey(std::make_unique<FixedKeys>(typed), [&swaps] { ++swaps; });
  EXPECT_EQ(keys->poll(true), 0x1579);
  EXPECT_EQ(swaps, 2);
  EXPECT_EQ(keys->poll(false), std::nullopt);
  EXPECT_EQ(swaps, 3);
  EXPECT_EQ(WithDisketteSwapKey(nullptr, [] {}), nullptr);
}

HostOptions WithDisk(const std::string& image, unsigned cylinders = 0, unsigned heads = 0, unsigned sectors = 0) {
  HostOptions options;
  options.keys = "";
  options.disks.push_back(DiskMapping{0x81, image, cylinders, heads, sectors});
  return options;
}

TEST(VirtualPcDiskTest, ImageThatCannotBeOpenedEndsTheRunWithExit66) {
  const std::string path = "/nonexistent/hv-disk.img";
  try {
    VirtualPc pc(WithDisk(path), machine::HostStreams{});
    FAIL() << "the machine was built";
  } catch (const machine::MachineStop& stop) {
    EXPECT_EQ(stop.exitCode, 66);
    EXPECT_EQ(stop.message, "cannot open disk 81h image " + path + ": No such file or directory");
  }
}

TEST(VirtualPcDiskTest, AttachedDiskHasTheGeometryOfItsOptions) {
  const fs::path image = fs::temp_directory_path() / ("hv-vpc-" + std::to_string(::getpid()) + ".img");
  std::ofstream(image, std::ios::binary) << std::string(512, 'x');
  {
    VirtualPc pc(WithDisk(image.string(), 10, 4, 17), machine::HostStreams{});
    const machine::DiskGeometry* g = pc.disks().geometry(0x81);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->cylinders, 10);
    EXPECT_EQ(g->heads, 4);
    EXPECT_EQ(g->sectors, 17);
    EXPECT_EQ(pc.machine().memory().rd8(0x475), 1);
  }
  fs::remove(image);
}

}  // namespace
}  // namespace hv::host
