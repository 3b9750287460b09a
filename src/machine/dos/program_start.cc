/*
 * Sets up the memory DOS gives a program: an environment block and a program block that begins
 * with a 256-byte PSP, both allocated from the arena and then handed to the new PSP as owner.
 * CreateProgramSegment serves both the parent the host starts with Dos::startProgram and the
 * children RunProgram creates. startProgram first resets the arena and the current PSP, then
 * shrinks its block to PSP, data and stack and makes that PSP and its default DTA current. The
 * installed services read and set the same current PSP and DTA that startProgram and RunProgram
 * change.
 */
#include "machine/dos/program_start.h"

#include <algorithm>
#include <cstring>

#include "machine/bios/bios_data_area.h"
#include "machine/dos/dos.h"
#include "machine/dos/psp.h"
#include "machine/fs/dos_path.h"
#include "machine/machine.h"

namespace hv::machine {
namespace {

// 4 KiB is 100h paragraphs of stack, placed right after the program's data in its block.
constexpr uint16_t kStackBytes = 0x1000;
constexpr uint16_t kConventionalKiB = 640;
// Standard input, output and error on CON, AUX and PRN: DOS's first files.
constexpr uint8_t kInheritedHandles[] = {0x01, 0x01, 0x01, 0x00, 0x02};
// Fills every handle table entry past the five inherited ones.
constexpr uint8_t kUnusedHandle = 0xFF;

// Rounds up: 17 bytes take 2 paragraphs.
uint16_t Paragraphs(uint32_t bytes) { return uint16_t((bytes + 15) / 16); }

uint32_t PspField(uint16_t psp, size_t offset) { return Memory::Linear(psp, uint16_t(offset)); }

// The name DOS shows for the program's block: its file name, no extension.
std::string BlockName(const std::string& programPath) {
  // Cuts after the last backslash, colon or slash, so A:\HVPREP.EXE gives HVPREP; a name with no
  // dot, or a longer one, keeps only its first 8 characters.
  const auto slash = programPath.find_last_of("\\:/");
  std::string name = programPath.substr(slash == std::string::npos ? 0 : slash + 1);
  return UpperCase(name.substr(0, std::min(name.find('.'), size_t(8))));
}

// No variables; after them the count of further strings and the program's path.
void WriteEnvironment(Memory& memory, uint16_t segment, const std::string& programPath) {
  // The block is laid out as one 0 byte for the empty variable list, the word 1, then the path
  // with its closing 0.
  uint32_t at = Memory::Linear(segment, 0);
  memory.wr8(at, 0);
  memory.wr16(at + 1, 1);
  memory.write(at + 3, programPath.c_str(), uint32_t(programPath.size() + 1));
}

// Drive byte 0, then an 11-space name; the FCB's remaining bytes keep the zeros WritePsp wrote
// first.
void WriteBlankFcb(Memory& memory, uint32_t at) {
  memory.wr8(at, 0);
  for (uint32_t i = 1; i <= 11; ++i) memory.wr8(at + i, ' ');
}

void WritePsp(Machine& machine, uint16_t psp, uint16_t parent, uint16_t memoryTop, uint16_t environment,
              const std::string& commandTail) {
  Memory& memory = machine.memory();
  // Zeroes all 256 bytes first, so every field not set below, reserved ones included, reads 0.
  for (uint32_t i = 0; i < sizeof(PspLayout); ++i) memory.wr8(PspField(psp, i), 0);
  memory.wr8(PspField(psp, offsetof(PspLayout, int20)), 0xCD);
  memory.wr8(PspField(psp, offsetof(PspLayout, int20) + 1), 0x20);
  memory.wr16(PspField(psp, offsetof(PspLayout, memoryTop)), memoryTop);
  // Copies INT 22h..24h as they are now, 4 bytes each from terminateVector in kPspVectors order;
  // EndProgram reads them back from here when the program ends.
  for (size_t i = 0; i < std::size(kPspVectors); ++i) {
    const FarPtr vector = machine.vector(kPspVectors[i]);
    const uint32_t at = PspField(psp, offsetof(PspLayout, terminateVector) + 4 * i);
    memory.wr16(at, vector.off);
    memory.wr16(at + 2, vector.seg);
  }
  memory.wr16(PspField(psp, offsetof(PspLayout, parentPsp)), parent);
  // Entries 0 to 4 get the inherited system file numbers, and the other 15 of the 20 get FFh.
  for (size_t i = 0; i < sizeof PspLayout::handles; ++i) {
    const uint8_t file = i < std::size(kInheritedHandles) ? kInheritedHandles[i] : kUnusedHandle;
    memory.wr8(PspField(psp, offsetof(PspLayout, handles) + i), file);
  }
  memory.wr16(PspField(psp, offsetof(PspLayout, environment)), environment);
  memory.wr16(PspField(psp, offsetof(PspLayout, handleCount)), sizeof PspLayout::handles);
  // The far pointer at 34h points back to this PSP's own table at offset 18h, with its 20 entries
  // as the count.
  memory.wr16(PspField(psp, offsetof(PspLayout, handleTable)), offsetof(PspLayout, handles));
  memory.wr16(PspField(psp, offsetof(PspLayout, handleTable) + 2), psp);
  memory.wr32(PspField(psp, offsetof(PspLayout, previousPsp)), 0xFFFFFFFF);
  const uint8_t dosReturn[] = {0xCD, 0x21, 0xCB};
  memory.write(PspField(psp, offsetof(PspLayout, int21Retf)), dosReturn, sizeof dosReturn);
  WriteBlankFcb(memory, PspField(psp, offsetof(PspLayout, fcb1)));
  WriteBlankFcb(memory, PspField(psp, offsetof(PspLayout, fcb2)));
  // A tail longer than 126 bytes is cut so that the closing 0Dh still fits: 200 bytes give length
  // 126 and put 0Dh at 81h + 7Eh = FFh, the last byte of the PSP.
  const size_t length = std::min(commandTail.size(), size_t(kMaxTail));
  memory.wr8(PspField(psp, offsetof(PspLayout, tailLength)), uint8_t(length));
  memory.write(PspField(psp, offsetof(PspLayout, tail)), commandTail.data(), uint32_t(length));
  memory.wr8(PspField(psp, offsetof(PspLayout, tail) + length), '\r');
}

}  // namespace

DosError CreateProgramSegment(Dos& dos, const std::string& programPath, const std::string& commandTail,
                              uint16_t paragraphs, uint16_t& psp) {
  Arena& arena = dos.arena();
  uint16_t environment = 0;
  // Sized for what WriteEnvironment writes, 3 bytes plus the path plus its 0: for A:\HVPREP.EXE
  // that is 3 + 13 + 1 = 17 bytes, or 2 paragraphs.
  DosError error = arena.allocate(Paragraphs(3 + uint32_t(programPath.size()) + 1), Arena::kSystemOwner,
                                  environment);
  if (error != DosError::kNone) return error;
  // With no free block left the request becomes 0, and the next line raises it to the PSP's 16
  // paragraphs.
  if (paragraphs == kLargestBlock) paragraphs = arena.largestFree().value_or(0);
  if (paragraphs < kPspParagraphs) paragraphs = kPspParagraphs;  // at least room for the PSP
  error = arena.allocate(paragraphs, Arena::kSystemOwner, psp);
  if (error != DosError::kNone) {
    // The environment is given back so that a failure leaves nothing allocated.
    arena.release(environment);
    return error;
  }
  Memory& memory = dos.machine().memory();
  WriteEnvironment(memory, environment, programPath);
  // Both blocks were allocated as system-owned and are handed to the PSP only now that its segment
  // is known, so a single releaseOwnedBy(psp) frees both.
  Mcb(memory, uint16_t(environment - 1)).setOwner(psp);
  Mcb block(memory, uint16_t(psp - 1));
  block.setOwner(psp);
  const std::string name = BlockName(programPath);
  block.setName(name.data(), name.size());
  // A program started by no one is its own parent.
  const uint16_t parent = dos.currentPsp() == Arena::kSystemOwner ? psp : dos.currentPsp();
  // The segment just above the block becomes the PSP's memory top; startProgram's later resize
  // leaves that word as it is.
  WritePsp(dos.machine(), psp, parent, block.nextSegment(), environment, commandTail);
  return DosError::kNone;
}

Dos::ProgramSegments Dos::startProgram(const std::string& programPath, const std::string& commandTail,
                                       uint16_t dataBytes) {
  Memory& memory = machine_.memory();
  // Each call starts over with 640 KiB in the BIOS data area, a fresh arena and no current PSP, so
  // the new PSP names itself as its parent.
  memory.wr16(BiosDataLinear(kBdaMemorySize), kConventionalKiB);
  arena_.reset();
  currentPsp_ = Arena::kSystemOwner;
  // Loaded into all free memory, the program keeps what it needs, as an EXE
  // does. A fresh arena of 640 KiB always holds it: at most 4 KiB and 132 KiB.
  uint16_t psp = 0;
  CreateProgramSegment(*this, programPath, commandTail, kLargestBlock, psp);
  const uint16_t dataParagraphs = Paragraphs(dataBytes);
  uint16_t largest = 0;
  // Shrinks the block to PSP, data and stack: 16 KiB of data gives 10h + 400h + 100h paragraphs
  // and frees everything above.
  arena_.resize(psp, uint16_t(kPspParagraphs + dataParagraphs + Paragraphs(kStackBytes)), largest);

  ProgramSegments segments;
  segments.psp = psp;
  // Data starts right behind the PSP, and the stack right behind the data.
  segments.data = uint16_t(psp + kPspParagraphs);
  segments.stack = uint16_t(segments.data + dataParagraphs);
  currentPsp_ = psp;
  dta_ = FarPtr{offsetof(PspLayout, tailLength), psp};
  machine_.setDataSegment(segments.data, dataBytes);
  // SP starts at 1000h, the top of the 4 KiB stack segment.
  machine_.setGuestStack(FarPtr{kStackBytes, segments.stack});
  return segments;
}

void InstallProgramServices(Dos& dos) {
  dos.setService(0x1A, [&dos](Regs& regs) {
    dos.setDta(FarPtr{regs.dx, regs.ds});
    return DosError::kNone;
  });
  dos.setService(0x2F, [&dos](Regs& regs) {
    regs.es = dos.dta().seg;
    regs.bx = dos.dta().off;
    return DosError::kNone;
  });
  // 51h and 62h share this handler, and both return the current PSP in BX.
  const auto getPsp = [&dos](Regs& regs) {
    regs.bx = dos.currentPsp();
    return DosError::kNone;
  };
  dos.setService(0x51, getPsp);
  dos.setService(0x62, getPsp);
}

}  // namespace hv::machine
