#include "config/detection.h"

#include <cstddef>
#include <iterator>

#include "config/diskette_prompts.h"
#include "config/master_boot_record.h"
#include "config/run_state.h"
#include "dosapi/dos.h"
#include "overlay/disk_service_request.h"

namespace hv {
namespace {

constexpr uint8_t kLastDrive = 0xFF;

// The type our own products write into the first entry, and the range of
// the older ones that any entry may hold.
constexpr uint8_t kHalvikType = 0x54;
constexpr uint8_t kFirstProductType = 0x50;
constexpr uint8_t kLastProductType = 0x53;

constexpr uint8_t kBiosReadSectors = 0x02;

// The one read request of the run; its address stays put for the whole run.
const char kRequestOwner = 0;

FarPtr RequestRecord() { return StaticFarFor(&kRequestOwner, sizeof(DiskServiceReadRequest)); }

bool FirstPartitionIsHalvik(const MasterBootRecord& mbr) {
  return mbr.signature == kBootSignature && mbr.entries[0].type == kHalvikType;
}

bool IsProductType(const PartitionEntry& entry) {
  return entry.type >= kFirstProductType && entry.type <= kLastProductType;
}

// The four standard entries, then, in a marked 16-entry table, the twelve
// below them from the nearest down.
bool HasProductPartition(const MasterBootRecord& mbr) {
  for (const PartitionEntry& entry : mbr.entries) {
    if (IsProductType(entry)) return true;
  }
  if (mbr.sixteenEntryMarker != kSixteenEntryMarker) return false;
  for (auto entry = std::rbegin(mbr.furtherEntries); entry != std::rend(mbr.furtherEntries); ++entry) {
    if (IsProductType(*entry)) return true;
  }
  return false;
}

// Either route may show the type; the plain read is tried whenever the
// extended one does not.
bool HasHalvikPartition(uint8_t drive) {
  const FarPtr buffer = State().sectorBuffer;
  if (ReadSectorsExtended(buffer, drive, 0, 1) != 0 && FirstPartitionIsHalvik(GetFar<MasterBootRecord>(buffer))) {
    return true;
  }
  return ReadMasterBootRecord(buffer, drive) != 0 && FirstPartitionIsHalvik(GetFar<MasterBootRecord>(buffer));
}

// From 80h up to the first disk that cannot be read, and no further than
// FFh: the drive number must not wrap round to the diskettes.
bool ScanFindsProductPartition() {
  const FarPtr buffer = State().sectorBuffer;
  for (unsigned drive = kFirstHardDisk; drive <= kLastDrive; ++drive) {
    if (ReadMasterBootRecord(buffer, uint8_t(drive)) == 0) return false;
    const MasterBootRecord mbr = GetFar<MasterBootRecord>(buffer);
    if (mbr.signature == kBootSignature && HasProductPartition(mbr)) return true;
  }
  return false;
}

// Diskette target: either of the first two disks. Hard-disk target: the
// second disk only when the first does not carry the type itself.
bool HalvikTestSaysNeeded() {
  if (TargetIsFloppy()) return HasHalvikPartition(kFirstHardDisk) || HasHalvikPartition(kSecondHardDisk);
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
  const DiskServiceHeader header{DiskServiceCode::kReadSectors, 0, buffer.off, buffer.seg};
  PutFar(request, DiskServiceReadRequest{header, 0, sector, count, kReadKind});
  return SendDiskServiceRequest(request, drive).carry() ? 0 : count;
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
