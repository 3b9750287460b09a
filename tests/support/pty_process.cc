/*
 * Runs a child on its own pseudo-terminal made by forkpty, 24 rows by the given columns, and talks
 * to it through the master descriptor: type writes to it, and readUntil polls and reads from it.
 * The destructor kills and reaps a child that is still known; wait reaps it and sets pid_ to -1,
 * so the destructor skips it.
 */
#include "support/pty_process.h"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace hv::test {

PtyProcess::PtyProcess(const std::function<void()>& body, unsigned short columns) { start(body, columns); }

PtyProcess::PtyProcess(const std::vector<std::string>& args, const std::string& workingDirectory,
                       unsigned short columns, int outputFd) {
  start(
      [&] {
        if (chdir(workingDirectory.c_str()) != 0) _exit(127);
        if (outputFd >= 0 && dup2(outputFd, STDOUT_FILENO) < 0) _exit(127);
        // execv wants mutable char pointers, so the child copies the arguments and points into its
        // own copies.
        std::vector<std::string> copies = args;
        std::string binary = HVPREP_BINARY;
        std::vector<char*> argv = {binary.data()};
        for (auto& arg : copies) argv.push_back(arg.data());
        argv.push_back(nullptr);
        execv(binary.c_str(), argv.data());
        _exit(127);
      },
      columns);
}

void PtyProcess::start(const std::function<void()>& body, unsigned short columns) {
  struct winsize size {};
  size.ws_row = 24;
  size.ws_col = columns;
  pid_ = forkpty(&master_, nullptr, nullptr, &size);
  if (pid_ < 0) throw std::runtime_error("forkpty failed");
  if (pid_ == 0) {
    body();
    _exit(0);
  }
}

PtyProcess::~PtyProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (master_ >= 0) close(master_);
}

void PtyProcess::type(const std::string& bytes) {
  // write may take fewer bytes than asked; the loop goes on from done until every byte is written.
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = write(master_, bytes.data() + done, bytes.size() - done);
    if (n <= 0) throw std::runtime_error("cannot type on the pseudo-terminal");
    done += size_t(n);
  }
}

std::string PtyProcess::readUntil(const std::string& text) {
  std::string seen;
  // An empty text never counts as found, so readToEnd reads until the terminal closes or goes
  // quiet.
  while (text.empty() || seen.find(text) == std::string::npos) {
    struct pollfd p {master_, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) break;
    char buf[4096];
    const ssize_t n = read(master_, buf, sizeof buf);
    if (n <= 0) break;  // the child closed its side: EIO
    seen.append(buf, size_t(n));
  }
  return seen;
}

int PtyProcess::wait() {
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  return status;
}

}  // namespace hv::test
