/*
 * Runs CheckFileIntegrity over overlay images built in memory: intact ones with a trailing check
 * record, ones without a record or too short for one, a missing file, and ones with a byte
 * flipped, cut off or added. Each case checks the result, that only the DOS open, close, read and
 * seek functions were called, that an opened file is closed once, that the corrupted message
 * appears only for a bad file, and that the file on disk is unchanged.
 */
#include "doslib/integrity_check.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <optional>
#include <set>
#include <string>

#include "doslib/check_record.h"
#include "doslib/console.h"
#include "support/program_drive.h"

namespace hv {
namespace {

// Appends a check record that covers every byte given: the magic, the length and the CRC-32 of
// those bytes.
std::string WithRecord(const std::string& bytes) {
  CheckRecord record{};
  std::memcpy(record.magic, kCheckRecordMagic, sizeof record.magic);
  record.coveredBytes = uint32_t(bytes.size());
  record.crc = Crc32Final(Crc32Update(kCrc32Start, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  return bytes + std::string(reinterpret_cast<const char*>(&record), sizeof record);
}

// Flipping the low bit keeps the file's length, so only the CRC can catch it.
std::string Flipped(std::string bytes, size_t at) {
  bytes[at] = char(bytes[at] ^ 0x01);
  return bytes;
}

// 1300 = 512 + 512 + 276, so the last block read is a short one.
const std::string kImage(1300, 'i');  // three blocks of the check's reads
const std::string kCorrupted = "\n\nC:\\TROVA.OVL is corrupted";

struct IntegrityCase {
  const char* name;
  std::optional<std::string> file;  // none: no such file
  bool intact;
};

// ctest lists a case by its name, not its bytes.
void PrintTo(const IntegrityCase& c, std::ostream* os) { *os << c.name; }

class IntegrityCheckTest : public ::testing::TestWithParam<IntegrityCase> {
 protected:
  test::ProgramDrive pc;
};

TEST_P(IntegrityCheckTest, VerifiesTheRecordWhenThereIsOne) {
  const IntegrityCase& c = GetParam();
  if (c.file) pc.put("TROVA.OVL", *c.file);
  PrintMessage("");  // the console has asked DOS about standard output before
  // Marks where the check's own DOS calls begin in the recorded function list.
  const size_t callsBefore = pc.dos().faults().functions().size();

  EXPECT_EQ(CheckFileIntegrity("C:\\TROVA.OVL"), c.intact);

  // Open, seek, read and close, and no memory calls; a file opened is
  // closed again.
  const auto& functions = pc.dos().faults().functions();
  const std::multiset<uint8_t> used(functions.begin() + std::ptrdiff_t(callsBefore), functions.end());
  for (const uint8_t function : used) {
    EXPECT_TRUE(function == 0x3D || function == 0x3E || function == 0x3F || function == 0x42) << int(function);
  }
  // The close (3Eh) appears once for each file that exists and none for the missing one.
  EXPECT_EQ(used.count(0x3E), c.file ? 1u : 0u);
  FlushConsole();
  EXPECT_EQ(pc.output(), c.intact ? "" : kCorrupted);
  EXPECT_EQ(pc.has("TROVA.OVL"), c.file.has_value());
  if (c.file) {
    EXPECT_EQ(pc.get("TROVA.OVL"), *c.file);
  }
}

// Cutting or adding a byte at 7 shifts the record's position, so its coveredBytes no longer equals
// the bytes before it; the flip at 1299 lands in the short last block.
INSTANTIATE_TEST_SUITE_P(
    Files, IntegrityCheckTest,
    ::testing::Values(IntegrityCase{"Intact", WithRecord(kImage), true},
                      IntegrityCase{"IntactWithinOneBlock", WithRecord("MZ small"), true},
                      IntegrityCase{"WithoutRecord", kImage, true},
                      IntegrityCase{"ShorterThanARecord", std::string("MZ"), true},
                      IntegrityCase{"NotThere", std::nullopt, true},
                      IntegrityCase{"FirstByteFlipped", Flipped(WithRecord(kImage), 0), false},
                      IntegrityCase{"ByteInTheLastBlockFlipped", Flipped(WithRecord(kImage), 1299), false},
                      IntegrityCase{"RecordCrcFlipped", Flipped(WithRecord(kImage), 1300 + 12), false},
                      IntegrityCase{"ByteCutOff", WithRecord(kImage).erase(7, 1), false},
                      IntegrityCase{"ByteAdded", WithRecord(kImage).insert(7, "x"), false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hv
