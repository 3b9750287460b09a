// What DOS knows of a directory entry, whatever its medium: attributes, the
// time stamp as DOS date and time words, the size.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace hv::machine {

// DOS attribute bits.
constexpr uint8_t kAttrReadOnly = 0x01;
constexpr uint8_t kAttrHidden = 0x02;
constexpr uint8_t kAttrSystem = 0x04;
constexpr uint8_t kAttrLabel = 0x08;
constexpr uint8_t kAttrDirectory = 0x10;
constexpr uint8_t kAttrArchive = 0x20;

// DOS date and time words of a time in local time, and back.
struct DosStamp {
  uint16_t time = 0;
  uint16_t date = 0;
  friend bool operator==(const DosStamp&, const DosStamp&) = default;
};
DosStamp ToDosStamp(time_t when);
time_t FromDosStamp(DosStamp stamp);

// What a directory search reports of one entry.
struct DosEntry {
  std::string name;
  uint8_t attributes = 0;
  DosStamp stamp;
  uint32_t size = 0;
};

}  // namespace hv::machine
