// The FIT's iteration limit through the command: MAXITER= as written, zero
// included, bounds the optimiser; without it the limit is 100.
#include <gtest/gtest.h>

#include <string>

#include "test/e2e/run_support.h"

namespace {

TEST(IterationLimit, MaxiterBoundsTheIterationsAsWritten) {
  // Eight iterations take this fit from its start to convergence.
  // MAXITER=0 makes no iteration: it evaluates at the start values and
  // is not an iteration limit that stopped a minimisation.
  struct Case {
    const char* options;
    bool converges;
    bool limit;
  };
  const Case cases[] = {
      {"", true, false}, {" maxiter=0", false, false}, {" maxiter=1", false, true}, {" maxiter=50", true, false}};
  for (const Case& c : cases) {
    const e2e::Result r = e2e::run(std::string("model data=data.longley;\n parms a 1 b 0.5;\n"
                                               " employed = a * gnp ** b;\n fit employed /") +
                                   c.options + ";\nrun;\n");
    EXPECT_EQ(r.out.find("CONVERGE criteria met") != std::string::npos, c.converges) << c.options << "\n" << r.out;
    EXPECT_EQ(r.out.find("OLS reached the iteration limit before it converged.") != std::string::npos, c.limit)
        << c.options;
    EXPECT_EQ(r.out.find("without iterations (MAXITER=0)") != std::string::npos, c.options == std::string(" maxiter=0"))
        << c.options;
  }
}

}  // namespace
