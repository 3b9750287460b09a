// The header that the overlay file carries in its load image, found by its
// magic. The loader keeps a byte-for-byte copy; far pointers are stored
// offset word first, then segment word.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "dosapi/pc.h"

namespace hv {

constexpr char kOverlayMagic[] = "QTXTROVAOVERLAY";
constexpr uint16_t kOverlayMagicSize = 15;

struct OverlayHeader {
  uint8_t magic[kOverlayMagicSize];
  uint8_t startEntry[4];
  uint8_t stopEntry[4];
  uint8_t level;  // 2 or more: integrity check; 3 or more: parameterEntry valid
  uint8_t unused;
  uint8_t parameterEntry[4];
};

static_assert(offsetof(OverlayHeader, magic) == 0);
static_assert(offsetof(OverlayHeader, startEntry) == 15);
static_assert(offsetof(OverlayHeader, stopEntry) == 19);
static_assert(offsetof(OverlayHeader, level) == 23);
static_assert(offsetof(OverlayHeader, unused) == 24);
static_assert(offsetof(OverlayHeader, parameterEntry) == 25);
static_assert(sizeof(OverlayHeader) == 29);
static_assert(sizeof kOverlayMagic == kOverlayMagicSize + 1);

inline FarPtr HeaderFarPtr(const uint8_t (&field)[4]) {
  return FarPtr{uint16_t(field[0] | (field[1] << 8)), uint16_t(field[2] | (field[3] << 8))};
}

// The bytes of a load block searched for the header: its first 64 KiB less
// one, or the whole block less one when it is smaller.
constexpr uint16_t HeaderSearchWindow(uint32_t blockBytes) {
  if (blockBytes > 0xFFFF) return 0xFFFF;
  return uint16_t(blockBytes == 0 ? 0 : blockBytes - 1);
}

// Where the header of a loaded image lies: at the first match of the magic
// within the window, when all of the header lies within it too. A header
// that would run past the window, or wrap round to the block's start, is no
// header. byteAt(offset) reads the block. The program's loader and the
// host's --preload both decide by this, so they agree about every file.
template <typename ByteAt>
std::optional<uint16_t> FindOverlayHeader(uint16_t window, ByteAt byteAt) {
  // Byte by byte, stopping at the first match: the header sits near the
  // start of the image, and the window can be 64 KiB.
  for (uint32_t at = 0; at + kOverlayMagicSize <= window; ++at) {
    uint16_t matched = 0;
    while (matched < kOverlayMagicSize && byteAt(uint16_t(at + matched)) == uint8_t(kOverlayMagic[matched])) {
      ++matched;
    }
    if (matched < kOverlayMagicSize) continue;
    if (at + sizeof(OverlayHeader) > window) return std::nullopt;
    return uint16_t(at);
  }
  return std::nullopt;
}

}  // namespace hv
