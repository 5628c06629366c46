// Tests on regression residuals: BLUS residuals (kind 8), portmanteau and
// LM tests of the squared residuals (kind 11), the normal test of squared
// residuals against their lag sums (kind 12) and exact probabilities of
// generalized Durbin-Watson statistics (kind 20).
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "host/catalogs.h"
#include "host/missing.h"
#include "host/msg.h"
#include "host/pool.h"
#include "tarvelix/difftests/internal.h"
#include "tarvelix/difftests/qrfactor.h"
#include "tarvelix/frame/numcheck.h"
#include "tarvelix/linalg/lu.h"
#include "tarvelix/linalg/packed.h"
#include "tarvelix/linalg/qrdecomp.h"
#include "tarvelix/linalg/symeig.h"
#include "tarvelix/linalg/vecblas.h"
#include "tarvelix/prob/normal.h"
#include "tarvelix/prob/quadtrap.h"
#include "tarvelix/prob/tdist.h"
#include "tarvelix/frame/machine.h"

namespace difftests {

namespace {



bool fileFailed(int rc) {
  if (rc >= 0) return false;
  qzMsgPutRc((uint32_t)rc);
  return true;
}

// The p-value of a chi-square statistic: missing when not finite, 0.9999
// when not positive.
double chisqP(double stat, int32_t df) {
  if (notfinite(stat)) return kMissing;
  return stat > 0.0 ? chisq_upper(stat, df) : 0.9999;
}

}  // namespace

double twoSidedNormalP(double z) {
  if (notfinite(z)) return kMissing;
  return z <= 0.0 ? 2.0 * probnorm(z) : 2.0 * (1.0 - probnorm(z));
}

int32_t blustest(DiagTestRequest* q) {
  const int32_t n = q->obsCount, k = q->regCount, w = k + 1, d = q->workDim;
  static constexpr char kText[] = "BLUS residuals";
  const MsgArg text = MsgArg::N(kText, 14);
  double* b = q->work;
  double* P = b + k;
  double* V = P + (size_t)k * (k + 1) / 2;
  double* vec = V + (size_t)k * k;  // eigenvalues, later e0
  double* X0 = vec + k;
  double* c = X0 + (size_t)k * k;   // work, later c
  double* eigWork = c + k;          // 9k doubles
  std::memset(P, 0, sizeof(double) * (size_t)k * (k + 1) / 2);
  q->usedCount = 0;
  const int32_t rc = factorRecords(q, w, [&](const double* rec, int32_t) {
    ++q->usedCount;
    if (q->usedCount <= k) std::memcpy(X0 + (size_t)(q->usedCount - 1) * k, rec, sizeof(double) * (size_t)k);
    return rec;
  });
  if (rc == kDiagFileFailed) return rc;
  if (rc) {
    diagMsg(q, q->usedCount < k ? 508 : 507, {text});
    return q->usedCount < k ? kDiagTooFew : kDiagNotComputable;
  }
  if (q->usedCount < k) {
    diagMsg(q, 508, {text});
    return kDiagTooFew;
  }
  if (trifactop(3, k, k, d, 0, k, q->tri, nullptr, V) || trifactop(9, k, k, k, 0, 0, V, nullptr, nullptr) ||
      trifactop(8, k, k, k, 0, 0, V, nullptr, nullptr))
    return kDiagNotComputable;
  quad_form_packed(V, k, X0, k, P, c, 0);
  double det[2];
  lu_factor(k, k, q->tol, det, X0, q->workIndex);
  if (det[1] < 1.0 && std::fabs(det[0] * std::pow(10.0, det[1])) < kSqrtMinNormal) return kDiagNotComputable;
  if (symeig_packed(k, P, vec, k, V, eigWork) != 0) return kDiagNotComputable;
  // M = sum over the eigenpairs with 0 < lambda < 1 of sqrt(l)/(1+sqrt(l)) q q'.
  std::memset(P, 0, sizeof(double) * (size_t)k * (k + 1) / 2);
  for (int32_t h = 0; h < k; ++h) {
    const double lam = vec[h];
    if (!(lam > 0.0 && lam < 1.0)) continue;
    const double s = std::sqrt(lam);
    packed_rank1(V + (size_t)h * k, k, s / (1.0 + s), P);
  }
  for (int32_t i = 0; i < k; ++i)
    for (int32_t j = 0; j < k; ++j) V[(size_t)i * k + j] = P[packed_index(i, j)];
  lu_solve(0, k, k, k, k, X0, V, q->workIndex);
  // An exact fit is allowed here: k base records leave no residual at all.
  std::memset(b, 0, sizeof(double) * (size_t)k);
  if (trifactop(1, k, 1, d, d, 1, q->tri, q->tri + k, b)) return kDiagNotComputable;
  std::memset(vec, 0, sizeof(double) * (size_t)k);
  std::memset(c, 0, sizeof(double) * (size_t)k);
  qzUtilFileSeek(q->outFile, 0);
  RecordReader in(q, 1);
  int32_t j = 0;
  for (int32_t i = 0; i < n; ++i) {
    const double* rec = in.next();
    if (!rec) return kDiagFileFailed;
    double out = kMissing;
    if (!anymissing(rec, w)) {
      const double e = rec[k] - vddot(rec, b, k);
      if (j < k) {
        vec[j] = e;
      } else {
        if (j == k)
          for (int32_t r = 0; r < k; ++r) c[r] = vddot(V + (size_t)r * k, vec, k);
        out = e - vddot(rec, c, k);
      }
      ++j;
    }
    if (fileFailed(qzUtilFileWrite(q->outFile, &out, 8))) return kDiagFileFailed;
  }
  return 0;
}

int32_t archtest(DiagTestRequest* q) {
  const int32_t m = q->maxOrder, N = q->residCount, o = m + 2;
  const double sigma2 = q->errParams[1];
  double* W = q->work;
  double* r = W + m + 1;           // r_1 .. r_m at r[0 ..]
  double* x = r + m;               // m + 2
  double* ring = x + m + 2;        // m
  double* P = ring + m;            // packed, order m + 2
  double* stat = q->stat.arr;
  double* pv = q->pValue.arr;
  for (int32_t i = 0; i < 2 * m; ++i) pv[i] = kMissing;
  for (int32_t i = 0; i < m; ++i) stat[i] = stat[m + i] = kMissing;
  // The lag sums divide by N - k; the squares are compared with a variance.
  if (N < 3) return kDiagTooFew;
  if (notfinite(sigma2)) return kDiagBadInput;
  for (int32_t i = 0; i < m; ++i) stat[i] = 0.0;
  std::memset(P, 0, sizeof(double) * (size_t)o * (o + 1) / 2);
  std::memset(r, 0, sizeof(double) * (size_t)m);
  std::memset(ring, 0, sizeof(double) * (size_t)m);
  x[0] = 1.0;
  int32_t stored = 0, pos = 0, c = 0, u = 0;
  double C0 = 0.0;
  // The value stored j steps back (0 before the start).
  auto back = [&](int32_t j) { return j > stored ? 0.0 : ring[((pos - j) % m + m) % m]; };
  for (int32_t t = 0; t < N; ++t) {
    const double e = q->resid[t];
    double store;
    if (notfinite(e)) {
      store = sigma2;
      ++u;
    } else {
      for (int32_t j = 1; j <= m; ++j) x[j] = back(j);
      const double a = e * e, dt = a - sigma2;
      x[m + 1] = dt;
      packed_rank1(x, o, 1.0, P);
      for (int32_t j = 1; j <= std::min(c, m); ++j) r[j - 1] += (back(j) - sigma2) * dt;
      C0 += dt * dt;
      store = a;
      ++c;
    }
    if (m > 0) {
      ring[pos] = store;
      pos = (pos + 1) % m;
    }
    ++stored;
  }
  const double D = P[packed_index(m + 1, m + 1)];
  for (int32_t i = 0; i <= m; ++i) W[i] = P[packed_index(i, m + 1)];
  std::memset(q->sweepFlags, '0', (size_t)o);
  matsweep(P, 0, o, q->sweepFlags, q->tol);
  int32_t s = q->sweepFlags[0] == '1' ? 1 : 0;
  double sum = 0.0;
  for (int32_t k = 1; k <= m; ++k) {
    if (k >= N) {
      stat[k - 1] = kMissing;
      continue;
    }
    const double rk = C0 > kSqrtMinNormal ? r[k - 1] / C0 : 0.0;
    sum += rk * rk / (N - k);
    stat[k - 1] = (double)N * (N + 2) * sum;
    pv[k - 1] = chisqP(stat[k - 1], k);
    matsweep(P, k, o, q->sweepFlags, q->tol);
    if (q->sweepFlags[k] == '1') ++s;
    if (s == k + 1 && D > kSqrtMinNormal) {
      double explained = 0.0;
      for (int32_t i = 0; i <= k; ++i) explained += W[i] * P[packed_index(i, m + 1)];
      stat[m + k - 1] = (N - u) * explained / D;
      pv[m + k - 1] = chisqP(stat[m + k - 1], k);
    }
  }
  return 0;
}

int32_t sqresidtest(DiagTestRequest* q) {
  const int32_t m = q->maxOrder, N = q->residCount;
  const double sigma2 = q->errParams[1];
  double* ring = q->work;
  double* wsum = ring + m;
  double* S1 = wsum + m;
  double* S2 = S1 + m;
  double* S3 = S2 + m;
  for (int32_t i = 0; i < m; ++i) q->stat.arr[i] = q->pValue.arr[i] = kMissing;
  if (N < 3) return kDiagTooFew;
  if (notfinite(sigma2) || !(sigma2 > 0.0)) return kDiagBadInput;
  std::memset(q->work, 0, sizeof(double) * 5 * (size_t)m);
  for (int32_t t = 0; t < N; ++t) q->resid[t] = notfinite(q->resid[t]) ? sigma2 : q->resid[t] * q->resid[t];
  int32_t pos = 0;
  for (int32_t t = 0; t < N; ++t) {
    const double a = q->resid[t];
    double acc = 0.0;
    for (int32_t i = 1; i <= m; ++i) {
      acc += ring[((pos - i) % m + m) % m];
      wsum[i - 1] = acc;
    }
    for (int32_t k = 1; k <= std::min(t, m); ++k) {
      S1[k - 1] += wsum[k - 1];
      S2[k - 1] += wsum[k - 1] * wsum[k - 1];
      S3[k - 1] += wsum[k - 1] * a;
    }
    if (m > 0) {
      ring[pos] = a;
      pos = (pos + 1) % m;
    }
  }
  for (int32_t k = 1; k <= m && k < N; ++k) {
    const double V = 2.0 * S2[k - 1] - 2.0 * S1[k - 1] * S1[k - 1] / (N - k);
    const double z = V > 0.0 ? (S3[k - 1] / sigma2 - S1[k - 1]) / std::sqrt(V) : kMissing;
    q->stat.arr[k - 1] = z;
    q->pValue.arr[k - 1] = twoSidedNormalP(z);
  }
  return 0;
}

int32_t imhofterm(double x, void* ctx, double* value) {
  auto* c = static_cast<DwIntegrandContext*>(ctx);
  const double d = c->v[0];
  double re = 1.0, im = 0.0;
  for (int32_t k = 1; k <= c->n; ++k) {
    const double a = 2.0 * x * (c->v[k] - d);
    const double rk = std::pow(1.0 + a * a, 0.25), th = std::atan(a) / 2.0;
    const double fr = std::cos(th) / rk, fi = std::sin(th) / rk;
    if (k == 1) {
      re = fr;
      im = fi;
    } else {
      const double nr = re * fr - im * fi;
      im = re * fi + im * fr;
      re = nr;
    }
    // The remaining factors have modulus at most 1, so once the product's
    // modulus is negligible the weighted term x f(x) = -im is too. A cut on
    // the imaginary part scaled by x would let terms of order 1e-15 x into
    // the far tail, where they swamp a small integral.
    if (std::hypot(re, im) < 1.110223024625157e-15) {
      re = im = 0.0;
      break;
    }
  }
  *value = -im / x;
  if (*value != 0.0) ++c->count;
  return 0;
}

int32_t dwexact(DiagTestRequest* q) {
  const int32_t K = q->dwOrders;
  if (K <= 0) return 1;
  if (!q->dwDesign) return 2;
  const int32_t m = q->dwObs, p = q->dwColCount - q->dwColOmit1 - q->dwColOmit2, n = m - p;
  if (!q->work || !q->work2) return kDiagNoMemory;
  if (m < 1 || p < 0) return kDiagBadInput;
  // The residual form needs more observations than design columns.
  if (n < 1) return kDiagTooFew;
  const int32_t e = std::max(m, 5);
  double* P = q->work;
  double* Q = P + (size_t)e * (e + 1) / 2;
  double* v = Q + (size_t)e * e;             // statistic, then n eigenvalues
  double* T = v + e + 1;                     // 3n
  double* rv = T + 3 * (size_t)e;            // 2n (bisection), m (forming Q)
  double* aux = rv + 2 * (size_t)e + e;      // 2p
  auto* ind = reinterpret_cast<int32_t*>(q->work2);
  int32_t failed = 0;
  for (int32_t j = 1; j <= K; ++j) {
    int32_t rows = 0;
    for (; rows < m; ++rows) {
      const double* src = q->dwDesign + (size_t)rows * p;
      if (anymissing(src, p)) break;
      std::memcpy(Q + (size_t)rows * m, src, sizeof(double) * (size_t)p);
    }
    if (rows < m) return 3;
    // The rank tolerance is relative to the largest column norm.
    double big = 0.0;
    for (int32_t col = 0; col < p; ++col) {
      double s = 0.0;
      for (int32_t r = 0; r < m; ++r) s += Q[(size_t)r * m + col] * Q[(size_t)r * m + col];
      big = std::max(big, std::sqrt(s));
    }
    if (qr_decomp(m, p, 0, m, 0, nullptr, 1e-8 * big, Q, nullptr, aux, aux + p) != 0) return kDiagNotComputable;
    qr_apply(2, m, p, 0, m, 0, Q, nullptr, rv);
    std::memset(P, 0, sizeof(double) * (size_t)n * (n + 1) / 2);
    for (int32_t r = j; r < m; ++r) {
      for (int32_t i = 0; i < n; ++i) v[1 + i] = Q[(size_t)r * m + p + i] - Q[(size_t)(r - j) * m + p + i];
      packed_rank1(v + 1, n, 1.0, P);
    }
    tridiag_reduce_packed(n, P, T);
    if (symeig_bisect(n, -n, 0.0, T, v + 1, ind, rv) < n) return kDiagNotComputable;
    const double dj = q->dwStat[j - 1];
    double prob;
    if (notfinite(dj)) {
      prob = kMissing;
      ++failed;
    } else if (dj < 1.1368683772161608e-13) {
      prob = 0.0;
    } else {
      v[0] = dj;
      double S = 0.0, S2 = 0.0;
      for (int32_t i = 1; i <= n; ++i) {
        if (v[i] <= 1e-12) v[i] = 0.0;
        S += std::fabs(v[i] - dj);
        S2 += (v[i] - dj) * (v[i] - dj);
      }
      if (S < 1e-8) return kDiagNotComputable;
      DwIntegrandContext ctx{0, n, v};
      QuadRecord rec{};
      rec.eps = 5e-5;
      rec.kind = 2;
      rec.lower = 0.0;
      // Half a unit in the log of the abscissa: the stop rule of the first
      // pass weighs single terms, so a finer start cuts the tail off well
      // before the requested accuracy is reached.
      rec.step0 = 0.5;
      // Start where the integrand lives: its modulus is about
      // exp(-x^2 S2), so with hundreds of eigenvalues nothing is left at
      // x = 1 and sweeps started there stop before reaching the mass.
      rec.centre = 1.0 / std::sqrt(S2);
      rec.expBase = 1.0;
      rec.maxHalvings = 5;
      rec.convMode = 1;
      rec.strictEnds = 1;
      rec.maxCount = 32767;
      rec.integrand = imhofterm;
      rec.ctx = &ctx;
      double I = 0.0;
      if (quad_trap(&rec, &I) != 0 || rec.stop) {
        prob = kMissing;
        ++failed;
      } else {
        prob = std::clamp(I / 3.141592653589793 + 0.5, 0.0, 1.0);
      }
    }
    q->dwPValue[j - 1] = prob;
  }
  return failed >= K ? 1 : 0;
}

}  // namespace difftests
