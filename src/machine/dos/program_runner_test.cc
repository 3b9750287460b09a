/*
 * Runs assembled guest programs with RunProgram under a parent that Dos::startProgram sets up,
 * then checks the exit code, the guest's output, the largest free block, the current PSP and the
 * DTA once the run is over. The fixture captures the guest's output in `out` and records the
 * largest free block after the parent exists, so each test compares memory after a run with that
 * figure. Some tests replace the native INT 20h handler to look at DOS's state from inside the run
 * before ending it.
 */
#include "machine/dos/program_runner.h"

#include <gtest/gtest.h>

#include "machine/dos/dos.h"
#include "machine/dos/file_services.h"
#include "machine/machine.h"
#include "support/guest_code.h"

namespace hv::machine {
namespace {

class ProgramRunnerTest : public ::testing::Test {
 protected:
  ProgramRunnerTest() {
    HostStreams streams;
    streams.out = [this](const uint8_t* data, size_t size) { out.append(reinterpret_cast<const char*>(data), size); };
    dos = std::make_unique<Dos>(machine, std::move(streams));
    files = std::make_unique<FileServices>(*dos);  // the program writes through 40h
    // The parent's PSP becomes DOS's current one and its default DTA is PSP:0080, which every
    // child run must leave in place again.
    program = dos->startProgram("A:\\HVPREP.EXE", "", 1024);
    // Taken after startProgram cut the parent's block to size, so a child run must give back
    // exactly this much.
    freeBefore = *dos->arena().largestFree();
  }

  DosError run(const std::string& tail, uint8_t& exitCode) {
    // Every ending case runs the same guest; only the command tail differs.
    return RunProgram(*dos, test::AssembledGuest("program_ending"), "C:\\ENDING.COM", tail, exitCode);
  }

  Machine machine;
  std::unique_ptr<Dos> dos;
  std::unique_ptr<FileServices> files;
  Dos::ProgramSegments program;
  uint16_t freeBefore = 0;
  std::string out;
};

TEST_F(ProgramRunnerTest, EachWayOfEndingGivesItsCodeAndFreesTheProgramsMemory) {
  struct Case {
    const char* tail;
    uint8_t exitCode;
  };
  for (const Case& c : {Case{" X7", 7}, Case{" X0", 0}, Case{" I", 0}, Case{" R", 0}, Case{" H", 0}}) {
    SCOPED_TRACE(c.tail);
    out.clear();
    // Preset to 99 so that a run which never sets a code shows up as a wrong exit code instead of
    // passing by chance with 0.
    dos->setExitCode(99);
    // 0xEE marks exitCode as not yet written by RunProgram.
    uint8_t exitCode = 0xEE;
    ASSERT_EQ(run(c.tail, exitCode), DosError::kNone);
    EXPECT_EQ(exitCode, c.exitCode);
    EXPECT_EQ(out, "<dollarhandle>\r\n");
    // The child's environment and block must both be freed, and the PSP and DTA saved in
    // ParentState put back.
    EXPECT_EQ(dos->arena().largestFree(), freeBefore);
    EXPECT_EQ(dos->currentPsp(), program.psp);
    EXPECT_EQ(dos->dta(), (FarPtr{0x80, program.psp}));
  }
}

TEST_F(ProgramRunnerTest, ProgramRunsUnderItsParentAndOnly4ChInsideARunEndsOne) {
  // 4Ch outside a program run only records the code; inside one it ends it.
  const NativeRoutine inspect = [this](Regs&) {
    // Runs inside the child: for the tail " I" the length byte at 80h is 2, and the parent field
    // at 16h names the PSP that startProgram made.
    const uint16_t psp = dos->currentPsp();
    ASSERT_NE(psp, program.psp);
    EXPECT_EQ(machine.memory().rd16(FarPtr{0x16, psp}), program.psp);
    EXPECT_EQ(machine.memory().rd8(FarPtr{0x80, psp}), 2);
    EXPECT_EQ(dos->dta(), (FarPtr{0x80, psp}));
  };
  // This handler ends the run without setting a code, so RunProgram hands back the 5 that DOS held
  // before.
  machine.setNative(0x20, [&](Regs& regs) {
    inspect(regs);
    machine.endProgram();
  });
  uint8_t exitCode = 0xEE;
  dos->setExitCode(5);
  ASSERT_EQ(run(" I", exitCode), DosError::kNone);
  EXPECT_EQ(exitCode, 5);

  Regs regs;
  // With no program running, 4Ch from the host still stores AL, 3, as the code.
  regs.ax = 0x4C03;
  machine.int86x(0x21, regs);
  EXPECT_EQ(dos->exitCode(), 3);
}

TEST_F(ProgramRunnerTest, ExeRunsRelocatedBehindItsPspOnTheStackItsHeaderGives) {
  uint8_t exitCode = 0;
  ASSERT_EQ(RunProgram(*dos, test::AssembledGuest("program_exe"), "C:\\PEXE.EXE", "", exitCode), DosError::kNone);
  EXPECT_EQ(exitCode, 3);
  // CS at +0010 is the load module starting right behind the 16 paragraphs of the PSP, with an
  // entry segment of 0 in the header.
  EXPECT_EQ(out, "exe +0010 +0016 +0017");  // CS, DS (relocated) and SS, from the PSP
  EXPECT_EQ(dos->arena().largestFree(), freeBefore);
}

TEST_F(ProgramRunnerTest, ExeWhoseHeaderContradictsItsFileIsRefused) {
  auto image = test::AssembledGuest("program_exe");
  image[8] = 0xFF;  // a header longer than the file
  uint8_t exitCode = 0;
  // LoadExe fails before copying anything, and RunProgram then releases the PSP block and
  // environment that CreateProgramSegment took.
  EXPECT_EQ(RunProgram(*dos, image, "C:\\PEXE.EXE", "", exitCode), DosError::kInvalidFormat);
  EXPECT_EQ(dos->arena().largestFree(), freeBefore);
  EXPECT_TRUE(out.empty());
}

TEST_F(ProgramRunnerTest, ImageLargerThanFreeMemoryIsRefusedAndNothingStaysAllocated) {
  uint16_t hog = 0;
  // Leaves roughly 100h paragraphs, about 4 KiB, free; a .COM of 1000h bytes placed at offset 100h
  // needs more than that, so LoadCom refuses it.
  ASSERT_EQ(dos->arena().allocate(uint16_t(freeBefore - 0x100), program.psp, hog), DosError::kNone);
  const uint16_t freeNow = *dos->arena().largestFree();
  const std::vector<uint8_t> image(0x1000, 0x90);
  uint8_t exitCode = 0xEE;
  EXPECT_EQ(RunProgram(*dos, image, "C:\\BIG.COM", "", exitCode), DosError::kInsufficientMemory);
  EXPECT_EQ(dos->arena().largestFree(), freeNow);
  // RunProgram writes exitCode only after a completed run, so the marker stays.
  EXPECT_EQ(exitCode, 0xEE);
}

TEST_F(ProgramRunnerTest, GuestFaultStopsTheMachineAndStillFreesTheProgram) {
  uint8_t exitCode = 0;
  // RunProgram's catch ends the program before rethrowing, which is why memory and the current PSP
  // are back even though the run threw.
  try {
    run(" F", exitCode);
    FAIL() << "the fault went unnoticed";
  } catch (const MachineStop& stop) {
    EXPECT_EQ(stop.exitCode, kExitGuestFault);
    EXPECT_NE(stop.message.find("invalid opcode"), std::string::npos) << stop.message;
  }
  EXPECT_EQ(dos->arena().largestFree(), freeBefore);
  EXPECT_EQ(dos->currentPsp(), program.psp);
}

TEST_F(ProgramRunnerTest, VectorsTheProgramTookOverArePutBack) {
  const FarPtr before = machine.vector(0x23);
  // Takes over INT 23h from inside the child; EndProgram restores it from the copy that WritePsp
  // stored in the PSP at start.
  machine.setNative(0x20, [&](Regs&) {
    machine.setVector(0x23, FarPtr{0x1234, 0x5678});
    machine.endProgram();
  });
  uint8_t exitCode = 0;
  ASSERT_EQ(run(" I", exitCode), DosError::kNone);
  EXPECT_EQ(machine.vector(0x23), before);
}

}  // namespace
}  // namespace hv::machine
