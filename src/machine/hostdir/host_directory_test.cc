#include "machine/hostdir/host_directory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "machine/fs/run_lock.h"
#include "support/host_tree.h"
#include "support/temp_directory.h"

namespace hv::machine {
namespace {

namespace fs = std::filesystem;

// Maps root for a run that may change it (or not), with the notes the
// mapping makes and why it failed.
std::unique_ptr<HostDirectory> MapFor(const fs::path& root, bool writable, MapError* failure = nullptr,
                                      std::vector<std::string>* notes = nullptr) {
  MediumUse use;
  use.writeProtected = !writable;
  if (notes) use.note = [notes](const std::string& line) { notes->push_back(line); };
  MapError error;
  auto directory = HostDirectory::Map(root, use, error);
  if (failure) *failure = error;
  return directory;
}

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

// Under the run's lock no other run is alive, whatever process it was in: a
// temporary goes unless it is this process's own.
TEST_F(HostDirectoryTest, MappingForARunRemovesTemporariesOfOtherProcesses) {
  const std::string stale = ".hvtmp-" + std::to_string(DeadPid()) + "-1-CONFIG.SYS";
  const std::string elsewhere = ".hvtmp-" + std::to_string(getppid()) + "-1-CONFIG.SYS";
  const std::string own = ".hvtmp-" + std::to_string(getpid()) + "-1-CONFIG.SYS";
  Put(stale, "half");
  Put(elsewhere, "a run in another PID namespace that died");
  Put(own, "busy");
  Put("config.sys", "good");
  std::vector<std::string> all{elsewhere, own, stale, "config.sys"};
  std::sort(all.begin(), all.end());
  // A run that may not change the directory leaves them.
  ASSERT_TRUE(MapFor(root, false));
  EXPECT_EQ(HostNames(), all);
  ASSERT_TRUE(MapFor(root, true));
  EXPECT_EQ(HostNames(), (std::vector<std::string>{own, "config.sys"}));
}

// A read-only run clears nothing an earlier run left, and refuses a
// directory where a run that did not end left its journal, touching nothing.
TEST_F(HostDirectoryTest, ReadOnlyRunTouchesNothingAndRefusesAnInterruptedRun) {
  const std::string stale = ".hvtmp-" + std::to_string(DeadPid()) + "-1-CONFIG.SYS";
  Put(stale, "half");
  Put("config.sys", "good");
  MediumUse use;
  use.writeProtected = true;
  use.readOnlyRun = true;
  MapError error;
  auto readOnly = HostDirectory::Map(root, use, error);
  ASSERT_TRUE(readOnly) << error.text;
  std::vector<DosEntry> entries;
  ASSERT_EQ(readOnly->list(DosPath{}, "*.*", entries), DosError::kNone);
  EXPECT_EQ(HostNames(), (std::vector<std::string>{stale, "config.sys"}));
  readOnly.reset();

  Put(".hvjournal", "journal");
  EXPECT_FALSE(HostDirectory::Map(root, use, error));
  EXPECT_TRUE(error.interrupted);
  EXPECT_EQ(HostNames(), (std::vector<std::string>{".hvjournal", stale, "config.sys"}));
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
        auto directory = MapFor(root, true);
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
      ASSERT_TRUE(MapFor(root, true));
      EXPECT_EQ(HostNames(), hadFile ? std::vector<std::string>{"CONFIG.SYS"} : std::vector<std::string>{});
    }
  }
}

}  // namespace
}  // namespace hv::machine

namespace hv::machine {
namespace {

// A host directory mapped for a run, through the file-system interface: what
// the run changes is recorded, what it cannot see is not there, and what it
// makes has the owner and modes of what it replaces.
class HostRunTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(root); }
  void TearDown() override {
    RunLock::ReleaseAll();
    fs::remove_all(base.path());
  }

  std::unique_ptr<FileSystem> Map(bool writable = true) {
    MapError error;
    auto directory = MapFor(root, writable, &error);
    EXPECT_TRUE(directory) << error.text;
    return directory;
  }
  static DosPath Path(const std::string& text) {
    DosPath path;
    MakeDosPath("\\", text, false, path);
    return path;
  }
  void Put(const std::string& name, const std::string& bytes, mode_t mode = 0644) {
    std::ofstream(root / name, std::ios::binary) << bytes;
    chmod((root / name).c_str(), mode);
  }
  std::string Get(const fs::path& file) {
    std::stringstream text;
    text << std::ifstream(file, std::ios::binary).rdbuf();
    return text.str();
  }
  static DosError WriteFile(FileSystem& drive, const std::string& name, const std::string& bytes,
                            uint8_t attributes = kAttrArchive) {
    std::unique_ptr<OpenFile> file;
    if (DosError error = drive.create(Path(name), attributes, file); error != DosError::kNone) return error;
    uint32_t done = 0;
    file->write(reinterpret_cast<const uint8_t*>(bytes.data()), uint32_t(bytes.size()), done);
    return file->close();
  }
  static struct stat Stat(const fs::path& path) {
    struct stat st {};
    lstat(path.c_str(), &st);
    return st;
  }

  test::TempDirectory base{"hvrun"};
  fs::path root = base.path() / "drive";
};

// Every kind of change the file services make, recorded before it is made:
// an undo puts the drive back as it was, down to modes, attributes and
// times; a commit keeps the changes and leaves nothing of the run's.
TEST_F(HostRunTest, EveryChangeIsUndoneWholeOrCommittedClean) {
  const struct {
    const char* what;
    std::function<void(FileSystem&)> change;
  } cases[] = {
      {"created", [](FileSystem& d) { EXPECT_EQ(WriteFile(d, "NEW.TXT", "new"), DosError::kNone); }},
      {"replaced", [](FileSystem& d) { EXPECT_EQ(WriteFile(d, "CONFIG.SYS", "DEVICE=X\r\n"), DosError::kNone); }},
      {"renamed and made again",
       [](FileSystem& d) {
         EXPECT_EQ(d.rename(Path("CONFIG.SYS"), Path("CONFIG.BAK")), DosError::kNone);
         EXPECT_EQ(WriteFile(d, "CONFIG.SYS", "DEVICE=X\r\n"), DosError::kNone);
       }},
      {"removed", [](FileSystem& d) { EXPECT_EQ(d.remove(Path("SUB\\DRIVER.BIN")), DosError::kNone); }},
      {"attributes", [](FileSystem& d) { EXPECT_EQ(d.setAttributes(Path("CONFIG.SYS"), 0x21), DosError::kNone); }},
      {"written through a handle, stamped",
       [](FileSystem& d) {
         std::unique_ptr<OpenFile> file;
         ASSERT_EQ(d.open(Path("SUB\\DRIVER.BIN"), FileSystem::Access::kReadWrite, file), DosError::kNone);
         uint32_t done = 0, at = 0;
         file->seek(2, 0, at);
         file->write(reinterpret_cast<const uint8_t*>("more"), 4, done);
         file->setStamp(DosStamp{0, 0x21});
         EXPECT_EQ(file->close(), DosError::kNone);
       }},
      {"directories",
       [](FileSystem& d) {
         EXPECT_EQ(d.makeDirectory(Path("NEWDIR")), DosError::kNone);
         EXPECT_EQ(WriteFile(d, "NEWDIR\\A.TXT", "a"), DosError::kNone);
         EXPECT_EQ(d.removeDirectory(Path("EMPTY")), DosError::kNone);
       }},
  };
  for (const bool commit : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (commit ? ", committed" : ", undone"));
      fs::remove_all(root);
      fs::create_directories(root / "SUB");
      fs::create_directories(root / "EMPTY");
      Put("CONFIG.SYS", "FILES=20\r\n");
      Put("SUB/DRIVER.BIN", "driver", 0444);
      for (const char* path : {"CONFIG.SYS", "SUB/DRIVER.BIN", "SUB", "EMPTY", ""}) {
        const timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
        utimensat(AT_FDCWD, (root / path).c_str(), times, AT_SYMLINK_NOFOLLOW);
      }
      chmod((root / "SUB/DRIVER.BIN").c_str(), 0644);
      const std::string before = test::DescribeTree(root);
      {
        auto drive = Map();
        c.change(*drive);
        EXPECT_NE(test::DescribeTree(root), before);
        EXPECT_EQ(commit ? drive->commitRun() : drive->undoRun(), DosError::kNone) << drive->denial();
      }
      if (!commit) {
        EXPECT_EQ(test::DescribeTree(root), before);
      }
      EXPECT_EQ(test::Leftovers(root), "");
    }
  }
}

// A file of the drive that is also a name elsewhere gets a copy of its own
// before its bytes or metadata change: the other name keeps the old file,
// and an undo gives the drive's name the shared file back.
TEST_F(HostRunTest, AHardLinkGetsACopyOfItsOwnBeforeAChange) {
  const struct {
    const char* what;
    std::function<void(FileSystem&)> change;
    std::string bytes;
    std::string attribute;
  } cases[] = {
      {"attributes", [](FileSystem& d) { EXPECT_EQ(d.setAttributes(Path("LINKED.SYS"), 0x21), DosError::kNone); },
       "0123456789", "0x21"},
      {"bytes through a handle",
       [](FileSystem& d) {
         std::unique_ptr<OpenFile> file;
         ASSERT_EQ(d.open(Path("LINKED.SYS"), FileSystem::Access::kReadWrite, file), DosError::kNone);
         uint8_t first[4];
         uint32_t done = 0;
         file->read(first, 4, done);  // the handle goes on where it stood
         file->write(reinterpret_cast<const uint8_t*>("ab"), 2, done);
         EXPECT_EQ(file->close(), DosError::kNone);
       },
       "0123ab6789", "-"},
      {"time stamp", [](FileSystem& d) {
         std::unique_ptr<OpenFile> file;
         ASSERT_EQ(d.open(Path("LINKED.SYS"), FileSystem::Access::kRead, file), DosError::kNone);
         EXPECT_EQ(file->setStamp(DosStamp{0, 0x21}), DosError::kNone);
         EXPECT_EQ(file->close(), DosError::kNone);
       },
       "0123456789", "-"},
  };
  const fs::path elsewhere = base.path() / "elsewhere.sys";
  for (const bool commit : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (commit ? ", committed" : ", undone"));
      fs::remove(root / "LINKED.SYS");
      fs::remove(elsewhere);
      std::ofstream(elsewhere, std::ios::binary) << "0123456789";
      chmod(elsewhere.c_str(), 0644);
      fs::create_hard_link(elsewhere, root / "LINKED.SYS");
      const struct stat old = Stat(elsewhere);
      {
        auto drive = Map();
        c.change(*drive);
        const struct stat own = Stat(root / "LINKED.SYS");
        EXPECT_NE(own.st_ino, old.st_ino);
        EXPECT_EQ(Get(root / "LINKED.SYS"), c.bytes);
        char attribute[16] = "-";
        const ssize_t size = getxattr((root / "LINKED.SYS").c_str(), "user.DOSATTRIB", attribute, 15);
        attribute[size < 0 ? 1 : size] = '\0';
        EXPECT_EQ(std::string(attribute), c.attribute);
        EXPECT_EQ(commit ? drive->commitRun() : drive->undoRun(), DosError::kNone);
      }
      const struct stat after = Stat(elsewhere);
      EXPECT_EQ(Get(elsewhere), "0123456789");
      EXPECT_EQ(after.st_mode, old.st_mode);
      EXPECT_EQ(after.st_mtim.tv_sec, old.st_mtim.tv_sec);
      EXPECT_EQ(after.st_mtim.tv_nsec, old.st_mtim.tv_nsec);
      EXPECT_EQ(getxattr(elsewhere.c_str(), "user.DOSATTRIB", nullptr, 0), -1);
      EXPECT_EQ(Stat(root / "LINKED.SYS").st_ino == old.st_ino, !commit);
      EXPECT_EQ(test::Leftovers(root), "");
    }
  }
}

// A FIFO, even one put in place of a file DOS was about to read, is not
// there for DOS, and nothing waits for it; nor is its name free.
TEST_F(HostRunTest, AFifoIsNotThereAndNothingWaitsForIt) {
  ASSERT_EQ(mkfifo((root / "CONFIG.SYS").c_str(), 0644), 0);
  Put("AUTOEXEC.BAT", "@ECHO OFF\r\n");
  alarm(10);  // a blocked open ends the test instead of hanging it
  auto drive = Map();
  std::unique_ptr<OpenFile> file;
  for (const auto access : {FileSystem::Access::kRead, FileSystem::Access::kWrite}) {
    EXPECT_EQ(drive->open(Path("CONFIG.SYS"), access, file), DosError::kFileNotFound);
  }
  uint8_t attributes = 0;
  EXPECT_EQ(drive->attributes(Path("CONFIG.SYS"), attributes), DosError::kFileNotFound);
  std::vector<DosEntry> entries;
  ASSERT_EQ(drive->list(Path(""), "*.*", entries), DosError::kNone);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "AUTOEXEC.BAT");
  EXPECT_EQ(drive->remove(Path("CONFIG.SYS")), DosError::kFileNotFound);
  EXPECT_EQ(WriteFile(*drive, "CONFIG.SYS", "FILES=20\r\n"), DosError::kAccessDenied);
  EXPECT_EQ(drive->denial(), "CONFIG.SYS: \"CONFIG.SYS\" is neither a file nor a directory on the host");
  EXPECT_EQ(drive->rename(Path("AUTOEXEC.BAT"), Path("CONFIG.SYS")), DosError::kAccessDenied);
  alarm(0);
  EXPECT_TRUE(fs::is_fifo(root / "CONFIG.SYS"));
}

// What fn returns, run where the permissions of files hold: as nobody, in
// a child process, when the test runs as root.
std::vector<std::string> WithoutRoot(const std::function<std::vector<std::string>()>& fn) {
  if (geteuid() != 0) return fn();
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return {"no pipe"};
  const pid_t child = fork();
  if (child == 0) {
    close(pipeFds[0]);
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(1);
    std::string lines;
    for (const std::string& line : fn()) lines += line + '\n';
    const bool written = write(pipeFds[1], lines.data(), lines.size()) == ssize_t(lines.size());
    _exit(written ? 0 : 1);
  }
  close(pipeFds[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = read(pipeFds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(got));
  close(pipeFds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {"the unprivileged child failed"};
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A host name DOS cannot use is refused (or not there) as always, and the
// medium's note says which host file and why: once in the run, however
// often DOS comes back to it, by name or in a listing.
TEST_F(HostRunTest, WhyDosCannotUseAHostNameIsToldOnceARun) {
  fs::permissions(base.path(), fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  const fs::path dos = root / "dos";
  const struct {
    const char* name;
    std::function<void()> make;
    DosError refused;
    std::string told;
  } cases[] = {
      {"folded names",
       [&] {
         Put("dos/readme.txt", "one");
         Put("dos/README.TXT", "two");
       },
       DosError::kAccessDenied,
       "README.TXT: host names \"dos/README.TXT\" \"dos/readme.txt\" fold to the same DOS name"},
      {"symlink", [&] { fs::create_symlink("../elsewhere", dos / "README.TXT"); }, DosError::kAccessDenied,
       "README.TXT: \"dos/README.TXT\" is a symbolic link on the host"},
      {"fifo", [&] { ASSERT_EQ(mkfifo((dos / "README.TXT").c_str(), 0644), 0); }, DosError::kFileNotFound,
       "README.TXT: \"dos/README.TXT\" is neither a file nor a directory on the host"},
      {"unreadable file", [&] { Put("dos/README.TXT", "mine", 0); }, DosError::kAccessDenied,
       "README.TXT: \"dos/README.TXT\" cannot be opened by this process on the host (Permission denied)"},
      {"unreadable directory", [&] { fs::permissions(dos, fs::perms::none); }, DosError::kAccessDenied,
       "DOS: \"dos\" cannot be opened by this process on the host (Permission denied)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(dos);
    c.make();
    const auto lines = WithoutRoot([&] {
      std::vector<std::string> notes;
      MapError error;
      auto drive = MapFor(root, false, &error, &notes);
      if (!drive) return std::vector<std::string>{error.text};
      std::unique_ptr<OpenFile> file;
      const DosError refused = drive->open(Path("DOS\\README.TXT"), FileSystem::Access::kRead, file);
      drive->open(Path("DOS\\README.TXT"), FileSystem::Access::kRead, file);
      uint8_t attributes = 0;
      drive->attributes(Path("DOS\\README.TXT"), attributes);
      std::vector<DosEntry> entries;
      for (const char* pattern : {"*.*", "README.TXT"}) drive->list(Path("DOS"), pattern, entries);
      notes.insert(notes.begin(), "open: " + std::to_string(int(refused)));
      return notes;
    });
    EXPECT_EQ(lines, (std::vector<std::string>{"open: " + std::to_string(int(c.refused)),
                                               "directory " + root.string() + ": " + c.told}));
    fs::permissions(dos, fs::perms::owner_all);
    fs::remove_all(dos);
  }
}

// What the run makes is never world-writable. A file made under a name the
// run moved a file away from takes that file's owner and read bits; any
// other new file its directory's owner (as root). Write bits follow the
// umask for owner and group, and the DOS attribute.
TEST_F(HostRunTest, NewFilesTakeTheOwnerAndReadBitsOfTheFileTheyFollow) {
  const bool root_user = geteuid() == 0;
  const mode_t saved = umask(0);
  Put("CONFIG.SYS", "FILES=20\r\n", 0640);
  Put("HVDRVR.BIN", "old driver", 0604);
  if (root_user) {
    ASSERT_EQ(chown((root / "CONFIG.SYS").c_str(), 1234, 5678), 0);
    ASSERT_EQ(chown(root.c_str(), 4321, 8765), 0);
  }
  auto drive = Map();
  ASSERT_EQ(drive->rename(Path("CONFIG.SYS"), Path("CONFIG.BAK")), DosError::kNone);
  ASSERT_EQ(WriteFile(*drive, "CONFIG.SYS", "DEVICE=HVDRVR.BIN\r\n"), DosError::kNone);
  ASSERT_EQ(drive->remove(Path("HVDRVR.BIN")), DosError::kNone);
  ASSERT_EQ(WriteFile(*drive, "HVDRVR.BIN", "new driver", kAttrReadOnly | kAttrArchive), DosError::kNone);
  ASSERT_EQ(WriteFile(*drive, "NEW.TXT", "new"), DosError::kNone);
  umask(saved);
  EXPECT_EQ(Stat(root / "CONFIG.SYS").st_mode & 07777, 0660u);
  EXPECT_EQ(Stat(root / "HVDRVR.BIN").st_mode & 07777, 0404u);
  EXPECT_EQ(Stat(root / "NEW.TXT").st_mode & 07777, 0664u);
  if (root_user) {
    EXPECT_EQ(Stat(root / "CONFIG.SYS").st_uid, 1234u);
    EXPECT_EQ(Stat(root / "CONFIG.SYS").st_gid, 5678u);
    EXPECT_EQ(Stat(root / "NEW.TXT").st_uid, 4321u);
    EXPECT_EQ(Stat(root / "NEW.TXT").st_gid, 8765u);
  }
  EXPECT_EQ(drive->commitRun(), DosError::kNone);
}

// The directory is locked for the run: exclusively by a run that may change
// it, shared by runs that may not. A journal left by a run that died is
// undone at the mapping, under an exclusive lock even for a run that only
// reads; one that cannot be read is kept and nothing is touched.
TEST_F(HostRunTest, MappingLocksAndDealsWithWhatAnInterruptedRunLeft) {
  Put("CONFIG.SYS", "FILES=20\r\n");
  const int other = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);  // another run's
  ASSERT_EQ(flock(other, LOCK_SH), 0);
  MapError error;
  EXPECT_FALSE(MapFor(root, true, &error));
  EXPECT_TRUE(error.inUse);
  EXPECT_EQ(error.text, "directory " + root.string() + ": in use by another run");
  EXPECT_TRUE(MapFor(root, false));
  flock(other, LOCK_UN);
  RunLock::ReleaseAll();

  const pid_t child = fork();
  if (child == 0) {
    auto drive = MapFor(root, true);
    if (!drive || drive->rename(Path("CONFIG.SYS"), Path("CONFIG.BAK")) != DosError::kNone) _exit(1);
    kill(getpid(), SIGKILL);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_TRUE(fs::exists(root / ".hvjournal"));
  std::vector<std::string> notes;
  EXPECT_TRUE(MapFor(root, false, nullptr, &notes));
  EXPECT_EQ(notes, std::vector<std::string>{"directory " + root.string() + ": a run that did not end was undone "
                                            "(its journal " + (root / ".hvjournal").string() + ")"});
  EXPECT_EQ(Get(root / "CONFIG.SYS"), "FILES=20\r\n");
  EXPECT_EQ(test::Leftovers(root), "");
  RunLock::ReleaseAll();

  Put(".hvjournal", "not a journal");
  const std::string before = test::DescribeTree(root);
  error = {};
  EXPECT_FALSE(MapFor(root, true, &error));
  EXPECT_FALSE(error.inUse);
  EXPECT_TRUE(error.text.starts_with("directory " + root.string() + ": the journal " + (root / ".hvjournal").string() +
                                     " of a run that did not end cannot be used ("))
      << error.text;
  EXPECT_TRUE(error.text.ends_with("; it is kept and the directory is not touched")) << error.text;
  EXPECT_EQ(test::DescribeTree(root), before);
}

}  // namespace
}  // namespace hv::machine
