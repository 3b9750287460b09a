/*
 * Converts between a DOS 8.3 name string and the 11 padded name bytes of a directory entry, and
 * computes the checksum that long-name entries keep of those bytes. Encoding refuses any name DOS
 * may not store. Decoding upper-cases the bytes and gives "" for bytes that no lookup could match.
 */
#include "machine/fat/directory_entry.h"

#include <cstring>

namespace hv::machine {
namespace {

constexpr std::string_view kForbidden = "\"*+,./:;<=>?[\\]|";

// A byte is refused when it is a control code, DEL, a lower-case letter or one of kForbidden;
// bytes 80h and above pass.
bool AllowedByte(uint8_t c) {
  if (c < 0x20 || c == 0x7F || (c >= 'a' && c <= 'z')) return false;
  return kForbidden.find(char(c)) == std::string_view::npos;
}

bool EncodeField(std::string_view text, uint8_t* out, size_t width) {
  if (text.size() > width) return false;
  std::memset(out, ' ', width);
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<uint8_t>(text[i]);
    if (c == ' ' || !AllowedByte(c)) return false;
    out[i] = c;
  }
  return true;
}

std::string DecodeField(const uint8_t* bytes, size_t width) {
  size_t length = width;
  while (length > 0 && bytes[length - 1] == ' ') --length;
  std::string text;
  for (size_t i = 0; i < length; ++i) {
    const uint8_t c = bytes[i];
    text += char(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  }
  return text;
}

}  // namespace

bool EncodeEntryName(std::string_view name, uint8_t out[11]) {
  const auto dot = name.find('.');
  const std::string_view base = name.substr(0, dot);
  const std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  if (base.empty() || (dot != std::string_view::npos && ext.empty())) return false;
  if (!EncodeField(base, out, 8) || !EncodeField(ext, out + 8, 3)) return false;
  if (out[0] == kDeletedMark) out[0] = 0x05;
  return true;
}

std::string DecodeEntryName(const uint8_t* bytes) {
  uint8_t name[11];
  std::memcpy(name, bytes, 11);
  if (name[0] == 0x05) name[0] = kDeletedMark;
  if (name[0] == ' ') return "";
  for (uint8_t c : name) {
    if (c < 0x20) return "";
  }
  std::string text = DecodeField(name, 8);
  const std::string ext = DecodeField(name + 8, 3);
  if (!ext.empty()) text += "." + ext;
  return text;
}

uint8_t LongNameChecksum(const uint8_t* name) {
  uint8_t sum = 0;
  // Each step rotates sum right by one bit and then adds the next name byte, over all 11 bytes.
  for (int i = 0; i < 11; ++i) sum = uint8_t(((sum & 1) << 7) + (sum >> 1) + name[i]);
  return sum;
}

}  // namespace hv::machine
