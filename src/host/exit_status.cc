/*
 * Maps an exit status to a sentence for the listing and the report: the program's own 0 to 3, the
 * host's fixed codes, and statuses above 128 as signals; any other status gives an empty string.
 */
#include "host/exit_status.h"

#include <cstring>

namespace hv::host {

std::string ExitMeaning(int status) {
  switch (status) {
    case 0: return "the run ended before completion and nothing had been changed";
    case 1: return "a stage failed or was cancelled after CONFIG.SYS had been rewritten or a driver file had begun "
                   "to be written";
    case 2: return "the run completed and nothing was changed";
    case 3: return "the run completed and CONFIG.SYS or a driver file was changed";
    case 64: return "a mistake on the command line";
    case 65: return "a key was needed and none could be had";
    case 66: return "a directory or image that cannot be opened or used";
    case 70: return "guest code faulted or ran past its instruction budget";
    case 73: return "the report could not be written";
    case 74: return "a drive could not keep the run's changes (they were undone)";
    case 75: return "a medium is in use by another run, or (--dry-run) holds a run that did not end";
    default: break;
  }
  // Statuses 129 to 192 are read as 128 plus a signal from 1 to 64, so 130 gives "ended by signal
  // 2", followed by the name strsignal returns when it returns one.
  if (status > 128 && status < 128 + 65) {
    const char* name = strsignal(status - 128);
    return std::string("ended by signal ") + std::to_string(status - 128) + (name ? std::string(" (") + name + ")" : "");
  }
  return "";
}

}  // namespace hv::host
