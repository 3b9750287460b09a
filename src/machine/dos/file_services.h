// The machine DOS's file functions (INT 21h) over host-directory drives:
// register adapters, the system file table with DOS handle numbers, the
// disk transfer area and directory searches.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dosapi/pc.h"
#include "machine/dos/dos.h"
#include "machine/dos/host_directory.h"

namespace hv::machine {

class FileServices {
 public:
  // Handles 0-4 are the standard devices; files get 5 and up.
  static constexpr uint16_t kFirstFileHandle = 5;
  static constexpr size_t kFileHandles = 20;

  // Registers 3Bh-43h, 47h, 4Eh, 4Fh, 56h, 57h, 5Ah, 5Bh with dos.
  explicit FileServices(Dos& dos);
  FileServices(const FileServices&) = delete;
  FileServices& operator=(const FileServices&) = delete;

  // Maps the medium in every drive now, which removes stale temporaries.
  void mapDrives();
  // The host directory of the drive's current medium, mapped on first use;
  // null when it cannot be opened.
  HostDirectory* directoryOf(const Drive& drive);
  // The whole file named by the DOS path at path, as Load Overlay reads it:
  // after the medium check, without a handle of the program's. A medium
  // check answered with Ignore reads nothing. A file larger than memory is
  // refused with kInsufficientMemory.
  DosError readWholeFile(FarPtr path, std::vector<uint8_t>& bytes);

 private:
  struct OpenFile {
    char drive = 0;
    HostDirectory* directory = nullptr;
    std::unique_ptr<HostFile> file;
  };
  struct Target {
    Drive* drive = nullptr;
    HostDirectory* directory = nullptr;
    DosPath path;
  };

  DosError resolve(uint16_t seg, uint16_t off, bool wildcardLast, Target& target);
  // False when the medium check ends the call; result then says how.
  bool mediumReady(char driveLetter, bool forWrite, Regs& regs, DosError& result);
  DosError traced(const Target& target, DosError error);
  std::optional<uint16_t> freeHandle() const;
  OpenFile* fileOf(uint16_t handle);
  bool reserved(const HostDirectory* directory, const DosPath& path) const;
  uint16_t adopt(const Target& target, std::unique_ptr<HostFile> file);

  DosError create(Regs& regs, bool exclusive);
  DosError open(Regs& regs);
  DosError close(Regs& regs);
  DosError read(Regs& regs);
  DosError write(Regs& regs);
  DosError remove(Regs& regs);
  DosError seek(Regs& regs);
  DosError attributes(Regs& regs);
  DosError findFirst(Regs& regs);
  DosError findNext(Regs& regs);
  DosError rename(Regs& regs);
  DosError fileStamp(Regs& regs);
  DosError createUnique(Regs& regs);
  DosError changeDirectory(Regs& regs);
  DosError currentDirectory(Regs& regs);

  Dos& dos_;
  std::array<OpenFile, kFileHandles> files_;
  std::map<std::string, std::unique_ptr<HostDirectory>> directories_;  // by host root
  std::vector<std::string> searchedDirectories_;  // "L:\PATH", by FindData::directoryId
};

}  // namespace hv::machine
