// The critical-error hook beside the file services (file_handles.h declares
// ArmCriticalErrorHook, CheckDosResult and CriticalErrorCode): the handler
// itself, the clearing every DOS call starts with, and the reset for a new run.
#pragma once

#include <cstdint>

#include "doslib/file_handles.h"

namespace hv {

constexpr uint16_t kNoCriticalError = 0xFFFF;
// What a critical error with error word 0 (write-protected) is reported as, so
// that no caller mistakes it for success.
constexpr uint16_t kWriteProtectedCode = 19;

// Entered by DOS in the middle of a request: records the error word (DI) and
// answers Ignore (AL = 0).
void CriticalErrorHandler(Regs& regs);
// Forgets a recorded critical error; done right before every DOS call so that a
// stale record never turns a later success into a failure.
void ClearCriticalError();
// A failure code as the services return it: 0 (a critical error with word 0)
// becomes 19.
uint16_t NonzeroFailureCode(uint16_t code);
// As at program start: no handler installed, nothing recorded.
void ResetCriticalErrorHook();

}  // namespace hv
