// The FIT side of the missing-value diagnostics: what the estimation state
// hands the collection for one observation (instruments and residuals from
// the problem's value rows, variance equations by name, the weights), and
// the report after a method: a pass only when the report is asked for.
#include "tarvelix/estimate/report/missing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/missing.h"
#include "tarvelix/estimate/fitstate.h"
#include "tarvelix/frame/options.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/structure/missdiag.h"
#include "test/structure/dep_program.h"
#include "test/support/fakehost.h"

namespace {

int g_passes = 0;
struct Obs {
  double inst, resid, var, weight;
};
std::vector<Obs> g_data;

struct FitFixture {
  FakeHost host;
  DepProgram prog{host};
  ProcState ps{};
  ProgramHandle handle{};
  StmtOptions opts{};
  FitState fit{};
  FitProblem prob{};
  RunContext run{};
  double inst = 0, resid = 0, var = 1, weight = 1, x = 0;
  SymbolRecord *z, *e, *n, *h, *w, *xs;
  std::vector<SymbolRecord*> eqs, names, insts, varEqs;
  std::vector<double*> rows;
  FitFixture() {
    run.ps = &ps;
    run.program = &handle;
    run.fit = &fit;
    run.opts = &opts;
    ps.outputManager = host.newOutputObject();
    ps.mode = RunMode::Fit;
    z = prog.sym("Z");
    e = prog.sym("RESID.Y");
    n = prog.sym("Y");
    h = prog.sym("H.Y");
    w = prog.sym("W");
    xs = prog.sym("X");
    symFlagA(xs) |= kSymAData | kSymAReferenced;
    xs->value = &x;
    prog.deps[e] = {xs};
    h->value = &var;
    eqs = {e};
    names = {n};
    insts = {z};
    varEqs = {h};
    rows = {&inst, &resid};  // the instrument, then the residual
    prob.eqSyms = SymbolList{1, eqs.data(), nullptr};
    prob.nameSyms = SymbolList{1, names.data(), nullptr};
    prob.rowValues = rows.data();
    prob.rowCount = 2;
    prob.residBase = 1;
    fit.current = &prob;
    fit.nInst = 1;
    fit.instList = SymbolList{1, insts.data(), nullptr};
    fit.varEqs = SymbolList{1, varEqs.data(), nullptr};
    fit.weightValue = &weight;
    opts.weightVar = w;
  }
};
FitFixture* g_fix = nullptr;

}  // namespace

TEST(MissingFitSide, ReportRerunsThePassAndNamesWhatFailed) {
  FitFixture f;
  g_fix = &f;
  g_passes = 0;
  // Observation 1 usable; 2: the residual is missing because X is; 3: the
  // instrument is infinite and the variance negative; 4: WEIGHT zero.
  g_data = {{1, 1, 1, 1}, {1, kMissing, 1, 1}, {1.0 / 0.0, 1, -1, 1}, {1, 1, 1, 0}};
  modmiss_fitpass = [](RunContext* run) {
    ++g_passes;
    for (size_t k = 0; k < g_data.size(); ++k) {
      run->ps->spec.obs = (double)(k + 1);
      run->ps->spec.weight = 1;
      g_fix->inst = g_data[k].inst;
      g_fix->resid = g_data[k].resid;
      g_fix->var = g_data[k].var;
      g_fix->weight = g_data[k].weight;
      g_fix->x = g_data[k].resid == g_data[k].resid ? 1 : kMissing;
      modmiss_collect(run);
    }
    return 0;
  };
  modmiss_reportfit(&f.run);  // the report is not asked for
  EXPECT_EQ(g_passes, 0);
  EXPECT_TRUE(f.host.sent.empty());

  f.ps.print.reportMissings = 1;
  modmiss_reportfit(&f.run);
  modmiss_fitpass = nullptr;
  EXPECT_EQ(g_passes, 1);
  EXPECT_EQ(f.fit.missStore, nullptr);
  std::vector<std::string> tables;
  int rows = 0;
  for (const auto& m : f.host.sent) {
    if (m.id == 147) tables.push_back(m.texts.at(4));
    rows += m.id == 329;
  }
  EXPECT_EQ(tables, (std::vector<std::string>{"MissingObservations", "MissingSymbols", "MissingDependencies"}));
  // Observations 2, 3, 4; symbols Y (mean), H.Y (variance), Z (instrument),
  // W (weight); dependencies: none, and X.
  EXPECT_EQ(rows, 3 + 4 + 2);
}

TEST(MissingFitSide, CollectionReadsTheProblemsRows) {
  FitFixture f;
  MissStore* s = missstore_create();
  f.fit.missStore = s;
  f.ps.spec.obs = 9;
  f.ps.spec.weight = 1;
  f.resid = kMissing;
  f.x = kMissing;
  f.var = 0;
  f.inst = 5;
  modmiss_collect(&f.run);
  std::vector<std::string> got;
  for (const MissObsRecord* r = missstore_first(s); r; r = r->next)
    got.push_back(std::to_string(r->obs) + ":" + std::to_string(r->kind) + ":" + r->symbol->name + ":" +
                  (r->dep ? r->dep->name : "-"));
  EXPECT_EQ(got, (std::vector<std::string>{"9:0:Y:X", "9:1:H.Y:-"}));
  missstore_destroy(s);
  f.fit.missStore = nullptr;
}
