// What SOLVE prints and writes on request, through the command: SOLVEPRINT
// prints every solved observation's summary, its solution values and its
// residuals (Klein's model against the independent solution of
// test/e2e/data/make_solve_reference.R), and an observation whose program
// had errors gets its summary; with DETAILS the OUT= data set holds W, the
// mixing value of each replicate's drawn errors, against the mixing
// distributions of test/e2e/data/make_solve_mixing_reference.py.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "test/e2e/csv_support.h"
#include "test/e2e/json_support.h"
#include "test/e2e/run_support.h"
#include "test/e2e/solve_support.h"

namespace {

const std::string kDataDir = std::string(TVX_SOURCE_DIR) + "/test/e2e/data";

// The output objects named `name`, in order.
std::vector<e2e::Json> objects(const std::string& json, const std::string& name) {
  std::vector<e2e::Json> v;
  const auto doc = e2e::Json::parse(json, nullptr, false);
  if (doc.is_discarded() || !doc.contains("objects")) return v;
  for (const auto& o : doc["objects"])
    if (o["name"] == name) v.push_back(o);
  return v;
}

std::string upper(std::string s) {
  for (char& c : s) c = (char)std::toupper((unsigned char)c);
  return s;
}

TEST(SolveDetails, SolvePrintShowsEverySolvedObservation) {
  const auto ref = e2e::kleinSolveReference();
  const e2e::Csv data = e2e::readCsv(kDataDir + "/kleinsim.csv");
  const char* const vars[] = {"consump", "invest", "privWage", "gnp", "corpProf", "capital"};
  struct Case {
    std::string options, kind;
  };
  for (const Case& c : {Case{"dynamic solveprint", "DYNAMIC"}, Case{"static solveprint", "STATIC"}}) {
    const e2e::Result r = e2e::runJson("model data=k.kleinsim;\n" + std::string(e2e::kKleinSolveModel) + "   " +
                                           e2e::kKleinSolveAll + " / " + c.options + ";\nrun;\n",
                                       "", "--lib k=" + kDataDir);
    ASSERT_EQ(r.status, 0) << c.options << r.out;
    const auto sol = objects(r.json, "SolutionValues");
    const auto res = objects(r.json, "ResidualValues");
    ASSERT_EQ(sol.size(), 21u) << c.options;
    ASSERT_EQ(res.size(), 21u) << c.options;
    EXPECT_GE(objects(r.json, "ObsSummary").size(), 21u) << c.options;
    int compared = 0;
    for (size_t k = 0; k < sol.size(); ++k) {
      const int year = 1921 + (int)k;
      const auto& labels = sol[k]["columnLabels"];
      ASSERT_EQ(labels.size(), 6u);
      for (size_t j = 0; j < 6; ++j) {
        ASSERT_EQ(labels[j].get<std::string>(), upper(vars[j]));
        const double want = ref.at({c.kind, year, upper(vars[j])});
        const double got = sol[k]["values"][0][j].get<double>();
        EXPECT_NEAR(got, want, 1e-8 * (1 + std::fabs(want))) << c.options << " " << year << " " << vars[j];
        // The residual is the actual value less the solution.
        const double resid = res[k]["values"][0][j].get<double>();
        EXPECT_NEAR(resid, data.num(k + 1, vars[j]) - want, 1e-8 * (1 + std::fabs(want))) << year << " " << vars[j];
        ++compared;
      }
    }
    EXPECT_EQ(compared, 21 * 6);
  }
  // Without the option nothing of it is printed.
  const e2e::Result quiet = e2e::runJson("model data=k.kleinsim;\n" + std::string(e2e::kKleinSolveModel) + "   " +
                                             e2e::kKleinSolveAll + ";\nrun;\n",
                                         "", "--lib k=" + kDataDir);
  ASSERT_EQ(quiet.status, 0) << quiet.out;
  EXPECT_TRUE(objects(quiet.json, "SolutionValues").empty());
}

TEST(SolveDetails, SolvePrintWithNAheadShowsTheWrittenObservations) {
  // The first pass prints both of its years, every later pass its second:
  // one printout per year, the years' NAHEAD=2 solutions.
  const auto ref = e2e::kleinSolveReference();
  const e2e::Result r = e2e::runJson("model data=k.kleinsim;\n" + std::string(e2e::kKleinSolveModel) + "   " +
                                         e2e::kKleinSolveAll + " / nahead=2 solveprint;\nrun;\n",
                                     "", "--lib k=" + kDataDir);
  ASSERT_EQ(r.status, 0) << r.out;
  const auto sol = objects(r.json, "SolutionValues");
  ASSERT_EQ(sol.size(), 21u);
  for (size_t k = 0; k < sol.size(); ++k) {
    const int year = 1921 + (int)k;
    const double want = ref.at({k == 0 ? "STATIC" : "NAHEAD2STEP2", year, "GNP"});
    EXPECT_NEAR(sol[k]["values"][0][3].get<double>(), want, 1e-8 * (1 + std::fabs(want))) << year;
  }
}

TEST(SolveDetails, AnObservationWithProgramErrorsGetsItsSummary) {
  // log(x) fails at the second observation (x = 0): with DETAILS the
  // notes of that observation start with its summary.
  const std::string lib = e2e::tempLib({{"small", "x\n1\n0\n2\n"}});
  const e2e::Result r = e2e::runJson("model data=d.small;\n endogenous y;\n y = log(x) + 1;\n"
                                     " solve y / details;\nrun;\n",
                                     "", "--lib d=" + lib);
  EXPECT_NE(r.status, 0) << r.out;
  bool second = false;
  for (const auto& o : objects(r.json, "ObsSummary"))
    for (const auto& f : o["facts"])
      if (f["label"] == "Observation" && f["raw"].is_number() && f["raw"].get<double>() == 2) second = true;
  EXPECT_TRUE(second) << r.out;
  EXPECT_NE(r.out.find("The model program had 1 execution errors at this observation."), std::string::npos) << r.out;
}

// W of every replicate of y1 = 0, y2 = 0 (each solution its drawn error),
// with DETAILS, and whether the OUT= data set has the column at all.
struct Mixing {
  e2e::Result r;
  bool hasW = false;
  double base = 0;         // W of replicate 0
  std::vector<double> w;   // W of replicates 1, 2, ...
};

Mixing mixing(const std::string& options) {
  const std::string lib = e2e::tempLib({{"one", "obs,x\n1,0\n"}, {"scorr", "_NAME_,y1,y2\ny1,1,0.6\ny2,0.6,1\n"}});
  const std::string outLib = e2e::tempLib({});
  Mixing m;
  m.r = e2e::run("model data=d.one;\n   endogenous y1 y2;\n   y1 = 0;\n   y2 = 0;\n   solve y1 y2 / sdata=d.scorr " +
                     options + " out=o.sim;\nrun;\n",
                 "", "--lib d=" + lib + " --lib o=" + outLib);
  const e2e::Csv c = e2e::readCsv(outLib + "/SIM.csv");
  m.hasW = c.col("W") >= 0;
  if (!m.hasW) return m;
  for (size_t r = 0; r < c.rows.size(); ++r) {
    if (c.num(r, "_REP_") == 0) m.base = c.num(r, "W");
    else m.w.push_back(c.num(r, "W"));
  }
  return m;
}

TEST(SolveDetails, DetailsWritesTheMixingValueOfTheDrawnErrors) {
  std::ifstream in(kDataDir + "/solve_mixing_reference.txt");
  std::string tag;
  int n = 0, lo = 0, hi = 0;
  double q1 = 0, q2 = 0, q3 = 0, bound = 0;
  ASSERT_TRUE(in >> tag >> n >> q1 >> q2 >> q3 >> bound && tag == "T5");
  ASSERT_TRUE(in >> tag >> n >> lo >> hi && tag == "MIX");
  const std::string reps = "random=" + std::to_string(n) + " seed=11 details";

  // t(5): W is 5 over a chi-square(5) draw; its empirical quartiles sit
  // where the distribution puts them.
  const Mixing t = mixing(reps + " copula=(t(5))");
  ASSERT_EQ(t.r.status, 0) << t.r.out;
  ASSERT_TRUE(t.hasW) << t.r.out;
  ASSERT_EQ(t.w.size(), (size_t)n);
  EXPECT_TRUE(std::isnan(t.base)) << "nothing is drawn for the base solution";
  const double quartiles[] = {q1, q2, q3}, levels[] = {0.25, 0.5, 0.75};
  for (int k = 0; k < 3; ++k) {
    const double below = (double)std::count_if(t.w.begin(), t.w.end(), [&](double v) { return v <= quartiles[k]; });
    EXPECT_NEAR(below / n, levels[k], bound) << "quartile " << k + 1;
  }
  EXPECT_EQ(std::set<double>(t.w.begin(), t.w.end()).size(), (size_t)n) << "one draw per replicate";

  // A two-component normal mixture: W is one of the component variances.
  const Mixing mix = mixing(reps + " copula=(normalmix(2 0.7 0.3 1 6))");
  ASSERT_EQ(mix.r.status, 0) << mix.r.out;
  ASSERT_EQ(mix.w.size(), (size_t)n);
  const auto sixes = std::count(mix.w.begin(), mix.w.end(), 6.0);
  EXPECT_EQ(sixes + std::count(mix.w.begin(), mix.w.end(), 1.0), n);
  EXPECT_GE(sixes, lo);
  EXPECT_LE(sixes, hi);

  // The normal copula scales nothing: W is 1. Without DETAILS there is no W.
  const Mixing normal = mixing(reps);
  ASSERT_EQ(normal.r.status, 0) << normal.r.out;
  EXPECT_EQ(std::count(normal.w.begin(), normal.w.end(), 1.0), n);
  const Mixing plain = mixing("random=3 seed=11 copula=(t(5))");
  ASSERT_EQ(plain.r.status, 0) << plain.r.out;
  EXPECT_FALSE(plain.hasW);
}

}  // namespace
