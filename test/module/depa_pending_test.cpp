// The dependency analysis is not built yet: its one caller, the static sparse
// solver, gets a stop with an error line that says why.
#include <gtest/gtest.h>

#include "tarvelix/frame/runctx.h"
#include "tarvelix/structure/depa.h"
#include "test/support/fakehost.h"

TEST(DependencyOrder, NotBuiltYetStopsWithAClearError) {
  FakeHost host;
  ProcState ps{};
  RunContext run{};
  run.ps = &ps;
  SymbolList rows{}, columns{};
  int32_t order[3] = {7, 7, 7};
  moddepa_blockorder(&run, nullptr, &rows, &columns, order);
  EXPECT_EQ(ps.stop, 1);
  ASSERT_EQ(host.logLines.size(), 1u);
  EXPECT_EQ(host.logLines[0],
            "ERROR: The static sparse solver cannot order its equations: the dependency analysis is not available "
            "yet in this build of tarvelix.");
  for (int32_t v : order) EXPECT_EQ(v, 7);
  // Without a run there is no flag to set, but the error is still reported.
  moddepa_blockorder(nullptr, nullptr, &rows, &columns, order);
  EXPECT_EQ(host.logLines.size(), 2u);
}
