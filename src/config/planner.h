// The plan of the new CONFIG.SYS, made before anything is written: which
// DEVICE lines get "REM ", in front of which line "DEVICE=HVDRVR.BIN" goes,
// and from which directory the driver files are managed.
#pragma once

#include <cstdint>

namespace hv {

// Rewrites the line keys of DeviceTable and of the driver's RequiredDrivers
// entry, and may point rootPath at the directory of a driver line that stays.
// Runs once per run: a second run would negate the remark marks back.
void PlanPlacement();
// 1 when CONFIG.SYS must be written, 0 when it already is as planned.
int16_t ConfigNeedsChange();

}  // namespace hv
