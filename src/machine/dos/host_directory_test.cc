/*
 * Exercises DOS path canonicalization, 8.3 name visibility, pattern matching and time stamps, then
 * HostDirectory against a real temporary directory. The mapping tests rely on temporary host names
 * that carry a process id: Map removes those whose process has ended and leaves the rest. Child
 * processes are forked to stand for runs that end without closing a created file, so the parent
 * can check what they leave behind.
 */
#include "machine/dos/host_directory.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace hv::machine {
namespace {

namespace fs = std::filesystem;

TEST(DosPathTest, CanonicalFormTakesBothSeparatorsAndNeverClimbsAboveTheRoot) {
  struct Case {
    const char* current;
    const char* path;
    bool wildcards;
    DosError error;
    const char* canonical;
  };
  const Case cases[] = {
      {"\\", "config.sys", false, DosError::kNone, "\\CONFIG.SYS"},
      {"\\", "/a/./b/../c.txt", false, DosError::kNone, "\\A\\C.TXT"},
      {"\\SUB", "..\\..\\..\\x", false, DosError::kNone, "\\X"},
      {"\\SUB", "file", false, DosError::kNone, "\\SUB\\FILE"},
      {"\\SUB", "\\file", false, DosError::kNone, "\\FILE"},
      {"\\", "longfilename.text", false, DosError::kNone, "\\LONGFILE.TEX"},
      {"\\", "", false, DosError::kNone, "\\"},
      {"\\", "dir\\", false, DosError::kNone, "\\DIR"},
      {"\\", "*.*", true, DosError::kNone, "\\*.*"},
      {"\\", "a?b", false, DosError::kPathNotFound, ""},
      {"\\", "d*r\\x.txt", true, DosError::kPathNotFound, ""},
      {"\\", "a.b.c", false, DosError::kPathNotFound, ""},
      {"\\", "...", false, DosError::kPathNotFound, ""},
      {"\\", ".txt", false, DosError::kPathNotFound, ""},
      {"\\", "a b", false, DosError::kPathNotFound, ""},
      {"\\", "caf\xe9", false, DosError::kPathNotFound, ""},
  };
  for (const auto& c : cases) {
    DosPath path;
    // MakeDosPath resolves path against the current directory; as the cases show, ".." stops at
    // the root ("\SUB" plus "..\..\..\x" gives "\X"), long parts are cut to 8.3
    // ("longfilename.text" gives "LONGFILE.TEX"), and wildcards pass only when allowed and only in
    // the last part.
    EXPECT_EQ(MakeDosPath(c.current, c.path, c.wildcards, path), c.error) << c.path;
    // The canonical text is only meaningful on success, so refused cases check just the error.
    if (c.error == DosError::kNone) {
      EXPECT_EQ(path.text(), c.canonical) << c.path;
    }
  }
}

TEST(DosNameTest, OnlyValid83HostNamesAreVisible) {
  const std::pair<const char*, const char*> cases[] = {
      {"config.sys", "CONFIG.SYS"}, {"HvDrvr.Bin", "HVDRVR.BIN"}, {"A", "A"},
      {".hidden", ""},              {"longfilename.txt", ""},     {"file.text", ""},
      {"na\xc3\xafve.txt", ""},     {"a b.txt", ""},              {"con", ""},
      {"NUL.TXT", ""},              {"FOO.", ""},                 {"a+b", ""},
      {".hvtmp-1-1-X", ""},
  };
  // DosNameOf yields "" for any host name with no 8.3 form, which hides dot names, device names
  // and temporaries from DOS.
  for (const auto& [host, dos] : cases) EXPECT_EQ(DosNameOf(host), dos) << host;
}

TEST(DosNameTest, PatternsMatchAsDosMatchesNames) {
  struct Case {
    const char* name;
    const char* pattern;
    bool match;
  };
  const Case cases[] = {
      {"CONFIG.SYS", "*.*", true},     {"CONFIG", "*.*", true},       {"CONFIG.SYS", "*", false},
      {"CONFIG", "*", true},           {"CONFIG.SYS", "C*.S?S", true}, {"CONFIG.SYS", "CONFIG.SY", false},
      {"A.B", "????????.???", true},   {"AB", "A?", true},            {"ABC", "A?", false},
      {"CONFIG.SYS", "CONFIG.SYS", true},
  };
  // As the cases show, "*" does not match a name with an extension, while "*.*" matches names with
  // or without one.
  for (const auto& c : cases) EXPECT_EQ(MatchesPattern(c.name, c.pattern), c.match) << c.name << " " << c.pattern;
}

TEST(DosStampTest, LocalTimeWithSecondsTruncatedToEven) {
  // Stamps are in local time, so the zone is pinned to keep the expected fields fixed.
  setenv("TZ", "UTC", 1);
  tzset();
  // 2021-06-15 13:45:31 UTC
  const DosStamp stamp = ToDosStamp(1623764731);
  EXPECT_EQ(stamp.date, ((2021 - 1980) << 9) | (6 << 5) | 15);
  // DOS keeps seconds in two-second units: 31 seconds are stored as 15, so the round trip gives
  // back one second less.
  EXPECT_EQ(stamp.time, (13 << 11) | (45 << 5) | 15);
  EXPECT_EQ(FromDosStamp(stamp), 1623764730);
  // The date fields here are year 0, month 1, day 1.
  EXPECT_EQ(ToDosStamp(0).date, (1 << 5) | 1);  // before 1980: the first day DOS knows
}

class HostDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and the test name keep concurrent runs and separate tests in separate directories;
    // any leftover from an earlier run is removed first.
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
  // The child exits at once and is reaped, so its pid names a run that has ended.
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
  // The parent of this test process is still running, so its temporary must survive.
  const std::string live = ".hvtmp-" + std::to_string(getppid()) + "-1-CONFIG.SYS";
  Put(stale, "half");
  Put(live, "busy");
  Put("config.sys", "good");
  std::string error;
  ASSERT_TRUE(HostDirectory::Map(root, error)) << error;
  EXPECT_EQ(HostNames(), (std::vector<std::string>{live, "config.sys"}));
}

// A run killed between create and close leaves the name as it was.
TEST_F(HostDirectoryTest, KilledWriterLeavesTheOldFileOrNone) {
  // All four combinations of an existing file and a child ending by SIGKILL or by _exit.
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
        std::unique_ptr<HostFile> file;
        // _exit skips destructors, so in neither ending is the file closed and given its name;
        // exit code 2 marks a setup failure.
        if (!directory || directory->create(path, kAttrArchive, false, file) != DosError::kNone) _exit(2);
        uint32_t done = 0;
        file->write(reinterpret_cast<const uint8_t*>("DEVICE="), 7, done);
        if (bySignal) kill(getpid(), SIGKILL);
        _exit(0);
      }
      int status = 0;
      waitpid(child, &status, 0);
      // This fails when the child ended the other way, including the code-2 setup failure.
      ASSERT_TRUE(bySignal ? WIFSIGNALED(status) : WEXITSTATUS(status) == 0);
      if (hadFile) {
        EXPECT_EQ(Get("CONFIG.SYS"), "FILES=20\r\n");
      } else {
        EXPECT_FALSE(fs::exists(root / "CONFIG.SYS"));
      }
      std::string error;
      // The child has ended, so mapping again removes its temporary and leaves only the old file,
      // if any.
      ASSERT_TRUE(HostDirectory::Map(root, error));
      EXPECT_EQ(HostNames(), hadFile ? std::vector<std::string>{"CONFIG.SYS"} : std::vector<std::string>{});
    }
  }
}

}  // namespace
}  // namespace hv::machine
