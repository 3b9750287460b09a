/*
 * Maps a FAT volume inside a raw or fixed-VHD disk image as a drive's file system for one run. Map
 * resolves the path, then opens and locks the image, identifies its format and locates the
 * partition. It then undoes any journal left by a run that died, maps the FatVolume and records
 * the volume in a process-wide set so that no volume is mapped twice. The medium hooks the
 * volume's I/O: each write first has the blocks around it kept in the journal, and each
 * file-system call passes through guarded, which ends the run with its changes undone once the FAT
 * copies are found to differ. Once commitRun or undoRun has ended the run, every later call is
 * denied.
 */
#include "machine/fat/image_medium.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "machine/fat/image_fault_seam.h"
#include "machine/fat/partition_table.h"
#include "machine/fs/run_lock.h"

namespace hv::machine {
namespace {

// Journal granularity: the bytes around a write are widened to 64 KiB blocks, counted from the
// start of the volume rather than of the image file.
constexpr uint64_t kKeptBlock = 64 * 1024;

std::string CanonicalPath(const std::string& path) {
  // Resolving the path gives the journal name and any later reopen one spelling of the image. On
  // failure the result is empty and errno is still realpath's, which Map turns into its message.
  char* real = realpath(path.c_str(), nullptr);
  if (real == nullptr) return {};
  std::string canonical = real;
  std::free(real);
  return canonical;
}

// The size of a regular file or block device; false for anything else.
bool ImageSize(int fd, uint64_t& size, std::string& why) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    why = std::strerror(errno);
    return false;
  }
  if (S_ISREG(st.st_mode)) {
    size = uint64_t(st.st_size);
    return true;
  }
  if (!S_ISBLK(st.st_mode)) {
    why = "neither a regular file nor a block device";
    return false;
  }
  // A block device's capacity is not reported in st_size, so it is found by seeking to the
  // device's end.
  const off_t end = lseek(fd, 0, SEEK_END);
  if (end < 0) {
    why = std::strerror(errno);
    return false;
  }
  size = uint64_t(end);
  return true;
}

// Locks the image for the run; false with error set when it cannot be.
bool LockImage(int fd, bool writable, MapError& error, std::string& why) {
  // A run that may write takes the lock exclusively; a run that may not takes it shared.
  const auto status = RunLock::Acquire(fd, writable ? RunLock::Mode::kExclusive : RunLock::Mode::kShared, why);
  if (status == RunLock::Status::kLocked) return true;
  // inUse tells contention apart from other lock failures, which keep RunLock's own reason in why.
  error.inUse = status == RunLock::Status::kInUse;
  if (error.inUse) why = "in use by another run or by a virtual machine";
  return false;
}

}  // namespace

// A function-local static, so the set exists before the first Map whatever the static
// initialisation order; every ImageMedium in the process shares it.
std::set<ImageMedium::VolumeKey>& ImageMedium::Mapped() {
  static std::set<VolumeKey> mapped;
  return mapped;
}

std::unique_ptr<ImageMedium> ImageMedium::Map(const std::string& path, unsigned partition, const MediumUse& use,
                                              MapError& error) {
  // For example, path d.img with partition 0 gives "image d.img"; once a partition is found, its
  // number is appended below.
  std::string name = "image " + path + (partition != 0 ? " partition " + std::to_string(partition) : "");
  std::string why;
  // Prefixes every refusal with the name and yields nullptr, so each check can end Map in one
  // statement.
  auto refuse = [&](const std::string& text) {
    error.text = name + ": " + text;
    return nullptr;
  };
  const std::string canonical = CanonicalPath(path);
  if (canonical.empty()) return refuse(std::strerror(errno));
  // An image the run may not write is opened for reading only.
  bool writable = !use.writeProtected;
  UniqueFd fd(::open(canonical.c_str(), (writable ? O_RDWR : O_RDONLY) | O_NOCTTY | O_CLOEXEC));
  // If opening for writing is refused by permissions or by a read-only file system, the image is
  // mapped read-only instead of failing. writable then also chooses the shared lock.
  if (fd.get() < 0 && writable && (errno == EACCES || errno == EROFS || errno == EPERM)) {
    writable = false;
    fd.reset(::open(canonical.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
  }
  if (fd.get() < 0) return refuse(std::strerror(errno));
  uint64_t size = 0;
  if (!ImageSize(fd.get(), size, why) || !LockImage(fd.get(), writable, error, why)) return refuse(why);
  // file spans the whole image. IdentifyImage reports in dataBytes how much of it is disk data, so
  // disk below stops before any trailer such as a fixed VHD's footer.
  ImageIo file(fd.get(), 0, size);
  uint64_t dataBytes = 0;
  const ImageFormat format = IdentifyImage(file, dataBytes);
  // Images that must be converted are refused with ConvertMessage's text, without the name prefix.
  if (NeedsConversion(format)) {
    error.text = "image " + ConvertMessage(format, path);
    return nullptr;
  }

  // The partition table is never written: it can be read before a run that
  // died is undone.
  ImageIo disk(fd.get(), 0, dataBytes);
  VolumeLocation location;
  if (!LocateVolume(disk, partition, location, why)) return refuse(why);
  if (location.partition != 0 && partition == 0) name += " partition " + std::to_string(location.partition);
  // A diskette drive accepts only a volume that starts at the first sector and whose data size
  // lies in the diskette range.
  if (use.diskette && (location.partition != 0 || dataBytes < kSmallestDiskette || dataBytes > kLargestDiskette)) {
    return refuse("a diskette drive takes a diskette image: a FAT volume from the first sector, 160 KiB to 2.88 MiB");
  }
  struct stat st;
  fstat(fd.get(), &st);
  // Keyed by device, inode and volume offset: two paths or hard links to one file collide, while
  // two partitions of one image do not.
  const VolumeKey key{st.st_dev, st.st_ino, location.offset};
  if (Mapped().count(key)) return refuse("the volume is already a drive or diskette of this run");

  auto journal = std::make_unique<ImageJournal>(canonical, location.partition, fd.get());
  // A read-only run cannot write the image back, so it is refused with interrupted set and the
  // journal left where it is.
  if (journal->present() && use.readOnlyRun) {
    error.interrupted = true;
    return refuse("a run that did not end left its journal " + journal->path());
  }
  if (journal->present()) {
    if (!UndoDeadRun(canonical, name, use, writable, location.partition, fd, journal, error)) return nullptr;
    // UndoDeadRun may have replaced fd with a new descriptor, so disk is rebuilt over the current
    // one.
    disk = ImageIo(fd.get(), 0, dataBytes);  // undoing may have opened the image anew
  }
  std::unique_ptr<FatVolume> volume = FatVolume::Map(disk.part(location.offset, location.length), why);
  if (!volume) return refuse(why);
  uint8_t boot[512];
  if (!volume->io().read(0, boot, sizeof boot)) return refuse("the boot sector cannot be read");
  // Either the volume's own check or the boot sector's dirty flag for its FAT type refuses a
  // volume that needs checking.
  if (volume->neededCheck() || DirtyFlagSet(boot, volume->layout().type)) {
    return refuse("the volume was not shut down cleanly and needs checking first (fsck.fat)");
  }

  // The constructor is private, so the medium is built with new rather than make_unique.
  std::unique_ptr<ImageMedium> medium(new ImageMedium(std::move(name), std::move(fd), std::move(journal), use.note));
  medium->volume_ = std::move(volume);
  medium->writable_ = writable;
  medium->key_ = key;
  // The key is recorded only after every check has passed, so a refused Map leaves no key behind;
  // the destructor erases it.
  Mapped().insert(key);
  // From here on, each write the volume makes goes first through beforeWrite, and each sync asks
  // syncNeeded.
  medium->volume_->io().setHook(medium.get());
  return medium;
}

ImageMedium::~ImageMedium() { Mapped().erase(key_); }

// Undoes the run that left the journal, which writes the image whatever this
// run may do; false with error set when it cannot be undone.
bool ImageMedium::UndoDeadRun(const std::string& canonical, const std::string& name, const MediumUse& use,
                              bool writable, unsigned partition, UniqueFd& fd, std::unique_ptr<ImageJournal>& journal,
                              MapError& error) {
  std::string why;
  auto refuse = [&](const std::string& text) {
    error.text = name + ": " + text;
    return false;
  };
  // A write-protected image is reopened read-write and locked exclusively just to undo the dead
  // run, and the journal is rebuilt on the new descriptor. The medium keeps this descriptor, while
  // writable_ stays false for the run.
  if (!writable) {
    UniqueFd rw(::open(canonical.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (rw.get() < 0) {
      return refuse("a run that did not end left its journal " + journal->path() +
                    ", and undoing it needs the image writable: " + std::strerror(errno));
    }
    if (!LockImage(rw.get(), true, error, why)) return refuse(why);
    fd = std::move(rw);
    journal = std::make_unique<ImageJournal>(canonical, partition, fd.get());
  }
  switch (journal->recover(why)) {
    case ImageJournal::Recovery::kNothing: return true;
    case ImageJournal::Recovery::kUndone:
      if (use.note) use.note(name + ": a run that did not end was undone (its journal " + journal->path() + ")");
      return true;
    // An unreadable or foreign journal is not applied: it is kept and the image is not written.
    case ImageJournal::Recovery::kUnreadable:
    case ImageJournal::Recovery::kForeign:
      return refuse("the journal " + journal->path() + " of a run that did not end cannot be used (" + why +
                    "); it is kept and the image is not touched");
    // kStuck falls out of the switch to the last refusal, which keeps the journal.
    case ImageJournal::Recovery::kStuck: break;
  }
  return refuse("cannot undo the run that did not end (" + why + "); its journal " + journal->path() + " stays");
}

void ImageMedium::note(const std::string& line) {
  if (note_) note_(line);
}

// The journal keeps whole blocks of the volume around each write: a run's
// writes gather in a few places (the FSInfo sector and the FATs' first
// sectors, the directory and the clusters after it), so a few appends, each
// synced, keep them all. A write to one FAT copy keeps the same place in
// every copy, which the same change writes next.
std::vector<ImageRange> ImageMedium::blocksAround(uint64_t fileOffset, size_t size) const {
  // start and end bound the volume within the image file. For example, with the volume at 1 MiB, a
  // 100-byte write at 70000 bytes into it gives a block from start+65536 to start+131072.
  const uint64_t start = volume_->io().offset(), end = start + volume_->io().length();
  auto block = [&](uint64_t at) {
    const uint64_t from = std::max(start, start + (at - start) / kKeptBlock * kKeptBlock);
    // The last block is clamped to the volume's end, so it may be shorter than 64 KiB; the length
    // is zero only if from has reached end.
    const uint64_t to = std::min(end, start + (at + size - start + kKeptBlock - 1) / kKeptBlock * kKeptBlock);
    return ImageRange{from, to > from ? to - from : 0};
  };
  std::vector<ImageRange> blocks = {block(fileOffset)};
  const FatLayout& layout = volume_->layout();
  const uint64_t fatBytes = uint64_t(layout.fatSectors) * layout.sectorSize, at = fileOffset - start;
  // With mirrored FATs, a write inside one copy also keeps the same offset in every other copy, so
  // the mirror write that follows finds its old contents already kept.
  for (uint32_t copy = 0; layout.mirrored && copy < layout.fatCount; ++copy) {
    if (at < layout.fatOffset(copy) || at >= layout.fatOffset(copy) + fatBytes) continue;
    for (uint32_t other = 0; other < layout.fatCount; ++other) {
      if (other != copy) blocks.push_back(block(start + layout.fatOffset(other) + (at - layout.fatOffset(copy))));
    }
  }
  return blocks;
}

bool ImageMedium::beforeWrite(ImageIo&, uint64_t fileOffset, const uint8_t*, size_t size) {
  // Returning false refuses the write: after the run has ended, on an image the run may not write,
  // or once the FAT copies differ.
  if (ended_ || !writable_ || damaged()) return false;
  // A nonzero result means the blocks could not be kept, and the write is refused. Without a
  // journal the result is zero, and the write proceeds in the volume's own order.
  const int refused = journal_->keep(blocksAround(fileOffset, size));
  // The missing journal is reported once per medium, at the first write.
  if (journal_->off() && !noJournalSaid_) {
    noJournalSaid_ = true;
    note(name_ + ": no run journal can be kept beside it (" + journal_->offReason() +
         "); its changes are written in a safe order only and cannot be undone");
  }
  // Only writes that were let through count as the run having written.
  wrote_ = wrote_ || refused == 0;
  return refused == 0;
}

// Checking has a side effect: FAT copies that differ end the run with its changes undone. An ended
// run counts as damaged, so nothing more proceeds.
bool ImageMedium::damaged() {
  if (ended_) return true;
  // fatCopiesDiffer describes the mismatch; it is empty while the copies agree.
  if (volume_->fatCopiesDiffer().empty()) return false;
  endUndone(volume_->fatCopiesDiffer() + ": the volume needs checking (fsck.fat)");
  return true;
}

// Always yields kAccessDenied, so callers can return it directly; denial_ then holds the reason
// and what became of the run's changes.
DosError ImageMedium::endUndone(std::string why) {
  ended_ = true;
  std::string problem;
  // Without a journal, any changes stay. With one, they are undone, or the undo failure is
  // appended to the reason.
  if (journal_->off()) {
    if (wrote_) why += "; the run's changes to it stay, as no journal was kept";
  } else if (!journal_->undo(problem)) {
    why += "; " + problem;
  } else if (wrote_) {
    why += "; the run's changes to it are undone";
  }
  denial_ = name_ + ": " + why;
  return DosError::kAccessDenied;
}

template <typename Call>
DosError ImageMedium::guarded(Call call) {
  if (ended_) return DosError::kAccessDenied;
  // The damage check runs after the call, so a call that uncovered differing copies returns access
  // denied even if it otherwise succeeded, and its changes are undone.
  const DosError error = call();
  return damaged() ? DosError::kAccessDenied : error;
}

DosError ImageMedium::open(const DosPath& path, Access access, std::unique_ptr<OpenFile>& file) {
  return guarded([&] { return volume_->open(path, access, file); });
}

DosError ImageMedium::create(const DosPath& path, uint8_t attributes, std::unique_ptr<OpenFile>& file) {
  return guarded([&] { return volume_->create(path, attributes, file); });
}

DosError ImageMedium::createNew(const DosPath& path, uint8_t attributes, std::unique_ptr<OpenFile>& file) {
  return guarded([&] { return volume_->createNew(path, attributes, file); });
}

DosError ImageMedium::createUnique(const DosPath& directory, uint8_t attributes,
                                   const std::function<bool(const DosPath&)>& inUse, std::unique_ptr<OpenFile>& file) {
  return guarded([&] { return volume_->createUnique(directory, attributes, inUse, file); });
}

DosError ImageMedium::remove(const DosPath& path) {
  return guarded([&] { return volume_->remove(path); });
}

DosError ImageMedium::rename(const DosPath& from, const DosPath& to) {
  return guarded([&] { return volume_->rename(from, to); });
}

DosError ImageMedium::attributes(const DosPath& path, uint8_t& out) {
  return guarded([&] { return volume_->attributes(path, out); });
}

DosError ImageMedium::setAttributes(const DosPath& path, uint8_t attributes) {
  return guarded([&] { return volume_->setAttributes(path, attributes); });
}

DosError ImageMedium::checkDirectory(const DosPath& path) {
  return guarded([&] { return volume_->checkDirectory(path); });
}

DosError ImageMedium::list(const DosPath& directory, std::string_view pattern, std::vector<DosEntry>& out) {
  return guarded([&] { return volume_->list(directory, pattern, out); });
}

DosError ImageMedium::makeDirectory(const DosPath& path) {
  return guarded([&] { return volume_->makeDirectory(path); });
}

DosError ImageMedium::removeDirectory(const DosPath& path) {
  return guarded([&] { return volume_->removeDirectory(path); });
}

DosError ImageMedium::freeSpace(DosSpace& out) {
  return guarded([&] { return volume_->freeSpace(out); });
}

DosError ImageMedium::commitRun() {
  // A repeated end returns kNone only if the first end left no denial, as a successful commit or
  // undo does.
  if (ended_) return denial_.empty() ? DosError::kNone : DosError::kAccessDenied;
  if (damaged()) return DosError::kAccessDenied;
  // Finishing writes FSInfo and the clean-shutdown flag while the journal still keeps, so a
  // failure here can still be undone.
  if (volume_->finish() != DosError::kNone) return endUndone("cannot finish the volume: " + volume_->denial());
  // The image is synced only when the journal started, since only then were the volume's own syncs
  // skipped; syncData returns an errno value, zero on success.
  if (int error = journal_->started() ? ImageFaultSeam::Get().syncData(fd_.get()) : 0) {
    return endUndone(std::string("cannot sync the image: ") + std::strerror(error));
  }
  // Set before the commit, so even a failed commit leaves nothing more to be written.
  ended_ = true;
  std::string problem;
  if (!journal_->commit(problem)) {
    denial_ = name_ + ": " + problem;
    return DosError::kAccessDenied;
  }
  return DosError::kNone;
}

DosError ImageMedium::undoRun() {
  if (ended_) return denial_.empty() ? DosError::kNone : DosError::kAccessDenied;
  if (damaged()) return DosError::kAccessDenied;
  // Without a journal, written changes cannot be taken back, so the volume is finished to leave it
  // clean and the call reports that the changes stay.
  if (journal_->off() && wrote_) {
    // What was written is sound, as the order of the writes keeps it; the
    // volume is left as a run that ended leaves it.
    volume_->finish();
    ended_ = true;
    denial_ = name_ + ": the run's changes to it stay, as no journal was kept (" + journal_->offReason() + ")";
    return DosError::kAccessDenied;
  }
  ended_ = true;
  std::string problem;
  if (!journal_->undo(problem)) {
    denial_ = name_ + ": " + problem;
    return DosError::kAccessDenied;
  }
  return DosError::kNone;
}

// Returns 0 on any failure rather than an error. An image whose first sector is itself a boot
// sector is an unpartitioned volume and also yields 0.
unsigned FirstDosPartition(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
  uint64_t size = 0;
  std::string why;
  if (fd.get() < 0 || !ImageSize(fd.get(), size, why)) return 0;
  ImageIo file(fd.get(), 0, size);
  uint64_t dataBytes = 0;
  const ImageFormat format = IdentifyImage(file, dataBytes);
  if (NeedsConversion(format)) return 0;
  ImageIo disk(fd.get(), 0, dataBytes);
  uint8_t first[512];
  if (!disk.read(0, first, sizeof first) || LooksLikeBootSector(first)) return 0;
  std::vector<Partition> partitions;
  if (!ReadPartitions(disk, partitions, why)) return 0;
  // The first FAT-type entry in the order ReadPartitions returns is taken.
  for (const Partition& p : partitions) {
    if (IsFatPartitionType(p.type)) return p.number;
  }
  return 0;
}

}  // namespace hv::machine
