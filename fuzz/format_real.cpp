// Fuzz target for the writing of real results: kdr::FormatReal.
//
// Input: 8 bytes of a double (in the machine's byte order), then one byte for the
// width (mod 41, so 0..40) and one for the decimals (mod 21, so 0..20); further bytes
// are ignored. Shorter inputs and infinities or NaN are dropped: no result is one.
//
// Properties, each ending the run through kdr_fuzz::Fail when it does not hold:
//  - the text is blanks, then an optional '-', the integer digits without a leading
//    zero (a single 0 for a value below one), and for decimals > 0 a full stop and
//    exactly that many digits;
//  - its length is the width or the length of the unpadded text, whichever is more;
//  - the '-' is there exactly when the sign bit of the value is set;
//  - the printed value, read back, lies within 0.5 x 10^-decimals of the value, plus
//    the rounding that comes from taking only 18 or 19 digits: 10^-3 of that half unit,
//    a relative 1e-16 of the value, and 1e-17 for a value below one, whose digits run
//    to the 17th decimal place and no further;
//  - from 10^15 on, the integer part has the number of digits of the value's integer
//    part, or one more when the rounding carries into a new lead digit;
//  - the arithmetic mode is the same after the call as before.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "number/numeric.h"
#include "fuzz/fuzz_support.h"

namespace {

using kdr_fuzz::Fail;
using kdr_fuzz::Pow10;
using kdr_fuzz::Shown;

struct Case {
  double value;
  int width;
  int decimals;
};

std::string Describe(const Case& c, const std::string& text) {
  char line[160];
  std::snprintf(line, sizeof line, "value %.17g (%a), width %d, decimals %d\n", c.value, c.value, c.width,
                c.decimals);
  return line + ("text \"" + Shown(text) + "\"");
}

// The number of decimal digits of the integer part of a finite double of 10^15 or
// more, exactly: its significand shifted by its exponent, in base 10^9 limbs.
int IntegerDigitCount(double magnitude) {
  int exponent;
  double fraction = std::frexp(magnitude, &exponent);  // magnitude = fraction x 2^exponent
  uint64_t significand = static_cast<uint64_t>(std::ldexp(fraction, 53));
  int shift = exponent - 53;
  std::vector<uint32_t> limbs;  // least significant first
  if (shift < 0) {
    significand >>= -shift;
    shift = 0;
  }
  for (; significand != 0; significand /= 1000000000u) limbs.push_back(static_cast<uint32_t>(significand % 1000000000u));
  while (shift > 0) {
    const int step = shift < 30 ? shift : 30;  // a limb below 10^9 < 2^30 times 2^30 fits 64 bits
    shift -= step;
    uint64_t carry = 0;
    for (uint32_t& limb : limbs) {
      const uint64_t product = (static_cast<uint64_t>(limb) << step) + carry;
      limb = static_cast<uint32_t>(product % 1000000000u);
      carry = product / 1000000000u;
    }
    for (; carry != 0; carry /= 1000000000u) limbs.push_back(static_cast<uint32_t>(carry % 1000000000u));
  }
  int count = 9 * static_cast<int>(limbs.size() - 1);
  for (uint32_t top = limbs.back(); top != 0; top /= 10) ++count;
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kdr::SetArithmeticMode();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 10) return 0;
  Case c;
  std::memcpy(&c.value, data, sizeof c.value);
  if (!std::isfinite(c.value)) return 0;
  c.width = data[8] % 41;
  c.decimals = data[9] % 21;

  // A buffer of exactly the capacity the function asks for, so that writing past it is caught.
  std::vector<char> out(kdr::kFormatRealCapacity);
  const uint16_t mode = kdr_fuzz::ControlWord();
  const size_t length = kdr::FormatReal(c.value, c.width, c.decimals, out.data());
  if (kdr_fuzz::ControlWord() != mode) Fail("the arithmetic mode is restored", Describe(c, ""));
  if (length > out.size()) Fail("the text fits the capacity", Describe(c, ""));
  const std::string text(out.data(), length);

  // Layout: blanks, sign, integer digits, full stop and fraction digits.
  size_t i = 0;
  while (i < length && text[i] == ' ') ++i;
  const size_t blanks = i;
  const bool minus = i < length && text[i] == '-';
  if (minus) ++i;
  const size_t integer_start = i;
  while (i < length && text[i] >= '0' && text[i] <= '9') ++i;
  const size_t integer_digits = i - integer_start;
  if (integer_digits == 0 || (integer_digits > 1 && text[integer_start] == '0')) {
    Fail("the integer part is 0 or digits without a leading zero", Describe(c, text));
  }
  size_t fraction_start = i;
  if (c.decimals > 0) {
    if (i == length || text[i] != '.') Fail("a full stop follows the integer part", Describe(c, text));
    fraction_start = ++i;
    while (i < length && text[i] >= '0' && text[i] <= '9') ++i;
    if (i - fraction_start != static_cast<size_t>(c.decimals)) {
      Fail("the fraction has exactly the decimals asked for", Describe(c, text));
    }
  }
  if (i != length) Fail("nothing follows the digits", Describe(c, text));
  const size_t natural = length - blanks;
  if (length != (static_cast<size_t>(c.width) > natural ? static_cast<size_t>(c.width) : natural)) {
    Fail("the length is the larger of the width and the unpadded text", Describe(c, text));
  }
  if (minus != std::signbit(c.value)) Fail("a minus sign exactly when the sign bit is set", Describe(c, text));

  // Value: the digits read back in extended precision (exact up to 19 digits, a
  // relative few 1e-17 at the 329 digits of the largest doubles).
  long double printed = 0.0L;
  for (size_t k = integer_start; k < length; ++k) {
    if (text[k] != '.') printed = printed * 10.0L + static_cast<long double>(text[k] - '0');
  }
  printed /= Pow10(c.decimals);  // exact: 10^20 fits the extended significand
  const long double magnitude = std::fabs(static_cast<long double>(c.value));
  const long double half_unit = 0.5L * Pow10(-c.decimals);
  const long double bound = half_unit + 1e-3L * half_unit + 1e-16L * magnitude + (magnitude < 1.0L ? 1e-17L : 0.0L);
  if (!(std::fabs(printed - magnitude) <= bound)) {
    char numbers[96];
    std::snprintf(numbers, sizeof numbers, "\nread back %.21Lg, off by %Lg, bound %Lg", printed,
                  std::fabs(printed - magnitude), bound);
    Fail("the printed value is the value rounded at the last decimal", Describe(c, text) + numbers);
  }
  if (magnitude >= 1e15L) {
    const int count = IntegerDigitCount(std::fabs(c.value));
    if (integer_digits != static_cast<size_t>(count) && integer_digits != static_cast<size_t>(count) + 1) {
      char numbers[64];
      std::snprintf(numbers, sizeof numbers, "\nthe integer part of the value has %d digits", count);
      Fail("the integer part has the value's digit count, or one more after a carry", Describe(c, text) + numbers);
    }
  }
  return 0;
}
