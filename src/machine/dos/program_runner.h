// Runs a DOS program as DOS's EXEC would: loaded into a PSP block of its own,
// run by the CPU until it terminates, its memory given back.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "machine/dos/dos_error.h"

namespace hv::machine {

class Dos;

// INT 20h and INT 21h 4Ch: the running program ends (its exit code 0 or AL).
void InstallProgramTermination(Dos& dos);

// Loads image into the largest free block with a fresh PSP under DOS's
// current one (a .COM copied to PSP:0100; an MZ .EXE's load module
// relocated behind the PSP, the block cut to the header's largest extra
// memory), and runs it until it ends with INT 21h
// 4Ch, INT 20h or a return to PSP:0000. Then frees every block it owns, puts
// back the INT 22h..24h vectors its PSP kept, makes the parent current again
// and gives the exit code. kInsufficientMemory when the image does not fit,
// kInvalidFormat for an MZ header that contradicts its file (nothing run,
// nothing left allocated). A guest fault ends the machine's
// run with MachineStop, as it does for any guest code.
DosError RunProgram(Dos& dos, std::span<const uint8_t> image, const std::string& programPath,
                    const std::string& commandTail, uint8_t& exitCode);

}  // namespace hv::machine
