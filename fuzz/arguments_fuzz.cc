// The start-up's reading of the command tail and the argument scan: any tail
// in the PSP leaves the three path texts naming one drive letter, A to Z,
// and never reads or writes past the tail or an argument.
//
// Input: the tail's length byte as the PSP holds it, then its bytes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "config/run_state.h"
#include "doslib/command_line.h"
#include "machine/dos/psp.h"
#include "runctl/entry.h"
#include "support/program_machine.h"

namespace {

using hv::machine::Memory;
using hv::machine::PspLayout;

void Require(bool holds) {
  if (!holds) std::abort();
}

// The tail as DOS leaves it: what fits of the input, then a 0Dh.
void PutTail(hv::test::ProgramMachine& pc, const uint8_t* data, size_t size) {
  const uint16_t psp = pc.dos().currentPsp();
  Memory& memory = pc.machine().memory();
  const uint32_t length = uint32_t(size == 0 ? 0 : data[0]);
  const uint32_t bytes = std::min<uint32_t>(uint32_t(size == 0 ? 0 : size - 1), hv::machine::kMaxTail);
  memory.wr8(Memory::Linear(psp, offsetof(PspLayout, tailLength)), uint8_t(length));
  if (bytes != 0) memory.write(Memory::Linear(psp, offsetof(PspLayout, tail)), data + 1, bytes);
  memory.wr8(Memory::Linear(psp, uint16_t(offsetof(PspLayout, tail) + bytes)), '\r');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto pc = std::make_unique<hv::test::ProgramMachine>();
  hv::ResetRunState();
  PutTail(*pc, data, size);
  hv::CommandLine line;
  hv::ReadCommandLine(line);
  Require(line.argc >= 1 && line.argc <= hv::kMaxArguments && line.argv[line.argc] == nullptr);
  const bool valid = hv::ScanArguments(line.argc, line.argv);

  const hv::RunState& s = hv::State();
  const char drive = s.configPath[0];
  Require(drive >= 'A' && drive <= 'Z');
  Require(s.backupPath[0] == drive && s.rootPath[0] == drive);
  Require(std::strcmp(s.configPath + 1, ":\\CONFIG.SYS") == 0);
  Require(std::strcmp(s.backupPath + 1, ":\\CONFIG.BAK") == 0);
  Require(std::strcmp(s.rootPath + 1, ":\\") == 0);
  if (valid) Require(s.options.targetDrive == drive);
  for (int i = 1; i < line.argc; ++i) {
    Require(line.argv[i][0] != '\0');
    for (const char* c = line.argv[i]; *c != '\0'; ++c) {
      Require(!(*c >= 'a' && *c <= 'z') && *c != ' ' && *c != '\t' && *c != '\r');
    }
  }
  return 0;
}
