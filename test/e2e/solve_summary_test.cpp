// The simulation summary of SOLVE through the command: the observation
// counts and the RANGE window of n-step-ahead runs against the counts of
// an independent solve of every run (test/e2e/data/
// make_solve_nahead_counts.py); the simultaneous part of a system, the
// observations read for lags and those the program ended, against an
// independent reading of the models (make_solve_summary_reference.py).
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "test/e2e/csv_support.h"
#include "test/e2e/json_support.h"
#include "test/e2e/json_tables.h"
#include "test/e2e/run_support.h"
#include "test/e2e/solve_support.h"

namespace {

const std::string kDataDir = std::string(TVX_SOURCE_DIR) + "/test/e2e/data";

// Klein's model with its RANGE starting at `first`, solved with `options`.
e2e::Result kleinSolve(const std::string& options, int first = 1921, const std::string& extra = "") {
  std::string model = e2e::kKleinSolveModel;
  const std::string range = "range year = 1921 to 1941;";
  model.replace(model.find(range), range.size(), "range year = " + std::to_string(first) + " to 1941;");
  return e2e::runJson("model data=k.kleinsim;\n" + model + extra + "   " + e2e::kKleinSolveAll + " / " + options +
                          ";\nrun;\n",
                      "", "--lib k=" + kDataDir);
}

double num(const std::map<std::string, e2e::Json>& f, const std::string& label) {
  const auto it = f.find(label);
  return it == f.end() || !it->second.is_number() ? NAN : it->second.get<double>();
}

TEST(SolveSummaryE2E, NAheadCountsEveryPassAndTheFirstCompletePrediction) {
  std::ifstream in(kDataDir + "/solve_nahead_counts.txt");
  std::string line;
  int cases = 0;
  // The observation numbers of the first pass's last year and of the last
  // pass's last year, by horizon and first year of the range.
  std::map<std::pair<int, int>, std::pair<int, int>> obsno;
  {
    std::ifstream nos(kDataDir + "/solve_nahead_counts.txt");
    std::string l;
    while (std::getline(nos, l)) {
      std::istringstream f(l);
      std::string tag;
      int n = 0, from = 0, a = 0, b = 0;
      if (f >> tag >> n >> from >> a >> b && tag == "OBSNO") obsno[{n, from}] = {a, b};
    }
  }
  ASSERT_EQ(obsno.size(), 3u);
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string tag;
    int n = 0, from = 0, read = 0, solved = 0, first = 0, last = 0;
    if (!(f >> tag >> n >> from >> read >> solved >> first >> last) || tag != "NAHEAD") continue;
    ++cases;
    // The first year reported is the first with a complete n-step
    // prediction: the last year of the first pass, not the range's start.
    ASSERT_EQ(first, from + n - 1) << line;
    const e2e::Result r = kleinSolve("nahead=" + std::to_string(n), from);
    ASSERT_EQ(r.status, 0) << line << r.out;
    const auto used = e2e::facts(r.json, "ObsUsed");
    EXPECT_EQ(num(used, "Read"), read) << line;
    EXPECT_EQ(num(used, "Solved"), solved) << line;
    // The observation numbers of the first pass's last year and of the
    // last pass's last year, as the messages number them (1 at the range's
    // first year).
    EXPECT_EQ(num(used, "First"), obsno.at({n, from}).first) << line;
    EXPECT_EQ(num(used, "Last"), obsno.at({n, from}).second) << line;
    const auto sum = e2e::facts(r.json, "SimulationSummary");
    // The range's start is what was requested; the first year used is
    // that of the first complete prediction.
    EXPECT_EQ(num(sum, "First Requested"), from) << line;
    EXPECT_EQ(num(sum, "First Used"), first) << line;
    EXPECT_EQ(sum.count("First"), 0u) << line;
    EXPECT_EQ(num(sum, "Last"), last) << line;
    // A linear model: one Newton step for every year of every pass.
    EXPECT_EQ(num(sum, "Total Iterations"), solved) << line;
    EXPECT_EQ(num(sum, "Maximum Iterations"), 1) << line;
  }
  EXPECT_EQ(cases, 3);
}

TEST(SolveSummaryE2E, NewtonStepsWithDetailsAndObservationNumbersOnlyWhenTheyTellSomething) {
  // Klein's model is linear: one Newton step solves every year.
  const e2e::Result r = kleinSolve("dynamic details");
  ASSERT_EQ(r.status, 0) << r.out;
  const auto sum = e2e::facts(r.json, "SimulationSummary");
  EXPECT_EQ(num(sum, "Newton Steps (linear solves of the Jacobian)"), 21);
  const e2e::Result plain = kleinSolve("dynamic");
  ASSERT_EQ(plain.status, 0) << plain.out;
  EXPECT_EQ(e2e::facts(plain.json, "SimulationSummary").count("Newton Steps (linear solves of the Jacobian)"), 0u);
  // A group that starts at the data set's first observation: no numbers.
  const std::string lib = e2e::tempLib({{"small", "x\n1\n2\n3\n"}});
  const e2e::Result small = e2e::runJson("model data=d.small;\n endogenous y;\n y = 2*x;\n solve y;\nrun;\n", "",
                                         "--lib d=" + lib);
  ASSERT_EQ(small.status, 0) << small.out;
  const auto used = e2e::facts(small.json, "ObsUsed");
  EXPECT_EQ(num(used, "Solved"), 3);
  EXPECT_EQ(used.count("First"), 0u);
}

// solve_summary_reference.txt: the tag's lines, their fields after it.
std::vector<std::vector<std::string>> summaryReference(const std::string& tag) {
  std::ifstream in(kDataDir + "/solve_summary_reference.txt");
  std::vector<std::vector<std::string>> v;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string t, w;
    if (!(f >> t) || t != tag) continue;
    std::vector<std::string> fields;
    while (f >> w) fields.push_back(w);
    v.push_back(fields);
  }
  return v;
}

std::string text(const std::map<std::string, e2e::Json>& f, const std::string& label) {
  const auto it = f.find(label);
  return it == f.end() || !it->second.is_string() ? "<none>" : it->second.get<std::string>();
}

// " A B C" from the reference's names.
std::string names(const std::vector<std::string>& fields, size_t from) {
  std::string t;
  for (size_t k = from; k < fields.size(); ++k) t += " " + fields[k];
  return t;
}

TEST(SolveSummaryE2E, TheSimultaneousPartAndTheLagObservationsOfKleinsModel) {
  const auto blocks = summaryReference("BLOCK");
  ASSERT_EQ(blocks.size(), 2u);
  ASSERT_EQ(blocks[0][0], "SIMULTANEOUS");
  ASSERT_EQ(blocks[1][0], "ONEBYONE");
  const auto klein = summaryReference("KLEIN");
  ASSERT_EQ(klein.size(), 1u);
  const double simultaneous = std::stod(blocks[0][1]), oneByOne = std::stod(blocks[1][1]);
  for (const std::string options : {"dynamic", "dynamic details"}) {
    SCOPED_TRACE(options);
    const e2e::Result r = kleinSolve(options);
    ASSERT_EQ(r.status, 0) << r.out;
    const auto sum = e2e::facts(r.json, "SimulationSummary");
    EXPECT_EQ(num(sum, "Variables Solved"), simultaneous + oneByOne);
    EXPECT_EQ(num(sum, "Simultaneous Variables"), simultaneous);
    EXPECT_EQ(num(sum, "Variables Solved One by One"), oneByOne);
    EXPECT_EQ(num(sum, "Observations Read for Lags Before the Solution"), std::stod(klein[0][0]));
    const auto used = e2e::facts(r.json, "ObsUsed");
    EXPECT_EQ(num(used, "Read for Lags"), std::stod(klein[0][0]));
    EXPECT_EQ(num(used, "Read"), std::stod(klein[0][1]));
    EXPECT_EQ(num(used, "Solved"), std::stod(klein[0][2]));
    EXPECT_EQ(used.count("Ended by the Program"), 0u);
    const auto vars = e2e::facts(r.json, "SolutionVarList");
    EXPECT_EQ(text(vars, "Simultaneous Variables"), names(blocks[0], 2));
    // The variables outside the simultaneous part are listed on request.
    EXPECT_EQ(text(vars, "Variables Solved One by One"),
              options == "dynamic details" ? names(blocks[1], 2) : "<none>");
  }
  // START= names its observation instead of the lag observations.
  const e2e::Result start = kleinSolve("dynamic start=5");
  ASSERT_EQ(start.status, 0) << start.out;
  const auto sum = e2e::facts(start.json, "SimulationSummary");
  EXPECT_EQ(num(sum, "Dynamic Solution Starts at Observation"), 5);
  EXPECT_EQ(sum.count("Observations Read for Lags Before the Solution"), 0u);
}

TEST(SolveSummaryE2E, ARecursiveOrOneVariableSystemHasNoSimultaneousPart) {
  const std::string lib = e2e::tempLib({{"small", "x\n1\n2\n3\n"}});
  struct Case {
    const char* program;
    double simultaneous;  // NAN: no fact
  } cases[] = {
      {" endogenous y;\n y = 2*x;\n solve y;\n", NAN},
      {" endogenous y w;\n y = 2*x;\n w = y + x;\n solve y w;\n", NAN},
      {" endogenous y w;\n y = 2*x + 0.5*w;\n w = y + x;\n solve y w;\n", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    const e2e::Result r = e2e::runJson(std::string("model data=d.small;\n") + c.program + "run;\n", "", "--lib d=" + lib);
    ASSERT_EQ(r.status, 0) << r.out;
    const auto sum = e2e::facts(r.json, "SimulationSummary");
    if (std::isnan(c.simultaneous)) {
      EXPECT_EQ(sum.count("Simultaneous Variables"), 0u);
      EXPECT_EQ(e2e::facts(r.json, "SolutionVarList").count("Simultaneous Variables"), 0u);
    } else {
      EXPECT_EQ(num(sum, "Simultaneous Variables"), c.simultaneous);
      // Every variable is in it: no count of the others.
      EXPECT_EQ(sum.count("Variables Solved One by One"), 0u);
    }
    // No lags: nothing read before the first observation solved.
    EXPECT_EQ(sum.count("Observations Read for Lags Before the Solution"), 0u);
    EXPECT_EQ(e2e::facts(r.json, "ObsUsed").count("Read for Lags"), 0u);
  }
}

// An observation the program deletes is neither solved nor failed: it was
// once counted among the solved ones, and nothing in the log named it.
TEST(SolveSummaryE2E, ObservationsEndedByTheProgramAndFailedOnesAreCountedApart) {
  const auto small = summaryReference("SMALL");
  ASSERT_EQ(small.size(), 1u);
  const auto rows = summaryReference("SMALLROW");
  ASSERT_EQ(rows.size(), 2u);
  const std::string lib = e2e::tempLib({{"fl", "x,y1,y2\n1,.,.\n2,.,.\n-1,.,.\n3,.,.\n"}});
  const std::string out = e2e::tempLib({});
  const std::string model =
      "model data=d.fl;\n endogenous y1 y2;\n exogenous x;\n if x = 2 then delete;\n"
      " y1 = 2 + 0.5*y2 + log(x);\n y2 = 1 + 0.3*y1 - x;\n";
  {
    const e2e::Result r = e2e::runJson(model + " solve y1 y2 / out=o.s;\nrun;\n", "", "--lib d=" + lib + " --lib o=" + out);
    // The failed observation is a warning: exit status 1.
    EXPECT_EQ(r.status, 1) << r.out;
    const auto used = e2e::facts(r.json, "ObsUsed");
    EXPECT_EQ(num(used, "Read"), std::stod(small[0][0]));
    EXPECT_EQ(num(used, "Solved"), std::stod(small[0][1]));
    EXPECT_EQ(num(used, "Ended by the Program"), std::stod(small[0][2]));
    EXPECT_EQ(num(used, "Failed"), std::stod(small[0][3]));
    const auto sum = e2e::facts(r.json, "SimulationSummary");
    // One Newton step for each solved observation, none for the others.
    EXPECT_EQ(num(sum, "Total Iterations"), std::stod(small[0][1]));
    EXPECT_EQ(num(sum, "Average Iterations"), 1);
    // The log says so.
    EXPECT_NE(r.out.find("NOTE: 1 observations were ended by the model program"), std::string::npos) << r.out;
    const e2e::Csv c = e2e::readCsv(out + "/S.csv");
    size_t matched = 0;
    for (size_t k = 0; k < c.rows.size(); ++k)
      for (const auto& ref : rows)
        if (c.text(k, "Y1") != "." && std::abs(c.num(k, "Y1") - std::stod(ref[1])) < 1e-9) {
          EXPECT_NEAR(c.num(k, "Y2"), std::stod(ref[2]), 1e-9);
          ++matched;
        }
    EXPECT_EQ(matched, rows.size());
  }
}

// With DETAILS the summary adds a note on where the lags up to the
// solution's start came from, naming the observations read before it: the
// years read for the lags of 1921 (the reference's count), or the rows
// before START=. Without DETAILS, or when nothing was read before the
// start, no such note.
TEST(SolveSummaryE2E, TheNoteOnTheObservationsBeforeTheStartComesWithDetails) {
  const auto klein = summaryReference("KLEIN");
  ASSERT_EQ(klein.size(), 1u);
  const auto offsetNotes = [](const std::string& json) {
    std::vector<std::string> v;
    const auto doc = e2e::Json::parse(json, nullptr, false);
    if (doc.is_discarded() || !doc.contains("objects")) return v;
    for (const auto& o : doc["objects"]) {
      const std::string text = o.value("text", "");
      if (o.value("kind", "") == "note" && text.find("The lags up to the start of the solution") == 0) v.push_back(text);
    }
    return v;
  };
  const auto noteFor = [](const std::string& count) {
    return "The lags up to the start of the solution come from the data set, not from the solution: " + count +
           " observations were read before that start.";
  };
  struct Case {
    std::string options;
    int first;          // RANGE start year
    std::string count;  // "" for no note
  } cases[] = {
      {"dynamic details", 1921, klein[0][0]},
      {"dynamic", 1921, ""},
      // The year read for the lags and the three years solved statically
      // before the fifth observation.
      {"dynamic start=5 details", 1921, "4"},
      {"dynamic start=5", 1921, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options + " from " + std::to_string(c.first));
    const e2e::Result r = kleinSolve(c.options, c.first);
    ASSERT_EQ(r.status, 0) << r.out;
    const std::vector<std::string> notes = offsetNotes(r.json);
    if (c.count.empty()) {
      EXPECT_TRUE(notes.empty()) << notes.front();
    } else {
      ASSERT_EQ(notes.size(), 1u);
      EXPECT_EQ(notes[0], noteFor(c.count));
    }
  }
}

}  // namespace

namespace {

// The lines of the log whose words are exactly `words` (a fact of a
// printed table: its label and value, the columns' blanks aside).
int factLines(const std::string& log, const std::vector<std::string>& words) {
  std::istringstream in(log);
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    std::istringstream w(line);
    std::vector<std::string> got;
    for (std::string t; w >> t;) got.push_back(t);
    n += got == words;
  }
  return n;
}

// The Observations Processed table of each BY group: every group numbers
// its own observations, and First and Last appear for every group alike
// (once they appeared for every group but the first, which starts at its
// observation 1 as the others do),
// and an n-step-ahead solution reads each observation of the RANGE once
// however many passes read it (it once showed Read 4 for the 3 rows of
// RANGE obs = 2 TO 4, the rows of both passes summed).
TEST(SolveSummaryE2E, EveryByGroupCountsItsObservationsAlike) {
  std::string data = "g,obs,x,y\n";
  for (int g = 1; g <= 2; ++g)
    for (int o = 1; o <= 4; ++o) data += std::to_string(g) + "," + std::to_string(o) + "," + std::to_string(o - 1) + "," + std::to_string(o) + "\n";
  const std::string lib = e2e::tempLib({{"byg", data}});
  struct Case {
    const char* what;
    const char* statements;
    int read, forLags, first, last;   // the First and Last facts of each group
  } cases[] = {
      {"static, no RANGE", "   y = 1 + 0.5*x;\n   solve y / static;\n", 4, 0, 1, 4},
      {"two steps ahead in RANGE", "   range obs = 2 to 4;\n   y = 1 + 0.5*x + 0.1*lag(y);\n   solve y / nahead=2;\n", 3, 1,
       2, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const e2e::Result r = e2e::run(std::string("model data=d.byg;\n   by g;\n") + c.statements + "run;\n", "", "--lib d=" + lib, 60);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(factLines(r.out, {"Read", std::to_string(c.read)}), 2) << r.out;
    if (c.forLags) {
      EXPECT_EQ(factLines(r.out, {"Read", "for", "Lags", std::to_string(c.forLags)}), 2) << r.out;
    }
    EXPECT_EQ(factLines(r.out, {"First", std::to_string(c.first)}), 2) << r.out;
    EXPECT_EQ(factLines(r.out, {"Last", std::to_string(c.last)}), 2) << r.out;
  }
}

}  // namespace
