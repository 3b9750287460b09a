// The end of a run for the one who asked what it changes: the preview's
// listing on standard output (--dry-run), and the change report, one JSON
// document (--report FILE).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "host/options.h"
#include "host/run_changes.h"

namespace hv::host {

// The report could not be written; the run's own status is on stderr.
constexpr int kExitNoReport = 73;

// Says what the run changed as the options ask, and returns the exit status:
// status, or kExitNoReport when the report cannot be written.
int ReportRun(const HostOptions& options, const std::vector<std::string>& args, const RunChanges& changes,
              int status);

// The report's text: its schema is in the README.
std::string ReportJson(const HostOptions& options, const std::vector<std::string>& args, const RunChanges& changes,
                       int status);

// SHA-256 of bytes in lower-case hex.
std::string Sha256Hex(std::string_view bytes);

}  // namespace hv::host
