// RESET: F tests of the first 1 .. m powers of the fitted values added to
// the regression, all from one factor of [x, yhat^2 .. yhat^(m+1), y].
#include <cstring>

#include "tarvelix/difftests/internal.h"
#include "tarvelix/difftests/qrfactor.h"
#include "host/missing.h"
#include "tarvelix/frame/numcheck.h"
#include "tarvelix/linalg/packed.h"
#include "tarvelix/linalg/vecblas.h"
#include "tarvelix/prob/tdist.h"

namespace difftests {

// Works in two passes. The first factors [x, y] and solves for the fitted coefficients; the second
// rereads the records, appends powers of each fitted value and builds one wider factor. Since the
// leading K columns of a triangular factor are the factor of those columns alone, every j is
// tested without another read.
int32_t multiftest(DiagTestRequest* q) {
  const int32_t n = q->obsCount, k = q->regCount, m = q->fTestCount, c = q->testRegCount, d = q->workDim;
  const int32_t wp = c + 1;
  const char* name = "";
  int32_t nameLen = 0;
  qzMsgTextGet(kDiagMsgDomain, 338, &name, &nameLen);
  double* beta = q->work;
  double* M = beta + c;
  double* saved = M + (int64_t)(m + 1) * (m + 2) / 2;
  double* inv = saved + 2 * m + 2;

  q->firstObs = 1;
  q->lastObs = n;
  const int32_t rc = testrows(q);
  const int32_t N = q->usedCount;
  // The count is tested before rc, so a shortage of rows is reported as such even when testrows
  // failed too.
  if (N < k) {
    diagMsg(q, 508, {MsgArg::N(name, nameLen)});
    return kDiagTooFew;
  }
  if (rc) {
    diagMsg(q, 507, {MsgArg::N(name, nameLen)});
    return kDiagNotComputable;
  }
  if (trifactop(1, k, 1, d, d, 1, q->tri, q->tri + k, beta)) return kDiagNotComputable;
  // Kept beyond inv because beta and inv are both overwritten later; the c + 1 bound matters at c
  // = 1, where the augmented row needs two doubles but c * c is one.
  double* b = inv + (c * c > c + 1 ? c * c : c + 1);  // the initial coefficients
  std::memcpy(b, beta, sizeof(double) * (size_t)k);

  // Augmented factor.
  std::memset(q->tri, 0, sizeof(double) * (size_t)d * (d + 1));
  RecordReader in(q, 1);
  int32_t loaded = 0;
  double* row = inv;  // c*c doubles, room for the augmented row
  for (int32_t t = 0; t < n; ++t) {
    const double* rec = in.next();
    if (!rec) return kDiagFileFailed;
    if (anymissing(rec, k + 1)) continue;
    const double yhat = vddot(rec, b, k);
    std::memcpy(row, rec, sizeof(double) * (size_t)k);
    double pw = yhat;
    // Multiplying before storing makes the first added column the square: yhat = 3 with m = 2
    // stores 9 and 27.
    for (int32_t j = 0; j < m; ++j) {
      pw *= yhat;
      row[k + j] = pw;
    }
    row[c] = rec[k];
    if (addFactorRow(q, row, wp, &loaded)) return kDiagNotComputable;
  }
  moddiag_fill(kMissing, q->stat.arr, m);
  moddiag_fill(kMissing, q->pValue.arr, m);

  for (int32_t j = 1; j <= m; ++j) {
    const int32_t K = k + j;
    if (trifactop(1, K, 1, d, d, 1, q->tri, q->tri + c, beta)) return kDiagNotComputable;
    // Squares of the y column from row K down, so powers not yet admitted count as residual: k =
    // 2, m = 3, j = 1 sums rows 3 to 5.
    double ssr = 0.0;
    for (int32_t i = K; i <= c; ++i) ssr += q->tri[(int64_t)i * d + c] * q->tri[(int64_t)i * d + c];
    std::memset(inv, 0, sizeof(double) * (size_t)K * K);
    if (trifactop(3, K, K, d, 0, K, q->tri, nullptr, inv)) return kDiagNotComputable;
    // With L the transposed inverse of R, L'L is the inverse of X'X, here packed.
    if (trifactop(9, K, K, K, 0, 0, inv, nullptr, nullptr)) return kDiagNotComputable;
    if (trifactop(8, K, K, K, 0, 0, inv, nullptr, nullptr)) return kDiagNotComputable;
    for (int32_t i = 0; i < j; ++i) {
      for (int32_t l = 0; l <= i; ++l) M[packed_index(i, l)] = inv[packed_index(k + i, k + l)];
      M[packed_index(j, i)] = beta[k + i];
    }
    // Sweeping the j pivots of this bordered matrix leaves minus the quadratic form b'V^-1 b in
    // the zero corner.
    M[packed_index(j, j)] = 0.0;
    double* diagSaved = saved;
    for (int32_t i = 0; i < j; ++i) diagSaved[i] = M[packed_index(i, i)];
    std::memset(q->workFlags, '0', (size_t)j + 1);
    // Tolerances use the diagonal saved beforehand, as each sweep changes the later pivots.
    for (int32_t i = 0; i < j; ++i) matsweep(M, i, j + 1, q->workFlags, q->tol * diagSaved[i]);
    for (int32_t i = 0; i < j; ++i)
      if (q->workFlags[i] != '1') return kDiagNotComputable;
    const double Q = -M[packed_index(j, j)];
    // Otherwise both entries stay missing.
    if (Q > 0.0 && ssr > 0.0) {
      const double F = (Q / ssr) * (N - K) / j;
      q->stat.arr[j - 1] = F;
      q->pValue.arr[j - 1] = f_upper(F, j, N - K);
    }
  }
  return kDiagOk;
}

}  // namespace difftests
