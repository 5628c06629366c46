// Differential equations in FIT through the command: the states are
// integrated from one observation's time to the next and their
// sensitivities give the derivatives the estimation needs. The references
// are least-squares fits of the closed-form solutions (make_dert_reference.R).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "test/e2e/json_tables.h"
#include "test/e2e/run_support.h"

namespace {

struct Ref {
  double est = NAN, se = NAN;
};

// "case parameter estimate stderr" and "case sse... value" lines.
std::map<std::string, std::map<std::string, Ref>> reference() {
  std::map<std::string, std::map<std::string, Ref>> m;
  std::istringstream in(e2e::readFile(std::string(TVX_SOURCE_DIR) + "/test/e2e/data/dert_reference.txt"));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream l(line);
    std::string c, p, e, s;
    l >> c >> p >> e >> s;
    Ref r;
    r.est = std::stod(e);
    r.se = s.empty() || s == "NA" ? NAN : std::stod(s);
    m[c][p] = r;
  }
  return m;
}

std::map<std::string, Ref> estimates(const std::string& json) {
  std::map<std::string, Ref> b;
  for (const e2e::TableRow& r : e2e::table(json, "ParameterEstimates", "OLS").rows)
    b[r.text.at("Parameter")] = {r.num.at("Estimate"), r.num.at("StdErr")};
  return b;
}

std::map<std::string, double> sse(const std::string& json) {
  std::map<std::string, double> m;
  for (const e2e::TableRow& r : e2e::table(json, "ResidSummary", "OLS").rows) m[r.text.at("Equation")] = r.num.at("SS");
  return m;
}

const char* kDecay =
    "model data=data.decay;\n"
    "   parms k 0.3 y0 4;\n"
    "   dert.y = -k*y;\n"
    "   fit y init=(y=y0) / time=t dynamic converge=1e-8 ltebound=1e-12;\n"
    "run;\nquit;\n";

// The program's DELETE leaves the observations after t = 8 out.
const char* kDelete =
    "model data=data.decay;\n"
    "   parms k 0.3 y0 4;\n"
    "   dert.y = -k*y;\n"
    "   if t > 8 then delete;\n"
    "   fit y init=(y=y0) / time=t dynamic converge=1e-8 ltebound=1e-12;\n"
    "run;\nquit;\n";

const char* kTwoComp =
    "model data=data.twocomp;\n"
    "   parms a 0.5 b 0.2 c 0.3 x10 8;\n"
    "   dert.x1 = -a*x1 + b*x2;\n"
    "   dert.x2 = a*x1 - c*x2;\n"
    "   fit x1 x2 init=(x1=x10 x2=0) / time=t dynamic converge=1e-8;\n"
    "run;\nquit;\n";

const char* kX1Only =
    "model data=data.twocomp1;\n"
    "   parms a 0.7 b 0.25 c 0.45 x10 9.5;\n"
    "   dert.x1 = -a*x1 + b*x2;\n"
    "   dert.x2 = a*x1 - c*x2;\n"
    "   fit x1 init=(x1=x10) / time=t dynamic converge=1e-8;\n"
    "run;\nquit;\n";

// u is read from the data and taken as linear between the observations.
const char* kForced =
    "model data=data.forced;\n"
    "   parms k 0.5 b 1.2 y0 0.8;\n"
    "   dert.y = -k*y + b*u;\n"
    "   fit y init=(y=y0) / time=t dynamic converge=1e-8 ltebound=1e-12;\n"
    "run;\nquit;\n";

const char* kStatic =
    "model data=data.decay;\n"
    "   parms k 0.3;\n"
    "   dert.y = -k*y;\n"
    "   fit y / time=t converge=1e-8 ltebound=1e-12;\n"
    "run;\nquit;\n";

}  // namespace

// Fits of the closed-form references: estimates (and standard errors, from
// the integrated sensitivities, where the reference has them) and each
// equation's sum of squares.
//   decay   - exponential decay with its start value estimated;
//   twocomp - two coupled states, both observed (a stacked fit of the
//             matrix exponential's solution);
//   x1only  - the same system with only x1 in the data: x2 is carried by
//             the integration alone, its equation's parameter C estimated
//             through x1;
//   delete  - the decay with the program's DELETE after t = 8;
//   forced  - a decay driven by an input of the data (2 + sin t at the
//             observations), linear between them.
TEST(DertFit, FitsMatchTheClosedFormFits) {
  struct Case {
    const char* name;
    const char* program;
    std::vector<std::string> parms;
    std::vector<std::pair<std::string, std::string>> sse;   // equation, reference key
    double relEst;
  };
  const Case cases[] = {
      {"decay", kDecay, {"K", "Y0"}, {{"Y", "sse"}}, 1e-6},
      {"twocomp", kTwoComp, {"A", "B", "C", "X10"}, {{"X1", "sse_x1"}, {"X2", "sse_x2"}}, 1e-6},
      {"x1only", kX1Only, {"A", "B", "C", "X10"}, {{"X1", "sse_x1"}}, 1e-5},
      {"delete", kDelete, {"K", "Y0"}, {{"Y", "sse"}}, 1e-6},
      {"forced", kForced, {"K", "B", "Y0"}, {{"Y", "sse"}}, 1e-6},
  };
  const auto all = reference();
  for (const Case& c : cases) {
    const auto& ref = all.at(c.name);
    const e2e::Result r = e2e::runJson(c.program);
    // Shared parameters draw a warning, nothing worse.
    ASSERT_LE(r.status, 1) << c.name << r.out;
    EXPECT_TRUE(e2e::lines(r.out, "ERROR:").empty()) << c.name << r.out;
    const auto got = estimates(r.json);
    for (const std::string& p : c.parms) {
      ASSERT_TRUE(got.count(p)) << c.name << " " << p << r.out;
      const Ref& want = ref.at(p);
      EXPECT_NEAR(got.at(p).est, want.est, c.relEst * std::fabs(want.est)) << c.name << " " << p;
      if (!std::isnan(want.se)) {
        EXPECT_NEAR(got.at(p).se, want.se, 1e-4 * want.se) << c.name << " " << p;
      }
    }
    const auto s = sse(r.json);
    for (const auto& [eq, key] : c.sse) {
      ASSERT_TRUE(s.count(eq)) << c.name << " " << eq;
      EXPECT_NEAR(s.at(eq), ref.at(key).est, 1e-5 * ref.at(key).est) << c.name << " " << eq;
    }
  }
}

// Without DYNAMIC each interval starts from the value observed at its start:
// one-step-ahead predictions. The first observation starts the series and
// adds nothing to the sum of squares.
TEST(DertFit, StaticIntegrationStartsEachIntervalFromTheData) {
  const auto ref = reference().at("static");
  const e2e::Result r = e2e::runJson(kStatic);
  ASSERT_EQ(r.status, 0) << r.out;
  const auto got = estimates(r.json);
  ASSERT_TRUE(got.count("K")) << r.out;
  EXPECT_NEAR(got.at("K").est, ref.at("K").est, 1e-6 * ref.at("K").est);
  EXPECT_NEAR(sse(r.json).at("Y"), ref.at("sse").est, 1e-5 * ref.at("sse").est);
}

// The Equations tree names the differential equations after the parameters.
TEST(DertFit, EquationsTreeListsTheDifferentialEquations) {
  const e2e::Result r = e2e::run(kTwoComp);
  EXPECT_NE(r.out.find("      X10\n  Differential equations\n    DERT.X1\n    DERT.X2\n"), std::string::npos)
      << r.out;
  // A model without them has no such section.
  EXPECT_EQ(e2e::run("model data=data.decay;\n parms k 1;\n y = exp(-k*t);\n fit y;\nrun;\nquit;\n")
                .out.find("Differential equations"),
            std::string::npos);
}

// Set-up findings: a TIME= variable the data do not hold cannot drive the
// integration (the task stops); a start value for a state read from the
// data is ignored unless the integration is DYNAMIC (the fit goes on).
TEST(DertFit, SetupFindings) {
  struct Case {
    const char* what;
    const char* fit;
    const char* line;
    bool estimates;
  };
  const Case cases[] = {
      {"time variable outside the data", "fit y / time=clock;",
       "ERROR: The time variable CLOCK is not a variable of the input data set.", false},
      {"start value of a data variable, static", "fit y init=(y=4) / time=t;",
       "WARNING: The initial value of Y is ignored: the variable is read from the data and the integration is "
       "not DYNAMIC.",
       true},
  };
  for (const Case& c : cases) {
    const e2e::Result r = e2e::run(std::string("model data=data.decay;\n parms k 0.3;\n dert.y = -k*y;\n ") + c.fit +
                                   "\nrun;\nquit;\n");
    EXPECT_EQ(e2e::lines(r.out, c.line).size(), 1u) << c.what << r.out;
    EXPECT_EQ(r.out.find("Parameter Estimates") != std::string::npos, c.estimates) << c.what << r.out;
  }
}

namespace {

// The time in "...failed at time T: ..." lines, in order.
std::vector<double> failTimes(const std::vector<std::string>& ls) {
  std::vector<double> v;
  for (const std::string& l : ls) {
    const size_t at = l.find(" at time ");
    v.push_back(at == std::string::npos ? NAN : std::stod(l.substr(at + 9)));
  }
  return v;
}

}  // namespace

// A failed integration ends its series: the observations after it have no
// prediction and drop out, and with ITPRINT the pass reports why it failed
// and when. Each case fails in one interval, so the fit equals the same
// model's fit with the later observations deleted.
//   missing  - the derivative is missing after t = 6.2;
//   singular - after t = 5.2 two coupled states make the iteration matrix
//              singular in floating point (I - h J loses its identity);
//   blow-up  - y' = k y^2 runs to infinity at t = 1/(k y0) = 5, and the
//              step falls below the smallest step on the way.
TEST(DertFit, FailedIntegrationsAreReportedAndDropTheirObservations) {
  struct Case {
    const char* what;
    const char* body;
    const char* fitOpts;
    const char* tail;     // the message's end
    double lo, hi;        // the failure time
    const char* cutoff;   // the equivalent DELETE, or null
    int used;
  };
  const Case cases[] = {
      {"missing", " if t < 6.2 then dert.y = -k*y; else dert.y = .;\n", "", ": a derivative is missing, not finite or too large.",
       6.0, 6.2, "t > 6", 13},
      {"singular",
       " dert.y = -k*y;\n if t > 5.2 then c = 1e30; else c = 0;\n dert.u = c*(u + w);\n dert.w = c*(u + w);\n",
       " u=0 w=0", ": the iteration matrix is singular.", 5.2, 5.5, "t > 5", 11},
      {"blow-up", " dert.y = k*y*y;\n", "", ": the step fell below the smallest step 1e-14.", 4.999, 5.0, nullptr, 0},
  };
  for (const Case& c : cases) {
    const bool blow = c.cutoff == nullptr;
    const std::string parms = blow ? " parms k 0.2 y0 1;\n" : " parms k 0.3 y0 4;\n";
    const std::string fit = std::string(" fit y init=(y=y0") + c.fitOpts + ") / time=t dynamic itprint" +
                            (blow ? " maxiter=0" : "") + ";\nrun;\nquit;\n";
    const e2e::Result r = e2e::runJson("model data=data.decay;\n" + parms + c.body + fit);
    const auto msgs = e2e::lines(r.out, "WARNING: The integration of the differential equations failed at time ");
    // Every pass reports, the final statistics pass included.
    ASSERT_GE(msgs.size(), 2u) << c.what << r.out;
    for (const std::string& m : msgs) EXPECT_EQ(m.substr(m.size() - std::strlen(c.tail)), c.tail) << c.what;
    for (double t : failTimes(msgs)) {
      EXPECT_GE(t, c.lo) << c.what;
      EXPECT_LE(t, c.hi) << c.what;
    }
    if (blow) continue;
    ASSERT_LE(r.status, 1) << c.what << r.out;
    const auto got = estimates(r.json);
    const e2e::Result ref = e2e::runJson(std::string("model data=data.decay;\n") + parms + " dert.y = -k*y;\n if " +
                                         c.cutoff + " then delete;\n fit y init=(y=y0) / time=t dynamic;\nrun;\nquit;\n");
    const auto want = estimates(ref.json);
    for (const char* p : {"K", "Y0"}) {
      ASSERT_TRUE(got.count(p) && want.count(p)) << c.what << r.out << ref.out;
      EXPECT_NEAR(got.at(p).est, want.at(p).est, 1e-6 * std::fabs(want.at(p).est)) << c.what << " " << p;
      EXPECT_NEAR(got.at(p).se, want.at(p).se, 1e-4 * want.at(p).se) << c.what << " " << p;
    }
    EXPECT_NE(r.out.find("Observations Used                   " + std::to_string(c.used)), std::string::npos)
        << c.what << r.out;
  }
}

// The failure is reported only with ITPRINT or when the estimation did not
// converge, and never after integrations that all succeeded.
TEST(DertFit, FailureReportNeedsItprintOrNonConvergence) {
  const std::string missing =
      "model data=data.decay;\n parms k 0.3 y0 4;\n if t < 6.2 then dert.y = -k*y; else dert.y = .;\n";
  struct Case {
    const char* what;
    std::string program;
    bool reported;
  };
  const Case cases[] = {
      {"failure, converged, no ITPRINT", missing + " fit y init=(y=y0) / time=t dynamic;\nrun;\nquit;\n", false},
      {"failure, not converged", missing + " fit y init=(y=y0) / time=t dynamic maxiter=1 converge=1e-12;\nrun;\nquit;\n",
       true},
      {"no failure, ITPRINT",
       "model data=data.decay;\n parms k 0.3 y0 4;\n dert.y = -k*y;\n fit y init=(y=y0) / time=t dynamic itprint;\n"
       "run;\nquit;\n",
       false},
  };
  for (const Case& c : cases) {
    const e2e::Result r = e2e::run(c.program);
    EXPECT_EQ(e2e::lines(r.out, "WARNING: The integration of the differential equations failed").empty(), !c.reported)
        << c.what << r.out;
  }
}

// Variables the program computes from the states move with them: an
// intermediate flux leaves the decay fit as it is, and a variable the data
// observe is fitted through the states' sensitivities, the start value's
// included. Both are listed in the Equations tree.
TEST(DertFit, VariablesComputedFromTheStates) {
  struct Case {
    const char* name;   // reference case
    const char* program;
    std::vector<std::string> parms;
    const char* tree;
  };
  const Case cases[] = {
      {"decay",
       "model data=data.decay;\n parms k 0.3 y0 4;\n z = k*y;\n dert.y = -z;\n"
       " fit y init=(y=y0) / time=t dynamic converge=1e-8 ltebound=1e-12;\nrun;\nquit;\n",
       {"K", "Y0"},
       "  Differential equations\n    DERT.Y\n  Variables computed from differential variables\n    Z\n"},
      {"observed",
       "model data=data.decay;\n parms k 0.4 u0 12.5;\n dert.u = -k*u;\n y = k*u;\n"
       " fit y init=(u=u0) / time=t dynamic converge=1e-8 ltebound=1e-12;\nrun;\nquit;\n",
       {"K", "U0"},
       "  Differential equations\n    DERT.U\n"},
  };
  const auto all = reference();
  for (const Case& c : cases) {
    const e2e::Result r = e2e::runJson(c.program);
    ASSERT_EQ(r.status, 0) << c.name << r.out;
    EXPECT_NE(r.out.find(c.tree), std::string::npos) << c.name << r.out;
    const auto got = estimates(r.json);
    for (const std::string& p : c.parms) {
      ASSERT_TRUE(got.count(p)) << c.name << " " << p << r.out;
      const Ref& want = all.at(c.name).at(p);
      EXPECT_NEAR(got.at(p).est, want.est, 1e-6 * std::fabs(want.est)) << c.name << " " << p;
      EXPECT_NEAR(got.at(p).se, want.se, 1e-4 * want.se) << c.name << " " << p;
    }
    EXPECT_NEAR(sse(r.json).at("Y"), all.at(c.name).at("sse").est, 1e-5 * all.at(c.name).at("sse").est) << c.name;
  }
}

// Derivatives that read each other (here through a retained variable) take
// the other's value of the previous evaluation; the first integration
// evaluates twice and warns, once per fit, when the values differ. Reading
// each other without effect, or a chain without a loop, draws nothing.
TEST(DertFit, CyclicDerivativesWarnOnce) {
  const std::string head = "model data=data.twocomp;\n parms a 0.5 b 0.2 c 0.3 x10 8;\n";
  const std::string tail = " fit x1 x2 init=(x1=x10 x2=0) / time=t dynamic;\nrun;\nquit;\n";
  struct Case {
    const char* what;
    const char* body;
    size_t warnings;
  };
  const Case cases[] = {
      {"cycle", " retain g 0;\n dert.x1 = -a*x1 + b*x2 + 0.1*g;\n dert.x2 = a*x1 - c*x2 + 0.1*dert.x1;\n g = dert.x2;\n",
       1},
      {"cycle without effect",
       " retain g 0;\n dert.x1 = -a*x1 + b*x2 + 0*g;\n dert.x2 = a*x1 - c*x2 + 0.1*dert.x1;\n g = dert.x2;\n", 0},
      {"chain", " dert.x2 = a*x1 - c*x2;\n dert.x1 = -a*x1 + b*x2 + 0*dert.x2;\n", 0},
  };
  for (const Case& c : cases) {
    const e2e::Result r = e2e::run(head + c.body + tail);
    EXPECT_EQ(e2e::lines(r.out, "WARNING: The derivatives of the differential equations are defined cyclically: a "
                                "second evaluation gave other values.")
                  .size(),
              c.warnings)
        << c.what << r.out;
    // The integration goes on: the fit ends with estimates.
    EXPECT_NE(r.out.find("Parameter Estimates"), std::string::npos) << c.what << r.out;
  }
}

// States and sensitivities far below the absolute error floor (the decay in
// units of 1/1000) get scales of their own, which DEBUG shows: the state's
// block takes about the start value as its scale. In its own units the
// decay's state keeps a unit scale; only the sensitivity by K, which starts
// at 0, is rescaled. Both fits match the closed form.
TEST(DertFit, SmallBlocksAreRescaled) {
  struct Case {
    const char* name;
    const char* data;
    double start;
    bool stateRescaled;
  };
  const Case cases[] = {{"small", "decaysmall", 0.004, true}, {"decay", "decay", 4, false}};
  const auto all = reference();
  const std::string prefix = "Rescaling - abslte = 1 Norm = ";
  for (const Case& c : cases) {
    std::ostringstream program;
    program << "model data=data." << c.data << ";\n parms k 0.3 y0 " << c.start << ";\n dert.y = -k*y;\n"
            << " fit y init=(y=y0) / time=t dynamic converge=1e-6 ltebound=1e-12 debug;\nrun;\nquit;\n";
    const e2e::Result r = e2e::runJson(program.str());
    ASSERT_EQ(r.status, 0) << c.name << r.out;
    const auto lines = e2e::lines(r.out, prefix);
    EXPECT_FALSE(lines.empty()) << c.name << r.out;
    bool state = false;
    for (const std::string& l : lines) {
      // Each new scale is a size that fell below 0.01 times the unit scale.
      const double norm = std::stod(l.substr(prefix.size()));
      EXPECT_TRUE(norm > 0 && norm < 0.01) << l;
      state = state || (norm > 0.5 * c.start && norm < 2 * c.start);
    }
    EXPECT_EQ(state, c.stateRescaled) << c.name << r.out;
    const auto got = estimates(r.json);
    for (const char* p : {"K", "Y0"}) {
      ASSERT_TRUE(got.count(p)) << c.name << " " << p << r.out;
      const Ref& want = all.at(c.name).at(p);
      EXPECT_NEAR(got.at(p).est, want.est, 1e-7 * std::fabs(want.est)) << c.name << " " << p;
      EXPECT_NEAR(got.at(p).se, want.se, 1e-4 * want.se) << c.name << " " << p;
    }
  }
}

// INTGPRINT: one IterIntg table per integrated interval, a row after each
// accepted step with the time, the step, each state and its derivative and
// each variable computed from the states; DETAILS adds the sensitivities.
// At the start values (MAXITER=0) every row follows the closed form
// y = 4 exp(-0.3 t), and each table ends at an observation's time.
TEST(DertFit, IntegrationTables) {
  const char* program =
      "model data=data.decay;\n parms k 0.3 y0 4;\n z = 2*y;\n dert.y = -k*z/2;\n"
      " fit y init=(y=y0) / time=t dynamic intgprint maxiter=0%s;\nrun;\nquit;\n";
  for (const bool details : {false, true}) {
    char text[512];
    std::snprintf(text, sizeof text, program, details ? " details" : "");
    const e2e::Result r = e2e::runJson(text);
    ASSERT_LE(r.status, 1) << r.out;
    int tables = 0, withSens = 0;
    for (;; ++tables) {
      const e2e::Table t = e2e::table(r.json, "IterIntg", "", tables);
      if (!t.found) break;
      ASSERT_FALSE(t.rows.empty()) << tables;
      EXPECT_EQ(t.title, "Integration of the Differential Equations");
      double prev = -1;
      for (const e2e::TableRow& row : t.rows) {
        const double tt = row.num.at("Time"), y = 4 * std::exp(-0.3 * tt);
        EXPECT_GT(tt, prev);
        EXPECT_GT(row.num.at("Timestep"), 0);
        // LTEBOUND= 1e-9 per step against ABSLTE= 1: an absolute bound.
        EXPECT_NEAR(row.num.at("Y"), y, 2e-6) << "t " << tt;
        EXPECT_NEAR(row.num.at("Y'"), -0.3 * row.num.at("Y"), 1e-12);
        EXPECT_NEAR(row.num.at("Z"), 2 * row.num.at("Y"), 1e-12);
        prev = tt;
        if (!row.num.count("@Y/@K")) continue;
        ++withSens;
        const double sk = row.num.at("@Y/@K"), s0 = row.num.at("@Y/@Y0");
        EXPECT_NEAR(sk, -tt * y, 1e-5) << "t " << tt;
        EXPECT_NEAR(s0, std::exp(-0.3 * tt), 1e-5) << "t " << tt;
        EXPECT_NEAR(row.num.at("@Y/@K'"), -row.num.at("Y") - 0.3 * sk, 1e-10);
        EXPECT_NEAR(row.num.at("@Y/@Y0'"), -0.3 * s0, 1e-10);
      }
      // The first pass integrates from t = 0 to 10 in steps of 0.5.
      if (tables < 20) {
        EXPECT_NEAR(t.rows.back().num.at("Time"), 0.5 * (tables + 1), 1e-12);
      }
    }
    EXPECT_GE(tables, 20) << r.out;
    EXPECT_EQ(withSens > 0, details);
  }
  // Without INTGPRINT there is no table.
  const e2e::Result plain = e2e::runJson(
      "model data=data.decay;\n parms k 0.3 y0 4;\n dert.y = -k*y;\n fit y init=(y=y0) / time=t dynamic;\nrun;\nquit;\n");
  EXPECT_FALSE(e2e::table(plain.json, "IterIntg").found);
}
