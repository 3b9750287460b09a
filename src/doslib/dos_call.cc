/*
 * Routes each INT 21h call through one choice of handling for the critical-error record. It also
 * keeps two path buffers in the data segment, so that one call can carry two paths.
 */
#include "doslib/dos_call.h"

#include <cstring>

#include "dosapi/dos.h"
#include "doslib/critical_error.h"

namespace hv {
namespace {
FarPtr pathBuffers[2];
}  // namespace

bool CallDos(Regs& regs, CriticalErrors policy) {
  if (policy == CriticalErrors::kArm) {
    ArmCriticalErrorHook();
  } else if (policy != CriticalErrors::kIgnore) {
    ClearCriticalError();
  }
  int86x(0x21, regs);
  if (policy == CriticalErrors::kCheck || policy == CriticalErrors::kArm) CheckDosResult(regs);
  return !regs.carry();
}

bool PlacePath(int buffer, const char* path, FarPtr& at) {
  // 131 characters plus the terminator fill the 132 bytes; a longer path fails.
  if (std::strlen(path) >= kPathBufferSize) return false;
  if (pathBuffers[buffer].isNull()) pathBuffers[buffer] = StaticFar(kPathBufferSize);
  PutFarString(pathBuffers[buffer], path);
  at = pathBuffers[buffer];
  return true;
}

void ResetPathBuffers() { pathBuffers[0] = pathBuffers[1] = FarPtr{}; }

}  // namespace hv
