// Linear fits under constraints through the command, on NIST's Longley
// design: RESTRICT b3 = b4 alone, with a weight, with a weight and BY
// groups, with BY groups and an ESTIMATE, and with the bound b1 >= 0 held
// active. The estimates, the ESTIMATE's value and the standard errors must
// agree with the exact restricted least-squares solutions
// (data/constrained_lre_reference.txt, 60-digit arithmetic on the
// Lagrange system by data/make_constrained_lre_reference.py, which also
// writes the data, data/longleygw.csv). The directions the restriction
// leaves free must keep the scaling of the design, or the reduced
// cross-products of this design lose every digit.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <tuple>

#include "test/e2e/json_tables.h"
#include "test/e2e/run_support.h"

namespace {

const std::string kData = std::string(TVX_SOURCE_DIR) + "/test/e2e/data";

// (case, group, name) -> exact value; group 0 without BY.
std::map<std::tuple<std::string, int, std::string>, double> reference() {
  std::map<std::tuple<std::string, int, std::string>, double> m;
  std::istringstream in(e2e::readFile(kData + "/constrained_lre_reference.txt"));
  std::string c, n;
  int g;
  double v;
  while (in >> c >> g >> n >> v) m[{c, g, n}] = v;
  return m;
}

// Digits of agreement; an exact zero wants an exact zero.
double lre(double got, double want) {
  if (!std::isfinite(got)) return 0;
  if (want == 0) return got == 0 ? 16.0 : 0.0;
  const double d = std::fabs(got - want) / std::fabs(want);
  return d == 0 ? 16.0 : -std::log10(d);
}

TEST(ConstrainedLre, RestrictedAndBoundedLongleyReachExactSolutions) {
  const auto ref = reference();
  ASSERT_EQ(ref.size(), 100u);
  const std::string dir = e2e::tempLib({{"longleygw", e2e::readFile(kData + "/longleygw.csv")}});
  const std::string model = "parms b0-b6;\n y = b0 + b1*x1 + b2*x2 + b3*x3 + b4*x4 + b5*x5 + b6*x6;\n";
  const struct {
    const char* name;
    const char* statements;
    int groups;        // 0: no BY
    double estDigits;  // the estimates and the ESTIMATE's value
    double seDigits;
  } cases[] = {
      {"restrict", "restrict b3 = b4;\n fit y;\n", 0, 12, 11},
      {"weighted", "restrict b3 = b4;\n fit y;\n weight w;\n", 0, 11, 11},
      {"wby", "restrict b3 = b4;\n fit y;\n weight w;\n by g;\n", 2, 11, 11},
      {"estby", "restrict b3 = b4;\n fit y;\n by g;\n estimate 'e' b3 + b6;\n", 2, 12, 11},
      {"bound", "restrict b3 = b4;\n bounds b1 >= 0;\n fit y;\n", 0, 11, 11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const e2e::Result r =
        e2e::runJson("model data=n.longleygw;\n " + model + " " + c.statements + "run;\n", "", "--lib n=" + dir);
    ASSERT_EQ(r.status, 0) << r.out;
    for (int g = c.groups ? 1 : 0; g <= c.groups; ++g) {
      SCOPED_TRACE(g);
      const e2e::Table t = e2e::table(r.json, "ParameterEstimates", "OLS", c.groups ? g - 1 : 0);
      ASSERT_TRUE(t.found) << r.out;
      int seen = 0;
      for (const e2e::TableRow& row : t.rows) {
        const std::string p = row.text.count("Parameter") ? row.text.at("Parameter") : "";
        if (p.size() != 2 || p[0] != 'B') continue;
        ++seen;
        const std::string j = p.substr(1);
        EXPECT_GE(lre(row.num.at("Estimate"), ref.at({c.name, g, "b" + j})), c.estDigits) << p << " "
                                                                                          << row.num.at("Estimate");
        EXPECT_GE(lre(row.num.at("StdErr"), ref.at({c.name, g, "se" + j})), c.seDigits) << p << " "
                                                                                        << row.num.at("StdErr");
      }
      EXPECT_EQ(seen, 7);
      if (ref.count({c.name, g, "est"})) {
        const e2e::Table e = e2e::table(r.json, "TermEstimates", "OLS", g - 1);
        ASSERT_TRUE(e.found && !e.rows.empty()) << r.out;
        EXPECT_GE(lre(e.rows[0].num.at("Estimate"), ref.at({c.name, g, "est"})), c.estDigits);
      }
    }
  }
}

// The bound holds b1 exactly at 0 and the restriction holds b3 and b4 to
// one value: a held parameter is its bound, not a point within the
// constraint tolerance of it.
TEST(ConstrainedLre, HeldParameterIsItsBoundExactly) {
  const std::string dir = e2e::tempLib({{"longleygw", e2e::readFile(kData + "/longleygw.csv")}});
  const e2e::Result r = e2e::runJson(
      "model data=n.longleygw;\n parms b0-b6;\n y = b0 + b1*x1 + b2*x2 + b3*x3 + b4*x4 + b5*x5 + b6*x6;\n"
      " restrict b3 = b4;\n bounds b1 >= 0;\n fit y;\nrun;\n",
      "", "--lib n=" + dir);
  ASSERT_EQ(r.status, 0) << r.out;
  const auto est = e2e::estimates(r.json, "OLS");
  EXPECT_EQ(est.at("B1").est, 0.0);
  EXPECT_EQ(est.at("B1").se, 0.0);
  EXPECT_NEAR(est.at("B3").est, est.at("B4").est, 1e-13 * std::fabs(est.at("B3").est));
}

}  // namespace
