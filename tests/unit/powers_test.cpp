// The power-of-ten tables and the scaling built on them, judged against exact
// integer powers of ten.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>

#include "number/numeric.h"
#include "unit/big_integer.h"

namespace {

using kdrtest::BigInteger;
using kdrtest::Decompose;

void ExpectNearest(long double entry, int power, const char* table, int index) {
  ASSERT_EQ(std::fpclassify(entry), FP_NORMAL) << table << "[" << index << "]";
  EXPECT_TRUE(kdrtest::IsNearest(Decompose(entry), 64, BigInteger::PowerOfTen(power)))
      << table << "[" << index << "] is not the extended value nearest to 10^" << power;
}

TEST(PowerTables, EveryEntryIsTheExtendedValueNearestToItsPowerOfTen) {
  for (int i = 0; i < 32; ++i) ExpectNearest(kdr::kSmallPowers[i], i, "kSmallPowers", i);
  for (int j = 0; j < 16; ++j) ExpectNearest(kdr::kMediumPowers[j], 32 * j, "kMediumPowers", j);
  for (int j = 0; j < 10; ++j) ExpectNearest(kdr::kLargePowers[j], 512 * j, "kLargePowers", j);
}

// The exact judge itself: the neighbours of a correct entry are refused, and a value
// a power of ten off is far outside a few units in the last place.
TEST(PowerTables, TheJudgeRefusesTheNeighboursOfEachEntry) {
  for (int j = 1; j < 10; ++j) {
    const BigInteger p = BigInteger::PowerOfTen(512 * j);
    const long double entry = kdr::kLargePowers[j];
    EXPECT_FALSE(kdrtest::IsNearest(Decompose(nextafterl(entry, 0.0L)), 64, p)) << j;
    EXPECT_FALSE(kdrtest::IsNearest(Decompose(nextafterl(entry, HUGE_VALL)), 64, p)) << j;
    EXPECT_FALSE(kdrtest::WithinUlps(Decompose(entry), BigInteger::PowerOfTen(512 * j + 1), 3));
  }
  EXPECT_FALSE(kdrtest::IsNearest(Decompose(1.0L + ldexpl(1.0L, -63)), 64, BigInteger(1)));
  EXPECT_FALSE(kdrtest::IsNearest(Decompose(1.0L - ldexpl(1.0L, -64)), 64, BigInteger(1)));
  EXPECT_TRUE(kdrtest::IsNearest(Decompose(1.0L), 64, BigInteger(1)));
}

TEST(PowerTables, SmallPowersUpToTenToThe27AreExact) {
  for (int i = 0; i <= 27; ++i) {
    const kdrtest::Placement p =
        kdrtest::Place(Decompose(kdr::kSmallPowers[i]), BigInteger::PowerOfTen(i));
    EXPECT_TRUE(p.value_scaled == p.target_scaled) << "10^" << i;
  }
}

// Each scaling multiplies by up to three rounded table entries with a rounding per
// product; anything beyond a few units in the last place means a wrong factor.
TEST(Scaling, UpByEveryPowerInTheExtendedRangeStaysWithinThreeUlps) {
  BigInteger power(1);
  for (int n = 1; n <= 4931; ++n) {
    power.MultiplyBy(10);
    const long double v = kdr::ScaleUp(1.0L, n);
    ASSERT_EQ(std::fpclassify(v), FP_NORMAL) << "ScaleUp(1, " << n << ")";
    ASSERT_TRUE(kdrtest::WithinUlps(Decompose(v), power, 3)) << "ScaleUp(1, " << n << ")";
  }
}

TEST(Scaling, DownByEveryPowerInTheNormalRangeStaysWithinThreeUlps) {
  BigInteger power(1);
  for (int n = 1; n <= 4931; ++n) {
    power.MultiplyBy(10);
    const long double v = kdr::ScaleDown(1.0L, n);
    ASSERT_EQ(std::fpclassify(v), FP_NORMAL) << "ScaleDown(1, " << n << ")";
    ASSERT_TRUE(kdrtest::TimesPowerOfTenIsOne(Decompose(v), power, 3))
        << "ScaleDown(1, " << n << ")";
  }
}

TEST(Scaling, ScalesTheValueItIsGiven) {
  EXPECT_EQ(kdr::ScaleUp(3.0L, 2), 300.0L);
  EXPECT_EQ(kdr::ScaleDown(-125.0L, 3), -0.125L);
}

TEST(Scaling, DownByTenToThe5120OrMoreGivesZeroWhateverTheValue) {
  // LDBL_MAX / 10^5120 would still be about 1.2e-188, well inside the range.
  EXPECT_EQ(kdr::ScaleDown(LDBL_MAX, 5120), 0.0L);
  EXPECT_EQ(kdr::ScaleDown(LDBL_MAX, 6000), 0.0L);
  EXPECT_EQ(kdr::ScaleDown(1.0L, 5120), 0.0L);
}

}  // namespace
