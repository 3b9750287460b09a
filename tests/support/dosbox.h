// Runs DOS test programs under Debian's dosbox, headless, so that tests can
// compare what they print there with what they print on our virtual PC.
#pragma once

#include <string>

#include "support/dos_program.h"

namespace hv::test {

// Why dosbox cannot run programs here, for GTEST_SKIP; empty when it can.
std::string DosboxUnavailable();

struct DosboxOutcome {
  bool ran = false;  // false: error says why
  std::string error;
  std::string output;  // what the program wrote to standard output
};

// Runs the .COM at hostPath under dosbox in the setup: setup.driveC mounted
// as C: and current (a directory, or an image: a diskette up to 2880 KiB,
// else the first partition of a hard disk), the program and its redirected
// output on a private D:,
// each disk (80h, 81h) attached to the BIOS with its geometry. Disk images
// must be larger than 2880 KiB, or dosbox takes them for diskettes. Always
// under a time limit; dosbox's exit code tells nothing about the program's.
DosboxOutcome RunUnderDosbox(const std::string& hostPath, const DosProgramSetup& setup);

}  // namespace hv::test
