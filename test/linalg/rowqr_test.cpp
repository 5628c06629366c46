// The row-updated least-squares solver: exact solutions of small problems,
// a polynomial design whose normal equations lose half the digits, and the
// refusals (a dependent column, an unusable row or scale, no rows).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "tarvelix/linalg/rowqr.h"

namespace {

TEST(RowQr, SolvesSmallProblemsExactly) {
  // y = 1 + 2x exactly at x = 0..4, and an overdetermined fit whose least
  // squares solution is known: points (0,0), (1,1), (2,1) give intercept
  // 1/6 and slope 1/2.
  struct Case {
    std::vector<std::vector<double>> rows;
    std::vector<double> rhs;
    std::vector<double> want;
  } cases[] = {
      {{{1, 0}, {1, 1}, {1, 2}, {1, 3}, {1, 4}}, {1, 3, 5, 7, 9}, {1, 2}},
      {{{1, 0}, {1, 1}, {1, 2}}, {0, 1, 1}, {1.0 / 6.0, 0.5}},
  };
  for (const Case& c : cases) {
    const double scale[] = {1.0, 3.0};
    RowQr qr(2, scale);
    for (size_t i = 0; i < c.rows.size(); ++i) qr.add(c.rows[i].data(), c.rhs[i]);
    double z[2] = {NAN, NAN};
    ASSERT_TRUE(qr.solve(z, 1e-15));
    for (int j = 0; j < 2; ++j) EXPECT_NEAR(z[j], c.want[(size_t)j], 1e-15) << j;
    EXPECT_EQ(qr.rows(), (int64_t)c.rows.size());
  }
}

TEST(RowQr, KeepsTheDigitsOfAPolynomialDesign) {
  // y = sum x^k (k = 0..5) at x = 0..20: the solution is all ones; the
  // scaled design's condition is about 2e3, its cross-products' 5e6.
  std::vector<double> scale(6);
  for (int k = 0; k < 6; ++k) {
    double s = 0;
    for (int x = 0; x <= 20; ++x) s += std::pow(x, 2 * k);
    scale[(size_t)k] = std::sqrt(s);
  }
  RowQr qr(6, scale.data());
  for (int x = 0; x <= 20; ++x) {
    double row[6], y = 0;
    for (int k = 0; k < 6; ++k) y += row[k] = std::pow(x, k);
    qr.add(row, y);
  }
  double z[6];
  ASSERT_TRUE(qr.solve(z, 1e-15));
  for (int k = 0; k < 6; ++k) EXPECT_NEAR(z[k], 1.0, 1e-12) << k;
}

TEST(RowQr, RefusesWhatItCannotSolve) {
  const double ones[] = {1.0, 1.0};
  double z[2] = {7, 7};
  {
    RowQr qr(2, ones);  // the second column is twice the first
    for (double x : {1.0, 2.0, 3.0}) {
      const double row[] = {x, 2 * x};
      qr.add(row, x);
    }
    EXPECT_FALSE(qr.solve(z, 1e-12));
  }
  {
    RowQr qr(2, ones);  // a row with a value that is not finite
    const double good[] = {1, 0}, bad[] = {1, std::numeric_limits<double>::infinity()};
    qr.add(good, 1);
    qr.add(bad, 1);
    EXPECT_FALSE(qr.solve(z, 1e-12));
  }
  {
    const double zeroScale[] = {1.0, 0.0};
    RowQr qr(2, zeroScale);
    const double row[] = {1, 1};
    qr.add(row, 1);
    EXPECT_FALSE(qr.solve(z, 1e-12));
  }
  {
    RowQr qr(2, ones);  // no rows at all
    EXPECT_FALSE(qr.solve(z, 1e-12));
  }
  EXPECT_EQ(z[0], 7);  // untouched by every refusal
  EXPECT_EQ(z[1], 7);
}

}  // namespace
