// The hvprep command: parses the host options, builds the virtual PC, runs
// the program on it and turns what happened into the process's exit code.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "host/host_run.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return hv::host::RunHvprep(args);
}
