// The record of what a run changed on a medium: a layer that passes every
// call to the file system beneath it and, before the first change to a path,
// notes what the path held (reading it through that file system, which the
// run has not yet changed there). At the end the path's new state is read the
// same way, and the two give one change: created, replaced, renamed,
// removed, attributes or time stamp changed. The new states are read as the
// run ends on the medium, before the medium commits (a medium that ended its
// run may answer nothing more); after an undo, what the medium shows, or
// nothing changed when it answers no more.
// Over the medium itself it records a real run; over a copy-on-write layer,
// what a run would change.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "machine/fs/file_system.h"

namespace hv::machine {

// What a path holds: nothing, a directory, or a file and its bytes.
struct PathState {
  bool exists = false;
  bool directory = false;
  uint8_t attributes = 0;  // without kAttrDirectory
  DosStamp stamp;
  std::string bytes;
  friend bool operator==(const PathState&, const PathState&) = default;
};

// Reads what path holds on a file system; nothing when it cannot be read.
PathState ReadPathState(FileSystem& fileSystem, const DosPath& path);

struct Change {
  enum class Action { kCreated, kReplaced, kRenamed, kRemoved, kAttributes, kStamp };
  DosPath path;
  Action action = Action::kCreated;
  PathState before, after;
  std::optional<DosPath> from;    // renamed: where it was
  std::optional<DosPath> backup;  // where the old contents of path went by a rename
};

// "created", "replaced", "renamed", "removed", "attributes", "time stamp".
std::string_view ActionName(Change::Action action);

class ChangeRecorder final : public FileSystem {
 public:
  explicit ChangeRecorder(std::unique_ptr<FileSystem> inner);
  ~ChangeRecorder() override;
  ChangeRecorder(const ChangeRecorder&) = delete;
  ChangeRecorder& operator=(const ChangeRecorder&) = delete;

  // What the run changed, by path: as it ended on the medium, or so far.
  std::vector<Change> changes();

  DosError open(const DosPath& path, Access access, std::unique_ptr<OpenFile>& file) override;
  DosError create(const DosPath& path, uint8_t attributes, std::unique_ptr<OpenFile>& file) override;
  DosError createNew(const DosPath& path, uint8_t attributes, std::unique_ptr<OpenFile>& file) override;
  DosError createUnique(const DosPath& directory, uint8_t attributes,
                        const std::function<bool(const DosPath&)>& inUse, std::unique_ptr<OpenFile>& file) override;
  DosError remove(const DosPath& path) override;
  DosError rename(const DosPath& from, const DosPath& to) override;
  DosError attributes(const DosPath& path, uint8_t& out) override;
  DosError setAttributes(const DosPath& path, uint8_t attributes) override;
  DosError checkDirectory(const DosPath& path) override;
  DosError list(const DosPath& directory, std::string_view pattern, std::vector<DosEntry>& out) override;
  DosError makeDirectory(const DosPath& path) override;
  DosError removeDirectory(const DosPath& path) override;
  DosError freeSpace(DosSpace& out) override;
  const std::string& denial() const override { return inner_->denial(); }
  DosError commitRun() override;
  DosError undoRun() override;

 private:
  using Key = std::vector<std::string>;

  void noteBefore(const DosPath& path);
  // The new state of every path noted, as the medium holds it now.
  std::map<Key, PathState> readAfter();
  // The path's contents are new: made by the run, or moved there by a rename.
  void noteMoved(const DosPath& to, std::optional<DosPath> from);
  std::unique_ptr<OpenFile> noting(std::unique_ptr<OpenFile> file);
  Change::Action actionOf(const Change& change, const std::optional<DosPath>* origin) const;

  std::unique_ptr<FileSystem> inner_;
  std::map<Key, PathState> before_;
  std::optional<std::map<Key, PathState>> after_;  // once the run has ended
  // Where a path's contents were when the run began: absent while they are
  // the path's own, none when the run made them.
  std::map<Key, std::optional<DosPath>> origin_;
};

}  // namespace hv::machine
