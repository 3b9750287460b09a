// Any bytes as guest code: whatever they do, the run ends through the
// machine (returned, faulted, out of budget), never in the host. The
// emulator does some of its arithmetic on the host, so code it would take
// the process down with must end as the CPU's fault.
//
// Input: AX, BX, CX, DX, SI, DI (little-endian words), then the code, run by
// far call at 2000:0000 with the stack at 3000:FFFE.
#include <algorithm>
#include <cstdint>

#include "machine/machine.h"

namespace {

uint16_t Word(const uint8_t* data) { return uint16_t(data[0] | (data[1] << 8)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kRegisters = 12;
  constexpr uint16_t kCodeSegment = 0x2000;
  constexpr size_t kMaxCode = 0x10000;
  if (size < kRegisters) return 0;
  hv::machine::Machine machine;
  machine.setGuestStack(hv::FarPtr{0xFFFE, 0x3000});
  machine.setBudget(10'000);
  machine.memory().write(hv::machine::Memory::Linear(kCodeSegment, 0), data + kRegisters,
                         uint32_t(std::min(size - kRegisters, kMaxCode)));
  hv::Regs regs;
  regs.ax = Word(data);
  regs.bx = Word(data + 2);
  regs.cx = Word(data + 4);
  regs.dx = Word(data + 6);
  regs.si = Word(data + 8);
  regs.di = Word(data + 10);
  try {
    machine.callFar(hv::FarPtr{0x0000, kCodeSegment}, regs);
  } catch (const hv::machine::MachineStop&) {
    // Faulted or out of its budget: the run ends.
  }
  return 0;
}
