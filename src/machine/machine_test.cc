#include "machine/machine.h"

#include <gtest/gtest.h>

#include "support/guest_code.h"

namespace hv::machine {
namespace {

constexpr uint16_t kGuestSeg = 0x2000;

class MachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::LoadGuest(machine, "machine_probe", kGuestSeg);
    machine.setGuestStack(FarPtr{0xFFFE, 0x3000});
  }
  Machine machine;
};

TEST_F(MachineTest, NativeServiceRunsWithoutTheCpuWhileItsVectorIsUntouched) {
  machine.setNative(0x61, [](Regs& r) { r.ax = uint16_t(r.ax * 2); r.setCarry(true); });
  Regs regs;
  regs.ax = 21;
  machine.int86x(0x61, regs);
  EXPECT_EQ(regs.ax, 42);
  EXPECT_TRUE(regs.carry());
}

TEST_F(MachineTest, HookedVectorRunsGuestCodeThatCallsNativeServicesThroughStubs) {
  machine.setNative(0x61, [](Regs& r) { r.ax = uint16_t(r.ax * 2); });
  machine.setNative(0x62, [](Regs& r) { r.ax = uint16_t(r.ax + 100); r.setCarry(true); });
  const FarPtr chain = machine.nativeStub(0x62);
  machine.memory().wr16(Memory::Linear(kGuestSeg, 0x100), chain.off);
  machine.memory().wr16(Memory::Linear(kGuestSeg, 0x102), chain.seg);
  machine.setVector(0x60, FarPtr{0x0000, kGuestSeg});

  Regs regs;
  regs.ax = 5;
  machine.int86x(0x60, regs);
  EXPECT_EQ(regs.ax, 5 * 2 + 100 + 1);
  // The chained native service's carry came back through RETF 2 to the guest;
  // INC leaves the carry alone, and IRET restores the caller's flags.
  EXPECT_FALSE(regs.carry());
}

TEST_F(MachineTest, FarCallReturnsTheGuestsRegisters) {
  Regs regs;
  regs.ax = 7;
  regs.bx = 8;
  machine.callFar(FarPtr{0x0040, kGuestSeg}, regs);
  EXPECT_EQ(regs.ax, 15);
}

TEST_F(MachineTest, CallbackInstalledInAVectorServesGuestAndProgramAlike) {
  int calls = 0;
  const FarPtr callback = machine.registerCallback([&](Regs& r) { ++calls; r.ax = 0x1234; });
  machine.setVector(0x24, callback);
  Regs regs;
  machine.int86x(0x24, regs);
  EXPECT_EQ(regs.ax, 0x1234);
  EXPECT_EQ(calls, 1);
}

TEST_F(MachineTest, RunawayGuestLoopEndsByItsBudget) {
  machine.setBudget(100'000);
  machine.setVector(0x60, FarPtr{0x0020, kGuestSeg});
  Regs regs;
  try {
    machine.int86x(0x60, regs);
    FAIL() << "the loop returned";
  } catch (const MachineStop& stop) {
    EXPECT_EQ(stop.exitCode, kExitGuestFault);
    EXPECT_NE(stop.message.find("budget"), std::string::npos) << stop.message;
  }
}

// An invalid opcode (#UD), and a jump above the machine's memory (a 32-bit
// offset reaches there; fetching code there is a #GP): the CPU's faults end
// the guest, and nothing past the memory runs.
TEST_F(MachineTest, CpuFaultsAreGuestFaults) {
  const std::pair<uint16_t, const char*> cases[] = {{0x0030, "#UD"}, {0x0050, "#GP"}};
  for (const auto& [entry, fault] : cases) {
    SCOPED_TRACE(fault);
    Regs regs;
    try {
      machine.callFar(FarPtr{entry, kGuestSeg}, regs);
      ADD_FAILURE() << "the fault went unnoticed";
    } catch (const MachineStop& stop) {
      EXPECT_EQ(stop.exitCode, kExitGuestFault);
      EXPECT_NE(stop.message.find(fault), std::string::npos) << stop.message;
    }
  }
}

// Instructions the CPU refuses end as its fault, never in the host: bad
// divisions (#DE) and instructions longer than 15 bytes (#GP), also where a
// 32-bit jump left EIP above 64 KiB and where IP wraps inside an instruction.
TEST(MachineRefusedInstructionTest, EndsAsTheCpusFault) {
  constexpr uint16_t kSeg = 0x2000;
  const std::pair<uint16_t, const char*> cases[] = {
      {0x00, "#DE"}, {0x10, "#DE"}, {0x30, "#DE"}, {0x60, "#DE"},
      {0x70, "#GP"}, {0x90, nullptr}, {0xA0, "#DE"}, {0xC0, "#DE"}};
  for (const auto& [entry, fault] : cases) {
    SCOPED_TRACE(entry);
    Machine machine;
    test::LoadGuest(machine, "refused_instructions", kSeg);
    machine.setGuestStack(FarPtr{0xFFFE, 0x3000});
    Regs regs;
    try {
      machine.callFar(FarPtr{entry, kSeg}, regs);
      EXPECT_EQ(fault, nullptr) << "the instruction went through";
    } catch (const MachineStop& stop) {
      ASSERT_NE(fault, nullptr) << stop.message;
      EXPECT_EQ(stop.exitCode, kExitGuestFault);
      EXPECT_NE(stop.message.find(fault), std::string::npos) << stop.message;
    }
  }
}

TEST_F(MachineTest, NativeFailureInsideGuestCodeReachesTheCaller) {
  machine.setNative(0x61, [](Regs&) { throw MachineStop{65, "no key"}; });
  machine.setVector(0x60, FarPtr{0x0000, kGuestSeg});
  Regs regs;
  try {
    machine.int86x(0x60, regs);
    FAIL();
  } catch (const MachineStop& stop) {
    EXPECT_EQ(stop.exitCode, 65);
  }
}

// A program at +0200: INT 60h, then MOV AX,BEEFh and HLT.
constexpr uint8_t kProgram[] = {0xCD, 0x60, 0xB8, 0xEF, 0xBE, 0xF4};
constexpr FarPtr kProgramEntry{0x0200, kGuestSeg};
constexpr FarPtr kProgramStack{0xFFFE, 0x3000};

TEST_F(MachineTest, ProgramEndedInsideNestedGuestCodeEndsEveryRunAtOnce) {
  machine.memory().write(Memory::Linear(kProgramEntry), kProgram, sizeof kProgram);
  const FarPtr chain = machine.nativeStub(0x62);
  machine.memory().wr16(Memory::Linear(kGuestSeg, 0x100), chain.off);
  machine.memory().wr16(Memory::Linear(kGuestSeg, 0x102), chain.seg);
  machine.setVector(0x65, FarPtr{0x0000, kGuestSeg});  // guest code that asks INT 61h first
  machine.setNative(0x61, [this](Regs&) { machine.endProgram(); });
  bool nativeWentOn = false;
  machine.setNative(0x60, [&](Regs& r) {
    machine.int86x(0x65, r);
    nativeWentOn = true;
  });

  Regs regs;
  regs.ax = 7;
  machine.runProgram(kProgramEntry, regs, kProgramStack);
  EXPECT_TRUE(nativeWentOn);
  EXPECT_EQ(regs.ax, 7);  // neither the handler's INC nor the program's MOV ran

  // Outside a program run the same guest code runs to its end.
  machine.int86x(0x65, regs);
  EXPECT_EQ(regs.ax, 8);
}

TEST_F(MachineTest, ProgramThatHaltsWithoutEndingIsAGuestFault) {
  machine.memory().write(Memory::Linear(kProgramEntry), kProgram, sizeof kProgram);
  machine.setNative(0x60, [](Regs&) {});
  Regs regs;
  try {
    machine.runProgram(kProgramEntry, regs, kProgramStack);
    FAIL() << "the halt went unnoticed";
  } catch (const MachineStop& stop) {
    EXPECT_EQ(stop.exitCode, kExitGuestFault);
    EXPECT_EQ(stop.message, "program halted at 2000:0206");
  }
}

TEST(MemoryTest, SegmentFFFFReachesPastOneMegabyte) {
  Memory memory;
  memory.wr8(FarPtr{0x0010, 0xFFFF}, 0xAB);
  EXPECT_EQ(memory.rd8(0x100000u), 0xAB);
  EXPECT_EQ(memory.rd8(0x0u), 0x00);
}

}  // namespace
}  // namespace hv::machine
