// The FIT setup through the command: the Equations tree and the setup
// factoids in the listing and in the JSON output, and the setup's messages.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test/e2e/json_support.h"
#include "test/e2e/json_tables.h"
#include "test/e2e/run_support.h"

namespace {

std::string listingBlock(const std::string& out, const std::string& first, size_t count) {
  const size_t at = out.find("\n" + first + "\n");
  if (at == std::string::npos) return "";
  size_t end = at + 1;
  for (size_t i = 0; i < count && end != std::string::npos; ++i) end = out.find('\n', end + 1);
  return out.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
}

const char* kLinear =
    "model data=data.longley;\n"
    "   parms a b;\n"
    "   employed = a + b * gnp;\n"
    "   fit employed;\n"
    "run;\nquit;\n";

// Klein's model with lags in the program and a transformed regressor.
const char* kKleinWithLags =
    "model data=data.klein;\n"
    "   endogenous consump invest privWage;\n"
    "   exogenous govWage govExp taxes trend capitalLag corpProf gnp;\n"
    "   parms c0-c3 i0-i3 w0-w3;\n"
    "   consump = c0 + c1 * corpProf + c2 * lag(corpProf) + c3 * (privWage + govWage);\n"
    "   invest = i0 + i1 * corpProf + i2 * lag(corpProf) + i3 * capitalLag;\n"
    "   x = gnp + taxes - govWage;\n"
    "   privWage = w0 + w1 * x + w2 * lag(x) + w3 * trend;\n"
    "   instruments govExp taxes govWage trend capitalLag corpProfLag gnpLag;\n"
    "   fit consump invest privWage / ols 2sls 3sls;\n"
    "run;\nquit;\n";

}  // namespace

TEST(FitSetupCommand, KleinTreeListsEquationsParametersAndInstruments) {
  const e2e::Result r = e2e::run(kKleinWithLags);
  const std::string tree = listingBlock(r.out, "The 3 Equations to Estimate are", 40);
  EXPECT_NE(tree.find("  CONSUMP =\n    F\n      C0\n"), std::string::npos) << r.out;
  EXPECT_NE(tree.find("  PRIVWAGE =\n    F\n      W0\n"), std::string::npos) << tree;
  EXPECT_NE(tree.find("      W3\n  Instruments\n    1\n    GOVEXP\n    TAXES\n    GOVWAGE\n    TREND\n"
                      "    CAPITALLAG\n    CORPPROFLAG\n    GNPLAG"),
            std::string::npos)
      << tree;
  // The program's largest lag, and no weight variable.
  EXPECT_NE(r.out.find("Maximum lag    1"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Weight variable"), std::string::npos) << r.out;
  // The lagged values leave the first year out, and the methods run.
  EXPECT_TRUE(e2e::lines(r.out, "ERROR:").empty()) << r.out;
  EXPECT_NE(r.out.find("NOTE: At 3SLS Iteration 1 CONVERGE criteria met."), std::string::npos) << r.out;
}

TEST(FitSetupCommand, TreeAndFactoidsAreInTheJsonOutput) {
  char path[] = "/tmp/tvx_fitsetup_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  const std::string program =
      "model data=data.longley;\n"
      "   parms a 1 b 0.5;\n"
      "   employed = a * gnp ** b;\n"
      "   _weight_ = 1 / gnp;\n"
      "   fit employed;\n"
      "run;\nquit;\n";
  const e2e::Result r = e2e::run(program, "", std::string("--json ") + path);
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  // The JSON output is indented: white space outside the strings goes.
  std::string j;
  bool quoted = false;
  for (char ch : s.str()) {
    if (ch == '"' && (j.empty() || j.back() != '\\')) quoted = !quoted;
    if (quoted || (ch != ' ' && ch != '\n')) j += ch;
  }
  std::remove(path);
  EXPECT_NE(j.find("\"path\":\"kym.model.Equations\""), std::string::npos) << j.substr(0, 2000);
  EXPECT_NE(j.find("\"title\":\"The Equation to Estimate is\""), std::string::npos);
  for (const char* row : {"{\"level\":2,\"text\":\"EMPLOYED =\"}", "{\"level\":3,\"text\":\"F\"}",
                          "{\"level\":4,\"text\":\"A\"}", "{\"level\":4,\"text\":\"B\"}"})
    EXPECT_NE(j.find(row), std::string::npos) << row;
  EXPECT_NE(j.find("\"path\":\"kym.model.WgtVar\""), std::string::npos);
  EXPECT_NE(j.find("_WEIGHT_"), std::string::npos);
  EXPECT_EQ(j.find("kym.model.LagLength"), std::string::npos);
  (void)r;
}

TEST(FitSetupCommand, SetupMessagesReachTheLog) {
  struct Case {
    const char* what;
    std::string program;
    std::string line;
    bool tree;   // the setup went through and showed the tree
  } cases[] = {
      {"default OLS", kLinear, "NOTE: At OLS Iteration 1 CONVERGE criteria met.", true},
      {"assigned parameter",
       "model data=data.longley;\n parms a b;\n b = 2;\n employed = a + b * gnp;\n fit employed;\nrun;\nquit;\n",
       "WARNING: The parameter B is assigned in the model program; it is not estimated.", true},
      {"no parameter at all",
       "model data=data.longley;\n employed = 2 * gnp;\n fit employed;\nrun;\nquit;\n",
       "ERROR: The model program has no parameters to estimate.", false},
      {"instruments for OLS",
       "model data=data.longley;\n parms a b;\n employed = a + b * gnp;\n instruments population;\n"
       " fit employed / ols;\nrun;\nquit;\n",
       "WARNING: Instruments are given, but no requested method uses them.", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const e2e::Result r = e2e::run(c.program);
    EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Equation to Estimate is") != std::string::npos, c.tree) << r.out;
  }
}

TEST(FitSetupCommand, TestEstimateRestrictAndBoundsStatementsAreCheckedAgainstTheModel) {
  struct Case {
    const char* what;
    const char* statements;
    std::vector<std::string> lines;   // each must appear in the log
    bool tree;
  } cases[] = {
      {"restrictions and bounds over parameters go through",
       " restrict b + c = 1, a > 0;\n bounds 0 <= b <= 10, c < a;\n", {}, true},
      {"a restriction that reads the data is compiled all the same",
       " restrict b + c = gnp;\n",
       {"WARNING: The RESTRICT statement uses GNP, which depends on the observation; it is compiled all the same."},
       true},
      {"a TEST and an ESTIMATE of no parameter are dropped",
       " test b = 0, c = 0;\n test gnp = 0;\n estimate 'double' 2 * 3;\n estimate b + c;\n",
       {"WARNING: The TEST statement uses GNP, which depends on the observation; it is compiled all the same.",
        "NOTE: The TEST GNP = 0 involves no estimated parameter; it is dropped.",
        "NOTE: The ESTIMATE double involves no estimated parameter; it is dropped."},
       true},
      {"a declared endogenous variable the program never mentions", " endogenous unused;\n",
       {"WARNING: The endogenous variable UNUSED is neither used nor assigned in the model program."}, true},
      {"a bound on a data variable stops the task",
       " bounds 0 <= b, gnp > c;\n",
       {"ERROR: A BOUNDS statement names symbols that are neither parameters nor constants; they are listed in "
        "the log.",
        "GNP"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string program = std::string("model data=data.longley;\n parms a b c;\n") +
                                " employed = a + b * gnp + c * population;\n" + c.statements +
                                " fit employed;\nrun;\nquit;\n";
    const e2e::Result r = e2e::run(program);
    for (const std::string& l : c.lines) EXPECT_NE(r.out.find(l), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Equation to Estimate is") != std::string::npos, c.tree) << r.out;
    if (c.lines.empty() || c.lines[0].rfind("NOTE", 0) == 0) {
      EXPECT_EQ(r.out.find("WARNING"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("NOTE: At OLS Iteration"), std::string::npos) << r.out;
    }
  }
}

TEST(FitSetupCommand, ModelSummaryAndSizeFactoidInTheListingAndJson) {
  for (const bool details : {false, true}) {
    SCOPED_TRACE(details);
    char path[] = "/tmp/tvx_fitsize_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    const std::string program = std::string("model data=data.longley") + (details ? " details" : "") +
                                ";\n parms a b c;\n employed = a + b * gnp + c * population;\n"
                                " fit employed;\nrun;\nquit;\n";
    const e2e::Result r = e2e::run(program, "", std::string("--json ") + path);
    std::ifstream in(path);
    std::stringstream js;
    js << in.rdbuf();
    std::remove(path);
    const std::string j = js.str();
    EXPECT_EQ(r.out.find("model summary is not available"), std::string::npos) << r.out;
    // The model's counts and its tree of variables, parameters and equations.
    EXPECT_NE(j.find("kym.model.ModSummary"), std::string::npos);
    EXPECT_NE(j.find("kym.model.ModVars"), std::string::npos);
    const std::string counts = listingBlock(r.out, "                                                           Model Summary", 8);
    for (const char* row : {"Model variables    1", "Parameters         3", "Equations          1"})
      EXPECT_NE(counts.find(row), std::string::npos) << row << "\n" << r.out;
    // The problem's sizes only with DETAILS: 3 parameters and the
    // objective; the constant row, two derivative rows and the residual;
    // 8 * 4 * 5 / 2 bytes.
    EXPECT_EQ(j.find("kym.model.SizeInfo") != std::string::npos, details);
    if (details) {
      const std::string size = listingBlock(r.out, "                                                        Size of the problem", 8);
      for (const char* row : {"Parameters (with the objective)       4", "Rows of the cross-products matrix     4",
                              "Derivatives                           3", "Bytes of the cross-products matrix    80"})
        EXPECT_NE(size.find(row), std::string::npos) << row << "\n" << r.out;
    }
  }
}

TEST(FitSetupCommand, ListderListsTheDerivativesOfTheTask) {
  for (const bool listder : {false, true}) {
    SCOPED_TRACE(listder);
    const std::string program = std::string("model data=data.longley;\n parms a b;\n employed = a + b * gnp;\n") +
                                " fit employed" + (listder ? " / listder" : "") + ";\nrun;\nquit;\n";
    const e2e::Result r = e2e::run(program);
    const size_t at = r.out.find("Derivatives of the equations by the parameters\n");
    EXPECT_EQ(at != std::string::npos, listder) << r.out;
    if (listder) {
      EXPECT_NE(r.out.find("  @RESID.EMPLOYED/@A = 1\n", at), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("  @PRED.EMPLOYED/@B = GNP\n", at), std::string::npos) << r.out;
    }
  }
}

// The variance equations are listed under their equation where the
// likelihood fits them: FIML, and the t error model whose variance is an
// H. equation. Each VAR row carries the parameters of its H. equation,
// in the listing and in the JSON tree.
TEST(FitSetupCommand, TreeListsVarianceEquationsFittedByTheLikelihood) {
  struct Case {
    const char* what;
    const char* program;
    const char* block;  // the tree's rows from the equation on
    std::vector<std::pair<int, std::string>> rows;
  };
  const std::vector<Case> cases = {
      {"FIML", "model data=d.hetvar;\n   parms a b c d;\n   y = a + b*x;\n   h.y = exp(c + d*x);\n   fit y / fiml;\n",
       "  Y =\n    F\n      A\n        @Y/@A\n      B\n  VAR(Y) =\n    H\n      C\n      D\n",
       {{2, "Y ="}, {3, "F"}, {4, "A"}, {5, "@Y/@A"}, {4, "B"}, {2, "VAR(Y) = "}, {3, "H"}, {4, "C"}, {4, "D"}}},
      {"t errors",
       "model data=d.tdist;\n   parms a b s2 c;\n   y = a + b*x;\n   h.y = exp(s2 + c*x);\n"
       "   errormodel y ~ t(h.y, 5);\n   fit y;\n",
       "  Y =\n    F\n      A\n        @Y/@A\n      B\n  VAR(Y) =\n    H\n      S2\n      C\n",
       {{2, "Y ="}, {3, "F"}, {4, "A"}, {5, "@Y/@A"}, {4, "B"}, {2, "VAR(Y) = "}, {3, "H"}, {4, "S2"}, {4, "C"}}},
  };
  for (const Case& c : cases) {
    const e2e::Result r = e2e::runJson(std::string(c.program) + "run;\nquit;\n", "",
                                       "--lib d=" + std::string(TVX_SOURCE_DIR) + "/test/e2e/data");
    EXPECT_EQ(r.status, 0) << c.what << r.out;
    const std::string tree = listingBlock(r.out, "The Equation to Estimate is", 12);
    EXPECT_NE(tree.find(std::string("The Equation to Estimate is\n") + c.block), std::string::npos)
        << c.what << "\n" << tree;
    std::vector<std::pair<int, std::string>> rows;
    const auto doc = e2e::Json::parse(r.json, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << c.what;
    for (const auto& o : doc["objects"])
      if (o.value("path", "") == "kym.model.Equations")
        for (const auto& row : o["rows"])
          if (row["level"].get<int>() > 1) rows.emplace_back(row["level"].get<int>(), row["text"].get<std::string>());
    EXPECT_EQ(rows, c.rows) << c.what;
    // The likelihood went on to estimate every parameter the tree names.
    std::vector<std::string> named, estimated;
    for (const auto& [level, text] : c.rows)
      if (level == 4) named.push_back(text);
    for (const e2e::TableRow& row : e2e::table(r.json, "ParameterEstimates").rows)
      estimated.push_back(row.text.at("Parameter"));
    EXPECT_EQ(estimated, named) << c.what << r.out;
  }
}

// The tree shows each derivative by its display name: '@' and what follows
// RESID., PRED. or EQ., the same in the listing and in the JSON tree.
TEST(FitSetupCommand, TreeShowsDerivativesByTheirDisplayNames) {
  const struct {
    const char* what;
    std::string program;
    std::vector<std::pair<int, std::string>> rows;
  } cases[] = {
      {"an equation of its variable",
       "model data=data.klein;\n   parms c0 c1;\n   consump = c0 + c1*corpProf;\n   fit consump;\n",
       {{2, "CONSUMP ="}, {3, "F"}, {4, "C0"}, {5, "@CONSUMP/@C0"}, {4, "C1"}}},
      {"an equation in general form",
       "model data=data.klein;\n   parms c0 c1;\n   eq.cf = consump - c0 - c1*corpProf;\n   fit cf;\n",
       {{2, "CF ="}, {3, "F"}, {4, "C0"}, {5, "@CF/@C0"}, {4, "C1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const e2e::Result r = e2e::runJson(c.program + "run;\nquit;\n");
    EXPECT_EQ(r.status, 0) << r.out;
    std::vector<std::pair<int, std::string>> rows;
    const auto doc = e2e::Json::parse(r.json, nullptr, false);
    ASSERT_FALSE(doc.is_discarded());
    for (const auto& o : doc["objects"])
      if (o.value("path", "") == "kym.model.Equations")
        for (const auto& row : o["rows"])
          if (row["level"].get<int>() > 1) rows.emplace_back(row["level"].get<int>(), row["text"].get<std::string>());
    EXPECT_EQ(rows, c.rows);
    const std::string tree = listingBlock(r.out, "The Equation to Estimate is", 8);
    for (const auto& [level, text] : c.rows)
      EXPECT_NE(tree.find("\n" + std::string((size_t)(2 * (level - 1)), ' ') + text + "\n"), std::string::npos)
          << text << "\n" << tree;
    for (const char* word : {"RESID.", "PRED.", "EQ."}) EXPECT_EQ(tree.find(word), std::string::npos) << tree;
  }
}

// A distribution the FIT does not estimate is named as it is written, not
// padded to the width of the longest name.
TEST(FitSetupCommand, UnsupportedErrorDistributionIsNamedWithoutPadding) {
  const e2e::Result r = e2e::run(
      "model data=data.longley;\n   parms a b m 1;\n   employed = a + b*gnp;\n"
      "   errormodel employed ~ poisson(m);\n   fit employed;\nrun;\nquit;\n");
  EXPECT_NE(r.status, 0) << r.out;
  EXPECT_EQ(e2e::lines(r.out, "ERROR: The error distribution poisson is not supported.").size(), 1u) << r.out;
  EXPECT_EQ(r.out.find("poisson  "), std::string::npos) << r.out;
}

// A symbol that cannot serve as an equation, a variance equation or a
// parameter stops the fit after its message: nothing is estimated.
TEST(FitSetupCommand, UnusableEquationAndParameterSymbolsStopTheFit) {
  const std::string head = "model data=data.longley;\n parms a b";
  struct Case {
    const char* what;
    std::string program;
    std::string line;
  } cases[] = {
      {"referenced EQ. symbol taken as a parameter",
       head + ";\n z = eq.employed + a + b*gnp;\n fit employed;\n",
       "ERROR: The equation symbol EQ.EMPLOYED is a parameter."},
      {"declared H. parameter", head + " h.employed;\n employed = a + b*gnp;\n fit employed;\n",
       "ERROR: The equation symbol H.EMPLOYED is a parameter."},
      {"EQ. symbol never assigned",
       head + ";\n exogenous eq.employed;\n z = eq.employed + a + b*gnp;\n fit employed;\n",
       "ERROR: The equation EQ.EMPLOYED is never assigned in the model program."},
      {"H. symbol never assigned",
       head + ";\n exogenous h.employed;\n employed = a + b*gnp + 0*h.employed;\n fit employed;\n",
       "ERROR: The equation H.EMPLOYED is never assigned in the model program."},
      {"PARMS= names an array", head + ";\n array c[2] u v;\n employed = a + b*gnp;\n fit employed parms=(a b c);\n",
       "ERROR: The parameter C is not a program variable."},
      {"PARMS= names a character variable",
       head + ";\n s = \"abc\";\n employed = a + b*gnp;\n fit employed parms=(a b s);\n",
       "ERROR: The parameter S is not numeric."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const e2e::Result r = e2e::run(c.program + "run;\nquit;\n");
    EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("Parameter Estimates"), std::string::npos) << r.out;
  }
  // The same model with usable symbols is estimated.
  const e2e::Result ok = e2e::run(head + ";\n employed = a + b*gnp;\n fit employed parms=(a b);\nrun;\nquit;\n");
  EXPECT_EQ(ok.status, 0) << ok.out;
  EXPECT_NE(ok.out.find("Parameter Estimates"), std::string::npos) << ok.out;
}

// Parameters that are not estimated and control variables must have values
// where an equation uses them: the first ten are named, the rest counted,
// and the fit stops. With values the same models are estimated.
TEST(FitSetupCommand, MissingValuesOfParametersAndControlVariablesAreReported) {
  std::string cs, ks;
  for (int i = 1; i <= 12; ++i) {
    cs += " + c" + std::to_string(i);
    ks += " + k" + std::to_string(i);
  }
  struct Case {
    const char* what;
    std::string program;
    int named;                          // reports spelled out
    std::string kind;                   // "parameter" or "control variable"
    std::string first;                  // the first symbol named
    std::vector<std::string> counts;    // the summary lines that must follow
  } cases[] = {
      {"one parameter not estimated",
       "parms a b c;\n employed = a + b*gnp + c;\n fit employed parms=(a b);\n", 1, "parameter", "C",
       {"ERROR: 1 parameters not estimated have missing values."}},
      {"one control variable", "parms a b;\n control k;\n employed = a + b*gnp + k;\n fit employed;\n", 1,
       "control variable", "K", {}},
      {"twelve parameters not estimated",
       "parms a b c1-c12;\n employed = a + b*gnp" + cs + ";\n fit employed parms=(a b);\n", 10, "parameter", "C1",
       {"ERROR: 2 more parameter symbols with missing values are not listed.",
        "ERROR: 12 parameters not estimated have missing values."}},
      {"twelve control variables", "parms a b;\n control k1-k12;\n employed = a + b*gnp" + ks + ";\n fit employed;\n",
       10, "control variable", "K1", {"ERROR: 2 more control variable symbols with missing values are not listed."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const e2e::Result r = e2e::run("model data=data.longley;\n " + c.program + "run;\nquit;\n");
    const std::vector<std::string> named = e2e::lines(r.out, "ERROR: The " + c.kind + " ");
    ASSERT_EQ((int)named.size(), c.named) << r.out;
    EXPECT_EQ(named[0], "ERROR: The " + c.kind + " " + c.first + " used by the equation EMPLOYED has a missing value.");
    size_t at = r.out.find(named.back());
    for (const std::string& line : c.counts) {
      const size_t next = r.out.find(line, at);
      EXPECT_NE(next, std::string::npos) << line << "\n" << r.out;
      at = next;
    }
    if (c.kind != "parameter") {
      EXPECT_EQ(r.out.find("parameters not estimated have missing values"), std::string::npos) << r.out;
    }
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("Parameter Estimates"), std::string::npos) << r.out;
  }
  // Values given: nothing is reported and the fit runs.
  for (const std::string& program : {std::string("parms a b c 1;\n employed = a + b*gnp + c;\n fit employed parms=(a b);\n"),
                                    std::string("parms a b;\n control k 3;\n employed = a + b*gnp + k;\n fit employed;\n")}) {
    const e2e::Result r = e2e::run("model data=data.longley;\n " + program + "run;\nquit;\n");
    EXPECT_EQ(r.out.find("missing value"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Parameter Estimates"), std::string::npos) << r.out;
  }
}

namespace {

// A data column the program assigns is an equation of that column, not a
// transformation: a FIT that does not fit it reads the column's data values
// in the equations it fits, and a NOTE says so once, at the step's end,
// unless a FIT or SOLVE of the step uses that equation. On the five points
// y = (1, 3, 2, 5, 4), x = 1..5, R's lm(y ~ x) gives 0.6 and 0.8 (the
// untransformed x; lm(y ~ log(x)) would give 1.0539 and 2.0325).
TEST(FitSetupCommand, AssignedDataColumnThatIsNotFittedIsNoted) {
  const std::string lib = e2e::tempLib({{"five", "x,y\n1,1\n2,3\n3,2\n4,5\n5,4\n"}});
  const std::string note = "NOTE: The program assigns the data column X, which is an equation of X that no FIT or SOLVE "
                           "of this step uses: the equations that read X read its data values, not the value assigned.";
  const e2e::Result r = e2e::runJson("model data=d.five;\n   parms a b;\n   x = log(x);\n   y = a + b*x;\n"
                                     "   fit y;\nrun;\n",
                                     "", "--lib d=" + lib);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(e2e::lines(r.out, note).size(), 1u) << r.out;
  const auto est = e2e::estimates(r.json, "OLS");
  ASSERT_EQ(est.size(), 2u) << r.out;
  EXPECT_NEAR(est.at("A").est, 0.59999999999999931, 1e-12);
  EXPECT_NEAR(est.at("B").est, 0.80000000000000016, 1e-12);
  // A column assigned from another name is a variable of the program: no note.
  const e2e::Result t = e2e::run("model data=d.five;\n   parms a b;\n   lx = log(x);\n   y = a + b*lx;\n"
                                 "   fit y;\nrun;\n",
                                 "", "--lib d=" + lib);
  EXPECT_EQ(t.status, 0) << t.out;
  EXPECT_EQ(t.out.find("assigns the data column"), std::string::npos) << t.out;
}

// The note belongs to the step: one note however many FITs read the column,
// said after the step's last output; none when a later SOLVE (in the same
// run group or a later one) or another FIT uses the column's equation.
TEST(FitSetupCommand, AssignedDataColumnIsNotedOncePerStep) {
  const std::string lib =
      e2e::tempLib({{"five", "x,y,z\n1,1,0.5\n2,3,1\n3,2,1.5\n4,5,2.5\n5,4,2\n"}});
  const std::string note = "NOTE: The program assigns the data column X, which is an equation of X that no FIT or SOLVE "
                           "of this step uses";
  const std::string head = "model data=d.five;\n parms a b c 2;\n x = c*z;\n y = a + b*x;\n";
  const struct {
    const char* what;
    std::string tasks;
    size_t notes;
  } cases[] = {
      {"one FIT", "fit y;\nrun;\nquit;\n", 1},
      {"two FITs", "fit y / ols;\nrun;\nfit y / ols;\nrun;\nquit;\n", 1},
      {"a later FIT fits it", "fit y;\nrun;\nfit x;\nrun;\nquit;\n", 0},
      {"a SOLVE in the group", "fit y;\nsolve x / out=d.sol;\nrun;\nquit;\n", 0},
      {"a SOLVE in a later group", "fit y;\nrun;\nsolve x / out=d.sol;\nrun;\nquit;\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const e2e::Result r = e2e::run(head + c.tasks, "", "--lib d=" + lib);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(e2e::lines(r.out, note).size(), c.notes) << r.out;
    // Said at the step's end: after the last table of its tasks.
    if (c.notes == 1) {
      EXPECT_GT(r.out.find(note), r.out.rfind("Parameter Estimates")) << r.out;
    }
  }
}

}  // namespace
