#include "machine/hostdir/host_directory.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace hv::machine {
namespace {

namespace fs = std::filesystem;

class HostDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("hvdir-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root);
  }
  void TearDown() override { fs::remove_all(root); }

  void Put(const std::string& name, const std::string& text) { std::ofstream(root / name) << text; }
  std::string Get(const std::string& name) {
    std::stringstream text;
    text << std::ifstream(root / name).rdbuf();
    return text.str();
  }
  std::vector<std::string> HostNames() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  static pid_t DeadPid() {
    const pid_t child = fork();
    if (child == 0) _exit(0);
    waitpid(child, nullptr, 0);
    return child;
  }

  fs::path root;
};

TEST_F(HostDirectoryTest, MappingRemovesOnlyTemporariesWhoseRunIsGone) {
  const std::string stale = ".hvtmp-" + std::to_string(DeadPid()) + "-1-CONFIG.SYS";
  const std::string live = ".hvtmp-" + std::to_string(getppid()) + "-1-CONFIG.SYS";
  Put(stale, "half");
  Put(live, "busy");
  Put("config.sys", "good");
  std::string error;
  ASSERT_TRUE(HostDirectory::Map(root, error)) << error;
  EXPECT_EQ(HostNames(), (std::vector<std::string>{live, "config.sys"}));
}

// A read-only run clears nothing an earlier run left, and says when that
// run left its journal.
TEST_F(HostDirectoryTest, ReadOnlyMappingTouchesNothingAndFindsAJournal) {
  const std::string stale = ".hvtmp-" + std::to_string(DeadPid()) + "-1-CONFIG.SYS";
  Put(stale, "half");
  Put("config.sys", "good");
  std::string error;
  auto readOnly = HostDirectory::Map(root, error, true);
  ASSERT_TRUE(readOnly) << error;
  std::vector<DosEntry> entries;
  ASSERT_EQ(readOnly->list(DosPath{}, "*.*", entries), DosError::kNone);
  EXPECT_EQ(HostNames(), (std::vector<std::string>{stale, "config.sys"}));
  EXPECT_FALSE(readOnly->interruptedRun());

  Put(".hvjournal", "journal");
  EXPECT_TRUE(HostDirectory::Map(root, error, true)->interruptedRun());
  EXPECT_FALSE(HostDirectory::Map(root, error)->interruptedRun());  // a run that may write deals with it
}

// A run killed between create and close leaves the name as it was.
TEST_F(HostDirectoryTest, KilledWriterLeavesTheOldFileOrNone) {
  for (const bool hadFile : {true, false}) {
    for (const bool bySignal : {true, false}) {
      fs::remove_all(root);
      fs::create_directories(root);
      if (hadFile) Put("CONFIG.SYS", "FILES=20\r\n");
      const pid_t child = fork();
      if (child == 0) {
        std::string error;
        auto directory = HostDirectory::Map(root, error);
        DosPath path;
        MakeDosPath("\\", "config.sys", false, path);
        std::unique_ptr<OpenFile> file;
        if (!directory || directory->create(path, kAttrArchive, file) != DosError::kNone) _exit(2);
        uint32_t done = 0;
        file->write(reinterpret_cast<const uint8_t*>("DEVICE="), 7, done);
        if (bySignal) kill(getpid(), SIGKILL);
        _exit(0);
      }
      int status = 0;
      waitpid(child, &status, 0);
      ASSERT_TRUE(bySignal ? WIFSIGNALED(status) : WEXITSTATUS(status) == 0);
      if (hadFile) {
        EXPECT_EQ(Get("CONFIG.SYS"), "FILES=20\r\n");
      } else {
        EXPECT_FALSE(fs::exists(root / "CONFIG.SYS"));
      }
      std::string error;
      ASSERT_TRUE(HostDirectory::Map(root, error));
      EXPECT_EQ(HostNames(), hadFile ? std::vector<std::string>{"CONFIG.SYS"} : std::vector<std::string>{});
    }
  }
}

}  // namespace
}  // namespace hv::machine
