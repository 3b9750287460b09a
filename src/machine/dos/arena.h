// DOS's memory arena: a chain of memory control blocks from just above DOS's
// own area to the top of conventional memory, with first-fit allocation,
// splitting, and merging of free neighbours (INT 21h 48h, 49h, 4Ah).
#pragma once

#include <cstdint>
#include <optional>

#include "machine/dos/dos_error.h"
#include "machine/dos/mcb.h"
#include "machine/memory.h"

namespace hv::machine {

class Dos;

class Arena {
 public:
  static constexpr uint16_t kFirstMcb = 0x0800;   // below: vectors, BIOS data, DOS itself
  static constexpr uint16_t kMemoryTop = 0xA000;  // 640 KiB
  static constexpr uint16_t kSystemOwner = 0x0008;  // blocks DOS keeps for itself

  explicit Arena(Memory& memory) : memory_(memory) {}

  // One free block over all of conventional memory above DOS.
  void reset();

  // 48h: on success the block's segment; on kInsufficientMemory the size
  // of the largest free block instead.
  DosError allocate(uint16_t paragraphs, uint16_t owner, uint16_t& segmentOrLargest);
  // 49h.
  DosError release(uint16_t segment);
  // 4Ah: on kInsufficientMemory the largest size the block can have, which
  // it is left at.
  DosError resize(uint16_t segment, uint16_t paragraphs, uint16_t& largest);
  // The size of the largest free block, or nothing for a damaged chain.
  std::optional<uint16_t> largestFree();
  // Frees every block `owner` holds, as DOS does when a program ends;
  // kArenaTrashed for a damaged chain.
  DosError releaseOwnedBy(uint16_t owner);
  // Bytes from segment:0 to the end of the allocated block that holds it;
  // 0 when no allocated block does. The room Load Overlay may fill.
  uint32_t allocatedBytesFrom(uint16_t segment) const;

  // For tests and benchmarks: fills the free memory below `segment` with
  // blocks DOS keeps, so that the next allocation that fits starts at
  // `segment` and the memory from there up stays free. False when no free
  // block holds the paragraph below `segment`, or the chain is damaged.
  bool placeNextBlockAt(uint16_t segment);

 private:
  Mcb mcb(uint16_t segment) const { return Mcb(memory_, segment); }
  // Walks the chain, merging neighbouring free blocks; false when damaged.
  bool coalesce();
  // The header of the block at `segment`, if the chain holds one there.
  std::optional<Mcb> findBlock(uint16_t segment) const;
  // Cuts `block` to `paragraphs`, the rest becoming a free block behind it.
  void split(Mcb block, uint16_t paragraphs);
  // Joins the free block behind `block` into it.
  void absorbNext(Mcb block);

  Memory& memory_;
};

// The memory services 48h, 49h and 4Ah of dos, over its arena.
void InstallMemoryServices(Dos& dos);

}  // namespace hv::machine
