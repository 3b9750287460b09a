// The header of a DOS executable (MZ) file, as it lies at the start of the
// file. Sizes count 512-byte pages and 16-byte paragraphs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace hv::machine {

struct MzHeader {
  uint16_t signature;           // "MZ" (or "ZM")
  uint16_t lastPageBytes;       // bytes in the last page; 0 means a full page
  uint16_t pages;               // pages in the file, the last one included
  uint16_t relocationCount;
  uint16_t headerParagraphs;
  uint16_t minExtraParagraphs;
  uint16_t maxExtraParagraphs;
  uint16_t stackSegment;
  uint16_t stackPointer;
  uint16_t checksum;
  uint16_t entryOffset;
  uint16_t entrySegment;
  uint16_t relocationTableOffset;
  uint16_t overlayNumber;

  static constexpr uint16_t kSignature = 0x5A4D;         // "MZ"
  static constexpr uint16_t kSwappedSignature = 0x4D5A;  // "ZM"

  // The header at the start of bytes, when they hold one.
  static bool Read(const uint8_t* bytes, size_t size, MzHeader& header) {
    if (size < sizeof(MzHeader)) return false;
    std::memcpy(&header, bytes, sizeof header);  // the host is little-endian, like the file
    return header.signature == kSignature || header.signature == kSwappedSignature;
  }
  // The file's size as the header gives it.
  uint32_t fileBytes() const {
    if (pages == 0) return 0;
    return uint32_t(pages - 1) * 512 + (lastPageBytes == 0 ? 512u : lastPageBytes);
  }
};

static_assert(offsetof(MzHeader, signature) == 0x00);
static_assert(offsetof(MzHeader, lastPageBytes) == 0x02);
static_assert(offsetof(MzHeader, pages) == 0x04);
static_assert(offsetof(MzHeader, relocationCount) == 0x06);
static_assert(offsetof(MzHeader, headerParagraphs) == 0x08);
static_assert(offsetof(MzHeader, minExtraParagraphs) == 0x0A);
static_assert(offsetof(MzHeader, maxExtraParagraphs) == 0x0C);
static_assert(offsetof(MzHeader, stackSegment) == 0x0E);
static_assert(offsetof(MzHeader, stackPointer) == 0x10);
static_assert(offsetof(MzHeader, checksum) == 0x12);
static_assert(offsetof(MzHeader, entryOffset) == 0x14);
static_assert(offsetof(MzHeader, entrySegment) == 0x16);
static_assert(offsetof(MzHeader, relocationTableOffset) == 0x18);
static_assert(offsetof(MzHeader, overlayNumber) == 0x1A);
static_assert(sizeof(MzHeader) == 0x1C);

}  // namespace hv::machine
