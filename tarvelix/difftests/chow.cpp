// Chow and predictive Chow tests at one or more break points.
#include "tarvelix/difftests/internal.h"
#include "host/missing.h"
#include "tarvelix/prob/tdist.h"

namespace difftests {

namespace {

constexpr char kChowText[] = "Chow test";
constexpr int32_t kChowLen = 9;
// compute_pchow's result for an exact fit of the fitted window.
constexpr int32_t kExactFit = -9;

double ssrOf(const DiagTestRequest* q) {
  const double r = q->tri[(int64_t)q->regCount * q->workDim + q->regCount];
  return r * r;
}

// An exact fit of the loaded window: its residual sum of squares is the
// rounding of the dependent values' sum of squares (below 1e-24 of it, a
// residual norm below 1e-12 of theirs), and any F built on it is a ratio
// of rounding.
bool exactFit(const DiagTestRequest* q) {
  double yy = 0;
  for (int32_t k = 0; k <= q->regCount; ++k) {
    const double v = q->tri[(int64_t)k * q->workDim + q->regCount];
    yy += v * v;
  }
  return ssrOf(q) <= 1e-24 * yy;
}

// Loads a window; 0 loaded, 1 too few records (message 508), 2 failed (507).
int32_t loadWindow(DiagTestRequest* q, int32_t first, int32_t last, const char* text, int32_t len) {
  q->firstObs = first;
  q->lastObs = last;
  const int32_t rc = testrows(q);
  if (q->usedCount < q->regCount) {
    diagMsg(q, 508, {MsgArg::N(text, len)});
    return 1;
  }
  if (rc) {
    diagMsg(q, 507, {MsgArg::N(text, len)});
    return 2;
  }
  return 0;
}

}  // namespace

int32_t compute_pchow(DiagTestRequest* q, double S, int32_t k, int32_t, int32_t b, int32_t N, const char* text,
                      double* statOut, double* pOut, double* numDfOut, double* denDfOut) {
  const int32_t n = q->obsCount;
  const int32_t len = (int32_t)__builtin_strlen(text);
  int32_t first, last;
  if (b - 1 > k) {
    first = 1;
    last = b - 1;
  } else if (n - b >= k) {
    first = b;
    last = n;
  } else {
    diagMsg(q, 508, {MsgArg::N(text, len)});
    *statOut = *pOut = kMissing;
    return kDiagOk;
  }
  const int32_t w = loadWindow(q, first, last, text, len);
  if (w == 1) {
    *statOut = *pOut = kMissing;
    return kDiagOk;
  }
  if (w == 2) return kDiagNotComputable;
  const int32_t m = q->usedCount;
  const double S1 = ssrOf(q);
  const bool exact = exactFit(q);
  const double df1 = N - m, df2 = m - k;
  if (df1 > 0 && df2 > 0) {
    if (exact) {
      // An exact fit of the fitted subsample leaves F undefined: no number,
      // the test's warning, and the request's status says so (chowrun).
      *statOut = *pOut = *numDfOut = *denDfOut = kMissing;
      diagMsg(q, 523, {MsgArg::N(text, len), MsgArg::I(b)});
      return kExactFit;
    }
    const double F = (S - S1) * df2 / (S1 * df1);
    if (F > 0.0) {
      *statOut = F;
      *pOut = f_upper(F, df1, df2);
    } else {
      *statOut = *pOut = kMissing;
    }
    *numDfOut = df1;
    *denDfOut = df2;
    return kDiagOk;
  }
  if (df1 <= 0)
    *numDfOut = kMissing;
  else
    *denDfOut = kMissing;
  return kDiagOk;
}

int32_t chowrun(DiagTestRequest* q) {
  const int32_t n = q->obsCount, k = q->regCount;
  if (q->variant != 2 && k <= 0) {
    diagMsg(q, 514, {MsgArg::N(kChowText, kChowLen)});
    return kDiagNotComputable;
  }
  const int32_t full = loadWindow(q, 1, n, kChowText, kChowLen);
  if (full == 1) return kDiagTooFew;
  if (full == 2) return kDiagNotComputable;
  const int32_t N = q->usedCount;
  const double S = ssrOf(q);
  const int32_t points = q->lagListGiven > 0 ? q->lagCount : 1;
  // One rule for both forms: a break point whose fitted subsamples are
  // exact gets no statistic and a warning, the other points are still
  // tested, and the request ends not computable.
  bool exact = false;
  for (int32_t i = 0; i < points; ++i) {
    const int32_t b = q->lagListGiven > 0 ? q->lag.list[i] : q->lag.lag;
    // Work in locals; the slots take what the test gives (single or list form).
    double st = kMissing, pv = kMissing, nd = kMissing, dd = kMissing;
    auto store = [&] {
      if (!q->skipStats) setSlot(q, q->stat, i, st);
      if (!q->skipPValues) setSlot(q, q->pValue, i, pv);
      setSlot(q, q->numDf, i, nd);
      setSlot(q, q->denDf, i, dd);
    };
    if (q->variant == 2) {
      const int32_t rc = compute_pchow(q, S, k, q->workDim, b, N, kChowText, &st, &pv, &nd, &dd);
      store();
      if (rc == kDiagNotComputable) return rc;
      if (rc == kExactFit) exact = true;
      continue;
    }
    const int32_t w1 = loadWindow(q, 1, b - 1, kChowText, kChowLen);
    if (w1 == 2) return kDiagNotComputable;
    if (w1 == 1) {
      store();
      continue;
    }
    const double S1 = ssrOf(q);
    const bool exact1 = exactFit(q);
    const int32_t T1 = q->usedCount;
    const int32_t w2 = loadWindow(q, b, n, kChowText, kChowLen);
    if (w2 == 2) return kDiagNotComputable;
    if (w2 == 1) {
      store();
      continue;
    }
    const double S2 = ssrOf(q);
    const bool exact2 = exactFit(q);
    const int32_t T2 = q->usedCount;
    const double df2 = T1 + T2 - 2.0 * k;
    if (exact1 && exact2) {
      diagMsg(q, 523, {MsgArg::N(kChowText, kChowLen), MsgArg::I(b)});
      exact = true;
    } else if (S1 + S2 > 0.0) {
      const double F = (S - S1 - S2) * df2 / ((S1 + S2) * k);
      if (F > 0.0) {
        st = F;
        pv = f_upper(F, k, df2);
      }
      nd = k;
      dd = df2;
    }
    store();
  }
  return exact ? kDiagNotComputable : kDiagOk;
}

}  // namespace difftests
