// kdr sample --view: the board live on the terminal instead of records. The 8
// analog inputs as bars with their volts and the 16 digital inputs and outputs as
// lights, redrawn after every scan, with plain terminal escape sequences on the
// screen that the terminal keeps for full-screen programs.
#pragma once

#include "kdrcmd/scan_loop.h"

namespace kdr {

// The channels that the view shows: ead0-7, eb0-15, sb0-15.
void PlanView(ChannelList* channels);

// Scans and draws until q is typed, SIGINT or SIGTERM arrives, or the count or the
// duration is reached. The terminal is given back as it was on every way out: at
// the end, before the report of a failure (the board busy, an I/O error) or of the
// quit signal, so that the report stays on the screen. Standard output must be a
// terminal, else the run ends at once with a usage error.
ScanTotals RunView(const ScanPlan& plan);

}  // namespace kdr
