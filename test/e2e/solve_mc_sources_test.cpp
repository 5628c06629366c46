// Where the errors of SOLVE's Monte Carlo replicates come from and where
// they go, through the command: a FIT earlier in the step adds no errors
// of its own, a state of a differential equation moves by the error its
// ERROR row shows, SEIDEL replicates with ERRORMODEL errors are solved,
// the start-up rows of OUT= carry no error, and the notes of the run (the
// observation numbers of SOLVEPRINT, the bounds a method does not use, a
// distribution without a mean) say what is so. The reference numbers come
// from make_solve_mc_sources_reference.py (solve_mc_sources_reference.txt).
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "test/e2e/csv_support.h"
#include "test/e2e/run_support.h"

namespace {

using e2e::Csv;

const std::string kDataDir = std::string(TVX_SOURCE_DIR) + "/test/e2e/data";

// (case, name) -> value.
std::map<std::string, double> reference() { return e2e::caseReference("solve_mc_sources_reference.txt"); }

using e2e::countOf;

struct Solved {
  e2e::Result r;
  std::string csv;  // OUT= as written
  Csv out;
};

// Runs `program` with the library d holding `members` and the test data
// (r), OUT= into o.
Solved runWith(const std::string& program, const std::vector<std::pair<std::string, std::string>>& members = {}) {
  const std::string lib = e2e::tempLib(members);
  const std::string out = e2e::tempLib({});
  Solved x;
  x.r = e2e::run(program, "", "--lib d=" + lib + " --lib r=" + kDataDir + " --lib o=" + out, 600);
  x.csv = e2e::slurp(out + "/SIM.csv");
  x.out = e2e::readCsv(out + "/SIM.csv");
  return x;
}

// The four observations of the two-equation system's tests.
const char* kMc = "obs,x,y1,y2\n1,0,3.1,1.9\n2,1,4.8,2.2\n3,2,6.7,2.4\n4,3,8.2,2.9\n";

// Row indices of OUT= by _TYPE_ and replicate.
std::map<int, std::vector<size_t>> rowsOf(const Csv& c, const std::string& type) {
  std::map<int, std::vector<size_t>> m;
  for (size_t i = 0; i < c.rows.size(); ++i)
    if (c.text(i, "_TYPE_") == type) m[(int)c.num(i, "_REP_")].push_back(i);
  return m;
}

double var(const std::vector<double>& v) {
  double s = 0, ss = 0;
  for (double x : v) s += x;
  const double m = s / (double)v.size();
  for (double x : v) ss += (x - m) * (x - m);
  return ss / (double)(v.size() - 1);
}

// ------------------------------------------------ a FIT earlier in the step

// The model of the FIT tests: y is solved, w only fitted, so that the FIT
// leaves the parameters of y as they were.
const char* kLinModel = "  parms a 1 b 2 c 0 d 0;\n  y = a + b*x;\n  w = c + d*x;\n";

// Every kind of random SOLVE gives the same replicates (byte for byte) with
// and without a FIT of another equation before it in the step; a SOLVE
// with nothing random stops with the same error either way.
TEST(SolveMcSources, AFitEarlierInTheStepAddsNoErrors) {
  const std::vector<std::pair<std::string, std::string>> members = {
      {"sd", "_NAME_,y\ny,0.25\n"},
      {"est", "_NAME_,a,b\n\"\",1,2\na,0.04,-0.01\nb,-0.01,0.01\n"},
  };
  struct Case {
    const char* name;
    const char* statements;  // before the SOLVE
    const char* options;
    bool ok;
  } cases[] = {
      {"nothing random", "", "", false},
      {"SDATA=", "", "sdata=d.sd", true},
      {"ERRORMODEL", "  errormodel y ~ normal(0.25);\n", "", true},
      {"ESTDATA=", "", "estdata=d.est", true},
      {"ESTDATA= and SDATA=", "", "estdata=d.est sdata=d.sd", true},
      {"Clayton copula", "", "copula=(clayton(2))", true},
      {"normal copula", "", "copula=(normal) sdata=d.sd", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text[2];
    int standardNormal[2] = {0, 0};
    for (int fit = 0; fit < 2; ++fit) {
      const std::string prog = std::string("model data=r.mclin;\n") + kLinModel + c.statements +
                               (fit ? "  fit w;\nrun;\n" : "") + "  solve y / random=5 seed=21 " + c.options +
                               " out=o.sim outpredict outerrors;\nrun;\nquit;\n";
      const Solved x = runWith(prog, members);
      if (!c.ok) {
        EXPECT_NE(x.r.status, 0) << x.r.out;
        EXPECT_EQ(countOf(x.r.out, "ERROR: RANDOM=5 asks for Monte Carlo replicates, but nothing is random"), 1)
            << x.r.out;
        EXPECT_EQ(rowsOf(x.out, "PREDICT").count(1), 0u) << x.csv;
        continue;
      }
      ASSERT_EQ(x.r.status, 0) << x.r.out;
      standardNormal[fit] = countOf(x.r.out, "its replicate errors are standard normal");
      ASSERT_EQ(rowsOf(x.out, "PREDICT").size(), 6u) << x.csv;
      text[fit] = x.csv;
    }
    EXPECT_EQ(text[0], text[1]);
    // Only a copula without SDATA= gives y its standard normal margin.
    EXPECT_EQ(standardNormal[0], standardNormal[1]);
    EXPECT_EQ(standardNormal[1], std::string(c.options) == "copula=(clayton(2))" ? 1 : 0);
  }
}

// A FIT writes its estimates with their covariance, and
// the SOLVE draws only the parameters from them. The variance of y over
// the replicates at each x is [1 x] COVB [1 x]', the mean the fitted line.
TEST(SolveMcSources, ParametersDrawnAfterAFitVaryByTheirCovarianceOnly) {
  const auto ref = reference();
  const int R = 4000;
  const Solved x = runWith("model data=r.mclin;\n  parms a 0 b 0;\n  y = a + b*x;\n"
                        "  fit y / outest=o.est outcov;\nrun;\n  solve y / estdata=o.est random=" +
                        std::to_string(R) + " seed=21 out=o.sim outpredict;\nrun;\nquit;\n");
  ASSERT_EQ(x.r.status, 0) << x.r.out;
  EXPECT_EQ(countOf(x.r.out, "standard normal"), 0) << x.r.out;
  const auto pred = rowsOf(x.out, "PREDICT");
  ASSERT_EQ(pred.size(), (size_t)R + 1);
  const double a = ref.at("lin A"), b = ref.at("lin B");
  std::map<std::string, std::vector<double>> byX;
  for (size_t i : pred.at(0)) {
    const double xv = x.out.num(i, "X");
    EXPECT_NEAR(x.out.num(i, "Y"), a + b * xv, 1e-8) << "base at x " << xv;
  }
  for (int r = 1; r <= R; ++r)
    for (size_t i : pred.at(r)) {
      std::ostringstream k;
      k << x.out.num(i, "X");
      byX[k.str()].push_back(x.out.num(i, "Y"));
    }
  ASSERT_EQ(byX.size(), 8u);
  for (const auto& [xs, ys] : byX) {
    SCOPED_TRACE("x " + xs);
    ASSERT_EQ(ys.size(), (size_t)R);
    const double want = ref.at("lin VAR_" + xs);
    // The sample variance of R normal draws: standard error v sqrt(2 / R).
    EXPECT_NEAR(var(ys), want, 4 * want * std::sqrt(2.0 / R));
    double m = 0;
    for (double v : ys) m += v / R;
    EXPECT_NEAR(m, a + b * std::stod(xs), 4 * std::sqrt(want / R));
  }
}

// -------------------------------------------- errors of differential equations

// A state and an algebraic variable with correlated errors (SDATA=,
// correlation +0.6): the state at each observation is the interval's
// integral from the previous state plus the error its ERROR row shows, z is
// 2u plus its error, and the two moves correlate as SDATA= says.
TEST(SolveMcSources, AStateMovesByTheErrorItsRowShows) {
  const auto ref = reference();
  const int R = 300;
  const Solved x = runWith("model data=r.forced;\n  parms k 0.6 b 1.5;\n  dert.y = -k*y + b*u;\n  endogenous z;\n  z = 2*u;\n"
                        "  solve y z / time=t dynamic ltebound=1e-12 random=" + std::to_string(R) +
                            " seed=5 sdata=d.sd out=o.sim outpredict outerrors;\nrun;\nquit;\n",
                        {{"sd", "_NAME_,y,z\ny,0.04,0.036\nz,0.036,0.09\n"}});
  ASSERT_EQ(x.r.status, 0) << x.r.out;
  const auto pred = rowsOf(x.out, "PREDICT"), err = rowsOf(x.out, "ERROR");
  ASSERT_EQ(pred.size(), (size_t)R + 1);
  std::vector<double> dy, dz;
  for (int r = 1; r <= R; ++r) {
    const auto& p = pred.at(r);
    const auto& e = err.at(r);
    ASSERT_EQ(p.size(), 21u);
    ASSERT_EQ(e.size(), 21u);
    for (size_t i = 1; i < p.size(); ++i) {
      std::ostringstream t;
      t << x.out.num(p[i], "T");
      const double path = ref.at("ode A_" + t.str()) * x.out.num(p[i - 1], "Y") + ref.at("ode B_" + t.str());
      const double ey = x.out.num(e[i], "Y"), ez = x.out.num(e[i], "Z");
      ASSERT_TRUE(std::isfinite(ey) && std::isfinite(ez)) << "replicate " << r << " t " << t.str();
      EXPECT_NEAR(x.out.num(p[i], "Y"), path + ey, 1e-7) << "replicate " << r << " t " << t.str();
      EXPECT_NEAR(x.out.num(p[i], "Z"), 2 * x.out.num(p[i], "U") + ez, 1e-9) << "replicate " << r << " t " << t.str();
      dy.push_back(x.out.num(p[i], "Y") - path);
      dz.push_back(x.out.num(p[i], "Z") - 2 * x.out.num(p[i], "U"));
    }
  }
  double my = 0, mz = 0, syy = 0, szz = 0, syz = 0;
  const double n = (double)dy.size();
  for (size_t i = 0; i < dy.size(); ++i) my += dy[i] / n, mz += dz[i] / n;
  for (size_t i = 0; i < dy.size(); ++i)
    syy += (dy[i] - my) * (dy[i] - my), szz += (dz[i] - mz) * (dz[i] - mz), syz += (dy[i] - my) * (dz[i] - mz);
  // The sample correlation's standard error is about (1 - 0.36) / sqrt(n).
  EXPECT_NEAR(syz / std::sqrt(syy * szz), 0.6, 4 * 0.64 / std::sqrt(n));
  EXPECT_NEAR(syy / n, 0.04, 4 * 0.04 * std::sqrt(2 / n));
}

// ------------------------------------------------------- SEIDEL and errors

// ERRORMODEL errors under SEIDEL: the run says in a note that it solves
// by JACOBI, every replicate is the system's solution with the errors its
// ERROR rows show (the inverse of the system from numpy), and NEWTON gives
// the same. The base solution (replicate 0) solves at the mean of Y1's law:
// a law whose mean is not 0 shifts it, and JACOBI (SEIDEL with it) must
// converge there as NEWTON does.
TEST(SolveMcSources, SeidelReplicatesWithErrorModelsAreSolved) {
  const auto ref = reference();
  struct Law {
    const char* text;
    double mean;
  };
  for (const Law law : {Law{"uniform(-1, 1)", 0.0}, Law{"uniform(-1, 3)", 1.0}, Law{"poisson(2)", 2.0},
                        Law{"chisquared(3)", 3.0}}) {
    SCOPED_TRACE(law.text);
    const std::string statements =
        std::string("  errormodel y1 ~ ") + law.text + ";\n  errormodel y2 ~ t(1, 5);\n";
    std::map<std::string, Solved> runs;
    for (const char* method : {"seidel", "jacobi", "newton"}) {
      SCOPED_TRACE(method);
      Solved x = runWith("model data=d.mc;\n  y1 = 1 + 0.5*y2 + x;\n  y2 = 2 - 0.25*y1 + 0.5*x;\n" + statements +
                             "  solve y1 y2 / random=5 seed=17 converge=1e-12 " + method +
                             " out=o.sim outpredict outerrors;\nrun;\nquit;\n",
                         {{"mc", kMc}});
      // SEIDEL's change of method is a note (exit status 0), as with SDATA=.
      const bool seidel = std::string(method) == "seidel";
      EXPECT_EQ(x.r.status, 0) << x.r.out;
      EXPECT_EQ(countOf(x.r.out, "WARNING"), 0) << x.r.out;
      EXPECT_EQ(countOf(x.r.out, "NOTE: SEIDEL cannot add drawn errors to its equations: the 5 replicates, whose "
                               "equations draw errors, are solved by JACOBI."),
                seidel ? 1 : 0)
          << x.r.out;
      EXPECT_EQ(countOf(x.r.out, "did not converge"), 0) << x.r.out;
      const auto pred = rowsOf(x.out, "PREDICT"), err = rowsOf(x.out, "ERROR");
      ASSERT_EQ(pred.size(), 6u) << x.r.out;
      for (int r = 0; r <= 5; ++r) {
        ASSERT_EQ(pred.at(r).size(), 4u) << x.r.out;
        for (size_t k = 0; k < 4; ++k) {
          const size_t p = pred.at(r)[k], e = err.at(r)[k];
          const double xv = x.out.num(p, "X");
          const double e1 = r == 0 ? law.mean : x.out.num(e, "Y1"), e2 = r == 0 ? 0.0 : x.out.num(e, "Y2");
          ASSERT_TRUE(std::isfinite(e1) && std::isfinite(e2)) << "replicate " << r;
          const double c1 = 1 + xv + e1, c2 = 2 + 0.5 * xv + e2;
          EXPECT_NEAR(x.out.num(p, "Y1"), ref.at("sys INV11") * c1 + ref.at("sys INV12") * c2, 1e-9)
              << "replicate " << r << " x " << xv;
          EXPECT_NEAR(x.out.num(p, "Y2"), ref.at("sys INV21") * c1 + ref.at("sys INV22") * c2, 1e-9)
              << "replicate " << r << " x " << xv;
        }
      }
      runs[method] = std::move(x);
    }
    // The same draws whatever the method.
    for (const char* method : {"seidel", "jacobi"}) {
      const Csv& a = runs.at(method).out;
      const Csv& b = runs.at("newton").out;
      ASSERT_EQ(a.rows.size(), b.rows.size());
      for (size_t i = 0; i < a.rows.size(); ++i)
        if (a.text(i, "_TYPE_") == "ERROR") {
          EXPECT_EQ(a.cell(i, "Y1") + a.cell(i, "Y2"), b.cell(i, "Y1") + b.cell(i, "Y2"));
        }
    }
  }
}

// ------------------------------------------------- EQ. equations' errors

// An implicit EQ. equation's drawn error moves its variable by the error its
// ERROR row shows, however the residual is written (Y2 - F or F - Y2), as
// the assignment form Y2 = F does, and by the error over the equation's
// derivative when it is scaled (2*(Y2 - F) moves Y2 by e/2): every
// replicate of every form and method is the system's solution with the
// shown errors (the inverse of the system from numpy), and the forms draw
// the same errors. The base solution of a law with mean 1 (uniform(-1, 3))
// is shifted alike.
TEST(SolveMcSources, EqEquationErrorsMoveTheirVariableByTheShownError) {
  const auto ref = reference();
  const char* f2 = "(2 - 0.25*y1 + 0.5*x)";
  struct Source {
    const char* statements;
    const char* options;
    double mean2;   // the base solution's shift of Y2's equation
  };
  for (const Source src : {Source{"", "sdata=d.sd", 0.0},
                           Source{"  errormodel y1 ~ t(1, 5);\n  errormodel y2 ~ uniform(-1, 3);\n", "", 1.0}}) {
    SCOPED_TRACE(src.options);
    std::map<std::string, std::string> outs;
    struct Form {
      std::string text;
      double size;   // the equation's derivative by Y2: the error moves Y2 by e / size
    };
    for (const Form& f : {Form{std::string("y2 = ") + f2 + ";", 1}, Form{std::string("eq.y2 = y2 - ") + f2 + ";", 1},
                          Form{std::string("eq.y2 = ") + f2 + " - y2;", 1},
                          Form{std::string("eq.y2 = 2*(y2 - ") + f2 + ");", 2}}) {
      const std::string& form = f.text;
      for (const char* method : {"newton", "jacobi"}) {
        SCOPED_TRACE(form + " " + method);
        const Solved x = runWith(std::string("model data=d.mc;\n  endogenous y1 y2;\n  y1 = 1 + 0.5*y2 + x;\n  ") + form +
                                     "\n" + src.statements + "  solve y1 y2 / random=4 seed=29 converge=1e-13 " +
                                     method + " " + src.options + " out=o.sim outpredict outerrors;\nrun;\nquit;\n",
                                 {{"mc", kMc}, {"sd", "_NAME_,y1,y2\ny1,1,0.6\ny2,0.6,1\n"}});
        ASSERT_EQ(x.r.status, 0) << x.r.out;
        const auto pred = rowsOf(x.out, "PREDICT"), err = rowsOf(x.out, "ERROR");
        ASSERT_EQ(pred.size(), 5u) << x.r.out;
        for (int r = 0; r <= 4; ++r)
          for (size_t k = 0; k < 4; ++k) {
            const size_t p = pred.at(r)[k], e = err.at(r)[k];
            const double xv = x.out.num(p, "X");
            const double e1 = r == 0 ? 0.0 : x.out.num(e, "Y1"), e2 = r == 0 ? src.mean2 : x.out.num(e, "Y2");
            ASSERT_TRUE(std::isfinite(e1) && std::isfinite(e2)) << "replicate " << r;
            const double c1 = 1 + xv + e1, c2 = 2 + 0.5 * xv + e2 / f.size;
            EXPECT_NEAR(x.out.num(p, "Y1"), ref.at("sys INV11") * c1 + ref.at("sys INV12") * c2, 1e-9)
                << "replicate " << r << " x " << xv;
            EXPECT_NEAR(x.out.num(p, "Y2"), ref.at("sys INV21") * c1 + ref.at("sys INV22") * c2, 1e-9)
                << "replicate " << r << " x " << xv;
          }
        // The draws are the same whatever the form.
        std::string errors;
        for (const auto& [r, rows] : err)
          for (size_t i : rows) errors += x.out.cell(i, "Y1") + " " + x.out.cell(i, "Y2") + "\n";
        auto [at, fresh] = outs.emplace(method, errors);
        if (!fresh) { EXPECT_EQ(at->second, errors); }
      }
    }
  }
}

// ------------------------------------------------------ OUT= start-up rows

// A dynamic SOLVE with a lag, BY groups and replicates, its range starting
// at the second observation: the start-up row (the first observation, read
// for the lag; _LAG_ missing) of every replicate shows no error, every solved row of a
// replicate its own, and each solved row is the system's solution with the
// lag and that error.
TEST(SolveMcSources, StartUpRowsOfEveryReplicateShowNoError) {
  const auto ref = reference();
  std::string data = "g,obs,x,y1,y2\n";
  for (const char* g : {"1", "2"})
    for (const char* r : {"1,0,3.1,1.9", "2,1,4.8,2.2", "3,2,6.7,2.4", "4,3,8.2,2.9"})
      data += std::string(g) + "," + r + "\n";
  const Solved x = runWith("model data=d.mc;\n  by g;\n  y1 = 1 + 0.5*y2 + x + 0.1*lag(y1);\n"
                        "  y2 = 2 - 0.25*y1 + 0.5*x;\n  range obs = 2 to 4;\n  solve y1 y2 / dynamic random=2 seed=123 sdata=d.sd "
                        "out=o.sim outpredict outerrors outlags;\nrun;\nquit;\n",
                        {{"mc", data}, {"sd", "g,_NAME_,y1,y2\n1,y1,4,1.2\n1,y2,1.2,1\n2,y1,4,1.2\n2,y2,1.2,1\n"}});
  ASSERT_EQ(x.r.status, 0) << x.r.out;
  int startups = 0, solved = 0;
  std::map<std::pair<int, int>, double> lastY1;  // (group, replicate) -> y1 of the row before
  for (size_t i = 0; i < x.out.rows.size(); ++i) {
    const std::string type = x.out.text(i, "_TYPE_");
    const int g = (int)x.out.num(i, "G"), r = (int)x.out.num(i, "_REP_");
    const bool startup = std::isnan(x.out.num(i, "_LAG_"));
    const std::string where = "group " + std::to_string(g) + " replicate " + std::to_string(r) + " obs " +
                              x.out.cell(i, "OBS") + " " + type;
    if (type == "ERROR") {
      if (startup || r == 0) {
        startups += startup && r > 0;
        EXPECT_TRUE(std::isnan(x.out.num(i, "Y1")) && std::isnan(x.out.num(i, "Y2"))) << where << "\n" << x.csv;
      } else {
        EXPECT_TRUE(std::isfinite(x.out.num(i, "Y1")) && std::isfinite(x.out.num(i, "Y2"))) << where;
      }
      continue;
    }
    if (type != "PREDICT") continue;
    const std::pair<int, int> key{g, r};
    if (!startup) {
      // The ERROR row follows its PREDICT row.
      ASSERT_LT(i + 1, x.out.rows.size());
      ASSERT_EQ(x.out.text(i + 1, "_TYPE_"), "ERROR");
      const double e1 = r == 0 ? 0.0 : x.out.num(i + 1, "Y1"), e2 = r == 0 ? 0.0 : x.out.num(i + 1, "Y2");
      const double xv = x.out.num(i, "X");
      const double c1 = 1 + xv + 0.1 * lastY1.at(key) + e1, c2 = 2 + 0.5 * xv + e2;
      EXPECT_NEAR(x.out.num(i, "Y1"), ref.at("sys INV11") * c1 + ref.at("sys INV12") * c2, 1e-9) << where;
      EXPECT_NEAR(x.out.num(i, "Y2"), ref.at("sys INV21") * c1 + ref.at("sys INV22") * c2, 1e-9) << where;
      ++solved;
    }
    lastY1[key] = x.out.num(i, "Y1");
  }
  // Two groups of three replicates, one start-up row and three solved rows each.
  EXPECT_EQ(startups, 4) << x.csv;
  EXPECT_EQ(solved, 18) << x.csv;
}

// ------------------------------------------------------------------ notes

// SOLVEPRINT heads each observation's summary with its number in the
// pass (the number the solver's messages give), beside the RANGE value.
TEST(SolveMcSources, SolvePrintNumbersEachObservation) {
  const auto ref = reference();
  const Solved x = runWith("model data=d.mc;\n  y1 = 1 + 0.5*y2 + x;\n  y2 = 2 - 0.25*y1 + 0.5*x;\n"
                        "  range obs = 2 to 4;\n  solve y1 y2 / solveprint out=o.sim;\nrun;\nquit;\n",
                        {{"mc", kMc}});
  ASSERT_EQ(x.r.status, 0) << x.r.out;
  // (label, value) of the summaries' Observation and OBS lines, in order.
  std::vector<std::string> seen;
  std::istringstream in(x.r.out);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string label, value, rest;
    if (!(f >> label >> value) || (f >> rest)) continue;
    if ((label == "Observation" || label == "OBS") && std::isdigit((unsigned char)value[0]))
      seen.push_back(label + " " + value);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"Observation 1", "OBS 2", "Observation 2", "OBS 3", "Observation 3",
                                            "OBS 4"}))
      << x.r.out;
  // The solution printed is the system's.
  ASSERT_EQ(x.out.rows.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    std::ostringstream k;
    k << x.out.num(i, "X");
    EXPECT_NEAR(x.out.num(i, "Y1"), ref.at("sys Y1_" + k.str()), 1e-9);
  }
}

// A method that does not solve within bounds says once that it leaves the
// BOUNDS and RESTRICT statements on its variables aside, and names the
// methods that use them; its solution is the unbounded one (numpy's).
TEST(SolveMcSources, MethodsWithoutBoundsSayTheyDoNotUseThem) {
  const auto ref = reference();
  const std::string said = "does not use the BOUNDS and RESTRICT statements";
  struct Case {
    const char* statements;
    const char* method;
    bool note;
  } cases[] = {
      {"  bounds y1 <= 3;\n", "newton", true},
      {"  bounds y1 <= 3;\n", "seidel", true},
      {"  bounds y1 <= 3;\n", "jacobi", true},
      {"  restrict y1 + y2 <= 5;\n", "newton", true},
      {"  bounds y1 <= 3;\n", "optimize", false},
      {"", "newton", false},
      // Bounds and restrictions of the parameters only concern a FIT.
      {"  bounds a >= 0;\n  restrict a <= 2;\n", "newton", false},
  };
  const char* data = "obs,x,y1,y2\n1,0.5,2,1.5\n2,1.5,3,2\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.statements);
    const Solved x = runWith(std::string("model data=d.bnd;\n  parms a 1;\n  y1 = a + 0.5*y2 + x;\n"
                                      "  y2 = 2 - 0.25*y1 + 0.5*x;\n") +
                              c.statements + "  solve y1 y2 / " + c.method + " out=o.sim;\nrun;\nquit;\n",
                          {{"bnd", data}});
    ASSERT_EQ(x.r.status, 0) << x.r.out;
    const int notes = countOf(x.r.out, said);
    EXPECT_EQ(notes, c.note ? 1 : 0) << x.r.out;
    if (c.note) {
      EXPECT_EQ(countOf(x.r.out, "NOTE: The " + std::string(c.method == std::string("newton") ? "NEWTON"
                                                          : c.method == std::string("seidel") ? "SEIDEL"
                                                                                              : "JACOBI") +
                                       " method " + said),
                1)
          << x.r.out;
      EXPECT_EQ(countOf(x.r.out, "OPTIMIZE and ACTIVESET solve within them"), 1) << x.r.out;
    }
    ASSERT_EQ(x.out.rows.size(), 2u);
    if (std::string(c.method) == "optimize") {
      EXPECT_LE(x.out.num(1, "Y1"), 3.0);
    } else {
      EXPECT_NEAR(x.out.num(0, "Y1"), ref.at("sys Y1_0.5"), 1e-7);
      EXPECT_NEAR(x.out.num(1, "Y1"), ref.at("sys Y1_1.5"), 1e-7);
    }
  }
}

// The base solution of a normal or a t error with a mean needs no shift
// and says nothing about a mean; a t error of one degree of freedom has
// none, and says so once. The normal errors of the replicates have the
// standard deviation the statement gives.
TEST(SolveMcSources, OnlyALawWithoutAMeanSaysItHasNone) {
  const std::string noMean = "has no mean at this observation";
  struct Case {
    const char* law;
    bool says;
  } cases[] = {{"normal(4)", false}, {"t(4, 5)", false}, {"t(4, 1)", true}, {"uniform(-1, 3)", false}};
  const int R = 2000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.law);
    const Solved x = runWith(std::string("model data=d.mc;\n  y1 = 1 + 0.5*y2 + x;\n  y2 = 2 - 0.25*y1 + 0.5*x;\n"
                                      "  errormodel y1 ~ ") +
                          c.law + ";\n  solve y1 / random=" + std::to_string(R) +
                          " seed=3 out=o.sim outerrors outpredict;\nrun;\nquit;\n",
                          {{"mc", kMc}});
    ASSERT_EQ(x.r.status, 0) << x.r.out;
    EXPECT_EQ(countOf(x.r.out, noMean), c.says ? 1 : 0) << x.r.out;
    if (std::string(c.law) != "normal(4)") continue;
    std::vector<double> e;
    for (const auto& [r, rows] : rowsOf(x.out, "ERROR"))
      if (r > 0)
        for (size_t i : rows) e.push_back(x.out.num(i, "Y1"));
    ASSERT_EQ(e.size(), (size_t)R * 4);
    EXPECT_NEAR(var(e), 4.0, 4 * 4.0 * std::sqrt(2.0 / (double)e.size()));
  }
}

}  // namespace
