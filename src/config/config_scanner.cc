#include "config/config_scanner.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "config/diskette_prompts.h"
#include "config/report.h"
#include "config/run_state.h"
#include "doslib/dos_memory.h"
#include "doslib/text_file.h"

namespace hv {
namespace {

bool HasPrefix(const char* text, size_t length, const char* prefix) {
  const size_t n = std::strlen(prefix);
  return length >= n && std::memcmp(text, prefix, n) == 0;
}

// Every stored text is a part of one line plus its terminator, and a line
// gives at most a text and a path: twice the file and the terminators
// always fit the file the search saw.
size_t ConfigTextBytes(uint32_t fileSize) { return 2 * (size_t(fileSize) + kDeviceCapacity); }

// The characters in front of the driver's name back to the nearest white
// space or '=', or to the line's start; empty when there are none.
std::string_view DriverPathText(const char* line) {
  const char* name = std::strstr(line, kDriverFileName);
  if (name == nullptr) return {};
  const char* from = name;
  while (from > line && !IsWhiteSpace(from[-1]) && from[-1] != '=') --from;
  return std::string_view(from, size_t(name - from));
}

// A DEVICE line's entry, its texts kept in space; false when they do not
// fit (the file grew after the search sized the block).
bool KeepDeviceLine(const char* line, std::string_view text, uint16_t number, TextSpace& space) {
  RunState& s = State();
  const std::string_view path = DriverPathText(line);
  LineRef entry{nullptr, KeepText(space, text.data(), text.size()), int16_t(number)};
  if (!path.empty()) entry.pathText = KeepText(space, path.data(), path.size());
  if (entry.text == nullptr || (!path.empty() && entry.pathText == nullptr)) return false;
  s.deviceTable[s.deviceCount++] = entry;
  return true;
}

// 1 after a reported failure, 0 otherwise.
int16_t RecordLine(const char* line, size_t count, uint16_t number, TextSpace& space) {
  RunState& s = State();
  size_t start = 0;
  while (start < count && IsWhiteSpace(line[start])) ++start;
  const char* text = line + start;
  const size_t length = count - start;
  if (HasPrefix(text, length, "DEVICE")) {
    if (s.deviceCount == kDeviceCapacity) {
      ReportFailure("Too many DEVICE lines in", s.configPath);
      return 1;
    }
    if (!KeepDeviceLine(line, std::string_view(text, length), number, space)) {
      ReportFailure("Error reading", s.configPath);
      return 1;
    }
  } else if (s.menuBlockSeen == 0 && HasPrefix(text, length, "[MENU]")) {
    s.menuBlockSeen = number;
  } else if (HasPrefix(text, length, "BUFFERS")) {
    s.buffersSeen = 1;
  } else if (HasPrefix(text, length, "FILES")) {
    s.filesSeen = 1;
  }
  return 0;
}

int16_t ScanLines(TextFile* file, TextSpace space) {
  RunState& s = State();
  char line[kConfigLineMax + 1];
  uint16_t number = 0;
  while (size_t count = TextReadLine(file, line, kConfigLineMax)) {
    // Line keys are signed 16-bit, and the insertion may go one past the end.
    if (++number >= kConfigLineLimit) {
      ReportFailure("File too large", s.configPath);
      return 1;
    }
    // Counted, not up to a NUL: a NUL in a line is data.
    for (size_t i = 0; i < count; ++i) line[i] = UpperCaseLetter(line[i]);
    if (RecordLine(line, count, number, space) != 0) return 1;
  }
  if (TextAtEnd(file) && !TextFailed(file)) return 0;
  ReportFailure("Error reading", s.configPath);
  return 1;
}

}  // namespace

int16_t ScanConfigSys() {
  RunState& s = State();
  if (TargetIsProgramDiskette()) {
    if (PromptBootDiskette() == -1) return -1;
    Report("\r%s", kBlankLine);
  }
  uint32_t size = 0;
  if (!FindOrdinaryFile(s.configPath, &size)) return 0;
  s.configSeen = 1;
  if (size > kLargestConfigSys) {
    ReportFailure("File too large", s.configPath);
    return 1;
  }
  TextFile* file = TextOpenRead(s.configPath);
  if (file == nullptr) {
    ReportFailure("Error opening", s.configPath);
    return 1;
  }
  const size_t blockBytes = ConfigTextBytes(size);
  s.configText = static_cast<char*>(std::malloc(blockBytes));
  if (s.configText == nullptr) {
    TextClose(file);
    Report("\n\n%s", kInsufficientMemory);
    return 1;
  }
  s.deviceCount = 0;
  const int16_t status = ScanLines(file, TextSpace{s.configText, s.configText + blockBytes});
  TextClose(file);
  return status;
}

}  // namespace hv
