// The model program through the command: the host compiles it before each
// run group, the procedure classifies its symbols, and compile errors stop
// the step with their lines. The cross-reference listing (XREF) shows what
// classification made of each name; LIST shows the compiled program.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "test/e2e/run_support.h"

namespace {

using e2e::lines;

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool has(const std::string& out, const std::string& line) {
  return out.find("\n" + line + "\n") != std::string::npos;
}

}  // namespace

TEST(ModelProgram, EveryExampleIsCompiledAndClassified) {
  struct Case {
    const char* file;
    std::vector<std::string> listed;   // lines of the listings
    std::vector<std::string> absent;
  } cases[] = {
      {"klein/fit3sls.tvx",
       {"  line 8: RESID.CONSUMP = (PRED.CONSUMP - ACTUAL.CONSUMP)",
        "  line 10: PRED.PRIVWAGE = (((C0 + (C1 * GNP)) + (C2 * GNPLAG)) + (C3 * TREND))",
        "  CONSUMP: variable, equation, in a model list, assigned, data column 2",
        "  CORPPROF: unclassified, read, data column 3", "  A0: parameter, read", "  C3: parameter, read",
        "  WAGES: unclassified, read, data column 13"},
       {"  WAGES: parameter"}},
      {"klein/simulate.tvx",
       {"  line 20: PRED.CAPITAL = (lag(CAPITAL) + INVEST)",
        "  line 18: PRED.GNP = ((CONSUMP + INVEST) + GOVEXP)",
        "  CAPITAL: endogenous variable, equation, lag 1, assigned, read, data column 15",
        "  GOVEXP: exogenous variable, read, data column 11", "  I3: parameter, read"},
       {}},
      {"kmenta/supply_demand.tvx",
       {"  line 10: EQ.DEMAND = (CONSUMP - ((D0 + (D1 * PRICE)) + (D2 * INCOME)))",
        "  PRICE: endogenous variable, read, data column 2", "  S3: parameter, read",
        // the equations named by EQ. become variables of the model
        "  DEMAND: variable, in a model list", "  SUPPLY: variable, in a model list"},
       {}},
      {"nonlinear/longley_power.tvx",
       {"  line 7: PRED.EMPLOYED = (A * (GNP ** B))",
        "  EMPLOYED: variable, equation, in a model list, assigned, data column 7", "  A: parameter, read",
        "  GNP: unclassified, read, data column 2"},
       {}},
  };
  for (const Case& c : cases) {
    // The example with XREF and LIST on its procedure statement.
    std::string text = readFile(std::string(TVX_SOURCE_DIR) + "/examples/" + c.file);
    text = std::regex_replace(text, std::regex("\nmodel (data=data\\.[a-z]+);"), "\nmodel $1 xref list;");
    ASSERT_NE(text.find(" xref list;"), std::string::npos) << c.file;
    const e2e::Result r = e2e::run(text);
    EXPECT_TRUE(has(r.out, "Cross Reference Listing")) << c.file << "\n" << r.out;
    for (const std::string& l : c.listed) EXPECT_TRUE(has(r.out, l)) << c.file << ": " << l << "\n" << r.out;
    for (const std::string& l : c.absent) EXPECT_EQ(r.out.find(l), std::string::npos) << c.file << ": " << l;
    EXPECT_EQ(r.out.find("Internal error"), std::string::npos) << c.file << "\n" << r.out;
    // The tasks run after the listings; the fits and the solves go through.
    EXPECT_EQ(lines(r.out, "ERROR:"), std::vector<std::string>{}) << c.file << "\n" << r.out;
  }
}

TEST(ModelProgram, MomentEquationsAreCompiledWhereTheStatementStands) {
  const e2e::Result r = e2e::run(
      "model data=data.klein list xref;\n"
      "  consump = a + b*gnp;\n"
      "  moment consump = (2 3);\n"
      "  fit consump;\n"
      "run;\n");
  EXPECT_EQ(r.out.find("Internal error"), std::string::npos) << r.out;
  for (const char* l : {"  line 2: RESID.CONSUMP = (PRED.CONSUMP - ACTUAL.CONSUMP)",
                        "  line 2: EQ._MOMENT_1 = ((CONSUMP ** 2) - (PRED.CONSUMP ** 2))",
                        "  line 2: EQ._MOMENT_2 = ((CONSUMP ** 3) - (PRED.CONSUMP ** 3))",
                        // undeclared names read by a FIT's program become parameters
                        "  A: parameter, in a model list, read", "  B: parameter, in a model list, read",
                        "  _MOMENT_1: variable, in a model list", "  _MOMENT_2: variable, in a model list",
                        "  GNP: unclassified, read, data column 8",
                        "NOTE: Run group 1 has 1 new task: FIT of CONSUMP _MOMENT_1 _MOMENT_2."})
    EXPECT_TRUE(has(r.out, l)) << l << "\n" << r.out;
  // The moment equations follow the equation they are taken of.
  EXPECT_LT(r.out.find("RESID.CONSUMP ="), r.out.find("EQ._MOMENT_1 ="));
}

TEST(ModelProgram, CompileErrorsStopTheStepWithTheirLines) {
  struct Case {
    const char* body;
    const char* error;
  } cases[] = {
      {"  y = 1;\n  do i = 1 to 3;\n  z = 2;\n", "ERROR: Line 3: The DO or SELECT group has no END."},
      {"  y = 1;\n  end;\n", "ERROR: Line 3: END without a matching DO or SELECT."},
      {"  y = 1;\n  consump = a + nosuchfn(gnp);\n", "ERROR: Line 3: Undefined function or array NOSUCHFN."},
      {"  y = 1;\n  consump = a + zdif10000(gnp);\n",
       "ERROR: Line 3: The order of ZDIF10000 is larger than 9999, the largest order of the LAG, DIF, ZLAG and ZDIF "
       "functions."},
  };
  for (const Case& c : cases) {
    const e2e::Result r =
        e2e::run(std::string("model data=data.klein;\n") + c.body + "  fit consump;\nrun;\n  fit consump;\nrun;\n");
    EXPECT_EQ(r.status, 2) << c.body << r.out;
    EXPECT_EQ(lines(r.out, "ERROR:"),
              (std::vector<std::string>{c.error, "ERROR: The MODEL step was not run because of the errors in its model program."}))
        << c.body << r.out;
    // Neither group runs.
    EXPECT_TRUE(lines(r.out, "NOTE: Run group").empty()) << c.body << r.out;
  }
}

TEST(ModelProgram, DeclarationsAndIdVariablesAreReportedByClassification) {
  struct Case {
    const char* body;
    std::vector<std::string> messages;   // WARNING and ERROR lines, and the NOTEs on ID variables
    bool runs;
  } cases[] = {
      {"  parms a;\n  endogenous a;\n  consump = a*gnp;\n",
       {"ERROR: The parameter A cannot be used this way in the model program."}, false},
      {"  endogenous consump;\n  exogenous consump;\n  consump = a*gnp;\n",
       {"ERROR: The variable CONSUMP cannot be used this way in the model program."}, false},
      {"  id year gnp;\n  consump = a*gnp;\n  year = 3;\n",
       {"WARNING: The ID variable YEAR is assigned a value in the model program.",
        "NOTE: The ID variable GNP is neither lagged nor assigned in the model program."}, true},
      {"  endogenous consump;\n  id consump;\n  consump = a*gnp;\n",
       {"WARNING: The ID variable CONSUMP is also an endogenous variable of the model.",
        "WARNING: The ID variable CONSUMP is assigned a value in the model program."}, true},
  };
  for (const Case& c : cases) {
    const e2e::Result r = e2e::run(std::string("model data=data.klein;\n") + c.body + "  fit consump;\nrun;\n");
    std::vector<std::string> got;
    for (const std::string& l : lines(r.out, ""))
      if ((l.rfind("ERROR:", 0) == 0 && l.find("not available yet") == std::string::npos) ||
          l.rfind("WARNING:", 0) == 0 || l.find("The ID variable") != std::string::npos)
        got.push_back(l);
    EXPECT_EQ(got, c.messages) << c.body << r.out;
    EXPECT_EQ(!lines(r.out, "NOTE: Run group").empty(), c.runs) << c.body << r.out;
  }
}

TEST(ModelProgram, DataOnAFitReplacesTheInputOfTheStep) {
  // PRICE is a column of KMENTA only: read from the FIT's data set it is a
  // variable of the data, not a parameter.
  const e2e::Result r = e2e::run(
      "model data=data.klein xref;\n  parms d0 d1;\n  consump = d0 + d1*price;\n"
      "  fit consump / data=data.kmenta;\nrun;\n");
  for (const char* l : {"  PRICE: unclassified, read, data column 2",
                        "  CONSUMP: variable, equation, in a model list, assigned, data column 1",
                        "  GNP: unclassified"})   // a column of KLEIN only is no longer bound
    EXPECT_TRUE(has(r.out, l)) << l << "\n" << r.out;
  EXPECT_EQ(r.out.find("PRICE: parameter"), std::string::npos) << r.out;
  // The fit reads KMENTA: CONSUMP on PRICE by least squares, 20 observations.
  EXPECT_TRUE(lines(r.out, "ERROR:").empty()) << r.out;
  EXPECT_NE(r.out.find("NOTE: At OLS Iteration 1 CONVERGE criteria met."), std::string::npos) << r.out;
}

// Two numbers of a program that agree to 15 digits are two numbers: the
// slope through their difference (2^-56 * 1e17) is estimated, and equals
// the plain slope divided by that difference.
TEST(ModelProgram, NumbersThatAgreeToFifteenDigitsStayApart) {
  const e2e::Result r = e2e::run(
      "model data=data.klein;\n"
      "  consump = a + b*(0.10000000000000002 - 0.1)*1e17*gnp;\n"
      "  fit consump;\n"
      "run;\n"
      "  consump = a + c*gnp;\n"
      "  fit consump;\n"
      "run;\n");
  EXPECT_EQ(r.status, 1) << r.out;   // the second fit's warning, below
  const std::regex row(R"(\n\s+([BC])\s+(-?[0-9.]+)\s+([0-9.]+)\s)");
  double b = 0, c = 0;
  for (std::sregex_iterator it(r.out.begin(), r.out.end(), row), end; it != end; ++it) {
    double& v = (*it)[1] == "B" ? b : c;
    if (v == 0) v = std::stod((*it)[2]);
  }
  ASSERT_NE(b, 0) << r.out;
  ASSERT_NE(c, 0) << r.out;
  EXPECT_NEAR(b * ((0.10000000000000002 - 0.1) * 1e17), c, 1e-9) << r.out;
  // B is reported not identified once: by the second fit, which no longer
  // reads it, not by the first.
  const std::string warn = "The parameter B is not identified in the OLS estimation";
  const size_t first = r.out.find(warn);
  ASSERT_NE(first, std::string::npos) << r.out;
  EXPECT_GT(first, r.out.find("Run group 2")) << r.out;
  EXPECT_EQ(r.out.find(warn, first + 1), std::string::npos) << r.out;
}
