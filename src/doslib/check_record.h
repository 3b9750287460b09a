// The check record that the product's build appends to a file the program
// must be able to trust (TROVA.OVL): 16 bytes at the very end, after every
// byte they cover. An MZ file's header does not count them, so DOS loads the
// image without them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace hv {

constexpr char kCheckRecordMagic[8] = {'Q', 'T', 'X', 'C', 'H', 'E', 'C', 'K'};

#pragma pack(push, 1)
struct CheckRecord {
  char magic[8];          // kCheckRecordMagic
  uint32_t coveredBytes;  // the bytes before the record: the file's size less 16
  uint32_t crc;           // Crc32 of those bytes
};
#pragma pack(pop)

static_assert(offsetof(CheckRecord, magic) == 0);
static_assert(offsetof(CheckRecord, coveredBytes) == 8);
static_assert(offsetof(CheckRecord, crc) == 12);
static_assert(sizeof(CheckRecord) == 16);

// CRC-32 as zip and PNG compute it: reflected polynomial EDB88320h, started
// from kCrc32Start, with every bit inverted at the end (Crc32Final). A file
// read in blocks is carried from one block to the next with Crc32Update.
constexpr uint32_t kCrc32Start = 0xFFFFFFFFu;

constexpr std::array<uint32_t, 256> kCrc32Table = [] {
  std::array<uint32_t, 256> table{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}();

constexpr uint32_t Crc32Update(uint32_t crc, const uint8_t* bytes, size_t count) {
  for (size_t i = 0; i < count; ++i) crc = kCrc32Table[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}

constexpr uint32_t Crc32Final(uint32_t crc) { return ~crc; }

static_assert([] {
  constexpr uint8_t kCheckText[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  return Crc32Final(Crc32Update(kCrc32Start, kCheckText, sizeof kCheckText)) == 0xCBF43926u;
}());

}  // namespace hv
