// A child process on a pseudo-terminal of its own, as a user's terminal
// would run it: keys are typed on the terminal and what the child shows is
// read from it.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace hv::test {

class PtyProcess {
 public:
  // Runs body in the child, which exits when body returns.
  explicit PtyProcess(const std::function<void()>& body, unsigned short columns = 80);
  // Runs the built hvprep with args (host options first) in workingDirectory;
  // its standard output goes to outputFd (a pipe) when one is given.
  PtyProcess(const std::vector<std::string>& args, const std::string& workingDirectory, unsigned short columns = 80,
             int outputFd = -1);
  ~PtyProcess();
  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;

  void type(const std::string& bytes);
  // Reads until text has appeared in what this call read, the child has
  // closed the terminal, or ten seconds passed without a byte (a loaded
  // machine is slow to start a child); returns what it read.
  std::string readUntil(const std::string& text);
  // Everything the child shows until it ends.
  std::string readToEnd() { return readUntil({}); }
  // Waits for the child to end; its status as waitpid gives it.
  int wait();
  int master() const { return master_; }
  pid_t pid() const { return pid_; }

 private:
  void start(const std::function<void()>& body, unsigned short columns);

  int master_ = -1;
  pid_t pid_ = -1;
};

}  // namespace hv::test
