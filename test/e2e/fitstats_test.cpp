// The residual summary's sums come from the statistics of the pass at the
// estimates: the actual value is the program's ACTUAL. cell, and a huge
// prediction error counts at the bound instead of overflowing the sum.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "test/e2e/json_tables.h"
#include "test/e2e/run_support.h"

namespace {

namespace fs = std::filesystem;

constexpr double kBound = 1.3407807929942597e152;

class FitStats : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tvx_fitstats_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    std::ofstream out(dir_ / "yx.csv");
    out << "x,y\n";
    for (size_t i = 0; i < x_.size(); ++i) out << x_[i] << "," << y_[i] << "\n";
  }
  void TearDown() override { fs::remove_all(dir_); }
  e2e::Result fit(const std::string& after, const std::string& options) {
    return e2e::runJson("model data=d.yx;\n parms a b;\n y = a + b*x;\n" + after + " fit y" + options + ";\nrun;\n", "",
                        "--lib d=" + dir_.string());
  }
  fs::path dir_;
  const std::vector<double> x_{1, 2, 3, 4, 5}, y_{1, 3, 2, 5, 4};
};

// The program changes PRED.Y or ACTUAL.Y at the last observation after
// the residual is formed: the estimates and the residual row stay those of
// the plain regression, the equation's row follows the changed values.
TEST_F(FitStats, ResidualSummaryFollowsThePredictedAndActualCells) {
  struct Case {
    const char* stmt;
    double pred5, actual5;  // NaN: the regression's own value
  };
  const double keep = std::nan("");
  const Case cases[] = {
      {"", keep, keep},
      {" if x = 5 then pred.y = 1e200;\n", 1e200, keep},
      {" if x = 5 then pred.y = -1e200;\n", -1e200, keep},
      {" if x = 5 then pred.y = 1e100;\n", 1e100, keep},
      {" if x = 5 then actual.y = 100;\n", keep, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stmt);
    const e2e::Result r = fit(c.stmt, " / dw");
    ASSERT_EQ(r.status, 0) << r.out;
    const e2e::Table pe = e2e::table(r.json, "ParameterEstimates", "OLS");
    ASSERT_EQ(pe.rows.size(), 2u) << r.out;
    const double a = pe.rows[0].num.at("Estimate"), b = pe.rows[1].num.at("Estimate");
    // The sums the table is made of, over the data and the estimates.
    double sse = 0, ssPred = 0, sa = 0, sa2 = 0, dwNum = 0, last = 0;
    const size_t n = x_.size();
    for (size_t i = 0; i < n; ++i) {
      const double fitted = a + b * x_[i];
      const double u = y_[i] - fitted;
      sse += u * u;
      if (i > 0) dwNum += (u - last) * (u - last);
      last = u;
      const bool lastObs = i + 1 == n;
      const double pr = lastObs && !std::isnan(c.pred5) ? c.pred5 : fitted;
      const double ac = lastObs && !std::isnan(c.actual5) ? c.actual5 : y_[i];
      double d = pr - ac;
      if (std::fabs(d) > kBound) d = kBound;
      ssPred += d * d;
      sa += ac;
      sa2 += ac * ac;
    }
    ASSERT_TRUE(std::isfinite(ssPred));
    const e2e::Table rs = e2e::table(r.json, "ResidSummary", "OLS");
    const bool changed = c.stmt[0] != '\0';
    ASSERT_EQ(rs.rows.size(), changed ? 2u : 1u) << r.out;
    const e2e::TableRow& eq = rs.rows[0];
    EXPECT_EQ(eq.text.at("Equation"), "Y");
    EXPECT_NEAR(eq.num.at("SS"), ssPred, 1e-12 * ssPred);
    EXPECT_NEAR(eq.num.at("MS"), ssPred / 3, 1e-12 * ssPred);
    const double sst = sa2 - sa * sa / n;
    const double rsq = 1 - ssPred / sst;
    EXPECT_NEAR(eq.num.at("RSquare"), rsq, 1e-9 * std::max(1.0, std::fabs(rsq)));
    EXPECT_NEAR(eq.num.at("AdjRSq"), 1 - (n - 1) * (1 - rsq) / 3, 1e-9 * std::max(1.0, std::fabs(rsq)));
    const e2e::TableRow& res = rs.rows.back();
    EXPECT_NEAR(res.num.at("SS"), sse, 1e-12);
    EXPECT_NEAR(res.num.at("Durbin"), dwNum / sse, 1e-12);
  }
}

}  // namespace
