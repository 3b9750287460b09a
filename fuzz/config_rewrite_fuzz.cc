// The precedence list, the scan, the plan and the rewrite of CONFIG.SYS on
// any input. Whatever happens, CONFIG.SYS is never lost; when it was
// rewritten, CONFIG.BAK holds the old bytes and the new file, with the added
// BUFFERS/FILES header lines, the inserted driver lines (and the line feed
// that may end a split line before one) and the "REM " prefixes taken out,
// is the old file as text mode reads it: up to a Ctrl-Z, with CR LF line ends.
//
// Input: one flag byte, then HVPREP.QTX and CONFIG.SYS separated by "@@@@"
// (without it, all of it is CONFIG.SYS).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "config/config_scanner.h"
#include "config/config_writer.h"
#include "config/precedence_list.h"
#include "config/run_state.h"
#include "doslib/console.h"
#include "runctl/run_sequence.h"
#include "support/program_drive.h"

namespace {

void Require(bool holds) {
  if (!holds) std::abort();
}

constexpr uint8_t kDriverNeeded = 0x01;
constexpr uint8_t kUnconditional = 0x02;
constexpr uint8_t kAnswerNo = 0x04;
constexpr uint8_t kOldDos = 0x08;
constexpr uint8_t kNoConfigSys = 0x10;

// The old file as text mode reads it, written back line by line, and where
// each read of it starts: a read gives at most 255 characters, so a longer
// line is read in parts, and a part may take a remark prefix of its own.
struct TextImage {
  std::string bytes;
  std::set<size_t> partStarts;  // reads that start inside a line
};

TextImage TextModeImage(std::string_view old) {
  old = old.substr(0, old.find('\x1A'));
  TextImage image;
  size_t inRead = 0;
  for (size_t i = 0; i < old.size(); ++i) {
    if (old[i] == '\r' && i + 1 < old.size() && old[i + 1] == '\n') continue;
    if (inRead == 255) {
      image.partStarts.insert(image.bytes.size());
      inRead = 0;
    }
    if (old[i] == '\n') image.bytes += '\r';
    image.bytes += old[i];
    inRead = old[i] == '\n' ? 0 : inRead + 1;
  }
  return image;
}

// Whether written, past its header, is expected with only the writer's
// additions: a depth-first match that skips an inserted driver line or a
// remark prefix where one may stand (at the start of a line or of a read).
// failed remembers positions known to fail.
class AdditionsMatch {
 public:
  AdditionsMatch(std::string_view written, const TextImage& expected)
      : written_(written), expected_(expected.bytes), partStarts_(expected.partStarts) {}

  bool from(size_t i, size_t j) {
    while (true) {
      if (i == written_.size() && j == expected_.size()) return true;
      if (failed_.contains({i, j})) return false;
      const bool lineStart = i == 0 || written_[i - 1] == '\n';
      if (lineStart && skips(i, kDriverLine) && from(i + kDriverLine.size(), j)) return true;
      if (skips(i, kSplitDriverLine) && from(i + kSplitDriverLine.size(), j)) return true;
      const bool readStart = lineStart || partStarts_.contains(j);
      if (readStart && skips(i, kRemark) && from(i + kRemark.size(), j)) return true;
      if (i == written_.size() || j == expected_.size() || written_[i] != expected_[j]) {
        failed_.insert({i, j});
        return false;
      }
      ++i;
      ++j;
    }
  }

 private:
  static constexpr std::string_view kDriverLine = "DEVICE=HVDRVR.BIN\r\n";
  static constexpr std::string_view kSplitDriverLine = "\r\nDEVICE=HVDRVR.BIN\r\n";
  static constexpr std::string_view kRemark = "REM ";

  bool skips(size_t i, std::string_view what) const { return written_.substr(i, what.size()) == what; }

  std::string_view written_;
  std::string_view expected_;
  const std::set<size_t>& partStarts_;
  std::set<std::pair<size_t, size_t>> failed_;
};

// The header lines the writer adds when the old file has no BUFFERS or FILES.
std::string_view WithoutHeader(std::string_view written, bool oldDos) {
  const hv::RunState& s = hv::State();
  const std::string_view buffers = oldDos ? "BUFFERS=8 \r\n" : "BUFFERS=25\r\n";
  if (s.buffersSeen == 0) {
    Require(written.starts_with(buffers));
    written.remove_prefix(buffers.size());
  }
  if (s.filesSeen == 0) {
    Require(written.starts_with("FILES=30\r\n"));
    written.remove_prefix(10);
  }
  return written;
}

void SetUpRun(hv::test::ProgramDrive& pc, uint8_t flags) {
  hv::RunState& s = hv::State();
  if (flags & kDriverNeeded) {
    s.requiredDrivers[s.requiredCount++] = hv::LineRef{nullptr, hv::kDriverFileName, 0};
    s.requiredDrivers[s.requiredCount++] = hv::LineRef{nullptr, hv::kOverlayFileName, 0};
  }
  s.options.unconditional = (flags & kUnconditional) != 0;
  if (flags & kOldDos) pc.dos().setVersion(3, 30);
  pc.keys((flags & kAnswerNo) ? "n" : "y");
}

// The run's own stages from the precedence list to the CONFIG.SYS stage.
int RunStages() {
  const auto stages = hv::StageOrder();
  const auto first = std::find(stages.begin(), stages.end(), hv::ReadPrecedenceList);
  const auto last = std::find(first, stages.end(), hv::ConfigStage);
  Require(last != stages.end());
  for (auto stage = first; stage <= last; ++stage) {
    if (const int16_t status = (*stage)(); status != 0) return status;
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t separator = input.find("@@@@");
  const std::string list(separator == std::string_view::npos ? "" : input.substr(0, separator));
  const std::string old(separator == std::string_view::npos ? input : input.substr(separator + 4));
  const bool hadConfig = (flags & kNoConfigSys) == 0;

  hv::test::ProgramDrive pc;
  SetUpRun(pc, flags);
  if (!list.empty()) pc.put("HVPREP.QTX", list);
  if (hadConfig) pc.put("CONFIG.SYS", old);
  const int status = RunStages();
  hv::FlushConsole();

  Require(status >= -1 && status <= 1);
  const bool written = status == 0 && pc.output().ends_with("done");
  if (!written) {
    // Nothing changed: the old file where it was, no backup made.
    Require(pc.has("CONFIG.SYS") == hadConfig && !pc.has("CONFIG.BAK"));
    if (hadConfig) Require(pc.get("CONFIG.SYS") == old);
  } else {
    Require(pc.has("CONFIG.BAK") == hadConfig);
    if (hadConfig) Require(pc.get("CONFIG.BAK") == old);
    const std::string now = pc.get("CONFIG.SYS");
    const TextImage expected = TextModeImage(hadConfig ? old : "");
    Require(AdditionsMatch(WithoutHeader(now, flags & kOldDos), expected).from(0, 0));
  }
  // Nothing else appears on the drive.
  const size_t files = size_t(hadConfig || written) + size_t(written && hadConfig) + size_t(!list.empty());
  Require(pc.files().size() == files);
  hv::ResetRunState();
  return 0;
}
