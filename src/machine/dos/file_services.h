// The machine DOS's file functions (INT 21h) over the file systems of the
// drives' media: register adapters, the system file table with DOS handle
// numbers, the disk transfer area and directory searches.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dosapi/pc.h"
#include "machine/dos/dos.h"
#include "machine/fs/file_system.h"

namespace hv::machine {

class FileServices {
 public:
  // Handles 0-4 are the standard devices; files get 5 and up.
  static constexpr uint16_t kFirstFileHandle = 5;
  static constexpr size_t kFileHandles = 20;

  // Registers 36h, 39h-43h, 4400h, 47h, 4Eh, 4Fh, 56h, 57h, 5Ah, 5Bh and
  // Load Overlay's file reading with dos.
  explicit FileServices(Dos& dos);
  FileServices(const FileServices&) = delete;
  FileServices& operator=(const FileServices&) = delete;

  // Maps the medium in every drive now, which lets each clean up after an
  // earlier run (a host directory removes stale temporaries).
  void mapDrives();
  // Ends the run on every medium mapped. commit: the program ended as it
  // meant to, so its open files are closed as DOS closes them at its exit
  // and each medium keeps the run's changes; otherwise open files are
  // dropped and each medium takes the run's changes back. What went wrong,
  // a line a medium ("drive C: ..."), empty when nothing did.
  std::vector<std::string> endRun(bool commit);
  // The whole file named by the DOS path at path, as Load Overlay reads it:
  // after the medium check, without a handle of the program's. A medium
  // check answered with Ignore reads nothing. A file larger than memory is
  // refused with kInsufficientMemory.
  DosError readWholeFile(FarPtr path, std::vector<uint8_t>& bytes);

 private:
  // An entry of the system file table.
  struct SystemFile {
    char drive = 0;
    FileSystem* fileSystem = nullptr;
    std::unique_ptr<OpenFile> file;
    bool written = false;  // through this handle, since it was opened
  };
  struct Target {
    Drive* drive = nullptr;
    FileSystem* fileSystem = nullptr;
    DosPath path;
  };

  // The file system of the drive's current medium, mapped on first use;
  // null when it cannot be.
  FileSystem* fileSystemOf(Drive& drive);
  DosError resolve(uint16_t seg, uint16_t off, bool wildcardLast, Target& target);
  // False when the medium check ends the call; result then says how.
  bool mediumReady(char driveLetter, bool forWrite, Regs& regs, DosError& result);
  DosError traced(const Target& target, DosError error);
  std::optional<uint16_t> freeHandle() const;
  SystemFile* fileOf(uint16_t handle);
  // A name that a created file takes when closed.
  bool reserved(const FileSystem* fileSystem, const DosPath& path) const;
  uint16_t adopt(const Target& target, std::unique_ptr<OpenFile> file);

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
  DosError makeDirectory(Regs& regs);
  DosError removeDirectory(Regs& regs);
  DosError freeSpace(Regs& regs);
  DosError deviceInformation(Regs& regs);

  Dos& dos_;
  std::array<SystemFile, kFileHandles> files_;
  std::vector<std::string> searchedDirectories_;  // "L:\PATH", by FindData::directoryId
};

}  // namespace hv::machine
