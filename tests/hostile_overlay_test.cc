// The overlay is code from a file, run in the machine's sandbox: an overlay
// that faults, loops, overruns its stack or reaches for ports and far memory
// ends the run with "hvprep: ..." and exit 70 (or is simply inert), and the
// files are the old ones or complete new ones. Under a terminal, the
// terminal comes back as it was.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>

#include "machine/hostdir/host_directory.h"
#include "support/host_tree.h"
#include "support/hvprep_run.h"
#include "support/temp_directory.h"

namespace hv {
namespace {

namespace fs = std::filesystem;

const std::string kOldConfig = "FILES=20\r\nDEVICE=C:\\DOS\\HIMEM.SYS\r\n";
const std::string kNewConfig = "BUFFERS=25\r\nFILES=20\r\nDEVICE=C:\\DOS\\HIMEM.SYS\r\nDEVICE=HVDRVR.BIN\r\n";

// What the overlay's start and stop entries do (see tests/asm/hostile_overlay.asm).
enum Mode : char { kBehave = 0, kInvalidOpcode, kLoop, kRunawayStack, kPorts, kFarMemory, kWildJump };

class HostileOverlay {
 public:
  HostileOverlay(const std::string& name, Mode start, Mode stop)
      : root_(test::ScratchPath("hvprep_hostile_" + name)) {
    fs::remove_all(root_);
    fs::create_directories(root_ / "a");
    fs::create_directories(root_ / "c");
    std::string overlay = test::ReadHostFile(fs::path(HVPREP_TEST_ASM_DIR) / "hostile_overlay.bin");
    overlay[0x80] = start;  // image offsets 40h and 41h behind the 64-byte header
    overlay[0x81] = stop;
    std::ofstream(root_ / "a" / "TROVA.OVL", std::ios::binary) << overlay;
    fs::copy_file(fs::path(HVPREP_BUILD_PRODUCT_DIR) / "HVDRVR.BIN", root_ / "a" / "HVDRVR.BIN");
    std::ofstream(root_ / "a" / "HVPREP.QTX", std::ios::binary) << "HIMEM.SYS\r\n";
    std::ofstream(root_ / "c" / "CONFIG.SYS", std::ios::binary) << kOldConfig;
  }
  ~HostileOverlay() { fs::remove_all(root_); }

  std::vector<std::string> Args(bool withKeys) const {
    std::vector<std::string> args{"--drive", "A=" + (root_ / "a").string(), "--drive",
                                  "C=" + (root_ / "c").string()};
    if (withKeys) args.insert(args.end(), {"--keys", "y,y,y,y,y,y"});
    args.insert(args.end(), {"--", "/U"});
    return args;
  }
  const fs::path& root() const { return root_; }

  // CONFIG.SYS is the old file or the complete new one, the backup (if any)
  // the old file, and no temporary is left.
  void ExpectFilesWhole() const {
    const std::string config = test::ReadHostFile(root_ / "c" / "CONFIG.SYS");
    EXPECT_TRUE(config == kOldConfig || config == kNewConfig) << config;
    if (fs::exists(root_ / "c" / "CONFIG.BAK")) {
      EXPECT_EQ(test::ReadHostFile(root_ / "c" / "CONFIG.BAK"), kOldConfig);
    }
    for (const auto& entry : fs::recursive_directory_iterator(root_)) {
      EXPECT_NE(entry.path().filename().string().rfind(machine::HostDirectory::kTempPrefix, 0), 0u)
          << entry.path();
    }
  }

 private:
  fs::path root_;
};

struct HostileCase {
  const char* name;
  Mode start;
  Mode stop;
  int status;
  const char* message;  // what stderr starts with; "" for a clean run
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class HostileOverlayTest : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileOverlayTest, EndsWithAMessageAndWholeFiles) {
  const HostileCase& c = GetParam();
  HostileOverlay overlay(c.name, c.start, c.stop);
  // The instruction budget ends a runaway overlay; the 30-second limit only
  // catches a hang.
  const test::HvprepResult r = test::RunHvprepCommand(overlay.Args(true), overlay.root().string(), 30);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << r.err;
  if (c.status == 70) {
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
  }
  overlay.ExpectFilesWhole();
}

INSTANTIATE_TEST_SUITE_P(
    Overlays, HostileOverlayTest,
    ::testing::Values(
        HostileCase{"Behaves", kBehave, kBehave, 3, ""},
        HostileCase{"InvalidOpcodeAtStart", kInvalidOpcode, kBehave, 70, "hvprep: guest code failed: invalid opcode"},
        HostileCase{"LoopAtStart", kLoop, kBehave, 70, "hvprep: guest code ran past its budget"},
        HostileCase{"RunawayStackAtStart", kRunawayStack, kBehave, 70, "hvprep: guest code"},
        HostileCase{"FarMemoryAtStart", kFarMemory, kBehave, 70, "hvprep: guest code failed: general protection"},
        HostileCase{"WildJumpAtStart", kWildJump, kBehave, 70, "hvprep: guest code"},
        // I/O ports are closed to guest code: reads and writes do nothing.
        HostileCase{"PortsAreInert", kPorts, kBehave, 3, ""},
        HostileCase{"InvalidOpcodeAtStop", kBehave, kInvalidOpcode, 70, "hvprep: guest code failed: invalid opcode"},
        HostileCase{"LoopAtStop", kBehave, kLoop, 70, "hvprep: guest code ran past its budget"},
        HostileCase{"RunawayStackAtStop", kBehave, kRunawayStack, 70, "hvprep: guest code"}),
    [](const auto& info) { return std::string(info.param.name); });

// Reads until text appears or thirty seconds pass (a sanitized build on a loaded machine is slow).
std::string ReadUntil(int fd, const std::string& text) {
  std::string seen;
  while (seen.find(text) == std::string::npos) {
    struct pollfd p {fd, POLLIN, 0};
    if (poll(&p, 1, 30000) <= 0) break;
    char buf[256];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, size_t(n));
  }
  return seen;
}

// Keys from a terminal put it in raw mode; an overlay that loops when it is
// stopped at the end must not leave it so.
TEST(HostileOverlayTerminalTest, TerminalIsRestoredAfterAGuestFailure) {
  HostileOverlay overlay("Terminal", kBehave, kLoop);
  // The host's message goes to a pipe: what the terminal still holds when
  // the process is gone may be lost to the reader.
  int err[2];
  ASSERT_EQ(pipe(err), 0);
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(err[1], STDERR_FILENO);
    close(err[0]);
    if (chdir(overlay.root().c_str()) != 0) _exit(127);
    std::vector<std::string> args = overlay.Args(false);
    std::vector<char*> argv{const_cast<char*>(HVPREP_BINARY)};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(HVPREP_BINARY, argv.data());
    _exit(127);
  }
  struct termios during;
  const std::string question = ReadUntil(master, "(Y/N)");
  ASSERT_NE(question.find("(Y/N)"), std::string::npos) << question;
  ASSERT_EQ(tcgetattr(master, &during), 0);
  EXPECT_EQ(during.c_lflag & ICANON, 0u);
  close(err[1]);
  // Yes to this question and the installer's that follow.
  ASSERT_EQ(write(master, "yyyyyy", 6), 6);
  const std::string message = ReadUntil(err[0], "\n");
  close(err[0]);
  if (message.empty()) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 70);
  EXPECT_EQ(message.rfind("hvprep: guest code ran past its budget", 0), 0u) << message;
  struct termios after;
  ASSERT_EQ(tcgetattr(master, &after), 0);
  EXPECT_EQ(after.c_lflag & (ICANON | ECHO | ISIG), tcflag_t(ICANON | ECHO | ISIG));
  close(master);
  overlay.ExpectFilesWhole();
}

}  // namespace
}  // namespace hv
