/*
 * Reads guest binaries that the build assembled into its test directory, and copies one into
 * emulated memory starting at offset zero of a given segment.
 */
#include "support/guest_code.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace hv::test {

std::vector<uint8_t> AssembledGuest(const std::string& name) {
  const std::string path = std::string(HVPREP_TEST_ASM_DIR) + "/" + name + ".bin";
  std::ifstream in(path, std::ios::binary);
  // A missing binary throws rather than loading nothing.
  if (!in) throw std::runtime_error("no assembled guest code at " + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void LoadGuest(machine::Machine& machine, const std::string& name, uint16_t segment) {
  const auto bytes = AssembledGuest(name);
  machine.memory().write(machine::Memory::Linear(segment, 0), bytes.data(), uint32_t(bytes.size()));
}

}  // namespace hv::test
