// BLUS residuals, squared-residual dependence tests and exact generalized
// Durbin-Watson probabilities.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tarvelix/difftests/diagtest.h"
#include "tarvelix/difftests/internal.h"
#include "tarvelix/prob/normal.h"
#include "tarvelix/prob/tdist.h"
#include "test/difftests/diagfixture.h"
#include "test/support/reffile.h"

namespace {

using diagfix::Host;

// Tests only that the eleven exponent bits are all ones, so it is true for a NaN with any payload,
// and for an infinity as well. The missing codes compared here are therefore not told apart by
// letter.
bool miss(double x) { return ((std::bit_cast<uint64_t>(x) >> 52) & 0x7FF) == 0x7FF; }

// Built on first use and then shared by the tests that call it. It is handed out const, so a test
// that plants missing values must copy the records first.
const diagfix::Reference& ref40() {
  static const diagfix::Reference r;
  return r;
}

double refR(const std::string& key) { return diagfix::unitRootRef()[key]; }

// OLS residuals of the complete rows of records [x, y] (k regressors) by
// the normal equations and Gaussian elimination: an oracle independent of
// the kernels' factorizations. Incomplete rows get NaN.
std::vector<double> olsOracle(const std::vector<double>& recs, int k) {
  // Records are row-major with y last: for k = 3 a record takes 4 values, and 160 values give n =
  // 40.
  const int w = k + 1, n = (int)(recs.size() / w);
  auto complete = [&](int r) {
    for (int i = 0; i < w; ++i)
      if (std::isnan(recs[r * w + i])) return false;
    return true;
  };
  // Augmented matrix [X'X | X'y] with row stride k + 1; column k holds the right-hand side.
  std::vector<double> A(k * (k + 1), 0.0);
  for (int r = 0; r < n; ++r) {
    if (!complete(r)) continue;
    for (int i = 0; i < k; ++i) {
      for (int j = 0; j < k; ++j) A[i * (k + 1) + j] += recs[r * w + i] * recs[r * w + j];
      A[i * (k + 1) + k] += recs[r * w + i] * recs[r * w + k];
    }
  }
  // Elimination runs without row exchanges, so the regressors must be linearly independent over
  // the complete rows; otherwise a pivot becomes zero and the divisions below break down.
  for (int c = 0; c < k; ++c)
    for (int r = c + 1; r < k; ++r) {
      const double f = A[r * (k + 1) + c] / A[c * (k + 1) + c];
      for (int j = c; j <= k; ++j) A[r * (k + 1) + j] -= f * A[c * (k + 1) + j];
    }
  std::vector<double> b(k);
  // Back substitution runs from the last coefficient up, because b[c] needs all later
  // coefficients.
  for (int c = k - 1; c >= 0; --c) {
    double s = A[c * (k + 1) + k];
    for (int j = c + 1; j < k; ++j) s -= A[c * (k + 1) + j] * b[j];
    b[c] = s / A[c * (k + 1) + c];
  }
  // Presetting NaN keeps e aligned with the records: a skipped row holds its place instead of
  // shifting the later residuals.
  std::vector<double> e(n, NAN);
  for (int r = 0; r < n; ++r) {
    if (!complete(r)) continue;
    e[r] = recs[r * w + k];
    for (int i = 0; i < k; ++i) e[r] -= recs[r * w + i] * b[i];
  }
  return e;
}

// ------------------------------------------------------------ BLUS

struct BlusRun {
  int rc;
  std::vector<double> out;
  std::vector<RecordedMessage> msgs;
};

// Runs the BLUS kind with a utility file as output and collects the return code, the residuals and
// the messages. The residuals are read back only when the code is 0, so out stays empty after a
// refusal. The host has to exist before the file is created, and the file must be read before it
// is closed.
BlusRun runBlus(const std::vector<double>& recs, int k) {
  Host h;
  HostUtilFile* out = nullptr;
  HostUtilFileAttr attr{8, 0};
  EXPECT_EQ(qzUtilFileCreate(&out, &attr), 0);
  auto q = diagfix::request(kDiagBlus, recs, k);
  q.outFile = out;
  q.printMsg = 1;
  moddiag_run(&q);
  BlusRun r{q.returnCode, {}, h.diag()};
  if (q.returnCode == 0) r.out = diagfix::readFile(out, (size_t)q.obsCount);
  qzUtilFileClose(out, 1);
  return r;
}

double olsRss(const std::vector<double>& recs, int k) {
  double rss = 0.0;
  for (double e : olsOracle(recs, k))
    if (!std::isnan(e)) rss += e * e;
  return rss;
}

TEST(Blus, SumOfSquaresIsTheResidualSumAndShiftsAlongTheRegressorsDoNothing) {
  std::vector<double> recs = ref40().records;
  // Index 4 * 7 + 1 = 29 is the second regressor of record 7, which leaves 39 complete records.
  recs[4 * 7 + 1] = NAN;  // an incomplete record among the base records' neighbours
  const BlusRun r = runBlus(recs, 3);
  ASSERT_EQ(r.rc, 0);
  ASSERT_EQ(r.out.size(), 40u);
  double ss = 0.0;
  int missing = 0;
  for (double v : r.out) {
    if (miss(v)) ++missing;
    else ss += v * v;
  }
  EXPECT_EQ(missing, 3 + 1);  // the base records and the incomplete one
  EXPECT_TRUE(miss(r.out[7]));
  // BLUS residuals are an orthonormal transform of the OLS residuals onto n - k dimensions, here
  // 39 - 3 = 36 values, so both sets have the same sum of squares.
  EXPECT_NEAR(ss, olsRss(recs, 3), 1e-8 * ss);
  // y + X g leaves every BLUS residual unchanged.
  std::vector<double> shifted = recs;
  // The shift is X g with g = (2, -0.5, 3), the 2.0 standing for the constant column. In record 7
  // the missing regressor also makes y missing, so the same record stays incomplete.
  for (size_t t = 0; t < 40; ++t) shifted[4 * t + 3] += 2.0 - 0.5 * shifted[4 * t + 1] + 3.0 * shifted[4 * t + 2];
  const BlusRun s = runBlus(shifted, 3);
  ASSERT_EQ(s.rc, 0);
  for (size_t t = 0; t < 40; ++t) {
    // The same records must be missing in both runs, and those are skipped because EXPECT_NEAR
    // fails on NaN.
    if (miss(r.out[t])) {
      EXPECT_TRUE(miss(s.out[t]));
      continue;
    }
    EXPECT_NEAR(s.out[t], r.out[t], 1e-8) << t;
  }
}

TEST(Blus, BaseSetOnlyAndTooFewRecords) {
  // Exactly three records for three regressors: all are used up as base records and no residual is
  // left over, yet the call succeeds.
  std::vector<double> recs(ref40().records.begin(), ref40().records.begin() + 4 * 3);
  BlusRun r = runBlus(recs, 3);
  EXPECT_EQ(r.rc, 0);
  for (double v : r.out) EXPECT_TRUE(miss(v));
  // Two records cannot supply a base set for three regressors, so the request is refused with a
  // message.
  recs.resize(4 * 2);
  r = runBlus(recs, 3);
  EXPECT_EQ(r.rc, kDiagTooFew);
  ASSERT_EQ(r.msgs.size(), 1u);
  EXPECT_EQ(r.msgs[0].number, 508);
  EXPECT_EQ(r.msgs[0].args.at(0), "BLUS residuals");
}

// ------------------------------------------------------------ kinds 11, 12

struct SeriesRequest {
  // The request q points into these vectors and into errp and dummy, so the object must outlive
  // the run and should not be copied: a copy's q would still point at the original's storage.
  std::vector<double> resid, stat, pv;
  double errp[2];
  double dummy = 0.0;
  DiagTestRequest q{};
  SeriesRequest(uint8_t kind, std::vector<double> e, int m, double sigma2) : resid(std::move(e)) {
    // Room for two blocks of m results. The ARCH kind puts the portmanteau statistics in slots 0
    // to m - 1 and the LM statistics in m to 2m - 1.
    stat.assign(2 * m, 0.0);
    pv.assign(2 * m, 0.0);
    errp[0] = 0.0;
    errp[1] = sigma2;
    q.testKind = kind;
    q.depCount = 1;
    q.dataInMemory = 1;
    q.data = &dummy;
    q.resid = resid.data();
    q.residCount = (int32_t)resid.size();
    q.errParams = errp;
    q.maxOrder = m;
    q.resultCap = 2 * m;
    q.resultCount = 2 * m;
    q.stat.arr = stat.data();
    q.pValue.arr = pv.data();
    q.tol = kMissing;
  }
};

std::vector<double> noisy(int n) {
  std::vector<double> e(n);
  // Deterministic, so each run sees the same series. The slow sine moves the amplitude between 0.5
  // and 1.5, which gives the squares some dependence to measure. The product starts with a double,
  // so t * t is never formed as an integer.
  for (int t = 0; t < n; ++t) e[t] = std::sin(1.3 * t * t + 0.4) * (1.0 + 0.5 * std::sin(0.2 * t));
  return e;
}

TEST(SquaredResiduals, PortmanteauAndLmAgreeWithTheirDefinitions) {
  Host h;
  std::vector<double> e = noisy(60);
  e[17] = kMissing;
  const double s2 = 0.6;
  const int m = 3, N = 60;
  SeriesRequest r(kDiagArch, e, m, s2);
  moddiag_run(&r.q);
  ASSERT_EQ(r.q.returnCode, 0);
  // Oracle: a = e^2 (sigma2 where missing), d = a - sigma2.
  std::vector<double> a(N), d(N);
  for (int t = 0; t < N; ++t) {
    // Filling a missing residual with sigma2 makes its deviation d exactly zero, so it adds
    // nothing to the autocorrelations, even as a lagged value.
    a[t] = miss(e[t]) ? s2 : e[t] * e[t];
    d[t] = a[t] - s2;
  }
  double C0 = 0.0, sum = 0.0;
  for (int t = 0; t < N; ++t)
    if (!miss(e[t])) C0 += d[t] * d[t];
  for (int j = 1; j <= m; ++j) {
    double rj = 0.0;
    for (int t = j; t < N; ++t)
      if (!miss(e[t])) rj += d[t - j] * d[t];
    rj /= C0;
    sum += rj * rj / (N - j);
    // The sum is cumulative, so entry j - 1 tests lags 1 to j together with j degrees of freedom.
    // N stays 60 although one residual is missing.
    EXPECT_NEAR(r.stat[j - 1], N * (N + 2.0) * sum, 1e-9) << j;
    EXPECT_NEAR(r.pv[j - 1], chisq_upper(r.stat[j - 1], j), 1e-12);
  }
  // LM(q): (N - u) times the uncentred R^2 of d on 1 and lags 1..q of a.
  for (int q = 1; q <= m; ++q) {
    const int k = q + 1;
    std::vector<double> A(k * (k + 1), 0.0);
    double D = 0.0;
    for (int t = 0; t < N; ++t) {
      // A missing residual drops its own row only; its filled value sigma2 still serves as a lag
      // in the following rows.
      if (miss(e[t])) continue;
      std::vector<double> x(k);
      x[0] = 1.0;
      // Lags before the start of the series count as zero, so the first q rows stay in the
      // regression.
      for (int j = 1; j <= q; ++j) x[j] = t - j >= 0 ? a[t - j] : 0.0;
      for (int i = 0; i < k; ++i) {
        for (int jj = 0; jj < k; ++jj) A[i * (k + 1) + jj] += x[i] * x[jj];
        A[i * (k + 1) + k] += x[i] * d[t];
      }
      D += d[t] * d[t];
    }
    std::vector<double> W(k);
    // The right-hand side is saved here because the elimination overwrites it, and the explained
    // sum of squares below is the product of the original X'd with b.
    for (int i = 0; i < k; ++i) W[i] = A[i * (k + 1) + k];
    for (int c = 0; c < k; ++c)
      for (int rr = c + 1; rr < k; ++rr) {
        const double f = A[rr * (k + 1) + c] / A[c * (k + 1) + c];
        for (int jj = c; jj <= k; ++jj) A[rr * (k + 1) + jj] -= f * A[c * (k + 1) + jj];
      }
    std::vector<double> b(k);
    for (int c = k - 1; c >= 0; --c) {
      double s = A[c * (k + 1) + k];
      for (int jj = c + 1; jj < k; ++jj) s -= A[c * (k + 1) + jj] * b[jj];
      b[c] = s / A[c * (k + 1) + c];
    }
    double expl = 0.0;
    for (int i = 0; i < k; ++i) expl += W[i] * b[i];
    // N - 1 = 59 is the number of rows used, as one residual is missing. With m = 3, the LM
    // statistic for q = 1 sits in slot 3.
    EXPECT_NEAR(r.stat[m + q - 1], (N - 1) * expl / D, 1e-8) << q;
    EXPECT_NEAR(r.pv[m + q - 1], chisq_upper(r.stat[m + q - 1], q), 1e-12);
  }
}

TEST(SquaredResiduals, NoDeviationGivesZeroQAndNoLm) {
  Host h;
  // 0.5 squared is exactly 0.25 in binary, so every deviation is exactly zero and the results can
  // be compared without a tolerance.
  SeriesRequest r(kDiagArch, std::vector<double>(20, 0.5), 2, 0.25);
  moddiag_run(&r.q);
  ASSERT_EQ(r.q.returnCode, 0);
  for (int j = 0; j < 2; ++j) {
    EXPECT_EQ(r.stat[j], 0.0);
    EXPECT_EQ(r.pv[j], 0.9999);
    EXPECT_TRUE(miss(r.stat[2 + j]));
    EXPECT_TRUE(miss(r.pv[2 + j]));
  }
  // Too small result arrays are refused before anything is written.
  SeriesRequest small(kDiagArch, noisy(20), 4, 0.5);
  // Four lags need 2 * 4 = 8 result slots, and 6 are declared.
  small.q.resultCap = 6;
  small.q.resultCount = 6;
  moddiag_run(&small.q);
  EXPECT_EQ(small.q.returnCode, kDiagNoResultSpace);
}

TEST(SquaredResiduals, LagSumTestMatchesItsDefinition) {
  Host h;
  std::vector<double> e = noisy(50);
  e[9] = kMissing;
  const double s2 = 0.7;
  const int m = 3, N = 50;
  SeriesRequest r(kDiagSqResid, e, m, s2);
  moddiag_run(&r.q);
  ASSERT_EQ(r.q.returnCode, 0);
  std::vector<double> a(N);
  for (int t = 0; t < N; ++t) a[t] = miss(e[t]) ? s2 : e[t] * e[t];
  // The kernel overwrites the request's own copy of the residuals; the local e keeps the raw
  // values for the oracle.
  for (int t = 0; t < N; ++t) EXPECT_EQ(r.resid[t], a[t]);  // squared in place
  for (int q = 1; q <= m; ++q) {
    double S1 = 0, S2 = 0, S3 = 0;
    for (int t = q; t < N; ++t) {
      double w = 0;
      for (int i = 1; i <= q; ++i) w += a[t - i];
      S1 += w, S2 += w * w, S3 += w * a[t];
    }
    // The numerator is the sum of w * (a / sigma2 - 1). For normal errors that factor has variance
    // 2, so the denominator is the root of twice the centred sum of squares of w over its N - q
    // rows.
    const double z = (S3 / s2 - S1) / std::sqrt(2 * S2 - 2 * S1 * S1 / (N - q));
    EXPECT_NEAR(r.stat[q - 1], z, 1e-9);
    EXPECT_NEAR(r.pv[q - 1], 2 * probnorm(-std::fabs(z)), 1e-12);
  }
  // Every value equal to sigma2: no variance term, all missing.
  SeriesRequest c(kDiagSqResid, std::vector<double>(12, 1.0), 2, 1.0);
  moddiag_run(&c.q);
  for (int q = 0; q < 2; ++q) {
    EXPECT_TRUE(miss(c.stat[q]));
    EXPECT_TRUE(miss(c.pv[q]));
  }
}

// ------------------------------------------------------------ kind 20

struct DwRequest {
  // The constructor sizes pv from stat, which works because members are initialised in declaration
  // order. The preset -1 is no possible probability, so an entry the kernel never wrote stands
  // out. Entry i of stat belongs to order i + 1.
  std::vector<double> design, stat, pv;
  double dummy = 0.0;
  DiagTestRequest q{};
  DwRequest(std::vector<double> X, int m, int p, std::vector<double> d)
      : design(std::move(X)), stat(std::move(d)), pv(stat.size(), -1.0) {
    q.testKind = kDiagDwExact;
    q.depCount = 1;
    q.dataInMemory = 1;
    q.data = &dummy;
    q.dwObs = m;
    q.dwColCount = p;
    q.dwOrders = (int32_t)stat.size();
    q.dwDesign = design.data();
    q.dwStat = stat.data();
    q.dwPValue = pv.data();
  }
};

// The Durbin-Watson statistic of the OLS residuals of y on the design.
double dwStatistic(const std::vector<double>& recs, int k) {
  // Needs complete records throughout: a single NaN residual would turn both sums into NaN.
  const std::vector<double> e = olsOracle(recs, k);
  double num = 0, den = 0;
  for (size_t r = 0; r < e.size(); ++r) {
    den += e[r] * e[r];
    if (r) num += (e[r] - e[r - 1]) * (e[r] - e[r - 1]);
  }
  return num / den;
}

TEST(DwExact, MatchesReferenceProbability) {
  Host h;
  const std::vector<double>& recs = ref40().records;
  std::vector<double> X;
  // Copies the three regressors of each record and leaves out y, as the exact probability depends
  // on the design and the statistic alone.
  for (int t = 0; t < 40; ++t) X.insert(X.end(), {recs[4 * t], recs[4 * t + 1], recs[4 * t + 2]});
  const double d = dwStatistic(recs, 3);
  EXPECT_NEAR(d, refR("dw40_stat"), 1e-10);
  // Order 1 against the reference; order 2 and a missing statistic ride along.
  DwRequest r(X, 40, 3, {d, 1.5, kMissing});
  moddiag_run(&r.q);
  ASSERT_EQ(r.q.returnCode, 0);
  EXPECT_NEAR(r.pv[0], refR("dw40_p"), 5e-5);
  EXPECT_GT(r.pv[1], 0.0);
  EXPECT_LT(r.pv[1], 1.0);
  // One missing statistic among valid ones only makes its own probability missing; EdgeCodes
  // covers the case where none is valid.
  EXPECT_TRUE(miss(r.pv[2]));
  // The second series: a regression of y on x with 100 rows.
  std::ifstream csv(std::string(TVX_SOURCE_DIR) + "/test/difftests/data/unitroot100.csv");
  std::string line;
  std::getline(csv, line);
  std::vector<double> xy, Xd;
  while (std::getline(csv, line)) {
    double x, y, z;
    ASSERT_EQ(std::sscanf(line.c_str(), "%lf,%lf,%lf", &x, &y, &z), 3);
    // Two layouts of the same rows: xy carries y for the oracle, Xd holds the design alone. The
    // third column z is parsed only to check the line.
    xy.insert(xy.end(), {1.0, x, y});
    Xd.insert(Xd.end(), {1.0, x});
  }
  const double d2 = dwStatistic(xy, 2);
  EXPECT_NEAR(d2, refR("dwxy_stat"), 1e-10);
  DwRequest r2(Xd, 100, 2, {d2});
  moddiag_run(&r2.q);
  ASSERT_EQ(r2.q.returnCode, 0);
  EXPECT_NEAR(r2.pv[0], refR("dwxy_p"), 5e-5);
}

TEST(DwExact, EdgeCodes) {
  Host h;
  const std::vector<double>& recs = ref40().records;
  std::vector<double> X;
  for (int t = 0; t < 40; ++t) X.insert(X.end(), {recs[4 * t], recs[4 * t + 1], recs[4 * t + 2]});
  // The statistic cannot be negative, so the lower-tail probability at zero is exactly 0.
  DwRequest zero(X, 40, 3, {0.0});
  moddiag_run(&zero.q);
  EXPECT_EQ(zero.q.returnCode, 0);
  EXPECT_EQ(zero.pv[0], 0.0);
  DwRequest none(X, 40, 3, {});
  moddiag_run(&none.q);
  EXPECT_EQ(none.q.returnCode, 1);
  DwRequest allMissing(X, 40, 3, {kMissing});
  moddiag_run(&allMissing.q);
  EXPECT_EQ(allMissing.q.returnCode, 1);
  std::vector<double> bad = X;
  // Index 61 is the second regressor of row 20; a hole in the design fails the call instead of
  // dropping the row.
  bad[3 * 20 + 1] = kMissing;
  DwRequest hole(bad, 40, 3, {1.5});
  moddiag_run(&hole.q);
  EXPECT_EQ(hole.q.returnCode, 3);
  DwRequest noDesign(X, 40, 3, {1.5});
  noDesign.q.dwDesign = nullptr;
  moddiag_run(&noDesign.q);
  EXPECT_EQ(noDesign.q.returnCode, 2);
}

// Probabilities at 10, 50 and 300 observations against the inversion
// integral of every order and the exact order-1 probability of another
// tool (absent where that tool falls back to an approximation).
struct DwCase {
  // Prefix of the reference entries: n10 leads to n10_d1 to n10_d3 for the statistics and n10_p1
  // to n10_p3 for the probabilities.
  const char* key;
  const char* csv;  // under the source tree
  bool constant;    // a constant column first
  double yShift;    // taken off y
};

TEST(DwExact, MatchesReferencesAtSeveralSizes) {
  Host h;
  const std::map<std::string, double> ref =
      testsupport::readReference(std::string(TVX_SOURCE_DIR) + "/test/difftests/data/dwexact_reference.txt");
  ASSERT_FALSE(ref.empty());
  const DwCase cases[] = {
      {"n10", "test/difftests/data/dwexact10.csv", true, 0.0},
      {"n50", "test/difftests/data/dwexact50.csv", true, 0.0},
      {"n300", "test/e2e/data/dwmid.csv", true, 0.0},
      {"n300noint", "test/e2e/data/dwmid.csv", false, 1.0},
  };
  for (const DwCase& c : cases) {
    SCOPED_TRACE(c.key);
    const auto rows = testsupport::readNumericCsv(std::string(TVX_SOURCE_DIR) + "/" + c.csv);
    ASSERT_FALSE(rows.empty());
    // The last CSV column is y, so a row supplies one regressor fewer than it has columns, plus
    // the constant if the case asks for one.
    const int m = (int)rows.size(), k = (int)rows[0].size() - 1 + (c.constant ? 1 : 0);
    std::vector<double> recs, X;
    for (const auto& r : rows) {
      std::vector<double> x;
      if (c.constant) x.push_back(1.0);
      x.insert(x.end(), r.begin(), r.end() - 1);
      X.insert(X.end(), x.begin(), x.end());
      recs.insert(recs.end(), x.begin(), x.end());
      recs.push_back(r.back() - c.yShift);
    }
    const std::vector<double> e = olsOracle(recs, k);
    std::vector<double> d;
    for (int j = 1; j <= 3; ++j) {
      double num = 0, den = 0;
      for (int r = 0; r < m; ++r) {
        den += e[r] * e[r];
        // The order-j numerator starts at row j, where the first lagged partner exists, while the
        // denominator runs over all m rows.
        if (r >= j) num += (e[r] - e[r - j]) * (e[r] - e[r - j]);
      }
      d.push_back(num / den);
      EXPECT_NEAR(d.back(), ref.at(std::string(c.key) + "_d" + std::to_string(j)), 1e-10);
    }
    DwRequest r(X, m, k, d);
    moddiag_run(&r.q);
    ASSERT_EQ(r.q.returnCode, 0);
    for (int j = 1; j <= 3; ++j)
      EXPECT_NEAR(r.pv[j - 1], ref.at(std::string(c.key) + "_p" + std::to_string(j)), 5e-5) << "order " << j;
    const auto other = ref.find(std::string(c.key) + "_lmtest_p1");
    if (other != ref.end()) {
      EXPECT_NEAR(r.pv[0], other->second, 5e-5);
    }
  }
}

// Far out on the abscissa the integrand is the imaginary part of a product
// of hundreds of factors of modulus far below 1: x f(x) must be that tiny
// number, not a remainder left by stopping the product early.
TEST(DwExact, IntegrandFarTailIsTheFullProduct) {
  const int n = 297;
  std::vector<double> v(n + 1);
  v[0] = 1.9;
  // These are the eigenvalues of the second-difference matrix, all between 0 and 4. Slot 0 holds
  // the statistic they are compared with, so the eigenvalues start at slot 1.
  for (int k = 1; k <= n; ++k) v[k] = 2.0 - 2.0 * std::cos(3.141592653589793 * k / (n + 1));
  for (double x : {0.01, 0.05, 1.0, 1e3, 1e6, 1e9}) {
    SCOPED_TRACE(x);
    // The full product in polar form, its modulus through logarithms.
    double logr = 0.0, th = 0.0;
    for (int k = 1; k <= n; ++k) {
      const double a = 2.0 * x * (v[k] - v[0]);
      // Each factor (1 + ia)^(-1/2) has modulus (1 + a^2)^(-1/4) and turns the phase by half of
      // atan(a). Adding logarithms keeps the running value finite where the product of 297 moduli
      // would underflow; only the final exp may then become zero.
      logr -= 0.25 * std::log1p(a * a);
      th += 0.5 * std::atan(a);
    }
    const double full = -std::exp(logr) * std::sin(th);
    difftests::DwIntegrandContext ctx{0, n, v.data()};
    // The preset 1.0 makes a result that was never written fail at the large abscissas, where x *
    // f must be almost zero.
    double f = 1.0;
    ASSERT_EQ(difftests::imhofterm(x, &ctx, &f), 0);
    // The integrand carries a factor 1 / x, which multiplying by x removes. The absolute term
    // 1e-14 covers abscissas where the full product is practically zero and a relative bound would
    // allow nothing.
    EXPECT_NEAR(x * f, full, 1e-14 + 1e-9 * std::fabs(full));
  }
}

}  // namespace
