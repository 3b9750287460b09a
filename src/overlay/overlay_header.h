// The header that the overlay file carries in its load image, found by its
// magic. The loader keeps a byte-for-byte copy; far pointers are stored
// offset word first, then segment word.
#pragma once

#include <cstddef>
#include <cstdint>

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

}  // namespace hv
