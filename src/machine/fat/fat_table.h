// The file allocation table of a volume: entries read and changed through a
// small cache of FAT sectors, changed sectors written to every copy (or the
// active one when a FAT32 volume does not mirror) only when flushed, so the
// volume decides when the FAT reaches the disk. Copies are compared as each
// sector is first read.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "machine/dos/dos_error.h"
#include "machine/fat/bpb.h"
#include "machine/fat/image_io.h"

namespace hv::machine {

class FatTable {
 public:
  // What next() gives after the last cluster of a chain.
  static constexpr uint32_t kEnd = 0xFFFFFFFF;

  FatTable(ImageIo& io, const FatLayout& layout) : io_(io), layout_(layout) {}

  // The cluster after cluster in its chain, or kEnd; a free, bad or reserved
  // entry, or one that points past the last cluster, is a broken chain.
  DosError next(uint32_t cluster, uint32_t& following);
  // The clusters of the chain from first, in order; a chain that loops or
  // breaks is an error, never a hang.
  DosError chain(uint32_t first, std::vector<uint32_t>& clusters);
  // Takes count free clusters, searched from the next-free hint, and chains
  // them in order, the last one ending the chain. Fewer than count free: none
  // is taken and clusters stays empty.
  DosError allocate(uint32_t count, std::vector<uint32_t>& clusters);
  // Makes cluster point at following (kEnd to end the chain there).
  DosError link(uint32_t cluster, uint32_t following);
  // Frees the chain from first.
  DosError release(uint32_t first);
  // Writes every changed FAT sector to the FATs in use.
  DosError flush();

  // The clean-shutdown bit of FAT[1] (FAT16 and FAT32; FAT12 has none and
  // reads as clean).
  DosError cleanShutdown(bool& clean);
  DosError setCleanShutdown(bool clean);
  // Counts the free clusters (reads the whole FAT: for when nothing better
  // is known).
  DosError countFree(uint32_t& count);

  uint32_t hint() const { return hint_; }
  void setHint(uint32_t hint) { hint_ = hint >= 2 && hint <= layout_.lastCluster() ? hint : 2; }
  // Clusters freed less clusters taken since the volume was mapped.
  int64_t freeChange() const { return freeChange_; }
  // Why the last call failed, for the trace and for messages.
  const std::string& problem() const { return problem_; }
  // Where the FAT copies were first found to differ ("" while they agree):
  // the volume needs checking.
  const std::string& copiesDiffer() const { return copiesDiffer_; }

 private:
  struct Sector {
    std::vector<uint8_t> bytes;
    bool dirty = false;
  };
  DosError sector(uint32_t index, Sector*& out);
  DosError byteAt(uint64_t offset, uint8_t*& byte, Sector*& owner);
  DosError readEntry(uint32_t cluster, uint32_t& raw);
  DosError writeEntry(uint32_t cluster, uint32_t raw);
  DosError set(uint32_t cluster, uint32_t value);
  DosError fail(DosError error, std::string text);
  uint32_t endValue() const;
  uint32_t badValue() const;
  uint32_t firstFat() const { return layout_.mirrored ? 0 : layout_.activeFat; }

  static constexpr size_t kCacheSectors = 64;
  ImageIo& io_;
  const FatLayout& layout_;
  std::map<uint32_t, Sector> cache_;
  uint32_t hint_ = 2;
  int64_t freeChange_ = 0;
  std::string problem_;
  std::string copiesDiffer_;
};

}  // namespace hv::machine
