// The program functions CDF, PDF and QUANTILE of every distribution an
// error model can name, through the command, against SciPy
// (test/e2e/data/make_dist_reference.py wrote dist_reference.csv): points
// across each support, both tails and the atoms of the discrete laws, whose
// quantile is the smallest k with CDF(k) >= u. Then arguments whose series
// used to run without end, in model programs and in error models.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "test/e2e/csv_support.h"
#include "test/e2e/run_support.h"

namespace {

struct RefRow {
  std::vector<std::string> parms;  // as written
  double x, cdf, pdf, u, q;
};

// The reference rows by distribution and parameter set, in file order.
std::vector<std::pair<std::string, std::vector<RefRow>>> referenceGroups() {
  const e2e::Csv c = e2e::readCsv(std::string(TVX_SOURCE_DIR) + "/test/e2e/data/dist_reference.csv");
  std::vector<std::pair<std::string, std::vector<RefRow>>> groups;
  std::string lastKey;
  for (size_t r = 0; r < c.rows.size(); ++r) {
    RefRow row;
    std::string key = c.cell(r, "dist");
    for (int k = 1; k <= 6; ++k) {
      const std::string p = c.cell(r, "p" + std::to_string(k));
      if (p.empty() || p == "?") break;
      row.parms.push_back(p);
      key += "," + p;
    }
    row.x = c.num(r, "x");
    row.cdf = c.num(r, "cdf");
    row.pdf = c.num(r, "pdf");
    row.u = c.num(r, "u");
    row.q = c.num(r, "q");
    if (key != lastKey) groups.push_back({c.cell(r, "dist"), {}});
    lastKey = key;
    groups.back().second.push_back(row);
  }
  return groups;
}

bool discreteLaw(const std::string& d) {
  return d == "POISSON" || d == "BINOMIAL" || d == "BERNOULLI" || d == "GEOMETRIC" || d == "HYPERGEOMETRIC" ||
         d == "NEGBINOMIAL" || d == "DISCRETE";
}

// SciPy's own values lose digits in the far tails (checked against mpmath at
// several of these points: the command's are the closer there), so the far
// tails are held to 1e-4 and the body to 1e-9.
void expectClose(double got, double ref, bool farTail, const std::string& what) {
  if (!std::isfinite(ref)) return;  // a density pole (beta(0.5, 0.5) at 1)
  const double tol = (farTail ? 1e-4 : 1e-9) * std::fabs(ref) + 1e-12;
  EXPECT_NEAR(got, ref, tol) << what;
}

TEST(DistributionFunctions, EveryErrorModelLawAgreesWithScipy) {
  const auto groups = referenceGroups();
  ASSERT_GE(groups.size(), 30u);
  std::vector<std::pair<std::string, std::string>> members;
  std::string program;
  for (size_t g = 0; g < groups.size(); ++g) {
    const auto& [dist, rows] = groups[g];
    const size_t np = rows[0].parms.size();
    std::string data = "x,u";
    std::string args;
    for (size_t k = 1; k <= np; ++k) {
      data += ",p" + std::to_string(k);
      args += ", p" + std::to_string(k);
    }
    data += "\n";
    for (const RefRow& r : rows) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.17g,%.17g", r.x, r.u);
      data += buf;
      for (const std::string& p : r.parms) data += "," + p;
      data += "\n";
    }
    const std::string m = "g" + std::to_string(g);
    members.push_back({m, data});
    program += "model data=d." + m + ";\n   endogenous cv pv qv;\n   cv = cdf('" + dist + "', x" + args +
               ");\n   pv = pdf('" + dist + "', x" + args + ");\n   qv = quantile('" + dist + "', u" + args +
               ");\n   solve cv pv qv / single out=d.o" + m + ";\nrun;\n";
  }
  const std::string lib = e2e::tempLib(members);
  const e2e::Result r = e2e::run(program, "", "--lib d=" + lib, 120);
  ASSERT_NE(r.status, 137) << "the run did not end";
  for (size_t g = 0; g < groups.size(); ++g) {
    const auto& [dist, rows] = groups[g];
    const e2e::Csv out2 = e2e::readCsv(lib + "/OG" + std::to_string(g) + ".csv");
    ASSERT_EQ(out2.rows.size(), rows.size()) << dist << " group " << g << "\n" << r.out.substr(0, 4000);
    for (size_t i = 0; i < rows.size(); ++i) {
      const RefRow& ref = rows[i];
      std::string what = dist;
      for (const std::string& p : ref.parms) what += " " + p;
      const bool tailX = ref.cdf < 1e-6 || ref.cdf > 1 - 1e-6;
      const bool tailU = ref.u < 1e-6 || ref.u > 1 - 1e-6;
      expectClose(out2.num(i, "CV"), ref.cdf, tailX, what + ": CDF at " + std::to_string(ref.x));
      expectClose(out2.num(i, "PV"), ref.pdf, tailX, what + ": PDF at " + std::to_string(ref.x));
      if (discreteLaw(dist))
        EXPECT_EQ(out2.num(i, "QV"), ref.q) << what << ": QUANTILE at " << ref.u;
      else
        expectClose(out2.num(i, "QV"), ref.q, tailU, what + ": QUANTILE at " + std::to_string(ref.u));
    }
  }
}

// The discrete quantile rounds up: QUANTILE('POISSON', 0.2, 2.5) is 1, the
// smallest k with CDF(k) >= 0.2 (CDF(0) = 0.0821, CDF(1) = 0.2873).
TEST(DistributionFunctions, DiscreteQuantileIsTheSmallestAtomReachingU) {
  const std::string lib = e2e::tempLib({{"one", "x\n1\n"}});
  const e2e::Result r = e2e::run(
      "model data=d.one;\n   endogenous a b c d;\n   a = quantile('POISSON', 0.2, 2.5);\n"
      "   b = quantile('BINOMIAL', 0.1, 0.3, 10);\n   c = quantile('BINOMIAL', 0.25, 0.5, 2);\n"
      "   d = quantile('GEOMETRIC', 0.75, 0.5);\n   solve a b c d / single out=d.o;\nrun;\n",
      "", "--lib d=" + lib, 60);
  ASSERT_EQ(r.status, 0) << r.out;
  const e2e::Csv o = e2e::readCsv(lib + "/O.csv");
  ASSERT_EQ(o.rows.size(), 1u) << r.out;
  EXPECT_EQ(o.num(0, "A"), 1);  // the old rounding gave 0
  EXPECT_EQ(o.num(0, "B"), 1);  // CDF(0) = 0.0282, CDF(1) = 0.1493
  EXPECT_EQ(o.num(0, "C"), 0);  // CDF(0) = 0.25 exactly: the atom itself
  EXPECT_EQ(o.num(0, "D"), 2);  // CDF(2) = 0.75 exactly
}

// Arguments whose library series used to run without a bound: each call
// now ends at once with a value, or with a missing value and a note.
TEST(DistributionFunctions, ExtremeParametersEndAtOnce) {
  const std::string lib = e2e::tempLib({{"one", "x\n1\n"}});
  const auto t0 = std::chrono::steady_clock::now();
  const e2e::Result r = e2e::run(
      "model data=d.one;\n   endogenous a b c d e;\n   a = quantile('F', 0.5, 1e308, 1e308);\n"
      "   b = quantile('POISSON', 0.5, 1e308);\n   c = cdf('BETA', 0.5, 1e308, 1e308);\n"
      "   d = cdf('F', 1, 1e308, 1e308);\n   e = cdf('POISSON', 1e300, 2.5);\n"
      "   solve a b c d e / single out=d.o;\nrun;\n",
      "", "--lib d=" + lib, 60);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_NE(r.status, 137) << "the run did not end";
  EXPECT_LT(seconds, 20);
  for (const char* f : {"QUANTILE.F", "QUANTILE.POISSON", "CDF.BETA", "CDF.F"})
    EXPECT_NE(r.out.find(std::string("Invalid argument to function ") + f), std::string::npos) << f << "\n" << r.out;
  const e2e::Csv o = e2e::readCsv(lib + "/O.csv");
  ASSERT_EQ(o.rows.size(), 1u) << r.out;
  EXPECT_TRUE(std::isnan(o.num(0, "A")));
  EXPECT_TRUE(std::isnan(o.num(0, "D")));
  EXPECT_EQ(o.num(0, "E"), 1.0);  // far above a small mean: a value
}

}  // namespace
