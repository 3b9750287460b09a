/*
 * Implements the vector services and Load Overlay of INT 21h on top of Machine and Dos. Load
 * Overlay reads the load segment and relocation factor from the parameter block at ES:BX, reads
 * the file named at DS:DX through the supplied reader, and hands the bytes to LoadOverlayImage
 * with the room the arena reports from that segment. LoadOverlayImage either copies the bytes as
 * they are or, for an MZ file, checks the header, the relocation table and the block size before
 * writing anything, then copies the load module and patches each listed word.
 */
#include "machine/dos/overlay_services.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "machine/dos/dos.h"
#include "machine/dos/mz_header.h"
#include "machine/machine.h"

namespace hv::machine {
namespace {

// Load Overlay's parameter block at ES:BX.
struct LoadOverlayBlock {
  uint16_t loadSegment;
  uint16_t relocationFactor;
};
static_assert(offsetof(LoadOverlayBlock, loadSegment) == 0);
static_assert(offsetof(LoadOverlayBlock, relocationFactor) == 2);
static_assert(sizeof(LoadOverlayBlock) == 4);

struct RelocationEntry {
  uint16_t offset;
  uint16_t segment;
};
static_assert(offsetof(RelocationEntry, offset) == 0);
static_assert(offsetof(RelocationEntry, segment) == 2);
static_assert(sizeof(RelocationEntry) == 4);

DosError CopyImage(std::span<const uint8_t> image, Memory& memory, uint16_t loadSegment, uint32_t blockBytes) {
  // The size is checked before the write, so a refused image leaves memory untouched.
  if (image.size() > blockBytes) return DosError::kInsufficientMemory;
  memory.write(Memory::Linear(loadSegment, 0), image.data(), uint32_t(image.size()));
  return DosError::kNone;
}

// Where a relocation entry's word lies, counted from the load segment.
uint32_t RelocationTarget(const RelocationEntry& entry) { return uint32_t(entry.segment) * 16 + entry.offset; }

DosError LoadMzImage(std::span<const uint8_t> file, const MzHeader& header, Memory& memory, uint16_t loadSegment,
                     uint16_t relocationFactor, uint32_t blockBytes) {
  const uint32_t moduleStart = uint32_t(header.headerParagraphs) * 16;
  // Clamping to the file size lets a short file load what it holds, and data past the header's
  // file size is never loaded.
  const uint32_t moduleEnd = std::min<uint32_t>(header.fileBytes(), uint32_t(file.size()));
  // Computed in 32 bits, so a large offset plus up to FFFFh four-byte entries cannot wrap.
  const uint32_t tableEnd = header.relocationTableOffset + uint32_t(header.relocationCount) * sizeof(RelocationEntry);
  if (moduleStart > moduleEnd || tableEnd > file.size()) return DosError::kInvalidFormat;
  if (moduleEnd - moduleStart > blockBytes) return DosError::kInsufficientMemory;

  std::vector<RelocationEntry> table(header.relocationCount);
  for (size_t i = 0; i < table.size(); ++i) {
    std::memcpy(&table[i], file.data() + header.relocationTableOffset + i * sizeof(RelocationEntry),
                sizeof(RelocationEntry));
  }
  // Every entry is checked before the copy, so a bad entry leaves memory untouched; the +2 counts
  // both bytes of the word, so an entry at blockBytes - 1 is refused.
  for (const RelocationEntry& entry : table) {
    if (RelocationTarget(entry) + 2 > blockBytes) return DosError::kInvalidFormat;
  }
  const DosError copied = CopyImage(file.subspan(moduleStart, moduleEnd - moduleStart), memory, loadSegment,
                                    blockBytes);
  if (copied != DosError::kNone) return copied;
  const uint32_t base = Memory::Linear(loadSegment, 0);
  for (const RelocationEntry& entry : table) {
    const uint32_t at = base + RelocationTarget(entry);
    // The sum wraps at 16 bits.
    memory.wr16(at, uint16_t(memory.rd16(at) + relocationFactor));
  }
  return DosError::kNone;
}

DosError SetVector(Machine& machine, Regs& regs) {
  // AL selects the vector; DS:DX is the handler.
  machine.setVector(regs.al(), FarPtr{regs.dx, regs.ds});
  return DosError::kNone;
}

DosError GetVector(Machine& machine, Regs& regs) {
  const FarPtr handler = machine.vector(regs.al());
  regs.es = handler.seg;
  regs.bx = handler.off;
  return DosError::kNone;
}

DosError LoadOverlay(Dos& dos, const OverlayFileReader& readFile, Regs& regs) {
  Memory& memory = dos.machine().memory();
  const uint32_t blockAt = Memory::Linear(regs.es, regs.bx);
  // Both words are read before the file, from the caller's memory.
  const uint16_t loadSegment = memory.rd16(blockAt + offsetof(LoadOverlayBlock, loadSegment));
  const uint16_t relocationFactor = memory.rd16(blockAt + offsetof(LoadOverlayBlock, relocationFactor));
  std::vector<uint8_t> bytes;
  const DosError read = readFile(FarPtr{regs.dx, regs.ds}, bytes);
  if (read != DosError::kNone) return read;
  return LoadOverlayImage(bytes, memory, loadSegment, relocationFactor,
                          dos.arena().allocatedBytesFrom(loadSegment));
}

}  // namespace

DosError LoadOverlayImage(std::span<const uint8_t> file, Memory& memory, uint16_t loadSegment,
                          uint16_t relocationFactor, uint32_t blockBytes) {
  MzHeader header;
  // Anything too short for a header or without either signature is copied byte for byte.
  if (!MzHeader::Read(file.data(), file.size(), header)) return CopyImage(file, memory, loadSegment, blockBytes);
  return LoadMzImage(file, header, memory, loadSegment, relocationFactor, blockBytes);
}

void InstallVectorServices(Dos& dos) {
  Machine& machine = dos.machine();
  // The services keep a reference to machine, which must outlive them.
  dos.setService(0x25, [&machine](Regs& regs) { return SetVector(machine, regs); });
  dos.setService(0x35, [&machine](Regs& regs) { return GetVector(machine, regs); });
}

void InstallLoadOverlay(Dos& dos, OverlayFileReader readFile) {
  // The reader is moved into the service, which owns it from then on.
  dos.setService(0x4B, [&dos, readFile = std::move(readFile)](Regs& regs) {
    if (regs.al() != 0x03) return DosError::kInvalidFunction;
    return LoadOverlay(dos, readFile, regs);
  });
}

}  // namespace hv::machine
