// The error groups of Monte Carlo replicates in SOLVE (see errgroups.h).
#include "tarvelix/solve/errgroups.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "host/missing.h"
#include "host/msg.h"
#include "host/program.h"
#include "tarvelix/obsloop/readers.h"
#include "tarvelix/frame/distkind.h"
#include "tarvelix/frame/modgen.h"
#include "tarvelix/frame/modmem.h"
#include "tarvelix/frame/numcheck.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/linalg/packed.h"
#include "tarvelix/frame/solvemethod.h"
#include "tarvelix/prob/normal.h"
#include "tarvelix/solve/solvestate.h"
#include "msg_codes.h"

namespace {

constexpr double kUpperU = 0.9999999999999889;
constexpr double kLowerU = 1.110223024625157e-14;

template <class T>
T* runArray(RunContext* run, int64_t n) {
  return static_cast<T*>(modmem_alloc((int64_t)sizeof(T) * (n > 0 ? n : 1), run));
}

int32_t equationIndex(const SolveState* S, const SymbolRecord* v) {
  for (int32_t j = 0; j < S->equationVars.count; ++j)
    if (S->equationVars.items[j] == v) return j;
  return -1;
}

bool named(const ErrorModelRecord* list, const SymbolRecord* v) {
  for (const ErrorModelRecord* r = list; r; r = r->next)
    for (int32_t k = 0; k < r->eqCount; ++k)
      if (r->equations[k] == v) return true;
  return false;
}

// The code a member's error follows: 25 (standard normal) without a record.
int32_t codeOf(const ErrDist* d) { return d ? d->code : kErrDistNoScale; }

// The parameters of the program on which equation j depends.
double parameterCount(RunContext* run, int32_t j) {
  const SolveState* S = run->solve;
  ProgramDeps* deps = run->program ? run->program->deps : nullptr;
  if (!deps || j < 0 || j >= S->equations.count) return 0;
  const SymbolList& parms = run->ps->modelLists[kModelParms];
  double n = 0;
  for (int32_t k = 0; k < parms.count; ++k)
    if (qzDepTest(deps, S->equations.items[j], parms.items[k], kDepDirect, 1) != 0) ++n;
  return n;
}

}  // namespace

double solveerr_error(const ErrDist* d, double u, double scale) {
  if (u >= 1) u = kUpperU;
  else if (u <= 0) u = kLowerU;
  const int32_t code = codeOf(d);
  if (code == kErrDistNoScale || !d->quantile) return probit(u) * scale;
  const double e = d->quantile(u, const_cast<ErrDist*>(d));
  return code == kDistNormal || code == kDistT ? e * scale : e;
}

void solveerr_groups(RunContext* run) {
  SolveState* S = run->solve;
  ProcState* ps = run->ps;
  S->groups = nullptr;
  S->groupCount = 0;
  // The working list: the statements, with a default normal statement in
  // front for each bound equation no statement names.
  ErrorModelRecord* list = ps->errorModels;
  // The SDATA= reader may have read and closed its data set already: the
  // covariance it left says that one was given.
  int32_t sdataRows = 0;
  const double* sdataSd = nullptr;
  modsdat_solvematrix(run, &sdataRows, &sdataSd);
  for (int32_t j = 0; j < S->equationVars.count; ++j) {
    SymbolRecord* v = S->equationVars.items[j];
    if (named(ps->errorModels, v)) continue;
    if (!run->ds->holders[kHoldSData].table && sdataRows == 0)
      qzMsgPut(msg235::kDomain, msg235::kEquationStandardNormalErrors,
               {MsgArg::N(v->name, (int32_t)v->nameLen)}, MsgSeverity::Note);
    auto* r = static_cast<ErrorModelRecord*>(modmem_alloc((int64_t)sizeof(ErrorModelRecord), run));
    auto** terms = runArray<SymbolRecord*>(run, 1);
    if (!r || !terms || ps->stop) return;
    terms[0] = v;
    r->eqCount = 1;
    r->equations = terms;
    r->distKind = r->cdfKind = kDistNormal;
    r->tailPercent = 10;
    r->next = list;
    list = r;
  }
  int32_t c = 0;
  for (ErrorModelRecord* r = list; r; r = r->next) ++c;
  ErrModelEntry* entries = runArray<ErrModelEntry>(run, c);
  if (!entries || ps->stop) return;
  int32_t filled = 0;
  // An equation belongs to the newest statement that names it (the list
  // holds the newest first): an older statement keeps its other equations
  // and leaves that one out, so that no equation draws two errors and no
  // group reads another's error in place of its uniform.
  auto memberIndex = [&](const ErrorModelRecord* r, int32_t i) -> int32_t {
    const SymbolRecord* v = r->equations[i];
    const int32_t j = equationIndex(S, v);
    if (j < 0) return -1;
    for (const ErrorModelRecord* n = list; n && n != r; n = n->next)
      for (int32_t q = 0; q < n->eqCount; ++q)
        if (n->equations[q] == v) return -1;
    for (int32_t q = 0; q < i; ++q)
      if (r->equations[q] == v) return -1;
    return j;
  };
  for (ErrorModelRecord* r = list; r && !ps->stop; r = r->next) {
    const int32_t t = r->eqCount;
    int32_t k = 0;
    for (int32_t i = 0; i < t; ++i) k += memberIndex(r, i) >= 0;
    if (k == 0) continue;
    ErrModelEntry& g = entries[filled];
    g.termCount = t;
    g.memberCount = g.componentCount = k;
    g.members = runArray<CountedName>(run, k);
    g.memberEq = runArray<int32_t>(run, k);
    g.scales = runArray<double>(run, k);
    g.paramCounts = runArray<double>(run, t);
    g.eqIndex = runArray<int32_t>(run, t);
    if (ps->stop) break;
    for (int32_t i = 0, m = 0; i < t; ++i) {
      const SymbolRecord* v = r->equations[i];
      const int32_t j = memberIndex(r, i);
      if (j < 0 && equationIndex(S, v) >= 0) {
        const CountedName shown{(int64_t)v->nameLen, (int64_t)v->nameLen, v->name};
        qzMsgPut(msg235::kDomain, msg235::kErrorModelEquationReplaced, {MsgArg::N(shown.text, (int32_t)shown.length)},
                 MsgSeverity::Note);
      }
      g.eqIndex[i] = j;
      if (j < 0) continue;
      g.members[m] = CountedName{(int64_t)v->nameLen, (int64_t)v->nameLen, v->name};
      g.memberEq[m] = j;
      g.scales[m] = 1.0;
      g.paramCounts[i] = parameterCount(run, j);
      ++m;
    }
    ErrDist* chain = nullptr;
    if (moderrd_setdist(run, r, &chain) != 0) {
      const CountedName& first = g.members[0];
      qzMsgPut(msg235::kDomain, msg235::kErrorDistributionNotBuiltSolveStops,
               {MsgArg::N(first.text, (int32_t)first.length)}, MsgSeverity::Error);
      ps->stop = 1;
      break;
    }
    // Keep the records of the members only, in member order.
    ErrDist* head = nullptr;
    ErrDist** tail = &head;
    ErrDist* d = chain;
    for (int32_t i = 0; i < t && d; ++i) {
      ErrDist* next = d->next;
      if (g.eqIndex[i] >= 0) {
        d->next = nullptr;
        *tail = d;
        tail = &d->next;
      }
      d = next;
    }
    g.dists = head;
    ++filled;
  }
  S->groups = entries;
  S->groupCount = filled;
  solveerr_fillscales(run);
  solveerr_binddraws(run);
}

void solveerr_fillscales(RunContext* run) {
  SolveState* S = run->solve;
  int32_t rows = 0;
  const double* sd = nullptr;
  modsdat_solvematrix(run, &rows, &sd);
  int32_t indexRows = 0;
  const int32_t* index = modsdat_solveindex(run, &indexRows);
  if (indexRows != rows) index = nullptr;
  for (int32_t g = 0; g < S->groupCount; ++g) {
    ErrModelEntry& e = S->groups[g];
    const ErrDist* d = e.dists;
    for (int32_t i = 0; i < e.memberCount; ++i, d = d ? d->next : nullptr) {
      const int32_t code = codeOf(d);
      double s = 1.0;
      if ((code == kDistNormal || code == kDistT || code == kErrDistNoScale) && index && sd) {
        for (int32_t r = 0; r < rows; ++r)
          if (index[r] == e.memberEq[i]) {
            s = sd[r] > 0 && std::isfinite(sd[r]) ? sd[r] : 1.0;
            break;
          }
      }
      e.scales[i] = s;
    }
  }
}

void solveerr_variances(RunContext* run) {
  SolveState* S = run->solve;
  if (!S->varianceValue) return;
  SymbolRecord* one = qzSymConstant(1.0, "1", 1, run->program);
  for (int32_t g = 0; g < S->groupCount; ++g) {
    const ErrModelEntry& e = S->groups[g];
    const ErrDist* d = e.dists;
    for (int32_t i = 0; i < e.memberCount; ++i, d = d ? d->next : nullptr) {
      const int32_t code = codeOf(d);
      const int32_t j = e.memberEq[i];
      if (code == kDistGeneral || code == kErrDistNoScale || j < 0 || j >= S->m) continue;
      if ((code == kDistNormal || code == kDistT) && d->scale && d->scale->value) S->varianceValue[j] = d->scale->value;
      else if (one && one->value) S->varianceValue[j] = one->value;
    }
  }
}

namespace {

// The equations whose ERRORMODEL statement gives them a law and that the
// SDATA= covariance does not name draw a term of their own, independent
// of the others (an equation that neither names draws nothing): the factor
// of the correlations gains identity rows (a packed factor of order m is
// the first rows of one of a larger order) and the standard deviations
// ones, so that each of these equations draws its law as it would without
// SDATA=.
void addGroupTerms(RunContext* run, SolveState* S, McDraws& d) {
  // A law the user gave: the default normal groups of equations no
  // statement names take their errors from SDATA= or not at all.
  auto ownLaw = [&](int32_t j) {
    return j >= 0 && j < S->equationVars.count && named(run->ps->errorModels, S->equationVars.items[j]);
  };
  int32_t extra = 0;
  for (int32_t g = 0; g < S->groupCount; ++g)
    for (int32_t i = 0; i < S->groups[g].memberCount; ++i) {
      const int32_t j = S->groups[g].memberEq[i];
      if (j >= 0 && j < d.neq && d.eqToDraw[j] < 0 && ownLaw(j)) ++extra;
    }
  if (extra == 0) return;
  const int32_t m = d.neq;
  if (!S->drawFactor) {
    S->drawFactor = static_cast<double*>(modmem_poolalloc(S->head.pool, (int64_t)m * (m + 1) / 2 * 8, run));
    S->drawSd = static_cast<double*>(modmem_poolalloc(S->head.pool, (int64_t)m * 8, run));
    if (!S->drawFactor || !S->drawSd) {
      run->ps->stop = 1;
      return;
    }
  }
  const int32_t old = d.m;
  const int64_t oldSize = (int64_t)old * (old + 1) / 2;
  for (int64_t k = 0; k < oldSize; ++k) S->drawFactor[k] = d.factor ? d.factor[k] : 0.0;
  if (!d.factor)
    for (int32_t k = 0; k < old; ++k) S->drawFactor[packed_index(k, k)] = 1.0;
  for (int32_t k = 0; k < old; ++k) S->drawSd[k] = d.sd ? d.sd[k] : 1.0;
  for (int32_t g = 0; g < S->groupCount; ++g)
    for (int32_t i = 0; i < S->groups[g].memberCount; ++i) {
      const int32_t j = S->groups[g].memberEq[i];
      if (j < 0 || j >= m || d.eqToDraw[j] >= 0 || d.m >= m || !ownLaw(j)) continue;
      const int32_t r = d.m++;
      for (int32_t c = 0; c < r; ++c) S->drawFactor[packed_index(r, c)] = 0.0;
      S->drawFactor[packed_index(r, r)] = 1.0;
      S->drawSd[r] = 1.0;
      d.eqIndex[r] = j;
      d.eqToDraw[j] = r;
    }
  d.factor = S->drawFactor;
  d.sd = S->drawSd;
}

}  // namespace

void solveerr_binddraws(RunContext* run) {
  SolveState* S = run->solve;
  if (!S || S->groupCount <= 0) return;
  McDraws& d = S->draws;
  // The draws hand the groups uniforms; without an SDATA= covariance each
  // equation draws an independent term of its own.
  d.uniforms = 1;
  if (!d.eqIndex || !d.eqToDraw) return;
  if (d.m > 0) {
    addGroupTerms(run, S, d);
    return;
  }
  for (int32_t e = 0; e < d.neq; ++e) {
    d.eqIndex[e] = e;
    d.eqToDraw[e] = e;
  }
  d.m = d.neq;
  d.factor = nullptr;
  d.sd = nullptr;
}

namespace {

// What the base solution knows of a member's mean where moderrd_mean
// gives none: Zero for the centred laws (normal errors, t errors with more
// than one degree of freedom), None for a law that has no mean at its
// parameters (t with at most one degree of freedom; a law moderrd_mean
// knows, whose missing mean is a missing mean), Unknown for the laws whose
// mean is not computed here.
enum class MeanKind { Zero, None, Unknown };

MeanKind meanKind(const ErrDist* d) {
  if (!d || d->compound) return MeanKind::Unknown;
  switch (d->code) {
    case kDistNormal:
      return MeanKind::Zero;
    case kDistT: {
      const double df = d->df && d->df->value ? *d->df->value : kMissing;
      if (ismissing(df) || std::isnan(df)) return MeanKind::Unknown;
      return df > 1 ? MeanKind::Zero : MeanKind::None;
    }
    default: {
      const DistKindDef* row = distkind_find(d->code);
      return row && row->meanKnown ? MeanKind::None : MeanKind::Unknown;
    }
  }
}

const char* lawName(const ErrDist* d) {
  if (!d) return "error";
  if (d->code == kDistNormal) return "NORMAL";
  if (d->code == kDistT) return "T";
  const char* name = distkind_hostname(d->code);
  return *name ? name : "error";
}

// The terms of the error groups (see solveerr_terms), out of line: most
// solves have no groups, and their evaluations only make the test below.
[[gnu::noinline]] void groupTerms(RunContext* run, SolveState* S, int32_t firstEvaluation) {
  if (S->replicate == 0) {
    // The base solution solves at the errors' means. A mean moves the
    // equation's variable as a drawn error does (its sign, and under JACOBI
    // and the one pass the prediction, that method's next value, with it).
    double* const* pred = S->predValue && !S->converged &&
                                  solvemethod_of(run->sopts).build == SolveBuild::EquationOrder
                              ? S->predValue
                              : nullptr;
    for (int32_t g = 0; g < S->groupCount; ++g) {
      ErrModelEntry& e = S->groups[g];
      if (!e.dists || e.dists->code == kErrDistNoScale) continue;
      const ErrDist* d = e.dists;
      for (int32_t i = 0; i < e.memberCount; ++i, d = d ? d->next : nullptr) {
        const int32_t j = e.memberEq[i];
        if (j < 0 || j >= S->n || !S->eqValue[j]) continue;
        const double mean = moderrd_mean(d);
        if (std::isnan(mean) || ismissing(mean)) {
          // Normal errors, and t errors with a mean, are centred at 0:
          // the base solution is at their centre without a shift.
          const MeanKind kind = meanKind(d);
          if (kind == MeanKind::Zero) continue;
          // Said once per group: the base solution is then not at the
          // errors' centre, which a user comparing it with the replicates
          // must know. Only a law without a mean says it has none.
          if (!e.meanNoted) {
            e.meanNoted = 1;
            const CountedName& m = e.members[i];
            qzMsgPut(msg235::kDomain,
                     kind == MeanKind::None ? msg235::kDistributionWithoutMeanBaseNotShifted
                                            : msg235::kDistributionMeanNotShiftedBase,
                     {MsgArg::S(lawName(d)), MsgArg::N(m.text, (int32_t)m.length)}, MsgSeverity::Note);
          }
          continue;
        }
        const double r = *S->eqValue[j];
        if (!squarefinite(r)) continue;
        const double shift = solveerr_sign(S, j) < 0 ? -mean : mean;
        *S->eqValue[j] = r + shift;
        if (pred && pred[j] && squarefinite(*pred[j])) *pred[j] += shift;
      }
    }
    return;
  }
  McDraws& d = S->draws;
  if (!firstEvaluation || !d.drawn || !d.errors) return;
  solveerr_fillscales(run);
  for (int32_t g = 0; g < S->groupCount; ++g) {
    const ErrModelEntry& e = S->groups[g];
    const ErrDist* r = e.dists;
    for (int32_t i = 0; i < e.memberCount; ++i, r = r ? r->next : nullptr) {
      const int32_t j = e.memberEq[i];
      if (j < 0 || j >= S->m) continue;
      int32_t p = d.eqToDraw ? (j < d.neq ? d.eqToDraw[j] : -1) : j;
      if (p >= d.m) p = -1;
      const double u = p >= 0 ? d.errors[p] : 0.5;
      const double err = solveerr_error(e.dists && codeOf(e.dists) != kErrDistNoScale ? r : nullptr, u, e.scales[i]);
      if (p >= 0) d.errors[p] = err;
      else if (S->eqScratch) S->eqScratch[j] = err;
    }
  }
}

}  // namespace

int32_t solveerr_sign(const SolveState* S, int32_t e) {
  if (S->errorSign && S->errorSign[e] < 0) return -1;
  if (!S->eqOrientCell || e < 0 || e >= S->m) return 1;
  const int32_t k = S->eqOrientCell[e];
  if (k < 0 || k >= S->pattern.cells.count) return 1;
  const SymbolRecord* cell = S->pattern.cells.items[k];
  const double d = cell && cell->value ? *cell->value : 0.0;
  return squarefinite(d) && d > 0 ? -1 : 1;
}

void solveerr_terms(RunContext* run, int32_t firstEvaluation) {
  SolveState* S = run->solve;
  if (S && S->groups) groupTerms(run, S, firstEvaluation);
}
