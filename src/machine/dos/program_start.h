// What DOS keeps for the running program: its PSP (51h, 62h) and its disk
// transfer area (1Ah, 2Fh). Dos::startProgram lays the program out.
#pragma once

namespace hv::machine {

class Dos;

void InstallProgramServices(Dos& dos);

}  // namespace hv::machine
