#include "host/run_report.h"

#include <unistd.h>

#include <cstdio>

#include "host/change_listing.h"

namespace hv::host {

int ReportRun(const HostOptions& options, const std::vector<std::string>&, const RunChanges& changes, int status) {
  std::fflush(stdout);
  if (options.dryRun && changes.collected()) {
    const bool terminal = isatty(STDOUT_FILENO) == 1;
    const std::string listing = (terminal ? "\n" : "\n\n") + ListChanges(changes.changes(), status, terminal);
    std::fwrite(listing.data(), 1, listing.size(), stdout);
    std::fflush(stdout);
  }
  return status;
}

}  // namespace hv::host
