/*
 * Tests the INT 13h disk service end to end. Each fixture test writes images into a fresh
 * temporary directory, opens them with OpenDiskImage, attaches them with addDisk, calls attach on
 * a Machine, then calls INT 13h through int86x or through guest code. In images from
 * NumberedSectors, every byte of sector i holds i + 1, so a byte in the buffer names the sector it
 * came from. Helpers pack CHS values into CX and DH and build a disk address packet at 2000:0000,
 * with buffers in segment 3000h. The checks cover registers, carry, the status byte at 0040:0074,
 * guest memory bytes, open failures and the descriptor's access mode.
 */
#include "machine/bios/disk.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "machine/bios/bios_data_area.h"
#include "machine/machine.h"

namespace hv::machine {
namespace {

namespace fs = std::filesystem;

// The two segments are 64 KiB apart, so a packet never overlaps a buffer of up to 64 KiB placed at
// offset 0.
constexpr uint16_t kBufferSeg = 0x3000;
constexpr uint16_t kPacketSeg = 0x2000;

// Each sector holds its own number in every byte, so a read shows which one it got.
std::vector<uint8_t> NumberedSectors(unsigned count) {
  std::vector<uint8_t> bytes(count * kSectorSize);
  // uint8_t keeps i / 512 + 1 modulo 256, so numbers repeat after 255 sectors; no test here uses
  // more than 16.
  for (unsigned i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i / kSectorSize + 1);
  return bytes;
}

class BiosDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/hv-disk-XXXXXX";
    // mkdtemp fills in the XXXXXX of pattern in place, so dir_ takes the created name.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  // Removing the directory also removes every image written into it.
  void TearDown() override { fs::remove_all(dir_); }

  std::string writeImage(const std::string& name, const std::vector<uint8_t>& bytes) {
    const std::string path = dir_ + "/" + name;
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before OpenDiskImage sees it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return path;
  }

  void attachImage(uint8_t number, const std::vector<uint8_t>& bytes, std::optional<DiskGeometry> geometry = {}) {
    std::string error;
    auto image = OpenDiskImage(writeImage("disk" + std::to_string(number), bytes), error);
    // On failure, ASSERT_NE ends only this helper, and the test goes on without that disk.
    ASSERT_NE(image, nullptr) << error;
    disks.addDisk(number, std::move(image), geometry);
  }

  // Registers not passed here keep Regs defaults; by default the buffer is 3000:0000.
  Regs call(uint16_t ax, uint16_t dx, uint16_t cx = 0, uint16_t es = kBufferSeg, uint16_t bx = 0) {
    Regs regs;
    regs.ax = ax;
    regs.cx = cx;
    regs.dx = dx;
    regs.es = es;
    regs.bx = bx;
    machine.int86x(0x13, regs);
    return regs;
  }

  Regs readChs(uint8_t drive, uint8_t count, uint16_t cylinder, uint8_t head, uint8_t sector,
               uint16_t es = kBufferSeg, uint16_t bx = 0) {
    // Packs the cylinder the way readChs unpacks it. For example, cylinder 999 and sector 1 give
    // CX = E7C1h.
    const uint16_t cx = uint16_t(((cylinder & 0xFF) << 8) | ((cylinder >> 2) & 0xC0) | sector);
    // AH = 02h and AL = count; DH = head and DL = drive.
    return call(uint16_t(0x0200 | count), uint16_t((head << 8) | drive), cx, es, bx);
  }

  // Writes a packet with a zero reserved byte and a 64-bit LBA whose high half is zero. The size
  // defaults to the 16-byte minimum, so a test can shrink it to force a refusal.
  Regs readExtended(uint8_t drive, uint16_t count, uint32_t lba, FarPtr buffer, uint8_t size = 0x10) {
    Memory& m = machine.memory();
    const uint32_t packet = Memory::Linear(kPacketSeg, 0);
    m.wr8(packet, size);
    m.wr8(packet + 1, 0);
    m.wr16(packet + 2, count);
    m.wr16(packet + 4, buffer.off);
    m.wr16(packet + 6, buffer.seg);
    m.wr32(packet + 8, lba);
    m.wr32(packet + 12, 0);
    Regs regs;
    regs.ax = 0x4200;
    regs.dx = drive;
    regs.ds = kPacketSeg;
    regs.si = 0;
    machine.int86x(0x13, regs);
    return regs;
  }

  uint8_t statusByte() const { return machine.memory().rd8(BiosDataLinear(kBdaDiskStatus)); }
  uint8_t byteAt(uint16_t seg, uint16_t off) const { return machine.memory().rd8(Memory::Linear(seg, off)); }

  Machine machine;
  BiosDisks disks;
  std::string dir_;
};

TEST(DiskGeometryTest, TranslationFromTheImageSize) {
  struct Case {
    uint64_t bytes;
    DiskGeometry expected;
  };
  constexpr uint64_t kMiB = 1024 * 1024;
  // For 1024 MiB, 2097152 sectors exceed 32 × 1024 × 63, so the disk gets 64 heads and 2097152 /
  // 4032 = 520 cylinders. For 4032 MiB + 512, one sector over 128 heads pushes it to 255 heads and
  // 8257537 / 16065 = 514 cylinders.
  const Case cases[] = {
      {0, {1, 16, 63}},                        // never less than one cylinder
      {512, {1, 16, 63}},
      {504 * kMiB, {1024, 16, 63}},            // the largest disk of 16 heads
      {504 * kMiB + 512, {512, 32, 63}},
      {1024 * kMiB, {520, 64, 63}},
      {4032 * kMiB, {1024, 128, 63}},
      {4032 * kMiB + 512, {514, 255, 63}},
      {64 * 1024 * kMiB, {1024, 255, 63}},     // CHS reaches no further
  };
  for (const auto& c : cases) {
    const DiskGeometry g = TranslatedGeometry(c.bytes);
    EXPECT_EQ(g.cylinders, c.expected.cylinders) << c.bytes;
    EXPECT_EQ(g.heads, c.expected.heads) << c.bytes;
    EXPECT_EQ(g.sectors, c.expected.sectors) << c.bytes;
  }
}

TEST_F(BiosDiskTest, CountOfDisksIsInTheBiosDataArea) {
  attachImage(0x80, NumberedSectors(1));
  attachImage(0x81, NumberedSectors(1));
  // Both disks are added before attach, so the count of 2 comes from the write in attach itself.
  disks.attach(machine);
  EXPECT_EQ(machine.memory().rd8(BiosDataLinear(kBdaDiskCount)), 2);
}

TEST_F(BiosDiskTest, ReadsSectorsByChsIntoEsBx) {
  attachImage(0x80, NumberedSectors(4));
  disks.attach(machine);
  // Reads two sectors from CHS 0/0/2, which is LBA 1, into 3000:0010. The buffer must hold 2 and
  // then 3 for 1024 bytes, with the zeros around it untouched.
  const Regs r = readChs(0x80, 2, 0, 0, 2, kBufferSeg, 0x0010);
  EXPECT_FALSE(r.carry());
  EXPECT_EQ(r.ah(), 0);
  EXPECT_EQ(r.al(), 2);
  EXPECT_EQ(statusByte(), 0);
  EXPECT_EQ(byteAt(kBufferSeg, 0x000F), 0);
  EXPECT_EQ(byteAt(kBufferSeg, 0x0010), 2);
  EXPECT_EQ(byteAt(kBufferSeg, 0x0010 + 511), 2);
  EXPECT_EQ(byteAt(kBufferSeg, 0x0010 + 512), 3);
  EXPECT_EQ(byteAt(kBufferSeg, 0x0010 + 1023), 3);
  EXPECT_EQ(byteAt(kBufferSeg, 0x0010 + 1024), 0);
}

TEST_F(BiosDiskTest, GivenGeometryMapsChsAndIsReported) {
  // A geometry of 4 × 2 × 2 covers exactly the 16 sectors of the image.
  attachImage(0x80, NumberedSectors(16), DiskGeometry{4, 2, 2});
  disks.attach(machine);
  // Cylinder 1, head 1, sector 2: (1 * 2 + 1) * 2 + 1 = block 7.
  Regs r = readChs(0x80, 1, 1, 1, 2);
  ASSERT_FALSE(r.carry());
  EXPECT_EQ(byteAt(kBufferSeg, 0), 8);

  r = call(0x0800, 0x0080);
  EXPECT_FALSE(r.carry());
  EXPECT_EQ(r.ah(), 0);
  EXPECT_EQ(r.ch(), 3);  // last cylinder
  EXPECT_EQ(r.cl(), 2);  // sectors per track, cylinder bits 8-9 clear
  EXPECT_EQ(r.dh(), 1);  // last head
  EXPECT_EQ(r.dl(), 1);  // number of disks

  r = call(0x1500, 0x0080);
  EXPECT_FALSE(r.carry());
  EXPECT_EQ(r.ah(), 3);  // a hard disk
  // Function 15h reports C × H × S = 16 sectors, split across CX:DX.
  EXPECT_EQ((uint32_t(r.cx) << 16) | r.dx, 16u);
}

TEST_F(BiosDiskTest, ParametersCarryTheHighCylinderBitsInCl) {
  // The given geometry need not match a one-sector image, since function 08h reports the given
  // geometry as it is.
  attachImage(0x80, NumberedSectors(1), DiskGeometry{1000, 16, 63});
  disks.attach(machine);
  const Regs r = call(0x0800, 0x0080);
  const unsigned lastCylinder = r.ch() | ((r.cl() & 0xC0u) << 2);
  EXPECT_EQ(lastCylinder, 999u);
  EXPECT_EQ(r.cl() & 0x3F, 63);
  EXPECT_EQ(r.dh(), 15);
}

TEST_F(BiosDiskTest, ResetSucceedsOnAnAttachedDrive) {
  attachImage(0x80, NumberedSectors(1));
  disks.attach(machine);
  // The status is preset to 04h so the test shows that reset writes 00h over it.
  machine.memory().wr8(BiosDataLinear(kBdaDiskStatus), 0x04);
  const Regs r = call(0x0000, 0x0080);
  EXPECT_FALSE(r.carry());
  EXPECT_EQ(r.ah(), 0);
  EXPECT_EQ(statusByte(), 0);
}

TEST_F(BiosDiskTest, ExtensionsAnswerTheirCheckAndReadByPacket) {
  attachImage(0x80, NumberedSectors(4));
  disks.attach(machine);
  Regs check;
  check.ax = 0x4100;
  check.bx = 0x55AA;
  check.dx = 0x0080;
  machine.int86x(0x13, check);
  EXPECT_FALSE(check.carry());
  EXPECT_EQ(check.bx, 0xAA55);
  EXPECT_EQ(check.cx & 0x0001, 1);

  // Reuses the registers from the first check, with DL still 80h because function 41h does not
  // touch DX.
  check.ax = 0x4100;
  check.bx = 0x1234;
  machine.int86x(0x13, check);
  EXPECT_TRUE(check.carry());
  EXPECT_EQ(check.ah(), 0x01);

  // Reads two blocks from LBA 2, which hold values 3 and 4, into 3000:0020.
  const Regs r = readExtended(0x80, 2, 2, FarPtr{0x0020, kBufferSeg});
  EXPECT_FALSE(r.carry());
  EXPECT_EQ(r.ah(), 0);
  EXPECT_EQ(machine.memory().rd16(Memory::Linear(kPacketSeg, 2)), 2);
  EXPECT_EQ(byteAt(kBufferSeg, 0x0020), 3);
  EXPECT_EQ(byteAt(kBufferSeg, 0x0020 + 512), 4);
}

TEST_F(BiosDiskTest, FailuresLeaveTheStatusABiosGives) {
  attachImage(0x80, NumberedSectors(3));
  disks.attach(machine);
  struct Case {
    const char* what;
    std::function<Regs()> request;
    uint8_t status;
  };
  // With three sectors under a translated 16-head, 63-sector geometry, LBA 3 and CHS sector 4 are
  // just past the end but inside the geometry, so they reach transfer and give 04h. Head 16 fails
  // the geometry check instead and gives 01h.
  const Case cases[] = {
      {"CHS read past the image's end", [&] { return readChs(0x80, 1, 0, 0, 4); }, 0x04},
      {"CHS read running past the end", [&] { return readChs(0x80, 2, 0, 0, 3); }, 0x04},
      {"extended read past the end", [&] { return readExtended(0x80, 1, 3, FarPtr{0, kBufferSeg}); }, 0x04},
      {"LBA beyond 32 bits", [&] {
         // Sets only the LBA's high half. It relies on the packet left by the previous case, so
         // the LBA becomes 1_00000003h.
         machine.memory().wr32(Memory::Linear(kPacketSeg, 12), 1);
         Regs regs;
         regs.ax = 0x4200;
         regs.dx = 0x80;
         regs.ds = kPacketSeg;
         machine.int86x(0x13, regs);
         return regs;
       }, 0x04},
      {"sector 0", [&] { return readChs(0x80, 1, 0, 0, 0); }, 0x01},
      {"head beyond the geometry", [&] { return readChs(0x80, 1, 0, 16, 1); }, 0x01},
      {"no sectors", [&] { return readChs(0x80, 0, 0, 0, 1); }, 0x01},
      {"packet too small", [&] { return readExtended(0x80, 1, 0, FarPtr{0, kBufferSeg}, 0x08); }, 0x01},
      {"64-bit buffer address", [&] { return readExtended(0x80, 1, 0, FarPtr{0xFFFF, 0xFFFF}, 0x18); }, 0x01},
      {"drive not attached: read", [&] { return readChs(0x81, 1, 0, 0, 1); }, 0x01},
      {"drive not attached: reset", [&] { return call(0x0000, 0x0081); }, 0x01},
      {"drive not attached: parameters", [&] { return call(0x0800, 0x0081); }, 0x01},
      {"drive not attached: extended read", [&] { return readExtended(0x81, 1, 0, FarPtr{0, kBufferSeg}); }, 0x01},
      {"diskette drive", [&] { return readChs(0x00, 1, 0, 0, 1); }, 0x01},
      {"function E0h", [&] { return call(0xE000, 0x0080); }, 0x01},
      {"write sectors", [&] { return call(0x0301, 0x0080, 0x0001); }, 0x01},
      {"extended write", [&] { return call(0x4300, 0x0080); }, 0x01},
      {"status of last operation", [&] { return call(0x0100, 0x0080); }, 0x01},
  };
  for (const auto& c : cases) {
    // The status is cleared and 0EEh is planted at the buffer start before each case, so a failure
    // must set both and must move no data.
    machine.memory().wr8(BiosDataLinear(kBdaDiskStatus), 0);
    machine.memory().wr8(Memory::Linear(kBufferSeg, 0), 0xEE);
    const Regs r = c.request();
    EXPECT_TRUE(r.carry()) << c.what;
    EXPECT_EQ(r.ah(), c.status) << c.what;
    EXPECT_EQ(statusByte(), c.status) << c.what;
    EXPECT_EQ(byteAt(kBufferSeg, 0), 0xEE) << c.what << ": a failed call transferred data";
  }
  // The next good call clears the status again.
  EXPECT_FALSE(readChs(0x80, 1, 0, 0, 1).carry());
  EXPECT_EQ(statusByte(), 0);
}

TEST_F(BiosDiskTest, FailedExtendedReadReportsNoBlocksTransferred) {
  attachImage(0x80, NumberedSectors(2));
  disks.attach(machine);
  // Asks for three blocks from a two-sector image, so the read fails with 04h and the packet count
  // is set to 0.
  const Regs r = readExtended(0x80, 3, 0, FarPtr{0, kBufferSeg});
  EXPECT_TRUE(r.carry());
  EXPECT_EQ(machine.memory().rd16(Memory::Linear(kPacketSeg, 2)), 0);
}

TEST_F(BiosDiskTest, ReadCrossingA64KiBPageFailsWithDmaBoundary) {
  attachImage(0x80, NumberedSectors(2));
  disks.attach(machine);
  // 1FE0:0100 is 1FF00h; a sector there ends at 200FFh.
  Regs r = readChs(0x80, 1, 0, 0, 1, 0x1FE0, 0x0100);
  EXPECT_TRUE(r.carry());
  EXPECT_EQ(r.ah(), 0x09);
  EXPECT_EQ(statusByte(), 0x09);
  // 1FF0:0000 is 1FF00h, the start of the refused buffer, and it must remain untouched.
  EXPECT_EQ(byteAt(0x1FF0, 0), 0);

  r = readExtended(0x80, 1, 0, FarPtr{0x0100, 0x1FE0});
  EXPECT_TRUE(r.carry());
  EXPECT_EQ(r.ah(), 0x09);

  // Ending on the last byte of the page is fine.
  r = readChs(0x80, 1, 0, 0, 1, 0x1FE0, 0x0000);
  EXPECT_FALSE(r.carry());
  // 1FE0:01FF is 1FFFFh, the page's last byte, and it holds sector 1's value.
  EXPECT_EQ(byteAt(0x1FE0, 0x1FF), 1);
}

TEST_F(BiosDiskTest, ImageIsOpenedReadOnly) {
  const std::string path = writeImage("ro.img", NumberedSectors(1));
  std::string error;
  auto image = OpenDiskImage(path, error);
  ASSERT_NE(image, nullptr) << error;
  bool found = false;
  // Finds the descriptor whose /proc link is the image path, then reads the octal "flags:" line
  // from fdinfo to check the access mode.
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(entry.path(), ec) != fs::path(path)) continue;
    std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
    std::string key;
    unsigned flags = 0;
    while (info >> key) {
      if (key == "flags:") {
        info >> std::oct >> flags;
        break;
      }
    }
    EXPECT_EQ(flags & O_ACCMODE, unsigned(O_RDONLY));
    found = true;
  }
  EXPECT_TRUE(found);
}

// What the BIOS cannot read byte for byte as a disk is refused, saying why;
// a format of its own with the command that converts it.
TEST_F(BiosDiskTest, OpenFailuresSayWhy) {
  // The cases cover a missing path (errno text), a directory, a character device, an empty image
  // and a 511-byte image.
  const struct {
    std::string path;
    std::string why;
  } cases[] = {
      {dir_ + "/missing.img", "No such file or directory"},
      {dir_, "not a regular file or block device"},
      {"/dev/zero", "not a regular file or block device"},
      {writeImage("empty.img", {}), "the image is shorter than one sector"},
      {writeImage("short.img", std::vector<uint8_t>(kSectorSize - 1)), "the image is shorter than one sector"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_EQ(OpenDiskImage(c.path, error), nullptr) << c.path;
    EXPECT_EQ(error, "image " + c.path + ": " + c.why);
  }
  const struct {
    const char* name;
    size_t at;
    std::string signature;
    const char* format;
  } foreign[] = {
      {"dos.qcow2", 0, "QFI\xFB", "QCOW2"},
      {"dos.vmdk", 0, "KDMV", "VMDK"},
      {"dos.vdi", 0x40, "\x7F\x10\xDA\xBE", "VDI"},
      {"dos.vhd", 0, "conectix", "dynamic VHD"},
  };
  for (const auto& f : foreign) {
    std::vector<uint8_t> bytes = NumberedSectors(4);
    // Each signature overwrites part of an otherwise usable four-sector raw image, so the
    // signature is the only reason for the refusal.
    std::copy(f.signature.begin(), f.signature.end(), bytes.begin() + ptrdiff_t(f.at));
    const std::string path = writeImage(f.name, bytes);
    std::string error;
    EXPECT_EQ(OpenDiskImage(path, error), nullptr) << f.name;
    EXPECT_EQ(error, "image " + path + " is a " + f.format +
                         " image; convert it to a raw image first: qemu-img convert -O raw " + path + " " + path +
                         ".raw");
  }
}

// A fixed VHD is its data: the footer is no sector of the disk. The boot
// signature is told apart from a first sector without it.
TEST_F(BiosDiskTest, AFixedVhdEndsBeforeItsFooterAndTheBootSignatureIsSeen) {
  std::vector<uint8_t> bytes = NumberedSectors(3);
  std::vector<uint8_t> footer(kSectorSize);
  std::copy_n("conectix", 8, footer.begin());
  footer[63] = 2;  // a fixed disk
  // The file is four sectors long, and the last of them is the footer.
  bytes.insert(bytes.end(), footer.begin(), footer.end());
  std::string error;
  auto vhd = OpenDiskImage(writeImage("fixed.vhd", bytes), error);
  ASSERT_NE(vhd, nullptr) << error;
  EXPECT_EQ(vhd->size(), 3u * kSectorSize);
  // Sector 1 holds 1 in every byte, so bytes 510 and 511 are not 55h AAh.
  EXPECT_FALSE(HasBootSignature(*vhd));

  bytes = NumberedSectors(1);
  bytes[510] = 0x55;
  bytes[511] = 0xAA;
  auto booted = OpenDiskImage(writeImage("boot.img", bytes), error);
  ASSERT_NE(booted, nullptr) << error;
  EXPECT_TRUE(HasBootSignature(*booted));
}

TEST_F(BiosDiskTest, GuestCodeReachesTheDiskThroughItsVector) {
  attachImage(0x80, NumberedSectors(1));
  disks.attach(machine);
  // A guest hook in front of the BIOS, as the overlay installs: INT 13h
  // arrives at our stub through the vector table and its carry comes back.
  const uint8_t code[] = {0xCD, 0x13, 0xCB};  // INT 13h; RETF
  machine.memory().write(Memory::Linear(0x2800, 0), code, sizeof code);
  // Gives the stub a stack at 2900:FFFE for the INT and RETF frames.
  machine.setGuestStack(FarPtr{0xFFFE, 0x2900});
  Regs regs;
  regs.ax = 0x0201;
  regs.cx = 0x0001;
  regs.dx = 0x0080;
  regs.es = kBufferSeg;
  // The stub's INT 13h reaches the native handler through the vector that attach installed, and
  // RETF returns to callFar with the resulting flags.
  machine.callFar(FarPtr{0, 0x2800}, regs);
  EXPECT_FALSE(regs.carry());
  EXPECT_EQ(byteAt(kBufferSeg, 0), 1);
  // Reuses the returned registers with AX set to E000h, an unlisted function, which must come back
  // as carry set with AH = 01h through the same path.
  regs.ax = 0xE000;
  machine.callFar(FarPtr{0, 0x2800}, regs);
  EXPECT_TRUE(regs.carry());
  EXPECT_EQ(regs.ah(), 0x01);
}

}  // namespace
}  // namespace hv::machine
