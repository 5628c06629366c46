// What a load brings back and when it loads at all, in both storage forms:
// a model fitted at an interval of another kind than the step's or the
// first model's is not loaded (said, and an error when none is left); a specification of the
// catalog form brings its RESTRICT, BOUNDS, TEST and ESTIMATE statements
// back; several ESTIMATE statements come back as several statements (a
// table each); a FIML fit without HESSIAN= refits as it was fitted (its
// covariance from the cross products, not from the GLS form); and a
// SOLVE with RANDOM= on a loaded model draws what the original program
// draws with the fit's S matrix.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "test/e2e/json_support.h"
#include "json_tables.h"
#include "klein_store.h"
#include "run_support.h"

namespace {


class StoredLoadPathsE2E : public e2e::KleinStoreTest, public ::testing::WithParamInterface<const char*> {
 protected:
  e2e::Result run(const std::string& program) { return runStored(program, GetParam(), 120); }
};

// The tables of that name in both runs hold the same rows: the same texts
// and numbers within `tol` of the larger of the value and 1 (a number's
// printed text aside).
void expectSameTables(const std::string& want, const std::string& got, const std::string& name, double tol) {
  SCOPED_TRACE(name);
  const e2e::Json a = e2e::objectsNamed(want, name), b = e2e::objectsNamed(got, name);
  ASSERT_FALSE(a.empty());
  ASSERT_EQ(b.size(), a.size()) << "the number of " << name << " tables";
  std::function<void(const e2e::Json&, const e2e::Json&, const std::string&)> same =
      [&](const e2e::Json& x, const e2e::Json& y, const std::string& at) {
        ASSERT_EQ(x.type(), y.type()) << at;
        if (x.is_number()) {
          const double u = x.get<double>(), v = y.get<double>();
          EXPECT_NEAR(v, u, tol * std::max(1.0, std::fabs(u))) << at;
        } else if (x.is_array()) {
          ASSERT_EQ(x.size(), y.size()) << at;
          for (size_t i = 0; i < x.size(); ++i) same(x[i], y[i], at + "[" + std::to_string(i) + "]");
        } else if (x.is_object()) {
          ASSERT_EQ(x.size(), y.size()) << at;
          for (auto it = x.begin(); it != x.end(); ++it) {
            ASSERT_TRUE(y.contains(it.key())) << at << "." << it.key();
            if (it.key() == "text" && x.contains("raw") && x["raw"].is_number()) continue;
            same(it.value(), y[it.key()], at + "." + it.key());
          }
        } else {
          EXPECT_EQ(y, x) << at;
        }
      };
  same(a, b, "");
}

}  // namespace

namespace {

class IntervalSkipE2E : public StoredLoadPathsE2E {};

// Models loaded together share an interval kind: the first model named
// that was fitted at an interval sets the step's, and a later one fitted
// at an interval of another kind is not loaded (a WARNING names it). The
// same kind with another multiplier (YEAR and YEAR2) loads. A RESET that
// names only a model of another kind than the one loaded before loads
// nothing: an ERROR, and the group runs nothing.
TEST_P(IntervalSkipE2E, ModelOfAnotherIntervalKindIsNotLoaded) {
  struct Stored {
    const char* name;
    const char* program;
    const char* interval;
  };
  const Stored stored[] = {{"c", "   parms a0 a1;\n   consump = a0 + a1 * wages;\n", "year"},
                           {"i", "   parms b0 b1;\n   invest = b0 + b1 * corpProfLag;\n", "qtr"},
                           {"w", "   parms c0 c1;\n   privWage = c0 + c1 * gnp;\n", "year2"}};
  for (const Stored& m : stored)
    ASSERT_EQ(run(std::string("model data=data.klein;\n") + m.program + "   fit / ols interval=" + m.interval +
                  " outcat=(mlib.st modname=" + m.name + ");\nrun;\n")
                  .status,
              0);
  struct Case {
    const char* step;
    int status;
    std::vector<std::string> fitted;   // a parameter of each model fitted
    std::vector<std::string> skipped;  // the models said not loaded, with their intervals
  };
  const Case cases[] = {
      {"model data=data.klein model=(mlib.st.c mlib.st.i);\n   fit / ols;\nrun;\n", 1, {"A0"}, {"I was not loaded: it was fitted at the interval QTR, of another kind than the interval YEAR "}},
      {"model data=data.klein model=(mlib.st.i mlib.st.c);\n   fit / ols;\nrun;\n", 1, {"B0"}, {"C was not loaded: it was fitted at the interval YEAR, of another kind than the interval QTR "}},
      {"model data=data.klein model=(mlib.st.c mlib.st.w);\n   fit / ols;\nrun;\n", 0, {"A0", "C0"}, {}},
      {"model data=data.klein model=(mlib.st.c mlib.st.i mlib.st.w);\n   fit / ols;\nrun;\n", 1, {"A0", "C0"}, {"I was not loaded"}},
      {"model data=data.klein model=mlib.st.c;\n   fit / ols;\nrun;\n   reset model=mlib.st.i;\n   fit / ols;\nrun;\n", 2, {"A0"}, {"I was not loaded"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    const e2e::Result r = run(c.step);
    EXPECT_EQ(r.status, c.status) << r.out.substr(0, 3000);
    const auto e = e2e::estimates(r.json, "OLS");
    for (const char* p : {"A0", "B0", "C0"})
      EXPECT_EQ(e.count(p), (size_t)std::count(c.fitted.begin(), c.fitted.end(), p)) << p;
    EXPECT_EQ(e2e::countOf(r.out, "WARNING: The model "), (int)c.skipped.size()) << r.out.substr(0, 3000);
    for (const std::string& m : c.skipped)
      EXPECT_EQ(e2e::countOf(r.out, "WARNING: The model " + m), 1) << r.out.substr(0, 3000);
    EXPECT_EQ(e2e::countOf(r.out, "ERROR: None of the 1 models named by MODEL= was loaded: each was fitted at an "
                                  "interval of another kind than the step's interval YEAR. The step runs nothing."),
              c.status == 2 ? 1 : 0)
        << r.out.substr(0, 3000);
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, IntervalSkipE2E, ::testing::Values("XML", "CATALOG"),
                         [](const auto& info) { return std::string(info.param); });

// Klein's model I by 3SLS with a restriction, a bound, a test and two
// ESTIMATE statements (a table each).
const std::string kStatements =
    "   restrict a1 = a3;\n"
    "   bounds b1 >= 0;\n"
    "   test 'slopes' b1 = 0, c1 = 0.5 / wald lm;\n"
    "   estimate 'mpc' a1 + a3, 'twice' b1 * 2;\n"
    "   estimate 'wage' c1 * 10;\n";
const std::string kFit = "   fit consump invest privWage / 3sls";

class StatementsBackE2E : public StoredLoadPathsE2E {};

// Two ESTIMATE statements come back as two, with their terms in order,
// from a stored fitted model, and again after a loaded model was stored
// anew.
TEST_P(StatementsBackE2E, EachEstimateStatementComesBackAsItsOwn) {
  const e2e::Result written =
      run("model data=data.klein;\n" + e2e::kKleinProgram + kStatements + kFit + " outcat=(mlib.st modname=k3);\nrun;\n");
  ASSERT_EQ(written.status, 0) << written.out;
  ASSERT_EQ(e2e::objectsNamed(written.json, "TermEstimates").size(), 2u);
  const e2e::Result loaded =
      run("model data=data.klein model=mlib.st.k3;\n" + kFit + " outcat=(mlib.st modname=k4);\nrun;\n");
  ASSERT_EQ(loaded.status, 0) << loaded.out;
  const e2e::Result again = run("model data=data.klein model=mlib.st.k4;\n" + kFit + ";\nrun;\n");
  ASSERT_EQ(again.status, 0) << again.out;
  for (const e2e::Result* r : {&loaded, &again})
    for (const char* name : {"TermEstimates", "TestResults", "ParameterEstimates"})
      expectSameTables(written.json, r->json, name, 1e-9);
}

// A specification of the step's statements, stored with OUTSPEC=, brings
// them back (the XML form keeps the restrictions and bounds of a
// specification, the catalog form every statement): the loaded model
// fits as the program with the statements written out.
TEST_P(StatementsBackE2E, SpecificationBringsItsStatementsBack) {
  const bool catalog = std::string(GetParam()) == "CATALOG";
  const std::string kept = catalog ? kStatements : "   restrict a1 = a3;\n   bounds b1 >= 0;\n";
  const e2e::Result written = run("model data=data.klein outspec=(mlib.st modname=sp);\n" + e2e::kKleinProgram +
                                  kStatements + kFit + ";\nrun;\n");
  ASSERT_EQ(written.status, 0) << written.out;
  if (catalog) {
    ASSERT_FALSE(catalogEntry("st", "SP.MODSPEC").empty()) << written.out;
  }
  const e2e::Result want = run("model data=data.klein;\n" + e2e::kKleinProgram + kept + kFit + ";\nrun;\n");
  ASSERT_EQ(want.status, 0) << want.out;
  const e2e::Result loaded = run("model data=data.klein model=mlib.st.sp;\n" + kFit + ";\nrun;\n");
  ASSERT_EQ(loaded.status, 0) << loaded.out;
  EXPECT_EQ(loaded.out.find("WARNING"), std::string::npos) << loaded.out.substr(0, 3000);
  expectSameTables(want.json, loaded.json, "ParameterEstimates", 1e-9);
  if (catalog) {
    expectSameTables(want.json, loaded.json, "TermEstimates", 1e-9);
    expectSameTables(want.json, loaded.json, "TestResults", 1e-9);
  }
  // The restriction holds: A1 and A3 are one value.
  const auto e = e2e::estimates(loaded.json, "3SLS");
  EXPECT_NEAR(e.at("A1").est, e.at("A3").est, 1e-12);
}

INSTANTIATE_TEST_SUITE_P(Forms, StatementsBackE2E, ::testing::Values("XML", "CATALOG"),
                         [](const auto& info) { return std::string(info.param); });

// A catalog model with two ESTIMATE statements converted to the XML form
// keeps them apart.
class ConvertedEstimatesE2E : public e2e::KleinStoreTest {};

TEST_F(ConvertedEstimatesE2E, ConvertKeepsEstimateStatementsApart) {
  const e2e::Result written = runStored(
      "model data=data.klein;\n" + e2e::kKleinProgram + kStatements + kFit + " outcat=(mlib.cat modname=k3);\nrun;\n",
      "CATALOG", 120);
  ASSERT_EQ(written.status, 0) << written.out;
  const e2e::Result cv = runStored("model;\n   convert model=mlib.cat.k3 outmodel=mlib.xml.k3;\nrun;\n", "", 120);
  ASSERT_EQ(cv.status, 0) << cv.out;
  const e2e::Result loaded = runStored("model data=data.klein model=mlib.xml.k3;\n" + kFit + ";\nrun;\n", "XML", 120);
  ASSERT_EQ(loaded.status, 0) << loaded.out;
  expectSameTables(written.json, loaded.json, "TermEstimates", 1e-9);
}

class FimlRefitE2E : public StoredLoadPathsE2E {};

// FIML without HESSIAN= takes its covariance from the cross products; the
// stored model keeps no HESSIAN= letter, so a refit of the loaded model
// prints the same standard errors. HESSIAN=GLS is kept and comes back.
TEST_P(FimlRefitE2E, FimlWithoutHessianRefitsAsFitted) {
  for (const char* hessian : {"", " hessian=gls"}) {
    SCOPED_TRACE(hessian);
    const e2e::Result written = run("model data=data.klein;\n" + e2e::kKleinEquations +
                                    "   fit consump invest privWage / fiml" + hessian +
                                    " outcat=(mlib.st modname=f1);\nrun;\n");
    ASSERT_LE(written.status, 1) << written.out;
    const e2e::Result loaded = run("model data=data.klein model=mlib.st.f1;\n   fit consump invest privWage;\nrun;\n");
    ASSERT_LE(loaded.status, 1) << loaded.out;
    const auto a = e2e::estimates(written.json, "FIML"), b = e2e::estimates(loaded.json, "FIML");
    ASSERT_FALSE(a.empty());
    ASSERT_EQ(b.size(), a.size()) << loaded.out.substr(0, 3000);
    for (const auto& [name, e] : a) {
      EXPECT_NEAR(b.at(name).est, e.est, 1e-6 * std::max(1.0, std::fabs(e.est))) << name;
      EXPECT_NEAR(b.at(name).se, e.se, 1e-6 * std::max(1.0, std::fabs(e.se))) << name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, FimlRefitE2E, ::testing::Values("XML", "CATALOG"),
                         [](const auto& info) { return std::string(info.param); });

class RandomSolveE2E : public StoredLoadPathsE2E {};

// SOLVE with RANDOM= on a loaded model and no SDATA= draws its errors with
// the S matrix stored with the model: byte for byte the draws of the
// original program given the fit's S matrix through SDATA=.
TEST_P(RandomSolveE2E, LoadedModelDrawsAsTheOriginal) {
  ASSERT_EQ(run("model data=data.klein;\n" + e2e::kKleinProgram +
                "   fit consump invest privWage / 3sls outs=work.s outest=work.e outcat=(mlib.st modname=k3);\nrun;\n")
                .status,
            0);
  const std::string solve = "   range year = 1921 to 1941;\n   solve consump invest privWage / random=4 seed=11 ";
  const e2e::Result orig = run("model data=data.klein;\n" + e2e::kKleinEquations + solve +
                               "sdata=work.s estdata=work.e out=work.a;\nrun;\n");
  ASSERT_EQ(orig.status, 0) << orig.out;
  const e2e::Result loaded = run("model data=data.klein model=mlib.st.k3;\n" + solve + "out=work.b;\nrun;\n");
  ASSERT_EQ(loaded.status, 0) << loaded.out;
  const std::string a = e2e::slurp(root_ / "work" / "A.csv"), b = e2e::slurp(root_ / "work" / "B.csv");
  ASSERT_GT(std::count(a.begin(), a.end(), '\n'), 80);
  EXPECT_EQ(b, a);
}

INSTANTIATE_TEST_SUITE_P(Forms, RandomSolveE2E, ::testing::Values("XML", "CATALOG"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
