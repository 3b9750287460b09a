// Assembles the virtual PC that the hvprep command runs the program on, from
// the host options: memory and vectors, BIOS, DOS, drives and disks.
#pragma once

#include <functional>
#include <map>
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

// At the terminal F12 and Shift+F12 are no keys for the program: they put
// the next diskette in a drive (swap, given the key), as swap:A does in a key
// script. Null keys stay null.
constexpr uint16_t kDisketteSwapKey = 0x8600;        // F12
constexpr uint16_t kSecondDisketteSwapKey = 0x8800;  // Shift+F12
std::unique_ptr<machine::KeySource> WithDisketteSwapKeys(std::unique_ptr<machine::KeySource> keys,
                                                         std::function<void(uint16_t key)> swap);

// What the report file of a run would replace on the machine that options
// describe ("the image of disk 80h", "a file on drive C:"), or "": a report
// is written over its file's name, and a disk image or a file a drive holds
// must never be lost to one.
std::string WhatReportWouldReplace(const HostOptions& options, const std::string& report);

class VirtualPc {
 public:
  // How the host says something while the program runs (a swap at F12).
  using Note = std::function<void(const std::string& line)>;

  // Builds the machine and starts the program on it; throws MachineStop:
  // exit 66 for a directory or image that cannot be opened (or holds an
  // interrupted run's journal that cannot be read), 75 for a drive that
  // another run holds, 64 for options that do not fit the machine (program
  // arguments longer than the PSP's command tail holds, a --cwd that is not
  // there, a swap in the key script of a drive that has a single medium).
  // Every medium gets layer over it as it is mapped; with --dry-run the
  // media are mapped for a read-only run.
  VirtualPc(const HostOptions& options, machine::HostStreams streams, Note note = {},
            machine::MediumLayer layer = {});

  machine::Machine& machine() { return machine_; }
  machine::Keyboard& keyboard() { return keyboard_; }
  machine::Dos& dos() { return dos_; }
  // Where the program was started: its PSP, data and stack segments.
  const machine::Dos::ProgramSegments& program() const { return program_; }
  machine::BiosDisks& disks() { return disks_; }
  machine::FileServices& files() { return files_; }
  // Stops the --preload services, the last loaded first; after the program.
  void stopPreloaded();
  // What F12 and Shift+F12 do at the terminal: F12 swaps the diskettes of
  // the first of A: and B: that has several, Shift+F12 those of the second,
  // and the note says which diskette is in now.
  void swapAtKey(uint16_t key);
  // What the machine is, a line for each drive (its kind, media and state)
  // and each BIOS disk (its image and geometry), for the user to check
  // before the program runs.
  std::vector<std::string> description();
  // The image of each BIOS disk, by number.
  const std::map<uint8_t, std::string>& diskImages() const { return diskImages_; }

 private:
  // A disk image without the boot signature is said with --verbose.
  void attachDisks(const std::vector<DiskMapping>& disks, bool verbose);
  void useKeys(const HostOptions& options);

  machine::Machine machine_;
  machine::Keyboard keyboard_;
  machine::Dos dos_;
  machine::Dos::ProgramSegments program_;
  machine::BiosDisks disks_;
  machine::FileServices files_{dos_};
  std::vector<std::unique_ptr<PreloadedService>> preloaded_;
  std::map<uint8_t, std::string> diskImages_;  // BIOS disk number to image
  Note note_;
};

}  // namespace hv::host
