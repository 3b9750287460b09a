#include "host/preload.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "dosapi/dos.h"
#include "host/virtual_pc.h"
#include "overlay/overlay_header.h"
#include "overlay/overlay_loader.h"
#include "support/temp_directory.h"

namespace hv::host {
namespace {

namespace fs = std::filesystem;
using machine::Memory;

const std::string kOverlayPath = std::string(HVPREP_BUILD_PRODUCT_DIR) + "/TROVA.OVL";

class PreloadTest : public ::testing::Test {
 protected:
  void SetUp() override { options.keys = ""; }

  // Sends one request for drive through INT 13h; the record lies in the
  // program's data segment, above its static data.
  static Regs Request(VirtualPc& pc, uint8_t code, uint8_t drive, uint32_t value = 0) {
    const FarPtr record{0x3000, pc.program().data};
    Memory& memory = pc.machine().memory();
    memory.wr8(Memory::Linear(record), code);
    memory.wr8(Memory::Linear(record) + 1, 0);
    memory.wr32(Memory::Linear(record) + 2, value);
    Regs regs;
    regs.ax = 0xE000;
    regs.setDl(drive);
    regs.es = record.seg;
    regs.bx = record.off;
    pc.machine().int86x(0x13, regs);
    return regs;
  }

  HostOptions options;
  test::ScratchCurrentDirectory cwd;  // the default C:
};

TEST_F(PreloadTest, ServiceIsResidentForTheProgramAndStoppedAfterIt) {
  const FarPtr bios = VirtualPc(options, {}).machine().vector(0x13);
  options.preload = {kOverlayPath};
  VirtualPc pc(options, {});
  EXPECT_NE(pc.machine().vector(0x13), bios);
  const Regs regs = Request(pc, 0x05, 0x80);
  EXPECT_FALSE(regs.carry());
  EXPECT_EQ(regs.cx, kDiskServicePresence);

  pc.stopPreloaded();
  EXPECT_EQ(pc.machine().vector(0x13), bios);
  EXPECT_TRUE(Request(pc, 0x05, 0x80).carry()) << "nothing answers after the stop";
}

// The program's loader over a service that was resident before it: the
// service keeps its drive values across the program's load and unload.
TEST_F(PreloadTest, ProgramsOverlayComesAndGoesOverTheResidentService) {
  options.preload = {kOverlayPath};
  VirtualPc pc(options, {});  // the product directory is A:
  BindPc(&pc.machine());
  ResetStaticFar();
  ResetOverlayLoader();
  ASSERT_FALSE(Request(pc, 0x09, 0x80, 0xCAFEF00D).carry());
  ASSERT_FALSE(Request(pc, 0x09, 0x81, 0x12345678).carry());

  char message[132] = {};
  SetOverlayDirectory("A:");
  SkipResidentCheck();
  ASSERT_EQ(LoadOverlay(message, 0), kOverlayLoaded);
  Regs regs = Request(pc, 0x0A, 0x80);
  EXPECT_EQ(regs.dx, 0) << "the program's own overlay answers while loaded";
  Request(pc, 0x09, 0x80, 0x11111111);
  UnloadOverlay();

  regs = Request(pc, 0x0A, 0x80);
  EXPECT_EQ((uint32_t(regs.dx) << 16) | regs.bx, 0xCAFEF00D);
  regs = Request(pc, 0x0A, 0x81);
  EXPECT_EQ((uint32_t(regs.dx) << 16) | regs.bx, 0x12345678u);
  ResetOverlayLoader();
  BindPc(nullptr);
  pc.stopPreloaded();
}

TEST_F(PreloadTest, FileThatCannotServeEndsTheRunBeforeItStarts) {
  const fs::path notOverlay = fs::path(::testing::TempDir()) / ("hv_not_overlay_" + std::to_string(::getpid()));
  std::ofstream(notOverlay) << "no header in here";
  // A magic that ends at FFFFh of the block: the program's loader finds no
  // header in it either.
  const fs::path headerPastTheWindow = notOverlay.string() + ".wrapping";
  std::ofstream(headerPastTheWindow, std::ios::binary) << std::string(0xFFF0, '\0') << kOverlayMagic;
  for (const std::string& path :
       {notOverlay.string(), notOverlay.string() + ".missing", headerPastTheWindow.string()}) {
    SCOPED_TRACE(path);
    options.preload = {path};
    try {
      VirtualPc pc(options, {});
      ADD_FAILURE() << "the machine was built";
    } catch (const machine::MachineStop& stop) {
      EXPECT_EQ(stop.exitCode, machine::kExitNoInput);
      EXPECT_NE(stop.message.find(path), std::string::npos) << stop.message;
    }
  }
  fs::remove(notOverlay);
  fs::remove(headerPastTheWindow);
}

// Only a regular file is read, and no more of it than fits in the PC.
TEST_F(PreloadTest, WhatIsNotAnOverlayFileEndsTheRunWithItsReason) {
  const fs::path directory = fs::path(::testing::TempDir()) / ("hv_preload_dir_" + std::to_string(::getpid()));
  fs::create_directories(directory);
  const fs::path huge = directory / "huge.ovl";
  std::ofstream(huge).close();
  fs::resize_file(huge, 1024 * 1024 + 1);
  const struct {
    std::string path;
    std::string why;
  } cases[] = {
      {directory.string(), "not a regular file"},
      {"/dev/zero", "not a regular file"},
      {huge.string(), "larger than the PC's 1 MiB of memory"},
      // Reading the process's own memory at address 0 is an I/O error.
      {"/proc/self/mem", "Input/output error"},
  };
  for (const auto& bad : cases) {
    SCOPED_TRACE(bad.path);
    options.preload = {bad.path};
    try {
      VirtualPc pc(options, {});
      ADD_FAILURE() << "the machine was built";
    } catch (const machine::MachineStop& stop) {
      EXPECT_EQ(stop.exitCode, machine::kExitNoInput);
      EXPECT_EQ(stop.message, "cannot preload " + bad.path + ": " + bad.why);
    }
  }
  fs::remove_all(directory);
}

}  // namespace
}  // namespace hv::host
