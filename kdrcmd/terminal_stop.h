// Ctrl-Z (SIGTSTP) for kdr's long-lived runs: the process stops between two board
// operations, never inside one, so that a stopped kdr holds neither the board nor
// a place among its waiters. A stop asked for while the board is in use is taken
// as soon as it is given back.
#pragma once

namespace kdr {

// From here on, for the rest of the run. `before_stop` (the view: the terminal given
// back) runs just before the stop and `after_continue` (the view taken up again)
// just after SIGCONT; either may be null. Both may run inside the signal handler,
// so they must be async-signal-safe. A SIGTSTP ignored at start-up stays ignored.
void TakeStopsBetweenOperations(void (*before_stop)(), void (*after_continue)());

}  // namespace kdr
