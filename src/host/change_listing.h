// The preview's closing listing: what the run would have changed, change
// by change, with a unified diff for each text file, coloured on a terminal.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "host/run_changes.h"

namespace hv::host {

// The listing for a run that ended with status; colour for a terminal.
std::string ListChanges(const std::vector<MediumChanges>& media, int status, bool colour);

// Text as DOS keeps it: no NUL or control byte but CR, LF, TAB and Ctrl-Z.
bool IsDosText(std::string_view bytes);

// A unified diff between two DOS texts, whose lines end in CR LF or LF,
// without its --- and +++ lines; "" when the lines are the same.
std::string UnifiedDiff(std::string_view before, std::string_view after, bool colour);

}  // namespace hv::host
