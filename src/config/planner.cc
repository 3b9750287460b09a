#include "config/planner.h"

#include <cstring>

#include "config/run_state.h"

namespace hv {
namespace {

bool NamesPrecedenceDriver(const LineRef& line) {
  const RunState& s = State();
  for (uint16_t i = 0; i < s.precedenceCount; ++i) {
    if (std::strstr(line.text, s.precedenceList[i].text) != nullptr) return true;
  }
  return false;
}

bool NamesDriverFile(const LineRef& line) {
  for (const DriverFileStamp& file : State().driverFileInfo) {
    if (std::strstr(line.text, file.name) != nullptr) return true;
  }
  return false;
}

// Precedence lines keep their number, driver lines are marked for "REM ",
// every other line is copied as it is.
void ClassifyDeviceLines() {
  RunState& s = State();
  for (uint16_t i = 0; i < s.deviceCount; ++i) {
    LineRef& line = s.deviceTable[i];
    if (NamesPrecedenceDriver(line)) continue;
    line.lineKey = NamesDriverFile(line) ? int16_t(-line.lineKey) : int16_t(0);
  }
}

// One past the last precedence line: the first place the driver may load.
int16_t InsertionLine() {
  RunState& s = State();
  int16_t last = 0;
  for (uint16_t i = 0; i < s.deviceCount; ++i) {
    if (s.deviceTable[i].lineKey > last) last = s.deviceTable[i].lineKey;
  }
  return int16_t(last + 1);
}

// A directory that would not fit rootPath leaves it alone: the installer
// then works in the target's root rather than in a cut-off path.
void TakeDirectory(const char* pathText) {
  char* root = State().rootPath;
  if (pathText[0] != '\0' && pathText[1] == ':') {
    if (std::strlen(pathText) < size_t(kRootPathSize)) std::strcpy(root, pathText);
    return;
  }
  if (pathText[0] == '\\') ++pathText;
  if (std::strlen(root) + std::strlen(pathText) < size_t(kRootPathSize)) std::strcat(root, pathText);
}

// The first driver line after the last precedence line stays, and nothing
// is inserted; without one the new line goes to the insertion line.
void KeepOrInsert(LineRef& driverEntry, int16_t insertionLine) {
  RunState& s = State();
  uint16_t cursor = 0;
  while (LineRef* line = FindNextContaining(s.deviceTable, cursor, s.deviceCount, kDriverFileName)) {
    if (-line->lineKey < insertionLine) continue;
    line->lineKey = 0;
    if (line->pathText != nullptr) TakeDirectory(line->pathText);
    driverEntry.lineKey = 0;
    return;
  }
  driverEntry.lineKey = insertionLine;
}

}  // namespace

void PlanPlacement() {
  RunState& s = State();
  ClassifyDeviceLines();
  LineRef* driverEntry = FindFirstContaining(s.requiredDrivers, s.requiredCount, kDriverFileName);
  if (s.menuBlockSeen != 0) {
    // Blocks cannot be judged line by line: load the driver before all of them.
    if (driverEntry != nullptr) driverEntry->lineKey = 1;
    return;
  }
  const int16_t insertionLine = InsertionLine();
  if (driverEntry != nullptr) {
    if (s.options.unconditional) {
      driverEntry->lineKey = insertionLine;
    } else {
      KeepOrInsert(*driverEntry, insertionLine);
    }
    return;
  }
  LineRef* driverLine = FindFirstContaining(s.deviceTable, s.deviceCount, kDriverFileName);
  if (driverLine != nullptr && driverLine->pathText != nullptr) TakeDirectory(driverLine->pathText);
}

int16_t ConfigNeedsChange() {
  RunState& s = State();
  if (s.filesSeen == 0 || s.buffersSeen == 0) return 1;
  for (uint16_t i = 0; i < s.deviceCount; ++i) {
    if (s.deviceTable[i].lineKey < 0) return 1;
  }
  for (uint16_t i = 0; i < s.requiredCount; ++i) {
    if (s.requiredDrivers[i].lineKey > 0) return 1;
  }
  return 0;
}

}  // namespace hv
