// The precedence list file: the drivers that must load before ours.
#pragma once

#include <cstdint>

namespace hv {

// Reads HVPREP.QTX from the current directory into PrecedenceList.
// 0 go on (also without the file), 1 failed and reported.
int16_t ReadPrecedenceList();

}  // namespace hv
