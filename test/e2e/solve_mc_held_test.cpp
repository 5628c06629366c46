// What SOLVE's Monte Carlo replicates draw and show, through the command:
// a parameter the fit held (by a bound or a restriction) keeps its value
// in every replicate, and one without a covariance row is drawn with
// variance 1 only under a WARNING; an SDATA= that names some equations
// leaves the ERRORMODEL laws of the others drawn; SOLVEPRINT prints every
// replicate, in order, with THREADSIM=; the ERROR rows of OUT= show the
// error each equation received (goal seeking, FORECAST). The reference
// numbers come from make_solve_mc_held_reference.py
// (solve_mc_held_reference.txt, the data solve_mc_held.csv).
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "test/e2e/csv_support.h"
#include "test/e2e/run_support.h"

namespace {

using e2e::Csv;

const std::string kDataDir = std::string(TVX_SOURCE_DIR) + "/test/e2e/data";

// (case, name) -> value.
std::map<std::string, double> reference() { return e2e::caseReference("solve_mc_held_reference.txt"); }

using e2e::countOf;

struct Solved {
  e2e::Result r;
  std::string csv;  // OUT= as written
  Csv out;
};

// Runs `program` with the library d holding `members`, r the test data and
// o the output; OUT= is o.sim.
Solved runWith(const std::string& program, const std::vector<std::pair<std::string, std::string>>& members = {},
               const std::string& options = "") {
  const std::string lib = e2e::tempLib(members);
  const std::string out = e2e::tempLib({});
  Solved x;
  x.r = e2e::run(program, "", options + " --lib d=" + lib + " --lib r=" + kDataDir + " --lib o=" + out, 600);
  x.csv = e2e::slurp(out + "/SIM.csv");
  x.out = e2e::readCsv(out + "/SIM.csv");
  return x;
}

// Row indices of OUT= by _TYPE_ and replicate.
std::map<int, std::vector<size_t>> rowsOf(const Csv& c, const std::string& type) {
  std::map<int, std::vector<size_t>> m;
  for (size_t i = 0; i < c.rows.size(); ++i)
    if (c.text(i, "_TYPE_") == type) m[(int)c.num(i, "_REP_")].push_back(i);
  return m;
}

double mean(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return s / (double)v.size();
}

double var(const std::vector<double>& v) {
  const double m = mean(v);
  double ss = 0;
  for (double x : v) ss += (x - m) * (x - m);
  return ss / (double)(v.size() - 1);
}

double corr(const std::vector<double>& a, const std::vector<double>& b) {
  const double ma = mean(a), mb = mean(b);
  double sab = 0, saa = 0, sbb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    sab += (a[i] - ma) * (b[i] - mb);
    saa += (a[i] - ma) * (a[i] - ma);
    sbb += (b[i] - mb) * (b[i] - mb);
  }
  return sab / std::sqrt(saa * sbb);
}

// ------------------------------------------------ parameters the fit held

// The probe rows: y at (1,0,0), (0,1,0) and (0,0,1) is a, b and c.
const char* kProbe = "x1,x2,x3,y\n1,0,0,.\n0,1,0,.\n0,0,1,.\n";
const char* kHeldModel = "  parms a 0.5 b 0.5 c 1;\n  y = a*x1 + b*x2 + c*x3;\n";

// The parameters of each replicate, read from the probe rows.
struct Drawn {
  std::vector<double> a, b, c;
};
Drawn drawnParms(const Solved& x, int R) {
  Drawn d;
  const auto pred = rowsOf(x.out, "PREDICT");
  EXPECT_EQ(pred.size(), (size_t)R + 1) << x.csv;
  for (int r = 1; r <= R && pred.count(r); ++r) {
    const auto& p = pred.at(r);
    if (p.size() != 3u) {
      ADD_FAILURE() << "replicate " << r << " has " << p.size() << " rows";
      break;
    }
    d.a.push_back(x.out.num(p[0], "Y"));
    d.b.push_back(x.out.num(p[1], "Y"));
    d.c.push_back(x.out.num(p[2], "Y"));
  }
  return d;
}

// A FIT under `restrict a + b = 1` with c held on its bound writes its
// estimates and their covariance; the SOLVE draws from them. Every
// replicate keeps a + b = 1 and c = 0.5, a varies by its variance. The
// same from a data set written by hand with zeros in the held row (the
// form a fit writes the covariance of a held parameter in, as CovB
// prints it) and with missing values there (the form older fits wrote).
TEST(SolveMcHeld, AParameterTheFitHeldKeepsItsValueInEveryReplicate) {
  const auto ref = reference();
  const double a = ref.at("held A"), va = ref.at("held VAR_A");
  const auto handWritten = [&](const char* heldRow) {
    std::ostringstream s;
    s.precision(17);
    s << "_NAME_,_TYPE_,_STATUS_,A,B,C\n\"\",OLS,0 Converged," << a << "," << 1 - a << ",0.5\n"
      << "A,OLS,0 Converged," << va << "," << -va << "," << (heldRow[0] == '0' ? "0" : ".") << "\n"
      << "B,OLS,0 Converged," << -va << "," << va << "," << (heldRow[0] == '0' ? "0" : ".") << "\n"
      << "C,OLS,0 Converged," << heldRow << "\n";
    return s.str();
  };
  const int R = 400;
  const std::string solve = "  solve y / data=d.probe random=" + std::to_string(R) + " seed=11 out=o.sim;\nrun;\nquit;\n";
  struct Case {
    const char* name;
    std::string program;
    std::string est;  // d.est, when the program reads it
  } cases[] = {
      {"fitted in the step",
       std::string("model data=r.solve_mc_held;\n") + kHeldModel +
           "  restrict a + b = 1;\n  bounds c >= 0.5;\n  fit y / outest=o.est outcov;\nrun;\n" +
           "  solve y / data=d.probe estdata=o.est random=" + std::to_string(R) + " seed=11 out=o.sim;\nrun;\nquit;\n",
       ""},
      {"zeros in the held row", std::string("model;\n") + kHeldModel + solve, handWritten("0,0,0")},
      {"missing values in the held row", std::string("model;\n") + kHeldModel + solve, handWritten(".,.,.")},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.est.empty()) {
      const size_t at = c.program.find("data=d.probe");
      c.program.replace(at, 12, "data=d.probe estdata=d.est");
    }
    std::vector<std::pair<std::string, std::string>> members = {{"probe", kProbe}};
    if (!c.est.empty()) members.emplace_back("est", c.est);
    const Solved x = runWith(c.program, members);
    ASSERT_EQ(x.r.status, 0) << x.r.out;
    EXPECT_EQ(countOf(x.r.out, "(the fit held them): every replicate keeps their values."), 1) << x.r.out;
    const auto base = rowsOf(x.out, "PREDICT").at(0);
    ASSERT_EQ(base.size(), 3u);
    EXPECT_NEAR(x.out.num(base[0], "Y"), a, 1e-9);
    EXPECT_NEAR(x.out.num(base[1], "Y"), 1 - a, 1e-9);
    EXPECT_EQ(x.out.num(base[2], "Y"), 0.5);
    const Drawn d = drawnParms(x, R);
    ASSERT_EQ(d.a.size(), (size_t)R);
    for (int r = 0; r < R; ++r) {
      EXPECT_NEAR(d.a[r] + d.b[r], 1.0, 1e-13) << "replicate " << r + 1;
      EXPECT_EQ(d.c[r], 0.5) << "replicate " << r + 1;
    }
    EXPECT_NEAR(var(d.a), va, 4 * va * std::sqrt(2.0 / R));
    EXPECT_NEAR(mean(d.a), a, 4 * std::sqrt(va / R));
  }
}

// A parameter without a covariance row is drawn with variance 1, which the
// data set does not say: a WARNING names the count and the parameter, and
// the exit status is 1.
TEST(SolveMcHeld, AParameterWithoutACovarianceRowIsDrawnUnderAWarning) {
  const int R = 400;
  const Solved x = runWith(std::string("model;\n") + kHeldModel + "  solve y / data=d.probe estdata=d.est random=" +
                               std::to_string(R) + " seed=11 out=o.sim;\nrun;\nquit;\n",
                           {{"probe", kProbe}, {"est", "_NAME_,A,B,C\n\"\",0.2,0.8,0.5\nA,0.01,0,0\nB,0,0.04,0\n"}});
  EXPECT_EQ(x.r.status, 1) << x.r.out;
  EXPECT_EQ(countOf(x.r.out, "WARNING: The ESTDATA= data set D.EST has no covariance row for 1 of its 3 parameters: the "
                           "replicates draw each of them with variance 1 around its value."),
            1)
      << x.r.out;
  EXPECT_EQ(countOf(x.r.out, "NOTE: C \n"), 1) << x.r.out;
  const Drawn d = drawnParms(x, R);
  ASSERT_EQ(d.c.size(), (size_t)R);
  EXPECT_NEAR(var(d.c), 1.0, 4 * std::sqrt(2.0 / R));
  EXPECT_NEAR(var(d.a), 0.01, 4 * 0.01 * std::sqrt(2.0 / R));
  EXPECT_NEAR(var(d.b), 0.04, 4 * 0.04 * std::sqrt(2.0 / R));
}

// -------------------------------------- SDATA= naming some of the equations

// SDATA= names y1 only; y2's ERRORMODEL law is drawn all the same, from
// uniforms of its own, independent of y1's errors, which keep their
// SDATA= variance. With SEIDEL (solved by JACOBI) as with NEWTON.
TEST(SolveMcHeld, ALawOfAnEquationSdataDoesNotNameIsDrawn) {
  const auto ref = reference();
  const int R = 1500;
  for (const char* method : {"newton", "seidel"}) {
    SCOPED_TRACE(method);
    const Solved x = runWith("model data=d.two;\n  parms a 1 b 2;\n  y1 = a + b*x;\n  y2 = 0.5 + x;\n"
                             "  errormodel y2 ~ uniform(-1, 1);\n  solve y1 y2 / " +
                                 std::string(method) + " random=" + std::to_string(R) +
                                 " seed=5 sdata=d.sd out=o.sim outpredict outerrors;\nrun;\nquit;\n",
                             {{"two", "x,y1,y2\n1,3,1.5\n2,5,2.5\n"}, {"sd", "_NAME_,y1\ny1,0.25\n"}});
    ASSERT_LE(x.r.status, 1) << x.r.out;
    EXPECT_EQ(countOf(x.r.out, "WARNING: Only 1 of the 2 equations are in the SDATA= data set D.SD."), 1) << x.r.out;
    const auto err = rowsOf(x.out, "ERROR"), pred = rowsOf(x.out, "PREDICT");
    ASSERT_EQ(err.size(), (size_t)R + 1) << x.csv;
    std::vector<double> e1, e2;
    for (int r = 1; r <= R; ++r)
      for (size_t k = 0; k < err.at(r).size(); ++k) {
        const size_t i = err.at(r)[k], p = pred.at(r)[k];
        const double u = x.out.num(i, "Y2");
        ASSERT_TRUE(u > -1 && u < 1) << "replicate " << r << ": " << u;
        // The error moved y2 by itself.
        EXPECT_NEAR(x.out.num(p, "Y2"), 0.5 + x.out.num(p, "X") + u, 1e-12);
        e1.push_back(x.out.num(i, "Y1"));
        e2.push_back(u);
      }
    const double N = (double)e2.size();
    const double v = ref.at("uniform VAR");
    EXPECT_NEAR(mean(e2), ref.at("uniform MEAN"), 4 * std::sqrt(v / N));
    // The variance of a uniform's sample variance: (mu4 - v^2) / N, mu4 = 1/5.
    EXPECT_NEAR(var(e2), v, 4 * std::sqrt((0.2 - v * v) / N));
    EXPECT_NEAR(var(e1), 0.25, 4 * 0.25 * std::sqrt(2.0 / N));
    EXPECT_LT(std::fabs(corr(e1, e2)), 4 / std::sqrt(N));
  }
}

// ----------------------------------------------- SOLVEPRINT and THREADSIM=

// (replicate, observation, Y) of every printed observation summary.
std::vector<std::string> summaries(const std::string& listing) {
  std::vector<std::string> v;
  std::istringstream in(listing);
  std::string line, obs, rep;
  bool inSummary = false;
  while (std::getline(in, line)) {
    std::istringstream w(line);
    std::string first, second;
    w >> first >> second;
    if (first == "Observation" && second == "Summary") inSummary = true;
    else if (inSummary && first == "Observation") obs = second;
    else if (inSummary && first == "Replicate") rep = second;
    else if (inSummary && first == "Y") {
      v.push_back(rep + " " + obs + " " + second);
      inSummary = false;
    }
  }
  return v;
}

// Every replicate's printout, in replicate order, whether the seed
// partitions of THREADSIM= could run side by side or not; OUT= is the same.
TEST(SolveMcHeld, SolveprintPrintsEveryReplicateWithThreads) {
  const std::string prog =
      "model data=d.three;\n  parms a 1 b 2;\n  y = a + b*x;\n"
      "  solve y / random=4 threadsim=2 seed=5 sdata=d.sd solveprint out=o.sim;\nrun;\nquit;\n";
  const std::vector<std::pair<std::string, std::string>> members = {{"three", "x,y\n1,3\n2,5\n3,7\n"},
                                                                    {"sd", "_NAME_,y\ny,0.25\n"}};
  const Solved one = runWith(prog, members, "--option host.cpucount=1");
  const Solved two = runWith(prog, members, "--option host.cpucount=2");
  ASSERT_EQ(one.r.status, 0) << one.r.out;
  ASSERT_EQ(two.r.status, 0) << two.r.out;
  const auto s1 = summaries(one.r.out), s2 = summaries(two.r.out);
  ASSERT_EQ(s1.size(), 15u) << one.r.out;
  EXPECT_EQ(s2, s1) << two.r.out;
  // In replicate order, each printed Y the one OUT= holds.
  const auto pred = rowsOf(two.out, "PREDICT");
  size_t k = 0;
  for (int r = 0; r <= 4; ++r)
    for (size_t i : pred.at(r)) {
      ASSERT_LT(k, s2.size());
      std::istringstream w(s2[k++]);
      int rep, obs;
      double y;
      w >> rep >> obs >> y;
      EXPECT_EQ(rep, r);
      EXPECT_NEAR(y, two.out.num(i, "Y"), 1e-4 * std::fabs(y) + 1e-6);
    }
  EXPECT_EQ(two.csv, one.csv);
}

// ------------------------------------------------------ ERROR rows of OUT=

// Goal seeking: y's equation is satisfied by x, so the error y's law gave
// its equation moved x; the ERROR row shows it under Y (the equation's
// variable), and y - (a + b x) at the solution is that error.
TEST(SolveMcHeld, ErrorRowsShowTheErrorEachEquationReceived) {
  {
    SCOPED_TRACE("goal seeking");
    const Solved x = runWith("model data=d.gs;\n  parms a 1 b 2;\n  exogenous x;\n  y = a + b*x;\n"
                             "  errormodel y ~ uniform(-1, 1);\n"
                             "  solve x satisfy=y / random=20 seed=5 out=o.sim outpredict outerrors;\nrun;\nquit;\n",
                             {{"gs", "obs,x,y\n1,1,3\n2,2,5\n3,3,7\n"}});
    ASSERT_EQ(x.r.status, 0) << x.r.out;
    const auto err = rowsOf(x.out, "ERROR"), pred = rowsOf(x.out, "PREDICT");
    ASSERT_EQ(err.size(), 21u) << x.csv;
    for (size_t i : err.at(0)) EXPECT_TRUE(std::isnan(x.out.num(i, "Y")));
    for (int r = 1; r <= 20; ++r)
      for (size_t k = 0; k < 3; ++k) {
        const size_t i = err.at(r)[k], p = pred.at(r)[k];
        const double e = x.out.num(i, "Y");
        ASSERT_TRUE(e > -1 && e < 1) << "replicate " << r << ": " << x.out.cell(i, "Y");
        EXPECT_NEAR(x.out.num(p, "Y") - (1 + 2 * x.out.num(p, "X")), e, 1e-9);
        EXPECT_TRUE(std::isnan(x.out.num(i, "X"))) << "x has no equation of its own";
      }
  }
  // FORECAST: y1 is held at its data value where it has one and takes no
  // error there (missing); where it is missing it is solved and shows its
  // error; y2 is solved everywhere.
  {
    SCOPED_TRACE("FORECAST");
    const Solved x = runWith("model data=d.fc;\n  parms a 1 b 2;\n  y1 = a + b*x;\n  y2 = 0.5*y1 + x;\n"
                             "  errormodel y1 ~ uniform(-1, 1);\n  errormodel y2 ~ uniform(-1, 1);\n"
                             "  solve y1 y2 / forecast random=20 seed=5 out=o.sim outpredict outerrors;\nrun;\nquit;\n",
                             {{"fc", "x,y1,y2\n1,3,.\n2,.,.\n3,7,.\n"}});
    ASSERT_EQ(x.r.status, 0) << x.r.out;
    const auto err = rowsOf(x.out, "ERROR"), pred = rowsOf(x.out, "PREDICT");
    ASSERT_EQ(err.size(), 21u) << x.csv;
    for (int r = 1; r <= 20; ++r)
      for (size_t k = 0; k < 3; ++k) {
        const size_t i = err.at(r)[k], p = pred.at(r)[k];
        const double xv = x.out.num(p, "X"), y1 = x.out.num(p, "Y1"), y2 = x.out.num(p, "Y2");
        if (k == 1) EXPECT_NEAR(y1 - (1 + 2 * xv), x.out.num(i, "Y1"), 1e-9);
        else EXPECT_TRUE(std::isnan(x.out.num(i, "Y1"))) << "held y1 at row " << k << ": " << x.out.cell(i, "Y1");
        EXPECT_NEAR(y2 - (0.5 * y1 + xv), x.out.num(i, "Y2"), 1e-9);
      }
  }
}

}  // namespace
