// A program machine with a drive C: in memory, the current drive, and ways
// to set up its files and look at what a test left behind.
#pragma once

#include <map>
#include <string>

#include "support/memory_file_system.h"
#include "support/program_machine.h"

namespace hv::test {

class ProgramDrive : public ProgramMachine {
 public:
  ProgramDrive();

  machine::Drive& driveC() { return *dos().drive('C'); }

  // Paths from the root of C: ("HV/HVDRVR.BIN"); put makes the directories
  // on the way, get gives "" for a file that is not there.
  void put(const std::string& name, const std::string& bytes) { medium_.put(name, bytes); }
  void makeDirectory(const std::string& name) { medium_.makeDirectories(name); }
  std::string get(const std::string& name) const { return medium_.get(name).value_or(""); }
  bool has(const std::string& name) const { return medium_.get(name).has_value(); }
  // The file holds bytes from the moment a directory search has listed it.
  void rewriteAfterSearch(const std::string& name, const std::string& bytes) {
    medium_.rewriteAfterSearch(name, bytes);
  }
  // Every file on C: by its path from the root, with its bytes.
  std::map<std::string, std::string> files() const { return medium_.files(); }

 private:
  MemoryFileSystem& medium_;
};

}  // namespace hv::test
