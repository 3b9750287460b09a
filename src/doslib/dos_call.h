// What the library's services share: one way to make a DOS call, the path
// buffers in the data segment, and the shape of a failure code.
#pragma once

#include <cstdint>

#include "dosapi/pc.h"

namespace hv {

constexpr uint16_t kPathBufferSize = 132;
// DOS's own code for a path it cannot follow; given to a path too long for
// the path buffer, so that it fails like a file that is not there.
constexpr uint16_t kPathTooLong = 3;

// Clears the critical-error record (installing the hook on first use), runs
// INT 21h and passes the result through CheckDosResult.
void CallDos(Regs& regs);
// The code of a failed call; a critical error word of 0 (write-protected)
// becomes 19, so that no failure ever reads as success.
uint16_t FailureCode(const Regs& regs);
// Copies path into path buffer 0 or 1 of the data segment. False when it
// does not fit.
bool PlacePath(int buffer, const char* path, FarPtr& at);
// Forgets the placements of the path buffers (a new run, a new data segment).
void ResetPathBuffers();
// Forgets the hook's installation and record (a new run on a new machine).
void ResetCriticalErrorHook();

}  // namespace hv
