#include "machine/fat/image_journal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/host_tree.h"
#include "support/temp_directory.h"

namespace hv::machine {
namespace {

namespace fs = std::filesystem;

std::string Pattern(size_t size, int seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = char(seed + i * 13 + i / 251);
  return bytes;
}

// An image of 64 KiB beside which a run keeps its journal; writes go the
// way the engine's go: kept first, then written.
class ImageJournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    original_ = Pattern(65536, 1);
    std::ofstream(image(), std::ios::binary) << original_;
    fd_ = ::open(image().c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    ImageJournal::SetAvailable(true);
    ::close(fd_);
  }

  fs::path image() const { return dir_.path() / "disk.img"; }
  fs::path journalFile() const { return dir_.path() / ".disk.img.hvjournal"; }

  // Keeps, then writes size bytes of seed at offset; false when refused.
  bool write(ImageJournal& journal, uint64_t offset, size_t size, int seed) {
    if (journal.keep({{offset, size}}) != 0) return false;
    const std::string bytes = Pattern(size, seed);
    return pwrite(fd_, bytes.data(), size, off_t(offset)) == ssize_t(size);
  }
  // Writes that overlap each other and the ends of earlier ones.
  void writeSome(ImageJournal& journal) {
    ASSERT_TRUE(write(journal, 512, 512, 2));
    ASSERT_TRUE(write(journal, 0, 2048, 3));
    ASSERT_TRUE(write(journal, 1000, 100, 4));
    ASSERT_TRUE(write(journal, 4000, 3000, 5));
    ASSERT_TRUE(write(journal, 3000, 2000, 6));
  }

  test::TempDirectory dir_{"hvprep-image-journal"};
  std::string original_;
  int fd_ = -1;
};

TEST_F(ImageJournalTest, UndoPutsBackEveryByteOnceKeptAndLeavesNoJournal) {
  ImageJournal journal(image().string(), 0, fd_);
  EXPECT_EQ(journal.path(), journalFile().string());
  writeSome(journal);
  EXPECT_TRUE(fs::exists(journalFile()));
  // Each byte is kept once: writing the same bytes again adds nothing.
  const auto size = fs::file_size(journalFile());
  ASSERT_TRUE(write(journal, 0, 2048, 7));
  ASSERT_TRUE(write(journal, 3000, 4000, 8));
  EXPECT_EQ(fs::file_size(journalFile()), size);
  EXPECT_EQ(journal.bytesKept(), 2048u + 4000u);
  // The gap between them is kept when first written.
  ASSERT_TRUE(write(journal, 0, 7000, 9));
  EXPECT_EQ(journal.bytesKept(), 7000u);
  // Ranges kept together that overlap each other are kept once.
  ASSERT_EQ(journal.keep({{9000, 1000}, {9500, 1000}, {6000, 4000}}), 0);
  EXPECT_EQ(journal.bytesKept(), 7000u + 3500u);

  std::string error;
  ASSERT_TRUE(journal.undo(error)) << error;
  EXPECT_EQ(test::ReadHostFile(image()), original_);
  EXPECT_FALSE(fs::exists(journalFile()));
}

TEST_F(ImageJournalTest, CommitKeepsTheWritesAndDropsTheJournal) {
  ImageJournal journal(image().string(), 0, fd_);
  writeSome(journal);
  const std::string written = test::ReadHostFile(image());
  std::string error;
  ASSERT_TRUE(journal.commit(error)) << error;
  EXPECT_EQ(test::ReadHostFile(image()), written);
  EXPECT_NE(written, original_);
  EXPECT_FALSE(fs::exists(journalFile()));
}

TEST_F(ImageJournalTest, NothingKeptMakesNoJournal) {
  ImageJournal journal(image().string(), 0, fd_);
  std::string error;
  EXPECT_EQ(journal.recover(error), ImageJournal::Recovery::kNothing);
  EXPECT_TRUE(journal.commit(error));
  EXPECT_TRUE(journal.undo(error));
  EXPECT_FALSE(fs::exists(journalFile()));
  EXPECT_FALSE(journal.started());
}

// A run that died: the next mapping finds its journal and undoes it, and a
// recovery cut short by another crash is undone again.
TEST_F(ImageJournalTest, TheNextMappingUndoesARunThatDied) {
  {
    ImageJournal journal(image().string(), 0, fd_);
    writeSome(journal);
  }
  const std::string journalBytes = test::ReadHostFile(journalFile());
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::ofstream(journalFile(), std::ios::binary) << journalBytes;
    ImageJournal next(image().string(), 0, fd_);
    EXPECT_TRUE(next.present());
    std::string error;
    EXPECT_EQ(next.recover(error), ImageJournal::Recovery::kUndone) << error;
    EXPECT_EQ(test::ReadHostFile(image()), original_);
    EXPECT_FALSE(fs::exists(journalFile()));
  }
}

// The last append torn by a crash: its write never reached the image, so the
// records before it undo everything.
TEST_F(ImageJournalTest, ATornLastRecordIsNotNeeded) {
  {
    ImageJournal journal(image().string(), 0, fd_);
    ASSERT_TRUE(write(journal, 100, 300, 2));
    const auto whole = fs::file_size(journalFile());
    ASSERT_EQ(journal.keep({{9000, 500}}), 0);  // killed before its write
    fs::resize_file(journalFile(), whole + 200);
  }
  ImageJournal next(image().string(), 0, fd_);
  std::string error;
  EXPECT_EQ(next.recover(error), ImageJournal::Recovery::kUndone) << error;
  EXPECT_EQ(test::ReadHostFile(image()), original_);
}

// A journal that cannot be trusted is kept, and the image is not touched:
// one damaged before its end, one made beside another image.
TEST_F(ImageJournalTest, AJournalThatCannotBeUsedIsKeptAndTheImageUntouched) {
  const fs::path other = dir_.path() / "other.img";
  fs::copy_file(image(), other);
  const int otherFd = ::open(other.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(otherFd, 0);
  {
    ImageJournal journal(other.string(), 0, otherFd);
    ASSERT_EQ(journal.keep({{0, 4096}}), 0);
  }
  ::close(otherFd);
  const std::string foreign = test::ReadHostFile(dir_.path() / ".other.img.hvjournal");
  {
    ImageJournal journal(image().string(), 0, fd_);
    writeSome(journal);
  }
  const std::string written = test::ReadHostFile(image());
  std::string damaged = test::ReadHostFile(journalFile());
  damaged[60] = char(damaged[60] ^ 0x40);  // in the first kept bytes, with whole records after them

  const struct {
    const char* name;
    std::string journal;
    ImageJournal::Recovery expected;
  } cases[] = {
      {"damaged", damaged, ImageJournal::Recovery::kUnreadable},
      {"foreign", foreign, ImageJournal::Recovery::kForeign},
  };
  for (const auto& c : cases) {
    std::ofstream(journalFile(), std::ios::binary | std::ios::trunc) << c.journal;
    ImageJournal next(image().string(), 0, fd_);
    std::string error;
    EXPECT_EQ(next.recover(error), c.expected) << c.name;
    EXPECT_FALSE(error.empty()) << c.name;
    EXPECT_EQ(test::ReadHostFile(image()), written) << c.name;
    EXPECT_EQ(test::ReadHostFile(journalFile()), c.journal) << c.name;
  }
}

TEST_F(ImageJournalTest, WithoutAJournalWritesGoAheadUnkept) {
  ImageJournal::SetAvailable(false);
  ImageJournal journal(image().string(), 0, fd_);
  ASSERT_TRUE(write(journal, 0, 512, 2));
  EXPECT_TRUE(journal.off());
  EXPECT_FALSE(journal.offReason().empty());
  EXPECT_FALSE(fs::exists(journalFile()));
}

}  // namespace
}  // namespace hv::machine
