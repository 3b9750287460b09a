/*
 * Runs guest x86 code for native callers and serves interrupts and callbacks natively through
 * small stubs in the BIOS segment. Every vector starts out pointing at its own stub; a guest INT
 * reaching a stub executes INT F1h, which onGuestInterrupt catches and hands to servesNatively.
 * int86x and callFar serve a stub address directly without the CPU and otherwise call runGuest,
 * which pushes a return to the sentinel HLT and checks the stack on return. Nested runs each get
 * their own CPU by depth, with running_ and pending_ stacks tracking the current guest state and
 * the exception slot to rethrow.
 */
#include "machine/machine.h"

#include <cstdio>
#include <exception>
#include <ostream>

namespace hv::machine {
namespace {

constexpr uint16_t kSentinelOffset = 0x0000;  // a HLT: guest code returns here
constexpr uint16_t kVectorStubBase = 0x1000;
constexpr uint16_t kCallbackStubBase = 0x2000;
constexpr uint16_t kStubSize = 8;
// Callback stubs fill 0x2000 up to 0x3000 at 8 bytes each: 0x1000 / 8 = 512 callbacks.
constexpr size_t kMaxCallbacks = (0x3000 - kCallbackStubBase) / kStubSize;
constexpr uint8_t kTrapVector = 0xF1;
// INT F1h traps into the native routine; RETF 2 then returns with the
// routine's flags instead of the ones the caller pushed, as BIOS code does.
constexpr uint8_t kStubCode[] = {0xCD, kTrapVector, 0xCA, 0x02, 0x00};
// Only these two flags come back from a native routine; the caller's other flags are kept.
constexpr uint16_t kResultFlags = kCarryFlag | kZeroFlag;

std::string Hex4(uint16_t v) {
  char text[8];
  std::snprintf(text, sizeof text, "%04X", v);
  return text;
}

std::string Where(const CpuState& s) { return Hex4(s.cs) + ":" + Hex4(s.ip); }

std::string FaultName(uint8_t vector) {
  switch (vector) {
    case 0x00: return "divide error (#DE)";
    case 0x06: return "invalid opcode (#UD)";
    case 0x0C: return "stack fault (#SS)";
    case 0x0D: return "general protection fault (#GP)";
    default: return "CPU exception " + Hex4(vector) + "h";
  }
}

}  // namespace

Machine::Machine() : natives_(256), callbacks_() {
  // 0xF4 is HLT: a guest return to BIOS:0000 stops the CPU with IP at 0001, which runGuest checks
  // for.
  memory_.wr8(Memory::Linear(kBiosSegment, kSentinelOffset), 0xF4);
  for (int n = 0; n < 256; ++n) {
    FarPtr stub = nativeStub(uint8_t(n));
    memory_.write(Memory::Linear(stub), kStubCode, sizeof kStubCode);
    setVector(uint8_t(n), stub);
  }
}

Machine::~Machine() = default;

void Machine::setNative(uint8_t n, NativeRoutine routine) { natives_[n] = std::move(routine); }

FarPtr Machine::nativeStub(uint8_t n) const {
  return FarPtr{uint16_t(kVectorStubBase + n * kStubSize), kBiosSegment};
}

FarPtr Machine::vector(uint8_t n) const {
  return FarPtr{memory_.rd16(uint32_t(n) * 4), memory_.rd16(uint32_t(n) * 4 + 2)};
}

void Machine::setVector(uint8_t n, FarPtr handler) {
  memory_.wr16(uint32_t(n) * 4, handler.off);
  memory_.wr16(uint32_t(n) * 4 + 2, handler.seg);
}

FarPtr Machine::registerCallback(std::function<void(Regs&)> routine) {
  if (callbacks_.size() >= kMaxCallbacks) throw MachineStop{kExitGuestFault, "too many native callbacks"};
  FarPtr at{uint16_t(kCallbackStubBase + callbacks_.size() * kStubSize), kBiosSegment};
  memory_.write(Memory::Linear(at), kStubCode, sizeof kStubCode);
  callbacks_.push_back(std::move(routine));
  return at;
}

// A handler address that is one of our stubs is served without the CPU.
bool Machine::servesNatively(FarPtr handler, uint8_t, Regs& regs) {
  // Stubs sit on 8-byte boundaries in the BIOS segment, so any other address is guest code.
  if (handler.seg != kBiosSegment || handler.off % kStubSize != 0) return false;
  if (handler.off >= kVectorStubBase && handler.off < kVectorStubBase + 256 * kStubSize) {
    const auto& routine = natives_[(handler.off - kVectorStubBase) / kStubSize];
    if (routine) routine(regs);
    // A vector stub counts as served even with no routine set, leaving regs as they came.
    return true;
  }
  // The index may wrap when the offset is below the callback base, but the offset test beside it
  // rejects that case.
  const size_t index = (handler.off - kCallbackStubBase) / kStubSize;
  if (handler.off >= kCallbackStubBase && index < callbacks_.size()) {
    callbacks_[index](regs);
    return true;
  }
  return false;
}

void Machine::int86x(uint8_t n, Regs& regs) {
  // Only the outermost call, made while no guest code runs, is traced, so calls that guest code or
  // native routines make are not.
  const bool fromProgram = programDepth_ == 0 && running_.empty() && trace_ != nullptr;
  const Regs in = regs;
  ++programDepth_;
  try {
    if (!servesNatively(vector(n), n, regs)) runGuest(vector(n), regs, FarPtr{}, true);
  } catch (...) {
    --programDepth_;
    throw;
  }
  --programDepth_;
  if (fromProgram) traceCall(n, in, regs);
}

void Machine::callFar(FarPtr entry, Regs& regs) {
  if (!servesNatively(entry, 0, regs)) runGuest(entry, regs, FarPtr{}, false);
}

// The outer CPU is still mid-run while a native routine runs more guest code, so each nesting
// depth needs a CPU of its own, created once and reused.
Cpu& Machine::cpuForDepth() {
  const size_t depth = running_.size();
  while (cpus_.size() <= depth) {
    cpus_.push_back(MakeX86EmuCpu(memory_, [this](uint8_t n, CpuState& s, bool& stop) {
      return onGuestInterrupt(n, s, stop);
    }));
  }
  return *cpus_[depth];
}

void Machine::runGuest(FarPtr entry, Regs& regs, FarPtr stackTop, bool asInterrupt) {
  CpuState state;
  state.regs = regs;
  state.cs = entry.seg;
  state.ip = entry.off;
  if (!stackTop.isNull()) {
    state.ss = stackTop.seg;
    state.sp = stackTop.off;
  } else if (!running_.empty()) {
    // Native code called from guest code runs on the guest's stack, as on a PC.
    state.ss = running_.back()->ss;
    state.sp = running_.back()->sp;
  } else {
    state.ss = guestStack_.seg;
    state.sp = guestStack_.off;
  }
  auto push = [&](uint16_t v) {
    state.sp = uint16_t(state.sp - 2);
    memory_.wr16(Memory::Linear(state.ss, state.sp), v);
  };
  if (asInterrupt) push(regs.flags);
  // Segment goes first so a RETF or IRET pops offset then segment, landing on the sentinel HLT.
  push(kBiosSegment);
  push(kSentinelOffset);

  const uint16_t calledSs = state.ss;
  // IRET pops 6 bytes and RETF 4, so a proper return leaves SP where it stood before these pushes.
  const uint16_t returnSp = uint16_t(state.sp + (asInterrupt ? 6 : 4));
  execute(state);
  // Ended with the program: the guest never returned.
  if (programEnding_) return;
  if (state.cs != kBiosSegment || state.ip != kSentinelOffset + 1) {
    throw MachineStop{kExitGuestFault, "guest code halted at " + Where(state)};
  }
  // Code that reached the return by a way other than its own return (a
  // runaway stack that overwrote memory, say) has left its stack elsewhere;
  // what it did to memory cannot be trusted.
  if (state.ss != calledSs || state.sp != returnSp) {
    throw MachineStop{kExitGuestFault, "guest code returned with its stack moved, at " + Where(state)};
  }
  regs = state.regs;
}

void Machine::runProgram(FarPtr entry, Regs& regs, FarPtr stackTop) {
  CpuState state;
  state.regs = regs;
  state.cs = entry.seg;
  state.ip = entry.off;
  state.ss = stackTop.seg;
  state.sp = stackTop.off;
  // Unlike runGuest no return address is pushed: a program ends only through endProgram, and any
  // other halt is a fault.
  ++programRuns_;
  try {
    execute(state);
  } catch (...) {
    --programRuns_;
    programEnding_ = false;
    throw;
  }
  --programRuns_;
  const bool ended = programEnding_;
  programEnding_ = false;
  if (!ended) throw MachineStop{kExitGuestFault, "program halted at " + Where(state)};
  regs = state.regs;
}

void Machine::endProgram() {
  // Outside runProgram there is nothing to end, so the request is ignored.
  if (programRuns_ > 0) programEnding_ = true;
}

void Machine::execute(CpuState& state) {
  Cpu& cpu = cpuForDepth();
  std::exception_ptr failure;
  // A native routine's exception cannot cross the CPU's run loop; onGuestInterrupt stores it in
  // this slot and stops the CPU, and it is rethrown here once the run returns.
  pending_.push_back(&failure);
  const CpuRun run = cpu.run(state, budget_);
  pending_.pop_back();
  if (failure) std::rethrow_exception(failure);
  switch (run.stop) {
    case CpuStop::kFault:
      throw MachineStop{kExitGuestFault, "guest code failed: " + FaultName(run.faultVector) + " near " +
                                             Where(state)};
    case CpuStop::kBudget:
      throw MachineStop{kExitGuestFault, "guest code ran past its budget of " + std::to_string(budget_) +
                                             " instructions, at " + Where(state)};
    case CpuStop::kTrapped:
    case CpuStop::kHalted:
      break;
  }
}

bool Machine::onGuestInterrupt(uint8_t n, CpuState& state, bool& stop) {
  if (n != kTrapVector || state.cs != kBiosSegment) return false;
  // INT F1h is two bytes, so the stub starts two bytes before the IP after it.
  const FarPtr stub{uint16_t(state.ip - 2), kBiosSegment};
  // The flags the caller pushed lie above the return address.
  const uint32_t stackedFlagsAt = Memory::Linear(state.ss, uint16_t(state.sp + 4));
  const uint16_t stackedFlags = memory_.rd16(stackedFlagsAt);
  // Pushed before the routine runs so guest code it calls runs on this guest's stack and on the
  // next CPU depth.
  running_.push_back(&state);
  try {
    Regs regs = state.regs;
    regs.flags = stackedFlags;
    if (!servesNatively(stub, 0, regs)) {
      // Not one of our stubs: returning false lets the CPU treat INT F1h as an ordinary interrupt.
      running_.pop_back();
      return false;
    }
    state.regs = regs;
    // Example: stacked flags 0202h and a routine that sets CF give 0203h, which RETF 2 keeps after
    // dropping the stacked copy.
    state.regs.flags = uint16_t((stackedFlags & ~kResultFlags) | (regs.flags & kResultFlags));
    if (programEnding_) stop = true;
  } catch (...) {
    *pending_.back() = std::current_exception();
    stop = true;
  }
  running_.pop_back();
  return true;
}

void Machine::traceCall(uint8_t n, const Regs& in, const Regs& out) const {
  char line[200];
  auto regsText = [](const Regs& r) {
    char text[120];
    std::snprintf(text, sizeof text, "AX=%04X BX=%04X CX=%04X DX=%04X SI=%04X DI=%04X DS=%04X ES=%04X CF=%d",
                  r.ax, r.bx, r.cx, r.dx, r.si, r.di, r.ds, r.es, r.carry() ? 1 : 0);
    return std::string(text);
  };
  // Hex4 in FaultName gives four digits, so an unnamed vector 03h reads "CPU exception 0003h";
  // here the vector takes two.
  std::snprintf(line, sizeof line, "INT %02Xh ", n);
  *trace_ << line << regsText(in) << "\n       -> " << regsText(out) << '\n';
}

}  // namespace hv::machine
