// The replicates of SOLVE read DATA= once and replay its rows from memory.
// A data set with a character column reads every row through the host's
// cursor instead (its text cells are not kept), so the two runs of each
// case below (the same program and numbers, the second data set with a
// character column besides) must write the same OUT= byte for byte and
// the same log: BY groups, a RANGE window with start-up rows, rows without
// an id, n-step-ahead passes, values beyond the limit, a DELETE in one
// replicate, the OUTLAGS start-up rows and a static simulation.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "test/e2e/csv_support.h"
#include "test/e2e/run_support.h"

namespace {

const char* kCov = "_NAME_,y1,y2\ny1,4,1.2\ny2,1.2,1\n";

struct Case {
  const char* name;
  std::string data;     // DATA=, a character column TAG last
  std::string cov;      // SDATA=
  std::string head;     // statements before the equations (BY, RANGE, ...)
  std::string options;  // SOLVE options
  std::string lag;      // a lag term of y1's equation, or empty
};

std::string rows(int groups, int n, const std::string& gap = "") {
  std::string s = groups > 0 ? "G,obs,x,y1,y2,tag\n" : "obs,x,y1,y2,tag\n";
  for (int g = 1; g <= (groups > 0 ? groups : 1); ++g)
    for (int t = 1; t <= n; ++t) {
      if (groups > 0) s += std::to_string(g) + ",";
      const std::string obs = gap == std::to_string(t) ? "." : std::to_string(t);
      s += obs + "," + std::to_string(t * 1.5 - g) + "," + std::to_string(3 + t) + "," + std::to_string(2 + 0.3 * t) +
           ",t" + std::to_string(t) + "\n";
    }
  return s;
}

std::string covByGroup(int groups) {
  std::string s = "G,_NAME_,y1,y2\n";
  for (int g = 1; g <= groups; ++g) s += std::to_string(g) + ",y1,4,1.2\n" + std::to_string(g) + ",y2,1.2,1\n";
  return s;
}

// The data set without its character column.
std::string numeric(const std::string& data) {
  std::string s;
  size_t a = 0;
  while (a < data.size()) {
    const size_t b = data.find('\n', a);
    s += data.substr(a, data.rfind(',', b) - a) + "\n";
    a = b + 1;
  }
  return s;
}

std::string program(const Case& c) {
  return "model data=d.mc;\n" + c.head +
         "  y1 = 1 + 0.5*y2 + x" + c.lag + ";\n  y2 = 2 - 0.25*y1 + 0.5*x;\n  solve y1 y2 / " + c.options +
         " sdata=d.scov out=o.sim outpredict outerrors outactual;\nrun;\nquit;\n";
}

struct Outcome {
  e2e::Result r;
  std::string out;
};

Outcome runCase(const Case& c, bool characterColumn) {
  const std::string lib = e2e::tempLib({{"mc", characterColumn ? c.data : numeric(c.data)}, {"scov", c.cov}});
  const std::string out = e2e::tempLib({});
  Outcome o;
  o.r = e2e::run(program(c), "", "--lib d=" + lib + " --lib o=" + out);
  o.out = e2e::slurp(out + "/SIM.csv");
  return o;
}

std::vector<std::string> logLines(const std::string& s) {
  std::vector<std::string> v;
  size_t a = 0;
  while (a < s.size()) {
    size_t b = s.find('\n', a);
    if (b == std::string::npos) b = s.size();
    const std::string l = s.substr(a, b - a);
    if (l.rfind("NOTE: Read the program file", 0) == 0) {
      a = b + 1;
      continue;
    }
    if (l.rfind("NOTE:", 0) == 0 || l.rfind("WARNING:", 0) == 0 || l.rfind("ERROR:", 0) == 0) v.push_back(l);
    a = b + 1;
  }
  return v;
}

TEST(SolveRows, ReplayedRowsGiveWhatTheCursorGives) {
  std::string big = rows(0, 6);
  // y2's data value at observation 3 beyond the limit of input values.
  big.replace(big.find(",2.900000,"), 10, ",1e200,");
  const std::vector<Case> cases = {
      {"plain", rows(0, 4), kCov, "", "random=4 seed=7", ""},
      {"by groups", rows(3, 4), covByGroup(3), "  by g;\n", "random=3 seed=11", ""},
      {"range with lags", rows(0, 7), kCov, "  range obs = 3 to 6;\n", "random=3 seed=5", " + 0.1*lag(y1)"},
      {"row without id", rows(0, 6, "4"), kCov, "  range obs = 2 to 6;\n", "random=3 seed=5", ""},
      {"range ends before the data", rows(0, 8), kCov, "  range obs = 1 to 5;\n", "random=2 seed=3", ""},
      {"n-step ahead", rows(0, 6), kCov, "  range obs = 2 to 6;\n", "random=3 seed=123 nahead=2", " + 0.1*lag(y1)"},
      {"values beyond the limit", big, kCov, "", "random=2 seed=9", ""},
      {"delete in one replicate", rows(0, 5), kCov, "  if _rep_ = 1 and obs = 2 then delete;\n", "random=3 seed=2", ""},
      {"outlags", rows(0, 6), kCov, "  range obs = 3 to 6;\n", "random=2 seed=4 outlags", " + 0.1*lag2(y1)"},
      {"static", rows(0, 5), kCov, "  range obs = 2 to 5;\n", "random=2 seed=6 static", " + 0.1*lag(y1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome kept = runCase(c, false), cursor = runCase(c, true);
    EXPECT_EQ(kept.r.status, cursor.r.status) << kept.r.out << "\n----\n" << cursor.r.out;
    ASSERT_FALSE(kept.out.empty()) << kept.r.out;
    // The replicates after the base solution wrote rows: the replay ran.
    static const std::regex replicate2("(^|\n)([^,\n]*,)?ERROR,SIMULATE,(0,)?2,");
    EXPECT_TRUE(std::regex_search(kept.out, replicate2)) << kept.out.substr(0, 2000);
    EXPECT_EQ(kept.out, cursor.out);
    EXPECT_EQ(logLines(kept.r.out), logLines(cursor.r.out));
  }
}

}  // namespace
