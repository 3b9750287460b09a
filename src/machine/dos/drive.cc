/*
 * Maps DOS drives onto host storage: a medium name is split into a path and an optional partition
 * number, then stat decides between a host directory and a disk image. A Drive holds its media
 * unmapped and maps one when its file system is first asked for, or all through mapMedia, wrapping
 * each result in the run's layer when one is set. The MediumUse handed to the mappers carries the
 * drive's protection state and a note callback that prefixes the drive letter.
 */
#include "machine/dos/drive.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "machine/fat/image_medium.h"
#include "machine/hostdir/host_directory.h"

namespace hv::machine {
namespace {

constexpr std::string_view kPartitionSuffix = ",partition=";
constexpr unsigned kLastPartition = 4 + 128;  // the primary entries and as many logical drives as are read

}  // namespace

bool SplitMediumName(const std::string& medium, std::string& path, unsigned& partition) {
  path = medium;
  partition = 0;
  // Only the last occurrence counts. Example: "disk.img,partition=2" gives path "disk.img" and
  // partition 2.
  const size_t at = medium.rfind(kPartitionSuffix);
  if (at == std::string::npos) return true;
  const std::string_view number = std::string_view(medium).substr(at + kPartitionSuffix.size());
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), partition);
  path.resize(at);
  // The whole rest must be a number from 1 to 132 with a non-empty path before it;
  // "x,partition=0", "x,partition=2a" and ",partition=1" are refused.
  return ec == std::errc() && end == number.data() + number.size() && partition >= 1 &&
         partition <= kLastPartition && !path.empty();
}

std::unique_ptr<FileSystem> MapMedium(const std::string& medium, const MediumUse& use, MapError& error) {
  std::string path;
  unsigned partition = 0;
  if (!SplitMediumName(medium, path, partition)) {
    error.text = medium + ": a partition is numbered 1 to " + std::to_string(kLastPartition);
    return nullptr;
  }
  struct stat st;
  const bool found = stat(path.c_str(), &st) == 0;
  if (!found || S_ISDIR(st.st_mode)) {
    // A missing path or a directory cannot take a partition; errno still holds stat's failure
    // here.
    if (partition != 0) {
      error.text = "image " + path + ": " + (found ? "a directory has no partitions" : std::strerror(errno));
      return nullptr;
    }
    // A missing path without a partition goes to HostDirectory::Map as well.
    return HostDirectory::Map(path, use, error);
  }
  // Partition 0 here means none was named.
  return ImageMedium::Map(path, partition, use, error);
}

Drive::Drive(char letter, Kind kind, std::vector<std::string> media) : letter_(letter), kind_(kind) {
  for (auto& medium : media) addMedium(std::move(medium));
}

void Drive::addMedium(std::string medium) { media_.push_back(Medium{std::move(medium), nullptr}); }

void Drive::addMedium(std::string name, std::unique_ptr<FileSystem> fileSystem) {
  media_.push_back(Medium{std::move(name), std::move(fileSystem)});
}

MediumUse Drive::use() {
  MediumUse use;
  // A read-only run write-protects every medium whatever writeProtected says.
  use.writeProtected = writeProtected || readOnlyRun;
  use.readOnlyRun = readOnlyRun;
  use.diskette = letter_ == 'A' || letter_ == 'B';
  // The callback captures this, so the MediumUse must not outlive the drive.
  use.note = [this](const std::string& line) {
    if (note) note(std::string("drive ") + letter_ + ": " + line);
  };
  return use;
}

FileSystem* Drive::fileSystem(std::string& error) {
  if (media_.empty()) {
    error = std::string(1, letter_) + ": no medium";
    return nullptr;
  }
  Medium& medium = media_[current_];
  MapError failure;
  // A failed mapping leaves fileSystem null, so null is returned and the next call tries to map
  // again.
  if (!map(medium, failure)) error = failure.text;
  return medium.fileSystem.get();
}

bool Drive::mapMedia(MapError& error) {
  for (Medium& medium : media_) {
    // Stops at the first failure; media before it stay mapped.
    if (!map(medium, error)) return false;
  }
  return true;
}

// Maps a medium on first use, with the run's layer over it when there is one.
bool Drive::map(Medium& medium, MapError& error) {
  // Mapping only once also keeps the layer from being applied twice.
  if (medium.fileSystem) return true;
  medium.fileSystem = MapMedium(medium.name, use(), error);
  if (medium.fileSystem && layer) medium.fileSystem = layer(letter_, medium.name, std::move(medium.fileSystem));
  return medium.fileSystem != nullptr;
}

std::vector<FileSystem*> Drive::mappedMedia() const {
  std::vector<FileSystem*> mapped;
  for (const Medium& medium : media_) {
    if (medium.fileSystem) mapped.push_back(medium.fileSystem.get());
  }
  return mapped;
}

}  // namespace hv::machine
