// One board operation at a time among runs of the drivers: a board function holds
// an exclusive flock(2) lock on a descriptor of the port device of its own, from
// before its first port access until it returns. The lock is taken by the first
// access, so a function that reaches no port takes none. It is not an fcntl lock,
// which each access's own close of the device would drop.
#pragma once

namespace kdr {

// Before a port access: opens the lock descriptor with the port right, as an
// access's open, and takes the lock unless this run holds it already. While
// another run holds the board it waits, asleep between tries, for at most 2 s,
// then ends the run with the I/O failure EWOULDBLOCK ("Erreur E/S 11"); a try cut
// short by a signal waits the same way. A refused open ends the run with the I/O
// failure of that open, as the access's open would, and a failed read of the clock
// with the I/O failure of that call. A failure while the board is held releases it
// before its report is written.
void HoldBoard();

// After the board function, before its result is written: closes the lock
// descriptor, if the board is held, which releases it.
void ReleaseBoard();

// For a process that makes many board operations (kdr): the lock descriptor, once
// opened, stays open, and ReleaseBoard unlocks it instead of closing it.
void KeepBoardLockOpen();

// For such a process, before its first operation: the lock's descriptor opened now
// with the port right, the board not taken. 0, or the error of the open.
int OpenBoardLock();

}  // namespace kdr
