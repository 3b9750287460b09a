// The full configuration run (modify CONFIG.SYS, copy both driver files) with
// C: the FAT32 partition of a sparse 2 GiB disk image, against the same run
// with C: a host directory, and what the image run reads (the engine's reads
// and the old bytes its journal keeps). Targets: within 1.5x of the
// directory run, at most 4 MiB read from the image, and a peak memory within
// 16 MiB (how far the process's resident memory rises during one run).
//
// ci build, two cores shared with other builds (load average about 7),
// medians of five: the directory run 33 to 46 ms, the image run 27 to 40 ms
// (5 syncs against the directory's 6); 204 KiB read from the image (three
// 64 KiB blocks its journal keeps, 12 KiB the volume reads); memory rising
// 3.1 MiB against 2.4 to 2.8 MiB. As a process, hvprep's peak resident size
// is 7.8 MiB on the image and 7.7 MiB on the directory.
//
// Since the emulator keeps no pages of its own (main at 8864113), load
// average about 1.5, medians of three: the directory run 2.4 to 3.5 ms, the
// image run 1.7 to 1.9 ms; memory rising 0.8 to 2.0 MiB against 0.4 MiB. A
// configuration run on a small image peaks at 3.4 MiB resident.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dosapi/dos.h"
#include "host/options.h"
#include "host/virtual_pc.h"
#include "machine/fat/image_medium.h"
#include "machine/fs/run_lock.h"
#include "runctl/entry.h"
#include "support/fat_images.h"

namespace {

namespace fs = std::filesystem;

const std::string kConfig = "DEVICE=C:\\DOS\\HIMEM.SYS\r\nDEVICE=C:\\DOS\\EMM386.EXE NOEMS\r\nFILES=40\r\nBUFFERS=20\r\n";
constexpr uint64_t kImageBytes = 2ull << 30;
constexpr uint64_t kPartitionOffset = 1 << 20;
// What a run changes lies in the reserved sectors, the FATs and the first
// clusters: a copy of this much restores the volume between runs.
constexpr uint64_t kChangedPart = 16 << 20;

// The machine of the runs, made once: the product as A:, a disk 80h that
// needs the driver, and C: as a directory or as the image's partition.
class Machine {
 public:
  Machine() {
    fs::create_directories(product());
    for (const char* file : {"TROVA.OVL", "HVDRVR.BIN", "HVPREP.QTX"}) {
      fs::copy_file(fs::path(HVPREP_BUILD_PRODUCT_DIR) / file, fs::path(product()) / file);
    }
    hv::test::MakeEmptyImage(path("needed.img"), 2 << 20);
    hv::test::PartitionImage(path("needed.img"), "label: dos\n2048,,51\n");
    hv::test::MakeEmptyImage(image(), kImageBytes);
    hv::test::PartitionImage(image(), "label: dos\n2048,,c\n");
    hv::test::FormatFat(image(), kPartitionOffset, (kImageBytes - kPartitionOffset) / 1024, "-F 32");
    hv::test::Mcopy(image(), kPartitionOffset, kConfig, "::/CONFIG.SYS");
    pristine_ = hv::test::ReadBytes(image(), kPartitionOffset, kChangedPart);
  }

  std::string path(const std::string& name) const { return scratch_.path(name); }
  std::string product() const { return path("product"); }
  std::string image() const { return path("disk.img"); }
  std::string directory() const { return path("c"); }

  // C: as it was before any run, on the disk: the run does not pay for
  // putting it back.
  void reset(bool onImage) {
    if (onImage) {
      hv::test::WriteBytes(image(), kPartitionOffset, pristine_);
    } else {
      fs::remove_all(directory());
      fs::create_directories(directory());
      std::ofstream(directory() + "/CONFIG.SYS", std::ios::binary) << kConfig;
    }
    const int fd = ::open(path("").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    syncfs(fd);
    ::close(fd);
  }

  std::vector<std::string> arguments(bool onImage) const {
    return {"--drive", "A=" + product(), "--drive", "C=" + (onImage ? image() : directory()),
            "--disk",  "80=" + path("needed.img"), "--yes"};
  }

 private:
  hv::test::ScratchDirectory scratch_;
  std::vector<uint8_t> pristine_;
};

Machine& TheMachine() {
  static Machine machine;
  return machine;
}

// One whole run in this process, as the hvprep command runs it; the bytes
// the image medium read (0 for a directory).
uint64_t RunOnce(bool onImage) {
  std::string error;
  const auto options = hv::host::ParseHostOptions(TheMachine().arguments(onImage), error);
  hv::host::VirtualPc pc(*options, hv::machine::HostStreams{});
  hv::BindPc(&pc.machine());
  hv::ResetStaticFar();
  const int status = hv::HvprepMain();
  hv::BindPc(nullptr);
  uint64_t read = 0;
  auto* medium = dynamic_cast<hv::machine::ImageMedium*>(pc.dos().drive('C')->fileSystem(error));
  if (medium) read = medium->volume().io().bytesRead() + medium->journal().bytesKept();
  if (status != 3 || !pc.files().endRun(true).empty()) std::abort();  // not the full run
  return read;
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long StatusKib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// How far the process's resident memory rises during one run: the
// high-water mark is reset to the current size first.
long PeakGrowthKib(bool onImage) {
  TheMachine().reset(onImage);
  malloc_trim(0);  // what earlier runs freed is not counted as present
  const long before = StatusKib("VmRSS");
  std::ofstream("/proc/self/clear_refs") << "5";
  RunOnce(onImage);
  return StatusKib("VmHWM") - before;
}

void BM_ImageConfigurationRun(benchmark::State& state) {
  const bool onImage = state.range(0) == 1;
  Machine& machine = TheMachine();
  uint64_t read = 0;
  for (auto _ : state) {
    state.PauseTiming();
    machine.reset(onImage);
    state.ResumeTiming();
    read = RunOnce(onImage);
  }
  state.SetLabel(onImage ? "C: FAT32 in a sparse 2 GiB image" : "C: host directory");
  state.counters["image_bytes_read"] = double(read);
  state.counters["peak_growth_kib"] = double(PeakGrowthKib(onImage));
  hv::machine::RunLock::ReleaseAll();
}
BENCHMARK(BM_ImageConfigurationRun)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
