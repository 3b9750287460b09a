/*
 * Tests the arena through INT 21h calls on a whole machine, checking carry, AX and BX as a program
 * would see them, and reads the headers in memory directly. Each test starts from the arena the
 * Dos constructor resets, one free block with its data at 0801h; the layout test resets it again
 * for each chosen segment.
 */
#include "machine/dos/arena.h"

#include <gtest/gtest.h>

#include "machine/dos/dos.h"
#include "machine/machine.h"

namespace hv::machine {
namespace {

constexpr uint16_t kFirstBlock = Arena::kFirstMcb + 1;
// The size of the one free block after reset, 97FFh, the arena less its first header.
constexpr uint16_t kAllFree = Arena::kMemoryTop - Arena::kFirstMcb - 1;

class ArenaTest : public ::testing::Test {
 protected:
  Regs call(uint8_t function, uint16_t bx, uint16_t es = 0) {
    Regs regs;
    regs.setAh(function);
    regs.bx = bx;
    regs.es = es;
    machine.int86x(0x21, regs);
    return regs;
  }
  uint16_t allocate(uint16_t paragraphs) {
    const Regs regs = call(0x48, paragraphs);
    EXPECT_FALSE(regs.carry()) << "48h for " << paragraphs;
    return regs.ax;
  }
  // The size 48h reports as largest when it cannot be met.
  uint16_t largestFree() {
    // FFFFh paragraphs exceed the whole arena, so the call always fails and reports the largest
    // free block.
    const Regs regs = call(0x48, 0xFFFF);
    EXPECT_TRUE(regs.carry());
    EXPECT_EQ(regs.ax, uint16_t(DosError::kInsufficientMemory));
    return regs.bx;
  }
  // A block's header is the paragraph just below its segment.
  Mcb header(uint16_t block) { return Mcb(machine.memory(), uint16_t(block - 1)); }

  Machine machine;
  Dos dos{machine, HostStreams{}};
};

TEST_F(ArenaTest, AllocationTakesTheFirstFreeBlockThatFitsAndSplitsIt) {
  const uint16_t a = allocate(0x10);
  const uint16_t b = allocate(0x20);
  EXPECT_EQ(a, kFirstBlock);
  // b's header takes the paragraph right after a's 10h paragraphs.
  EXPECT_EQ(b, a + 0x10 + 1);
  EXPECT_FALSE(call(0x49, 0, a).carry());

  // The hole of 10h takes 8 paragraphs; its rest (7) is too small for 8 more.
  EXPECT_EQ(allocate(0x08), a);
  EXPECT_EQ(header(a).size(), 0x08);
  EXPECT_TRUE(Mcb(machine.memory(), uint16_t(a + 0x08)).free());
  // The 7-paragraph rest is skipped, so the next 8 go above b, at b + 20h + 1.
  EXPECT_EQ(allocate(0x08), b + 0x20 + 1);
  EXPECT_EQ(header(b).owner(), dos.currentPsp());
}

TEST_F(ArenaTest, FreedBlocksMergeWithFreeNeighboursOnBothSides) {
  const uint16_t a = allocate(0x10);
  const uint16_t b = allocate(0x10);
  const uint16_t c = allocate(0x10);
  EXPECT_FALSE(call(0x49, 0, a).carry());
  EXPECT_FALSE(call(0x49, 0, c).carry());
  // Freeing b last merges it with free blocks below and above at once, leaving one block over the
  // whole arena.
  EXPECT_FALSE(call(0x49, 0, b).carry());
  EXPECT_EQ(largestFree(), kAllFree);
  EXPECT_TRUE(header(a).last());
}

TEST_F(ArenaTest, RequestThatCannotBeMetReportsTheLargestFreeBlock) {
  EXPECT_EQ(largestFree(), kAllFree);
  allocate(0x100);
  // The 100h paragraphs plus their header come off the free block.
  EXPECT_EQ(largestFree(), kAllFree - 0x101);
  const Regs regs = call(0x48, kAllFree);
  EXPECT_TRUE(regs.carry());
  EXPECT_EQ(regs.bx, kAllFree - 0x101);
}

TEST_F(ArenaTest, ShrinkFreesTheRestAndGrowTakesAFreeNeighbour) {
  const uint16_t a = allocate(0x40);
  const uint16_t b = allocate(0x10);
  EXPECT_FALSE(call(0x4A, 0x10, a).carry());
  EXPECT_EQ(header(a).size(), 0x10);
  // Shrinking to 10h leaves a rest of 40h-10h-1 = 2Fh paragraphs at a+11h; taking 2Eh of them
  // leaves a free block of size 0 behind.
  EXPECT_EQ(allocate(0x2E), a + 0x11);  // exactly the freed rest

  EXPECT_FALSE(call(0x49, 0, a + 0x11).carry());
  // a absorbs the freed 2Fh and its header, 10h+1+2Fh = 40h, and cutting to 3Fh leaves another
  // zero-size free block.
  EXPECT_FALSE(call(0x4A, 0x3F, a).carry());
  EXPECT_EQ(header(a).size(), 0x3F);
  EXPECT_EQ(header(a).nextSegment(), header(b).segment() - 1);  // a zero-size free block between
}

TEST_F(ArenaTest, FailedGrowReportsAndLeavesTheLargestPossibleSize) {
  const uint16_t a = allocate(0x10);
  const uint16_t b = allocate(0x10);
  const uint16_t c = allocate(0x10);
  // Boxed in by an allocated block: stays as it is.
  Regs regs = call(0x4A, 0x20, b);
  EXPECT_TRUE(regs.carry());
  EXPECT_EQ(regs.ax, uint16_t(DosError::kInsufficientMemory));
  EXPECT_EQ(regs.bx, 0x10);

  // A free neighbour too small: the block takes it and still fails.
  EXPECT_FALSE(call(0x49, 0, b).carry());
  regs = call(0x4A, 0x30, a);
  EXPECT_TRUE(regs.carry());
  // a absorbs b and its header, 10h+1+10h = 21h, still short of 30h.
  EXPECT_EQ(regs.bx, 0x21);
  EXPECT_EQ(header(a).size(), 0x21);
  EXPECT_EQ(header(a).nextSegment(), c - 1);
}

TEST_F(ArenaTest, AddressThatIsNoBlockIsRefused) {
  const uint16_t a = allocate(0x10);
  // Inside a block, in the middle of the free block, and below the arena.
  for (const uint16_t bad : {uint16_t(a + 1), uint16_t(0x1234), uint16_t(0x0100)}) {
    EXPECT_EQ(call(0x49, 0, bad).ax, uint16_t(DosError::kInvalidBlock)) << std::hex << bad;
    EXPECT_EQ(call(0x4A, 1, bad).ax, uint16_t(DosError::kInvalidBlock)) << std::hex << bad;
  }
  EXPECT_EQ(header(a).owner(), dos.currentPsp());
}

TEST_F(ArenaTest, DamagedChainIsReportedByEveryService) {
  const uint16_t a = allocate(0x10);
  const uint16_t b = allocate(0x10);
  // A bad signature on b's header makes coalesce fail, which each of these services runs first.
  header(b).setSignature('X');
  for (const uint8_t function : {0x48, 0x49, 0x4A}) {
    const Regs regs = call(function, 1, a);
    EXPECT_TRUE(regs.carry());
    EXPECT_EQ(regs.ax, uint16_t(DosError::kArenaTrashed)) << std::hex << int(function);
  }
}

TEST_F(ArenaTest, LaidOutArenaHandsOutTheChosenSegmentWithFreeMemoryAbove) {
  for (const uint16_t chosen : {0x1FF0, 0x1FDF, 0x1FE0, 0x3000}) {
    SCOPED_TRACE(chosen);
    dos.arena().reset();
    // The 10h-paragraph block puts the free block's header at 0811h, so the filler starts above an
    // allocated block.
    allocate(0x10);
    ASSERT_TRUE(dos.arena().placeNextBlockAt(chosen));
    EXPECT_EQ(allocate(32), chosen);
    // Only the memory above the new block and the header after it stays free; the filler belongs
    // to DOS.
    EXPECT_EQ(largestFree(), Arena::kMemoryTop - chosen - 32 - 1);
  }
}

TEST_F(ArenaTest, BlockShrunkBelowA64KiBBoundaryLetsTheNextOneStartOnIt) {
  ASSERT_TRUE(dos.arena().placeNextBlockAt(0x1FF0));
  const uint16_t crossing = allocate(32);
  // Shrinking to 0Fh ends the block at 1FFFh, where the freed rest's header goes, so the next
  // block's data begins at 2000h.
  EXPECT_FALSE(call(0x4A, 0x0F, crossing).carry());
  EXPECT_EQ(allocate(32), 0x2000);
}

TEST_F(ArenaTest, LayoutIsRefusedBelowTheFirstFreeBlock) {
  const uint16_t a = allocate(0x100);
  // a+10h lies inside a, below the first free block; a+101h puts its header exactly at the free
  // block's start and needs no filler.
  EXPECT_FALSE(dos.arena().placeNextBlockAt(a + 0x10));
  EXPECT_TRUE(dos.arena().placeNextBlockAt(a + 0x101));
  EXPECT_EQ(allocate(1), a + 0x101);
}

}  // namespace
}  // namespace hv::machine
