/*
 * Runs positioned reads and writes over one byte range of an image fd, looping on EINTR and on
 * partial transfers until the whole size is done. A write passes the hook first, which may refuse
 * it, then the process's fault seam. A sync passes the hook's syncNeeded, then the seam's
 * fdatasync, then afterSync. Parts share the counters.
 */
#include "machine/fat/image_io.h"

#include <unistd.h>

#include <cerrno>

#include "machine/fat/image_fault_seam.h"

namespace hv::machine {

ImageIo ImageIo::part(uint64_t offset, uint64_t length) const {
  ImageIo io = *this;
  // part(90, 20) of a length-100 range does not fit, so it keeps this range's start with length 0.
  const bool fits = inside(offset, 0) && length <= length_ - offset;
  io.offset_ = offset_ + (fits ? offset : 0);
  io.length_ = fits ? length : 0;
  return io;
}

bool ImageIo::read(uint64_t position, void* data, size_t size) {
  if (!inside(position, size)) return false;
  auto* bytes = static_cast<uint8_t*>(data);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd_, bytes + done, size - done, off_t(offset_ + position + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  counters_->bytesRead += size;
  return true;
}

bool ImageIo::write(uint64_t position, const void* data, size_t size) {
  if (!inside(position, size)) {
    ++counters_->refusedWrites;
    return false;
  }
  const auto* bytes = static_cast<const uint8_t*>(data);
  if (hook_ && !hook_->beforeWrite(*this, offset_ + position, bytes, size)) return false;
  // Counted only after the hook allows the write, so a refused write is not counted.
  ++counters_->writes;
  ImageFaultSeam::Get().beforeWrite(fd_, offset_ + position, bytes, size);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pwrite(fd_, bytes + done, size - done, off_t(offset_ + position + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

bool ImageIo::sync() {
  if (hook_ && !hook_->syncNeeded(*this)) return true;
  if (ImageFaultSeam::Get().syncData(fd_) != 0) return false;
  if (hook_) hook_->afterSync(*this);
  return true;
}

}  // namespace hv::machine
