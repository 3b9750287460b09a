// A program machine with file services and a drive C: over a fresh host
// directory, the current drive; and the host side of that directory for
// setting up files and looking at what a test left behind.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "machine/dos/file_services.h"
#include "support/program_machine.h"

namespace hv::test {

class ProgramDrive : public ProgramMachine {
 public:
  ProgramDrive();
  ~ProgramDrive();

  machine::Drive& driveC() { return *drive_; }
  const std::filesystem::path& root() const { return root_; }

  void put(const std::string& name, const std::string& bytes);
  std::string get(const std::string& name) const;
  bool has(const std::string& name) const;
  // Every file beneath the root (host names, relative), with its bytes.
  std::map<std::string, std::string> files() const;

 private:
  std::filesystem::path root_;
  machine::FileServices fileServices_;
  machine::Drive* drive_ = nullptr;
};

}  // namespace hv::test
