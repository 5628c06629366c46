// TEST statements after a method: refits under a statement's
// restrictions, on a copy of the method's optimiser, with the method's
// state put back afterwards.
#include "tarvelix/estimate/methods/engine.h"
#include "tarvelix/estimate/methods/fiml.h"
#include "tarvelix/estimate/inference/wald.h"

#include <cmath>
#include "tarvelix/frame/modtask.h"
#include "tarvelix/frame/objsend.h"
#include "tarvelix/frame/machine.h"
#include "msg_codes.h"

namespace fitmethod {

RefitRestore::RefitRestore(MethodRun& e, OptState* o)
  : E(e), saved(e), own(o), current(e.f->opt), nused(e.f->head.nused) {
  std::memcpy(varDef, E.run->opts->varDef, sizeof varDef);
  varDivisor = E.run->opts->varDivisor;
  // The family's own set-up of a refit (FIML's divisor and Hessian form).
  if (E.m->family->beforeRefit) E.m->family->beforeRefit(E);
  for (int32_t j = 0; j < E.np; ++j) {
    cells.push_back(*E.p->parmRecs[j].value);
    estimates.push_back(E.p->parmRecs[j].estimate);
  }
  if (own->step)
    for (int32_t j = 0; j < own->step->nIneq; ++j) ineqStatus.push_back(own->ineqList[j]->status);
  if (DataSetState* ds = E.run->ds) {
    pass = ds->pass;
    passCount[0] = ds->passCount[0];
    passCount[1] = ds->passCount[1];
  }
  if (E.f->parmCov) parmCov.assign(E.f->parmCov, E.f->parmCov + (size_t)E.np * (E.np + 1) / 2);
  sums.save(E);
}

// ------------------------------------------------------ the fit's statistics

void EqStatSums::save(const MethodRun& E) {
  const int32_t L = E.run->opts ? E.run->opts->dw : 0;
  eqs.clear();
  for (int32_t e = 0; e < E.neq; ++e) {
    const EqRecord& q = E.p->eqs[e];
    Eq s{q.sumW, q.sumActual, q.sumActual2, q.ssePred, q.sse, q.sseResid, q.dwDen, q.nobs, q.dwCount, {}, {}};
    if (L > 0 && q.dwLag) s.dwLag.assign(q.dwLag, q.dwLag + L);
    if (L > 0 && q.dwNum) s.dwNum.assign(q.dwNum, q.dwNum + L);
    eqs.push_back(std::move(s));
  }
  gof.clear();
  if (const GofState* g = E.f->gof; g && g->recs) gof.assign(g->recs, g->recs + g->neq);
  lost.clear();
  lostWeight.clear();
  if (E.pairwise) {
    lost.assign(E.f->eqNobs, E.f->eqNobs + E.neq);
    lostWeight.assign(E.f->eqWsum, E.f->eqWsum + E.neq);
  }
}

void EqStatSums::restore(const MethodRun& E) const {
  for (int32_t e = 0; e < E.neq && e < (int32_t)eqs.size(); ++e) {
    EqRecord& q = E.p->eqs[e];
    const Eq& s = eqs[(size_t)e];
    q.sumW = s.sumW;
    q.sumActual = s.sumActual;
    q.sumActual2 = s.sumActual2;
    q.ssePred = s.ssePred;
    q.sse = s.sse;
    q.sseResid = s.sseResid;
    q.dwDen = s.dwDen;
    q.nobs = s.nobs;
    q.dwCount = s.dwCount;
    if (q.dwLag) std::copy(s.dwLag.begin(), s.dwLag.end(), q.dwLag);
    if (q.dwNum) std::copy(s.dwNum.begin(), s.dwNum.end(), q.dwNum);
  }
  if (GofState* g = E.f->gof; g && g->recs && (int32_t)gof.size() == g->neq) std::copy(gof.begin(), gof.end(), g->recs);
  if (E.pairwise && (int32_t)lost.size() == E.neq) {
    std::copy(lost.begin(), lost.end(), E.f->eqNobs);
    std::copy(lostWeight.begin(), lostWeight.end(), E.f->eqWsum);
  }
}

// ---------------------------------------------------------- restricted refits

// The TEST statement whose restrictions the refit's optimiser imposes.
const HypStmtRecord* gRefitTest = nullptr;

// The refit's constraints: the model's own (RESTRICT and BOUNDS), then
// the TEST code at the trial parameters, after the model program as for
// the Wald statistic, which leaves the restriction values and their
// derivatives in their cells. Every run of the program's code starts its
// variables afresh, the cells of the RESTRICT rows among them: their
// values are kept across the runs that follow the RESTRICT code.
namespace {

void keepCells(const OptConstr* q, std::vector<std::pair<double*, double>>& kept) {
  if (q->value) kept.emplace_back(q->value, *q->value);
  for (int32_t t = 0; t < q->count; ++t)
    if (q->coef[t]) kept.emplace_back(q->coef[t], *q->coef[t]);
  if (const ConstrPattern* p = q->pattern)
    for (int32_t e = 0; e < p->nnz; ++e)
      if (p->entries[e]) kept.emplace_back(p->entries[e], *p->entries[e]);
}

}  // namespace

int32_t evalRefitRestr(OptState* o) {
  if (evalRestr(o)) return 1;
  const RestrDerivBlock* b = gRefitTest ? gRefitTest->block : nullptr;
  if (!b) return 0;
  std::vector<std::pair<double*, double>> kept;
  if (const OptStep* s = o->step) {
    for (int32_t k = 0; k < s->nEq; ++k)
      if (o->workList[k]->owner != gRefitTest) keepCells(o->workList[k], kept);
    for (int32_t k = 0; k < s->nIneq; ++k)
      if (o->ineqList[k]->owner != gRefitTest) keepCells(o->ineqList[k], kept);
  }
  ProgramHandle* prog = MethodRun::of(o)->run->program;
  int32_t errs = 0;
  int st = qzExec(nullptr, nullptr, nullptr, 0, 0, 1, 1, 1, &errs, 0, prog);
  if (st == kExecClean && !errs) {
    gSectionWord = kSectionTest;
    st = qzExec(nullptr, nullptr, nullptr, 0, 0, 1, 1, 1, &errs, 0, prog);
    gSectionWord = kSectionModel;
  }
  for (const auto& [cell, v] : kept) *cell = v;
  return st != kExecClean || errs ? 1 : 0;
}

int32_t evalRefitJac(OptState* o) {
  if (!o->step || o->step->nEq + o->step->nActive == 0) return 0;
  return evalRefitRestr(o);
}

// A copy of the method's optimiser, allocated from `pool`, whose
// constraint lists hold the method's constraints with room for `eq` more
// equalities and `ineq` more inequalities; it prints nothing. Null when
// it cannot be made.
OptState* optimiserCopy(OptState* own, int32_t eq, int32_t ineq, HostPool* pool) {
  auto* c = static_cast<OptState*>(qzPoolAlloc(pool, sizeof(OptState), kPoolZeroFill));
  auto* st = static_cast<OptStep*>(qzPoolAlloc(pool, sizeof(OptStep), kPoolZeroFill));
  if (!c || !st) return nullptr;
  *c = *own;
  const OptStep zero{};
  const OptStep& os = own->step ? *own->step : zero;
  *st = OptStep{};
  c->pool = pool;
  c->step = st;
  c->ineqCap = os.nIneq + ineq;
  c->constrCap = os.nEq + eq + c->ineqCap;
  c->workList = static_cast<OptConstr**>(qzPoolAlloc(pool, sizeof(OptConstr*) * (size_t)std::max(c->constrCap, 1), kPoolZeroFill));
  c->ineqList = static_cast<OptConstr**>(qzPoolAlloc(pool, sizeof(OptConstr*) * (size_t)std::max(c->ineqCap, 1), kPoolZeroFill));
  if (!c->workList || !c->ineqList) return nullptr;
  for (int32_t k = 0; k < os.nEq; ++k) c->workList[k] = own->workList[k];
  for (int32_t k = 0; k < os.nIneq; ++k) c->ineqList[k] = own->ineqList[k];
  st->nEq = os.nEq;
  st->nIneq = os.nIneq;
  st->nPattern = os.nPattern;
  c->qnState = nullptr;
  c->callerData = nullptr;
  c->iterTable = c->iterRow = c->iterGroup = nullptr;
  c->historyFn = c->debugFn = c->afterStepFn = c->convTestFn = nullptr;
  c->printLevel = c->printDetail = c->printInvXpx = c->printXpx = 0;
  c->trace = 0;
  c->sweepWork = nullptr;
  c->xpx = nullptr;
  return c;
}

// Completes a copy once its constraints are registered: its own work
// areas and the estimation's callbacks with `restr` for the constraints.
OptState* finishCopy(MethodRun& E, OptState* own, OptState* c, OptFn restr, OptFn restrJac) {
  if (modoptim_setup(c)) return nullptr;
  std::memcpy(c->estType, own->estType, 8);
  c->objFn = MethodRun::objFn;
  c->gradFn = MethodRun::gradFn;
  c->hessFn = MethodRun::hessFn;
  c->restrFn = restr;
  c->restrJacFn = restrJac;
  c->callerCtx = E.run;
  c->iter = 0;
  c->status = 0;
  return c;
}

// A copy of the method's optimiser with the TEST restrictions added to
// its own constraints; null when it cannot be made.
OptState* refitOptimiser(MethodRun& E, OptState* own, HypStmtRecord* h, HostPool* pool) {
  const RestrDerivBlock* b = h->block;
  const int32_t kIneq = b->nIneq > 0 ? b->nIneq : (int32_t)std::count(b->kinds, b->kinds + b->nRestr, 'i');
  OptState* c = optimiserCopy(own, b->nRestr - kIneq, kIneq, pool);
  if (!c) return nullptr;
  // The statement's restrictions, each with its first and second derivatives.
  const int32_t np = E.np;
  std::vector<int32_t> cols, rows2, cols2;
  std::vector<double*> cells, cells2;
  int32_t at = 0, at2 = 0;
  for (int32_t r = 0; r < b->nRestr; ++r) {
    cols.clear();
    cells.clear();
    rows2.clear();
    cols2.clear();
    cells2.clear();
    for (int32_t t = 0; t < b->coefCount[r]; ++t, ++at) {
      if (b->coefParm[at] < 0 || b->coefParm[at] >= np) return nullptr;
      cols.push_back(b->coefParm[at]);
      cells.push_back(b->coefSyms[at]->value);
    }
    const int32_t ns = b->sparseCount ? b->sparseCount[r] : 0;
    for (int32_t t = 0; t < ns; ++t, ++at2) {
      rows2.push_back(b->sparseRow[at2]);
      cols2.push_back(b->sparseCol[at2]);
      cells2.push_back(b->sparseSyms[at2]->value);
    }
    SymbolRecord* sym = b->restrSyms[r];
    if (modoptim_addconstr(cols.data(), cells.data(), (int32_t)cols.size(), sym->value, b->kinds[r] == 'i' ? 1 : 0,
                           rows2.data(), cols2.data(), cells2.data(), ns, sym->name, h, c))
      return nullptr;
  }
  return finishCopy(E, own, c, evalRefitRestr, evalRefitJac);
}

// s' H^- s for the score of the statement's multipliers at the restricted
// estimates: the multipliers of every constraint in force from A' l = g
// (least squares), the score from the statement's rows alone.
double refitScore(MethodRun& E, const OptState* c, const HypStmtRecord* h,
                  const std::vector<std::vector<double>>& force) {
  const int32_t np = E.np;
  const OptStep* s = c->step;
  std::vector<std::vector<double>> A;
  std::vector<char> mine;
  // The rows in force at the fit come first (the restricted fit may hold
  // one of them through a row of the statement instead); a row that adds
  // no direction to those before it is left out, so that a row of the
  // statement the fit already held takes no multiplier and the score of
  // a parameter held at its bound stays out.
  auto adds = [&A](const std::vector<double>& row) {
    std::vector<std::vector<double>> with = A;
    with.push_back(row);
    return hyptest_rank(with) > hyptest_rank(A);
  };
  for (const std::vector<double>& row : force)
    if ((int32_t)row.size() == np && adds(row)) {
      A.push_back(row);
      mine.push_back(0);
    }
  const int32_t m = s->nEq + s->nActive;
  for (int pass = 0; pass < 2; ++pass)
    for (int32_t k = 0; k < m; ++k) {
      if (s->constrState && s->constrState[k] == '0') continue;
      const OptConstr* q = c->workList[k];
      if ((q->owner == h) != (pass == 1)) continue;
      std::vector<double> row((size_t)np, 0.0);
      for (int32_t t = 0; t < q->count; ++t)
        if (q->cols[t] >= 0 && q->cols[t] < np) row[(size_t)q->cols[t]] += *q->coef[t];
      if (!adds(row)) continue;
      A.push_back(std::move(row));
      mine.push_back(q->owner == h);
    }
  const std::vector<double>& g = E.g;
  const int32_t r = (int32_t)A.size();
  std::vector<double> AA((size_t)r * r, 0.0), Ag((size_t)r, 0.0), lambda((size_t)r, 0.0);
  for (int32_t i = 0; i < r; ++i) {
    for (int32_t j = 0; j < np; ++j) Ag[(size_t)i] += A[(size_t)i][(size_t)j] * g[(size_t)j];
    for (int32_t k = 0; k < r; ++k)
      for (int32_t j = 0; j < np; ++j) AA[(size_t)i * r + k] += A[(size_t)i][(size_t)j] * A[(size_t)k][(size_t)j];
  }
  if (invertSym(AA, r, E.f->pool) < 0) return kMissing;
  for (int32_t i = 0; i < r; ++i)
    for (int32_t k = 0; k < r; ++k) lambda[(size_t)i] += AA[(size_t)i * r + k] * Ag[(size_t)k];
  std::vector<double> score((size_t)np, 0.0);
  for (int32_t i = 0; i < r; ++i)
    if (mine[(size_t)i])
      for (int32_t j = 0; j < np; ++j) score[(size_t)j] += lambda[(size_t)i] * A[(size_t)i][(size_t)j];
  // The score's metric is the inverse of H within the model the test
  // compares with: on the directions the other rows in force (RESTRICT
  // rows, active bounds) leave free, Z (Z'H Z)^-1 Z'. With P the projector
  // on those directions, that is the inverse of P H P + (I - P) applied to
  // P s; without other rows P = I and it is H's own inverse.
  std::vector<std::vector<double>> others;
  for (int32_t i = 0; i < r; ++i)
    if (!mine[(size_t)i]) others.push_back(A[(size_t)i]);
  const std::vector<std::vector<double>> basis = hyptest_basis(others);
  std::vector<double> P((size_t)np * np, 0.0);
  for (int32_t a = 0; a < np; ++a) P[(size_t)a * np + a] = 1.0;
  for (const std::vector<double>& u : basis)
    for (int32_t a = 0; a < np; ++a)
      for (int32_t b2 = 0; b2 < np; ++b2) P[(size_t)a * np + b2] -= u[(size_t)a] * u[(size_t)b2];
  std::vector<double> Hi = E.H;
  std::vector<double> Ps = score;
  if (!basis.empty()) {
    std::vector<double> HP((size_t)np * np, 0.0);
    for (int32_t a = 0; a < np; ++a)
      for (int32_t k = 0; k < np; ++k)
        for (int32_t b2 = 0; b2 < np; ++b2) HP[(size_t)a * np + b2] += E.H[(size_t)a * np + k] * P[(size_t)k * np + b2];
    for (int32_t a = 0; a < np; ++a)
      for (int32_t b2 = 0; b2 < np; ++b2) {
        double v = 0;
        for (int32_t k = 0; k < np; ++k) v += P[(size_t)a * np + k] * HP[(size_t)k * np + b2];
        Hi[(size_t)a * np + b2] = v + (a == b2 ? 1.0 : 0.0) - P[(size_t)a * np + b2];
      }
    for (int32_t a = 0; a < np; ++a) {
      double v = 0;
      for (int32_t k = 0; k < np; ++k) v += P[(size_t)a * np + k] * score[(size_t)k];
      Ps[(size_t)a] = v;
    }
  }
  if (invertSym(Hi, np, E.f->pool) < 0) return kMissing;
  double q = 0;
  for (int32_t a = 0; a < np; ++a)
    for (int32_t b2 = 0; b2 < np; ++b2) q += Ps[(size_t)a] * Hi[(size_t)a * np + b2] * Ps[(size_t)b2];
  return q;
}

// The iteration history of a refit, closed when the refit ends: with
// ITALL a table of its own in an "IterHist" group; with ITPRINT alone one
// table of the rows; nothing otherwise.
struct RefitHistory {
  OptState* c = nullptr;
  void* group = nullptr;
  RefitHistory(RunContext* run, const OptState* own, OptState* copy) {
    const StmtOptions* so = run->opts;
    void* mgr = run->ps->outputManager;
    if (!mgr || run->ps->print.noPrint) return;
    if (so->itAll) {
      ObjAttr g[] = {ObjAttr::Obj(kOaNewObject, nullptr), ObjAttr::Str(kOaName, qzStringFromC("IterHist")),
                     ObjAttr::Str(kOaLabel, qzStringFromMsg(kDomain, msg235::kIterationHistory))};
      if (objsend(mgr, nullptr, kMsgOpenGroup, 3, g) < 0 || !g[0].value.p) return;
      group = g[0].value.p;
    } else if (!so->itPrint || so->itDetails || so->printAll) {
      return;
    }
    // The manager places the table in the group while the group is open.
    copy->outParent = mgr;
    c = copy;
    c->printLevel = own->printLevel;
    c->printDetail = own->printDetail;
    modoptim_iterinfodef(c, nullptr);
    c->historyFn = modoptim_iterinforow;
  }
  RefitHistory(const RefitHistory&) = delete;
  RefitHistory& operator=(const RefitHistory&) = delete;
  ~RefitHistory() {
    if (c && c->iterTable) objsend(c->iterTable, nullptr, kMsgClose, 0, nullptr);
    if (c) c->iterTable = c->iterRow = nullptr;
    if (group) objsend(group, nullptr, kMsgCloseGroup, 0, nullptr);
  }
};

// Why a refit could not start from the estimates: the code of the
// restrictions fails there, the equality rows in force (the RESTRICT rows and the
// statement's) are linearly dependent, or else the objective cannot be
// evaluated there. The message number that says it.
int startFailure(MethodRun& E, OptState* c, const std::vector<double>& est) {
  const int32_t np = E.np;
  for (int32_t j = 0; j < np; ++j) c->parms[j] = est[(size_t)j];
  if (evalRefitRestr(c)) return msg235::kRefitRestrictionsNotEvaluated;
  const int32_t m = c->step ? c->step->nEq : 0;
  std::vector<double> A((size_t)m * np, 0.0);
  for (int32_t k = 0; k < m; ++k) {
    const OptConstr* q = c->workList[k];
    for (int32_t t = 0; t < q->count; ++t) {
      const double v = *q->coef[t];
      if (!std::isfinite(v)) return msg235::kRefitRestrictionsNotEvaluated;
      if (q->cols[t] >= 0 && q->cols[t] < np) A[(size_t)k * np + q->cols[t]] += v;
    }
  }
  // The rank of the rows: Gram-Schmidt against a tolerance relative to
  // each row's own length.
  std::vector<std::vector<double>> rows;
  for (int32_t k = 0; k < m; ++k) rows.emplace_back(A.begin() + (ptrdiff_t)k * np, A.begin() + (ptrdiff_t)(k + 1) * np);
  const int32_t rank = hyptest_rank(rows);
  if (rank < m) return msg235::kSomeActiveConstraintsLinearlyDependent;
  return msg235::kRefitStartNotEvaluated;
}

// Refits the method under the statement's restrictions, from the
// unrestricted estimates and with the weight of the unrestricted
// objective held fixed, on a copy of the method's optimiser.
RestrictedFit refitUnder(MethodRun& E, OptState* own, const std::vector<double>& est, HypStmtRecord* h, bool lmOnly) {
  RestrictedFit out;
  RunContext* run = E.run;
  if (!h->block || !own) return out;
  RefitRestore keep(E, own);
  keep.pool = qzPoolCreate("refit", 2048, 4092);
  if (!keep.pool) {
    run->ps->stop = 1;
    return out;
  }
  // The unrestricted objective under the weight the refit uses.
  E.setParms(est.data());
  E.cacheValid = false;
  E.runPass(PassKind::Objective);
  out.nobs = E.nobs;
  if (E.nobs <= 0) return out;
  out.uObjective = E.obj / E.nobs;
  // The constraint rows in force at the fit.
  const std::vector<std::vector<double>> force = E.activeRows(own);
  OptState* c = refitOptimiser(E, own, h, keep.pool);
  if (!c) {
    run->ps->stop = 1;
    return out;
  }
  for (int32_t j = 0; j < E.np; ++j) c->parms[j] = c->prevParms[j] = est[(size_t)j];
  // A fit for the score alone reduces with the constraints' curvature
  // whatever the method chose; the method's own flag is left as it is.
  if (lmOnly) c->skipConstrCurv = 0;
  gRefitTest = h;
  E.f->opt = c;
  int32_t status;
  {
    RefitHistory history(run, own, c);
    status = modoptim_iterate(c);
  }
  E.f->opt = keep.current;
  if (status != 0) {
    qzMsgPut(kDomain, msg235::kModelNotFittedUnderRestrictions);
    if (c->status == kOptStatusStartNotEvaluable) qzMsgPut(kDomain, startFailure(E, c, est));
    if (c->status == kOptStatusIterLimit) qzMsgPut(kDomain, msg235::kReachedIterationLimitBeforeConverged, {MsgArg::S("Test")});
    out.rc = status > 0 ? status : 1;
    return out;
  }
  // The restricted objective, gradient and cross-products at the restricted
  // estimates, and the constraint rows there.
  if (evalRefitRestr(c)) return out;
  E.cacheValid = false;
  E.setParms(c->parms);
  E.runPass(PassKind::Full);
  if (E.nobs <= 0) return out;
  out.rObjective = E.obj / E.nobs;
  // The statement's degrees of freedom are the directions its rows add to
  // those the fit held already: a row that repeats a RESTRICT row or an
  // active bound adds none.
  std::vector<std::vector<double>> with = force;
  for (int32_t k = 0; k < c->step->nEq + c->step->nActive; ++k) {
    const OptConstr* q = c->workList[k];
    if (q->owner != h) continue;
    std::vector<double> row((size_t)E.np, 0.0);
    for (int32_t t = 0; t < q->count; ++t)
      if (q->cols[t] >= 0 && q->cols[t] < E.np) row[(size_t)q->cols[t]] += *q->coef[t];
    with.push_back(std::move(row));
  }
  out.df = hyptest_rank(with) - hyptest_rank(force);
  out.score = refitScore(E, c, h, force);
  out.rc = E.nobs == out.nobs ? 0 : -E.nobs;
  return out;
}

// The method as its TEST statements see it; the refits start from `st`'s
// estimates, which must outlive the tests.
TestMethod testMethod(MethodRun& E, OptState* o, const MethodStats& st) {
  TestMethod tm;
  tm.name = E.name.c_str();
  tm.converged = true;
  tm.lsScaled = E.m->scaledRatio != 0;
  tm.likelihood = E.m->family->likelihood;
  tm.np = E.np;
  tm.held = E.rowsInForce;
  if (o) tm.inForce = E.activeRows(o);
  tm.nused = E.nobsUsed;
  tm.floor = std::clamp(E.run->ps->print.singular, kSqrtMinNormal, 1e-4);
  tm.parms = &E.f->prob[kProbGmm].parms;
  // The variance equations' parameters are not estimated by these methods.
  if (E.f->prob[kProbVar].parms.count > 0) tm.secondStage = &E.f->prob[kProbVar].parms;
  tm.refit = [&E, o, &st](HypStmtRecord* h, bool lmOnly) { return refitUnder(E, o, st.est, h, lmOnly); };
  return tm;
}

}  // namespace fitmethod
