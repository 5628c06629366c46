// The auxiliary regression of the heteroscedasticity tests: collinear
// regressors, degenerate inputs and the chi-square tail.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tarvelix/estimate/diagnostics/heteroscedasticity.h"

namespace {

using Rows = std::vector<std::vector<double>>;

// n R^2 of y on (x, 1) computed directly: y is centred, so the explained
// share is the squared correlation.
double directStat(const std::vector<double>& x, const std::vector<double>& y) {
  const double n = (double)x.size();
  double mx = 0, my = 0;
  for (size_t i = 0; i < x.size(); ++i) mx += x[i] / n, my += y[i] / n;
  double sxy = 0, sxx = 0, syy = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    sxy += (x[i] - mx) * (y[i] - my);
    sxx += (x[i] - mx) * (x[i] - mx);
    syy += (y[i] - my) * (y[i] - my);
  }
  return n * sxy * sxy / (sxx * syy);
}

TEST(HetAux, CollinearColumnsAreLeftOutOfTheDegreesOfFreedom) {
  const std::vector<double> x = {1, 2, 3, 4, 5, 6, 7};
  std::vector<double> y = {0.3, -0.2, 0.9, -0.4, 1.5, -1.1, 2.0};
  double mean = 0;
  for (double v : y) mean += v / (double)y.size();
  for (double& v : y) v -= mean;
  const std::vector<double> w(x.size(), 1.0);
  struct Case {
    const char* what;
    Rows z;
    int df;
  };
  Rows plain, twoConst, doubled;
  for (double v : x) {
    plain.push_back({v, 1.0});
    twoConst.push_back({v, 1.0, 1.0});   // a listed constant next to the added one
    doubled.push_back({v, 2 * v, 1.0});  // a regressor repeated
  }
  const Case cases[] = {{"plain", plain, 1}, {"listed constant", twoConst, 1}, {"repeated regressor", doubled, 1}};
  const double want = directStat(x, y);
  for (const Case& c : cases) {
    double stat = 0;
    int32_t df = -7;
    hettest_auxstat(c.z, y, w, &stat, &df);
    EXPECT_NEAR(stat, want, 1e-10 * want) << c.what;
    EXPECT_EQ(df, c.df) << c.what;
  }
}

TEST(HetAux, WeightsCountAsRepeatedObservations) {
  // Weight 2 on an observation equals listing it twice.
  const Rows z1 = {{1, 1}, {2, 1}, {3, 1}, {4, 1}};
  const std::vector<double> y1 = {0.5, -1.0, 0.25, 0.25};
  const Rows z2 = {{1, 1}, {2, 1}, {2, 1}, {3, 1}, {4, 1}};
  const std::vector<double> y2 = {0.5, -1.0, -1.0, 0.25, 0.25};
  double a = 0, b = 0;
  int32_t da = 0, db = 0;
  hettest_auxstat(z1, y1, {1, 2, 1, 1}, &a, &da);
  hettest_auxstat(z2, y2, {1, 1, 1, 1, 1}, &b, &db);
  // The statistic scales with the count of rows (n), the share does not.
  EXPECT_NEAR(a / 4.0, b / 5.0, 1e-12);
  EXPECT_EQ(da, db);
}

TEST(HetAux, DegenerateInputsGiveAMissingStatisticAndKeepDf) {
  struct Case {
    const char* what;
    Rows z;
    std::vector<double> y;
  };
  const Case cases[] = {{"no observation", {}, {}}, {"constant residuals", {{1, 1}, {2, 1}, {3, 1}}, {0, 0, 0}}};
  for (const Case& c : cases) {
    double stat = 1.0;
    int32_t df = 5;
    hettest_auxstat(c.z, c.y, std::vector<double>(c.y.size(), 1.0), &stat, &df);
    EXPECT_TRUE(std::isnan(stat)) << c.what;
    EXPECT_EQ(df, 5) << c.what;
    EXPECT_TRUE(std::isnan(hettest_chiprob(stat, df))) << c.what;
  }
}

TEST(HetAux, WhiteRowsAreTheProductsWithTheConstant) {
  const std::vector<double> z = hettest_whiterow({-1.0, -3.0});
  // x = (-1, -3, 1): 1; 3, 9; -1, -3, 1.
  const std::vector<double> want = {1, 3, 9, -1, -3, 1};
  EXPECT_EQ(z, want);
}

TEST(HetAux, ChiSquareTail) {
  // Closed forms: df 2 gives exp(-x/2).
  EXPECT_NEAR(hettest_chiprob(3.0, 2), std::exp(-1.5), 1e-14);
  EXPECT_TRUE(std::isnan(hettest_chiprob(3.0, 0)));
}

}  // namespace
