// What each exit status of the hvprep command means: the program's own
// (0-3) and the host's.
#pragma once

#include <string>

namespace hv::host {

// A line for a person or a report, "" for a status hvprep never returns.
std::string ExitMeaning(int status);

}  // namespace hv::host
