// Whether the boot drive needs the Halvik driver, decided once per run from
// the options, the kind of target and the master boot records of the BIOS
// hard disks. Reads disks, never writes them, and prints nothing.
#pragma once

#include <cstdint>

#include "dosapi/pc.h"

namespace hv {

// Run stage: RequiredDrivers becomes empty, or "HVDRVR.BIN" then "TROVA.OVL".
// Always 0: the run goes on.
int16_t FillRequiredDrivers();

// 1 when the driver is needed, else 0; decided on the first call.
int16_t IsDriverNeeded();
// 1 when the overlay file is needed (exactly when the driver is), else 0.
int16_t IsOverlayNeeded();

// Reads count sectors from sector on through the disk service's read request
// (INT 13h E0h). Returns count, or 0 when nothing answered or the read failed.
uint16_t ReadSectorsExtended(FarPtr buffer, uint8_t drive, uint32_t sector, uint8_t count);

// Reads the drive's first sector with the plain BIOS read. 1 on success, else 0.
int16_t ReadMasterBootRecord(FarPtr buffer, uint8_t drive);

}  // namespace hv
