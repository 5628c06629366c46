// Jarque-Bera test of the regression residuals.
#include <cmath>

#include "tarvelix/difftests/internal.h"
#include "tarvelix/difftests/qrfactor.h"
#include "host/missing.h"
#include "tarvelix/frame/numcheck.h"
#include "tarvelix/linalg/vecblas.h"
#include "tarvelix/prob/tdist.h"

namespace difftests {

int32_t normtest(DiagTestRequest* q) {
  static constexpr char kText[] = "Normality test";
  const int32_t n = q->obsCount, k = q->regCount, d = q->workDim;
  // Set before the first early return, so a run that fails leaves both measures missing.
  q->skewness = kMissing;
  q->kurtosis = kMissing;
  q->firstObs = 1;
  q->lastObs = n;
  const int32_t rc = testrows(q);
  const int32_t N = q->usedCount;
  if (N < k) {
    diagMsg(q, 508, {MsgArg::N(kText, 14)});
    return kDiagTooFew;
  }
  if (rc) {
    diagMsg(q, 507, {MsgArg::N(kText, 14)});
    return kDiagNotComputable;
  }
  // Column k of the factor is the right-hand side; the solution goes to work, where the second
  // pass reads the coefficients to form each residual.
  if (trifactop(1, k, 1, d, d, 1, q->tri, q->tri + k, q->work)) return kDiagNotComputable;
  const double sse = q->tri[(int64_t)k * d + k] * q->tri[(int64_t)k * d + k];
  if (sse == 0.0) return kDiagNotComputable;
  double m3 = 0.0, m4 = 0.0;
  RecordReader in(q, 1);
  for (int32_t t = 0; t < n; ++t) {
    const double* rec = in.next();
    if (!rec) return kDiagFileFailed;
    if (anymissing(rec, k + 1)) continue;
    const double u = rec[k] - vddot(rec, q->work, k);
    m3 += u * u * u;
    m4 += u * u * u * u;
  }
  const double s = std::sqrt(sse);
  // The residuals are not centred on their mean. With N = 4 and residuals 1, -1, 1, -1, m3 is 0
  // and m4 and sse are 4, so skew is 0, kurt is 4 * 4 / 16 - 3 = -2 and jb is 4 * 4 / 24, about
  // 0.67.
  const double skew = std::sqrt((double)N) * m3 / (s * s * s);
  const double kurt = N * m4 / (sse * sse) - 3.0;
  q->skewness = skew;
  q->kurtosis = kurt;
  const double jb = N * (skew * skew / 6.0 + kurt * kurt / 24.0);
  if (!q->skipStats) setSlot(q, q->stat, 0, jb);
  if (jb > 0.0 && !q->skipPValues) setSlot(q, q->pValue, 0, chisq_upper(jb, 2));
  return kDiagOk;
}

}  // namespace difftests
