// Runs the built hvprep command as a child process and collects what it
// wrote and how it ended.
#pragma once

#include <string>
#include <vector>

namespace hv::test {

struct HvprepResult {
  std::string out;
  std::string err;
  int status = -1;  // the exit status, or -1 when it did not exit normally
};

// Runs hvprep with the given arguments (host options first), standard input
// closed, in the given working directory.
HvprepResult RunHvprepCommand(const std::vector<std::string>& args, const std::string& workingDirectory);

}  // namespace hv::test
