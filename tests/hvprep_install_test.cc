// The hvprep command installing, updating and removing the driver files:
// whole runs from the command line to the exit status, on a product
// directory as A:, a C: directory and a hard-disk image that decides whether
// the driver is needed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/host_tree.h"
#include "support/hvprep_run.h"
#include "support/temp_directory.h"

namespace hv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the hvprep command end to end and checks its screen output, its exit status and the files
// it leaves behind. Host directories stand in for drives A: and C:, and a hard-disk image is
// mapped as BIOS disk 80h. The fixture builds a fresh scratch tree for each test. Run puts drive
// C: and the disk first, then the caller's host options, then the scripted keys, and after "--"
// the program's own options. Each expected screen is these constants and helpers joined in the
// order the program prints them. Fault tests run twice, a traced run that numbers the INT 21h
// calls and a run that fails one chosen call, so both runs must start from the same files.
const std::string kBanner = "\nHVPREP  Halvik Device Driver configuration utility  Version 1.00\n";
const std::string kOverlay = "TROVA disk services loaded.\n";
// Seventy-eight spaces between two carriage returns blank out a prompt line so the next text can
// be printed over it, as Copied and Removed show.
const std::string kBlanks(78, ' ');
// Closing text of every run that gets to the end, whether or not it changed anything.
const std::string kCompleted =
    "\n\nHVPREP has successfully completed.  For more information run HV/H\n"
    "and refer to the section on THE HVPREP UTILITY.";
// Follows kCompleted only in the runs whose expected output lists it; a status of 3 alone does not
// bring it, as the B: run and the single-drive run show.
const std::string kReboot = "\nDue to changes made, you should now reboot by pressing CTRL-ALT-DEL.";
// A CONFIG.SYS that already loads the driver and needs nothing more.
const std::string kConfigOk = "DEVICE=HVDRVR.BIN\r\nFILES=30\r\nBUFFERS=20\r\n";
// Expected when CONFIG.SYS already holds what the detected disks call for, so no question about it
// is asked.
const std::string kConfigIsOk = "\nC:\\CONFIG.SYS is OK";
// The answered question, the blanked line and the progress message as one string, for runs where
// the CONFIG.SYS change goes through.
const std::string kConfigModified =
    "\nReady to modify C:\\CONFIG.SYS? (Y/N) Y\r" + kBlanks + "\rModifying C:\\CONFIG.SYS... done";
// Shown when a source cannot be opened; Esc at it ends the run with "Bad or missing" and status 0,
// while a key lets the program try again.
const std::string kProductPrompt =
    "\nPlease insert your Halvik diskette in drive A: \nPress any key to continue...    (ESC aborts)";
// Appears only in the single-drive run, where the boot diskette must take the place of the product
// diskette in A: before CONFIG.SYS is read and before each write.
const std::string kBootPrompt =
    "\nPlease insert your DOS boot diskette in drive A: \nPress any key to continue...    (ESC aborts)";

// Binary mode keeps the CRLF line ends of CONFIG.SYS exactly as given; the stream is a temporary,
// so the file is flushed and closed when the statement ends.
void Write(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// A hard-disk image whose first partition has the given type.
void WriteDisk(const fs::path& path, uint8_t type) {
  // 4 cylinders of 16 heads and 63 sectors of 512 bytes, that is 4032 sectors or 2,064,384 bytes,
  // all zero except the master boot record fields below.
  std::string image(4 * 16 * 63 * 512, '\0');
  // Boot flag of the first partition entry, which starts at offset 1BEh; that entry's type byte
  // sits four bytes further on, at 1C2h.
  image[0x1BE] = char(0x80);
  image[0x1C2] = char(type);
  // 55h AAh in the last two bytes of sector 0 is the signature that marks the MBR as valid.
  image[0x1FE] = char(0x55);
  image[0x1FF] = char(0xAA);
  Write(path, image);
}

// The DOS attributes the machine keeps for a host file.
std::string Attributes(const fs::path& path) {
  char value[16] = "";
  // One byte of the buffer is held back, so at most 15 bytes are read; a missing attribute or a
  // getxattr error (-1) gives an empty string.
  const ssize_t size = getxattr(path.c_str(), "user.DOSATTRIB", value, sizeof value - 1);
  // The values compared below are DOS attribute bytes as text: "0x21" is read-only plus archive,
  // and "0x20" is archive alone.
  return size > 0 ? std::string(value, size_t(size)) : "";
}

// Only the owner's write bit is checked, and that is how the read-only copies a run makes show up
// on the host.
bool ReadOnly(const fs::path& path) {
  return (fs::status(path).permissions() & fs::perms::owner_write) == fs::perms::none;
}

// DOS stamps hold seconds in steps of two.
bool SameStamp(const fs::path& a, const fs::path& b) {
  // The gap is checked in both directions, so either file may be the newer; a gap of 1.9 s counts
  // as the same stamp, and a gap of 2 s does not.
  const auto difference = fs::last_write_time(a) - fs::last_write_time(b);
  return difference < 2s && difference > -2s;
}

// Screen text of one copy answered Y: two newlines, the question, the blanked line, then the three
// progress steps; `from` is the source directory as the program prints it.
std::string Copied(const std::string& name, const std::string& from = "A:\\") {
  return "\n\nReady to copy " + name + "? (Y/N) Y\r" + kBlanks + "\rCopying " + from + name +
         "... reading... writing... done";
}
// The same shape as Copied for a removal, which has a single progress step.
std::string Removed(const std::string& path) {
  return "\n\nReady to remove " + path + "? (Y/N) Y\r" + kBlanks + "\rRemoving " + path + "... done";
}
// Text for a target whose installed copy needs no change, printed with no question.
std::string IsOk(const std::string& path) { return "\n\n" + path + " is OK"; }

// The INT 21h calls of a traced run, one register line each.
std::vector<std::string> DosCalls(const std::string& trace) {
  std::vector<std::string> calls;
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    // rfind from position 0 tests only for the prefix, so lines that merely contain the text
    // somewhere else are skipped.
    if (line.rfind("INT 21h ", 0) == 0) calls.push_back(line);
  }
  return calls;
}

// The number (from 1) of the call that is the k-th from the end whose
// register line holds every text of `has`; 0 when there is none.
uint64_t CallFromEnd(const std::vector<std::string>& calls, const std::vector<std::string>& has, int k = 1) {
  // Walks from the last call backwards and counts k down on each match: with matches at calls 2, 5
  // and 9 and k = 2, it returns 5. The result is 1-based, and RunWithFault rejects the 0 that
  // means no match.
  for (size_t i = calls.size(); i-- > 0;) {
    bool match = true;
    // Every text must appear somewhere in the line, in any order, so {"AX=4000", "BX=0005"}
    // selects only the writes through handle 5.
    for (const auto& text : has) match = match && calls[i].find(text) != std::string::npos;
    if (match && --k == 0) return i + 1;
  }
  return 0;
}

// Each test gets its own tree: a/ is the product directory, c/ is drive C:, and boot/ is a second
// diskette, next to two disk images. last_ holds the result of the latest run, traced runs
// included.
class HvprepInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test name keeps the trees of different tests apart; the Clean call that follows removes
    // anything left by an earlier run that stopped before TearDown.
    root_ = test::ScratchPath("hvprep_install_" +
                              std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    Clean();
    for (const char* d : {"a", "c", "boot"}) fs::create_directories(root_ / d);
    for (const char* file : {"TROVA.OVL", "HVDRVR.BIN", "HVPREP.QTX"}) {
      // The three product files come from the build, so A: holds the real driver, overlay and text
      // file.
      fs::copy_file(fs::path(HVPREP_BUILD_PRODUCT_DIR) / file, A(file));
    }
    // This CONFIG.SYS already loads the driver, so runs print kConfigIsOk unless a test rewrites
    // it first.
    Write(C("CONFIG.SYS"), kConfigOk);
    // The two images differ only in the first partition's type byte, and the tests choose between
    // them by file name to decide whether the driver is needed.
    WriteDisk(root_ / "needed.img", 0x51);
    WriteDisk(root_ / "not_needed.img", 0x06);
  }
  void TearDown() override { Clean(); }

  void Clean() {
    std::error_code ignored;
    // Read-only copies in a directory are removed with it.
    fs::remove_all(root_, ignored);
  }

  fs::path A(const std::string& name) const { return root_ / "a" / name; }
  fs::path C(const std::string& name) const { return root_ / "c" / name; }

  // Installed copies of both files with the sources' stamps moved by `age`.
  void Install(fs::file_time_type::duration age) {
    // Contents "old <name>" never match a source, so a test can tell a new copy from a kept one,
    // and a negative age makes the installed copy older than its source. A run leaves its copies
    // read-only, so tests restore the owner write bit before calling this again.
    for (const char* file : {"HVDRVR.BIN", "TROVA.OVL"}) {
      Write(C(file), "old " + std::string(file));
      fs::last_write_time(C(file), fs::last_write_time(A(file)) + age);
    }
  }

  // Drive C: and disk 80h always come first; `host` replaces the default A: mapping when it is
  // given, keys are passed only when there are any, and everything after "--" goes to the program
  // itself.
  test::HvprepResult Run(const std::vector<std::string>& programArgs, const std::string& keys = "",
                         std::vector<std::string> host = {}, const std::string& disk = "needed.img") {
    std::vector<std::string> args = {"--drive", "C=" + (root_ / "c").string(), "--disk",
                                     "80=" + (root_ / disk).string()};
    // A caller that passes its own host options must map drive A: itself, as Trace and
    // RunWithFault do.
    if (host.empty()) host = {"--drive", "A=" + (root_ / "a").string()};
    args.insert(args.end(), host.begin(), host.end());
    if (!keys.empty()) args.insert(args.end(), {"--keys", keys});
    args.push_back("--");
    args.insert(args.end(), programArgs.begin(), programArgs.end());
    // Kept in last_ so a test can check the status of a run whose result the helper does not hand
    // back, such as Trace.
    last_ = test::RunHvprepCommand(args, root_.string());
    return last_;
  }

  // The INT 21h calls of a run, for aiming a fault.
  std::vector<std::string> Trace(const std::vector<std::string>& programArgs, const std::string& keys = "",
                                 const std::string& disk = "needed.img") {
    // The trace comes on stderr, one line per call, so only err is parsed; the traced run still
    // changes the files like any other run.
    return DosCalls(Run(programArgs, keys, {"--drive", "A=" + (root_ / "a").string(), "--trace"}, disk).err);
  }
  test::HvprepResult RunWithFault(uint64_t call, const std::string& kind, const std::vector<std::string>& programArgs,
                                  const std::string& keys = "", const std::string& disk = "needed.img") {
    // 0 means CallFromEnd found no matching call, so the fault would point at nothing; the check
    // fails the case here.
    EXPECT_NE(call, 0u);
    return Run(programArgs, keys,
               {"--drive", "A=" + (root_ / "a").string(), "--fault", std::to_string(call) + ":" + kind}, disk);
  }

  fs::path root_;
  test::HvprepResult last_;
};

// Without the driver line, CONFIG.SYS must be modified, and the three y keys answer that question
// and the two copy questions.
TEST_F(HvprepInstallTest, TypicalRunCopiesBothFilesThenFindsThemOk) {
  Write(C("CONFIG.SYS"), "DEVICE=C:\\DOS\\HIMEM.SYS\r\nFILES=30\r\nBUFFERS=20\r\n");
  auto result = Run({}, "y,y,y");
  EXPECT_EQ(result.out, kBanner + kOverlay + "\nReady to modify C:\\CONFIG.SYS? (Y/N) Y\r" + kBlanks +
                            "\rModifying C:\\CONFIG.SYS... done" + Copied("HVDRVR.BIN") + Copied("TROVA.OVL") +
                            kCompleted + kReboot);
  // 3 is the status of a run that changed something; the second run below, which changes nothing,
  // ends with 2.
  EXPECT_EQ(result.status, 3);
  for (const char* file : {"HVDRVR.BIN", "TROVA.OVL"}) {
    SCOPED_TRACE(file);
    EXPECT_EQ(test::ReadHostFile(C(file)), test::ReadHostFile(A(file)));
    EXPECT_TRUE(SameStamp(C(file), A(file)));
    // A copy gets read-only plus archive, and its host write bit is removed as well.
    EXPECT_EQ(Attributes(C(file)), "0x21");
    EXPECT_TRUE(ReadOnly(C(file)));
  }

  // With no keys and everything in place, the run asks nothing and prints only OK lines, without
  // kReboot.
  result = Run({});
  EXPECT_EQ(result.out, kBanner + kOverlay + kConfigIsOk + IsOk("C:\\HVDRVR.BIN") + IsOk("C:\\TROVA.OVL") + kCompleted);
  EXPECT_EQ(result.status, 2);
}

TEST_F(HvprepInstallTest, UnconditionalCopyKeepsThePreviousCopyAsBak) {
  // Installed copies with the same stamps as the sources, which a run without /U keeps.
  Install(0s);
  // /U copies whatever the stamps say and also rewrites a CONFIG.SYS that was already OK; like
  // every /X run in this file, the screen has no kOverlay line.
  const auto result = Run({"/U", "/X"});
  EXPECT_EQ(result.out, kBanner + kConfigModified + Copied("HVDRVR.BIN") + Copied("TROVA.OVL") + kCompleted + kReboot);
  EXPECT_EQ(result.status, 3);
  // The earlier copy becomes the .BAK file with the archive attribute alone, so it stays writable.
  for (const std::string stem : {"HVDRVR", "TROVA"}) {
    SCOPED_TRACE(stem);
    const std::string file = stem + (stem == "TROVA" ? ".OVL" : ".BIN");
    EXPECT_EQ(test::ReadHostFile(C(stem + ".BAK")), "old " + file);
    EXPECT_EQ(Attributes(C(stem + ".BAK")), "0x20");
    EXPECT_FALSE(ReadOnly(C(stem + ".BAK")));
    EXPECT_EQ(test::ReadHostFile(C(file)), test::ReadHostFile(A(file)));
    EXPECT_EQ(Attributes(C(file)), "0x21");
  }
  // A second copy replaces the read-only-free backup of the first.
  EXPECT_EQ(Run({"/U", "/X"}).status, 3);
  EXPECT_EQ(test::ReadHostFile(C("HVDRVR.BAK")), test::ReadHostFile(A("HVDRVR.BIN")));
}

// One row of the stamp table: how old the installed copies are against the sources, whether they
// exist at all, the option given beside /X, and whether HVDRVR.BIN should be copied.
struct StampCase {
  const char* name;
  fs::file_time_type::duration age;  // installed copy against the source
  bool installed;
  const char* option;
  bool copied;
};

TEST_F(HvprepInstallTest, InstalledCopyIsKeptWhenAsNewAsTheSource) {
  // older_by_seconds uses 4 s, twice the 2-second DOS step, so that copy counts as older. Equal
  // and newer copies are kept unless /U is given, and a missing copy is always written.
  const StampCase cases[] = {
      {"equal", 0s, true, "/X", false},        {"newer", 24h, true, "/X", false},
      {"older", -24h, true, "/X", true},       {"older_by_seconds", -4s, true, "/X", true},
      {"equal_under_u", 0s, true, "/U", true}, {"newer_under_u", 24h, true, "/U", true},
      {"missing", 0s, false, "/X", true},
  };
  for (const StampCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* file : {"HVDRVR.BIN", "TROVA.OVL", "HVDRVR.BAK", "TROVA.BAK"}) {
      // Clears the files of the previous case, restoring the owner write bit first, so each case
      // starts from the same tree.
      if (fs::exists(C(file))) fs::permissions(C(file), fs::perms::owner_write, fs::perm_options::add);
      fs::remove(C(file));
    }
    if (c.installed) Install(c.age);
    const auto result = Run({c.option, "/X"}, "y,y");
    // Only /U changes a CONFIG.SYS that is already OK.
    const std::string config = std::string(c.option) == "/U" ? kConfigModified : kConfigIsOk;
    const std::string files =
        c.copied ? Copied("HVDRVR.BIN") + Copied("TROVA.OVL") : IsOk("C:\\HVDRVR.BIN") + IsOk("C:\\TROVA.OVL");
    EXPECT_EQ(result.out, kBanner + config + files + kCompleted + (c.copied ? kReboot : ""));
    // Status 3 comes only with a copy; kept copies leave it at 2.
    EXPECT_EQ(result.status, c.copied ? 3 : 2);
    // The comparison with the source tells a new copy from a kept "old" file either way.
    EXPECT_EQ(test::ReadHostFile(C("HVDRVR.BIN")) == test::ReadHostFile(A("HVDRVR.BIN")), c.copied);
  }
}

// The not-needed disk turns the run into a removal: the driver line leaves CONFIG.SYS and both
// installed copies are deleted.
TEST_F(HvprepInstallTest, DriverNotNeededRemovesInstalledCopiesAfterOpeningTheSources) {
  Install(0s);
  // TROVA.OVL is made read-only on the host and is still removed.
  fs::permissions(C("TROVA.OVL"), fs::perms::owner_write, fs::perm_options::remove);
  auto result = Run({"/X"}, "y,y,y", {}, "not_needed.img");
  EXPECT_EQ(result.out, kBanner + "\nReady to modify C:\\CONFIG.SYS? (Y/N) Y\r" + kBlanks +
                            "\rModifying C:\\CONFIG.SYS... done" + Removed("C:\\HVDRVR.BIN") +
                            Removed("C:\\TROVA.OVL") + kCompleted + kReboot);
  EXPECT_EQ(result.status, 3);
  EXPECT_FALSE(fs::exists(C("HVDRVR.BIN")));
  EXPECT_FALSE(fs::exists(C("TROVA.OVL")));

  // Nothing installed and nothing needed: not a word about the files.
  result = Run({"/X"}, "", {}, "not_needed.img");
  // On the same tree the second time, CONFIG.SYS was already rewritten and the copies are gone, so
  // nothing is asked and the status is 2.
  EXPECT_EQ(result.out, kBanner + kConfigIsOk + kCompleted);
  EXPECT_EQ(result.status, 2);

  // A removal still opens the sources first; Esc at the diskette prompt ends it.
  Install(0s);
  fs::remove(A("HVDRVR.BIN"));
  result = Run({"/X"}, "esc", {}, "not_needed.img");
  EXPECT_EQ(result.out, kBanner + kConfigIsOk + kProductPrompt + "\r" + kBlanks + "\rBad or missing A:\\HVDRVR.BIN");
  EXPECT_EQ(result.status, 0);
  // The installed copy survives because the run ended before any delete.
  EXPECT_TRUE(fs::exists(C("HVDRVR.BIN")));
}

TEST_F(HvprepInstallTest, AnsweringNSkipsOneFileAndTheRunGoesOn) {
  // Both copies are a day older than the sources, so both are offered for copying.
  Install(-24h);
  // The n answer shows as N with no blanking or progress text, and the next file is still copied.
  auto result = Run({"/X"}, "n,y");
  EXPECT_EQ(result.out, kBanner + kConfigIsOk + "\n\nReady to copy HVDRVR.BIN? (Y/N) N" + Copied("TROVA.OVL") +
                            kCompleted + kReboot);
  EXPECT_EQ(result.status, 3);
  // The skipped file keeps its old contents, yet the run counts as changed because TROVA.OVL was
  // copied.
  EXPECT_EQ(test::ReadHostFile(C("HVDRVR.BIN")), "old HVDRVR.BIN");

  // Three n keys on the not-needed disk decline the CONFIG.SYS change and both removals, so
  // nothing changes and the status is 2.
  result = Run({"/X"}, "n,n,n", {}, "not_needed.img");
  EXPECT_EQ(result.out, kBanner + "\nReady to modify C:\\CONFIG.SYS? (Y/N) N" +
                            "\n\nReady to remove C:\\HVDRVR.BIN? (Y/N) N\n\nReady to remove C:\\TROVA.OVL? (Y/N) N" +
                            kCompleted);
  EXPECT_EQ(result.status, 2);
  EXPECT_TRUE(fs::exists(C("TROVA.OVL")));
}

TEST_F(HvprepInstallTest, EscAtAQuestionEndsTheRun) {
  // Esc at the second copy question stops the run there, with the question left unanswered and no
  // closing text, and status is 1; the first copy has already been made.
  const auto result = Run({"/X"}, "y,esc");
  EXPECT_EQ(result.out, kBanner + kConfigIsOk + Copied("HVDRVR.BIN") + "\n\nReady to copy TROVA.OVL? (Y/N)");
  EXPECT_EQ(result.status, 1);
  EXPECT_FALSE(fs::exists(C("TROVA.OVL")));
}

// A DEVICE= line with a path makes C:\DRIVERS the directory for both files and their backups.
TEST_F(HvprepInstallTest, DriverDirectoryTakenFromConfigSys) {
  fs::create_directories(root_ / "c" / "DRIVERS");
  Write(C("CONFIG.SYS"), "DEVICE=C:\\DRIVERS\\HVDRVR.BIN\r\nFILES=30\r\nBUFFERS=20\r\n");
  Write(C("DRIVERS/HVDRVR.BIN"), "old");
  // HVDRVR.BIN is a day older than its source and TROVA.OVL has its source's own stamp, so the
  // same directory gets one copy and one OK.
  fs::last_write_time(C("DRIVERS/HVDRVR.BIN"), fs::last_write_time(A("HVDRVR.BIN")) - 24h);
  Write(C("DRIVERS/TROVA.OVL"), "same");
  fs::last_write_time(C("DRIVERS/TROVA.OVL"), fs::last_write_time(A("TROVA.OVL")));
  const auto result = Run({"/X"}, "y");
  EXPECT_EQ(result.out,
            kBanner + kConfigIsOk + Copied("HVDRVR.BIN") + IsOk("C:\\DRIVERS\\TROVA.OVL") + kCompleted + kReboot);
  EXPECT_EQ(test::ReadHostFile(C("DRIVERS/HVDRVR.BIN")), test::ReadHostFile(A("HVDRVR.BIN")));
  EXPECT_EQ(test::ReadHostFile(C("DRIVERS/HVDRVR.BAK")), "old");
  // Nothing is written to the root of C:.
  EXPECT_FALSE(fs::exists(C("HVDRVR.BIN")));
}

TEST_F(HvprepInstallTest, SourceTimeOfMidnightLeavesTheCopyItsOwnTime) {
  // 00:00:00 local time today: a source time word of 0.
  const std::time_t now = std::time(nullptr);
  std::tm midnight{};
  localtime_r(&now, &midnight);
  midnight.tm_hour = midnight.tm_min = midnight.tm_sec = 0;
  midnight.tm_isdst = -1;
  const std::time_t at = std::mktime(&midnight);
  const timespec times[2] = {{at, 0}, {at, 0}};
  // Sets both access and modification time to midnight, with 0 nanoseconds.
  ASSERT_EQ(utimensat(AT_FDCWD, A("HVDRVR.BIN").c_str(), times, 0), 0);
  EXPECT_EQ(Run({"/U", "/X"}).status, 3);
  struct stat copy {};
  ASSERT_EQ(stat(C("HVDRVR.BIN").c_str(), &copy), 0);
  // The source's day, with the time of day DOS gave the new file.
  EXPECT_GE(copy.st_mtime, now - 2);
  EXPECT_LT(copy.st_mtime, at + 24 * 3600);
}

// What a run can tell of a file: bytes, DOS attributes, write bits, time.
struct FileLook {
  std::string bytes;
  std::string attributes;
  bool readOnly = false;
  fs::file_time_type time;
  // The defaulted equality compares all four members, so one check covers contents, attributes,
  // write bit and time.
  bool operator==(const FileLook&) const = default;
};

// Reads the four properties of an existing file; last_write_time throws when the file is missing.
FileLook Look(const fs::path& path) {
  return {test::ReadHostFile(path), Attributes(path), ReadOnly(path), fs::last_write_time(path)};
}

enum class SizeOutcome {
  kCopied,
  kUntouched,  // failed before the target was changed
  kNotWritten,  // the read moved the low 16 bits of the size, short of the file
};

// One row: the source size, how the copy should end, and the text printed last when it fails.
struct SizeCase {
  const char* name;
  size_t size;
  SizeOutcome outcome;
  std::string failure;  // the run's last words
};

// The copy block counts one paragraph more than the whole size holds, with
// the low 16 bits of the count kept; the one read moves the low 16 bits of
// the size. A file too large for memory, or one whose count wraps to 0 just
// under a MiB, never gets as far as changing the target.
TEST_F(HvprepInstallTest, SourceSizesAroundTheLimitsOfTheCopyBlock) {
  constexpr size_t kKiB = 1024, kMiB = 1024 * kKiB;
  const std::string reading = "\r" + kBlanks + "\rCopying A:\\HVDRVR.BIN... reading... ";
  const std::string noMemory = "\n\nInsufficient memory to continue\n";
  const std::string notWritten = reading + "writing... \nError writing C:\\HVDRVR.BIN";
  // The count is size / 16 + 1 paragraphs, kept to 16 bits. 65534 gives 4096 paragraphs and a full
  // read, and kMiB - 17 gives 65535, too much memory. kMiB - 16 gives 65536, which wraps to 0.
  // kMiB gives 65537, which wraps to 1, and its read moves size mod 65536 = 0 bytes, so the write
  // comes up short.
  const SizeCase cases[] = {
      {"signed_limit", 32768, SizeOutcome::kCopied, ""},
      {"largest", 65534, SizeOutcome::kCopied, ""},
      {"failure_count", 65535, SizeOutcome::kUntouched, reading + "\nError reading HVDRVR.BIN"},
      {"64KiB", 64 * kKiB, SizeOutcome::kNotWritten, notWritten},
      {"512KiB", 512 * kKiB, SizeOutcome::kNotWritten, notWritten},
      {"600KiB", 600 * kKiB, SizeOutcome::kUntouched, noMemory},
      {"1MiB_less_17", kMiB - 17, SizeOutcome::kUntouched, noMemory},
      {"1MiB_less_16_wraps", kMiB - 16, SizeOutcome::kUntouched, noMemory},
      {"1MiB_less_2_wraps", kMiB - 2, SizeOutcome::kUntouched, noMemory},
      {"1MiB_less_1_wraps", kMiB - 1, SizeOutcome::kUntouched, noMemory},
      {"1MiB", kMiB, SizeOutcome::kNotWritten, notWritten},
      {"1MiB_and_100", kMiB + 100, SizeOutcome::kNotWritten, notWritten},
      {"1MiB_and_65534", kMiB + 65534, SizeOutcome::kNotWritten, notWritten},
      {"2MiB_less_16_wraps", 2 * kMiB - 16, SizeOutcome::kUntouched, noMemory},
  };
  // 600 KiB needs 38401 paragraphs, 600 KiB + 16 bytes, and the run reports no memory. 1 MiB +
  // 65534 gives 69632 paragraphs, kept as 4096, and its read moves 65534 bytes of a longer file.
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case resets the driver target and its backup; TROVA.OVL gets its source's stamp, so
    // only HVDRVR.BIN is offered.
    for (const char* file : {"HVDRVR.BIN", "HVDRVR.BAK"}) fs::remove(C(file));
    Install(-24h);
    fs::last_write_time(C("TROVA.OVL"), fs::last_write_time(A("TROVA.OVL")));
    // A backup from an earlier install, to see whether a failed copy disturbs it.
    Write(C("HVDRVR.BAK"), "an older backup");
    // Taken before the source is rewritten, while the installed copy is still the one Install
    // wrote.
    const FileLook before = Look(C("HVDRVR.BIN"));
    std::string bytes(c.size, '\0');
    // A pattern that changes from byte to byte and shifts every 251 bytes, so neither a
    // zero-filled copy nor a shifted one would compare equal.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 7 + i / 251);
    // Rewriting the source also gives it a fresh stamp, newer than the installed copy.
    Write(A("HVDRVR.BIN"), bytes);
    const auto result = Run({"/X"}, "y");
    const std::string asked = "\n\nReady to copy HVDRVR.BIN? (Y/N) Y";
    switch (c.outcome) {
      case SizeOutcome::kCopied:
        EXPECT_EQ(result.out,
                  kBanner + kConfigIsOk + Copied("HVDRVR.BIN") + IsOk("C:\\TROVA.OVL") + kCompleted + kReboot);
        EXPECT_EQ(result.status, 3);
        EXPECT_EQ(test::ReadHostFile(C("HVDRVR.BIN")), bytes);
        EXPECT_EQ(test::ReadHostFile(C("HVDRVR.BAK")), "old HVDRVR.BIN");
        break;
      case SizeOutcome::kUntouched:
        EXPECT_EQ(result.out, kBanner + kConfigIsOk + asked + c.failure);
        EXPECT_EQ(result.status, 0);
        // Failures before the target changes leave the copy the same in contents, attributes,
        // write bit and time, with the older backup still in place.
        EXPECT_TRUE(Look(C("HVDRVR.BIN")) == before);
        EXPECT_EQ(test::ReadHostFile(C("HVDRVR.BAK")), "an older backup");
        break;
      case SizeOutcome::kNotWritten:
        EXPECT_EQ(result.out, kBanner + kConfigIsOk + asked + c.failure);
        EXPECT_EQ(result.status, 1);
        // The previous copy is back in place, read-only; the older backup
        // made way for it.
        EXPECT_EQ(test::ReadHostFile(C("HVDRVR.BIN")), "old HVDRVR.BIN");
        EXPECT_TRUE(ReadOnly(C("HVDRVR.BIN")));
        EXPECT_FALSE(fs::exists(C("HVDRVR.BAK")));
        break;
    }
  }
}

// On a B: target with the not-needed disk, CONFIG.SYS is changed, but the run gets no /F and both
// installed files stay; status 3 comes without kReboot.
TEST_F(HvprepInstallTest, DisketteTargetKeepsUnneededFilesWithoutF) {
  fs::create_directories(root_ / "b");
  Write(root_ / "b" / "CONFIG.SYS", kConfigOk);
  for (const char* file : {"HVDRVR.BIN", "TROVA.OVL"}) Write(root_ / "b" / file, "installed");
  auto result =
      Run({"B:", "/X"}, "y", {"--drive", "A=" + (root_ / "a").string(), "--drive", "B=" + (root_ / "b").string()},
          "not_needed.img");
  EXPECT_EQ(result.out, kBanner + "\nReady to modify B:\\CONFIG.SYS? (Y/N) Y\r" + kBlanks +
                            "\rModifying B:\\CONFIG.SYS... done" + kCompleted);
  EXPECT_EQ(result.status, 3);
  EXPECT_TRUE(fs::exists(root_ / "b" / "HVDRVR.BIN"));
  EXPECT_TRUE(fs::exists(root_ / "b" / "TROVA.OVL"));
}

// --program puts the program in C:\HV, which lacks the product files, so the run asks for the
// diskette in A:. The first y answers that prompt and the other two answer the copy questions.
TEST_F(HvprepInstallTest, ProgramDirectoryWithoutTheFilesMovesToDriveA) {
  fs::create_directories(root_ / "c" / "HV");
  const auto result =
      Run({"/X"}, "y,y,y", {"--drive", "A=" + (root_ / "a").string(), "--program", "C:\\HV\\HVPREP.EXE"});
  EXPECT_EQ(result.out,
            kBanner + kConfigIsOk + kProductPrompt + Copied("HVDRVR.BIN") + Copied("TROVA.OVL") + kCompleted + kReboot);
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(test::ReadHostFile(C("TROVA.OVL")), test::ReadHostFile(A("TROVA.OVL")));
}

// With /Q and a source missing, the run prints nothing, makes no copy and ends with status 0.
TEST_F(HvprepInstallTest, QuietRunGivesUpAMissingSourceAfterOneRetry) {
  fs::remove(A("HVDRVR.BIN"));
  const auto result = Run({"/Q", "/X"});
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.status, 0);
  EXPECT_FALSE(fs::exists(C("HVDRVR.BIN")));
}

// Product diskette and boot diskette share drive A:; the key script swaps
// them at the prompts.
TEST_F(HvprepInstallTest, SingleDriveDisketteRunAsksForEachDisketteInTurn) {
  // The boot diskette holds a CONFIG.SYS that already loads the driver.
  Write(root_ / "boot" / "CONFIG.SYS", kConfigOk);
  const std::string drives = "A=" + (root_ / "a").string();
  // A: is mapped twice, product first and boot second. Each "swap:A" answers a diskette prompt by
  // switching to the other mapping and is followed by y as the key to continue; each lone y
  // answers a copy question.
  const auto result = Run({"A:", "/X"}, "swap:A,y,swap:A,y,y,swap:A,y,swap:A,y,y,swap:A,y,swap:A,y",
                          {"--drive", drives, "--drive", "A=" + (root_ / "boot").string()}, "needed.img");
  const std::string wipe = "\r" + kBlanks;
  // For each file: the question, the read from the product diskette, a swap to the boot diskette
  // for the write, then back to the product diskette. Each prompt ends with a blanked line and a
  // newline instead of the usual blank lines.
  const auto copied = [&](const std::string& name) {
    return wipe + "\nReady to copy " + name + "? (Y/N) Y" + wipe + "\rCopying A:\\" + name + "... reading... " +
           kBootPrompt + wipe + "\nCopying A:\\" + name + "... writing... done" + kProductPrompt;
  };
  EXPECT_EQ(result.out, kBanner + kBootPrompt + wipe + "\nA:\\CONFIG.SYS is OK" + kProductPrompt +
                            copied("HVDRVR.BIN") + copied("TROVA.OVL") + kCompleted);
  // Status 3 without kReboot, as in the B: run.
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(test::ReadHostFile(root_ / "boot" / "HVDRVR.BIN"), test::ReadHostFile(A("HVDRVR.BIN")));
  EXPECT_EQ(test::ReadHostFile(root_ / "boot" / "TROVA.OVL"), test::ReadHostFile(A("TROVA.OVL")));
  // The product diskette gains no backup, so the writes went only to the boot diskette.
  EXPECT_FALSE(fs::exists(A("HVDRVR.BAK")));
}

// One failing DOS call: the texts its register line must hold, which match to take counting from
// the end of the trace, the fault kind, the keys, and the screen that follows the copy question.
struct FaultCase {
  const char* name;
  std::vector<std::string> call;  // register texts of the call, counted from the end
  int fromEnd;
  const char* kind;
  const char* keys;
  std::string out;  // after "Ready to copy HVDRVR.BIN? (Y/N) Y"
  int status;
};

// HVDRVR.BIN is copied over an older copy and TROVA.OVL is OK; each case
// fails one DOS call of the copy.
TEST_F(HvprepInstallTest, EveryFailureOfACopyIsReportedAndKeepsThePreviousCopy) {
  // DOS functions aimed at: 4800 allocates memory, 4202 seeks to the end for the size, 3F00 reads,
  // and 5B20 creates a new file. 5600 renames the old copy aside, 4000 with BX=0005 writes through
  // handle 5, and 4100 deletes.
  const std::string asked = "\n\nReady to copy HVDRVR.BIN? (Y/N) Y";
  const std::string reading = "\r" + kBlanks + "\rCopying A:\\HVDRVR.BIN... reading... ";
  const std::string missing = kProductPrompt + "\r" + kBlanks + "\rBad or missing A:\\HVDRVR.BIN";
  // AX=3D00 opens for reading. Failing the third such call from the end makes the open before the
  // copy question fail, so Esc alone ends the run; failing the second hits the open made during
  // the copy.
  const FaultCase cases[] = {
      {"source_gone_esc", {"AX=3D00"}, 3, "file-not-found", "esc", missing, 0},
      {"copy_source_gone_esc", {"AX=3D00"}, 2, "file-not-found", "y,esc", asked + missing, 0},
      {"no_memory", {"AX=4800"}, 1, "8", "y", asked + "\n\nInsufficient memory to continue\n", 0},
      {"size_unknown", {"AX=4202"}, 1, "access-denied", "y", asked + "\nError reading HVDRVR.BIN", 0},
      {"read", {"AX=3F00"}, 1, "access-denied", "y", asked + reading + "\nError reading HVDRVR.BIN", 0},
      {"read_not_ready", {"AX=3F00"}, 1, "not-ready", "y", asked + reading + "\nError reading HVDRVR.BIN", 0},
      {"create", {"AX=5B20"}, 1, "access-denied", "y", asked + reading + "\nError creating C:\\HVDRVR.BIN", 1},
      // The previous copy could not go aside: it is never emptied by the create.
      {"set_aside", {"AX=5600"}, 1, "access-denied", "y", asked + reading + "\nError creating C:\\HVDRVR.BIN", 1},
      {"create_write_protect",
       {"AX=5B20"},
       1,
       "write-protect",
       "y",
       asked + reading + "\nError creating C:\\HVDRVR.BIN",
       1},
      {"short_write",
       {"AX=4000", "BX=0005"},
       1,
       "short-write",
       "y",
       asked + reading + "writing... \nError writing C:\\HVDRVR.BIN",
       1},
      {"write",
       {"AX=4000", "BX=0005"},
       1,
       "access-denied",
       "y",
       asked + reading + "writing... \nError writing C:\\HVDRVR.BIN",
       1},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Resets the target as the stamp table does, with the write bit restored first.
    for (const char* file : {"HVDRVR.BIN", "HVDRVR.BAK"}) {
      if (fs::exists(C(file))) fs::permissions(C(file), fs::perms::owner_write, fs::perm_options::add);
      fs::remove(C(file));
    }
    Install(-24h);
    fs::last_write_time(C("TROVA.OVL"), fs::last_write_time(A("TROVA.OVL")));
    // The call numbers still hold in the faulted run only because it starts from the same files
    // and feeds the same keys up to the failing call.
    const auto calls = Trace({"/X"}, "y");
    // Status 3 shows that the traced run took the copy path whose calls are counted.
    ASSERT_EQ(last_.status, 3);
    // The traced run copied; put the older copy back for the faulted one.
    fs::permissions(C("HVDRVR.BIN"), fs::perms::owner_write, fs::perm_options::add);
    Install(-24h);
    fs::last_write_time(C("TROVA.OVL"), fs::last_write_time(A("TROVA.OVL")));
    const auto result = RunWithFault(CallFromEnd(calls, c.call, c.fromEnd), c.kind, {"/X"}, c.keys);
    EXPECT_EQ(result.out, kBanner + kConfigIsOk + c.out);
    EXPECT_EQ(result.status, c.status);
    // Every case leaves the previous copy's contents in place.
    EXPECT_EQ(test::ReadHostFile(C("HVDRVR.BIN")), "old HVDRVR.BIN");
    // Read-side failures end with 0 and target-side ones with 1; in the latter, the restored copy
    // has read-only plus archive again.
    if (c.status == 1) {
      EXPECT_EQ(Attributes(C("HVDRVR.BIN")), "0x21");
    }
  }
}

TEST_F(HvprepInstallTest, FailedDeleteOfAnInstalledCopyIsAccessDenied) {
  Install(0s);
  // The traced removal run uses three y keys, for CONFIG.SYS and the two removals; then the copies
  // and CONFIG.SYS are put back as they were before it.
  const auto calls = Trace({"/X"}, "y,y,y", "not_needed.img");
  ASSERT_EQ(last_.status, 3);
  Install(0s);
  Write(C("CONFIG.SYS"), kConfigOk);
  // AX=4100 is the DOS delete, and the second one from the end removes HVDRVR.BIN, before
  // TROVA.OVL's.
  const auto result =
      RunWithFault(CallFromEnd(calls, {"AX=4100"}, 2), "access-denied", {"/X"}, "y,y", "not_needed.img");
  EXPECT_EQ(result.out, kBanner + kConfigModified + "\n\nReady to remove C:\\HVDRVR.BIN? (Y/N) Y\r" + kBlanks +
                            "\rRemoving C:\\HVDRVR.BIN...  access denied");
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(fs::exists(C("HVDRVR.BIN")));
  // The read-only bit was cleared before the delete and stays cleared after it fails, leaving
  // archive alone; the run ends there, so TROVA.OVL is never reached.
  EXPECT_EQ(Attributes(C("HVDRVR.BIN")), "0x20");
  EXPECT_TRUE(fs::exists(C("TROVA.OVL")));
}

TEST_F(HvprepInstallTest, SourceThatOpensAfterTheDisketteIsAskedForIsCopied) {
  Install(-24h);
  fs::last_write_time(C("TROVA.OVL"), fs::last_write_time(A("TROVA.OVL")));
  const auto calls = Trace({"/X"}, "y");
  Install(-24h);
  fs::last_write_time(C("TROVA.OVL"), fs::last_write_time(A("TROVA.OVL")));
  // Only the numbered call fails, so after the diskette prompt and its key the open is tried again
  // and succeeds; the two y keys answer the prompt and the copy question.
  const auto result = RunWithFault(CallFromEnd(calls, {"AX=3D00"}, 3), "file-not-found", {"/X"}, "y,y");
  EXPECT_EQ(result.out, kBanner + kConfigIsOk + kProductPrompt + Copied("HVDRVR.BIN") + IsOk("C:\\TROVA.OVL") +
                            kCompleted + kReboot);
  EXPECT_EQ(result.status, 3);
}

// Detection, the overlay and a resident service as a whole run meets them.
TEST_F(HvprepInstallTest, Type54PartitionOnTheSecondDiskOnlyInstallsTheDriver) {
  // With a type 54h partition on disk 81h and disk 80h needing no driver, the driver is installed
  // and its line is added at the top of CONFIG.SYS.
  WriteDisk(root_ / "halvik.img", 0x54);
  Write(C("CONFIG.SYS"), "FILES=30\r\nBUFFERS=20\r\n");
  const std::vector<std::string> drives = {"--drive", "A=" + (root_ / "a").string(), "--disk",
                                           "81=" + (root_ / "halvik.img").string()};
  auto result = Run({"/X"}, "y,y,y", drives, "not_needed.img");
  EXPECT_EQ(result.out, kBanner + kConfigModified + Copied("HVDRVR.BIN") + Copied("TROVA.OVL") + kCompleted + kReboot);
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(test::ReadHostFile(C("CONFIG.SYS")), "DEVICE=HVDRVR.BIN\r\nFILES=30\r\nBUFFERS=20\r\n");

  // With 54h on 80h too, the hard disk needs no driver: its lines go, and so do the files.
  Write(C("CONFIG.SYS"), "FILES=30\r\nBUFFERS=20\r\n");
  // Status 2 after two removals, with no kReboot either.
  result = Run({"/X"}, "y,y", drives, "halvik.img");
  EXPECT_EQ(result.out, kBanner + kConfigIsOk + Removed("C:\\HVDRVR.BIN") + Removed("C:\\TROVA.OVL") + kCompleted);
  EXPECT_EQ(result.status, 2);
}

TEST_F(HvprepInstallTest, MissingOverlayIsReportedAndTheRunGoesOn) {
  Install(0s);
  fs::remove(A("TROVA.OVL"));
  // With the overlay gone from A:, the run says so right after the banner and goes on. It stops
  // only when it needs the TROVA.OVL source and Esc answers the diskette prompt, with status 0.
  const auto result = Run({}, "esc");
  EXPECT_EQ(result.out, kBanner + "TROVA NOT LOADED! BAD OR MISSING TROVA.OVL FILE.\n" + kConfigIsOk +
                            IsOk("C:\\HVDRVR.BIN") + kProductPrompt + "\r" + kBlanks +
                            "\rBad or missing A:\\TROVA.OVL");
  EXPECT_EQ(result.status, 0);
}

// The resident service's own values are checked in-process; through the
// command a run over it must go as one without it.
TEST_F(HvprepInstallTest, TypicalRunOverAResidentDiskService) {
  Write(C("CONFIG.SYS"), "FILES=30\r\nBUFFERS=20\r\n");
  // --preload puts the built overlay in place before the program starts; the screen must match a
  // run without it, and stderr must stay empty.
  const auto result = Run({}, "y,y,y",
                          {"--drive", "A=" + (root_ / "a").string(), "--preload",
                           (fs::path(HVPREP_BUILD_PRODUCT_DIR) / "TROVA.OVL").string()});
  EXPECT_EQ(result.out,
            kBanner + kOverlay + kConfigModified + Copied("HVDRVR.BIN") + Copied("TROVA.OVL") + kCompleted + kReboot);
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(result.err, "");
}

}  // namespace
}  // namespace hv
