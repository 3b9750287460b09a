#include "support/program_drive.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <stdlib.h>

#include "doslib/file_handles.h"

namespace hv::test {
namespace {

std::filesystem::path MakeTempRoot() {
  std::string pattern = (std::filesystem::temp_directory_path() / "hvprep-drive-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no temporary directory");
  return pattern;
}

}  // namespace

ProgramDrive::ProgramDrive() : root_(MakeTempRoot()), fileServices_(dos()) {
  drive_ = &dos().addDrive('C', machine::Drive::Kind::kLocal, {root_.string()});
  dos().setCurrentDrive('C');
  ResetFileHandles();
}

ProgramDrive::~ProgramDrive() {
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

void ProgramDrive::put(const std::string& name, const std::string& bytes) {
  std::ofstream(root_ / name, std::ios::binary) << bytes;
}

std::string ProgramDrive::get(const std::string& name) const {
  std::ifstream in(root_ / name, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

bool ProgramDrive::has(const std::string& name) const { return std::filesystem::exists(root_ / name); }

std::map<std::string, std::string> ProgramDrive::files() const {
  std::map<std::string, std::string> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root_)) {
    if (entry.is_regular_file()) {
      const std::string name = std::filesystem::relative(entry.path(), root_).string();
      found[name] = get(name);
    }
  }
  return found;
}

}  // namespace hv::test
