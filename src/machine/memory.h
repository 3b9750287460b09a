// Conventional memory of the virtual PC: 1 MiB plus the 64 KiB above it that
// segment FFFFh reaches with A20 on. Little-endian access by segment:offset.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>

#include "dosapi/pc.h"

namespace hv::machine {

class Memory {
 public:
  static constexpr uint32_t kSize = 0x110000;  // FFFF:FFFF + 1, rounded to a page

  // Zeroed by the allocator: pages the run never touches cost nothing.
  Memory() : data_(static_cast<uint8_t*>(std::calloc(kSize, 1))) {
    if (!data_) throw std::bad_alloc();
  }

  static uint32_t Linear(uint16_t seg, uint16_t off) { return (uint32_t(seg) << 4) + off; }
  static uint32_t Linear(FarPtr p) { return Linear(p.seg, p.off); }

  uint8_t* data() { return data_.get(); }
  const uint8_t* data() const { return data_.get(); }

  uint8_t rd8(uint32_t lin) const { return data_[lin % kSize]; }
  uint16_t rd16(uint32_t lin) const { return uint16_t(rd8(lin) | (rd8(lin + 1) << 8)); }
  uint32_t rd32(uint32_t lin) const { return rd16(lin) | (uint32_t(rd16(lin + 2)) << 16); }
  void wr8(uint32_t lin, uint8_t v) { data_[lin % kSize] = v; }
  void wr16(uint32_t lin, uint16_t v) {
    wr8(lin, uint8_t(v));
    wr8(lin + 1, uint8_t(v >> 8));
  }
  void wr32(uint32_t lin, uint32_t v) {
    wr16(lin, uint16_t(v));
    wr16(lin + 2, uint16_t(v >> 16));
  }

  uint8_t rd8(FarPtr p) const { return rd8(Linear(p)); }
  uint16_t rd16(FarPtr p) const { return rd16(Linear(p)); }
  uint32_t rd32(FarPtr p) const { return rd32(Linear(p)); }
  void wr8(FarPtr p, uint8_t v) { wr8(Linear(p), v); }
  void wr16(FarPtr p, uint16_t v) { wr16(Linear(p), v); }
  void wr32(FarPtr p, uint32_t v) { wr32(Linear(p), v); }

  void read(uint32_t lin, void* dest, uint32_t n) const {
    auto* out = static_cast<uint8_t*>(dest);
    for (uint32_t i = 0; i < n; ++i) out[i] = rd8(lin + i);
  }
  void write(uint32_t lin, const void* src, uint32_t n) {
    const auto* in = static_cast<const uint8_t*>(src);
    for (uint32_t i = 0; i < n; ++i) wr8(lin + i, in[i]);
  }

 private:
  struct Free {
    void operator()(uint8_t* p) const { std::free(p); }
  };
  std::unique_ptr<uint8_t[], Free> data_;
};

}  // namespace hv::machine
