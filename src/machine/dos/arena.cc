/*
 * Keeps the DOS memory arena as a chain of headers in machine memory, each giving the size of the
 * block after it and, through nextSegment, where the next header lies. Allocate, release, resize,
 * largestFree, releaseOwnedBy and placeNextBlockAt first run coalesce, which checks the whole
 * chain and merges free neighbours, so the walks after it follow nextSegment unchecked. Blocks are
 * cut with split and grown with absorbNext, and the services at the end pass registers straight to
 * these operations.
 */
#include "machine/dos/arena.h"

#include <algorithm>

#include "machine/dos/dos.h"

namespace hv::machine {

void Arena::reset() {
  // The -1 leaves room for the header paragraph itself: A000h - 0800h - 1 gives 97FFh paragraphs
  // of data from segment 0801h up to the top.
  mcb(kFirstMcb).init(Mcb::kLast, Mcb::kFree, uint16_t(kMemoryTop - kFirstMcb - 1));
}

bool Arena::coalesce() {
  uint16_t at = kFirstMcb;
  for (;;) {
    Mcb block = mcb(at);
    // A header that is not valid, or a next header past the top or below the current one (a
    // wrapped 16-bit sum), marks the chain damaged.
    if (!block.valid() || block.nextSegment() > kMemoryTop || block.nextSegment() < at) return false;
    if (block.last()) return true;
    Mcb next = mcb(block.nextSegment());
    if (!next.valid()) return false;
    // Staying on the same block after a merge lets one pass fold any run of free blocks into the
    // first of them.
    if (block.free() && next.free()) {
      absorbNext(block);
      continue;
    }
    at = next.segment();
  }
}

std::optional<Mcb> Arena::findBlock(uint16_t segment) const {
  for (uint16_t at = kFirstMcb;;) {
    Mcb block = mcb(at);
    // Unchecked walk, as callers coalesce first; it stops at the first block lying past segment,
    // so addresses inside a block or below the arena give nothing.
    if (block.blockSegment() == segment) return block;
    if (block.last() || block.nextSegment() > segment) return std::nullopt;
    at = block.nextSegment();
  }
}

void Arena::split(Mcb block, uint16_t paragraphs) {
  // A request of the whole size or more leaves the block as it is. Example: size 10h cut to 8 puts
  // the rest's header at blockSegment+8 with 10h-8-1 = 7 paragraphs; cut to size-1 it leaves a
  // free block of size 0.
  if (paragraphs >= block.size()) return;
  Mcb rest = mcb(uint16_t(block.blockSegment() + paragraphs));
  // The rest inherits the signature, so cutting the last block makes the rest the last.
  rest.init(block.signature(), Mcb::kFree, uint16_t(block.size() - paragraphs - 1));
  block.setSignature(Mcb::kMore);
  block.setSize(paragraphs);
}

void Arena::absorbNext(Mcb block) {
  Mcb next = mcb(block.nextSegment());
  block.setSignature(next.signature());
  // The size grows by the next block plus its header paragraph; both callers check first that the
  // next block is free.
  block.setSize(uint16_t(block.size() + 1 + next.size()));
}

std::optional<uint16_t> Arena::largestFree() {
  if (!coalesce()) return std::nullopt;
  uint16_t largest = 0;
  for (Mcb block = mcb(kFirstMcb);; block = mcb(block.nextSegment())) {
    if (block.free()) largest = std::max(largest, block.size());
    if (block.last()) return largest;
  }
}

uint32_t Arena::allocatedBytesFrom(uint16_t segment) const {
  for (uint16_t at = kFirstMcb;;) {
    const Mcb block = mcb(at);
    // Being const it cannot coalesce, so it checks each header itself. Example: a block at 0801h
    // of 10h paragraphs ends at 0811h, so segment 0805h gives (0811h-0805h)*16 = 192 bytes.
    if (!block.valid() || block.nextSegment() <= at) return 0;
    if (segment >= block.blockSegment() && segment < block.nextSegment()) {
      return block.free() ? 0 : uint32_t(block.nextSegment() - segment) * 16;
    }
    if (block.last()) return 0;
    at = block.nextSegment();
  }
}

DosError Arena::allocate(uint16_t paragraphs, uint16_t owner, uint16_t& segmentOrLargest) {
  if (!coalesce()) return DosError::kArenaTrashed;
  uint16_t largest = 0;
  for (Mcb block = mcb(kFirstMcb);; block = mcb(block.nextSegment())) {
    // First fit. largest counts only blocks that fell short, which on failure is every free block,
    // since a fitting one returns at once.
    if (block.free() && block.size() >= paragraphs) {
      split(block, paragraphs);
      block.setOwner(owner);
      segmentOrLargest = block.blockSegment();
      return DosError::kNone;
    }
    if (block.free()) largest = std::max(largest, block.size());
    if (block.last()) break;
  }
  segmentOrLargest = largest;
  return DosError::kInsufficientMemory;
}

DosError Arena::release(uint16_t segment) {
  if (!coalesce()) return DosError::kArenaTrashed;
  auto block = findBlock(segment);
  if (!block) return DosError::kInvalidBlock;
  block->setOwner(Mcb::kFree);
  // Merges the freed block with free neighbours on both sides; only an owner changed since the
  // chain was checked.
  coalesce();
  return DosError::kNone;
}

DosError Arena::releaseOwnedBy(uint16_t owner) {
  if (!coalesce()) return DosError::kArenaTrashed;
  for (Mcb block = mcb(kFirstMcb);; block = mcb(block.nextSegment())) {
    if (block.owner() == owner) block.setOwner(Mcb::kFree);
    if (block.last()) break;
  }
  coalesce();
  return DosError::kNone;
}

DosError Arena::resize(uint16_t segment, uint16_t paragraphs, uint16_t& largest) {
  if (!coalesce()) return DosError::kArenaTrashed;
  auto block = findBlock(segment);
  if (!block || block->free()) return DosError::kInvalidBlock;
  // After coalesce at most one free block follows, so one absorbNext reaches the most a grow can
  // get; the absorbed block stays joined even when the grow still fails.
  if (paragraphs > block->size() && !block->last() && mcb(block->nextSegment()).free()) absorbNext(*block);
  if (paragraphs > block->size()) {
    // A grow that cannot be met leaves the block as large as it can be.
    largest = block->size();
    return DosError::kInsufficientMemory;
  }
  split(*block, paragraphs);
  // Merges the part a shrink cut off with a free block behind it.
  coalesce();
  return DosError::kNone;
}

bool Arena::placeNextBlockAt(uint16_t segment) {
  if (!coalesce()) return false;
  const uint16_t header = uint16_t(segment - 1);
  for (Mcb block = mcb(kFirstMcb);; block = mcb(block.nextSegment())) {
    // Free blocks passed on the way go to DOS so the next first-fit allocation cannot land below
    // segment.
    if (block.free() && block.segment() <= header && header < block.nextSegment()) {
      // The filler ends right below the new header; a header exactly at the
      // free block's start needs no filler.
      if (block.segment() == header) return true;
      // Example: a free block at 0812h and segment 1FF0h give a filler of 1FEFh-0812h = 17DDh
      // paragraphs, leaving the rest's header at 1FEFh.
      split(block, uint16_t(header - block.blockSegment()));
      block.setOwner(kSystemOwner);
      return true;
    }
    // A header inside an allocated block is only noticed here, at the first block starting above
    // it.
    if (block.segment() > header || block.last()) return false;
    if (block.free()) block.setOwner(kSystemOwner);
  }
}

void InstallMemoryServices(Dos& dos) {
  dos.setService(0x48, [&dos](Regs& regs) {
    uint16_t result = 0;
    // On failure serve puts the error code in AX, so the largest size goes to BX.
    const DosError error = dos.arena().allocate(regs.bx, dos.currentPsp(), result);
    (error == DosError::kNone ? regs.ax : regs.bx) = result;
    return error;
  });
  dos.setService(0x49, [&dos](Regs& regs) { return dos.arena().release(regs.es); });
  dos.setService(0x4A, [&dos](Regs& regs) {
    uint16_t largest = 0;
    const DosError error = dos.arena().resize(regs.es, regs.bx, largest);
    if (error == DosError::kInsufficientMemory) regs.bx = largest;
    return error;
  });
}

}  // namespace hv::machine
