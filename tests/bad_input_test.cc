// Bad input handed to the hvprep command: each kind gets its message and the
// run loses nothing - no half-written file, the old files as they were
// unless the run says it changed them, nothing outside the drives touched.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/host_tree.h"
#include "support/hvprep_run.h"
#include "support/pty_process.h"
#include "support/temp_directory.h"

namespace hv {
namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

const std::string kBanner = "\nHVPREP  Halvik Device Driver configuration utility  Version 1.00\n";
const std::string kOverlay = "TROVA disk services loaded.\n";
const std::string kCompleted =
    "\n\nHVPREP has successfully completed.  For more information run HV/H\n"
    "and refer to the section on THE HVPREP UTILITY.";
const std::string kModified =
    "\nReady to modify C:\\CONFIG.SYS? (Y/N) Y\r" + std::string(78, ' ') + "\rModifying C:\\CONFIG.SYS... done";
const std::string kReboot = "\nDue to changes made, you should now reboot by pressing CTRL-ALT-DEL.";
const std::string kPlainConfig = "BUFFERS=20\r\nFILES=30\r\nDEVICE=C:\\DOS\\HIMEM.SYS\r\n";

void Write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Every file and link beneath dir, with its bytes or its target.
Files Snapshot(const fs::path& dir) {
  Files found;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string name = entry.path().lexically_relative(dir).string();  // links not resolved
    if (entry.is_symlink()) {
      found[name] = "-> " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_regular_file()) {
      found[name] = test::ReadHostFile(entry.path());
    }
  }
  return found;
}

std::string Bytes(size_t count, uint32_t seed) {
  std::mt19937 random(seed);
  std::string bytes(count, '\0');
  for (char& c : bytes) c = char(random());
  return bytes;
}

std::string Lines(int count, const std::string& prefix) {
  std::string text;
  for (int i = 0; i < count; ++i) text += prefix + std::to_string(i) + ".SYS\r\n";
  return text;
}

// A machine of two drives (A: the product, C: the target) and a directory
// beside them that no run may touch.
class BadInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root_ = test::ScratchPath("hvprep_bad_input_" + std::string(info->name()));
    fs::remove_all(root_);
    for (const char* file : {"TROVA.OVL", "HVDRVR.BIN"}) Write(a() / file, test::BuiltProductFile(file));
    Write(c() / "CONFIG.SYS", kPlainConfig);
    Write(outside() / "HVDRVR.BIN", "not ours");
    Write(outside() / "CONFIG.SYS", "not ours either");
  }
  void TearDown() override {
    std::error_code ignored;
    fs::permissions(c(), fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(root_);
  }

  fs::path a() const { return root_ / "a"; }
  fs::path c() const { return root_ / "c"; }
  fs::path outside() const { return root_ / "outside"; }

  // Host options first, then "--" and the program's arguments.
  test::HvprepResult Run(std::vector<std::string> hostOptions, const std::vector<std::string>& args,
                         const std::string& keys = "y,y,y,y,y,y") {
    std::vector<std::string> all = {"--drive", "A=" + a().string(), "--drive", "C=" + c().string(),
                                    "--program", "A:\\HVPREP.EXE", "--keys", keys};
    all.insert(all.end(), hostOptions.begin(), hostOptions.end());
    all.push_back("--");
    all.insert(all.end(), args.begin(), args.end());
    outsideBefore_ = Snapshot(outside());
    productBefore_ = Snapshot(a());
    return test::RunHvprepCommand(all, root_.string());
  }
  // Nothing outside the target drive changed, and nothing of hvprep's was left.
  void ExpectNothingElseTouched() {
    EXPECT_EQ(Snapshot(outside()), outsideBefore_);
    EXPECT_EQ(Snapshot(a()), productBefore_);
    EXPECT_EQ(test::Leftovers(root_), "");
  }

  // C: holds exactly the given files, and perhaps the product's own files
  // that a run which needs the driver installs beside them.
  void ExpectDriveC(const Files& expected) {
    Files found = Snapshot(c());
    for (const char* name : {"HVDRVR.BIN", "TROVA.OVL"}) {
      if (found.contains(name) && !expected.contains(name)) {
        EXPECT_EQ(found[name], test::BuiltProductFile(name)) << name;
        found.erase(name);
      }
    }
    EXPECT_EQ(found, expected);
  }

  fs::path root_;
  Files outsideBefore_;
  Files productBefore_;
};

// CONFIG.SYS too large to read: refused before anything is written.
TEST_F(BadInputTest, HugeConfigSysIsRefusedAndKept) {
  const std::string huge = Lines(6000, "DEVICE=C:\\DRIVERS\\D");
  ASSERT_GT(huge.size(), 65407u);
  Write(c() / "CONFIG.SYS", huge);
  const auto result = Run({}, {"/U", "/X"});
  EXPECT_EQ(result.out, kBanner + "\n\nFile too large C:\\CONFIG.SYS");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(Snapshot(c()), (Files{{"CONFIG.SYS", huge}}));
  ExpectNothingElseTouched();
}

// Any bytes at all (NUL, Ctrl-Z, no line ends) are rewritten with the old
// file kept byte for byte as CONFIG.BAK.
TEST_F(BadInputTest, BinaryConfigSysIsRewrittenWithTheOldBytesKept) {
  const std::string binary = Bytes(20000, 12);
  Write(c() / "CONFIG.SYS", binary);
  const auto result = Run({}, {"/U", "/X"});
  EXPECT_TRUE(result.out.starts_with(kBanner + kModified)) << result.out;
  EXPECT_TRUE(result.out.ends_with(kCompleted + kReboot)) << result.out;
  EXPECT_EQ(result.status, 3);
  const std::string written = test::ReadHostFile(c() / "CONFIG.SYS");
  EXPECT_TRUE(written.starts_with("BUFFERS=25\r\nFILES=30\r\nDEVICE=HVDRVR.BIN\r\n")) << written.substr(0, 64);
  ExpectDriveC({{"CONFIG.BAK", binary}, {"CONFIG.SYS", written}});
  ExpectNothingElseTouched();
}

// More DEVICE lines than the table holds: refused before anything is written.
TEST_F(BadInputTest, ThirtyOneDeviceLinesAreRefusedAndKept) {
  const std::string config = Lines(31, "DEVICE=C:\\D");
  Write(c() / "CONFIG.SYS", config);
  const auto result = Run({}, {"/U", "/X"});
  EXPECT_EQ(result.out, kBanner + "\n\nToo many DEVICE lines in C:\\CONFIG.SYS");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(Snapshot(c()), (Files{{"CONFIG.SYS", config}}));
  ExpectNothingElseTouched();
}

TEST_F(BadInputTest, ThirtyOneNamesInTheListAreRefused) {
  Write(a() / "HVPREP.QTX", Lines(31, "D"));
  const auto result = Run({}, {"/U", "/X"});
  EXPECT_EQ(result.out, kBanner + "\n\nToo many names in HVPREP.QTX");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(Snapshot(c()), (Files{{"CONFIG.SYS", kPlainConfig}}));
  ExpectNothingElseTouched();
}


// Remarked out with the driver put first: what /U makes of driver lines
// outside the root directory.
std::string RemarkedUnderTheDriver(const std::string& deviceLines) {
  std::string result = "DEVICE=HVDRVR.BIN\r\nBUFFERS=20\r\nFILES=30\r\n";
  for (size_t start = 0, end; start < deviceLines.size(); start = end + 2) {
    end = deviceLines.find("\r\n", start);
    result += "REM " + deviceLines.substr(start, end - start) + "\r\n";
  }
  return result;
}

// Driver lines whose paths climb with ".." or lead through symlinks out of
// the drive, and driver lines longer than any DOS path: taken as text, the
// driver directory stays the drive's root, nothing outside it is touched.
TEST_F(BadInputTest, DotDotSymlinkAndLongPathsStayOnTheDrive) {
  fs::create_directory_symlink(outside(), c() / "OUT");
  fs::create_directory_symlink("../../outside", c() / "UP");
  const std::string deviceLines =
      "DEVICE=C:\\OUT\\HVDRVR.BIN\r\nDEVICE=C:\\..\\..\\OUTSIDE\\HVDRVR.BIN\r\n"
      "DEVICE=C:\\UP\\..\\UP\\HVDRVR.BIN\r\nDEVICE=C:\\" + std::string(100, 'D') + "\\" +
      std::string(100, 'E') + "\\HVDRVR.BIN\r\n";
  const std::string config = "BUFFERS=20\r\nFILES=30\r\n" + deviceLines;
  Write(c() / "CONFIG.SYS", config);
  const auto result = Run({}, {"/U", "/X"});
  EXPECT_TRUE(result.out.starts_with(kBanner + kModified)) << result.out;
  EXPECT_TRUE(result.out.ends_with(kCompleted + kReboot)) << result.out;
  EXPECT_EQ(result.status, 3);
  ExpectDriveC({{"CONFIG.BAK", config},
                {"CONFIG.SYS", RemarkedUnderTheDriver(deviceLines)},
                {"OUT", "-> " + outside().string()},
                {"UP", "-> ../../outside"}});
  ExpectNothingElseTouched();
}

// A driver line through a symlink on a disk that needs the driver: the run
// manages the driver files in that directory, and the link leads nowhere
// for DOS; the copies outside stay as they are.
TEST_F(BadInputTest, InstallThroughASymlinkNeverWritesOutside) {
  fs::create_directory_symlink(outside(), c() / "OUT");
  std::string image(4 * 16 * 63 * 512, '\0');
  image[0x1BE] = char(0x80);
  image[0x1C2] = char(0x51);  // a Halvik partition: the driver is needed
  image[0x1FE] = char(0x55);
  image[0x1FF] = char(0xAA);
  Write(root_ / "halvik.img", image);
  const std::string config = "BUFFERS=20\r\nFILES=30\r\nDEVICE=C:\\OUT\\HVDRVR.BIN\r\n";
  Write(c() / "CONFIG.SYS", config);
  const auto result = Run({"--disk", "80=" + (root_ / "halvik.img").string()}, {});
  EXPECT_TRUE(result.out.starts_with(kBanner + kOverlay + "\nC:\\CONFIG.SYS is OK")) << result.out;
  EXPECT_TRUE(result.out.ends_with("\nError creating C:\\OUT\\HVDRVR.BIN")) << result.out;
  EXPECT_EQ(result.status, 1);
  const std::string told =
      "hvprep: drive C: directory " + c().string() + ": OUT: \"OUT\" is a symbolic link on the host\n";
  EXPECT_NE(result.err.find(told), std::string::npos) << result.err;
  EXPECT_EQ(result.err.find(told), result.err.rfind(told)) << result.err;
  EXPECT_EQ(Snapshot(c()), (Files{{"CONFIG.SYS", config}, {"OUT", "-> " + outside().string()}}));
  ExpectNothingElseTouched();
}

// A read-only CONFIG.BAK cannot take the old file: the run says so and
// leaves both files as they were.
TEST_F(BadInputTest, ReadOnlyBackupLeavesBothFiles) {
  Write(c() / "CONFIG.BAK", "kept");
  fs::permissions(c() / "CONFIG.BAK", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  const auto result = Run({}, {"/U", "/X"});
  EXPECT_EQ(result.status, 0) << result.out;
  EXPECT_NE(result.out.find("\n\nAccess denied C:\\CONFIG.SYS"), std::string::npos) << result.out;
  EXPECT_EQ(Snapshot(c()), (Files{{"CONFIG.BAK", "kept"}, {"CONFIG.SYS", kPlainConfig}}));
  ExpectNothingElseTouched();
}

// A hidden CONFIG.SYS is not seen, and the new one is never made over it.
TEST_F(BadInputTest, HiddenConfigSysIsNeverEmptied) {
  ASSERT_EQ(setxattr((c() / "CONFIG.SYS").c_str(), "user.DOSATTRIB", "0x22", 4, 0), 0);
  const auto result = Run({}, {"/U", "/X"});
  EXPECT_EQ(result.status, 0) << result.out;
  EXPECT_TRUE(result.out.ends_with("\rCreating C:\\CONFIG.SYS... \n\nError creating C:\\CONFIG.SYS")) << result.out;
  EXPECT_EQ(Snapshot(c()), (Files{{"CONFIG.SYS", kPlainConfig}}));
  ExpectNothingElseTouched();
}

// A TROVA.OVL that is cut short or is no overlay at all: the run says it
// was not loaded and goes on without it.
TEST_F(BadInputTest, TruncatedOrForeignOverlayIsNotLoaded) {
  const std::string overlay = test::BuiltProductFile("TROVA.OVL");
  for (const std::string& bad : {overlay.substr(0, 20), Bytes(4000, 7), std::string()}) {
    Write(a() / "TROVA.OVL", bad);
    const auto result = Run({}, {});
    EXPECT_TRUE(result.out.starts_with(kBanner + "TROVA NOT LOADED! INVALID TROVA.OVL FILE.\n\nC:\\CONFIG.SYS is OK"))
        << result.out;
    EXPECT_TRUE(result.out.ends_with(kCompleted)) << result.out;
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(Snapshot(c()), (Files{{"CONFIG.SYS", kPlainConfig}}));
    ExpectNothingElseTouched();
  }
}

// An overlay whose start entry leads into code that runs wild: the machine
// ends the run as a dying process before any stage has touched CONFIG.SYS.
TEST_F(BadInputTest, OverlayThatRunsWildEndsTheRunBeforeAnyChange) {
  std::string overlay = test::BuiltProductFile("TROVA.OVL");
  const size_t header = overlay.find("QTXTROVAOVERLAY");
  ASSERT_NE(header, std::string::npos);
  overlay += "\xEB\xFE";  // JMP $, for a start entry that does not point at it
  const uint16_t loop = uint16_t(overlay.size() - 2);
  overlay[header + 15] = char(loop & 0xFF);
  overlay[header + 16] = char(loop >> 8);
  overlay[header + 17] = overlay[header + 18] = '\0';
  overlay[header + 23] = 1;  // no integrity check, no parameter entry
  Write(a() / "TROVA.OVL", overlay);
  const auto result = Run({}, {"/U"});
  EXPECT_EQ(result.out, kBanner);
  EXPECT_EQ(result.status, 70);
  EXPECT_TRUE(result.err.starts_with("hvprep: guest code")) << result.err;
  EXPECT_EQ(Snapshot(c()), (Files{{"CONFIG.SYS", kPlainConfig}}));
  ExpectNothingElseTouched();
}

// A first hard disk whose master boot record is garbage: no Halvik disk,
// so the driver is not needed and the configuration is left as it is.
TEST_F(BadInputTest, GarbageMasterBootRecordNeedsNoDriver) {
  const fs::path image = root_ / "disk80.img";
  Write(image, Bytes(40 * 4 * 17 * 512, 80));
  const auto result = Run({"--disk", "80=" + image.string() + ",chs=40/4/17"}, {});
  EXPECT_TRUE(result.out.starts_with(kBanner + kOverlay + "\nC:\\CONFIG.SYS is OK")) << result.out;
  EXPECT_TRUE(result.out.ends_with(kCompleted)) << result.out;
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(Snapshot(c()), (Files{{"CONFIG.SYS", kPlainConfig}}));
  ExpectNothingElseTouched();
}

// A drive directory, disk image or preloaded service that is missing, cannot
// be read, or is not what it must be (a FIFO, a device, a directory, a file
// larger than the PC's memory) ends the run before the program starts, at
// once: nothing waits on a FIFO or reads a device without end.
TEST_F(BadInputTest, MissingUnreadableOrSpecialHostFilesEndTheRunBeforeItStarts) {
  Write(root_ / "plain-file", "not a directory");
  fs::create_directories(root_ / "a-directory");
  const fs::path fifo = root_ / "a-fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const fs::path huge = root_ / "huge.ovl";
  Write(huge, "");
  fs::resize_file(huge, 1024 * 1024 + 1);
  const fs::path qcow2 = root_ / "disk.qcow2";
  Write(qcow2, "QFI\xFB" + std::string(4092, '\0'));
  const struct {
    std::vector<std::string> option;
    std::string why;
  } cases[] = {
      {{"--drive", "D=" + (root_ / "missing").string()}, "No such file or directory"},
      // A regular file is a disk image, and this one is too short to be one.
      {{"--drive", "D=" + (root_ / "plain-file").string()}, "the image is shorter than one sector"},
      {{"--disk", "80=" + (root_ / "missing.img").string()}, "No such file or directory"},
      {{"--disk", "80=" + (root_ / "a-directory").string()}, "not a regular file or block device"},
      {{"--disk", "80=" + fifo.string()}, "not a regular file or block device"},
      {{"--disk", "80=/dev/zero"}, "not a regular file or block device"},
      {{"--disk", "80=" + (root_ / "plain-file").string()}, "the image is shorter than one sector"},
      {{"--disk", "80=" + qcow2.string()}, "is a QCOW2 image; convert it to a raw image first: qemu-img convert"},
      {{"--preload", (root_ / "a-directory").string()}, "not a regular file"},
      {{"--preload", fifo.string()}, "not a regular file"},
      {{"--preload", "/dev/zero"}, "not a regular file"},
      {{"--preload", huge.string()}, "larger than the PC's 1 MiB of memory"},
      // Reading its own memory at address 0 is an I/O error.
      {{"--preload", "/proc/self/mem"}, "Input/output error"},
  };
  for (const auto& bad : cases) {
    SCOPED_TRACE(bad.option[0] + " " + bad.option[1]);
    const auto result = Run(bad.option, {"/U"});
    EXPECT_EQ(result.status, 66);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find(bad.why), std::string::npos) << result.err;
    EXPECT_EQ(Snapshot(c()), (Files{{"CONFIG.SYS", kPlainConfig}}));
    ExpectNothingElseTouched();
  }
}


// The DOS call numbers of a clean run, and where its first write to a file
// falls: by then CONFIG.SYS has been renamed to CONFIG.BAK and the new one is
// being made.
uint64_t FirstWrite(const test::HvprepResult& counted) {
  const size_t list = counted.err.rfind("dos functions:");
  std::istringstream functions(counted.err.substr(list + 14));
  unsigned function = 0;
  for (uint64_t call = 1; functions >> std::hex >> function; ++call) {
    if (function == 0x40) return call;
  }
  return 0;
}

// Two runs on one C: at once. While one holds the drive (stopped in the
// middle of its rewrite), the other ends at once with exit 75 and changes
// nothing; the first then completes. Started side by side, each run either
// completes or is refused, and the drive ends as one whole run leaves it.
TEST_F(BadInputTest, TwoRunsOnOneDriveNeverInterleave) {
  // A: is shared by runs that do not write to it.
  const std::vector<std::string> drives = {"--drive", "A=" + a().string(), "--write-protect", "A",
                                           "--drive", "C=" + c().string(), "--keys", "y,y,y"};
  const auto with = [&](std::vector<std::string> more) {
    more.insert(more.begin(), drives.begin(), drives.end());
    more.insert(more.end(), {"--", "/U", "/X"});
    return more;
  };
  const uint64_t hold = FirstWrite(test::RunHvprepCommand(with({"--count-dos-calls"}), root_.string()));
  ASSERT_NE(hold, 0u);
  std::error_code ignored;
  fs::remove(c() / "CONFIG.BAK", ignored);
  Write(c() / "CONFIG.SYS", kPlainConfig);
  test::HvprepResult refused;
  std::string duringHold, afterRefusal;
  const auto first = test::RunHvprepHeld(with({"--fault", std::to_string(hold) + ":hold"}), root_.string(),
                                         [&](pid_t) {
                                           duringHold = test::DescribeTree(c());
                                           refused = test::RunHvprepCommand(with({}), root_.string());
                                           afterRefusal = test::DescribeTree(c());
                                         });
  EXPECT_EQ(refused.status, 75);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "hvprep: cannot open drive C: directory " + c().string() + ": in use by another run\n");
  EXPECT_EQ(afterRefusal, duringHold);
  EXPECT_EQ(first.status, 3) << first.err;
  const std::string rewritten = test::ReadHostFile(c() / "CONFIG.SYS");
  EXPECT_EQ(test::ReadHostFile(c() / "CONFIG.BAK"), kPlainConfig);
  // Two runs that did not overlap: the second rewrites the first's result.
  EXPECT_EQ(test::RunHvprepCommand(with({}), root_.string()).status, 3);
  const std::string twice = test::ReadHostFile(c() / "CONFIG.SYS");

  for (int pair = 0; pair < 10; ++pair) {
    fs::remove(c() / "CONFIG.BAK");
    Write(c() / "CONFIG.SYS", kPlainConfig);
    auto other = std::async(std::launch::async, [&] { return test::RunHvprepCommand(with({}), root_.string()); });
    const auto one = test::RunHvprepCommand(with({}), root_.string());
    const auto two = other.get();
    for (const auto* r : {&one, &two}) {
      EXPECT_TRUE(r->status == 2 || r->status == 3 || r->status == 75) << r->status << " " << r->err;
    }
    EXPECT_TRUE(one.status == 3 || two.status == 3) << one.status << " " << two.status;
    // Either one run was refused, or they ran one after the other: never
    // anything in between.
    const bool overlapped = one.status == 75 || two.status == 75;
    EXPECT_EQ(test::ReadHostFile(c() / "CONFIG.SYS"), overlapped ? rewritten : twice);
    EXPECT_EQ(test::ReadHostFile(c() / "CONFIG.BAK"), overlapped ? kPlainConfig : rewritten);
  }
  EXPECT_EQ(test::Leftovers(root_), "");
}

// A run killed in the middle of its rewrite (CONFIG.SYS already renamed,
// the new one not yet made) is undone by the next run on the drive, which
// says so and then runs as on the untouched drive.
TEST_F(BadInputTest, KilledRunIsUndoneByTheNextOne) {
  const auto clean = Run({"--count-dos-calls"}, {"/U", "/X"});
  const uint64_t kill = FirstWrite(clean);
  ASSERT_NE(kill, 0u);
  fs::remove_all(c());
  Write(c() / "CONFIG.SYS", kPlainConfig);
  EXPECT_EQ(Run({"--fault", std::to_string(kill) + ":kill"}, {"/U", "/X"}).signal, SIGKILL);
  EXPECT_FALSE(fs::exists(c() / "CONFIG.SYS"));
  const auto next = Run({}, {"/U", "/X"});
  EXPECT_TRUE(next.err.starts_with("hvprep: drive C: directory " + c().string() +
                                   ": a run that did not end was undone (its journal " +
                                   (c() / ".hvjournal").string() + ")\nhvprep: keys "))
      << next.err;
  EXPECT_EQ(next.out, clean.out);
  EXPECT_EQ(next.status, 3);
  ExpectDriveC({{"CONFIG.BAK", kPlainConfig}, {"CONFIG.SYS", test::ReadHostFile(c() / "CONFIG.SYS")}});
  ExpectNothingElseTouched();
}

// A journal that cannot be read whole: the run cannot know how to put the
// drive back, so it touches nothing, keeps the journal and says where it is.
TEST_F(BadInputTest, UnreadableJournalIsKeptAndTheDriveLeftAlone) {
  Write(c() / ".hvjournal", "not what a journal holds");
  const std::string before = test::DescribeTree(c());
  const auto result = Run({}, {"/U", "/X"});
  EXPECT_EQ(result.status, 66);
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(result.err.starts_with("hvprep: cannot open drive C: directory " + c().string() + ": the journal " +
                                     (c() / ".hvjournal").string() + " of a run that did not end cannot be used ("))
      << result.err;
  EXPECT_TRUE(result.err.ends_with("); it is kept and the directory is not touched\n")) << result.err;
  EXPECT_EQ(test::DescribeTree(c()), before);
}

// A signal while the program waits for a key at the terminal, after it has
// rewritten CONFIG.SYS: the wait ends, the rewrite is undone, the terminal
// is put back, and the process exits 128+N.
TEST_F(BadInputTest, SignalAtAKeyWaitUndoesTheRun) {
  const std::string before = test::DescribeTree(c());
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(sig);
    test::PtyProcess hvprep({"--drive", "A=" + a().string(), "--drive", "C=" + c().string(), "--", "/U"},
                            root_.string());
    hvprep.readUntil("Ready to copy HVDRVR.BIN? (Y/N)");
    EXPECT_TRUE(fs::exists(c() / "CONFIG.BAK"));
    kill(hvprep.pid(), sig);
    EXPECT_NE(hvprep.readToEnd().find("hvprep: stopped by SIG" + std::string(sigabbrev_np(sig))), std::string::npos);
    const int status = hvprep.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + sig) << status;
    struct termios after;
    ASSERT_EQ(tcgetattr(hvprep.master(), &after), 0);
    EXPECT_EQ(after.c_lflag & (ICANON | ECHO | ISIG), tcflag_t(ICANON | ECHO | ISIG));
    EXPECT_EQ(test::DescribeTree(c()), before);
  }
  EXPECT_EQ(test::Leftovers(root_), "");
}

// A driver copy that is also a name outside the drive: removing it clears
// its read-only attribute first, on a copy of its own; the other name keeps
// the file as it was.
TEST_F(BadInputTest, HardLinkOutsideTheDriveKeepsItsFile) {
  Write(c() / "CONFIG.SYS", "BUFFERS=20\r\nDEVICE=HVDRVR.BIN\r\n");
  Write(outside() / "LINKED.BIN", "installed driver");
  ASSERT_EQ(setxattr((outside() / "LINKED.BIN").c_str(), "user.DOSATTRIB", "0x21", 4, 0), 0);
  fs::permissions(outside() / "LINKED.BIN", fs::perms::owner_read | fs::perms::group_read);
  fs::create_hard_link(outside() / "LINKED.BIN", c() / "HVDRVR.BIN");
  const std::string before = test::DescribeTree(outside());
  const auto result = Run({}, {"/R", "/X"});
  EXPECT_EQ(result.status, 3) << result.out << result.err;
  EXPECT_FALSE(fs::exists(c() / "HVDRVR.BIN"));
  EXPECT_EQ(test::DescribeTree(outside()), before);
}

// A CONFIG.SYS that DOS cannot use - a FIFO, a symlink, two host names that
// fold to it - is not there for DOS and nothing waits for it; its name is
// not free for the new file either. The program says what it always says,
// and stderr names the host file and why, once.
TEST_F(BadInputTest, ConfigSysDosCannotUseIsNeitherReadNorReplaced) {
  const std::string drive = "hvprep: drive C: directory " + c().string() + ": CONFIG.SYS: ";
  const struct {
    const char* name;
    std::function<void()> make;
    std::string told;
  } cases[] = {
      {"fifo", [&] { ASSERT_EQ(mkfifo((c() / "CONFIG.SYS").c_str(), 0644), 0); },
       "\"CONFIG.SYS\" is neither a file nor a directory on the host"},
      {"symlink", [&] { fs::create_symlink(outside() / "CONFIG.SYS", c() / "CONFIG.SYS"); },
       "\"CONFIG.SYS\" is a symbolic link on the host"},
      {"folded names",
       [&] {
         Write(c() / "CONFIG.SYS", kPlainConfig);
         Write(c() / "config.sys", kPlainConfig);
       },
       "host names \"CONFIG.SYS\" \"config.sys\" fold to the same DOS name"},
  };
  for (const auto& bad : cases) {
    SCOPED_TRACE(bad.name);
    fs::remove_all(c());
    fs::create_directories(c());
    bad.make();
    const Files before = Snapshot(c());
    const auto result = Run({}, {"/U", "/X"});
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(result.out.ends_with("\rCreating C:\\CONFIG.SYS... \n\nError creating C:\\CONFIG.SYS")) << result.out;
    const std::string line = drive + bad.told + "\n";
    EXPECT_NE(result.err.find(line), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find(line), result.err.rfind(line)) << result.err;
    EXPECT_EQ(Snapshot(c()), before);
    ExpectNothingElseTouched();
  }
  EXPECT_TRUE(fs::is_regular_file(c() / "config.sys"));
}

// Whatever the umask, the new CONFIG.SYS is not world-writable; it has the
// owner and read bits of the file it follows (now CONFIG.BAK).
TEST_F(BadInputTest, NewConfigSysTakesTheOwnerAndReadBitsOfTheOldOne) {
  fs::permissions(c() / "CONFIG.SYS", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  const bool rootUser = geteuid() == 0;
  if (rootUser) {
    ASSERT_EQ(chown((c() / "CONFIG.SYS").c_str(), 1234, 5678), 0);
  }
  const mode_t saved = umask(0);
  const auto result = Run({}, {"/U", "/X"});
  umask(saved);
  EXPECT_EQ(result.status, 3) << result.err;
  struct stat made;
  ASSERT_EQ(stat((c() / "CONFIG.SYS").c_str(), &made), 0);
  EXPECT_EQ(made.st_mode & 07777, 0660u);
  if (rootUser) {
    EXPECT_EQ(made.st_uid, 1234u);
    EXPECT_EQ(made.st_gid, 5678u);
  }
  ExpectNothingElseTouched();
}

}  // namespace
}  // namespace hv
