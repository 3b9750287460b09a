#include "machine/dos/drive.h"

#include "machine/hostdir/host_directory.h"

namespace hv::machine {

std::unique_ptr<FileSystem> MapMedium(const std::string& medium, bool readOnlyRun, std::string& error) {
  return HostDirectory::Map(medium, error, readOnlyRun);
}

Drive::Drive(char letter, Kind kind, std::vector<std::string> media) : letter_(letter), kind_(kind) {
  for (auto& medium : media) addMedium(std::move(medium));
}

void Drive::addMedium(std::string medium) { media_.push_back(Medium{std::move(medium), nullptr}); }

void Drive::addMedium(std::string name, std::unique_ptr<FileSystem> fileSystem) {
  media_.push_back(Medium{std::move(name), std::move(fileSystem)});
}

FileSystem* Drive::fileSystem(std::string& error) {
  if (media_.empty()) {
    error = std::string(1, letter_) + ": no medium";
    return nullptr;
  }
  Medium& medium = media_[current_];
  if (!medium.fileSystem) {
    medium.fileSystem = MapMedium(medium.name, readOnlyRun, error);
    if (medium.fileSystem && layer) medium.fileSystem = layer(letter_, medium.name, std::move(medium.fileSystem));
  }
  return medium.fileSystem.get();
}

}  // namespace hv::machine
