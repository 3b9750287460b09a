/*
 * Starts hvprep as a forked child, with input from /dev/null and both outputs on pipes. It drains
 * both pipes with poll until they close or a deadline passes, and kills a run that overstays.
 * Finish then reaps the child and turns its wait status into an exit status or a signal.
 * RunHvprepHeld first waits for the child to stop itself, lets the caller act on it, then resumes
 * it.
 */
#include "support/hvprep_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>

#include "support/host_tree.h"

namespace hv::test {
namespace {

// Reads both outputs as they come until both are closed or the deadline
// passes; false on the deadline.
bool ReadBoth(int outFd, int errFd, std::string& out, std::string& err, int deadlineSeconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(deadlineSeconds);
  struct pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  std::string* texts[2] = {&out, &err};
  int open = 2;
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Checked before each poll, so a child that keeps writing cannot hold the loop past the
    // deadline.
    if (left.count() <= 0) return false;
    if (poll(fds, 2, int(left.count())) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char chunk[4096];
      const ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
      if (n > 0) {
        texts[i]->append(chunk, size_t(n));
      } else {
        // End of file or a read error retires that pipe. poll skips a negative descriptor, and
        // Finish closes both pipes.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  return true;
}

struct Child {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
};

Child Start(const std::string& binary, const std::vector<std::string>& args, const std::string& workingDirectory) {
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // In the child, input comes from /dev/null so the run never waits on a terminal, and the
    // outputs go into the write ends of the pipes.
    const int nullInput = open("/dev/null", O_RDONLY);
    dup2(nullInput, STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    close(out[0]);
    close(err[0]);
    // Exit status 127 reports a directory or program the child could not use; execv returns only
    // when it fails.
    if (chdir(workingDirectory.c_str()) != 0) _exit(127);
    std::vector<char*> argv;
    std::string program = binary;
    argv.push_back(program.data());
    std::vector<std::string> copies = args;
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  // The parent must drop its write ends, or the pipes never reach end of file and ReadBoth waits
  // out the whole deadline.
  close(out[1]);
  close(err[1]);
  return Child{pid, out[0], err[0]};
}

// Collects what the child writes until it ends; status is its wait status
// when it has already been reaped.
HvprepResult Finish(const Child& child, int deadlineSeconds, std::optional<int> status = std::nullopt) {
  HvprepResult result;
  if (!ReadBoth(child.out, child.err, result.out, result.err, deadlineSeconds)) {
    result.timedOut = true;
    kill(child.pid, SIGKILL);
  }
  close(child.out);
  close(child.err);
  if (!status) {
    status = 0;
    waitpid(child.pid, &*status, 0);
  }
  // A killed run therefore reports status -1 and its signal, for example 9 for a run that timed
  // out.
  result.status = WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  result.signal = WIFSIGNALED(*status) ? WTERMSIG(*status) : 0;
  return result;
}

}  // namespace

HvprepResult RunHvprepCommand(const std::vector<std::string>& args, const std::string& workingDirectory,
                              int deadlineSeconds) {
  return RunHvprepAt(HVPREP_BINARY, args, workingDirectory, deadlineSeconds);
}

HvprepResult RunHvprepAt(const std::string& binary, const std::vector<std::string>& args,
                         const std::string& workingDirectory, int deadlineSeconds) {
  return Finish(Start(binary, args, workingDirectory), deadlineSeconds);
}

HvprepResult RunHvprepHeld(const std::vector<std::string>& args, const std::string& workingDirectory,
                           const std::function<void(pid_t)>& whileStopped, int deadlineSeconds) {
  const Child child = Start(HVPREP_BINARY, args, workingDirectory);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(deadlineSeconds);
  // What it writes before it stops fits in the pipes.
  for (;;) {
    int status = 0;
    const pid_t waited = waitpid(child.pid, &status, WNOHANG | WUNTRACED);
    // WUNTRACED makes a stop visible here, and WNOHANG keeps this loop polling every millisecond
    // instead of blocking.
    if (waited == child.pid && WIFSTOPPED(status)) {
      whileStopped(child.pid);
      kill(child.pid, SIGCONT);
      return Finish(child, deadlineSeconds);
    }
    // The child is already reaped at this point, so its status is passed on rather than waited for
    // a second time.
    if (waited == child.pid) return Finish(child, deadlineSeconds, status);
    // A zero deadline makes ReadBoth give up at once, so Finish kills the run and marks it as
    // timed out.
    if (std::chrono::steady_clock::now() > deadline) return Finish(child, 0);
    usleep(1000);
  }
}

std::string BuiltProductFile(const std::string& name) {
  return ReadHostFile(std::filesystem::path(HVPREP_BUILD_PRODUCT_DIR) / name);
}

}  // namespace hv::test
