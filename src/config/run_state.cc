/*
 * Holds the one RunState that the configuration stages share, the fixed file names and texts, and
 * the helpers that search its tables and store texts in its text blocks. ResetRunState frees both
 * text blocks before restoring the defaults, so each block must be null or come from malloc.
 */
#include "config/run_state.h"

#include <cstdlib>
#include <cstring>

#include "doslib/dos_memory.h"

namespace hv {

const char kDriverFileName[] = "HVDRVR.BIN";
const char kListFileName[] = "HVPREP.QTX";
const char kBlankLine[] =
    "                                                                              ";
static_assert(sizeof kBlankLine == 78 + 1);
const char kInsufficientMemory[] = "\nInsufficient memory to continue\n";

namespace {

RunState theState;

// Stops at a's end or at the first pair whose UpperCaseLetter forms differ. The last comparison
// rejects a length difference: "HVDRVR.BI" against "HVDRVR.BIN" ends on NUL against 'N'.
bool SameNameIgnoringCase(const char* a, const char* b) {
  for (; *a != '\0' && UpperCaseLetter(*a) == UpperCaseLetter(*b); ++a, ++b) {
  }
  return UpperCaseLetter(*a) == UpperCaseLetter(*b);
}

}  // namespace

RunState& State() { return theState; }

void ResetRunState() {
  // The text blocks come from malloc (the readers size them from the file).
  std::free(theState.listText);
  std::free(theState.configText);
  // Assigning after the frees leaves both block pointers null, so a second reset frees nothing
  // twice.
  theState = RunState{};
}

DriverFileStamp* FindByName(DriverFileStamp* table, uint16_t count, const char* name) {
  for (uint16_t i = 0; i < count; ++i) {
    if (SameNameIgnoringCase(table[i].name, name)) return &table[i];
  }
  return nullptr;
}

// cursor moves past each entry it examines, including a match, so the next call resumes after the
// match. After a miss, cursor equals count.
LineRef* FindNextContaining(LineRef* table, uint16_t& cursor, uint16_t count, const char* needle) {
  while (cursor < count) {
    LineRef* entry = &table[cursor++];
    if (std::strstr(entry->text, needle) != nullptr) return entry;
  }
  return nullptr;
}

LineRef* FindFirstContaining(LineRef* table, uint16_t count, const char* needle) {
  uint16_t cursor = 0;
  return FindNextContaining(table, cursor, count, needle);
}

LineRef* FindByKey(LineRef* table, uint16_t count, int16_t key) {
  for (uint16_t i = 0; i < count; ++i) {
    if (table[i].lineKey == key) return &table[i];
  }
  return nullptr;
}

char* KeepText(TextSpace& space, const char* from, size_t length) {
  // The terminator needs one more byte, hence <=. With 5 bytes free, a length of 5 gives null and
  // a length of 4 fits exactly.
  if (size_t(space.end - space.next) <= length) return nullptr;
  char* copy = space.next;
  std::memcpy(copy, from, length);
  copy[length] = '\0';
  space.next += length + 1;
  return copy;
}

// '\t' to '\r' covers 09h to 0Dh: tab, LF, VT, FF and CR.
bool IsWhiteSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace hv
