// Failures end the run: a two-line report on standard error, then exit status 1
// or, for a failure that came from a signal, death by that signal.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kdr {

enum class FailureClass : uint8_t {
  InOutError,
  ConvertError,
  Overflow,
  InvalidOp,
  ZeroDivide,
  ControlC,
  Quit,
};

// Start-up, before anything is opened: descriptor 2 is made safe to report on. Where
// it cannot be, the run ends here with status 1, since a later open could take it.
void EnsureStandardErrorOpen();

// Ends the run with status 1 and writes nothing: for a run that may not report, its
// standard error gone or a right beyond its caller's still in force.
[[noreturn]] void EndWithoutReport();

// The run's end processing, which a failure runs after its report as a normal end
// does. It must be async-signal-safe: for a signal it runs inside the handler.
using EndProcessing = void (*)();

// Start-up, after the locale is adopted: remembers the program path for the module
// name and the end processing (may be null), fixes the character set of the
// reports and catches the signals.
void StartFailureReports(const char* program_path, EndProcessing end_processing);

// The descriptor of the board's lock while this run has one open, or -1. A failure
// closes it before its report is written: a report held up by a standard error that
// is not drained (a full pipe, a stopped terminal) keeps no other run off the board.
void CloseBeforeReport(int descriptor);

// For a process that answers many requests (kdr session): a failure raised by a
// board function, a port access or a conversion is handed to the catcher instead of
// being reported, with no signal taken meanwhile. The catcher must not return: it
// jumps back to where the next request is read, which restores the signal mask. The
// failures that come from a signal (an interrupt, a quit) are never caught.
struct CaughtFailure {
  FailureClass failure;
  int code;             // EInOutError's error code; 0 for the other classes
  const char* message;  // the report's second line with its full stop, never cut
  size_t length;
};
using FailureCatcher = void (*)(const CaughtFailure& failure);
void CatchFailures(FailureCatcher catcher);

// The class's name as a report prints it.
const char* FailureClassName(FailureClass failure);

[[noreturn]] void RaiseIoError(int code);
[[noreturn]] void RaiseConvertError(const char* argument);
[[noreturn]] void RaiseOverflow();
[[noreturn]] void RaiseInvalidOp();

}  // namespace kdr
