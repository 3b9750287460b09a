// A DOS drive of the machine: its letter, what kind of device it is, its
// media (a diskette drive may hold several, one at a time), the file system
// of each and the drive's state.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "machine/fs/file_system.h"

namespace hv::machine {

// The file system of a medium as the host options name it: today a host
// directory. writable: the run may change the medium.
MediumMapping MapMedium(const std::string& medium, bool writable);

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
  size_t mediumIndex() const { return current_; }
  // Puts the next medium in, after the last the first again.
  void swapMedium() {
    if (!media_.empty()) current_ = (current_ + 1) % media_.size();
  }
  void addMedium(std::string medium);
  // A medium whose file system is already made (tests use one in memory).
  void addMedium(std::string name, std::unique_ptr<FileSystem> fileSystem);
  // The drive and its medium as the host's messages name them: "drive C: (DIR)".
  std::string named() const;
  // Maps the medium in the drive unless it is mapped: for the run to change
  // it, unless the drive is write-protected. message says what became of it
  // when there is something to say (why it is not mapped, or what the
  // mapping did first), naming the drive and the medium.
  MediumMapping::Status map(std::string& message);
  // The file system of the medium in the drive; null until it is mapped.
  FileSystem* fileSystem() const;
  // Ends the run on each medium mapped: commit keeps the run's changes, else
  // they are undone, as they are on a medium that cannot commit. A line for
  // each medium whose run did not end as asked goes to problems; false then.
  bool endRun(bool commit, std::vector<std::string>& problems);

  bool notReady = false;        // no medium: every access is a critical error
  // Every write is a critical error. Set before the medium is mapped: the
  // mapping locks it for the run to change it or not.
  bool writeProtected = false;
  bool directAccessForbidden = false;  // like a substituted or network drive: no sector access
  std::string currentDirectory = "\\";  // the drive's current directory, DOS form

 private:
  struct Medium {
    std::string name;
    std::unique_ptr<FileSystem> fileSystem;  // null until first used
  };

  char letter_;
  Kind kind_;
  std::vector<Medium> media_;
  size_t current_ = 0;
};

}  // namespace hv::machine
