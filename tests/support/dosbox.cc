/*
 * Runs a test program under dosbox, headless and under timeout, so its output can be compared with
 * the virtual PC's. The program is copied into a scratch directory that is mounted as D:. A
 * generated config's autoexec mounts C: and each BIOS disk, appending every mount message to a log
 * on D:, then runs the program with its standard output sent to a file on D: and exits. Once the
 * child process ends, three things settle the outcome: its exit status, the number of "mounted as"
 * lines in that log, and whether the output file exists.
 */
#include "support/dosbox.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "machine/bios/disk.h"
#include "support/host_tree.h"
#include "support/temp_directory.h"

namespace hv::test {
namespace {

namespace fs = std::filesystem;

// This is kept as text because it goes both into timeout's arguments and into the error message.
constexpr const char* kTimeLimitSeconds = "60";
constexpr int kTimedOut = 124;  // timeout's status for a command it had to end
// 2880 KiB is 2,949,120 bytes; dosbox takes an image up to this size for a diskette.
constexpr uint64_t kLargestDisketteBytes = 2880 * 1024;
constexpr const char* kOutputName = "OUT.TXT";
constexpr const char* kMountLogName = "IMGMOUNT.TXT";

// PATH is split at ':' and empty entries are skipped. An unset PATH finds nothing.
bool OnPath(const std::string& command) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && access((dir + "/" + command).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// "imgmount 2 IMAGE -size 512,S,H,C -t hdd -fs none": dosbox's drive 2 is
// BIOS disk 80h, 3 is 81h.
bool ImgmountLine(const host::DiskMapping& disk, std::string& line, std::string& error) {
  if (disk.number != 0x80 && disk.number != 0x81) {
    error = "dosbox attaches only disks 80h and 81h";
    return false;
  }
  std::error_code failed;
  // The error_code form turns a missing image into error text instead of an exception.
  const uint64_t bytes = fs::file_size(disk.image, failed);
  if (failed) {
    error = "cannot read disk image " + disk.image + ": " + failed.message();
    return false;
  }
  if (bytes <= kLargestDisketteBytes) {
    error = "disk image " + disk.image + " is not larger than 2880 KiB: dosbox would take it for a diskette";
    return false;
  }
  machine::DiskGeometry geometry{uint16_t(disk.cylinders), uint8_t(disk.heads), uint8_t(disk.sectors)};
  // Zero cylinders means no geometry was given, so one is derived from the image size.
  if (disk.cylinders == 0) geometry = machine::TranslatedGeometry(bytes);
  // Disk 80h becomes dosbox drive 2 and 81h becomes drive 3. The -size order is bytes per sector,
  // sectors, heads, cylinders.
  line = "imgmount " + std::to_string(disk.number - 0x80 + 2) + " \"" + disk.image + "\" -size 512," +
         std::to_string(geometry.sectors) + "," + std::to_string(geometry.heads) + "," +
         std::to_string(geometry.cylinders) + " -t hdd -fs none";
  return true;
}

// "mount c DIR" for a directory. For an image, "imgmount c IMAGE -t floppy"
// (up to 2880 KiB) or "imgmount c IMAGE -size 512,S,H,C -t hdd", where dosbox
// takes the first partition.
std::string DriveCLine(const DosProgramSetup& setup) {
  const fs::path drive = fs::absolute(setup.driveC);
  // Anything that is not a regular file gets a plain mount, a directory or a missing path alike.
  if (!fs::is_regular_file(drive)) return "mount c \"" + drive.string() + "\"";
  const uint64_t bytes = fs::file_size(drive);
  if (bytes <= kLargestDisketteBytes) return "imgmount c \"" + drive.string() + "\" -t floppy";
  const machine::DiskGeometry geometry = machine::TranslatedGeometry(bytes);
  return "imgmount c \"" + drive.string() + "\" -size 512," + std::to_string(geometry.sectors) + "," +
         std::to_string(geometry.heads) + "," + std::to_string(geometry.cylinders) + " -t hdd";
}

bool WriteConfig(const fs::path& config, const fs::path& driveD, const std::string& program,
                 const DosProgramSetup& setup, std::string& error) {
  std::ostringstream text;
  // Sound, MIDI and the speaker are off and cycles run at max, so nothing needs a device and the
  // program runs fast.
  text << "[sdl]\nfullscreen=false\n[cpu]\ncore=normal\ncycles=max\n"
          "[mixer]\nnosound=true\n[speaker]\npcspeaker=false\n[midi]\nmpu401=none\nmididevice=none\n"
          "[autoexec]\n";
  text << "mount d \"" << driveD.string() << "\"\n";
  // ">>" appends every mount's message to one log, whose "mounted as" lines RunUnderDosbox counts.
  text << DriveCLine(setup) << " >> D:\\" << kMountLogName << "\n";
  for (const auto& disk : setup.disks) {
    std::string line;
    if (!ImgmountLine(disk, line, error)) return false;
    text << line << " >> D:\\" << kMountLogName << "\n";
  }
  // C: is made current before the program starts.
  text << "c:\n";
  // The program runs from D: by its full name. The command tail is appended as given, leading
  // blank included, and standard output goes to OUT.TXT on D:.
  text << "D:\\" << program << setup.commandTail << " > D:\\" << kOutputName << "\n";
  // Without exit, dosbox would stay open after autoexec.
  text << "exit\n";
  std::ofstream out(config);
  out << text.str();
  out.close();
  // The stream is checked after close, so a failure while flushing is caught too.
  if (!out) error = "cannot write " + config.string();
  return bool(out);
}

// timeout LIMIT dosbox -conf CONFIG, headless, with its own home and log.
int RunDosbox(const fs::path& config, const fs::path& home, const fs::path& log) {
  const pid_t child = fork();
  if (child == 0) {
    // The dummy SDL drivers let dosbox start with no display or sound device.
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    setenv("HOME", home.c_str(), 1);  // dosbox writes its settings there
    // dosbox's stdout and stderr both go to the log; stderr is redirected only when reopening
    // stdout worked.
    std::FILE* out = std::freopen(log.c_str(), "w", stdout);
    if (out != nullptr) dup2(fileno(stdout), STDERR_FILENO);
    std::freopen("/dev/null", "r", stdin);
    // timeout sends TERM after the limit and KILL 5 s later, and exits with 124 when it had to end
    // dosbox.
    execlp("timeout", "timeout", "-k", "5", kTimeLimitSeconds, "dosbox", "-conf", config.c_str(), "-exit",
           static_cast<char*>(nullptr));
    // This is reached only when exec failed. _exit skips the atexit handlers and stdio flushing
    // that the child shares with the parent's copy.
    _exit(127);
  }
  if (child < 0) return -1;
  int status = 0;
  if (waitpid(child, &status, 0) != child) return -1;
  // A child ended by a signal, like a fork or wait failure, gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t count = 0;
  // The search moves on by one character, so overlapping matches count: "aa" occurs twice in
  // "aaa".
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

}  // namespace

std::string DosboxUnavailable() {
  // An empty result means dosbox can be used.
  if (!OnPath("dosbox")) return "dosbox is not installed (Debian package dosbox)";
  if (!OnPath("timeout")) return "timeout (coreutils) is not on PATH";
  return "";
}

DosboxOutcome RunUnderDosbox(const std::string& hostPath, const DosProgramSetup& setup) {
  DosboxOutcome outcome;
  TempDirectory scratch("hvprep-dosbox");
  const fs::path driveD = scratch.path() / "d";
  const std::string& program = setup.programName;
  std::error_code failed;
  fs::create_directory(driveD, failed);
  // The copy is tried only if the directory was made, so both failures share one error path.
  if (!failed) fs::copy_file(hostPath, driveD / program, failed);
  if (failed) {
    outcome.error = "cannot copy " + hostPath + ": " + failed.message();
    return outcome;
  }
  const fs::path config = scratch.path() / "dosbox.conf";
  if (!WriteConfig(config, driveD, program, setup, outcome.error)) return outcome;

  const fs::path log = scratch.path() / "dosbox.log";
  // The scratch directory doubles as dosbox's HOME, so its settings stay out of the user's.
  const int status = RunDosbox(config, scratch.path(), log);
  // The mount log is read before the status checks so that any error below can quote it.
  const std::string mountLog = ReadHostFile(driveD / kMountLogName);
  if (status == kTimedOut) {
    outcome.error = std::string("dosbox did not finish within ") + kTimeLimitSeconds + " s";
  } else if (status != 0) {
    outcome.error = "dosbox ended with status " + std::to_string(status) + ":\n" + ReadHostFile(log);
  } else if (Count(mountLog, "mounted as") != setup.disks.size() + 1) {
    outcome.error = "dosbox did not attach every disk: " + mountLog;
  } else if (!fs::exists(driveD / kOutputName)) {
    outcome.error = "the program left no output; disks: " + mountLog;
  } else {
    outcome.ran = true;
    outcome.output = ReadHostFile(driveD / kOutputName);
  }
  return outcome;
}

}  // namespace hv::test
