/*
 * Tests the memory services on a test machine, either on its own arena or with a scripted DOS that
 * logs every allocate, resize and free. The logs check the order of calls in AllocDmaSafeBlock. It
 * allocates, shrinks and holds any block that crosses a 64 KiB boundary, and tries again. At the
 * end it frees every held block, whether or not it found a block.
 */
#include "doslib/dos_memory.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <ostream>
#include <string>
#include <vector>

#include "doslib/critical_error.h"
#include "support/program_machine.h"

namespace hv {
namespace {

using machine::DosError;
using test::ProgramMachine;

// A DOS whose 48h hands out the given segments in turn, with a log of every
// memory request.
class ScriptedMemory {
 public:
  // 48h hands out the offers in order; once they run out it refuses with insufficient memory and
  // logs nothing. 4Ah succeeds unless refuseShrink is set, and 49h always succeeds.
  ScriptedMemory(ProgramMachine& pc, std::deque<uint16_t> offers, bool refuseShrink = false)
      : offers_(std::move(offers)) {
    pc.dos().setService(0x48, [this](Regs& regs) {
      if (offers_.empty()) return DosError::kInsufficientMemory;
      log_.push_back("48 " + Hex(regs.bx) + " -> " + Hex(offers_.front()));
      regs.ax = offers_.front();
      offers_.pop_front();
      return DosError::kNone;
    });
    pc.dos().setService(0x4A, [this, refuseShrink](Regs& regs) {
      log_.push_back("4A " + Hex(regs.es) + " " + Hex(regs.bx));
      return refuseShrink ? DosError::kInsufficientMemory : DosError::kNone;
    });
    pc.dos().setService(0x49, [this](Regs& regs) {
      log_.push_back("49 " + Hex(regs.es));
      return DosError::kNone;
    });
  }
  const std::vector<std::string>& log() const { return log_; }

 private:
  static std::string Hex(uint16_t v) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", v);
    return text;
  }
  std::deque<uint16_t> offers_;
  std::vector<std::string> log_;
};

// With 32 paragraphs, 0x1FF0 leaves 0xFFF - 0xFF0 = 15 below the boundary, so it crosses and is
// shrunk to 000F. 0x3FE1 leaves 30, and 0x7FFF leaves 0. After seven held blocks the loop stops,
// 0x9000 is never asked for, and all seven are freed in allocation order.
TEST(AllocDmaSafeBlockTest, SevenCrossingBlocksInARowFailAndAreAllReleased) {
  ProgramMachine pc;
  ScriptedMemory dos(pc, {0x1FF0, 0x2FF8, 0x3FE1, 0x4FF0, 0x5FF0, 0x6FF0, 0x7FFF, 0x9000});
  EXPECT_EQ(AllocDmaSafeBlock(32), kNoBlock);
  const std::vector<std::string> expected = {
      "48 0020 -> 1FF0", "4A 1FF0 000F", "48 0020 -> 2FF8", "4A 2FF8 0007", "48 0020 -> 3FE1",
      "4A 3FE1 001E",    "48 0020 -> 4FF0", "4A 4FF0 000F", "48 0020 -> 5FF0", "4A 5FF0 000F",
      "48 0020 -> 6FF0", "4A 6FF0 000F", "48 0020 -> 7FFF", "4A 7FFF 0000", "49 1FF0",
      "49 2FF8",         "49 3FE1",      "49 4FF0",      "49 5FF0",      "49 6FF0",
      "49 7FFF"};
  EXPECT_EQ(dos.log(), expected);
}

// The refused block is not among the held ones, so it is never freed, and the loop ends before the
// second offer is asked for.
TEST(AllocDmaSafeBlockTest, ARefusedShrinkFailsAndKeepsThatBlock) {
  ProgramMachine pc;
  ScriptedMemory dos(pc, {0x1FF0, 0x2000}, /*refuseShrink=*/true);
  EXPECT_EQ(AllocDmaSafeBlock(32), kNoBlock);
  const std::vector<std::string> expected = {"48 0020 -> 1FF0", "4A 1FF0 000F"};
  EXPECT_EQ(dos.log(), expected);
}

// The second request finds no memory, and the one held block is still freed.
TEST(AllocDmaSafeBlockTest, NoMemoryAfterAHeldBlockReleasesIt) {
  ProgramMachine pc;
  ScriptedMemory dos(pc, {0x1FF0});
  EXPECT_EQ(AllocDmaSafeBlock(32), kNoBlock);
  const std::vector<std::string> expected = {"48 0020 -> 1FF0", "4A 1FF0 000F", "49 1FF0"};
  EXPECT_EQ(dos.log(), expected);
}

struct OfferCase {
  uint16_t offered;   // where DOS would put the next block
  uint16_t accepted;  // what AllocDmaSafeBlock(32) returns
};

void PrintTo(const OfferCase& c, std::ostream* os) { *os << std::hex << c.offered; }

class DmaSafeOnTheArenaTest : public ::testing::TestWithParam<OfferCase> {};

// When the first block crossed, asking for exactly the paragraphs below the boundary (15 for
// 0x1FF0) gets that segment back, which shows the held block was freed whole. The last request
// lands elsewhere because the accepted block is still allocated.
TEST_P(DmaSafeOnTheArenaTest, TakesABlockInsideOnePageAndReleasesTheHeldOnes) {
  ProgramMachine pc;
  const auto [offered, accepted] = GetParam();
  ASSERT_TRUE(pc.dos().arena().placeNextBlockAt(offered));
  EXPECT_EQ(AllocDmaSafeBlock(32), accepted);
  if (accepted != offered) {
    // The block held below the boundary is free again, all of it.
    const uint16_t hole = uint16_t(0xFFF - offered % 0x1000);
    EXPECT_EQ(AllocBlock(hole), offered);
  }
  // The accepted block stays allocated.
  EXPECT_NE(AllocBlock(32), accepted);
}

// 0x1FDF leaves exactly 32 paragraphs and is kept, 0x1FE0 leaves 31 and is passed over, and 0x3000
// starts a page.
INSTANTIATE_TEST_SUITE_P(Offers, DmaSafeOnTheArenaTest,
                         ::testing::Values(OfferCase{0x1FF0, 0x2000}, OfferCase{0x1FDF, 0x1FDF},
                                           OfferCase{0x1FE0, 0x2000}, OfferCase{0x3000, 0x3000}));

TEST(DosMemoryTest, AllocBlockIgnoresPageBoundaries) {
  ProgramMachine pc;
  ASSERT_TRUE(pc.dos().arena().placeNextBlockAt(0x1FF0));
  EXPECT_EQ(AllocBlock(32), 0x1FF0);
}

TEST(DosMemoryTest, RefusalsAreFFFFhAndMinusOne) {
  ProgramMachine pc;
  EXPECT_EQ(AllocBlock(0xFFFF), kNoBlock);
  EXPECT_EQ(AllocDmaSafeBlock(0xFFFF), kNoBlock);
  EXPECT_EQ(FreeBlock(0x1234), -1);
}

// C is local, D remote, E local with direct access forbidden, and A not ready; drive numbers count
// from A = 1.
class CheckDriveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pc.dos().addDrive('C', machine::Drive::Kind::kLocal, {::testing::TempDir()});
    pc.dos().addDrive('D', machine::Drive::Kind::kRemote, {::testing::TempDir()});
    pc.dos().addDrive('E', machine::Drive::Kind::kLocal, {::testing::TempDir()}).directAccessForbidden = true;
    pc.dos().addDrive('A', machine::Drive::Kind::kLocal, {::testing::TempDir()}).notReady = true;
  }
  ProgramMachine pc;
};

TEST_F(CheckDriveTest, LocalRemoteAndMissingDrives) {
  EXPECT_EQ(CheckDrive(3), 1);
  EXPECT_EQ(CheckDrive(3 + 0x20), 1);  // only the low five bits name the drive
  EXPECT_EQ(CheckDrive(4), 3);
  EXPECT_EQ(CheckDrive(5), 3);
  // Drive 15 was never added, so DOS's failure code comes back unchanged.
  EXPECT_EQ(CheckDrive(15), 0x0F);
}

// The not-ready drive raises a critical error. CheckDosResult turns it into a failure with error
// word 2 and clears the record, so the next call on drive C is not failed by a stale record.
TEST_F(CheckDriveTest, ANotReadyDriveComesBackThroughTheCriticalErrorHook) {
  EXPECT_EQ(CheckDrive(1), 2);
  EXPECT_EQ(CriticalErrorCode(), kNoCriticalError);
  EXPECT_EQ(CheckDrive(3), 1);
}

TEST(UpperCaseInPlaceTest, FoldsOnlyTheLettersAToZ) {
  const std::pair<std::string, std::string> cases[] = {
      {"c:\\hv\\x.exe", "C:\\HV\\X.EXE"},
      {"", ""},
      {"/u/x", "/U/X"},
      {"\x81\xE4`{@[", "\x81\xE4`{@["},  // bytes above 7Fh and the neighbours of a-z stay
  };
  for (auto [text, expected] : cases) {
    UpperCaseInPlace(text.data());
    EXPECT_EQ(text, expected);
  }
}

}  // namespace
}  // namespace hv
