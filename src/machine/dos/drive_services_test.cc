/*
 * Tests the drive services through INT 21h calls on a machine with drives A:, C:, N: (direct
 * access forbidden) and R: (remote). The cases cover the 4409h attribute reports, selecting the
 * drive with 0Eh and reading it back with 19h, and critical errors raised by Dos::checkMedium.
 * CriticalErrorTest installs its own INT 24h callback, which records each call's registers and
 * answers from a queue. With mediumArrivesOnRetry set, a Retry answer also makes A: ready, so the
 * retried check passes. The last test keeps the machine's own handler.
 */
#include "machine/dos/drive_services.h"

#include <gtest/gtest.h>

#include <deque>

#include "machine/dos/dos.h"
#include "machine/machine.h"

namespace hv::machine {
namespace {

class DriveServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dos.addDrive('A', Drive::Kind::kLocal, {"/a1", "/a2"});
    dos.addDrive('C', Drive::Kind::kLocal, {"/c"});
    dos.addDrive('N', Drive::Kind::kLocal, {"/n"}).directAccessForbidden = true;
    dos.addDrive('R', Drive::Kind::kRemote, {"/r"});
  }
  // BX carries the drive number: 0 is the current drive, 1 is A:.
  Regs isRemote(uint8_t driveNumber) {
    Regs regs;
    regs.ax = 0x4409;
    regs.bx = driveNumber;
    machine.int86x(0x21, regs);
    return regs;
  }
  Regs call(uint8_t function, uint8_t dl = 0) {
    Regs regs;
    regs.setAh(function);
    regs.setDl(dl);
    machine.int86x(0x21, regs);
    return regs;
  }

  Machine machine;
  Dos dos{machine, HostStreams{}};
};

TEST_F(DriveServicesTest, BlockDeviceRemoteReportsEachKindOfDrive) {
  struct Case {
    uint8_t number;
    bool fails;
    uint16_t result;  // DX, or AX on failure
  };
  // Drive numbers count from 1 for A:, so 14 is N: and 18 is R:. SetUp never adds D: (4), and 27
  // lies past Z:.
  const Case cases[] = {
      {1, false, kDeviceLocalDisk},                           // A:
      {0, false, kDeviceLocalDisk},                           // the current drive, A:
      {14, false, kDeviceLocalDisk | kDeviceNoDirectAccess},  // N:
      {18, false, kDeviceRemote},                             // R:
      {4, true, uint16_t(DosError::kInvalidDrive)},           // D: does not exist
      {27, true, uint16_t(DosError::kInvalidDrive)},          // past Z:
  };
  for (const Case& c : cases) {
    const Regs regs = isRemote(c.number);
    EXPECT_EQ(regs.carry(), c.fails) << int(c.number);
    EXPECT_EQ(c.fails ? regs.ax : regs.dx, c.result) << int(c.number);
  }
}

TEST_F(DriveServicesTest, SelectDriveChangesTheCurrentDriveOnlyToOneThatExists) {
  EXPECT_EQ(call(0x19).al(), 0);
  // 0Eh answers in AL with a drive count, 18 here because R: is the highest letter added.
  EXPECT_EQ(call(0x0E, 2).al(), 18);  // number of drives: up to R:
  EXPECT_EQ(call(0x19).al(), 2);
  // Selecting the missing D: leaves C: (2) current, as the next check shows.
  call(0x0E, 3);  // D: does not exist
  EXPECT_EQ(call(0x19).al(), 2);
  EXPECT_EQ(dos.currentDrive(), 'C');
}

// A handler installed in the vector table, as a program installs its own.
class CriticalErrorTest : public DriveServicesTest {
 protected:
  void SetUp() override {
    DriveServicesTest::SetUp();
    machine.setVector(0x24, machine.registerCallback([this](Regs& regs) {
      seen.push_back(regs);
      // Once the queue is empty the answer is Fail, so a case that plants fewer answers than the
      // handler gets calls still ends.
      CriticalAnswer answer = answers.empty() ? CriticalAnswer::kFail : answers.front();
      if (!answers.empty()) answers.pop_front();
      // Stands for a medium inserted while the handler waits, so the check that the Retry starts
      // finds A: ready.
      if (answer == CriticalAnswer::kRetry && mediumArrivesOnRetry) dos.drive('A')->notReady = false;
      regs.setAl(uint8_t(answer));
    }));
  }
  std::deque<CriticalAnswer> answers;
  bool mediumArrivesOnRetry = false;
  std::vector<Regs> seen;
};

TEST_F(CriticalErrorTest, HandlerLearnsWhatFailedOnWhichDrive) {
  struct Case {
    char letter;
    bool notReady, writeProtected, forWrite;
    uint8_t ah, al;
    uint16_t di;
  };
  // AH 3Eh is kCriticalMayIgnore, kCriticalMayRetry, kCriticalMayFail and kCriticalDataArea
  // together; 3Fh adds kCriticalWrite. AL is the drive (0 for A:, 2 for C:). On C: both not ready
  // and write-protected, DI reports not-ready.
  const Case cases[] = {
      {'A', true, false, false, 0x3E, 0, kErrorNotReady},
      {'C', true, true, true, 0x3F, 2, kErrorNotReady},
      {'C', false, true, true, 0x3F, 2, kErrorWriteProtect},
  };
  for (const Case& c : cases) {
    Drive& drive = *dos.drive(c.letter);
    drive.notReady = c.notReady;
    drive.writeProtected = c.writeProtected;
    seen.clear();
    EXPECT_EQ(dos.checkMedium(drive, c.forWrite), Dos::MediumCheck::kFailed);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].ah(), c.ah) << c.letter;
    EXPECT_EQ(seen[0].al(), c.al) << c.letter;
    EXPECT_EQ(seen[0].di, c.di) << c.letter;
  }
}

// A read from a write-protected medium and a write to a ready one both pass without calling the
// handler.
TEST_F(CriticalErrorTest, ReadyMediumAndReadOfProtectedOneRaiseNothing) {
  dos.drive('A')->writeProtected = true;
  EXPECT_EQ(dos.checkMedium(*dos.drive('A'), false), Dos::MediumCheck::kReady);
  EXPECT_EQ(dos.checkMedium(*dos.drive('C'), true), Dos::MediumCheck::kReady);
  EXPECT_TRUE(seen.empty());
}

TEST_F(CriticalErrorTest, AnswersDecideWhatTheRequestReturns) {
  struct Case {
    const char* name;
    std::deque<CriticalAnswer> answers;
    bool mediumArrivesOnRetry;
    size_t calls;
    bool carry;
    uint16_t ax;
  };
  // Each Retry runs the check again and calls the handler again, so two Retries and a Fail make
  // three calls. Abort ends like Fail. Ignore gives success with AX 0. After the medium arrives,
  // 4409h runs and AX keeps the function number it was called with.
  const Case cases[] = {
      {"ignore", {CriticalAnswer::kIgnore}, false, 1, false, 0},
      {"fail", {CriticalAnswer::kFail}, false, 1, true, uint16_t(DosError::kFail)},
      {"abort", {CriticalAnswer::kAbort}, false, 1, true, uint16_t(DosError::kFail)},
      {"retry then fail", {CriticalAnswer::kRetry, CriticalAnswer::kRetry, CriticalAnswer::kFail}, false, 3,
       true, uint16_t(DosError::kFail)},
      {"retry after the medium came", {CriticalAnswer::kRetry}, true, 1, false, 0x4409},
  };
  for (const Case& c : cases) {
    // Reset on every case, because a Retry case may have made A: ready.
    dos.drive('A')->notReady = true;
    answers = c.answers;
    mediumArrivesOnRetry = c.mediumArrivesOnRetry;
    seen.clear();
    const Regs regs = isRemote(1);
    EXPECT_EQ(seen.size(), c.calls) << c.name;
    EXPECT_EQ(regs.carry(), c.carry) << c.name;
    EXPECT_EQ(regs.ax, c.ax) << c.name;
  }
}

// With no handler planted by the test, the machine's own INT 24h handler answers Fail.
TEST_F(DriveServicesTest, MachinesOwnHandlerAnswersFail) {
  dos.drive('A')->notReady = true;
  const Regs regs = isRemote(1);
  EXPECT_TRUE(regs.carry());
  EXPECT_EQ(regs.ax, uint16_t(DosError::kFail));
}

}  // namespace
}  // namespace hv::machine
