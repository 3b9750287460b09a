// The fault sweep and the crash model over whole hvprep runs: a scenario is a
// tree of files under a temporary root and one command; every INT 21h call of
// its clean run is failed (or the process killed there) in turn, and the files
// the run guards are checked after each.
#pragma once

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

struct SweepScenario {
  std::string name;
  FileTree files;  // written under the root before every run
  std::vector<std::string> args;  // host options then the program's, paths relative to the root
  std::vector<GuardedFile> guarded;
  // Files whose loss changes the run's input by design (an optional file a
  // failed search takes as absent): the clean result without each is a
  // complete new result too.
  std::vector<std::string> optionalInputs;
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
SweepTally FaultSweep(const SweepScenario& scenario, const std::vector<std::string>& kinds,
                      const std::filesystem::path& root);
// Kills the run at each call in turn; the next mapping of the drives puts
// them back as they were, and the command then runs again to its end.
SweepTally CrashSweep(const SweepScenario& scenario, const std::filesystem::path& root);
// Stops the run at each call in turn with a signal that ends a run (SIGINT,
// SIGTERM, SIGHUP and SIGQUIT by turns): it exits 128+N with every drive as
// it was and nothing of hvprep's left.
SweepTally SignalSweep(const SweepScenario& scenario, const std::filesystem::path& root);

}  // namespace hv::test
