// Empirical error distributions drawn from the residuals of a FIT of the
// same step, through the command: the FIT without OUT= keeps its residuals
// for the SOLVE that follows, which then needs no RESIDDATA=; the same
// residuals written by OUT= and read back by RESIDDATA= give the same
// replicates; a FIT with its own OUT= leaves the SOLVE to ask for
// RESIDDATA= with an error.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "test/e2e/csv_support.h"
#include "test/e2e/run_support.h"

namespace {

const char* kData =
    "obs,x,y1,y2\n1,0,3.1,1.9\n2,1,4.8,2.2\n3,2,6.2,2.4\n4,3,8.9,2.9\n5,4,9.7,3.3\n6,5,12.4,3.1\n"
    "7,6,13.1,4.0\n8,7,15.8,4.2\n";

struct Step {
  e2e::Result r;
  std::string outLib;  // the library o
  e2e::Csv sim;        // the SOLVE's OUT=
  e2e::Csv resid;      // the FIT's OUT= o.res when it has one
  e2e::Csv raw;        // o.raw, the actual and predicted rows of a second FIT
};

// fitOptions and solveOptions go behind the statements' slashes; residLib,
// when given, is the library r; extraFit, a statement between the FIT and
// the SOLVE.
Step runStep(const std::string& errormodel, const std::string& fitOptions, const std::string& solveOptions,
             const std::string& residLib = "", const std::string& extraFit = "") {
  const std::string lib = e2e::tempLib({{"mc", kData}});
  Step s;
  s.outLib = e2e::tempLib({});
  const std::string program =
      "model data=d.mc;\n   endogenous y1 y2;\n   exogenous x;\n   parms a 1 b 1;\n"
      "   y1 = a + b*x;\n   y2 = 2 - 0.25*y1 + 0.5*x;\n   " + errormodel + "\n"
      "   fit y1" + (fitOptions.empty() ? "" : " / " + fitOptions) + ";\n" + extraFit +
      "   solve y1 y2 / " + solveOptions + " out=o.sim outall;\nrun;\n";
  s.r = e2e::run(program, "", "--lib d=" + lib + " --lib o=" + s.outLib + (residLib.empty() ? "" : " --lib r=" + residLib));
  s.sim = e2e::readCsv(s.outLib + "/SIM.csv");
  s.resid = e2e::readCsv(s.outLib + "/RES.csv");
  s.raw = e2e::readCsv(s.outLib + "/RAW.csv");
  return s;
}

// The Y1 errors of the replicates above 0 (ERROR rows).
std::vector<double> drawnErrors(const e2e::Csv& c) {
  std::vector<double> v;
  for (size_t r = 0; r < c.rows.size(); ++r)
    if (c.text(r, "_TYPE_") == "ERROR" && c.num(r, "_REP_") > 0) v.push_back(c.num(r, "Y1"));
  return v;
}

// The OUT= residual rows of Y1: the residuals over the standard deviation
// of the error model.
std::vector<double> residuals(const e2e::Csv& c) {
  std::vector<double> v;
  for (size_t r = 0; r < c.rows.size(); ++r)
    if (c.text(r, "_TYPE_") == "RESIDUAL" && std::isfinite(c.num(r, "Y1"))) v.push_back(c.num(r, "Y1"));
  return v;
}

// Actual minus predicted Y1 of the ACTUAL and PREDICT rows, observation by
// observation.
std::vector<double> rawResiduals(const e2e::Csv& c) {
  std::vector<double> v;
  for (size_t r = 0; r + 1 < c.rows.size(); ++r)
    if (c.text(r, "_TYPE_") == "ACTUAL" && c.text(r + 1, "_TYPE_") == "PREDICT" && c.num(r, "OBS") == c.num(r + 1, "OBS"))
      v.push_back(c.num(r, "Y1") - c.num(r + 1, "Y1"));
  return v;
}

}  // namespace

TEST(EmpiricalFitResiduals, SolveDrawsTheResidualsOfTheFitOfTheStep) {
  struct Case {
    const char* name;
    const char* errormodel;
    bool discrete;
  };
  const Case cases[] = {
      {"discrete", "parms s1 1;\n   errormodel y1 ~ normal(s1) cdf=empirical=(discrete);", true},
      {"tailed", "parms s1 1;\n   errormodel y1 ~ normal(s1) cdf=empirical;", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The user's OUT= keeps the fit's rows: no residual data set is made,
    // and the SOLVE without RESIDDATA= stops with an error.
    const Step written = runStep(c.errormodel, "out=o.res outresid", "random=40 seed=7", "",
                                 "   fit y1 / out=o.raw outactual outpredict;\n");
    EXPECT_NE(written.r.status, 0) << written.r.out;
    EXPECT_FALSE(e2e::lines(written.r.out, "NOTE: The FIT writes its rows to the OUT= data set").empty()) << written.r.out;
    EXPECT_FALSE(e2e::lines(written.r.out, "ERROR: No residual data set is open or named").empty()) << written.r.out;
    EXPECT_TRUE(drawnErrors(written.sim).empty());
    const std::vector<double> scaled = residuals(written.resid);
    std::vector<double> values = rawResiduals(written.raw);
    ASSERT_EQ(scaled.size(), 8u) << written.r.out;
    ASSERT_EQ(values.size(), 8u) << written.r.out;
    // The OUT= rows are the residuals over one standard deviation.
    const double sd = values[0] / scaled[0];
    ASSERT_GT(sd, 0);
    for (size_t i = 0; i < values.size(); ++i) EXPECT_NEAR(values[i], sd * scaled[i], 1e-9 * (1 + std::fabs(values[i])));
    std::sort(values.begin(), values.end());
    ASSERT_LT(values.front(), values.back());

    // The same residuals read back by RESIDDATA=.
    const Step byName = runStep(c.errormodel, "out=o.fitout", "residdata=r.res random=40 seed=7", written.outLib);
    ASSERT_EQ(byName.r.status, 0) << byName.r.out;
    // The FIT's own residuals, kept for the SOLVE of the step: the scaled
    // residuals again, drawn at the scale of the error model.
    const Step kept = runStep(c.errormodel, "", "random=40 seed=7");
    ASSERT_EQ(kept.r.status, 0) << kept.r.out;

    const std::vector<double> drawn = drawnErrors(kept.sim);
    ASSERT_EQ(drawn.size(), 40u * 8u) << kept.r.out;
    for (double e : drawn) {
      ASSERT_TRUE(std::isfinite(e));
      if (c.discrete) {
        // The plain form draws the residuals themselves.
        EXPECT_TRUE(std::any_of(values.begin(), values.end(), [e](double v) { return std::fabs(e - v) < 1e-9; }))
            << "error " << e << " is no residual of the fit";
      }
    }
    if (!c.discrete) {
      // The tailed form: continuous inside the residuals' range (80 percent
      // of the mass), t tails outside it.
      const auto inside = std::count_if(drawn.begin(), drawn.end(), [&](double e) { return e > values.front() && e < values.back(); });
      EXPECT_GT(inside, (long)drawn.size() * 7 / 10);
      EXPECT_LT(inside, (long)drawn.size());
    }
    // Every row of the SOLVE is the same as with the residuals read by name.
    ASSERT_EQ(kept.sim.head, byName.sim.head);
    ASSERT_EQ(kept.sim.rows.size(), byName.sim.rows.size());
    for (size_t r = 0; r < kept.sim.rows.size(); ++r) EXPECT_EQ(kept.sim.rows[r], byName.sim.rows[r]) << "row " << r;
  }
}
