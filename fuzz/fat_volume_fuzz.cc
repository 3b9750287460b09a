// FAT volumes of any bytes: the input is the start of a disk of 4 MiB (the
// rest zeros), a diskette volume or a partitioned one, placed between guard
// bytes in an image file. Mapping, a walk of every directory, reads of every
// file and a create / write / rename / delete sequence must end (no hang),
// and no write may fall outside the volume's byte range: the guards and the
// rest of the disk stay as they were.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "machine/fat/fat_volume.h"
#include "machine/fat/partition_table.h"

namespace {

using hv::machine::DosEntry;
using hv::machine::DosError;
using hv::machine::DosPath;
using hv::machine::FatVolume;
using hv::machine::FileSystem;
using hv::machine::ImageIo;
using hv::machine::OpenFile;

constexpr size_t kDisk = 4 * 1024 * 1024;
constexpr size_t kGuard = 4096;

void Require(bool holds) {
  if (!holds) std::abort();
}

DosPath Join(const DosPath& directory, const std::string& name) {
  DosPath path = directory;
  path.parts.push_back(name);
  return path;
}

void ReadAll(FatVolume& volume, const DosPath& path) {
  std::unique_ptr<OpenFile> file;
  if (volume.open(path, FileSystem::Access::kRead, file) != DosError::kNone) return;
  uint8_t buffer[4096];
  uint32_t done = 0;
  // A file's size may claim far more than the disk holds; its chain ends the read.
  for (int i = 0; i < 64 && file->read(buffer, sizeof buffer, done) == DosError::kNone && done > 0; ++i) {
  }
  file->close();
}

void Walk(FatVolume& volume, const DosPath& directory, int depth) {
  std::vector<DosEntry> entries;
  if (volume.list(directory, "*.*", entries) != DosError::kNone) return;
  for (const DosEntry& entry : entries) {
    if (entry.attributes & hv::machine::kAttrDirectory) {
      if (depth < 4) Walk(volume, Join(directory, entry.name), depth + 1);
    } else {
      ReadAll(volume, Join(directory, entry.name));
    }
  }
}

void Write(FatVolume& volume, const DosPath& path, size_t size) {
  std::unique_ptr<OpenFile> file;
  if (volume.create(path, 0, file) != DosError::kNone) return;
  std::vector<uint8_t> bytes(size, 0x5A);
  uint32_t done = 0;
  file->write(bytes.data(), uint32_t(bytes.size()), done);
  file->close();
}

void Change(FatVolume& volume) {
  DosPath root;
  DosPath dos = Join(root, "DOS");
  volume.makeDirectory(dos);
  Write(volume, Join(root, "CONFIG.SYS"), 700);
  Write(volume, Join(dos, "HVDRVR.BIN"), 5000);
  volume.rename(Join(root, "CONFIG.SYS"), Join(root, "CONFIG.BAK"));
  volume.rename(Join(dos, "HVDRVR.BIN"), Join(root, "HVDRVR.BIN"));
  Write(volume, Join(root, "CONFIG.SYS"), 300);
  volume.setAttributes(Join(root, "CONFIG.SYS"), hv::machine::kAttrReadOnly);
  volume.remove(Join(root, "CONFIG.BAK"));
  volume.remove(Join(root, "HVDRVR.BIN"));
  volume.removeDirectory(dos);
  volume.finish();
}

struct ImageFile {
  std::string path;
  int fd = -1;
  ImageFile() {
    path = (std::filesystem::temp_directory_path() / ("hvprep-fat-fuzz-" + std::to_string(getpid()))).string();
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    Require(fd >= 0);
  }
  ~ImageFile() {
    ::close(fd);
    ::unlink(path.c_str());
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ImageFile image;
  const std::vector<uint8_t> guard(kGuard, 0xA5);
  size = std::min(size, kDisk);
  Require(ftruncate(image.fd, 0) == 0 && ftruncate(image.fd, off_t(kGuard + kDisk + kGuard)) == 0);
  Require(pwrite(image.fd, guard.data(), kGuard, 0) == ssize_t(kGuard));
  Require(pwrite(image.fd, data, size, kGuard) == ssize_t(size));
  Require(pwrite(image.fd, guard.data(), kGuard, off_t(kGuard + kDisk)) == ssize_t(kGuard));

  ImageIo disk(image.fd, kGuard, kDisk);
  hv::machine::VolumeLocation location;
  std::string message;
  if (!hv::machine::LocateVolume(disk, 0, location, message)) return 0;
  std::unique_ptr<FatVolume> volume = FatVolume::Map(disk.part(location.offset, location.length), message);
  if (!volume) return 0;
  const uint64_t start = kGuard + location.offset, end = start + volume->layout().volumeBytes();
  Walk(*volume, DosPath{}, 0);
  Change(*volume);
  Walk(*volume, DosPath{}, 0);
  Require(volume->io().refusedWrites() == 0);

  // Outside the volume: the guards, the input's bytes, zeros.
  auto unchanged = [&](uint64_t from, uint64_t to) {
    static const std::vector<uint8_t> zeros(kDisk, 0);
    std::vector<uint8_t> now(to - from);
    Require(pread(image.fd, now.data(), now.size(), off_t(from)) == ssize_t(now.size()));
    const struct {
      uint64_t begin, end;
      const uint8_t* was;
    } parts[] = {{0, kGuard, guard.data()},
                 {kGuard, kGuard + size, data},
                 {kGuard + size, kGuard + kDisk, zeros.data()},
                 {kGuard + kDisk, kGuard + kDisk + kGuard, guard.data()}};
    for (const auto& part : parts) {
      const uint64_t begin = std::max(from, part.begin), end = std::min(to, part.end);
      if (begin < end) Require(std::memcmp(&now[begin - from], part.was + (begin - part.begin), end - begin) == 0);
    }
  };
  unchanged(0, start);
  unchanged(end, kGuard + kDisk + kGuard);
  return 0;
}
