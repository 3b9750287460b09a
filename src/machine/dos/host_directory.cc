/*
 * Maps a host directory tree onto DOS file operations: DOS paths become normalized 8.3 components,
 * which are walked down from a root descriptor one listed entry at a time. Each lookup goes
 * through scan, which lists a directory, folds host names to DOS names and marks names DOS may not
 * use, so find, openDirectory and list all see the same view. DOS attributes live as text in an
 * extended attribute, and read-only is mirrored to the mode bits. Created and replaced files are
 * written under a temporary name and take their real name only when HostFile::close succeeds.
 * Leftover temporaries of dead processes are deleted the first time a directory is scanned.
 */
#include "machine/dos/host_directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <signal.h>
#include <sys/stat.h>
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

namespace hv::machine {
namespace {

// Holds the attribute byte as text such as "0x21"; written by StoreAttributes and read back
// through ParseAttributeValue.
constexpr const char* kAttrXattr = "user.DOSATTRIB";
// Dot and space are listed because NormalizeComponent splits on the dot itself and checks base and
// extension separately; '?' and '*' pass only where wildcards are allowed.
constexpr std::string_view kForbidden = "\"*+,/:;<=>?[\\]|. ";

// Closes a descriptor on every way out of a scope.
class Fd {
 public:
  // -1 means nothing is held, so the destructor and reset close nothing.
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Hands ownership to the caller, after which this guard closes nothing.
  int release() { return std::exchange(fd_, -1); }
  // Closes the held descriptor before taking the new one; openDirectory uses this to step one
  // level down.
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Unlisted host errors fall to access denied, so a new errno never surfaces as success.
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

// Process-wide; cleared on the first ENOSYS so later calls go straight to openat.
// HostDirectory::UseOpenat2 sets it directly.
bool haveOpenat2 = true;  // until the kernel says it lacks it

// Opens one host name in dirFd without following a symlink or leaving dirFd.
int OpenBeneath(int dirFd, const std::string& name, int flags, mode_t mode = 0) {
  // O_NOFOLLOW makes a final symlink fail instead of being followed; O_CLOEXEC keeps the
  // descriptor out of child processes.
  flags |= O_NOFOLLOW | O_CLOEXEC;
  if (haveOpenat2) {
    open_how how{};
    how.flags = uint64_t(flags);
    // openat2 rejects a nonzero mode without O_CREAT, so the mode is passed only when creating.
    how.mode = (flags & O_CREAT) ? mode : 0;
    // RESOLVE_BENEATH refuses any step that leaves dirFd, and RESOLVE_NO_SYMLINKS refuses a
    // symlink at any step.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    const long fd = syscall(SYS_openat2, dirFd, name.c_str(), &how, sizeof how);
    // Success and every real error are returned as they are; only a kernel without the call falls
    // through to openat.
    if (fd >= 0 || errno != ENOSYS) return int(fd);
    haveOpenat2 = false;
  }
  // Names here are single components found by listing dirFd, so O_NOFOLLOW
  // on the one step keeps the walk beneath the root.
  if (name.find('/') != std::string::npos || name == "..") {
    errno = EACCES;
    return -1;
  }
  // Fallback path: a single component with O_NOFOLLOW.
  return openat(dirFd, name.c_str(), flags, mode);
}

// Printable ASCII above space and not forbidden: 'a' passes, '+' fails, byte 0xE9 fails.
bool ValidNameChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7F && kForbidden.find(c) == std::string_view::npos;
}

// Characters pass through unsigned char so bytes above 0x7F never reach toupper as negative
// values.
std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = char(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Base and extension of an 8.3 name, each padded with spaces: the 11
// characters DOS compares.
std::string FcbForm(std::string_view name) {
  // "A.TXT" becomes "A       TXT" and "README" becomes "README     "; a base longer than 8 is cut
  // by the resize.
  const auto dot = name.find('.');
  std::string base(name.substr(0, dot));
  std::string ext(dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1));
  base.resize(8, ' ');
  ext.resize(3, ' ');
  return base + ext;
}

std::string ExpandStars(std::string_view field, size_t width) {
  std::string out;
  for (char c : field) {
    if (c == '*') break;
    out += c;
  }
  if (field.find('*') != std::string_view::npos) out.resize(width, '?');
  // After a star the first resize has already reached width, so this pads only star-free fields.
  out.resize(width, ' ');
  return out;
}

// A DOS path component as DOS takes it: upper case, base and extension
// truncated to 8 and 3, or "" when it cannot be a name.
std::string NormalizeComponent(std::string_view raw, bool wildcards) {
  // Splits at the first dot. An empty base such as ".TXT" or a second dot such as "A.B.C" makes
  // the name unusable.
  const auto dot = raw.find('.');
  std::string_view base = raw.substr(0, dot);
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : raw.substr(dot + 1);
  if (base.empty() || ext.find('.') != std::string_view::npos) return "";
  for (char c : raw.substr(0, dot == std::string_view::npos ? raw.size() : dot)) {
    if (!ValidNameChar(c) && !(wildcards && (c == '?' || c == '*'))) return "";
  }
  for (char c : ext) {
    if (!ValidNameChar(c) && !(wildcards && (c == '?' || c == '*'))) return "";
  }
  // "readme.text" gives "README.TEX" and "verylongname.c" gives "VERYLONG.C": truncation, not
  // rejection.
  std::string out = Upper(base.substr(0, 8));
  if (!ext.empty()) out += "." + Upper(ext.substr(0, 3));
  return out;
}

// Appends to parts, so a relative path builds on whatever is already there. Either slash
// separates; empty and "." components are skipped, and ".." pops one part but never below the
// root. With parts {"DOS"}, "..\GAMES\x.exe" gives {"GAMES","X.EXE"}. On false, parts may hold a
// partial result.
bool SplitPath(std::string_view path, bool wildcardLast, std::vector<std::string>& parts) {
  size_t start = 0;
  // The <= gives a final pass for the text after the last separator, and one pass for an empty
  // path; start ends at size+1.
  while (start <= path.size()) {
    size_t end = path.find_first_of("\\/", start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view raw = path.substr(start, end - start);
    // Only the text after the final separator counts as last, so only it may carry wildcards.
    const bool last = end == path.size();
    if (raw == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!raw.empty() && raw != ".") {
      // Runs of dots other than "." and "..", such as "...", make the whole path unusable.
      if (raw.find_first_not_of('.') == std::string_view::npos) return false;
      std::string name = NormalizeComponent(raw, wildcardLast && last);
      if (name.empty()) return false;
      parts.push_back(std::move(name));
    }
    start = end + 1;
  }
  return true;
}

// Accepts "0x" with one or two hex digits, optionally NUL-terminated, so "0x21\0" gives 0x21.
// Anything else gives 0xFF, which AttributesOf treats as no stored value.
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
  // 16 bytes hold anything StoreAttributes writes. A longer stored value makes fgetxattr fail with
  // ERANGE, and the defaults apply.
  char value[16];
  const ssize_t size = fgetxattr(fd, kAttrXattr, value, sizeof value);
  uint8_t attributes = size > 0 ? ParseAttributeValue(value, size) : 0xFF;
  const bool directory = S_ISDIR(st.st_mode);
  // With no usable stored value, a plain file reads as archive and a directory as nothing.
  if (attributes == 0xFF) attributes = directory ? 0 : kAttrArchive;
  // Only the four storable bits survive, so a stored label or directory bit never reaches DOS.
  attributes &= kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrArchive;
  // Directories always carry the directory bit, and their mode bits never make them read-only.
  if (directory) return attributes | kAttrDirectory;
  // A file nobody may write reads as read-only even when the stored value lacks the bit: mode 0444
  // gives read-only.
  if ((st.st_mode & 0222) == 0) attributes |= kAttrReadOnly;
  return attributes;
}

// Stores attributes and mirrors read-only to the write bits of a file.
DosError StoreAttributes(int fd, uint8_t attributes) {
  // The longest value, "0xff" with its NUL, fits in 8 bytes.
  char value[8];
  const int size = std::snprintf(value, sizeof value, "0x%x", attributes);
  // Flags 0 means create the attribute or replace it.
  if (fsetxattr(fd, kAttrXattr, value, size_t(size), 0) != 0) {
    // Without extended attributes only what the mode bits say survives.
    if (errno != ENOTSUP || (attributes & (kAttrHidden | kAttrSystem))) return FromErrno(errno);
  }
  struct stat st;
  if (fstat(fd, &st) != 0) return FromErrno(errno);
  if (S_ISDIR(st.st_mode)) return DosError::kNone;
  // Setting read-only clears all three write bits; clearing it restores only the owner's. 0644
  // becomes 0444, which comes back as 0644.
  const mode_t mode = (attributes & kAttrReadOnly) ? (st.st_mode & ~mode_t(0222)) : (st.st_mode | S_IWUSR);
  // chmod runs only when the permission bits actually change.
  if ((mode & 07777) != (st.st_mode & 07777) && fchmod(fd, mode & 07777) != 0) return FromErrno(errno);
  return DosError::kNone;
}

// Makes creates, renames and unlinks in the directory durable, not just the file data.
DosError SyncDirectory(int dirFd) { return fsync(dirFd) == 0 ? DosError::kNone : FromErrno(errno); }

// Temporary names are kTempPrefix, pid, "-", counter, "-", leaf, as built by openCreated, so
// prefix+"123-4-A.TXT" names pid 123. The owner counts as gone only when kill reports ESRCH; EPERM
// means the process exists, and the file stays.
bool OwnerIsGone(std::string_view tempName) {
  const std::string rest(tempName.substr(HostDirectory::kTempPrefix.size()));
  char* end = nullptr;
  const long pid = std::strtol(rest.c_str(), &end, 10);
  if (end == rest.c_str() || *end != '-' || pid <= 0) return false;
  // This process's own temporaries belong to HostFiles still open here.
  if (pid == getpid()) return false;
  return kill(pid_t(pid), 0) != 0 && errno == ESRCH;
}

}  // namespace

// {"DOS","A.TXT"} gives "\DOS\A.TXT"; no parts gives the root "\".
std::string DosPath::text() const {
  std::string out;
  for (const auto& part : parts) out += "\\" + part;
  return out.empty() ? "\\" : out;
}

// The parent of the root is the root.
DosPath DosPath::parent() const {
  DosPath up = *this;
  if (!up.parts.empty()) up.parts.pop_back();
  return up;
}

// A leading separator makes the path absolute; otherwise currentDirectory is split first and path
// appended, so ".." can climb out of it. With current "\DOS", "*.EXE" and wildcardLast, the result
// is {"DOS","*.EXE"}. A ':' is forbidden, so a drive prefix fails here.
DosError MakeDosPath(std::string_view currentDirectory, std::string_view path, bool wildcardLast, DosPath& out) {
  out.parts.clear();
  const bool absolute = !path.empty() && (path[0] == '\\' || path[0] == '/');
  // The current directory never allows wildcards.
  if (!absolute && !SplitPath(currentDirectory, false, out.parts)) return DosError::kPathNotFound;
  if (!SplitPath(path, wildcardLast, out.parts)) return DosError::kPathNotFound;
  // Checks every part but the last, and does nothing on an empty path.
  for (size_t i = 0; i + 1 < out.parts.size(); ++i) {
    if (out.parts[i].find_first_of("?*") != std::string::npos) return DosError::kPathNotFound;
  }
  return DosError::kNone;
}

std::string DosNameOf(std::string_view hostName) {
  const std::string name = NormalizeComponent(hostName, false);
  // A long host name would be truncated: DOS cannot reach it by its own name.
  if (name.empty() || name.size() != hostName.size() || IsDeviceName(name)) return "";
  return name;
}

// The extension is ignored and case folded, so "nul.txt" is still the NUL device.
bool IsDeviceName(std::string_view dosName) {
  static const std::set<std::string, std::less<>> kDevices = {"CON",  "NUL",  "AUX",  "PRN",  "COM1", "COM2",
                                                              "COM3", "COM4", "LPT1", "LPT2", "LPT3"};
  const std::string base = Upper(dosName.substr(0, dosName.find('.')));
  return kDevices.count(base) != 0;
}

// Compares 11-character forms, with '?' matching any character including blank padding. "*.*"
// matches everything. "A?.C" matches "AB.C" and also "A.C". A bare "*" pads its extension with
// blanks, so it matches only names without one.
bool MatchesPattern(std::string_view dosName, std::string_view pattern) {
  const std::string name = FcbForm(dosName);
  const auto dot = pattern.find('.');
  const std::string wanted =
      ExpandStars(pattern.substr(0, dot), 8) +
      ExpandStars(dot == std::string_view::npos ? std::string_view() : pattern.substr(dot + 1), 3);
  for (size_t i = 0; i < 11; ++i) {
    if (wanted[i] != '?' && wanted[i] != name[i]) return false;
  }
  return true;
}

// Packs hour<<11, minute<<5 and seconds/2, with date (year-1980)<<9, month<<5 and day, in local
// time. 1994-03-15 14:30:20 gives time 29642 and date 7279. Times before 1980 clamp to 1980-01-01
// 00:00, and times after 2107 clamp to 2107-12-31 23:59:58.
DosStamp ToDosStamp(time_t when) {
  tm local{};
  localtime_r(&when, &local);
  if (local.tm_year < 80) return DosStamp{0, (0 << 9) | (1 << 5) | 1};
  if (local.tm_year > 207) return DosStamp{(23 << 11) | (59 << 5) | 29, (127 << 9) | (12 << 5) | 31};
  DosStamp stamp;
  stamp.time = uint16_t((local.tm_hour << 11) | (local.tm_min << 5) | (local.tm_sec / 2));
  stamp.date = uint16_t(((local.tm_year - 80) << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday);
  return stamp;
}

// The inverse, in local time at 2-second resolution. mktime normalizes fields out of range, such
// as day 0 or month 13, instead of rejecting them. tm_isdst -1 lets it decide daylight saving.
time_t FromDosStamp(DosStamp stamp) {
  tm local{};
  local.tm_year = 80 + (stamp.date >> 9);
  local.tm_mon = ((stamp.date >> 5) & 0x0F) - 1;
  local.tm_mday = stamp.date & 0x1F;
  local.tm_hour = stamp.time >> 11;
  local.tm_min = (stamp.time >> 5) & 0x3F;
  local.tm_sec = (stamp.time & 0x1F) * 2;
  local.tm_isdst = -1;
  return mktime(&local);
}

// ---- HostFile ----

HostFile::~HostFile() {
  // A created file that was never closed is not complete: it never takes its name.
  if (pending()) unlinkat(dirFd_, tempName_.c_str(), 0);
  if (fd_ >= 0) ::close(fd_);
  // dirFd_ stays open for the file's life so the unlink and the publish rename act on the
  // directory the file was made in.
  if (dirFd_ >= 0) ::close(dirFd_);
}

// Loops until size bytes have arrived or end of file, retrying EINTR. A short count with kNone
// means end of file.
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
  // Set before any byte moves, so even a zero-length or failed write makes close set the archive
  // bit.
  written_ = true;
  while (done < size) {
    const ssize_t n = ::write(fd_, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    // A full disk takes what fits; DOS reports the short count, not an error.
    if (n < 0 && (errno == ENOSPC || errno == EFBIG)) break;
    if (n < 0) return FromErrno(errno);
    // Writing 1000 bytes where only 600 fit returns kNone with done 600.
    done += uint32_t(n);
  }
  return DosError::kNone;
}

// Cuts the file at the current offset and, like write, makes close set the archive bit.
DosError HostFile::truncateHere() {
  if (!writable_) return DosError::kAccessDenied;
  written_ = true;
  const off_t here = lseek(fd_, 0, SEEK_CUR);
  if (here < 0 || ftruncate(fd_, here) != 0) return FromErrno(errno);
  return DosError::kNone;
}

// Origin 0 is the start, 1 the current position and 2 the end. The sum is taken in 64 bits and
// kept to 32: at end 100, offset -10 gives 90.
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

// A stamp given through setStamp comes back as given, not as the host rounded it.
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
  // UTIME_OMIT leaves the access time alone; the modification time comes from the DOS stamp with
  // zero nanoseconds.
  const timespec times[2] = {{0, UTIME_OMIT}, {FromDosStamp(stamp), 0}};
  return futimens(fd_, times) == 0 ? DosError::kNone : FromErrno(errno);
}

// Order matters. The archive bit and the DOS stamp are applied first, the file is synced, and only
// then is a pending temporary published. If the sync fails, publishing is skipped and the
// temporary keeps its name.
DosError HostFile::close() {
  DosError result = DosError::kNone;
  if (written_) {
    // DOS marks a changed file for backup.
    struct stat st;
    if (fstat(fd_, &st) == 0) {
      // The attribute is written only when archive is missing, sparing an xattr write on every
      // close.
      const uint8_t attributes = AttributesOf(fd_, st);
      if (!(attributes & kAttrArchive)) StoreAttributes(fd_, attributes | kAttrArchive);
    }
    // A time set through DOS outlives the writes that followed it.
    if (stampSet_) setStamp(stamp_);
  }
  // Only writable files are synced, so closing a read-only handle never waits on the disk.
  if (writable_ && fsync(fd_) != 0) result = FromErrno(errno);
  // The file takes its DOS name only after its data is synced.
  if (result == DosError::kNone && pending()) result = publish();
  ::close(fd_);
  fd_ = -1;
  return result;
}

// rename replaces any file already under hostName_ in one step. Clearing tempName_ marks the file
// published so the destructor no longer unlinks it, and the directory sync makes the new name
// durable.
DosError HostFile::publish() {
  if (renameat(dirFd_, tempName_.c_str(), dirFd_, hostName_.c_str()) != 0) return FromErrno(errno);
  tempName_.clear();
  return SyncDirectory(dirFd_);
}

// ---- HostDirectory ----

struct HostDirectory::Found {
  std::string dosName;
  // Every host name that folds to dosName; more than one is a conflict that DOS may not use.
  std::vector<std::string> hostNames;
  // From fstatat without following symlinks, for the first host name only.
  struct stat st {};
  std::string problem;  // why DOS may not use the name
  // For conflicting names this is the first after sorting; only problem-free entries are opened
  // through it.
  const std::string& hostName() const { return hostNames.front(); }
  bool directory() const { return S_ISDIR(st.st_mode); }
};

void HostDirectory::UseOpenat2(bool on) { haveOpenat2 = on; }

// The root descriptor anchors every later walk. The first scan here only clears stale temporaries
// in the root, and its entries are discarded. Failure comes back as text with strerror.
std::unique_ptr<HostDirectory> HostDirectory::Map(const std::string& root, std::string& error) {
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    error = root + ": " + std::strerror(errno);
    return nullptr;
  }
  std::unique_ptr<HostDirectory> directory(new HostDirectory(fd));
  std::vector<Found> entries;
  directory->scan(fd, entries);
  return directory;
}

HostDirectory::~HostDirectory() { ::close(rootFd_); }

// Lists a duplicate of dirFd so closedir never closes the caller's descriptor. Only regular files
// with the temporary prefix whose owning process is gone are removed, and the directory is synced
// only if something went.
void HostDirectory::removeStaleTemporaries(int dirFd) {
  Fd listing(dup(dirFd));
  DIR* dir = listing.get() >= 0 ? fdopendir(listing.get()) : nullptr;
  if (!dir) return;
  // The DIR now owns the duplicate and closedir will close it, so the guard must let it go.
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

// Returns one Found per DOS name in ascending order, since std::map sorts them. problem is set for
// folding conflicts, symlinks and special files. With only, other names are skipped before any
// stat, so find stats at most the one name.
DosError HostDirectory::scan(int dirFd, std::vector<Found>& entries, const std::string* only) {
  struct stat self;
  // Cleanup is keyed by device and inode in cleaned_, so a directory reached by several paths is
  // cleaned only once.
  if (fstat(dirFd, &self) == 0 && cleaned_.insert({self.st_dev, self.st_ino}).second) {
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
    // "readme.txt" and "README.TXT" on the host both fold to README.TXT and share this one Found.
    Found& found = byName[dosName];
    found.dosName = dosName;
    found.hostNames.push_back(entry->d_name);
    // Only the first host name is stat'd; if the stat fails, the entry was removed after listing
    // and is dropped.
    if (found.hostNames.size() == 1 && fstatat(dirFd, entry->d_name, &found.st, AT_SYMLINK_NOFOLLOW) != 0) {
      byName.erase(dosName);  // gone meanwhile
    }
  }
  closedir(dir);
  entries.clear();
  // A conflict outranks a symlink, which outranks a special file; only one reason is recorded.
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

// On access denied, denial_ keeps the reason the name is refused, so it can be reported.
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

// Walks the first count components from the root. Each step is found through scan, so DOS reaches
// only names it could list, and opened by its real host name through OpenBeneath. A missing
// component or a file in the middle gives path not found. On success the caller owns fd.
DosError HostDirectory::openDirectory(const std::vector<std::string>& parts, size_t count, int& fd) {
  // Cleared first so any reason left belongs to this call.
  denial_.clear();
  Fd current(dup(rootFd_));
  if (current.get() < 0) return FromErrno(errno);
  for (size_t i = 0; i < count; ++i) {
    // A device name can never be a directory on the path.
    if (IsDeviceName(parts[i])) return DosError::kPathNotFound;
    Found found;
    const DosError error = find(current.get(), parts[i], found);
    if (error == DosError::kFileNotFound || (error == DosError::kNone && !found.directory())) {
      return DosError::kPathNotFound;
    }
    if (error != DosError::kNone) return error;
    const int next = OpenBeneath(current.get(), found.hostName(), O_RDONLY | O_DIRECTORY);
    if (next < 0) return errno == ENOENT ? DosError::kPathNotFound : FromErrno(errno);
    // Closes the previous level while holding the next.
    current.reset(next);
  }
  fd = current.release();
  return DosError::kNone;
}

// The root has no parent, so an empty path fails here.
DosError HostDirectory::openParent(const DosPath& path, int& fd) {
  if (path.parts.empty()) return DosError::kPathNotFound;
  return openDirectory(path.parts, path.parts.size() - 1, fd);
}

// Directories are refused, and writing access is refused for read-only entries. The HostFile takes
// ownership of both the file and its parent directory descriptor.
DosError HostDirectory::open(const DosPath& path, Access access, std::unique_ptr<HostFile>& file) {
  int parentFd = -1;
  Found found;
  if (DosError error = findExisting(path, DosError::kAccessDenied, parentFd, found); error != DosError::kNone) {
    return error;
  }
  Fd parent(parentFd);
  if (found.directory()) return DosError::kAccessDenied;
  const int flags = access == Access::kRead ? O_RDONLY : access == Access::kWrite ? O_WRONLY : O_RDWR;
  if (access != Access::kRead) {
    // The probe opens read-only, so it works where the write open would not. If the probe fails,
    // the real open below decides.
    Fd probe(OpenBeneath(parent.get(), found.hostName(), O_RDONLY | O_NONBLOCK));
    if (probe.get() >= 0 && (AttributesOf(probe.get(), found.st) & kAttrReadOnly)) return DosError::kAccessDenied;
  }
  Fd fd(OpenBeneath(parent.get(), found.hostName(), flags));
  if (fd.get() < 0) return FromErrno(errno);
  file.reset(new HostFile());
  file->fd_ = fd.release();
  file->dirFd_ = parent.release();
  file->path_ = path;
  file->hostName_ = found.hostName();
  file->readable_ = access != Access::kWrite;
  file->writable_ = access != Access::kRead;
  return DosError::kNone;
}

// The temporary name is unique per process and counter, e.g. prefix+"123-7-A.TXT", and close
// renames it over hostName. With existing, the replacement copies its mode; a new file starts from
// 0666, filtered by the umask. Archive is always stored. written_ makes close sync and publish
// even when nothing was written.
DosError HostDirectory::openCreated(int dirFd, const DosPath& path, const std::string& hostName, uint8_t attributes,
                                    const Found* existing, std::unique_ptr<HostFile>& file) {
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
    // Applied again because the umask at creation may have cleared bits of mode.
    fchmod(fd.get(), mode);
  }
  if (DosError error = StoreAttributes(fd.get(), attributes | kAttrArchive); error != DosError::kNone) {
    // The temporary is removed on failure, so a refused create leaves nothing behind.
    unlinkat(dirFd, temp.c_str(), 0);
    return error;
  }
  file.reset(new HostFile());
  file->fd_ = fd.release();
  // Duplicated so the file keeps its own directory descriptor after the caller's guard closes.
  file->dirFd_ = dup(dirFd);
  file->path_ = path;
  file->hostName_ = hostName;
  file->tempName_ = temp;
  file->readable_ = file->writable_ = true;
  file->written_ = true;
  return DosError::kNone;
}

// The replacement is built beside the old file, whose contents stay visible until close. Exclusive
// creates fail on any existing name. A replaced file keeps its host spelling, so "readme.txt"
// stays lowercase, while a new file takes the uppercase DOS leaf.
DosError HostDirectory::create(const DosPath& path, uint8_t attributes, bool exclusive,
                               std::unique_ptr<HostFile>& file) {
  if (!path.parts.empty() && IsDeviceName(path.leaf())) return DosError::kAccessDenied;
  if (attributes & (kAttrLabel | kAttrDirectory)) return DosError::kAccessDenied;
  int parentFd = -1;
  if (DosError error = openParent(path, parentFd); error != DosError::kNone) return error;
  Fd parent(parentFd);
  Found found;
  const DosError lookup = find(parent.get(), path.leaf(), found);
  if (lookup == DosError::kFileNotFound) {
    return openCreated(parent.get(), path, path.leaf(), attributes, nullptr, file);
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
  return openCreated(parent.get(), path, found.hostName(), attributes, &found, file);
}

// Tries up to 4096 eight-digit hex names from a process-wide counter seeded from time and pid, so
// seed 0x1234ABCD tries "1234ABCD" first. A name is taken only when it is absent on disk and inUse
// rejects it too. Any other lookup result moves on to the next name.
DosError HostDirectory::createUnique(const DosPath& directory, uint8_t attributes,
                                     const std::function<bool(const DosPath&)>& inUse,
                                     std::unique_ptr<HostFile>& file) {
  if (attributes & (kAttrLabel | kAttrDirectory)) return DosError::kAccessDenied;
  int dirFd = -1;
  if (DosError error = openDirectory(directory.parts, directory.parts.size(), dirFd); error != DosError::kNone) {
    // A missing directory is reported as a missing path.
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
      return openCreated(dir.get(), path, name, attributes, nullptr, file);
    }
  }
  return DosError::kAccessDenied;
}

// Directories and read-only files are refused. The host name is unlinked, then the directory is
// synced.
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

// Both leaves must be ordinary names, and the target may not exist under any spelling. Directories
// move only within their parent. The new host name is the uppercase DOS leaf. Both directories are
// synced, target first.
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
  // An existing, conflicting or unreadable target all refuse the rename.
  if (lookup != DosError::kFileNotFound) return DosError::kAccessDenied;
  // DOS renames a directory in its own parent only.
  if (source.directory() && from.parent() != to.parent()) return DosError::kAccessDenied;
  // RENAME_NOREPLACE refuses a target that appeared after the lookup above.
  if (renameat2(fromDir.get(), source.hostName().c_str(), toDir.get(), to.leaf().c_str(), RENAME_NOREPLACE) != 0) {
    return errno == EEXIST ? DosError::kAccessDenied : FromErrno(errno);
  }
  if (DosError error = SyncDirectory(toDir.get()); error != DosError::kNone) return error;
  return SyncDirectory(fromDir.get());
}

// deviceError lets callers choose the answer for device names: access denied for open and remove,
// file not found for attribute calls. parentFd passes to the caller only on success.
DosError HostDirectory::findExisting(const DosPath& path, DosError deviceError, int& parentFd, Found& found) {
  if (!path.parts.empty() && IsDeviceName(path.leaf())) return deviceError;
  int fd = -1;
  if (DosError error = openParent(path, fd); error != DosError::kNone) return error;
  Fd parent(fd);
  if (DosError error = find(parent.get(), path.leaf(), found); error != DosError::kNone) return error;
  parentFd = parent.release();
  return DosError::kNone;
}

// The parent is closed here; the caller owns probeFd.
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

// Accepts only the four storable bits. Directories keep their mode, because StoreAttributes stops
// before it for them. The fsync persists the attribute and mode change.
DosError HostDirectory::setAttributes(const DosPath& path, uint8_t attributes) {
  if (attributes & ~(kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrArchive)) return DosError::kAccessDenied;
  Found found;
  int probeFd = -1;
  if (DosError error = openEntry(path, found, probeFd); error != DosError::kNone) return error;
  Fd probe(probeFd);
  if (DosError error = StoreAttributes(probe.get(), attributes); error != DosError::kNone) return error;
  return fsync(probe.get()) == 0 ? DosError::kNone : FromErrno(errno);
}

// Succeeds only when every component is an existing, usable directory.
DosError HostDirectory::checkDirectory(const DosPath& path) {
  int fd = -1;
  const DosError error = openDirectory(path.parts, path.parts.size(), fd);
  if (error == DosError::kNone) ::close(fd);
  return error;
}

// Entries come in DOS-name order from scan. Names with a problem are hidden, and entries whose
// probe open fails are skipped without an error.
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
    // Directories report size 0; a 5 GiB file reports 4294967295.
    entry.size = found.directory() ? 0 : uint32_t(std::min<off_t>(found.st.st_size, 0xFFFFFFFF));
    out.push_back(std::move(entry));
  }
  return DosError::kNone;
}

}  // namespace hv::machine
