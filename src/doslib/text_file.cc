#include "doslib/text_file.h"

#include <cstring>

#include "dosapi/dos.h"
#include "doslib/dos_call.h"
#include "doslib/file_handles.h"
#include "doslib/find_record.h"

namespace hv {

namespace {
constexpr uint16_t kBufferSize = 512;
constexpr char kCtrlZ = 0x1A;
}  // namespace

// An open text file is a file of the handle table with a buffer beside it.
// The buffer lives in the data segment, where DOS can reach it; bytes move
// between DOS and the buffer a block at a time.
struct TextFile {
  int16_t handle = -1;
  bool writing = false;
  FarPtr buffer;
  uint16_t filled = 0;  // bytes in the buffer (read: from DOS; write: to DOS)
  uint16_t next = 0;    // read: the next byte to hand out
  bool atEnd = false;
  bool failed = false;
};

namespace {

// One per slot of the handle table, used while that slot holds a text file.
TextFile textFiles[kHandleSlots];
FarPtr dta;

// The text file for a handle the open family just gave, or null after a
// failed open.
TextFile* Attach(int16_t handle, bool writing) {
  if (handle == -1) return nullptr;
  TextFile& file = textFiles[FileSlotIndex(handle)];
  if (file.buffer.isNull()) file.buffer = StaticFar(kBufferSize);
  const FarPtr buffer = file.buffer;
  file = TextFile{};
  file.handle = handle;
  file.writing = writing;
  file.buffer = buffer;
  return &file;
}

// False at the end of the file or on a failure, which is recorded.
bool Refill(TextFile& file) {
  const int16_t count = FileRead(file.handle, file.buffer, 0, kBufferSize);
  file.next = 0;
  file.filled = count == -1 ? 0 : uint16_t(count);
  if (count == -1) file.failed = true;
  else if (count == 0) file.atEnd = true;
  return file.filled != 0;
}

// The next raw byte without taking it; -1 at the end or on a failure.
int PeekByte(TextFile& file) {
  if (file.next == file.filled && !Refill(file)) return -1;
  return peekb(FarAdd(file.buffer, file.next));
}

// The next byte of the text: CR LF comes out as LF, Ctrl-Z ends the text.
int NextTextByte(TextFile& file) {
  if (file.atEnd || file.failed) return -1;
  const int byte = PeekByte(file);
  if (byte == kCtrlZ) file.atEnd = true;
  if (byte == -1 || byte == kCtrlZ) return -1;
  ++file.next;
  if (byte == '\r' && PeekByte(file) == '\n') {
    ++file.next;
    return '\n';
  }
  return byte;
}

bool Flush(TextFile& file) {
  if (file.filled == 0 || file.failed) return !file.failed;
  const int16_t count = FileWrite(file.handle, file.buffer, 0, file.filled);
  // A short count is a full disk: DOS wrote what fitted and said nothing.
  if (count == -1 || uint16_t(count) != file.filled) file.failed = true;
  file.filled = 0;
  return !file.failed;
}

bool PutByte(TextFile& file, char byte) {
  if (file.filled == kBufferSize && !Flush(file)) return false;
  pokeb(FarAdd(file.buffer, file.filled++), uint8_t(byte));
  return true;
}

}  // namespace

TextFile* TextOpenRead(const char* path) { return Attach(FileOpen(path, 1, 0), false); }

TextFile* TextCreate(const char* path) { return Attach(FileCreateNew(path, 1, 0), true); }

size_t TextReadLine(TextFile* file, char* line, size_t max) {
  size_t count = 0;
  while (count < max) {
    const int byte = NextTextByte(*file);
    if (byte == -1) break;
    line[count++] = char(byte);
    if (byte == '\n') break;
  }
  line[count] = '\0';
  // Bytes read before a failure are not handed out: the caller sees nothing
  // and a file not at its end.
  return file->failed ? 0 : count;
}

bool TextAtEnd(const TextFile* file) { return file->atEnd; }

bool TextFailed(const TextFile* file) { return file->failed; }

bool TextWrite(TextFile* file, const char* data, size_t size) {
  for (size_t i = 0; i < size && !file->failed; ++i) {
    if (data[i] == '\n' && !PutByte(*file, '\r')) break;
    PutByte(*file, data[i]);
  }
  return !file->failed;
}

bool TextWriteString(TextFile* file, const char* text) { return TextWrite(file, text, std::strlen(text)); }

bool TextClose(TextFile* file) {
  if (file == nullptr) return true;
  bool ok = !file->writing || Flush(*file);
  if (FileClose(file->handle) != 0) {
    ok = false;
    FileCloseAgain(file->handle);
  }
  return ok && !file->failed;
}

bool FindOrdinaryFile(const char* path, uint32_t* size) {
  if (dta.isNull()) dta = StaticFar(sizeof(FindRecord));
  Regs regs;
  regs.setAh(0x1A);
  regs.ds = dta.seg;
  regs.dx = dta.off;
  CallDos(regs, CriticalErrors::kIgnore);
  FarPtr at;
  if (!PlacePath(0, path, at)) return false;
  regs = Regs{};
  regs.setAh(0x4E);
  regs.cx = 0;  // ordinary files only: no hidden, system or directory entries
  regs.ds = at.seg;
  regs.dx = at.off;
  if (!CallDos(regs, CriticalErrors::kCheck)) return false;
  if (size != nullptr) *size = GetFar<FindRecord>(dta).size;
  return true;
}

uint16_t DosVersion() {
  Regs regs;
  regs.ax = 0x3000;
  CallDos(regs, CriticalErrors::kIgnore);
  return uint16_t((regs.al() << 8) | regs.ah());
}

void ResetTextFiles() {
  for (TextFile& file : textFiles) file = TextFile{};
  dta = FarPtr{};
}

}  // namespace hv
