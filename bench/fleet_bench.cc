// The fleet recipe (scripts/fleet.sh): GNU parallel runs one hvprep per
// small hard-disk image (5 MiB: a FAT16 DOS partition as C:, and a partition
// that needs the driver), each the full configuration run with /Q and a
// report, two at a time on the machine's two cores. Counter: images per
// second. Target: 100 or more.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/fat_images.h"

namespace {

constexpr int kImages = 100;
constexpr uint64_t kImageBytes = 5 << 20;
constexpr uint64_t kOffset = 1 << 20;
// What a run changes: the partition's reserved sectors, FATs, root
// directory and first clusters, well within the first 128 KiB.
constexpr uint64_t kChangedPart = 128 << 10;

void BM_Fleet(benchmark::State& state) {
  const hv::test::ScratchDirectory scratch;
  const std::string master = scratch.path("master.img");
  hv::test::MakeEmptyImage(master, kImageBytes);
  hv::test::PartitionImage(master, "label: dos\n2048,6144,6\n8192,,51\n");
  hv::test::FormatFat(master, kOffset, 3 << 10, "-F 16 -s 1");
  hv::test::Mcopy(master, kOffset, "FILES=30\r\nDEVICE=C:\\DOS\\HIMEM.SYS\r\n", "::/CONFIG.SYS");
  const std::vector<uint8_t> pristine = hv::test::ReadBytes(master, 0, kImageBytes);
  std::string images;
  for (int i = 0; i < kImages; ++i) images += " " + hv::test::Quoted(scratch.path("pc" + std::to_string(i) + ".img"));
  const std::string command = "cd " + hv::test::Quoted(scratch.path("")) + " && PARALLEL=-j2 HVPREP=" +
                              hv::test::Quoted(HVPREP_BINARY) + " " +
                              hv::test::Quoted(std::string(HVPREP_SOURCE_DIR) + "/scripts/fleet.sh") + images;
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < kImages; ++i) {
      const std::string image = scratch.path("pc" + std::to_string(i) + ".img");
      hv::test::MakeEmptyImage(image, kImageBytes);
      hv::test::WriteBytes(image, 0, std::vector<uint8_t>(pristine.begin(), pristine.begin() + kOffset + kChangedPart));
    }
    // A fleet's images rest on the disk: writing back what made them is not
    // the recipe's work (it would land in each run's first sync).
    sync();
    state.ResumeTiming();
    std::string output;
    if (hv::test::Shell(command, output) != 0 || output != "exit status 3: " + std::to_string(kImages) + " image(s)\n") {
      state.SkipWithError(("the fleet did not configure every image: " + output).c_str());
      break;
    }
  }
  state.counters["images_per_second"] =
      benchmark::Counter(double(kImages), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Fleet)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
