#include "config/precedence_list.h"

#include <cstdlib>

#include "config/report.h"
#include "config/run_state.h"
#include "doslib/text_file.h"

namespace hv {
namespace {

constexpr size_t kListLineMax = 131;
constexpr uint32_t kEmptyFileBlock = 132;
constexpr uint32_t kLargestBlock = 0xFFF0;

// Names are parts of the file's bytes; each stored name adds a terminator.
uint32_t ListTextBytes(uint32_t fileSize) {
  return (fileSize == 0 ? kEmptyFileBlock : fileSize) + kPrecedenceCapacity;
}

// The first word of the line, or an empty span for a comment or a line
// without a word. A NUL ends the word as it ends the stored text.
size_t FirstWord(const char* line, size_t count, size_t& start) {
  start = 0;
  while (start < count && IsWhiteSpace(line[start])) ++start;
  if (start < count && line[start] == '#') return 0;
  size_t end = start;
  while (end < count && line[end] != '\0' && !IsWhiteSpace(line[end])) ++end;
  return end - start;
}

// 0 when the whole file was read, 1 after a reported failure.
int16_t ReadNames(TextFile* file, TextSpace space) {
  RunState& s = State();
  char line[kListLineMax + 1];
  while (size_t count = TextReadLine(file, line, kListLineMax)) {
    size_t start;
    const size_t length = FirstWord(line, count, start);
    if (length == 0) continue;
    if (s.precedenceCount == kPrecedenceCapacity) {
      ReportFailure("Too many names in", kListFileName);
      return 1;
    }
    // More than the block holds: the file grew after the search sized it.
    const char* name = KeepText(space, line + start, length);
    if (name == nullptr) {
      ReportFailure("Error reading", kListFileName);
      return 1;
    }
    s.precedenceList[s.precedenceCount++] = LineRef{nullptr, name, 0};
  }
  if (TextAtEnd(file) && !TextFailed(file)) return 0;
  ReportFailure("Error reading", kListFileName);
  return 1;
}

}  // namespace

int16_t ReadPrecedenceList() {
  RunState& s = State();
  uint32_t size = 0;
  if (!FindOrdinaryFile(kListFileName, &size)) return 0;
  TextFile* file = TextOpenRead(kListFileName);
  if (file == nullptr) {
    ReportFailure("Error opening", kListFileName);
    return 1;
  }
  const uint32_t blockBytes = ListTextBytes(size);
  s.listText = blockBytes > kLargestBlock ? nullptr : static_cast<char*>(std::malloc(blockBytes));
  if (s.listText == nullptr) {
    TextClose(file);
    Report("\n\n%s", kInsufficientMemory);
    return 1;
  }
  s.precedenceCount = 0;
  const int16_t status = ReadNames(file, TextSpace{s.listText, s.listText + blockBytes});
  TextClose(file);
  return status;
}

}  // namespace hv
