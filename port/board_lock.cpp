#include "port/board_lock.h"

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <fcntl.h>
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
// kdr: the descriptor stays open from the first board function on, locked and
// unlocked around each one.
bool g_keep_open;

constexpr int64_t kNanosecondsPerSecond = 1'000'000'000;
constexpr int64_t kWaitBound = 2 * kNanosecondsPerSecond;
// A digital output holds the board for some tens of microseconds, an analog reading
// for a little over a millisecond: the first pauses are short, and the longest stays
// a fraction of a reading, so that a waiting run takes the board soon after it is
// released without waking often.
constexpr int64_t kFirstPause = 50'000;
constexpr int64_t kLongestPause = 500'000;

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

// After a first try that failed with `error`: tries again, asleep between tries,
// until the lock is taken or 2 s have passed. The clock is read only by a run that
// has to wait.
void WaitForBoard(int descriptor, int error) {
  const int64_t deadline = Now() + kWaitBound;
  int64_t pause = kFirstPause;
  while (error != 0) {
    // A try cut short by a signal counts as one that found the board busy: the next
    // one comes after the pause, and the bound holds for both.
    if (error != EWOULDBLOCK && error != EINTR) RaiseIoError(error);
    int64_t left = deadline - Now();
    if (left <= 0) RaiseIoError(EWOULDBLOCK);
    Doze(pause < left ? pause : left);
    pause = pause * 2 < kLongestPause ? pause * 2 : kLongestPause;
    error = TryLock(descriptor);
  }
}

}  // namespace

void HoldBoard() {
  if (g_locked) return;
  if (g_lock_descriptor == kNotHeld) {
    // Read-only is enough to lock; the right is the access's right, so only a run
    // that may use the board can hold it.
    int descriptor = OpenWithPortRight(kPortDevice, O_RDONLY | O_CLOEXEC);
    if (descriptor == -1) RaiseIoError(errno);
    g_lock_descriptor = descriptor;
    CloseBeforeReport(descriptor);
  }
  const int descriptor = g_lock_descriptor;
  int error = TryLock(descriptor);
  if (error != 0) WaitForBoard(descriptor, error);
  g_locked = true;
}

void KeepBoardLockOpen() { g_keep_open = true; }

int OpenBoardLock() {
  if (g_lock_descriptor != kNotHeld) return 0;
  const int descriptor = OpenWithPortRight(kPortDevice, O_RDONLY | O_CLOEXEC);
  if (descriptor == -1) return errno;
  g_lock_descriptor = descriptor;
  CloseBeforeReport(descriptor);
  return 0;
}

void ReleaseBoard() {
  if (!g_locked) return;
  g_locked = false;
  // A failed unlock falls back to the close, which always drops the lock.
  if (g_keep_open && flock(g_lock_descriptor, LOCK_UN) == 0) return;
  // The kernel frees the descriptor, and the lock with it, even when close reports
  // an error; the operation is complete by then, so its answer stands.
  (void)close(g_lock_descriptor);
  // Cleared after the close: a signal in between closes the same number again, which
  // nothing has reused, and fails harmlessly.
  CloseBeforeReport(kNotHeld);
  g_lock_descriptor = kNotHeld;
}

}  // namespace kdr
