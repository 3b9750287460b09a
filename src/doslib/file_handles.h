// The program's file layer over the DOS handle functions: a table of open
// files with record sizes and tracked positions, and fixed failure shapes.
// Its calls go through the critical-error hook (critical_error.h), which
// turns critical errors into service failures.
#pragma once

#include <cstdint>

#include "dosapi/pc.h"

namespace hv {

constexpr int kHandleSlots = 16;
constexpr uint8_t kFreeSlot = 0xAA;
// Buffers given with this segment lie in the program's data segment.
constexpr uint16_t kDataSegmentMarker = 0xFFFF;

struct HandleSlot {
  uint8_t handle = kFreeSlot;
  uint8_t flags = 0;  // bit 7: the last transfer took a 32-bit record number
  uint32_t position = 0;
  uint16_t recordSize = 0;
  uint16_t lastError = 0;
};

// The library's state, reachable for tests.
HandleSlot* HandleTable();
uint16_t LastFileError();
// As at program start: the table, the error, the text files and the
// buffers the library placed in the data segment.
void ResetFileHandles();

// Where an open file's slot is in HandleTable (the text files keep their
// buffers by it); -1 for a handle not in the table.
int FileSlotIndex(int16_t handle);

// Open family: the DOS handle, or -1.
int16_t FileOpen(const char* path, uint16_t recordSize, uint16_t accessMode);
int16_t FileCreate(const char* path, uint16_t recordSize, uint16_t attributes);
int16_t FileCreateNew(const char* path, uint16_t recordSize, uint16_t attributes);
int16_t FileCreateUnique(char* path, uint16_t recordSize, uint16_t attributes);

// Transfers: bytes moved, or -1. Record 1 is the start, 0 the current
// position, -1 the end.
int16_t FileRead(int16_t handle, FarPtr buffer, uint16_t recordNumber, uint16_t recordCount);
int16_t FileWrite(int16_t handle, FarPtr buffer, uint16_t recordNumber, uint16_t recordCount);
int16_t FileReadLong(int16_t handle, FarPtr buffer, uint32_t recordNumber, uint16_t recordCount);
int16_t FileWriteLong(int16_t handle, FarPtr buffer, uint32_t recordNumber, uint16_t recordCount);

// Query with 0, set otherwise; -1 on failure.
int16_t FileTime(int16_t handle, uint16_t newTime);
int16_t FileDate(int16_t handle, uint16_t newDate);
// recordNumber and size may be null when not wanted.
int16_t FileSize(int16_t handle, uint16_t* recordNumber, uint32_t* size);
int16_t FileClose(int16_t handle);
// Closes a handle once more after its FileClose failed: DOS may have kept
// the file open, and a file left open behind the program blocks a restore
// of its name. 0 or the error code.
int16_t FileCloseAgain(int16_t handle);
int16_t FileDelete(const char* path);
int16_t FileSetAttributes(const char* path, uint16_t attributes);
int16_t FileRename(const char* oldPath, const char* newPath);

}  // namespace hv
