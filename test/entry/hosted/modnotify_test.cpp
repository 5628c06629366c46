// The end of a SOLVE task: what the task held is released or closed.
#include <gtest/gtest.h>

#include <vector>

#include "host/tables.h"
#include "tarvelix/integrate/dertrec.h"
#include "tarvelix/entry/modentry.h"
#include "tarvelix/frame/modstep.h"
#include "tarvelix/frame/modtask.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/frame/vecops.h"
#include "tarvelix/solve/solvestate.h"
#include "test/support/fakehost.h"
#include "test/support/fakeprogram.h"

namespace {

std::vector<int> g_closed, g_ended, g_dertReleased;
std::vector<SparsePattern*> g_codeFreed;

void releaseDert(void*) { g_dertReleased.push_back(7); }

}  // namespace

TEST(ModNotify, ReleasesTheSolveTaskAndClosesItsTables) {
  struct Case {
    int method;
    bool dert;
    bool codeFreed;
  } cases[] = {// The derivative pattern is given back whether or not the task had
               // differential equations.
               {1, false, true}, {1, true, true}, {2, false, true}, {2, true, true}};
  for (const Case& c : cases) {
    FakeHost host;
    FakeProgram prog{host};
    prog.enableLists();
    static HostTables tables{};
    tables.outputEnd = [](HostTable* t) {
      g_ended.push_back(*reinterpret_cast<int*>(t));
      return 0;
    };
    tables.close = [](HostTable* t, int) {
      g_closed.push_back(*reinterpret_cast<int*>(t));
      return 0;
    };
    host.setTables(&tables);
    static HostProgram fam;
    fam = *host.context()->program;
    fam.codeBlockFree = [](SparsePattern* p) { g_codeFreed.push_back(p); };
    host.setProgram(&fam);
    g_closed.clear();
    g_ended.clear();
    g_dertReleased.clear();
    g_codeFreed.clear();

    alignas(16) unsigned char mem[kRunContextBytes] = {};
    RunContext* run = reinterpret_cast<RunContext*>(mem);
    modentry_runcreate(run);
    run->sopts->solveMethod = c.method;
    void* methods[16] = {};
    methods[12] = reinterpret_cast<void*>(&releaseDert);
    // A real record (with no linear solver of its own) whose first word
    // looks like a method table: nothing may be called through it.
    DertRecord dert{};
    dert.run = reinterpret_cast<RunContext*>(methods);
    if (c.dert) run->solve->dert = &dert;
    int32_t rows[1] = {0};
    run->solve->pattern.rowIndex = rows;
    SparsePattern* code = &run->solve->pattern;
    // Two ESTIMATE records (one with an open table) and a TEST with one.
    int t1 = 1, t2 = 2;
    HypStmtRecord e2{}, e1{}, test{};
    e1.next = &e2;
    e1.outData = &t1;
    test.outData = &t2;
    run->ps->estimates = StmtListHead{&e1, &e2};
    run->ps->tests = StmtListHead{&test, &test};

    modrun_notify(run);
    EXPECT_EQ(g_ended, (std::vector<int>{1, 2}));
    EXPECT_EQ(g_closed, (std::vector<int>{1, 2}));
    EXPECT_EQ(e1.outData, nullptr);
    EXPECT_EQ(run->ps->estimates.head, nullptr);
    EXPECT_EQ(run->ps->tests.head, nullptr);
    // The record is pool memory: nothing is called through its first word
    // (which is the run context, not a method table).
    EXPECT_TRUE(g_dertReleased.empty()) << c.method;
    EXPECT_EQ(run->solve->dert, nullptr);
    // With differential equations the algebraic variables' pattern goes
    // back as well, before the task's own.
    std::vector<SparsePattern*> freed;
    if (c.dert) freed.push_back(&dert.algPattern);
    if (c.codeFreed) freed.push_back(code);
    EXPECT_EQ(g_codeFreed, freed) << c.method << c.dert;
  }
}
