// A drive's medium held in memory, for tests that need files on a drive but
// no host directory. It serves DOS as a host directory does: a created file
// takes its name only when closed (and a new one never replaces a file that
// took the name meanwhile), protected files are not emptied or removed,
// writes mark a file for backup and stamp it, and an open file outlives its
// removal.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "machine/dos/dos.h"
#include "machine/fs/file_system.h"

namespace hv::test {

class MemoryFileSystem final : public machine::FileSystem {
 public:
  MemoryFileSystem();

  using DosError = machine::DosError;
  using DosPath = machine::DosPath;
  using OpenFile = machine::OpenFile;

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
  DosError list(const DosPath& directory, std::string_view pattern, std::vector<machine::DosEntry>& out) override;
  DosError makeDirectory(const DosPath& path) override;
  DosError removeDirectory(const DosPath& path) override;
  DosError freeSpace(machine::DosSpace& out) override;
  const std::string& denial() const override { return denial_; }
  // The run's end: what the test told it (kNone unless told otherwise), the
  // reason of a failure in denial(); each call is counted.
  DosError commitRun() override;
  DosError undoRun() override;

  // How the run's end goes on this medium: commit and undo fail with the
  // errors given (kNone: they succeed), for the reason given.
  void failRunEnd(DosError commit, DosError undo, std::string reason);
  int commits() const { return commits_; }
  int undos() const { return undos_; }

  // Behind DOS's back, paths from the root as DOS takes them ("HV\X.BIN" or
  // "hv/x.bin"). put makes the directories on the way.
  void put(const std::string& path, const std::string& bytes, uint8_t attributes = machine::kAttrArchive);
  void makeDirectories(const std::string& path);
  std::optional<std::string> get(const std::string& path) const;
  // Every file, by its path from the root ("HV/HVDRVR.BIN"), with its bytes.
  std::map<std::string, std::string> files() const;
  // What 36h reports of the medium.
  void setSpace(machine::DosSpace space) { space_ = space; }
  // Another program saving a file while DOS reads it: the next directory
  // search that lists the file at path reports it as it is, and right after
  // that search the file holds bytes instead.
  void rewriteAfterSearch(const std::string& path, std::string bytes);

  struct Node;

 private:
  DosError directoryAt(const DosPath& path, size_t count, std::shared_ptr<Node>& directory) const;
  DosError parentOf(const DosPath& path, std::shared_ptr<Node>& parent) const;
  // The entry at path and its parent; a device name is refused with deviceError.
  DosError findExisting(const DosPath& path, DosError deviceError, std::shared_ptr<Node>& parent,
                        std::shared_ptr<Node>& node) const;
  DosError createFile(const DosPath& path, uint8_t attributes, bool exclusive, std::unique_ptr<OpenFile>& file);
  void rewriteIfListed(const DosPath& directory, const std::vector<machine::DosEntry>& listed);

  struct Rewrite {
    DosPath path;
    std::string bytes;
  };

  std::shared_ptr<Node> root_;
  machine::DosSpace space_{8, 512, 2048, 4096};  // a 16 MiB disk, half free
  uint32_t nextUnique_ = 0x4D454D30;
  std::string denial_;  // nothing here is ever refused for a reason of its own, but a run's end
  std::optional<Rewrite> rewrite_;
  DosError commitError_ = DosError::kNone;
  DosError undoError_ = DosError::kNone;
  std::string runEndReason_;
  int commits_ = 0;
  int undos_ = 0;
};

// Gives dos a drive whose one medium is a new file system in memory.
MemoryFileSystem& MountMemoryDrive(machine::Dos& dos, char letter,
                                   machine::Drive::Kind kind = machine::Drive::Kind::kLocal);

}  // namespace hv::test
