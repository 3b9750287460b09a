#include "machine/fs/run_journal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace hv::machine {
namespace {

namespace fs = std::filesystem;
using Recovery = RunJournal::Recovery;

constexpr int kKilled = 99;  // a child's exit status where its step hook ended it

// A directory for a test's drive: in memory, where syncs cost nothing,
// unless the test needs user attributes and memory does not keep them.
fs::path ScratchDirectory(bool needsAttributes) {
  for (const char* base : {"/dev/shm", "/tmp"}) {
    std::string pattern = std::string(base) + "/hv-journal-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) continue;
    const bool last = std::string_view(base) == "/tmp";
    if (last || !needsAttributes || setxattr(pattern.c_str(), "user.probe", "1", 1, 0) == 0) return pattern;
    rmdir(pattern.c_str());
  }
  return {};
}

enum class Times { kAll, kOfFiles, kNone };

// What DOS (and a user) sees of a tree, a line a name: its kind, permission
// bits, DOS attribute, modification time and bytes (by size and CRC).
std::string Describe(const fs::path& root, Times times) {
  std::ostringstream out;
  std::vector<fs::path> paths{root};
  for (const auto& entry : fs::recursive_directory_iterator(root)) paths.push_back(entry.path());
  std::sort(paths.begin(), paths.end());
  for (const auto& path : paths) {
    struct stat st;
    lstat(path.c_str(), &st);
    char attribute[64] = "-";
    const ssize_t size = lgetxattr(path.c_str(), "user.DOSATTRIB", attribute, sizeof attribute - 1);
    attribute[size < 0 ? 1 : size] = '\0';
    out << (path == root ? "." : path.lexically_relative(root).string()) << (S_ISDIR(st.st_mode) ? "/" : "") << " "
        << std::oct << (st.st_mode & 07777) << std::dec << " attr=" << attribute;
    if (times == Times::kAll || (times == Times::kOfFiles && !S_ISDIR(st.st_mode))) {
      out << " mtime=" << st.st_mtim.tv_sec << "." << st.st_mtim.tv_nsec;
    }
    if (S_ISREG(st.st_mode)) {
      std::ifstream file(path, std::ios::binary);
      const std::string bytes(std::istreambuf_iterator<char>(file), {});
      out << " size=" << bytes.size() << " crc=" << std::hex << Crc32(bytes) << std::dec;
    }
    out << "\n";
  }
  return out.str();
}

// Names of hvprep's own anywhere in the tree.
std::vector<std::string> Leftovers(const fs::path& root) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.path().filename().string().starts_with(".hv")) names.push_back(entry.path().lexically_relative(root));
  }
  return names;
}

class RunJournalTest : public ::testing::Test {
 protected:
  void SetUp() override { UseScratch(true); }
  void TearDown() override {
    RunJournal::SetAvailable(true);
    close(rootFd_);
    fs::remove_all(root_);
  }

  // Tests that sync a thousand times run in memory, with user attributes
  // where it keeps them.
  void UseScratch(bool needsAttributes) {
    if (rootFd_ >= 0) TearDown();
    root_ = ScratchDirectory(needsAttributes);
    ASSERT_FALSE(root_.empty());
    rootFd_ = open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    MakeTree();
  }

  std::string at(const std::string& path) const { return root_ / path; }

  void put(const std::string& path, const std::string& bytes, mode_t mode, const char* attribute, time_t mtime) {
    std::ofstream(at(path), std::ios::binary | std::ios::trunc) << bytes;
    if (attribute) setxattr(at(path).c_str(), "user.DOSATTRIB", attribute, std::strlen(attribute), 0);
    chmod(at(path).c_str(), mode);
    setTime(path, mtime);
  }
  void setTime(const std::string& path, time_t mtime) {
    const timespec times[2] = {{mtime, 0}, {mtime, 500}};
    utimensat(AT_FDCWD, at(path).c_str(), times, AT_SYMLINK_NOFOLLOW);
  }

  // A drive as a run finds it; the same each time it is made.
  void MakeTree() {
    for (const auto& entry : fs::directory_iterator(root_)) fs::remove_all(entry.path());
    std::string binary;
    for (int i = 0; i < 3000; ++i) binary += char(i * 7);
    put("CONFIG.SYS", "FILES=20\r\nBUFFERS=30\r\n", 0644, "0x20", 1000000000);
    put("AUTOEXEC.BAT", "@ECHO OFF\r\n", 0444, nullptr, 1000000100);
    fs::create_directory(at("SUB"));
    put("SUB/DRIVER.BIN", binary, 0600, "0x21", 1000000200);
    fs::create_directory(at("EMPTY"));
    setxattr(at("EMPTY").c_str(), "user.DOSATTRIB", "0x12", 4, 0);
    chmod(at("EMPTY").c_str(), 0750);
    for (const char* dir : {"SUB", "EMPTY", ""}) setTime(dir, 1000000300);
  }

  // A new file as the host directory makes one: under a temporary name first.
  void create(RunJournal& journal, const std::string& path, const std::string& bytes, bool replacing) {
    const std::string temp = (fs::path(path).parent_path() / ".hvtmp-1-X").string();
    ASSERT_EQ(journal.beforeCreate(temp), 0);
    std::ofstream(at(temp), std::ios::binary) << bytes;
    ASSERT_EQ(replacing ? journal.beforeReplace(path) : journal.beforeCreate(path), 0);
    ASSERT_EQ(rename(at(temp).c_str(), at(path).c_str()), 0);
  }
  void renameTo(RunJournal& journal, const std::string& from, const std::string& to) {
    ASSERT_EQ(journal.beforeRename(from, to), 0);
    ASSERT_EQ(rename(at(from).c_str(), at(to).c_str()), 0);
  }
  void writeInto(RunJournal& journal, const std::string& path, const std::string& bytes) {
    const int fd = open(at(path).c_str(), O_WRONLY | O_CLOEXEC);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    ASSERT_EQ(journal.beforeWrite(path, st), 0);
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), 4), ssize_t(bytes.size()));
    ASSERT_EQ(ftruncate(fd, off_t(4 + bytes.size())), 0);
    close(fd);
  }
  void setAttribute(RunJournal& journal, const std::string& path, const char* attribute, mode_t mode) {
    ASSERT_EQ(journal.beforeAttributes(path), 0);
    ASSERT_EQ(setxattr(at(path).c_str(), "user.DOSATTRIB", attribute, std::strlen(attribute), 0), 0);
    ASSERT_EQ(chmod(at(path).c_str(), mode), 0);
  }
  void stamp(RunJournal& journal, const std::string& path, time_t mtime) {
    ASSERT_EQ(journal.beforeTimes(path), 0);
    setTime(path, mtime);
  }
  void makeDirectory(RunJournal& journal, const std::string& path) {
    ASSERT_EQ(journal.beforeMakeDirectory(path), 0);
    ASSERT_EQ(mkdir(at(path).c_str(), 0755), 0);
  }

  // A run of every kind of change, in the order an installer makes them.
  void FullRun(RunJournal& journal) {
    renameTo(journal, "CONFIG.SYS", "CONFIG.BAK");
    create(journal, "CONFIG.SYS", "DEVICE=HVDRVR.BIN\r\n", false);
    setAttribute(journal, "CONFIG.BAK", "0x21", 0444);
    writeInto(journal, "SUB/DRIVER.BIN", "new driver");
    stamp(journal, "SUB/DRIVER.BIN", 1200000000);
    create(journal, "SUB/DRIVER.BIN", "replaced driver", true);
    ASSERT_EQ(journal.removeFile("AUTOEXEC.BAT"), 0);
    makeDirectory(journal, "NEW");
    create(journal, "NEW/TROVA.OVL", "overlay", false);
    ASSERT_EQ(journal.removeDirectory("EMPTY"), 0);
  }

  // A run in a child process: unhooked, then hooked, which the step hook
  // kills at its stop'th step. True when the child was killed, false when it
  // came to its end first (and ended without commit or undo of its own).
  bool RunKilledAt(int stop, const std::function<void(RunJournal&)>& unhooked,
                   const std::function<void(RunJournal&)>& hooked) {
    const pid_t child = fork();
    if (child == 0) {
      RunJournal journal(rootFd_);
      unhooked(journal);
      int steps = 0;
      journal.setStepHook([&] {
        if (++steps == stop) _exit(kKilled);
      });
      hooked(journal);
      _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == kKilled)) << status;
    return WIFEXITED(status) && WEXITSTATUS(status) == kKilled;
  }

  Recovery recover() {
    RunJournal journal(rootFd_);
    std::string error;
    const Recovery result = journal.recover(error);
    EXPECT_TRUE(error.empty()) << error;
    return result;
  }

  struct Change {
    const char* what;
    std::function<void(RunJournal&)> make;
  };
  // One change of each kind, or a few that depend on each other.
  std::vector<Change> Changes() {
    return {
        {"a file removed", [](RunJournal& j) { ASSERT_EQ(j.removeFile("CONFIG.SYS"), 0); }},
        {"a file replaced", [this](RunJournal& j) { create(j, "SUB/DRIVER.BIN", "new", true); }},
        {"a file created", [this](RunJournal& j) { create(j, "NEW.TXT", "text", false); }},
        {"a file renamed", [this](RunJournal& j) { renameTo(j, "CONFIG.SYS", "CONFIG.BAK"); }},
        {"a file moved to another directory",
         [this](RunJournal& j) { renameTo(j, "AUTOEXEC.BAT", "SUB/AUTOEXEC.BAT"); }},
        {"attribute and mode changed", [this](RunJournal& j) { setAttribute(j, "CONFIG.SYS", "0x21", 0444); }},
        {"an attribute given where there was none",
         [this](RunJournal& j) { setAttribute(j, "AUTOEXEC.BAT", "0x01", 0644); }},
        {"a time stamp set", [this](RunJournal& j) { stamp(j, "SUB/DRIVER.BIN", 1200000000); }},
        {"a file written twice",
         [this](RunJournal& j) {
           writeInto(j, "CONFIG.SYS", "first");
           writeInto(j, "CONFIG.SYS", "second write");
         }},
        {"a directory made and filled",
         [this](RunJournal& j) {
           makeDirectory(j, "NEW");
           create(j, "NEW/A.TXT", "a", false);
         }},
        {"an empty directory removed", [](RunJournal& j) { ASSERT_EQ(j.removeDirectory("EMPTY"), 0); }},
        {"a directory emptied and removed",
         [](RunJournal& j) {
           ASSERT_EQ(j.removeFile("SUB/DRIVER.BIN"), 0);
           ASSERT_EQ(j.removeDirectory("SUB"), 0);
         }},
        {"a directory renamed after a removal in it",
         [this](RunJournal& j) {
           ASSERT_EQ(j.removeFile("SUB/DRIVER.BIN"), 0);
           renameTo(j, "SUB", "SUB2");
         }},
    };
  }

  fs::path root_;
  int rootFd_ = -1;
};

// The lines of a description that are not hvprep's own.
std::string WithoutOurs(const std::string& description) {
  std::string kept;
  std::istringstream lines(description);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(".hv") == std::string::npos) kept += line + "\n";
  }
  return kept;
}

TEST_F(RunJournalTest, UndoPutsBackEveryKindOfChangeExactlyAndCommitKeepsIt) {
  const std::string before = Describe(root_, Times::kAll);
  for (const Change& change : Changes()) {
    for (const bool commit : {false, true}) {
      SCOPED_TRACE(std::string(change.what) + (commit ? ", committed" : ", undone"));
      MakeTree();
      RunJournal journal(rootFd_);
      change.make(journal);
      const std::string changed = Describe(root_, Times::kOfFiles);
      ASSERT_NE(Describe(root_, Times::kAll), before);
      ASSERT_EQ(commit ? journal.commit() : journal.undo(), 0);
      EXPECT_EQ(Leftovers(root_), std::vector<std::string>{});
      if (commit) {
        EXPECT_EQ(Describe(root_, Times::kOfFiles), WithoutOurs(changed));
      } else {
        EXPECT_EQ(Describe(root_, Times::kAll), before);
      }
    }
  }
}

TEST_F(RunJournalTest, ARunThatChangesNothingLeavesNothing) {
  RunJournal journal(rootFd_);
  const std::string before = Describe(root_, Times::kAll);
  EXPECT_EQ(journal.commit(), 0);
  EXPECT_EQ(journal.undo(), 0);
  EXPECT_EQ(recover(), Recovery::kNothing);
  EXPECT_EQ(Describe(root_, Times::kAll), before);
}

// The journal keeps and puts back files by name: a handle whose file lost
// its name to a new one may not write, or the undo would put back the file
// it wrote to.
TEST_F(RunJournalTest, AHandleWhoseFileLostItsNameMayNotWrite) {
  const std::string before = Describe(root_, Times::kAll);
  RunJournal journal(rootFd_);
  const int old = open(at("CONFIG.SYS").c_str(), O_RDWR | O_CLOEXEC);
  struct stat oldFile;
  ASSERT_EQ(fstat(old, &oldFile), 0);
  create(journal, "CONFIG.SYS", "FILES=40\r\n", true);
  journal.made("CONFIG.SYS");
  EXPECT_EQ(journal.beforeWrite("CONFIG.SYS", oldFile), EACCES);
  close(old);
  EXPECT_EQ(journal.undo(), 0);
  EXPECT_EQ(Describe(root_, Times::kAll), before);
}

// Files waiting for the commit's sync hold a bounded number of descriptors,
// however many the run changes.
TEST_F(RunJournalTest, FilesWaitingForTheCommitHoldFewDescriptors) {
  const auto openDescriptors = [] {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{});
  };
  RunJournal journal(rootFd_);
  const auto before = openDescriptors();
  for (int i = 0; i < 200; ++i) {
    const std::string name = "F" + std::to_string(i) + ".TXT";
    create(journal, name, "x", false);
    const int fd = open(at(name).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(journal.syncAtCommit(fd), 0);
    ASSERT_EQ(journal.syncAtCommit(fd), 0);  // the same file again takes nothing more
    close(fd);
  }
  EXPECT_LE(openDescriptors() - before, 40);
  EXPECT_EQ(journal.commit(), 0);
  EXPECT_TRUE(fs::exists(at("F199.TXT")));
}

TEST_F(RunJournalTest, ADirectoryHoldingMoreThanWhatTheRunSetAsideIsNotRemoved) {
  RunJournal journal(rootFd_);
  std::ofstream(at("SUB/.profile")) << "a host file DOS cannot see";
  ASSERT_EQ(journal.removeFile("SUB/DRIVER.BIN"), 0);
  EXPECT_EQ(journal.removeDirectory("SUB"), ENOTEMPTY);
  EXPECT_TRUE(fs::exists(at("SUB/.profile")));
  EXPECT_EQ(journal.removeDirectory("CONFIG.SYS"), ENOTDIR);
  EXPECT_EQ(journal.undo(), 0);
  EXPECT_TRUE(fs::exists(at("SUB/DRIVER.BIN")));
}

// Killed at any step, a run is found at the next mapping and undone, or its
// commit finished when the commit record was written; and a mapping killed
// while undoing is undone again by the one after it.
TEST_F(RunJournalTest, AKillAtEveryStepLeavesTheDriveAsBeforeTheRunOrAsItsCommitLeftIt) {
  UseScratch(false);
  const std::string before = Describe(root_, Times::kAll);
  {
    RunJournal journal(rootFd_);
    FullRun(journal);
    ASSERT_EQ(journal.commit(), 0);
  }
  // Files the run made have times of their own each time.
  const std::string committed = Describe(root_, Times::kNone);
  const auto nothing = [](RunJournal&) {};
  const auto fullRun = [this](RunJournal& j) { FullRun(j); };
  struct Ending {
    const char* what;
    bool afterDeadRun;  // a run died after its last change first
    std::function<void(RunJournal&)> unhooked, hooked;
    bool commits;
  };
  const Ending endings[] = {
      {"killed while running", false, nothing, fullRun, false},
      {"killed while undoing", false, fullRun, [](RunJournal& j) { EXPECT_EQ(j.undo(), 0); }, false},
      {"killed while committing", false, fullRun, [](RunJournal& j) { EXPECT_EQ(j.commit(), 0); }, true},
      {"killed while the next mapping undoes it", true, nothing,
       [](RunJournal& j) {
         std::string error;
         EXPECT_EQ(j.recover(error), Recovery::kUndone) << error;
       },
       false},
  };
  for (const Ending& ending : endings) {
    bool killed = true;
    int stop = 1;
    for (; killed; ++stop) {
      SCOPED_TRACE(std::string(ending.what) + " at step " + std::to_string(stop));
      MakeTree();
      if (ending.afterDeadRun) {
        ASSERT_FALSE(RunKilledAt(0, fullRun, nothing));
      }
      killed = RunKilledAt(stop, ending.unhooked, ending.hooked);
      const Recovery result = recover();
      if (ending.commits) {
        EXPECT_EQ(result, killed ? Recovery::kCommitFinished : Recovery::kNothing);
        EXPECT_EQ(Describe(root_, Times::kNone), committed);
      } else {
        EXPECT_NE(result, Recovery::kCommitFinished);
        EXPECT_EQ(Describe(root_, Times::kAll), before);
      }
      EXPECT_EQ(Leftovers(root_), std::vector<std::string>{});
      EXPECT_EQ(recover(), Recovery::kNothing);
      if (HasFailure()) return;
    }
    EXPECT_GT(stop, 3) << ending.what << ": the run was never killed";
  }
}

TEST_F(RunJournalTest, ATornLastRecordIsIgnoredAndTheRestUndone) {
  const std::string before = Describe(root_, Times::kAll);
  ASSERT_TRUE(RunKilledAt(6, [](RunJournal&) {}, [this](RunJournal& j) { FullRun(j); }));
  JournalRecord record;
  record.kind = JournalRecord::Kind::kCreated;
  record.path = "CONFIG.SYS";
  std::ofstream(at(".hvjournal"), std::ios::binary | std::ios::app) << EncodeRecord(record).substr(0, 30);
  // The undo marks go where the torn record was, also when the undo is cut short.
  ASSERT_TRUE(RunKilledAt(2, [](RunJournal&) {}, [](RunJournal& j) {
    std::string error;
    j.recover(error);
  }));
  EXPECT_EQ(recover(), Recovery::kUndone);
  EXPECT_EQ(Describe(root_, Times::kAll), before);
  EXPECT_EQ(Leftovers(root_), std::vector<std::string>{});
}

TEST_F(RunJournalTest, AJournalDamagedBeforeItsEndIsKeptAndNothingTouched) {
  ASSERT_TRUE(RunKilledAt(6, [](RunJournal&) {}, [this](RunJournal& j) { FullRun(j); }));
  {
    std::fstream journal(at(".hvjournal"), std::ios::binary | std::ios::in | std::ios::out);
    journal.seekp(100);
    journal.put('!');
  }
  const std::string found = Describe(root_, Times::kAll);
  RunJournal journal(rootFd_);
  std::string error;
  EXPECT_EQ(journal.recover(error), Recovery::kUnreadable);
  EXPECT_EQ(error, "damaged record at byte 66");
  EXPECT_EQ(Describe(root_, Times::kAll), found);
}

TEST_F(RunJournalTest, AStepThatCannotBeUndoneKeepsTheJournalForTheNextMapping) {
  const std::string before = Describe(root_, Times::kAll);
  {
    RunJournal journal(rootFd_);
    ASSERT_EQ(journal.beforeCreate("NEW.TXT"), 0);
    // Someone else put a directory where the run's file was to be.
    fs::create_directories(at("NEW.TXT/SOMEONE"));
    EXPECT_EQ(journal.undo(), EISDIR);
  }
  EXPECT_TRUE(fs::exists(at(".hvjournal")));
  RunJournal journal(rootFd_);
  std::string error;
  EXPECT_EQ(journal.recover(error), Recovery::kStuck);
  EXPECT_EQ(error, std::strerror(EISDIR));
  fs::remove_all(at("NEW.TXT"));
  EXPECT_EQ(recover(), Recovery::kUndone);
  EXPECT_EQ(Describe(root_, Times::kAll), before);
}

TEST_F(RunJournalTest, WithoutAJournalChangesGoUnrecorded) {
  RunJournal::SetAvailable(false);
  RunJournal journal(rootFd_);
  struct stat config;
  ASSERT_EQ(stat(at("CONFIG.SYS").c_str(), &config), 0);
  EXPECT_EQ(journal.beforeWrite("CONFIG.SYS", config), 0);
  EXPECT_EQ(journal.beforeAttributes("CONFIG.SYS"), 0);
  EXPECT_EQ(journal.removeFile("CONFIG.SYS"), 0);
  EXPECT_EQ(journal.removeDirectory("EMPTY"), 0);
  EXPECT_EQ(journal.removeDirectory("SUB"), ENOTEMPTY);
  EXPECT_EQ(Leftovers(root_), std::vector<std::string>{});
  EXPECT_EQ(journal.undo(), 0);
  EXPECT_FALSE(fs::exists(at("CONFIG.SYS")));
  EXPECT_FALSE(fs::exists(at("EMPTY")));
}

}  // namespace
}  // namespace hv::machine
