/*
 * Runs the console routines on a test machine whose standard output is either a terminal or
 * redirected, and checks the bytes written and the number of write calls. ConsoleMachine points
 * the console's switches at the two globals below. A test that sets one of them after construction
 * therefore changes the console's behaviour at once.
 */
#include "doslib/console.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "support/program_machine.h"

namespace hv {
namespace {

// The switches the console follows in these tests, both off at the start
// of each machine.
bool quiet = false;
bool answerYes = false;

// A program machine whose console follows the switches above.
class ConsoleMachine : public test::ProgramMachine {
 public:
  // Clearing the globals before ResetConsole keeps a switch set by an earlier test from carrying
  // into this one.
  explicit ConsoleMachine(bool outputIsTerminal = false) : test::ProgramMachine(outputIsTerminal) {
    quiet = answerYes = false;
    ResetConsole({&quiet, &answerYes});
  }
};

// The 6 bytes of the first text stay in the buffer. After 506 x's the buffer holds 512, so the
// next byte forces one write, and the last 94 go out only at FlushConsole. A second flush with
// nothing pending makes no write.
TEST(ConsoleOutputTest, RedirectedOutputGoesOutInBlocksOf512AndAtTheFlush) {
  ConsoleMachine pc(/*outputIsTerminal=*/false);
  const std::string text(600, 'x');
  PrintMessage("\nfirst");
  EXPECT_EQ(pc.writes(), 0);
  PrintMessage(text.c_str());
  EXPECT_EQ(pc.writes(), 1);
  EXPECT_EQ(pc.output().size(), 512u);
  FlushConsole();
  EXPECT_EQ(pc.writes(), 2);
  EXPECT_EQ(pc.output(), "\nfirst" + text);
  FlushConsole();
  EXPECT_EQ(pc.writes(), 2);
}

// WaitKey flushes the question before the first key is read; the echoed answer stays in the buffer
// until the flush below.
TEST(ConsoleOutputTest, RedirectedOutputIsOutBeforeTheProgramWaitsForAKey) {
  ConsoleMachine pc(/*outputIsTerminal=*/false);
  pc.keys("x,n");
  EXPECT_EQ(AskYesNo("\nReady to modify", " C:\\CONFIG.SYS"), 0);
  EXPECT_EQ(pc.output(), "\nReady to modify C:\\CONFIG.SYS? (Y/N)");
  EXPECT_EQ(pc.writes(), 1);  // the ignored key finds nothing new to write
  FlushConsole();
  EXPECT_EQ(pc.output(), "\nReady to modify C:\\CONFIG.SYS? (Y/N) N");
}

// The 1000 z's still arrive whole: a full buffer is written midway and the rest at once, giving 5
// + 1000 bytes.
TEST(ConsoleOutputTest, ConsoleOutputIsOnTheScreenAtOnceAndUnchanged) {
  ConsoleMachine pc(/*outputIsTerminal=*/true);
  PrintMessage("\rabc\n");
  EXPECT_EQ(pc.output(), "\rabc\n");
  PrintMessage("");
  PrintMessage(std::string(1000, 'z').c_str());
  EXPECT_EQ(pc.output().size(), 1005u);
}

TEST(ConsoleOutputTest, PrintPairSkipsEmptyAndAbsentTexts) {
  ConsoleMachine pc(true);
  PrintPair(nullptr, "\nsecond");
  PrintPair("\nfirst", "");
  PrintPair("\na", " b");
  EXPECT_EQ(pc.output(), "\nsecond\nfirst\na b");
}

// Quiet makes PrintMessage return before anything is buffered, and makes AskYesNo answer Yes
// without reading a key.
TEST(ConsoleOutputTest, QuietPrintsNothingAtAll) {
  ConsoleMachine pc(false);
  quiet = true;
  PrintMessage("\nhello");
  PrintPair("a", "b");
  EXPECT_EQ(AskYesNo("\nReady to copy ", "HVDRVR.BIN"), 1);
  FlushConsole();
  EXPECT_EQ(pc.output(), "");
  EXPECT_EQ(pc.writes(), 0);
}

struct YesNoCase {
  const char* keys;
  int answer;
  const char* echo;
};

void PrintTo(const YesNoCase& c, std::ostream* os) { *os << c.keys; }

class AskYesNoTest : public ::testing::TestWithParam<YesNoCase> {};

// Keys match by their whole 16-bit code, so 0x1500 and 0x2C59 are ignored. keysLeft being false
// shows that AskYesNo stops reading at the deciding key.
TEST_P(AskYesNoTest, AnswersByTheWholeKeyCode) {
  ConsoleMachine pc(true);
  pc.keys(GetParam().keys);
  EXPECT_EQ(AskYesNo("\nReady to modify", " C:\\CONFIG.SYS"), GetParam().answer);
  EXPECT_EQ(pc.output(), std::string("\nReady to modify C:\\CONFIG.SYS? (Y/N)") + GetParam().echo);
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
  ConsoleMachine pc(true);
  answerYes = true;
  EXPECT_EQ(AskYesNo("\nReady to copy ", "TROVA.OVL"), 1);
  EXPECT_EQ(pc.output(), "\nReady to copy TROVA.OVL? (Y/N) Y");
}

// WaitKey returns AX of the BIOS read call, with the scan code and the character together.
TEST(WaitKeyTest, ReturnsTheFullCodeOfAKeyAlreadyWaiting) {
  ConsoleMachine pc(true);
  pc.keys("0x1500,esc");
  EXPECT_EQ(WaitKey(), 0x1500);
  EXPECT_EQ(WaitKey(), kKeyEsc);
}

}  // namespace
}  // namespace hv
