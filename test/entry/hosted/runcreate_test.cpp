// Run creation through the vector's slot 13: the frame's blocks and, from the
// entry, the subsystems' run records, zero-filled and counted as run memory.
#include <gtest/gtest.h>

#include "host/modvec.h"
#include "tarvelix/entry/modentry.h"
#include "tarvelix/estimate/fitstate.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/solve/solvestate.h"
#include "test/support/fakehost.h"
#include "test/support/fakeprogram.h"
#include "test/support/testutil.h"

namespace {

using testsupport::allZero;

TEST(RunCreate, SlotGivesEveryRecordOfTheRun) {
  FakeHost host;
  FakeProgram prog{host};
  alignas(16) unsigned char mem[kRunContextBytes] = {};
  auto* run = reinterpret_cast<RunContext*>(mem);
  using SlotRun = void (*)(RunContext*);
  auto create = reinterpret_cast<SlotRun>(modentry_vector()->slot[kSlotRunCreate]);
  ASSERT_EQ(create, reinterpret_cast<SlotRun>(&modentry_runcreate));
  create(run);
  ASSERT_TRUE(run->ps && run->opts && run->sopts && run->program);
  ASSERT_NE(run->fit, nullptr);
  ASSERT_NE(run->solve, nullptr);
  EXPECT_NE(static_cast<void*>(run->fit), static_cast<void*>(run->solve));
  EXPECT_TRUE(allZero(run->fit, sizeof(FitState)));
  EXPECT_TRUE(allZero(run->solve, sizeof(SolveState)));
  // The frame reads the heads of those records and nothing else of them.
  run->fit->head.iteration = 4;
  run->solve->head.obs = 9;
  EXPECT_EQ(fitHead(run->fit)->iteration, 4);
  EXPECT_EQ(solveHead(run->solve)->obs, 9);
  EXPECT_EQ(run->ps->stop, 0);
}

}  // namespace
