/*
 * Injects crashes and power cuts into image writes for tests. One process-wide seam counts every
 * write and sync. A planted fault either sends SIGKILL before write N, or at sync N undoes
 * everything the tracked files and directories changed since their last sync, keeps one chosen
 * write, and then kills. beforeWrite saves the bytes each write replaces and the bytes it writes,
 * and afterSync discards them. Writers must route writes, syncs, creations (after the fact) and
 * removals (before the fact) through the seam for an undo to be complete.
 */
#include "machine/fat/image_fault_seam.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

namespace hv::machine {
namespace {

// Files are keyed by device and inode, so every descriptor for one file shares one record.
bool KeyOf(int fd, std::pair<dev_t, ino_t>& key, uint64_t* size = nullptr) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  key = {st.st_dev, st.st_ino};
  if (size) *size = uint64_t(st.st_size);
  return true;
}

// As a crash would: no destructor, no flush, no close.
void Die() { kill(getpid(), SIGKILL); }

// Fills all of bytes, starting at offset. Returns false on an error or on reaching end of file
// first.
bool PreadAll(int fd, std::string& bytes, uint64_t offset) {
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t got = pread(fd, bytes.data() + done, bytes.size() - done, off_t(offset + done));
    if (got <= 0) return false;
    done += size_t(got);
  }
  return true;
}

// Stops silently at the first failed write.
void PwriteAll(int fd, const std::string& bytes, uint64_t offset) {
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t put = pwrite(fd, bytes.data() + done, bytes.size() - done, off_t(offset + done));
    if (put <= 0) return;
    done += size_t(put);
  }
}

}  // namespace

// Accepts N:kill, N:power-cut or N:power-cut:K, with N and K counted from 1. "3:power-cut:2" cuts
// at the third sync and keeps the second write since the sync before it. "kill" is matched before
// any K is split off, so "3:kill:2" reports the unknown kind "kill".
std::optional<ImageFault> ParseImageFault(std::string_view text, std::string& error) {
  const auto colon = text.find(':');
  ImageFault fault;
  const std::string_view number = text.substr(0, colon);
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), fault.at);
  if (colon == std::string_view::npos || ec != std::errc() || end != number.data() + number.size() || fault.at == 0) {
    error = "an image fault is N:KIND with N counted from 1";
    return std::nullopt;
  }
  std::string_view kind = text.substr(colon + 1);
  if (kind == "kill") return fault;
  if (const auto keep = kind.find(':'); keep != std::string_view::npos) {
    const std::string_view count = kind.substr(keep + 1);
    const auto [last, failed] = std::from_chars(count.data(), count.data() + count.size(), fault.keep);
    if (failed != std::errc() || last != count.data() + count.size() || fault.keep == 0) {
      error = "a power cut keeps the Kth write since the sync before it, K counted from 1";
      return std::nullopt;
    }
    kind = kind.substr(0, keep);
  }
  if (kind == "power-cut") {
    fault.kind = ImageFault::Kind::kPowerCut;
    return fault;
  }
  error = "unknown image fault kind " + std::string(kind) + "; KIND is kill, power-cut or power-cut:K";
  return std::nullopt;
}

ImageFaultSeam& ImageFaultSeam::Get() {
  static ImageFaultSeam seam;
  return seam;
}

// Kill and power cut use separate counters, so planting one of each arms both.
void ImageFaultSeam::plant(const ImageFault& fault) {
  if (fault.kind == ImageFault::Kind::kKill) {
    killAt_ = fault.at;
    return;
  }
  cutAt_ = fault.at;
  keep_ = fault.keep;
}

// On first sight the descriptor is duplicated, so an undo still works after the writer closes its
// own. The file's current size is taken as its synced size.
ImageFaultSeam::File* ImageFaultSeam::track(int fd) {
  Key key;
  uint64_t size = 0;
  if (!KeyOf(fd, key, &size)) return nullptr;
  auto [it, added] = files_.try_emplace(key);
  if (added) {
    it->second.fd.reset(fcntl(fd, F_DUPFD_CLOEXEC, 0));
    it->second.syncedSize = size;
  }
  return &it->second;
}

ImageFaultSeam::Key ImageFaultSeam::trackDirectory(int directory) {
  Key key{};
  if (KeyOf(directory, key) && !directories_.count(key)) {
    directories_.emplace(key, UniqueFd(fcntl(directory, F_DUPFD_CLOEXEC, 0)));
  }
  return key;
}

// The count includes untracked writes. Only the part of a write that lies inside the current file
// is saved, since growth past the end is undone by truncation. For example, writing 300 bytes at
// offset 900 into a 1000-byte file saves 100 bytes.
void ImageFaultSeam::beforeWrite(int fd, uint64_t offset, const void* data, size_t size) {
  if (++writes_ == killAt_) Die();
  if (!tracking()) return;
  File* file = track(fd);
  uint64_t now = 0;
  Key key;
  if (file == nullptr || !KeyOf(fd, key, &now)) return;
  const uint64_t replaced = offset < now ? std::min<uint64_t>(size, now - offset) : 0;
  OldBytes old{writes_, offset, std::string(size_t(replaced), '\0'), std::string(static_cast<const char*>(data), size)};
  if (PreadAll(fd, old.bytes, offset)) file->olds.push_back(std::move(old));
}

void ImageFaultSeam::beforeSync() {
  if (countingBetween_) writesBeforeSyncs_.push_back(writes_ - writesAtLastSync_);
  // The surviving write is number writesAtLastSync_ + keep_: if the last sync came after write 10
  // and K is 2, write 12 survives. A keep_ of 0 matches no write, since numbering starts at 1.
  if (++syncs_ == cutAt_) {
    dropUnsynced(keep_ != 0 ? writesAtLastSync_ + keep_ : 0);
    Die();
  }
  writesAtLastSync_ = writes_;
}

void ImageFaultSeam::afterSync(int fd) {
  if (!tracking()) return;
  Key key;
  uint64_t size = 0;
  if (!KeyOf(fd, key, &size)) return;
  // A synced file drops its undo records. Syncing a directory drops the name changes made in it.
  if (auto file = files_.find(key); file != files_.end()) {
    file->second.olds.clear();
    file->second.syncedSize = size;
  }
  std::erase_if(names_, [&](const NameChange& change) { return change.directory == key; });
}

std::vector<uint64_t> ImageFaultSeam::writesBetweenSyncs() const {
  std::vector<uint64_t> counts = writesBeforeSyncs_;
  counts.push_back(writes_ - writesAtLastSync_);
  return counts;
}

// A cut planted at a sync that never came is applied at the end of the run, without the kill.
void ImageFaultSeam::runEnded() {
  if (cutAt_ == syncs_ + 1) dropUnsynced(keep_ != 0 ? writesAtLastSync_ + keep_ : 0);
}

int ImageFaultSeam::syncData(int fd) {
  beforeSync();
  // Retried on EINTR. On failure afterSync is skipped, so the records stay undoable.
  while (fdatasync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  afterSync(fd);
  return 0;
}

int ImageFaultSeam::syncDirectory(int directory) {
  beforeSync();
  if (fsync(directory) != 0) return errno;
  afterSync(directory);
  return 0;
}

void ImageFaultSeam::created(int directory, const std::string& name) {
  if (tracking()) names_.push_back(NameChange{trackDirectory(directory), name, true, {}});
}

void ImageFaultSeam::removing(int directory, const std::string& name) {
  if (!tracking()) return;
  // Opened before the caller unlinks the name, so the file's bytes stay reachable through the
  // tracked duplicate.
  UniqueFd fd(openat(directory, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  Key file{};
  if (fd.get() < 0 || track(fd.get()) == nullptr || !KeyOf(fd.get(), file)) return;
  names_.push_back(NameChange{trackDirectory(directory), name, false, file});
}

void ImageFaultSeam::dropUnsynced(uint64_t survivor) {
  for (auto& [key, file] : files_) {
    // Restored newest first, so where writes overlap, the oldest saved bytes are the ones left.
    for (auto old = file.olds.rbegin(); old != file.olds.rend(); ++old) {
      PwriteAll(file.fd.get(), old->bytes, old->offset);
    }
    uint64_t size = 0;
    Key ignored;
    // Growth since the last sync is cut back.
    if (KeyOf(file.fd.get(), ignored, &size) && size > file.syncedSize) {
      [[maybe_unused]] const int cut = ftruncate(file.fd.get(), off_t(file.syncedSize));
    }
  }
  // The write that reached the medium before the others.
  for (auto& [key, file] : files_) {
    for (const OldBytes& old : file.olds) {
      if (old.number == survivor) PwriteAll(file.fd.get(), old.written, old.offset);
    }
    file.olds.clear();
  }
  // Name changes are undone newest first. A created name is unlinked, and a removed one is
  // recreated holding the bytes it had at its last sync.
  for (auto change = names_.rbegin(); change != names_.rend(); ++change) {
    const int directory = directories_[change->directory].get();
    if (change->created) {
      unlinkat(directory, change->name.c_str(), 0);
      continue;
    }
    // The removed file comes back with the bytes its last sync left.
    const int from = files_[change->file].fd.get();
    UniqueFd to(openat(directory, change->name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    std::string bytes(files_[change->file].syncedSize, '\0');
    if (to.get() >= 0 && PreadAll(from, bytes, 0)) PwriteAll(to.get(), bytes, 0);
  }
  names_.clear();
}

}  // namespace hv::machine
