// The profile-likelihood search on profile functions given in closed form:
// the parameter vector is the profiled parameter alone and f(c) is known,
// so every limit can be checked against the root of f, and the retreat,
// walk and runaway rules against the points they visit.
#include "tarvelix/estimate/inference/profile.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <vector>

#include "host/missing.h"

namespace {

// A fake fit: f and its slope in closed form, NaN where the fit fails.
struct Fake {
  std::function<double(double)> f, df;
  double estimate;
  double x = 0, slope = 0;
  std::vector<double> visited{};
  ProfileOps ops() {
    ProfileOps o;
    o.eval = [this](double c) {
      visited.push_back(c);
      const double v = f(c);
      if (std::isnan(v)) return kMissing;
      x = c;
      slope = df(c);
      return v;
    };
    o.slope = [this] { return slope; };
    o.current = [this] { return x; };
    o.save = [this] { return std::vector<double>{x}; };
    o.load = [this](const std::vector<double>& v) { x = v[0]; };
    o.reset = [this] { x = estimate; };
    return o;
  }
};

bool isLetter(double v, char letter) { return std::bit_cast<uint64_t>(v) == missingLetterBits(letter); }

TEST(ProfileSearch, FindsTheRootsOfAnAsymmetricProfile) {
  // Around the estimate 1 the profile reaches the target at 1 + 0.7 and at
  // 1 - 1.5, while the Wald points are 1 -/+ 0.8: the upper trial point
  // lies outside (a retreat, then a walk out), the lower one inside (a walk
  // out).
  auto width = [](double r) { return r > 0 ? 0.7 : 1.5; };
  Fake k{[&](double c) { const double r = (c - 1) / width(c - 1); return 1 - r * r; },
         [&](double c) { const double w = width(c - 1); return -2 * (c - 1) / (w * w); }, 1.0};
  ProfileOps ops = k.ops();
  double lo = 0, hi = 0;
  modprofl_search(ops, {"P", 1.0, 0.4, 0.2, 1.8}, {1e-13, 1e-15, 50}, &lo, &hi);
  EXPECT_NEAR(hi, 1.7, 1e-12);
  EXPECT_NEAR(lo, -0.5, 1e-12);
  // The retreat's second point is d/8 inside the estimate's side.
  ASSERT_GE(k.visited.size(), 2u);
  EXPECT_DOUBLE_EQ(k.visited[0], 1.8);
  EXPECT_DOUBLE_EQ(k.visited[1], 1.1);
}

TEST(ProfileSearch, TrialPointOnTheTargetIsTheLimitExactly) {
  // A profile whose roots are the Wald points up to rounding.
  Fake k{[](double c) { return 1 - (c - 2) * (c - 2) - 1e-15; }, [](double c) { return -2 * (c - 2); }, 2.0};
  ProfileOps ops = k.ops();
  double lo = 0, hi = 0;
  modprofl_search(ops, {"P", 2.0, 0.5, 1.0, 3.0}, {1e-9, 1e-9, 20}, &lo, &hi);
  EXPECT_EQ(lo, 1.0);
  EXPECT_EQ(hi, 3.0);
}

TEST(ProfileSearch, RetreatRunawayAndFailure) {
  struct Case {
    const char* what;
    std::function<double(double)> f, df;
    double lowerWant, upperWant;  // NaN: missing; otherwise the special value's letter code
    char lowerLetter, upperLetter;
  } cases[] = {
      // Always outside: the retreat ends at d/729 without a limit.
      {"outside", [](double) { return -1.0; }, [](double) { return 0.0; }, NAN, NAN, 0, 0},
      // Always inside and flat: ten steps of the walk do not leave the region.
      {"flat", [](double) { return 1.0; }, [](double) { return 0.0; }, NAN, NAN, 0, 0},
      // Inside and falling ever more slowly: the walk runs past a million
      // standard errors.
      {"runaway", [](double c) { return 1 / (1 + 1e-9 * std::fabs(c)); }, [](double) { return 0.0; }, NAN, NAN, 'M',
       'I'},
      // The fit fails everywhere but at the estimate.
      {"failing", [](double c) { return c == 0 ? 1.0 : NAN; }, [](double) { return 0.0; }, NAN, NAN, 0, 0},
  };
  for (const Case& c : cases) {
    Fake k{c.f, c.df, 0.0};
    ProfileOps ops = k.ops();
    double lo = 0, hi = 0;
    // A large growth of the step reaches the runaway guard in ten steps.
    modprofl_search(ops, {"P", 0.0, 1e-3, -1e-3, 1e-3}, {1e-12, 1e-12, 20}, &lo, &hi);
    if (c.lowerLetter) {
      EXPECT_TRUE(isLetter(lo, c.lowerLetter)) << c.what;
    }
    else EXPECT_TRUE(ismissing(lo) && std::bit_cast<uint64_t>(lo) == kMissingBits) << c.what << " " << lo;
    if (c.upperLetter) {
      EXPECT_TRUE(isLetter(hi, c.upperLetter)) << c.what;
    }
    else EXPECT_TRUE(ismissing(hi) && std::bit_cast<uint64_t>(hi) == kMissingBits) << c.what << " " << hi;
  }
  // The retreat tries d, d/8, d/27, ... d/729 on each side and no more.
  Fake k{[](double) { return -1.0; }, [](double) { return 0.0; }, 0.0};
  ProfileOps ops = k.ops();
  double lo = 0, hi = 0;
  modprofl_search(ops, {"P", 0.0, 1.0, -1.0, 1.0}, {1e-12, 1e-12, 20}, &lo, &hi);
  ASSERT_EQ(k.visited.size(), 18u);
  for (int i = 1; i <= 9; ++i) {
    EXPECT_DOUBLE_EQ(k.visited[(size_t)i - 1], 1.0 / (i * i * i));
    EXPECT_DOUBLE_EQ(k.visited[(size_t)i + 8], -1.0 / (i * i * i));
  }
}

TEST(ProfileSearch, AlphaAndTarget) {
  bool clamped = true;
  EXPECT_EQ(modprofl_alpha(-1, &clamped), 0.05);
  EXPECT_FALSE(clamped);
  EXPECT_EQ(modprofl_alpha(0.1, &clamped), 0.1);
  EXPECT_FALSE(clamped);
  EXPECT_EQ(modprofl_alpha(0.9995, &clamped), 0.999);
  EXPECT_TRUE(clamped);
  EXPECT_EQ(modprofl_alpha(0.00001, &clamped), 0.0001);
  EXPECT_TRUE(clamped);
  // q = 3.841458820694124 (chi-square 0.95 quantile, 1 df).
  const double q = 3.841458820694124;
  EXPECT_NEAR(modprofl_target(10, 0.05, true, 12, 2), 10 * (1 + q / 10), 1e-12);
  EXPECT_NEAR(modprofl_target(10, 0.05, false, 12, 2), 10 + q / 2, 1e-12);
  // No error degrees of freedom: the unscaled rule.
  EXPECT_NEAR(modprofl_target(10, 0.05, true, 2, 2), 10 + q / 2, 1e-12);
}

}  // namespace
