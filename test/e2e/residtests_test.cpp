// The residual tests after a FIT through the command: Durbin-Watson
// statistics with exact probabilities, the Godfrey test, the Chow and
// predictive Chow tests and the normality tests, against values computed
// once with independent tools (test/e2e/data/make_residtests_reference.R),
// and the grouping of their tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fstream>
#include <map>
#include <cstdlib>
#include <unistd.h>
#include <vector>
#include <sstream>
#include <string>

#include "test/e2e/csv_support.h"
#include "test/e2e/json_support.h"
#include "test/e2e/json_tables.h"
#include "test/e2e/run_support.h"
#include "test/e2e/tempdir_fixture.h"
#include "test/support/reffile.h"

namespace {

const std::string kDataDir = std::string(TVX_SOURCE_DIR) + "/test/e2e/data";

double refv(const std::string& key) {
  static const std::map<std::string, double> m = testsupport::readReference(kDataDir + "/residtests_reference.txt");
  return testsupport::refValue(m, key);
}

double refDw(const std::string& key) {
  static const std::map<std::string, double> m = testsupport::readReference(kDataDir + "/dwprob_reference.txt");
  return testsupport::refValue(m, key);
}

e2e::Result runLine(const std::string& options) {
  return e2e::runJson("model data=d.line;\n parms a b;\n y = a + b*x;\n fit y / ols " + options + ";\nrun;\nquit;\n",
                      "", "--lib d=" + kDataDir);
}

// The enclosing groups of every object named `name`.
std::vector<std::vector<std::string>> groupsOf(const std::string& json, const std::string& name) {
  std::vector<std::vector<std::string>> out;
  const auto doc = e2e::Json::parse(json, nullptr, false);
  if (doc.is_discarded() || !doc.contains("objects")) return out;
  for (const auto& o : doc["objects"])
    if (o["name"] == name) out.push_back(o.contains("groups") ? o["groups"].get<std::vector<std::string>>()
                                                              : std::vector<std::string>{});
  return out;
}

bool inGroup(const std::string& json, const std::string& name, const std::string& group) {
  for (const auto& g : groupsOf(json, name))
    for (const auto& n : g)
      if (n == group) return true;
  return false;
}

TEST(ResidTestsCommand, DurbinWatsonOrdersAndExactProbabilities) {
  const e2e::Result r = runLine("dw=2 dwprob");
  const e2e::Table t = e2e::table(r.json, "DWTest");
  ASSERT_TRUE(t.found) << r.out;
  ASSERT_EQ(t.rows.size(), 2u);
  for (int j = 1; j <= 2; ++j) {
    const e2e::TableRow& row = t.rows[(size_t)j - 1];
    EXPECT_EQ(row.num.at("Order"), j);
    EXPECT_NEAR(row.num.at("DW"), refv("line_dw" + std::to_string(j)), 1e-10);
    EXPECT_NEAR(row.num.at("ProbDW"), refv("line_dwprob" + std::to_string(j)), 1e-5) << j;
    EXPECT_NEAR(row.num.at("ProbDW") + row.num.at("ProbDWNeg"), 1.0, 1e-14);
  }
  EXPECT_EQ(t.rows[0].text.at("Equation"), "Y");
  EXPECT_EQ(t.rows[1].text.at("Equation"), "");
  // The order-1 probability also agrees with a second independent tool.
  EXPECT_NEAR(t.rows[0].num.at("ProbDW"), refv("line_dwprob1_lmtest"), 1e-5);
}

TEST(ResidTestsCommand, DurbinWatsonWithoutProbabilities) {
  // DW=3 alone: three orders, no probability columns; DW=1 alone: no table.
  const e2e::Result r = runLine("dw=3");
  const e2e::Table t = e2e::table(r.json, "DWTest");
  ASSERT_TRUE(t.found) << r.out;
  ASSERT_EQ(t.rows.size(), 3u);
  EXPECT_EQ(t.rows[2].num.count("ProbDW"), 0u);
  EXPECT_NEAR(t.rows[1].num.at("DW"), refv("line_dw2"), 1e-10);
  EXPECT_FALSE(e2e::table(runLine("dw=1").json, "DWTest").found);
}

TEST(ResidTestsCommand, DurbinWatsonWeightedAndRestricted) {
  // A weighted fit: the exact probability of the sqrt(w)-scaled regression,
  // whose design is the weighted design itself (its constant column is
  // sqrt(w), no column of ones).
  const e2e::Result w = e2e::runJson(
      "model data=d.linew;\n parms a b;\n y = a + b*x;\n fit y / ols dw=2 dwprob;\n weight w;\nrun;\nquit;\n", "",
      "--lib d=" + kDataDir);
  const e2e::Table tw = e2e::table(w.json, "DWTest");
  ASSERT_TRUE(tw.found) << w.out;
  EXPECT_NEAR(tw.rows[0].num.at("DW"), refv("linew_dw1"), 1e-10);
  EXPECT_NEAR(tw.rows[0].num.at("ProbDW"), refv("linew_dwprob1"), 1e-5);
  EXPECT_NEAR(tw.rows[0].num.at("ProbDW"), refv("linew_dwprob1_lmtest"), 1e-5);
  // Under RESTRICT no probabilities: a note and the statistics alone.
  const e2e::Result r = e2e::runJson(
      "model data=d.line;\n parms a b;\n y = a + b*x;\n restrict b = 2;\n fit y / ols dw=2 dwprob;\nrun;\nquit;\n", "",
      "--lib d=" + kDataDir);
  const e2e::Table tr = e2e::table(r.json, "DWTest");
  ASSERT_TRUE(tr.found) << r.out;
  ASSERT_EQ(tr.rows.size(), 2u);
  EXPECT_EQ(tr.rows[0].num.count("ProbDW"), 0u);
  EXPECT_FALSE(std::isnan(tr.rows[0].num.at("DW")));
  EXPECT_NE(r.out.find("The exact Durbin-Watson probabilities are not computed for a fit with restrictions."),
            std::string::npos);
}

// Without a constant column the exact probabilities are those of the
// equation's own regressors alone: a line through the origin, and a known
// intercept of 1 taken off y (make_residtests_reference.R,
// make_dwprob_reference.R).
TEST(ResidTestsCommand, DurbinWatsonWithoutAConstantColumn) {
  const struct {
    const char* data;
    const char* parms;
    const char* equation;
    double p1, p2, d1;
  } cases[] = {
      {"line", "b", "y = b*x", refv("line0_dwprob1"), refv("line0_dwprob2"), refv("line0_dw1")},
      {"dwmid", "b c", "y = 1 + b*t + c*x2", refDw("dwmid_noint_p1"), refDw("dwmid_noint_p2"),
       refDw("dwmid_noint_d1")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    const e2e::Result r = e2e::runJson(std::string("model data=d.") + c.data + ";\n parms " + c.parms + ";\n " +
                                           c.equation +
                                           ";\n fit y / ols dw=2 dwprob;\nrun;\nquit;\n",
                                       "", "--lib d=" + kDataDir);
    const e2e::Table t = e2e::table(r.json, "DWTest");
    ASSERT_TRUE(t.found) << r.out;
    ASSERT_EQ(t.rows.size(), 2u);
    EXPECT_NEAR(t.rows[0].num.at("DW"), c.d1, 1e-10);
    EXPECT_NEAR(t.rows[0].num.at("ProbDW"), c.p1, 1e-5);
    EXPECT_NEAR(t.rows[1].num.at("ProbDW"), c.p2, 1e-5);
    // Through the origin the order-1 probability also agrees with lmtest.
    if (std::string(c.data) == "line") {
      EXPECT_NEAR(t.rows[0].num.at("ProbDW"), refv("line0_dwprob1_lmtest"), 1e-5);
    }
  }
}

// 4500 observations (an n x n computation would hold 160 MB): the
// probabilities of orders 1 and 2 against an independent integration
// (make_dwprob_reference.R).
TEST(ResidTestsCommand, ExactProbabilitiesOfALargeSample) {
  const e2e::Result r = e2e::runJson(
      "model data=d.dwbig;\n parms a b c;\n y = a + b*t + c*x2;\n fit y / ols dw=2 dwprob;\nrun;\nquit;\n", "",
      "--lib d=" + kDataDir);
  const e2e::Table t = e2e::table(r.json, "DWTest");
  ASSERT_TRUE(t.found) << r.out;
  ASSERT_EQ(t.rows.size(), 2u);
  for (int j = 1; j <= 2; ++j) {
    const e2e::TableRow& row = t.rows[(size_t)j - 1];
    const std::string key = "dwbig_";
    EXPECT_NEAR(row.num.at("DW"), refDw(key + "d" + std::to_string(j)), 1e-10) << j;
    EXPECT_NEAR(row.num.at("ProbDW"), refDw(key + "p" + std::to_string(j)), 1e-6) << j;
  }
}

// 60000 observations: the tests read the observations from scratch files
// (the Durbin-Watson probabilities once per abscissa), so the run's peak
// memory stays far below the 28.8 GB an n x n matrix would take, and the
// scratch files, spilled to disk at this size, are gone afterwards.
TEST(ResidTestsCommand, ExactProbabilitiesInBoundedMemory) {
  char dir[] = "/tmp/tvx_resbig_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string d = dir, scratch = d + "/tmp";
  ASSERT_EQ(mkdir(scratch.c_str(), 0700), 0);
  {
    std::ofstream out(d + "/big.csv");
    out << "x,y\n";
    for (int t = 1; t <= 60000; ++t) out << t << "," << 0.5 * t + std::sin(1.7 * t * t) << "\n";
  }
  {
    std::ofstream(d + "/p.tvx") << "model data=d.big;\n parms a b;\n y = a + b*x;\n fit y / ols dw=2 dwprob godfrey=1 chow=30000;\nrun;\nquit;\n";
  }
  // The command alone in a child whose own peak memory wait4 reports.
  const std::string cmd = std::string("exec env TMPDIR=") + scratch + " TARVELIX_MODULE=" + TVX_MODULE + " " + TVX_BIN +
                          " --json " + d + "/out.json --lib d=" + d + " " + d + "/p.tvx > " + d + "/log.txt 2>&1";
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execl("/bin/sh", "sh", "-c", cmd.c_str(), (char*)nullptr);
    _exit(127);
  }
  int status = 0;
  struct rusage ru {};
  ASSERT_EQ(wait4(pid, &status, 0, &ru), pid);
  const std::string json = e2e::readFile(d + "/out.json");
  std::vector<std::string> left;
  if (DIR* dd = opendir(scratch.c_str())) {
    while (dirent* e = readdir(dd))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") left.push_back(e->d_name);
    closedir(dd);
  }
  std::system(("rm -rf '" + d + "'").c_str());
  ASSERT_TRUE(WIFEXITED(status));
  const e2e::Table t = e2e::table(json, "DWTest");
  ASSERT_TRUE(t.found);
  ASSERT_EQ(t.rows.size(), 2u);
  for (const e2e::TableRow& row : t.rows) {
    EXPECT_GT(row.num.at("ProbDW"), 0.0);
    EXPECT_LT(row.num.at("ProbDW"), 1.0);
    EXPECT_NEAR(row.num.at("ProbDW") + row.num.at("ProbDWNeg"), 1.0, 1e-14);
  }
  const e2e::Table godfrey = e2e::table(json, "Godfrey"), chow = e2e::table(json, "ChowTest");
  ASSERT_TRUE(godfrey.found && chow.found);
  EXPECT_TRUE(std::isfinite(godfrey.rows.at(0).num.at("LM")));
  EXPECT_EQ(chow.rows.at(0).num.at("DenDF"), 60000 - 4);
  EXPECT_TRUE(std::isfinite(chow.rows.at(0).num.at("FValue")));
  EXPECT_LT(ru.ru_maxrss, 1024L * 1024) << "peak resident KiB";
  EXPECT_TRUE(left.empty()) << left.size();
}

// The option without a value asks for the first order only.
TEST(ResidTestsCommand, GodfreyMatchesTheReference) {
  for (const auto& [options, orders] : {std::pair<const char*, size_t>{"godfrey=2", 2}, {"godfrey", 1}}) {
    const e2e::Result r = runLine(options);
    const e2e::Table t = e2e::table(r.json, "Godfrey");
    ASSERT_TRUE(t.found) << r.out;
    ASSERT_EQ(t.rows.size(), orders) << options;
    for (size_t j = 1; j <= orders; ++j) {
      const e2e::TableRow& row = t.rows[j - 1];
      EXPECT_EQ(row.num.at("Alt"), j);
      EXPECT_NEAR(row.num.at("LM"), refv("line_godfrey" + std::to_string(j)), 1e-9);
      EXPECT_NEAR(row.num.at("ProbLM"), refv("line_godfrey" + std::to_string(j) + "_p"), 1e-10);
    }
  }
}

TEST(ResidTestsCommand, TwoEquationsLayout) {
  // Two equations: each gets its orders, its name on the first of them.
  const e2e::Result r = e2e::runJson(
      "model data=data.klein;\n parms a0 a1 a2 a3 b0 b1 b2 b3;\n"
      " consump = a0 + a1*corpProf + a2*corpProfLag + a3*wages;\n"
      " invest = b0 + b1*corpProf + b2*corpProfLag + b3*capitalLag;\n"
      " fit consump invest / ols godfrey=2 dw=3;\nrun;\nquit;\n");
  const e2e::Table g = e2e::table(r.json, "Godfrey"), d = e2e::table(r.json, "DWTest");
  ASSERT_TRUE(g.found && d.found) << r.out;
  ASSERT_EQ(g.rows.size(), 4u);
  ASSERT_EQ(d.rows.size(), 6u);
  const std::vector<std::string> gNames = {"CONSUMP", "", "INVEST", ""};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(g.rows[i].text.at("Equation"), gNames[i]) << i;
    EXPECT_EQ(g.rows[i].num.at("Alt"), (double)(i % 2 + 1));
    EXPECT_GT(g.rows[i].num.at("LM"), 0.0);
  }
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(d.rows[i].text.at("Equation"), i % 3 ? "" : (i ? "INVEST" : "CONSUMP"));
  EXPECT_TRUE(inGroup(r.json, "Godfrey", "EstTests"));
  EXPECT_TRUE(inGroup(r.json, "DWTest", "EstTests"));
}

TEST(ResidTestsCommand, GodfreyLagsLimitedByTheObservations) {
  // 30 observations: at most 30 / 5 = 6 lags; orders 7 and 8 stay missing.
  std::ostringstream prog;
  prog << "model data=d.normal2001;\n parms a b;\n y = a + b*t;\n fit y / ols godfrey=8;\n range t = 1 to 30;\nrun;\nquit;\n";
  const e2e::Result r = e2e::runJson(prog.str(), "", "--lib d=" + kDataDir);
  const e2e::Table t = e2e::table(r.json, "Godfrey");
  ASSERT_TRUE(t.found) << r.out;
  ASSERT_EQ(t.rows.size(), 8u);
  for (size_t j = 0; j < 8; ++j) EXPECT_EQ(std::isnan(t.rows[j].num.at("LM")), j >= 6) << j;
}

TEST(ResidTestsCommand, ChowAndPredictiveChow) {
  const e2e::Result r = runLine("chow=(1 6) pchow=8");
  const e2e::Table t = e2e::table(r.json, "ChowTest");
  ASSERT_TRUE(t.found) << r.out;
  ASSERT_EQ(t.rows.size(), 2u);
  // A break at the first observation has nothing before it: an error of
  // CHOW=, no row, and the other points are tested.
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.out.find("ERROR: The CHOW= break point 1 is not within the observations of the fit"), std::string::npos)
      << r.out;
  const e2e::TableRow& c = t.rows[0];
  EXPECT_EQ(c.text.at("Test"), "Chow");
  EXPECT_EQ(c.num.at("BreakPoint"), 6);
  EXPECT_EQ(c.num.at("NumDF"), 2);
  EXPECT_EQ(c.num.at("DenDF"), 6);
  EXPECT_NEAR(c.num.at("FValue"), refv("line_chow6_f"), 1e-9);
  EXPECT_NEAR(c.num.at("ProbF"), refv("line_chow6_p"), 1e-9);
  const e2e::TableRow& pc = t.rows[1];
  EXPECT_EQ(pc.text.at("Test"), "Predictive Chow");
  EXPECT_EQ(pc.num.at("NumDF"), 3);
  EXPECT_EQ(pc.num.at("DenDF"), 5);
  EXPECT_NEAR(pc.num.at("FValue"), refv("line_pchow8_f"), 1e-9);
  EXPECT_NEAR(pc.num.at("ProbF"), refv("line_pchow8_p"), 1e-9);
  // A break after the last observation makes no row and an error.
  const e2e::Result after = runLine("chow=(6 11)");
  EXPECT_EQ(e2e::table(after.json, "ChowTest").rows.size(), 1u);
  EXPECT_EQ(after.status, 2);
  EXPECT_NE(after.out.find("ERROR: The CHOW= break point 11 is not within"), std::string::npos) << after.out;
}

TEST(ResidTestsCommand, ChowAfterTwoStageLeastSquaresAndRefusedUnderGmm) {
  // The year enters centred: the subsample cross-products are normal
  // equations, and the raw year against the intercept costs them digits.
  const std::string head =
      "model data=data.longley;\n parms a b c;\n employed = a + b*gnp + c*population;\n"
      " yr = year - 1950;\n instruments armedForces unemployed yr;\n";
  const e2e::Result r = e2e::runJson(head + " fit employed / 2sls chow=9;\nrun;\nquit;\n");
  const e2e::Table t = e2e::table(r.json, "ChowTest");
  ASSERT_TRUE(t.found) << r.out;
  ASSERT_EQ(t.rows.size(), 1u);
  EXPECT_EQ(t.rows[0].num.at("NumDF"), 3);
  EXPECT_EQ(t.rows[0].num.at("DenDF"), 10);
  EXPECT_NEAR(t.rows[0].num.at("FValue"), refv("longley_2sls_chow9_f"), 1e-8);
  EXPECT_NEAR(t.rows[0].num.at("ProbF"), refv("longley_2sls_chow9_p"), 1e-8);
  const e2e::Result g = e2e::runJson(head + " fit employed / gmm chow=9;\nrun;\nquit;\n");
  EXPECT_FALSE(e2e::table(g.json, "ChowTest").found) << g.out;
  EXPECT_NE(g.out.find("Chow tests are not available for the GMM method."), std::string::npos) << g.out;
}

TEST(ResidTestsCommand, ShapiroWilkAndKolmogorovSmirnov) {
  const struct {
    int n;
    const char* test;
  } cases[] = {{11, "Shapiro-Wilk W"}, {12, "Shapiro-Wilk W"}, {2000, "Shapiro-Wilk W"}, {2001, "Kolmogorov-Smirnov"}};
  for (const auto& c : cases) {
    const std::string name = "normal" + std::to_string(c.n);
    const e2e::Result r = e2e::runJson("model data=d." + name + ";\n parms a b;\n y = a + b*t;\n fit y / ols normal;\nrun;\nquit;\n",
                                       "", "--lib d=" + kDataDir);
    const e2e::Table t = e2e::table(r.json, "NormalityTest");
    ASSERT_TRUE(t.found) << r.out;
    ASSERT_EQ(t.rows.size(), 4u) << c.n;
    EXPECT_EQ(t.rows[0].text.at("Test"), c.test) << c.n;
    if (c.n <= 2000) {
      EXPECT_NEAR(t.rows[0].num.at("Value"), refv(name + "_w"), 1e-9) << c.n;
      EXPECT_NEAR(t.rows[0].num.at("Prob"), refv(name + "_p"), 1e-7) << c.n;
    } else {
      EXPECT_NEAR(t.rows[0].num.at("Value"), refv(name + "_d"), 1e-10);
      const double rn = std::sqrt(2001.0), ds = refv(name + "_d") * (rn - 0.01 + 0.85 / rn);
      ASSERT_LE(ds, 0.775);  // the data are normal enough for the first bracket
      EXPECT_EQ(t.rows[0].num.at("Prob"), 0.2);
    }
    // The three system rows follow; one equation: kurtosis is (b2 - 3) / sqrt(24 / n).
    EXPECT_EQ(t.rows[1].text.at("Equation"), "System");
    EXPECT_EQ(t.rows[2].text.at("Equation"), "");
    EXPECT_GE(t.rows[1].num.at("Prob"), 0.0);
    EXPECT_LE(t.rows[3].num.at("Prob"), 1.0);
  }
}

TEST(ResidTestsCommand, GroupingOfTheTables) {
  const struct {
    const char* options;
    const char* table;
    bool grouped;
  } cases[] = {{"godfrey", "Godfrey", false}, {"godfrey=1", "Godfrey", false}, {"godfrey=2", "Godfrey", true}, {"chow=(5 6)", "ChowTest", true},
               {"chow=6", "ChowTest", false},   {"dw=2", "DWTest", false},    {"normal", "NormalityTest", false},
               {"normal dw=2", "DWTest", true},  {"white", "HeteroTest", false}, {"white normal", "HeteroTest", true}};
  for (const auto& c : cases) {
    const e2e::Result r = runLine(c.options);
    ASSERT_TRUE(e2e::table(r.json, c.table).found) << c.options << "\n" << r.out;
    EXPECT_EQ(inGroup(r.json, c.table, "EstTests"), c.grouped) << c.options;
  }
  // No test option: no group at all.
  const e2e::Result none = runLine("");
  EXPECT_EQ(none.json.find("EstTests"), std::string::npos);
}

TEST(ResidTestsCommand, RequestsBelongToTheirOwnFit) {
  // Two FITs of one run: the second one's listed variables are its own.
  const e2e::Result r = e2e::runJson(
      "model data=d.line;\n parms a b;\n y = a + b*x;\n fit y / ols breusch=(x);\n fit y / ols white;\nrun;\nquit;\n", "",
      "--lib d=" + kDataDir);
  const e2e::Table first = e2e::table(r.json, "HeteroTest", "", 0);
  const e2e::Table second = e2e::table(r.json, "HeteroTest", "", 1);
  ASSERT_TRUE(first.found && second.found) << r.out;
  ASSERT_EQ(first.rows.size(), 1u);
  ASSERT_EQ(second.rows.size(), 1u);
  EXPECT_EQ(first.rows[0].text.at("Variables"), "X, 1");
  EXPECT_EQ(second.rows[0].text.at("Variables"), "Products of the regressors");
}

TEST(ResidTestsCommand, CollinearityDiagnostics) {
  const e2e::Result r = runLine("collin");
  const e2e::Table t = e2e::table(r.json, "CollinDiagnostics");
  ASSERT_TRUE(t.found) << r.out;
  ASSERT_EQ(t.rows.size(), 2u);
  for (int i = 1; i <= 2; ++i) {
    const e2e::TableRow& row = t.rows[(size_t)i - 1];
    const std::string s = std::to_string(i);
    EXPECT_EQ(row.num.at("Number"), i);
    EXPECT_NEAR(row.num.at("Eigenvalue"), refv("line_collin_eig" + s), 1e-12);
    EXPECT_NEAR(row.num.at("Condition"), refv("line_collin_cond" + s), 1e-10);
    EXPECT_NEAR(row.num.at("A"), refv("line_collin_prop" + s + "1"), 1e-10);
    EXPECT_NEAR(row.num.at("B"), refv("line_collin_prop" + s + "2"), 1e-10);
  }
  EXPECT_FALSE(e2e::table(runLine("").json, "CollinDiagnostics").found);
}

// A method stopped by its iteration limit shows the diagnostics in its
// failure report without COLLIN, and once among its results with it. The
// reference is computed here from the derivatives of y = a*exp(b*x) at
// the estimates where the method stopped: scaled to unit diagonal, the
// 2 x 2 cross-products have eigenvalues 1 + |r| and 1 - |r|, and each
// parameter's variance splits evenly between them.
TEST(ResidTestsCommand, CollinearityAfterAMethodThatFailed) {
  auto fit = [](const std::string& options) {
    return e2e::runJson("model data=d.line;\n parms a 2 b 0.05;\n y = a*exp(b*x);\n fit y / ols " + options +
                            ";\nrun;\nquit;\n",
                        "", "--lib d=" + kDataDir);
  };
  for (const char* options : {"maxiter=1", "maxiter=1 collin"}) {
    const e2e::Result r = fit(options);
    ASSERT_NE(r.out.find("OLS reached the iteration limit before it converged."), std::string::npos) << r.out;
    std::map<std::string, double> est;
    for (const e2e::TableRow& row : e2e::table(r.json, "ParameterEstimates").rows)
      est[row.text.at("Parameter")] = row.num.at("Estimate");
    ASSERT_EQ(est.size(), 2u) << r.out;
    const double a = est["A"], b = est["B"];
    double saa = 0, sab = 0, sbb = 0;
    for (int x = 1; x <= 10; ++x) {
      const double da = std::exp(b * x), db = a * x * std::exp(b * x);
      saa += da * da;
      sab += da * db;
      sbb += db * db;
    }
    const double rr = std::fabs(sab) / std::sqrt(saa * sbb);
    const e2e::Table t = e2e::table(r.json, "CollinDiagnostics");
    ASSERT_TRUE(t.found) << options << "\n" << r.out;
    EXPECT_FALSE(e2e::table(r.json, "CollinDiagnostics", "", 1).found) << options;
    ASSERT_EQ(t.rows.size(), 2u);
    EXPECT_NEAR(t.rows[0].num.at("Eigenvalue"), 1 + rr, 1e-9) << options;
    EXPECT_NEAR(t.rows[1].num.at("Eigenvalue"), 1 - rr, 1e-9) << options;
    EXPECT_NEAR(t.rows[1].num.at("Condition"), std::sqrt((1 + rr) / (1 - rr)), 1e-6) << options;
    EXPECT_NEAR(t.rows[0].num.at("A"), (1 - rr) / 2, 1e-9) << options;
    EXPECT_NEAR(t.rows[1].num.at("B"), (1 + rr) / 2, 1e-9) << options;
  }
  // A converged method without COLLIN shows none; nor does a failed one
  // whose output is suppressed.
  EXPECT_FALSE(e2e::table(fit("").json, "CollinDiagnostics").found);
  EXPECT_FALSE(e2e::table(fit("maxiter=1 noprint").json, "CollinDiagnostics").found);
}

TEST(ResidTestsCommand, HausmanComparesOlsWithTwoStageLeastSquares) {
  const std::string prog =
      "model data=data.longley;\n parms a b c;\n employed = a + b*gnp + c*population;\n"
      " instruments armedForces unemployed year;\n fit employed / ols 2sls hausman;\nrun;\nquit;\n";
  const e2e::Result r = e2e::runJson(prog);
  const e2e::Table t = e2e::table(r.json, "HausmanTest");
  ASSERT_TRUE(t.found) << r.out;
  ASSERT_EQ(t.rows.size(), 1u);
  EXPECT_EQ(t.rows[0].text.at("Comp"), "OLS");
  EXPECT_EQ(t.rows[0].text.at("To"), "2SLS");
  EXPECT_EQ(t.rows[0].num.at("DF"), refv("longley_hausman_df"));
  EXPECT_NEAR(t.rows[0].num.at("Statistic"), refv("longley_hausman_stat"), 1e-6 * refv("longley_hausman_stat"));
  // The statistic turns on the smallest eigenvalue of V_2SLS - V_OLS, 1e-11
  // of the largest: it holds about six digits, however exact the
  // estimates, and the p-value what the statistic's tolerance allows.
  EXPECT_NEAR(t.rows[0].num.at("ProbChiSq"), refv("longley_hausman_p"), 3e-7);
  // Only 2SLS fitted: no left method, no table.
  const e2e::Result only = e2e::runJson(
      "model data=data.longley;\n parms a b c;\n employed = a + b*gnp + c*population;\n"
      " instruments armedForces unemployed year;\n fit employed / 2sls hausman;\nrun;\nquit;\n");
  EXPECT_FALSE(e2e::table(only.json, "HausmanTest").found) << only.out;
}

TEST(ResidTestsCommand, ConstantResidualFailsOnlyItsOwnEquation) {
  // z = 2 x fits exactly: its residual is constant, so it gets missing
  // values, the other equation keeps its own, and the system rows are
  // missing (the residuals are not of full rank).
  const e2e::Result r = e2e::runJson(
      "model data=d.line;\n parms a b c;\n y = a + b*x;\n z = 2*x;\n eq.zz = z - c*x;\n"
      " fit y zz / ols normal;\nrun;\nquit;\n",
      "", "--lib d=" + kDataDir);
  const e2e::Table t = e2e::table(r.json, "NormalityTest");
  ASSERT_TRUE(t.found) << r.out;
  ASSERT_EQ(t.rows.size(), 5u);
  EXPECT_FALSE(std::isnan(t.rows[0].num.at("Value")));
  EXPECT_GT(t.rows[0].num.at("Value"), 0.0);
  EXPECT_TRUE(std::isnan(t.rows[1].num.at("Value")));
  EXPECT_TRUE(std::isnan(t.rows[1].num.at("Prob")));
  for (size_t i = 2; i < 5; ++i) EXPECT_TRUE(std::isnan(t.rows[i].num.at("Value"))) << i;
  EXPECT_NE(r.out.find("The normality statistics of the residuals could not be computed."), std::string::npos);
}

TEST(ResidTestsCommand, TestPassesWriteNoOutputRows) {
  // The tests' own observation passes add nothing to OUT=: one row per
  // observation, with or without every test.
  char dir[] = "/tmp/tvx_resout_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::ofstream(std::string(dir) + "/line.csv") << std::ifstream(kDataDir + "/line.csv").rdbuf();
  auto rows = [&](const std::string& options) {
    std::remove((std::string(dir) + "/o.csv").c_str());
    std::remove((std::string(dir) + "/O.csv").c_str());
    e2e::run("model data=d.line;\n parms a b;\n y = a + b*x;\n fit y / ols out=d.o " + options + ";\nrun;\nquit;\n", "",
             "--lib d=" + std::string(dir));
    std::ifstream in(std::string(dir) + "/O.csv");
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  };
  const int plain = rows("");
  EXPECT_EQ(plain, 11);  // the header and ten observations
  EXPECT_EQ(rows("white breusch=(x) normal godfrey=2 dw=2 dwprob chow=6"), plain);
  std::system(("rm -rf '" + std::string(dir) + "'").c_str());
}

TEST(ResidTestsCommand, NoScratchFileLeftBehind) {
  // The command's scratch files go to TMPDIR: a fresh one must stay empty.
  char dir[] = "/tmp/tvx_restmp_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const char* old = std::getenv("TMPDIR");
  const std::string saved = old ? old : "";
  setenv("TMPDIR", dir, 1);
  const e2e::Result r = runLine("white breusch=(x) dw=2 dwprob godfrey=2 chow=6 pchow=8 normal");
  if (old) setenv("TMPDIR", saved.c_str(), 1);
  else unsetenv("TMPDIR");
  EXPECT_TRUE(e2e::table(r.json, "ChowTest").found) << r.out;
  std::vector<std::string> left;
  if (DIR* d = opendir(dir)) {
    while (dirent* e = readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") left.push_back(e->d_name);
    closedir(d);
  }
  EXPECT_TRUE(left.empty()) << left.size() << " files, first " << (left.empty() ? "" : left[0]);
  for (const std::string& n : left) std::remove((std::string(dir) + "/" + n).c_str());
  rmdir(dir);
}

}  // namespace

namespace {

// The Chow rows of a fit of Klein's investment and wage equations with the
// given instruments statement and methods.
std::vector<e2e::TableRow> kleinChow(const std::string& eqs, const std::string& instruments,
                                     const std::string& method) {
  const e2e::Result r = e2e::runJson("model data=data.klein;\n parms b0-b3 c0-c3;\n"
                                     " invest = b0 + b1*corpProf + b2*corpProfLag + b3*capitalLag;\n"
                                     " privWage = c0 + c1*gnp + c2*gnpLag + c3*trend;\n instruments " +
                                     instruments + ";\n fit " + eqs + " / " + method + " chow=(11 12) pchow=18;\nrun;\nquit;\n");
  EXPECT_TRUE(e2e::lines(r.out, "ERROR:").empty()) << r.out;
  const e2e::Table t = e2e::table(r.json, "ChowTest");
  EXPECT_TRUE(t.found) << r.out;
  return t.rows;
}

void expectSameChow(const std::vector<e2e::TableRow>& got, const std::vector<e2e::TableRow>& want, bool same) {
  ASSERT_EQ(got.size(), 3u);
  ASSERT_EQ(want.size(), 3u);
  bool allSame = true;
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].num.at("NumDF"), want[i].num.at("NumDF"));
    EXPECT_EQ(got[i].num.at("DenDF"), want[i].num.at("DenDF"));
    const double a = got[i].num.at("FValue"), b = want[i].num.at("FValue");
    ASSERT_TRUE(std::isfinite(a) && std::isfinite(b)) << "row " << i << ": " << a << " " << b;
    if (same) {
      // The two fits stop their iterations at slightly different points.
      EXPECT_NEAR(a, b, 1e-6 * std::fabs(b)) << "row " << i;
      EXPECT_NEAR(got[i].num.at("ProbF"), want[i].num.at("ProbF"), 1e-6) << "row " << i;
    }
    allSame = allSame && std::fabs(a - b) <= 1e-3 * std::fabs(b);
  }
  if (!same) {
    EXPECT_FALSE(allSame);
  }
}

}  // namespace

// Under an instrumental method the Chow tests project each equation on
// its own instruments. One equation with a list of its own is the same
// fit as that list given as the only instruments (without the intercept,
// which the own list does not name), and differs from the common list.
TEST(ResidTestsCommand, ChowUsesEachEquationsOwnInstruments) {
  const std::string own = "govExp taxes govWage trend capitalLag corpProfLag gnpLag"
                          " (invest, corpProfLag capitalLag gnpLag govExp taxes)";
  const auto withOwn = kleinChow("invest", own, "2sls");
  expectSameChow(withOwn, kleinChow("invest", "corpProfLag capitalLag gnpLag govExp taxes / noint", "2sls"), true);
  expectSameChow(withOwn, kleinChow("invest", "govExp taxes govWage trend capitalLag corpProfLag gnpLag / noint",
                                    "2sls"),
                 false);
  // A system whose equations name exactly the common list weighs the
  // equations by the residual covariance as the common list does.
  const std::string common = "govExp taxes govWage trend capitalLag corpProfLag gnpLag";
  for (const char* method : {"2sls", "3sls"}) {
    SCOPED_TRACE(method);
    expectSameChow(kleinChow("invest privWage", common + " (invest, " + common + ") (privWage, " + common + ") / noint",
                             method),
                   kleinChow("invest privWage", common + " / noint", method), true);
  }
}

namespace {

// Klein's model I with its identities, for FIML (as examples/klein/fitfiml.tvx).
const std::string kKleinSystem =
    "model data=data.klein;\n parms a0-a3 b0-b3 c0-c3;\n"
    " output = consump + invest + govExp;\n profits = output - taxes - privWage;\n"
    " wageSum = privWage + govWage;\n"
    " consump = a0 + a1*profits + a2*corpProfLag + a3*wageSum;\n"
    " invest = b0 + b1*profits + b2*corpProfLag + b3*capitalLag;\n"
    " privWage = c0 + c1*output + c2*gnpLag + c3*trend;\n"
    " instruments govExp taxes govWage trend capitalLag corpProfLag gnpLag;\n";

class ResidTestsFiml : public e2e::TempDirTest {};

}  // namespace

// Under FIML the tests run on the structural equations' residuals at the
// FIML estimates: the Durbin-Watson statistics equal those of the OUT=
// residuals of the same fit; the Chow tests are refused.
TEST_F(ResidTestsFiml, TestsUseTheFimlResiduals) {
  const std::string lib = (root_ / "lib").string();
  const e2e::Result r = e2e::runJson(kKleinSystem + " fit consump invest privWage / fiml vardef=n out=d.o"
                                                    " white godfrey=1 dw=2 normal chow=12;\nrun;\nquit;\n",
                                     "", "--lib d=" + lib);
  EXPECT_NE(r.out.find("Chow tests are not available for the FIML method."), std::string::npos) << r.out;
  EXPECT_FALSE(e2e::table(r.json, "ChowTest").found);
  const e2e::Csv o = e2e::readCsv(root_ / "lib" / "O.csv");
  ASSERT_FALSE(o.rows.empty()) << r.out;
  const e2e::Table dw = e2e::table(r.json, "DWTest");
  ASSERT_TRUE(dw.found) << r.out;
  ASSERT_EQ(dw.rows.size(), 6u);
  const char* eqs[] = {"CONSUMP", "INVEST", "PRIVWAGE"};
  for (size_t e = 0; e < 3; ++e) {
    std::vector<double> u;
    for (size_t i = 0; i < o.rows.size(); ++i) {
      ASSERT_EQ(o.cell(i, "_ESTYPE_"), "FIML");
      const double v = o.num(i, eqs[e]);
      if (!std::isnan(v)) u.push_back(v);
    }
    ASSERT_EQ(u.size(), 21u) << eqs[e];
    double den = 0;
    for (double v : u) den += v * v;
    for (size_t j = 1; j <= 2; ++j) {
      double num = 0;
      for (size_t t = j; t < u.size(); ++t) num += (u[t] - u[t - j]) * (u[t] - u[t - j]);
      EXPECT_NEAR(dw.rows[2 * e + j - 1].num.at("DW"), num / den, 1e-9) << eqs[e] << " " << j;
    }
  }
  // The other tables: one row per equation (the normality table adds the
  // three system rows), every value finite.
  const struct {
    const char* table;
    const char* value;
    size_t rows;
  } tables[] = {{"HeteroTest", "Statistic", 3}, {"Godfrey", "LM", 3}, {"NormalityTest", "Value", 6}};
  for (const auto& c : tables) {
    const e2e::Table t = e2e::table(r.json, c.table);
    ASSERT_TRUE(t.found) << c.table;
    ASSERT_EQ(t.rows.size(), c.rows) << c.table;
    for (const e2e::TableRow& row : t.rows) EXPECT_TRUE(std::isfinite(row.num.at(c.value))) << c.table;
  }
}

// FIML has no place in the comparison table: with it as the last method
// the least-squares pairs are those of the same run without it, and FIML
// alone gives no table.
TEST(ResidTestsCommand, HausmanWithFiml) {
  auto rows = [](const std::string& methods) {
    const e2e::Result r = e2e::runJson(kKleinSystem + " fit consump invest privWage / " + methods + " hausman;\nrun;\nquit;\n");
    EXPECT_TRUE(e2e::lines(r.out, "ERROR:").empty()) << r.out;
    return e2e::table(r.json, "HausmanTest");
  };
  const e2e::Table with = rows("ols 2sls 3sls fiml"), without = rows("ols 2sls 3sls");
  ASSERT_TRUE(with.found && without.found);
  ASSERT_EQ(with.rows.size(), 3u);
  ASSERT_EQ(without.rows.size(), 3u);
  const std::pair<const char*, const char*> pairs[] = {{"OLS", "2SLS"}, {"OLS", "3SLS"}, {"3SLS", "2SLS"}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(with.rows[i].text.at("Comp"), pairs[i].first);
    EXPECT_EQ(with.rows[i].text.at("To"), pairs[i].second);
    EXPECT_EQ(with.rows[i].num.at("DF"), without.rows[i].num.at("DF"));
    EXPECT_EQ(with.rows[i].num.at("Statistic"), without.rows[i].num.at("Statistic")) << i;
    EXPECT_GT(with.rows[i].num.at("Statistic"), 0.0);
  }
  EXPECT_FALSE(rows("fiml").found);
}

// Single-equation 2SLS on Klein's data with four named instruments: the
// subsample step is an instrumental one, not a least-squares fit, so the
// subsample sums of squares may together exceed the full sample's. Then
// the Chow numerator is negative and F and its p-value are missing (with
// the degrees of freedom shown), as at break 10 of both set-ups; the other
// breaks equal a direct computation (make_chow2sls_reference.R).
TEST(ResidTestsCommand, ChowAfterTwoStageLeastSquaresWithANegativeNumerator) {
  std::map<std::string, double> ref = testsupport::readReference(kDataDir + "/chow2sls_reference.txt");
  const struct {
    const char* name;
    const char* eq;
    const char* inst;
  } setups[] = {{"consump", "consump = a0 + a1*corpProf + a2*corpProfLag + a3*wages;", "govExp govWage trend gnpLag"},
                {"invest", "invest = a0 + a1*corpProf + a2*corpProfLag + a3*capitalLag;", "taxes govWage capitalLag gnpLag"}};
  for (const auto& s : setups) {
    SCOPED_TRACE(s.name);
    const e2e::Result r = e2e::runJson(std::string("model data=data.klein;\n parms a0-a3;\n ") + s.eq + "\n instruments " +
                                       s.inst + ";\n fit " + s.name + " / 2sls chow=(9 10 11 12 13);\nrun;\nquit;\n");
    const e2e::Table t = e2e::table(r.json, "ChowTest");
    ASSERT_TRUE(t.found) << r.out;
    ASSERT_EQ(t.rows.size(), 5u);
    for (int b = 9; b <= 13; ++b) {
      const e2e::TableRow& row = t.rows[(size_t)b - 9];
      const std::string key = "klein2sls_" + std::string(s.name) + "_chow" + std::to_string(b);
      ASSERT_EQ(ref.count(key + "_f"), 1u) << key;
      EXPECT_EQ(row.num.at("BreakPoint"), b);
      EXPECT_EQ(row.num.at("NumDF"), 4);
      EXPECT_EQ(row.num.at("DenDF"), ref[key + "_den"]);
      const double want = ref[key + "_f"];
      // A missing F exactly where the subsample sums exceed the total.
      EXPECT_EQ(std::isnan(want), ref[key + "_sse12"] > 0) << key;
      if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(row.num.at("FValue"))) << key;
        EXPECT_TRUE(std::isnan(row.num.at("ProbF"))) << key;
      } else {
        EXPECT_NEAR(row.num.at("FValue"), want, 1e-7 * want) << key;
        EXPECT_NEAR(row.num.at("ProbF"), ref[key + "_p"], 1e-7) << key;
      }
    }
    EXPECT_TRUE(std::isnan(t.rows[1].num.at("FValue")));  // break 10
  }
}

// A method stopped by its iteration limit closes its report with one note
// of two lines, which the log shows as two notes in order; a method that
// fails for want of observations ends with the first line alone.
TEST(ResidTestsCommand, ClosingNoteOfAMethodThatDidNotConverge) {
  const std::string first = "The estimation is abandoned.";
  const std::string second = "Other start values, a larger MAXITER= or a rescaled model may let it converge.";
  auto notes = [](const std::string& json) {
    std::vector<std::string> v;
    const auto doc = e2e::Json::parse(json, nullptr, false);
    if (doc.is_discarded() || !doc.contains("objects")) return v;
    for (const auto& o : doc["objects"])
      if (o.value("kind", "") == "note") v.push_back(o.value("text", ""));
    return v;
  };
  const e2e::Result r = e2e::runJson(
      "model data=d.line;\n parms a 2 b 0.05;\n y = a*exp(b*x);\n fit y / ols maxiter=1;\nrun;\nquit;\n", "",
      "--lib d=" + kDataDir);
  const std::vector<std::string> n = notes(r.json);
  EXPECT_EQ(std::count(n.begin(), n.end(), first + "\n" + second), 1) << r.out;
  EXPECT_EQ(std::count(n.begin(), n.end(), first), 0);
  const std::vector<std::string> log = e2e::lines(r.out, "NOTE: ");
  const auto at = std::find(log.begin(), log.end(), "NOTE: " + first);
  ASSERT_NE(at, log.end()) << r.out;
  ASSERT_NE(at + 1, log.end());
  EXPECT_EQ(*(at + 1), "NOTE: " + second);
  // One observation for two parameters.
  const e2e::Result few = e2e::runJson(
      "model data=d.line;\n parms a b;\n y = a + b*x;\n fit y / ols;\n range x = 1 to 1;\nrun;\nquit;\n", "",
      "--lib d=" + kDataDir);
  const std::vector<std::string> fn = notes(few.json);
  EXPECT_EQ(std::count(fn.begin(), fn.end(), first), 1) << few.out;
  EXPECT_EQ(few.out.find(second), std::string::npos);
}

// Under the general likelihood with normal errors the heteroscedasticity
// and Godfrey tests are refused with their warnings and the Chow tests
// with the method's name; the Durbin-Watson and normality tables are still
// made, from the likelihood fit's residuals: its estimates are the
// least-squares line's, so its statistics are too.
TEST(ResidTestsCommand, GeneralLikelihoodWithNormalErrors) {
  const e2e::Result r = e2e::runJson(
      "model data=d.line;\n parms a b ls 0;\n y = a + b*x;\n"
      " ll = 0.5*(log(2*3.14159265358979) + ls + resid.y**2/exp(ls));\n errormodel y ~ general(ll);\n"
      " fit y / converge=1e-8 white breusch=(x) godfrey=2 dw=2 normal chow=6;\nrun;\nquit;\n",
      "", "--lib d=" + kDataDir);
  for (const char* text : {"WARNING: Heteroscedasticity tests are not available for the general likelihood with normal errors.",
                           "WARNING: The Godfrey test is not available for the general likelihood with normal errors.",
                           "WARNING: Chow tests are not available for the Liklhood method."})
    EXPECT_EQ(e2e::lines(r.out, text).size(), 1u) << text << "\n" << r.out;
  for (const char* table : {"HeteroTest", "Godfrey", "ChowTest"}) EXPECT_FALSE(e2e::table(r.json, table).found) << table;
  const e2e::Table dw = e2e::table(r.json, "DWTest");
  ASSERT_TRUE(dw.found) << r.out;
  ASSERT_EQ(dw.rows.size(), 2u);
  EXPECT_NEAR(dw.rows[0].num.at("DW"), refv("line_dw1"), 1e-6);
  EXPECT_NEAR(dw.rows[1].num.at("DW"), refv("line_dw2"), 1e-6);
  const e2e::Table nt = e2e::table(r.json, "NormalityTest");
  ASSERT_TRUE(nt.found);
  const e2e::Table ols = e2e::table(runLine("normal").json, "NormalityTest");
  ASSERT_TRUE(ols.found);
  EXPECT_NEAR(nt.rows.at(0).num.at("Value"), ols.rows.at(0).num.at("Value"), 1e-6);
  // Still grouped: more than one test was asked for.
  EXPECT_TRUE(inGroup(r.json, "DWTest", "EstTests"));
}
