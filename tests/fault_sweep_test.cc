// Whole hvprep runs with every DOS call failed in turn, with the process
// killed at every call, and with a signal at every call, on host directories
// and on disk images (where the process is also killed at every write and the
// power cut at every sync): the files a run rewrites or replaces are never
// lost or left half-made, a run that did not end as it meant to is undone
// whole, nothing outside the drives changes, and nothing of hvprep's stays.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <ostream>
#include <string>
#include <vector>

#include "support/fault_sweep.h"
#include "support/hvprep_run.h"
#include "support/sweep_images.h"
#include "support/temp_directory.h"

namespace hv {
namespace test {

// The scenario by its name, where GoogleTest would print its bytes.
void PrintTo(const SweepScenario& s, std::ostream* os) { *os << s.name; }

}  // namespace test
namespace {

namespace fs = std::filesystem;

// Answers every question Yes and every prompt with a key; a prompt that
// keeps coming back meets Esc. Running out of keys (exit 65) is a failure.
const std::string kKeys = "y,y,y,y,y,y,y,y,esc,esc,esc,esc,esc,esc,esc,esc";

// One diskette drive: /U answers the questions itself, so each key answers a
// diskette prompt, with the other diskette put in first; a prompt that keeps
// coming back meets Esc.
const std::string kDisketteKeys =
    "swap:A,space,swap:A,space,swap:A,space,swap:A,space,swap:A,space,swap:A,space,"
    "esc,esc,esc,esc,esc,esc,esc,esc";

const std::string kOldConfig = "FILES=20\r\nDEVICE=C:\\DOS\\HIMEM.SYS\r\nDEVICE=C:\\MOUSE.SYS\r\n";
const std::string kInstalledConfig =
    "FILES=20\r\nDEVICE=C:\\DOS\\HIMEM.SYS\r\nDEVICE=HVDRVR.BIN\r\nDEVICE=C:\\MOUSE.SYS\r\n";

test::FileTree ProductDrive() {
  return {{"a/HVPREP.QTX", "HIMEM.SYS\r\nEMM386.EXE\r\n"},
          {"a/HVDRVR.BIN", test::BuiltProductFile("HVDRVR.BIN")},
          {"a/TROVA.OVL", test::BuiltProductFile("TROVA.OVL")},
          {std::string(test::kOutsideDir) + "/NOTES.TXT", "not on any drive\r\n"}};
}

std::vector<std::string> Command(const std::vector<std::string>& programArgs) {
  std::vector<std::string> args{"--drive", "A=a", "--drive", "C=c", "--keys", kKeys, "--"};
  args.insert(args.end(), programArgs.begin(), programArgs.end());
  return args;
}

// The CONFIG.SYS and both driver files of a directory ("c/" or "c/HV/").
std::vector<test::GuardedFile> Guarded(const std::string& configDir, const std::string& driverDir,
                                       bool removed = false) {
  return {{configDir + "CONFIG.SYS", configDir + "CONFIG.BAK"},
          {driverDir + "HVDRVR.BIN", driverDir + "HVDRVR.BAK", removed},
          {driverDir + "TROVA.OVL", driverDir + "TROVA.BAK", removed}};
}

// The precedence list is optional: a failed search for it reads as no list.
const std::vector<std::string> kList{"a/HVPREP.QTX"};

std::vector<test::SweepScenario> Scenarios() {
  std::vector<test::SweepScenario> all;
  {
    test::SweepScenario s{"CreateConfigSys", ProductDrive(), Command({"/U"}), Guarded("c/", "c/"), kList};
    s.files["c/AUTOEXEC.BAT"] = "@ECHO OFF\r\n";
    all.push_back(s);
  }
  {
    test::SweepScenario s{"ModifyAndCopyOverOlderCopies", ProductDrive(), Command({"/U"}), Guarded("c/", "c/"),
                          kList};
    s.files["c/CONFIG.SYS"] = kOldConfig;
    s.files["c/CONFIG.BAK"] = "an older backup\r\n";
    s.files["c/HVDRVR.BIN"] = "an older driver";
    s.files["c/HVDRVR.BAK"] = "a still older driver";
    s.files["c/TROVA.OVL"] = "an older overlay";
    all.push_back(s);
  }
  {
    test::SweepScenario s{"ModifyWithoutTheOverlay", ProductDrive(), Command({"/U", "/X"}), Guarded("c/", "c/"),
                          kList};
    s.files["c/CONFIG.SYS"] = kOldConfig;
    s.files["c/HVDRVR.BIN"] = "an older driver";
    all.push_back(s);
  }
  {
    test::SweepScenario s{"RemoveDriverFiles", ProductDrive(), Command({"/R"}), Guarded("c/", "c/", true), kList};
    s.files["c/CONFIG.SYS"] = kInstalledConfig;
    s.files["c/HVDRVR.BIN"] = "an installed driver";
    s.files["c/TROVA.OVL"] = "an installed overlay";
    all.push_back(s);
  }
  {
    test::SweepScenario s{"DriverDirectoryFromConfigSys", ProductDrive(), Command({"/U"}), Guarded("c/", "c/HV/"),
                          kList};
    s.files["c/CONFIG.SYS"] = "FILES=20\r\nDEVICE=C:\\DOS\\HIMEM.SYS\r\nDEVICE=C:\\HV\\HVDRVR.BIN\r\n";
    s.files["c/HV/HVDRVR.BIN"] = "an older driver";
    s.files["c/HV/TROVA.OVL"] = "an older overlay";
    all.push_back(s);
  }
  {
    // The product diskette in A: at the start, the boot diskette swapped in
    // at each prompt that asks for it and out again.
    const std::vector<std::string> args{"--drive", "A=a", "--drive", "A=boot", "--keys", kDisketteKeys, "--",
                                        "A:",      "/U"};
    test::SweepScenario s{"SingleDriveDiskettes", ProductDrive(), args, Guarded("boot/", "boot/"), kList};
    s.files["boot/CONFIG.SYS"] = kOldConfig;
    s.files["boot/HVDRVR.BIN"] = "an older driver";
    all.push_back(s);
  }
  return all;
}

class FaultSweepTest : public ::testing::TestWithParam<test::SweepScenario> {
 protected:
  void SetUp() override { root_ = test::SweepRoot("hvprep_sweep_" + GetParam().name); }
  void TearDown() override { fs::remove_all(root_); }
  const fs::path& Root() const { return root_; }

  static void Expect(const char* what, const test::SweepTally& tally) { Expect(what, GetParam().name, tally); }
  static void Expect(const char* what, const std::string& name, const test::SweepTally& tally) {
    std::cout << what << " " << name << ": " << tally.tried << " fault points tried, " << tally.held << " held\n";
    EXPECT_EQ(tally.held, tally.tried);
    for (size_t i = 0; i < tally.failures.size() && i < 40; ++i) ADD_FAILURE() << tally.failures[i];
  }

  fs::path root_;
};

#if defined(__SANITIZE_ADDRESS__)
// Every call still fails, with one DOS error, a short write and a critical
// error: a sanitized run is several times slower.
const std::vector<std::string> kKinds = {"access-denied", "short-write", "not-ready"};
#else
const std::vector<std::string> kKinds = {"access-denied", "path-not-found", "too-many-files",
                                         "short-write",   "not-ready",      "write-protect"};
#endif

TEST_P(FaultSweepTest, EveryFailedCallLeavesTheFilesWhole) {
  Expect("fault sweep", test::FaultSweep(GetParam(), kKinds, Root()));
}

TEST_P(FaultSweepTest, EveryKillLeavesTheFilesWholeAndTheNextRunCompletes) {
  Expect("crash model", test::CrashSweep(GetParam(), Root()));
}

TEST_P(FaultSweepTest, EverySignalUndoesTheRun) {
  Expect("signal sweep", test::SignalSweep(GetParam(), Root()));
}

INSTANTIATE_TEST_SUITE_P(Runs, FaultSweepTest, ::testing::ValuesIn(Scenarios()),
                         [](const auto& info) { return info.param.name; });

// The same scenarios with their drives on FAT images: C: a partition of a
// hard-disk image between two others, A: and the boot diskette diskette
// images. Besides the files, each run must leave every byte outside the
// volumes as it was and fsck.fat nothing to find but lost clusters; a run
// killed, before a DOS call or before a write to an image, is undone byte for
// byte at the next mapping. Without a journal the order of the writes alone
// must leave nothing worse than lost clusters and the dirty flag, which
// fsck.fat -a mends. A power cut at a sync drops whatever no sync made
// durable, the journal's writes and its name included.
class ImageFaultSweepTest : public FaultSweepTest {
 protected:
  static test::SweepScenario Images(bool journal = true) {
    test::SweepScenario s = test::OnImages(GetParam());
    s.journal = journal;
    if (!journal) s.name += "WithoutJournal";
    return s;
  }
  void Crash(const char* what, test::CrashPoint point, bool journal) {
    const test::SweepScenario s = Images(journal);
    Expect(what, s.name, test::CrashSweep(s, Root(), point, kEvery));
  }

#if defined(__SANITIZE_ADDRESS__)
  static constexpr uint64_t kEvery = 5;
#else
  static constexpr uint64_t kEvery = 1;
#endif
};

TEST_P(ImageFaultSweepTest, EveryFailedCallLeavesTheFilesWholeAndTheVolumesSound) {
  Expect("fault sweep", Images().name, test::FaultSweep(Images(), kKinds, Root(), kEvery));
}

TEST_P(ImageFaultSweepTest, EveryKillIsUndoneAtTheNextMapping) {
  Crash("crash model", test::CrashPoint::kDosCall, true);
}

TEST_P(ImageFaultSweepTest, EveryKillWithoutAJournalLeavesAtMostLostClustersAndTheDirtyFlag) {
  Crash("crash model", test::CrashPoint::kDosCall, false);
}

TEST_P(ImageFaultSweepTest, EveryKillBeforeAWriteToAnImageHolds) {
  Crash("image write kills", test::CrashPoint::kImageWrite, true);
  Crash("image write kills", test::CrashPoint::kImageWrite, false);
}

TEST_P(ImageFaultSweepTest, EveryPowerCutAtASyncHolds) {
  Crash("power cuts", test::CrashPoint::kImageSync, true);
  Crash("power cuts", test::CrashPoint::kImageSync, false);
}

INSTANTIATE_TEST_SUITE_P(Runs, ImageFaultSweepTest, ::testing::ValuesIn(Scenarios()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace hv
