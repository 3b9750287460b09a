#include "overlay/overlay_loader.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "dosapi/dos.h"
#include "doslib/dos_call.h"
#include "doslib/integrity_check.h"
#include "overlay/disk_service_request.h"
#include "overlay/overlay_header.h"

namespace hv {
namespace {

constexpr char kNoMemoryText[] = "TROVA NOT LOADED! NOT ENOUGH MEMORY.";
constexpr char kBadFileText[] = "TROVA NOT LOADED! BAD OR MISSING TROVA.OVL FILE.";
constexpr char kInvalidFileText[] = "TROVA NOT LOADED! INVALID TROVA.OVL FILE.";
constexpr char kCorruptedText[] = "";  // the integrity check has reported it

constexpr uint16_t kDosInsufficientMemory = 8;
// The BIOS's status of the last hard-disk operation.
constexpr FarPtr kDiskStatusByte{0x0074, 0x0040};

// Load Overlay's parameter block.
struct LoadParameters {
  uint16_t loadSegment;
  uint16_t relocationFactor;
};
static_assert(offsetof(LoadParameters, loadSegment) == 0);
static_assert(offsetof(LoadParameters, relocationFactor) == 2);
static_assert(sizeof(LoadParameters) == 4);

// Far data: what DOS and the disk service read by address.
struct FarData {
  bool placed = false;
  FarPtr overlayPath;
  FarPtr request;
  FarPtr loadParameters;
};

struct LoaderState {
  char overlayPath[kOverlayPathSize] = "";
  bool pathTooLong = false;  // the directory left no room for the file name
  FarPtr parameterBlock;
  bool skipResident = false;
  uint16_t loadSegment = 0;
  uint16_t blockSegment = 0;
  uint16_t blockParagraphs = 0;
  uint16_t headerOffset = 0;
  OverlayHeader header{};
  bool loaded = false;
  bool integrityDone = false;
  uint32_t residentDriveState[2] = {0, 0};
  uint8_t savedDiskStatus = 0;
};

FarData farData;
LoaderState state;

const FarData& Far() {
  if (!farData.placed) {
    farData.overlayPath = StaticFar(kOverlayPathSize);
    farData.request = StaticFar(sizeof(DiskServiceHeader));  // the loader's requests are headers only
    farData.loadParameters = StaticFar(sizeof(LoadParameters));
    farData.placed = true;
  }
  return farData;
}

// Writes exactly kOverlayMessageSize bytes: the text, then zeros.
void CopyStatusText(char* message, const char* text) {
  std::memset(message, 0, kOverlayMessageSize);
  std::memcpy(message, text, std::min<size_t>(std::strlen(text), kOverlayMessageSize - 1));
}

void FreeDosBlock(uint16_t segment) {
  Regs regs;
  regs.ax = 0x4900;
  regs.es = segment;
  CallDos(regs, CriticalErrors::kIgnore);
}

// A far call to one of the overlay's entries; the program's DS is the same
// afterwards whatever the entry did with it.
Regs CallEntry(const uint8_t (&entry)[4], Regs regs) {
  const uint16_t ds = ThePc().dataSegment();
  regs.ds = ds;
  ThePc().callFar(HeaderFarPtr(entry), regs);
  regs.ds = ds;
  return regs;
}

Regs SendRequest(DiskServiceCode code, uint8_t drive, uint32_t value = 0) {
  PutFar(Far().request, DiskServiceHeader{code, 0, uint16_t(value), uint16_t(value >> 16)});
  return CallDiskService(drive);
}

bool ServicePresent() {
  const Regs regs = SendRequest(DiskServiceCode::kPresence, kFirstHardDisk);
  return !regs.carry() && regs.cx == kDiskServicePresence;
}

// Step 1: a copy that is already resident answers request 00h.
bool FoundResidentCopy(char* message, OverlayLoadInfo* info) {
  const Regs regs = SendRequest(DiskServiceCode::kResidentCheck, kFirstHardDisk);
  if (regs.carry() || regs.es == Far().request.seg || regs.dx == kFirstHardDisk) return false;
  CopyFromFar(message, FarPtr{regs.bx, regs.es}, kOverlayMessageSize);
  if (info != nullptr) *info = OverlayLoadInfo{uint16_t(regs.cx * 16u), regs.dx};
  return true;
}

// Asks DOS for the largest free block, as a whole: a request for FFFFh
// paragraphs fails and tells the size of the largest one.
bool AllocateLargestBlock() {
  Regs regs;
  regs.ax = 0x4800;
  regs.bx = 0xFFFF;
  const bool allocated = CallDos(regs, CriticalErrors::kIgnore);
  state.blockParagraphs = regs.bx;
  if (!allocated) {
    regs.ax = 0x4800;
    if (!CallDos(regs, CriticalErrors::kIgnore)) return false;
  }
  state.blockSegment = regs.ax;
  return true;
}

bool AppendFileName() {
  const size_t used = std::strlen(state.overlayPath);
  if (state.pathTooLong || used + sizeof kOverlayFileName > kOverlayPathSize) return false;
  std::memcpy(state.overlayPath + used, kOverlayFileName, sizeof kOverlayFileName);
  return true;
}

// Load Overlay into the block; 0 or the DOS error code.
uint16_t LoadFile() {
  const FarData& far = Far();
  PutFarString(far.overlayPath, state.overlayPath);
  PutFar(far.loadParameters, LoadParameters{state.blockSegment, state.blockSegment});
  Regs regs;
  regs.ax = 0x4B03;
  regs.ds = far.overlayPath.seg;
  regs.dx = far.overlayPath.off;
  regs.es = far.loadParameters.seg;
  regs.bx = far.loadParameters.off;
  return CallDos(regs, CriticalErrors::kIgnore) ? 0 : regs.ax;
}

bool FindHeader() {
  // A block the caller gives is searched as one of 64 KiB.
  const uint32_t blockBytes = state.loadSegment != 0 ? 0x10000 : state.blockParagraphs * 16u;
  const FarPtr block{0, state.blockSegment};
  const auto offset =
      FindOverlayHeader(HeaderSearchWindow(blockBytes), [block](uint16_t at) { return peekb(FarAdd(block, at)); });
  if (!offset) return false;
  state.headerOffset = *offset;
  return true;
}

void CopyHeader() {
  CopyFromFar(&state.header, FarPtr{state.headerOffset, state.blockSegment}, sizeof state.header);
}

// Steps 5 to 8: the file loaded, its header found and copied; a file that
// asks for the integrity check is checked and, when intact, loaded once more.
int16_t LoadAndFindHeader() {
  for (;;) {
    const uint16_t error = LoadFile();
    if (error != 0) return error == kDosInsufficientMemory ? kOverlayNoMemory : kOverlayBadFile;
    if (!FindHeader()) return kOverlayInvalidFile;
    CopyHeader();
    if (state.header.level < 2 || state.integrityDone) return kOverlayLoaded;
    if (!CheckFileIntegrity(state.overlayPath)) return kOverlayCorrupted;
    state.integrityDone = true;
  }
}

const char* StatusText(int16_t status) {
  switch (status) {
    case kOverlayNoMemory: return kNoMemoryText;
    case kOverlayBadFile: return kBadFileText;
    case kOverlayCorrupted: return kCorruptedText;
    default: return kInvalidFileText;
  }
}

int16_t Fail(char* message, int16_t status) {
  if (state.loadSegment == 0) FreeDosBlock(state.blockSegment);
  CopyStatusText(message, StatusText(status));
  return status;
}

}  // namespace

void SetOverlayDirectory(const char* directory) {
  const size_t length = std::strlen(directory);
  const bool addBackslash = length != 0 && directory[length - 1] != '\\';
  const size_t needed = length + (addBackslash ? 1 : 0) + 1;
  state.pathTooLong = needed > kOverlayPathSize;
  state.overlayPath[0] = '\0';
  if (state.pathTooLong) return;
  std::memcpy(state.overlayPath, directory, length + 1);
  if (addBackslash) std::strcat(state.overlayPath, "\\");
}

void SetOverlayParameters(FarPtr block) { state.parameterBlock = block; }

void SkipResidentCheck() { state.skipResident = true; }

int16_t LoadOverlay(char* message, uint16_t loadSegment, OverlayLoadInfo* info) {
  if (!state.skipResident && FoundResidentCopy(message, info)) return kOverlayLoaded;
  state.loadSegment = loadSegment;
  state.blockSegment = loadSegment;
  if (loadSegment == 0 && !AllocateLargestBlock()) {
    CopyStatusText(message, kNoMemoryText);
    return kOverlayNoMemory;
  }
  state.integrityDone = false;
  if (!AppendFileName()) return Fail(message, kOverlayBadFile);
  const int16_t status = LoadAndFindHeader();
  if (status != kOverlayLoaded) return Fail(message, status);

  SaveDiskServiceState();
  if (state.header.level >= 3 && !state.parameterBlock.isNull()) {
    Regs regs;
    regs.es = state.parameterBlock.seg;
    regs.si = state.parameterBlock.off;
    CallEntry(state.header.parameterEntry, regs);
  }
  const Regs started = CallEntry(state.header.startEntry, Regs{});
  state.loaded = true;
  // The stop entry used later is the one the block holds after the start.
  CopyHeader();
  if (loadSegment == 0) {
    Regs regs;
    regs.ax = 0x4A00;
    regs.es = state.blockSegment;
    regs.bx = started.cx;
    CallDos(regs, CriticalErrors::kIgnore);
  }
  CopyFromFar(message, FarPtr{started.bx, started.es}, kOverlayMessageSize);
  if (info != nullptr) *info = OverlayLoadInfo{uint16_t(started.cx * 16u), started.dx};
  return kOverlayLoaded;
}

void UnloadOverlay() {
  if (!state.loaded) return;
  state.loaded = false;
  CallEntry(state.header.stopEntry, Regs{});
  RestoreDiskServiceState();
  if (state.loadSegment == 0) FreeDosBlock(state.blockSegment);
}

int SaveDiskServiceState() {
  if (!ServicePresent()) {
    state.residentDriveState[0] = state.residentDriveState[1] = 0;
    return 1;
  }
  for (int i = 0; i < 2; ++i) {
    const Regs regs = SendRequest(DiskServiceCode::kGetDriveValue, uint8_t(kFirstHardDisk + i));
    state.residentDriveState[i] = regs.carry() ? 0 : (uint32_t(regs.dx) << 16) | regs.bx;
  }
  return 0;
}

int RestoreDiskServiceState() {
  if (!ServicePresent()) return 1;
  for (int i = 0; i < 2; ++i) SendRequest(DiskServiceCode::kSetDriveValue, uint8_t(kFirstHardDisk + i), state.residentDriveState[i]);
  return 0;
}

Regs CallDiskService(uint8_t drive) {
  state.savedDiskStatus = peekb(kDiskStatusByte);
  const Regs regs = SendDiskServiceRequest(Far().request, drive);
  if (regs.carry() && peekb(kDiskStatusByte) != state.savedDiskStatus) pokeb(kDiskStatusByte, state.savedDiskStatus);
  return regs;
}

void ResetOverlayLoader() {
  farData = FarData{};
  state = LoaderState{};
}

}  // namespace hv
