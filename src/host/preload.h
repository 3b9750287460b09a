// --preload: a disk service loaded before the program, the way the program's
// own loader loads the overlay, left resident for the whole run and stopped
// after it, so the program meets a service that was there before it.
#pragma once

#include <cstdint>
#include <string>

#include "dosapi/pc.h"
#include "machine/dos/dos.h"

namespace hv::host {

class PreloadedService {
 public:
  // Reads the overlay file at the host path into a block of the arena of
  // its own, finds its header and calls its start entry on the program's
  // stack; the block keeps what the start entry asks for. Made once the
  // program's memory is laid out, which starts the arena afresh. Throws
  // MachineStop (exit 66) when the file is not a regular file, cannot be
  // read, does not fit, or holds no overlay header.
  PreloadedService(machine::Dos& dos, const std::string& hostPath);

  // Calls the stop entry and frees the block; once.
  void stop();

 private:
  machine::Dos* dos_;
  uint16_t block_ = 0;
  FarPtr stopEntry_;
  bool running_ = false;
};

}  // namespace hv::host
