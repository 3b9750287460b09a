// Keys from the controlling terminal: raw input (no line buffering, no echo),
// output processing, Ctrl-C and Ctrl-Z left as they are, and the terminal's
// state put back on every way out of the process and while it is stopped.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "machine/bios/keyboard.h"

namespace hv::host {

// The terminal as a key source, or nothing when the process has none.
std::unique_ptr<machine::KeySource> OpenTerminalKeys();

// Turns the bytes of one key as a terminal sends them into a BIOS key code:
// Esc and a letter or digit is that key with Alt. Returns the code and how
// many bytes it took, or nothing when the bytes are the start of a longer
// sequence (more must be read) or mean no key.
struct DecodedKey {
  std::optional<uint16_t> code;
  size_t used = 0;
};
DecodedKey DecodeTerminalKey(std::string_view bytes, bool moreMayFollow);

// Puts the terminal back as it was; safe to call at any time, more than once.
void RestoreTerminal();

}  // namespace hv::host
