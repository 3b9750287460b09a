#include "doslib/dos_call.h"

#include <gtest/gtest.h>

#include "dosapi/dos.h"
#include "doslib/critical_error.h"
#include "support/program_drive.h"

namespace hv {
namespace {

// What each policy makes of a record left over from an earlier call, and of
// a critical error (drive not ready, answered Ignore) met by the call itself.
struct PolicyCase {
  CriticalErrors policy;
  bool staleKept;            // a record from before survives a successful call
  bool failsOnIgnoredError;  // the ignored critical error fails the call
  bool errorKept;            // ... and stays recorded afterwards
};

constexpr PolicyCase kPolicies[] = {
    {CriticalErrors::kIgnore, true, false, true},
    {CriticalErrors::kClear, false, false, true},
    {CriticalErrors::kCheck, false, true, false},
    {CriticalErrors::kArm, false, true, false},
};

void RecordCriticalError() {
  Regs regs;
  regs.di = 0x0002;
  CriticalErrorHandler(regs);
}

TEST(DosCallTest, EachPolicyTreatsTheCriticalErrorRecordAsChosen) {
  for (const PolicyCase& c : kPolicies) {
    SCOPED_TRACE(int(c.policy));
    test::ProgramDrive pc;
    ArmCriticalErrorHook();

    RecordCriticalError();
    Regs version;
    version.ax = 0x3000;
    EXPECT_TRUE(CallDos(version, c.policy));
    EXPECT_EQ(CriticalErrorCode() != kNoCriticalError, c.staleKept);

    ClearCriticalError();
    pc.put("A.TXT", "a");
    pc.driveC().notReady = true;
    FarPtr path;
    ASSERT_TRUE(PlacePath(0, "C:\\A.TXT", path));
    Regs open;
    open.ax = 0x3D00;
    open.ds = path.seg;
    open.dx = path.off;
    EXPECT_EQ(CallDos(open, c.policy), !c.failsOnIgnoredError);
    EXPECT_EQ(CriticalErrorCode() != kNoCriticalError, c.errorKept);
  }
}

}  // namespace
}  // namespace hv
