// The program's view of its PC: interrupts, far calls and far memory, bound
// once at start-up to whatever implements Pc. All program code goes through
// these functions; none of it ever holds a host path or a host handle.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

#include "dosapi/pc.h"

namespace hv {

void BindPc(Pc* pc);
Pc& ThePc();

inline void int86x(uint8_t n, Regs& regs) { ThePc().int86x(n, regs); }

uint8_t peekb(FarPtr at);
uint16_t peekw(FarPtr at);
void pokeb(FarPtr at, uint8_t value);
void pokew(FarPtr at, uint16_t value);
FarPtr FarAdd(FarPtr at, uint16_t delta);

void CopyToFar(FarPtr dest, const void* src, size_t n);
void CopyFromFar(void* dest, FarPtr src, size_t n);
// A structure in far memory as a whole. For the structures whose layout is
// fixed byte for byte (a static_assert on every field): they lie in memory
// as the PC holds them, little-endian.
template <typename T>
T GetFar(FarPtr at) {
  static_assert(std::is_trivially_copyable_v<T> && std::endian::native == std::endian::little);
  // Made from its bytes, never default-constructed in place: a packed
  // structure's members may lie at odd offsets.
  std::array<std::byte, sizeof(T)> bytes;
  CopyFromFar(bytes.data(), at, bytes.size());
  return std::bit_cast<T>(bytes);
}
template <typename T>
void PutFar(FarPtr at, const T& value) {
  static_assert(std::is_trivially_copyable_v<T> && std::endian::native == std::endian::little);
  CopyToFar(at, &value, sizeof value);
}
// Copies a NUL-terminated text into far memory, terminator included.
void PutFarString(FarPtr dest, const char* text);
// Reads a NUL-terminated text of at most max bytes.
std::string GetFarString(FarPtr src, size_t max);

// The program's far-addressable static data (request records, parameter
// blocks, path buffers) lives in its data segment; each piece is placed once
// at start-up and keeps its address for the whole run.
FarPtr StaticFar(uint16_t bytes);
// The far-addressable static object that owner stands for: placed and
// zeroed, as a C start-up clears its statics, on the first request of a run,
// and at the same address for every later one.
FarPtr StaticFarFor(const void* owner, uint16_t bytes);
// Forgets every placement: a new run starts with an empty data segment.
void ResetStaticFar();

}  // namespace hv
