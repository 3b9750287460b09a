// What a DOS C start-up hands to main: the program's own path, which DOS 3
// and later put behind the environment's strings, and the words of the
// command tail that DOS keeps in the program's PSP.
#pragma once

#include "doslib/dos_call.h"

namespace hv {

// The tail DOS keeps: at most 126 characters before its closing 0Dh.
constexpr int kCommandTailSize = 126;
// Each word but the last takes a blank after it: 63 words, then the path.
constexpr int kMaxArguments = kCommandTailSize / 2 + 1;

struct CommandLine {
  CommandLine() = default;
  CommandLine(const CommandLine&) = delete;  // argv points into the texts below
  CommandLine& operator=(const CommandLine&) = delete;

  int argc = 0;
  char* argv[kMaxArguments + 1] = {};  // null after the last
  char ownPath[kPathBufferSize] = "";
  char words[kCommandTailSize + 1] = "";  // the tail, a NUL after each word
};

// Fills line for the running program, as a DOS C start-up fills main's
// arguments: argv[0] is the program's own path (empty when the environment
// holds none, cut to the path buffer's size), then the words of the tail,
// split at blanks and tabs. The texts may be changed in place.
void ReadCommandLine(CommandLine& line);

}  // namespace hv
