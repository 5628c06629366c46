// The method sequence of a BY group and one method driven through the
// optimiser: its optimiser, the iterations, its reports and results.
//
// The sequence. The methods that weight by a residual covariance need one
// before they start: SUR takes S from an OLS fit, 3SLS from a 2SLS fit,
// GMM its first V from 2SLS residuals (`zeltrun_plan` says which stage
// runs first). Each method then minimises its objective (the families'
// files say which) with S held fixed. An iterated method (ITOLS, ITSUR,
// IT2SLS, IT3SLS, ITGMM) alternates: after every parameter step it forms
// S = R'R / d again at the new residuals (d by VARDEF=; GMM forms its V)
// and re-evaluates the objective under the new weight
// (`MethodRun::afterStep`), and it has converged only when both the
// optimiser's R meets CONVERGE= and the largest relative change of S,
// max |S_new - S_old| / (|S_old| + 1e-6), meets the second CONVERGE=
// value, or CONVERGE= itself when only one is given (`MethodRun::convTest`).
// Its fixed point is the estimator whose weight is computed at its own
// residuals: for ITSUR with S = R'R / n (VARDEF=N) on normal errors, the
// maximum-likelihood estimate of a system without simultaneity.
//
// A converged least-squares fit takes one more Gauss step at its solution
// (`qrCorrection`, `modoptim_refine`): the steps that reached the solution
// were computed from the large residuals of far points and carry their
// rounding. With variance (H.) equations a variance stage alternates with
// the equations' minimisation (`variance_stage.cpp`).
#include "tarvelix/estimate/methods/engine.h"
#include "tarvelix/estimate/methods/variance_stage.h"
#include "tarvelix/estimate/methods/fiml.h"
#include "tarvelix/estimate/methods/gmm.h"
#include "tarvelix/estimate/methods/least_squares.h"

#include <cmath>
#include <cstdio>
#include <string>
#include "tarvelix/estimate/datasets/fitdata.h"
#include "tarvelix/obsloop/obsloop.h"
#include "tarvelix/obsloop/readers.h"
#include "tarvelix/estimate/datasets/model_store.h"
#include "tarvelix/obsloop/outdata.h"
#include "tarvelix/estimate/passes/passes.h"
#include "tarvelix/estimate/report/missing.h"
#include "tarvelix/estimate/report/plots.h"
#include "tarvelix/estimate/methods/results_receiver.h"
#include "tarvelix/estimate/setup/optimiser.h"
#include "tarvelix/store/xml/writerecords.h"
#include "tarvelix/frame/modtask.h"
#include "tarvelix/frame/objsend.h"
#include "tarvelix/linalg/packed.h"
#include "host/textcase.h"
#include "msg_codes.h"

namespace fitmethod {

// The note that the estimation is abandoned: for the BY group when the
// data set has BY groups, plainly otherwise.
int abandonedMsg(const RunContext* run) {
  const DataSetState* ds = run->ds;
  return ds && ds->byVars.count > 0 ? msg235::kEstimationAbandonedGroup : msg235::kEstimationAbandoned;
}

// The closing note of a method that did not converge: two catalogue texts,
// one line each, in the log and in one note of the output.
void abandonNote(RunContext* run) {
  const int abandoned = abandonedMsg(run);
  qzMsgPut(kDomain, abandoned);
  qzMsgPut(kDomain, msg235::kOtherStartValuesLargerMaxiter);
  if (run->ps->print.noPrint || !run->ps->outputManager) return;
  char first[256], second[256];
  if (qzMsgFormat(kDomain, abandoned, {}, first, sizeof first) < 0 || qzMsgFormat(kDomain, msg235::kOtherStartValuesLargerMaxiter, {}, second, sizeof second) < 0)
    return;
  ObjAttr a[] = {ObjAttr::Str(kOaText, qzStringFormat("%s\n%s", first, second))};
  objsend(run->ps->outputManager, nullptr, kMsgNote, 1, a);
}

// ---------------------------------------------------------------- methods

// The setup's optimiser context (with the RESTRICT and BOUNDS constraints)
// when it fits the problem; otherwise a context of the method's own.
OptState* methodOptimiser(MethodRun& E) {
  OptState* o = E.f->opt;
  if (!o || o->nParm != E.np || !o->step) return nullptr;
  fitopt_optstate(E.run->opts, o);
  o->lineSearch.limit = o->maxSubIter;
  std::memcpy(o->estType, E.m->name, 8);
  o->objFn = MethodRun::objFn;
  o->gradFn = MethodRun::gradFn;
  o->hessFn = MethodRun::hessFn;
  o->afterStepFn = nullptr;
  o->convTestFn = nullptr;
  const bool constrained = o->step->nEq > 0 || o->constrCap > 0;
  o->restrFn = constrained ? evalRestr : nullptr;
  o->restrJacFn = constrained ? evalRestrJac : nullptr;
  // The setup defined the iteration history when ITPRINT asks for it.
  o->historyFn = o->iterTable ? modoptim_iterinforow : nullptr;
  o->status = kOptStatusConverged;
  return o;
}

OptState* newOptimiser(MethodRun& E) {
  auto* o = static_cast<OptState*>(qzPoolAlloc(E.f->pool, sizeof(OptState), 0));
  if (!o) return nullptr;
  std::memset(o, 0, sizeof *o);
  const StmtOptions* so = E.run->opts;
  o->pool = E.f->pool;
  o->nParm = E.np;
  o->callerCtx = E.run;
  o->parmLabels = E.p->parmNames;
  o->singularTol = 1e-12;
  o->outParent = E.run->ps->outputManager;
  std::memcpy(o->estType, E.m->name, 8);
  if (modoptim_allocconstr(0, 0, o) != 0 || modoptim_setup(o) != 0) return nullptr;
  fitopt_optstate(so, o);
  o->lineSearch.limit = o->maxSubIter;
  o->objFn = MethodRun::objFn;
  o->gradFn = MethodRun::gradFn;
  o->hessFn = MethodRun::hessFn;
  return o;
}

// The correction of the refinement step of a converged least-squares fit,
// computed from an orthogonal factorization of the weighted derivative rows
// (scaled by the square roots of the cross-products' diagonal) against the
// residuals at the estimates, in place of the optimiser's step from the
// cross-products: the normal equations square the design's condition, so
// that on an ill-conditioned design (a polynomial, say) their step carries
// the rounding of that square. The cross-products and their sweep still
// give the covariance. Only an ill-conditioned design takes the two extra
// passes (see kQrInflation). Under constraints linear in the parameters
// (restrictions, bounds in the working set) the rows are projected onto
// the directions the constraints leave free, and the correction stays in
// them. Left to the optimiser's step when the problem has instruments, a
// parameter the sweep finds dependent, or curved constraints.
constexpr double kQrInflation = 1e4;

void qrCorrection(MethodRun& E, OptState* o) {
  OptStep* s = o->step;
  const int32_t n = E.np;
  if (E.iv() || n <= 0 || !s || !s->delta || o->quasiNewton || !E.fullAt(o->parms)) return;
  const bool constrained = s->nFixed != 0;
  if (s->nPattern != 0 || s->nFixed >= n) return;
  // The free directions: the optimiser's basis (rows of n) or the unit
  // vectors; the cross-products in them.
  const int32_t k = n - s->nFixed;
  std::vector<double> Z;
  if (constrained) {
    if (!s->nullBasis) return;
    Z.resize((size_t)k * n);
    for (int32_t j = 0; j < k; ++j) std::copy(s->nullBasis[j], s->nullBasis[j] + n, Z.begin() + (size_t)j * n);
  }
  std::vector<double> Hk((size_t)k * k);
  if (constrained) {
    std::vector<double> HZ((size_t)n * k, 0.0);
    for (int32_t i = 0; i < n; ++i)
      for (int32_t j = 0; j < k; ++j) {
        double v = 0;
        for (int32_t a = 0; a < n; ++a) v += E.cacheH[(size_t)i * n + a] * Z[(size_t)j * n + a];
        HZ[(size_t)i * k + j] = v;
      }
    for (int32_t i = 0; i < k; ++i)
      for (int32_t j = 0; j < k; ++j) {
        double v = 0;
        for (int32_t a = 0; a < n; ++a) v += Z[(size_t)i * n + a] * HZ[(size_t)a * k + j];
        Hk[(size_t)i * k + j] = v;
      }
  } else {
    Hk = E.cacheH;
  }
  std::vector<double> scale((size_t)k), inv(Hk);
  for (int32_t j = 0; j < k; ++j) scale[(size_t)j] = std::sqrt(Hk[(size_t)j * k + j]);
  if (invertSym(inv, k, E.f->pool) < k) return;
  // The largest variance inflation H_jj (H^-1)_jj bounds the condition of
  // the scaled cross-products from below; below 1e4 their step already
  // holds some 12 digits and is kept.
  double inflation = 0;
  for (int32_t j = 0; j < k; ++j) inflation = std::max(inflation, Hk[(size_t)j * k + j] * inv[(size_t)j * k + j]);
  if (!(inflation >= kQrInflation)) return;
  const int32_t nobs = E.cacheNobs;
  LeastSquaresState& Q = leastSquaresState(E);
  E.Lt = cholLower(E.sInv, E.neq);
  Q.qrBasis = Z;
  Q.qrFree = constrained ? k : 0;
  // A model linear in its parameters has r(b) = r(0) + J b with the same
  // rows J at every point. The rows at zero, with their residuals carried
  // to the estimates in double-double, give the correction without the
  // rounding of residuals the program computes in double (a few units of
  // the data's last digit, which on these designs moves the correction
  // well above the estimates' own last digit). The model counts as linear
  // only when the rows at zero and at the estimates give the same
  // triangle, bit for bit, over the same observations, and its own
  // residuals at the estimates agree with the carried ones.
  const std::vector<double> zero((size_t)n, 0.0);
  RowQr atZero(k, scale.data());
  Q.qrLinear.clear();
  Q.qrG.assign((size_t)n, twofold::Sum{});
  Q.qrLinearOk = true;
  Q.qrPos = 0;
  E.setParms(zero.data());
  Q.rowQr = &atZero;
  Q.qrShift = o->parms;
  E.runPass(PassKind::Rows);
  Q.qrShift = nullptr;
  const int32_t nobsZero = E.nobs, errorsZero = E.errors;
  RowQr qr(k, scale.data());
  E.setParms(o->parms);
  Q.rowQr = &qr;
  Q.qrCheck = true;
  E.runPass(PassKind::Rows);
  Q.qrCheck = false;
  Q.rowQr = nullptr;
  Q.qrBasis.clear();
  Q.qrFree = 0;
  E.cacheValid = false;
  const bool linear = Q.qrLinearOk && errorsZero == 0 && nobsZero == E.nobs && Q.qrPos == Q.qrLinear.size() &&
                      atZero.sameTriangle(qr);
  Q.qrLinear = std::vector<double>();
  std::vector<double> z((size_t)k);
  if (E.nobs != nobs || !(linear ? atZero : qr).solve(z.data(), 1e-15)) return;
  // Linear: the correction from the exactly summed (rows)'(residuals),
  // which vanish at the least-squares solution, through the triangle; the
  // factorization's rounding then scales with the small correction, not
  // with the large residuals. Under constraints that sum is taken into the
  // free directions exactly too.
  if (linear) {
    std::vector<double> gHi((size_t)k), gLo((size_t)k), zn((size_t)k);
    for (int32_t j = 0; j < k; ++j) {
      twofold::Sum g;
      if (constrained) {
        for (int32_t a = 0; a < n; ++a) {
          const double c = Z[(size_t)j * n + a];
          if (c == 0) continue;
          g.addProduct(c, Q.qrG[(size_t)a].hi);
          g.addProduct(c, Q.qrG[(size_t)a].lo);
        }
      } else {
        g = Q.qrG[(size_t)j];
      }
      twofold::twoSum(g.hi, g.lo, gHi[(size_t)j], gLo[(size_t)j]);
    }
    if (atZero.solveNormal(gHi.data(), gLo.data(), zn.data(), 1e-15)) {
      z = zn;
      o->refineExact = 1;
    }
  }
  Q.qrG.clear();
  // The refinement steps to parms - delta; under constraints delta = Z z.
  for (int32_t i = 0; i < n; ++i) {
    double v = 0;
    if (constrained)
      for (int32_t j = 0; j < k; ++j) v += Z[(size_t)j * n + i] * z[(size_t)j];
    else
      v = z[(size_t)i];
    s->delta[i] = v;
  }
}

// A converged fit's parameters that the working set holds alone are put
// exactly on their bounds (the iterations leave them within the
// constraint tolerance); the objective and its matrices follow them, the
// convergence measures the fit ended on are kept.
void holdOnBounds(OptState* o) {
  const double r = o->convR, ppc = o->ppc, rpc = o->rpc;
  const int32_t pi = o->ppcIndex, ri = o->rpcIndex;
  if (modoptim_snapheld(o) == 0) return;
  o->needHessian = 1;
  modoptim_evalobj(o);
  modoptim_refresh(o);
  o->convR = r;
  o->ppc = ppc;
  o->rpc = rpc;
  o->ppcIndex = pi;
  o->rpcIndex = ri;
}

// Binds the method: its definition and family, S and the weight it gives,
// the START= grid before the first method, the GMM weight and whether the
// variance stage runs. False when the method cannot run (said in the log);
// `requested` turns to 0 when the variance stage keeps the method from
// writing rows.
bool bindMethod(MethodRun& E, int32_t id, int32_t& requested, bool last, bool& varOn) {
  E.methodId = id;
  modhtst_clear(E.run);
  E.m = &estmethod_def(id);
  E.name = trimmed(E.m->name);
  E.cacheValid = false;
  E.objFull = true;
  E.objCalls = 0;
  RunContext* run = E.run;
  const bool diag = E.m->single != 0;
  E.f->derivInObjPass = E.m->family->likelihood ? 1 : 0;
  if (!E.m->family->bind(E)) return false;
  E.sNoteWanted = requested != 0 && E.m->family->sumOfSquares;
  E.setWeight(diag ? MethodRun::identity(E.neq) : E.sMat, diag, E.sNoteWanted);
  E.sUsed = diag ? MethodRun::identity(E.neq) : E.sMat;
  if (E.firstMethod) {
    E.firstMethod = false;
    startGrid(E);
    if (run->ps->stop) return false;
  }
  const bool gmm = E.m->family->momentWeight;
  if (!gmmBindWeight(E, gmm)) return false;
  // The variance stage of the least-squares and instrumental methods. Its
  // parameters cannot be held to constraints: the last method fails, a
  // first stage writes no rows.
  varOn = E.nv > 0 && !gmm && E.m->family->sumOfSquares;
  E.varModels = false;
  E.vEst.clear();
  if (varOn && (E.f->restr || run->ps->bounds.head)) {
    if (last) {
      qzMsgPut(kDomain, msg235::kParametersVarianceEquationsCannotEstimated, {MsgArg::S(E.name.c_str())});
      return false;
    }
    requested = 0;
  }
  return true;
}

// The iterations of a method, with the variance stage's rounds.
struct MethodIterations {
  OptState* o = nullptr;
  int32_t status = 0, iters = 0, varFailed = 0;
};

// An iterated method after a variance stage goes on from the S of the
// scaled residuals and updates S after each minimisation until it settles:
// a step-by-step update would start from the minimum of the last S, where
// no step can lower the objective. The status of the last minimisation;
// its iterations are added to `iters`.
int32_t settleS(MethodRun& E, OptState* o, int32_t& iters) {
  int32_t status = 0;
  const OptFn afterStep = o->afterStepFn, convTest = o->convTestFn;
  o->afterStepFn = nullptr;
  o->convTestFn = nullptr;
  for (int32_t k = 0; k <= std::max(o->maxIter, 1); ++k) {
    E.setParms(o->parms);
    E.runPass(PassKind::Objective);
    if (E.nobs <= 0) {
      status = 1;
      break;
    }
    E.renewCount(o);
    E.renewS();
    if (k > 0 && E.sChange <= E.converge2) break;
    o->iter = 0;
    status = modoptim_iterate(o);
    iters += o->iter;
    if (status != 0) break;
  }
  o->afterStepFn = afterStep;
  o->convTestFn = convTest;
  return status;
}

// Iterates the method from the parameters' values; false when it ends the
// method (said in the log, with the stop flag where the FIT stops).
bool iterateMethod(MethodRun& E, bool varOn, MethodIterations& it) {
  RunContext* run = E.run;
  OptState* o = methodOptimiser(E);
  if (!o) o = newOptimiser(E);
  if (!o) {
    qzMsgPut(kDomain, msg235::kOutOfMemoryProcedureNotAllocateStorage);
    run->ps->stop = 1;
    return false;
  }
  for (int32_t j = 0; j < E.np; ++j) {
    double v = *E.p->parmRecs[j].value;
    if (notfinite(v)) v = 0.0001;
    o->parms[j] = o->prevParms[j] = v;
  }
  E.converge2 = run->opts->converge2 > 0 ? run->opts->converge2 : o->converge;
  E.sChange = kMissing;
  if (E.m->iterated) {
    o->afterStepFn = MethodRun::afterStep;
    o->convTestFn = MethodRun::convTest;
  }
  // The likelihood iterates on quasi-Newton updates of its gradients.
  o->quasiNewton = E.m->family->quasiNewton ? 1 : 0;
  o->auxCount = E.m->family->quasiNewton ? 20 : 0;
  o->confirmFn = E.m->family->confirm ? E.m->family->confirm(E) : nullptr;
  o->termsPerObs = E.neq;
  o->iter = 0;
  // The floor is relative to the data: SINGULAR= until the first full pass
  // has the actual values' scale.
  o->objFloor = E.f->derivTol;
  E.floorDue = true;
  // A method weighted across equations by the S of a first stage (SUR,
  // 3SLS) starts at that stage's estimates: its own step is taken before R
  // can say that it has converged (with nearly uncorrelated residuals the
  // step is small, but it is the whole difference from the first stage).
  o->stepFirst = E.neq > 1 && !E.m->single && !E.m->iterated && E.m->family->sumOfSquares && !E.m->family->momentWeight;
  E.printS(0);
  int32_t status = modoptim_iterate(o);
  // A converged least-squares or instrumental fit takes one more full
  // Gauss step, computed at its solution: the steps that reached it were
  // computed from the large residuals of points far away and carry their
  // rounding, this one from the small residuals of the solution. A fit
  // that converged at its start, without a step, keeps the values it was
  // given: a refit from refined estimates reproduces them.
  if (status == 0 && o->iter > 0 && !varOn && !E.m->iterated && E.m->family->sumOfSquares) {
    o->refineExact = 0;
    qrCorrection(E, o);
    modoptim_refine(o);
  }
  if (status == 0) holdOnBounds(o);
  o->quasiNewton = 0;
  int32_t iters = o->iter;
  // The variance stage alternates with the equations' minimisation twice;
  // an iterated method, whose S has settled, ends with the second stage.
  int32_t varFailed = 0;
  for (int32_t round = 0; varOn && status == 0 && round < 2; ++round) {
    E.setParms(o->parms);
    // The stage's passes leave the equations' counts as they were.
    const int32_t nobs = E.nobs, rows = E.rowsSeen, errors = E.errors;
    varFailed = varStage(E);
    E.nobs = nobs;
    E.rowsSeen = rows;
    E.errors = errors;
    if (varFailed == -1) {
      qzMsgPut(kDomain, msg235::kOutOfMemoryProcedureNotAllocateStorage);
      run->ps->stop = 1;
      return false;
    }
    if (varFailed) {
      status = 1;
      break;
    }
    E.varModels = true;
    E.cacheValid = false;
    if (E.m->iterated && round == 1) break;
    if (!E.m->iterated) {
      o->iter = 0;
      status = modoptim_iterate(o);
      iters += o->iter;
      continue;
    }
    status = settleS(E, o, iters);
  }
  o->confirmFn = nullptr;
  E.f->head.iteration = iters;
  // The history of ITPRINT alone is one table for the task: the rows of
  // this method are listed now, ahead of its results.
  if (o->iterTable && o->historyFn && o->printLevel <= 1 && !o->printXpx && !o->printInvXpx) {
    ObjAttr part[] = {ObjAttr::Int(kOaRowPart, 1)};
    if (objsend(o->iterTable, nullptr, kMsgClose, 1, part) < 0) {
      qzMsgPut(kDomain, msg235::kOutOfMemoryProcedureNotAllocateStorage);
      run->ps->stop = 1;
      return false;
    }
  }
  it.o = o;
  it.status = status;
  it.iters = iters;
  it.varFailed = varFailed;
  return true;
}

fitresults::MethodResults resultsOf(const MethodRun& E) {
  fitresults::MethodResults r;
  r.method = E.name.c_str();
  r.p = E.p;
  r.np = E.np;
  r.nobs = E.nobs;
  r.nobsUsed = E.nobsUsed;
  r.sMat = &E.sMat;
  r.sUsed = &E.sUsed;
  r.vp = E.vp;
  r.nv = E.nv;
  r.varAlternate = E.f->varAlternate != 0;
  r.vEst = &E.vEst;
  r.vCov = &E.vCov;
  r.vDf = &E.vDf;
  r.vNobs = E.vNobs;
  return r;
}

void outRow(RunContext* run) {
  if (MethodRun* E = MethodRun::current) modoutd_putobs(run, E->name.c_str(), false);
}

// A method that did not converge: its OUTEST= row, the change of the
// parameters, the collinearity of a small problem and why it stopped;
// with requested statistics, the results where the iterations stopped.
void reportFailure(MethodRun& E, OptState* o, int32_t requested, int32_t iters, bool last) {
  RunContext* run = E.run;
  const bool diag = E.m->single != 0;
    if (requested)
      zeltest_putoutest(run, kHoldOutEst, E.name.c_str(), false, E.nobs, fitresults::outestValues(resultsOf(E), o->parms).data(), false,
                        nullptr, nullptr);
    parmChange(E, o);
    failXpx(E, o);
    // Without COLLIN, a small problem that failed shows its collinearity.
    // A quasi-Newton matrix is no cross-products of derivatives to show.
    if (!run->opts->collin && !E.m->family->quasiNewton && E.np >= 1 && E.np <= 20 && !run->ps->print.noPrint &&
        E.fullAt(o->parms))
      collinTable(E, E.cacheH);
    stopReason(E, o, iters);
    abandonNote(run);
    // The results where the iterations stopped, marked as not converged.
    if (requested && iters > 0 && !run->ps->stop) {
      const MethodStats st = finalStats(E, o, diag, false);
      minSummary(E, o, false, iters);
      methodTables(E, o, false, st);
      // The tests where the iterations stopped: no likelihood ratio, whose
      // unrestricted objective is not a minimum.
      if (!st.covMissing) {
        TestMethod tm = testMethod(E, o, st);
        tm.converged = false;
        modhtst_run(run, st.packedCov.data(), tm, requested, [&] { return execTests(E); });
      }
      if (run->opts->collin) collinTable(E, st.gaussNewton);
      // OUTCAT= stores the model where the iterations stopped, and says
      // that its estimates did not converge; the stored model keeps that
      // too (its convergence status), and its load says it again.
      if (last && run->opts->catName[0] && run->opts->catModName[0]) {
        StoredFit fit = methodStoredFit(E, o, st);
        fit.convergeStatus = o->status > 0 && o->status <= 5 ? o->status : kOptStatusStepFailed;
        const std::string model = asciiUpper(run->opts->catModName);
        const std::string iterations = std::to_string(iters);
        qzMsgPut(kDomain, msg235::kStoredEstimatesNotConverged,
                 {MsgArg::S(model.c_str()), MsgArg::S(E.name.c_str()), MsgArg::S(iterations.c_str()),
                  MsgArg::S(modstore_convergetext(fit.convergeStatus)),
                  MsgArg::S(std::to_string(fit.convergeStatus).c_str())});
        zeltest_storemodel(run, [](RunContext* r) { modpass_run(r, PassLetter::Objective, outRow); }, &fit);
      }
    }
    // A model OUTCAT= asked for and not stored above (no step was made,
    // so there are no estimates to store): said, not left out in silence.
    if (requested && last && run->opts->catName[0] && run->opts->catModName[0] && !run->ps->stop) {
      const std::string model = asciiUpper(run->opts->catModName);
      qzMsgPut(kDomain, msg235::kStoredModelNotStoredNoStep,
               {MsgArg::S(model.c_str()), MsgArg::S(E.name.c_str()),
                MsgArg::S(modstore_convergetext(o->status > 0 && o->status <= 5 ? o->status : kOptStatusStepFailed))});
      run->opts->catName[0] = 0;
    }
}

// A method that converged (or was evaluated at its values): its final
// statistics, tables, TEST statements and CLPARMS limits, residual tests,
// results and OUT= data sets. False when the FIT stops.
bool reportSuccess(MethodRun& E, OptState* o, int32_t requested, bool last, int32_t iters) {
  RunContext* run = E.run;
  const bool diag = E.m->single != 0;
  const bool plots = requested && modfitplots_wanted(run);
  const MethodStats st = finalStats(E, o, diag, true, plots);
  const std::vector<double>& cov = st.cov;
  const bool covMissing = st.covMissing;
  // PRINTALL shows a method run only as the first stage of another too
  // (its tables, not its output data sets, ESTIMATE or TEST results).
  if (requested || run->opts->printAll) {
    sscpTables(E);
    minSummary(E, o, true, iters);
    methodTables(E, o, true, st, requested != 0);
    if (!covMissing) covTables(E, cov);
    if (E.m->family->momentWeight && !gmmState(E).gmmRankShort && !run->ps->print.noPrint)
      fitrpt_gmmtest(run, (int32_t)gmmState(E).gmmLayout.size(), E.np, st.gmmStat, E.nobsUsed);
  }
  // OUTV=: the moment covariance at the estimates (an iterated GMM already
  // weights with it).
  if (E.m->family->momentWeight && modoutdata_defined(run, kHoldOutV)) {
    std::vector<double> V = gmmState(E).gmmV;
    if (estmethod_familyrequested(*run->opts, E.m->family, &EstMethodDef::iterated) || momentCov(E, false, &V)) {
      const int32_t q = (int32_t)gmmState(E).gmmLayout.size();
      momentCovBasis(E, V, true);
      std::vector<double> packedV((size_t)q * (q + 1) / 2);
      for (int32_t i = 0; i < q; ++i)
        for (int32_t j = 0; j <= i; ++j) packedV[(size_t)packed_index(i, j)] = V[(size_t)i * q + j];
      modoutes_putoutvrows(run, E.name.c_str(), packedV.data(), q, gmmLabels(E));
    }
  }
  // The TEST statements see a copy of the method's covariance taken here.
  if (!covMissing) modhtst_run(run, st.packedCov.data(), testMethod(E, o, st), requested, [&] { return execTests(E); });
  if (requested && run->opts->prl && !run->ps->stop) profileLimits(E, o, st);
  if (requested) {
    if (run->opts->collin) collinTable(E, st.gaussNewton);
    esttests_run(run, E.p, E.name.c_str(), E.m->family->kind, E.m->family->momentWeight, E.normFinal.get(),
                 &st.active);
    if (run->ps->stop) return false;
    if (!covMissing) {
      // The latest fit of each method, for the comparison of methods.
      MethodFit fit{E.name, st.est, st.packedCov, std::string((size_t)E.np, '1')};
      for (int32_t j = 0; j < E.np; ++j)
        if (notfinite(st.se[(size_t)j])) fit.status[(size_t)j] = '0';
      auto same = std::find_if(E.fits.begin(), E.fits.end(), [&](const MethodFit& m) { return m.method == E.name; });
      if (same != E.fits.end()) *same = std::move(fit);
      else E.fits.push_back(std::move(fit));
    }
  }
  fitresults::storeResults(resultsOf(E), st.est, st.se, st.df);
  // A method run only as the first stage of another writes no rows.
  // OUTSN= holds the likelihood's correlations of the residuals' normal
  // scores; the other methods have no distribution of their own and give
  // their S.
  if (requested) {
    const auto outsn = E.m->family->outsnRows;
    fitresults::writeResults(run, resultsOf(E), st.est, cov, covMissing, st.held, outsn == nullptr);
    if (outsn) outsn(E, st.est);
  }
  if (plots) {
    std::vector<double> mse((size_t)E.neq);
    std::vector<int32_t> nobs((size_t)E.neq, E.nobsUsed);
    for (int32_t e = 0; e < E.neq; ++e) mse[(size_t)e] = E.sMat[(size_t)e * E.neq + e];
    // GMM's covariance is not the cross-products' inverse: no leverage.
    const FitPlotsMethod pm{E.m->name, !E.m->family->momentWeight, E.nobsUsed, mse.data(), nobs.data()};
    modfitplots_run(run, pm);
  }
  // The embedded interface's results, after the last method asked for.
  if (requested && last) deliverFitResults(run, [&] { return methodStoredFit(E, o, st); });
  // The model store of OUTCAT=, after the last method asked for.
  if (requested && last && run->opts->catName[0]) {
    const StoredFit fit = methodStoredFit(E, o, st);
    zeltest_storemodel(run, [](RunContext* r) { modpass_run(r, PassLetter::Objective, outRow); }, &fit);
  }
  return true;
}

// Runs one method; true when it converged.
bool runMethod(MethodRun& E, int32_t id, int32_t requested, bool last) {
  bool varOn = false;
  if (!bindMethod(E, id, requested, last, varOn)) return false;
  MethodIterations it;
  if (!iterateMethod(E, varOn, it)) return false;
  RunContext* run = E.run;
  OptState* o = it.o;
  const int32_t status = it.status, varFailed = it.varFailed;
  int32_t iters = it.iters;
  // MAXITER=0 asks for the statistics at the given values: no step is
  // made, and the method is not failed for it.
  const bool evaluated = status != 0 && o->status == kOptStatusIterLimit && o->maxIter == 0;
  const bool converged = status == 0;
  const bool limitHit = o->status == kOptStatusIterLimit;
  // The iteration that found the limit exceeded is not one that was made.
  if (limitHit && iters > 0) iters -= 1;
  E.f->head.iteration = iters;
  E.setParms(o->parms);
  // A method whose tables are shown says where its data stopped short of
  // the RANGE end and which input values were too large, as SOLVE does.
  if (requested || run->opts->printAll) modpass_datanotes(run);
  const int32_t minObs = E.np;
  // A program that stopped the pass (ABORT, a failure) has said so and
  // ended the work: the observations it did not reach are not a shortage.
  if ((E.nobs < minObs || E.nobs == 0) && run->ps->stop) return false;
  if (E.nobs < minObs || E.nobs == 0) {
    char label[64];
    std::snprintf(label, sizeof label, "%s Iteration %d", E.name.c_str(), iters);
    // How often the program failed, and whether already at the start values.
    const int32_t failures = run->ds ? run->ds->pass.errorTotal : 0;
    const bool programErrors = E.errors > 0;
    if (programErrors) note(run, msg235::kModelProgramFailedTimesObservations, {MsgArg::I(failures), MsgArg::I(E.errors)});
    // No start could be made that meets the constraints: no observation
    // was read, and the count of them says nothing of the cause.
    if (E.nobs == 0 && !programErrors && o->status == kOptStatusStartNotEvaluable && o->restrFn)
      qzMsgPut(kDomain, msg235::kConstraintsInfeasible, {MsgArg::S(E.name.c_str())});
    else
      qzMsgPut(kDomain, msg235::kUsedObservationsLeastNeededEstimateError,
               {MsgArg::S(label), MsgArg::I(E.nobs), MsgArg::I(minObs)});
    if (programErrors && iters == 0) note(run, msg235::kModelProgramFailedStartValues, {});
    if (programErrors && E.nobs == 0) {
      note(run, msg235::kNoObservationUsedErrorsModel, {});
      // The errors the note promises: the program's own list of them.
      qzExecErrorDump(1, run->program);
      // A failed integration of the differential equations is one of them.
      dertfailnote(run);
    }
    note(run, abandonedMsg(run), {});
    return false;
  }
  // Under MISSING=PAIRWISE an equation may have lost every observation:
  // nothing estimates its parameters, and the method fails.
  if (E.pairwise && E.f->eqMissing) {
    bool empty = false;
    for (int32_t e = 0; e < E.neq; ++e) {
      if (E.nobs - E.f->eqMissing[e] > 0) continue;
      const SymbolRecord* nm = e < E.p->nameSyms.count ? E.p->nameSyms.items[e] : E.p->eqSyms.items[e];
      qzMsgPut(kDomain, msg235::kEquationNoObservationPairwise, {MsgArg::S(nm->name), MsgArg::S(E.name.c_str())});
      empty = true;
    }
    if (empty) {
      note(run, abandonedMsg(run), {});
      return false;
    }
  }
  // Parameters the data cannot tell apart are found before the report,
  // which then says that the method converged with warnings.
  if (E.m->family->sumOfSquares && E.fullAt(o->parms)) E.markDependent(E.cacheH, o, true);
  // Durbin-Watson orders from the count of observations on have no pairs.
  if ((requested || run->opts->printAll) && run->opts->dw > 0 && run->opts->dw >= E.nobs) {
    qzMsgPut(kDomain, msg235::kDwOrderNotBelowObservations, {MsgArg::I(run->opts->dw), MsgArg::I(E.nobs)});
  }
  convReport(E, o, MethodEnd{converged, iters, limitHit, evaluated});
  if (varFailed) {
    const int reason = varFailed == 4 ? msg235::kIterationLimitReached : varFailed == 1 || varFailed == 5 ? msg235::kObjectiveNotEvaluated : msg235::kNoStepReducedObjective;
    char why[160];
    qzMsgFormat(kDomain, reason, {}, why, sizeof why);
    note(run, msg235::kParametersVarianceEquationsNotEstimated, {MsgArg::S(E.name.c_str()), MsgArg::S(why)});
  }
  if (!converged && !evaluated) {
    reportFailure(E, o, requested, iters, last);
    return false;
  }
  return reportSuccess(E, o, requested, last, iters);
}

// The FIT's final method: of the methods it asks for, the one of the
// lowest final rank (EstMethodDef::finalRank).
int32_t lastRequested(const EstRequests& q) {
  int32_t last = -1;
  for (int32_t id = 0; id < kEstMethodCount; ++id)
    if (q.*estmethod_def(id).asked && (last < 0 || estmethod_def(id).finalRank < estmethod_def(last).finalRank))
      last = id;
  return last;
}

// Binds the method run to the current BY group of the FIT: its main
// problem, the parameters at their saved starts, the work areas of the
// passes and the equations' own instrument lists. False when the group
// has no equation or no parameter.
bool bindGroup(MethodRun& E, RunContext* run) {
  ProcState* ps = run->ps;
  FitState* f = run->fit;
  E.run = run;
  E.f = f;
  E.p = &f->prob[kProbMain];
  E.neq = E.p->eqSyms.count;
  E.np = E.p->parms.count;
  E.k = f->nInst;
  if (E.neq <= 0 || E.np <= 0) return false;
  // Every BY group starts from the saved starts (the START= grid, when
  // there is one, is searched from there by the first method).
  for (int32_t j = 0; j < E.np; ++j) {
    const double v = modparmin_startvalue(E.p->parms.items[j]);
    if (notfinite(modparmin_ownstart(E.p->parms.items[j]))) E.noStart.push_back(E.p->parms.items[j]);
    E.p->parmRecs[j].estimate = v;
    if (E.p->parmRecs[j].value) *E.p->parmRecs[j].value = v;
  }
  E.r.assign((size_t)E.neq, 0.0);
  E.J.assign((size_t)E.neq * E.np, 0.0);
  E.z.assign((size_t)std::max(E.k, 1), 0.0);
  E.rr.assign((size_t)E.neq * E.neq, 0.0);
  E.H.assign((size_t)E.np * E.np, 0.0);
  E.g.assign((size_t)E.np, 0.0);
  E.zz.assign((size_t)E.k * E.k, 0.0);
  E.zr.assign((size_t)E.neq * E.k, 0.0);
  E.zj.assign((size_t)E.neq * E.k * E.np, 0.0);
  E.u.assign((size_t)E.neq, 0.0);
  E.sMat = MethodRun::identity(E.neq);
  E.sW = E.sMat;
  E.dfShare.assign((size_t)E.np, 0.0);
  E.rowsInForce = 0;
  // MISSING=PAIRWISE: the passes keep the per-equation counts the
  // observation loop clears, and the reports read them.
  E.pairwise = ps->print.missingPairwise && f->eqNobs && f->eqWsum && f->eqFlag && f->current == E.p;
  E.eqOut.assign((size_t)E.neq + 1, '0');
  f->eqMissing = E.pairwise ? f->eqNobs : nullptr;
  varBind(E);
  // Equations with instruments of their own. An instrument the setup
  // dropped from the common list (it is neither read nor assigned) is
  // dropped from the equation's list too.
  E.ownLists = ps->instrumentChain != nullptr && f->instrumented && E.k > 0;
  if (E.ownLists) {
    E.inst.assign((size_t)E.neq, {});
    E.instOff.assign((size_t)E.neq, 0);
    for (int32_t e = 0; e < E.neq; ++e) {
      const EqRecord& q = E.p->eqs[e];
      std::vector<int32_t>& I = E.inst[(size_t)e];
      if (q.instList)
        for (int32_t a = 0; a < q.nInst && a < q.instList->count; ++a)
          for (int32_t i = 0; i < E.k; ++i)
            if (f->instList.items[i] == q.instList->items[a]) {
              I.push_back(i);
              break;
            }
      E.instOff[(size_t)e] = E.nMom;
      E.nMom += (int32_t)I.size();
    }
  }
  return true;
}

// What the FIT asks for, as the method sequence reads it; a FIT without
// any method request fits by OLS.
EstRequests requestsOf(RunContext* run, bool sdata) {
  const StmtOptions* o = run->opts;
  const FitState* f = run->fit;
  EstRequests q{};
  // A method asked for and turned off is not asked for.
  for (int32_t id = 0; id < kEstMethodCount; ++id) {
    const EstMethodDef& d = estmethod_def(id);
    const bool off = d.off && o->*d.off;
    if (d.request) q.*d.asked = o->*d.request && !off;
    if (d.askedOff) q.*d.askedOff = off;
  }
  q.like = f->likeFlag != 0;
  q.likeFiml = f->tDistFlag != 0;
  q.needInst = f->instrumented != 0;
  q.sdata = sdata;
  q.vdata = modvdat_matrix(run, nullptr) != nullptr;
  // A FIT without any method request fits by OLS.
  // (NOOLS alone counts as a request.)
  bool any = q.olsOff;
  for (int32_t id = 0; id < kEstMethodCount; ++id) any |= q.*estmethod_def(id).asked;
  if (!any) q.ols = true;
  return q;
}

// The notes on the plan before any method runs: equations the instrumental
// methods cannot identify with their own instruments, and shared
// parameters under single-equation methods.
void planWarnings(MethodRun& E, const std::vector<EstPlanStep>& plan) {
  ProcState* ps = E.run->ps;
  // An equation with fewer instruments of its own than parameters cannot
  // be identified by the instrumental methods.
  bool ivPlanned = false;
  for (const EstPlanStep& s : plan) ivPlanned |= estmethod_def(s.method).family->instruments;
  if (E.ownLists && ivPlanned)
    for (int32_t e = 0; e < E.neq; ++e) {
      const EqRecord& eq = E.p->eqs[e];
      std::vector<int32_t> parms;
      for (int32_t t = 0; t < eq.nDerivs; ++t)
        if (std::find(parms.begin(), parms.end(), eq.derivs[t].parmIndex) == parms.end())
          parms.push_back(eq.derivs[t].parmIndex);
      const int32_t have = (int32_t)E.inst[(size_t)e].size();
      if (have >= (int32_t)parms.size()) continue;
      const SymbolRecord* nm = e < E.p->nameSyms.count ? E.p->nameSyms.items[e] : E.p->eqSyms.items[e];
      qzMsgPut(kDomain, msg235::kEquationInstrumentsOwnFewerParameters, {MsgArg::S(nm->name), MsgArg::I(have), MsgArg::I((int32_t)parms.size())});
      ++ps->fitWarnings;
    }
  // Single-equation methods treat a parameter shared by equations one
  // equation at a time; say so once.
  for (int32_t j = 0; j < E.np; ++j)
    if (E.p->parmRecs[j].useCount > 1) {
      bool single = false;
      for (const EstPlanStep& s : plan) single |= s.requested && estmethod_def(s.method).single != 0;
      if (single) {
        qzMsgPut(kDomain, msg235::kParameterSharedSeveralEquationsSingle, {MsgArg::S(E.p->parms.items[j]->name)});
        ++ps->fitWarnings;
      }
      break;
    }
}

// The output data sets of the task, defined at its first BY group.
void defineOutputs(MethodRun& E) {
  RunContext* run = E.run;
  ProcState* ps = run->ps;
  if (run->ds->holders[kHoldOutEst].table && !modoutdata_defined(run, kHoldOutEst)) {
    // The variance stage's parameters follow the equations'.
    std::vector<SymbolRecord*> all(E.p->parms.items, E.p->parms.items + E.p->parms.count);
    if (E.vp) all.insert(all.end(), E.vp->parms.items, E.vp->parms.items + E.nv);
    const SymbolList list{(int32_t)all.size(), all.data(), nullptr};
    modoutes_defoutest(run, kHoldOutEst, list);
  }
  if (run->ds->holders[kHoldOutV].table && !modoutdata_defined(run, kHoldOutV)) modoutes_putoutv(run);
  for (int h : {kHoldOutS, kHoldOutSUsed, kHoldOutSN})
    if (run->ds->holders[h].table && !modoutdata_defined(run, h)) modoutes_defouts(run, h, E.p->nameSyms);
  if (run->ds->holders[kHoldOut].table && !modoutdata_defined(run, kHoldOut) && !E.f->familyLater) modoutd_defout(run);
  for (auto* h = static_cast<HypStmtRecord*>(ps->tests.head); h; h = h->next)
    if (h->outData && h->block) modoutes_deftest(run, h);
  for (auto* h = static_cast<HypStmtRecord*>(ps->estimates.head); h; h = h->next)
    if (h->outData && h->block) modoutes_defestimate(run, h, h->block->restrSyms, h->block->nRestr);
}

}  // namespace fitmethod

  // namespace

// The output group of a method's tables: named after the method, with a
// leading digit spelt out ("2SLS" is "TwoSLS", "3SLS" "ThreeSLS") so the
// name is a valid object name. Null when nothing is printed.
void* methodGroup(RunContext* run, const std::string& method, bool shown) {
  void* mgr = run->ps->outputManager;
  if (!shown || !mgr || run->ps->print.noPrint) return nullptr;
  std::string name = method;
  if (!name.empty() && (name[0] == '2' || name[0] == '3')) name = (name[0] == '2' ? "Two" : "Three") + name.substr(1);
  ObjAttr g[] = {ObjAttr::Obj(kOaNewObject, nullptr), ObjAttr::Str(kOaName, qzStringFromC(name.c_str())),
                 ObjAttr::Str(kOaLabel, qzStringFromMsgFmt(msg235::kDomain, msg235::kMethodGroupTitle, {MsgArg::S(method.c_str())}))};
  if (objsend(mgr, nullptr, kMsgOpenGroup, 3, g) < 0) return nullptr;
  return g[0].value.p;
}

void zeltrun(RunContext* run) {
  using namespace fitmethod;
  ProcState* ps = run->ps;
  FitState* f = run->fit;
  if (ps->stop || !f) return;
  MethodRun E;
  if (!bindGroup(E, run)) return;
  MethodRun::current = &E;
  modmiss_fitpass = zeltobs_misspass;
  gSectionWord = kSectionModel;
  qzExecAreaBind(&gSectionWord, run->program);
  struct Unbind {
    RunContext* run;
    ~Unbind() {
      MethodRun::current = nullptr;
      qzExecAreaBind(nullptr, run->program);
    }
  } unbind{run};

  const StmtOptions* o = run->opts;
  // Only a matrix actually read counts (SDATA=_NULL_ gives none).
  const std::vector<double> sdata = modsdat_matrix(run, E.neq);
  const EstRequests q = requestsOf(run, !sdata.empty());
  bool surNoSource = false;
  const std::vector<EstPlanStep> plan = zeltrun_plan(q, &surNoSource);
  // A later family of methods on a set-up of its own holds the FIT's last method.
  const int32_t lastId = f->familyLater ? -1 : lastRequested(q);
  planWarnings(E, plan);
  // The output data sets are defined once per task, at its first BY group.
  if (run->ds && !ps->stop) defineOutputs(E);
  for (const EstPlanStep& s : plan) {
    if (ps->stop) return;
    const MethodFamily& family = *estmethod_def(s.method).family;
    if (family.firstStageVarianceStart && family.firstStageVarianceStart(*f, *o)) varStart(E);
    // The one step whose S comes from OLS is the one SUR may start without.
    if (s.sSource == kSFromOls && surNoSource) {
      qzMsgPut(kDomain, msg235::kSurNoSourceResidualCovariance);
      ++ps->fitWarnings;
    }
    if (s.sSource == kSIdentity) E.sMat = MethodRun::identity(E.neq);
    else if (s.sSource == kSFromOls && E.haveSOls) E.sMat = E.sOls;
    else if (s.sSource == kSFrom2sls && E.haveS2sls) E.sMat = E.s2sls;
    // A matrix read from SDATA= is every method's starting S.
    if (!sdata.empty()) E.sMat = sdata;
    // The moment and likelihood methods need every equation at every
    // observation they use: pairwise handling ends here, with a note.
    if (family.wholeObservations && ps->print.missingPairwise) {
      note(run, msg235::kCannotUseMissingPairwiseTurned, {MsgArg::S(trimmed(estmethod_def(s.method).name).c_str())});
      ps->print.missingPairwise = 0;
      E.pairwise = false;
      f->eqMissing = nullptr;
    }
    // A method whose tables are shown has them in a group of its own, so
    // that two methods' tables of the same name can be told apart.
    void* group = methodGroup(run, trimmed(estmethod_def(s.method).name), s.requested != 0 || o->printAll);
    // GMM starts from the 2SLS estimates; with 2SLS turned off it starts
    // from the values the parameters hold (the iterated form always does).
    if (family.momentWeight && !estmethod_def(s.method).iterated && q.n2slsOff) {
      qzMsgPut(kDomain, msg235::kGmmStartsWithoutTwoSls);
      ++ps->fitWarnings;
    }
    const bool done = runMethod(E, s.method, s.requested, s.method == lastId);
    // The missing-value report ends every method, also one that failed.
    modmiss_reportfit(run);
    if (group) objsend(group, nullptr, kMsgCloseGroup, 0, nullptr);
    if (!done) {
      // A stage before the final method stopped the sequence: the model
      // OUTCAT= asked for is not stored, and the log says so, as it does
      // when the final method fails.
      if (s.method != lastId && run->opts->catName[0] && run->opts->catModName[0]) {
        qzLogPrintf(MsgSeverity::Warning,
                    "The model %s was not stored: its %s stage did not end with estimates, so the final method "
                    "was not run.",
                    asciiUpper(run->opts->catModName).c_str(), trimmed(estmethod_def(s.method).name).c_str());
        run->opts->catName[0] = 0;
      }
      return;
    }
    if (s.saveS == SKeptAs::OlsS) {
      E.sOls = E.sMat;
      E.haveSOls = true;
    } else if (s.saveS == SKeptAs::TwoSlsS) {
      E.s2sls = E.sMat;
      E.haveS2sls = true;
    }
  }
  if (!ps->stop && o->hausman) esttests_hausmanprint(run, E.fits);
  // OUT= rows at the final estimates, from a pass of their own: the
  // estimation passes write none.
  if (!ps->stop && !f->familyLater && modoutdata_defined(run, kHoldOut)) modpass_run(run, PassLetter::Objective, outRow);
}
