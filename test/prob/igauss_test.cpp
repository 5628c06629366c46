#include "tarvelix/prob/igauss.h"

#include <gtest/gtest.h>

#include "test/prob/prob2_fixture.h"

TEST(IgaussCdf, MatchesReferenceValues) {
  prob2::Worst w("igauss_cdf");
  auto rows = prob2::rowsOf("igauss_cdf");
  ASSERT_GE(rows.size(), 30u);
  for (const auto& r : rows) {
    const double e = prob2::relErr(igauss_cdf(r.a[0], r.a[1]), r.value, 1e-300);
    w.add(e, r);
    // Far left both terms are exponentials of large arguments.
    EXPECT_LE(e, 5e-13) << "x=" << r.a[0] << " lambda=" << r.a[1];
  }
}

TEST(IgaussCdf, EdgesAndTheMergedExponential) {
  EXPECT_EQ(igauss_cdf(0.0, 3.0), 0.0);
  // At x = 1 the first term is exactly one half; e^800 alone would overflow.
  EXPECT_NEAR(igauss_cdf(1.0, 400.0), 0.5099673351883013, 1e-15);
  for (double lam : {0.01, 1.0, 50.0}) {
    EXPECT_GT(igauss_cdf(1.0, lam), 0.5);
  }
  EXPECT_NEAR(igauss_cdf(1e6, 2.0), 1.0, 1e-15);
  // Increasing in x.
  double prev = 0.0;
  for (double x = 0.05; x < 10.0; x *= 1.3) {
    const double f = igauss_cdf(x, 4.0);
    EXPECT_GT(f, prev);
    prev = f;
  }
}
