// The result tables of a FIT through the command: the residual summary,
// the parameter estimates and the estimation summary, in the listing and
// as output objects, and the listing of Klein's model kept as a reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "test/e2e/csv_support.h"
#include "test/e2e/json_support.h"
#include "test/e2e/json_tables.h"
#include "test/e2e/run_support.h"

namespace {

namespace fs = std::filesystem;

// Gives each test its own small data library: SetUp writes yx.csv, fit() runs one model on it
// through the command, and TearDown deletes the directory with whatever the command wrote there.
// The assertions read either the JSON tables or the printed listing of the returned result, so a
// change of format can fail one half of a test and leave the other passing.
class Tables : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's files.
    // Tests within one process share the name, which works because each one removes the directory
    // before the next creates it.
    dir_ = fs::temp_directory_path() / ("tvx_tables_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a test can run the command on the file. The five rows must stay equal to kX and kY below,
    // from which the expected values are computed.
    std::ofstream(dir_ / "yx.csv") << "x,y\n1,1\n2,3\n3,2\n4,5\n5,4\n";
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The three strings land in different places: `stmts` before the FIT statement, `options`
  // directly after "fit y", and `after` between FIT and RUN. Nothing is inserted before `options`,
  // so the caller supplies the blank and the slash, as in " / dw", while the semicolon is added
  // here.
  e2e::Result fit(const std::string& stmts, const std::string& options, const std::string& after = "") {
    return e2e::runJson("model data=d.yx;\n parms a b;\n y = a + b*x;\n" + stmts + " fit y" + options + ";\n" + after +
                            "run;\n",
                        "", "--lib d=" + dir_.string());
  }
  // Serves as the library d of the programs, so an output such as outest=d.te appears here as a
  // file too.
  fs::path dir_;
};

// Splitting on white space drops the column padding, so comparisons made through it check the
// printed values and not their alignment. A blank line gives an empty vector.
std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> v;
  for (std::string w; in >> w;) v.push_back(w);
  return v;
}

// The first listing line after `title` whose first word is `first`, split
// into words.
std::vector<std::string> row(const std::string& out, const std::string& title, const std::string& first) {
  // The search starts at the title itself, so the remainder of the title line is the first line
  // examined. A missing title and a missing row both give an empty vector, which is why callers
  // check the size before they index.
  const size_t at = out.find(title);
  if (at == std::string::npos) return {};
  std::istringstream in(out.substr(at));
  for (std::string l; std::getline(in, l);) {
    const auto w = words(l);
    if (!w.empty() && w[0] == first) return w;
  }
  return {};
}

// The expected numbers can be worked by hand. The fit is y = 0.6 + 0.8x with residuals -0.4, 0.8,
// -1, 1.2, -0.6, so SSE = 3.6 and MSE = 3.6 / 3 = 1.2. The total sum of squares is 10, hence
// R-square 0.64, and the squared successive residual differences sum to 12.76, hence Durbin-Watson
// 12.76 / 3.6 = 3.544.
TEST_F(Tables, FiveObservationRegression) {
  const e2e::Result r = fit("", " / dw");
  ASSERT_EQ(r.status, 0) << r.out;
  const e2e::Table rs = e2e::table(r.json, "ResidSummary", "OLS");
  ASSERT_TRUE(rs.found) << r.json;
  EXPECT_EQ(rs.title, "Nonlinear OLS Summary of Residual Errors");
  ASSERT_EQ(rs.rows.size(), 1u);
  const e2e::TableRow& s = rs.rows[0];
  EXPECT_EQ(s.text.at("Equation"), "Y");
  const struct {
    const char* col;
    double want;
  } resid[] = {{"ModelDF", 2},   {"ErrorDF", 3},    {"SS", 3.6},          {"MS", 1.2},
               {"RMSE", 1.0954451150103321}, {"RSquare", 0.64}, {"AdjRSq", 0.52},
               {"Durbin", 3.5444444444444443}};
  // The tolerance is absolute for expected values up to 1 and relative above that, so the small
  // ratios are not held to a tighter bound than rounding allows.
  for (const auto& c : resid) EXPECT_NEAR(s.num.at(c.col), c.want, 1e-12 * std::max(1.0, c.want)) << c.col;

  const e2e::Table pe = e2e::table(r.json, "ParameterEstimates", "OLS");
  ASSERT_EQ(pe.rows.size(), 2u);
  EXPECT_TRUE(pe.footnotes.empty());
  const struct {
    const char* name;
    double est, se, t, p;
  } parms[] = {{"A", 0.6, 1.148912529307605, 0.522232967867093, 0.637618091400602},
               {"B", 0.8, 0.346410161513775, 2.309401076758504, 0.104088038661828}};
  // The standard errors follow from MSE 1.2 and the inverse of X'X: sqrt(1.2 * 55 / 50) = 1.1489
  // for A and sqrt(1.2 * 5 / 50) = 0.3464 for B. The t value of B is then 0.8 / 0.3464 = 2.309 on
  // 5 - 2 = 3 degrees of freedom.
  for (size_t i = 0; i < 2; ++i) {
    const e2e::TableRow& p = pe.rows[i];
    EXPECT_EQ(p.text.at("Parameter"), parms[i].name);
    EXPECT_NEAR(p.num.at("Estimate"), parms[i].est, 1e-12);
    EXPECT_NEAR(p.num.at("StdErr"), parms[i].se, 1e-12);
    EXPECT_NEAR(p.num.at("tValue"), parms[i].t, 1e-11);
    EXPECT_NEAR(p.num.at("Probt"), parms[i].p, 1e-11);
    EXPECT_EQ(p.num.at("DF"), 3);
  }

  const auto f = e2e::facts(r.json, "EstSummaryStats");
  EXPECT_EQ(f.at("Observations Used"), 5);
  EXPECT_EQ(f.at("Observations with Missing Values"), 0);
  // The objective is the SSE divided by the number of observations, 3.6 / 5 = 0.72, and the next
  // fact multiplies it back.
  EXPECT_NEAR(f.at("Objective").get<double>(), 0.72, 1e-12);
  EXPECT_NEAR(f.at("Objective*N").get<double>(), 3.6, 1e-12);
  EXPECT_EQ(f.count("Sum of Weights"), 0u);

  // The listing: the same numbers in their formats, right-aligned.
  EXPECT_EQ(row(r.out, "OLS Summary of Residual Errors", "Y"), (std::vector<std::string>{"Y", "2.00", "3.00", "3.6", "1.2", "1.095445115", "0.6400",
                                                       "0.5200", "3.54"}))
      << r.out;
  // The listing rounds what the JSON holds in full: the t value 0.5222 prints as 0.52 and the
  // p-value 0.637618 as 0.6376. The order here is estimate, standard error, t, p and degrees of
  // freedom.
  EXPECT_EQ(row(r.out, "OLS Parameter Estimates", "A"), (std::vector<std::string>{"A", "0.6", "1.1489125293", "0.52", "0.6376", "3.00"}));
  EXPECT_EQ(row(r.out, "OLS Parameter Estimates", "B"), (std::vector<std::string>{"B", "0.8", "0.3464101615", "2.31", "0.1041", "3.00"}));
  EXPECT_NE(r.out.find("Observations Used                   5"), std::string::npos) << r.out;
}

TEST_F(Tables, ColumnsAndFactsFollowTheRequest) {
  // Without DW there is no Durbin-Watson column; a weight other than 1 adds
  // the weight sum.
  const e2e::Result r = fit("", "", " weight x;\n");
  ASSERT_EQ(r.status, 0) << r.out;
  const e2e::Table rs = e2e::table(r.json, "ResidSummary", "OLS");
  ASSERT_EQ(rs.rows.size(), 1u);
  EXPECT_EQ(rs.rows[0].num.count("Durbin"), 0u);
  const auto f = e2e::facts(r.json, "EstSummaryStats");
  ASSERT_EQ(f.count("Sum of Weights"), 1u) << r.json;
  // The weights are the x values themselves, 1 + 2 + 3 + 4 + 5 = 15.
  EXPECT_EQ(f.at("Sum of Weights"), 15);
}

// The unrestricted slope is 0.8, so the bound 0.5 is active and b sits on it. A parameter held
// there has an estimate but no t value or p-value, while a, which stays free, keeps both.
TEST_F(Tables, AParameterHeldByABoundIsNotEstimated) {
  const e2e::Result r = fit(" bounds b <= 0.5;\n", "");
  ASSERT_EQ(r.status, 0) << r.out;
  const e2e::Table pe = e2e::table(r.json, "ParameterEstimates", "OLS");
  // The two parameters, then the active bound with its multiplier.
  ASSERT_EQ(pe.rows.size(), 3u) << r.out;
  EXPECT_NEAR(pe.rows[1].num.at("Estimate"), 0.5, 1e-9);
  EXPECT_TRUE(std::isnan(pe.rows[1].num.at("tValue")));
  EXPECT_TRUE(std::isnan(pe.rows[1].num.at("Probt")));
  EXPECT_FALSE(std::isnan(pe.rows[0].num.at("tValue")));
  EXPECT_EQ(pe.rows[2].text.at("Parameter"), "BOUND0");
  EXPECT_EQ(pe.rows[2].text.at("Label"), "B <= 0.5");
  ASSERT_EQ(pe.footnotes.size(), 1u);
  EXPECT_NE(pe.footnotes[0].find("not estimated"), std::string::npos);
}

// The regularised incomplete beta function I_x(1/2, 3/2): the tail of a
// t statistic with 3 degrees of freedom is 1 - I(t^2 / (t^2 + 3)).
double betaHalfThreeHalves(double x) {
  // The closed form runs from 0 at x = 0 to 1 at x = 1, and x must lie in that range for the
  // square roots and the arcsine to be defined. For slope B, t^2 = 5.3333 gives x = 5.3333 /
  // 8.3333 = 0.64 and I = 0.8959, so the p-value is 0.1041. The form holds for 3 degrees of
  // freedom only.
  return 2 / M_PI * (std::asin(std::sqrt(x)) + std::sqrt(x * (1 - x)));
}

// Least squares of y on x with an intercept, computed here: the
// estimates, the SSE and (X'X)^-1.
struct Ols {
  double a, b, sse, xtxInv[2][2];
};
Ols ols(const std::vector<double>& x, const std::vector<double>& y) {
  const double n = (double)x.size();
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    sx += x[i];
    sy += y[i];
    sxx += x[i] * x[i];
    sxy += x[i] * y[i];
  }
  // This is the determinant of X'X, 5 * 55 - 15 * 15 = 50 for the data below. It is zero when all
  // x are equal, so the caller must pass at least two distinct values.
  const double det = n * sxx - sx * sx;
  Ols o;
  // The slope comes first because the intercept is derived from it: b = (5 * 53 - 15 * 15) / 50 =
  // 0.8, then a = (15 - 0.8 * 15) / 5 = 0.6.
  o.b = (n * sxy - sx * sy) / det;
  o.a = (sy - o.b * sx) / n;
  o.sse = 0;
  for (size_t i = 0; i < x.size(); ++i) o.sse += std::pow(y[i] - o.a - o.b * x[i], 2);
  // The inverse of a 2x2 matrix swaps the diagonal and negates the off-diagonal. Index 0 is the
  // intercept and 1 the slope, giving 1.1, -0.3 and 0.1 here; gradients multiplied with it must
  // use the same order.
  o.xtxInv[0][0] = sxx / det;
  o.xtxInv[0][1] = o.xtxInv[1][0] = -sx / det;
  o.xtxInv[1][1] = n / det;
  return o;
}

// These are the rows that SetUp writes to yx.csv, repeated so that expected values are computed
// without the program under test.
const std::vector<double> kX = {1, 2, 3, 4, 5}, kY = {1, 3, 2, 5, 4};

TEST_F(Tables, ARestrictionRowCarriesItsLagrangeMultiplier) {
  // a + b = 1 against the unrestricted fit: the row's t statistic squared
  // is the extra SSE over the restricted error variance, so its beta-tail
  // p-value is the p-value of the F test of the restriction.
  const e2e::Result r = fit(" restrict a + b = 1;\n", "");
  ASSERT_EQ(r.status, 0) << r.out;
  const Ols u = ols(kX, kY);
  // Restricted: y - 1 = b (x - 1).
  double sxy = 0, sxx = 0;
  for (size_t i = 0; i < kX.size(); ++i) {
    sxy += (kX[i] - 1) * (kY[i] - 1);
    sxx += (kX[i] - 1) * (kX[i] - 1);
  }
  // Substituting a = 1 - b leaves a regression through the origin in the shifted variables, so bR
  // = 28 / 30 = 0.9333.
  const double bR = sxy / sxx;
  double sseR = 0;
  for (size_t i = 0; i < kX.size(); ++i) sseR += std::pow(kY[i] - (1 - bR) - bR * kX[i], 2);
  // One free parameter is left after the restriction, so the error degrees of freedom are 5 - 1 =
  // 4 and sigma2 = 3.8667 / 4 = 0.9667.
  const double dfR = 4, sigma2 = sseR / dfR, n = 5;
  // This is the variance of a + b, the quadratic form of the inverse of X'X with the restriction's
  // coefficients (1, 1): 0.9667 * (1.1 - 0.6 + 0.1) = 0.58.
  const double aca = sigma2 * (u.xtxInv[0][0] + 2 * u.xtxInv[0][1] + u.xtxInv[1][1]);
  // The multiplier is the gap between the required and the unrestricted sum, divided by that
  // variance and by n, because the objective is the SSE over n: (1 - 1.4) / 0.58 / 5 = -0.1379.
  const double lambda = (1 - (u.a + u.b)) / aca / n;
  const double t2 = (sseR - u.sse) / sigma2;
  const double F = (sseR - u.sse) / (u.sse / 3);
  // Both routes reach the same beta argument: F / (F + 3) = 0.2222 / 3.2222 = 0.069, and t2 / dfR
  // = 0.2759 / 4 = 0.069. The function for 3 degrees of freedom therefore serves although the row
  // itself reports 4.
  const double pF = 1 - betaHalfThreeHalves(F / (F + 3));

  const e2e::Table pe = e2e::table(r.json, "ParameterEstimates", "OLS");
  ASSERT_EQ(pe.rows.size(), 3u) << r.out;
  EXPECT_NEAR(pe.rows[1].num.at("Estimate"), bR, 1e-9);
  const e2e::TableRow& c = pe.rows[2];
  EXPECT_EQ(c.text.at("Parameter"), "RESTRICT0");
  EXPECT_EQ(c.text.at("Label"), "A + B = 1");
  EXPECT_NEAR(c.num.at("Estimate"), lambda, 1e-9);
  EXPECT_NEAR(c.num.at("tValue") * c.num.at("tValue"), t2, 1e-9);
  // Squaring the t value above lost its sign. It is negative because the unrestricted a + b = 1.4
  // lies above the required 1.
  EXPECT_LT(c.num.at("tValue"), 0);
  EXPECT_NEAR(c.num.at("Probt"), pF, 1e-9);
  EXPECT_EQ(c.num.at("DF"), 4);
  EXPECT_TRUE(pe.footnotes.empty());
  const auto line = row(r.out, "OLS Parameter Estimates", "RESTRICT0");
  ASSERT_GE(line.size(), 6u) << r.out;
  EXPECT_EQ(line.back(), "4.00");
}

TEST_F(Tables, EstimateTermsWithDeltaMethodStandardErrors) {
  const e2e::Result r = fit(" estimate 'ab' a + b, 'ratio' a / b;\n estimate 'twice' 2 * b;\n", "");
  ASSERT_EQ(r.status, 0) << r.out;
  const Ols o = ols(kX, kY);
  const double s2 = o.sse / 3;
  // The delta method takes the gradient (ga, gb) of a term with respect to a and b and forms its
  // quadratic form with the parameter covariance. For a / b = 0.75 the gradient is (1.25, -0.9375)
  // and the variance 1.2 * 2.5098 = 3.012, so the standard error is 1.735.
  auto var = [&](double ga, double gb) {
    return s2 * (ga * ga * o.xtxInv[0][0] + 2 * ga * gb * o.xtxInv[0][1] + gb * gb * o.xtxInv[1][1]);
  };
  const struct {
    const char* label;
    double value, se;
  } want[] = {{"ab", o.a + o.b, std::sqrt(var(1, 1))},
              {"ratio", o.a / o.b, std::sqrt(var(1 / o.b, -o.a / (o.b * o.b)))},
              {"twice", 2 * o.b, std::sqrt(var(0, 2))}};
  // Each ESTIMATE statement makes its own table under the same name, so the last argument selects
  // the first or the second of them.
  const e2e::Table first = e2e::table(r.json, "TermEstimates", "OLS", 0);
  const e2e::Table second = e2e::table(r.json, "TermEstimates", "OLS", 1);
  ASSERT_EQ(first.rows.size(), 2u) << r.json;
  ASSERT_EQ(second.rows.size(), 1u);
  EXPECT_EQ(first.title, "Nonlinear OLS Estimates");
  EXPECT_EQ(first.dynamic.count("Parms"), 0u);
  const e2e::TableRow* rows[] = {&first.rows[0], &first.rows[1], &second.rows[0]};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(want[i].label);
    const e2e::TableRow& t = *rows[i];
    EXPECT_EQ(t.text.at("Label"), want[i].label);
    EXPECT_NEAR(t.num.at("Estimate"), want[i].value, 1e-10);
    EXPECT_NEAR(t.num.at("StdErr"), want[i].se, 1e-10);
    const double tv = want[i].value / want[i].se;
    EXPECT_NEAR(t.num.at("tValue"), tv, 1e-9);
    EXPECT_NEAR(t.num.at("Probt"), 1 - betaHalfThreeHalves(tv * tv / (tv * tv + 3)), 1e-9);
    EXPECT_EQ(t.num.at("DF"), 3);
  }
  // The listing: the term column, the terms in statement order.
  EXPECT_NE(r.out.find("Nonlinear OLS Estimates"), std::string::npos) << r.out;
  EXPECT_LT(r.out.find("ratio"), r.out.find("twice"));
  EXPECT_EQ(row(r.out, "OLS Estimates", "Term").size() > 0, true) << r.out;
}

TEST_F(Tables, EstimateTermsAreWrittenToTheStatementsOutest) {
  // The terms' values in the estimates row; with OUTCOV their delta-method
  // covariance, one row per term; with the tables suppressed the rows are
  // written all the same.
  const struct {
    const char* options;  // of the ESTIMATE statement
    const char* fit;      // of the FIT statement
    bool cov;
  } cases[] = {{"outest=d.te outcov", "", true}, {"outest=d.te", "", false}, {"outcov outest=d.te", " / noprint", true}};
  const Ols o = ols(kX, kY);
  const double s2 = o.sse / 3;
  const double g[2][2] = {{1, 1}, {1 / o.b, -o.a / (o.b * o.b)}};  // gradients of a + b and a / b
  // The same delta method extended to pairs of terms: the gradient of term i, the inverse of X'X
  // and the gradient of term j, scaled by the error variance. For the two terms here the
  // covariance is 1.2 * 1.1875 = 1.425.
  auto cov = [&](int i, int j) {
    double v = 0;
    for (int p = 0; p < 2; ++p)
      for (int q = 0; q < 2; ++q) v += g[i][p] * o.xtxInv[p][q] * g[j][q];
    return s2 * v;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.options) + c.fit);
    // Output left by the previous case must go first, or a run that wrote nothing would be checked
    // against the old rows and pass.
    fs::remove(dir_ / "TE.csv");
    const e2e::Result r = fit(std::string(" estimate 'ab' a + b, 'ratio' a / b / ") + c.options + ";\n", c.fit);
    ASSERT_EQ(r.status, 0) << r.out;
    const e2e::Csv t = e2e::readCsv(dir_ / "TE.csv");
    EXPECT_EQ(t.head, (std::vector<std::string>{"_NAME_", "_TYPE_", "_STATUS_", "_NUSED_", "_EST0", "_EST1"}));
    // The estimates take one row and OUTCOV adds one for each of the two terms, hence 3 rows or 1.
    ASSERT_EQ(t.rows.size(), c.cov ? 3u : 1u);
    EXPECT_EQ(t.text(0, "_NAME_"), "");
    EXPECT_NEAR(t.num(0, "_EST0"), o.a + o.b, 1e-10);
    EXPECT_NEAR(t.num(0, "_EST1"), o.a / o.b, 1e-10);
    for (size_t i = 0; i < t.rows.size(); ++i) {
      EXPECT_EQ(t.text(i, "_TYPE_"), "OLS");
      EXPECT_EQ(t.text(i, "_STATUS_"), "Converged");
      EXPECT_EQ(t.num(i, "_NUSED_"), 5);
    }
    // Covariance rows follow the estimates row, so term i is found in row i + 1. Without OUTCOV
    // the condition is false at once and the loop does nothing.
    for (int i = 0; c.cov && i < 2; ++i) {
      EXPECT_EQ(t.text((size_t)i + 1, "_NAME_"), i == 0 ? "_EST0" : "_EST1");
      for (int j = 0; j < 2; ++j)
        EXPECT_NEAR(t.num((size_t)i + 1, j == 0 ? "_EST0" : "_EST1"), cov(i, j), 1e-10) << i << "," << j;
    }
    const std::string meta = e2e::slurp(dir_ / "TE.meta.json");
    EXPECT_NE(meta.find("\"label\": \"ratio\""), std::string::npos) << meta;
    EXPECT_NE(meta.find("\"memtype\": \"EST\""), std::string::npos) << meta;
  }
}

// The first term contains b, which its bound holds, so its whole covariance row is missing and so
// is its column in the other term's row. The second term depends on a alone and keeps its
// variance, the square of the standard error in the table.
TEST_F(Tables, ATermThatIsNotEstimatedHasMissingCovarianceRows) {
  const e2e::Result r = fit(" bounds b <= 0.5;\n estimate 'viab' a + b, 'aonly' 3 * a / outest=d.te outcov;\n", "");
  ASSERT_EQ(r.status, 0) << r.out;
  const e2e::Table tt = e2e::table(r.json, "TermEstimates", "OLS");
  ASSERT_EQ(tt.rows.size(), 2u) << r.out;
  const e2e::Csv t = e2e::readCsv(dir_ / "TE.csv");
  ASSERT_EQ(t.rows.size(), 3u);
  EXPECT_NEAR(t.num(0, "_EST0"), tt.rows[0].num.at("Estimate"), 1e-10);
  EXPECT_NEAR(t.num(0, "_EST1"), tt.rows[1].num.at("Estimate"), 1e-10);
  EXPECT_TRUE(std::isnan(t.num(1, "_EST0")));
  EXPECT_TRUE(std::isnan(t.num(1, "_EST1")));
  EXPECT_TRUE(std::isnan(t.num(2, "_EST0")));
  const double se = tt.rows[1].num.at("StdErr");
  EXPECT_GT(se, 0);
  EXPECT_NEAR(t.num(2, "_EST1"), se * se, 1e-10);
}

TEST_F(Tables, ATermThroughAHeldParameterIsNotEstimated) {
  const e2e::Result r = fit(" bounds b <= 0.5;\n estimate 'viab' a + b, 'aonly' 3 * a;\n", "");
  ASSERT_EQ(r.status, 0) << r.out;
  const e2e::Table t = e2e::table(r.json, "TermEstimates", "OLS");
  ASSERT_EQ(t.rows.size(), 2u) << r.out;
  EXPECT_TRUE(std::isnan(t.rows[0].num.at("tValue")));
  EXPECT_TRUE(std::isnan(t.rows[0].num.at("Probt")));
  EXPECT_FALSE(std::isnan(t.rows[1].num.at("tValue")));
  ASSERT_EQ(t.footnotes.size(), 1u);
  // The listing marks what was not estimated as the JSON does.
  const auto line = row(r.out, "OLS Estimates", "_EST0");
  ASSERT_GE(line.size(), 5u) << r.out;
  EXPECT_EQ(line[3], ".B");
  EXPECT_EQ(line[4], ".B");
}

// The request 0 to 4 starts before the data, so the first value reported is 1, the smallest x
// there is. A single value gives only the start, and the range then runs to the last row, x = 5.
TEST_F(Tables, RangeInformationShowsTheValuesUsed) {
  const struct {
    const char* range;
    double first, last;
  } cases[] = {{"range x = 2 to 4;", 2, 4}, {"range x = 0 to 4;", 1, 4}, {"range x = 3;", 3, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    const e2e::Result r = fit(std::string(" ") + c.range + "\n", "");
    ASSERT_EQ(r.status, 0) << r.out;
    const auto f = e2e::facts(r.json, "RangeInfo");
    ASSERT_EQ(f.size(), 3u) << r.json;
    EXPECT_EQ(f.at("Range variable"), "X");
    EXPECT_EQ(f.at("First"), c.first);
    EXPECT_EQ(f.at("Last"), c.last);
    // It follows the estimation summary.
    EXPECT_LT(r.out.find("OLS Summary Statistics"), r.out.find("Range Information")) << r.out;
  }
  const e2e::Result none = fit("", "");
  EXPECT_TRUE(e2e::facts(none.json, "RangeInfo").empty());
}

TEST_F(Tables, PairwiseMissingGivesTheAverageObservations) {
  const e2e::Result r = fit("", " / missing=pairwise");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(e2e::facts(r.json, "EstSummaryStats").empty());
  const auto f = e2e::facts(r.json, "EstSummaryMiss");
  ASSERT_EQ(f.size(), 2u) << r.json;
  EXPECT_EQ(f.at("Average Observations Used"), 5);
  EXPECT_NEAR(f.at("Objective*Average N").get<double>(), 3.6, 1e-12);
}

// Each case changes one thing about the same regression and checks which facts appear. The
// restriction lowers the number of parameters estimated from 2 to 1, and the residual form is
// listed only when HCCME= is given.
TEST_F(Tables, MinimizationSummaryOfAMethod) {
  struct Case {
    const char* what;
    const char* stmts;
    const char* options;
    double parmsEstimated;
    const char* hccme;  // the HCCME fact, empty when there is none
  } cases[] = {
      {"plain", "", "", 2, ""},
      {"restricted: the restriction takes its share", " restrict a + b = 1;\n", "", 1, ""},
      {"HCCME=0", "", " / hccme=0", 2, "e**2"},
      {"HCCME=1", "", " / hccme=1", 2, "e**2 * nobs / ( nobs - df )"},
      {"HCCME=3", "", " / hccme=3", 2, "e**2 / (1 - h)**2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const e2e::Result r = fit(c.stmts, c.options);
    ASSERT_EQ(r.status, 0) << r.out;
    const auto m = e2e::facts(r.json, "MinSummary");
    ASSERT_FALSE(m.empty()) << r.json;
    EXPECT_EQ(m.at("Parameters Estimated"), c.parmsEstimated);
    // Dereferencing the string reads its first character, which is the terminating zero when no
    // form is expected, so an empty string demands that the fact be absent.
    EXPECT_EQ(m.count("HCCME residual form"), *c.hccme ? 1u : 0u);
    if (*c.hccme) {
      EXPECT_EQ(m.at("HCCME residual form"), c.hccme);
    }
    EXPECT_NE(m.at("Method").get<std::string>().find("Gauss"), std::string::npos);
    EXPECT_GE(m.at("Iterations").get<int>(), 1);
    EXPECT_EQ(m.count("Hessian"), 0u);
    const auto cc = e2e::facts(r.json, "ConvCrit");
    EXPECT_EQ(cc.count("Log Likelihood"), 0u);
    EXPECT_NEAR(cc.at("Objective Value").get<double>(), e2e::facts(r.json, r.json.find("EstSummaryMiss") != std::string::npos
                                                                             ? "EstSummaryMiss"
                                                                             : "EstSummaryStats")
                                                           .at("Objective")
                                                           .get<double>(),
                1e-12);
    const auto o = e2e::facts(r.json, "ObsUsed");
    EXPECT_EQ(o.at("Read"), 5);
    EXPECT_EQ(o.at("Solved"), 5);
    EXPECT_EQ(o.count("Missing"), 0u);
    EXPECT_EQ(e2e::facts(r.json, "DatasetOptions").at("DATA="), "D.YX");
    // The summary comes before the result tables.
    EXPECT_LT(r.out.find("Minimization Summary"), r.out.find("OLS Summary of Residual Errors"));
  }
}

TEST_F(Tables, MinimizationSummaryOfTheRangeAndTheMissingRows) {
  // The file from SetUp is overwritten with one in which y is missing at x = 3, a row that lies
  // inside both ranges below.
  std::ofstream(dir_ / "yx.csv") << "x,y\n1,1\n2,3\n3,.\n4,5\n5,4\n";
  const struct {
    const char* range;
    std::vector<std::string> labels;
    std::vector<double> values;
  } cases[] = {{"range x = 0 to 4;", {"First Requested", "First Used", "Last"}, {0, 1, 4}},
               {"range x = 1 to 9;", {"First", "Last Requested", "Last Used"}, {1, 9, 5}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    const e2e::Result r = fit(std::string(" ") + c.range + "\n", "");
    ASSERT_EQ(r.status, 0) << r.out;
    // When an end of the request lies beyond the data, its label splits into requested and used: 0
    // to 4 gives 0 and 1 for the first value, and 1 to 9 gives 9 and 5 for the last. The end that
    // matches the data keeps a single label.
    const auto m = e2e::facts(r.json, "MinSummary");
    EXPECT_EQ(m.at("Range Variable"), "X");
    for (size_t i = 0; i < c.labels.size(); ++i) EXPECT_EQ(m.at(c.labels[i]), c.values[i]) << c.labels[i];
    const auto o = e2e::facts(r.json, "ObsUsed");
    EXPECT_EQ(o.at("Used").get<int>() + o.at("Missing").get<int>(), o.at("Solved").get<int>());
    EXPECT_EQ(o.at("Missing"), 1);
  }
}

// Every factoid named `name`, in output order: label -> raw value.
std::vector<std::map<std::string, e2e::Json>> allFacts(const std::string& json, const std::string& name) {
  // One map is kept for each object, because the same name occurs once per summarised observation
  // and the tests need the sequence. Within an object a repeated label would keep its last value.
  std::vector<std::map<std::string, e2e::Json>> out;
  const auto doc = e2e::Json::parse(json);
  for (const auto& o : doc["objects"]) {
    if (o["name"] != name || !o.contains("facts")) continue;
    std::map<std::string, e2e::Json> m;
    for (const auto& f : o["facts"]) m[f["label"].get<std::string>()] = f["raw"];
    out.push_back(m);
  }
  return out;
}

TEST_F(Tables, AnObservationWithAnErrorIsIdentified) {
  // log(x - 2) fails at x = 1 and x = 2; with ITDETAILS each failing
  // observation of the full passes is summarised, its weight shown when it
  // is not 1.
  const e2e::Result r = e2e::runJson(
      "model data=d.yx;\n parms a b;\n y = a + b*log(x-2);\n id x;\n fit y / itdetails;\n weight x;\nrun;\n", "",
      "--lib d=" + dir_.string());
  ASSERT_EQ(r.status, 0) << r.out;
  const auto all = allFacts(r.json, "ObsSummary");
  ASSERT_GE(all.size(), 2u) << r.json;
  const auto& first = all[0];
  const auto& second = all[1];
  EXPECT_EQ(first.at("Observation"), 1);
  EXPECT_EQ(first.at("Iteration"), 0);
  // The weight variable is x, so the first observation has weight 1, which is not shown, and the
  // second has weight 2, which is. The fact named X comes from the ID statement.
  EXPECT_EQ(first.count("Weight"), 0u);
  EXPECT_EQ(first.at("X"), 1);
  EXPECT_EQ(second.at("Observation"), 2);
  EXPECT_EQ(second.at("Weight"), 2);
  EXPECT_EQ(second.at("X"), 2);
  for (const auto& f : all) EXPECT_LE(f.at("Observation").get<int>(), 2);
  EXPECT_NE(r.out.find("Observation Summary"), std::string::npos);
  // Without the detail request the observations are not summarised.
  const e2e::Result quiet = e2e::runJson(
      "model data=d.yx;\n parms a b;\n y = a + b*log(x-2);\n fit y;\nrun;\n", "", "--lib d=" + dir_.string());
  EXPECT_TRUE(allFacts(quiet.json, "ObsSummary").empty());
}

TEST_F(Tables, ObservationsWithErrorsAreReportedUpToTheLimit) {
  // log(x - 4) fails at x = 1 to 4. Every pass reports the failing
  // observations until MAXERRORS= of them have been reported, the last one
  // with the note that no more are; without a limit worth reaching every
  // one is reported and that note never comes.
  std::ofstream(dir_ / "four.csv") << "x,y\n1,1\n2,3\n3,2\n4,5\n5,4\n6,6\n7,5\n8,7\n";
  // Counts the occurrences of a phrase in the log, resuming one character after the start of each
  // match.
  auto count = [](const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  const std::string further = "Further execution errors are not reported.";
  const std::string had = "The model program had 1 execution errors at this observation.";
  auto run = [&](const std::string& limit) {
    return e2e::runJson("model data=d.four" + limit + ";\n parms a b;\n y = a + b*log(x-4);\n fit y / itdetails;\nrun;\n",
                        "", "--lib d=" + dir_.string());
  };
  auto observations = [](const e2e::Result& r) {
    std::vector<int> v;
    for (const auto& f : allFacts(r.json, "ObsSummary")) v.push_back(f.at("Observation").get<int>());
    return v;
  };
  const e2e::Result limited = run(" maxerrors=1");
  ASSERT_EQ(limited.status, 0) << limited.out;
  const std::vector<int> seen = observations(limited);
  ASSERT_FALSE(seen.empty()) << limited.json;
  // With MAXERRORS=1 the reports of a pass go as far as observation 2, so that number marks the
  // end of reporting in each pass and 3 and 4 must not appear.
  for (int o : seen) EXPECT_LE(o, 2) << limited.out;
  EXPECT_NE(std::find(seen.begin(), seen.end(), 2), seen.end());
  // Each pass says once that it stops reporting, after its second one.
  const size_t passes = (size_t)std::count(seen.begin(), seen.end(), 2);
  // Observation numbers alone tell the passes apart. If the sequence were 1, 2, 1, 2 there would
  // be two passes, so the closing note would have to occur twice and the error message four times,
  // once per summarised observation.
  EXPECT_EQ(count(limited.out, further), passes) << limited.out;
  EXPECT_EQ(count(limited.out, had), seen.size()) << limited.out;

  const e2e::Result all = run("");
  ASSERT_EQ(all.status, 0) << all.out;
  const std::vector<int> every = observations(all);
  EXPECT_NE(std::find(every.begin(), every.end(), 4), every.end()) << all.json;
  for (int o : every) EXPECT_LE(o, 4);
  EXPECT_EQ(count(all.out, further), 0u) << all.out;
  EXPECT_EQ(count(all.out, had), every.size()) << all.out;
}

TEST(TablesMatrices, ResidualCovarianceAndCorrelationOfAMethod) {
  std::ifstream in(std::string(TVX_SOURCE_DIR) + "/examples/klein/fit3sls.tvx");
  std::stringstream s;
  s << in.rdbuf();
  std::string t = s.str();
  const std::string from = "/ ols 2sls 3sls;";
  // The kept example is rewritten to ask for 2SLS with both matrices. The text searched for must
  // match the example's FIT options exactly: if it is absent, find returns npos and replace
  // throws.
  t.replace(t.find(from), from.size(), "/ 2sls covs corrs;");
  const e2e::Result r = e2e::runJson(t);
  ASSERT_EQ(r.status, 0) << r.out;
  const auto doc = e2e::Json::parse(r.json);
  std::vector<std::vector<double>> cov, corr;
  for (const auto& o : doc["objects"]) {
    if (o["name"] == "CovResiduals") cov = o["values"].get<std::vector<std::vector<double>>>();
    if (o["name"] == "CorrResiduals") corr = o["values"].get<std::vector<std::vector<double>>>();
  }
  ASSERT_EQ(cov.size(), 3u) << r.json;
  ASSERT_EQ(corr.size(), 3u);
  // The diagonal is each equation's MSE of the residual summary.
  const e2e::Table rs = e2e::table(r.json, "ResidSummary", "2SLS");
  ASSERT_EQ(rs.rows.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_NEAR(cov[i][i], rs.rows[i].num.at("MS"), 1e-10 * cov[i][i]);
    EXPECT_NEAR(corr[i][i], 1, 1e-14);
    for (size_t j = 0; j < 3; ++j) {
      EXPECT_NEAR(cov[i][j], cov[j][i], 1e-14);
      // A correlation is the covariance over the square root of the product of the two variances,
      // which ties the two printed matrices together without a stored reference.
      EXPECT_NEAR(corr[i][j], cov[i][j] / std::sqrt(cov[i][i] * cov[j][j]), 1e-12);
    }
  }
}

using e2e::kleinWith;

TEST(TablesFirstStage, FirstStageRSquaresOfTheInstrumentalMethods) {
  std::map<std::string, double> ref;
  std::ifstream in(std::string(TVX_SOURCE_DIR) + "/test/e2e/data/fsrsq_reference.txt");
  std::string name;
  for (double v; in >> name >> v;) ref[name] = v;
  // A missing or unreadable fixture would leave the map empty, so the count is checked before the
  // comparisons: 12 coefficients, one per row of the estimates table.
  ASSERT_EQ(ref.size(), 12u);
  const e2e::Result r = e2e::runJson(kleinWith("ols 2sls 3sls fsrsq"));
  ASSERT_EQ(r.status, 0) << r.out;
  // The instruments are the same in every equation, so the weights of
  // 3SLS leave the first stage as it is.
  for (const char* method : {"2SLS", "3SLS"}) {
    SCOPED_TRACE(method);
    const e2e::Table pe = e2e::table(r.json, "ParameterEstimates", method);
    ASSERT_EQ(pe.rows.size(), 12u) << r.json;
    for (const e2e::TableRow& row : pe.rows)
      EXPECT_NEAR(row.num.at("FsRSq"), ref.at(row.text.at("Parameter")), 1e-9) << row.text.at("Parameter");
  }
  // OLS uses no instruments and so has no first stage. Its table must lack the column even though
  // FSRSQ was requested for the whole FIT, and the plain 2SLS run below shows that the option is
  // needed too.
  EXPECT_EQ(e2e::table(r.json, "ParameterEstimates", "OLS").rows.at(0).num.count("FsRSq"), 0u);
  EXPECT_NE(r.out.find("1st Stage R-Square"), std::string::npos);
  const e2e::Result plain = e2e::runJson(kleinWith("2sls"));
  EXPECT_EQ(e2e::table(plain.json, "ParameterEstimates", "2SLS").rows.at(0).num.count("FsRSq"), 0u);
}

// HCCME=1 is given in every case, yet the residual form must not be listed for GMM. The kernel
// fact appears only when a kernel is requested, whereas the bandwidth is always there and is 0
// without one.
TEST(TablesMinSummary, GmmShowsItsKernelAndNoHeteroscedasticityForm) {
  const struct {
    const char* methods;
    const char* kernel;  // empty: no kernel fact
    double bandwidth;
  } cases[] = {{"gmm kernel=(parzen,3,0) hccme=1", "PARZEN", 3},
               {"gmm kernel=(bart,2,0) hccme=1", "BARTLETT", 2},
               {"gmm hccme=1", "", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.methods);
    const e2e::Result r = e2e::runJson(kleinWith(c.methods));
    // 24 moments from 21 observations: the moment covariance has short
    // rank, which is a warning.
    ASSERT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(e2e::lines(r.out, "WARNING: The covariance of the 24 moment conditions").size(), 1u) << r.out;
    const auto m = e2e::facts(r.json, "MinSummary");
    ASSERT_FALSE(m.empty()) << r.out;
    EXPECT_EQ(m.count("HCCME residual form"), 0u);
    EXPECT_EQ(m.count("Kernel Used"), *c.kernel ? 1u : 0u);
    if (*c.kernel) {
      EXPECT_EQ(m.at("Kernel Used"), c.kernel);
    }
    EXPECT_EQ(m.at("Bandwidth"), c.bandwidth);
  }
}

// The blocks of the result tables in a listing: each title with its header
// and rows.
std::vector<std::string> tableBlocks(const std::string& listing) {
  std::vector<std::string> out;
  std::istringstream in(listing);
  // The counter is also the state: -1 means outside a table, and 0 or 1 is the number of blank
  // lines seen since the title.
  int blanks = -1;
  for (std::string l; std::getline(in, l);) {
    const auto w = words(l);
    // A blank line has no first non-blank character, and the npos that results would make substr
    // throw. Taking the minimum with the length gives an empty string instead.
    const std::string t = l.substr(std::min(l.find_first_not_of(' '), l.size()));
    const bool title = t.rfind("Nonlinear ", 0) == 0 &&
                       (t.find("Summary of Residual Errors") != std::string::npos ||
                        t.find("Parameter Estimates") != std::string::npos ||
                        t.find("Summary Statistics") != std::string::npos);
    if (title) blanks = 0;
    if (blanks < 0) continue;
    out.push_back(l);
    // A block ends at its second blank line, the first being taken as the gap within the table.
    // The closing blank is already stored at this point, so the kept listing must contain it as
    // well.
    if (w.empty() && ++blanks == 2) blanks = -1;
  }
  return out;
}

TEST(TablesListing, KleinThreeMethodsMatchTheKeptListing) {
  const std::string lst = (fs::temp_directory_path() / ("tvx_klein_" + std::to_string(::getpid()) + ".lst")).string();
  const e2e::Result r =
      e2e::run("", std::string(TVX_SOURCE_DIR) + "/examples/klein/fit3sls.tvx", "--listing " + lst);
  ASSERT_EQ(r.status, 0) << r.out;
  std::ifstream in(lst);
  std::stringstream s;
  s << in.rdbuf();
  fs::remove(lst);
  const std::vector<std::string> got = tableBlocks(s.str());
  std::ifstream want(std::string(TVX_SOURCE_DIR) + "/test/e2e/data/klein_tables_listing.txt");
  std::vector<std::string> expected;
  for (std::string l; std::getline(want, l);) expected.push_back(l);
  ASSERT_FALSE(expected.empty());
  // The sizes must agree before the loop, which indexes both vectors by the same position.
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], expected[i]) << "line " << i + 1;
  for (const std::string& l : got) EXPECT_LE(l.size(), 132u) << l;
}

}  // namespace
