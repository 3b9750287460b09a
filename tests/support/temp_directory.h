// Scratch directories of tests. ctest runs tests side by side, and other
// checkouts of the project run the same tests on the same machine, so every
// name is made unique to its process.
#pragma once

#include <filesystem>
#include <string>

namespace hv::test {

// A path under the temporary directory for a test's files: name says what
// it is for, the process id keeps concurrent runs apart. Nothing is created.
std::filesystem::path ScratchPath(const std::string& name);

// A new empty directory, removed with everything beneath it at the end;
// under the temporary directory unless given a parent.
class TempDirectory {
 public:
  explicit TempDirectory(const std::string& prefix = "hvprep",
                         const std::filesystem::path& parent = std::filesystem::temp_directory_path());
  ~TempDirectory();
  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(const TempDirectory&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A new empty directory that is the process's current one while it lives. A
// machine built in the test process with the default drives maps it as C:,
// locked for the run, and no other test process maps the same one.
class ScratchCurrentDirectory {
 public:
  ScratchCurrentDirectory();
  ~ScratchCurrentDirectory();
  ScratchCurrentDirectory(const ScratchCurrentDirectory&) = delete;
  ScratchCurrentDirectory& operator=(const ScratchCurrentDirectory&) = delete;
  const std::filesystem::path& path() const { return scratch_.path(); }

 private:
  TempDirectory scratch_{"hvprep-cwd"};
  std::filesystem::path previous_;
};

}  // namespace hv::test
