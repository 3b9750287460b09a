/*
 * Serves the machine's INT 13h hard-disk calls from host images that are opened read-only.
 * OpenDiskImage checks a path, identifies its format and wraps the bytes that belong to the disk
 * in a FileDiskImage. addDisk files each image in a map keyed by drive number, with a geometry
 * that is either given or derived by TranslatedGeometry. attach hooks serve into interrupt 13h;
 * serve picks the handler by AH and the drive by DL, then stores the status in the BIOS data area,
 * in the carry flag and in AH. Both read handlers end in transfer. attach must run before any
 * call, because serve and readExtended use machine_ unchecked.
 */
#include "machine/bios/disk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "machine/bios/bios_data_area.h"
#include "machine/fat/image_io.h"
#include "machine/fat/partition_table.h"
#include "machine/fs/unique_fd.h"
#include "machine/machine.h"

namespace hv::machine {
namespace {

constexpr uint8_t kSectorsPerTrack = 63;
constexpr uint32_t kMaxCylinders = 1024;
constexpr uint8_t kMaxChsCount = 128;       // 64 KiB: no more fits one DMA page
// This is the largest block count readExtended accepts: 127 sectors of 512 bytes are 65024 bytes,
// which is just under one 64 KiB page.
constexpr uint16_t kMaxExtendedCount = 127;
constexpr uint8_t kHardDiskType = 0x03;
constexpr uint8_t kExtensionsVersion = 0x21;       // 1.1
constexpr uint16_t kExtensionsFixedDiskAccess = 0x0001;  // of its functions, only 42h is served
// Function 41h answers only when BX holds kExtensionsCheck, and it returns kExtensionsAnswer in
// BX.
constexpr uint16_t kExtensionsCheck = 0x55AA;
constexpr uint16_t kExtensionsAnswer = 0xAA55;

// The disk address packet of function 42h.
constexpr uint16_t kPacketSize = 0x00;
// These are byte offsets in the packet at DS:SI. The count is a word, the buffer is an offset
// followed by a segment, and the LBA is 64 bits read as two 32-bit halves.
constexpr uint16_t kPacketCount = 0x02;
constexpr uint16_t kPacketBuffer = 0x04;
constexpr uint16_t kPacketLba = 0x08;
constexpr uint8_t kMinPacketSize = 0x10;

// Owns the descriptor that OpenDiskImage releases to it and closes it once, which is why copying
// is deleted. size_ is the disk's data length, which can be shorter than the file.
class FileDiskImage final : public DiskImage {
 public:
  FileDiskImage(int fd, uint64_t size) : fd_(fd), size_(size) {}
  ~FileDiskImage() override { ::close(fd_); }
  FileDiskImage(const FileDiskImage&) = delete;
  FileDiskImage& operator=(const FileDiskImage&) = delete;

  uint64_t size() const override { return size_; }

  // Loops because pread may return fewer bytes than asked. Only EINTR is retried; an error, or a
  // zero return at end of file, fails the whole read.
  bool read(uint64_t offset, void* dest, size_t n) override {
    auto* out = static_cast<uint8_t*>(dest);
    while (n > 0) {
      const ssize_t got = ::pread(fd_, out, n, off_t(offset));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      out += got;
      offset += uint64_t(got);
      n -= size_t(got);
    }
    return true;
  }

 private:
  int fd_;
  uint64_t size_;
};

// True when [linear, linear + bytes) does not stay within one 64 KiB page.
bool CrossesDmaPage(uint32_t linear, uint32_t bytes) {
  // Compares the 64 KiB page of the first and last byte. For example, 512 bytes at 1FF00h end at
  // 200FFh, pages 1 and 2, so the range crosses; 512 bytes at 1FE00h end at 1FFFFh and do not.
  // Zero bytes never cross.
  return bytes != 0 && (linear >> 16) != ((linear + bytes - 1) >> 16);
}

}  // namespace

// Counts whole sectors, then takes the first head count whose 1024 cylinders hold them, or else
// 255. For example, 504 MiB + 512 is 1032193 sectors, one more than 16 × 1024 × 63, so it gets 32
// heads and 1032193 / 2016 = 512 cylinders.
DiskGeometry TranslatedGeometry(uint64_t bytes) {
  const uint64_t sectors = bytes / kSectorSize;
  uint32_t heads = 255;
  for (uint32_t candidate : {16u, 32u, 64u, 128u}) {
    if (sectors <= uint64_t(kMaxCylinders) * candidate * kSectorsPerTrack) {
      heads = candidate;
      break;
    }
  }
  // The clamp gives an empty image one cylinder and stops anything beyond 255 heads × 1024
  // cylinders at 1024, which also keeps the uint16_t cast exact.
  const uint64_t cylinders = std::clamp<uint64_t>(sectors / (uint64_t(heads) * kSectorsPerTrack), 1, kMaxCylinders);
  return DiskGeometry{uint16_t(cylinders), uint8_t(heads), kSectorsPerTrack};
}

std::unique_ptr<DiskImage> OpenDiskImage(const std::string& path, std::string& error) {
  const auto refuse = [&](const std::string& why) {
    error = "image " + path + ": " + why;
    return nullptr;
  };
  // Non-blocking, so that a FIFO is refused at once instead of holding the
  // open until a writer comes; it changes nothing for what is accepted.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st {};
  // A failed open and a failed fstat share this path, and both report errno's text.
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) return refuse(std::strerror(errno));
  uint64_t size = 0;
  if (S_ISREG(st.st_mode)) {
    size = uint64_t(st.st_size);
  } else if (S_ISBLK(st.st_mode)) {
    // For a block device the size comes from seeking to its end rather than from stat.
    const off_t end = ::lseek(fd.get(), 0, SEEK_END);
    if (end < 0) return refuse(std::strerror(errno));
    size = uint64_t(end);
  } else {
    return refuse("not a regular file or block device");
  }
  // The BIOS reads the disk byte for byte: a format of its own must be
  // converted first, and a fixed VHD's footer is no part of the disk.
  ImageIo file(fd.get(), 0, size);
  uint64_t dataBytes = 0;
  const ImageFormat format = IdentifyImage(file, dataBytes);
  if (NeedsConversion(format)) {
    // The message comes whole from ConvertMessage, in place of the "image PATH: reason" form.
    error = "image " + ConvertMessage(format, path);
    return nullptr;
  }
  // Checked against the data length rather than the file length, so a file that is long enough can
  // still be refused.
  if (dataBytes < kSectorSize) return refuse("the image is shorter than one sector");
  // Until release, UniqueFd closes the descriptor on every refusal above.
  return std::make_unique<FileDiskImage>(fd.release(), dataBytes);
}

bool HasBootSignature(DiskImage& image) {
  uint8_t first[kSectorSize];
  // A failed read counts as no signature. Bytes 510 and 511 are the last two of the 512-byte
  // sector.
  return image.read(0, first, sizeof first) && first[510] == 0x55 && first[511] == 0xAA;
}

void BiosDisks::addDisk(uint8_t number, std::unique_ptr<DiskImage> image, std::optional<DiskGeometry> geometry) {
  Disk disk;
  // The image size is taken before the move below empties image.
  disk.geometry = geometry ? *geometry : TranslatedGeometry(image->size());
  // Any trailing partial sector is dropped, so transfer never reads into it.
  disk.sectorCount = image->size() / kSectorSize;
  disk.image = std::move(image);
  disks_[number] = std::move(disk);
  // The count is refreshed only once attach has set machine_; before that, attach writes it.
  if (machine_ != nullptr) machine_->memory().wr8(BiosDataLinear(kBdaDiskCount), uint8_t(disks_.size()));
}

void BiosDisks::attach(Machine& machine) {
  machine_ = &machine;
  machine.memory().wr8(BiosDataLinear(kBdaDiskCount), uint8_t(disks_.size()));
  machine.setNative(0x13, [this](Regs& regs) { serve(regs); });
}

const DiskGeometry* BiosDisks::geometry(uint8_t number) const {
  const auto it = disks_.find(number);
  // The pointer refers into the map node, so a later addDisk with the same number changes what it
  // shows.
  return it == disks_.end() ? nullptr : &it->second.geometry;
}

// On success AH keeps whatever the handler left. AH is zeroed first, so only diskType and
// checkExtensions set it. On any failure, carry is set and AH and 0040:0074 both get the status.
void BiosDisks::serve(Regs& regs) {
  struct Entry {
    uint8_t ah;
    Function function;
  };
  static constexpr std::array kFunctions = {
      Entry{0x00, &BiosDisks::reset},           Entry{0x02, &BiosDisks::readChs},
      Entry{0x08, &BiosDisks::parameters},      Entry{0x15, &BiosDisks::diskType},
      Entry{0x41, &BiosDisks::checkExtensions}, Entry{0x42, &BiosDisks::readExtended},
  };
  // Functions not in the table, such as 01h, 03h or 43h, keep kBadCommand.
  const auto entry = std::find_if(kFunctions.begin(), kFunctions.end(),
                                  [&](const Entry& e) { return e.ah == regs.ah(); });
  const auto disk = disks_.find(regs.dl());
  DiskStatus status = DiskStatus::kBadCommand;
  // A drive that is not there answers like an unknown function, as BIOSes do.
  if (entry != kFunctions.end() && disk != disks_.end()) {
    regs.setAh(0);
    status = (this->*(entry->function))(disk->second, regs);
  }
  machine_->memory().wr8(BiosDataLinear(kBdaDiskStatus), uint8_t(status));
  regs.setCarry(status != DiskStatus::kOk);
  if (status != DiskStatus::kOk) regs.setAh(uint8_t(status));
}

DiskStatus BiosDisks::reset(Disk&, Regs&) { return DiskStatus::kOk; }

DiskStatus BiosDisks::readChs(Disk& disk, Regs& regs) {
  const uint8_t count = regs.al();
  // CL bits 6-7 are cylinder bits 8-9, and bits 0-5 are the 1-based sector. For example, CH = E7h
  // and CL = C1h give cylinder 3E7h = 999, sector 1.
  const uint32_t cylinder = regs.ch() | (uint32_t(regs.cl() & 0xC0) << 2);
  const uint8_t sector = regs.cl() & 0x3F;
  const uint8_t head = regs.dh();
  const DiskGeometry& g = disk.geometry;
  // Cleared first, so every failure reports zero sectors read.
  regs.setAl(0);
  if (count == 0 || count > kMaxChsCount || sector == 0 || sector > g.sectors || head >= g.heads ||
      cylinder >= g.cylinders) {
    return DiskStatus::kBadCommand;
  }
  // With 16 heads and 63 sectors, cylinder 2, head 3, sector 5 is (2 × 16 + 3) × 63 + 4 = 2209.
  const uint64_t lba = (uint64_t(cylinder) * g.heads + head) * g.sectors + (sector - 1);
  const DiskStatus status = transfer(disk, lba, count, Memory::Linear(regs.es, regs.bx));
  if (status == DiskStatus::kOk) regs.setAl(count);
  return status;
}

DiskStatus BiosDisks::parameters(Disk& disk, Regs& regs) {
  const DiskGeometry& g = disk.geometry;
  // The last cylinder is capped at 1023. For 1000 cylinders it is 999 = 3E7h, which gives CH = E7h
  // and CL = C0h | 63 = FFh.
  const uint16_t lastCylinder = uint16_t(std::min<uint32_t>(g.cylinders, kMaxCylinders) - 1);
  regs.setAl(0);
  regs.setCh(uint8_t(lastCylinder));
  regs.setCl(uint8_t(((lastCylinder >> 2) & 0xC0) | g.sectors));
  regs.setDh(uint8_t(g.heads - 1));
  // DL reports how many disks are attached, not the drive number.
  regs.setDl(uint8_t(disks_.size()));
  return DiskStatus::kOk;
}

DiskStatus BiosDisks::diskType(Disk& disk, Regs& regs) {
  // The count is C × H × S from the geometry, not the image's sectorCount; the high word goes to
  // CX and the low word to DX.
  const uint32_t sectors = disk.geometry.totalSectors();
  regs.setAh(kHardDiskType);
  regs.cx = uint16_t(sectors >> 16);
  regs.dx = uint16_t(sectors);
  return DiskStatus::kOk;
}

DiskStatus BiosDisks::checkExtensions(Disk&, Regs& regs) {
  if (regs.bx != kExtensionsCheck) return DiskStatus::kBadCommand;
  // Set after serve zeroed AH; it survives only because the status is kOk.
  regs.setAh(kExtensionsVersion);
  regs.bx = kExtensionsAnswer;
  regs.cx = kExtensionsFixedDiskAccess;
  return DiskStatus::kOk;
}

DiskStatus BiosDisks::readExtended(Disk& disk, Regs& regs) {
  Memory& memory = machine_->memory();
  const uint32_t packet = Memory::Linear(regs.ds, regs.si);
  const uint16_t count = memory.rd16(packet + kPacketCount);
  const FarPtr buffer{memory.rd16(packet + kPacketBuffer), memory.rd16(packet + kPacketBuffer + 2)};
  // The full 64-bit LBA goes to transfer, whose bounds check refuses anything past the image.
  const uint64_t lba = memory.rd32(packet + kPacketLba) | (uint64_t(memory.rd32(packet + kPacketLba + 4)) << 32);
  // A buffer of FFFF:FFFF asks for a 64-bit flat address, which a real-mode
  // machine cannot reach.
  const bool badPacket = memory.rd8(packet + kPacketSize) < kMinPacketSize || count > kMaxExtendedCount ||
                         (buffer.off == 0xFFFF && buffer.seg == 0xFFFF);
  const DiskStatus status = badPacket ? DiskStatus::kBadCommand : transfer(disk, lba, count, Memory::Linear(buffer));
  // The packet tells how many blocks arrived.
  if (status != DiskStatus::kOk) memory.wr16(packet + kPacketCount, 0);
  return status;
}

// The page check runs first, so a bad buffer reports 09h even for a sector that is out of range.
// Testing lba > sectorCount first keeps sectorCount - lba from wrapping. For example, with 3
// sectors, lba 2 and count 2, the check is 2 > 1, which gives 04h.
DiskStatus BiosDisks::transfer(Disk& disk, uint64_t lba, uint32_t count, uint32_t linear) {
  const uint32_t bytes = count * kSectorSize;
  if (CrossesDmaPage(linear, bytes)) return DiskStatus::kDmaBoundary;
  if (lba > disk.sectorCount || count > disk.sectorCount - lba) return DiskStatus::kSectorNotFound;
  // The whole span is read into host memory first, so a failed read leaves guest memory untouched.
  std::vector<uint8_t> data(bytes);
  if (!disk.image->read(lba * kSectorSize, data.data(), bytes)) return DiskStatus::kReadError;
  machine_->memory().write(linear, data.data(), bytes);
  return DiskStatus::kOk;
}

}  // namespace hv::machine
