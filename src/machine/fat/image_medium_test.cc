/*
 * Tests ImageMedium on real FAT images built by the support helpers. A fixture builds a 32 MiB
 * disk with a FAT16 partition holding CONFIG.SYS. Each test maps it, drives FileSystem calls, and
 * then checks the image byte for byte, by reading files back, or with fsck findings. The cases
 * cover committing, undoing and dying runs, per-partition journals, refusals, locking, fixed VHD
 * footers, differing FAT copies, runs without a journal, and FirstDosPartition.
 */
#include "machine/fat/image_medium.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "machine/fs/run_lock.h"
#include "support/fat_images.h"

namespace hv::machine {
namespace {

namespace fs = std::filesystem;

// 1 MiB is sector 2048, where the partition script starts partition 1.
constexpr uint64_t kPartitionOffset = 1024 * 1024;
// 20 MiB in KiB, matching the 40960 sectors of partition 1.
constexpr uint64_t kPartitionKib = 20 * 1024;

// A path that fails to convert records a test failure but is still returned, so the test goes on
// and reports further.
DosPath Path(std::string_view text) {
  DosPath path;
  EXPECT_EQ(MakeDosPath("\\", text, false, path), DosError::kNone) << text;
  return path;
}

// The write's error is reported ahead of the close's, so a refused write is not masked by a later
// close error; close runs either way.
DosError WriteFile(FileSystem& medium, std::string_view path, const std::string& bytes) {
  std::unique_ptr<OpenFile> file;
  if (DosError error = medium.create(Path(path), 0, file); error != DosError::kNone) return error;
  uint32_t done = 0;
  const DosError written = file->write(reinterpret_cast<const uint8_t*>(bytes.data()), uint32_t(bytes.size()), done);
  const DosError closed = file->close();
  return written != DosError::kNone ? written : closed;
}

// done starts at 1 only to enter the loop; a read that returns 0 bytes ends it.
DosError ReadFile(FileSystem& medium, std::string_view path, std::string& bytes) {
  std::unique_ptr<OpenFile> file;
  if (DosError error = medium.open(Path(path), FileSystem::Access::kRead, file); error != DosError::kNone) {
    return error;
  }
  bytes.clear();
  uint8_t buffer[4096];
  for (uint32_t done = 1; done > 0;) {
    if (DosError error = file->read(buffer, sizeof buffer, done); error != DosError::kNone) return error;
    bytes.append(reinterpret_cast<char*>(buffer), done);
  }
  return DosError::kNone;
}

// A hard-disk image: a FAT16 partition of 20 MiB (one-sector clusters) at
// 1 MiB holding CONFIG.SYS, then a partition of type 51h.
class ImageMediumTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::MakeEmptyImage(image_, 32 * 1024 * 1024);
    // Entries are start, size and type in sectors: partition 1 is 40960 sectors from sector 2048
    // with type 6, and partition 2 runs from sector 43008 to the end with type 51.
    test::PartitionImage(image_, "label: dos\n2048,40960,6\n43008,,51\n");
    test::FormatFat(image_, kPartitionOffset, kPartitionKib, "-F 16 -s 1");
    test::Mcopy(image_, kPartitionOffset, "FILES=30\r\n", "::/CONFIG.SYS");
  }
  // Restores the process-wide journal switch and drops every run lock, so a failed test cannot
  // leak either into the next.
  void TearDown() override {
    ImageJournal::SetAvailable(true);
    RunLock::ReleaseAll();
  }

  // Every map collects the medium's notes into notes_. A failed map is only an expectation, so
  // callers get null and stop at their own checks.
  std::unique_ptr<ImageMedium> map(MediumUse use = {}, unsigned partition = 0) {
    use.note = [this](const std::string& line) { notes_.push_back(line); };
    MapError error;
    auto medium = ImageMedium::Map(image_, partition, use, error);
    EXPECT_TRUE(medium) << error.text;
    return medium;
  }
  std::vector<uint8_t> bytes() const { return test::ReadBytes(image_, 0, 32 * 1024 * 1024); }
  // Partition 1's journal is a hidden file beside the image whose name carries the partition
  // number.
  bool journalLeft() const { return fs::exists(scratch_.path(".disk.img.p1.hvjournal")); }
  std::string fsck() const { return test::FsckFindings(image_, kPartitionOffset, kPartitionKib * 1024); }
  // FAT copy (0 or 1) sector of the partition, as the test sets it.
  uint64_t fatSector(int copy, uint32_t sector) const {
    const std::vector<uint8_t> boot = test::ReadBytes(image_, kPartitionOffset, 512);
    // Reads the little-endian reserved-sector count and sectors-per-FAT from the boot sector to
    // find where each FAT copy starts.
    const uint32_t reserved = boot[14] | boot[15] << 8, fatSectors = boot[22] | boot[23] << 8;
    return kPartitionOffset + (uint64_t(reserved) + uint64_t(copy) * fatSectors + sector) * 512;
  }

  test::ScratchDirectory scratch_;
  std::string image_ = scratch_.path("disk.img");
  std::vector<std::string> notes_;
};

TEST_F(ImageMediumTest, ARunThatEndsWellKeepsItsChangesAndLeavesTheVolumeClean) {
  auto medium = map();
  // Partition 0 resolved to partition 1, and the name says so.
  EXPECT_EQ(medium->name(), "image " + image_ + " partition 1");
  ASSERT_EQ(WriteFile(*medium, "\\CONFIG.SYS", "DEVICE=HVDRVR.BIN\r\nFILES=30\r\n"), DosError::kNone);
  // The first write created the journal.
  EXPECT_TRUE(journalLeft());
  ASSERT_EQ(medium->commitRun(), DosError::kNone) << medium->denial();
  EXPECT_FALSE(journalLeft());
  medium.reset();
  EXPECT_EQ(test::Mtype(image_, kPartitionOffset, "::/CONFIG.SYS"), "DEVICE=HVDRVR.BIN\r\nFILES=30\r\n");
  EXPECT_EQ(fsck(), "");
  // Remapping succeeds only if the commit left the volume marked clean, since Map refuses a volume
  // that needs checking.
  EXPECT_TRUE(map()) << "the volume is clean again";
  EXPECT_TRUE(notes_.empty());
}

TEST_F(ImageMediumTest, UndoAndAKilledRunLeaveTheImageByteForByte) {
  const auto before = bytes();
  {
    auto medium = map();
    ASSERT_EQ(WriteFile(*medium, "\\NEW.TXT", std::string(3000, 'n')), DosError::kNone);
    ASSERT_EQ(medium->rename(Path("\\CONFIG.SYS"), Path("\\CONFIG.BAK")), DosError::kNone);
    ASSERT_EQ(medium->undoRun(), DosError::kNone) << medium->denial();
    EXPECT_TRUE(bytes() == before);
    EXPECT_FALSE(journalLeft());
  }
  {
    auto medium = map();
    ASSERT_EQ(WriteFile(*medium, "\\NEW.TXT", std::string(3000, 'n')), DosError::kNone);
    // The run dies here: neither commit nor undo.
  }
  EXPECT_TRUE(bytes() != before);
  MapError error;
  MediumUse use;
  use.writeProtected = true;  // undoing a dead run needs no leave to write
  use.note = [this](const std::string& line) { notes_.push_back(line); };
  // Map undoes the dead run by reopening the image read-write, even though this run is
  // write-protected.
  ASSERT_TRUE(ImageMedium::Map(image_, 0, use, error)) << error.text;
  EXPECT_TRUE(bytes() == before);
  EXPECT_FALSE(journalLeft());
  ASSERT_EQ(notes_.size(), 1u);
  EXPECT_EQ(notes_[0], "image " + image_ + " partition 1: a run that did not end was undone (its journal " +
                           scratch_.path(".disk.img.p1.hvjournal") + ")");
}

// Two partitions of one disk are two drives, each with its own journal; one
// volume is never two drives at once.
TEST_F(ImageMediumTest, EachPartitionKeepsItsOwnJournal) {
  // Type 5 is an extended partition holding one logical drive at sector 45056, which is numbered
  // 5.
  test::PartitionImage(image_, "label: dos\n2048,40960,6\n43008,,5\n45056,,6\n");
  test::FormatFat(image_, kPartitionOffset, kPartitionKib, "-F 16 -s 1");
  // The logical drive runs to the end of the 65536-sector disk: 20480 sectors, given as 10240 KiB.
  test::FormatFat(image_, 45056 * 512, (65536 - 45056) / 2, "-F 16 -s 1");
  const auto before = bytes();
  {
    auto first = map({}, 1);
    auto logical = map({}, 5);
    MapError error;
    // Partition 0 resolves to partition 1, which is already mapped, so the volume key refuses it.
    EXPECT_FALSE(ImageMedium::Map(image_, 0, MediumUse{}, error));
    EXPECT_EQ(error.text, "image " + image_ + " partition 1: the volume is already a drive or diskette of this run");
    ASSERT_EQ(WriteFile(*first, "\\ONE.TXT", "1"), DosError::kNone);
    ASSERT_EQ(WriteFile(*logical, "\\FIVE.TXT", "5"), DosError::kNone);
    EXPECT_TRUE(fs::exists(scratch_.path(".disk.img.p1.hvjournal")));
    EXPECT_TRUE(fs::exists(scratch_.path(".disk.img.p5.hvjournal")));
  }
  // Both media died with their journals; remapping in the reverse order undoes each one, with one
  // note apiece.
  auto logical = map({}, 5);
  auto first = map({}, 1);
  EXPECT_TRUE(bytes() == before);
  EXPECT_EQ(notes_.size(), 2u);
}

TEST_F(ImageMediumTest, ARunThatChangesNothingWritesNothing) {
  const auto before = bytes();
  // The modification time shows that not even an identical write reached the image.
  const auto stamp = fs::last_write_time(image_);
  auto medium = map();
  std::string text;
  ASSERT_EQ(ReadFile(*medium, "\\CONFIG.SYS", text), DosError::kNone);
  EXPECT_EQ(text, "FILES=30\r\n");
  ASSERT_EQ(medium->commitRun(), DosError::kNone);
  EXPECT_TRUE(bytes() == before);
  EXPECT_EQ(fs::last_write_time(image_), stamp);
  EXPECT_FALSE(journalLeft());
  // No write reached the image I/O at all, not just none that changed bytes.
  EXPECT_EQ(medium->volume().io().writes(), 0u);
}

TEST_F(ImageMediumTest, AWriteProtectedImageIsNeverWritten) {
  const auto before = bytes();
  MediumUse use;
  use.writeProtected = true;
  auto medium = map(use);
  // The create fails because nothing may be written to a write-protected image.
  EXPECT_NE(WriteFile(*medium, "\\NEW.TXT", "x"), DosError::kNone);
  // Committing a run that kept nothing still succeeds.
  EXPECT_EQ(medium->commitRun(), DosError::kNone);
  EXPECT_TRUE(bytes() == before);
  EXPECT_FALSE(journalLeft());
}

// A fixed VHD is a raw disk with a footer after it, which is never written.
TEST_F(ImageMediumTest, AFixedVhdIsEditedInPlaceAndItsFooterKept) {
  // Footer appended after the 32 MiB disk; the 0x5A filler makes any overwrite of it visible.
  std::vector<uint8_t> footer(512, 0x5A);
  const std::string cookie = "conectix";
  std::copy(cookie.begin(), cookie.end(), footer.begin());
  footer[60] = footer[61] = footer[62] = 0;
  footer[63] = 2;  // fixed
  test::WriteBytes(image_, 32 * 1024 * 1024, footer);
  auto medium = map();
  ASSERT_EQ(WriteFile(*medium, "\\NEW.TXT", "new"), DosError::kNone);
  ASSERT_EQ(medium->commitRun(), DosError::kNone) << medium->denial();
  medium.reset();
  EXPECT_EQ(test::ReadBytes(image_, 32 * 1024 * 1024, 1024), footer);
  EXPECT_EQ(test::Mtype(image_, kPartitionOffset, "::/NEW.TXT"), "new");
  EXPECT_EQ(fsck(), "");
}

// FAT copies that differ in a sector the run reaches only after a change:
// the call fails, the change is undone, and the run's end names the volume.
TEST_F(ImageMediumTest, FatCopiesFoundToDifferUndoTheRun) {
  // 400 one-sector clusters take FAT16 entries past 256, the last entry of FAT sector 0, so the
  // file's chain reaches sector 1.
  test::Mcopy(image_, kPartitionOffset, std::string(400 * 512, 'b'), "::/BIG.DAT");  // its chain reaches FAT sector 1
  // Makes copy 2 differ from copy 1 in sector 1 only.
  test::WriteBytes(image_, fatSector(1, 1) + 500, {0x34, 0x12});
  const auto before = bytes();
  auto medium = map();
  // Changing an attribute does not reach FAT sector 1, so the call succeeds and writes the image.
  ASSERT_EQ(medium->setAttributes(Path("\\CONFIG.SYS"), kAttrReadOnly), DosError::kNone);
  EXPECT_TRUE(bytes() != before);
  std::string text;
  // Reading BIG.DAT follows its chain into FAT sector 1, where the mismatch is found.
  EXPECT_EQ(ReadFile(*medium, "\\BIG.DAT", text), DosError::kAccessDenied);
  // Found by a read through an open file: the medium's next call ends the run.
  uint8_t attributes = 0;
  // The next guarded call sees the damage, ends the run and undoes its changes.
  EXPECT_EQ(medium->attributes(Path("\\CONFIG.SYS"), attributes), DosError::kAccessDenied);
  EXPECT_TRUE(bytes() == before);
  // After the run has ended in damage, committing is denied with the stored reason.
  EXPECT_EQ(medium->commitRun(), DosError::kAccessDenied);
  EXPECT_EQ(medium->denial(), "image " + image_ +
                                  " partition 1: FAT copies 1 and 2 differ in sector 1: the volume needs checking "
                                  "(fsck.fat); the run's changes to it are undone");
  EXPECT_TRUE(bytes() == before);
  EXPECT_FALSE(journalLeft());
}

TEST_F(ImageMediumTest, WithoutAJournalTheRunSaysSoOnceAndCannotBeUndone) {
  // Turned off for the whole process; TearDown turns it back on.
  ImageJournal::SetAvailable(false);
  auto medium = map();
  ASSERT_EQ(WriteFile(*medium, "\\A.TXT", "a"), DosError::kNone);
  ASSERT_EQ(WriteFile(*medium, "\\B.TXT", "b"), DosError::kNone);
  EXPECT_FALSE(journalLeft());
  // Two writes, but the missing journal is noted only once.
  ASSERT_EQ(notes_.size(), 1u);
  EXPECT_EQ(notes_[0], "image " + image_ +
                           " partition 1: no run journal can be kept beside it (the journal is turned off); its "
                           "changes are written in a safe order only and cannot be undone");
  // Undo is refused because nothing can be taken back.
  EXPECT_EQ(medium->undoRun(), DosError::kAccessDenied);
  EXPECT_EQ(medium->denial(), "image " + image_ +
                                  " partition 1: the run's changes to it stay, as no journal was kept (the journal "
                                  "is turned off)");
  medium.reset();
  EXPECT_EQ(test::Mtype(image_, kPartitionOffset, "::/B.TXT"), "b");
  // Without a journal, the volume's own order of writes left it consistent.
  EXPECT_EQ(fsck(), "");
}

// What cannot be mapped is refused with a message, the image untouched.
TEST_F(ImageMediumTest, RefusalsSayWhyAndTouchNothing) {
  const std::vector<uint8_t> boot = test::ReadBytes(image_, kPartitionOffset, 512);
  const struct {
    const char* name;
    std::function<void(const std::string& image)> spoil;
    unsigned partition;
    bool diskette;
    std::string message;
  } cases[] = {
      {"qcow2", [](const std::string& image) { test::WriteBytes(image, 0, {'Q', 'F', 'I', 0xFB}); }, 0, false,
       "image " + image_ + " is a QCOW2 image; convert it to a raw image first: qemu-img convert -O raw " + image_ +
           " " + image_ + ".raw"},
      {"gpt", [](const std::string& image) { test::PartitionImage(image, "label: gpt\n2048,,L\n"); }, 0, false,
       "the image is a GPT disk; only MBR partitions can be used"},
      {"nothing", [](const std::string& image) { test::WriteBytes(image, 0, std::vector<uint8_t>(512, 0)); }, 0,
       false, "the image holds neither a partition table nor a FAT volume"},
      {"absurd BPB", [](const std::string& image) { test::WriteBytes(image, kPartitionOffset + 13, {3}); }, 0,
       false, "the sectors per cluster (3) is not a power of two giving at most 64 KiB"},
      {"no FAT volume", [](const std::string&) {}, 2, false, "partition 2: the sector size (0) is not 512"},
      {"no such partition", [](const std::string&) {}, 3, false, "the image has no partition 3"},
      {"dirty flag", [&](const std::string& image) { test::WriteBytes(image, kPartitionOffset + 37, {1}); }, 0,
       false, "the volume was not shut down cleanly and needs checking first (fsck.fat)"},
      {"clean-shutdown flag",
       [&](const std::string& image) {
         // Clears the top bit of FAT entry 1's high byte in both copies; the case name calls this
         // the clean-shutdown flag.
         for (int copy : {0, 1}) test::WriteBytes(image, fatSector(copy, 0) + 3, {0x7F});
       },
       0, false, "the volume was not shut down cleanly and needs checking first (fsck.fat)"},
      {"diskette drive", [](const std::string&) {}, 0, true, "a diskette drive takes a diskette image"},
  };
  // Each case starts from a copy of the unspoiled image.
  const std::string pristine = scratch_.path("pristine.img");
  fs::copy_file(image_, pristine);
  for (const auto& c : cases) {
    fs::copy_file(pristine, image_, fs::copy_options::overwrite_existing);
    c.spoil(image_);
    const auto before = bytes();
    MediumUse use;
    use.diskette = c.diskette;
    MapError error;
    EXPECT_FALSE(ImageMedium::Map(image_, c.partition, use, error)) << c.name;
    // The match is on a substring, so each case gives only the distinctive part of its message.
    EXPECT_NE(error.text.find(c.message), std::string::npos) << c.name << ": " << error.text;
    EXPECT_FALSE(error.inUse) << c.name;
    EXPECT_TRUE(bytes() == before) << c.name;
    EXPECT_FALSE(journalLeft()) << c.name;
    // Drops the locks so the next case's Map can lock the image again.
    RunLock::ReleaseAll();
  }
}

// Another process (here: another open file description) holding the image
// as a virtual machine does.
TEST_F(ImageMediumTest, AnImageInUseIsRefusedAsInUse) {
  const int other = test::HoldImageAsAVirtualMachine(image_);
  ASSERT_GE(other, 0);
  MapError error;
  EXPECT_FALSE(ImageMedium::Map(image_, 0, MediumUse{}, error));
  // Contention is flagged apart from other failures.
  EXPECT_TRUE(error.inUse);
  EXPECT_EQ(error.text, "image " + image_ + ": in use by another run or by a virtual machine");
  // Reading alongside it is fine.
  MediumUse readOnly;
  readOnly.writeProtected = true;
  // A write-protected map asks only for a shared lock, which is granted alongside the holder.
  EXPECT_TRUE(ImageMedium::Map(image_, 0, readOnly, error)) << error.text;
  ::close(other);
}

// Each case builds a 16 MiB image and checks which partition the function picks.
TEST(FirstDosPartitionTest, IsTheFirstFatPartitionOfAPartitionedDisk) {
  test::ScratchDirectory scratch;
  const struct {
    const char* name;
    const char* sfdisk;  // "" for a diskette volume over the whole image
    unsigned expected;
  } cases[] = {
      {"primary after another type", "label: dos\n2048,2048,51\n4096,,6\n", 2},
      {"logical only", "label: dos\n2048,2048,51\n4096,,5\n6144,,b\n", 5},
      {"none", "label: dos\n2048,,51\n", 0},
      {"gpt", "label: gpt\n2048,,L\n", 0},
      {"diskette", "", 0},
  };
  for (const auto& c : cases) {
    const std::string image = scratch.path(std::string(c.name) + ".img");
    test::MakeEmptyImage(image, 16 * 1024 * 1024);
    // An empty script formats the whole image as one FAT16 volume, so its first sector is a boot
    // sector and the result is 0.
    if (*c.sfdisk) {
      test::PartitionImage(image, c.sfdisk);
    } else {
      test::FormatFat(image, 0, 16 * 1024, "-F 16");
    }
    EXPECT_EQ(FirstDosPartition(image), c.expected) << c.name;
  }
  // A file that cannot be opened also gives 0.
  EXPECT_EQ(FirstDosPartition(scratch.path("missing.img")), 0u);
}

}  // namespace
}  // namespace hv::machine
