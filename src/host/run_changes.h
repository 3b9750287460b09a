// What a run changes on the drives, for the preview's listing and the
// change report: every medium the machine maps gets a change record over
// it, and in a preview (--dry-run) a copy-on-write layer beneath the record,
// so that nothing reaches the medium.
#pragma once

#include <string>
#include <vector>

#include "host/virtual_pc.h"
#include "machine/dos/drive.h"
#include "machine/fs/change_record.h"

namespace hv::host {

// What a run changed on one medium of a drive.
struct MediumChanges {
  char letter = 0;
  std::string medium;  // as the host options named it
  std::vector<machine::Change> changes;
};

// What the machine was: its drives with their media, its BIOS disks.
struct MachineFacts {
  struct Drive {
    char letter = 0;
    bool network = false, notReady = false, writeProtected = false;
    std::vector<std::string> media;  // as the host options named them, in order
    size_t inDrive = 0;              // which medium is in the drive at the end
  };
  struct Disk {
    unsigned number = 0;
    std::string image;
    machine::DiskGeometry geometry;
  };
  std::vector<Drive> drives;
  std::vector<Disk> disks;
};

class RunChanges {
 public:
  // preview: the run writes nothing; recorded: its changes are wanted.
  RunChanges(bool preview, bool recorded) : preview_(preview), recorded_(preview || recorded) {}

  bool preview() const { return preview_; }
  // What the virtual PC puts over every medium it maps; nothing when no
  // change is wanted.
  machine::MediumLayer layer();
  // Reads what the run changed on every medium of pc, and what pc is;
  // after the run has ended on its media.
  void collect(VirtualPc& pc);
  const std::vector<MediumChanges>& changes() const { return changes_; }
  const MachineFacts& machine() const { return machine_; }
  // Whether the run got as far as collect (the machine was built).
  bool collected() const { return collected_; }

 private:
  struct Recorder {
    char letter;
    std::string medium;
    machine::ChangeRecorder* recorder;  // the drive's
  };

  bool preview_;
  bool recorded_;
  std::vector<Recorder> recorders_;
  std::vector<MediumChanges> changes_;
  MachineFacts machine_;
  bool collected_ = false;
};

}  // namespace hv::host
