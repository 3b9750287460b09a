/*
 * Maps a host directory as a DOS drive. Map opens the root and locks it for the run, refuses or
 * recovers what an unfinished run left, and shares one SharedJournal per device and inode among
 * the drives of this process. Each DOS path is walked one component at a time from rootFd_ through
 * openDirectory, find and scan. scan lists a directory, folds host names to DOS names and marks
 * collisions, symbolic links and special entries. Each change is announced to the journal before
 * the host is touched, so commitRun can keep the run's changes and undoRun can revert them. A
 * created file lives under a temporary name until HostFile::close publishes it by rename, and DOS
 * attributes live in an extended attribute, with read-only mirrored to the mode bits.
 */
#include "machine/hostdir/host_directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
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
#include <utility>

#include "machine/fs/host_copy.h"
#include "machine/fs/journal_record.h"
#include "machine/fs/run_journal.h"
#include "machine/fs/run_lock.h"

namespace hv::machine {

// The run journal of one host directory, on a descriptor of the root of its
// own, shared by every drive that maps the directory in this process.
struct SharedJournal {
  // Both members are built from the same descriptor. Because run is declared after root, run is
  // destroyed first, so the descriptor stays open for as long as the journal exists.
  explicit SharedJournal(int rootFd) : root(rootFd), run(rootFd) {}
  UniqueFd root;
  RunJournal run;
};

namespace {

// A stored value is text such as "0x21": see ParseAttributeValue and StoreAttributes.
constexpr const char* kAttrXattr = "user.DOSATTRIB";

// A directory's journal in this process, by device and inode: a second drive
// on the directory shares the first one's, whose live run is no
// interrupted one.
std::map<std::pair<dev_t, ino_t>, std::weak_ptr<SharedJournal>>& Journals() {
  // A weak_ptr does not keep a journal alive. Once every drive that shares one is gone, lock()
  // yields null and the next Map builds a new journal and runs recovery again. Entries are never
  // erased.
  static std::map<std::pair<dev_t, ino_t>, std::weak_ptr<SharedJournal>> journals;
  return journals;
}

// Any errno not listed here reaches DOS as access denied.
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

// The flag is process-wide: the first ENOSYS from openat2 switches every later open to the openat
// fallback, and UseOpenat2 sets it either way.
bool haveOpenat2 = true;  // until the kernel says it lacks it

// Opens one host name in dirFd without following a symlink or leaving dirFd.
int OpenBeneath(int dirFd, const std::string& name, int flags, mode_t mode = 0) {
  flags |= O_NOFOLLOW | O_CLOEXEC;
  // RESOLVE_BENEATH refuses any resolution that leaves dirFd, and RESOLVE_NO_SYMLINKS refuses a
  // symlink anywhere along the path.
  if (haveOpenat2) {
    open_how how{};
    how.flags = uint64_t(flags);
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    const long fd = syscall(SYS_openat2, dirFd, name.c_str(), &how, sizeof how);
    // Only a missing system call falls back. A real failure such as ENOENT is returned as it is.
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

// Opens an entry without waiting (a FIFO put in place of a file would block
// an open for reading) and keeps it only when it is a regular file or a
// directory: anything else is not there for DOS (ENOENT).
int OpenVisible(int dirFd, const std::string& name, int flags, struct stat& st) {
  UniqueFd fd(OpenBeneath(dirFd, name, flags | O_NONBLOCK));
  if (fd.get() < 0) {
    if (errno == ENXIO) errno = ENOENT;  // a FIFO without a reader, a device without its device
    return -1;
  }
  // The type is judged by fstat on what was actually opened, so a name swapped for a FIFO after
  // listing is still caught.
  if (fstat(fd.get(), &st) != 0) return -1;
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    errno = ENOENT;
    return -1;
  }
  return fd.release();
}

// Builds paths relative to the root for the journal and for messages: an empty directory means the
// root, so ("", "A.TXT") gives "A.TXT" and ("SUB", "A.TXT") gives "SUB/A.TXT".
std::string HostPath(const std::string& directory, const std::string& name) {
  return directory.empty() ? name : directory + "/" + name;
}

// The temporary name of a file a run makes; its process in it, so that a
// second drive on the same directory never takes it for a dead run's.
std::string TempName(const std::string& leaf) {
  // counter is static, so names differ within the process: process 1234's seventh temporary for
  // REPORT.TXT is kTempPrefix followed by "1234-7-REPORT.TXT".
  static unsigned counter = 0;
  return std::string(HostDirectory::kTempPrefix) + std::to_string(getpid()) + "-" + std::to_string(++counter) +
         "-" + leaf;
}

// What a failed undo leaves: the journal, for the next mapping to undo.
std::string UndoFailed(int error) {
  return std::string(" could not be undone (") + std::strerror(error) + "); its journal stays for the next run";
}

bool OwnTemporary(std::string_view name) {
  // The dash after the pid keeps process 12 from claiming process 123's temporaries.
  const std::string mine = std::string(HostDirectory::kTempPrefix) + std::to_string(getpid()) + "-";
  return name.substr(0, mine.size()) == mine;
}

// Accepts "0x" and one or two hex digits, with an optional trailing NUL: "0x21\0" gives 0x21.
// Anything else gives 0xFF, which callers read as no stored value.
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
  // A value longer than the buffer makes fgetxattr fail, so it is treated like a missing one.
  const ssize_t size = fgetxattr(fd, kAttrXattr, value, sizeof value);
  uint8_t attributes = size > 0 ? ParseAttributeValue(value, size) : 0xFF;
  const bool directory = S_ISDIR(st.st_mode);
  // With no usable stored value, a file defaults to archive and a directory to no bits at all.
  if (attributes == 0xFF) attributes = directory ? 0 : kAttrArchive;
  attributes &= kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrArchive;
  if (directory) return attributes | kAttrDirectory;
  // A file without any write bit reads as read-only, whatever the stored value says.
  if ((st.st_mode & 0222) == 0) attributes |= kAttrReadOnly;
  return attributes;
}

// Stores attributes and mirrors read-only to the write bits of a file.
DosError StoreAttributes(int fd, uint8_t attributes) {
  char value[8];
  // 0x21 becomes the four bytes "0x21"; the NUL is not stored, and at most "0xff" fits the buffer.
  const int size = std::snprintf(value, sizeof value, "0x%x", attributes);
  if (fsetxattr(fd, kAttrXattr, value, size_t(size), 0) != 0) {
    // Without extended attributes only what the mode bits say survives.
    if (errno != ENOTSUP || (attributes & (kAttrHidden | kAttrSystem))) return FromErrno(errno);
  }
  struct stat st;
  if (fstat(fd, &st) != 0) return FromErrno(errno);
  if (S_ISDIR(st.st_mode)) return DosError::kNone;
  // Read-only clears every write bit, and clearing it restores only the owner's: with read-only
  // set 0644 becomes 0444, and with it clear 0444 becomes 0644.
  const mode_t mode = (attributes & kAttrReadOnly) ? (st.st_mode & ~mode_t(0222)) : (st.st_mode | S_IWUSR);
  // The & 07777 drops the file-type bits, and fchmod runs only when the permission bits really
  // change.
  if ((mode & 07777) != (st.st_mode & 07777) && fchmod(fd, mode & 07777) != 0) return FromErrno(errno);
  return DosError::kNone;
}

// Syncing a directory makes the entries it gained or lost by rename, create or unlink durable.
DosError SyncDirectory(int dirFd) { return fsync(dirFd) == 0 ? DosError::kNone : FromErrno(errno); }

// Whether two descriptors open one directory: a rename within it syncs it once.
bool SameDirectory(int one, int other) {
  struct stat a, b;
  return fstat(one, &a) == 0 && fstat(other, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Gives the file under hostName, one of several hard links, a file of its
// own: a copy with the same bytes and metadata takes the name, and the
// journal keeps the old file aside; the other names keep it untouched. copy
// is the new file, open for reading and writing.
DosError OwnCopy(RunJournal& journal, int dirFd, const std::string& dirPath, const std::string& hostName, int from,
                 UniqueFd& copy) {
  const std::string temp = TempName(hostName);
  // The journal learns of the temporary before it exists, so a run that dies mid-copy leaves no
  // unknown file behind.
  if (int error = journal.beforeTemporary(HostPath(dirPath, temp))) return FromErrno(error);
  copy.reset(OpenBeneath(dirFd, temp, O_RDWR | O_CREAT | O_EXCL, 0600));
  if (copy.get() < 0) return FromErrno(errno);
  int error = CopyHostFile(from, copy.get());
  // The journal is told that the old file is replaced before the rename moves the copy over the
  // name. The rename detaches only this name, so the other hard links keep the original.
  if (error == 0) error = journal.beforeReplace(HostPath(dirPath, hostName));
  if (error == 0 && renameat(dirFd, temp.c_str(), dirFd, hostName.c_str()) != 0) error = errno;
  // On any failure the half-made copy is unlinked and closed, and the name still refers to the
  // original.
  if (error != 0) {
    unlinkat(dirFd, temp.c_str(), 0);
    copy.reset();
    return FromErrno(error);
  }
  // Once the rename has succeeded, the journal records the name as made by this run.
  journal.made(HostPath(dirPath, hostName));
  return SyncDirectory(dirFd);
}

// Locks the directory for the run: exclusively when the run may change it,
// else shared, unless a journal a run left is to be undone first.
bool LockForRun(int fd, bool writable, MapError& error, std::string& why) {
  RunLock::Status status = RunLock::Acquire(fd, writable ? RunLock::Mode::kExclusive : RunLock::Mode::kShared, why);
  struct stat journal;
  if (status == RunLock::Status::kLocked && !writable &&
      fstatat(fd, kJournalName.data(), &journal, AT_SYMLINK_NOFOLLOW) == 0) {
    // A read-only mapping still upgrades to exclusive when a journal is present, because recovery
    // will change the directory.
    status = RunLock::Acquire(fd, RunLock::Mode::kExclusive, why);
  }
  // Only a conflict sets inUse. On kFailed, why keeps the reason RunLock gave.
  error.inUse = status == RunLock::Status::kInUse;
  if (error.inUse) why = "in use by another run";
  return status == RunLock::Status::kLocked;
}

// Deals with what a run that did not end left, before anything else is done;
// false with the reason in why.
bool Recover(RunJournal& journal, const std::string& name, const std::string& root, const MediumUse& use,
             std::string& why) {
  // A root that already ends in '/' gets no second slash before the journal's name.
  const std::string journalPath = root + (root.ends_with('/') ? "" : "/") + std::string(kJournalName);
  std::string problem;
  const RunJournal::Recovery recovery = journal.recover(problem);
  // use.note is optional; without it, both undo and finish outcomes pass silently.
  const auto note = [&](const std::string& what) {
    if (use.note) use.note(name + ": " + what + " (its journal " + journalPath + ")");
  };
  switch (recovery) {
    case RunJournal::Recovery::kNothing:
      return true;
    case RunJournal::Recovery::kUndone:
      note("a run that did not end was undone");
      return true;
    case RunJournal::Recovery::kCommitFinished:
      note("the commit of a run that ended was finished");
      return true;
    case RunJournal::Recovery::kUnreadable:
      why = "the journal " + journalPath + " of a run that did not end cannot be used (" + problem +
            "); it is kept and the directory is not touched";
      return false;
    case RunJournal::Recovery::kStuck:
      break;
  }
  // Only kStuck reaches this point; every other outcome returns inside the switch.
  why = "cannot undo the run that did not end (" + problem + "); its journal " + journalPath + " stays";
  return false;
}

}  // namespace

// ---- HostFile ----

HostFile::~HostFile() {
  // A created file that was never closed is not complete: it never takes its name.
  if (pending()) unlinkat(dirFd_, tempName_.c_str(), 0);
  // The file and its directory descriptor are closed only if close() has not already released
  // them.
  if (fd_ >= 0) ::close(fd_);
  if (dirFd_ >= 0) ::close(dirFd_);
}

std::string HostFile::hostPath(const std::string& name) const { return HostPath(dirPath_, name); }

DosError HostFile::own() {
  // Once owned, later writes go straight to the file without asking the journal again.
  if (owned_) return DosError::kNone;
  // A drive mapped without a journal never lets a file change.
  if (!journal_) return DosError::kWriteProtect;
  struct stat st;
  if (fstat(fd_, &st) != 0) return FromErrno(errno);
  // With several hard links, writing in place would change every name. The file gets its own copy
  // instead, and the handle moves to the copy at the same position, via the nested lseek.
  if (st.st_nlink > 1) {
    UniqueFd copy;
    if (DosError error = OwnCopy(journal_->run, dirFd_, dirPath_, hostName_, fd_, copy); error != DosError::kNone) {
      return error;
    }
    // The handle goes on on the copy, where it stood.
    if (lseek(copy.get(), lseek(fd_, 0, SEEK_CUR), SEEK_SET) < 0) return FromErrno(errno);
    ::close(fd_);
    fd_ = copy.release();
  } else if (int error = journal_->run.beforeWrite(hostPath(hostName_), st)) {
    return FromErrno(error);
  }
  owned_ = true;
  return DosError::kNone;
}

DosError HostFile::read(uint8_t* data, uint32_t size, uint32_t& done) {
  done = 0;
  if (!readable_) return DosError::kAccessDenied;
  // read may return fewer bytes than asked, so it loops. Zero means end of file and leaves done
  // short without an error.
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
  // own() runs before the first byte is written, so the journal holds the original. written_ is
  // set even if the write then fails.
  if (!writable_) return DosError::kAccessDenied;
  if (DosError error = own(); error != DosError::kNone) return error;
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
  if (DosError error = own(); error != DosError::kNone) return error;
  written_ = true;
  // The file ends where the handle stands: at position 100, a 4096-byte file becomes 100 bytes
  // long.
  const off_t here = lseek(fd_, 0, SEEK_CUR);
  if (here < 0 || ftruncate(fd_, here) != 0) return FromErrno(errno);
  return DosError::kNone;
}

DosError HostFile::seek(uint8_t origin, int32_t offset, uint32_t& position) {
  off_t base = 0;
  // Origin 0 is the file's start, 1 the current position and 2 the end; any other value is
  // invalid.
  if (origin == 1) {
    base = lseek(fd_, 0, SEEK_CUR);
  } else if (origin == 2) {
    base = lseek(fd_, 0, SEEK_END);
  } else if (origin != 0) {
    return DosError::kInvalidFunction;
  }
  if (base < 0) return FromErrno(errno);
  // The sum is taken in 64 bits and cut to 32: at end 100 with offset -200 it wraps to 0xFFFFFF9C,
  // and the handle moves to that offset.
  position = uint32_t(uint64_t(base) + uint64_t(int64_t(offset)));
  if (lseek(fd_, off_t(position), SEEK_SET) < 0) return FromErrno(errno);
  return DosError::kNone;
}

DosError HostFile::stamp(DosStamp& out) const {
  // A stamp set through DOS is returned exactly as given, instead of being read back from the host
  // time.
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
  if (DosError error = own(); error != DosError::kNone) return error;
  stamp_ = stamp;
  stampSet_ = true;
  // UTIME_OMIT leaves the access time alone; only the modification time is set, from the DOS
  // stamp.
  const timespec times[2] = {{0, UTIME_OMIT}, {FromDosStamp(stamp), 0}};
  return futimens(fd_, times) == 0 ? DosError::kNone : FromErrno(errno);
}

DosError HostFile::close() {
  DosError result = DosError::kNone;
  // Results of the archive update and of reapplying the stamp do not enter the returned result.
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
  // Every writable handle asks the journal to sync its data at commit. Publishing happens only if
  // that request succeeded, so a file whose request failed stays pending.
  if (writable_) {
    if (int error = journal_->run.syncAtCommit(fd_)) result = FromErrno(error);
  }
  if (result == DosError::kNone && pending()) result = publish();
  ::close(fd_);
  fd_ = -1;
  return result;
}

DosError HostFile::publish() {
  RunJournal& journal = journal_->run;
  struct stat st;
  // A createNew never replaces. Otherwise an entry already under the name (not following links)
  // makes this a replace, whose old file the journal must keep.
  const bool replaces = !exclusive_ && fstatat(dirFd_, hostName_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  const std::string path = hostPath(hostName_);
  if (int error = replaces ? journal.beforeReplace(path) : journal.beforeCreate(path)) return FromErrno(error);
  // RENAME_NOREPLACE makes the rename fail with EEXIST if the name appeared after the lookup,
  // which reaches DOS as file exists.
  const unsigned flags = exclusive_ ? RENAME_NOREPLACE : 0;
  if (renameat2(dirFd_, tempName_.c_str(), dirFd_, hostName_.c_str(), flags) != 0) return FromErrno(errno);
  // After the rename the temporary name no longer exists, so it is dropped.
  tempName_.clear();
  journal.made(path);
  // Nothing later depends on the new name: it is on the disk before the
  // run commits.
  const int error = journal.syncAtCommit(dirFd_);
  return error == 0 ? DosError::kNone : FromErrno(error);
}

// ---- HostDirectory ----

struct HostDirectory::Found {
  std::string dosName;
  // Every host name that folds to dosName; more than one is a collision, which scan reports as a
  // problem.
  std::vector<std::string> hostNames;
  struct stat st {};
  std::string problem;   // why DOS may not use the name
  bool special = false;  // neither a file nor a directory: not there for DOS
  // The first name listed, or the smallest one once a collision has sorted the list.
  const std::string& hostName() const { return hostNames.front(); }
  bool directory() const { return S_ISDIR(st.st_mode); }
};

void HostDirectory::UseOpenat2(bool on) { haveOpenat2 = on; }

std::unique_ptr<HostDirectory> HostDirectory::Map(const std::string& root, const MediumUse& use, MapError& error) {
  const std::string name = "directory " + root;
  std::string why;
  auto refuse = [&](const std::string& text) {
    error.text = name + ": " + text;
    return nullptr;
  };
  // The root is opened without O_NOFOLLOW, so a root given as a symlink is followed; only names
  // beneath it are held to OpenBeneath.
  UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st;
  if (fd.get() < 0 || fstat(fd.get(), &st) != 0) return refuse(std::strerror(errno));
  // The drive may change the medium unless it is write-protected; readOnlyRun alone does not
  // change this.
  const bool writable = !use.writeProtected;
  if (!LockForRun(fd.get(), writable, error, why)) return refuse(why);
  struct stat journalStat;
  // A read-only run does not recover a journal a dead run left; it refuses the directory and marks
  // the error as interrupted.
  if (use.readOnlyRun && fstatat(fd.get(), kJournalName.data(), &journalStat, AT_SYMLINK_NOFOLLOW) == 0) {
    error.interrupted = true;
    return refuse("a run that did not end left its journal there");
  }
  // operator[] adds an empty weak entry the first time a directory is seen, and the entry is
  // filled only after recovery succeeds.
  std::weak_ptr<SharedJournal>& known = Journals()[{st.st_dev, st.st_ino}];
  std::shared_ptr<SharedJournal> journal = known.lock();
  if (!journal) {
    // The journal gets a descriptor of its own, independent of rootFd_, which each drive closes
    // when it goes.
    journal = std::make_shared<SharedJournal>(fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
    // Recovery runs only for a new journal. A second drive on the directory shares the live run,
    // whose journal must not be taken for a dead run's.
    if (!Recover(journal->run, name, root, use, why)) return refuse(why);
    known = journal;
  }
  // A medium the run may not change keeps no journal.
  std::unique_ptr<HostDirectory> directory(
      new HostDirectory(fd.release(), name, writable ? journal : nullptr, use.note));
  // A drive that may not change the medium gets no journal, even if a writable drive on the same
  // directory holds one.
  std::vector<Found> entries;
  // The initial scan removes stale temporaries in the root on drives with a journal; its listing
  // is thrown away.
  directory->scan(directory->rootFd_, "", entries);
  return directory;
}

HostDirectory::~HostDirectory() { ::close(rootFd_); }

// A run that cannot commit is undone; what could not be undone stays in the
// journal for the next mapping. Once the commit record is written the
// changes stay, and only what was set aside may be left for the next mapping.
DosError HostDirectory::commitRun() {
  // A drive without a journal has nothing to commit.
  if (!journal_) return DosError::kNone;
  const int error = journal_->run.commit();
  if (error == 0) return DosError::kNone;
  // After a failed commit, committed() tells whether the commit record was written. If it was and
  // undo succeeds, the run counts as committed; if it was not, the run is undone and the commit's
  // error is returned.
  const bool kept = journal_->run.committed();
  const int ended = journal_->run.undo();
  if (kept && ended == 0) return DosError::kNone;
  if (kept) {
    denial_ = name_ + ": the run's changes are kept, but what it set aside stays until the next run (" +
              std::strerror(ended) + ")";
  } else {
    denial_ = name_ + ": the run's changes could not be kept (" + std::strerror(error) + ")" +
              (ended == 0 ? "; they are undone" : UndoFailed(ended));
  }
  return FromErrno(kept ? ended : error);
}

DosError HostDirectory::undoRun() {
  if (!journal_) return DosError::kNone;
  const int error = journal_->run.undo();
  if (error == 0) return DosError::kNone;
  denial_ = name_ + ": the run's changes" + UndoFailed(error);
  return FromErrno(error);
}

// Under the run's lock no other run is alive: a temporary is a dead run's,
// unless it is this process's own.
void HostDirectory::removeStaleTemporaries(int dirFd) {
  // The duplicate is given to fdopendir, and closedir closes it, so dirFd itself stays open. The
  // duplicate shares dirFd's position, hence the rewind.
  UniqueFd listing(fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
  DIR* dir = listing.get() >= 0 ? fdopendir(listing.get()) : nullptr;
  if (!dir) return;
  // The DIR owns the duplicate from here, so the UniqueFd must not close it.
  listing.release();
  rewinddir(dir);  // the position is shared with every other copy of dirFd
  bool removed = false;
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    // This process's own temporaries may belong to open files, for instance on another drive
    // mapping the same directory, so they stay.
    if (name.substr(0, kTempPrefix.size()) != kTempPrefix || OwnTemporary(name)) continue;
    struct stat st;
    // Only regular files are removed, judged without following a symlink.
    if (fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      removed |= unlinkat(dirFd, entry->d_name, 0) == 0;
    }
  }
  closedir(dir);
  // The directory is synced only when something was actually unlinked.
  if (removed) SyncDirectory(dirFd);
}

DosError HostDirectory::scan(int dirFd, const std::string& dirPath, std::vector<Found>& entries,
                             const std::string* only) {
  struct stat self;
  // cleaned_ makes the stale sweep run once per directory on a drive, and only on a drive with a
  // journal, so a read-only drive never deletes anything.
  if (journal_ && fstat(dirFd, &self) == 0 && cleaned_.insert({self.st_dev, self.st_ino}).second) {
    removeStaleTemporaries(dirFd);
  }
  // Same duplicate-and-rewind pattern as removeStaleTemporaries, since dirFd's position is shared.
  UniqueFd listing(fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
  DIR* dir = listing.get() >= 0 ? fdopendir(listing.get()) : nullptr;
  if (!dir) return FromErrno(errno);
  listing.release();
  rewinddir(dir);
  std::map<std::string, Found> byName;
  while (const dirent* entry = readdir(dir)) {
    // A host name with no DOS name is left out; with only set, for a lookup, just the one DOS name
    // is kept.
    std::string dosName = DosNameOf(entry->d_name);
    if (dosName.empty() || (only && dosName != *only)) continue;
    Found& found = byName[dosName];
    found.dosName = dosName;
    found.hostNames.push_back(entry->d_name);
    // Only the first host name under a DOS name is stat'ed. If it vanished, the entry is dropped,
    // and a later name folding to the same DOS name starts it afresh.
    if (found.hostNames.size() == 1 && fstatat(dirFd, entry->d_name, &found.st, AT_SYMLINK_NOFOLLOW) != 0) {
      byName.erase(dosName);  // gone meanwhile
    }
  }
  closedir(dir);
  entries.clear();
  // byName is a std::map, so entries come out sorted by DOS name.
  for (auto& [name, found] : byName) {
    const std::string host = "\"" + HostPath(dirPath, found.hostName()) + "\"";
    if (found.hostNames.size() > 1) {
      // Sorting makes the collision message list the host names in the same order on every scan.
      std::sort(found.hostNames.begin(), found.hostNames.end());
      found.problem = name + ": host names";
      for (const auto& other : found.hostNames) found.problem += " \"" + HostPath(dirPath, other) + "\"";
      found.problem += " fold to the same DOS name";
    } else if (S_ISLNK(found.st.st_mode)) {
      found.problem = name + ": " + host + " is a symbolic link on the host";
    } else if (!S_ISREG(found.st.st_mode) && !S_ISDIR(found.st.st_mode)) {
      found.problem = name + ": " + host + " is neither a file nor a directory on the host";
      // special makes a lookup treat the entry as absent, while a new name over it is still denied
      // because problem is set.
      found.special = true;
    }
    entries.push_back(std::move(found));
  }
  return DosError::kNone;
}

DosError HostDirectory::find(int dirFd, const std::string& dirPath, const std::string& dosName, Found& found,
                             bool forNewName) {
  std::vector<Found> entries;
  if (DosError error = scan(dirFd, dirPath, entries, &dosName); error != DosError::kNone) return error;
  const auto it = std::find_if(entries.begin(), entries.end(), [&](const Found& f) { return f.dosName == dosName; });
  if (it == entries.end()) return DosError::kFileNotFound;
  // Every problem is noted, though tell passes each one on only once.
  if (!it->problem.empty()) tell(it->problem);
  // An existing-name lookup sees a special entry as not found.
  if (it->special && !forNewName) return DosError::kFileNotFound;
  // Collisions, symbolic links and special entries met by a new name are denied, and denial_ keeps
  // the reason.
  if (!it->problem.empty()) {
    denial_ = it->problem;
    return DosError::kAccessDenied;
  }
  found = std::move(*it);
  return DosError::kNone;
}

void HostDirectory::tell(const std::string& problem) {
  // told_ makes each distinct problem reach the note callback once per drive.
  if (note_ && told_.insert(problem).second) note_(name_ + ": " + problem);
}

DosError HostDirectory::refusedByHost(const std::string& dirPath, const Found& found) {
  // errno is saved first, because the message formatting below may change it.
  const int error = errno;
  if (error == EACCES || error == EPERM) {
    denial_ = found.dosName + ": \"" + HostPath(dirPath, found.hostName()) +
              "\" cannot be opened by this process on the host (" + std::strerror(error) + ")";
    tell(denial_);
  }
  return FromErrno(error);
}

DosError HostDirectory::openDirectory(const std::vector<std::string>& parts, size_t count, Place& place) {
  // denial_ is cleared at the start of every path walk, so a reason from an earlier call does not
  // linger.
  denial_.clear();
  // The walk works on a duplicate, so replacing current never closes rootFd_.
  UniqueFd current(fcntl(rootFd_, F_DUPFD_CLOEXEC, 0));
  if (current.get() < 0) return FromErrno(errno);
  std::string path;
  for (size_t i = 0; i < count; ++i) {
    // A component that names a DOS device is never a directory.
    if (IsDeviceName(parts[i])) return DosError::kPathNotFound;
    Found found;
    const DosError error = find(current.get(), path, parts[i], found);
    // A missing component, or one that is a file, ends the walk as path not found: for example,
    // A.TXT\SUB where A.TXT is a file.
    if (error == DosError::kFileNotFound || (error == DosError::kNone && !found.directory())) {
      return DosError::kPathNotFound;
    }
    if (error != DosError::kNone) return error;
    const int next = OpenBeneath(current.get(), found.hostName(), O_RDONLY | O_DIRECTORY);
    // A name removed since the listing reads as path not found; other refusals go through
    // refusedByHost.
    if (next < 0) return errno == ENOENT ? DosError::kPathNotFound : refusedByHost(path, found);
    current.reset(next);
    // path collects host names, for example "Sub/Deeper", for the journal and for messages.
    path = HostPath(path, found.hostName());
  }
  place.fd = std::move(current);
  place.path = std::move(path);
  return DosError::kNone;
}

DosError HostDirectory::openParent(const DosPath& path, Place& place) {
  // The root itself has no parent. Otherwise every part but the leaf is walked.
  if (path.parts.empty()) return DosError::kPathNotFound;
  return openDirectory(path.parts, path.parts.size() - 1, place);
}

DosError HostDirectory::open(const DosPath& path, Access access, std::unique_ptr<OpenFile>& file) {
  Place parent;
  Found found;
  if (DosError error = findExisting(path, DosError::kAccessDenied, parent, found); error != DosError::kNone) {
    return error;
  }
  if (found.directory()) return DosError::kAccessDenied;
  // kRead opens read-only, kWrite write-only, and read-write serves every other access.
  const int flags = access == Access::kRead ? O_RDONLY : access == Access::kWrite ? O_WRONLY : O_RDWR;
  // A write access first needs the drive to allow changes, then the file must not carry read-only.
  // The attributes are read through a separate read-only probe before the file is opened for
  // writing.
  if (access != Access::kRead) {
    if (DosError error = mayChange(); error != DosError::kNone) return error;
    struct stat st;
    UniqueFd probe(OpenVisible(parent.fd.get(), found.hostName(), O_RDONLY, st));
    // If the probe itself fails, the open below reports the reason.
    if (probe.get() >= 0 && (AttributesOf(probe.get(), st) & kAttrReadOnly)) return DosError::kAccessDenied;
  }
  struct stat st;
  UniqueFd fd(OpenVisible(parent.fd.get(), found.hostName(), flags, st));
  if (fd.get() < 0) return refusedByHost(parent.path, found);
  // found was already checked to be no directory; this catches a name that turned into something
  // else after the listing.
  if (!S_ISREG(st.st_mode)) return DosError::kAccessDenied;
  std::unique_ptr<HostFile> opened(new HostFile());
  opened->fd_ = fd.release();
  // The handle keeps its parent's descriptor for the temporary's rename or unlink and for OwnCopy.
  opened->dirFd_ = parent.fd.release();
  opened->path_ = path;
  opened->journal_ = journal_;
  opened->dirPath_ = parent.path;
  opened->hostName_ = found.hostName();
  // kWrite is not readable, kRead is not writable, and read-write is both.
  opened->readable_ = access != Access::kWrite;
  opened->writable_ = access != Access::kRead;
  file = std::move(opened);
  return DosError::kNone;
}

const struct stat* HostDirectory::departed(int dirFd, const std::string& dosName) const {
  struct stat dir;
  if (fstat(dirFd, &dir) != 0) return nullptr;
  // Keyed by the directory's device and inode together with the DOS name, so the same name in two
  // directories is kept apart.
  const auto it = departed_.find({{dir.st_dev, dir.st_ino}, dosName});
  return it == departed_.end() ? nullptr : &it->second;
}

void HostDirectory::noteDeparted(int dirFd, const std::string& dosName, const struct stat& st) {
  struct stat dir;
  // Only regular files are remembered, and a later departure under the same name overwrites the
  // earlier one.
  if (S_ISREG(st.st_mode) && fstat(dirFd, &dir) == 0) departed_[{{dir.st_dev, dir.st_ino}, dosName}] = st;
}

// A file that replaces another keeps its permission bits and owner. A new
// file under a name the run moved a file away from (CONFIG.SYS once renamed
// to CONFIG.BAK) takes that file's owner and read bits; any other new file
// takes its directory's owner when the process may give it (as root). The
// write bits are the umask's, for the owner and the group only: no file the
// run makes is world-writable. Read-only clears them later, as for any file.
void HostDirectory::setOwnership(int fd, int dirFd, const std::string& dosName, const Found* existing) const {
  struct stat made, dir;
  if (fstat(fd, &made) != 0 || fstat(dirFd, &dir) != 0) return;
  // With umask 022 the 0666 create leaves 0644.
  mode_t mode = made.st_mode & 0666;  // as the umask left it
  const struct stat* owner = nullptr;
  if (existing) {
    mode = existing->st.st_mode & 07777;
    owner = &existing->st;
  } else if (const struct stat* former = departed(dirFd, dosName)) {
    // Read bits come from the former file and owner and group write bits from the umask: a former
    // 0640 and a new 0644 give 0440 | 0200 = 0640.
    mode = (former->st_mode & 0444) | (made.st_mode & 0220);
    owner = former;
  } else if (geteuid() == 0) {
    owner = &dir;
  }
  if (owner) {
    // A failed fchown is ignored, and the file then keeps the process's owner.
    [[maybe_unused]] const int owned = fchown(fd, owner->st_uid, owner->st_gid);
  }
  // The other-write bit goes in every case, so a replaced file of 0666 becomes 0664.
  fchmod(fd, mode & ~mode_t(S_IWOTH));
}

DosError HostDirectory::openCreated(const Place& dir, const DosPath& path, const std::string& hostName,
                                    uint8_t attributes, const Found* existing, bool exclusive,
                                    std::unique_ptr<OpenFile>& file) {
  const std::string temp = TempName(path.leaf());
  // The journal learns of the temporary before it exists on disk.
  if (int error = journal_->run.beforeTemporary(HostPath(dir.path, temp))) return FromErrno(error);
  // O_EXCL refuses any existing entry under the temporary name; 0666 is then cut by the umask.
  UniqueFd fd(OpenBeneath(dir.fd.get(), temp, O_RDWR | O_CREAT | O_EXCL, 0666));
  if (fd.get() < 0) return FromErrno(errno);
  // Ownership comes before attributes because setOwnership's fchmod would otherwise put back the
  // write bits a read-only attribute clears.
  setOwnership(fd.get(), dir.fd.get(), path.leaf(), existing);
  // A new file always carries archive; on failure the temporary is removed.
  if (DosError error = StoreAttributes(fd.get(), attributes | kAttrArchive); error != DosError::kNone) {
    unlinkat(dir.fd.get(), temp.c_str(), 0);
    return error;
  }
  std::unique_ptr<HostFile> created(new HostFile());
  created->fd_ = fd.release();
  // The handle gets its own duplicate of the directory, since dir closes its descriptor when the
  // caller's Place goes.
  created->dirFd_ = fcntl(dir.fd.get(), F_DUPFD_CLOEXEC, 0);
  created->path_ = path;
  created->journal_ = journal_;
  created->dirPath_ = dir.path;
  created->hostName_ = hostName;
  // The file lives under the temporary until close publishes it. Until then the DOS name still
  // shows the old file, or nothing.
  created->tempName_ = temp;
  created->readable_ = created->writable_ = true;
  // The file is new and known to the journal as a temporary, so it needs no copy before writing,
  // and written_ makes close apply archive and any stamp.
  created->owned_ = true;
  created->written_ = true;
  // exclusive decides whether publishing may replace a name that appeared meanwhile.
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
  // A device name cannot be created as a file.
  if (!path.parts.empty() && IsDeviceName(path.leaf())) return DosError::kAccessDenied;
  // Creating a label or a directory through a file create is refused.
  if (attributes & (kAttrLabel | kAttrDirectory)) return DosError::kAccessDenied;
  if (DosError error = mayChange(); error != DosError::kNone) return error;
  Place parent;
  if (DosError error = openParent(path, parent); error != DosError::kNone) return error;
  Found found;
  // forNewName lets a special entry be found, so it is denied instead of created over.
  const DosError lookup = find(parent.fd.get(), parent.path, path.leaf(), found, true);
  if (lookup == DosError::kFileNotFound) {
    return openCreated(parent, path, path.leaf(), attributes, nullptr, exclusive, file);
  }
  if (lookup != DosError::kNone) return lookup;
  // createNew refuses any existing name, directories included.
  if (exclusive) return DosError::kFileExists;
  if (found.directory()) return DosError::kAccessDenied;
  struct stat st;
  UniqueFd probe(OpenVisible(parent.fd.get(), found.hostName(), O_RDONLY, st));
  if (probe.get() < 0) return refusedByHost(parent.path, found);
  // A create never empties a protected file.
  if (AttributesOf(probe.get(), st) & (kAttrReadOnly | kAttrHidden | kAttrSystem)) return DosError::kAccessDenied;
  // A replacement keeps the existing host name's spelling and passes the old entry's stat for its
  // owner and mode.
  return openCreated(parent, path, found.hostName(), attributes, &found, false, file);
}

DosError HostDirectory::createUnique(const DosPath& directory, uint8_t attributes,
                                     const std::function<bool(const DosPath&)>& inUse,
                                     std::unique_ptr<OpenFile>& file) {
  if (attributes & (kAttrLabel | kAttrDirectory)) return DosError::kAccessDenied;
  if (DosError error = mayChange(); error != DosError::kNone) return error;
  Place dir;
  if (DosError error = openDirectory(directory.parts, directory.parts.size(), dir); error != DosError::kNone) {
    return error == DosError::kFileNotFound ? DosError::kPathNotFound : error;
  }
  // seed is static: it starts from the time xor the pid shifted left by 16 and increases on every
  // try, so 0x5F3A0001 yields the name "5F3A0001".
  static uint32_t seed = uint32_t(time(nullptr)) ^ uint32_t(getpid() << 16);
  // After 4096 names that were all taken, the create gives up with access denied.
  for (int attempt = 0; attempt < 4096; ++attempt) {
    char name[9];
    std::snprintf(name, sizeof name, "%08X", seed++);
    DosPath path = directory;
    path.parts.push_back(name);
    Found found;
    const DosError lookup = find(dir.fd.get(), dir.path, name, found, true);
    // inUse lets the caller reject a name that the host listing does not show as taken.
    if (lookup == DosError::kFileNotFound && !inUse(path)) {
      return openCreated(dir, path, name, attributes, nullptr, true, file);
    }
  }
  return DosError::kAccessDenied;
}

DosError HostDirectory::remove(const DosPath& path) {
  Place parent;
  Found found;
  if (DosError error = findExisting(path, DosError::kAccessDenied, parent, found); error != DosError::kNone) {
    return error;
  }
  if (found.directory()) return DosError::kAccessDenied;
  if (DosError error = mayChange(); error != DosError::kNone) return error;
  struct stat st;
  UniqueFd probe(OpenVisible(parent.fd.get(), found.hostName(), O_RDONLY, st));
  // A read-only file is not removed. A probe that fails does not stop the removal.
  if (probe.get() >= 0 && (AttributesOf(probe.get(), st) & kAttrReadOnly)) return DosError::kAccessDenied;
  // The journal sets the file aside, to go when the run commits.
  if (int error = journal_->run.removeFile(HostPath(parent.path, found.hostName()))) return FromErrno(error);
  // The departed entry lets a new file under the same DOS name take this file's owner and read
  // bits.
  noteDeparted(parent.fd.get(), found.dosName, found.st);
  return DosError::kNone;
}

DosError HostDirectory::rename(const DosPath& from, const DosPath& to) {
  if (from.parts.empty() || to.parts.empty()) return DosError::kPathNotFound;
  if (IsDeviceName(from.leaf()) || IsDeviceName(to.leaf())) return DosError::kAccessDenied;
  Place fromDir;
  if (DosError error = openParent(from, fromDir); error != DosError::kNone) return error;
  Found source;
  if (DosError error = find(fromDir.fd.get(), fromDir.path, from.leaf(), source); error != DosError::kNone) {
    return error;
  }
  Place toDir;
  if (DosError error = openParent(to, toDir); error != DosError::kNone) return error;
  Found target;
  const DosError lookup = find(toDir.fd.get(), toDir.path, to.leaf(), target, true);
  // Any target other than an absent name, including one found with a problem or an error, is
  // refused.
  if (lookup != DosError::kFileNotFound) return DosError::kAccessDenied;
  // DOS renames a directory in its own parent only.
  if (source.directory() && from.parent() != to.parent()) return DosError::kAccessDenied;
  if (DosError error = mayChange(); error != DosError::kNone) return error;
  const std::string fromPath = HostPath(fromDir.path, source.hostName());
  // The journal records both host paths before the rename happens.
  if (int error = journal_->run.beforeRename(fromPath, HostPath(toDir.path, to.leaf()))) return FromErrno(error);
  // The target's host name is the DOS leaf as given. RENAME_NOREPLACE makes a name that appeared
  // meanwhile fail as access denied.
  if (renameat2(fromDir.fd.get(), source.hostName().c_str(), toDir.fd.get(), to.leaf().c_str(), RENAME_NOREPLACE) !=
      0) {
    return errno == EEXIST ? DosError::kAccessDenied : FromErrno(errno);
  }
  // The source's DOS name is remembered as departed, for a later new file under it.
  noteDeparted(fromDir.fd.get(), source.dosName, source.st);
  // Both directories are synced, but a rename within one directory syncs it only once.
  if (DosError error = SyncDirectory(toDir.fd.get()); error != DosError::kNone) return error;
  return SameDirectory(fromDir.fd.get(), toDir.fd.get()) ? DosError::kNone : SyncDirectory(fromDir.fd.get());
}

DosError HostDirectory::findExisting(const DosPath& path, DosError deviceError, Place& parent, Found& found) {
  // deviceError lets each caller choose: open and remove give access denied, openEntry file not
  // found, removeDirectory path not found.
  if (!path.parts.empty() && IsDeviceName(path.leaf())) return deviceError;
  if (DosError error = openParent(path, parent); error != DosError::kNone) return error;
  return find(parent.fd.get(), parent.path, path.leaf(), found);
}

DosError HostDirectory::openEntry(const DosPath& path, Place& parent, Found& found, UniqueFd& probe) {
  if (DosError error = findExisting(path, DosError::kFileNotFound, parent, found); error != DosError::kNone) {
    return error;
  }
  // found.st is replaced by fstat through the opened descriptor, instead of the listing's stat
  // that did not follow links.
  probe.reset(OpenVisible(parent.fd.get(), found.hostName(), O_RDONLY, found.st));
  return probe.get() < 0 ? refusedByHost(parent.path, found) : DosError::kNone;
}

DosError HostDirectory::attributes(const DosPath& path, uint8_t& out) {
  Place parent;
  Found found;
  UniqueFd probe;
  if (DosError error = openEntry(path, parent, found, probe); error != DosError::kNone) return error;
  out = AttributesOf(probe.get(), found.st);
  return DosError::kNone;
}

DosError HostDirectory::setAttributes(const DosPath& path, uint8_t attributes) {
  // Only read-only, hidden, system and archive can be set.
  if (attributes & ~(kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrArchive)) return DosError::kAccessDenied;
  Place parent;
  Found found;
  UniqueFd probe;
  if (DosError error = openEntry(path, parent, found, probe); error != DosError::kNone) return error;
  if (DosError error = mayChange(); error != DosError::kNone) return error;
  // A hard-linked file gets its own copy, so its other names keep their attributes and mode. A
  // directory or a single-link file is recorded with the journal instead.
  if (!found.directory() && found.st.st_nlink > 1) {
    UniqueFd copy;
    if (DosError error = OwnCopy(journal_->run, parent.fd.get(), parent.path, found.hostName(), probe.get(), copy);
        error != DosError::kNone) {
      return error;
    }
    // From here the attributes go onto the copy, which now holds the name.
    probe = std::move(copy);
  } else if (int error = journal_->run.beforeAttributes(HostPath(parent.path, found.hostName()))) {
    return FromErrno(error);
  }
  if (DosError error = StoreAttributes(probe.get(), attributes); error != DosError::kNone) return error;
  // The changed attributes are queued to be synced at commit, like a written file.
  const int error = journal_->run.syncAtCommit(probe.get());
  return error == 0 ? DosError::kNone : FromErrno(error);
}

DosError HostDirectory::checkDirectory(const DosPath& path) {
  Place place;
  return openDirectory(path.parts, path.parts.size(), place);
}

DosError HostDirectory::list(const DosPath& directory, std::string_view pattern, std::vector<DosEntry>& out) {
  out.clear();
  Place dir;
  if (DosError error = openDirectory(directory.parts, directory.parts.size(), dir); error != DosError::kNone) {
    return error;
  }
  std::vector<Found> entries;
  if (DosError error = scan(dir.fd.get(), dir.path, entries); error != DosError::kNone) return error;
  for (const Found& found : entries) {
    if (!MatchesPattern(found.dosName, pattern)) continue;
    // Entries with a problem are noted and left out of the listing.
    if (!found.problem.empty()) {
      tell(found.problem);
      continue;
    }
    struct stat st;
    UniqueFd probe(OpenVisible(dir.fd.get(), found.hostName(), O_RDONLY, st));
    if (probe.get() < 0) {
      refusedByHost(dir.path, found);
      continue;
    }
    DosEntry entry;
    entry.name = found.dosName;
    entry.attributes = AttributesOf(probe.get(), st);
    entry.stamp = ToDosStamp(st.st_mtime);
    // Directories list size 0, and sizes past 32 bits are clamped: a 5 GiB file lists as
    // 0xFFFFFFFF.
    entry.size = S_ISDIR(st.st_mode) ? 0 : uint32_t(std::min<off_t>(st.st_size, 0xFFFFFFFF));
    out.push_back(std::move(entry));
  }
  return DosError::kNone;
}

DosError HostDirectory::makeDirectory(const DosPath& path) {
  if (!path.parts.empty() && IsDeviceName(path.leaf())) return DosError::kAccessDenied;
  Place parent;
  if (DosError error = openParent(path, parent); error != DosError::kNone) return error;
  Found found;
  const DosError lookup = find(parent.fd.get(), parent.path, path.leaf(), found, true);
  // An existing name is refused as access denied; any other lookup error passes through.
  if (lookup != DosError::kFileNotFound) return lookup == DosError::kNone ? DosError::kAccessDenied : lookup;
  if (DosError error = mayChange(); error != DosError::kNone) return error;
  // The journal records the new directory before it is made.
  if (int error = journal_->run.beforeMakeDirectory(HostPath(parent.path, path.leaf()))) return FromErrno(error);
  // Never world-writable; as root, its parent's owner's.
  if (mkdirat(parent.fd.get(), path.leaf().c_str(), 0775) != 0) return FromErrno(errno);
  struct stat dir;
  // As root, the new directory takes its parent's owner and group, and a failure there is ignored.
  if (geteuid() == 0 && fstat(parent.fd.get(), &dir) == 0) {
    [[maybe_unused]] const int owned =
        fchownat(parent.fd.get(), path.leaf().c_str(), dir.st_uid, dir.st_gid, AT_SYMLINK_NOFOLLOW);
  }
  return SyncDirectory(parent.fd.get());
}

DosError HostDirectory::removeDirectory(const DosPath& path) {
  Place parent;
  Found found;
  if (DosError error = findExisting(path, DosError::kPathNotFound, parent, found); error != DosError::kNone) {
    // A missing directory reads as path not found, as DOS reports it.
    return error == DosError::kFileNotFound ? DosError::kPathNotFound : error;
  }
  if (!found.directory()) return DosError::kPathNotFound;
  if (DosError error = mayChange(); error != DosError::kNone) return error;
  // The journal sets the directory aside, to go when the run commits.
  if (int error = journal_->run.removeDirectory(HostPath(parent.path, found.hostName()))) {
    // Names DOS cannot see keep a directory that looks empty to DOS.
    if (error == ENOTEMPTY) denial_ = path.leaf() + ": \"" + found.hostName() + "\" holds names DOS cannot see";
    return FromErrno(error);
  }
  return DosError::kNone;
}

DosError HostDirectory::freeSpace(DosSpace& out) {
  // 32 KiB clusters of 512-byte sectors, at most 65524 of them: 2 GiB.
  constexpr uint16_t kSectorsPerCluster = 64;
  constexpr uint16_t kBytesPerSector = 512;
  constexpr uint64_t kMaxClusters = 65524;
  constexpr uint64_t kClusterBytes = uint64_t(kSectorsPerCluster) * kBytesPerSector;
  struct statvfs fs;
  if (fstatvfs(rootFd_, &fs) != 0) return FromErrno(errno);
  // Host blocks become bytes and then 32 KiB clusters, capped so the count fits 16 bits: 1 GiB
  // gives 32768 clusters, while 10 GiB gives 327680, capped to 65524.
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
