#include "doslib/integrity_check.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "dosapi/dos.h"
#include "doslib/check_record.h"
#include "doslib/console.h"
#include "doslib/dos_call.h"

namespace hv {
namespace {

// The check runs before the drive check arms the critical-error hook, so it
// calls DOS itself: the open of the file handle services would arm it. It
// reads a block at a time into a buffer of its own in the data segment and
// asks DOS for no memory.

constexpr uint16_t kBlockSize = 512;
constexpr uint8_t kFromStart = 0;
constexpr uint8_t kFromEnd = 2;
const char kBufferOwner = 0;

int16_t OpenForReading(const char* path) {
  FarPtr at;
  if (!PlacePath(0, path, at)) return -1;
  Regs regs;
  regs.ax = 0x3D00;
  regs.ds = at.seg;
  regs.dx = at.off;
  return CallDos(regs, CriticalErrors::kCheck) ? int16_t(regs.ax) : -1;
}

// False on failure; position (when wanted) gets where the file stands.
bool Seek(uint16_t handle, uint8_t origin, uint32_t offset, uint32_t* position = nullptr) {
  Regs regs;
  regs.setAh(0x42);
  regs.setAl(origin);
  regs.bx = handle;
  regs.cx = uint16_t(offset >> 16);
  regs.dx = uint16_t(offset);
  if (!CallDos(regs, CriticalErrors::kCheck)) return false;
  if (position != nullptr) *position = (uint32_t(regs.dx) << 16) | regs.ax;
  return true;
}

// Reads exactly count bytes (at most a block) into the buffer.
bool ReadBlock(uint16_t handle, FarPtr buffer, uint16_t count) {
  Regs regs;
  regs.setAh(0x3F);
  regs.bx = handle;
  regs.cx = count;
  regs.ds = buffer.seg;
  regs.dx = buffer.off;
  return CallDos(regs, CriticalErrors::kCheck) && regs.ax == count;
}

void Close(uint16_t handle) {
  Regs regs;
  regs.setAh(0x3E);
  regs.bx = handle;
  CallDos(regs, CriticalErrors::kCheck);
}

// The CRC-32 of the file's first count bytes; false when they cannot all be read.
bool Crc32OfStart(uint16_t handle, FarPtr buffer, uint32_t count, uint32_t& crc) {
  if (!Seek(handle, kFromStart, 0)) return false;
  crc = kCrc32Start;
  uint8_t block[kBlockSize];
  for (uint32_t done = 0; done < count;) {
    const uint16_t bytes = uint16_t(std::min<uint32_t>(kBlockSize, count - done));
    if (!ReadBlock(handle, buffer, bytes)) return false;
    CopyFromFar(block, buffer, bytes);
    crc = Crc32Update(crc, block, bytes);
    done += bytes;
  }
  crc = Crc32Final(crc);
  return true;
}

// True only when the file ends in a check record that its bytes disagree
// with: a record for another length, or another CRC-32.
bool RecordDisagrees(uint16_t handle, FarPtr buffer) {
  uint32_t size = 0;
  if (!Seek(handle, kFromEnd, 0, &size) || size < sizeof(CheckRecord)) return false;
  const uint32_t covered = size - uint32_t(sizeof(CheckRecord));
  if (!Seek(handle, kFromStart, covered) || !ReadBlock(handle, buffer, sizeof(CheckRecord))) return false;
  const CheckRecord record = GetFar<CheckRecord>(buffer);
  if (std::memcmp(record.magic, kCheckRecordMagic, sizeof record.magic) != 0) return false;
  if (record.coveredBytes != covered) return true;
  uint32_t crc = 0;
  return Crc32OfStart(handle, buffer, covered, crc) && crc != record.crc;
}

void ReportCorrupted(const char* path) {
  char text[kPathBufferSize + 16];
  std::snprintf(text, sizeof text, "\n\n%s %s", path, "is corrupted");
  PrintMessage(text);
}

}  // namespace

bool CheckFileIntegrity(const char* path) {
  const int16_t handle = OpenForReading(path);
  if (handle == -1) return true;
  const bool corrupted = RecordDisagrees(uint16_t(handle), StaticFarFor(&kBufferOwner, kBlockSize));
  Close(uint16_t(handle));
  if (!corrupted) return true;
  ReportCorrupted(path);
  return false;
}

}  // namespace hv
