// A fit of data in small or large units reaches the same relative fit as
// the same data in units near 1: the objective floor that ends a fit as an
// exact one is relative to the scale of the data. One model, its dependent
// variables at 1e-6, 1 and 1e6, fitted by each family's methods from start
// values of the data's scale. Reference: SciPy
// (test/e2e/data/make_units_reference.py, which also writes units.csv).
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>

#include "test/e2e/json_tables.h"
#include "test/e2e/run_support.h"
#include "test/support/reffile.h"

namespace {

const std::string kDataDir = std::string(TVX_SOURCE_DIR) + "/test/e2e/data";

double refOf(const std::string& key) {
  static const std::map<std::string, double> values = testsupport::readReference(kDataDir + "/units_reference.txt");
  return testsupport::refValue(values, key);
}

struct Scale {
  const char* suffix;  // of the data's columns and the reference's keys
  double factor;
};

std::string num(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%.17g", v);
  return b;
}

std::string program(const std::string& method, const Scale& s, bool instruments) {
  const std::string k = s.suffix, f = num(s.factor);
  return "model data=d.units;\n parms c1 " + f + " c2 0.3 c3 " + f + " d1 " + num(0.5 * s.factor) + " d2 " +
         num(-0.5 * s.factor) + " d3 " + f + ";\n y1" + k + " = c1*exp(c2*x1) + c3*x2;\n y2" + k +
         " = d1 + d2*x2 + d3*x3;\n" + (instruments ? " instruments x1 x2 x3 z1;\n" : "") + " fit y1" + k + " y2" +
         k + " / " + method + " converge=1e-9;\nrun;\nquit;\n";
}

TEST(DataUnits, EveryMethodReachesTheSameRelativeFitAtEveryScale) {
  const Scale scales[] = {{"m6", 1e-6}, {"0", 1.0}, {"p6", 1e6}};
  struct Method {
    const char* name;
    bool instruments;
  };
  const Method methods[] = {{"OLS", false}, {"2SLS", true}, {"SUR", false},
                            {"3SLS", true}, {"GMM", true},  {"FIML", false}};
  for (const Method& m : methods)
    for (const Scale& s : scales) {
      SCOPED_TRACE(std::string(m.name) + " at scale " + num(s.factor));
      const e2e::Result r = e2e::runJson(program(m.name, s, m.instruments), "", "--lib d=" + kDataDir);
      EXPECT_EQ(r.status, 0) << r.out;
      // Converged by the criterion (or at the rounding level), never at a
      // floor of the objective: the data are fitted, not matched exactly.
      EXPECT_EQ(r.out.find("fell below"), std::string::npos) << r.out;
      const auto est = e2e::estimates(r.json, m.name);
      ASSERT_EQ(est.size(), 6u) << r.out;
      for (const char* p : {"C1", "C2", "C3", "D1", "D2", "D3"}) {
        const double want = refOf(std::string(m.name) + "_" + s.suffix + "_" + p);
        ASSERT_TRUE(est.count(p)) << p;
        EXPECT_NEAR(est.at(p).est, want, 1e-6 * std::fabs(want)) << p;
      }
    }
}

}  // namespace
