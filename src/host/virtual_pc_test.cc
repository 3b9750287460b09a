#include "host/virtual_pc.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace hv::host {
namespace {

namespace fs = std::filesystem;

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
