/*
 * Turns decimal text into extended-precision reals and numbers into text, with range checks for
 * storing a real as a double or a 64-bit integer. ParseReal runs ReadNumber under its own control
 * word, and ReadNumber gathers the digits into one integer before a single scaling by a power of
 * ten. FormatReal goes the other way, using the same ScaleDown to bring large values below 16
 * before it takes digits. Formatting, rounding and storing load no control word, so their results
 * follow the one in force.
 */
#include "number/numeric.h"

#include <clocale>
#include <cstring>

namespace kdr {

// The three tables split an exponent into n % 32, steps of 32 and steps of 512: 1000 is 8 + 480 +
// 512.
const long double kSmallPowers[32] = {
    1e0L,  1e1L,  1e2L,  1e3L,  1e4L,  1e5L,  1e6L,  1e7L,  1e8L,  1e9L,  1e10L,
    1e11L, 1e12L, 1e13L, 1e14L, 1e15L, 1e16L, 1e17L, 1e18L, 1e19L, 1e20L, 1e21L,
    1e22L, 1e23L, 1e24L, 1e25L, 1e26L, 1e27L, 1e28L, 1e29L, 1e30L, 1e31L,
};

const long double kMediumPowers[16] = {
    1e0L,   1e32L,  1e64L,  1e96L,  1e128L, 1e160L, 1e192L, 1e224L,
    1e256L, 1e288L, 1e320L, 1e352L, 1e384L, 1e416L, 1e448L, 1e480L,
};

const long double kLargePowers[10] = {
    1e0L, 1e512L, 1e1024L, 1e1536L, 1e2048L, 1e2560L, 1e3072L, 1e3584L, 1e4096L, 1e4608L,
};

namespace {

// Ten steps of 512: the first exponent past the end of kLargePowers.
constexpr int kScaleLimit = 5120;
constexpr uint16_t kControlWord = 0x133F;  // extended precision, nearest, all masked
constexpr long double kTwoTo63 = 9223372036854775808.0L;

bool IsDigit(unsigned char byte) { return byte >= '0' && byte <= '9'; }

bool IsInfinite(long double value) { return value > LDBL_MAX || value < -LDBL_MAX; }

// Rounds to an integral value in the current rounding mode (nearest, ties to even).
long double RoundToIntegral(long double value) {
  long double result;
  asm("frndint" : "=t"(result) : "0"(value));
  return result;
}

// The binary exponent b of a finite, non-zero value: 2^b <= |value| < 2^(b+1).
int BinaryExponent(long double value) {
  unsigned char bytes[sizeof(long double)];
  std::memcpy(bytes, &value, sizeof bytes);
  // Bytes 8 and 9 hold the sign and the biased 15-bit exponent; the mask drops the sign.
  int biased = (bytes[8] | (bytes[9] << 8)) & 0x7FFF;
  return biased - 16383;
}

}  // namespace

// Needs 0 <= n < 5120, since the table index is not checked here; ReadNumber passes at most 4999.
long double ScaleUp(long double value, int n) {
  value = value * kSmallPowers[n % 32];
  if (n >= 32 && (n / 32) % 16 != 0) value = value * kMediumPowers[(n / 32) % 16];
  if (n >= 512) value = value * kLargePowers[n / 512];
  return value;
}

long double ScaleDown(long double value, int n) {
  if (n >= kScaleLimit) return 0.0L;
  value = value / kSmallPowers[n % 32];
  if (n >= 32 && (n / 32) % 16 != 0) value = value / kMediumPowers[(n / 32) % 16];
  if (n >= 512) value = value / kLargePowers[n / 512];
  return value;
}

void SetArithmeticMode() {
  uint16_t word = kControlWord;
  asm volatile("fldcw %0" : : "m"(word));
}

namespace {

uint16_t SaveArithmeticMode() {
  uint16_t word;
  asm volatile("fnstcw %0" : "=m"(word));
  return word;
}

void RestoreArithmeticMode(uint16_t word) { asm volatile("fldcw %0" : : "m"(word)); }

void ClearArithmeticStatus() { asm volatile("fnclex"); }

bool ReadNumber(const char* text, char decimal_mark, long double* value);

}  // namespace

// Reading a number may overflow or underflow on the way; it runs with every
// failure suppressed, watches the result instead, and leaves no flag behind.
bool ParseReal(const char* text, char decimal_mark, long double* value) {
  uint16_t mode = SaveArithmeticMode();
  SetArithmeticMode();
  ClearArithmeticStatus();
  bool is_number = ReadNumber(text, decimal_mark, value);
  // Flags are cleared before the caller's word returns: if that word unmasks an exception whose
  // flag is still set, the next waiting x87 instruction would raise it.
  ClearArithmeticStatus();
  RestoreArithmeticMode(mode);
  return is_number;
}

char DecimalMarkFromLocale() {
  const lconv* conventions = localeconv();
  if (conventions != nullptr && conventions->decimal_point != nullptr && conventions->decimal_point[0] != '\0') {
    return conventions->decimal_point[0];
  }
  return '.';
}

namespace {

bool ReadNumber(const char* text, char decimal_mark, long double* value) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  const unsigned char mark = static_cast<unsigned char>(decimal_mark);
  while (*p == ' ') ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';

  long double m = 0.0L;
  bool read_something = false;
  int fraction_digits = 0;
  for (; IsDigit(*p); ++p) {
    m = m * 10.0L;
    m = m + static_cast<long double>(*p - '0');
    read_something = true;
  }
  // Without the NUL test, a NUL mark would match the terminator and reading would run past the
  // text.
  if (*p == mark && mark != '\0') {
    ++p;
    // The mark alone is enough, so "." reads as zero.
    read_something = true;
    for (; IsDigit(*p); ++p) {
      m = m * 10.0L;
      m = m + static_cast<long double>(*p - '0');
      ++fraction_digits;
    }
  }
  if (!read_something) return false;
  // Noted before scaling, because ScaleDown returns zero from 5120 on and would hide an infinity.
  bool overflowed = IsInfinite(m);

  int exponent = 0;
  if (*p == 'E' || *p == 'e') {
    ++p;
    bool exponent_negative = false;
    if (*p == '+' || *p == '-') exponent_negative = *p++ == '-';
    // Reading stops after the digit that brings the exponent to 500 or more; a
    // digit left over then makes the text fail below.
    while (IsDigit(*p) && exponent < 500) exponent = exponent * 10 + (*p++ - '0');
    if (exponent_negative) exponent = -exponent;
  }
  while (*p == ' ') ++p;
  if (*p != '\0') return false;

  // "1.25E3" gathers 125 with two fraction digits, so the scale is 1 and the result 1250.
  long long scale = static_cast<long long>(exponent) - fraction_digits;
  if (scale > 0) {
    m = ScaleUp(m, static_cast<int>(scale));
  } else if (scale < 0) {
    // Clamped before narrowing to int; at the limit ScaleDown gives zero anyway.
    m = ScaleDown(m, scale <= -kScaleLimit ? kScaleLimit : static_cast<int>(-scale));
  }
  overflowed = overflowed || IsInfinite(m);
  if (overflowed) return false;
  *value = negative ? -m : m;
  return true;
}

}  // namespace

bool StoreAsDouble(long double value, double* stored) {
  double result = static_cast<double>(value);
  if (result > DBL_MAX || result < -DBL_MAX) return false;
  *stored = result;
  return true;
}

bool RoundReal(long double value, int64_t* rounded) {
  long double integral = RoundToIntegral(value);
  // Tested after rounding, since 2^63 - 0.5 becomes 2^63 under round-to-nearest and no longer
  // fits. The negated form also refuses NaN.
  if (!(integral >= -kTwoTo63 && integral < kTwoTo63)) return false;
  *rounded = static_cast<int64_t>(integral);
  return true;
}

size_t FormatInteger(int32_t value, char* out) {
  char digits[10];
  size_t count = 0;
  // Unsigned negation keeps INT32_MIN defined: it gives 2147483648, whose ten digits fill the
  // array.
  uint32_t magnitude = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
  do {
    digits[count++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  size_t length = 0;
  if (value < 0) out[length++] = '-';
  while (count > 0) out[length++] = digits[--count];
  return length;
}

size_t FormatReal(double value, int width, int decimals, char* out) {
  if (decimals < 0) decimals = 0;
  if (decimals > kFormatRealMaxDecimals) decimals = kFormatRealMaxDecimals;
  // With the width capped here, the padding cannot carry the text past kFormatRealCapacity bytes
  // of out.
  if (width > static_cast<int>(kFormatRealCapacity)) width = static_cast<int>(kFormatRealCapacity);
  char text[kFormatRealCapacity];
  size_t length = 0;
  // Taken from the sign bit, so negative zero and negatives that round to zero keep their '-'.
  if (__builtin_signbit(value)) text[length++] = '-';
  long double a = value < 0 ? -static_cast<long double>(value) : static_cast<long double>(value);

  if (!(a <= LDBL_MAX)) {  // no result of the drivers is infinite or NaN
    const char* word = a != a ? "Nan" : "Inf";
    std::memcpy(text + length, word, 3);
    length += 3;
  } else {
    // Decimal exponent E and scaled value m, 1 <= m < 16 for a >= 10.
    int e = 0;
    long double m = a;
    if (a >= 10.0L) {
      for (;;) {
        // 19728/65536 lies just below log10(2), so 10^k never exceeds m and m stays at least 1.
        // For 1234.5 the binary exponent 10 gives k = 3 and m = 1.2345; exponents up to 3 give 0
        // and end the loop.
        int k = BinaryExponent(m) * 19728 / 65536;
        if (k == 0) break;
        e += k;
        m = ScaleDown(m, k);
      }
    }
    // Index of the last digit wanted. Slot 0 is the lead, 1 to e + 1 the integer part, and the
    // fraction follows: 1234.5 with two decimals has e = 3 and places = 6.
    int places = e + 1 + decimals;

    // 19 digits: a lead digit for m >= 10 (or a carry), then 18 more.
    long double scaled = m * kSmallPowers[17];
    uint64_t x = static_cast<uint64_t>(RoundToIntegral(scaled));
    char digits[kFormatRealCapacity];
    constexpr uint64_t kTenTo18 = 1000000000000000000ULL;
    digits[0] = '0';
    // As m < 16, x stays below 1.6 x 10^18, so the lead is 0 or 1 and one subtraction is enough.
    if (x >= kTenTo18) {
      digits[0] = '1';
      x -= kTenTo18;
    }
    for (int i = 18; i >= 1; --i) {
      digits[i] = static_cast<char>('0' + x % 10);
      x /= 10;
    }
    // Only 18 digits follow the lead, so places beyond them become zeros and nothing is left to
    // round.
    if (places >= 18) {
      for (int i = 19; i <= places; ++i) digits[i] = '0';
    } else if (digits[places + 1] >= '5') {
      // Half up on the digits, carrying to the left; it stops at the lead digit.
      for (int i = places; i >= 0; --i) {
        if (digits[i] != '9') {
          ++digits[i];
          break;
        }
        digits[i] = '0';
      }
    }
    // The lead is printed only when it is 1. With one decimal, 9.96875 holds 0, 9, 9, 6; the 6
    // carries through both nines and the text is 10.0. A value below one still prints the 0 in
    // slot 1.
    int first = digits[0] == '1' ? 0 : 1;
    for (int i = first; i <= e + 1; ++i) text[length++] = digits[i];
    if (decimals > 0) {
      text[length++] = '.';
      for (int i = e + 2; i <= places; ++i) text[length++] = digits[i];
    }
  }

  // The text is right-aligned; a width that is too small or negative adds no blanks and cuts
  // nothing.
  size_t padding = width > 0 && static_cast<size_t>(width) > length ? static_cast<size_t>(width) - length : 0;
  std::memset(out, ' ', padding);
  std::memcpy(out + padding, text, length);
  return padding + length;
}

}  // namespace kdr
