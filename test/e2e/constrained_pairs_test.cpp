// Fits under a constraint against the same model with the constraint
// written in: an active bound as the held parameter's value, a restriction
// inside one equation as its substitution, a restriction across two
// equations as one parameter shared by both. Each pair must agree in every
// statistic that the constrained fit reports of its free parameters: the
// estimates, their standard errors and df, each equation's error df, SSE
// and MSE (the diagonal of S, which the iterated methods weigh with), and
// the TEST statistics. The iterated SUR and 3SLS fits are also checked
// against systemfit on the held model, the likelihood-ratio limits of OLS
// against lm, FIT's DROP= against lm on the held regression
// (test/e2e/data/make_constrained_pairs_reference.R).
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "test/e2e/json_support.h"
#include "test/e2e/json_tables.h"
#include "test/e2e/run_support.h"
#include "test/support/reffile.h"

namespace {

const std::string kDataDir = std::string(TVX_SOURCE_DIR) + "/test/e2e/data";

double refv(const std::string& key) {
  static const std::map<std::string, double> m =
      testsupport::readReference(kDataDir + "/constrained_pairs_reference.txt");
  return testsupport::refValue(m, key);
}

const char* kInstruments = " instruments govExp taxes govWage trend capitalLag corpProfLag gnpLag;\n";

// Klein's consumption and investment equations, each parameter in a term
// of its own unless `consump` or `invest` replaces the equation.
std::string kleinProgram(const std::string& parms, const std::string& consump, const std::string& invest,
                         const std::string& statements, const std::string& fit, bool instruments = false) {
  return "model data=data.klein;\n parms " + parms + ";\n consump = " + consump + ";\n invest = " + invest + ";\n" +
         (instruments ? kInstruments : "") + statements + " fit consump invest / " + fit + ";\nrun;\nquit;\n";
}

const std::string kConsump = "a0 + a1*corpProf + a2*corpProfLag + a3*wages";
const std::string kInvest = "b0 + b1*corpProf + b2*corpProfLag + b3*capitalLag";

struct Shape {
  const char* name;
  std::string constrained;  // the statements that constrain the full program
  std::string heldParms, heldConsump, heldInvest;
  std::vector<std::string> free;  // the parameters both programs estimate
};

const std::vector<Shape>& shapes() {
  static const std::vector<Shape> s = {
      {"bound", " bounds a1 >= 0.25;\n", "a0 a2 a3 b0-b3", "a0 + 0.25*corpProf + a2*corpProfLag + a3*wages", kInvest,
       {"A0", "A2", "A3", "B0", "B1", "B2", "B3"}},
      {"restrict", " restrict a1 = a2;\n", "a0 a1 a3 b0-b3", "a0 + a1*(corpProf + corpProfLag) + a3*wages", kInvest,
       {"A0", "A1", "A3", "B0", "B1", "B2", "B3"}},
      {"across", " restrict a1 = b1;\n", "a0-a3 b0 b2 b3", kConsump,
       "b0 + a1*corpProf + b2*corpProfLag + b3*capitalLag", {"A0", "A1", "A2", "A3", "B0", "B2", "B3"}},
  };
  return s;
}

const e2e::TableRow* rowWith(const e2e::Table& t, const std::string& column, const std::string& value) {
  for (const e2e::TableRow& r : t.rows)
    if (r.text.count(column) && r.text.at(column) == value) return &r;
  return nullptr;
}

void near(double a, double b, double rel, const std::string& what) {
  EXPECT_NEAR(a, b, rel * std::max(1.0, std::fabs(b))) << what;
}

// Every statistic of `method` the two runs share.
void expectSame(const e2e::Result& c, const e2e::Result& h, const std::string& method, const Shape& s, double rel) {
  const e2e::Table pc = e2e::table(c.json, "ParameterEstimates", method);
  const e2e::Table ph = e2e::table(h.json, "ParameterEstimates", method);
  ASSERT_TRUE(pc.found && ph.found) << c.out << h.out;
  for (const std::string& name : s.free) {
    const e2e::TableRow* a = rowWith(pc, "Parameter", name);
    const e2e::TableRow* b = rowWith(ph, "Parameter", name);
    ASSERT_TRUE(a && b) << name;
    near(a->num.at("Estimate"), b->num.at("Estimate"), rel, name + " estimate");
    near(a->num.at("StdErr"), b->num.at("StdErr"), rel, name + " standard error");
    if (a->num.count("DF") && b->num.count("DF")) {
      EXPECT_EQ(a->num.at("DF"), b->num.at("DF")) << name;
    }
  }
  const e2e::Table rc = e2e::table(c.json, "ResidSummary", method);
  const e2e::Table rh = e2e::table(h.json, "ResidSummary", method);
  ASSERT_TRUE(rc.found && rh.found);
  for (const char* eq : {"CONSUMP", "INVEST"}) {
    const e2e::TableRow* a = rowWith(rc, "Equation", eq);
    const e2e::TableRow* b = rowWith(rh, "Equation", eq);
    ASSERT_TRUE(a && b) << eq;
    for (const char* col : {"ErrorDF", "SS", "MS"})
      if (a->num.count(col) && b->num.count(col)) {
        near(a->num.at(col), b->num.at(col), rel, std::string(eq) + " " + col);
      }
  }
  const e2e::Table tc = e2e::table(c.json, "TestResults", method);
  const e2e::Table th = e2e::table(h.json, "TestResults", method);
  ASSERT_EQ(tc.found, th.found);
  ASSERT_EQ(tc.rows.size(), th.rows.size());
  for (size_t i = 0; i < tc.rows.size(); ++i)
    near(tc.rows[i].num.at("Statistic"), th.rows[i].num.at("Statistic"), 100 * rel,
         "TEST " + tc.rows[i].text.at("Test"));
}

struct MethodCase {
  const char* fit;     // the FIT options
  const char* method;  // the tables' method
  bool instruments;
  double rel;          // the agreement asked of the pair
};

// The table of pairs: every method with a bound active, a restriction
// inside one equation and one across two. The iterated methods converge
// tightly, so that both fits of a pair stop at the same point; ITGMM's
// convergence is looser (its weight is formed again from the data at
// every step).
TEST(ConstrainedPairs, EveryMethodMatchesTheHeldProgram) {
  const MethodCase methods[] = {
      {"ols", "OLS", false, 1e-9},
      {"itols converge=1e-9", "ITOLS", false, 1e-7},
      {"sur", "SUR", false, 1e-9},
      {"itsur converge=1e-9", "ITSUR", false, 1e-7},
      {"2sls", "2SLS", true, 1e-9},
      {"it2sls converge=1e-9", "IT2SLS", true, 1e-7},
      {"3sls", "3SLS", true, 1e-9},
      {"it3sls converge=1e-9", "IT3SLS", true, 1e-7},
      {"gmm", "GMM", true, 1e-8},
      {"itgmm converge=1e-6", "ITGMM", true, 1e-4},
      {"fiml converge=1e-8", "FIML", false, 1e-6},
  };
  const std::string test = " test a3 = 0.8, b3 = -0.15 / all;\n";
  for (const MethodCase& m : methods)
    for (const Shape& s : shapes()) {
      SCOPED_TRACE(std::string(m.method) + " " + s.name);
      const e2e::Result c =
          e2e::runJson(kleinProgram("a0-a3 b0-b3", kConsump, kInvest, s.constrained + test, m.fit, m.instruments));
      const e2e::Result h =
          e2e::runJson(kleinProgram(s.heldParms, s.heldConsump, s.heldInvest, test, m.fit, m.instruments));
      ASSERT_EQ(c.status, 0) << c.out;
      // The held program of a restriction across equations shares a
      // parameter, which single-equation methods warn of (status 1).
      ASSERT_LE(h.status, 1) << h.out;
      EXPECT_EQ(e2e::lines(h.out, "ERROR").size(), 0u) << h.out;
      EXPECT_EQ(e2e::lines(c.out, "WARNING").size(), 0u) << c.out;
      if (std::string(s.name) == "bound") {
        // The pair is one only when the bound is active.
        const auto est = e2e::estimates(c.json, m.method);
        ASSERT_TRUE(est.count("A1")) << c.out;
        EXPECT_EQ(est.at("A1").est, 0.25) << c.out;
      }
      expectSame(c, h, m.method, s, m.rel);
    }
}

// The iterated SUR and 3SLS fits with the bound active, and the iterated
// SUR with the restriction, against systemfit on the held model: S is
// divided by the error df of the free parameters in every iteration.
TEST(ConstrainedPairs, IteratedSystemFitsAgreeWithTheHeldModel) {
  const struct {
    const char* key;
    const char* constraint;
    const char* fit;
    const char* method;
    std::vector<std::string> parms;
  } cases[] = {
      {"itsur_bound", " bounds a1 >= 0.25;\n", "itsur converge=1e-9", "ITSUR", {"A0", "A2", "A3", "B0", "B1", "B2", "B3"}},
      {"it3sls_bound", " bounds a1 >= 0.25;\n", "it3sls converge=1e-9", "IT3SLS",
       {"A0", "A2", "A3", "B0", "B1", "B2", "B3"}},
      {"itsur_restrict", " restrict a1 = a2;\n", "itsur converge=1e-9", "ITSUR",
       {"A0", "A1", "A3", "B0", "B1", "B2", "B3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const e2e::Result r =
        e2e::runJson(kleinProgram("a0-a3 b0-b3", kConsump, kInvest, c.constraint, c.fit, c.method == std::string("IT3SLS")));
    ASSERT_EQ(r.status, 0) << r.out;
    const auto est = e2e::estimates(r.json, c.method);
    for (const std::string& p : c.parms) {
      const std::string key = std::string(c.key) + "_" + p;
      ASSERT_TRUE(est.count(p)) << p << r.out;
      EXPECT_NEAR(est.at(p).est, refv(key), 1e-7 * std::max(1.0, std::fabs(refv(key)))) << key;
      EXPECT_NEAR(est.at(p).se, refv(key + "_se"), 1e-7 * refv(key + "_se")) << key;
    }
    const e2e::Table rs = e2e::table(r.json, "ResidSummary", c.method);
    const e2e::TableRow* consump = rowWith(rs, "Equation", "CONSUMP");
    ASSERT_TRUE(consump) << r.out;
    EXPECT_EQ(consump->num.at("ErrorDF"), 18);
  }
}

// The likelihood-ratio limits (CLPARMS) count the parameters the fit left
// free: a restriction or an active bound takes one.
TEST(ConstrainedPairs, LikelihoodRatioLimitsCountTheFreeParameters) {
  const struct {
    const char* key;
    const char* constraint;
    std::vector<std::string> parms;
  } cases[] = {
      {"lr_restrict", " restrict a1 = a2;\n", {"A0", "A1", "A3"}},
      // Under the bound only A0's profile keeps a1 on it; the others' lower
      // limits move a1 off the bound (the profile of the bounded model).
      {"lr_bound", " bounds a1 >= 0.25;\n", {"A0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const e2e::Result r = e2e::runJson("model data=data.klein;\n parms a0-a3;\n consump = " + kConsump + ";\n" +
                                       c.constraint + " fit consump / ols prl=lr converge=1e-10;\nrun;\nquit;\n");
    ASSERT_EQ(r.status, 0) << r.out;
    const e2e::Table t = e2e::table(r.json, "ConfInterval");
    ASSERT_TRUE(t.found) << r.out;
    for (const std::string& p : c.parms) {
      const e2e::TableRow* row = rowWith(t, "Parameter", p);
      ASSERT_TRUE(row) << p << r.out;
      const std::string key = std::string(c.key) + "_" + p;
      const double half = refv(key + "_upper") - refv(key);
      EXPECT_NEAR(row->num.at("LowerCL"), refv(key + "_lower"), 1e-6 * half) << key;
      EXPECT_NEAR(row->num.at("UpperCL"), refv(key + "_upper"), 1e-6 * half) << key;
    }
  }
}

// FIT's DROP= holds the dropped parameters at their values: the fit is the
// regression with their terms written in.
TEST(ConstrainedPairs, DropHoldsTheParameterAtItsValue) {
  const e2e::Result r = e2e::runJson("model data=data.klein;\n parms a0 a1 a2 0.1 a3;\n consump = " + kConsump +
                                     ";\n fit consump drop=(a2) / ols;\nrun;\nquit;\n");
  ASSERT_EQ(r.status, 0) << r.out;
  const auto est = e2e::estimates(r.json, "OLS");
  EXPECT_EQ(est.count("A2"), 0u) << r.out;
  for (const char* p : {"A0", "A1", "A3"}) {
    ASSERT_TRUE(est.count(p)) << p << r.out;
    EXPECT_NEAR(est.at(p).est, refv(std::string("drop_") + p), 1e-9) << p;
    EXPECT_NEAR(est.at(p).se, refv(std::string("drop_") + p + "_se"), 1e-9) << p;
  }
  const e2e::Table summary = e2e::table(r.json, "ResidSummary", "OLS");
  const e2e::TableRow* row = rowWith(summary, "Equation", "CONSUMP");
  ASSERT_TRUE(row) << r.out;
  EXPECT_EQ(row->num.at("ErrorDF"), refv("drop_df"));
}

// OUTEST= with OUTCOV after an active bound: the held parameter's row and
// column are the zeros the covariance table prints, and the others are
// the covariance of the held regression.
TEST(ConstrainedPairs, OutcovWritesTheHeldParametersZeros) {
  const std::string lib = e2e::tempLib({});
  ASSERT_FALSE(lib.empty());
  // The round trip: SOLVE draws the parameters from those rows, the held
  // one at its value.
  const e2e::Result r = e2e::runJson("model data=data.klein;\n parms a0-a3;\n consump = " + kConsump +
                                         ";\n bounds a3 <= 0.75;\n fit consump / ols outest=d.e1 outcov covb;\nrun;\n"
                                         " solve consump / estdata=d.e1 random=3 seed=1 out=d.o;\n"
                                         " range year = 1921 to 1941;\nrun;\nquit;\n",
                                     "", "--lib d=" + lib);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find("no usable variance"), std::string::npos) << r.out;
  const std::string csv = e2e::readFile(lib + "/E1.csv");
  std::vector<std::vector<std::string>> rows;
  size_t at = 0;
  while (at < csv.size()) {
    const size_t end = csv.find('\n', at);
    const std::string line = csv.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? csv.size() : end + 1;
    if (line.empty()) continue;
    std::vector<std::string> cells;
    size_t c = 0;
    for (;;) {
      const size_t comma = line.find(',', c);
      cells.push_back(line.substr(c, comma == std::string::npos ? std::string::npos : comma - c));
      if (comma == std::string::npos) break;
      c = comma + 1;
    }
    rows.push_back(cells);
  }
  ASSERT_EQ(rows.size(), 6u) << csv;  // the header, the estimates, A0-A3
  const std::vector<std::string>& head = rows[0];
  auto col = [&](const std::string& name) {
    for (size_t i = 0; i < head.size(); ++i)
      if (head[i] == name) return i;
    ADD_FAILURE() << name << " in " << csv;
    return (size_t)0;
  };
  const char* names[] = {"A0", "A1", "A2", "A3"};
  for (int i = 0; i < 4; ++i) {
    const std::vector<std::string>& row = rows[(size_t)i + 2];
    ASSERT_EQ(row[col("_NAME_")], names[i]) << csv;
    for (int j = 0; j < 4; ++j) {
      const std::string& cell = row[col(names[j])];
      ASSERT_NE(cell, ".") << names[i] << "," << names[j] << "\n" << csv;
      const double v = std::stod(cell);
      if (i == 3 || j == 3) {
        EXPECT_EQ(v, 0.0) << names[i] << "," << names[j];
      } else {
        const double ref = refv(std::string("outcov_") + names[i] + "_" + names[j]);
        EXPECT_NEAR(v, ref, 1e-9 * std::fabs(refv(std::string("outcov_") + names[i] + "_" + names[i]))) << names[i] << "," << names[j];
      }
    }
  }
  // The covariance table prints the same zeros.
  const e2e::Json covb = e2e::objectsNamed(r.json, "CovB");
  ASSERT_EQ(covb.size(), 1u) << r.out;
  ASSERT_EQ(covb[0].size(), 4u) << r.out;
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(covb[0][i][3].get<double>(), 0.0) << i;
    EXPECT_EQ(covb[0][3][i].get<double>(), 0.0) << i;
  }
}

// A parameter that the equation reads but does not change with, without
// a value of its own, runs as `c*(x - x)` does: not estimated, the default
// start 0.0001 with a warning that says so, and the fit that of the model
// without it.
TEST(ConstrainedPairs, ParameterTimesZeroWithoutAValueTakesTheDefaultStart) {
  const e2e::Result r = e2e::runJson(
      "model data=data.klein;\n parms a0 a3 c;\n consump = a0 + c*0*wages + a3*wages;\n fit consump / ols;\nrun;\nquit;\n");
  ASSERT_EQ(r.status, 1) << r.out;  // the warning
  const auto w = e2e::lines(r.out, "WARNING: The parameter C occurs in the equation CONSUMP, but its derivatives are zero");
  ASSERT_EQ(w.size(), 1u) << r.out;
  EXPECT_NE(w[0].find("it is not estimated, and having no value of its own it takes the default start value 0.0001."),
            std::string::npos)
      << w[0];
  EXPECT_EQ(e2e::lines(r.out, "ERROR").size(), 0u) << r.out;
  const auto est = e2e::estimates(r.json, "OLS");
  EXPECT_EQ(est.count("C"), 0u);
  ASSERT_TRUE(est.count("A0") && est.count("A3")) << r.out;
  EXPECT_NEAR(est.at("A0").est, refv("zero_A0"), 1e-9);
  EXPECT_NEAR(est.at("A3").est, refv("zero_A3"), 1e-10);
}

// A variance equation of each of two equations under OLS: the variance
// stage converges beyond the equations' CONVERGE=, so that each variance
// is its equation's SSE/n to 7 digits and more (at CONVERGE=0.001 it
// stopped in the fourth).
TEST(ConstrainedPairs, TwoEquationVariancesAreTheirEquationsSseOverN) {
  const e2e::Result r = e2e::runJson(
      "model data=data.klein;\n parms a0 a1 b0 b1 s1 s2;\n consump = a0 + a1*wages;\n invest = b0 + b1*corpProf;\n"
      " errormodel consump invest ~ normal(s1, s2);\n fit consump invest / ols;\nrun;\nquit;\n");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find("SQRT"), std::string::npos) << r.out;
  const auto est = e2e::estimates(r.json, "OLS");
  ASSERT_TRUE(est.count("S1") && est.count("S2")) << r.out;
  EXPECT_NEAR(est.at("S1").est, refv("var_S1"), 1e-6 * refv("var_S1"));
  EXPECT_NEAR(est.at("S2").est, refv("var_S2"), 1e-6 * refv("var_S2"));
}

// A fit at its constrained solution meets a CONVERGE= as tight as the
// same program without the bound meets: started on the bound and inside
// it, and an iterated system fit beside its bound. Before, each stopped
// with "did not converge" (an active bound kept the rounding-level rule
// from judging the point).
TEST(ConstrainedPairs, AnActiveBoundMeetsATightConverge) {
  for (const char* start : {"a 4.95 k 0.5", "a 4 k 0.5"}) {
    SCOPED_TRACE(start);
    const e2e::Result r = e2e::runJson(std::string("model data=data.decay;\n parms ") + start +
                                       ";\n y = a*exp(-k*t);\n bounds a <= 4.95;\n fit y / converge=1e-12;\nrun;\nquit;\n");
    ASSERT_EQ(r.status, 0) << r.out;
    // Met, not stopped at the rounding level short of it.
    const std::vector<std::string> said = e2e::lines(r.out, "NOTE: At OLS Iteration");
    ASSERT_EQ(said.size(), 1u) << r.out;
    EXPECT_NE(said[0].find("CONVERGE criteria met"), std::string::npos) << said[0];
    EXPECT_LT(e2e::facts(r.json, "ConvCrit").at("R").get<double>(), 1e-12) << r.out;
    const auto est = e2e::estimates(r.json, "OLS");
    ASSERT_TRUE(est.count("A") && est.count("K")) << r.out;
    EXPECT_EQ(est.at("A").est, 4.95);
    EXPECT_NEAR(est.at("K").est, refv("decay_K"), 1e-10 * refv("decay_K"));
    EXPECT_NEAR(est.at("K").se, refv("decay_K_se"), 1e-7 * refv("decay_K_se"));
  }
  const e2e::Result r = e2e::runJson(kleinProgram("a0-a3 b0-b3", kConsump, kInvest,
                                                  " bounds a1 >= 0.25;\n test a3 = 0.8 / lr lm;\n",
                                                  "itsur converge=1e-11"));
  ASSERT_EQ(r.status, 0) << r.out;
  const auto est = e2e::estimates(r.json, "ITSUR");
  ASSERT_TRUE(est.count("A0")) << r.out;
  EXPECT_NEAR(est.at("A0").est, refv("itsur_bound_A0"), 1e-9 * refv("itsur_bound_A0"));
}

// FIML of Klein's model with its three identities and one coefficient
// held by RESTRICT reaches a tight CONVERGE= as the program with the
// coefficient written in does, and both stop at the same point. Near the
// solution the decrease a step promises is below what the objective's
// rounding can show; the step is then judged by the convergence measure,
// which is formed from the gradient and keeps falling. Before, the fit
// stopped "as far as double precision allows" at R = 3.7e-8, 5.6 digits
// from the written-in program.
TEST(ConstrainedPairs, FimlUnderARestrictionMeetsATightConverge) {
  const std::string head =
      "model data=data.klein;\n endogenous consump invest privWage gnp corpProf wages;\n"
      " exogenous govExp taxes govWage trend capitalLag corpProfLag gnpLag;\n"
      " consump = a0 + a1*corpProf + a2*corpProfLag + a3*wages;\n"
      " invest = b0 + b1*corpProf + b2*corpProfLag + b3*capitalLag;\n"
      " gnp = consump + invest + govExp;\n corpProf = gnp - taxes - privWage;\n wages = privWage + govWage;\n";
  const std::string restricted =
      head + " parms a0-a3 b0-b3 c0-c3;\n privWage = c0 + c1*gnp + c2*gnpLag + c3*trend;\n restrict c3 = 0.13;\n";
  const std::string held = head + " parms a0-a3 b0-b3 c0-c2;\n privWage = c0 + c1*gnp + c2*gnpLag + 0.13*trend;\n";
  const char* const names[] = {"A0", "A1", "A2", "A3", "B0", "B1", "B2", "B3", "C0", "C1", "C2"};
  for (const char* converge : {"1e-9", "1e-11"}) {
    SCOPED_TRACE(converge);
    const std::string fit = std::string(" fit consump invest privWage / fiml converge=") + converge + ";\nrun;\nquit;\n";
    const e2e::Result c = e2e::runJson(restricted + fit);
    const e2e::Result h = e2e::runJson(held + fit);
    ASSERT_EQ(c.status, 0) << c.out;
    ASSERT_EQ(h.status, 0) << h.out;
    for (const e2e::Result* r : {&c, &h}) {
      const std::vector<std::string> said = e2e::lines(r->out, "NOTE: At FIML Iteration");
      ASSERT_EQ(said.size(), 1u) << r->out;
      EXPECT_NE(said[0].find("CONVERGE criteria met"), std::string::npos) << said[0];
      EXPECT_LT(e2e::facts(r->json, "ConvCrit").at("R").get<double>(), std::stod(converge)) << r->out;
    }
    const auto ec = e2e::estimates(c.json, "FIML");
    const auto eh = e2e::estimates(h.json, "FIML");
    ASSERT_TRUE(ec.count("C3")) << c.out;
    EXPECT_EQ(ec.at("C3").est, 0.13);
    for (const char* p : names) {
      ASSERT_TRUE(ec.count(p) && eh.count(p)) << p;
      near(ec.at(p).est, eh.at(p).est, 1e-9, std::string(p) + " estimate");
      near(ec.at(p).se, eh.at(p).se, 1e-8, std::string(p) + " standard error");
    }
  }
}

// ITGMM near its solution: the step for the present weight promises a
// decrease its objective cannot show (the weight is ill-conditioned: 16
// moment conditions on 21 observations), and the weight has not settled.
// The step is then taken whole and the next weight moves the estimates
// on, as the weight's fixed-point rate allows. Before, the Marquardt
// search failed there ("lambda reached ...", exit 1). The estimates are
// checked for what ITGMM's solution is: GMM with the weight formed at it
// (OUTV=, read back by VDATA=) returns them.
TEST(ConstrainedPairs, IteratedGmmGoesOnWhereItsObjectiveCannotJudgeAStep) {
  const std::string lib = e2e::tempLib({});
  ASSERT_FALSE(lib.empty());
  const struct {
    const char* what;
    std::string parms, consump, options;
  } cases[] = {
      {"corpProf written as 0.25, Bartlett kernel", "a0 a2 a3 b0-b3",
       "a0 + 0.25*corpProf + a2*corpProfLag + a3*wages", "converge=1e-7 kernel=(bart,1,0.2)"},
      {"every coefficient free", "a0-a3 b0-b3", kConsump, "converge=1e-9 maxiter=300"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string itgmm = "itgmm " + c.options + " outv=d.v outest=d.e";
    std::string program = kleinProgram(c.parms, c.consump, kInvest, "", itgmm, true);
    const std::string end = "quit;\n";
    program.replace(program.rfind(end), end.size(),
                    " fit consump invest / gmm vdata=d.v estdata=d.e converge=1e-12" +
                        std::string(c.options.find("kernel") != std::string::npos ? " kernel=(bart,1,0.2)" : "") +
                        ";\nrun;\nquit;\n");
    const e2e::Result r = e2e::runJson(program, "", "--lib d=" + lib);
    ASSERT_EQ(r.status, 0) << r.out;
    const std::vector<std::string> said = e2e::lines(r.out, "NOTE: At ITGMM Iteration");
    ASSERT_EQ(said.size(), 1u) << r.out;
    EXPECT_NE(said[0].find("CONVERGE criteria met"), std::string::npos) << said[0];
    const auto it = e2e::estimates(r.json, "ITGMM");
    const auto g = e2e::estimates(r.json, "GMM");
    ASSERT_FALSE(it.empty()) << r.out;
    ASSERT_EQ(it.size(), g.size()) << r.out;
    for (const auto& [name, e] : it) {
      ASSERT_TRUE(g.count(name)) << name;
      near(g.at(name).est, e.est, 1e-7, name);
    }
  }
}

// VARDEF=WDF with weights summing below the parameter count: S has no
// usable divisor and its equations no weight, which its own warning says;
// a parameter that the restriction ties to another is not reported as
// linearly dependent on it. The estimates are the weighted regression's.
TEST(ConstrainedPairs, ARestrictionIsNoLinearDependenceWhenSHasNoWeight) {
  const e2e::Result r = e2e::runJson(
      "model data=data.grunfeld vardef=wdf;\n parms a b c;\n w = 1/capital;\n inv = a + b*value + c*capital;\n"
      " restrict b = 2*c;\n by firm;\n fit inv;\n weight w;\nrun;\nquit;\n");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(r.out.find("linearly dependent"), std::string::npos) << r.out;
  EXPECT_FALSE(e2e::lines(r.out, "WARNING: In the OLS estimation the residual variance of RESID.INV is zero").empty())
      << r.out;
  const auto est = e2e::estimates(r.json, "OLS");
  ASSERT_TRUE(est.count("A") && est.count("C")) << r.out;
  EXPECT_NEAR(est.at("A").est, refv("wdf_A"), 1e-9 * std::fabs(refv("wdf_A")));
  EXPECT_NEAR(est.at("C").est, refv("wdf_C"), 1e-9 * refv("wdf_C"));
}

}  // namespace
