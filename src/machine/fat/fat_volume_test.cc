/*
 * Checks FatVolume against volumes that mkfs.fat, mtools and fsck.fat make and judge. Files seeded
 * with mtools are read and changed through the engine, then read back with mtools and checked with
 * fsck.fat. Path, Pattern, WriteFile, ReadFile and Names wrap the engine's calls, and MappedImage
 * holds an image descriptor with the volume mapped over it. A parameterized suite repeats one
 * round trip over FAT12, FAT16 and FAT32 geometries, whole or inside a partition. Other tests work
 * on one diskette, watch or cut the stream of writes through ImageIoHook subclasses, and break
 * boot sectors, chains and directories by hand.
 */
#include "machine/fat/fat_volume.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "machine/fat/partition_table.h"
#include "support/fat_images.h"

namespace hv::machine {
namespace {

using test::FsckFindings;
using test::Mattrib;
using test::Mdir;
using test::Mtype;

// Parses text as an absolute path from the root. A refused path is recorded as a test failure
// naming the text, and the path as MakeDosPath left it is still returned.
DosPath Path(std::string_view text) {
  DosPath path;
  EXPECT_EQ(MakeDosPath("\\", text, false, path), DosError::kNone) << text;
  return path;
}

// Byte i is seed + 7*i + i/509, wrapped to a char. Since 7*256 is a multiple of 256, the 7*i term
// alone repeats every 256 bytes, so a sector read from a wrong offset would match. The i/509 term
// breaks that: byte 0 is seed, while byte 512 is seed + 3584 + 1, which wraps to seed + 1.
std::string Pattern(size_t size, char seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = char(seed + i * 7 + i / 509);
  return bytes;
}

// An image file opened read-write with the volume at offset mapped.
class MappedImage {
 public:
  // Opens the image read-write and maps the volume over offset to offset + length. Failures are
  // recorded with EXPECT, not ASSERT, so the test goes on; a failed map leaves volume_ null, and
  // operator-> then returns null.
  MappedImage(const std::string& image, uint64_t offset, uint64_t length) {
    fd_ = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(fd_, 0) << image;
    std::string message;
    volume_ = FatVolume::Map(ImageIo(fd_, offset, length), message);
    EXPECT_TRUE(volume_) << message;
  }
  // The volume goes first because its ImageIo writes through fd_. Closing the descriptor first
  // would leave the volume writing to a closed or reused descriptor.
  ~MappedImage() {
    volume_.reset();
    ::close(fd_);
  }
  FatVolume& operator*() { return *volume_; }
  FatVolume* operator->() { return volume_.get(); }

 private:
  int fd_ = -1;
  std::unique_ptr<FatVolume> volume_;
};

// Creates or replaces the file, writes all the bytes in one call, and returns what close()
// reports. The first failing step's error is returned instead. A short write fails the test but
// does not stop it. As CreatedFilesTakeTheirNameWhenClosedAndNewFilesNeverReplace shows, the name
// takes effect only at close.
DosError WriteFile(FatVolume& volume, std::string_view path, const std::string& bytes, uint8_t attributes = 0) {
  std::unique_ptr<OpenFile> file;
  if (DosError error = volume.create(Path(path), attributes, file); error != DosError::kNone) return error;
  uint32_t done = 0;
  if (DosError error = file->write(reinterpret_cast<const uint8_t*>(bytes.data()), uint32_t(bytes.size()), done);
      error != DosError::kNone) {
    return error;
  }
  EXPECT_EQ(done, bytes.size()) << path;
  return file->close();
}

// Reads until a read returns 0 bytes. On failure it returns the sentinel "<cannot open>" or "<read
// error>", which no expected content equals; bytes read before an error are dropped.
std::string ReadFile(FatVolume& volume, std::string_view path) {
  std::unique_ptr<OpenFile> file;
  if (volume.open(Path(path), FileSystem::Access::kRead, file) != DosError::kNone) return "<cannot open>";
  std::string bytes;
  uint8_t buffer[3000];  // not a multiple of any cluster
  uint32_t done = 0;
  do {
    if (file->read(buffer, sizeof buffer, done) != DosError::kNone) return "<read error>";
    bytes.append(reinterpret_cast<char*>(buffer), done);
  } while (done > 0);
  return bytes;
}

// Lists every entry matching "*.*" in the order list() returns them, which the tests compare as
// the on-disk order. MakeDosPath's result is not checked here, so a bad directory shows up as a
// list() failure.
std::vector<std::string> Names(FatVolume& volume, std::string_view directory) {
  std::vector<DosEntry> entries;
  DosPath path;
  MakeDosPath("\\", directory, false, path);
  EXPECT_EQ(volume.list(path, "*.*", entries), DosError::kNone);
  std::vector<std::string> names;
  for (const DosEntry& entry : entries) names.push_back(entry.name);
  return names;
}

// One kind of volume the tests run on: made by mkfs.fat, whole or in a
// partition of a disk that sfdisk divides.
struct Geometry {
  const char* name;
  // Size of the volume in KiB. When sfdisk is empty, this is also the size of the image.
  uint64_t kib;
  // Arguments handed to test::FormatFat for mkfs.fat.
  const char* options;
  // The FAT type that layout() must report after mapping.
  FatType type;
  const char* sfdisk;  // "" for a volume that fills the image
  // The partition number LocateVolume must report. It is 0 for an unpartitioned image, where it
  // goes unchecked.
  unsigned partition;
};

// ctest lists a geometry by its name, not its bytes.
void PrintTo(const Geometry& g, std::ostream* os) { *os << g.name; }

class FatGeometryTest : public ::testing::TestWithParam<Geometry> {
 protected:
  // With a partition script, the image gets 2 MiB beyond the volume so the partitions, which start
  // at sector 2048 or later, fit. The table is written first; LocateVolume reads it from offset 0,
  // and its offset and length are where the volume is then formatted. Without a script, the volume
  // is the whole image at offset 0. The ASSERT ends the test before formatting if no volume is
  // found.
  void SetUp() override {
    const Geometry& g = GetParam();
    image_ = scratch_.path("disk.img");
    if (*g.sfdisk) {
      test::MakeEmptyImage(image_, g.kib * 1024 + 2 * 1024 * 1024);
      test::PartitionImage(image_, g.sfdisk);
      const int fd = ::open(image_.c_str(), O_RDONLY);
      ImageIo disk(fd, 0, g.kib * 1024 + 2 * 1024 * 1024);
      VolumeLocation location;
      std::string message;
      ASSERT_TRUE(LocateVolume(disk, 0, location, message)) << message;
      ::close(fd);
      EXPECT_EQ(location.partition, g.partition);
      offset_ = location.offset;
      length_ = location.length;
    } else {
      test::MakeEmptyImage(image_, g.kib * 1024);
      length_ = g.kib * 1024;
    }
    // length_ / 1024 turns the located length into the KiB count the formatter takes, so the whole
    // partition is formatted.
    test::FormatFat(image_, offset_, length_ / 1024, g.options);
  }
  test::ScratchDirectory scratch_;
  std::string image_;
  uint64_t offset_ = 0, length_ = 0;
};

// Round trip. mtools seeds a file and a subdirectory, and the engine reads them. The engine then
// rewrites CONFIG.SYS, adds a read-only file large enough to span FAT sectors, moves a file across
// directories, makes a directory and sets attributes. After finish(), mtools and fsck.fat must see
// each change, and a fresh mapping must list entries in on-disk order without needing a check.
TEST_P(FatGeometryTest, WhatTheEngineWritesOthersReadAndTheOtherWayRound) {
  const Geometry& g = GetParam();
  test::Mcopy(image_, offset_, "FILES=30\r\n", "::/CONFIG.SYS");
  std::string output;
  ASSERT_EQ(test::Shell("mmd -i " + test::MtoolsTarget(image_, offset_) + " ::/DOS", output), 0) << output;
  test::Mcopy(image_, offset_, Pattern(5000, 'a'), "::/DOS/OLD.BIN");
  const std::string big = Pattern(300 * 1024, 'x');  // its chain crosses FAT sectors (and FAT12 entries that straddle two)
  {
    MappedImage volume(image_, offset_, length_);
    EXPECT_EQ(volume->layout().type, g.type);
    EXPECT_EQ(ReadFile(*volume, "\\CONFIG.SYS"), "FILES=30\r\n");
    EXPECT_EQ(ReadFile(*volume, "\\DOS\\OLD.BIN"), Pattern(5000, 'a'));
    EXPECT_EQ(WriteFile(*volume, "\\CONFIG.SYS", "DEVICE=HVDRVR.BIN\r\nFILES=30\r\n"), DosError::kNone);
    EXPECT_EQ(WriteFile(*volume, "\\DOS\\HVDRVR.BIN", big, kAttrReadOnly), DosError::kNone);
    EXPECT_EQ(volume->rename(Path("\\DOS\\OLD.BIN"), Path("\\OLD.BAK")), DosError::kNone);
    EXPECT_EQ(volume->makeDirectory(Path("\\NEW")), DosError::kNone);
    EXPECT_EQ(WriteFile(*volume, "\\NEW\\A.TXT", "a"), DosError::kNone);
    EXPECT_EQ(volume->setAttributes(Path("\\CONFIG.SYS"), kAttrHidden | kAttrArchive), DosError::kNone);
    EXPECT_EQ(volume->finish(), DosError::kNone);
    // Zero means no write was refused, so every change above reached the image.
    EXPECT_EQ(volume->io().refusedWrites(), 0u);
  }
  EXPECT_EQ(Mtype(image_, offset_, "::/CONFIG.SYS"), "DEVICE=HVDRVR.BIN\r\nFILES=30\r\n");
  // Compared with EXPECT_TRUE so that a mismatch between two 300 KiB strings is not printed in
  // full.
  EXPECT_TRUE(Mtype(image_, offset_, "::/DOS/HVDRVR.BIN") == big) << "HVDRVR.BIN differs";
  EXPECT_EQ(Mtype(image_, offset_, "::/OLD.BAK"), Pattern(5000, 'a'));
  EXPECT_EQ(Mtype(image_, offset_, "::/NEW/A.TXT"), "a");
  // mattrib's letters are A for archive, R for read-only and H for hidden. The archive bit appears
  // although only read-only was passed at creation.
  EXPECT_EQ(Mattrib(image_, offset_, "::/DOS/HVDRVR.BIN"), "AR");
  EXPECT_EQ(Mattrib(image_, offset_, "::/CONFIG.SYS"), "AH");
  // An empty string means fsck.fat reported nothing to repair.
  EXPECT_EQ(FsckFindings(image_, offset_, length_), "");
  MappedImage again(image_, offset_, length_);
  // Listed as DOS finds them: in the directory's order, a subdirectory's own
  // entries first.
  EXPECT_EQ(Names(*again, "\\"), (std::vector<std::string>{"CONFIG.SYS", "DOS", "OLD.BAK", "NEW"}));
  EXPECT_EQ(Names(*again, "\\DOS"), (std::vector<std::string>{".", "..", "HVDRVR.BIN"}));
  // Mapping the finished volume found nothing calling for a check.
  EXPECT_FALSE(again->neededCheck());
}

// Five geometries: two FAT12 diskettes filling their images; FAT16 in a primary partition of type
// 6; FAT16 in partition 5, inside an extended partition of type 5; and FAT32 in a primary
// partition of type c. The last argument names each instance by its geometry.
INSTANTIATE_TEST_SUITE_P(
    Volumes, FatGeometryTest,
    ::testing::Values(Geometry{"Diskette360K", 360, "-F 12", FatType::kFat12, "", 0},
                      Geometry{"Diskette1440K", 1440, "-F 12", FatType::kFat12, "", 0},
                      Geometry{"Fat16Primary", 8192, "-F 16 -s 1", FatType::kFat16, "label: dos\n2048,,6\n", 1},
                      Geometry{"Fat16Logical", 8192, "-F 16 -s 1", FatType::kFat16,
                               "label: dos\n2048,2048,51\n4096,,5\n6144,,6\n", 5},
                      Geometry{"Fat32", 40960, "-F 32 -s 1", FatType::kFat32, "label: dos\n2048,,c\n", 1}),
    [](const auto& info) { return std::string(info.param.name); });

// A diskette volume made for one test.
class FatDisketteTest : public ::testing::Test {
 protected:
  // Makes an image of exactly kib KiB and formats all of it from offset 0. length_ is then what
  // MappedImage and bytes() use.
  void format(uint64_t kib, const std::string& options) {
    test::MakeEmptyImage(image_, kib * 1024);
    test::FormatFat(image_, 0, kib, options);
    length_ = kib * 1024;
  }
  // Snapshot of the whole volume, used to prove that a refused call changed no byte.
  std::vector<uint8_t> bytes() { return test::ReadBytes(image_, 0, length_); }
  test::ScratchDirectory scratch_;
  std::string image_ = scratch_.path("a.img");
  uint64_t length_ = 0;
};

// mkfs.fat -r 16 gives the root 16 entries, and sixteen files with short names take one entry each
// and fill it. A further create or makeDirectory must fail with kAccessDenied, and the volume is
// compared byte for byte after finish(). Replacing F3 reuses its existing entry and succeeds.
TEST_F(FatDisketteTest, AFullRootDirectoryRefusesTheCreateAndChangesNothing) {
  format(360, "-F 12 -r 16");
  MappedImage volume(image_, 0, length_);
  for (int i = 0; i < 16; ++i) {
    ASSERT_EQ(WriteFile(*volume, "\\F" + std::to_string(i), "x"), DosError::kNone) << i;
  }
  ASSERT_EQ(volume->finish(), DosError::kNone);
  const std::vector<uint8_t> before = bytes();
  std::unique_ptr<OpenFile> file;
  EXPECT_EQ(volume->create(Path("\\ONEMORE"), 0, file), DosError::kAccessDenied);
  EXPECT_EQ(volume->makeDirectory(Path("\\DIR")), DosError::kAccessDenied);
  EXPECT_EQ(volume->finish(), DosError::kNone);
  EXPECT_TRUE(bytes() == before);
  // A file of the full directory can still be replaced.
  EXPECT_EQ(WriteFile(*volume, "\\F3", "replaced"), DosError::kNone);
  EXPECT_EQ(volume->finish(), DosError::kNone);
  EXPECT_EQ(Mtype(image_, 0, "::/F3"), "replaced");
  EXPECT_EQ(FsckFindings(image_, 0, length_), "");
}

// With F free clusters, FILL takes F - 2 and KEEP takes one, so one stays free. Writing two
// clusters to the new KEEP needs both while the old KEEP still holds its cluster. So write()
// returns kNone with done 0, a short write rather than an error, and nothing reaches the image.
TEST_F(FatDisketteTest, AFullDiskTakesNoClusterAndKeepsTheOldFile) {
  format(360, "-F 12");
  MappedImage volume(image_, 0, length_);
  DosSpace space;
  ASSERT_EQ(volume->freeSpace(space), DosError::kNone);
  const uint32_t clusterBytes = uint32_t(space.sectorsPerCluster) * space.bytesPerSector;
  ASSERT_EQ(WriteFile(*volume, "\\FILL", Pattern(size_t(space.freeClusters - 2) * clusterBytes, 'f')), DosError::kNone);
  ASSERT_EQ(WriteFile(*volume, "\\KEEP", "old"), DosError::kNone);
  ASSERT_EQ(volume->finish(), DosError::kNone);
  const std::vector<uint8_t> before = bytes();
  // Replacing KEEP needs two clusters while its old one is still held: one is free.
  std::unique_ptr<OpenFile> file;
  ASSERT_EQ(volume->create(Path("\\KEEP"), 0, file), DosError::kNone);
  const std::string wanted = Pattern(2 * clusterBytes, 'n');
  // Starts nonzero so the check below proves that write() set done to 0.
  uint32_t done = 99;
  EXPECT_EQ(file->write(reinterpret_cast<const uint8_t*>(wanted.data()), uint32_t(wanted.size()), done),
            DosError::kNone);
  EXPECT_EQ(done, 0u);
  EXPECT_TRUE(bytes() == before);
  file.reset();  // never closed: the old file stays
  EXPECT_EQ(volume->finish(), DosError::kNone);
  EXPECT_EQ(Mtype(image_, 0, "::/KEEP"), "old");
  EXPECT_EQ(FsckFindings(image_, 0, length_), "");
}

// mtools stores long names beside the 8.3 aliases the engine sees. Changing the attributes or
// contents of an aliased file rewrites its short entry but keeps the long name attached. A rename
// to a new short name drops the old long name, and removing the file removes its long name too;
// mdir and fsck.fat check both.
TEST_F(FatDisketteTest, LongNamesStayValidWhenTheEntryIsRewrittenAndGoWithItsNameOrEntry) {
  format(1440, "-F 12");
  test::Mcopy(image_, 0, "one", "::/Long File Name.txt");
  test::Mcopy(image_, 0, "two", "::/Another Long Name.txt");
  test::Mcopy(image_, 0, "three", "::/Third Long Name.txt");
  {
    MappedImage volume(image_, 0, length_);
    EXPECT_EQ(Names(*volume, "\\"), (std::vector<std::string>{"LONGFI~1.TXT", "ANOTHE~1.TXT", "THIRDL~1.TXT"}));
    EXPECT_EQ(volume->setAttributes(Path("\\LONGFI~1.TXT"), kAttrReadOnly | kAttrArchive), DosError::kNone);
    EXPECT_EQ(WriteFile(*volume, "\\THIRDL~1.TXT", "rewritten"), DosError::kNone);
    EXPECT_EQ(volume->rename(Path("\\ANOTHE~1.TXT"), Path("\\SHORT.TXT")), DosError::kNone);
    EXPECT_EQ(volume->finish(), DosError::kNone);
  }
  const std::string listing = Mdir(image_, 0, "::/");
  EXPECT_NE(listing.find("Long File Name.txt"), std::string::npos) << listing;
  EXPECT_NE(listing.find("Third Long Name.txt"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("Another Long Name.txt"), std::string::npos) << listing;
  EXPECT_EQ(Mtype(image_, 0, "::/Third Long Name.txt"), "rewritten");
  EXPECT_EQ(Mtype(image_, 0, "::/SHORT.TXT"), "two");
  EXPECT_EQ(Mattrib(image_, 0, "::/Long File Name.txt"), "AR");
  EXPECT_EQ(FsckFindings(image_, 0, length_), "");
  {
    MappedImage volume(image_, 0, length_);
    EXPECT_EQ(volume->setAttributes(Path("\\LONGFI~1.TXT"), kAttrArchive), DosError::kNone);
    EXPECT_EQ(volume->remove(Path("\\LONGFI~1.TXT")), DosError::kNone);
    EXPECT_EQ(volume->finish(), DosError::kNone);
  }
  EXPECT_EQ(Mdir(image_, 0, "::/").find("Long File Name.txt"), std::string::npos);
  EXPECT_EQ(FsckFindings(image_, 0, length_), "");
}

TEST_F(FatDisketteTest, NamesAreStoredAsDosStoresThem) {
  format(360, "-F 12");
  MappedImage volume(image_, 0, length_);
  // E5h is a deleted entry's mark: a name that starts with it is kept as 05h.
  DosPath e5;
  e5.parts = {"\xE5X.TXT"};
  std::unique_ptr<OpenFile> file;
  ASSERT_EQ(volume->create(e5, 0, file), DosError::kNone);
  ASSERT_EQ(file->close(), DosError::kNone);
  EXPECT_EQ(Names(*volume, "\\"), std::vector<std::string>{"\xE5X.TXT"});
  const FatLayout& layout = volume->layout();
  // The first byte of the first root entry is read raw. It must be 05h on disk, though the listing
  // above returns E5h.
  EXPECT_EQ(test::ReadBytes(image_, uint64_t(layout.rootSector) * layout.sectorSize, 1)[0], 0x05);
  // The paths are built by hand, bypassing MakeDosPath, so the engine's own name check must refuse
  // each one. The cases are a space, lower case, a wildcard, a device name with or without an
  // extension, a base name longer than eight characters and an extension longer than three.
  for (const char* bad : {"A B", "a.txt", "X*Y", "CON", "LPT1.TXT", "TOOLONGNAME", "A.LONG"}) {
    DosPath path;
    path.parts = {bad};
    EXPECT_NE(volume->create(path, 0, file), DosError::kNone) << bad;
  }
  EXPECT_EQ(volume->finish(), DosError::kNone);
}

// createNew reserves an entry, but the name appears only at close, so the listing is empty while
// both files are open. A rival createNew of A.TXT succeeds because the first A.TXT has no entry
// yet. Once the rival closes, the first close fails with kFileExists and its written bytes are
// lost, so A.TXT reads empty.
TEST_F(FatDisketteTest, CreatedFilesTakeTheirNameWhenClosedAndNewFilesNeverReplace) {
  format(360, "-F 12");
  MappedImage volume(image_, 0, length_);
  std::unique_ptr<OpenFile> first, second;
  ASSERT_EQ(volume->createNew(Path("\\A.TXT"), 0, first), DosError::kNone);
  ASSERT_EQ(volume->createNew(Path("\\B.TXT"), 0, second), DosError::kNone);
  uint32_t done = 0;
  first->write(reinterpret_cast<const uint8_t*>("first"), 5, done);
  EXPECT_TRUE(Names(*volume, "\\").empty());
  EXPECT_EQ(second->close(), DosError::kNone);  // after a slot reserved before its own
  EXPECT_EQ(Names(*volume, "\\"), std::vector<std::string>{"B.TXT"});
  std::unique_ptr<OpenFile> rival;
  ASSERT_EQ(volume->createNew(Path("\\A.TXT"), 0, rival), DosError::kNone);
  EXPECT_EQ(rival->close(), DosError::kNone);
  EXPECT_EQ(first->close(), DosError::kFileExists);
  EXPECT_EQ(Names(*volume, "\\"), (std::vector<std::string>{"B.TXT", "A.TXT"}));  // first still holds slot 0
  EXPECT_EQ(ReadFile(*volume, "\\A.TXT"), "");
  EXPECT_EQ(volume->finish(), DosError::kNone);
  EXPECT_EQ(FsckFindings(image_, 0, length_), "");
}

// Each of these makes no change to the volume: opening read-write and closing without writing,
// setting the archive bit the copied file already has, a failed remove, and freeSpace. Together
// they must cause zero writes, not even the F write that marks the volume in use.
TEST_F(FatDisketteTest, ARunThatChangesNothingWritesNothing) {
  format(1440, "-F 12");
  test::Mcopy(image_, 0, "text", "::/CONFIG.SYS");
  MappedImage volume(image_, 0, length_);
  EXPECT_EQ(ReadFile(*volume, "\\CONFIG.SYS"), "text");
  std::unique_ptr<OpenFile> file;
  EXPECT_EQ(volume->open(Path("\\CONFIG.SYS"), FileSystem::Access::kReadWrite, file), DosError::kNone);
  EXPECT_EQ(file->close(), DosError::kNone);
  EXPECT_EQ(volume->setAttributes(Path("\\CONFIG.SYS"), kAttrArchive), DosError::kNone);
  EXPECT_EQ(volume->remove(Path("\\NONE")), DosError::kFileNotFound);
  DosSpace space;
  EXPECT_EQ(volume->freeSpace(space), DosError::kNone);
  EXPECT_EQ(volume->finish(), DosError::kNone);
  EXPECT_EQ(volume->io().writes(), 0u);
}

// The order of writes and syncs, as the one writer sees them.
class Recorder : public ImageIoHook {
 public:
  explicit Recorder(const FatLayout& layout) : layout_(layout) {}
  bool beforeWrite(ImageIo& io, uint64_t fileOffset, const uint8_t*, size_t) override {
    const uint64_t at = fileOffset - io.offset();
    const uint64_t sector = at / layout_.sectorSize;
    char kind = 'D';
    if (sector < layout_.reservedSectors) {
      kind = 'I';
    } else if (sector < layout_.rootSector) {
      kind = 'F';
    } else if (sector < layout_.dataSector) {
      kind = 'E';  // the fixed root directory
    }
    events += kind;
    return true;
  }
  // A bar after each completed sync, so events reads as groups of writes made durable together.
  void afterSync(ImageIo&) override { events += '|'; }
  std::string events;

 private:
  // Reference to the volume's layout, which must outlive the recorder.
  const FatLayout& layout_;
};

// -s 1 makes each cluster one sector, and -f 1 leaves one FAT, so each FAT change shows as a
// single F. The 1500-byte file needs three 512-byte clusters, hence DDD.
TEST(FatWriteOrderTest, DataAndChainBeforeTheEntryAndTheOldChainFreedAfterIt) {
  test::ScratchDirectory scratch;
  const std::string image = scratch.path("a.img");
  test::MakeEmptyImage(image, 4096 * 1024);
  test::FormatFat(image, 0, 4096, "-F 16 -s 1 -f 1");
  test::Mcopy(image, 0, "old", "::/CONFIG.SYS");
  MappedImage volume(image, 0, 4096 * 1024);
  Recorder recorder(volume->layout());
  volume->io().setHook(&recorder);
  EXPECT_EQ(WriteFile(*volume, "\\CONFIG.SYS", Pattern(1500, 'c')), DosError::kNone);
  // Marked in use, then data, chain, entry, and the old chain freed.
  EXPECT_EQ(recorder.events, "F|DDDF|E|F|");
  recorder.events.clear();
  EXPECT_EQ(volume->remove(Path("\\CONFIG.SYS")), DosError::kNone);
  // The entry is written first, and the chain is freed only after that sync. A cut between the two
  // then leaves lost clusters, not an entry pointing at free ones.
  EXPECT_EQ(recorder.events, "E|F|");
  recorder.events.clear();
  EXPECT_EQ(volume->finish(), DosError::kNone);
  // finish() syncs, clears the in-use mark in the FAT, then syncs again.
  EXPECT_EQ(recorder.events, "|F|");
}

// Kills the run before its Nth write: that write and all after it never happen.
class KillAtWrite : public ImageIoHook {
 public:
  explicit KillAtWrite(int n) : left_(n) {}
  // Each write takes one from left_. With n = 2, left_ goes 2, 1, 0: the first two writes pass,
  // and the third and every later one are refused.
  bool beforeWrite(ImageIo&, uint64_t, const uint8_t*, size_t) override { return left_-- > 0; }
  void afterSync(ImageIo&) override {}
  // True once any write was refused. A run that made n writes or fewer never gets here, which ends
  // the loop below.
  bool killed() const { return left_ < 0; }

 private:
  int left_;
};

// What fsck.fat finds after a kill, less what a kill may leave: lost
// clusters, the flag that says the volume was in use, a second FAT copy not
// yet written, and the moment of a move between directories when the new
// entry is written and the old one not yet gone.
std::string WithoutKillTraces(const std::string& findings) {
  // A line of fsck.fat output is dropped when it starts with one of these prefixes; rfind(prefix,
  // 0) == 0 is a starts-with test.
  static const char* const kAllowed[] = {
      "Reclaimed ", "Dirty bit is set", " Automatically removing dirty bit.", "Free cluster summary wrong",
      "  Auto-correcting.", "FATs differ but appear to be intact.", "  Using first FAT.",
      // the move
      "/Old Driver.bin  and", "/DRV/OLD.BIN", "  share clusters.", "  Truncating second to 0 bytes.",
      "  File size is 3000 bytes, cluster chain length is 0 bytes.", "  Truncating file to 0 bytes."};
  std::istringstream lines(findings);
  std::string rest, line;
  while (std::getline(lines, line)) {
    const bool allowed = std::any_of(std::begin(kAllowed), std::end(kAllowed),
                                     [&](const char* prefix) { return line.rfind(prefix, 0) == 0; });
    if (!allowed) rest += line + "\n";
  }
  return rest;
}

// For n = 0, 1, 2 and so on, a fresh copy of the pristine image takes the same run, with write n +
// 1 and every later one refused. Results are ignored, since calls fail once writes are refused.
// After each run, fsck.fat may report only the traces that WithoutKillTraces drops. The loop stops
// at the first n the run never reaches, so every cut point is tried.
TEST(FatWriteOrderTest, AKillAtAnyWriteLeavesAtMostLostClusters) {
  test::ScratchDirectory scratch;
  const std::string image = scratch.path("a.img");
  const uint64_t length = 8192 * 1024;
  const std::string pristine = scratch.path("pristine.img");
  test::MakeEmptyImage(pristine, length);
  test::FormatFat(pristine, 0, 8192, "-F 16 -s 1");
  test::Mcopy(pristine, 0, "FILES=30\r\n", "::/CONFIG.SYS");
  test::Mcopy(pristine, 0, Pattern(3000, 'o'), "::/Old Driver.bin");
  std::string output;
  ASSERT_EQ(test::Shell("mmd -i " + test::MtoolsTarget(pristine, 0) + " ::/DRV", output), 0) << output;
  for (int n = 0;; ++n) {
    ASSERT_EQ(test::Shell("cp " + test::Quoted(pristine) + " " + test::Quoted(image), output), 0);
    KillAtWrite kill(n);
    {
      MappedImage volume(image, 0, length);
      volume->io().setHook(&kill);
      WriteFile(*volume, "\\CONFIG.SYS", "DEVICE=HVDRVR.BIN\r\nFILES=30\r\n");
      WriteFile(*volume, "\\DRV\\HVDRVR.BIN", Pattern(20000, 'd'));
      // A move between directories. The traces of a cut in its middle are among the allowed
      // findings.
      volume->rename(Path("\\OLDDRI~1.BIN"), Path("\\DRV\\OLD.BIN"));
      volume->rename(Path("\\DRV\\HVDRVR.BIN"), Path("\\DRV\\HV.BIN"));
      volume->remove(Path("\\DRV\\OLD.BIN"));
      volume->finish();
    }
    EXPECT_EQ(WithoutKillTraces(FsckFindings(image, 0, length)), "") << "killed before write " << n;
    if (!kill.killed()) break;
  }
}

// Each case writes little-endian bytes into a boot sector field of a freshly formatted 360 KiB
// FAT12 image, at the field's standard offset. Map must refuse with the exact reason. For example,
// {0x00, 0x03} at offset 11 is 768 bytes per sector. {0xFF, 0xFF} at offset 19 is 65535 sectors of
// 512 bytes, which is 33553920 bytes against the image's 368640.
TEST(FatBadInputTest, BrokenBootSectorsAreRefusedWithTheirReason) {
  test::ScratchDirectory scratch;
  const std::string image = scratch.path("a.img");
  struct Case {
    const char* name;
    size_t offset;
    std::vector<uint8_t> bytes;
    const char* reason;
  };
  const Case cases[] = {
      {"sector size", 11, {0x00, 0x03}, "the sector size (768) is not 512, 1024, 2048 or 4096"},
      {"zero sector size", 11, {0x00, 0x00}, "the sector size (0) is not 512, 1024, 2048 or 4096"},
      {"cluster size", 13, {3}, "the sectors per cluster (3) is not a power of two giving at most 64 KiB"},
      {"no reserved sectors", 14, {0, 0}, "the count of reserved sectors is 0"},
      {"no FATs", 16, {0}, "the number of FATs (0) is not 1 to 4"},
      {"no sectors", 19, {0, 0}, "the count of sectors is 0"},
      {"past the image", 19, {0xFF, 0xFF}, "the volume (33553920 bytes) reaches past its 368640 bytes"},
      {"FAT too small", 22, {1, 0}, "the FAT is too small for the count of clusters"},
      {"no FAT", 22, {0, 0}, "the root directory size disagrees with the FAT size"},
      {"no root", 17, {0, 0}, "the root directory size disagrees with the FAT size"},
  };
  for (const Case& c : cases) {
    test::MakeEmptyImage(image, 360 * 1024);
    test::FormatFat(image, 0, 360, "-F 12");
    test::WriteBytes(image, c.offset, c.bytes);
    const int fd = ::open(image.c_str(), O_RDWR);
    std::string message;
    EXPECT_EQ(FatVolume::Map(ImageIo(fd, 0, 360 * 1024), message), nullptr) << c.name;
    EXPECT_EQ(message, c.reason) << c.name;
    ::close(fd);
    ::unlink(image.c_str());
  }
  // A truncated image: the volume reaches past its end.
  test::MakeEmptyImage(image, 360 * 1024);
  test::FormatFat(image, 0, 360, "-F 12");
  std::string message;
  const int fd = ::open(image.c_str(), O_RDWR);
  EXPECT_EQ(FatVolume::Map(ImageIo(fd, 0, 100 * 1024), message), nullptr);
  EXPECT_EQ(message, "the volume (368640 bytes) reaches past its 102400 bytes");
  // A 100-byte image cannot even hold the boot sector.
  EXPECT_EQ(FatVolume::Map(ImageIo(fd, 0, 100), message), nullptr);
  EXPECT_EQ(message, "the image ends before the boot sector");
  ::close(fd);
}

// Two files' chains and one directory are broken by hand, and the volume is then mapped afresh.
// Reading a chain that loops or leaves the volume must end in a read error, and removing the
// looped file must still succeed. A directory holding an entry for itself can be walked and
// written through at any depth.
TEST_F(FatDisketteTest, ChainsThatLoopOrLeaveTheVolumeAndDirectoriesThatHoldThemselvesEndInErrors) {
  format(360, "-F 12");
  test::Mcopy(image_, 0, Pattern(4000, 'l'), "::/LOOP.BIN");
  test::Mcopy(image_, 0, Pattern(4000, 'p'), "::/PAST.BIN");
  std::string output;
  ASSERT_EQ(test::Shell("mmd -i " + test::MtoolsTarget(image_, 0) + " ::/SELF", output), 0) << output;
  std::vector<uint32_t> loop, past;
  uint32_t self = 0;
  {
    MappedImage volume(image_, 0, length_);
    // Cluster numbers of the files, then broken by hand in both FATs.
    FatTable fat(volume->io(), volume->layout());
    std::vector<DosEntry> entries;
    ASSERT_EQ(volume->list(Path("\\"), "*.*", entries), DosError::kNone);
    const FatLayout& layout = volume->layout();
    const auto root = test::ReadBytes(image_, uint64_t(layout.rootSector) * layout.sectorSize, 512);
    // Looks up an 8.3 name, space-padded to 11 bytes, among the first 16 root entries. It returns
    // the entry's first cluster from bytes 26 and 27, little-endian, or 0 when the name is absent.
    auto firstOf = [&](const char* name) {
      for (size_t at = 0; at < 512; at += 32) {
        if (std::string(reinterpret_cast<const char*>(&root[at]), 11) == name) return uint32_t(root[at + 26] | root[at + 27] << 8);
      }
      return 0u;
    };
    ASSERT_EQ(fat.chain(firstOf("LOOP    BIN"), loop), DosError::kNone);
    ASSERT_EQ(fat.chain(firstOf("PAST    BIN"), past), DosError::kNone);
    self = firstOf("SELF       ");
    // The last cluster now leads back to the first, closing a loop.
    ASSERT_EQ(fat.link(loop.back(), loop.front()), DosError::kNone);
    // PAST's second cluster is pointed at a cluster number outside the volume.
    ASSERT_EQ(fat.link(past[1], 0xFF0), DosError::kNone);
    ASSERT_EQ(fat.flush(), DosError::kNone);
    // SELF holds an entry SELF that is itself.
    auto cluster = test::ReadBytes(image_, layout.clusterOffset(self), 32 * 3);
    std::copy(root.begin(), root.begin() + 32, cluster.begin() + 64);
    for (size_t at = 0; at < 512; at += 32) {
      if (std::string(reinterpret_cast<const char*>(&root[at]), 11) == "SELF       ") {
        std::copy(root.begin() + long(at), root.begin() + long(at) + 32, cluster.begin() + 64);
      }
    }
    test::WriteBytes(image_, layout.clusterOffset(self), cluster);
  }
  MappedImage volume(image_, 0, length_);
  EXPECT_EQ(ReadFile(*volume, "\\LOOP.BIN"), "<read error>");
  EXPECT_EQ(ReadFile(*volume, "\\PAST.BIN"), "<read error>");
  EXPECT_EQ(volume->remove(Path("\\LOOP.BIN")), DosError::kNone);  // the entry goes; the loop stays as lost clusters
  // Each SELF resolves to the same cluster, so the four-deep path is still a directory.
  EXPECT_EQ(volume->checkDirectory(Path("\\SELF\\SELF\\SELF\\SELF")), DosError::kNone);
  EXPECT_EQ(WriteFile(*volume, "\\SELF\\SELF\\NEW.TXT", "n"), DosError::kNone);
  // NEW.TXT, written two levels down, lands in that one cluster, so it is found one level down.
  EXPECT_EQ(ReadFile(*volume, "\\SELF\\NEW.TXT"), "n");
  EXPECT_EQ(volume->finish(), DosError::kNone);
  EXPECT_EQ(volume->io().refusedWrites(), 0u);
}

// Byte 40 of a FAT32 boot sector holds the mirroring flags. 0x81 sets bit 7, which turns mirroring
// off, and index 1, which makes the second FAT active.
TEST(FatTableTest, Fat32KeepsTheTopBitsAndWritesOnlyTheActiveFatWhenNotMirroring) {
  test::ScratchDirectory scratch;
  const std::string image = scratch.path("a.img");
  const uint64_t length = 40960 * 1024;
  test::MakeEmptyImage(image, length);
  test::FormatFat(image, 0, 40960, "-F 32 -s 1");
  // Mirroring off, FAT 2 active.
  test::WriteBytes(image, 40, {0x81, 0x00});
  MappedImage volume(image, 0, length);
  const FatLayout& layout = volume->layout();
  ASSERT_FALSE(layout.mirrored);
  const auto fat1 = test::ReadBytes(image, layout.fatOffset(0), layout.fatSectors * layout.sectorSize);
  // A free entry whose top bits are set stays free, and keeps them.
  const uint32_t hint = 100;
  // FAT32 entries are 28 bits wide, with four reserved top bits. Entry 100 of the active FAT gets
  // value 0 with its top nibble set to F, and it still counts as free.
  test::WriteBytes(image, layout.fatOffset(1) + hint * 4, {0, 0, 0, 0xF0});
  {
    // A second mapping reads the table as poked; the outer volume was mapped before the change.
    MappedImage fresh(image, 0, length);
    FatTable fat(fresh->io(), fresh->layout());
    fat.setHint(hint);
    std::vector<uint32_t> taken;
    ASSERT_EQ(fat.allocate(1, taken), DosError::kNone);
    EXPECT_EQ(taken, std::vector<uint32_t>{hint});
    ASSERT_EQ(fat.flush(), DosError::kNone);
  }
  // End of chain is written into the low 28 bits while the top four stay set: 0x0FFFFFFF combined
  // with the kept 0xF0000000 gives four FF bytes.
  EXPECT_EQ(test::ReadBytes(image, layout.fatOffset(1) + hint * 4, 4), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));
  // The inactive first FAT is untouched.
  EXPECT_TRUE(test::ReadBytes(image, layout.fatOffset(0), layout.fatSectors * layout.sectorSize) == fat1);
}

// Bit 27 of FAT32 entry 1, read here as 0x08 in the top byte of the second FAT copy's entry, is
// set when the volume was shut down cleanly. It must be clear while a run writes and set again
// after finish(). The FSInfo free count at offset 488 must then match a fresh count of free
// entries.
TEST(FatTableTest, TheInUseFlagIsSetWhileARunWritesAndTheFsInfoKeptRight) {
  test::ScratchDirectory scratch;
  const std::string image = scratch.path("a.img");
  const uint64_t length = 40960 * 1024;
  test::MakeEmptyImage(image, length);
  test::FormatFat(image, 0, 40960, "-F 32 -s 1");
  MappedImage volume(image, 0, length);
  const FatLayout& layout = volume->layout();
  auto fat1 = [&] { return test::ReadBytes(image, layout.fatOffset(1) + 4, 4)[3]; };
  EXPECT_EQ(fat1() & 0x08, 0x08);
  ASSERT_EQ(WriteFile(*volume, "\\A.BIN", Pattern(100000, 'a')), DosError::kNone);
  EXPECT_EQ(fat1() & 0x08, 0x00);
  ASSERT_EQ(volume->finish(), DosError::kNone);
  EXPECT_EQ(fat1() & 0x08, 0x08);
  const auto fsInfo = test::ReadBytes(image, uint64_t(layout.fsInfoSector) * layout.sectorSize + 488, 8);
  uint32_t counted = 0;
  FatTable fat(volume->io(), layout);
  ASSERT_EQ(fat.countFree(counted), DosError::kNone);
  EXPECT_EQ(Le32(fsInfo.data()), counted);
  EXPECT_EQ(FsckFindings(image, 0, length), "");
}

}  // namespace
}  // namespace hv::machine
