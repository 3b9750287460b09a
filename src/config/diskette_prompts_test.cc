/*
 * Checks the diskette prompts and the two target tests against the shared run state. Each test
 * sets programDir, the target drive or the quiet option in State(), queues keys, then compares the
 * return value, the programDir left behind and the exact console output.
 */
#include "config/diskette_prompts.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "config/run_state.h"
#include "support/program_machine.h"

namespace hv {
namespace {

using test::ProgramMachine;

const std::string kPressAnyKey = "\nPress any key to continue...    (ESC aborts)";

// A programDir on C: counts as a hard disk, so the product prompt asks for drive A: and leaves
// programDir as A:\; a key other than Esc returns 1.
TEST(DisketteTest, ProductPromptMovesAHardDiskProgramDirToA) {
  ProgramMachine pc(true);
  std::strcpy(State().programDir, "C:\\HV\\");
  pc.keys("x");
  EXPECT_EQ(PromptProductDiskette(), 1);
  EXPECT_STREQ(State().programDir, "A:\\");
  EXPECT_EQ(pc.output(), "\nPlease insert your Halvik diskette in drive A: " + kPressAnyKey);
}

TEST(DisketteTest, ProductPromptKeepsADisketteProgramDir) {
  ProgramMachine pc(true);
  std::strcpy(State().programDir, "B:\\");
  pc.keys("esc");
  EXPECT_EQ(PromptProductDiskette(), -1);
  EXPECT_STREQ(State().programDir, "B:\\");
  EXPECT_EQ(pc.output(), "\nPlease insert your Halvik diskette in drive B: " + kPressAnyKey);
}

// Quiet prompts print nothing and return 1; programDir, not set in this test, still ends as A:\.
TEST(DisketteTest, QuietPromptsTakeNoKeyAndAnEmptyProgramDirIsAHardDisk) {
  ProgramMachine pc(true);
  State().options.quiet = true;
  EXPECT_EQ(PromptBootDiskette(), 1);
  EXPECT_EQ(PromptProductDiskette(), 1);
  EXPECT_STREQ(State().programDir, "A:\\");
  EXPECT_EQ(pc.output(), "");
}

// The boot prompt names the target drive, not programDir's, and leaves programDir alone.
TEST(DisketteTest, BootPromptNamesTheTargetAndGoesOnAtAnyKeyButEsc) {
  ProgramMachine pc(true);
  State().options.targetDrive = 'B';
  std::strcpy(State().programDir, "C:\\HV\\");
  pc.keys("enter,esc");
  EXPECT_EQ(PromptBootDiskette(), 1);
  EXPECT_EQ(PromptBootDiskette(), -1);
  EXPECT_STREQ(State().programDir, "C:\\HV\\");
  const std::string prompt = "\nPlease insert your DOS boot diskette in drive B: " + kPressAnyKey;
  EXPECT_EQ(pc.output(), prompt + prompt);
}

struct TargetCase {
  char target;
  const char* programDir;
  bool floppy;
  bool programDiskette;
};

TEST(DisketteTest, TargetTests) {
  // Only a floppy target whose letter matches programDir's drive is the program diskette; a path
  // below the drive root still matches, and an empty programDir matches nothing.
  const TargetCase cases[] = {
      {'A', "A:\\", true, true},   {'A', "A:\\HV\\", true, true}, {'A', "C:\\HV\\", true, false},
      {'B', "B:\\", true, true},   {'B', "A:\\", true, false},    {'C', "C:\\", false, false},
      {'A', "", true, false},
  };
  ProgramMachine pc;
  for (const auto& c : cases) {
    State().options.targetDrive = c.target;
    std::strcpy(State().programDir, c.programDir);
    EXPECT_EQ(TargetIsFloppy(), c.floppy) << c.target << " " << c.programDir;
    EXPECT_EQ(TargetIsProgramDiskette(), c.programDiskette) << c.target << " " << c.programDir;
  }
}

}  // namespace
}  // namespace hv
