// The fault sweep and the crash model over whole hvprep runs: a scenario is a
// tree of files under a temporary root and one command, its drives host
// directories or FAT volumes of disk images (support/sweep_images.h); every
// INT 21h call of its clean run is failed (or the process killed there) in
// turn, and the files the run guards are checked after each. On images the
// process is also killed before each write to an image, and the power cut at
// each sync.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace hv::test {

// Path (relative to the root, '/'-separated) to content.
using FileTree = std::map<std::string, std::string>;

// A file the run must not lose: its previous copy is kept as the file or as
// its backup, and the file is the previous copy or the complete new one. A
// removed file is either still there unchanged or gone.
struct GuardedFile {
  std::string path;
  std::string backup;  // "" when the run keeps none
  bool removed = false;
};

// A drive of a scenario kept in a FAT volume of a disk image instead of a
// host directory: the files under dir are the volume's.
struct ImageDrive {
  std::string dir;
  std::string image;       // its file under the root
  unsigned partition = 0;  // 0: a diskette image, the volume fills it
  uint64_t offset = 0;     // the volume's byte range in the image
  uint64_t length = 0;
};

struct SweepScenario {
  std::string name;
  FileTree files;  // written under the root before every run
  std::vector<std::string> args;  // host options then the program's, paths relative to the root
  std::vector<GuardedFile> guarded;
  // Files whose loss changes the run's input by design (an optional file a
  // failed search takes as absent): the clean result without each is a
  // complete new result too.
  std::vector<std::string> optionalInputs;
  // The drives on images; none: every drive is a host directory.
  std::vector<ImageDrive> images = {};
  // Whether images keep a run journal (--no-image-journal when not).
  bool journal = true;
};

// Directory beside the drives that no run may touch.
inline constexpr const char* kOutsideDir = "outside";

struct SweepTally {
  int tried = 0;
  int held = 0;
  std::vector<std::string> failures;  // one line per fault point that did not hold
};

// Sets the scenario up under root (emptied first) and returns the tree.
FileTree PlantScenario(const SweepScenario& scenario, const std::filesystem::path& root);
// Every regular file under root.
FileTree ReadTree(const std::filesystem::path& root);
// Where root's drive scenarios run: in memory (where a sync costs nothing)
// when it keeps user extended attributes, else in the temporary directory.
std::filesystem::path SweepRoot(const std::string& name);

// Fails each call of the clean run in turn with each kind that call can meet:
// DOS errors where the function has an error return, short-write on writes.
// every: only each every-th call (a sanitized run is several times slower).
SweepTally FaultSweep(const SweepScenario& scenario, const std::vector<std::string>& kinds,
                      const std::filesystem::path& root, uint64_t every = 1);
// Where the crash model kills a run: at a DOS call, before a write to an
// image, or by a power cut at a sync of an image (once dropping every write
// since the sync before it, then once keeping each of them), and once more
// after the run's end, where the run must be there whole.
enum class CrashPoint { kDosCall, kImageWrite, kImageSync };
// Kills the run at each point in turn. What it leaves holds the guarded
// files whole; the next mapping of the drives puts them back as they were
// (on images without a journal, fsck.fat -a mends what the order of the
// writes left instead); and the command then runs again to its end.
// every: as for FaultSweep.
SweepTally CrashSweep(const SweepScenario& scenario, const std::filesystem::path& root,
                      CrashPoint point = CrashPoint::kDosCall, uint64_t every = 1);
// Stops the run at each call in turn with a signal that ends a run (SIGINT,
// SIGTERM, SIGHUP and SIGQUIT by turns): it exits 128+N with every drive as
// it was and nothing of hvprep's left.
SweepTally SignalSweep(const SweepScenario& scenario, const std::filesystem::path& root);

}  // namespace hv::test
