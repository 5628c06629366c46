// One estimation method of a BY group and the sequence that runs them:
// the optimiser callbacks (objective, gradient and cross-products from an
// observation pass), the S matrix between methods, the final covariance of
// the estimates (with the heteroscedasticity-consistent forms), the
// convergence report and the results stored with every parameter.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/missing.h"
#include "host/msg.h"
#include "host/output.h"
#include "host/print.h"
#include "host/program.h"
#include "host/tables.h"
#include "tarvelix/estimate/setup/fiml_system.h"
#include "tarvelix/estimate/methods/t_likelihood.h"
#include "tarvelix/estimate/report/plots.h"
#include "tarvelix/estimate/report/result_tables.h"
#include "tarvelix/estimate/datasets/normal_scores.h"
#include "tarvelix/estimate/diagnostics/residual_tests.h"
#include "tarvelix/estimate/passes/passes.h"
#include "tarvelix/estimate/passes/notes.h"
#include "tarvelix/estimate/report/min_summary.h"
#include "tarvelix/estimate/datasets/model_store.h"
#include "tarvelix/estimate/report/missing.h"
#include "tarvelix/frame/passstate.h"
#include "tarvelix/estimate/setup/optimiser.h"
#include "tarvelix/estimate/fitstate.h"
#include "tarvelix/estimate/methods/gmm_hac.h"
#include "tarvelix/estimate/inference/wald.h"
#include "tarvelix/estimate/datasets/outputs.h"
#include "tarvelix/estimate/inference/profile.h"
#include "tarvelix/estimate/datasets/inputs.h"
#include "tarvelix/estimate/methods/methods.h"
#include "tarvelix/frame/modtask.h"
#include "tarvelix/frame/numcheck.h"
#include "tarvelix/frame/objsend.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/linalg/packed.h"
#include "tarvelix/optim/optstate.h"
#include "tarvelix/optim/sweep.h"
#include "tarvelix/prob/normal.h"
#include "tarvelix/prob/tdist.h"

void modpending_report(RunContext* run, const char* what);

namespace {

constexpr int kDomain = 235;


std::string trimmed(const char* name8) {
  std::string s(name8, strnlen(name8, 8));
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Generalised inverse of a dense symmetric n x n matrix in place through
// the sweep; rows that cannot be swept come back zero. Returns the rank.
int32_t invertSym(std::vector<double>& a, int32_t n, HostPool* pool) {
  if (n == 0) return 0;
  std::vector<double> pk((size_t)n * (n + 1) / 2);
  for (int32_t i = 0; i < n; ++i)
    for (int32_t j = 0; j <= i; ++j) pk[(size_t)packed_index(i, j)] = a[(size_t)i * n + j];
  int64_t used = 0;
  SweepWork* w = sweep_worknew(pool, n, nullptr, &used, 0);
  if (!w) return -1;
  w->options[1] = 'z';
  if (sweep_ginv(pk.data(), nullptr, n, n, w) != 0) {
    sweep_workfree(pool, w);
    return -1;
  }
  const int32_t rank = w->rank;
  for (int32_t i = 0; i < n; ++i)
    for (int32_t j = 0; j < n; ++j) {
      const bool ok = w->row_state[i] == '1' && w->row_state[j] == '1';
      a[(size_t)i * n + j] = ok ? pk[(size_t)packed_index(i, j)] : 0.0;
    }
  sweep_workfree(pool, w);
  return rank;
}

// The rows of a dense symmetric n x n cross-products matrix that the sweep
// cannot pivot on, in order: each is a linear combination of the rows
// before it (or is zero). For each such row, the swept rows it depends on:
// those whose coefficient, in the scale of the two rows, is not negligible.
struct RowDependency {
  int32_t row = 0;
  std::vector<int32_t> on;
};
std::vector<RowDependency> sweepDependencies(const std::vector<double>& a, int32_t n, HostPool* pool, bool* failed) {
  std::vector<RowDependency> out;
  *failed = false;
  if (n == 0) return out;
  std::vector<double> pk((size_t)n * (n + 1) / 2);
  for (int32_t i = 0; i < n; ++i)
    for (int32_t j = 0; j <= i; ++j) pk[(size_t)packed_index(i, j)] = a[(size_t)i * n + j];
  int64_t used = 0;
  SweepWork* w = sweep_worknew(pool, n, nullptr, &used, 0);
  if (!w || sweep_ginv(pk.data(), nullptr, n, n, w) != 0) {
    if (w) sweep_workfree(pool, w);
    *failed = true;
    return out;
  }
  for (int32_t i = 0; i < n; ++i) {
    if (w->row_state[i] == '1') continue;
    RowDependency d;
    d.row = i;
    const double dii = a[(size_t)i * n + i];
    for (int32_t j = 0; j < n && dii > 0; ++j) {
      if (w->row_state[j] != '1') continue;
      const double djj = a[(size_t)j * n + j];
      const double coef = pk[(size_t)packed_index(std::max(i, j), std::min(i, j))];
      if (djj > 0 && std::fabs(coef) * std::sqrt(djj / dii) > 1e-8) d.on.push_back(j);
    }
    out.push_back(std::move(d));
  }
  sweep_workfree(pool, w);
  return out;
}

// Lower Cholesky factor of a small dense symmetric matrix; a row that is
// not positive is left zero.
std::vector<double> cholLower(const std::vector<double>& a, int32_t n) {
  std::vector<double> L((size_t)n * n, 0.0);
  for (int32_t i = 0; i < n; ++i)
    for (int32_t j = 0; j <= i; ++j) {
      double s = a[(size_t)i * n + j];
      for (int32_t k = 0; k < j; ++k) s -= L[(size_t)i * n + k] * L[(size_t)j * n + k];
      if (i == j)
        L[(size_t)i * n + i] = s > 0 ? std::sqrt(s) : 0.0;
      else
        L[(size_t)i * n + j] = L[(size_t)j * n + j] > 0 ? s / L[(size_t)j * n + j] : 0.0;
    }
  return L;
}

// dst[i] += x * src[i], two elements at a time: each element gets the same
// product and sum as in the indexed loops.
inline void addScaled(double* __restrict dst, const double* __restrict src, double x, int32_t n) {
  using Pair = double __attribute__((vector_size(16)));
  const Pair xx = {x, x};
  int32_t i = 0;
  for (; i + 2 <= n; i += 2) {
    Pair d, v;
    std::memcpy(&d, dst + i, sizeof d);
    std::memcpy(&v, src + i, sizeof v);
    d += xx * v;
    std::memcpy(dst + i, &d, sizeof d);
  }
  if (i < n) dst[i] += x * src[i];
}

enum PassKind : char { kPassObjective = 'o', kPassFull = 'h', kPassRobust = 'l', kPassMoment = 'v', kPassLeverage = 'p' };

struct Engine {
  RunContext* run = nullptr;
  FitState* f = nullptr;
  FitProblem* p = nullptr;
  int32_t neq = 0, np = 0, k = 0;
  const EstMethodDef* m = nullptr;
  int32_t methodId = 0;
  std::string name;               // trimmed method name
  std::vector<double> sInv;       // neq x neq weight across equations
  std::vector<double> sW;         // the S whose inverse sInv is (diagonal for single-equation methods)
  // Equations with instruments of their own: per equation the positions
  // of its instruments among z, and the first of its moments.
  bool ownLists = false;
  std::vector<std::vector<int32_t>> inst;
  std::vector<int32_t> instOff;
  int32_t nMom = 0;
  std::vector<double> K;          // own lists: G' Q^-1 (np x moments), the scores of the robust pass
  std::vector<std::vector<double>> Aown;  // own lists: per equation (Z_e'Z_e)^-1
  std::vector<double> sMat, sOls, s2sls;
  bool haveSOls = false, haveS2sls = false;
  std::vector<MethodFit> fits;      // the requested methods' results, for HAUSMAN
  // per observation
  std::vector<double> r, J, z;
  double w = 1;
  // per pass
  char pass = kPassFull;
  int32_t nobs = 0, errors = 0, rowsSeen = 0;
  double rangeFirst = 0, rangeLast = 0;
  double bandwidth = 0;            // the kernel bandwidth of the last GMM moment covariance
  bool bandwidthNoted = false;     // the note on a bandwidth above the cube root of n was given
  int32_t firstObsNo = 0, lastObsNo = 0;   // data set numbers of the first and last rows of the pass
  double sumw = 0, obj = 0;
  std::vector<double> H, g, zz, zj, zr, rr;
  // per equation: the first parameter index when its derivatives are those
  // of consecutive parameters in order (their products then run as dense
  // loops), else -1
  std::vector<int32_t> derivBase;
  // The pass accumulates only the lower triangle of H: with unit weights
  // and S^-1 = I each product is the same on both sides of the diagonal.
  bool lowerOnly = false;
  std::vector<double> jj;         // FSRSQ: per equation, weighted squares of each derivative
  // after finishing an instrumental pass: (Z'Z)^-1 and (Z'Z)^-1 Z'J_e
  std::vector<double> A, B;
  // robust pass
  int32_t hcCode = 0;
  bool hcBad = false;
  int32_t nobsUsed = 0;           // observations of the converged estimates
  std::vector<double> Hinv, M, Lt;
  std::vector<double> u;           // S^-1 r of the current observation
  // cache of the last full pass
  std::vector<double> cacheParms;
  bool cacheValid = false;
  double cacheObj = 0;
  int32_t cacheNobs = 0;
  std::vector<double> cacheH, cacheG;
  bool stateIsCache = false;      // the sums of the last pass are those of the cached full pass
  bool objFull = true;            // the objective callback runs full passes
  int32_t objCalls = 0;           // objective calls since the last cross-products request
  bool firstMethod = true;
  double converge2 = 0.001;
  std::vector<double> dfShare;    // per parameter: degrees of freedom taken by active restrictions
  std::vector<double> sUsed;      // the S the current method weighted with
  // GMM: the moments (equation, instrument position among z), the moment
  // covariance V that weights them (by its inverse Vinv), and its
  // accumulation in a moment pass.
  bool gmm = false;
  std::vector<std::pair<int32_t, int32_t>> gmmLayout;
  bool drawCovOn = false;        // a pass that weights the moments by the draws' covariance
  std::vector<double> gmmV, gmmVinv;
  HacMoments hac;

  // Model degrees of freedom of an equation: its parameters (shared ones
  // split among their equations) less the restrictions' shares.
  // A parameter found linearly dependent on others takes none.
  double eqDf(int32_t e) const {
    const EqRecord& q = p->eqs[e];
    double d = q.parmDf;
    for (int32_t t = 0; t < q.nDerivs; ++t) {
      const int32_t j = q.derivs[t].parmIndex;
      const int32_t u = std::max(p->parmRecs[j].useCount, 1);
      d -= dfShare[(size_t)j] / u;
      if (!dep.empty() && dep[(size_t)j]) d -= 1.0 / u;
    }
    return d;
  }

  // Parameters of the current method found linearly dependent on others
  // (1 each), and the method they were found for.
  std::vector<char> dep;
  int32_t depMethod = -1;

  // Marks the parameters whose columns of the cross-products matrix Hm
  // depend linearly on those of the parameters before them: they are not
  // estimated (the sweep leaves them at their values) and take no degree
  // of freedom. Each one found for the first time in this method gets a
  // warning; counted ones also make the method's convergence status one
  // with warnings. Nothing is marked while restrictions are active: the
  // restricted problem may be identified where Hm is singular.
  void markDependent(const std::vector<double>& Hm, const OptState* o, bool counted) {
    if (depMethod != methodId) {
      dep.assign((size_t)np, 0);
      depMethod = methodId;
    }
    if (o && o->step && o->step->nEq + o->step->nActive > 0) return;
    bool failed = false;
    const std::vector<RowDependency> found = sweepDependencies(Hm, np, f->pool, &failed);
    if (failed) return;
    for (const RowDependency& d : found) {
      // A parameter that no equation uses (one of a likelihood or of the
      // variance equations only) is not the equations' to estimate.
      // A row that is zero depends on no other parameter: it is not marked
      // (its column may be zero only because its equation has no weight,
      // as when S is zero at an exact fit).
      if (dep[(size_t)d.row] || p->parmRecs[d.row].useCount <= 0 || d.on.empty()) continue;
      dep[(size_t)d.row] = 1;
      const SymbolRecord* s = p->parms.items[d.row];
      const double value = o ? o->parms[d.row] : *p->parmRecs[d.row].value;
      std::string on;
      for (size_t i = 0; i < d.on.size(); ++i) {
        if (i > 0) on += i + 1 == d.on.size() ? " and " : ", ";
        on += p->parms.items[d.on[i]]->name;
      }
      qzMsgPut(kDomain, 1270, {MsgArg::S(s->name), MsgArg::S(on.c_str()), MsgArg::S(name.c_str()), MsgArg::D(value)});
      if (counted) ++run->ps->fitWarnings;
    }
  }
  bool anyDependent() const { return std::find(dep.begin(), dep.end(), 1) != dep.end(); }

  // The active rows of the optimiser's working set: each takes one degree
  // of freedom, shared equally among the parameters it involves.
  std::vector<std::vector<double>> activeRows(const OptState* o) {
    std::vector<std::vector<double>> rows;
    std::fill(dfShare.begin(), dfShare.end(), 0.0);
    const OptStep* s = o->step;
    if (!s || !s->workMatrix) return rows;
    const int32_t m = s->nEq + s->nActive;
    std::vector<std::vector<int32_t>> involved;
    for (int32_t k = 0; k < m; ++k) {
      if (s->constrState && s->constrState[k] != '1') continue;
      const double* a = s->workMatrix[k];
      std::vector<int32_t> parms;
      for (int32_t j = 0; j < np; ++j)
        if (a[j] != 0) parms.push_back(j);
      if (parms.empty()) continue;
      involved.push_back(std::move(parms));
      rows.emplace_back(a, a + np);
    }
    const std::vector<double> left = zeltdf_parmshares(np, involved);
    for (int32_t j = 0; j < np; ++j) dfShare[(size_t)j] = 1.0 - left[(size_t)j];
    return rows;
  }
  double sChange = 0;
  // MISSING=PAIRWISE in the least-squares and instrumental passes: per
  // equation '1' when it is excluded from the current observation.
  bool pairwise = false;
  std::vector<char> eqOut;
  // The parameters of this group whose start is the placeholder (no value
  // of their own).
  std::vector<const SymbolRecord*> noStart;

  // FIML: the system's view with the engine's parameter indexes, the
  // Jacobian values of the observation and the Hessian form of full passes.
  bool fimlOn = false;
  FimlSystem fsys;
  std::vector<double*> jCells, d2Cells;
  std::vector<double> jv, d2v;
  FimlReduce reduce;                  // the identities' part of the system
  std::vector<double> jWhole, d2Whole;  // the system's cell values with identities
  FimlCalc fc;
  char fimlSub = 'o';
  char fimlForm = 'g';
  char fimlCovForm = 'c';
  char fimlIterForm = 'g';   // the form of the iterations (fimlForm turns to the covariance's at the end)
  int32_t singularNotes = 0;
  // Variance equations under FIML: the H. value cell of each equation (null
  // without), the derivative cells with their equation and parameter, and
  // the observation's values. With them the iterations' cross-products form
  // is the 'P' pass, a final cross-products covariance the scores' ('c').
  bool fimlVar = false, fimlScores = false;
  std::vector<double*> hCells, dhCells;
  std::vector<int32_t> dhEq, dhParm;
  std::vector<double> hv, dhv;
  // The general likelihood: the objective is the sum of the weighted
  // values of the program's likelihood variable. Its passes give the
  // objective and gradient; the Hessian (finite differences of the
  // gradient) only when likeHess asks for it.
  bool likeOn = false;
  bool likeHess = false;
  const double* likeCell = nullptr;
  std::vector<const double*> likeCells;
  std::vector<int32_t> likeParm;
  // The t error model: the FIML system's Jacobian and variance values and
  // the t likelihood's start ('s') and main ('m') passes.
  bool tOn = false;
  char tStage = 's';
  TLikeCalc tc;
  const double* nuCell = nullptr;
  std::vector<double> gLogJ;

  bool iv() const { return m->kind == 1; }

  // The variance stage of the least-squares and instrumental methods: the
  // variance problem's parameters are estimated with the equations'
  // parameters held, by the normal likelihood of the residuals with the
  // variances the H. equations give; afterwards the passes divide each
  // equation's residual and derivatives by its standard deviation.
  FitProblem* vp = nullptr;
  int32_t nv = 0;
  bool varModels = false;          // the passes apply the variance equations
  bool varPass = false;            // the current pass is the variance stage's
  std::vector<double*> hOf;        // per equation: its variance cell (null without)
  std::vector<double> vg, vH;      // the variance pass's gradient and matrix (sums)
  double vObj = 0;
  int32_t vBest = 0;               // the most observations a variance pass used
  std::vector<double> vCacheParms;
  bool vCacheValid = false;
  OptState* varOpt = nullptr;
  std::vector<double> vEst, vCov, vDf;  // the stage's estimates, covariance and degrees of freedom
  int32_t vNobs = 0;
  static constexpr double kVarFloor = 2.812644285236322e-102;
  static constexpr double kResidLimit = 5.643803094122288e102;
  static constexpr double kValueLimit = 1.3407807929942596e154;

  void varBind() {
    FitProblem& V = f->prob[kProbVar];
    hOf.assign((size_t)neq, nullptr);
    if (!f->varAlternate || V.parms.count <= 0 || !V.eqs) return;
    vp = &V;
    nv = V.parms.count;
    for (int32_t i = 0; i < V.eqSyms.count; ++i)
      if (const int32_t e = V.eqs[i].srcIndex; e >= 0 && e < neq) hOf[(size_t)e] = V.eqs[i].actualValue;
    vg.assign((size_t)nv, 0.0);
    vH.assign((size_t)nv * nv, 0.0);
  }

  // One observation of the variance stage; false when it is not used.
  // The weights decide only whether an observation is used.
  bool varRow() {
    if (!(zeltobs_weight(run) > 0)) return false;
    for (int32_t i = 0; i < vp->eqSyms.count; ++i) {
      const EqRecord& q = vp->eqs[i];
      if (!q.residValue || !q.actualValue) return false;
      const double r = *q.residValue, h = *q.actualValue;
      if (notfinite(r) || notfinite(h) || std::fabs(r) > kResidLimit || h < kVarFloor) return false;
      for (int32_t t = 0; t < q.nDerivs; ++t) {
        const double d = *q.derivs[t].derivValue;
        if (notfinite(d) || std::fabs(d) >= kValueLimit) return false;
      }
    }
    // Each variance equation's terms; the products of two equations'
    // derivatives are not formed.
    for (int32_t i = 0; i < vp->eqSyms.count; ++i) {
      const EqRecord& q = vp->eqs[i];
      const double r = *q.residValue, h = *q.actualValue, u = r * r / h;
      vObj += u + std::log(h);
      const double a = (1 - u) / h, b = (2 * u - 1) / (h * h);
      for (int32_t t = 0; t < q.nDerivs; ++t) {
        const int32_t j = q.derivs[t].parmIndex;
        const double dj = *q.derivs[t].derivValue;
        vg[(size_t)j] += a * dj;
        for (int32_t t2 = 0; t2 < q.nDerivs; ++t2)
          vH[(size_t)j * nv + q.derivs[t2].parmIndex] += b * dj * *q.derivs[t2].derivValue;
      }
    }
    ++nobs;
    return true;
  }

  // The variance pass at b; false when it used no observation, fewer than
  // the best pass of the stage, or its objective is not finite.
  bool varAt(const double* b) {
    for (int32_t j = 0; j < nv; ++j) *vp->parmRecs[j].value = b[j];
    if (!(vCacheValid && std::equal(b, b + nv, vCacheParms.begin()))) {
      varPass = true;
      rowsSeen = 0;
      nobs = 0;
      vObj = 0;
      std::fill(vg.begin(), vg.end(), 0.0);
      std::fill(vH.begin(), vH.end(), 0.0);
      modpass_run(run, PassLetter::Cross, onPassRow);
      varPass = false;
      errors = run->ds->pass.obsWithErrors;
      vCacheParms.assign(b, b + nv);
      vCacheValid = true;
    }
    if (nobs <= 0 || nobs < vBest || notfinite(vObj)) return false;
    vBest = nobs;
    return true;
  }

  static int32_t varObjFn(OptState* o) {
    Engine* E = of(o);
    const bool ok = E->varAt(o->parms);
    o->nobs = E->nobs;
    if (!ok) return 1;
    o->objective = E->vObj / E->nobs;
    return 0;
  }

  static int32_t varGradFn(OptState* o) {
    Engine* E = of(o);
    if (!E->varAt(o->parms)) {
      o->nobs = 0;
      return 1;
    }
    const double sc = 1.0 / E->nobs;
    for (int32_t a = 0; a < E->nv; ++a) o->grad[a] = E->vg[(size_t)a] * sc;
    o->grad[E->nv] = std::fabs(E->vObj) * sc;
    o->nobs = E->nobs;
    return 0;
  }

  // The stage iterates on quasi-Newton updates; this matrix serves an
  // optimiser that asks for one.
  static int32_t varHessFn(OptState* o) {
    Engine* E = of(o);
    if (!E->varAt(o->parms)) {
      o->nobs = 0;
      return 1;
    }
    const int32_t n = E->nv;
    const double sc = 1.0 / E->nobs;
    for (int32_t a = 0; a < n; ++a) {
      for (int32_t b = 0; b <= a; ++b) o->xpx[packed_index(a, b)] = E->vH[(size_t)a * n + b] * sc;
      o->xpx[packed_index(n, a)] = E->vg[(size_t)a] * sc;
    }
    o->xpx[packed_index(n, n)] = std::fabs(E->vObj) * sc;
    o->nobs = E->nobs;
    return 0;
  }

  // One variance stage at the equations' current parameters; 0, or the
  // optimiser's status when it failed (-1: no optimiser).
  int32_t varStage() {
    if (!varOpt) {
      auto* o = static_cast<OptState*>(qzPoolAlloc(f->pool, sizeof(OptState), 0));
      if (!o) return -1;
      std::memset(o, 0, sizeof *o);
      o->pool = f->pool;
      o->nParm = nv;
      o->callerCtx = run;
      o->parmLabels = vp->parmNames;
      o->singularTol = 1e-12;
      o->outParent = run->ps->outputManager;
      if (modoptim_allocconstr(0, 0, o) != 0 || modoptim_setup(o) != 0) return -1;
      fitopt_optstate(run->opts, o);
      o->lineSearch.limit = o->maxSubIter;
      o->objFn = varObjFn;
      o->gradFn = varGradFn;
      o->hessFn = varHessFn;
      varOpt = o;
    }
    OptState* o = varOpt;
    std::memcpy(o->estType, m->name, 8);
    if (run->opts->itPrint || run->opts->itAll) qzMsgPut(kDomain, 298, {}, MsgSeverity::Note);
    for (int32_t j = 0; j < nv; ++j) {
      double v = *vp->parmRecs[j].value;
      if (notfinite(v)) v = 0.0001;
      o->parms[j] = o->prevParms[j] = v;
    }
    o->quasiNewton = 1;
    o->auxCount = 10;
    o->iter = 0;
    vBest = 0;
    vCacheValid = false;
    if (modoptim_iterate(o) != 0) return o->status > 0 ? o->status : 5;
    // The covariance: the inverse of the information, half the matrix of
    // the objective's second derivatives (the objective is twice the
    // negative log likelihood).
    vCacheValid = false;
    vBest = 0;
    if (!varAt(o->parms)) return 5;
    vEst.assign(o->parms, o->parms + nv);
    vCov = vH;
    invertSym(vCov, nv, f->pool);
    for (double& c : vCov) c *= 2;
    vNobs = nobs;
    vDf.assign((size_t)nv, (double)nobs);
    for (int32_t i = 0; i < vp->eqSyms.count; ++i)
      for (int32_t t = 0; t < vp->eqs[i].nDerivs; ++t) {
        const int32_t j = vp->eqs[i].derivs[t].parmIndex;
        vDf[(size_t)j] = std::min(vDf[(size_t)j], (double)nobs - vp->eqs[i].parmDf);
      }
    return 0;
  }

  // Binds the FIML view of the set-up's system; false when there is none.
  bool fimlBind() {
    const FimlSystem* s = f->fiml;
    if (!s || s->q != neq) return false;
    fsys.q = s->q;
    fsys.cellRow = s->cellRow;
    fsys.cellCol = s->cellCol;
    jCells.clear();
    for (int32_t k = 0; k < s->jac.cells.count; ++k) jCells.push_back(s->jac.cells.items[k]->value);
    fsys.d2Row.clear();
    fsys.d2Col.clear();
    fsys.d2Parm.clear();
    d2Cells.clear();
    for (size_t k = 0; k < s->d2Parm.size(); ++k) {
      const SymbolRecord* ps = s->d2ParmSym[(size_t)s->d2Parm[k]];
      int32_t j = 0;
      while (j < np && p->parms.items[j] != ps) ++j;
      if (j == np) continue;
      fsys.d2Row.push_back(s->d2Row[k]);
      fsys.d2Col.push_back(s->d2Col[k]);
      fsys.d2Parm.push_back(j);
      d2Cells.push_back(s->d2Sym[k]->value);
    }
    jv.assign(jCells.size(), 0.0);
    d2v.assign(d2Cells.size(), 0.0);
    // With identities the cells are the whole system's; each observation
    // reduces them to the estimated equations' Jacobian.
    FimlSystem whole;
    whole.q = s->q;
    whole.identUsed = s->identUsed;
    whole.cellRow = fsys.cellRow;
    whole.cellCol = fsys.cellCol;
    whole.d2Row = fsys.d2Row;
    whole.d2Col = fsys.d2Col;
    reduce.init(whole, fsys.d2Parm, np);
    if (reduce.on()) {
      fsys = reduce.view;
      jWhole.assign(jCells.size(), 0.0);
      d2Whole.assign(d2Cells.size(), 0.0);
    }
    std::vector<std::vector<int32_t>> eqParms((size_t)neq);
    for (int32_t e = 0; e < neq; ++e)
      for (int32_t t = 0; t < p->eqs[e].nDerivs; ++t) eqParms[(size_t)e].push_back(p->eqs[e].derivs[t].parmIndex);
    fc.init(neq, np, eqParms);
    fimlVar = s->hasVar;
    hCells.clear();
    dhCells.clear();
    dhEq.clear();
    dhParm.clear();
    if (fimlVar) {
      std::vector<uint8_t> hasH((size_t)neq, 0);
      hCells = s->hValue;
      for (int32_t e = 0; e < neq; ++e) hasH[(size_t)e] = hCells[(size_t)e] != nullptr;
      for (size_t k = 0; k < s->hCellEq.size(); ++k) {
        int32_t j = 0;
        while (j < np && p->parms.items[j] != s->hCellParm[k]) ++j;
        if (j == np || s->hCellEq[k] < 0) continue;
        dhEq.push_back(s->hCellEq[k]);
        dhParm.push_back(j);
        dhCells.push_back(s->hPat.cells.items[k]->value);
      }
      hv.assign((size_t)neq, 1.0);
      dhv.assign((size_t)neq * np, 0.0);
      fc.initVariance(hasH);
    }
    return true;
  }

  // The FIML part of an observation; false when it is not used.
  // The observation's Jacobian values, their parameter derivatives and,
  // with variance equations, the variances and theirs; false when a
  // variance derivative is missing.
  bool systemRow() {
    if (reduce.on()) {
      for (size_t k = 0; k < jCells.size(); ++k) jWhole[k] = *jCells[k];
      for (size_t k = 0; k < d2Cells.size(); ++k) d2Whole[k] = *d2Cells[k];
      if (!reduce.reduce(jWhole.data(), d2Whole.data(), jv, d2v)) {
        // The identities cannot be solved for their variables here: a
        // singular Jacobian of the system.
        ++fc.singular;
        singularNote(fc.singular - 1);
        return false;
      }
    } else {
      for (size_t k = 0; k < jCells.size(); ++k) jv[k] = *jCells[k];
      for (size_t k = 0; k < d2Cells.size(); ++k) d2v[k] = *d2Cells[k];
    }
    if (!fimlVar) return true;
    for (int32_t e = 0; e < neq; ++e) hv[(size_t)e] = hCells[(size_t)e] ? *hCells[(size_t)e] : 1.0;
    std::fill(dhv.begin(), dhv.end(), 0.0);
    for (size_t k = 0; k < dhCells.size(); ++k) {
      const double d = *dhCells[k];
      if (notfinite(d)) return false;
      dhv[(size_t)dhEq[k] * np + dhParm[k]] += d;
    }
    return true;
  }

  // A singular Jacobian is noted for the first two observations.
  void singularNote(int32_t before) {
    if (fc.singular > before && singularNotes < 2) {
      ++singularNotes;
      qzMsgPut(kDomain, 567, {MsgArg::I(nobs + 1)});
    }
  }

  bool fimlRow() {
    if (!systemRow()) return false;
    const int32_t before = fc.singular;
    if (fimlVar) {
      if (fc.observeVar(fsys, r.data(), J.data(), jv.data(), d2v.data(), hv.data(), dhv.data(), w)) return true;
    } else if (fc.observe(fsys, r.data(), J.data(), jv.data(), d2v.data(), w)) {
      return true;
    }
    singularNote(before);
    return false;
  }

  // Binds the t error model: the FIML system with its variance equations
  // and the degrees of freedom (estimated when they are a parameter).
  bool tBind() {
    if (!f->dfSym || !f->dfSym->value || !fimlBind() || !fimlVar) return false;
    nuCell = f->dfSym->value;
    int32_t df = -1;
    for (int32_t j = 0; j < np; ++j)
      if (p->parms.items[j] == f->dfSym) df = j;
    tc.init(neq, np, df);
    gLogJ.assign((size_t)np, 0.0);
    return true;
  }

  // The t part of an observation in the current stage.
  bool tRow() {
    if (!systemRow()) return false;
    if (tStage == 's') return tc.observeStart(r.data(), J.data(), hv.data(), dhv.data(), w);
    double logDet = 0;
    const int32_t before = fc.singular;
    if (!fc.logJacobian(fsys, jv.data(), d2v.data(), &logDet, gLogJ)) {
      singularNote(before);
      return false;
    }
    return tc.observeMain(r.data(), J.data(), hv.data(), dhv.data(), w, logDet, gLogJ.data());
  }

  // One evaluation of the t likelihood: the start pass for the correlation
  // of the normalised residuals, then the main pass. A point where it
  // cannot be formed has a missing objective.
  void tPass() {
    const double nu = *nuCell;
    tStage = 's';
    tc.beginStart();
    likeRows();
    bool ok = nobs > 0 && tc.finishStart();
    if (ok) {
      tStage = 'm';
      tc.beginMain(nu);
      likeRows();
      ok = nobs > 0 && tc.finishMain();
    }
    obj = ok ? tc.objective : kMissing;
    if (ok) g = tc.grad;
  }

  // The counters and sums a full pass at the current parameters starts from.
  void fullPassBegin() {
    pass = kPassFull;
    rowsSeen = 0;
    statsBegin();
    nobs = 0;
    errors = 0;
    sumw = 0;
    std::fill(rr.begin(), rr.end(), 0.0);
  }

  // One FIML pass: 'o' objective and gradient, 'c' or 'g' a Hessian form.
  void fimlPass(char k) {
    fimlSub = k;
    fullPassBegin();
    fc.begin(k);
    modpass_run(run, PassLetter::Cross, onPassRow);
    errors = run->ds->pass.obsWithErrors;
    for (int32_t e = 0; e < neq; ++e)
      for (int32_t c = 0; c < e; ++c) rr[(size_t)c * neq + e] = rr[(size_t)e * neq + c];
    f->head.nused = nobs;
    if (k == 'o') {
      fc.finishObjective(nobs);
      obj = fc.objective;
      g = fc.grad;
    } else {
      H = fc.hess;
    }
  }

  // Objective and gradient; with `full` also the Hessian of the form in fimlForm.
  void fimlRun(bool full) {
    fimlPass('o');
    if (!full || nobs <= 0) return;
    if (fimlForm == 'c' || fimlForm == 'g') {
      const double o0 = obj;
      const std::vector<double> g0 = g;
      fimlPass(fimlForm == 'c' && fimlVar && !fimlScores ? 'P' : fimlForm);
      obj = o0;
      g = g0;
      for (int32_t a = 0; a < np; ++a)
        for (int32_t b = 0; b < a; ++b) {
          const double s = 0.5 * (H[(size_t)a * np + b] + H[(size_t)b * np + a]);
          H[(size_t)a * np + b] = H[(size_t)b * np + a] = s;
        }
      return;
    }
    fdHessian();
  }

  // The objective and gradient pass of the likelihood methods.
  void gradPass() {
    if (fimlOn) fimlPass('o');
    else likePass();
  }

  // The Hessian by finite differences of the gradient: a one-sided
  // quotient on the diagonal, the mean of the two one-sided quotients off
  // it; then the pass at the parameters again.
  void fdHessian() {
    const std::vector<double> g0 = g;
    std::vector<double> x((size_t)np), Hd((size_t)np * np, 0.0);
    for (int32_t j = 0; j < np; ++j) x[(size_t)j] = *p->parmRecs[j].value;
    for (int32_t i = 0; i < np; ++i) {
      const double h = fiml_fdstep(x[(size_t)i]);
      *p->parmRecs[i].value = x[(size_t)i] + h;
      gradPass();
      *p->parmRecs[i].value = x[(size_t)i];
      for (int32_t j = 0; j < np; ++j) {
        const double d = (g[(size_t)j] - g0[(size_t)j]) / h;
        if (j == i) Hd[(size_t)i * np + i] = d;
        else {
          Hd[(size_t)i * np + j] += 0.5 * d;
          Hd[(size_t)j * np + i] += 0.5 * d;
        }
      }
    }
    gradPass();
    H = Hd;
  }

  // Binds the likelihood variable and its derivative cells; false when the
  // set-up found none.
  bool likeBind() {
    if (!f->likeSym || !f->likeSym->value) return false;
    likeCell = f->likeSym->value;
    likeCells.clear();
    likeParm.clear();
    for (int32_t t = 0; t < f->nLikeDerivs; ++t) {
      const DerivEntry& d = f->likeDerivs[t];
      if (d.parmIndex < 0 || d.parmIndex >= np || !d.derivValue) continue;
      likeCells.push_back(d.derivValue);
      likeParm.push_back(d.parmIndex);
    }
    return true;
  }

  // The likelihood part of an observation; false when it is not used: a
  // missing value, or the value or a derivative beyond the cube root of
  // the largest double.
  bool likeRow() {
    if (tOn) return tRow();
    constexpr double kLimit = 5.643803094122288e102;
    const double L = *likeCell;
    if (notfinite(L) || std::fabs(L) > kLimit) return false;
    for (const double* c : likeCells)
      if (notfinite(*c) || std::fabs(*c) > kLimit) return false;
    obj += w * L;
    for (size_t k = 0; k < likeCells.size(); ++k) g[(size_t)likeParm[k]] += w * *likeCells[k];
    return true;
  }

  // One objective and gradient evaluation of the general likelihood.
  void likePass() {
    if (tOn) tPass();
    else likeRows();
  }

  // One pass over the observations for the likelihood.
  void likeRows() {
    fullPassBegin();
    obj = 0;
    rangeFirst = rangeLast = kMissing;
    std::fill(g.begin(), g.end(), 0.0);
    modpass_run(run, PassLetter::Cross, onPassRow);
    errors = run->ds->pass.obsWithErrors;
    for (int32_t e = 0; e < neq; ++e)
      for (int32_t c = 0; c < e; ++c) rr[(size_t)c * neq + e] = rr[(size_t)e * neq + c];
    f->head.nused = nobs;
  }

  void setParms(const double* b) {
    for (int32_t j = 0; j < np; ++j) *p->parmRecs[j].value = b[j];
  }

  // The observation's weight and values by the rules of the observation
  // checks (zeltobs_weight): a missing value, or one at or beyond the
  // bound the weight sets, rejects the observation; under MISSING=PAIRWISE
  // a residual or derivative of one equation excludes only that equation
  // (its residual and derivatives are 0 in the sums, and the shared
  // per-equation counts eqNobs, eqWsum and eqFlag record it), and an
  // observation every equation left is rejected. False when rejected.
  bool readObs() {
    w = zeltobs_weight(run);
    if (!(w > 0)) return false;
    const double B = zeltobs_valuebound(w);
    auto unusable = [B](double x) { return notfinite(x) || std::fabs(x) >= B; };
    if (iv())
      for (int32_t i = 0; i < k; ++i) {
        const double v = *f->instList.items[i]->value;
        if (unusable(v)) return false;
        z[(size_t)i] = v;
      }
    bool anyKept = false;
    for (int32_t e = 0; e < neq; ++e) {
      const EqRecord& q = p->eqs[e];
      double* row = J.data() + (size_t)e * np;
      bool out = false;
      const double v = *q.residValue;
      if (unusable(v)) out = true;
      else r[(size_t)e] = v;
      for (int32_t t = 0; !out && t < q.nDerivs; ++t) {
        const double d = *q.derivs[t].derivValue;
        if (unusable(d)) out = true;
        else row[q.derivs[t].parmIndex] = d;
      }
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
    if (varModels)
      for (int32_t e = 0; e < neq; ++e) {
        const double* hc = hOf[(size_t)e];
        if (!hc || (pairwise && eqOut[(size_t)e] == '1')) continue;
        const double h = *hc;
        if (notfinite(h) || h < kVarFloor || std::fabs(r[(size_t)e]) > kResidLimit) return false;
        const double sc = 1 / std::sqrt(h);
        r[(size_t)e] *= sc;
        double* row = J.data() + (size_t)e * np;
        const EqRecord& q = p->eqs[e];
        for (int32_t t = 0; t < q.nDerivs; ++t) row[q.derivs[t].parmIndex] *= sc;
      }
    if (pairwise)
      for (int32_t e = 0; e < neq; ++e) {
        f->eqFlag[e] = eqOut[(size_t)e];
        if (eqOut[(size_t)e] == '1') ++f->eqNobs[e];
        else f->eqWsum[e] += w;
      }
    return true;
  }

  // Observations equation e used in the last pass, and their weight.
  double eqUsed(int32_t e) const { return pairwise ? (double)(nobs - f->eqNobs[e]) : (double)nobs; }
  double eqWeight(int32_t e) const { return pairwise ? f->eqWsum[e] : sumw; }

  void accumulate() {
    ++nobs;
    // The RANGE values of the first and last observations used.
    if (const SymbolRecord* rv = run->ds ? run->ds->range.var : nullptr; rv && rv->value) {
      if (nobs == 1) rangeFirst = *rv->value;
      rangeLast = *rv->value;
    }
    sumw += w;
    if (pass == kPassFull) eqSums();
    for (int32_t e = 0; e < neq; ++e)
      for (int32_t c = 0; c <= e; ++c) rr[(size_t)e * neq + c] += w * r[(size_t)e] * r[(size_t)c];
    if (pass == kPassRobust) {
      robustRow();
      return;
    }
    if (drawCovOn) drawMoments();
    if (pass == kPassMoment) {
      hac.add(r.data(), z.data(), w);
      return;
    }
    if (pass == kPassLeverage) {
      plotRow();
      return;
    }
    if (iv()) {
      if (pass == kPassFull && !jj.empty())
        for (int32_t e = 0; e < neq; ++e) {
          const EqRecord& q = p->eqs[e];
          const double* row = J.data() + (size_t)e * np;
          for (int32_t t = 0; t < q.nDerivs; ++t) {
            const int32_t a = q.derivs[t].parmIndex;
            jj[(size_t)e * np + a] += w * row[a] * row[a];
          }
        }
      for (int32_t i = 0; i < k; ++i) {
        const double wz = w * z[(size_t)i];
        for (int32_t j = 0; j <= i; ++j) zz[(size_t)i * k + j] += wz * z[(size_t)j];
        for (int32_t e = 0; e < neq; ++e) {
          zr[(size_t)e * k + i] += wz * r[(size_t)e];
          if (pass != kPassFull) continue;
          const EqRecord& q = p->eqs[e];
          double* out = zj.data() + ((size_t)e * k + i) * np;
          const double* row = J.data() + (size_t)e * np;
          if (const int32_t base = derivBase[(size_t)e]; base >= 0) {
            addScaled(out + base, row + base, wz, q.nDerivs);
            continue;
          }
          for (int32_t t = 0; t < q.nDerivs; ++t) {
            const int32_t a = q.derivs[t].parmIndex;
            out[a] += wz * row[a];
          }
        }
      }
      return;
    }
    // Least squares: u = S^-1 r.
    for (int32_t e = 0; e < neq; ++e) {
      double s = 0;
      for (int32_t c = 0; c < neq; ++c) s += sInv[(size_t)e * neq + c] * r[(size_t)c];
      u[(size_t)e] = s;
    }
    for (int32_t e = 0; e < neq; ++e) obj += w * r[(size_t)e] * u[(size_t)e];
    if (pass != kPassFull) return;
    for (int32_t e = 0; e < neq; ++e) {
      const EqRecord& q = p->eqs[e];
      const double* row = J.data() + (size_t)e * np;
      for (int32_t t = 0; t < q.nDerivs; ++t) {
        const int32_t a = q.derivs[t].parmIndex;
        g[(size_t)a] += w * row[a] * u[(size_t)e];
      }
      if (lowerOnly) {
        lowerRow(e, row);
        continue;
      }
      for (int32_t c = 0; c < neq; ++c) {
        const double s = sInv[(size_t)e * neq + c];
        if (s == 0) continue;
        const EqRecord& q2 = p->eqs[c];
        const double* row2 = J.data() + (size_t)c * np;
        const int32_t base2 = derivBase[(size_t)c];
        for (int32_t t = 0; t < q.nDerivs; ++t) {
          const int32_t a = q.derivs[t].parmIndex;
          const double x = w * s * row[a];
          if (base2 >= 0) {
            addScaled(H.data() + (size_t)a * np + base2, row2 + base2, x, q2.nDerivs);
            continue;
          }
          for (int32_t t2 = 0; t2 < q2.nDerivs; ++t2) {
            const int32_t b = q2.derivs[t2].parmIndex;
            H[(size_t)a * np + b] += x * row2[b];
          }
        }
      }
    }
  }

  // The lower triangle of equation e's own block of H (S^-1 = I: no
  // products across equations), with the products and sums of the full form.
  void lowerRow(int32_t e, const double* row) {
    const EqRecord& q = p->eqs[e];
    const double s = sInv[(size_t)e * neq + e];
    const int32_t base = derivBase[(size_t)e];
    for (int32_t t = 0; t < q.nDerivs; ++t) {
      const int32_t a = q.derivs[t].parmIndex;
      const double x = w * s * row[a];
      if (base >= 0) {
        addScaled(H.data() + (size_t)a * np + base, row + base, x, t + 1);
        continue;
      }
      for (int32_t t2 = 0; t2 < q.nDerivs; ++t2) {
        const int32_t b = q.derivs[t2].parmIndex;
        if (b <= a) H[(size_t)a * np + b] += x * row[b];
      }
    }
  }

  // True when every observation's weight is 1 and S^-1 is the identity.
  bool unitWeights() const {
    if (f->weightValue) return false;
    for (int32_t e = 0; e < neq; ++e)
      for (int32_t c = 0; c < neq; ++c)
        if (sInv[(size_t)e * neq + c] != (e == c ? 1.0 : 0.0)) return false;
    return true;
  }

  // The effective derivative row of equation e: the derivatives (least
  // squares) or their projection on the instruments.
  void effectiveRow(int32_t e, double* out) const {
    if (!iv()) {
      std::fill(out, out + np, 0.0);
      const EqRecord& q = p->eqs[e];
      for (int32_t t = 0; t < q.nDerivs; ++t) out[q.derivs[t].parmIndex] = J[(size_t)e * np + q.derivs[t].parmIndex];
      return;
    }
    for (int32_t a = 0; a < np; ++a) {
      double s = 0;
      for (int32_t i = 0; i < k; ++i) s += z[(size_t)i] * B[((size_t)e * k + i) * np + a];
      out[a] = s;
    }
  }

  // The leverage of each equation at the current observation, from
  // D = sqrt(w) L' G (S^-1 = L L') and the inverse cross-products Hinv.
  void leverages(std::vector<double>& G, std::vector<double>& D) {
    G.assign((size_t)neq * np, 0.0);
    D.assign((size_t)neq * np, 0.0);
    for (int32_t e = 0; e < neq; ++e) effectiveRow(e, G.data() + (size_t)e * np);
    const double sw = std::sqrt(w);
    for (int32_t e = 0; e < neq; ++e)
      for (int32_t c = e; c < neq; ++c) {
        const double l = Lt[(size_t)c * neq + e];
        if (l == 0) continue;
        for (int32_t a = 0; a < np; ++a) D[(size_t)e * np + a] += sw * l * G[(size_t)c * np + a];
      }
    for (int32_t e = 0; e < neq; ++e) {
      const double* d = D.data() + (size_t)e * np;
      double h = 0;
      for (int32_t a = 0; a < np; ++a) {
        if (d[a] == 0) continue;
        double s = 0;
        for (int32_t b = 0; b < np; ++b) s += Hinv[(size_t)a * np + b] * d[b];
        h += d[a] * s;
      }
      if (h > 1 && h < 1.0001) h = 1;
      p->eqs[e].leverage = h;
    }
  }

  // One row of each equation's plot data: residual, leverage and weight.
  void plotRow() {
    std::vector<double> G, D;
    leverages(G, D);
    f->obsWeight = w;
    for (int32_t e = 0; e < neq; ++e) {
      EqRecord& q = p->eqs[e];
      const double* src = q.hasActual ? q.residValue : q.actualValue;
      q.plotValue = src && !notfinite(*src) ? -*src : kMissing;
      modfitplots_putrow(static_cast<PlotDataSet*>(q.plotWriter));
    }
  }

  // One observation of the heteroscedasticity-consistent middle matrix.
  void robustRow() {
    std::vector<double> G, D, v((size_t)neq), gu((size_t)np, 0.0);
    leverages(G, D);
    std::vector<double> rt((size_t)neq);
    for (int32_t e = 0; e < neq; ++e) {
      const double h = p->eqs[e].leverage;
      const double re = r[(size_t)e];
      const double v2 = zeltcov_hcweight(hcCode, re * re, h, (double)nobsUsed, eqDf(e));
      if (v2 < 0) {
        hcBad = true;
        return;
      }
      // The sign of the residual is kept so that products across equations stay right.
      rt[(size_t)e] = re == 0 ? 0.0 : std::copysign(std::sqrt(v2), re);
    }
    if (ownLists && iv()) {
      // The score of the observation: w G' Q^-1 m, m its moments.
      std::vector<double> mom((size_t)nMom, 0.0);
      for (int32_t e = 0; e < neq; ++e)
        for (size_t a = 0; a < inst[(size_t)e].size(); ++a)
          mom[(size_t)instOff[(size_t)e] + a] = z[(size_t)inst[(size_t)e][a]] * rt[(size_t)e];
      for (int32_t a = 0; a < np; ++a) {
        double s = 0;
        for (int32_t i = 0; i < nMom; ++i) s += K[(size_t)a * nMom + i] * mom[(size_t)i];
        gu[(size_t)a] = w * s;
      }
    } else {
      for (int32_t e = 0; e < neq; ++e) {
        double s = 0;
        for (int32_t c = 0; c < neq; ++c) s += sInv[(size_t)e * neq + c] * rt[(size_t)c];
        v[(size_t)e] = s;
      }
      for (int32_t e = 0; e < neq; ++e)
        for (int32_t a = 0; a < np; ++a) gu[(size_t)a] += w * G[(size_t)e * np + a] * v[(size_t)e];
    }
    for (int32_t a = 0; a < np; ++a)
      for (int32_t b = 0; b <= a; ++b) M[(size_t)a * np + b] += gu[(size_t)a] * gu[(size_t)b];
  }

  static void onPassRow(RunContext*);

  // The rows of the normality test from the latest full pass (NORMAL,
  // output on); null without.
  std::shared_ptr<ResidAcc> normAcc;
  std::shared_ptr<ResidAcc> normFinal;  // those of the pass at the estimates, kept from the refits

  // The start of a full pass: its statistics start from zero.
  void statsBegin() {
    zeltobs_statsclear(run);
    normAcc.reset();
    if (!run->opts || !run->opts->normalTest || run->ps->print.noPrint) return;
    normAcc = std::make_shared<ResidAcc>(neq);
    if (!normAcc->ok()) normRowsFailed();
  }
  void normRowsFailed() {
    normAcc.reset();
    qzMsgPut(kDomain, 665, {}, MsgSeverity::Error);
    run->ps->stop = 1;
  }

  // The statistics of a full pass: the equations' sums that the result
  // tables read, the same accumulation as the statistics pass's, and the
  // residual rows of the normality test.
  void eqSums() {
    zeltobs_eqstats(run, r.data(), w, pairwise ? eqOut.data() : nullptr);
    if (normAcc && normAcc->add(r.data(), w) != 0) normRowsFailed();
  }

  void findDerivRuns() {
    derivBase.assign((size_t)neq, -1);
    for (int32_t e = 0; e < neq; ++e) {
      const EqRecord& q = p->eqs[e];
      if (q.nDerivs <= 0) continue;
      const int32_t base = q.derivs[0].parmIndex;
      bool run = base >= 0 && base + q.nDerivs <= np;
      for (int32_t t = 1; run && t < q.nDerivs; ++t) run = q.derivs[t].parmIndex == base + t;
      if (run) derivBase[(size_t)e] = base;
    }
  }

  // One observation pass at the current parameter cells.
  void runPass(char kind) {
    stateIsCache = false;
    findDerivRuns();
    if (fimlOn) {
      fimlRun(kind == kPassFull);
      return;
    }
    if (likeOn) {
      likePass();
      if (kind == kPassFull && likeHess && nobs > 0) fdHessian();
      return;
    }
    pass = kind;
    rowsSeen = 0;
    lowerOnly = kind == kPassFull && !iv() && unitWeights();
    if (kind == kPassFull)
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
    if (kind == kPassFull) std::fill(zj.begin(), zj.end(), 0.0);
    if (kind == kPassFull) jj.assign(iv() && run->opts->fsrsq ? (size_t)neq * np : 0, 0.0);
    if (kind == kPassRobust) {
      std::fill(M.begin(), M.end(), 0.0);
      hcBad = false;
    }
    // The executor's observation loop: the BY group inside the RANGE
    // window, with its start-up rows.
    modpass_run(run, kind == kPassObjective ? PassLetter::Objective : PassLetter::Cross, onPassRow);
    errors = run->ds->pass.obsWithErrors;
    for (int32_t e = 0; e < neq; ++e)
      for (int32_t c = 0; c < e; ++c) rr[(size_t)c * neq + e] = rr[(size_t)e * neq + c];
    if (iv() && kind != kPassRobust && kind != kPassMoment && kind != kPassLeverage) finishIv(kind == kPassFull);
    if (kind == kPassFull)
      for (int32_t a = 0; a < np; ++a)
        for (int32_t b = 0; b < a; ++b) {
          const double h = H[(size_t)a * np + b];
          const double s = 0.5 * (h + (lowerOnly ? h : H[(size_t)b * np + a]));
          H[(size_t)a * np + b] = H[(size_t)b * np + a] = s;
        }
    lowerOnly = false;
    f->head.nused = nobs;
  }

  // Objective, gradient and cross-products of the instrumental methods
  // from the instrument cross-products.
  void finishIv(bool full) {
    for (int32_t i = 0; i < k; ++i)
      for (int32_t j = 0; j < i; ++j) zz[(size_t)j * k + i] = zz[(size_t)i * k + j];
    if (gmm) {
      finishGmm(full);
      return;
    }
    if (ownLists) {
      finishOwn(full);
      return;
    }
    A = zz;
    invertSym(A, k, f->pool);
    std::vector<double> c((size_t)neq * k, 0.0);
    for (int32_t e = 0; e < neq; ++e)
      for (int32_t i = 0; i < k; ++i) {
        double s = 0;
        for (int32_t j = 0; j < k; ++j) s += A[(size_t)i * k + j] * zr[(size_t)e * k + j];
        c[(size_t)e * k + i] = s;
      }
    obj = 0;
    for (int32_t e = 0; e < neq; ++e)
      for (int32_t d = 0; d < neq; ++d) {
        const double s = sInv[(size_t)e * neq + d];
        if (s == 0) continue;
        double t = 0;
        for (int32_t i = 0; i < k; ++i) t += zr[(size_t)e * k + i] * c[(size_t)d * k + i];
        obj += s * t;
      }
    if (!full) return;
    B.assign((size_t)neq * k * np, 0.0);
    for (int32_t e = 0; e < neq; ++e)
      for (int32_t i = 0; i < k; ++i) {
        double* out = B.data() + ((size_t)e * k + i) * np;
        for (int32_t j = 0; j < k; ++j) {
          const double a = A[(size_t)i * k + j];
          if (a == 0) continue;
          const double* in = zj.data() + ((size_t)e * k + j) * np;
          for (int32_t q = 0; q < np; ++q) out[q] += a * in[q];
        }
      }
    for (int32_t e = 0; e < neq; ++e)
      for (int32_t d = 0; d < neq; ++d) {
        const double s = sInv[(size_t)e * neq + d];
        if (s == 0) continue;
        for (int32_t i = 0; i < k; ++i) {
          const double* je = zj.data() + ((size_t)e * k + i) * np;
          const double* bd = B.data() + ((size_t)d * k + i) * np;
          const double cd = c[(size_t)d * k + i];
          for (int32_t a = 0; a < np; ++a) {
            if (je[a] == 0) continue;
            const double x = s * je[a];
            g[(size_t)a] += x * cd;
            for (int32_t b = 0; b < np; ++b) H[(size_t)a * np + b] += x * bd[b];
          }
        }
      }
  }

  // The same with instruments of each equation's own. With Z_e the
  // instruments of equation e, the moments are g = [Z_e' r_e] and their
  // derivatives G = [Z_e' J_e]; Q = [sW(e,d) Z_e' Z_d]. The objective is
  // g' Q^-1 g, the gradient G' Q^-1 g and the cross-products G' Q^-1 G.
  // With one list for all equations this is the form above.
  void finishOwn(bool full) {
    const int32_t N = nMom;
    std::vector<double> Q((size_t)N * N, 0.0);
    for (int32_t e = 0; e < neq; ++e)
      for (int32_t d = 0; d < neq; ++d) {
        const double s = sW[(size_t)e * neq + d];
        if (s == 0) continue;
        for (size_t a = 0; a < inst[(size_t)e].size(); ++a)
          for (size_t b = 0; b < inst[(size_t)d].size(); ++b)
            Q[(size_t)(instOff[(size_t)e] + (int32_t)a) * N + (size_t)(instOff[(size_t)d] + (int32_t)b)] =
                s * zz[(size_t)inst[(size_t)e][a] * k + (size_t)inst[(size_t)d][b]];
      }
    invertSym(Q, N, f->pool);
    std::vector<double> gm((size_t)N, 0.0), c((size_t)N, 0.0);
    for (int32_t e = 0; e < neq; ++e)
      for (size_t a = 0; a < inst[(size_t)e].size(); ++a)
        gm[(size_t)instOff[(size_t)e] + a] = zr[(size_t)e * k + (size_t)inst[(size_t)e][a]];
    obj = 0;
    for (int32_t i = 0; i < N; ++i) {
      double t = 0;
      for (int32_t j = 0; j < N; ++j) t += Q[(size_t)i * N + j] * gm[(size_t)j];
      c[(size_t)i] = t;
      obj += gm[(size_t)i] * t;
    }
    if (!full) return;
    // G, then K = G' Q^-1 (Q^-1 is symmetric).
    std::vector<double> G((size_t)N * np, 0.0);
    for (int32_t e = 0; e < neq; ++e)
      for (size_t a = 0; a < inst[(size_t)e].size(); ++a)
        std::copy_n(zj.data() + ((size_t)e * k + (size_t)inst[(size_t)e][a]) * np, np,
                    G.data() + ((size_t)instOff[(size_t)e] + a) * np);
    K.assign((size_t)np * N, 0.0);
    for (int32_t i = 0; i < N; ++i)
      for (int32_t j = 0; j < N; ++j) {
        const double q = Q[(size_t)i * N + j];
        if (q == 0) continue;
        const double* gj = G.data() + (size_t)j * np;
        for (int32_t a = 0; a < np; ++a) K[(size_t)a * N + i] += gj[a] * q;
      }
    for (int32_t a = 0; a < np; ++a) {
      const double* ka = K.data() + (size_t)a * N;
      for (int32_t i = 0; i < N; ++i) g[(size_t)a] += ka[i] * gm[(size_t)i];
      for (int32_t b = 0; b < np; ++b) {
        double t = 0;
        for (int32_t i = 0; i < N; ++i) t += ka[i] * G[(size_t)i * np + b];
        H[(size_t)a * np + b] += t;
      }
    }
    // The projection of each equation's derivatives on its own
    // instruments: its effective rows for the leverage values.
    B.assign((size_t)neq * k * np, 0.0);
    Aown.assign((size_t)neq, {});
    for (int32_t e = 0; e < neq; ++e) {
      const std::vector<int32_t>& I = inst[(size_t)e];
      const int32_t ke = (int32_t)I.size();
      std::vector<double> Ae = ownInstrumentBlock(e);
      invertSym(Ae, ke, f->pool);
      Aown[(size_t)e] = Ae;
      for (int32_t a = 0; a < ke; ++a) {
        double* out = B.data() + ((size_t)e * k + (size_t)I[(size_t)a]) * np;
        for (int32_t b = 0; b < ke; ++b) {
          const double x = Ae[(size_t)a * ke + b];
          if (x == 0) continue;
          const double* in = zj.data() + ((size_t)e * k + (size_t)I[(size_t)b]) * np;
          for (int32_t q = 0; q < np; ++q) out[q] += x * in[q];
        }
      }
    }
  }

  // First-stage R-squares of an instrumental method after a full pass:
  // per parameter, 1 - (derivative's SS left by the instruments) / (its
  // SS about the first instrument), the equations weighted by the
  // diagonal of S^-1; 1 when the latter is at most 1e-12.
  // The inverses of the instrument cross-products are formed here from the
  // sums of the pass: GMM (with VDATA= no other method runs first) forms
  // none of its own.
  std::vector<double> firstStageRsq() const {
    std::vector<double> out((size_t)np, kMissing);
    if (jj.empty() || k == 0 || zz.size() != (size_t)k * k || zj.size() != (size_t)neq * k * np) return out;
    std::vector<double> Ainv;
    std::vector<std::vector<double>> own;
    if (ownLists) {
      own.assign((size_t)neq, {});
      for (int32_t e = 0; e < neq; ++e) {
        const std::vector<int32_t>& I = inst[(size_t)e];
        const int32_t ke = (int32_t)I.size();
        std::vector<double>& Ae = own[(size_t)e];
        Ae.assign((size_t)ke * ke, 0.0);
        for (int32_t a = 0; a < ke; ++a)
          for (int32_t b = 0; b < ke; ++b) Ae[(size_t)a * ke + b] = zz[(size_t)I[(size_t)a] * k + (size_t)I[(size_t)b]];
        invertSym(Ae, ke, f->pool);
      }
    } else {
      Ainv = zz;
      invertSym(Ainv, k, f->pool);
    }
    for (int32_t a = 0; a < np; ++a) {
      double left = 0, total = 0;
      for (int32_t e = 0; e < neq; ++e) {
        const EqRecord& q = p->eqs[e];
        bool uses = false;
        for (int32_t t = 0; t < q.nDerivs; ++t) uses = uses || q.derivs[t].parmIndex == a;
        if (!uses) continue;
        const double s = sInv[(size_t)e * neq + e];
        const double xx = jj[(size_t)e * np + a];
        auto zx = [&](int32_t i) { return zj[((size_t)e * k + i) * np + a]; };
        double fit = 0, z00 = zz[0];
        int32_t first = 0;
        if (ownLists) {
          // The equation's own instruments.
          const std::vector<int32_t>& I = inst[(size_t)e];
          const size_t ke = I.size();
          if (ke == 0) continue;
          for (size_t i = 0; i < ke; ++i)
            for (size_t j = 0; j < ke; ++j) fit += zx(I[i]) * own[(size_t)e][i * ke + j] * zx(I[j]);
          first = I[0];
          z00 = zz[(size_t)first * k + (size_t)first];
        } else {
          for (int32_t i = 0; i < k; ++i)
            for (int32_t j = 0; j < k; ++j) fit += zx(i) * Ainv[(size_t)i * k + j] * zx(j);
        }
        left += s * (xx - fit);
        total += s * (z00 > 0 ? xx - zx(first) * zx(first) / z00 : xx);
      }
      out[(size_t)a] = total <= 1e-12 ? 1.0 : 1 - left / total;
    }
    return out;
  }

  // Instruments that depend linearly on the others, in the instrument
  // cross-products of the last full pass (each equation's own with
  // instruments of its own): each is noted, and the count is a warning,
  // once for the BY group (the instruments are the same for every method).
  // Z'Z of equation e's own instruments, from the cross-products of all.
  std::vector<double> ownInstrumentBlock(int32_t e) const {
    const std::vector<int32_t>& I = inst[(size_t)e];
    const size_t ke = I.size();
    std::vector<double> Z(ke * ke);
    for (size_t a = 0; a < ke; ++a)
      for (size_t b = 0; b < ke; ++b) Z[a * ke + b] = zz[(size_t)I[a] * k + (size_t)I[b]];
    return Z;
  }

  bool instChecked = false;
  void instrumentRank() {
    if (instChecked || k == 0 || zz.size() != (size_t)k * k) return;
    instChecked = true;
    std::vector<char> bad((size_t)k, 0);
    bool failed = false;
    if (ownLists) {
      for (int32_t e = 0; e < neq; ++e) {
        const std::vector<int32_t>& I = inst[(size_t)e];
        const std::vector<double> Ze = ownInstrumentBlock(e);
        for (const RowDependency& d : sweepDependencies(Ze, (int32_t)I.size(), f->pool, &failed))
          bad[(size_t)I[(size_t)d.row]] = 1;
      }
    } else {
      for (const RowDependency& d : sweepDependencies(zz, k, f->pool, &failed)) bad[(size_t)d.row] = 1;
    }
    int32_t count = 0;
    for (int32_t i = 0; i < k; ++i) {
      if (!bad[(size_t)i]) continue;
      ++count;
      const char* label = f->instList.items[i]->name;
      if (label[0] != '@' || run->opts->itAll) passnote_both(run, 86, {MsgArg::S(label)});
    }
    if (count > 0) qzMsgPut(kDomain, 1276, {MsgArg::I(count), MsgArg::I(k), MsgArg::S(name.c_str())});
  }

  // GMM. Moment j is equation e's residual times instrument i, (e, i) =
  // gmmLayout[j]: every instrument with one list for all equations, each
  // equation's own otherwise. The moment sums are zr, their derivatives
  // the rows of zj; the objective is g' V^-1 g.
  void gmmSetLayout() {
    gmmLayout.clear();
    for (int32_t e = 0; e < neq; ++e)
      if (ownLists)
        for (int32_t i : inst[(size_t)e]) gmmLayout.emplace_back(e, i);
      else
        for (int32_t i = 0; i < k; ++i) gmmLayout.emplace_back(e, i);
  }

  size_t momentRow(size_t j) const { return (size_t)gmmLayout[j].first * k + (size_t)gmmLayout[j].second; }

  void finishGmm(bool full) {
    const size_t q = gmmLayout.size();
    obj = 0;
    // The pass that counts the observations for the first weight has none.
    if (gmmVinv.size() != q * q) return;
    std::vector<double> gm(q), c(q, 0.0);
    for (size_t j = 0; j < q; ++j) gm[j] = zr[momentRow(j)];
    for (size_t i = 0; i < q; ++i) {
      double s = 0;
      for (size_t j = 0; j < q; ++j) s += gmmVinv[i * q + j] * gm[j];
      c[i] = s;
      obj += gm[i] * s;
    }
    if (!full) return;
    std::vector<double> D(q * np, 0.0);  // V^-1 G
    for (size_t i = 0; i < q; ++i)
      for (size_t j = 0; j < q; ++j) {
        const double v = gmmVinv[i * q + j];
        if (v == 0) continue;
        const double* in = zj.data() + momentRow(j) * np;
        double* out = D.data() + i * np;
        for (int32_t a = 0; a < np; ++a) out[a] += v * in[a];
      }
    for (size_t i = 0; i < q; ++i) {
      const double* gi = zj.data() + momentRow(i) * np;
      const double* di = D.data() + i * np;
      for (int32_t a = 0; a < np; ++a) {
        if (gi[a] == 0) continue;
        g[(size_t)a] += gi[a] * c[i];
        for (int32_t b = 0; b < np; ++b) H[(size_t)a * np + b] += gi[a] * di[b];
      }
    }
  }

  // V scaled by the VARDEF= divisors: element (i, j) times N / sqrt(d_i d_j),
  // d the divisor of the moment's equation.
  void vardefScale(std::vector<double>& V) const {
    const char* vd = run->opts->varDef;
    if (vd[0] == 'N') return;
    const size_t q = gmmLayout.size();
    std::vector<double> d(q);
    for (size_t i = 0; i < q; ++i)
      d[i] = std::sqrt(vardef_divisor(vd, (double)nobs, eqDf(gmmLayout[i].first), sumw));
    for (size_t i = 0; i < q; ++i)
      for (size_t j = 0; j < q; ++j) {
        const double dd = d[i] * d[j];
        V[i * q + j] = dd > 1.053671212772351e-8 ? V[i * q + j] * nobs / dd : 0.0;
      }
  }

  // The moments' cross-products weighted by the covariance of their
  // equations' residuals across the draws at this observation.
  void drawMoments() {
    const double* S = f->replEqMat;
    double* D = f->replMomMat;
    const int32_t q = (int32_t)gmmLayout.size();
    for (int32_t a = 0; a < q; ++a) {
      const auto [ea, ia] = gmmLayout[(size_t)a];
      const double wz = w * z[(size_t)ia];
      for (int32_t b = 0; b <= a; ++b) {
        const auto [eb, ib] = gmmLayout[(size_t)b];
        D[packed_index(a, b)] += wz * S[packed_index(std::max(ea, eb), std::min(ea, eb))] * z[(size_t)ib];
      }
    }
  }

  // The VDATA= matrix in the order of the moments: each moment takes the
  // row of the matrix that carries its label, so the matrix keeps its own
  // order whatever the instrument lists; a moment it does not hold gets 0.
  // The moments' labels "equation,instrument".
  std::vector<std::string> gmmLabels() const {
    std::vector<std::string> l;
    for (const auto& [e, i] : gmmLayout) {
      const SymbolRecord* nm = e < p->nameSyms.count ? p->nameSyms.items[e] : p->eqSyms.items[e];
      const SymbolRecord* in = f->instList.items[i];
      l.push_back(std::string(nm->name, nm->nameLen) + "," + std::string(in->name, in->nameLen));
    }
    return l;
  }

  bool vdataCov(std::vector<double>* V) const {
    int32_t n = 0;
    const double* m = modvdat_matrix(run, &n);
    if (!m) return false;
    const std::vector<std::string> labels = modvdat_labels(run), mine = gmmLabels();
    const size_t q = gmmLayout.size();
    std::vector<int32_t> at(q, -1);
    for (size_t j = 0; j < q; ++j) {
      const std::string& l = mine[j];
      for (size_t i = 0; i < labels.size() && (int32_t)i < n; ++i)
        if (labels[i] == l) {
          at[j] = (int32_t)i;
          break;
        }
    }
    V->assign(q * q, 0.0);
    for (size_t i = 0; i < q; ++i)
      for (size_t j = 0; j < q; ++j)
        if (at[i] >= 0 && at[j] >= 0) (*V)[i * q + j] = m[packed_index(std::max(at[i], at[j]), std::min(at[i], at[j]))];
    return true;
  }

  // The moment covariance at the current parameter cells (or, for the
  // first weight of a method, from VDATA=) and its inverse; false (with the
  // stop flag) when it cannot be formed.
  // A moment covariance of short rank (more moments than the data can
  // tell apart) is a warning once per method, and the test of the moment
  // conditions is not computed from its generalized inverse.
  bool gmmRankShort = false;
  int32_t gmmRankWarned = -1;
  bool gmmWeight(bool fromVdata, int32_t iteration = 0) {
    gmmSetLayout();
    // The moment sums and derivatives of the last full pass; forming the
    // covariance runs passes of its own.
    std::vector<double> sums, derivs;
    if (run->opts && run->opts->itAll) {
      sums = zr;
      derivs = zj;
    }
    if (!momentCov(fromVdata, &gmmV)) return false;
    augmentedTable(iteration, sums, derivs);
    gmmVinv = gmmV;
    const int32_t q = (int32_t)gmmLayout.size();
    const int32_t rank = invertSym(gmmVinv, q, f->pool);
    gmmRankShort = rank >= 0 && rank < q;
    if (gmmRankShort && gmmRankWarned != methodId) {
      gmmRankWarned = methodId;
      qzMsgPut(kDomain, 1275, {MsgArg::I(q), MsgArg::S(name.c_str()), MsgArg::I(rank)});
      ++run->ps->fitWarnings;
    }
    cacheValid = false;
    return true;
  }

  // ITALL: the augmented GMM matrix before each inversion of the weight,
  // order q + np + 1: the moment covariance, then one row per parameter
  // with the moments' derivatives (the instrument columns), then the row
  // of the moments (the instruments' cross-products with the residuals),
  // from the last pass that formed them.
  void augmentedTable(int32_t iteration, const std::vector<double>& zr, const std::vector<double>& zj) {
    const StmtOptions* so = run->opts;
    void* mgr = run->ps->outputManager;
    if (!so || !so->itAll || run->ps->print.noPrint || !mgr) return;
    const size_t q = gmmLayout.size(), n = q + (size_t)np + 1;
    if (gmmV.size() != q * q) return;
    for (size_t j = 0; j < q; ++j)
      if (momentRow(j) >= zr.size() || (momentRow(j) + 1) * (size_t)np > zj.size()) return;
    std::vector<double> A(n * (n + 1) / 2, 0.0);
    for (size_t i = 0; i < q; ++i)
      for (size_t j = 0; j <= i; ++j) A[(size_t)packed_index((int64_t)i, (int64_t)j)] = gmmV[i * q + j];
    for (size_t b = 0; b < (size_t)np; ++b)
      for (size_t j = 0; j < q; ++j)
        A[(size_t)packed_index((int64_t)(q + b), (int64_t)j)] = zj[momentRow(j) * (size_t)np + b];
    for (size_t j = 0; j < q; ++j) A[(size_t)packed_index((int64_t)(n - 1), (int64_t)j)] = zr[momentRow(j)];
    std::vector<std::string> names = gmmLabels();
    for (int32_t b = 0; b < np; ++b) names.emplace_back(p->parms.items[b]->name, p->parms.items[b]->nameLen);
    char resid[64] = "";
    qzMsgFormat(kDomain, 545, {}, resid, sizeof resid);
    names.emplace_back(resid);
    std::vector<const char*> labels;
    for (const std::string& l : names) labels.push_back(l.c_str());
    std::vector<HostString*> work(n + 1, nullptr);
    char iter[16];
    std::snprintf(iter, sizeof iter, "%d", iteration);
    wyrmatrix(mgr, qzStringFromC("kym.model.SSCP"), work.data(), A.data(), (int32_t)n, labels.data(),
              run->ps->matWidth > 0 ? run->ps->matWidth : 12, 0, qzStringFromC(""),
              qzStringFromMsgFmt(kDomain, 541, {MsgArg::S(iter)}), qzStringFromC("AugGMMCovariance"));
  }

  bool momentCov(bool fromVdata, std::vector<double>* V) {
    cacheValid = false;
    if (fromVdata && vdataCov(V)) return true;
    if (fromVdata && modindata_supplied(run, kHoldVData)) {
      // Given but not read: the reader has said why.
      run->ps->stop = 1;
      return false;
    }
    const StmtOptions* so = run->opts;
    HacKernelSpec ks;
    ks.kernel = so->kernelParzen ? kHacParzen : so->kernelBartlett ? kHacBartlett : so->kernelQs ? kHacQs : kHacNone;
    ks.c = so->kernelC;
    ks.e = so->kernelE;
    double bw = 0;
    int32_t lags = 0;
    if (ks.kernel != kHacNone) {
      // The bandwidth follows the observations the estimation uses here.
      runPass(kPassObjective);
      bool tooLarge = false;
      bw = gmmhac_bandwidth(ks, (double)nobs, &tooLarge);
      if (tooLarge) {
        qzMsgPut(kDomain, 553, {MsgArg::D(bw), MsgArg::I(nobs)});
        run->ps->stop = 1;
        return false;
      }
      lags = ks.kernel == kHacQs ? nobs : (int32_t)std::min<double>(std::trunc(bw) + 1, (double)nobs);
      // A bandwidth above the cube root of the observations gives weight
      // to lags too long for the estimate to be consistent: say so once.
      if (!bandwidthNoted && (double)nobs < bw * bw * bw) {
        bandwidthNoted = true;
        qzMsgPut(kDomain, 586, {MsgArg::D(bw), MsgArg::D(std::pow((double)nobs, 0.33333))}, MsgSeverity::Note);
      }
      if (so->itAll) qzMsgPut(kDomain, 554, {MsgArg::I(nobs), MsgArg::D(bw)}, MsgSeverity::Note);
    }
    bandwidth = bw;
    hac.start(gmmLayout, ks.kernel, bw, lags);
    // Simulated moments: this pass takes the draw count of its own.
    const bool draws = run->opts->nDrawGiven && f->replCount > 0;
    if (draws) std::swap(f->replCount, f->replSCount);
    runPass(kPassMoment);
    if (draws) std::swap(f->replCount, f->replSCount);
    *V = hac.matrix();
    vardefScale(*V);
    return true;
  }

  // The factor A = C G' V1^-1 of the GMM covariances, from the covariance
  // C of the iterations, the moment derivatives G of the last full pass and
  // the weight V1 of the estimation.
  std::vector<double> gmmFactor(const std::vector<double>& C) const {
    const size_t q = gmmLayout.size(), n = (size_t)np;
    std::vector<double> D(q * n, 0.0);  // V1^-1 G
    for (size_t i = 0; i < q; ++i)
      for (size_t j = 0; j < q; ++j) {
        const double v = gmmVinv[i * q + j];
        if (v == 0) continue;
        const double* in = zj.data() + momentRow(j) * n;
        for (size_t a = 0; a < n; ++a) D[i * n + a] += v * in[a];
      }
    std::vector<double> A(n * q, 0.0);
    for (size_t a = 0; a < n; ++a)
      for (size_t i = 0; i < q; ++i) {
        double s = 0;
        for (size_t b = 0; b < n; ++b) s += C[a * n + b] * D[i * n + b];
        A[a * q + i] = s;
      }
    return A;
  }

  // A V A' for a moment matrix V (q x q), into C.
  void sandwich(const std::vector<double>& A, const std::vector<double>& V, std::vector<double>& C) const {
    const size_t q = gmmLayout.size(), n = (size_t)np;
    std::vector<double> AV(n * q, 0.0);
    for (size_t a = 0; a < n; ++a)
      for (size_t i = 0; i < q; ++i) {
        const double x = A[a * q + i];
        if (x == 0) continue;
        for (size_t j = 0; j < q; ++j) AV[a * q + j] += x * V[i * q + j];
      }
    for (size_t a = 0; a < n; ++a)
      for (size_t b = 0; b <= a; ++b) {
        double s = 0;
        for (size_t j = 0; j < q; ++j) s += AV[a * q + j] * A[b * q + j];
        C[a * n + b] = C[b * n + a] = s;
      }
  }

  // The moments' covariance that the draws add, D = sum of w Sigma z z'
  // with Sigma each observation's covariance of the residuals across the
  // draws, at the current parameters; false when the draws cannot give it.
  bool drawMomentCov(std::vector<double>* D) {
    const int32_t q = (int32_t)gmmLayout.size();
    if (!f->replEqMat || !f->replMomMat || f->replCount < 2 || 8LL * q * (q + 1) / 2 > f->replMomBytes) return false;
    // The pass must not change what the later reports read.
    const double keepObj = obj, keepSumw = sumw;
    const int32_t keepNobs = nobs;
    const std::vector<double> keepRr = rr, keepH = H, keepG = g, keepZz = zz, keepZr = zr;
    std::fill(f->replMomMat, f->replMomMat + (size_t)q * (q + 1) / 2, 0.0);
    hac.start(gmmLayout, kHacNone, 0, 0);
    f->replWantCov = 1;
    drawCovOn = true;
    runPass(kPassMoment);
    drawCovOn = false;
    f->replWantCov = 0;
    D->assign((size_t)q * q, 0.0);
    for (int32_t a = 0; a < q; ++a)
      for (int32_t b = 0; b <= a; ++b)
        (*D)[(size_t)a * q + b] = (*D)[(size_t)b * q + a] = f->replMomMat[packed_index(a, b)];
    obj = keepObj;
    sumw = keepSumw;
    nobs = keepNobs;
    rr = keepRr;
    H = keepH;
    g = keepG;
    zz = keepZz;
    zr = keepZr;
    cacheValid = false;
    return true;
  }

  // Full pass at b, reusing the last one when b has not changed.
  bool fullAt(const double* b) {
    if (cacheValid && std::equal(b, b + np, cacheParms.begin())) return cacheNobs > 0;
    setParms(b);
    runPass(kPassFull);
    stateIsCache = true;
    cacheParms.assign(b, b + np);
    cacheValid = true;
    cacheObj = obj;
    cacheNobs = nobs;
    cacheH = H;
    cacheG = g;
    return nobs > 0;
  }

  // The callbacks find the engine here: callerCtx holds the run context,
  // which the optimiser's history columns read.
  static Engine* current;
  static Engine* of(OptState*) { return current; }

  static int32_t objFn(OptState* o) {
    Engine* E = of(o);
    if (E->cacheValid && std::equal(o->parms, o->parms + E->np, E->cacheParms.begin())) {
      o->nobs = E->cacheNobs;
      if (E->cacheNobs <= 0) return 1;
      o->objective = E->cacheObj / E->cacheNobs;
      return 0;
    }
    ++E->objCalls;
    // When the optimiser asks for the cross-products where it last asked
    // for the objective (a step taken at once), one full pass serves
    // both; after steps that needed several trial points the trial
    // points get the cheaper objective pass. A FIML Hessian costs passes
    // of its own, so FIML always takes the objective pass.
    if (E->objFull && !E->fimlOn) {
      const bool ok = E->fullAt(o->parms);
      o->nobs = E->cacheNobs;
      if (!ok || notfinite(E->cacheObj)) return 1;
      o->objective = E->cacheObj / E->cacheNobs;
      return 0;
    }
    E->setParms(o->parms);
    E->runPass(kPassObjective);
    o->nobs = E->nobs;
    if (E->nobs <= 0 || notfinite(E->obj)) return 1;
    o->objective = E->obj / E->nobs;
    return 0;
  }

  // Before each cross-products request: the objective calls since the
  // last one decide how the next objective is computed.
  void crossRequested() {
    objFull = objCalls <= 1;
    objCalls = 0;
  }

  static int32_t hessFn(OptState* o) {
    Engine* E = of(o);
    E->crossRequested();
    if (!E->fullAt(o->parms)) {
      o->nobs = 0;
      return 1;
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

  // The GLS and cross-products forms only approximate the Hessian of the
  // likelihood, so their step measures the distance to the maximum short
  // (by far on small samples: the iterations converge linearly). A point
  // they call converged is measured again with the Hessian by finite
  // differences of the gradient; when its step is not within the criterion
  // that Hessian takes the remaining iterations.
  static int32_t fimlConfirm(OptState* o) {
    Engine* E = of(o);
    if (E->fimlForm == 'h') return 1;
    const char form = E->fimlForm;
    E->fimlForm = 'h';
    E->cacheValid = false;
    if (hessFn(o) != 0 || gradFn(o) != 0) {
      E->fimlForm = form;
      E->cacheValid = false;
      return 1;
    }
    return withinCriterion(o);
  }

  // The step of the matrix now in xpx is measured: 1 when it is within the
  // criterion.
  static int32_t withinCriterion(OptState* o) {
    modoptim_refresh(o);
    return !notfinite(o->convR) && o->convR < o->converge ? 1 : 0;
  }

  // The quasi-Newton matrix of the likelihood can hold curvature from far
  // away (a start with large residuals makes a variance look very stiff),
  // so its step may call a point converged well short of the maximum. The
  // point is measured again after a restart of the matrix from finite
  // differences of the gradient; when that step is not within the
  // criterion the iterations go on from the restarted matrix.
  static int32_t likeConfirm(OptState* o) {
    std::memcpy(o->xpx, o->step->xpxCopy, (size_t)o->xpxBytes);
    if (gradFn(o) != 0) return 1;
    o->rankXpx = 0;
    if (modoptim_qnupdate(o) != 0) return 1;
    return withinCriterion(o);
  }

  static int32_t gradFn(OptState* o) {
    Engine* E = of(o);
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

  // S from the residual cross-products of the last pass, with the VARDEF= divisors.
  std::vector<double> formS() const {
    const size_t m = (size_t)neq;
    std::vector<double> packed(m * (m + 1) / 2), n(m), df(m), w(m), root(m);
    for (int32_t e = 0; e < neq; ++e) {
      n[(size_t)e] = eqUsed(e);
      w[(size_t)e] = eqWeight(e);
      df[(size_t)e] = eqDf(e);
      for (int32_t c = 0; c <= e; ++c) packed[(size_t)packed_index(e, c)] = rr[(size_t)e * neq + c];
    }
    zeltobs_sscale(run->opts->varDef, neq, n.data(), df.data(), w.data(), packed.data(), packed.data(), root.data());
    std::vector<double> S(m * m);
    for (int32_t e = 0; e < neq; ++e)
      for (int32_t c = 0; c < neq; ++c) S[(size_t)e * neq + c] = packed[(size_t)packed_index(e, c)];
    return S;
  }

  // The weight across equations from S: its inverse, or the inverse of its
  // diagonal for the single-equation methods.
  // The inversion of S with its singular rows zeroed is the passes' own
  // (zeltobs_invsweep), on a packed copy; singular rows are not noted here.
  // With noteIt, singular rows are noted with the equations' names and
  // are a warning, once per method. sNoteWanted: the method asked for
  // weights its equations by S (a first stage and the likelihood methods
  // are not noted).
  int32_t sNoted = -1;
  bool sNoteWanted = false;
  std::vector<double> weightFrom(const std::vector<double>& S, bool diagonal, bool noteIt = false) {
    std::vector<double> W((size_t)neq * neq, 0.0);
    noteIt = noteIt && sNoted != methodId;
    if (f->passAreasReady && f->current == p && f->sweep && f->colState && f->eqWork) {
      std::vector<double> packed((size_t)neq * (neq + 1) / 2);
      for (int32_t e = 0; e < neq; ++e)
        for (int32_t c = 0; c <= e; ++c) packed[(size_t)packed_index(e, c)] = S[(size_t)e * neq + c];
      const int32_t noted = f->noteSingular;
      f->noteSingular = noteIt ? 1 : 0;
      zeltobs_invsweep(run, packed.data(), neq, diagonal ? kInvDiagonal : 0);
      f->noteSingular = noted;
      if (noteIt && f->sSingular) {
        sNoted = methodId;
        qzMsgPut(kDomain, 1274, {MsgArg::S(name.c_str())});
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
    if (invertSym(W, neq, f->pool) < neq && noteIt) {
      sNoted = methodId;
      qzMsgPut(kDomain, 1274, {MsgArg::S(name.c_str())});
      ++run->ps->fitWarnings;
    }
    return W;
  }

  // The weight across equations from S, with the S it inverts; noteIt:
  // the S that weights a method (a singular one is noted).
  void setWeight(const std::vector<double>& S, bool diagonal, bool noteIt = false) {
    sInv = weightFrom(S, diagonal, noteIt);
    if (!diagonal) {
      sW = S;
      return;
    }
    sW.assign((size_t)neq * neq, 0.0);
    for (int32_t e = 0; e < neq; ++e) sW[(size_t)e * neq + e] = std::max(S[(size_t)e * neq + e], 0.0);
  }

  // S formed again from the residuals of the last pass, with its largest
  // relative change, weights what follows.
  // The change of an element is relative to its old size plus 1e-6, so an
  // element at or near zero cannot hold the change above any criterion;
  // the single-equation methods weight with the diagonal alone and
  // compare only it.
  void renewS() {
    const std::vector<double> S = formS();
    const bool diagonal = m->single != 0;
    double change = 0;
    for (int32_t e = 0; e < neq; ++e)
      for (int32_t c = 0; c < neq; ++c) {
        if (diagonal && c != e) continue;
        const size_t i = (size_t)e * neq + c;
        change = std::max(change, std::fabs(S[i] - sMat[i]) / (std::fabs(sMat[i]) + 1e-6));
      }
    sChange = change;
    sMat = S;
    setWeight(S, m->single != 0, sNoteWanted);
    cacheValid = false;
  }

  // Iterated methods: after every step S is formed again from the new
  // residuals and weights the next one.
  static int32_t afterStep(OptState* o) {
    Engine* E = of(o);
    E->setParms(o->parms);
    E->runPass(kPassObjective);
    if (E->nobs <= 0) return 1;
    E->renewS();
    // An iterated GMM forms every later weight from the data.
    if (E->gmm && !E->gmmWeight(false, o->iter)) return 1;
    E->runPass(kPassObjective);
    o->objective = E->obj / E->nobs;
    return 0;
  }

  // Converged when the step is small and S has settled.
  static int32_t convTest(OptState* o) {
    Engine* E = of(o);
    const bool ok = !notfinite(o->convR) && o->convR < o->converge && !notfinite(E->sChange) && E->sChange <= E->converge2;
    if (ok && o->iter != 0) o->iter -= 1;
    return ok ? 1 : 0;
  }

  static std::vector<double> identity(int32_t n) {
    std::vector<double> I((size_t)n * n, 0.0);
    for (int32_t e = 0; e < n; ++e) I[(size_t)e * n + e] = 1.0;
    return I;
  }
};

Engine* Engine::current = nullptr;

void Engine::onPassRow(RunContext*) {
  Engine* E = current;
  if (!E) return;
  ++E->rowsSeen;
  if (E->varPass) {
    E->varRow();
    return;
  }
  if (const DataSetState* ds = E->run->ds) {
    if (E->rowsSeen == 1) E->firstObsNo = ds->pass.obsNumber;
    E->lastObsNo = ds->pass.obsNumber;
  }
  if (!E->readObs()) return;
  if (E->fimlOn || E->likeOn) {
    if (E->fimlOn ? !E->fimlRow() : !E->likeRow()) return;
    // With variance equations the residual statistics and S are those of
    // the residuals scaled by their standard deviations.
    if ((E->fimlOn && E->fimlVar) || E->tOn)
      for (int32_t e = 0; e < E->neq; ++e) E->r[(size_t)e] /= std::sqrt(E->hv[(size_t)e]);
    ++E->nobs;
    E->sumw += E->w;
    E->eqSums();
    for (int32_t e = 0; e < E->neq; ++e)
      for (int32_t c = 0; c <= e; ++c) E->rr[(size_t)e * E->neq + c] += E->w * E->r[(size_t)e] * E->r[(size_t)c];
    return;
  }
  E->accumulate();
}

// The execution-section word the program's executor reads: 0 the model
// program, 3 the RESTRICT code.
int32_t gSectionWord = 0;

// Restriction values (and, by the same execution, their derivatives) at
// the trial parameters; then the BOUNDS pairs. 1 when the code fails.
int32_t evalRestr(OptState* o) {
  Engine* E = Engine::of(o);
  RunContext* run = E->run;
  FitState* f = E->f;
  E->setParms(o->parms);
  E->cacheValid = false;
  ProgramHandle* prog = run->program;
  if (f->restr) {
    int32_t errs = 0;
    if (f->restr->computeFirst.count > 0) {
      const int st = qzExec(nullptr, nullptr, nullptr, 0, 0, 1, 1, 1, &errs, 0, prog);
      if (st != kExecClean || errs) return 1;
    }
    gSectionWord = kSectionRestrict;
    const int st = qzExec(nullptr, nullptr, nullptr, 0, 0, 1, 1, 1, &errs, 0, prog);
    gSectionWord = kSectionModel;
    if (st != kExecClean || errs) return 1;
  }
  const double eps = run->opts->epsilon > 0 ? run->opts->epsilon : 1e-8;
  for (auto* r = static_cast<BoundsStmtRecord*>(run->ps->bounds.head); r; r = r->next) {
    if (!r->values) continue;
    const int32_t n = r->lower.count + r->strictLower.count;
    for (int32_t k = 0; k < n; ++k) {
      const bool strict = k >= r->lower.count;
      const int32_t i = strict ? k - r->lower.count : k;
      const SymbolRecord* L = (strict ? r->strictLower : r->lower).items[i];
      const SymbolRecord* R = (strict ? r->strictUpper : r->upper).items[i];
      const double a = L->value ? *L->value : kMissing, b = R->value ? *R->value : kMissing;
      if (notfinite(a) || notfinite(b)) r->values[k] = 0;
      else r->values[k] = strict ? (b - a) * (1 - eps) - eps : b - a;
    }
  }
  return 0;
}

// The compiled code of a TEST or ESTIMATE section once at the current
// parameters: the values and their derivatives. 1 when the code fails.
int execSection(Engine& E, int32_t section) {
  ProgramHandle* prog = E.run->program;
  E.cacheValid = false;
  int32_t errs = 0;
  int st = qzExec(nullptr, nullptr, nullptr, 0, 0, 1, 1, 1, &errs, 0, prog);
  if (st != kExecClean || errs) return 1;
  gSectionWord = section;
  st = qzExec(nullptr, nullptr, nullptr, 0, 0, 1, 1, 1, &errs, 0, prog);
  gSectionWord = kSectionModel;
  return st != kExecClean || errs ? 1 : 0;
}
int execTests(Engine& E) { return execSection(E, kSectionTest); }

int32_t evalRestrJac(OptState* o) {
  if (!o->step || o->step->nEq + o->step->nActive == 0) return 0;
  return evalRestr(o);
}

// ------------------------------------------------------------------ reports

void convStatus(RunContext* run, const char* reason, int32_t status) {
  void* mgr = run->ps->outputManager;
  if (!mgr) return;
  int32_t st = status;
  char text[256];
  std::snprintf(text, sizeof text, "%s", reason);
  HostString* labels[] = {qzStringFromC("Status"), qzStringFromC("Reason")};
  const char* names[] = {"Status", "Reason"};
  void* cells[] = {&st, text};
  TableTemplate t{qzStringFromMsg(kDomain, 756), "ConvergenceStatus", labels, names, "il", cells, 2};
  void* tbl = wyrtable(&t, mgr);
  if (!tbl) return;
  ObjAttr pub[] = {ObjAttr::Obj(0, nullptr), ObjAttr::Obj(0, tbl),
                   ObjAttr::Str(339, qzStringFromC("kym.model.ConvergenceStatus"))};
  objsend(mgr, nullptr, 422, 3, pub);
  objsend(tbl, nullptr, 329, 0, nullptr);
  objsend(tbl, nullptr, kMsgClose, 0, nullptr);
}

void note(RunContext* run, int number, std::initializer_list<MsgArg> args) {
  qzMsgPut(kDomain, number, args);
  if (run->ps->print.noPrint || !run->ps->outputManager) return;
  ObjAttr a[] = {ObjAttr::Str(577, qzStringFromMsgFmt(kDomain, number, args))};
  objsend(run->ps->outputManager, nullptr, 358, 1, a);
}

// The closing note of a method that did not converge: two catalogue texts,
// one line each, in the log and in one note of the output.
void abandonNote(RunContext* run) {
  qzMsgPut(kDomain, 56);
  qzMsgPut(kDomain, 67);
  if (run->ps->print.noPrint || !run->ps->outputManager) return;
  char first[256], second[256];
  if (qzMsgFormat(kDomain, 56, {}, first, sizeof first) < 0 || qzMsgFormat(kDomain, 67, {}, second, sizeof second) < 0)
    return;
  ObjAttr a[] = {ObjAttr::Str(577, qzStringFormat("%s\n%s", first, second))};
  objsend(run->ps->outputManager, nullptr, 358, 1, a);
}

// The parameters that a constraint row in force holds alone (a row with a
// single nonzero coefficient).
std::vector<int32_t> heldAlone(const std::vector<std::vector<double>>& active, int32_t np) {
  std::vector<int32_t> held;
  for (const std::vector<double>& row : active) {
    int32_t only = -1, count = 0;
    for (int32_t j = 0; j < np; ++j)
      if (row[(size_t)j] != 0) {
        only = j;
        ++count;
      }
    if (count == 1) held.push_back(only);
  }
  return held;
}

// How the iterations of a method ended, for its convergence report.
struct MethodEnd {
  bool converged = false;
  int32_t iters = 0;
  bool limitHit = false;   // MAXITER= stopped the iterations
  bool evaluated = false;  // MAXITER=0: the statistics at the given values
};

// The convergence report of a method: messages, then the ConvergenceStatus
// table. A fit that did not converge is a warning, whatever stopped it.
void convReport(Engine& E, const OptState* o, const MethodEnd& end) {
  RunContext* run = E.run;
  const StmtOptions* so = run->opts;
  const double c1 = so->converge > 0 ? so->converge : 0.001;
  const bool twoCriteria = so->converge2 > 0;
  const double c2 = twoCriteria ? so->converge2 : c1;
  char label[64];
  std::snprintf(label, sizeof label, "%s Iteration %d", E.name.c_str(), end.iters);
  char reason[512];
  if (end.limitHit && !end.evaluated) note(run, 57, {MsgArg::S(E.name.c_str())});
  if (end.converged || end.evaluated) {
    const int32_t warnA = run->ps->fitWarnings;
    int32_t status = warnA ? 2 : 0;
    char extra[128] = "";
    if (warnA) qzMsgFormat(kDomain, 968, {}, extra, sizeof extra);
    std::string tail = warnA ? std::string(" ") + extra : std::string();
    const char* shown = warnA ? extra : ".";
    const bool belowFloor = end.converged && !o->roundStop && !notfinite(o->convR) && o->convR >= o->converge &&
                            o->objFloor > std::fabs(o->objective);
    // The reason names how the method ended when it is not the plain criterion.
    auto say = [&](int number, std::initializer_list<MsgArg> list, bool plain) {
      note(run, number, list);
      if (plain) return;
      qzMsgFormat(kDomain, number, list, reason, sizeof reason);
      shown = reason;
      status = std::max(status, 1);
    };
    if (end.evaluated) {
      say(1209, {MsgArg::S(E.name.c_str()), MsgArg::D(o->convR)}, false);
    } else if (o->roundStop) {
      say(o->roundStop == 2 ? 1210 : 1208, {MsgArg::S(label), MsgArg::D(o->convR), MsgArg::D(c1)}, false);
    } else if (belowFloor) {
      char what[64] = "";
      qzMsgFormat(kDomain, 403, {}, what, sizeof what);
      say(59, {MsgArg::S(label), MsgArg::S(what), MsgArg::D(o->objective), MsgArg::D(o->objFloor),
               MsgArg::S(tail.c_str())}, false);
    } else if (twoCriteria) {
      say(60, {MsgArg::S(label), MsgArg::D(c2), MsgArg::S(tail.c_str())}, true);
    } else {
      say(394, {MsgArg::S(label), MsgArg::S(tail.c_str())}, true);
    }
    if (!run->ps->print.noPrint) convStatus(run, shown, status);
    return;
  }
  if (twoCriteria) {
    const std::initializer_list<MsgArg> a = {MsgArg::S(E.name.c_str()), MsgArg::I(end.iters), MsgArg::D(c1),
                                             MsgArg::D(c2)};
    qzMsgFormat(kDomain, 58, a, reason, sizeof reason);
    note(run, 58, a);
  } else {
    const std::initializer_list<MsgArg> a = {MsgArg::S(E.name.c_str()), MsgArg::I(end.iters), MsgArg::D(c1)};
    qzMsgFormat(kDomain, 393, a, reason, sizeof reason);
    note(run, 393, a);
  }
  if (!run->ps->print.noPrint) {
    convStatus(run, reason, 3);
    dertfailnote(run);
  }
}

// Why the iterations of a method that did not converge stopped.
void stopReason(Engine& E, const OptState* o, int32_t iters) {
  RunContext* run = E.run;
  char label[64];
  std::snprintf(label, sizeof label, "%s Iteration %d", E.name.c_str(), iters);
  const bool marq = o->method == 'M';
  if (o->status == 3) {
    note(run, 61, {MsgArg::S(label)});
    note(run, 62, {});
  } else if (o->status == 1) {
    qzMsgPut(kDomain, 678);
  } else if (o->status == 2) {
    if (o->trialNobs < o->prevNobs) {
      if (marq)
        note(run, 65, {MsgArg::D(o->step->lambda), MsgArg::I(o->trialNobs), MsgArg::I(o->prevNobs)});
      else
        note(run, 69, {MsgArg::D(2.0 * o->lineSearch.step), MsgArg::I(o->trialNobs), MsgArg::I(o->prevNobs)});
    } else if (marq) {
      note(run, 64, {MsgArg::I(o->subIter), MsgArg::D(o->step->lambda)});
    } else {
      note(run, 70, {MsgArg::D(o->lineSearch.step), MsgArg::D(o->trialObjective), MsgArg::D(o->prevObjective)});
    }
  }
}

double cellOf(const SymbolRecord* s) { return s && s->value ? *s->value : kMissing; }

std::string labelOf(const SymbolRecord* s) {
  return s && s->info && s->info->label && s->info->labelLen > 0
             ? std::string(s->info->label, (size_t)std::min(s->info->labelLen, 256))
             : std::string();
}

// Per parameter: '0' when the covariance does not cover it (not estimated).
std::string parmStates(const double* V, int32_t np) {
  std::string states((size_t)np, '1');
  for (int32_t j = 0; j < np; ++j) {
    const double d = V ? V[packed_index(j, j)] : kMissing;
    if (notfinite(d) || !(d > 0)) states[(size_t)j] = '0';
  }
  return states;
}

// The OUTEST= rows of an ESTIMATE statement: the terms' values and, with
// its OUTCOV, their covariance.
void termRows(Engine& E, const HypStmtRecord* h, const TermResult& res, bool converged) {
  const int32_t k = (int32_t)res.rows.size();
  std::vector<double> est((size_t)k), cov((size_t)k * k);
  std::string state((size_t)k, '1');
  for (int32_t i = 0; i < k; ++i) {
    est[(size_t)i] = res.rows[(size_t)i].estimate;
    state[(size_t)i] = res.rows[(size_t)i].status;
    for (int32_t j = 0; j < k; ++j) cov[(size_t)i * k + j] = res.cov[(size_t)packed_index(i, j)];
  }
  zeltest_putterms(E.run, h, h->block->restrSyms, E.name.c_str(), converged, converged ? E.nobsUsed : E.nobs,
                   est.data(), h->outCov == 1, cov.data(), state.c_str());
}

// The ESTIMATE statements at the estimates: each term's value, the
// covariance of the terms and their rows; a statement with an OUTEST=
// data set also gets its rows there.
std::vector<TermTable> termResults(Engine& E, const double* V, const std::vector<double>& df, bool converged) {
  std::vector<TermTable> out;
  ProcState* ps = E.run->ps;
  if (!ps->estimates.head) return out;
  const bool ok = execSection(E, kSectionEstimate) == 0;
  const std::string states = parmStates(V, E.np);
  for (auto* h = static_cast<HypStmtRecord*>(ps->estimates.head); h; h = h->next) {
    const RestrDerivBlock* b = h->block;
    if (!b) continue;
    TermTable tt;
    tt.covb = h->covb == 1;
    tt.corrb = h->corrb == 1;
    if (!ok) {
      tt.failMsg = 608;
      out.push_back(std::move(tt));
      continue;
    }
    std::vector<TermInput> terms((size_t)b->nRestr);
    for (int32_t r = 0, e = 0; r < b->nRestr; ++r) {
      const SymbolRecord* sym = b->restrSyms[r];
      terms[(size_t)r].name = sym->name;
      terms[(size_t)r].label = labelOf(sym);
      terms[(size_t)r].value = cellOf(sym);
      for (int32_t t = 0; t < b->coefCount[r]; ++t, ++e)
        terms[(size_t)r].derivs.push_back({cellOf(b->coefSyms[e]), b->coefParm[e]});
    }
    TermResult res = fitrpt_terms(terms, V, states.c_str(), E.np, df);
    if (h->outData) termRows(E, h, res, converged);
    tt.rows = std::move(res.rows);
    tt.cov = std::move(res.cov);
    out.push_back(std::move(tt));
  }
  return out;
}

// The final statistics of a method at its last estimates.
struct MethodStats {
  std::vector<std::vector<double>> active;  // constraint rows in force
  std::vector<RestrInput> restr;            // their multipliers
  std::vector<double> cov;                  // n x n covariance of the estimates
  std::vector<double> packedCov;            // the same, packed
  std::vector<double> est, se, df;
  std::vector<double> fsrsq;                // first-stage R-squares (FSRSQ, instrumental methods)
  double gmmStat = 0;                       // GMM: the objective sum at the estimates
  std::vector<double> gaussNewton;          // n x n cross-products of the derivatives
  bool covMissing = false;
};

// The restrictions in force at the estimates (equalities and active
// inequalities, bounds included), each with its Lagrange multiplier.
// With g the half-gradient of the objective at the estimates and C the
// unrestricted covariance H^-1, the multipliers solve g = A' l:
// l = (A C A')^-1 A C g, whose covariance is (A C A')^-1. Both are given
// in the scale of the optimiser's objective (per observation).
std::vector<RestrInput> restrInputs(Engine& E, const OptState* o, const std::vector<double>& C) {
  std::vector<RestrInput> out;
  const OptStep* s = o->step;
  if (!s || !s->workMatrix || !o->workList) return out;
  const int32_t m = s->nEq + s->nActive, n = E.np;
  std::vector<int32_t> used;
  for (int32_t k = 0; k < m; ++k) {
    const OptConstr* c = o->workList[k];
    if (!c) continue;
    RestrInput in;
    const auto* sym = static_cast<const SymbolRecord*>(c->owner);
    in.name = sym ? std::string(sym->name, (size_t)sym->nameLen) : std::string(c->label ? (const char*)c->label : "");
    in.label = labelOf(sym);
    in.lambda = 0;
    in.var = kMissing;
    in.status = s->constrState && s->constrState[k] != '1' ? '0' : '1';
    for (int32_t j = 0; j < n; ++j)
      if (s->workMatrix[k][j] != 0) in.parms.push_back(j);
    if (in.parms.empty()) in.status = '0';
    if (in.status == '1') used.push_back((int32_t)out.size());
    out.push_back(std::move(in));
  }
  const int32_t q = (int32_t)used.size();
  if (q == 0) return out;
  // Rows of A for the independent constraints, in working-set order.
  std::vector<const double*> A;
  for (int32_t k = 0, idx = 0; k < m; ++k) {
    if (!o->workList[k]) continue;
    if (out[(size_t)idx++].status == '1') A.push_back(s->workMatrix[k]);
  }
  std::vector<double> CA((size_t)n * q, 0.0), M((size_t)q * q, 0.0), Cg((size_t)n, 0.0);
  for (int32_t i = 0; i < n; ++i) {
    for (int32_t j = 0; j < n; ++j) Cg[(size_t)i] += C[(size_t)i * n + j] * E.g[(size_t)j];
    for (int32_t r = 0; r < q; ++r) {
      double v = 0;
      for (int32_t j = 0; j < n; ++j) v += C[(size_t)i * n + j] * A[(size_t)r][j];
      CA[(size_t)i * q + r] = v;
    }
  }
  for (int32_t r = 0; r < q; ++r)
    for (int32_t t = 0; t < q; ++t) {
      double v = 0;
      for (int32_t i = 0; i < n; ++i) v += A[(size_t)r][i] * CA[(size_t)i * q + t];
      M[(size_t)r * q + t] = v;
    }
  invertSym(M, q, E.f->pool);
  std::vector<double> ACg((size_t)q, 0.0);
  for (int32_t r = 0; r < q; ++r)
    for (int32_t i = 0; i < n; ++i) ACg[(size_t)r] += A[(size_t)r][i] * Cg[(size_t)i];
  const double N = E.nobs > 0 ? (double)E.nobs : 1.0;
  for (int32_t r = 0; r < q; ++r) {
    double l = 0;
    for (int32_t t = 0; t < q; ++t) l += M[(size_t)r * q + t] * ACg[(size_t)t];
    RestrInput& in = out[(size_t)used[(size_t)r]];
    in.lambda = l / N;
    in.var = M[(size_t)r * q + r] / (N * N);
  }
  return out;
}

// The minimisation summary of a method that has finished its iterations.
void minSummary(Engine& E, const OptState* o, bool converged, int32_t iters) {
  RunContext* run = E.run;
  if (run->ps->print.noPrint) return;
  MinSumReport m;
  m.method = E.name;
  m.converged = converged;
  m.kind = E.m->kind;
  for (int32_t e = 0; e < E.neq; ++e) m.parmDfSum += E.eqDf(e);
  // A likelihood's parameters that no equation uses count whole.
  if (E.likeOn)
    for (int32_t j = 0; j < E.np; ++j)
      if (E.p->parmRecs[j].useCount == 0) m.parmDfSum += 1.0 - E.dfShare[(size_t)j];
  m.nParms = E.np;
  m.nInst = E.k;
  m.hccme = (int32_t)run->opts->hccme;  // the kind plus 1; 0 when not given
  m.gmm = E.methodId == kEstGmm || E.methodId == kEstItGmm;
  const StmtOptions* so = run->opts;
  m.kernel = so->kernelBartlett ? "BARTLETT" : so->kernelQs ? "QS" : so->kernelParzen ? "PARZEN" : "";
  m.bandwidth = E.bandwidth;
  const DataSetState* ds = run->ds;
  if (ds && ds->range.var) {
    m.rangeVar.assign(ds->range.var->name, (size_t)ds->range.var->nameLen);
    m.reqFirst = ds->range.first;
    m.reqLast = ds->range.last;
    m.usedFirst = E.rangeFirst;
    m.usedLast = E.rangeLast;
  }
  m.marquardt = o->method == 'M';
  if (E.fimlOn) {
    // The forms as the method resolved them from the options.
    const StmtOptions* fo = run->opts;
    const FimlForms forms = fiml_forms(fo->hessian, fo->covbCross, fo->covbGls, fo->covbFda, E.f->varEqs.count > 0);
    const auto formName = [](char c) { return c == 'g' ? "GLS" : c == 'c' ? "Cross" : "FDA"; };
    m.fiml = true;
    m.fimlHessian = formName(forms.iter);
    if (fo->covbGls) m.fimlCov.push_back("GLS");
    if (fo->covbCross) m.fimlCov.push_back("Cross");
    if (fo->covbFda) m.fimlCov.push_back("FDA");
    if (m.fimlCov.empty()) m.fimlCov.push_back(formName(forms.cov));
    // The objective is the negative log likelihood per observation.
    m.logLik = E.nobs > 0 && std::isfinite(o->objective) ? -o->objective * E.nobs : kMissing;
  }
  m.iters = iters;
  m.subIters = o->totalSubIter;
  auto parmName = [&](int32_t j) { return j >= 0 && j < E.np ? std::string(E.p->parms.items[j]->name) : std::string(); };
  m.r = o->convR;
  m.ppc = o->ppc;
  m.ppcName = parmName(o->ppcIndex);
  m.rpc = o->rpc;
  m.rpcName = parmName(o->rpcIndex);
  m.objChange = o->relObjChange;
  for (int32_t e = 0; e < E.neq; ++e) m.traceS += E.sMat[(size_t)e * E.neq + e];
  m.objective = o->objective;
  m.lambda = o->step ? o->step->lambda : kMissing;
  m.read = ds ? ds->pass.rowsRead - ds->pass.startupRows : E.rowsSeen;
  m.solved = E.rowsSeen;
  m.used = E.nobs;
  m.missing = std::max(0, E.rowsSeen - E.nobs);
  if (ds) {
    m.byGroup = ds->pass.byGroup;
    m.firstObs = E.firstObsNo;
    m.lastObs = E.lastObsNo;
  }
  if (run->ps->print.missingPairwise) {
    // Pairwise the missing count counts equation-observations: each
    // equation's own exclusions and every observation rejected whole.
    int64_t lost = (int64_t)E.neq * m.missing;
    for (int32_t e = 0; e < E.neq; ++e) {
      const SymbolRecord* nm = e < E.p->nameSyms.count ? E.p->nameSyms.items[e] : E.p->eqSyms.items[e];
      m.eqNames.push_back(nm->name);
      m.eqMissing.push_back(E.f->eqMissing ? E.f->eqMissing[e] : 0);
      lost += m.eqMissing.back();
    }
    m.missing = (int32_t)lost;
  }
  // The observations the estimates leave out are said in the log as well.
  if (m.missing > 0) {
    if (run->ps->print.missingPairwise)
      qzLogPrintf(MsgSeverity::Note,
                  "%s left %d equation-observations out (MISSING=PAIRWISE): they have missing or unusable values.",
                  E.name.c_str(), m.missing);
    else
      qzLogPrintf(MsgSeverity::Note, "%s did not use %d of the %d observations: they have missing or unusable values.",
                  E.name.c_str(), m.missing, m.solved);
  }
  minsum_rpt(run, m);
}

// The result tables of a method: a parameter that an active constraint
// holds alone is reported as not estimated; the restrictions in force
// follow the parameters with their multipliers, then the ESTIMATE terms.
void methodTables(Engine& E, const OptState* o, bool converged, const MethodStats& st) {
  const std::vector<double>& est = st.est;
  const std::vector<double>& se = st.se;
  const std::vector<double>& df = st.df;
  const double* V = st.covMissing ? nullptr : st.packedCov.data();
  if (E.run->ps->print.noPrint) {
    // The ESTIMATE data sets are written without the tables.
    bool outputs = false;
    for (auto* h = static_cast<const HypStmtRecord*>(E.run->ps->estimates.head); h; h = h->next)
      outputs |= h->outData != nullptr;
    if (outputs) termResults(E, V, df, converged);
    return;
  }
  MethodReport r;
  r.method = E.name;
  r.converged = converged;
  r.nused = E.nobs;
  r.nmiss = std::max(0, E.rowsSeen - E.nobs);
  r.objective = o->objective;
  r.sumW = E.sumw;
  r.s = E.sMat;
  if (const SymbolRecord* rv = E.run->ds ? E.run->ds->range.var : nullptr) {
    r.rangeVar.assign(rv->name, (size_t)rv->nameLen);
    r.rangeFirst = E.rangeFirst;
    r.rangeLast = E.rangeLast;
  }
  const bool pairwise = E.run->ps->print.missingPairwise && E.f->eqMissing;
  for (int32_t e = 0; e < E.neq; ++e) {
    ResidEqSums s;
    if (pairwise) {
      r.eqMissing.push_back(E.f->eqMissing[e]);
      s.nUsed = E.nobs - E.f->eqMissing[e];
    }
    const SymbolRecord* nm = e < E.p->nameSyms.count ? E.p->nameSyms.items[e] : E.p->eqSyms.items[e];
    s.name = nm->name;
    s.eqName = E.p->eqSyms.items[e]->name;
    s.label = labelOf(nm);
    s.modelDf = E.eqDf(e);
    // The sums of the statistics pass at the estimates.
    const EqRecord& q = E.p->eqs[e];
    s.nobs = q.nobs;
    s.sumW = q.sumW;
    s.sse = q.sse;
    s.hasActual = q.hasActual && q.actualSymValue && q.predValue;
    s.ssePred = q.ssePred;
    s.sumActual = q.sumActual;
    s.sumActual2 = q.sumActual2;
    s.dwNum = q.dwNum ? q.dwNum[0] : 0;
    s.dwDen = q.dwDen;
    r.eqs.push_back(std::move(s));
  }
  std::vector<char> status((size_t)E.np, '1');
  for (int32_t j : heldAlone(st.active, E.np)) status[(size_t)j] = '0';
  for (int32_t j = 0; j < E.np; ++j)
    if (!E.dep.empty() && E.dep[(size_t)j]) status[(size_t)j] = kParmDependent;
  for (int32_t j = 0; j < E.np; ++j) {
    const SymbolRecord* s = E.p->parms.items[j];
    r.parms.push_back(fitrpt_parmrow(s->name, labelOf(s), est[(size_t)j], se[(size_t)j], df[(size_t)j],
                                     status[(size_t)j]));
    if (!st.fsrsq.empty()) r.parms.back().fsrsq = st.fsrsq[(size_t)j];
  }
  // The variance stage's parameters follow the equations'.
  for (int32_t j = 0; j < (int32_t)E.vEst.size(); ++j) {
    const SymbolRecord* s = E.vp->parms.items[j];
    const double v = E.vCov[(size_t)j * E.nv + j];
    r.parms.push_back(fitrpt_parmrow(s->name, labelOf(s), E.vEst[(size_t)j], v > 0 ? std::sqrt(v) : kMissing,
                                     E.vDf[(size_t)j], '1'));
  }
  r.fsrsq = !st.fsrsq.empty();
  r.restrRows = fitrpt_restrrows(st.restr, df, &r.restrNegVar);
  r.terms = termResults(E, V, df, converged);
  r.varEqs = E.f->varEqs.count > 0 || E.f->prob[kProbVar].eqSyms.count > 0;
  fitrpt_tables(E.run, r);
  fitrpt_matrices(E.run, r);
}

// Stores the results of a method with every parameter: the problem's
// record and the symbol's result block (estimate, standard error, t,
// p-value, df, observations, method).
void storeResult(Engine& E, ParmRecord& pr, SymbolRecord* sym, double est, double s, double df, int32_t nobs) {
  const double t = !notfinite(s) && s > 0 ? est / s : kMissing;
  pr.estimate = est;
  pr.stdErr = s;
  pr.tValue = t;
  pr.df = df;
  pr.parmNobs = nobs;
  *pr.value = est;
  if (!sym->result) sym->result = pr.valueRec;
  zeltest_putresult(sym, est, s, t, (int32_t)df, E.name.c_str());
  if (SymbolValue* v = sym->result) {
    v->extra[0] = notfinite(t) ? kMissing : prob_t2(t * t, (int32_t)df);
    std::memcpy(reinterpret_cast<char*>(&v->extra[1]) + sizeof(int32_t), &nobs, sizeof(int32_t));
  }
}

void storeResults(Engine& E, const std::vector<double>& est, const std::vector<double>& se,
                  const std::vector<double>& df) {
  for (int32_t j = 0; j < E.np; ++j)
    storeResult(E, E.p->parmRecs[j], E.p->parms.items[j], est[(size_t)j], se[(size_t)j], df[(size_t)j], E.nobs);
  for (int32_t j = 0; j < (int32_t)E.vEst.size(); ++j) {
    const double v = E.vCov[(size_t)j * E.nv + j];
    storeResult(E, E.vp->parmRecs[j], E.vp->parms.items[j], E.vEst[(size_t)j], v > 0 ? std::sqrt(v) : kMissing,
                E.vDf[(size_t)j], E.vNobs);
  }
}

// The estimates of the output rows: the equations' parameters, then the
// variance stage's (their current values when the stage has not run).
std::vector<double> outestValues(const Engine& E, const double* est) {
  std::vector<double> v(est, est + E.np);
  for (int32_t j = 0; E.f->varAlternate && E.vp && j < E.nv; ++j)
    v.push_back(E.vEst.empty() ? *E.vp->parmRecs[j].value : E.vEst[(size_t)j]);
  return v;
}

// ---------------------------------------------------------------- methods

// The setup's optimiser context (with the RESTRICT and BOUNDS constraints)
// when it fits the problem; otherwise a context of the method's own.
OptState* methodOptimiser(Engine& E) {
  OptState* o = E.f->opt;
  if (!o || o->nParm != E.np || !o->step) return nullptr;
  fitopt_optstate(E.run->opts, o);
  o->lineSearch.limit = o->maxSubIter;
  std::memcpy(o->estType, E.m->name, 8);
  o->objFn = Engine::objFn;
  o->gradFn = Engine::gradFn;
  o->hessFn = Engine::hessFn;
  o->afterStepFn = nullptr;
  o->convTestFn = nullptr;
  const bool constrained = o->step->nEq > 0 || o->constrCap > 0;
  o->restrFn = constrained ? evalRestr : nullptr;
  o->restrJacFn = constrained ? evalRestrJac : nullptr;
  // The setup defined the iteration history when ITPRINT asks for it.
  o->historyFn = o->iterTable ? modoptim_iterinforow : nullptr;
  o->status = 0;
  return o;
}

OptState* newOptimiser(Engine& E) {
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
  o->objFn = Engine::objFn;
  o->gradFn = Engine::gradFn;
  o->hessFn = Engine::hessFn;
  return o;
}

// STARTITER= iterations at a grid point: an optimiser over the parameters
// that are not held, whose callbacks complete the parameter vector with
// the held values and take their rows of the full cross-products.
struct GridIter {
  Engine* E = nullptr;
  std::vector<int32_t> free;
  std::vector<double> full;
  static GridIter* current;

  bool at(const double* sub) {
    for (size_t i = 0; i < free.size(); ++i) full[(size_t)free[i]] = sub[i];
    return E->fullAt(full.data());
  }
  static int32_t objFn(OptState* o) {
    GridIter* g = current;
    const bool ok = g->at(o->parms);
    o->nobs = g->E->cacheNobs;
    if (!ok || notfinite(g->E->cacheObj)) return 1;
    o->objective = g->E->cacheObj / g->E->cacheNobs;
    return 0;
  }
  static int32_t hessFn(OptState* o) {
    GridIter* g = current;
    if (!g->at(o->parms)) {
      o->nobs = 0;
      return 1;
    }
    const Engine& E = *g->E;
    const int32_t nf = (int32_t)g->free.size();
    const double sc = 1.0 / E.cacheNobs;
    for (int32_t a = 0; a < nf; ++a) {
      const size_t fa = (size_t)g->free[(size_t)a];
      for (int32_t c = 0; c <= a; ++c) o->xpx[packed_index(a, c)] = E.cacheH[fa * E.np + (size_t)g->free[(size_t)c]] * sc;
      o->xpx[packed_index(nf, a)] = E.cacheG[fa] * sc;
    }
    o->xpx[packed_index(nf, nf)] = E.cacheObj * sc;
    o->nobs = E.cacheNobs;
    return 0;
  }
  static int32_t gradFn(OptState* o) {
    GridIter* g = current;
    if (!g->at(o->parms)) {
      o->nobs = 0;
      return 1;
    }
    const Engine& E = *g->E;
    const int32_t nf = (int32_t)g->free.size();
    const double sc = 1.0 / E.cacheNobs;
    for (int32_t a = 0; a < nf; ++a) o->grad[a] = E.cacheG[(size_t)g->free[(size_t)a]] * sc;
    o->grad[nf] = E.cacheObj * sc;
    o->nobs = E.cacheNobs;
    return 0;
  }
};
GridIter* GridIter::current = nullptr;

// Runs `iters` iterations of the free parameters from b (the held ones at
// their grid values); b receives where they stop (a value that is not
// finite keeps its start). The objective there, or missing.
double gridIterate(Engine& E, const std::vector<int32_t>& freeParms, int32_t iters, std::vector<double>& b) {
  const int32_t nf = (int32_t)freeParms.size();
  auto* o = static_cast<OptState*>(qzPoolAlloc(E.f->pool, sizeof(OptState), 0));
  auto** labels = static_cast<const char**>(qzPoolAlloc(E.f->pool, sizeof(char*) * (size_t)nf, 0));
  if (!o || !labels) {
    qzMsgPut(kDomain, 125);
    E.run->ps->stop = 1;
    return kMissing;
  }
  std::memset(o, 0, sizeof *o);
  for (int32_t i = 0; i < nf; ++i) labels[i] = E.p->parms.items[freeParms[(size_t)i]]->name;
  o->pool = E.f->pool;
  o->nParm = nf;
  o->callerCtx = E.run;
  o->parmLabels = labels;
  o->singularTol = 1e-12;
  std::memcpy(o->estType, "GRID    ", 8);
  if (modoptim_allocconstr(0, 0, o) != 0 || modoptim_setup(o) != 0) {
    qzMsgPut(kDomain, 125);
    E.run->ps->stop = 1;
    return kMissing;
  }
  fitopt_optstate(E.run->opts, o);
  o->lineSearch.limit = o->maxSubIter;
  o->maxIter = iters;
  o->printLevel = 0;
  o->printDetail = 0;
  o->printXpx = o->printInvXpx = 0;
  o->historyFn = nullptr;
  o->objFn = GridIter::objFn;
  o->gradFn = GridIter::gradFn;
  o->hessFn = GridIter::hessFn;
  GridIter g;
  g.E = &E;
  g.free = freeParms;
  g.full = b;
  GridIter::current = &g;
  for (int32_t i = 0; i < nf; ++i) o->parms[i] = o->prevParms[i] = b[(size_t)freeParms[(size_t)i]];
  o->iter = 0;
  modoptim_iterate(o);  // the objective where it stops decides, converged or not
  for (int32_t i = 0; i < nf; ++i)
    if (!notfinite(o->parms[i])) b[(size_t)freeParms[(size_t)i]] = o->parms[i];
  GridIter::current = nullptr;
  E.cacheValid = false;
  g.full = b;
  if (!E.fullAt(b.data()) || notfinite(E.cacheObj)) return kMissing;
  return E.cacheObj / E.cacheNobs;
}

// Evaluates the START= grid and leaves the best point in the parameter cells.
void startGrid(Engine& E) {
  std::vector<std::vector<double>> values((size_t)E.np);
  bool any = false;
  for (int32_t j = 0; j < E.np; ++j) {
    const SymbolInfo* info = E.p->parms.items[j]->info;
    if (info && info->nStart > 1 && info->start) {
      values[(size_t)j].assign(info->start, info->start + info->nStart);
      any = true;
    }
  }
  // The START= list of the statement: each name followed by its values.
  const SymbolList& sl = E.run->opts->startList;
  int32_t cur = -1;
  for (int32_t i = 0; i < sl.count; ++i) {
    SymbolRecord* s = sl.items[i];
    if (!s) continue;
    if (s->kind != 'l') {
      cur = -1;
      for (int32_t j = 0; j < E.np; ++j)
        if (E.p->parms.items[j] == s) cur = j;
      if (cur >= 0) values[(size_t)cur].clear();
      continue;
    }
    if (cur >= 0 && s->value) values[(size_t)cur].push_back(*s->value);
  }
  // Parameters with START= values are held during STARTITER= iterations.
  std::vector<char> held((size_t)E.np, 0);
  for (int32_t j = 0; j < E.np; ++j) held[(size_t)j] = !values[(size_t)j].empty();
  for (int32_t j = 0; j < E.np; ++j) {
    auto& v = values[(size_t)j];
    if (v.size() == 1) {
      // A single value is the parameter's start, not a grid.
      *E.p->parmRecs[j].value = v[0];
      v.clear();
    }
    any = any || !v.empty();
  }
  if (!any) return;
  const int64_t n = zeltstart_gridsize(values);
  if (n <= 1) return;
  std::vector<double> b((size_t)E.np), objs;
  for (int32_t j = 0; j < E.np; ++j) b[(size_t)j] = *E.p->parmRecs[j].value;
  // STARTITER=: at each point a few iterations of the other parameters
  // (none when every parameter is held); the point's parameters are kept.
  std::vector<int32_t> freeParms;
  for (int32_t j = 0; j < E.np; ++j)
    if (!held[(size_t)j]) freeParms.push_back(j);
  const int32_t iters = freeParms.empty() ? 0 : std::max<int32_t>(E.run->opts->startIter, 0);
  std::vector<std::vector<double>> points;
  for (int64_t kpt = 0; kpt < n; ++kpt) {
    zeltstart_gridpoint(values, kpt, b.data());
    E.setParms(b.data());
    if (iters > 0) {
      objs.push_back(gridIterate(E, freeParms, iters, b));
      points.push_back(b);
      if (E.run->ps->stop) return;
      continue;
    }
    E.runPass(kPassObjective);
    objs.push_back(E.nobs > 0 ? E.obj / E.nobs : kMissing);
  }
  E.cacheValid = false;
  note(E.run, 207, {MsgArg::I(n)});
  const int64_t best = zeltstart_best(objs);
  if (best < 0) {
    note(E.run, 63, {});
    E.run->ps->stop = 1;
    return;
  }
  if (iters > 0) b = points[(size_t)best];
  else zeltstart_gridpoint(values, best, b.data());
  E.setParms(b.data());
  std::string at;
  char buf[64];
  for (int32_t j = 0; j < E.np; ++j)
    if (!values[(size_t)j].empty()) {
      std::snprintf(buf, sizeof buf, " %s=%.10g", E.p->parms.items[j]->name, b[(size_t)j]);
      at += buf;
    }
  note(E.run, 1204, {MsgArg::I(best + 1), MsgArg::D(objs[(size_t)best]), MsgArg::S(at.c_str())});
}

// The covariance (CovB) and correlation (CorrB) of the estimates, when
// asked for, as labelled matrices.
void covTables(Engine& E, const std::vector<double>& cov) {
  RunContext* run = E.run;
  void* mgr = run->ps->outputManager;
  const StmtOptions* so = run->opts;
  if (!mgr || run->ps->print.noPrint || !(so->covb || so->corrb)) return;
  const int32_t n = E.np;
  std::vector<const char*> labels((size_t)n);
  for (int32_t j = 0; j < n; ++j) labels[(size_t)j] = E.p->parms.items[j]->name;
  std::vector<HostString*> work((size_t)n);
  std::vector<double> packed((size_t)n * (n + 1) / 2);
  if (so->covb) {
    for (int32_t a = 0; a < n; ++a)
      for (int32_t b = 0; b <= a; ++b) packed[(size_t)packed_index(a, b)] = cov[(size_t)a * n + b];
    wyrmatrix(mgr, qzStringFromC("kym.model.CovB"), work.data(), packed.data(), n, labels.data(), 12, 0,
              qzStringFromMsgFmt(kDomain, 1206, {MsgArg::S(E.name.c_str())}), qzStringFromC(""),
              qzStringFromC("CovB"));
    if (E.anyDependent()) passnote_out(run, 1277, {});
  }
  if (so->corrb) {
    for (int32_t a = 0; a < n; ++a)
      for (int32_t b = 0; b <= a; ++b) {
        const double d = cov[(size_t)a * n + a] * cov[(size_t)b * n + b];
        packed[(size_t)packed_index(a, b)] = d > 0 ? cov[(size_t)a * n + b] / std::sqrt(d) : kMissing;
      }
    wyrmatrix(mgr, qzStringFromC("kym.model.CorrB"), work.data(), packed.data(), n, labels.data(), 12, 0,
              qzStringFromMsgFmt(kDomain, 1207, {MsgArg::S(E.name.c_str())}), qzStringFromC(""),
              qzStringFromC("CorrB"));
    if (E.anyDependent()) passnote_out(run, 1278, {});
  }
}

// The collinearity diagnostics of the n x n cross-products of the derivatives.
void collinTable(Engine& E, const std::vector<double>& H) {
  std::vector<double> xpx((size_t)E.np * (E.np + 1) / 2);
  std::vector<std::string> names;
  for (int32_t a = 0; a < E.np; ++a) {
    names.emplace_back(E.p->parms.items[a]->name);
    for (int32_t b = 0; b <= a; ++b) xpx[(size_t)packed_index(a, b)] = H[(size_t)a * E.np + b];
  }
  esttests_collinprint(E.run, xpx, E.np, names);
}

// The last change of the parameters of a method that did not converge.
void parmChange(Engine& E, const OptState* o) {
  void* mgr = E.run->ps->outputManager;
  if (!mgr || E.run->ps->print.noPrint || !o->step || !o->step->delta || E.np <= 0) return;
  std::vector<const char*> labels((size_t)E.np);
  for (int32_t j = 0; j < E.np; ++j) labels[(size_t)j] = E.p->parms.items[j]->name;
  std::vector<HostString*> work((size_t)E.np);
  wyrvector(mgr, qzStringFromC("kym.model.pvec"), work.data(), o->step->delta, E.np, labels.data(), 12, 0,
            qzStringFromMsg(kDomain, 400), qzStringFromC("ParmChange"));
}

// The inverse under active linear restrictions A b = c:
// C - C A' (A C A')^-1 A C.
void restrictCov(std::vector<double>& C, int32_t n, const std::vector<std::vector<double>>& A, HostPool* pool) {
  const int32_t m = (int32_t)A.size();
  if (m == 0) return;
  std::vector<double> CA((size_t)n * m, 0.0), ACA((size_t)m * m, 0.0);
  for (int32_t i = 0; i < n; ++i)
    for (int32_t k = 0; k < m; ++k) {
      double s = 0;
      for (int32_t j = 0; j < n; ++j) s += C[(size_t)i * n + j] * A[(size_t)k][(size_t)j];
      CA[(size_t)i * m + k] = s;
    }
  for (int32_t k = 0; k < m; ++k)
    for (int32_t l = 0; l < m; ++l) {
      double s = 0;
      for (int32_t i = 0; i < n; ++i) s += A[(size_t)k][(size_t)i] * CA[(size_t)i * m + l];
      ACA[(size_t)k * m + l] = s;
    }
  invertSym(ACA, m, pool);
  for (int32_t i = 0; i < n; ++i)
    for (int32_t j = 0; j < n; ++j) {
      double s = 0;
      for (int32_t k = 0; k < m; ++k)
        for (int32_t l = 0; l < m; ++l) s += CA[(size_t)i * m + k] * ACA[(size_t)k * m + l] * CA[(size_t)j * m + l];
      C[(size_t)i * n + j] -= s;
    }
}

// Normal scores of the residuals for OUTSN= under the likelihood method:
// each equation's residual goes through its distribution and the probit,
// and the scores' cross-products become a correlation matrix.
struct ScorePass {
  Engine* E = nullptr;
  std::vector<ErrDist>* dists = nullptr;
  std::vector<std::vector<double>> resids;  // each equation's residuals, for the empirical distributions
  std::vector<double> scores, xpx;
  int32_t nobs = 0;
  static ScorePass* current;
};
ScorePass* ScorePass::current = nullptr;

void residualRow(RunContext*) {
  ScorePass* sp = ScorePass::current;
  if (!sp) return;
  const Engine& E = *sp->E;
  for (int32_t e = 0; e < E.neq; ++e)
    if (const double v = *E.p->eqs[e].residValue; !notfinite(v)) sp->resids[(size_t)e].push_back(v);
}

void scoreRow(RunContext* run) {
  ScorePass* sp = ScorePass::current;
  if (!sp) return;
  const Engine& E = *sp->E;
  // Writes nothing while OUT= waits: its rows come from a pass of their own.
  modoutd_putobs(run, E.name.c_str(), false);
  const double w = zeltobs_weight(run);
  if (!(w > 0)) return;
  const int32_t q = E.neq;
  for (int32_t e = 0; e < q; ++e) {
    ErrDist& d = (*sp->dists)[(size_t)e];
    const double x = *E.p->eqs[e].residValue;
    if (d.code == kErrDistNoScale) {
      if (notfinite(x)) return;
      sp->scores[(size_t)e] = x;
      continue;
    }
    const double pr = moderrd_cdf(d, x);
    if (notfinite(pr)) return;
    sp->scores[(size_t)e] = probit(pr);
  }
  for (int32_t i = 0; i < q; ++i)
    for (int32_t j = 0; j < q; ++j) sp->xpx[(size_t)i * q + j] += w * sp->scores[(size_t)i] * sp->scores[(size_t)j];
  ++sp->nobs;
}

// OUT= rows wait while another pass runs over the observations; the
// writer is back on every way out.
class OutPause {
 public:
  explicit OutPause(RunContext* run) : run_(run), paused_(modoutd_suspend(run)) {}
  ~OutPause() {
    if (paused_) modoutd_resume(run_);
  }
  OutPause(const OutPause&) = delete;
  OutPause& operator=(const OutPause&) = delete;

 private:
  RunContext* run_;
  bool paused_;
};

void likeScores(Engine& E, const std::vector<double>& est) {
  RunContext* run = E.run;
  if (!modoutdata_defined(run, kHoldOutSN)) return;
  const int32_t q = E.neq;
  const OutPause pause(run);
  E.setParms(est.data());
  E.cacheValid = false;
  ScorePass sp;
  sp.E = &E;
  ScorePass::current = &sp;
  auto residuals = [&](int32_t e) {
    if (sp.resids.empty()) {
      sp.resids.assign((size_t)q, {});
      modpass_run(run, PassLetter::Residuals, residualRow);
    }
    return sp.resids[(size_t)e];
  };
  std::vector<ErrDist> dists;
  const bool built = moderrd_setdist(run, run->ps->errorModels, q, E.p->nameSyms, residuals, &dists);
  if (built && !run->ps->stop) {
    sp.dists = &dists;
    sp.scores.assign((size_t)q, 0.0);
    sp.xpx.assign((size_t)q * q, 0.0);
    modpass_run(run, PassLetter::Scores, scoreRow);
  }
  ScorePass::current = nullptr;
  if (!built || run->ps->stop) return;
  // The likelihood divides by the observation count.
  for (double& v : sp.xpx) v = sp.nobs > 0 ? v / sp.nobs : kMissing;
  moderrd_correlation(sp.xpx.data(), q);
  zeltest_putmatds(run, kHoldOutSN, E.name.c_str(), sp.nobs, sp.xpx.data(), E.p->nameSyms);
}

// The method's rows of the output data sets: its estimates (with their
// covariance rows on request) and its residual covariance matrices.
void writeResults(Engine& E, const std::vector<double>& est, const std::vector<double>& cov, bool covMissing) {
  RunContext* run = E.run;
  // The variance stage's covariance is a block of its own: its parameters
  // are estimated with the equations' held.
  const std::vector<double> all = outestValues(E, est.data());
  const int32_t n = (int32_t)all.size();
  std::vector<double> C((size_t)n * n, 0.0);
  for (int32_t a = 0; a < E.np; ++a)
    for (int32_t b = 0; b < E.np; ++b) C[(size_t)a * n + b] = cov[(size_t)a * E.np + b];
  const bool varCov = !E.vEst.empty();
  for (int32_t a = E.np; a < n; ++a)
    for (int32_t b = E.np; b < n; ++b)
      C[(size_t)a * n + b] = varCov ? E.vCov[(size_t)(a - E.np) * E.nv + (b - E.np)] : kMissing;
  std::string state((size_t)n, covMissing ? '0' : '1');
  for (int32_t j = 0; j < n; ++j)
    if (!(C[(size_t)j * n + j] > 0)) state[(size_t)j] = '0';
    else if (j >= E.np) state[(size_t)j] = '1';
  zeltest_putoutest(run, kHoldOutEst, E.name.c_str(), true, E.nobsUsed, all.data(), run->ps->print.outCov != 0,
                    C.data(), state.c_str());
  zeltest_putmatds(run, kHoldOutS, E.name.c_str(), E.nobsUsed, E.sMat.data(), E.p->nameSyms);
  zeltest_putmatds(run, kHoldOutSUsed, E.name.c_str(), E.nobsUsed, E.sUsed.data(), E.p->nameSyms);
  // OUTSN= holds the likelihood's correlations of the residuals' normal
  // scores; the other methods have no distribution of their own and
  // give their S.
  if (E.likeOn) likeScores(E, est);
  else zeltest_putmatds(run, kHoldOutSN, E.name.c_str(), E.nobsUsed, E.sMat.data(), E.p->nameSyms);
}

void outRow(RunContext* run) {
  if (Engine* E = Engine::current) modoutd_putobs(run, E->name.c_str(), false);
}

// ---------------------------------------------------------- restricted refits

// The TEST statement whose restrictions the refit's optimiser imposes.
const HypStmtRecord* gRefitTest = nullptr;

// The refit's constraints: the model's own, then the TEST code at the
// trial parameters, which leaves the restriction values and their
// derivatives in their cells.
int32_t evalRefitRestr(OptState* o) {
  if (evalRestr(o)) return 1;
  const RestrDerivBlock* b = gRefitTest ? gRefitTest->block : nullptr;
  if (!b) return 0;
  ProgramHandle* prog = Engine::of(o)->run->program;
  int32_t errs = 0;
  if (b->computeFirst.count > 0 || !Engine::of(o)->f->restr) {
    const int st = qzExec(nullptr, nullptr, nullptr, 0, 0, 1, 1, 1, &errs, 0, prog);
    if (st != kExecClean || errs) return 1;
  }
  gSectionWord = kSectionTest;
  const int st = qzExec(nullptr, nullptr, nullptr, 0, 0, 1, 1, 1, &errs, 0, prog);
  gSectionWord = kSectionModel;
  return st != kExecClean || errs ? 1 : 0;
}

int32_t evalRefitJac(OptState* o) {
  if (!o->step || o->step->nEq + o->step->nActive == 0) return 0;
  return evalRefitRestr(o);
}

// Everything a refit changes, put back when it ends, however it ends: the
// engine (weights, S, caches, sums), the parameter cells and records, the
// pass counters, the covariance of the estimates and the states of the
// inequalities the refit's optimiser shares with the method's.
struct RefitRestore {
  Engine& E;
  const Engine saved;
  std::vector<double> cells, estimates;
  std::vector<char> ineqStatus;
  OptState* own;
  OptState* current;
  PassState pass{};
  int32_t passCount[2] = {0, 0};
  int32_t nused;
  std::vector<double> parmCov;
  char varDef[8];
  HostPool* pool = nullptr;  // the refit's own allocations, released with it

  RefitRestore(Engine& e, OptState* o) : E(e), saved(e), own(o), current(e.f->opt), nused(e.f->head.nused) {
    std::memcpy(varDef, E.run->opts->varDef, sizeof varDef);
    // A likelihood is refitted under its own divisor N, with the
    // cross-products of its iterations.
    if (E.fimlOn) {
      std::memcpy(E.run->opts->varDef, "N       ", sizeof varDef);
      E.fimlForm = E.fimlIterForm;
    }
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
  }
  RefitRestore(const RefitRestore&) = delete;
  RefitRestore& operator=(const RefitRestore&) = delete;
  ~RefitRestore() {
    gRefitTest = nullptr;
    gSectionWord = kSectionModel;
    E.f->opt = current;
    qzPoolDestroy(pool);
    E = saved;
    for (int32_t j = 0; j < E.np; ++j) {
      *E.p->parmRecs[j].value = cells[(size_t)j];
      E.p->parmRecs[j].estimate = estimates[(size_t)j];
    }
    for (size_t j = 0; j < ineqStatus.size(); ++j) own->ineqList[j]->status = ineqStatus[j];
    if (DataSetState* ds = E.run->ds) {
      ds->pass = pass;
      ds->passCount[0] = passCount[0];
      ds->passCount[1] = passCount[1];
    }
    E.f->head.nused = nused;
    if (!parmCov.empty()) std::copy(parmCov.begin(), parmCov.end(), E.f->parmCov);
    std::memcpy(E.run->opts->varDef, varDef, sizeof varDef);
  }
};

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
OptState* finishCopy(Engine& E, OptState* own, OptState* c, OptFn restr, OptFn restrJac) {
  if (modoptim_setup(c)) return nullptr;
  std::memcpy(c->estType, own->estType, 8);
  c->objFn = Engine::objFn;
  c->gradFn = Engine::gradFn;
  c->hessFn = Engine::hessFn;
  c->restrFn = restr;
  c->restrJacFn = restrJac;
  c->callerCtx = E.run;
  c->iter = 0;
  c->status = 0;
  return c;
}

// A copy of the method's optimiser with the TEST restrictions added to
// its own constraints; null when it cannot be made.
OptState* refitOptimiser(Engine& E, OptState* own, HypStmtRecord* h, HostPool* pool) {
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
double refitScore(Engine& E, const OptState* c, const HypStmtRecord* h) {
  const int32_t np = E.np;
  const OptStep* s = c->step;
  std::vector<std::vector<double>> A;
  std::vector<char> mine;
  const int32_t m = s->nEq + s->nActive;
  for (int32_t k = 0; k < m; ++k) {
    if (s->constrState && s->constrState[k] == '0') continue;
    const OptConstr* q = c->workList[k];
    std::vector<double> row((size_t)np, 0.0);
    for (int32_t t = 0; t < q->count; ++t)
      if (q->cols[t] >= 0 && q->cols[t] < np) row[(size_t)q->cols[t]] += *q->coef[t];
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
  std::vector<double> Hi = E.H;
  if (invertSym(Hi, np, E.f->pool) < 0) return kMissing;
  double q = 0;
  for (int32_t a = 0; a < np; ++a)
    for (int32_t b2 = 0; b2 < np; ++b2) q += score[(size_t)a] * Hi[(size_t)a * np + b2] * score[(size_t)b2];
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
      ObjAttr g[] = {ObjAttr::Obj(144, nullptr), ObjAttr::Str(138, qzStringFromC("IterHist")),
                     ObjAttr::Str(296, qzStringFromMsg(kDomain, 227))};
      if (objsend(mgr, nullptr, 300, 3, g) < 0 || !g[0].value.p) return;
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
    if (c && c->iterTable) objsend(c->iterTable, nullptr, 299, 0, nullptr);
    if (c) c->iterTable = c->iterRow = nullptr;
    if (group) objsend(group, nullptr, 4, 0, nullptr);
  }
};

// Refits the method under the statement's restrictions, from the
// unrestricted estimates and with the weight of the unrestricted
// objective held fixed, on a copy of the method's optimiser.
RestrictedFit refitUnder(Engine& E, OptState* own, const std::vector<double>& est, HypStmtRecord* h, bool lmOnly) {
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
  E.runPass(kPassObjective);
  out.nobs = E.nobs;
  if (E.nobs <= 0) return out;
  out.uObjective = E.obj / E.nobs;
  int32_t before = 0;
  if (own->step && own->step->constrState)
    for (int32_t k = 0; k < own->step->nEq; ++k) before += own->step->constrState[k] == '1';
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
    qzMsgPut(kDomain, 679);
    if (c->status == 1) qzMsgPut(kDomain, 682);
    if (c->status == 4) qzMsgPut(kDomain, 57, {MsgArg::S("Test")});
    out.rc = status > 0 ? status : 1;
    return out;
  }
  // The restricted objective, gradient and cross-products at the restricted
  // estimates, and the constraint rows there.
  if (evalRefitRestr(c)) return out;
  E.cacheValid = false;
  E.setParms(c->parms);
  E.runPass(kPassFull);
  if (E.nobs <= 0) return out;
  out.rObjective = E.obj / E.nobs;
  int32_t after = 0;
  for (int32_t k = 0; k < c->step->nEq; ++k) after += c->step->constrState[k] == '1';
  out.df = after - before;
  out.score = refitScore(E, c, h);
  out.rc = E.nobs == out.nobs ? 0 : -E.nobs;
  return out;
}

// The augmented cross-products of the instruments with every row at the
// estimates, before and after the instrument block is swept (XPX, ITALL),
// from an accumulation pass of their own.
void sscpTables(Engine& E) {
  RunContext* run = E.run;
  FitState* f = E.f;
  const StmtOptions* so = run->opts;
  if (!E.iv() || !(so->xpx || so->itAll) || run->ps->print.noPrint || !f->passAreasReady) return;
  f->current = E.p;
  f->methodKind = 1;
  f->singleEq = E.m->single;
  modpass_run(run, PassLetter::Cross, obsaccum);
  if (run->ps->stop) return;
  std::vector<double> w((size_t)E.neq * (E.neq + 1) / 2);
  for (int32_t e = 0; e < E.neq; ++e)
    for (int32_t d = 0; d <= e; ++d) w[(size_t)packed_index(e, d)] = E.sW[(size_t)e * E.neq + d];
  modsscp_setweight(run, w.data());
  // Dependent instruments were noted with the method's statistics.
  f->reportSingular = 0;
  modsscp_invcross(run);
}

// Final S of the method (with the degrees of freedom the active
// restrictions take), the weight of its covariance, the covariance (with
// the heteroscedasticity-consistent form when hc is set) and each
// parameter's degrees of freedom.
MethodStats finalStats(Engine& E, const OptState* o, bool diag, bool hcAllowed, bool plots = false) {
  RunContext* run = E.run;
  MethodStats st;
  st.active = E.activeRows(o);
  // The sums of the last full pass serve when it was at these estimates;
  // the system methods' weight is the same, so its cross-products too.
  const bool atCache = E.stateIsCache && E.cacheValid && std::equal(o->parms, o->parms + E.np, E.cacheParms.begin());
  if (!atCache) E.runPass(kPassObjective);
  const std::vector<double> Sown = E.formS();
  if (diag) E.setWeight(Sown, true);
  if (E.fimlOn) {
    // The cached pass holds the Hessian of the iterations' form.
    if (!atCache || E.fimlForm != E.fimlCovForm) {
      // A cross-products covariance the iterations did not use is that of
      // the observations' scores, also with variance equations.
      E.fimlScores = E.fimlIterForm != E.fimlCovForm;
      E.fimlForm = E.fimlCovForm;
      E.runPass(kPassFull);
      E.fimlScores = false;
    }
  } else if (E.likeOn) {
    // The iterations' matrix is a quasi-Newton update: the covariance
    // takes the Hessian by finite differences at the estimates.
    E.likeHess = true;
    E.runPass(kPassFull);
    E.likeHess = false;
    E.cacheValid = false;
  } else if (diag || !atCache) {
    E.runPass(kPassFull);
  }
  st.gaussNewton = E.H;
  E.normFinal = std::move(E.normAcc);
  std::vector<double>& cov = st.cov;
  cov = E.H;
  invertSym(cov, E.np, E.f->pool);
  E.nobsUsed = E.nobs;
  E.markDependent(E.H, o, false);
  if (E.iv()) E.instrumentRank();
  if (run->opts->fsrsq && E.iv()) st.fsrsq = E.firstStageRsq();
  // The multipliers need the unrestricted covariance and this pass's gradient.
  if (!st.active.empty()) st.restr = restrInputs(E, o, cov);
  restrictCov(cov, E.np, st.active, E.f->pool);
  // The plot data of the fit-diagnostic graphs, from a leverage pass at
  // the estimates.
  if (plots) {
    const double objective = E.obj;   // the pass must not change what the tests read
    modfitplots_plotdata(run);
    E.Hinv = cov;
    E.Lt = cholLower(E.sInv, E.neq);
    E.runPass(kPassLeverage);
    E.obj = objective;
  }
  // The GMM objective at the estimates, for the test of the moment
  // conditions; the general GMM covariance unless NOGENGMMV or ITGMM is
  // asked for (GENGMMV forces it).
  st.gmmStat = E.obj;
  const StmtOptions* so = run->opts;
  // Both take the factor from the iterations' covariance. The general
  // form is A V A', V rebuilt at the estimates; with ADJSMMV the draws'
  // share A D A' / n is added.
  const bool general = E.gmm && (so->genGmmv || (!so->noGenGmmv && !so->itGmm));
  const bool drawAdjust = E.gmm && so->adjSmmv && so->nDrawGiven && E.f->replEqMat;
  if (general || drawAdjust) {
    const std::vector<double> A = E.gmmFactor(cov);
    std::vector<double> V;
    if (general) {
      if (E.momentCov(false, &V)) E.sandwich(A, V, cov);
      else st.covMissing = true;
    }
    if (drawAdjust && !st.covMissing && E.drawMomentCov(&V)) {
      std::vector<double> add(cov.size());
      E.sandwich(A, V, add);
      for (size_t i = 0; i < cov.size(); ++i) cov[i] += add[i] / E.f->replCount;
    }
  }
  const int32_t hc = hcAllowed && !E.gmm && !E.fimlOn && !E.likeOn ? (int32_t)run->opts->hccme - 1 : -1;  // stored as the kind plus 1
  bool& covMissing = st.covMissing;
  if (hc >= 0 && hc <= 3) {
    E.hcCode = hc + 1;
    E.Hinv = cov;
    E.M.assign((size_t)E.np * E.np, 0.0);
    std::vector<double> L = cholLower(E.sInv, E.neq);
    E.Lt = L;
    E.runPass(kPassRobust);
    if (E.hcBad) {
      covMissing = true;
      double worst = 0;
      for (int32_t e = 0; e < E.neq; ++e) worst = std::max(worst, E.eqDf(e));
      note(run, 1201, {MsgArg::S(E.name.c_str()), MsgArg::I(E.nobs), MsgArg::D(worst)});
    } else {
      for (int32_t a = 0; a < E.np; ++a)
        for (int32_t b = 0; b < a; ++b) E.M[(size_t)b * E.np + a] = E.M[(size_t)a * E.np + b];
      std::vector<double> T((size_t)E.np * E.np, 0.0), C((size_t)E.np * E.np, 0.0);
      for (int32_t a = 0; a < E.np; ++a)
        for (int32_t b = 0; b < E.np; ++b) {
          double s = 0;
          for (int32_t c = 0; c < E.np; ++c) s += E.Hinv[(size_t)a * E.np + c] * E.M[(size_t)c * E.np + b];
          T[(size_t)a * E.np + b] = s;
        }
      for (int32_t a = 0; a < E.np; ++a)
        for (int32_t b = 0; b < E.np; ++b) {
          double s = 0;
          for (int32_t c = 0; c < E.np; ++c) s += T[(size_t)a * E.np + c] * E.Hinv[(size_t)c * E.np + b];
          C[(size_t)a * E.np + b] = s;
        }
      cov = C;
    }
  }
  // A parameter that an active bound or restriction holds alone does not
  // vary: its row and column are exactly zero, not the rounding that the
  // projection leaves.
  std::vector<char> held((size_t)E.np, 0);
  for (int32_t j : heldAlone(st.active, E.np)) held[(size_t)j] = 1;
  if (!covMissing)
    for (int32_t j = 0; j < E.np; ++j)
      if (held[(size_t)j])
        for (int32_t c = 0; c < E.np; ++c) cov[(size_t)j * E.np + c] = cov[(size_t)c * E.np + j] = 0.0;
  if (E.f->parmCov && !covMissing)
    for (int32_t a = 0; a < E.np; ++a)
      for (int32_t b = 0; b <= a; ++b) E.f->parmCov[packed_index(a, b)] = cov[(size_t)a * E.np + b];
  // Degrees of freedom of each parameter: observations less the model df
  // of the equations that use it.
  std::vector<double>& est = st.est;
  std::vector<double>& se = st.se;
  std::vector<double>& df = st.df;
  est.assign((size_t)E.np, 0.0);
  se.assign((size_t)E.np, 0.0);
  df.assign((size_t)E.np, (double)E.nobs);
  for (int32_t j = 0; j < E.np; ++j) {
    est[(size_t)j] = o->parms[j];
    const double v = cov[(size_t)j * E.np + j];
    se[(size_t)j] = covMissing ? kMissing : held[(size_t)j] ? 0.0 : !(v > 0) ? kMissing : std::sqrt(v);
  }
  for (int32_t e = 0; e < E.neq; ++e) {
    const EqRecord& q = E.p->eqs[e];
    for (int32_t t = 0; t < q.nDerivs; ++t) {
      const int32_t j = q.derivs[t].parmIndex;
      df[(size_t)j] = std::min(df[(size_t)j], E.eqUsed(e) - E.eqDf(e));
    }
  }
  // A dependent parameter is not estimated: no standard error, no df.
  for (int32_t j = 0; j < E.np; ++j)
    if (!E.dep.empty() && E.dep[(size_t)j]) {
      se[(size_t)j] = kMissing;
      df[(size_t)j] = 0;
    }
  E.setParms(est.data());
  E.sMat = Sown;
  st.packedCov.assign((size_t)E.np * (E.np + 1) / 2, 0.0);
  for (int32_t a = 0; a < E.np; ++a)
    for (int32_t b = 0; b <= a; ++b) st.packedCov[(size_t)packed_index(a, b)] = cov[(size_t)a * E.np + b];
  return st;
}

// ------------------------------------------------- profile-likelihood limits

// The parameter being profiled and the value it is held at, read by the
// profile's constraint callback.
struct ProfileHold {
  int32_t k = 0;
  double fixed = 0, value = 0;  // value: the parameter less the fixed value
  std::vector<double> coefs;    // 1 at the profiled parameter, else 0
};
ProfileHold* gProfile = nullptr;

int32_t evalProfileRestr(OptState* o) {
  if (gProfile) gProfile->value = o->parms[gProfile->k] - gProfile->fixed;
  return evalRestr(o);
}

int32_t evalProfileJac(OptState* o) {
  if (!o->step || o->step->nEq + o->step->nActive == 0) return 0;
  return evalProfileRestr(o);
}

// A limit of an estimated parameter that could not be found is missing in
// the table and said in the log; one that runs away (.I, .M) is a value.
void missingLimits(const std::vector<ProfileParm>& parms, bool likelihood) {
  for (const ProfileParm& p : parms) {
    if (notfinite(p.stdErr) || (likelihood && p.stdErr == 0)) continue;
    for (const double* v : {&p.lower, &p.upper})
      if (std::bit_cast<uint64_t>(*v) == kMissingBits)
        qzMsgPut(kDomain, 1211, {MsgArg::S(v == &p.lower ? "lower" : "upper"),
                                 MsgArg::S(likelihood ? "likelihood-ratio" : "Wald"), MsgArg::S(p.name.c_str())});
  }
}

// Wald and profile-likelihood confidence limits of every parameter
// (CLPARMS), on private copies of the method's optimiser; the
// estimation's state is put back afterwards, whatever happens.
void profileLimits(Engine& E, OptState* own, const MethodStats& st) {
  RunContext* run = E.run;
  StmtOptions* so = run->opts;
  if (!so->prlWald && !so->prlLr) so->prlLr = 1;
  bool clamped = false;
  const double alpha = modprofl_alpha(so->alpha, &clamped);
  if (clamped) qzMsgPut(kDomain, so->alpha > 0.999 ? 480 : 481);
  so->alpha = alpha;
  const int32_t np = E.np;
  RefitRestore keep(E, own);
  keep.pool = qzPoolCreate("profile", 2048, 4092);
  OptState* w = keep.pool ? optimiserCopy(own, 0, 0, keep.pool) : nullptr;
  if (w) w = finishCopy(E, own, w, evalRestr, evalRestrJac);
  if (!w) {
    run->ps->stop = 1;
    return;
  }
  std::vector<ProfileParm> parms((size_t)np);
  const double z = probit(1 - alpha / 2);
  for (int32_t j = 0; j < np; ++j) {
    ProfileParm& p = parms[(size_t)j];
    p.name = E.p->parms.items[j]->name;
    p.estimate = st.est[(size_t)j];
    p.stdErr = st.se[(size_t)j];
    p.lower = p.upper = kMissing;
    if (notfinite(p.stdErr)) continue;
    // A limit whose start cannot be evaluated is missing, and no search
    // starts from it.
    for (int side : {1, -1}) {
      std::copy(st.est.begin(), st.est.end(), w->parms);
      w->parms[j] = p.estimate + side * z * p.stdErr;
      (side > 0 ? p.upper : p.lower) = modoptim_evalstart(w) ? w->parms[j] : kMissing;
    }
  }
  if (so->prlWald) {
    missingLimits(parms, false);
    modprofl_table(run, parms, alpha, false);
  }
  if (!so->prlLr) return;

  // The objective at the estimates with the weight the refits use.
  E.setParms(st.est.data());
  E.cacheValid = false;
  E.runPass(kPassObjective);
  const int32_t nobs = E.nobsUsed;
  if (E.nobs <= 0) return;
  // F: half the least-squares objective, or the negative log likelihood.
  const bool likelihood = E.m->kind >= 3;
  const double half = likelihood ? 1.0 : 0.5;
  const double f0 = half * nobs * (E.obj / E.nobs);
  const bool ls = E.methodId == kEstOls || E.methodId == kEst2sls;
  const double target = modprofl_target(f0, alpha, ls, nobs, np);
  const double floor = std::clamp(run->ps->print.singular, 1.491668147e-154, 1e-4);
  ProfileHold hold;
  hold.coefs.assign((size_t)np, 0.0);
  std::vector<int32_t> cols((size_t)np);
  std::vector<double*> cells((size_t)np);
  for (int32_t j = 0; j < np; ++j) {
    cols[(size_t)j] = j;
    cells[(size_t)j] = &hold.coefs[(size_t)j];
  }
  OptState* c = optimiserCopy(own, 1, 0, keep.pool);
  if (!c || modoptim_addconstr(cols.data(), cells.data(), np, &hold.value, 0, nullptr, nullptr, nullptr, 0,
                               "Profile Likel", nullptr, c) ||
      !finishCopy(E, own, c, evalProfileRestr, evalProfileJac)) {
    run->ps->stop = 1;
    return;
  }
  struct Unhold {
    ~Unhold() { gProfile = nullptr; }
  } unhold;
  gProfile = &hold;
  E.f->opt = c;
  double slope = 0;
  ProfileOps ops;
  ops.eval = [&](double at) {
    hold.fixed = at;
    c->iter = 0;
    if (modoptim_iterate(c) != 0 || !E.fullAt(c->parms)) return kMissing;
    const double obj = E.cacheObj / E.cacheNobs;
    if (notfinite(obj) || (!likelihood && obj < floor)) return kMissing;
    slope = -E.cacheG[(size_t)hold.k];
    return target - half * nobs * obj;
  };
  ops.slope = [&] { return slope; };
  ops.current = [&] { return c->parms[hold.k]; };
  ops.save = [&] { return std::vector<double>(c->parms, c->parms + np); };
  ops.load = [&](const std::vector<double>& v) { std::copy(v.begin(), v.end(), c->parms); };
  ops.reset = [&] { std::copy(st.est.begin(), st.est.end(), c->parms); };
  // The profile's objective is known only to its rounding: a refit held
  // by its constraint cannot measure R below that level, and a limit
  // cannot be placed closer than the objective's rounding.
  const double level = modoptim_roundfloor(nobs * std::max(E.neq, 1));
  if (c->converge < 4.0 * level) {
    qzMsgPut(kDomain, 1212, {MsgArg::D(4.0 * level), MsgArg::D(c->converge)});
    c->converge = 4.0 * level;
  }
  const double reach = std::max(c->converge, 16.0 * level * level);
  const ProfileTol tol{std::fabs(f0) * reach, reach, c->maxIter};
  std::vector<ProfileParm> lr = parms;
  for (int32_t j = 0; j < np; ++j) {
    ProfileParm& p = lr[(size_t)j];
    // Without a standard error there is nothing to start from; one of 0
    // keeps its Wald limits.
    if (notfinite(p.stdErr) || p.stdErr == 0) continue;
    hold.k = j;
    hold.coefs[(size_t)j] = 1.0;
    slope = 0;
    modprofl_search(ops, parms[(size_t)j], tol, &p.lower, &p.upper);
    hold.coefs[(size_t)j] = 0.0;
  }
  E.f->opt = keep.current;
  missingLimits(lr, true);
  modprofl_table(run, lr, alpha, true);
}

// The method as its TEST statements see it; the refits start from `st`'s
// estimates, which must outlive the tests.
TestMethod testMethod(Engine& E, OptState* o, const MethodStats& st) {
  TestMethod tm;
  tm.name = E.name.c_str();
  tm.converged = true;
  tm.lsScaled = E.methodId == kEstOls || E.methodId == kEst2sls;
  tm.likelihood = E.m->kind >= 3;
  tm.np = E.np;
  tm.nused = E.nobsUsed;
  tm.floor = std::clamp(E.run->ps->print.singular, 1.491668147e-154, 1e-4);
  tm.parms = &E.f->prob[kProbGmm].parms;
  // The variance equations' parameters are not estimated by these methods.
  if (E.f->prob[kProbVar].parms.count > 0) tm.secondStage = &E.f->prob[kProbVar].parms;
  tm.refit = [&E, o, &st](HypStmtRecord* h, bool lmOnly) { return refitUnder(E, o, st.est, h, lmOnly); };
  return tm;
}

// Start values of the variance parameters of the FIML system (the t error
// model, FIML with cross-products iterations) from the residuals of the
// method before: per equation, with ss/w its weighted mean squared
// residual, a parameter that its variance equation takes as it is (a
// literal derivative) and that has no value (none when the group began: a
// first stage that does not estimate it leaves it at the placeholder
// start) starts at ss/w. Without one, a parameter with a derivative of 1
// and no value (or with the results of an earlier fit) starts at ss/w, and
// one whose derivative is exp of its value (h = exp(c)) at log(ss/w). When
// either rule set a start, the equation's other variance parameters still
// at 1e-4 start at 1e-6. Parameters with a saved start keep it; a zero
// mean square sets no ss/w start, and an exp-form parameter then starts at
// -20 with a note.
void varStart(Engine& E) {
  const FimlSystem* s = E.f->fiml;
  if (!s || !s->hasVar) return;
  E.runPass(kPassObjective);
  if (E.nobs <= 0 || std::fabs(E.sumw) < 1.491668147e-154) return;
  auto saved = [](const SymbolRecord* q) { return q->nSaved > 0 && q->info && q->info->saved; };
  auto noValue = [&E](const SymbolRecord* q) {
    return notfinite(*q->value) || std::find(E.noStart.begin(), E.noStart.end(), q) != E.noStart.end();
  };
  for (int32_t e = 0; e < E.neq; ++e) {
    const double ms = E.rr[(size_t)e * E.neq + e] / E.sumw;
    if (!(ms >= 0)) continue;
    std::vector<size_t> entries;
    for (size_t k = 0; k < s->hCellEq.size(); ++k)
      if (s->hCellEq[k] == e && s->hCellParm[k] && s->hCellParm[k]->value && !saved(s->hCellParm[k]))
        entries.push_back(k);
    bool set = false;
    for (size_t k : entries) {
      SymbolRecord* q = s->hCellParm[k];
      if (ms > 0 && s->hPat.cells.items[k]->kind == 'l' && noValue(q)) {
        *q->value = ms;
        set = true;
      }
    }
    for (size_t k : entries) {
      if (set) break;
      const SymbolRecord* d = s->hPat.cells.items[k];
      SymbolRecord* q = s->hCellParm[k];
      const double dv = d->value ? *d->value : kMissing, v = *q->value;
      if (notfinite(dv)) continue;
      if (dv == 1.0 && (noValue(q) || zeltest_resultdf(q) != 0)) {
        if (!(ms > 0)) continue;
        *q->value = ms;
        set = true;
      } else if (dv != 1.0 && !notfinite(v) && v < 709.782712893384 && dv == std::exp(v)) {
        // A residual-free equation has no log of its mean square: start far
        // down instead and say so.
        bool zero = false;
        *q->value = zeltrun_logstart(ms, 1.0, &zero);
        if (zero) {
          const SymbolRecord* nm = e < E.p->nameSyms.count ? E.p->nameSyms.items[e] : E.p->eqSyms.items[e];
          note(E.run, 380, {MsgArg::S(nm->name), MsgArg::S(q->name)});
        }
        set = true;
      }
    }
    if (set)
      for (size_t k : entries)
        if (*s->hCellParm[k]->value == 1e-4) *s->hCellParm[k]->value = 1e-6;
  }
  E.cacheValid = false;
}

// Runs one method; true when it converged.
bool runMethod(Engine& E, int32_t id, int32_t requested, bool last) {
  E.methodId = id;
  modhtst_clear(E.run);
  E.m = &estmethod_def(id);
  E.name = trimmed(E.m->name);
  E.cacheValid = false;
  E.objFull = true;
  E.objCalls = 0;
  RunContext* run = E.run;
  const bool diag = E.m->single != 0;
  E.fimlOn = E.m->kind == 3;
  E.likeOn = E.m->kind == 4;
  E.tOn = E.likeOn && E.f->tDistFlag;
  E.f->derivInObjPass = E.fimlOn || E.likeOn ? 1 : 0;
  if (E.likeOn && !(E.tOn ? E.tBind() : E.likeBind())) {
    qzMsgPut(kDomain, 1205, {MsgArg::S(E.name.c_str())});
    return false;
  }
  if (E.fimlOn) {
    if (!E.fimlBind()) {
      qzMsgPut(kDomain, 1205, {MsgArg::S(E.name.c_str())});
      return false;
    }
    const StmtOptions* so = run->opts;
    const FimlForms forms = fiml_forms(so->hessian, so->covbCross, so->covbGls, so->covbFda, E.f->varEqs.count > 0);
    E.fimlForm = E.fimlIterForm = forms.iter;
    E.fimlCovForm = forms.cov;
  }
  if (E.iv() && E.k == 0) {
    qzLogPrintf(MsgSeverity::Error, "%s needs instruments; none are given.", E.name.c_str());
    run->ps->stop = 1;
    return false;
  }
  E.sNoteWanted = requested != 0 && E.m->kind <= 1;
  E.setWeight(diag ? Engine::identity(E.neq) : E.sMat, diag, E.sNoteWanted);
  E.sUsed = diag ? Engine::identity(E.neq) : E.sMat;
  if (E.firstMethod) {
    E.firstMethod = false;
    startGrid(E);
    if (run->ps->stop) return false;
  }
  E.gmm = id == kEstGmm || id == kEstItGmm;
  if (E.gmm && !E.gmmWeight(true)) return false;
  // The variance stage of the least-squares and instrumental methods. Its
  // parameters cannot be held to constraints: the last method fails, a
  // first stage writes no rows.
  const bool varOn = E.nv > 0 && !E.gmm && E.m->kind <= 1;
  E.varModels = false;
  E.vEst.clear();
  if (varOn && (E.f->restr || run->ps->bounds.head)) {
    if (last) {
      qzMsgPut(kDomain, 850, {MsgArg::S(E.name.c_str())});
      return false;
    }
    requested = 0;
  }

  OptState* o = methodOptimiser(E);
  if (!o) o = newOptimiser(E);
  if (!o) {
    qzMsgPut(kDomain, 125);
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
    o->afterStepFn = Engine::afterStep;
    o->convTestFn = Engine::convTest;
  }
  // The likelihood iterates on quasi-Newton updates of its gradients.
  o->quasiNewton = E.likeOn ? 1 : 0;
  o->auxCount = E.likeOn ? 20 : 0;
  o->confirmFn = E.likeOn ? Engine::likeConfirm : E.fimlOn && E.fimlForm != 'h' ? Engine::fimlConfirm : nullptr;
  o->termsPerObs = E.neq;
  o->iter = 0;
  int32_t status = modoptim_iterate(o);
  // A converged least-squares or instrumental fit takes one more full
  // Gauss step, computed at its solution: the steps that reached it were
  // computed from the large residuals of points far away and carry their
  // rounding, this one from the small residuals of the solution. A fit
  // that converged at its start, without a step, keeps the values it was
  // given: a refit from refined estimates reproduces them.
  if (status == 0 && o->iter > 0 && !varOn && !E.m->iterated && E.m->kind <= 1) modoptim_refine(o);
  o->quasiNewton = 0;
  int32_t iters = o->iter;
  // The variance stage alternates with the equations' minimisation twice;
  // an iterated method, whose S has settled, ends with the second stage.
  int32_t varFailed = 0;
  for (int32_t round = 0; varOn && status == 0 && round < 2; ++round) {
    E.setParms(o->parms);
    // The stage's passes leave the equations' counts as they were.
    const int32_t nobs = E.nobs, rows = E.rowsSeen, errors = E.errors;
    varFailed = E.varStage();
    E.nobs = nobs;
    E.rowsSeen = rows;
    E.errors = errors;
    if (varFailed == -1) {
      qzMsgPut(kDomain, 125);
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
    // An iterated method goes on from the S of the scaled residuals and
    // updates S after each minimisation until it settles: a step-by-step
    // update would start from the minimum of the last S, where no step
    // can lower the objective.
    const OptFn afterStep = o->afterStepFn, convTest = o->convTestFn;
    o->afterStepFn = nullptr;
    o->convTestFn = nullptr;
    for (int32_t k = 0; k <= std::max(o->maxIter, 1); ++k) {
      E.setParms(o->parms);
      E.runPass(kPassObjective);
      if (E.nobs <= 0) {
        status = 1;
        break;
      }
      E.renewS();
      if (k > 0 && E.sChange <= E.converge2) break;
      o->iter = 0;
      status = modoptim_iterate(o);
      iters += o->iter;
      if (status != 0) break;
    }
    o->afterStepFn = afterStep;
    o->convTestFn = convTest;
  }
  o->confirmFn = nullptr;
  E.f->head.iteration = iters;
  // The history of ITPRINT alone is one table for the task: the rows of
  // this method are listed now, ahead of its results.
  if (o->iterTable && o->historyFn && o->printLevel <= 1 && !o->printXpx && !o->printInvXpx) {
    ObjAttr part[] = {ObjAttr::Int(300, 1)};
    if (objsend(o->iterTable, nullptr, 299, 1, part) < 0) {
      qzMsgPut(kDomain, 125);
      run->ps->stop = 1;
      return false;
    }
  }
  // MAXITER=0 asks for the statistics at the given values: no step is
  // made, and the method is not failed for it.
  const bool evaluated = status != 0 && o->status == 4 && o->maxIter == 0;
  const bool converged = status == 0;
  const bool limitHit = o->status == 4;
  // The iteration that found the limit exceeded is not one that was made.
  if (limitHit && iters > 0) iters -= 1;
  E.f->head.iteration = iters;
  E.setParms(o->parms);
  const int32_t minObs = E.np;
  if (E.nobs < minObs || E.nobs == 0) {
    char label[64];
    std::snprintf(label, sizeof label, "%s Iteration %d", E.name.c_str(), iters);
    qzMsgPut(kDomain, 53, {MsgArg::S(label), MsgArg::I(E.nobs), MsgArg::I(minObs)});
    if (E.errors > 0 && E.nobs == 0) note(run, 118, {});
    note(run, 56, {});
    return false;
  }
  // Parameters the data cannot tell apart are found before the report,
  // which then says that the method converged with warnings.
  if (E.m->kind <= 1 && E.fullAt(o->parms)) E.markDependent(E.cacheH, o, true);
  convReport(E, o, MethodEnd{converged, iters, limitHit, evaluated});
  if (varFailed) {
    const int reason = varFailed == 4 ? 376 : varFailed == 1 || varFailed == 5 ? 377 : 378;
    char why[160];
    qzMsgFormat(kDomain, reason, {}, why, sizeof why);
    note(run, 379, {MsgArg::S(E.name.c_str()), MsgArg::S(why)});
  }
  if (!converged && !evaluated) {
    if (requested)
      zeltest_putoutest(run, kHoldOutEst, E.name.c_str(), false, E.nobs, outestValues(E, o->parms).data(), false,
                        nullptr, nullptr);
    parmChange(E, o);
    // Without COLLIN, a small problem that failed shows its collinearity.
    // The likelihoods have no cross-products of derivatives to show.
    if (!run->opts->collin && !E.likeOn && E.np >= 1 && E.np <= 20 && !run->ps->print.noPrint &&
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
    }
    return false;
  }
  const bool plots = requested && modfitplots_wanted(run);
  const MethodStats st = finalStats(E, o, diag, true, plots);
  const std::vector<double>& cov = st.cov;
  const bool covMissing = st.covMissing;
  if (requested) {
    sscpTables(E);
    minSummary(E, o, true, iters);
    methodTables(E, o, true, st);
    if (!covMissing) covTables(E, cov);
    if (E.gmm && !E.gmmRankShort && !run->ps->print.noPrint)
      fitrpt_gmmtest(run, (int32_t)E.gmmLayout.size(), E.np, st.gmmStat, E.nobsUsed);
  }
  // OUTV=: the moment covariance at the estimates (an iterated GMM already
  // weights with it).
  if (E.gmm && modoutdata_defined(run, kHoldOutV)) {
    std::vector<double> V = E.gmmV;
    if (run->opts->itGmm || E.momentCov(false, &V)) {
      const int32_t q = (int32_t)E.gmmLayout.size();
      std::vector<double> packedV((size_t)q * (q + 1) / 2);
      for (int32_t i = 0; i < q; ++i)
        for (int32_t j = 0; j <= i; ++j) packedV[(size_t)packed_index(i, j)] = V[(size_t)i * q + j];
      modoutes_putoutvrows(run, E.name.c_str(), packedV.data(), q, E.gmmLabels());
    }
  }
  // The TEST statements see a copy of the method's covariance taken here.
  if (!covMissing) modhtst_run(run, st.packedCov.data(), testMethod(E, o, st), requested, [&] { return execTests(E); });
  if (requested && run->opts->prl && !run->ps->stop) profileLimits(E, o, st);
  if (requested) {
    if (run->opts->collin) collinTable(E, st.gaussNewton);
    esttests_run(run, E.p, E.name.c_str(), E.m->kind, id == kEstGmm || id == kEstItGmm, E.normFinal.get());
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
  storeResults(E, st.est, st.se, st.df);
  // A method run only as the first stage of another writes no rows.
  if (requested) writeResults(E, st.est, cov, covMissing);
  if (plots) {
    std::vector<double> mse((size_t)E.neq);
    std::vector<int32_t> nobs((size_t)E.neq, E.nobsUsed);
    for (int32_t e = 0; e < E.neq; ++e) mse[(size_t)e] = E.sMat[(size_t)e * E.neq + e];
    // GMM's covariance is not the cross-products' inverse: no leverage.
    const FitPlotsMethod pm{E.m->name, !E.gmm, E.nobsUsed, mse.data(), nobs.data()};
    modfitplots_run(run, pm);
  }
  // The model store of OUTCAT=, after the last method asked for.
  if (requested && last) zeltest_storemodel(run, [](RunContext* r) { modpass_run(r, PassLetter::Objective, outRow); });
  return true;
}

// The last method the FIT asks for, by the fixed order of the methods.
int32_t lastRequested(const EstRequests& q) {
  const std::pair<bool, int32_t> order[] = {
      {q.like, kEstLike},   {q.fiml, kEstFiml}, {q.itGmm, kEstItGmm}, {q.gmm, kEstGmm},
      {q.it3sls, kEstIt3sls}, {q.n3sls, kEst3sls}, {q.it2sls, kEstIt2sls}, {q.n2sls, kEst2sls},
      {q.itSur, kEstItSur}, {q.sur, kEstSur},   {q.itOls, kEstItOls}, {q.ols, kEstOls}};
  for (const auto& [asked, id] : order)
    if (asked) return id;
  return -1;
}

}  // namespace

void zeltrun(RunContext* run) {
  ProcState* ps = run->ps;
  FitState* f = run->fit;
  if (ps->stop || !f) return;
  Engine E;
  E.run = run;
  E.f = f;
  E.p = &f->prob[kProbMain];
  E.neq = E.p->eqSyms.count;
  E.np = E.p->parms.count;
  E.k = f->nInst;
  if (E.neq <= 0 || E.np <= 0) return;
  // Every BY group starts from the saved starts (the START= grid, when
  // there is one, is searched from there by the first method).
  for (int32_t j = 0; j < E.np; ++j) {
    const double v = modfit_startvalue(E.p->parms.items[j]);
    if (notfinite(modfit_ownstart(E.p->parms.items[j]))) E.noStart.push_back(E.p->parms.items[j]);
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
  E.sMat = Engine::identity(E.neq);
  E.sW = E.sMat;
  E.dfShare.assign((size_t)E.np, 0.0);
  // MISSING=PAIRWISE: the passes keep the per-equation counts the
  // observation loop clears, and the reports read them.
  E.pairwise = ps->print.missingPairwise && f->eqNobs && f->eqWsum && f->eqFlag && f->current == E.p;
  E.eqOut.assign((size_t)E.neq + 1, '0');
  f->eqMissing = E.pairwise ? f->eqNobs : nullptr;
  E.varBind();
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
  Engine::current = &E;
  modmiss_fitpass = modpass_misspass;
  gSectionWord = kSectionModel;
  qzExecAreaBind(&gSectionWord, run->program);
  struct Unbind {
    RunContext* run;
    ~Unbind() {
      Engine::current = nullptr;
      qzExecAreaBind(nullptr, run->program);
    }
  } unbind{run};

  const StmtOptions* o = run->opts;
  EstRequests q{};
  q.ols = o->olsRequested && !o->olsOff;
  q.olsOff = o->olsOff;
  q.n2sls = o->n2slsRequested && !o->n2slsOff;
  q.n2slsOff = o->n2slsOff;
  q.n3sls = o->n3slsRequested && !o->n3slsOff;
  q.n3slsOff = o->n3slsOff;
  q.sur = o->surRequested && !o->surOff;
  q.surOff = o->surOff;
  q.itOls = o->itOls;
  q.it2sls = o->it2sls;
  q.it3sls = o->it3sls;
  q.itSur = o->itSur;
  q.gmm = o->gmm;
  q.itGmm = o->itGmm;
  q.fiml = o->fiml;
  q.like = f->likeFlag != 0;
  q.likeFiml = f->tDistFlag != 0;
  q.needInst = f->instrumented != 0;
  // Only a matrix actually read counts (SDATA=_NULL_ gives none).
  const std::vector<double> sdata = modsdat_matrix(run, E.neq);
  q.sdata = !sdata.empty();
  q.vdata = modvdat_matrix(run, nullptr) != nullptr;
  // A FIT without any method request fits by OLS.
  if (!(q.ols || q.n2sls || q.n3sls || q.sur || q.itOls || q.it2sls || q.it3sls || q.itSur || q.gmm ||
        q.itGmm || q.fiml || q.olsOff || q.like))
    q.ols = true;
  bool surNoSource = false;
  const std::vector<EstPlanStep> plan = zeltrun_plan(q, &surNoSource);
  const int32_t lastId = lastRequested(q);
  // An equation with fewer instruments of its own than parameters cannot
  // be identified by the instrumental methods.
  bool ivPlanned = false;
  for (const EstPlanStep& s : plan) ivPlanned |= estmethod_def(s.method).kind == 1;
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
      qzMsgPut(kDomain, 1273, {MsgArg::S(nm->name), MsgArg::I(have), MsgArg::I((int32_t)parms.size())});
      ++ps->fitWarnings;
    }
  // Single-equation methods treat a parameter shared by equations one
  // equation at a time; say so once.
  for (int32_t j = 0; j < E.np; ++j)
    if (E.p->parmRecs[j].useCount > 1) {
      bool single = false;
      for (const EstPlanStep& s : plan) single |= s.requested && estmethod_def(s.method).single != 0;
      if (single) {
        qzMsgPut(kDomain, 209, {MsgArg::S(E.p->parms.items[j]->name)});
        ++ps->fitWarnings;
      }
      break;
    }
  // The output data sets are defined once per task, at its first BY group.
  if (run->ds && !ps->stop) {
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
    if (run->ds->holders[kHoldOut].table && !modoutdata_defined(run, kHoldOut)) modoutd_defout(run);
    for (auto* h = static_cast<HypStmtRecord*>(ps->tests.head); h; h = h->next)
      if (h->outData && h->block) modoutes_deftest(run, h);
    for (auto* h = static_cast<HypStmtRecord*>(ps->estimates.head); h; h = h->next)
      if (h->outData && h->block) modoutes_defestimate(run, h, h->block->restrSyms, h->block->nRestr);
  }
  for (const EstPlanStep& s : plan) {
    if (ps->stop) return;
    if ((s.method == kEstLike && f->tDistFlag) ||
        (s.method == kEstFiml &&
         fiml_forms(o->hessian, o->covbCross, o->covbGls, o->covbFda, f->varEqs.count > 0).iter == 'c'))
      varStart(E);
    if (s.method == kEstSur && surNoSource) {
      qzMsgPut(kDomain, 208);
      ++ps->fitWarnings;
    }
    if (s.sSource == kSIdentity) E.sMat = Engine::identity(E.neq);
    else if (s.sSource == kSFromOls && E.haveSOls) E.sMat = E.sOls;
    else if (s.sSource == kSFrom2sls && E.haveS2sls) E.sMat = E.s2sls;
    // A matrix read from SDATA= is every method's starting S.
    if (!sdata.empty()) E.sMat = sdata;
    // The moment and likelihood methods need every equation at every
    // observation they use: pairwise handling ends here, with a note.
    const bool wholeObs = s.method == kEstGmm || s.method == kEstItGmm || s.method == kEstFiml || s.method == kEstLike;
    if (wholeObs && ps->print.missingPairwise) {
      note(run, 632, {MsgArg::S(trimmed(estmethod_def(s.method).name).c_str())});
      ps->print.missingPairwise = 0;
      E.pairwise = false;
      f->eqMissing = nullptr;
    }
    const bool done = runMethod(E, s.method, s.requested, s.method == lastId);
    // The missing-value report ends every method, also one that failed.
    modmiss_reportfit(run);
    if (!done) return;
    if (s.saveS == 1) {
      E.sOls = E.sMat;
      E.haveSOls = true;
    } else if (s.saveS == 2) {
      E.s2sls = E.sMat;
      E.haveS2sls = true;
    }
  }
  if (!ps->stop && o->hausman) esttests_hausmanprint(run, E.fits);
  // OUT= rows at the final estimates, from a pass of their own: the
  // estimation passes write none.
  if (!ps->stop && modoutdata_defined(run, kHoldOut)) modpass_run(run, PassLetter::Objective, outRow);
}
