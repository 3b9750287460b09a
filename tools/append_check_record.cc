// Appends the check record (doslib/check_record.h) to a product file the
// build has just made: the file's length and its CRC-32. A file that already
// ends in a check record is refused, so a record never covers another one.
#include <bit>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "doslib/check_record.h"

namespace {

static_assert(std::endian::native == std::endian::little, "the record is written as it lies in memory");

int Fail(const std::string& path, const char* why) {
  std::fprintf(stderr, "append_check_record: %s: %s\n", path.c_str(), why);
  return 1;
}

bool EndsInRecord(const std::vector<char>& bytes) {
  return bytes.size() >= sizeof(hv::CheckRecord) &&
         std::memcmp(bytes.data() + bytes.size() - sizeof(hv::CheckRecord), hv::kCheckRecordMagic,
                     sizeof hv::kCheckRecordMagic) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: append_check_record FILE\n");
    return 2;
  }
  const std::string path = argv[1];
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(path, "cannot be read");
  std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (EndsInRecord(bytes)) return Fail(path, "already ends in a check record");
  if (bytes.size() > 0xFFFFFFF0u) return Fail(path, "too large for a check record");

  hv::CheckRecord record{};
  std::memcpy(record.magic, hv::kCheckRecordMagic, sizeof record.magic);
  record.coveredBytes = uint32_t(bytes.size());
  record.crc = hv::Crc32Final(
      hv::Crc32Update(hv::kCrc32Start, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));

  // Written beside the file and renamed over it: an interrupted build never
  // leaves a file with half a record.
  const std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    out.write(reinterpret_cast<const char*>(&record), sizeof record);
    if (!out.flush()) return Fail(temporary, "cannot be written");
  }
  std::error_code error;
  std::filesystem::rename(temporary, path, error);
  if (error) return Fail(path, error.message().c_str());
  return 0;
}
