// Fields of the BIOS data area (segment 0040h) that the machine's BIOS keeps.
#pragma once

#include <cstdint>

namespace hv::machine {

constexpr uint16_t kBiosDataSegment = 0x0040;
constexpr uint16_t kBdaMemorySize = 0x0013;  // conventional memory in KiB
constexpr uint16_t kBdaDiskStatus = 0x0074;  // status of the last hard-disk operation
constexpr uint16_t kBdaDiskCount = 0x0075;   // number of hard disks

constexpr uint32_t BiosDataLinear(uint16_t offset) { return (uint32_t(kBiosDataSegment) << 4) + offset; }

}  // namespace hv::machine
