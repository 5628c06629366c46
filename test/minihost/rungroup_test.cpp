// Run groups: the host's calls around the tasks a group's build adds.
#include "minihost/parse/rungroup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "minihost/core/host.h"
#include "tarvelix/frame/modtask.h"
#include "tarvelix/frame/runctx.h"
#include "test/minihost/parse_support.h"

namespace {

// The stub functions below append to this list as they are called, so comparing it with a list of
// names checks both which slots ran and in what order.
std::vector<std::string> g_calls;
TaskRecord g_task{};

// Head and tail point at the same record, so the group has exactly one task. The record is global
// because it must outlive this call.
void build(RunContext* r, int32_t) {
  g_calls.push_back("build");
  r->ps->taskHead = r->ps->taskTail = &g_task;
}
// The stop flag is raised here and read by fitFinish and store at the moment they run, so the text
// they record shows whether it was set then.
void fitFails(RunContext* r) {
  g_calls.push_back("fit");
  r->ps->stop = 1;
}
void fitFinish(RunContext* r) { g_calls.push_back(r->ps->stop ? "finish after a failure" : "finish"); }
void memUsage(RunContext*) { g_calls.push_back("memory"); }
void store(RunContext* r) { g_calls.push_back(r->ps->stop ? "store after a failure" : "store"); }

}  // namespace

TEST(RunGroups, TheFitFinisherRunsAfterEveryFitAndMemoryUseFollows) {
  for (const bool memoryUse : {false, true}) {
    g_calls.clear();
    // A fresh record keeps the second pass from seeing anything the first one left in the task.
    g_task = TaskRecord{};
    g_task.kind = RunMode::Fit;
    g_task.settings.memoryUse = memoryUse;
    ProcState ps{};
    DataSetState ds{};
    RunContext run{};
    run.ps = &ps;
    run.ds = &ds;
    ModuleVector v{};
    v.slot[kSlotTaskBuild] = reinterpret_cast<ModuleSlot>(&build);
    v.slot[kSlotFit] = reinterpret_cast<ModuleSlot>(&fitFails);
    v.slot[kSlotFitFinish] = reinterpret_cast<ModuleSlot>(&fitFinish);
    v.slot[kSlotMemUsage] = reinterpret_cast<ModuleSlot>(&memUsage);
    minihost::parse::RecordingSink sink;
    minihost::parse::Parser p(parsetest::tables(), "model; fit y;", sink);
    minihost::parse::ParsedStep step;
    ASSERT_TRUE(p.nextStep(step));
    minihost::RunGroups groups(&v, &run, nullptr);
    EXPECT_EQ(groups.run(step), 1);
    std::vector<std::string> want = {"build", "fit", "finish after a failure"};
    if (memoryUse) want.push_back("memory");
    EXPECT_EQ(g_calls, want);
    // The stop flag of the failed group is cleared when the group ends,
    // and set again for the store at the end of the step.
    EXPECT_EQ(ps.stop, 1);
    groups.groupEnded();
    EXPECT_EQ(ps.stop, 0);
    g_calls.clear();
    // The flag was 0 just above, so the text "store after a failure" can only appear if endStep
    // raises it before calling this slot.
    v.slot[kSlotStore] = reinterpret_cast<ModuleSlot>(&store);
    groups.endStep();
    EXPECT_EQ(g_calls, std::vector<std::string>{"store after a failure"});
  }
}
