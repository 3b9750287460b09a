// The disk services overlay on the machine's CPU: a whole load, start, stop
// and unload through the program's loader, and one read request served by
// the started overlay. Targets: below 50 us and below 10 us.
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "dosapi/dos.h"
#include "machine/dos/dos.h"
#include "machine/dos/overlay_services.h"
#include "machine/machine.h"
#include "overlay/overlay_loader.h"
#include "support/fake_bios_disk.h"

namespace {

using hv::FarPtr;
using hv::Regs;
using hv::machine::Memory;

std::vector<uint8_t> ProductOverlay() {
  std::ifstream in(std::string(HVPREP_BUILD_PRODUCT_DIR) + "/TROVA.OVL", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A machine with the overlay file in reach of Load Overlay and one hard disk.
struct OverlayBench {
  OverlayBench() {
    machine.setDataSegment(0x1000);
    machine.setGuestStack(FarPtr{0xF000, 0x1000});
    dos.arena().placeNextBlockAt(0x2000);
    hv::machine::InstallLoadOverlay(dos, [this](FarPtr, std::vector<uint8_t>& bytes) {
      bytes = file;
      return hv::machine::DosError::kNone;
    });
    hv::BindPc(&machine);
    hv::ResetStaticFar();
    hv::ResetOverlayLoader();
    hv::SkipResidentCheck();
  }
  // As the run sequence does before its one load.
  int16_t load() {
    hv::SetOverlayDirectory("");
    return hv::LoadOverlay(message, 0);
  }
  ~OverlayBench() { hv::ResetOverlayLoader(); }

  hv::machine::Machine machine;
  hv::machine::Dos dos{machine, hv::machine::HostStreams{}};
  hv::test::FakeBiosDisk disk{machine, 0x80, 40, 4, 17};
  std::vector<uint8_t> file = ProductOverlay();
  char message[132] = {};
};

void BM_OverlayLoadStartStop(benchmark::State& state) {
  OverlayBench bench;
  for (auto _ : state) {
    if (bench.load() != hv::kOverlayLoaded) {
      state.SkipWithError(bench.message);
      break;
    }
    hv::UnloadOverlay();
  }
}
BENCHMARK(BM_OverlayLoadStartStop);

void BM_OverlayReadRequest(benchmark::State& state) {
  OverlayBench bench;
  if (bench.load() != hv::kOverlayLoaded) state.SkipWithError("not loaded");
  const FarPtr record{0x0300, 0x1000};
  Memory& memory = bench.machine.memory();
  const uint32_t at = Memory::Linear(record);
  memory.wr8(at, 0x0D);
  memory.wr16(at + 2, 0x0400);
  memory.wr16(at + 4, 0x1000);
  memory.wr32(at + 8, 0);
  memory.wr8(at + 12, 1);
  memory.wr8(at + 13, 0x02);
  for (auto _ : state) {
    Regs regs;
    regs.ax = 0xE000;
    regs.dx = 0x0080;
    regs.es = record.seg;
    regs.bx = record.off;
    bench.machine.int86x(0x13, regs);
    if (regs.carry()) state.SkipWithError("read failed");
  }
  hv::UnloadOverlay();
}
BENCHMARK(BM_OverlayReadRequest);

}  // namespace
