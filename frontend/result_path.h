// Where kdriof puts its result: fdll32.txt in the directory of the program path
// as the caller passed it (not the executable's own location, no links resolved).
#pragma once

#include <cstddef>

namespace kdr {

// Room for a working directory, a home directory and a program path of the
// largest sizes the system passes.
inline constexpr size_t kResultPathCapacity = 4096 + 2 * 131072 + 64;

// Builds the path; false with errno set when the working directory or home
// directory cannot be had, or the path does not fit.
bool ResultFilePath(const char* program_path, char* out, size_t capacity);

}  // namespace kdr
