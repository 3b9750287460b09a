/*
 * Drives hvprep through faults planted at each DOS call, image write or image sync of a clean run,
 * and judges what each faulted run leaves. Every sweep starts with RunClean. It plants the
 * scenario under root and runs once with call counting, reading the call list, the image write and
 * sync counts and the writes between syncs from stderr. It keeps the resulting drive contents,
 * plus one result for each optional input left out. Each trial then replants, runs with a --fault
 * or --image-fault argument, and applies checks that each return "" or the first reason found.
 * Tally counts the trials and collects the reasons.
 */
#include "support/fault_sweep.h"

#include <signal.h>
#include <string.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include "support/host_tree.h"
#include "support/hvprep_run.h"
#include "support/sweep_images.h"
#include "support/temp_directory.h"

namespace hv::test {
namespace {

namespace fs = std::filesystem;

const std::string* Find(const FileTree& tree, const std::string& path) {
  const auto it = tree.find(path);
  // Null when the path is absent, so callers can tell a missing file from an empty one.
  return it == tree.end() ? nullptr : &it->second;
}

bool SameFile(const FileTree& a, const FileTree& b, const std::string& path) {
  const std::string* x = Find(a, path);
  const std::string* y = Find(b, path);
  // Equal when both are absent, or both are present with the same bytes.
  return x == nullptr ? y == nullptr : y != nullptr && *x == *y;
}

// What a run broke of the guarded files, "" when nothing.
std::string CheckGuarded(const GuardedFile& g, const FileTree& before, const std::vector<FileTree>& clean,
                         const FileTree& after) {
  const std::string* old = Find(before, g.path);
  const std::string* now = Find(after, g.path);
  // A file the run removes may stay as planted or vanish; any other content fails.
  if (g.removed) {
    if (now != nullptr && (old == nullptr || *now != *old)) return g.path + " changed instead of staying or going";
    return "";
  }
  if (old != nullptr) {
    const std::string* kept = g.backup.empty() ? nullptr : Find(after, g.backup);
    // The previous content must survive, either at its own path or in the backup.
    if ((now == nullptr || *now != *old) && (kept == nullptr || *kept != *old)) {
      return "the previous " + g.path + " is lost";
    }
  }
  // New content must match some clean result. With old "A" and clean results "B" and "C", a "C"
  // passes and a torn "BA" fails.
  if (now != nullptr && !(old != nullptr && *now == *old)) {
    bool complete = false;
    for (const FileTree& result : clean) {
      const std::string* made = Find(result, g.path);
      complete |= made != nullptr && *now == *made;
    }
    if (!complete) return g.path + " is neither the previous file nor the new one";
  }
  return "";
}

std::string CheckOutside(const FileTree& before, const FileTree& after) {
  const std::string prefix = std::string(kOutsideDir) + "/";
  for (const auto& [path, content] : before) {
    if (path.rfind(prefix, 0) == 0 && !SameFile(before, after, path)) return path + " outside the drives changed";
  }
  for (const auto& [path, content] : after) {
    if (path.rfind(prefix, 0) == 0 && !Find(before, path)) return path + " appeared outside the drives";
    // A name with no '/' is a file straight under root, where only directories belong.
    if (path.find('/') == std::string::npos) return path + " appeared beside the drives";
  }
  return "";
}

std::string CheckLeftovers(const fs::path& root) {
  std::string left = Leftovers(root);
  for (const auto& entry : fs::directory_iterator(root)) {
    // *.hvjournal files are looked for only at root's top level.
    if (entry.path().filename().string().ends_with(".hvjournal")) left += " " + entry.path().filename().string();
  }
  return left.empty() ? "" : "left behind:" + left;
}

// What the drives hold, as the scenario's paths: read from the host, or
// out of the images.
FileTree ReadDrives(const SweepScenario& s, const fs::path& root) {
  return s.images.empty() ? ReadTree(root) : ReadImages(s, root);
}

// A description that a run undone must leave as it was planted.
std::string Describe(const SweepScenario& s, const fs::path& root) {
  return s.images.empty() ? DescribeTree(root) : DescribeImages(root);
}

std::string CheckVolumes(const SweepScenario& s, const fs::path& root, Findings allowed) {
  return s.images.empty() ? "" : CheckImages(s, root, allowed);
}

// The scenario's command, without a journal on its images when it keeps none.
std::vector<std::string> HostArgs(const SweepScenario& s) {
  std::vector<std::string> args = s.args;
  if (!s.journal) args.insert(args.begin(), "--no-image-journal");
  return args;
}

// The first line where two descriptions differ.
std::string Difference(const std::string& before, const std::string& after) {
  std::istringstream a(before), b(after);
  std::string x, y;
  // Lines are compared pairwise up to the first difference. When one text runs out, their byte
  // lengths decide between more and fewer entries.
  while (std::getline(a, x) && std::getline(b, y)) {
    if (x != y) return "was \"" + x + "\", is \"" + y + "\"";
  }
  return before.size() < after.size() ? "more entries than before" : "fewer entries than before";
}

// Host options that map every drive of the scenario.
std::vector<std::string> EveryDrive(const SweepScenario& s, const fs::path& root) {
  if (!s.images.empty()) return EveryImageDrive(s);
  std::vector<std::string> args;
  // Letters go from D upward in directory iteration order, skipping the outside directory; two
  // drives get D and E.
  char letter = 'D';
  for (const auto& entry : fs::directory_iterator(root)) {
    if (entry.is_directory() && entry.path().filename() != kOutsideDir) {
      args.insert(args.end(), {"--drive", std::string(1, letter++) + "=" + entry.path().filename().string()});
    }
  }
  return args;
}

std::string CheckData(const SweepScenario& s, const FileTree& before, const std::vector<FileTree>& clean,
                      const FileTree& after) {
  for (const auto& g : s.guarded) {
    if (std::string why = CheckGuarded(g, before, clean, after); !why.empty()) return why;
  }
  return CheckOutside(before, after);
}

// How the process ended, "" when by itself with a program status.
std::string CheckEnding(const HvprepResult& r) {
  if (r.timedOut) return "hung";
  if (r.signal != 0) return "died by signal " + std::to_string(r.signal);
  // Statuses 0 to 3 are program results; any other fails, quoting the first line of stderr.
  if (r.status < 0 || r.status > 3) {
    return "exit " + std::to_string(r.status) + ": " + r.err.substr(0, r.err.find('\n'));
  }
  // A sanitizer report fails the run even after a good status.
  if (r.err.find("Sanitizer") != std::string::npos || r.err.find("runtime error") != std::string::npos) {
    return "sanitizer report";
  }
  return "";
}

std::vector<std::string> WithFault(const std::vector<std::string>& args, const std::string& fault,
                                   const std::string& option = "--fault") {
  // The fault option goes ahead of the scenario's arguments.
  std::vector<std::string> out{option, fault};
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

// The clean run's results (the first from the scenario as it is, then one
// for each optional input left out), the function of each DOS call, and its
// writes and syncs to images.
struct CleanRun {
  FileTree before;
  std::vector<FileTree> results;
  std::vector<uint8_t> functions;
  uint64_t imageWrites = 0, imageSyncs = 0;
  // After syncs following 3 writes and then 2, with 1 more write at the end, this is {3, 2, 1}.
  std::vector<uint64_t> writesBetweenSyncs;  // before each sync, then after the last
  std::string failure;
};

uint64_t CountAfter(const std::string& err, const std::string& label) {
  const auto at = err.rfind(label);
  // The last occurrence of the label counts. A missing label gives 0.
  return at == std::string::npos ? 0 : std::stoull(err.substr(at + label.size()));
}

std::vector<uint8_t> ParseFunctions(const std::string& err) {
  std::vector<uint8_t> functions;
  const auto at = err.rfind("dos functions:");
  if (at == std::string::npos) return functions;
  // The list is what follows "dos functions:" (14 characters) up to the end of that line, read as
  // hex: "3d 3f" gives 3Dh and 3Fh.
  std::istringstream list(err.substr(at + 14, err.find('\n', at) - at - 14));
  unsigned function;
  while (list >> std::hex >> function) functions.push_back(uint8_t(function));
  return functions;
}

CleanRun RunClean(const SweepScenario& s, const fs::path& root) {
  CleanRun clean;
  // The tree as planted, before the clean run changed it.
  clean.before = PlantScenario(s, root);
  std::vector<std::string> args = HostArgs(s);
  args.insert(args.begin(), "--count-dos-calls");
  const HvprepResult r = RunHvprepCommand(args, root.string());
  clean.results.push_back(ReadDrives(s, root));
  clean.functions = ParseFunctions(r.err);
  clean.imageWrites = CountAfter(r.err, "image writes: ");
  clean.imageSyncs = CountAfter(r.err, "image syncs: ");
  if (const auto at = r.err.rfind("image writes between syncs:"); at != std::string::npos) {
    // 27 is the length of "image writes between syncs:".
    std::istringstream list(r.err.substr(at + 27, r.err.find('\n', at) - at - 27));
    for (uint64_t writes = 0; list >> writes;) clean.writesBetweenSyncs.push_back(writes);
  }
  // The sweeps take only statuses 2 and 3 as a run that completed.
  if (r.status != 2 && r.status != 3) {
    clean.failure = "clean run ended with " + std::to_string(r.status) + ": " + r.err;
  } else if (clean.functions.empty()) {
    clean.failure = "no call list";
  }
  // Each optional input is left out alone, one run per input. These runs' statuses are not
  // checked, and root is left in the last one's state, so every trial must replant.
  for (const auto& optional : s.optionalInputs) {
    SweepScenario without = s;
    without.files.erase(optional);
    PlantScenario(without, root);
    RunHvprepCommand(HostArgs(s), root.string());
    clean.results.push_back(ReadDrives(s, root));
  }
  return clean;
}

// Functions without an error return: a failure planted there is one no DOS
// ever gives.
bool CanFail(uint8_t function) {
  // These functions have no error return, so planting a failure in them is skipped.
  static constexpr uint8_t kNeverFail[] = {0x02, 0x06, 0x09, 0x0E, 0x19, 0x1A, 0x25, 0x2A, 0x2C,
                                           0x2F, 0x30, 0x34, 0x35, 0x4C, 0x4D, 0x50, 0x51, 0x62};
  for (const uint8_t f : kNeverFail) {
    if (f == function) return false;
  }
  return true;
}

bool Meets(uint8_t function, const std::string& kind) {
  // A short write is planted only in function 40h; every other kind goes on any function that can
  // fail.
  if (kind == "short-write") return function == 0x40;
  return CanFail(function);
}

std::string Hex(uint8_t byte) {
  char text[3];
  // Two uppercase hex digits: 3Dh gives "3D".
  std::snprintf(text, sizeof text, "%02X", byte);
  return text;
}

void Tally(SweepTally& tally, const std::string& point, const std::string& why) {
  ++tally.tried;
  if (why.empty()) {
    ++tally.held;
  } else {
    tally.failures.push_back(point + ": " + why);
  }
}

std::string PowerCut(uint64_t sync, uint64_t keep) {
  // PowerCut(4, 0) gives "4:power-cut", and PowerCut(4, 2) gives "4:power-cut:2".
  return std::to_string(sync) + ":power-cut" + (keep != 0 ? ":" + std::to_string(keep) : "");
}

// The faults that kill the run at each point of the clean one: the power
// cut at each sync once keeping no write, then once keeping each of those
// made since the sync before it.
std::vector<std::string> FaultsToPlant(CrashPoint at, const CleanRun& clean) {
  std::vector<std::string> faults;
  // One point per DOS call, per image write or per image sync, depending on where the crash goes.
  const uint64_t points = at == CrashPoint::kDosCall      ? clean.functions.size()
                          : at == CrashPoint::kImageWrite ? clean.imageWrites
                                                          : clean.imageSyncs;
  for (uint64_t point = 1; point <= points; ++point) {
    if (at != CrashPoint::kImageSync) {
      faults.push_back(std::to_string(point) + ":kill");
      continue;
    }
    // A sync with no recorded count keeps only 0. With 3 writes before sync 1, that sync gets four
    // cuts, keeping 0 to 3 writes.
    const uint64_t made = point <= clean.writesBetweenSyncs.size() ? clean.writesBetweenSyncs[point - 1] : 0;
    for (uint64_t keep = 0; keep <= made; ++keep) faults.push_back(PowerCut(point, keep));
  }
  return faults;
}

// What a power cut after the end of a run that completed leaves: that run
// whole, which it said it made.
std::string CheckCutAfterTheEnd(const SweepScenario& s, const fs::path& root, const CleanRun& clean,
                                const std::string& cut) {
  PlantScenario(s, root);
  const HvprepResult r = RunHvprepCommand(WithFault(HostArgs(s), cut, "--image-fault"), root.string());
  std::string why = CheckEnding(r);
  // The run must end completed, as it did without the cut.
  if (why.empty() && r.status != 2 && r.status != 3) why = "ended with " + std::to_string(r.status);
  const FileTree after = ReadDrives(s, root);
  for (const GuardedFile& g : s.guarded) {
    for (const std::string& path : {g.path, g.backup}) {
      // Each guarded file and its backup must match the scenario's own clean result, results[0].
      if (why.empty() && !path.empty() && !SameFile(clean.results[0], after, path)) {
        why = path + " is not as the run left it";
      }
    }
  }
  if (why.empty()) why = CheckLeftovers(root);
  if (why.empty()) why = CheckVolumes(s, root, Findings::kNone);
  return why;
}

}  // namespace

FileTree PlantScenario(const SweepScenario& scenario, const fs::path& root) {
  // Root is wiped each time so every trial starts from the same plant.
  fs::remove_all(root);
  fs::create_directories(root / kOutsideDir);
  if (!scenario.images.empty()) {
    // With images, the files go inside the images and the returned tree is read back out of them.
    PlantImages(scenario, scenario.files, root);
    return ReadImages(scenario, root);
  }
  for (const auto& [path, content] : scenario.files) {
    fs::create_directories((root / path).parent_path());
    std::ofstream(root / path, std::ios::binary) << content;
  }
  return ReadTree(root);
}

FileTree ReadTree(const fs::path& root) {
  FileTree tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // Keys are paths relative to root with '/' separators; only regular files are kept.
    if (entry.is_regular_file()) tree[fs::relative(entry.path(), root).generic_string()] = ReadHostFile(entry.path());
  }
  return tree;
}

SweepTally FaultSweep(const SweepScenario& s, const std::vector<std::string>& kinds, const fs::path& root,
                      uint64_t every) {
  SweepTally tally;
  const CleanRun clean = RunClean(s, root);
  if (!clean.failure.empty()) {
    Tally(tally, "clean run", clean.failure);
    return tally;
  }
  // every strides over call numbers: with 3, calls 1, 4, 7 … are tried.
  for (uint64_t call = 1; call <= clean.functions.size(); call += every) {
    for (const auto& kind : kinds) {
      // A kind that does not meet a function is skipped without being counted as tried.
      if (!Meets(clean.functions[call - 1], kind)) continue;
      const std::string fault = std::to_string(call) + ":" + kind;
      PlantScenario(s, root);
      const HvprepResult r = RunHvprepCommand(WithFault(HostArgs(s), fault), root.string());
      const FileTree after = ReadDrives(s, root);
      std::string why = CheckEnding(r);
      // The first failing check gives the reason. Lost clusters are allowed after a failed call.
      if (why.empty()) why = CheckData(s, clean.before, clean.results, after);
      if (why.empty()) why = CheckLeftovers(root);
      if (why.empty()) why = CheckVolumes(s, root, Findings::kLostClusters);
      Tally(tally, fault + " (function " + Hex(clean.functions[call - 1]) + "h)", why);
    }
  }
  return tally;
}

SweepTally CrashSweep(const SweepScenario& s, const fs::path& root, CrashPoint at, uint64_t every) {
  SweepTally tally;
  const CleanRun clean = RunClean(s, root);
  if (!clean.failure.empty()) {
    Tally(tally, "clean run", clean.failure);
    return tally;
  }
  const std::vector<std::string> faults = FaultsToPlant(at, clean);
  // No fault points at all counts as a failure, and the loop below then has nothing to do.
  if (faults.empty()) Tally(tally, "clean run", "no point to kill at");
  // Here every strides over the fault list, which for syncs holds several cuts per point.
  for (size_t i = 0; i < faults.size(); i += every) {
    const std::string& fault = faults[i];
    PlantScenario(s, root);
    // A run that was undone must bring the drives back to this description.
    const std::string planted = Describe(s, root);
    const HvprepResult killed = RunHvprepCommand(
        WithFault(HostArgs(s), fault, at == CrashPoint::kDosCall ? "--fault" : "--image-fault"), root.string());
    // The planted kill must end the process by SIGKILL; anything else is reported with how it did
    // end.
    std::string why = killed.signal == SIGKILL ? "" : "not killed (" + CheckEnding(killed) + ")";
    // What a kill leaves holds the data whole, beside the dead run's journal.
    // Not so a power cut on an image whose journal keeps the old bytes: the
    // writes it keeps may reach the image in any order, and the next mapping
    // is what makes it whole.
    const bool torn = at == CrashPoint::kImageSync && s.journal;
    if (why.empty() && !torn) why = CheckData(s, clean.before, clean.results, ReadDrives(s, root));
    if (why.empty() && !torn) why = CheckVolumes(s, root, Findings::kInterrupted);
    if (why.empty() && !s.journal) {
      // Without a journal nothing undoes the run: its user mends the volume.
      RepairImages(s, root);
    } else if (why.empty()) {
      // The next mapping of every drive, ended before the program's first call.
      const HvprepResult mapped = RunHvprepCommand(WithFault(EveryDrive(s, root), "1:kill"), root.string());
      if (mapped.signal != SIGKILL) why = "it ended otherwise (" + CheckEnding(mapped) + ")";
      // After recovery the drives must read exactly as planted; otherwise the first differing line
      // is reported.
      if (const std::string now = Describe(s, root); why.empty() && now != planted) why = Difference(planted, now);
      if (why.empty()) why = CheckLeftovers(root);
      if (!why.empty()) why = "after the next mapping: " + why;
    }
    if (why.empty()) {
      // A full second run must then complete with the outside files unchanged, no leftovers and
      // clean volumes.
      const HvprepResult again = RunHvprepCommand(HostArgs(s), root.string());
      why = CheckEnding(again);
      if (why.empty() && again.status != 2 && again.status != 3) {
        why = "second run ended with " + std::to_string(again.status);
      }
      if (why.empty()) why = CheckOutside(clean.before, ReadDrives(s, root));
      if (why.empty()) why = CheckLeftovers(root);
      if (why.empty()) why = CheckVolumes(s, root, Findings::kNone);
      if (!why.empty()) why = "after the second run: " + why;
    }
    // For DOS calls, faults holds one entry per call in order, so i also indexes the function.
    Tally(tally, at == CrashPoint::kDosCall ? fault + " (function " + Hex(clean.functions[i]) + "h)" : fault, why);
  }
  // One past the last sync the power goes once the run has ended.
  const uint64_t last = clean.writesBetweenSyncs.empty() ? 0 : clean.writesBetweenSyncs.back();
  for (uint64_t keep = 0; at == CrashPoint::kImageSync && keep <= last; ++keep) {
    // The cut goes at sync count + 1, keeping 0 up to the writes made after the last sync.
    const std::string cut = PowerCut(clean.imageSyncs + 1, keep);
    Tally(tally, cut + " (after the end)", CheckCutAfterTheEnd(s, root, clean, cut));
  }
  return tally;
}

SweepTally SignalSweep(const SweepScenario& s, const fs::path& root) {
  static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
  SweepTally tally;
  const CleanRun clean = RunClean(s, root);
  if (!clean.failure.empty()) {
    Tally(tally, "clean run", clean.failure);
    return tally;
  }
  for (uint64_t call = 1; call <= clean.functions.size(); ++call) {
    // Signals rotate by call: call 1 gets SIGINT, 2 SIGTERM, 3 SIGHUP, 4 SIGQUIT, 5 SIGINT again.
    const int sig = kSignals[(call - 1) % std::size(kSignals)];
    // sigabbrev_np gives the name without "SIG", such as "INT".
    const std::string name = std::string("SIG") + sigabbrev_np(sig);
    const std::string point = std::to_string(call) + ":hold";
    PlantScenario(s, root);
    const std::string planted = Describe(s, root);
    const HvprepResult r =
        RunHvprepHeld(WithFault(HostArgs(s), point), root.string(), [sig](pid_t pid) { kill(pid, sig); });
    std::string why;
    // The expected status is 128 plus the signal number, so SIGTERM (15) gives 143.
    if (r.status != 128 + sig) why = "ended otherwise (" + CheckEnding(r) + ")";
    if (why.empty() && r.err.find("hvprep: stopped by " + name + "\n") == std::string::npos) {
      why = "no word of the signal: " + r.err;
    }
    // A run stopped by a signal must leave the drives as planted.
    if (const std::string now = Describe(s, root); why.empty() && now != planted) why = Difference(planted, now);
    if (why.empty()) why = CheckLeftovers(root);
    Tally(tally, point + " " + name + " (function " + Hex(clean.functions[call - 1]) + "h)", why);
  }
  return tally;
}

fs::path SweepRoot(const std::string& name) {
  // The directory name carries the process id, so concurrent test processes get separate roots.
  const fs::path memory = fs::path("/dev/shm") / (name + "-" + std::to_string(getpid()));
  std::error_code error;
  fs::create_directories(memory, error);
  // Setting and removing a user attribute probes whether user xattrs work here; if they do not,
  // the memory directory is dropped for ScratchPath.
  if (!error && setxattr(memory.c_str(), "user.probe", "1", 1, 0) == 0) {
    removexattr(memory.c_str(), "user.probe");
    return memory;
  }
  fs::remove_all(memory, error);
  return ScratchPath(name);
}

}  // namespace hv::test
