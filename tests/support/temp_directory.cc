/*
 * Makes unique scratch directories with mkdtemp, removed on destruction; ScratchCurrentDirectory
 * enters one as the working directory and returns afterwards.
 */
#include "support/temp_directory.h"

#include <stdlib.h>
#include <unistd.h>

#include <stdexcept>
#include <system_error>

namespace hv::test {

namespace fs = std::filesystem;

fs::path ScratchPath(const std::string& name) {
  return fs::temp_directory_path() / (name + "-" + std::to_string(getpid()));
}

TempDirectory::TempDirectory(const std::string& prefix, const fs::path& parent) {
  std::string pattern = (parent / (prefix + "-XXXXXX")).string();
  // mkdtemp replaces the X characters in place, so pattern then names the created directory.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no temporary directory: " + pattern);
  path_ = pattern;
}

TempDirectory::~TempDirectory() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

ScratchCurrentDirectory::ScratchCurrentDirectory() : previous_(fs::current_path()) {
  fs::current_path(scratch_.path());
}

// Runs before scratch_ is destroyed, so the process leaves the directory before its tree is
// removed.
ScratchCurrentDirectory::~ScratchCurrentDirectory() {
  std::error_code ignored;
  fs::current_path(previous_, ignored);
}

}  // namespace hv::test
