// Text built in a fixed buffer of its own and written out with one call: a line
// for standard error, a frame of the live view. What does not fit is cut.
#pragma once

#include <cstddef>
#include <cstring>

namespace kdr {

template <size_t Capacity>
struct TextBuffer {
  char bytes[Capacity];
  size_t length;
  void Add(const char* text, size_t count) {
    if (count > sizeof bytes - length) count = sizeof bytes - length;
    std::memcpy(bytes + length, text, count);
    length += count;
  }
  void Add(const char* text) { Add(text, std::strlen(text)); }
};

}  // namespace kdr
