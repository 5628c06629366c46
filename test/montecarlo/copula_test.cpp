// Wishart draws and the normal copula step: the Bartlett factor's law,
// the in-place lower-triangular multiply, the normal CDF and the copula
// classification.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tarvelix/linalg/packed.h"
#include "tarvelix/montecarlo/copula.h"
#include "tarvelix/prob/normal.h"
#include "test/montecarlo/variates_support.h"

namespace {

// A A' over many Bartlett factors has the identity as its mean: each
// element within 3 standard errors (Var (A A')_ij = (1 + [i = j]) / df).
TEST(Copula, BartlettFactorHasIdentityMean) {
  struct Case {
    int32_t dim;
    double df;
  } cases[] = {{1, 3}, {3, 5}, {4, 4}, {3, 40}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "dimension " << c.dim << " df " << c.df);
    vartest::Seeded s(20240101u + (uint64_t)c.dim);
    WishartDraw w{s.get(), 0, c.dim, c.df};
    const int n = 20000;
    const int32_t k = c.dim;
    std::vector<double> a((size_t)(k * (k + 1) / 2)), sum((size_t)(k * k), 0.0);
    for (int it = 0; it < n; ++it) {
      modcop_bartlett(a.data(), &w);
      for (int32_t i = 0; i < k; ++i)
        for (int32_t j = 0; j < k; ++j) {
          double p = 0;
          for (int32_t l = 0; l <= std::min(i, j); ++l) p += a[(size_t)packed_index(i, l)] * a[(size_t)packed_index(j, l)];
          sum[(size_t)(i * k + j)] += p;
        }
    }
    for (int32_t i = 0; i < k; ++i)
      for (int32_t j = 0; j < k; ++j) {
        const double mean = sum[(size_t)(i * k + j)] / n, want = i == j ? 1.0 : 0.0;
        const double se = std::sqrt((i == j ? 2.0 : 1.0) / c.df / n);
        EXPECT_LT(std::fabs(mean - want), 3 * se) << "element " << i << "," << j;
      }
  }
}

// The factor is lower triangular with a positive diagonal, and the draws
// go on from the stream: two factors differ.
TEST(Copula, BartlettFactorShape) {
  vartest::Seeded s(77);
  WishartDraw w{s.get(), 0, 3, 6};
  std::vector<double> a(6), b(6);
  modcop_bartlett(a.data(), &w);
  modcop_bartlett(b.data(), &w);
  for (int32_t i = 0; i < 3; ++i) EXPECT_GT(a[(size_t)packed_index(i, i)], 0);
  EXPECT_NE(a, b);
}

// No Wishart law for df <= dimension - 1, and nothing without a pool.
TEST(Copula, WishartContextRefusesTooFewDegreesOfFreedom) {
  EXPECT_EQ(moderrd_wishartnew(3, 2.0, 111239751, nullptr, nullptr), nullptr);
  EXPECT_EQ(moderrd_wishartnew(3, 1.5, 111239751, nullptr, nullptr), nullptr);
  EXPECT_EQ(moderrd_wishartnew(3, 3.0, 111239751, nullptr, nullptr), nullptr);  // no pool
}

TEST(Copula, LowerMultiplyInPlace) {
  // L = [[2], [0.6, 0.8], [1, -1, 3]] times (1, 2, 3).
  const double L[] = {2, 0.6, 0.8, 1, -1, 3};
  double e[] = {1, 2, 3};
  modcop_lowermul(L, e, 3);
  EXPECT_DOUBLE_EQ(e[0], 2.0);
  EXPECT_DOUBLE_EQ(e[1], 0.6 + 1.6);
  EXPECT_DOUBLE_EQ(e[2], 1 - 2 + 9);
}

TEST(Copula, NormalCdfAgreesWithProbit) {
  for (double p : {1e-12, 0.001, 0.025, 0.3, 0.5, 0.7, 0.975, 0.999}) {
    EXPECT_NEAR(modcop_phi(probit(p)), p, 1e-14 + 1e-12 * p) << p;
  }
  EXPECT_EQ(modcop_phi(0.0), 0.5);
}

TEST(Copula, Classification) {
  struct Case {
    const char* type;
    int32_t archimedean, normal;
  } cases[] = {{"", 0, 1},        {"Normal", 0, 1}, {"NormalMix", 0, 0}, {"t", 0, 0},
               {"Clayton", 1, 0}, {"Gumbel", 1, 0}, {"Frank", 1, 0}};
  for (const Case& c : cases) {
    char text[16] = {};
    std::snprintf(text, sizeof text, "%s", c.type);
    EXPECT_EQ(modcop_isarchimedean(text), c.archimedean) << c.type;
    EXPECT_EQ(modcop_isnormal(text), c.normal) << c.type;
  }
  EXPECT_EQ(modcop_isarchimedean(nullptr), 0);
}

}  // namespace
