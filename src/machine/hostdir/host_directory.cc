#include "machine/hostdir/host_directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <utility>

#include "machine/fs/journal_record.h"

namespace hv::machine {
namespace {

constexpr const char* kAttrXattr = "user.DOSATTRIB";

// Closes a descriptor on every way out of a scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

DosError FromErrno(int error) {
  switch (error) {
    case ENOENT: return DosError::kFileNotFound;
    case ENOTDIR: return DosError::kPathNotFound;
    case EEXIST: return DosError::kFileExists;
    case EMFILE:
    case ENFILE: return DosError::kTooManyOpenFiles;
    case EROFS: return DosError::kWriteProtect;
    default: return DosError::kAccessDenied;  // EACCES, EPERM, ELOOP, EXDEV, EIO ...
  }
}

bool haveOpenat2 = true;  // until the kernel says it lacks it

// Opens one host name in dirFd without following a symlink or leaving dirFd.
int OpenBeneath(int dirFd, const std::string& name, int flags, mode_t mode = 0) {
  flags |= O_NOFOLLOW | O_CLOEXEC;
  if (haveOpenat2) {
    open_how how{};
    how.flags = uint64_t(flags);
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    const long fd = syscall(SYS_openat2, dirFd, name.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != ENOSYS) return int(fd);
    haveOpenat2 = false;
  }
  // Names here are single components found by listing dirFd, so O_NOFOLLOW
  // on the one step keeps the walk beneath the root.
  if (name.find('/') != std::string::npos || name == "..") {
    errno = EACCES;
    return -1;
  }
  return openat(dirFd, name.c_str(), flags, mode);
}

uint8_t ParseAttributeValue(const char* value, ssize_t size) {
  std::string text(value, size_t(std::max<ssize_t>(size, 0)));
  if (!text.empty() && text.back() == '\0') text.pop_back();
  if (text.size() < 3 || text.size() > 4 || text.compare(0, 2, "0x") != 0) return 0xFF;
  unsigned parsed = 0;
  if (std::sscanf(text.c_str() + 2, "%x", &parsed) != 1 || parsed > 0xFF) return 0xFF;
  return uint8_t(parsed);
}

// The DOS attributes of an open host file or directory.
uint8_t AttributesOf(int fd, const struct stat& st) {
  char value[16];
  const ssize_t size = fgetxattr(fd, kAttrXattr, value, sizeof value);
  uint8_t attributes = size > 0 ? ParseAttributeValue(value, size) : 0xFF;
  const bool directory = S_ISDIR(st.st_mode);
  if (attributes == 0xFF) attributes = directory ? 0 : kAttrArchive;
  attributes &= kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrArchive;
  if (directory) return attributes | kAttrDirectory;
  if ((st.st_mode & 0222) == 0) attributes |= kAttrReadOnly;
  return attributes;
}

// Stores attributes and mirrors read-only to the write bits of a file.
DosError StoreAttributes(int fd, uint8_t attributes) {
  char value[8];
  const int size = std::snprintf(value, sizeof value, "0x%x", attributes);
  if (fsetxattr(fd, kAttrXattr, value, size_t(size), 0) != 0) {
    // Without extended attributes only what the mode bits say survives.
    if (errno != ENOTSUP || (attributes & (kAttrHidden | kAttrSystem))) return FromErrno(errno);
  }
  struct stat st;
  if (fstat(fd, &st) != 0) return FromErrno(errno);
  if (S_ISDIR(st.st_mode)) return DosError::kNone;
  const mode_t mode = (attributes & kAttrReadOnly) ? (st.st_mode & ~mode_t(0222)) : (st.st_mode | S_IWUSR);
  if ((mode & 07777) != (st.st_mode & 07777) && fchmod(fd, mode & 07777) != 0) return FromErrno(errno);
  return DosError::kNone;
}

DosError SyncDirectory(int dirFd) { return fsync(dirFd) == 0 ? DosError::kNone : FromErrno(errno); }

bool OwnerIsGone(std::string_view tempName) {
  const std::string rest(tempName.substr(HostDirectory::kTempPrefix.size()));
  char* end = nullptr;
  const long pid = std::strtol(rest.c_str(), &end, 10);
  if (end == rest.c_str() || *end != '-' || pid <= 0) return false;
  if (pid == getpid()) return false;
  return kill(pid_t(pid), 0) != 0 && errno == ESRCH;
}

}  // namespace

// ---- HostFile ----

HostFile::~HostFile() {
  // A created file that was never closed is not complete: it never takes its name.
  if (pending()) unlinkat(dirFd_, tempName_.c_str(), 0);
  if (fd_ >= 0) ::close(fd_);
  if (dirFd_ >= 0) ::close(dirFd_);
}

DosError HostFile::read(uint8_t* data, uint32_t size, uint32_t& done) {
  done = 0;
  if (!readable_) return DosError::kAccessDenied;
  while (done < size) {
    const ssize_t n = ::read(fd_, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FromErrno(errno);
    if (n == 0) break;
    done += uint32_t(n);
  }
  return DosError::kNone;
}

DosError HostFile::write(const uint8_t* data, uint32_t size, uint32_t& done) {
  done = 0;
  if (!writable_) return DosError::kAccessDenied;
  written_ = true;
  while (done < size) {
    const ssize_t n = ::write(fd_, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    // A full disk takes what fits; DOS reports the short count, not an error.
    if (n < 0 && (errno == ENOSPC || errno == EFBIG)) break;
    if (n < 0) return FromErrno(errno);
    done += uint32_t(n);
  }
  return DosError::kNone;
}

DosError HostFile::truncateHere() {
  if (!writable_) return DosError::kAccessDenied;
  written_ = true;
  const off_t here = lseek(fd_, 0, SEEK_CUR);
  if (here < 0 || ftruncate(fd_, here) != 0) return FromErrno(errno);
  return DosError::kNone;
}

DosError HostFile::seek(uint8_t origin, int32_t offset, uint32_t& position) {
  off_t base = 0;
  if (origin == 1) {
    base = lseek(fd_, 0, SEEK_CUR);
  } else if (origin == 2) {
    base = lseek(fd_, 0, SEEK_END);
  } else if (origin != 0) {
    return DosError::kInvalidFunction;
  }
  if (base < 0) return FromErrno(errno);
  position = uint32_t(uint64_t(base) + uint64_t(int64_t(offset)));
  if (lseek(fd_, off_t(position), SEEK_SET) < 0) return FromErrno(errno);
  return DosError::kNone;
}

DosError HostFile::stamp(DosStamp& out) const {
  if (stampSet_) {
    out = stamp_;
    return DosError::kNone;
  }
  struct stat st;
  if (fstat(fd_, &st) != 0) return FromErrno(errno);
  out = ToDosStamp(st.st_mtime);
  return DosError::kNone;
}

DosError HostFile::setStamp(DosStamp stamp) {
  stamp_ = stamp;
  stampSet_ = true;
  const timespec times[2] = {{0, UTIME_OMIT}, {FromDosStamp(stamp), 0}};
  return futimens(fd_, times) == 0 ? DosError::kNone : FromErrno(errno);
}

DosError HostFile::close() {
  DosError result = DosError::kNone;
  if (written_) {
    // DOS marks a changed file for backup.
    struct stat st;
    if (fstat(fd_, &st) == 0) {
      const uint8_t attributes = AttributesOf(fd_, st);
      if (!(attributes & kAttrArchive)) StoreAttributes(fd_, attributes | kAttrArchive);
    }
    // A time set through DOS outlives the writes that followed it.
    if (stampSet_) setStamp(stamp_);
  }
  if (writable_ && fsync(fd_) != 0) result = FromErrno(errno);
  if (result == DosError::kNone && pending()) result = publish();
  ::close(fd_);
  fd_ = -1;
  return result;
}

DosError HostFile::publish() {
  const unsigned flags = exclusive_ ? RENAME_NOREPLACE : 0;
  if (renameat2(dirFd_, tempName_.c_str(), dirFd_, hostName_.c_str(), flags) != 0) return FromErrno(errno);
  tempName_.clear();
  return SyncDirectory(dirFd_);
}

// ---- HostDirectory ----

struct HostDirectory::Found {
  std::string dosName;
  std::vector<std::string> hostNames;
  struct stat st {};
  std::string problem;  // why DOS may not use the name
  const std::string& hostName() const { return hostNames.front(); }
  bool directory() const { return S_ISDIR(st.st_mode); }
};

void HostDirectory::UseOpenat2(bool on) { haveOpenat2 = on; }

std::unique_ptr<HostDirectory> HostDirectory::Map(const std::string& root, std::string& error, bool readOnlyRun) {
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    error = root + ": " + std::strerror(errno);
    return nullptr;
  }
  std::unique_ptr<HostDirectory> directory(new HostDirectory(fd));
  directory->cleanUp_ = !readOnlyRun;
  struct stat journal;
  directory->interrupted_ = readOnlyRun && fstatat(fd, kJournalName.data(), &journal, AT_SYMLINK_NOFOLLOW) == 0;
  std::vector<Found> entries;
  directory->scan(fd, entries);
  return directory;
}

HostDirectory::~HostDirectory() { ::close(rootFd_); }

void HostDirectory::removeStaleTemporaries(int dirFd) {
  Fd listing(dup(dirFd));
  DIR* dir = listing.get() >= 0 ? fdopendir(listing.get()) : nullptr;
  if (!dir) return;
  listing.release();
  rewinddir(dir);  // the position is shared with every other copy of dirFd
  bool removed = false;
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name.substr(0, kTempPrefix.size()) != kTempPrefix || !OwnerIsGone(name)) continue;
    struct stat st;
    if (fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      removed |= unlinkat(dirFd, entry->d_name, 0) == 0;
    }
  }
  closedir(dir);
  if (removed) SyncDirectory(dirFd);
}

DosError HostDirectory::scan(int dirFd, std::vector<Found>& entries, const std::string* only) {
  struct stat self;
  if (cleanUp_ && fstat(dirFd, &self) == 0 && cleaned_.insert({self.st_dev, self.st_ino}).second) {
    removeStaleTemporaries(dirFd);
  }
  Fd listing(dup(dirFd));
  DIR* dir = listing.get() >= 0 ? fdopendir(listing.get()) : nullptr;
  if (!dir) return FromErrno(errno);
  listing.release();
  rewinddir(dir);
  std::map<std::string, Found> byName;
  while (const dirent* entry = readdir(dir)) {
    std::string dosName = DosNameOf(entry->d_name);
    if (dosName.empty() || (only && dosName != *only)) continue;
    Found& found = byName[dosName];
    found.dosName = dosName;
    found.hostNames.push_back(entry->d_name);
    if (found.hostNames.size() == 1 && fstatat(dirFd, entry->d_name, &found.st, AT_SYMLINK_NOFOLLOW) != 0) {
      byName.erase(dosName);  // gone meanwhile
    }
  }
  closedir(dir);
  entries.clear();
  for (auto& [name, found] : byName) {
    if (found.hostNames.size() > 1) {
      std::sort(found.hostNames.begin(), found.hostNames.end());
      found.problem = name + ": host names";
      for (const auto& host : found.hostNames) found.problem += " \"" + host + "\"";
      found.problem += " fold to the same DOS name";
    } else if (S_ISLNK(found.st.st_mode)) {
      found.problem = name + ": \"" + found.hostName() + "\" is a symbolic link on the host";
    } else if (!S_ISREG(found.st.st_mode) && !S_ISDIR(found.st.st_mode)) {
      found.problem = name + ": \"" + found.hostName() + "\" is neither a file nor a directory on the host";
    }
    entries.push_back(std::move(found));
  }
  return DosError::kNone;
}

DosError HostDirectory::find(int dirFd, const std::string& dosName, Found& found) {
  std::vector<Found> entries;
  if (DosError error = scan(dirFd, entries, &dosName); error != DosError::kNone) return error;
  const auto it = std::find_if(entries.begin(), entries.end(), [&](const Found& f) { return f.dosName == dosName; });
  if (it == entries.end()) return DosError::kFileNotFound;
  if (!it->problem.empty()) {
    denial_ = it->problem;
    return DosError::kAccessDenied;
  }
  found = std::move(*it);
  return DosError::kNone;
}

DosError HostDirectory::openDirectory(const std::vector<std::string>& parts, size_t count, int& fd) {
  denial_.clear();
  Fd current(dup(rootFd_));
  if (current.get() < 0) return FromErrno(errno);
  for (size_t i = 0; i < count; ++i) {
    if (IsDeviceName(parts[i])) return DosError::kPathNotFound;
    Found found;
    const DosError error = find(current.get(), parts[i], found);
    if (error == DosError::kFileNotFound || (error == DosError::kNone && !found.directory())) {
      return DosError::kPathNotFound;
    }
    if (error != DosError::kNone) return error;
    const int next = OpenBeneath(current.get(), found.hostName(), O_RDONLY | O_DIRECTORY);
    if (next < 0) return errno == ENOENT ? DosError::kPathNotFound : FromErrno(errno);
    current.reset(next);
  }
  fd = current.release();
  return DosError::kNone;
}

DosError HostDirectory::openParent(const DosPath& path, int& fd) {
  if (path.parts.empty()) return DosError::kPathNotFound;
  return openDirectory(path.parts, path.parts.size() - 1, fd);
}

DosError HostDirectory::open(const DosPath& path, Access access, std::unique_ptr<OpenFile>& file) {
  int parentFd = -1;
  Found found;
  if (DosError error = findExisting(path, DosError::kAccessDenied, parentFd, found); error != DosError::kNone) {
    return error;
  }
  Fd parent(parentFd);
  if (found.directory()) return DosError::kAccessDenied;
  const int flags = access == Access::kRead ? O_RDONLY : access == Access::kWrite ? O_WRONLY : O_RDWR;
  if (access != Access::kRead) {
    Fd probe(OpenBeneath(parent.get(), found.hostName(), O_RDONLY | O_NONBLOCK));
    if (probe.get() >= 0 && (AttributesOf(probe.get(), found.st) & kAttrReadOnly)) return DosError::kAccessDenied;
  }
  Fd fd(OpenBeneath(parent.get(), found.hostName(), flags));
  if (fd.get() < 0) return FromErrno(errno);
  std::unique_ptr<HostFile> opened(new HostFile());
  opened->fd_ = fd.release();
  opened->dirFd_ = parent.release();
  opened->path_ = path;
  opened->hostName_ = found.hostName();
  opened->readable_ = access != Access::kWrite;
  opened->writable_ = access != Access::kRead;
  file = std::move(opened);
  return DosError::kNone;
}

DosError HostDirectory::openCreated(int dirFd, const DosPath& path, const std::string& hostName, uint8_t attributes,
                                    const Found* existing, bool exclusive, std::unique_ptr<OpenFile>& file) {
  static unsigned counter = 0;
  const std::string temp =
      std::string(kTempPrefix) + std::to_string(getpid()) + "-" + std::to_string(++counter) + "-" + path.leaf();
  const mode_t mode = existing ? (existing->st.st_mode & 07777) : 0666;
  Fd fd(OpenBeneath(dirFd, temp, O_RDWR | O_CREAT | O_EXCL, mode));
  if (fd.get() < 0) return FromErrno(errno);
  if (existing) {
    // The file that replaces another keeps its mode, and its owner where we
    // may give it away.
    [[maybe_unused]] const int owned = fchown(fd.get(), existing->st.st_uid, existing->st.st_gid);
    fchmod(fd.get(), mode);
  }
  if (DosError error = StoreAttributes(fd.get(), attributes | kAttrArchive); error != DosError::kNone) {
    unlinkat(dirFd, temp.c_str(), 0);
    return error;
  }
  std::unique_ptr<HostFile> created(new HostFile());
  created->fd_ = fd.release();
  created->dirFd_ = dup(dirFd);
  created->path_ = path;
  created->hostName_ = hostName;
  created->tempName_ = temp;
  created->readable_ = created->writable_ = true;
  created->written_ = true;
  created->exclusive_ = exclusive;
  file = std::move(created);
  return DosError::kNone;
}

DosError HostDirectory::create(const DosPath& path, uint8_t attributes, std::unique_ptr<OpenFile>& file) {
  return createFile(path, attributes, false, file);
}

DosError HostDirectory::createNew(const DosPath& path, uint8_t attributes, std::unique_ptr<OpenFile>& file) {
  return createFile(path, attributes, true, file);
}

DosError HostDirectory::createFile(const DosPath& path, uint8_t attributes, bool exclusive,
                                   std::unique_ptr<OpenFile>& file) {
  if (!path.parts.empty() && IsDeviceName(path.leaf())) return DosError::kAccessDenied;
  if (attributes & (kAttrLabel | kAttrDirectory)) return DosError::kAccessDenied;
  int parentFd = -1;
  if (DosError error = openParent(path, parentFd); error != DosError::kNone) return error;
  Fd parent(parentFd);
  Found found;
  const DosError lookup = find(parent.get(), path.leaf(), found);
  if (lookup == DosError::kFileNotFound) {
    return openCreated(parent.get(), path, path.leaf(), attributes, nullptr, exclusive, file);
  }
  if (lookup != DosError::kNone) return lookup;
  if (exclusive) return DosError::kFileExists;
  if (found.directory()) return DosError::kAccessDenied;
  Fd probe(OpenBeneath(parent.get(), found.hostName(), O_RDONLY | O_NONBLOCK));
  if (probe.get() < 0) return FromErrno(errno);
  // A create never empties a protected file.
  if (AttributesOf(probe.get(), found.st) & (kAttrReadOnly | kAttrHidden | kAttrSystem)) {
    return DosError::kAccessDenied;
  }
  return openCreated(parent.get(), path, found.hostName(), attributes, &found, false, file);
}

DosError HostDirectory::createUnique(const DosPath& directory, uint8_t attributes,
                                     const std::function<bool(const DosPath&)>& inUse,
                                     std::unique_ptr<OpenFile>& file) {
  if (attributes & (kAttrLabel | kAttrDirectory)) return DosError::kAccessDenied;
  int dirFd = -1;
  if (DosError error = openDirectory(directory.parts, directory.parts.size(), dirFd); error != DosError::kNone) {
    return error == DosError::kFileNotFound ? DosError::kPathNotFound : error;
  }
  Fd dir(dirFd);
  static uint32_t seed = uint32_t(time(nullptr)) ^ uint32_t(getpid() << 16);
  for (int attempt = 0; attempt < 4096; ++attempt) {
    char name[9];
    std::snprintf(name, sizeof name, "%08X", seed++);
    DosPath path = directory;
    path.parts.push_back(name);
    Found found;
    const DosError lookup = find(dir.get(), name, found);
    if (lookup == DosError::kFileNotFound && !inUse(path)) {
      return openCreated(dir.get(), path, name, attributes, nullptr, true, file);
    }
  }
  return DosError::kAccessDenied;
}

DosError HostDirectory::remove(const DosPath& path) {
  int parentFd = -1;
  Found found;
  if (DosError error = findExisting(path, DosError::kAccessDenied, parentFd, found); error != DosError::kNone) {
    return error;
  }
  Fd parent(parentFd);
  if (found.directory()) return DosError::kAccessDenied;
  Fd probe(OpenBeneath(parent.get(), found.hostName(), O_RDONLY | O_NONBLOCK));
  if (probe.get() >= 0 && (AttributesOf(probe.get(), found.st) & kAttrReadOnly)) return DosError::kAccessDenied;
  if (unlinkat(parent.get(), found.hostName().c_str(), 0) != 0) return FromErrno(errno);
  return SyncDirectory(parent.get());
}

DosError HostDirectory::rename(const DosPath& from, const DosPath& to) {
  if (from.parts.empty() || to.parts.empty()) return DosError::kPathNotFound;
  if (IsDeviceName(from.leaf()) || IsDeviceName(to.leaf())) return DosError::kAccessDenied;
  int fd = -1;
  if (DosError error = openParent(from, fd); error != DosError::kNone) return error;
  Fd fromDir(fd);
  Found source;
  if (DosError error = find(fromDir.get(), from.leaf(), source); error != DosError::kNone) return error;
  if (DosError error = openParent(to, fd); error != DosError::kNone) return error;
  Fd toDir(fd);
  Found target;
  const DosError lookup = find(toDir.get(), to.leaf(), target);
  if (lookup != DosError::kFileNotFound) return DosError::kAccessDenied;
  // DOS renames a directory in its own parent only.
  if (source.directory() && from.parent() != to.parent()) return DosError::kAccessDenied;
  if (renameat2(fromDir.get(), source.hostName().c_str(), toDir.get(), to.leaf().c_str(), RENAME_NOREPLACE) != 0) {
    return errno == EEXIST ? DosError::kAccessDenied : FromErrno(errno);
  }
  if (DosError error = SyncDirectory(toDir.get()); error != DosError::kNone) return error;
  return SyncDirectory(fromDir.get());
}

DosError HostDirectory::findExisting(const DosPath& path, DosError deviceError, int& parentFd, Found& found) {
  if (!path.parts.empty() && IsDeviceName(path.leaf())) return deviceError;
  int fd = -1;
  if (DosError error = openParent(path, fd); error != DosError::kNone) return error;
  Fd parent(fd);
  if (DosError error = find(parent.get(), path.leaf(), found); error != DosError::kNone) return error;
  parentFd = parent.release();
  return DosError::kNone;
}

DosError HostDirectory::openEntry(const DosPath& path, Found& found, int& probeFd) {
  int parentFd = -1;
  if (DosError error = findExisting(path, DosError::kFileNotFound, parentFd, found); error != DosError::kNone) {
    return error;
  }
  Fd parent(parentFd);
  probeFd = OpenBeneath(parent.get(), found.hostName(), O_RDONLY | O_NONBLOCK);
  return probeFd < 0 ? FromErrno(errno) : DosError::kNone;
}

DosError HostDirectory::attributes(const DosPath& path, uint8_t& out) {
  Found found;
  int probeFd = -1;
  if (DosError error = openEntry(path, found, probeFd); error != DosError::kNone) return error;
  Fd probe(probeFd);
  out = AttributesOf(probe.get(), found.st);
  return DosError::kNone;
}

DosError HostDirectory::setAttributes(const DosPath& path, uint8_t attributes) {
  if (attributes & ~(kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrArchive)) return DosError::kAccessDenied;
  Found found;
  int probeFd = -1;
  if (DosError error = openEntry(path, found, probeFd); error != DosError::kNone) return error;
  Fd probe(probeFd);
  if (DosError error = StoreAttributes(probe.get(), attributes); error != DosError::kNone) return error;
  return fsync(probe.get()) == 0 ? DosError::kNone : FromErrno(errno);
}

DosError HostDirectory::checkDirectory(const DosPath& path) {
  int fd = -1;
  const DosError error = openDirectory(path.parts, path.parts.size(), fd);
  if (error == DosError::kNone) ::close(fd);
  return error;
}

DosError HostDirectory::list(const DosPath& directory, std::string_view pattern, std::vector<DosEntry>& out) {
  out.clear();
  int dirFd = -1;
  if (DosError error = openDirectory(directory.parts, directory.parts.size(), dirFd); error != DosError::kNone) {
    return error;
  }
  Fd dir(dirFd);
  std::vector<Found> entries;
  if (DosError error = scan(dir.get(), entries); error != DosError::kNone) return error;
  for (const Found& found : entries) {
    if (!found.problem.empty() || !MatchesPattern(found.dosName, pattern)) continue;
    Fd probe(OpenBeneath(dir.get(), found.hostName(), O_RDONLY | O_NONBLOCK));
    if (probe.get() < 0) continue;
    DosEntry entry;
    entry.name = found.dosName;
    entry.attributes = AttributesOf(probe.get(), found.st);
    entry.stamp = ToDosStamp(found.st.st_mtime);
    entry.size = found.directory() ? 0 : uint32_t(std::min<off_t>(found.st.st_size, 0xFFFFFFFF));
    out.push_back(std::move(entry));
  }
  return DosError::kNone;
}

DosError HostDirectory::makeDirectory(const DosPath& path) {
  if (!path.parts.empty() && IsDeviceName(path.leaf())) return DosError::kAccessDenied;
  int parentFd = -1;
  if (DosError error = openParent(path, parentFd); error != DosError::kNone) return error;
  Fd parent(parentFd);
  Found found;
  const DosError lookup = find(parent.get(), path.leaf(), found);
  if (lookup != DosError::kFileNotFound) return lookup == DosError::kNone ? DosError::kAccessDenied : lookup;
  if (mkdirat(parent.get(), path.leaf().c_str(), 0777) != 0) return FromErrno(errno);
  return SyncDirectory(parent.get());
}

DosError HostDirectory::removeDirectory(const DosPath& path) {
  int parentFd = -1;
  Found found;
  if (DosError error = findExisting(path, DosError::kPathNotFound, parentFd, found); error != DosError::kNone) {
    return error == DosError::kFileNotFound ? DosError::kPathNotFound : error;
  }
  Fd parent(parentFd);
  if (!found.directory()) return DosError::kPathNotFound;
  if (unlinkat(parent.get(), found.hostName().c_str(), AT_REMOVEDIR) != 0) {
    // Names DOS cannot see keep a directory that looks empty to DOS.
    if (errno == ENOTEMPTY) denial_ = path.leaf() + ": \"" + found.hostName() + "\" holds names DOS cannot see";
    return FromErrno(errno);
  }
  return SyncDirectory(parent.get());
}

DosError HostDirectory::freeSpace(DosSpace& out) {
  // 32 KiB clusters of 512-byte sectors, at most 65524 of them: 2 GiB.
  constexpr uint16_t kSectorsPerCluster = 64;
  constexpr uint16_t kBytesPerSector = 512;
  constexpr uint64_t kMaxClusters = 65524;
  constexpr uint64_t kClusterBytes = uint64_t(kSectorsPerCluster) * kBytesPerSector;
  struct statvfs fs;
  if (fstatvfs(rootFd_, &fs) != 0) return FromErrno(errno);
  const auto clusters = [&](uint64_t blocks) {
    return uint16_t(std::min<uint64_t>(blocks * fs.f_frsize / kClusterBytes, kMaxClusters));
  };
  out.sectorsPerCluster = kSectorsPerCluster;
  out.bytesPerSector = kBytesPerSector;
  out.totalClusters = clusters(fs.f_blocks);
  out.freeClusters = clusters(fs.f_bavail);
  return DosError::kNone;
}

}  // namespace hv::machine
