// The drivers as they were before the board's lock, for bench/concurrency.sh only:
// linked into BUILD/bench/kdrio-unlocked in place of port/board_lock.cpp, never
// installed.
#include "port/board_lock.h"

namespace kdr {

void HoldBoard() {}
void ReleaseBoard() {}

}  // namespace kdr
