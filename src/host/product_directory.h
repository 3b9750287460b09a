// Where the product's DOS files are (drive A: of the default machine): found
// from where the hvprep executable is, so that a build tree, an installed
// package and a copied prefix each use their own files, never a path of the
// machine that built it.
#pragma once

#include <filesystem>
#include <string>

namespace hv::host {

// The product directory of an hvprep executable at this path: share/hvprep
// beside an installed bin/, or the build tree's product/ beside the binary;
// the installed one when neither is a directory, so that the message about
// it names where it belongs.
std::filesystem::path ProductDirectoryOf(const std::filesystem::path& executable);

// The product directory of this process (from /proc/self/exe); empty when
// the process cannot tell where its executable is, with the reason in error.
std::string DefaultProductDirectory(std::string& error);

}  // namespace hv::host
