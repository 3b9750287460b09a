#include "machine/dos/program_runner.h"

#include <algorithm>
#include <cstddef>

#include "machine/dos/dos.h"
#include "machine/dos/mcb.h"
#include "machine/dos/mz_header.h"
#include "machine/dos/overlay_services.h"
#include "machine/dos/program_start.h"
#include "machine/dos/psp.h"
#include "machine/machine.h"

namespace hv::machine {
namespace {

constexpr uint16_t kComEntry = 0x0100;
constexpr uint16_t kComStackTop = 0xFFFE;
constexpr uint32_t kSegmentBytes = 0x10000;
constexpr uint16_t kInterruptsEnabled = 0x0200;

uint32_t Paragraphs(uint32_t bytes) { return (bytes + 15) / 16; }

// DOS's side of a running program that the program may change: restored when it ends.
struct ParentState {
  uint16_t psp;
  FarPtr dta;
};

// A .COM gets its whole segment, or what the block holds of it, with a zero
// word on top of the stack: a RET reaches the INT 20h at PSP:0000.
DosError LoadCom(Memory& memory, std::span<const uint8_t> image, uint16_t psp, Regs& regs, FarPtr& entry,
                 FarPtr& stackTop) {
  const uint32_t blockBytes = uint32_t(Mcb(memory, uint16_t(psp - 1)).size()) * 16;
  const uint32_t segmentBytes = blockBytes < kSegmentBytes ? blockBytes : kSegmentBytes;
  const uint16_t top = segmentBytes == kSegmentBytes ? kComStackTop : uint16_t(segmentBytes - 2);
  if (kComEntry + image.size() > top) return DosError::kInsufficientMemory;
  memory.write(Memory::Linear(psp, kComEntry), image.data(), uint32_t(image.size()));
  memory.wr16(Memory::Linear(psp, top), 0x0000);
  regs = Regs{};
  regs.ds = regs.es = psp;
  regs.flags = kInterruptsEnabled;
  entry = FarPtr{kComEntry, psp};
  stackTop = FarPtr{top, psp};
  return DosError::kNone;
}

// An MZ .EXE: its load module right behind the PSP, relocated there, its
// block cut to what the header asks for at most; registers from the header.
DosError LoadExe(Dos& dos, std::span<const uint8_t> image, const MzHeader& header, uint16_t psp, Regs& regs,
                 FarPtr& entry, FarPtr& stackTop) {
  Memory& memory = dos.machine().memory();
  const uint32_t moduleStart = uint32_t(header.headerParagraphs) * 16;
  const uint32_t moduleEnd = std::min<uint32_t>(header.fileBytes(), uint32_t(image.size()));
  if (moduleStart > moduleEnd) return DosError::kInvalidFormat;
  const uint32_t moduleParagraphs = kPspParagraphs + Paragraphs(moduleEnd - moduleStart);
  const uint32_t blockParagraphs = Mcb(memory, uint16_t(psp - 1)).size();
  if (moduleParagraphs + header.minExtraParagraphs > blockParagraphs) return DosError::kInsufficientMemory;
  const uint16_t keep = uint16_t(std::min<uint32_t>(blockParagraphs, moduleParagraphs + header.maxExtraParagraphs));
  uint16_t largest = 0;
  dos.arena().resize(psp, keep, largest);
  memory.wr16(Memory::Linear(psp, offsetof(PspLayout, memoryTop)), uint16_t(psp + keep));

  const uint16_t start = uint16_t(psp + kPspParagraphs);
  const DosError loaded = LoadOverlayImage(image, memory, start, start, uint32_t(keep - kPspParagraphs) * 16);
  if (loaded != DosError::kNone) return loaded;
  regs = Regs{};
  regs.ds = regs.es = psp;
  regs.flags = kInterruptsEnabled;
  entry = FarPtr{header.entryOffset, uint16_t(start + header.entrySegment)};
  stackTop = FarPtr{header.stackPointer, uint16_t(start + header.stackSegment)};
  return DosError::kNone;
}

DosError Load(Dos& dos, std::span<const uint8_t> image, uint16_t psp, Regs& regs, FarPtr& entry,
              FarPtr& stackTop) {
  MzHeader header;
  if (MzHeader::Read(image.data(), image.size(), header)) {
    return LoadExe(dos, image, header, psp, regs, entry, stackTop);
  }
  return LoadCom(dos.machine().memory(), image, psp, regs, entry, stackTop);
}

// What DOS does when a program ends: the vectors it may have taken over are
// put back from its PSP, its memory freed, its parent made current again.
void EndProgram(Dos& dos, uint16_t psp, const ParentState& parent) {
  Machine& machine = dos.machine();
  for (size_t i = 0; i < std::size(kPspVectors); ++i) {
    const uint32_t at = Memory::Linear(psp, uint16_t(offsetof(PspLayout, terminateVector) + 4 * i));
    machine.setVector(kPspVectors[i], FarPtr{machine.memory().rd16(at), machine.memory().rd16(at + 2)});
  }
  dos.arena().releaseOwnedBy(psp);
  dos.setCurrentPsp(parent.psp);
  dos.setDta(parent.dta);
}

}  // namespace

void InstallProgramTermination(Dos& dos) {
  dos.setService(0x4C, [&dos](Regs& regs) {
    dos.setExitCode(regs.al());
    dos.machine().endProgram();
    return DosError::kNone;
  });
  dos.machine().setNative(0x20, [&dos](Regs&) {
    dos.setExitCode(0);
    dos.machine().endProgram();
  });
}

DosError RunProgram(Dos& dos, std::span<const uint8_t> image, const std::string& programPath,
                    const std::string& commandTail, uint8_t& exitCode) {
  uint16_t psp = 0;
  DosError error = CreateProgramSegment(dos, programPath, commandTail, kLargestBlock, psp);
  if (error != DosError::kNone) return error;
  Machine& machine = dos.machine();
  Regs regs;
  FarPtr entry, stackTop;
  error = Load(dos, image, psp, regs, entry, stackTop);
  if (error != DosError::kNone) {
    dos.arena().releaseOwnedBy(psp);
    return error;
  }
  const ParentState parent{dos.currentPsp(), dos.dta()};
  dos.setCurrentPsp(psp);
  dos.setDta(FarPtr{offsetof(PspLayout, tailLength), psp});
  try {
    machine.runProgram(entry, regs, stackTop);
  } catch (...) {
    EndProgram(dos, psp, parent);
    throw;
  }
  EndProgram(dos, psp, parent);
  exitCode = dos.exitCode();
  return DosError::kNone;
}

}  // namespace hv::machine
