/*
 * Starts a .COM image on the machine the way DOS would. It first installs console and end
 * services, then takes the largest free arena block as the program's PSP block, builds the PSP and
 * copies the image to PSP:0100h. Functions 4Ch and INT 20h throw ProgramEnd, which unwinds out of
 * runGuest and carries the exit code to RunComProgram. The block is released afterwards.
 */
#include "support/dos_program_runner.h"

#include "machine/dos/mcb.h"
#include "machine/machine.h"

namespace hv::test {
namespace {

using machine::DosError;
using machine::Memory;

// How the program's end leaves the CPU: thrown by 4Ch or INT 20h inside the
// guest run, which stops it and hands the exception on.
struct ProgramEnd {
  // For 4Ch this is AL; for INT 20h it is 0.
  int exitCode;
};

void InstallProgramConsole(machine::Dos& dos) {
  dos.setService(0x02, [&dos](Regs& regs) {
    const uint8_t c = regs.dl();
    dos.writeStandard(1, &c, 1);
    regs.setAl(c);
    return DosError::kNone;
  });
  dos.setService(0x09, [&dos](Regs& regs) {
    const Memory& memory = dos.machine().memory();
    // Bytes are written one at a time from DS:DX, stopping before the first '$'.
    for (uint16_t off = regs.dx; memory.rd8(Memory::Linear(regs.ds, off)) != '$'; ++off) {
      const uint8_t c = memory.rd8(Memory::Linear(regs.ds, off));
      dos.writeStandard(1, &c, 1);
    }
    regs.setAl('$');
    return DosError::kNone;
  });
  dos.setService(0x4C, [](Regs& regs) -> DosError { throw ProgramEnd{regs.al()}; });
  dos.machine().setNative(0x20, [](Regs&) { throw ProgramEnd{0}; });
}

}  // namespace

int RunComProgram(machine::Dos& dos, const std::vector<uint8_t>& image) {
  InstallProgramConsole(dos);
  machine::Arena& arena = dos.arena();
  Memory& memory = dos.machine().memory();
  uint16_t paragraphs = 0, psp = 0;
  // Asking for FFFFh paragraphs serves only to learn the size of the largest free block, which
  // lands in paragraphs; the status of this call is ignored.
  arena.allocate(0xFFFF, 0, paragraphs);
  // When no block can be had, the function returns -1 before anything is written.
  if (arena.allocate(paragraphs, machine::Arena::kSystemOwner, psp) != DosError::kNone) return -1;
  // The block is then made to belong to the program's own PSP segment.
  machine::Mcb(memory, uint16_t(psp - 1)).setOwner(psp);
  for (uint32_t i = 0; i < 0x100; ++i) memory.wr8(Memory::Linear(psp, uint16_t(i)), 0);
  memory.wr16(Memory::Linear(psp, 0), 0x20CD);  // INT 20h, where a final RET leads
  // The word at PSP:0002 is the segment just past the program's block.
  memory.wr16(Memory::Linear(psp, 2), uint16_t(psp + paragraphs));
  // The length byte at 80h stays 0, so the command tail is empty and ends with CR.
  memory.wr8(Memory::Linear(psp, 0x81), '\r');
  memory.write(Memory::Linear(psp, 0x100), image.data(), uint32_t(image.size()));

  Regs regs;
  regs.ds = regs.es = psp;
  int exitCode = 0;
  try {
    // If runGuest returns without a ProgramEnd, the exit code stays 0.
    dos.machine().runGuest(FarPtr{0x0100, psp}, regs, FarPtr{0xFFFE, psp}, false);
  } catch (const ProgramEnd& end) {
    exitCode = end.exitCode;
  }
  arena.release(psp);
  return exitCode;
}

}  // namespace hv::test
