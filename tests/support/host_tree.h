// What a run leaves on a host directory, as the tests compare it.
#pragma once

#include <filesystem>
#include <string>

namespace hv::test {

// The bytes of a host file; "" when it cannot be read.
std::string ReadHostFile(const std::filesystem::path& path);
// All DOS and a user see of everything under root, a line each: kind,
// permission bits, owner, DOS attribute, modification time, and the bytes of
// a file.
std::string DescribeTree(const std::filesystem::path& root);
// The names of hvprep's own under root (temporaries, journals, files set
// aside), each after a blank; "" when there are none.
std::string Leftovers(const std::filesystem::path& root);

}  // namespace hv::test
