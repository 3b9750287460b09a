// One 32-byte directory entry of a FAT volume, and its 8.3 name as DOS
// stores it: upper case, code page 437, base and extension padded with
// spaces, a leading E5h (a deleted entry's mark) stored as 05h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "machine/fat/bpb.h"

namespace hv::machine {

constexpr size_t kEntrySize = 32;
constexpr uint8_t kDeletedMark = 0xE5;
constexpr uint8_t kAttrLongName = 0x0F;  // read-only, hidden, system and label together

// A view over the bytes of one entry.
struct EntryView {
  uint8_t* bytes;

  bool end() const { return bytes[0] == 0x00; }
  bool deleted() const { return bytes[0] == kDeletedMark; }
  bool longName() const { return (bytes[11] & 0x3F) == kAttrLongName; }
  uint8_t attributes() const { return bytes[11]; }
  void setAttributes(uint8_t attributes) { bytes[11] = attributes; }
  uint32_t firstCluster(FatType type) const {
    const uint32_t high = type == FatType::kFat32 ? Le16(bytes + 20) : 0;
    return high << 16 | Le16(bytes + 26);
  }
  void setFirstCluster(FatType type, uint32_t cluster) {
    if (type == FatType::kFat32) PutLe16(bytes + 20, uint16_t(cluster >> 16));
    PutLe16(bytes + 26, uint16_t(cluster));
  }
  uint32_t size() const { return Le32(bytes + 28); }
  void setSize(uint32_t size) { PutLe32(bytes + 28, size); }
  uint16_t time() const { return Le16(bytes + 22); }
  uint16_t date() const { return Le16(bytes + 24); }
  void setStamp(uint16_t time, uint16_t date) {
    PutLe16(bytes + 22, time);
    PutLe16(bytes + 24, date);
  }
};

// The 11 name bytes of an 8.3 name ("NAME.EXT"), or false when DOS may not
// hold it (empty, too long, a character DOS forbids or a lower-case letter).
bool EncodeEntryName(std::string_view name, uint8_t out[11]);
// "NAME.EXT" of the 11 name bytes (05h back to E5h); "" when the bytes are no
// name DOS could look up (control characters, a space first).
std::string DecodeEntryName(const uint8_t* bytes);
// The checksum a long-name entry keeps of its short name.
uint8_t LongNameChecksum(const uint8_t* name);

}  // namespace hv::machine
