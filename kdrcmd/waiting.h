// What kdr's long-lived runs wait on besides the board: the clock, and a standard
// stream that a caller left in non-blocking mode.
#pragma once

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <poll.h>

namespace kdr {

// The time on `clock` in nanoseconds.
inline int64_t NowNs(clockid_t clock) {
  timespec now;
  clock_gettime(clock, &now);
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// A descriptor in non-blocking mode (shared with a caller that set it so) that has
// nothing for now, or no room: the run waits until it is ready for `events`, as a
// blocking one would.
inline void WaitUntilReady(int descriptor, short events) {
  pollfd wanted{descriptor, events, 0};
  while (poll(&wanted, 1, -1) == -1 && errno == EINTR) {
  }
}

}  // namespace kdr
