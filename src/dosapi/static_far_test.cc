#include <gtest/gtest.h>

#include "dosapi/dos.h"
#include "machine/machine.h"

namespace hv {
namespace {

TEST(StaticFarTest, OwnedPlacementIsZeroedOnceAndKeptUntilTheNextRun) {
  machine::Machine machine;
  machine.setDataSegment(0x4000);
  BindPc(&machine);
  ResetStaticFar();
  const char first = 0, second = 0;
  machine.memory().write(machine::Memory::Linear(0x4000, 0x10), "dirty data", 10);

  const FarPtr at = StaticFarFor(&first, 14);
  EXPECT_EQ(at.seg, 0x4000);
  for (uint16_t i = 0; i < 14; ++i) EXPECT_EQ(peekb(FarAdd(at, i)), 0) << i;
  pokeb(at, 0x0D);
  EXPECT_EQ(StaticFarFor(&first, 14), at);
  EXPECT_EQ(peekb(at), 0x0D);  // placed once: a later request does not clear it
  const FarPtr other = StaticFarFor(&second, 4);
  EXPECT_GE(other.off, at.off + 14);

  ResetStaticFar();
  EXPECT_EQ(StaticFar(2), at);  // a new run starts with an empty data segment
  EXPECT_NE(StaticFarFor(&first, 14), at);
  BindPc(nullptr);
}

}  // namespace
}  // namespace hv
