/*
 * Checks the dry-run listing against exact expected text: which bytes count as DOS text, how the
 * diff reads CR LF and Ctrl-Z, and the whole uncoloured listing, both for a drive with two changes
 * and for no media at all.
 */
#include "host/change_listing.h"

#include <gtest/gtest.h>

namespace hv::host {
namespace {

TEST(ChangeListingTest, TextIsToldByItsBytes) {
  const struct {
    std::string bytes;
    bool text;
  } cases[] = {
      {"FILES=20\r\n", true},
      {"DEVICE=X\tY\r\n\x1A", true},       // a tab, and the end-of-file mark DOS editors leave
      {"caf\x82\r\n", true},               // code page 437 letters are text
      {std::string("MZ\0\0", 4), false},    // a NUL
      {"ESC \x1B[0m\r\n", false},          // other control bytes
      {"", true},
  };
  // The bytes go into the failure message, so a failing case names itself.
  for (const auto& c : cases) EXPECT_EQ(IsDosText(c.bytes), c.text) << c.bytes;
}

TEST(ChangeListingTest, DiffReadsCrLfAsLineEnds) {
  // Only the line ends differ, so the diff is empty even though one side lacks its last line end.
  EXPECT_EQ(UnifiedDiff("A\r\nB\r\n", "A\nB", false), "");  // the same lines
  EXPECT_EQ(UnifiedDiff("A\r\nB\r\n", "A\r\nC\r\n\x1A", false), "@@ -1,2 +1,3 @@\n A\n-B\n+C\n+^Z\n");
  // An empty old text gives the range 0,0; with colour, each header and line carries its own
  // escape and reset.
  EXPECT_EQ(UnifiedDiff("", "NEW\r\n", true), "\033[36m@@ -0,0 +1,1 @@\033[m\n\033[32m+NEW\033[m\n");
}

TEST(ChangeListingTest, ListsEachChangeAndTheExitStatus) {
  machine::Change stamp;
  stamp.path.parts = {"HVDRVR.BIN"};
  stamp.action = machine::Change::Action::kStamp;
  // Only the time stamp differs between before and after, so the line gives just that change,
  // decoding to 1994-01-01 00:00:00 and 2025-01-01 12:00:00.
  stamp.before = {true, false, 0x20, {0x0000, 0x1C21}, "x"};
  stamp.after = {true, false, 0x20, {0x6000, 0x5A21}, "x"};
  machine::Change removed;
  removed.path.parts = {"DOS", "OLD.SYS"};
  removed.action = machine::Change::Action::kRemoved;
  removed.before = {true, false, 0x21, {}, "DEVICE=X\r\n"};
  EXPECT_EQ(ListChanges({{'C', "/srv/c", {stamp, removed}}}, 2, false),
            "==== hvprep --dry-run: nothing was written. This run would have changed:\n"
            "drive C: /srv/c\n"
            "time stamp  C:\\HVDRVR.BIN  time stamp 1994-01-01 00:00:00 -> 2025-01-01 12:00:00\n"
            "removed  C:\\DOS\\OLD.SYS  10 bytes\n"
            "==== exit status 2: the run completed and nothing was changed\n");
  // With no media the listing says "nothing", and status 66 still gets its meaning.
  EXPECT_EQ(ListChanges({}, 66, false),
            "==== hvprep --dry-run: nothing was written. This run would have changed:\nnothing\n"
            "==== exit status 66: a directory or image that cannot be opened or used\n");
}

}  // namespace
}  // namespace hv::host
