// The BIOS hard disks (INT 13h) over raw disk images or block devices, opened
// read-only: the product only reads disks, so nothing here can write one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "dosapi/pc.h"

namespace hv::machine {

class Machine;

// Status codes as the BIOS leaves them in AH and at 0040:0074.
enum class DiskStatus : uint8_t {
  kOk = 0x00,
  kBadCommand = 0x01,      // unknown function, bad parameter, or no such drive
  kSectorNotFound = 0x04,  // a sector beyond the end of the disk
  kDmaBoundary = 0x09,     // the buffer crosses a 64 KiB physical page
  kReadError = 0x10,       // the host could not read the image
};

constexpr uint32_t kSectorSize = 512;

struct DiskGeometry {
  uint16_t cylinders = 1;
  uint8_t heads = 1;
  uint8_t sectors = 1;  // per track
  uint32_t totalSectors() const { return uint32_t(cylinders) * heads * sectors; }
};

// The geometry a BIOS gives a disk of this size: 63 sectors per track, the
// fewest heads (16, 32, 64, 128, 255) that keep it within 1024 cylinders,
// and at least one cylinder.
DiskGeometry TranslatedGeometry(uint64_t bytes);

// What a BIOS disk reads from. Reads never change the medium.
class DiskImage {
 public:
  virtual ~DiskImage() = default;
  virtual uint64_t size() const = 0;
  // Reads n bytes at offset; false when the host cannot.
  virtual bool read(uint64_t offset, void* dest, size_t n) = 0;
};

// Opens a raw image file or block device read-only; anything else (a FIFO,
// a character device, a directory) is refused without waiting on it, as is
// an image shorter than one sector or one in a format that must be
// converted first (QCOW2, VMDK, VDI, dynamic VHD: the message gives the
// command). A fixed VHD is its data, without the footer. On failure returns
// null and says why in error: "image PATH: reason".
std::unique_ptr<DiskImage> OpenDiskImage(const std::string& path, std::string& error);
// Whether the first sector ends in the boot signature 55h AAh, as that of
// a disk a PC boots from or of a partitioned one does.
bool HasBootSignature(DiskImage& image);

class BiosDisks {
 public:
  // Attaches a disk as BIOS drive number (80h..FFh); the geometry comes from
  // the image's size unless given. Replaces an earlier disk of that number.
  void addDisk(uint8_t number, std::unique_ptr<DiskImage> image, std::optional<DiskGeometry> geometry = {});
  // Installs INT 13h and writes the number of disks to the BIOS data area.
  void attach(Machine& machine);

  const DiskGeometry* geometry(uint8_t number) const;

 private:
  struct Disk {
    std::unique_ptr<DiskImage> image;
    DiskGeometry geometry;
    uint64_t sectorCount = 0;  // whole sectors the image holds
  };
  using Function = DiskStatus (BiosDisks::*)(Disk& disk, Regs& regs);

  void serve(Regs& regs);
  DiskStatus reset(Disk& disk, Regs& regs);
  DiskStatus readChs(Disk& disk, Regs& regs);
  DiskStatus parameters(Disk& disk, Regs& regs);
  DiskStatus diskType(Disk& disk, Regs& regs);
  DiskStatus checkExtensions(Disk& disk, Regs& regs);
  DiskStatus readExtended(Disk& disk, Regs& regs);
  DiskStatus transfer(Disk& disk, uint64_t lba, uint32_t count, uint32_t linear);

  Machine* machine_ = nullptr;
  std::map<uint8_t, Disk> disks_;
};

}  // namespace hv::machine
