#include "kdrcmd/scan_loop.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <poll.h>

#include "kdrcmd/terminal_stop.h"
#include "kdrcmd/waiting.h"
#include "port/board_lock.h"

namespace kdr {
namespace {

constexpr int64_t kNanosecondsPerSecond = 1'000'000'000;

volatile sig_atomic_t g_stop;

void OnStop(int) { g_stop = 1; }

// SIGINT and SIGTERM only set the flag, and only while the loop waits for the next
// scan: a scan is never cut short, and its settling pauses are never shortened.
sigset_t CatchStopSignals() {
  struct sigaction action = {};
  action.sa_handler = OnStop;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigset_t stop, waiting;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigprocmask(SIG_BLOCK, &stop, &waiting);
  sigdelset(&waiting, SIGINT);
  sigdelset(&waiting, SIGTERM);
  return waiting;
}

// Asleep until the deadline, or until a stop signal.
void WaitUntil(int64_t deadline, const sigset_t& waiting, void (*after_signal)()) {
  while (!g_stop) {
    const int64_t left = deadline - NowNs(CLOCK_MONOTONIC);
    if (left <= 0) return;
    timespec pause{static_cast<time_t>(left / kNanosecondsPerSecond), static_cast<long>(left % kNanosecondsPerSecond)};
    if (ppoll(nullptr, 0, &pause, &waiting) == -1 && errno == EINTR && after_signal != nullptr) after_signal();
  }
}

}  // namespace

void StopScans() { g_stop = 1; }

ScanTotals RunScans(const ScanPlan& plan, ScanSink sink) {
  const sigset_t waiting = CatchStopSignals();
  TakeStopsBetweenOperations(plan.hooks.before_stop, plan.hooks.after_continue);
  const long double period = kNanosecondsPerSecond / static_cast<long double>(plan.rate);
  // The periods that start within the duration.
  const uint64_t periods = plan.duration_ns > 0 ? static_cast<uint64_t>((plan.duration_ns - 1) / period) + 1 : 0;
  static Scan scan;
  ScanTotals totals{};
  const int64_t start = NowNs(CLOCK_MONOTONIC);
  uint64_t index = 0;
  int64_t end = start;
  auto deadline = [&](uint64_t i) { return start + static_cast<int64_t>(static_cast<long double>(i) * period); };
  for (;;) {
    if (plan.count != 0 && totals.scans == plan.count) break;
    if (periods != 0 && index >= periods) break;
    WaitUntil(deadline(index), waiting, plan.hooks.after_signal);
    if (g_stop) break;
    scan.monotonic_ns = NowNs(CLOCK_MONOTONIC);
    scan.wall_ns = NowNs(CLOCK_REALTIME);
    for (size_t i = 0; i < plan.channels.count; ++i) scan.values[i] = ReadChannel(plan.channels.items[i]);
    ReleaseBoard();
    end = NowNs(CLOCK_MONOTONIC);
    sink(scan, end - start);
    ++totals.scans;
    ++scan.sequence;
    scan.missed = 0;
    // The periods that began and ended while this scan ran are missed; the scan of
    // the period now running starts at once.
    uint64_t next = index + 1;
    const uint64_t running = static_cast<uint64_t>(static_cast<long double>(NowNs(CLOCK_MONOTONIC) - start) / period);
    if (running > next) {
      const uint64_t last = periods != 0 && running > periods ? periods : running;
      scan.missed = last > next ? last - next : 0;
      totals.missed += scan.missed;
      next = running;
    }
    index = next;
  }
  const int64_t periods_end = deadline(index);
  totals.elapsed_ns = (end > periods_end ? end : periods_end) - start;
  if (totals.scans == 0) totals.elapsed_ns = end - start;
  return totals;
}

}  // namespace kdr
