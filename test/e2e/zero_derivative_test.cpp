// A parameter an equation reads but does not change with (`c*0*x2`: its
// derivatives are zero) through the command: one message that says so and
// names the equation, a warning when the parameter has a value (the fit
// goes on with it and estimates the others; reference: ordinary least
// squares of y1 on x1, data/zero_derivative_reference.txt by
// data/make_zero_derivative_reference.py), and when it has none a warning
// that it takes the default start 0.0001, the fit going on the same way.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "test/e2e/json_tables.h"
#include "test/e2e/run_support.h"

namespace {

const std::string kData = std::string(TVX_SOURCE_DIR) + "/test/e2e/data";

// The lines of the log that start with `tag` ("ERROR:", "WARNING:").
std::vector<std::string> lines(const std::string& out, const std::string& tag) {
  std::vector<std::string> v;
  std::istringstream in(out);
  std::string l;
  while (std::getline(in, l))
    if (l.rfind(tag, 0) == 0) v.push_back(l);
  return v;
}

}  // namespace

TEST(ZeroDerivative, ParameterTheEquationDoesNotChangeWithGetsOneTrueMessage) {
  std::map<std::string, std::pair<double, double>> ref;
  {
    std::istringstream in(e2e::readFile(kData + "/zero_derivative_reference.txt"));
    std::string l;
    while (std::getline(in, l)) {
      if (l.empty() || l[0] == '#') continue;
      std::istringstream s(l);
      std::string p;
      double e, se;
      s >> p >> e >> se;
      ref[p] = {e, se};
    }
  }
  ASSERT_EQ(ref.size(), 2u);
  const std::string dir = e2e::tempLib({{"z", e2e::readFile(kData + "/zeroderiv.csv")}});
  const struct {
    const char* name;
    const char* parms;
    int status;
    std::vector<std::string> errors, warnings;
  } cases[] = {
      // As `c*(x2 - x2)` does: the default start, and the fit goes on.
      {"without a value", "a b c", 1, {},
       {"WARNING: The parameter C occurs in the equation Y1, but its derivatives are zero (the equations do not "
        "change with it); it is not estimated, and having no value of its own it takes the default start value "
        "0.0001."}},
      {"with a value", "a b c 2", 1, {},
       {"WARNING: The parameter C occurs in the equation Y1, but its derivatives are zero (the equations do not "
        "change with it); it is not estimated, and its value is used."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const e2e::Result r = e2e::runJson(std::string("model data=n.z;\n parms ") + c.parms +
                                           ";\n y1 = a + b*x1 + c*0*x2;\n fit y1;\nrun;\n",
                                       "", "--lib n=" + dir);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_EQ(lines(r.out, "ERROR:"), c.errors) << r.out;
    EXPECT_EQ(lines(r.out, "WARNING:"), c.warnings) << r.out;
    const auto est = e2e::estimates(r.json, "OLS");
    if (c.status == 2) {
      EXPECT_TRUE(est.empty()) << r.out;
      continue;
    }
    ASSERT_EQ(est.size(), 2u) << r.out;
    for (const auto& [p, v] : ref) {
      EXPECT_NEAR(est.at(p).est, v.first, 1e-12 * std::fabs(v.first)) << p;
      EXPECT_NEAR(est.at(p).se, v.second, 1e-10 * v.second) << p;
    }
  }
}
