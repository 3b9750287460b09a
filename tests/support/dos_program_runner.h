// Runs a small DOS program (.COM) on the machine for a test, as DOS would
// start it: its own PSP in the largest free block, the image at PSP:0100h,
// the stack at the block's top. Output through 02h and 09h goes to the DOS's
// standard output; 4Ch and INT 20h end it.
#pragma once

#include <cstdint>
#include <vector>

#include "machine/dos/dos.h"

namespace hv::test {

// Returns the program's exit code; frees the program's block afterwards.
int RunComProgram(machine::Dos& dos, const std::vector<uint8_t>& image);

}  // namespace hv::test
