// Bounded solutions of SOLVE through the command: OPTIMIZE (interior
// point) and ACTIVESET (active set) with BOUNDS and RESTRICT on the solve
// variables, the VIOL rows and _OBJVAL_ of OUT=, the smoothed objective,
// the solver's log under ITPRINT, infeasible observations, the weights of
// replicates with SDATA=, and the statements SOLVE refuses. Reference
// numbers: data/bounded_reference.txt (data/make_bounded_reference.py).
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "test/e2e/csv_support.h"
#include "test/e2e/run_support.h"

namespace {

const char* kData = "obs,x,y1,y2\n1,0,.,.\n2,1,.,.\n3,2,.,.\n";

struct Solved {
  e2e::Result r;
  e2e::Csv out;
};

// The two-equation model with `statements` before SOLVE and `options`
// after its slash.
Solved solveModel(const std::string& statements, const std::string& options,
                  std::vector<std::pair<std::string, std::string>> members = {}) {
  members.push_back({"bnd", kData});
  const std::string lib = e2e::tempLib(members);
  const std::string out = e2e::tempLib({});
  const std::string program = "model data=d.bnd;\n  endogenous y1 y2;\n  exogenous x;\n  y1 = 2 + 0.5*y2 + x;\n"
                              "  y2 = 1 + 0.3*y1 - x;\n  " + statements + "\n  solve y1 y2 / " + options +
                              " out=o.sim outpredict outviolations outobjvals;\nrun;\n";
  Solved s;
  s.r = e2e::run(program, "", "--lib d=" + lib + " --lib o=" + out);
  s.out = e2e::readCsv(out + "/SIM.csv");
  return s;
}

// The rows of one _TYPE_, in order.
std::vector<size_t> rowsOf(const e2e::Csv& c, const std::string& type) {
  std::vector<size_t> v;
  for (size_t r = 0; r < c.rows.size(); ++r)
    if (c.text(r, "_TYPE_") == type) v.push_back(r);
  return v;
}

struct Ref {
  double y1, y2, v1, v2, obj;
};
// case -> the three observations x = 0, 1, 2.
std::map<int, std::vector<Ref>> reference() {
  std::ifstream in(std::string(TVX_SOURCE_DIR) + "/test/e2e/data/bounded_reference.txt");
  std::map<int, std::vector<Ref>> m;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream s(line);
    int c;
    double x;
    Ref r{};
    s >> c >> x >> r.y1 >> r.y2 >> r.v1 >> r.v2 >> r.obj;
    m[c].push_back(r);
  }
  return m;
}

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

// The solution, the residuals left and the objective at each observation,
// by both methods, with the bound alone, with a linear and a nonlinear
// restriction, and with the sigmoid smoothing.
TEST(SolveBounded, SolutionsViolationsAndObjectiveMatchTheReference) {
  const auto ref = reference();
  ASSERT_EQ(ref.size(), 4u);
  struct Case {
    int refCase;
    const char* statements;
    const char* extra;
    double tol;
  } cases[] = {
      {0, "bounds y1 <= 3;", "", 1e-7},
      {1, "bounds y1 <= 3;\n  restrict y2 >= 1.2;", "", 1e-7},
      // The same bound written the other way round.
      {0, "bounds 3 >= y1;", "", 1e-7},
      // Comma-separated items: each bounds what it names, the groups
      // never run across a comma (the bounds of y2 hold no solution
      // here; y2 >= 1.2 as a bound is the restriction of case 1).
      {0, "bounds -10 <= y1 <= 3, -10 <= y2 <= 100;", "", 1e-7},
      {1, "bounds y1 <= 3, y2 >= 1.2;", "", 1e-7},
      // The reference of the smoothed objective is itself accurate to
      // about 1e-8 only.
      {2, "bounds y1 <= 3;", "minnorm=sigmoid(2)", 1e-6},
      // A nonlinear equality restriction (its second derivatives enter the
      // Hessian of the Lagrangian).
      {3, "bounds y1 <= 3;\n  restrict y1 * y2 = 2;", "", 1e-7},
  };
  for (const char* method : {"optimize", "activeset"})
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(method) + " " + c.statements + " " + c.extra);
      const Solved s = solveModel(c.statements, std::string(method) + " " + c.extra);
      ASSERT_EQ(s.r.status, 0) << s.r.out;
      const auto pred = rowsOf(s.out, "PREDICT"), viol = rowsOf(s.out, "VIOL");
      ASSERT_EQ(pred.size(), 3u) << s.r.out;
      ASSERT_EQ(viol.size(), 3u);
      const auto& want = ref.at(c.refCase);
      for (size_t k = 0; k < 3; ++k) {
        EXPECT_NEAR(s.out.num(pred[k], "Y1"), want[k].y1, c.tol) << "x = " << k;
        EXPECT_NEAR(s.out.num(pred[k], "Y2"), want[k].y2, c.tol) << "x = " << k;
        // The bound holds exactly, not to a tolerance.
        EXPECT_LE(s.out.num(pred[k], "Y1"), 3.0);
        EXPECT_NEAR(s.out.num(viol[k], "Y1"), want[k].v1, c.tol) << "x = " << k;
        EXPECT_NEAR(s.out.num(viol[k], "Y2"), want[k].v2, c.tol) << "x = " << k;
        EXPECT_NEAR(s.out.num(pred[k], "_OBJVAL_"), want[k].obj, c.tol) << "x = " << k;
        EXPECT_EQ(s.out.num(viol[k], "_OBJVAL_"), s.out.num(pred[k], "_OBJVAL_"));
      }
    }
}

// Strict bounds keep a margin on the feasible side whatever the sign of
// the value, in both written orders.
TEST(SolveBounded, StrictBoundsStayStrictForNegativeValues) {
  struct Case {
    const char* equation;   // the unconstrained solution is beyond the bound
    const char* bound;
    bool upper;
    double value;
  } cases[] = {
      {"y = x - 5;", "bounds -1 < y;", false, -1},
      {"y = x - 5;", "bounds y > -1;", false, -1},
      {"y = x + 5;", "bounds y < -2;", true, -2},
      {"y = x + 5;", "bounds -2 > y;", true, -2},
      {"y = x + 5;", "bounds y < 0;", true, 0},
      {"y = x - 5;", "bounds y >= -1;", false, -1},   // not strict: the value itself
  };
  for (const char* method : {"optimize", "activeset"})
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(method) + ": " + c.equation + " " + c.bound);
      const std::string lib = e2e::tempLib({{"d", "x\n0\n1\n"}});
      const std::string out = e2e::tempLib({});
      const std::string program = std::string("model data=d.d;\n  endogenous y;\n  exogenous x;\n  ") + c.equation +
                                  "\n  " + c.bound + "\n  solve y / " + method + " out=o.s;\nrun;\n";
      const e2e::Result r = e2e::run(program, "", "--lib d=" + lib + " --lib o=" + out);
      ASSERT_EQ(r.status, 0) << r.out;
      const e2e::Csv csv = e2e::readCsv(out + "/S.csv");
      ASSERT_EQ(csv.rows.size(), 2u);
      const bool strict = std::string(c.bound).find('=') == std::string::npos;
      for (size_t k = 0; k < 2; ++k) {
        const double y = csv.num(k, "Y");
        if (!strict) {
          EXPECT_GE(y, c.value);
        } else if (c.upper) {
          EXPECT_LT(y, c.value);
        } else {
          EXPECT_GT(y, c.value);
        }
        EXPECT_NEAR(y, c.value, 1e-6);
      }
    }
}

// Bounds that contradict a restriction: each observation is reported with
// the solver's reason, its OUT= row shows the failure, the remaining
// observations are still tried, and the exit status says so.
TEST(SolveBounded, InfeasibleObservationsAreReportedAndTheRunGoesOn) {
  for (const char* method : {"optimize", "activeset"}) {
    SCOPED_TRACE(method);
    const Solved s = solveModel("bounds y1 <= 3;\n  restrict y1 >= 4;", method);
    EXPECT_EQ(s.r.status, 1) << s.r.out;
    for (int obs = 1; obs <= 3; ++obs)
      EXPECT_NE(s.r.out.find("found no solution at observation " + std::to_string(obs) +
                             ": the bounds and restrictions are infeasible"),
                std::string::npos)
          << s.r.out;
    const auto pred = rowsOf(s.out, "PREDICT"), viol = rowsOf(s.out, "VIOL");
    ASSERT_EQ(pred.size(), 3u);
    ASSERT_EQ(viol.size(), 3u);
    for (size_t k = 0; k < 3; ++k) {
      EXPECT_EQ(s.out.num(pred[k], "_ERRORS_"), -1);
      EXPECT_TRUE(std::isnan(s.out.num(pred[k], "Y1")));
      EXPECT_TRUE(std::isnan(s.out.num(viol[k], "Y1")));
      EXPECT_TRUE(std::isnan(s.out.num(pred[k], "_OBJVAL_")));
    }
  }
}

// Only the observations that cannot be solved fail: y1 >= 3.5 - x with
// y1 <= 3 has no point at x = 0 but is met at x = 1 and 2, where the
// solutions follow the reference.
TEST(SolveBounded, OneInfeasibleObservationLeavesTheOthersSolved) {
  const auto ref = reference();
  for (const char* method : {"optimize", "activeset"}) {
    SCOPED_TRACE(method);
    const Solved s = solveModel("bounds y1 <= 3;\n  restrict y1 >= 3.5 - x;", method);
    EXPECT_EQ(s.r.status, 1) << s.r.out;
    EXPECT_EQ(count(s.r.out, "found no solution at observation"), 1) << s.r.out;
    EXPECT_NE(s.r.out.find("found no solution at observation 1:"), std::string::npos) << s.r.out;
    const auto pred = rowsOf(s.out, "PREDICT");
    ASSERT_EQ(pred.size(), 3u);
    EXPECT_EQ(s.out.num(pred[0], "_ERRORS_"), -1);
    for (size_t k = 1; k < 3; ++k) {
      EXPECT_EQ(s.out.num(pred[k], "_ERRORS_"), 0);
      EXPECT_NEAR(s.out.num(pred[k], "Y1"), ref.at(0)[k].y1, 1e-7);
      EXPECT_NEAR(s.out.num(pred[k], "Y2"), ref.at(0)[k].y2, 1e-7);
    }
  }
}

// Where the unbounded solution lies just beyond the bound (or just inside
// it), the bound binds with a multiplier near zero: the interior-point
// method must still land on the bound, and agree with the active-set
// method, to 1e-7 (data/bound_edge_reference.txt, from
// data/make_bound_edge_reference.py: the closed form, checked by SLSQP).
TEST(SolveBounded, BoundThatBarelyBindsIsMetByBothMethods) {
  std::ifstream in(std::string(TVX_SOURCE_DIR) + "/test/e2e/data/bound_edge_reference.txt");
  std::vector<std::array<double, 3>> ref;
  std::string line, data = "x\n";
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream s(line);
    std::array<double, 3> r{};
    s >> r[0] >> r[1] >> r[2];
    ref.push_back(r);
    data += line.substr(0, line.find(' ')) + "\n";
  }
  ASSERT_EQ(ref.size(), 7u);
  std::map<std::string, e2e::Csv> solved;
  for (const char* method : {"optimize", "activeset"}) {
    SCOPED_TRACE(method);
    const std::string lib = e2e::tempLib({{"edge", data}});
    const std::string out = e2e::tempLib({});
    const std::string program = std::string("model data=d.edge;\n  endogenous y1 y2;\n  exogenous x;\n") +
                                "  y1 = 2 + 0.5*y2 + x;\n  y2 = 1 + 0.3*y1 - x;\n  bounds y1 <= 3;\n" +
                                "  solve y1 y2 / " + method + " out=o.s;\nrun;\n";
    const e2e::Result r = e2e::run(program, "", "--lib d=" + lib + " --lib o=" + out);
    ASSERT_EQ(r.status, 0) << r.out;
    const e2e::Csv csv = e2e::readCsv(out + "/S.csv");
    ASSERT_EQ(csv.rows.size(), ref.size());
    for (size_t k = 0; k < ref.size(); ++k) {
      EXPECT_NEAR(csv.num(k, "Y1"), ref[k][1], 1e-7) << "x = " << ref[k][0];
      EXPECT_NEAR(csv.num(k, "Y2"), ref[k][2], 1e-7) << "x = " << ref[k][0];
      EXPECT_LE(csv.num(k, "Y1"), 3.0);
    }
    solved[method] = csv;
  }
  for (size_t k = 0; k < ref.size(); ++k)
    for (const char* v : {"Y1", "Y2"})
      EXPECT_NEAR(solved["optimize"].num(k, v), solved["activeset"].num(k, v), 1e-7) << v << " x = " << ref[k][0];
}

// Statements that give no usable bound stop the SOLVE with their message;
// a bound whose value is missing is no bound, and said so; a restriction
// without a solve variable is left out, and said so.
TEST(SolveBounded, BoundsAndRestrictionsSolveCannotUse) {
  struct Case {
    const char* statements;
    int status;
    const char* message;
  } cases[] = {
      {"bounds y1 <= y2;", 2, "has a solve variable on both sides"},
      {"bounds 0 <= 3;", 2, "The BOUNDS pair 0 <= 3 bounds no solve variable"},
      {"bounds 0 < 3;", 2, "The BOUNDS pair 0 < 3 bounds no solve variable"},
      {"bounds y1 <= x;", 2, "which is read from the input data set"},
      {"bounds y1 <= cap;\n  cap = 3;", 0, "The upper bound of solve variable Y1 is given by CAP, which is missing"},
      {"bounds y1 <= 3;\n  restrict x >= -5, y2 >= -10;", 0, "1 restriction(s) depend on no solve variable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statements);
    const Solved s = solveModel(c.statements, "optimize");
    EXPECT_EQ(s.r.status, c.status) << s.r.out;
    EXPECT_NE(s.r.out.find(c.message), std::string::npos) << s.r.out;
  }
  // The missing bound leaves y1 free: the ordinary solution at x = 1.
  const Solved s = solveModel("bounds y1 <= cap;\n  cap = 3;", "optimize");
  const auto pred = rowsOf(s.out, "PREDICT");
  ASSERT_EQ(pred.size(), 3u);
  EXPECT_NEAR(s.out.num(pred[1], "Y1"), (2.5 + 0.5) / 0.85, 1e-7);
}

// ITPRINT routes the solver's own iteration lines into the procedure log;
// without it the solver is silent.
TEST(SolveBounded, SolverLogReachesTheProcedureLogUnderItprint) {
  for (const char* method : {"optimize", "activeset"}) {
    SCOPED_TRACE(method);
    const Solved quiet = solveModel("bounds y1 <= 3;", method);
    ASSERT_EQ(quiet.r.status, 0) << quiet.r.out;
    EXPECT_EQ(quiet.r.out.find("Solver:"), std::string::npos) << quiet.r.out;
    const Solved loud = solveModel("bounds y1 <= 3;", std::string(method) + " itprint");
    ASSERT_EQ(loud.r.status, 0) << loud.r.out;
    EXPECT_EQ(count(loud.r.out, "NOTE: Solver: "), 3) << loud.r.out;
  }
}

// With replicates the objective weighs each equation's residual by the
// variance of its error from SDATA= (4 and 1 here): _OBJVAL_ is
// v1^2 / 4 + v2^2 / 1 of the VIOL row, and every replicate keeps the bound.
TEST(SolveBounded, ReplicatesWeighResidualsByTheErrorVariances) {
  const Solved s = solveModel("bounds y1 <= 3;", "optimize random=4 seed=99 sdata=d.scov",
                              {{"scov", "_NAME_,y1,y2\ny1,4,1.2\ny2,1.2,1\n"}});
  ASSERT_EQ(s.r.status, 0) << s.r.out;
  const auto pred = rowsOf(s.out, "PREDICT"), viol = rowsOf(s.out, "VIOL");
  ASSERT_EQ(pred.size(), 15u) << s.r.out;   // the base and 4 replicates of 3 observations
  ASSERT_EQ(viol.size(), 15u);
  int bounded = 0;
  for (size_t k = 0; k < pred.size(); ++k) {
    const double v1 = s.out.num(viol[k], "Y1"), v2 = s.out.num(viol[k], "Y2");
    EXPECT_NEAR(s.out.num(pred[k], "_OBJVAL_"), v1 * v1 / 4 + v2 * v2, 1e-9) << k;
    EXPECT_LE(s.out.num(pred[k], "Y1"), 3.0) << k;
    bounded += s.out.num(pred[k], "Y1") > 3 - 1e-6;
  }
  // Some replicates are held by the bound, so the weights mattered.
  EXPECT_GT(bounded, 0);
}

// A run of observations across the bounds and back, each solved from the
// last one's solution (the interior-point method starts there, with the
// last solution's multipliers): every observation equals the bounded
// least-squares reference, and the run takes a few iterations an
// observation (from the method's default start it took seven to eleven).
// Reference: data/bounded_run_reference.txt (make_bounded_run_reference.py).
TEST(SolveBounded, ARunAcrossTheBoundsMatchesTheReferenceInFewIterations) {
  std::ifstream in(std::string(TVX_SOURCE_DIR) + "/test/e2e/data/bounded_run_reference.txt");
  std::map<std::string, std::vector<std::vector<double>>> ref;   // model -> x, y1 .. yn per observation
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream s(line);
    std::string model;
    int obs = 0;
    s >> model >> obs;
    std::vector<double> row;
    for (double v; s >> v;) row.push_back(v);
    ref[model].push_back(row);
  }
  ASSERT_EQ(ref["two"].size(), 81u);
  ASSERT_EQ(ref["ring"].size(), 81u);
  struct Case {
    const char* model;
    int n;
    std::string equations, bounds;
  };
  std::string ring;
  for (int i = 1; i <= 6; ++i) {
    const int prev = i == 1 ? 6 : i - 1, next = i == 6 ? 1 : i + 1;
    ring += "  y" + std::to_string(i) + " = 1 + 0.3*y" + std::to_string(prev) + " + 0.2*y" + std::to_string(next) +
            " + " + std::to_string(1 + 0.25 * i) + "*x;\n";
  }
  const Case cases[] = {
      {"two", 2, "  y1 = 2 + 0.5*y2 + x;\n  y2 = 1 + 0.3*y1 - x;\n", "y1 <= 3"},
      {"ring", 6, ring, "y1 <= 3, y3 <= 3, y5 <= 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    const auto& want = ref[c.model];
    std::string data = "x\n", names;
    for (const auto& row : want) data += std::to_string(row[0]) + "\n";
    for (int i = 1; i <= c.n; ++i) names += " y" + std::to_string(i);
    const std::string lib = e2e::tempLib({{"run", data}});
    const std::string out = e2e::tempLib({});
    const std::string program = "model data=d.run;\n  endogenous" + names + ";\n  exogenous x;\n" + c.equations +
                                "  bounds " + c.bounds + ";\n  solve" + names + " / optimize out=o.s;\nrun;\n";
    const e2e::Result r = e2e::run(program, "", "--lib d=" + lib + " --lib o=" + out);
    ASSERT_EQ(r.status, 0) << r.out;
    const e2e::Csv csv = e2e::readCsv(out + "/S.csv");
    ASSERT_EQ(csv.rows.size(), want.size());
    for (size_t k = 0; k < want.size(); ++k)
      for (int i = 1; i <= c.n; ++i) {
        const std::string v = "Y" + std::to_string(i);
        EXPECT_NEAR(csv.num(k, v), want[k][(size_t)i], 1e-7) << v << " at observation " << k + 1;
      }
    std::smatch total;
    ASSERT_TRUE(std::regex_search(r.out, total, std::regex("Total Iterations +([0-9]+)"))) << r.out;
    EXPECT_LE(std::stoi(total[1]), 3 * (int)want.size()) << r.out;
  }
}
