// The end of a run for the one who asked what it changes: the preview's
// listing on standard output (--dry-run).
#pragma once

#include <string>
#include <vector>

#include "host/options.h"
#include "host/run_changes.h"

namespace hv::host {

// Says what the run changed as the options ask, and returns the exit status.
int ReportRun(const HostOptions& options, const std::vector<std::string>& args, const RunChanges& changes,
              int status);

}  // namespace hv::host
