// The program's entry point, as DOS starts it: its own path first, then the
// arguments. Returns the exit status.
#pragma once

namespace hv {

int HvprepMain(int argc, char** argv);

}  // namespace hv
