// A FAT12, FAT16 or FAT32 volume in a byte range of an image file, as a
// drive's file system. Writes go in the order that keeps the volume sound if
// the process dies between any two of them: a file's data and chain first,
// then (after a sync) its directory entry, whose sector write is the commit
// point; chains are freed only after no entry points at them any more. A
// created file takes its name only when closed complete, as on a host
// directory. So a kill at any moment leaves at most lost clusters.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "machine/fat/bpb.h"
#include "machine/fat/fat_table.h"
#include "machine/fat/image_io.h"
#include "machine/fs/file_system.h"

namespace hv::machine {

class FatVolume;

class FatFile : public OpenFile {
 public:
  ~FatFile() override;

  DosError read(uint8_t* data, uint32_t size, uint32_t& done) override;
  DosError write(const uint8_t* data, uint32_t size, uint32_t& done) override;
  DosError truncateHere() override;
  DosError seek(uint8_t origin, int32_t offset, uint32_t& position) override;
  DosError stamp(DosStamp& out) const override;
  DosError setStamp(DosStamp stamp) override;
  DosError close() override;

  const DosPath& path() const override { return path_; }
  bool pending() const override { return pending_; }
  bool readable() const override { return readable_; }
  bool writable() const override { return writable_; }

 private:
  friend class FatVolume;
  explicit FatFile(FatVolume& volume) : volume_(volume) {}
  DosError loadChain();
  // Makes the chain hold at least bytes; false in grown when the disk lacks
  // the clusters (nothing is taken then).
  DosError grow(uint64_t bytes, bool& grown);
  DosError extend(uint64_t end, bool& fits);
  DosError transfer(uint8_t* in, const uint8_t* out, uint32_t size);
  void entryOnDisk(const uint8_t* base, uint8_t* out) const;
  // Writes the entry (the commit point), then frees what it let go.
  DosError commit();
  DosError releaseTail();
  void discard();

  FatVolume& volume_;
  DosPath path_;
  uint32_t dir_ = 0;          // the directory that holds (or will hold) the entry
  uint32_t slot_ = 0;         // the entry's slot in it
  bool haveSlot_ = false;     // a created file may not have one until it is closed
  bool exclusive_ = false;    // created as new: a name that appeared meanwhile is an error
  bool pending_ = false;
  bool readable_ = false, writable_ = false;
  bool changed_ = false;  // the entry must be rewritten at close
  bool written_ = false;  // bytes were written: the archive bit and the time
  bool chainLoaded_ = false;
  bool stampSet_ = false;
  bool closed_ = false;
  uint8_t entry_[32] = {};  // a created file's entry until it has one on the volume
  DosStamp stamp_;
  std::vector<uint32_t> chain_;
  uint32_t size_ = 0;
  uint32_t position_ = 0;
};

class FatVolume : public FileSystem {
 public:
  // Maps the volume whose boot sector starts the range; checks the BPB and
  // narrows the range to the volume. Nothing is written. Nothing on failure,
  // with the reason in message.
  static std::unique_ptr<FatVolume> Map(ImageIo io, std::string& message);
  ~FatVolume() override = default;

  DosError open(const DosPath& path, Access access, std::unique_ptr<OpenFile>& file) override;
  DosError create(const DosPath& path, uint8_t attributes, std::unique_ptr<OpenFile>& file) override;
  DosError createNew(const DosPath& path, uint8_t attributes, std::unique_ptr<OpenFile>& file) override;
  DosError createUnique(const DosPath& directory, uint8_t attributes,
                        const std::function<bool(const DosPath&)>& inUse, std::unique_ptr<OpenFile>& file) override;
  DosError remove(const DosPath& path) override;
  DosError rename(const DosPath& from, const DosPath& to) override;
  DosError attributes(const DosPath& path, uint8_t& out) override;
  DosError setAttributes(const DosPath& path, uint8_t attributes) override;
  DosError checkDirectory(const DosPath& path) override;
  DosError list(const DosPath& directory, std::string_view pattern, std::vector<DosEntry>& out) override;
  DosError makeDirectory(const DosPath& path) override;
  DosError removeDirectory(const DosPath& path) override;
  DosError freeSpace(DosSpace& out) override;
  const std::string& denial() const override { return denial_; }

  // Ends a run that went well: the FSInfo sector brought up to date and the
  // clean-shutdown flag set again. A run that changed nothing writes nothing.
  DosError finish();

  const FatLayout& layout() const { return layout_; }
  ImageIo& io() { return io_; }
  // The clean-shutdown flag was clear when the volume was mapped: it needs
  // checking.
  bool neededCheck() const { return !wasClean_; }
  // Where its FAT copies were found to differ, "" while they agree: the
  // volume needs checking, and nothing the run did to it can be trusted.
  const std::string& fatCopiesDiffer() const { return fat_.copiesDiffer(); }

 private:
  friend class FatFile;
  // A directory's entries as read, kept up to date by every write to them.
  struct Listing {
    std::vector<uint8_t> bytes;
    std::vector<uint64_t> chunks;  // where each chunk of bytes lies on the volume
    uint32_t chunkBytes = 0;       // a cluster, or the whole fixed root
    uint32_t limit = 0;            // slots in use may lie below this
    uint32_t slots() const { return limit; }
    uint8_t* entry(uint32_t slot) { return bytes.data() + size_t(slot) * 32; }
  };
  // An entry found by name, with the long-name entries that belong to it.
  struct Found {
    uint32_t dir = 0;
    uint32_t slot = 0;
    std::vector<uint32_t> longSlots;
    uint8_t entry[32] = {};
  };

  FatVolume(ImageIo io, const FatLayout& layout) : io_(io), layout_(layout), fat_(io_, layout_) {}
  uint32_t rootDir() const { return layout_.type == FatType::kFat32 ? layout_.rootCluster : 0; }
  DosError fail(DosError error, std::string why);
  DosError listing(uint32_t dir, Listing*& out);
  // The entries of a directory that name files and directories, in the
  // directory's order; "." and ".." (a subdirectory's own) only when kept.
  enum class DotEntries { kSkip, kKeep };
  DosError scan(uint32_t dir, std::vector<Found>& entries, DotEntries dots = DotEntries::kSkip);
  DosError findIn(uint32_t dir, const std::string& name, Found& found);
  DosError walk(const DosPath& path, size_t count, uint32_t& dir);
  DosError findPath(const DosPath& path, Found& found);
  DosError subdirectoryOf(const Found& found, uint32_t& dir);
  // Writes an entry into its slot; a slot past the directory's end first has
  // the free slots before it marked deleted, so the entry is seen.
  DosError writeSlot(uint32_t dir, uint32_t slot, const uint8_t* entry);
  // Writes the sectors of the slots changed in the listing: those of before
  // first, the sector of last at the end (the commit point).
  DosError writeSlots(Listing& listing, const std::vector<uint32_t>& before, uint32_t last);
  DosError reserveSlot(uint32_t dir, uint32_t& slot);
  DosError growDirectory(uint32_t dir, Listing& listing);
  DosError markDeleted(const Found& found);
  DosError startCreate(const DosPath& path, uint8_t attributes, bool exclusive, std::unique_ptr<OpenFile>& file);
  void newEntry(const uint8_t* name, uint8_t attributes, uint32_t cluster, uint8_t* entry) const;
  DosError makeDirectoryAt(uint32_t parent, uint32_t slot, const uint8_t* name);
  DosError releaseChain(uint32_t first);
  // Before the first change of the run: the volume is marked as in use.
  DosError beginChange();
  DosError sync();
  void readFsInfo();
  DosError writeFsInfo();
  DosError freeClusters(uint32_t& count);

  ImageIo io_;
  FatLayout layout_;
  FatTable fat_;
  std::map<uint32_t, Listing> listings_;
  std::set<std::pair<uint32_t, uint32_t>> reserved_;  // slots held by created files not yet closed
  bool wasClean_ = true;
  bool changing_ = false;
  std::vector<uint8_t> fsInfo_;  // the FSInfo sector as on the volume; empty when there is none
  int64_t fsInfoFree_ = -1;      // its free count when mapped, -1 when unknown
  int64_t countedFree_ = -1;  // counted from the FAT at the last count
  int64_t countedAt_ = 0;     // the FAT's free change when counted
  std::string denial_;
};

}  // namespace hv::machine
