// The virtual PC's core: conventional memory, the vector table with a native
// stub behind every vector, native callbacks with far addresses of their own,
// and the CPU for guest code. BIOS and DOS attach their services to it.
#pragma once

#include <cstdint>
#include <functional>
#include <exception>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "dosapi/pc.h"
#include "machine/cpu/cpu.h"
#include "machine/memory.h"

namespace hv::machine {

// Ends the run the way a dying process would: the host prints the message and
// exits with the code. Thrown only for failures of the machine or its host
// (no key to be had, a guest fault, an exhausted budget), never for a DOS or
// BIOS error, which are status values like on a PC.
struct MachineStop {
  int exitCode;
  std::string message;
};

constexpr int kExitNoKey = 65;
constexpr int kExitNoInput = 66;
constexpr int kExitGuestFault = 70;
constexpr int kExitNotKept = 74;  // a drive could not keep the run's changes
constexpr int kExitInUse = 75;    // a medium is in use by another run

using NativeRoutine = std::function<void(Regs&)>;

class Machine final : public Pc {
 public:
  static constexpr uint16_t kBiosSegment = 0xF000;
  static constexpr uint64_t kDefaultBudget = 20'000'000;

  Machine();
  ~Machine() override;
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  Memory& memory() { return memory_; }
  const Memory& memory() const { return memory_; }

  // The native service behind vector n while the vector points at its stub.
  void setNative(uint8_t n, NativeRoutine routine);
  FarPtr nativeStub(uint8_t n) const;
  FarPtr vector(uint8_t n) const;
  void setVector(uint8_t n, FarPtr handler);

  // Pc
  void int86x(uint8_t n, Regs& regs) override;
  void callFar(FarPtr entry, Regs& regs) override;
  FarPtr registerCallback(std::function<void(Regs&)> routine) override;
  uint8_t peekb(FarPtr at) const override { return memory_.rd8(at); }
  void pokeb(FarPtr at, uint8_t value) override { memory_.wr8(at, value); }
  uint16_t dataSegment() const override { return dataSegment_; }
  uint16_t dataSegmentBytes() const override { return dataSegmentBytes_; }

  void setDataSegment(uint16_t seg, uint16_t bytes = 0xFFF0) {
    dataSegment_ = seg;
    dataSegmentBytes_ = bytes;
  }
  // The stack guest code starts on when no guest code is running.
  void setGuestStack(FarPtr top) { guestStack_ = top; }
  // Instructions each guest run may execute before it is ended.
  void setBudget(uint64_t instructions) { budget_ = instructions; }
  // Each interrupt the program issues, with registers in and out.
  void setTrace(std::ostream* out) { trace_ = out; }
  // Where a run may be stopped between two requests of the program: each
  // INT 21h and INT 16h call passes check, which may end the run by
  // throwing MachineStop (the host's, when it was told to stop).
  void setSafePoint(std::function<void()> check) { safePoint_ = std::move(check); }
  void safePoint() const {
    if (safePoint_) safePoint_();
  }
  std::ostream* trace() const { return trace_; }

  // Runs guest code from entry as a far call (returns by RETF) on the given
  // stack, or on the current one when top is null. Used by the loader of DOS
  // programs; the program itself uses callFar.
  void runGuest(FarPtr entry, Regs& regs, FarPtr stackTop, bool asInterrupt);

  // Runs a DOS program from entry on the stack at stackTop, as it stands,
  // until a native routine ends it with endProgram (DOS's terminate calls).
  // Guest runs nested inside it end with it; their native callers go on
  // with the registers they passed in.
  void runProgram(FarPtr entry, Regs& regs, FarPtr stackTop);
  // Ends the program run in progress once the calling native routine has
  // returned. Outside a program run it does nothing.
  void endProgram();

 private:
  bool servesNatively(FarPtr handler, uint8_t vectorNumber, Regs& regs);
  // Runs the CPU from state; throws MachineStop for a fault or an exhausted budget.
  void execute(CpuState& state);
  bool onGuestInterrupt(uint8_t n, CpuState& state, bool& stop);
  void traceCall(uint8_t n, const Regs& in, const Regs& out) const;
  Cpu& cpuForDepth();

  Memory memory_;
  std::vector<NativeRoutine> natives_;    // per vector
  std::vector<NativeRoutine> callbacks_;  // per registered callback
  std::vector<std::unique_ptr<Cpu>> cpus_;  // one per nesting depth
  std::vector<CpuState*> running_;          // states of the guest runs in progress
  std::vector<std::exception_ptr*> pending_;  // where a native failure inside a run waits
  uint16_t dataSegment_ = 0;
  uint16_t dataSegmentBytes_ = 0xFFF0;
  FarPtr guestStack_{0x0100, 0x0030};
  uint64_t budget_ = kDefaultBudget;
  int programDepth_ = 0;
  int programRuns_ = 0;          // runProgram calls in progress
  bool programEnding_ = false;   // endProgram asked; guest runs unwind
  std::ostream* trace_ = nullptr;
  std::function<void()> safePoint_;
};

}  // namespace hv::machine
