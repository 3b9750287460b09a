/*
 * Table tests for the CONFIG.SYS planner. Each PlanCase fills the shared run state with precedence
 * names, numbered DEVICE lines and, when needed, the driver and overlay entries of
 * RequiredDrivers. It then runs PlanPlacement once and compares every DeviceTable key, the driver
 * entry's key and rootPath. A second table checks ConfigNeedsChange from the two seen flags and
 * one key of each kind, and a last test plans a menu file whose driver line is already on top.
 */
#include "config/planner.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "config/run_state.h"

namespace hv {
namespace {

struct DeviceLine {
  int16_t number;
  const char* text;
  const char* pathText;
};

struct PlanCase {
  const char* name;
  std::vector<DeviceLine> lines;
  // A positive key keeps the line's number, 0 copies the line as it is, and a negative key marks
  // the line for a remark.
  std::vector<int16_t> keys;  // expected DeviceTable keys after planning
  int16_t insertion;          // expected key of the driver's RequiredDrivers entry
  const char* rootPath = "C:\\";
  bool needed = true;
  bool unconditional = false;
  uint16_t menuLine = 0;
  std::vector<const char*> precedence = {"HIMEM.SYS", "EMM386.EXE"};
};

// gtest prints a parameter through PrintTo, so a failing case shows its name rather than its raw
// bytes.
void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.name; }

class PlannerTest : public ::testing::TestWithParam<PlanCase> {
 protected:
  // State() is shared by every test, so it is reset before and after each case to keep counts and
  // keys from leaking between them.
  void SetUp() override { ResetRunState(); }
  void TearDown() override { ResetRunState(); }
};

// The driver entry goes in first, so the test reads its key from requiredDrivers[0] and the
// overlay's from [1].
void Prepare(const PlanCase& c) {
  RunState& s = State();
  // The precedence names go in with no path and key 0; only their text is searched for in each
  // line.
  for (const char* name : c.precedence) s.precedenceList[s.precedenceCount++] = LineRef{nullptr, name, 0};
  for (const DeviceLine& line : c.lines) {
    s.deviceTable[s.deviceCount++] = LineRef{line.pathText, line.text, line.number};
  }
  if (c.needed) {
    s.requiredDrivers[s.requiredCount++] = LineRef{nullptr, kDriverFileName, 0};
    s.requiredDrivers[s.requiredCount++] = LineRef{nullptr, kOverlayFileName, 0};
  }
  s.options.unconditional = c.unconditional;
  s.menuBlockSeen = c.menuLine;
}

TEST_P(PlannerTest, SetsKeysInsertionLineAndDriverDirectory) {
  const PlanCase& c = GetParam();
  Prepare(c);
  PlanPlacement();
  RunState& s = State();
  std::vector<int16_t> keys;
  for (uint16_t i = 0; i < s.deviceCount; ++i) keys.push_back(s.deviceTable[i].lineKey);
  EXPECT_EQ(keys, c.keys);
  if (c.needed) {
    EXPECT_EQ(s.requiredDrivers[0].lineKey, c.insertion);
    EXPECT_EQ(s.requiredDrivers[1].lineKey, 0) << "the overlay's entry is never keyed";
  }
  EXPECT_STREQ(s.rootPath, c.rootPath);
}

const char kLongDriverLine[] =
    "DEVICE=D:\\AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"
    "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\\HVDRVR.BIN\n";
const char kLongPath[] =
    "D:\\AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"
    "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\\";
static_assert(sizeof kLongPath - 1 > kRootPathSize - 1);

INSTANTIATE_TEST_SUITE_P(
    Cases, PlannerTest,
    ::testing::Values(
        PlanCase{"NoConfigSys", {}, {}, 1},
        PlanCase{"AfterLastPrecedenceLine",
                 {{1, "DEVICE=C:\\DOS\\HIMEM.SYS\n", nullptr},
                  {2, "DEVICE=C:\\DOS\\EMM386.EXE\n", nullptr},
                  {3, "DEVICE=C:\\MOUSE.SYS\n", nullptr}},
                 {1, 2, 0}, 3},
        PlanCase{"DriverLineBeforePrecedenceLinesIsRemarked",
                 {{1, "DEVICE=C:\\HVDRVR.BIN\n", "C:\\"},
                  {2, "DEVICE=C:\\DOS\\HIMEM.SYS\n", nullptr},
                  {3, "DEVICE=C:\\DOS\\EMM386.EXE\n", nullptr},
                  {4, "DEVICE=C:\\MOUSE.SYS\n", nullptr}},
                 {-1, 2, 3, 0}, 4},
        PlanCase{"FirstDriverLineAfterPrecedenceStaysAndGivesItsDirectory",
                 {{1, "DEVICE=C:\\DOS\\HIMEM.SYS\n", nullptr},
                  {2, "DEVICE=C:\\HV\\HVDRVR.BIN\n", "C:\\HV\\"},
                  {3, "DEVICE=C:\\HVDRVR.BIN\n", "C:\\"}},
                 {1, 0, -3}, 0, "C:\\HV\\"},
        PlanCase{"UnconditionalRemarksEveryDriverLine",
                 {{1, "DEVICE=C:\\DOS\\HIMEM.SYS\n", nullptr},
                  {2, "DEVICE=C:\\HV\\HVDRVR.BIN\n", "C:\\HV\\"},
                  {3, "DEVICE=C:\\HVDRVR.BIN\n", "C:\\"}},
                 {1, -2, -3}, 2, "C:\\", true, true},
        PlanCase{"EmptyListKeepsFirstDriverLine",
                 {{1, "DEVICE=C:\\MOUSE.SYS\n", nullptr},
                  {2, "DEVICE=HVDRVR.BIN\n", nullptr},
                  {3, "DEVICE=C:\\X\\HVDRVR.BIN\n", "C:\\X\\"}},
                 {0, 0, -3}, 0, "C:\\", true, false, 0, {}},
        PlanCase{"LowerCaseOrAbsentNameHasNoEffect",
                 {{1, "DEVICE=C:\\DOS\\HIMEM.SYS\n", nullptr}, {2, "DEVICE=C:\\MOUSE.SYS\n", nullptr}},
                 {0, 0}, 1, "C:\\", true, false, 0, {"himem.sys", "ANSI.SYS"}},
        PlanCase{"DriverLineNamingPrecedenceDriverIsAPrecedenceLine",
                 {{1, "DEVICE=C:\\DOS\\HIMEM.SYS\n", nullptr},
                  {5, "DEVICE=C:\\HV\\HVDRVR.BIN /E:EMM386.EXE\n", "C:\\HV\\"}},
                 {1, 5}, 6},
        PlanCase{"OverlayLineIsAlwaysRemarked",
                 {{1, "DEVICE=C:\\DOS\\HIMEM.SYS\n", nullptr}, {2, "DEVICE=C:\\TROVA.OVL\n", nullptr}},
                 {1, -2}, 2},
        PlanCase{"MenuPutsDriverOnTopAndRemarksEveryDriverLine",
                 {{2, "DEVICE=C:\\DOS\\HIMEM.SYS\n", nullptr},
                  {3, "DEVICE=C:\\HV\\HVDRVR.BIN\n", "C:\\HV\\"}},
                 {2, -3}, 1, "C:\\", true, false, 1},
        PlanCase{"MenuIgnoresUnconditional",
                 {{4, "DEVICE=HVDRVR.BIN\n", nullptr}}, {-4}, 1, "C:\\", true, true, 7},
        PlanCase{"NotNeededRemarksAllAndTakesFirstDirectory",
                 {{1, "DEVICE=D:\\HV\\HVDRVR.BIN\n", "D:\\HV\\"}, {2, "DEVICE=C:\\HVDRVR.BIN\n", "C:\\"}},
                 {-1, -2}, 0, "D:\\HV\\", false},
        PlanCase{"NotNeededWithoutDriverLines",
                 {{1, "DEVICE=C:\\DOS\\HIMEM.SYS\n", nullptr}, {2, "DEVICE=C:\\MOUSE.SYS\n", nullptr}},
                 {1, 0}, 0, "C:\\", false},
        PlanCase{"FinishedFileNeedsNothingMore",
                 {{2, "DEVICE=C:\\DOS\\HIMEM.SYS\n", nullptr},
                  {3, "DEVICE=C:\\DOS\\EMM386.EXE\n", nullptr},
                  {4, "DEVICE=HVDRVR.BIN\n", nullptr},
                  {5, "DEVICE=C:\\MOUSE.SYS\n", nullptr}},
                 {2, 3, 0, 0}, 0},
        PlanCase{"RootRelativeDirectoryIsAppendedToTheRoot",
                 {{1, "DEVICE=\\HV\\HVDRVR.BIN\n", "\\HV\\"}}, {0}, 0, "C:\\HV\\"},
        PlanCase{"RelativeDirectoryIsAppendedToTheRoot",
                 {{1, "DEVICE=HV\\HVDRVR.BIN\n", "HV\\"}}, {0}, 0, "C:\\HV\\"},
        PlanCase{"DriveAloneBecomesTheDirectory",
                 {{1, "DEVICE=D:HVDRVR.BIN\n", "D:"}}, {0}, 0, "D:"},
        PlanCase{"DirectoryTooLongForRootPathLeavesItAlone",
                 {{1, kLongDriverLine, kLongPath}}, {0}, 0, "C:\\"}),
    [](const ::testing::TestParamInfo<PlanCase>& info) { return std::string(info.param.name); });

// A 0 in either seen flag means a change. deviceKey goes on the one DeviceTable line and driverKey
// on the driver's RequiredDrivers entry.
struct NeedsChangeCase {
  const char* name;
  uint16_t buffersSeen, filesSeen;
  int16_t deviceKey, driverKey;
  int16_t expected;
};

void PrintTo(const NeedsChangeCase& c, std::ostream* os) { *os << c.name; }

class NeedsChangeTest : public ::testing::TestWithParam<NeedsChangeCase> {
 protected:
  void TearDown() override { ResetRunState(); }
};

TEST_P(NeedsChangeTest, AnswersFromFlagsAndKeys) {
  const NeedsChangeCase& c = GetParam();
  ResetRunState();
  RunState& s = State();
  s.buffersSeen = c.buffersSeen;
  s.filesSeen = c.filesSeen;
  s.deviceTable[s.deviceCount++] = LineRef{nullptr, "DEVICE=X.SYS\n", c.deviceKey};
  s.requiredDrivers[s.requiredCount++] = LineRef{nullptr, kDriverFileName, c.driverKey};
  s.requiredDrivers[s.requiredCount++] = LineRef{nullptr, kOverlayFileName, 0};
  EXPECT_EQ(ConfigNeedsChange(), c.expected);
}

// A positive device key such as 3 is a line kept as it is. A -3 is a remark still to write, and
// driver key 4 is a line still to insert; each of these, like a missing flag, answers 1.
INSTANTIATE_TEST_SUITE_P(Cases, NeedsChangeTest,
                         ::testing::Values(NeedsChangeCase{"AllInPlace", 1, 1, 3, 0, 0},
                                           NeedsChangeCase{"NoBuffers", 0, 1, 0, 0, 1},
                                           NeedsChangeCase{"NoFiles", 1, 0, 0, 0, 1},
                                           NeedsChangeCase{"LineToRemark", 1, 1, -3, 0, 1},
                                           NeedsChangeCase{"LineToInsert", 1, 1, 0, 4, 1}),
                         [](const ::testing::TestParamInfo<NeedsChangeCase>& info) {
                           return std::string(info.param.name);
                         });

// A second plan of a file with menu blocks finds the line the first run put
// on top and remarks it again, so such a file always needs a change.
TEST(PlannerMenuTest, SecondRunWithMenuStillChanges) {
  // Reset here as well, since this test has no fixture to reset first.
  ResetRunState();
  RunState& s = State();
  s.buffersSeen = s.filesSeen = 1;
  s.menuBlockSeen = 2;
  s.deviceTable[s.deviceCount++] = LineRef{nullptr, "DEVICE=HVDRVR.BIN\n", 1};
  s.requiredDrivers[s.requiredCount++] = LineRef{nullptr, kDriverFileName, 0};
  PlanPlacement();
  // With no precedence list, the line naming the driver is negated from 1 to -1, and the menu
  // branch gives the driver entry key 1. ConfigNeedsChange then meets the negative key and returns
  // 1.
  EXPECT_EQ(s.deviceTable[0].lineKey, -1);
  EXPECT_EQ(s.requiredDrivers[0].lineKey, 1);
  EXPECT_EQ(ConfigNeedsChange(), 1);
  ResetRunState();
}

}  // namespace
}  // namespace hv
