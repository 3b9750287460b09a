#include "host/virtual_pc.h"

#include <sys/stat.h>

#include <cstdio>

#include <cctype>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>

#include "host/host_run.h"
#include "host/product_directory.h"
#include "host/terminal.h"
#include "machine/dos/psp.h"
#include "machine/fat/image_fault_seam.h"
#include "machine/fat/image_journal.h"
#include "machine/fat/image_medium.h"

namespace hv::host {
namespace {

// The program's far-addressable static data: request records, parameter
// blocks, path buffers.
constexpr uint16_t kProgramDataBytes = 16 * 1024;

// --product, or the directory found beside hvprep; empty when there is none,
// with the reason in error.
std::string ProductDirectory(const HostOptions& options, std::string& error) {
  return options.product ? *options.product : DefaultProductDirectory(error);
}

bool SameDirectory(const std::string& a, const std::string& b) {
  struct stat first, second;
  return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

std::string CurrentDirectory() {
  std::error_code error;
  const auto path = std::filesystem::current_path(error);
  return error ? std::string(".") : path.string();
}

// Every medium of every drive is mapped before the program starts: an image
// that cannot be used, or a medium another run holds, ends the run first.
void MapMedia(machine::Dos& dos) {
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    machine::Drive* drive = dos.drive(letter);
    machine::MapError error;
    if (drive == nullptr || drive->mapMedia(error)) continue;
    // Only a run that may write can undo a run that did not end.
    throw machine::MachineStop{error.inUse || error.interrupted ? machine::kExitInUse : machine::kExitNoInput,
                               std::string("cannot open drive ") + letter + ": " + error.text +
                                   (error.interrupted ? "; run hvprep once without --dry-run to undo it" : "")};
  }
}

// With disk 80h given and no C:, C: is the disk's first DOS partition, as on
// a PC that boots it; the current directory when it has none.
std::string DefaultDriveC(const HostOptions& options) {
  for (const DiskMapping& disk : options.disks) {
    if (disk.number == 0x80 && machine::FirstDosPartition(disk.image) != 0) return disk.image;
  }
  return CurrentDirectory();
}

struct DriveSpec {
  machine::Drive::Kind kind = machine::Drive::Kind::kLocal;
  std::vector<std::string> media;
  bool fromOptions = false;
  bool writeProtected = false;
};

// The machine's drives: the default machine, then each --drive and
// --remote over it (a first mapping replaces the default, a repeat adds a
// diskette to A: or B:). The default A: is the product directory (when
// there is one), write-protected so that no run changes the product's
// files; the default C: is DefaultDriveC.
std::map<char, DriveSpec> DriveLayout(const HostOptions& options, const std::string& product) {
  std::map<char, DriveSpec> specs;
  auto map = [&specs](const DriveMapping& mapping, machine::Drive::Kind kind) {
    DriveSpec& spec = specs[mapping.letter];
    const bool diskette = mapping.letter == 'A' || mapping.letter == 'B';
    if (!spec.fromOptions || !diskette) spec = DriveSpec{kind, {}, true};
    spec.media.push_back(mapping.directory);
  };
  for (const auto& mapping : options.drives) map(mapping, machine::Drive::Kind::kLocal);
  for (const auto& mapping : options.remotes) map(mapping, machine::Drive::Kind::kRemote);
  if (specs.count('A') == 0 && !product.empty()) specs['A'] = DriveSpec{machine::Drive::Kind::kLocal, {product}};
  if (specs.count('A') != 0) specs['A'].writeProtected = !specs['A'].fromOptions;
  if (specs.count('C') == 0) specs['C'].media = {DefaultDriveC(options)};
  return specs;
}

// The drives the run maps; a machine without a product directory for A:,
// or whose C: would be the product directory, is refused.
std::map<char, DriveSpec> DriveSpecs(const HostOptions& options) {
  std::string error;
  const std::string product = ProductDirectory(options, error);
  std::map<char, DriveSpec> specs = DriveLayout(options, product);
  if (specs.count('A') == 0) {
    throw machine::MachineStop{machine::kExitNoInput, error + "; give the product directory with --product DIR"};
  }
  const DriveSpec& c = specs['C'];
  if (!c.fromOptions && SameDirectory(c.media.front(), product)) {
    throw machine::MachineStop{kExitBadOption, "the current directory " + c.media.front() +
                                                   " is the product directory, which is never drive C:; give the "
                                                   "drive to configure with --drive C=DIR"};
  }
  return specs;
}

// True when the directory entry at path is the file (or directory) at
// other: a rename onto path would replace it.
bool SameEntry(const std::string& path, const std::string& other) {
  struct stat entry, medium;
  return lstat(path.c_str(), &entry) == 0 && stat(other.c_str(), &medium) == 0 && entry.st_dev == medium.st_dev &&
         entry.st_ino == medium.st_ino;
}

// True when the directory that holds path's entry is directory or lies
// below it (path itself may be a link to anywhere: a rename replaces the link).
bool Beneath(const std::string& path, const std::string& directory) {
  std::error_code error;
  const std::filesystem::path entry = std::filesystem::absolute(path, error);
  std::filesystem::path at = std::filesystem::weakly_canonical(entry.parent_path(), error);
  if (error) return false;
  for (; !at.empty(); at = at.parent_path()) {
    if (SameDirectory(at.string(), directory)) return true;
    if (at == at.root_path()) break;
  }
  return false;
}

machine::Drive& MappedDrive(machine::Dos& dos, char letter, const char* option) {
  machine::Drive* drive = dos.drive(letter);
  if (drive == nullptr) {
    throw machine::MachineStop{kExitBadOption, std::string(option) + " " + letter + ": drive " + letter +
                                                   ": is not mapped"};
  }
  return *drive;
}

std::optional<char> DriveOf(const std::string& path) {
  if (path.size() < 2 || path[1] != ':') return std::nullopt;
  return char(std::toupper(static_cast<unsigned char>(path[0])));
}

// --cwd is "C:\DIR", "C:" or "\DIR" (on the program's drive), a directory
// that is there; without it the program's drive, at its root.
void SetCurrentDirectory(machine::Dos& dos, const HostOptions& options) {
  const char programDrive = DriveOf(options.programPath).value_or('A');
  if (!options.cwd) {
    MappedDrive(dos, programDrive, "--program");
    dos.setCurrentDrive(programDrive);
    return;
  }
  const auto letter = DriveOf(*options.cwd);
  machine::Drive& drive = MappedDrive(dos, letter.value_or(programDrive), "--cwd");
  dos.setCurrentDrive(drive.letter());
  machine::DosPath path;
  const std::string directory = options.cwd->substr(letter ? 2 : 0);
  bool found = machine::MakeDosPath("\\", directory, false, path) == machine::DosError::kNone;
  // A drive without a medium has no directories to look at.
  if (found && !drive.notReady) {
    std::string error;
    machine::FileSystem* medium = drive.fileSystem(error);
    found = medium != nullptr && medium->checkDirectory(path) == machine::DosError::kNone;
  }
  if (!found) {
    throw machine::MachineStop{kExitBadOption, "--cwd " + *options.cwd + ": no such directory on drive " +
                                                   drive.letter() + ":"};
  }
  drive.currentDirectory = path.text();
}

// The program's arguments as DOS keeps them in the PSP, each after a blank;
// a tail longer than DOS holds ends the command before anything is opened.
std::string CommandTail(const std::vector<std::string>& args) {
  std::string tail;
  for (const auto& arg : args) tail += " " + arg;
  if (tail.size() > machine::kMaxTail) {
    throw machine::MachineStop{kExitBadOption, "the program's command line is " + std::to_string(tail.size()) +
                                                    " characters long; DOS holds at most " +
                                                    std::to_string(machine::kMaxTail)};
  }
  return tail;
}

class DisketteSwapKeys final : public machine::KeySource {
 public:
  DisketteSwapKeys(std::unique_ptr<machine::KeySource> keys, std::function<void(uint16_t)> swap)
      : keys_(std::move(keys)), swap_(std::move(swap)) {}

  std::optional<uint16_t> poll(bool wait) override {
    for (;;) {
      const auto key = keys_->poll(wait);
      if (key != kDisketteSwapKey && key != kSecondDisketteSwapKey) return key;
      swap_(*key);
    }
  }

 private:
  std::unique_ptr<machine::KeySource> keys_;
  std::function<void(uint16_t)> swap_;
};

// --yes: the same key whenever one is asked for.
class EveryKey final : public machine::KeySource {
 public:
  explicit EveryKey(uint16_t code) : code_(code) {}
  std::optional<uint16_t> poll(bool) override { return code_; }

 private:
  uint16_t code_;
};

}  // namespace

std::string WhatReportWouldReplace(const HostOptions& options, const std::string& report) {
  struct stat entry;
  if (lstat(report.c_str(), &entry) != 0) return "";  // a new file replaces nothing
  char number[8];
  for (const DiskMapping& disk : options.disks) {
    std::snprintf(number, sizeof number, "%02Xh", disk.number);
    if (SameEntry(report, disk.image)) return "the image of disk " + std::string(number);
  }
  // Every drive the machine would have, also where it cannot be built (the
  // run says why, and its report is written all the same).
  std::string error;
  for (const auto& [letter, spec] : DriveLayout(options, ProductDirectory(options, error))) {
    for (const std::string& medium : spec.media) {
      std::string path;
      unsigned partition = 0;
      machine::SplitMediumName(medium, path, partition);
      struct stat st;
      const bool directory = stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      if (directory ? Beneath(report, path) : SameEntry(report, path)) {
        return (directory ? "a file on drive " : "the image of drive ") + std::string(1, letter) + ":";
      }
    }
  }
  return "";
}

std::unique_ptr<machine::KeySource> WithDisketteSwapKeys(std::unique_ptr<machine::KeySource> keys,
                                                         std::function<void(uint16_t key)> swap) {
  if (!keys) return keys;
  return std::make_unique<DisketteSwapKeys>(std::move(keys), std::move(swap));
}

VirtualPc::VirtualPc(const HostOptions& options, machine::HostStreams streams, Note note, machine::MediumLayer layer)
    : dos_(machine_, std::move(streams)), note_(std::move(note)) {
  const std::string commandTail = CommandTail(options.programArgs);
  dos_.setVersion(uint8_t(options.dosMajor), uint8_t(options.dosMinor));
  attachDisks(options.disks, options.verbose);  // before the terminal: a bad image ends the run first
  for (const auto& [letter, spec] : DriveSpecs(options)) {
    machine::Drive& drive = dos_.addDrive(letter, spec.kind, spec.media);
    drive.writeProtected = spec.writeProtected;
    drive.readOnlyRun = options.dryRun;
    drive.layer = layer;
    drive.note = [this](const std::string& line) {
      if (note_) note_(line);
    };
  }
  for (char letter : options.notReady) MappedDrive(dos_, letter, "--not-ready").notReady = true;
  for (char letter : options.writeProtected) MappedDrive(dos_, letter, "--write-protect").writeProtected = true;
  for (const auto& fault : options.imageFaults) machine::ImageFaultSeam::Get().plant(fault);
  if (options.noImageJournal) machine::ImageJournal::SetAvailable(false);
  if (options.countDosCalls) machine::ImageFaultSeam::Get().countWritesBetweenSyncs();
  MapMedia(dos_);
  SetCurrentDirectory(dos_, options);
  program_ = dos_.startProgram(options.programPath, commandTail, kProgramDataBytes);
  // Resident before the program runs, as if loaded by AUTOEXEC.BAT.
  for (const auto& path : options.preload) preloaded_.push_back(std::make_unique<PreloadedService>(dos_, path));
  useKeys(options);
  if (options.trace) machine_.setTrace(&std::cerr);
  for (const auto& fault : options.faults) dos_.faults().plant(fault);
  files_.mapDrives();
}

void VirtualPc::useKeys(const HostOptions& options) {
  keyboard_.attach(machine_);
  keyboard_.onSwap([this](char letter) {
    if (machine::Drive* drive = dos_.drive(letter)) drive->swapMedium();
  });
  if (options.yes) {
    keyboard_.useSource(std::make_unique<EveryKey>(*machine::KeyCodeByName("y")));
  } else if (options.keys) {
    std::string error;
    auto events = machine::ParseKeyScript(*options.keys, error);
    // The options were checked when parsed; a script that fails here is a bug.
    if (!events) return;
    for (const machine::KeyEvent& event : *events) {
      if (event.swapDrive == 0) continue;
      const std::string swap = std::string("swap:") + event.swapDrive + " in --keys: drive " + event.swapDrive + ": ";
      const machine::Drive* drive = dos_.drive(event.swapDrive);
      if (drive == nullptr) throw machine::MachineStop{kExitBadOption, swap + "is not mapped"};
      if (drive->mediumCount() < 2) throw machine::MachineStop{kExitBadOption, swap + "has a single medium"};
    }
    keyboard_.useScript(std::move(*events));
  } else {
    keyboard_.useSource(WithDisketteSwapKeys(OpenTerminalKeys(), [this](uint16_t key) { swapAtKey(key); }));
  }
}

void VirtualPc::swapAtKey(uint16_t key) {
  std::vector<machine::Drive*> swappable;
  for (const char letter : {'A', 'B'}) {
    machine::Drive* drive = dos_.drive(letter);
    if (drive != nullptr && drive->mediumCount() > 1) swappable.push_back(drive);
  }
  const size_t which = key == kDisketteSwapKey ? 0 : 1;
  std::string line;
  if (which < swappable.size()) {
    machine::Drive& drive = *swappable[which];
    drive.swapMedium();
    line = std::string("drive ") + drive.letter() + ": now holds " + drive.medium() + " (diskette " +
           std::to_string(drive.mediumIndex() + 1) + " of " + std::to_string(drive.mediumCount()) + ")";
  } else {
    line = std::string(which == 0 ? "F12" : "Shift+F12") + " swaps nothing: " +
           (swappable.empty() ? "no drive has several diskettes" : "only one drive has several diskettes");
  }
  if (note_) note_(line);
}

std::vector<std::string> VirtualPc::description() {
  std::vector<std::string> lines;
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    const machine::Drive* drive = dos_.drive(letter);
    if (drive == nullptr) continue;
    std::string line = std::string("drive ") + letter + ": ";
    const size_t count = drive->mediumCount();
    if (letter == 'A' || letter == 'B') line += count > 1 ? "diskettes " : "diskette ";
    if (drive->remote()) line += "network ";
    for (size_t i = 0; i < count; ++i) {
      line += (i == 0 ? "" : ", ") + drive->mediumName(i);
      if (count > 1 && i == drive->mediumIndex()) line += " (in the drive)";
    }
    if (drive->notReady) line += ", not ready";
    if (drive->writeProtected) line += ", write-protected";
    lines.push_back(line);
  }
  for (const auto& [number, image] : diskImages_) {
    const machine::DiskGeometry& geometry = *disks_.geometry(number);
    char line[64];
    std::snprintf(line, sizeof line, "disk %02Xh: ", number);
    lines.push_back(line + image + ", " + std::to_string(geometry.cylinders) + " cylinders, " +
                    std::to_string(geometry.heads) + " heads, " + std::to_string(geometry.sectors) + " sectors");
  }
  return lines;
}

void VirtualPc::stopPreloaded() {
  for (auto it = preloaded_.rbegin(); it != preloaded_.rend(); ++it) (*it)->stop();
}

void VirtualPc::attachDisks(const std::vector<DiskMapping>& disks, bool verbose) {
  for (const auto& mapping : disks) {
    std::string error;
    auto image = machine::OpenDiskImage(mapping.image, error);
    char number[8];
    std::snprintf(number, sizeof number, "%02Xh", mapping.number);
    if (!image) {
      throw machine::MachineStop{machine::kExitNoInput, "cannot open disk " + std::string(number) + " " + error};
    }
    // Read as it is, but what the program finds there is hardly a disk.
    if (verbose && note_ && !machine::HasBootSignature(*image)) {
      note_("disk " + std::string(number) + ": image " + mapping.image +
            " has no boot signature (55AAh) in its first sector");
    }
    std::optional<machine::DiskGeometry> geometry;
    if (mapping.cylinders != 0) {
      geometry = machine::DiskGeometry{uint16_t(mapping.cylinders), uint8_t(mapping.heads), uint8_t(mapping.sectors)};
    }
    disks_.addDisk(uint8_t(mapping.number), std::move(image), geometry);
    diskImages_[uint8_t(mapping.number)] = mapping.image;
  }
  disks_.attach(machine_);
}

}  // namespace hv::host
