// The one way the FAT engine reaches an image file: positioned reads and
// writes over one byte range of it, and the sync that orders them. Every
// write is checked against the range, and every write and sync passes one
// hook, so a run journal (old bytes kept before a write) hooks in here and
// nowhere else; the test seam of image faults (a kill before the Nth write, a
// power cut) sees them too, with the journal's own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace hv::machine {

class ImageIo;

// Sees each write before it reaches the image and each completed sync.
class ImageIoHook {
 public:
  virtual ~ImageIoHook() = default;
  // offset is from the start of the image file. false refuses the write
  // (nothing is written; the caller sees an I/O failure).
  virtual bool beforeWrite(ImageIo& io, uint64_t fileOffset, const uint8_t* data, size_t size) = 0;
  // false skips the sync: where a journal undoes every write not yet
  // committed, the order in which writes reach the medium does not matter.
  virtual bool syncNeeded(ImageIo&) { return true; }
  virtual void afterSync(ImageIo& io) = 0;
};

class ImageIo {
 public:
  // A byte range [offset, offset + length) of the open image fd (not owned).
  ImageIo(int fd, uint64_t offset, uint64_t length)
      : fd_(fd), offset_(offset), length_(length), counters_(std::make_shared<Counters>()) {}
  // The same file and hook over a part of this range; an empty range when
  // the part does not lie inside it.
  ImageIo part(uint64_t offset, uint64_t length) const;

  // Positions are relative to the range. A read or write that does not lie
  // wholly inside the range fails and touches nothing; so does a short read.
  bool read(uint64_t position, void* data, size_t size);
  bool write(uint64_t position, const void* data, size_t size);
  // fdatasync: what was written before is on the medium (unless the hook
  // finds no need).
  bool sync();

  uint64_t offset() const { return offset_; }
  uint64_t length() const { return length_; }
  int fd() const { return fd_; }
  void setHook(ImageIoHook* hook) { hook_ = hook; }
  // Bytes read and writes made through this range and the parts made from
  // it, for benchmarks and tests.
  uint64_t bytesRead() const { return counters_->bytesRead; }
  uint64_t writes() const { return counters_->writes; }
  // Writes refused for lying outside the range: a bug if ever non-zero.
  uint64_t refusedWrites() const { return counters_->refusedWrites; }

 private:
  struct Counters {
    uint64_t bytesRead = 0, writes = 0, refusedWrites = 0;
  };
  bool inside(uint64_t position, size_t size) const {
    return position <= length_ && size <= length_ - position;
  }

  int fd_;
  uint64_t offset_;
  uint64_t length_;
  ImageIoHook* hook_ = nullptr;
  std::shared_ptr<Counters> counters_;
};

}  // namespace hv::machine
