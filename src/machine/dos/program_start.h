// What DOS keeps for the running program: its PSP (51h, 62h) and its disk
// transfer area (1Ah, 2Fh). Dos::startProgram lays the program out.
#pragma once

#include <cstdint>
#include <string>

#include "machine/dos/dos_error.h"

namespace hv::machine {

class Dos;

void InstallProgramServices(Dos& dos);

// Asks CreateProgramSegment for the largest free block, as DOS gives a program.
constexpr uint16_t kLargestBlock = 0xFFFF;

// What DOS sets up for every program it starts: an environment (no variables,
// then the program's path) and a block of `paragraphs` that begins with the
// PSP, both owned by that PSP, the block named after the program; the PSP
// holds the command tail (as typed after the name, leading blank included),
// with DOS's current PSP as its parent. On kInsufficientMemory nothing is
// left allocated. DOS's current PSP and transfer area stay as they were.
DosError CreateProgramSegment(Dos& dos, const std::string& programPath, const std::string& commandTail,
                              uint16_t paragraphs, uint16_t& psp);

}  // namespace hv::machine
