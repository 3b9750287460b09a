/*
 * Identifies an image file's format from signatures at its start, at offset 0x40 and in its last
 * sector, and finds where a FAT volume lies inside a raw disk. ReadPartitions reads the master
 * boot record's four entries, follows the single extended partition's chain of records through
 * ReadLogical, and then rejects overlapping byte ranges. Every listed entry passes through
 * AddPartition, which converts sectors to bytes and checks them against the image length.
 * LocateVolume combines these: a first sector that is a boot sector makes the whole image the
 * volume, and otherwise a partition is picked by number or by FAT type in list order. Every
 * failure returns false and leaves its reason in the caller's message.
 */
#include "machine/fat/partition_table.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "machine/fat/bpb.h"

namespace hv::machine {
namespace {

// Sector size in bytes; every start and count in a record is in these units and is multiplied by
// this before it reaches a Partition or the length check.
constexpr uint64_t kSector = 512;
// Caps the list ReadLogical may build at 4 plus this many entries, primary ones included.
constexpr unsigned kMaxLogical = 128;

// Big-endian read, used only for the VHD footer's disk type; table entries are read with Le32.
uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// Types treated as a link into a chain of extended records; such entries are never listed as
// partitions themselves.
bool IsExtendedType(uint8_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }

bool Fail(std::string& message, std::string text) {
  message = std::move(text);
  return false;
}

// One 16-byte table entry: status byte, type byte, and the first sector and sector count stored as
// little-endian words at entry offsets 8 and 12.
struct Entry {
  uint8_t status, type;
  uint32_t start, count;
};

Entry EntryAt(const uint8_t* sector, int index) {
  // The table starts 446 bytes into the sector at 16 bytes per entry, so entry 3 ends at byte 509,
  // just before the signature.
  const uint8_t* p = sector + 446 + 16 * index;
  return Entry{p[0], p[4], Le32(p + 8), Le32(p + 12)};
}

bool ReadRecord(ImageIo& disk, uint64_t sector, uint8_t* bytes) {
  // A short read and a missing 55h AAh signature both give false, and callers cannot tell them
  // apart.
  return disk.read(sector * kSector, bytes, kSector) && bytes[510] == 0x55 && bytes[511] == 0xAA;
}

bool AddPartition(ImageIo& disk, unsigned number, uint8_t type, uint64_t start, uint64_t count,
                  std::vector<Partition>& partitions, std::string& message) {
  // Sector 0 holds the table itself, so a volume starting there would overwrite it.
  if (start == 0) return Fail(message, "partition " + std::to_string(number) + " starts in the master boot record");
  // Example: on a 4096-sector image, a start of 2048 with 4096 sectors ends at sector 6144 and is
  // refused.
  if ((start + count) * kSector > disk.length()) {
    return Fail(message, "partition " + std::to_string(number) + " reaches past the end of the image");
  }
  partitions.push_back(Partition{number, type, start * kSector, count * kSector});
  return true;
}

// The logical drives of the extended partition at [base, base + count).
bool ReadLogical(ImageIo& disk, uint64_t base, uint64_t count, std::vector<Partition>& partitions,
                 std::string& message) {
  // Sectors whose records were already read; reaching one again means the links form a cycle.
  std::set<uint64_t> seen;
  uint8_t record[kSector];
  // Ends on a link that is empty or not extended, on an error, or once the list reaches 4 +
  // kMaxLogical entries.
  for (uint64_t at = base; partitions.size() < 4 + kMaxLogical;) {
    if (!seen.insert(at).second) return Fail(message, "the chain of logical drives loops");
    if (!ReadRecord(disk, at, record)) {
      return Fail(message, "the extended partition's record at sector " + std::to_string(at) + " is not valid");
    }
    const Entry logical = EntryAt(record, 0), next = EntryAt(record, 1);
    if (logical.type != 0 && logical.count != 0) {
      // One past 4 plus the logical drives already listed, so the first is 5 and the next 6
      // whatever the primary slots hold.
      const unsigned number = unsigned(4 + std::count_if(partitions.begin(), partitions.end(),
                                                         [](const Partition& p) { return p.number > 4; }) + 1);
      // A drive's start is relative to its own record, while the link below is relative to the
      // extended base. Example: record 2200 with start 10 gives 2210; a link start of 200 gives
      // the next record at 2400.
      const uint64_t start = at + logical.start;
      // A start of 0 would place the drive on its own record.
      if (start + logical.count > base + count || logical.start == 0) {
        return Fail(message, "logical drive " + std::to_string(number) + " lies outside its extended partition");
      }
      if (!AddPartition(disk, number, logical.type, start, logical.count, partitions, message)) return false;
    }
    if (!IsExtendedType(next.type) || next.count == 0) return true;
    at = base + next.start;
    if (at >= base + count) return Fail(message, "the chain of logical drives leaves its extended partition");
  }
  return Fail(message, "the chain of logical drives is too long");
}

// Ranges are half-open [offset, offset + length). Example: sectors 100 to 1099 and 1000 to 1099
// share 100 sectors and are reported by their numbers in list order.
bool CheckOverlaps(const std::vector<Partition>& partitions, std::string& message) {
  for (size_t i = 0; i < partitions.size(); ++i) {
    for (size_t j = i + 1; j < partitions.size(); ++j) {
      const Partition &a = partitions[i], &b = partitions[j];
      if (a.offset < b.offset + b.length && b.offset < a.offset + a.length) {
        return Fail(message, "partitions " + std::to_string(a.number) + " and " + std::to_string(b.number) + " overlap");
      }
    }
  }
  return true;
}

}  // namespace

ImageFormat IdentifyImage(ImageIo& file, uint64_t& dataBytes) {
  // Defaults to the whole file; only the fixed VHD case shrinks it.
  dataBytes = file.length();
  uint8_t head[kSector] = {};
  // The buffer is zeroed and the read's result ignored, so a file shorter than a sector is
  // compared as its bytes followed by zeros.
  file.read(0, head, std::min<uint64_t>(kSector, file.length()));
  if (std::memcmp(head, "QFI\xFB", 4) == 0) return ImageFormat::kQcow2;
  if (std::memcmp(head, "KDMV", 4) == 0 || std::memcmp(head, "COWD", 4) == 0 ||
      std::memcmp(head, "# Disk DescriptorFile", 21) == 0) {
    return ImageFormat::kVmdk;
  }
  if (Le32(head + 0x40) == 0xBEDA107F) return ImageFormat::kVdi;
  if (std::memcmp(head, "conectix", 8) == 0) return ImageFormat::kDynamicVhd;
  uint8_t footer[kSector];
  // A fixed VHD has no header, only a footer in its last sector; files under two sectors are not
  // checked for one.
  if (file.length() >= 2 * kSector && file.read(file.length() - kSector, footer, kSector) &&
      std::memcmp(footer, "conectix", 8) == 0) {
    // Disk type 2 is fixed: the data lies before the footer, raw.
    if (Be32(footer + 60) != 2) return ImageFormat::kDynamicVhd;
    dataBytes = file.length() - kSector;
    return ImageFormat::kFixedVhd;
  }
  return ImageFormat::kRaw;
}

const char* ImageFormatName(ImageFormat format) {
  switch (format) {
    case ImageFormat::kRaw: return "raw";
    case ImageFormat::kFixedVhd: return "fixed VHD";
    case ImageFormat::kDynamicVhd: return "dynamic VHD";
    case ImageFormat::kVmdk: return "VMDK";
    case ImageFormat::kQcow2: return "QCOW2";
    case ImageFormat::kVdi: return "VDI";
  }
  // Reached only for a value outside the enumerators.
  return "unknown";
}

std::string ConvertMessage(ImageFormat format, const std::string& path) {
  return path + " is a " + ImageFormatName(format) +
         " image; convert it to a raw image first: qemu-img convert -O raw " + path + " " + path + ".raw";
}

bool IsFatPartitionType(uint8_t type) {
  return type == 0x01 || type == 0x04 || type == 0x06 || type == 0x0B || type == 0x0C || type == 0x0E;
}

bool ReadPartitions(ImageIo& disk, std::vector<Partition>& partitions, std::string& message) {
  partitions.clear();
  uint8_t mbr[kSector];
  if (!ReadRecord(disk, 0, mbr)) return Fail(message, "the image holds no master boot record");
  std::vector<Entry> extended;
  for (int i = 0; i < 4; ++i) {
    const Entry entry = EntryAt(mbr, i);
    // Unused slots are skipped before their status byte is checked.
    if (entry.type == 0 || entry.count == 0) continue;
    if (entry.type == 0xEE) return Fail(message, "the image is a GPT disk; only MBR partitions can be used");
    if (entry.status != 0x00 && entry.status != 0x80) return Fail(message, "the master boot record is not valid");
    // Extended entries are only range-checked here and held back, so their logical drives are
    // listed after all primary entries.
    if (IsExtendedType(entry.type)) {
      if ((uint64_t(entry.start) + entry.count) * kSector > disk.length() || entry.start == 0) {
        return Fail(message, "the extended partition reaches past the end of the image");
      }
      extended.push_back(entry);
      continue;
    }
    // Primary entries keep their slot number, so slots 1 and 4 in use give numbers 1 and 4 with
    // nothing between.
    if (!AddPartition(disk, unsigned(i + 1), entry.type, entry.start, entry.count, partitions, message)) return false;
  }
  if (extended.size() > 1) return Fail(message, "the master boot record holds more than one extended partition");
  if (!extended.empty() && !ReadLogical(disk, extended[0].start, extended[0].count, partitions, message)) return false;
  // Runs after the chain is read, so logical drives are compared with primary entries too; the
  // extended range itself is never listed, so its own drives cannot clash with it.
  return CheckOverlaps(partitions, message);
}

bool LocateVolume(ImageIo& disk, unsigned partition, VolumeLocation& location, std::string& message) {
  uint8_t first[kSector];
  if (disk.length() < kSector || !disk.read(0, first, kSector)) return Fail(message, "the image is shorter than one sector");
  // A boot sector in sector 0 wins over any table reading, so only partition 0 can be asked for.
  if (LooksLikeBootSector(first)) {
    if (partition != 0) return Fail(message, "the image holds no partition table: its first sector is a boot sector");
    location = VolumeLocation{0, disk.length(), 0};
    return true;
  }
  std::vector<Partition> partitions;
  if (!ReadPartitions(disk, partitions, message)) {
    // Without the signature, the table's reason is replaced by one covering both readings; a
    // signed but broken table keeps its specific reason.
    if (first[510] != 0x55 || first[511] != 0xAA) message = "the image holds neither a partition table nor a FAT volume";
    return false;
  }
  for (const Partition& p : partitions) {
    // Number 0 selects by FAT type and any other number selects exactly; either way the first
    // match in list order wins, primary before logical.
    if (partition != 0 ? p.number == partition : IsFatPartitionType(p.type)) {
      location = VolumeLocation{p.offset, p.length, p.number};
      return true;
    }
  }
  if (partition != 0) return Fail(message, "the image has no partition " + std::to_string(partition));
  return Fail(message, "the image has no FAT partition (types 01h, 04h, 06h, 0Bh, 0Ch, 0Eh)");
}

}  // namespace hv::machine
