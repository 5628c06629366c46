// The statistics of SOLVE: the sums of modstats_obsstats over a hand-filled
// solve state and the columns of the four tables, against the references
// computed independently for Klein's model I (test/e2e/data), and the edge
// cases of the sums.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "host/missing.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/solve/solvestate.h"
#include "tarvelix/solve/stats.h"
#include "test/support/fakehost.h"

namespace {

const std::vector<std::string> kVars = {"consump", "invest", "privWage", "gnp", "corpProf", "capital"};

// kleinsim.csv: year -> variable -> value (missing for ".").
std::map<int, std::map<std::string, double>> readData() {
  std::map<int, std::map<std::string, double>> out;
  std::ifstream in(std::string(TVX_SOURCE_DIR) + "/test/e2e/data/kleinsim.csv");
  std::string line;
  std::getline(in, line);
  std::vector<std::string> cols;
  {
    std::stringstream ss(line);
    for (std::string c; std::getline(ss, c, ',');) cols.push_back(c);
  }
  while (std::getline(in, line)) {
    std::stringstream ss(line);
    std::vector<std::string> cells;
    for (std::string c; std::getline(ss, c, ',');) cells.push_back(c);
    if (cells.size() != cols.size()) continue;
    const int year = std::stoi(cells[0]);
    for (size_t k = 1; k < cols.size(); ++k) out[year][cols[k]] = cells[k] == "." ? kMissing : std::stod(cells[k]);
  }
  return out;
}

// solve_out_reference.txt: the PREDICT rows of one case, year -> variable -> value.
std::map<int, std::map<std::string, double>> readPredicted(const std::string& kase) {
  std::map<int, std::map<std::string, double>> out;
  std::ifstream in(std::string(TVX_SOURCE_DIR) + "/test/e2e/data/solve_out_reference.txt");
  std::string c, type, var;
  int year, lag;
  double v;
  while (in >> c >> year >> type >> lag >> var >> v)
    if (c == kase && type == "PREDICT") out[year][var] = v;
  return out;
}

// solve_reference.txt: the statistics of one case, "table variable column" -> value.
std::map<std::string, double> readStats(const std::string& kase) {
  std::map<std::string, double> out;
  std::ifstream in(std::string(TVX_SOURCE_DIR) + "/test/e2e/data/solve_reference.txt");
  std::string line;
  while (std::getline(in, line)) {
    std::stringstream ss(line);
    std::string c, table, var, col, value;
    if (!(ss >> c >> table >> var >> col >> value) || c != kase) continue;
    if (table.find("Statistics") == std::string::npos && table.find("Theil") == std::string::npos) continue;
    out[table + " " + var + " " + col] = value == "." ? kMissing : std::stod(value);
  }
  return out;
}

// A run with a solve state of the six Klein variables (or n others).
struct SolveRun {
  FakeHost host;
  ProcState ps{};
  DataSetState ds{};
  SolveOptions so{};
  SolveState s{};
  RunContext run{};
  std::vector<double> solved, data;
  std::vector<double*> valuePtr;
  std::vector<int32_t> dataVar;
  std::vector<std::string> names;
  std::vector<char*> namePtr;

  explicit SolveRun(const std::vector<std::string>& vars, bool stats = true, bool theil = true) {
    const int32_t n = (int32_t)vars.size();
    names = vars;
    solved.assign((size_t)n, kMissing);
    data.assign((size_t)n, kMissing);
    dataVar.assign((size_t)n, 1);
    for (int32_t i = 0; i < n; ++i) {
      valuePtr.push_back(&solved[(size_t)i]);
      namePtr.push_back(names[(size_t)i].data());
    }
    s.head.pool = host.newPool();
    s.n = s.m = n;
    s.varValue = valuePtr.data();
    s.dataValue = data.data();
    s.dataVar = dataVar.data();
    s.varNames = namePtr.data();
    so.stats = stats;
    so.theil = theil;
    run.ps = &ps;
    run.ds = &ds;
    run.sopts = &so;
    run.solve = &s;
    ps.mode = RunMode::Solve;
    modstats_statdefs(&run);
  }
  // One converged observation: data-set row obs, step `step` of its pass.
  void observe(const std::vector<double>& a, const std::vector<double>& p, int32_t obs, int32_t step = 1) {
    for (size_t i = 0; i < a.size(); ++i) {
      data[i] = a[i];
      solved[i] = p[i];
    }
    ds.pass.obsNumber = obs;
    ds.pass.rowsRead = step;
    ds.pass.startupRows = 0;
    ++s.obsProcessed;
    modstats_obsstats(&run);
  }
  SolveStatValues values(int32_t i) const { return solvestats_values(s.stats, i, 1e-12); }
};

// The columns of one variable by table and column name.
std::map<std::string, double> named(const SolveStatValues& v) {
  std::map<std::string, double> m;
  const char* desc[] = {"Nobs", "N", "Mean", "StdDev", "MeanPred", "StdDevPred", "Total", "Actual", "Predict"};
  for (int k = 0; k < 9; ++k) m["DescriptiveStatistics " + std::string(desc[k])] = (&v.nobs)[k];
  const char* fit[] = {"MeanError", "MeanPctError", "MeanAbsError", "MeanAbsPctError", "RMSError", "RMSPctError", "RSquare"};
  m["FitStatistics N"] = v.n;
  for (int k = 0; k < 7; ++k) m["FitStatistics " + std::string(fit[k])] = (&v.meanError)[k];
  const char* th[] = {"N", "MSE", "CorrR", "BiasUM", "RegUR", "DistUD", "VarUS", "CovarUC", "U1", "U"};
  for (int k = 0; k < 10; ++k) {
    m["TheilStats " + std::string(th[k])] = v.theil[k];
    m["TheilRelStats " + std::string(th[k])] = v.rel[k];
  }
  return m;
}

void expectNear(double got, double want, const std::string& what) {
  if (ismissing(want) || std::isnan(want)) {
    EXPECT_TRUE(std::isnan(got)) << what << " = " << got << ", want missing";
    return;
  }
  ASSERT_FALSE(std::isnan(got)) << what << " is missing, want " << want;
  EXPECT_LE(std::fabs(got - want), 1e-9 * std::max(1.0, std::fabs(want))) << what << ": " << got << " vs " << want;
}

// Every statistic of the reference (keys "table variable column") against
// the run's values of the same variable.
void expectEveryStatistic(SolveRun& r, const std::map<std::string, double>& ref, const std::string& kase) {
  int checked = 0;
  for (size_t i = 0; i < kVars.size(); ++i) {
    const auto got = named(r.values((int32_t)i));
    for (const auto& [key, want] : ref) {
      const size_t sp = key.find(' ');
      const size_t sp2 = key.find(' ', sp + 1);
      if (key.substr(sp + 1, sp2 - sp - 1) != kVars[i]) continue;
      const std::string col = key.substr(0, sp) + " " + key.substr(sp2 + 1);
      ASSERT_TRUE(got.count(col)) << col;
      expectNear(got.at(col), want, kase + " " + kVars[i] + " " + col);
      ++checked;
    }
  }
  EXPECT_EQ(checked, (int)ref.size());
}

// Every statistic of the reference for one run over 1921..1941.
void checkCase(const std::string& kase) {
  const auto data = readData();
  const auto pred = readPredicted(kase);
  const auto ref = readStats(kase);
  ASSERT_EQ(pred.size(), 21u);
  ASSERT_EQ(ref.size(), 6u * (9 + 8 + 10 + 10));
  SolveRun r(kVars);
  for (int year = 1921; year <= 1941; ++year) {
    std::vector<double> a, p;
    for (const auto& v : kVars) {
      a.push_back(data.at(year).at(v));
      p.push_back(pred.at(year).at(v));
    }
    r.observe(a, p, year - 1920, year - 1920);
  }
  expectEveryStatistic(r, ref, kase);
}

}  // namespace

TEST(SolveStats, DynamicMatchesTheReference) { checkCase("DYNAMIC"); }
TEST(SolveStats, StaticMatchesTheReference) { checkCase("STATIC"); }

// A spot check that does not go through the reference reader.
TEST(SolveStats, GnpOfTheDynamicRun) {
  const auto data = readData();
  const auto pred = readPredicted("DYNAMIC");
  SolveRun r({"gnp"});
  for (int year = 1921; year <= 1941; ++year)
    r.observe({data.at(year).at("gnp")}, {pred.at(year).at("gnp")}, year - 1920, year - 1920);
  const SolveStatValues v = r.values(0);
  EXPECT_EQ(v.n, 21);
  EXPECT_NEAR(v.mean, 60.0571428571, 1e-9);
  EXPECT_NEAR(v.meanPred, 59.7867822496, 1e-9);
  EXPECT_NEAR(v.rmsError, 7.18809832172, 1e-9);
  EXPECT_NEAR(v.rSquare, 0.518723261552, 1e-9);
  EXPECT_NEAR(v.theil[8], 0.117945210056, 1e-9);
  EXPECT_NEAR(v.theil[9], 0.0592651718775, 1e-9);
  // The decompositions add up to 1.
  EXPECT_NEAR(v.theil[3] + v.theil[4] + v.theil[5], 1, 1e-12);
  EXPECT_NEAR(v.theil[3] + v.theil[6] + v.theil[7], 1, 1e-12);
  EXPECT_NEAR(v.rel[3] + v.rel[4] + v.rel[5], 1, 1e-12);
}

// Two-step-ahead passes: the first step of every pass only hands its actual
// value on; the statistics are those of the second steps.
TEST(SolveStats, NaheadComparesOnlyTheLastStep) {
  const auto data = readData();
  std::map<int, std::map<std::string, double>> step1, step2;
  {
    std::ifstream in(std::string(TVX_SOURCE_DIR) + "/test/e2e/data/solve_reference.txt");
    std::string c, var;
    std::string year;
    double v;
    std::string line;
    while (std::getline(in, line)) {
      std::stringstream ss(line);
      if (!(ss >> c >> year >> var)) continue;
      if (!(ss >> v)) continue;
      if (c == "NAHEAD2STEP1") step1[std::stoi(year)][var] = v;
      if (c == "NAHEAD2STEP2") step2[std::stoi(year)][var] = v;
    }
  }
  ASSERT_EQ(step1.size(), 20u);
  ASSERT_EQ(step2.size(), 20u);
  SolveRun r(kVars);
  r.so.nAhead = 2;
  for (int s = 1921; s <= 1940; ++s) {
    std::vector<double> a1, p1, a2, p2;
    for (const auto& v : kVars) {
      a1.push_back(data.at(s).at(v));
      p1.push_back(step1.at(s).at(v));
      a2.push_back(data.at(s + 1).at(v));
      p2.push_back(step2.at(s + 1).at(v));
    }
    r.s.passNumber = s - 1921;
    r.observe(a1, p1, 1, 1);
    r.observe(a2, p2, 2, 2);
  }
  expectEveryStatistic(r, readStats("NAHEAD2"), "NAHEAD2");
}

// An actual value of 0: the percent errors and the relative changes after
// it are missing, the variable is counted once as undefined, the other
// columns are computed.
TEST(SolveStats, ZeroActualMakesTheRelativeStatisticsMissing) {
  SolveRun r({"y", "z"});
  const double a[] = {2, 0, 3, 4}, p[] = {2.5, 0.5, 2.5, 4.5};
  for (int t = 0; t < 4; ++t) r.observe({a[t], a[t] + 10}, {p[t], p[t] + 10}, t + 1, t + 1);
  const SolveStatValues v = r.values(0);
  EXPECT_TRUE(std::isnan(v.meanPctError));
  EXPECT_TRUE(std::isnan(v.meanAbsPctError));
  EXPECT_TRUE(std::isnan(v.rmsPctError));
  EXPECT_NEAR(v.meanAbsError, 0.5, 1e-15);
  EXPECT_NEAR(v.rmsError, 0.5, 1e-15);
  // The change into the observation after the 0 divides by it.
  EXPECT_EQ(v.rel[0], 3);
  EXPECT_TRUE(std::isnan(v.rel[1]));
  EXPECT_EQ(r.s.stats->undefinedCount, 1);
  // The other variable keeps all of its statistics.
  const SolveStatValues w = r.values(1);
  EXPECT_FALSE(std::isnan(w.meanPctError));
  EXPECT_FALSE(std::isnan(w.rel[1]));
}

// Missing actual and solved values are counted by kind and left out; the
// change after a missing actual value has no previous value.
TEST(SolveStats, MissingValuesAreCountedAndLeftOut) {
  SolveRun r({"y"});
  r.observe({1}, {1.5}, 1, 1);
  r.observe({kMissing}, {2}, 2, 2);
  r.observe({3}, {kMissing}, 3, 3);
  r.observe({4}, {4.5}, 4, 4);
  r.observe({1e200}, {5}, 5, 5);  // beyond the magnitude limit
  const SolveStatValues v = r.values(0);
  EXPECT_EQ(v.nobs, 5);
  EXPECT_EQ(v.n, 2);
  EXPECT_EQ(v.total, 3);
  EXPECT_EQ(v.missActual, 1);
  EXPECT_EQ(v.missPredict, 1);
  EXPECT_EQ(r.s.stats->tooLarge, 1);
  EXPECT_NEAR(v.mean, 2.5, 1e-15);
  EXPECT_EQ(v.rel[0], 0);  // observation 4 follows one that was left out
}

// A perfect solution: MSE 0, U1 = U = 0 and no decomposition; every error
// column is exactly 0 (the zero tolerance).
TEST(SolveStats, PerfectSolution) {
  SolveRun r({"y"});
  const double a[] = {1, 2, 4, 3};
  for (int t = 0; t < 4; ++t) r.observe({a[t]}, {a[t] + 1e-13}, t + 1, t + 1);
  const SolveStatValues v = r.values(0);
  EXPECT_EQ(v.theil[1], 0);
  EXPECT_EQ(v.theil[8], 0);
  EXPECT_EQ(v.theil[9], 0);
  for (int k = 2; k <= 7; ++k) EXPECT_TRUE(std::isnan(v.theil[k])) << k;
  EXPECT_EQ(v.meanError, 0);
  EXPECT_EQ(v.meanAbsError, 0);
  EXPECT_EQ(v.rmsError, 0);
  EXPECT_NEAR(v.rSquare, 1, 1e-15);
}

// A constant actual series: no decomposition, MSE and U computed.
TEST(SolveStats, ConstantActualSeries) {
  SolveRun r({"y"});
  const double p[] = {4, 6, 5};
  for (int t = 0; t < 3; ++t) r.observe({5}, {p[t]}, t + 1, t + 1);
  const SolveStatValues v = r.values(0);
  EXPECT_NEAR(v.theil[1], 2.0 / 3, 1e-15);
  EXPECT_EQ(v.stdDev, 0);
  EXPECT_TRUE(std::isnan(v.rSquare));
  for (int k = 2; k <= 7; ++k) EXPECT_TRUE(std::isnan(v.theil[k])) << k;
  EXPECT_NEAR(v.theil[8], std::sqrt(2.0 / 3) / 5, 1e-15);
}

// Replicates: replicate 0 is left out, Nobs is per replicate, the actual
// values' standard deviation is that of one series, and every replicate
// starts its relative changes afresh.
TEST(SolveStats, ReplicatesCountPerReplicate) {
  SolveRun r({"y"});
  r.so.random = 3;
  const double a[] = {1, 2, 4, 3};
  for (int rep = 0; rep <= 3; ++rep) {
    r.s.replicate = rep;
    for (int t = 0; t < 4; ++t) r.observe({a[t]}, {a[t] + 0.1 * rep}, t + 1, t + 1);
  }
  const SolveStatValues v = r.values(0);
  EXPECT_EQ(v.nobs, 4);
  EXPECT_EQ(v.n, 12);
  const double mean = 2.5, ss = 1.5 * 1.5 + 0.5 * 0.5 + 1.5 * 1.5 + 0.5 * 0.5;
  EXPECT_NEAR(v.mean, mean, 1e-15);
  EXPECT_NEAR(v.stdDev, std::sqrt(ss / 3), 1e-14);
  EXPECT_EQ(v.rel[0], 9);  // three changes in each of three replicates
  EXPECT_EQ(r.s.stats->draws, 3);
}

// A new BY group starts from empty sums and no previous value.
TEST(SolveStats, GroupStartClearsTheSums) {
  SolveRun r({"y"});
  r.observe({1}, {2}, 1, 1);
  r.observe({2}, {2}, 2, 2);
  modstats_groupstart(&r.run);
  r.observe({3}, {3.5}, 3, 1);
  const SolveStatValues v = r.values(0);
  EXPECT_EQ(v.n, 1);
  EXPECT_NEAR(v.mean, 3, 0);
  EXPECT_EQ(v.rel[0], 0);
}

// Without THEIL the relative sums are not formed; a variable not read from
// DATA= is not compared.
TEST(SolveStats, OnlyDataVariablesAreCompared) {
  SolveRun r({"y", "x"}, true, false);
  // Rebuild with x not in the data.
  r.dataVar[1] = 0;
  modstats_statdefs(&r.run);
  r.observe({1, kMissing}, {1.5, 7}, 1, 1);
  r.observe({2, kMissing}, {2.5, 8}, 2, 2);
  EXPECT_EQ(r.s.stats->nCompare, 1);
  EXPECT_EQ(r.s.stats->counts[1].seen, 0);
  const SolveStatValues v = r.values(0);
  EXPECT_EQ(v.n, 2);
  EXPECT_EQ(v.rel[0], 0);
}
