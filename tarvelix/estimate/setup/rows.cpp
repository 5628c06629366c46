// Rows of the augmented cross-products matrix of a problem and the sizes of
// the estimation work areas. Every byte count is computed in 64 bits and
// checked against the largest size a signed 32-bit count can hold before
// anything is allocated.
#include <algorithm>
#include <cstring>

#include "host/kernel.h"
#include "tarvelix/estimate/method_table.h"
#include "tarvelix/estimate/setup/steps.h"
#include "tarvelix/frame/options.h"
#include "msg_codes.h"

using namespace zeltset;

namespace {

int64_t tri(int64_t n) { return n * (n + 1) / 2; }
int64_t max2(int64_t a, int64_t b) { return a > b ? a : b; }

bool rowsShared(const RunContext* run) {
  const double h = run->opts->hccme;
  return !run->ps->print.missingPairwise && !(h != 0 || isMissing(h)) && run->ps->instrumentChain == nullptr;
}

void refuse(RunContext* run) {
  if (!run->ps->stop) qzMsgPut(kDomain, msg235::kOutOfMemoryProcedureNotAllocateStorage);
  run->ps->stop = 1;
  run->ps->print.memoryUse = 1;
}

// An allocation of a checked size; nothing is asked of the pool beyond it.
void* area(RunContext* run, int64_t bytes, int counter) {
  if (zeltset_checksize(run, bytes)) return nullptr;
  void* p = alloc(run, bytes);
  if (p && counter >= 744 && counter <= 749) run->ps->subsysBytes[counter - 744] += (uint32_t)bytes;
  return p;
}

}  // namespace

int zeltset_checksize(RunContext* run, int64_t bytes) {
  if (bytes >= 1 && bytes <= kMaxAreaBytes) return 0;
  // A size below one byte would leave a null area behind without a word.
  refuse(run);
  return 1;
}

void zeltset_rows(RunContext* run, FitProblem* p, int32_t* newRows) {
  FitState* f = run->fit;
  ProgramHandle* prog = run->program;
  const int32_t m = p->eqSyms.count, nE = p->nEntries, nInst = f->nInst;
  const bool shared = rowsShared(run);
  p->npar = p->parms.count;
  p->nparPlus = p->npar + 1;
  p->constRowIx = nInst;
  const int64_t cap = (int64_t)nInst + nE + m + 1;
  const int32_t nG = f->prob[kProbGmm].parms.count > p->npar ? f->prob[kProbGmm].parms.count : p->npar;
  if (nE > 0) {
    p->entryEq = static_cast<int32_t*>(area(run, 4LL * nE, 745));
    p->entryRow = static_cast<int32_t*>(area(run, 4LL * nE, 745));
    p->entryParm = static_cast<int32_t*>(area(run, 4LL * nE, 745));
    p->entryValue = static_cast<double**>(area(run, 8LL * nE, 745));
  }
  if (!shared || f->varEqs.count > 0) p->eqFirstRow = static_cast<int32_t*>(area(run, 4LL * (m > 0 ? m : 1), 744));
  p->parmNames = static_cast<const char**>(area(run, 8LL * (p->npar + 1), 749));
  p->parmMap = static_cast<int32_t*>(area(run, 4LL * (nG > 0 ? nG : 1), 749));
  p->rowValues = static_cast<double**>(area(run, 8 * cap, 749));
  p->rowLabels = static_cast<const char**>(area(run, 8 * cap, 749));
  if (run->ps->stop) return;
  p->rowCount = 0;
  for (int32_t i = 0; i < nInst; ++i) {
    SymbolRecord* s = f->instList.items[i];
    p->rowValues[p->rowCount] = s->value;
    p->rowLabels[p->rowCount++] = s->name;
  }
  if (shared) {
    SymbolRecord* one = qzSymConstant(1.0, "1", 1, prog);
    if (!one) {
      run->ps->stop = 1;
      return;
    }
    p->rowValues[p->rowCount] = one->value;
    p->rowLabels[p->rowCount++] = "1";
  }
  int32_t k = 0;
  for (int32_t e = 0; e < m; ++e) {
    EqRecord& r = p->eqs[e];
    r.firstDeriv = k;
    if (p->eqFirstRow) p->eqFirstRow[e] = p->rowCount;
    for (int32_t t = 0; t < r.nDerivs; ++t, ++k) {
      DerivEntry& d = r.derivs[t];
      p->entryEq[k] = e;
      int32_t j = d.parmIndex < p->npar - 1 ? d.parmIndex : p->npar - 1;
      while (j >= 0 && p->parms.items[j] != d.parmSym) --j;
      d.parmIndex = p->entryParm[k] = j;
      int32_t row;
      if (shared && d.derivSym->kind == 'l') {
        row = p->constRowIx;
        r.constRow = row + 1;
        p->entryValue[k] = d.derivValue;
      } else if (shared && (symFlagD(d.derivSym) & kSymDRowAssigned)) {
        row = p->constRowIx;
        while (row < p->rowCount && p->rowValues[row] != d.derivValue) ++row;
      } else {
        row = p->rowCount;
        p->rowValues[row] = d.derivValue;
        p->rowLabels[row] = d.derivSym->name;
        ++p->rowCount;
        ++*newRows;
        symFlagD(d.derivSym) |= kSymDRowAssigned;
        if (d.derivSym->kind == 'l') r.constRow = p->rowCount;
      }
      p->entryRow[k] = d.row = row;
    }
  }
  p->residBase = p->rowCount;
  for (int32_t e = 0; e < m; ++e) {
    SymbolRecord* s = p->eqSyms.items[e];
    p->eqs[e].residRow = p->rowCount;
    p->rowValues[p->rowCount] = s->value;
    p->rowLabels[p->rowCount++] = s->name;
  }
  for (int32_t i = 0; i < nG; ++i) p->parmMap[i] = p->npar;
  for (int32_t j = 0; j < p->npar; ++j) {
    const int32_t ix = p->parms.items[j]->index;
    if (ix >= 0 && ix < nG) p->parmMap[ix] = j;
    p->parmNames[j] = p->parms.items[j]->name;
  }
  qzMsgFormat(kDomain, msg235::kCrossProductsResidualLabel, {}, f->lastLabel, sizeof f->lastLabel);
  p->parmNames[p->npar] = f->lastLabel;
}

void zeltset_workspace(RunContext* run, int32_t eqCapacity) {
  FitState* f = run->fit;
  const FitProblem& P0 = f->prob[kProbMain];
  const FitProblem& P1 = f->prob[kProbGmm];
  const FitProblem& P2 = f->prob[kProbLike];
  const FitProblem& P3 = f->prob[kProbVar];
  const int64_t k = eqCapacity;
  // The order of the cross-products matrix.
  int64_t d1 = max2(max2(P0.rowCount, P0.npar + 1), max2(P3.rowCount, P3.npar + 1));
  d1 = max2(d1, max2(P1.rowCount, P2.rowCount));
  if (d1 > kMaxCrossOrder) refuse(run);
  f->crossMatBytes = 8 * tri(d1);
  // The Gauss-Newton cross-products are formed over the parameters and
  // the objective row alone: no room per equality restriction, which would
  // make their number count twice over in memory and in every evaluation.
  f->jwjBytes = 8 * tri(max2(max2(P0.npar + 1, P3.npar + 1), max2(P1.npar + 1, P2.npar + 1)));
  f->sysWeightBytes = 8 * tri(max2(P0.eqSyms.count, P1.eqSyms.count));
  if (run->ps->stop) return;
  // The row buffer.
  int64_t d3 = max2(max2(P0.rowCount, P0.npar + 1), max2(P3.rowCount, P2.rowCount + 1));
  d3 = max2(d3, max2(P1.rowCount, P3.npar + 1));
  const StmtOptions* o = run->opts;
  const DataSetHolder* h = run->ds ? run->ds->holders : nullptr;
  const bool gmmMode = estmethod_familyrequested(*o, &kGmm) || (h && (h[kHoldVData].table || h[kHoldOutV].table));
  if (gmmMode) d3 = max2(d3, (int64_t)P1.eqSyms.count * f->nInst + 1 + P1.npar);
  f->rowBufferBytes = 8 * d3;
  const bool weighted = f->weightValue || (o->weightVar && (symFlagA(o->weightVar) & kSymAAssigned));
  if (o->dwProb && weighted) f->rowBufferBytes += 8;
  // The dense matrices the estimation holds together, known before any of
  // them is made: the cross products with their marks, the row buffer, the
  // weighted products and their copy, the system weights, and the
  // parameters' inverse and covariance the method forms from them. A
  // request the process cannot hold is refused now, not part-way.
  const int64_t parmOrder = max2(max2(P0.npar, P1.npar), max2(P2.npar, P3.npar));
  const double dense = (double)f->crossMatBytes * 1.125 + (double)f->rowBufferBytes + 2.0 * (double)f->jwjBytes +
                       (double)f->sysWeightBytes + 2.0 * 8.0 * (double)tri(parmOrder);
  if (const uint64_t avail = qzMemoryAvailable(); avail > 0 && dense > (double)avail) {
    qzMsgPut(kDomain, msg235::kFitDenseMatricesExceedMemory,
             {MsgArg::I(max2(P0.eqSyms.count, P1.eqSyms.count)), MsgArg::I(parmOrder), MsgArg::D(dense),
              MsgArg::D((double)avail)},
             MsgSeverity::Error);
    run->ps->stop = 1;
    return;
  }
  // The cross-products matrix and its instrument marks.
  f->crossMat = static_cast<double*>(area(run, f->crossMatBytes, 744));
  f->instFlags = static_cast<uint8_t*>(area(run, f->crossMatBytes / 8, 744));
  f->rowBuffer = area(run, f->rowBufferBytes, 749);
  // The weighted products of the parameters.
  f->jwj = static_cast<double*>(area(run, f->jwjBytes, 745));
  f->jwjCopy = static_cast<double*>(area(run, f->jwjBytes, 745));
  // The doubled buffer of the restricted and robust work.
  const bool hccme = o->hccme != 0 || isMissing(o->hccme);
  if (o->fsrsq || estmethod_familyrequested(*o, &kFiml) || hccme || run->ps->instrumentChain) {
    // At most one restriction per parameter is in force at a time.
    const int64_t held = std::min<int64_t>(k, max2(max2(P0.npar, P1.npar), max2(P2.npar, P3.npar)));
    const int64_t buf = 2 * max2(f->crossMatBytes, 8 * tri(d1 + held));
    if (zeltset_checksize(run, buf)) return;
  }
  // The GMM matrix.
  if (gmmMode) {
    const int64_t g = (int64_t)P1.eqSyms.count * f->nInst + 1 + P1.npar;
    if (g >= kGmmOrderLimit) {
      f->gmmBytes = 2147483619;
      refuse(run);
      return;
    }
    f->gmmBytes = 8 * tri(g);
    if (zeltset_checksize(run, f->gmmBytes)) return;
  }
}
