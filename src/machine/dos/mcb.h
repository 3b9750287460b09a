// A memory control block: the paragraph in front of every DOS memory block,
// chained by size up to the one marked last.
#pragma once

#include <cstddef>
#include <cstdint>

#include "machine/memory.h"

namespace hv::machine {

struct McbLayout {
  uint8_t signature;  // 'M' another block follows, 'Z' the last block
  uint16_t owner;     // PSP segment of the owner; 0 free
  uint16_t size;      // in paragraphs, header not counted
  uint8_t reserved[3];
  char name[8];  // the owner's program name, not terminated when 8 long
} __attribute__((packed));
static_assert(offsetof(McbLayout, signature) == 0);
static_assert(offsetof(McbLayout, owner) == 1);
static_assert(offsetof(McbLayout, size) == 3);
static_assert(offsetof(McbLayout, reserved) == 5);
static_assert(offsetof(McbLayout, name) == 8);
static_assert(sizeof(McbLayout) == 16);

class Mcb {
 public:
  static constexpr uint8_t kMore = 'M';
  static constexpr uint8_t kLast = 'Z';
  static constexpr uint16_t kFree = 0;

  Mcb(Memory& memory, uint16_t segment) : memory_(&memory), segment_(segment) {}

  uint16_t segment() const { return segment_; }
  // The segment of the block it heads, and of the header after that block.
  uint16_t blockSegment() const { return uint16_t(segment_ + 1); }
  uint16_t nextSegment() const { return uint16_t(segment_ + 1 + size()); }

  uint8_t signature() const { return memory_->rd8(at(offsetof(McbLayout, signature))); }
  uint16_t owner() const { return memory_->rd16(at(offsetof(McbLayout, owner))); }
  uint16_t size() const { return memory_->rd16(at(offsetof(McbLayout, size))); }
  bool valid() const { return signature() == kMore || signature() == kLast; }
  bool last() const { return signature() == kLast; }
  bool free() const { return owner() == kFree; }

  void setSignature(uint8_t value) { memory_->wr8(at(offsetof(McbLayout, signature)), value); }
  void setOwner(uint16_t value) { memory_->wr16(at(offsetof(McbLayout, owner)), value); }
  void setSize(uint16_t value) { memory_->wr16(at(offsetof(McbLayout, size)), value); }
  // Up to 8 bytes, the rest zero.
  void setName(const char* text, size_t length) {
    for (size_t i = 0; i < sizeof McbLayout::name; ++i) {
      memory_->wr8(at(offsetof(McbLayout, name) + i), i < length ? uint8_t(text[i]) : 0);
    }
  }
  // A fresh header: everything but the three fields cleared.
  void init(uint8_t signature, uint16_t owner, uint16_t size) {
    for (uint32_t i = 0; i < sizeof(McbLayout); ++i) memory_->wr8(at(i), 0);
    setSignature(signature);
    setOwner(owner);
    setSize(size);
  }

 private:
  uint32_t at(size_t offset) const { return Memory::Linear(segment_, uint16_t(offset)); }

  Memory* memory_;
  uint16_t segment_;
};

}  // namespace hv::machine
