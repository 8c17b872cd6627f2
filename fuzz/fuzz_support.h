// Helpers shared by the fuzz targets: the failure exit and powers of ten computed
// apart from the drivers' own tables.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace kdr_fuzz {

// The text with every byte outside printable ASCII written as \xNN, for the messages.
inline std::string Shown(const std::string& text) {
  std::string shown;
  for (unsigned char byte : text) {
    if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
      shown += static_cast<char>(byte);
    } else {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\x%02X", byte);
      shown += escape;
    }
  }
  return shown;
}

// A property failed: say which, then abort so that libFuzzer keeps the input.
[[noreturn]] inline void Fail(const char* property, const std::string& detail) {
  std::fprintf(stderr, "\nPROPERTY FAILED: %s\n%s\n", property, detail.c_str());
  std::abort();
}

// 10^n in extended precision by repeated squaring, for |n| < 4933; a few units of
// rounding in the last place at most, and no use of the drivers' power tables.
inline long double Pow10(int n) {
  unsigned k = n < 0 ? static_cast<unsigned>(-n) : static_cast<unsigned>(n);
  long double result = 1.0L;
  long double base = 10.0L;
  while (k != 0) {
    if (k & 1u) result *= base;
    k >>= 1;
    if (k != 0) base *= base;
  }
  return n < 0 ? 1.0L / result : result;
}

// The x87 control word: precision, rounding and the masks of the arithmetic mode.
inline uint16_t ControlWord() {
  uint16_t word;
  asm volatile("fnstcw %0" : "=m"(word));
  return word;
}

inline void SetControlWord(uint16_t word) { asm volatile("fldcw %0" : : "m"(word)); }

// The exception flags of the x87 status word (invalid, denormal, zero divide, overflow,
// underflow, inexact) and its error summary.
inline uint16_t ArithmeticFlags() {
  uint16_t word;
  asm volatile("fnstsw %0" : "=m"(word));
  return word & 0xFF;
}

}  // namespace kdr_fuzz
