// The kernel bandwidth and weights, the per-observation accumulation of the
// moment covariance (against a direct computation of the sum of outer
// products and weighted autocovariances) and the row of the moment test.
#include "tarvelix/estimate/methods/gmm_hac.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "host/missing.h"
#include "tarvelix/estimate/report/result_tables.h"

namespace {

TEST(GmmHac, BandwidthTable) {
  struct Row {
    int32_t kernel;
    double c, e, n, bandwidth;
    bool tooLarge;
  } rows[] = {
      {kHacParzen, -1, -1, 100, std::pow(100.0, 0.2), false},  // 2.51189
      {kHacNone, -1, -1, 100, std::pow(100.0, 0.2), false},    // the default kernel's rule
      {kHacBartlett, -1, -1, 100, 0.5 * std::pow(100.0, 0.333333333), false},
      {kHacQs, -1, -1, 100, 0.5 * std::pow(100.0, 0.2), false},
      {kHacBartlett, 2, 0.5, 100, 20, false},
      {kHacQs, 3, -1, 32, 3 * 2.0, false},          // e defaults to 0.2
      {kHacBartlett, 100, 0, 100, 100, false},      // equal to n
      {kHacBartlett, 100.5, 0, 100, 100.5, false},  // truncated to n
      {kHacBartlett, 101, 0, 100, 101, true},
  };
  for (const Row& r : rows) {
    HacKernelSpec k;
    k.kernel = r.kernel;
    k.c = r.c;
    k.e = r.e;
    bool tooLarge = !r.tooLarge;
    EXPECT_NEAR(gmmhac_bandwidth(k, r.n, &tooLarge), r.bandwidth, 1e-12 * r.bandwidth) << r.kernel << " " << r.c;
    EXPECT_EQ(tooLarge, r.tooLarge) << r.kernel << " " << r.c;
  }
  HacKernelSpec parzen;
  parzen.kernel = kHacParzen;
  EXPECT_NEAR(gmmhac_bandwidth(parzen, 100, nullptr), 2.51189, 1e-5);
}

TEST(GmmHac, KernelWeights) {
  const double b = std::pow(100.0, 0.2);
  struct Row {
    int32_t kernel;
    double x, weight, tol;
  } rows[] = {
      {kHacParzen, 1 / b, 0.42764, 1e-5},
      {kHacParzen, 2 / b, 0.016926, 1e-6},
      {kHacParzen, 3 / b, 0, 0},
      {kHacParzen, 0.5, 0.25, 1e-15},  // both branches meet at 0.25
      {kHacParzen, 1, 0, 0},
      {kHacBartlett, 0.25, 0.75, 1e-15},
      {kHacBartlett, 1, 0, 0},
      {kHacBartlett, 1.5, 0, 0},
      {kHacQs, 0, 0, 0},
      {kHacQs, 1e-4, 1, 1e-6},  // tends to 1 at 0
      {kHacQs, 1, 25 / (12 * M_PI * M_PI) * (std::sin(1.2 * M_PI) / (1.2 * M_PI) - std::cos(1.2 * M_PI)), 1e-14},
      {kHacNone, 0.1, 0, 0},
  };
  for (const Row& r : rows) EXPECT_NEAR(gmmhac_weight(r.kernel, r.x), r.weight, r.tol) << r.kernel << " " << r.x;
}

TEST(GmmHac, GuardedProductSaturates) {
  const double big = 1.3407807929942597e152, sat = 1.3407807929942596e154;
  EXPECT_EQ(gmmhac_guardedprod(3, -2), -6);
  EXPECT_EQ(gmmhac_guardedprod(big, 2), sat);
  EXPECT_EQ(gmmhac_guardedprod(-big, -1e-300), sat);
  EXPECT_EQ(gmmhac_guardedprod(big, -1), -sat);
  EXPECT_EQ(gmmhac_guardedprod(big, 0), -sat);  // zero is not of the same sign
}

// Direct computation: V = sum m_t m_t' + sum_l k(l/b) (Gamma_l + Gamma_l'),
// each product guarded; a row whose current moment is 0 takes nothing
// (so a huge partner of a zero moment does not saturate it).
std::vector<double> direct(const std::vector<std::vector<double>>& m, int32_t kernel, double b) {
  const size_t q = m[0].size(), T = m.size();
  std::vector<double> V(q * q, 0.0);
  for (size_t l = 0; l < T; ++l) {
    const double k = l == 0 ? 1.0 : gmmhac_weight(kernel, l / b);
    if (k == 0) continue;
    for (size_t t = l; t < T; ++t)
      for (size_t i = 0; i < q; ++i) {
        if (m[t][i] == 0) continue;
        for (size_t j = 0; j < (l == 0 ? i + 1 : q); ++j) {
          const double g = k * gmmhac_guardedprod(m[t][i], m[t - l][j]);
          V[i * q + j] += g;
          if (l > 0 || j < i) V[j * q + i] += g;
        }
      }
  }
  return V;
}

TEST(GmmHac, AccumulationEqualsDirectComputation) {
  // Two equations, three instruments, 40 observations, some with weight 0.
  std::mt19937 gen(7);
  std::normal_distribution<double> nd;
  const int T = 40, ne = 2, nz = 3;
  std::vector<std::vector<double>> r(T, std::vector<double>(ne)), z(T, std::vector<double>(nz));
  std::vector<double> w(T);
  for (int t = 0; t < T; ++t) {
    for (double& x : r[(size_t)t]) x = nd(gen);
    for (double& x : z[(size_t)t]) x = nd(gen);
    w[(size_t)t] = t % 7 == 3 ? 0.0 : 0.5 + (t % 3);
  }
  std::vector<std::pair<int32_t, int32_t>> layout;
  for (int e = 0; e < ne; ++e)
    for (int i = 0; i < nz; ++i) layout.emplace_back(e, i);
  // The observations as moment vectors, a weight of 0 giving a zero row.
  std::vector<std::vector<double>> m(T, std::vector<double>(layout.size()));
  for (int t = 0; t < T; ++t)
    for (size_t j = 0; j < layout.size(); ++j)
      m[(size_t)t][j] = w[(size_t)t] * r[(size_t)t][(size_t)layout[j].first] * z[(size_t)t][(size_t)layout[j].second];
  struct K {
    int32_t kernel;
    double b;
    int32_t lags;
  } kernels[] = {{kHacNone, 0, 0}, {kHacBartlett, 3.5, 4}, {kHacParzen, 2.51189, 3}, {kHacQs, 2.0, T}};
  for (int huge : {-1, 5}) {
    // A residual at observation 5 so large that its products saturate.
    if (huge >= 0) {
      r[(size_t)huge][0] = 1e160;
      for (size_t j = 0; j < layout.size(); ++j)
        if (layout[j].first == 0)
          m[(size_t)huge][j] = w[(size_t)huge] * 1e160 * z[(size_t)huge][(size_t)layout[j].second];
    }
    for (const K& k : kernels) {
      HacMoments h;
      h.start(layout, k.kernel, k.b, k.lags);
      for (int t = 0; t < T; ++t) h.add(r[(size_t)t].data(), z[(size_t)t].data(), w[(size_t)t]);
      const std::vector<double> got = h.matrix(), want = direct(m, k.kernel, k.b);
      ASSERT_EQ(got.size(), want.size());
      for (size_t i = 0; i < got.size(); ++i)
        EXPECT_NEAR(got[i], want[i], 1e-10 * (1 + std::fabs(want[i]))) << k.kernel << " " << huge << " " << i;
      EXPECT_EQ(h.count(), T);
    }
  }
}

TEST(GmmHac, PerEquationLayoutAndFirstLags) {
  // Moments of equation 0 with instrument 1 and of equation 1 with
  // instruments 0 and 1; at t = 0 no lag term, at t = 1 only lag 1.
  HacMoments h;
  h.start({{0, 1}, {1, 0}, {1, 1}}, kHacBartlett, 2.0, 3);
  const double r0[] = {1, 2}, z0[] = {3, 4};
  h.add(r0, z0, 1);
  std::vector<double> v = h.matrix();
  const double m0[] = {4, 6, 8};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_DOUBLE_EQ(v[(size_t)(i * 3 + j)], m0[i] * m0[j]);
  const double r1[] = {-1, 1}, z1[] = {2, 1};
  h.add(r1, z1, 1);
  const double m1[] = {-1, 2, 1};
  v = h.matrix();
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      EXPECT_DOUBLE_EQ(v[(size_t)(i * 3 + j)], m0[i] * m0[j] + m1[i] * m1[j] + 0.5 * (m1[i] * m0[j] + m0[i] * m1[j]));
}

TEST(GmmHac, MomentTestRow) {
  const GmmTestRow a = fitrpt_gmmrow(8, 4, 3.9, 21);
  EXPECT_EQ(a.df, 4);
  EXPECT_EQ(a.statistic, 3.9);
  // Upper tail of chi-square with 4 df: exp(-x/2) (1 + x/2).
  EXPECT_NEAR(a.prob, std::exp(-1.95) * (1 + 1.95), 1e-9);
  const GmmTestRow exact = fitrpt_gmmrow(4, 4, 0.0, 21);
  EXPECT_EQ(exact.df, 0);
  EXPECT_TRUE(ismissing(exact.prob));
  const GmmTestRow none = fitrpt_gmmrow(8, 4, 1.0, 0);
  EXPECT_TRUE(ismissing(none.statistic));
  EXPECT_TRUE(ismissing(none.prob));
  const GmmTestRow inf = fitrpt_gmmrow(8, 2, INFINITY, 10);
  EXPECT_TRUE(ismissing(inf.statistic));
}

}  // namespace
