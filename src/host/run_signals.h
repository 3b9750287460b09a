// The signals that end a run (SIGINT, SIGTERM, SIGHUP, SIGQUIT), at a
// terminal or not: the handler only notes the signal. The run stops at its
// next safe point (the program's next DOS or keyboard call, or at once in a
// key wait), its changes are undone, and the process exits 128+N.
#pragma once

namespace hv::host {

// From now on the four signals are noted instead of ending the process.
void CatchRunSignals();
// The signal noted, 0 when none.
int CaughtSignal();
// A descriptor that turns readable when a signal is noted (-1 before
// CatchRunSignals): a wait watches it beside what it waits for.
int SignalWakeFd();
// Ends the run by MachineStop (exit 128+N) when a signal has been noted.
void StopIfSignalled();

}  // namespace hv::host
