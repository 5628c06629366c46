// Large SUR systems through the command: 12 equations on 240 rows, whose
// full passes take the cross-products of the derivatives in blocks of
// observations, against an independent fit (surlarge_reference.txt, made
// by make_surlarge_reference.R with the data it wrote).
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <sstream>
#include <string>

#include "test/e2e/json_tables.h"
#include "test/e2e/run_support.h"

namespace {

constexpr int kEq = 12;

// "case parameter estimate stderr" lines of the fixture.
std::map<std::string, std::map<std::string, e2e::Estimate>> reference() {
  std::map<std::string, std::map<std::string, e2e::Estimate>> m;
  std::istringstream in(e2e::readFile(std::string(TVX_SOURCE_DIR) + "/test/e2e/data/surlarge_reference.txt"));
  std::string c, p;
  double e, s;
  while (in >> c >> p >> e >> s) m[c][p] = {e, s};
  return m;
}

// The system with `extra` statements, fitted with `options`, then `after`.
std::string program(const std::string& options, const std::string& extra = "", const std::string& after = "") {
  std::string s = "model data=s.surlarge;\n";
  for (int e = 1; e <= kEq; ++e) {
    const std::string i = std::to_string(e);
    s += " parms a" + i + " b" + i + " c" + i + ";\n y" + i + " = a" + i + " + b" + i + "*x" + i + "_1 + c" + i +
         "*x" + i + "_2;\n";
  }
  return s + extra + " fit y1-y" + std::to_string(kEq) + " / " + options + ";\n" + after + "run;\n";
}

e2e::Result fit(const std::string& prog) {
  return e2e::runJson(prog, "", "--lib s=" + std::string(TVX_SOURCE_DIR) + "/test/e2e/data");
}

void expectMatches(const std::map<std::string, e2e::Estimate>& got, const std::map<std::string, e2e::Estimate>& want,
                   double relEst, double relSe, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (const auto& [name, w] : want) {
    auto it = got.find(name);
    ASSERT_NE(it, got.end()) << what << " " << name;
    EXPECT_NEAR(it->second.est, w.est, relEst * std::fabs(w.est)) << what << " " << name << " estimate";
    if (relSe > 0) {
      EXPECT_NEAR(it->second.se, w.se, relSe * w.se) << what << " " << name << " std err";
    }
  }
}

}  // namespace

TEST(SurLarge, EstimatesAndStandardErrorsMatchAnIndependentFit) {
  const auto ref = reference();
  struct Case {
    const char* options;
    const char* method;
    const char* refCase;
    double rel;
  } cases[] = {
      {"sur", "SUR", "SUR", 1e-9},
      // iterated to a tight S criterion; the reference iterated to 1e-12
      {"itsur converge=1e-8", "ITSUR", "ITSUR", 1e-6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    const e2e::Result r = fit(program(c.options));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(e2e::lines(r.out, "ERROR:").empty()) << r.out;
    EXPECT_TRUE(e2e::lines(r.out, "WARNING:").empty()) << r.out;
    expectMatches(e2e::estimates(r.json, c.method), ref.at(c.refCase), c.rel, c.rel * 10, c.method);
  }
}

// A weight the same for every observation scales every sum alike and
// leaves the SUR estimates as they are; the weighted blocks take the
// general product in place of the symmetric update.
TEST(SurLarge, AConstantWeightLeavesTheEstimates) {
  const auto ref = reference();
  const e2e::Result r = fit(program("sur", " wt = 2.5;\n", " weight wt;\n"));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(e2e::lines(r.out, "ERROR:").empty()) << r.out;
  expectMatches(e2e::estimates(r.json, "SUR"), ref.at("SUR"), 1e-9, 0, "weighted SUR");
}
