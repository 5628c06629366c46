// The request driver: presets, checks and completes a request, creates the
// call's work pool, sizes the work areas, runs the kernel of the test kind
// and releases everything before it returns.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "host/catalogs.h"
#include "host/kernel.h"
#include "host/pool.h"
#include "tarvelix/difftests/internal.h"
#include "host/missing.h"
#include "tarvelix/frame/names.h"
#include "tarvelix/frame/numcheck.h"

// Requests that the test kinds leave open, and how this library answers
// them (return code and domain-328 message):
//
// | situation                                                    | code | message |
// |--------------------------------------------------------------|------|---------|
// | the work pool cannot be created                              |  -1  |   515   |
// | kinds 4, 18: a lag list form with no entries                 |   2  |   516   |
// | kind 3: a variant other than 1 and 2                         |   2  |   517   |
// | kind 3 variant 2: lagMax1 > 0 without a first lag list       |   2  |   518   |
// | a lag or break-point list entry <= 0 (dropped, test goes on) |  --  |   519   |
// | kind 3 variant 2: a second-list lag outside 1 .. lagMax2     |   2  |   520   |
// | kind 15: seriesCount above the residCount that sizes work    |   2  |   521   |
// | kinds 11-17: no series (or no error parameters where used)   |   2  |   --    |
// | kind 14: fewer than 3 values or dimensions not below them    |   2  |   --    |
// | kinds 11-14: result arrays smaller than the results written  |  -2  |   --    |
// | a test kind outside 1 .. 20                                  |  10  |   522   |
// | kind 1: a single break point <= 0 (replaced by (n+1)/2)      |  --  |   501   |
// | kind 10: a bandwidth given beyond the lags of the series     |   2  |   --    |
// | kinds 11-13, 16-17: too few values for the statistic         |   3  |   --    |
// | kind 15: fewer than 2 values (statistic missing)             |   0  |   --    |
// | kinds 11, 13: a variance not finite; kind 12: not positive   |   2  |   --    |
// | kinds 14-17: a series value (or the closeness) not finite    |   2  |   --    |
// | kinds 13-17: a constant series, no spread for the statistic  |   9  |   --    |
// | kind 4: no lag gives a statistic                             |   9  |   --    |
// | kind 20: no more observations than design columns            |   3  |   --    |
// | a statistic or probability that came out NaN or infinite     |   9  |   --    |
//
// No result slot is ever left holding a NaN other than the host's missing
// values, or an infinity: such a result becomes the missing value and a
// clean return becomes 9 (the inputs overflowed the arithmetic).
namespace {

constexpr int32_t kGoOn = -100;
constexpr uint64_t kDefaultTolBits = 0x3D40000000000002ull;


void* diagAlloc(HostPool* pool, size_t bytes) { return qzPoolAlloc(pool, bytes ? bytes : 8, kPoolScratch); }

void presetSlot(DiagTestRequest* q, DiagSlot& s) {
  if (q->resultCap != 0) {
    // Never past the caller's capacity: the count check comes later.
    if (s.arr) moddiag_fill(kMissing, s.arr, std::min(q->resultCount, q->resultCap));
  } else {
    s.value = kMissing;
  }
}

void preset(DiagTestRequest* q) {
  if (!q->skipStats) presetSlot(q, q->stat);
  if (!q->skipPValues) presetSlot(q, q->pValue);
  if (q->testKind == kDiagChow) {
    presetSlot(q, q->numDf);
    presetSlot(q, q->denDf);
  }
  if (q->testKind == kDiagDwExact && q->dwPValue) moddiag_fill(kMissing, q->dwPValue, q->dwOrders);
}

// Sorts ascending; with dedupe one entry per value remains. Returns the count.
int32_t sortList(int32_t* v, int32_t n, bool dedupe) {
  std::sort(v, v + n);
  if (!dedupe) return n;
  return (int32_t)(std::unique(v, v + n) - v);
}

// Drops entries <= 0 of a list of more than one entry (message 519).
int32_t dropNonPositive(const DiagTestRequest* q, int32_t* v, int32_t n) {
  if (n <= 1) return n;
  int32_t kept = 0;
  for (int32_t i = 0; i < n; ++i)
    if (v[i] > 0) v[kept++] = v[i];
  if (kept != n) difftests::diagMsg(q, 519);
  return kept;
}

int32_t checkBreakPoints(DiagTestRequest* q) {
  const int32_t n = q->obsCount, k = q->regCount, h = (n + 1) / 2;
  if (q->lagListGiven > 0) {
    const int32_t before = q->lagCount;
    moddiag_sortlags(q);
    if (q->lagCount != before) difftests::diagMsg(q, 513);
    if (q->lagCount == 0) {
      q->lag.list[0] = h;
      q->lagCount = 1;
      difftests::diagMsg(q, 501, {MsgArg::I(h)});
    }
    return kGoOn;
  }
  int32_t& b = q->lag.lag;
  if (b <= 0) {
    b = h;
    difftests::diagMsg(q, 501, {MsgArg::I(h)});
  } else if (q->variant != 2) {
    if (b <= k) {
      b = h;
      difftests::diagMsg(q, 501, {MsgArg::I(h)});
    }
    if (b > n - k + 1) {
      b = h;
      difftests::diagMsg(q, 501, {MsgArg::I(h)});
    }
  } else {
    if (b <= k + 1 && n - b < k + 1) {
      b = h;
      difftests::diagMsg(q, 501, {MsgArg::I(h)});
    }
    if (b > n) {
      b = h;
      difftests::diagMsg(q, 501, {MsgArg::I(h)});
    }
  }
  return kGoOn;
}

int32_t checkReset(DiagTestRequest* q) {
  const int32_t n = q->obsCount, k = q->regCount;
  int32_t m = std::max(q->fTestCount, 1);
  if (n < k + m) {
    int32_t steps = 0;
    for (;;) {
      --m;
      if (n > k + m) break;
      ++steps;
      if (steps > m) break;
    }
  }
  q->fTestCount = m;
  // The augmented regression needs more records than columns.
  if (m <= 0 || n <= k + m) {
    difftests::diagMsg(q, 506);
    return kDiagBadInput;
  }
  q->resultCount = m;
  if (m > q->resultCap || !q->stat.arr || !q->pValue.arr) return kDiagNoResultSpace;
  q->testDepCount = 1;
  q->testRegCount = k + m;
  return kGoOn;
}

int32_t checkGodfrey(DiagTestRequest* q) {
  const int32_t n = q->obsCount, k = q->regCount;
  int32_t p = q->lagOrder;
  if (p > n / 5) {
    p = std::max(n / 5, 1);
    difftests::diagMsg(q, 504, {MsgArg::I(p)});
  } else {
    p = std::max(p, 1);
  }
  q->lagOrder = p;
  q->resultCount = p;
  if (p > 1 && (p > q->resultCap || !q->stat.arr || !q->pValue.arr)) return kDiagNoResultSpace;
  if (q->variant != 1 && q->variant != 2) {
    difftests::diagMsg(q, 517, {MsgArg::I(q->variant)});
    return kDiagBadInput;
  }
  if (q->variant == 1) {
    if (p + k > n) {
      difftests::diagMsg(q, 505);
      return kDiagBadInput;
    }
    q->testDepCount = q->depCount;
    q->testRegCount = k + p;
    return kGoOn;
  }
  if (q->lagCount1 != 0) {
    if (!q->lagList1) return kDiagBadInput;
    q->lagCount1 = dropNonPositive(q, q->lagList1, q->lagCount1);
    q->lagCount1 = sortList(q->lagList1, q->lagCount1, true);
    if (q->lagCount1 != 0) q->lagMax1 = q->lagList1[q->lagCount1 - 1];
  }
  if (q->lagCount1 == 0 && q->lagMax1 > 0) {
    difftests::diagMsg(q, 518);
    return kDiagBadInput;
  }
  if (q->lagCount2 != 0) {
    if (!q->lagList2) return kDiagBadInput;
    q->lagMax2 = q->lagList2[q->lagCount2 - 1];
    for (int32_t i = 0; i < q->lagCount2; ++i)
      if (q->lagList2[i] <= 0 || q->lagList2[i] > q->lagMax2) {
        difftests::diagMsg(q, 520);
        return kDiagBadInput;
      }
  }
  if (q->lagMax1 + p + q->lagMax2 + k > n) {
    difftests::diagMsg(q, 505);
    return kDiagBadInput;
  }
  q->testDepCount = q->depCount;
  q->testRegCount = q->lagCount1 + q->lagCount2 + p + k;
  return kGoOn;
}

// Kinds 4 and 18: m is the lag limit, L the default lag.
int32_t checkUnitRootLags(DiagTestRequest* q, int32_t m, int32_t L, bool zeroIsDefault) {
  if (q->lagListGiven > 0) {
    if (q->lagCount <= 0) {
      difftests::diagMsg(q, 516);
      return kDiagBadInput;
    }
    moddiag_sortlags(q);
    int32_t* v = q->lag.list;
    if (q->lagCount == 0) {
      v[0] = L;
      q->lagCount = 1;
      difftests::diagMsg(q, 502, {MsgArg::I(L)}, true);
    } else {
      int32_t cut = -1;
      for (int32_t i = 0; i < q->lagCount; ++i)
        if (v[i] > m) {
          cut = i;
          break;
        }
      if (cut == 0) {
        v[0] = L;
        q->lagCount = 1;
        difftests::diagMsg(q, 502, {MsgArg::I(L)}, true);
      } else if (cut > 0) {
        q->lagCount = cut;
        difftests::diagMsg(q, 512, {MsgArg::I(m)}, true);
      }
    }
    q->lagOrder = std::max(v[q->lagCount - 1], 1);
  } else {
    int32_t& lag = q->lag.lag;
    if (lag > m) {
      lag = L;
      difftests::diagMsg(q, 502, {MsgArg::I(L)});
    } else if (zeroIsDefault ? lag <= 0 : lag < 0) {
      lag = L;
    }
    q->lagOrder = std::max(lag, 1);
  }
  return kGoOn;
}

int32_t lagEntries(const DiagTestRequest* q) { return q->lagListGiven > 0 ? q->lagCount : 1; }

int32_t checkStability(DiagTestRequest* q) {
  if (!q->outFile) return kDiagNotComputable;
  if (notfinite(q->alpha)) q->alpha = 0.05;
  if (reldiffers(q->alpha, 0.01) && reldiffers(q->alpha, 0.05) && reldiffers(q->alpha, 0.1)) {
    const char* text = "";
    int32_t len = 0;
    qzMsgTextGet(kDiagMsgDomain, q->testKind == kDiagCusum ? 509 : 510, &text, &len);
    difftests::diagMsg(q, 503, {MsgArg::N(text, len)});
    q->alpha = 0.05;
  }
  q->testDepCount = q->depCount;
  q->testRegCount = q->testKind == kDiagCusum ? 5 : 3;
  return kGoOn;
}

int32_t kindChecks(DiagTestRequest* q) {
  const int32_t n = q->obsCount;
  switch (q->testKind) {
    case kDiagChow: return checkBreakPoints(q);
    case kDiagReset: return checkReset(q);
    case kDiagGodfrey: return checkGodfrey(q);
    case kDiagPhillipsPerron: {
      const int32_t m = n / 5;
      const int32_t L = std::max((int32_t)(std::sqrt((double)n) / 5.0), 1);
      const int32_t rc = checkUnitRootLags(q, m, L, true);
      if (rc != kGoOn) return rc;
      if (q->resultCap < 2 * lagEntries(q)) return kDiagNoResultSpace;
      if (q->variant == 2 && q->trendKind > 0) q->trendKind = 1;
      q->testDepCount = q->depCount;
      q->testRegCount = std::max(q->trendKind, 1) + 1;
      return kGoOn;
    }
    case kDiagAdf: {
      const int32_t m = q->usedCount;
      const int32_t rc = checkUnitRootLags(q, m, imin(m, 3), false);
      if (rc != kGoOn) return rc;
      const int32_t t = q->variant == 2 ? 2 : 3;
      if (q->resultCap < t * lagEntries(q)) return kDiagNoResultSpace;
      q->testDepCount = q->depCount;
      q->testRegCount = std::max(q->trendKind, 1) + 1;
      return kGoOn;
    }
    case kDiagErs: {
      const int32_t m = n / 2 - 2;
      if (m < (q->ngPerron == 0 ? 3 : 0)) return kDiagNotComputable;
      int32_t& lag = q->lag.lag;
      if (lag > m) {
        lag = imin(m, 8);
        difftests::diagMsg(q, 502, {MsgArg::I(lag)});
      } else if (lag < 0) {
        lag = imin(m, 8);
      }
      if (q->ngPerron == 0 && lag < 3) lag = 3;
      q->lagOrder = lag;
      if (q->resultCap < 2 * q->lagCount || q->resultCap < (q->ngPerron ? 6 : 2)) return kDiagNoResultSpace;
      q->testDepCount = q->depCount;
      q->testRegCount = std::max(q->trendKind, 1) + 1;
      return kGoOn;
    }
    case kDiagCusum:
    case kDiagCusumSq: return checkStability(q);
    case kDiagBlus: return q->outFile ? kGoOn : kDiagNotComputable;
    // The series kinds write their results straight into the caller's
    // arrays: they must hold every entry the kernel writes.
    case kDiagArch:
    case kDiagSqResid: {
      const int32_t need = (q->testKind == kDiagArch ? 2 : 1) * std::max(q->maxOrder, 0);
      if (q->maxOrder < 1 || !q->resid || !q->errParams) return kDiagBadInput;
      if (q->resultCap < need || !q->stat.arr || !q->pValue.arr) return kDiagNoResultSpace;
      return kGoOn;
    }
    case kDiagRankQ:
      if (q->maxOrder < 1 || !q->resid || !q->errParams || q->residCount < 0) return kDiagBadInput;
      if (q->resultCap < q->maxOrder || !q->stat.arr || !q->pValue.arr) return kDiagNoResultSpace;
      return kGoOn;
    case kDiagRuns:
    case kDiagTurningPoints:
      if (!q->resid || (q->testKind == kDiagRuns && !q->errParams)) return kDiagBadInput;
      return kGoOn;
    case kDiagBds:
      // The pair counts need 2 <= dimensions < observations, 3 observations.
      if (!q->bdsSeries || q->bdsCount < 3 || q->bdsMaxDim < 1 || q->bdsMaxDim >= q->bdsCount) return kDiagBadInput;
      if (q->bdsMaxDim > 1 && (q->resultCap < q->bdsMaxDim - 1 || !q->stat.arr || !q->pValue.arr))
        return kDiagNoResultSpace;
      return kGoOn;
    case kDiagRankVonNeumann:
      if (q->seriesCount > q->residCount) {
        difftests::diagMsg(q, 521, {MsgArg::I(q->seriesCount), MsgArg::I(q->residCount)});
        return kDiagBadInput;
      }
      return q->resid ? kGoOn : kDiagBadInput;
    default: return kGoOn;
  }
}

struct Areas {
  DiagTestRequest* q;
  bool failed = false;
  template <typename T>
  T* get(size_t count, size_t each = sizeof(T)) {
    if (failed) return nullptr;
    void* p = diagAlloc(q->pool, count * each);
    if (!p) failed = true;
    return static_cast<T*>(p);
  }
};

int32_t notAvailable(DiagTestRequest* q) {
  difftests::diagMsg(q, 522, {MsgArg::I(q->testKind)});
  return kDiagNotAvailable;
}

// Kinds 4 and 10 may turn the records into residuals: the caller's file is
// restored and the saved copy deleted on every path, and the in-memory
// pointer given back.
template <class Step>
int32_t runOnResiduals(DiagTestRequest* q, Step step) {
  const double* callerData = q->data;
  int32_t rc = difftests::utilcopy(q);
  if (rc == 0) rc = step();
  const int32_t rrc = difftests::utilrestore(q);
  if (rc == 0) rc = rrc;
  q->data = callerData;
  return rc;
}

// Replaces a non-finite result that is not a host missing value by the
// missing value; true when there was one.
bool settle(double& v) {
  if (!notfinite(v) || ismissing(v)) return false;
  v = kMissing;
  return true;
}

bool settleSlot(const DiagTestRequest* q, DiagSlot& s, int32_t count) {
  if (q->resultCap == 0) return settle(s.value);
  bool any = false;
  if (s.arr)
    for (int32_t i = 0; i < std::min(count, q->resultCap); ++i) any |= settle(s.arr[i]);
  return any;
}

// The entries of the result arrays the kernel of this request writes.
int32_t writtenResults(const DiagTestRequest* q) {
  switch (q->testKind) {
    case kDiagArch: return 2 * q->maxOrder;
    case kDiagSqResid:
    case kDiagRankQ: return q->maxOrder;
    case kDiagBds: return q->bdsMaxDim - 1;
    default: return q->resultCount;
  }
}

int32_t settleResults(DiagTestRequest* q, int32_t rc) {
  const int32_t n = writtenResults(q);
  bool bad = false;
  if (!q->skipStats) bad |= settleSlot(q, q->stat, n);
  if (!q->skipPValues) bad |= settleSlot(q, q->pValue, n);
  if (q->testKind == kDiagChow) {
    bad |= settleSlot(q, q->numDf, n);
    bad |= settleSlot(q, q->denDf, n);
  }
  if (q->testKind == kDiagNormality) {
    bad |= settle(q->skewness);
    bad |= settle(q->kurtosis);
  }
  if (q->testKind == kDiagErs)
    for (double* v : {&q->longRunVar, &q->residSd, &q->ptStat, &q->ptPValue, &q->glsTauPValue}) bad |= settle(*v);
  if (q->testKind == kDiagDwExact && q->dwPValue)
    for (int32_t j = 0; j < q->dwOrders; ++j) bad |= settle(q->dwPValue[j]);
  return bad && rc == kDiagOk ? kDiagNotComputable : rc;
}

int32_t runKind(DiagTestRequest* q, Areas& A) {
  const int32_t k = q->regCount, c = q->testRegCount, p = q->lagOrder, d = q->workDim;
  switch (q->testKind) {
    case kDiagChow: return difftests::chowrun(q);
    case kDiagReset: {
      const int32_t m = q->fTestCount;
      // coefficients, packed M, saved diagonal, inverse (or one augmented
      // row), initial coefficients
      q->work = A.get<double>((size_t)c + (size_t)(m + 1) * (m + 2) / 2 + 2 * m + 2 +
                              std::max((size_t)c * c, (size_t)c + 1) + k);
      q->workFlags = A.get<uint8_t>((size_t)m + 1);
      return A.failed ? kDiagNoMemory : difftests::multiftest(q);
    }
    case kDiagGodfrey: {
      const size_t rows = q->variant == 1 ? (size_t)p + 1 : (size_t)p + std::max(q->lagMax1, q->lagMax2) + 1;
      const size_t cols = q->variant == 1 ? (size_t)c + q->testDepCount : (size_t)c + q->testDepCount + 1;
      q->work = A.get<double>(rows * cols + (size_t)k);
      return A.failed ? kDiagNoMemory : difftests::godfreytest(q);
    }
    case kDiagPhillipsPerron:
      q->work = A.get<double>(2 * (size_t)p + (size_t)c * (c + 2) + 1);
      q->workFlags = A.get<uint8_t>((size_t)d);
      if (A.failed) return kDiagNoMemory;
      if (q->variant != 2) return difftests::pptest(q);
      return runOnResiduals(q, [q] {
        int32_t rc = difftests::regresid(q);
        if (rc == 0) rc = difftests::pptest(q);
        return rc;
      });
    case kDiagNormality:
      q->work = A.get<double>((size_t)k);
      return A.failed ? kDiagNoMemory : difftests::normtest(q);
    case kDiagCusum:
    case kDiagCusumSq:
      q->work = A.get<double>((size_t)k * (k + 2) + c);
      return A.failed ? kDiagNoMemory : difftests::stabtest(q);
    case kDiagNone: return kDiagOk;
    case kDiagKpss:
      if (q->usedCount < 3) {
        difftests::diagMsg(q, 5061);
        return kDiagBadInput;
      }
      // Room for every complete residual (the kernel keeps them all).
      q->work = A.get<double>((size_t)std::max(q->obsCount, 1));
      if (A.failed) return kDiagNoMemory;
      return runOnResiduals(q, [q, k] {
        int32_t rc;
        if (q->variant != k) {
          rc = difftests::detrendresid(q);
        } else if (q->residualsGiven) {
          rc = difftests::demeanresid(q, q->trendKind);
        } else {
          rc = difftests::regresid(q);
          if (rc == 0) q->residualsGiven = 1;
        }
        if (rc == 0) rc = difftests::kpsstest(q);
        return rc;
      });
    case kDiagAdf:
      q->work = A.get<double>(2 * (size_t)std::max(q->obsCount, 1));
      q->work2 = reinterpret_cast<double*>(A.get<int32_t>((size_t)std::max(lagEntries(q), 1)));
      q->workFlags = A.get<uint8_t>((size_t)d);
      if (A.failed) return kDiagNoMemory;
      // The cointegration kernel writes no records: the request keeps its
      // record source for reuse.
      return q->variant == 2 ? difftests::egtest(q) : difftests::adftest(q);
    case kDiagBlus:
      q->work = A.get<double>(2 * (size_t)k * k + 12 * (size_t)k + (size_t)k * (k + 1) / 2 + 1);
      q->workIndex = A.get<int32_t>((size_t)std::max(d, 1));
      return A.failed ? kDiagNoMemory : difftests::blustest(q);
    case kDiagArch: {
      const size_t s = (size_t)q->maxOrder;
      q->work = A.get<double>((s + 2) * (s + 3) / 2 + 4 * s + 4);
      q->sweepFlags = A.get<uint8_t>(s + 2);
      return A.failed ? kDiagNoMemory : difftests::archtest(q);
    }
    case kDiagSqResid:
      q->work = A.get<double>(5 * (size_t)q->maxOrder);
      return A.failed ? kDiagNoMemory : difftests::sqresidtest(q);
    case kDiagRankQ:
    case kDiagRankVonNeumann: {
      const size_t n = (size_t)std::max(q->residCount, 1);
      q->work = A.get<double>(n);
      q->work3 = reinterpret_cast<double*>(A.get<int32_t>(3 * n));
      if (A.failed) return kDiagNoMemory;
      return q->testKind == kDiagRankQ ? difftests::rankqtest(q) : difftests::rankvntest(q);
    }
    case kDiagRuns: return difftests::runstest(q);
    case kDiagTurningPoints: return difftests::turnpointtest(q);
    case kDiagBds:
      q->work3 = reinterpret_cast<double*>(A.get<int32_t>(65534 + 3 * (size_t)q->bdsCount + 2 * (size_t)q->bdsMaxDim));
      q->work = A.get<double>(6 * (size_t)q->bdsMaxDim - 2);
      return A.failed ? kDiagNoMemory : difftests::bdstest(q);
    case kDiagDwExact: {
      if (q->dwOrders <= 0) return 1;
      const size_t e = (size_t)std::max(q->dwObs, 5);
      q->work = A.get<double>(e * (e + 1) / 2 + e * e + 12 * e + 1);
      q->work2 = reinterpret_cast<double*>(A.get<int32_t>(e));
      return A.failed ? kDiagNoMemory : difftests::dwexact(q);
    }
    case kDiagErs: {
      const size_t n = (size_t)std::max(q->obsCount, 1), lag = (size_t)std::max(q->lag.lag, 0);
      q->work = A.get<double>(12 * n + lag + 19);
      q->work2 = reinterpret_cast<double*>(A.get<int32_t>(2 * (lag + 1)));
      q->workFlags = A.get<uint8_t>(6);
      if (A.failed) return kDiagNoMemory;
      return q->ngPerron ? difftests::ngptest(q) : difftests::erstest(q);
    }
    default: return notAvailable(q);
  }
}

}  // namespace

void moddiag_fill(double value, double* array, int32_t n) {
  for (int32_t i = 0; i < n; ++i) array[i] = value;
}

void moddiag_sortlags(DiagTestRequest* q) {
  const int32_t kind = q->testKind;
  if (kind == kDiagGodfrey && q->variant != 2) return;
  const int32_t n = q->obsCount, k = q->regCount;
  int32_t lo = 0, hi = 0;
  if (kind == kDiagChow) {
    lo = q->variant == 2 ? k + 1 : k;
    hi = q->variant == 2 ? n : n - k + 1;
  }
  int32_t* v = q->lag.list;
  if (q->lagCount <= 0) {
    if (kind != kDiagChow) q->lagCount = 1;
    return;
  }
  if (q->lagCount == 1 && v[0] <= 0) {
    if ((kind == kDiagChow && q->variant == 1) || kind == kDiagPhillipsPerron || kind == kDiagAdf) q->lagCount = 0;
    return;
  }
  int32_t count = dropNonPositive(q, v, q->lagCount);
  if (kind != kDiagChow) {
    q->lagCount = sortList(v, count, true);
    return;
  }
  count = sortList(v, count, false);
  int32_t first = -1;
  for (int32_t i = 0; i < count; ++i)
    if (v[i] > lo || (q->variant == 2 && n - v[i] >= lo)) {
      first = i;
      break;
    }
  if (first < 0 || v[first] > hi) {
    q->lagCount = 0;
    return;
  }
  int32_t kept = 0;
  for (int32_t i = first; i < count; ++i) {
    if (v[i] > hi) break;
    if (kept > 0 && v[i] == v[kept - 1]) continue;
    v[kept++] = v[i];
  }
  q->lagCount = kept;
}

void moddiag_run(DiagTestRequest* q) {
  q->returnCode = kDiagOk;
  preset(q);
  if (q->depCount != 1) {
    q->returnCode = kDiagNotComputable;
    return;
  }
  if (q->dataInMemory ? q->data == nullptr : q->utilFile == nullptr) {
    q->returnCode = kDiagBadInput;
    return;
  }
  if (q->resultCap != 0 && q->resultCap < q->resultCount) {
    q->returnCode = kDiagNoResultSpace;
    return;
  }
  const int32_t checked = kindChecks(q);
  if (checked != kGoOn) {
    q->returnCode = checked;
    return;
  }
  if (notfinite(q->tol) || q->tol <= 0.0) q->tol = std::bit_cast<double>(kDefaultTolBits);
  if (q->resultCap != 0 && (!q->stat.arr || !q->pValue.arr)) {
    q->returnCode = kDiagNoResultSpace;
    return;
  }
  const uint8_t kind = q->testKind;
  if (kind == kDiagChow || kind == kDiagPhillipsPerron || kind == kDiagAdf) {
    const int32_t t = kind == kDiagChow ? 1 : kind == kDiagPhillipsPerron ? 2 : (q->variant == 2 ? 2 : 3);
    if (q->resultCap != 0 && q->resultCap < t * lagEntries(q)) {
      q->returnCode = kDiagNoResultSpace;
      return;
    }
    q->resultCount = t * lagEntries(q);
  }
  if (q->resultCap == 0) q->resultCount = 2;

  q->pool = qzPoolCreate("DIAGTEST", 0, 1024);
  if (!q->pool) {
    qzStatusSet(qzStatusGet());
    difftests::diagMsg(q, 515);
    q->returnCode = kDiagNoMemory;
    return;
  }
  const int32_t k = q->regCount;
  int32_t d = std::max(q->depCount, q->testDepCount) + std::max(k, q->testRegCount);
  if (kind == kDiagAdf && q->variant == 2) d += q->trendKind - 1;
  if (kind == kDiagKpss && k - q->variant > 0) d += 2;
  q->workDim = d;
  int32_t qn = 2 * d + 2;
  if ((kind == kDiagPhillipsPerron || kind == kDiagAdf) && q->variant == 1) {
    const int32_t eu = q->depCount + std::max(q->trendKind + 1, 2);
    qn = std::max(qn, eu * (eu + 5) / 2);
  }
  Areas A{q};
  q->tri = A.get<double>((size_t)d * (d + 1));
  q->rowBuf = A.get<double>((size_t)d + 1);
  q->qrWork = A.get<double>((size_t)qn);
  int32_t rc = A.failed ? kDiagNoMemory : runKind(q, A);
  if (A.failed) {
    qzStatusSet(qzStatusGet());
    rc = kDiagNoMemory;
  }
  q->returnCode = settleResults(q, rc);
  for (void** p : {(void**)&q->tri, (void**)&q->rowBuf, (void**)&q->workFlags, (void**)&q->qrWork,
                   (void**)&q->work, (void**)&q->work2, (void**)&q->work3, (void**)&q->sweepFlags, (void**)&q->workIndex}) {
    if (*p) qzPoolFree(q->pool, *p);
    *p = nullptr;
  }
  qzPoolDestroy(q->pool);
  q->pool = nullptr;
}
