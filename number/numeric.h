// Numbers as they cross the command line: argument text to real, real to integer,
// and results to text. Reals are computed in the x87 extended format.
#pragma once

#include <cfloat>
#include <cstddef>
#include <cstdint>

namespace kdr {

static_assert(LDBL_MANT_DIG == 64, "extended precision means the x87 80-bit format");

inline constexpr size_t kFormatIntegerCapacity = 12;
inline constexpr size_t kFormatRealCapacity = 400;
inline constexpr int kFormatRealMaxDecimals = 64;

// Powers of ten, each the extended value nearest to it.
extern const long double kSmallPowers[32];   // 10^0 .. 10^31
extern const long double kMediumPowers[16];  // [j] = 10^(32 j), j = 1 .. 15
extern const long double kLargePowers[10];   // [j] = 10^(512 j), j = 1 .. 9

// Multiplies (divides) by 10^n with the tables, one rounding per factor. n > 0;
// scaling down by 10^5120 or more gives zero.
long double ScaleUp(long double value, int n);
long double ScaleDown(long double value, int n);

// Arithmetic mode of the run: round to nearest, ties to even, extended precision.
// The failing operations are found by explicit checks, so the exceptions stay masked.
void SetArithmeticMode();

// The decimal mark of numeric arguments: the first byte of the locale's decimal
// point, or the full stop.
char DecimalMarkFromLocale();

// Reads a numeric argument; false when the text is not a number (syntax, or the
// value overflows the extended range while it is computed).
bool ParseReal(const char* text, char decimal_mark, long double* value);

// Rounds to double as a stored real; false when the value is beyond the double range.
bool StoreAsDouble(long double value, double* stored);

// Nearest integer, ties to even; false when that lies outside the signed 64-bit
// range, which the caller ends as the invalid floating-point operation.
bool RoundReal(long double value, int64_t* rounded);

// Decimal text without padding; returns the length (no NUL is written).
size_t FormatInteger(int32_t value, char* out);

// Fixed-point text with `decimals` decimals, padded with blanks on the left to
// `width` bytes; 18 or 19 significant digits are taken from the value. Width is
// capped at kFormatRealCapacity and decimals at kFormatRealMaxDecimals.
size_t FormatReal(double value, int width, int decimals, char* out);

}  // namespace kdr
