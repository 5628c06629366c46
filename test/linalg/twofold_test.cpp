// The error-free transformations and the double-double sum: the exact
// errors of sums and products whose exact values are known, and sums of
// products whose terms cancel far below their size.
#include <gtest/gtest.h>

#include <cmath>

#include "tarvelix/linalg/twofold.h"
#include "tarvelix/linalg/rowqr.h"

namespace {

TEST(Twofold, SumAndProductErrorsAreExact) {
  const double u = std::ldexp(1.0, -30);
  const struct {
    double a, b, sum, prod, prodErr;
  } cases[] = {
      // (1 + 2^-30)^2 = 1 + 2^-29 + 2^-60: the last term is the error.
      {1 + u, 1 + u, 2 + 2 * u, 1 + 2 * u, std::ldexp(1.0, -60)},
      // 0.1 in double is 0.1 + 2^-54 / 10: times 10 the excess is 2^-54.
      {0.1, 10.0, 10.1, 1.0, std::ldexp(1.0, -54)},
      // 2^53 + 1 is not a double: the sum's error is the lost 1.
      {std::ldexp(1.0, 53), 1.0, std::ldexp(1.0, 53), std::ldexp(1.0, 53), 0},
      // Signs: the errors keep theirs.
      {-(1 + u), 1 + u, 0, -(1 + 2 * u), -std::ldexp(1.0, -60)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a);
    double s, e, p, pe;
    twofold::twoSum(c.a, c.b, s, e);
    twofold::twoProduct(c.a, c.b, p, pe);
    EXPECT_EQ(s, c.sum);
    EXPECT_EQ(p, c.prod);
    EXPECT_EQ(pe, c.prodErr);
    // s + e is a + b exactly; these sums fit in long double's 64 bits.
    EXPECT_EQ((long double)s + e, (long double)c.a + c.b) << e;
  }
}

TEST(Twofold, SumOfProductsSurvivesCancellation) {
  // (1e8 + 1)^2 - (1e8 - 1)^2 = 4e8 exactly; each square needs 54 bits.
  {
    twofold::Sum s;
    s.addProduct(1e8 + 1, 1e8 + 1);
    s.addProduct(-(1e8 - 1), 1e8 - 1);
    EXPECT_EQ(s.value(), 4e8);
  }
  // A residual of a polynomial: y - (1 + x + ... + x^5) at x = 3001, the
  // powers as double computes them; the terms reach 2.4e17, beyond 2^53,
  // where double steps by 32, and y is the polynomial's sum rounded (plus 7,
  // which that rounding swallows): the exact residual is the sum's rounding
  // error, which the difference in double loses.
  {
    const double x = 3001;
    double xk = 1;
    twofold::Sum poly;
    for (int k = 0; k <= 5; ++k, xk *= x) poly.addProduct(1.0, xk);
    const double y = poly.hi + 7;
    twofold::Sum r;
    r.add(y);
    xk = 1;
    for (int k = 0; k <= 5; ++k, xk *= x) r.addProduct(-1.0, xk);
    // The exact sum is poly.hi + poly.lo (lo is exact here: its errors are
    // small integers).
    EXPECT_EQ(r.value(), (y - poly.hi) - poly.lo);
    EXPECT_NE(r.value(), y - poly.hi);
  }
}

TEST(RowQr, SameTriangleOnlyForTheSameRows) {
  const double scale[2] = {1, 1};
  RowQr a(2, scale), b(2, scale), c(2, scale), d(2, scale);
  for (int i = 0; i < 5; ++i) {
    const double row[2] = {1.0, (double)i};
    a.add(row, 3.0 * i);
    b.add(row, -1.0 * i);  // other right-hand sides
    const double other[2] = {1.0, i + (i == 4 ? 1e-12 : 0.0)};
    c.add(other, 3.0 * i);
    if (i < 4) d.add(row, 0);
  }
  EXPECT_TRUE(a.sameTriangle(b));
  EXPECT_FALSE(a.sameTriangle(c));
  EXPECT_FALSE(a.sameTriangle(d));  // one row fewer
}

}  // namespace
