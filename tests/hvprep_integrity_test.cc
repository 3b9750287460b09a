// The integrity check of whole hvprep runs: the product's TROVA.OVL carries
// a check record, and a damaged copy (or a damaged program file) stops the run
// before any stage, with exit status 0 and nothing changed.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "doslib/check_record.h"
#include "support/hvprep_run.h"

namespace hv {
namespace {

using test::BuiltProductFile;

namespace fs = std::filesystem;

const std::string kBanner = "\nHVPREP  Halvik Device Driver configuration utility  Version 1.00\n";
const std::string kOverlay = "TROVA disk services loaded.\n";
const std::string kCompleted =
    "\n\nHVPREP has successfully completed.  For more information run HV/H\n"
    "and refer to the section on THE HVPREP UTILITY.";
const std::string kConfigSys = "BUFFERS=20\r\nFILES=30\r\n";
const std::string kUnchangedRun = "\nC:\\CONFIG.SYS is OK" + kCompleted;

// Drops the trailing check record by cutting sizeof(CheckRecord) bytes off the end; the case that
// uses it expects the same run as the intact overlay, so a missing record does not stop the run.
std::string WithoutRecord(std::string overlay) { return overlay.substr(0, overlay.size() - sizeof(CheckRecord)); }

// The first byte of the overlay's start entry flipped: its header is intact,
// its code is not.
std::string DamagedCode(std::string overlay) {
  // Reads the little-endian 16-bit word at offsets 8 and 9 and counts it in 16-byte units: bytes
  // 0x20 0x00 give 32 * 16 = 512 header bytes.
  const size_t headerBytes = (uint8_t(overlay[8]) | uint8_t(overlay[9]) << 8) * 16u;
  const size_t magic = overlay.find("QTXTROVAOVERLAY");
  // The 15-character magic is followed by a little-endian offset of the start entry, counted from
  // the end of the header.
  const size_t startEntry = uint8_t(overlay[magic + 15]) | uint8_t(overlay[magic + 16]) << 8;
  // XOR with 0x01 flips one bit, so the length and the record stay as they were and only the
  // covered bytes differ.
  overlay[headerBytes + startEntry] = char(overlay[headerBytes + startEntry] ^ 0x01);
  return overlay;
}

// A program file with a check record, and a byte of it flipped since.
std::string DamagedProgram() {
  std::string program = "MZ" + std::string(200, 'p');
  CheckRecord record{};
  std::memcpy(record.magic, kCheckRecordMagic, sizeof record.magic);
  // The record covers every byte before it, all 202 of "MZ" plus 200 'p', and its CRC is taken
  // over exactly those.
  record.coveredBytes = uint32_t(program.size());
  record.crc = Crc32Final(Crc32Update(kCrc32Start, reinterpret_cast<const uint8_t*>(program.data()), program.size()));
  program.append(reinterpret_cast<const char*>(&record), sizeof record);
  // Index 100 lies inside the 202 covered bytes, so the stored CRC no longer matches while the
  // record itself is untouched.
  program[100] = 'q';
  return program;
}

// One whole run: the overlay and program bytes written to A:, the program arguments given after
// "--", and the expected stdout and exit status.
struct IntegrityCase {
  const char* name;
  std::string overlay;
  std::string program;  // "": no program file on the machine
  std::vector<std::string> args;
  std::string out;
  int status;
};

// Lets gtest print a failing case by its name instead of dumping the overlay and program bytes.
void PrintTo(const IntegrityCase& c, std::ostream* os) { *os << c.name; }

class HvprepIntegrityTest : public ::testing::TestWithParam<IntegrityCase> {
 protected:
  void SetUp() override {
    // A directory per case name keeps cases apart, and remove_all clears anything a previous run
    // left there.
    root_ = fs::path(::testing::TempDir()) / ("hvprep_integrity_" + std::string(GetParam().name));
    fs::remove_all(root_);
    fs::create_directories(root_ / "a");
    fs::create_directories(root_ / "c");
    Write(root_ / "c" / "CONFIG.SYS", kConfigSys);
    Write(root_ / "a" / "HVDRVR.BIN", BuiltProductFile("HVDRVR.BIN"));
    Write(root_ / "a" / "TROVA.OVL", GetParam().overlay);
    // With no program file, the --program path A:\HVPREP.EXE names nothing on the machine.
    if (!GetParam().program.empty()) Write(root_ / "a" / "HVPREP.EXE", GetParam().program);
  }
  void TearDown() override { fs::remove_all(root_); }

  static void Write(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }
  // Maps each regular file's path relative to root_ to its bytes, so comparing the map from before
  // and after a run shows whether anything was written.
  std::map<std::string, std::string> Tree() const {
    std::map<std::string, std::string> tree;
    for (const auto& entry : fs::recursive_directory_iterator(root_)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      tree[fs::relative(entry.path(), root_).string()] = {std::istreambuf_iterator<char>(in),
                                                          std::istreambuf_iterator<char>()};
    }
    return tree;
  }

  fs::path root_;
};

TEST_P(HvprepIntegrityTest, ChecksTheProductFilesBeforeTrustingThem) {
  const IntegrityCase& c = GetParam();
  const auto before = Tree();
  // --yes answers prompts with yes, and "--" ends the host options so that the case's arguments go
  // to the program.
  std::vector<std::string> args = {"--drive", "A=" + (root_ / "a").string(), "--drive", "C=" + (root_ / "c").string(),
                                   "--program", "A:\\HVPREP.EXE", "--yes", "--"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const auto result = test::RunHvprepCommand(args, root_.string());
  EXPECT_EQ(result.out, c.out);
  EXPECT_EQ(result.status, c.status);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(Tree(), before) << "nothing changed";
}

// The damaged overlay is caught only when the run loads it. /U reports it and /U /Q says nothing,
// both with exit status 0, while /X never prints the overlay line and finishes with status 2. A
// damaged program file stops the run before even the banner.
INSTANTIATE_TEST_SUITE_P(
    Files, HvprepIntegrityTest,
    ::testing::Values(
        IntegrityCase{"intact_overlay", BuiltProductFile("TROVA.OVL"), "", {}, kBanner + kOverlay + kUnchangedRun, 2},
        IntegrityCase{"overlay_without_record", WithoutRecord(BuiltProductFile("TROVA.OVL")), "", {},
                      kBanner + kOverlay + kUnchangedRun, 2},
        IntegrityCase{"damaged_overlay", DamagedCode(BuiltProductFile("TROVA.OVL")), "", {"/U"},
                      kBanner + "\n\nA:\\TROVA.OVL is corrupted", 0},
        IntegrityCase{"damaged_overlay_quiet", DamagedCode(BuiltProductFile("TROVA.OVL")), "", {"/U", "/Q"}, "", 0},
        IntegrityCase{"damaged_overlay_not_loaded", DamagedCode(BuiltProductFile("TROVA.OVL")), "", {"/X"},
                      kBanner + kUnchangedRun, 2},
        IntegrityCase{"damaged_program_file", BuiltProductFile("TROVA.OVL"), DamagedProgram(), {"/U"},
                      "\n\nA:\\HVPREP.EXE is corrupted", 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hv
