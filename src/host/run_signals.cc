/*
 * The handler only records the first signal and writes a byte to a non-blocking pipe, waking any
 * poll on SignalWakeFd; StopIfSignalled later turns that record into a MachineStop.
 */
#include "host/run_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "machine/machine.h"

namespace hv::host {
namespace {

volatile sig_atomic_t caught = 0;
int wakeRead = -1;
volatile sig_atomic_t wakeWrite = -1;

void Note(int sig) {
  const int savedErrno = errno;
  if (caught == 0) caught = sig;
  if (wakeWrite >= 0) {
    // The pipe is non-blocking, so a full pipe cannot stall the handler.
    [[maybe_unused]] const ssize_t put = write(wakeWrite, "", 1);
  }
  errno = savedErrno;
}

}  // namespace

void CatchRunSignals() {
  int wake[2];
  // The pipe is made once; if pipe2 fails, wakeRead stays -1.
  if (wakeRead < 0 && pipe2(wake, O_CLOEXEC | O_NONBLOCK) == 0) {
    wakeRead = wake[0];
    wakeWrite = wake[1];
  }
  struct sigaction action {};
  action.sa_handler = Note;
  sigemptyset(&action.sa_mask);
  // Interrupted file calls go on; a key wait is woken all the same.
  action.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(sig, &action, nullptr);
}

int CaughtSignal() { return caught; }

int SignalWakeFd() { return wakeRead; }

void StopIfSignalled() {
  const int sig = caught;
  // SIGINT, signal 2, gives exit 130 and "stopped by SIGINT".
  if (sig != 0) throw machine::MachineStop{128 + sig, std::string("stopped by SIG") + sigabbrev_np(sig)};
}

}  // namespace hv::host
