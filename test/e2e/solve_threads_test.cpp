// Seed partitions of SOLVE's replicates on threads, through the command:
// for a given THREADSIM= partition count, OUT=, the printed tables and the
// log are the same byte for byte whether the chunks run one after the other
// (host.cpucount=1) or side by side on 2 or 4 threads; a solution that fails
// in a later chunk is reported in replicate order, with what came before it
// written and nothing after it, and in the exit status; a task whose
// draws cannot be split over threads says so and runs the chunks in turn.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "test/e2e/csv_support.h"
#include "test/e2e/run_support.h"

namespace {

const char* kCov = "_NAME_,y1,y2\ny1,4,1.2\ny2,1.2,1\n";

// `rows` observations for each of `groups` BY groups.
std::string data(int groups, int rows) {
  std::string s = "G,obs,x,y1,y2\n";
  for (int g = 1; g <= groups; ++g)
    for (int t = 0; t < rows; ++t)
      s += std::to_string(g) + "," + std::to_string(t + 1) + "," + std::to_string(t * 0.5 + g) + "," +
           std::to_string(3.1 + 1.7 * t) + "," + std::to_string(1.9 + 0.3 * t) + "\n";
  return s;
}

std::string covData(int groups) {
  if (groups <= 1) return kCov;
  std::string s = "G,_NAME_,y1,y2\n";
  for (int g = 1; g <= groups; ++g) s += std::to_string(g) + ",y1,4,1.2\n" + std::to_string(g) + ",y2,1.2,1\n";
  return s;
}

struct SolveRun {
  e2e::Result r;
  std::string dir;  // the OUT= library
  std::string csv;
  std::vector<std::string> log;  // NOTE, WARNING and ERROR lines
};

SolveRun solve(const std::string& model, const std::string& options, int groups, int rows, int cpus,
          const std::vector<std::pair<std::string, std::string>>& extra = {}) {
  // A member of `extra` named like a default one takes its place.
  std::vector<std::pair<std::string, std::string>> members = {{"mc", data(groups, rows)}, {"scov", covData(groups)}};
  for (const auto& e : extra) {
    auto same = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == e.first; });
    if (same != members.end()) same->second = e.second;
    else members.push_back(e);
  }
  const std::string lib = e2e::tempLib(members);
  const std::string out = e2e::tempLib({});
  const std::string prog = "model data=d.mc;\n" + std::string(groups > 1 ? "  by g;\n" : "") + model + "  solve y1 y2 / " +
                           options + " out=o.sim;\nrun;\nquit;\n";
  SolveRun x;
  x.r = e2e::runJson(prog, "", "--option host.cpucount=" + std::to_string(cpus) + " --lib d=" + lib + " --lib o=" + out,
                     300);
  x.dir = out;
  x.csv = e2e::slurp(out + "/SIM.csv");
  for (const char* p : {"NOTE:", "WARNING:", "ERROR:"})
    for (const std::string& l : e2e::lines(x.r.out, p))
      // The file name of the program is a new temporary each run.
      if (l.find("Read the program file") == std::string::npos) x.log.push_back(l);
  return x;
}

const char* kStatic = "  y1 = 1 + 0.5*y2 + x;\n  y2 = 2 - 0.25*y1 + 0.5*x;\n";
// Lags: each replicate's pass carries its own solutions on.
const char* kDynamic =
    "  l1 = lag(y1);\n  if l1 = . then l1 = 0;\n  l2 = lag2(y2);\n  if l2 = . then l2 = 0;\n"
    "  y1 = 1 + 0.5*y2 + x + 0.3*l1;\n  y2 = 2 - 0.25*y1 + 0.5*x + 0.2*l2;\n";
// Nonlinear, so that Newton iterates.
const char* kNonlinear = "  y1 = 1 + 0.5*y2 + x + 0.01*y1*y1;\n  y2 = 2 - 0.25*y1 + 0.5*x;\n";

}  // namespace

TEST(SolveThreads, ChunksOnThreadsWriteWhatTheyWriteInTurn) {
  struct Case {
    const char* name;
    std::string model;
    const char* options;
    int groups, rows, reps;
    std::vector<std::pair<std::string, std::string>> extra;
  } cases[] = {
      {"static, 4 chunks of unequal length", kStatic,
       "random=41 seed=123 sdata=d.scov threadsim=4 outall stats theil", 1, 6, 41, {}},
      {"dynamic with lags", kDynamic, "random=30 seed=7 sdata=d.scov threadsim=4 outactual outpredict outerrors stats theil",
       1, 8, 30, {}},
      {"nonlinear, 3 chunks", kNonlinear, "random=25 seed=99 sdata=d.scov threadsim=3 outpredict outerrors stats", 1, 5,
       25, {}},
      // Two BY groups and four partitions: a 2 x 2 table, two chunks a group.
      {"BY groups", kStatic, "random=9 seed=123 sdata=d.scov threadsim=4 outpredict outerrors stats theil", 2, 4, 9, {}},
      // Character values that the data file quotes (a comma, a quote, a
      // leading blank, a text that reads as a number, an empty value) in
      // the BY and ID variables.
      {"character values that need quotes", "  id lab;\n" + std::string(kStatic),
       "random=11 seed=5 sdata=d.scov threadsim=4 outpredict outerrors", 2, 3, 11,
       {{"mc", "G,obs,lab,x,y1,y2\n\"a,b\",1,\" lead\",0.5,3.1,1.9\n\"a,b\",2,\"12\",1,4.8,2.2\n"
               "\"a,b\",3,\"\",1.5,4.8,2.2\n\"say \"\"hi\"\"\",1,\"1e5\",0.5,3.1,1.9\n"
               "\"say \"\"hi\"\"\",2,\"q\"\"\",1,4.8,2.2\n\"say \"\"hi\"\"\",3,\"z\",2,4.8,2.2\n"},
        {"scov", "G,_NAME_,y1,y2\n\"a,b\",y1,4,1.2\n\"a,b\",y2,1.2,1\n\"say \"\"hi\"\"\",y1,4,1.2\n"
                 "\"say \"\"hi\"\"\",y2,1.2,1\n"}}},
      // Parameters drawn per replicate: each chunk draws into its own copy.
      {"parameters drawn", "  parms a 1 b 2;\n  y1 = a + 0.5*y2 + x;\n  y2 = b - 0.25*y1 + 0.5*x;\n",
       "random=40 seed=4711 estdata=d.est sdata=d.scov threadsim=4 outpredict stats", 1, 4,
       40, {{"est", "_NAME_,a,b\n\"\",1,2\na,0.04,0.018\nb,0.018,0.09\n"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SolveRun one = solve(c.model, c.options, c.groups, c.rows, 1, c.extra);
    ASSERT_EQ(one.r.status, 0) << one.r.out;
    ASSERT_FALSE(one.csv.empty());
    ASSERT_FALSE(one.r.json.empty());
    // Every observation of every replicate of every group is there, in
    // order.
    const e2e::Csv csv = e2e::readCsv(one.dir + "/SIM.csv");
    const int rep = csv.col("_REP_"), type = csv.col("_TYPE_");
    ASSERT_GE(rep, 0);
    ASSERT_GE(type, 0);
    // Counted from the end of the line: a quoted comma in a BY or ID value
    // before them splits a field in two.
    const size_t fromEndRep = csv.head.size() - (size_t)rep, fromEndType = csv.head.size() - (size_t)type;
    std::vector<int> predicts;
    for (const auto& row : csv.rows) {
      ASSERT_GE(row.size(), csv.head.size());
      if (row[row.size() - fromEndType] == "PREDICT") predicts.push_back(std::stoi(row[row.size() - fromEndRep]));
    }
    std::vector<int> want;
    for (int g = 0; g < c.groups; ++g)
      for (int r = 0; r <= c.reps; ++r)
        for (int t = 0; t < c.rows; ++t) want.push_back(r);
    EXPECT_EQ(predicts, want);
    for (int cpus : {2, 4}) {
      SCOPED_TRACE(cpus);
      const SolveRun many = solve(c.model, c.options, c.groups, c.rows, cpus, c.extra);
      EXPECT_EQ(many.r.status, 0) << many.r.out;
      EXPECT_EQ(many.csv, one.csv);
      EXPECT_EQ(many.r.json, one.r.json);
      EXPECT_EQ(many.log, one.log);
      for (const std::string& l : many.log) EXPECT_EQ(l.find("one after the other"), std::string::npos) << l;
    }
  }
}

// A replicate in a later chunk fails: an unconverged observation the
// replicate goes on past, or (a dynamic model) a failure that ends the
// simulation and with it the BY group's replicates. On any number of
// threads the failure is reported once, in replicate order, with the
// printed state of the program, and the exit status says so; OUT= holds
// the replicates up to the failed one and none after it.
TEST(SolveThreads, AFailureInALaterChunkIsReportedInOrder) {
  // sqrt(y1 + 4) has no value once a drawn error pushes y1 below -4.
  struct Case {
    const char* name;
    const char* model;
    int rows;
    const char* warning;  // the line the failure must give, once
    int lastRep;          // the last replicate in OUT= (-1: all of them)
  } cases[] = {
      {"skips the observation", "  y1 = 1 + 0.5*y2 + x;\n  y2 = 2 - 0.25*y1 + 0.5*x + 0.1*sqrt(y1+4);\n", 3,
       "WARNING: The solution failed (failure kind 2: 1 ends the simulation, 2 skips the observation)", -1},
      {"ends the replicates",
       "  lx = lag(x);\n  if lx = . then lx = 0;\n  y1 = 1 + 0.5*y2 + x + 0.3*lx;\n"
       "  y2 = 2 - 0.25*y1 + 0.5*x + 0.1*sqrt(y1+4);\n",
       3, "WARNING: The replicates of BY group 1 end at replicate 28", 28},
  };
  const char* options = "random=40 seed=123 sdata=d.scov threadsim=4 outpredict outerrors stats";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // x falls back to 0 at the third observation, where a low draw fails.
    const std::vector<std::pair<std::string, std::string>> mc = {{"mc", "G,obs,x,y1,y2\n1,1,0,3.1,1.9\n1,2,1,4.8,2.2\n1,3,0,6.7,2.4\n"}};
    const SolveRun one = solve(c.model, options, 1, c.rows, 1, mc);
    EXPECT_EQ(one.r.status, 1) << one.r.out;
    size_t found = 0;
    for (const std::string& l : one.log) found += l.rfind(c.warning, 0) == 0 ? 1 : 0;
    EXPECT_EQ(found, 1u) << one.r.out;
    const e2e::Csv csv = e2e::readCsv(one.dir + "/SIM.csv");
    const int rep = csv.col("_REP_");
    ASSERT_GE(rep, 0);
    ASSERT_FALSE(csv.rows.empty());
    const int last = std::stoi(csv.rows.back()[(size_t)rep]);
    EXPECT_EQ(last, c.lastRep < 0 ? 40 : c.lastRep);
    for (int cpus : {2, 4}) {
      SCOPED_TRACE(cpus);
      const SolveRun many = solve(c.model, options, 1, c.rows, cpus, mc);
      EXPECT_EQ(many.r.status, one.r.status);
      EXPECT_EQ(many.csv, one.csv);
      EXPECT_EQ(many.r.json, one.r.json);
      EXPECT_EQ(many.log, one.log);
      // The printed output too (the program's state at the failure).
      EXPECT_EQ(e2e::lines(many.r.out, "Program execution state"), e2e::lines(one.r.out, "Program execution state"));
    }
  }
}

// Draws that one sequence feeds across all replicates cannot be split over
// threads: the log says so and the chunks run in turn, with the output of
// a run on one processor.
TEST(SolveThreads, DrawsThatCannotBeSplitRunInTurnWithANote) {
  for (const char* draws : {"quasi=sobol", "pseudo=twister"}) {
    SCOPED_TRACE(draws);
    const std::string options = std::string("random=12 seed=5 sdata=d.scov threadsim=4 outpredict ") + draws;
    const SolveRun one = solve(kStatic, options, 1, 4, 1);
    const SolveRun four = solve(kStatic, options, 1, 4, 4);
    EXPECT_EQ(four.r.status, 0) << four.r.out;
    EXPECT_EQ(four.csv, one.csv);
    EXPECT_EQ(e2e::lines(four.r.out, "NOTE: The 4 seed partitions of THREADSIM= are solved one after the other").size(),
              1u)
        << four.r.out;
    EXPECT_TRUE(e2e::lines(one.r.out, "NOTE: The 4 seed partitions").empty()) << one.r.out;
  }
}
