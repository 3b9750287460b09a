// Loads the disk services overlay TROVA.OVL into a DOS memory block for one
// run, starts it, and stops and frees it at the end. Talks to DOS directly
// (memory blocks, Load Overlay), with calls that leave the library's
// critical-error record alone, and to the overlay by far calls and INT 13h
// function E0h requests.
#pragma once

#include <cstdint>

#include "dosapi/pc.h"

namespace hv {

// The overlay's file, looked for in the directory the loader is given.
inline constexpr char kOverlayFileName[] = "TROVA.OVL";
// The presence value that every copy of the overlay answers request 05h with.
constexpr uint16_t kDiskServicePresence = HV_TROVA_PRESENCE;
// Bytes that LoadOverlay writes into the caller's message area.
constexpr uint16_t kOverlayMessageSize = 80;
constexpr uint16_t kOverlayPathSize = 80;

// LoadOverlay's status values.
constexpr int16_t kOverlayLoaded = 0;
constexpr int16_t kOverlayNoMemory = -1;
constexpr int16_t kOverlayBadFile = -2;
constexpr int16_t kOverlayInvalidFile = -3;
// The file failed the integrity check, which has reported it; the message
// area is left empty and the run is to stop.
constexpr int16_t kOverlayCorrupted = -4;

// What a successful LoadOverlay also gives; the program uses neither.
struct OverlayLoadInfo {
  uint16_t residentBytes = 0;  // the paragraphs kept, times 16
  uint16_t startDx = 0;        // DX as the start entry left it
};

// The directory the overlay is loaded from: empty, or ending in a backslash
// or a colon, or a backslash is added.
void SetOverlayDirectory(const char* directory);
// The block handed to a level-3 overlay's parameter entry; null for none.
void SetOverlayParameters(FarPtr block);
// Load from the file even when a copy already answers request 00h.
void SkipResidentCheck();
// Fills message (at least 80 bytes) with exactly 80 bytes and returns one of
// the status values above. loadSegment 0: the loader allocates the block.
int16_t LoadOverlay(char* message, uint16_t loadSegment, OverlayLoadInfo* info = nullptr);
// Stops the overlay and frees its block; nothing when none is loaded.
void UnloadOverlay();

// Keep and give back the per-drive values (80h, 81h) of a disk service that
// was resident before the load. 0 when a service answered, 1 when none did.
int SaveDiskServiceState();
int RestoreDiskServiceState();
// Issues the loader's request record to the disk service for drive, keeping
// the BIOS's last hard-disk status across a failed request.
Regs CallDiskService(uint8_t drive);

// Forgets everything: a new run starts with no overlay, no directory and no
// parameter block, and places its far data anew.
void ResetOverlayLoader();

}  // namespace hv
