#include "host/screen.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace hv::host {
namespace {

const std::string kWipe = "\r" + std::string(78, ' ') + "\r";

struct ScreenCase {
  const char* name;
  size_t width;
  std::vector<std::string> writes;  // what the program writes, one DOS write each
  std::string shown;                // what the terminal gets, endLine's bytes last
};

void PrintTo(const ScreenCase& c, std::ostream* os) { *os << c.name; }

class ConsoleScreenTest : public ::testing::TestWithParam<ScreenCase> {};

TEST_P(ConsoleScreenTest, ShowsThe80ColumnScreenOnTheTerminal) {
  ConsoleScreen screen;
  std::string shown;
  for (const std::string& bytes : GetParam().writes) shown += screen.show(bytes, GetParam().width);
  shown += screen.endLine(GetParam().width);
  EXPECT_EQ(shown, GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Writes, ConsoleScreenTest,
    ::testing::Values(
        ScreenCase{"text_and_line_feeds_as_they_are", 80, {"\nabc\n", "def\n"}, "\nabc\ndef\n"},
        ScreenCase{"last_row_gets_its_line_feed", 80, {"\nabc"}, "\nabc\n"},
        ScreenCase{"empty_output_gets_none", 80, {}, ""},
        // The question's line wiped and overwritten, as the program does after an answer.
        ScreenCase{"wipe_is_an_erase", 80,
                   {"\nReady to modify C:\\CONFIG.SYS? (Y/N)", " Y", kWipe, "Modifying C:\\CONFIG.SYS... done"},
                   "\nReady to modify C:\\CONFIG.SYS? (Y/N) Y\r\x1b[KModifying C:\\CONFIG.SYS... done\n"},
        ScreenCase{"wipe_before_a_line_feed", 80, {"\nPress any key", "\r" + std::string(78, ' ') + "\nnext\n"},
                   "\nPress any key\r\x1b[K\nnext\n"},
        ScreenCase{"wiped_last_row_needs_no_line_feed", 80, {"abc", kWipe}, "abc\r\x1b[K"},
        ScreenCase{"width_0_is_80", 0, {"abc", kWipe}, "abc\r\x1b[K"},
        // On 20 columns a 28-character row takes two lines: the return goes up to its first.
        ScreenCase{"narrow_return_goes_up", 20, {"Ready to copy A.BIN? (Y/N) Y", kWipe, "Copying"},
                   "Ready to copy A.BIN? (Y/N) Y\r\x1b[1A\x1b[JCopying\n"},
        ScreenCase{"narrow_line_feed_goes_below_the_row", 10, {"0123456789abcde\rxy\nz"},
                   "0123456789abcde\r\x1b[1Axy\x1b[1B\nz\n"},
        // Blanks over text that goes on are shown; trailing ones are not written at all.
        ScreenCase{"blanks_within_the_row_show", 80, {"abcdef\r   \r"}, "abcdef\r   \r\n"},
        ScreenCase{"trailing_blank_is_not_written", 80, {"drive A: \nPress"}, "drive A:\nPress\n"},
        ScreenCase{"blanks_before_text_show", 80, {"a    b"}, "a    b\n"},
        ScreenCase{"tab_is_blanks_to_the_next_stop", 80, {"ab\tc"}, "ab      c\n"},
        // A row wraps at column 80 whatever the terminal's width.
        ScreenCase{"row_wraps_at_80_on_a_wide_terminal", 132, {std::string(85, 'x')},
                   std::string(80, 'x') + "\n" + std::string(5, 'x') + "\n"},
        ScreenCase{"row_of_exactly_80_ends_the_row", 80, {std::string(80, 'x') + "\n"},
                   std::string(80, 'x') + "\n\n"},
        // The terminal's cursor waits past the last column: the erase starts on the next line.
        ScreenCase{"erase_after_a_full_terminal_line", 10, {std::string(15, 'x') + "\r" + std::string(10, 'x') +
                                                                std::string(5, ' ') + "\r"},
                   std::string(15, 'x') + "\r\x1b[1A" + std::string(10, 'x') + "\r\x1b[B\x1b[K\r\x1b[1A\n"},
        // A control character is a character cell, never a command to the terminal.
        ScreenCase{"control_characters_are_cells", 80, {"a\x1b[2Jb\a"}, "a?[2Jb\a\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hv::host
