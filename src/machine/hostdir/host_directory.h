// A drive's medium that is a directory on the host: 8.3 names matched
// case-insensitively against host names, attributes in an extended attribute,
// and files that take their DOS name only when closed complete. Every access
// stays beneath the directory and follows no symlink; only regular files and
// directories are there for DOS. The directory is locked for the run, and
// every change is recorded in its run journal before it is made.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "machine/fs/file_system.h"
#include "machine/fs/unique_fd.h"

namespace hv::machine {

class HostDirectory;
struct SharedJournal;

// A file opened or created through a host directory. A created file is a
// temporary beside its name until closed. An existing file becomes the run's
// own before its first change: its old self is kept by the journal, and a
// file that is one of several hard links gets a copy of its own under its
// name, so that the other names keep the old file.
class HostFile final : public OpenFile {
 public:
  ~HostFile() override;
  HostFile(const HostFile&) = delete;
  HostFile& operator=(const HostFile&) = delete;

  DosError read(uint8_t* data, uint32_t size, uint32_t& done) override;
  DosError write(const uint8_t* data, uint32_t size, uint32_t& done) override;
  DosError truncateHere() override;
  DosError seek(uint8_t origin, int32_t offset, uint32_t& position) override;
  DosError stamp(DosStamp& out) const override;
  DosError setStamp(DosStamp stamp) override;
  DosError close() override;

  const DosPath& path() const override { return path_; }
  bool pending() const override { return !tempName_.empty(); }
  bool readable() const override { return readable_; }
  bool writable() const override { return writable_; }

 private:
  friend class HostDirectory;
  HostFile() = default;
  DosError publish();
  // Before the first change to an existing file.
  DosError own();
  std::string hostPath(const std::string& name) const;

  int fd_ = -1;
  int dirFd_ = -1;
  DosPath path_;
  std::shared_ptr<SharedJournal> journal_;  // null on a medium the run may not change
  std::string dirPath_;   // the host path of its directory, from the root
  std::string hostName_;  // the name the file has or will take on the host
  std::string tempName_;  // while created and not closed
  bool exclusive_ = false;  // a new name: never replaces a file that took it meanwhile
  bool readable_ = false, writable_ = false;
  bool owned_ = false;  // made by the run, or made its own
  bool written_ = false;
  bool stampSet_ = false;
  DosStamp stamp_;
};

class HostDirectory final : public FileSystem {
 public:
  // Maps the host directory root: locks it for the run (shared when the use
  // is write-protected, so that other runs may read it too), and undoes what
  // a run that did not end left in its journal, with a note; a read-only run
  // refuses such a directory instead (error.interrupted), as it may hold half
  // of that run's changes. A directory the run may change then loses the
  // temporaries of runs that died, each directory as it is first read; one it
  // may not refuses every change as write-protected. Nothing on failure, with
  // the reason in error. A host name DOS cannot use (names that fold
  // together, a symlink, a FIFO or device, an entry the process may not
  // open) is said through use.note when DOS first meets it, once a run.
  static std::unique_ptr<HostDirectory> Map(const std::string& root, const MediumUse& use, MapError& error);
  ~HostDirectory() override;
  HostDirectory(const HostDirectory&) = delete;
  HostDirectory& operator=(const HostDirectory&) = delete;
  // Tests turn openat2 off to walk as on a kernel without it.
  static void UseOpenat2(bool on);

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
  // The host file system as the largest volume DOS knows.
  DosError freeSpace(DosSpace& out) override;

  const std::string& denial() const override { return denial_; }
  DosError commitRun() override;
  DosError undoRun() override;

  // The host name prefix of files not yet closed; no 8.3 name starts so.
  static constexpr std::string_view kTempPrefix = ".hvtmp-";

 private:
  struct Found;
  // A directory of the medium, open, with its host path from the root.
  struct Place {
    UniqueFd fd;
    std::string path;
  };
  using Key = std::pair<dev_t, ino_t>;

  // journal: null for a medium the run may not change.
  HostDirectory(int rootFd, std::string name, std::shared_ptr<SharedJournal> journal,
                std::function<void(const std::string&)> note)
      : rootFd_(rootFd), name_(std::move(name)), journal_(std::move(journal)), note_(std::move(note)) {}
  DosError mayChange() const { return journal_ ? DosError::kNone : DosError::kWriteProtect; }
  DosError openDirectory(const std::vector<std::string>& parts, size_t count, Place& place);
  DosError openParent(const DosPath& path, Place& place);
  // For a name to be made (forNewName), a name taken by something DOS
  // cannot see is refused; otherwise it is not there. dirPath is dirFd's
  // host path from the root.
  DosError find(int dirFd, const std::string& dirPath, const std::string& dosName, Found& found,
                bool forNewName = false);
  // Finds an existing entry: its parent directory open as parent, and the
  // entry. A DOS device name is refused with deviceError.
  DosError findExisting(const DosPath& path, DosError deviceError, Place& parent, Found& found);
  // Opens an existing entry for its metadata (attributes), as probeFd.
  DosError openEntry(const DosPath& path, Place& parent, Found& found, UniqueFd& probe);
  // The entries of a directory, or only those of one DOS name.
  DosError scan(int dirFd, const std::string& dirPath, std::vector<Found>& entries,
                const std::string* only = nullptr);
  // Says on the host's stderr why DOS cannot use a host name, once a run.
  void tell(const std::string& problem);
  // The error of an entry the host would not open (errno): a refusal by
  // its permissions is told, as the reason DOS cannot use it.
  DosError refusedByHost(const std::string& dirPath, const Found& found);
  void removeStaleTemporaries(int dirFd);
  // Creates path, or (exclusive) fails with 80 when the name exists.
  DosError createFile(const DosPath& path, uint8_t attributes, bool exclusive, std::unique_ptr<OpenFile>& file);
  // The temporary of a file that takes hostName when closed: in place of
  // existing, or (exclusive) only while the name stays free.
  DosError openCreated(const Place& dir, const DosPath& path, const std::string& hostName, uint8_t attributes,
                       const Found* existing, bool exclusive, std::unique_ptr<OpenFile>& file);
  // Gives a new file its permission bits and owner.
  void setOwnership(int fd, int dirFd, const std::string& dosName, const Found* existing) const;
  // A name whose file the run moved away (renamed or removed).
  void noteDeparted(int dirFd, const std::string& dosName, const struct stat& st);
  const struct stat* departed(int dirFd, const std::string& dosName) const;

  int rootFd_;
  std::string name_;  // "directory ROOT", for the host's messages
  std::shared_ptr<SharedJournal> journal_;
  std::string denial_;
  std::function<void(const std::string&)> note_;
  std::set<std::string> told_;  // the problems said on stderr so far
  std::set<Key> cleaned_;
  // By directory and DOS name: the file that had the name until the run
  // moved it away. A new file under the name takes its owner and read bits.
  std::map<std::pair<Key, std::string>, struct stat> departed_;
};

}  // namespace hv::machine
