// Scans of a list of channels at a set rate, for kdr sample's records and any
// other view of them. A scan holds the board from its first access to its last, so
// its values are one picture of the board; a scan that cannot start in its own
// period is counted as missed, never dropped silently.
#pragma once

#include <cstdint>

#include "kdrcmd/sample_channels.h"

namespace kdr {

// What a view of the scans adds to the loop; each may be null.
struct ScanHooks {
  // Around a stop of the process (Ctrl-Z), which the loop takes between two scans:
  // async-signal-safe (kdrcmd/terminal_stop.h).
  void (*before_stop)();
  void (*after_continue)();
  // After a signal has cut short the wait for the next scan.
  void (*after_signal)();
};

struct ScanPlan {
  ChannelList channels;
  double rate;          // scans a second
  uint64_t count;       // 0: no limit
  int64_t duration_ns;  // 0: no limit
  ScanHooks hooks;
};

struct Scan {
  uint64_t sequence;
  int64_t monotonic_ns;  // CLOCK_MONOTONIC at the scan's start
  int64_t wall_ns;       // CLOCK_REALTIME at the scan's start
  uint64_t missed;       // scans missed since the previous one
  Value values[kMaxChannels];
};

struct ScanTotals {
  uint64_t scans;
  uint64_t missed;
  int64_t elapsed_ns;  // from the first scan's start to the end of the last one's period
};

// Called after each scan, with the board released; `elapsed_ns` since the first.
using ScanSink = void (*)(const Scan& scan, int64_t elapsed_ns);

// Scans until the count or the duration is reached or SIGINT or SIGTERM arrives,
// which ends the run after the scan in progress and its sink. SIGTSTP stops the
// process between two scans, with the board given back.
ScanTotals RunScans(const ScanPlan& plan, ScanSink sink);

// From a sink: the run ends after the scan in progress, as for SIGINT.
void StopScans();

}  // namespace kdr
