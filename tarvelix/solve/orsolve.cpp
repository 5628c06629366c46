// The bridge of the bounded SOLVE methods to the host's math-programming
// solver (see orsolve.h). One OrBridge per SOLVE task, in the solve pool;
// the host's derivative structures and the solver instance are given back
// by modorsol_release at the end of the task.
#include "tarvelix/solve/orsolve.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "host/ext.h"
#include "host/missing.h"
#include "host/msg.h"
#include "host/optsolver.h"
#include "host/program.h"
#include "msg_codes.h"
#include "tarvelix/obsloop/readers.h"
#include "tarvelix/frame/modmem.h"
#include "tarvelix/frame/modtask.h"
#include "tarvelix/frame/options.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/frame/solvemethod.h"
#include "tarvelix/linalg/vecblas.h"
#include "tarvelix/solve/obs.h"
#include "tarvelix/solve/solvestate.h"
#include "tarvelix/solve/steputil.h"

using msg235::kDomain;

namespace {

constexpr double kNoBound = 1e38;
constexpr double kDefaultStrictMargin = 1e-8;
constexpr double kSmoothCutoff = 308.0;

struct OrBridge {
  const OrSolverExtension* ext;
  OrInstance* inst;
  OrLogHandler* log;
  int32_t n, m;
  // The equations' first derivatives by variable: variable j's nonzeros are
  // varStart[j] .. varStart[j+1]-1, in ascending equation order.
  int32_t* varStart;
  int32_t* varEq;
  SymbolRecord** varCell;
  // Second derivatives of the equations (rows: equations, var1/var2: solve
  // variables) and of the restrictions (rows: restrictions as first listed).
  SparsePattern eqSecondPattern;
  SecondDerivTable eqSecond;
  int32_t eqSecondBuilt;
  SymbolList allRestrictions;  // every restriction symbol, equalities first
  SparsePattern restrPattern;  // their first derivatives
  SparsePattern restrSecondPattern;
  SecondDerivTable restrSecond;
  int32_t restrBuilt, restrSecondBuilt;
  int32_t* restrOf;            // [allRestrictions] its position among the kept ones, -1 dropped
  SymbolRecord** restrSym;     // [m] the kept restrictions
  int32_t* restrKind;
  double* restrLower;
  double* restrUpper;
  // The Hessian structure.
  int32_t* hessStart;
  int32_t* hessRow;
  int32_t hessCount;
  double* lower;               // [n] or null: no BOUNDS
  double* upper;
  double* weights;
  int32_t smoothing;
  double scale;
  int32_t* permutation;
  double* startBuffer;
  double* violations;
  double objVal;
  int32_t status, iterations;
};

// The section word the program's executor reads while the bridge runs: 0
// the model, 3 the RESTRICT code.
int32_t gOrSection = kSectionModel;

OrBridge* bridgeOf(RunContext* run) {
  return run && run->solve ? static_cast<OrBridge*>(run->solve->orBridge) : nullptr;
}

using solvestep::fail;
using solvestep::poolArray;

MsgArg nameArg(const SymbolRecord* s) { return MsgArg::N(s->name, s->nameLen); }

double valueOf(const SymbolRecord* s) { return s && s->value ? *s->value : kMissing; }

int32_t solveIndex(const SolveState* S, const SymbolRecord* s) {
  for (int32_t i = 0; i < S->solveVars.count; ++i)
    if (S->solveVars.items[i] == s) return i;
  return -1;
}

// A bound's value side may not change from one observation to the next.
bool variesByObservation(RunContext* run, SymbolRecord* s) {
  if ((symFlagA(s) & kSymAData) || s->column >= 1) return true;
  const SymbolList& controls = run->ps->modelLists[kModelClass30];
  for (int32_t i = 0; i < controls.count; ++i)
    if (controls.items[i] == s) return true;
  return false;
}

// A bounded method's name; OPTIMIZE when the options name none.
const char* methodName(const RunContext* run) {
  const SolveMethodDef& m = solvemethod_of(run->sopts);
  return (m.boundedAlgorithm != 0 ? m : solvemethod_def(SolveMethod::Interior)).keyword;
}

// The solver's algorithm; the interior point when the options name none.
int32_t boundedAlgorithm(const SolveOptions* o) {
  const int32_t a = solvemethod_of(o).boundedAlgorithm;
  return a != 0 ? a : solvemethod_def(SolveMethod::Interior).boundedAlgorithm;
}

int32_t execSection(RunContext* run, int32_t section) {
  SolveState* S = run->solve;
  gOrSection = section;
  S->execStatus = qzExec(nullptr, nullptr, nullptr, S->execMode, 0, 1, 1, 1, &S->execStatusBlock, 0, run->program);
  gOrSection = kSectionModel;
  return S->execStatus;
}

// x into the solve variables, the equations reset, one evaluation as the
// other methods make it (drawn errors, forecast rule).
void evaluateAt(RunContext* run, const double* x) {
  SolveState* S = run->solve;
  for (int32_t i = 0; i < S->n; ++i) *S->varValue[i] = x[i];
  for (int32_t i = 0; i < S->n; ++i) *S->eqValue[i] = kMissing;
  modsolvobs_iterate(run, 0);
}

double residualOf(const SolveState* S, int32_t e) { return *S->eqValue[e]; }

// The entry of row i in column j of the Hessian structure, -1 when absent.
int32_t hessEntry(const OrBridge* B, int32_t i, int32_t j) {
  for (int32_t k = B->hessStart[j]; k < B->hessStart[j + 1]; ++k) {
    if (B->hessRow[k] == i) return k;
    if (B->hessRow[k] > i) break;
  }
  return -1;
}

// ------------------------------------------------------------ bounds
void recordBound(RunContext* run, OrBridge* B, int32_t i, bool upper, double v, const SymbolRecord* from) {
  if (!B->lower) {
    B->lower = poolArray<double>(run, B->n);
    B->upper = poolArray<double>(run, B->n);
    if (run->ps->stop) return;
    for (int32_t k = 0; k < B->n; ++k) {
      B->lower[k] = -kNoBound;
      B->upper[k] = kNoBound;
    }
  }
  if (!std::isfinite(v)) {
    // A missing bound is no bound, and said so.
    qzMsgPut(kDomain, msg235::kBoundValueMissingNoBound,
             {MsgArg::S(upper ? "upper" : "lower"), MsgArg::S(run->solve->varNames[i]), nameArg(from)});
    v = upper ? kNoBound : -kNoBound;
  }
  (upper ? B->upper : B->lower)[i] = v;
}

// One pair list of a BOUNDS statement: left[t] < right[t] (strict) or <=.
void orbounds(RunContext* run, OrBridge* B, const SymbolList& left, const SymbolList& right, double eps) {
  SolveState* S = run->solve;
  const bool strict = eps > 0;
  const int32_t count = std::min(left.count, right.count);
  for (int32_t t = 0; t < count && !run->ps->stop; ++t) {
    SymbolRecord* a = left.items[t];
    SymbolRecord* b = right.items[t];
    const int32_t ia = solveIndex(S, a), ib = solveIndex(S, b);
    if (ia >= 0 && ib >= 0) {
      fail(run, msg235::kBoundRelatesTwoSolveVariables, {nameArg(a), nameArg(b)});
    } else if (ia >= 0) {
      if (variesByObservation(run, b)) fail(run, msg235::kBoundValueNotConstant, {nameArg(a), nameArg(b)});
      else recordBound(run, B, ia, true, strict ? orstrictupper(valueOf(b), eps) : valueOf(b), b);
    } else if (ib >= 0) {
      if (variesByObservation(run, a)) fail(run, msg235::kBoundValueNotConstant, {nameArg(b), nameArg(a)});
      else recordBound(run, B, ib, false, strict ? orstrictlower(valueOf(a), eps) : valueOf(a), a);
    } else {
      fail(run, strict ? msg235::kStrictBoundPairBoundsNoSolveVariable : msg235::kBoundPairBoundsNoSolveVariable,
           {nameArg(a), nameArg(b)});
    }
  }
}

}  // namespace

// ----------------------------------------------------------- helpers
double orstrictupper(double b, double eps) {
  if (!std::isfinite(b) || !(eps > 0)) return b;
  return b - eps * std::max(std::fabs(b), 1.0);
}
double orstrictlower(double a, double eps) {
  if (!std::isfinite(a) || !(eps > 0)) return a;
  return a + eps * std::max(std::fabs(a), 1.0);
}
double orsmoothscale(double scale) { return scale > 0 && std::isfinite(scale) ? scale : 1.0; }

double orphi(int32_t smoothing, double c, double x) { return smoothing == 1 ? std::tanh(c * x) : x; }
double orphi1(int32_t smoothing, double c, double x) {
  if (smoothing != 1) return 1.0;
  if (std::fabs(c * x) > kSmoothCutoff) return 0.0;
  const double ch = std::cosh(c * x);
  return c / (ch * ch);
}
double orphi2(int32_t smoothing, double c, double x) {
  if (smoothing != 1) return 0.0;
  if (std::fabs(c * x) > kSmoothCutoff) return 0.0;
  const double ch = std::cosh(c * x);
  return -2.0 * c * c * std::tanh(c * x) / (ch * ch);
}

bool oraccepted(int32_t status) {
  return status == kOrStatusOptimal || status == kOrStatusAcceptable || status == kOrStatusSmallStep;
}

void orhessstructure(int32_t n, const std::vector<int32_t>& eqOfNz, const std::vector<int32_t>& varOfNz,
                     const std::vector<std::pair<int32_t, int32_t>>& restrPairs, std::vector<int32_t>& colStart,
                     std::vector<int32_t>& rowIndex) {
  // The equations of each variable, ascending.
  std::vector<std::vector<int32_t>> eqs((size_t)std::max(n, 0));
  for (size_t k = 0; k < eqOfNz.size() && k < varOfNz.size(); ++k)
    if (varOfNz[k] >= 0 && varOfNz[k] < n) eqs[(size_t)varOfNz[k]].push_back(eqOfNz[k]);
  for (auto& v : eqs) std::sort(v.begin(), v.end());
  // Restriction pairs as (column, row) with row <= column, sorted.
  std::vector<std::pair<int32_t, int32_t>> pairs;
  for (const auto& [a, b] : restrPairs)
    if (a >= 0 && b >= 0 && a < n && b < n) pairs.emplace_back(std::max(a, b), std::min(a, b));
  std::sort(pairs.begin(), pairs.end());
  size_t walk = 0;
  colStart.assign((size_t)n + 1, 0);
  rowIndex.clear();
  for (int32_t c = 0; c < n; ++c) {
    for (int32_t r = 0; r <= c; ++r) {
      bool member = false;
      const auto& a = eqs[(size_t)r];
      const auto& b = eqs[(size_t)c];
      for (size_t i = 0, j = 0; i < a.size() && j < b.size() && !member;) {
        if (a[i] == b[j]) member = true;
        else if (a[i] < b[j]) ++i;
        else ++j;
      }
      while (walk < pairs.size() && pairs[walk] < std::make_pair(c, r)) ++walk;
      if (walk < pairs.size() && pairs[walk] == std::make_pair(c, r)) member = true;
      if (member) rowIndex.push_back(r);
    }
    colStart[(size_t)c + 1] = (int32_t)rowIndex.size();
  }
}

// ------------------------------------------------------------ set-up
void orsetup(RunContext* run) {
  SolveState* S = run->solve;
  ProcState* ps = run->ps;
  ProgramHandle* prog = run->program;
  auto* B = poolArray<OrBridge>(run, 1);
  if (ps->stop) return;
  S->orBridge = B;
  B->n = S->n;
  B->objVal = kMissing;
  qzExecAreaBind(&gOrSection, prog);
  // The equations' second derivatives by the solve variables.
  int rc = 0;
  if (S->pattern.cells.count > 0) {
    rc = qzDerivPattern(&B->eqSecondPattern, &S->pattern.cells, &S->solveVars, 0, nullptr, &S->equations,
                        kSectionModel, 2, prog);
    if (rc == 0) rc = qzDerivCompile(&S->pattern, &B->eqSecondPattern, &B->eqSecond, prog);
    B->eqSecondBuilt = 1;
  }
  if (rc != 0) {
    qzMsgPutRc((uint32_t)rc);
    ps->stop = 1;
    return;
  }
  // The restrictions: equalities first, then the inequalities.
  int32_t total = 0;
  for (auto* r = static_cast<RestrictStmtRecord*>(ps->restricts.head); r; r = r->next) total += r->symbols.count;
  if (total == 0) return;
  qzSymListInit(&B->allRestrictions, total, prog);
  for (int pass = 0; pass < 2; ++pass)
    for (auto* r = static_cast<RestrictStmtRecord*>(ps->restricts.head); r; r = r->next)
      for (int32_t i = 0; i < r->symbols.count; ++i) {
        SymbolRecord* s = r->symbols.items[i];
        if ((s->cls == 'i') == (pass == 1)) qzSymListAdd(&B->allRestrictions, s, prog);
      }
  SymbolList others{};
  qzSymListInit(&others, 4, prog);
  rc = qzDerivPattern(&B->restrPattern, &B->allRestrictions, &S->solveVars, 0, &others, nullptr, kSectionRestrict,
                      1, prog);
  qzSymListFree(&others);
  B->restrBuilt = 1;
  if (rc == 0 && B->restrPattern.cells.count > 0) {
    rc = qzDerivPattern(&B->restrSecondPattern, &B->restrPattern.cells, &S->solveVars, 0, nullptr,
                        &B->allRestrictions, kSectionRestrict, 2, prog);
    if (rc == 0) rc = qzDerivCompile(&B->restrPattern, &B->restrSecondPattern, &B->restrSecond, prog);
    B->restrSecondBuilt = 1;
  }
  if (rc != 0) {
    qzMsgPutRc((uint32_t)rc);
    ps->stop = 1;
    return;
  }
  // A restriction without a derivative by any solve variable cannot be
  // met by solving: it is left out, and said so.
  const int32_t all = B->allRestrictions.count;
  B->restrOf = poolArray<int32_t>(run, all);
  B->restrSym = poolArray<SymbolRecord*>(run, all);
  if (ps->stop) return;
  std::vector<char> used((size_t)all, 0);
  for (int32_t k = 0; k < B->restrPattern.cells.count; ++k) {
    const int32_t row = B->restrPattern.rowIndex[k];
    if (row >= 0 && row < all) used[(size_t)row] = 1;
  }
  int32_t m = 0;
  for (int32_t k = 0; k < all; ++k) {
    B->restrOf[k] = used[(size_t)k] ? m : -1;
    if (used[(size_t)k]) B->restrSym[m++] = B->allRestrictions.items[k];
  }
  if (m < all) qzMsgPut(kDomain, msg235::kRestrictionsWithoutSolveVariablesDropped, {MsgArg::I(all - m)});
  B->m = m;
  B->restrKind = poolArray<int32_t>(run, m);
  B->restrLower = poolArray<double>(run, m);
  B->restrUpper = poolArray<double>(run, m);
  if (ps->stop) return;
  for (int32_t k = 0; k < m; ++k) {
    B->restrKind[k] = kOrRestrLinear;
    B->restrLower[k] = 0.0;
    B->restrUpper[k] = B->restrSym[k]->cls == 'i' ? kNoBound : 0.0;
  }
  for (int32_t k = 0; k < B->restrSecond.count; ++k) {
    const int32_t row = B->restrSecond.entries[k].row;
    if (row >= 0 && row < all && B->restrOf[row] >= 0) B->restrKind[B->restrOf[row]] = kOrRestrNonlinear;
  }
}

void orsolve(RunContext* run) {
  SolveState* S = run->solve;
  ProcState* ps = run->ps;
  OrBridge* B = bridgeOf(run);
  if (!B) return;
  const SolveOptions* o = run->sopts;
  const int32_t n = B->n;
  // 1. Smoothing.
  B->smoothing = o->minNorm == 1 ? 1 : 0;
  B->scale = B->smoothing ? orsmoothscale(o->sigmoidScale) : kMissing;
  // 2. Weights: the standard deviation s_i of each equation's error (from
  // SDATA=, kept apart from the correlation factor), w_i = s_i phi(s_i);
  // without a covariance every weight is 1.
  B->weights = poolArray<double>(run, n);
  if (ps->stop) return;
  for (int32_t i = 0; i < n; ++i) B->weights[i] = 1.0;
  int32_t q = 0, qi = 0;
  const double* sd = nullptr;
  const double* factor = modsdat_solvematrix(run, &q, &sd);
  const int32_t* index = modsdat_solveindex(run, &qi);
  if (factor && sd && index && q == n && qi == n) {
    const double floor = std::sqrt(std::max(ps->print.singular, 0.0));
    for (int32_t k = 0; k < q; ++k) {
      const int32_t e = index[k];
      if (e < 0 || e >= n) continue;
      const double s = std::max(sd[k], floor > 0 ? floor : 1e-6);
      B->weights[e] = s * orphi(B->smoothing, B->scale, s);
    }
  }
  // 3. Start buffers.
  B->permutation = poolArray<int32_t>(run, n);
  B->startBuffer = poolArray<double>(run, n);
  B->violations = poolArray<double>(run, n);
  if (ps->stop) return;
  for (int32_t i = 0; i < n; ++i) B->permutation[i] = i;
  // 4. The equations by variable.
  const SparsePattern& P = S->pattern;
  const int32_t nz = P.cells.count;
  B->varStart = poolArray<int32_t>(run, n + 1);
  B->varEq = poolArray<int32_t>(run, nz);
  B->varCell = poolArray<SymbolRecord*>(run, nz);
  if (ps->stop) return;
  std::vector<int32_t> order((size_t)nz);
  for (int32_t k = 0; k < nz; ++k) order[(size_t)k] = k;
  std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) {
    return P.colIndex[a] != P.colIndex[b] ? P.colIndex[a] < P.colIndex[b] : P.rowIndex[a] < P.rowIndex[b];
  });
  for (int32_t k = 0; k < nz; ++k) {
    const int32_t src = order[(size_t)k];
    B->varEq[k] = P.rowIndex[src];
    B->varCell[k] = P.cells.items[src];
    if (P.colIndex[src] >= 0 && P.colIndex[src] < n) ++B->varStart[P.colIndex[src] + 1];
  }
  for (int32_t j = 0; j < n; ++j) B->varStart[j + 1] += B->varStart[j];
  // 5. The Hessian structure.
  std::vector<int32_t> eqOf(P.rowIndex, P.rowIndex + nz), varOf(P.colIndex, P.colIndex + nz);
  std::vector<std::pair<int32_t, int32_t>> pairs;
  for (int32_t k = 0; k < B->restrSecond.count; ++k) {
    const SecondDerivEntry& e = B->restrSecond.entries[k];
    if (e.row >= 0 && B->restrOf && B->restrOf[e.row] >= 0) pairs.emplace_back(e.var1, e.var2);
  }
  std::vector<int32_t> colStart, rowIndex;
  orhessstructure(n, eqOf, varOf, pairs, colStart, rowIndex);
  B->hessCount = (int32_t)rowIndex.size();
  B->hessStart = poolArray<int32_t>(run, n + 1);
  B->hessRow = poolArray<int32_t>(run, B->hessCount);
  if (ps->stop) return;
  std::copy(colStart.begin(), colStart.end(), B->hessStart);
  std::copy(rowIndex.begin(), rowIndex.end(), B->hessRow);
  // 6. Bounds: for one variable and side the earliest BOUNDS statement
  // stands (the list holds the latest first), and within a statement a
  // non-strict bound replaces a strict one.
  const double eps = run->opts && run->opts->epsilon > 0 ? run->opts->epsilon : kDefaultStrictMargin;
  for (auto* r = static_cast<BoundsStmtRecord*>(ps->bounds.head); r && !ps->stop; r = r->next) {
    orbounds(run, B, r->strictLower, r->strictUpper, eps);
    orbounds(run, B, r->lower, r->upper, 0.0);
  }
  if (ps->stop) return;
  // 8. The solver.
  B->ext = static_cast<const OrSolverExtension*>(qzExtensionLoad(u"qzeormp", 7, 0));
  int32_t status = 1;
  if (B->ext) B->inst = B->ext->create(B->ext, &status);
  if (!B->ext || !B->inst || status != 0) {
    fail(run, msg235::kBoundedSolverUnavailable, {MsgArg::S(methodName(run))});
    return;
  }
  // The interior-point solver's linear algebra makes matrix-matrix BLAS
  // calls from its first iteration on: under an address-space limit that
  // leaves no room (beside the solver's libraries, loaded now) for the
  // library's work buffer those would never return. The buffer is made
  // now, before the solver's own work takes the room, and kept by the
  // library for every later call; without room the step ends here with
  // the error.
  if (boundedAlgorithm(o) == kOrAlgInterior && !vdLevel3Reserve()) {
    fail(run, msg235::kBlasWorkBufferNoRoom, {MsgArg::I((int64_t)vdLevel3BufferBytes())});
    return;
  }
  // 9. The solver's log, when iteration output is asked for.
  if ((o->itPrint || (run->opts && run->opts->itDetails) || ps->print.printDetails || ps->print.debugProgram)) {
    B->log = proclogcreate();
    if (B->log) B->ext->attachLog(B->inst, B->log);
  }
  // 10-12. The problem, the callbacks and the options.
  const char* what = nullptr;
  if (B->ext->define(B->inst, n, B->lower, B->upper, S->varNames, B->m, B->restrKind, B->restrLower, B->restrUpper,
                     B->m * n, B->hessCount, B->hessStart, B->hessRow) != 0)
    what = "problem definition";
  else if (B->ext->setCallbacks(B->inst, run, orobjective, orconstraints, orhessian) != 0)
    what = "callbacks";
  else if (B->ext->setInt(B->inst, kOrOptAlgorithm, boundedAlgorithm(o)) != 0)
    what = "method";
  else if (B->ext->setReal(B->inst, kOrOptTolerance, o->converge) != 0)
    what = "CONVERGE=";
  else if (B->ext->setInt(B->inst, kOrOptIterations, o->maxIter) != 0)
    what = "MAXITER=";
  if (what) fail(run, msg235::kBoundedSolverRefusedProblem, {MsgArg::S(what)});
}

// --------------------------------------------------------- callbacks
int32_t orobjective(void* ctx, const double* x, double* f, double* g) {
  auto* run = static_cast<RunContext*>(ctx);
  SolveState* S = run->solve;
  OrBridge* B = bridgeOf(run);
  const int32_t n = B->n;
  evaluateAt(run, x);
  double sum = 0;
  for (int32_t e = 0; e < n; ++e) {
    const double r = residualOf(S, e);
    sum += orphi(B->smoothing, B->scale, r) * r / B->weights[e];
  }
  if (S->execStatus != 0) sum = kMissing;
  if (f) *f = sum;
  if (g) {
    std::fill(g, g + n, 0.0);
    for (int32_t j = 0; j < n; ++j)
      for (int32_t k = B->varStart[j]; k < B->varStart[j + 1]; ++k) {
        const int32_t e = B->varEq[k];
        const double r = residualOf(S, e);
        const double D = valueOf(B->varCell[k]);
        g[j] += D * (orphi(B->smoothing, B->scale, r) + r * orphi1(B->smoothing, B->scale, r)) / B->weights[e];
      }
  }
  return 0;
}

int32_t orconstraints(void* ctx, const double* x, double* c, double* J) {
  auto* run = static_cast<RunContext*>(ctx);
  OrBridge* B = bridgeOf(run);
  const int32_t n = B->n, m = B->m;
  evaluateAt(run, x);
  if (m == 0) return 0;
  execSection(run, kSectionRestrict);
  if (c)
    for (int32_t k = 0; k < m; ++k) c[k] = valueOf(B->restrSym[k]);
  if (J) {
    std::fill(J, J + (size_t)m * (size_t)n, 0.0);
    const SparsePattern& R = B->restrPattern;
    for (int32_t k = 0; k < R.cells.count; ++k) {
      const int32_t row = R.rowIndex[k], j = R.colIndex[k];
      if (row < 0 || row >= B->allRestrictions.count || B->restrOf[row] < 0 || j < 0 || j >= n) continue;
      J[(size_t)B->restrOf[row] * (size_t)n + (size_t)j] = valueOf(R.cells.items[k]);
    }
  }
  return 0;
}

int32_t orhessian(void* ctx, const double* x, double sigma, const double* lambda, double* H) {
  auto* run = static_cast<RunContext*>(ctx);
  SolveState* S = run->solve;
  OrBridge* B = bridgeOf(run);
  const int32_t n = B->n;
  // The residuals are those the objective sees (with a replicate's drawn
  // errors): the Hessian belongs to the same function.
  evaluateAt(run, x);
  if (B->m > 0) execSection(run, kSectionRestrict);
  std::fill(H, H + B->hessCount, 0.0);
  const int32_t sm = B->smoothing;
  const double c = B->scale;
  for (int32_t col = 0; col < n; ++col)
    for (int32_t h = B->hessStart[col]; h < B->hessStart[col + 1]; ++h) {
      const int32_t row = B->hessRow[h];
      int32_t a = B->varStart[row], b = B->varStart[col];
      double sum = 0;
      while (a < B->varStart[row + 1] && b < B->varStart[col + 1]) {
        if (B->varEq[a] < B->varEq[b]) ++a;
        else if (B->varEq[a] > B->varEq[b]) ++b;
        else {
          const int32_t e = B->varEq[a];
          const double r = residualOf(S, e);
          sum += valueOf(B->varCell[a]) * valueOf(B->varCell[b]) * (2 * orphi1(sm, c, r) + r * orphi2(sm, c, r)) /
                 B->weights[e];
          ++a;
          ++b;
        }
      }
      H[h] = sum;
    }
  for (int32_t k = 0; k < B->eqSecond.count; ++k) {
    const SecondDerivEntry& d = B->eqSecond.entries[k];
    if (d.var1 < 0 || d.var2 < 0 || d.var1 > d.var2 || d.var2 >= n || d.row < 0 || d.row >= n) continue;
    const int32_t at = hessEntry(B, d.var1, d.var2);
    if (at < 0) continue;
    const double r = residualOf(S, d.row);
    H[at] += valueOf(d.sym) / B->weights[d.row] * (orphi(sm, c, r) + r * orphi1(sm, c, r));
  }
  for (int32_t k = 0; k < B->hessCount; ++k) H[k] *= sigma;
  for (int32_t k = 0; k < B->restrSecond.count && lambda; ++k) {
    const SecondDerivEntry& d = B->restrSecond.entries[k];
    if (d.var1 < 0 || d.var2 < 0 || d.var1 > d.var2 || d.var2 >= n || d.row < 0 ||
        d.row >= B->allRestrictions.count || B->restrOf[d.row] < 0)
      continue;
    const int32_t at = hessEntry(B, d.var1, d.var2);
    if (at >= 0) H[at] += valueOf(d.sym) * lambda[B->restrOf[d.row]];
  }
  return 0;
}

// --------------------------------------------------- one observation
bool orresults(RunContext* run) {
  SolveState* S = run->solve;
  OrBridge* B = bridgeOf(run);
  if (!B || !B->inst) return false;
  const int32_t n = B->n;
  for (int32_t i = 0; i < n; ++i) B->startBuffer[i] = *S->varValue[i];
  B->ext->setStart(B->inst, kOrStartPoint, n, B->startBuffer, B->permutation);
  B->ext->solve(B->inst);
  B->status = kOrStatusFailed;
  B->iterations = 0;
  B->ext->getInt(B->inst, kOrResStatus, &B->status);
  B->ext->getInt(B->inst, kOrResIterations, &B->iterations);
  if (B->ext->getVector(B->inst, kOrResSolution, n, S->solution, B->permutation) != 0)
    for (int32_t i = 0; i < n; ++i) S->solution[i] = B->startBuffer[i];
  S->iteration = B->iterations;
  // The solution goes into the solve variables and is evaluated once more:
  // the equations, the violations and the objective are those of the point
  // the solver returned, not of the last point it happened to try.
  double f = kMissing;
  orobjective(run, S->solution, &f, nullptr);
  for (int32_t e = 0; e < n; ++e) B->violations[e] = residualOf(S, e);
  const bool ok = oraccepted(B->status) && S->execStatus == 0;
  S->converged = ok ? 1 : 0;
  // The equations are met only as far as the bounds allow: their residual
  // measure says nothing of convergence (the VIOL rows show them). A
  // solution met the solver's own criterion.
  if (ok) S->criterion = 0.0;
  B->objVal = ok ? f : kMissing;
  if (!ok && S->execStatus == 0) {
    // Said per observation, with the solver's own reason, within the
    // budget of repeated notes (the failure report spends it).
    if (S->noteBudget != 1) {
      const int32_t obs = (int32_t)run->ps->spec.obs;
      const char* why = B->ext->reason(B->inst);
      if (run->sopts && run->sopts->random > 0)
        qzMsgPut(kDomain, msg235::kBoundedSolveFailedReplicate,
                 {MsgArg::S(methodName(run)), MsgArg::I(obs), MsgArg::S(why), MsgArg::I(B->status),
                  MsgArg::I(B->iterations), MsgArg::I(S->replicate)},
                 MsgSeverity::Warning);
      else
        qzMsgPut(kDomain, msg235::kBoundedSolveFailedObservation,
                 {MsgArg::S(methodName(run)), MsgArg::I(obs), MsgArg::S(why), MsgArg::I(B->status),
                  MsgArg::I(B->iterations)},
                 MsgSeverity::Warning);
    }
    S->failureCode = 10;
  }
  return ok;
}

const double* modorsol_violations(RunContext* run) {
  OrBridge* B = bridgeOf(run);
  return B ? B->violations : nullptr;
}

double modorsol_objval(RunContext* run) {
  OrBridge* B = bridgeOf(run);
  return B ? B->objVal : kMissing;
}

void modorsol_release(RunContext* run) {
  OrBridge* B = bridgeOf(run);
  if (!B) return;
  if (B->inst) {
    if (OrLogHandler* h = B->ext->getLog(B->inst)) {
      h->methods->destroy(h);
      B->ext->attachLog(B->inst, nullptr);
    }
    B->ext->destroy(B->inst);
    B->inst = nullptr;
  } else if (B->log) {
    B->log->methods->destroy(B->log);
  }
  B->log = nullptr;
  if (B->ext) qzExtensionRelease(B->ext);
  B->ext = nullptr;
  if (B->eqSecondBuilt) {
    qzDerivTableFree(&B->eqSecond);
    qzCodeBlockFree(&B->eqSecondPattern);
  }
  if (B->restrSecondBuilt) {
    qzDerivTableFree(&B->restrSecond);
    qzCodeBlockFree(&B->restrSecondPattern);
  }
  if (B->restrBuilt) qzCodeBlockFree(&B->restrPattern);
  if (B->allRestrictions.items) qzSymListFree(&B->allRestrictions);
  B->eqSecondBuilt = B->restrSecondBuilt = B->restrBuilt = 0;
  if (run->program) qzExecAreaBind(nullptr, run->program);
  run->solve->orBridge = nullptr;
}

namespace {

bool listed(const SymbolList& l, const SymbolRecord* s) {
  for (int32_t i = 0; i < l.count; ++i)
    if (l.items[i] == s) return true;
  return false;
}

// True when a restriction of the step reads one of the solve variables.
bool restrictsSolveVariables(RunContext* run) {
  const SymbolList& vars = run->solve->solveVars;
  ProgramDeps* deps = run->program ? run->program->deps : nullptr;
  for (auto* r = static_cast<RestrictStmtRecord*>(run->ps->restricts.head); r; r = r->next)
    for (int32_t i = 0; i < r->symbols.count; ++i)
      for (int32_t j = 0; j < vars.count; ++j)
        for (int list : {kDepDirect, kDepIndirect})
          if (qzDepTest(deps, r->symbols.items[i], vars.items[j], list) != 0) return true;
  return false;
}

}  // namespace

// A method that does not solve within bounds leaves the BOUNDS and RESTRICT
// statements on the solve variables aside: said once per SOLVE, with the
// methods that use them. Bounds and restrictions of parameters alone are
// the FIT's and say nothing here.
void orunusednote(RunContext* run) {
  const SolveMethodDef& method = solvemethod_of(run->sopts);
  if (method.boundedAlgorithm != 0) return;
  const SymbolList& vars = run->solve->solveVars;
  bool bounds = false;
  for (auto* r = static_cast<BoundsStmtRecord*>(run->ps->bounds.head); r && !bounds; r = r->next)
    for (const SymbolList* l : {&r->lower, &r->upper, &r->strictLower, &r->strictUpper})
      for (int32_t i = 0; i < l->count && !bounds; ++i) bounds = listed(vars, l->items[i]);
  if (!bounds && !restrictsSolveVariables(run)) return;
  std::string bounded;
  for (int32_t i = 0, n = solvemethod_count(); i < n; ++i)
    if (const SolveMethodDef& m = solvemethod_row(i); m.boundedAlgorithm != 0)
      bounded += (bounded.empty() ? "" : " and ") + std::string(m.keyword);
  qzMsgPut(kDomain, msg235::kSolveMethodIgnoresBounds, {MsgArg::S(method.keyword), MsgArg::S(bounded.c_str())},
           MsgSeverity::Note);
}
