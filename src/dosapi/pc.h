// The one boundary between the program and the PC it runs on: interrupts with
// registers in and out, far calls, and conventional memory by segment:offset.
// This is the shape of a DOS compiler's dos.h; nothing else crosses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace hv {

constexpr uint16_t kCarryFlag = 0x0001;
constexpr uint16_t kZeroFlag = 0x0040;
constexpr uint16_t kInterruptFlag = 0x0200;

struct FarPtr {
  uint16_t off = 0;
  uint16_t seg = 0;
  friend bool operator==(const FarPtr&, const FarPtr&) = default;
  bool isNull() const { return off == 0 && seg == 0; }
  uint32_t linear() const { return (uint32_t(seg) << 4) + off; }
};
// As far pointers lie in memory: the offset word, then the segment word.
static_assert(offsetof(FarPtr, off) == 0);
static_assert(offsetof(FarPtr, seg) == 2);
static_assert(sizeof(FarPtr) == 4);

// General, index, segment and flag registers, as int86x passes them.
struct Regs {
  uint16_t ax = 0, bx = 0, cx = 0, dx = 0;
  uint16_t si = 0, di = 0, bp = 0;
  uint16_t ds = 0, es = 0;
  uint16_t flags = 0;

  uint8_t ah() const { return uint8_t(ax >> 8); }
  uint8_t al() const { return uint8_t(ax); }
  uint8_t bh() const { return uint8_t(bx >> 8); }
  uint8_t bl() const { return uint8_t(bx); }
  uint8_t ch() const { return uint8_t(cx >> 8); }
  uint8_t cl() const { return uint8_t(cx); }
  uint8_t dh() const { return uint8_t(dx >> 8); }
  uint8_t dl() const { return uint8_t(dx); }
  void setAh(uint8_t v) { ax = uint16_t((ax & 0x00FF) | (v << 8)); }
  void setAl(uint8_t v) { ax = uint16_t((ax & 0xFF00) | v); }
  void setBh(uint8_t v) { bx = uint16_t((bx & 0x00FF) | (v << 8)); }
  void setBl(uint8_t v) { bx = uint16_t((bx & 0xFF00) | v); }
  void setCh(uint8_t v) { cx = uint16_t((cx & 0x00FF) | (v << 8)); }
  void setCl(uint8_t v) { cx = uint16_t((cx & 0xFF00) | v); }
  void setDh(uint8_t v) { dx = uint16_t((dx & 0x00FF) | (v << 8)); }
  void setDl(uint8_t v) { dx = uint16_t((dx & 0xFF00) | v); }
  bool carry() const { return (flags & kCarryFlag) != 0; }
  void setCarry(bool on) { flags = on ? uint16_t(flags | kCarryFlag) : uint16_t(flags & ~kCarryFlag); }
};

// What the program sees of the machine. The machine implements it; the
// program reaches it only through the free functions of dosapi/dos.h.
class Pc {
 public:
  virtual ~Pc() = default;
  // Issues software interrupt n, as the INT instruction does.
  virtual void int86x(uint8_t n, Regs& regs) = 0;
  // Far call to guest code; returns when it executes its RETF.
  virtual void callFar(FarPtr entry, Regs& regs) = 0;
  // A far address that, when reached by an interrupt or far call, runs a
  // native routine: how the program's interrupt handlers get an address.
  // The routine sees the registers at entry and leaves its answer in them.
  virtual FarPtr registerCallback(std::function<void(Regs&)> routine) = 0;
  virtual uint8_t peekb(FarPtr at) const = 0;
  virtual void pokeb(FarPtr at, uint8_t value) = 0;
  // The program's data segment, set up by the start-up like an EXE's DGROUP.
  virtual uint16_t dataSegment() const = 0;
  // How many bytes of the data segment are the program's.
  virtual uint16_t dataSegmentBytes() const = 0;
};

}  // namespace hv
