// The hvprep command from its command line to its exit status: the argument
// scan, the diskette rules, the help text, the drive check and quiet mode.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "support/hvprep_run.h"
#include "support/temp_directory.h"

namespace hv {
namespace {

namespace fs = std::filesystem;

const std::string kBanner = "\nHVPREP  Halvik Device Driver configuration utility  Version 1.00\n";
const std::string kHelp =
    "\nHVPREP ensures that a boot drive (or diskette) is configured with the"
    "\nHalvik Device Driver, if required.  Your CONFIG.SYS will be"
    "\nmodified to include the DEVICE=HVDRVR.BIN statement and the Halvik"
    "\nDevice Driver files will be copied to your boot drive.\nIf the Halvik Device Driver is not required any device statments"
    "\nreferencing it will be remarked out and the Halvik Device Driver"
    "\nfiles will be deleted."
    "\n"
    "\nHVPREP [drive:] [/U | /R] [/X]"
    "\n    drive  Specifies drive to configure.  The drive specification must"
    "\n           include a colon (i.e. D:).  If not supplied, C: is assumed."
    "\n    /U     Unconditionally includes HVDRVR.BIN in CONFIG.SYS and\n           updates files in the root directory of the drive."
    "\n    /R     Removes any Kelvane Device Drivers and CONFIG.SYS"
    "\n           references to them, even if they are needed."
    "\n    /X     Prevents HVPREP from loading TROVA.OVL.  This option is"
    "\n           need only in rare cases and should not generally be used."
    "\n\nRun HV/H for more information on HVPREP.";
const std::string kRefusal = "\nRemove option not allowed on floppy diskettes\n";
const std::string kCompleted =
    "\n\nHVPREP has successfully completed.  For more information run HV/H\n"
    "and refer to the section on THE HVPREP UTILITY.";
const std::string kReboot = "\nDue to changes made, you should now reboot by pressing CTRL-ALT-DEL.";
// Printed when TROVA.OVL is loaded; the cases that pass /X do not have it.
const std::string kOverlay = "TROVA disk services loaded.\n";
// Every drive of the fixture holds a CONFIG.SYS that needs nothing added.
const std::string kConfigSys = "BUFFERS=20\r\nFILES=30\r\n";

std::string IsOk(char drive) { return std::string("\n") + drive + ":\\CONFIG.SYS is OK"; }

// For example, Prompt("\nPlease insert your Halvik diskette in drive", 'A') ends "drive A: \nPress
// any key to continue...    (ESC aborts)".
std::string Prompt(const char* first, char drive) {
  return std::string(first) + " " + drive + ": \nPress any key to continue...    (ESC aborts)";
}

std::string Modified(char drive) {
  const std::string path = std::string(1, drive) + ":\\CONFIG.SYS";
  return "\nReady to modify " + path + "? (Y/N) Y\r" + std::string(78, ' ') + "\rModifying " + path + "... done";
}

// The copy of a driver file from the product diskette to a hard disk.
std::string Copied(const char* name) {
  const std::string blanks(78, ' ');
  return std::string("\n\nReady to copy ") + name + "? (Y/N) Y\r" + blanks + "\rCopying A:\\" + name +
         "... reading... writing... done";
}
// HVDRVR.BIN is copied first, then TROVA.OVL.
const std::string kBothCopied = Copied("HVDRVR.BIN") + Copied("TROVA.OVL");

// The removal of a driver file from the diskette in the program's drive.
std::string RemovedFromDiskette(const char* name) {
  // A: holds both the program and the drive being changed, so each removal asks for the DOS boot
  // diskette first and for the Halvik diskette again after it.
  const std::string blanks(78, ' ');
  return "\r" + blanks + "\nReady to remove A:\\" + name + "? (Y/N) Y" +
         Prompt("\nPlease insert your DOS boot diskette in drive", 'A') + "\r" + blanks + "\rRemoving A:\\" +
         name + "... done" + Prompt("\nPlease insert your Halvik diskette in drive", 'A');
}

// n switches /Q, then last: a command tail of 3n + 1 + last.size() characters.
std::vector<std::string> QuietSwitchesThen(int n, const std::string& last) {
  // Tracing the formula, 41 switches then "/X" give 123 + 1 + 2 = 126 characters, the most DOS
  // keeps, and 40 then "C:/Q/X" give 120 + 1 + 6 = 127.
  std::vector<std::string> args(size_t(n), "/Q");
  args.push_back(last);
  return args;
}

// err defaults to empty, so any case that leaves it unset expects nothing on stderr.
struct EntryCase {
  const char* name;
  std::vector<std::string> args;  // the program's own
  std::string out;
  int status;
  std::string err = "";
};

void PrintTo(const EntryCase& c, std::ostream* os) { *os << c.name; }

class HvprepEntryTest : public ::testing::TestWithParam<EntryCase> {
 protected:
  // Each case gets its own scratch tree, named after the case. All four drives hold a CONFIG.SYS
  // that needs nothing, and only A: holds the driver files.
  void SetUp() override {
    root_ = test::ScratchPath("hvprep_entry_" + std::string(GetParam().name));
    fs::remove_all(root_);
    for (const char* d : {"a", "c", "d", "e"}) {
      fs::create_directories(root_ / d);
      std::ofstream(root_ / d / "CONFIG.SYS", std::ios::binary) << kConfigSys;
    }
    for (const char* file : {"TROVA.OVL", "HVDRVR.BIN"}) {
      fs::copy_file(fs::path(HVPREP_BUILD_PRODUCT_DIR) / file, root_ / "a" / file);
    }
  }
  void TearDown() override { fs::remove_all(root_); }

  test::HvprepResult Run(const std::vector<std::string>& programArgs) {
    // E: is attached with --remote, which the network_drive case expects to be reported as an
    // invalid drive. The program runs from A:, so A: is also the product diskette.
    std::vector<std::string> args = {"--drive", "A=" + (root_ / "a").string(),
                                     "--drive", "C=" + (root_ / "c").string(),
                                     "--drive", "D=" + (root_ / "d").string(),
                                     "--remote", "E=" + (root_ / "e").string(),
                                     "--program", "A:\\HVPREP.EXE",
                                     "--yes",
                                     "--"};
    args.insert(args.end(), programArgs.begin(), programArgs.end());
    return test::RunHvprepCommand(args, root_.string());
  }

  fs::path root_;
};

TEST_P(HvprepEntryTest, PrintsAndExitsAsTheCommandLineSays) {
  const auto result = Run(GetParam().args);
  EXPECT_EQ(result.out, GetParam().out);
  EXPECT_EQ(result.status, GetParam().status);
  EXPECT_EQ(result.err, GetParam().err);
}

// Status 2 means nothing was changed, 3 means a change was made, and 0 goes with the help text,
// the diskette refusal and an invalid drive. Every case with /Q prints nothing on stdout.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, HvprepEntryTest,
    ::testing::Values(
        EntryCase{"none", {}, kBanner + kOverlay + IsOk('C') + kCompleted, 2},
        EntryCase{"lower_drive", {"d:"}, kBanner + kOverlay + IsOk('D') + kCompleted, 2},
        EntryCase{"lower_switch", {"/u"}, kBanner + kOverlay + Modified('C') + kBothCopied + kCompleted + kReboot, 3},
        EntryCase{"joined_items", {"C:/U/X"}, kBanner + Modified('C') + kBothCopied + kCompleted + kReboot, 3},
        EntryCase{"switch_then_letter", {"/UR"}, kBanner + kHelp, 0},
        EntryCase{"drive_without_colon", {"D"}, kBanner + kHelp, 0},
        EntryCase{"lone_slash", {"/"}, kBanner + kHelp, 0},
        EntryCase{"unknown_switch", {"/Z"}, kBanner + kHelp, 0},
        EntryCase{"drive_with_backslash", {"C:\\"}, kBanner + kHelp, 0},
        EntryCase{"digit_drive", {"1:"}, kBanner + kHelp, 0},
        EntryCase{"remove_on_diskette", {"A:", "/R"}, kBanner + kRefusal, 0},
        EntryCase{"remove_on_diskette_allowed", {"A:", "/R", "/F"},
                  kBanner + kOverlay + Prompt("\nPlease insert your DOS boot diskette in drive", 'A') + "\r" +
                      std::string(78, ' ') + IsOk('A') + Prompt("\nPlease insert your Halvik diskette in drive", 'A') +
                      RemovedFromDiskette("HVDRVR.BIN") + RemovedFromDiskette("TROVA.OVL") + kCompleted,
                  2},
        EntryCase{"quiet_on_diskette", {"B:", "/Q"}, "", 0},
        EntryCase{"diskette_without_colon", {"B", "/R"}, kBanner + kRefusal, 0},
        EntryCase{"quiet_invalid", {"/Z", "/Q"}, "", 0},
        EntryCase{"network_drive", {"E:"}, kBanner + kOverlay + "\nInvalid drive E:", 0},
        EntryCase{"missing_drive", {"F:"}, kBanner + kOverlay + "\nInvalid drive F:", 0},
        EntryCase{"quiet_missing_drive", {"F:", "/Q"}, "", 0},
        EntryCase{"quiet_run", {"/Q"}, "", 2},
        // The program splits its command tail as DOS start-ups do.
        EntryCase{"blank_and_tab_inside_an_argument", {"d: \t/x"}, kBanner + IsOk('D') + kCompleted, 2},
        // DOS keeps at most 126 characters of a command tail.
        EntryCase{"longest_tail", QuietSwitchesThen(41, "/X"), "", 2},
        EntryCase{"tail_too_long", QuietSwitchesThen(40, "C:/Q/X"), "", 64,
                  "hvprep: the program's command line is 127 characters long; DOS holds at most 126\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// --not-ready B makes drive B: report no medium, which the program treats like a drive that does
// not exist.
TEST(HvprepEntryNotReadyTest, ADriveWithoutMediumIsInvalid) {
  const fs::path root = test::ScratchPath("hvprep_entry_not_ready");
  fs::create_directories(root / "b");
  const auto result = test::RunHvprepCommand(
      {"--drive", "B=" + (root / "b").string(), "--not-ready", "B", "--keys", "y", "--", "B:"}, root.string());
  EXPECT_EQ(result.out, kBanner + kOverlay + "\nInvalid drive B:");
  EXPECT_EQ(result.status, 0);
  fs::remove_all(root);
}

// Host command lines that are mistakes end with exit 64 and one line that
// says what is wrong, before the program starts; keys a script leaves unused
// are named at the end.
TEST(HvprepHostOptionsTest, MistakesEndTheRunBeforeItStartsAndUnusedKeysAreNamed) {
  // Each case runs against the same C:, and the two drive options in one case name the same
  // directory.
  const fs::path root = fs::path(::testing::TempDir()) / "hvprep_host_options";
  fs::create_directories(root / "c");
  std::ofstream(root / "c" / "CONFIG.SYS", std::ios::binary) << kConfigSys;
  const std::string c = "C=" + (root / "c").string();
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"--drive", c, "C:", "--keys", "y"}, 64,
       "hvprep: host option --keys after the program's arguments: host options go first; after -- it goes to the "
       "program (see hvprep --help)\n"},
      {{"--drive", c, "--drive", c, "--yes"}, 64, "hvprep: drive C: given twice (see hvprep --help)\n"},
      {{"--drive", c, "--cwd", "C:\\NOWHERE", "--yes"}, 64,
       "hvprep: --cwd C:\\NOWHERE: no such directory on drive C:\n"},
      {{"--drive", c, "--keys", "swap:C,y"}, 64, "hvprep: swap:C in --keys: drive C: has a single medium\n"},
      {{"--drive", c, "--keys", "y,alt+y,esc", "--", "/X"}, 2, "hvprep: keys not used: y,alt+y,esc\n"},
  };
  // Only the status-64 cases must leave stdout empty. The last case runs to status 2 and names the
  // three keys it never read.
  for (const auto& cs : cases) {
    const auto result = test::RunHvprepCommand(cs.args, root.string());
    EXPECT_EQ(result.status, cs.status) << cs.err;
    EXPECT_EQ(result.err, cs.err);
    if (cs.status == 64) {
      EXPECT_EQ(result.out, "");
    }
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace hv
