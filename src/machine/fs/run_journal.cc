#include "machine/fs/run_journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "machine/fs/host_copy.h"

namespace hv::machine {

// Where a path's last name lives: its directory, open.
struct JournalPlace {
  UniqueFd dir;
  std::string dirPath;  // "" for the root
  std::string leaf;
  const char* name() const { return leaf.c_str(); }
};

namespace {

using Kind = JournalRecord::Kind;

constexpr const char* kAttrXattr = "user.DOSATTRIB";
constexpr off_t kLargestJournal = 16 << 20;  // far beyond any run's
constexpr int kEntryFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
constexpr size_t kMostUnsynced = 32;  // descriptors held for the commit's syncs

bool available = true;

std::pair<dev_t, ino_t> KeyOf(const struct stat& st) { return {st.st_dev, st.st_ino}; }

JournalRecord Record(Kind kind, std::string path, std::string other = "") {
  JournalRecord record;
  record.kind = kind;
  record.path = std::move(path);
  record.other = std::move(other);
  return record;
}

std::string Beside(const std::string& path, const std::string& name) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? name : path.substr(0, slash + 1) + name;
}

// Walks from the root to the directory of path's last name, following no
// symlink.
int Locate(int rootFd, const std::string& path, JournalPlace& place) {
  if (!BeneathRoot(path)) return EINVAL;
  const size_t slash = path.rfind('/');
  place.dirPath = slash == std::string::npos ? "" : path.substr(0, slash);
  place.leaf = path.substr(slash + 1);
  UniqueFd dir(fcntl(rootFd, F_DUPFD_CLOEXEC, 0));
  for (size_t start = 0; dir.get() >= 0 && start < place.dirPath.size();) {
    const size_t end = std::min(place.dirPath.find('/', start), place.dirPath.size());
    const std::string name = place.dirPath.substr(start, end - start);
    dir.reset(openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    start = end + 1;
  }
  if (dir.get() < 0) return errno;
  place.dir = std::move(dir);
  return 0;
}

// A step on a directory's entries, made durable; or its errno.
int Synced(int result, int dirFd) {
  if (result != 0) return errno;
  return fsync(dirFd) == 0 ? 0 : errno;
}

// A copy of a file beside it with all DOS sees of it, made durable.
int CopyFile(int dirFd, const char* from, const char* to) {
  UniqueFd in(openat(dirFd, from, kEntryFlags));
  if (in.get() < 0) return errno;
  UniqueFd out(openat(dirFd, to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) return errno;
  if (int error = CopyHostFile(in.get(), out.get())) return error;
  return Synced(0, dirFd);
}

// DOS removes only an empty directory; what the run set aside in it does not
// count.
int EmptyButAsides(int dirFd, const char* name) {
  UniqueFd fd(openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  DIR* dir = fd.get() >= 0 ? fdopendir(fd.get()) : nullptr;
  if (!dir) return errno;
  fd.release();
  int result = 0;
  while (const dirent* entry = readdir(dir)) {
    const std::string_view entryName = entry->d_name;
    if (entryName != "." && entryName != ".." && !entryName.starts_with(kAsidePrefix)) result = ENOTEMPTY;
  }
  closedir(dir);
  return result;
}

// ---- Undoing one change: each step is harmless when repeated, and when
// its change was never made. What a run may not change it did not change,
// so a step refused that way is done.

int UndoSetAside(int rootFd, const JournalRecord& record) {
  JournalPlace place;
  if (int error = Locate(rootFd, record.path, place)) return error == ENOENT ? 0 : error;
  const int dir = place.dir.get();
  struct stat st;
  if (fstatat(dir, record.other.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
  if (renameat(dir, record.other.c_str(), dir, place.name()) != 0) return errno;
  // A link kept of a file that was never replaced: the rename left both names.
  if (fstatat(dir, record.other.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      unlinkat(dir, record.other.c_str(), 0) != 0) {
    return errno;
  }
  return Synced(0, dir);
}

int UndoCreated(int rootFd, const JournalRecord& record) {
  JournalPlace place;
  if (int error = Locate(rootFd, record.path, place)) return error == ENOENT ? 0 : error;
  if (unlinkat(place.dir.get(), place.name(), 0) != 0 && errno != ENOENT) return errno;
  return Synced(0, place.dir.get());
}

int UndoMadeDirectory(int rootFd, const JournalRecord& record) {
  JournalPlace place;
  if (int error = Locate(rootFd, record.path, place)) return error == ENOENT ? 0 : error;
  if (unlinkat(place.dir.get(), place.name(), AT_REMOVEDIR) != 0 && errno != ENOENT) return errno;
  return Synced(0, place.dir.get());
}

int UndoRenamed(int rootFd, const JournalRecord& record) {
  JournalPlace from, to;
  if (int error = Locate(rootFd, record.path, from)) return error == ENOENT ? 0 : error;
  if (int error = Locate(rootFd, record.other, to)) return error == ENOENT ? 0 : error;
  // Back only while the new name stands and the old one is free.
  if (renameat2(to.dir.get(), to.name(), from.dir.get(), from.name(), RENAME_NOREPLACE) != 0) {
    return errno == ENOENT || errno == EEXIST ? 0 : errno;
  }
  if (int error = Synced(0, to.dir.get())) return error;
  return Synced(0, from.dir.get());
}

int UndoAttributes(int rootFd, const JournalRecord& record) {
  JournalPlace place;
  if (int error = Locate(rootFd, record.path, place)) return error == ENOENT ? 0 : error;
  UniqueFd fd(openat(place.dir.get(), place.name(), kEntryFlags));
  if (fd.get() < 0) return errno == ENOENT ? 0 : errno;
  const int stored = record.hasAttribute ? fsetxattr(fd.get(), kAttrXattr, record.attribute.data(),
                                                     record.attribute.size(), 0)
                                         : fremovexattr(fd.get(), kAttrXattr);
  if (stored != 0 && errno != ENODATA && errno != ENOTSUP && errno != EPERM) return errno;
  if (fchmod(fd.get(), mode_t(record.mode)) != 0 && errno != EPERM) return errno;
  return fsync(fd.get()) == 0 ? 0 : errno;
}

int UndoTimes(int rootFd, const JournalRecord& record) {
  JournalPlace place;
  if (int error = Locate(rootFd, record.path, place)) return error == ENOENT ? 0 : error;
  UniqueFd fd(openat(place.dir.get(), place.name(), kEntryFlags));
  if (fd.get() < 0) return errno == ENOENT ? 0 : errno;
  const timespec times[2] = {record.atime, record.mtime};
  if (futimens(fd.get(), times) != 0 && errno != EPERM) return errno;
  return fsync(fd.get()) == 0 ? 0 : errno;
}

int UndoChange(int rootFd, const JournalRecord& record) {
  switch (record.kind) {
    case Kind::kSetAside: return UndoSetAside(rootFd, record);
    case Kind::kCreated: return UndoCreated(rootFd, record);
    case Kind::kMadeDirectory: return UndoMadeDirectory(rootFd, record);
    case Kind::kRenamed: return UndoRenamed(rootFd, record);
    case Kind::kAttributes: return UndoAttributes(rootFd, record);
    case Kind::kTimes: return UndoTimes(rootFd, record);
    default: return 0;
  }
}

// Where each name set aside by a run lies at its end: a directory renamed or
// set aside later took along what had been set aside in it.
std::vector<std::string> AsidesAtEnd(const std::vector<JournalRecord>& records) {
  std::vector<std::string> asides;
  auto move = [&](const std::string& from, const std::string& to) {
    for (auto& aside : asides) {
      if (aside.starts_with(from + "/")) aside = to + aside.substr(from.size());
    }
  };
  for (const JournalRecord& record : records) {
    if (record.kind == Kind::kRenamed) move(record.path, record.other);
    if (record.kind != Kind::kSetAside) continue;
    const std::string aside = Beside(record.path, record.other);
    move(record.path, aside);
    asides.push_back(aside);
  }
  return asides;
}

int RemoveAside(const JournalPlace& place) {
  const int dir = place.dir.get();
  if (unlinkat(dir, place.name(), 0) == 0) return Synced(0, dir);
  if (errno == ENOENT) return 0;
  if (errno != EISDIR) return errno;
  // A directory set aside: what it held went before it.
  if (unlinkat(dir, place.name(), AT_REMOVEDIR) != 0) return errno == ENOENT ? 0 : errno;
  return Synced(0, dir);
}

bool Committed(const std::vector<JournalRecord>& records) {
  return !records.empty() && records.back().kind == Kind::kCommit;
}

}  // namespace

void RunJournal::SetAvailable(bool on) { available = on; }

void RunJournal::step() {
  if (stepHook_) stepHook_();
}

int RunJournal::stepped(int error) {
  if (error == 0) step();
  return error;
}

RunJournal::Recovery RunJournal::recover(std::string& error) {
  UniqueFd fd(openat(rootFd_, kJournalName.data(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0 && errno == ENOENT) return Recovery::kNothing;
  std::string bytes;
  if (fd.get() < 0) error = std::strerror(errno);
  if (fd.get() < 0 || !ReadJournalFile(fd.get(), kLargestJournal, bytes, error)) return Recovery::kUnreadable;
  std::vector<JournalRecord> records;
  size_t end = 0;
  if (DecodeJournal(bytes, records, end, error) == JournalRead::kDamaged) return Recovery::kUnreadable;
  // Marks go over a torn append from its start: no whole record can be left
  // after them, as none was in it.
  journal_ = std::move(fd);
  end_ = off_t(end);
  records_ = std::move(records);
  const bool committed = Committed(records_);
  if (int failure = undo()) {
    error = std::strerror(failure);
    return Recovery::kStuck;
  }
  return committed ? Recovery::kCommitFinished : Recovery::kUndone;
}

// ---- Before the first change: the journal, made durable in the root.

int RunJournal::start() {
  if (broken_) return broken_;
  if (journal_.get() >= 0) return 0;
  struct stat root;
  if (fstat(rootFd_, &root) != 0) return errno;
  journal_.reset(openat(rootFd_, kJournalName.data(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (journal_.get() < 0) return errno;
  JournalRecord begin = Record(Kind::kBegin, "");
  begin.atime = root.st_atim;
  begin.mtime = root.st_mtim;
  end_ = 0;
  int error = write(std::string(kJournalMagic) + EncodeRecord(begin));
  if (error == 0 && fsync(rootFd_) != 0) error = errno;
  if (error != 0) {
    unlinkat(rootFd_, kJournalName.data(), 0);
    journal_.reset();
    return error;
  }
  records_ = {begin};
  timed_ = {KeyOf(root)};
  touched_.emplace_back(fcntl(rootFd_, F_DUPFD_CLOEXEC, 0));
  return 0;
}

// Appends, and syncs unless the caller says the bytes may wait for the next
// append that syncs. A journal whose append failed may hold part of it: that
// is cut off, and the run makes no further change.
int RunJournal::write(const std::string& bytes, Sync sync) {
  int error = 0;
  for (size_t done = 0; done < bytes.size() && error == 0;) {
    const ssize_t put = pwrite(journal_.get(), bytes.data() + done, bytes.size() - done, end_ + off_t(done));
    if (put >= 0) {
      done += size_t(put);
    } else if (errno != EINTR) {
      error = errno;
    }
  }
  if (error == 0 && sync == Sync::kNow && fdatasync(journal_.get()) != 0) error = errno;
  if (error == 0) {
    end_ += off_t(bytes.size());
    return 0;
  }
  broken_ = error;
  [[maybe_unused]] const int cut = ftruncate(journal_.get(), end_);
  return error;
}

int RunJournal::append(std::vector<JournalRecord> batch, Sync sync) {
  std::string bytes;
  for (const JournalRecord& record : batch) bytes += EncodeRecord(record);
  if (int error = write(bytes, sync)) return error;
  for (JournalRecord& record : batch) records_.push_back(std::move(record));
  step();
  return 0;
}

// A directory's times go in the journal before the run's first change in it.
int RunJournal::noteDirectory(const JournalPlace& place, std::vector<JournalRecord>& batch) {
  struct stat st;
  if (fstat(place.dir.get(), &st) != 0) return errno;
  if (!timed_.insert(KeyOf(st)).second) return 0;
  JournalRecord times = Record(Kind::kTimes, place.dirPath);
  times.atime = st.st_atim;
  times.mtime = st.st_mtim;
  batch.push_back(std::move(times));
  touched_.emplace_back(fcntl(place.dir.get(), F_DUPFD_CLOEXEC, 0));
  return 0;
}

// Records a change to the entries of place's directory.
int RunJournal::record(const JournalPlace& place, JournalRecord change, Sync sync) {
  if (int error = start()) return error;
  std::vector<JournalRecord> batch;
  if (int error = noteDirectory(place, batch)) return error;
  // A directory's old times go on the disk before anything can change them.
  if (!batch.empty()) sync = Sync::kNow;
  batch.push_back(std::move(change));
  return append(std::move(batch), sync);
}

// Whether the file now at path is one the run made (created, or renamed over
// an older one): undoing that takes its later changes with it.
bool RunJournal::fresh(const std::string& path) const { return fresh_.count(path) != 0; }

// The names at and beneath path no longer hold what the run made there.
void RunJournal::forgetFresh(const std::string& path) {
  std::erase_if(fresh_, [&path](const std::string& name) {
    return name == path || (name.size() > path.size() && name.starts_with(path) && name[path.size()] == '/');
  });
}

int RunJournal::freeAside(const JournalPlace& place, std::string& aside) {
  struct stat st;
  do {
    aside = std::string(kAsidePrefix) + std::to_string(++asides_);
  } while (fstatat(place.dir.get(), aside.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0);
  return errno == ENOENT ? 0 : errno;
}

// Keeps a copy of the file at place: the name is recorded as made first, so
// a copy cut short by a crash goes with the undo.
int RunJournal::keepCopy(const JournalPlace& place, const std::string& path) {
  std::string aside;
  if (int error = freeAside(place, aside)) return error;
  if (int error = record(place, Record(Kind::kCreated, Beside(path, aside)))) return error;
  if (int error = CopyFile(place.dir.get(), place.name(), aside.c_str())) {
    unlinkat(place.dir.get(), aside.c_str(), 0);
    return error;
  }
  step();
  return append({Record(Kind::kSetAside, path, aside)});
}

// ---- Before each change

int RunJournal::removeFile(const std::string& path) {
  forgetFresh(path);
  JournalPlace place;
  if (int error = Locate(rootFd_, path, place)) return error;
  const int dir = place.dir.get();
  if (!available) return Synced(unlinkat(dir, place.name(), 0), dir);
  std::string aside;
  if (int error = freeAside(place, aside)) return error;
  if (int error = record(place, Record(Kind::kSetAside, path, aside))) return error;
  return stepped(Synced(renameat2(dir, place.name(), dir, aside.c_str(), RENAME_NOREPLACE), dir));
}

int RunJournal::removeDirectory(const std::string& path) {
  forgetFresh(path);
  JournalPlace place;
  if (int error = Locate(rootFd_, path, place)) return error;
  const int dir = place.dir.get();
  if (!available) return Synced(unlinkat(dir, place.name(), AT_REMOVEDIR), dir);
  if (int error = EmptyButAsides(dir, place.name())) return error;
  std::string aside;
  if (int error = freeAside(place, aside)) return error;
  if (int error = record(place, Record(Kind::kSetAside, path, aside))) return error;
  return stepped(Synced(renameat2(dir, place.name(), dir, aside.c_str(), RENAME_NOREPLACE), dir));
}

int RunJournal::beforeReplace(const std::string& path) {
  if (!available) return 0;
  JournalPlace place;
  if (int error = Locate(rootFd_, path, place)) return error;
  const int dir = place.dir.get();
  std::string aside;
  if (int error = freeAside(place, aside)) return error;
  if (int error = record(place, Record(Kind::kSetAside, path, aside))) return error;
  // The old file stays under its name until the new one is renamed over it.
  if (linkat(dir, place.name(), dir, aside.c_str(), 0) == 0) return stepped(Synced(0, dir));
  // No hard link here: a copy, under a name of its own.
  return keepCopy(place, path);
}

int RunJournal::created(const std::string& path, Sync sync) {
  if (!available) return 0;
  JournalPlace place;
  if (int error = Locate(rootFd_, path, place)) return error;
  return record(place, Record(Kind::kCreated, path), sync);
}

int RunJournal::beforeCreate(const std::string& path) { return created(path, Sync::kNow); }

// A temporary's record may wait for the next one that syncs: a crash before
// then leaves a temporary of a dead run, which the next mapping removes.
int RunJournal::beforeTemporary(const std::string& path) { return created(path, Sync::kLater); }

void RunJournal::made(const std::string& path) {
  if (journal_.get() >= 0) fresh_.insert(path);
}

int RunJournal::beforeMakeDirectory(const std::string& path) {
  if (!available) return 0;
  JournalPlace place;
  if (int error = Locate(rootFd_, path, place)) return error;
  return record(place, Record(Kind::kMadeDirectory, path));
}

int RunJournal::beforeRename(const std::string& from, const std::string& to) {
  if (!available) return 0;
  JournalPlace source, target;
  if (int error = Locate(rootFd_, from, source)) return error;
  if (int error = Locate(rootFd_, to, target)) return error;
  if (int error = start()) return error;
  std::vector<JournalRecord> batch;
  if (int error = noteDirectory(source, batch)) return error;
  if (int error = noteDirectory(target, batch)) return error;
  batch.push_back(Record(Kind::kRenamed, from, to));
  if (int error = append(std::move(batch))) return error;
  const bool moved = fresh(from);
  forgetFresh(from);
  forgetFresh(to);
  if (moved) fresh_.insert(to);
  return 0;
}

int RunJournal::beforeAttributes(const std::string& path) {
  if (!available || fresh(path)) return 0;
  JournalPlace place;
  if (int error = Locate(rootFd_, path, place)) return error;
  UniqueFd fd(openat(place.dir.get(), place.name(), kEntryFlags));
  struct stat st;
  if (fd.get() < 0 || fstat(fd.get(), &st) != 0) return errno;
  JournalRecord old = Record(Kind::kAttributes, path);
  old.mode = st.st_mode & 07777;
  const int read = ReadXattr(fd.get(), kAttrXattr, old.attribute);
  if (read != 0 && read != ENODATA) return read;
  old.hasAttribute = read == 0;
  if (int error = start()) return error;
  return append({std::move(old)});
}

int RunJournal::beforeTimes(const std::string& path) {
  if (!available || fresh(path)) return 0;
  JournalPlace place;
  if (int error = Locate(rootFd_, path, place)) return error;
  struct stat st;
  if (fstatat(place.dir.get(), place.name(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  JournalRecord old = Record(Kind::kTimes, path);
  old.atime = st.st_atim;
  old.mtime = st.st_mtim;
  if (int error = start()) return error;
  return append({std::move(old)});
}

int RunJournal::beforeWrite(const std::string& path, const struct stat& file) {
  if (!available) return 0;
  JournalPlace place;
  if (int error = Locate(rootFd_, path, place)) return error;
  struct stat st;
  if (fstatat(place.dir.get(), place.name(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  // The journal keeps and puts back files by name: a handle whose file has
  // lost its name to another may not write.
  if (KeyOf(st) != KeyOf(file)) return EACCES;
  if (fresh(path) || copied_.count(KeyOf(st))) return 0;
  if (int error = keepCopy(place, path)) return error;
  copied_.insert(KeyOf(st));
  return 0;
}

// ---- The end of a run

int RunJournal::syncAtCommit(int fd) {
  if (journal_.get() < 0) return fsync(fd) == 0 ? 0 : errno;
  struct stat st;
  if (fstat(fd, &st) != 0) return errno;
  // A file already waiting is synced through its first descriptor.
  if (!waiting_.insert(KeyOf(st)).second) return 0;
  // A run that changes many files syncs them in batches, holding few
  // descriptors.
  if (unsynced_.size() == kMostUnsynced) {
    if (int error = syncWaiting()) return error;
    waiting_.insert(KeyOf(st));
  }
  UniqueFd kept(fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (kept.get() < 0) return errno;
  unsynced_.push_back(std::move(kept));
  return 0;
}

int RunJournal::syncWaiting() {
  for (const UniqueFd& file : unsynced_) {
    if (fsync(file.get()) != 0) return errno;
  }
  unsynced_.clear();
  waiting_.clear();
  return 0;
}

int RunJournal::commit() {
  if (journal_.get() < 0) return 0;
  // Every change on the disk before the record that makes them stay.
  if (int error = syncWaiting()) return error;
  for (const UniqueFd& dir : touched_) {
    if (fsync(dir.get()) != 0) return errno;
  }
  if (int error = append({Record(Kind::kCommit, "")})) return error;
  return removeSetAside();
}

bool RunJournal::committed() const { return Committed(records_); }

int RunJournal::undo() {
  if (journal_.get() < 0) return 0;
  if (Committed(records_)) return removeSetAside();
  std::set<uint64_t> undone;
  for (const JournalRecord& record : records_) {
    if (record.kind == Kind::kUndone) undone.insert(record.index);
  }
  for (size_t i = records_.size(); i-- > 0;) {
    const JournalRecord change = records_[i];
    if (!IsChange(change.kind) || undone.count(i)) continue;
    if (int error = UndoChange(rootFd_, change)) return error;
    step();
    JournalRecord mark = Record(Kind::kUndone, "");
    mark.index = i;
    if (int error = append({std::move(mark)})) return error;
  }
  return closeJournal(true);
}

int RunJournal::removeSetAside() {
  for (const std::string& aside : AsidesAtEnd(records_)) {
    JournalPlace place;
    const int located = Locate(rootFd_, aside, place);
    if (located == ENOENT) continue;
    if (located != 0) return located;
    if (int error = RemoveAside(place)) return error;
    step();
  }
  return closeJournal(false);
}

// The journal goes last. After an undo the root takes back its times, which
// the journal changed; DOS never sees them, so that much is best effort.
int RunJournal::closeJournal(bool restoreRoot) {
  if (unlinkat(rootFd_, kJournalName.data(), 0) != 0 && errno != ENOENT) return errno;
  if (fsync(rootFd_) != 0) return errno;
  if (restoreRoot && !records_.empty() && records_.front().kind == Kind::kBegin) {
    const timespec times[2] = {records_.front().atime, records_.front().mtime};
    if (futimens(rootFd_, times) == 0) fsync(rootFd_);
  }
  journal_.reset();
  end_ = 0;
  records_.clear();
  timed_.clear();
  copied_.clear();
  touched_.clear();
  unsynced_.clear();
  waiting_.clear();
  fresh_.clear();
  broken_ = 0;
  return 0;
}

}  // namespace hv::machine
