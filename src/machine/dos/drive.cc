#include "machine/dos/drive.h"

#include "machine/hostdir/host_directory.h"

namespace hv::machine {

MediumMapping MapMedium(const std::string& medium, bool writable) { return HostDirectory::Map(medium, writable); }

namespace {

std::string Named(char letter, const std::string& medium) {
  return std::string("drive ") + letter + ": (" + medium + ")";
}

}  // namespace

Drive::Drive(char letter, Kind kind, std::vector<std::string> media) : letter_(letter), kind_(kind) {
  for (auto& medium : media) addMedium(std::move(medium));
}

void Drive::addMedium(std::string medium) { media_.push_back(Medium{std::move(medium), nullptr}); }

void Drive::addMedium(std::string name, std::unique_ptr<FileSystem> fileSystem) {
  media_.push_back(Medium{std::move(name), std::move(fileSystem)});
}

std::string Drive::named() const { return Named(letter_, media_.empty() ? "no medium" : medium()); }

MediumMapping::Status Drive::map(std::string& message) {
  message.clear();
  if (media_.empty()) {
    message = named() + ": no medium";
    return MediumMapping::Status::kFailed;
  }
  Medium& medium = media_[current_];
  if (medium.fileSystem) return MediumMapping::Status::kMapped;
  MediumMapping mapping = MapMedium(medium.name, !writeProtected);
  switch (mapping.status) {
    case MediumMapping::Status::kMapped:
      medium.fileSystem = std::move(mapping.fileSystem);
      if (!mapping.text.empty()) message = named() + ": " + mapping.text;
      break;
    case MediumMapping::Status::kInUse:
      message = named() + " is in use by another run";
      break;
    case MediumMapping::Status::kUnusable:
      message = named() + ": " + mapping.text;
      break;
    case MediumMapping::Status::kFailed:
      message = "cannot open " + named() + ": " + mapping.text;
      break;
  }
  return mapping.status;
}

FileSystem* Drive::fileSystem() const { return media_.empty() ? nullptr : media_[current_].fileSystem.get(); }

bool Drive::endRun(bool commit, std::vector<std::string>& problems) {
  bool ended = true;
  for (Medium& medium : media_) {
    if (!medium.fileSystem) continue;
    FileSystem& fileSystem = *medium.fileSystem;
    if (commit && fileSystem.commitRun() == DosError::kNone) continue;
    const std::string changes = Named(letter_, medium.name) + ": the run's changes could not be ";
    const std::string notKept = commit ? "kept (" + fileSystem.denial() + ")" : "";
    if (fileSystem.undoRun() == DosError::kNone) {
      if (commit) problems.push_back(changes + notKept + "; they are undone");
      ended = ended && !commit;
      continue;
    }
    // What could not be undone stays in the journal, for the next mapping.
    problems.push_back(changes + (commit ? notKept + " nor " : "") + "undone (" + fileSystem.denial() +
                       "); the next run on the drive undoes them");
    ended = false;
  }
  return ended;
}

}  // namespace hv::machine
