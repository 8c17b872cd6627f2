#include "kdrcmd/terminal_stop.h"

#include <cerrno>
#include <csignal>

#include "port/board_lock.h"

namespace kdr {
namespace {

volatile sig_atomic_t g_stop_put_off;
void (*g_before_stop)();
void (*g_after_continue)();

void OnTerminalStop(int);

void CatchTerminalStop() {
  struct sigaction action = {};
  action.sa_handler = OnTerminalStop;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTSTP, &action, nullptr);
}

// The stop itself, by the signal's default action, and the handler back after it.
// Async-signal-safe.
void StopNow() {
  if (g_before_stop != nullptr) g_before_stop();
  struct sigaction stop = {};
  stop.sa_handler = SIG_DFL;
  sigemptyset(&stop.sa_mask);
  sigaction(SIGTSTP, &stop, nullptr);
  sigset_t only_stop, before;
  sigemptyset(&only_stop);
  sigaddset(&only_stop, SIGTSTP);
  // Inside the handler the signal is blocked: it stays pending until the unblock.
  raise(SIGTSTP);
  sigprocmask(SIG_UNBLOCK, &only_stop, &before);
  // Here after SIGCONT.
  sigprocmask(SIG_SETMASK, &before, nullptr);
  CatchTerminalStop();
  if (g_after_continue != nullptr) g_after_continue();
}

void OnTerminalStop(int) {
  const int saved = errno;
  if (BoardInUse()) {
    g_stop_put_off = 1;
  } else {
    StopNow();
  }
  errno = saved;
}

// Once the board is given back: the stop that was put off.
void TakeStopPutOff() {
  if (g_stop_put_off == 0) return;
  g_stop_put_off = 0;
  StopNow();
}

}  // namespace

void TakeStopsBetweenOperations(void (*before_stop)(), void (*after_continue)()) {
  struct sigaction start;
  if (sigaction(SIGTSTP, nullptr, &start) == 0 && start.sa_handler == SIG_IGN) return;
  g_before_stop = before_stop;
  g_after_continue = after_continue;
  AfterEachRelease(TakeStopPutOff);
  CatchTerminalStop();
}

}  // namespace kdr
