#include "config/installer.h"

#include <cstdio>
#include <cstring>

#include "config/diskette_prompts.h"
#include "config/report.h"
#include "config/run_state.h"
#include "doslib/console.h"
#include "doslib/dos_memory.h"
#include "doslib/file_handles.h"

namespace hv {
namespace {

constexpr size_t kSourcePathSize = 83;
constexpr size_t kPathSize = 132;
constexpr uint16_t kArchive = 0x20;
constexpr uint16_t kArchiveReadOnly = 0x21;
const char kBackupExtension[] = ".BAK";

// A path in a fixed buffer. One that did not fit keeps a cut text for the
// messages and counts as a file that does not open.
struct FixedPath {
  char text[kPathSize] = "";
  bool fits = false;
};

bool Join(char* out, size_t size, const char* directory, const char* name) {
  return std::snprintf(out, size, "%s%s", directory, name) < int(size);
}

FixedPath TargetPath(const char* name) {
  FixedPath path;
  path.fits = Join(path.text, sizeof path.text, State().rootPath, name);
  return path;
}

// The target with the extension of its file name (not of a directory)
// replaced by .BAK.
FixedPath BackupPath(const FixedPath& target) {
  FixedPath path = target;
  char* nameStart = path.text;
  for (char* c = path.text; *c != '\0'; ++c) {
    if (*c == '\\' || *c == '/' || *c == ':') nameStart = c + 1;
  }
  char* dot = std::strchr(nameStart, '.');
  if (dot == nullptr) dot = nameStart + std::strlen(nameStart);
  const size_t room = sizeof path.text - size_t(dot - path.text);
  path.fits = target.fits && room > std::strlen(kBackupExtension);
  if (path.fits) std::strcpy(dot, kBackupExtension);
  return path;
}

int16_t SetAttributes(const FixedPath& path, uint16_t attributes) {
  return path.fits ? FileSetAttributes(path.text, attributes) : -1;
}
int16_t Delete(const FixedPath& path) { return path.fits ? FileDelete(path.text) : -1; }
int16_t Rename(const FixedPath& from, const FixedPath& to) {
  return from.fits && to.fits ? FileRename(from.text, to.text) : -1;
}

// Ends the line of the last diskette prompt, or starts a new one.
void StartStep() {
  if (TargetIsProgramDiskette()) {
    Report("\r%s", kBlankLine);
  } else {
    PrintMessage("\n");
  }
}

// The source read whole into a block of its own, with its time stamp.
struct SourceCopy {
  uint16_t date = 0;
  uint16_t time = 0;
  uint32_t size = 0;
  uint16_t block = kNoBlock;
};

// The copy block in paragraphs: enough for the whole 32-bit size, with only
// the low 16 bits of the count kept. A file too large for memory then asks
// for more than there is; from 1 MiB on, the count covers the size's
// remainder below a MiB, which still holds the low 16 bits of the size that
// the one read moves. In the last 16 bytes below each MiB it wraps to 0.
uint16_t CopyBlockParagraphs(uint32_t size) { return uint16_t((size >> 4) + 1); }

// 0 read, 1 failed and reported; the source is closed either way.
int16_t ReadSource(int16_t source, const char* name, SourceCopy& copy) {
  const int16_t date = FileDate(source, 0);
  const int16_t time = FileTime(source, 0);
  // A stamp or size that cannot be had is a source that cannot be read.
  if (date == -1 || time == -1 || FileSize(source, nullptr, &copy.size) != 0) {
    FileClose(source);
    Report("\n%s %s", "Error reading", name);
    return 1;
  }
  copy.date = uint16_t(date);
  copy.time = uint16_t(time);
  // A count wrapped to 0 is a block that holds nothing: no memory to be had.
  const uint16_t paragraphs = CopyBlockParagraphs(copy.size);
  copy.block = paragraphs == 0 ? kNoBlock : AllocBlock(paragraphs);
  if (copy.block == kNoBlock) {
    Report("\n%s", kInsufficientMemory);
    FileClose(source);
    return 1;
  }
  Report("\r%s\rCopying %s%s... reading... ", kBlankLine, State().programDir, name);
  // One read moves the whole file; only the low 16 bits of the size count,
  // and a count of FFFFh is the failure value.
  const int16_t count = FileRead(source, FarPtr{0, copy.block}, 1, uint16_t(copy.size));
  FileClose(source);
  if (count == -1 || uint16_t(count) != uint16_t(copy.size)) {
    FreeBlock(copy.block);
    Report("\n%s %s", "Error reading", name);
    return 1;
  }
  return 0;
}

// Puts the previous copy back after a failed create or write.
void RestorePrevious(const FixedPath& target, const FixedPath& backup) {
  Rename(backup, target);
  SetAttributes(target, kArchiveReadOnly);
}

// 0 written, 1 failed and reported with the previous copy back in place.
int16_t WriteTarget(const SourceCopy& copy, const FixedPath& target) {
  const FixedPath backup = BackupPath(target);
  // The previous copy goes aside; nothing there on a first installation.
  SetAttributes(backup, kArchive);
  Delete(backup);
  Rename(target, backup);
  SetAttributes(backup, kArchive);
  // Created only where nothing is left: when the previous copy could not go
  // aside, the create fails instead of emptying it.
  const int16_t handle = target.fits ? FileCreateNew(target.text, 1, kArchive) : -1;
  if (handle <= 0) {
    Report("\n%s %s", "Error creating", target.text);
    RestorePrevious(target, backup);
    return 1;
  }
  if (TargetIsProgramDiskette()) {
    Report("\r%s\nCopying %s... writing... ", kBlankLine, target.text);
  } else {
    PrintMessage("writing... ");
  }
  const int16_t count = FileWrite(handle, FarPtr{0, copy.block}, 1, uint16_t(copy.size));
  if (count == -1 || uint16_t(count) != copy.size) {
    FileClose(handle);
    Delete(target);
    Report("\n%s %s", "Error writing", target.text);
    RestorePrevious(target, backup);
    return 1;
  }
  FileDate(handle, copy.date);
  FileTime(handle, copy.time);
  FileClose(handle);
  SetAttributes(target, kArchiveReadOnly);
  PrintMessage("done");
  return 0;
}

}  // namespace

int16_t OpenDriverSource(const char* name) {
  RunState& s = State();
  char path[kSourcePathSize];
  bool prompted = false;
  for (;;) {
    const bool fits = Join(path, sizeof path, s.programDir, name);
    const int16_t handle = fits ? FileOpen(path, 1, 0) : -1;
    if (handle > 0) return handle;
    // A quiet prompt takes no key, so a quiet run tries the diskette once.
    if (prompted && s.options.quiet) break;
    if (PromptProductDiskette() == -1) break;
    prompted = true;
  }
  Report("\r%s\r%s %s", kBlankLine, "Bad or missing", path);
  return 0;
}

int16_t CopyDriverFile(const char* name) {
  RunState& s = State();
  StartStep();
  const int answer = AskYesNo("\nReady to copy ", name);
  if (answer != 1) return int16_t(answer);
  const int16_t source = OpenDriverSource(name);
  if (source == 0) return 1;
  SourceCopy copy;
  if (ReadSource(source, name, copy) != 0) return 1;
  if (TargetIsProgramDiskette() && PromptBootDiskette() == -1) {
    FreeBlock(copy.block);
    return -1;
  }
  s.exitStatus = 1;
  const int16_t result = WriteTarget(copy, TargetPath(name));
  FreeBlock(copy.block);
  if (TargetIsProgramDiskette() && PromptProductDiskette() == -1) return -1;
  return result;
}

int16_t RemoveDriverFile(const char* name) {
  RunState& s = State();
  // Driver files stay on a diskette unless /F allows their removal.
  if (TargetIsFloppy() && !s.options.allowFloppyRemove) return 0;
  const FixedPath target = TargetPath(name);
  StartStep();
  const int answer = AskYesNo("\nReady to remove ", target.text);
  if (answer != 1) return int16_t(answer);
  if (TargetIsProgramDiskette() && PromptBootDiskette() == -1) return -1;
  Report("\r%s\rRemoving %s... ", kBlankLine, target.text);
  SetAttributes(target, kArchive);
  int16_t result = 0;
  if (Delete(target) != 0) {
    PrintMessage(" access denied");
    result = 1;
  } else {
    PrintMessage("done");
  }
  if (TargetIsProgramDiskette() && PromptProductDiskette() == -1) return -1;
  return result;
}

int16_t InstallDriverFile(const char* name) {
  RunState& s = State();
  // Every file's source is opened, also one that is about to be removed.
  const int16_t source = OpenDriverSource(name);
  if (source == 0) return 1;
  const uint16_t sourceDate = uint16_t(FileDate(source, 0));
  const uint16_t sourceTime = uint16_t(FileTime(source, 0));
  FileClose(source);
  const DriverFileStamp* installed = FindByName(s.driverFileInfo, 2, name);
  const uint16_t date = installed == nullptr ? 0 : installed->date;
  const uint16_t time = installed == nullptr ? 0 : installed->time;
  const bool required = FindFirstContaining(s.requiredDrivers, s.requiredCount, name) != nullptr;
  if (!required) return date != 0 || time != 0 ? RemoveDriverFile(name) : 0;
  // Time stamps sort as unsigned words, date first; a missing copy is 0 and 0.
  if (s.options.unconditional || date < sourceDate || (date == sourceDate && time < sourceTime)) {
    return CopyDriverFile(name);
  }
  Report("\n\n%s %s", TargetPath(name).text, "is OK");
  return 0;
}

}  // namespace hv
