// The argument scan: any command tail leaves the three path texts naming
// one drive letter, A to Z, and never writes past an argument.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/run_state.h"
#include "runctl/entry.h"

namespace {

void Require(bool holds) {
  if (!holds) std::abort();
}

// Arguments as DOS hands them over: the tail split at blanks.
std::vector<std::string> SplitTail(const uint8_t* data, size_t size) {
  std::vector<std::string> arguments{"C:\\HVPREP.EXE"};
  std::string current;
  for (size_t i = 0; i < size; ++i) {
    const char c = char(data[i]);
    if (c == ' ' || c == '\t' || c == '\0') {
      if (!current.empty()) arguments.push_back(current);
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) arguments.push_back(current);
  return arguments;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  hv::ResetRunState();
  std::vector<std::string> arguments = SplitTail(data, size);
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  const bool valid = hv::ScanArguments(int(argv.size()), argv.data());

  const hv::RunState& s = hv::State();
  const char drive = s.configPath[0];
  Require(drive >= 'A' && drive <= 'Z');
  Require(s.backupPath[0] == drive && s.rootPath[0] == drive);
  Require(std::strcmp(s.configPath + 1, ":\\CONFIG.SYS") == 0);
  Require(std::strcmp(s.backupPath + 1, ":\\CONFIG.BAK") == 0);
  Require(std::strcmp(s.rootPath + 1, ":\\") == 0);
  if (valid) Require(s.options.targetDrive == drive);
  for (size_t i = 1; i < arguments.size(); ++i) {
    for (char c : arguments[i]) Require(!(c >= 'a' && c <= 'z'));
  }
  return 0;
}
