// What an image file holds and where its FAT volume lies: the kind of image
// (raw, fixed VHD, or a format that must be converted first), the master
// boot record's primary entries and the logical drives of its extended
// chain, numbered as Linux numbers them, or a volume that fills the image (a
// diskette). Everything is read through the image's reader and checked:
// entries that overlap or reach past the image, and loops in the chain, are
// refused with a message.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "machine/fat/image_io.h"

namespace hv::machine {

enum class ImageFormat { kRaw, kFixedVhd, kDynamicVhd, kVmdk, kQcow2, kVdi };

// The image's format from its signatures; dataBytes is what a raw reader may
// use (a fixed VHD's footer is not part of the disk and never written).
ImageFormat IdentifyImage(ImageIo& file, uint64_t& dataBytes);
// A format that is not the disk byte for byte (only raw and fixed VHD are).
inline bool NeedsConversion(ImageFormat format) {
  return format != ImageFormat::kRaw && format != ImageFormat::kFixedVhd;
}
// "QCOW2" etc.
const char* ImageFormatName(ImageFormat format);
// Why an image of a format hvprep cannot edit is refused, with the command
// that converts it: "... is a QCOW2 image; convert it to a raw image first:
// qemu-img convert -O raw IMAGE IMAGE.raw".
std::string ConvertMessage(ImageFormat format, const std::string& path);

struct Partition {
  unsigned number = 0;  // 1-4 primary, 5 on the logical drives in chain order
  uint8_t type = 0;
  uint64_t offset = 0;  // bytes from the start of the disk
  uint64_t length = 0;
};

// The partitions of a disk with a master boot record; false with the reason
// in message for a GPT disk, a broken chain or entries that do not fit.
bool ReadPartitions(ImageIo& disk, std::vector<Partition>& partitions, std::string& message);
// Partition types DOS mounts as FAT: 01h, 04h, 06h, 0Bh, 0Ch, 0Eh.
bool IsFatPartitionType(uint8_t type);

struct VolumeLocation {
  uint64_t offset = 0;
  uint64_t length = 0;
  unsigned partition = 0;  // 0: the volume fills the image (no partition table)
};

// Where the FAT volume of a disk lies: partition number (1-4 primary, 5 on
// logical), or 0 for the first FAT partition (primary entries first), or the
// whole image when its first sector is a boot sector and no number is asked.
bool LocateVolume(ImageIo& disk, unsigned partition, VolumeLocation& location, std::string& message);

// Diskette images: 160 KiB to 2.88 MiB.
constexpr uint64_t kSmallestDiskette = 160 * 1024, kLargestDiskette = 2880 * 1024;

}  // namespace hv::machine
