#include "doslib/critical_error.h"

#include <gtest/gtest.h>

#include "dosapi/dos.h"
#include "support/program_machine.h"

namespace hv {
namespace {

using test::ProgramMachine;

constexpr FarPtr kInt24{0x0090, 0x0000};

// Enters INT 24h as DOS does for a critical error with the given error word.
uint8_t RaiseCriticalError(uint16_t errorWord) {
  Regs regs;
  regs.ax = 0x1A02;
  regs.di = errorWord;
  int86x(0x24, regs);
  return regs.al();
}

TEST(CriticalErrorTest, ArmingInstallsTheHandlerOnceAndItAnswersIgnore) {
  ProgramMachine pc;
  const FarPtr before{peekw(kInt24), peekw(FarAdd(kInt24, 2))};
  ArmCriticalErrorHook();
  const FarPtr installed{peekw(kInt24), peekw(FarAdd(kInt24, 2))};
  EXPECT_NE(installed, before);
  EXPECT_EQ(RaiseCriticalError(0x0002), 0);
  EXPECT_EQ(CriticalErrorCode(), 0x0002);

  // Arming again clears the record and leaves the vector alone.
  pokew(kInt24, 0x1234);
  ArmCriticalErrorHook();
  EXPECT_EQ(CriticalErrorCode(), kNoCriticalError);
  EXPECT_EQ(peekw(kInt24), 0x1234);
}

TEST(CriticalErrorTest, CheckDosResultKeepsDosFailuresAndTurnsRecordsIntoFailures) {
  struct Case {
    bool carryIn;
    uint16_t recorded;
    bool carryOut;
    uint16_t axOut;
    uint16_t recordAfter;
  } cases[] = {
      {true, 0x0002, true, 0x0005, 0x0002},                     // DOS's own failure wins; record stays
      {false, kNoCriticalError, false, 0x0005, kNoCriticalError},  // success passes unchanged
      {false, 0x0002, true, 0x0002, kNoCriticalError},           // ignored error is a failure
      {false, 0x0000, true, 0x0000, kNoCriticalError},           // write-protected: word 0
  };
  ProgramMachine pc;
  ArmCriticalErrorHook();
  for (const auto& c : cases) {
    ClearCriticalError();
    if (c.recorded != kNoCriticalError) RaiseCriticalError(c.recorded);
    Regs regs;
    regs.ax = 0x0005;
    regs.dx = 0x4242;
    regs.setCarry(c.carryIn);
    CheckDosResult(regs);
    EXPECT_EQ(regs.carry(), c.carryOut) << c.recorded;
    EXPECT_EQ(regs.ax, c.axOut) << c.recorded;
    EXPECT_EQ(regs.dx, 0x4242);
    EXPECT_EQ(CriticalErrorCode(), c.recordAfter) << c.recorded;
  }
}

TEST(CriticalErrorTest, ANewRunInstallsTheHandlerInItsOwnMachine) {
  for (int run = 0; run < 2; ++run) {
    ProgramMachine pc;
    ArmCriticalErrorHook();
    EXPECT_EQ(RaiseCriticalError(0x000C), 0) << run;
    EXPECT_EQ(CriticalErrorCode(), 0x000C) << run;
  }
}

}  // namespace
}  // namespace hv
