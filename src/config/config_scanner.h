// The scan of the target's CONFIG.SYS: its DEVICE lines with their numbers
// and driver directories, the first menu line, BUFFERS and FILES.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hv {

// Limits that keep line keys and the text block in range.
constexpr uint32_t kLargestConfigSys = 65407;
constexpr uint16_t kConfigLineLimit = 32767;
// Lines are read in parts of at most this many characters.
constexpr size_t kConfigLineMax = 255;

// 0 go on (also without a CONFIG.SYS), 1 failed and reported, -1 Esc.
int16_t ScanConfigSys();

}  // namespace hv
