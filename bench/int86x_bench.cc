// Round trips through the vector table: to a native service, and to a guest
// handler hooked into a vector. Targets: below 1 us and below 5 us.
#include <benchmark/benchmark.h>

#include "machine/machine.h"
#include "support/guest_code.h"

namespace {

using hv::Regs;
using hv::machine::Machine;

void BM_Int86xNative(benchmark::State& state) {
  Machine machine;
  machine.setNative(0x61, [](Regs& r) { r.ax = uint16_t(r.ax + 1); });
  Regs regs;
  for (auto _ : state) {
    machine.int86x(0x61, regs);
    benchmark::DoNotOptimize(regs.ax);
  }
}
BENCHMARK(BM_Int86xNative);

void BM_Int86xHookedGuest(benchmark::State& state) {
  Machine machine;
  constexpr uint16_t kSeg = 0x2000;
  hv::test::LoadGuest(machine, "machine_probe", kSeg);
  machine.setGuestStack(hv::FarPtr{0xFFFE, 0x3000});
  machine.setNative(0x61, [](Regs&) {});
  const hv::FarPtr chain = machine.nativeStub(0x62);
  machine.memory().wr16(hv::machine::Memory::Linear(kSeg, 0x100), chain.off);
  machine.memory().wr16(hv::machine::Memory::Linear(kSeg, 0x102), chain.seg);
  machine.setVector(0x60, hv::FarPtr{0x0000, kSeg});
  Regs regs;
  for (auto _ : state) {
    machine.int86x(0x60, regs);
    benchmark::DoNotOptimize(regs.ax);
  }
}
BENCHMARK(BM_Int86xHookedGuest);

}  // namespace

BENCHMARK_MAIN();
