// SOLVE's OUT= rows go from their cells straight to the data set's text.
// Through the command, against the same program with the rows written in
// columns (TARVELIX_TEST_NO_TEXT_ROWS): OUT=, the log and the exit status
// are the same byte for byte, for every kind of row, BY groups, ID
// variables of both types, more rows than the text keeps in memory, a
// later step that reads OUT= back, a solution that fails, and a failed
// row write.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "test/e2e/csv_support.h"
#include "test/e2e/run_support.h"

namespace {

// `rows` observations for each of `groups` BY groups, with a character
// variable whose values need quotes in the data file now and then.
std::string data(int groups, int rows) {
  static const char* labs[] = {"plain", "\"a,b\"", "\" lead\"", "x"};
  std::string s = "g,obs,lab,x,y1,y2\n";
  for (int g = 1; g <= groups; ++g)
    for (int t = 0; t < rows; ++t)
      s += std::to_string(g) + "," + std::to_string(t + 1) + "," + labs[(g + t) % 4] + "," +
           std::to_string(t * 0.5 + g) + "," + std::to_string(3.1 + 1.7 * t) + "," + std::to_string(1.9 + 0.3 * t) +
           "\n";
  return s;
}

std::string covData(int groups) {
  std::string s = "g,_NAME_,y1,y2\n";
  for (int g = 1; g <= groups; ++g) s += std::to_string(g) + ",y1,4,1.2\n" + std::to_string(g) + ",y2,1.2,1\n";
  return s;
}

struct SolveRun {
  e2e::Result r;
  std::vector<std::string> members;  // the texts of the output members asked for
  std::vector<std::string> log;      // NOTE, WARNING and ERROR lines
};

// Runs `program` over data d (`groups` groups of `rows` observations) with
// the output library o; `env` names variables set for the run only.
SolveRun runWith(const std::string& program, int groups, int rows, const std::vector<std::string>& outputs,
            const std::vector<std::pair<std::string, std::string>>& env) {
  const std::string lib = e2e::tempLib({{"mc", data(groups, rows)}, {"scov", covData(groups)}});
  const std::string out = e2e::tempLib({});
  for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
  SolveRun x;
  x.r = e2e::run(program, "", "--lib d=" + lib + " --lib o=" + out, 300);
  for (const auto& [k, v] : env) unsetenv(k.c_str());
  for (const std::string& m : outputs) x.members.push_back(e2e::slurp(out + "/" + m + ".csv"));
  for (const char* p : {"NOTE:", "WARNING:", "ERROR:"})
    for (const std::string& l : e2e::lines(x.r.out, p))
      // The program file is a new temporary each run.
      if (l.find("Read the program file") == std::string::npos) x.log.push_back(l);
  return x;
}

int lineCount(const std::string& s) {
  int n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

struct Case {
  const char* name;
  std::string program;
  int groups, rows;
  std::vector<std::string> outputs;
  std::vector<std::pair<std::string, std::string>> env;  // for both runs
  int status;     // the exit status both runs end with
  int minLines;   // OUT= holds at least this many lines
};

const char* kModel =
    "  l1 = lag(y1);\n  if l1 = . then l1 = 0;\n"
    "  y1 = 1 + 0.5*y2 + x + 0.3*l1;\n  y2 = 2 - 0.25*y1 + 0.5*x;\n";

std::string solveStep(const std::string& options, const std::string& extra = "") {
  return "model data=d.mc;\n  by g;\n  id obs lab;\n" + std::string(kModel) + extra + "  solve y1 y2 / dynamic " +
         options + " out=o.sim;\nrun;\n";
}

std::vector<Case> cases() {
  std::vector<Case> v;
  v.push_back({"every kind of row",
               solveStep("random=25 seed=7 sdata=d.scov outactual outpredict outresid outerrors") + "quit;\n",
               2, 6, {"SIM"}, {}, 0, 1 + 25 * 2 * 6 * 4});
  // About 6 MB of rows: the text goes through its temporary file, and the
  // rows in columns leave memory in blocks.
  v.push_back({"more rows than memory keeps",
               solveStep("random=2500 seed=11 sdata=d.scov outactual outpredict outresid outerrors") + "quit;\n",
               2, 6, {"SIM"}, {}, 0, 1 + 2500 * 2 * 6 * 4});
  // A later step reads OUT= back and writes its own output from it.
  v.push_back({"OUT= read by a later step",
               solveStep("random=40 seed=3 sdata=d.scov outpredict") +
                   "model data=o.sim;\n  parms a b;\n  y1 = a + b*x;\n  fit y1 / out=o.fit outpredict outresid;\nrun;\n"
                   "quit;\n",
               2, 6, {"SIM", "FIT"}, {}, 0, 1 + 40 * 2 * 6});
  // A solution that fails at the last observation of the second group:
  // the rows before it written, the failure in the log and the exit
  // status.
  v.push_back({"a failed solution",
               "model data=d.mc;\n  by g;\n  id obs lab;\n  y1 = 1 + 0.5*y2 + x + sqrt(4 - x);\n"
               "  y2 = 2 - 0.25*y1 + 0.5*x;\n  solve y1 y2 / random=5 seed=5 sdata=d.scov out=o.sim outpredict "
               "outerrors;\nrun;\nquit;\n",
               2, 6, {"SIM"}, {}, -1, 80});
  // The 100th row written to a data set fails as on a full disk.
  v.push_back({"a failed row write",
               solveStep("random=20 seed=9 sdata=d.scov outpredict") + "quit;\n", 2, 6, {"SIM"},
               {{"TARVELIX_TEST_FAIL_ROW_WRITE", "DATA:100"}}, -1, 0});
  return v;
}

}  // namespace

TEST(SolveTextRows, OutIsTheSameAsRowsWrittenInColumns) {
  for (const Case& k : cases()) {
    SCOPED_TRACE(k.name);
    const SolveRun text = runWith(k.program, k.groups, k.rows, k.outputs, k.env);
    auto env = k.env;
    env.push_back({"TARVELIX_TEST_NO_TEXT_ROWS", "1"});
    const SolveRun cols = runWith(k.program, k.groups, k.rows, k.outputs, env);
    if (k.status >= 0) {
      EXPECT_EQ(text.r.status, k.status) << text.r.out;
    } else {
      EXPECT_NE(text.r.status, 0) << text.r.out;
    }
    EXPECT_EQ(text.r.status, cols.r.status);
    EXPECT_EQ(text.log, cols.log) << text.r.out << "\n----\n" << cols.r.out;
    ASSERT_EQ(text.members.size(), cols.members.size());
    for (size_t i = 0; i < text.members.size(); ++i) {
      SCOPED_TRACE(k.outputs[i]);
      EXPECT_TRUE(text.members[i] == cols.members[i]) << "the member differs (" << text.members[i].size() << " and "
                                                      << cols.members[i].size() << " bytes)";
    }
    if (k.minLines > 0) { EXPECT_GE(lineCount(text.members[0]), k.minLines); }
  }
}

// The failed row write is said in the log, and OUT= is not written.
TEST(SolveTextRows, AFailedRowWriteIsReported) {
  const Case k = cases().back();
  const SolveRun text = runWith(k.program, k.groups, k.rows, k.outputs, k.env);
  EXPECT_NE(text.r.status, 0);
  EXPECT_NE(text.r.out.find("a row could not be written (no space left on the device)"), std::string::npos)
      << text.r.out;
  EXPECT_TRUE(text.members[0].empty()) << text.members[0].substr(0, 200);
}
