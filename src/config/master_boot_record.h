// The master boot record of a BIOS hard disk, as detection reads it: the
// partition table of four entries, with the twelve further entries of a
// 16-entry table directly below it and their marker just before them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hv {

constexpr uint16_t kBootSignature = 0xAA55;
constexpr uint16_t kSixteenEntryMarker = 0x55AA;

#pragma pack(push, 1)
struct PartitionEntry {
  uint8_t bootIndicator;
  uint8_t firstChs[3];
  uint8_t type;
  uint8_t lastChs[3];
  uint32_t firstSector;
  uint32_t sectorCount;
};

struct MasterBootRecord {
  uint8_t bootCode[0xFC];
  uint16_t sixteenEntryMarker;        // kSixteenEntryMarker in a 16-entry table
  PartitionEntry furtherEntries[12];  // a 16-entry table's, the nearest to entries[] last
  PartitionEntry entries[4];
  uint16_t signature;  // kBootSignature
};
#pragma pack(pop)

static_assert(offsetof(PartitionEntry, type) == 4);
static_assert(offsetof(PartitionEntry, firstSector) == 8);
static_assert(offsetof(PartitionEntry, sectorCount) == 12);
static_assert(sizeof(PartitionEntry) == 16);
static_assert(offsetof(MasterBootRecord, sixteenEntryMarker) == 0xFC);
static_assert(offsetof(MasterBootRecord, furtherEntries) == 0xFE);
static_assert(offsetof(MasterBootRecord, entries) == 0x1BE);
static_assert(offsetof(MasterBootRecord, signature) == 0x1FE);
static_assert(sizeof(MasterBootRecord) == 512);

}  // namespace hv
