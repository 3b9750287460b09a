// Assembles the virtual PC that the hvprep command runs the program on, from
// the host options: memory and vectors, BIOS, DOS, drives and disks.
#pragma once

#include <memory>
#include <string>

#include "host/options.h"
#include "machine/bios/keyboard.h"
#include "machine/dos/dos.h"
#include "machine/dos/file_services.h"
#include "machine/machine.h"

namespace hv::host {

class VirtualPc {
 public:
  // Builds the machine; throws MachineStop (exit 66) for a directory or
  // image that cannot be opened.
  VirtualPc(const HostOptions& options, machine::HostStreams streams);

  machine::Machine& machine() { return machine_; }
  machine::Keyboard& keyboard() { return keyboard_; }
  machine::Dos& dos() { return dos_; }
  machine::FileServices& files() { return files_; }

 private:
  machine::Machine machine_;
  machine::Keyboard keyboard_;
  machine::Dos dos_;
  machine::FileServices files_{dos_};
};

}  // namespace hv::host
