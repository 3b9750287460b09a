// A DOS drive of the machine: its letter, what kind of device it is, its
// media (a diskette drive may hold several, one at a time) and their state.
#pragma once

#include <string>
#include <vector>

namespace hv::machine {

class Drive {
 public:
  enum class Kind { kLocal, kRemote };

  Drive(char letter, Kind kind, std::vector<std::string> mediaDirectories)
      : letter_(letter), kind_(kind), media_(std::move(mediaDirectories)) {}

  char letter() const { return letter_; }
  bool remote() const { return kind_ == Kind::kRemote; }
  // The host directory of the medium in the drive.
  const std::string& hostRoot() const { return media_[current_]; }
  size_t mediumCount() const { return media_.size(); }
  size_t mediumIndex() const { return current_; }
  // Puts the next medium in, after the last the first again.
  void swapMedium() { current_ = (current_ + 1) % media_.size(); }
  void addMedium(std::string directory) { media_.push_back(std::move(directory)); }

  bool notReady = false;        // no medium: every access is a critical error
  bool writeProtected = false;  // every write is a critical error
  bool directAccessForbidden = false;  // like a substituted or network drive: no sector access
  std::string currentDirectory = "\\";  // the drive's current directory, DOS form

 private:
  char letter_;
  Kind kind_;
  std::vector<std::string> media_;
  size_t current_ = 0;
};

}  // namespace hv::machine
