// The CONFIG.SYS stage: plan, ask, rewrite CONFIG.SYS line by line with the
// old file kept as CONFIG.BAK (or report it OK), then note the time stamps
// of the driver files already in the driver directory.
#pragma once

#include <cstdint>

namespace hv {

// 0 go on, 1 failed and reported, -1 Esc.
int16_t ConfigStage();
// 0 written or answered No, 1 failed and reported (the old file back in
// place), -1 Esc.
int16_t WriteConfigSys();
// DriverFileInfo from the copies in rootPath; an entry whose file does not
// open keeps 0 and 0.
void RecordInstalledStamps();

}  // namespace hv
