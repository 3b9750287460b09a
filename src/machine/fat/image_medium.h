// A drive's medium that is a FAT volume in a disk image: a diskette image, or
// a partition of a hard-disk image (raw or fixed VHD). For the whole run the
// image is locked (exclusive when the run may write it), and the run journal
// beside it keeps the old contents of every byte the run overwrites, so the
// volume's own syncs are not needed while it does: the image is synced once,
// before the journal goes. The run ends by finishing the volume (FSInfo,
// clean-shutdown flag) and dropping the journal, or by writing the old
// contents back; a run that died is undone when the image is next mapped.
// Where no journal can be kept, the volume's order of writes and syncs is
// what keeps it sound. FAT copies found to differ end the run on the volume:
// what it changed is undone and every later call fails.
#pragma once

#include <sys/types.h>

#include <memory>
#include <set>
#include <string>
#include <tuple>

#include "machine/fat/fat_volume.h"
#include "machine/fat/image_journal.h"
#include "machine/fs/file_system.h"
#include "machine/fs/unique_fd.h"

namespace hv::machine {

class ImageMedium final : public FileSystem, private ImageIoHook {
 public:
  // Maps the FAT volume of the image at path: partition 1-4 a primary
  // partition, 5 on a logical drive, 0 the first FAT partition or a volume
  // that fills the image. Null with the reason in error; the image is then
  // as it was, unless a journal left by a run that died was undone.
  static std::unique_ptr<ImageMedium> Map(const std::string& path, unsigned partition, const MediumUse& use,
                                          MapError& error);
  ~ImageMedium() override;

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
  DosError freeSpace(DosSpace& out) override;
  const std::string& denial() const override { return ended_ ? denial_ : volume_->denial(); }

  DosError commitRun() override;
  DosError undoRun() override;

  // What messages call it: "image PATH" or "image PATH partition N".
  const std::string& name() const { return name_; }
  FatVolume& volume() { return *volume_; }
  const ImageJournal& journal() const { return *journal_; }

 private:
  ImageMedium(std::string name, UniqueFd fd, std::unique_ptr<ImageJournal> journal,
              std::function<void(const std::string&)> note)
      : name_(std::move(name)), fd_(std::move(fd)), journal_(std::move(journal)), note_(std::move(note)) {}

  // A volume of the run: an image (device and inode) and where in it.
  using VolumeKey = std::tuple<dev_t, ino_t, uint64_t>;
  // Every volume mapped: one volume is never two drives' at once.
  static std::set<VolumeKey>& Mapped();
  static bool UndoDeadRun(const std::string& canonical, const std::string& name, const MediumUse& use, bool writable,
                          unsigned partition, UniqueFd& fd, std::unique_ptr<ImageJournal>& journal, MapError& error);

  bool beforeWrite(ImageIo& io, uint64_t fileOffset, const uint8_t* data, size_t size) override;
  // While the journal keeps the run's writes, the volume's syncs are not
  // needed: the journal undoes whatever reached the image, in any order,
  // and the run's end syncs the image once before it commits.
  bool syncNeeded(ImageIo&) override { return !journal_->started(); }
  void afterSync(ImageIo&) override {}
  // Runs a call on the volume unless the run has ended on it; FAT copies
  // found to differ by the call end it.
  template <typename Call>
  DosError guarded(Call call);
  bool damaged();
  // Ends the run on the volume with its changes undone; why in denial().
  DosError endUndone(std::string why);
  void note(const std::string& line);

  std::string name_;
  UniqueFd fd_;
  std::unique_ptr<ImageJournal> journal_;
  std::function<void(const std::string&)> note_;
  std::unique_ptr<FatVolume> volume_;
  bool writable_ = false;
  bool ended_ = false;  // committed, undone or damaged: nothing more is written
  bool wrote_ = false;  // the run has written to the image
  bool noJournalSaid_ = false;
  VolumeKey key_{};
  std::string denial_;
};

// The partition of a disk image that a PC booting it calls C:: its first FAT
// partition, primary entries first. 0 when it has none, or when it is no
// partitioned disk hvprep can read.
unsigned FirstDosPartition(const std::string& path);

}  // namespace hv::machine
