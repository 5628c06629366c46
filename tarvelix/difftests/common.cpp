/*
 * Shared groundwork for the test kernels: messages, record input, accumulation of rows into a
 * triangular factor, and solving from it. testrows pulls a window of records through RecordReader
 * and folds each complete one into q->tri with addFactorRow. Kernels then read that factor
 * directly, as the Chow test does for its residual sum of squares, so each new window overwrites
 * the last.
 */
#include <algorithm>
#include <cstring>

#include "host/catalogs.h"
#include "tarvelix/difftests/internal.h"
#include "tarvelix/difftests/qrfactor.h"
#include "tarvelix/frame/numcheck.h"

namespace difftests {

void diagMsg(const DiagTestRequest* q, int number, std::initializer_list<MsgArg> args, bool altFirst) {
  // altFirst matters only when both print flags are set; otherwise the one enabled channel gets
  // the message.
  if (altFirst && q->printMsgAlt)
    qzMsgPutAlt(kDiagMsgDomain, number, args);
  else if (q->printMsg)
    qzMsgPut(kDiagMsgDomain, number, args);
  else if (q->printMsgAlt)
    qzMsgPutAlt(kDiagMsgDomain, number, args);
}

RecordReader::RecordReader(DiagTestRequest* q, int32_t first)
    : q_(q), index_(first - 1), width_(q->depCount + q->regCount) {
  // One seek suffices because later reads are sequential; first = 3 with width 4 starts at byte
  // 64.
  if (!q->dataInMemory) qzUtilFileSeek(q->utilFile, index_ * 8 * width_);
}

const double* RecordReader::next() {
  const int64_t i = index_++;
  if (q_->dataInMemory) return q_->data + i * width_;
  const int rc = qzUtilFileRead(q_->utilFile, q_->rowBuf, 8 * (int64_t)width_);
  if (rc < 0) {
    qzMsgPutRc((uint32_t)rc);
    return nullptr;
  }
  return q_->rowBuf;
}

int32_t addFactorRow(DiagTestRequest* q, const double* row, int32_t w, int32_t* loaded) {
  // An infinite value leaves nothing to factor.
  for (int32_t j = 0; j < w; ++j)
    if (notfinite(row[j])) return kDiagNotComputable;
  const int32_t d = q->workDim;
  // The first w rows fill slots 0 to w-1; each later row reuses slot w, below the triangle, which
  // is why tri has workDim + 1 rows.
  const int32_t at = *loaded < w ? *loaded : w;
  std::memmove(q->tri + (int64_t)at * d, row, sizeof(double) * (size_t)w);
  if (*loaded < w) ++*loaded;
  return qrpivot(q->tri, q->qrWork, at + 1, w, d, q->tol);
}

int32_t solveFactor(DiagTestRequest* q, int32_t c, double* b) {
  const int32_t d = q->workDim;
  const double rcc = q->tri[(int64_t)c * d + c];
  // Squaring also rejects a tiny pivot whose square underflows, such as 1e-170.
  if (rcc * rcc == 0.0) return kDiagNotComputable;
  std::memset(b, 0, sizeof(double) * (size_t)std::max(c, 1));
  if (c > 0 && trifactop(1, c, 1, d, d, 1, q->tri, q->tri + c, b)) return kDiagNotComputable;
  return 0;
}

void setSlot(const DiagTestRequest* q, DiagSlot& slot, int32_t i, double v) {
  if (q->resultCap != 0)
    slot.arr[i] = v;
  else
    slot.value = v;
}

int32_t testrows(DiagTestRequest* q) {
  const int32_t w = q->depCount + q->regCount, d = q->workDim;
  q->usedCount = 0;
  std::memset(q->tri, 0, sizeof(double) * (size_t)d * (d + 1));
  RecordReader in(q, q->firstObs);
  if (q->firstObs > q->lastObs) return 0;
  int32_t loaded = 0, failed = 0;
  // After a failed row the rest is still counted: the kernels tell too few
  // records from a failed factorization by the count.
  for (int32_t r = q->firstObs; r <= q->lastObs; ++r) {
    const double* rec = in.next();
    if (!rec) return 1;
    if (anymissing(rec, w)) continue;
    ++q->usedCount;
    if (!failed && addFactorRow(q, rec, w, &loaded)) failed = 1;
  }
  return failed;
}

void matsweep(double* M, int32_t pivot, int32_t order, uint8_t* flags, double tol) {
  auto el = [M](int32_t i, int32_t j) -> double& {
    return i >= j ? M[(int64_t)i * (i + 1) / 2 + j] : M[(int64_t)j * (j + 1) / 2 + i];
  };
  const double dpp = el(pivot, pivot);
  // The negated test also turns away a NaN pivot, leaving matrix and flag untouched.
  if (!(dpp > tol)) return;
  for (int32_t i = 0; i < order; ++i) {
    if (i == pivot) continue;
    for (int32_t j = 0; j <= i; ++j) {
      if (j == pivot) continue;
      el(i, j) -= el(i, pivot) * el(pivot, j) / dpp;
    }
  }
  // The pivot column is scaled only now because the update above needs its old values. With 4, 2,
  // 3 packed and pivot 0, the result is -0.25, 0.5, 2.
  for (int32_t i = 0; i < order; ++i)
    if (i != pivot) el(i, pivot) /= dpp;
  el(pivot, pivot) = -1.0 / dpp;
  flags[pivot] = '1';
}

}  // namespace difftests
