// The per-observation solver of SOLVE through the command: Klein's model I
// with fixed parameters solved dynamically by NEWTON and SEIDEL against
// test/e2e/data/solve_reference.txt (values read from OUT=), the iteration
// counts of the simulation summary, FORECAST, one pass, start values, and
// observations that cannot be solved.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "test/e2e/csv_support.h"
#include "test/e2e/json_support.h"
#include "test/e2e/json_tables.h"
#include "test/e2e/run_support.h"
#include "test/e2e/solve_support.h"

namespace {

const std::string kKleinModel = e2e::kKleinSolveModel;

const char* const kKleinVars[] = {"consump", "invest", "privWage", "gnp", "corpProf", "capital"};

// A SOLVE run whose OUT= goes to a fresh directory: the command's result
// and the OUT= member.
struct SolveRun {
  e2e::Result r;
  e2e::Csv out;
};

SolveRun solveWith(const std::string& dataLib, const std::string& program) {
  const std::string outLib = e2e::tempLib({});
  SolveRun s;
  s.r = e2e::runJson(program, "", "--lib d=" + dataLib + " --lib o=" + outLib);
  s.out = e2e::readCsv(outLib + "/SIM.csv");
  return s;
}

SolveRun klein(const std::string& options) {
  return solveWith(std::string(TVX_SOURCE_DIR) + "/test/e2e/data",
                   "model data=d.kleinsim;\n" + kKleinModel +
                       "   solve consump invest privWage gnp corpProf capital / " + options + " out=o.sim;\nrun;\n");
}

// case -> (year, variable) -> value.
std::map<std::pair<int, std::string>, double> reference(const std::string& kase) {
  std::map<std::pair<int, std::string>, double> out;
  std::ifstream in(std::string(TVX_SOURCE_DIR) + "/test/e2e/data/solve_reference.txt");
  std::string line;
  while (std::getline(in, line)) {
    std::stringstream ss(line);
    std::string c, year, var, value;
    if (!(ss >> c >> year >> var >> value) || c != kase || !std::isdigit((unsigned char)year[0])) continue;
    out[{std::stoi(year), var}] = std::stod(value);
  }
  return out;
}

// The row of a year in OUT= (the PREDICT rows), -1 none.
int rowOf(const e2e::Csv& c, int year) {
  for (size_t r = 0; r < c.rows.size(); ++r)
    if (c.num(r, "year") == year && c.text(r, "_TYPE_").rfind("PREDICT", 0) == 0) return (int)r;
  return -1;
}

std::string upper(std::string s) {
  for (char& ch : s) ch = (char)std::toupper((unsigned char)ch);
  return s;
}

void expectReference(const SolveRun& s, const std::string& kase) {
  const auto ref = reference(kase);
  ASSERT_EQ(ref.size(), 21u * 6u) << kase;
  for (const auto& [key, want] : ref) {
    const int r = rowOf(s.out, key.first);
    ASSERT_GE(r, 0) << kase << " " << key.first;
    const double got = s.out.num((size_t)r, upper(key.second));
    EXPECT_NEAR(got, want, 1e-8 * std::fabs(want) + 1e-12) << kase << " " << key.first << " " << key.second;
  }
}

double fact(const e2e::Result& r, const std::string& label) {
  const auto f = e2e::facts(r.json, "SimulationSummary");
  const auto it = f.find(label);
  return it == f.end() || !it->second.is_number() ? NAN : it->second.get<double>();
}

TEST(SolveObsE2E, KleinDynamicByNewtonMatchesTheReferenceInOneIterationPerObservation) {
  const SolveRun s = klein("dynamic newton");
  ASSERT_EQ(s.r.status, 0) << s.r.out;
  expectReference(s, "DYNAMIC");
  // The spot values named for this model.
  const int r1921 = rowOf(s.out, 1921), r1930 = rowOf(s.out, 1930), r1941 = rowOf(s.out, 1941);
  EXPECT_NEAR(s.out.num((size_t)r1921, "GNP"), 51.1999211609, 1e-8 * 51.2);
  EXPECT_NEAR(s.out.num((size_t)r1930, "INVEST"), -0.115700306857, 1e-8);
  EXPECT_NEAR(s.out.num((size_t)r1941, "CAPITAL"), 206.592558425, 1e-8 * 206.6);
  // A linear model: one Newton step at every observation.
  EXPECT_EQ(fact(s.r, "Maximum Iterations"), 1);
  EXPECT_EQ(fact(s.r, "Total Iterations"), 21);
  EXPECT_EQ(s.r.out.find("WARNING"), std::string::npos) << s.r.out;
}

TEST(SolveObsE2E, KleinDynamicBySeidelMatchesTheReference) {
  const SolveRun s = klein("dynamic seidel converge=1e-12 maxiter=500");
  ASSERT_EQ(s.r.status, 0) << s.r.out;
  expectReference(s, "DYNSEIDEL");
  // Seidel needs several sweeps per observation.
  EXPECT_GT(fact(s.r, "Total Iterations"), 21 * 3);
}

TEST(SolveObsE2E, ForecastWithEveryVariableObservedKeepsTheDataInOneIteration) {
  const SolveRun s = klein("forecast newton");
  ASSERT_EQ(s.r.status, 0) << s.r.out;
  const auto data = e2e::readCsv(std::string(TVX_SOURCE_DIR) + "/test/e2e/data/kleinsim.csv");
  int compared = 0;
  for (size_t d = 0; d < data.rows.size(); ++d) {
    const int year = (int)data.num(d, "year");
    const int r = rowOf(s.out, year);
    if (r < 0) continue;
    for (const char* v : kKleinVars) {
      EXPECT_DOUBLE_EQ(s.out.num((size_t)r, upper(v)), data.num(d, v)) << year << " " << v;
      ++compared;
    }
  }
  EXPECT_EQ(compared, 21 * 6);
  EXPECT_EQ(fact(s.r, "Total Iterations"), 21);
  EXPECT_EQ(fact(s.r, "Maximum Iterations"), 1);
}

// A small recursive system over x: one pass solves it in order.
const char* const kSmallData = "x\n0.5\n2\n0.25\n";

TEST(SolveObsE2E, OnePassSolvesInZeroIterations) {
  // Each equation once, at the data values of the other variables: z from
  // y's data (7 at the second observation), not from y's prediction; z
  // stays missing where y has no data value (the third observation).
  const std::string lib = e2e::tempLib({{"small", "x,y\n0.5,9\n2,7\n0.25,.\n"}});
  const SolveRun s = solveWith(lib, "model data=d.small;\n endogenous y z;\n y = 2 * x;\n z = y + 1;\n"
                                    " solve y z / onepass out=o.sim;\nrun;\n");
  ASSERT_EQ(s.r.status, 0) << s.r.out;
  ASSERT_EQ(s.out.rows.size(), 3u);
  EXPECT_DOUBLE_EQ(s.out.num(1, "Y"), 4.0);
  EXPECT_DOUBLE_EQ(s.out.num(1, "Z"), 8.0);
  EXPECT_DOUBLE_EQ(s.out.num(2, "Y"), 0.5);
  EXPECT_TRUE(std::isnan(s.out.num(2, "Z")));
  const double total = fact(s.r, "Total Iterations");
  EXPECT_TRUE(std::isnan(total) || total == 0) << total;
  const double most = fact(s.r, "Maximum Iterations");
  EXPECT_TRUE(std::isnan(most) || most == 0) << most;
}

TEST(SolveObsE2E, AStartValueNoRuleSuppliesIs00001) {
  // Every multiple of 0.0001 solves y = round(y * 10000) / 10000, so the
  // solve converges at its start, which for a variable without data,
  // initial value or previous solution is 0.0001.
  const std::string lib = e2e::tempLib({{"small", kSmallData}});
  const SolveRun s = solveWith(lib, "model data=d.small;\n endogenous y;\n eq.y = y - round(y * 10000) / 10000;\n"
                                    " solve y / out=o.sim;\nrun;\n");
  ASSERT_EQ(s.r.status, 0) << s.r.out;
  ASSERT_EQ(s.out.rows.size(), 3u);
  EXPECT_DOUBLE_EQ(s.out.num(0, "Y"), 0.0001);
}

TEST(SolveObsE2E, AnObservationThatDoesNotConvergeIsReportedAndTheRestGoesOn) {
  // y1 = x y2 + 1, y2 = x y1 + 1 under Jacobi converge to 1 / (1 - x)
  // where |x| < 1 and diverge at x = 2.
  const std::string lib = e2e::tempLib({{"small", kSmallData}});
  const SolveRun s = solveWith(lib, "model data=d.small;\n endogenous y1 y2;\n y1 = x * y2 + 1;\n y2 = x * y1 + 1;\n"
                                    " solve y1 y2 / jacobi maxiter=30 out=o.sim;\nrun;\n");
  EXPECT_EQ(s.r.status, 1) << s.r.out;
  const auto warnings = e2e::lines(s.r.out, "WARNING:");
  ASSERT_FALSE(warnings.empty()) << s.r.out;
  EXPECT_NE(warnings[0].find("did not converge at observation 2 after 30 iterations of method JACOBI"), std::string::npos)
      << warnings[0];
  ASSERT_EQ(s.out.rows.size(), 3u);
  EXPECT_NEAR(s.out.num(0, "Y1"), 2.0, 1e-7);
  EXPECT_TRUE(std::isnan(s.out.num(1, "Y1")));
  EXPECT_NEAR(s.out.num(2, "Y2"), 1 / 0.75, 1e-7);
}

TEST(SolveObsE2E, ASingularJacobianIsReported) {
  const std::string lib = e2e::tempLib({{"small", kSmallData}});
  const SolveRun s = solveWith(lib, "model data=d.small;\n endogenous y1 y2;\n y1 = y2 + x;\n y2 = y1 - x;\n"
                                    " solve y1 y2 / newton out=o.sim;\nrun;\n");
  EXPECT_EQ(s.r.status, 1) << s.r.out;
  EXPECT_NE(s.r.out.find("WARNING: The Jacobian matrix of the system is singular at observation 1, iteration 1."),
            std::string::npos)
      << s.r.out;
  EXPECT_NE(s.r.out.find("singular at the start of the first observation"), std::string::npos) << s.r.out;
  EXPECT_NE(s.r.out.find("singular at observation 2, iteration 1"), std::string::npos) << s.r.out;
  for (size_t r = 0; r < s.out.rows.size(); ++r) EXPECT_TRUE(std::isnan(s.out.num(r, "Y1"))) << r;
}

}  // namespace

namespace {

// A failure of a model with more variables than the notes' limit gives
// the program's first values and the count, not its whole state (a
// singular Jacobian of a 5,000-variable model once wrote every value,
// 133 KB of log). The chain y_i = y_(i+1), y_n = y_1 + x is singular
// wherever x is not 0: the second observation fails.
TEST(SolveObsE2E, AFailureOfALargeModelShowsItsFirstValuesAndTheCount) {
  const int n = 400;
  std::string vars, eqs;
  for (int i = 1; i <= n; ++i) {
    vars += " y" + std::to_string(i);
    eqs += "   y" + std::to_string(i) + " = " + (i < n ? "y" + std::to_string(i + 1) + " + 0*x" : std::string("y1 + x")) + ";\n";
  }
  const std::string lib = e2e::tempLib({{"two", "x\n0\n1\n"}});
  const e2e::Result r =
      e2e::run("model data=d.two;\n   endogenous" + vars + ";\n" + eqs + "   solve" + vars + ";\nrun;\n", "", "--lib d=" + lib, 60);
  EXPECT_EQ(r.status, 1) << r.out.substr(0, 3000);
  EXPECT_EQ(e2e::countOf(r.out, "WARNING: The Jacobian matrix of the system is singular at observation 2, iteration 1."), 1)
      << r.out.substr(0, 3000);
  EXPECT_EQ(r.out.find("Program execution state"), std::string::npos) << r.out.substr(0, 3000);
  EXPECT_EQ(e2e::countOf(r.out, "The program has 401 variables: its state is not printed."), 1) << r.out.substr(0, 3000);
  EXPECT_EQ(e2e::countOf(r.out, "NOTE: The program's first 10 of 401 variables at the failure: X=1 Y1=0.0001 Y2=0.0001 "
                                "Y3=0.0001 Y4=0.0001 Y5=0.0001 Y6=0.0001 Y7=0.0001 Y8=0.0001 Y9=0.0001."),
            1)
      << r.out.substr(0, 3000);
}

}  // namespace
