// The unit-root regression engine: the work record, the sweep with
// aliasing detection, the Dickey-Fuller fits and the statistics of a fit.
#include "tarvelix/difftests/urtreg.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "host/kernel.h"
#include "host/missing.h"
#include "host/msg.h"
#include "host/pool.h"
#include "tarvelix/difftests/internal.h"
#include "tarvelix/linalg/packed.h"
#include "tarvelix/prob/dfprob.h"
#include "tarvelix/prob/normal.h"
#include "tarvelix/prob/tdist.h"

namespace {

constexpr uint32_t kUrtAllocFlags = 8196;

// Tests for an exponent field of all ones, so infinities and every NaN count as missing too, and
// an overflowed result is handled like an absent one.
bool miss(double x) { return ((std::bit_cast<uint64_t>(x) >> 52) & 0x7FF) == 0x7FF; }

HostPool* kernelPool() { return qzKernel() ? qzKernel()->kernelPool : nullptr; }

// Returns zeroed memory. A failure only raises the flag and nothing here lowers it, so a run of
// allocations can be checked once at the end; a count of 0 still gets one element, which keeps
// null a sign of failure.
template <typename T>
T* urtAlloc(size_t count, bool& failed) {
  void* p = qzPoolAlloc(kernelPool(), sizeof(T) * (count ? count : 1), kUrtAllocFlags);
  if (!p) failed = true;
  else std::memset(p, 0, sizeof(T) * (count ? count : 1));
  return static_cast<T*>(p);
}

// Null is accepted because a creation that failed midway releases a partly filled record through
// the same path.
void urtFree(void* p) {
  if (p) qzPoolFree(kernelPool(), p);
}

// Sizes the arrays for the largest k the system will take; later urtSetK calls may go below it but
// not above. The packed matrices cover the k regressors and the dependent value: k = 3 gives order
// 4 and 10 entries.
void allocSystem(UrtRegSystem* s, int32_t k, bool& failed) {
  urtSetK(s, k);
  s->diag = urtAlloc<double>((size_t)k + 1, failed);
  s->row = urtAlloc<double>((size_t)k + 1, failed);
  s->sweptFlags = urtAlloc<char>((size_t)k + 1, failed);
  s->aliased = urtAlloc<char>((size_t)k, failed);
  s->sscp = urtAlloc<double>((size_t)(k + 1) * (k + 2) / 2, failed);
  s->swept = urtAlloc<double>((size_t)(k + 1) * (k + 2) / 2, failed);
  s->params = urtAlloc<UrtParamStat>((size_t)k, failed);
}

// The pointers keep their old values afterwards, so a system may be released only once per
// allocation.
void freeSystem(UrtRegSystem* s) {
  for (void* p : {(void*)s->diag, (void*)s->row, (void*)s->sweptFlags, (void*)s->aliased, (void*)s->sscp,
                  (void*)s->swept, (void*)s->params})
    urtFree(p);
}

double& el(double* P, int32_t i, int32_t j) { return P[packed_index(i, j)]; }

// Removes row and column idx of a packed matrix of the given order in place.
void packedDelete(double* P, int32_t order, int32_t idx) {
  // The write position never passes the read position, which is why no second buffer is needed.
  // With order 3 and idx 1 the entries (0,0), (2,0) and (2,2) move to places 0, 1 and 2.
  int64_t to = 0;
  for (int32_t i = 0; i < order; ++i) {
    if (i == idx) continue;
    for (int32_t j = 0; j <= i; ++j) {
      if (j == idx) continue;
      P[to++] = P[packed_index(i, j)];
    }
  }
}

// Adds one candidate row; 1 used, 0 skipped (a missing value), -1 overflow.
int32_t addRow(UrtRegSystem* s) {
  const int32_t used = packed_rank1(s->row, s->order, 1.0, s->sscp);
  // Checked after every row, so an accumulation stops at the first sum of a size the later sweep
  // could not work with.
  for (int32_t i = 0; i < s->packedSize; ++i)
    if (std::fabs(s->sscp[i]) >= kUrtHuge) return -1;
  return used;
}

// Starts an accumulation.
void beginSums(UrtRegSystem* s) {
  // Clears only the packedSize entries of the current k, so urtSetK has to come first. The callers
  // count nobs themselves by adding up what addRow returns.
  std::memset(s->sscp, 0, sizeof(double) * (size_t)s->packedSize);
  s->nobs = 0;
}

// Ends an accumulation: yy, nobs and their codes.
int32_t endSums(UrtRegSystem* s) {
  // yy is the raw sum of squares of the dependent value, with no mean taken out. Requiring nobs >
  // k leaves at least one error degree of freedom, so fitSummary can divide by nobs - rank.
  s->yy = el(s->sscp, s->k, s->k);
  if (s->yy < kUrtTiny) return kUrtNoVariation;
  if (s->nobs <= s->k) return kUrtTooFew;
  return 0;
}

// The deterministic part of candidate row r (counted from 1).
int32_t putDet(double* row, int32_t detCase, int32_t r) {
  // The returned count equals detCase. The callers put the lagged level next, which is why its
  // coefficient is found at params[detCase].
  int32_t c = 0;
  if (detCase >= 1) row[c++] = 1.0;
  if (detCase == 2) row[c++] = (double)r;
  return c;
}

// Fit summary of a swept system: sse, mse and the parameter statistics.
void fitSummary(UrtRegSystem* s) {
  // Needs a successful regSweep. Here j runs over all regressors while jj runs over the swept
  // matrix, from which the aliased ones are gone: with regressor 1 of 3 aliased, params[2] is read
  // from swept index 1.
  const int32_t rank = s->rank;
  // Rounding can leave a perfect fit slightly below zero, so the error sum is cut off at 0.
  const double sse = std::max(0.0, el(s->swept, rank, rank));
  s->sse = sse;
  s->sseOverN = sse / s->nobs;
  s->mse = sse / (s->nobs - rank);
  s->rootMse = s->mse > 0.0 ? std::sqrt(s->mse) : 0.0;
  int32_t jj = 0;
  for (int32_t j = 0; j < s->k; ++j) {
    UrtParamStat& P = s->params[j];
    if (s->aliased[j]) {
      P = {0.0, kMissing, kMissing, kMissing, 0};
      continue;
    }
    P.estimable = 1;
    P.estimate = el(s->swept, rank, jj);
    // The sweep leaves minus the inverse in the swept block.
    const double v = s->mse * -el(s->swept, jj, jj);
    P.stdErr = v > 0.0 ? std::sqrt(v) : 0.0;
    // A standard error this small would give a meaningless t, so the test values are missing while
    // the estimate stays.
    if (P.stdErr < kUrtTiny) {
      P.tValue = kMissing;
      P.pValue = kMissing;
    } else {
      P.tValue = P.estimate / P.stdErr;
      // Error degrees of freedom, not the observation count.
      P.pValue = prob_t2(P.tValue * P.tValue, s->dfe);
    }
    ++jj;
  }
}

// Ranges of the series and of its differences at lag d over the usable
// differences; returns the usable count.
int32_t diffRanges(const double* y, double* dy, int32_t n, int32_t d, double* yRange, double* dRange) {
  // The first d values count toward the range of y although they have no difference; a later value
  // counts only when its difference is usable. For d = 1 and y = 1, missing, 3, 4, one difference
  // is usable, yRange is 3 and dRange is 0.
  double ylo = HUGE_VAL, yhi = -HUGE_VAL, dlo = HUGE_VAL, dhi = -HUGE_VAL;
  for (int32_t t = 0; t < std::min(d, n); ++t) {
    dy[t] = kMissing;
    if (!miss(y[t])) {
      ylo = std::min(ylo, y[t]);
      yhi = std::max(yhi, y[t]);
    }
  }
  int32_t usable = std::max(n - d, 0);
  for (int32_t t = d; t < n; ++t) {
    if (miss(y[t]) || miss(y[t - d])) {
      dy[t] = kMissing;
      --usable;
      continue;
    }
    dy[t] = y[t] - y[t - d];
    ylo = std::min(ylo, y[t]);
    yhi = std::max(yhi, y[t]);
    dlo = std::min(dlo, dy[t]);
    dhi = std::max(dhi, dy[t]);
  }
  *yRange = yhi >= ylo ? yhi - ylo : 0.0;
  *dRange = dhi >= dlo ? dhi - dlo : 0.0;
  return usable;
}

// The level regression y[t] on the deterministic part and y[t-d], rows
// t = d .. n-1 (candidate row r = t - d + 1).
int32_t levelSums(const double* y, int32_t n, int32_t c, UrtRegSystem* M, int32_t d = 1) {
  // M->k must already be c + 1, since the dependent value has to land in the last column. A
  // skipped row still advances the trend, so its value follows t and not the number of rows used.
  beginSums(M);
  for (int32_t t = d; t < n; ++t) {
    int32_t at = putDet(M->row, c, t - d + 1);
    M->row[at++] = y[t - d];
    M->row[at] = y[t];
    const int32_t used = addRow(M);
    if (used < 0) return kUrtOverflow;
    M->nobs += used;
  }
  return 0;
}

// Sweep, summary and statistics of the main system into slot; the failed
// pattern when the sweep fails.
void fitInto(UrtRegWork* w, UrtResult* slot) {
  // The order is fixed: the summary reads the swept matrix, paramTStats reads the summary and
  // fills w->cur, and only then is cur copied to the slot.
  if (regSweep(&w->main) != 0) {
    urtFailSlot(slot);
    return;
  }
  fitSummary(&w->main);
  paramTStats(w);
  *slot = w->cur;
}

}  // namespace

// Changes the sizes only. The matrices keep their contents, so new sums or a packedDelete must go
// with it.
void urtSetK(UrtRegSystem* s, int32_t k) {
  s->k = k;
  s->order = k + 1;
  s->packedSize = (k + 1) * (k + 2) / 2;
}

// Works on the unswept cross products, so the smaller model needs no new pass over the data, only
// another regSweep. nobs stays as it was, because the rows are the same.
void urtDropRegressor(UrtRegSystem* s, int32_t idx) {
  packedDelete(s->sscp, s->order, idx);
  urtSetK(s, s->k - 1);
}

// lrSd is not touched here; ppStats sets it separately.
void urtFailSlot(UrtResult* r) {
  r->rhoStat = r->rhoProb = r->tauStat = r->tauTProb = r->tauProb = kMissing;
  r->fStat = r->fProb = r->fTabProb = kMissing;
  r->decision = 0;
}

// Creates the record, or with create 0 releases it. Creation clears the record without freeing
// what it held, so a live one must be released first. A failed creation has already released
// everything, and the caller must not do so again. lagList is kept as a pointer and has to outlive
// the record.
int32_t testRegState(int32_t create, int32_t mode, int32_t detCase, int32_t season, int32_t maxLag, int32_t nLags,
                     int32_t* lagList, double level, int32_t diffForm, int32_t nobs, UrtRegWork* w) {
  if (!create) {
    freeSystem(&w->main);
    freeSystem(&w->aux);
    urtFree(w->resZero);
    urtFree(w->resSingle);
    urtFree(w->resTrend);
    urtFree(w->scratch);
    return 0;
  }
  std::memset(w, 0, sizeof *w);
  w->mode = mode;
  if (mode == 1) {
    w->season = season;
    w->detCase = detCase;
  } else if (mode == 0) {
    w->season = 1;
    w->detCase = 1;
  } else {
    w->season = 1;
    w->detCase = detCase;
  }
  w->maxLag = maxLag;
  w->nLags = nLags;
  w->lagList = lagList;
  w->diffForm = diffForm;
  w->level = level;
  // With detCase -1 room is made for the largest case to be fitted: constant and trend without a
  // season, the constant alone with one. For season 1, diffForm 1 and maxLag 4 this gives c = 2
  // and kM = 4 + 1 + 2 = 7, the p + 3 columns adfFitLags needs at lag 4.
  int32_t c = detCase;
  if (detCase == -1 && diffForm < 2) c = season <= 1 ? 2 : 1;
  c = std::clamp(c, 0, 2);
  const int32_t kA = mode == 2 ? 1 : std::max(maxLag, 0);
  bool failed = false;
  if (w->season > 1) allocSystem(&w->aux, kA, failed);
  const int32_t kM = kA + 1 + c;
  allocSystem(&w->main, kM, failed);
  // The seasonal scratch holds the filtered differences, the filtered levels and, from 2n on,
  // coefficients. In mode 2 it holds n residuals followed by the autocovariances for lags 0 to
  // maxLag.
  if (w->season > 1)
    w->scratch = urtAlloc<double>(2 * (size_t)std::max(nobs, 0) + 2 + kM, failed);
  else if (mode == 2)
    w->scratch = urtAlloc<double>((size_t)std::max(maxLag, 0) + std::max(nobs, 0) + 1, failed);
  if (nLags > 0) {
    w->resZero = urtAlloc<UrtResult>((size_t)nLags, failed);
    w->resSingle = urtAlloc<UrtResult>((size_t)nLags, failed);
    w->resTrend = urtAlloc<UrtResult>((size_t)nLags, failed);
  }
  // A host status that is not zero fails the creation even if every allocation worked, and it
  // takes precedence in the return value.
  const int32_t status = (int32_t)qzStatusGet();
  if (status == 0 && !failed) return 0;
  testRegState(0, 0, 0, 0, 0, 0, nullptr, 0.0, 0, 0, w);
  return status != 0 ? status : kUrtOverflow;
}

// Sweeps the regressors one after another and starts over without a regressor whose pivot fails.
// On 0, swept holds the system without the aliased columns, with the dependent value at index
// rank. Returns -1 if the first regressor cannot be swept.
int32_t regSweep(UrtRegSystem* s) {
  const int32_t k = s->k;
  std::memcpy(s->swept, s->sscp, sizeof(double) * (size_t)s->packedSize);
  for (int32_t i = 0; i <= k; ++i) {
    s->sweptFlags[i] = '0';
    // The diagonal from before the sweep makes the pivot tolerance relative to each column's own
    // scale.
    s->diag[i] = el(s->swept, i, i);
  }
  for (int32_t i = 0; i < k; ++i) s->aliased[i] = 0;
  // Without regressors the unswept matrix is its own result: its one entry is the sum of squares,
  // which fitSummary then takes as sse.
  if (k == 0) {
    s->rank = 0;
    s->dfe = s->nobs;
    return 0;
  }
  int32_t m = k, nAliased = 0;
  for (;;) {
    const int32_t order = m + 1;
    int32_t j = 0;
    for (; j < m; ++j) {
      difftests::matsweep(s->swept, j, order, reinterpret_cast<uint8_t*>(s->sweptFlags), 1e-12 * s->diag[j]);
      if (s->sweptFlags[j] != '1') break;
    }
    if (j == m) {
      s->rank = m;
      s->dfe = s->nobs - m;
      return 0;
    }
    if (j == 0) return -1;
    // Earlier removals all lie before position j, because the pivots ahead of it were swept
    // without trouble, so adding their number gives the original index. With regressor 1 already
    // removed, a failure at position 2 marks regressor 3.
    s->aliased[j + nAliased] = 1;
    ++nAliased;
    --m;
    // The failed attempt has partly transformed swept, so it is rebuilt from the cross products.
    // Deleting from the highest index down keeps the lower indexes valid.
    std::memcpy(s->swept, s->sscp, sizeof(double) * (size_t)s->packedSize);
    int32_t ord = k + 1;
    for (int32_t i = k - 1; i >= 0; --i)
      if (s->aliased[i]) packedDelete(s->swept, ord--, i);
    for (int32_t i = 0; i < ord; ++i) {
      s->sweptFlags[i] = '0';
      s->diag[i] = el(s->swept, i, i);
    }
  }
}

int32_t adfCrossProducts(const double* y, const double* dy, int32_t n, int32_t lag, int32_t detCase,
                         UrtRegSystem* s) {
  // s->k must be detCase + 1 + lag. For lag >= 1 the first row reaches dy[0], which is missing at
  // season 1, and is skipped yet still counted by the trend: at lag 2 the first row used is t = 3
  // with r = 2.
  const int32_t first = std::max(lag, 1);
  if (n - first < s->k) return kUrtTooFew;
  beginSums(s);
  for (int32_t t = first, r = 1; t < n; ++t, ++r) {
    double* row = s->row;
    int32_t c = putDet(row, detCase, r);
    row[c++] = y[t - 1];
    for (int32_t j = 1; j <= lag; ++j) row[c++] = dy[t - j];
    row[c] = dy[t];
    const int32_t used = addRow(s);
    if (used < 0) return kUrtOverflow;
    s->nobs += used;
  }
  return endSums(s);
}

// Fits the one model given by w->lag, w->season, w->detCase and w->diffForm and leaves the
// statistics in w->cur. The caller must have set the k of main, and of aux for seasonal lags, to
// match. On a negative code w->cur may still hold an earlier fit.
int32_t urtFitOne(const double* y, int32_t n, UrtRegWork* w, double* dy) {
  const int32_t p = w->lag, d = w->season, c = w->detCase;
  if (p < 0 || d < 0 || d > 12 || c < 0 || c > 2 || (c == 2 && d > 1) || (w->mode == 0 && c != 1)) return kUrtBadArgs;
  UrtRegSystem* M = &w->main;
  if (n - d < 1) return kUrtTooFew;
  double yRange, dRange;
  const int32_t usable = diffRanges(y, dy, n, d, &yRange, &dRange);
  // These checks come before any accumulation, so a series that is too short, constant or of
  // constant differences gets its own code and not a sweep failure.
  if (usable < 1 || usable < M->k) return kUrtTooFew;
  if (yRange < kUrtTiny) return kUrtNoVariation;
  if (dRange < kUrtTiny) return kUrtConstantDiff;
  int32_t rc = 0;
  if (d <= 1 && w->diffForm == 0) {
    if (n - 1 < M->k) return kUrtTooFew;
    rc = levelSums(y, n, c, M);
    if (rc == 0) rc = endSums(M);
  } else if (d <= 1) {
    rc = adfCrossProducts(y, dy, n, p, c, M);
  } else if (p == 0) {
    if (n - d < M->k) return kUrtTooFew;
    rc = levelSums(y, n, c, M, d);
    if (rc == 0) rc = endSums(M);
  } else {
    // Two stages: the seasonal differences on their own lags, then the
    // filtered level and differences.
    UrtRegSystem* A = &w->aux;
    // The first stage regresses the seasonal differences on their p own lags, with no
    // deterministic terms.
    if (n - p < A->k) return kUrtTooFew;
    beginSums(A);
    for (int32_t t = p; t < n; ++t) {
      for (int32_t j = 1; j <= p; ++j) A->row[j - 1] = dy[t - j];
      A->row[p] = dy[t];
      const int32_t used = addRow(A);
      if (used < 0) return kUrtOverflow;
      A->nobs += used;
    }
    rc = endSums(A);
    if (rc < 0) return rc;
    if (regSweep(A) != 0) return kUrtSweepFailed;
    fitSummary(A);
    // Stored behind Z and L in the scratch. An aliased lag counts as coefficient 0, since its
    // params entry would otherwise drop out of the filter only by chance.
    double* phi = w->scratch + 2 * (int64_t)n;
    for (int32_t j = 0; j < p; ++j) phi[j] = A->params[j].estimable ? A->params[j].estimate : 0.0;
    double* Z = w->scratch;
    double* L = w->scratch + n;
    int32_t zCount = 0, lCount = 0;
    for (int32_t t = 0; t < n; ++t) {
      Z[t] = L[t] = kMissing;
      if (t < p) continue;
      double z = dy[t], l = y[t];
      for (int32_t j = 1; j <= p; ++j) {
        z -= phi[j - 1] * dy[t - j];
        l -= phi[j - 1] * y[t - j];
      }
      // Level and difference are judged separately: at t = d - 1, for example, the level exists
      // but its seasonal difference does not.
      bool zm = miss(dy[t]), lm = miss(y[t]);
      for (int32_t j = 1; j <= p; ++j) {
        zm = zm || miss(dy[t - j]);
        lm = lm || miss(y[t - j]);
      }
      if (!zm) {
        Z[t] = z;
        ++zCount;
      }
      if (!lm) {
        L[t] = l;
        ++lCount;
      }
    }
    if (zCount <= M->k || lCount <= M->k) return kUrtTooFew;
    // Starting at the larger of the two keeps both L[t - d] and dy[t - p] inside the arrays.
    const int32_t first = std::max(d, p);
    if (n - first < M->k) return kUrtTooFew;
    beginSums(M);
    for (int32_t t = first, r = 1; t < n; ++t, ++r) {
      int32_t at = putDet(M->row, c, r);
      M->row[at++] = L[t - d];
      for (int32_t j = 1; j <= p; ++j) M->row[at++] = dy[t - j];
      M->row[at] = Z[t];
      const int32_t used = addRow(M);
      if (used < 0) return kUrtOverflow;
      M->nobs += used;
    }
    rc = endSums(M);
  }
  if (rc < 0) return rc;
  if (regSweep(M) != 0) return kUrtSweepFailed;
  fitSummary(M);
  if (d >= 2) {
    // Takes over the place of phi, which is no longer needed once the second stage has its sums.
    double* est = w->scratch + 2 * (int64_t)n;
    for (int32_t j = 0; j < M->k; ++j) est[j] = M->params[j].estimable ? M->params[j].estimate : 0.0;
  }
  paramTStats(w);
  return 0;
}

// Fits every lag of the list. A lag that cannot be fitted gets failed slots and the loop goes on,
// while a negative return concerns the whole series. With a season only resSingle and resZero are
// written.
int32_t adfFitLags(const double* y, int32_t n, UrtRegWork* w, double* dy) {
  if (w->nLags < 0) return kUrtBadArgs;
  if (w->season > 1) {
    for (int32_t i = 0; i < w->nLags; ++i) {
      const int32_t p = w->lagList[i];
      w->lag = p;
      // At season above 1, lag 0 is fitted in level form, where the coefficient is rho itself, and
      // longer lags in difference form; paramTStats reads this flag to know whether to subtract 1.
      w->diffForm = p >= 1 ? 1 : 0;
      urtSetK(&w->aux, p);
      w->detCase = 1;
      urtSetK(&w->main, p + 2);
      if (urtFitOne(y, n, w, dy) == 0) w->resSingle[i] = w->cur;
      else urtFailSlot(&w->resSingle[i]);
      w->detCase = 0;
      urtSetK(&w->main, p + 1);
      if (urtFitOne(y, n, w, dy) == 0) w->resZero[i] = w->cur;
      else urtFailSlot(&w->resZero[i]);
    }
    return 0;
  }
  if (n <= 1) return kUrtTooFew;
  double yRange, dRange;
  const int32_t usable = diffRanges(y, dy, n, 1, &yRange, &dRange);
  if (usable <= 2) return kUrtTooFew;
  if (yRange < kUrtTiny) return kUrtNoVariation;
  if (dRange < kUrtTiny) return kUrtConstantDiff;
  UrtRegSystem* M = &w->main;
  for (int32_t i = 0; i < w->nLags; ++i) {
    const int32_t p = w->lagList[i];
    w->lag = p;
    w->detCase = 2;
    // The columns are constant, trend, lagged level and p lagged differences. All three cases come
    // from this one accumulation and so share their rows. These fits are in difference form, so
    // the record must have been created with diffForm not 0.
    urtSetK(M, p + 3);
    if (n - std::max(p, 1) < p + 3 || adfCrossProducts(y, dy, n, p, 2, M) != 0) {
      urtFailSlot(&w->resTrend[i]);
      urtFailSlot(&w->resSingle[i]);
      urtFailSlot(&w->resZero[i]);
      continue;
    }
    fitInto(w, &w->resTrend[i]);
    // Index 1 is the trend. Dropping it before the constant matters, since each removal shifts the
    // columns behind it; at lag 2, k goes from 5 to 4 and then to 3.
    urtDropRegressor(M, 1);
    w->detCase = 1;
    fitInto(w, &w->resSingle[i]);
    urtDropRegressor(M, 0);
    w->detCase = 0;
    fitInto(w, &w->resZero[i]);
  }
  return 0;
}

double urtQuot(double x, double y) {
  if (miss(x) || miss(y)) return kMissing;
  if (std::fabs(y) >= 1.0 || std::fabs(x) < std::fabs(y) * kUrtHuge) return x / y;
  if (x == 0.0) return 0.0;
  if (y == 0.0) return kMissing;
  return std::bit_cast<double>(missingLetterBits(x * y > 0.0 ? 'I' : 'M'));
}

// Needs fitSummary to have run on w->main, with w->detCase matching its columns, because params[c]
// is taken as the lagged level.
void paramTStats(UrtRegWork* w) {
  const UrtRegSystem* M = &w->main;
  UrtResult* r = &w->cur;
  const int32_t c = w->detCase, p = w->lag, d = w->season, N = M->nobs;
  const UrtParamStat& P = M->params[c];
  r->tauTProb = P.pValue;
  if (miss(P.estimate)) {
    r->rhoStat = r->tauStat = kMissing;
  } else {
    double b = P.estimate, tau = P.tValue;
    // In level form the coefficient is tested against 1, so both the t value and its p-value are
    // computed anew.
    if (w->diffForm == 0) {
      b -= 1.0;
      tau = urtQuot(b, P.stdErr);
      r->tauTProb = miss(tau) ? kMissing : prob_t2(tau * tau, M->dfe);
    }
    // Scales by one minus the sum of the lagged-difference coefficients. With an estimate of -0.2,
    // coefficients summing to 0.3 and N = 100, b becomes -0.2 / 0.7 and rhoStat about -28.57.
    if (d == 1 && p > 0) {
      double s = 1.0;
      for (int32_t j = c + 1; j <= c + p; ++j)
        if (!miss(M->params[j].estimate)) s -= M->params[j].estimate;
      b = urtQuot(b, s);
    }
    r->rhoStat = miss(b) ? b : N * b;
    r->tauStat = tau;
  }
  r->fStat = r->fProb = kMissing;
  if (c >= 1 && d == 1) {
    // The joint F test covers the lagged level and the column just before it: the constant in case
    // 1, the trend in case 2.
    const double beta = M->params[c - 1].estimate;
    double pi = P.estimate;
    if (w->diffForm == 0) pi -= 1.0;
    if (!miss(beta) && !miss(pi) && !M->aliased[c - 1] && !M->aliased[c] && M->mse >= kUrtTiny) {
      // Swept indexes skip the aliased regressors before them.
      const int32_t kc = c - (c == 2 && M->aliased[0] ? 1 : 0), kb = kc - 1;
      // The 2 x 2 block of the inverse is inverted by hand: Q holds half the quadratic form still
      // multiplied by det, which the division below takes out again. If det is close to 0, F stays
      // missing.
      const double a = -el(M->swept, kb, kb), g = -el(M->swept, kb, kc), e = -el(M->swept, kc, kc);
      const double det = a * e - g * g;
      if (std::fabs(det) > kUrtTiny) {
        const double Q = 0.5 * ((a * pi - g * beta) * pi + beta * (e * beta - g * pi));
        r->fStat = urtQuot(Q, M->mse * det);
        r->fProb = miss(r->fStat) ? kMissing : f_upper(r->fStat, 2.0, M->dfe);
      }
    }
  }
  // Comes last because it reads the rho, tau and F statistics just stored in r.
  tabledPValue(M->sseOverN, N, c, d, w->level, r);
}

namespace {

using DfRoutine = int32_t (*)(double, int32_t, int32_t, double*);

// Critical values of the joint F statistic by sample-size row; column i
// belongs to the upper-tail probability kFLevels[i]. The last column holds
// the 1% values.
constexpr double kFLevels[8] = {0.99, 0.975, 0.95, 0.90, 0.10, 0.05, 0.025, 0.01};
// Rows are chosen by N up to 25, 50, 100, 250, 500 and above. Values must rise along a row, since
// the lookup in tabledPValue stops at the first one larger than the statistic.
constexpr double kFSingle[6][8] = {
    {0.29, 0.38, 0.49, 0.65, 4.12, 5.18, 6.30, 7.88}, {0.29, 0.39, 0.50, 0.66, 3.94, 4.86, 5.80, 7.06},
    {0.29, 0.39, 0.50, 0.67, 3.86, 4.71, 5.57, 6.70}, {0.30, 0.39, 0.51, 0.67, 3.81, 4.63, 5.45, 6.52},
    {0.30, 0.39, 0.51, 0.67, 3.79, 4.61, 5.41, 6.47}, {0.30, 0.40, 0.51, 0.67, 3.78, 4.59, 5.38, 6.43}};
constexpr double kFTrend[6][8] = {
    {0.74, 0.90, 1.08, 1.33, 5.91, 7.24, 8.65, 10.61}, {0.76, 0.93, 1.11, 1.37, 5.61, 6.73, 7.81, 9.31},
    {0.76, 0.94, 1.12, 1.38, 5.47, 6.49, 7.44, 8.73},  {0.76, 0.94, 1.13, 1.39, 5.39, 6.34, 7.25, 8.43},
    {0.76, 0.94, 1.13, 1.39, 5.36, 6.30, 7.20, 8.34},  {0.77, 0.94, 1.13, 1.39, 5.34, 6.25, 7.16, 8.27}};

// Nodes of the interpolation across seasonal periods.
constexpr int32_t kSeasonNodes[5] = {1, 2, 4, 6, 12};

// One statistic's p-value: status 0 found, 1 not available, -1 season 0.
int32_t seasonProb(DfRoutine f, double s, int32_t N, int32_t season, double* p) {
  if (season == 0) return -1;
  for (int32_t node : kSeasonNodes)
    if (season == node) return f(s, N, season, p) == 0 ? 0 : 1;
  // A period between the nodes needs a p-value at all five of them, and at least 24 observations.
  if (N < 24) return 1;
  double z[5];
  for (int32_t j = 0; j < 5; ++j) {
    double pj;
    if (f(s, N, kSeasonNodes[j], &pj) != 0) return 1;
    // Interpolates normal quantiles over the log of the period, so the value mapped back by
    // probnorm is again a probability.
    z[j] = probit(pj);
  }
  const double x = std::log((double)season);
  double zs = 0.0;
  for (int32_t j = 0; j < 5; ++j) zs += z[j] * urtLagrangeBasis(j, x);
  *p = std::clamp(probnorm(zs), 0.0001, 0.9999);
  return 0;
}

// The p-value and accept/reject code of one statistic.
int32_t statProb(DfRoutine f, double s, int32_t N, int32_t season, double level, bool degenerate, double* prob,
                 int32_t* code) {
  // Codes: 1 when the p-value exceeds level, -1 when it does not, 2 or -2 for a statistic beyond
  // 100 or -100, -999 when there is no p-value. The last goes with a nonzero status, which keeps
  // it out of the decision.
  if (miss(s)) {
    *prob = kMissing;
    *code = -999;
    return 1;
  }
  if (s > 100.0) {
    *prob = 0.9999;
    *code = 2;
    return 0;
  }
  if (s < -100.0) {
    *prob = 0.0001;
    *code = -2;
    return 0;
  }
  const int32_t status = seasonProb(f, s, N, season, prob);
  if (status != 0) {
    *prob = kMissing;
    *code = -999;
    return status;
  }
  *prob = std::min(*prob, 0.9999);
  *code = degenerate ? 2 : (*prob > level ? 1 : -1);
  return 0;
}

}  // namespace

// Is 1 at the log of node j and 0 at the log of the other nodes, so the interpolation in
// seasonProb reproduces the node values. j must lie in 0 to 4.
double urtLagrangeBasis(int32_t j, double x) {
  double v = 1.0;
  const double xj = std::log((double)kSeasonNodes[j]);
  for (int32_t m = 0; m < 5; ++m) {
    if (m == j) continue;
    const double xm = std::log((double)kSeasonNodes[m]);
    v *= (x - xm) / (xj - xm);
  }
  return v;
}

// Returns -1 with r unchanged for arguments out of range. For season 1 and up the result is
// otherwise 0 when both p-values were found, 1 when rho lacks one, 2 when tau does and 3 when both
// do.
int32_t tabledPValue(double sseOverN, int32_t N, int32_t detCase, int32_t season, double level, UrtResult* r) {
  if (season < 0 || season > 12 || detCase < 0 || detCase > 2 || N < 0 || (detCase == 2 && season > 1)) return -1;
  static constexpr DfRoutine kRho[3] = {dfp_rho_zero, dfp_rho_single, dfp_rho_trend};
  static constexpr DfRoutine kTau[3] = {dfp_tau_zero, dfp_tau_single, dfp_tau_trend};
  int32_t rhoCode, tauCode;
  // A rho statistic of practically zero on a fit without error gets code 2 whatever its p-value
  // says.
  const bool degenerate = !miss(r->rhoStat) && std::fabs(r->rhoStat) < kUrtTiny && sseOverN < kUrtTiny;
  const int32_t rhoStatus = statProb(kRho[detCase], r->rhoStat, N, season, level, degenerate, &r->rhoProb, &rhoCode);
  const int32_t tauStatus = statProb(kTau[detCase], r->tauStat, N, season, level, false, &r->tauProb, &tauCode);
  r->fTabProb = kMissing;
  if (season <= 1 && detCase >= 1 && !miss(r->fStat)) {
    const int32_t row = N <= 25 ? 0 : N <= 50 ? 1 : N <= 100 ? 2 : N <= 250 ? 3 : N <= 500 ? 4 : 5;
    const double* T = detCase == 1 ? kFSingle[row] : kFTrend[row];
    // Linear interpolation between columns, held at the end levels outside them. In case 1 with N
    // = 100, F = 5.0 lies between 4.71 and 5.57, giving 0.05 - 0.29 / 0.86 * 0.025, about 0.0416.
    int32_t i = 0;
    while (i < 8 && !(r->fStat < T[i])) ++i;
    if (i == 0)
      r->fTabProb = kFLevels[0];
    else if (i == 8)
      r->fTabProb = kFLevels[7];
    else
      r->fTabProb = kFLevels[i - 1] + (r->fStat - T[i - 1]) / (T[i] - T[i - 1]) * (kFLevels[i] - kFLevels[i - 1]);
  }
  // Two acceptances give 2, two rejections -2 and a split 0. Since 0 is also stored when neither
  // code exists, the return value is needed to tell these apart.
  if (rhoStatus == 0 && tauStatus == 0)
    r->decision = rhoCode + tauCode;
  else if (rhoStatus == 0)
    r->decision = rhoCode;
  else if (tauStatus == 0)
    r->decision = tauCode;
  else
    r->decision = 0;
  return rhoStatus + 2 * tauStatus;
}

// Corrects the level regression's statistics for autocorrelation, once per lag of the list. e must
// hold the residuals of the fit now in s, and gamma needs maxLag + 1 places.
void ppStats(const double* e, int32_t n, int32_t c, double level, const int32_t* lagList, int32_t nLags,
             int32_t maxLag, UrtRegSystem* s, double* gamma, UrtResult* slots) {
  const double gamma0 = s->sseOverN;
  const double s0 = gamma0 > 0.0 ? std::sqrt(gamma0) : 0.0;
  const int32_t N = s->nobs;
  const UrtParamStat& P = s->params[c];
  const double b = P.estimate - 1.0;
  const double tau = urtQuot(b, P.stdErr);
  if (miss(tau)) {
    for (int32_t i = 0; i < nLags; ++i) {
      urtFailSlot(&slots[i]);
      slots[i].lrSd = kMissing;
    }
    return;
  }
  // With N = 100, a standard error of 0.05 and a root mean square error of 2, ratio is 2.5, h is
  // 1.25 and g is 3.125.
  const double ratio = N * P.stdErr / s->rootMse;
  const double h = 0.5 * ratio, g = 0.5 * ratio * ratio;
  gamma[0] = gamma0;
  int32_t Lstar = 0;
  for (int32_t j = 1; j <= maxLag; ++j) {
    double sum = 0.0;
    bool any = false;
    for (int32_t t = j; t < n; ++t)
      if (!miss(e[t]) && !miss(e[t - j])) {
        sum += e[t] * e[t - j];
        any = true;
      }
    // Divides by N and not by the number of pairs, on the same footing as gamma0.
    gamma[j] = any ? sum / N : kMissing;
    if (any) Lstar = j;
  }
  for (int32_t i = 0; i < nLags; ++i) {
    UrtResult& r = slots[i];
    const int32_t l = lagList[i];
    r.fStat = r.fProb = r.fTabProb = kMissing;
    // A lag beyond the last one with a residual pair has no autocovariance to use.
    if (l > Lstar || l < 0) {
      r.lrSd = r.rhoStat = r.rhoProb = r.tauStat = r.tauProb = kMissing;
      r.decision = 0;
      continue;
    }
    const double u = 1.0 / (l + 1);
    double weight = 1.0, S = 0.0;
    for (int32_t j = 1; j <= l; ++j) {
      if (miss(gamma[j])) continue;
      // With all autocovariances present the weights fall linearly: l = 3 gives 0.75, 0.5 and
      // 0.25.
      weight -= u;
      S += 2.0 * weight * gamma[j];
    }
    const double lambda2 = gamma0 + S;
    const double lambda = lambda2 > 0.0 ? std::sqrt(lambda2) : 0.0;
    r.lrSd = lambda;
    r.rhoStat = N * b - g * S;
    r.tauStat = urtQuot(s0 * tau - h * S, lambda);
    tabledPValue(gamma0, N, c, 1, level, &r);
  }
}

namespace {

// First differences and their checks for the Phillips-Perron fits.
int32_t ppDiffs(const double* y, int32_t n, double* dy, int32_t minUsable) {
  // The level regressions do not read dy; here it serves the checks.
  if (n <= 1) return kUrtTooFew;
  double yRange, dRange;
  const int32_t usable = diffRanges(y, dy, n, 1, &yRange, &dRange);
  if (usable < minUsable) return kUrtTooFew;
  if (yRange < kUrtTiny) return kUrtNoVariation;
  if (dRange < kUrtTiny) return kUrtConstantDiff;
  return 0;
}

// Residuals of the level regression of case c; returns the present count.
int32_t levelResiduals(const double* y, int32_t n, int32_t c, const UrtRegSystem* M, double* e) {
  auto est = [M](int32_t j) { return M->params[j].estimable ? M->params[j].estimate : 0.0; };
  const double mu = c >= 1 ? est(0) : 0.0, beta = c == 2 ? est(1) : 0.0, rho = est(c);
  int32_t present = 0;
  e[0] = kMissing;
  for (int32_t t = 1; t < n; ++t) {
    if (miss(y[t]) || miss(y[t - 1])) {
      e[t] = kMissing;
      continue;
    }
    // The trend value is t itself, matching the candidate row number t - d + 1 of levelSums at d =
    // 1. Coefficients of aliased regressors enter as 0.
    e[t] = y[t] - (mu + beta * t) - rho * y[t - 1];
    ++present;
  }
  return present;
}

UrtResult* caseSlots(UrtRegWork* w, int32_t c) { return c == 0 ? w->resZero : c == 1 ? w->resSingle : w->resTrend; }

// Sweep, residuals and statistics of one case; the failed pattern when the
// sweep fails or too few residuals remain.
void ppCase(const double* y, int32_t n, UrtRegWork* w, int32_t c) {
  UrtRegSystem* M = &w->main;
  UrtResult* slots = caseSlots(w, c);
  if (regSweep(M) == 0) {
    fitSummary(M);
    // Asks for more residuals than the c + 1 coefficients of the case. They go to the start of
    // scratch, and the autocovariances follow from n on.
    if (levelResiduals(y, n, c, M, w->scratch) > c + 1) {
      ppStats(w->scratch, n, c, w->level, w->lagList, w->nLags, w->maxLag, M, w->scratch + n, slots);
      return;
    }
  }
  for (int32_t i = 0; i < w->nLags; ++i) urtFailSlot(&slots[i]);
}

}  // namespace

// Fits the single case w->detCase; M->k must already be c + 1, and coef receives that many values.
// It is stricter than ppFitCases, asking for more than k + maxLag residuals.
int32_t ppFitOne(const double* y, int32_t n, UrtRegWork* w, double* coef, double* dy) {
  const int32_t c = w->detCase;
  if (c < 0 || c > 2) return kUrtBadArgs;
  UrtRegSystem* M = &w->main;
  if (n <= 1) return kUrtTooFew;
  double yRange, dRange;
  const int32_t usable = diffRanges(y, dy, n, 1, &yRange, &dRange);
  if (usable <= w->maxLag + M->k) return kUrtTooFew;
  if (yRange < kUrtTiny) return kUrtNoVariation;
  if (dRange < kUrtTiny) return kUrtConstantDiff;
  if (n - 1 < M->k) return kUrtTooFew;
  int32_t rc = levelSums(y, n, c, M);
  if (rc == 0) rc = endSums(M);
  if (rc < 0) return rc;
  if (regSweep(M) != 0) return kUrtSweepFailed;
  fitSummary(M);
  for (int32_t j = 0; j < M->k; ++j) coef[j] = M->params[j].estimable ? M->params[j].estimate : 0.0;
  if (levelResiduals(y, n, c, M, w->scratch) <= M->k + w->maxLag) return kUrtTooFew;
  ppStats(w->scratch, n, c, w->level, w->lagList, w->nLags, w->maxLag, M, w->scratch + n, caseSlots(w, c));
  return 0;
}

int32_t ppFitCases(const double* y, int32_t n, UrtRegWork* w, double* dy) {
  if (w->maxLag < 0) return kUrtBadArgs;
  int32_t rc = ppDiffs(y, n, dy, 3);
  if (rc < 0) return rc;
  UrtRegSystem* M = &w->main;
  urtSetK(M, 3);
  if (n - 1 < 3) return kUrtTooFew;
  rc = levelSums(y, n, 2, M);
  if (rc < 0) return rc;
  // Repeats the checks of endSums for the three-column model before the smaller cases are derived
  // from it.
  M->yy = el(M->sscp, 3, 3);
  if (M->yy < kUrtTiny) return kUrtNoVariation;
  if (M->nobs <= 3) return kUrtTooFew;
  ppCase(y, n, w, 2);
  // Removes the trend, then below the constant, so each case reuses the sums of the one before it.
  urtDropRegressor(M, 1);
  ppCase(y, n, w, 1);
  urtDropRegressor(M, 0);
  ppCase(y, n, w, 0);
  return 0;
}
