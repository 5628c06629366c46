// The accumulation callback of the estimation passes: the check and weight
// of an observation, its row, and the sums that the pass letter selects;
// the residual covariance S formed from those sums.
#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

#include "host/missing.h"
#include "host/msg.h"
#include "tarvelix/estimate/report/goodness_of_fit.h"
#include "tarvelix/estimate/passes/passes.h"
#include "tarvelix/obsloop/notes.h"
#include "tarvelix/frame/numcheck.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/linalg/packed.h"
#include "tarvelix/optim/optstate.h"
#include "tarvelix/frame/machine.h"
#include "msg_codes.h"

namespace {

constexpr double kDivisorFloor = 1.053671212772351e-08;  // sqrt(2^-53)


// Capping each weight at a square root lets zeltobs_weight multiply two accepted weights without
// overflow.
bool badWeight(double v) { return notfinite(v) || v <= 0 || v > kSqrtMaxDouble; }

// First and one-past-last derivative row of equation e.
void derivRows(const FitProblem* p, int32_t e, int32_t* first, int32_t* end) {
  // Without a table of first rows the range is empty, so the caller's loops over it do nothing.
  // With first rows {5, 8} and residBase 11, equation 0 owns rows 5 to 7 and equation 1 rows 8 to
  // 10.
  if (!p->eqFirstRow) {
    *first = *end = 0;
    return;
  }
  *first = p->eqFirstRow[e];
  *end = e + 1 < p->eqSyms.count ? p->eqFirstRow[e + 1] : p->residBase;
}

void tooLarge(RunContext* run, int32_t col, double v) {
  if (!run->opts || !run->opts->itPrint) return;
  const FitProblem* p = run->fit->current;
  passnote_out(run, msg235::kObservationIterationValueTooLarge, {MsgArg::I(run->ds->pass.obsCounter), MsgArg::I(run->fit->head.iteration),
                         MsgArg::S(p->rowLabels && p->rowLabels[col] ? p->rowLabels[col] : ""), MsgArg::D(v)});
}

// Adds w x_i x_j for the rows i from `from` to n-1 (nonzero values only)
// against the instrument columns j < k.
void instrumentColumns(double* A, const double* x, int32_t from, int32_t n, int32_t k, double w) {
  // Row i of the packed lower triangle stores only columns 0 to i, so a row with fewer than k
  // columns would spill into the next one. With k = 3, from = 3 and n = 5, columns 0 to 2 of rows
  // 3 and 4 are filled.
  for (int32_t i = from; i < n; ++i) {
    const double xi = x[i];
    if (xi == 0) continue;
    double* rowi = A + packed_index(i, 0);
    const double a = w * xi;
    for (int32_t j = 0; j < k; ++j) rowi[j] += a * x[j];
  }
}

void statistics(RunContext* run) {
  FitState* f = run->fit;
  FitProblem* p = f->current;
  ProcState* ps = run->ps;
  const StmtOptions* o = run->opts;
  const double* row = f->obsRow;
  const double w = f->obsWeight;
  const int32_t base = p->residBase;
  const bool pairwise = ps->print.missingPairwise;
  // First-stage cross-products.
  if (o && o->fsrsq && f->methodKind != 3 && f->xpx2) packed_rank1(row, p->rowCount, w, f->xpx2);
  // The residual summary and the Durbin-Watson sums.
  zeltobs_eqstats(run, row + base, w, pairwise ? f->eqFlag : nullptr);
}

}  // namespace

void zeltobs_passclear(RunContext* run, PassLetter l) {
  FitState* f = run->fit;
  FitProblem* cur = f ? f->current : nullptr;
  if (!cur || !f->passAreasReady) return;
  const StmtOptions* o = run->opts;
  const int32_t neq = cur->eqSyms.count;
  std::memset(f->resXpx, 0, sizeof(double) * (size_t)(neq * (neq + 1) / 2));
  const int64_t n = cur->rowCount;
  // The condition matches the cases in which obsaccum adds to crossMat. For other method kinds an
  // objective pass must leave the matrix of the last cross-product pass as it is.
  if ((l == PassLetter::Cross || (l == PassLetter::Objective && f->methodKind == 1)) && f->crossMat)
    std::memset(f->crossMat, 0, sizeof(double) * (size_t)(n * (n + 1) / 2));
  if (l == PassLetter::Statistics && o && o->fsrsq && f->xpx2)
    std::memset(f->xpx2, 0, sizeof(double) * (size_t)(n * (n + 1) / 2));
  f->crossMatDone = 0;
}

// zeltobs_passclear does not touch these sums, so without this call a statistics pass would add to
// those of the pass before.
void zeltobs_statsclear(RunContext* run) {
  const FitProblem* p = run->fit ? run->fit->current : nullptr;
  if (!p) return;
  const int32_t L = run->opts ? run->opts->dw : 0;
  for (int32_t e = 0; e < p->eqSyms.count; ++e) {
    EqRecord& q = p->eqs[e];
    q.nobs = q.dwCount = 0;
    q.sumW = q.sse = q.sseResid = q.sumActual = q.sumActual2 = q.ssePred = q.dwDen = 0;
    if (L > 0 && q.dwLag) std::memset(q.dwLag, 0, sizeof(double) * (size_t)L);
    if (L > 0 && q.dwNum) std::memset(q.dwNum, 0, sizeof(double) * (size_t)L);
  }
  gof_clear(run);
}

void zeltobs_eqstats(RunContext* run, const double* resid, double w, const char* excluded) {
  const FitProblem* p = run->fit->current;
  const int32_t neq = p->eqSyms.count;
  const int32_t L = run->opts ? run->opts->dw : 0;
  const double sw = std::sqrt(w);
  for (int32_t e = 0; e < neq; ++e) {
    // An excluded equation keeps its lags and dwCount too, so its next residual is differenced
    // against the last ones it used.
    if (excluded && excluded[e] == '1') continue;
    EqRecord& q = p->eqs[e];
    const double r = resid[e];
    ++q.nobs;
    q.sse += w * r * r;
    q.sumW += w;
    if (const double* c = q.residSymValue ? q.residSymValue : q.residValue) {
      const double v = *c;
      // A missing value is left out of sseResid alone; nobs, sse and sumW have already counted the
      // observation.
      if (!notfinite(v)) q.sseResid += w * v * v;
    }
    // The actual value is the program's ACTUAL. cell.
    if (q.hasActual && q.actualSymValue && q.predValue) {
      const double a = *q.actualSymValue, pr = *q.predValue;
      if (!notfinite(a) && !notfinite(pr)) {
        q.sumActual += w * a;
        q.sumActual2 += w * a * a;
        // A huge prediction error counts at the bound, so one wild value
        // cannot turn the sum into an infinity.
        double d = pr - a;
        // Dropping the sign is harmless because d is only squared.
        if (std::fabs(d) > kSqrtMaxDoubleOver100) d = kSqrtMaxDoubleOver100;
        q.ssePred += w * d * d;
      }
    }
    // Order j+1 starts at the equation's observation j+2.
    if (L > 0 && q.dwLag && q.dwNum) {
      const int32_t c = ++q.dwCount;
      const double u = r * sw;
      q.dwDen += u * u;
      // Runs downwards so that each lag is used, then takes its newer neighbour before that one is
      // overwritten. With L = 2 and a third residual u3, j = 1 adds (u3 - u1)^2 and stores u2,
      // then j = 0 adds (u3 - u2)^2 and stores u3.
      for (int32_t j = L - 1; j >= 0; --j) {
        if (j + 1 < c) q.dwNum[j] += (u - q.dwLag[j]) * (u - q.dwLag[j]);
        q.dwLag[j] = j >= 1 ? q.dwLag[j - 1] : u;
      }
    }
  }
  // The log-Jacobian sums of GOF.
  gof_observe(run, resid, w, excluded);
}

double zeltobs_weight(const RunContext* run) {
  const double v = run->ps->spec.weight;
  // Zero can stand for "unusable" because an accepted weight is strictly positive.
  if (badWeight(v)) return 0;
  const FitState* f = run->fit;
  if (!f || !f->weightValue) return v;
  const double u = *f->weightValue;
  return badWeight(u) ? 0 : v * u;
}

// Dividing by sqrt(w) bounds the weighted value sqrt(w)|x| by the constant, so a product w x_i x_j
// stays below its square. A weight of 4 halves the bound.
double zeltobs_valuebound(double w) { return kCbrtMaxDoubleOver1e4 / std::sqrt(w); }

int32_t zeltobs_checkobs(RunContext* run) {
  FitState* f = run->fit;
  ProcState* ps = run->ps;
  FitProblem* p = f->current;
  f->obsWeight = 0;
  // The weight.
  const double w = zeltobs_weight(run);
  if (w == 0) return 1;
  f->obsWeight = w;
  const double B = zeltobs_valuebound(w);
  double* row = f->obsRow;
  const int32_t n = p->rowCount;
  if (!ps->print.missingPairwise) {
    for (int32_t i = 0; i < n; ++i) {
      const double x = *p->rowValues[i];
      // Tested before the bound, since a NaN would compare false there and pass. A rejection may
      // leave row half overwritten, so it must not be used after a return of 1.
      if (notfinite(x)) {
        f->obsWeight = 0;
        return 1;
      }
      if (std::fabs(x) >= B) {
        tooLarge(run, i, x);
        f->obsWeight = 0;
        return 1;
      }
      row[i] = x;
    }
    return 0;
  }
  // Pairwise: the instruments decide for the observation, the columns of
  // an equation only for that equation.
  const int32_t k = f->nInst, neq = p->eqSyms.count;
  for (int32_t i = 0; i < k; ++i) {
    const double x = *p->rowValues[i];
    if (notfinite(x) || std::fabs(x) >= B) {
      f->obsWeight = 0;
      return 1;
    }
    row[i] = x;
  }
  for (int32_t i = k; i < p->residBase; ++i) {
    // The constant row and rows no equation owns alone.
    const double x = *p->rowValues[i];
    row[i] = notfinite(x) ? 0 : x;
  }
  bool anyKept = false;
  for (int32_t e = 0; e < neq; ++e) {
    // The weight is added in advance and taken back if the equation drops out, so eqWsum covers
    // the observations kept while eqNobs counts those lost.
    f->eqWsum[e] += w;
    f->eqFlag[e] = '0';
    int32_t d0, d1;
    derivRows(p, e, &d0, &d1);
    const int32_t rc = p->residBase + e;
    bool out = false;
    const double r = *p->rowValues[rc];
    if (notfinite(r) || std::fabs(r) >= B) out = true;
    else row[rc] = r;
    for (int32_t j = d0; !out && j < d1; ++j) {
      const double x = *p->rowValues[j];
      if (notfinite(x) || std::fabs(x) >= B) out = true;
      else row[j] = x;
    }
    if (out) {
      // Zeros replace values the loop may already have copied, so this equation adds nothing to
      // any cross-product while the other equations still count.
      for (int32_t j = d0; j < d1; ++j) row[j] = 0;
      row[rc] = 0;
      ++f->eqNobs[e];
      f->eqWsum[e] -= w;
      f->eqFlag[e] = '1';
    } else {
      anyKept = true;
    }
  }
  if (anyKept) return 0;
  // When every equation drops out, the whole observation is rejected and obsaccum counts it in
  // rejected. The per-equation losses are undone so that it is not counted twice.
  for (int32_t e = 0; e < neq; ++e) --f->eqNobs[e];
  f->obsWeight = 0;
  return 1;
}

void obsaccum(RunContext* run) {
  FitState* f = run->fit;
  PassState& ps = run->ds->pass;
  FitProblem* p = f->current;
  if (!p) return;
  if (zeltobs_checkobs(run) != 0) {
    ++ps.rejected;
    // A trial point of the optimiser that loses too many observations ends its pass.
    if (ps.rejected > ps.rejectLimit && f->opt && f->opt->inStep) ps.stopAfter = 1;
    return;
  }
  const double w = f->obsWeight;
  const int32_t n = p->rowCount, k = f->nInst;
  switch (modpass_letter(run)) {
    case PassLetter::Cross:
      // Method kind 1 needs only products with an instrument: the triangle of the first k rows,
      // then the first k columns of the rows below. The remaining elements keep the zeros of
      // zeltobs_passclear.
      if (f->methodKind == 1) {
        packed_rank1(f->obsRow, k, w, f->crossMat);
        instrumentColumns(f->crossMat, f->obsRow, k, n, k, w);
      } else {
        packed_rank1(f->obsRow, n, w, f->crossMat);
      }
      break;
    case PassLetter::Objective:
      // Only the residual rows are refreshed against the instruments here; the derivative rows
      // between k and residBase stay zero.
      if (f->methodKind == 1) {
        packed_rank1(f->obsRow, k, w, f->crossMat);
        instrumentColumns(f->crossMat, f->obsRow, p->residBase, n, k, w);
      }
      break;
    case PassLetter::Statistics: statistics(run); break;
    default: break;
  }
  // Every letter adds the residuals' cross-products.
  packed_rank1(f->obsRow + p->residBase, p->eqSyms.count, w, f->resXpx);
  // Reached only by accepted observations, so used and sumWeights agree with what the matrices
  // hold.
  ++ps.used;
  f->sumWeights += w;
}

void zeltobs_sscale(VarDivisor varDef, int32_t neq, const double* nobs, const double* df, const double* wsum,
                    const double* src, double* dst, double* root) {
  for (int32_t e = 0; e < neq; ++e) {
    const double d = vardef_divisor(varDef, nobs[e], df[e], wsum[e]);
    // A divisor that is zero, negative or NaN gives root 0, which makes the equation's whole row
    // and column of S zero below.
    root[e] = std::sqrt(d > 0 ? d : 0);
  }
  for (int32_t e = 0; e < neq; ++e)
    for (int32_t j = 0; j <= e; ++j) {
      // Divisors 4 and 9 give roots 2 and 3, so a cross-product of 12 becomes 12 / 6 = 2. Each
      // element is read and written at the same index, which is why dst may be src.
      const double q = root[e] * root[j];
      const int64_t ix = packed_index(e, j);
      dst[ix] = q > kDivisorFloor ? src[ix] / q : 0;
    }
}
