/*
 * Tests the console routines on a ProgramMachine whose standard output is either a terminal or
 * redirected. Redirected output is buffered in 512-byte blocks and written out before each key
 * wait and at FlushConsole; terminal output is written at once. The quiet and unconditional
 * options change what is printed and asked. Other tests check the Y/N key handling, the diskette
 * prompts, their rewriting of programDir, and the target-drive checks.
 */
#include "runctl/console.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

#include "config/run_state.h"
#include "support/program_machine.h"

namespace hv {
namespace {

using test::ProgramMachine;

// The tail shared by both diskette prompts.
const std::string kPressAnyKey = "\nPress any key to continue...    (ESC aborts)";

TEST(ConsoleOutputTest, RedirectedOutputGoesOutInBlocksOf512AndAtTheFlush) {
  ProgramMachine pc(/*outputIsTerminal=*/false);
  const std::string text(600, 'x');
  PrintMessage("\nfirst");
  EXPECT_EQ(pc.writes(), 0);
  PrintMessage(text.c_str());
  // 6 + 600 bytes pass 512, so one full block goes out and 94 bytes stay buffered until the flush.
  EXPECT_EQ(pc.writes(), 1);
  EXPECT_EQ(pc.output().size(), 512u);
  FlushConsole();
  EXPECT_EQ(pc.writes(), 2);
  EXPECT_EQ(pc.output(), "\nfirst" + text);
  // An empty buffer makes the second flush write nothing.
  FlushConsole();
  EXPECT_EQ(pc.writes(), 2);
}

TEST(ConsoleOutputTest, RedirectedOutputIsOutBeforeTheProgramWaitsForAKey) {
  ProgramMachine pc(/*outputIsTerminal=*/false);
  pc.keys("x,n");
  EXPECT_EQ(AskYesNo("\nReady to modify", " C:\\CONFIG.SYS"), 0);
  // The prompt went out before the first key wait; the echo " N" is still buffered.
  EXPECT_EQ(pc.output(), "\nReady to modify C:\\CONFIG.SYS? (Y/N)");
  EXPECT_EQ(pc.writes(), 1);  // the ignored key finds nothing new to write
  FlushConsole();
  EXPECT_EQ(pc.output(), "\nReady to modify C:\\CONFIG.SYS? (Y/N) N");
}

TEST(ConsoleOutputTest, ConsoleOutputIsOnTheScreenAtOnceAndUnchanged) {
  ProgramMachine pc(/*outputIsTerminal=*/true);
  PrintMessage("\rabc\n");
  EXPECT_EQ(pc.output(), "\rabc\n");
  PrintMessage("");
  PrintMessage(std::string(1000, 'z').c_str());
  // 5 + 0 + 1000 bytes, each message written at once with nothing held back.
  EXPECT_EQ(pc.output().size(), 1005u);
}

TEST(ConsoleOutputTest, PrintPairSkipsEmptyAndAbsentTexts) {
  ProgramMachine pc(true);
  PrintPair(nullptr, "\nsecond");
  PrintPair("\nfirst", "");
  PrintPair("\na", " b");
  EXPECT_EQ(pc.output(), "\nsecond\nfirst\na b");
}

TEST(ConsoleOutputTest, QuietPrintsNothingAtAll) {
  ProgramMachine pc(false);
  State().options.quiet = true;
  PrintMessage("\nhello");
  PrintPair("a", "b");
  // Quiet answers Yes and the boot prompt goes on, both without reading a key or writing anything.
  EXPECT_EQ(AskYesNo("\nReady to copy ", "HVDRVR.BIN"), 1);
  EXPECT_EQ(PromptBootDiskette(), 1);
  FlushConsole();
  EXPECT_EQ(pc.output(), "");
  EXPECT_EQ(pc.writes(), 0);
}

struct YesNoCase {
  const char* keys;
  int answer;
  const char* echo;
};

// Names each parameter case by its key list in test output.
void PrintTo(const YesNoCase& c, std::ostream* os) { *os << c.keys; }

class AskYesNoTest : public ::testing::TestWithParam<YesNoCase> {};

TEST_P(AskYesNoTest, AnswersByTheWholeKeyCode) {
  ProgramMachine pc(true);
  pc.keys(GetParam().keys);
  EXPECT_EQ(AskYesNo("\nReady to modify", " C:\\CONFIG.SYS"), GetParam().answer);
  EXPECT_EQ(pc.output(), std::string("\nReady to modify C:\\CONFIG.SYS? (Y/N)") + GetParam().echo);
  // Every key in the list must have been read: the ignored keys too, and none after the answer.
  EXPECT_FALSE(pc.keysLeft());
}

INSTANTIATE_TEST_SUITE_P(
    Keys, AskYesNoTest,
    ::testing::Values(YesNoCase{"y", 1, " Y"}, YesNoCase{"Y", 1, " Y"}, YesNoCase{"n", 0, " N"},
                      YesNoCase{"N", 0, " N"}, YesNoCase{"esc", -1, ""},
                      // x, Enter, F1, Alt-Y and Y on another key position change nothing
                      YesNoCase{"x,enter,f1,0x1500,0x2C59,n", 0, " N"},
                      YesNoCase{"0x3100,0x2D6E,enter,y", 1, " Y"}, YesNoCase{"f1,x,esc", -1, ""}));

TEST(AskYesNoAutomaticTest, UnconditionalAnswersYesWithoutAKey) {
  ProgramMachine pc(true);
  State().options.unconditional = true;
  EXPECT_EQ(AskYesNo("\nReady to copy ", "TROVA.OVL"), 1);
  // The answer is echoed as if Y had been pressed.
  EXPECT_EQ(pc.output(), "\nReady to copy TROVA.OVL? (Y/N) Y");
}

TEST(WaitKeyTest, ReturnsTheFullCodeOfAKeyAlreadyWaiting) {
  ProgramMachine pc(true);
  pc.keys("0x1500,esc");
  // The full key code comes back, scan code in the high byte.
  EXPECT_EQ(WaitKey(), 0x1500);
  EXPECT_EQ(WaitKey(), kKeyEsc);
}

TEST(DisketteTest, ProductPromptMovesAHardDiskProgramDirToA) {
  ProgramMachine pc(true);
  std::strcpy(State().programDir, "C:\\HV\\");
  pc.keys("x");
  EXPECT_EQ(PromptProductDiskette(), 1);
  // A program directory on a hard disk is replaced by A:\, and the prompt names drive A:.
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

TEST(DisketteTest, ProductPromptTakesAnEmptyProgramDirForAHardDisk) {
  ProgramMachine pc(true);
  State().options.quiet = true;
  EXPECT_EQ(PromptProductDiskette(), 1);
  // An empty program directory is treated like a hard disk's; quiet still rewrites it but prints
  // nothing.
  EXPECT_STREQ(State().programDir, "A:\\");
  EXPECT_EQ(pc.output(), "");
}

TEST(DisketteTest, BootPromptNamesTheTargetAndGoesOnAtAnyKeyButEsc) {
  ProgramMachine pc(true);
  State().options.targetDrive = 'B';
  std::strcpy(State().programDir, "C:\\HV\\");
  pc.keys("enter,esc");
  EXPECT_EQ(PromptBootDiskette(), 1);
  EXPECT_EQ(PromptBootDiskette(), -1);
  // The boot prompt names the target drive and leaves programDir untouched.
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
  // The target is a floppy when it is A or B. It is the program diskette only when programDir
  // starts with that same drive letter. An empty programDir never matches.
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
