// The BIOS parameter block of a FAT volume, checked field by field before
// anything of the volume is used, and the layout it gives: where the FATs,
// the root directory and the clusters lie, and which FAT type the count of
// clusters makes it.
#pragma once

#include <cstdint>
#include <string>

namespace hv::machine {

enum class FatType { kFat12, kFat16, kFat32 };

struct FatLayout {
  FatType type = FatType::kFat12;
  uint32_t sectorSize = 0;
  uint32_t sectorsPerCluster = 0;
  uint32_t reservedSectors = 0;
  uint32_t fatCount = 0;
  uint32_t rootEntries = 0;  // FAT12/16: the fixed root directory's slots
  uint32_t fatSectors = 0;   // of one FAT copy
  uint32_t totalSectors = 0;
  uint32_t rootSector = 0;   // FAT12/16: first sector of the root directory
  uint32_t rootSectors = 0;  // FAT12/16
  uint32_t dataSector = 0;   // first sector of cluster 2
  uint32_t clusterCount = 0;
  uint32_t rootCluster = 0;   // FAT32
  uint32_t fsInfoSector = 0;  // FAT32; 0 when there is none
  bool mirrored = true;       // FAT32 may turn mirroring off and use one FAT
  uint32_t activeFat = 0;     // the FAT used when not mirrored

  uint32_t clusterBytes() const { return sectorSize * sectorsPerCluster; }
  uint32_t lastCluster() const { return clusterCount + 1; }
  uint64_t volumeBytes() const { return uint64_t(totalSectors) * sectorSize; }
  uint64_t fatOffset(uint32_t copy) const {
    return (uint64_t(reservedSectors) + uint64_t(copy) * fatSectors) * sectorSize;
  }
  uint64_t clusterOffset(uint32_t cluster) const {
    return (uint64_t(dataSector) + uint64_t(cluster - 2) * sectorsPerCluster) * sectorSize;
  }
};

// Checks the boot sector of a volume of rangeBytes bytes (the partition or
// the image, whichever is smaller, less what the image lacks) and fills
// layout; false with the reason in message.
bool ParseBpb(const uint8_t* bootSector, size_t size, uint64_t rangeBytes, FatLayout& layout, std::string& message);

// Whether the boot sector's dirty flag is set (bit 0 of the byte after the
// drive number, where an extended boot signature says it is kept): a
// system that had the volume in use did not end it cleanly.
bool DirtyFlagSet(const uint8_t* bootSector, FatType type);

// Whether the 512 bytes look like a FAT boot sector at all (a jump and a
// plausible sector size), as a partition-table reader must tell a boot
// sector from a master boot record.
bool LooksLikeBootSector(const uint8_t* sector);

inline uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t Le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
inline void PutLe16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

}  // namespace hv::machine
