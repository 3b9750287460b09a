#include "doslib/critical_error.h"

#include "dosapi/dos.h"

namespace hv {
namespace {

constexpr FarPtr kInt24Vector{0x0090, 0x0000};

uint16_t criticalErrorCode = kNoCriticalError;
uint8_t hookInstalled = 0;
// The handler's far address, registered once for the PC it was made on.
Pc* handlerPc = nullptr;
FarPtr handlerAddress;

FarPtr HandlerAddress() {
  if (handlerPc != &ThePc()) {
    handlerAddress = ThePc().registerCallback(CriticalErrorHandler);
    handlerPc = &ThePc();
  }
  return handlerAddress;
}

}  // namespace

uint16_t CriticalErrorCode() { return criticalErrorCode; }

void ClearCriticalError() { criticalErrorCode = kNoCriticalError; }

uint16_t NonzeroFailureCode(uint16_t code) { return code == 0 ? kWriteProtectedCode : code; }

void ArmCriticalErrorHook() {
  ClearCriticalError();
  if (hookInstalled == 1) return;
  // Straight into the vector table; DOS restores the old vector at exit.
  PutFar(kInt24Vector, HandlerAddress());
  hookInstalled = 1;
}

void CriticalErrorHandler(Regs& regs) {
  criticalErrorCode = regs.di;
  regs.setAl(0);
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
  handlerPc = nullptr;
}

}  // namespace hv
