// kdr's own messages: a usage error names the wrong word on one line of standard
// error and ends the run with status 2, before the board is touched.
#pragma once

#include <cstddef>
#include <cstring>

namespace kdr {

inline constexpr int kUsageStatus = 2;

[[noreturn]] void UsageError(const char* what, const char* word);

// One line on standard error, written with one call: "kdr: " and the pieces.
void Complain(const char* first, const char* second = "", const char* third = "", const char* fourth = "",
              const char* fifth = "");

// Likewise, quoting `length` bytes of `word`: "kdr: BEFORE'WORD'AFTER".
void ComplainQuoting(const char* before, const char* word, size_t length, const char* after);

// The usage on standard output, status 0 (1 where it cannot be written whole).
[[noreturn]] void ShowHelp();

inline bool IsHelp(const char* word) {
  return word[0] == '-' && ((word[1] == 'h' && word[2] == '\0') || std::strcmp(word, "--help") == 0);
}

// Standard input and output opened on /dev/null where the caller closed them, so
// that no descriptor of the port device can take their numbers.
void EnsureStandardStreamsOpen();

// For a user's first hour: after the report of an open of the port device that
// failed for want of the device or of the right, one line that says where to look.
// ArmPortDeviceHint keeps the open's error; WritePortDeviceHint writes the line where
// the error is one of those, and is async-signal-safe: it is also kdr's end
// processing, which runs after a failure's report.
void ArmPortDeviceHint(int error);
void WritePortDeviceHint();

}  // namespace kdr
