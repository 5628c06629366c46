// Error-free transformations of double arithmetic and a sum held as an
// unevaluated pair of doubles (hi + lo), for sums of products that must be
// right to the last bit of their own size even when the terms are many
// orders of magnitude larger than the sum.
//
// Written for a build that contracts nothing into fused multiply-adds: the
// product's error comes from splitting both factors into halves of 26 bits,
// so every partial product is exact in double.
#pragma once
#include <cmath>

namespace twofold {

// s + e == a + b exactly, s the rounded sum.
inline void twoSum(double a, double b, double& s, double& e) {
  s = a + b;
  const double bb = s - a;
  e = (a - (s - bb)) + (b - bb);
}

// hi + lo == a exactly, each of at most 26 significant bits. Meant for
// |a| below about 1e300 (the splitting constant times a must not overflow).
inline void split(double a, double& hi, double& lo) {
  const double c = 134217729.0 * a;  // 2^27 + 1
  hi = c - (c - a);
  lo = a - hi;
}

// p + e == a * b exactly (barring overflow and underflow), p the rounded
// product.
inline void twoProduct(double a, double b, double& p, double& e) {
  p = a * b;
  double ah, al, bh, bl;
  split(a, ah, al);
  split(b, bh, bl);
  e = al * bl - (((p - ah * bh) - al * bh) - ah * bl);
}

// A running sum of terms and products: the rounded sum in hi, the sum of
// every rounding error in lo. The result's error is of the order of one
// rounding of the result plus n^2 times the square of the unit roundoff
// times the sum of the terms' magnitudes.
struct Sum {
  double hi = 0, lo = 0;

  void add(double a) {
    double s, e;
    twoSum(hi, a, s, e);
    hi = s;
    lo += e;
  }

  void addProduct(double a, double b) {
    double p, pe, s, e;
    twoProduct(a, b, p, pe);
    twoSum(hi, p, s, e);
    hi = s;
    lo += e + pe;
  }

  double value() const { return hi + lo; }
};

// Whether a product of a and b can be split without overflow.
inline bool splittable(double a) { return std::fabs(a) < 1e300; }

}  // namespace twofold
