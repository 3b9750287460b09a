/*
 * Runs a .COM test program on the virtual PC that the host builds from a DosProgramSetup, and
 * gathers its standard output, exit code and, when it did not run to its end, the reason. The
 * output stream's callback appends straight into the outcome. After the program returns, the file
 * layer ends the run with its changes kept. Only a run that passed every step is marked as ran.
 */
#include "support/dos_program.h"

#include <fstream>
#include <iterator>

#include "host/virtual_pc.h"
#include "machine/dos/program_runner.h"

namespace hv::test {
namespace {

host::HostOptions OptionsFor(const DosProgramSetup& setup) {
  host::HostOptions options;
  options.drives.push_back(host::DriveMapping{'C', setup.driveC});
  options.disks = setup.disks;
  options.programPath = "C:\\HVPREP.EXE";
  options.keys = "";  // a test program that asks for a key gets none
  return options;
}

}  // namespace

DosProgramOutcome RunOnMachine(const std::string& hostPath, const DosProgramSetup& setup) {
  DosProgramOutcome outcome;
  std::ifstream in(hostPath, std::ios::binary);
  if (!in) {
    outcome.error = "cannot read " + hostPath;
    return outcome;
  }
  // The whole file is read as bytes. An empty file gives an empty image, which still goes to
  // RunProgram.
  const std::vector<uint8_t> image{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  machine::HostStreams streams;
  // The callback holds a reference to outcome. That is sound because pc, the only holder of the
  // streams, is destroyed at the end of the try block, before outcome is returned.
  streams.out = [&outcome](const uint8_t* data, size_t size) {
    outcome.output.append(reinterpret_cast<const char*>(data), size);
  };
  try {
    // A MachineStop thrown while the PC is built or while the program runs lands in the catch
    // below, with ran still false.
    host::VirtualPc pc(OptionsFor(setup), std::move(streams));
    const machine::DosError error = machine::RunProgram(pc.dos(), image, "C:\\" + setup.programName,
                                                        setup.commandTail, outcome.exitCode);
    if (error != machine::DosError::kNone) {
      outcome.error = "DOS refused to run the program: error " + std::to_string(int(error));
      return outcome;
    }
    // As the host ends a run whose program ended: its changes stay.
    if (const auto problems = pc.files().endRun(true); !problems.empty()) {
      // Only the first problem that endRun reports is kept.
      outcome.error = problems.front();
      return outcome;
    }
  } catch (const machine::MachineStop& stop) {
    outcome.error = stop.message;
    return outcome;
  }
  // This is reached only after the program ran and its file changes were committed.
  outcome.ran = true;
  return outcome;
}

std::vector<std::string> OutputLines(const std::string& output) {
  std::vector<std::string> lines;
  size_t start = 0;
  // For example, "A\r\nB" gives {"A", "B"} and "A\n" gives {"A"}, since a final LF starts no new
  // line. "\n\n" gives two empty lines, and empty output gives no lines.
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    std::string line = output.substr(start, end - start);
    // Only one CR right before the LF is taken off; a CR elsewhere stays in the line.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

}  // namespace hv::test
