/*
 * Checks what Dos::startProgram leaves in memory and in DOS's state: the PSP's fields, the
 * environment, the program block and the free block above it, and what INT 21h answers. The
 * fixture starts the program in a member initializer after machine and dos, so each test begins
 * with a laid-out program. The helpers read through program.psp, which one test reassigns by
 * starting over.
 */
#include "machine/dos/program_start.h"

#include <gtest/gtest.h>

#include "machine/dos/dos.h"
#include "machine/dos/psp.h"
#include "machine/machine.h"

namespace hv::machine {
namespace {

class ProgramStartTest : public ::testing::Test {
 protected:
  uint8_t pspByte(uint16_t offset) { return machine.memory().rd8(FarPtr{offset, program.psp}); }
  uint16_t pspWord(uint16_t offset) { return machine.memory().rd16(FarPtr{offset, program.psp}); }
  std::string pspBytes(uint16_t offset, uint16_t count) {
    std::string text(count, '\0');
    machine.memory().read(Memory::Linear(program.psp, offset), text.data(), count);
    return text;
  }
  Regs call(uint8_t function) {
    Regs regs;
    regs.setAh(function);
    machine.int86x(0x21, regs);
    return regs;
  }

  Machine machine;
  Dos dos{machine, HostStreams{}};
  Dos::ProgramSegments program = dos.startProgram("A:\\HVPREP.EXE", " C: /U", 16 * 1024);
};

TEST_F(ProgramStartTest, PspHoldsTheWayOutTheCommandTailAndTheEnvironment) {
  // CD 20 read as a little-endian word.
  EXPECT_EQ(pspWord(0x00), 0x20CD);
  // The word still holds the arena's top because WritePsp stored it while the block reached the
  // end, before startProgram shrank it.
  EXPECT_EQ(pspWord(0x02), Arena::kMemoryTop);
  // 6 for " C: /U", its leading blank counted and its closing 0Dh not.
  EXPECT_EQ(pspByte(0x80), 6);
  EXPECT_EQ(pspBytes(0x81, 7), " C: /U\r");
  EXPECT_EQ(pspBytes(0x50, 3), "\xCD\x21\xCB");
  EXPECT_EQ(pspBytes(0x18, 6), std::string("\x01\x01\x01\x00\x02\xFF", 6));

  const uint16_t environment = pspWord(0x2C);
  std::string text(17, '\0');
  machine.memory().read(Memory::Linear(environment, 0), text.data(), 17);
  // No variables, a count of 1, then the path with its closing 0: 17 bytes in all.
  EXPECT_EQ(text, std::string("\0\x01\0A:\\HVPREP.EXE", 17));
  EXPECT_EQ(Mcb(machine.memory(), uint16_t(environment - 1)).owner(), program.psp);
}

TEST_F(ProgramStartTest, ProgramBlockHoldsDataAndStackAndTheRestIsFree) {
  Mcb block(machine.memory(), uint16_t(program.psp - 1));
  EXPECT_EQ(block.owner(), program.psp);
  // 16 KiB of data is 400h paragraphs, plus 10h for the PSP and 100h for the 4 KiB stack.
  EXPECT_EQ(block.size(), 0x10 + 0x400 + 0x100);
  EXPECT_EQ(machine.memory().rd32(block.segment() * 16u + 8), 0x52505648u);  // "HVPR"
  EXPECT_EQ(program.data, program.psp + 0x10);
  EXPECT_EQ(program.stack, program.data + 0x400);
  EXPECT_EQ(machine.dataSegment(), program.data);

  Mcb rest(machine.memory(), block.nextSegment());
  EXPECT_TRUE(rest.free());
  EXPECT_TRUE(rest.last());
  EXPECT_EQ(rest.nextSegment(), Arena::kMemoryTop);
  EXPECT_EQ(machine.memory().rd16(Memory::Linear(0x40, 0x13)), 640);
}

TEST_F(ProgramStartTest, DosKnowsTheProgramsPspAndDefaultTransferArea) {
  EXPECT_EQ(call(0x62).bx, program.psp);
  const Regs dta = call(0x2F);
  EXPECT_EQ(dta.es, program.psp);
  EXPECT_EQ(dta.bx, 0x80);
  Regs regs;
  // 48h with BX = 1 asks for one paragraph; the segment returned in AX must belong to the current
  // PSP.
  regs.ax = 0x4800;
  regs.bx = 1;
  machine.int86x(0x21, regs);
  EXPECT_EQ(Mcb(machine.memory(), uint16_t(regs.ax - 1)).owner(), program.psp);
}

TEST_F(ProgramStartTest, OverlongCommandTailIsCutAsDosCutsIt) {
  // Reassigns program so that the helpers read the new PSP; 200 bytes are cut to kMaxTail with 0Dh
  // right after.
  program = dos.startProgram("A:\\HVPREP.EXE", std::string(200, 'x'), 16 * 1024);
  EXPECT_EQ(pspByte(0x80), kMaxTail);
  EXPECT_EQ(pspByte(0x81 + kMaxTail), '\r');
}

}  // namespace
}  // namespace hv::machine
