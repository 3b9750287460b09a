// A machine for unit tests of the program: keyboard from a key script, DOS
// with its file services and standard output captured, the program started
// as DOS starts it, and the program's static state as at process start.
#pragma once

#include <string>

#include "machine/bios/keyboard.h"
#include "machine/dos/dos.h"
#include "machine/dos/file_services.h"
#include "machine/machine.h"

namespace hv::test {

class ProgramMachine {
 public:
  static constexpr uint16_t kDataBytes = 16 * 1024;

  // outputIsTerminal: whether DOS reports standard output as the console.
  explicit ProgramMachine(bool outputIsTerminal = false);
  ~ProgramMachine();

  machine::Machine& machine() { return machine_; }
  machine::Dos& dos() { return dos_; }
  // Replaces the key script ("y,esc,f1,0x1500").
  void keys(const std::string& script);
  // Everything written to standard output so far, and in how many writes.
  const std::string& output() const { return output_; }
  int writes() const { return writes_; }
  bool keysLeft();

 private:
  std::string output_;
  int writes_ = 0;
  machine::Machine machine_;
  machine::Keyboard keyboard_;
  machine::Dos dos_;
  machine::FileServices files_{dos_};
};

}  // namespace hv::test
