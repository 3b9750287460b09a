// --dry-run: the run goes as it always does, writes nothing to any drive,
// and lists what it would have changed; the same run without --dry-run on a
// copy of the machine changes exactly what the listing names.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/fat_images.h"
#include "support/hvprep_run.h"
#include "support/pty_process.h"
#include "support/temp_directory.h"
#include "support/tree_snapshot.h"

namespace hv {
namespace {

namespace fs = std::filesystem;

const std::string kOld =
    "FILES=20\r\nDEVICE=C:\\DOS\\HIMEM.SYS\r\nDEVICE=C:\\HVDRVR.BIN\r\nDEVICE=C:\\DOS\\EMM386.EXE\r\n"
    "DEVICE=C:\\MOUSE.SYS\r\n";
// A dry run prints the real run's output and then a listing that starts with this line.
const std::string kListingStart = "\n\n==== hvprep --dry-run: nothing was written. This run would have changed:\n";

// Forks a child that exits at once and reaps it, then returns its pid, a process that is no longer
// running, for naming a temporary that a killed run left behind.
pid_t DeadPid() {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  return child;
}

// The DOS paths a listing names ("C:\CONFIG.SYS"), in change lines only.
std::set<std::string> NamedPaths(const std::string& listing) {
  // A change line is one of these words, two blanks, and the rest; other listing lines (the diff,
  // the status line) are ignored.
  static const std::regex kChange("^(created|replaced|renamed|removed|attributes|time stamp)  (.*)$");
  // Every DOS path in the rest of the line is taken, so "renamed  C:\CONFIG.SYS -> C:\CONFIG.BAK"
  // yields both names.
  static const std::regex kPath("[A-Z]:\\\\[A-Z0-9_$~!#%&@^'().\\\\-]+");
  std::set<std::string> paths;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    std::smatch change;
    if (!std::regex_match(line, change, kChange)) continue;
    const std::string rest = change[2];
    for (std::sregex_iterator it(rest.begin(), rest.end(), kPath), end; it != end; ++it) paths.insert(it->str());
  }
  return paths;
}

// A machine whose C: has a configuration to work on, read-only and hidden
// files with their DOS attributes, and what a killed run left.
class HvprepDryRunTest : public ::testing::Test {
 protected:
  // Two identical machines are planted: "dry" gets the --dry-run run and "real" gets the same run
  // without it.
  void SetUp() override {
    for (const char* machine : {"dry", "real"}) Plant(root_.path() / machine);
  }

  static void Plant(const fs::path& machine) {
    const fs::path a = machine / "a", c = machine / "c";
    fs::create_directories(a);
    fs::create_directories(c / "dos");
    std::ofstream(c / "CONFIG.SYS", std::ios::binary) << kOld;
    std::ofstream(c / "CONFIG.BAK", std::ios::binary) << "FILES=10\r\n";
    std::ofstream(c / "AUTOEXEC.BAT", std::ios::binary) << "@ECHO OFF\r\n";
    std::ofstream(c / "dos" / "himem.sys", std::ios::binary) << "himem";
    // The attribute value is the 4-byte string "0x22", with no terminator.
    ASSERT_EQ(setxattr((c / "AUTOEXEC.BAT").c_str(), "user.DOSATTRIB", "0x22", 4, 0), 0);
    // A temporary named after a dead pid stands for what a killed run left; the real run's change
    // list must not include it.
    std::ofstream(c / (".hvtmp-" + std::to_string(DeadPid()) + "-1-CONFIG.SYS")) << "half";
    std::ofstream(a / "HVPREP.QTX", std::ios::binary) << "HIMEM.SYS\r\nEMM386.EXE\r\n";
    for (const char* file : {"TROVA.OVL", "HVDRVR.BIN"}) {
      fs::copy_file(fs::path(HVPREP_BUILD_PRODUCT_DIR) / file, a / file);
    }
  }

  // --yes answers every prompt. The host options come before "--" and the program's own arguments
  // after it, and both machines run from the same working directory.
  test::HvprepResult Run(const std::string& machine, std::vector<std::string> options,
                         const std::vector<std::string>& program) {
    const fs::path at = root_.path() / machine;
    std::vector<std::string> args = {"--drive", "A=" + (at / "a").string(), "--drive", "C=" + (at / "c").string(),
                                     "--yes"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back("--");
    args.insert(args.end(), program.begin(), program.end());
    return test::RunHvprepCommand(args, root_.path().string());
  }

  // The DOS paths of the files a run changed, from snapshots before and after.
  static std::set<std::string> ChangedPaths(const std::map<std::string, std::string>& before,
                                            const std::map<std::string, std::string>& after) {
    std::set<std::string> paths;
    auto note = [&](const std::string& relative) {
      const std::string name = fs::path(relative).filename();
      // Names starting with '.' (the planted temporary and hvprep's own files) and the drive
      // directories themselves ("a", "c", which have no parent) are skipped. For example,
      // "c/CONFIG.SYS" becomes "C\CONFIG.SYS" and then "C:\CONFIG.SYS".
      if (name.empty() || name[0] == '.' || fs::path(relative).parent_path().empty()) return;  // hvprep's own
      std::string dos = relative;
      std::transform(dos.begin(), dos.end(), dos.begin(), [](char c) { return c == '/' ? '\\' : char(toupper(c)); });
      paths.insert(dos.substr(0, 1) + ":" + dos.substr(1));
    };
    for (const auto& [path, state] : before) {
      const auto now = after.find(path);
      if (state.rfind("mode 4", 0) == 0) continue;  // a directory's times follow its entries
      // A path is listed if it was removed or its recorded state changed; the loop that follows
      // adds the paths that were created.
      if (now == after.end() || now->second != state) note(path);
    }
    for (const auto& [path, state] : after) {
      if (before.count(path) == 0) note(path);
    }
    return paths;
  }

  // A hard-disk image whose first partition, FAT16, holds CONFIG.SYS.
  static constexpr uint64_t kOffset = 1024 * 1024, kBytes = 8 * 1024 * 1024;
  static void MakeDiskImage(const std::string& image) {
    test::MakeEmptyImage(image, kBytes);
    // The partition starts at sector 2048, fills the rest of the disk, and has type 6.
    test::PartitionImage(image, "label: dos\n2048,,6\n");
    test::FormatFat(image, kOffset, (kBytes - kOffset) / 1024, "-F 16 -s 1");
    test::Mcopy(image, kOffset, kOld, "::/CONFIG.SYS");
  }

  test::TempDirectory root_{"hvdry"};
};

TEST_F(HvprepDryRunTest, WritesNothingAndNamesWhatTheRunChanges) {
  struct Case {
    const char* what;
    std::vector<std::string> program;
    int status;
    size_t changedFiles;
  };
  // The install changes CONFIG.SYS and CONFIG.BAK and creates HVDRVR.BIN and TROVA.OVL, which
  // makes 4. The remove, on a C: that holds no driver files, touches only CONFIG.SYS and
  // CONFIG.BAK.
  const Case cases[] = {
      {"install: CONFIG.SYS rewritten, driver files copied", {"/U", "/X"}, 3, 4},
      {"remove: the driver's lines remarked out", {"/R", "/X"}, 3, 2},
      {"a bad argument: help text, nothing changed", {"/Z"}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both machines are replanted for each case, so every case starts from the same tree whatever
    // the case before it did.
    for (const char* machine : {"dry", "real"}) {
      fs::remove_all(root_.path() / machine);
      Plant(root_.path() / machine);
    }
    const auto dryBefore = test::SnapshotTree(root_.path() / "dry");
    const auto realBefore = test::SnapshotTree(root_.path() / "real");
    const auto dry = Run("dry", {"--dry-run"}, c.program);
    const auto real = Run("real", {}, c.program);

    EXPECT_EQ(test::SnapshotTree(root_.path() / "dry"), dryBefore);
    EXPECT_EQ(dry.status, c.status);
    EXPECT_EQ(dry.status, real.status);
    // ASSERT rather than EXPECT, because the listing is cut from the dry output at the real
    // output's length.
    ASSERT_EQ(dry.out.substr(0, real.out.size()), real.out);
    const std::string listing = dry.out.substr(real.out.size());
    EXPECT_EQ(listing.substr(0, kListingStart.size()), kListingStart);
    const std::set<std::string> changed = ChangedPaths(realBefore, test::SnapshotTree(root_.path() / "real"));
    EXPECT_EQ(changed.size(), c.changedFiles);
    // The listing must name exactly the files the real run changed: none missing and none extra.
    EXPECT_EQ(NamedPaths(listing), changed) << listing;
  }
}

TEST_F(HvprepDryRunTest, ListsTheDiffOfCONFIGSYSWithoutStrayCarriageReturns) {
  const auto dry = Run("dry", {"--dry-run"}, {"/U", "/X"});
  const std::string diff =
      "--- C:\\CONFIG.SYS\n"
      "+++ C:\\CONFIG.SYS\n"
      "@@ -1,5 +1,7 @@\n"
      "+BUFFERS=25\n"
      " FILES=20\n"
      " DEVICE=C:\\DOS\\HIMEM.SYS\n"
      "-DEVICE=C:\\HVDRVR.BIN\n"
      "+REM DEVICE=C:\\HVDRVR.BIN\n"
      " DEVICE=C:\\DOS\\EMM386.EXE\n"
      "+DEVICE=HVDRVR.BIN\n"
      " DEVICE=C:\\MOUSE.SYS\n";
  // The new file's time stamp differs from the old one's only when the run
  // crossed a two-second step of the DOS clock.
  const std::string listing = std::regex_replace(dry.out, std::regex("; time stamp [^;\n]*"), "");
  // kOld is 10+25+22+26+21 = 104 bytes. The new file adds "BUFFERS=25\r\n" (12), "REM " (4) and
  // "DEVICE=HVDRVR.BIN\r\n" (19), which gives 139.
  EXPECT_NE(listing.find("replaced  C:\\CONFIG.SYS  104 bytes -> 139 bytes; its old contents are now C:\\CONFIG.BAK\n" +
                         diff),
            std::string::npos)
      << dry.out;
  // The planted CONFIG.BAK is "FILES=10\r\n", 10 bytes, and the run replaces it.
  EXPECT_NE(dry.out.find("renamed  C:\\CONFIG.SYS -> C:\\CONFIG.BAK  (the old C:\\CONFIG.BAK, 10 bytes, is gone)\n"),
            std::string::npos)
      << dry.out;
  EXPECT_EQ(dry.out.find('\033'), std::string::npos);  // piped: no colour
  EXPECT_NE(dry.out.find("\n==== exit status 3: the run completed and CONFIG.SYS or a driver file was changed\n"),
            std::string::npos);
}

// Under a pseudo-terminal, added lines come in green (ESC[32m) and removed lines in red (ESC[31m),
// each closed by ESC[m.
TEST_F(HvprepDryRunTest, ColouredOnATerminal) {
  const fs::path at = root_.path() / "dry";
  test::PtyProcess run({"--drive", "A=" + (at / "a").string(), "--drive", "C=" + (at / "c").string(), "--yes",
                        "--dry-run", "--", "/U", "/X"},
                       root_.path().string());
  const std::string shown = run.readToEnd();
  run.wait();
  EXPECT_NE(shown.find("\033[32m+BUFFERS=25\033[m"), std::string::npos) << shown;
  EXPECT_NE(shown.find("\033[31m-DEVICE=C:\\HVDRVR.BIN\033[m"), std::string::npos) << shown;
}

// On a hard-disk image as C:, a preview leaves every byte of the image as
// it was and puts nothing beside it (no journal), and names what the same
// run makes of a copy, as mtools sees it.
TEST_F(HvprepDryRunTest, LeavesEveryByteOfAnImage) {
  const fs::path dir = root_.path() / "images";
  fs::create_directories(dir);
  const std::string dry = (dir / "dry.img").string(), real = (dir / "real.img").string();
  MakeDiskImage(dry);
  fs::copy_file(dry, real);
  // The whole 8 MiB image and its time stamp are kept, to show the preview wrote not one byte.
  const std::vector<uint8_t> before = test::ReadBytes(dry, 0, kBytes);
  const auto stamp = fs::last_write_time(dry);
  const fs::path a = root_.path() / "dry" / "a";
  const auto preview = test::RunHvprepCommand(
      {"--drive", "A=" + a.string(), "--drive", "C=" + dry, "--yes", "--dry-run", "--", "/U", "/X"},
      root_.path().string());
  const auto done = test::RunHvprepCommand({"--drive", "A=" + a.string(), "--drive", "C=" + real, "--yes", "--",
                                            "/U", "/X"},
                                           root_.path().string());
  EXPECT_EQ(preview.status, 3) << preview.err;
  EXPECT_EQ(done.status, 3) << done.err;
  EXPECT_TRUE(test::ReadBytes(dry, 0, kBytes) == before);
  EXPECT_EQ(fs::last_write_time(dry), stamp);
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"dry.img", "real.img"}));  // no journal beside either
  // The real image is read through mtools, so the change is checked as another FAT reader sees it.
  const std::string config = test::Mtype(real, kOffset, "::/CONFIG.SYS");
  EXPECT_NE(preview.out.find("+BUFFERS=25\n"), std::string::npos) << preview.out;
  // 12 is the length of "BUFFERS=25\r\n"; the file on the image keeps its CRLF line ends.
  EXPECT_EQ(config.substr(0, 12), "BUFFERS=25\r\n");
  // The listing is what the preview printed past the real run's output.
  const std::set<std::string> named = NamedPaths(preview.out.substr(done.out.size()));
  EXPECT_EQ(named, (std::set<std::string>{"C:\\CONFIG.BAK", "C:\\CONFIG.SYS", "C:\\HVDRVR.BIN", "C:\\TROVA.OVL"}));
}

// A run that did not end must be undone by a run that may write: the
// preview refuses a drive that holds one, directory or image, and leaves
// everything as it is.
TEST_F(HvprepDryRunTest, RefusesADriveThatHoldsARunThatDidNotEnd) {
  const fs::path c = root_.path() / "dry" / "c";
  const std::string image = (root_.path() / "dry" / "disk.img").string();
  MakeDiskImage(image);
  const struct {
    std::string medium;
    fs::path journal;
    std::string refusal;
  } cases[] = {
      {c.string(), c / ".hvjournal", "directory " + c.string() + ": a run that did not end left its journal there"},
      {image, root_.path() / "dry" / ".disk.img.p1.hvjournal",
       "image " + image + " partition 1: a run that did not end left its journal " + root_.path().string() +
           "/dry/.disk.img.p1.hvjournal"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.medium);
    // Each case plants a journal of its own, and the end of the loop removes it so the next case
    // sees only its own.
    std::ofstream(k.journal) << "journal";
    const auto before = test::SnapshotTree(c);
    const std::vector<uint8_t> imageBefore = test::ReadBytes(image, 0, kBytes);
    const auto dry = test::RunHvprepCommand({"--drive", "A=" + (root_.path() / "dry" / "a").string(), "--drive",
                                             "C=" + k.medium, "--yes", "--dry-run", "--", "/U", "/X"},
                                            root_.path().string());
    // The refusal comes before the program starts: status 75, nothing on stdout, and one line on
    // stderr.
    EXPECT_EQ(dry.status, 75);
    EXPECT_EQ(dry.out, "");
    EXPECT_EQ(dry.err, "hvprep: cannot open drive C: " + k.refusal +
                           "; run hvprep once without --dry-run to undo it\n");
    EXPECT_EQ(test::SnapshotTree(c), before);
    EXPECT_TRUE(test::ReadBytes(image, 0, kBytes) == imageBefore);
    EXPECT_TRUE(fs::exists(k.journal));
    fs::remove(k.journal);
  }
}

}  // namespace
}  // namespace hv
