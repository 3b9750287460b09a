// Everything a host directory tree holds that a run could change: each
// entry's kind, bytes, mode, DOS attribute (user.DOSATTRIB) and modification
// time, so that a test can prove a run left a drive exactly as it was.
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace hv::test {

// By path relative to root ("" for root itself); every name, those DOS
// cannot see too. The value says it all in one line, bytes last.
std::map<std::string, std::string> SnapshotTree(const std::filesystem::path& root);

}  // namespace hv::test
