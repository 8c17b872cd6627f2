// Failures end the run: a two-line report on standard error, then exit status 1
// or, for a failure that came from a signal, death by that signal.
#pragma once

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

// Start-up, before anything is opened: descriptor 2 is made safe to report on.
void EnsureStandardErrorOpen();

// Start-up, after the locale is adopted: remembers the program path for the module
// name, fixes the character set of the reports and catches the signals.
void StartFailureReports(const char* program_path);

[[noreturn]] void RaiseIoError(int code);
[[noreturn]] void RaiseConvertError(const char* argument);
[[noreturn]] void RaiseOverflow();
[[noreturn]] void RaiseInvalidOp();

}  // namespace kdr
