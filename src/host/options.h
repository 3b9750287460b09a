// The hvprep command's own options. Long options only and first: the first
// argument that is not one (or "--") and all after it belong to the program;
// a host option among the program's arguments is a mistake, unless after "--".
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "machine/dos/fault_seam.h"
#include "machine/fat/image_fault_seam.h"

namespace hv::host {

struct DriveMapping {
  char letter = 0;
  std::string directory;  // a host directory, or a disk image with ",partition=N" or not
};

struct DiskMapping {
  unsigned number = 0x80;  // BIOS drive number
  std::string image;
  unsigned cylinders = 0, heads = 0, sectors = 0;  // 0: from the image's size
};

struct HostOptions {
  std::vector<DriveMapping> drives;   // --drive, in order (repeats add diskettes)
  std::vector<DriveMapping> remotes;  // --remote
  std::vector<char> notReady;         // --not-ready
  std::vector<char> writeProtected;   // --write-protect
  std::vector<DiskMapping> disks;     // --disk
  std::string programPath = "A:\\HVPREP.EXE";
  std::optional<std::string> cwd;
  std::optional<std::string> product;  // --product: the product directory, else found beside hvprep
  unsigned dosMajor = 6, dosMinor = 22;
  std::optional<std::string> keys;
  std::vector<std::string> preload;
  std::vector<machine::Fault> faults;  // --fault
  std::vector<machine::ImageFault> imageFaults;  // --image-fault
  bool noImageJournal = false;                   // --no-image-journal: images keep no run journal
  bool countDosCalls = false;          // --count-dos-calls
  bool yes = false;                    // --yes: y for every key the program waits for
  bool dryRun = false;                 // --dry-run: nothing is written; the changes are listed
  std::optional<std::string> report;   // --report FILE: the run's changes as JSON
  bool trace = false;
  bool verbose = false;  // --verbose: say what the machine is, also when stderr is no terminal
  bool help = false;
  bool version = false;
  std::vector<std::string> programArgs;
};

// Parses argv. On a bad option returns nothing and sets error.
std::optional<HostOptions> ParseHostOptions(const std::vector<std::string>& args, std::string& error);

// Whether the program's arguments hold its /Q switch, as the program's own
// scan finds it: a slash and the letter after it, in any argument.
bool QuietSwitchGiven(const std::vector<std::string>& programArgs);

// The --help text.
std::string HostUsage();

}  // namespace hv::host
