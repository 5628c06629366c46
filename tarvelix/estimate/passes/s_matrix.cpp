// The inverse of S by sweep with singular rows zeroed and noted.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <string>

#include "host/missing.h"
#include "host/msg.h"
#include "host/output.h"
#include "host/print.h"
#include "tarvelix/estimate/passes/passes.h"
#include "tarvelix/obsloop/notes.h"
#include "tarvelix/frame/objsend.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/linalg/packed.h"
#include "tarvelix/optim/sweep.h"
#include "tarvelix/frame/numcheck.h"
#include "tarvelix/frame/machine.h"
#include "msg_codes.h"

namespace {

// A variance on the diagonal that can be inverted. The tolerance of a
// pivot is relative to the scale of the matrix, as the sweep's is; a
// diagonal entry is a matrix of order one, its own scale, so only a
// variance that is not positive, or so small that its inverse would
// overflow the squares formed with it, is singular. An absolute floor
// would take every weight from data in small units.
bool usableVariance(double d) { return std::isfinite(d) && d >= kSqrtMinNormal; }


// A variance of the weight across equations that is zero against its own
// equation's data: at most tol^2 times the mean square of the equation's
// actual values (tol the smaller of 1e-14 and SINGULAR=), the residuals
// at the rounding level of the data, an exact fit. The test is relative,
// so data in small units keep their weights however small their
// variances are; an equation without actual values, or whose sums were
// not gathered, has only the floor of usableVariance.
bool zeroAgainstData(const RunContext* run, int32_t e, double v) {
  const FitProblem* p = run->fit->current;
  if (!p || e >= p->eqSyms.count) return false;
  const EqRecord& q = p->eqs[e];
  if (!q.hasActual || !(q.sumW > 0) || !(q.sumActual2 > 0) || !std::isfinite(q.sumActual2)) return false;
  const double s = run->ps->print.singular;
  const double tol = std::min(1e-14, s > 0 ? s : 1e-14);
  return v <= tol * tol * (q.sumActual2 / q.sumW);
}

// The singular rows as a note, in the log and the output, with the
// equations' names.
void noteSingular(RunContext* run, int msg, int32_t count) {
  const FitProblem* p = run->fit->current;
  const char* state = run->fit->colState;
  std::string names;
  for (int32_t i = 0; i < p->eqSyms.count; ++i)
    if (state[i] == '0') {
      if (!names.empty()) names += ' ';
      names += p->eqSyms.items[i]->name;
    }
  ++run->ps->fitNotes;
  passnote_both(run, msg, {MsgArg::I(count), MsgArg::S(names.c_str())});
}

}  // namespace

void zeltobs_invsweep(RunContext* run, double* A, int32_t order, int32_t flags) {
  FitState* f = run->fit;
  ProcState* ps = run->ps;
  const int32_t neq = order;
  const bool diagonalOnly = (flags & kInvDiagonal) != 0;
  // The determinant is formed when it is printed or asked for.
  const bool wantDet = f->wantSDet || (run->opts && run->opts->covs && ps->print.printDetails && !diagonalOnly);
  f->sDet = wantDet ? 1.0 : kMissing;
  f->sSingular = 0;
  // One equation.
  if (neq == 1) {
    if (wantDet) f->sDet = A[0];
    if (usableVariance(A[0])) {
      A[0] = 1.0 / A[0];
    } else {
      f->sSingular = 1;
      A[0] = 0;
      if (f->noteSingular && f->colState) {
        f->colState[0] = '0';
        noteSingular(run, msg235::kRowsResidualCovarianceMatrixSingular, 1);
      }
    }
    return;
  }
  double largest = 0;
  int32_t count = 0;
  if (!diagonalOnly) {
    // An equation that its data fit exactly has no weight across the
    // equations: its row and column leave the sweep, said as a singular
    // row of the diagonal. A weight of the inverse of its rounding would
    // swamp every other equation.
    std::string exact(neq, '1');
    int32_t exactCount = 0;
    for (int32_t i = 0; i < neq; ++i) {
      const double d = A[packed_index(i, i)];
      if (!std::isfinite(d) || !zeroAgainstData(run, i, d)) continue;
      exact[(size_t)i] = '0';
      ++exactCount;
      for (int32_t j = 0; j < neq; ++j) A[packed_index(i, j)] = 0;
    }
    SweepWork* sw = f->sweep;
    std::memset(sw->row_state, '0', (size_t)neq);
    sw->want_det = wantDet ? 1 : 0;
    sweep_ginv(A, nullptr, neq, neq, sw);
    sw->want_det = 0;
    if (wantDet) f->sDet = sw->determinant;
    std::memcpy(f->colState, sw->row_state, (size_t)neq);
    for (int32_t i = 0; i < neq; ++i) {
      if (exact[(size_t)i] == '0') f->colState[i] = '0';
      if (f->colState[i] != '0') continue;
      f->sSingular = 1;
      for (int32_t j = 0; j < neq; ++j) A[packed_index(i, j)] = 0;
      if (exact[(size_t)i] == '1') ++count;
    }
    for (int32_t i = 0; i < neq; ++i) largest = std::max(largest, A[packed_index(i, i)]);
    if (f->noteSingular && (exactCount > 0 || count > 0)) {
      // Each kind of row in a note of its own, naming its equations.
      const std::string state(f->colState, (size_t)neq);
      if (exactCount > 0) {
        for (int32_t i = 0; i < neq; ++i) f->colState[i] = exact[(size_t)i];
        noteSingular(run, msg235::kRowsDiagonalResidualCovarianceMatrix, exactCount);
      }
      if (count > 0) {
        for (int32_t i = 0; i < neq; ++i) f->colState[i] = exact[(size_t)i] == '0' ? '1' : state[(size_t)i];
        noteSingular(run, msg235::kRowsResidualCovarianceMatrixSingular, count);
      }
      std::memcpy(f->colState, state.data(), (size_t)neq);
    }
  } else {
    std::memset(f->colState, '1', (size_t)neq);
    for (int32_t i = 0; i < neq; ++i) {
      const double d = A[packed_index(i, i)];
      if (wantDet && !notfinite(f->sDet)) f->sDet = d < kSqrtMaxDoubleOver100 ? f->sDet * d : kMissing;
      double inv = 0;
      if (usableVariance(d)) {
        inv = 1.0 / d;
      } else {
        ++count;
        f->colState[i] = '0';
        f->sSingular = 1;
      }
      f->eqWork[i] = inv;
      largest = std::max(largest, inv);
    }
    std::memset(A, 0, sizeof(double) * (size_t)neq * (size_t)(neq + 1) / 2);
    for (int32_t i = 0; i < neq; ++i) A[packed_index(i, i)] = f->eqWork[i];
    if (f->sSingular && f->noteSingular) noteSingular(run, msg235::kRowsDiagonalResidualCovarianceMatrix, count);
  }
  if (largest > kSqrtMaxDouble) {
    qzMsgPut(kPassDomain, msg235::kInverseResidualCovarianceMatrixToo, {}, MsgSeverity::Error);
    ps->stop = 1;
  }
}
