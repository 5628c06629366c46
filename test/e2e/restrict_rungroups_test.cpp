// RESTRICT and BOUNDS across the run groups of a step, through the command:
// the statements of a run group hold for its FITs and every later one, until
// a later run group gives statements of the same kind, which replace them;
// statements of one run group add up. Reference estimates:
// data/restrict_rungroups_reference.txt (make_restrict_rungroups_reference.R).
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "test/e2e/csv_support.h"
#include "test/e2e/run_support.h"

namespace {

const char* kData =
    "x,z,y\n1,0.5,3.1\n2,1.7,4.8\n3,0.2,7.2\n4,2.9,9.1\n5,1.1,10.7\n6,3.3,13.4\n7,0.8,15.2\n8,2.2,17.9\n";

// "case parameter" -> estimate.
std::map<std::string, double> reference() {
  std::ifstream in(std::string(TVX_SOURCE_DIR) + "/test/e2e/data/restrict_rungroups_reference.txt");
  std::map<std::string, double> m;
  std::string c, p;
  double est = 0, se = 0;
  while (in >> c >> p >> est >> se) m[c + " " + p] = est;
  return m;
}

TEST(RestrictRunGroups, ALaterRunGroupsStatementsReplaceTheEarlierOnes) {
  const auto ref = reference();
  ASSERT_EQ(ref.size(), 10u);
  struct Case {
    const char* name;
    const char* first;   // statements before the first FIT (run group 1)
    const char* second;  // statements before the second FIT (run group 2)
    const char* want1;   // reference case of each FIT's estimates
    const char* want2;
  } cases[] = {
      // The RESTRICT of run group 2 once failed at the start ("used 0
      // observations"): the restriction section kept its old statements.
      {"restrict replaced", "restrict b = 2;", "restrict c = 0.5;", "B2", "C05"},
      {"restrict kept", "restrict b = 2;", "", "B2", "B2"},
      {"bounds replaced", "bounds b <= 1.5;", "bounds c >= 0.5;", "B15", "C05"},
      {"bounds kept", "bounds b <= 1.5;", "", "B15", "B15"},
      {"one run group's statements add up", "restrict b = 2;", "restrict b = 2;\n restrict c = 0.5;", "B2", "B2C05"},
      {"a bound after a restriction", "restrict b = 2;", "bounds c >= 0.5;", "B2", "B2C05"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string lib = e2e::tempLib({{"line", kData}});
    const std::string out = e2e::tempLib({});
    const e2e::Result r = e2e::run(std::string("model data=d.line;\n parms a b c;\n y = a + b*x + c*z;\n ") + c.first +
                                       "\n fit y / outest=o.e1;\nrun;\n " + c.second + "\n fit y / outest=o.e2;\nrun;\n",
                                   "", "--lib d=" + lib + " --lib o=" + out);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("ERROR"), std::string::npos) << r.out;
    const std::pair<const char*, const char*> fits[] = {{"E1", c.want1}, {"E2", c.want2}};
    for (const auto& [member, want] : fits) {
      const e2e::Csv e = e2e::readCsv(out + "/" + member + ".csv");
      ASSERT_GE(e.rows.size(), 1u) << member;
      for (const char* p : {"A", "B", "C"}) {
        const std::string key = std::string(want) + " " + p;
        if (!ref.count(key)) continue;  // the parameter is held by the restriction
        EXPECT_NEAR(e.num(0, p), ref.at(key), 1e-7) << member << " " << p;
      }
    }
  }
}

}  // namespace
