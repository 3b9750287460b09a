// Runs the built hvprep command as a child process and collects what it
// wrote and how it ended.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace hv::test {

struct HvprepResult {
  std::string out;
  std::string err;
  int status = -1;     // the exit status, or -1 when it did not exit normally
  int signal = 0;      // the signal that ended it, if one did
  bool timedOut = false;  // it ran past the deadline and was killed
};

// Runs hvprep with the given arguments (host options first), standard input
// closed, in the given working directory. A run still going after
// deadlineSeconds is killed, so a hang fails a test instead of stalling it.
HvprepResult RunHvprepCommand(const std::vector<std::string>& args, const std::string& workingDirectory,
                              int deadlineSeconds = 60);
// The same for the hvprep executable at binary (a copy of the built one in a
// layout of its own).
HvprepResult RunHvprepAt(const std::string& binary, const std::vector<std::string>& args,
                         const std::string& workingDirectory, int deadlineSeconds = 60);

// The same for a run that stops itself (--fault N:hold): once it has
// stopped, whileStopped is called with its process id, and then the run is
// continued. A run that never stops just ends.
HvprepResult RunHvprepHeld(const std::vector<std::string>& args, const std::string& workingDirectory,
                           const std::function<void(pid_t)>& whileStopped, int deadlineSeconds = 60);

// The bytes of one of the product's DOS files as the build made it.
std::string BuiltProductFile(const std::string& name);

}  // namespace hv::test
