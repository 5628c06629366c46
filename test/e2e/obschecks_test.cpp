// The observation checks of the estimation passes through the command: the
// weight a program assigns to _WEIGHT_ (alone and times the WEIGHT
// variable), the bound on an observation's values, and MISSING=PAIRWISE,
// under which each equation is fitted on the observations it has. Against
// weighted and per-equation least squares in R (progweight_reference.txt,
// pairwise_reference.txt and the scripts beside them).
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "test/e2e/json_support.h"
#include "test/e2e/json_tables.h"
#include "test/e2e/run_support.h"

namespace {

using e2e::readFile;

const std::string kData = std::string(TVX_SOURCE_DIR) + "/test/e2e/data";

struct RefRow {
  double est = NAN, se = NAN, df = NAN, n = NAN;
};

// "kind name v1 v2 [v3 [v4]]" lines: kind -> name -> values.
std::map<std::string, std::map<std::string, RefRow>> reference(const std::string& file) {
  std::map<std::string, std::map<std::string, RefRow>> m;
  std::istringstream in(readFile(kData + "/" + file));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string kind, name;
    RefRow r;
    if (!(ls >> kind >> name >> r.est)) continue;
    ls >> r.se >> r.df >> r.n;
    m[kind][name] = r;
  }
  return m;
}

std::string upper(std::string s) {
  for (char& c : s) c = (char)std::toupper((unsigned char)c);
  return s;
}

// Parameter -> DF column of a method's estimates table.
std::map<std::string, double> parmDf(const std::string& json, const std::string& method) {
  std::map<std::string, double> df;
  for (const e2e::TableRow& r : e2e::table(json, "ParameterEstimates", method).rows)
    df[r.text.at("Parameter")] = r.num.at("DF");
  return df;
}

TEST(ObsChecks, AProgramWeightWeighsTheFit) {
  const auto ref = reference("progweight_reference.txt");
  const struct {
    const char* kind;
    const char* stmts;
    const char* afterFit;
  } cases[] = {
      {"range", "   range year = 1925 to 1941;\n   _weight_ = trend + 12;\n", ""},
      // The weight of an observation is _WEIGHT_ times the WEIGHT variable.
      {"product", "   _weight_ = trend + 12;\n", "   weight govWage;\n"},
      // An observation whose weight is not positive is not used.
      {"dropped", "   _weight_ = trend + 5;\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    const e2e::Result r = e2e::runJson(std::string("model data=data.klein;\n   parms c0 c1;\n") + c.stmts +
                                       "   consump = c0 + c1*wages;\n   fit consump;\n" + c.afterFit +
                                       "run;\nquit;\n");
    ASSERT_EQ(r.status, 0) << r.out;
    const auto est = e2e::estimates(r.json, "OLS");
    const auto df = parmDf(r.json, "OLS");
    ASSERT_EQ(est.size(), 2u) << r.out;
    for (const auto& [name, want] : ref.at(c.kind)) {
      EXPECT_NEAR(est.at(upper(name)).est, want.est, 1e-10 * std::fabs(want.est)) << name;
      EXPECT_NEAR(est.at(upper(name)).se, want.se, 1e-9 * want.se) << name;
      EXPECT_EQ(df.at(upper(name)), want.df) << name;
    }
    EXPECT_EQ(e2e::facts(r.json, "EstSummaryStats").at("Observations Used"), ref.at(c.kind).at("c0").n) << r.out;
  }
  // The observations left out for their weights are said in the log.
  const e2e::Result r = e2e::run(
      "model data=data.klein;\n   parms c0 c1;\n   _weight_ = trend + 5;\n   consump = c0 + c1*wages;\n"
      "   fit consump;\nrun;\nquit;\n");
  EXPECT_EQ(e2e::lines(r.out, "NOTE: OLS did not use"),
            std::vector<std::string>{
                "NOTE: OLS did not use 7 of the 22 observations: they have missing or unusable values."})
      << r.out;
}

// A value at or beyond the bound the weight sets (2.6196213420787266e101
// at unit weight) makes the observation unusable, as a missing one would.
TEST(ObsChecks, AValueBeyondTheBoundLeavesTheObservationOut) {
  const std::string lib = e2e::tempLib({{"big", "x,y\n1,2.9\n2,5.1\n3,7.2\n4,3e101\n5,10.8\n6,13.1\n"},
                                        {"cut", "x,y\n1,2.9\n2,5.1\n3,7.2\n4,.\n5,10.8\n6,13.1\n"}});
  auto fit = [&](const char* data) {
    return e2e::runJson(std::string("model data=w.") + data +
                            ";\n   parms a b;\n   y = a + b*x;\n   fit y;\nrun;\nquit;\n",
                        "", "--lib w=" + lib);
  };
  const e2e::Result big = fit("big"), cut = fit("cut");
  ASSERT_EQ(big.status, 0) << big.out;
  ASSERT_EQ(cut.status, 0) << cut.out;
  const auto b = e2e::estimates(big.json, "OLS"), c = e2e::estimates(cut.json, "OLS");
  ASSERT_EQ(b.size(), 2u) << big.out;
  for (const char* n : {"A", "B"}) {
    EXPECT_DOUBLE_EQ(b.at(n).est, c.at(n).est) << n;
    EXPECT_DOUBLE_EQ(b.at(n).se, c.at(n).se) << n;
  }
  EXPECT_EQ(e2e::facts(big.json, "EstSummaryStats").at("Observations Used"), 5) << big.out;
}

// The "Used" and "Missing" counts listed under each equation's name.
std::map<std::string, std::pair<int, int>> eqCounts(const std::string& out) {
  std::map<std::string, std::pair<int, int>> m;
  std::istringstream in(out.substr(out.find("Observations Processed")));
  std::string line, eq;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string w;
    int v;
    if (!(ls >> w)) continue;
    if (w == "Used" && ls >> v) m[eq].first = v;
    else if (w == "Missing" && ls >> v) {
      m[eq].second = v;
      if (m.size() == 2) break;
    } else if (w == "Y1" || w == "Y2") {
      eq = w;
    }
  }
  return m;
}

// y1 lacks one observation and y2 two others: each equation is fitted on
// its own observations, S of SUR from the residuals each pair of
// equations shares, and every count is the equation's own.
TEST(ObsChecks, PairwiseFitsEachEquationOnItsOwnObservations) {
  const auto ref = reference("pairwise_reference.txt");
  const e2e::Result r = e2e::runJson(
      "model data=t.pairwise;\n   parms a0 a1 b0 b1 b2;\n   y1 = a0 + a1*x;\n   y2 = b0 + b1*x + b2*z;\n"
      "   fit y1 y2 / ols sur missing=pairwise;\nrun;\nquit;\n",
      "", "--lib t=" + kData);
  ASSERT_EQ(r.status, 0) << r.out;
  for (const char* method : {"OLS", "SUR"}) {
    SCOPED_TRACE(method);
    const auto est = e2e::estimates(r.json, method);
    const auto df = parmDf(r.json, method);
    const auto& want = ref.at(method == std::string("OLS") ? "ols" : "sur");
    ASSERT_EQ(est.size(), 5u) << r.out;
    for (const auto& [name, w] : want) {
      EXPECT_NEAR(est.at(upper(name)).est, w.est, 1e-9 * std::fabs(w.est)) << name;
      EXPECT_NEAR(est.at(upper(name)).se, w.se, 1e-8 * w.se) << name;
      // Each equation's degrees of freedom are its own observations less its parameters.
      EXPECT_EQ(df.at(upper(name)), name[0] == 'a' ? 9 : 7) << name;
    }
    EXPECT_NEAR(e2e::facts(r.json, "EstSummaryMiss").at("Average Observations Used").get<double>(), 10.5, 1e-12);
  }
  EXPECT_EQ(e2e::lines(r.out, "NOTE: SUR left 3 equation-observations out (MISSING=PAIRWISE)").size(), 1u) << r.out;
  const auto counts = eqCounts(r.out);
  ASSERT_EQ(counts.size(), 2u) << r.out;
  EXPECT_EQ(counts.at("Y1"), std::make_pair((int)ref.at("used").at("y1").est, 1)) << r.out;
  EXPECT_EQ(counts.at("Y2"), std::make_pair((int)ref.at("used").at("y2").est, 2)) << r.out;
}

// The likelihood and moment methods need every equation at an
// observation: pairwise handling is turned off with a note, and they use
// the observations every equation has.
TEST(ObsChecks, PairwiseIsTurnedOffForTheMethodsThatCannotUseIt) {
  const struct {
    const char* method;
    const char* options;
  } cases[] = {{"FIML", "fiml"}, {"GMM", "gmm"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    const e2e::Result r = e2e::runJson(
        std::string("model data=t.pairwise;\n   parms a0 a1 b0 b1 b2;\n   y1 = a0 + a1*x;\n"
                    "   y2 = b0 + b1*x + b2*z;\n   fit y1 y2 / missing=pairwise ") +
            c.options + ";\n   instruments x z;\nrun;\nquit;\n",
        "", "--lib t=" + kData);
    EXPECT_NE(r.out.find(std::string("NOTE: ") + c.method + " cannot use MISSING=PAIRWISE; it is turned off."),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(e2e::lines(r.out, "ERROR:").empty()) << r.out;
    const auto f = e2e::facts(r.json, "EstSummaryStats");
    ASSERT_FALSE(f.empty()) << r.out;
    EXPECT_EQ(f.at("Observations Used"), 9) << r.out;
  }
}

// An equation that keeps no observation under MISSING=PAIRWISE has nothing
// to estimate its parameters from: an ERROR names it, the method fails and
// nothing is reported as estimated (no table with a negative DF), by OLS
// and by SUR, whose OLS stage fails first.
TEST(ObsChecks, PairwiseEquationWithoutObservationsFailsTheMethod) {
  const std::string lib = e2e::tempLib({{"pw", "x,y,z\n1,1,.\n2,3,.\n3,2,.\n4,5,.\n5,4,.\n6,7,.\n"}});
  for (const char* method : {"ols", "sur"}) {
    SCOPED_TRACE(method);
    const e2e::Result r = e2e::runJson(std::string("model data=d.pw;\n   parms a b c d;\n   y = a + b*x;\n   z = c + d*x;\n"
                                                   "   fit y z / missing=pairwise ") +
                                           method + ";\nrun;\n",
                                       "", "--lib d=" + lib);
    EXPECT_EQ(r.status, 2) << r.out;
    const std::vector<std::string> errors = e2e::lines(r.out, "ERROR:");
    ASSERT_EQ(errors.size(), 1u) << r.out;
    EXPECT_EQ(errors[0], "ERROR: The equation Z has no observation that OLS can use under MISSING=PAIRWISE: its "
                         "parameters cannot be estimated.");
    EXPECT_EQ(e2e::lines(r.out, "NOTE: The estimation is abandoned.").size(), 1u) << r.out;
    EXPECT_FALSE(e2e::table(r.json, "ParameterEstimates").found) << r.out;
    EXPECT_EQ(r.out.find("Parameters Estimated"), std::string::npos) << r.out;
  }
}

}  // namespace
