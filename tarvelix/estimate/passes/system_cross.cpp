// System cross-products: the instrument block of the augmented
// cross-products swept for the instrumental methods (one list for all
// equations, or each equation's own list weighted across equations).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "host/msg.h"
#include "host/output.h"
#include "tarvelix/estimate/passes/passes.h"
#include "tarvelix/obsloop/notes.h"
#include "tarvelix/frame/objsend.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/linalg/packed.h"
#include "tarvelix/optim/sweep.h"
#include "msg_codes.h"

namespace {

// Sweeps the instrument block of the packed cross-products and leaves the swept derivative and
// residual rows in crossMat. With one common instrument list modsscp_invcross sweeps crossMat in
// place; with lists by equation modsscp_syscross builds a larger weighted system in sysMat, sweeps
// that and copies the results back. The functions share the matrices, flags and sweep work held in
// FitState. modsscp_setweight has to store a new weight before the sweep that is to use it.
inline double& at(double* A, int64_t i, int64_t j) { return A[packed_index(i, j)]; }

bool tablesWanted(RunContext* run) {
  const StmtOptions* o = run->opts;
  return o && (o->itAll || o->xpx) && !run->fit->sscpTablesOff && !run->ps->print.noPrint;
}

// One labelled matrix under "kym.model.SSCP".
void matrixTable(RunContext* run, const char* name, int titleMsg) {
  FitState* f = run->fit;
  const FitProblem* p = f->current;
  if (!run->ps->outputManager) return;
  std::vector<HostString*> work((size_t)p->rowCount + 1, nullptr);
  std::vector<const char*> labels((size_t)p->rowCount, "");
  for (int32_t i = 0; i < p->rowCount; ++i)
    if (p->rowLabels && p->rowLabels[i]) labels[(size_t)i] = p->rowLabels[i];
  char iter[16];
  std::snprintf(iter, sizeof iter, "%d", f->head.iteration);
  wyrmatrix(run->ps->outputManager, qzStringFromC("kym.model.SSCP"), work.data(), f->crossMat, p->rowCount,
            labels.data(), run->ps->matWidth > 0 ? run->ps->matWidth : 12, 0, qzStringFromC(""),
            qzStringFromMsgFmt(kPassDomain, titleMsg, {MsgArg::S(iter)}), qzStringFromC(name));
}

bool ownLists(RunContext* run) { return run->ps->instrumentChain != nullptr; }

// A label starting with '@' is reported only under itAll; other labels are reported whenever
// printing is on.
void reportInstrument(RunContext* run, const char* label) {
  if (run->ps->print.noPrint || !label) return;
  if (label[0] == '@' && !(run->opts && run->opts->itAll)) return;
  passnote_both(run, msg235::kInstrumentLinearlyDependentOtherInstruments, {MsgArg::S(label)});
}

}  // namespace

// The copy takes sysWeightBytes bytes, so weight must hold at least that many. With one common
// list nothing is stored, since that sweep uses no weight.
void modsscp_setweight(RunContext* run, const double* weight) {
  FitState* f = run->fit;
  if (ownLists(run) && f->sysWeight && weight) std::memcpy(f->sysWeight, weight, (size_t)f->sysWeightBytes);
}

// Acts only when methodKind is 1. While crossMatDone stays set, a further call repeats just the
// work that depends on the weight, and prints no tables.
void modsscp_invcross(RunContext* run) {
  FitState* f = run->fit;
  if (f->methodKind != 1) return;
  const FitProblem* p = f->current;
  if (f->crossMatDone) {
    if (ownLists(run)) {
      // modsscp_syscross has overwritten rows of crossMat, so the saved cross-products go back
      // first; otherwise the new sweep would start from values already swept.
      std::memcpy(f->crossMat, f->crossMatSaved, (size_t)f->crossMatBytes);
      modsscp_syscross(run);
    }
    return;
  }
  f->crossMatDone = 1;
  if (tablesWanted(run)) matrixTable(run, "Crossproducts", 285);
  if (!ownLists(run)) {
    const int32_t k = f->nInst, n = p->rowCount;
    SweepWork* sw = f->sweep;
    // The k instrument rows start as '0' and the rest as '1'. A '0' still standing after the sweep
    // marks a singular instrument.
    std::memset(sw->row_state, '0', (size_t)k);
    std::memset(sw->row_state + k, '1', (size_t)(n - k));
    sw->options[1] = 'z';
    sweep_ginv(f->crossMat, nullptr, k, n, sw);
    std::memcpy(f->instFlags, sw->row_state, (size_t)k);
    sw->options[1] = ' ';
    if (f->reportSingular) {
      f->reportSingular = 0;
      for (int32_t i = 0; i < k; ++i)
        if (sw->row_state[i] == '0') reportInstrument(run, p->rowLabels[i]);
    }
  } else {
    modsscp_syscross(run);
  }
  if (tablesWanted(run)) matrixTable(run, "InvCross", 287);
}

// Needs crossMat to hold unswept cross-products and sysWeight to be set. An instrument used by two
// equations gets a row in sysMat for each of them.
void modsscp_syscross(RunContext* run) {
  FitState* f = run->fit;
  const FitProblem* p = f->current;
  const int32_t m = p->eqSyms.count;
  double* X = f->crossMat;
  double* S = f->sysMat;
  const double* W = f->sysWeight;
  // off[i] is the first sysMat row of equation i's instruments: with 3 and 2 instruments off is 0,
  // 3, 5, and nZ is 5.
  std::vector<int32_t> off((size_t)m + 1, 0);
  int32_t nD = 0;
  for (int32_t i = 0; i < m; ++i) {
    off[(size_t)i + 1] = off[(size_t)i] + p->eqs[i].nInst;
    nD += p->eqs[i].nDerivs;
  }
  const int32_t nZ = off[(size_t)m], N = nZ + nD + m;
  // The cross-products are kept, and the system matrix starts empty.
  std::memcpy(f->crossMatSaved, X, (size_t)f->crossMatBytes);
  // Cells not filled below must be zero, among them the whole derivative and residual block, so
  // what the sweep leaves there comes from the instruments alone.
  std::memset(S, 0, sizeof(double) * (size_t)N * (size_t)(N + 1) / 2);
  // Instrument block weighted across equations.
  for (int32_t i = 0; i < m; ++i) {
    const EqRecord& ei = p->eqs[i];
    for (int32_t a = 0; a < ei.nInst; ++a)
      for (int32_t j = i; j < m; ++j) {
        // Under singleEq the weight between different equations counts as zero, which keeps the
        // instrument block diagonal by equation.
        const double w = (f->singleEq && j != i) ? 0 : W[packed_index(i, j)];
        const EqRecord& ej = p->eqs[j];
        for (int32_t b = 0; b < ej.nInst; ++b)
          at(S, off[(size_t)i] + a, off[(size_t)j] + b) = w * at(X, ei.instRows[a], ej.instRows[b]);
      }
  }
  // Derivative rows and residual rows against their own instruments.
  int32_t r = nZ;
  for (int32_t i = 0; i < m; ++i) {
    const EqRecord& ei = p->eqs[i];
    for (int32_t t = 0; t < ei.nDerivs; ++t, ++r)
      for (int32_t b = 0; b < ei.nInst; ++b) at(S, r, off[(size_t)i] + b) = at(X, ei.derivs[t].row, ei.instRows[b]);
  }
  for (int32_t i = 0; i < m; ++i) {
    const EqRecord& ei = p->eqs[i];
    for (int32_t b = 0; b < ei.nInst; ++b) at(S, nZ + nD + i, off[(size_t)i] + b) = at(X, ei.residRow, ei.instRows[b]);
  }
  // Sweep the instrument pivots.
  SweepWork* sw = f->sweep;
  // The order matters: all N rows are set to '1' first, then the nZ pivots to '0'.
  std::memset(sw->row_state, '1', (size_t)N);
  std::memset(sw->row_state, '0', (size_t)nZ);
  sw->options[1] = 'z';
  sweep_ginv(S, nullptr, nZ, N, sw);
  std::memcpy(f->gmmFlags, sw->row_state, (size_t)nZ);
  // Back into X.
  r = nZ;
  for (int32_t i = 0; i < m; ++i) {
    const EqRecord& ei = p->eqs[i];
    for (int32_t t = 0; t < ei.nDerivs; ++t, ++r)
      for (int32_t b = 0; b < ei.nInst; ++b) at(X, ei.derivs[t].row, ei.instRows[b]) = at(S, r, off[(size_t)i] + b);
  }
  for (int32_t i = 0; i < m; ++i) {
    const EqRecord& ei = p->eqs[i];
    for (int32_t b = 0; b < ei.nInst; ++b) at(X, ei.residRow, ei.instRows[b]) = at(S, nZ + nD + i, off[(size_t)i] + b);
  }
  // The projected block of the derivative and residual rows.
  const int32_t k = f->nInst;
  const int32_t q = m + p->residBase - k;
  // Rows are matched by position: with k = 4 and nZ = 6, cell (6, 6) of sysMat goes to (4, 4) of
  // crossMat. This relies on crossMat holding the derivative rows by equation, then the residual
  // rows, right after its instruments.
  for (int32_t t = 0; t < q && t < nD + m; ++t)
    for (int32_t c = 0; c <= t; ++c) at(X, k + t, k + c) = at(S, nZ + t, nZ + c);
  // Instruments the sweep found singular are named once.
  if (f->reportSingular) {
    f->reportSingular = 0;
    for (int32_t i = 0; i < m; ++i)
      for (int32_t a = 0; a < p->eqs[i].nInst; ++a)
        if (sw->row_state[off[(size_t)i] + a] == '0')
          reportInstrument(run, p->eqs[i].instList && a < p->eqs[i].instList->count ? p->eqs[i].instList->items[a]->name
                                                                                       : p->rowLabels[p->eqs[i].instRows[a]]);
  }
  // The sweep work is shared with other callers, so the option is put back.
  sw->options[1] = ' ';
}
