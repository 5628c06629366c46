// The FIT's options on their way to the set-up and the optimiser: a limit
// that was not given takes its default once, and a written limit, zero
// included, reaches the optimiser as the limit it is.
#include <gtest/gtest.h>

#include <cmath>

#include "tarvelix/estimate/setup/optimiser.h"
#include "tarvelix/frame/optdefaults.h"
#include "tarvelix/frame/options.h"
#include "tarvelix/optim/optstate.h"
#include "test/support/fakehost.h"

namespace {

// StmtOptions and PrintSettings as a fresh run leaves them before any option.
struct Fresh {
  StmtOptions o{};
  PrintSettings p{};
  Fresh() {
    o.maxIter = (int16_t)optionDefault(tvg::kOptMaxIter).notGiven;
    o.kernelC = optionDefault(tvg::kOptKernelC).notGiven;
  }
};

TEST(FitOptions, DefaultsReplaceOnlyWhatWasNotGiven) {
  struct Case {
    const char* what;
    int16_t maxIter, maxSubIter;
    double converge, singular;
    int32_t maxErrors;
    int16_t wantMaxIter, wantMaxSubIter;
    double wantConverge, wantSingular;
    int32_t wantMaxErrors;
  };
  const Case cases[] = {
      {"nothing given", -1, 0, 0, 0, 0, 100, 30, 0.001, 1e-12, 50},
      {"MAXITER=0 stays zero", 0, 0, 0, 0, 0, 0, 30, 0.001, 1e-12, 50},
      {"every value written", 7, 4, 1e-6, 1e-9, 3, 7, 4, 1e-6, 1e-9, 3},
      {"the largest limit", 32000, 32000, 1, 1, 1, 32000, 32000, 1, 1, 1},
  };
  for (const Case& c : cases) {
    Fresh f;
    f.o.maxIter = c.maxIter;
    f.o.maxSubIter = c.maxSubIter;
    f.o.converge = c.converge;
    f.p.singular = c.singular;
    f.p.maxErrors = c.maxErrors;
    fitopt_defaults(&f.o, &f.p);
    EXPECT_EQ(f.o.maxIter, c.wantMaxIter) << c.what;
    EXPECT_EQ(f.o.maxSubIter, c.wantMaxSubIter) << c.what;
    EXPECT_EQ(f.o.converge, c.wantConverge) << c.what;
    EXPECT_EQ(f.p.singular, c.wantSingular) << c.what;
    EXPECT_EQ(f.p.maxErrors, c.wantMaxErrors) << c.what;
    // Options the FIT set-up leaves to their consumers keep "not given".
    EXPECT_EQ(f.o.kernelC, -1.0) << c.what;
  }
}

TEST(FitOptions, AnUnreadableCriterionIsKept) {
  Fresh f;
  f.o.converge = std::nan("");
  fitopt_defaults(&f.o, &f.p);
  EXPECT_TRUE(std::isnan(f.o.converge));
}

// The limit the optimiser works with: its own set-up reads 0 as its default
// of 100, so the FIT's limits are written after it.
TEST(FitOptions, TheOptimiserRunsTheLimitTheFitAskedFor) {
  struct Case {
    int16_t fitMaxIter;   // as the decoder leaves it
    bool defaulted;       // the FIT set-up's defaults ran first
    int32_t limit;
  };
  const Case cases[] = {{-1, true, 100}, {-1, false, 100}, {0, true, 0}, {1, true, 1}, {250, false, 250}};
  for (const Case& c : cases) {
    FakeHost host;
    Fresh f;
    f.o.maxIter = c.fitMaxIter;
    f.o.method = 'M';
    f.o.converge = 1e-7;
    if (c.defaulted) fitopt_defaults(&f.o, &f.p);
    OptState s{};
    s.pool = host.newPool();
    s.nParm = 2;
    ASSERT_EQ(modoptim_allocconstr(0, 0, &s), 0);
    ASSERT_EQ(modoptim_setup(&s), 0);
    fitopt_optstate(&f.o, &s);
    EXPECT_EQ(s.maxIter, c.limit) << c.fitMaxIter;
    EXPECT_EQ(s.maxSubIter, 30);
    EXPECT_EQ(s.method, OptMethod::Marquardt);
    EXPECT_EQ(s.converge, 1e-7);
  }
}

TEST(FitOptions, OnlyMarquardtIsTakenFromTheMethodLetter) {
  for (const auto& [letter, want] : {std::pair{'M', OptMethod::Marquardt}, {'G', OptMethod::Gauss}, {'\0', OptMethod::Gauss}}) {
    Fresh f;
    f.o.method = letter;
    OptState s{};
    fitopt_optstate(&f.o, &s);
    EXPECT_EQ(s.method, want) << int(letter);
  }
}

}  // namespace
