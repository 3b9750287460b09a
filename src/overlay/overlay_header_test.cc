/*
 * Checks the size of the header search window for various block sizes, and that FindOverlayHeader
 * accepts a magic only when the whole header fits inside the window, without ever reading past it.
 */
#include "overlay/overlay_header.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace hv {
namespace {

TEST(OverlayHeaderTest, WindowIsTheBlockLessOneUpTo64KiB) {
  EXPECT_EQ(HeaderSearchWindow(0), 0);
  EXPECT_EQ(HeaderSearchWindow(0x100), 0xFF);
  EXPECT_EQ(HeaderSearchWindow(0xFFFF), 0xFFFE);
  // From 0x10000 up the cap takes over, so larger blocks like 0x9F000 also give 0xFFFF.
  EXPECT_EQ(HeaderSearchWindow(0x10000), 0xFFFF);
  EXPECT_EQ(HeaderSearchWindow(0x9F000), 0xFFFF);
}

TEST(OverlayHeaderTest, HeaderCountsOnlyWhenAllOfItLiesInTheWindow) {
  constexpr uint16_t kHeaderSize = sizeof(OverlayHeader);
  // With the 29-byte header and window 0xFFFF, a magic at 0xFFE2 ends exactly at the window and
  // counts, while one at 0xFFE3 runs one byte past and yields nullopt.
  struct Case {
    const char* what;
    uint16_t window;
    std::vector<uint16_t> magicsAt;
    std::optional<uint16_t> found;
  } cases[] = {
      {"none", 0xFFFF, {}, std::nullopt},
      {"at the start", 0xFFFF, {0}, 0},
      {"the first of two", 0xFFFF, {0x40, 0x100}, 0x40},
      {"ending at the window's end", 0xFFFF, {uint16_t(0xFFFF - kHeaderSize)}, 0xFFFF - kHeaderSize},
      {"one byte past the window", 0xFFFF, {uint16_t(0xFFFF - kHeaderSize + 1)}, std::nullopt},
      // Only the magic is inside: the rest would wrap round to offset 0.
      {"magic at the window's end", 0xFFFF, {0xFFFF - kOverlayMagicSize}, std::nullopt},
      {"past the end of a small block", 0x0FF, {0x0F0}, std::nullopt},
      {"ending at a small block's end", 0x0FF, {uint16_t(0x0FF - kHeaderSize)}, 0x0FF - kHeaderSize},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Zero bytes cannot start a match, so only the magics copied in below are candidates.
    std::vector<uint8_t> block(0x10000, 0x00);
    for (uint16_t at : c.magicsAt) std::copy(kOverlayMagic, kOverlayMagic + kOverlayMagicSize, block.begin() + at);
    uint32_t highest = 0;
    const auto found = FindOverlayHeader(c.window, [&](uint16_t at) {
      highest = std::max<uint32_t>(highest, at);
      return block[at];
    });
    EXPECT_EQ(found, c.found);
    EXPECT_LT(highest, c.window) << "read outside the window";
  }
}

}  // namespace
}  // namespace hv
