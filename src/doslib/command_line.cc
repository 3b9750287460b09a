#include "doslib/command_line.h"

#include <cstring>
#include <string>

#include "dosapi/dos.h"

namespace hv {
namespace {

// Where DOS keeps them in the PSP.
constexpr uint16_t kEnvironmentAt = 0x2C;
constexpr uint16_t kTailLengthAt = 0x80;
constexpr uint16_t kTailAt = 0x81;
constexpr char kTailEnd = '\r';
// An environment is at most 32 KiB; nothing is read beyond.
constexpr uint16_t kEnvironmentLimit = 0x8000;

uint16_t CurrentPsp() {
  Regs regs;
  regs.ax = 0x6200;
  CallDos(regs, CriticalErrors::kCheck);
  return regs.bx;
}

// The offset of the empty string that ends the environment's strings, or
// kEnvironmentLimit when none does.
uint16_t EndOfStrings(uint16_t environment) {
  uint16_t at = 0;
  while (at < kEnvironmentLimit && peekb(FarPtr{at, environment}) != 0) {
    while (at < kEnvironmentLimit && peekb(FarPtr{at, environment}) != 0) ++at;
    ++at;  // past the string's NUL
  }
  return at;
}

// Behind the strings: a count of further strings, and when there is one,
// the program's path.
void ReadOwnPath(uint16_t environment, char* path) {
  path[0] = '\0';
  if (environment == 0) return;
  const uint16_t end = EndOfStrings(environment);
  if (end + 3u > kEnvironmentLimit || peekw(FarPtr{uint16_t(end + 1), environment}) == 0) return;
  const std::string text = GetFarString(FarPtr{uint16_t(end + 3), environment}, kPathBufferSize - 1);
  std::memcpy(path, text.c_str(), text.size() + 1);
}

// Copies the tail up to its length or its 0Dh, whichever comes first; a NUL
// ends it too, as the arguments are C texts.
int ReadTail(uint16_t psp, char* tail) {
  const int stated = peekb(FarPtr{kTailLengthAt, psp});
  int length = 0;
  for (; length < stated && length < kCommandTailSize; ++length) {
    const char c = char(peekb(FarPtr{uint16_t(kTailAt + length), psp}));
    if (c == kTailEnd || c == '\0') break;
    tail[length] = c;
  }
  tail[length] = '\0';
  return length;
}

// Ends each word with a NUL where its blank or tab was and lists it in argv.
void SplitWords(CommandLine& line, int length) {
  bool inWord = false;
  for (int i = 0; i < length; ++i) {
    char& c = line.words[i];
    if (c == ' ' || c == '\t') {
      c = '\0';
      inWord = false;
    } else if (!inWord) {
      line.argv[line.argc++] = &c;
      inWord = true;
    }
  }
}

}  // namespace

void ReadCommandLine(CommandLine& line) {
  const uint16_t psp = CurrentPsp();
  ReadOwnPath(peekw(FarPtr{kEnvironmentAt, psp}), line.ownPath);
  line.argc = 0;
  line.argv[line.argc++] = line.ownPath;
  SplitWords(line, ReadTail(psp, line.words));
  line.argv[line.argc] = nullptr;
}

}  // namespace hv
