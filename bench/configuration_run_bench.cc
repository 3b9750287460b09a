// Whole hvprep runs of the full configuration: CONFIG.SYS modified and both
// driver files copied over older copies, with the driver needed by disk 80h,
// on drives in a directory on disk (/var/tmp, not a tmpfs /tmp): what a user
// waits for, syncs included. Each run is a process of its own.
//
// Before the run lock and the run journal (main at f97628b), ci build, on two
// cores shared with other builds (load average about 12): median of five
// 36 ms per run, from 31 to 40 ms. Target: within 1.5 times that. Under
// such load compare both builds run back to back, not with this figure.
//
// With the lock and the journal (main at a44af1b), ci builds run back to back
// in six rounds on a quieter machine (load average about 2): medians of 5.4
// to 6.6 ms before against 7.4 to 8.6 ms after, 1.3 to 1.4 times. The
// journal's syncs are what it adds; what may wait goes at the commit.
//
// Once the emulator worked on the machine's memory itself (no page tables
// of its own to build) and hvprep carried its C++ runtime (main at 8864113),
// same machine, load average about 1.5: medians of three 3.3 to 4.1 ms.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/fault_sweep.h"
#include "support/hvprep_run.h"
#include "support/temp_directory.h"

namespace {

namespace fs = std::filesystem;

// A hard disk whose partition table holds a Halvik partition (type 51h).
void WriteNeedingDisk(const fs::path& path) {
  std::string image(16 * 63 * 512, '\0');
  image[0x1BE] = char(0x80);
  image[0x1C2] = char(0x51);
  image[0x1FE] = char(0x55);
  image[0x1FF] = char(0xAA);
  std::ofstream(path, std::ios::binary) << image;
}

hv::test::SweepScenario ConfigurationRun(const fs::path& disk) {
  hv::test::SweepScenario s;
  s.files = {{"a/HVPREP.QTX", "HIMEM.SYS\r\nEMM386.EXE\r\n"},
             {"a/HVDRVR.BIN", hv::test::BuiltProductFile("HVDRVR.BIN")},
             {"a/TROVA.OVL", hv::test::BuiltProductFile("TROVA.OVL")},
             {"c/CONFIG.SYS", "FILES=20\r\nDEVICE=C:\\DOS\\HIMEM.SYS\r\nDEVICE=C:\\MOUSE.SYS\r\n"},
             {"c/CONFIG.BAK", "an older backup\r\n"},
             {"c/HVDRVR.BIN", "an older driver"},
             {"c/TROVA.OVL", "an older overlay"}};
  s.args = {"--drive", "A=a", "--drive", "C=c", "--disk", "80=" + disk.string(), "--keys", "y,y,y"};
  return s;
}

void BM_ConfigurationRun(benchmark::State& state) {
  const hv::test::TempDirectory scratch("hvprep-bench", "/var/tmp");
  const fs::path disk = scratch.path() / "disk80.img";
  WriteNeedingDisk(disk);
  const fs::path root = scratch.path() / "run";
  const hv::test::SweepScenario scenario = ConfigurationRun(disk);
  for (auto _ : state) {
    state.PauseTiming();
    hv::test::PlantScenario(scenario, root);
    state.ResumeTiming();
    const hv::test::HvprepResult result = hv::test::RunHvprepCommand(scenario.args, root.string());
    if (result.status != 3) {
      state.SkipWithError(("the run ended with " + std::to_string(result.status) + ": " + result.err).c_str());
      break;
    }
  }
}
BENCHMARK(BM_ConfigurationRun)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
