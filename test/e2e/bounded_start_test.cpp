// Bounded fits through the command that start on their bounds, inside them
// and just outside them: y = a exp(-k t) on examples/data/decay.csv, whose
// free fit (a 5.011, k 0.397) lies outside the box k <= 0.39, a >= 5.02,
// so that both bounds hold at the solution, with one bound at a time and
// with bounds that hold none; a second FIT in the same step, which starts
// from the first one's estimates on the bounds; and Klein's consumption
// equation with a3 <= 0.75 stored and loaded again. Reference estimates:
// data/bounded_start_reference.txt (data/make_bounded_start_reference.py,
// a bounded least-squares solver checked against the closed form on the
// active bounds). A parameter an active bound holds is its bound exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "test/e2e/json_tables.h"
#include "test/e2e/klein_store.h"
#include "test/e2e/run_support.h"

namespace {

std::map<std::string, double> reference() { return e2e::caseReference("bounded_start_reference.txt"); }

// The bound rows the parameter table lists (the active bounds), by label,
// in sorted order (the table lists them in the order they became active).
std::vector<std::string> activeBounds(const e2e::Table& t) {
  std::vector<std::string> v;
  for (const e2e::TableRow& r : t.rows)
    if (r.text.count("Parameter") && r.text.at("Parameter").rfind("BOUND", 0) == 0)
      v.push_back(r.text.count("Label") ? r.text.at("Label") : "");
  std::sort(v.begin(), v.end());
  return v;
}

double estimate(const e2e::Table& t, const std::string& parm) {
  for (const e2e::TableRow& r : t.rows)
    if (r.text.count("Parameter") && r.text.at("Parameter") == parm) return r.num.at("Estimate");
  return NAN;
}

}  // namespace

TEST(BoundedStart, DecayFitsFromEveryStartReachTheBoundedSolution) {
  const auto ref = reference();
  ASSERT_EQ(ref.size(), 12u);
  const struct {
    const char* name;
    const char* start;   // the PARMS statement's values
    const char* bounds;
    const char* refCase;
    std::vector<std::string> active;
  } cases[] = {
      // On both bounds, which hold at the solution: no step can be taken.
      {"on both", "a 5.02 k 0.39", "k <= 0.39, a >= 5.02", "both", {"5.02 <= A", "K <= 0.39"}},
      {"inside", "a 4.5 k 0.3", "k <= 0.39, a >= 5.02", "both", {"5.02 <= A", "K <= 0.39"}},
      {"just outside", "a 5.0199999 k 0.3900001", "k <= 0.39, a >= 5.02", "both", {"5.02 <= A", "K <= 0.39"}},
      {"beyond the free fit", "a 4 k 0.6", "k <= 0.39, a >= 5.02", "both", {"5.02 <= A", "K <= 0.39"}},
      // One bound: it holds, the other parameter moves off its start.
      {"k on its bound", "a 5.02 k 0.39", "k <= 0.39", "kup", {"K <= 0.39"}},
      {"a on its bound", "a 5.02 k 0.39", "a >= 5.02", "alow", {"5.02 <= A"}},
      // Started on bounds that do not hold at the solution: both let go.
      {"on bounds that let go", "a 4 k 0.5", "k <= 0.5, a >= 4", "loose", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const e2e::Result r = e2e::runJson(std::string("model data=data.decay;\n  parms ") + c.start +
                                       ";\n  y = a * exp(-k * t);\n  bounds " + c.bounds + ";\n  fit y;\nrun;\n");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("did not converge"), std::string::npos) << r.out;
    const e2e::Table pe = e2e::table(r.json, "ParameterEstimates", "OLS");
    ASSERT_TRUE(pe.found) << r.out;
    for (const char* p : {"A", "K"}) {
      const double want = ref.at(std::string(c.refCase) + " " + p);
      const double got = estimate(pe, p);
      // A bound value is met exactly; a free estimate to 1e-7 relative
      // (the convergence criterion of a nonlinear fit).
      if (want == 5.02 || want == 0.39)
        EXPECT_EQ(got, want) << p;
      else
        EXPECT_NEAR(got, want, 1e-7 * std::fabs(want)) << p;
    }
    EXPECT_EQ(activeBounds(pe), c.active) << r.out;
  }
}

// The second FIT of a step starts from the first one's estimates, which sit
// on both bounds; it converges there at once and reports the same table.
TEST(BoundedStart, SecondFitFromEstimatesOnTheBoundsConverges) {
  const auto ref = reference();
  const e2e::Result r = e2e::runJson(
      "model data=data.decay;\n  parms a 4.5 k 0.3;\n  y = a * exp(-k * t);\n  bounds k <= 0.39, a >= 5.02;\n"
      "  fit y;\n  fit y;\nrun;\n");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find("did not converge"), std::string::npos) << r.out;
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const e2e::Table pe = e2e::table(r.json, "ParameterEstimates", "OLS", i);
    ASSERT_TRUE(pe.found) << r.out;
    EXPECT_EQ(estimate(pe, "A"), ref.at("both A"));
    EXPECT_EQ(estimate(pe, "K"), ref.at("both K"));
    EXPECT_EQ(activeBounds(pe), (std::vector<std::string>{"5.02 <= A", "K <= 0.39"}));
  }
}

// Klein's consumption equation with a3 <= 0.75, stored with its estimates
// and fitted again after a MODEL= load: both fits hold A3 at 0.75 exactly
// and agree with the bounded least-squares solution.
class BoundedStartStore : public e2e::KleinStoreTest {};

TEST_F(BoundedStartStore, LoadedModelOnItsBoundRefitsToTheBound) {
  const auto ref = reference();
  const e2e::Result written = runStored(
      "model data=data.klein;\n  parms a0-a3;\n  consump = a0 + a1*corpProf + a2*corpProfLag + a3*wages;\n"
      "  bounds a3 <= 0.75;\n  fit consump / ols outcat=(mlib.st modname=k1);\nrun;\n");
  ASSERT_EQ(written.status, 0) << written.out;
  const e2e::Result loaded = runStored("model data=data.klein model=mlib.st.k1;\n  fit consump / ols;\nrun;\n");
  ASSERT_EQ(loaded.status, 0) << loaded.out;
  EXPECT_NE(loaded.out.find("was loaded"), std::string::npos) << loaded.out;
  for (const e2e::Result* r : {&written, &loaded}) {
    const auto est = e2e::estimates(r->json, "OLS");
    ASSERT_EQ(est.count("A3"), 1u) << r->out;
    EXPECT_EQ(est.at("A3").est, 0.75);
    EXPECT_EQ(est.at("A3").se, 0.0);
    for (const char* p : {"A0", "A1", "A2"})
      EXPECT_NEAR(est.at(p).est, ref.at(std::string("klein ") + p), 1e-10 * std::fabs(ref.at(std::string("klein ") + p)))
          << p;
  }
}
