// The distribution functions of the program library: every call ends
// promptly whatever its arguments, invalid parameters are told apart from
// parameters beyond the functions' range, and the discrete quantile is the
// smallest support point whose CDF reaches u. (The values themselves are
// checked against SciPy through the command, test/e2e/distfuncs_test.cpp.)
#include "minihost/program/dists.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <vector>

namespace {

using namespace minihost::program::dists;

double call(int d, int form, std::vector<double> a, Fail* fail = nullptr) {
  Fail f = Fail::None;
  const double r = eval(d, form, a.data(), (int)a.size(), f);
  if (fail) *fail = f;
  return r;
}

// Every law, every form, over a grid of extreme and ordinary arguments:
// the slowest call stays within milliseconds.
TEST(DistFunctions, EveryCallEndsPromptly) {
  const std::vector<double> parms = {-1, 0, 1e-308, 1e-10, 0.3, 1, 2.5, 1e10, 1e12, 1e13, 1e308};
  const std::vector<double> xs = {-1e308, -1, 0, 0.2, 0.5, 1, 2.5, 1e10, 1e308};
  double worst = 0;
  int calls = 0;
  for (int d = 0; d < dCount; ++d) {
    int lo = 0, hi = 0;
    arity(d, lo, hi);
    hi = std::min(hi, 3);
    for (int n = lo; n <= hi; ++n) {
      std::vector<size_t> idx((size_t)n, 0);
      for (;;) {
        for (int form = fCdf; form <= fQuantile; ++form)
          for (double x : xs) {
            std::vector<double> a = {x};
            for (size_t i : idx) a.push_back(parms[i]);
            const auto t0 = std::chrono::steady_clock::now();
            call(d, form, a);
            const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
            worst = std::max(worst, ms);
            ++calls;
            EXPECT_LT(ms, 250) << kNames[d] << " form " << form << " x " << x;
          }
        size_t i = 0;
        for (; i < idx.size(); ++i) {
          if (++idx[i] < parms.size()) break;
          idx[i] = 0;
        }
        if (i == idx.size()) break;
      }
    }
  }
  EXPECT_GT(calls, 100000);
  RecordProperty("slowest_call_ms", std::to_string(worst));
}

TEST(DistFunctions, InvalidParametersAndParametersBeyondRange) {
  struct Case {
    int dist;
    std::vector<double> args;  // x, then the parameters
    Fail fail;
  } cases[] = {
      {dNormal, {0, 0, 0}, Fail::Parameters},          {dT, {0, 0}, Fail::Parameters},
      {dT, {0, 1e308}, Fail::None},                    {dF, {1, 1e308, 1e308}, Fail::Range},
      {dPoisson, {0.5, 2e10}, Fail::Range},            {dGamma, {1, 2e10}, Fail::Range},
      {dBeta, {0.5, 1e308, 1e308}, Fail::Range},       {dPoisson, {0.5, 1e308}, Fail::Range},
      {dPoisson, {0.5, -1}, Fail::Parameters},         {dBinomial, {1, 0.3, 2.5}, Fail::Parameters},
      {dBinomial, {1, 1.3, 10}, Fail::Parameters},     {dUniform, {0, 1, -1}, Fail::Parameters},
      {dGeometric, {1, 0}, Fail::Parameters},          {dHypergeometric, {1, 10, 11, 2}, Fail::Parameters},
      {dHypergeometric, {1, 1e10, 5, 2}, Fail::Range}, {dNegbinomial, {1, 0.5, 0}, Fail::Parameters},
      {dNegbinomial, {1, 1e-10, 1e6}, Fail::Range},    {dPareto, {2, 0, 1}, Fail::Parameters},
      {dIgauss, {2, 1, -1}, Fail::Parameters},         {dLoglog, {2, -1, 1}, Fail::Parameters},
      {dLaplace, {2, 0, 0}, Fail::Parameters},         {dBernoulli, {0, -0.1}, Fail::Parameters},
      {dDiscrete, {0, 1, 0.5, 2, 0.4}, Fail::Parameters},       // probabilities short of 1
      {dDiscrete, {0, 1, 0.5, 1, 0.5}, Fail::Parameters},       // a value twice
      {dDiscrete, {0, 1, 0.5, 2}, Fail::Parameters},            // a value without probability
      {dDiscrete, {0, 1, 1.5, 2, -0.5}, Fail::Parameters},      // a negative probability
      {dDiscrete, {0, 1, 0.5, 2, 0.5}, Fail::None},
  };
  for (const Case& c : cases) {
    Fail f = Fail::None;
    call(c.dist, fCdf, c.args, &f);
    EXPECT_EQ((int)f, (int)c.fail) << kNames[c.dist] << " " << c.args[1];
  }
  // A probability outside [0, 1] is the argument's fault, not the law's.
  Fail f = Fail::None;
  call(dPoisson, fQuantile, {1.5, 2.5}, &f);
  EXPECT_EQ(f, Fail::Domain);
}

TEST(DistFunctions, DiscreteQuantileRoundsUpToTheAtom) {
  // Poisson(2.5): CDF(0) = 0.0821, CDF(1) = 0.2873.
  EXPECT_EQ(call(dPoisson, fQuantile, {0.2, 2.5}), 1);
  EXPECT_EQ(call(dPoisson, fQuantile, {0.05, 2.5}), 0);
  EXPECT_EQ(call(dPoisson, fQuantile, {0, 2.5}), 0);
  // Binomial(2, 0.5): CDF(0) = 0.25, CDF(1) = 0.75, both exact.
  EXPECT_EQ(call(dBinomial, fQuantile, {0.25, 0.5, 2}), 0);
  EXPECT_EQ(call(dBinomial, fQuantile, {0.2500001, 0.5, 2}), 1);
  EXPECT_EQ(call(dBinomial, fQuantile, {1, 0.5, 2}), 2);
  // A law without a largest value has no quantile at 1.
  Fail f = Fail::None;
  call(dPoisson, fQuantile, {1, 2.5}, &f);
  EXPECT_EQ(f, Fail::Domain);
  // Large means: the quantile still lands on the atom (the CDF below it
  // stays under u, at it reaches u).
  for (double mean : {1e3, 1e6, 1e10}) {
    const double k = call(dPoisson, fQuantile, {0.3, mean});
    EXPECT_GE(call(dPoisson, fCdf, {k, mean}), 0.3) << mean;
    EXPECT_LT(call(dPoisson, fCdf, {k - 1, mean}), 0.3) << mean;
  }
}

}  // namespace
