// The OUT= rows of SOLVE on real tables of the stand-in host, from a solve
// state set by hand: the rows of replications and the values a solver may
// leave (not a number, a negative zero, a number
// in the cell of an observation that failed).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host/missing.h"
#include "host/program.h"
#include "host/tables.h"
#include "tarvelix/obsloop/outdata.h"
#include "tarvelix/frame/modstep.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/solve/outrows.h"
#include "tarvelix/solve/solvestate.h"
#include "test/e2e/csv_support.h"
#include "test/minihost/program_support.h"
#include "test/estimate/hosted/fit_run.h"
#include "test/support/standin_tables.h"
#include "test/support/fakehost.h"
#include "msg_codes.h"

using minihost::program::Decl;

namespace {

// WORK.O opened for writing.
HostTable* openOutput() {
  HostMemberRequest req{};
  qzMemberRequestInit(qzLibraries(), &req, 0, 0, kMemberRequestDefaults);
  std::memset(req.library, ' ', 8);
  std::memset(req.member, ' ', 32);
  req.member[0] = 'O';
  req.memberLen = 1;
  req.mode = kModeNew;
  HostTable* t = nullptr;
  EXPECT_EQ(qzTableOpenRead(&t, &req), 0);
  return t;
}

// A SOLVE of y in y = b * x with OUT= = WORK.O: the solve state holds y as
// its one solve variable; the observations are written by hand.
struct OutRun : FitRunRecords {
  FakeHost host;
  progtest::Model m;
  standin::Work work{host, "tvx-solveout-"};
  SolveOptions sopts{};
  double data = kMissing;      // the data value of y the pass recorded
  double* varValue = nullptr;  // y's storage

  OutRun() {
    std::ofstream(work.root / "d.csv") << "x,y\n1,2\n";
    HostTable* in = standin::openMember('D');
    m.P().declare(Decl::Parms, "b", 2, true, "");
    m.P().bindData(tableColumns(in));
    EXPECT_EQ(m.compile("y = b * x;"), 0);
    wire(host, m);
    ps.mode = RunMode::Solve;
    run.sopts = &sopts;
    useTable(host, in);
    modrun_declspecvars(&run);
    modlist_classify(&run);
    SymbolRecord* y = qzSymFind("y", 1, run.program);
    EXPECT_NE(y, nullptr);
    solve.head.pool = host.newPool();
    qzSymListInit(&solve.solveVars, 1, run.program);
    qzSymListAdd(&solve.solveVars, y, run.program);
    solve.n = 1;
    // y's equation is bound to y: its errors are written under y.
    qzSymListInit(&solve.equationVars, 1, run.program);
    qzSymListAdd(&solve.equationVars, y, run.program);
    solve.m = 1;
    varValue = y->value;
    solve.varValue = &varValue;
    solve.dataValue = &data;
    ds.holders[kHoldOut].table = openOutput();
    std::strcpy(ds.holders[kHoldOut].name, "O");
  }
  // One observation: its data value, the solution the solver left, the
  // program errors and whether it solved.
  void observation(double actual, double solved, int32_t errors, bool ok) {
    data = actual;
    *varValue = solved;
    ds.pass.errorCount = errors;
    ds.pass.obsOk = ok ? 1 : 0;
    modout_solveputobs(&run);
  }
  e2e::Csv finish() {
    modoutdata_end(&run);
    return e2e::readCsv(work.root / "O.csv");
  }
  int count(int number) const {
    int n = 0;
    for (const RecordedMessage& r : host.messages) n += r.domain == msg235::kDomain && r.number == number;
    return n;
  }
};

// With replications _REP_ is written; the ERROR rows hold the error each
// equation received at the observation, missing in the base solution (it
// draws nothing) and for an equation without one.
TEST(SolveOutRows, ReplicationsWriteRepAndTheirDrawnErrors) {
  OutRun r;
  r.sopts.random = 2;
  r.ps.print.outPredict = r.ps.print.outErrors = 1;
  double eqError = kMissing;
  r.solve.eqError = &eqError;
  modout_solvedefout(&r.run);
  ASSERT_NE(r.solve.out, nullptr);
  for (int rep = 0; rep <= 2; ++rep) {
    r.solve.replicate = rep;
    eqError = rep == 0 ? kMissing : 0.25 * rep;
    r.observation(2, 2 + rep, 0, true);
    eqError = rep == 2 ? kMissing : -0.5 * rep;
    r.observation(4, 4 + rep, 0, true);
  }
  const e2e::Csv c = r.finish();
  EXPECT_EQ(c.head, (std::vector<std::string>{"_TYPE_", "_MODE_", "_REP_", "_ERRORS_", "Y", "X"}));
  ASSERT_EQ(c.rows.size(), 12u);
  for (size_t i = 0; i < c.rows.size(); ++i) {
    const int rep = (int)(i / 4);
    const bool first = i % 4 < 2;
    EXPECT_EQ(c.num(i, "_REP_"), rep) << i;
    if (c.text(i, "_TYPE_") == "PREDICT") {
      EXPECT_EQ(c.num(i, "Y"), (first ? 2 : 4) + rep) << i;
      continue;
    }
    const double want = rep == 0 || (!first && rep == 2) ? NAN : first ? 0.25 * rep : -0.5 * rep;
    if (std::isnan(want)) EXPECT_TRUE(std::isnan(c.num(i, "Y"))) << i;
    else EXPECT_EQ(c.num(i, "Y"), want) << i;
  }
  EXPECT_EQ(r.count(msg235::kOutErrorRowsNotAvailable), 0);
}

// What the rows make of the values a solver leaves.
TEST(SolveOutRows, SolutionsThatAreNotNumbersAndFailedObservations) {
  struct Case {
    const char* what;
    double actual, solved;
    int32_t errors;
    bool ok;
    const char* predict;   // the cells as written
    const char* residual;
    const char* errorsCell;
  };
  const Case cases[] = {
      {"clean", 3, 2.5, 0, true, "2.5", "0.5", "0"},
      {"negative zero", -0.0, -0.0, 0, true, "0", "0", "0"},
      {"infinite", 3, INFINITY, 0, true, ".", ".", "0"},
      {"not a number", 3, NAN, 1, true, ".", ".", "1"},
      {"beyond the largest value", 3, 1e308, 0, true, ".", ".", "0"},
      {"no data value", kMissing, 2, 0, true, "2", ".", "0"},
      {"failed with a number in the cell", 3, 7, 2, false, ".", ".", "-3"},
      {"failed without errors", 3, kMissing, 0, false, ".", ".", "-1"},
  };
  OutRun r;
  r.ps.print.outActual = r.ps.print.outPredict = r.ps.print.outResid = 1;
  modout_solvedefout(&r.run);
  for (const Case& k : cases) r.observation(k.actual, k.solved, k.errors, k.ok);
  const e2e::Csv c = r.finish();
  ASSERT_EQ(c.rows.size(), 3 * std::size(cases));
  for (size_t j = 0; j < std::size(cases); ++j) {
    const Case& k = cases[j];
    SCOPED_TRACE(k.what);
    EXPECT_EQ(c.text(3 * j, "_TYPE_"), "ACTUAL");
    EXPECT_EQ(c.text(3 * j + 1, "_TYPE_"), "PREDICT");
    EXPECT_EQ(c.text(3 * j + 2, "_TYPE_"), "RESIDUAL");
    EXPECT_EQ(c.cell(3 * j + 1, "Y"), k.predict);
    EXPECT_EQ(c.cell(3 * j + 2, "Y"), k.residual);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(c.cell(3 * j + i, "_ERRORS_"), k.errorsCell);
  }
}

// A layout that is already defined is not defined again (a second call
// leaves the first bindings alone), and without an OUT= table nothing is
// defined or written.
TEST(SolveOutRows, DefinedOnceAndOnlyWithAnOutTable) {
  {
    OutRun r;
    modout_solvedefout(&r.run);
    SolveOut* first = r.solve.out;
    ASSERT_NE(first, nullptr);
    modout_solvedefout(&r.run);
    EXPECT_EQ(r.solve.out, first);
    r.observation(1, 2, 0, true);
    EXPECT_EQ(r.finish().rows.size(), 1u);
  }
  {
    OutRun r;
    qzTableClose(static_cast<HostTable*>(r.ds.holders[kHoldOut].table), 2);
    r.ds.holders[kHoldOut] = DataSetHolder{};
    modout_solvedefout(&r.run);
    EXPECT_EQ(r.solve.out, nullptr);
    r.observation(1, 2, 0, true);  // nothing to write to
    EXPECT_EQ(r.ps.stop, 0);
  }
}

}  // namespace
