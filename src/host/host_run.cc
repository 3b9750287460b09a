#include "host/host_run.h"

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "dosapi/dos.h"
#include "doslib/console.h"
#include "host/options.h"
#include "host/run_report.h"
#include "host/run_signals.h"
#include "host/screen.h"
#include "host/terminal.h"
#include "host/virtual_pc.h"
#include "machine/fat/image_fault_seam.h"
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

// The writes and syncs to images, for the kills and power cuts planted
// there: counted once the run has ended on every drive, as they include its
// commit.
void PrintImageCounts() {
  const machine::ImageFaultSeam& seam = machine::ImageFaultSeam::Get();
  std::cerr << "image writes: " << seam.writes() << "\nimage syncs: " << seam.syncs() << "\nimage writes between syncs:";
  for (const uint64_t writes : seam.writesBetweenSyncs()) std::cerr << ' ' << writes;
  std::cerr << '\n';
}

int Fail(int code, const std::string& message) {
  std::fflush(stdout);
  std::cerr << "hvprep: " << message << '\n';
  return code;
}

// Runs the program on the machine, then ends the run on every drive: the
// program's changes stay when it ended as it meant to (status 0-3), and are
// undone when it did not (the machine stopped it, a signal came, the host
// failed). What the run changed is read into changes once it has ended.
int RunProgram(VirtualPc& pc, const HostOptions& options, StandardOutput& output, RunChanges& changes) {
  if ((options.verbose || isatty(STDERR_FILENO) == 1) && !QuietSwitchGiven(options.programArgs)) {
    for (const std::string& line : pc.description()) output.note(line);
  }
  int status = 0;
  std::optional<machine::MachineStop> stop;
  {
    const DosCallCount count(options.countDosCalls, pc.dos());
    pc.machine().setSafePoint(StopIfSignalled);
    BindPc(&pc.machine());
    ResetStaticFar();
    try {
      status = HvprepMain();  // its command line is in the PSP the machine made
      pc.stopPreloaded();
      StopIfSignalled();  // until the run commits, a signal undoes it
    } catch (const machine::MachineStop& failure) {
      stop = failure;
    } catch (const std::exception& failure) {
      stop = machine::MachineStop{machine::kExitGuestFault, std::string("host failure: ") + failure.what()};
    }
    if (stop) {
      pc.machine().setSafePoint(nullptr);  // the run is stopping: nothing stops the rest
      FlushConsole();  // what the program printed comes before the host's message
    }
    BindPc(nullptr);
    output.endLine();
  }
  const bool commit = !stop && status <= 3;
  const std::vector<std::string> problems = pc.files().endRun(commit);
  machine::ImageFaultSeam::Get().runEnded();
  if (options.countDosCalls) PrintImageCounts();
  for (const std::string& problem : problems) output.note(problem);
  changes.collect(pc);
  RestoreTerminal();
  if (stop) return Fail(stop->exitCode, stop->message);
  if (commit && !problems.empty()) status = machine::kExitNotKept;
  if (const std::string left = pc.keyboard().scriptLeft(); !left.empty()) output.note("keys not used: " + left);
  std::fflush(stdout);
  return status;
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
  RunChanges changes(options->dryRun, options->report.has_value());
  CatchRunSignals();
  int status = 0;
  try {
    if (options->report) {
      const std::string replaced = WhatReportWouldReplace(*options, *options->report);
      if (!replaced.empty()) {
        return Fail(kExitBadOption,
                    "--report " + *options->report + " is " + replaced + "; the report would replace it");
      }
    }
    VirtualPc pc(*options, output.streams(), [&output](const std::string& line) { output.note(line); },
                 changes.layer());
    status = RunProgram(pc, *options, output, changes);
  } catch (const machine::MachineStop& stop) {
    // The machine could not be built: the program never ran.
    RestoreTerminal();
    output.endLine();
    status = Fail(stop.exitCode, stop.message);
  }
  return ReportRun(*options, args, changes, status);
}

}  // namespace hv::host
