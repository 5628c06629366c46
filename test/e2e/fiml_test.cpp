// Full-information maximum likelihood through the command: Klein's model I
// with its identities as program statements against a direct maximisation
// of the concentrated likelihood (fiml_reference.txt and the R script that
// made it), the three covariance forms, and the systems FIML refuses.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "test/e2e/json_support.h"
#include "test/e2e/json_tables.h"
#include "test/e2e/run_support.h"

namespace {

using e2e::readFile;

// The fixture: kind -> name -> value ("sigma" keys are "EQ1 EQ2").
std::map<std::string, std::map<std::string, double>> reference() {
  std::map<std::string, std::map<std::string, double>> m;
  std::istringstream in(readFile(std::string(TVX_SOURCE_DIR) + "/test/e2e/data/fiml_reference.txt"));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string kind, a, b;
    ls >> kind >> a;
    if (kind == "sigma") {
      ls >> b;
      a += " " + b;
    }
    double v;
    if (kind == "loglik") {
      m[kind]["value"] = std::stod(a);
      continue;
    }
    if (ls >> v) m[kind][a] = v;
  }
  return m;
}

std::string upper(std::string s) {
  for (char& c : s) c = (char)std::toupper((unsigned char)c);
  return s;
}

std::string kleinWith(const std::string& options) {
  return e2e::exampleWith("klein/fitfiml.tvx", "/ fiml vardef=n;", "/ fiml vardef=n " + options + ";");
}

using Est = e2e::Estimate;

std::map<std::string, Est> fimlEstimates(const std::string& json) { return e2e::estimates(json, "FIML"); }

// The listed rows "NAME v1 v2 v3" of the matrix after `title`.
std::map<std::string, std::vector<double>> listedMatrix(const std::string& out, const std::string& title) {
  std::map<std::string, std::vector<double>> rows;
  const size_t at = out.find(title);
  if (at == std::string::npos) return rows;
  std::istringstream in(out.substr(at));
  std::string line;
  while (std::getline(in, line) && rows.size() < 3) {
    std::istringstream ls(line);
    std::string name;
    double a, b, c;
    if (ls >> name >> a >> b >> c) rows[name] = {a, b, c};
  }
  return rows;
}

TEST(Fiml, KleinReachesTheMaximumOfTheLikelihood) {
  const auto ref = reference();
  ASSERT_EQ(ref.at("est").size(), 12u);
  const e2e::Result r = e2e::runJson(kleinWith("hessian=fda converge=1e-6 covs"));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(e2e::lines(r.out, "ERROR:").empty()) << r.out;
  EXPECT_NE(r.out.find("NOTE: At FIML Iteration"), std::string::npos) << r.out;
  const auto est = fimlEstimates(r.json);
  ASSERT_EQ(est.size(), 12u) << r.out;
  for (const auto& [name, want] : ref.at("est")) {
    const Est& got = est.at(upper(name));
    // Six significant digits of the estimates; the standard errors come
    // from two finite-difference Hessians of different steps.
    EXPECT_NEAR(got.est, want, 1e-6 * std::fabs(want) + 1e-8) << name;
    EXPECT_NEAR(got.se, ref.at("se").at(name), 2e-3 * ref.at("se").at(name)) << name;
  }
  // S with divisor N is the maximum-likelihood S.
  const auto S = listedMatrix(r.out, "FIML Cross Model Covariance");
  ASSERT_EQ(S.size(), 3u) << r.out;
  const char* eqs[] = {"consump", "invest", "privWage"};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      const double want = ref.at("sigma").at(std::string(eqs[i]) + " " + eqs[j]);
      EXPECT_NEAR(S.at(upper(eqs[i]))[(size_t)j], want, 1e-6 * std::fabs(want) + 1e-8) << eqs[i] << eqs[j];
    }
  // The objective times N is the negative log likelihood.
  const size_t at = r.out.find("Objective*N");
  ASSERT_NE(at, std::string::npos) << r.out;
  const double objN = std::stod(r.out.substr(at + 11));
  EXPECT_NEAR(objN, -ref.at("loglik").at("value"), 1e-4);
}

// The identities assign variables that klein.csv also holds (gnp,
// corpProf, wages): the program computes them at every observation all
// the same, and the likelihood's Jacobian goes through them. Declaring the
// variables endogenous, or listing the identities after the equations,
// changes nothing. The reference is the direct maximisation that the
// example with new names for the identities is checked against.
TEST(Fiml, IdentitiesOnDataColumnsEnterTheJacobian) {
  const auto ref = reference();
  const std::string ids =
      "   gnp = consump + invest + govExp;\n"
      "   corpProf = gnp - taxes - privWage;\n"
      "   wages = privWage + govWage;\n";
  const std::string eqs =
      "   consump  = a0 + a1*corpProf + a2*corpProfLag + a3*wages;\n"
      "   invest   = b0 + b1*corpProf + b2*corpProfLag + b3*capitalLag;\n"
      "   privWage = c0 + c1*gnp + c2*gnpLag + c3*trend;\n";
  const std::string fit = "   fit consump invest privWage / fiml vardef=n hessian=fda converge=1e-6;\nrun;\nquit;\n";
  const struct {
    const char* what;
    std::string program;
  } cases[] = {
      {"identities first", "model data=data.klein;\n   parms a0-a3 b0-b3 c0-c3;\n" + ids + eqs + fit},
      {"declared endogenous",
       "model data=data.klein;\n   parms a0-a3 b0-b3 c0-c3;\n"
       "   endogenous gnp corpProf wages consump invest privWage;\n" +
           ids + eqs + fit},
      {"identities last", "model data=data.klein;\n   parms a0-a3 b0-b3 c0-c3;\n" + eqs + ids + fit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const e2e::Result r = e2e::runJson(c.program);
    ASSERT_EQ(r.status, 0) << r.out;
    const auto est = fimlEstimates(r.json);
    ASSERT_EQ(est.size(), 12u) << r.out;
    for (const auto& [name, want] : ref.at("est"))
      EXPECT_NEAR(est.at(upper(name)).est, want, 1e-6 * std::fabs(want) + 1e-8) << name;
    const size_t at = r.out.find("Objective*N");
    ASSERT_NE(at, std::string::npos) << r.out;
    EXPECT_NEAR(std::stod(r.out.substr(at + 11)), -ref.at("loglik").at("value"), 1e-4);
  }
}

// FIML computes the identities that assign data columns and reads the
// values they assign: no note may say that the equations read the
// columns' data values. OLS on the same program does read the data values
// of the three columns its equations read, and says so once for each.
TEST(Fiml, IdentitiesOnDataColumnsAreNotNotedAsUnused) {
  const auto ref = reference();
  const std::string head =
      "model data=data.klein;\n   parms a0-a3 b0-b3 c0-c3;\n"
      "   gnp = consump + invest + govExp;\n   corpProf = gnp - taxes - privWage;\n"
      "   wages = privWage + govWage;\n"
      "   consump  = a0 + a1*corpProf + a2*corpProfLag + a3*wages;\n"
      "   invest   = b0 + b1*corpProf + b2*corpProfLag + b3*capitalLag;\n"
      "   privWage = c0 + c1*gnp + c2*gnpLag + c3*trend;\n";
  const std::string endo = "   endogenous gnp corpProf wages consump invest privWage;\n";
  const std::string fiml = "   fit consump invest privWage / fiml vardef=n hessian=fda converge=1e-6;\nrun;\nquit;\n";
  const std::string note = "NOTE: The program assigns the data column ";
  const struct {
    const char* what;
    std::string program;
    std::vector<std::string> noted;
  } cases[] = {
      {"FIML", head + fiml, {}},
      {"FIML, declared endogenous", head + endo + fiml, {}},
      {"OLS", head + "   fit consump invest privWage / ols;\nrun;\nquit;\n", {"CORPPROF", "WAGES", "GNP"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const e2e::Result r = e2e::runJson(c.program);
    ASSERT_EQ(r.status, 0) << r.out;
    const auto noted = e2e::lines(r.out, note);
    EXPECT_EQ(noted.size(), c.noted.size()) << r.out;
    for (const std::string& col : c.noted)
      EXPECT_EQ(e2e::lines(r.out, note + col + ",").size(), 1u) << col << "\n" << r.out;
    if (c.noted.empty()) {
      // The identities are in the likelihood: A0 is the maximum's, 18.34,
      // not the 15.84 of the same equations on the data columns.
      const auto est = fimlEstimates(r.json);
      ASSERT_EQ(est.size(), 12u) << r.out;
      EXPECT_NEAR(est.at("A0").est, ref.at("est").at("a0"), 1e-6 * std::fabs(ref.at("est").at("a0")));
    }
  }
}

// An equation the FIT leaves out that has parameters of its own is no
// identity: its variable is taken as given, as if the program did not
// compute it, while the identities still enter the Jacobian.
TEST(Fiml, AnEquationLeftOutWithParametersIsTakenAsGiven) {
  const std::string head =
      "model data=data.klein;\n   parms a0-a3 b0-b3 c0-c3;\n"
      "   gnp = consump + invest + govExp;\n   corpProf = gnp - taxes - privWage;\n"
      "   wages = privWage + govWage;\n"
      "   consump  = a0 + a1*corpProf + a2*corpProfLag + a3*wages;\n"
      "   invest   = b0 + b1*corpProf + b2*corpProfLag + b3*capitalLag;\n";
  const std::string fit = "   fit consump invest / fiml vardef=n converge=1e-8;\nrun;\nquit;\n";
  const e2e::Result left = e2e::runJson(head + "   privWage = c0 + c1*gnp + c2*gnpLag + c3*trend;\n" + fit);
  const e2e::Result none = e2e::runJson(head + fit);
  ASSERT_EQ(left.status, 0) << left.out;
  ASSERT_EQ(none.status, 0) << none.out;
  EXPECT_EQ(left.out.find("singular"), std::string::npos) << left.out;
  const auto a = fimlEstimates(left.json), b = fimlEstimates(none.json);
  ASSERT_EQ(a.size(), 8u) << left.out;
  ASSERT_EQ(b.size(), 8u) << none.out;
  for (const auto& [name, e] : b) {
    EXPECT_NEAR(a.at(name).est, e.est, 1e-9 * std::fabs(e.est)) << name;
    EXPECT_NEAR(a.at(name).se, e.se, 1e-6 * e.se) << name;
  }
}

TEST(Fiml, EachCovarianceFormMatchesItsIndependentComputation) {
  const auto ref = reference();
  struct Case {
    std::string options, kind;
  };
  // The iterations use the exact form so that every case starts its
  // covariance at the same estimates.
  const std::vector<Case> cases = {
      {"hessian=fda converge=1e-6 covbest=gls", "glsse"},
      {"hessian=fda converge=1e-6 covbest=cross", "crossse"},
      {"hessian=fda converge=1e-6 covbest=fda", "se"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    const e2e::Result r = e2e::runJson(kleinWith(c.options));
    EXPECT_TRUE(e2e::lines(r.out, "ERROR:").empty()) << r.out;
    const auto est = fimlEstimates(r.json);
    ASSERT_EQ(est.size(), 12u) << r.out;
    const double tol = c.kind == "se" ? 2e-3 : 1e-4;
    for (const auto& [name, want] : ref.at(c.kind)) EXPECT_NEAR(est.at(upper(name)).se, want, tol * want) << name;
  }
}

TEST(Fiml, TheDefaultFormsReachTheSameMaximumWithATightCriterion) {
  const auto ref = reference();
  // GLS iterations converge linearly on this model; the covariance is by
  // cross-products of the scores unless another form is named.
  const e2e::Result r = e2e::runJson(kleinWith("converge=1e-7 maxiter=1000"));
  EXPECT_TRUE(e2e::lines(r.out, "ERROR:").empty()) << r.out;
  const auto est = fimlEstimates(r.json);
  ASSERT_EQ(est.size(), 12u) << r.out;
  for (const auto& [name, want] : ref.at("est")) {
    EXPECT_NEAR(est.at(upper(name)).est, want, 1e-4 * std::fabs(want)) << name;
    EXPECT_NEAR(est.at(upper(name)).se, ref.at("crossse").at(name), 1e-3 * ref.at("crossse").at(name)) << name;
  }
}

// The iteration count of a converged report, -1 without one.
int convergedAt(const std::string& out) {
  const std::string mark = "NOTE: At FIML Iteration ";
  const size_t at = out.find(mark);
  if (at == std::string::npos || out.find("CONVERGE criteria met", at) == std::string::npos) return -1;
  return std::stoi(out.substr(at + mark.size()));
}

double objectiveTimesN(const std::string& out) {
  const size_t at = out.find("Objective*N");
  return at == std::string::npos ? NAN : std::stod(out.substr(at + 11));
}

// A converged report holds at the maximum to the precision CONVERGE= asks,
// whatever matrix the iterations used. With R = sqrt(g'H^-1 g / |f|) below
// c, the Newton step moves parameter i by at most c sqrt(|f|) times its
// standard error; a quarter is allowed for the step being that of a
// quadratic model. The GLS and cross-products forms measure their own step
// short of the maximum (the GLS iterations stopped with a0 at 18.255).
TEST(Fiml, AConvergedReportIsWithinTheCriterionOfTheMaximum) {
  const auto ref = reference();
  struct Case {
    std::string options;
    double crit;
  };
  const std::vector<Case> cases = {
      {"", 1e-3},
      {"hessian=gls", 1e-3},
      {"hessian=fda", 1e-3},
      {"hessian=cross maxiter=1000", 1e-3},
      {"converge=1e-4", 1e-4},
      {"hessian=cross converge=1e-4 maxiter=1000", 1e-4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    const e2e::Result r = e2e::runJson(kleinWith(c.options));
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_GT(convergedAt(r.out), 0) << r.out;
    const double f = objectiveTimesN(r.out);
    ASSERT_TRUE(std::isfinite(f)) << r.out;
    const auto est = fimlEstimates(r.json);
    ASSERT_EQ(est.size(), 12u) << r.out;
    for (const auto& [name, want] : ref.at("est"))
      EXPECT_NEAR(est.at(upper(name)).est, want, 1.25 * c.crit * std::sqrt(std::fabs(f)) * ref.at("se").at(name))
          << name;
  }
}

// A tight criterion gives the maximum to many digits in the GLS and the
// finite-difference forms alike; the linear GLS iterations are finished
// by the exact Hessian, the finite-difference ones take a few steps.
TEST(Fiml, ATightCriterionGivesTheMaximumToManyDigits) {
  const auto ref = reference();
  struct Case {
    std::string options;
    int maxIterations;
  };
  const std::vector<Case> cases = {
      {"converge=1e-5", 80},
      {"hessian=gls converge=1e-6", 100},
      {"hessian=fda converge=1e-5", 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    const e2e::Result r = e2e::runJson(kleinWith(c.options));
    ASSERT_EQ(r.status, 0) << r.out;
    const int iters = convergedAt(r.out);
    ASSERT_GT(iters, 0) << r.out;
    EXPECT_LE(iters, c.maxIterations);
    const auto est = fimlEstimates(r.json);
    ASSERT_EQ(est.size(), 12u) << r.out;
    for (const auto& [name, want] : ref.at("est")) EXPECT_NEAR(est.at(upper(name)).est, want, 1e-6 * std::fabs(want)) << name;
    EXPECT_NEAR(objectiveTimesN(r.out), -ref.at("loglik").at("value"), 1e-5) << r.out;
  }
}

TEST(Fiml, TheSummaryNamesTheFormsAndGivesTheLogLikelihood) {
  const auto ref = reference();
  struct Case {
    std::string options, hessian, cov;
  };
  const std::vector<Case> cases = {
      {"hessian=fda converge=1e-6", "FDA", "FDA"},
      {"hessian=fda converge=1e-6 covbest=gls", "FDA", "GLS"},
      {"converge=1e-7 maxiter=1000", "GLS", "Cross"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    const e2e::Result r = e2e::runJson(kleinWith(c.options));
    ASSERT_EQ(r.status, 0) << r.out;
    const auto m = e2e::facts(r.json, "MinSummary");
    ASSERT_EQ(m.count("Hessian"), 1u) << r.json;
    EXPECT_EQ(m.at("Hessian"), c.hessian);
    EXPECT_EQ(m.at("Covariance Estimator"), c.cov);
    const auto cc = e2e::facts(r.json, "ConvCrit");
    ASSERT_EQ(cc.count("Log Likelihood"), 1u) << r.json;
    const double ll = cc.at("Log Likelihood").get<double>();
    EXPECT_NEAR(ll, ref.at("loglik").at("value"), 1e-4);
    // The objective is the negative log likelihood per observation.
    const double n = e2e::facts(r.json, "EstSummaryStats").at("Observations Used").get<double>();
    EXPECT_NEAR(cc.at("Objective Value").get<double>() * n, -ll, 1e-9 * std::fabs(ll));
  }
}

TEST(Fiml, ASystemThatIsNotSquareIsRefused) {
  struct Case {
    std::string program, message;
  };
  const std::vector<Case> cases = {
      // Two declared endogenous variables in one general-form equation.
      {"model data=data.klein;\n endogenous consump invest;\n parms a b;\n eq.one = consump - a*invest - b;\n"
       " fit one / fiml;\nrun;\n",
       "ERROR: FIML needs one endogenous variable per equation: 2 endogenous variables were found for 1 equations."},
      // A declared endogenous variable that no equation reads.
      {"model data=data.klein;\n endogenous consump invest;\n parms a b;\n eq.one = consump - a*govExp - b;\n"
       " eq.two = govWage - b*taxes;\n fit one two / fiml;\nrun;\n",
       "ERROR: No endogenous variable was found through the equation TWO."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    const e2e::Result r = e2e::run(c.program);
    const auto errors = e2e::lines(r.out, "ERROR:");
    ASSERT_FALSE(errors.empty()) << r.out;
    EXPECT_EQ(errors[0].rfind(c.message, 0), 0u) << r.out;
    EXPECT_EQ(r.out.find("FIML Parameter Estimates"), std::string::npos) << r.out;
  }
}

}  // namespace

namespace {

using e2e::readFile;

// One equation whose Jacobian is 0 in 1930: that observation is left out
// with a note, and FIML of one linear equation with J = 1 elsewhere is
// least squares on the other years (computed here from the data file).
TEST(Fiml, ASingularJacobianLeavesTheObservationOut) {
  const std::string prog =
      "model data=data.klein;\n parms a0 a1;\n s = (year = 1930);\n"
      " consump = a0 + a1*govExp + (consump - 1)*s;\n fit consump / fiml vardef=n hessian=fda converge=1e-8;\nrun;\n";
  const e2e::Result r = e2e::runJson(prog);
  EXPECT_TRUE(e2e::lines(r.out, "ERROR:").empty()) << r.out;
  const auto notes = e2e::lines(r.out, "NOTE: The Jacobian of the system is singular at observation");
  // The first two singular observations of the run are reported.
  EXPECT_EQ(notes.size(), 2u) << r.out;
  std::ifstream in(std::string(TVX_SOURCE_DIR) + "/examples/data/klein.csv");
  std::string line;
  std::getline(in, line);
  double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::stringstream ls(line);
    std::string cell;
    while (std::getline(ls, cell, ',')) f.push_back(cell);
    if (f.size() < 11 || f[0] == "1930") continue;
    const double y = std::stod(f[1]), x = std::stod(f[10]);
    n += 1;
    sx += x;
    sy += y;
    sxx += x * x;
    sxy += x * y;
  }
  ASSERT_EQ(n, 21);
  const double b = (sxy - sx * sy / n) / (sxx - sx * sx / n), a = (sy - b * sx) / n;
  const auto est = fimlEstimates(r.json);
  ASSERT_EQ(est.size(), 2u) << r.out;
  EXPECT_NEAR(est.at("A0").est, a, 1e-6 * std::fabs(a));
  EXPECT_NEAR(est.at("A1").est, b, 1e-6 * std::fabs(b));
}

}  // namespace

namespace {

using e2e::readFile;

// Klein's model with the FIT options `options` followed by `statements`.
std::string kleinThen(const std::string& options, const std::string& statements) {
  std::string t = kleinWith(options);
  const std::string fit = "vardef=n " + options + ";\n";
  const size_t at = t.find(fit);
  if (at != std::string::npos) t.insert(at + fit.size(), statements);
  return t;
}

// "kind name v1 [v2]" lines of the tests' fixture.
std::map<std::string, std::vector<double>> testsReference() {
  std::map<std::string, std::vector<double>> m;
  std::istringstream in(readFile(std::string(TVX_SOURCE_DIR) + "/test/e2e/data/fiml_tests_reference.txt"));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string kind, name;
    ls >> kind >> name;
    double v;
    while (ls >> v) m[kind + " " + name].push_back(v);
  }
  return m;
}

const char* kTwoTests = "   test c3 = 0.3 / wald lr lm;\n   test a2 = 0.3, b3 = -0.1 / wald lr lm;\n";

}  // namespace

// The likelihood ratio and the score statistic after FIML, against direct
// maximisations of the likelihood with and without the restrictions
// (fiml_tests_reference.txt and the R script that made it); the refits
// divide by N whatever VARDEF= the fit has.
TEST(Fiml, TestStatisticsMatchTheRestrictedMaxima) {
  const auto ref = testsReference();
  for (const char* vardef : {"", " vardef=df"}) {
    SCOPED_TRACE(vardef);
    const e2e::Result r = e2e::runJson(kleinThen(std::string("converge=1e-7 maxiter=1000") + vardef, kTwoTests));
    EXPECT_TRUE(e2e::lines(r.out, "ERROR:").empty()) << r.out;
    EXPECT_TRUE(e2e::lines(r.out, "WARNING:").empty()) << r.out;
    const e2e::Table t = e2e::table(r.json, "TestResults");
    ASSERT_EQ(t.rows.size(), 6u) << r.out;
    struct Want {
      size_t row;
      const char* key;
      double df, tol;
    } wants[] = {{1, "lr C3", 1, 1e-7}, {2, "lm C3", 1, 1e-5}, {4, "lr A2B3", 2, 1e-7}, {5, "lm A2B3", 2, 1e-5}};
    for (const Want& w : wants) {
      SCOPED_TRACE(w.key);
      const double want = ref.at(w.key)[0];
      const double got = t.rows[w.row].num.at("Statistic");
      EXPECT_NEAR(got, want, w.tol * want);
      // The p-value of the statistic under its degrees of freedom.
      const double p = t.rows[w.row].num.at("ProbChiSq");
      const double expect = w.df == 1 ? std::erfc(std::sqrt(got / 2)) : std::exp(-got / 2);
      EXPECT_NEAR(p, expect, 1e-9);
    }
  }
}

using e2e::objectsNamed;

// The refits of the tests and of the profile limits leave the FIML
// results as they were: the estimates, their covariance and the residual
// summary are the same, bit for bit, with and without them.
TEST(Fiml, RefitsLeaveTheEstimatesAsTheyWere) {
  const std::string options = "converge=1e-7 maxiter=1000 covb";
  const e2e::Result plain = e2e::runJson(kleinThen(options, ""));
  const e2e::Result tested = e2e::runJson(kleinThen(options + " prl=both", kTwoTests));
  ASSERT_TRUE(e2e::table(tested.json, "TestResults").found) << tested.out;
  ASSERT_EQ(objectsNamed(tested.json, "ConfInterval").size(), 2u) << tested.out;
  for (const char* name : {"ParameterEstimates", "ResidSummary", "CovB"}) {
    const e2e::Json a = objectsNamed(plain.json, name), b = objectsNamed(tested.json, name);
    ASSERT_FALSE(a.empty()) << name << plain.out;
    EXPECT_EQ(a, b) << name;
  }
}

// Profile-likelihood limits after FIML: where the profiled likelihood
// falls qchisq(0.95, 1)/2 below its maximum, as found by the R script.
TEST(Fiml, ProfileLimitsMatchTheProfiledLikelihood) {
  const auto ref = testsReference();
  const e2e::Result r = e2e::runJson(kleinWith("converge=1e-7 maxiter=1000 prl=both"));
  EXPECT_TRUE(e2e::lines(r.out, "ERROR:").empty()) << r.out;
  const e2e::Table lr = e2e::table(r.json, "ConfInterval", "", 1);
  ASSERT_TRUE(lr.found) << r.out;
  EXPECT_NE(lr.title.find("Likelihood Ratio"), std::string::npos) << lr.title;
  int seen = 0;
  for (const e2e::TableRow& row : lr.rows) {
    const std::string name = row.text.at("Parameter");
    if (!ref.count("prl " + name)) continue;
    ++seen;
    const std::vector<double>& want = ref.at("prl " + name);
    EXPECT_NEAR(row.num.at("LowerCL"), want[0], 1e-6 * std::fabs(want[0])) << name;
    EXPECT_NEAR(row.num.at("UpperCL"), want[1], 1e-6 * std::fabs(want[1])) << name;
  }
  EXPECT_EQ(seen, 2) << r.out;
}

namespace {

// A FIML step that no trial within MAXSUBITER= can make better (the
// cross-products' Hessian is a poor model of the likelihood here) stops
// the fit with FIML's form of the failed-step note, which names the
// likelihood objective and what the last trial gave, after the warning
// that FIML did not converge; the exit status says so. A Marquardt step
// (METHOD=MARQUARDT, or METHOD=GAUSS whose failed line search hands over
// to Marquardt steps) gives the lambda form; a Gauss step held by a bound
// that is already active gives the line-search form. The bound (A1 >= 0.1:
// the SUR start has 0.23, the FIML maximum -0.23) does not touch the OLS
// and SUR fits that give FIML its start.
TEST(Fiml, AFailedStepIsReportedWithTheLikelihoodObjective) {
  const std::string hard = " maxsubiter=1 hessian=cross converge=1e-10";
  const struct {
    const char* what;
    std::string program;
    std::string note;
  } cases[] = {
      {"marquardt", kleinWith("method=marquardt" + hard), "NOTE: The FIML Marquardt step reached lambda "},
      {"gauss", kleinWith("method=gauss" + hard), "NOTE: The FIML Marquardt step reached lambda "},
      {"gauss at a bound",
       e2e::exampleWith("klein/fitfiml.tvx", "   fit consump invest privWage / fiml vardef=n;",
                        "   bounds a1 >= 0.1;\n   fit consump invest privWage / fiml vardef=n method=gauss" + hard + ";"),
       "NOTE: The FIML line search took step "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NE(c.program.find("fiml vardef=n method="), std::string::npos) << c.program;
    const e2e::Result r = e2e::run(c.program, "", "", 120);
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_EQ(e2e::lines(r.out, "WARNING: FIML did not converge after").size(), 1u) << r.out;
    const auto notes = e2e::lines(r.out, c.note);
    ASSERT_EQ(notes.size(), 1u) << r.out;
    // "... went from A to B.": the last trial B did not lower A.
    const std::string& n = notes[0];
    EXPECT_NE(n.find("the objective (the negative log likelihood per observation) went from "), std::string::npos) << n;
    const size_t from = n.rfind(" from "), to = n.rfind(" to ");
    ASSERT_TRUE(from != std::string::npos && to != std::string::npos && to > from) << n;
    const double a = std::stod(n.substr(from + 6, to - from - 6)), b = std::stod(n.substr(to + 4));
    EXPECT_TRUE(std::isfinite(a) && std::isfinite(b) && b >= a) << n;
    // Only FIML's forms: not the least-squares notes of a failed step.
    EXPECT_EQ(r.out.find("NOTE: The line search took step"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("NOTE: The Marquardt step failed after"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("The estimation is abandoned."), std::string::npos) << r.out;
  }
}

}  // namespace
