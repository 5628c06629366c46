// Equation and parameter records of a problem, and the missing-value
// checks of parameters and control variables.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tarvelix/estimate/setup/steps.h"
#include "tarvelix/frame/modaction.h"
#include "tarvelix/frame/modgen.h"
#include "tarvelix/frame/options.h"
#include "msg_codes.h"

using namespace zeltset;

namespace {

MsgArg nameArg(const SymbolRecord* s) { return MsgArg::N(s->name, s->nameLen); }

void removeEquation(FitProblem* p, int32_t e) {
  listRemoveAt(&p->eqSyms, e);
  listRemoveAt(&p->nameSyms, e);
  const int32_t m = p->eqSyms.count;
  for (int32_t k = e; k < m; ++k) {
    p->eqs[k] = p->eqs[k + 1];
    p->eqNames[k] = p->eqNames[k + 1];
  }
}

}  // namespace

namespace {

// Room for each equation's derivative entries and the parameter records;
// with the likelihood row, room for its entries. False when the set-up
// stops.
bool allocateRecords(RunContext* run, FitProblem* p, const SparsePattern* pat, bool likeRow) {
  FitState* f = run->fit;
  const int32_t m = p->eqSyms.count;
  p->eqs = static_cast<EqRecord*>(alloc(run, (int64_t)m * (int64_t)sizeof(EqRecord)));
  p->eqNames = static_cast<const char**>(alloc(run, (int64_t)m * (int64_t)sizeof(char*)));
  if (run->ps->stop) return false;
  p->nEntries = 0;
  for (int32_t e = 0; e < m && e < pat->rows.count; ++e) {
    const int32_t c = pat->rowCounts ? pat->rowCounts[e] : 0;
    if (c == 0) continue;
    p->eqs[e].derivs = static_cast<DerivEntry*>(alloc(run, (int64_t)c * (int64_t)sizeof(DerivEntry)));
    if (!p->eqs[e].derivs) return false;
    p->nEntries += c;
  }
  const int32_t np = p->parms.count;
  p->parmRecs = static_cast<ParmRecord*>(alloc(run, (int64_t)np * (int64_t)sizeof(ParmRecord)));
  if (run->ps->stop) return false;
  if (likeRow) {
    f->nLikeDerivs = 0;
    f->likeDerivs = take<DerivEntry>(run, pat->rowCounts ? pat->rowCounts[m] : 0);
    if (run->ps->stop) return false;
  }
  return true;
}

// The pattern's entries become the equations' derivative entries (and the
// likelihood row's), each counted against its parameter.
void fillDerivatives(RunContext* run, FitProblem* p, const SparsePattern* pat, bool likeRow) {
  FitState* f = run->fit;
  const int32_t m = p->eqSyms.count, np = p->parms.count;
  for (int32_t t = 0; t < pat->cells.count; ++t) {
    const int32_t e = pat->rowIndex[t], j = pat->colIndex[t];
    if (likeRow && e == m && j >= 0 && j < np) {
      SymbolRecord* d = pat->cells.items[t];
      f->likeDerivs[f->nLikeDerivs++] = DerivEntry{p->parms.items[j], d, d->value, j, 0};
      continue;
    }
    if (e < 0 || e >= m || j < 0 || j >= np) continue;
    EqRecord& r = p->eqs[e];
    SymbolRecord* d = pat->cells.items[t];
    r.derivs[r.nDerivs++] = DerivEntry{p->parms.items[j], d, d->value, j, 0};
    ++p->parmRecs[j].useCount;
  }
}

// The special symbols of main-problem equation e: its actual, predicted
// and residual values. An equation whose actual values must come from data
// the data set lacks is removed and the set-up stops: false then.
bool mainEquationValues(RunContext* run, FitProblem* p, int32_t e, int printFlag) {
  FitState* f = run->fit;
  EqRecord& r = p->eqs[e];
  SymbolRecord* s = p->eqSyms.items[e];
  SymbolRecord* n = p->nameSyms.items[e];
  SymbolRecord* a = findPrefixed(run, "ACTUAL.", n);
  r.actualSymValue = a ? a->value : nullptr;
  SymbolRecord* pred = (symFlagD(n) & kSymDDiffName) ? n : findPrefixed(run, "PRED.", n);
  if (!pred)
    if (SymbolRecord* lhs = findPrefixed(run, "LHS.", n)) pred = lhs;
  if (pred) {
    symFlagD(pred) |= kSymDUsedByEst;
    r.predValue = pred->value;
  }
  SymbolRecord* rs = findPrefixed(run, "RESID.", n);
  if (rs && rs != s) symFlagD(s) |= kSymDSepResid;
  r.residSymValue = rs ? rs->value : s->value;
  if (a) {
    symFlagD(a) |= kSymDUsedByEst;
    r.hasActual = pred ? 1 : 0;
  }
  r.likeMode = f->likeFlag ? 1 : 0;
  const bool fromData = r.hasActual && (f->likeFlag || (symFlagD(s) & kSymDSepResid)) &&
                        !(symFlagA(a) & kSymAAssigned);
  if (fromData) {
    if (n->column < 1 && !(symFlagA(n) & kSymAData)) {
      if (printFlag)
        qzMsgPut(kDomain, msg235::kVariableNotDataSetEquation,
                 {MsgArg::S(run->ps->print.roleLabel), nameArg(n),
                  MsgArg::S(run->ds ? run->ds->holders[kHoldData].name : ""), nameArg(n)},
                 MsgSeverity::Error);
      if (fimlRequested(run)) qzSymListAdd(&f->droppedEqs, n, run->program);
      removeEquation(p, e);
      run->ps->stop = 1;
      return false;
    }
    r.actualValue = n->value;
    const SymbolList& eqVars = run->ps->modelLists[kModelEqs];
    int32_t pos = 0;
    while (pos < eqVars.count && eqVars.items[pos] != n) ++pos;
    r.srcIndex = pos;
  } else if (SymbolRecord* eq = findPrefixed(run, "EQ.", n)) {
    r.actualValue = eq->value;
  }
  return true;
}

// Every equation's residual and, for the main problem, its special
// symbols; its name and the widths of the names and labels; its lagged
// residuals for DW=.
void equationRecords(RunContext* run, FitProblem* p, int mainFlag, int printFlag) {
  FitState* f = run->fit;
  for (int32_t e = 0; e < p->eqSyms.count;) {
    EqRecord& r = p->eqs[e];
    SymbolRecord* n = p->nameSyms.items[e];
    r.residValue = p->eqSyms.items[e]->value;
    r.srcIndex = -1;
    if (mainFlag && !mainEquationValues(run, p, e, printFlag)) continue;
    p->eqNames[e] = n->name;
    if (n->nameLen > f->maxNameLen) f->maxNameLen = n->nameLen;
    if (n->info && n->info->labelLen > f->maxEqLabelLen) f->maxEqLabelLen = n->info->labelLen;
    if (run->opts->dw > 0) {
      r.dwLag = static_cast<double*>(alloc(run, 16LL * run->opts->dw));
      r.dwNum = r.dwLag ? r.dwLag + run->opts->dw : nullptr;
    }
    ++e;
  }
}

// The name of the first equation of the problem whose program reads the
// parameter q, or nullptr when none does.
SymbolRecord* readingEquation(RunContext* run, const FitProblem* p, const SymbolRecord* q) {
  ProgramDeps* d = run->program->deps;
  for (int32_t e = 0; e < p->eqSyms.count; ++e) {
    SymbolRecord* s = p->eqSyms.items[e];
    for (int l = 0; l < 2; ++l)
      for (SymbolRecord* x = qzDepListHas(d, s, l) ? qzDepListNext(d, s, nullptr, l) : nullptr; x;
           x = qzDepListNext(d, s, x, l))
        if (x == q) return p->nameSyms.items[e];
  }
  return nullptr;
}

// Removes parameter j, whose derivatives are zero in every equation, from
// the problem; later entries name their parameters by position. Said in
// one message: a parameter no equation reads; one an equation reads but
// does not change with (`c*0*x`), which then computes with its value, or
// without a value of its own with the default start 0.0001 that an
// estimated parameter without one takes (as `c*(x - x)` does).
void dropUnusedParameter(RunContext* run, FitProblem* p, int32_t j, bool likeRow, int printFlag) {
  FitState* f = run->fit;
  SymbolRecord* q = p->parms.items[j];
  if (f->varEqs.count == 0 && printFlag) {
    SymbolRecord* eq = readingEquation(run, p, q);
    if (!eq) {
      warning(run, msg235::kParameterInNoEquationNotEstimated, {nameArg(q)});
    } else if (!q->value) {
      error(run, msg235::kParameterZeroDerivativeNoValue, {nameArg(q), nameArg(eq)});
    } else if (isMissing(*q->value)) {
      *q->value = 0.0001;
      warning(run, msg235::kParameterZeroDerivativeDefaultValue, {nameArg(q), nameArg(eq), MsgArg::D(0.0001)});
    } else {
      warning(run, msg235::kParameterZeroDerivativeNotEstimated, {nameArg(q), nameArg(eq)});
    }
  }
  symFlagD(q) &= (uint8_t)~kSymDEstimated;
  listRemoveAt(&p->parms, j);
  for (int32_t k = j; k < p->parms.count; ++k) p->parmRecs[k] = p->parmRecs[k + 1];
  for (int32_t e = 0; e < p->eqSyms.count; ++e)
    for (int32_t k = 0; k < p->eqs[e].nDerivs; ++k)
      if (p->eqs[e].derivs[k].parmIndex > j) --p->eqs[e].derivs[k].parmIndex;
  if (likeRow)
    for (int32_t k = 0; k < f->nLikeDerivs; ++k)
      if (f->likeDerivs[k].parmIndex > j) --f->likeDerivs[k].parmIndex;
}

// The parameter records: unused parameters go, shared ones are noted
// (*shared set), each kept one gets its start value, its START= grid and
// its result cell. False when the grid of start points is too large.
bool parameterRecords(RunContext* run, FitProblem* p, bool likeRow, int printFlag, bool* shared) {
  FitState* f = run->fit;
  ProgramHandle* prog = run->program;
  // The kept parameters that start from the default, named in one NOTE: a
  // name the program reads that is neither declared nor a column of the
  // data set becomes such a parameter, so a misspelt column shows here.
  std::string defaulted;
  for (int32_t j = 0; j < p->parms.count;) {
    SymbolRecord* q = p->parms.items[j];
    ParmRecord& pr = p->parmRecs[j];
    // A parameter of a variance equation alone stays for FIML, whose
    // likelihood carries the variance equations; one of the general
    // likelihood's variable alone stays too.
    bool varParm = false;
    for (int32_t v = 0; (fimlRequested(run) || f->tDistFlag) && !varParm && v < f->varEqs.count; ++v)
      varParm = dependsOn(run, f->varEqs.items[v], q);
    for (int32_t k = 0; likeRow && k < f->nLikeDerivs && !varParm; ++k) varParm = f->likeDerivs[k].parmIndex == j;
    if (pr.useCount == 0 && q != f->dfSym && !varParm) {
      dropUnusedParameter(run, p, j, likeRow, printFlag);
      continue;
    }
    if (pr.useCount > 1) {
      *shared = true;
      if (printFlag && !run->ps->print.noPrint)
        note(run, pr.useCount == p->eqSyms.count ? msg235::kParameterSharedAllEquations : msg235::kParameterSharedEquations, {nameArg(q), MsgArg::I(pr.useCount)});
    }
    pr.value = q->value;
    // A parameter given several START= values spans a grid of start points.
    pr.arrayDim = zeltset_startcount(run, q);
    if (pr.arrayDim > 0) {
      // In 64 bits: two long lists would wrap a 32-bit product past the limit.
      const int64_t grid = (int64_t)f->startGridSize * pr.arrayDim;
      if (grid > 32767) {
        error(run, msg235::kStartGridTooLarge);
        return false;
      }
      f->startGridSize = (int32_t)grid;
    }
    if (!q->info) q->info = qzSymInfoAlloc(prog);
    if (!q->result) q->result = qzSymValueAlloc(prog);
    pr.valueRec = q->result;
    const double start = q->value ? *q->value : 0.0;
    pr.start = isMissing(start) ? 0.0001 : start;
    if (isMissing(start) && pr.arrayDim == 0) {
      if (!defaulted.empty()) defaulted += ' ';
      defaulted.append(q->name, (size_t)q->nameLen);
    }
    if (q->nameLen > f->maxParmNameLen) f->maxParmNameLen = q->nameLen;
    if (q->info && q->info->labelLen > f->maxParmLabelLen) f->maxParmLabelLen = q->info->labelLen;
    ++j;
  }
  if (!defaulted.empty() && printFlag && !run->ps->print.noPrint)
    note(run, msg235::kParametersDefaultStart,
         {MsgArg::N(defaulted.data(), (int32_t)defaulted.size()), MsgArg::D(0.0001)});
  return true;
}

// Each equation's parameter degrees of freedom (a shared parameter counts
// by its share) and the largest of them over the equations.
void equationDf(RunContext* run, FitProblem* p, bool shared, int32_t* maxSingle, double* maxDf) {
  FitState* f = run->fit;
  for (int32_t e = 0; e < p->eqSyms.count; ++e) {
    EqRecord& r = p->eqs[e];
    if (r.nDerivs > f->maxDerivs) f->maxDerivs = r.nDerivs;
    int32_t single = r.nDerivs;
    r.parmDf = r.nDerivs;
    if (shared) {
      r.parmDf = 0;
      single = 0;
      for (int32_t k = 0; k < r.nDerivs; ++k) {
        const int32_t u = p->parmRecs[r.derivs[k].parmIndex].useCount;
        if (u > 0) r.parmDf += 1.0 / u;
        if (u == 1) ++single;
      }
    }
    if (single > *maxSingle) *maxSingle = single;
    if (r.parmDf > *maxDf) *maxDf = r.parmDf;
  }
}

}  // namespace

void zeltset_eqrecords(RunContext* run, FitProblem* p, const SparsePattern* pat, int mainFlag, int printFlag,
                       int32_t* maxSingle, double* maxDf) {
  // Under a general likelihood the row after the equations is the
  // likelihood variable's: its parameters are estimated too, though no
  // equation uses them.
  const bool likeRow = mainFlag && run->fit->likeSym && pat->rows.count == p->eqSyms.count + 1;
  if (!allocateRecords(run, p, pat, likeRow)) return;
  fillDerivatives(run, p, pat, likeRow);
  equationRecords(run, p, mainFlag, printFlag);
  if (run->ps->stop) return;
  bool shared = false;
  if (!parameterRecords(run, p, likeRow, printFlag, &shared)) return;
  p->nParmsUsed = p->parms.count;
  equationDf(run, p, shared, maxSingle, maxDf);
}

void zeltset_varproblem(RunContext* run, const SparsePattern* pat) {
  FitState* f = run->fit;
  ProgramHandle* prog = run->program;
  FitProblem& M = f->prob[kProbMain];
  FitProblem& V = f->prob[kProbVar];
  const SymbolList& cols = f->prob[kProbGmm].parms;  // the pattern's columns
  const int32_t m = M.eqSyms.count, nv = f->varEqs.count;
  auto inMain = [&](const SymbolRecord* s) {
    return std::find(M.parms.items, M.parms.items + M.parms.count, s) != M.parms.items + M.parms.count;
  };
  // The variance parameters, in the order of the pattern's columns.
  std::vector<SymbolRecord*> vp;
  bool shared = false;
  for (int32_t t = 0; t < pat->cells.count; ++t) {
    const int32_t row = pat->rowIndex[t], j = pat->colIndex[t];
    if (row < m || row >= m + nv || j < 0 || j >= cols.count) continue;
    SymbolRecord* q = cols.items[j];
    if (inMain(q)) shared = true;
    else if (std::find(vp.begin(), vp.end(), q) == vp.end()) vp.push_back(q);
  }
  std::sort(vp.begin(), vp.end(), [&](const SymbolRecord* a, const SymbolRecord* b) {
    return std::find(cols.items, cols.items + cols.count, a) < std::find(cols.items, cols.items + cols.count, b);
  });
  if (shared) {
    warning(run, msg235::kVarianceEquationsShareParametersEquations);
    f->varAlternate = 0;
    return;
  }
  // Without parameters the variance equations are not estimated.
  if (vp.empty()) {
    f->varAlternate = 0;
    return;
  }
  const int32_t n = (int32_t)vp.size();
  qzSymListFree(&V.parms);  // the copy of the main problem's list the pattern was asked with
  if (!listInit(run, &V.parms, n) || !listInit(run, &V.eqSyms, nv) || !listInit(run, &V.nameSyms, nv)) return;
  for (SymbolRecord* q : vp) qzSymListAdd(&V.parms, q, prog);
  V.parmRecs = take<ParmRecord>(run, n);
  V.parmNames = take<const char*>(run, n + 1);
  V.eqs = take<EqRecord>(run, nv);
  V.eqNames = take<const char*>(run, nv);
  if (run->ps->stop) return;
  for (int32_t j = 0; j < n; ++j) {
    SymbolRecord* q = vp[(size_t)j];
    ParmRecord& pr = V.parmRecs[j];
    symFlagD(q) |= kSymDEstimated;
    pr.value = q->value;
    if (!q->info) q->info = qzSymInfoAlloc(prog);
    if (!q->result) q->result = qzSymValueAlloc(prog);
    pr.valueRec = q->result;
    const double start = q->value ? *q->value : 0.0;
    pr.start = isMissing(start) ? 0.0001 : start;
    V.parmNames[j] = q->name;
    if (q->nameLen > f->maxParmNameLen) f->maxParmNameLen = q->nameLen;
  }
  V.parmNames[n] = f->lastLabel;
  V.nParmsUsed = n;
  for (int32_t i = 0; i < nv; ++i) {
    SymbolRecord* h = f->varEqs.items[i];
    const int32_t e = h->index;
    EqRecord& r = V.eqs[i];
    qzSymListAdd(&V.eqSyms, h, prog);
    qzSymListAdd(&V.nameSyms, e >= 0 && e < m ? M.nameSyms.items[e] : h, prog);
    V.eqNames[i] = h->name;
    r.srcIndex = e;
    r.residValue = e >= 0 && e < m ? M.eqs[e].residValue : nullptr;
    r.actualValue = h->value;
    int32_t c = 0;
    for (int32_t t = 0; t < pat->cells.count; ++t) c += pat->rowIndex[t] == m + i;
    r.derivs = take<DerivEntry>(run, c);
    if (run->ps->stop) return;
    for (int32_t t = 0; t < pat->cells.count; ++t) {
      if (pat->rowIndex[t] != m + i) continue;
      const int32_t j = pat->colIndex[t];
      if (j < 0 || j >= cols.count) continue;
      const int32_t at = (int32_t)(std::find(vp.begin(), vp.end(), cols.items[j]) - vp.begin());
      if (at >= n) continue;
      SymbolRecord* d = pat->cells.items[t];
      r.derivs[r.nDerivs++] = DerivEntry{vp[(size_t)at], d, d->value, at, 0};
      ++V.parmRecs[at].useCount;
    }
    r.parmDf = r.nDerivs;
    if (e >= 0 && e < m) M.eqs[e].varValue = h->value;
  }
}

namespace {

void checkMissing(RunContext* run, int cls, int labelMsg, const SymbolList& list, bool parms) {
  auto counts = [&](SymbolRecord* s) {
    return isMissing(s->value ? *s->value : 0.0) && !(parms && (symFlagD(s) & kSymDEstimated));
  };
  bool gate = false;
  for (int32_t i = 0; i < list.count && !gate; ++i) gate = counts(list.items[i]);
  if (!gate) return;
  char label[64] = {};
  qzMsgFormat(kDomain, labelMsg, {}, label, sizeof label);
  FitProblem& M = run->fit->prob[kProbMain];
  ProgramDeps* d = run->program->deps;
  int32_t k = 0;
  for (int32_t e = 0; e < M.eqSyms.count; ++e) {
    SymbolRecord* s = M.eqSyms.items[e];
    for (int l = 0; l < 2; ++l)
      for (SymbolRecord* q = qzDepListHas(d, s, l) ? qzDepListNext(d, s, nullptr, l) : nullptr; q;
           q = qzDepListNext(d, s, q, l)) {
        if (q->cls != cls || !counts(q) || (symFlagA(q) & kSymAAssigned)) continue;
        if (k++ < 10)
          qzMsgPut(kDomain, msg235::kUsedEquationMissingValue, {MsgArg::S(label), nameArg(q), nameArg(M.nameSyms.items[e])},
                   MsgSeverity::Error);
        run->ps->stop = 1;
      }
  }
  if (k > 10) qzMsgPut(kDomain, msg235::kMoreSymbolsMissingValuesNot, {MsgArg::I(k - 10), MsgArg::S(label)}, MsgSeverity::Error);
  if (parms && k >= 1) qzMsgPut(kDomain, msg235::kParametersNotEstimatedMissingValues, {MsgArg::I(k)}, MsgSeverity::Error);
}

}  // namespace

void zeltset_chkparms(RunContext* run, int cls, int labelMsg) {
  checkMissing(run, cls, labelMsg, run->ps->modelLists[kModelParms], true);
}

void zeltset_chkclass30(RunContext* run, int cls, int labelMsg) {
  checkMissing(run, cls, labelMsg, run->ps->modelLists[kModelClass30], false);
}
