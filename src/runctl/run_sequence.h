// The configuration run: its stages one after another in a fixed order, then
// the closing texts. Each stage works on RunState, prints its own messages and
// returns 0 to go on, 1 after a reported failure, or -1 after Esc.
#pragma once

#include <cstdint>
#include <span>

namespace hv {

using Stage = int16_t (*)();

// The target must be a local drive; 1 (after saying so) when it is not.
int16_t CheckTargetDrive();
// The stages in the order of a run.
std::span<const Stage> StageOrder();
// Runs the stages, stopping at the first nonzero status; a run that passes
// them all prints the closing texts and adds 2 to exitStatus.
void RunSequence();

}  // namespace hv
