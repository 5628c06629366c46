// Godfrey's LM test of serial correlation, orders 1 .. p from one factor of
// [regressors, lagged residuals, residual].
#include <cstring>

#include "tarvelix/difftests/internal.h"
#include "tarvelix/difftests/qrfactor.h"
#include "tarvelix/frame/numcheck.h"
#include "tarvelix/linalg/vecblas.h"
#include "tarvelix/prob/tdist.h"

namespace difftests {

namespace {

// The message call below passes 17, the character count of this text, so the two must change
// together.
constexpr char kGodfreyText[] = "Godfrey's LM test";

// Column c of the factor holds the test residual, so its squares from row firstRow + j to row c
// sum to the residual sum of squares after regressing on the first firstRow + j columns. One
// factor thus serves each order: with firstRow = 2, lagOrder = 3 and c = 5, order 1 sums rows 3 to
// 5 and order 3 only row 5.
void storeOrders(DiagTestRequest* q, int32_t firstRow, double S) {
  const int32_t c = q->testRegCount, d = q->workDim;
  for (int32_t j = 1; j <= q->lagOrder; ++j) {
    double ssr = 0.0;
    for (int32_t i = firstRow + j; i <= c; ++i) {
      const double r = q->tri[(int64_t)i * d + c];
      ssr += r * r;
    }
    const double r2 = 1.0 - ssr / S;
    // The negated test also catches the NaN that 0/0 gives when S is zero; the slots of that order
    // then stay as they were.
    if (!(r2 > 0.0)) continue;
    const double lm = r2 * q->usedCount;
    if (!q->skipStats) setSlot(q, q->stat, j - 1, lm);
    if (!q->skipPValues) setSlot(q, q->pValue, j - 1, chisq_upper(lm, j));
  }
}

}  // namespace

int32_t godfreytest(DiagTestRequest* q) {
  const int32_t n = q->obsCount, k = q->regCount, p = q->lagOrder, c = q->testRegCount, d = q->workDim;
  const int32_t wp = c + q->testDepCount;
  const bool listForm = q->variant != 1;
  const double* b = q->work;
  double* ring = q->work + ((listForm || q->residualsGiven) ? 0 : k);
  double S = 0.0;
  if (listForm) {
    b = q->coef;
  } else if (!q->residualsGiven) {
    q->firstObs = 1;
    q->lastObs = n;
    const int32_t rc = testrows(q);
    if (q->usedCount < k) {
      diagMsg(q, 505);
      return kDiagTooFew;
    }
    if (rc) {
      diagMsg(q, 507, {MsgArg::N(kGodfreyText, 17)});
      return kDiagNotComputable;
    }
    // The squared corner of the factor is the residual sum of squares of the original regression,
    // read here because tri is cleared for the second factor.
    S = q->tri[(int64_t)k * d + k] * q->tri[(int64_t)k * d + k];
    if (S == 0.0) return kDiagNotComputable;
    if (trifactop(1, k, 1, d, d, 1, q->tri, q->tri + k, q->work)) return kDiagNotComputable;
  }
  // Lag list variant: ring rows keep the raw residual in column wp and the
  // raw regressors in columns 0 .. k-1.
  const int32_t q1 = listForm ? q->lagCount1 : 0;
  const int32_t ringRows = listForm ? p + (q->lagMax1 > q->lagMax2 ? q->lagMax1 : q->lagMax2) + 1 : p + 1;
  const int32_t rowLen = listForm ? wp + 1 : wp;
  std::memset(q->tri, 0, sizeof(double) * (size_t)d * (d + 1));
  std::memset(ring, 0, sizeof(double) * (size_t)ringRows * rowLen);
  q->usedCount = 0;
  int32_t pos = 0, loaded = 0;
  // Lags count complete records, since pos moves only for those, and the zeroed ring makes lags
  // before the first one read as 0. Reducing lag first keeps the index nonnegative: pos 0, lag 2
  // and 4 rows give row 2.
  auto back = [&](int32_t lag) { return ring + (int64_t)((pos - lag % ringRows + ringRows) % ringRows) * rowLen; };
  RecordReader in(q, 1);
  for (int32_t t = 0; t < n; ++t) {
    const double* rec = in.next();
    if (!rec) return kDiagFileFailed;
    if (anymissing(rec, k + 1)) continue;
    ++q->usedCount;
    double* row = ring + (int64_t)pos * rowLen;
    std::memset(row, 0, sizeof(double) * (size_t)rowLen);
    const double e = q->residualsGiven ? rec[k] : rec[k] - vddot(rec, b, k);
    if (!listForm) {
      if (q->residualsGiven) S += e * e;
      std::memcpy(row, rec, sizeof(double) * (size_t)k);
      for (int32_t j = 1; j <= p; ++j) row[k + j - 1] = back(j)[c];
      row[c] = e;
    } else {
      row[wp] = e;
      double adj = e;
      for (int32_t i = 1; i <= q1; ++i) adj += q->coef[k + i - 1] * back(q->lagList1[i - 1])[wp];
      S += adj * adj;
      if (q->variant == 2) {
        for (int32_t j = 0; j < k; ++j) {
          double x = rec[j];
          for (int32_t i = 1; i <= q1; ++i) x += q->coef[k + i - 1] * back(q->lagList1[i - 1])[j];
          row[j] = x;
        }
        for (int32_t i = 1; i <= q1; ++i) row[k + i - 1] = back(q->lagList1[i - 1])[wp];
        for (int32_t j = 1; j <= p; ++j) row[k + q1 + j - 1] = back(q->lagMax1 + j)[wp];
      }
      row[c] = adj;
    }
    if (addFactorRow(q, row, wp, &loaded)) return kDiagNotComputable;
    // Filtering later records needs the raw regressors, so they replace the filtered ones once the
    // row is in the factor.
    if (listForm) std::memcpy(row, rec, sizeof(double) * (size_t)k);
    pos = (pos + 1) % ringRows;
  }
  storeOrders(q, listForm ? k + q1 : k, S);
  return kDiagOk;
}

}  // namespace difftests
