// Copulas of SOLVE's Monte Carlo errors, through the command: one
// observation of a model whose solution is its errors (y = e), many
// replicates with a fixed seed, and the dependence and margins of the
// drawn errors against the copulas' theoretical values. The checks use
// fixed seeds, so they are deterministic; the tolerances are those of a
// sample of that size (about three standard errors or less). The
// theoretical values come from test/e2e/data/copula_theory.py.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "test/e2e/csv_support.h"
#include "test/e2e/run_support.h"

namespace {

const char* kOne = "obs,x\n1,0\n";
const char* kCorr = "_NAME_,y1,y2\ny1,1,0.6\ny2,0.6,1\n";
// The same correlation with a _TYPE_ column, and with skew values for both
// errors.
const char* kTyped = "_NAME_,_TYPE_,y1,y2\ny1,COV,1,0.6\ny2,COV,0.6,1\n";
const char* kSkew = "_NAME_,_TYPE_,y1,y2\ny1,COV,1,0.6\ny2,COV,0.6,1\n,ASYM,1.5,1.5\n";

struct Draws {
  e2e::Result r;
  std::vector<double> y1, y2, y3;
};

// SOLVE of y_i = 0 (so y_i is the drawn error) with `options`; the
// replicates' solutions from OUT= (replicate 0, the base solution, left
// out).
Draws solve(const std::string& options, int equations = 2, const std::string& statements = "") {
  const std::string lib = e2e::tempLib({{"one", kOne}, {"scorr", kCorr}, {"sskew", kSkew}, {"stype", kTyped}});
  const std::string outLib = e2e::tempLib({});
  std::string names, eqs;
  for (int i = 1; i <= equations; ++i) {
    names += " y" + std::to_string(i);
    eqs += "   y" + std::to_string(i) + " = 0;\n";
  }
  const std::string program = "model data=d.one;\n   endogenous" + names + ";\n" + eqs + statements + "   solve" + names + " / " +
                              options + " out=o.sim;\nrun;\n";
  Draws d;
  d.r = e2e::run(program, "", "--lib d=" + lib + " --lib o=" + outLib);
  const e2e::Csv c = e2e::readCsv(outLib + "/SIM.csv");
  for (size_t r = 0; r < c.rows.size(); ++r) {
    if (c.num(r, "_REP_") < 1) continue;
    d.y1.push_back(c.num(r, "Y1"));
    d.y2.push_back(c.num(r, "Y2"));
    if (equations > 2) d.y3.push_back(c.num(r, "Y3"));
  }
  return d;
}

// The concordance coefficient tau-b (concordant minus discordant pairs
// over the pairs, ties counted apart), by pairs.
double concordanceTau(const std::vector<double>& x, const std::vector<double>& y) {
  double conc = 0, disc = 0, tx = 0, ty = 0;
  const size_t n = x.size();
  for (size_t i = 0; i < n; ++i)
    for (size_t j = i + 1; j < n; ++j) {
      const double a = x[i] - x[j], b = y[i] - y[j];
      if (a == 0 && b == 0) continue;
      if (a == 0) ++tx;
      else if (b == 0) ++ty;
      else if ((a > 0) == (b > 0)) ++conc;
      else ++disc;
    }
  return (conc - disc) / std::sqrt((conc + disc + tx) * (conc + disc + ty));
}

double productMoment(const std::vector<double>& x, const std::vector<double>& y) {
  const double n = (double)x.size();
  const double mx = std::accumulate(x.begin(), x.end(), 0.0) / n, my = std::accumulate(y.begin(), y.end(), 0.0) / n;
  double sxy = 0, sxx = 0, syy = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    sxy += (x[i] - mx) * (y[i] - my);
    sxx += (x[i] - mx) * (x[i] - mx);
    syy += (y[i] - my) * (y[i] - my);
  }
  return sxy / std::sqrt(sxx * syy);
}

std::vector<double> ranks(const std::vector<double>& x) {
  std::vector<size_t> o(x.size());
  std::iota(o.begin(), o.end(), 0);
  std::sort(o.begin(), o.end(), [&](size_t a, size_t b) { return x[a] < x[b]; });
  std::vector<double> r(x.size());
  for (size_t i = 0; i < o.size();) {
    size_t j = i;
    while (j + 1 < o.size() && x[o[j + 1]] == x[o[i]]) ++j;
    for (size_t k = i; k <= j; ++k) r[o[k]] = 0.5 * (double)(i + j) + 1;
    i = j + 1;
  }
  return r;
}

double rankCorrelation(const std::vector<double>& x, const std::vector<double>& y) { return productMoment(ranks(x), ranks(y)); }

double mean(const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.0) / (double)v.size(); }

double sd(const std::vector<double>& v) {
  const double m = mean(v);
  double ss = 0;
  for (double x : v) ss += (x - m) * (x - m);
  return std::sqrt(ss / (double)(v.size() - 1));
}

// The p-value of the one-sample test of the largest distance between the
// sample's distribution function and the standard normal's (the asymptotic
// law with the small-sample correction of the statistic).
double largestDistanceP(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const double n = (double)v.size();
  double D = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    const double F = 0.5 * std::erfc(-v[i] / std::sqrt(2.0));
    D = std::max({D, (double)(i + 1) / n - F, F - (double)i / n});
  }
  const double lambda = (std::sqrt(n) + 0.12 + 0.11 / std::sqrt(n)) * D;
  double p = 0;
  for (int k = 1; k <= 100; ++k) p += 2.0 * ((k % 2) ? 1.0 : -1.0) * std::exp(-2.0 * k * k * lambda * lambda);
  return std::min(1.0, std::max(0.0, p));
}

void expectStandardNormal(const std::vector<double>& v, const std::string& what) {
  ASSERT_FALSE(v.empty()) << what;
  for (double x : v) ASSERT_TRUE(std::isfinite(x)) << what;
  EXPECT_NEAR(mean(v), 0.0, 0.1) << what;
  EXPECT_NEAR(sd(v), 1.0, 0.05) << what;
  EXPECT_GT(largestDistanceP(v), 0.001) << what;
}

TEST(CopulaReplicates, ConcordanceAndMarginsOfEachCopula) {
  struct Case {
    const char* copula;
    const char* sdata;
    double tau;
  };
  // Theory: Clayton 2 -> theta / (theta + 2); Gumbel 2 -> 1 - 1 / theta;
  // Frank 5.736 -> 1 - 4 / theta (1 - D1(theta)); t and the normal
  // mixture with correlation 0.6 -> 2 asin(0.6) / pi (every scale mixture
  // of normals).
  const Case cases[] = {
      {"clayton(2)", "", 0.5},
      {"gumbel(2)", "", 0.5},
      {"frank(5.736)", "", 0.4999844439},
      {"t(5)", "sdata=d.scorr", 0.4096655294},
      {"normalmix(2 0.7 0.3 1 6)", "sdata=d.scorr", 0.4096655294},
  };
  for (const Case& c : cases) {
    const Draws d = solve(std::string("random=2000 seed=7 copula=(") + c.copula + ") " + c.sdata);
    ASSERT_EQ(d.r.status, 0) << c.copula << "\n" << d.r.out;
    ASSERT_EQ(d.y1.size(), 2000u) << c.copula << "\n" << d.r.out;
    EXPECT_NEAR(concordanceTau(d.y1, d.y2), c.tau, 0.03) << c.copula;
    expectStandardNormal(d.y1, std::string(c.copula) + " y1");
    expectStandardNormal(d.y2, std::string(c.copula) + " y2");
  }
}

TEST(CopulaReplicates, GumbelUpperTailDependence) {
  // lambda_U = 2 - 2^(1/2) for theta 2: the share of replicates with both
  // errors above their 99% quantiles is near lambda_U / 100.
  const Draws d = solve("random=20000 seed=7 copula=(gumbel(2))");
  ASSERT_EQ(d.r.status, 0) << d.r.out;
  ASSERT_EQ(d.y1.size(), 20000u);
  auto q99 = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[(size_t)(0.99 * (double)v.size())];
  };
  const double a = q99(d.y1), b = q99(d.y2);
  double both = 0;
  for (size_t i = 0; i < d.y1.size(); ++i) both += d.y1[i] > a && d.y2[i] > b;
  const double share = both / 20000.0, p = 0.586 / 100.0;
  EXPECT_NEAR(share, p, 3.0 * std::sqrt(p * (1 - p) / 20000.0));
  // Clayton has no upper-tail dependence: far fewer joint exceedances.
  const Draws c = solve("random=20000 seed=7 copula=(clayton(2))");
  ASSERT_EQ(c.r.status, 0) << c.r.out;
  const double ca = q99(c.y1), cb = q99(c.y2);
  double cboth = 0;
  for (size_t i = 0; i < c.y1.size(); ++i) cboth += c.y1[i] > ca && c.y2[i] > cb;
  EXPECT_LT(cboth, 0.5 * both);
}

TEST(CopulaReplicates, NormalPathUnchangedWithoutACopula) {
  for (const char* copula : {"", "copula=(normal)"}) {
    const Draws d = solve(std::string("random=2000 seed=7 sdata=d.scorr ") + copula);
    ASSERT_EQ(d.r.status, 0) << d.r.out;
    ASSERT_EQ(d.y1.size(), 2000u);
    EXPECT_NEAR(d.y1[0], 0.394636134356362, 1e-14) << copula;
    EXPECT_NEAR(d.y2[0], 0.452204923266111, 1e-14) << copula;
    EXPECT_NEAR(concordanceTau(d.y1, d.y2), 0.4103111556, 1e-9) << copula;
    EXPECT_NEAR(rankCorrelation(d.y1, d.y2), 0.5813286508, 1e-9) << copula;
    EXPECT_NEAR(productMoment(d.y1, d.y2), 0.5969574199, 1e-9) << copula;
  }
}

TEST(CopulaReplicates, FrankNegativeParameterOnlyInTwoDimensions) {
  const Draws two = solve("random=2000 seed=7 copula=(frank(-1))");
  ASSERT_EQ(two.r.status, 0) << two.r.out;
  ASSERT_EQ(two.y1.size(), 2000u);
  EXPECT_NEAR(concordanceTau(two.y1, two.y2), -0.1100185364, 0.03);
  expectStandardNormal(two.y2, "frank(-1) y2");
  const Draws three = solve("random=500 seed=7 copula=(frank(-1))", 3);
  EXPECT_NE(three.r.status, 0) << three.r.out;
  EXPECT_NE(three.r.out.find("The parameter value -1 of the Frank copula is out of range"), std::string::npos)
      << three.r.out;
  EXPECT_TRUE(three.y1.empty());
  // The copula's dimension is the number of drawn errors, not of solve
  // variables: with SDATA= giving two of the three equations' errors, the
  // negative parameter is fine.
  const std::string lib = e2e::tempLib({{"one", kOne}, {"scorr", kCorr}});
  const e2e::Result partial = e2e::run(
      "model data=d.one;\n endogenous y1 y2 y3;\n y1 = 0;\n y2 = 0;\n y3 = 0;\n"
      " solve y1 y2 y3 / random=20 seed=7 sdata=d.scorr copula=(frank(-1));\nrun;\n",
      "", "--lib d=" + lib);
  EXPECT_EQ(partial.out.find("out of range"), std::string::npos) << partial.out;
  EXPECT_EQ(partial.out.find("ERROR"), std::string::npos) << partial.out;
  // A positive parameter is fine in three dimensions, each pair dependent.
  const Draws ok = solve("random=1000 seed=7 copula=(frank(5.736))", 3);
  ASSERT_EQ(ok.r.status, 0) << ok.r.out;
  ASSERT_EQ(ok.y3.size(), 1000u);
  EXPECT_NEAR(concordanceTau(ok.y1, ok.y3), 0.5, 0.045);
  EXPECT_NEAR(concordanceTau(ok.y2, ok.y3), 0.5, 0.045);
  expectStandardNormal(ok.y3, "frank y3");
}

TEST(CopulaReplicates, WishartDrawsLeaveArchimedeanCopulasAlone) {
  // WISHART= varies a covariance the Archimedean copulas do not use: said,
  // and the draws are those without it.
  const Draws w = solve("random=200 seed=7 wishart=10 copula=(clayton(2))");
  EXPECT_EQ(w.r.status, 1) << w.r.out;
  EXPECT_NE(w.r.out.find("WISHART= varies the error covariance"), std::string::npos) << w.r.out;
  const Draws plain = solve("random=200 seed=7 copula=(clayton(2))");
  ASSERT_EQ(w.y1.size(), 200u);
  EXPECT_EQ(w.y1, plain.y1);
  EXPECT_EQ(w.y2, plain.y2);
  // With the t copula the Wishart factor does vary the draws.
  const Draws tw = solve("random=200 seed=7 wishart=10 sdata=d.scorr copula=(t(5))");
  const Draws tp = solve("random=200 seed=7 sdata=d.scorr copula=(t(5))");
  ASSERT_EQ(tw.r.status, 0) << tw.r.out;
  EXPECT_NE(tw.y1, tp.y1);
}

TEST(CopulaReplicates, SameSeedSameDraws) {
  for (const char* copula : {"gumbel(1.5)", "t(3)", "clayton(0.5)"}) {
    const std::string o = std::string("random=50 seed=11 copula=(") + copula + ")";
    const Draws a = solve(o), b = solve(o);
    ASSERT_EQ(a.r.status, 0) << a.r.out;
    EXPECT_EQ(a.y1, b.y1) << copula;
    EXPECT_EQ(a.y2, b.y2) << copula;
    const Draws c = solve(std::string("random=50 seed=12 copula=(") + copula + ")");
    EXPECT_NE(a.y1, c.y1) << copula;
  }
}

TEST(CopulaReplicates, SkewValuesMakeTheUpperTailsJoin) {
  // With ASYM and positive skew values the t and mixture copulas shift
  // both errors up together when the common scale is large: joint
  // exceedances of the upper 5% outnumber those of the lower 5%, while
  // each margin stays standard normal. Without ASYM the two tails match.
  auto tails = [](const Draws& d) {
    auto q = [](std::vector<double> v, double p) {
      std::sort(v.begin(), v.end());
      return v[(size_t)(p * (double)v.size())];
    };
    const double hi1 = q(d.y1, 0.95), hi2 = q(d.y2, 0.95), lo1 = q(d.y1, 0.05), lo2 = q(d.y2, 0.05);
    int up = 0, down = 0;
    for (size_t i = 0; i < d.y1.size(); ++i) {
      up += d.y1[i] > hi1 && d.y2[i] > hi2;
      down += d.y1[i] < lo1 && d.y2[i] < lo2;
    }
    return std::pair<int, int>(up, down);
  };
  for (const char* copula : {"t(3)", "normalmix(2 0.8 0.2 1 9)"}) {
    const Draws skewed = solve(std::string("random=4000 seed=7 sdata=d.sskew copula=(") + copula + " asym)");
    ASSERT_EQ(skewed.r.status, 0) << copula << "\n" << skewed.r.out;
    ASSERT_EQ(skewed.y1.size(), 4000u);
    expectStandardNormal(skewed.y1, std::string(copula) + " asym y1");
    expectStandardNormal(skewed.y2, std::string(copula) + " asym y2");
    const auto [up, down] = tails(skewed);
    EXPECT_GT(up, down + 25) << copula;
    const Draws plain = solve(std::string("random=4000 seed=7 sdata=d.sskew copula=(") + copula + ")");
    ASSERT_EQ(plain.r.status, 0) << plain.r.out;
    EXPECT_NE(plain.y1, skewed.y1);
    // A third equation with a law SDATA= does not name widens the
    // copula's factor by a term of its own: the skew values of the named
    // errors stay (they were once dropped, under a warning that SDATA= had
    // no ASYM row), and the added term has none.
    const Draws wider = solve(std::string("random=4000 seed=7 sdata=d.sskew copula=(") + copula + " asym)", 3,
                              "   errormodel y3 ~ normal(1);\n");
    // (the SDATA= data set's coverage is a warning of its own)
    ASSERT_EQ(wider.r.status, 1) << copula << "\n" << wider.r.out;
    EXPECT_EQ(e2e::countOf(wider.r.out, "WARNING"), 1) << wider.r.out;
    EXPECT_EQ(e2e::countOf(wider.r.out, "WARNING: Only 2 of the 3 equations are in the SDATA= data set D.SSKEW."), 1)
        << wider.r.out;
    EXPECT_EQ(wider.r.out.find("ASYM"), std::string::npos) << wider.r.out;
    ASSERT_EQ(wider.y1.size(), 4000u);
    const auto [wideUp, wideDown] = tails(wider);
    EXPECT_GT(wideUp, wideDown + 25) << copula;
    expectStandardNormal(wider.y3, std::string(copula) + " asym y3");
  }
  // ASYM without a row of skew values: a warning, and the errors carry
  // none (the same draws as without ASYM).
  const Draws none = solve("random=50 seed=7 sdata=d.stype copula=(t(5) asym)");
  EXPECT_EQ(none.r.status, 1) << none.r.out;
  EXPECT_NE(none.r.out.find("WARNING: ASYM is given, but the SDATA= data set has no row with _TYPE_ ASYM"),
            std::string::npos)
      << none.r.out;
  const Draws same = solve("random=50 seed=7 sdata=d.stype copula=(t(5))");
  ASSERT_EQ(same.y1.size(), 50u) << same.r.out;
  EXPECT_EQ(none.y1, same.y1);
  // Skew values need the _TYPE_ column that marks their row.
  const Draws untyped = solve("random=50 seed=7 sdata=d.scorr copula=(t(5) asym)");
  EXPECT_EQ(untyped.r.status, 2) << untyped.r.out;
  EXPECT_NE(untyped.r.out.find("has no variable _TYPE_"), std::string::npos) << untyped.r.out;
  // ASYM means nothing to the Archimedean copulas: said.
  const Draws archimedean = solve("random=50 seed=7 sdata=d.sskew copula=(clayton(2) asym)");
  EXPECT_EQ(archimedean.r.status, 1) << archimedean.r.out;
  EXPECT_NE(archimedean.r.out.find("the Clayton copula ignores it"), std::string::npos) << archimedean.r.out;
}

}  // namespace
