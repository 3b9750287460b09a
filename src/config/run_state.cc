#include "config/run_state.h"

#include <cstdlib>

namespace hv {

const char kDriverFileName[] = "HVDRVR.BIN";
const char kOverlayFileName[] = "TROVA.OVL";
const char kListFileName[] = "HVPREP.QTX";
const char kBlankLine[] =
    "                                                                              ";
const char kInsufficientMemory[] = "\nInsufficient memory to continue\n";
static_assert(sizeof kBlankLine == 79);

namespace {
RunState theState;
}  // namespace

RunState& State() { return theState; }

void ResetRunState() {
  std::free(theState.listText);
  std::free(theState.configText);
  theState = RunState{};
}

}  // namespace hv
