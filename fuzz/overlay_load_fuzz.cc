// Load Overlay and the loader's header search on any TROVA.OVL. DOS copies
// an image only into the room it has and writes nothing when it refuses;
// the loader answers with one of its statuses and exactly 80 bytes of
// message, and gives back its memory when it fails. An overlay whose code
// runs wild ends the run through the machine, as a dying process would.
//
// Input: load segment, relocation factor and block paragraphs for the image
// copy (three little-endian words), then the file.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "dosapi/dos.h"
#include "machine/dos/dos.h"
#include "machine/dos/overlay_services.h"
#include "machine/machine.h"
#include "overlay/overlay_loader.h"
#include "support/fake_bios_disk.h"

namespace {

using hv::machine::DosError;
using hv::machine::Memory;

void Require(bool holds) {
  if (!holds) std::abort();
}

uint16_t Word(const uint8_t* data) { return uint16_t(data[0] | (data[1] << 8)); }

// The copy into a block of a given size, in a memory that is zero
// everywhere before and after each input.
void CheckImageCopy(std::span<const uint8_t> file, uint16_t loadSegment, uint16_t factor, uint32_t blockBytes) {
  static auto memory = std::make_unique<Memory>();
  const uint32_t start = Memory::Linear(loadSegment, 0);
  if (start + blockBytes > Memory::kSize) return;  // no DOS block lies there
  const uint32_t end = start + blockBytes;
  const DosError error = hv::machine::LoadOverlayImage(file, *memory, loadSegment, factor, blockBytes);
  // Compared in bulk: a byte loop here would cost more than the rest.
  static const std::vector<uint8_t> zeros(Memory::kSize, 0);
  const uint8_t* bytes = memory->data();
  Require(std::memcmp(bytes, zeros.data(), start) == 0);
  Require(std::memcmp(bytes + end, zeros.data(), Memory::kSize - end) == 0);
  if (error != DosError::kNone) Require(std::memcmp(bytes + start, zeros.data(), end - start) == 0);
  std::memset(memory->data() + start, 0, end - start);
}

// A fresh PC per input: the overlay's code may have changed anything in it.
struct OverlayPc {
  static constexpr uint16_t kArenaBase = 0x2000;
  hv::machine::Machine machine;
  hv::machine::Dos dos{machine, hv::machine::HostStreams{}};
  hv::test::FakeBiosDisk disk{machine, 0x80, 40, 4, 17};

  explicit OverlayPc(std::span<const uint8_t> file) {
    machine.setDataSegment(0x1000);
    machine.setGuestStack(hv::FarPtr{0xF000, 0x1000});
    machine.setBudget(20'000);  // the product's overlay starts in far fewer
    dos.arena().reset();
    dos.arena().placeNextBlockAt(kArenaBase);
    std::vector<uint8_t> bytes(file.begin(), file.end());
    hv::machine::InstallLoadOverlay(dos, [bytes](hv::FarPtr, std::vector<uint8_t>& out) {
      out = bytes;
      return DosError::kNone;
    });
    hv::BindPc(&machine);
    hv::ResetStaticFar();
    hv::ResetOverlayLoader();
  }
  ~OverlayPc() {
    hv::ResetOverlayLoader();
    hv::BindPc(nullptr);
  }
};

void CheckLoader(std::span<const uint8_t> file) {
  OverlayPc pc(file);
  const uint16_t freeBefore = pc.dos.arena().largestFree().value_or(0);
  char message[132];
  std::memset(message, '#', sizeof message);
  try {
    hv::SetOverlayDirectory("A:\\");
    hv::SkipResidentCheck();
    const int16_t status = hv::LoadOverlay(message, 0);
    Require(status == hv::kOverlayLoaded || status == hv::kOverlayNoMemory || status == hv::kOverlayBadFile ||
            status == hv::kOverlayInvalidFile);
    for (size_t i = hv::kOverlayMessageSize; i < sizeof message; ++i) Require(message[i] == '#');
    if (status != hv::kOverlayLoaded) {
      Require(message[0] != '\0');
      Require(pc.dos.arena().largestFree().value_or(0) == freeBefore);
      return;
    }
    hv::UnloadOverlay();
  } catch (const hv::machine::MachineStop&) {
    // The overlay's code ran out of its budget or faulted: the run ends.
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  const std::span<const uint8_t> file(data + 6, size - 6);
  CheckImageCopy(file, Word(data), Word(data + 2), uint32_t(Word(data + 4)) * 16);
  CheckLoader(file);
  return 0;
}
