// The t error model's likelihood: the objective against the multivariate
// t log density written with the scale matrix, the gradient (through the
// sample correlation too) against central differences of the objective,
// and the observations it refuses.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tarvelix/estimate/methods/t_likelihood.h"

namespace {

// Two equations r_a = y_a - b_a0 - b_a1 x with variances s_a and nu
// degrees of freedom: parameters b10 b11 b20 b21 s1 s2 nu.
struct Model {
  std::vector<double> x, y1, y2, w;
  int32_t n() const { return (int32_t)x.size(); }
  void obs(const std::vector<double>& p, int32_t t, double* r, double* dr, double* h, double* dh) const {
    const int32_t np = (int32_t)p.size();
    std::fill(dr, dr + 2 * np, 0.0);
    std::fill(dh, dh + 2 * np, 0.0);
    r[0] = y1[(size_t)t] - p[0] - p[1] * x[(size_t)t];
    r[1] = y2[(size_t)t] - p[2] - p[3] * x[(size_t)t];
    dr[0] = -1;
    dr[1] = -x[(size_t)t];
    dr[np + 2] = -1;
    dr[np + 3] = -x[(size_t)t];
    h[0] = p[4];
    h[1] = p[5];
    dh[4] = 1;
    dh[np + 5] = 1;
  }
};

Model sample() {
  Model m;
  for (int t = 0; t < 12; ++t) {
    const double x = 0.5 * t;
    m.x.push_back(x);
    m.y1.push_back(1 + 0.4 * x + std::sin(1.7 * t) * (t % 3 == 0 ? 2.5 : 0.6));
    m.y2.push_back(-0.5 + 0.9 * x + std::cos(2.3 * t) * 0.8 + 0.3 * std::sin(1.7 * t));
    m.w.push_back(t % 4 == 1 ? 2.0 : 1.0);
  }
  return m;
}

// Objective and gradient of the calculator; false when it refuses.
bool evaluate(const Model& m, const std::vector<double>& p, bool dfFree, double* obj, std::vector<double>* grad) {
  const int32_t np = (int32_t)p.size();
  TLikeCalc c;
  c.init(2, np, dfFree ? 6 : -1);
  std::vector<double> r(2), dr(2 * np), h(2), dh(2 * np), gj(np, 0.0);
  c.beginStart();
  for (int32_t t = 0; t < m.n(); ++t) {
    m.obs(p, t, r.data(), dr.data(), h.data(), dh.data());
    if (!c.observeStart(r.data(), dr.data(), h.data(), dh.data(), m.w[(size_t)t])) return false;
  }
  if (!c.finishStart()) return false;
  c.beginMain(p[6]);
  for (int32_t t = 0; t < m.n(); ++t) {
    m.obs(p, t, r.data(), dr.data(), h.data(), dh.data());
    if (!c.observeMain(r.data(), dr.data(), h.data(), dh.data(), m.w[(size_t)t], 0.0, gj.data())) return false;
  }
  if (!c.finishMain()) return false;
  *obj = c.objective;
  if (grad) *grad = c.grad;
  return true;
}

const std::vector<double> kParms = {0.8, 0.45, -0.3, 0.85, 1.3, 0.7, 4.5};

TEST(TLikelihood, ObjectiveIsTheMultivariateTLogDensity) {
  const Model m = sample();
  double obj = 0;
  ASSERT_TRUE(evaluate(m, kParms, true, &obj, nullptr));
  // The sample correlation of the normalised residuals, then the density
  // of each residual vector with scale matrix Sigma = D R D, D_aa =
  // sqrt(s_a / w).
  const double nu = kParms[6];
  double s11 = 0, s12 = 0, s22 = 0;
  std::vector<double> r1, r2;
  for (int32_t t = 0; t < m.n(); ++t) {
    const double a = m.y1[(size_t)t] - kParms[0] - kParms[1] * m.x[(size_t)t];
    const double b = m.y2[(size_t)t] - kParms[2] - kParms[3] * m.x[(size_t)t];
    const double e1 = a * std::sqrt(m.w[(size_t)t] / kParms[4]), e2 = b * std::sqrt(m.w[(size_t)t] / kParms[5]);
    s11 += e1 * e1;
    s12 += e1 * e2;
    s22 += e2 * e2;
    r1.push_back(a);
    r2.push_back(b);
  }
  const double rho = s12 / std::sqrt(s11 * s22);
  double want = 0;
  for (int32_t t = 0; t < m.n(); ++t) {
    const double w = m.w[(size_t)t];
    const double v1 = kParms[4] / w, v2 = kParms[5] / w, c = rho * std::sqrt(v1 * v2);
    const double det = v1 * v2 - c * c;
    const double a = r1[(size_t)t], b = r2[(size_t)t];
    const double quad = (v2 * a * a - 2 * c * a * b + v1 * b * b) / det;
    const double logf = std::lgamma((nu + 2) / 2) - std::lgamma(nu / 2) - std::log(nu * M_PI) - 0.5 * std::log(det) -
                        (nu + 2) / 2 * std::log1p(quad / nu);
    want -= logf;
  }
  EXPECT_NEAR(obj, want, 1e-10 * std::fabs(want));
}

TEST(TLikelihood, GradientMatchesCentralDifferences) {
  const Model m = sample();
  for (bool dfFree : {true, false}) {
    SCOPED_TRACE(dfFree ? "degrees of freedom estimated" : "degrees of freedom held");
    double obj = 0;
    std::vector<double> g;
    ASSERT_TRUE(evaluate(m, kParms, dfFree, &obj, &g));
    for (size_t i = 0; i < kParms.size(); ++i) {
      if (!dfFree && i == 6) {
        EXPECT_EQ(g[i], 0.0);
        continue;
      }
      const double hstep = 1e-6 * std::max(1.0, std::fabs(kParms[i]));
      std::vector<double> up = kParms, dn = kParms;
      up[i] += hstep;
      dn[i] -= hstep;
      double fu = 0, fd = 0;
      ASSERT_TRUE(evaluate(m, up, dfFree, &fu, nullptr));
      ASSERT_TRUE(evaluate(m, dn, dfFree, &fd, nullptr));
      EXPECT_NEAR(g[i], (fu - fd) / (2 * hstep), 1e-6 * std::max(1.0, std::fabs(g[i]))) << i;
    }
  }
}

TEST(TLikelihood, UnusableObservationsAndPoints) {
  TLikeCalc c;
  c.init(1, 1, -1);
  const double dr[] = {1.0}, dh[] = {0.0};
  struct Case {
    const char* what;
    double r, h, w;
  };
  const Case refused[] = {
      {"zero variance", 1.0, 0.0, 1.0},       {"negative variance", 1.0, -2.0, 1.0},
      {"tiny variance", 1.0, 1e-103, 1.0},    {"huge variance", 1.0, 1e103, 1.0},
      {"huge residual", 1e103, 1.0, 1.0},     {"missing residual", NAN, 1.0, 1.0},
      {"zero weight", 1.0, 1.0, 0.0},
  };
  c.beginStart();
  for (const Case& k : refused) {
    SCOPED_TRACE(k.what);
    const double r[] = {k.r}, h[] = {k.h};
    EXPECT_FALSE(c.observeStart(r, dr, h, dh, k.w));
  }
  // Nothing used: no correlation.
  EXPECT_FALSE(c.finishStart());
  const double r[] = {0.5}, h[] = {2.0}, gj[] = {0.0};
  ASSERT_TRUE(c.observeStart(r, dr, h, dh, 1.0));
  ASSERT_TRUE(c.finishStart());
  // Degrees of freedom that are not positive make no objective.
  for (double nu : {0.0, -3.0}) {
    c.beginMain(nu);
    EXPECT_FALSE(c.observeMain(r, dr, h, dh, 1.0, 0.0, gj));
    EXPECT_FALSE(c.finishMain());
  }
  // One equation: R is 1 and the log density is the univariate t's with
  // scale sqrt(h).
  c.beginMain(3.0);
  ASSERT_TRUE(c.observeMain(r, dr, h, dh, 1.0, 0.0, gj));
  ASSERT_TRUE(c.finishMain());
  const double want = -(std::lgamma(2.0) - std::lgamma(1.5) - 0.5 * std::log(3 * M_PI * 2.0) -
                        2.0 * std::log1p(0.25 / 2.0 / 3.0));
  EXPECT_NEAR(c.objective, want, 1e-12);
}

}  // namespace
