// Text built in a fixed buffer of its own and written out with one call: an
// answer of the session, a line for standard error, a frame of the live view.
// What does not fit is cut; a line's final line feed always fits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kdr {

inline constexpr size_t kCountCapacity = 20;  // the digits of the largest uint64_t

// A count in decimal, at least `width` digits with leading zeros; no NUL.
inline size_t FormatCount(uint64_t value, char* out, int width = 1) {
  char digits[kCountCapacity];
  size_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0 || count < static_cast<size_t>(width));
  for (size_t i = 0; i < count; ++i) out[i] = digits[count - 1 - i];
  return count;
}

template <size_t Capacity>
struct TextBuffer {
  char bytes[Capacity + 1];  // the one more is for EndLine
  size_t length;
  void Add(const char* text, size_t count) {
    if (count > Capacity - length) count = Capacity - length;
    std::memcpy(bytes + length, text, count);
    length += count;
  }
  void Add(const char* text) { Add(text, std::strlen(text)); }
  void AddCount(uint64_t value) {
    char digits[kCountCapacity];
    Add(digits, FormatCount(value, digits));
  }
  void EndLine() { bytes[length++] = '\n'; }
};

}  // namespace kdr
