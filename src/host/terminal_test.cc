#include "host/terminal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "host/run_signals.h"
#include "machine/machine.h"
#include "support/pty_process.h"

namespace hv::host {
namespace {

using test::PtyProcess;

TEST(TerminalKeysTest, BytesDecodeToBiosKeyCodes) {
  const struct {
    std::string bytes;
    uint16_t code;
    size_t used;
  } cases[] = {
      {"y", 0x1579, 1},        {"Y", 0x1559, 1},       {"n", 0x316E, 1},        {"\r", 0x1C0D, 1},
      {"\n", 0x1C0D, 1},       {" ", 0x3920, 1},       {"\x1bOP", 0x3B00, 3},   {"\x1b[21~", 0x4400, 5},
      {"\x1b[24~", 0x8600, 5}, {"\x1b[A", 0x4800, 3},  {"\x1b", 0x011B, 1},     {"yn", 0x1579, 1},
      {"\x1b[24;2~", 0x8800, 7},
      // Alt and a letter or digit, which a terminal sends as Esc and the key
      {"\x1by", 0x1500, 2},    {"\x1bY", 0x1500, 2},   {"\x1bn", 0x3100, 2},    {"\x1b" "1", 0x7800, 2},
      // Esc before Esc, a blank or a control key is Esc, and the key after it its own
      {"\x1b\x1b", 0x011B, 1}, {"\x1b\r", 0x011B, 1},  {"\x1b ", 0x011B, 1},
  };
  for (const auto& c : cases) {
    const DecodedKey key = DecodeTerminalKey(c.bytes, false);
    ASSERT_TRUE(key.code) << c.bytes;
    EXPECT_EQ(*key.code, c.code) << c.bytes;
    EXPECT_EQ(key.used, c.used) << c.bytes;
  }
}

TEST(TerminalKeysTest, StartOfASequenceWaitsForMore) {
  EXPECT_EQ(DecodeTerminalKey("\x1b", true).used, 0u);
  EXPECT_EQ(DecodeTerminalKey("\x1b[2", true).used, 0u);
  // A sequence nobody knows is swallowed, not typed as keys; so is an Alt key without a BIOS code.
  for (const std::string bytes : {"\x1b[Z", "\x1b,"}) {
    const DecodedKey unknown = DecodeTerminalKey(bytes, false);
    EXPECT_FALSE(unknown.code) << bytes;
    EXPECT_EQ(unknown.used, bytes.size()) << bytes;
  }
}

void EchoKeyCodes() {
  auto keys = OpenTerminalKeys();
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    const auto code = keys->poll(true);
    if (!code) return;
    std::printf("<%04X>", *code);
    std::fflush(stdout);
    if (*code == 0x1071) return;  // q
  }
}

TEST(TerminalKeysTest, KeysTypedOnTheTerminalArriveAsBiosCodes) {
  PtyProcess child(EchoKeyCodes);
  child.readUntil("ready");
  child.type("Y");
  child.type("\x1bOP");
  child.type("\x1b");
  EXPECT_NE(child.readUntil("<011B>").find("<1559><3B00><011B>"), std::string::npos);
  child.type("\x1by");  // Alt+Y
  child.type("\rq");
  EXPECT_NE(child.readUntil("<1071>").find("<1500><1C0D><1071>"), std::string::npos);
}

TEST(TerminalKeysTest, AnEndlessSequenceIsDroppedAndTheKeysAfterItCount) {
  PtyProcess child(EchoKeyCodes);
  child.readUntil("ready");
  // 200 KB of parameter bytes: dropped as they come, none of them a key.
  child.type("\x1b[" + std::string(200 * 1024, '7') + "~y");
  child.type("q");
  const std::string seen = child.readUntil("<1071>");
  ASSERT_NE(seen.find('<'), std::string::npos);
  EXPECT_EQ(seen.substr(seen.find('<')), "<1579><1071>");
}

// What the program does at a question: polls (INT 16h 01h) until a key is
// waiting, then reads it (INT 16h 00h).
void AnswerQuestions() {
  auto keys = OpenTerminalKeys();
  for (;;) {
    std::printf("?");
    std::fflush(stdout);
    std::optional<uint16_t> key;
    while (!(key = keys->poll(false))) {
    }
    std::printf("<%04X>", *key);
    std::fflush(stdout);
    if (*key == 0x1071) return;  // q
  }
}

// A lone Esc is taken at once, whenever in the polling it comes; a miss
// would wait for the next key, which never comes.
TEST(TerminalKeysTest, ALoneEscIsTakenEveryTime) {
  constexpr int kQuestions = 40;
  PtyProcess child(AnswerQuestions);
  child.readUntil("?");
  int taken = 0;
  for (int i = 0; i < kQuestions; ++i) {
    child.type("\x1b");
    if (child.readUntil("<011B>?").find("<011B>?") == std::string::npos) break;
    ++taken;
  }
  EXPECT_EQ(taken, kQuestions);
  child.type("q");
}

// A key wait in a run: a signal that ends the run wakes it, the run stops,
// and the terminal is put back before the process exits as the run says.
void WaitForeverInARun() {
  CatchRunSignals();
  auto keys = OpenTerminalKeys();
  std::printf("raw\n");
  std::fflush(stdout);
  try {
    for (;;) keys->poll(true);
  } catch (const machine::MachineStop& stop) {
    RestoreTerminal();
    std::exit(stop.exitCode);
  }
}

TEST(TerminalKeysTest, CtrlCAndCtrlBackslashEndTheRunAndRestoreTheTerminal) {
  for (const auto& [key, sig] : {std::pair{"\x03", SIGINT}, std::pair{"\x1c", SIGQUIT}}) {
    SCOPED_TRACE(sig);
    PtyProcess child(WaitForeverInARun);
    child.readUntil("raw");
    struct termios raw;
    ASSERT_EQ(tcgetattr(child.master(), &raw), 0);
    EXPECT_EQ(raw.c_lflag & (ICANON | ECHO), 0u);
    child.type(key);
    const int status = child.wait();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 128 + sig);
    struct termios after;
    ASSERT_EQ(tcgetattr(child.master(), &after), 0);
    // A new pseudo-terminal starts with line editing, echo and signals on.
    EXPECT_EQ(after.c_lflag & (ICANON | ECHO | ISIG), tcflag_t(ICANON | ECHO | ISIG));
  }
}

// A shell's part in job control, as far as Ctrl-Z and fg go: the job runs in
// a process group of its own in the foreground; when it stops, the shell
// takes the terminal back, says how it found it, and brings the job back.
void ShellWithOneJob() {
  signal(SIGTTOU, SIG_IGN);
  int go[2];
  if (pipe(go) != 0) return;
  const pid_t job = fork();
  if (job == 0) {
    signal(SIGTTOU, SIG_DFL);
    setpgid(0, 0);
    char c;
    if (read(go[0], &c, 1) != 1) _exit(1);  // until it has the terminal
    EchoKeyCodes();
    _exit(0);
  }
  setpgid(job, job);
  tcsetpgrp(STDIN_FILENO, job);
  if (write(go[1], "g", 1) != 1) return;
  int status = 0;
  waitpid(job, &status, WUNTRACED);
  if (!WIFSTOPPED(status)) return;
  tcsetpgrp(STDIN_FILENO, getpgrp());
  struct termios state;
  tcgetattr(STDIN_FILENO, &state);
  std::printf("stopped, %s.\n", (state.c_lflag & (ICANON | ECHO)) == (ICANON | ECHO) ? "restored" : "still raw");
  std::fflush(stdout);
  tcsetpgrp(STDIN_FILENO, job);
  kill(-job, SIGCONT);
  waitpid(job, &status, 0);
}

TEST(TerminalKeysTest, CtrlZGivesTheShellItsTerminalAndFgMakesItRawAgain) {
  PtyProcess shell(ShellWithOneJob);
  shell.readUntil("ready");
  shell.type("y");
  EXPECT_NE(shell.readUntil("<1579>").find("<1579>"), std::string::npos);
  shell.type("\x1a");  // Ctrl-Z
  EXPECT_NE(shell.readUntil(".").find("stopped, restored."), std::string::npos);
  // Back in the foreground a key counts without Enter.
  shell.type("n");
  EXPECT_NE(shell.readUntil("<316E>").find("<316E>"), std::string::npos);
  shell.type("q");
  EXPECT_NE(shell.readUntil("<1071>").find("<1071>"), std::string::npos);
}

}  // namespace
}  // namespace hv::host
