// The request record of the product's disk service, passed in ES:BX with
// INT 13h AX = E000h and DL = the BIOS drive. Every request starts with the
// same six bytes; read requests carry the fields after them.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace hv {

constexpr uint8_t kDiskServiceFunction = 0xE0;

enum class DiskServiceCode : uint8_t {
  kResidentCheck = 0x00,   // is a copy of the overlay already resident?
  kPresence = 0x05,        // answers the presence value in CX
  kSetDriveValue = 0x09,   // the drive's 32-bit value from bytes 2-5
  kGetDriveValue = 0x0A,   // the drive's 32-bit value in DX:BX
  kReadSectors = 0x0D,
};

#pragma pack(push, 1)
struct DiskServiceRequest {
  uint8_t code;         // a DiskServiceCode
  uint8_t zero;         // always 0
  uint16_t valueLow;    // low word of a 32-bit value, or a buffer's offset
  uint16_t valueHigh;   // high word, or the buffer's segment
  // Read requests only:
  uint16_t unused;      // stays 0; never written
  uint32_t firstSector; // counted from 0
  uint8_t count;
  uint8_t readKind;     // kReadKind in every read request
};
#pragma pack(pop)

constexpr uint16_t kDiskServiceHeaderSize = 6;
constexpr uint16_t kDiskServiceReadSize = 14;
constexpr uint8_t kReadKind = 0x02;

static_assert(std::endian::native == std::endian::little);
static_assert(offsetof(DiskServiceRequest, code) == 0);
static_assert(offsetof(DiskServiceRequest, zero) == 1);
static_assert(offsetof(DiskServiceRequest, valueLow) == 2);
static_assert(offsetof(DiskServiceRequest, valueHigh) == 4);
static_assert(offsetof(DiskServiceRequest, unused) == 6);
static_assert(offsetof(DiskServiceRequest, firstSector) == 8);
static_assert(offsetof(DiskServiceRequest, count) == 12);
static_assert(offsetof(DiskServiceRequest, readKind) == 13);
static_assert(sizeof(DiskServiceRequest) == kDiskServiceReadSize);

}  // namespace hv
