// A DOS drive of the machine: its letter, what kind of device it is, its
// media (a diskette drive may hold several, one at a time), the file system
// of each and the drive's state.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "machine/fs/file_system.h"

namespace hv::machine {

// A medium as the host options name it: a host directory, or a disk image
// (a regular file or block device) with ",partition=N" after it or not.
// False when what follows the last ",partition=" is no partition number.
bool SplitMediumName(const std::string& medium, std::string& path, unsigned& partition);

// The file system of a medium as the host options name it: a host
// directory, or the FAT volume of a disk image. Null when it cannot be used,
// with the reason in error.
std::unique_ptr<FileSystem> MapMedium(const std::string& medium, const MediumUse& use, MapError& error);

class Drive {
 public:
  enum class Kind { kLocal, kRemote };

  Drive(char letter, Kind kind, std::vector<std::string> media);

  char letter() const { return letter_; }
  bool remote() const { return kind_ == Kind::kRemote; }
  // What the medium in the drive is, as the host options named it (a drive
  // has one unless made empty to be given a file system of its own).
  const std::string& medium() const { return media_[current_].name; }
  size_t mediumCount() const { return media_.size(); }
  // The name of each medium, in the order they go in (index < mediumCount()).
  const std::string& mediumName(size_t index) const { return media_[index].name; }
  size_t mediumIndex() const { return current_; }
  // Puts the next medium in, after the last the first again.
  void swapMedium() {
    if (!media_.empty()) current_ = (current_ + 1) % media_.size();
  }
  void addMedium(std::string medium);
  // A medium whose file system is already made (tests use one in memory).
  void addMedium(std::string name, std::unique_ptr<FileSystem> fileSystem);
  // The file system of the medium in the drive, mapped on first use; null
  // when it cannot be, with the reason in error.
  FileSystem* fileSystem(std::string& error);
  // Maps every medium of the drive now; false with the reason in error.
  bool mapMedia(MapError& error);
  // The file systems of the media mapped so far, for the end of the run.
  std::vector<FileSystem*> mappedMedia() const;

  bool notReady = false;        // no medium: every access is a critical error
  bool writeProtected = false;  // every write is a critical error
  bool directAccessForbidden = false;  // like a substituted or network drive: no sector access
  std::string currentDirectory = "\\";  // the drive's current directory, DOS form
  // A line for the host's stderr about a medium of the drive; the drive
  // names itself first.
  std::function<void(const std::string& line)> note;

 private:
  struct Medium {
    std::string name;
    std::unique_ptr<FileSystem> fileSystem;  // null until first used
  };

  MediumUse use();

  char letter_;
  Kind kind_;
  std::vector<Medium> media_;
  size_t current_ = 0;
};

}  // namespace hv::machine
