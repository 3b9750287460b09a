/*
 * Turns key names into BIOS key codes and back, parses comma-separated key scripts into key
 * presses and diskette swaps, and serves INT 16h functions 00h/01h/10h/11h from those events.
 * ParseKeyScript builds a deque through KeyCodeByName, which a Keyboard then consumes through
 * next. next takes keys from the script when one was given, and from the terminal source
 * otherwise. It runs any swap events ahead of the next key, and ends the run with MachineStop when
 * a key is needed and none can come. KeyName is the inverse of KeyCodeByName, so scriptLeft prints
 * unused events as a script that parses back to the same events.
 */
#include "machine/bios/keyboard.h"

#include <array>
#include <cctype>
#include <charconv>
#include <cstdio>

#include "machine/machine.h"

namespace hv::machine {
namespace {

struct NamedKey {
  std::string_view name;
  uint16_t code;
};

// Named keys with their BIOS codes (scan code high, character low).
constexpr std::array kNamedKeys = {
    NamedKey{"esc", 0x011B},   NamedKey{"enter", 0x1C0D}, NamedKey{"space", 0x3920},
    NamedKey{"tab", 0x0F09},   NamedKey{"backspace", 0x0E08},
    NamedKey{"f1", 0x3B00},    NamedKey{"f2", 0x3C00},    NamedKey{"f3", 0x3D00},
    NamedKey{"f4", 0x3E00},    NamedKey{"f5", 0x3F00},    NamedKey{"f6", 0x4000},
    NamedKey{"f7", 0x4100},    NamedKey{"f8", 0x4200},    NamedKey{"f9", 0x4300},
    NamedKey{"f10", 0x4400},   NamedKey{"f11", 0x8500},   NamedKey{"f12", 0x8600},
    NamedKey{"shift+f12", 0x8800},
    NamedKey{"up", 0x4800},    NamedKey{"down", 0x5000},  NamedKey{"left", 0x4B00},
    NamedKey{"right", 0x4D00}, NamedKey{"home", 0x4700},  NamedKey{"end", 0x4F00},
    NamedKey{"pgup", 0x4900},  NamedKey{"pgdn", 0x5100},  NamedKey{"ins", 0x5200},
    NamedKey{"del", 0x5300},
};

// Scan codes of the letter keys a..z and the digit keys 0..9 on the standard layout.
constexpr std::array<uint8_t, 26> kLetterScan = {0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17,
                                                 0x24, 0x25, 0x26, 0x32, 0x31, 0x18, 0x19, 0x10, 0x13,
                                                 0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C};
constexpr std::array<uint8_t, 10> kDigitScan = {0x0B, 0x02, 0x03, 0x04, 0x05,
                                                0x06, 0x07, 0x08, 0x09, 0x0A};
// With Alt held a letter key gives its scan code and no character; the digit
// keys give codes of their own, 78h for 1 up to 81h for 0.
constexpr std::string_view kAltPrefix = "alt+";
constexpr uint8_t kAltDigitScan[10] = {0x81, 0x78, 0x79, 0x7A, 0x7B, 0x7C, 0x7D, 0x7E, 0x7F, 0x80};

// Letters and digits only, in either case, with character byte 0; test "alt+1" gives 0x7800.
std::optional<uint16_t> AltKeyCode(char c) {
  c = char(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'z') return uint16_t(kLetterScan[c - 'a'] << 8);
  if (c >= '0' && c <= '9') return uint16_t(kAltDigitScan[c - '0'] << 8);
  return std::nullopt;
}

// Copies before lowering; the unsigned char cast keeps tolower defined for bytes above 7Fh.
std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// Single characters are case-sensitive: "y" is 0x1579 and "Y" is 0x1559, the same scan code with a
// different character byte. Names and the alt+ prefix match in any case.
std::optional<uint16_t> KeyCodeByName(std::string_view name) {
  if (name.size() == 1) {
    const char c = name[0];
    if (c >= 'a' && c <= 'z') return uint16_t((kLetterScan[c - 'a'] << 8) | uint8_t(c));
    if (c >= 'A' && c <= 'Z') return uint16_t((kLetterScan[c - 'A'] << 8) | uint8_t(c));
    if (c >= '0' && c <= '9') return uint16_t((kDigitScan[c - '0'] << 8) | uint8_t(c));
    return std::nullopt;
  }
  // Needs at least one hex digit: a bare "0x" falls through to the name lookup and fails. The
  // whole rest must be consumed and fit 16 bits, so "0xZZ" and "0x10000" are refused.
  if (name.size() > 2 && name[0] == '0' && (name[1] == 'x' || name[1] == 'X')) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(name.data() + 2, name.data() + name.size(), value, 16);
    if (ec != std::errc() || end != name.data() + name.size() || value > 0xFFFF) return std::nullopt;
    return uint16_t(value);
  }
  const std::string lower = Lower(name);
  // Only "alt+" plus exactly one character; "alt+yy" fails this length test and then matches no
  // name.
  if (lower.size() == kAltPrefix.size() + 1 && lower.starts_with(kAltPrefix)) return AltKeyCode(lower.back());
  for (const auto& key : kNamedKeys) {
    if (key.name == lower) return key.code;
  }
  return std::nullopt;
}

// The name must parse back to the same code, so each step tries a spelling and keeps it only on an
// exact match.
std::string KeyName(uint16_t code) {
  for (const auto& key : kNamedKeys) {
    if (key.code == code) return std::string(key.name);
  }
  const char character = char(code & 0xFF);
  // The low byte is tried as a typed character and kept only if its full code matches. For 0x2C59
  // the byte 'Y' gives 0x1559, so it falls through to hex.
  if (const auto typed = KeyCodeByName(std::string_view(&character, 1)); typed == code) return {character};
  for (const char c : std::string_view("abcdefghijklmnopqrstuvwxyz0123456789")) {
    if (AltKeyCode(c) == code) return std::string(kAltPrefix) + c;
  }
  // "0x" plus four digits plus the terminator is seven bytes, which fits.
  char hex[8];
  std::snprintf(hex, sizeof hex, "0x%04X", code);
  return hex;
}

std::string KeyEventName(const KeyEvent& event) {
  if (event.swapDrive != 0) return std::string("swap:") + event.swapDrive;
  return KeyName(event.code);
}

std::optional<std::deque<KeyEvent>> ParseKeyScript(std::string_view script, std::string& error) {
  std::deque<KeyEvent> events;
  size_t pos = 0;
  // Using <= yields a final empty token after a trailing comma, so "y," is refused; an empty
  // script gives one empty token and ends with no events.
  while (pos <= script.size()) {
    const size_t comma = script.find(',', pos);
    const std::string_view token =
        script.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    // Past the end by one, so the loop stops after the last token.
    pos = comma == std::string_view::npos ? script.size() + 1 : comma + 1;
    if (token.empty()) {
      if (script.empty()) break;
      error = "empty key in key script";
      return std::nullopt;
    }
    // The prefix matches in any case, and the drive letter is stored upper-cased; code 0 marks the
    // event as a swap.
    if (Lower(token.substr(0, 5)) == "swap:") {
      const std::string_view drive = token.substr(5);
      if (drive.size() != 1 || !std::isalpha(static_cast<unsigned char>(drive[0]))) {
        error = "bad swap in key script: " + std::string(token);
        return std::nullopt;
      }
      events.push_back(KeyEvent{0, char(std::toupper(static_cast<unsigned char>(drive[0])))});
      continue;
    }
    const auto code = KeyCodeByName(token);
    if (!code) {
      error = "unknown key in key script: " + std::string(token);
      return std::nullopt;
    }
    events.push_back(KeyEvent{*code, 0});
  }
  return events;
}

std::string Keyboard::scriptLeft() const {
  std::string left;
  // Comma-joined with no trailing comma, so the result is a valid script; it is empty when nothing
  // is left.
  for (const KeyEvent& event : script_) left += (left.empty() ? "" : ",") + KeyEventName(event);
  return left;
}

// The handler captures this and machine by reference, so both must outlive its registration. It
// dispatches on AH.
void Keyboard::attach(Machine& machine) {
  machine.setNative(0x16, [this, &machine](Regs& regs) {
    machine.safePoint();
    serve(regs.ah(), regs);
  });
}

// Only the swaps at the front are run. With no handler set, they are dropped.
void Keyboard::runSwaps() {
  while (!script_.empty() && script_.front().swapDrive != 0) {
    const char drive = script_.front().swapDrive;
    script_.pop_front();
    if (swap_) swap_(drive);
  }
}

// Swaps run before a peek too, so a poll can use them up while leaving the key.
std::optional<uint16_t> Keyboard::next(bool take, bool wait) {
  if (scripted_) {
    runSwaps();
    if (script_.empty()) {
      // This throws for a peek as well as a read: an empty script never reports "no key yet".
      throw MachineStop{kExitNoKey, "the program asked for a key and the key script is used up"};
    }
    const uint16_t code = script_.front().code;
    if (take) script_.pop_front();
    return code;
  }
  // sourceKey_ keeps a peeked terminal key, so the next read returns that same key instead of
  // polling again.
  if (!sourceKey_ && source_) sourceKey_ = source_->poll(wait);
  if (!sourceKey_) {
    // With no source, even a peek throws. With a source, only a waiting read that gets nothing
    // throws; a peek returns nothing.
    if (!source_ || wait) {
      throw MachineStop{kExitNoKey, "the program asked for a key and there is no terminal or key script"};
    }
    return std::nullopt;
  }
  const uint16_t code = *sourceKey_;
  if (take) sourceKey_.reset();
  return code;
}

void Keyboard::serve(uint8_t function, Regs& regs) {
  switch (function) {
    case 0x00:
    case 0x10:
      // The dereference holds: with wait set, next either returns a key or throws.
      regs.ax = *next(true, true);
      break;
    case 0x01:
    case 0x11: {
      const auto key = next(false, false);
      if (key) {
        regs.ax = *key;
        regs.flags = uint16_t(regs.flags & ~kZeroFlag);
      } else {
        // With no key, AX is left as it was.
        regs.flags = uint16_t(regs.flags | kZeroFlag);
      }
      break;
    }
    // Other functions return with the registers untouched.
    default:
      break;
  }
}

}  // namespace hv::machine
