// Monte Carlo replicates of SOLVE through the command: the replicates of a
// two-equation model against an independent solution with the same draws
// (solve_mc_reference.txt, made by make_solve_mc_reference.R), seed
// partitions, reproducible runs, parameters drawn from the ESTDATA=
// covariance, and the failures a user must see.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "test/e2e/csv_support.h"
#include "test/e2e/json_tables.h"
#include "test/e2e/run_support.h"

namespace {

using e2e::Csv;

const std::string kDataDir = std::string(TVX_SOURCE_DIR) + "/test/e2e/data";

const char* kCov = "_NAME_,y1,y2\ny1,4,1.2\ny2,1.2,1\n";

// The four observations of mc.csv, repeated for each BY group g.
std::string mcData(int groups) {
  std::string s = "G,obs,x,y1,y2\n";
  const char* rows[] = {"1,0,3.1,1.9", "2,1,4.8,2.2", "3,2,6.7,2.4", "4,3,8.2,2.9"};
  for (int g = 1; g <= groups; ++g)
    for (const char* r : rows) s += std::to_string(g) + "," + r + "\n";
  return s;
}

std::string program(const std::string& options, bool by, const std::string& extra = "") {
  return std::string("model data=d.mc;\n") + (by ? "  by g;\n" : "") + extra +
         "  y1 = 1 + 0.5*y2 + x;\n  y2 = 2 - 0.25*y1 + 0.5*x;\n  solve y1 y2 / " + options +
         " out=o.sim outpredict outerrors;\nrun;\nquit;\n";
}

struct McRun {
  e2e::Result r;
  std::string csv;  // OUT= as written
  Csv out;
};

// The covariance for each BY group (read group by group), or once.
std::string covData(int groups) {
  if (groups <= 1) return kCov;
  std::string s = "G,_NAME_,y1,y2\n";
  for (int g = 1; g <= groups; ++g) s += std::to_string(g) + ",y1,4,1.2\n" + std::to_string(g) + ",y2,1.2,1\n";
  return s;
}

McRun runMc(const std::string& options, int groups, const std::string& extra = "",
          std::vector<std::pair<std::string, std::string>> members = {}) {
  members.push_back({"mc", mcData(groups)});
  members.push_back({"scov", covData(groups)});
  const std::string lib = e2e::tempLib(members);
  const std::string out = e2e::tempLib({});
  McRun x;
  x.r = e2e::run(program(options, groups > 1, extra), "", "--lib d=" + lib + " --lib o=" + out);
  x.csv = e2e::slurp(out + "/SIM.csv");
  x.out = e2e::readCsv(out + "/SIM.csv");
  return x;
}

double num(const std::string& s) { return s == "." ? NAN : std::stod(s); }

// case -> (group, replicate, obs) -> y1 y2 e1 e2
using Key = std::tuple<int, int, int>;
std::map<std::string, std::map<Key, std::vector<double>>> reference() {
  std::map<std::string, std::map<Key, std::vector<double>>> ref;
  std::istringstream in(e2e::slurp(kDataDir + "/solve_mc_reference.txt"));
  std::string kase;
  int g, r, t;
  double y1, y2, e1, e2;
  while (in >> kase >> g >> r >> t >> y1 >> y2 >> e1 >> e2) ref[kase][{g, r, t}] = {y1, y2, e1, e2};
  return ref;
}

void expectNear(double got, double want, const std::string& what) {
  EXPECT_NEAR(got, want, 1e-12 * std::max(1.0, std::fabs(want))) << what;
}

// Every PREDICT and ERROR row of OUT= against the reference, and no row
// more or less.
void compare(const Csv& out, const std::map<Key, std::vector<double>>& ref, int groups) {
  const int type = out.col("_TYPE_"), rep = out.col("_REP_"), obs = out.col("OBS"), g = out.col("G");
  const int y1 = out.col("Y1"), y2 = out.col("Y2");
  ASSERT_GE(type, 0);
  ASSERT_GE(rep, 0);
  ASSERT_GE(obs, 0);
  size_t predict = 0, error = 0;
  for (const auto& row : out.rows) {
    const int group = groups > 1 ? std::stoi(row[(size_t)g]) : 1;
    const Key k{group, std::stoi(row[(size_t)rep]), std::stoi(row[(size_t)obs])};
    const auto it = ref.find(k);
    ASSERT_NE(it, ref.end()) << "no reference for group " << group << " replicate " << std::get<1>(k);
    const std::vector<double>& w = it->second;
    const std::string where = "group " + std::to_string(group) + " replicate " + std::to_string(std::get<1>(k)) +
                              " observation " + std::to_string(std::get<2>(k));
    const std::string t = row[(size_t)type];
    if (t.rfind("PREDICT", 0) == 0) {
      ++predict;
      expectNear(num(row[(size_t)y1]), w[0], "Y1 " + where);
      expectNear(num(row[(size_t)y2]), w[1], "Y2 " + where);
    } else if (t.rfind("ERROR", 0) == 0) {
      ++error;
      if (std::get<1>(k) == 0) {
        // The base solution draws nothing.
        EXPECT_TRUE(std::isnan(num(row[(size_t)y1]))) << where;
        EXPECT_TRUE(std::isnan(num(row[(size_t)y2]))) << where;
      } else {
        expectNear(num(row[(size_t)y1]), w[2], "error 1 " + where);
        expectNear(num(row[(size_t)y2]), w[3], "error 2 " + where);
      }
    }
  }
  EXPECT_EQ(predict, ref.size());
  EXPECT_EQ(error, ref.size());
}

TEST(SolveMc, ReplicatesMatchTheReferenceDraws) {
  const auto ref = reference();
  struct Case {
    const char* name;
    const char* options;
    int groups;
  } cases[] = {
      {"plain", "random=5 seed=123 sdata=d.scov", 1},
      // Without partitions the generator runs on into the next BY group.
      {"groups", "random=2 seed=123 sdata=d.scov", 2},
      // One BY group, 4 partitions: each replicate its own chunk and seed.
      {"part3", "random=3 seed=123 sdata=d.scov threadsim=4", 1},
      // 2 BY groups, 4 partitions: a 2 x 2 table, chunks of 5 replicates.
      {"part9by2", "random=9 seed=123 sdata=d.scov threadsim=4", 2},
      // 10 BY groups: a row per group class, its state carried on.
      {"part9by10", "random=9 seed=123 sdata=d.scov threadsim=4", 10},
      // Quasi-random points, one per replicate.
      {"sobol", "random=3 seed=123 sdata=d.scov quasi=sobol", 1},
      {"faure", "random=3 seed=123 sdata=d.scov quasi=faure", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(ref.count(c.name));
    const McRun x = runMc(c.options, c.groups);
    EXPECT_EQ(x.r.status, 0) << x.r.out;
    compare(x.out, ref.at(c.name), c.groups);
  }
}

TEST(SolveMc, SeedMakesRunsBitReproducible) {
  for (const char* options : {"random=20 seed=977 sdata=d.scov", "random=20 seed=977 sdata=d.scov threadsim=3",
                              "random=20 seed=977 sdata=d.scov pseudo=twister"}) {
    SCOPED_TRACE(options);
    const McRun a = runMc(options, 2), b = runMc(options, 2);
    EXPECT_EQ(a.r.status, 0) << a.r.out;
    ASSERT_FALSE(a.csv.empty());
    EXPECT_EQ(a.csv, b.csv);
    // Another seed draws other errors.
    std::string other = options;
    other.replace(other.find("977"), 3, "978");
    EXPECT_NE(runMc(other, 2).csv, a.csv);
  }
}

TEST(SolveMc, RandomWithoutSourceOfErrorsStops) {
  const McRun x = runMc("random=3 seed=1", 1);
  EXPECT_EQ(x.r.status, 2) << x.r.out;
  EXPECT_NE(x.r.out.find("ERROR: RANDOM=3 asks for Monte Carlo replicates, but nothing is random"), std::string::npos)
      << x.r.out;
}

TEST(SolveMc, WishartDegreesOfFreedomBelowTheDimensionStop) {
  const McRun x = runMc("random=3 seed=1 sdata=d.scov wishart=1", 1);
  EXPECT_EQ(x.r.status, 2) << x.r.out;
  EXPECT_NE(x.r.out.find("ERROR: WISHART=1 is too small for 2 error terms"), std::string::npos) << x.r.out;
  // Enough degrees of freedom: the replicates run, the same way every time.
  const McRun a = runMc("random=4 seed=5 sdata=d.scov wishart=30", 1), b = runMc("random=4 seed=5 sdata=d.scov wishart=30", 1);
  EXPECT_EQ(a.r.status, 0) << a.r.out;
  EXPECT_EQ(a.csv, b.csv);
  EXPECT_NE(a.csv, runMc("random=4 seed=5 sdata=d.scov", 1).csv);
}

TEST(SolveMc, FailedBaseSolutionEndsTheReplicatesInTheLog) {
  // x is missing at observation 2: replicate 0 cannot go on past it.
  const std::string data = "obs,x,y1,y2\n1,0,3.1,1.9\n2,.,4.8,2.2\n3,2,6.7,2.4\n";
  const std::string lib = e2e::tempLib({{"mc", data}, {"scov", kCov}});
  const std::string out = e2e::tempLib({});
  const e2e::Result r = e2e::run(program("random=3 seed=1 sdata=d.scov", false), "",
                                 "--lib d=" + lib + " --lib o=" + out);
  EXPECT_NE(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("WARNING: The replicates of BY group 1 end at replicate 0"), std::string::npos) << r.out;
  const Csv csv = e2e::readCsv(out + "/SIM.csv");
  for (const auto& row : csv.rows) EXPECT_EQ(row[(size_t)csv.col("_REP_")], "0");
}

TEST(SolveMc, NonConvergenceNamesTheReplicate) {
  // One Newton step cannot solve the quadratic term to 1e-14: the warning
  // of a run with replicates names the replicate, and the run says it ends.
  const std::string lib = e2e::tempLib({{"mc", "obs,x,y1,y2\n1,0,3.1,1.9\n2,1,4.8,2.2\n"}, {"scov", kCov}});
  const e2e::Result r = e2e::run(
      "model data=d.mc;\n  y1 = 1 + 0.5*y2 + x + 0.01*y1*y1;\n  y2 = 2 - 0.25*y1 + 0.5*x;\n"
      "  solve y1 y2 / random=2 seed=1 sdata=d.scov maxiter=1 converge=1e-14;\nrun;\n",
      "", "--lib d=" + lib);
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(e2e::lines(r.out, "WARNING: The solution did not converge at observation 1 after 1 iterations of method "
                              "NEWTON (convergence criterion 1e-14) in replicate 0.")
                .size(),
            1u)
      << r.out;
}

// Parameters drawn per replicate from the ESTDATA= covariance: their sample
// moments over many replicates match the estimates and COVB within 3
// standard errors, and the next BY group's base solution has the
// estimates back.
TEST(SolveMc, ParametersDrawnFromTheEstimatesCovariance) {
  const double va = 0.04, vb = 0.09, cab = 0.018;
  // ESTDATA= read for each BY group, and read whole (the groups then share
  // it, which the log says: exit status 1).
  std::string byGroup = "G,_NAME_,a,b\n";
  for (const char* g : {"1", "2"})
    byGroup += std::string(g) + ",\"\",1,2\n" + g + ",a,0.04,0.018\n" + g + ",b,0.018,0.09\n";
  const std::string whole = "_NAME_,a,b\n\"\",1,2\na,0.04,0.018\nb,0.018,0.09\n";
  struct Case {
    const char* name;
    std::string est;
    int status;
  } cases[] = {{"by group", byGroup, 0}, {"whole", whole, 1}};
  for (const Case& c : cases) {
  SCOPED_TRACE(c.name);
  const std::string data = "G,obs,x,y1,y2\n1,1,0.5,1,1\n2,1,1.5,1,1\n";
  const std::string lib = e2e::tempLib({{"mc", data}, {"est", c.est}});
  const std::string out = e2e::tempLib({});
  const int R = 20000;
  const std::string prog = "model data=d.mc;\n  by g;\n  parms a 0 b 0;\n  y1 = a + 0.5*y2 + x;\n"
                           "  y2 = b - 0.25*y1 + 0.5*x;\n  solve y1 y2 / random=" + std::to_string(R) +
                           " seed=4711 estdata=d.est out=o.sim outpredict;\nrun;\nquit;\n";
  const e2e::Result r = e2e::run(prog, "", "--lib d=" + lib + " --lib o=" + out, 600);
  ASSERT_EQ(r.status, c.status) << r.out;
  const Csv csv = e2e::readCsv(out + "/SIM.csv");
  const int rep = csv.col("_REP_"), g = csv.col("G"), y1 = csv.col("Y1"), y2 = csv.col("Y2");
  ASSERT_GE(rep, 0);
  ASSERT_GE(g, 0);
  double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
  int n = 0;
  bool base2 = false;
  for (const auto& row : csv.rows) {
    const int group = std::stoi(row[(size_t)g]), replicate = std::stoi(row[(size_t)rep]);
    const double x = group == 1 ? 0.5 : 1.5, v1 = num(row[(size_t)y1]), v2 = num(row[(size_t)y2]);
    // The parameters behind the solution: a = y1 - 0.5 y2 - x,
    // b = 0.25 y1 + y2 - 0.5 x.
    const double a = v1 - 0.5 * v2 - x, b = 0.25 * v1 + v2 - 0.5 * x;
    if (replicate == 0) {
      // Every base solution runs with the estimates (1, 2).
      expectNear(a, 1.0, "a of the base of group " + std::to_string(group));
      expectNear(b, 2.0, "b of the base of group " + std::to_string(group));
      base2 = base2 || group == 2;
      continue;
    }
    if (group != 1) continue;
    sa += a - 1, sb += b - 2, saa += (a - 1) * (a - 1), sbb += (b - 2) * (b - 2), sab += (a - 1) * (b - 2);
    ++n;
  }
  EXPECT_TRUE(base2);
  ASSERT_EQ(n, R);
  const double ma = sa / n, mb = sb / n;
  EXPECT_LT(std::fabs(ma), 3 * std::sqrt(va / n));
  EXPECT_LT(std::fabs(mb), 3 * std::sqrt(vb / n));
  const double ca = saa / n - ma * ma, cb = sbb / n - mb * mb, cc = sab / n - ma * mb;
  EXPECT_LT(std::fabs(ca - va), 3 * std::sqrt(2 * va * va / n));
  EXPECT_LT(std::fabs(cb - vb), 3 * std::sqrt(2 * vb * vb / n));
  EXPECT_LT(std::fabs(cc - cab), 3 * std::sqrt((va * vb + cab * cab) / n));
  }
}

// NAHEAD= passes of a quasi-random replicate each take the point's
// coordinates from its start: pass k's second step sees the errors of the
// first pass's second step (not what a used-up point left behind).
TEST(SolveMc, QuasiPointRestartsForEveryNaheadPass) {
  const std::string data = "obs,x,y1,y2\n1,0,3.1,1.9\n2,1,4.8,2.2\n3,2,6.7,2.4\n4,3,8.2,2.9\n5,4,9.1,3.0\n6,5,9.9,3.3\n";
  const std::string lib = e2e::tempLib({{"mc", data}, {"scov", kCov}});
  const std::string out = e2e::tempLib({});
  const std::string prog =
      "model data=d.mc;\n  y1 = 1 + 0.5*y2 + x + 0.1*lag(y1);\n  y2 = 2 - 0.25*y1 + 0.5*x;\n"
      "  range obs = 2 to 6;\n  solve y1 y2 / random=3 seed=123 quasi=sobol nahead=2 sdata=d.scov out=o.sim "
      "outpredict outerrors;\nrun;\nquit;\n";
  const e2e::Result r = e2e::run(prog, "", "--lib d=" + lib + " --lib o=" + out);
  ASSERT_EQ(r.status, 0) << r.out;
  const Csv c = e2e::readCsv(out + "/SIM.csv");
  const int type = c.col("_TYPE_"), rep = c.col("_REP_"), y1 = c.col("Y1"), y2 = c.col("Y2");
  for (const char* replicate : {"2", "3"}) {
    std::vector<std::pair<std::string, std::string>> errors;  // by observation 2..6
    for (const auto& row : c.rows)
      if (row[(size_t)type].rfind("ERROR", 0) == 0 && row[(size_t)rep] == replicate)
        errors.push_back({row[(size_t)y1], row[(size_t)y2]});
    // Pass 0 writes observations 2 and 3; passes 1 to 3 their second step.
    ASSERT_EQ(errors.size(), 5u) << replicate;
    EXPECT_NE(errors[0], errors[1]) << replicate;
    for (size_t k = 2; k < errors.size(); ++k) EXPECT_EQ(errors[k], errors[1]) << replicate << " pass " << k - 1;
  }
}

// A quasi-random point with more coordinates than the Sobol sequence has
// stops the run with a message naming the dimension.
TEST(SolveMc, QuasiDimensionBeyondTheSequenceStops) {
  std::string data = "obs,x,y1,y2\n";
  for (int t = 1; t <= 10700; ++t) data += std::to_string(t) + "," + std::to_string(t % 7) + ",1,1\n";
  const std::string lib = e2e::tempLib({{"mc", data}, {"scov", kCov}});
  const std::string out = e2e::tempLib({});
  const e2e::Result r =
      e2e::run(program("random=2 seed=1 sdata=d.scov quasi=sobol", false), "", "--lib d=" + lib + " --lib o=" + out);
  EXPECT_EQ(r.status, 2) << r.out.substr(0, 4000);
  EXPECT_NE(r.out.find("ERROR: The SOBOL generator cannot give points of dimension 21400 (10700 observations"),
            std::string::npos)
      << r.out.substr(r.out.size() > 4000 ? r.out.size() - 4000 : 0);
  // Replicate 0 was solved; no replicate followed.
  const Csv c = e2e::readCsv(out + "/SIM.csv");
  for (const auto& row : c.rows) EXPECT_EQ(row[(size_t)c.col("_REP_")], "0");
}

// The statistics over replicates describe the drawn solutions (replicate 0
// left out): their count, mean and errors against the data, from OUT=.
TEST(SolveMc, StatisticsOverReplicates) {
  const std::string lib = e2e::tempLib({{"mc", mcData(1)}, {"scov", kCov}});
  const std::string out = e2e::tempLib({});
  const int R = 40;
  const e2e::Result r = e2e::runJson(program("random=" + std::to_string(R) + " seed=99 sdata=d.scov stats", false), "",
                                     "--lib d=" + lib + " --lib o=" + out);
  ASSERT_EQ(r.status, 0) << r.out;
  const Csv c = e2e::readCsv(out + "/SIM.csv");
  const double actual[2][4] = {{3.1, 4.8, 6.7, 8.2}, {1.9, 2.2, 2.4, 2.9}};
  double sum[2] = {0, 0}, err[2] = {0, 0}, sq[2] = {0, 0};
  int n = 0;
  for (const auto& row : c.rows) {
    if (row[(size_t)c.col("_TYPE_")].rfind("PREDICT", 0) != 0 || row[(size_t)c.col("_REP_")] == "0") continue;
    const int t = std::stoi(row[(size_t)c.col("OBS")]) - 1;
    for (int v = 0; v < 2; ++v) {
      const double y = num(row[(size_t)c.col(v == 0 ? "Y1" : "Y2")]);
      sum[v] += y;
      err[v] += y - actual[v][t];
      sq[v] += (y - actual[v][t]) * (y - actual[v][t]);
    }
    ++n;
  }
  ASSERT_EQ(n, 4 * R);
  const e2e::Table d = e2e::table(r.json, "DescriptiveStatistics"), f = e2e::table(r.json, "FitStatistics");
  ASSERT_TRUE(d.found && f.found) << r.out;
  ASSERT_EQ(d.rows.size(), 2u);
  ASSERT_EQ(f.rows.size(), 2u);
  for (int v = 0; v < 2; ++v) {
    SCOPED_TRACE(v);
    EXPECT_EQ(d.rows[(size_t)v].num.at("N"), n);
    EXPECT_EQ(d.rows[(size_t)v].num.at("Nobs"), 4);
    expectNear(d.rows[(size_t)v].num.at("MeanPred"), sum[v] / n, "mean predicted");
    expectNear(f.rows[(size_t)v].num.at("MeanError"), err[v] / n, "mean error");
    expectNear(f.rows[(size_t)v].num.at("RMSError"), std::sqrt(sq[v] / n), "RMS error");
  }
}

// An interrupt in replicate 2 of the first BY group skips that group's
// other replicates; the next group is solved in full.
TEST(SolveMc, InterruptEndsTheReplicatesOfItsGroupOnly) {
  setenv("TARVELIX_TEST_INTERRUPT_AFTER_POLLS", "10", 1);
  const McRun x = runMc("random=3 seed=123 sdata=d.scov", 2);
  unsetenv("TARVELIX_TEST_INTERRUPT_AFTER_POLLS");
  EXPECT_EQ(x.r.status, 1) << x.r.out;
  EXPECT_NE(x.r.out.find("WARNING: The simulation was interrupted before observation 3 was solved"), std::string::npos)
      << x.r.out;
  std::map<std::pair<std::string, std::string>, int> rows;  // (group, replicate) -> PREDICT rows
  for (const auto& row : x.out.rows)
    if (row[(size_t)x.out.col("_TYPE_")].rfind("PREDICT", 0) == 0)
      ++rows[{row[(size_t)x.out.col("G")], row[(size_t)x.out.col("_REP_")]}];
  const std::map<std::pair<std::string, std::string>, int> want = {
      {{"1", "0"}, 4}, {{"1", "1"}, 4}, {{"1", "2"}, 2}, {{"2", "0"}, 4},
      {{"2", "1"}, 4}, {{"2", "2"}, 4}, {{"2", "3"}, 4}};
  EXPECT_EQ(rows, want);
}

// SEIDEL cannot add drawn errors: with SDATA= the replicates run JACOBI,
// said in a note (a valid program that runs right exits 0), and still
// reach the reference solutions.
TEST(SolveMc, SeidelReplicatesRunJacobi) {
  const auto ref = reference().at("plain");
  const McRun x = runMc("random=2 seed=123 sdata=d.scov seidel converge=1e-12", 1);
  EXPECT_EQ(x.r.status, 0) << x.r.out;
  EXPECT_EQ(x.r.out.find("WARNING"), std::string::npos) << x.r.out;
  EXPECT_NE(x.r.out.find("NOTE: SEIDEL cannot add drawn errors to its equations: the 2 replicates with the "
                         "covariance of D.SCOV are solved by JACOBI."),
            std::string::npos)
      << x.r.out;
  int checked = 0;
  for (const auto& row : x.out.rows) {
    if (row[(size_t)x.out.col("_TYPE_")].rfind("PREDICT", 0) != 0) continue;
    const Key k{1, std::stoi(row[(size_t)x.out.col("_REP_")]), std::stoi(row[(size_t)x.out.col("OBS")])};
    EXPECT_NEAR(num(row[(size_t)x.out.col("Y1")]), ref.at(k)[0], 1e-9);
    EXPECT_NEAR(num(row[(size_t)x.out.col("Y2")]), ref.at(k)[1], 1e-9);
    ++checked;
  }
  EXPECT_EQ(checked, 12);
}

// A recursive model solved by every method gets each equation's error in
// the solution: y1 = 1 + x + e1, y2 = 2 + 0.5 y1 + e2, the errors those of
// the reference draws (the one-pass method solves each equation once at
// the data values of the others: y2 from y1's data value).
TEST(SolveMc, EveryMethodAddsTheErrors) {
  const auto ref = reference().at("plain");
  const std::string lib = e2e::tempLib({{"mc", mcData(1)}, {"scov", kCov}});
  for (const char* method : {"newton", "jacobi", "onepass"}) {
    SCOPED_TRACE(method);
    const std::string out = e2e::tempLib({});
    const std::string prog = std::string("model data=d.mc;\n  y1 = 1 + x;\n  y2 = 2 + 0.5*y1;\n") +
                             "  solve y1 y2 / random=2 seed=123 sdata=d.scov converge=1e-13 " + method +
                             " out=o.sim outpredict outerrors;\nrun;\nquit;\n";
    const e2e::Result r = e2e::run(prog, "", "--lib d=" + lib + " --lib o=" + out);
    ASSERT_EQ(r.status, 0) << r.out;
    const Csv c = e2e::readCsv(out + "/SIM.csv");
    int checked = 0;
    for (const auto& row : c.rows) {
      if (row[(size_t)c.col("_TYPE_")].rfind("PREDICT", 0) != 0) continue;
      const int rep = std::stoi(row[(size_t)c.col("_REP_")]), t = std::stoi(row[(size_t)c.col("OBS")]);
      const std::vector<double>& w = ref.at(Key{1, rep, t});
      const double y1Data[] = {3.1, 4.8, 6.7, 8.2};
      const double x = t - 1, y1 = 1 + x + w[2];
      const double y2 = 2 + 0.5 * (std::string(method) == "onepass" ? y1Data[t - 1] : y1) + w[3];
      EXPECT_NEAR(num(row[(size_t)c.col("Y1")]), y1, 1e-9) << rep << " " << t;
      EXPECT_NEAR(num(row[(size_t)c.col("Y2")]), y2, 1e-9) << rep << " " << t;
      ++checked;
    }
    EXPECT_EQ(checked, 12);
  }
}

// The error of an equation with an H. value is the drawn error times the
// root of that variance: H.Y1 = 4 doubles Y1's errors, H.Y1 = 1 leaves
// them as drawn, a variance that changes with the data scales each
// observation's error by its own root. A negative or missing variance fails
// the observation of a replicate with a warning that names the equation.
TEST(SolveMc, ErrorVarianceScalesTheDrawnErrors) {
  const auto ref = reference().at("plain");
  const std::string lib = e2e::tempLib({{"mc", mcData(1)}, {"scov", kCov}});
  struct Case {
    const char* h;
    double scale;    // of Y1's error; 0: replicate 1 fails
    int failedRows;  // rows of replicate 1 written with missing values
    int warnings;    // of the unusable variance
  };
  // x - 1 is negative at the first observation: the simulation stops
  // there without its row. A missing variance fails every observation of
  // the replicate, each written with missing values.
  for (const Case& k : {Case{"4", 2.0, 0, 0}, Case{"1", 1.0, 0, 0}, Case{"0.25", 0.5, 0, 0}, Case{"x - 1", 0.0, 0, 1},
                        Case{".", 0.0, 4, 4}}) {
    SCOPED_TRACE(k.h);
    const std::string out = e2e::tempLib({});
    const std::string prog = std::string("model data=d.mc;\n  y1 = 1 + x;\n  y2 = 2 + 0.5*y1;\n  h.y1 = ") + k.h +
                             ";\n  solve y1 y2 / random=2 seed=123 sdata=d.scov converge=1e-13 out=o.sim outpredict;\n"
                             "run;\nquit;\n";
    const e2e::Result r = e2e::run(prog, "", "--lib d=" + lib + " --lib o=" + out);
    const auto warnings = e2e::lines(r.out, "WARNING: The variance of the error of equation");
    const Csv c = e2e::readCsv(out + "/SIM.csv");
    int checked = 0, failed = 0;
    for (const auto& row : c.rows) {
      const int rep = std::stoi(row[(size_t)c.col("_REP_")]), t = std::stoi(row[(size_t)c.col("OBS")]);
      const std::vector<double>& w = ref.at(Key{1, rep, t});
      const double x = t - 1;
      const double got1 = num(row[(size_t)c.col("Y1")]), got2 = num(row[(size_t)c.col("Y2")]);
      // Variance x - 1 is usable (not negative) from x = 1 on, and scales
      // the error by its root there.
      double scale = k.scale;
      if (std::string(k.h) == "x - 1" && x >= 1) scale = std::sqrt(x - 1);
      const bool fails = rep > 0 && (std::string(k.h) == "." || (std::string(k.h) == "x - 1" && x < 1));
      if (fails) {
        EXPECT_EQ(rep, 1);
        EXPECT_TRUE(std::isnan(got1)) << rep << " " << t;
        EXPECT_TRUE(std::isnan(got2)) << rep << " " << t;
        ++failed;
        continue;
      }
      const double e1 = rep > 0 ? scale * w[2] : 0.0, e2 = rep > 0 ? w[3] : 0.0;
      const double y1 = 1 + x + e1, y2 = 2 + 0.5 * y1 + e2;
      EXPECT_NEAR(got1, y1, 1e-9) << rep << " " << t;
      EXPECT_NEAR(got2, y2, 1e-9) << rep << " " << t;
      ++checked;
    }
    if (k.scale > 0) {
      EXPECT_EQ(checked, 12) << r.out;
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_TRUE(warnings.empty()) << r.out;
    } else {
      // The first replicate with errors fails where the variance cannot be
      // used, and its failure ends the replicates of the group; the base
      // solution stands.
      EXPECT_EQ(failed, k.failedRows) << r.out;
      EXPECT_EQ(checked, 4) << r.out;  // the base solution's rows
      EXPECT_NE(r.status, 0) << r.out;
      ASSERT_EQ(warnings.size(), (size_t)k.warnings) << r.out;
      EXPECT_EQ(warnings[0], "WARNING: The variance of the error of equation RESID.Y1 is missing, negative or too large; "
                             "the solution of this observation fails.");
      EXPECT_EQ(e2e::lines(r.out, "WARNING: The replicates of BY group 1 end at replicate 1").size(), 1u) << r.out;
    }
  }
}

}  // namespace
