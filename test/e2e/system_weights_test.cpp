// The system methods through the command where their weights or their
// comparison are delicate: an equation that its data fit exactly inside
// SUR, SUR of data in small units, iterated SUR under a cross-equation
// restriction, SUR whose OLS residuals are nearly uncorrelated, and
// Hausman's comparison of OLS and 2SLS whatever the start values.
// References: systemfit and AER in R
// (test/e2e/data/make_sur_exactfit_reference.R,
// make_itsur_restrict_reference.R, make_hausman_reference.R) and NumPy
// (make_sur_onestep_reference.py).
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>

#include "test/e2e/json_tables.h"
#include "test/e2e/run_support.h"
#include "test/support/reffile.h"

namespace {

const std::string kDataDir = std::string(TVX_SOURCE_DIR) + "/test/e2e/data";

double ref(const std::string& file, const std::string& key) {
  static std::map<std::string, std::map<std::string, double>> files;
  auto it = files.find(file);
  if (it == files.end()) it = files.emplace(file, testsupport::readReference(kDataDir + "/" + file)).first;
  return testsupport::refValue(it->second, key);
}

const char* const kAB[] = {"A0", "A1", "A2", "A3", "B0", "B1", "B2", "B3"};

// Klein's consumption and investment equations; `third` adds an equation.
std::string kleinSystem(const std::string& parms, const std::string& third, const std::string& fit) {
  return "model data=data.klein;\n parms a0-a3 b0-b3" + parms +
         ";\n consump = a0 + a1*corpProf + a2*corpProfLag + a3*wages;\n"
         " invest = b0 + b1*corpProf + b2*corpProfLag + b3*capitalLag;\n" +
         third + fit + "\nrun;\nquit;\n";
}

// ------------------------------------------------ an exact fit inside SUR

// wages = privWage + govWage in every row of Klein's data: the third
// equation fits exactly, its residual variance is rounding. It takes no
// part in the weight across equations (a note names it, and a warning
// says S is singular), and the SUR of the other two equations is theirs
// alone; the exact equation keeps its estimates 0, 1, 1.
TEST(SystemWeights, AnExactlyFittedEquationLeavesTheSurWeight) {
  const e2e::Result r = e2e::runJson(
      kleinSystem(" c0-c2", " wages = c0 + c1*privWage + c2*govWage;\n", " fit consump invest wages / sur;"));
  const std::string f = "sur_exactfit_reference.txt";
  EXPECT_EQ(r.status, 1) << r.out;  // the warning that S is singular
  EXPECT_NE(r.out.find("NOTE: 1 rows of the diagonal residual covariance matrix are singular: RESID.WAGES."),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("did not converge"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("abandoned"), std::string::npos) << r.out;
  const auto est = e2e::estimates(r.json, "SUR");
  ASSERT_EQ(est.size(), 11u) << r.out;
  for (const char* p : kAB) {
    EXPECT_NEAR(est.at(p).est, ref(f, std::string("exact_") + p), 1e-9 * std::fabs(ref(f, std::string("exact_") + p)))
        << p;
    EXPECT_NEAR(est.at(p).se, ref(f, std::string("exact_se_") + p), 1e-8 * ref(f, std::string("exact_se_") + p)) << p;
  }
  EXPECT_NEAR(est.at("C0").est, 0.0, 1e-12);
  EXPECT_NEAR(est.at("C1").est, 1.0, 1e-12);
  EXPECT_NEAR(est.at("C2").est, 1.0, 1e-12);
}

// Data in small units (Klein's divided by 1e8): variances of some 1e-16
// are small against a fixed number, not against the data; SUR keeps its
// weights and agrees with the reference.
TEST(SystemWeights, SurOfDataInSmallUnits) {
  const e2e::Result r = e2e::runJson(
      "model data=d.smallunits;\n parms a0-a3 b0-b3;\n cs = a0 + a1*cp + a2*cpl + a3*wg;\n"
      " iv = b0 + b1*cp + b2*cpl + b3*kl;\n fit cs iv / sur;\nrun;\nquit;\n",
      "", "--lib d=" + kDataDir);
  const std::string f = "sur_exactfit_reference.txt";
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find("singular"), std::string::npos) << r.out;
  const auto est = e2e::estimates(r.json, "SUR");
  ASSERT_EQ(est.size(), 8u) << r.out;
  for (const char* p : kAB) {
    const double want = ref(f, std::string("small_") + p), se = ref(f, std::string("small_se_") + p);
    EXPECT_NEAR(est.at(p).est, want, 1e-8 * std::fabs(want)) << p;
    EXPECT_NEAR(est.at(p).se, se, 1e-8 * se) << p;
  }
}

// OLS residuals that are nearly uncorrelated (0.01): the SUR step from the
// OLS estimates is small, and R at that start is already below CONVERGE=.
// The step is SUR's whole difference from OLS: it is taken before R is
// judged, and the estimates are SUR's, not OLS's (which they were). 3SLS
// with instruments that span the regressors is the same estimator from the
// 2SLS (here OLS) estimates.
TEST(SystemWeights, SystemMethodsTakeTheirStepFromNearlyUncorrelatedResiduals) {
  const std::string f = "sur_onestep_reference.txt";
  for (const char* method : {"SUR", "3SLS"}) {
    SCOPED_TRACE(method);
    const std::string m = method;
    const std::string program = "model data=d.sur_onestep;\n parms a0 a1 b0 b1;\n y1 = a0 + a1*x1;\n y2 = b0 + b1*x2;\n" +
                                std::string(m == "3SLS" ? " instruments x1 x2;\n" : "") + " fit y1 y2 / " + m +
                                ";\nrun;\nquit;\n";
    const e2e::Result r = e2e::runJson(program, "", "--lib d=" + kDataDir);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("NOTE: At " + std::string(method) + " Iteration 1 CONVERGE criteria met."), std::string::npos)
        << r.out;
    const auto est = e2e::estimates(r.json, method);
    ASSERT_EQ(est.size(), 4u) << r.out;
    for (const char* p : {"A0", "A1", "B0", "B1"}) {
      const double want = ref(f, std::string("sur_") + p), ols = ref(f, std::string("ols_") + p);
      // SUR and OLS differ in the fifth digit, far beyond the tolerance.
      ASSERT_GT(std::fabs(want - ols), 1e-6 * std::fabs(want)) << p;
      EXPECT_NEAR(est.at(p).est, want, 1e-9 * std::fabs(want)) << p;
    }
  }
}

// ------------------------------------ iterated SUR under a restriction

// The restriction ties the equations together; near the solution the
// iterated step promises less than the objective's rounding and is taken
// whole, so the iterations go on to the criterion instead of failing in
// the Marquardt steps.
TEST(SystemWeights, IteratedSurWithACrossEquationRestrictionConverges) {
  const e2e::Result r = e2e::runJson(
      kleinSystem("", " restrict a1 = b1;\n", " fit consump invest / itsur converge=1e-10 maxiter=500;"));
  const std::string f = "itsur_restrict_reference.txt";
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find("Marquardt"), std::string::npos) << r.out;
  EXPECT_EQ(e2e::lines(r.out, "NOTE: At ITSUR Iteration").size(), 1u) << r.out;
  const auto est = e2e::estimates(r.json, "ITSUR");
  for (const char* p : kAB) {
    ASSERT_TRUE(est.count(p)) << p << r.out;
    EXPECT_NEAR(est.at(p).est, ref(f, p), 1e-9 * std::fabs(ref(f, p))) << p;
  }
}

// The closing note of an abandoned estimation names a BY group only when
// there are BY groups.
TEST(SystemWeights, AbandonedEstimationNamesABYGroupOnlyWithBYGroups) {
  const struct {
    const char* by;
    const char* says;
  } cases[] = {{"", "NOTE: The estimation is abandoned."},
               {" by g;\n", "NOTE: The estimation is abandoned for this BY group."}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    const e2e::Result r = e2e::run(std::string("model data=d.bydummy;\n") + c.by +
                                       " parms a 1 b 0.5;\n y1 = a * x1 ** b;\n fit y1 / maxiter=1;\nrun;\nquit;\n",
                                   "", "--lib d=" + kDataDir);
    EXPECT_EQ(r.status, 1) << r.out;
    const auto said = e2e::lines(r.out, "NOTE: The estimation is abandoned");
    ASSERT_FALSE(said.empty()) << r.out;
    for (const std::string& l : said) EXPECT_EQ(l, c.says);
  }
}

// ------------------------------------------------------------ Hausman

// The comparison reads the final estimates and covariances only: from the
// default start values and from starts near the solution the table is
// the same, and both agree with the statistic formed in R.
TEST(SystemWeights, HausmanTestDoesNotDependOnTheStartValues) {
  const std::string f = "hausman_reference.txt";
  const char* const starts[] = {
      "a0-a3 b0-b3 c0-c3",
      "a0 16 a1 0.2 a2 0.1 a3 0.8 b0 10 b1 0.5 b2 0.3 b3 -0.1 c0 1.5 c1 0.4 c2 0.15 c3 0.13"};
  for (const char* s : starts) {
    SCOPED_TRACE(s);
    std::string program = e2e::kleinWith("ols 2sls hausman");
    const std::string from = "parms a0-a3 b0-b3 c0-c3;";
    const size_t at = program.find(from);
    ASSERT_NE(at, std::string::npos);
    program.replace(at, from.size(), std::string("parms ") + s + ";");
    const e2e::Result r = e2e::runJson(program);
    EXPECT_EQ(r.status, 0) << r.out;
    const e2e::Table t = e2e::table(r.json, "HausmanTest");
    ASSERT_TRUE(t.found) << r.out;
    ASSERT_EQ(t.rows.size(), 1u);
    EXPECT_EQ(t.rows[0].text.at("Comp"), "OLS");
    EXPECT_EQ(t.rows[0].text.at("To"), "2SLS");
    EXPECT_EQ(t.rows[0].num.at("DF"), ref(f, "hausman_df"));
    EXPECT_NEAR(t.rows[0].num.at("Statistic"), ref(f, "hausman_stat"), 1e-8 * ref(f, "hausman_stat"));
    EXPECT_NEAR(t.rows[0].num.at("ProbChiSq"), ref(f, "hausman_p"), 1e-9);
    const auto ols = e2e::estimates(r.json, "OLS");
    const auto tsls = e2e::estimates(r.json, "2SLS");
    ASSERT_EQ(ols.size(), 12u);
    ASSERT_EQ(tsls.size(), 12u);
    EXPECT_NEAR(ols.at("B0").est, ref(f, "ols_B0"), 1e-9 * std::fabs(ref(f, "ols_B0")));
    EXPECT_NEAR(tsls.at("B0").est, ref(f, "tsls_B0"), 1e-9 * std::fabs(ref(f, "tsls_B0")));
  }
}

}  // namespace
