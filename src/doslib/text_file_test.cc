/*
 * Tests the text-file layer on a simulated drive. Parameterized read cases trace how bytes on disk
 * come out as lines: CR LF joined, Ctrl-Z ending the text, lines split at max, NULs kept, and a CR
 * LF split across two 512-byte buffer fills. The fixture tests arm the critical-error hook first,
 * then cover writing, create refusal, write-protect, full-disk and read failures, the directory
 * search, the second close and the shared handle table.
 */
#include "doslib/text_file.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "doslib/critical_error.h"
#include "doslib/file_handles.h"
#include "support/program_drive.h"

namespace hv {
namespace {

using Lines = std::vector<std::string>;

// max is what TextReadLine is given; lines holds each expected line with its line feed, if any.
struct ReadCase {
  const char* name;
  std::string bytes;
  size_t max;
  Lines lines;
  // After each line: whether the end flag is already set.
  std::vector<bool> atEnd;
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class TextReadTest : public ::testing::TestWithParam<ReadCase> {
 protected:
  test::ProgramDrive pc;
};

TEST_P(TextReadTest, SplitsTranslatesAndFlagsTheEnd) {
  const ReadCase& c = GetParam();
  pc.put("IN.TXT", c.bytes);
  TextFile* file = TextOpenRead("C:\\IN.TXT");
  ASSERT_NE(file, nullptr);
  Lines lines;
  std::vector<bool> atEnd;
  // Filled with '#' so a missing NUL terminator after the line would show.
  std::string line(c.max + 1, '#');
  // Stops at the first call that stores nothing, which is how callers see the end.
  while (size_t n = TextReadLine(file, line.data(), c.max)) {
    ASSERT_LE(n, c.max);
    EXPECT_EQ(line[n], '\0');
    lines.emplace_back(line.data(), n);
    atEnd.push_back(TextAtEnd(file));
  }
  EXPECT_EQ(lines, c.lines);
  EXPECT_EQ(atEnd, c.atEnd);
  EXPECT_TRUE(TextAtEnd(file));
  EXPECT_FALSE(TextFailed(file));
  EXPECT_TRUE(TextClose(file));
}

// The CR is byte 511, the last one of the first 512-byte fill, and its LF is the first byte of the
// next, so the look past the CR must refill the buffer and still join the two.
const std::string kAcrossBuffer = std::string(511, 'x') + "\r\n" + "y\r\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, TextReadTest,
    ::testing::Values(
        ReadCase{"CrLf", "ab\r\ncd\r\n", 255, {"ab\n", "cd\n"}, {false, false}},
        ReadCase{"LfOnly", "ab\ncd\n", 255, {"ab\n", "cd\n"}, {false, false}},
        ReadCase{"CrCrLfKeepsTheFirstCr", "ab\r\r\n", 255, {"ab\r\n"}, {false}},
        ReadCase{"LoneCrIsData", "a\rb\r", 255, {"a\rb\r"}, {true}},
        ReadCase{"CtrlZEndsTheText", "ab\r\ncd\x1A" "ef\r\n", 255, {"ab\n", "cd"}, {false, true}},
        ReadCase{"LastLineWithoutLineFeed", "ab\r\ncd", 255, {"ab\n", "cd"}, {false, true}},
        ReadCase{"LongLineInParts", "abcdefg\r\nh\r\n", 4, {"abcd", "efg\n", "h\n"}, {false, false, false}},
        ReadCase{"NulIsData", std::string("a\0b\r\n\0", 6), 255, {std::string("a\0b\n", 4), std::string(1, '\0')},
                 {false, true}},
        ReadCase{"CrLfAcrossTheReadBuffer", kAcrossBuffer, 1000, {std::string(511, 'x') + "\n", "y\n"},
                 {false, false}},
        ReadCase{"Empty", "", 255, {}, {}}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

class TextFileTest : public ::testing::Test {
 protected:
  // Without the hook, critical errors in these tests would not turn into service failures.
  void SetUp() override { ArmCriticalErrorHook(); }
  test::ProgramDrive pc;
};

// 700 bytes overrun the 512-byte buffer, so a flush happens mid-write; in "\0\r\n" only the LF
// gains a CR, giving \0 \r \r \n.
TEST_F(TextFileTest, WriteStoresEveryLineFeedAsCrLf) {
  TextFile* file = TextCreate("C:\\OUT.TXT");
  ASSERT_NE(file, nullptr);
  const std::string big(700, 'b');
  EXPECT_TRUE(TextWriteString(file, "a\n"));
  EXPECT_TRUE(TextWrite(file, "\0\r\n", 3));
  EXPECT_TRUE(TextWriteString(file, big.c_str()));
  EXPECT_TRUE(TextWriteString(file, "\n"));
  EXPECT_TRUE(TextClose(file));
  EXPECT_EQ(pc.get("OUT.TXT"), std::string("a\r\n\0\r\r\n", 7) + big + "\r\n");
}

// TextCreate opens with FileCreateNew, so an existing file is refused rather than emptied.
TEST_F(TextFileTest, CreateNeverEmptiesAFileThatIsThere) {
  pc.put("OLD.TXT", "keep");
  EXPECT_EQ(TextCreate("C:\\OLD.TXT"), nullptr);
  EXPECT_EQ(pc.get("OLD.TXT"), "keep");
}

// A write that fits in the buffer succeeds; the failure shows at the close, whose flush reaches
// the protected disk, and no question is printed.
TEST_F(TextFileTest, WriteProtectedDriveReportsFailure) {
  pc.driveC().writeProtected = true;
  EXPECT_EQ(TextCreate("C:\\OUT.TXT"), nullptr);
  pc.driveC().writeProtected = false;
  TextFile* file = TextCreate("C:\\OUT.TXT");
  ASSERT_NE(file, nullptr);
  pc.driveC().writeProtected = true;
  EXPECT_TRUE(TextWriteString(file, "line\n")) << "still in the buffer";
  EXPECT_FALSE(TextClose(file)) << "the failed write shows at the close";
  EXPECT_EQ(pc.output(), "");
}

TEST_F(TextFileTest, ShortWriteOfAFullDiskIsAFailedWrite) {
  TextFile* file = TextCreate("C:\\OUT.TXT");
  ASSERT_NE(file, nullptr);
  EXPECT_TRUE(TextWriteString(file, "line\n"));
  // The next DOS call is the flush made by TextClose.
  pc.dos().faults().plant({pc.dos().faults().calls() + 1, machine::Fault::Kind::kShortWrite});
  EXPECT_FALSE(TextClose(file));
}

TEST_F(TextFileTest, FailedReadIsNeitherALineNorTheEnd) {
  pc.put("IN.TXT", "ab\r\n");
  TextFile* file = TextOpenRead("C:\\IN.TXT");
  ASSERT_NE(file, nullptr);
  // The next DOS call is the first buffer fill, so the failure comes before any byte.
  pc.dos().faults().plant({pc.dos().faults().calls() + 1, machine::Fault::Kind::kNotReady});
  char line[256];
  EXPECT_EQ(TextReadLine(file, line, 255), 0u);
  EXPECT_TRUE(TextFailed(file));
  EXPECT_FALSE(TextAtEnd(file));
  TextClose(file);
}

TEST_F(TextFileTest, SearchSeesOrdinaryFilesWithTheirSize) {
  pc.put("CONFIG.SYS", std::string(1234, 'c'));
  pc.put("HIDDEN.SYS", "h");
  // 0x02 marks the file hidden, which the search with no attribute bits passes over; TextCreate
  // still refuses it because the file exists.
  ASSERT_EQ(FileSetAttributes("C:\\HIDDEN.SYS", 0x02), 0);
  uint32_t size = 0;
  EXPECT_TRUE(FindOrdinaryFile("C:\\CONFIG.SYS", &size));
  EXPECT_EQ(size, 1234u);
  EXPECT_FALSE(FindOrdinaryFile("C:\\HIDDEN.SYS", &size));
  EXPECT_FALSE(FindOrdinaryFile("C:\\MISSING.SYS", &size));
  EXPECT_EQ(TextCreate("C:\\HIDDEN.SYS"), nullptr);
  pc.driveC().notReady = true;
  EXPECT_FALSE(FindOrdinaryFile("C:\\CONFIG.SYS", &size));
  pc.driveC().notReady = false;
}

TEST_F(TextFileTest, FailedCloseClosesOnceMoreSoTheFileIsNotLeftOpen) {
  TextFile* file = TextCreate("C:\\OUT.TXT");
  ASSERT_NE(file, nullptr);
  EXPECT_TRUE(TextWriteString(file, "line\n"));
  // The write, then the close that fails.
  pc.dos().faults().plant(
      {pc.dos().faults().calls() + 2, machine::Fault::Kind::kError, machine::DosError::kAccessDenied});
  EXPECT_FALSE(TextClose(file));
  EXPECT_EQ(pc.get("OUT.TXT"), "line\r\n") << "the second close published the new file";
  for (int i = 0; i < kHandleSlots; ++i) EXPECT_EQ(HandleTable()[i].handle, kFreeSlot);
}

// Each text file takes its own table slot, 0 for the first opened and 1 for the second, and its
// close frees that slot.
TEST_F(TextFileTest, TextFilesRideOnTheHandleTable) {
  pc.put("IN.TXT", "ab\r\n");
  TextFile* in = TextOpenRead("C:\\IN.TXT");
  TextFile* out = TextCreate("C:\\OUT.TXT");
  ASSERT_NE(in, nullptr);
  ASSERT_NE(out, nullptr);
  EXPECT_NE(HandleTable()[0].handle, kFreeSlot);
  EXPECT_NE(HandleTable()[1].handle, kFreeSlot);
  char line[16];
  EXPECT_EQ(TextReadLine(in, line, 15), 3u);
  EXPECT_TRUE(TextWrite(out, line, 3));
  EXPECT_TRUE(TextClose(in));
  EXPECT_TRUE(TextClose(out));
  EXPECT_EQ(pc.get("OUT.TXT"), "ab\r\n");
  EXPECT_EQ(HandleTable()[0].handle, kFreeSlot);
  EXPECT_EQ(HandleTable()[1].handle, kFreeSlot);
}

TEST_F(TextFileTest, DosVersionIsMajorTimes256PlusMinor) {
  // DOS reports the major number in AL and the minor in AH; 3.31 comes out as 3 * 256 + 31 = 799.
  pc.dos().setVersion(3, 31);
  EXPECT_EQ(DosVersion(), 3 * 256 + 31);
}

}  // namespace
}  // namespace hv
