#include "host/terminal.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace hv::host {
namespace {

TEST(TerminalKeysTest, BytesDecodeToBiosKeyCodes) {
  const struct {
    std::string bytes;
    uint16_t code;
    size_t used;
  } cases[] = {
      {"y", 0x1579, 1},     {"Y", 0x1559, 1},      {"n", 0x316E, 1},       {"\r", 0x1C0D, 1},
      {"\n", 0x1C0D, 1},    {" ", 0x3920, 1},      {"\x1bOP", 0x3B00, 3},  {"\x1b[21~", 0x4400, 5},
      {"\x1b[24~", 0x8600, 5}, {"\x1b[A", 0x4800, 3}, {"\x1b", 0x011B, 1},   {"yn", 0x1579, 1},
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
  // A sequence nobody knows is swallowed, not typed as keys.
  const DecodedKey unknown = DecodeTerminalKey("\x1b[Z", false);
  EXPECT_FALSE(unknown.code);
  EXPECT_EQ(unknown.used, 3u);
}

// Runs the terminal key source in a child on a pseudo-terminal.
class PtyChild {
 public:
  explicit PtyChild(void (*body)()) {
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      body();
      _exit(0);
    }
  }
  ~PtyChild() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }
  void type(const std::string& bytes) { ASSERT_EQ(write(master_, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
  // Reads until text appears or ten seconds pass (a loaded machine is slow to start a child).
  std::string readUntil(const std::string& text) {
    std::string seen;
    while (seen.find(text) == std::string::npos) {
      struct pollfd p {master_, POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0) break;
      char buf[256];
      const ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, size_t(n));
    }
    return seen;
  }
  int wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }
  int master() const { return master_; }

 private:
  int master_ = -1;
  pid_t pid_ = -1;
};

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
  PtyChild child(EchoKeyCodes);
  child.readUntil("ready");
  child.type("Y");
  child.type("\x1bOP");
  child.type("\x1b");
  EXPECT_NE(child.readUntil("<011B>").find("<1559><3B00><011B>"), std::string::npos);
  child.type("\rq");
  EXPECT_NE(child.readUntil("<1071>").find("<1C0D><1071>"), std::string::npos);
}

void WaitForever() {
  auto keys = OpenTerminalKeys();
  std::printf("raw\n");
  std::fflush(stdout);
  for (;;) keys->poll(true);
}

TEST(TerminalKeysTest, CtrlCEndsTheProgramAndRestoresTheTerminal) {
  PtyChild child(WaitForever);
  child.readUntil("raw");
  struct termios raw;
  ASSERT_EQ(tcgetattr(child.master(), &raw), 0);
  EXPECT_EQ(raw.c_lflag & (ICANON | ECHO), 0u);
  child.type("\x03");
  const int status = child.wait();
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGINT);
  struct termios after;
  ASSERT_EQ(tcgetattr(child.master(), &after), 0);
  // A new pseudo-terminal starts with line editing, echo and signals on.
  EXPECT_EQ(after.c_lflag & (ICANON | ECHO | ISIG), tcflag_t(ICANON | ECHO | ISIG));
}

}  // namespace
}  // namespace hv::host
