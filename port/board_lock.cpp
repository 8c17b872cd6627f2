#include "port/board_lock.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/file.h>
#include <unistd.h>

#include "failure/failure.h"
#include "kernel/calls.h"
#include "port/device.h"
#include "port/privilege.h"

namespace kdr {
namespace {

constexpr int kNotHeld = -1;
int g_lock_descriptor = kNotHeld;
bool g_locked;
volatile sig_atomic_t g_in_use;
// kdr: the descriptor stays open from the first board function on, locked and
// unlocked around each one.
bool g_keep_open;
int g_spare_descriptor = kNotHeld;
void (*g_after_release)();

constexpr int64_t kNanosecondsPerSecond = 1'000'000'000;
constexpr int64_t kWaitBound = 2 * kNanosecondsPerSecond;
// A digital output holds the board for some tens of microseconds, an analog reading
// for a little over a millisecond: the first pauses are short, and the longest stays
// a fraction of a reading, so that a waiting run takes the board soon after it is
// released without waking often.
constexpr int64_t kFirstPause = 50'000;
constexpr int64_t kLongestPause = 250'000;
// How long a caller keeps off the board for the waiters it found: longer than a
// waiter's longest pause, so that a waiter that runs tries within it; a waiter that
// cannot (stopped, or left without the processor) costs the others no more.
constexpr int64_t kHandOff = 4 * kLongestPause;

int64_t Now() {
  timespec now;
  if (kernel::ClockGetTime(CLOCK_MONOTONIC, &now) == -1) RaiseIoError(errno);
  return now.tv_sec * kNanosecondsPerSecond + now.tv_nsec;
}

// ppoll with no descriptors: a plain sleep that is not the analog reading's settling
// pause. A signal that cuts it short only brings the next try sooner.
void Doze(int64_t nanoseconds) {
  timespec pause{static_cast<time_t>(nanoseconds / kNanosecondsPerSecond),
                 static_cast<long>(nanoseconds % kNanosecondsPerSecond)};
  kernel::PollNothing(pause);
}

// 0 when the lock is taken, else the error of the try.
int TryLock(int descriptor) { return flock(descriptor, LOCK_EX | LOCK_NB) == -1 ? errno : 0; }

// The waiting mark: byte 0 of the device, where no access of the board's ever goes.
// A lock of the open file description, not of the process: the accesses' own
// closes of the device leave it alone, and the kernel drops it with the descriptor.
struct flock Mark(short type) {
  struct flock mark = {};
  mark.l_type = type;
  mark.l_whence = SEEK_SET;
  mark.l_start = 0;
  mark.l_len = 1;
  return mark;
}

// Another caller's mark is there. A query that fails says no: the caller then takes
// the board as it finds it, in no turn, which is how it was before marks.
bool OthersWait(int descriptor) {
  struct flock mark = Mark(F_WRLCK);
  return fcntl(descriptor, F_OFD_GETLK, &mark) == 0 && mark.l_type != F_UNLCK;
}

// A mark that cannot be set or taken away is left: the waiter then waits in no turn,
// and a mark left in place costs the others at most a hand-off each, until the
// descriptor closes.
void SetMark(int descriptor, short type) {
  struct flock mark = Mark(type);
  (void)fcntl(descriptor, F_OFD_SETLK, &mark);
}

// A failure while waiting: the mark goes first, since in kdr the descriptor stays.
[[noreturn]] void GiveUpWaiting(int descriptor, int error) {
  SetMark(descriptor, F_UNLCK);
  g_in_use = 0;
  RaiseIoError(error);
}

// After a first try that failed with `error` (EWOULDBLOCK also when the board was
// left alone for waiters found on arrival): the caller waits in turn until the lock
// is taken or 2 s have passed. The clock is read only by a caller that has to wait.
void WaitForBoard(int descriptor, int error, bool others_first) {
  const int64_t start = Now();
  const int64_t deadline = start + kWaitBound;
  if (others_first) {
    // The waiters found go first: each takes its mark away once it holds the board.
    while (OthersWait(descriptor) && Now() - start < kHandOff) Doze(kFirstPause);
    error = TryLock(descriptor);
  }
  if (error == 0) return;
  // A try cut short by a signal counts as one that found the board busy: the next
  // one comes after the pause, and the bound holds for both.
  auto waits = [](int e) { return e == EWOULDBLOCK || e == EINTR; };
  if (!waits(error)) {
    g_in_use = 0;
    RaiseIoError(error);
  }
  SetMark(descriptor, F_RDLCK);
  int64_t pause = kFirstPause;
  while (error != 0) {
    if (!waits(error)) GiveUpWaiting(descriptor, error);
    int64_t left = deadline - Now();
    if (left <= 0) GiveUpWaiting(descriptor, EWOULDBLOCK);
    Doze(pause < left ? pause : left);
    pause = pause * 2 < kLongestPause ? pause * 2 : kLongestPause;
    error = TryLock(descriptor);
  }
  SetMark(descriptor, F_UNLCK);
}

// The kernel frees the descriptor, and the lock with it, even when close reports an
// error; the operation is complete by then, so its answer stands. After a failed
// unlock too the close is what surely drops the lock, and the kept device's
// descriptor, if any, locks the board from then on. That one is never closed here:
// it is the device's own, and a failed unlock of it is tried once more.
void CloseLockDescriptor() {
  if (g_lock_descriptor != g_spare_descriptor) {
    (void)close(g_lock_descriptor);
  } else {
    (void)flock(g_lock_descriptor, LOCK_UN);
    g_spare_descriptor = kNotHeld;
  }
  // Cleared after the close: a signal in between closes the same number again, which
  // nothing has reused, and fails harmlessly.
  CloseBeforeReport(kNotHeld);
  g_lock_descriptor = kNotHeld;
}

}  // namespace

void HoldBoard() {
  if (g_locked) return;
  g_in_use = 1;
  if (g_lock_descriptor == kNotHeld) {
    if (g_spare_descriptor != kNotHeld) {
      g_lock_descriptor = g_spare_descriptor;
      CloseBeforeReport(g_spare_descriptor);
    } else if (const int error = OpenBoardLock(); error != 0) {
      g_in_use = 0;
      RaiseIoError(error);
    }
  }
  const int descriptor = g_lock_descriptor;
  const bool others_first = OthersWait(descriptor);
  int error = others_first ? EWOULDBLOCK : TryLock(descriptor);
  if (error != 0) WaitForBoard(descriptor, error, others_first);
  g_locked = true;
}

// Read-only is enough to lock and to mark; the right is the access's right, so only
// a run that may use the board can hold it or wait for it.
int OpenBoardLock() {
  if (g_lock_descriptor != kNotHeld) return 0;
  // Before the board is first taken, and only by a run that takes it: the caller's
  // timer slack survives the exec, and the settling pauses and the waits for the
  // board are slept with it; a slack of a second would keep every other caller out
  // that long. The finest there is; a refusal leaves the caller's.
  (void)prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  const int descriptor = OpenWithPortRight(kPortDevice, O_RDONLY | O_CLOEXEC);
  if (descriptor == -1) return errno;
  g_lock_descriptor = descriptor;
  CloseBeforeReport(descriptor);
  return 0;
}

bool BoardInUse() { return g_in_use != 0; }

void DropBoardForGood() {
  const int descriptor = g_lock_descriptor;
  if (descriptor != kNotHeld) (void)close(descriptor);
}

void AfterEachRelease(void (*after_release)()) { g_after_release = after_release; }

void KeepBoardLockOpen() { g_keep_open = true; }

void LockThroughOnFailedUnlock(int device_descriptor) { g_spare_descriptor = device_descriptor; }

void ReleaseBoard() {
  if (g_locked) {
    g_locked = false;
    if (!g_keep_open || flock(g_lock_descriptor, LOCK_UN) != 0) CloseLockDescriptor();
  }
  g_in_use = 0;
  if (g_after_release != nullptr) g_after_release();
}

}  // namespace kdr
