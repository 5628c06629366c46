// TEST statements through the command: the Wald rows of the TestResults
// table (read at full precision from the --json objects) against values
// computed independently, the rows each kind option asks for, and the
// linearly dependent and satisfied restrictions.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>

#include "test/e2e/json_support.h"
#include "test/e2e/json_tables.h"
#include "test/e2e/run_support.h"

namespace {

namespace fs = std::filesystem;

struct Fitted {
  e2e::Result r;
  e2e::Json rows;  // rows of the last TestResults table (raw cells)
  int tables = 0;
};

// Fits the model (y = a + b*x unless given) on the CSV text with the given
// TEST statements.
Fitted fitWith(const std::string& csv, const std::string& tests, const std::string& fitOpts = "",
               const std::string& model = "parms a b;\n   y = a + b*x;") {
  const fs::path dir = fs::temp_directory_path() / ("tvx_htst_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "pts.csv") << csv;
  const std::string prog = (dir / "p.tvx").string(), json = (dir / "o.json").string();
  std::ofstream(prog) << "model data=d.pts;\n   " << model << "\n   fit y" << fitOpts << ";\n   "
                      << tests << "\nrun;\nquit;\n";
  fs::remove(json);
  Fitted out;
  out.r = e2e::run("", prog, "--json " + json + " --lib d=" + dir.string());
  std::ifstream in(json);
  if (in.good()) {
    std::stringstream s;
    s << in.rdbuf();
    const auto j = e2e::Json::parse(s.str(), nullptr, false);
    if (j.is_object() && j.contains("objects"))
      for (const auto& o : j["objects"])
        if (o.value("name", "") == "TestResults") {
          out.rows = o["rows"];
          ++out.tables;
        }
  }
  fs::remove_all(dir);
  return out;
}

const char* kTen = "x,y\n1,2.1\n2,3.9\n3,6.2\n4,7.8\n5,10.1\n6,12.2\n7,13.8\n8,16.1\n9,18.3\n10,19.7\n";
const char* kFive = "x,y\n1,1\n2,3\n3,2\n4,5\n5,4\n";

double num(const e2e::Json& cell) { return cell["raw"].is_number() ? cell["raw"].get<double>() : NAN; }

TEST(TestStatements, WaldMatchesIndependentValues) {
  // Reference values: chi-square of (b - b0)^2 / var(b) from the OLS fit,
  // computed with an independent statistics package.
  struct Case {
    const char* data;
    const char* test;
    const char* label;
    double stat, prob;
  } cases[] = {
      {kTen, "test b = 2;", "B = 2", 0.0939334637965, 0.759234891539},
      {kFive, "test b = 0.5;", "B = 0.5", 0.75, 0.386476230771233},
  };
  for (const Case& c : cases) {
    const Fitted r = fitWith(c.data, c.test);
    EXPECT_EQ(r.r.status, 0) << r.r.out;
    ASSERT_EQ(r.rows.size(), 1u) << c.test << r.r.out;
    const auto& row = r.rows[0];
    EXPECT_EQ(row[0]["raw"], "Test0");
    EXPECT_EQ(row[1]["raw"], "Wald");
    EXPECT_NEAR(num(row[2]), c.stat, 1e-10 * c.stat) << c.test;
    EXPECT_NEAR(num(row[3]), c.prob, 1e-10) << c.test;
    EXPECT_EQ(row[4]["raw"], c.label);
  }
}

TEST(TestStatements, DependentAndSatisfiedRestrictions) {
  // The same restriction twice: rank 1 below k = 2, the row is missing.
  Fitted dup = fitWith(kFive, "test b = 0.5, b = 0.5;");
  ASSERT_EQ(dup.rows.size(), 1u) << dup.r.out;
  EXPECT_TRUE(dup.rows[0][2]["raw"].is_null());
  EXPECT_TRUE(dup.rows[0][3]["raw"].is_null());
  EXPECT_NE(dup.r.out.find("WARNING: The restrictions of test Test0 are linearly dependent"), std::string::npos)
      << dup.r.out;
  // The fitted slope of the five points is 0.8: the restriction holds at
  // the estimates up to the solver's last bits.
  Fitted sat = fitWith(kFive, "test b = 0.8;");
  ASSERT_EQ(sat.rows.size(), 1u) << sat.r.out;
  EXPECT_LT(num(sat.rows[0][2]), 1e-20);
  EXPECT_NEAR(num(sat.rows[0][3]), 1.0, 1e-12);
}

TEST(TestStatements, RowsFollowTheKindOptionsAndNames) {
  // Two statements, the first asking for all three statistics, the
  // second for the likelihood ratio only.
  Fitted r = fitWith(kFive, "test a = 0, b / wald lr lm all;\n   test b = 0.5 / lr;");
  ASSERT_EQ(r.rows.size(), 4u) << r.r.out;
  const char* types[] = {"Wald", "L.R.", "L.M.", "L.R."};
  const char* names[] = {"Test0", "", "", "Test1"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(r.rows[i][1]["raw"], types[i]) << i;
    EXPECT_EQ(r.rows[i][0]["raw"], names[i]) << i;
  }
  EXPECT_EQ(r.rows[1][4]["raw"], "A = 0, B");
  // Joint a = 0, b = 0 on the five points (estimates 0.6 and 0.8, SSE
  // 3.6, s^2 = 1.2, X'X = [[5,15],[15,55]]): W = beta' X'X beta / s^2.
  EXPECT_NEAR(num(r.rows[0][2]), (5 * 0.36 + 2 * 15 * 0.48 + 55 * 0.64) / 1.2, 1e-9);
  EXPECT_NEAR(num(r.rows[0][3]), std::exp(-num(r.rows[0][2]) / 2), 1e-15);
}

}  // namespace

namespace {

// The parameter table lines of the listing, as printed.
std::string estimateLines(const std::string& out) {
  std::string all;
  for (size_t at = out.find("Parameter Estimates\n"); at != std::string::npos;
       at = out.find("Parameter Estimates\n", at + 1)) {
    const size_t end = out.find("\n\n", at);
    all += out.substr(at, end == std::string::npos ? std::string::npos : end - at);
  }
  return all;
}

TEST(TestStatements, EachMethodIsTestedAndItsEstimatesStayAsFitted) {
  // Klein's consumption equation by OLS and 2SLS: one table per method,
  // each from its own estimates, and the printed estimates the same with
  // and without the TEST statement.
  const std::string base =
      "model data=data.klein;\n   exogenous govExp taxes govWage trend capitalLag corpProfLag gnpLag;\n"
      "   parms a0-a3;\n   consump = a0 + a1*corpProf + a2*corpProfLag + a3*wages;\n"
      "   instruments govExp taxes govWage trend capitalLag corpProfLag gnpLag;\n"
      "   fit consump / ols 2sls;\n";
  const e2e::Result plain = e2e::run(base + "run;\nquit;\n");
  const e2e::Result tested = e2e::run(base + "   test a1 = 0;\nrun;\nquit;\n");
  EXPECT_EQ(tested.status, 0) << tested.out;
  ASSERT_FALSE(estimateLines(plain.out).empty()) << plain.out;
  EXPECT_EQ(estimateLines(plain.out), estimateLines(tested.out));
  size_t tables = 0;
  for (size_t at = tested.out.find("Test Results"); at != std::string::npos; at = tested.out.find("Test Results", at + 1))
    ++tables;
  EXPECT_EQ(tables, 2u) << tested.out;
  // a1's Wald statistic is its squared t value: OLS 0.19293/0.09121,
  // 2SLS 0.01730/0.13120 (the published estimates), so the two rows
  // differ and the second is the smaller.
  const size_t first = tested.out.find("Test0  Wald"), second = tested.out.find("Test0  Wald", first + 1);
  ASSERT_NE(second, std::string::npos) << tested.out;
  const double w1 = std::strtod(tested.out.c_str() + first + 11, nullptr);
  const double w2 = std::strtod(tested.out.c_str() + second + 11, nullptr);
  EXPECT_NEAR(w1, std::pow(0.1929343813 / 0.09121016825, 2), 0.01);
  EXPECT_NEAR(w2, std::pow(0.0173022118 / 0.1312045842, 2), 0.01);
}

}  // namespace

namespace {

// Reference statistics: case statistic value p-value (see the R script
// beside the file).
std::map<std::string, std::pair<double, double>> reference() {
  std::ifstream in(std::string(TVX_SOURCE_DIR) + "/test/e2e/data/hyptest_reference.txt");
  std::map<std::string, std::pair<double, double>> out;
  std::string c, s;
  double v, p;
  while (in >> c >> s >> v >> p) out[c + " " + s] = {v, p};
  return out;
}

// Rows of one statement by type: statistic and p-value.
std::map<std::string, std::pair<double, double>> byType(const e2e::Json& rows, size_t first, size_t count) {
  std::map<std::string, std::pair<double, double>> out;
  for (size_t i = first; i < first + count && i < rows.size(); ++i)
    out[rows[i][1]["raw"].get<std::string>()] = {num(rows[i][2]), num(rows[i][3])};
  return out;
}

const char* kExp = "parms a 3 b 0.2;\n   y = a*exp(b*x);";

TEST(TestStatements, RefitStatisticsMatchIndependentValues) {
  const auto ref = reference();
  ASSERT_FALSE(ref.empty());
  struct Case {
    const char* data;
    const char* model;
    const char* test;
    const char* key;
  } cases[] = {
      {kFive, nullptr, "test b = 0.5 / lr lm;", "five_b05"},
      {kTen, nullptr, "test b = 2 / lr lm;", "ten_b2"},
      {kFive, nullptr, "test a = 0, b = 0 / lr lm;", "five_a0b0"},
      {kTen, kExp, "test b = 0.2 / lr lm;", "exp_b02"},
  };
  for (const Case& c : cases) {
    const Fitted r = c.model ? fitWith(c.data, c.test, "", c.model) : fitWith(c.data, c.test);
    ASSERT_EQ(r.rows.size(), 2u) << c.key << r.r.out;
    const auto got = byType(r.rows, 0, 2);
    for (const char* stat : {"LR", "LM"}) {
      const auto& want = ref.at(std::string(c.key) + " " + stat);
      const auto& have = got.at(stat[1] == 'R' ? "L.R." : "L.M.");
      // The nonlinear refit converges to the optimiser's tolerance.
      const double tol = c.model ? 1e-5 : 1e-9;
      EXPECT_NEAR(have.first, want.first, tol * std::max(1.0, want.first)) << c.key << " " << stat;
      EXPECT_NEAR(have.second, want.second, tol) << c.key << " " << stat;
    }
  }
}

TEST(TestStatements, OlsWaldLikelihoodRatioAndScoreRelations) {
  // Linear OLS: the scaled likelihood ratio is the Wald statistic, and the
  // score statistic is n W / (n - p + W), for any linear restriction.
  const char* tests[] = {"test b = 1.9 / all;", "test a = 0 / all;", "test a + b = 2.5 / all;",
                         "test a = 0.1, b = 2 / all;"};
  for (const char* t : tests) {
    const Fitted r = fitWith(kTen, t);
    ASSERT_EQ(r.rows.size(), 3u) << t << r.r.out;
    const auto got = byType(r.rows, 0, 3);
    const double w = got.at("Wald").first, lr = got.at("L.R.").first, lm = got.at("L.M.").first;
    ASSERT_GT(w, 0) << t;
    EXPECT_NEAR(lr, w, 1e-8 * w) << t;
    EXPECT_NEAR(lm, 10 * w / (10 - 2 + w), 1e-8 * lm) << t;
    EXPECT_NEAR(got.at("L.R.").second, got.at("Wald").second, 1e-9) << t;
  }
}

TEST(TestStatements, SystemStatisticsAgreeForLinearModels) {
  // SUR and 3SLS of Klein's model with the weight held at the method's: for
  // linear equations the objective is quadratic, so the three statistics
  // of one restriction coincide.
  for (const char* method : {"sur", "3sls"}) {
    const std::string prog =
        std::string("model data=data.klein;\n   exogenous govExp taxes govWage trend capitalLag corpProfLag gnpLag;\n"
                    "   parms a0-a3 b0-b3;\n   consump = a0 + a1*corpProf + a2*corpProfLag + a3*wages;\n"
                    "   invest = b0 + b1*corpProf + b2*corpProfLag + b3*capitalLag;\n"
                    "   fit consump invest / ") +
        method + (method[0] == '3' ? ";\n   instruments govExp taxes govWage trend capitalLag corpProfLag gnpLag" : "") + ";\n   test a1 = b1 / all;\n   test a2 = 0, b2 = 0.5 / all;\nrun;\nquit;\n";
    const e2e::Result r = e2e::runJson(prog);
    ASSERT_EQ(r.status, 0) << r.out;
    const e2e::Table t = e2e::table(r.json, "TestResults");
    ASSERT_EQ(t.rows.size(), 6u) << method << r.out;
    for (size_t s = 0; s < 2; ++s) {
      const double w = t.rows[s * 3].num.at("Statistic");
      ASSERT_GT(w, 0) << method;
      for (size_t k = 1; k < 3; ++k)
        EXPECT_NEAR(t.rows[s * 3 + k].num.at("Statistic"), w, 1e-6 * w) << method << " " << s << " " << k;
    }
  }
}

}  // namespace

namespace {

const char* kSqrtCsv =
    "x,y\n1,3.4495\n2,4.3623\n3,5.7833\n4,5.1426\n5,6.4833\n6,6.1991\n7,7.1241\n8,7.7089\n9,7.5119\n10,8.1753\n";
const char* kSqrt = "parms a 1 b 2 c -0.5;\n   y = a + b*sqrt(x + c);";

TEST(TestStatements, RefitsLeaveTheEstimatesAndCovarianceExactlyAsFitted) {
  // Refits that succeed, that fail and that reach other observations: the
  // printed estimates and covariance (at full precision), the next
  // method, the OUT= rows written from the final parameter values and the
  // other statements' Wald rows are those of the unrestricted fit, bit
  // for bit.
  const std::string dir = "/tmp/tvx_refit_" + std::to_string(::getpid());
  fs::create_directories(dir);
  std::ofstream(dir + "/pts.csv") << kSqrtCsv;
  auto run = [&](const std::string& tests, const std::string& extra = "") {
    const std::string prog = dir + "/p.tvx";
    std::ofstream(prog) << "model data=d.pts;\n   " << kSqrt << "\n   fit y / ols itols covb corrb outest=d.est outcov out=d.o outall"
                        << extra << ";\n   "
                        << tests << "\nrun;\nquit;\n";
    e2e::Result r = e2e::runJson("", prog, "--lib d=" + dir);
    std::stringstream s;
    for (const char* m : {"/EST.csv", "/O.csv"}) {
      std::ifstream in(dir + m);
      s << in.rdbuf() << "--\n";
    }
    return std::make_pair(r, s.str());
  };
  const auto [plain, plainEst] = run("test 'last' b = 2;");
  const auto [tested, testedEst] =
      run("test c = 0 / lr lm;\n   test c = -1.5 / lr lm;\n   test a*a = -1 / lm;\n   test 'last' b = 2;");
  // The profile-likelihood limits refit the model too, after the tests.
  const auto [profiled, profiledEst] =
      run("test c = 0 / lr lm;\n   test c = -1.5 / lr lm;\n   test a*a = -1 / lm;\n   test 'last' b = 2;",
          " prl=both");
  ASSERT_NE(plainEst.find("ITOLS"), std::string::npos) << plainEst << plain.out;
  ASSERT_EQ(e2e::objectsNamed(profiled.json, "ConfInterval").size(), 4u) << profiled.out;
  for (const auto* other : {&tested, &profiled}) {
    for (const char* name : {"ParameterEstimates", "CovB", "CorrB", "ResidSummary"}) {
      const e2e::Json a = e2e::objectsNamed(plain.json, name), b = e2e::objectsNamed(other->json, name);
      ASSERT_FALSE(a.empty()) << name;
      EXPECT_EQ(a, b) << name;
    }
    // The Wald row of the last statement, computed after three refits, by
    // each method.
    const e2e::Json w0 = e2e::objectsNamed(plain.json, "TestResults"), w1 = e2e::objectsNamed(other->json, "TestResults");
    ASSERT_EQ(w0.size(), 2u);
    ASSERT_EQ(w1.size(), 2u);
    for (size_t i = 0; i < 2; ++i) EXPECT_EQ(w0[i].back(), w1[i].back());
  }
  EXPECT_EQ(plainEst, testedEst);
  EXPECT_EQ(plainEst, profiledEst);
  fs::remove_all(dir);
}

TEST(TestStatements, InvalidRefitsAreMissingNeverZero) {
  struct Case {
    const char* test;
    const char* message;  // the reason the listing gives
  } cases[] = {
      // c = -1.5 makes sqrt(x + c) fail at x = 1: another observation count.
      {"test c = -1.5 / lr lm;", "used 9 observations, not the 10 of the unrestricted fit"},
      {"test c = -1.5 / lm;", "used 9 observations, not the 10 of the unrestricted fit"},
      // No parameter value satisfies the restriction: the refit fails.
      {"test a*a = -1 / lm;", "could not be fitted under the restrictions"},
      {"test a*a = -1 / lr lm;", "could not be fitted under the restrictions"},
  };
  for (const Case& c : cases) {
    const Fitted r = fitWith(kSqrtCsv, c.test, "", kSqrt);
    ASSERT_FALSE(r.rows.empty()) << c.test << r.r.out;
    for (const auto& row : r.rows) {
      EXPECT_TRUE(row[2]["raw"].is_null()) << c.test << " " << row[1]["raw"];
      EXPECT_TRUE(row[3]["raw"].is_null()) << c.test << " " << row[1]["raw"];
    }
    EXPECT_NE(r.r.out.find(c.message), std::string::npos) << c.test << r.r.out;
  }
}

TEST(TestStatements, OutRowsHoldEachStatistic) {
  const std::string dir = "/tmp/tvx_testout_" + std::to_string(::getpid());
  fs::create_directories(dir);
  std::ofstream(dir + "/pts.csv") << kFive;
  const std::string prog = dir + "/p.tvx";
  std::ofstream(prog) << "model data=d.pts;\n   parms a b;\n   y = a + b*x;\n   fit y;\n"
                      << "   test 'slope' b = 0.5 / all out=d.t1;\n   test b*b = -1 / lr wald out=d.t2;\nrun;\nquit;\n";
  const e2e::Result r = e2e::run("", prog, "--lib d=" + dir);
  auto read = [&](const char* m) {
    std::ifstream in(dir + "/" + m);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  // Statistics from the reference: Wald = LR 0.75, LM 1.
  const std::string t1 = read("T1.csv"), t2 = read("T2.csv");
  EXPECT_EQ(t1.substr(0, t1.find('\n')), "_NAME_,_TYPE_,_STATUS_,_NUSED_,slope") << r.out;
  std::istringstream in(t1);
  std::string line;
  std::getline(in, line);
  const char* names[] = {"WALD,OLS,Converged,5,", "L.R.,OLS,Converged,5,", "L.M.,OLS,Converged,5,"};
  const double want[] = {0.75, 0.75, 1.0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(std::getline(in, line)) << t1;
    ASSERT_EQ(line.rfind(names[i], 0), 0u) << line;
    EXPECT_NEAR(std::stod(line.substr(std::strlen(names[i]))), want[i], 1e-9) << line;
  }
  EXPECT_FALSE(std::getline(in, line)) << t1;
  // A refit that fails has no degrees of freedom: its row is written missing.
  EXPECT_NE(t2.find("L.R.,OLS,Converged,5,.\n"), std::string::npos) << t2 << r.out;
  fs::remove_all(dir);
}

}  // namespace

namespace {

// The ConfInterval tables of a run: title, then per row name, estimate,
// lower and upper limits.
struct Limits {
  std::string title;
  std::map<std::string, std::array<double, 3>> rows;
};

std::vector<Limits> confIntervals(const std::string& json) {
  std::vector<Limits> out;
  const auto doc = e2e::Json::parse(json, nullptr, false);
  if (doc.is_discarded() || !doc.contains("objects")) return out;
  for (const auto& o : doc["objects"]) {
    if (o.value("name", "") != "ConfInterval") continue;
    Limits l;
    l.title = o.value("title", "");
    for (const auto& r : o["rows"])
      l.rows[r[0]["raw"].get<std::string>()] = {num(r[1]), num(r[2]), num(r[3])};
    out.push_back(l);
  }
  return out;
}

// Standard errors from the parameter table.
std::map<std::string, double> stdErrs(const std::string& json) {
  std::map<std::string, double> out;
  for (const e2e::TableRow& r : e2e::table(json, "ParameterEstimates").rows)
    out[r.text.at("Parameter")] = r.num.at("StdErr");
  return out;
}

e2e::Result fitLimits(const std::string& csv, const std::string& model, const std::string& opts) {
  const std::string dir = "/tmp/tvx_prl_" + std::to_string(::getpid());
  fs::create_directories(dir);
  std::ofstream(dir + "/pts.csv") << csv;
  std::ofstream(dir + "/p.tvx") << "model data=d.pts;\n   " << model << "\n   fit y / " << opts << ";\nrun;\nquit;\n";
  e2e::Result r = e2e::runJson("", dir + "/p.tvx", "--lib d=" + dir);
  fs::remove_all(dir);
  return r;
}

TEST(ProfileLimits, LinearOlsLikelihoodLimitsAreTheWaldLimits) {
  // OLS with the error degrees of freedom in the target: the profile of a
  // linear model reaches it exactly at the Wald limits.
  const e2e::Result r = fitLimits(kFive, "parms a b;\n   y = a + b*x;", "prl=both");
  EXPECT_EQ(r.status, 0) << r.out;
  const std::vector<Limits> t = confIntervals(r.json);
  ASSERT_EQ(t.size(), 2u) << r.out;
  EXPECT_EQ(t[0].title, "Wald 95% Confidence Intervals");
  EXPECT_EQ(t[1].title, "Likelihood Ratio 95% Confidence Intervals");
  const auto ref = reference();
  const double z = ref.at("z_0.05 Z").first;
  const auto se = stdErrs(r.json);
  for (const Limits& l : t) {
    const auto& b = l.rows.at("B");
    EXPECT_NEAR(b[1], 0.121048559554297, 1e-12) << l.title;
    EXPECT_NEAR(b[2], 1.478951440445703, 1e-12) << l.title;
    for (const char* p : {"A", "B"}) {
      const auto& row = l.rows.at(p);
      EXPECT_NEAR(row[1], row[0] - z * se.at(p), 1e-12) << l.title << p;
      EXPECT_NEAR(row[2], row[0] + z * se.at(p), 1e-12) << l.title << p;
    }
  }
}

TEST(ProfileLimits, NonlinearProfileMatchesIndependentSearch) {
  const auto ref = reference();
  const e2e::Result r = fitLimits(kTen, kExp, "prl=both converge=1e-8");
  const std::vector<Limits> t = confIntervals(r.json);
  ASSERT_EQ(t.size(), 2u) << r.out;
  const auto& wald = ref.at("exp_b WALD");
  const auto& pl = ref.at("exp_b PL");
  // The standard error is the estimation's to its convergence criterion.
  EXPECT_NEAR(t[0].rows.at("B")[1], wald.first, 1e-6);
  EXPECT_NEAR(t[0].rows.at("B")[2], wald.second, 1e-6);
  EXPECT_NEAR(t[1].rows.at("B")[1], pl.first, 1e-8);
  EXPECT_NEAR(t[1].rows.at("B")[2], pl.second, 1e-8);
  // The profile is asymmetric where the Wald limits are not.
  EXPECT_GT(t[1].rows.at("B")[1] - t[0].rows.at("B")[1], 1e-3);
}

// Below the rounding level of the objective the refits cannot measure
// their convergence: they run at that level, with a note, and the limits
// are those of a criterion they can meet. A limit the search cannot find
// (here its steps are cut short by MAXITER=) is a warning, never a silent
// missing value.
TEST(ProfileLimits, TightCriterionStillGivesTheLimits) {
  const auto ref = reference();
  const auto& pl = ref.at("exp_b PL");
  for (const char* conv : {"1e-9", "1e-12"}) {
    SCOPED_TRACE(conv);
    const e2e::Result r = fitLimits(kTen, kExp, std::string("prl=lr converge=") + conv);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("NOTE: The refits of the profile-likelihood limits use CONVERGE="), std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("could not be found"), std::string::npos) << r.out;
    const std::vector<Limits> t = confIntervals(r.json);
    ASSERT_EQ(t.size(), 1u) << r.out;
    EXPECT_NEAR(t[0].rows.at("B")[1], pl.first, 1e-8);
    EXPECT_NEAR(t[0].rows.at("B")[2], pl.second, 1e-8);
    // The lower limit of A lies where the profile is flat: it is found too.
    EXPECT_FALSE(std::isnan(t[0].rows.at("A")[1])) << r.out;
    EXPECT_LT(t[0].rows.at("A")[1], t[0].rows.at("A")[0]);
  }
  const e2e::Result cut = fitLimits(kTen, kExp, "prl=lr converge=1e-8 maxiter=9");
  EXPECT_EQ(cut.status, 1) << cut.out;
  EXPECT_NE(cut.out.find("WARNING: The lower likelihood-ratio confidence limit of B could not be found; it is shown "
                         "as missing."),
            std::string::npos)
      << cut.out;
}

TEST(ProfileLimits, RequestsAndAlpha) {
  const auto ref = reference();
  struct Case {
    const char* opts;
    std::vector<std::string> titles;
    const char* message;  // nullptr: no ALPHA= message
    const char* z;        // the reference quantile of the Wald limits
  } cases[] = {
      {"clparms", {"Likelihood Ratio 95% Confidence Intervals"}, nullptr, nullptr},
      {"prl=lr", {"Likelihood Ratio 95% Confidence Intervals"}, nullptr, nullptr},
      {"prl=wald", {"Wald 95% Confidence Intervals"}, nullptr, "z_0.05 Z"},
      {"prl=wald alpha=0.9995", {"Wald 0.1% Confidence Intervals"}, "ALPHA= value is greater than 0.999", "z_0.999 Z"},
      {"prl=both alpha=0.00001",
       {"Wald 99.99% Confidence Intervals", "Likelihood Ratio 99.99% Confidence Intervals"},
       "ALPHA= value is less than 0.0001",
       "z_0.0001 Z"},
  };
  for (const Case& c : cases) {
    const e2e::Result r = fitLimits(kTen, kExp, c.opts);
    const std::vector<Limits> t = confIntervals(r.json);
    ASSERT_EQ(t.size(), c.titles.size()) << c.opts << r.out;
    for (size_t i = 0; i < t.size(); ++i) EXPECT_EQ(t[i].title, c.titles[i]) << c.opts;
    EXPECT_EQ(r.out.find("WARNING: The ALPHA="), c.message ? r.out.find(std::string("WARNING: The ") + c.message)
                                                             : std::string::npos)
        << c.opts << r.out;
    if (c.message) {
      EXPECT_NE(r.out.find(c.message), std::string::npos) << c.opts;
    }
    if (!c.z) continue;
    const double z = ref.at(c.z).first;
    const auto se = stdErrs(r.json);
    for (const char* p : {"A", "B"}) {
      const auto& row = t[0].rows.at(p);
      EXPECT_NEAR(row[2] - row[0], z * se.at(p), 1e-9 * std::max(1.0, z * se.at(p))) << c.opts << p;
      EXPECT_NEAR(row[0] - row[1], z * se.at(p), 1e-9 * std::max(1.0, z * se.at(p))) << c.opts << p;
    }
  }
}

}  // namespace

namespace {

TEST(TestStatements, AfterAMethodThatDidNotConverge) {
  // One iteration from a poor start: the Wald row at the estimates where
  // the iterations stopped, no likelihood ratio (the objective is not a
  // minimum), the score statistic from the restricted fit, which does not
  // depend on the start.
  const auto ref = reference();
  const Fitted r = fitWith(kTen, "test b = 0.2 / all;", " / maxiter=1", "parms a 1 b 0.5;\n   y = a*exp(b*x);");
  ASSERT_NE(r.r.out.find("(Not Converged)"), std::string::npos) << r.r.out;
  ASSERT_EQ(r.rows.size(), 3u) << r.r.out;
  const auto got = byType(r.rows, 0, 3);
  EXPECT_GT(got.at("Wald").first, 0);
  EXPECT_TRUE(std::isnan(got.at("L.R.").first));
  EXPECT_TRUE(std::isnan(got.at("L.R.").second));
  EXPECT_NEAR(got.at("L.M.").first, ref.at("exp_b02 LM").first, 1e-5);
  EXPECT_NEAR(got.at("L.M.").second, ref.at("exp_b02 LM").second, 1e-5);
}

}  // namespace

// The iteration history of the refits: none without a print request; with
// ITPRINT one table per refit after the method's own; with ITALL each in
// an IterHist group. Each table ends at the restricted estimates.
TEST(TestStatements, RefitsShowTheirIterationHistoryWhenAsked) {
  const fs::path dir = fs::temp_directory_path() / ("tvx_refithist_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "pts.csv") << kTen;
  struct Case {
    const char* opts;
    size_t tables, groups;
  } cases[] = {{"", 0, 0}, {" / itprint", 3, 0}, {" / itall", 3, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.opts);
    const std::string prog = (dir / "p.tvx").string(), json = (dir / "o.json").string();
    std::ofstream(prog) << "model data=d.pts;\n   " << kExp << "\n   fit y" << c.opts
                        << ";\n   test b = 0.21 / lr;\n   test a = 2.5 / lm;\nrun;\nquit;\n";
    const e2e::Result r = e2e::run("", prog, "--json " + json + " --lib d=" + dir.string());
    EXPECT_TRUE(e2e::lines(r.out, "ERROR:").empty()) << r.out;
    std::ifstream in(json);
    std::stringstream s;
    s << in.rdbuf();
    const std::string text = s.str();
    EXPECT_EQ(e2e::esttypes(text, "IterInfo").size(), c.tables) << r.out;
    EXPECT_EQ(e2e::esttypes(text, "IterHist").size(), c.groups) << r.out;
    if (c.tables < 3) continue;
    // The restricted parameter ends at its value, the other one moved.
    const e2e::Table lr = e2e::table(text, "IterInfo", "", 1), lm = e2e::table(text, "IterInfo", "", 2);
    ASSERT_FALSE(lr.rows.empty());
    ASSERT_FALSE(lm.rows.empty());
    EXPECT_EQ(lr.rows.back().num.at("B"), 0.21);
    EXPECT_EQ(lm.rows.back().num.at("A"), 2.5);
    EXPECT_NE(lm.rows.back().num.at("B"), lm.rows.front().num.at("B"));
  }
  fs::remove_all(dir);
}

namespace {

// Statistic and p-value by test type from the last TestResults table of a
// run's JSON output.
std::map<std::string, std::pair<double, double>> testRows(const std::string& json) {
  std::map<std::string, std::pair<double, double>> out;
  const auto j = e2e::Json::parse(json, nullptr, false);
  if (!j.is_object() || !j.contains("objects")) return out;
  e2e::Json rows;
  for (const auto& o : j["objects"])
    if (o.value("name", "") == "TestResults") rows = o["rows"];
  if (rows.is_array())
    for (const auto& r : rows) out[r[1]["raw"].get<std::string>()] = {num(r[2]), num(r[3])};
  return out;
}

}  // namespace

// A TEST after a RESTRICT statement: the refit holds the RESTRICT row and
// the test's together (they are independent), and the statistics compare
// it with the fit under the RESTRICT row alone. Reference: R
// (data/make_restrict_test_reference.R).
TEST(TestStatements, LikelihoodRatioAndScoreAfterRestrict) {
  std::map<std::string, std::pair<double, double>> ref;
  {
    std::istringstream in(e2e::readFile(std::string(TVX_SOURCE_DIR) + "/test/e2e/data/restrict_test_reference.txt"));
    std::string n;
    double v, p;
    while (in >> n >> v >> p) ref[n] = {v, p};
  }
  ASSERT_EQ(ref.size(), 2u);
  const e2e::Result r = e2e::runJson(
      "model data=data.klein;\n   parms a0-a3;\n   consump = a0 + a1*corpProf + a2*corpProfLag + a3*wages;\n"
      "   restrict a1 = a2;\n   test a3 = 0.8 / all;\n   fit consump;\nrun;\n");
  // The one observation with a missing lag is the only remark.
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(e2e::lines(r.out, "WARNING:").empty()) << r.out;
  const auto got = testRows(r.json);
  ASSERT_EQ(got.size(), 3u) << r.out;
  for (const auto& [type, key] : {std::pair<const char*, const char*>{"L.R.", "LR"}, {"L.M.", "LM"}}) {
    EXPECT_NEAR(got.at(type).first, ref.at(key).first, 1e-9) << type;
    EXPECT_NEAR(got.at(type).second, ref.at(key).second, 1e-9) << type;
  }
  // The linear restriction: the scaled likelihood ratio is the Wald
  // statistic of the fit under the RESTRICT row.
  EXPECT_NEAR(got.at("Wald").first, got.at("L.R.").first, 1e-9);
}
