#include "host/host_run.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "dosapi/dos.h"
#include "doslib/console.h"
#include "host/options.h"
#include "host/screen.h"
#include "host/terminal.h"
#include "host/virtual_pc.h"
#include "runctl/entry.h"

namespace hv::host {
namespace {

// Prints the run's count of INT 21h calls however the run ends, for the
// fault sweep that plants a fault on each call in turn, and the function of
// each call, so that it plants only the faults a call can meet.
class DosCallCount {
 public:
  DosCallCount(bool wanted, machine::Dos& dos) : wanted_(wanted), dos_(dos) {}
  ~DosCallCount() {
    if (!wanted_) return;
    std::cerr << "dos calls: " << dos_.faults().calls() << "\ndos functions:";
    char hex[4];
    for (const uint8_t function : dos_.faults().functions()) {
      std::snprintf(hex, sizeof hex, " %02X", function);
      std::cerr << hex;
    }
    std::cerr << '\n';
  }

 private:
  bool wanted_;
  machine::Dos& dos_;
};

int Fail(int code, const std::string& message) {
  std::fflush(stdout);
  std::cerr << "hvprep: " << message << '\n';
  return code;
}

}  // namespace

int RunHvprep(const std::vector<std::string>& args) {
  std::string error;
  const auto options = ParseHostOptions(args, error);
  if (!options) return Fail(kExitBadOption, error + " (see hvprep --help)");
  if (options->keys) {
    if (!machine::ParseKeyScript(*options->keys, error)) return Fail(kExitBadOption, error);
  }
  if (options->help) {
    std::cout << HostUsage();
    return 0;
  }
  if (options->version) {
    std::cout << "hvprep " << HVPREP_VERSION << '\n';
    return 0;
  }
  StandardOutput output;
  int status = 0;
  try {
    VirtualPc pc(*options, output.streams(), [&output](const std::string& line) { output.note(line); });
    if ((options->verbose || isatty(STDERR_FILENO) == 1) && !QuietSwitchGiven(options->programArgs)) {
      for (const std::string& line : pc.description()) output.note(line);
    }
    const DosCallCount count(options->countDosCalls, pc.dos());
    BindPc(&pc.machine());
    ResetStaticFar();
    try {
      status = HvprepMain();  // its command line is in the PSP the machine made
    } catch (const machine::MachineStop&) {
      FlushConsole();  // what the program printed comes before the host's message
      output.endLine();
      for (const std::string& problem : pc.files().endRun(false)) output.note(problem);
      throw;
    }
    pc.stopPreloaded();
    BindPc(nullptr);
    output.endLine();
    if (const auto problems = pc.files().endRun(true); !problems.empty()) {
      for (const std::string& problem : problems) output.note(problem);
      status = machine::kExitNotKept;
    }
    if (const std::string left = pc.keyboard().scriptLeft(); !left.empty()) output.note("keys not used: " + left);
  } catch (const machine::MachineStop& stop) {
    BindPc(nullptr);
    RestoreTerminal();
    output.endLine();
    return Fail(stop.exitCode, stop.message);
  }
  RestoreTerminal();
  std::fflush(stdout);
  return status;
}

}  // namespace hv::host
