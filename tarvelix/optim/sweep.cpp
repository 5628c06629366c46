/*
 * Inverts the leading block of a packed symmetric matrix in place, by sweeping diagonal pivots or
 * through a singular value decomposition. sweep_ginv prepares the matrix and runs the chosen
 * route; on the sweep route sweep_driver picks the pivots, largest scaled diagonal first. A pivot
 * is applied at once by sweep_pivot or, with a banded SweepThreads context, queued by deferPivot
 * and applied by pool workers in flushPending. While pivots are queued the stored matrix is out of
 * date, so current values come from the kept diagonal or currentLine until a flush. A context
 * needs sweep_setup before use and sweep_free afterwards.
 */
#include "tarvelix/optim/sweep.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "host/ext.h"
#include "host/kernel.h"
#include "host/msg.h"
#include "host/options.h"
#include "tarvelix/frame/machine.h"
#include "host/missing.h"
#include "tarvelix/frame/numkern.h"
#include "tarvelix/frame/zmath.h"
#include "tarvelix/linalg/packed.h"
#include "tarvelix/linalg/rowkern.h"
#include "tarvelix/linalg/svd.h"
#include "tarvelix/linalg/vecblas.h"

namespace {

constexpr double kNearTie = 1.053671212772351e-08;

// Row 3 starts at element 6; rowStart(n) is also the element count of a matrix of order n.
inline int64_t rowStart(int64_t i) { return i * (i + 1) / 2; }

// Both '0' and '2' count as not swept.
inline bool swept(char c) { return c == '1'; }

// Divides x by a trace below 1 without overflowing.
inline double guardedDiv(double x, double trace) {
  // With trace 1e-200 and x = 1 the quotient is cut to kSqrtMaxDouble. The final return 0.0 serves
  // x = 0 with trace = 0, which would otherwise give NaN.
  if (trace < 1.0 && std::fabs(x) >= trace * kSqrtMaxDouble) {
    if (x > 0) return kSqrtMaxDouble;
    if (x < 0) return -kSqrtMaxDouble;
    return 0.0;
  }
  return x / trace;
}

// Fills u (row factors) and v (column vector, v_k = 0) of pivot k from the
// values before the step; line(j) is element (k, j) of the symmetric matrix.
// Returns false when the tolerance refuses the pivot.
template <class Line>
inline bool pivotVectors(Line line, int32_t k, int32_t n, const char* st, double t, double* u, double* v,
                         double* rOut) {
  // A tolerance of zero or more admits only positive pivots above it; a negative one compares the
  // absolute value with -t. The negated tests also refuse a NaN diagonal.
  const double d = line(k);
  if (t >= 0) {
    if (!(d > t)) return false;
  } else if (!(std::fabs(d) > -t)) {
    return false;
  }
  const double r = 1.0 / d;
  // u needs element (i, k) and v needs (k, i), but only one of the two is stored. The other has
  // the same value when rows i and k share a state and the opposite sign when just one of them is
  // swept; c supplies that sign.
  const bool s = swept(st[k]);
  for (int32_t i = 0; i < k; ++i) {
    const double aki = line(i);
    const double c = (swept(st[i]) == s) ? 1.0 : -1.0;
    u[i] = c * aki * r;
    v[i] = aki;
  }
  // Zeros at k keep the rank-one update out of the pivot's own row and column, which finishPivot
  // handles.
  u[k] = 0.0;
  v[k] = 0.0;
  for (int32_t i = k + 1; i < n; ++i) {
    const double aik = line(i);
    const double c = (swept(st[i]) == s) ? 1.0 : -1.0;
    u[i] = aik * r;
    v[i] = c * aik;
  }
  *rOut = r;
  return true;
}

inline void updateRow(double* row, int32_t i, double ui, const double* v) {
  for (int32_t j = 0; j <= i; ++j) row[j] -= ui * v[j];
}

// The pivot's own row, column, diagonal and state, from the old values.
inline void finishPivot(double* a, int32_t k, int32_t n, char* st, double r) {
  // For the matrix 4; 2 3 and k = 0, r is 0.25 and the result is 0.25; 0.5 2. Sweeping row 0 again
  // has r = 4 and, with the states now different, v = -0.5, which brings back 4; 2 3.
  double* rowk = a + rowStart(k);
  for (int32_t j = 0; j < k; ++j) rowk[j] = -rowk[j] * r;
  for (int32_t i = k + 1; i < n; ++i) a[rowStart(i) + k] *= r;
  rowk[k] = r;
  st[k] = swept(st[k]) ? '0' : '1';
}

void flushPending(double* a, SweepThreads* ctx);
void deferPivot(double* a, int32_t k, char* st, double t, SweepThreads* ctx, double* diag);

}  // namespace

// Uses 2n doubles of work, u first and then v. A refused pivot leaves the matrix and the states
// unchanged, so st[k] is how a caller can tell.
void sweep_pivot(double* a, int32_t k, int32_t n, char* st, double* work, double t) {
  double* u = work;
  double* v = work + n;
  double r = 0;
  const double* rowk = a + rowStart(k);
  // Element (k, j) lies in row k up to the diagonal and in column k of the later rows beyond it.
  const auto line = [&](int32_t j) { return j <= k ? rowk[j] : a[rowStart(j) + k]; };
  if (!pivotVectors(line, k, n, st, t, u, v, &r)) return;
  for (int32_t i = 0; i < n; ++i) {
    if (i == k || u[i] == 0.0) continue;
    updateRow(a + rowStart(i), i, u[i], v);
  }
  finishPivot(a, k, n, st, r);
}

// Returns null for an order outside 0 to kSweepMaxOrder or when an allocation fails. Order 0 still
// gets buffers of one row, while capacity keeps the real n that sweep_ginv checks against.
SweepWork* sweep_worknew(HostPool* pool, int32_t n, void* labels, int64_t* bytesOut, int32_t withSvd) {
  if (n < 0 || n > kSweepMaxOrder) return nullptr;
  const int64_t nn = n > 0 ? n : 1;
  auto* w = static_cast<SweepWork*>(qzPoolAlloc(pool, sizeof(SweepWork), kPoolZero));
  if (!w) return nullptr;
  std::memset(w, 0, sizeof *w);
  int64_t bytes = sizeof(SweepWork);
  w->work = static_cast<double*>(qzPoolAlloc(pool, (size_t)(3 * nn) * sizeof(double), kPoolZero));
  w->row_state = static_cast<char*>(qzPoolAlloc(pool, (size_t)nn, kPoolZero));
  if (!w->work || !w->row_state) return nullptr;
  std::memset(w->work, 0, (size_t)(3 * nn) * sizeof(double));
  std::memset(w->row_state, '0', (size_t)nn);
  // Three doubles and one state byte per row make 25 bytes; the SVD buffers below add 16 n n.
  bytes += 25 * (int64_t)n;
  if (withSvd) {
    w->svd_matrix = static_cast<double*>(qzPoolAlloc(pool, (size_t)(2 * nn * nn) * sizeof(double), kPoolZero));
    if (!w->svd_matrix) return nullptr;
    w->use_svd = 1;
    bytes += 16 * (int64_t)n * n;
  }
  w->tolerance = 1e-10;
  w->capacity = n;
  w->labels = labels;
  w->options[0] = ' ';
  w->options[1] = ' ';
  w->options[2] = 0;
  if (bytesOut) *bytesOut = bytes;
  return w;
}

// The labels pointer is the caller's and is not released here.
void sweep_workfree(HostPool* pool, SweepWork* w) {
  if (!w) return;
  qzPoolFree(pool, w->work);
  qzPoolFree(pool, w->row_state);
  qzPoolFree(pool, w->svd_matrix);
  qzPoolFree(pool, w);
}

// Sweeps the rows first..last that are in state '0' and returns the number of pivots chosen. Each
// pass takes the largest diagonal relative to its scale and stops when none exceeds the tolerance.
// With n above 250 and no context given, it may build and release a banded one of its own.
int32_t sweep_driver(double* a, int32_t first, int32_t last, int32_t n, char* st, double* scale, double* work,
                     double t, double* logdet, const char* options, SweepThreads* threads, int32_t threadCount) {
  bool optZero = false, optDiag = false, optFlush = false, optReset = false;
  for (const char* o = options; o && *o; ++o) {
    optZero |= *o == 'z';
    optDiag |= *o == 'd';
    optFlush |= *o == 'f';
    optReset |= *o == '0';
  }

  SweepThreads* ctx = threads;
  SweepThreads* owned = nullptr;
  if (!ctx && n > 250) {
    int32_t T = threadCount;
    // A negative count asks the host for the number of processors, falling back to 1. sweep_ginv
    // passes 0 and no context, so its sweeps stay on this thread.
    if (T < 0) {
      double c = 1;
      T = qzOptionNumber("host.cpucount", &c) == 0 ? (int32_t)c : 1;
    }
    if (T > 1) {
      const HostKernel* k = qzKernel();
      owned = static_cast<SweepThreads*>(k ? qzPoolAlloc(k->kernelPool, sizeof(SweepThreads), kPoolZero) : nullptr);
      // If this allocation fails ctx stays null and the sweep goes on with sweep_pivot.
      if (owned) {
        std::memset(owned, 0, sizeof *owned);
        sweep_setup(T, n, 0, 0, owned);
        ctx = owned;
      }
    }
  }

  const double bar0 = std::fabs(t);
  // The pivot search has already applied the real tolerance to the scaled diagonal, so the step
  // itself needs only a tiny limit on the raw one. A diagonal of 1e-15 with scale 1e-14 has ratio
  // 0.1 and passes a tolerance of 1e-10 that its raw value would fail.
  const double stepTol = t >= 0 ? std::min(t, kMinNormalExact) : -kMinNormalExact;
  if (logdet) *logdet = 0.0;
  if (optReset)
    for (int32_t i = 0; i < n; ++i) st[i] = '0';
  if (optDiag && scale) {
    for (int32_t i = 0; i < n; ++i) {
      const double d = a[rowStart(i) + i];
      scale[i] = (optFlush && std::fabs(d) <= kUnitRoundoff) ? 0.0 : d;
    }
  }

  // With bands the diagonal is kept current here while pivot updates wait.
  double* diag = nullptr;
  if (ctx && !ctx->single) {
    // Pivots left over in the context must reach the matrix before its diagonal is copied.
    flushPending(a, ctx);
    diag = ctx->work;
    for (int32_t i = 0; i < n; ++i) diag[i] = a[rowStart(i) + i];
  }
  const auto diagonal = [&](int32_t j) { return diag ? diag[j] : a[rowStart(j) + j]; };

  int32_t count = 0;
  for (int32_t pass = 0; pass <= last - first; ++pass) {
    double best = 0.0, bar = bar0;
    int32_t k = -1;
    for (int32_t j = first; j <= last; ++j) {
      if (st[j] != '0') continue;
      double val = diagonal(j);
      if (scale) {
        // A zero scale excludes the row; this is how sweep_ginv keeps out rows with a negligible
        // diagonal.
        if (scale[j] == 0.0) continue;
        val /= std::fabs(scale[j]);
      }
      if (t < 0) val = std::fabs(val);
      if (val > bar) {  // NaN never wins
        best = val;
        // A later row must win by more than kNearTie, so among near equal diagonals the earlier
        // row is kept and rounding noise does not decide the order.
        bar = val + kNearTie;
        k = j;
      }
    }
    if (k < 0 || !(best > bar0)) break;
    ++count;
    // Must be read before the step, which replaces the diagonal by its reciprocal. For 4; 2 3 the
    // pivots are 4 and then 2, and log 4 + log 2 is the log of the determinant 8.
    if (logdet) *logdet += std::log(diagonal(k));
    if (diag)
      deferPivot(a, k, st, stepTol, ctx, diag);
    else if (ctx)
      sweep(a, k, st, stepTol, ctx);
    else
      sweep_pivot(a, k, n, st, work, stepTol);
  }
  // Without this the zeroing below and the caller would see rows that still lack the last pivots.
  if (diag) flushPending(a, ctx);

  if (optZero) {
    for (int32_t j = first; j <= last; ++j) {
      // Clears row and column of the rows that were refused; rows in state '2' keep their values.
      if (st[j] != '0') continue;
      std::memset(a + rowStart(j), 0, sizeof(double) * (size_t)j);
      for (int32_t i = j; i < n; ++i) a[rowStart(i) + j] = 0.0;
    }
  }
  if (owned) {
    sweep_free(owned);
    qzPoolFree(qzKernel()->kernelPool, owned);
  }
  return count;
}

namespace {

// Replaces the leading r-block by its pseudo-inverse, built from the singular values above a
// threshold, and returns their number. If the decomposition fails the matrix stays as it was and
// the rank is 0.
int32_t ginvSvd(double* a, int32_t r, int32_t n, SweepWork* w) {
  double* M = w->svd_matrix;
  double* V = M + (int64_t)r * r;
  double* s = w->work;
  double* scratch = w->work + r;
  for (int32_t i = 0; i < r; ++i)
    for (int32_t j = 0; j < r; ++j) M[(int64_t)i * r + j] = a[packed_index(i, j)];
  int32_t rank = 0;
  const bool ok = r > 0 && svd_driver(r, r, M, V, s, scratch) == 0;
  if (ok) {
    // The threshold follows the first singular value: with r = 10 and s[0] = 100 it is about
    // 1.11e-11, and never below kSqrtMinNormal.
    const double bar = std::max(r * 1.110223024625157e-14 * s[0], kSqrtMinNormal);
    rank = r;
    for (int32_t m = 0; m < r; ++m) {
      if (s[m] > bar) {
        s[m] = 1.0 / s[m];
        // On this route the state describes singular value m, not matrix row m.
        w->row_state[m] = '1';
      } else {
        // A zero weight drops this direction from the product below instead of dividing by a near
        // zero.
        s[m] = 0.0;
        w->row_state[m] = '0';
        --rank;
      }
    }
    for (int32_t i = 0; i < r; ++i)
      for (int32_t j = 0; j <= i; ++j) a[rowStart(i) + j] = vddotw(M + (int64_t)i * r, V + (int64_t)j * r, s, r);
  } else {
    for (int32_t m = 0; m < r; ++m) w->row_state[m] = '0';
  }
  // Trailing rows: coefficients G a_i and residual cross-products.
  double* saved = M;  // r doubles per trailing row
  // The factors are no longer needed, so their buffer keeps the original trailing rows: the next
  // loop overwrites these with coefficients, while the residuals need both. The (n - r) r doubles
  // fit within the 2 n n allocated.
  for (int32_t i = r; i < n; ++i) std::memcpy(saved + (int64_t)(i - r) * r, a + rowStart(i), sizeof(double) * r);
  if (rank > 0) {
    for (int32_t i = r; i < n; ++i) {
      const double* ai = saved + (int64_t)(i - r) * r;
      double* rowi = a + rowStart(i);
      for (int32_t p = 0; p < r; ++p) rowi[p] = packedrowdot(a + rowStart(p), p, ai, r);
    }
    for (int32_t i = r; i < n; ++i) {
      const double* ai = saved + (int64_t)(i - r) * r;
      // Row j already holds its coefficients G a_j in the first r places, so the product is a_i' G
      // a_j.
      for (int32_t j = r; j <= i; ++j) a[rowStart(i) + j] -= vddot(ai, a + rowStart(j), r);
    }
  }
  return rank;
}

}  // namespace

// Rows from r on are never pivots; they end up with coefficients and residual cross-products. The
// sweep route divides everything by the trace first and reverses that at the end, which makes the
// tolerance independent of the matrix's overall size. The selection is read on the sweep route
// only.
int32_t sweep_ginv(double* a, const char* selection, int32_t r, int32_t n, SweepWork* w) {
  if (!w || n > w->capacity || r < 0 || r > n) return 1;
  const int64_t total = rowStart(n);
  double trace = 0.0;
  for (int32_t i = 0; i < n; ++i) trace += std::fabs(a[rowStart(i) + i]);
  // The first 2n doubles of work belong to sweep_pivot, so the scale takes the last n.
  double* scale = w->work + 2 * (int64_t)n;
  const bool svd = w->use_svd && w->svd_matrix;

  if (!svd) {
    if (trace != 0.0)
      for (int64_t e = 0; e < total; ++e) a[e] = guardedDiv(a[e], trace);
    for (int32_t i = 0; i < n; ++i) {
      const double d = a[rowStart(i) + i];
      scale[i] = std::fabs(d) < kSqrtMinNormal ? 0.0 : d;
    }
  }
  double big = 0.0;
  for (int64_t e = 0; e < total; ++e) big = std::max(big, std::fabs(a[e]));
  if (big > kCbrtMaxDouble) return 1;

  double logdet = 0.0;
  if (!svd) {
    for (int32_t i = 0; i < n; ++i) w->row_state[i] = '0';
    if (selection)
      for (int32_t i = 0; i < r; ++i)
        if (selection[i] != '1') w->row_state[i] = '2';
    sweep_driver(a, 0, r - 1, n, w->row_state, scale, w->work, w->tolerance, w->want_det ? &logdet : nullptr,
                 w->options, nullptr, 0);
    int32_t rank = 0;
    for (int32_t i = 0; i < r; ++i) rank += w->row_state[i] == '1';
    w->rank = rank;
  } else {
    w->rank = ginvSvd(a, r, n, w);
    // The decomposition supplies no log determinant, so a missing value is carried instead.
    logdet = kMissing;
  }

  // Dividing r rows by the trace divides their determinant by trace to the power r, which is put
  // back as a log. For 4; 2 3 the trace is 7 and the scaled determinant 8/49, so 2 log 7 +
  // log(8/49) = log 8.
  if (w->want_det) {
    double lg;
    if (trace == 0.0)
      lg = 0.0;
    else
      lg = r * std::log(trace) + logdet;
    w->determinant = lg > kLogMaxDouble ? kMaxDouble : (ismissing(lg) ? lg : expchk(lg));
  }

  // Inverse elements grow when the matrix is divided by the trace and are divided by it again;
  // unswept elements are multiplied back. Coefficients, with one side swept, do not depend on the
  // scale. A single 4 becomes 1, is inverted to 1 and ends as 0.25.
  if (!svd && trace != 0.0) {
    const char* st = w->row_state;
    for (int32_t i = 0; i < r; ++i) {
      double* row = a + rowStart(i);
      const bool si = st[i] == '1';
      for (int32_t j = 0; j <= i; ++j) {
        const bool sj = st[j] == '1';
        if (si && sj)
          row[j] = guardedDiv(row[j], trace);
        else if (!si && !sj)
          row[j] *= trace;
      }
    }
    for (int32_t i = r; i < n; ++i) {
      double* row = a + rowStart(i);
      for (int32_t j = 0; j < r; ++j)
        if (st[j] != '1') row[j] *= trace;
      for (int32_t j = r; j <= i; ++j) row[j] *= trace;
    }
  }
  return 0;
}

// ---------------------------------------------------------------- threads

int32_t zpudi(SweepThreads* ctx, int32_t T, int32_t flags, void (*worker)(void*, void*)) {
  static const char16_t kName[] = u"qzepdl";
  const void* ext = qzExtensionLoad(kName, 6, 0);
  if (!ext) {
    if (flags & 1) {
      qzInternalError("qzExtensionLoad failed in zpudi");
      qzProcAbort(1012, 0);
    }
    return 1;
  }
  const auto* pdl = static_cast<const PdlExtension*>(ext);
  PdlCreateRecord rec{};
  rec.w[0] = (uint64_t)T;
  rec.w[1] = (uint64_t)T;
  rec.w[2] = 1;
  rec.w[3] = reinterpret_cast<uint64_t>(worker);
  rec.w[6] = 0x80000000u;
  PdlPool* pool = pdl->create(pdl, &rec, nullptr, nullptr);
  if (!pool) {
    qzExtensionRelease(ext);
    if (flags & 1) {
      qzInternalError("qzpdlCreate failed in zpudi");
      qzProcAbort(1012, 0);
    }
    return 2;
  }
  ctx->extension = ext;
  ctx->pool = pool;
  return 0;
}

// Only the pointer is handed over, so the task must stay in place until zpudlwt returns;
// flushPending therefore uses the context's own task array.
int32_t zpudenq(SweepThreads* ctx, SweepBandTask* task) {
  const auto* pdl = static_cast<const PdlExtension*>(ctx->extension);
  if (pdl->enqueue(static_cast<PdlPool*>(ctx->pool), task, nullptr, nullptr, nullptr) != 0) {
    qzInternalError("puddleEnque failed");
    qzProcAbort(1012, 0);
  }
  return 0;
}

// The barrier after a batch: it asks the pool to signal an event when idle, waits for it and then
// closes the batch.
void zpudlwt(SweepThreads* ctx) {
  const auto* pdl = static_cast<const PdlExtension*>(ctx->extension);
  auto* pool = static_cast<PdlPool*>(ctx->pool);
  HostEvent* ev = qzEventCreate();
  if (!ev || pdl->notifyIdle(pool, ev) != 0) {
    if (ev) qzEventRelease(ev);
    qzInternalError("zpudlwt failed");
    qzProcAbort(1012, 0);
  }
  qzEventWait(ev);
  qzEventRelease(ev);
  pdl->endBatch(pool);
}

// The extension goes last because pdl, whose functions stop and destroy the pool, points into it.
// The cleared fields make a second call return at once.
void zpudterm(SweepThreads* ctx) {
  if (!ctx->extension) return;
  const auto* pdl = static_cast<const PdlExtension*>(ctx->extension);
  auto* pool = static_cast<PdlPool*>(ctx->pool);
  if (pool) {
    pdl->stop(pool, nullptr, nullptr, nullptr);
    pdl->destroy(pool);
  }
  qzExtensionRelease(ctx->extension);
  ctx->extension = nullptr;
  ctx->pool = nullptr;
}

// Expects a zeroed context, since the extension pointer and the time counters are not set here.
// force selects the banded form even for small orders.
int32_t sweep_setup(int32_t T, int32_t n, int32_t minimum, int32_t force, SweepThreads* ctx) {
  HostPool* kp = qzKernel() ? qzKernel()->kernelPool : nullptr;
  if (minimum == 0) minimum = 250;
  ctx->order = n;
  ctx->single = ((T < 2 || n < minimum) && !force) ? 1 : 0;
  const int64_t nn = n > 0 ? n : 1;
  if (ctx->single) {
    ctx->bands = 0;
    ctx->work = static_cast<double*>(qzPoolAlloc(kp, sizeof(double) * (size_t)(2 * nn), kPoolZero));
    return 0;
  }
  ctx->bands = T;
  ctx->pending = 0;
  ctx->tasks = static_cast<SweepBandTask*>(qzPoolAlloc(kp, sizeof(SweepBandTask) * (size_t)T, kPoolZero));
  // Holds the diagonal and the current line, n doubles each, then kSweepBlock row factors and as
  // many column vectors: 66 n doubles in all.
  ctx->work = static_cast<double*>(
      qzPoolAlloc(kp, sizeof(double) * (size_t)((2 + 2 * (int64_t)kSweepBlock) * nn), kPoolZero));
  if (!ctx->tasks || !ctx->work) {
    qzInternalError("sweep_setup: no memory for the band tasks");
    qzProcAbort(1012, 0);
  }
  // Rows grow longer downwards, so the bounds follow square roots to give the bands about equal
  // numbers of elements. For n = 1000 and T = 4 they end at 500, 707, 866 and 1000.
  const int32_t w = (int32_t)(n * std::sqrt(1.0 / T));
  int32_t start = 0;
  for (int32_t i = 0; i < T; ++i) {
    int32_t end = (int32_t)(std::sqrt((double)(i + 1)) * w);
    if (i == T - 1) end = n;
    if (end > n) end = n;
    SweepBandTask& task = ctx->tasks[i];
    std::memset(&task, 0, sizeof task);
    task.first_row = start;
    task.end_row = end;
    task.order = n;
    start = std::max(start, end);
  }
  zpudi(ctx, T, 1, &sweep_band);
  return 0;
}

void sweep_free(SweepThreads* ctx) {
  HostPool* kp = qzKernel() ? qzKernel()->kernelPool : nullptr;
  if (!ctx->single) {
    // The workers must be gone before the tasks and vectors they read are released. The context
    // record itself stays with its owner.
    zpudterm(ctx);
    qzPoolFree(kp, ctx->tasks);
    ctx->tasks = nullptr;
  }
  qzPoolFree(kp, ctx->work);
  ctx->work = nullptr;
}

namespace {

// Element (i, j), i >= j, under pending pivot p: the pivot's own row and
// column are finished (column first scaled, then its zero update), the rest
// takes the rank-one update unless the row factor is zero.
inline double pendingOp(double x, int64_t i, int64_t j, int32_t p, const SweepBandTask& b) {
  const int32_t k = b.pivots[p];
  const double r = b.factors[p];
  if (i == k) return j == k ? r : -x * r;
  const double ui = b.row_factor[(int64_t)p * b.order + i];
  if (j == k) {
    x = x * r;
    // For a finite ui this changes nothing; for an infinite one it gives NaN, as updateRow does
    // where v is 0 at the pivot.
    if (ui != 0.0) x = x - ui * 0.0;
    return x;
  }
  if (ui != 0.0) x = x - ui * b.col_vector[(int64_t)p * b.order + j];
  return x;
}

// Row i (elements 0..i) takes the pending pivots in order: the plain
// elements through the row kernel (x + (-u) v is x - u v to the bit), the
// pivots' own elements one at a time from their values before the block.
void applyRow(const SweepBandTask& b, int64_t i, double* row) {
  const int32_t m = b.count;
  const int64_t n = b.order;
  double saved[kSweepBlock];
  int32_t q = -1;
  for (int32_t p = 0; p < m; ++p) {
    // The bulk updates below also run over the pivot columns and spoil them, so their old values
    // are kept for the replay at the end.
    if (b.pivots[p] <= i) saved[p] = row[b.pivots[p]];
    if (b.pivots[p] == i) q = p;
  }
  const double* xs[kSweepBlock] = {};
  double ms[kSweepBlock];
  const auto run = [&](int32_t p0, int32_t p1) {
    int nk = 0;
    for (int32_t p = p0; p < p1; ++p) {
      const double ui = b.row_factor[p * n + i];
      if (ui != 0.0) ms[nk] = -ui, xs[nk++] = b.col_vector + p * n;
    }
    if (nk > 0) rowAxpyMany(row, xs, ms, nk, i + 1);
  };
  if (q < 0) {
    run(0, m);
  } else {
    // Row i is itself pivot q: earlier pivots update it as an ordinary row, then it is scaled as
    // pivot row, then later pivots update it. deferPivot never queues a row twice, so there is one
    // q at most.
    run(0, q);
    const double r = b.factors[q];
    for (int64_t j = 0; j <= i; ++j) row[j] = -row[j] * r;
    run(q + 1, m);
  }
  for (int32_t p = 0; p < m; ++p) {
    const int32_t k = b.pivots[p];
    if (k > i) continue;
    double x = saved[p];
    for (int32_t p2 = 0; p2 < m; ++p2) x = pendingOp(x, i, k, p2, b);
    row[k] = x;
  }
}

// Rows i..i+3 when none is a pending pivot and no row factor is zero: the
// four rows share each load of the column vectors.
bool applyFour(const SweepBandTask& b, int64_t i, double* a) {
  // The checks come before any write, so false leaves the rows untouched for applyRow.
  const int32_t m = b.count;
  const int64_t n = b.order;
  double ms[4 * kSweepBlock];
  for (int32_t p = 0; p < m; ++p) {
    if (b.pivots[p] >= i && b.pivots[p] < i + 4) return false;
    for (int r = 0; r < 4; ++r) {
      const double ui = b.row_factor[p * n + i + r];
      if (ui == 0.0) return false;
      ms[r * m + p] = -ui;
    }
  }
  double* rows[4];
  double saved[4][kSweepBlock];
  for (int r = 0; r < 4; ++r) {
    rows[r] = a + rowStart(i + r);
    for (int32_t p = 0; p < m; ++p)
      if (b.pivots[p] < i + r) saved[r][p] = rows[r][b.pivots[p]];
  }
  const double* xs[kSweepBlock] = {};
  for (int32_t p = 0; p < m; ++p) xs[p] = b.col_vector + p * n;
  // The four rows share columns 0..i. With i = 8 that is columns 0 to 8, after which row 11 still
  // needs columns 9 to 11.
  rowsAxpyMany(rows, 4, xs, ms, m, i + 1);
  // Row i + r also holds columns i + 1 .. i + r.
  for (int32_t p = 0; p < m; ++p) xs[p] = b.col_vector + p * n + i + 1;
  for (int r = 1; r < 4; ++r) rowAxpyMany(rows[r] + i + 1, xs, ms + r * m, m, r);
  for (int r = 0; r < 4; ++r)
    for (int32_t p = 0; p < m; ++p) {
      const int32_t k = b.pivots[p];
      if (k >= i + r) continue;
      double x = saved[r][p];
      for (int32_t p2 = 0; p2 < m; ++p2) x = pendingOp(x, i + r, k, p2, b);
      rows[r][k] = x;
    }
  return true;
}

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Processor time of the calling thread, so waiting does not count, unlike the wall clock of nowNs.
int64_t threadNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

// A view onto the context's arrays, not a copy; the caller sets the matrix and the row range where
// needed.
SweepBandTask pendingBlock(SweepThreads* ctx) {
  SweepBandTask b{};
  const int64_t n = ctx->order;
  b.order = ctx->order;
  b.count = ctx->pending;
  b.pivots = ctx->pivots;
  b.factors = ctx->factors;
  b.row_factor = ctx->work + 2 * n;
  b.col_vector = ctx->work + (2 + (int64_t)kSweepBlock) * n;
  return b;
}

// The bands apply the pending pivots to their rows; one barrier.
void flushPending(double* a, SweepThreads* ctx) {
  if (ctx->pending == 0) return;
  const int64_t t0 = nowNs();
  const SweepBandTask b = pendingBlock(ctx);
  for (int32_t t = 0; t < ctx->bands; ++t) {
    SweepBandTask& task = ctx->tasks[t];
    const int32_t first = task.first_row, end = task.end_row;
    // The assignment overwrites the whole task, including the last cpu_ns, hence the row range
    // saved above and restored below.
    task = b;
    task.first_row = first;
    task.end_row = end;
    task.matrix = a;
    zpudenq(ctx, &task);
  }
  zpudlwt(ctx);
  ctx->pending = 0;
  ctx->band_ns += nowNs() - t0;
  int64_t most = 0;
  for (int32_t t = 0; t < ctx->bands; ++t) {
    most = std::max(most, ctx->tasks[t].cpu_ns);
    ctx->band_cpu_ns += ctx->tasks[t].cpu_ns;
  }
  ctx->band_max_ns += most;
  ++ctx->passes;
}

typedef double V8 __attribute__((vector_size(64)));

// L[j] for j in [j0, n) takes, for each p in order, - u[p][j] vk[p], skipped
// where u[p][j] is zero (subtracting +0 instead changes nothing).
__attribute__((target_clones("avx512f", "avx2", "default"))) void subtractColumnUpdates(
    double* L, const double* const* u, const double* vk, int32_t m, int64_t j0, int64_t n) {
  int64_t j = j0;
  const V8 zero = {};
  for (; j + 8 <= n; j += 8) {
    V8 x;
    std::memcpy(&x, L + j, sizeof x);
    for (int32_t p = 0; p < m; ++p) {
      V8 up;
      std::memcpy(&up, u[p] + j, sizeof up);
      const V8 prod = up * (zero + vk[p]);
      // Selects lane by lane, so a zero factor contributes nothing even where vk is infinite, as
      // in the scalar tail.
      x = x - ((up != zero) ? prod : zero);
    }
    std::memcpy(L + j, &x, sizeof x);
  }
  for (; j < n; ++j) {
    double x = L[j];
    for (int32_t p = 0; p < m; ++p) x = x - (u[p][j] != 0.0 ? u[p][j] * vk[p] : 0.0);
    L[j] = x;
  }
}

// Element (k, j) of every j as it stands after the pending pivots: the
// plain elements in bulk, the pending pivots' own elements one at a time.
void currentLine(const double* a, int32_t k, const SweepBandTask& b, double* L) {
  const int64_t n = b.order;
  const int32_t m = b.count;
  const double* rowk = a + rowStart(k);
  for (int64_t j = 0; j <= k; ++j) L[j] = rowk[j];
  for (int64_t j = k + 1; j < n; ++j) {
    // Each element of column k sits in another row, further apart as j grows, so it is fetched
    // ahead.
    if (j + 16 < n) __builtin_prefetch(a + rowStart(j + 16) + k);
    L[j] = a[rowStart(j) + k];
  }
  if (m == 0) return;
  double saved[kSweepBlock], ms[kSweepBlock], vk[kSweepBlock] = {};
  const double* xs[kSweepBlock] = {};
  const double* us[kSweepBlock] = {};
  int nk = 0;
  for (int32_t p = 0; p < m; ++p) {
    saved[p] = L[b.pivots[p]];
    const double* u = b.row_factor + p * n;
    const double* v = b.col_vector + p * n;
    // Up to column k the line is part of row k and takes u[k] times v[j]. Beyond it the stored
    // element is (j, k), which takes u[j] times v[k]; hence the two separate updates below.
    if (u[k] != 0.0) ms[nk] = -u[k], xs[nk++] = v;
    us[p] = u;
    vk[p] = v[k];
  }
  if (nk > 0) rowAxpyMany(L, xs, ms, nk, k + 1);
  subtractColumnUpdates(L, us, vk, m, k + 1, n);
  for (int32_t p = 0; p < m; ++p) {
    const int32_t kp = b.pivots[p];
    double x = saved[p];
    for (int32_t p2 = 0; p2 < m; ++p2) x = kp < k ? pendingOp(x, k, kp, p2, b) : pendingOp(x, kp, k, p2, b);
    L[kp] = x;
  }
}

// The vectors of pivot k from its current line L; the kept diagonal takes
// the step at once.
__attribute__((target_clones("avx512f", "avx2", "default"))) bool lineVectors(
    const double* L, int32_t k, int32_t n, const char* st, double t, double* u, double* v, double* r, double* diag) {
  if (!pivotVectors([L](int32_t j) { return L[j]; }, k, n, st, t, u, v, r)) return false;
  if (diag) {
    // Lets the driver choose the next pivot without touching the stored matrix. A refused pivot
    // returns earlier and leaves diag alone.
    for (int32_t j = 0; j < n; ++j) diag[j] = diag[j] - (u[j] != 0.0 ? u[j] * v[j] : 0.0);
    diag[k] = *r;
  }
  return true;
}

// Pivot k joins the pending block: its vectors from its current line, the
// diagonal (when kept) updated at once. Flushes a full block.
void deferPivot(double* a, int32_t k, char* st, double t, SweepThreads* ctx, double* diag) {
  const int64_t t0 = nowNs();
  // A row may be pending only once, since the replay of pivot elements assumes distinct pivots.
  for (int32_t p = 0; p < ctx->pending; ++p)
    if (ctx->pivots[p] == k) {
      flushPending(a, ctx);
      break;
    }
  const int32_t n = ctx->order;
  SweepBandTask b = pendingBlock(ctx);
  double* L = ctx->work + n;
  currentLine(a, k, b, L);
  const int32_t m = ctx->pending;
  // The new vectors go into the first free slot. A refused pivot does not raise pending, so the
  // slot is simply reused.
  double* u = const_cast<double*>(b.row_factor) + (int64_t)m * n;
  double* v = const_cast<double*>(b.col_vector) + (int64_t)m * n;
  double r = 0;
  const bool accepted = lineVectors(L, k, n, st, t, u, v, &r, diag);
  if (accepted) {
    ctx->pivots[m] = k;
    ctx->factors[m] = r;
    ctx->pending = m + 1;
    // Flipped now although the matrix row is still old, because the signs for the next pivot
    // depend on it.
    st[k] = swept(st[k]) ? '0' : '1';
  }
  ctx->pivot_ns += nowNs() - t0;
  // Leaves a free slot for the next call.
  if (ctx->pending == kSweepBlock) flushPending(a, ctx);
  if (accepted) qzPoll();  // the host hears from every pivot step
}

}  // namespace

// Writes only rows of its own band and reads the shared vectors, so bands need no locks. With rows
// 0..9, pivot 5 and no zero factors, rows 0 to 3 go together, 4 and 5 singly and 6 to 9 together.
void sweep_band(void*, void* taskPtr) {
  auto& b = *static_cast<SweepBandTask*>(taskPtr);
  const int64_t t0 = threadNs();
  int64_t i = b.first_row;
  while (i < b.end_row) {
    if (i + 4 <= b.end_row && applyFour(b, i, b.matrix)) {
      i += 4;
    } else {
      applyRow(b, i, b.matrix + rowStart(i));
      ++i;
    }
  }
  b.cpu_ns = threadNs() - t0;
}

void sweep(double* a, int32_t k, char* st, double t, SweepThreads* ctx) {
  const int32_t n = ctx->order;
  if (ctx->single) {
    sweep_pivot(a, k, n, st, ctx->work, t);
    return;
  }
  if (k < 0 || k >= n) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "sweep: invalid k: %i", k);
    qzInternalError(buf);
    return;
  }
  // Applies older pivots first; the second flush leaves the matrix complete for a caller that
  // reads it directly.
  flushPending(a, ctx);
  deferPivot(a, k, st, t, ctx, nullptr);
  flushPending(a, ctx);
}
