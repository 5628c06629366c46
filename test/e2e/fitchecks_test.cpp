// Fits whose answer used to be wrong without a word, through the command:
// exact Durbin-Watson probabilities under a program weight and under an
// active bound, parameters that the data cannot identify when constraints
// are in force or when nothing in a BY group depends on them, and data in
// small units. The references come from R (make_fitchecks_reference.R).
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "test/e2e/json_tables.h"
#include "test/e2e/run_support.h"
#include "test/support/reffile.h"

namespace {

const std::string kDataDir = std::string(TVX_SOURCE_DIR) + "/test/e2e/data";

double refv(const std::string& key) {
  static const std::map<std::string, double> m = testsupport::readReference(kDataDir + "/fitchecks_reference.txt");
  const double v = testsupport::refValue(m, key);
  EXPECT_FALSE(std::isnan(v)) << "no reference " << key;
  return v;
}

bool has(const std::string& out, const std::string& text) { return out.find(text) != std::string::npos; }

const e2e::TableRow* rowOf(const e2e::Table& t, const std::string& column, const std::string& value) {
  for (const e2e::TableRow& r : t.rows) {
    auto it = r.text.find(column);
    if (it != r.text.end() && it->second == value) return &r;
  }
  return nullptr;
}

int convStatus(const std::string& json, int index = 0) {
  const e2e::Table t = e2e::table(json, "ConvergenceStatus", "", index);
  return t.found && !t.rows.empty() ? (int)t.rows[0].num.at("Status") : -1;
}

e2e::Result run(const std::string& program) { return e2e::runJson(program, "", "--lib d=" + kDataDir); }

const char* kConsumption =
    "model data=data.klein;\n"
    "   parms a0-a3;\n"
    "   consump = a0 + a1*corpProf + a2*corpProfLag + a3*wages;\n";

// ------------------------------------------------- Durbin-Watson probabilities

// A weight the program computes is a weight like the WEIGHT statement's:
// the constant's column is sqrt(w), not a column of ones, and the exact
// probability is that of the sqrt(w)-scaled regression.
TEST(FitChecks, DurbinWatsonProbabilityUnderAProgramWeight) {
  for (const char* how : {"   _weight_ = 1/gnp;\n   fit consump / dw=2 dwprob;\n",
                          "   w = 1/gnp;\n   fit consump / dw=2 dwprob;\n   weight w;\n"}) {
    SCOPED_TRACE(how);
    const e2e::Result r = run(std::string(kConsumption) + how + "run;\nquit;\n");
    EXPECT_EQ(r.status, 0) << r.out;
    const e2e::Table t = e2e::table(r.json, "DWTest");
    ASSERT_TRUE(t.found && t.rows.size() == 2) << r.out;
    EXPECT_NEAR(t.rows[0].num.at("DW"), refv("progweight_dw1"), 1e-10);
    EXPECT_NEAR(t.rows[0].num.at("ProbDW"), refv("progweight_dwprob1"), 1e-6);
    EXPECT_NEAR(t.rows[0].num.at("ProbDW"), refv("progweight_dwprob1_lmtest"), 1e-6);
    EXPECT_NEAR(t.rows[1].num.at("ProbDW"), refv("progweight_dwprob2"), 1e-6);
  }
}

// An active bound holds its parameter: the regression the bound leaves is
// the design without that column (with the constant's bound active, a
// design without a constant). An inactive bound changes nothing.
TEST(FitChecks, DurbinWatsonProbabilityUnderAnActiveBound) {
  struct Case {
    const char* bound;
    const char* key;
  } cases[] = {{"a1 >= 0.5", "bound"}, {"a0 <= -10", "bound0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bound);
    const e2e::Result r =
        run(std::string(kConsumption) + "   bounds " + c.bound + ";\n   fit consump / dw=2 dwprob;\nrun;\nquit;\n");
    EXPECT_NE(r.status, 2) << r.out;
    const e2e::Table t = e2e::table(r.json, "DWTest");
    ASSERT_TRUE(t.found && t.rows.size() == 2) << r.out;
    ASSERT_EQ(t.rows[0].num.count("ProbDW"), 1u) << r.out;
    EXPECT_NEAR(t.rows[0].num.at("DW"), refv(std::string(c.key) + "_dw1"), 1e-9);
    EXPECT_NEAR(t.rows[0].num.at("ProbDW"), refv(std::string(c.key) + "_dwprob1"), 1e-6);
  }
  const e2e::Result r =
      run(std::string(kConsumption) + "   bounds a1 >= 0.5;\n   fit consump / dw=2 dwprob;\nrun;\nquit;\n");
  const e2e::Table t = e2e::table(r.json, "DWTest");
  ASSERT_TRUE(t.found) << r.out;
  EXPECT_NEAR(t.rows[0].num.at("ProbDW"), refv("bound_dwprob1_lmtest"), 1e-6);
  EXPECT_NEAR(t.rows[1].num.at("ProbDW"), refv("bound_dwprob2"), 1e-6);
  // The estimates the probability belongs to: a1 held at its bound.
  const e2e::Table pe = e2e::table(r.json, "ParameterEstimates", "OLS");
  ASSERT_TRUE(pe.found) << r.out;
  const e2e::TableRow* a1 = rowOf(pe, "Parameter", "A1");
  ASSERT_TRUE(a1);
  EXPECT_EQ(a1->num.at("Estimate"), 0.5);
  // A bound that is not active leaves the plain regression's probability.
  const e2e::Result free = run(std::string(kConsumption) +
                               "   bounds a1 >= -5;\n   fit consump / dw=1 dwprob;\nrun;\nquit;\n");
  const e2e::Result plain = run(std::string(kConsumption) + "   fit consump / dw=1 dwprob;\nrun;\nquit;\n");
  const e2e::Table tf = e2e::table(free.json, "DWTest"), tp = e2e::table(plain.json, "DWTest");
  ASSERT_TRUE(tf.found && tp.found) << free.out;
  EXPECT_NEAR(tf.rows[0].num.at("ProbDW"), tp.rows[0].num.at("ProbDW"), 1e-9);
}

// ------------------------------------------------- parameters not identified

// s = gnp + unemployed: D depends on B and C whatever fixes E. Under a
// RESTRICT and under an active bound D is marked, warned and takes no
// degree of freedom; the others are the regression without s (R lm).
// A restriction that fixes D itself identifies the problem: no warning.
TEST(FitChecks, DependentParameterFoundUnderConstraints) {
  const std::string head =
      "model data=data.longley;\n"
      "   parms a b c d e;\n"
      "   s = gnp + unemployed;\n"
      "   employed = a + b*gnp + c*unemployed + d*s + e*armedForces;\n";
  struct Case {
    const char* constraint;
    bool dependent;
  } cases[] = {{"   restrict e = 0.002;\n", true},
               {"   bounds e >= 0.002;\n", true},
               {"   restrict e = 0.002, d = 0;\n", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.constraint);
    const e2e::Result r = run(head + c.constraint + "   fit employed;\nrun;\nquit;\n");
    const std::vector<std::string> warnings = e2e::lines(r.out, "WARNING:");
    const e2e::Table pe = e2e::table(r.json, "ParameterEstimates", "OLS");
    ASSERT_TRUE(pe.found) << r.out;
    const e2e::TableRow* a = rowOf(pe, "Parameter", "A");
    const e2e::TableRow* b = rowOf(pe, "Parameter", "B");
    const e2e::TableRow* cc = rowOf(pe, "Parameter", "C");
    const e2e::TableRow* d = rowOf(pe, "Parameter", "D");
    ASSERT_TRUE(a && b && cc && d);
    if (c.dependent) {
      EXPECT_EQ(r.status, 1) << r.out;
      ASSERT_EQ(warnings.size(), 1u) << r.out;
      EXPECT_TRUE(has(warnings[0], "The parameter D is linearly dependent on")) << warnings[0];
      EXPECT_EQ(convStatus(r.json), 2) << "converged with warnings";
      EXPECT_TRUE(std::isnan(d->num.at("StdErr")));
      EXPECT_EQ(d->num.at("DF"), 0);
      // The pair's sums are what the data identify.
      EXPECT_NEAR(b->num.at("Estimate") + d->num.at("Estimate"), refv("dep_b"), 1e-8 * std::fabs(refv("dep_b")));
      EXPECT_NEAR(cc->num.at("Estimate") + d->num.at("Estimate"), refv("dep_c"), 1e-8 * std::fabs(refv("dep_c")));
    } else {
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_TRUE(warnings.empty()) << r.out;
      EXPECT_EQ(d->num.at("Estimate"), 0);
      EXPECT_NEAR(b->num.at("Estimate"), refv("dep_b"), 1e-8 * std::fabs(refv("dep_b")));
    }
    EXPECT_NEAR(a->num.at("Estimate"), refv("dep_a"), 1e-8 * std::fabs(refv("dep_a")));
    EXPECT_NEAR(a->num.at("StdErr"), refv("dep_se_a"), 1e-7 * refv("dep_se_a"));
    EXPECT_NEAR(b->num.at("StdErr"), refv("dep_se_b"), 1e-7 * refv("dep_se_b"));
    EXPECT_NEAR(cc->num.at("StdErr"), refv("dep_se_c"), 1e-7 * refv("dep_se_c"));
    EXPECT_EQ(a->num.at("DF"), refv("dep_df"));
    const e2e::Table rs = e2e::table(r.json, "ResidSummary", "OLS");
    ASSERT_TRUE(rs.found && rs.rows.size() == 1);
    EXPECT_EQ(rs.rows[0].num.at("ErrorDF"), refv("dep_df"));
  }
}

// y1 = a + b*x1 + c*d with d all zero in the second BY group: there C is
// not identified (a warning names it and the group, no degree of
// freedom), and A and B are the regression on x1 alone with its df (R lm).
// The first group estimates all three.
TEST(FitChecks, ParameterWithoutInformationInABYGroup) {
  const e2e::Result r = run(
      "model data=d.bydummy;\n"
      "   parms a b c;\n"
      "   y1 = a + b*x1 + c*d;\n"
      "   fit y1;\n"
      "   by g;\n"
      "run;\nquit;\n");
  EXPECT_EQ(r.status, 1) << r.out;
  const std::vector<std::string> warnings = e2e::lines(r.out, "WARNING:");
  ASSERT_EQ(warnings.size(), 1u) << r.out;
  EXPECT_TRUE(has(warnings[0], "The parameter C is not identified in the OLS estimation of BY group 2")) << warnings[0];
  EXPECT_TRUE(has(warnings[0], "takes no degree of freedom")) << warnings[0];
  EXPECT_EQ(convStatus(r.json, 0), 0) << "the first group converged cleanly";
  EXPECT_EQ(convStatus(r.json, 1), 2) << "converged with warnings";
  for (int g = 1; g <= 2; ++g) {
    SCOPED_TRACE(g);
    const std::string k = "by" + std::to_string(g) + "_";
    const e2e::Table pe = e2e::table(r.json, "ParameterEstimates", "OLS", g - 1);
    ASSERT_TRUE(pe.found) << r.out;
    const e2e::TableRow* a = rowOf(pe, "Parameter", "A");
    const e2e::TableRow* b = rowOf(pe, "Parameter", "B");
    const e2e::TableRow* c = rowOf(pe, "Parameter", "C");
    ASSERT_TRUE(a && b && c);
    EXPECT_NEAR(a->num.at("Estimate"), refv(k + "a"), 1e-9 * (1 + std::fabs(refv(k + "a"))));
    EXPECT_NEAR(b->num.at("Estimate"), refv(k + "b"), 1e-9 * (1 + std::fabs(refv(k + "b"))));
    EXPECT_NEAR(a->num.at("StdErr"), refv(k + "se_a"), 1e-8 * refv(k + "se_a"));
    EXPECT_NEAR(b->num.at("StdErr"), refv(k + "se_b"), 1e-8 * refv(k + "se_b"));
    EXPECT_EQ(a->num.at("DF"), refv(k + "df"));
    EXPECT_EQ(b->num.at("DF"), refv(k + "df"));
    if (g == 2) {
      EXPECT_TRUE(std::isnan(c->num.at("StdErr")));
      EXPECT_EQ(c->num.at("DF"), 0);
    } else {
      EXPECT_FALSE(std::isnan(c->num.at("StdErr")));
    }
    const e2e::Table rs = e2e::table(r.json, "ResidSummary", "OLS", g - 1);
    ASSERT_TRUE(rs.found && rs.rows.size() == 1);
    EXPECT_EQ(rs.rows[0].num.at("ErrorDF"), refv(k + "df"));
  }
}

// A parameter that appears only in a branch the program never takes.
TEST(FitChecks, ParameterOnlyInABranchNeverTaken) {
  const e2e::Result r = e2e::runJson(
      "model data=data.longley;\n"
      "   parms a b c;\n"
      "   if year > 3000 then employed = a + b*gnp + c*unemployed;\n"
      "   else employed = a + b*gnp;\n"
      "   fit employed;\n"
      "run;\nquit;\n");
  EXPECT_EQ(r.status, 1) << r.out;
  const std::vector<std::string> warnings = e2e::lines(r.out, "WARNING:");
  ASSERT_EQ(warnings.size(), 1u) << r.out;
  EXPECT_TRUE(has(warnings[0], "The parameter C is not identified in the OLS estimation:")) << warnings[0];
  EXPECT_EQ(convStatus(r.json), 2);
  const e2e::Table pe = e2e::table(r.json, "ParameterEstimates", "OLS");
  ASSERT_TRUE(pe.found) << r.out;
  const e2e::TableRow* a = rowOf(pe, "Parameter", "A");
  const e2e::TableRow* b = rowOf(pe, "Parameter", "B");
  const e2e::TableRow* c = rowOf(pe, "Parameter", "C");
  ASSERT_TRUE(a && b && c);
  EXPECT_NEAR(a->num.at("Estimate"), refv("if_a"), 1e-9 * std::fabs(refv("if_a")));
  EXPECT_NEAR(a->num.at("StdErr"), refv("if_se_a"), 1e-8 * refv("if_se_a"));
  EXPECT_NEAR(b->num.at("StdErr"), refv("if_se_b"), 1e-8 * refv("if_se_b"));
  EXPECT_EQ(a->num.at("DF"), refv("if_df"));
  EXPECT_EQ(c->num.at("DF"), 0);
  EXPECT_TRUE(std::isnan(c->num.at("StdErr")));
}

// ------------------------------------------------- data in small units

// Residual variances near 1e-16: the standard errors, t values and
// probabilities are R's, and the residual summary shows the sums of
// squares, not 0. Alone, beside a second equation (each weighted on its
// own) and under SUR.
TEST(FitChecks, SmallUnitsKeepTheirStandardErrors) {
  const std::string eqs =
      "model data=d.smallunits;\n"
      "   parms a0-a3 b0-b3;\n"
      "   cs = a0 + a1*cp + a2*cpl + a3*wg;\n"
      "   iv = b0 + b1*cp + b2*cpl + b3*kl;\n";
  struct Case {
    const char* fit;
    const char* method;
  } cases[] = {{"   fit cs;\n", "OLS"}, {"   fit cs iv;\n", "OLS"}, {"   fit cs iv / sur;\n", "SUR"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fit);
    const e2e::Result r = run(eqs + c.fit + "run;\nquit;\n");
    EXPECT_EQ(r.status, 0) << r.out;
    const e2e::Table pe = e2e::table(r.json, "ParameterEstimates", c.method);
    ASSERT_TRUE(pe.found) << r.out;
    if (std::string(c.method) == "OLS") {
      for (int k = 0; k < 4; ++k) {
        const e2e::TableRow* a = rowOf(pe, "Parameter", "A" + std::to_string(k));
        ASSERT_TRUE(a);
        const std::string s = std::to_string(k);
        EXPECT_NEAR(a->num.at("Estimate"), refv("small_est" + s), 1e-8 * std::fabs(refv("small_est" + s))) << k;
        EXPECT_NEAR(a->num.at("StdErr"), refv("small_se" + s), 1e-8 * refv("small_se" + s)) << k;
        EXPECT_NEAR(a->num.at("Probt"), refv("small_p" + s), 1e-8 + 1e-6 * refv("small_p" + s)) << k;
      }
      const e2e::Table rs = e2e::table(r.json, "ResidSummary", "OLS");
      ASSERT_TRUE(rs.found) << r.out;
      const e2e::TableRow* cs = rowOf(rs, "Equation", "CS");
      ASSERT_TRUE(cs);
      EXPECT_NEAR(cs->num.at("SS"), refv("small_sse"), 1e-9 * refv("small_sse"));
      EXPECT_NEAR(cs->num.at("MS"), refv("small_mse"), 1e-9 * refv("small_mse"));
      EXPECT_NEAR(cs->num.at("RSquare"), refv("small_rsq"), 1e-9);
      if (const e2e::TableRow* iv = rowOf(rs, "Equation", "IV")) {
        EXPECT_NEAR(iv->num.at("SS"), refv("smallinv_sse"), 1e-9 * refv("smallinv_sse"));
        for (int k = 0; k < 4; ++k) {
          const e2e::TableRow* b = rowOf(pe, "Parameter", "B" + std::to_string(k));
          ASSERT_TRUE(b);
          EXPECT_NEAR(b->num.at("StdErr"), refv("smallinv_se" + std::to_string(k)),
                      1e-8 * refv("smallinv_se" + std::to_string(k)));
        }
      }
    } else {
      for (const e2e::TableRow& row : pe.rows) {
        EXPECT_GT(row.num.at("StdErr"), 0) << row.text.at("Parameter");
        EXPECT_FALSE(std::isnan(row.num.at("Probt"))) << row.text.at("Parameter");
      }
    }
  }
}

}  // namespace
