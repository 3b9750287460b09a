// One run of the hvprep command, from its arguments to its exit code.
#pragma once

#include <string>
#include <vector>

namespace hv::host {

constexpr int kExitBadOption = 64;

int RunHvprep(const std::vector<std::string>& args);

}  // namespace hv::host
