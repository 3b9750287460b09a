/*
 * Reads and checks the BIOS parameter block of a FAT boot sector into a FatLayout, and on failure
 * returns false with a message naming the first value found wrong. ParseBpb takes the fields in
 * order and rejects each impossible one. It then works out where the root directory and data start
 * and how many clusters there are, picks the FAT type from that count alone, and requires it to
 * agree with the form of the boot sector, where a 16-bit FAT size of 0 marks the FAT32 form. FAT32
 * volumes go on to ParseFat32Fields; LooksLikeBootSector and DirtyFlagSet are lighter checks on
 * the raw sector.
 */
#include "machine/fat/bpb.h"

namespace hv::machine {
namespace {

// Zero is excluded; for any other value, clearing the lowest set bit leaves 0 only when a single
// bit was set.
bool PowerOfTwo(uint32_t value) { return value != 0 && (value & (value - 1)) == 0; }

bool Fail(std::string& message, std::string text) {
  message = std::move(text);
  return false;
}

// Bytes one FAT copy needs for its entries (clusters 0 and 1 included).
uint64_t FatBytesNeeded(FatType type, uint32_t clusterCount) {
  // FAT12 packs two entries into 3 bytes, rounding up: 4084 clusters give 4086 entries and (12258
  // + 1) / 2 = 6129 bytes.
  const uint64_t entries = uint64_t(clusterCount) + 2;
  switch (type) {
    case FatType::kFat12: return (entries * 3 + 1) / 2;
    case FatType::kFat16: return entries * 2;
    case FatType::kFat32: return entries * 4;
  }
  return 0;
}

bool ParseFat32Fields(const uint8_t* boot, FatLayout& layout, std::string& message) {
  const uint16_t extFlags = Le16(boot + 40);
  if (Le16(boot + 42) != 0) return Fail(message, "the FAT32 version is not 0.0");
  // With bit 7 clear every FAT is kept the same; with it set, the low four bits name the one FAT
  // in use, which must be below the count.
  layout.mirrored = (extFlags & 0x80) == 0;
  layout.activeFat = extFlags & 0x0F;
  if (!layout.mirrored && layout.activeFat >= layout.fatCount) {
    return Fail(message, "the active FAT (" + std::to_string(layout.activeFat) + ") is not one of the " +
                             std::to_string(layout.fatCount) + " FATs");
  }
  layout.rootCluster = Le32(boot + 44);
  const uint16_t fsInfo = Le16(boot + 48);
  // An FSInfo sector of 0, or one outside the reserved sectors, is recorded as 0.
  layout.fsInfoSector = fsInfo != 0 && fsInfo < layout.reservedSectors ? fsInfo : 0;
  return true;
}

}  // namespace

bool DirtyFlagSet(const uint8_t* boot, FatType type) {
  // The flags byte sits at 37, or at 65 for FAT32, and counts only when the byte after it is 29h,
  // the extended boot signature.
  const size_t flags = type == FatType::kFat32 ? 65 : 37;
  return boot[flags + 1] == 0x29 && (boot[flags] & 0x01) != 0;
}

bool LooksLikeBootSector(const uint8_t* sector) {
  // A near jump (E9h), or a short jump (EBh) followed by a NOP (90h) at byte 2.
  const bool jump = sector[0] == 0xE9 || (sector[0] == 0xEB && sector[2] == 0x90);
  const uint16_t sectorSize = Le16(sector + 11);
  return jump && sectorSize >= 512 && sectorSize <= 4096 && PowerOfTwo(sectorSize) && PowerOfTwo(sector[13]) &&
         Le16(sector + 14) != 0 && sector[16] != 0;
}

bool ParseBpb(const uint8_t* boot, size_t size, uint64_t rangeBytes, FatLayout& layout, std::string& message) {
  // Cleared first, so any field not reached before a failure reads zero instead of keeping an
  // earlier value.
  layout = FatLayout{};
  if (size < 512) return Fail(message, "the boot sector is shorter than 512 bytes");
  layout.sectorSize = Le16(boot + 11);
  if (layout.sectorSize < 512 || layout.sectorSize > 4096 || !PowerOfTwo(layout.sectorSize)) {
    return Fail(message, "the sector size (" + std::to_string(layout.sectorSize) + ") is not 512, 1024, 2048 or 4096");
  }
  layout.sectorsPerCluster = boot[13];
  // The power-of-two test also rules out 0; with 512-byte sectors it allows up to 128 sectors per
  // cluster.
  if (!PowerOfTwo(layout.sectorsPerCluster) || layout.clusterBytes() > 65536) {
    return Fail(message, "the sectors per cluster (" + std::to_string(layout.sectorsPerCluster) +
                             ") is not a power of two giving at most 64 KiB");
  }
  layout.reservedSectors = Le16(boot + 14);
  if (layout.reservedSectors == 0) return Fail(message, "the count of reserved sectors is 0");
  layout.fatCount = boot[16];
  if (layout.fatCount == 0 || layout.fatCount > 4) {
    return Fail(message, "the number of FATs (" + std::to_string(layout.fatCount) + ") is not 1 to 4");
  }
  layout.rootEntries = Le16(boot + 17);
  // A 16-bit count of 0 means the 32-bit count at offset 32 holds the value.
  layout.totalSectors = Le16(boot + 19) != 0 ? Le16(boot + 19) : Le32(boot + 32);
  const bool fat32Bpb = Le16(boot + 22) == 0;
  layout.fatSectors = fat32Bpb ? Le32(boot + 36) : Le16(boot + 22);
  if (layout.totalSectors == 0) return Fail(message, "the count of sectors is 0");
  if (layout.fatSectors == 0) return Fail(message, "the FAT size is 0");
  if (layout.volumeBytes() > rangeBytes) {
    return Fail(message, "the volume (" + std::to_string(layout.volumeBytes()) + " bytes) reaches past its " +
                             std::to_string(rangeBytes) + " bytes");
  }
  // A FAT32 boot sector has no fixed root directory, and the other form must have one.
  if (fat32Bpb != (layout.rootEntries == 0)) return Fail(message, "the root directory size disagrees with the FAT size");
  // Rounded up: 224 entries of 32 bytes on 512-byte sectors take 14 sectors.
  layout.rootSectors = uint32_t((uint64_t(layout.rootEntries) * 32 + layout.sectorSize - 1) / layout.sectorSize);
  const uint64_t metaSectors =
      uint64_t(layout.reservedSectors) + uint64_t(layout.fatCount) * layout.fatSectors + layout.rootSectors;
  // At least one sector must be left for data.
  if (metaSectors >= layout.totalSectors) return Fail(message, "the FATs and root directory leave no room for data");
  layout.rootSector = uint32_t(layout.reservedSectors + uint64_t(layout.fatCount) * layout.fatSectors);
  layout.dataSector = uint32_t(metaSectors);
  // Sectors at the end that do not fill a whole cluster are not counted.
  layout.clusterCount = uint32_t((layout.totalSectors - metaSectors) / layout.sectorsPerCluster);
  // 4084 clusters make FAT12, 4085 make FAT16 and 65525 make FAT32.
  layout.type = layout.clusterCount < 4085    ? FatType::kFat12
                : layout.clusterCount < 65525 ? FatType::kFat16
                                              : FatType::kFat32;
  // Happens when the data sectors are fewer than one cluster.
  if (layout.clusterCount == 0) return Fail(message, "the volume has no clusters");
  if ((layout.type == FatType::kFat32) != fat32Bpb) {
    return Fail(message, "the count of clusters (" + std::to_string(layout.clusterCount) +
                             ") does not fit the kind of boot sector");
  }
  // Cluster numbers from 0FFFFFF7h on are not clusters.
  if (layout.clusterCount > 0x0FFFFFF5) return Fail(message, "the volume has too many clusters");
  // Each FAT copy must hold all its entries: FAT16 with 10000 clusters needs 20004 bytes, so at
  // least 40 sectors of 512 bytes.
  if (FatBytesNeeded(layout.type, layout.clusterCount) > uint64_t(layout.fatSectors) * layout.sectorSize) {
    return Fail(message, "the FAT is too small for the count of clusters");
  }
  if (layout.type == FatType::kFat32) {
    if (!ParseFat32Fields(boot, layout, message)) return false;
    // Data clusters run from 2 to lastCluster, and the root must start on one of them.
    if (layout.rootCluster < 2 || layout.rootCluster > layout.lastCluster()) {
      return Fail(message, "the root directory's cluster (" + std::to_string(layout.rootCluster) +
                               ") is not a cluster of the volume");
    }
  }
  return true;
}

}  // namespace hv::machine
