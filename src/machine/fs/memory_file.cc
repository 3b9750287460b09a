/*
 * Keeps an open DOS file in memory, over a FileContent that other handles may share. Each handle
 * has its own position, its own access rights and any stamp set through it. Any write or truncate
 * stamps the content with the current time. At close, a written handle sets the archive bit and
 * puts back a stamp set through it. A handle made with publish runs that callback once, at its
 * first close.
 */
#include "machine/fs/memory_file.h"

#include <algorithm>
#include <ctime>

#include "machine/fs/dos_entry.h"

namespace hv::machine {

MemoryFile::MemoryFile(DosPath path, std::shared_ptr<FileContent> content, bool readable, bool writable)
    : path_(std::move(path)), content_(std::move(content)), readable_(readable), writable_(writable) {}

// A created file is open both ways and counts as written, so it is marked for archive at close
// even if nothing was written.
MemoryFile::MemoryFile(DosPath path, std::shared_ptr<FileContent> content, std::function<DosError()> publish)
    : MemoryFile(std::move(path), std::move(content), true, true) {
  publish_ = std::move(publish);
  written_ = true;
}

DosError MemoryFile::read(uint8_t* data, uint32_t size, uint32_t& done) {
  done = 0;
  if (!readable_) return DosError::kAccessDenied;
  // Reading at or past the end gives done 0 and no error.
  if (position_ < content_->bytes.size()) {
    done = uint32_t(std::min<size_t>(size, content_->bytes.size() - position_));
    std::copy_n(content_->bytes.data() + position_, done, data);
    position_ += done;
  }
  return DosError::kNone;
}

DosError MemoryFile::write(const uint8_t* data, uint32_t size, uint32_t& done) {
  done = 0;
  if (!writable_) return DosError::kAccessDenied;
  changed();
  // Writing past the end fills the gap with zero bytes.
  if (content_->bytes.size() < size_t(position_) + size) content_->bytes.resize(size_t(position_) + size);
  std::copy_n(data, size, content_->bytes.begin() + position_);
  position_ += size;
  done = size;
  return DosError::kNone;
}

DosError MemoryFile::truncateHere() {
  if (!writable_) return DosError::kAccessDenied;
  changed();
  content_->bytes.resize(position_);
  return DosError::kNone;
}

DosError MemoryFile::seek(uint8_t origin, int32_t offset, uint32_t& position) {
  if (origin > 2) return DosError::kInvalidFunction;
  const uint64_t from = origin == 0 ? 0 : origin == 1 ? position_ : content_->bytes.size();
  position_ = position = uint32_t(from + uint64_t(int64_t(offset)));
  return DosError::kNone;
}

DosError MemoryFile::stamp(DosStamp& out) const {
  // A stamp set through this handle wins over the content's own.
  out = stampSet_ ? stamp_ : content_->stamp;
  return DosError::kNone;
}

DosError MemoryFile::setStamp(DosStamp stamp) {
  stamp_ = stamp;
  stampSet_ = true;
  content_->stamp = stamp;
  return DosError::kNone;
}

DosError MemoryFile::close() {
  if (written_) {
    content_->attributes |= kAttrArchive;  // DOS marks a changed file for backup
    if (stampSet_) content_->stamp = stamp_;
  }
  // publish_ is cleared after its call, so a second close does not publish again, and pending()
  // turns false.
  if (!publish_) return DosError::kNone;
  const DosError error = publish_();
  publish_ = nullptr;
  return error;
}

void MemoryFile::changed() {
  written_ = true;
  // A later setStamp through this handle overrides this time at close.
  content_->stamp = ToDosStamp(time(nullptr));
}

}  // namespace hv::machine
