/*
 * Keeps a disk image's old bytes in a journal file beside it so that a run can be undone. keep
 * reads the ranges not yet kept from the image and frames them as records. It then either starts
 * the journal (creating it, writing the magic, the image's identity and those records, and syncing
 * the file and its directory) or appends and syncs them, and only then marks them kept. commit
 * drops the journal. undo and recover check that it names this image at its inode and size, write
 * every old range back, sync the image, then drop it. Writes, syncs, creations and removals all go
 * through the process's fault seam.
 */
#include "machine/fat/image_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <vector>

#include "machine/fat/image_fault_seam.h"
#include "machine/fs/journal_record.h"

namespace hv::machine {
namespace {

// Tag byte at the start of each record's payload: either the identity record or one range of old
// bytes.
enum class Kind : uint8_t { kImage = 1, kOld = 2 };

// Far beyond any run's: hvprep writes a few files of some KiB.
constexpr off_t kLargestJournal = 64 << 20;

// Process-wide switch set by SetAvailable; when false, keep turns the journal off instead of
// starting it.
bool available = true;

// Little-endian over width bytes: PutNumber(out, 0x0102, 2) appends 0x02, then 0x01.
void PutNumber(std::string& out, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) out += char(value >> (8 * i));
}

uint64_t GetNumber(std::string_view bytes, size_t at, size_t width) {
  uint64_t value = 0;
  for (size_t i = 0; i < width; ++i) value |= uint64_t(uint8_t(bytes[at + i])) << (8 * i);
  return value;
}

// What a journal is for: the image file it was made beside, as it was.
struct Identity {
  uint64_t inode = 0;
  uint64_t size = 0;
};

bool IdentityOf(int fd, Identity& identity) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  identity.inode = st.st_ino;
  identity.size = uint64_t(st.st_size);
  return true;
}

// The payload is 1 + 8 + 8 = 17 bytes, the exact size ParseJournal requires of the first record.
std::string ImageRecord(const Identity& identity) {
  std::string payload;
  PutNumber(payload, uint8_t(Kind::kImage), 1);
  PutNumber(payload, identity.inode, 8);
  PutNumber(payload, identity.size, 8);
  return FrameRecord(payload);
}

struct OldBytes {
  uint64_t offset = 0;
  std::string_view bytes;
};

int PreadAll(int fd, char* data, size_t size, uint64_t offset) {
  for (size_t done = 0; done < size;) {
    const ssize_t got = pread(fd, data + done, size - done, off_t(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno;
    if (got == 0) return EIO;  // the image is shorter than it was
    done += size_t(got);
  }
  return 0;
}

int PwriteAll(int fd, const char* data, size_t size, uint64_t offset) {
  // The seam sees the whole write once, before any part of it reaches the file, for journal
  // appends and write-backs alike.
  ImageFaultSeam::Get().beforeWrite(fd, offset, data, size);
  for (size_t done = 0; done < size;) {
    const ssize_t put = pwrite(fd, data + done, size - done, off_t(offset + done));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return put < 0 ? errno : EIO;
    done += size_t(put);
  }
  return 0;
}

// The old contents a journal holds, checked against the image it is for.
ImageJournal::Recovery ParseJournal(std::string_view bytes, const Identity& image, std::vector<OldBytes>& olds,
                                    std::string& error) {
  std::vector<JournalFrame> frames;
  size_t end = 0;
  // A damaged journal is never written back, so the image stays as it is.
  if (SplitJournal(bytes, kImageJournalMagic, frames, end, error) == JournalRead::kDamaged) {
    return ImageJournal::Recovery::kUnreadable;
  }
  // A journal cut short before its first record was never followed by a write.
  if (frames.empty()) return ImageJournal::Recovery::kUndone;
  const std::string_view first = frames[0].payload;
  if (first.size() != 17 || uint8_t(first[0]) != uint8_t(Kind::kImage)) {
    error = "its first record does not name an image";
    return ImageJournal::Recovery::kUnreadable;
  }
  // A different inode or size means the image is not the one the journal was started on, so its
  // offsets are not used.
  if (GetNumber(first, 1, 8) != image.inode || GetNumber(first, 9, 8) != image.size) {
    error = "it was made for another file, or for this one at another size";
    return ImageJournal::Recovery::kForeign;
  }
  for (size_t i = 1; i < frames.size(); ++i) {
    const std::string_view payload = frames[i].payload;
    // An old-bytes payload is the tag, an 8-byte offset and at least one byte; a payload of 9
    // bytes or fewer yields size 0 and is refused.
    const uint64_t offset = payload.size() > 9 ? GetNumber(payload, 1, 8) : 0;
    const uint64_t size = payload.size() > 9 ? payload.size() - 9 : 0;
    // Written as size > image.size - offset so that offset + size cannot wrap. On a 65536-byte
    // image, offset 60000 with 5536 bytes passes and 5537 fails.
    if (size == 0 || uint8_t(payload[0]) != uint8_t(Kind::kOld) || offset > image.size ||
        size > image.size - offset) {
      error = "the record at byte " + std::to_string(frames[i].at) + " cannot be used";
      return ImageJournal::Recovery::kUnreadable;
    }
    olds.push_back(OldBytes{offset, payload.substr(9)});
  }
  return ImageJournal::Recovery::kUndone;
}

// Adds [from, to) to disjoint ranges, joining it with those it touches.
void Merge(std::map<uint64_t, uint64_t>& ranges, uint64_t from, uint64_t to) {
  // With {0→100, 200→300}, Merge(100, 200) steps back to 0→100 because it touches 100. It absorbs
  // both entries and leaves {0→300}.
  auto it = ranges.lower_bound(from);
  if (it != ranges.begin() && std::prev(it)->second >= from) --it;
  while (it != ranges.end() && it->first <= to) {
    from = std::min(from, it->first);
    to = std::max(to, it->second);
    it = ranges.erase(it);
  }
  ranges.emplace(from, to);
}

// The parts of [from, to) that kept does not hold: kept ranges are
// disjoint, and only the last one starting at or before from can cover it.
void Gaps(const std::map<uint64_t, uint64_t>& kept, uint64_t from, uint64_t to, std::map<uint64_t, uint64_t>& gaps) {
  uint64_t at = from;
  // With kept {0→100, 200→300} and [50, 250), at starts at 100. The gap [100, 200) is added, then
  // at jumps to 300 and the loop ends.
  auto next = kept.upper_bound(from);
  if (next != kept.begin()) at = std::max(at, std::prev(next)->second);
  for (; at < to; ++next) {
    if (next == kept.end() || next->first >= to) {
      Merge(gaps, at, to);
      return;
    }
    if (next->first > at) Merge(gaps, at, next->first);
    at = std::max(at, next->second);
  }
}

}  // namespace

void ImageJournal::SetAvailable(bool on) { available = on; }

ImageJournal::ImageJournal(const std::string& image, unsigned partition, int fd) : imageFd_(fd) {
  const size_t slash = image.rfind('/');
  // For "/tmp/d/disk.img" with partition 2, the directory is "/tmp/d" and the path is
  // "/tmp/d/.disk.img.p2.hvjournal". A bare "disk.img" uses "." as its directory.
  const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : image.substr(0, slash);
  name_ = "." + image.substr(slash + 1) + (partition != 0 ? ".p" + std::to_string(partition) : "") + ".hvjournal";
  path_ = (directory == "/" ? "" : directory) + "/" + name_;
  struct stat st;
  // A block device gets an offReason_ and no directory descriptor, so recover finds nothing and
  // keep lets writes go ahead unkept.
  if (fstat(fd, &st) == 0 && S_ISBLK(st.st_mode)) {
    offReason_ = "a block device keeps none";
    return;
  }
  dir_.reset(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_.get() < 0) offReason_ = std::string("its directory cannot be opened: ") + std::strerror(errno);
}

bool ImageJournal::present() const {
  struct stat st;
  return dir_.get() >= 0 && fstatat(dir_.get(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

ImageJournal::Recovery ImageJournal::recover(std::string& error) {
  if (dir_.get() < 0) return Recovery::kNothing;
  // O_NOFOLLOW refuses a symlink in the journal's place; O_NONBLOCK keeps the open from blocking
  // on a FIFO there.
  UniqueFd fd(openat(dir_.get(), name_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return Recovery::kNothing;
    error = std::strerror(errno);
    return Recovery::kUnreadable;
  }
  std::string bytes;
  if (!ReadJournalFile(fd.get(), kLargestJournal, bytes, error)) return Recovery::kUnreadable;
  Identity image;
  if (!IdentityOf(imageFd_, image)) {
    error = std::strerror(errno);
    // The journal was read, but the image cannot be checked against it, so nothing is written
    // back.
    return Recovery::kStuck;
  }
  std::vector<OldBytes> olds;
  const Recovery parsed = ParseJournal(bytes, image, olds, error);
  if (parsed != Recovery::kUndone) return parsed;
  for (auto old = olds.rbegin(); old != olds.rend(); ++old) {
    // A failed write-back leaves the journal in place, so a later recovery repeats every write.
    if (int failure = PwriteAll(imageFd_, old->bytes.data(), old->bytes.size(), old->offset)) {
      error = std::strerror(failure);
      return Recovery::kStuck;
    }
  }
  // The image is synced before the journal is dropped. Dropping it first could lose both the
  // restored bytes and the journal that restores them.
  const int synced = ImageFaultSeam::Get().syncData(imageFd_);
  const int failure = synced != 0 ? synced : drop();
  if (failure != 0) {
    error = std::strerror(failure);
    return Recovery::kStuck;
  }
  return Recovery::kUndone;
}

// The journal's name is durable, with the image's identity and the first
// old bytes in it, before the first write to the image.
int ImageJournal::start(const std::string& records) {
  Identity image;
  if (!IdentityOf(imageFd_, image)) return errno;
  // O_EXCL fails when a journal already lies there, so a run never appends to one it did not
  // start.
  journal_.reset(openat(dir_.get(), name_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (journal_.get() < 0) return errno;
  ImageFaultSeam::Get().created(dir_.get(), name_);
  end_ = 0;
  int error = append(std::string(kImageJournalMagic) + ImageRecord(image) + records);
  // The directory sync makes the new name durable. Only then does keep return 0 and the first
  // image write go ahead.
  if (error == 0) error = ImageFaultSeam::Get().syncDirectory(dir_.get());
  if (error != 0) {
    // On failure the journal is removed and broken_ is cleared, so keep turns the journal off and
    // lets writes go ahead unkept.
    ImageFaultSeam::Get().removing(dir_.get(), name_);
    unlinkat(dir_.get(), name_.c_str(), 0);
    journal_.reset();
    broken_ = 0;
  }
  return error;
}

// Appends and syncs. An append that failed may have left part of itself:
// that is cut off, and the run writes nothing more.
int ImageJournal::append(const std::string& bytes) {
  // Exceeding the 64 MiB cap breaks the journal for the rest of the run: every later keep returns
  // EFBIG.
  if (end_ + off_t(bytes.size()) > kLargestJournal) return broken_ = EFBIG;
  int error = PwriteAll(journal_.get(), bytes.data(), bytes.size(), uint64_t(end_));
  if (error == 0) error = ImageFaultSeam::Get().syncData(journal_.get());
  if (error == 0) {
    end_ += off_t(bytes.size());
    return 0;
  }
  // Truncating back to end_ drops whatever part of the failed append reached the file. end_ stays
  // unchanged.
  [[maybe_unused]] const int cut = ftruncate(journal_.get(), end_);
  return broken_ = error;
}

int ImageJournal::keep(const std::vector<ImageRange>& ranges) {
  // A broken journal refuses every later write with the same errno, even when its ranges were
  // already kept.
  if (broken_) return broken_;
  if (off()) return 0;
  if (!available) {
    offReason_ = "the journal is turned off";
    return 0;
  }
  std::map<uint64_t, uint64_t> gaps;
  // Only bytes not yet in kept_ are read. With kept_ holding [0, 2048), a range [1000, 3000) reads
  // just [2048, 3000).
  for (const ImageRange& range : ranges) Gaps(kept_, range.offset, range.offset + range.size, gaps);
  if (gaps.empty()) return 0;
  std::string records;
  for (const auto& [from, to] : gaps) {
    std::string payload;
    PutNumber(payload, uint8_t(Kind::kOld), 1);
    PutNumber(payload, from, 8);
    payload.resize(9 + (to - from));
    if (int error = PreadAll(imageFd_, payload.data() + 9, to - from, from)) return broken_ = error;
    bytesKept_ += to - from;
    records += FrameRecord(payload);
  }
  // All records of one keep go out in a single write and sync.
  if (journal_.get() < 0) {
    if (int error = start(records)) {
      offReason_ = std::strerror(error);
      return 0;
    }
  } else if (int error = append(records)) {
    return error;
  }
  // Ranges count as kept only once their records are durable, so a failed append keeps them out of
  // kept_.
  for (const auto& [from, to] : gaps) Merge(kept_, from, to);
  return 0;
}

int ImageJournal::drop() {
  journal_.reset();
  ImageFaultSeam::Get().removing(dir_.get(), name_);
  // A name that is already gone counts as removed.
  if (unlinkat(dir_.get(), name_.c_str(), 0) != 0 && errno != ENOENT) return errno;
  // A failed directory sync returns its errno and leaves kept_ and end_ as they were.
  if (int error = ImageFaultSeam::Get().syncDirectory(dir_.get())) return error;
  kept_.clear();
  end_ = 0;
  return 0;
}

bool ImageJournal::commit(std::string& error) {
  // Nothing kept means no journal to remove.
  if (journal_.get() < 0) return true;
  if (int failure = drop()) {
    error = std::string("cannot remove its journal ") + path_ + ": " + std::strerror(failure);
    return false;
  }
  return true;
}

bool ImageJournal::undo(std::string& error) {
  if (journal_.get() < 0) return true;
  // Closing the run's descriptor makes started() false. recover then reopens the journal by name,
  // writes it back and drops it.
  journal_.reset();
  const Recovery undone = recover(error);
  if (undone == Recovery::kNothing || undone == Recovery::kUndone) return true;
  error = "cannot undo the run's changes (" + error + "); its journal " + path_ + " stays for the next run";
  return false;
}

}  // namespace hv::machine
