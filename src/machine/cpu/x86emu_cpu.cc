// The only file that includes the emulator's header: its short macros (u8,
// R_AX, F_CF) would clash with ordinary names anywhere else.
#include <x86emu.h>

#include "machine/cpu/cpu.h"

namespace hv::machine {
namespace {

class X86EmuCpu final : public Cpu {
 public:
  X86EmuCpu(Memory& memory, InterruptRoutine onInterrupt)
      : memory_(memory), onInterrupt_(std::move(onInterrupt)) {
    // Every memory and port access goes through AccessMemory: the emulator
    // keeps no pages of its own (its page tables would cost a start-up
    // allocation per page and a permission byte per byte of memory).
    emu_ = x86emu_new(0, 0);
    emu_->_private = this;
    x86emu_set_memio_handler(emu_, &X86EmuCpu::AccessMemory);
    x86emu_set_intr_handler(emu_, &X86EmuCpu::OnInterrupt);
    x86emu_set_code_handler(emu_, &X86EmuCpu::BeforeInstruction);
  }
  ~X86EmuCpu() override { x86emu_done(emu_); }
  X86EmuCpu(const X86EmuCpu&) = delete;
  X86EmuCpu& operator=(const X86EmuCpu&) = delete;

  CpuRun run(CpuState& state, uint64_t budget) override {
    load(state);
    stopRequested_ = false;
    fault_ = false;
    const uint64_t start = emu_->x86.R_TSC;
    // The counter is cumulative: the budget is set relative to where it stands.
    emu_->max_instr = start + budget;
    const unsigned reason = x86emu_run(emu_, X86EMU_RUN_MAX_INSTR);
    CpuRun result;
    result.instructions = emu_->x86.R_TSC - start;
    if (fault_) {
      result.stop = CpuStop::kFault;
      result.faultVector = faultVector_;
    } else if (stopRequested_) {
      result.stop = CpuStop::kTrapped;
    } else if (reason & X86EMU_RUN_MAX_INSTR) {
      result.stop = CpuStop::kBudget;
    } else {
      result.stop = CpuStop::kHalted;
    }
    save(state);
    return result;
  }

 private:
  // Guest code sees conventional memory and nothing else (32-bit offsets
  // reach past it): above it reads find an empty bus, writes are lost and
  // fetching code is a #GP. No I/O port answers.
  static unsigned AccessMemory(x86emu_t* emu, u32 addr, u32* val, unsigned type) {
    auto* self = static_cast<X86EmuCpu*>(emu->_private);
    const unsigned width = (type & 0xFF) == X86EMU_MEMIO_16 ? 2 : (type & 0xFF) == X86EMU_MEMIO_32 ? 4 : 1;
    const unsigned access = type & ~0xFFu;
    if (access == X86EMU_MEMIO_I) *val = width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
    if (access == X86EMU_MEMIO_I || access == X86EMU_MEMIO_O) return 1;
    uint8_t* memory = self->memory_.data();
    bool outside = false;
    uint32_t value = 0;
    for (unsigned i = 0; i < width; ++i) {
      const uint64_t at = uint64_t(addr) + i;
      const bool inside = at < Memory::kSize;
      outside = outside || !inside;
      if (access == X86EMU_MEMIO_W && inside) memory[at] = uint8_t(*val >> (8 * i));
      value |= uint32_t(inside ? memory[at] : 0xFF) << (8 * i);
    }
    if (access != X86EMU_MEMIO_W) *val = value;
    if (outside && access == X86EMU_MEMIO_X) {
      self->fault_ = true;
      self->faultVector_ = kGeneralProtection;
    }
    return outside;  // stops the emulator at an instruction fetch
  }

  // Instructions the emulator would take the process down with, checked
  // before each one and ended as the CPU ends them:
  // - more prefixes than an instruction may hold (15 bytes at most): the
  //   emulator's text of the instruction outgrows its buffer; #GP.
  // - AAM with base 0, and IDIV of the most negative dividend (any divisor
  //   overflows, -1 traps on the host): divisions the emulator does on the
  //   host without a test; #DE.
  static int BeforeInstruction(x86emu_t* emu) {
    auto* self = static_cast<X86EmuCpu*>(emu->_private);
    const int vector = self->refusedInstruction();
    if (vector < 0) return 0;
    self->fault_ = true;
    self->faultVector_ = uint8_t(vector);
    return 1;
  }

  // The fault vector of the instruction about to run, or -1.
  int refusedInstruction() const {
    bool wideOperand = false;
    unsigned prefixes = 0;
    for (; IsPrefix(codeByte(prefixes)); ++prefixes) {
      if (prefixes == kMaxPrefixes) return kGeneralProtection;
      wideOperand = wideOperand || codeByte(prefixes) == kOperandSize;  // repeats change nothing
    }
    const uint8_t opcode = codeByte(prefixes);
    const uint8_t next = codeByte(prefixes + 1);
    if (opcode == kAam) return next == 0 ? kDivideError : -1;
    if (opcode != kGroup3Word || ((next >> 3) & 7) != kIdivReg) return -1;
    const auto& x = emu_->x86;
    const bool overflows = wideOperand ? (x.R_EDX == 0x80000000u && x.R_EAX == 0) : (x.R_DX == 0x8000 && x.R_AX == 0);
    return overflows ? kDivideError : -1;
  }

  // Byte n of the instruction about to run, as the emulator will fetch it:
  // at CS + EIP, where a 32-bit jump may have put EIP above 64 KiB and each
  // fetch counts in IP, the low 16 bits, wrapping within them. Above the
  // machine's memory it is the empty bus that AccessMemory gives.
  uint8_t codeByte(unsigned n) const {
    const auto& x = emu_->x86;
    const uint64_t at = uint64_t(x.R_CS_BASE) + (x.R_EIP & 0xFFFF0000u) + uint16_t(x.R_IP + n);
    return at < Memory::kSize ? memory_.data()[at] : 0xFF;
  }

  static bool IsPrefix(uint8_t b) {
    return b == 0x26 || b == 0x2E || b == 0x36 || b == 0x3E || b == 0x64 || b == 0x65 || b == 0x66 || b == 0x67 ||
           b == 0xF0 || b == 0xF2 || b == 0xF3;
  }

  static int OnInterrupt(x86emu_t* emu, u8 num, unsigned type) {
    auto* self = static_cast<X86EmuCpu*>(emu->_private);
    if ((type & 0xFF) == INTR_TYPE_FAULT) {
      self->fault_ = true;
      self->faultVector_ = num;
      x86emu_stop(emu);
      return 1;
    }
    CpuState state;
    self->save(state);
    bool stop = false;
    const bool served = self->onInterrupt_(num, state, stop);
    if (served) self->load(state);
    if (stop) {
      self->stopRequested_ = true;
      x86emu_stop(emu);
    }
    return served ? 1 : 0;
  }

  void load(const CpuState& s) {
    auto& x = emu_->x86;
    x.R_AX = s.regs.ax;
    x.R_BX = s.regs.bx;
    x.R_CX = s.regs.cx;
    x.R_DX = s.regs.dx;
    x.R_SI = s.regs.si;
    x.R_DI = s.regs.di;
    x.R_BP = s.regs.bp;
    x.R_SP = s.sp;
    x.R_EIP = s.ip;
    x.R_FLG = s.regs.flags | 0x0002;  // bit 1 always reads as set
    x86emu_set_seg_register(emu_, x.R_CS_SEL, s.cs);
    x86emu_set_seg_register(emu_, x.R_SS_SEL, s.ss);
    x86emu_set_seg_register(emu_, x.R_DS_SEL, s.regs.ds);
    x86emu_set_seg_register(emu_, x.R_ES_SEL, s.regs.es);
  }

  void save(CpuState& s) const {
    const auto& x = emu_->x86;
    s.regs.ax = x.R_AX;
    s.regs.bx = x.R_BX;
    s.regs.cx = x.R_CX;
    s.regs.dx = x.R_DX;
    s.regs.si = x.R_SI;
    s.regs.di = x.R_DI;
    s.regs.bp = x.R_BP;
    s.regs.ds = x.R_DS;
    s.regs.es = x.R_ES;
    s.regs.flags = uint16_t(x.R_FLG);
    s.cs = x.R_CS;
    s.ip = x.R_IP;
    s.ss = x.R_SS;
    s.sp = x.R_SP;
  }

  static constexpr int kMaxPrefixes = 14;  // an instruction is at most 15 bytes
  static constexpr uint8_t kAam = 0xD4;
  static constexpr uint8_t kOperandSize = 0x66;
  static constexpr uint8_t kGroup3Word = 0xF7;  // its reg field 7: IDIV
  static constexpr uint8_t kIdivReg = 7;
  static constexpr int kDivideError = 0x00;
  static constexpr int kGeneralProtection = 0x0D;

  x86emu_t* emu_ = nullptr;
  Memory& memory_;
  InterruptRoutine onInterrupt_;
  bool stopRequested_ = false;
  bool fault_ = false;
  uint8_t faultVector_ = 0;
};

}  // namespace

std::unique_ptr<Cpu> MakeX86EmuCpu(Memory& memory, Cpu::InterruptRoutine onInterrupt) {
  return std::make_unique<X86EmuCpu>(memory, std::move(onInterrupt));
}

}  // namespace hv::machine
