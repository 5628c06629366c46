// The observation passes of a FIT on real tables of the stand-in host: the
// loop with its counters and statuses, BY groups and the RANGE window, the
// accumulation of the cross-products and of S, the inversion of S, the
// parameter statistics, the system cross-products and the utility file of
// observation records.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "host/catalogs.h"
#include "host/missing.h"
#include "host/tables.h"
#include "minihost/catalogs/catalogs.h"
#include "minihost/tables/library.h"
#include "minihost/tables/tables.h"
#include "tarvelix/estimate/fitstate.h"
#include "tarvelix/estimate/passes.h"
#include "tarvelix/estimate/zeltset.h"
#include "tarvelix/frame/modstep.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/frame/vecops.h"
#include "tarvelix/linalg/packed.h"
#include "tarvelix/optim/sweep.h"
#include "tarvelix/solve/solvestate.h"
#include "test/minihost/program_support.h"
#include "test/support/fakehost.h"

namespace fs = std::filesystem;
using minihost::program::Decl;

namespace {

const HostTables& realTables() {
  static const HostTables t = [] {
    HostTables x = minihost::kTables;
    x.libraries = minihost::tables::librariesHandle();
    return x;
  }();
  return t;
}

// One FIT step over a CSV member WORK.D: the table opened (with a BY list
// when given), the program compiled against its columns, the setup run.
struct PassRun {
  FakeHost host;
  fs::path root;
  progtest::Model m;
  ProcState ps{};
  DataSetState ds{};
  StmtOptions opts{}, defOpts{};
  FitState fit{};
  SolveState solve{};
  RunContext run{};
  HostTable* table = nullptr;

  PassRun(const std::string& csv, const std::string& text, const std::vector<std::pair<std::string, double>>& parms,
          const char* by = nullptr, std::function<void(PassRun&)> options = nullptr) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root = fs::temp_directory_path() / ("tvx-passes-" + std::to_string(::getpid()) + "-" + info->name());
    fs::remove_all(root);
    fs::create_directories(root);
    EXPECT_EQ(minihost::workCreate(root.string()), 0);
    std::ofstream(root / "d.csv") << csv;
    host.setTables(&realTables());
    host.setCatalogs(&minihost::kCatalogs);
    host.setProgram(&minihost::programService());
    HostMemberRequest req{};
    qzMemberRequestInit(qzLibraries(), &req, 0, 0, kMemberRequestDefaults);
    std::memset(req.library, ' ', 8);
    std::memset(req.member, ' ', 32);
    req.member[0] = 'D';
    req.memberLen = 1;
    req.by = by;
    EXPECT_EQ(qzTableOpenRead(&table, &req), 0);
    int32_t nv = 0;
    qzTableNameGet(table, &nv);
    std::vector<std::string> cols;
    for (int32_t i = 1; i <= nv; ++i) {
      HostVarDesc d{};
      qzTableVarDesc(table, i, &d);
      cols.emplace_back(d.name, d.nameLen);
    }
    for (const auto& [n, v] : parms) m.P().declare(Decl::Parms, n, v, true, "");
    m.P().bindData(cols);
    EXPECT_EQ(m.compile(text), 0) << text;
    run.ps = &ps;
    run.ds = &ds;
    run.opts = &opts;
    run.defOpts = &defOpts;
    run.fit = &fit;
    run.solve = &solve;
    run.solveBytes = (int32_t)sizeof(SolveState);
    run.pool = host.newPool();
    run.program = &m.h;
    ps.mode = 'f';
    opts.maxIter = opts.maxSubIter = opts.startIter = -1;
    std::memcpy(opts.varDef, "DF      ", 8);
    ps.print.noPrint = 1;
    ps.outputManager = host.newOutputObject();
    ds.holders[kHoldData].table = table;
    std::strcpy(ds.holders[kHoldData].name, "D");
    ds.inputTable = table;
    modrun_declspecvars(&run);
    modlist_classify(&run);
    if (options) options(*this);
    zeltset_build(&run);
    EXPECT_EQ(ps.stop, 0);
    fit.current = &fit.prob[kProbMain];
    PassState& p = ds.pass;
    p.outOfRangeLimit = 1.3407807929942597e152;
    p.rejectLimit = 2147483647;
    p.lastObsPrevGroup = -1;
    p.lagDepth = ps.maxLag;
    p.lagFlag = ps.maxLag > 0;
    p.startupExec = 1;
    EXPECT_EQ(modpass_workareas(&run), 0);
    if (by) {
      EXPECT_EQ(qzTableGroupNext(table), 1);
    } else {
      EXPECT_EQ(qzTableGroupNext(table), 1);
    }
  }
  ~PassRun() {
    modfit_finish(&run);
    zeltset_release(&run);
    for (SymbolList& l : ps.modelLists) qzSymListFree(&l);
    for (SymbolList* l : {&opts.eqList, &opts.parmList, &opts.instList, &opts.excludeList}) qzSymListFree(l);
    minihost::tablesEndStep();
    minihost::librariesClear();
    fs::remove_all(root);
  }
  FitProblem& P() { return *fit.current; }
  PassState& pass() { return ds.pass; }
  void setParm(const std::string& n, double v) { *m.sym(n)->value = v; }
  std::vector<std::string> noteTexts(int number) {
    std::vector<std::string> v;
    for (const auto& s : host.sent)
      if (s.id == 358)
        for (const auto& t : s.texts)
          if (t.find("(235, " + std::to_string(number) + ")") != std::string::npos || t.rfind(std::to_string(number) + ":", 0) == 0)
            v.push_back(t);
    return v;
  }
};

// Records what the callback saw.
struct Seen {
  std::vector<double> obs;
  std::vector<double> x;
};
Seen* gSeen = nullptr;
SymbolRecord* gX = nullptr;
void record(RunContext* run) {
  gSeen->obs.push_back(run->ps->spec.obs);
  gSeen->x.push_back(gX ? *gX->value : 0);
}

const char* kFive = "y,x\n1,1\n3,2\n2,3\n5,4\n4,5\n";

}  // namespace

TEST(ObservationLoop, PassOverThreeRowsCountsEveryRow) {
  PassRun r("y,x\n1,1\n3,2\n2,3\n", "y = a + b * x;", {{"a", 0}, {"b", 1}});
  Seen seen;
  gSeen = &seen;
  gX = r.m.sym("x");
  modpass_run(&r.run, 'c', record);
  EXPECT_EQ(r.pass().rowsRead, 3);
  EXPECT_EQ(r.pass().endOfData, 1);
  EXPECT_EQ(seen.x, (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(seen.obs, (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(r.ps.stop, 0);
}

// The statuses of the program: DELETE drops the observation, STOP ends the
// pass quietly, ABORT ends it with its notes and the stop flag.
TEST(ObservationLoop, ProgramStatusesTable) {
  struct Case {
    const char* statement;
    std::vector<double> seen;
    int32_t rejected, stop;
    bool abortNotes;
  };
  const std::vector<Case> cases = {
      {"if x = 3 then delete;", {1, 2, 4, 5}, 1, 0, false},
      {"if x = 3 then stop;", {1, 2}, 0, 0, false},
      {"if x = 3 then abort;", {1, 2}, 0, 1, true},
  };
  for (const Case& c : cases) {
    PassRun r(kFive, std::string(c.statement) + " y = a + b * x;", {{"a", 0}, {"b", 1}});
    r.ps.print.noPrint = 0;
    Seen seen;
    gSeen = &seen;
    gX = r.m.sym("x");
    modpass_run(&r.run, 'c', record);
    EXPECT_EQ(seen.x, c.seen) << c.statement;
    EXPECT_EQ(r.pass().rejected, c.rejected) << c.statement;
    EXPECT_EQ(r.ps.stop, c.stop) << c.statement;
    int n96 = 0, n98 = 0;
    for (const auto& s : r.host.sent)
      if (s.id == 358)
        for (const auto& t : s.texts) {
          if (t.find("An ABORT") != std::string::npos && t.find('3') != std::string::npos) ++n96;
          if (t.find("parameter estimation") != std::string::npos) ++n98;
        }
    EXPECT_EQ(n96 == 1 && n98 == 1, c.abortNotes) << c.statement;
  }
}

// A pass that ended on STOP leaves no status behind for the next pass.
TEST(ObservationLoop, PassAfterStopRunsAgain) {
  PassRun r(kFive, "if x = 3 and _weight_ = 1 and stopNow = 1 then stop; y = a + b * x;",
            {{"a", 0}, {"b", 1}, {"stopNow", 1}});
  Seen seen;
  gSeen = &seen;
  gX = r.m.sym("x");
  // One start-up row that does not run the program: the status the pass
  // tests after the start-up rows is only its own.
  r.pass().startupCount = 1;
  r.pass().startupExec = 0;
  modpass_run(&r.run, 'c', record);
  EXPECT_EQ(seen.x, (std::vector<double>{2}));
  EXPECT_EQ(r.pass().status, 3);
  r.setParm("stopNow", 0);
  seen = Seen{};
  modpass_run(&r.run, 'c', record);
  EXPECT_EQ(seen.x, (std::vector<double>{2, 3, 4, 5}));
  EXPECT_EQ(seen.obs, (std::vector<double>{1, 2, 3, 4}));
  EXPECT_EQ(r.pass().startupRows, 1);
}

TEST(ObservationLoop, OutOfRangeValuesBecomeMissing) {
  // The limit itself passes; the next larger double is missing.
  const double limit = 1.3407807929942597e152;
  char buf[256];
  std::snprintf(buf, sizeof buf, "y,x\n1,%.17g\n2,%.17g\n", limit, std::nextafter(limit, 1e300));
  PassRun r(buf, "y = a + b * x;", {{"a", 0}, {"b", 1}});
  Seen seen;
  gSeen = &seen;
  gX = r.m.sym("x");
  modpass_run(&r.run, 'c', record);
  ASSERT_EQ(seen.x.size(), 2u);
  EXPECT_EQ(seen.x[0], limit);
  EXPECT_TRUE(std::isnan(seen.x[1]));
  EXPECT_EQ(r.pass().outOfRange, 1);
}

// A rejection limit ends an objective-only pass after the first clean
// observation that follows too many deletions.
TEST(ObservationLoop, RejectionLimitEndsObjectivePass) {
  PassRun r("y,x\n1,1\n1,1\n1,1\n2,2\n3,3\n", "if x = 1 then delete; y = a + b * x;", {{"a", 0}, {"b", 1}});
  r.pass().rejectLimit = 2;
  Seen seen;
  gSeen = &seen;
  gX = r.m.sym("x");
  modpass_run(&r.run, 'u', record);
  EXPECT_EQ(seen.x, (std::vector<double>{2}));
  EXPECT_EQ(r.pass().rejected, 3);
}
