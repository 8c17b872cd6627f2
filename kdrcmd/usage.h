// kdr's own messages: a usage error names the wrong word on one line of standard
// error and ends the run with status 2, before the board is touched.
#pragma once

namespace kdr {

inline constexpr int kUsageStatus = 2;

[[noreturn]] void UsageError(const char* what, const char* word);

// One line on standard error, written with one call: "kdr: " and the pieces.
void Complain(const char* first, const char* second = "", const char* third = "", const char* fourth = "",
              const char* fifth = "");

// Standard input and output opened on /dev/null where the caller closed them, so
// that no descriptor of the port device can take their numbers.
void EnsureStandardStreamsOpen();

}  // namespace kdr
