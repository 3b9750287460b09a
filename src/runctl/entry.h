// The program's entry point, as DOS starts it. Returns the exit status.
#pragma once

namespace hv {

// Starts as a new process does: the static state reset, the command line
// read from the PSP and the environment (ReadCommandLine), then the run.
int HvprepMain();

// Upper-cases the arguments after the program's own path (argv[0]) in place
// and takes the drive and the switches into RunState's options; false when
// any item is invalid.
bool ScanArguments(int argc, char** argv);

// Puts the program's static state (RunState, the console, the library's
// hook) back as a new process finds it; HvprepMain starts with it.
void ResetProgram();

}  // namespace hv
