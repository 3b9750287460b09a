// The critical-error hook: the handler that DOS enters, the record it keeps,
// and what a DOS call does with that record before and after (dos_call.h
// chooses per call).
#pragma once

#include <cstdint>

#include "dosapi/pc.h"

namespace hv {

constexpr uint16_t kNoCriticalError = 0xFFFF;
// What a critical error with error word 0 (write-protected) is reported as, so
// that no caller mistakes it for success.
constexpr uint16_t kWriteProtectedCode = 19;

// Entered by DOS in the middle of a request: records the error word (DI) and
// answers Ignore (AL = 0).
void CriticalErrorHandler(Regs& regs);
// The recorded error word, or kNoCriticalError.
uint16_t CriticalErrorCode();
// Installs the handler on first use and clears the record; done right before
// a DOS call.
void ArmCriticalErrorHook();
// Passes a DOS result through: keeps DOS's failure, or turns a critical error
// recorded during a call that DOS reported as done into a failure.
void CheckDosResult(Regs& regs);
// Forgets a recorded critical error; done right before every DOS call so that a
// stale record never turns a later success into a failure.
void ClearCriticalError();
// A failure code as the services return it: 0 (a critical error with word 0)
// becomes 19.
uint16_t NonzeroFailureCode(uint16_t code);
// As at program start: no handler installed, nothing recorded.
void ResetCriticalErrorHook();

}  // namespace hv
