// The saved copy of the records and the regression residuals that the
// single-series tests work on.
#include <cstring>
#include <vector>

#include "host/catalogs.h"
#include "host/pool.h"
#include "tarvelix/difftests/internal.h"
#include "tarvelix/difftests/qrfactor.h"
#include "tarvelix/frame/numcheck.h"
#include "tarvelix/linalg/vecblas.h"

namespace difftests {

namespace {

bool failed(int rc) {
  if (rc >= 0) return false;
  qzMsgPutRc((uint32_t)rc);
  return true;
}

// Subtracts adjust(record, index) from the dependent value of every
// complete record. With the records in memory they go to a copy of the
// array from the call's pool, and `data` points to it until the driver
// gives the caller's pointer back; the caller's array is never changed.
// Otherwise each record is rewritten in place in the utility file.
template <class Adjust>
int32_t rewriteDependent(DiagTestRequest* q, Adjust adjust) {
  const int32_t n = q->obsCount, k = q->regCount, w = k + 1;
  if (q->dataInMemory) {
    auto* copy = static_cast<double*>(qzPoolAlloc(q->pool, sizeof(double) * (size_t)n * w + 8, kPoolScratch));
    if (!copy) return kDiagNoMemory;
    std::memcpy(copy, q->data, sizeof(double) * (size_t)n * w);
    for (int32_t i = 0; i < n; ++i) {
      double* rec = copy + (int64_t)i * w;
      if (!anymissing(rec, w)) rec[k] -= adjust(rec, i);
    }
    q->data = copy;
    return 0;
  }
  const int64_t len = 8 * (int64_t)w;
  qzUtilFileSeek(q->utilFile, 0);
  for (int32_t i = 0; i < n; ++i) {
    if (failed(qzUtilFileRead(q->utilFile, q->rowBuf, len))) return kDiagFileFailed;
    if (anymissing(q->rowBuf, w)) continue;
    q->rowBuf[k] -= adjust(q->rowBuf, i);
    qzUtilFileSeek(q->utilFile, i * len);
    if (failed(qzUtilFileWrite(q->utilFile, q->rowBuf, len))) return kDiagFileFailed;
  }
  return 0;
}

}  // namespace

int32_t utilcopy(DiagTestRequest* q) {
  if (q->dataInMemory || !q->utilFile || q->savedFile) return 0;
  const int64_t len = 8 * (int64_t)(q->regCount + 1);
  qzUtilFileSeek(q->utilFile, 0);
  HostUtilFileAttr attr{(int32_t)len, 0};
  if (failed(qzUtilFileCreate(&q->savedFile, &attr))) {
    q->savedFile = nullptr;
    return kDiagFileFailed;
  }
  qzUtilFileSeek(q->savedFile, 0);
  for (int32_t i = 0; i < q->obsCount; ++i) {
    if (failed(qzUtilFileRead(q->utilFile, q->rowBuf, len))) return kDiagFileFailed;
    qzUtilFileSeek(q->savedFile, i * len);
    if (failed(qzUtilFileWrite(q->savedFile, q->rowBuf, len))) return kDiagFileFailed;
  }
  return 0;
}

int32_t utilrestore(DiagTestRequest* q) {
  if (q->dataInMemory || !q->savedFile) return 0;
  const int64_t len = 8 * (int64_t)(q->regCount + 1);
  qzUtilFileSeek(q->utilFile, 0);
  qzUtilFileSeek(q->savedFile, 0);
  for (int32_t i = 0; i < q->obsCount; ++i) {
    if (failed(qzUtilFileRead(q->savedFile, q->rowBuf, len))) return kDiagFileFailed;
    qzUtilFileSeek(q->utilFile, i * len);
    if (failed(qzUtilFileWrite(q->utilFile, q->rowBuf, len))) return kDiagFileFailed;
  }
  if (failed(qzUtilFileClose(q->savedFile, 1))) return kDiagFileFailed;
  q->savedFile = nullptr;
  return 0;
}

// Residuals of the dependent value on the k regressors.
int32_t regresid(DiagTestRequest* q) {
  const int32_t k = q->regCount;
  int32_t rc = factorRecords(q, k + 1, [](const double* rec, int32_t) { return rec; });
  if (rc == 0) rc = solveFactor(q, k, q->qrWork);
  if (rc) return rc;
  const double* b = q->qrWork;
  return rewriteDependent(q, [&](const double* rec, int32_t) { return vddot(rec, b, k); });
}

// Residuals of the dependent value on the regressors and the deterministic
// columns of trendKind (variant 1: the regressors already hold the
// constant); t counts the complete records.
int32_t detrendresid(DiagTestRequest* q) {
  const int32_t k = q->regCount, tk = q->trendKind, v = q->variant, d = q->workDim;
  if (tk < 0 || tk > 2 || v < 0 || v > 1 || (tk == 0 && v == 1)) return kDiagNotComputable;
  const int32_t c = tk + k - v;
  if (c < 1 || c + 1 > d) return kDiagNotComputable;
  std::vector<double> row((size_t)c + 1);
  auto build = [&](const double* rec, int64_t t) {
    int32_t at = 0;
    for (; at < k; ++at) row[at] = rec[at];
    if (v == 0 && tk >= 1) row[at++] = 1.0;
    if (tk == 2) row[at++] = (double)t;
    row[c] = rec[k];
  };
  int64_t t0 = 0;
  int32_t rc = factorRecords(q, c + 1, [&](const double* rec, int32_t) {
    build(rec, ++t0);
    return row.data();
  });
  if (rc == 0) rc = solveFactor(q, c, q->qrWork);
  if (rc) return rc;
  const std::vector<double> b(q->qrWork, q->qrWork + c);
  int64_t t = 0;
  return rewriteDependent(q, [&](const double* rec, int32_t) {
    build(rec, ++t);
    return vddot(row.data(), b.data(), c);
  });
}

// Residuals around the mean (trendKind 1) or the least-squares line in the
// record index t (trendKind 2), without a regression; other kinds keep the
// values. A series of any level is accepted, one summing to zero included.
int32_t demeanresid(DiagTestRequest* q, int32_t trendKind) {
  const int32_t n = q->obsCount, k = q->regCount;
  double N = 0, Sy = 0, St = 0, Stt = 0, Sty = 0;
  if (n >= 1) {
    RecordReader in(q, 1);
    for (int32_t i = 0; i < n; ++i) {
      const double* rec = in.next();
      if (!rec) return kDiagFileFailed;
      if (anymissing(rec, k + 1)) continue;
      const double y = rec[k], t = i;
      N += 1, Sy += y, St += t, Stt += t * t, Sty += t * y;
    }
  }
  if (N < 3) {
    setSlot(q, q->stat, 0, kMissing);
    q->bandwidth = 0;
    qzMsgPutRc((uint32_t)kDiagBadInput);
    return kDiagBadInput;
  }
  const double ybar = Sy / N, tbar = St / N;
  const double slope = (Sty - N * tbar * ybar) / (Stt - N * tbar * tbar);
  return rewriteDependent(q, [&](const double* rec, int32_t i) {
    if (trendKind == 1) return ybar;
    if (trendKind == 2) return ybar + (i - tbar) * slope;
    (void)rec;
    return 0.0;
  });
}

}  // namespace difftests
