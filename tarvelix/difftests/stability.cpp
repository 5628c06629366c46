// CUSUM and CUSUM-of-squares tests on the recursive residuals, written as
// one output record per input record.
#include <cmath>
#include <cstring>

#include "host/catalogs.h"
#include "tarvelix/difftests/internal.h"
#include "tarvelix/difftests/qrfactor.h"
#include "host/missing.h"
#include "tarvelix/frame/numcheck.h"
#include "tarvelix/linalg/vecblas.h"

namespace difftests {

namespace {

// Coefficients of the large-sample expansion in durbin_c0 for one test level. They carry a factor
// of 100000, which the final 1e-5 there takes out.
struct C0Level {
  double alpha;
  double A, B, C;  // above n' = 100
};

// The rows run in the same order as those of kC0Table, since the index from levelOf picks from
// both; row 1 is also the fallback.
constexpr C0Level kC0[] = {
    {0.01, 162762.36, 123658.61, 67037.24},
    {0.05, 135810.15, 88586.94, 67012.18},
    {0.1, 122387.34, 73516.97, 67000.69},
};

// Durbin's critical values for n' = 1 .. 100, one row per level of kC0:
// the exact upper points of the largest excess of the cumulated fractions
// over their expected line, computed by tools/durbin/c0gen.cpp.
constexpr double kC0Table[3][100] = {
#include "tarvelix/difftests/c0table.inc"
};

int levelOf(double alpha) {
  for (int i = 0; i < 3; ++i)
    if (std::fabs(alpha - kC0[i].alpha) < 1e-6) return i;
  return 1;
}

}  // namespace

// An n' below 2, zero and negatives included, takes the first table entry: with one residual
// stabtest passes 1 / 2 - 1 = -1.
double durbin_c0(double alpha, int32_t nprime) {
  const int i = levelOf(alpha);
  if (nprime < 2) return kC0Table[i][0];
  if (nprime <= 100) return kC0Table[i][nprime - 1];
  const C0Level& l = kC0[i];
  const double np = nprime;
  // Rounds to five decimals: level 0.05 with n' = 400 gives (135810.15 - 221.47 - 3350.61) / 20 =
  // 6611.90, so 0.06612.
  return std::floor((l.A - l.B / np - l.C / std::sqrt(np)) / std::sqrt(np) + 0.5) * 1e-5;
}

// Works in two passes over outFile, because the scale (sigma or the total S2) is known only after
// the last record: the first writes raw sums, the second reads each row back, scales it and adds
// the bounds.
int32_t stabtest(DiagTestRequest* q) {
  const int32_t n = q->obsCount, k = q->regCount, c = q->testRegCount, d = q->workDim;
  const bool cusum = q->testKind == kDiagCusum;
  if (n <= k) return kDiagTooFew;
  double* b = q->work;
  double* A = b + k;
  double* out = A + (int64_t)k * (k + 1);
  const int32_t w = q->depCount + k;
  std::memset(q->tri, 0, sizeof(double) * (size_t)d * (d + 1));
  RecordReader in(q, 1);
  qzUtilFileSeek(q->outFile, 0);
  int32_t T = 0, loaded = 0;
  double S1 = 0.0, S2 = 0.0;
  for (int32_t t = 0; t < n; ++t) {
    const double* rec = in.next();
    if (!rec) return kDiagFileFailed;
    // Incomplete records and the first k complete ones keep this all-missing row, which the second
    // pass recognizes by its first column and leaves alone.
    moddiag_fill(kMissing, out, c);
    if (!anymissing(rec, w)) {
      ++T;
      if (addFactorRow(q, rec, w, &loaded)) return kDiagNotComputable;
      double wr = 0.0, v = 0.0;
      // The factor already holds this record, but b and A still come from the fit on the T - 1
      // complete records before it, which makes the residual a one-step-ahead one.
      if (T >= k + 1) {
        const double yhat = vddot(rec, b, k);
        v = 1.0;
        for (int32_t i = 0; i < k; ++i) {
          // Builds v = 1 + x'Ax from the packed lower triangle, so off-diagonal terms count twice.
          v += A[(int64_t)i * (i + 1) / 2 + i] * rec[i] * rec[i];
          for (int32_t j = 0; j < i; ++j) v += 2.0 * A[(int64_t)i * (i + 1) / 2 + j] * rec[i] * rec[j];
        }
        wr = (rec[k] - yhat) / std::sqrt(v);
        S2 += wr * wr;
        if (cusum) S1 += wr;
      }
      // At T = k the first fit is solved without a residual; it serves the next complete record.
      if (T >= k) {
        if (trifactop(1, k, 1, d, d, 1, q->tri, q->tri + k, b)) return kDiagNotComputable;
        if (T >= k + 1) {
          if (cusum) {
            out[0] = wr;
            out[1] = v;
            out[2] = S1;
          } else {
            out[0] = S2;
          }
        }
        std::memset(A, 0, sizeof(double) * (size_t)k * k);
        if (trifactop(3, k, k, d, 0, k, q->tri, nullptr, A) || trifactop(9, k, k, k, 0, 0, A, nullptr, nullptr) ||
            trifactop(8, k, k, k, 0, 0, A, nullptr, nullptr))
          return kDiagNotComputable;
      }
    }
    const int wrc = qzUtilFileWrite(q->outFile, out, 8 * (int64_t)c);
    if (wrc < 0) {
      qzMsgPutRc((uint32_t)wrc);
      return kDiagFileFailed;
    }
  }
  if (T <= k) return kDiagTooFew;
  // These variants end with the unscaled residual, v and running sum.
  if (cusum && q->variant >= 1 && q->variant <= 3) return kDiagOk;
  const int32_t m = T - k;
  double sigma = 0.0, c0 = 0.0;
  if (cusum) {
    if (m <= 1) return kDiagTooFew;
    const double arg = (S2 - S1 * S1 / m) / (m - 1);
    // A variance that is not positive gives sigma 0, and the scaled sums become missing instead of
    // being divided by zero.
    sigma = arg > 0.0 ? std::sqrt(arg) : 0.0;
  } else {
    c0 = durbin_c0(q->alpha, m / 2 - 1);
  }
  const double a = std::fabs(q->alpha - 0.01) < 1e-6 ? 1.143 : std::fabs(q->alpha - 0.1) < 1e-6 ? 0.85 : 0.948;
  const double sm = std::sqrt((double)m);
  for (int32_t r = 0; r < n; ++r) {
    const int64_t at = 8 * (int64_t)c * r;
    qzUtilFileSeek(q->outFile, at);
    const int rrc = qzUtilFileRead(q->outFile, out, 8 * (int64_t)c);
    if (rrc < 0) {
      qzMsgPutRc((uint32_t)rrc);
      return kDiagFileFailed;
    }
    if (!std::isfinite(out[0])) continue;
    if (cusum) {
      out[2] = sigma > 0.0 ? out[2] / sigma : kMissing;
      const double bound = a * (sm + 2.0 * (r + 1 - k) / sm);
      out[3] = bound;
      out[4] = -bound;
    } else {
      out[0] = S2 > 0.0 ? out[0] / S2 : kMissing;
      const double L = (double)(r + 1 - k) / m;
      out[1] = c0 + L;
      out[2] = L - c0;
    }
    qzUtilFileSeek(q->outFile, at);
    const int wrc = qzUtilFileWrite(q->outFile, out, 8 * (int64_t)c);
    if (wrc < 0) {
      qzMsgPutRc((uint32_t)wrc);
      return kDiagFileFailed;
    }
  }
  return kDiagOk;
}

}  // namespace difftests
