// SOLVE through the command when equations reach the solve variables only
// through intermediate program variables (computed by the program, not
// solved for): the search for a general-form equation finds it, the
// dependency analysis sees the variables it reaches, and the simultaneous
// part of the system counts them (test/e2e/data/
// make_solve_intermediate_reference.py).
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "test/e2e/csv_support.h"
#include "test/e2e/json_support.h"
#include "test/e2e/json_tables.h"
#include "test/e2e/run_support.h"

namespace {

// Reference lines "TAG v1 v2 ..." of the given tag.
std::vector<std::vector<double>> reference(const std::string& tag) {
  std::ifstream in(std::string(TVX_SOURCE_DIR) + "/test/e2e/data/solve_intermediate_reference.txt");
  std::vector<std::vector<double>> out;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string t;
    if (!(f >> t) || t != tag) continue;
    std::vector<double> v;
    for (double d; f >> d;) v.push_back(d);
    out.push_back(v);
  }
  return out;
}

const char* kData = "x,y1,a\n1,1,1\n2,2,2\n4,2,3\n";

// Solves y1 and a with `program` and compares every row with the
// reference lines of `tag` (x y1 a).
void solvesAsReference(const std::string& program, const std::string& tag) {
  const auto ref = reference(tag);
  ASSERT_EQ(ref.size(), 3u) << tag;
  std::map<double, std::vector<double>> byX;
  for (const auto& r : ref) byX[r[0]] = r;
  const std::string lib = e2e::tempLib({{"gs", kData}});
  const std::string outLib = e2e::tempLib({});
  const e2e::Result r =
      e2e::run("model data=d.gs;\n" + program + " solve y1 a / out=o.sim;\nrun;\n", "", "--lib d=" + lib + " --lib o=" + outLib);
  ASSERT_EQ(r.status, 0) << program << r.out;
  EXPECT_EQ(r.out.find("ERROR"), std::string::npos) << r.out;
  const e2e::Csv c = e2e::readCsv(outLib + "/SIM.csv");
  ASSERT_EQ(c.rows.size(), 3u) << program << r.out;
  for (size_t k = 0; k < c.rows.size(); ++k) {
    const auto& want = byX.at(c.num(k, "X"));
    EXPECT_NEAR(c.num(k, "Y1"), want[1], 1e-9) << program << " row " << k;
    EXPECT_NEAR(c.num(k, "A"), want[2], 1e-9) << program << " row " << k;
  }
}

TEST(SolveIntermediate, AGeneralFormEquationReachingTheSolveVariablesThroughAnIntermediate) {
  // eq.z reads only t, which the program computes from a and y1: before,
  // the search found no equation for a ("1 equations for 2 solve
  // variables"). Every order of the statements that computes t first.
  const std::string t = " t = a + y1;\n", eq = " eq.z = t - 3*x;\n", own = " y1 = 1 + 0.5*a;\n";
  for (const std::string& program : {t + eq + own, own + t + eq, t + own + eq})
    solvesAsReference(program, "GENERAL");
}

TEST(SolveIntermediate, TheSolveVariablesOwnEquationReadsAGeneralFormEquation) {
  // y1's own equation reads eq.z, which reaches y1 and a through t: the
  // equation is found, and the dependency analysis no longer reports that
  // it uses none of the variables solved for.
  solvesAsReference(" t = a*a - y1;\n eq.z = t - x;\n y1 = 1 + 0.5*a + 0.25*eq.z;\n", "OWNREADS");
}

TEST(SolveIntermediate, AnIntermediateVariableMakesTheSystemSimultaneous) {
  const auto block = reference("KEYNESBLOCK");
  const auto ref = reference("KEYNES");
  ASSERT_EQ(block.size(), 1u);
  ASSERT_EQ(ref.size(), 3u);
  const std::string lib = e2e::tempLib({{"ks", "i,tax\n1,1\n2,1\n5,3\n"}});
  const std::string outLib = e2e::tempLib({});
  const e2e::Result r = e2e::runJson(
      "model data=d.ks;\n endogenous c y;\n yd = y - tax;\n c = 1 + 0.5*yd;\n y = c + i;\n solve c y / out=o.sim;\nrun;\n",
      "", "--lib d=" + lib + " --lib o=" + outLib);
  ASSERT_EQ(r.status, 0) << r.out;
  const auto sum = e2e::facts(r.json, "SimulationSummary");
  const auto it = sum.find("Simultaneous Variables");
  ASSERT_NE(it, sum.end()) << "c depends on y through yd";
  EXPECT_EQ(it->second.get<double>(), block[0][0]);
  const e2e::Csv c = e2e::readCsv(outLib + "/SIM.csv");
  ASSERT_EQ(c.rows.size(), 3u);
  for (size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(c.num(k, "I"), ref[k][0]);
    EXPECT_NEAR(c.num(k, "C"), ref[k][2], 1e-9) << "row " << k;
    EXPECT_NEAR(c.num(k, "Y"), ref[k][3], 1e-9) << "row " << k;
  }
}

}  // namespace
