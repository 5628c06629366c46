// The outside inputs of the bounded SOLVE methods through the command:
// seeded random BOUNDS statements (chains of solve variables, data
// variables, program variables and constants, extreme and tiny values,
// every comparison, strict and not) and RESTRICT statements (linear and
// nonlinear, with and without solve variables, contradicting the bounds),
// MINNORM= scales, and both methods. Whatever the input, every run ends
// within its time limit, and its exit status says what its log says: an
// ERROR never exits 0 or 1, a WARNING never exits 0, and a clean run has a
// finite solution and finite VIOL rows at every observation.
//
// TVX_BOUNDED_FUZZ=seed,count runs a longer search by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "test/e2e/csv_support.h"
#include "test/e2e/run_support.h"

namespace {

constexpr int kLimitSeconds = 60;

const char* const kData = "obs,x,y1,y2\n1,0,.,.\n2,1,.,.\n3,2,.,.\n";

template <class T>
const T& pick(std::mt19937& g, const std::vector<T>& v) {
  return v[std::uniform_int_distribution<size_t>(0, v.size() - 1)(g)];
}

std::string bounds(std::mt19937& g) {
  static const std::vector<std::string> operands = {"y1", "y2", "x", "cap", "0", "3", "-2", "1e300", "-1e300",
                                                    "1e-320", "0.5", "y1 y2", "-0", "12345678901"};
  static const std::vector<std::string> ops = {"<", "<=", ">", ">="};
  std::string s = "bounds ";
  const int items = std::uniform_int_distribution<int>(1, 3)(g);
  for (int i = 0; i < items; ++i) {
    if (i) s += ", ";
    const int chain = std::uniform_int_distribution<int>(2, 3)(g);
    for (int k = 0; k < chain; ++k) {
      if (k) s += " " + pick(g, ops) + " ";
      s += pick(g, operands);
    }
  }
  return s + ";";
}

std::string restricts(std::mt19937& g) {
  static const std::vector<std::string> exprs = {
      "y1 >= 4", "y2 >= 1.2", "y1 - y2 <= 1", "y1 * y2 = 2", "exp(y1) >= 10", "y1 / y2 >= 0.5", "x >= -1",
      "y1 >= 3.5 - x", "y2 * y2 <= 0.25", "y1 = y2", "log(y2) >= 0"};
  std::string s = "restrict ";
  const int items = std::uniform_int_distribution<int>(1, 3)(g);
  for (int i = 0; i < items; ++i) s += (i ? ", " : "") + pick(g, exprs);
  return s + ";";
}

struct Outcome {
  int status;
  std::string log;
  e2e::Csv out;
};

Outcome runOne(const std::string& statements, const std::string& options) {
  const std::string lib = e2e::tempLib({{"bnd", kData}});
  const std::string out = e2e::tempLib({});
  const std::string program = "model data=d.bnd;\n  endogenous y1 y2;\n  exogenous x;\n  y1 = 2 + 0.5*y2 + x;\n"
                              "  y2 = 1 + 0.3*y1 - x;\n  cap = 3;\n  " + statements + "\n  solve y1 y2 / " + options +
                              " out=o.sim outpredict outviolations outobjvals;\nrun;\n";
  const e2e::Result r = e2e::run(program, "", "--lib d=" + lib + " --lib o=" + out, kLimitSeconds);
  return {r.status, r.out, e2e::readCsv(out + "/SIM.csv")};
}

void check(const Outcome& o, const std::string& what) {
  SCOPED_TRACE(what);
  ASSERT_NE(o.status, 137) << "killed after " << kLimitSeconds << " s";
  ASSERT_TRUE(o.status == 0 || o.status == 1 || o.status == 2) << o.status << "\n" << o.log;
  const bool error = o.log.find("ERROR") != std::string::npos;
  const bool warning = o.log.find("WARNING") != std::string::npos;
  if (error) {
    EXPECT_EQ(o.status, 2) << o.log;
  }
  if (warning) {
    EXPECT_NE(o.status, 0) << o.log;
  }
  if (o.status != 0) return;
  int pred = 0, viol = 0;
  for (size_t r = 0; r < o.out.rows.size(); ++r) {
    const std::string type = o.out.text(r, "_TYPE_");
    pred += type == "PREDICT";
    viol += type == "VIOL";
    for (const char* v : {"Y1", "Y2"}) EXPECT_TRUE(std::isfinite(o.out.num(r, v))) << type << " row " << r << "\n" << o.log;
  }
  EXPECT_EQ(pred, 3) << o.log;
  EXPECT_EQ(viol, 3) << o.log;
}

void search(unsigned seed, int count) {
  std::mt19937 g(seed);
  static const std::vector<std::string> methods = {"optimize", "activeset"};
  static const std::vector<std::string> norms = {"", "", "minnorm=sigmoid(0)", "minnorm=sigmoid(-1)",
                                                 "minnorm=sigmoid(1e308)", "minnorm=sigmoid(0.001)",
                                                 "minnorm=identity", "maxiter=1", "converge=1e-15"};
  for (int i = 0; i < count; ++i) {
    std::string statements;
    const int kind = std::uniform_int_distribution<int>(0, 2)(g);
    if (kind != 1) statements += bounds(g) + "\n  ";
    if (kind != 0) statements += restricts(g);
    const std::string options = pick(g, methods) + " " + pick(g, norms);
    check(runOne(statements, options), "seed " + std::to_string(seed) + " case " + std::to_string(i) + ": " +
                                           statements + " / " + options);
  }
}

}  // namespace

TEST(SolveBoundedFuzz, RandomBoundsAndRestrictionsEndWithAnHonestStatus) {
  if (const char* e = std::getenv("TVX_BOUNDED_FUZZ")) {
    unsigned seed = 0;
    int count = 0;
    if (std::sscanf(e, "%u,%d", &seed, &count) == 2) {
      search(seed, count);
      return;
    }
  }
  search(20261215u, 30);
}
