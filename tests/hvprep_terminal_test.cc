// The hvprep command at a terminal: keys typed on a pseudo-terminal, and
// what the terminal is given to show.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/pty_process.h"

namespace hv {
namespace {

namespace fs = std::filesystem;
using test::PtyProcess;

const std::string kQuestion = "\r\nReady to modify C:\\CONFIG.SYS? (Y/N)";

// Drive C: holds a CONFIG.SYS that the program asks to modify; A: is the product.
class HvprepTerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(::testing::TempDir()) / ("hvprep_terminal_" + std::to_string(getpid()));
    fs::remove_all(root_);
    for (const char* d : {"c", "boot"}) fs::create_directories(root_ / d);
    std::ofstream(root_ / "c" / "CONFIG.SYS", std::ios::binary) << "FILES=30\r\n";
  }
  void TearDown() override { fs::remove_all(root_); }

  std::vector<std::string> args(std::vector<std::string> more) const {
    std::vector<std::string> all = {"--drive", "C=" + (root_ / "c").string()};
    all.insert(all.end(), more.begin(), more.end());
    return all;
  }
  std::string dir(const char* name) const { return (root_ / name).string(); }

  fs::path root_;
};

bool EndedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

// Esc at the question ends the run at once, every time, and nothing follows
// the line feed that ends the question's line.
TEST_F(HvprepTerminalTest, ALoneEscAtAQuestionEndsTheRunEveryTime) {
  constexpr int kRuns = 10;
  int ended = 0;
  for (int run = 0; run < kRuns; ++run) {
    PtyProcess hvprep(args({"--", "/X"}), root_.string());
    hvprep.readUntil("? (Y/N)");
    hvprep.type("\x1b");
    const std::string rest = hvprep.readToEnd();
    if (EndedWith(hvprep.wait(), 0) && rest == "\r\n") ++ended;
  }
  EXPECT_EQ(ended, kRuns);
}

TEST_F(HvprepTerminalTest, AltYIsAKeyOfItsOwnThatTheQuestionIgnores) {
  PtyProcess hvprep(args({"--", "/X"}), root_.string());
  hvprep.readUntil("? (Y/N)");
  hvprep.type("\x1by");
  hvprep.type("n");
  const std::string rest = hvprep.readToEnd();
  EXPECT_EQ(rest.substr(0, 4), " N\r\n");
  EXPECT_TRUE(EndedWith(hvprep.wait(), 2));
}

// On 30 columns the answered question takes two lines: the program's wipe
// of its row (a return, 78 blanks, a return) goes up to the row's first line
// and erases it, instead of wrapping blanks over the screen.
TEST_F(HvprepTerminalTest, TheScreenIs80ColumnsOnANarrowTerminalAndEndsWithALineFeed) {
  PtyProcess hvprep(args({"--keys", "y", "--", "/X"}), root_.string(), 30);
  const std::string shown = hvprep.readToEnd();
  EXPECT_TRUE(EndedWith(hvprep.wait(), 3));
  EXPECT_NE(shown.find(kQuestion + " Y\r\x1b[1A\x1b[JModifying C:\\CONFIG.SYS... done\r\n"), std::string::npos)
      << shown;
  EXPECT_EQ(shown.find("   "), std::string::npos);
  const std::string last = "pressing CTRL-ALT-DEL.\r\n";
  ASSERT_GE(shown.size(), last.size());
  EXPECT_EQ(shown.substr(shown.size() - last.size()), last);
}

// Redirected output keeps its bytes, and what the program wrote is out
// before it waits for a key, though the program buffers it.
TEST_F(HvprepTerminalTest, PipedOutputIsOutBeforeAKeyIsWaitedFor) {
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  PtyProcess hvprep(args({"--", "/X"}), root_.string(), 80, pipeFds[1]);
  close(pipeFds[1]);
  std::string piped;
  while (piped.find("? (Y/N)") == std::string::npos) {
    struct pollfd p {pipeFds[0], POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) break;
    char buf[512];
    const ssize_t n = read(pipeFds[0], buf, sizeof buf);
    if (n <= 0) break;
    piped.append(buf, size_t(n));
  }
  const std::string question = "Ready to modify C:\\CONFIG.SYS? (Y/N)";
  ASSERT_GE(piped.size(), question.size());
  EXPECT_EQ(piped.substr(piped.size() - question.size()), question);
  hvprep.type("y");
  hvprep.readToEnd();
  EXPECT_TRUE(EndedWith(hvprep.wait(), 3));
  char buf[4096];
  for (ssize_t n; (n = read(pipeFds[0], buf, sizeof buf)) > 0;) piped.append(buf, size_t(n));
  close(pipeFds[0]);
  EXPECT_NE(piped.find("? (Y/N) Y\r" + std::string(78, ' ') + "\rModifying C:\\CONFIG.SYS... done"),
            std::string::npos);
  EXPECT_EQ(piped.back(), '.');  // no line feed added
}

// F12 at a diskette prompt puts the next diskette in A: and says so on a
// line of its own; the prompt goes on waiting for its key.
TEST_F(HvprepTerminalTest, F12SwapsTheDisketteAndSaysWhichIsIn) {
  PtyProcess hvprep({"--drive", "A=" + std::string(HVPREP_BUILD_PRODUCT_DIR), "--drive", "A=" + dir("boot"),
                     "--write-protect", "A", "--", "A:", "/X"},
                    root_.string());
  hvprep.readUntil("(ESC aborts)");
  hvprep.type("\x1b[24~");
  EXPECT_EQ(hvprep.readUntil("(diskette 2 of 2)\r\n"),
            "\r\nhvprep: drive A: now holds " + dir("boot") + " (diskette 2 of 2)\r\n");
  hvprep.type("\x1b");
  EXPECT_EQ(hvprep.readToEnd(), "");
  EXPECT_TRUE(EndedWith(hvprep.wait(), 0));
}

// On a terminal the host says what the machine is before the program starts,
// unless the program is to be quiet.
TEST_F(HvprepTerminalTest, TheMachineIsSaidBeforeTheProgramStartsUnlessQuiet) {
  PtyProcess said(args({"--keys", "n", "--", "/X"}), root_.string());
  const std::string shown = said.readToEnd();
  EXPECT_TRUE(EndedWith(said.wait(), 2));
  EXPECT_EQ(shown.find("hvprep: drive A: diskette "), 0u) << shown;
  EXPECT_NE(shown.find(", write-protected\r\nhvprep: drive C: " + dir("c") + "\r\n\r\nHVPREP  "), std::string::npos)
      << shown;
  PtyProcess quiet(args({"--yes", "--", "/X", "/Q"}), root_.string());
  EXPECT_EQ(quiet.readToEnd(), "");
  EXPECT_TRUE(EndedWith(quiet.wait(), 3));
}

}  // namespace
}  // namespace hv
