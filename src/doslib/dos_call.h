// What the library's services share: one way to make a DOS call, and the
// path buffers in the data segment.
#pragma once

#include <cstdint>

#include "dosapi/pc.h"

namespace hv {

constexpr uint16_t kPathBufferSize = 132;
// DOS's own code for a path it cannot follow; given to a path too long for
// the path buffer, so that it fails like a file that is not there.
constexpr uint16_t kPathTooLong = 3;

// Runs INT 21h with the critical-error record cleared first and the result
// passed through CheckDosResult. The armed form also installs the hook.
void CallDos(Regs& regs);
void CallDosArmed(Regs& regs);
// Copies path into path buffer 0 or 1 of the data segment. False when it
// does not fit.
bool PlacePath(int buffer, const char* path, FarPtr& at);
// Forgets the placements of the path buffers (a new run, a new data segment).
void ResetPathBuffers();
// Frees every text file and forgets where its buffer was placed.
void ResetTextFiles();

}  // namespace hv
