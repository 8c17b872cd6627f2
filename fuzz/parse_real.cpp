// Fuzz target for the reading of numeric arguments: kdr::ParseReal with either decimal
// mark, and kdr::StoreAsDouble of what it reads.
//
// Input: the first byte picks the decimal mark (bit 0 clear: full stop, set: comma)
// and the caller's arithmetic mode (bit 1 clear: the run's; set: double precision with
// rounding toward zero, which the reading must neither use nor disturb); the other
// bytes are the argument. An input with a NUL byte in the argument is dropped, since
// no command-line argument holds one.
//
// Properties, each ending the run through kdr_fuzz::Fail when it does not hold:
//  - a text that the syntax below refuses is refused;
//  - a text that it accepts is accepted, unless its value lies beyond the extended
//    range, judged from its digit count, leading digits and exponent;
//  - an accepted value is finite, has the sign that the text gives it and lies within
//    a relative 1e-14 of the text's value (zero where the text's scale factor reaches
//    10^-5120, which the scaling turns into zero);
//  - the store as a double fails only beyond the double range and otherwise gives a
//    finite double;
//  - for at most 17 digits from the first non-zero one, the stored double is the one
//    strtod makes of the same text with a full stop, or one of its two neighbours
//    (an overflow of the store counts as the infinity next to the largest double);
//  - the caller's arithmetic mode is the same after the call as before, and no
//    floating-point flag is left set.

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "number/numeric.h"
#include "fuzz/fuzz_support.h"

namespace {

// x87 control word: every exception masked, double precision, rounding toward zero;
// bit 6 set, as the processor reports it whatever is loaded.
constexpr uint16_t kCallerMode = 0x1E7F;

using kdr_fuzz::Fail;
using kdr_fuzz::Pow10;
using kdr_fuzz::Shown;

// The number syntax, read from the left: blanks (0x20 only), an optional sign, integer
// digits, the decimal mark and fraction digits, at least a digit or the mark, an
// optional exponent letter with an optional sign and digits read while their value
// stays below 500, blanks, and nothing else.
struct Reading {
  bool is_number = false;
  bool negative = false;
  std::string digits;   // the integer digits followed by the fraction digits
  int fraction_digits = 0;
  int exponent = 0;     // with its sign; 0 when no exponent digit is written
};

bool IsDigitAt(const std::string& text, size_t i) {
  return i < text.size() && text[i] >= '0' && text[i] <= '9';
}

bool IsAt(const std::string& text, size_t i, char byte) { return i < text.size() && text[i] == byte; }

Reading ReadSyntax(const std::string& text, char mark) {
  Reading reading;
  size_t i = 0;
  while (IsAt(text, i, ' ')) ++i;
  if (IsAt(text, i, '+') || IsAt(text, i, '-')) reading.negative = text[i++] == '-';
  bool mantissa = false;
  while (IsDigitAt(text, i)) {
    reading.digits += text[i++];
    mantissa = true;
  }
  if (IsAt(text, i, mark)) {
    ++i;
    mantissa = true;
    while (IsDigitAt(text, i)) {
      reading.digits += text[i++];
      ++reading.fraction_digits;
    }
  }
  if (!mantissa) return reading;
  if (IsAt(text, i, 'E') || IsAt(text, i, 'e')) {
    ++i;
    bool exponent_negative = false;
    if (IsAt(text, i, '+') || IsAt(text, i, '-')) exponent_negative = text[i++] == '-';
    int value = 0;
    while (value < 500 && IsDigitAt(text, i)) value = value * 10 + (text[i++] - '0');
    reading.exponent = exponent_negative ? -value : value;
  }
  while (IsAt(text, i, ' ')) ++i;
  reading.is_number = i == text.size();
  return reading;
}

// The value of the digits read as lead x 10^decade, lead in [1, 10), found from the
// position of the first non-zero digit and the exponent.
struct Size {
  bool zero = true;     // no non-zero digit
  int counted = 0;      // digits from the first non-zero one to the last digit
  long double lead = 0; // from the first 19 of them, cut (not rounded)
  int decade = 0;       // floor of the decimal logarithm of the text's value
  int scale = 0;        // exponent minus fraction digits: value = digits x 10^scale
};

Size SizeOf(const Reading& reading) {
  Size size;
  size.scale = reading.exponent - reading.fraction_digits;
  size_t first = reading.digits.find_first_not_of('0');
  if (first == std::string::npos) return size;
  size.zero = false;
  size.counted = static_cast<int>(reading.digits.size() - first);
  uint64_t head = 0;
  int head_digits = 0;
  for (size_t i = first; i < reading.digits.size() && head_digits < 19; ++i, ++head_digits) {
    head = head * 10 + static_cast<uint64_t>(reading.digits[i] - '0');
  }
  size.lead = static_cast<long double>(head) / Pow10(head_digits - 1);
  size.decade = size.counted - 1 + size.scale;
  return size;
}

// Where the value, or the integer of all its digits on the way to it, meets the
// largest extended value (1.18973...e4932): a band around it where either verdict is
// sound, since the reading rounds on the way.
enum class Range { kFits, kEither, kOverflows };

Range RangeOf(const Size& size) {
  if (size.zero) return Range::kFits;
  // The digits are gathered into one integer before any scaling, so that integer
  // counts too, even when the scaling then makes it small.
  int largest = size.decade > size.counted - 1 ? size.decade : size.counted - 1;
  if (largest < 4932) return Range::kFits;
  if (largest > 4932) return Range::kOverflows;
  if (size.lead < 1.1897L) return Range::kFits;
  if (size.lead > 1.1898L) return Range::kOverflows;
  return Range::kEither;
}

std::string Describe(const std::string& text, char mark) {
  return "decimal mark '" + std::string(1, mark) + "', text \"" + Shown(text) + "\"";
}

// One line of the message: a named number in decimal and in hexadecimal.
std::string Line(const char* what, long double value) {
  char line[96];
  std::snprintf(line, sizeof line, "\n%s %.21Lg (%La)", what, value, value);
  return line;
}

void CheckValue(const std::string& text, char mark, const Reading& reading, const Size& size, long double value) {
  if (std::isnan(value) || std::isinf(value)) {
    Fail("an accepted text gives a finite value", Describe(text, mark) + Line("value", value));
  }
  if (std::signbit(value) != reading.negative) {
    Fail("the value has the sign of the text", Describe(text, mark) + Line("value", value));
  }
  long double magnitude = std::fabs(value);
  if (size.zero || size.scale <= -5120) {
    if (magnitude != 0.0L) Fail("the value is zero", Describe(text, mark) + Line("value", value));
    return;
  }
  if (size.decade < -4930) {
    // Among the extended denormals only a bound is left.
    if (!(magnitude < 1e-4929L)) {
      Fail("a value below 10^-4930 stays below it", Describe(text, mark) + Line("value", value));
    }
    return;
  }
  if (size.decade > 4931) return;  // at the overflow limit: the range verdict covers it
  long double expected = size.lead * Pow10(size.decade);
  if (!(std::fabs(magnitude - expected) <= 1e-14L * expected)) {
    Fail("the value is within a relative 1e-14 of the text's",
         Describe(text, mark) + Line("value", value) + Line("expected about", expected));
  }
}

// For at most 17 counted digits the reading gathers them exactly and rounds only in
// the few scaling steps, far below a unit of a double; so the two roundings, to
// extended and then to double, land on the correctly rounded double or a neighbour.
void CheckStored(const std::string& text, char mark, long double value) {
  std::string plain = text;
  for (char& byte : plain) {
    if (byte == mark) byte = '.';
  }
  double reference = std::strtod(plain.c_str(), nullptr);
  double stored;
  if (!kdr::StoreAsDouble(value, &stored)) stored = std::copysign(HUGE_VAL, static_cast<double>(value));
  if (stored != reference && stored != std::nextafter(reference, HUGE_VAL) &&
      stored != std::nextafter(reference, -HUGE_VAL)) {
    Fail("the stored double is within one unit in the last place of strtod's",
         Describe(text, mark) + Line("stored", stored) + Line("strtod", reference));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kdr::SetArithmeticMode();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const char mark = (data[0] & 1u) != 0 ? ',' : '.';
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (text.find('\0') != std::string::npos) return 0;
  // A buffer of exactly the text and its NUL, so that reading past it is caught.
  std::vector<char> argument(text.begin(), text.end());
  argument.push_back('\0');

  const Reading reading = ReadSyntax(text, mark);
  const Size size_of_text = SizeOf(reading);
  const uint16_t run_mode = kdr_fuzz::ControlWord();
  const uint16_t caller_mode = (data[0] & 2u) != 0 ? kCallerMode : run_mode;
  long double value = 0.0L;
  kdr_fuzz::SetControlWord(caller_mode);
  const bool accepted = kdr::ParseReal(argument.data(), mark, &value);
  const uint16_t mode_after = kdr_fuzz::ControlWord();
  const uint16_t flags_after = kdr_fuzz::ArithmeticFlags();
  kdr_fuzz::SetControlWord(run_mode);
  if (mode_after != caller_mode) Fail("the caller's arithmetic mode is restored", Describe(text, mark));
  if (flags_after != 0) Fail("no floating-point flag is left behind", Describe(text, mark));

  if (!reading.is_number) {
    if (accepted) Fail("a text that is not a number is refused", Describe(text, mark));
    return 0;
  }
  const Range range = RangeOf(size_of_text);
  if (!accepted) {
    if (range == Range::kFits) Fail("a number within the extended range is accepted", Describe(text, mark));
    return 0;
  }
  if (range == Range::kOverflows) Fail("a number beyond the extended range is refused", Describe(text, mark));

  CheckValue(text, mark, reading, size_of_text, value);
  double stored;
  if (kdr::StoreAsDouble(value, &stored) ? !std::isfinite(stored) : std::fabs(value) <= DBL_MAX) {
    Fail("the store gives a finite double, and does not fail within the double range",
         Describe(text, mark) + Line("value", value));
  }
  if (size_of_text.counted <= 17) CheckStored(text, mark, value);
  return 0;
}
