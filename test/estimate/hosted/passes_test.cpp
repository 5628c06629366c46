// The observation passes of a FIT on real tables of the stand-in host: the
// loop with its counters and statuses, BY groups and the RANGE window, the
// accumulation of the cross-products and of S, the inversion of S, the
// instrument block of the system cross-products and the utility file of
// observation records.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "host/catalogs.h"
#include "host/missing.h"
#include "host/tables.h"
#include "minihost/catalogs/catalogs.h"
#include "minihost/tables/library.h"
#include "minihost/tables/tables.h"
#include "tarvelix/estimate/estimate.h"
#include "tarvelix/estimate/fitstate.h"
#include "tarvelix/estimate/passes/passes.h"
#include "tarvelix/obsloop/rowreplay.h"
#include "tarvelix/estimate/setup/setup.h"
#include "tarvelix/frame/modstep.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/frame/vecops.h"
#include "tarvelix/linalg/packed.h"
#include "tarvelix/optim/sweep.h"
#include "tarvelix/solve/solvestate.h"
#include "test/minihost/program_support.h"
#include "test/estimate/hosted/fit_run.h"
#include "test/estimate/hosted/pass_run.h"
#include "test/support/standin_tables.h"
#include "test/support/fakehost.h"

namespace fs = std::filesystem;

namespace {

// The scaling of S straight from a VARDEF= text. The module decodes the
// text once, in the option decoder, and scales by the kind; the cases
// write the texts a program would.
void zeltobs_sscale(const char* varDef, int32_t neq, const double* nobs, const double* df, const double* wsum,
                    const double* src, double* dst, double* root) {
  zeltobs_sscale(vardef_kind(varDef), neq, nobs, df, wsum, src, dst, root);
}

// Records what the callback saw.
struct Seen {
  std::vector<double> obs;
  std::vector<double> x;
};
Seen* gSeen = nullptr;
SymbolRecord* gX = nullptr;
void record(RunContext* run) {
  gSeen->obs.push_back(run->ps->spec.obs);
  gSeen->x.push_back(gX ? *gX->value : 0);
}

const char* kFive = "y,x\n1,1\n3,2\n2,3\n5,4\n4,5\n";

// A record of its own for a callback with data.
struct SeenWith {
  Seen seen;
  SymbolRecord* x = nullptr;
};
void recordInto(RunContext* run, void* data) {
  auto* w = static_cast<SeenWith*>(data);
  w->seen.obs.push_back(run->ps->spec.obs);
  w->seen.x.push_back(*w->x->value);
}

}  // namespace

// A callback with the caller's state receives that state at every
// observation: two passes fill two records, with nothing at file scope.
TEST(ObservationLoop, ACallbackWithDataReceivesItsOwnStateAtEveryObservation) {
  PassRun r("y,x\n1,1\n3,2\n2,3\n", "y = a + b * x;", {{"a", 0}, {"b", 1}});
  SeenWith first, second;
  first.x = second.x = r.m.sym("x");
  modpass_run(&r.run, PassLetter::Cross, PassCallback(recordInto, &first));
  modpass_run(&r.run, PassLetter::Objective, PassCallback(recordInto, &second));
  for (const SeenWith* w : {&first, &second}) {
    EXPECT_EQ(w->seen.x, (std::vector<double>{1, 2, 3}));
    EXPECT_EQ(w->seen.obs, (std::vector<double>{1, 2, 3}));
  }
  EXPECT_FALSE(PassCallback());
  EXPECT_FALSE(PassCallback(nullptr));
  EXPECT_TRUE(PassCallback(recordInto, nullptr));
}

TEST(ObservationLoop, PassOverThreeRowsCountsEveryRow) {
  PassRun r("y,x\n1,1\n3,2\n2,3\n", "y = a + b * x;", {{"a", 0}, {"b", 1}});
  Seen seen;
  gSeen = &seen;
  gX = r.m.sym("x");
  modpass_run(&r.run, PassLetter::Cross, record);
  EXPECT_EQ(r.pass().rowsRead, 3);
  EXPECT_EQ(r.pass().endOfData, 1);
  EXPECT_EQ(seen.x, (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(seen.obs, (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(r.ps.stop, 0);
}

// The statuses of the program: DELETE drops the observation, STOP ends the
// pass quietly, ABORT ends it with its notes and the stop flag.
TEST(ObservationLoop, ProgramStatusesTable) {
  struct Case {
    const char* statement;
    std::vector<double> seen;
    int32_t rejected, stop;
    bool abortNotes;
  };
  const std::vector<Case> cases = {
      {"if x = 3 then delete;", {1, 2, 4, 5}, 1, 0, false},
      {"if x = 3 then stop;", {1, 2}, 0, 0, false},
      {"if x = 3 then abort;", {1, 2}, 0, 1, true},
  };
  for (const Case& c : cases) {
    PassRun r(kFive, std::string(c.statement) + " y = a + b * x;", {{"a", 0}, {"b", 1}});
    r.ps.print.noPrint = 0;
    Seen seen;
    gSeen = &seen;
    gX = r.m.sym("x");
    modpass_run(&r.run, PassLetter::Cross, record);
    EXPECT_EQ(seen.x, c.seen) << c.statement;
    EXPECT_EQ(r.pass().rejected, c.rejected) << c.statement;
    EXPECT_EQ(r.ps.stop, c.stop) << c.statement;
    int n96 = 0, n98 = 0;
    for (const auto& s : r.host.sent)
      if (s.id == 358)
        for (const auto& t : s.texts) {
          if (t.find("An ABORT") != std::string::npos && t.find('3') != std::string::npos) ++n96;
          if (t.find("parameter estimation") != std::string::npos) ++n98;
        }
    EXPECT_EQ(n96 == 1 && n98 == 1, c.abortNotes) << c.statement;
  }
}

// A pass that ended on STOP leaves no status behind for the next pass.
TEST(ObservationLoop, PassAfterStopRunsAgain) {
  PassRun r(kFive, "if x = 3 and _weight_ = 1 and stopNow = 1 then stop; y = a + b * x;",
            {{"a", 0}, {"b", 1}, {"stopNow", 1}});
  Seen seen;
  gSeen = &seen;
  gX = r.m.sym("x");
  // One start-up row that does not run the program: the status the pass
  // tests after the start-up rows is only its own.
  r.pass().startupCount = 1;
  r.pass().startupExec = 0;
  modpass_run(&r.run, PassLetter::Cross, record);
  EXPECT_EQ(seen.x, (std::vector<double>{2}));
  EXPECT_EQ(r.pass().status, 3);
  r.setParm("stopNow", 0);
  seen = Seen{};
  modpass_run(&r.run, PassLetter::Cross, record);
  EXPECT_EQ(seen.x, (std::vector<double>{2, 3, 4, 5}));
  EXPECT_EQ(seen.obs, (std::vector<double>{1, 2, 3, 4}));
  EXPECT_EQ(r.pass().startupRows, 1);
}

TEST(ObservationLoop, OutOfRangeValuesBecomeMissing) {
  // The limit itself passes; the next larger double is missing.
  const double limit = 1.3407807929942597e152;
  char buf[256];
  std::snprintf(buf, sizeof buf, "y,x\n1,%.17g\n2,%.17g\n", limit, std::nextafter(limit, 1e300));
  PassRun r(buf, "y = a + b * x;", {{"a", 0}, {"b", 1}});
  Seen seen;
  gSeen = &seen;
  gX = r.m.sym("x");
  modpass_run(&r.run, PassLetter::Cross, record);
  ASSERT_EQ(seen.x.size(), 2u);
  EXPECT_EQ(seen.x[0], limit);
  EXPECT_TRUE(std::isnan(seen.x[1]));
  EXPECT_EQ(r.pass().outOfRange, 1);
}

// A rejection limit ends an objective-only pass after the first clean
// observation that follows too many deletions.
TEST(ObservationLoop, RejectionLimitEndsObjectivePass) {
  PassRun r("y,x\n1,1\n1,1\n1,1\n2,2\n3,3\n", "if x = 1 then delete; y = a + b * x;", {{"a", 0}, {"b", 1}});
  r.pass().rejectLimit = 2;
  Seen seen;
  gSeen = &seen;
  gX = r.m.sym("x");
  modpass_run(&r.run, PassLetter::Objective, record);
  EXPECT_EQ(seen.x, (std::vector<double>{2}));
  EXPECT_EQ(r.pass().rejected, 3);
}

namespace {

// The numpy reference (test/estimate/hosted/data/make_passes_reference.py).
std::map<std::string, std::vector<double>> reference() {
  std::map<std::string, std::vector<double>> m;
  std::ifstream in(std::string(TVX_SOURCE_DIR) + "/test/estimate/hosted/data/passes_reference.txt");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream ls(line);
    std::string name;
    ls >> name;
    double v;
    while (ls >> v) m[name].push_back(v);
  }
  return m;
}

std::string systemCsv(const std::map<std::string, std::vector<double>>& ref) {
  std::ostringstream o;
  o.precision(17);
  o << "x1,x2,y1,y2,w\n";
  for (size_t i = 0; i < ref.at("w").size(); ++i)
    o << ref.at("x1")[i] << ',' << ref.at("x2")[i] << ',' << ref.at("y1")[i] << ',' << ref.at("y2")[i] << ','
      << ref.at("w")[i] << '\n';
  return o.str();
}

const char* kSystem = "y1 = a1 + b1 * x1; y2 = a2 + b2 * x2 + c2 * x1;";
const std::vector<std::pair<std::string, double>> kSystemParms = {
    {"a1", 0.5}, {"b1", 1.5}, {"a2", 1}, {"b2", 0.5}, {"c2", 0.25}};

void expectPacked(const double* got, const std::vector<double>& want, const char* what) {
  for (size_t i = 0; i < want.size(); ++i)
    EXPECT_NEAR(got[i], want[i], 1e-12 * (1 + std::fabs(want[i]))) << what << " element " << i;
}

}  // namespace

// The cross-products pass of a weighted linear system, and S under every
// VARDEF= rule, against numpy.
TEST(Accumulation, CrossProductsAndSUnderEveryVardef) {
  const auto ref = reference();
  ASSERT_FALSE(ref.empty());
  for (const char* vardef : {"DF", "N", "WEIGHT", "WDF"}) {
    SCOPED_TRACE(vardef);
    PassRun r(systemCsv(ref), kSystem, kSystemParms, nullptr, [&](PassRun& s) {
      s.opts.weightVar = s.m.sym("w");
      char v[8];
      std::memset(v, ' ', 8);
      std::memcpy(v, vardef, std::strlen(vardef));
      std::memcpy(s.opts.varDef, v, 8);
    });
    // constant, b1, b2, c2, the two residuals
    ASSERT_EQ(r.P().rowCount, 6);
    ASSERT_EQ(r.P().residBase, 4);
    modpass_run(&r.run, PassLetter::Cross, obsaccum);
    EXPECT_EQ(r.pass().used, 6);
    EXPECT_DOUBLE_EQ(r.fit.sumWeights, 9.0);
    expectPacked(r.fit.crossMat, ref.at("xwx"), "X'WX");
    expectPacked(r.fit.resXpx, ref.at("rwr"), "R'WR");
    // S as the methods form it from these sums: every equation has all
    // the used observations, the weight sum and its own model df.
    const int32_t neq = r.P().eqSyms.count;
    std::vector<double> nobs((size_t)neq, (double)r.pass().used), wsum((size_t)neq, r.fit.sumWeights);
    std::vector<double> df((size_t)neq), root((size_t)neq);
    for (int32_t e = 0; e < neq; ++e) df[(size_t)e] = r.P().eqs[e].parmDf;
    zeltobs_sscale(r.opts.varDef, neq, nobs.data(), df.data(), wsum.data(), r.fit.resXpx, r.fit.sMat, root.data());
    expectPacked(r.fit.sMat, ref.at(std::string("s_") + vardef), "S");
    zeltobs_invsweep(&r.run, r.fit.sMat, r.P().eqSyms.count, 0);
    EXPECT_EQ(r.fit.sSingular, 0);
    expectPacked(r.fit.sMat, ref.at(std::string("sinv_") + vardef), "inverse of S");
  }
}

// Observations the check refuses change nothing but the rejected count.
TEST(Accumulation, RejectedObservationsTable) {
  struct Case {
    const char* what;
    const char* csv;
    int32_t used, rejected;
    double sumWeights;
  };
  const std::vector<Case> cases = {
      {"missing regressor", "y,x,w\n1,1,1\n2,.,1\n3,3,1\n", 2, 1, 2},
      {"zero weight", "y,x,w\n1,1,1\n2,2,0\n3,3,1\n", 2, 1, 2},
      {"negative weight", "y,x,w\n1,1,2\n2,2,-1\n3,3,1\n", 2, 1, 3},
      {"missing weight", "y,x,w\n1,1,1\n2,2,.\n3,3,1\n", 2, 1, 2},
      {"value at the bound", "y,x,w\n1,1,1\n2,2.6196213420787266e101,1\n3,3,1\n", 2, 1, 2},
  };
  for (const Case& c : cases) {
    PassRun r(c.csv, "y = a + b * x;", {{"a", 0}, {"b", 1}}, nullptr,
              [](PassRun& s) { s.opts.weightVar = s.m.sym("w"); });
    modpass_run(&r.run, PassLetter::Cross, obsaccum);
    EXPECT_EQ(r.pass().used, c.used) << c.what;
    EXPECT_EQ(r.pass().rejected, c.rejected) << c.what;
    EXPECT_DOUBLE_EQ(r.fit.sumWeights, c.sumWeights) << c.what;
    // Only the accepted rows are in the constant's cross-product.
    EXPECT_DOUBLE_EQ(r.fit.crossMat[0], c.sumWeights) << c.what;
  }
}

// Pairwise deletion: a missing value excludes only its equation; an
// observation no equation can use is rejected and its exclusions undone.
TEST(Accumulation, PairwiseDeletionExcludesSingleEquations) {
  const char* csv = "x1,x2,y1,y2\n1,2,3,4\n2,1,.,3\n3,.,6,2\n4,.,.,6\n5,2.5,9,5.5\n";
  PassRun r(csv, kSystem, kSystemParms, nullptr, [](PassRun& s) { s.ps.print.missingPairwise = 1; });
  ASSERT_NE(r.P().eqFirstRow, nullptr);
  modpass_run(&r.run, PassLetter::Cross, obsaccum);
  // Row 4 has neither equation: rejected. Rows 2 and 3 lose one equation each.
  EXPECT_EQ(r.pass().used, 4);
  EXPECT_EQ(r.fit.eqNobs[0], 1);
  EXPECT_EQ(r.fit.eqNobs[1], 1);
  EXPECT_DOUBLE_EQ(r.fit.eqWsum[0], 3);
  EXPECT_DOUBLE_EQ(r.fit.eqWsum[1], 3);
  // At the end the rejected count counts equation-observations:
  // (1 + 1) + 2 equations x 1 rejected observation.
  EXPECT_EQ(r.pass().rejected, 4);
  // The residual cross-products of y1 hold rows 1, 3, 5 only.
  const double r1[] = {0.5 + 1.5 * 1 - 3, 0.5 + 1.5 * 3 - 6, 0.5 + 1.5 * 5 - 9};
  double want = 0;
  for (double v : r1) want += v * v;
  EXPECT_DOUBLE_EQ(r.fit.resXpx[0], want);
}

// Pairwise with the counts of the table: 5 deletions, 3 equations, counts
// 1, 0 and 2 give 18 rejected equation-observations.
TEST(Accumulation, PairwiseRejectedCountBecomesEquationObservations) {
  std::string csv = "x1,y1,y2,y3,d\n";
  const char* rows[] = {"1,1,1,1,0", "2,.,2,2,0", "3,3,3,.,0", "4,4,4,.,0", "5,5,5,5,1", "6,6,6,6,1",
                        "7,7,7,7,1", "8,8,8,8,1", "9,9,9,9,1", "10,10,10,10,0"};
  for (const char* row : rows) csv += std::string(row) + "\n";
  PassRun r(csv, "if d = 1 then delete; y1 = a + b * x1; y2 = c * x1; y3 = e * x1;",
            {{"a", 0}, {"b", 1}, {"c", 1}, {"e", 1}}, nullptr, [](PassRun& s) { s.ps.print.missingPairwise = 1; });
  modpass_run(&r.run, PassLetter::Cross, obsaccum);
  EXPECT_EQ(r.fit.eqNobs[0], 1);
  EXPECT_EQ(r.fit.eqNobs[1], 0);
  EXPECT_EQ(r.fit.eqNobs[2], 2);
  EXPECT_EQ(r.pass().rejected, 18);
}

// The statistics pass: residual sums and the Durbin-Watson sums of two
// orders, from residuals computed here.
TEST(Accumulation, StatisticsPassSumsAndDurbinWatson) {
  const char* csv = "y,x\n1,1\n3,2\n2,3\n5,4\n4,5\n";
  PassRun r(csv, "y = a + b * x;", {{"a", 0.5}, {"b", 0.75}});
  r.opts.dw = 2;
  r.fit.dwOrder = 2;
  double lag[2] = {0, 0}, num[2] = {0, 0};
  r.P().eqs[0].dwLag = lag;
  r.P().eqs[0].dwNum = num;
  modpass_run(&r.run, PassLetter::Statistics, obsaccum);
  const double x[] = {1, 2, 3, 4, 5}, y[] = {1, 3, 2, 5, 4};
  double u[5], sse = 0, d1 = 0, d2 = 0;
  for (int i = 0; i < 5; ++i) {
    u[i] = 0.5 + 0.75 * x[i] - y[i];
    sse += u[i] * u[i];
  }
  for (int i = 1; i < 5; ++i) d1 += (u[i] - u[i - 1]) * (u[i] - u[i - 1]);
  for (int i = 2; i < 5; ++i) d2 += (u[i] - u[i - 2]) * (u[i] - u[i - 2]);
  const EqRecord& q = r.P().eqs[0];
  EXPECT_EQ(q.nobs, 5);
  EXPECT_DOUBLE_EQ(q.sumW, 5);
  EXPECT_NEAR(q.sse, sse, 1e-12);
  EXPECT_NEAR(q.dwDen, sse, 1e-12);
  EXPECT_NEAR(num[0], d1, 1e-12);
  EXPECT_NEAR(num[1], d2, 1e-12);
  EXPECT_EQ(q.dwCount, 5);
}

// Pairwise: an equation left out at an observation adds nothing to its
// sums and keeps its residual buffer, so its Durbin-Watson orders count
// its own observations; the other equation counts them all.
TEST(Accumulation, StatisticsPassPairwiseCountsPerEquation) {
  const char* csv = "x,y1,y2\n1,1,2\n2,3,.\n3,2,5\n4,5,7\n5,4,9\n";
  PassRun r(csv, "y1 = a + b * x; y2 = c * x;", {{"a", 0.5}, {"b", 0.75}, {"c", 2}}, nullptr,
            [](PassRun& s) { s.ps.print.missingPairwise = 1; });
  ASSERT_EQ(r.P().eqSyms.count, 2);
  r.opts.dw = 2;
  double lag[2][2] = {{9, 9}, {9, 9}}, num[2][2] = {{9, 9}, {9, 9}};
  for (int e = 0; e < 2; ++e) {
    r.P().eqs[e].dwLag = lag[e];
    r.P().eqs[e].dwNum = num[e];
  }
  zeltobs_statsclear(&r.run);
  modpass_run(&r.run, PassLetter::Statistics, obsaccum);
  const double x[] = {1, 2, 3, 4, 5}, y1[] = {1, 3, 2, 5, 4}, y2[] = {2, 0, 5, 7, 9};
  struct Want {
    std::vector<double> u;
  } want[2];
  for (int i = 0; i < 5; ++i) {
    want[0].u.push_back(0.5 + 0.75 * x[i] - y1[i]);
    if (i != 1) want[1].u.push_back(2 * x[i] - y2[i]);
  }
  for (int e = 0; e < 2; ++e) {
    SCOPED_TRACE(e);
    const std::vector<double>& u = want[e].u;
    double sse = 0, d1 = 0, d2 = 0;
    for (size_t i = 0; i < u.size(); ++i) sse += u[i] * u[i];
    for (size_t i = 1; i < u.size(); ++i) d1 += (u[i] - u[i - 1]) * (u[i] - u[i - 1]);
    for (size_t i = 2; i < u.size(); ++i) d2 += (u[i] - u[i - 2]) * (u[i] - u[i - 2]);
    const EqRecord& q = r.P().eqs[e];
    EXPECT_EQ(q.nobs, (int32_t)u.size());
    EXPECT_EQ(q.dwCount, (int32_t)u.size());
    EXPECT_DOUBLE_EQ(q.sumW, (double)u.size());
    EXPECT_NEAR(q.sse, sse, 1e-12);
    EXPECT_NEAR(q.dwDen, sse, 1e-12);
    EXPECT_NEAR(num[e][0], d1, 1e-12);
    EXPECT_NEAR(num[e][1], d2, 1e-12);
  }
}

// Inversion of S: a singular row is zeroed and marked; the diagonal mode
// keeps a product determinant until a pivot is too large. A variance on
// the diagonal is its own scale: however small, it is inverted whatever
// SINGULAR= says; only one that is not positive is singular.
TEST(SInversion, SingularRowsAndDiagonalMode) {
  PassRun r(systemCsv(reference()), kSystem, kSystemParms);
  ASSERT_EQ(r.P().eqSyms.count, 2);
  // Full mode: the second row is a multiple of the first.
  double A[3] = {4, 2, 1};
  r.fit.wantSDet = 1;
  zeltobs_invsweep(&r.run, A, 2, 0);
  EXPECT_EQ(r.fit.sSingular, 1);
  EXPECT_EQ(r.fit.colState[1], '0');
  EXPECT_NE(r.fit.colState[0], '0');
  EXPECT_DOUBLE_EQ(A[0], 0.25);
  EXPECT_EQ(A[1], 0);
  EXPECT_EQ(A[2], 0);
  // Diagonal mode: variances far below SINGULAR= are inverted, a zero one
  // is not.
  r.ps.print.singular = 1e-8;
  double D[3] = {1e-9, 7, 5e-20};
  zeltobs_invsweep(&r.run, D, 2, kInvDiagonal);
  EXPECT_EQ(r.fit.sSingular, 0);
  EXPECT_DOUBLE_EQ(D[0], 1e9);
  EXPECT_EQ(D[1], 0);
  EXPECT_DOUBLE_EQ(D[2], 2e19);
  EXPECT_EQ(r.fit.colState[0], '1');
  EXPECT_EQ(r.fit.colState[1], '1');
  EXPECT_DOUBLE_EQ(r.fit.sDet, 1e-9 * 5e-20);
  double Z[3] = {4, 3, 0};
  zeltobs_invsweep(&r.run, Z, 2, kInvDiagonal);
  EXPECT_EQ(r.fit.sSingular, 1);
  EXPECT_DOUBLE_EQ(Z[0], 0.25);
  EXPECT_EQ(Z[2], 0);
  EXPECT_EQ(r.fit.colState[1], '0');
  // One equation: the same.
  double one = 2e-17;
  zeltobs_invsweep(&r.run, &one, 1, 0);
  EXPECT_EQ(r.fit.sSingular, 0);
  EXPECT_DOUBLE_EQ(one, 5e16);
  one = 0;
  zeltobs_invsweep(&r.run, &one, 1, 0);
  EXPECT_EQ(r.fit.sSingular, 1);
  EXPECT_EQ(one, 0);
  double E[3] = {2e152, 0, 2};
  zeltobs_invsweep(&r.run, E, 2, kInvDiagonal);
  EXPECT_TRUE(std::isnan(r.fit.sDet));
}

// The instrument block of the cross-products swept once per pass.
TEST(SystemCross, InvCrossSweepsTheInstrumentsOnce) {
  const char* csv = "y,x,z\n1,1,2\n3,2,1\n2,3,4\n5,4,3\n4,5,6\n";
  PassRun r(csv, "y = a + b * x;", {{"a", 0}, {"b", 1}}, nullptr, [](PassRun& s) {
    s.opts.n2slsRequested = 1;
    qzSymListInit(&s.opts.instList, 2, &s.m.h);
    qzSymListAdd(&s.opts.instList, s.m.sym("z"), &s.m.h);
  });
  ASSERT_EQ(r.fit.nInst, 2);  // the constant and z
  r.fit.methodKind = 1;
  modpass_run(&r.run, PassLetter::Cross, obsaccum);
  // Z'Z of the instruments, computed here, and its inverse after the sweep.
  double n = 5, sz = 16, szz = 4 + 1 + 16 + 9 + 36;
  const double det = n * szz - sz * sz;
  int32_t one = r.P().rowLabels[0][0] == '1' ? 0 : 1;
  ASSERT_DOUBLE_EQ(r.fit.crossMat[packed_index(one, one)], n);
  modsscp_invcross(&r.run);
  EXPECT_NEAR(r.fit.crossMat[packed_index(one, one)], szz / det, 1e-12);
  EXPECT_NEAR(r.fit.crossMat[packed_index(1 - one, 1 - one)], n / det, 1e-12);
  std::vector<double> after(r.fit.crossMat, r.fit.crossMat + 15);
  modsscp_invcross(&r.run);
  EXPECT_EQ(std::vector<double>(r.fit.crossMat, r.fit.crossMat + 15), after);
}

// The utility file of observation records: w = 1 writes the row as it is,
// other weights scale every finite value by sqrt(w); reads past the end
// are refused, not taken as data.
TEST(UtilityFile, RoundTripWithAndWithoutWeight) {
  FakeHost host;
  host.setCatalogs(&minihost::kCatalogs);
  HostUtilFile* f = modetst_utilcreate(nullptr);
  ASSERT_NE(f, nullptr);
  const double row[3] = {0.1, -2.5, kMissing};
  ASSERT_EQ(modetst_utilputw(f, row, 1.0, 3), 0);
  ASSERT_EQ(modetst_utilputw(f, row, 4.0, 3), 0);
  double back[3];
  ASSERT_EQ(modetst_utilget(f, 0, back, 3), 0);
  EXPECT_EQ(std::memcmp(back, row, sizeof row), 0);
  ASSERT_EQ(modetst_utilget(f, 1, back, 3), 0);
  EXPECT_DOUBLE_EQ(back[0], 0.2);
  EXPECT_DOUBLE_EQ(back[1], -5.0);
  EXPECT_EQ(std::memcmp(&back[2], &row[2], 8), 0);
  back[0] = 42;
  EXPECT_NE(modetst_utilget(f, 2, back, 3), 0);
  EXPECT_EQ(back[0], 42);
  const int open = minihost::utilFilesOpenCount();
  modetst_utilclose(&f);
  EXPECT_EQ(f, nullptr);
  EXPECT_EQ(minihost::utilFilesOpenCount(), open - 1);
}

namespace {
SymbolRecord* gLag = nullptr;
std::vector<double>* gLags = nullptr;
void recordLag(RunContext* run) {
  record(run);
  gLags->push_back(*gLag->value);
}
}  // namespace

// BY groups positioned inside the RANGE window with the start-up rows the
// lag needs in front of it.
TEST(ByGroups, RangeWindowWithStartupRows) {
  const char* csv =
      "g,t,x,y\n1,1,10,1\n1,2,20,2\n1,3,30,3\n1,4,40,4\n1,5,50,5\n"
      "2,1,11,1\n2,2,21,2\n2,3,31,3\n2,4,41,4\n2,5,51,5\n"
      "3,1,12,1\n3,2,22,2\n";
  PassRun r(csv, "lx = lag(x); y = a + b * lx;", {{"a", 0}, {"b", 1}}, "g",
            [](PassRun& s) { s.ps.print.noPrint = 0; });
  SymbolRecord* t = r.m.sym("t");
  r.ds.range.set = 1;
  r.ds.range.var = t;
  r.ds.range.varNumber = t->column;
  r.ds.range.first = 3;
  r.ds.range.last = 4;
  r.ds.range.format = 99;
  Seen seen;
  std::vector<double> lags;
  gSeen = &seen;
  gX = r.m.sym("x");
  gLag = r.m.sym("lx");
  gLags = &lags;
  struct Group {
    int32_t startup;
    std::vector<double> x, lags, obs;
    int32_t rowsRead, startupRows;
    bool failed;
    int note;
  };
  const std::vector<Group> groups = {
      {1, {30, 40}, {20, 30}, {1, 2}, 3, 1, false, 0},
      // three start-up rows wanted, two there: both are used
      {3, {31, 41}, {21, 31}, {1, 2}, 4, 2, false, 7},
      // the group ends before the range start
      {1, {}, {}, {}, 0, 0, true, 4},
  };
  for (size_t gi = 0; gi < groups.size(); ++gi) {
    const Group& g = groups[gi];
    SCOPED_TRACE(gi);
    if (gi > 0) {
      ASSERT_EQ(qzTableGroupNext(r.table), 1);
    }
    r.host.messages.clear();
    seen = Seen{};
    lags.clear();
    r.pass().methodFailed = 0;
    r.pass().startupCount = g.startup;
    modfit_readbygroup(&r.run);
    EXPECT_EQ(r.pass().methodFailed != 0, g.failed);
    if (g.note) {
      EXPECT_EQ(r.host.numbers(235), std::vector<int>{g.note});
    }
    else EXPECT_TRUE(r.host.numbers(235).empty());
    if (g.failed) continue;
    modpass_run(&r.run, PassLetter::Cross, recordLag);
    EXPECT_EQ(seen.x, g.x);
    EXPECT_EQ(lags, g.lags);
    EXPECT_EQ(seen.obs, g.obs);
    EXPECT_EQ(r.pass().rowsRead, g.rowsRead);
    EXPECT_EQ(r.pass().startupRows, g.startupRows);
  }
}

// Start-up observations are numbered up to 0 and the first one estimated is 1.
TEST(ByGroups, StartupObservationsAreNumberedBelowOne) {
  PassRun r(kFive, "y = a + b * x;", {{"a", 0}, {"b", 1}});
  std::vector<double> obsSeen;
  r.pass().startupCount = 2;
  struct Probe {
    static void cb(RunContext* run) { gSeen->obs.push_back(run->ps->spec.obs); }
  };
  Seen seen;
  gSeen = &seen;
  modpass_run(&r.run, PassLetter::Cross, Probe::cb);
  EXPECT_EQ(seen.obs, (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(r.pass().startupRows, 2);
  // Data that end during the start-up rows abandon the group.
  r.pass().startupCount = 7;
  seen = Seen{};
  modpass_run(&r.run, PassLetter::Cross, Probe::cb);
  EXPECT_TRUE(seen.obs.empty());
  EXPECT_EQ(r.pass().methodFailed, 1);
  EXPECT_EQ(r.host.numbers(235), std::vector<int>{500});
}

// The scaling of S shared by the passes and the methods: each equation's
// own count, model df and weight sum go into its divisor.
TEST(SScale, EachEquationTakesItsOwnDivisor) {
  struct Case {
    const char* vardef;
    double d0, d1;  // the divisors the rule gives for the two equations below
  } cases[] = {
      {"DF      ", 10 - 2, 8 - 3},
      {"N       ", 10, 8},
      {"WEIGHT  ", 12.5, 9},
      {"WDF     ", 12.5 - 2, 9 - 3},
  };
  const double nobs[] = {10, 8}, df[] = {2, 3}, wsum[] = {12.5, 9};
  const double src[] = {4.0, -1.5, 6.0};  // packed: (0,0) (1,0) (1,1)
  for (const Case& c : cases) {
    SCOPED_TRACE(c.vardef);
    double dst[3], root[2];
    zeltobs_sscale(c.vardef, 2, nobs, df, wsum, src, dst, root);
    EXPECT_DOUBLE_EQ(root[0], std::sqrt(c.d0));
    EXPECT_DOUBLE_EQ(root[1], std::sqrt(c.d1));
    EXPECT_DOUBLE_EQ(dst[0], 4.0 / c.d0);
    EXPECT_DOUBLE_EQ(dst[1], -1.5 / (std::sqrt(c.d0) * std::sqrt(c.d1)));
    EXPECT_DOUBLE_EQ(dst[2], 6.0 / c.d1);
  }
  // In place, and an equation without degrees of freedom gives zeros.
  double a[] = {4.0, -1.5, 6.0}, root[2];
  const double fewObs[] = {10, 3};
  zeltobs_sscale("DF      ", 2, fewObs, df, wsum, a, a, root);
  EXPECT_DOUBLE_EQ(a[0], 4.0 / 8);
  EXPECT_EQ(root[1], 0.0);
  EXPECT_EQ(a[1], 0.0);
  EXPECT_EQ(a[2], 0.0);
}

// A data variable that carries saved values takes its k-th one at the
// start-up observation k rows before the first: the lags of the first
// observations see them instead of the rows' values.
TEST(ByGroups, StartupRowsTakeTheSavedValuesOfAVariable) {
  struct Case {
    int32_t saved;  // values the variable carries
    std::vector<double> lag1, lag2;
  };
  // kFive: x = 1..5; two start-up rows (x = 1 and 2), then x = 3, 4, 5.
  const std::vector<Case> cases = {
      {0, {2, 3, 4}, {1, 2, 3}},
      {1, {100, 3, 4}, {1, 100, 3}},
      {2, {100, 3, 4}, {200, 100, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.saved);
    PassRun r(kFive, "lx = lag(x); lx2 = lag2(x); y = a + b * lx + lx2;", {{"a", 0}, {"b", 1}});
    SymbolRecord* x = r.m.sym("x");
    double values[2] = {100, 200};
    if (!x->info) x->info = qzSymInfoAlloc(r.run.program);
    ASSERT_NE(x->info, nullptr);
    x->info->saved = values;
    x->nSaved = c.saved;
    r.pass().startupCount = 2;
    std::vector<double> lag1, lag2;
    struct Probe {
      static void cb(RunContext* run) {
        gSeen->obs.push_back(run->ps->spec.obs);
        gSeen->x.push_back(*gX->value);
        gLags->push_back(*gLag->value);
      }
    };
    Seen seen;
    gSeen = &seen;
    gX = r.m.sym("lx2");
    gLag = r.m.sym("lx");
    gLags = &lag1;
    modpass_run(&r.run, PassLetter::Cross, Probe::cb);
    EXPECT_EQ(seen.obs, (std::vector<double>{1, 2, 3}));
    EXPECT_EQ(lag1, c.lag1);
    EXPECT_EQ(seen.x, c.lag2);
    x->nSaved = 0;
    x->info->saved = nullptr;
  }
}

// Pass letters print as their characters in failure messages.
void PrintTo(PassLetter l, std::ostream* os) { *os << static_cast<char>(l); }

// The loop touches only what its context names: a pass with the base
// context (the table alone, where SOLVE starts from) visits the same rows
// and leaves FIT's sums as they were; a pass with FIT's context starts them
// from zero.
TEST(PassContext, BaseContextLeavesTheFitSumsAlone) {
  PassRun r("y,x\n1,1\n3,2\n2,3\n", "y = a + b * x;", {{"a", 0}, {"b", 1}});
  gX = r.m.sym("x");
  ASSERT_EQ(r.P().eqSyms.count, 1);
  r.fit.sumWeights = 7;
  r.fit.resXpx[0] = 5;
  Seen seen;
  gSeen = &seen;
  modpass_runwith(&r.run, modpass_basecontext(&r.run), PassLetter::Cross, record);
  EXPECT_EQ(seen.x, (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(r.pass().rowsRead, 3);
  EXPECT_EQ(r.fit.sumWeights, 7);
  EXPECT_EQ(r.fit.resXpx[0], 5);
  // Residuals 0, 1, -1 at a = 0, b = 1.
  modpass_run(&r.run, PassLetter::Cross, obsaccum);
  EXPECT_EQ(r.pass().used, 3);
  EXPECT_DOUBLE_EQ(r.fit.sumWeights, 3);
  EXPECT_DOUBLE_EQ(r.fit.resXpx[0], 2);
}

// The start hook sees the letter of every pass, once; a context without a
// table reads no rows and calls nothing back.
TEST(PassContext, StartHookAndMissingTable) {
  PassRun r(kFive, "y = a + b * x;", {{"a", 0}, {"b", 1}});
  gX = r.m.sym("x");
  static std::vector<PassLetter> letters;
  letters.clear();
  PassContext ctx = modpass_basecontext(&r.run);
  ctx.clearSums = [](RunContext*, PassLetter l) { letters.push_back(l); };
  modpass_runwith(&r.run, ctx, PassLetter::Cross, nullptr);
  modpass_runwith(&r.run, ctx, PassLetter::Objective, nullptr);
  EXPECT_EQ(letters, (std::vector<PassLetter>{PassLetter::Cross, PassLetter::Objective}));
  ctx.table = nullptr;
  Seen seen;
  gSeen = &seen;
  modpass_runwith(&r.run, ctx, PassLetter::Cross, record);
  EXPECT_TRUE(seen.x.empty());
  EXPECT_EQ(r.pass().rowsRead, 0);
  EXPECT_EQ(r.pass().endOfData, 1);
}

// Rows replayed from memory: whatever the memory holds (every row, the
// first two, none), a pass that stops early and the passes after it,
// which read past the kept rows, see the rows and numbering the host's
// cursor gives, and closing leaves the cursor where the last pass left it.
TEST(ObservationLoop, ReplayedRowsMatchTheCursorTable) {
  const int64_t perRow = 16 + 2 * 8 + 2 * 8 + 1;  // the row, its two cells, its id and row number, flags
  for (const int64_t limit : {RowReplay::kDefaultLimit, 2 * perRow, int64_t{0}}) {
    SCOPED_TRACE(limit);
    PassRun r(kFive, "if x = 3 and stopNow = 1 then stop; y = a + b * x;", {{"a", 0}, {"b", 1}, {"stopNow", 1}});
    // The row buffer the command's passes read into.
    int32_t rowLength = 0;
    ASSERT_EQ(qzTableAttr(r.table, kAttrRowLength, &rowLength), 0);
    ASSERT_EQ(rowLength, 16);
    std::vector<char> buffer((size_t)rowLength);
    r.pass().obsBuffer = buffer.data();
    r.pass().rowLength = rowLength;
    RowReplay rows(&r.run, r.table, limit);
    ASSERT_TRUE(rows.usable());
    PassContext ctx = zeltobs_fitcontext(&r.run);
    ctx.replay = &rows;
    gX = r.m.sym("x");
    // STOP at x = 3 or not: the rows the callback sees and the rows read.
    const std::vector<std::tuple<double, std::vector<double>, int32_t>> passes = {
        {1, {1, 2}, 3}, {0, {1, 2, 3, 4, 5}, 5}, {0, {1, 2, 3, 4, 5}, 5}, {1, {1, 2}, 3}};
    for (const auto& [stopNow, xs, read] : passes) {
      r.setParm("stopNow", stopNow);
      Seen seen;
      gSeen = &seen;
      modpass_runwith(&r.run, ctx, PassLetter::Cross, record);
      EXPECT_EQ(seen.x, xs);
      std::vector<double> obs;
      for (size_t k = 1; k <= xs.size(); ++k) obs.push_back((double)k);
      EXPECT_EQ(seen.obs, obs);
      EXPECT_EQ(r.pass().rowsRead, read);
    }
    EXPECT_EQ(rows.rowsKept(), limit == 0 ? 0 : limit == 2 * perRow ? 2 : 5);
    rows.close();
    // The last pass stopped at x = 3: the host's cursor stands at row 3.
    EXPECT_EQ(r.pass().cursor.rowNumber, 3);
    double x = 0;
    ASSERT_EQ(qzTableValueGet(r.table, 2, &x), 0);
    EXPECT_EQ(x, 3);
  }
}

// Replayed rows and values beyond the input limit: every pass sets them
// missing and counts them, whether its rows come from the host or from
// memory, and a limit lowered between passes applies to the kept rows too.
TEST(ObservationLoop, ReplayedRowsSetOutOfRangeValuesMissing) {
  for (const int64_t limit : {RowReplay::kDefaultLimit, int64_t{0}}) {
    SCOPED_TRACE(limit);
    PassRun r("y,x\n1,1\n2,1e200\n3,50\n4,-60\n", "y = a + b * x;", {{"a", 0}, {"b", 1}});
    int32_t rowLength = 0;
    ASSERT_EQ(qzTableAttr(r.table, kAttrRowLength, &rowLength), 0);
    std::vector<char> buffer((size_t)rowLength);
    r.pass().obsBuffer = buffer.data();
    r.pass().rowLength = rowLength;
    RowReplay rows(&r.run, r.table, limit);
    ASSERT_TRUE(rows.usable());
    PassContext ctx = zeltobs_fitcontext(&r.run);
    ctx.replay = &rows;
    gX = r.m.sym("x");
    const double nan = std::nan("");
    // The pass's limit (0: the default), the x values seen (NaN: missing)
    // and the values counted.
    const std::vector<std::tuple<double, std::vector<double>, int32_t>> passes = {
        {0, {1, nan, 50, -60}, 1},   {0, {1, nan, 50, -60}, 1}, {55, {1, nan, 50, nan}, 2},
        {10, {1, nan, nan, nan}, 3}, {0, {1, nan, 50, -60}, 1},
    };
    for (const auto& [lim, xs, counted] : passes) {
      SCOPED_TRACE(lim);
      r.pass().outOfRangeLimit = lim;
      Seen seen;
      gSeen = &seen;
      modpass_runwith(&r.run, ctx, PassLetter::Cross, record);
      ASSERT_EQ(seen.x.size(), xs.size());
      for (size_t k = 0; k < xs.size(); ++k) {
        if (std::isnan(xs[k])) EXPECT_TRUE(std::isnan(seen.x[k])) << k;
        else EXPECT_EQ(seen.x[k], xs[k]) << k;
      }
      EXPECT_EQ(r.pass().outOfRange, counted);
    }
    EXPECT_EQ(rows.rowsKept(), limit == 0 ? 0 : 4);
    rows.close();
  }
}
