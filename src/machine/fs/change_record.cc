/*
 * Wraps another FileSystem and records, for each path a run touches, its state before the run and
 * after it. Each call that can change a path first snapshots the path's old state into before_,
 * once per path. Removals, renames, new directories and published files also record in origin_
 * where the path's current contents came from. Files returned by the wrapper are NotingFile
 * objects, so the snapshot is taken at the first write, truncate or stamp change rather than at
 * open. commitRun and undoRun fix the after states, and changes() then compares before with after
 * for each noted path and names the difference.
 */
#include "machine/fs/change_record.h"

#include <algorithm>
#include <utility>

namespace hv::machine {
namespace {

// A file open through the recorder: the path's old state is noted before
// the first change made through it, and a created file that takes its name
// counts as made by the run.
class NotingFile final : public OpenFile {
 public:
  // beforeChange runs at most once, at the first change made through the file; published runs
  // after a successful close of a file that was still pending.
  NotingFile(std::unique_ptr<OpenFile> file, std::function<void()> beforeChange, std::function<void()> published)
      : file_(std::move(file)), beforeChange_(std::move(beforeChange)), published_(std::move(published)) {}

  DosError read(uint8_t* data, uint32_t size, uint32_t& done) override { return file_->read(data, size, done); }
  DosError write(const uint8_t* data, uint32_t size, uint32_t& done) override {
    changing();
    return file_->write(data, size, done);
  }
  DosError truncateHere() override {
    changing();
    return file_->truncateHere();
  }
  DosError seek(uint8_t origin, int32_t offset, uint32_t& position) override {
    return file_->seek(origin, offset, position);
  }
  DosError stamp(DosStamp& out) const override { return file_->stamp(out); }
  DosError setStamp(DosStamp stamp) override {
    changing();
    return file_->setStamp(stamp);
  }
  DosError close() override {
    // Read before closing, since closing is what ends the pending state.
    const bool pending = file_->pending();
    const DosError error = file_->close();
    if (pending && error == DosError::kNone) published_();
    return error;
  }

  const DosPath& path() const override { return file_->path(); }
  bool pending() const override { return file_->pending(); }
  bool readable() const override { return file_->readable(); }
  bool writable() const override { return file_->writable(); }

 private:
  void changing() {
    // std::exchange clears the callback as it runs, so later writes skip the snapshot.
    if (beforeChange_) std::exchange(beforeChange_, nullptr)();
  }

  std::unique_ptr<OpenFile> file_;
  std::function<void()> beforeChange_;  // until the first change
  std::function<void()> published_;
};

}  // namespace

PathState ReadPathState(FileSystem& fileSystem, const DosPath& path) {
  PathState state;
  // The empty path is the root, which counts as an existing directory without being listed.
  if (path.parts.empty()) {
    state.exists = state.directory = true;
    return state;
  }
  std::vector<DosEntry> entries;
  // The listing may match more than the exact leaf, so the search below compares names exactly; a
  // failed listing reads as a path that does not exist.
  if (fileSystem.list(path.parent(), path.leaf(), entries) != DosError::kNone) return state;
  const auto entry = std::find_if(entries.begin(), entries.end(), [&](const DosEntry& e) { return e.name == path.leaf(); });
  if (entry == entries.end()) return state;
  state.exists = true;
  state.directory = (entry->attributes & kAttrDirectory) != 0;
  // The directory bit lives only in directory, so attributes compares the remaining flags.
  state.attributes = uint8_t(entry->attributes & ~kAttrDirectory);
  state.stamp = entry->stamp;
  if (state.directory) return state;
  std::unique_ptr<OpenFile> file;
  if (fileSystem.open(path, FileSystem::Access::kRead, file) != DosError::kNone) return state;
  uint8_t chunk[16384];
  uint32_t done = 0;
  // Reads 16 KiB at a time until a read fails or returns nothing; a failing read keeps the bytes
  // read so far.
  while (file->read(chunk, sizeof chunk, done) == DosError::kNone && done != 0) {
    state.bytes.append(reinterpret_cast<const char*>(chunk), done);
  }
  file->close();
  return state;
}

std::string_view ActionName(Change::Action action) {
  switch (action) {
    case Change::Action::kCreated: return "created";
    case Change::Action::kReplaced: return "replaced";
    case Change::Action::kRenamed: return "renamed";
    case Change::Action::kRemoved: return "removed";
    case Change::Action::kAttributes: return "attributes";
    case Change::Action::kStamp: return "time stamp";
  }
  return "";
}

ChangeRecorder::ChangeRecorder(std::unique_ptr<FileSystem> inner) : inner_(std::move(inner)) {}

ChangeRecorder::~ChangeRecorder() = default;

void ChangeRecorder::noteBefore(const DosPath& path) {
  // Only the first note counts, so the kept state is the one from before the run's first change to
  // the path.
  if (before_.count(path.parts) == 0) before_[path.parts] = ReadPathState(*inner_, path);
}

void ChangeRecorder::noteMoved(const DosPath& to, std::optional<DosPath> from) {
  // Follows an earlier move of from so a chain keeps its original source. Example: rename A to B,
  // then B to C: origin_[B] is A, so origin_[C] becomes A. A nullopt source marks contents the run
  // made or removed.
  if (from) {
    const auto earlier = origin_.find(from->parts);
    if (earlier != origin_.end()) from = earlier->second;
  }
  origin_[to.parts] = std::move(from);
}

std::unique_ptr<OpenFile> ChangeRecorder::noting(std::unique_ptr<OpenFile> file) {
  const DosPath path = file->path();
  // The callbacks capture this, so the recorder must outlive every file it returns.
  return std::make_unique<NotingFile>(
      std::move(file), [this, path] { noteBefore(path); }, [this, path] { noteMoved(path, std::nullopt); });
}

DosError ChangeRecorder::open(const DosPath& path, Access access, std::unique_ptr<OpenFile>& file) {
  const DosError error = inner_->open(path, access, file);
  if (error == DosError::kNone) file = noting(std::move(file));
  return error;
}

DosError ChangeRecorder::create(const DosPath& path, uint8_t attributes, std::unique_ptr<OpenFile>& file) {
  noteBefore(path);
  const DosError error = inner_->create(path, attributes, file);
  if (error == DosError::kNone) file = noting(std::move(file));
  return error;
}

DosError ChangeRecorder::createNew(const DosPath& path, uint8_t attributes, std::unique_ptr<OpenFile>& file) {
  noteBefore(path);
  const DosError error = inner_->createNew(path, attributes, file);
  if (error == DosError::kNone) file = noting(std::move(file));
  return error;
}

DosError ChangeRecorder::createUnique(const DosPath& directory, uint8_t attributes,
                                      const std::function<bool(const DosPath&)>& inUse,
                                      std::unique_ptr<OpenFile>& file) {
  const DosError error = inner_->createUnique(directory, attributes, inUse, file);
  if (error != DosError::kNone) return error;
  noteBefore(file->path());  // a name nothing had: it holds nothing until closed
  file = noting(std::move(file));
  return error;
}

DosError ChangeRecorder::remove(const DosPath& path) {
  noteBefore(path);
  const DosError error = inner_->remove(path);
  if (error == DosError::kNone) noteMoved(path, std::nullopt);
  return error;
}

DosError ChangeRecorder::rename(const DosPath& from, const DosPath& to) {
  noteBefore(from);
  // Both ends are noted, so a destination that gets replaced keeps its old contents in before_.
  noteBefore(to);
  const DosError error = inner_->rename(from, to);
  if (error == DosError::kNone) {
    // This must come first: it reads from's origin, which the next line sets to nullopt.
    noteMoved(to, from);
    noteMoved(from, std::nullopt);
  }
  return error;
}

// Read-only calls here and below pass straight through and note nothing.
DosError ChangeRecorder::attributes(const DosPath& path, uint8_t& out) { return inner_->attributes(path, out); }

DosError ChangeRecorder::setAttributes(const DosPath& path, uint8_t attributes) {
  noteBefore(path);
  return inner_->setAttributes(path, attributes);
}

DosError ChangeRecorder::checkDirectory(const DosPath& path) { return inner_->checkDirectory(path); }

DosError ChangeRecorder::list(const DosPath& directory, std::string_view pattern, std::vector<DosEntry>& out) {
  return inner_->list(directory, pattern, out);
}

DosError ChangeRecorder::makeDirectory(const DosPath& path) {
  noteBefore(path);
  const DosError error = inner_->makeDirectory(path);
  if (error == DosError::kNone) noteMoved(path, std::nullopt);
  return error;
}

DosError ChangeRecorder::removeDirectory(const DosPath& path) {
  noteBefore(path);
  const DosError error = inner_->removeDirectory(path);
  if (error == DosError::kNone) noteMoved(path, std::nullopt);
  return error;
}

DosError ChangeRecorder::freeSpace(DosSpace& out) { return inner_->freeSpace(out); }

std::map<ChangeRecorder::Key, PathState> ChangeRecorder::readAfter() {
  std::map<Key, PathState> after;
  // Reads only the paths noted in before_, so after has exactly the same keys.
  for (const auto& [key, before] : before_) after[key] = ReadPathState(*inner_, DosPath{key});
  return after;
}

DosError ChangeRecorder::commitRun() {
  after_ = readAfter();
  const DosError error = inner_->commitRun();
  if (error != DosError::kNone) after_ = before_;  // a medium that cannot keep the changes undoes them
  return error;
}

DosError ChangeRecorder::undoRun() {
  // Taken before undoing, so a failed undo still leaves after_ showing the run's changes.
  after_ = readAfter();
  const DosError error = inner_->undoRun();
  if (error != DosError::kNone) return error;
  // A medium that keeps no journal keeps the changes too, and still answers;
  // one that undid them may answer nothing more.
  std::vector<DosEntry> root;
  // A root listing that still answers means the medium can be read again; otherwise the states
  // before the run are assumed.
  after_ = inner_->list(DosPath{}, "*.*", root) == DosError::kNone ? readAfter() : before_;
  return error;
}

Change::Action ChangeRecorder::actionOf(const Change& change, const std::optional<DosPath>* origin) const {
  const PathState& before = change.before;
  const PathState& after = change.after;
  // Tests run in this order: removal, rename, creation, then replacement; a path that differs in
  // nothing else is attributes if those differ and otherwise stamp.
  if (!after.exists) return Change::Action::kRemoved;
  if (change.from) return Change::Action::kRenamed;
  if (!before.exists) return Change::Action::kCreated;
  // An origin_ entry still present here has no source, meaning the path's contents were removed or
  // moved away, published or made by the run, so even equal bytes count as replaced.
  if (origin != nullptr || before.directory != after.directory || before.bytes != after.bytes) {
    return Change::Action::kReplaced;
  }
  return before.attributes != after.attributes ? Change::Action::kAttributes : Change::Action::kStamp;
}

std::vector<Change> ChangeRecorder::changes() {
  std::vector<Change> changes;
  for (const auto& [key, before] : before_) {
    Change change;
    change.path.parts = key;
    change.before = before;
    // after_ is set by commitRun or undoRun; before either has run, the path is read now.
    change.after = after_ ? after_->at(key) : ReadPathState(*inner_, change.path);
    // Paths changed and changed back drop out.
    if (change.before == change.after) continue;
    const auto found = origin_.find(key);
    const std::optional<DosPath>* origin = found == origin_.end() ? nullptr : &found->second;
    if (origin != nullptr && *origin && (*origin)->parts == key) origin = nullptr;  // moved away and back
    if (origin != nullptr && *origin) change.from = **origin;
    // Any other path whose contents came from this one; after renaming A to B, the change for A
    // gets backup B.
    for (const auto& [other, source] : origin_) {
      if (other != key && source && source->parts == key) change.backup = DosPath{other};
    }
    // Contents renamed away and nothing in their place: the rename says it.
    if (!change.after.exists && (!change.before.exists || change.backup)) continue;
    change.action = actionOf(change, origin);
    changes.push_back(std::move(change));
  }
  return changes;
}

}  // namespace hv::machine
