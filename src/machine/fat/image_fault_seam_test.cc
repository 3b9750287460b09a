#include "machine/fat/image_fault_seam.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/host_tree.h"
#include "support/temp_directory.h"

namespace hv::machine {
namespace {

namespace fs = std::filesystem;

// A file and its directory written the way an image and its journal are,
// through a seam of the test's own.
class ImageFaultSeamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(dir_.path() / "image", std::ios::binary) << "0123456789";
    std::ofstream(dir_.path() / "old", std::ios::binary) << "synced";
    dirFd_ = ::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    fd_ = ::open((dir_.path() / "image").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    ::close(fd_);
    ::close(dirFd_);
  }

  void write(ImageFaultSeam& seam, int fd, uint64_t offset, const std::string& bytes) {
    seam.beforeWrite(fd, offset, bytes.data(), bytes.size());
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), off_t(offset)), ssize_t(bytes.size()));
  }

  test::TempDirectory dir_{"hvprep-image-fault-seam"};
  int dirFd_ = -1;
  int fd_ = -1;
};

// What a power cut leaves: each file as its last sync left it (bytes and
// size), a name created since its directory's last sync gone, a name
// removed since then back with the bytes its file's last sync left.
TEST_F(ImageFaultSeamTest, APowerCutDropsWhatNoSyncMadeDurable) {
  ImageFaultSeam seam;
  seam.plant({1000, ImageFault::Kind::kPowerCut});
  seam.countWritesBetweenSyncs();
  write(seam, fd_, 2, "ab");
  ASSERT_EQ(seam.syncData(fd_), 0);
  write(seam, fd_, 4, "cd");
  write(seam, fd_, 8, "efgh");  // grows the file
  write(seam, fd_, 3, "i");

  const int made = ::openat(dirFd_, "made", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  seam.created(dirFd_, "made");
  write(seam, made, 0, "durable");
  ASSERT_EQ(seam.syncData(made), 0);
  ASSERT_EQ(seam.syncDirectory(dirFd_), 0);
  write(seam, made, 7, " and not");

  const int fresh = ::openat(dirFd_, "fresh", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  seam.created(dirFd_, "fresh");
  write(seam, fresh, 0, "never named");
  ASSERT_EQ(seam.syncData(fresh), 0);

  const int old = ::openat(dirFd_, "old", O_RDWR | O_CLOEXEC);
  write(seam, old, 0, "SY");
  seam.removing(dirFd_, "old");
  ASSERT_EQ(::unlinkat(dirFd_, "old", 0), 0);

  seam.dropUnsynced();
  EXPECT_EQ(test::ReadHostFile(dir_.path() / "image"), "01ab456789");
  EXPECT_EQ(test::ReadHostFile(dir_.path() / "made"), "durable");
  EXPECT_FALSE(fs::exists(dir_.path() / "fresh"));
  EXPECT_EQ(test::ReadHostFile(dir_.path() / "old"), "synced");
  EXPECT_EQ(seam.writes(), 8u);
  EXPECT_EQ(seam.syncs(), 4u);
  EXPECT_EQ(seam.writesBetweenSyncs(), (std::vector<uint64_t>{1, 4, 0, 2, 1}));
  for (int fd : {made, fresh, old}) ::close(fd);
}

// Each kind ends the process by SIGKILL at its point: the kill before the
// Nth write keeps every write before it, the power cut at the Nth sync
// keeps only what the syncs before it made durable, and the one write since
// the sync before it that it is told to keep. A power cut one past the last
// sync comes when the run has ended, and the process goes on.
TEST_F(ImageFaultSeamTest, EachKindStrikesAtItsPoint) {
  struct Case {
    const char* fault;
    const char* left;
    bool killed;
  } cases[] = {{"4:kill", "ab234x6789", true},           {"2:power-cut", "a123456789", true},
               {"2:power-cut:2", "a1234x6789", true},     {"2:power-cut:1", "ab23456789", true},
               {"1:power-cut", "0123456789", true},       {"3:power-cut", "ab234x6789", false},
               {"3:power-cut:1", "abc34x6789", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    std::ofstream(dir_.path() / "image", std::ios::binary) << "0123456789";
    std::string error;
    const auto fault = ParseImageFault(c.fault, error);
    ASSERT_TRUE(fault) << error;
    const pid_t child = fork();
    if (child == 0) {
      ImageFaultSeam seam;
      seam.plant(*fault);
      write(seam, fd_, 0, "a");
      seam.syncData(fd_);
      write(seam, fd_, 1, "b");
      write(seam, fd_, 5, "x");
      seam.syncData(fd_);
      write(seam, fd_, 2, "c");
      seam.runEnded();
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL, c.killed);
    EXPECT_EQ(test::ReadHostFile(dir_.path() / "image"), c.left);
  }
}

TEST(ImageFaultTest, AFaultIsACountFromOneAndAKind) {
  struct Case {
    const char* text;
    bool ok;
    uint64_t at;
    ImageFault::Kind kind;
  } cases[] = {{"7:kill", true, 7, ImageFault::Kind::kKill},
               {"12:power-cut", true, 12, ImageFault::Kind::kPowerCut},
               {"12:power-cut:3", true, 12, ImageFault::Kind::kPowerCut},
               {"12:power-cut:0", false, 0, {}},
               {"0:kill", false, 0, {}},
               {"kill", false, 0, {}},
               {"3x:kill", false, 0, {}},
               {"3:bang", false, 0, {}}};
  for (const Case& c : cases) {
    std::string error;
    const auto fault = ParseImageFault(c.text, error);
    ASSERT_EQ(fault.has_value(), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_FALSE(error.empty()) << c.text;
      continue;
    }
    EXPECT_EQ(fault->at, c.at);
    EXPECT_EQ(fault->kind, c.kind);
  }
}

}  // namespace
}  // namespace hv::machine
