// Number conventions at the command-line boundary: which argument texts are numbers
// and what they stand for, how reals become integers, and the exact result texts.
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <string>

#include "number/numeric.h"
#include "unit/big_integer.h"

namespace {

using kdrtest::BigInteger;

struct Parsed {
  bool ok;
  long double value;
};

Parsed Parse(const std::string& text, char mark) {
  long double value = 12345.0L;  // any leftover shows up in a failure message
  const bool ok = kdr::ParseReal(text.c_str(), mark, &value);
  return {ok, value};
}

// head, then `count` times `digit`, then tail.
std::string Digits(const char* head, size_t count, const char* tail, char digit = '0') {
  return std::string(head).append(count, digit).append(tail);
}

struct NumberCase {
  const char* text;
  char mark;
  long double value;
};

TEST(ParseReal, AcceptsNumbersWithTheDecimalMarkOfTheLocale) {
  const NumberCase cases[] = {
      {"2.5", '.', 2.5L},        {"+2.5", '.', 2.5L},      {"  2.5  ", '.', 2.5L},
      {"5.", '.', 5.0L},         {".5", '.', 0.5L},        {"1.5e3", '.', 1500.0L},
      {".", '.', 0.0L},          {"-.", '.', -0.0L},       {"-12.5e-1", '.', -1.25L},
      {"1E", '.', 1.0L},         {"1e+", '.', 1.0L},       {"1e-", '.', 1.0L},
      {"0", '.', 0.0L},          {"-0", '.', -0.0L},       {"+0", '.', 0.0L},
      {"-0.0e5", '.', -0.0L},    {"007", '.', 7.0L},       {"2.5E+2", '.', 250.0L},
      {"25e-1", '.', 2.5L},      {"1e0003", '.', 1000.0L}, {".e5", '.', 0.0L},
      {"-.E", '.', -0.0L},       {"   -3", '.', -3.0L},    {"1 ", '.', 1.0L},
      {"   .", '.', 0.0L},       {"0.0625", '.', 0.0625L}, {"4294967297", '.', 4294967297.0L},
      {"123456789012345678", '.', 123456789012345678.0L},
      {"18446744073709551615", '.', 18446744073709551615.0L},  // 2^64 - 1: 64 bits, exact
      // 2^64 + 1 lies half-way between two extended values; the even one is 2^64.
      {"18446744073709551617", '.', 18446744073709551616.0L},
      {"2,5", ',', 2.5L},        {",", ',', 0.0L},         {"-,", ',', -0.0L},
      {"1,5e3", ',', 1500.0L},   {"1,000", ',', 1.0L},     {" +7,25 ", ',', 7.25L},
  };
  for (const NumberCase& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\" with mark '" + c.mark + "'");
    const Parsed p = Parse(c.text, c.mark);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.value, c.value);
    EXPECT_EQ(std::signbit(p.value), std::signbit(c.value)) << "sign of zero";
  }
}

TEST(ParseReal, RefusesWhatIsNotANumber) {
  const struct {
    const char* text;
    char mark;
  } cases[] = {
      {"", '.'},      {" ", '.'},       {"   ", '.'},     {"+", '.'},       {"-", '.'},
      {"- 5", '.'},   {"+ 5", '.'},     {"++1", '.'},     {"+-1", '.'},     {"--1", '.'},
      {"1.2.3", '.'}, {"1 e5", '.'},    {"1e 5", '.'},    {"1 5", '.'},     {"\t1", '.'},
      {"1\t", '.'},   {"\t", '.'},      {"1\n", '.'},     {"\v1", '.'},     {"1\r", '.'},
      {"E5", '.'},    {"e5", '.'},      {"E", '.'},       {"0x10", '.'},    {"INF", '.'},
      {"inf", '.'},   {"NAN", '.'},     {"nan", '.'},     {"Infinity", '.'}, {"1,000", '.'},
      {"2,5", '.'},   {"1e5.", '.'},    {"1e+-5", '.'},   {"1e--5", '.'},   {"1ee5", '.'},
      {"1.5.", '.'},  {"..", '.'},      {"-.-", '.'},     {"1-", '.'},      {"1+", '.'},
      {"5e-x", '.'},  {"\xA0" "1", '.'}, {"1_000", '.'},  {"1e5 5", '.'},   {"1 .", '.'},
      {"2.5", ','},   {".5", ','},      {"1.0", ','},     {"1,2,3", ','},   {"2, 5", ','},
      {",,", ','},
  };
  for (const auto& c : cases) {
    const Parsed p = Parse(c.text, c.mark);
    EXPECT_FALSE(p.ok) << "\"" << c.text << "\" with mark '" << c.mark << "' read as " << p.value;
  }
}

// The exponent is read up to the digit that brings it to 500 or more; the value must
// stay inside the extended range while it is computed, and inside the double range
// when it is stored.
TEST(ParseReal, ExponentLimits) {
  const struct {
    const char* text;
    bool number;
    bool stores;
  } cases[] = {
      {"1E5000", false, false},   // fourth exponent digit left unread
      {"1e05000", false, false},  // a leading zero counts as a digit read
      {"1E-5000", false, false},
      {"1E4999", false, false},   // read whole, but beyond the extended range
      {"1E4933", false, false},
      {"9E4932", false, false},
      {"1.19E4932", false, false},
      {"1.18E4932", true, false},
      {"1E4932", true, false},
      {"1E500", true, false},
      {"1E499", true, false},
      {"1E0500", true, false},
      {"1E309", true, false},
      {"-1E309", true, false},
      {"1E308", true, true},
      {"1E-400", true, true},
      {"1E-4999", true, true},    // underflow is no failure
      {"0E4999", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Parsed p = Parse(c.text, '.');
    ASSERT_EQ(p.ok, c.number);
    if (!p.ok) continue;
    double stored = 0;
    EXPECT_EQ(kdr::StoreAsDouble(p.value, &stored), c.stores) << "stored as " << stored;
  }
  EXPECT_EQ(Parse("1E0500", '.').value, Parse("1E500", '.').value);
}

TEST(ParseReal, ValuesAtTheEdgesOfTheRanges) {
  double stored = 1;
  ASSERT_TRUE(kdr::StoreAsDouble(Parse("1E-400", '.').value, &stored));
  EXPECT_EQ(stored, 0.0);
  EXPECT_FALSE(std::signbit(stored));
  ASSERT_TRUE(kdr::StoreAsDouble(Parse("-1E-400", '.').value, &stored));
  EXPECT_EQ(stored, 0.0);
  EXPECT_TRUE(std::signbit(stored));
  EXPECT_EQ(Parse("1E-4999", '.').value, 0.0L);
  EXPECT_EQ(Parse("0E4999", '.').value, 0.0L);

  ASSERT_TRUE(kdr::StoreAsDouble(Parse("1E308", '.').value, &stored));
  EXPECT_TRUE(kdrtest::IsNearest(kdrtest::Decompose(stored), 53, BigInteger::PowerOfTen(308)))
      << "1E308 is not stored as the double nearest to 10^308";

  const Parsed max = Parse("1.18E4932", '.');
  EXPECT_TRUE(std::isfinite(max.value));
  EXPECT_GT(max.value, 1.17e4932L);
}

TEST(ParseReal, LongDigitStrings) {
  // 10^4932 is below the largest extended value, 10^4933 above it.
  EXPECT_TRUE(Parse(Digits("1", 4932, ""), '.').ok);
  EXPECT_FALSE(Parse(Digits("1", 4933, ""), '.').ok);
  EXPECT_FALSE(Parse(std::string(6000, '9'), '.').ok);
  // 6000 fraction digits scale down by 10^6000: zero, not a failure.
  const Parsed tiny = Parse("0." + std::string(5999, '0') + "1", '.');
  EXPECT_TRUE(tiny.ok);
  EXPECT_EQ(tiny.value, 0.0L);
  // 3000 fraction digits make M = 10^3000 on the way, inside the extended range;
  // the roundings of that long computation leave the value only near 1.
  const Parsed one = Parse("1." + std::string(3000, '0'), '.');
  EXPECT_TRUE(one.ok);
  EXPECT_NEAR(static_cast<double>(one.value), 1.0, 1e-15);
}

// M overflows while its digits are read: the text is no number, whatever the fraction
// digits or the exponent would do to it afterwards. M inside the range and only the
// scaling going past it: beyond the top no number either, below the bottom a denormal
// or zero. The extended range ends just above 1.1897e4932; 10^-4950 is still a
// denormal, 10^-4951 rounds to zero; a scaling down by 10^5120 or more gives zero.
TEST(ParseReal, AnOverflowOfTheDigitsIsNeverScaledBack) {
  enum Verdict { kNoNumber, kZero, kPositive };
  const struct {
    std::string text;
    Verdict verdict;
  } cases[] = {
      // The digits overflow; the scaling would bring the value back.
      {Digits("1.", 5200, ""), kNoNumber},  // down by 10^5200: zero
      {Digits("-1.", 5200, ""), kNoNumber},
      {Digits("1", 4932, ".0"), kNoNumber},  // one fraction digit too many
      {Digits("1", 4933, "e-1"), kNoNumber},  // back to 10^4932
      {Digits("1", 4933, "e-4999"), kNoNumber},
      {Digits("2", 4932, "e-4999"), kNoNumber},
      {Digits("", 4933, ".1e-4999", '9'), kNoNumber},
      // Exactly at the top: the digits alone reach up to, not past, the largest value.
      {Digits("1", 4932, ""), kPositive},
      {Digits("1", 4932, "."), kPositive},  // the mark adds no digit
      {Digits("1", 4932, "e-0"), kPositive},
      {Digits("1189", 4929, ""), kPositive},
      {Digits("119", 4930, ""), kNoNumber},
      // Leading zeros keep M at zero however many there are.
      {Digits("", 6000, "1"), kPositive},
      {Digits("", 6000, ".") + Digits("", 6000, "1e4999"), kPositive},
      // M in range, the scaling up goes past the top.
      {"10E4932", kNoNumber},
      {"0.1E4933", kPositive},
      {"0.118E4933", kPositive},
      {"0.119E4933", kNoNumber},
      {Digits("1", 4932, "e1"), kNoNumber},
      // M in range, the scaling down goes past the bottom: no failure.
      {"1E-4950", kPositive},
      {"1E-4951", kZero},
      {"-1E-4951", kZero},
      {Digits("1", 4800, ".") + Digits("", 120, "e-4999"), kPositive},  // 10^-5119
      {Digits("1", 4800, ".") + Digits("", 121, "e-4999"), kZero},  // 10^-5120
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.text.substr(0, 24) << "... (" << c.text.size() << " bytes)");
    const Parsed p = Parse(c.text, '.');
    if (c.verdict == kNoNumber) {
      EXPECT_FALSE(p.ok) << "read as " << p.value;
      continue;
    }
    ASSERT_TRUE(p.ok);
    EXPECT_TRUE(std::isfinite(p.value));
    if (c.verdict == kZero) {
      EXPECT_EQ(p.value, 0.0L);
      EXPECT_EQ(std::signbit(p.value), c.text[0] == '-') << "sign of zero";
    } else {
      EXPECT_GT(p.value, 0.0L);
    }
  }
}

TEST(ParseReal, StoresOnePointZeroZeroZeroOneThreeFiveJustBelowIt) {
  double stored = 0;
  ASSERT_TRUE(kdr::StoreAsDouble(Parse("1.000135", '.').value, &stored));
  // stored = m * 2^-52 with m < 1.000135 * 2^52 < m + 1, judged on integers.
  const kdrtest::BinaryValue v = kdrtest::Decompose(stored);
  ASSERT_EQ(v.exponent, -52);
  const BigInteger target = BigInteger(1000135).Shifted(52);
  EXPECT_TRUE(BigInteger(v.significand).Times(1000000) < target);
  EXPECT_TRUE(target < BigInteger(v.significand + 1).Times(1000000));
}

uint16_t ControlWord() {
  uint16_t cw;
  __asm__ volatile("fnstcw %0" : "=m"(cw));
  return cw;
}

uint16_t StatusWord() {
  uint16_t sw;
  __asm__ volatile("fnstsw %0" : "=m"(sw));
  return sw;
}

uint32_t Mxcsr() {
  uint32_t csr;
  __asm__ volatile("stmxcsr %0" : "=m"(csr));
  return csr;
}

TEST(ParseReal, LeavesTheArithmeticModeAsItFoundItWithNoFlagPending) {
  kdr::SetArithmeticMode();
  const uint16_t cw = ControlWord();
  const uint32_t csr = Mxcsr();
  for (const char* text : {"1E4933", "1E4932", "1E-4999", "1" "9999999999999999999999", "x"}) {
    SCOPED_TRACE(text);
    Parse(text, '.');
    EXPECT_EQ(ControlWord(), cw);
    EXPECT_EQ(Mxcsr() & ~0x3Fu, csr & ~0x3Fu) << "SSE control bits";
    EXPECT_EQ(StatusWord() & 0x3F, 0) << "x87 exception flags left pending";
  }
}

TEST(StoreAsDouble, RoundsLikeAStoreToDoubleAndFailsOnlyBeyondTheRange) {
  double stored = 0;
  // Up to half a unit above the largest double the value still rounds to it.
  const long double max = DBL_MAX;
  ASSERT_TRUE(kdr::StoreAsDouble(max, &stored));
  EXPECT_EQ(stored, DBL_MAX);
  ASSERT_TRUE(kdr::StoreAsDouble(max + ldexpl(1.0L, 969), &stored));
  EXPECT_EQ(stored, DBL_MAX);
  ASSERT_TRUE(kdr::StoreAsDouble(-(max + ldexpl(1.0L, 969)), &stored));
  EXPECT_EQ(stored, -DBL_MAX);
  // Exactly half a unit above: the tie goes to the even neighbour, 2^1024.
  EXPECT_FALSE(kdr::StoreAsDouble(max + ldexpl(1.0L, 970), &stored));
  EXPECT_FALSE(kdr::StoreAsDouble(-(max + ldexpl(1.0L, 970)), &stored));
  EXPECT_FALSE(kdr::StoreAsDouble(1e309L, &stored));
  // Below the normal range: a denormal or zero, no failure.
  ASSERT_TRUE(kdr::StoreAsDouble(ldexpl(1.0L, -1074), &stored));
  EXPECT_EQ(stored, ldexp(1.0, -1074));
  ASSERT_TRUE(kdr::StoreAsDouble(ldexpl(1.0L, -1076), &stored));
  EXPECT_EQ(stored, 0.0);
  // Rounded to nearest, ties to even: 1 + 2^-53 is half-way between 1 and 1 + 2^-52.
  ASSERT_TRUE(kdr::StoreAsDouble(1.0L + ldexpl(1.0L, -53), &stored));
  EXPECT_EQ(stored, 1.0);
  ASSERT_TRUE(kdr::StoreAsDouble(1.0L + ldexpl(3.0L, -53), &stored));
  EXPECT_EQ(stored, 1.0 + ldexp(1.0, -51));
}

TEST(RoundReal, RoundsToNearestWithTiesToEven) {
  const struct {
    long double value;
    int64_t rounded;
  } cases[] = {
      {0.5L, 0},
      {1.5L, 2},
      {2.5L, 2},
      {3.5L, 4},
      {-0.5L, 0},
      {-1.5L, -2},
      {-2.5L, -2},
      {6.5L, 6},
      {7.5L, 8},
      {0.5L - ldexpl(1.0L, -64), 0},
      {2.5L + ldexpl(1.0L, -62), 3},
      {-0.0L, 0},
      {1e-400L, 0},
      {4294967297.0L, 4294967297},
      {4294967300.5L, 4294967300},
      {1e18L, 1000000000000000000},
      {9.2e18, 9200000000000000000},
      {9223372036854775806.5L, 9223372036854775806},
      {9223372036854775807.0L, INT64_MAX},
      {-9223372036854775808.0L, INT64_MIN},
      {-9223372036854775807.5L, INT64_MIN},
  };
  for (const auto& c : cases) {
    int64_t rounded = 12345;
    ASSERT_TRUE(kdr::RoundReal(c.value, &rounded)) << static_cast<double>(c.value);
    EXPECT_EQ(rounded, c.rounded) << static_cast<double>(c.value);
  }
}

// Outside the signed 64-bit range the rounding is refused and nothing is stored;
// the caller ends the run with the invalid operation (the black-box tests show it).
TEST(RoundReal, RefusesValuesOutsideTheSigned64BitRange) {
  const long double out_of_range[] = {
      1e19L, -1e19L, 9223372036854775808.0L, 9223372036854775807.5L,
      -9223372036854775809.0L, 1e300L,
  };
  for (long double v : out_of_range) {
    int64_t rounded = 12345;
    EXPECT_FALSE(kdr::RoundReal(v, &rounded)) << static_cast<double>(v);
    EXPECT_EQ(rounded, 12345) << static_cast<double>(v);
  }
}

TEST(FormatInteger, DecimalWithoutPaddingOrPlusSign) {
  const struct {
    int32_t value;
    const char* text;
  } cases[] = {
      {0, "0"},         {1, "1"},           {-1, "-1"},
      {9, "9"},         {10, "10"},         {-10, "-10"},
      {255, "255"},     {-777, "-777"},     {1000000000, "1000000000"},
      {-1000000000, "-1000000000"},         {1234567890, "1234567890"},
      {INT32_MAX, "2147483647"},            {INT32_MIN, "-2147483648"},
  };
  for (const auto& c : cases) {
    char out[kdr::kFormatIntegerCapacity];
    memset(out, '#', sizeof out);
    const size_t n = kdr::FormatInteger(c.value, out);
    EXPECT_EQ(std::string(out, n), c.text);
  }
}

std::string Real(double value, int width, int decimals) {
  char out[kdr::kFormatRealCapacity];
  const size_t n = kdr::FormatReal(value, width, decimals, out);
  return std::string(out, n);
}

TEST(FormatReal, TextsOfTheRealsTheDriversAnswer) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0.0, "   0.00000"},
      {0.009647058823529411, "   0.00965"},
      {1.2348235294117647, "   1.23482"},
      {2.46, "   2.46000"},
      {-7.495764705882353, "  -7.49576"},
      {-777.0, "-777.00000"},
      {9.0, "   9.00000"},
      {-0.0, "  -0.00000"},
      {9.999999999999998, "  10.00000"},  // the carry reaches the lead digit
      {0.000004, "   0.00000"},
      {0.000005, "   0.00001"},
      // The double just below 1.000135 rounds up on its 18 significant digits.
      {ldexp(4504207613320191.0, -52), "   1.00014"},
  };
  for (const auto& c : cases) EXPECT_EQ(Real(c.value, 10, 5), c.text) << c.value;
}

TEST(FormatReal, CornersOfTheDigitAlgorithm) {
  const struct {
    double value;
    int width, decimals;
    const char* text;
  } cases[] = {
      {10.0, 10, 5, "  10.00000"},           // scaled value exactly 10^18: lead digit 1
      {15.5, 10, 5, "  15.50000"},           // 10 <= m < 16 keeps exponent 0
      {16.0, 10, 5, "  16.00000"},           // first value scaled down once
      {99.9999999999, 10, 5, " 100.00000"},  // carry to the lead digit after scaling
      {-9.999999999999998, 10, 5, " -10.00000"},
      {-0.000004, 10, 5, "  -0.00000"},      // negative, zero at five decimals
      {1e-300, 10, 5, "   0.00000"},
      {-ldexp(1.0, -1074), 10, 5, "  -0.00000"},
      {12345.5, 10, 5, "12345.50000"},       // longer than the width: nothing cut
      {123456789012.5, 10, 5, "123456789012.50000"},
      {1234567890123.0, 10, 5, "1234567890123.00000"},  // exactly 18 digit places
      // 2^70 = 1180591620717411303424: 18 significant digits, then zeros.
      {ldexp(1.0, 70), 10, 5, "1180591620717411300000.00000"},
      {0.1, 0, 20, "0.10000000000000001000"},
      {2.46, 20, 5, "             2.46000"},
      // The last digit is rounded half up on the digits taken, not to even.
      {2.5, 0, 0, "3"},
      {3.5, 0, 0, "4"},
      {0.5, 0, 0, "1"},
      {-2.5, 1, 0, "-3"},
      {1.0, 3, 0, "  1"},
      {0.125, 0, 2, "0.13"},
      {0.375, 5, 2, " 0.38"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Real(c.value, c.width, c.decimals), c.text)
        << c.value << " width " << c.width << " decimals " << c.decimals;
  }
}

}  // namespace
