#include "doslib/text_file.h"

#include <cstring>

#include "dosapi/dos.h"
#include "doslib/dos_call.h"

namespace hv {

namespace {
constexpr int kTextFiles = 4;
constexpr uint16_t kBufferSize = 512;
constexpr uint16_t kDtaSize = 43;
constexpr uint16_t kDtaSizeField = 0x1A;
constexpr char kCtrlZ = 0x1A;
}  // namespace

// The buffer lives in the data segment, where DOS can reach it; bytes move
// between DOS and the buffer a block at a time.
struct TextFile {
  bool inUse = false;
  bool writing = false;
  uint16_t handle = 0;
  FarPtr buffer;
  uint16_t filled = 0;  // bytes in the buffer (read: from DOS; write: to DOS)
  uint16_t next = 0;    // read: the next byte to hand out
  bool atEnd = false;
  bool failed = false;
};

namespace {

TextFile textFiles[kTextFiles];
FarPtr dta;

TextFile* OpenWith(uint8_t function, uint16_t mode, const char* path, bool writing) {
  TextFile* file = nullptr;
  for (TextFile& candidate : textFiles) {
    if (!candidate.inUse) {
      file = &candidate;
      break;
    }
  }
  FarPtr at;
  if (file == nullptr || !PlacePath(0, path, at)) return nullptr;
  Regs regs;
  regs.setAh(function);
  regs.setAl(uint8_t(mode));
  regs.cx = mode;
  regs.ds = at.seg;
  regs.dx = at.off;
  CallDos(regs, CriticalErrors::kCheck);
  if (regs.carry()) return nullptr;
  if (file->buffer.isNull()) file->buffer = StaticFar(kBufferSize);
  const FarPtr buffer = file->buffer;
  *file = TextFile{};
  file->inUse = true;
  file->writing = writing;
  file->handle = regs.ax;
  file->buffer = buffer;
  return file;
}

// False at the end of the file or on a failure, which is recorded.
bool Refill(TextFile& file) {
  Regs regs;
  regs.setAh(0x3F);
  regs.bx = file.handle;
  regs.cx = kBufferSize;
  regs.ds = file.buffer.seg;
  regs.dx = file.buffer.off;
  CallDos(regs, CriticalErrors::kCheck);
  file.next = 0;
  file.filled = regs.carry() ? 0 : regs.ax;
  if (regs.carry()) file.failed = true;
  else if (regs.ax == 0) file.atEnd = true;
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
  Regs regs;
  regs.setAh(0x40);
  regs.bx = file.handle;
  regs.cx = file.filled;
  regs.ds = file.buffer.seg;
  regs.dx = file.buffer.off;
  CallDos(regs, CriticalErrors::kCheck);
  // A short count is a full disk: DOS wrote what fitted and said nothing.
  if (regs.carry() || regs.ax != file.filled) file.failed = true;
  file.filled = 0;
  return !file.failed;
}

bool PutByte(TextFile& file, char byte) {
  if (file.filled == kBufferSize && !Flush(file)) return false;
  pokeb(FarAdd(file.buffer, file.filled++), uint8_t(byte));
  return true;
}

bool CloseHandle(uint16_t handle) {
  Regs regs;
  regs.setAh(0x3E);
  regs.bx = handle;
  CallDos(regs, CriticalErrors::kCheck);
  return !regs.carry();
}

bool PathCall(Regs& regs, const char* path) {
  FarPtr at;
  if (!PlacePath(0, path, at)) return false;
  regs.ds = at.seg;
  regs.dx = at.off;
  CallDos(regs, CriticalErrors::kCheck);
  return !regs.carry();
}

}  // namespace

TextFile* TextOpenRead(const char* path) { return OpenWith(0x3D, 0, path, false); }

TextFile* TextCreate(const char* path) { return OpenWith(0x5B, 0, path, true); }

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
  if (!CloseHandle(file->handle)) {
    ok = false;
    // DOS may have kept the handle open; a second close makes sure that no
    // file stays open behind the program (and blocks a restore).
    CloseHandle(file->handle);
  }
  file->inUse = false;
  return ok && !file->failed;
}

bool FindOrdinaryFile(const char* path, uint32_t* size) {
  if (dta.isNull()) dta = StaticFar(kDtaSize);
  Regs regs;
  regs.setAh(0x1A);
  regs.ds = dta.seg;
  regs.dx = dta.off;
  CallDos(regs, CriticalErrors::kIgnore);
  regs = Regs{};
  regs.setAh(0x4E);
  regs.cx = 0;  // ordinary files only: no hidden, system or directory entries
  if (!PathCall(regs, path)) return false;
  if (size != nullptr) {
    const FarPtr sizeAt = FarAdd(dta, kDtaSizeField);
    *size = uint32_t(peekw(sizeAt)) | (uint32_t(peekw(FarAdd(sizeAt, 2))) << 16);
  }
  return true;
}

bool DeletePath(const char* path) {
  Regs regs;
  regs.setAh(0x41);
  return PathCall(regs, path);
}

bool RenamePath(const char* oldPath, const char* newPath) {
  FarPtr newAt;
  if (!PlacePath(1, newPath, newAt)) return false;
  Regs regs;
  regs.setAh(0x56);
  regs.es = newAt.seg;
  regs.di = newAt.off;
  return PathCall(regs, oldPath);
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
