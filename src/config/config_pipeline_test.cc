// The precedence list, the scan, the plan and the rewrite of CONFIG.SYS,
// run as the run sequence runs them, on a drive in memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "config/config_scanner.h"
#include "config/config_writer.h"
#include "config/precedence_list.h"
#include "config/run_state.h"
#include "doslib/console.h"
#include "doslib/file_handles.h"
#include "runctl/run_sequence.h"
#include "support/program_drive.h"

namespace hv {
namespace {

// After an answer the console returns the cursor, writes these 78 spaces and returns again, so the
// prompt line is blanked before the progress text appears.
const std::string kBlanks(78, ' ');
const std::string kWorkedExample =
    "FILES=20\r\nDEVICE=C:\\DOS\\HIMEM.SYS\r\nDEVICE=C:\\HVDRVR.BIN\r\nDEVICE=C:\\DOS\\EMM386.EXE\r\n"
    "DEVICE=C:\\MOUSE.SYS\r\n";
// The stage's output for kWorkedExample with kHimemAndEmm as the list: BUFFERS=25 goes on top
// because the input has no BUFFERS line, FILES=20 is kept, the root copy of the driver is remarked
// with REM, and the new DEVICE=HVDRVR.BIN lands right after EMM386.EXE, the last listed name found
// in the file.
const std::string kWorkedResult =
    "BUFFERS=25\r\nFILES=20\r\nDEVICE=C:\\DOS\\HIMEM.SYS\r\nREM DEVICE=C:\\HVDRVR.BIN\r\n"
    "DEVICE=C:\\DOS\\EMM386.EXE\r\nDEVICE=HVDRVR.BIN\r\nDEVICE=C:\\MOUSE.SYS\r\n";
// A precedence list naming the two drivers that must load before the driver; it is what puts the
// insertion after EMM386.EXE in the worked example.
const std::string kHimemAndEmm = "HIMEM.SYS\r\nEMM386.EXE\r\n";

// Expected console for a modify run; the typed answer is echoed after the prompt, as "Y" or "N".
std::string Modifying(const std::string& answer) {
  return "\nReady to modify C:\\CONFIG.SYS? (Y/N) " + answer + "\r" + kBlanks + "\rModifying C:\\CONFIG.SYS... ";
}
// The create prompt is always shown answered with Y, since every case that reaches it types y.
std::string Creating() {
  return "\nReady to create C:\\CONFIG.SYS? (Y/N) Y\r" + kBlanks + "\rCreating C:\\CONFIG.SYS... ";
}

// Runs the stages against a ProgramDrive and sets the run's required drivers; requiredCount is
// zeroed first so a fixture never inherits entries left in State() by an earlier test.
class PipelineFixture {
 public:
  // With needed false the required list stays empty, which is how the cases get a created file
  // without a DEVICE line and a remarked driver line.
  explicit PipelineFixture(bool needed = true) {
    State().requiredCount = 0;
    if (needed) {
      State().requiredDrivers[State().requiredCount++] = LineRef{nullptr, kDriverFileName, 0};
      State().requiredDrivers[State().requiredCount++] = LineRef{nullptr, kOverlayFileName, 0};
    }
  }
  // The run's own stages from the precedence list to the CONFIG.SYS stage,
  // in the run's order; the first nonzero status ends the run.
  int Run() {
    const auto stages = StageOrder();
    // The stages are taken from StageOrder() itself, so a change in the run's order is what these
    // tests exercise, not a copy of it.
    const auto first = std::find(stages.begin(), stages.end(), ReadPrecedenceList);
    auto end = std::find(first, stages.end(), ConfigStage);
    EXPECT_NE(end, stages.end()) << "the precedence list comes before the CONFIG.SYS stage";
    // Moves end one past ConfigStage so that stage runs too.
    if (end != stages.end()) ++end;
    for (auto stage = first; stage != end; ++stage) {
      // The first nonzero status stops the loop, so later stages never run; EscEndsTheRun relies
      // on this to get -1 with the file untouched.
      if (const int16_t status = (*stage)(); status != 0) return Finish(status);
    }
    return Finish(0);
  }
  // Flushes the console so pc.output() holds everything written before it is compared; the status
  // passes through unchanged so a single stage call can be wrapped.
  int Finish(int status) {
    FlushConsole();
    return status;
  }
  test::ProgramDrive pc;
};

// The cases fill these fields by position in this order, so moving a field changes the meaning of
// every case below.
struct StageCase {
  const char* name;
  // When this is empty, the fixture never puts a CONFIG.SYS on the drive.
  std::optional<std::string> config;  // none: no CONFIG.SYS
  // An empty list means no HVPREP.QTX is put at all.
  std::string list;
  int status;
  std::optional<std::string> result;  // CONFIG.SYS afterwards
  std::string console;
  bool backedUp = false;  // CONFIG.BAK holds the old file
  std::string keys = "y";
  bool needed = true;
  bool unconditional = false;
  uint8_t dosMajor = 6, dosMinor = 0;
};

// Lets gtest print a case by its name instead of dumping its bytes.
void PrintTo(const StageCase& c, std::ostream* os) { *os << c.name; }

class ConfigStageTest : public ::testing::TestWithParam<StageCase> {};

TEST_P(ConfigStageTest, WritesBytesAndTextsAndStatus) {
  const StageCase& c = GetParam();
  PipelineFixture run(c.needed);
  // Set before the run, because the created BUFFERS count depends on the version: 3.30 gets 8,
  // 3.31 gets 25.
  run.pc.dos().setVersion(c.dosMajor, c.dosMinor);
  run.pc.keys(c.keys);
  State().options.unconditional = c.unconditional;
  if (c.config) run.pc.put("CONFIG.SYS", *c.config);
  if (!c.list.empty()) run.pc.put("HVPREP.QTX", c.list);
  EXPECT_EQ(run.Run(), c.status);
  EXPECT_EQ(run.pc.output(), c.console);
  // ASSERT rather than EXPECT, because the following get() would read a file that is not there.
  ASSERT_EQ(run.pc.has("CONFIG.SYS"), c.result.has_value());
  if (c.result) {
    EXPECT_EQ(run.pc.get("CONFIG.SYS"), *c.result);
  }
  EXPECT_EQ(run.pc.has("CONFIG.BAK"), c.backedUp);
  if (c.backedUp) {
    EXPECT_EQ(run.pc.get("CONFIG.BAK"), *c.config);
  }
  // The file counts as written only when the stage succeeded and the console ends in "done". For
  // "is OK", an N answer or Esc the exit status must stay 0.
  const bool written = c.status == 0 && c.console.ends_with("done");
  EXPECT_EQ(State().exitStatus, written ? 1 : 0);
  // After a write, every required driver's lineKey is back to 0.
  for (uint16_t i = 0; i < State().requiredCount && written; ++i) EXPECT_EQ(State().requiredDrivers[i].lineKey, 0);
}

// The prefix is 27 characters, so the line is exactly 300 bytes long.
const std::string kLong300 = "DEVICE=C:\\DOS\\HIMEM.SYS /X:" + std::string(300 - 27, 'A');
// Holds both FILES and BUFFERS, so the stage adds neither.
const std::string kFilesAndBuffers = "FILES=30\r\nBUFFERS=20\r\n";

// Notable cases. In LongLineSplitByTheInsertion the 300-byte HIMEM line matches on its first 255
// bytes, and the insertion falls between those and the remaining 45. CtrlZEndsTheOldText drops
// everything after 0x1A. In Dos330Has8Buffers the created line is "BUFFERS=8 ", padded to the
// width of "25". UnconditionalAnswersYesAndReinserts answers without keys, then inserts and
// remarks again even though the file was already right.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigStageTest,
    ::testing::Values(
        StageCase{"WorkedExample", kWorkedExample, kHimemAndEmm, 0, kWorkedResult, Modifying("Y") + "done", true},
        StageCase{"SecondRunIsOk", kWorkedResult, kHimemAndEmm, 0, kWorkedResult, "\nC:\\CONFIG.SYS is OK"},
        StageCase{"MissingFinalLineFeedWithInsertionAfterIt", kFilesAndBuffers + "DEVICE=C:\\DOS\\HIMEM.SYS",
                  "HIMEM.SYS\r\n", 0, kFilesAndBuffers + "DEVICE=C:\\DOS\\HIMEM.SYS\r\nDEVICE=HVDRVR.BIN\r\n",
                  Modifying("Y") + "done", true},
        StageCase{"MissingFinalLineFeedWithoutInsertionAfterIt", "DEVICE=C:\\X.SYS\r\nFILES=30", "", 0,
                  "BUFFERS=25\r\nDEVICE=HVDRVR.BIN\r\nDEVICE=C:\\X.SYS\r\nFILES=30", Modifying("Y") + "done", true},
        StageCase{"LongLineSplitByTheInsertion", kFilesAndBuffers + kLong300 + "\r\n", "HIMEM.SYS\n", 0,
                  kFilesAndBuffers + kLong300.substr(0, 255) + "\r\nDEVICE=HVDRVR.BIN\r\n" + kLong300.substr(255) +
                      "\r\n",
                  Modifying("Y") + "done", true},
        StageCase{"CtrlZEndsTheOldText", kFilesAndBuffers + "\x1A" "DEVICE=C:\\HVDRVR.BIN\r\n", "", 0,
                  "DEVICE=HVDRVR.BIN\r\n" + kFilesAndBuffers, Modifying("Y") + "done", true},
        StageCase{"LineFeedOnlyInput", "FILES=30\nBUFFERS=20\nDEVICE=C:\\DOS\\HIMEM.SYS\n", "HIMEM.SYS", 0,
                  kFilesAndBuffers + "DEVICE=C:\\DOS\\HIMEM.SYS\r\nDEVICE=HVDRVR.BIN\r\n", Modifying("Y") + "done",
                  true},
        StageCase{"CrCrLfKeepsOneCr", "FILES=30\r\r\nBUFFERS=20\r\n", "", 0,
                  "DEVICE=HVDRVR.BIN\r\nFILES=30\r\r\nBUFFERS=20\r\n", Modifying("Y") + "done", true},
        StageCase{"NulBytesAreCopied", std::string("FILES=30\r\nBUFFERS=2\0x\r\n", 23), "", 0,
                  std::string("DEVICE=HVDRVR.BIN\r\nFILES=30\r\nBUFFERS=2\0x\r\n", 42), Modifying("Y") + "done", true},
        StageCase{"DeviceHighAndSpacedForms",
                  kFilesAndBuffers + "   device = c:\\dos\\himem.sys\r\nDEVICEHIGH /L:1 C:\\HV\\HVDRVR.BIN\r\n"
                                     "  devicehigh=c:\\hvdrvr.bin\r\n",
                  "HIMEM.SYS\r\n", 0,
                  kFilesAndBuffers + "   device = c:\\dos\\himem.sys\r\nDEVICEHIGH /L:1 C:\\HV\\HVDRVR.BIN\r\n"
                                     "REM   devicehigh=c:\\hvdrvr.bin\r\n",
                  Modifying("Y") + "done", true},
        StageCase{"MenuPutsTheDriverOnTop",
                  "[menu]\r\nmenuitem=A\r\n[A]\r\nDEVICE=C:\\HVDRVR.BIN\r\n" + kFilesAndBuffers, "", 0,
                  "DEVICE=HVDRVR.BIN\r\n[menu]\r\nmenuitem=A\r\n[A]\r\nREM DEVICE=C:\\HVDRVR.BIN\r\n" +
                      kFilesAndBuffers,
                  Modifying("Y") + "done", true},
        StageCase{"HighFormsOfBuffersAndFilesCount", "BUFFERSHIGH=30\r\nFILESHIGH=40\r\nDEVICE=HVDRVR.BIN\r\n", "",
                  0, "BUFFERSHIGH=30\r\nFILESHIGH=40\r\nDEVICE=HVDRVR.BIN\r\n", "\nC:\\CONFIG.SYS is OK"},
        StageCase{"Create", std::nullopt, "", 0, "BUFFERS=25\r\nFILES=30\r\nDEVICE=HVDRVR.BIN\r\n", Creating() + "done"},
        StageCase{"CreateWithoutDriver", std::nullopt, "", 0, "BUFFERS=25\r\nFILES=30\r\n", Creating() + "done",
                  false, "y", false},
        StageCase{"Dos330Has8Buffers", std::nullopt, "", 0, "BUFFERS=8 \r\nFILES=30\r\nDEVICE=HVDRVR.BIN\r\n",
                  Creating() + "done", false, "y", true, false, 3, 30},
        StageCase{"Dos331Has25Buffers", std::nullopt, "", 0, "BUFFERS=25\r\nFILES=30\r\nDEVICE=HVDRVR.BIN\r\n",
                  Creating() + "done", false, "y", true, false, 3, 31},
        StageCase{"NoChangesNothing", kWorkedExample, kHimemAndEmm, 0, kWorkedExample,
                  "\nReady to modify C:\\CONFIG.SYS? (Y/N) N", false, "n"},
        StageCase{"EscEndsTheRun", kWorkedExample, kHimemAndEmm, -1, kWorkedExample,
                  "\nReady to modify C:\\CONFIG.SYS? (Y/N)", false, "esc"},
        StageCase{"UnconditionalAnswersYesAndReinserts", kWorkedResult, kHimemAndEmm, 0,
                  "BUFFERS=25\r\nFILES=20\r\nDEVICE=C:\\DOS\\HIMEM.SYS\r\nREM DEVICE=C:\\HVDRVR.BIN\r\n"
                  "DEVICE=C:\\DOS\\EMM386.EXE\r\nDEVICE=HVDRVR.BIN\r\nREM DEVICE=HVDRVR.BIN\r\nDEVICE=C:\\MOUSE.SYS\r\n",
                  Modifying("Y") + "done", true, "", true, true},
        StageCase{"NotNeededRemarksTheDriver", kFilesAndBuffers + "DEVICE=C:\\HV\\HVDRVR.BIN\r\n", "", 0,
                  kFilesAndBuffers + "REM DEVICE=C:\\HV\\HVDRVR.BIN\r\n", Modifying("Y") + "done", true, "y",
                  false}),
    [](const ::testing::TestParamInfo<StageCase>& info) { return std::string(info.param.name); });

// Same fixture as the parameterized cases, with both required drivers.
class PipelineTest : public ::testing::Test {
 protected:
  PipelineFixture run;
};

TEST_F(PipelineTest, StaleBackupIsReplaced) {
  run.pc.put("CONFIG.SYS", kWorkedExample);
  // An older CONFIG.BAK must end up holding the CONFIG.SYS from just before the rewrite.
  run.pc.put("CONFIG.BAK", "older");
  run.pc.put("HVPREP.QTX", kHimemAndEmm);
  run.pc.keys("y");
  EXPECT_EQ(run.Run(), 0);
  EXPECT_EQ(run.pc.get("CONFIG.BAK"), kWorkedExample);
  EXPECT_EQ(run.pc.get("CONFIG.SYS"), kWorkedResult);
}

TEST_F(PipelineTest, HiddenConfigSysIsNeverEmptied) {
  run.pc.put("CONFIG.SYS", kWorkedExample);
  // 0x02 is the DOS hidden attribute; the scan treats a hidden CONFIG.SYS as absent, so the stage
  // tries to create one.
  ASSERT_EQ(FileSetAttributes("C:\\CONFIG.SYS", 0x02), 0);
  run.pc.keys("y");
  EXPECT_EQ(run.Run(), 1);
  EXPECT_EQ(run.pc.output(), Creating() + "\n\nError creating C:\\CONFIG.SYS");
  EXPECT_EQ(run.pc.get("CONFIG.SYS"), kWorkedExample);
  // The creation fails and leaves only the original file: no backup, no partial file.
  EXPECT_EQ(run.pc.files().size(), 1u);
}

// A search for CONFIG.SYS that fails in the scan but not later must not
// rewrite the file from a plan that never saw its lines.
TEST_F(PipelineTest, ConfigSysTheScanCouldNotFindIsLeftAlone) {
  run.pc.put("CONFIG.SYS", kWorkedExample);
  run.pc.put("HVPREP.QTX", kHimemAndEmm);
  run.pc.keys("y");
  // The list is read first so that its DOS calls are already counted when the fault index is taken
  // below.
  ASSERT_EQ(ReadPrecedenceList(), 0);
  // The scan's calls: set the transfer address, then search.
  run.pc.dos().faults().plant(
      {run.pc.dos().faults().calls() + 2, machine::Fault::Kind::kError, machine::DosError::kAccessDenied});
  ASSERT_EQ(ScanConfigSys(), 0);
  // ConfigStage finds the file the scan missed, tries to create it and fails, so the plan's empty
  // view of the file is never written over the real one.
  EXPECT_EQ(run.Finish(ConfigStage()), 1);
  EXPECT_EQ(run.pc.output(), Creating() + "\n\nError creating C:\\CONFIG.SYS");
  auto files = run.pc.files();
  // HVPREP.QTX was put by the test itself, so it is dropped before the drive is compared.
  files.erase("HVPREP.QTX");
  EXPECT_EQ(files, (std::map<std::string, std::string>{{"CONFIG.SYS", kWorkedExample}}));
}

// The copies in the driver directory that the plan chose, not the root's.
TEST_F(PipelineTest, StampsComeFromTheDriverDirectory) {
  run.pc.put("CONFIG.SYS", kFilesAndBuffers + "DEVICE=C:\\HV\\HVDRVR.BIN\r\n");
  run.pc.makeDirectory("HV");
  run.pc.put("HV/HVDRVR.BIN", "driver");
  run.pc.put("TROVA.OVL", "root copy");
  EXPECT_EQ(run.Run(), 0);
  EXPECT_EQ(run.pc.output(), "\nC:\\CONFIG.SYS is OK");
  EXPECT_STREQ(State().rootPath, "C:\\HV\\");
  EXPECT_NE(State().driverFileInfo[1].date, 0);
  // Entry 0 stays all zero in date and time although a TROVA.OVL exists in the root: only the
  // chosen directory is consulted.
  EXPECT_EQ(State().driverFileInfo[0].date, 0);
  EXPECT_EQ(State().driverFileInfo[0].time, 0);
}

struct ListCase {
  const char* name;
  std::optional<std::string> file;
  int status;
  std::vector<std::string> names;
  std::string console;
};

void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }

class PrecedenceListTest : public ::testing::TestWithParam<ListCase> {};

// Builds n list lines N0.SYS, N1.SYS, and so on, each ending in CRLF; NameList gives the names the
// reader should keep from them.
std::string Names(int n) {
  std::string list;
  for (int i = 0; i < n; ++i) list += "N" + std::to_string(i) + ".SYS\r\n";
  return list;
}
std::vector<std::string> NameList(int n) {
  std::vector<std::string> names;
  for (int i = 0; i < n; ++i) names.push_back("N" + std::to_string(i) + ".SYS");
  return names;
}

TEST_P(PrecedenceListTest, ReadsNames) {
  const ListCase& c = GetParam();
  PipelineFixture run;
  if (c.file) run.pc.put("HVPREP.QTX", *c.file);
  EXPECT_EQ(run.Finish(ReadPrecedenceList()), c.status);
  std::vector<std::string> names;
  for (uint16_t i = 0; i < State().precedenceCount; ++i) {
    names.push_back(State().precedenceList[i].text);
    // List entries come from the list, not from CONFIG.SYS, so none of them has a path or a line
    // key.
    EXPECT_EQ(State().precedenceList[i].pathText, nullptr);
    EXPECT_EQ(State().precedenceList[i].lineKey, 0);
  }
  // Names are compared only on success; on failure just the console text is checked.
  if (c.status == 0) {
    EXPECT_EQ(names, c.names);
  }
  EXPECT_EQ(run.pc.output(), c.console);
}

// LongLineReadInParts shows the reader takes a long line in parts of 131 characters, each part
// becoming a name: 200 X's give 131 and 69. Thirty names fit, and the 31st fails the read with a
// message.
INSTANTIATE_TEST_SUITE_P(
    Cases, PrecedenceListTest,
    ::testing::Values(
        ListCase{"NoFile", std::nullopt, 0, {}, ""},
        ListCase{"EmptyFile", "", 0, {}, ""},
        ListCase{"CommentsAndEmptyLinesAreSkipped", "# list\r\n   # indented\r\n\r\n \t \r\nHIMEM.SYS\r\n", 0,
                 {"HIMEM.SYS"}, ""},
        ListCase{"FirstWordWithRemarksAndCaseKept", "  HIMEM.SYS   the memory manager\r\nemm386.exe", 0,
                 {"HIMEM.SYS", "emm386.exe"}, ""},
        ListCase{"LongLineReadInParts", std::string(200, 'X') + "\r\n", 0,
                 {std::string(131, 'X'), std::string(69, 'X')}, ""},
        ListCase{"ThirtyNames", Names(30), 0, NameList(30), ""},
        ListCase{"ThirtyNamesLastWithoutLineFeed", Names(29) + "LAST", 0,
                 [] {
                   // Twenty-nine full lines plus a last name with no line feed, which must still
                   // count.
                   auto names = NameList(29);
                   names.push_back("LAST");
                   return names;
                 }(),
                 ""},
        ListCase{"ThirtyOneNames", Names(31), 1, {}, "\n\nToo many names in HVPREP.QTX"}),
    [](const ::testing::TestParamInfo<ListCase>& info) { return std::string(info.param.name); });

class ScannerTest : public ::testing::Test {
 protected:
  // Runs the scan alone, without the precedence list or the other stages.
  int Scan(const std::string& config) {
    run.pc.put("CONFIG.SYS", config);
    return run.Finish(ScanConfigSys());
  }
  PipelineFixture run;
};

TEST_F(ScannerTest, RecordsDeviceLinesPathsMenuBuffersAndFiles) {
  ASSERT_EQ(Scan("rem device=c:\\hvdrvr.bin\r\n   device = c:\\dev\\x.sys\r\nDEVICE=HVDRVR.BIN\r\n"
                 "DEVICE=C:\\HVDRVR.BIN\r\nDEVICEHIGH /L:1 C:\\HV\\HVDRVR.BIN\r\n[COMMON]\r\n[menu]\r\n[MENU]\r\n"
                 "DEVICE=C:\\OTHER.SYS /P:D:\\HVDRVR.BIN\r\nFILESHIGH=3\r\nBUFFERSHIGH=4\r\n=HVDRVR.BIN x"),
            0);
  const RunState& s = State();
  struct Expected {
    const char* text;
    const char* pathText;
    int16_t key;
  };
  // pathText is the word holding HVDRVR.BIN, up to the name. For the DEVICEHIGH line that gives
  // "C:\HV\", and for the OTHER.SYS line "/P:D:\". A name with no directory, or a line without the
  // driver, gets nullptr.
  const Expected expected[] = {{"DEVICE = C:\\DEV\\X.SYS\n", nullptr, 2},
                               {"DEVICE=HVDRVR.BIN\n", nullptr, 3},
                               {"DEVICE=C:\\HVDRVR.BIN\n", "C:\\", 4},
                               {"DEVICEHIGH /L:1 C:\\HV\\HVDRVR.BIN\n", "C:\\HV\\", 5},
                               {"DEVICE=C:\\OTHER.SYS /P:D:\\HVDRVR.BIN\n", "/P:D:\\", 9}};
  ASSERT_EQ(s.deviceCount, std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    EXPECT_STREQ(s.deviceTable[i].text, expected[i].text);
    if (expected[i].pathText == nullptr) {
      EXPECT_EQ(s.deviceTable[i].pathText, nullptr);
    } else {
      EXPECT_STREQ(s.deviceTable[i].pathText, expected[i].pathText);
    }
    EXPECT_EQ(s.deviceTable[i].lineKey, expected[i].key);
  }
  // The first [menu] line, the seventh, is kept; [MENU] on the eighth does not replace it, and
  // [COMMON] does not count.
  EXPECT_EQ(s.menuBlockSeen, 7);
  // FILESHIGH and BUFFERSHIGH count as FILES and BUFFERS lines.
  EXPECT_EQ(s.buffersSeen, 1);
  EXPECT_EQ(s.filesSeen, 1);
  EXPECT_EQ(run.pc.output(), "");
}

TEST_F(ScannerTest, LastLineWithoutLineFeedAndLongLinesCountAsRead) {
  // The 300-byte line takes two line numbers, so the next line gets key 3. Its text has no "\n"
  // because the file ends without one.
  ASSERT_EQ(Scan(std::string(300, 'X') + "\r\nDEVICE=A.SYS"), 0);
  ASSERT_EQ(State().deviceCount, 1);
  EXPECT_STREQ(State().deviceTable[0].text, "DEVICE=A.SYS");
  EXPECT_EQ(State().deviceTable[0].lineKey, 3);
}

std::string DeviceLines(int n) {
  std::string lines;
  for (int i = 0; i < n; ++i) lines += "DEVICE=D" + std::to_string(i) + ".SYS\r\n";
  return lines;
}

TEST_F(ScannerTest, ThirtyDeviceLinesAreReadInFull) {
  EXPECT_EQ(Scan(DeviceLines(30) + "FILES=30\r\n"), 0);
  EXPECT_EQ(State().deviceCount, 30);
  EXPECT_EQ(State().filesSeen, 1);
}

TEST_F(ScannerTest, ThirtyFirstDeviceLineIsRefused) {
  // Thirty DEVICE lines fit; the 31st makes the scan fail with its own message.
  EXPECT_EQ(Scan(DeviceLines(31)), 1);
  EXPECT_EQ(run.pc.output(), "\n\nToo many DEVICE lines in C:\\CONFIG.SYS");
}

TEST_F(ScannerTest, SizeAndLineLimits) {
  struct Case {
    const char* name;
    std::string config;
    int status;
  };
  const Case cases[] = {
      {"LargestSize", std::string(65407 - 2, 'x') + "\r\n", 0},
      {"OneByteMore", std::string(65408 - 2, 'x') + "\r\n", 1},
      {"Lines32766", std::string(32766, '\n'), 0},
      {"Lines32767", std::string(32767, '\n'), 1},
      {"Line32767IsA31stDevice", std::string(32767 - 31, '\n') + DeviceLines(31), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture per case, so one case's scan results cannot leak into the next.
    PipelineFixture fresh;
    fresh.pc.put("CONFIG.SYS", c.config);
    EXPECT_EQ(fresh.Finish(ScanConfigSys()), c.status);
    EXPECT_EQ(fresh.pc.output(), c.status == 0 ? "" : "\n\nFile too large C:\\CONFIG.SYS");
  }
}

TEST_F(ScannerTest, HiddenOrMissingConfigSysCountsAsAbsent) {
  // With no CONFIG.SYS at all, the scan succeeds and records nothing.
  EXPECT_EQ(run.Finish(ScanConfigSys()), 0);
  run.pc.put("CONFIG.SYS", "DEVICE=X.SYS\r\nFILES=3\r\n");
  ASSERT_EQ(FileSetAttributes("C:\\CONFIG.SYS", 0x02), 0);
  EXPECT_EQ(run.Finish(ScanConfigSys()), 0);
  EXPECT_EQ(State().deviceCount, 0);
  EXPECT_EQ(State().filesSeen, 0);
}

// A file saved by another program between the directory search that sizes
// its text block and the reads: what outgrows the block is a failed read,
// never a store past the block's end; what still fits is read as it is.
struct GrowingCase {
  const char* name;
  const char* file;
  std::string searched;  // the file as the search sees it
  std::string read;      // the file from then on
  int status;
  std::string console;
  // Compared only when the read succeeded.
  uint16_t recorded = 0;  // names or DEVICE lines, when the file was read
};

void PrintTo(const GrowingCase& c, std::ostream* os) { *os << c.name; }

class GrowingFileTest : public ::testing::TestWithParam<GrowingCase> {};

std::string LongDeviceLines(int n) {
  std::string lines;
  // Each line is 223 bytes, so 30 lines come to 6690, far more than the 10-byte file the search
  // saw.
  for (int i = 0; i < n; ++i) lines += "DEVICE=C:\\" + std::string(200, char('A' + i % 26)) + "\\HVDRVR.BIN\r\n";
  return lines;
}
std::string LongNames(int n) {
  std::string names;
  // Each name line is 122 bytes; even 3 of them outgrow the empty file's block.
  for (int i = 0; i < n; ++i) names += std::string(120, char('A' + i % 26)) + "\r\n";
  return names;
}

TEST_P(GrowingFileTest, TextThatOutgrowsItsBlockIsAFailedRead) {
  const GrowingCase& c = GetParam();
  PipelineFixture run;
  run.pc.put(c.file, c.searched);
  // The drive swaps in the read content after the directory search, so the block sized from the
  // searched content is too small when the new text is larger.
  run.pc.rewriteAfterSearch(c.file, c.read);
  // The file name picks which reader runs: the list reader or the CONFIG.SYS scan.
  const bool list = std::string(c.file) == kListFileName;
  EXPECT_EQ(run.Finish(list ? ReadPrecedenceList() : ScanConfigSys()), c.status);
  EXPECT_EQ(run.pc.output(), c.console);
  if (c.status == 0) {
    EXPECT_EQ(list ? State().precedenceCount : State().deviceCount, c.recorded);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, GrowingFileTest,
    ::testing::Values(
        GrowingCase{"ConfigSysOutgrowsItsBlock", "CONFIG.SYS", "FILES=30\r\n", LongDeviceLines(30), 1,
                    "\n\nError reading C:\\CONFIG.SYS"},
        GrowingCase{"EmptyConfigSysOutgrowsItsBlock", "CONFIG.SYS", "", LongDeviceLines(2), 1,
                    "\n\nError reading C:\\CONFIG.SYS"},
        GrowingCase{"ConfigSysGrowsWithinItsBlock", "CONFIG.SYS", "FILES=30\r\n",
                    "FILES=30\r\nDEVICE=C:\\HV\\HVDRVR.BIN\r\n", 0, "", 1},
        GrowingCase{"ListOutgrowsItsBlock", "HVPREP.QTX", "HIMEM.SYS\r\n", LongNames(30), 1,
                    "\n\nError reading HVPREP.QTX"},
        GrowingCase{"EmptyListOutgrowsItsBlock", "HVPREP.QTX", "", LongNames(3), 1, "\n\nError reading HVPREP.QTX"},
        GrowingCase{"ListGrowsWithinItsBlock", "HVPREP.QTX", "HIMEM.SYS\r\n", "HIMEM.SYS\r\nEMM386.EXE\r\n", 0, "",
                    2}),
    [](const ::testing::TestParamInfo<GrowingCase>& info) { return std::string(info.param.name); });

// Every DOS call of the stage, failed in turn: the stage either finishes
// the new file or reports and puts the old file back byte for byte, with
// no partial file left behind.
struct SweepCase {
  const char* name;
  std::optional<std::string> config;
  machine::Fault::Kind kind;
};

void PrintTo(const SweepCase& c, std::ostream* os) { *os << c.name; }

class FailureSweepTest : public ::testing::TestWithParam<SweepCase> {};

TEST_P(FailureSweepTest, OldFileBackOrNewFileComplete) {
  const SweepCase& c = GetParam();
  // Without an old file the stage creates this three-line file; with one, it produces the worked
  // result.
  const std::string expected = c.config ? kWorkedResult : "BUFFERS=25\r\nFILES=30\r\nDEVICE=HVDRVR.BIN\r\n";
  // A clean run first counts the DOS calls the stage makes, so the sweep below knows how many
  // calls it can fail.
  uint64_t stageCalls = 0;
  {
    PipelineFixture clean;
    if (c.config) clean.pc.put("CONFIG.SYS", *c.config);
    clean.pc.put("HVPREP.QTX", kHimemAndEmm);
    clean.pc.keys("y");
    ASSERT_EQ(ReadPrecedenceList(), 0);
    ASSERT_EQ(ScanConfigSys(), 0);
    const uint64_t before = clean.pc.dos().faults().calls();
    ASSERT_EQ(ConfigStage(), 0);
    stageCalls = clean.pc.dos().faults().calls() - before;
  }
  std::set<std::string> failures;
  // Fails each of the stage's calls once, each in a fresh fixture, with the count taken after the
  // scan.
  for (uint64_t call = 1; call <= stageCalls; ++call) {
    SCOPED_TRACE(call);
    PipelineFixture run;
    if (c.config) run.pc.put("CONFIG.SYS", *c.config);
    run.pc.put("HVPREP.QTX", kHimemAndEmm);
    run.pc.keys("y");
    ASSERT_EQ(ReadPrecedenceList(), 0);
    ASSERT_EQ(ScanConfigSys(), 0);
    run.pc.dos().faults().plant({run.pc.dos().faults().calls() + call, c.kind, machine::DosError::kAccessDenied});
    const int status = run.Finish(ConfigStage());
    auto files = run.pc.files();
    files.erase("HVPREP.QTX");
    if (status == 0) {
      // A fault the stage got past must still leave the complete new file.
      EXPECT_EQ(files["CONFIG.SYS"], expected);
      continue;
    }
    EXPECT_EQ(status, 1);
    const std::string& out = run.pc.output();
    // Cuts the message between the last blank line and " C:\", so "\n\nError writing
    // C:\CONFIG.SYS" gives "Error writing".
    const size_t at = out.rfind("\n\n");
    ASSERT_NE(at, std::string::npos) << out;
    failures.insert(out.substr(at + 2, out.find(" C:\\", at) - at - 2));
    if (c.config) {
      // The drive must hold exactly the old CONFIG.SYS: no backup, no temporary, no half-written
      // file.
      EXPECT_EQ(files, (std::map<std::string, std::string>{{"CONFIG.SYS", *c.config}})) << out;
    } else {
      EXPECT_TRUE(files.empty()) << out;
    }
  }
  // Set equality: across the sweep every one of these messages must appear, and no other.
  const std::set<std::string> modifyFailures = {"Access denied", "Error opening", "Error creating", "Error writing",
                                                "Error reading"};
  // Only writes can come up short, so a short-write sweep can only end in "Error writing".
  if (c.kind == machine::Fault::Kind::kShortWrite) {
    EXPECT_EQ(failures, std::set<std::string>{"Error writing"});
  } else if (c.config) {
    EXPECT_EQ(failures, modifyFailures);
  } else {
    EXPECT_EQ(failures, (std::set<std::string>{"Error creating", "Error writing"}));
  }
}

// Modify sweeps plain errors, not-ready errors and short writes; Create sweeps plain errors with
// no old file.
INSTANTIATE_TEST_SUITE_P(Cases, FailureSweepTest,
                         ::testing::Values(SweepCase{"Modify", kWorkedExample, machine::Fault::Kind::kError},
                                           SweepCase{"ModifyNotReady", kWorkedExample,
                                                     machine::Fault::Kind::kNotReady},
                                           SweepCase{"ModifyShortWrite", kWorkedExample,
                                                     machine::Fault::Kind::kShortWrite},
                                           SweepCase{"Create", std::nullopt, machine::Fault::Kind::kError}),
                         [](const ::testing::TestParamInfo<SweepCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hv
