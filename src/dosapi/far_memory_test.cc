/*
 * Checks that PutFar and GetFar move a packed structure byte for byte in little-endian order, and
 * that a structure starting near a segment's end wraps to that segment's offset 0.
 */
#include <gtest/gtest.h>

#include <cstddef>

#include "dosapi/dos.h"
#include "machine/machine.h"

namespace hv {
namespace {

#pragma pack(push, 1)
struct Record {
  uint8_t code;
  FarPtr buffer;
  uint32_t sector;
};
#pragma pack(pop)
static_assert(offsetof(Record, buffer) == 1);
static_assert(offsetof(Record, sector) == 5);
static_assert(sizeof(Record) == 9);

TEST(FarMemoryTest, StructuresLieLittleEndianAndWrapWithinTheirSegment) {
  machine::Machine machine;
  BindPc(&machine);
  // Nine bytes from FFFCh fill FFFCh to FFFFh and then 0 to 4, so the last byte, 89h, lands at
  // offset 4.
  const FarPtr at{0xFFFC, 0x2000};
  PutFar(at, Record{0x0D, FarPtr{0x1234, 0x5678}, 0x89ABCDEF});
  const uint8_t expected[] = {0x0D, 0x34, 0x12, 0x78, 0x56, 0xEF, 0xCD, 0xAB, 0x89};
  for (uint16_t i = 0; i < sizeof expected; ++i) {
    EXPECT_EQ(peekb(FarAdd(at, i)), expected[i]) << i;
  }
  EXPECT_EQ(peekb(FarPtr{0x0004, 0x2000}), 0x89) << "offset FFFFh is followed by offset 0 of the segment";
  EXPECT_EQ(peekb(FarPtr{0x0004, 0x3000}), 0x00) << "and not by the next 64 KiB";

  const Record back = GetFar<Record>(at);
  EXPECT_EQ(back.code, 0x0D);
  // Compared as copies: the packed members lie at odd offsets.
  EXPECT_EQ(FarPtr{back.buffer}, (FarPtr{0x1234, 0x5678}));
  EXPECT_EQ(uint32_t{back.sector}, 0x89ABCDEFu);
  // Unbinding stops later tests from reaching this destroyed machine through ThePc.
  BindPc(nullptr);
}

}  // namespace
}  // namespace hv
