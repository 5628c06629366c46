/*
 * Runs the diagnostic kernels through moddiag_run and compares their results with stored reference
 * values, with hand-built data whose outcome is known, or with a second request that must agree. A
 * test first sets up a Host, then builds a request from flat records (k regressors followed by y),
 * points the result slots at local arrays, runs it, and checks the return code before the numbers.
 * Several tests repeat the run with the records in a utility file, which must give the same
 * answers as memory. The stability tests read their results back from an output file, and the
 * critical values behind their bounds are also tested directly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tarvelix/difftests/diagtest.h"
#include "tarvelix/difftests/internal.h"
#include "tarvelix/difftests/qrfactor.h"
#include "test/difftests/diagfixture.h"

namespace {

using diagfix::Host;
using diagfix::request;
using diagfix::useList;
using diagfix::useResults;

// The function-local static is built on the first call and then shared by the tests as const data,
// so a test that needs altered records must copy them first.
const diagfix::Reference& ref() {
  static const diagfix::Reference r;
  return r;
}

// OLS residuals of y on the k regressors, records [x, y].
std::vector<double> olsResiduals(const std::vector<double>& recs, int k) {
  // A record is k regressors plus y, so the count follows from the size: 160 values with k = 3
  // give 40 records.
  const int w = k + 1, n = (int)(recs.size() / w);
  // The factorization works in this copy, because the original records are needed again below for
  // the fitted values.
  std::vector<double> a(recs), d(w);
  // All w columns are passed, so y is carried through the factorization along with the regressors.
  // The solve on the next step can then take its right-hand side from column k of the same array.
  qrpivot(a.data(), d.data(), n, w, w, 1e-12);
  std::vector<double> b(k);
  EXPECT_EQ(trifactop(1, k, 1, w, w, 1, a.data(), a.data() + k, b.data()), 0);
  std::vector<double> e(n);
  for (int t = 0; t < n; ++t) {
    double f = 0;
    for (int j = 0; j < k; ++j) f += recs[t * w + j] * b[j];
    e[t] = recs[t * w + k] - f;
  }
  return e;
}

// Chooses where the kernel finds the records: false leaves them in memory, true puts them in a
// utility file.
struct Source {
  bool file;
};

class GodfreyReference : public ::testing::TestWithParam<Source> {};

// The request the FIT makes: residuals in the records, orders 1 .. 4.
TEST_P(GodfreyReference, MatchesLmtestWithZeroFill) {
  Host h;
  const auto& R = ref();
  ASSERT_EQ(R.n, 40);
  const auto e = olsResiduals(R.records, 3);
  std::vector<double> recs(R.records);
  // Column 3 is y, so the residuals take its place and the regressors stay as they were.
  for (int t = 0; t < R.n; ++t) recs[t * 4 + 3] = e[t];
  auto q = request(kDiagGodfrey, recs, 3);
  HostUtilFile* f = nullptr;
  if (GetParam().file) {
    f = diagfix::writeFile(recs, 4);
    // The memory pointer is cleared as well, so the records can come only from the file.
    q.dataInMemory = 0, q.data = nullptr, q.utilFile = f;
  }
  q.residualsGiven = 1;
  // Orders 1 to 4 each need one result entry, so the order, the capacity and the count are set
  // together and must fit the arrays below.
  q.lagOrder = q.resultCap = q.resultCount = 4;
  double st[4], pv[4];
  q.stat.arr = st, q.pValue.arr = pv;
  moddiag_run(&q);
  ASSERT_EQ(q.returnCode, 0);
  EXPECT_EQ(q.usedCount, 40);
  for (int j = 1; j <= 4; ++j) {
    EXPECT_NEAR(st[j - 1], R["godfrey.stat." + std::to_string(j)], 1e-9) << j;
    EXPECT_NEAR(pv[j - 1], R["godfrey.p." + std::to_string(j)], 1e-10) << j;
    // With zero fill, all orders use the same 40 records and each adds a column to the one before,
    // so the fit, and with it the statistic, cannot fall.
    if (j > 1) { EXPECT_GE(st[j - 1], st[j - 2]); }
  }
  // The initial regression inside the kernel gives the same statistics.
  auto r = request(kDiagGodfrey, R.records, 3);
  r.lagOrder = r.resultCap = r.resultCount = 4;
  double s2[4], p2[4];
  r.stat.arr = s2, r.pValue.arr = p2;
  moddiag_run(&r);
  ASSERT_EQ(r.returnCode, 0);
  for (int j = 0; j < 4; ++j) EXPECT_NEAR(s2[j], st[j], 1e-9);
  // In the memory case f is still null, so there is nothing to close.
  if (f) qzUtilFileClose(f, 1);
}

INSTANTIATE_TEST_SUITE_P(Records, GodfreyReference, ::testing::Values(Source{false}, Source{true}),
                         [](const auto& i) { return i.param.file ? std::string("File") : std::string("Memory"); });

TEST(Godfrey, MissingRecordJoinsItsNeighboursAndZeroResiduals) {
  Host h;
  auto recs = diagfix::synthetic(30);
  auto withGap = recs;
  // One missing regressor, in the record with index 10, takes the whole record out, which is why
  // usedCount is 29 below.
  withGap[10 * 4 + 2] = NAN;
  std::vector<double> dropped;
  for (int t = 0; t < 30; ++t)
    if (t != 10) dropped.insert(dropped.end(), recs.begin() + t * 4, recs.begin() + t * 4 + 4);
  double a[3], pa[3], b[3], pb[3];
  auto q1 = request(kDiagGodfrey, withGap, 3);
  q1.lagOrder = q1.resultCap = q1.resultCount = 3;
  q1.stat.arr = a, q1.pValue.arr = pa;
  moddiag_run(&q1);
  auto q2 = request(kDiagGodfrey, dropped, 3);
  q2.lagOrder = q2.resultCap = q2.resultCount = 3;
  q2.stat.arr = b, q2.pValue.arr = pb;
  moddiag_run(&q2);
  ASSERT_EQ(q1.returnCode, 0);
  EXPECT_EQ(q1.usedCount, 29);
  // Equality with the dropped series shows that lags run over the complete records: the one at
  // index 11 has the one at index 9 as its lag 1.
  for (int j = 0; j < 3; ++j) EXPECT_NEAR(a[j], b[j], 1e-10);
  // All residuals zero: no order has a positive R-squared.
  std::vector<double> zero(recs);
  for (int t = 0; t < 30; ++t) zero[t * 4 + 3] = 0.0;
  auto z = request(kDiagGodfrey, zero, 3);
  z.residualsGiven = 1;
  z.lagOrder = z.resultCap = z.resultCount = 3;
  z.stat.arr = a, z.pValue.arr = pa;
  moddiag_run(&z);
  EXPECT_EQ(z.returnCode, 0);
  // Code 0 does not promise numbers here: the request succeeds, yet each order reports missing
  // values.
  for (int j = 0; j < 3; ++j) EXPECT_TRUE(ismissing(a[j]) && ismissing(pa[j]));
}

TEST(Godfrey, FailedLoadNamesTheTest) {
  Host h;
  const auto& R = ref();
  HostUtilFile* f = diagfix::writeFile(R.records, 4);
  auto q = request(kDiagGodfrey, R.records, 3);
  q.dataInMemory = 0, q.data = nullptr, q.utilFile = f;
  q.obsCount = 45;  // five records more than the file holds
  q.lagOrder = 1;
  q.printMsg = 1;
  moddiag_run(&q);
  EXPECT_EQ(q.returnCode, 9);
  ASSERT_TRUE(h.saw(507));
  // saw() accepts the message anywhere in the log, while back() also requires the last message to
  // carry the test's name as its first argument.
  EXPECT_EQ(h.diag().back().args.at(0), "Godfrey's LM test");
  qzUtilFileClose(f, 1);
}

TEST(Chow, MatchesStructuralChangeReference) {
  Host h;
  const auto& R = ref();
  std::vector<double> first30(R.records.begin(), R.records.begin() + 30 * 4);
  HostUtilFile* f = diagfix::writeFile(first30, 4);
  for (bool file : {false, true}) {
    auto q = request(kDiagChow, first30, 3);
    if (file) q.dataInMemory = 0, q.data = nullptr, q.utilFile = f;
    // The break point is the first record of the second window, so 16 splits the 30 records into 1
    // .. 15 and 16 .. 30.
    q.lag.lag = 16;
    moddiag_run(&q);
    ASSERT_EQ(q.returnCode, 0);
    EXPECT_NEAR(q.stat.value, R["chow.stat"], 1e-9);
    EXPECT_NEAR(q.pValue.value, R["chow.p"], 1e-11);
    EXPECT_EQ(q.numDf.value, 3);
    // Both windows fit 3 coefficients, so df2 = 30 - 2 * 3 = 24.
    EXPECT_EQ(q.denDf.value, 24);
  }
  // Predictive form: break point 25 of 30 fits records 1 .. 24.
  auto p = request(kDiagChow, first30, 3);
  p.variant = 2;
  p.lag.lag = 25;
  moddiag_run(&p);
  ASSERT_EQ(p.returnCode, 0);
  EXPECT_NEAR(p.stat.value, R["pchow.stat"], 1e-9);
  EXPECT_NEAR(p.pValue.value, R["pchow.p"], 1e-11);
  // Records 25 .. 30 are predicted, which gives df1 = 6; the 24 fitted records less 3 coefficients
  // give df2 = 21.
  EXPECT_EQ(p.numDf.value, 6);
  EXPECT_EQ(p.denDf.value, 21);
  // Break point 3: the window is 3 .. 30 and df1 = 2.
  p = request(kDiagChow, first30, 3);
  p.variant = 2;
  p.lag.lag = 3;
  moddiag_run(&p);
  EXPECT_EQ(p.numDf.value, 2);
  // The fitted window holds 28 records, and 28 - 3 = 25.
  EXPECT_EQ(p.denDf.value, 25);
  // A missing value in window 1 lowers df2 by one.
  auto gap = first30;
  gap[4 * 4 + 1] = NAN;
  auto g = request(kDiagChow, gap, 3);
  g.lag.lag = 16;
  moddiag_run(&g);
  // 29 complete records remain, so df2 = 29 - 6 = 23.
  EXPECT_EQ(g.denDf.value, 23);
  qzUtilFileClose(f, 1);
}

TEST(Chow, MessagesNameTheTest) {
  Host h;
  auto recs = diagfix::synthetic(20);
  std::vector<double> yOnly;
  for (int t = 0; t < 20; ++t) yOnly.push_back(recs[t * 4 + 3]);
  // The records hold y alone and the regressor count is 0, so there is no design to fit and the
  // request must end with code 9.
  auto q = request(kDiagChow, yOnly, 0);
  q.lag.lag = 5;
  q.printMsg = 1;
  moddiag_run(&q);
  EXPECT_EQ(q.returnCode, 9);
  ASSERT_TRUE(h.saw(514));
  EXPECT_EQ(h.diag().back().args.at(0), "Chow test");
}

// Subsamples that fit exactly leave F undefined. Both forms follow one
// rule: that break point gets no number and a warning naming the test and
// the point, a later point of the list is still tested, and the request
// ends with code 9.
TEST(Chow, ExactSubsampleFitsFollowOneRuleInBothForms) {
  // Two exact lines meeting at observation 11: a break there has exact
  // subsamples in both forms, a break at 13 has not.
  std::vector<double> recs;
  for (int t = 0; t < 16; ++t) recs.insert(recs.end(), {1.0, (double)t, t < 10 ? 2.0 * t : 50.0 + t});
  for (const int variant : {1, 2}) {
    SCOPED_TRACE(variant);
    Host h;
    int32_t list[] = {11, 13};
    auto q = request(kDiagChow, recs, 2);
    q.variant = (uint8_t)variant;
    useList(q, list, 2);
    q.printMsg = 1;
    double st[2], pv[2], nd[2], dd[2];
    useResults(q, 2, st, pv, nd, dd);
    moddiag_run(&q);
    EXPECT_EQ(q.returnCode, 9);
    EXPECT_TRUE(std::isnan(st[0]));
    EXPECT_TRUE(std::isnan(pv[0]));
    ASSERT_TRUE(h.saw(523));
    // The warning need not be the last message, since the second point is tested after it; the
    // whole log is searched.
    for (const auto& m : h.diag())
      if (m.number == 523) {
        EXPECT_EQ(m.args.at(0), "Chow test");
        EXPECT_EQ(m.args.at(1), "11");
      }
    // The second point is tested all the same.
    EXPECT_GT(st[1], 0.0);
    EXPECT_GT(pv[1], 0.0);
    EXPECT_LT(pv[1], 1.0);
  }
}

TEST(Reset, MatchesLmtestAndFindsAQuadraticRelation) {
  Host h;
  const auto& R = ref();
  auto q = request(kDiagReset, R.records, 3);
  q.fTestCount = 2;
  double st[2], pv[2];
  useResults(q, 2, st, pv);
  moddiag_run(&q);
  ASSERT_EQ(q.returnCode, 0);
  for (int j = 1; j <= 2; ++j) {
    EXPECT_NEAR(st[j - 1], R["reset.stat." + std::to_string(j)], 1e-8) << j;
    EXPECT_NEAR(pv[j - 1], R["reset.p." + std::to_string(j)], 1e-9) << j;
  }
  std::vector<double> quad;
  for (int t = 0; t < 30; ++t) {
    const double x = t * 0.3;
    // The straight-line fit misses the 0.8 x * x term, so the test must reject strongly. The small
    // sine term keeps the residuals from vanishing once the curvature is fitted.
    quad.insert(quad.end(), {1.0, x, 1 + x + 0.8 * x * x + 0.1 * std::sin(3.1 * t * t)});
  }
  auto g = request(kDiagReset, quad, 2);
  g.fTestCount = 1;
  useResults(g, 1, st, pv);
  moddiag_run(&g);
  ASSERT_EQ(g.returnCode, 0);
  EXPECT_GT(st[0], 100.0);
  EXPECT_LT(pv[0], 1e-6);
}

TEST(Normality, MatchesJarqueBeraReference) {
  Host h;
  const auto& R = ref();
  HostUtilFile* f = diagfix::writeFile(R.records, 4);
  for (bool file : {false, true}) {
    auto q = request(kDiagNormality, R.records, 3);
    if (file) q.dataInMemory = 0, q.data = nullptr, q.utilFile = f;
    moddiag_run(&q);
    ASSERT_EQ(q.returnCode, 0);
    EXPECT_NEAR(q.stat.value, R["jb.stat"], 1e-10);
    EXPECT_NEAR(q.pValue.value, R["jb.p"], 1e-10);
    EXPECT_FALSE(ismissing(q.skewness));
    EXPECT_FALSE(ismissing(q.kurtosis));
  }
  auto few = request(kDiagNormality, R.records, 3);
  // Only the count is lowered; the data still holds 40 records. Two observations are too few,
  // which gives code 3 rather than 9.
  few.obsCount = 2;
  few.printMsg = 1;
  moddiag_run(&few);
  EXPECT_EQ(few.returnCode, 3);
  ASSERT_TRUE(h.saw(508));
  EXPECT_EQ(h.diag().back().args.at(0), "Normality test");
  std::vector<double> exact;
  // y = 3 - t lies exactly on the two regressors, so the residuals have no spread and skewness and
  // kurtosis are undefined.
  for (int t = 0; t < 10; ++t) exact.insert(exact.end(), {1.0, (double)t, 3.0 - t});
  auto e = request(kDiagNormality, exact, 2);
  moddiag_run(&e);
  EXPECT_EQ(e.returnCode, 9);
  EXPECT_TRUE(ismissing(e.stat.value) && ismissing(e.skewness) && ismissing(e.kurtosis));
  qzUtilFileClose(f, 1);
}

TEST(Stability, CriticalValueTable) {
  // Sizes of 0 and -3 must give the value for size 1, 0.475 at level 0.05, so sizes below the
  // table's start are held at its first entry.
  const struct {
    double alpha;
    int np;
    double c0;
  } cases[] = {{0.05, 1, 0.475},   {0.05, 2, 0.50855}, {0.05, 3, 0.46702}, {0.05, 4, 0.44641},
               {0.05, 100, 0.12823}, {0.05, 0, 0.475},  {0.01, 2, 0.59596}, {0.1, 4, 0.39075},
               {0.1, 100, 0.11496}, {0.01, 100, 0.15483}, {0.05, 149, 0.10628}, {0.01, 1, 0.495},
               {0.01, 3, 0.579},    {0.01, 4, 0.5421},   {0.1, 1, 0.45},     {0.1, 2, 0.44306},
               {0.1, 3, 0.41811},   {0.05, -3, 0.475}};
  // The published entries are reproduced exactly by the generated table.
  for (const auto& c : cases) EXPECT_NEAR(difftests::durbin_c0(c.alpha, c.np), c.c0, 1e-12) << c.alpha << " " << c.np;
}

// Runs one stability request that writes its rows to a temporary output file, and returns those
// rows as a flat vector. The return code goes out through rc, and callers check it before they use
// the rows.
std::vector<double> runStability(uint8_t kind, uint8_t variant, const std::vector<double>& recs, int k, int* rc) {
  HostUtilFile* out = nullptr;
  HostUtilFileAttr attr{0, 64};
  EXPECT_EQ(qzUtilFileCreate(&out, &attr), 0);
  auto q = request(kind, recs, k);
  q.variant = variant;
  q.outFile = out;
  q.alpha = 0.05;
  moddiag_run(&q);
  *rc = q.returnCode;
  // The row width depends on the kind: 5 values for kDiagCusum, otherwise 3. Callers index the
  // result as row * width + column.
  const int c = kind == kDiagCusum ? 5 : 3;
  // One row is read for each input record, including the first k and incomplete ones, so a row
  // index equals the record index.
  auto v = diagfix::readFile(out, (size_t)q.obsCount * c);
  qzUtilFileClose(out, 1);
  return v;
}

TEST(Stability, RecursiveResidualsMatchReferenceAndCusumIsScaled) {
  Host h;
  const auto& R = ref();
  int rc = -5;
  const auto raw = runStability(kDiagCusum, 1, R.records, 3, &rc);
  ASSERT_EQ(rc, 0);
  // The first three records only just determine the 3 coefficients, so there is no recursive
  // residual before index 3.
  for (int t = 0; t < 3; ++t) EXPECT_TRUE(ismissing(raw[t * 5]));
  double sum = 0, sq = 0;
  for (int t = 3; t < 40; ++t) {
    const double w = raw[t * 5];
    // The reference numbers the residuals from 1, so index 3 matches recresid.1 and index 39
    // matches recresid.37.
    EXPECT_NEAR(w, R["recresid." + std::to_string(t - 2)], 1e-10) << t;
    sum += w;
    sq += w * w;
    EXPECT_NEAR(raw[t * 5 + 2], sum, 1e-9);
    EXPECT_TRUE(ismissing(raw[t * 5 + 3]));  // no bounds in the unscaled form
  }
  const auto scaled = runStability(kDiagCusum, 0, R.records, 3, &rc);
  ASSERT_EQ(rc, 0);
  // 40 records less 3 coefficients leave 37 recursive residuals; sigma is their standard deviation
  // about their mean, with divisor m - 1.
  const double m = 37, sigma = std::sqrt((sq - sum * sum / m) / (m - 1));
  EXPECT_NEAR(scaled[39 * 5 + 2], sum / sigma, 1e-9);
  // At the last record the distance 40 - 3 equals m, so the bound is 0.948 * 3 * sqrt(37), about
  // 17.30.
  EXPECT_NEAR(scaled[39 * 5 + 3], 0.948 * (std::sqrt(m) + 2 * (40 - 3) / std::sqrt(m)), 1e-12);
  EXPECT_EQ(scaled[39 * 5 + 4], -scaled[39 * 5 + 3]);
}

TEST(Stability, CusumOfSquaresBoundsFromTheTable) {
  Host h;
  // 13 records, k = 3: m = 10, n' = 4, c0 = 0.44641 at 0.05.
  auto small = diagfix::synthetic(13);
  small[6 * 4 + 3] = NAN;  // counted in r, not among the complete records
  int rc = -5;
  auto v = runStability(kDiagCusumSq, 0, small, 3, &rc);
  ASSERT_EQ(rc, 0);
  // In these cases n' is m / 2 rounded down, less 1: 9 gives 3, 10 gives 4, 40 gives 19 and 300
  // gives 149.
  const int m = 9;  // one record is incomplete: T = 12, m = 9, n' = 3
  for (int r = 3; r < 13; ++r) {
    if (r == 6) {
      EXPECT_TRUE(ismissing(v[r * 3]));
      continue;
    }
    // The centre line uses the position in the file, not the rank among complete records. With one
    // record missing it therefore ends at 10 / 9, above 1, while the fraction itself ends at 1.
    const double L = (double)(r + 1 - 3) / m;
    EXPECT_NEAR(v[r * 3 + 1] - L, 0.46702, 1e-12) << r;
    EXPECT_NEAR(L - v[r * 3 + 2], 0.46702, 1e-12) << r;
  }
  EXPECT_NEAR(v[12 * 3], 1.0, 1e-14);  // the fraction reaches 1 at the last record
  // T - k = 300: n' = 149, c0 from the formula.
  auto big = diagfix::synthetic(303);
  v = runStability(kDiagCusumSq, 0, big, 3, &rc);
  ASSERT_EQ(rc, 0);
  // On the last row the centre line is 300 / 300 = 1, so the upper bound less 1 is c0 itself.
  EXPECT_NEAR(v[302 * 3 + 1] - 1.0, 0.10628, 1e-12);
  // T - k = 40: n' = 19, a table entry between the published ends.
  auto mid = diagfix::synthetic(43);
  v = runStability(kDiagCusumSq, 0, mid, 3, &rc);
  ASSERT_EQ(rc, 0);
  const double c19 = difftests::durbin_c0(0.05, 19);
  ASSERT_FALSE(ismissing(c19));
  // The limits are the 0.05 entries for sizes 100 and 4, and size 19 must fall between them.
  EXPECT_GT(c19, 0.12823);
  EXPECT_LT(c19, 0.44641);
  for (int r = 3; r < 43; ++r) {
    const double L = (double)(r + 1 - 3) / 40;
    EXPECT_NEAR(v[r * 3 + 1], c19 + L, 1e-12) << r;
    EXPECT_NEAR(v[r * 3 + 2], L - c19, 1e-12) << r;
  }
}

TEST(Stability, DurbinTableDecreasesAndMeetsTheFormula) {
  // The levels must stay in ascending order, because the comparison across levels below takes the
  // previous one as the smaller.
  const double levels[] = {0.01, 0.05, 0.1};
  for (int li = 0; li < 3; ++li) {
    const double a = levels[li];
    for (int n = 2; n <= 150; ++n) {
      const double c = difftests::durbin_c0(a, n);
      ASSERT_FALSE(ismissing(c)) << a << " " << n;
      EXPECT_NEAR(std::round(c * 1e5), c * 1e5, 1e-6) << "five decimals at " << a << " " << n;
      // The decrease is checked from 3 on, since size 1 does not fit the pattern: at 0.05 the
      // value rises from 0.475 to 0.50855 at size 2.
      if (n > 2) {
        EXPECT_LT(c, difftests::durbin_c0(a, n - 1)) << a << " " << n;
      // A smaller level needs a wider band at every size.
      }
      if (li > 0) {
        EXPECT_LT(c, difftests::durbin_c0(levels[li - 1], n)) << a << " " << n;
      }
    }
    // Across 100 the table and the formula continue one curve: the step
    // from 100 to 101 is about the size of the steps on either side.
    const double s99 = difftests::durbin_c0(a, 99) - difftests::durbin_c0(a, 100);
    const double s100 = difftests::durbin_c0(a, 100) - difftests::durbin_c0(a, 101);
    const double s101 = difftests::durbin_c0(a, 101) - difftests::durbin_c0(a, 102);
    // On a smooth curve the middle step is close to the mean of its neighbours; a mismatch between
    // table and formula would show up as a jump in this step.
    EXPECT_NEAR(s100, 0.5 * (s99 + s101), 2e-5) << a;
    EXPECT_LT(s100, 1e-3) << a;
  }
}

}  // namespace

namespace {

// With zero lag coefficients and the list [1], the list variant's order j
// regresses on the regressors and residual lags 1 .. j + 1: the plain
// test's order j + 1.
TEST(Godfrey, ListVariantWithZeroLagCoefficientsShiftsTheOrders) {
  Host h;
  const auto& R = ref();
  const auto e = olsResiduals(R.records, 3);
  std::vector<double> recs(R.records);
  for (int t = 0; t < R.n; ++t) recs[t * 4 + 3] = e[t];
  auto plain = request(kDiagGodfrey, recs, 3);
  plain.residualsGiven = 1;
  plain.lagOrder = plain.resultCap = plain.resultCount = 3;
  double s1[3], p1[3];
  plain.stat.arr = s1, plain.pValue.arr = p1;
  moddiag_run(&plain);
  ASSERT_EQ(plain.returnCode, 0);
  int32_t lags[] = {1};
  const double coef[] = {0, 0, 0, 0};
  auto list = request(kDiagGodfrey, recs, 3);
  list.variant = 2;
  list.residualsGiven = 1;
  list.lagList1 = lags, list.lagCount1 = 1, list.coef = coef;
  // Two orders are enough: with the shift, order 2 here already lines up with the plain test's
  // order 3, the last one computed above.
  list.lagOrder = list.resultCap = list.resultCount = 2;
  double s2[2], p2[2];
  list.stat.arr = s2, list.pValue.arr = p2;
  moddiag_run(&list);
  ASSERT_EQ(list.returnCode, 0);
  EXPECT_EQ(list.lagMax1, 1);
  // At order 2 the regression holds the 3 regressors and residual lags 1 .. 3, six columns in all.
  EXPECT_EQ(list.testRegCount, 1 + 2 + 3);
  EXPECT_NEAR(s2[0], s1[1], 1e-9);
  EXPECT_NEAR(s2[1], s1[2], 1e-9);
}

}  // namespace
