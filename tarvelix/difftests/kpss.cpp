// The stationarity test of kind 10 on the residual records: the statistic
// from the partial sums and a kernel estimate of the long-run variance,
// with a given or automatically chosen bandwidth.
#include <algorithm>
#include <bit>
#include <cmath>

#include "host/distext.h"
#include "host/ext.h"
#include "host/missing.h"
#include "host/msg.h"
#include "tarvelix/difftests/internal.h"
#include "tarvelix/difftests/offered.h"
#include "tarvelix/frame/numcheck.h"

namespace difftests {

namespace {


// Critical values at 10%, 5% and 1% by trendKind.
constexpr double kKpssCrit[3][3] = {{1.195, 1.656, 2.759}, {0.347, 0.463, 0.739}, {0.119, 0.146, 0.216}};

// The dependent values of the complete records, in order, into e; the
// count, or -1 after a reported read failure.
int32_t completeResiduals(DiagTestRequest* q, double* e) {
  const int32_t w = q->depCount + q->regCount;
  RecordReader in(q, 1);
  int32_t n = 0;
  for (int32_t i = 0; i < q->obsCount; ++i) {
    const double* rec = in.next();
    if (!rec) return -1;
    if (!anymissing(rec, w)) e[n++] = rec[w - 1];
  }
  return n;
}

double kernelWeight(int32_t kernelKind, int32_t j, int32_t L) {
  if (kernelKind == 0) return j <= L ? 1.0 - (double)j / (L + 1) : 0.0;
  const double x = (double)j / L;
  if (!(x > 0.0)) return 0.0;
  const double z = 18.84955592153876 * x / 5.0;
  return 25.0 * (std::sin(z) / z - std::cos(z)) / (118.4352528130723 * x * x);
}

}  // namespace

int32_t kpssAutoBandwidth(const double* e, int32_t n, int32_t kernelKind, int32_t* L) {
  *L = 0;
  const int32_t q = kernelKind == 0 ? 1 : 2;
  const double c = kernelKind == 0 ? 1.1447 : 1.3221, a = kernelKind == 0 ? 9.0 : 25.0;
  const int32_t m = (int32_t)std::floor(std::pow((double)n, 2.0 / a));
  double S0 = 0.0, S1 = 0.0, Sq = 0.0;
  for (int32_t t = 0; t < n; ++t) {
    S0 += e[t] * e[t];
    for (int32_t j = 1; j <= std::min(n - 1 - t, m); ++j) {
      const double p = 2.0 * e[t] * e[t + j];
      S1 += p;
      Sq += p * (q == 1 ? (double)j : (double)j * j);
    }
  }
  const double s = S0 + S1;
  if (!(s > 0.0)) return 1;
  const double r = Sq / s;
  *L = (int32_t)std::min((double)n, std::floor(c * std::pow(n * r * r, 1.0 / (2 * q + 1))));
  return 0;
}

int32_t kpsstest(DiagTestRequest* q) {
  if (q->trendKind < 0 || q->trendKind > 2) return kDiagBadInput;
  double* e = q->work;
  // Exactly the complete records: an incomplete one is not a zero residual.
  const int32_t n = completeResiduals(q, e);
  if (n < 0) return kDiagFileFailed;
  int32_t L = q->bandwidth;
  // A window wider than the lags the series has is not an estimate.
  if (L >= n) return kDiagBadInput;
  if (L < 0) kpssAutoBandwidth(e, n, q->kernelKind, &L);
  double P = 0.0, SS = 0.0, C = 0.0, A = 0.0;
  for (int32_t t = 0; t < n; ++t) {
    P += e[t];
    SS += e[t] * e[t];
    C += P * P;
    for (int32_t j = 1; j <= std::min(n - 1 - t, L); ++j) A += 2.0 * e[t] * e[t + j] * kernelWeight(q->kernelKind, j, L);
  }
  const double eta = C / (SS + A) / n;
  setSlot(q, q->stat, 0, eta);
  if (!notfinite(eta)) {
    const auto* ext = static_cast<const KpssExtension*>(qzExtensionLoad(kKpssExtName, 5, 0));
    if (!ext || !ext->fn[12]) return kDiagBadInput;
    const double params[3] = {q->trendKind + 1.0, (double)(q->regCount - q->variant), (double)n};
    double p = kMissing;
    const int32_t status = ext->fn[12](params, &eta, 1, &p);
    qzExtensionRelease(ext);
    if (status != 0) return status;
    if (!notfinite(p)) setSlot(q, q->pValue, 0, 1.0 - p);
  }
  q->bandwidth = L;
  const int32_t row = q->trendKind;
  q->critValue10 = kKpssCrit[row][0];
  q->critValue5 = kKpssCrit[row][1];
  q->critValue1 = kKpssCrit[row][2];
  return 0;
}

int32_t kpssbandwidth(DiagTestRequest* q, int32_t kernelKind, int32_t* bandwidth) {
  *bandwidth = 0;
  const int32_t n = completeResiduals(q, q->work);
  if (n < 0) return 1;
  return kpssAutoBandwidth(q->work, n, kernelKind, bandwidth);
}

}  // namespace difftests
