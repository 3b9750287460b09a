/*
 * Builds a test machine whose DOS appends standard output to output_ and counts each write, starts
 * C:\HVPREP.EXE with kDataBytes of data, and passes the machine to BindPc until the destructor
 * clears it.
 */
#include "support/program_machine.h"

#include <stdexcept>

#include "dosapi/dos.h"
#include "runctl/entry.h"

namespace hv::test {
namespace {

machine::HostStreams Capture(std::string& output, int& writes, bool terminal) {
  machine::HostStreams streams;
  streams.out = [&output, &writes](const uint8_t* data, size_t size) {
    output.append(reinterpret_cast<const char*>(data), size);
    ++writes;
  };
  streams.outIsTerminal = terminal;
  return streams;
}

}  // namespace

// output_ and writes_ are declared before dos_, so they already exist when Capture's lambda takes
// references to them.
ProgramMachine::ProgramMachine(bool outputIsTerminal)
    : dos_(machine_, Capture(output_, writes_, outputIsTerminal)) {
  keyboard_.attach(machine_);
  keyboard_.useScript({});
  dos_.startProgram("C:\\HVPREP.EXE", "", kDataBytes);
  BindPc(&machine_);
  ResetStaticFar();
  ResetProgram();
}

ProgramMachine::~ProgramMachine() { BindPc(nullptr); }

void ProgramMachine::keys(const std::string& script) {
  std::string error;
  auto events = machine::ParseKeyScript(script, error);
  if (!events) throw std::invalid_argument(error);
  keyboard_.useScript(std::move(*events));
}

// A MachineStop from the keyboard is taken to mean the script holds no more keys.
bool ProgramMachine::keysLeft() {
  try {
    keyboard_.next(false, false);
    return true;
  } catch (const machine::MachineStop&) {
    return false;
  }
}

}  // namespace hv::test
