// The program's entry point, as DOS starts it: its own path first, then the
// arguments. Returns the exit status.
#pragma once

namespace hv {

int HvprepMain(int argc, char** argv);

// Upper-cases the arguments in place and takes the drive and the switches
// into RunState's options; false when any item is invalid.
bool ScanArguments(int argc, char** argv);

// Puts the program's static state (RunState, the console, the library's
// hook) back as a new process finds it; HvprepMain starts with it.
void ResetProgram();

}  // namespace hv
