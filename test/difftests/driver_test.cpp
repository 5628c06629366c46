/*
 * Runs diagnostic requests through moddiag_run, and runs the residual and file steps behind it
 * directly, against a recording host. A driver test builds synthetic records, fills a request,
 * runs it, then checks the return code, the request members rewritten in place, the results and
 * the recorded messages. The residual tests call utilcopy, regresid, utilrestore, demeanresid and
 * detrendresid themselves, so they must supply the work areas first. Messages pile up in the Host,
 * so cases that share one clear them before each run.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "tarvelix/difftests/diagtest.h"
#include "tarvelix/difftests/internal.h"
#include "test/difftests/diagfixture.h"

namespace {

using diagfix::Host;
using diagfix::request;
using diagfix::useList;
using diagfix::useResults;

// Returns the first argument of the first diagnostic message with this number. A message without
// arguments gives an empty string and an unrecorded one gives "(none)", so expectation tables can
// state that no message was due.
std::string argOf(const Host& h, int number) {
  for (const auto& m : h.diag())
    if (m.number == number) return m.args.empty() ? "" : m.args[0];
  return "(none)";
}

TEST(DiagDriver, WrongDependentCountReturnsBeforeAnyPool) {
  Host h;
  auto recs = diagfix::synthetic(20);
  auto q = request(kDiagGodfrey, recs, 3);
  q.depCount = 2;
  // The arrays start at 5, so the missing values found afterwards must have been written by the
  // run: a refused request still presets its results.
  double stat[2] = {5, 5}, pv[2] = {5, 5};
  useResults(q, 2, stat, pv);
  h.fake.failAllocationsAfter(0);  // a pool creation would turn the code into -1
  moddiag_run(&q);
  EXPECT_EQ(q.returnCode, 9);
  for (double v : {stat[0], stat[1], pv[0], pv[1]}) EXPECT_TRUE(ismissing(v));
  EXPECT_EQ(q.pool, nullptr);
}

TEST(DiagDriver, ToleranceDefault) {
  Host h;
  auto recs = diagfix::synthetic(10);
  const double dflt = 1.1368683772161608e-13;
  // Checks the decimal literal by its bits, 2^-43 plus two units in the last place. The tolerance
  // comparisons below are exact, so a shortened literal would fail here first.
  EXPECT_EQ(std::bit_cast<uint64_t>(dflt), 0x3D40000000000002ull);
  // Missing, infinite, zero and negative tolerances are all replaced by the default; a positive
  // finite one such as 1e-8 is kept.
  const struct {
    double given, want;
  } cases[] = {{kMissing, dflt}, {std::numeric_limits<double>::infinity(), dflt}, {0.0, dflt}, {-1.0, dflt},
               {1e-8, 1e-8}};
  for (const auto& c : cases) {
    auto q = request(kDiagNone, recs, 3);
    q.tol = c.given;
    moddiag_run(&q);
    EXPECT_EQ(q.returnCode, 0);
    // The tolerance in effect is written back into the request, so the comparison reads the member
    // that was set above.
    EXPECT_EQ(q.tol, c.want) << c.given;
    EXPECT_TRUE(ismissing(q.stat.value));
    EXPECT_TRUE(ismissing(q.pValue.value));
    // No result arrays were given, so the results are read from the single value members and the
    // count comes back as 2.
    EXPECT_EQ(q.resultCount, 2);
    EXPECT_EQ(q.pool, nullptr);
  }
}

TEST(DiagDriver, GodfreyOrderChecks) {
  const struct {
    // p is the order asked for and cap the room in the result arrays; wantP is the order left in
    // the request after the run. For 12 records, 12 / 5 = 2, so order 4 becomes 2. For 30 records
    // the limit is 6, so order 3 stands and the capacity of 2 is what fails.
    int n, p, cap;
    int wantP, wantRc;
    const char* msg504;
  } cases[] = {
      {12, 4, 4, 2, 0, "2"},        // lowered to n / 5 with message 504
      {4, 3, 3, 1, 0, "1"},         // n / 5 = 0: order 1
      {30, 3, 2, 3, -2, "(none)"},  // no room for three results
      {30, 1, 0, 1, 0, "(none)"},   // single results
  };
  for (const auto& c : cases) {
    Host h;
    auto recs = diagfix::synthetic(c.n);
    std::vector<double> r;  // one regressor (the intercept) and y
    // Synthetic records hold four values, so t * 4 + 3 picks y. Keeping one regressor lets the
    // 4-record case run: order 1 plus 1 regressor stays within 4.
    for (int t = 0; t < c.n; ++t) r.insert(r.end(), {1.0, recs[t * 4 + 3]});
    auto q = request(kDiagGodfrey, r, 1);
    q.lagOrder = c.p;
    q.printMsg = 1;
    // The buffers are larger than any cap in the table, so the refusal in the third case comes
    // from resultCap and not from the real size of the arrays.
    std::vector<double> stat(8), pv(8);
    q.resultCap = c.cap;
    q.resultCount = c.cap;
    if (c.cap) {
      q.stat.arr = stat.data();
      q.pValue.arr = pv.data();
    }
    moddiag_run(&q);
    EXPECT_EQ(q.lagOrder, c.wantP) << c.n;
    EXPECT_EQ(q.returnCode, c.wantRc) << c.n;
    // Checks both directions: the two lowered orders report the new order as text, and the other
    // two cases must not record message 504.
    EXPECT_EQ(argOf(h, 504), c.msg504) << c.n;
    if (c.cap == 0) {
      EXPECT_EQ(q.resultCount, 2);
      EXPECT_GT(q.stat.value, 0.0);
      EXPECT_GT(q.pValue.value, 0.0);
    }
  }
}

TEST(DiagDriver, GodfreyTooFewObservations) {
  Host h;
  auto recs = diagfix::synthetic(5);
  auto q = request(kDiagGodfrey, recs, 3);
  q.lagOrder = 1;
  q.printMsg = 1;
  moddiag_run(&q);
  EXPECT_EQ(q.returnCode, 0);  // 1 + 3 <= 5
  q = request(kDiagGodfrey, recs, 3);
  // Lowers the count only; the data still holds five records. Order 1 plus 3 regressors makes 4,
  // more than 3 observations, which gives code 2 and message 505.
  q.obsCount = 3;
  q.lagOrder = 1;
  q.printMsg = 1;
  moddiag_run(&q);
  EXPECT_EQ(q.returnCode, 2);
  EXPECT_TRUE(h.saw(505));
}

TEST(DiagDriver, StabilityLevel) {
  Host h;
  // Message 503 carries the name of the test as its argument. Seeding the catalogue text gives the
  // check below a known string to compare.
  h.fake.catalogue[{328, 509}] = "CUSUM test";
  auto recs = diagfix::synthetic(20);
  // A level of 0.025 is raised to 0.05 with a message, while one just above 0.05 is kept to its
  // last digit. A missing level also becomes 0.05, but silently.
  const struct {
    double alpha, want;
    bool msg;
  } cases[] = {{0.025, 0.05, true}, {0.0500000000001, 0.0500000000001, false}, {0.1, 0.1, false},
               {kMissing, 0.05, false}};
  for (const auto& c : cases) {
    // One Host serves all the cases. Without this, message 503 from the first case would still be
    // found in the later ones, which expect none.
    h.fake.messages.clear();
    auto q = request(kDiagCusum, recs, 3);
    q.alpha = c.alpha;
    q.printMsg = 1;
    HostUtilFile* out = nullptr;
    // The CUSUM kinds need an output file: the last request of this test leaves it out and gets
    // code 9. Each pass makes its own file and closes it after the checks.
    ASSERT_EQ(qzUtilFileCreate(&out, nullptr), 0);
    q.outFile = out;
    moddiag_run(&q);
    EXPECT_EQ(q.returnCode, 0);
    EXPECT_EQ(q.alpha, c.want);
    EXPECT_EQ(h.saw(503), c.msg);
    if (c.msg) { EXPECT_EQ(argOf(h, 503), "CUSUM test"); }
    qzUtilFileClose(out, 1);
  }
  auto q = request(kDiagCusumSq, recs, 3);
  moddiag_run(&q);
  EXPECT_EQ(q.returnCode, 9);  // no output file
}

TEST(DiagDriver, ChowBreakPoints) {
  Host h;
  auto recs = diagfix::synthetic(20);
  const struct {
    // With 20 records and 3 regressors, variant 1 keeps break 4 (records 1 to 3 before it) and
    // break 18 (records 18 to 20 from it on). Break 19 would leave two records and is replaced by
    // 10, half of 20. Variant 2 accepts a break up to the last record, so 20 stays and 21 does
    // not.
    int variant, b, want;
  } single[] = {{1, 2, 10}, {1, 19, 10}, {1, 4, 4}, {1, 18, 18}, {2, 20, 20}, {2, 21, 10}, {2, -5, 10}, {1, 0, 10}};
  for (const auto& c : single) {
    h.fake.messages.clear();
    auto q = request(kDiagChow, recs, 3);
    q.variant = (uint8_t)c.variant;
    q.lag.lag = c.b;
    q.printMsg = 1;
    moddiag_run(&q);
    EXPECT_EQ(q.lag.lag, c.want) << c.variant << " " << c.b;
    // Message 501 must appear exactly when the break point was replaced, so silent changes and
    // needless messages both fail.
    EXPECT_EQ(h.saw(501), c.b != c.want);
  }
  h.fake.messages.clear();
  // 25 lies past the last record, 2 leaves too few records before it, and 5 is repeated. The list
  // is rewritten in place to 5, 12, and lagCount and resultCount both drop from 5 to 2.
  int32_t list[] = {25, 5, 5, 12, 2};
  auto q = request(kDiagChow, recs, 3);
  useList(q, list, 5);
  q.printMsg = 1;
  double st[5], pv[5], nd[5], dd[5];
  useResults(q, 5, st, pv, nd, dd);
  moddiag_run(&q);
  ASSERT_EQ(q.lagCount, 2);
  EXPECT_EQ(list[0], 5);
  EXPECT_EQ(list[1], 12);
  EXPECT_TRUE(h.saw(513));
  EXPECT_EQ(q.resultCount, 2);
  EXPECT_EQ(q.returnCode, 0);
  // The numerator has one degree of freedom for each of the 3 regressors; the denominator is 20
  // records less 3 coefficients for each of two segments, 14.
  EXPECT_EQ(nd[0], 3);
  EXPECT_EQ(dd[0], 20 - 6);
}

TEST(DiagDriver, UnitRootLagListsAndMessageEntries) {
  Host h;
  auto recs = diagfix::synthetic(40);
  // 9 exceeds the limit of 8 that message 512 reports and is dropped; the rest is sorted to 1, 3.
  // lagOrder then holds the largest lag kept.
  int32_t list[] = {9, 1, 3};
  auto q = request(kDiagPhillipsPerron, recs, 3);
  useList(q, list, 3);
  q.printMsg = 1;
  q.printMsgAlt = 1;
  // This kind gives two results for each lag, so three lags need room for six. After one lag is
  // dropped, resultCount is 4.
  double st[6], pv[6];
  useResults(q, 6, st, pv);
  moddiag_run(&q);
  ASSERT_EQ(q.lagCount, 2);
  EXPECT_EQ(list[0], 1);
  EXPECT_EQ(list[1], 3);
  EXPECT_EQ(q.lagOrder, 3);
  EXPECT_EQ(argOf(h, 512), "8");
  EXPECT_EQ(q.resultCount, 4);
  // Must be an ASSERT: the next line indexes the first message, and an empty list would be read
  // out of bounds.
  ASSERT_EQ(h.diag().size(), 1u);
  EXPECT_TRUE(h.diag()[0].alt);    // list-form 512 prefers the second entry
  EXPECT_EQ(q.returnCode, 0);

  // Message 504 goes through the first entry with both flags set.
  h.fake.messages.clear();
  auto g = request(kDiagGodfrey, recs, 3);
  // The limit for 40 records is 40 / 5 = 8, so order 9 is lowered and message 504 is due.
  g.lagOrder = 9;
  g.printMsg = 1;
  g.printMsgAlt = 1;
  double gs[9], gp[9];
  useResults(g, 9, gs, gp);
  moddiag_run(&g);
  ASSERT_TRUE(h.saw(504));
  EXPECT_FALSE(h.diag()[0].alt);
}

TEST(DiagDriver, NoTestAndKpssTooFew) {
  Host h;
  auto recs = diagfix::synthetic(10);
  auto q = request(kDiagNone, recs, 3);
  double st[2] = {1, 1}, pv[2] = {1, 1};
  useResults(q, 2, st, pv);
  moddiag_run(&q);
  EXPECT_EQ(q.returnCode, 0);
  EXPECT_TRUE(ismissing(st[0]) && ismissing(st[1]) && ismissing(pv[0]) && ismissing(pv[1]));
  auto k = request(kDiagKpss, recs, 3);
  // Only usedCount is lowered while obsCount stays at 10, so the refusal shows that the KPSS check
  // goes by the usable records. With only the second print flag set, the message has to go through
  // the second entry.
  k.usedCount = 2;
  k.printMsgAlt = 1;
  moddiag_run(&k);
  EXPECT_EQ(k.returnCode, 2);
  EXPECT_TRUE(h.saw(5061));
  EXPECT_TRUE(h.diag()[0].alt);
  // A refused request must hand back no pool and no pointer into one.
  EXPECT_EQ(k.pool, nullptr);
  EXPECT_EQ(k.tri, nullptr);
}

// The answers to requests the kinds leave open, and the mended faults.
TEST(DiagDriver, OpenChoicesAndRefusals) {
  auto recs = diagfix::synthetic(40);
  // One row for each request: setup changes a plain kDiagNone request, and rc and msg are the
  // return code and message number expected.
  struct Case {
    const char* name;
    void (*setup)(DiagTestRequest&);
    int rc, msg;
  };
  // setup is a plain function pointer, so its lambdas cannot capture. The lists and arrays they
  // hand to the request need static storage, which also keeps them alive through the run.
  static int32_t emptyList[1] = {4};
  static int32_t list1[2];
  static int32_t list2[2];
  static double st[8], pv[8];
  const Case cases[] = {
      {"pool creation fails", [](DiagTestRequest& q) { q.testKind = kDiagNone; }, -1, 515},
      {"empty unit-root lag list",
       [](DiagTestRequest& q) {
         q.testKind = kDiagAdf;
         q.lagListGiven = 1;
         // The list pointer is valid and lagListGiven is set, so it is the count of zero that gets
         // the request refused.
         q.lag.list = emptyList;
         q.lagCount = 0;
       },
       2, 516},
      {"Godfrey variant 3", [](DiagTestRequest& q) { q.testKind = kDiagGodfrey, q.variant = 3, q.lagOrder = 1; }, 2,
       517},
      {"Godfrey largest lag without list",
       [](DiagTestRequest& q) { q.testKind = kDiagGodfrey, q.variant = 2, q.lagOrder = 1, q.lagMax1 = 2; }, 2, 518},
      {"second list lag beyond its last",
       [](DiagTestRequest& q) {
         q.testKind = kDiagGodfrey, q.variant = 2, q.lagOrder = 1;
         list2[0] = 5, list2[1] = 2;
         q.lagList2 = list2, q.lagCount2 = 2;
       },
       2, 520},
      {"more series than residuals",
       [](DiagTestRequest& q) { q.testKind = kDiagRankVonNeumann, q.seriesCount = 5, q.residCount = 3; }, 2, 521},
      {"RESET with no spare observation",
       [](DiagTestRequest& q) {
         // 8 regressors plus 3 tests use up all 11 observations, leaving no degree of freedom for
         // the error.
         q.testKind = kDiagReset, q.obsCount = 11, q.regCount = 8, q.fTestCount = 3;
         q.stat.arr = st, q.pValue.arr = pv, q.resultCap = 8, q.resultCount = 3;
       },
       2, 506},
      {"Godfrey first list entries not above 0 dropped",
       [](DiagTestRequest& q) {
         q.testKind = kDiagGodfrey, q.variant = 2, q.lagOrder = 1;
         // Both entries are dropped, -3 as negative and 0 as not above 0, which leaves the first
         // list with nothing in it.
         list1[0] = -3, list1[1] = 0;
         q.lagList1 = list1, q.lagCount1 = 2;
         q.lagMax1 = 1;
       },
       2, 519},
  };
  for (const auto& c : cases) {
    // A new Host for each case keeps the forced allocation failure of the first one, and its
    // messages, away from the cases after it.
    Host h;
    auto q = request(kDiagNone, recs, 3);
    q.printMsg = 1;
    c.setup(q);
    // Set after setup and just before the run, so the first allocation to fail is the one the
    // driver makes for its pool.
    if (c.msg == 515) h.fake.failAllocationsAfter(0);
    moddiag_run(&q);
    EXPECT_EQ(q.returnCode, c.rc) << c.name;
    EXPECT_TRUE(h.saw(c.msg)) << c.name;
    EXPECT_EQ(q.pool, nullptr) << c.name;
  }
}

TEST(DiagDriver, ResetLoweringStopsAtOneThenRefuses) {
  Host h;
  auto recs = diagfix::synthetic(11);
  // Each row is 10 regressors and y, 11 values, over 11 records. Even one added power needs 10 + 1
  // = 11 coefficients, so lowering fTestCount from 3 to 1 still leaves no spare observation and
  // the request ends with code 2.
  std::vector<double> wide;
  for (int t = 0; t < 11; ++t) {
    for (int j = 0; j < 10; ++j) wide.push_back(std::sin(t * (j + 1.3)));
    wide.push_back(recs[t * 4 + 3]);
  }
  auto q = request(kDiagReset, wide, 10);
  q.fTestCount = 3;
  double st[3], pv[3];
  useResults(q, 3, st, pv);
  q.printMsg = 1;
  moddiag_run(&q);
  EXPECT_EQ(q.fTestCount, 1);
  EXPECT_EQ(q.returnCode, 2);
  EXPECT_TRUE(h.saw(506));
}

TEST(DiagDriver, NegativeLagEntriesNeverReachTheKernels) {
  Host h;
  auto recs = diagfix::synthetic(40);
  // -2 and 0 are dropped and the second 3 is merged with the first, leaving 1, 3 in ascending
  // order at the front of the caller's list.
  int32_t list[] = {-2, 3, 0, 1, 3};
  auto q = request(kDiagPhillipsPerron, recs, 3);
  useList(q, list, 5);
  q.printMsg = 1;
  double st[10], pv[10];
  useResults(q, 10, st, pv);
  moddiag_run(&q);
  ASSERT_EQ(q.lagCount, 2);
  EXPECT_EQ(list[0], 1);
  EXPECT_EQ(list[1], 3);
  EXPECT_TRUE(h.saw(519));
  // A negative break point of the predictive test is dropped too.
  int32_t bp[] = {-4, 25};
  auto c = request(kDiagChow, recs, 3);
  c.variant = 2;
  useList(c, bp, 2);
  double nd[2], dd[2];
  useResults(c, 2, st, pv, nd, dd);
  moddiag_run(&c);
  ASSERT_EQ(c.lagCount, 1);
  EXPECT_EQ(bp[0], 25);
  EXPECT_EQ(c.returnCode, 0);
}

TEST(DiagDriver, KpssRegressionStepRestoresTheCallersFile) {
  Host h;
  auto recs = diagfix::synthetic(30);
  recs[5 * 4 + 2] = NAN;  // an incomplete record stays as it was
  HostUtilFile* f = diagfix::writeFile(recs, 4);
  // Taken after the test's own file is open, so an equal count after each run means the driver
  // closed the copy it made.
  const int openBefore = minihost::utilFilesOpenCount();
  // Both passes use the same file, so the second also depends on the first having put the records
  // back.
  for (int trend : {0, 1}) {
    auto q = request(kDiagKpss, recs, 3);
    q.dataInMemory = 0;
    q.data = nullptr;
    q.utilFile = f;
    // Variant 3 equals the regressor count, which selects the step that overwrites y in the file
    // and so makes the restore necessary.
    q.variant = 3;  // = k: the regression residual step
    q.trendKind = trend;
    q.bandwidth = 2;
    q.resultCap = 0;
    moddiag_run(&q);
    // The statistic is formed; this host offers no distribution extension.
    EXPECT_EQ(q.returnCode, kDiagBadInput);
    EXPECT_TRUE(std::isfinite(q.stat.value));
    EXPECT_EQ(q.savedFile, nullptr);
    EXPECT_EQ(minihost::utilFilesOpenCount(), openBefore);
    const auto back = diagfix::readFile(f, recs.size());
    // NaN never compares equal to itself, so the missing value is left out of the comparison.
    for (size_t i = 0; i < recs.size(); ++i)
      if (!std::isnan(recs[i])) {
        EXPECT_EQ(back[i], recs[i]) << i;
      }
  }
  qzUtilFileClose(f, 1);
}

TEST(DiagResiduals, InMemoryRecordsAreNeverWrittenThroughAFile) {
  Host h;
  auto recs = diagfix::synthetic(25);
  recs[3 * 4 + 3] = NAN;
  const auto original = recs;
  auto q = request(kDiagPhillipsPerron, recs, 3);
  // The steps are called without the driver, so the test provides what moddiag_run would otherwise
  // set up: the pool, the work areas and workDim, here 3 regressors plus y.
  q.pool = h.fake.newPool();
  q.workDim = 4;
  std::vector<double> tri(20), row(5), qw(10);
  q.tri = tri.data(), q.rowBuf = row.data(), q.qrWork = qw.data(), q.tol = 1e-12;
  ASSERT_EQ(difftests::utilcopy(&q), 0);
  EXPECT_EQ(q.savedFile, nullptr);
  ASSERT_EQ(difftests::regresid(&q), 0);
  // The residuals must land in new storage that q.data then points to. If the pointer were
  // unchanged, the caller's own records would have been overwritten.
  ASSERT_NE(q.data, recs.data());
  EXPECT_EQ(recs.size(), original.size());
  for (size_t i = 0; i < recs.size(); ++i)
    if (!std::isnan(original[i])) { EXPECT_EQ(recs[i], original[i]); }
  // Residuals are orthogonal to every regressor; the incomplete record stays.
  for (int j = 0; j < 3; ++j) {
    double s = 0;
    for (int t = 0; t < 25; ++t)
      if (t != 3) s += q.data[t * 4 + j] * q.data[t * 4 + 3];
    EXPECT_NEAR(s, 0.0, 1e-9) << j;
  }
  EXPECT_TRUE(std::isnan(q.data[3 * 4 + 3]));
  // No file was saved for records in memory, and restoring must then succeed without doing
  // anything.
  EXPECT_EQ(difftests::utilrestore(&q), 0);
}

TEST(DiagResiduals, FileRecordsCopyResidualsAndRestore) {
  Host h;
  auto recs = diagfix::synthetic(25);
  recs[7 * 4 + 1] = NAN;
  HostUtilFile* f = diagfix::writeFile(recs, 4);
  auto q = request(kDiagPhillipsPerron, recs, 3);
  q.dataInMemory = 0, q.data = nullptr, q.utilFile = f;
  q.workDim = 4;
  std::vector<double> tri(20), row(5), qw(10);
  q.tri = tri.data(), q.rowBuf = row.data(), q.qrWork = qw.data(), q.tol = 1e-12;
  // The copy has to come before regresid, which replaces y by the residuals in the caller's file
  // itself; utilrestore later puts the records back from this copy.
  ASSERT_EQ(difftests::utilcopy(&q), 0);
  HostUtilFile* first = q.savedFile;
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(difftests::utilcopy(&q), 0);
  EXPECT_EQ(q.savedFile, first);  // a second copy does nothing
  ASSERT_EQ(difftests::regresid(&q), 0);
  auto resid = diagfix::readFile(f, recs.size());
  EXPECT_TRUE(std::isnan(resid[7 * 4 + 1]));  // the incomplete record is left as it was
  // Only x2 of record 7 is missing. Its other values, y included, must not be replaced by a
  // residual.
  for (int j : {0, 2, 3}) EXPECT_EQ(resid[7 * 4 + j], recs[7 * 4 + j]);
  // The first regressor is the intercept, so the residuals of the complete records sum to zero up
  // to rounding.
  double s = 0;
  for (int t = 0; t < 25; ++t)
    if (t != 7) s += resid[t * 4 + 3];
  EXPECT_NEAR(s, 0.0, 1e-9);
  ASSERT_EQ(difftests::utilrestore(&q), 0);
  EXPECT_EQ(q.savedFile, nullptr);
  const auto back = diagfix::readFile(f, recs.size());
  for (size_t i = 0; i < recs.size(); ++i)
    if (!std::isnan(recs[i])) { EXPECT_EQ(back[i], recs[i]); }
  // An exact fit cannot give residuals and leaves the file alone.
  std::vector<double> exact;
  // y = 3 + 2 t is a combination of the first two regressors, so the fit leaves nothing over and
  // regresid returns 9. No copy was taken here, so the file can only match afterwards if regresid
  // did not write to it.
  for (int t = 0; t < 10; ++t) exact.insert(exact.end(), {1.0, (double)t, 0.5 * t * t, 3 + 2.0 * t});
  HostUtilFile* g = diagfix::writeFile(exact, 4);
  auto e = request(kDiagPhillipsPerron, exact, 3);
  e.dataInMemory = 0, e.data = nullptr, e.utilFile = g, e.workDim = 4;
  e.tri = tri.data(), e.rowBuf = row.data(), e.qrWork = qw.data(), e.tol = 1e-12;
  EXPECT_EQ(difftests::regresid(&e), 9);
  EXPECT_EQ(diagfix::readFile(g, exact.size()), exact);
  qzUtilFileClose(f, 1);
  qzUtilFileClose(g, 1);
}

// Runs a residual step on two-column records {x, y} held in memory or in a
// utility file, and gives back the rewritten records and the status.
template <class Step>
std::vector<double> residualStep(const std::vector<double>& recs, bool inFile, uint8_t trendKind, uint8_t variant,
                                 Step step, int* rc, DiagTestRequest* seen = nullptr) {
  // Declared first so that it is destroyed last: the pool and the utility file used below belong
  // to this host.
  Host h;
  // writeFile expects a spill when asked for one. Three records are 6 * 8 = 48 bytes, under the
  // 64-byte limit, so such short series must not ask.
  HostUtilFile* f = inFile ? diagfix::writeFile(recs, 2, recs.size() * 8 > 64) : nullptr;
  auto q = request(kDiagKpss, recs, 1);
  if (inFile) q.dataInMemory = 0, q.data = nullptr, q.utilFile = f;
  q.pool = h.fake.newPool();
  q.trendKind = trendKind, q.variant = variant;
  // The bandwidth of 7 is a marker: RefusedSeries checks that a refused step sets it to 0.
  q.workDim = 4, q.tol = 1e-12, q.bandwidth = 7;
  std::vector<double> tri(20), row(5), qw(10), stat(1, 0.0);
  q.tri = tri.data(), q.rowBuf = row.data(), q.qrWork = qw.data();
  *rc = step(&q);
  // Copies the records out while the file is open and the pool still exists; q.data may point into
  // that pool.
  std::vector<double> out = inFile ? diagfix::readFile(f, recs.size()) : std::vector<double>(q.data, q.data + recs.size());
  // A shallow copy: its pointers refer to work areas and a host that end with this call, so
  // callers may read plain values such as bandwidth but must not follow the pointers.
  if (seen) *seen = q;
  if (f) qzUtilFileClose(f, 1);
  return out;
}

// Sums of r, t r and x r over the complete records, t being the record's
// position counted as the caller asks.
struct Moments {
  double r = 0, tr = 0, xr = 0;
};
// With countAll, t is the record index from 0 and gaps count; otherwise it numbers the complete
// records from 1. If record 3 is incomplete, records 0, 2 and 4 get 0, 2, 4 the first way and 1,
// 3, 4 the second. The two steps count differently, so each must be checked with its own count.
Moments moments(const std::vector<double>& out, bool countAll) {
  Moments m;
  int t = countAll ? -1 : 0;
  for (size_t i = 0; i < out.size() / 2; ++i) {
    if (countAll) ++t;
    if (std::isnan(out[2 * i]) || std::isnan(out[2 * i + 1])) continue;
    if (!countAll) ++t;
    m.r += out[2 * i + 1], m.tr += t * out[2 * i + 1], m.xr += out[2 * i] * out[2 * i + 1];
  }
  return m;
}

TEST(DiagResiduals, DemeanedAndDetrendedSeries) {
  // A level far from zero, a series summing to zero, a steep trend: each
  // with an incomplete record in the middle that keeps its place.
  std::vector<std::vector<double>> series = {
      {3.1, 5.2, 4.8, 6.0, 5.5, 4.9, 5.7, 6.3},
      {-2.0, 1.0, 3.0, -2.0, 0.0, 1.5, -1.5, -2.0},  // the complete values sum to 0
      {100.0, 102.5, 104.9, 107.6, 110.1, 112.4, 115.2, 117.4},
  };
  for (size_t s = 0; s < series.size(); ++s) {
    std::vector<double> recs;
    // x grows with the square of the index, so it is not a combination of the constant and the
    // trend, and the regression step has a solution.
    for (size_t i = 0; i < series[s].size(); ++i) recs.insert(recs.end(), {0.3 * i * i - 1.0, series[s][i]});
    recs[3 * 2 + 1] = NAN;
    for (bool inFile : {false, true}) {
      const std::string at = "series " + std::to_string(s) + (inFile ? " file" : " memory");
      int rc = -5;
      // Kind 0 keeps the values; kind 1 removes the mean; kind 2 the line in
      // the record index (the gap counts), so r is orthogonal to 1 and t.
      auto same = residualStep(recs, inFile, 0, 0, [](DiagTestRequest* q) { return difftests::demeanresid(q, 0); }, &rc);
      ASSERT_EQ(rc, 0) << at;
      for (size_t i = 0; i < recs.size(); ++i)
        if (!std::isnan(recs[i])) {
          EXPECT_EQ(same[i], recs[i]) << at;
        }
      auto dm = residualStep(recs, inFile, 1, 0, [](DiagTestRequest* q) { return difftests::demeanresid(q, 1); }, &rc);
      ASSERT_EQ(rc, 0) << at;
      EXPECT_NEAR(moments(dm, true).r, 0.0, 1e-10) << at;
      // Removing a mean shifts every y by the same amount, so the difference between records 0 and
      // 1 must survive. This catches a step that also rescales.
      EXPECT_NEAR(dm[1] - dm[3], recs[1] - recs[3], 1e-12) << at;
      EXPECT_TRUE(std::isnan(dm[3 * 2 + 1])) << at;
      auto dt = residualStep(recs, inFile, 2, 0, [](DiagTestRequest* q) { return difftests::demeanresid(q, 2); }, &rc);
      ASSERT_EQ(rc, 0) << at;
      const Moments m = moments(dt, true);
      EXPECT_NEAR(m.r, 0.0, 1e-9) << at;
      EXPECT_NEAR(m.tr, 0.0, 1e-8) << at;
      // The regression step on x, a constant and the count of complete
      // records: r is orthogonal to each of them.
      for (uint8_t kind : {1, 2}) {
        // detrendresid takes the kind from trendKind in the request, while demeanresid above gets
        // it as an argument.
        auto rr = residualStep(recs, inFile, kind, 0, [](DiagTestRequest* q) { return difftests::detrendresid(q); }, &rc);
        ASSERT_EQ(rc, 0) << at << " kind " << (int)kind;
        const Moments g = moments(rr, false);
        EXPECT_NEAR(g.r, 0.0, 1e-9) << at;
        EXPECT_NEAR(g.xr, 0.0, 1e-8) << at;
        if (kind == 2) {
          EXPECT_NEAR(g.tr, 0.0, 1e-8) << at;
        }
        if (kind == 1) {
          EXPECT_GT(std::fabs(g.tr), 1e-3) << at;  // no trend removed
        }
        EXPECT_TRUE(std::isnan(rr[3 * 2 + 1])) << at;
      }
    }
  }
}

TEST(DiagResiduals, ExactLinesLeaveZeroResiduals) {
  // y = 4 - 3 t over the record index: the detrended series is zero.
  std::vector<double> line;
  for (int t = 0; t < 9; ++t) line.insert(line.end(), {1.0, 4.0 - 3.0 * t});
  int rc = -5;
  auto dt = residualStep(line, false, 2, 0, [](DiagTestRequest* q) { return difftests::demeanresid(q, 2); }, &rc);
  ASSERT_EQ(rc, 0);
  for (int t = 0; t < 9; ++t) EXPECT_NEAR(dt[2 * t + 1], 0.0, 1e-12) << t;
  // A regressor column of ones standing for the constant (variant 1): the
  // trend regression fits y = 2 + 0.5 t exactly except one disturbance.
  std::vector<double> withOne;
  // t = 5 is the mean of 1 to 9, so the disturbance of 1 leaves the fitted slope alone and raises
  // the level by 1/9. The residual in row 4 is therefore 1 - 1/9 = 8/9.
  for (int t = 1; t <= 9; ++t) withOne.insert(withOne.end(), {1.0, 2.0 + 0.5 * t + (t == 5 ? 1.0 : 0.0)});
  auto v1 = residualStep(withOne, true, 2, 1, [](DiagTestRequest* q) { return difftests::detrendresid(q); }, &rc);
  ASSERT_EQ(rc, 0);
  const Moments m = moments(v1, false);
  EXPECT_NEAR(m.r, 0.0, 1e-10);
  EXPECT_NEAR(m.tr, 0.0, 1e-10);
  EXPECT_NEAR(v1[4 * 2 + 1], 8.0 / 9, 1e-9);  // at tbar: the disturbance less its share of the mean
}

TEST(DiagResiduals, RefusedSeries) {
  // The middle record lacks x, which leaves two complete records, too few for demeaning.
  const std::vector<double> two = {1.0, 2.0, NAN, 3.0, 1.0, 4.0};
  for (bool inFile : {false, true}) {
    int rc = -5;
    DiagTestRequest seen{};
    auto out = residualStep(two, inFile, 1, 0, [](DiagTestRequest* q) { return difftests::demeanresid(q, 1); }, &rc,
                            &seen);
    EXPECT_EQ(rc, kDiagBadInput);
    EXPECT_TRUE(ismissing(seen.stat.value));
    EXPECT_EQ(seen.bandwidth, 0);
  }
  std::vector<double> recs;
  for (int t = 0; t < 6; ++t) recs.insert(recs.end(), {1.0 * t, 2.0 * t + 1});
  int rc = -5;
  // No constant in the regressors yet variant 1 with trendKind 0: no layout.
  residualStep(recs, false, 0, 1, [](DiagTestRequest* q) { return difftests::detrendresid(q); }, &rc);
  EXPECT_EQ(rc, kDiagNotComputable);
  // y an exact function of x, a constant and t: nothing left to regress.
  auto out = residualStep(recs, true, 2, 0, [](DiagTestRequest* q) { return difftests::detrendresid(q); }, &rc);
  EXPECT_EQ(rc, kDiagNotComputable);
  // The refusal must come before any write, so the file still holds every original value; no NaN
  // is present, so all of them can be compared.
  for (size_t i = 0; i < recs.size(); ++i) EXPECT_EQ(out[i], recs[i]);
}

}  // namespace

namespace {

TEST(DiagDriver, FailedWorkAreaReleasesEverything) {
  Host h;
  auto recs = diagfix::synthetic(20);
  auto q = request(kDiagNormality, recs, 3);
  h.fake.failAllocationsAfter(2);  // the pool and the factor, then nothing
  moddiag_run(&q);
  EXPECT_EQ(q.returnCode, -1);
  EXPECT_EQ(q.pool, nullptr);
  EXPECT_EQ(q.tri, nullptr);
  EXPECT_EQ(q.rowBuf, nullptr);
  EXPECT_EQ(q.work, nullptr);
  // The request starts zeroed, so a missing value here shows that a failed run does not leave a
  // zero that looks like a result.
  EXPECT_TRUE(ismissing(q.stat.value));
}

TEST(DiagDriver, PresetStaysInsideTheCallersCapacity) {
  Host h;
  auto recs = diagfix::synthetic(20);
  auto q = request(kDiagNone, recs, 3);
  // The 7s lie beyond resultCap and act as guards. The preset may fill entries 0 and 1 only,
  // although resultCount claims 4, and the run reports -2.
  double st[4] = {1, 1, 7, 7}, pv[4] = {1, 1, 7, 7};
  q.stat.arr = st, q.pValue.arr = pv;
  q.resultCap = 2;
  q.resultCount = 4;
  moddiag_run(&q);
  EXPECT_EQ(q.returnCode, -2);
  EXPECT_TRUE(ismissing(st[0]) && ismissing(st[1]) && ismissing(pv[1]));
  EXPECT_EQ(st[2], 7);
  EXPECT_EQ(pv[3], 7);
  // skipStats leaves the statistics alone.
  double s2[2] = {3, 3}, p2[2] = {3, 3};
  auto k = request(kDiagNone, recs, 3);
  useResults(k, 2, s2, p2);
  k.skipStats = 1;
  moddiag_run(&k);
  // Only the statistics are spared: the p-values of the same request are still preset to missing.
  EXPECT_EQ(s2[0], 3);
  EXPECT_TRUE(ismissing(p2[0]));
}

TEST(DiagDriver, ChowWindowWithTooFewRecordsSkipsOnlyThatBreakPoint) {
  Host h;
  auto recs = diagfix::synthetic(20);
  for (int t = 0; t < 6; ++t) recs[t * 4 + 3] = NAN;  // records 1 .. 6 incomplete
  // Break 5 has records 1 to 4 before it, all incomplete, so its results stay missing with message
  // 508. Break 12 has records 7 to 11 before it, enough to go on, and the run as a whole still
  // returns 0.
  int32_t list[] = {5, 12};
  auto q = request(kDiagChow, recs, 3);
  useList(q, list, 2);
  q.printMsg = 1;
  double st[2], pv[2], nd[2], dd[2];
  useResults(q, 2, st, pv, nd, dd);
  moddiag_run(&q);
  EXPECT_EQ(q.returnCode, 0);
  EXPECT_TRUE(h.saw(508));
  EXPECT_TRUE(ismissing(st[0]) && ismissing(nd[0]));
  EXPECT_EQ(nd[1], 3);
  // Five complete records before the break and nine from it on, less 3 coefficients for each
  // segment: 5 + 9 - 6 = 8.
  EXPECT_EQ(dd[1], (12 - 1 - 6) + (20 - 11) - 6);
}

TEST(DiagDriver, ResetWithPowersThatAddNothingIsNotComputable) {
  Host h;
  // x takes two values, so every power of the fitted value is linear in
  // [1, x]: the augmented regression is singular.
  std::vector<double> recs;
  for (int t = 0; t < 20; ++t) {
    const double x = t % 2;
    // The small sine term keeps the fit on x from being exact, so the refusal comes from the added
    // powers and not from zero residuals.
    recs.insert(recs.end(), {1.0, x, 1 + 2 * x + 0.1 * std::sin(5.0 * t)});
  }
  auto q = request(kDiagReset, recs, 2);
  q.fTestCount = 2;
  double st[2], pv[2];
  useResults(q, 2, st, pv);
  moddiag_run(&q);
  EXPECT_EQ(q.returnCode, 9);
  EXPECT_TRUE(ismissing(st[0]) && ismissing(st[1]));
}

}  // namespace
