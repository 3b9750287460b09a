#include "doslib/dos_call.h"
#include "doslib/file_handles.h"
#include "dosapi/dos.h"

namespace hv {
namespace {

constexpr uint16_t kNoCriticalError = 0xFFFF;
constexpr FarPtr kCriticalErrorVector{0x0090, 0x0000};

uint16_t criticalErrorCode = kNoCriticalError;
uint8_t hookInstalled = 0;

// Entered by DOS in the middle of a request: record the error word and
// answer Ignore, so that the service that made the request fails instead
// of DOS asking the user.
void CriticalErrorHandler(Regs& regs) {
  criticalErrorCode = regs.di;
  regs.setAl(0);
}

}  // namespace

uint16_t CriticalErrorCode() { return criticalErrorCode; }

void ArmCriticalErrorHook() {
  criticalErrorCode = kNoCriticalError;
  if (hookInstalled == 1) return;
  const FarPtr handler = ThePc().registerCallback(CriticalErrorHandler);
  pokew(kCriticalErrorVector, handler.off);
  pokew(FarAdd(kCriticalErrorVector, 2), handler.seg);
  hookInstalled = 1;
}

void CheckDosResult(Regs& regs) {
  if (regs.carry()) return;
  const uint16_t recorded = criticalErrorCode;
  criticalErrorCode = kNoCriticalError;
  if (recorded == kNoCriticalError) return;
  regs.setCarry(true);
  regs.ax = recorded;
}

void ResetCriticalErrorHook() {
  criticalErrorCode = kNoCriticalError;
  hookInstalled = 0;
}

}  // namespace hv
