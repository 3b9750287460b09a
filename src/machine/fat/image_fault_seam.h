// Faults a test can plant in the writes to disk images and their journals,
// where a volume can tear: the process killed before its Nth write, or the
// power cut at its Nth sync. A power cut drops every write, every creation
// and every removal that the last completed sync of its file (or, for a
// name, of its directory) did not make durable, then kills the process; so
// the order of the syncs alone decides what a run leaves. A cut can keep
// one of the writes made since the sync before it, as a disk that writes in
// its own order may have done. A power cut one past the last sync comes
// after the run has ended. Counts the writes and syncs of the run.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "machine/fs/unique_fd.h"

namespace hv::machine {

struct ImageFault {
  enum class Kind {
    kKill,      // SIGKILL before the Nth write
    kPowerCut,  // at the Nth sync: what no sync made durable is lost, then SIGKILL;
                // one past the last sync: lost once the run has ended
  };
  uint64_t at = 0;  // 1 for the first write (or sync) of the run
  Kind kind = Kind::kKill;
  // A power cut that keeps the keep-th write made since the sync before
  // the cut (1 for the first), dropping the others; 0 keeps none.
  uint64_t keep = 0;
};

// "N:kill", "N:power-cut" or "N:power-cut:K".
std::optional<ImageFault> ParseImageFault(std::string_view text, std::string& error);

class ImageFaultSeam {
 public:
  // The seam of the process, which every image writer goes through.
  static ImageFaultSeam& Get();

  void plant(const ImageFault& fault);
  uint64_t writes() const { return writes_; }
  uint64_t syncs() const { return syncs_; }
  // The writes made before each sync since the one before it, then those
  // made since the last: how many a power cut at each point can keep.
  // Counted once asked for (a long process syncs without end).
  void countWritesBetweenSyncs() { countingBetween_ = true; }
  std::vector<uint64_t> writesBetweenSyncs() const;

  // The writers' side. Before each write to an image or a journal (fd, the
  // file's offset, the size); after a journal is created and before one is
  // removed (directory fd and name).
  void beforeWrite(int fd, uint64_t offset, const void* data, size_t size);
  void created(int directory, const std::string& name);
  void removing(int directory, const std::string& name);
  // fdatasync of an image or journal, fsync of a journal's directory: 0 or
  // the errno.
  int syncData(int fd);
  int syncDirectory(int directory);

  // The run has ended on every image: a power cut planted one past its last
  // sync comes now, and the process goes on, so that a test sees whether
  // what the run said it did outlasts the cut.
  void runEnded();

  // Puts every file and name seen since a power cut was planted back as its
  // last completed sync left it, then makes the write numbered survivor
  // (counted over the run from 1; 0 for none) again. The power cut does
  // this, then kills.
  void dropUnsynced(uint64_t survivor = 0);

 private:
  using Key = std::pair<dev_t, ino_t>;
  // A write since its file's last sync: the bytes it replaced and its own.
  struct OldBytes {
    uint64_t number;
    uint64_t offset;
    std::string bytes;
    std::string written;
  };
  // A file written since the cut was planted: a descriptor of its own
  // (which outlives a removal), its size at its last sync, and the old
  // bytes of each write since.
  struct File {
    UniqueFd fd;
    uint64_t syncedSize = 0;
    std::vector<OldBytes> olds;
  };
  // A creation or removal of a name that its directory's sync has not made
  // durable yet.
  struct NameChange {
    Key directory;
    std::string name;
    bool created;
    Key file;  // a removed name's file
  };

  bool tracking() const { return cutAt_ != 0; }
  void beforeSync();
  void afterSync(int fd);
  File* track(int fd);
  // The directory's key, with a descriptor of the seam's own kept for it.
  Key trackDirectory(int directory);

  uint64_t writes_ = 0, syncs_ = 0;
  uint64_t killAt_ = 0, cutAt_ = 0, keep_ = 0;
  uint64_t writesAtLastSync_ = 0;
  bool countingBetween_ = false;
  std::vector<uint64_t> writesBeforeSyncs_;
  std::map<Key, File> files_;
  std::map<Key, UniqueFd> directories_;
  // Creations and removals of names, in order, that no sync of their
  // directory has made durable yet.
  std::vector<NameChange> names_;
};

}  // namespace hv::machine
