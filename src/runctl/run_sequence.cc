#include "runctl/run_sequence.h"

#include <cstdio>
#include <cstring>

#include "config/config_scanner.h"
#include "config/config_writer.h"
#include "config/detection.h"
#include "config/installer.h"
#include "config/precedence_list.h"
#include "config/run_state.h"
#include "dosapi/dos.h"
#include "doslib/console.h"
#include "doslib/dos_memory.h"
#include "overlay/overlay_loader.h"

namespace hv {
namespace {

const char kInvalidDrive[] = "\nInvalid drive %c:";
const char kMenuBlockWarning[] =
    "\n\nHVPREP has detected menu/command block structures in this CONFIG.SYS\n"
    "file.  For this reason the optimal placement of the Halvik Device\n"
    "Driver statment can not be determined automatically.  It has been added\n"
    "before any menu/command blocks so it will always be installed.  Any\n"
    "Halvik Device driver statements found within command blocks have\n"
    "been remarked out.  If you wish to install this driver conditionally,\n"
    "load it into high memory or have another driver that must be loaded\n"
    "first, you must make modifications manually.  The HVPREP.QTX file\n"
    "contains a list of device drivers that should normally appear before\n"
    "the Halvik Device Driver.";
const char kCompleted[] =
    "\n\nHVPREP has successfully completed.  For more information run HV/H\n"
    "and refer to the section on THE HVPREP UTILITY.";
const char kRebootAdvice[] = "\nDue to changes made, you should now reboot by pressing CTRL-ALT-DEL.";

// The stages in the order of a run. A stage joins the run by its line here,
// after the drive check: detection, the precedence list, the CONFIG.SYS scan,
// the CONFIG.SYS stage, then the installer for HVDRVR.BIN and for TROVA.OVL.
constexpr Stage kStages[] = {
    CheckTargetDrive,
    FillRequiredDrivers,
    ReadPrecedenceList,
    ScanConfigSys,
    ConfigStage,
    [] { return InstallDriverFile(kDriverFileName); },
    [] { return InstallDriverFile(kOverlayFileName); },
};

bool RunStages() {
  for (const Stage stage : StageOrder()) {
    if (stage() != 0) return false;
  }
  return true;
}

// Loads the disk services overlay from the program's directory and shows its
// status message; the run goes on whatever the outcome, unless the overlay
// file is corrupted (false; the integrity check has said so).
bool LoadDiskServices() {
  static char overlayMessage[132];
  static const char kOverlayParameterBlock = 0;  // names the block's place in the data segment
  std::memset(overlayMessage, 0, sizeof overlayMessage);
  SetOverlayDirectory(State().programDir);
  SetOverlayParameters(StaticFarFor(&kOverlayParameterBlock, 20));
  SkipResidentCheck();
  if (LoadOverlay(overlayMessage, 0) == kOverlayCorrupted) return false;
  std::snprintf(State().messageBuffer, sizeof State().messageBuffer, "%s\n", overlayMessage);
  PrintMessage(State().messageBuffer);
  return true;
}

void PrintClosingTexts() {
  RunState& s = State();
  const bool changed = s.exitStatus != 0;
  if (s.menuBlockSeen != 0 && changed) PrintMessage(kMenuBlockWarning);
  PrintMessage(kCompleted);
  if (s.options.targetDrive > 'B' && changed) PrintMessage(kRebootAdvice);
  s.exitStatus = uint8_t(s.exitStatus + 2);
}

}  // namespace

std::span<const Stage> StageOrder() { return kStages; }

int16_t CheckTargetDrive() {
  RunState& s = State();
  if (CheckDrive(uint8_t(s.options.targetDrive - 'A' + 1)) == 1) return 0;
  std::snprintf(s.messageBuffer, sizeof s.messageBuffer, kInvalidDrive, s.options.targetDrive);
  PrintMessage(s.messageBuffer);
  return 1;
}

void RunSequence() {
  const bool overlayTrusted = State().options.skipOverlay || LoadDiskServices();
  if (overlayTrusted && RunStages()) PrintClosingTexts();
  UnloadOverlay();
}

}  // namespace hv
