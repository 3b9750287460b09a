// The record a directory search (4Eh, 4Fh) fills in the disk transfer area:
// DOS's own bytes for the next search, then the entry found.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hv {

#pragma pack(push, 1)
struct FindRecord {
  uint8_t reserved[21];
  uint8_t attributes;
  uint16_t time;
  uint16_t date;
  uint32_t size;
  char name[13];  // 8.3, NUL-terminated
};
#pragma pack(pop)

static_assert(offsetof(FindRecord, attributes) == 0x15);
static_assert(offsetof(FindRecord, time) == 0x16);
static_assert(offsetof(FindRecord, date) == 0x18);
static_assert(offsetof(FindRecord, size) == 0x1A);
static_assert(offsetof(FindRecord, name) == 0x1E);
static_assert(sizeof(FindRecord) == 43);

}  // namespace hv
