/*
 * Carries out DOS file operations on a FAT volume image. Map() checks the boot sector and reads
 * the clean-shutdown bit and FSInfo. Each directory is read whole into a Listing cached by its
 * first cluster (0 for the fixed root); scan(), findIn() and walk() search it, and writeSlot() and
 * markDeleted() change it and write it back sector by sector. Writes follow an order:
 * beginChange() clears the clean bit, data and chains are synced before an entry points at them,
 * and clusters are freed only after the entry that dropped them is synced; finish() restores the
 * bit. FatFile writes its entry only on commit().
 */
#include "machine/fat/fat_volume.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "machine/fat/directory_entry.h"

namespace hv::machine {
namespace {

// DOS keeps a directory within 65536 entries.
constexpr uint64_t kMaxDirectoryBytes = 65536 * 32;
// The attribute bits a caller may give a file; the label and directory bits are not among them.
constexpr uint8_t kFileAttributes = kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrArchive;
// The three FSInfo signatures, checked at offsets 0, 484 and 508 before the sector's counts are
// used.
constexpr uint32_t kFsInfoLead = 0x41615252, kFsInfoStruct = 0x61417272, kFsInfoTrail = 0xAA550000;

// The host clock as a DOS date and time, used for every stamp this volume writes.
DosStamp Now() { return ToDosStamp(time(nullptr)); }

// DOS matches a search pattern against the 11 name bytes as stored, so "."
// and ".." match as any name does (a first byte 05h stands for E5h).
bool StoredNameMatches(const uint8_t* name, std::string_view pattern) {
  // The raw bytes are compared, so the pattern sees stored names exactly as they are, padding
  // included.
  std::string stored(reinterpret_cast<const char*>(name), 11);
  if (name[0] == 0x05) stored[0] = char(kDeletedMark);
  return FcbNameMatches(stored, pattern);
}

}  // namespace

// ---- FatVolume: mapping, directories ----

std::unique_ptr<FatVolume> FatVolume::Map(ImageIo io, std::string& message) {
  // Only the first 512 bytes are read; ParseBpb gets that size and the image length.
  uint8_t boot[512];
  if (io.length() < sizeof boot || !io.read(0, boot, sizeof boot)) {
    message = "the image ends before the boot sector";
    return nullptr;
  }
  FatLayout layout;
  if (!ParseBpb(boot, sizeof boot, io.length(), layout, message)) return nullptr;
  std::unique_ptr<FatVolume> volume(new FatVolume(io.part(0, layout.volumeBytes()), layout));
  bool clean = true;
  if (volume->fat_.cleanShutdown(clean) != DosError::kNone) {
    message = volume->fat_.problem();
    return nullptr;
  }
  // wasClean_ decides whether beginChange() and finish() touch the clean-shutdown bit at all, so a
  // volume found unclean stays marked that way.
  volume->wasClean_ = clean;
  // If FSInfo is missing or fails its checks, fsInfo_ stays empty and the free count is later
  // taken from the FAT when asked.
  volume->readFsInfo();
  return volume;
}

DosError FatVolume::fail(DosError error, std::string why) {
  denial_ = std::move(why);
  return error;
}

void FatVolume::readFsInfo() {
  // fsInfoSector 0 means the volume has no FSInfo sector to read.
  if (layout_.fsInfoSector == 0) return;
  std::vector<uint8_t> sector(layout_.sectorSize);
  if (!io_.read(uint64_t(layout_.fsInfoSector) * layout_.sectorSize, sector.data(), sector.size())) return;
  // All three signatures must match; otherwise fsInfo_ stays empty and writeFsInfo() never writes
  // the sector.
  if (Le32(&sector[0]) != kFsInfoLead || Le32(&sector[484]) != kFsInfoStruct || Le32(&sector[508]) != kFsInfoTrail) {
    return;
  }
  fsInfo_ = std::move(sector);
  const uint32_t free = Le32(&fsInfo_[488]);
  // A free count larger than the volume's cluster count is ignored, which leaves fsInfoFree_
  // unknown.
  if (free <= layout_.clusterCount) fsInfoFree_ = free;
  // setHint() replaces a hint outside 2 to the last cluster with 2.
  fat_.setHint(Le32(&fsInfo_[492]));
}

DosError FatVolume::listing(uint32_t dir, Listing*& out) {
  // Listings stay cached for the volume's life and are changed in place, so each lookup sees
  // earlier writes without rereading the disk.
  if (auto it = listings_.find(dir); it != listings_.end()) {
    out = &it->second;
    return DosError::kNone;
  }
  Listing loaded;
  // Directory 0 is the fixed root region: one chunk of rootSectors, of which only rootEntries
  // slots count.
  if (dir == 0) {
    loaded.chunkBytes = layout_.rootSectors * layout_.sectorSize;
    loaded.chunks.push_back(uint64_t(layout_.rootSector) * layout_.sectorSize);
    loaded.limit = layout_.rootEntries;
  } else {
    std::vector<uint32_t> clusters;
    if (fat_.chain(dir, clusters) != DosError::kNone) return fail(DosError::kPathNotFound, fat_.problem());
    // A directory chain larger than 65536 entries is refused as a path error instead of being
    // read.
    if (uint64_t(clusters.size()) * layout_.clusterBytes() > kMaxDirectoryBytes) {
      return fail(DosError::kPathNotFound, "the directory at cluster " + std::to_string(dir) + " is too long");
    }
    loaded.chunkBytes = layout_.clusterBytes();
    for (uint32_t cluster : clusters) loaded.chunks.push_back(layout_.clusterOffset(cluster));
    // limit counts entries: 4 clusters of 2048 bytes give 4*2048/32 = 256 slots.
    loaded.limit = uint32_t(clusters.size() * loaded.chunkBytes / kEntrySize);
  }
  // bytes holds the chunks back to back, so slot n sits at byte n*32 whatever cluster holds it;
  // chunks maps each piece back to its disk offset.
  loaded.bytes.resize(loaded.chunks.size() * loaded.chunkBytes);
  for (size_t i = 0; i < loaded.chunks.size(); ++i) {
    if (!io_.read(loaded.chunks[i], loaded.bytes.data() + i * loaded.chunkBytes, loaded.chunkBytes)) {
      return fail(DosError::kAccessDenied, "cannot read the directory at cluster " + std::to_string(dir));
    }
  }
  out = &listings_.emplace(dir, std::move(loaded)).first->second;
  return DosError::kNone;
}

DosError FatVolume::scan(uint32_t dir, std::vector<Found>& entries, DotEntries dots) {
  entries.clear();
  Listing* list = nullptr;
  if (DosError error = listing(dir, list); error != DosError::kNone) return error;
  std::vector<uint32_t> longSlots;
  // A zero first byte ends the scan, since no entry follows the end marker.
  for (uint32_t slot = 0; slot < list->slots(); ++slot) {
    EntryView view{list->entry(slot)};
    if (view.end()) break;
    // A deleted entry breaks any run of long-name slots that came before it.
    if (view.deleted()) {
      longSlots.clear();
      continue;
    }
    if (view.longName()) {
      longSlots.push_back(slot);
      continue;
    }
    Found found;
    found.dir = dir;
    found.slot = slot;
    std::memcpy(found.entry, view.bytes, kEntrySize);
    const uint8_t sum = LongNameChecksum(view.bytes);
    // Long-name slots are kept only if each carries the short entry's checksum at byte 13; with
    // none pending, all_of is true and longSlots stays empty.
    if (std::all_of(longSlots.begin(), longSlots.end(), [&](uint32_t s) { return list->entry(s)[13] == sum; })) {
      found.longSlots = longSlots;
    }
    longSlots.clear();
    // Volume labels are not files; "." and ".." are the directory's own.
    if ((view.attributes() & kAttrLabel) || DecodeEntryName(view.bytes).empty()) continue;
    // A first byte '.' marks the directory's own two entries; only DotEntries::kKeep lets them
    // through.
    if (view.bytes[0] == '.' && dots == DotEntries::kSkip) continue;
    entries.push_back(std::move(found));
  }
  return DosError::kNone;
}

DosError FatVolume::findIn(uint32_t dir, const std::string& name, Found& found) {
  std::vector<Found> entries;
  if (DosError error = scan(dir, entries); error != DosError::kNone) return error;
  for (Found& entry : entries) {
    // The comparison is exact against the upper-cased decoded name, so a lower-case name is never
    // found.
    if (DecodeEntryName(entry.entry) == name) {
      found = std::move(entry);
      return DosError::kNone;
    }
  }
  return DosError::kFileNotFound;
}

DosError FatVolume::subdirectoryOf(const Found& found, uint32_t& dir) {
  // The const_cast only serves EntryView; the entry is only read here.
  dir = EntryView{const_cast<uint8_t*>(found.entry)}.firstCluster(layout_.type);
  // Cluster 0 or 1, or one past the last cluster, cannot start a subdirectory.
  if (dir < 2 || dir > layout_.lastCluster()) {
    return fail(DosError::kPathNotFound, DecodeEntryName(found.entry) + ": the directory's cluster " +
                                             std::to_string(dir) + " is not on the volume");
  }
  return DosError::kNone;
}

DosError FatVolume::walk(const DosPath& path, size_t count, uint32_t& dir) {
  // denial_ is cleared so that a failure reports only this walk's reason.
  denial_.clear();
  dir = rootDir();
  for (size_t i = 0; i < count; ++i) {
    // A device name cannot stand as a directory in a path.
    if (IsDeviceName(path.parts[i])) return DosError::kPathNotFound;
    Found found;
    const DosError error = findIn(dir, path.parts[i], found);
    // A missing part, or one that is a file, is reported as a missing path; other errors pass
    // through unchanged.
    if (error == DosError::kFileNotFound || (error == DosError::kNone && !(found.entry[11] & kAttrDirectory))) {
      return DosError::kPathNotFound;
    }
    if (error != DosError::kNone) return error;
    if (DosError bad = subdirectoryOf(found, dir); bad != DosError::kNone) return bad;
  }
  return DosError::kNone;
}

DosError FatVolume::findPath(const DosPath& path, Found& found) {
  // An empty path names the root itself, which has no entry to find.
  if (path.parts.empty()) return DosError::kPathNotFound;
  uint32_t dir = 0;
  // Every part but the leaf is walked as a directory.
  if (DosError error = walk(path, path.parts.size() - 1, dir); error != DosError::kNone) return error;
  return findIn(dir, path.leaf(), found);
}

DosError FatVolume::writeSlots(Listing& list, const std::vector<uint32_t>& before, uint32_t last) {
  // Writes only the sectors holding changed slots: the sector of last, plus each distinct other
  // sector in before. With 16 slots per sector, before {3,4,20} and last 21 write sectors 0 and 1.
  const uint32_t perSector = layout_.sectorSize / kEntrySize;
  std::vector<uint32_t> sectors;
  for (uint32_t slot : before) {
    if (slot / perSector != last / perSector) sectors.push_back(slot / perSector);
  }
  std::sort(sectors.begin(), sectors.end());
  sectors.erase(std::unique(sectors.begin(), sectors.end()), sectors.end());
  sectors.push_back(last / perSector);
  for (uint32_t sector : sectors) {
    const uint64_t at = uint64_t(sector) * layout_.sectorSize;
    // A sector never spans two chunks, because a cluster and the root region are each a whole
    // number of sectors.
    const uint64_t chunk = at / list.chunkBytes;
    if (!io_.write(list.chunks[chunk] + at % list.chunkBytes, list.bytes.data() + at, layout_.sectorSize)) {
      return fail(DosError::kAccessDenied, "cannot write a directory sector");
    }
  }
  return DosError::kNone;
}

DosError FatVolume::writeSlot(uint32_t dir, uint32_t slot, const uint8_t* entry) {
  Listing* list = nullptr;
  if (DosError error = listing(dir, list); error != DosError::kNone) return error;
  uint32_t end = 0;
  while (end < list->slots() && !EntryView{list->entry(end)}.end()) ++end;
  std::vector<uint32_t> before;
  // When writing at or past the end marker, the slots in between get E5h. The slot after becomes
  // the new end marker unless it already starts with zero. For example, with end 5 and slot 7,
  // slots 5 and 6 are marked deleted and slot 8 is zeroed.
  if (slot >= end) {
    for (uint32_t s = end; s < slot; ++s) {
      list->entry(s)[0] = kDeletedMark;
      before.push_back(s);
    }
    if (slot + 1 < list->slots() && list->entry(slot + 1)[0] != 0) {
      list->entry(slot + 1)[0] = 0;
      before.push_back(slot + 1);
    }
  }
  std::memcpy(list->entry(slot), entry, kEntrySize);
  return writeSlots(*list, before, slot);
}

DosError FatVolume::markDeleted(const Found& found) {
  Listing* list = nullptr;
  if (DosError error = listing(found.dir, list); error != DosError::kNone) return error;
  // The long-name slots go with the short entry, and all of them reach the disk in one writeSlots
  // call.
  for (uint32_t slot : found.longSlots) list->entry(slot)[0] = kDeletedMark;
  list->entry(found.slot)[0] = kDeletedMark;
  return writeSlots(*list, found.longSlots, found.slot);
}

DosError FatVolume::growDirectory(uint32_t dir, Listing& list) {
  // A directory may not grow past 65536 entries.
  if (list.bytes.size() + layout_.clusterBytes() > kMaxDirectoryBytes) {
    return fail(DosError::kAccessDenied, "the directory is full");
  }
  // The volume is marked in use before the FAT changes.
  if (DosError error = beginChange(); error != DosError::kNone) return error;
  std::vector<uint32_t> added;
  if (DosError error = fat_.allocate(1, added); error != DosError::kNone) return fail(error, fat_.problem());
  if (added.empty()) return fail(DosError::kAccessDenied, "the disk is full");
  // The new cluster holds no entries before the directory's chain reaches it.
  const std::vector<uint8_t> zeros(layout_.clusterBytes(), 0);
  if (!io_.write(layout_.clusterOffset(added[0]), zeros.data(), zeros.size())) {
    return fail(DosError::kAccessDenied, "cannot write a directory cluster");
  }
  // The zeroed cluster is synced before the chain reaches it, so after a crash the directory
  // either lacks the cluster or finds it empty.
  if (DosError error = sync(); error != DosError::kNone) return error;
  std::vector<uint32_t> clusters;
  if (DosError error = fat_.chain(dir, clusters); error != DosError::kNone) return fail(error, fat_.problem());
  // allocate() already ended the new cluster's chain; only the link from the directory's last
  // cluster is missing.
  if (DosError error = fat_.link(clusters.back(), added[0]); error != DosError::kNone) return fail(error, fat_.problem());
  if (DosError error = fat_.flush(); error != DosError::kNone) return fail(error, fat_.problem());
  // The cached listing grows to match, so the old slots() becomes the first slot of the new
  // cluster.
  list.bytes.insert(list.bytes.end(), zeros.begin(), zeros.end());
  list.chunks.push_back(layout_.clusterOffset(added[0]));
  list.limit = uint32_t(list.bytes.size() / kEntrySize);
  return DosError::kNone;
}

DosError FatVolume::reserveSlot(uint32_t dir, uint32_t& slot) {
  Listing* list = nullptr;
  if (DosError error = listing(dir, list); error != DosError::kNone) return error;
  bool ended = false;
  // Takes the first deleted slot, or any slot from the end marker on; reserved_ skips slots that a
  // pending create already holds.
  for (slot = 0; slot < list->slots(); ++slot) {
    EntryView view{list->entry(slot)};
    // ended stays true once set, because every slot past the end marker is free.
    ended = ended || view.end();
    if ((ended || view.deleted()) && reserved_.insert({dir, slot}).second) return DosError::kNone;
  }
  // The fixed root region cannot grow.
  if (dir == 0) return fail(DosError::kAccessDenied, "the root directory is full");
  // The new slot is the first one of the cluster that growDirectory() adds.
  slot = list->slots();
  if (DosError error = growDirectory(dir, *list); error != DosError::kNone) return error;
  reserved_.insert({dir, slot});
  return DosError::kNone;
}

void FatVolume::newEntry(const uint8_t* name, uint8_t attributes, uint32_t cluster, uint8_t* entry) const {
  // Unused bytes stay zero, and the creation, access and write stamps all take the same moment.
  std::memset(entry, 0, kEntrySize);
  std::memcpy(entry, name, 11);
  EntryView view{entry};
  view.setAttributes(attributes);
  const DosStamp now = Now();
  view.setStamp(now.time, now.date);
  PutLe16(entry + 14, now.time);  // created
  PutLe16(entry + 16, now.date);
  PutLe16(entry + 18, now.date);  // last accessed
  view.setFirstCluster(layout_.type, cluster);
}

// ---- FatVolume: the run ----

DosError FatVolume::sync() {
  // A failed sync fails the whole operation that asked for it.
  return io_.sync() ? DosError::kNone : fail(DosError::kAccessDenied, "cannot sync the image");
}

DosError FatVolume::beginChange() {
  // Only the first change of a run marks the volume; later ones pass straight through.
  if (changing_) return DosError::kNone;
  // Only a volume found clean is marked in use here and restored by finish().
  if (wasClean_) {
    if (DosError error = fat_.setCleanShutdown(false); error != DosError::kNone) return fail(error, fat_.problem());
    // The cleared bit is flushed and synced before any other change reaches the disk.
    if (DosError error = fat_.flush(); error != DosError::kNone) return fail(error, fat_.problem());
    if (DosError error = sync(); error != DosError::kNone) return error;
  }
  changing_ = true;
  return DosError::kNone;
}

DosError FatVolume::freeClusters(uint32_t& count) {
  // The FAT is counted only once, and only when FSInfo gave no count; countedAt_ keeps
  // freeChange() at that moment, so later changes are added on top.
  if (fsInfoFree_ < 0 && countedFree_ < 0) {
    uint32_t counted = 0;
    if (DosError error = fat_.countFree(counted); error != DosError::kNone) return fail(error, fat_.problem());
    countedFree_ = counted;
    countedAt_ = fat_.freeChange();
  }
  // For example, FSInfo says 100 free, then 3 clusters are taken and 1 freed: 100 + (-2) = 98,
  // clamped to 0 through clusterCount.
  const int64_t free = fsInfoFree_ >= 0 ? fsInfoFree_ + fat_.freeChange() : countedFree_ + fat_.freeChange() - countedAt_;
  count = uint32_t(std::clamp<int64_t>(free, 0, layout_.clusterCount));
  return DosError::kNone;
}

DosError FatVolume::writeFsInfo() {
  if (fsInfo_.empty()) return DosError::kNone;
  std::vector<uint8_t> sector = fsInfo_;
  // An unknown free count stays unknown unless the run counted it.
  if (fsInfoFree_ >= 0 || countedFree_ >= 0) {
    uint32_t free = 0;
    if (DosError error = freeClusters(free); error != DosError::kNone) return error;
    PutLe32(&sector[488], free);
  }
  // The next-free hint is written even when the free count stays unknown.
  PutLe32(&sector[492], fat_.hint());
  // An unchanged sector is not written.
  if (sector == fsInfo_) return DosError::kNone;
  if (!io_.write(uint64_t(layout_.fsInfoSector) * layout_.sectorSize, sector.data(), sector.size())) {
    return fail(DosError::kAccessDenied, "cannot write the FSInfo sector");
  }
  fsInfo_ = std::move(sector);
  return DosError::kNone;
}

DosError FatVolume::finish() {
  // Nothing is pending unless beginChange() ran since the last finish().
  if (!changing_) return DosError::kNone;
  if (DosError error = fat_.flush(); error != DosError::kNone) return fail(error, fat_.problem());
  if (DosError error = writeFsInfo(); error != DosError::kNone) return error;
  if (DosError error = sync(); error != DosError::kNone) return error;
  // The clean bit is set again only after the FAT, FSInfo and a sync, so a crash before that
  // leaves the volume marked in use.
  if (wasClean_) {
    if (DosError error = fat_.setCleanShutdown(true); error != DosError::kNone) return fail(error, fat_.problem());
    if (DosError error = fat_.flush(); error != DosError::kNone) return fail(error, fat_.problem());
    if (DosError error = sync(); error != DosError::kNone) return error;
  }
  changing_ = false;
  return DosError::kNone;
}

// Frees what no entry points at any more, after the entry that let it go is
// on the disk.
DosError FatVolume::releaseChain(uint32_t first) {
  // first 0 means the entry had no clusters; a failed release keeps its reason in denial_, and the
  // flush below still goes ahead.
  if (first != 0 && fat_.release(first) != DosError::kNone) {
    // A broken chain stays as lost clusters; the entry is already right.
    denial_ = fat_.problem();
  }
  if (DosError error = fat_.flush(); error != DosError::kNone) return fail(error, fat_.problem());
  if (DosError error = writeFsInfo(); error != DosError::kNone) return error;
  return sync();
}

// ---- FatVolume: the file system ----

DosError FatVolume::open(const DosPath& path, Access access, std::unique_ptr<OpenFile>& file) {
  if (!path.parts.empty() && IsDeviceName(path.leaf())) return DosError::kAccessDenied;
  Found found;
  if (DosError error = findPath(path, found); error != DosError::kNone) return error;
  // Directories cannot be opened as files, and read-only files refuse any access that writes.
  if (found.entry[11] & kAttrDirectory) return DosError::kAccessDenied;
  if (access != Access::kRead && (found.entry[11] & kAttrReadOnly)) return DosError::kAccessDenied;
  // The file starts from a copy of the entry as found, and loadChain() reads its chain on first
  // use.
  std::unique_ptr<FatFile> opened(new FatFile(*this));
  opened->path_ = path;
  opened->dir_ = found.dir;
  opened->slot_ = found.slot;
  opened->haveSlot_ = true;
  std::memcpy(opened->entry_, found.entry, kEntrySize);
  opened->size_ = EntryView{found.entry}.size();
  opened->readable_ = access != Access::kWrite;
  opened->writable_ = access != Access::kRead;
  file = std::move(opened);
  return DosError::kNone;
}

DosError FatVolume::startCreate(const DosPath& path, uint8_t attributes, bool exclusive,
                                std::unique_ptr<OpenFile>& file) {
  if (path.parts.empty()) return DosError::kPathNotFound;
  // A create refuses device names and any attempt to make a label or a directory.
  if (IsDeviceName(path.leaf()) || (attributes & (kAttrLabel | kAttrDirectory))) return DosError::kAccessDenied;
  uint8_t name[11];
  // The name is checked before the path is walked, so a name DOS cannot store fails as path not
  // found.
  if (!EncodeEntryName(path.leaf(), name)) return DosError::kPathNotFound;
  uint32_t dir = 0;
  if (DosError error = walk(path, path.parts.size() - 1, dir); error != DosError::kNone) return error;
  Found found;
  const DosError lookup = findIn(dir, path.leaf(), found);
  std::unique_ptr<FatFile> created(new FatFile(*this));
  // An existing file is kept until commit(), which writes the new entry into its slot and then
  // frees its old clusters.
  if (lookup == DosError::kNone) {
    if (exclusive) return DosError::kFileExists;
    // A create never empties a directory or a protected file.
    if (found.entry[11] & (kAttrDirectory | kAttrReadOnly | kAttrHidden | kAttrSystem)) return DosError::kAccessDenied;
  } else if (lookup == DosError::kFileNotFound) {
    // A new name reserves a slot now, so two pending creates in one directory never pick the same
    // slot.
    if (DosError error = reserveSlot(dir, created->slot_); error != DosError::kNone) return error;
    created->haveSlot_ = true;
  } else {
    return lookup;
  }
  // The archive bit is always set, and cluster 0 means a file closed without writes is committed
  // empty.
  newEntry(name, uint8_t((attributes & kFileAttributes) | kAttrArchive), 0, created->entry_);
  created->path_ = path;
  created->dir_ = dir;
  created->exclusive_ = exclusive;
  created->pending_ = true;
  created->readable_ = created->writable_ = true;
  // The new file's chain starts empty, never the replaced file's.
  created->chainLoaded_ = true;
  // written_ makes the committed entry take the archive bit and the current time.
  created->written_ = true;
  file = std::move(created);
  return DosError::kNone;
}

DosError FatVolume::create(const DosPath& path, uint8_t attributes, std::unique_ptr<OpenFile>& file) {
  return startCreate(path, attributes, false, file);
}

DosError FatVolume::createNew(const DosPath& path, uint8_t attributes, std::unique_ptr<OpenFile>& file) {
  return startCreate(path, attributes, true, file);
}

DosError FatVolume::createUnique(const DosPath& directory, uint8_t attributes,
                                 const std::function<bool(const DosPath&)>& inUse, std::unique_ptr<OpenFile>& file) {
  uint32_t dir = 0;
  if (DosError error = walk(directory, directory.parts.size(), dir); error != DosError::kNone) return error;
  // The seed starts from the clock once per process and only increases, so successive calls try
  // different names.
  static uint32_t seed = uint32_t(time(nullptr));
  // Up to 4096 names are tried; each must be absent from the directory and not claimed by inUse.
  for (int attempt = 0; attempt < 4096; ++attempt) {
    char name[9];
    // Eight hex digits always form a valid 8.3 base, for example seed 1A2B3C4Dh gives "1A2B3C4D".
    std::snprintf(name, sizeof name, "%08X", seed++);
    DosPath path = directory;
    path.parts.push_back(name);
    Found found;
    if (findIn(dir, name, found) == DosError::kFileNotFound && !inUse(path)) {
      // The create is exclusive, so a name taken before commit() makes it fail instead of
      // overwriting.
      return startCreate(path, attributes, true, file);
    }
  }
  return DosError::kAccessDenied;
}

DosError FatVolume::remove(const DosPath& path) {
  if (!path.parts.empty() && IsDeviceName(path.leaf())) return DosError::kAccessDenied;
  Found found;
  if (DosError error = findPath(path, found); error != DosError::kNone) return error;
  // Directories go through removeDirectory(), and read-only files cannot be removed.
  if (found.entry[11] & (kAttrDirectory | kAttrReadOnly)) return DosError::kAccessDenied;
  if (DosError error = beginChange(); error != DosError::kNone) return error;
  // The entry is deleted and synced before its clusters are freed, so a crash leaves lost clusters
  // and never an entry pointing at freed ones.
  if (DosError error = markDeleted(found); error != DosError::kNone) return error;
  if (DosError error = sync(); error != DosError::kNone) return error;
  return releaseChain(EntryView{found.entry}.firstCluster(layout_.type));
}

DosError FatVolume::rename(const DosPath& from, const DosPath& to) {
  if (from.parts.empty() || to.parts.empty()) return DosError::kPathNotFound;
  if (IsDeviceName(from.leaf()) || IsDeviceName(to.leaf())) return DosError::kAccessDenied;
  Found source;
  if (DosError error = findPath(from, source); error != DosError::kNone) return error;
  uint32_t toDir = 0;
  if (DosError error = walk(to, to.parts.size() - 1, toDir); error != DosError::kNone) return error;
  Found target;
  // An existing target, or a failed lookup, refuses the rename.
  if (findIn(toDir, to.leaf(), target) != DosError::kFileNotFound) return DosError::kAccessDenied;
  // DOS renames a directory in its own parent only.
  if ((source.entry[11] & kAttrDirectory) && toDir != source.dir) return DosError::kAccessDenied;
  uint8_t renamed[kEntrySize];
  std::memcpy(renamed, source.entry, kEntrySize);
  // Only the 11 name bytes change; the stamps, size and first cluster stay.
  if (!EncodeEntryName(to.leaf(), renamed)) return DosError::kPathNotFound;
  if (DosError error = beginChange(); error != DosError::kNone) return error;
  if (toDir == source.dir) {
    // In place: the long name described the old name, so it goes with it.
    Listing* list = nullptr;
    if (DosError error = listing(source.dir, list); error != DosError::kNone) return error;
    // The old long-name slots are marked deleted, and the short entry is overwritten in its own
    // slot.
    for (uint32_t slot : source.longSlots) list->entry(slot)[0] = kDeletedMark;
    std::memcpy(list->entry(source.slot), renamed, kEntrySize);
    if (DosError error = writeSlots(*list, source.longSlots, source.slot); error != DosError::kNone) return error;
    return sync();
  }
  // Across directories the new entry is on the disk before the old one goes.
  uint32_t slot = 0;
  // The slot is reserved only while it is written, and is released from reserved_ whether or not
  // the write worked.
  if (DosError error = reserveSlot(toDir, slot); error != DosError::kNone) return error;
  const DosError written = writeSlot(toDir, slot, renamed);
  reserved_.erase({toDir, slot});
  if (written != DosError::kNone) return written;
  if (DosError error = sync(); error != DosError::kNone) return error;
  // The source goes only after the target is synced, so a crash in between leaves two entries for
  // one chain, never none.
  if (DosError error = markDeleted(source); error != DosError::kNone) return error;
  return sync();
}

DosError FatVolume::attributes(const DosPath& path, uint8_t& out) {
  if (!path.parts.empty() && IsDeviceName(path.leaf())) return DosError::kFileNotFound;
  Found found;
  if (DosError error = findPath(path, found); error != DosError::kNone) return error;
  // Only the file attribute bits and the directory bit are reported.
  out = found.entry[11] & (kFileAttributes | kAttrDirectory);
  return DosError::kNone;
}

DosError FatVolume::setAttributes(const DosPath& path, uint8_t attributes) {
  // The directory and label bits cannot be set through this call.
  if (attributes & ~kFileAttributes) return DosError::kAccessDenied;
  if (!path.parts.empty() && IsDeviceName(path.leaf())) return DosError::kFileNotFound;
  Found found;
  if (DosError error = findPath(path, found); error != DosError::kNone) return error;
  // The directory bit is kept as it was.
  const uint8_t wanted = uint8_t(attributes | (found.entry[11] & kAttrDirectory));
  // When nothing changes, nothing is written and beginChange() is not called.
  if (wanted == found.entry[11]) return DosError::kNone;
  if (DosError error = beginChange(); error != DosError::kNone) return error;
  // The entry keeps its slot and name bytes, so a long name stays valid.
  found.entry[11] = wanted;
  if (DosError error = writeSlot(found.dir, found.slot, found.entry); error != DosError::kNone) return error;
  return sync();
}

DosError FatVolume::checkDirectory(const DosPath& path) {
  // Succeeds only if every part of the path is a directory.
  uint32_t dir = 0;
  return walk(path, path.parts.size(), dir);
}

DosError FatVolume::list(const DosPath& directory, std::string_view pattern, std::vector<DosEntry>& out) {
  out.clear();
  uint32_t dir = 0;
  if (DosError error = walk(directory, directory.parts.size(), dir); error != DosError::kNone) return error;
  // As DOS searches a volume: in the directory's order, "." and ".." too.
  std::vector<Found> entries;
  if (DosError error = scan(dir, entries, DotEntries::kKeep); error != DosError::kNone) return error;
  for (Found& found : entries) {
    // The pattern sees the stored 11 bytes, with 05h turned back into E5h.
    if (!StoredNameMatches(found.entry, pattern)) continue;
    DosEntry entry;
    entry.name = DecodeEntryName(found.entry);
    EntryView view{found.entry};
    entry.attributes = view.attributes() & (kFileAttributes | kAttrDirectory);
    entry.stamp = DosStamp{view.time(), view.date()};
    // Directories report size 0, whatever their entry holds.
    entry.size = (entry.attributes & kAttrDirectory) ? 0 : view.size();
    out.push_back(std::move(entry));
  }
  return DosError::kNone;
}

DosError FatVolume::makeDirectory(const DosPath& path) {
  if (path.parts.empty() || IsDeviceName(path.leaf())) return DosError::kAccessDenied;
  uint8_t name[11];
  if (!EncodeEntryName(path.leaf(), name)) return DosError::kPathNotFound;
  uint32_t dir = 0;
  if (DosError error = walk(path, path.parts.size() - 1, dir); error != DosError::kNone) return error;
  Found found;
  // Any existing entry, file or directory, or a failed lookup, refuses the name.
  if (findIn(dir, path.leaf(), found) != DosError::kFileNotFound) return DosError::kAccessDenied;
  if (DosError error = beginChange(); error != DosError::kNone) return error;
  uint32_t slot = 0;
  if (DosError error = reserveSlot(dir, slot); error != DosError::kNone) return error;
  const DosError made = makeDirectoryAt(dir, slot, name);
  // The reservation is released either way; on success the written entry now holds the slot.
  reserved_.erase({dir, slot});
  return made;
}

DosError FatVolume::makeDirectoryAt(uint32_t parent, uint32_t slot, const uint8_t* name) {
  std::vector<uint32_t> cluster;
  // allocate() ends the single cluster's chain at once, in the cache until flushed.
  if (DosError error = fat_.allocate(1, cluster); error != DosError::kNone) return fail(error, fat_.problem());
  if (cluster.empty()) return fail(DosError::kAccessDenied, "the disk is full");
  std::vector<uint8_t> bytes(layout_.clusterBytes(), 0);
  uint8_t dots[11];
  std::memset(dots, ' ', sizeof dots);
  dots[0] = '.';
  // "." points at the new directory's own cluster.
  newEntry(dots, kAttrDirectory, cluster[0], bytes.data());
  dots[1] = '.';
  // ".." of a directory in the root points at cluster 0.
  newEntry(dots, kAttrDirectory, parent == rootDir() ? 0 : parent, bytes.data() + kEntrySize);
  // The directory's cluster and chain are on the disk before its entry.
  if (!io_.write(layout_.clusterOffset(cluster[0]), bytes.data(), bytes.size())) {
    return fail(DosError::kAccessDenied, "cannot write a directory cluster");
  }
  if (DosError error = fat_.flush(); error != DosError::kNone) return fail(error, fat_.problem());
  if (DosError error = sync(); error != DosError::kNone) return error;
  uint8_t entry[kEntrySize];
  // The entry is built only after the cluster and its FAT entry are synced, so until then nothing
  // points at them.
  newEntry(name, kAttrDirectory, cluster[0], entry);
  if (DosError error = writeSlot(parent, slot, entry); error != DosError::kNone) return error;
  // FSInfo is rewritten with the taken cluster counted.
  if (DosError error = writeFsInfo(); error != DosError::kNone) return error;
  return sync();
}

DosError FatVolume::removeDirectory(const DosPath& path) {
  if (path.parts.empty()) return DosError::kAccessDenied;
  Found found;
  const DosError lookup = findPath(path, found);
  // A missing name, or one that is a file, is reported as path not found.
  if (lookup == DosError::kFileNotFound || (lookup == DosError::kNone && !(found.entry[11] & kAttrDirectory))) {
    return DosError::kPathNotFound;
  }
  if (lookup != DosError::kNone) return lookup;
  uint32_t dir = 0;
  if (DosError error = subdirectoryOf(found, dir); error != DosError::kNone) return error;
  std::vector<Found> entries;
  if (DosError error = scan(dir, entries); error != DosError::kNone) return error;
  // Any entry that scan() reports keeps the directory from being removed.
  if (!entries.empty()) return DosError::kAccessDenied;
  if (DosError error = beginChange(); error != DosError::kNone) return error;
  if (DosError error = markDeleted(found); error != DosError::kNone) return error;
  if (DosError error = sync(); error != DosError::kNone) return error;
  // The cached listing is dropped because its clusters are about to be freed and may be reused.
  listings_.erase(dir);
  return releaseChain(dir);
}

DosError FatVolume::freeSpace(DosSpace& out) {
  uint32_t free = 0;
  if (DosError error = freeClusters(free); error != DosError::kNone) return error;
  // DOS counts in 16 bits: a big volume is told as bigger clusters.
  uint64_t sectorsPerCluster = layout_.sectorsPerCluster, total = layout_.clusterCount;
  uint64_t freeCount = free;
  // For example, 200000 clusters of 4 sectors are halved twice, to 50000 clusters of 16 sectors,
  // and the free count is halved the same way; sectorsPerCluster stops at 8000h.
  while (total > 0xFFFF && sectorsPerCluster < 0x8000) {
    sectorsPerCluster *= 2;
    total /= 2;
    freeCount /= 2;
  }
  out.sectorsPerCluster = uint16_t(sectorsPerCluster);
  out.bytesPerSector = uint16_t(layout_.sectorSize);
  // Whatever still exceeds 16 bits is capped at FFFFh.
  out.freeClusters = uint16_t(std::min<uint64_t>(freeCount, 0xFFFF));
  out.totalClusters = uint16_t(std::min<uint64_t>(total, 0xFFFF));
  return DosError::kNone;
}

// ---- FatFile ----

FatFile::~FatFile() {
  // After close() there is nothing left to do.
  if (closed_) return;
  if (pending_) {
    // A created file that was never closed is not complete: it never takes its name.
    discard();
  } else if (changed_) {
    // A changed file that was never closed is still committed, and any error is lost here.
    commit();
  }
}

void FatFile::discard() {
  FatVolume& volume = volume_;
  // The reserved slot is given back. A pending file's chain holds only clusters it took, and those
  // are freed and flushed; errors are ignored.
  if (haveSlot_) volume.reserved_.erase({dir_, slot_});
  if (!chain_.empty() && volume.fat_.release(chain_.front()) == DosError::kNone) volume.fat_.flush();
  chain_.clear();
  pending_ = false;
}

DosError FatFile::loadChain() {
  if (chainLoaded_) return DosError::kNone;
  // The chain is read once, on the first read or write, and a first cluster of 0 leaves it empty.
  const uint32_t first = EntryView{entry_}.firstCluster(volume_.layout_.type);
  if (first != 0) {
    if (DosError error = volume_.fat_.chain(first, chain_); error != DosError::kNone) {
      return volume_.fail(error, path_.text() + ": " + volume_.fat_.problem());
    }
  }
  chainLoaded_ = true;
  return DosError::kNone;
}

DosError FatFile::grow(uint64_t bytes, bool& grown) {
  const uint32_t clusterBytes = volume_.layout_.clusterBytes();
  // The cluster count rounds up: 5000 bytes in 4096-byte clusters need 2.
  const uint64_t needed = (bytes + clusterBytes - 1) / clusterBytes;
  grown = true;
  // When the chain is already long enough, grown stays true; nothing is ever cut here.
  if (needed <= chain_.size()) return DosError::kNone;
  std::vector<uint32_t> added;
  FatTable& fat = volume_.fat_;
  if (DosError error = fat.allocate(uint32_t(needed - chain_.size()), added); error != DosError::kNone) {
    return volume_.fail(error, fat.problem());
  }
  // allocate() took nothing, so the chain is unchanged and the caller writes only what fits.
  if (added.empty()) {
    grown = false;
    return DosError::kNone;
  }
  if (!chain_.empty()) {
    // The new clusters are already chained among themselves; only the link from the old last
    // cluster is needed.
    if (DosError error = fat.link(chain_.back(), added.front()); error != DosError::kNone) {
      return volume_.fail(error, fat.problem());
    }
  }
  chain_.insert(chain_.end(), added.begin(), added.end());
  changed_ = true;
  return DosError::kNone;
}

// Moves size bytes at the position between the file's clusters and in (a
// read) or out (a write; zeros when out is null).
DosError FatFile::transfer(uint8_t* in, const uint8_t* out, uint32_t size) {
  const FatLayout& layout = volume_.layout_;
  const uint32_t clusterBytes = layout.clusterBytes();
  static const std::vector<uint8_t> zeros(65536, 0);
  uint64_t position = position_;
  for (uint32_t done = 0; done < size;) {
    // For example, with 2048-byte clusters and position 5000, index is 2, within is 904, and the
    // first piece is at most 1144 bytes.
    const uint64_t index = position / clusterBytes;
    if (index >= chain_.size()) return volume_.fail(DosError::kAccessDenied, path_.text() + ": the chain ends early");
    const uint32_t within = uint32_t(position % clusterBytes);
    const uint32_t piece = std::min(size - done, clusterBytes - within);
    const uint64_t at = layout.clusterOffset(chain_[index]) + within;
    // A non-null in selects a read; otherwise out, or the zero buffer, is written. position_ does
    // not move here, and callers advance it.
    const bool ok = in ? volume_.io_.read(at, in + done, piece)
                       : volume_.io_.write(at, out ? out + done : zeros.data(), piece);
    if (!ok) return volume_.fail(DosError::kAccessDenied, path_.text() + ": the image cannot be read or written");
    done += piece;
    position += piece;
  }
  return DosError::kNone;
}

DosError FatFile::read(uint8_t* data, uint32_t size, uint32_t& done) {
  done = 0;
  if (!readable_) return DosError::kAccessDenied;
  // Reading at or past the end gives 0 bytes and no error.
  if (position_ >= size_) return DosError::kNone;
  if (DosError error = loadChain(); error != DosError::kNone) return error;
  // count stops at the end of the file: with size_ 100 and position 90, a read of 20 gives 10
  // bytes.
  const uint32_t count = std::min(size, size_ - position_);
  if (DosError error = transfer(data, nullptr, count); error != DosError::kNone) return error;
  position_ += count;
  done = count;
  return DosError::kNone;
}

// Makes the file end at end (at most 4 GiB less one byte), zeros between
// the old end and start; false in fits when the disk lacks the clusters.
DosError FatFile::extend(uint64_t end, bool& fits) {
  if (DosError error = grow(end, fits); error != DosError::kNone || !fits) return error;
  // After a seek past the end, the gap from the old end to the position is zeroed; position_ moves
  // to size_ for transfer() and is restored afterwards.
  if (position_ > size_) {
    const uint32_t position = position_;
    position_ = size_;
    const DosError error = transfer(nullptr, nullptr, position - size_);
    position_ = position;
    if (error != DosError::kNone) return error;
  }
  return DosError::kNone;
}

DosError FatFile::write(const uint8_t* data, uint32_t size, uint32_t& done) {
  done = 0;
  if (!writable_) return DosError::kAccessDenied;
  if (size == 0) return DosError::kNone;
  if (DosError error = volume_.beginChange(); error != DosError::kNone) return error;
  if (DosError error = loadChain(); error != DosError::kNone) return error;
  // The end is capped at FFFFFFFFh, the largest size a 32-bit entry holds.
  const uint64_t end = std::min<uint64_t>(uint64_t(position_) + size, 0xFFFFFFFF);
  bool fits = false;
  if (DosError error = extend(end, fits); error != DosError::kNone) return error;
  // A full disk takes what fits in the clusters the file has; DOS reports the
  // short count, not an error.
  const uint64_t capacity = uint64_t(chain_.size()) * volume_.layout_.clusterBytes();
  // On a full disk the write stops at the chain's capacity: with 3 clusters of 512 bytes, position
  // 1400 and 300 bytes asked, 1536 - 1400 = 136 bytes are written.
  const uint64_t stop = fits ? end : std::min(end, capacity);
  // When the disk is full and the position lies past the end, no gap was zeroed, so nothing is
  // written.
  if (stop <= position_ || (!fits && position_ > size_)) return DosError::kNone;
  const uint32_t count = uint32_t(stop - position_);
  if (DosError error = transfer(nullptr, data, count); error != DosError::kNone) return error;
  position_ += count;
  size_ = std::max(size_, position_);
  done = count;
  // The entry on disk changes only through commit(), at close or destruction.
  changed_ = written_ = true;
  return DosError::kNone;
}

DosError FatFile::truncateHere() {
  if (!writable_) return DosError::kAccessDenied;
  // Cutting at the current size changes nothing.
  if (position_ == size_) return DosError::kNone;
  if (DosError error = volume_.beginChange(); error != DosError::kNone) return error;
  if (DosError error = loadChain(); error != DosError::kNone) return error;
  // A position past the end extends the file with zeros instead; a full disk leaves the file as it
  // was, without an error.
  if (position_ > size_) {
    bool fits = false;
    if (DosError error = extend(position_, fits); error != DosError::kNone) return error;
    if (!fits) return DosError::kNone;
  }
  // Clusters past the new end are freed when the entry no longer counts them.
  size_ = position_;
  changed_ = written_ = true;
  return DosError::kNone;
}

DosError FatFile::seek(uint8_t origin, int32_t offset, uint32_t& position) {
  if (origin > 2) return DosError::kInvalidFunction;
  const uint32_t base = origin == 0 ? 0 : origin == 1 ? position_ : size_;
  // The signed offset is added and the result wraps to 32 bits: from position 10, offset -20 gives
  // FFFFFFF6h.
  position_ = uint32_t(uint64_t(base) + uint64_t(int64_t(offset)));
  position = position_;
  return DosError::kNone;
}

DosError FatFile::stamp(DosStamp& out) const {
  const EntryView view{const_cast<uint8_t*>(entry_)};
  // A stamp given by setStamp() takes the place of the entry's until commit().
  out = stampSet_ ? stamp_ : DosStamp{view.time(), view.date()};
  return DosError::kNone;
}

DosError FatFile::setStamp(DosStamp stamp) {
  stamp_ = stamp;
  stampSet_ = true;
  changed_ = true;
  // A new stamp counts as a change, so close() commits it.
  return volume_.beginChange();
}

DosError FatFile::close() {
  if (closed_) return DosError::kNone;
  // closed_ is set first, so the destructor never retries a commit that failed.
  closed_ = true;
  if (!pending_ && !changed_) return DosError::kNone;
  const DosError error = commit();
  // A create still pending after commit() failed gives back its slot and clusters.
  if (pending_) discard();
  return error;
}

// The entry as it goes on the disk: its name bytes (and a long name's
// checksum with them) kept from base.
void FatFile::entryOnDisk(const uint8_t* base, uint8_t* out) const {
  const FatLayout& layout = volume_.layout_;
  std::memcpy(out, base, kEntrySize);
  EntryView view{out};
  // The attributes come from entry_, with archive added when the file was written.
  view.setAttributes(uint8_t(entry_[11] | (written_ ? kAttrArchive : 0)));
  DosStamp when;
  stamp(when);
  // A written file takes the current time unless setStamp() chose one.
  if (written_ && !stampSet_) when = Now();
  view.setStamp(when.time, when.date);
  const uint32_t clusterBytes = layout.clusterBytes();
  // empty holds only for size 0; the entry then points at no cluster, even when the chain still
  // has some.
  const bool empty = (uint64_t(size_) + clusterBytes - 1) / clusterBytes == 0;
  view.setFirstCluster(layout.type, empty || chain_.empty() ? 0 : chain_.front());
  view.setSize(size_);
}

DosError FatFile::commit() {
  FatVolume& volume = volume_;
  if (DosError error = volume.beginChange(); error != DosError::kNone) return error;
  // The data and the chain are on the disk before an entry points at them.
  if (DosError error = volume.fat_.flush(); error != DosError::kNone) return volume.fail(error, volume.fat_.problem());
  if (DosError error = volume.sync(); error != DosError::kNone) return error;
  uint32_t slot = slot_;
  uint32_t replaced = 0;
  const uint8_t* base = entry_;
  FatVolume::Found found;
  if (pending_) {
    // The name as it is now: a file that took it meanwhile is replaced, or
    // for a new file, makes this one fail.
    const DosError lookup = volume.findIn(dir_, path_.leaf(), found);
    // A replaced file's slot and name bytes are reused, and its clusters are freed after the new
    // entry is synced.
    if (lookup == DosError::kNone) {
      if (exclusive_) return DosError::kFileExists;
      slot = found.slot;
      base = found.entry;
      replaced = EntryView{found.entry}.firstCluster(volume.layout_.type);
    } else if (lookup != DosError::kFileNotFound) {
      return lookup;
    } else if (!haveSlot_) {
      if (DosError error = volume.reserveSlot(dir_, slot_); error != DosError::kNone) return error;
      haveSlot_ = true;
      slot = slot_;
    }
  } else {
    FatVolume::Listing* list = nullptr;
    if (DosError error = volume.listing(dir_, list); error != DosError::kNone) return error;
    // The name bytes come from the entry on disk, so a rename of the open file in the meantime is
    // kept.
    base = list->entry(slot_);
    // An entry deleted or moved while the file was open is no longer this file's.
    const FatType type = volume.layout_.type;
    if (EntryView{list->entry(slot_)}.deleted() ||
        EntryView{list->entry(slot_)}.firstCluster(type) != EntryView{entry_}.firstCluster(type)) {
      return volume.fail(DosError::kAccessDenied, path_.text() + ": the entry changed while the file was open");
    }
  }
  uint8_t entry[kEntrySize];
  entryOnDisk(base, entry);
  if (DosError error = volume.writeSlot(dir_, slot, entry); error != DosError::kNone) return error;
  // entry_ now matches the disk, so the next commit compares first clusters against it.
  std::memcpy(entry_, entry, kEntrySize);
  // The reservation is dropped once the entry occupies a slot.
  if (pending_ && haveSlot_) volume.reserved_.erase({dir_, slot_});
  if (pending_) {
    slot_ = slot;
    haveSlot_ = true;
    pending_ = false;
  }
  stampSet_ = false;
  changed_ = written_ = false;
  // The new entry is synced before the replaced file's clusters and the cut tail are freed.
  if (DosError error = volume.sync(); error != DosError::kNone) return error;
  if (DosError error = volume.releaseChain(replaced); error != DosError::kNone) return error;
  return releaseTail();
}

// Frees the clusters past the end of a file that was cut short.
DosError FatFile::releaseTail() {
  FatTable& fat = volume_.fat_;
  const uint32_t clusterBytes = volume_.layout_.clusterBytes();
  // keep is the number of clusters the size needs: 0 bytes keep none, and 4097 bytes in 4096-byte
  // clusters keep 2.
  const size_t keep = size_t((uint64_t(size_) + clusterBytes - 1) / clusterBytes);
  if (keep >= chain_.size()) return DosError::kNone;
  // The last kept cluster ends the chain; with none kept, entryOnDisk() already gave the entry
  // cluster 0.
  if (keep > 0 && fat.link(chain_[keep - 1], FatTable::kEnd) != DosError::kNone) {
    return volume_.fail(DosError::kAccessDenied, fat.problem());
  }
  const uint32_t first = chain_[keep];
  chain_.resize(keep);
  // The cut part is freed as one chain, starting from its first cluster.
  return volume_.releaseChain(first);
}

}  // namespace hv::machine
