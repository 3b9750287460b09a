// The real-mode CPU that runs guest code (the overlay, DOS test programs).
// The machine owns memory and the vector table; the CPU only executes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "dosapi/pc.h"
#include "machine/memory.h"

namespace hv::machine {

struct CpuState {
  Regs regs;
  uint16_t cs = 0, ip = 0, ss = 0, sp = 0;
};

enum class CpuStop {
  kHalted,       // executed HLT (the machine's return sentinel is a HLT)
  kTrapped,      // the trap routine asked to stop
  kBudget,       // ran out of its instruction budget
  kFault,        // a CPU exception: invalid opcode, general protection, ...
};

struct CpuRun {
  CpuStop stop = CpuStop::kHalted;
  uint8_t faultVector = 0;
  uint64_t instructions = 0;
};

class Cpu {
 public:
  // Called when guest code executes INT n. Return true when the routine has
  // served the interrupt itself; false lets the CPU dispatch through the
  // vector table. The routine may change the state; it may ask to stop.
  using InterruptRoutine = std::function<bool(uint8_t n, CpuState& state, bool& stop)>;

  virtual ~Cpu() = default;
  virtual CpuRun run(CpuState& state, uint64_t budget) = 0;
};

// The libx86emu backend, on the machine's memory itself: guest code sees
// conventional memory and nothing else, and no I/O port.
std::unique_ptr<Cpu> MakeX86EmuCpu(Memory& memory, Cpu::InterruptRoutine onInterrupt);

}  // namespace hv::machine
