// The per-observation solver of SOLVE on small compiled programs: a solve
// state wired by hand as the setup wires it (equations, values, derivative
// pattern, linear solver), then modsolvobs_solve at one observation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "host/missing.h"
#include "minihost/program/deriv.h"
#include "msg_codes.h"
#include "tarvelix/frame/options.h"
#include "tarvelix/linalg/linsolver.h"
#include "tarvelix/optim/linesearch.h"
#include "tarvelix/solve/obs.h"
#include "tarvelix/solve/solve.h"
#include "test/estimate/hosted/fit_run.h"

using minihost::program::Decl;

namespace {

const HostProgram& svc() { return minihost::programService(); }

// One SOLVE over a program: `vars` are the solve variables, `eqs` the
// symbols whose values are their equations' residuals (same order).
struct SolveRig {
  FakeHost host;
  progtest::Model m;
  FitRunRecords r;
  SolveOptions so{};
  SymbolList eqList{}, varList{};
  std::vector<double*> varCells, eqCells, predCells;
  std::vector<int32_t> identity, removedRows, removedCols, dataFlags;
  std::vector<double> residual, solution, work3, direction, startCopy, dataValues;
  std::vector<char*> names;
  std::vector<std::string> nameText;
  LineSearchCtl ls{};
  HostPool* pool = nullptr;
  int32_t n = 0;

  SolveRig(const std::string& text, const std::vector<std::string>& vars, const std::vector<std::string>& eqs,
           int method, const std::vector<std::string>& data = {}) {
    host.setProgram(&svc());
    for (const std::string& v : vars) m.P().declare(Decl::Endogenous, v, 0, false, "");
    if (!data.empty()) m.P().bindData(data);
    EXPECT_EQ(m.compile(text), 0) << text;
    r.wire(host, m);
    r.ps.mode = RunMode::Solve;
    r.ps.outputManager = host.newOutputObject();
    r.ps.print.noPrint = 0;
    r.ps.print.maxErrors = 50;
    r.run.sopts = &so;
    so.solveMethod = (uint8_t)method;
    so.converge = 1e-8;
    so.maxIter = 50;
    so.maxSubIter = 10;
    pool = host.newPool();
    n = (int32_t)vars.size();
    svc().listInit(&eqList, 4, &m.h);
    svc().listInit(&varList, 4, &m.h);
    for (int32_t i = 0; i < n; ++i) {
      SymbolRecord* v = m.sym(vars[(size_t)i]);
      SymbolRecord* e = m.sym(eqs[(size_t)i]);
      EXPECT_TRUE(v && e) << vars[(size_t)i] << " " << eqs[(size_t)i];
      svc().listAdd(&varList, v, &m.h);
      svc().listAdd(&eqList, e, &m.h);
      varCells.push_back(v->value);
      eqCells.push_back(e->value);
      SymbolRecord* p = m.sym("PRED." + vars[(size_t)i]);
      predCells.push_back(p ? p->value : nullptr);
      nameText.push_back(vars[(size_t)i]);
    }
    for (std::string& t : nameText) names.push_back(t.data());
    identity.resize((size_t)n);
    for (int32_t i = 0; i < n; ++i) identity[(size_t)i] = i;
    removedRows.assign((size_t)n, 0);
    removedCols.assign((size_t)n, 0);
    dataFlags.assign((size_t)n, 0);
    for (auto* v : {&residual, &solution, &work3, &direction, &startCopy, &dataValues}) v->assign((size_t)n, 0.0);
    SolveState& s = r.solve;
    s.n = s.m = n;
    s.equations = eqList;
    s.solveVars = varList;
    s.varValue = varCells.data();
    s.eqValue = eqCells.data();
    s.predValue = predCells.data();
    s.varEquation = identity.data();
    s.equationVar = identity.data();
    s.varNames = names.data();
    s.eqVarNames = names.data();
    s.residual = residual.data();
    s.solution = solution.data();
    s.work3 = work3.data();
    s.direction = direction.data();
    s.startCopy = startCopy.data();
    s.removedRows = removedRows.data();
    s.removedCols = removedCols.data();
    s.dataVar = dataFlags.data();
    s.dataValue = dataValues.data();
    s.noteBudget = 50;
    if (method == 1) {
      EXPECT_EQ(svc().derivSetup(&s.pattern, &eqList, &varList, 1, 101, 0, nullptr, &m.h), 0);
      s.linSolver = modlinsol_create(pool, n, 0);
      s.linSolver->program = &m.h;
      s.linSolver->singularTol = 1e-12;
      EXPECT_EQ(s.linSolver->m.analyse(s.linSolver, &s.pattern), 0);
      s.lineSearch = &ls;
    }
    svc().execReset(1, 0, 1, &m.h);
  }
  ~SolveRig() {
    if (r.solve.linSolver) r.solve.linSolver->m.release(r.solve.linSolver);
    if (r.solve.pattern.cells.items) svc().codeBlockFree(&r.solve.pattern);
    svc().listFree(&eqList);
    svc().listFree(&varList);
  }

  void setData(int32_t i, double v) {
    dataFlags[(size_t)i] = 1;
    dataValues[(size_t)i] = v;
  }
  // One observation: the program's values of the observation, then the solve.
  void solveObs(int32_t obs) {
    r.ps.spec.obs = obs;
    r.solve.obsNumber = obs;
    modsolvobs_solve(&r.run, 0);
    svc().execFinish(&m.h);
  }
  double value(int32_t i) const { return *varCells[(size_t)i]; }
  // The messages of a number, in order.
  std::vector<RecordedMessage> messages(int number) const {
    std::vector<RecordedMessage> out;
    for (const RecordedMessage& x : host.messages)
      if (x.number == number && !x.alt) out.push_back(x);
    return out;
  }
};

void expectRel(double got, double want, double tol, const char* what) {
  EXPECT_NEAR(got, want, tol * std::max(1.0, std::fabs(want))) << what;
}

// ------------------------------------------------------------ Newton
TEST(SolveObs, NewtonSolvesALinearSystemInOneIteration) {
  // y1 = 3 + 0.5 y2, y2 = 1 + 0.25 y1: y1 = 3.5 / 0.875 = 4, y2 = 2.
  SolveRig g("y1 = 3 + 0.5 * y2; y2 = 1 + 0.25 * y1;", {"Y1", "Y2"}, {"RESID.Y1", "RESID.Y2"}, 1);
  g.solveObs(1);
  const SolveState& s = g.r.solve;
  EXPECT_EQ(s.converged, 1);
  EXPECT_EQ(s.iteration, 1);
  expectRel(g.value(0), 4.0, 1e-12, "y1");
  expectRel(g.value(1), 2.0, 1e-12, "y2");
  EXPECT_EQ(g.solution[0], g.value(0));
  EXPECT_LE(s.criterion, 1e-8);
  EXPECT_EQ(s.totalIterations, 1);
  EXPECT_EQ(g.r.ds.pass.obsOk, 1);
  EXPECT_EQ(g.r.ds.pass.status, 0);
  EXPECT_EQ(s.failures, 0);
}

TEST(SolveObs, NewtonConvergesOnANonlinearSystemAndTheNextObservationStartsThere) {
  // y = sqrt(y + 2) has the root 2; the halving search keeps each step safe.
  SolveRig g("y = sqrt(y + 2);", {"Y"}, {"RESID.Y"}, 1);
  g.solveObs(1);
  ASSERT_EQ(g.r.solve.converged, 1);
  expectRel(g.value(0), 2.0, 1e-8, "y");
  const int32_t first = g.r.solve.iteration;
  EXPECT_GT(first, 1);
  // Started at the converged value of the previous observation, the next
  // one converges at its start.
  g.solveObs(2);
  EXPECT_EQ(g.r.solve.converged, 1);
  EXPECT_EQ(g.r.solve.iteration, 1);
  EXPECT_EQ(g.r.solve.totalIterations, first + 1);
  EXPECT_EQ(g.r.solve.maxIterations, first);
}

TEST(SolveObs, SingularJacobianIsReportedAndTheObservationFails) {
  // The two equations say the same thing: the Jacobian is singular.
  SolveRig g("y1 = y2 + 1; y2 = y1 - 1;", {"Y1", "Y2"}, {"RESID.Y1", "RESID.Y2"}, 1);
  g.solveObs(1);
  const SolveState& s = g.r.solve;
  EXPECT_EQ(s.converged, 0);
  EXPECT_EQ(s.solveFailed, 1);
  EXPECT_EQ(s.failureCode, 10);  // reported by the failure report
  ASSERT_EQ(g.messages(msg235::kJacobianSingularObservation).size(), 1u);
  EXPECT_EQ(g.messages(msg235::kJacobianSingularFirstObservation).size(), 1u);
  EXPECT_EQ(g.r.ds.pass.obsOk, 0);
  EXPECT_EQ(s.failures, 1);
  // At a later observation the note on the first one is not repeated.
  g.solveObs(5);
  EXPECT_EQ(g.messages(msg235::kJacobianSingularObservation).size(), 2u);
  EXPECT_EQ(g.messages(msg235::kJacobianSingularFirstObservation).size(), 1u);
  EXPECT_EQ(s.failures, 2);
}

TEST(SolveObs, ADerivativeThatCannotBeComputedIsAlwaysReported) {
  // d sqrt(y) / dy is missing at the start y = 0: taken as 0, which leaves
  // the Jacobian singular. The derivative's note goes out even when the
  // budget of repeated notes is spent.
  for (int budget : {50, 1}) {
    SolveRig g("eq.y = sqrt(y) - 2;", {"Y"}, {"EQ.Y"}, 1);
    g.setData(0, 0.0);
    g.r.solve.noteBudget = budget;
    g.solveObs(3);
    const auto notes = g.messages(msg235::kDerivativeNotFiniteObservation);
    ASSERT_EQ(notes.size(), 1u) << budget;
    EXPECT_NE(notes[0].args[0].find("Y"), std::string::npos) << notes[0].args[0];
    EXPECT_EQ(notes[0].args[1], "3");
    EXPECT_EQ(g.r.solve.converged, 0);
    EXPECT_EQ(g.messages(msg235::kJacobianSingularObservation).size(), budget > 1 ? 1u : 0u);
  }
}

TEST(SolveObs, AnOvershootingFallbackStepIsClampedWithItsSignKept) {
  // r(y) = 1 + 1e-103 y + 1e-52 y^2 from y = 0: the Newton step is -1e103;
  // the trials at steps 1 and 1/2 evaluate but do not decrease the measure,
  // so the search falls back to step 1, beyond -5.64e102: the value
  // becomes -1e6, not +1e6.
  SolveRig g("eq.y = 1 + 1e-103 * y + 1e-52 * y * y;", {"Y"}, {"EQ.Y"}, 1);
  g.so.maxSubIter = 1;
  g.so.maxIter = 1;
  g.setData(0, 0.0);
  g.solveObs(4);
  EXPECT_EQ(g.value(0), -kSolveClampValue);
  const auto notes = g.messages(msg235::kNewtonStepClampedVariable);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].args[0], "Y");
  EXPECT_EQ(notes[0].args[2], "4");
  EXPECT_EQ(g.r.solve.converged, 0);
  EXPECT_EQ(g.messages(msg235::kSolveNotConvergedObservation).size(), 1u);
}

TEST(SolveObs, ALineSearchWithoutAUsableTrialFailsTheObservation) {
  // Every trial point of the first step makes the residual missing (log of
  // a negative number), so there is no step to fall back to: from y = 1 the
  // direction is r / r' = 103 / 4, and the trial points 1 - 25.75 s are
  // negative for s = 1, 1/2 and 1/4.
  SolveRig g("eq.y = log(y) + 3 * y + 100;", {"Y"}, {"EQ.Y"}, 1);
  g.so.maxSubIter = 2;
  g.setData(0, 1.0);
  g.solveObs(2);
  EXPECT_EQ(g.messages(msg235::kLineSearchNoUsableStep).size(), 1u);
  EXPECT_EQ(g.r.solve.converged, 0);
  EXPECT_EQ(g.r.ds.pass.obsOk, 0);
}

// ------------------------------------------------- the start vector
TEST(SolveObs, StartValues) {
  // Without a rule the iterative methods start at 0.0001; a data value
  // wins over the previous solution; one pass keeps a missing start.
  {
    SolveRig g("y = y * 2 + 1;", {"Y"}, {"RESID.Y"}, 3);
    g.so.maxIter = 0;
    g.solveObs(1);
    EXPECT_EQ(g.value(0), kSolveStartDefault);
    EXPECT_EQ(g.solution[0], kSolveStartDefault);
    EXPECT_EQ(g.r.solve.converged, 0);
  }
  {
    SolveRig g("y = 0.5 * y + 1;", {"Y"}, {"RESID.Y"}, 3);
    g.so.maxIter = 0;
    g.setData(0, 7.0);
    g.solveObs(1);
    EXPECT_EQ(g.value(0), 7.0);
  }
  {
    // A retained variable's initial value comes before the default.
    SolveRig g("retain y 3; eq.y = y * y - 100;", {"Y"}, {"EQ.Y"}, 3);
    g.so.maxIter = 0;
    g.solveObs(1);
    EXPECT_EQ(g.value(0), 3.0);
  }
  {
    SolveRig g("y1 = 2 * y2; y2 = 5;", {"Y1", "Y2"}, {"RESID.Y1", "RESID.Y2"}, 4);
    g.solveObs(1);
    EXPECT_TRUE(ismissing(g.value(0)));  // from the missing start of y2
    EXPECT_EQ(g.value(1), 5.0);
    EXPECT_EQ(g.r.solve.converged, 1);
    EXPECT_EQ(g.r.solve.iteration, 0);
  }
}

TEST(SolveObs, AnObservationAfterAFailedOneDoesNotStartFromItsValues) {
  // y = 2 y + 1 diverges under Jacobi: the observation fails after maxIter
  // cycles and the next one starts from 0.0001 again.
  SolveRig g("y = 2 * y + 1;", {"Y"}, {"RESID.Y"}, 3);
  g.so.maxIter = 3;
  g.solveObs(1);
  EXPECT_EQ(g.r.solve.converged, 0);
  EXPECT_EQ(g.r.solve.iteration, 3);
  ASSERT_EQ(g.messages(msg235::kSolveNotConvergedObservation).size(), 1u);
  EXPECT_EQ(g.messages(msg235::kSolveNotConvergedObservation)[0].args[0], "1");
  g.so.maxIter = 0;
  g.solveObs(2);
  EXPECT_EQ(g.value(0), kSolveStartDefault);
  EXPECT_EQ(g.r.solve.failures, 2);
}

// ---------------------------------------------- Jacobi and Seidel
TEST(SolveObs, JacobiAndSeidelReachTheSolutionSeidelInFewerIterations) {
  const char* text = "y1 = 0.5 * y2 + 1; y2 = 0.25 * y1 + 2;";
  const double y1 = 2.0 / 0.875, y2 = 0.25 * y1 + 2.0;
  int32_t iterations[2] = {};
  for (int method : {3, 2}) {
    SolveRig g(text, {"Y1", "Y2"}, {"RESID.Y1", "RESID.Y2"}, method);
    g.solveObs(1);
    ASSERT_EQ(g.r.solve.converged, 1) << method;
    expectRel(g.value(0), y1, 1e-7, "y1");
    expectRel(g.value(1), y2, 1e-7, "y2");
    iterations[method == 3 ? 0 : 1] = g.r.solve.iteration;
    // Seidel's closing evaluation runs without the sweep.
    EXPECT_EQ(g.r.ps.spec.seidel, 0.0);
  }
  EXPECT_LT(iterations[1], iterations[0]);
  EXPECT_GT(iterations[1], 2);
}

TEST(SolveObs, SeidelSweepUsesTheNewestValues) {
  // One sweep from y1 = y2 = 0.0001 with the equations in order: y1 takes
  // 1 + 0.5 * 0.0001, then y2 = 0.25 * (new y1) + 2.
  SolveRig g("y1 = 0.5 * y2 + 1; y2 = 0.25 * y1 + 2;", {"Y1", "Y2"}, {"RESID.Y1", "RESID.Y2"}, 2);
  g.so.maxIter = 0;
  g.solveObs(1);
  const double a = 1 + 0.5 * kSolveStartDefault;
  EXPECT_DOUBLE_EQ(g.value(0), a);
  EXPECT_DOUBLE_EQ(g.value(1), 0.25 * a + 2);
  // The residuals are the changes of the sweep.
  EXPECT_DOUBLE_EQ(g.residual[1], 0.25 * a + 2 - kSolveStartDefault);
}

// ------------------------------------------------------- forecast
TEST(SolveObs, ForecastWithEveryVariableObservedConvergesAtItsStart) {
  SolveRig g("y1 = 3 + 0.5 * y2; y2 = 1 + 0.25 * y1;", {"Y1", "Y2"}, {"RESID.Y1", "RESID.Y2"}, 1);
  g.r.solve.forecastMode = 1;
  g.setData(0, 10.0);
  g.setData(1, 20.0);
  g.solveObs(1);
  EXPECT_EQ(g.r.solve.converged, 1);
  EXPECT_EQ(g.r.solve.iteration, 1);
  EXPECT_EQ(g.value(0), 10.0);
  EXPECT_EQ(g.value(1), 20.0);
  EXPECT_EQ(*g.predCells[0], 10.0);
}

TEST(SolveObs, ForecastHoldsTheObservedVariableAndSolvesTheOther) {
  SolveRig g("y1 = 3 + 0.5 * y2; y2 = 1 + 0.25 * y1;", {"Y1", "Y2"}, {"RESID.Y1", "RESID.Y2"}, 1);
  g.r.solve.forecastMode = 1;
  g.setData(0, 10.0);
  g.solveObs(1);
  EXPECT_EQ(g.r.solve.converged, 1);
  EXPECT_EQ(g.value(0), 10.0);
  expectRel(g.value(1), 1 + 0.25 * 10.0, 1e-12, "y2");
}

// --------------------------------------------------------- budget
TEST(SolveObs, ABudgetOfOneCountsTheFailureAndSaysOnceThatFailuresAreHidden) {
  SolveRig g("y = 2 * y + 1;", {"Y"}, {"RESID.Y"}, 3);
  g.so.maxIter = 2;
  g.r.solve.noteBudget = 1;
  g.solveObs(1);
  g.solveObs(2);
  EXPECT_EQ(g.messages(msg235::kSolveNotConvergedObservation).size(), 0u);
  ASSERT_EQ(g.messages(msg235::kSolveFailuresNotShown).size(), 1u);
  EXPECT_EQ(g.r.solve.failuresCounted, 2);
  EXPECT_EQ(g.r.solve.failures, 2);
  // The code stays as it was: the pass reports the observation itself.
  EXPECT_EQ(g.r.solve.failureCode, 0);
}

TEST(SolveObs, TheBudgetLimitsRepeatedReports) {
  SolveRig g("y = 2 * y + 1;", {"Y"}, {"RESID.Y"}, 3);
  g.so.maxIter = 2;
  g.r.solve.noteBudget = 3;
  for (int obs = 1; obs <= 5; ++obs) g.solveObs(obs);
  EXPECT_EQ(g.messages(msg235::kSolveNotConvergedObservation).size(), 2u);
  EXPECT_EQ(g.messages(msg235::kSolveFailuresNotShown).size(), 1u);
  EXPECT_EQ(g.r.solve.failures, 5);
}

}  // namespace
