/*
 * Diskette prompts and target tests. PromptForDiskette formats the given line, a drive letter and
 * the press-any-key line into the shared message buffer and prints it. It returns 1 at once in
 * quiet mode, otherwise after a key, or -1 when that key is Esc. The product prompt may first
 * rewrite programDir, which TargetIsProgramDiskette also compares with the target drive.
 */
#include "config/diskette_prompts.h"

#include <cstdio>
#include <cstring>

#include "config/run_state.h"
#include "doslib/console.h"

namespace hv {
namespace {

const char kPromptLayout[] = "%s %c: %s";
const char kProductDisketteLine[] = "\nPlease insert your Halvik diskette in drive";
const char kBootDisketteLine[] = "\nPlease insert your DOS boot diskette in drive";
const char kPressAnyKeyLine[] = "\nPress any key to continue...    (ESC aborts)";
const char kProductDisketteRoot[] = "A:\\";

int PromptForDiskette(const char* firstLine, char driveLetter) {
  RunState& s = State();
  std::snprintf(s.messageBuffer, sizeof s.messageBuffer, kPromptLayout, firstLine, driveLetter,
                kPressAnyKeyLine);
  PrintMessage(s.messageBuffer);
  if (s.options.quiet) return 1;
  return WaitKey() == kKeyEsc ? -1 : 1;
}

}  // namespace

int PromptProductDiskette() {
  char* programDir = State().programDir;
  // A program run from a hard disk (or from no known directory) finds its
  // diskette in drive A.
  const unsigned char drive = static_cast<unsigned char>(programDir[0]);
  // Any letter above 'B' is a hard disk. Copying the whole literal with its NUL leaves programDir
  // exactly A:\.
  if (drive > 'B' || drive == '\0') {
    std::memcpy(programDir, kProductDisketteRoot, sizeof kProductDisketteRoot);
  }
  return PromptForDiskette(kProductDisketteLine, programDir[0]);
}

int PromptBootDiskette() { return PromptForDiskette(kBootDisketteLine, State().options.targetDrive); }

bool TargetIsFloppy() {
  const char target = State().options.targetDrive;
  return target == 'A' || target == 'B';
}

bool TargetIsProgramDiskette() { return TargetIsFloppy() && State().programDir[0] == State().options.targetDrive; }

}  // namespace hv
