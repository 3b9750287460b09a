// A drive's medium that is a directory on the host: 8.3 names matched
// case-insensitively against host names, attributes in an extended attribute,
// and files that take their DOS name only when closed complete. Every access
// stays beneath the directory and follows no symlink.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "machine/fs/file_system.h"

namespace hv::machine {

class HostDirectory;

// A file opened or created through a host directory. A created file is a
// temporary beside its name until closed.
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

  int fd_ = -1;
  int dirFd_ = -1;
  DosPath path_;
  std::string hostName_;  // the name the file has or will take on the host
  std::string tempName_;  // while created and not closed
  bool exclusive_ = false;  // a new name: never replaces a file that took it meanwhile
  bool readable_ = false, writable_ = false;
  bool written_ = false;
  bool stampSet_ = false;
  DosStamp stamp_;
};

class HostDirectory final : public FileSystem {
 public:
  // Maps the host directory root; removes temporaries that a killed run left
  // beneath it in its top directory (others go as their directory is first
  // read), unless the run is read-only. Nothing on failure, with the reason
  // in error.
  static std::unique_ptr<HostDirectory> Map(const std::string& root, std::string& error, bool readOnlyRun = false);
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
  // A read-only mapping found the journal of a run that did not end: the
  // directory may hold half of that run's changes.
  bool interruptedRun() const { return interrupted_; }

  // The host name prefix of files not yet closed; no 8.3 name starts so.
  static constexpr std::string_view kTempPrefix = ".hvtmp-";

 private:
  struct Found;
  explicit HostDirectory(int rootFd) : rootFd_(rootFd) {}
  DosError openDirectory(const std::vector<std::string>& parts, size_t count, int& fd);
  DosError openParent(const DosPath& path, int& fd);
  DosError find(int dirFd, const std::string& dosName, Found& found);
  // Finds an existing entry: its parent directory open as parentFd, and the
  // entry. A DOS device name is refused with deviceError.
  DosError findExisting(const DosPath& path, DosError deviceError, int& parentFd, Found& found);
  // Opens an existing entry for its metadata (attributes), as probeFd.
  DosError openEntry(const DosPath& path, Found& found, int& probeFd);
  // The visible entries of a directory, or only those of one DOS name.
  DosError scan(int dirFd, std::vector<Found>& entries, const std::string* only = nullptr);
  void removeStaleTemporaries(int dirFd);
  // Creates path, or (exclusive) fails with 80 when the name exists.
  DosError createFile(const DosPath& path, uint8_t attributes, bool exclusive, std::unique_ptr<OpenFile>& file);
  // The temporary of a file that takes hostName when closed: in place of
  // existing, or (exclusive) only while the name stays free.
  DosError openCreated(int dirFd, const DosPath& path, const std::string& hostName, uint8_t attributes,
                       const Found* existing, bool exclusive, std::unique_ptr<OpenFile>& file);

  int rootFd_;
  bool cleanUp_ = true;       // of what killed runs left
  bool interrupted_ = false;  // a read-only mapping found a run journal
  std::string denial_;
  std::set<std::pair<dev_t, ino_t>> cleaned_;
};

}  // namespace hv::machine
