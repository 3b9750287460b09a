/*
 * Tests RunState's start values and reset, and each table helper on small literal tables. State()
 * is one shared record, so each test that reads it resets it first.
 */
#include "config/run_state.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace hv {
namespace {

TEST(RunStateTest, StartsWithTheTargetCAndEmptyTables) {
  ResetRunState();
  const RunState& s = State();
  EXPECT_EQ(s.options.targetDrive, 'C');
  EXPECT_STREQ(s.configPath, "C:\\CONFIG.SYS");
  EXPECT_STREQ(s.backupPath, "C:\\CONFIG.BAK");
  EXPECT_STREQ(s.rootPath, "C:\\");
  EXPECT_EQ(s.driverNeeded, -1);
  EXPECT_EQ(s.overlayNeeded, -1);
  EXPECT_EQ(s.precedenceCount + s.deviceCount + s.requiredCount, 0);
  // TROVA.OVL is the overlay's entry, listed before the driver's own file.
  EXPECT_STREQ(s.driverFileInfo[0].name, "TROVA.OVL");
  EXPECT_STREQ(s.driverFileInfo[1].name, "HVDRVR.BIN");
  EXPECT_EQ(s.exitStatus, 0);
}

// These blocks come from malloc, so ResetRunState's free calls are exercised on real pointers
// before both fields are expected to be null.
TEST(RunStateTest, ResetReleasesTheTextBlocksAndForgetsTheRun) {
  State().configText = static_cast<char*>(std::malloc(16));
  State().listText = static_cast<char*>(std::malloc(16));
  State().options.quiet = true;
  State().rootPath[0] = 'D';
  ResetRunState();
  EXPECT_EQ(State().configText, nullptr);
  EXPECT_EQ(State().listText, nullptr);
  EXPECT_FALSE(State().options.quiet);
  EXPECT_STREQ(State().rootPath, "C:\\");
}

TEST(RunStateTest, BlankLineWipesSeventyEightColumns) {
  EXPECT_EQ(std::strlen(kBlankLine), 78u);
  EXPECT_EQ(std::strspn(kBlankLine, " "), 78u);
}

TEST(RunStateTest, FindByNameIgnoresLetterCase) {
  DriverFileStamp info[2] = {{"TROVA.OVL"}, {"HVDRVR.BIN"}};
  EXPECT_EQ(FindByName(info, 2, "hvdrvr.bin"), &info[1]);
  EXPECT_EQ(FindByName(info, 2, "TROVA.OVL"), &info[0]);
  EXPECT_EQ(FindByName(info, 1, "HVDRVR.BIN"), nullptr);
  // A name one letter short and a name one letter longer both fail, through the final comparison
  // in SameNameIgnoringCase.
  EXPECT_EQ(FindByName(info, 2, "HVDRVR.BI"), nullptr);
  EXPECT_EQ(FindByName(info, 2, "HVDRVR.BINX"), nullptr);
}

class LineTableTest : public ::testing::Test {
 protected:
  // Entries 1 and 3 contain HVDRVR.BIN. Entry 2 has the negative key -7.
  LineRef table[4] = {{nullptr, "DEVICE=C:\\DOS\\HIMEM.SYS\n", 2},
                      {"C:\\HV\\", "DEVICE=C:\\HV\\HVDRVR.BIN\n", 5},
                      {nullptr, "DEVICEHIGH=EMM386.EXE\n", -7},
                      {nullptr, "DEVICE=HVDRVR.BIN\n", 9}};
};

TEST_F(LineTableTest, FindNextContainingContinuesFromItsCursor) {
  uint16_t cursor = 0;
  EXPECT_EQ(FindNextContaining(table, cursor, 4, "HVDRVR.BIN"), &table[1]);
  // The cursor is 2, one past the match at entry 1, so the next search starts at entry 2.
  EXPECT_EQ(cursor, 2);
  EXPECT_EQ(FindNextContaining(table, cursor, 4, "HVDRVR.BIN"), &table[3]);
  EXPECT_EQ(cursor, 4);
  EXPECT_EQ(FindNextContaining(table, cursor, 4, "HVDRVR.BIN"), nullptr);
  EXPECT_EQ(cursor, 4);
}

TEST_F(LineTableTest, FindFirstContainingIsCaseSensitiveAndAnEmptyNeedleMatches) {
  EXPECT_EQ(FindFirstContaining(table, 4, "hvdrvr.bin"), nullptr);
  EXPECT_EQ(FindFirstContaining(table, 4, "EMM386"), &table[2]);
  // An empty needle occurs in every text under strstr, so the first entry matches. With a count of
  // 0, nothing is searched.
  EXPECT_EQ(FindFirstContaining(table, 4, ""), &table[0]);
  EXPECT_EQ(FindFirstContaining(table, 0, ""), nullptr);
}

TEST_F(LineTableTest, FindByKeyMatchesSignedKeys) {
  EXPECT_EQ(FindByKey(table, 4, -7), &table[2]);
  // The sign is part of the key: 7 does not find -7.
  EXPECT_EQ(FindByKey(table, 4, 7), nullptr);
  // Entry 3 holds key 9, but a count of 2 keeps the search to entries 0 and 1.
  EXPECT_EQ(FindByKey(table, 2, 9), nullptr);
}

TEST(WhiteSpaceTest, OnlyTheSixControlAndSpaceCharacters) {
  for (int c = 0; c < 256; ++c) {
    // Every byte value is checked, including those at 80h and above as they turn negative through
    // char(c).
    const bool expected = c == 0x20 || (c >= 0x09 && c <= 0x0D);
    EXPECT_EQ(IsWhiteSpace(char(c)), expected) << c;
  }
}

}  // namespace
}  // namespace hv
