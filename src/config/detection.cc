#include "config/detection.h"

#include <cstddef>

#include "config/run_state.h"
#include "dosapi/dos.h"
#include "overlay/disk_service_request.h"

namespace hv {
namespace {

constexpr uint8_t kFirstHardDisk = 0x80;
constexpr uint8_t kSecondHardDisk = 0x81;
constexpr uint8_t kLastDrive = 0xFF;

// Master boot record fields.
constexpr uint16_t kSignatureOffset = 0x1FE;
constexpr uint16_t kBootSignature = 0xAA55;
constexpr uint16_t kFirstTypeOffset = 0x1C2;
constexpr uint16_t kEntrySize = 0x10;
constexpr uint16_t kStandardEntries = 4;
constexpr uint16_t kMarkerOffset = 0xFC;
constexpr uint16_t kSixteenEntryMarker = 0x55AA;
constexpr uint16_t kFurtherEntries = 12;

// The type our own products write into the first entry, and the range of
// the older ones that any entry may hold.
constexpr uint8_t kHalvikType = 0x54;
constexpr uint8_t kFirstProductType = 0x50;
constexpr uint8_t kLastProductType = 0x53;

constexpr uint8_t kBiosReadSectors = 0x02;

// The one read request of the run; its address stays put for the whole run.
const char kRequestOwner = 0;

FarPtr RequestRecord() { return StaticFarFor(&kRequestOwner, kDiskServiceReadSize); }

FarPtr Field(FarPtr record, size_t offset) { return FarAdd(record, uint16_t(offset)); }

bool HasBootSignature(FarPtr sector) { return peekw(FarAdd(sector, kSignatureOffset)) == kBootSignature; }

bool FirstPartitionIsHalvik(FarPtr sector) {
  return HasBootSignature(sector) && peekb(FarAdd(sector, kFirstTypeOffset)) == kHalvikType;
}

bool IsProductType(FarPtr typeByte) {
  const uint8_t type = peekb(typeByte);
  return type >= kFirstProductType && type <= kLastProductType;
}

// The four standard entries, then, in a marked 16-entry table, the twelve
// below them from the nearest down.
bool HasProductPartition(FarPtr sector) {
  for (uint16_t i = 0; i < kStandardEntries; ++i) {
    if (IsProductType(FarAdd(sector, uint16_t(kFirstTypeOffset + i * kEntrySize)))) return true;
  }
  if (peekw(FarAdd(sector, kMarkerOffset)) != kSixteenEntryMarker) return false;
  for (uint16_t i = 1; i <= kFurtherEntries; ++i) {
    if (IsProductType(FarAdd(sector, uint16_t(kFirstTypeOffset - i * kEntrySize)))) return true;
  }
  return false;
}

// Either route may show the type; the plain read is tried whenever the
// extended one does not.
bool HasHalvikPartition(uint8_t drive) {
  const FarPtr buffer = State().sectorBuffer;
  if (ReadSectorsExtended(buffer, drive, 0, 1) != 0 && FirstPartitionIsHalvik(buffer)) return true;
  return ReadMasterBootRecord(buffer, drive) != 0 && FirstPartitionIsHalvik(buffer);
}

// From 80h up to the first disk that cannot be read, and no further than
// FFh: the drive number must not wrap round to the diskettes.
bool ScanFindsProductPartition() {
  const FarPtr buffer = State().sectorBuffer;
  for (unsigned drive = kFirstHardDisk; drive <= kLastDrive; ++drive) {
    if (ReadMasterBootRecord(buffer, uint8_t(drive)) == 0) return false;
    if (HasBootSignature(buffer) && HasProductPartition(buffer)) return true;
  }
  return false;
}

bool TargetIsDiskette() {
  const char target = State().options.targetDrive;
  return target == 'A' || target == 'B';
}

// Diskette target: either of the first two disks. Hard-disk target: the
// second disk only when the first does not carry the type itself.
bool HalvikTestSaysNeeded() {
  if (TargetIsDiskette()) return HasHalvikPartition(kFirstHardDisk) || HasHalvikPartition(kSecondHardDisk);
  return !HasHalvikPartition(kFirstHardDisk) && HasHalvikPartition(kSecondHardDisk);
}

void AppendRequired(const char* fileName) {
  RunState& state = State();
  state.requiredDrivers[state.requiredCount++] = LineRef{nullptr, fileName, 0};
}

}  // namespace

int16_t FillRequiredDrivers() {
  State().requiredCount = 0;
  if (IsDriverNeeded() == 1) AppendRequired(kDriverFileName);
  if (IsOverlayNeeded() == 1) AppendRequired(kOverlayFileName);
  return 0;
}

int16_t IsDriverNeeded() {
  RunState& state = State();
  if (state.driverNeeded != -1) return state.driverNeeded;
  state.driverNeeded = 0;
  if (state.options.removeDrivers) return 0;
  if (state.options.unconditional || HalvikTestSaysNeeded() || ScanFindsProductPartition()) {
    state.driverNeeded = 1;
  }
  return state.driverNeeded;
}

int16_t IsOverlayNeeded() {
  RunState& state = State();
  if (state.overlayNeeded == -1) state.overlayNeeded = IsDriverNeeded();
  return state.overlayNeeded;
}

uint16_t ReadSectorsExtended(FarPtr buffer, uint8_t drive, uint32_t sector, uint8_t count) {
  const FarPtr request = RequestRecord();
  pokeb(Field(request, offsetof(DiskServiceRequest, code)), uint8_t(DiskServiceCode::kReadSectors));
  pokeb(Field(request, offsetof(DiskServiceRequest, zero)), 0);
  pokew(Field(request, offsetof(DiskServiceRequest, valueLow)), buffer.off);
  pokew(Field(request, offsetof(DiskServiceRequest, valueHigh)), buffer.seg);
  pokew(Field(request, offsetof(DiskServiceRequest, firstSector)), uint16_t(sector));
  pokew(Field(request, offsetof(DiskServiceRequest, firstSector) + 2), uint16_t(sector >> 16));
  pokeb(Field(request, offsetof(DiskServiceRequest, count)), count);
  pokeb(Field(request, offsetof(DiskServiceRequest, readKind)), kReadKind);

  Regs regs;
  regs.ax = uint16_t(kDiskServiceFunction << 8);
  regs.setDl(drive);
  regs.es = request.seg;
  regs.bx = request.off;
  int86x(0x13, regs);
  return regs.carry() ? 0 : count;
}

int16_t ReadMasterBootRecord(FarPtr buffer, uint8_t drive) {
  Regs regs;
  regs.setAh(kBiosReadSectors);
  regs.setAl(1);
  regs.setCh(0);
  regs.setCl(1);
  regs.setDh(0);
  regs.setDl(drive);
  regs.es = buffer.seg;
  regs.bx = buffer.off;
  int86x(0x13, regs);
  return regs.carry() ? 0 : 1;
}

}  // namespace hv
