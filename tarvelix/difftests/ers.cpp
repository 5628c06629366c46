// The GLS unit-root tests of kind 19: the DF-GLS and point-optimal
// statistics with the lag chosen by the Schwarz criterion, and the
// modified statistics with the lag chosen by the modified Akaike criterion
// over a common sample. Series regressions go through the unit-root
// engine; the deterministic regressions are sweeps of a small packed
// cross-products matrix.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "host/distext.h"
#include "host/ext.h"
#include "host/missing.h"
#include "host/msg.h"
#include "tarvelix/difftests/internal.h"
#include "tarvelix/difftests/urtreg.h"
#include "tarvelix/frame/numcheck.h"
#include "tarvelix/linalg/lu.h"
#include "tarvelix/linalg/packed.h"

namespace difftests {

namespace {


// The working arrays of kind 19, carved from `work`.
struct Gls {
  int32_t T = 0, d = 0, maxLag = 0;
  double cbar = 0.0, abar = 0.0;
  double *y, *Z, *yt, *Zt, *X, *P, *yd, *beta, *fitted, *dy, *crit;
  int32_t *lags, *index;
};

void carve(DiagTestRequest* q, Gls& g) {
  const int32_t T = q->obsCount;
  double* w = q->work;
  g.y = w, w += T;
  g.Z = w, w += 2 * T;
  g.yt = w, w += T;
  g.Zt = w, w += 2 * T;
  g.X = w, w += 3 * T;
  g.P = w, w += 15;
  g.yd = w, w += T;
  g.beta = w, w += 3;
  g.fitted = w, w += T;
  g.dy = w, w += T;
  g.crit = w;
  g.lags = reinterpret_cast<int32_t*>(q->work2);
  g.index = g.lags + g.maxLag + 1;
}

// The series of the complete records and the deterministic columns.
int32_t readComplete(DiagTestRequest* q, Gls& g) {
  const int32_t w = q->depCount + q->regCount;
  RecordReader in(q, 1);
  g.T = 0;
  for (int32_t i = 0; i < q->obsCount; ++i) {
    const double* rec = in.next();
    if (!rec) return kDiagFileFailed;
    if (anymissing(rec, w)) continue;
    g.y[g.T] = rec[w - 1];
    if (g.d >= 1) g.Z[g.T * g.d] = 1.0;
    if (g.d == 2) g.Z[g.T * g.d + 1] = g.T + 1.0;
    ++g.T;
  }
  return 0;
}

// Quasi-differences with a, the deterministic regression and its residual
// sum of squares S; with yd given, also the detrended series. 0, or 9 when
// a deterministic column is not swept.
int32_t detrend(const DiagTestRequest* q, Gls& g, double a, double* S, double* yd) {
  const int32_t T = g.T, d = g.d, o = d + 1;
  for (int32_t t = 0; t < T; ++t) {
    g.yt[t] = t == 0 ? g.y[0] : g.y[t] - a * g.y[t - 1];
    for (int32_t j = 0; j < d; ++j)
      g.Zt[t * d + j] = t == 0 ? g.Z[j] : g.Z[t * d + j] - a * g.Z[(t - 1) * d + j];
    for (int32_t j = 0; j < d; ++j) g.X[t * o + j] = g.Zt[t * d + j];
    g.X[t * o + d] = g.yt[t];
  }
  outer_sum_packed(g.P, g.X, g.X, o, T);
  std::memset(q->workFlags, '0', (size_t)o);
  double diag[3];
  for (int32_t j = 0; j < o; ++j) diag[j] = g.P[packed_index(j, j)];
  int32_t swept = 0;
  for (int32_t j = 0; j < d; ++j) {
    matsweep(g.P, j, o, q->workFlags, q->tol * diag[j]);
    if (q->workFlags[j] == '1') ++swept;
  }
  for (int32_t j = 0; j < d; ++j)
    if (q->workFlags[j] != '1') g.P[packed_index(d, j)] = 0.0;
  if (swept != d) return kDiagNotComputable;
  *S = g.P[packed_index(d, d)];
  if (yd) {
    for (int32_t j = 0; j < d; ++j) g.beta[j] = g.P[packed_index(d, j)];
    if (d > 0) matmul(g.fitted, g.Z, g.beta, T, d, 1);
    for (int32_t t = 0; t < T; ++t) yd[t] = g.y[t] - (d > 0 ? g.fitted[t] : 0.0);
  }
  return 0;
}

void release(UrtRegWork* w) { testRegState(0, 0, 0, 0, 0, 0, nullptr, 0.0, 0, 0, w); }

// One engine regression of series s (len values) with `order` lagged
// differences; 0 with the record held (the caller frees it), or the
// kernel's code with nothing held.
int32_t fit(const double* s, int32_t len, int32_t detCase, int32_t order, double* dy, UrtRegWork* w) {
  int32_t lag = order;
  const int32_t status = testRegState(1, 1, detCase, 1, order, 1, &lag, 0.05, 1, len, w);
  if (status != 0) {
    qzStatusSet((uint32_t)status);
    return kDiagNoMemory;
  }
  w->lag = order;
  if (urtFitOne(s, len, w, dy) < 0) {
    release(w);
    return kDiagNotComputable;
  }
  return 0;
}

// Shared opening of both kernels: series, checks and the detrending with
// a-bar. 0 or the kernel's code.
int32_t glsOpen(DiagTestRequest* q, Gls& g, double* Sabar) {
  g.d = q->trendKind;
  g.maxLag = q->lag.lag;
  if (g.d < 0 || g.d > 2) return kDiagNotComputable;
  carve(q, g);
  for (int32_t i = 0; i <= g.maxLag; ++i) g.lags[i] = i;
  if (readComplete(q, g)) return kDiagFileFailed;
  if (g.T - (g.maxLag + 1) <= 0) return kDiagNotComputable;
  g.cbar = g.d == 1 ? -7.0 : -13.5;
  g.abar = 1.0 + g.cbar / g.T;
  return detrend(q, g, g.abar, Sabar, g.yd);
}

}  // namespace

int32_t erstest(DiagTestRequest* q) {
  Gls g;
  double Sabar, S1;
  int32_t rc = glsOpen(q, g, &Sabar);
  if (rc) return rc;
  // Schwarz criterion over orders 3 .. maxLag on the raw series.
  const int32_t nCrit = g.maxLag - 2;
  for (int32_t order = 3; order <= g.maxLag; ++order) {
    UrtRegWork w;
    if ((rc = fit(g.y, g.T, 1, order, g.dy, &w))) return rc;
    const int32_t k = w.main.k, N = w.main.dfe + k;
    const double mse = w.main.mse;
    release(&w);
    if (!(mse > 0.0) || N < 1) return kDiagNotComputable;
    g.crit[order - 3] = N * std::log(mse) + k * std::log((double)N);
  }
  if (nCrit < 1 || nonmissing_index(g.crit, nCrit, g.index, 1) != nCrit) return kDiagNotComputable;
  const int32_t p = 3 + g.index[0];
  q->selectedLag = p;
  {
    UrtRegWork w;
    if ((rc = fit(g.yd, g.T, 0, p, g.dy, &w))) return rc;
    q->stat.arr[1] = w.cur.tauStat;
    release(&w);
  }
  if ((rc = detrend(q, g, 1.0, &S1, nullptr))) return rc;
  {
    UrtRegWork w;
    if ((rc = fit(g.y, g.T, 1, p, g.dy, &w))) return rc;
    double s = 0.0;
    for (int32_t j = 2; j <= p + 1; ++j) s += w.main.params[j].estimate;
    const double mse = w.main.mse;
    release(&w);
    if (s == 1.0) {
      q->longRunVar = kMissing;
      return kDiagNotComputable;
    }
    q->longRunVar = mse / ((1.0 - s) * (1.0 - s));
    if (!(q->longRunVar > 0.0)) {
      q->ptStat = kMissing;
      return kDiagNotComputable;
    }
  }
  q->ptStat = (Sabar - g.abar * S1) / q->longRunVar;
  const double tau = q->stat.arr[1];
  if (!notfinite(tau)) {
    const auto* ext = static_cast<const ErsExtension*>(qzExtensionLoad(kErsExtName, 4, 0));
    if (!ext || !ext->iersProb) return kDiagBadInput;
    const double params[3] = {(double)g.d, 2.0, (double)g.T};
    const int32_t st = ext->iersProb(params, &tau, 1, &q->glsTauPValue);
    qzExtensionRelease(ext);
    if (st) return st;
  }
  if (!notfinite(q->ptStat)) {
    const auto* ext = static_cast<const ErsExtension*>(qzExtensionLoad(kErsExtName, 4, 0));
    if (!ext || !ext->iersProb) return kDiagBadInput;
    const double params[3] = {(double)g.d, 1.0, (double)g.T};
    const int32_t st = ext->iersProb(params, &q->ptStat, 1, &q->ptPValue);
    qzExtensionRelease(ext);
    if (st) return st;
  }
  return 0;
}

namespace {

int32_t ngpBody(DiagTestRequest* q, Gls& g) {
  double Sabar, S1;
  int32_t rc = glsOpen(q, g, &Sabar);
  if (rc) return rc;
  const int32_t T = g.T, L = g.maxLag, N = T - L - 1;
  // Modified Akaike criterion, every order on the rows of yd[L+1 .. T-1].
  double SSc = 0.0;
  for (int32_t t = L; t <= T - 2; ++t) SSc += g.yd[t] * g.yd[t];
  for (int32_t order = 0; order <= L; ++order) {
    UrtRegWork w;
    if ((rc = fit(g.yd + (L - order), T - L + order, 0, order, g.dy, &w))) return rc;
    const int32_t used = w.main.dfe + w.main.k;
    const double sse = w.main.sse, b0 = w.main.params[0].estimate;
    release(&w);
    if (N <= 0 || used != N) return kDiagNotComputable;
    const double s2 = sse / N;
    q->residSd = s2;
    if (s2 == 0.0) return kDiagNotComputable;
    const double tauq = b0 * b0 * SSc / s2;
    g.crit[order] = std::log(s2) + 2.0 * (tauq + order) / N;
  }
  if (nonmissing_index(g.crit, L + 1, g.index, 1) != L + 1) return kDiagNotComputable;
  const int32_t p = g.index[0];
  q->selectedLag = p;
  double s2, b = 0.0;
  {
    UrtRegWork w;
    if ((rc = fit(g.yd, T, 0, p, g.dy, &w))) return rc;
    q->stat.arr[5] = w.cur.tauStat;
    const int32_t Np = T - p - 1, used = w.main.dfe + w.main.k;
    const double sse = w.main.sse;
    for (int32_t j = 1; j <= p; ++j) b += w.main.params[j].estimate;
    release(&w);
    if (Np <= 0 || used != Np) return kDiagNotComputable;
    s2 = sse / Np;
    q->residSd = s2;
  }
  if (p > 0 && b == 1.0) return kDiagNotComputable;
  const double s2ar = p > 0 ? s2 / ((1.0 - b) * (1.0 - b)) : s2;
  const double M = T - 1.0, last = g.yd[T - 1] * g.yd[T - 1];
  double SS = 0.0;
  for (int32_t t = 0; t <= T - 2; ++t) SS += g.yd[t] * g.yd[t];
  if (!(s2ar > 0.0) || !(SS > 0.0)) {
    q->stat.arr[0] = q->stat.arr[1] = q->stat.arr[2] = kMissing;
    return kDiagNotComputable;
  }
  const double mza = (last / M - s2ar) / (2.0 * SS / (M * M));
  const double msb = std::sqrt(SS / s2ar) / M;
  q->stat.arr[0] = mza;
  q->stat.arr[1] = msb;
  q->stat.arr[2] = mza * msb;
  q->longRunVar = s2ar;
  q->residSd = s2 < 0.0 ? kMissing : std::sqrt(s2);
  if ((rc = detrend(q, g, 1.0, &S1, nullptr))) return rc;
  if (!(q->longRunVar > 0.0)) {
    q->stat.arr[3] = kMissing;
    return kDiagNotComputable;
  }
  const double c = g.cbar;
  q->stat.arr[3] = (Sabar - g.abar * S1) / s2ar;
  q->stat.arr[4] = g.d == 1 ? (c * c * SS / (M * M) - c * last / M) / s2ar
                            : (c * c * SS / (M * M) + (1.0 - c) * last / M) / s2ar;
  return 0;
}

}  // namespace

int32_t ngptest(DiagTestRequest* q) {
  // The extension is asked for first; whether it exists matters only for
  // the probabilities.
  const auto* ext = static_cast<const QzdistExtension*>(qzExtensionLoad(kQzdistExtName, 6, 0));
  Gls g;
  const int32_t rc = ngpBody(q, g);
  if (rc) {
    if (ext) qzExtensionRelease(ext);
    return rc;
  }
  if (!ext) return 1;
  const int32_t n = std::max(g.T, 50);
  const QzdistStatFn ops[6] = {ext->mzaCdf, ext->msbCdf, ext->mztCdf, ext->ptCdf, ext->mptCdf, ext->glsTauCdf};
  const int32_t slots[6] = {0, 1, 2, 3, 4, 5};
  int32_t status = 1;
  for (int32_t i = 0; i < 6; ++i) {
    if (!ops[i]) continue;
    const int32_t st = ops[i](q->stat.arr[slots[i]], n, g.d, &q->pValue.arr[slots[i]]);
    if (i == 5) status = st;
  }
  qzExtensionRelease(ext);
  return status;
}

}  // namespace difftests
