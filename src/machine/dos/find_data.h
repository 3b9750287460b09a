// The find record DOS keeps in the disk transfer area between 4Eh and 4Fh:
// its own search state in the first 21 bytes, then what it found.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace hv::machine {

#pragma pack(push, 1)
struct FindData {
  // Search state, DOS's own (the program treats it as opaque).
  uint8_t driveLetter;   // 'A'..'Z'; anything else: no search in progress
  char pattern[11];      // name and extension, blank-padded, * expanded to ?
  uint8_t searchAttributes;
  uint16_t nextEntry;    // index in the directory's listing (FileSystem::list)
  uint16_t directoryId;  // which directory, in the machine's table of searched ones
  uint8_t reserved[4];
  // What was found.
  uint8_t attributes;
  uint16_t time;
  uint16_t date;
  uint32_t size;
  char name[13];  // "NAME.EXT" with a NUL
};
#pragma pack(pop)

static_assert(offsetof(FindData, driveLetter) == 0x00);
static_assert(offsetof(FindData, pattern) == 0x01);
static_assert(offsetof(FindData, searchAttributes) == 0x0C);
static_assert(offsetof(FindData, nextEntry) == 0x0D);
static_assert(offsetof(FindData, directoryId) == 0x0F);
static_assert(offsetof(FindData, reserved) == 0x11);
static_assert(offsetof(FindData, attributes) == 0x15);
static_assert(offsetof(FindData, time) == 0x16);
static_assert(offsetof(FindData, date) == 0x18);
static_assert(offsetof(FindData, size) == 0x1A);
static_assert(offsetof(FindData, name) == 0x1E);
static_assert(sizeof(FindData) == 43);
// Copied to and from guest memory as bytes.
static_assert(std::endian::native == std::endian::little);

}  // namespace hv::machine
