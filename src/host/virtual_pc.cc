#include "host/virtual_pc.h"

#include <iostream>

#include "host/terminal.h"

namespace hv::host {

VirtualPc::VirtualPc(const HostOptions& options, machine::HostStreams streams)
    : dos_(machine_, std::move(streams)) {
  dos_.setVersion(uint8_t(options.dosMajor), uint8_t(options.dosMinor));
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
  for (const auto& fault : options.faults) dos_.faults().plant(fault);
  files_.mapDrives();
}

}  // namespace hv::host
