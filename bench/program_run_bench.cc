// Loading and running a tiny .COM the way DOS's EXEC does: PSP and
// environment laid out, the program run by the CPU until 4Ch, its memory
// freed. What each DOS test program run on the machine costs.
#include <benchmark/benchmark.h>

#include "machine/dos/dos.h"
#include "machine/dos/program_runner.h"
#include "machine/machine.h"
#include "support/guest_code.h"

namespace {

void BM_RunTinyCom(benchmark::State& state) {
  hv::machine::Machine machine;
  hv::machine::Dos dos(machine, hv::machine::HostStreams{});
  dos.startProgram("A:\\HVPREP.EXE", "", 1024);
  const auto image = hv::test::AssembledGuest("program_ending");
  uint8_t exitCode = 0;
  for (auto _ : state) {
    const auto error = hv::machine::RunProgram(dos, image, "C:\\ENDING.COM", " X0", exitCode);
    benchmark::DoNotOptimize(error);
  }
}
BENCHMARK(BM_RunTinyCom);

}  // namespace
