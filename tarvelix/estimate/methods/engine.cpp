// The core of one estimation method: the observation pass and what it
// accumulates, the cache of the last full pass, S and the weight it gives,
// the optimiser's objective, gradient and cross-products callbacks and the
// step between iterations, the restriction and section callbacks.
#include "tarvelix/estimate/methods/engine.h"
#include "tarvelix/estimate/methods/variance_stage.h"
#include "tarvelix/estimate/methods/gmm.h"

#include <cmath>
#include "tarvelix/obsloop/notes.h"
#include "tarvelix/estimate/passes/passes.h"
#include "tarvelix/frame/modtask.h"
#include "tarvelix/frame/objsend.h"
#include "tarvelix/linalg/packed.h"
#include "msg_codes.h"

namespace fitmethod {

// Clears the counters, the weight sum and the residual cross-products, and through statsBegin the
// equation statistics. H, g and obj keep their values, so a caller that sums into them has to
// clear them itself. sumsPass does its own clearing and does not come through here.
void MethodRun::fullPassBegin() {
  pass = PassKind::Full;
  rowsSeen = 0;
  statsBegin();
  nobs = 0;
  errors = 0;
  sumw = 0;
  std::fill(rr.begin(), rr.end(), 0.0);
}

bool MethodRun::readObs() {
  // The negated comparison also rejects a NaN weight, which a test for w <= 0 would let through.
  w = zeltobs_weight(run);
  if (!(w > 0)) return false;
  const double B = zeltobs_valuebound(w);
  auto unusable = [B](double x) { return notfinite(x) || std::fabs(x) >= B; };
  // A value too large to be used rejects the observation; with ITPRINT
  // (and the whole observation rejected) it is noted with its column.
  auto tooLarge = [&](const SymbolRecord* column, double x) {
    // Silent for missing values, and under pairwise, where one bad value costs an equation and not
    // the observation.
    if (pairwise || notfinite(x) || !run->opts || !run->opts->itPrint) return;
    passnote_out(run, msg235::kObservationIterationValueTooLarge,
                 {MsgArg::I(run->ds ? run->ds->pass.obsCounter : 0), MsgArg::I(f->head.iteration),
                  MsgArg::S(column ? column->name : ""), MsgArg::D(x)});
  };
  // The instruments serve all the equations, so an unusable one rejects the observation even under
  // pairwise.
  if (iv())
    for (int32_t i = 0; i < k; ++i) {
      const double v = *f->instList.items[i]->value;
      if (unusable(v)) {
        tooLarge(f->instList.items[i], v);
        return false;
      }
      z[(size_t)i] = v;
    }
  // Called once all k values are in z, because an element in the working basis can combine several
  // of the data's instruments.
  if (iv()) toInstrumentBasis();
  bool anyKept = false;
  for (int32_t e = 0; e < neq; ++e) {
    const EqRecord& q = p->eqs[e];
    // J holds one row of np derivatives per equation: with np = 3, equation 2 starts at element 6.
    // Only the columns listed in derivs are written below; the others keep what they held.
    double* row = J.data() + (size_t)e * np;
    bool out = false;
    const double v = *q.residValue;
    if (unusable(v)) {
      out = true;
      tooLarge(p->eqSyms.items[e], v);
    } else {
      r[(size_t)e] = v;
    }
    // Stops at the first unusable derivative. Columns before it are already written, which is why
    // an excluded equation has its whole list set to zero further down.
    for (int32_t t = 0; !out && t < q.nDerivs; ++t) {
      const double d = *q.derivs[t].derivValue;
      if (unusable(d)) {
        out = true;
        tooLarge(q.derivs[t].derivSym, d);
      } else {
        row[q.derivs[t].parmIndex] = d;
      }
    }
    // r and J may be partly overwritten when this returns, so they must not be read after a false
    // result; onPassRow leaves at once in that case.
    if (out && !pairwise) return false;
    if (pairwise) eqOut[(size_t)e] = out ? '1' : '0';
    if (out) {
      r[(size_t)e] = 0;
      for (int32_t t = 0; t < q.nDerivs; ++t) row[q.derivs[t].parmIndex] = 0;
    } else {
      anyKept = true;
    }
  }
  if (!anyKept) return false;
  // Divides the residual and its derivatives by the standard deviation, so that plain sums of
  // squares become variance-weighted ones. With h = 4, a residual of 6 becomes 3 and a derivative
  // of 2 becomes 1. The variance is taken as a constant here: no term for its own derivatives is
  // added.
  if (varModels)
    for (int32_t e = 0; e < neq; ++e) {
      const double* hc = hOf[(size_t)e];
      // An excluded equation is passed over before its variance is read, so a missing variance
      // there does not reject the observation for the others.
      if (!hc || (pairwise && eqOut[(size_t)e] == '1')) continue;
      const double h = *hc;
      if (notfinite(h) || h < kVarFloor || std::fabs(r[(size_t)e]) > kResidLimit) return false;
      const double sc = 1 / std::sqrt(h);
      r[(size_t)e] *= sc;
      double* row = J.data() + (size_t)e * np;
      const EqRecord& q = p->eqs[e];
      for (int32_t t = 0; t < q.nDerivs; ++t) row[q.derivs[t].parmIndex] *= sc;
    }
  // The shared counts change only after the last test that can reject the observation. eqNobs
  // counts the observations an equation lost, not those it used: with nobs = 100 and eqNobs = 8,
  // eqUsed gives 92.
  if (pairwise)
    for (int32_t e = 0; e < neq; ++e) {
      f->eqFlag[e] = eqOut[(size_t)e];
      if (eqOut[(size_t)e] == '1') ++f->eqNobs[e];
      else f->eqWsum[e] += w;
    }
  return true;
}

// The accumulator is replaced, not emptied, so another holder of the old pointer, such as
// normFinal, keeps the rows of its own pass.
void MethodRun::statsBegin() {
  zeltobs_statsclear(run);
  normAcc.reset();
  if (!run->opts || !run->opts->normalTest || run->ps->print.noPrint) return;
  normAcc = std::make_shared<ResidAcc>(neq);
  if (!normAcc->ok()) normRowsFailed();
}

// With the accumulator dropped, eqSums adds no more rows, so the message appears at most once in a
// pass.
void MethodRun::normRowsFailed() {
  normAcc.reset();
  qzMsgPut(kDomain, msg235::kNormalityTestRecordsNotAccumulated, {}, MsgSeverity::Error);
  run->ps->stop = 1;
}

// Reads r as it stands, so a scaling by variances has to come before the call. eqOut is handed
// over only under pairwise, since readObs fills it only then.
void MethodRun::eqSums() {
  zeltobs_eqstats(run, r.data(), w, pairwise ? eqOut.data() : nullptr);
  if (normAcc && normAcc->add(r.data(), w) != 0) normRowsFailed();
}

// A pass overwrites the working sums, so they no longer match the cache; fullAt sets the flag
// again after its own pass. The cached copies themselves stay valid.
void MethodRun::runPass(PassKind kind) {
  stateIsCache = false;
  findDerivRuns();
  m->family->pass(*this, kind);
}

// Clears the sums, runs the observations, lets the family finish, and may call itself to take the
// pass again in a new instrument basis. H is made symmetric last, after finishPass has had its
// say.
void MethodRun::sumsPass(PassKind kind) {
  pass = kind;
  lastPassRows = rowsSeen;
  rowsSeen = 0;
  lowerOnly = kind == PassKind::Full && !iv() && unitWeights();
  stackedBegin(kind);
  if (kind == PassKind::Full)
    statsBegin();
  nobs = 0;
  errors = 0;
  sumw = 0;
  rangeFirst = rangeLast = kMissing;
  obj = 0;
  std::fill(rr.begin(), rr.end(), 0.0);
  std::fill(H.begin(), H.end(), 0.0);
  std::fill(g.begin(), g.end(), 0.0);
  std::fill(zz.begin(), zz.end(), 0.0);
  std::fill(zr.begin(), zr.end(), 0.0);
  if (kind == PassKind::Full) std::fill(zj.begin(), zj.end(), 0.0);
  if (kind == PassKind::Full) jj.assign(iv() && run->opts->fsrsq ? (size_t)neq * np : 0, 0.0);
  if (kind == PassKind::Robust) {
    std::fill(M.begin(), M.end(), 0.0);
    hcBad = false;
  }
  // The executor's observation loop: the BY group inside the RANGE
  // window, with its start-up rows.
  rowSumsBegin(kind);
  // Every kind but Objective runs under the Cross letter. The row callback finds this run through
  // `current`, which must already point to it.
  modpass_run(run, kind == PassKind::Objective ? PassLetter::Objective : PassLetter::Cross, onPassRow);
  rowSums.finish();
  errors = run->ds->pass.obsWithErrors;
  // The rows add only elements with c <= e. The upper triangle is filled once the row sums are
  // finished and before finishPass, which can then read either half.
  for (int32_t e = 0; e < neq; ++e)
    for (int32_t c = 0; c < e; ++c) rr[(size_t)c * neq + e] = rr[(size_t)e * neq + c];
  m->family->finishPass(*this, kind);
  // The first pass of the group that sums the instruments chooses their
  // working basis and, when it changes, is taken again in it. A moment
  // pass before any such pass keeps the data's basis: its covariance is
  // then formed in it.
  if (iv() && !instBasisSet && nobs > 0 && !ownLists) {
    if (kind == PassKind::Moment) {
      instBasisSet = true;
    } else if (kind == PassKind::Full || kind == PassKind::Objective) {
      // Set before the nested sumsPass calls, which would otherwise enter this block themselves.
      instBasisSet = true;
      bool again = false;
      // A moment covariance given before (VDATA=) follows the basis.
      auto* G = static_cast<GmmState*>(states.find(kGmm.makeState));
      const size_t q = G ? G->gmmLayout.size() : 0;
      const bool withV = q > 0 && G->gmmV.size() == q * q && G->gmmVinv.size() == q * q;
      for (int round = 0; round < 3; ++round) {
        std::vector<double> vData;
        if (withV) {
          // The covariance goes to the data's basis while the old basis is still in force, because
          // instrumentBasisStep replaces it. It then comes back in the new basis and its inverse
          // is formed afresh.
          vData = G->gmmV;
          momentCovBasis(*this, vData, true);
        }
        // No change of basis: the sums of the latest pass already belong to the basis in force.
        if (!instrumentBasisStep()) break;
        if (withV) {
          G->gmmV = vData;
          momentCovBasis(*this, G->gmmV, false);
          G->gmmVinv = G->gmmV;
          invertSym(G->gmmVinv, (int32_t)q, f->pool);
        }
        sumsPass(kind);
        again = true;
      }
      // The nested pass has already made H symmetric and set nused.
      if (again) return;
    }
  }
  // Each pair across the diagonal takes its mean, so 4.0 and 4.2 both become 4.1. With lowerOnly
  // the upper element was never summed, so the lower value stands for both.
  if (kind == PassKind::Full)
    for (int32_t a = 0; a < np; ++a)
      for (int32_t b = 0; b < a; ++b) {
        const double h = H[(size_t)a * np + b];
        const double s = 0.5 * (h + (lowerOnly ? h : H[(size_t)b * np + a]));
        H[(size_t)a * np + b] = H[(size_t)b * np + a] = s;
      }
  lowerOnly = false;
  f->head.nused = nobs;
}

// Parameters are compared exactly, so any change, however small, costs a pass. On a hit neither
// the parameter cells nor H, g and obj are touched, so callers read the cache copies. A cached
// pass without observations returns false without being run again.
bool MethodRun::fullAt(const double* b) {
  if (cacheValid && std::equal(b, b + np, cacheParms.begin())) return cacheNobs > 0;
  setParms(b);
  runPass(PassKind::Full);
  stateIsCache = true;
  cacheParms.assign(b, b + np);
  cacheValid = true;
  cacheObj = obj;
  cacheNobs = nobs;
  cacheH = H;
  cacheG = g;
  return nobs > 0;
}

// Gives the optimiser the objective per used observation, so a sum of 50 over 200 observations is
// 0.25. The cache is tried first, then a full or an objective pass is run. A return of 1 means
// there is no usable value at these parameters.
int32_t MethodRun::objFn(OptState* o) {
  MethodRun* E = of(o);
  E->f->head.iteration = o->iter;
  if (E->cacheValid && std::equal(o->parms, o->parms + E->np, E->cacheParms.begin())) {
    o->nobs = E->cacheNobs;
    if (E->cacheNobs <= 0) return 1;
    o->objective = E->cacheObj / E->cacheNobs;
    return 0;
  }
  // Counted after the cache test, so a point answered from the cache is not taken for another
  // trial point.
  ++E->objCalls;
  // When the optimiser asks for the cross-products where it last asked
  // for the objective (a step taken at once), one full pass serves
  // both; after steps that needed several trial points the trial
  // points get the cheaper objective pass. A family whose full pass is
  // not cheap (FIML's Hessian forms) always takes the objective pass.
  if (E->objFull && E->m->family->cheapFullPass) {
    const bool ok = E->fullAt(o->parms);
    o->nobs = E->cacheNobs;
    if (!ok || notfinite(E->cacheObj)) return 1;
    o->objective = E->cacheObj / E->cacheNobs;
    return 0;
  }
  E->setParms(o->parms);
  E->runPass(PassKind::Objective);
  o->nobs = E->nobs;
  if (E->nobs <= 0 || notfinite(E->obj)) return 1;
  o->objective = E->obj / E->nobs;
  return 0;
}

// One objective call since the last request, or none, selects full passes; three, say, select
// objective passes until the next request.
void MethodRun::crossRequested() {
  objFull = objCalls <= 1;
  objCalls = 0;
}

// Fills a packed symmetric matrix of order np + 1: the cross-products, the gradient as its last
// row and the absolute objective in the corner, each divided by the observation count. With np = 2
// that is a 3 x 3 matrix of six stored elements.
int32_t MethodRun::hessFn(OptState* o) {
  MethodRun* E = of(o);
  E->f->head.iteration = o->iter;
  E->crossRequested();
  if (!E->fullAt(o->parms)) {
    o->nobs = 0;
    return 1;
  }
  // Done after fullAt, because objectiveFloor reads the actual-value sums that a full pass leaves
  // in the equations.
  if (E->floorDue) {
    E->floorDue = false;
    o->objFloor = objectiveFloor(*E);
  }
  const int32_t n = E->np;
  const double sc = 1.0 / E->cacheNobs;
  for (int32_t a = 0; a < n; ++a) {
    for (int32_t b = 0; b <= a; ++b) o->xpx[packed_index(a, b)] = E->cacheH[(size_t)a * n + b] * sc;
    o->xpx[packed_index(n, a)] = E->cacheG[(size_t)a] * sc;
  }
  o->xpx[packed_index(n, n)] = std::fabs(E->cacheObj) * sc;
  o->nobs = E->cacheNobs;
  return 0;
}

int32_t MethodRun::withinCriterion(OptState* o) {
  // convR is read only after the refresh, so that it belongs to the current matrix. A convR that
  // is not finite counts as not converged.
  modoptim_refresh(o);
  return !notfinite(o->convR) && o->convR < o->converge ? 1 : 0;
}

// Shares the cache with hessFn, so asking for both at the same parameters costs one pass. grad
// needs room for np + 1 values, the last being the absolute objective per observation.
int32_t MethodRun::gradFn(OptState* o) {
  MethodRun* E = of(o);
  E->crossRequested();
  if (!E->fullAt(o->parms)) {
    o->nobs = 0;
    return 1;
  }
  const double sc = 1.0 / E->cacheNobs;
  for (int32_t a = 0; a < E->np; ++a) o->grad[a] = E->cacheG[(size_t)a] * sc;
  o->grad[E->np] = std::fabs(E->cacheObj) * sc;
  o->nobs = E->cacheNobs;
  return 0;
}

// eqDf takes off the shares of the constraints in force, so renewCount has to be up to date before
// this is called.
std::vector<double> MethodRun::formS() const {
  const size_t m = (size_t)neq;
  std::vector<double> packed(m * (m + 1) / 2), n(m), df(m), w(m), root(m);
  for (int32_t e = 0; e < neq; ++e) {
    n[(size_t)e] = eqUsed(e);
    w[(size_t)e] = eqWeight(e);
    df[(size_t)e] = eqDf(e);
    for (int32_t c = 0; c <= e; ++c) packed[(size_t)packed_index(e, c)] = rr[(size_t)e * neq + c];
  }
  // The packed cross-products are both input and output: they are scaled in place.
  zeltobs_sscale(run->opts->varDivisor, neq, n.data(), df.data(), w.data(), packed.data(), packed.data(), root.data());
  std::vector<double> S(m * m);
  // Here packed_index is also called with the column above the row, so it must accept the two in
  // either order.
  for (int32_t e = 0; e < neq; ++e)
    for (int32_t c = 0; c < neq; ++c) S[(size_t)e * neq + c] = packed[(size_t)packed_index(e, c)];
  return S;
}

std::vector<double> MethodRun::weightFrom(const std::vector<double>& S, bool diagonal, bool noteIt) {
  std::vector<double> W((size_t)neq * neq, 0.0);
  // A singular S is reported once per method, however often its weight is renewed.
  noteIt = noteIt && sNoted != methodId;
  // The sweep's work areas are used only when they are ready and the current problem is this run's
  // own.
  if (f->passAreasReady && f->current == p && f->sweep && f->colState && f->eqWork) {
    std::vector<double> packed((size_t)neq * (neq + 1) / 2);
    for (int32_t e = 0; e < neq; ++e)
      for (int32_t c = 0; c <= e; ++c) packed[(size_t)packed_index(e, c)] = S[(size_t)e * neq + c];
    // The flag is shared state of the fit, so its earlier value is put back right after the sweep.
    const int32_t noted = f->noteSingular;
    f->noteSingular = noteIt ? 1 : 0;
    zeltobs_invsweep(run, packed.data(), neq, diagonal ? kInvDiagonal : 0);
    f->noteSingular = noted;
    if (noteIt && f->sSingular) {
      sNoted = methodId;
      qzMsgPut(kDomain, msg235::kWeightingResidualCovarianceSingular, {MsgArg::S(name.c_str())});
      ++run->ps->fitWarnings;
    }
    for (int32_t e = 0; e < neq; ++e)
      for (int32_t c = 0; c < neq; ++c) W[(size_t)e * neq + c] = packed[(size_t)packed_index(e, c)];
    return W;
  }
  // Without the pass work areas: the general inverse of S or of its diagonal.
  for (int32_t e = 0; e < neq; ++e)
    for (int32_t c = 0; c < neq; ++c)
      if (!diagonal || c == e) W[(size_t)e * neq + c] = S[(size_t)e * neq + c];
  // invertSym must stay the first operand: it does the inversion. Behind noteIt it would be
  // skipped whenever no note is wanted, and W would come back as S itself. A rank below neq means
  // S is singular.
  if (invertSym(W, neq, f->pool) < neq && noteIt) {
    sNoted = methodId;
    qzMsgPut(kDomain, msg235::kWeightingResidualCovarianceSingular, {MsgArg::S(name.c_str())});
    ++run->ps->fitWarnings;
  }
  return W;
}

// Keeps sW and sInv in step. For a single-equation method sW is only the diagonal, with a negative
// variance taken as 0.
void MethodRun::setWeight(const std::vector<double>& S, bool diagonal, bool noteIt) {
  sInv = weightFrom(S, diagonal, noteIt);
  if (!diagonal) {
    sW = S;
    return;
  }
  sW.assign((size_t)neq * neq, 0.0);
  for (int32_t e = 0; e < neq; ++e) sW[(size_t)e * neq + e] = std::max(S[(size_t)e * neq + e], 0.0);
}

void MethodRun::renewS() {
  const std::vector<double> S = formS();
  const bool diagonal = m->single != 0;
  double change = 0;
  for (int32_t e = 0; e < neq; ++e)
    for (int32_t c = 0; c < neq; ++c) {
      if (diagonal && c != e) continue;
      const size_t i = (size_t)e * neq + c;
      // Compared before sMat is replaced. An element going from 2.0 to 2.1 counts as about 0.05;
      // one going from 0 to 1e-7 counts as 0.1.
      change = std::max(change, std::fabs(S[i] - sMat[i]) / (std::fabs(sMat[i]) + 1e-6));
    }
  sChange = change;
  sMat = S;
  setWeight(S, m->single != 0, sNoteWanted);
  // The cached objective, gradient and cross-products were weighted with the old S, so they cannot
  // serve the next request even at the same parameters.
  cacheValid = false;
}

void MethodRun::printS(int32_t iteration) const {
  void* mgr = run->ps->outputManager;
  if (!mgr || run->ps->print.noPrint || !run->opts || !run->opts->itAll || m->family->momentWeight || m->single ||
      neq <= 0 || sMat.size() != (size_t)neq * neq)
    return;
  std::vector<double> packed((size_t)neq * (neq + 1) / 2);
  std::vector<const char*> labels((size_t)neq);
  for (int32_t e = 0; e < neq; ++e) {
    // The label is the equation's entry in nameSyms where that list reaches it, otherwise its
    // symbol in eqSyms.
    const SymbolRecord* nm = e < p->nameSyms.count ? p->nameSyms.items[e] : p->eqSyms.items[e];
    labels[(size_t)e] = nm->name;
    for (int32_t c = 0; c <= e; ++c) packed[(size_t)packed_index(e, c)] = sMat[(size_t)e * neq + c];
  }
  std::vector<HostString*> work((size_t)neq);
  wyrmatrix(mgr, qzStringFromC("kym.model.IterResidCov"), work.data(), packed.data(), neq, labels.data(), 12, 0,
            qzStringFromMsgFmt(kDomain, msg235::kIterationResidualCovariance, {MsgArg::S(name.c_str()), MsgArg::I(iteration)}),
            qzStringFromC(""), qzStringFromC("IterResidCov"));
}

// Takes two passes. The first, still under the old weight, gives the residuals S is formed from;
// the second gives the objective under the new weight, which is the value the optimiser goes on
// with. Objectives before and after the renewal are therefore on different scales.
int32_t MethodRun::afterStep(OptState* o) {
  MethodRun* E = of(o);
  E->setParms(o->parms);
  E->runPass(PassKind::Objective);
  if (E->nobs <= 0) return 1;
  // The step may have made a bound active or released one: S divides by
  // the degrees of freedom of the rows in force now.
  E->renewCount(o);
  E->renewS();
  E->printS(o->iter);
  // What the family renews besides S (an iterated GMM's weight).
  if (E->m->family->renewAfterStep && !E->m->family->renewAfterStep(*E, o->iter)) return 1;
  E->runPass(PassKind::Objective);
  o->objective = E->obj / E->nobs;
  return 0;
}

// Needs both a small convR and an S change of at most converge2, which renewS recorded. Success
// also lowers the iteration count by one, from 5 to 4 for example, while 0 stays 0, so this is not
// a test to repeat freely.
int32_t MethodRun::convTest(OptState* o) {
  MethodRun* E = of(o);
  const bool ok = !notfinite(o->convR) && o->convR < o->converge && !notfinite(E->sChange) && E->sChange <= E->converge2;
  if (ok && o->iter != 0) o->iter -= 1;
  return ok ? 1 : 0;
}

// One run is active at a time. It must be set before the optimiser or a pass starts: onPassRow
// tolerates null, but the optimiser callbacks use the pointer unchecked.
MethodRun* MethodRun::current = nullptr;

double objectiveFloor(const MethodRun& E) {
  const double tol = E.f->derivTol;
  if (E.m->family->likelihood || !E.p) return tol;
  double scale = 0;
  for (int32_t e = 0; e < E.neq; ++e) {
    const EqRecord& q = E.p->eqs[e];
    // Until a weight of the right size exists, each equation counts with weight 1.
    const double w = E.sInv.size() == (size_t)E.neq * E.neq ? E.sInv[(size_t)e * E.neq + e] : 1.0;
    // With weight 0.5, a sum of squared actuals of 800 and a weight sum of 100, the equation adds
    // 4; a tolerance of 1e-8 then gives a floor of 4e-8.
    if (q.hasActual && q.sumW > 0 && w > 0) scale += w * q.sumActual2 / q.sumW;
  }
  // The negated test catches NaN as well as a zero scale.
  if (!(scale > 0) || notfinite(scale)) return tol;
  return std::max(tol * scale, kSqrtMinNormal);
}

std::vector<double> MethodRun::identity(int32_t n) {
  std::vector<double> I((size_t)n * n, 0.0);
  for (int32_t e = 0; e < n; ++e) I[(size_t)e * n + e] = 1.0;
  return I;
}

// Writes only the cells. Sums and caches stay those of earlier passes until another pass is run.
void MethodRun::setParms(const double* b) {
  for (int32_t j = 0; j < np; ++j) *p->parmRecs[j].value = b[j];
}

void MethodRun::onPassRow(RunContext*) {
  MethodRun* E = current;
  if (!E) return;
  // Counts rejected rows too, unlike nobs; the first and last observation numbers below also
  // include them.
  ++E->rowsSeen;
  // The variance stage handles its rows itself, so they bypass readObs and the family.
  if (E->varPass) {
    varRow(*E);
    return;
  }
  if (const DataSetState* ds = E->run->ds) {
    if (E->rowsSeen == 1) E->firstObsNo = ds->pass.obsNumber;
    E->lastObsNo = ds->pass.obsNumber;
  }
  if (!E->readObs()) return;
  E->m->family->observe(*E);
}

// Scales r in place and before eqSums, so a family must be done with the raw residuals by now, and
// each variance must be positive. The cross-products fill the lower triangle only: with w = 2 and
// residuals 1 and 3, the three elements grow by 2, 6 and 18.
void MethodRun::likelihoodSums(const double* variances) {
  // With variance equations the residual statistics and S are those of
  // the residuals scaled by their standard deviations.
  if (variances)
    for (int32_t e = 0; e < neq; ++e) r[(size_t)e] /= std::sqrt(variances[(size_t)e]);
  ++nobs;
  sumw += w;
  eqSums();
  for (int32_t e = 0; e < neq; ++e)
    for (int32_t c = 0; c <= e; ++c) rr[(size_t)e * neq + c] += w * r[(size_t)e] * r[(size_t)c];
}

// The execution-section word the program's executor reads: 0 the model
// program, 3 the RESTRICT code.
int32_t gSectionWord = 0;

// Restriction values (and, by the same execution, their derivatives) at
// the trial parameters; then the BOUNDS pairs. 1 when the code fails.
int32_t evalRestr(OptState* o) {
  MethodRun* E = MethodRun::of(o);
  RunContext* run = E->run;
  FitState* f = E->f;
  E->setParms(o->parms);
  // After this the next fullAt runs a pass even at unchanged parameters.
  E->cacheValid = false;
  ProgramHandle* prog = run->program;
  if (f->restr) {
    int32_t errs = 0;
    // Where the restrictions need computed values first, the program runs once with the section
    // word still as it was, before the RESTRICT code.
    if (f->restr->computeFirst.count > 0) {
      const int st = qzExec(nullptr, nullptr, nullptr, 0, 0, 1, 1, 1, &errs, 0, prog);
      if (st != kExecClean || errs) return 1;
    }
    gSectionWord = kSectionRestrict;
    const int st = qzExec(nullptr, nullptr, nullptr, 0, 0, 1, 1, 1, &errs, 0, prog);
    // Put back before the status is looked at, so a failure cannot leave later passes executing
    // the RESTRICT section.
    gSectionWord = kSectionModel;
    if (st != kExecClean || errs) return 1;
  }
  const double eps = run->opts->epsilon > 0 ? run->opts->epsilon : 1e-8;
  for (auto* r = static_cast<BoundsStmtRecord*>(run->ps->bounds.head); r; r = r->next) {
    if (!r->values) continue;
    const int32_t n = r->lower.count + r->strictLower.count;
    // One index runs over the plain pairs and then the strict ones, and values keeps that order:
    // with two plain pairs, k = 3 is strict pair 1.
    for (int32_t k = 0; k < n; ++k) {
      const bool strict = k >= r->lower.count;
      const int32_t i = strict ? k - r->lower.count : k;
      const SymbolRecord* L = (strict ? r->strictLower : r->lower).items[i];
      const SymbolRecord* R = (strict ? r->strictUpper : r->upper).items[i];
      const double a = L->value ? *L->value : kMissing, b = R->value ? *R->value : kMissing;
      // A side without a value, or without a cell to hold one, makes the pair's value 0.
      if (notfinite(a) || notfinite(b)) r->values[k] = 0;
      else r->values[k] = strict ? (b - a) * (1 - eps) - eps : b - a;
    }
  }
  return 0;
}

// The compiled code of a TEST or ESTIMATE section once at the current
// parameters: the values and their derivatives. 1 when the code fails.
int execSection(MethodRun& E, int32_t section) {
  // Runs the program twice, first under the section word in force and then under the requested
  // section, which can use what the first run computed. A failed first run skips the second.
  ProgramHandle* prog = E.run->program;
  E.cacheValid = false;
  int32_t errs = 0;
  int st = qzExec(nullptr, nullptr, nullptr, 0, 0, 1, 1, 1, &errs, 0, prog);
  if (st != kExecClean || errs) return 1;
  gSectionWord = section;
  st = qzExec(nullptr, nullptr, nullptr, 0, 0, 1, 1, 1, &errs, 0, prog);
  // Restored before the result is judged, so the model section is in force again on failure as
  // well.
  gSectionWord = kSectionModel;
  return st != kExecClean || errs ? 1 : 0;
}

int execTests(MethodRun& E) { return execSection(E, kSectionTest); }

int32_t evalRestrJac(OptState* o) {
  // With no step record, or no equality or active row in it, there are no constraint derivatives
  // to renew and the program is not run.
  if (!o->step || o->step->nEq + o->step->nActive == 0) return 0;
  return evalRestr(o);
}

// The message goes out through qzMsgPut in all cases; the copy for the printed output is added
// only when printing is on and an output manager exists.
void note(RunContext* run, int number, std::initializer_list<MsgArg> args) {
  qzMsgPut(kDomain, number, args);
  if (run->ps->print.noPrint || !run->ps->outputManager) return;
  ObjAttr a[] = {ObjAttr::Str(kOaText, qzStringFromMsgFmt(kDomain, number, args))};
  objsend(run->ps->outputManager, nullptr, kMsgNote, 1, a);
}



}  // namespace fitmethod
