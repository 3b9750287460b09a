// The run lock: for the whole run, each medium the machine maps is locked
// against other runs, so two runs never interleave their changes on it. A
// directory is locked with flock on the directory itself (no lock file); an
// image (regular file or block device) with an open-file-description lock over
// the whole file, the kind running virtual machines take on their images.
// Locks are per process and per medium (device and inode): one directory
// mapped as two drives, or one image as a BIOS disk and a drive, is locked
// once, in the stronger of the modes asked for.
#pragma once

#include <string>

namespace hv::machine {

class RunLock {
 public:
  // Exclusive where the run may change the medium, shared where it cannot.
  enum class Mode { kShared, kExclusive };
  enum class Status {
    kLocked,  // held until the process ends
    kInUse,   // another process holds it in a mode that excludes ours
    kFailed,  // the medium cannot be locked; error says why
  };

  // Locks the medium fd is open on without waiting. The lock rides on fd's
  // open file description (the lock keeps a duplicate), so an exclusive lock
  // on an image needs fd open for writing. Asking again for a medium already
  // locked is nothing for the same or a weaker mode, and an upgrade from
  // shared to exclusive otherwise.
  static Status Acquire(int fd, Mode mode, std::string& error);

  // Drops every lock of this process. For tests: a run keeps its locks until
  // it exits.
  static void ReleaseAll();
};

}  // namespace hv::machine
