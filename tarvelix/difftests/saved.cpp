// The saved copy of the records and the regression residuals that the
// single-series tests work on.
#include <cstring>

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

// With the records in memory the residual records go to a copy of the
// array from the call's pool, and `data` points to it until the driver
// gives the caller's pointer back; the caller's array is never changed.
int32_t regresid(DiagTestRequest* q) {
  const int32_t n = q->obsCount, k = q->regCount, w = k + 1, d = q->workDim;
  std::memset(q->tri, 0, sizeof(double) * (size_t)d * (d + 1));
  int32_t loaded = 0;
  {
    RecordReader in(q, 1);
    for (int32_t i = 0; i < n; ++i) {
      const double* rec = in.next();
      if (!rec) return kDiagFileFailed;
      if (anymissing(rec, w)) continue;
      if (addFactorRow(q, rec, w, &loaded)) return kDiagNotComputable;
    }
  }
  const double rkk = q->tri[(int64_t)k * d + k];
  if (rkk * rkk == 0.0) return kDiagNotComputable;
  std::memset(q->qrWork, 0, sizeof(double) * (size_t)k);
  if (trifactop(1, k, 1, d, d, 1, q->tri, q->tri + k, q->qrWork)) return kDiagNotComputable;
  const double* b = q->qrWork;
  if (q->dataInMemory) {
    auto* copy = static_cast<double*>(qzPoolAlloc(q->pool, sizeof(double) * (size_t)n * w + 8, kPoolScratch));
    if (!copy) return kDiagNoMemory;
    std::memcpy(copy, q->data, sizeof(double) * (size_t)n * w);
    for (int32_t i = 0; i < n; ++i) {
      double* rec = copy + (int64_t)i * w;
      if (!anymissing(rec, w)) rec[k] -= vddot(rec, b, k);
    }
    q->data = copy;
    return 0;
  }
  const int64_t len = 8 * (int64_t)w;
  qzUtilFileSeek(q->utilFile, 0);
  for (int32_t i = 0; i < n; ++i) {
    if (failed(qzUtilFileRead(q->utilFile, q->rowBuf, len))) return kDiagFileFailed;
    if (anymissing(q->rowBuf, w)) continue;
    q->rowBuf[k] -= vddot(q->rowBuf, b, k);
    qzUtilFileSeek(q->utilFile, i * len);
    if (failed(qzUtilFileWrite(q->utilFile, q->rowBuf, len))) return kDiagFileFailed;
  }
  return 0;
}

}  // namespace difftests
