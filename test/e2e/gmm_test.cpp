// GMM and ITGMM through the command: one equation of Klein's model I with
// and without a kernel covariance of the moments, the system of Kmenta's
// supply and demand model, the weight from a VDATA= data set, the VARDEF=
// scaling of the weight, the test of the moment conditions and the
// bandwidth limit, against values computed independently (the fixture's
// script).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "test/e2e/json_tables.h"
#include "test/e2e/run_support.h"

namespace {

using e2e::readFile;
using e2e::tempLib;

// Reference lines "case name value" of the fixture.
std::map<std::string, std::map<std::string, double>> reference() {
  std::map<std::string, std::map<std::string, double>> m;
  std::istringstream in(readFile(std::string(TVX_SOURCE_DIR) + "/test/e2e/data/gmm_reference.txt"));
  std::string c, n;
  double v;
  while (in >> c >> n >> v) m[c][n] = v;
  return m;
}

const char* kKleinConsump =
    "model data=data.klein;\n"
    "   exogenous govExp taxes govWage trend capitalLag corpProfLag gnpLag;\n"
    "   parms a0-a3;\n"
    "   consump = a0 + a1*corpProf + a2*corpProfLag + a3*wages;\n"
    "   instruments govExp taxes govWage trend capitalLag corpProfLag gnpLag;\n"
    "   fit consump / ";

const char* kKmenta =
    "model data=data.kmenta;\n"
    "   endogenous consump price;\n"
    "   exogenous income farmPrice trend;\n"
    "   parms d0-d2 s0-s3;\n"
    "   eq.demand = consump - (d0 + d1 * price + d2 * income);\n"
    "   eq.supply = consump - (s0 + s1 * price + s2 * farmPrice + s3 * trend);\n"
    "   instruments income farmPrice trend;\n"
    "   fit demand supply / ";

std::string program(const char* head, const std::string& options) { return head + options + ";\nrun;\nquit;\n"; }

struct Fitted {
  std::map<std::string, double> est, se;
  double stat = NAN, prob = NAN;
  int df = -1;
  bool found = false;
};

Fitted fitted(const std::string& json, const std::string& method) {
  Fitted f;
  const e2e::Table t = e2e::table(json, "ParameterEstimates", method);
  for (const e2e::TableRow& r : t.rows) {
    f.est[r.text.at("Parameter")] = r.num.at("Estimate");
    f.se[r.text.at("Parameter")] = r.num.at("StdErr");
  }
  // The test table follows the method's parameter table.
  int index = method == "ITGMM" && json.find("\"GMM\"") != std::string::npos ? 1 : 0;
  const e2e::Table g = e2e::table(json, "GMMTestStats", "", index);
  if (g.found && !g.rows.empty()) {
    f.found = true;
    f.stat = g.rows[0].num.at("Statistic");
    f.prob = g.rows[0].num.at("Prob");
    f.df = (int)g.rows[0].num.at("DofF");
  }
  return f;
}

void expectNear(double want, double got, double rel, const std::string& what) {
  EXPECT_NEAR(got, want, rel * std::fabs(want)) << what;
}

struct Case {
  const char* ref;        // fixture case
  const char* head;       // model program up to the FIT options
  std::string options;
  const char* method;
  int moments, parms;
  double tol;
};

TEST(GmmFit, MatchesIndependentTwoStepValues) {
  const auto ref = reference();
  const Case cases[] = {
      {"GMM_NONE", kKleinConsump, "gmm vardef=n", "GMM", 8, 4, 1e-6},
      {"GMM_BART", kKleinConsump, "gmm kernel=(bart,2,0) vardef=n", "GMM", 8, 4, 1e-6},
      {"GMM_PARZEN", kKleinConsump, "gmm kernel=(parzen,2,0) vardef=n", "GMM", 8, 4, 1e-6},
      {"GMM_QS", kKleinConsump, "gmm kernel=(qs,2,0) vardef=n", "GMM", 8, 4, 1e-6},
      {"GMM_BART_NOGEN", kKleinConsump, "gmm kernel=(bart,2,0) vardef=n nogengmmv", "GMM", 8, 4, 1e-6},
      {"ITGMM_BART", kKleinConsump, "itgmm kernel=(bart,2,0) vardef=n converge=1e-10", "ITGMM", 8, 4, 1e-5},
      {"KMENTA", kKmenta, "gmm vardef=n", "GMM", 8, 7, 1e-6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref);
    const auto& want = ref.at(c.ref);
    const e2e::Result r = e2e::runJson(program(c.head, c.options));
    const Fitted f = fitted(r.json, c.method);
    ASSERT_EQ(f.est.size(), (size_t)c.parms) << r.out;
    for (const auto& [name, est] : f.est) {
      expectNear(want.at(name), est, c.tol, name);
      expectNear(want.at("SE_" + name), f.se.at(name), c.tol * 10, "SE " + name);
    }
    ASSERT_TRUE(f.found) << r.out;
    expectNear(want.at("J"), f.stat, c.tol * 10, "J");
    EXPECT_EQ(f.df, c.moments - c.parms);
    // Chi-square upper tail with df degrees of freedom, from its series
    // for even df and the normal tail for the odd ones used here.
    const double x = want.at("J");
    double tail;
    if (f.df % 2 == 0) {
      double term = 1, sum = 1;
      for (int i = 1; i < f.df / 2; ++i) sum += term *= x / (2 * i);
      tail = std::exp(-x / 2) * sum;
    } else {
      double term = std::sqrt(2 * x / M_PI) * std::exp(-x / 2), sum = 0;
      for (int i = 1; i <= f.df / 2; ++i) {
        sum += term;
        term *= x / (2 * i + 1);
      }
      tail = std::erfc(std::sqrt(x / 2)) + sum;
    }
    expectNear(tail, f.prob, 1e-5, "Prob");
  }
}

// The weight scaled by N / (N - df): the estimates of one equation stay,
// the standard errors grow by its square root and the statistic shrinks.
TEST(GmmFit, VardefScalesTheWeight) {
  const auto ref = reference();
  const auto& want = ref.at("GMM_BART");
  const e2e::Result r = e2e::runJson(program(kKleinConsump, "gmm kernel=(bart,2,0)"));
  const Fitted f = fitted(r.json, "GMM");
  ASSERT_EQ(f.est.size(), 4u) << r.out;
  const double scale = 21.0 / 17.0;
  for (const auto& [name, est] : f.est) {
    expectNear(want.at(name), est, 1e-6, name);
    expectNear(want.at("SE_" + name) * std::sqrt(scale), f.se.at(name), 1e-5, "SE " + name);
  }
  expectNear(want.at("J") / scale, f.stat, 1e-5, "J");
}

// The weight of the Bartlett case given as VDATA= (one triangle, in
// reverse order, names in mixed case): the same estimates, standard errors
// and statistic without the first stage.
TEST(GmmFit, VdataWeightGivesTheSameFit) {
  const auto ref = reference();
  const auto& want = ref.at("GMM_BART");
  const std::string vdata = readFile(std::string(TVX_SOURCE_DIR) + "/test/e2e/data/gmm_vdata.csv");
  const std::string dir = tempLib({{"v", vdata}});
  const e2e::Result r =
      e2e::runJson(program(kKleinConsump, "gmm kernel=(bart,2,0) vardef=n vdata=t.v"), "", "--lib t=" + dir);
  const Fitted f = fitted(r.json, "GMM");
  ASSERT_EQ(f.est.size(), 4u) << r.out;
  for (const auto& [name, est] : f.est) {
    expectNear(want.at(name), est, 1e-6, name);
    expectNear(want.at("SE_" + name), f.se.at(name), 1e-5, "SE " + name);
  }
  expectNear(want.at("J"), f.stat, 1e-5, "J");
  EXPECT_EQ(r.out.find("2SLS"), std::string::npos) << "no first stage with VDATA=";
  // ITGMM starts from that weight and forms every later one from the data:
  // it reaches the fixed point of the iteration without VDATA=.
  const auto& itWant = ref.at("ITGMM_BART");
  const e2e::Result it = e2e::runJson(
      program(kKleinConsump, "itgmm kernel=(bart,2,0) vardef=n converge=1e-10 vdata=t.v"), "", "--lib t=" + dir);
  const Fitted g = fitted(it.json, "ITGMM");
  ASSERT_EQ(g.est.size(), 4u) << it.out;
  for (const auto& [name, est] : g.est) expectNear(itWant.at(name), est, 1e-5, name);
}

// Klein's model I with instruments of each equation's own: consumption the
// common list, investment and wages lists of their own (18 moments, not
// 3 x 8). The same weight given as VDATA= in that order gives the same fit:
// each moment takes the element of its own label.
TEST(GmmFit, EquationsWithInstrumentsOfTheirOwn) {
  const auto ref = reference();
  const auto& want = ref.at("OWNGMM");
  std::string base = readFile(std::string(TVX_SOURCE_DIR) + "/examples/klein/fit3sls.tvx");
  const std::string common = "instruments govExp taxes govWage trend capitalLag corpProfLag gnpLag;";
  const size_t at = base.find(common);
  ASSERT_NE(at, std::string::npos);
  base.replace(at, common.size(),
               "instruments govExp taxes govWage trend capitalLag corpProfLag gnpLag\n"
               "      (invest, corpProfLag capitalLag gnpLag govExp taxes)\n"
               "      (privWage, gnpLag trend govExp taxes govWage);");
  const std::string methods = "/ ols 2sls 3sls;";
  const size_t m = base.find(methods);
  ASSERT_NE(m, std::string::npos);
  const std::string dir = tempLib({{"v", readFile(std::string(TVX_SOURCE_DIR) + "/test/e2e/data/gmm_vdata_own.csv")}});
  for (const char* options : {"/ gmm vardef=n;", "/ gmm vardef=n vdata=t.v;"}) {
    SCOPED_TRACE(options);
    std::string prog = base;
    prog.replace(m, methods.size(), options);
    const e2e::Result r = e2e::runJson(prog, "", "--lib t=" + dir);
    EXPECT_TRUE(e2e::lines(r.out, "ERROR:").empty()) << r.out;
    const Fitted f = fitted(r.json, "GMM");
    ASSERT_EQ(f.est.size(), 12u) << r.out;
    for (const auto& [name, est] : f.est) {
      expectNear(want.at(name), est, 1e-6, name);
      expectNear(want.at("SE_" + name), f.se.at(name), 1e-5, "SE " + name);
    }
    expectNear(want.at("J"), f.stat, 1e-5, "J");
    EXPECT_EQ(f.df, 18 - 12);
  }
}

// OUTV= of a converged ITGMM holds the moment covariance at its estimates,
// the weight it ended with: one row per element of the lower triangle
// (8 moments: 36 rows), and as VDATA= it gives GMM the same estimates.
TEST(GmmFit, OutvOfIteratedGmmGivesItsEstimatesBackAsVdata) {
  const std::string dir = tempLib({});
  const e2e::Result it =
      e2e::runJson(program(kKleinConsump, "itgmm kernel=(bart,2,0) vardef=n converge=1e-10 outv=t.w"), "", "--lib t=" + dir);
  const Fitted a = fitted(it.json, "ITGMM");
  ASSERT_EQ(a.est.size(), 4u) << it.out;
  const std::string outv = readFile(dir + "/W.csv");
  std::istringstream lines(outv);
  std::string header, line;
  std::getline(lines, header);
  EXPECT_EQ(header.substr(0, 38), "_TYPE_,EQ_ROW,EQ_COL,INST_ROW,INST_COL") << header;
  int rows = 0, diagonal = 0;
  while (std::getline(lines, line)) {
    ++rows;
    std::vector<std::string> f;
    std::stringstream ls(line);
    for (std::string c; std::getline(ls, c, ',');) {
      if (c.size() >= 2 && c.front() == '"' && c.back() == '"') c = c.substr(1, c.size() - 2);
      f.push_back(c);
    }
    ASSERT_EQ(f.size(), 6u) << line;
    EXPECT_EQ(f[0], "ITGMM");
    EXPECT_EQ(f[1], "CONSUMP");
    if (f[3] == f[4]) {
      ++diagonal;
      EXPECT_GT(std::stod(f[5]), 0) << line;
    }
  }
  EXPECT_EQ(rows, 36);
  EXPECT_EQ(diagonal, 8);
  const e2e::Result g =
      e2e::runJson(program(kKleinConsump, "gmm kernel=(bart,2,0) vardef=n vdata=t.w"), "", "--lib t=" + dir);
  const Fitted b = fitted(g.json, "GMM");
  ASSERT_EQ(b.est.size(), 4u) << g.out;
  for (const auto& [name, est] : a.est) expectNear(est, b.est.at(name), 1e-6, name);
}

// A VDATA= data set that gives no element of the model's moments stops
// the fit before any method.
TEST(GmmFit, UnusableVdataStopsTheFit) {
  const std::string dir = tempLib({{"v", "_TYPE_,EQ_ROW,EQ_COL,INST_ROW,INST_COL,VALUE\nGMM,other,other,taxes,taxes,2\n"}});
  const e2e::Result r = e2e::runJson(program(kKleinConsump, "gmm vdata=t.v"), "", "--lib t=" + dir);
  EXPECT_FALSE(e2e::lines(r.out, "ERROR:").empty()) << r.out;
  EXPECT_FALSE(e2e::table(r.json, "ParameterEstimates", "GMM").found);
}

// The bandwidth, truncated to an integer, may reach the observation count
// (21 here) but not exceed it.
TEST(GmmFit, BandwidthLimit) {
  const e2e::Result ok = e2e::runJson(program(kKleinConsump, "gmm kernel=(bart,21.5,0)"));
  EXPECT_TRUE(e2e::table(ok.json, "ParameterEstimates", "GMM").found) << ok.out;
  EXPECT_EQ(ok.out.find("is larger than the number of observations"), std::string::npos);
  // Far above the cube root of 21: noted, not refused.
  EXPECT_NE(ok.out.find("NOTE: The kernel bandwidth 21.5 exceeds the cube root"), std::string::npos) << ok.out;
  const e2e::Result over = e2e::runJson(program(kKleinConsump, "gmm kernel=(bart,22,0)"));
  EXPECT_NE(over.out.find("The kernel bandwidth 22 is larger than the number of observations 21."),
            std::string::npos)
      << over.out;
  EXPECT_FALSE(e2e::table(over.json, "ParameterEstimates", "GMM").found);
}

}  // namespace

namespace {

// The bandwidth notes: above the cube root of the observation count once
// (Bartlett with c = 1, e = 0.5 on 21 observations: 21^0.5 against
// 21^(1/3)); with ITALL each bandwidth computed, also below the cube root.
TEST(GmmFit, BandwidthNotes) {
  struct Case {
    std::string options;
    int cubeNotes;
    int allNotes;
  };
  const Case cases[] = {
      {"gmm kernel=(bart,1,0.5)", 1, 0},
      {"gmm kernel=(bart,1,0.5) itall", 1, 2},
      {"gmm kernel=(bart,2,0) itall", 0, 2},
      {"gmm kernel=(bart,2,0)", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    const e2e::Result r = e2e::run(program(kKleinConsump, c.options));
    const std::string bw = c.cubeNotes ? "4.58257569495584" : "2";
    int cube = 0, all = 0;
    for (const std::string& l : e2e::lines(r.out, "NOTE: The kernel bandwidth ")) {
      if (l.find("exceeds the cube root 2.7588") != std::string::npos && l.find(bw) != std::string::npos) ++cube;
      if (l == "NOTE: The kernel bandwidth for 21 observations is " + bw + ".") ++all;
    }
    EXPECT_EQ(cube, c.cubeNotes) << r.out;
    EXPECT_EQ(all, c.allNotes) << r.out;
    EXPECT_NE(r.out.find("GMM Parameter Estimates"), std::string::npos) << r.out;
  }
}

}  // namespace
