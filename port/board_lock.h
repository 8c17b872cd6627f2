// One board operation at a time among all the board's callers, and each in turn: a
// board function holds an exclusive flock(2) lock on a descriptor of the port device
// of its own, from before its first port access until it returns. The lock is taken
// by the first access, so a function that reaches no port takes none. It is not an
// fcntl lock, which each access's own close of the device would drop.
//
// A caller that finds the board held says so with a shared fcntl lock of its own
// description (F_OFD_SETLK) on the waiting mark, byte 0 of the same descriptor, until
// it has the board. A caller about to take the board that sees another's mark lets
// the waiters go first: it keeps off the board until no mark is left, or for a short
// hand-off at most, and then waits as they do. So a long-lived caller that gives the
// board back between two operations (kdr) cannot take it again before a waiting one
// has had its turn, and a waiting caller gets the board after the operation in hand.
#pragma once

namespace kdr {

// Before a port access: opens the lock descriptor with the port right, as an
// access's open, and takes the lock unless this run holds it already. While
// another run holds the board, or others wait for it, it waits in turn, asleep
// between tries, for at most 2 s, then ends the run with the I/O failure
// EWOULDBLOCK ("Erreur E/S 11"); a try cut short by a signal waits the same way. A
// refused open ends the run with the I/O failure of that open, as the access's open
// would, and a failed read of the clock with the I/O failure of that call. A
// failure while the board is held releases it before its report is written.
void HoldBoard();

// After the board function, before its result is written: closes the lock
// descriptor, if the board is held, which releases it.
void ReleaseBoard();

// True from the first try to take the board until it is released: a stop of the
// process is put off meanwhile (kdr), so that a stopped process never holds the
// board, nor a place among the waiters. Async-signal-safe.
bool BoardInUse();

// Called by ReleaseBoard once the board is released (kdr: a stop put off).
void AfterEachRelease(void (*after_release)());

// For a run about to end (kdr's view, before it gives the terminal back, which a
// stopped terminal can hold up for ever): the lock descriptor closed at once, which
// releases the board, and nothing else touched. Async-signal-safe.
void DropBoardForGood();

// For a process that makes many board operations (kdr): the lock descriptor, once
// opened, stays open, and ReleaseBoard unlocks it instead of closing it.
void KeepBoardLockOpen();

// For such a process, before its first operation: the lock's descriptor opened now
// with the port right, the board not taken. 0, or the error of the open.
int OpenBoardLock();

// For the same: a descriptor of the port device that stays open (the kept device),
// which the board is locked through from then on if an unlock ever fails: the
// lock descriptor is then closed, which surely drops the lock, and no new one
// could be opened once the right is given up.
void LockThroughOnFailedUnlock(int device_descriptor);

}  // namespace kdr
