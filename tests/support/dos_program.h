// DOS test programs (.COM files from tests/asm) run on our virtual PC, and the
// setup they run in, which the DOSBox harness reproduces.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/options.h"

namespace hv::test {

// Where a test program runs: its DOS file name (8.3); a host directory (or
// a disk image) as drive C:, the current drive, at its root; BIOS hard disks with their
// geometry; the command tail (as typed after the name, leading blank included).
struct DosProgramSetup {
  std::string programName = "TEST.COM";
  std::string driveC;
  std::vector<host::DiskMapping> disks;
  std::string commandTail;
};

struct DosProgramOutcome {
  bool ran = false;       // false: error says why the program did not run to its end
  std::string error;
  uint8_t exitCode = 0;
  std::string output;     // what it wrote to standard output
};

// Runs the .COM at hostPath on the virtual PC the hvprep command builds for
// the options setup amounts to, as a program hvprep's own PSP started.
DosProgramOutcome RunOnMachine(const std::string& hostPath, const DosProgramSetup& setup);

// The lines of a program's output, without their CR LF (or LF).
std::vector<std::string> OutputLines(const std::string& output);

}  // namespace hv::test
