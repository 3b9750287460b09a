#include "host/virtual_pc.h"

#include <cstdio>
#include <iostream>

#include "host/terminal.h"

namespace hv::host {

VirtualPc::VirtualPc(const HostOptions& options, machine::HostStreams streams)
    : dos_(machine_, std::move(streams)) {
  dos_.setVersion(uint8_t(options.dosMajor), uint8_t(options.dosMinor));
  attachDisks(options.disks);  // before the terminal: a bad image ends the run first
  keyboard_.attach(machine_);
  if (options.keys) {
    std::string error;
    auto events = machine::ParseKeyScript(*options.keys, error);
    // The options were checked when parsed; a script that fails here is a bug.
    if (events) keyboard_.useScript(std::move(*events));
  } else {
    keyboard_.useSource(OpenTerminalKeys());
  }
  if (options.trace) machine_.setTrace(&std::cerr);
}

void VirtualPc::attachDisks(const std::vector<DiskMapping>& disks) {
  for (const auto& mapping : disks) {
    std::string error;
    auto image = machine::OpenDiskImage(mapping.image, error);
    if (!image) {
      char number[8];
      std::snprintf(number, sizeof number, "%02Xh", mapping.number);
      throw machine::MachineStop{machine::kExitNoInput,
                                 "cannot open disk " + std::string(number) + " image " + mapping.image + ": " + error};
    }
    std::optional<machine::DiskGeometry> geometry;
    if (mapping.cylinders != 0) {
      geometry = machine::DiskGeometry{uint16_t(mapping.cylinders), uint8_t(mapping.heads), uint8_t(mapping.sectors)};
    }
    disks_.addDisk(uint8_t(mapping.number), std::move(image), geometry);
  }
  disks_.attach(machine_);
}

}  // namespace hv::host
