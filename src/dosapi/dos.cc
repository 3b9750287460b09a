/*
 * Implements dos.h's far-memory functions on the bound Pc. Every word and block access is built
 * from single-byte peekb and pokeb calls, with offsets wrapping inside their 64 KiB segment
 * through FarAdd. Static data-segment space is handed out in order and rounded to even sizes.
 * StaticFarFor remembers one placement per owner until ResetStaticFar.
 */
#include "dosapi/dos.h"

#include <cassert>
#include <utility>
#include <vector>

namespace hv {
namespace {
Pc* boundPc = nullptr;
uint16_t nextStaticOffset = 0x10;  // offset 0 stays unused, as in a C data segment
std::vector<std::pair<const void*, FarPtr>> ownedStatics;
}  // namespace

void BindPc(Pc* pc) { boundPc = pc; }

Pc& ThePc() {
  assert(boundPc != nullptr && "program runs without a PC");
  return *boundPc;
}

uint8_t peekb(FarPtr at) { return ThePc().peekb(at); }

// The low byte comes first. A word at offset FFFFh takes its high byte from offset 0 of the same
// segment.
uint16_t peekw(FarPtr at) { return uint16_t(peekb(at) | (peekb(FarAdd(at, 1)) << 8)); }

void pokeb(FarPtr at, uint8_t value) { ThePc().pokeb(at, value); }

void pokew(FarPtr at, uint16_t value) {
  pokeb(at, uint8_t(value));
  pokeb(FarAdd(at, 1), uint8_t(value >> 8));
}

// The 16-bit cast wraps the offset: FFFCh plus 8 gives 0004h, and the segment stays the same.
FarPtr FarAdd(FarPtr at, uint16_t delta) { return FarPtr{uint16_t(at.off + delta), at.seg}; }

void CopyToFar(FarPtr dest, const void* src, size_t n) {
  const auto* bytes = static_cast<const uint8_t*>(src);
  for (size_t i = 0; i < n; ++i) pokeb(FarAdd(dest, uint16_t(i)), bytes[i]);
}

void CopyFromFar(void* dest, FarPtr src, size_t n) {
  auto* bytes = static_cast<uint8_t*>(dest);
  for (size_t i = 0; i < n; ++i) bytes[i] = peekb(FarAdd(src, uint16_t(i)));
}

void PutFarString(FarPtr dest, const char* text) {
  uint16_t i = 0;
  // The do-while also writes the terminator, so an empty text still stores one NUL.
  do {
    pokeb(FarAdd(dest, i), uint8_t(text[i]));
  } while (text[i++] != '\0');
}

// Reading stops at a NUL or after max bytes, whichever comes first, so a text without a terminator
// comes back cut to max.
std::string GetFarString(FarPtr src, size_t max) {
  std::string text;
  for (size_t i = 0; i < max; ++i) {
    char c = char(peekb(FarAdd(src, uint16_t(i))));
    if (c == '\0') break;
    text.push_back(c);
  }
  return text;
}

FarPtr StaticFar(uint16_t bytes) {
  FarPtr at{nextStaticOffset, ThePc().dataSegment()};
  assert(uint32_t(nextStaticOffset) + bytes <= ThePc().dataSegmentBytes() && "data segment full");
  // Sizes round up to even: 3 bytes at 10h move the next placement to 14h. The assert checks the
  // unrounded size.
  nextStaticOffset = uint16_t(nextStaticOffset + ((bytes + 1u) & ~1u));
  return at;
}

FarPtr StaticFarFor(const void* owner, uint16_t bytes) {
  // Owners are matched by address only. A later request returns the first placement whatever bytes
  // it asks for.
  for (const auto& [key, at] : ownedStatics) {
    if (key == owner) return at;
  }
  const FarPtr at = StaticFar(bytes);
  // Zeroing happens only on the first placement, so later requests see whatever the program stored
  // there.
  for (uint16_t i = 0; i < bytes; ++i) pokeb(FarAdd(at, i), 0);
  ownedStatics.emplace_back(owner, at);
  return at;
}

// Earlier placements are not cleared. A new owner's request zeroes its bytes when it is placed
// again.
void ResetStaticFar() {
  nextStaticOffset = 0x10;
  ownedStatics.clear();
}

}  // namespace hv
