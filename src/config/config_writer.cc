#include "config/config_writer.h"

#include <cstdio>
#include <cstring>

#include "config/config_scanner.h"
#include "config/diskette_prompts.h"
#include "config/planner.h"
#include "config/report.h"
#include "config/run_state.h"
#include "doslib/console.h"
#include "doslib/file_handles.h"
#include "doslib/text_file.h"

namespace hv {
namespace {

// The first DOS with room for 25 buffers by default: 3.31.
constexpr uint16_t kManyBuffersVersion = 3 * 256 + 31;

// One rewrite of CONFIG.SYS: the two files and what a failure must undo.
class Rewrite {
 public:
  explicit Rewrite(bool modify) : modify_(modify) {}

  // 0 done, 1 failed and reported.
  int16_t Run();

 private:
  int16_t Fail(const char* what, const char* path);
  void Restore();
  bool Write(const char* data, size_t size);
  bool WriteHeader();
  bool InsertDriverLines(int16_t number);
  bool CopyLines();

  bool modify_;
  TextFile* oldFile_ = nullptr;
  TextFile* newFile_ = nullptr;
  bool created_ = false;
  bool endsWithLineFeed_ = true;  // the text written last ended a line
};

int16_t Rewrite::Fail(const char* what, const char* path) {
  Restore();
  ReportFailure(what, path);
  return 1;
}

// Back to the state before the question: no new file, the old one under
// its own name.
void Rewrite::Restore() {
  RunState& s = State();
  TextClose(newFile_);
  newFile_ = nullptr;
  if (created_) FileDelete(s.configPath);
  TextClose(oldFile_);
  oldFile_ = nullptr;
  if (modify_) FileRename(s.backupPath, s.configPath);
}

bool Rewrite::Write(const char* data, size_t size) {
  if (size > 0) endsWithLineFeed_ = data[size - 1] == '\n';
  return TextWrite(newFile_, data, size);
}

bool Rewrite::WriteHeader() {
  RunState& s = State();
  if (s.buffersSeen != 0 && s.filesSeen != 0) return true;
  char header[32] = "";
  if (s.buffersSeen == 0) {
    std::snprintf(header, sizeof header, "BUFFERS=%-2d\n", DosVersion() >= kManyBuffersVersion ? 25 : 8);
  }
  if (s.filesSeen == 0) std::strcat(header, "FILES=30\n");
  return Write(header, std::strlen(header));
}

bool Rewrite::InsertDriverLines(int16_t number) {
  RunState& s = State();
  while (LineRef* entry = FindByKey(s.requiredDrivers, s.requiredCount, number)) {
    char line[32];
    // A line split by the insertion (no line feed yet) is ended first.
    std::snprintf(line, sizeof line, endsWithLineFeed_ ? "%s%s\n" : "\n%s%s\n", "DEVICE=", entry->text);
    if (!Write(line, std::strlen(line))) return false;
    entry->lineKey = 0;
  }
  return true;
}

bool Rewrite::CopyLines() {
  RunState& s = State();
  char line[kConfigLineMax + 1];
  for (int16_t number = 1;; ++number) {
    if (!InsertDriverLines(number)) return false;
    const size_t count = oldFile_ == nullptr ? 0 : TextReadLine(oldFile_, line, kConfigLineMax);
    if (count == 0) return true;
    if (FindByKey(s.deviceTable, s.deviceCount, int16_t(-number)) != nullptr && !Write("REM ", 4)) return false;
    if (!Write(line, count)) return false;
  }
}

int16_t Rewrite::Run() {
  RunState& s = State();
  if (modify_) {
    FileDelete(s.backupPath);
    if (FileRename(s.configPath, s.backupPath) != 0) {
      modify_ = false;  // nothing to put back
      return Fail("Access denied", s.configPath);
    }
    oldFile_ = TextOpenRead(s.backupPath);
    if (oldFile_ == nullptr) return Fail("Error opening", s.backupPath);
  }
  newFile_ = TextCreate(s.configPath);
  if (newFile_ == nullptr) return Fail("Error creating", s.configPath);
  created_ = true;
  if (!WriteHeader() || !CopyLines()) return Fail("Error writing", s.configPath);
  if (oldFile_ != nullptr && (!TextAtEnd(oldFile_) || TextFailed(oldFile_))) {
    return Fail("Error reading", s.configPath);
  }
  TextClose(oldFile_);
  oldFile_ = nullptr;
  const bool closed = TextClose(newFile_);
  newFile_ = nullptr;
  if (!closed) return Fail("Error writing", s.configPath);
  return 0;
}

}  // namespace

int16_t WriteConfigSys() {
  RunState& s = State();
  // A file the scan did not find is created, and a create never empties a
  // file that is there after all: it fails and reports.
  const bool modify = s.configSeen != 0;
  const char* question = FormatMessage("\n%s %s", modify ? "Ready to modify" : "Ready to create", s.configPath);
  const int answer = AskYesNo(question, nullptr);
  if (answer != 1) return int16_t(answer);
  Report("\r%s\r%s %s... ", kBlankLine, modify ? "Modifying" : "Creating", s.configPath);
  Rewrite rewrite(modify);
  if (rewrite.Run() != 0) return 1;
  PrintMessage("done");
  s.exitStatus = 1;
  return 0;
}

void RecordInstalledStamps() {
  RunState& s = State();
  for (DriverFileStamp& stamp : s.driverFileInfo) {
    char path[kRootPathSize];
    // A path that does not fit is a file that is not there.
    if (std::snprintf(path, sizeof path, "%s%s", s.rootPath, stamp.name) >= int(sizeof path)) continue;
    const int16_t handle = FileOpen(path, 1, 0);
    if (handle < 1) continue;
    stamp.date = uint16_t(FileDate(handle, 0));
    stamp.time = uint16_t(FileTime(handle, 0));
    FileClose(handle);
  }
}

int16_t ConfigStage() {
  RunState& s = State();
  PlanPlacement();
  int16_t status = 0;
  if (ConfigNeedsChange() == 1) {
    status = WriteConfigSys();
  } else {
    Report("\n%s %s", s.configPath, "is OK");
  }
  RecordInstalledStamps();
  if (TargetIsProgramDiskette() && PromptProductDiskette() == -1) status = -1;
  return status;
}

}  // namespace hv
