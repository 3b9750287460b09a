#include "machine/fs/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <utility>

#include "machine/fs/unique_fd.h"

namespace hv::machine {
namespace {

using Mode = RunLock::Mode;
using Status = RunLock::Status;

struct Held {
  UniqueFd fd;  // our duplicate of the description the lock rides on
  bool directory = false;
  Mode mode = Mode::kShared;
};

using Key = std::pair<dev_t, ino_t>;

std::map<Key, Held>& Registry() {
  static std::map<Key, Held> held;
  return held;
}

// Takes or converts the lock on fd's description without waiting; false
// with errno set.
bool Lock(int fd, bool directory, Mode mode) {
  const bool exclusive = mode == Mode::kExclusive;
  if (directory) return flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0;
  struct flock whole {};
  whole.l_type = exclusive ? F_WRLCK : F_RDLCK;
  whole.l_whence = SEEK_SET;  // start 0, length 0: the whole file, however long it grows
  return fcntl(fd, F_OFD_SETLK, &whole) == 0;
}

void Unlock(int fd, bool directory) {
  if (directory) {
    flock(fd, LOCK_UN);
    return;
  }
  struct flock whole {};
  whole.l_type = F_UNLCK;
  whole.l_whence = SEEK_SET;
  fcntl(fd, F_OFD_SETLK, &whole);
}

bool Writable(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_ACCMODE) != O_RDONLY;
}

Status Failed(int error, std::string& text) {
  text = std::strerror(error);
  return Status::kFailed;
}

// What a lock that was not granted means.
Status Refused(int error, std::string& text) {
  if (error == EWOULDBLOCK || error == EAGAIN || error == EACCES) return Status::kInUse;
  return Failed(error, text);
}

Status LockFirst(const Key& key, int fd, bool directory, Mode mode, std::string& error) {
  UniqueFd own(fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (own.get() < 0) return Failed(errno, error);
  if (!Lock(own.get(), directory, mode)) return Refused(errno, error);
  Registry().emplace(key, Held{std::move(own), directory, mode});
  return Status::kLocked;
}

// A directory's flock converts in place, as does an image's lock on a
// description open for writing; an image locked through a read-only
// description moves its lock to fd's.
Status Upgrade(const Key& key, Held& held, int fd, std::string& error) {
  UniqueFd moved;
  if (!held.directory && !Writable(held.fd.get())) {
    moved.reset(fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (moved.get() < 0) return Failed(errno, error);
    Unlock(held.fd.get(), false);  // our own shared lock would stand in the way
  }
  const int target = moved.get() >= 0 ? moved.get() : held.fd.get();
  if (!Lock(target, held.directory, Mode::kExclusive)) {
    const int refusal = errno;
    // flock drops the old lock when a conversion fails: take it back.
    if (!Lock(held.fd.get(), held.directory, Mode::kShared)) Registry().erase(key);
    return Refused(refusal, error);
  }
  if (moved.get() >= 0) held.fd = std::move(moved);
  held.mode = Mode::kExclusive;
  return Status::kLocked;
}

}  // namespace

Status RunLock::Acquire(int fd, Mode mode, std::string& error) {
  struct stat st;
  if (fstat(fd, &st) != 0) return Failed(errno, error);
  const bool directory = S_ISDIR(st.st_mode);
  if (!directory && !S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) {
    error = "neither a directory nor a file";
    return Status::kFailed;
  }
  if (!directory && mode == Mode::kExclusive && !Writable(fd)) {
    error = "not open for writing";
    return Status::kFailed;
  }
  const Key key{st.st_dev, st.st_ino};
  const auto it = Registry().find(key);
  if (it == Registry().end()) return LockFirst(key, fd, directory, mode, error);
  if (it->second.mode == Mode::kExclusive || mode == Mode::kShared) return Status::kLocked;
  return Upgrade(key, it->second, fd, error);
}

void RunLock::ReleaseAll() {
  for (auto& [key, held] : Registry()) Unlock(held.fd.get(), held.directory);
  Registry().clear();
}

}  // namespace hv::machine
