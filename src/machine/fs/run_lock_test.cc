/*
 * Tests RunLock against other runs, which are simulated in two ways. One is a forked child that
 * locks through RunLock and holds its lock. The other is free(), which tries the raw flock or
 * whole-file open-file-description lock on a new description of its own. Each test gets a new
 * temporary directory holding a 4096-byte image, and the process-wide lock registry is emptied
 * before and after the test. OtherRun talks to its child over two pipes, one carrying the child's
 * answer and one keeping the child alive, and its destructor waits for the child so that the
 * child's locks are gone before the next step.
 */
#include "machine/fs/run_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "machine/fs/unique_fd.h"

namespace hv::machine {
namespace {

namespace fs = std::filesystem;
using Mode = RunLock::Mode;
using Status = RunLock::Status;

enum class Medium { kDirectory, kImage };

const char* Name(Medium medium) { return medium == Medium::kDirectory ? "directory" : "image"; }

class RunLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The registry is static and process-wide, so a lock left by an earlier test would turn this
    // test's first Acquire into a no-op.
    RunLock::ReleaseAll();
    char pattern[] = "/tmp/hv-lock-XXXXXX";
    // mkdtemp fills in the Xs of pattern in place, so dir_ takes the directory's real name from
    // the same buffer.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // 4096 zero bytes make the image a nonempty regular file, which Acquire accepts as an image.
    std::ofstream(dir_ / "disk.img") << std::string(4096, '\0');
  }
  void TearDown() override {
    RunLock::ReleaseAll();
    fs::remove_all(dir_);
  }

 public:
  std::string path(Medium medium) const { return medium == Medium::kDirectory ? dir_ : dir_ / "disk.img"; }

  // A new open file description of the medium, as another run would open it.
  UniqueFd open(Medium medium, Mode mode) const {
    // A directory is opened read-only because flock needs no write access. An image is opened
    // read-write only for exclusive mode, since Acquire refuses an exclusive lock on a read-only
    // description.
    const int flags = medium == Medium::kDirectory ? O_RDONLY | O_DIRECTORY
                      : mode == Mode::kExclusive   ? O_RDWR
                                                   : O_RDONLY;
    return UniqueFd(::open(path(medium).c_str(), flags | O_CLOEXEC));
  }

  Status acquire(Medium medium, Mode mode) {
    // fd closes when acquire returns, and the lock outlives it because RunLock keeps its own
    // duplicate of the description.
    UniqueFd fd = open(medium, mode);
    std::string error;
    const Status status = RunLock::Acquire(fd.get(), mode, error);
    // kFailed would mean the setup itself broke rather than a conflict between runs, so the error
    // text is logged.
    EXPECT_NE(status, Status::kFailed) << error;
    return status;
  }

  // Whether another run could take the medium now: the same calls on a
  // description of its own, which conflicts with ours even in this process.
  bool free(Medium medium, Mode mode) const {
    UniqueFd fd = open(medium, mode);
    if (medium == Medium::kDirectory) {
      // flock locks on distinct open file descriptions conflict even within one process, so this
      // probe sees the locks RunLock holds here.
      return flock(fd.get(), (mode == Mode::kExclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0;
    }
    struct flock whole {};
    whole.l_type = mode == Mode::kExclusive ? F_WRLCK : F_RDLCK;
    // Start 0 and length 0 cover the whole file. The probe's own lock goes away when fd closes on
    // return.
    return fcntl(fd.get(), F_OFD_SETLK, &whole) == 0;
  }

  fs::path dir_;
};

// Another run in a child process: takes the medium through RunLock and holds
// it until the object goes.
class OtherRun {
 public:
  OtherRun(RunLockTest& test, Medium medium, Mode mode) {
    // The child writes 'y' or 'n' on answer. It then blocks reading go, which the parent keeps
    // open and closes only in the destructor, so the read sees end of file.
    int answer[2], go[2];
    if (pipe(answer) != 0 || pipe(go) != 0) std::abort();
    child_ = fork();
    if (child_ == 0) {
      close(answer[0]);
      close(go[1]);
      const char locked = test.acquire(medium, mode) == Status::kLocked ? 'y' : 'n';
      char ignored;
      // The read returns 0 once the parent closes go, and the child then exits and its
      // descriptions close, releasing its lock.
      if (write(answer[1], &locked, 1) != 1 || read(go[0], &ignored, 1) < 0) _exit(1);
      // _exit skips static destructors and atexit handlers that belong to the parent's copy of the
      // test process.
      _exit(0);
    }
    close(answer[1]);
    close(go[0]);
    go_ = go[1];
    char locked = 'n';
    // If the child dies before answering, the read returns 0 and the run counts as not locked.
    locked_ = read(answer[0], &locked, 1) == 1 && locked == 'y';
    close(answer[0]);
  }
  ~OtherRun() {
    // Closing go lets the child exit, and waitpid makes sure it has exited, so its lock is gone
    // before the caller goes on.
    close(go_);
    waitpid(child_, nullptr, 0);
  }
  bool locked() const { return locked_; }

 private:
  pid_t child_ = -1;
  int go_ = -1;
  bool locked_ = false;
};

// Two locks conflict unless both are shared.
bool Excludes(Mode a, Mode b) { return a == Mode::kExclusive || b == Mode::kExclusive; }

TEST_F(RunLockTest, ALockedMediumIsInUseForAnotherRunUnlessBothShare) {
  for (const Medium medium : {Medium::kDirectory, Medium::kImage}) {
    for (const Mode held : {Mode::kShared, Mode::kExclusive}) {
      for (const Mode asked : {Mode::kShared, Mode::kExclusive}) {
        SCOPED_TRACE(std::string(Name(medium)) + " held " + (held == Mode::kShared ? "shared" : "exclusive") +
                     ", asked " + (asked == Mode::kShared ? "shared" : "exclusive"));
        {
          OtherRun other(*this, medium, held);
          ASSERT_TRUE(other.locked());
          // The parent holds nothing when it asks, so the outcome depends only on the child's
          // mode, for example shared held and shared asked gives kLocked. ReleaseAll then clears
          // the registry so that the next acquire takes a real lock instead of finding one.
          EXPECT_EQ(acquire(medium, asked), Excludes(held, asked) ? Status::kInUse : Status::kLocked);
          RunLock::ReleaseAll();
        }
        // The other run has ended: its lock went with it.
        EXPECT_EQ(acquire(medium, asked), Status::kLocked);
        RunLock::ReleaseAll();
      }
    }
  }
}

TEST_F(RunLockTest, OneRunMappingAMediumTwiceNeverLocksItselfOutAndHoldsTheStrongerMode) {
  for (const Medium medium : {Medium::kDirectory, Medium::kImage}) {
    SCOPED_TRACE(Name(medium));
    // Both shared acquires succeed, and the second one only finds the first in the registry.
    EXPECT_EQ(acquire(medium, Mode::kShared), Status::kLocked);
    EXPECT_EQ(acquire(medium, Mode::kShared), Status::kLocked);
    EXPECT_TRUE(free(medium, Mode::kShared));
    EXPECT_FALSE(free(medium, Mode::kExclusive));
    // The image's first description was read-only: the lock moves to the new one.
    EXPECT_EQ(acquire(medium, Mode::kExclusive), Status::kLocked);
    // After the upgrade even a shared probe fails, so the exclusive lock is really in place.
    EXPECT_FALSE(free(medium, Mode::kShared));
    // Asking for shared while exclusive is held changes nothing, and the next probe shows the lock
    // is still exclusive.
    EXPECT_EQ(acquire(medium, Mode::kShared), Status::kLocked);
    EXPECT_FALSE(free(medium, Mode::kShared));
    RunLock::ReleaseAll();
    EXPECT_TRUE(free(medium, Mode::kExclusive));
  }
}

TEST_F(RunLockTest, AnUpgradeRefusedWhileAnotherRunSharesKeepsTheSharedLock) {
  for (const Medium medium : {Medium::kDirectory, Medium::kImage}) {
    SCOPED_TRACE(Name(medium));
    {
      OtherRun other(*this, medium, Mode::kShared);
      ASSERT_TRUE(other.locked());
      EXPECT_EQ(acquire(medium, Mode::kShared), Status::kLocked);
      EXPECT_EQ(acquire(medium, Mode::kExclusive), Status::kInUse);
    }
    // The refused upgrade has left this process's shared lock in place, so with the child gone an
    // exclusive probe still fails while a shared one succeeds.
    EXPECT_FALSE(free(medium, Mode::kExclusive));
    EXPECT_TRUE(free(medium, Mode::kShared));
    // With no other holder, the upgrade from the kept shared lock now succeeds.
    EXPECT_EQ(acquire(medium, Mode::kExclusive), Status::kLocked);
    RunLock::ReleaseAll();
  }
}

// A virtual machine running from the image holds byte-range locks on it.
TEST_F(RunLockTest, AnImageARunningMachineHoldsCannotBeLockedForChanges) {
  UniqueFd machine(::open(path(Medium::kImage).c_str(), O_RDWR | O_CLOEXEC));
  struct flock range {};
  range.l_type = F_RDLCK;
  range.l_start = 100;
  range.l_len = 1;
  // A read lock on the single byte at offset 100 conflicts with a whole-file write lock but not
  // with a whole-file read lock.
  ASSERT_EQ(fcntl(machine.get(), F_OFD_SETLK, &range), 0);
  EXPECT_EQ(acquire(Medium::kImage, Mode::kExclusive), Status::kInUse);
  EXPECT_EQ(acquire(Medium::kImage, Mode::kShared), Status::kLocked);
}

TEST_F(RunLockTest, OnlyDirectoriesFilesAndDevicesCanBeLocked) {
  const std::string fifo = dir_ / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // O_NONBLOCK lets the FIFO open for reading without waiting for a writer.
  UniqueFd pipeEnd(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  std::string error;
  EXPECT_EQ(RunLock::Acquire(pipeEnd.get(), Mode::kShared, error), Status::kFailed);
  EXPECT_EQ(error, "neither a directory nor a file");
  UniqueFd readOnly = open(Medium::kImage, Mode::kShared);
  // The same error string is reused, and Acquire overwrites it with the new reason.
  EXPECT_EQ(RunLock::Acquire(readOnly.get(), Mode::kExclusive, error), Status::kFailed);
  EXPECT_EQ(error, "not open for writing");
}

}  // namespace
}  // namespace hv::machine
