/*
 * Serves the INT 21h handle, directory and search functions over each drive's FileSystem. The
 * constructor registers a handler with Dos for each function. Most requests follow one path:
 * resolve turns the guest's ASCIIZ path into a drive, DosPath and FileSystem; then come the
 * free-handle and reserved-name checks; then mediumReady, which may raise a critical error; and
 * finally the FileSystem call, with access-denied results passed through traced. Open files live
 * in files_, and a handle is kFirstFileHandle plus the slot index. Handles below that stand for
 * the standard devices. endRun closes and then commits or undoes each mapped medium.
 */
#include "machine/dos/file_services.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ostream>

#include "machine/dos/find_data.h"
#include "machine/dos/overlay_services.h"
#include "machine/machine.h"

namespace hv::machine {
namespace {

constexpr size_t kMaxPath = 128;
// Entries with any of these bits are found only when the search asks for that bit. Read-only and
// archive entries match any search.
constexpr uint8_t kSearchableAttributes = kAttrHidden | kAttrSystem | kAttrDirectory;

// An ASCIIZ text in guest memory; nothing when it runs past max bytes.
std::optional<std::string> ReadAsciiz(const Memory& memory, uint16_t seg, uint16_t off, size_t max) {
  std::string text;
  // A text with no NUL within max bytes yields nothing. The offset is cast to uint16_t, so reading
  // wraps within the segment.
  for (size_t i = 0; i < max; ++i) {
    const char c = char(memory.rd8(Memory::Linear(seg, uint16_t(off + i))));
    if (c == '\0') return text;
    text += c;
  }
  return std::nullopt;
}

void WriteAsciiz(Memory& memory, uint16_t seg, uint16_t off, const std::string& text) {
  // The loop runs one step past the text to write the terminating NUL.
  for (size_t i = 0; i <= text.size(); ++i) {
    memory.wr8(Memory::Linear(seg, uint16_t(off + i)), i < text.size() ? uint8_t(text[i]) : 0);
  }
}

// An FCB name is 8 blank-padded characters followed by 3 for the extension. "FOO     TXT" gives
// "FOO.TXT", and an all-blank extension gives "FOO" with no dot.
std::string PatternOfFcb(const char* fcb) {
  std::string base(fcb, 8), ext(fcb + 8, 3);
  base.erase(base.find_last_not_of(' ') + 1);
  ext.erase(ext.find_last_not_of(' ') + 1);
  return ext.empty() ? base : base + "." + ext;
}

// An entry matches when each hidden, system or directory bit it has is also in the search. A
// directory is skipped unless the search includes kAttrDirectory.
bool AttributesWanted(uint8_t found, uint8_t search) {
  return (found & kSearchableAttributes & ~search) == 0;
}

}  // namespace

FileServices::FileServices(Dos& dos) : dos_(dos) {
  // 3Ch and 5Bh share create with a different flag, so they are registered separately below.
  const std::pair<uint8_t, DosError (FileServices::*)(Regs&)> services[] = {
      {0x36, &FileServices::freeSpace},        {0x39, &FileServices::makeDirectory},
      {0x3A, &FileServices::removeDirectory},  {0x3B, &FileServices::changeDirectory},
      {0x3D, &FileServices::open},             {0x3E, &FileServices::close},
      {0x3F, &FileServices::read},             {0x40, &FileServices::write},
      {0x41, &FileServices::remove},           {0x42, &FileServices::seek},
      {0x43, &FileServices::attributes},       {0x47, &FileServices::currentDirectory},
      {0x4E, &FileServices::findFirst},        {0x4F, &FileServices::findNext},
      {0x56, &FileServices::rename},           {0x57, &FileServices::fileStamp},
      {0x5A, &FileServices::createUnique},
  };
  for (const auto& [ah, member] : services) {
    // member is captured by value, so each lambda calls its own entry.
    dos_.setService(ah, [this, member = member](Regs& regs) { return (this->*member)(regs); });
  }
  dos_.setService(0x3C, [this](Regs& regs) { return create(regs, false); });
  dos_.setService(0x5B, [this](Regs& regs) { return create(regs, true); });
  dos_.setIoctlService(0x00, [this](Regs& regs) { return deviceInformation(regs); });
  // Overlay loading reads its files through readWholeFile.
  InstallLoadOverlay(dos_, [this](FarPtr path, std::vector<uint8_t>& bytes) { return readWholeFile(path, bytes); });
}

void FileServices::mapDrives() {
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    if (Drive* drive = dos_.drive(letter)) fileSystemOf(*drive);
  }
}

// Without commit, open files are dropped without close(). Each mapped medium then commits or
// undoes the run, and every failure is reported with that medium's denial text.
std::vector<std::string> FileServices::endRun(bool commit) {
  for (SystemFile& open : files_) {
    if (open.file && commit) open.file->close();
    open = SystemFile{};
  }
  std::vector<std::string> problems;
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    const Drive* drive = dos_.drive(letter);
    if (drive == nullptr) continue;
    for (FileSystem* medium : drive->mappedMedia()) {
      const DosError error = commit ? medium->commitRun() : medium->undoRun();
      if (error != DosError::kNone) problems.push_back(std::string("drive ") + letter + ": " + medium->denial());
    }
  }
  return problems;
}

FileSystem* FileServices::fileSystemOf(Drive& drive) {
  std::string error;
  FileSystem* fileSystem = drive.fileSystem(error);
  if (!fileSystem && dos_.machine().trace()) *dos_.machine().trace() << "DOS: cannot map " << error << '\n';
  return fileSystem;
}

// Paths name a drive or take the current one; DOS answers a path on a
// drive that does not exist with 3, as for any path it cannot follow.
DosError FileServices::resolve(uint16_t seg, uint16_t off, bool wildcardLast, Target& target) {
  const auto text = ReadAsciiz(dos_.machine().memory(), seg, off, kMaxPath);
  if (!text) return DosError::kPathNotFound;
  std::string_view path = *text;
  // A path without "X:" uses the current drive. The letter is uppercased, so "c:\x" names C:.
  char letter = dos_.currentDrive();
  if (path.size() >= 2 && path[1] == ':') {
    letter = char(std::toupper(static_cast<unsigned char>(path[0])));
    path.remove_prefix(2);
  }
  target.drive = dos_.drive(letter);
  if (!target.drive) return DosError::kPathNotFound;
  if (DosError error = MakeDosPath(target.drive->currentDirectory, path, wildcardLast, target.path);
      error != DosError::kNone) {
    return error;
  }
  // The file system is mapped on first use, and a mapping failure also answers 3.
  target.fileSystem = fileSystemOf(*target.drive);
  return target.fileSystem ? DosError::kNone : DosError::kPathNotFound;
}

// Returns true when the request may go on. An Ignore answer ends the request as a success with AX
// 0 and nothing done; Fail and Abort give kFail. A drive that does not exist passes.
bool FileServices::mediumReady(char driveLetter, bool forWrite, Regs& regs, DosError& result) {
  Drive* drive = dos_.drive(driveLetter);
  if (!drive) return true;
  switch (dos_.checkMedium(*drive, forWrite)) {
    case Dos::MediumCheck::kReady:
      return true;
    case Dos::MediumCheck::kIgnored:
      regs.ax = 0;
      result = DosError::kNone;
      return false;
    case Dos::MediumCheck::kFailed:
      result = DosError::kFail;
      return false;
  }
  return true;
}

// A refusal the file system can explain goes to the trace.
DosError FileServices::traced(const Target& target, DosError error) {
  if (error == DosError::kAccessDenied && target.fileSystem && !target.fileSystem->denial().empty() &&
      dos_.machine().trace()) {
    *dos_.machine().trace() << "DOS: access denied: " << target.fileSystem->denial() << '\n';
  }
  return error;
}

// Returns the lowest free handle.
std::optional<uint16_t> FileServices::freeHandle() const {
  for (size_t i = 0; i < files_.size(); ++i) {
    if (!files_[i].file) return uint16_t(kFirstFileHandle + i);
  }
  return std::nullopt;
}

FileServices::SystemFile* FileServices::fileOf(uint16_t handle) {
  // The range check comes before indexing files_, and a slot without a file counts as closed.
  if (handle < kFirstFileHandle || handle >= kFirstFileHandle + kFileHandles) return nullptr;
  SystemFile& open = files_[handle - kFirstFileHandle];
  return open.file ? &open : nullptr;
}

// A name is reserved while a pending file opened on the same file system has that path.
bool FileServices::reserved(const FileSystem* fileSystem, const DosPath& path) const {
  return std::any_of(files_.begin(), files_.end(), [&](const SystemFile& open) {
    return open.file && open.fileSystem == fileSystem && open.file->pending() && open.file->path() == path;
  });
}

uint16_t FileServices::adopt(const Target& target, std::unique_ptr<OpenFile> file) {
  // Dereferences without a check, so callers must have found a free handle first.
  const uint16_t handle = *freeHandle();
  files_[handle - kFirstFileHandle] = SystemFile{target.drive->letter(), target.fileSystem, std::move(file)};
  return handle;
}

DosError FileServices::create(Regs& regs, bool exclusive) {
  Target target;
  if (DosError error = resolve(regs.ds, regs.dx, false, target); error != DosError::kNone) return error;
  if (!freeHandle()) return DosError::kTooManyOpenFiles;
  // Only the exclusive create (5Bh) refuses a name held by a pending file.
  if (exclusive && reserved(target.fileSystem, target.path)) return DosError::kFileExists;
  DosError result;
  if (!mediumReady(target.drive->letter(), true, regs, result)) return result;
  FileSystem& fileSystem = *target.fileSystem;
  const uint8_t attributes = uint8_t(regs.cx);
  std::unique_ptr<OpenFile> file;
  const DosError error = exclusive ? fileSystem.createNew(target.path, attributes, file)
                                   : fileSystem.create(target.path, attributes, file);
  if (error != DosError::kNone) return traced(target, error);
  regs.ax = adopt(target, std::move(file));
  return DosError::kNone;
}

DosError FileServices::open(Regs& regs) {
  // The low three bits of AL give the access mode (0 read, 1 write, 2 both). Any mode but read is
  // checked as a write.
  const uint8_t mode = regs.al() & 0x07;
  if (mode > 2) return DosError::kInvalidAccess;
  Target target;
  if (DosError error = resolve(regs.ds, regs.dx, false, target); error != DosError::kNone) return error;
  if (!freeHandle()) return DosError::kTooManyOpenFiles;
  DosError result;
  if (!mediumReady(target.drive->letter(), mode != 0, regs, result)) return result;
  std::unique_ptr<OpenFile> file;
  const DosError error = target.fileSystem->open(target.path, FileSystem::Access(mode), file);
  if (error != DosError::kNone) return traced(target, error);
  regs.ax = adopt(target, std::move(file));
  return DosError::kNone;
}

// The scratch Regs lets mediumReady work without guest registers. After an Ignore answer, bytes
// stays empty and the result is success.
DosError FileServices::readWholeFile(FarPtr path, std::vector<uint8_t>& bytes) {
  bytes.clear();
  Target target;
  if (DosError error = resolve(path.seg, path.off, false, target); error != DosError::kNone) return error;
  Regs regs;
  DosError result;
  if (!mediumReady(target.drive->letter(), false, regs, result)) return result;
  std::unique_ptr<OpenFile> file;
  if (DosError error = target.fileSystem->open(target.path, FileSystem::Access::kRead, file);
      error != DosError::kNone) {
    return traced(target, error);
  }
  constexpr uint32_t kChunk = 0x10000;
  for (;;) {
    const size_t at = bytes.size();
    // The check runs before each chunk, so reading stops with insufficient memory once more than
    // Memory::kSize bytes have been loaded.
    if (at > Memory::kSize) {
      file->close();
      return DosError::kInsufficientMemory;
    }
    bytes.resize(at + kChunk);
    uint32_t done = 0;
    if (DosError error = file->read(bytes.data() + at, kChunk, done); error != DosError::kNone) {
      file->close();
      return error;
    }
    bytes.resize(at + done);
    // A zero-byte read marks the end, and the result of close becomes the result of the load.
    if (done == 0) return file->close();
  }
}

DosError FileServices::close(Regs& regs) {
  // The standard devices stay open.
  if (regs.bx < kFirstFileHandle) return DosError::kNone;
  SystemFile* open = fileOf(regs.bx);
  if (!open) return DosError::kInvalidHandle;
  // The handle is freed whatever the medium says; a created file that cannot
  // be finished is dropped, never left half-written under its name.
  std::unique_ptr<OpenFile> file = std::move(open->file);
  DosError result;
  if (!mediumReady(open->drive, file->writable(), regs, result)) return result;
  return file->close();
}

DosError FileServices::read(Regs& regs) {
  if (regs.bx < kFirstFileHandle) {
    regs.ax = 0;  // the standard input has nothing to give
    return DosError::kNone;
  }
  SystemFile* open = fileOf(regs.bx);
  if (!open) return DosError::kInvalidHandle;
  if (!open->file->readable()) return DosError::kAccessDenied;
  DosError result;
  if (!mediumReady(open->drive, false, regs, result)) return result;
  // The buffer holds CX bytes, but only the done bytes are copied to DS:DX.
  std::vector<uint8_t> bytes(regs.cx);
  uint32_t done = 0;
  if (DosError error = open->file->read(bytes.data(), regs.cx, done); error != DosError::kNone) return error;
  dos_.machine().memory().write(Memory::Linear(regs.ds, regs.dx), bytes.data(), done);
  regs.ax = uint16_t(done);
  return DosError::kNone;
}

DosError FileServices::write(Regs& regs) {
  // The bytes are copied out of guest memory before any handle check.
  std::vector<uint8_t> bytes(regs.cx);
  dos_.machine().memory().read(Memory::Linear(regs.ds, regs.dx), bytes.data(), regs.cx);
  if (regs.bx < kFirstFileHandle) {
    // AUX and PRN lead nowhere; CON is standard output.
    if (regs.bx <= 2) dos_.writeStandard(regs.bx == 2 ? 2 : 1, bytes.data(), bytes.size());
    // Every standard handle reports all CX bytes written, even where they went nowhere.
    regs.ax = regs.cx;
    return DosError::kNone;
  }
  SystemFile* open = fileOf(regs.bx);
  if (!open) return DosError::kInvalidHandle;
  if (!open->file->writable()) return DosError::kAccessDenied;
  DosError result;
  if (!mediumReady(open->drive, true, regs, result)) return result;
  // Set before the write, so 4400h stops reporting kNotWritten even if the write then fails.
  open->written = true;
  // A zero-byte write cuts the file at the current position.
  if (regs.cx == 0) {
    regs.ax = 0;
    return open->file->truncateHere();
  }
  // A planted short write halves the count: CX 100 writes 50 bytes, and AX reports what the file
  // actually wrote.
  const uint32_t size = dos_.faults().shortWrite() ? regs.cx / 2u : regs.cx;
  uint32_t done = 0;
  if (DosError error = open->file->write(bytes.data(), size, done); error != DosError::kNone) return error;
  regs.ax = uint16_t(done);
  return DosError::kNone;
}

DosError FileServices::remove(Regs& regs) {
  Target target;
  if (DosError error = resolve(regs.ds, regs.dx, false, target); error != DosError::kNone) return error;
  DosError result;
  if (!mediumReady(target.drive->letter(), true, regs, result)) return result;
  return traced(target, target.fileSystem->remove(target.path));
}

DosError FileServices::seek(Regs& regs) {
  if (regs.al() > 2) return DosError::kInvalidFunction;
  if (regs.bx < kFirstFileHandle) {
    // A standard handle always reports position 0.
    regs.ax = regs.dx = 0;
    return DosError::kNone;
  }
  SystemFile* open = fileOf(regs.bx);
  if (!open) return DosError::kInvalidHandle;
  uint32_t position = 0;
  // CX:DX form a signed offset: CX FFFFh with DX FFFEh gives -2, relative to the origin in AL.
  const int32_t offset = int32_t((uint32_t(regs.cx) << 16) | regs.dx);
  if (DosError error = open->file->seek(regs.al(), offset, position); error != DosError::kNone) return error;
  regs.ax = uint16_t(position);
  regs.dx = uint16_t(position >> 16);
  return DosError::kNone;
}

DosError FileServices::attributes(Regs& regs) {
  // AL 0 reads the attributes, AL 1 sets them from CX, which must fit in a byte.
  if (regs.al() > 1) return DosError::kInvalidFunction;
  Target target;
  if (DosError error = resolve(regs.ds, regs.dx, false, target); error != DosError::kNone) return error;
  const bool set = regs.al() == 1;
  DosError result;
  if (!mediumReady(target.drive->letter(), set, regs, result)) return result;
  if (set) {
    if (regs.cx > 0xFF) return DosError::kAccessDenied;
    return traced(target, target.fileSystem->setAttributes(target.path, uint8_t(regs.cx)));
  }
  uint8_t attributes = 0;
  if (DosError error = target.fileSystem->attributes(target.path, attributes); error != DosError::kNone) {
    return traced(target, error);
  }
  regs.cx = attributes;
  return DosError::kNone;
}

DosError FileServices::findFirst(Regs& regs) {
  Target target;
  if (DosError error = resolve(regs.ds, regs.dx, true, target); error != DosError::kNone) return error;
  // A path with no parts, such as the root itself, finds nothing.
  if (target.path.parts.empty()) return DosError::kNoMoreFiles;
  DosError result;
  if (!mediumReady(target.drive->letter(), false, regs, result)) return result;
  const DosPath directory = target.path.parent();
  if (DosError error = target.fileSystem->checkDirectory(directory); error != DosError::kNone) {
    return traced(target, error);
  }
  // Each searched directory is keyed by drive letter and path text, and its index goes into the
  // find data. That lets findNext rebuild the directory from the DTA alone. The list only grows.
  const std::string key = std::string(1, target.drive->letter()) + ":" + directory.text();
  auto known = std::find(searchedDirectories_.begin(), searchedDirectories_.end(), key);
  if (known == searchedDirectories_.end()) known = searchedDirectories_.insert(known, key);

  FindData data{};
  data.driveLetter = uint8_t(target.drive->letter());
  // The leaf pattern is stored in FCB form and turned back into text by PatternOfFcb.
  std::memcpy(data.pattern, FcbForm(target.path.leaf()).data(), sizeof data.pattern);
  data.searchAttributes = uint8_t(regs.cx);
  data.nextEntry = 0;
  data.directoryId = uint16_t(known - searchedDirectories_.begin());
  dos_.machine().memory().write(Memory::Linear(dos_.dta()), &data, sizeof data);
  // The DTA starts at entry 0, and findNext supplies the first match.
  return findNext(regs);
}

DosError FileServices::findNext(Regs& regs) {
  FindData data;
  Memory& memory = dos_.machine().memory();
  memory.read(Memory::Linear(dos_.dta()), &data, sizeof data);
  // The DTA is guest memory, so a bad letter or directory index ends the search instead of being
  // trusted.
  Drive* drive = data.driveLetter >= 'A' && data.driveLetter <= 'Z' ? dos_.drive(char(data.driveLetter)) : nullptr;
  if (!drive || data.directoryId >= searchedDirectories_.size()) return DosError::kNoMoreFiles;
  DosError result;
  if (!mediumReady(drive->letter(), false, regs, result)) return result;
  // A label-only search finds nothing: these drives have no volume label.
  if (data.searchAttributes == kAttrLabel) return DosError::kNoMoreFiles;
  FileSystem* fileSystem = fileSystemOf(*drive);
  DosPath path;
  // The key's leading "X:" is stripped, and the rest is resolved from the root.
  MakeDosPath("\\", std::string_view(searchedDirectories_[data.directoryId]).substr(2), false, path);
  std::vector<DosEntry> entries;
  if (!fileSystem || fileSystem->list(path, PatternOfFcb(data.pattern), entries) != DosError::kNone) {
    return DosError::kNoMoreFiles;
  }
  // The directory is listed again on each call, and nextEntry indexes that fresh listing. After a
  // match it points one past the match.
  for (size_t i = data.nextEntry; i < entries.size(); ++i) {
    const DosEntry& entry = entries[i];
    if (!AttributesWanted(entry.attributes, data.searchAttributes)) continue;
    data.nextEntry = uint16_t(i + 1);
    data.attributes = entry.attributes;
    data.time = entry.stamp.time;
    data.date = entry.stamp.date;
    data.size = entry.size;
    std::memset(data.name, 0, sizeof data.name);
    // The name is cut short so the last byte stays NUL.
    std::memcpy(data.name, entry.name.data(), std::min(entry.name.size(), sizeof data.name - 1));
    memory.write(Memory::Linear(dos_.dta()), &data, sizeof data);
    return DosError::kNone;
  }
  // Parking nextEntry at the end makes further findNext calls fail as well.
  data.nextEntry = uint16_t(entries.size());
  memory.write(Memory::Linear(dos_.dta()), &data, sizeof data);
  return DosError::kNoMoreFiles;
}

DosError FileServices::rename(Regs& regs) {
  Target from, to;
  if (DosError error = resolve(regs.ds, regs.dx, false, from); error != DosError::kNone) return error;
  if (DosError error = resolve(regs.es, regs.di, false, to); error != DosError::kNone) return error;
  if (from.drive != to.drive) return DosError::kNotSameDevice;
  // A name a created file will take on closing is not free.
  if (reserved(to.fileSystem, to.path)) return DosError::kAccessDenied;
  DosError result;
  if (!mediumReady(from.drive->letter(), true, regs, result)) return result;
  return traced(from, from.fileSystem->rename(from.path, to.path));
}

DosError FileServices::fileStamp(Regs& regs) {
  if (regs.al() > 1) return DosError::kInvalidFunction;
  // There is no standard-handle shortcut here; fileOf rejects any handle below kFirstFileHandle.
  SystemFile* open = fileOf(regs.bx);
  if (!open) return DosError::kInvalidHandle;
  const bool set = regs.al() == 1;
  DosError result;
  if (!mediumReady(open->drive, set, regs, result)) return result;
  if (set) return open->file->setStamp(DosStamp{regs.cx, regs.dx});
  DosStamp stamp;
  if (DosError error = open->file->stamp(stamp); error != DosError::kNone) return error;
  regs.cx = stamp.time;
  regs.dx = stamp.date;
  return DosError::kNone;
}

DosError FileServices::createUnique(Regs& regs) {
  Target target;
  if (DosError error = resolve(regs.ds, regs.dx, false, target); error != DosError::kNone) return error;
  if (!freeHandle()) return DosError::kTooManyOpenFiles;
  DosError result;
  if (!mediumReady(target.drive->letter(), true, regs, result)) return result;
  std::unique_ptr<OpenFile> file;
  const DosError error = target.fileSystem->createUnique(
      target.path, uint8_t(regs.cx), [&](const DosPath& path) { return reserved(target.fileSystem, path); }, file);
  if (error != DosError::kNone) return traced(target, error);
  // DOS appends the name it made up to the caller's path.
  std::string path = *ReadAsciiz(dos_.machine().memory(), regs.ds, regs.dx, kMaxPath);
  if (!path.empty() && path.back() != '\\' && path.back() != '/' && path.back() != ':') path += '\\';
  WriteAsciiz(dos_.machine().memory(), regs.ds, regs.dx, path + file->path().leaf());
  regs.ax = adopt(target, std::move(file));
  return DosError::kNone;
}

DosError FileServices::changeDirectory(Regs& regs) {
  Target target;
  if (DosError error = resolve(regs.ds, regs.dx, false, target); error != DosError::kNone) return error;
  DosError result;
  if (!mediumReady(target.drive->letter(), false, regs, result)) return result;
  if (DosError error = target.fileSystem->checkDirectory(target.path); error != DosError::kNone) {
    // A missing directory answers path-not-found, not file-not-found.
    return traced(target, error == DosError::kFileNotFound ? DosError::kPathNotFound : error);
  }
  target.drive->currentDirectory = target.path.text();
  return DosError::kNone;
}

DosError FileServices::currentDirectory(Regs& regs) {
  const Drive* drive = dos_.driveNumbered(regs.dl());
  if (!drive) return DosError::kInvalidDrive;
  // 47h answers without the leading separator that currentDirectory holds.
  WriteAsciiz(dos_.machine().memory(), regs.ds, regs.si, drive->currentDirectory.substr(1));
  return DosError::kNone;
}

DosError FileServices::makeDirectory(Regs& regs) {
  Target target;
  if (DosError error = resolve(regs.ds, regs.dx, false, target); error != DosError::kNone) return error;
  if (reserved(target.fileSystem, target.path)) return DosError::kAccessDenied;
  DosError result;
  if (!mediumReady(target.drive->letter(), true, regs, result)) return result;
  return traced(target, target.fileSystem->makeDirectory(target.path));
}

DosError FileServices::removeDirectory(Regs& regs) {
  Target target;
  if (DosError error = resolve(regs.ds, regs.dx, false, target); error != DosError::kNone) return error;
  // A drive's current directory cannot be removed. The root has no parts and goes on to the file
  // system.
  if (!target.path.parts.empty() && target.path.text() == target.drive->currentDirectory) {
    return DosError::kCurrentDirectory;
  }
  DosError result;
  if (!mediumReady(target.drive->letter(), true, regs, result)) return result;
  return traced(target, target.fileSystem->removeDirectory(target.path));
}

// AX FFFFh, with no carry, is DOS's answer for a drive it cannot measure.
DosError FileServices::freeSpace(Regs& regs) {
  constexpr uint16_t kUnknownDrive = 0xFFFF;
  Drive* drive = dos_.driveNumbered(regs.dl());
  DosError result;
  FileSystem* fileSystem = nullptr;
  // A missing drive, a failed medium check (an Ignore answer included), or an unmapped medium all
  // end as AX FFFFh.
  if (drive && mediumReady(drive->letter(), false, regs, result)) fileSystem = fileSystemOf(*drive);
  DosSpace space;
  if (!fileSystem || fileSystem->freeSpace(space) != DosError::kNone) {
    regs.ax = kUnknownDrive;
    return DosError::kNone;
  }
  regs.ax = space.sectorsPerCluster;
  regs.bx = space.freeClusters;
  regs.cx = space.bytesPerSector;
  regs.dx = space.totalClusters;
  return DosError::kNone;
}

// 4400h: the standard handles are character devices, bits 0 and 1 saying
// console input and output when the host's stream is a terminal; a file
// gives its drive (0 for A:) and bit 6 while not written through the handle.
DosError FileServices::deviceInformation(Regs& regs) {
  constexpr uint16_t kCharacterDevice = 0x0080;
  constexpr uint16_t kConsole = 0x0003;
  constexpr uint16_t kNotWritten = 0x0040;
  if (regs.bx < kFirstFileHandle) {
    // Handles 0 to 2 report console bits only when the host's output is a terminal. The other
    // standard handles are plain character devices.
    const bool console = regs.bx <= 2 && dos_.streams().outIsTerminal;
    regs.dx = uint16_t(kCharacterDevice | (console ? kConsole : 0));
    return DosError::kNone;
  }
  const SystemFile* open = fileOf(regs.bx);
  if (!open) return DosError::kInvalidHandle;
  // For example, a file on C: not yet written through its handle gives DX 0042h; once written it
  // gives 2.
  regs.dx = uint16_t((open->drive - 'A') | (open->written ? 0 : kNotWritten));
  return DosError::kNone;
}

}  // namespace hv::machine
