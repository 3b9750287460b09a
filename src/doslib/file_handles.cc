/*
 * Keeps a fixed table of open DOS handles, each with a record size, a tracked file position and
 * its own last error, and builds record-based file services on INT 21h. Opens and creates take the
 * first free slot and mark it used only once DOS returns a handle. Reads and writes find the slot,
 * seek to a 1-based record when one is given, and then move whole records. Failures also go to a
 * shared last-error code, and each service returns either -1 or the code itself, depending on its
 * helper.
 */
#include "doslib/file_handles.h"

#include <cstring>

#include "dosapi/dos.h"
#include "doslib/critical_error.h"
#include "doslib/dos_call.h"
#include "doslib/text_file.h"

namespace hv {
namespace {

constexpr uint16_t kNoFreeSlot = 4;
constexpr uint16_t kHandleNotInTable = 6;
// Set in a slot by the Long transfers; it decides which record number means end of file during
// that transfer's seek.
constexpr uint8_t kLongRecordFlag = 0x80;
// Room kept in the path buffer for the name that DOS appends.
constexpr size_t kUniqueNameBytes = 13;

// A slot is free while its handle equals kFreeSlot, and searches scan from the start.
HandleSlot handleTable[kHandleSlots];
uint16_t lastFileError = 0;

// Records a failure's code in lastFileError, for the services that fail
// with -1 ...
int16_t FailWith(uint16_t code) {
  lastFileError = code;
  return -1;
}

// ... and for those that return the code itself.
int16_t FailWithCode(uint16_t code) {
  lastFileError = code;
  return int16_t(code);
}

// Matches on the handle's low byte and skips free slots; a hit leaves lastFileError as it is.
HandleSlot* FindHandleSlot(int16_t handle) {
  for (HandleSlot& slot : handleTable) {
    if (slot.handle != kFreeSlot && slot.handle == uint8_t(handle)) return &slot;
  }
  lastFileError = kHandleNotInTable;
  return nullptr;
}

// Services 3Ch, 3Dh, 5Ah and 5Bh all come here. A failure at any step leaves the chosen slot free,
// because its handle is written only after DOS succeeds.
int16_t OpenWith(uint8_t function, const char* path, uint16_t recordSize, uint16_t mode, FarPtr* pathAt) {
  HandleSlot* slot = nullptr;
  for (HandleSlot& candidate : handleTable) {
    if (candidate.handle == kFreeSlot) {
      slot = &candidate;
      break;
    }
  }
  if (slot == nullptr) return FailWith(kNoFreeSlot);
  // The slot is prepared but stays free until DOS has given a handle.
  slot->flags = 0;
  // A record size of 0 becomes 1, so FileSize's division and the byte counts always have a nonzero
  // size.
  slot->recordSize = recordSize == 0 ? 1 : recordSize;
  slot->position = 0;
  slot->lastError = 0;
  FarPtr at;
  if (!PlacePath(0, path, at)) return FailWith(kPathTooLong);
  Regs regs;
  // mode goes into AL as the access mode of an open and into CX as the attributes of a create, so
  // the one routine serves both.
  regs.setAh(function);
  regs.setAl(uint8_t(mode));
  regs.cx = mode;
  regs.ds = at.seg;
  regs.dx = at.off;
  CallDos(regs, CriticalErrors::kArm);
  if (regs.carry()) return FailWith(NonzeroFailureCode(regs.ax));
  slot->handle = uint8_t(regs.ax);
  if (pathAt != nullptr) *pathAt = at;
  return int16_t(slot->handle);
}

// Records count from 1: record 3 of 128-byte records starts at offset 256. The end marker (0xFFFF
// short, 0xFFFFFFFF long) seeks with 4202h to offset 0 from the end, so position becomes the file
// size. A failure is kept in the slot only.
bool SeekRecord(HandleSlot& slot, uint32_t recordNumber) {
  const bool longForm = (slot.flags & kLongRecordFlag) != 0;
  const bool toEnd = longForm ? recordNumber == 0xFFFFFFFFu : recordNumber == 0xFFFFu;
  const uint32_t offset = toEnd ? 0 : (recordNumber - 1) * uint32_t(slot.recordSize);
  Regs regs;
  regs.ax = toEnd ? 0x4202 : 0x4200;
  regs.bx = slot.handle;
  regs.cx = uint16_t(offset >> 16);
  regs.dx = uint16_t(offset);
  CallDos(regs, CriticalErrors::kCheck);
  if (regs.carry()) {
    slot.lastError = NonzeroFailureCode(regs.ax);
    return false;
  }
  slot.position = (uint32_t(regs.dx) << 16) | regs.ax;
  return true;
}

// A recordNumber of 0 continues from the current file pointer, and any other value seeks first.
// The long-form flag is rewritten on every call, so it reflects the latest transfer.
int16_t Transfer(uint8_t function, bool longForm, int16_t handle, FarPtr buffer, uint32_t recordNumber,
                 uint16_t recordCount) {
  HandleSlot* slot = FindHandleSlot(handle);
  if (slot == nullptr) return -1;
  slot->flags = longForm ? uint8_t(slot->flags | kLongRecordFlag) : uint8_t(slot->flags & ~kLongRecordFlag);
  const bool seek = recordNumber != 0;
  if (seek && !SeekRecord(*slot, recordNumber)) return -1;
  const uint32_t bytes = uint32_t(recordCount) * slot->recordSize;
  // 600 records of 128 bytes make 76800, more than CX can carry, so -1 comes back before the read
  // or write is issued.
  if (bytes > 0xFFFF) return -1;
  Regs regs;
  regs.setAh(function);
  regs.bx = slot->handle;
  regs.cx = uint16_t(bytes);
  regs.ds = buffer.seg == kDataSegmentMarker ? ThePc().dataSegment() : buffer.seg;
  regs.dx = buffer.off;
  CallDos(regs, CriticalErrors::kCheck);
  if (regs.carry()) {
    slot->lastError = NonzeroFailureCode(regs.ax);
    return FailWith(slot->lastError);
  }
  // Without a seek, the tracked position advances by the bytes DOS reports, which can be fewer
  // than asked for at end of file.
  if (!seek) slot->position += regs.ax;
  return int16_t(regs.ax);
}

// Reads the time stamp and, for a nonzero new value, replaces one of its
// two words and writes the pair back.
int16_t TimeStamp(int16_t handle, uint16_t newValue, bool dateWord) {
  HandleSlot* slot = FindHandleSlot(handle);
  if (slot == nullptr) return -1;
  Regs regs;
  regs.ax = 0x5700;
  regs.bx = slot->handle;
  CallDos(regs, CriticalErrors::kCheck);
  // 5700h returns the time in CX and the date in DX; a new value of 0 asks only for the chosen
  // word.
  if (!regs.carry() && newValue == 0) return int16_t(dateWord ? regs.dx : regs.cx);
  if (!regs.carry()) {
    const uint16_t time = dateWord ? regs.cx : newValue;
    const uint16_t date = dateWord ? newValue : regs.dx;
    regs = Regs{};
    regs.ax = 0x5701;
    regs.bx = slot->handle;
    regs.cx = time;
    regs.dx = date;
    CallDos(regs, CriticalErrors::kCheck);
    if (!regs.carry()) return 0;
  }
  slot->lastError = NonzeroFailureCode(regs.ax);
  return FailWith(slot->lastError);
}

// DOS's close of a handle; 0 or the failure code.
uint16_t CloseDosHandle(uint8_t handle) {
  Regs regs;
  regs.setAh(0x3E);
  regs.bx = handle;
  return CallDos(regs, CriticalErrors::kCheck) ? 0 : NonzeroFailureCode(regs.ax);
}

// Uses path buffer 0 and returns 0 or the failure code, never -1. FileRename fills buffer 1 before
// calling, so both paths are in place together.
int16_t PathService(Regs& regs, const char* path) {
  FarPtr at;
  if (!PlacePath(0, path, at)) return FailWithCode(kPathTooLong);
  regs.ds = at.seg;
  regs.dx = at.off;
  return CallDos(regs, CriticalErrors::kArm) ? 0 : FailWithCode(NonzeroFailureCode(regs.ax));
}

}  // namespace

HandleSlot* HandleTable() { return handleTable; }

int FileSlotIndex(int16_t handle) {
  const HandleSlot* slot = FindHandleSlot(handle);
  return slot == nullptr ? -1 : int(slot - handleTable);
}
uint16_t LastFileError() { return lastFileError; }

// Sets every slot back to a default HandleSlot and forgets the path buffers and text files, as for
// a new run.
void ResetFileHandles() {
  for (HandleSlot& slot : handleTable) slot = HandleSlot{};
  lastFileError = 0;
  ResetPathBuffers();
  ResetTextFiles();
}

int16_t FileOpen(const char* path, uint16_t recordSize, uint16_t accessMode) {
  return OpenWith(0x3D, path, recordSize, accessMode, nullptr);
}

int16_t FileCreate(const char* path, uint16_t recordSize, uint16_t attributes) {
  return OpenWith(0x3C, path, recordSize, attributes, nullptr);
}

int16_t FileCreateNew(const char* path, uint16_t recordSize, uint16_t attributes) {
  return OpenWith(0x5B, path, recordSize, attributes, nullptr);
}

// DOS appends the name it made up to the directory in the path buffer; the
// caller's path gets it too.
int16_t FileCreateUnique(char* path, uint16_t recordSize, uint16_t attributes) {
  // The name DOS appends must fit the path buffer too.
  if (std::strlen(path) + kUniqueNameBytes >= kPathBufferSize) return FailWith(kPathTooLong);
  FarPtr at;
  const int16_t handle = OpenWith(0x5A, path, recordSize, attributes, &at);
  // The limit above leaves room: 118 characters plus 13 make 131 and pass. On success up to 131
  // characters are copied back, so the caller's array must hold the longer path.
  if (handle != -1) std::strcpy(path, GetFarString(at, kPathBufferSize - 1).c_str());
  return handle;
}

// The short forms take a 16-bit record number in which 0xFFFF means end of file; the long forms
// below use 0xFFFFFFFF.
int16_t FileRead(int16_t handle, FarPtr buffer, uint16_t recordNumber, uint16_t recordCount) {
  return Transfer(0x3F, false, handle, buffer, recordNumber, recordCount);
}

int16_t FileWrite(int16_t handle, FarPtr buffer, uint16_t recordNumber, uint16_t recordCount) {
  return Transfer(0x40, false, handle, buffer, recordNumber, recordCount);
}

int16_t FileReadLong(int16_t handle, FarPtr buffer, uint32_t recordNumber, uint16_t recordCount) {
  return Transfer(0x3F, true, handle, buffer, recordNumber, recordCount);
}

int16_t FileWriteLong(int16_t handle, FarPtr buffer, uint32_t recordNumber, uint16_t recordCount) {
  return Transfer(0x40, true, handle, buffer, recordNumber, recordCount);
}

int16_t FileTime(int16_t handle, uint16_t newTime) { return TimeStamp(handle, newTime, false); }

int16_t FileDate(int16_t handle, uint16_t newDate) { return TimeStamp(handle, newDate, true); }

// recordNumber is the record where the next transfer would start: position 256 with 128-byte
// records gives 3. For the size, the file is seeked to its end and then back to the tracked
// position. The result is the slot's last error, 0 when there is none.
int16_t FileSize(int16_t handle, uint16_t* recordNumber, uint32_t* size) {
  HandleSlot* slot = FindHandleSlot(handle);
  if (slot == nullptr) return -1;
  if (recordNumber != nullptr) *recordNumber = uint16_t(slot->position / slot->recordSize + 1);
  if (size != nullptr) {
    Regs regs;
    regs.ax = 0x4202;
    regs.bx = slot->handle;
    if (!CallDos(regs, CriticalErrors::kCheck)) return FailWithCode(NonzeroFailureCode(regs.ax));
    *size = (uint32_t(regs.dx) << 16) | regs.ax;
    regs = Regs{};
    regs.ax = 0x4200;
    regs.bx = slot->handle;
    regs.cx = uint16_t(slot->position >> 16);
    regs.dx = uint16_t(slot->position);
    if (!CallDos(regs, CriticalErrors::kCheck)) return FailWithCode(NonzeroFailureCode(regs.ax));
  }
  return int16_t(slot->lastError);
}

int16_t FileClose(int16_t handle) {
  HandleSlot* slot = FindHandleSlot(handle);
  if (slot == nullptr) return -1;
  const uint16_t code = CloseDosHandle(slot->handle);
  // The slot is free whatever the close reported.
  slot->handle = kFreeSlot;
  if (code == 0) return 0;
  slot->lastError = code;
  return FailWithCode(code);
}

// Closes a raw DOS handle without looking in the table, so every slot is left as it is.
int16_t FileCloseAgain(int16_t handle) {
  const uint16_t code = CloseDosHandle(uint8_t(handle));
  return code == 0 ? 0 : FailWithCode(code);
}

int16_t FileDelete(const char* path) {
  Regs regs;
  regs.setAh(0x41);
  return PathService(regs, path);
}

int16_t FileSetAttributes(const char* path, uint16_t attributes) {
  Regs regs;
  regs.ax = 0x4301;
  regs.cx = attributes;
  return PathService(regs, path);
}

// The new path goes to buffer 1 at ES:DI, and PathService puts the old one in buffer 0 at DS:DX.
int16_t FileRename(const char* oldPath, const char* newPath) {
  FarPtr newAt;
  if (!PlacePath(1, newPath, newAt)) return FailWithCode(kPathTooLong);
  Regs regs;
  regs.setAh(0x56);
  regs.es = newAt.seg;
  regs.di = newAt.off;
  return PathService(regs, oldPath);
}

}  // namespace hv
