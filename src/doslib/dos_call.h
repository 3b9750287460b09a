// What the library's services share: the one way the program calls DOS, and
// the path buffers in the data segment.
#pragma once

#include <cstdint>

#include "dosapi/pc.h"

namespace hv {

constexpr uint16_t kPathBufferSize = 132;
// DOS's own code for a path it cannot follow; given to a path too long for
// the path buffer, so that it fails like a file that is not there.
constexpr uint16_t kPathTooLong = 3;

// What a DOS call does with the critical-error record (critical_error.h),
// chosen where the call is made.
enum class CriticalErrors : uint8_t {
  kIgnore,  // neither cleared nor read: the call leaves the record as it is
  kClear,   // cleared first; a critical error met by the call is not its failure
  kCheck,   // cleared first; one recorded during the call fails it
  kArm,     // the hook installed on first use and the record cleared; checked after
};

// Issues INT 21h with regs, which hold DOS's answer afterwards. True when
// the call succeeded: carry clear, and no critical error where one is read.
bool CallDos(Regs& regs, CriticalErrors policy);
// Copies path into path buffer 0 or 1 of the data segment. False when it
// does not fit.
bool PlacePath(int buffer, const char* path, FarPtr& at);
// Forgets the placements of the path buffers (a new run, a new data segment).
void ResetPathBuffers();

}  // namespace hv
