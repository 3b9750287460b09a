// The host side of a directory drive, in DOS terms: canonical DOS paths,
// 8.3 names matched case-insensitively against host names, attributes and
// time stamps, and files that take their DOS name only when closed complete.
// Every access stays beneath the drive's directory and follows no symlink.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "machine/dos/dos_error.h"
#include "machine/fs/dos_entry.h"
#include "machine/fs/dos_path.h"

namespace hv::machine {

class HostDirectory;

// A file opened or created through a host directory.
class HostFile {
 public:
  ~HostFile();
  HostFile(const HostFile&) = delete;
  HostFile& operator=(const HostFile&) = delete;

  DosError read(uint8_t* data, uint32_t size, uint32_t& done);
  DosError write(const uint8_t* data, uint32_t size, uint32_t& done);
  // A write of no bytes: the file ends at the current position.
  DosError truncateHere();
  // origin 0 start, 1 current, 2 end; positions wrap at 2^32 as in DOS.
  DosError seek(uint8_t origin, int32_t offset, uint32_t& position);
  DosError stamp(DosStamp& out) const;
  DosError setStamp(DosStamp stamp);
  // Flushes; a created file then takes its name. The file is closed even
  // when this fails.
  DosError close();

  const DosPath& path() const { return path_; }
  // Created and not yet closed: its name is reserved, the host name not yet.
  bool pending() const { return !tempName_.empty(); }
  bool writable() const { return writable_; }
  bool readable() const { return readable_; }

 private:
  friend class HostDirectory;
  HostFile() = default;
  DosError publish();

  int fd_ = -1;
  int dirFd_ = -1;
  DosPath path_;
  std::string hostName_;  // the name the file has or will take on the host
  std::string tempName_;  // while created and not closed
  bool readable_ = false, writable_ = false;
  bool written_ = false;
  bool stampSet_ = false;
  DosStamp stamp_;
};

class HostDirectory {
 public:
  // Maps the host directory root; removes temporaries that a killed run left
  // beneath it in its top directory (others go as their directory is first
  // read). Nothing on failure, with the reason in error.
  static std::unique_ptr<HostDirectory> Map(const std::string& root, std::string& error);
  ~HostDirectory();
  HostDirectory(const HostDirectory&) = delete;
  // Tests turn openat2 off to walk as on a kernel without it.
  static void UseOpenat2(bool on);
  HostDirectory& operator=(const HostDirectory&) = delete;

  enum class Access { kRead = 0, kWrite = 1, kReadWrite = 2 };
  DosError open(const DosPath& path, Access access, std::unique_ptr<HostFile>& file);
  // Creates a file, or empties an existing one unless it is read-only, hidden
  // or system, or (exclusive) fails with 80 when the name exists.
  DosError create(const DosPath& path, uint8_t attributes, bool exclusive, std::unique_ptr<HostFile>& file);
  // Creates a file with a name made up in directory; inUse says which names
  // are taken by files not yet on the host.
  DosError createUnique(const DosPath& directory, uint8_t attributes,
                        const std::function<bool(const DosPath&)>& inUse, std::unique_ptr<HostFile>& file);
  DosError remove(const DosPath& path);
  DosError rename(const DosPath& from, const DosPath& to);
  DosError attributes(const DosPath& path, uint8_t& out);
  DosError setAttributes(const DosPath& path, uint8_t attributes);
  // kNone for an existing directory, else 3.
  DosError checkDirectory(const DosPath& path);
  // The entries of a directory matching pattern, in name order.
  DosError list(const DosPath& directory, std::string_view pattern, std::vector<DosEntry>& out);

  // Why the last refused access was refused ("" when none), for the trace.
  const std::string& denial() const { return denial_; }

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
  DosError openCreated(int dirFd, const DosPath& path, const std::string& hostName, uint8_t attributes,
                       const Found* existing, std::unique_ptr<HostFile>& file);

  int rootFd_;
  std::string denial_;
  std::set<std::pair<dev_t, ino_t>> cleaned_;
};

}  // namespace hv::machine
