// Differences of a model variable (DIF, ZDIF, DIFn) in SOLVE and FIML
// through the command: a difference moves one for one with the variable's
// current value, so Newton solves a linear equation in one iteration, and
// FIML's likelihood takes the Jacobian term log|1 - b| of y = a + b*dif(y)
// + c*x. References: the dynamic solutions by scipy.optimize.brentq and the
// exact likelihood maximised by scipy.optimize.minimize
// (data/make_difmodel_reference.py, which also makes difmodel.csv).
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>

#include "test/e2e/csv_support.h"
#include "test/e2e/json_tables.h"
#include "test/e2e/run_support.h"

namespace {

const std::string kData = std::string(TVX_SOURCE_DIR) + "/test/e2e/data";

struct Reference {
  std::map<std::string, std::map<int, double>> solve;   // case -> t -> y
  std::map<std::string, double> fiml, ols;              // parameter -> estimate
};

Reference reference() {
  Reference r;
  std::istringstream in(e2e::readFile(kData + "/difmodel_reference.txt"));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream l(line);
    std::string kind, name;
    l >> kind >> name;
    if (kind == "solve") {
      int t;
      double y;
      l >> t >> y;
      r.solve[name][t] = y;
    } else {
      double v;
      l >> v;
      (kind == "fiml" ? r.fiml : r.ols)[name] = v;
    }
  }
  return r;
}

struct DifRun {
  e2e::Result r;
  e2e::Csv out;
};

DifRun run(const std::string& program, bool json = false) {
  const std::filesystem::path work = std::filesystem::temp_directory_path() / ("tvx_dif_" + std::to_string(::getpid()));
  std::filesystem::remove_all(work);
  std::filesystem::create_directories(work);
  const std::string args = "--lib s=" + kData + " --work " + work.string();
  DifRun x;
  x.r = json ? e2e::runJson(program, "", args, 120) : e2e::run(program, "", args, 120);
  if (std::filesystem::exists(work / "O.csv")) x.out = e2e::readCsv(work / "O.csv");
  std::filesystem::remove_all(work);
  return x;
}

// The Newton matrix of a linear equation in a difference of the solve
// variable is exact: one iteration at each observation, and the solution
// of the equation at each row from the solution before it. The same
// equation with the difference written out solves alike.
TEST(SolveDifference, NewtonSolvesDifferencesOfTheSolveVariable) {
  const Reference ref = reference();
  struct Case {
    const char* key;
    const char* range;
    const char* equation;
    const char* method;
  };
  const Case cases[] = {
      {"dif", "3", "y = 0.5 + 1.5*dif(y) + x;", "newton"},
      {"dif", "3", "y = 0.5 + 1.5*(y - lag(y)) + x;", "newton"},
      {"dif2", "3", "y = 0.5 + 0.3*dif2(y) + x;", "newton"},
      // A difference of a lag reads two rows back: rows 1 and 2 are read
      // for the lags of row 3.
      {"diflag", "3", "y = 1 + 0.5*dif(lag(y)) + 0.6*dif(y) + x;", "newton"},
      {"diflag", "3", "y = 1 + 0.5*lag(dif(y)) + 0.6*dif(y) + x;", "newton"},
      // ZDIF from the first row: 0 there (y = 0.5 + x, its derivative 0).
      {"zdif", "1", "y = 0.5 + 1.5*zdif(y) + x;", "newton"},
      // After the rows read for the lags ZDIF is DIF, also for JACOBI's
      // scalar Newton step on an implicit equation (the rows read for the
      // lags run without derivatives).
      {"dif", "3", "endogenous y;\n   eq.y = y - (0.5 + 1.5*zdif(y) + x);", "jacobi"},
      {"dif", "3", "endogenous y;\n   eq.y = y - (0.5 + 1.5*zdif(y) + x);", "newton"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.equation) + " " + c.method);
    const DifRun x = run(std::string("model data=s.difmodel;\n   range t = ") + c.range + " to 12;\n   " + c.equation +
                      "\n   solve y / dynamic converge=1e-12 " + c.method + " out=work.o;\nrun;\nquit;\n");
    ASSERT_EQ(x.r.status, 0) << x.r.out;
    // The summary's "Maximum Iterations" fact: one iteration at every row.
    const size_t at = x.r.out.find("Maximum Iterations");
    ASSERT_NE(at, std::string::npos) << x.r.out;
    std::istringstream fact(x.r.out.substr(at + 18, x.r.out.find('\n', at) - at - 18));
    int most = -1;
    fact >> most;
    EXPECT_EQ(most, 1) << x.r.out;
    const auto& want = ref.solve.at(c.key);
    ASSERT_EQ(x.out.rows.size(), want.size()) << x.r.out;
    for (size_t i = 0; i < x.out.rows.size(); ++i) {
      const int t = (int)x.out.num(i, "t");
      EXPECT_NEAR(x.out.num(i, "Y"), want.at(t), 1e-12 * std::max(1.0, std::fabs(want.at(t)))) << "t " << t;
    }
  }
}

// FIML of y = a + b*dif(y) + c*x: the exact likelihood with its Jacobian
// term, not the least-squares estimates; the model written with (y -
// lag(y)) gives the same.
TEST(SolveDifference, FimlTakesTheJacobianOfADifference) {
  const Reference ref = reference();
  for (const char* equation : {"y = a + b*dif(y) + c*x;", "y = a + b*(y - lag(y)) + c*x;"}) {
    SCOPED_TRACE(equation);
    const DifRun x = run(std::string("model data=s.difmodel;\n   parms a 1 b 0 c 1;\n   ") + equation +
                          "\n   fit y / fiml converge=1e-10;\nrun;\nquit;\n",
                      true);
    ASSERT_EQ(x.r.status, 0) << x.r.out;
    const auto est = e2e::estimates(x.r.json, "FIML");
    ASSERT_EQ(est.size(), 3u) << x.r.out;
    for (const char* p : {"a", "b", "c"}) {
      std::string up(p);
      up[0] = (char)std::toupper((unsigned char)up[0]);
      EXPECT_NEAR(est.at(up).est, ref.fiml.at(p), 1e-6) << p;
      // The least-squares estimates are far from it: the test tells them apart.
      EXPECT_GT(std::fabs(ref.fiml.at(p) - ref.ols.at(p)), 1e-2) << p;
    }
  }
}

}  // namespace
