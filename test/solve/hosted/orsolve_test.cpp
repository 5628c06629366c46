// The callbacks of the bounded SOLVE methods on a real compiled program of
// the stand-in host: the gradient and the Hessian of the objective that
// the math-programming solver receives, against central differences of
// the objective itself, with and without the sigmoid smoothing.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "host/program.h"
#include "host/tables.h"
#include "minihost/core/host.h"
#include "minihost/minihost.h"
#include "tarvelix/frame/modstep.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/solve/orsolve.h"
#include "tarvelix/solve/solve.h"
#include "tarvelix/solve/solvestate.h"
#include "test/minihost/program_support.h"
#include "test/estimate/hosted/fit_run.h"
#include "test/support/standin_tables.h"
#include "test/support/fakehost.h"

using minihost::program::Decl;

namespace {

struct BoundedRun : FitRunRecords {
  FakeHost host;
  progtest::Model m;
  standin::Work work{host, "tvx-orsolve-"};
  HostTable* table = nullptr;
  SolveOptions sopts{};

  BoundedRun(const std::string& text, int32_t minNorm, double scale) {
    std::ofstream(work.root / "d.csv") << "x,y1,y2\n1,1,1\n";
    table = standin::openMember('D', nullptr);
    m.P().bindData(tableColumns(table));
    EXPECT_EQ(m.compile(text), 0) << text;
    wire(host, m);
    host.setExt(&minihost::kExt);
    ps.mode = RunMode::Solve;
    run.sopts = &sopts;
    sopts.maxSubIter = -1;
    sopts.solveMethod = 5;
    sopts.minNorm = minNorm;
    sopts.sigmoidScale = scale;
    useTable(host, table);
    modrun_declspecvars(&run);
    modlist_classify(&run);
  }
};

double objective(RunContext* run, const std::vector<double>& x) {
  double f = 0;
  orobjective(run, x.data(), &f, nullptr);
  return f;
}

// A nonlinear square system whose residuals are not zero at the points
// tried, so that every term of the Hessian counts.
const char* kModel =
    "y1 = exp(0.3 * y2) + 0.5 * y1 * y2 - 2;\n"
    "y2 = 0.2 * y1 * y1 + sin(y2) - 1;\n";

TEST(OrSolveCallbacks, GradientAndHessianMatchCentralDifferences) {
  struct Case {
    int32_t minNorm;
    double scale;
  } cases[] = {{0, 0}, {1, 0}, {1, 2.5}};
  for (const Case& c : cases) {
    SCOPED_TRACE("minnorm " + std::to_string(c.minNorm) + " scale " + std::to_string(c.scale));
    BoundedRun r(kModel, c.minNorm, c.scale);
    modsolvset_build(&r.run);
    for (const RecordedMessage& msg : r.host.messages)
      if (msg.severity == MsgSeverity::Error) ADD_FAILURE() << "message " << msg.number;
    ASSERT_EQ(r.ps.stop, 0);
    ASSERT_NE(r.solve.orBridge, nullptr);
    ASSERT_EQ(r.solve.n, 2);
    // Column 0 holds (0, 0); column 1 holds (0, 1) and (1, 1).
    const int32_t nh = 3;
    for (const std::vector<double>& x : {std::vector<double>{0.7, -0.4}, std::vector<double>{1.3, 0.9}}) {
      double f = 0;
      std::vector<double> g(2);
      orobjective(&r.run, x.data(), &f, g.data());
      ASSERT_TRUE(std::isfinite(f));
      const double h = 1e-5;
      for (int j = 0; j < 2; ++j) {
        std::vector<double> a = x, b = x;
        a[(size_t)j] += h;
        b[(size_t)j] -= h;
        EXPECT_NEAR(g[(size_t)j], (objective(&r.run, a) - objective(&r.run, b)) / (2 * h), 1e-6) << j;
      }
      // Hessian by differences of the gradient, upper triangle by columns.
      std::vector<double> H((size_t)nh);
      const double sigma = 0.75;
      orhessian(&r.run, x.data(), sigma, nullptr, H.data());
      double want[2][2];
      for (int j = 0; j < 2; ++j) {
        std::vector<double> a = x, b = x, ga(2), gb(2);
        a[(size_t)j] += h;
        b[(size_t)j] -= h;
        double fa, fb;
        orobjective(&r.run, a.data(), &fa, ga.data());
        orobjective(&r.run, b.data(), &fb, gb.data());
        for (int i = 0; i < 2; ++i) want[i][j] = (ga[(size_t)i] - gb[(size_t)i]) / (2 * h);
      }
      EXPECT_NEAR(H[0], sigma * want[0][0], 1e-5);
      EXPECT_NEAR(H[1], sigma * want[0][1], 1e-5);
      EXPECT_NEAR(H[1], sigma * want[1][0], 1e-5);
      EXPECT_NEAR(H[2], sigma * want[1][1], 1e-5);
    }
    modorsol_release(&r.run);
    EXPECT_EQ(r.solve.orBridge, nullptr);
  }
}

}  // namespace
