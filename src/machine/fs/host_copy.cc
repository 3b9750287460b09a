/*
 * Copies a regular host file into another open descriptor: its bytes, its user.* extended
 * attributes, its owner where allowed, its mode and times, and then syncs. Every helper answers 0
 * or an errno value and retries reads and writes interrupted by EINTR.
 */
#include "machine/fs/host_copy.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace hv::machine {
namespace {

int CopyUserAttributes(int from, int to) {
  // Asks for the list size first; ENOTSUP means the host has no extended attributes here, so there
  // is nothing to copy.
  const ssize_t size = flistxattr(from, nullptr, 0);
  if (size < 0) return errno == ENOTSUP ? 0 : errno;
  std::string names(size_t(size), '\0');
  const ssize_t got = flistxattr(from, names.data(), names.size());
  if (got < 0) return errno;
  // The list may have shrunk since the size query, so only the bytes returned are kept.
  names.resize(size_t(got));
  // Names are NUL-separated; each step skips a name and its terminator.
  for (size_t at = 0; at < names.size(); at += std::strlen(names.c_str() + at) + 1) {
    const char* name = names.c_str() + at;
    std::string value;
    // Only the user namespace is copied.
    if (std::strncmp(name, "user.", 5) != 0) continue;
    const int read = ReadXattr(from, name, value);
    // An attribute removed between listing and reading is skipped.
    if (read == ENODATA) continue;
    if (read != 0) return read;
    if (fsetxattr(to, name, value.data(), value.size(), 0) != 0) return errno;
  }
  return 0;
}

int WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t put = ::write(fd, data, size);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return errno;
    data += put;
    size -= size_t(put);
  }
  return 0;
}

int CopyBytes(int from, int to) {
  char buffer[65536];
  for (off_t at = 0;;) {
    // pread from offset 0 copies from the start whatever from's position, and leaves that position
    // unchanged.
    const ssize_t got = pread(from, buffer, sizeof buffer, at);
    if (got < 0 && errno == EINTR) continue;
    // A read of 0 bytes is the end of the file.
    if (got <= 0) return got == 0 ? 0 : errno;
    if (int error = WriteAll(to, buffer, size_t(got))) return error;
    at += got;
  }
}

}  // namespace

int ReadXattr(int fd, const char* name, std::string& value) {
  for (;;) {
    // Probes the size, then reads; the loop repeats when the value outgrew the buffer in between.
    const ssize_t size = fgetxattr(fd, name, nullptr, 0);
    if (size < 0) return errno == ENOTSUP ? ENODATA : errno;
    value.resize(size_t(size));
    const ssize_t got = fgetxattr(fd, name, value.data(), value.size());
    if (got >= 0) {
      value.resize(size_t(got));
      return 0;
    }
    if (errno != ERANGE) return errno;  // it grew meanwhile: ask again
  }
}

int CopyHostFile(int from, int to) {
  struct stat st;
  if (fstat(from, &st) != 0) return errno;
  // Anything but a regular file is refused before a byte is written.
  if (!S_ISREG(st.st_mode)) return EINVAL;
  if (int error = CopyBytes(from, to)) return error;
  if (int error = CopyUserAttributes(from, to)) return error;
  // The result is ignored: a process without the right to give the file away still gets its copy.
  [[maybe_unused]] const int owned = fchown(to, st.st_uid, st.st_gid);
  const timespec times[2] = {st.st_atim, st.st_mtim};
  // The mode is set after fchown, which can clear set-user-ID and set-group-ID bits. The times are
  // set after every write, which would change them.
  if (fchmod(to, st.st_mode & 07777) != 0 || futimens(to, times) != 0 || fsync(to) != 0) return errno;
  return 0;
}

}  // namespace hv::machine
