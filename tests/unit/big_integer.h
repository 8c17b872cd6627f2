// Exact non-negative integers of any size, enough to judge binary floating-point
// values against exact powers of ten without trusting any floating-point code.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace kdrtest {

class BigInteger {
 public:
  explicit BigInteger(uint64_t value = 0) {
    while (value != 0) {
      limbs_.push_back(static_cast<uint32_t>(value));
      value >>= 32;
    }
  }

  static BigInteger PowerOfTen(int n) {
    BigInteger p(1);
    for (int i = 0; i < n; ++i) p.MultiplyBy(10);
    return p;
  }

  void MultiplyBy(uint32_t factor) {
    uint64_t carry = 0;
    for (uint32_t& limb : limbs_) {
      uint64_t product = static_cast<uint64_t>(limb) * factor + carry;
      limb = static_cast<uint32_t>(product);
      carry = product >> 32;
    }
    if (carry != 0) limbs_.push_back(static_cast<uint32_t>(carry));
    Trim();
  }

  BigInteger Times(uint64_t factor) const {
    BigInteger low = *this, high = *this;
    low.MultiplyBy(static_cast<uint32_t>(factor));
    high.MultiplyBy(static_cast<uint32_t>(factor >> 32));
    high.ShiftLeft(32);
    return low.Plus(high);
  }

  void ShiftLeft(int bits) {
    if (limbs_.empty() || bits == 0) return;
    const int whole = bits / 32, part = bits % 32;
    std::vector<uint32_t> shifted(static_cast<size_t>(whole), 0);
    uint32_t carry = 0;
    for (uint32_t limb : limbs_) {
      shifted.push_back(part == 0 ? limb : (limb << part) | carry);
      carry = part == 0 ? 0 : limb >> (32 - part);
    }
    if (carry != 0) shifted.push_back(carry);
    limbs_ = shifted;
  }

  BigInteger Shifted(int bits) const {
    BigInteger copy = *this;
    copy.ShiftLeft(bits);
    return copy;
  }

  BigInteger Plus(const BigInteger& other) const {
    BigInteger sum;
    uint64_t carry = 0;
    for (size_t i = 0; i < limbs_.size() || i < other.limbs_.size(); ++i) {
      uint64_t s = carry + Limb(i) + other.Limb(i);
      sum.limbs_.push_back(static_cast<uint32_t>(s));
      carry = s >> 32;
    }
    if (carry != 0) sum.limbs_.push_back(static_cast<uint32_t>(carry));
    sum.Trim();
    return sum;
  }

  // |this - other|
  BigInteger Distance(const BigInteger& other) const {
    const BigInteger& big = Compare(other) >= 0 ? *this : other;
    const BigInteger& small = Compare(other) >= 0 ? other : *this;
    BigInteger d;
    int64_t borrow = 0;
    for (size_t i = 0; i < big.limbs_.size(); ++i) {
      int64_t v = static_cast<int64_t>(big.Limb(i)) - small.Limb(i) - borrow;
      borrow = v < 0;
      if (v < 0) v += int64_t{1} << 32;
      d.limbs_.push_back(static_cast<uint32_t>(v));
    }
    d.Trim();
    return d;
  }

  int Compare(const BigInteger& other) const {
    if (limbs_.size() != other.limbs_.size()) return limbs_.size() < other.limbs_.size() ? -1 : 1;
    for (size_t i = limbs_.size(); i-- > 0;)
      if (limbs_[i] != other.limbs_[i]) return limbs_[i] < other.limbs_[i] ? -1 : 1;
    return 0;
  }

  bool operator<(const BigInteger& o) const { return Compare(o) < 0; }
  bool operator<=(const BigInteger& o) const { return Compare(o) <= 0; }
  bool operator==(const BigInteger& o) const { return Compare(o) == 0; }

 private:
  uint64_t Limb(size_t i) const { return i < limbs_.size() ? limbs_[i] : 0; }
  void Trim() {
    while (!limbs_.empty() && limbs_.back() == 0) limbs_.pop_back();
  }

  std::vector<uint32_t> limbs_;  // least significant first
};

// A finite positive binary value as significand * 2^exponent, the significand
// holding exactly `bits` bits with its top bit set.
struct BinaryValue {
  uint64_t significand;
  int exponent;
};

// A value and an exact positive integer P, both scaled by 2^shift to integers.
struct Placement {
  int shift;
  BigInteger value_scaled;   // value * 2^shift
  BigInteger target_scaled;  // P * 2^shift
  BigInteger ulp_scaled;     // 2^(exponent + shift)
};

inline Placement Place(const BinaryValue& v, const BigInteger& target) {
  Placement p;
  p.shift = (v.exponent < 0 ? -v.exponent : 0) + 2;
  p.value_scaled = BigInteger(v.significand).Shifted(v.exponent + p.shift);
  p.target_scaled = target.Shifted(p.shift);
  p.ulp_scaled = BigInteger(1).Shifted(v.exponent + p.shift);
  return p;
}

// True when no other value of the same precision lies nearer to `target` (an exact
// tie counts when the significand is even, as rounding to nearest gives).
inline bool IsNearest(const BinaryValue& v, int bits, const BigInteger& target) {
  const Placement p = Place(v, target);
  const BigInteger twice_distance = p.value_scaled.Distance(p.target_scaled).Shifted(1);
  // Just above a power of two the neighbour on the lower side is half as far.
  const bool lowest = v.significand == uint64_t{1} << (bits - 1);
  const bool above = p.target_scaled < p.value_scaled;
  const BigInteger gap =
      above && lowest ? BigInteger(1).Shifted(v.exponent + p.shift - 1) : p.ulp_scaled;
  const int c = twice_distance.Compare(gap);
  return c < 0 || (c == 0 && v.significand % 2 == 0);
}

// True when |value - target| <= units * ulp(value).
inline bool WithinUlps(const BinaryValue& v, const BigInteger& target, uint32_t units) {
  const Placement p = Place(v, target);
  BigInteger limit = p.ulp_scaled;
  limit.MultiplyBy(units);
  return p.value_scaled.Distance(p.target_scaled) <= limit;
}

// True when value * 10^n lies within units * 2^-63 (relative) of 1, for a value
// below 1 (negative exponent).
inline bool TimesPowerOfTenIsOne(const BinaryValue& v, const BigInteger& ten_to_n,
                                 uint32_t units) {
  const BigInteger product = ten_to_n.Times(v.significand);  // value * 10^n * 2^-exponent
  BigInteger one = BigInteger(1).Shifted(-v.exponent);
  const BigInteger distance = product.Distance(one).Shifted(63);
  one.MultiplyBy(units);
  return distance <= one;
}

inline BinaryValue Decompose(long double x) {
  int k;
  const long double f = frexpl(x, &k);
  return {static_cast<uint64_t>(ldexpl(f, 64)), k - 64};
}

inline BinaryValue Decompose(double x) {
  int k;
  const double f = frexp(x, &k);
  return {static_cast<uint64_t>(ldexp(f, 53)), k - 53};
}

}  // namespace kdrtest
