// The precedence list reader on any HVPREP.QTX: it stops with a status, keeps
// at most its capacity of names, and each name is one word of the file.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/precedence_list.h"
#include "config/run_state.h"
#include "doslib/console.h"
#include "support/program_drive.h"

namespace {

void Require(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string list(reinterpret_cast<const char*>(data), size);
  hv::test::ProgramDrive pc;
  pc.put("HVPREP.QTX", list);
  const int16_t status = hv::ReadPrecedenceList();
  hv::FlushConsole();

  const hv::RunState& s = hv::State();
  Require(status == 0 || status == 1);
  Require(status == 0 || !pc.output().empty());
  Require(s.precedenceCount <= hv::kPrecedenceCapacity);
  for (uint16_t i = 0; i < s.precedenceCount; ++i) {
    const char* name = s.precedenceList[i].text;
    Require(name != nullptr && name[0] != '\0' && name[0] != '#');
    for (const char* p = name; *p != '\0'; ++p) Require(!hv::IsWhiteSpace(*p));
    Require(list.find(name) != std::string::npos);
  }
  Require(pc.get("HVPREP.QTX") == list);
  hv::ResetRunState();
  return 0;
}
