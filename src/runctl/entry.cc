#include "runctl/entry.h"

#include <cstdlib>
#include <cstring>

#include "config/diskette_prompts.h"
#include "config/run_state.h"
#include "doslib/command_line.h"
#include "doslib/console.h"
#include "doslib/critical_error.h"
#include "doslib/dos_memory.h"
#include "doslib/file_handles.h"
#include "doslib/integrity_check.h"
#include "overlay/overlay_loader.h"
#include "runctl/run_sequence.h"

namespace hv {
namespace {

const char kBanner[] = "\nHVPREP  Halvik Device Driver configuration utility  Version 1.00\n";
const char kRemoveRefused[] = "\nRemove option not allowed on floppy diskettes\n";
constexpr uint16_t kSectorBufferParagraphs = 32;

// Printed piece by piece up to the piece that starts with "|".
const char* const kHelpLines[] = {
    "\nHVPREP ensures that a boot drive (or diskette) is configured with the",
    "\nHalvik Device Driver, if required.  Your CONFIG.SYS will be",
    "\nmodified to include the DEVICE=HVDRVR.BIN statement and the Halvik",
    "\nDevice Driver files will be copied to your boot drive.\n"
    "If the Halvik Device Driver is not required any device statments",
    "\nreferencing it will be remarked out and the Halvik Device Driver",
    "\nfiles will be deleted.",
    "\n",
    "\nHVPREP [drive:] [/U | /R] [/X]",
    "\n    drive  Specifies drive to configure.  The drive specification must",
    "\n           include a colon (i.e. D:).  If not supplied, C: is assumed.",
    "\n    /U     Unconditionally includes HVDRVR.BIN in CONFIG.SYS and\n"
    "           updates files in the root directory of the drive.",
    "\n    /R     Removes any Kelvane Device Drivers and CONFIG.SYS",
    "\n           references to them, even if they are needed.",
    "\n    /X     Prevents HVPREP from loading TROVA.OVL.  This option is",
    "\n           need only in rare cases and should not generally be used.",
    "\n\nRun HV/H for more information on HVPREP.",
    "|",
};

// Sets the flag of switch letter c; false for a letter that is no switch.
bool SetSwitch(char c, RunOptions& options) {
  switch (c) {
    case 'U': options.unconditional = true; return true;
    case 'Q': options.quiet = true; return true;
    case 'R': options.removeDrivers = true; return true;
    case 'F': options.allowFloppyRemove = true; return true;
    case 'X': options.skipOverlay = true; return true;
    default: return false;
  }
}

void AcceptDrive(char letter) {
  RunState& s = State();
  s.configPath[0] = letter;
  s.backupPath[0] = letter;
  s.rootPath[0] = letter;
}

// Scans one argument (already upper-cased); false when any item in it is
// invalid. The scan goes on past an invalid item.
bool ScanArgument(const char* arg) {
  RunOptions& options = State().options;
  bool valid = true;
  for (const char* p = arg; *p != '\0';) {
    if (*p == '/') {
      if (p[1] == '\0') return false;
      valid = SetSwitch(p[1], options) && valid;
      p += 2;
      continue;
    }
    // Stored before it is tested: targetDrive keeps the last character taken
    // for a drive, even a refused one.
    options.targetDrive = *p;
    if (p[1] == ':' && *p >= 'A' && *p <= 'Z') {
      AcceptDrive(*p);
      p += 2;
    } else {
      valid = false;
      p += 1;
    }
  }
  return valid;
}

// Cuts the program's path, in place, back to its last backslash or colon
// (kept), and takes the rest as programDir; empty without either.
void TakeProgramDir(char* ownPath) {
  char* end = ownPath;
  for (char* p = ownPath; *p != '\0'; ++p) {
    if (*p == '\\' || *p == ':') end = p + 1;
  }
  *end = '\0';
  char* programDir = State().programDir;
  std::strncpy(programDir, ownPath, kProgramDirSize - 1);
  programDir[kProgramDirSize - 1] = '\0';
}

void PrintHelp() {
  for (const char* const* piece = kHelpLines; (*piece)[0] != '|'; ++piece) PrintMessage(*piece);
}

// False when the run ends at the diskette rules (after saying why, unless quiet).
bool DisketteTargetAllowed() {
  const RunOptions& options = State().options;
  if (!TargetIsFloppy()) return true;
  if (options.removeDrivers && !options.allowFloppyRemove) {
    PrintMessage(kRemoveRefused);
    return false;
  }
  return !options.quiet;
}

void ReleaseRunMemory() {
  RunState& s = State();
  std::free(s.configText);
  s.configText = nullptr;
  FreeBlock(s.sectorBuffer.seg);
}

int StartUp(int argc, char** argv) {
  const bool argumentsValid = ScanArguments(argc, argv);
  char* ownPath = argv[0];
  UpperCaseInPlace(ownPath);
  if (!CheckFileIntegrity(ownPath)) return 0;
  PrintMessage(kBanner);
  TakeProgramDir(ownPath);
  if (!DisketteTargetAllowed()) return 0;
  if (!argumentsValid) {
    PrintHelp();
    return 0;
  }
  const uint16_t sectorSegment = AllocDmaSafeBlock(kSectorBufferParagraphs);
  if (sectorSegment == kNoBlock) {
    PrintMessage(kInsufficientMemory);
    return 0;
  }
  State().sectorBuffer = FarPtr{0, sectorSegment};
  RunSequence();
  ReleaseRunMemory();
  return State().exitStatus;
}

}  // namespace

bool ScanArguments(int argc, char** argv) {
  bool valid = true;
  for (int i = 1; i < argc; ++i) {
    UpperCaseInPlace(argv[i]);
    valid = ScanArgument(argv[i]) && valid;
  }
  return valid;
}

void ResetProgram() {
  ResetRunState();
  ResetConsole({&State().options.quiet, &State().options.unconditional});
  ResetCriticalErrorHook();
  ResetFileHandles();
  ResetOverlayLoader();
}

int HvprepMain() {
  ResetProgram();
  CommandLine line;
  ReadCommandLine(line);
  const int status = StartUp(line.argc, line.argv);
  FlushConsole();
  return status;
}

}  // namespace hv
