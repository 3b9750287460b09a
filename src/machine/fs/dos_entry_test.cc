/*
 * Checks the DOS stamp round trip under UTC: an odd second comes back one lower, and a time before
 * 1980 clamps to the first day.
 */
#include "machine/fs/dos_entry.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace hv::machine {
namespace {

TEST(DosStampTest, LocalTimeWithSecondsTruncatedToEven) {
  setenv("TZ", "UTC", 1);
  tzset();
  // 2021-06-15 13:45:31 UTC
  const DosStamp stamp = ToDosStamp(1623764731);
  EXPECT_EQ(stamp.date, ((2021 - 1980) << 9) | (6 << 5) | 15);
  EXPECT_EQ(stamp.time, (13 << 11) | (45 << 5) | 15);
  EXPECT_EQ(FromDosStamp(stamp), 1623764730);
  EXPECT_EQ(ToDosStamp(0).date, (1 << 5) | 1);  // before 1980: the first day DOS knows
}

}  // namespace
}  // namespace hv::machine
