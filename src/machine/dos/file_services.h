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

  // Maps the medium in every drive that has one, before the program starts:
  // each is locked for the run and undoes what an interrupted run left on it
  // (a note says so). A medium that another run holds ends the run with exit
  // 75, one that cannot be used with 66 (MachineStop).
  void mapDrives();
  // Ends the run on every medium mapped: commit keeps the run's changes,
  // else they are undone. Files still open are dropped first, as at a crash.
  // A line for each medium whose run did not end as asked goes to problems;
  // false then.
  bool endRun(bool commit, std::vector<std::string>& problems);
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

  // Target's drive and path; its file system when it is mapped.
  DosError resolve(uint16_t seg, uint16_t off, bool wildcardLast, Target& target);
  // False when the medium check ends the call; result then says how.
  bool mediumReady(char driveLetter, bool forWrite, Regs& regs, DosError& result);
  // The same for a target, whose file system is then mapped.
  bool mediumReady(Target& target, bool forWrite, Regs& regs, DosError& result);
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
