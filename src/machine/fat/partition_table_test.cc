/*
 * Tests the partition code against disk images assembled in memory. DiskBytes writes table entries
 * and signatures into a zeroed byte vector. The fixture writes that vector to a scratch file and
 * opens a read-only ImageIo over it, and each test then calls ReadPartitions, LocateVolume or
 * IdentifyImage. Table-driven cases build a fresh image per case, so one case's entries never
 * reach the next. Sector numbers are chosen so that each expected offset or message can be traced
 * by hand.
 */
#include "machine/fat/partition_table.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "machine/fat/bpb.h"
#include "support/fat_images.h"

namespace hv::machine {
namespace {

// A disk image in memory, written to a scratch file for the reader.
class DiskBytes {
 public:
  // Every byte starts at zero, so slots never written have type 0 and are skipped, and sectors
  // never given an entry lack the boot signature.
  explicit DiskBytes(uint64_t sectors) : bytes_(sectors * 512, 0) {}
  // Fills one slot of the record at sector `record`, leaving its status byte zero, and signs that
  // record so ReadRecord accepts it.
  void entry(uint64_t record, int index, uint8_t type, uint32_t start, uint32_t count) {
    uint8_t* p = &bytes_[record * 512 + 446 + 16 * index];
    p[4] = type;
    PutLe32(p + 8, start);
    PutLe32(p + 12, count);
    bytes_[record * 512 + 510] = 0x55;
    bytes_[record * 512 + 511] = 0xAA;
  }
  void put(uint64_t at, const void* data, size_t size) { std::memcpy(&bytes_[at], data, size); }
  std::vector<uint8_t>& bytes() { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

class PartitionTableTest : public ::testing::Test {
 protected:
  // Writes the disk out and opens a reader over all of it.
  ImageIo reader(DiskBytes& disk) {
    // Closes the previous case's descriptor, so a loop over cases holds only one open at a time.
    if (fd_ >= 0) ::close(fd_);
    const std::string image = scratch_.path("disk.img");
    ::unlink(image.c_str());
    // The old file was unlinked just above, so each case starts from a new file holding only this
    // disk's bytes.
    test::MakeEmptyImage(image, 0);
    test::WriteBytes(image, 0, disk.bytes());
    fd_ = ::open(image.c_str(), O_RDONLY);
    return ImageIo(fd_, 0, disk.bytes().size());
  }
  ~PartitionTableTest() override {
    if (fd_ >= 0) ::close(fd_);
  }
  test::ScratchDirectory scratch_;
  int fd_ = -1;
};

TEST_F(PartitionTableTest, PrimaryEntriesThenLogicalDrivesNumberedAsLinuxDoes) {
  DiskBytes disk(4096);
  // Slots 1 and 4 are primary and slot 3 is extended; the expected list keeps numbers 1 and 4 and
  // omits slot 3.
  disk.entry(0, 0, 0x51, 2048, 100);
  disk.entry(0, 2, 0x05, 2200, 1800);
  disk.entry(0, 3, 0x06, 100, 500);
  // Relative to its record at 2200, so logical 5 starts at sector 2210.
  disk.entry(2200, 0, 0x83, 10, 100);    // logical 5
  disk.entry(2200, 1, 0x05, 200, 1000);  // next record at 2400
  // Starts at 2400 + 10 = 2410 and ends at 3310, inside the extended range that ends at 4000.
  disk.entry(2400, 0, 0x0E, 10, 900);    // logical 6
  ImageIo io = reader(disk);
  std::vector<Partition> partitions;
  std::string message;
  ASSERT_TRUE(ReadPartitions(io, partitions, message)) << message;
  std::vector<std::pair<unsigned, uint64_t>> seen;
  for (const Partition& p : partitions) seen.push_back({p.number, p.offset / 512});
  // Order is table slot order first, then chain order.
  EXPECT_EQ(seen, (std::vector<std::pair<unsigned, uint64_t>>{{1, 2048}, {4, 100}, {5, 2210}, {6, 2410}}));
  VolumeLocation location;
  ASSERT_TRUE(LocateVolume(io, 0, location, message)) << message;
  EXPECT_EQ(location.partition, 4u);  // the first FAT partition, primary before logical
  ASSERT_TRUE(LocateVolume(io, 6, location, message)) << message;
  EXPECT_EQ(location.offset, 2410u * 512);
  EXPECT_EQ(location.length, 900u * 512);
  // Only drives 5 and 6 exist, so 7 is reported missing.
  EXPECT_FALSE(LocateVolume(io, 7, location, message));
  EXPECT_EQ(message, "the image has no partition 7");
}

TEST_F(PartitionTableTest, TablesThatDoNotFitAreRefusedWithTheirReason) {
  struct Case {
    const char* name;
    void (*build)(DiskBytes&);
    const char* message;
  };
  const Case cases[] = {
      {"gpt", [](DiskBytes& d) { d.entry(0, 0, 0xEE, 1, 4095); },
       "the image is a GPT disk; only MBR partitions can be used"},
      {"past the end", [](DiskBytes& d) { d.entry(0, 1, 0x06, 2048, 4096); },
       "partition 2 reaches past the end of the image"},
      {"overlap",
       [](DiskBytes& d) {
         // Sectors 100 to 1099 and 1000 to 1099 overlap by 100 sectors.
         d.entry(0, 0, 0x06, 100, 1000);
         d.entry(0, 1, 0x0B, 1000, 100);
       },
       "partitions 1 and 2 overlap"},
      {"loop",
       [](DiskBytes& d) {
         // Extended range covers sectors 1000 to 2999; its record at 1000 links on to base + 500 =
         // 1500.
         d.entry(0, 0, 0x05, 1000, 2000);
         d.entry(1000, 0, 0x06, 10, 10);
         d.entry(1000, 1, 0x05, 500, 100);
         // Distinct logical drives, so the failure comes from the repeated record sector rather
         // than from an overlap.
         d.entry(1500, 0, 0x06, 10, 10);
         d.entry(1500, 1, 0x05, 0, 100);  // back to the first record
       },
       "the chain of logical drives loops"},
      {"logical outside",
       [](DiskBytes& d) {
         // This extended range ends at sector 1200, but drive 5 at 1010 with 500 sectors would end
         // at 1510.
         d.entry(0, 0, 0x05, 1000, 200);
         d.entry(1000, 0, 0x06, 10, 500);
       },
       "logical drive 5 lies outside its extended partition"},
      {"in the MBR", [](DiskBytes& d) { d.entry(0, 0, 0x06, 0, 100); },
       "partition 1 starts in the master boot record"},
      {"nothing", [](DiskBytes&) {}, "the image holds neither a partition table nor a FAT volume"},
      {"no FAT partition", [](DiskBytes& d) { d.entry(0, 0, 0x83, 100, 100); },
       "the image has no FAT partition (types 01h, 04h, 06h, 0Bh, 0Ch, 0Eh)"},
  };
  // In the "nothing" case sector 0 is all zero, so the MBR reason is replaced by the combined one.
  for (const Case& c : cases) {
    DiskBytes disk(4096);
    c.build(disk);
    ImageIo io = reader(disk);
    VolumeLocation location;
    std::string message;
    // Every case asks for partition 0, so the 83h-only table reaches the no-FAT-type message.
    EXPECT_FALSE(LocateVolume(io, 0, location, message)) << c.name;
    EXPECT_EQ(message, c.message) << c.name;
  }
}

TEST_F(PartitionTableTest, ADisketteImageIsOneVolumeWithoutPartitions) {
  const std::string image = scratch_.path("a.img");
  // Formatted over the whole image with no table, so sector 0 is a boot sector.
  test::MakeEmptyImage(image, 1440 * 1024);
  test::FormatFat(image, 0, 1440, "-F 12");
  const int fd = ::open(image.c_str(), O_RDONLY);
  ImageIo io(fd, 0, 1440 * 1024);
  VolumeLocation location;
  std::string message;
  ASSERT_TRUE(LocateVolume(io, 0, location, message)) << message;
  EXPECT_EQ(location.partition, 0u);
  EXPECT_EQ(location.length, 1440u * 1024);
  // Any nonzero number is refused once sector 0 is a boot sector.
  EXPECT_FALSE(LocateVolume(io, 1, location, message));
  EXPECT_EQ(message, "the image holds no partition table: its first sector is a boot sector");
  ::close(fd);
}

TEST_F(PartitionTableTest, ImageFormatsAreToldByTheirSignatures) {
  struct Case {
    const char* name;
    void (*build)(DiskBytes&);
    ImageFormat format;
  };
  const Case cases[] = {
      {"raw", [](DiskBytes&) {}, ImageFormat::kRaw},
      {"qcow2", [](DiskBytes& d) { d.put(0, "QFI\xFB", 4); }, ImageFormat::kQcow2},
      {"vmdk", [](DiskBytes& d) { d.put(0, "KDMV", 4); }, ImageFormat::kVmdk},
      {"vmdk descriptor", [](DiskBytes& d) { d.put(0, "# Disk DescriptorFile\n", 22); }, ImageFormat::kVmdk},
      {"vdi", [](DiskBytes& d) { d.put(0x40, "\x7F\x10\xDA\xBE", 4); }, ImageFormat::kVdi},
      {"dynamic vhd", [](DiskBytes& d) { d.put(0, "conectix", 8); }, ImageFormat::kDynamicVhd},
      {"fixed vhd",
       [](DiskBytes& d) {
         // Footer in the last of 64 sectors, with disk type 2 stored big-endian at footer offset
         // 60.
         d.put(d.bytes().size() - 512, "conectix", 8);
         d.put(d.bytes().size() - 512 + 60, "\0\0\0\2", 4);
       },
       ImageFormat::kFixedVhd},
  };
  for (const Case& c : cases) {
    // 64 sectors give room for the header signatures and a separate last-sector footer.
    DiskBytes disk(64);
    c.build(disk);
    ImageIo io = reader(disk);
    uint64_t dataBytes = 0;
    EXPECT_EQ(IdentifyImage(io, dataBytes), c.format) << c.name;
    // Only the fixed VHD drops its footer sector: 63 sectors of data instead of 64.
    EXPECT_EQ(dataBytes, c.format == ImageFormat::kFixedVhd ? 63u * 512 : 64u * 512) << c.name;
  }
  EXPECT_EQ(ConvertMessage(ImageFormat::kQcow2, "dos.qcow2"),
            "dos.qcow2 is a QCOW2 image; convert it to a raw image first: qemu-img convert -O raw dos.qcow2 "
            "dos.qcow2.raw");
}

}  // namespace
}  // namespace hv::machine
