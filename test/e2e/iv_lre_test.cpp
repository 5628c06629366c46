// Instrumental methods on badly conditioned instrument sets through the
// command: a calendar year beside the intercept (one firm of the Grunfeld
// data, and two firms as a system), Longley's collinear columns, and the
// powers x .. x^5 of Wampler4's design. 2SLS, 3SLS and GMM must agree with
// the exact solutions (iv_lre_reference.txt, from 60-digit arithmetic by
// make_iv_lre_reference.py) to at least 11 significant digits, and GMM's
// moment covariance must go out through OUTV= and back through VDATA= in
// the data's instruments.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "test/e2e/json_tables.h"
#include "test/e2e/run_support.h"

namespace {

using e2e::readFile;

const std::string kData = std::string(TVX_SOURCE_DIR) + "/test/e2e/data";

// "case method" -> parameter (or "i,j" of OUTV) -> exact value.
std::map<std::string, std::map<std::string, double>> reference() {
  std::map<std::string, std::map<std::string, double>> m;
  std::istringstream in(readFile(kData + "/iv_lre_reference.txt"));
  std::string c, meth, b;
  double v;
  while (in >> c >> meth >> b >> v) m[c + " " + meth][b] = v;
  return m;
}

double lre(double got, double want) {
  if (!std::isfinite(got)) return 0;
  const double d = std::fabs(got - want) / std::fabs(want);
  return d == 0 ? 16.0 : -std::log10(d);
}

const char* kGrunfeld5 =
    "model data=n.grunfeld45;\n parms a b c;\n lv5 = log(value5); lc5 = log(capital5);\n"
    " inv5 = a + b*value5 + c*capital5;\n instruments lv5 lc5 year;\n";

TEST(IvLre, IllConditionedInstrumentsKeepElevenDigits) {
  const auto ref = reference();
  const std::string dir = e2e::tempLib({{"grunfeld45", readFile(kData + "/grunfeld45.csv")},
                                        {"poly5", readFile(kData + "/poly5.csv")}});
  const std::string sys45 =
      "model data=n.grunfeld45;\n parms a0 a1 a2 b0 b1 b2;\n"
      " lv4 = log(value4); lc4 = log(capital4); lv5 = log(value5); lc5 = log(capital5);\n"
      " inv4 = a0 + a1*value4 + a2*capital4;\n inv5 = b0 + b1*value5 + b2*capital5;\n"
      " instruments lv4 lc4 lv5 lc5 year;\n";
  const std::string longley =
      "model data=data.longley;\n parms b0 b1 b2 b3;\n"
      " employed = b0 + b1*gnp + b2*unemployed + b3*armedForces;\n"
      " instruments deflator armedForces population year;\n";
  const std::string poly5 =
      "model data=n.poly5;\n parms b0 b1 b2 b3;\n x2 = x**2; x3 = x**3; x4 = x**4; x5 = x**5;\n"
      " y = b0 + b1*x + b2*x**2 + b3*x**3;\n instruments x x2 x3 x4 x5;\n";
  // GMM takes its weight from the residuals of the method before it:
  // each GMM fit follows its own 2SLS.
  const struct {
    const char* name;
    std::string program;
    std::vector<std::string> methods;
  } cases[] = {
      {"grunfeld5", std::string(kGrunfeld5) + " fit inv5 / 2sls gmm;\nrun;\n", {"2SLS", "GMM"}},
      {"sys45", sys45 + " fit inv4 inv5 / 2sls 3sls;\n fit inv4 inv5 / gmm;\nrun;\n", {"2SLS", "3SLS", "GMM"}},
      {"longley", longley + " fit employed / 2sls gmm;\nrun;\n", {"2SLS", "GMM"}},
      {"poly5", poly5 + " fit y / 2sls gmm;\nrun;\n", {"2SLS", "GMM"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const e2e::Result r = e2e::runJson(c.program, "", "--lib n=" + dir);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("linearly dependent"), std::string::npos) << r.out;
    for (const std::string& m : c.methods) {
      SCOPED_TRACE(m);
      const auto est = e2e::estimates(r.json, m);
      const auto& want = ref.at(std::string(c.name) + " " + m);
      ASSERT_EQ(est.size(), want.size()) << r.out;
      for (const auto& [b, value] : want) EXPECT_GE(lre(est.at(b).est, value), 11.0) << b << " " << est.at(b).est;
    }
  }
}

// OUTV= writes the moment covariance at the GMM estimates in the data's
// instruments, not in the better conditioned ones the passes work in; as
// VDATA= it weights a GMM fit whose estimates hold what the set's own
// conditioning leaves (its elements carry the rounding of the year's
// squares, which the inverse weight magnifies: 9 digits here).
TEST(IvLre, OutvAndVdataAreInTheDataInstruments) {
  const auto ref = reference();
  const std::string dir = e2e::tempLib({{"grunfeld45", readFile(kData + "/grunfeld45.csv")}});
  const e2e::Result r = e2e::runJson(std::string(kGrunfeld5) + " fit inv5 / gmm vardef=n outv=n.w;\nrun;\n" +
                                         " fit inv5 / gmm vardef=n vdata=n.w;\nrun;\n",
                                     "", "--lib n=" + dir);
  ASSERT_EQ(r.status, 0) << r.out;
  const std::map<std::string, int> pos = {{"\"1\"", 0}, {"LV5", 1}, {"LC5", 2}, {"YEAR", 3}};
  const auto& outv = ref.at("grunfeld5 OUTV");
  std::istringstream lines(readFile(dir + "/W.csv"));
  std::string line;
  std::getline(lines, line);
  int rows = 0;
  while (std::getline(lines, line)) {
    std::vector<std::string> f;
    std::stringstream ls(line);
    for (std::string c; std::getline(ls, c, ',');) f.push_back(c);
    ASSERT_EQ(f.size(), 6u) << line;
    ASSERT_TRUE(pos.count(f[3]) && pos.count(f[4])) << line;
    const int i = std::max(pos.at(f[3]), pos.at(f[4])), j = std::min(pos.at(f[3]), pos.at(f[4]));
    const std::string key = std::to_string(i) + "," + std::to_string(j);
    EXPECT_GE(lre(std::stod(f[5]), outv.at(key)), 11.0) << line;
    ++rows;
  }
  EXPECT_EQ(rows, 10);
  const auto est = e2e::estimates(r.json, "GMM");
  ASSERT_EQ(est.size(), 3u) << r.out;
  // The second GMM table is the one weighted by VDATA=.
  const e2e::Table second = e2e::table(r.json, "ParameterEstimates", "GMM", 1);
  ASSERT_TRUE(second.found) << r.out;
  const auto& want = ref.at("grunfeld5 VDATA");
  ASSERT_EQ(second.rows.size(), want.size());
  for (const e2e::TableRow& row : second.rows) {
    const std::string b = row.text.at("Parameter");
    EXPECT_GE(lre(row.num.at("Estimate"), want.at(b)), 9.0) << b;
  }
}

}  // namespace
