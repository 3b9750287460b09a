// The BIOS keyboard (INT 16h 00h/01h/10h/11h) over a queue of key events fed
// by a key script or by the controlling terminal.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dosapi/pc.h"

namespace hv::machine {

class Machine;

// One event of a key script: a key press, or a diskette swap in a drive.
struct KeyEvent {
  uint16_t code = 0;
  char swapDrive = 0;  // nonzero: no key; the drive gets its next medium
};

// Parses "y,N,esc,enter,f1,0x1559,swap:A" into events. On a bad token returns
// nothing and says which token in error.
std::optional<std::deque<KeyEvent>> ParseKeyScript(std::string_view script, std::string& error);

// The BIOS code of a key name ("y", "esc", "f10", "alt+y", ...), if it has one.
std::optional<uint16_t> KeyCodeByName(std::string_view name);
// The name of a key as a key script writes it: "y", "esc", "alt+y", or its
// code ("0x1500") when it has no name. KeyEventName also names swaps.
std::string KeyName(uint16_t code);
std::string KeyEventName(const KeyEvent& event);

// Where keys come from when the script is not used: the terminal. Returns a
// key when one is waiting (wait=false) or after waiting for one (wait=true);
// nothing when no key can ever come.
class KeySource {
 public:
  virtual ~KeySource() = default;
  virtual std::optional<uint16_t> poll(bool wait) = 0;
};

class Keyboard {
 public:
  using SwapHandler = std::function<void(char drive)>;

  void useScript(std::deque<KeyEvent> events) { script_ = std::move(events); scripted_ = true; }
  void useSource(std::unique_ptr<KeySource> source) { source_ = std::move(source); }
  void onSwap(SwapHandler handler) { swap_ = std::move(handler); }
  void attach(Machine& machine);
  // The events of the key script not used yet, as a key script ("" when none).
  std::string scriptLeft() const;

  // The next key, left in place (peek) or taken. Runs swaps met on the way.
  // Throws MachineStop with exit 65 when a key is needed and none can come.
  std::optional<uint16_t> next(bool take, bool wait);

 private:
  void serve(uint8_t function, Regs& regs);
  void runSwaps();

  std::deque<KeyEvent> script_;
  bool scripted_ = false;
  std::unique_ptr<KeySource> source_;
  std::optional<uint16_t> sourceKey_;  // a key the terminal gave that was only peeked at
  SwapHandler swap_;
};

}  // namespace hv::machine
