// Guest code assembled by the build from tests/asm, for tests that run it.
#pragma once

#include <string>
#include <vector>

#include "machine/machine.h"

namespace hv::test {

// The bytes of tests/asm/NAME.asm as assembled.
std::vector<uint8_t> AssembledGuest(const std::string& name);
// Copies them to segment:0 of the machine's memory.
void LoadGuest(machine::Machine& machine, const std::string& name, uint16_t segment);

}  // namespace hv::test
