// The request record of the product's disk service, passed in ES:BX with
// INT 13h AX = E000h and DL = the BIOS drive. Every request starts with the
// same six bytes; read requests carry the fields after them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dosapi/pc.h"

namespace hv {

constexpr uint8_t kDiskServiceFunction = 0xE0;
// BIOS drive numbers of the hard disks the requests name.
constexpr uint8_t kFirstHardDisk = 0x80;
constexpr uint8_t kSecondHardDisk = 0x81;

enum class DiskServiceCode : uint8_t {
  kResidentCheck = 0x00,   // is a copy of the overlay already resident?
  kPresence = 0x05,        // answers the presence value in CX
  kSetDriveValue = 0x09,   // the drive's 32-bit value from bytes 2-5
  kGetDriveValue = 0x0A,   // the drive's 32-bit value in DX:BX
  kReadSectors = 0x0D,
};

#pragma pack(push, 1)
struct DiskServiceHeader {
  DiskServiceCode code;
  uint8_t zero;        // always 0
  uint16_t valueLow;   // low word of a 32-bit value, or a buffer's offset
  uint16_t valueHigh;  // high word, or the buffer's segment
};

struct DiskServiceReadRequest {
  DiskServiceHeader header;  // kReadSectors and the buffer
  uint16_t unused;           // stays 0
  uint32_t firstSector;      // counted from 0
  uint8_t count;
  uint8_t readKind;  // kReadKind in every read request
};
#pragma pack(pop)

constexpr uint8_t kReadKind = 0x02;

static_assert(offsetof(DiskServiceHeader, code) == 0);
static_assert(offsetof(DiskServiceHeader, zero) == 1);
static_assert(offsetof(DiskServiceHeader, valueLow) == 2);
static_assert(offsetof(DiskServiceHeader, valueHigh) == 4);
static_assert(sizeof(DiskServiceHeader) == 6);
static_assert(offsetof(DiskServiceReadRequest, header) == 0);
static_assert(offsetof(DiskServiceReadRequest, unused) == 6);
static_assert(offsetof(DiskServiceReadRequest, firstSector) == 8);
static_assert(offsetof(DiskServiceReadRequest, count) == 12);
static_assert(offsetof(DiskServiceReadRequest, readKind) == 13);
static_assert(sizeof(DiskServiceReadRequest) == 14);

// Sends the request record at record to the disk service for a BIOS drive;
// the registers as the service left them (carry set: failed).
Regs SendDiskServiceRequest(FarPtr record, uint8_t drive);

}  // namespace hv
