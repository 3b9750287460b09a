/*
 * Reads and writes FAT entries of all three widths through a map of cached FAT sectors, keyed by
 * sector index within one FAT copy. sector() loads a sector from the FAT in use and, when the FATs
 * are mirrored, compares it with every other copy, refusing it if any copy differs. byteAt(),
 * readEntry() and writeEntry() work byte by byte on those cached sectors and mark them dirty.
 * next(), chain(), allocate(), link() and release() build chains on top of that, and only flush()
 * writes changed sectors back. Each failure leaves its reason in problem_ through fail().
 */
#include "machine/fat/fat_table.h"

#include <cstring>

namespace hv::machine {

DosError FatTable::fail(DosError error, std::string text) {
  problem_ = std::move(text);
  return error;
}

// The end-of-chain value that link() writes; on FAT32 only the low 28 bits are used.
uint32_t FatTable::endValue() const {
  switch (layout_.type) {
    case FatType::kFat12: return 0xFFF;
    case FatType::kFat16: return 0xFFFF;
    case FatType::kFat32: return 0x0FFFFFFF;
  }
  return 0;
}

// badValue is endValue less 8, for example FFFh - 8 = FF7h on FAT12. next() treats every value
// above it (FF8h to FFFh) as the end of a chain, and this value itself as a broken chain.
uint32_t FatTable::badValue() const { return endValue() - 8; }

DosError FatTable::sector(uint32_t index, Sector*& out) {
  if (auto it = cache_.find(index); it != cache_.end()) {
    out = &it->second;
    return DosError::kNone;
  }
  if (index >= layout_.fatSectors) return fail(DosError::kAccessDenied, "a FAT entry lies past the FAT");
  // When 64 sectors are cached, every dirty sector is written and the whole map is cleared, so a
  // pointer from an earlier sector() call is invalid after any later call.
  if (cache_.size() >= kCacheSectors) {
    if (DosError error = flush(); error != DosError::kNone) return error;
    cache_.clear();
  }
  Sector loaded;
  loaded.bytes.resize(layout_.sectorSize);
  const uint64_t within = uint64_t(index) * layout_.sectorSize;
  // The bytes come from the FAT in use: copy 0 when mirrored, otherwise activeFat.
  if (!io_.read(layout_.fatOffset(firstFat()) + within, loaded.bytes.data(), loaded.bytes.size())) {
    return fail(DosError::kAccessDenied, "cannot read FAT sector " + std::to_string(index));
  }
  if (layout_.mirrored) {
    std::vector<uint8_t> copy(layout_.sectorSize);
    for (uint32_t fat = 1; fat < layout_.fatCount; ++fat) {
      if (!io_.read(layout_.fatOffset(fat) + within, copy.data(), copy.size())) {
        return fail(DosError::kAccessDenied, "cannot read FAT sector " + std::to_string(index));
      }
      // Only the first mismatch is recorded in copiesDiffer_, and every later differing load fails
      // with that same text.
      if (copy != loaded.bytes) {
        if (copiesDiffer_.empty()) {
          copiesDiffer_ = "FAT copies 1 and " + std::to_string(fat + 1) + " differ in sector " + std::to_string(index);
        }
        return fail(DosError::kAccessDenied, copiesDiffer_);
      }
    }
  }
  // Only a sector whose copies agree enters the cache, so a differing sector is compared again on
  // each access.
  out = &cache_.emplace(index, std::move(loaded)).first->second;
  return DosError::kNone;
}

DosError FatTable::byteAt(uint64_t offset, uint8_t*& byte, Sector*& owner) {
  if (DosError error = sector(uint32_t(offset / layout_.sectorSize), owner); error != DosError::kNone) return error;
  byte = &owner->bytes[offset % layout_.sectorSize];
  return DosError::kNone;
}

DosError FatTable::readEntry(uint32_t cluster, uint32_t& raw) {
  const int width = layout_.type == FatType::kFat12 ? 0 : layout_.type == FatType::kFat16 ? 2 : 4;
  // FAT12 entries take one and a half bytes: cluster 5 starts at byte 5 + 2 = 7. FAT16 entries sit
  // at cluster*2 and FAT32 entries at cluster*4.
  const uint64_t offset = width == 0 ? uint64_t(cluster) + cluster / 2 : uint64_t(cluster) * width;
  // A FAT12 entry may straddle two sectors: byte by byte.
  raw = 0;
  for (int i = 0; i < (width == 0 ? 2 : width); ++i) {
    uint8_t* byte = nullptr;
    Sector* owner = nullptr;
    if (DosError error = byteAt(offset + i, byte, owner); error != DosError::kNone) return error;
    raw |= uint32_t(*byte) << (8 * i);
  }
  // Odd clusters hold the top 12 of the 16 bits read, even ones the low 12. For example, bytes ABh
  // then CDh give raw CDABh, so odd cluster 5 reads CDAh.
  if (width == 0) raw = (cluster & 1) ? raw >> 4 : raw & 0xFFF;
  return DosError::kNone;
}

DosError FatTable::writeEntry(uint32_t cluster, uint32_t raw) {
  const int width = layout_.type == FatType::kFat12 ? 0 : layout_.type == FatType::kFat16 ? 2 : 4;
  const uint64_t offset = width == 0 ? uint64_t(cluster) + cluster / 2 : uint64_t(cluster) * width;
  for (int i = 0; i < (width == 0 ? 2 : width); ++i) {
    uint8_t* byte = nullptr;
    Sector* owner = nullptr;
    if (DosError error = byteAt(offset + i, byte, owner); error != DosError::kNone) return error;
    uint8_t value = uint8_t(raw >> (8 * i));
    if (width == 0) {
      // Twelve bits share a byte with the neighbouring entry.
      const uint32_t shifted = (cluster & 1) ? raw << 4 : raw;
      const uint32_t mask = (cluster & 1) ? 0xFFF0 : 0x0FFF;
      value = uint8_t((*byte & ~(mask >> (8 * i))) | ((shifted & mask) >> (8 * i)));
    }
    *byte = value;
    owner->dirty = true;
  }
  return DosError::kNone;
}

DosError FatTable::set(uint32_t cluster, uint32_t value) {
  if (layout_.type != FatType::kFat32) return writeEntry(cluster, value);
  uint32_t raw = 0;
  // The old entry is read first so that its top four bits survive the write.
  if (DosError error = readEntry(cluster, raw); error != DosError::kNone) return error;
  // The top four bits of a FAT32 entry belong to the volume, not to the chain.
  return writeEntry(cluster, (raw & 0xF0000000) | (value & 0x0FFFFFFF));
}

DosError FatTable::next(uint32_t cluster, uint32_t& following) {
  // Only clusters 2 through clusterCount + 1 have entries that describe data.
  if (cluster < 2 || cluster > layout_.lastCluster()) {
    return fail(DosError::kAccessDenied, "cluster " + std::to_string(cluster) + " is not on the volume");
  }
  uint32_t value = 0;
  if (DosError error = readEntry(cluster, value); error != DosError::kNone) return error;
  if (layout_.type == FatType::kFat32) value &= 0x0FFFFFFF;
  if (value > badValue()) {
    following = kEnd;
  } else if (value >= 2 && value <= layout_.lastCluster()) {
    following = value;
  } else {
    return fail(DosError::kAccessDenied, "the chain breaks at cluster " + std::to_string(cluster));
  }
  return DosError::kNone;
}

DosError FatTable::chain(uint32_t first, std::vector<uint32_t>& clusters) {
  clusters.clear();
  for (uint32_t cluster = first; cluster != kEnd;) {
    // A chain longer than the volume's cluster count must revisit some cluster, so the walk stops
    // there instead of looping.
    if (clusters.size() > layout_.clusterCount) {
      return fail(DosError::kAccessDenied, "the chain from cluster " + std::to_string(first) + " loops");
    }
    clusters.push_back(cluster);
    if (DosError error = next(cluster, cluster); error != DosError::kNone) return error;
  }
  return DosError::kNone;
}

DosError FatTable::allocate(uint32_t count, std::vector<uint32_t>& clusters) {
  clusters.clear();
  const uint32_t last = layout_.lastCluster();
  uint32_t cluster = hint_;
  // Scans at most clusterCount entries, wrapping from the last cluster back to 2, so each cluster
  // is examined at most once per call.
  for (uint32_t seen = 0; seen < layout_.clusterCount && clusters.size() < count; ++seen) {
    uint32_t value = 0;
    if (DosError error = readEntry(cluster, value); error != DosError::kNone) return error;
    if ((layout_.type == FatType::kFat32 ? value & 0x0FFFFFFF : value) == 0) clusters.push_back(cluster);
    cluster = cluster == last ? 2 : cluster + 1;
  }
  // Nothing has been linked yet, so giving up here leaves the FAT untouched.
  if (clusters.size() < count) {
    clusters.clear();
    return DosError::kNone;
  }
  // Each taken cluster points at the next, and the last gets the end value; these links reach only
  // the cache until flush().
  for (size_t i = 0; i < clusters.size(); ++i) {
    const uint32_t following = i + 1 < clusters.size() ? clusters[i + 1] : kEnd;
    if (DosError error = link(clusters[i], following); error != DosError::kNone) return error;
  }
  // The hint moves to the cluster after the last one examined, so the next search resumes there.
  hint_ = cluster;
  freeChange_ -= count;
  return DosError::kNone;
}

DosError FatTable::link(uint32_t cluster, uint32_t following) {
  if (cluster < 2 || cluster > layout_.lastCluster()) {
    return fail(DosError::kAccessDenied, "cluster " + std::to_string(cluster) + " is not on the volume");
  }
  return set(cluster, following == kEnd ? endValue() : following);
}

DosError FatTable::release(uint32_t first) {
  std::vector<uint32_t> clusters;
  if (DosError error = chain(first, clusters); error != DosError::kNone) return error;
  for (uint32_t cluster : clusters) {
    if (DosError error = set(cluster, 0); error != DosError::kNone) return error;
  }
  // freeChange_ grows only when the whole chain was walked and cleared; a chain that fails to walk
  // frees nothing.
  freeChange_ += int64_t(clusters.size());
  return DosError::kNone;
}

DosError FatTable::flush() {
  for (auto& [index, cached] : cache_) {
    if (!cached.dirty) continue;
    const uint64_t within = uint64_t(index) * layout_.sectorSize;
    for (uint32_t fat = 0; fat < layout_.fatCount; ++fat) {
      // With mirroring off only activeFat is written; otherwise every copy gets the same bytes,
      // which keeps the comparison in sector() passing.
      if (!layout_.mirrored && fat != layout_.activeFat) continue;
      if (!io_.write(layout_.fatOffset(fat) + within, cached.bytes.data(), cached.bytes.size())) {
        return fail(DosError::kAccessDenied, "cannot write FAT sector " + std::to_string(index));
      }
    }
    // A sector counts as clean only after every copy took it; a failed write leaves it dirty for a
    // later flush.
    cached.dirty = false;
  }
  return DosError::kNone;
}

DosError FatTable::cleanShutdown(bool& clean) {
  clean = true;
  if (layout_.type == FatType::kFat12) return DosError::kNone;
  uint32_t raw = 0;
  // FAT[1] holds the flag: a set bit (8000h on FAT16, 08000000h on FAT32) means the volume was
  // shut down cleanly.
  if (DosError error = readEntry(1, raw); error != DosError::kNone) return error;
  clean = (raw & (layout_.type == FatType::kFat16 ? 0x8000u : 0x08000000u)) != 0;
  return DosError::kNone;
}

DosError FatTable::setCleanShutdown(bool clean) {
  if (layout_.type == FatType::kFat12) return DosError::kNone;
  uint32_t raw = 0;
  if (DosError error = readEntry(1, raw); error != DosError::kNone) return error;
  const uint32_t bit = layout_.type == FatType::kFat16 ? 0x8000u : 0x08000000u;
  const uint32_t changed = clean ? raw | bit : raw & ~bit;
  // An unchanged entry is not written, so its sector is not made dirty for nothing.
  return changed == raw ? DosError::kNone : writeEntry(1, changed);
}

DosError FatTable::countFree(uint32_t& count) {
  count = 0;
  // Reads the entry of every data cluster through the cache, reloading sectors as the cache fills.
  for (uint32_t cluster = 2; cluster <= layout_.lastCluster(); ++cluster) {
    uint32_t value = 0;
    if (DosError error = readEntry(cluster, value); error != DosError::kNone) return error;
    if ((layout_.type == FatType::kFat32 ? value & 0x0FFFFFFF : value) == 0) ++count;
  }
  return DosError::kNone;
}

}  // namespace hv::machine
