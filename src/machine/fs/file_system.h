// The file system of a drive's medium, in DOS terms: what the DOS file
// services ask of a host directory, a FAT volume or any other medium. Paths
// come canonical (MakeDosPath); every call answers with a DOS error code.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "machine/dos/dos_error.h"
#include "machine/fs/dos_entry.h"
#include "machine/fs/dos_path.h"

namespace hv::machine {

// A file opened or created on a medium.
class OpenFile {
 public:
  virtual ~OpenFile() = default;

  // Reads up to size bytes at the position; done 0 at the end.
  virtual DosError read(uint8_t* data, uint32_t size, uint32_t& done) = 0;
  virtual DosError write(const uint8_t* data, uint32_t size, uint32_t& done) = 0;
  // A write of no bytes: the file ends at the current position.
  virtual DosError truncateHere() = 0;
  // origin 0 start, 1 current, 2 end; positions wrap at 2^32 as in DOS.
  virtual DosError seek(uint8_t origin, int32_t offset, uint32_t& position) = 0;
  virtual DosError stamp(DosStamp& out) const = 0;
  // The stamp the file keeps when closed, even after later writes.
  virtual DosError setStamp(DosStamp stamp) = 0;
  // Puts everything written on the medium; a created file then takes its
  // name. The file is closed even when this fails, and a created file that
  // cannot take its name is gone.
  virtual DosError close() = 0;

  virtual const DosPath& path() const = 0;
  // Created and not yet closed: its name is reserved, not yet on the medium.
  virtual bool pending() const = 0;
  virtual bool readable() const = 0;
  virtual bool writable() const = 0;
};

// A medium's size as DOS counts it (36h): clusters of sectors.
struct DosSpace {
  uint16_t sectorsPerCluster = 0;
  uint16_t bytesPerSector = 0;
  uint16_t freeClusters = 0;
  uint16_t totalClusters = 0;
};

// How the machine maps a medium. A write-protected medium is never written
// and is locked shared, so that other runs may read it too; a diskette drive
// takes only diskettes; note puts a line on the host's stderr (a run that
// died undone, a journal that cannot be kept). A read-only run (a preview,
// whose changes a layer above keeps) writes nothing to the medium either:
// locked shared, no journal, nothing an earlier run left cleared or undone.
struct MediumUse {
  bool writeProtected = false;
  bool readOnlyRun = false;
  bool diskette = false;
  std::function<void(const std::string& line)> note;
};

// Why a medium could not be mapped.
struct MapError {
  bool inUse = false;  // another run, or a virtual machine, holds it
  bool interrupted = false;  // a read-only run found a run that did not end
  std::string text;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  enum class Access { kRead = 0, kWrite = 1, kReadWrite = 2 };
  // Opens an existing file; a directory, a device name or a read-only file
  // opened for writing is refused.
  virtual DosError open(const DosPath& path, Access access, std::unique_ptr<OpenFile>& file) = 0;
  // Creates a file, or empties an existing one unless it is read-only,
  // hidden or system.
  virtual DosError create(const DosPath& path, uint8_t attributes, std::unique_ptr<OpenFile>& file) = 0;
  // Creates a file that must not exist: 80 when the name is taken, also when
  // it is taken by the time the file is closed.
  virtual DosError createNew(const DosPath& path, uint8_t attributes, std::unique_ptr<OpenFile>& file) = 0;
  // Creates a file with a name made up in directory; inUse says which names
  // are taken by files not yet on the medium.
  virtual DosError createUnique(const DosPath& directory, uint8_t attributes,
                                const std::function<bool(const DosPath&)>& inUse,
                                std::unique_ptr<OpenFile>& file) = 0;
  virtual DosError remove(const DosPath& path) = 0;
  // Renames a file or directory within the medium; never replaces an entry.
  virtual DosError rename(const DosPath& from, const DosPath& to) = 0;
  virtual DosError attributes(const DosPath& path, uint8_t& out) = 0;
  virtual DosError setAttributes(const DosPath& path, uint8_t attributes) = 0;
  // kNone for an existing directory, 3 when there is none.
  virtual DosError checkDirectory(const DosPath& path) = 0;
  // The entries of a directory matching pattern, in the medium's order: a
  // FAT volume's directory order, with a subdirectory's "." and "..", as DOS
  // finds them; name order where the medium has none of its own.
  virtual DosError list(const DosPath& directory, std::string_view pattern, std::vector<DosEntry>& out) = 0;
  virtual DosError makeDirectory(const DosPath& path) = 0;
  // Removes an empty directory.
  virtual DosError removeDirectory(const DosPath& path) = 0;
  virtual DosError freeSpace(DosSpace& out) = 0;

  // Why the last refused access was refused ("" when none), for the trace.
  virtual const std::string& denial() const = 0;

  // How a run ends on the medium. commitRun: the program ended as it meant
  // to, so the run's changes stay and nothing of its own bookkeeping is left.
  // undoRun: it ended any other way, so every change of the run is taken
  // back. A medium that keeps no journal has nothing to do either way.
  // On failure denial() says why.
  virtual DosError commitRun() { return DosError::kNone; }
  virtual DosError undoRun() { return DosError::kNone; }
};

}  // namespace hv::machine
