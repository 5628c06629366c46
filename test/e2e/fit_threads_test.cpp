// A FIT's pass sums on worker threads, through the command: a system large
// enough for the sums of its passes to go to workers prints the same
// listing and log and writes the same OUTEST= and OUTS= bytes with the
// host's processors at 1 (the FIT's thread alone) as at 2 and 4, for the
// least-squares and instrumental methods, weighted and with missing values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "test/e2e/csv_support.h"
#include "test/e2e/run_support.h"

namespace {

constexpr int kEqDefault = 30;

// y_e = a_e + b_e x_(2e-1) + c_e x_(2e) + u_e, the errors sharing a common
// factor, on `rows` rows (not a multiple of the workers' blocks); a weight
// column, and with `holes` a few missing values.
std::string data(int rows, bool holes, int kEq = kEqDefault) {
  uint64_t state = 88172645463325252ull;
  auto uniform = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return (double)(state >> 11) / 9007199254740992.0 - 0.5;
  };
  std::string s;
  for (int e = 1; e <= kEq; ++e) s += "y" + std::to_string(e) + ",";
  for (int j = 1; j <= 2 * kEq; ++j) s += "x" + std::to_string(j) + ",";
  s += "wt\n";
  char buf[32];
  for (int t = 0; t < rows; ++t) {
    std::vector<double> x(2 * kEq);
    for (double& v : x) v = 4 * uniform();
    const double common = uniform();
    std::string line;
    for (int e = 0; e < kEq; ++e) {
      const double y = 1 + 0.1 * e + (0.5 + 0.01 * e) * x[(size_t)(2 * e)] - 0.3 * x[(size_t)(2 * e + 1)] + common +
                       (1 + e % 3) * uniform();
      if (holes && (t * 7 + e) % 97 == 0) line += ".,";
      else {
        std::snprintf(buf, sizeof buf, "%.17g,", y);
        line += buf;
      }
    }
    for (double v : x) {
      std::snprintf(buf, sizeof buf, "%.17g,", v);
      line += buf;
    }
    std::snprintf(buf, sizeof buf, "%.17g\n", 1.5 + uniform());
    s += line + buf;
  }
  return s;
}

std::string program(const std::string& methods, const std::string& extra, int kEq = kEqDefault) {
  std::string p = "model data=d.sys;\n";
  for (int e = 1; e <= kEq; ++e) {
    const std::string i = std::to_string(e);
    p += "  parms a" + i + " b" + i + " c" + i + ";\n  y" + i + " = a" + i + " + b" + i + "*x" +
         std::to_string(2 * e - 1) + " + c" + i + "*x" + std::to_string(2 * e) + ";\n";
  }
  if (methods.find("sls") != std::string::npos) p += "  instruments x1-x" + std::to_string(2 * kEq) + ";\n";
  p += "  fit y1-y" + std::to_string(kEq) + " / " + methods + " outest=o.est outs=o.s;\n" + extra + "run;\nquit;\n";
  return p;
}

struct Fit {
  e2e::Result r;
  std::string listing;  // the listing and the log, less the temporary program's name
  std::string est, s;
};

Fit fit(const std::string& prog, const std::string& lib, int cpus) {
  const std::string out = e2e::tempLib({});
  Fit f;
  f.r = e2e::run(prog, "", "--option host.cpucount=" + std::to_string(cpus) + " --lib d=" + lib + " --lib o=" + out,
                 300);
  size_t at = 0;
  while (at < f.r.out.size()) {
    size_t end = f.r.out.find('\n', at);
    if (end == std::string::npos) end = f.r.out.size();
    const std::string line = f.r.out.substr(at, end - at);
    if (line.find("/tmp/tvx_e2e_") == std::string::npos) f.listing += line + "\n";
    at = end + 1;
  }
  f.est = e2e::slurp(out + "/EST.csv");
  f.s = e2e::slurp(out + "/S.csv");
  return f;
}

struct Case {
  const char* what;
  const char* methods;
  const char* extra;
  bool holes;
};

}  // namespace

TEST(FitThreads, WorkersGiveTheListingAndEstimatesOfOneThread) {
  const Case cases[] = {
      {"OLS, SUR", "ols sur", "", false},
      {"2SLS, 3SLS", "2sls 3sls", "", false},
      {"iterated SUR, weighted, missing values", "itsur", "  weight wt;\n", true},
      {"3SLS, weighted, missing values", "3sls", "  weight wt;\n", true},
      {"3SLS, missing values pairwise", "3sls missing=pairwise", "", true},
  };
  for (const Case& c : cases) {
    const std::string lib = e2e::tempLib({{"sys", data(1301, c.holes)}});
    const std::string prog = program(c.methods, c.extra);
    const Fit one = fit(prog, lib, 1);
    ASSERT_EQ(one.r.status, 0) << c.what << "\n" << one.r.out.substr(0, 3000);
    ASSERT_NE(one.est.find("_TYPE_"), std::string::npos) << c.what;
    ASSERT_GT(one.s.size(), 100u) << c.what;
    for (int cpus : {2, 4}) {
      const Fit many = fit(prog, lib, cpus);
      EXPECT_EQ(many.r.status, 0) << c.what << ", " << cpus;
      EXPECT_EQ(many.listing, one.listing) << c.what << ", " << cpus << " processors";
      EXPECT_EQ(many.est, one.est) << c.what << ", " << cpus << " processors";
      EXPECT_EQ(many.s, one.s) << c.what << ", " << cpus << " processors";
    }
  }
}

// A system whose observations take enough products for two workers (a
// SUR of 105 three-parameter equations: about 42,000 an observation) on
// 400 rows (more than its 315 parameters): with four processors two workers share the sums, and the
// listing and the output data sets are those of the FIT's thread alone.
TEST(FitThreads, TwoWorkersGiveTheListingAndEstimatesOfOneThread) {
  const std::string lib = e2e::tempLib({{"sys", data(400, false, 105)}});
  const std::string prog = program("sur", "", 105);
  const Fit one = fit(prog, lib, 1), many = fit(prog, lib, 4);
  ASSERT_EQ(one.r.status, 0) << one.r.out.substr(one.r.out.size() > 3000 ? one.r.out.size() - 3000 : 0);
  ASSERT_NE(one.est.find("_TYPE_"), std::string::npos);
  EXPECT_EQ(many.r.status, 0);
  EXPECT_EQ(many.listing, one.listing);
  EXPECT_EQ(many.est, one.est);
  EXPECT_EQ(many.s, one.s);
}
