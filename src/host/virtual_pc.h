// Assembles the virtual PC that the hvprep command runs the program on, from
// the host options: memory and vectors, BIOS, DOS, drives and disks.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/options.h"
#include "host/preload.h"
#include "machine/bios/disk.h"
#include "machine/bios/keyboard.h"
#include "machine/dos/dos.h"
#include "machine/dos/file_services.h"
#include "machine/machine.h"

namespace hv::host {

// At the terminal F12 is no key for the program: it puts the next diskette
// in (swap), as swap:A does in a key script. Null keys stay null.
constexpr uint16_t kDisketteSwapKey = 0x8600;
std::unique_ptr<machine::KeySource> WithDisketteSwapKey(std::unique_ptr<machine::KeySource> keys,
                                                        std::function<void()> swap);

class VirtualPc {
 public:
  // Builds the machine and starts the program on it; throws MachineStop
  // (exit 66) for a directory or image that cannot be opened, and (exit 64)
  // for program arguments longer than the PSP's command tail holds.
  VirtualPc(const HostOptions& options, machine::HostStreams streams);

  machine::Machine& machine() { return machine_; }
  machine::Keyboard& keyboard() { return keyboard_; }
  machine::Dos& dos() { return dos_; }
  // Where the program was started: its PSP, data and stack segments.
  const machine::Dos::ProgramSegments& program() const { return program_; }
  machine::BiosDisks& disks() { return disks_; }
  machine::FileServices& files() { return files_; }
  // Stops the --preload services, the last loaded first; after the program.
  void stopPreloaded();

 private:
  void attachDisks(const std::vector<DiskMapping>& disks);

  machine::Machine machine_;
  machine::Keyboard keyboard_;
  machine::Dos dos_;
  machine::Dos::ProgramSegments program_;
  machine::BiosDisks disks_;
  machine::FileServices files_{dos_};
  std::vector<std::unique_ptr<PreloadedService>> preloaded_;
};

}  // namespace hv::host
