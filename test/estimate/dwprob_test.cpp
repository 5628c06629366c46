// Durbin-Watson probabilities by inversion of the characteristic function:
// the characteristic function against a dense eigenvalue computation, the
// probabilities against an independent integration
// (test/e2e/data/make_dwprob_reference.R), and the decided and refused cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "host/catalogs.h"
#include "host/missing.h"
#include "tarvelix/estimate/diagnostics/durbin_watson.h"
#include "tarvelix/linalg/packed.h"
#include "tarvelix/linalg/symeig.h"
#include "test/support/fakehost.h"
#include "test/support/reffile.h"

namespace {

using cplx = std::complex<double>;
const std::string kData = std::string(TVX_SOURCE_DIR) + "/test/e2e/data";

double refv(const std::string& key) {
  static const std::map<std::string, double> m = testsupport::readReference(kData + "/dwprob_reference.txt");
  return testsupport::refValue(m, key);
}

// A design of n rows: the non-constant columns, and whether a constant
// column belongs to it.
struct Design {
  std::vector<std::vector<double>> rows;
  bool constant = true;
  int32_t kA() const { return rows.empty() ? 0 : (int32_t)rows[0].size(); }
  int32_t p() const { return kA() + (constant ? 1 : 0); }
  // The row with the constant last.
  std::vector<double> full(size_t i) const {
    std::vector<double> r = rows[i];
    if (constant) r.push_back(1.0);
    return r;
  }
};

// Everything a request points at, owned together.
struct Request {
  FakeHost host;
  HostUtilFile* file = nullptr;
  std::vector<double> eig;
  std::vector<cplx> cmat, ring;
  DwProbRequest q{};
  std::vector<cplx> xpx;
  // `extra` records are written as given after the design's (a record with
  // a missing value, surplus rows); `at` places the design's rows after the
  // first `at` extra records.
  Request(const Design& X, int32_t j, double d, const std::vector<std::vector<double>>& extra = {}, size_t at = 0) {
    const int32_t n = (int32_t)X.rows.size(), p = X.p(), kA = X.kA();
    EXPECT_EQ(qzUtilFileCreate(&file, nullptr), 0);
    auto put = [&](const std::vector<double>& rec) { qzUtilFileWrite(file, rec.data(), 8 * (int64_t)rec.size()); };
    size_t e = 0;
    for (; e < at && e < extra.size(); ++e) put(extra[e]);
    xpx.assign((size_t)p * (p + 1) / 2, cplx(0, 0));
    for (int32_t i = 0; i < n; ++i) {
      std::vector<double> rec = {1.0};
      rec.insert(rec.end(), X.rows[(size_t)i].begin(), X.rows[(size_t)i].end());
      rec.push_back(0.25);  // the trailing value is not read
      put(rec);
      const std::vector<double> f = X.full((size_t)i);
      for (int32_t a = 0; a < p; ++a)
        for (int32_t b = 0; b <= a; ++b) xpx[(size_t)packed_index(a, b)] += f[(size_t)a] * f[(size_t)b];
    }
    for (; e < extra.size(); ++e) put(extra[e]);
    eig.assign(2 * (size_t)n, 0.0);
    cmat = xpx;
    if (cmat.empty()) cmat.push_back(0);
    ring.assign((size_t)(j + 1) * (p + 1), cplx(0, 0));
    q.trailing = 1;
    q.m = kA + 1;
    q.records = n + (int32_t)extra.size();
    q.file = file;
    q.n = n;
    q.eig = eig.data();
    q.cmat = cmat.data();
    q.ring = ring.data();
    q.d = d;
    q.acc = 1e-4;
    q.kA = kA;
    q.ic = X.constant ? 1 : 0;
    q.j = j;
  }
  ~Request() { qzUtilFileClose(file, 1); }
};

// phi(t) = prod (1 - 2 i t mu)^(-1/2) over the eigenvalues mu of
// M (A_j - d I) M, M the residual projector: a dense computation.
cplx densePhi(const Design& X, int32_t j, double d, double t) {
  const int32_t n = (int32_t)X.rows.size(), p = X.p();
  std::vector<double> XtX((size_t)p * p, 0.0);
  for (int32_t i = 0; i < n; ++i) {
    const auto f = X.full((size_t)i);
    for (int32_t a = 0; a < p; ++a)
      for (int32_t b = 0; b < p; ++b) XtX[(size_t)a * p + b] += f[(size_t)a] * f[(size_t)b];
  }
  // Inverse by Gauss-Jordan (small p).
  std::vector<double> inv((size_t)p * p, 0.0);
  for (int32_t a = 0; a < p; ++a) inv[(size_t)a * p + a] = 1;
  for (int32_t c = 0; c < p; ++c) {
    const double piv = XtX[(size_t)c * p + c];
    for (int32_t k = 0; k < p; ++k) {
      XtX[(size_t)c * p + k] /= piv;
      inv[(size_t)c * p + k] /= piv;
    }
    for (int32_t r = 0; r < p; ++r) {
      if (r == c) continue;
      const double f = XtX[(size_t)r * p + c];
      for (int32_t k = 0; k < p; ++k) {
        XtX[(size_t)r * p + k] -= f * XtX[(size_t)c * p + k];
        inv[(size_t)r * p + k] -= f * inv[(size_t)c * p + k];
      }
    }
  }
  std::vector<double> M((size_t)n * n, 0.0), B((size_t)n * n, 0.0);
  for (int32_t r = 0; r < n; ++r)
    for (int32_t c = 0; c < n; ++c) {
      const auto fr = X.full((size_t)r), fc = X.full((size_t)c);
      double h = 0;
      for (int32_t a = 0; a < p; ++a)
        for (int32_t b = 0; b < p; ++b) h += fr[(size_t)a] * inv[(size_t)a * p + b] * fc[(size_t)b];
      M[(size_t)r * n + c] = (r == c ? 1.0 : 0.0) - h;
    }
  for (int32_t r = 0; r < n; ++r) {
    B[(size_t)r * n + r] = (r < j || r >= n - j ? 1.0 : 2.0) - d;
    if (r >= j) B[(size_t)r * n + r - j] = B[(size_t)(r - j) * n + r] = -1;
  }
  std::vector<double> packed((size_t)n * (n + 1) / 2), w((size_t)n), W((size_t)9 * n);
  for (int32_t r = 0; r < n; ++r)
    for (int32_t c = 0; c <= r; ++c) {
      double v = 0;
      for (int32_t a = 0; a < n; ++a)
        for (int32_t b = 0; b < n; ++b) v += M[(size_t)r * n + a] * B[(size_t)a * n + b] * M[(size_t)b * n + c];
      packed[(size_t)packed_index(r, c)] = v;
    }
  EXPECT_EQ(symeig_packed(n, packed.data(), w.data(), 0, nullptr, W.data()), 0);
  cplx phi(1, 0);
  for (double mu : w) phi *= 1.0 / std::sqrt(cplx(1, -2 * t * mu));
  return phi;
}

Design smallDesign(int32_t n, bool constant, int32_t cols) {
  Design X;
  X.constant = constant;
  for (int32_t i = 0; i < n; ++i) {
    std::vector<double> r;
    if (cols > 0) r.push_back(i + 1.0);
    if (cols > 1) r.push_back(std::cos(0.7 * i) + 0.1 * i * i);
    X.rows.push_back(r);
  }
  return X;
}

TEST(DwCharFn, ComplexHelpers) {
  const struct {
    cplx z, root;
  } roots[] = {{{-4, 0}, {0, 2}}, {{0, -8}, {2, -2}}, {{0, 8}, {2, 2}}, {{9, 0}, {3, 0}}, {{-3, 4}, {1, 2}}, {{-3, -4}, {1, -2}}};
  for (const auto& c : roots) {
    const cplx r = zcsqrt(c.z);
    EXPECT_NEAR(r.real(), c.root.real(), 1e-15) << c.z;
    EXPECT_NEAR(r.imag(), c.root.imag(), 1e-15) << c.z;
  }
  EXPECT_NEAR(zcabs({1e300, 1e300}) / 1e300, std::sqrt(2.0), 1e-15);
  EXPECT_EQ(zcabs({3, -4}), 5.0);
}

// The streamed factorization gives the characteristic function of the
// residual form, with its branch: orders where the last j observations
// begin at a cycle's first chain and in the middle of a cycle, with and
// without regressors.
TEST(DwCharFn, MatchesTheDenseEigenvalueProduct) {
  const struct {
    int32_t n, j, cols;
    bool constant;
    double d;
  } cases[] = {{10, 1, 1, true, 1.3}, {9, 2, 1, true, 2.2}, {11, 3, 2, true, 1.9},
               {12, 3, 2, false, 2.5}, {8, 2, 0, false, 1.7}, {13, 4, 0, true, 2.0}};
  for (const auto& c : cases) {
    const Design X = smallDesign(c.n, c.constant, c.cols);
    for (double t : {0.05, 0.4, 1.7, 6.0}) {
      Request r(X, c.j, c.d);
      double s0 = 0, e0 = 0;
      ASSERT_EQ(dwprob_prepare(&r.q, &s0, &e0), 0);
      cplx phi;
      ASSERT_EQ(dwprob_charfn(&r.q, t, s0, e0, &phi), 0);
      const cplx want = densePhi(X, c.j, c.d, t);
      EXPECT_NEAR(phi.real(), want.real(), 1e-11 + 1e-9 * std::abs(want)) << c.n << " " << c.j << " t " << t;
      EXPECT_NEAR(phi.imag(), want.imag(), 1e-11 + 1e-9 * std::abs(want)) << c.n << " " << c.j << " t " << t;
    }
  }
}

// Records with a missing value anywhere are skipped without shifting the
// chains; records beyond n are read and ignored.
TEST(DwCharFn, SkipsMissingAndSurplusRecords) {
  const Design X = smallDesign(9, true, 2);
  const double t = 0.8;
  auto phiOf = [&](const std::vector<std::vector<double>>& extra, size_t at) {
    Request r(X, 2, 2.1, extra, at);
    double s0 = 0, e0 = 0;
    EXPECT_EQ(dwprob_prepare(&r.q, &s0, &e0), 0);
    cplx phi;
    EXPECT_EQ(dwprob_charfn(&r.q, t, s0, e0, &phi), 0);
    return phi;
  };
  const cplx plain = phiOf({}, 0);
  const std::vector<double> missingRec = {1.0, 3.0, kMissing, 0.0};
  const std::vector<double> missingTrail = {1.0, 3.0, 4.0, NAN};
  const std::vector<double> surplus = {1.0, 50.0, -7.0, 0.0};
  EXPECT_EQ(phiOf({missingRec, missingTrail}, 2), plain);
  EXPECT_EQ(phiOf({surplus, surplus}, 0), plain);
  // A surplus record read first would take the place of observation 1.
  EXPECT_NE(phiOf({surplus}, 1), plain);
}

// 300 observations, orders 1 to 3, with and without an intercept: the
// probability is within the requested accuracy of an independent
// integration.
TEST(DwProb, MatchesTheReference) {
  const auto data = testsupport::readNumericCsv(kData + "/dwmid.csv");
  ASSERT_EQ(data.size(), 300u);
  for (bool constant : {true, false}) {
    Design X;
    X.constant = constant;
    for (const auto& r : data) X.rows.push_back({r[0], r[1]});
    const std::string form = constant ? "int" : "noint";
    for (int32_t j = 1; j <= 3; ++j) {
      const double d = refv("dwmid_" + form + "_d" + std::to_string(j)), want = refv("dwmid_" + form + "_p" + std::to_string(j));
      ASSERT_FALSE(std::isnan(want));
      Request r(X, j, d);
      ASSERT_EQ(dwprob(&r.q), 0) << form << " " << j;
      EXPECT_NEAR(r.q.result, want, 1e-4) << form << " " << j;
    }
  }
}

TEST(DwProb, DecidedAndRefusedCases) {
  const struct {
    int32_t n, j, cols;
    bool constant;
    double d;
    int32_t code;
    double p;  // NaN: not decided in advance
  } cases[] = {
      {2, 1, 1, true, 1.0, -1, NAN},      // n = p
      {5, 3, 1, true, 2.0, -3, NAN},      // n = 2j - 1
      {6, 3, 1, true, 1.0, 0, NAN},       // n = 2j is accepted
      {10, 1, 0, false, 0.0, 0, 0.0},     // d at the smallest eigenvalue without an intercept
      {10, 1, 1, true, 4.0, 0, 1.0},      // d above every eigenvalue
      {40, 1, 1, true, 0.2, 0, 0.0},      // the lower tail is negligible
      {40, 1, 1, true, 3.8, 0, 1.0},      // and the upper one
  };
  for (const auto& c : cases) {
    Request r(smallDesign(c.n, c.constant, c.cols), c.j, c.d);
    r.q.result = -7;
    EXPECT_EQ(dwprob(&r.q), c.code) << c.n << " " << c.j << " " << c.d;
    if (c.code != 0) {
      EXPECT_TRUE(ismissing(r.q.result)) << r.q.result;
    } else if (!std::isnan(c.p)) {
      EXPECT_EQ(r.q.result, c.p) << c.n << " " << c.d;
    } else {
      EXPECT_GT(r.q.result, 0.0);
      EXPECT_LT(r.q.result, 1.0);
    }
  }
}

// A statistic outside [0, 4] or not a number, an order below 1 (which would
// divide by zero) and an accuracy that is not a positive number are
// refused with -4 and a missing result, never a probability.
TEST(DwProb, HostileRequestsAreRefused) {
  const struct {
    const char* what;
    double d, acc;
    int32_t j;
  } cases[] = {
      {"NaN statistic", NAN, 1e-4, 1},         {"missing statistic", kMissing, 1e-4, 1},
      {"negative statistic", -0.5, 1e-4, 1},   {"statistic above 4", 4.5, 1e-4, 1},
      {"infinite statistic", INFINITY, 1e-4, 1}, {"order 0", 1.5, 1e-4, 0},
      {"negative order", 1.5, 1e-4, -2},       {"accuracy 0", 1.5, 0.0, 1},
      {"NaN accuracy", 1.5, NAN, 1},           {"infinite accuracy", 1.5, INFINITY, 1},
  };
  for (const auto& c : cases) {
    Request r(smallDesign(20, true, 1), std::max(c.j, 1), c.d);
    r.q.j = c.j;
    r.q.acc = c.acc;
    r.q.result = 0.5;
    EXPECT_EQ(dwprob(&r.q), -4) << c.what;
    EXPECT_TRUE(ismissing(r.q.result)) << c.what;
  }
}

// The Chernoff cutoff on a set whose upper tail is far: the side decides;
// with a set straddling zero it gives a step of 2 pi over the cutoff.
TEST(DwProb, CutoffDecidesOrGivesAStep) {
  std::vector<double> far(30, -1.0);
  far.back() = 0.01;
  int32_t side = 1;
  double step = -1;
  EXPECT_EQ(dwprob_cutoff(far.data(), 30, 0.91e-4, 1e-5, &step, &side), 0);
  EXPECT_EQ(side, 1);
  EXPECT_EQ(step, -1);
  std::vector<double> mixed = {-1.5, -0.5, 0.25, 1.0, 2.0};
  for (int32_t s : {1, -1}) {
    side = s;
    step = -1;
    ASSERT_EQ(dwprob_cutoff(mixed.data(), 5, 0.91e-4, 1e-5, &step, &side), 0);
    EXPECT_EQ(side, 0);
    // The tail beyond the cutoff 2 pi / step holds at most about 1e-5:
    // well beyond the largest eigenvalue times a few.
    const double cut = 6.283185307179586 / step;
    EXPECT_GT(cut, s == 1 ? 2.0 * 3 : 1.5 * 3) << s;
    EXPECT_LT(cut, 200.0) << s;
  }
}

}  // namespace
