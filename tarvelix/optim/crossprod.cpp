/*
 * Accumulates weighted cross products of row vectors in packed lower triangles and derives smaller
 * matrices and quadratic forms from them. CrossAcc also writes the scaled rows to a utility file.
 * SscpMatrix works over named variables grouped by kind: modcross_new fixes their order,
 * modcross_reset chooses the rows of the triangle a pass rebuilds, modcross_rowcheck loads a row
 * into vals, and modcross_rank1 adds or batches it. Batched rows reach sscp only through flush, so
 * modcross_finish must come before the sums are read. A CrossSel maps names to matrix positions
 * for the later products; zicrsxp and zicrsxb first overwrite its matrix's sums.
 */
#include "tarvelix/optim/crossprod.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/msg.h"
#include "host/tables.h"
#include "tarvelix/frame/hashtab.h"
#include "host/missing.h"
#include "tarvelix/frame/names.h"
#include "tarvelix/linalg/packed.h"
#include "tarvelix/linalg/vecblas.h"
#include "tarvelix/optim/sweep.h"
#include "tarvelix/frame/machine.h"
#include "msg_codes.h"

namespace {

// Ends the list of partial rows. No int32 row number exceeds it, so the list cursor cannot step
// past the end.
constexpr int32_t kEndMarker = 0x7fffffff;

inline int64_t rowStart(int64_t i) { return i * (i + 1) / 2; }
// The arguments may come in either order, as the triangle stores one copy of a symmetric pair: (1,
// 3) and (3, 1) both give 6 + 1 = 7.
inline int64_t pidx(int64_t i, int64_t j) { return i >= j ? rowStart(i) + j : rowStart(j) + i; }

template <typename T>
T* zalloc(HostPool* pool, int64_t count) {
  // A count of zero still asks for one byte, so that a null result can be read as a failed
  // allocation.
  const int64_t bytes = count > 0 ? count * (int64_t)sizeof(T) : 0;
  void* p = qzPoolAlloc(pool, (size_t)(bytes > 0 ? bytes : 1), kPoolZero);
  if (p) std::memset(p, 0, (size_t)(bytes > 0 ? bytes : 1));
  return static_cast<T*>(p);
}

inline bool sound(double x, double limit) { return std::isfinite(x) && std::fabs(x) <= limit; }

// One half of an accumulator record; a failed write never reads as a refusal.
int32_t writeRow(CrossAcc* acc) {
  const int rc = qzUtilFileWrite(acc->file, acc->row, 8 * (int64_t)acc->n);
  return rc == kCrossRowRefused ? kStatusIo : rc;
}

}  // namespace

// ------------------------------------------------------------------ CrossAcc

int32_t modcross_accinit(CrossAcc* acc) {
  const int32_t n = acc->n;
  if (n < 1 || n >= kCrossMaxOrder) return 1;
  acc->pool = qzPoolCreate("CROSSACC", 0, 1024);
  if (!acc->pool) {
    qzStatusSet(qzStatusGet());
    return 1;
  }
  acc->sums = zalloc<double>(acc->pool, n);
  acc->row = zalloc<double>(acc->pool, n);
  acc->spread = zalloc<double>(acc->pool, n);
  if (!acc->sums || !acc->row || !acc->spread) return 1;
  // The work areas are made here only when the caller has not set its own.
  if (!acc->work) acc->work = zalloc<double>(acc->pool, 2 * (int64_t)n);
  acc->uprob = zalloc<double>(acc->pool, n);
  acc->ustat = zalloc<double>(acc->pool, n);
  if (!acc->uprob || !acc->work || !acc->ustat) return 1;
  acc->sscp = zalloc<double>(acc->pool, rowStart(n));
  if (!acc->sscp) return 1;
  if (!acc->sweepWork) {
    int64_t bytes = 0;
    acc->sweepWork = sweep_worknew(acc->pool, n, nullptr, &bytes, 0);
    if (!acc->sweepWork) return 1;
  }
  acc->blockSize = 505;
  return qzUtilFileCreate(&acc->file, nullptr);
}

int32_t modcross_accadd(CrossAcc* acc, const double* x, double w) {
  const int32_t n = acc->n;
  // A row the matrix would skip must not reach the sums, the file or the count.
  if (!std::isfinite(w) || w < 0) return kCrossRowRefused;
  for (int32_t i = 0; i < n; ++i)
    if (!std::isfinite(x[i])) return kCrossRowRefused;
  // The root of the weight goes on each factor, so a product of two stored elements carries the
  // weight once: w = 4 and x = (2, 3) store (4, 6), and 4 * 6 = 4 * 2 * 3.
  const double s = std::sqrt(w);
  for (int32_t i = 0; i < n; ++i) acc->sums[i] += x[i] * s;
  packed_rank1(x, n, w, acc->sscp);
  for (int32_t i = 0; i < n; ++i) acc->row[i] = x[i] * s;
  int32_t rc = writeRow(acc);
  if (rc != 0) return rc;
  rc = writeRow(acc);
  acc->weightSum += w;
  acc->count += 1;
  return rc;
}

// ---------------------------------------------------------------- SscpMatrix

namespace {

int32_t nameCompare(const CountedName& a, const CountedName& b) {
  return collcmp(a.text, a.len, b.text, b.len, 0);
}

enum class Range { Full, Leading, Mode0, Mode2 };

// Rows and the exclusive column end of each row that a range updates.
struct RangeRows {
  int32_t lo, hi;
};

// The bounds are positions in kind order. Without kinds they are zero, so Mode0 and Mode2 cover
// the whole triangle and Leading covers nothing.
RangeRows rangeRows(const SscpMatrix* m, Range r) {
  switch (r) {
    case Range::Full: return {0, m->count};
    case Range::Leading: return {0, m->end21};
    case Range::Mode0: return {m->end21, m->count};
    case Range::Mode2: return {m->end210, m->count};
  }
  return {0, 0};
}

// With end2 = 2, row 1 takes columns 0 and 1, and row 4 also takes just 0 and 1; the products
// among variables that are not of kind 2 are never added.
inline int32_t colEnd(const SscpMatrix* m, int32_t j) {
  // Under the kind-2 restriction only products with a kind-2 variable count.
  if (m->kind2Count > 0 && j >= m->end2) return m->end2;
  return j + 1;
}

// A new matrix is zeroed and so stands in mode 0. With kinds given, modcross_reset with mode 1 is
// needed before the first pass, or the rows below end21 are not accumulated.
Range currentRange(const SscpMatrix* m) {
  return m->resetMode == 1 ? Range::Full : m->resetMode == 0 ? Range::Mode0 : Range::Mode2;
}

void addRow(SscpMatrix* m, double a, Range r) {
  const RangeRows rr = rangeRows(m, r);
  const double* v = m->vals;
  for (int32_t j = rr.lo; j < rr.hi; ++j) {
    if (v[j] == 0.0) continue;
    double* row = m->sscp + rowStart(j);
    const int32_t ce = colEnd(m, j);
    vdaxpyz(row, row, v, ce, a * v[j]);
  }
}

// Adds the pending rows in one sweep over the triangle. The batch keeps the values of one variable
// side by side, so the inner sum runs over adjacent memory. The range is taken from resetMode now,
// not when the rows were stored, so pending rows must be flushed before the mode changes.
void flush(SscpMatrix* m) {
  const int32_t bs = m->batchSize, nb = m->batchPending;
  if (nb <= 0) return;
  const RangeRows rr = rangeRows(m, currentRange(m));
  for (int32_t j = rr.lo; j < rr.hi; ++j) {
    const double* bj = m->batchValues + (int64_t)j * bs;
    double* row = m->sscp + rowStart(j);
    const int32_t ce = colEnd(m, j);
    for (int32_t i = 0; i < ce; ++i) {
      const double* wi = m->batchWeighted + (int64_t)i * bs;
      double s = 0.0;
      for (int32_t b = 0; b < nb; ++b) s += bj[b] * wi[b];
      row[i] += s;
    }
  }
  m->batchPending = 0;
}

bool growPartial(SscpMatrix* m) {
  const int32_t cap = m->partialCap + 32;
  int32_t* p = static_cast<int32_t*>(m->pool->ops->realloc(m->pool, m->partialRows, sizeof(int32_t) * (size_t)cap));
  if (!p) return false;
  m->partialRows = p;
  m->partialCap = cap;
  return true;
}

}  // namespace

// The matrix keeps the pointers to names and kinds, so both arrays must outlive it. The kinds
// array is also written to when duplicate names are merged.
SscpMatrix* modcross_new(HostPool* pool, const CountedName* names, int32_t n, uint8_t* kinds, int32_t mode) {
  if (!pool || n < 1) return nullptr;
  auto* m = zalloc<SscpMatrix>(pool, 1);
  if (!m) return nullptr;
  m->names = names;
  m->n = n;
  m->kinds = kinds;
  m->pool = pool;
  m->index = zalloc<int32_t>(pool, n);
  if (!m->index) return nullptr;
  // Mode 1 keeps the given order and any duplicate names; otherwise index holds one entry per
  // distinct name found in a hash bucket.
  if (mode == 1) {
    for (int32_t i = 0; i < n; ++i) m->index[i] = i;
    m->count = n;
    m->identity = 1;
  } else {
    int32_t* w = zalloc<int32_t>(pool, 2 * (int64_t)n + 1);
    if (w) {
      std::vector<int32_t> bucket(n);
      for (int32_t i = 0; i < n; ++i) {
        bucket[i] = (int32_t)strhash(names[i].text, (uint32_t)n, names[i].len);
        ++w[bucket[i]];
      }
      // The array w holds n + 1 bucket starts followed by n slots. With n = 3 and hashes 2, 0, 2
      // the starts become 4, 5, 5 with the end 7, so bucket 2 owns slots 5 and 6.
      int32_t start = n + 1;
      for (int32_t b = 0; b < n; ++b) {
        const int32_t c = w[b];
        w[b] = start;
        start += c;
      }
      w[n] = start;
      for (int32_t s = n + 1; s <= 2 * n; ++s) w[s] = -1;
      // Filling in input order keeps each bucket in input order, which makes the last of several
      // equal names the one that survives below.
      for (int32_t i = 0; i < n; ++i) {
        int32_t s = w[bucket[i]];
        while (w[s] != -1) ++s;
        w[s] = i;
      }
      int32_t count = 0;
      for (int32_t b = 0; b < n; ++b) {
        const int32_t s0 = w[b], s1 = w[b + 1];
        for (int32_t s = s0; s < s1; ++s) {
          const int32_t e = w[s];
          bool dropped = false;
          for (int32_t t = s + 1; t < s1; ++t) {
            const int32_t l = w[t];
            if (nameCompare(names[e], names[l]) == 0) {
              dropped = true;
              // The surviving later name takes over kind 2 from a dropped one, so merging
              // duplicates does not lose the variable's place in the leading block.
              if (kinds && (kinds[e] == 2 || kinds[l] == 2)) kinds[l] = 2;
            }
          }
          if (!dropped) m->index[count++] = e;
        }
      }
      m->count = count;
      qzPoolFree(pool, w);
    }
  }
  if (m->count >= kCrossMaxOrder) {
    qzMsgPut(msg235::kDomain, msg235::kOutOfMemoryProcedureNotAllocateStorage);
    return nullptr;
  }
  m->vals = zalloc<double>(pool, m->count);
  m->partialCap = 16;
  m->partialRows = zalloc<int32_t>(pool, 16);
  if (!m->vals || !m->partialRows) return nullptr;
  m->partialRows[0] = kEndMarker;
  if (kinds) {
    std::vector<int32_t> ordered;
    ordered.reserve(m->count);
    int32_t c2 = 0, c1 = 0, c0 = 0;
    // A stable sort by kind, so that each range is a run of positions. Kinds 0, 2, 1, 2 give the
    // order 1, 3, 2, 0 with end2 = 2, end21 = 3 and end210 = 4.
    for (uint8_t k : {2, 1, 0, 3})
      for (int32_t p = 0; p < m->count; ++p)
        if (kinds[m->index[p]] == k) {
          ordered.push_back(m->index[p]);
          c2 += k == 2;
          c1 += k == 1;
          c0 += k == 0;
        }
    // kinds outside 2, 1, 0, 3 keep their place at the end
    for (int32_t p = 0; p < m->count; ++p) {
      const uint8_t k = kinds[m->index[p]];
      if (k != 2 && k != 1 && k != 0 && k != 3) ordered.push_back(m->index[p]);
    }
    std::memcpy(m->index, ordered.data(), sizeof(int32_t) * (size_t)m->count);
    m->kind2Count = m->end2 = c2;
    m->kind21Count = m->end21 = c2 + c1;
    m->end210 = c2 + c1 + c0;
  }
  m->sscpBytes = rowStart(m->count) * (int64_t)sizeof(double);
  m->sscp = zalloc<double>(pool, rowStart(m->count));
  if (!m->sscp) return nullptr;
  if (m->identity) {
    // Indexed by matrix position: sized for every position.
    m->replaced = zalloc<int32_t>(pool, m->count);
    m->pairCountsBytes = rowStart(m->count) * (int64_t)sizeof(int32_t);
    m->pairCounts = zalloc<int32_t>(pool, rowStart(m->count));
    if (!m->replaced || !m->pairCounts) return nullptr;
  }
  return m;
}

// Mode 1 starts over and empties the list of partial rows. The other modes keep the leading rows
// and the list, so the next pass must present the same accepted rows in the same order for the row
// numbers to match.
void modcross_reset(SscpMatrix* m, int32_t mode) {
  m->rowNumber = 0;
  m->partialPos = 0;
  if (mode == 1) {
    std::memset(m->sscp, 0, (size_t)m->sscpBytes);
    m->resetMode = 1;
    m->partialCount = 0;
    m->partialRows[0] = kEndMarker;
  } else {
    m->resetMode = mode;
    const int64_t k = mode == 0 ? m->end21 : m->end210;
    // Packed by rows, the rows from k on are one contiguous tail: for 4 variables and k = 2 the
    // elements 3 to 9 are cleared.
    const int64_t from = rowStart(k), to = rowStart(m->count);
    if (to > from) std::memset(m->sscp + from, 0, sizeof(double) * (size_t)(to - from));
  }
  if (m->identity && m->pairCounts) std::memset(m->pairCounts, 0, (size_t)m->pairCountsBytes);
}

namespace {

inline double gather(const SscpMatrix* m, const double* rowValues, double* const* rowRefs, int32_t k) {
  const int32_t src = m->index[k];
  return rowValues ? rowValues[src] : *rowRefs[src];
}

}  // namespace

// Loads the row into vals and judges it: -1 rejects it, 1 means that a value from end21 on is
// unusable, 0 that it can be added. A rejected row gets no row number. modcross_rank1 must follow
// for the same row, as it reads vals and the list cursor left here.
int32_t modcross_rowcheck(SscpMatrix* m, const double* rowValues, double* const* rowRefs, double w, double f) {
  if (!std::isfinite(w) || w <= 0 || !std::isfinite(f) || f <= 0 || f > kSqrtMaxDoubleOver100) return -1;
  // Bounds each value so that w * f times the product of two values stays within the square of the
  // constant. For w * f = 4 the limit is half the constant.
  const double limit = kSqrtMaxDoubleOver100 / std::sqrt(w * f);
  for (int32_t k = 0; k < m->count; ++k) m->vals[k] = gather(m, rowValues, rowRefs, k);
  int32_t r = 0;
  if (m->identity) {
    for (int32_t k = 0; k < m->end2; ++k)
      if (!sound(m->vals[k], limit)) return -1;
    // In identity order an unusable value outside kind 2 becomes zero and the row is still used,
    // so the result is never 1.
    for (int32_t j = m->end2; j < m->count; ++j) {
      if (!sound(m->vals[j], limit)) {
        m->vals[j] = 0.0;
        m->replaced[j] = 1;
      }
      for (int32_t i = 0; i <= j; ++i)
        if (m->replaced[j] || m->replaced[i]) m->pairCounts[rowStart(j) + i] += 1;
    }
  } else {
    for (int32_t k = 0; k < m->end21; ++k)
      if (!sound(m->vals[k], limit)) return -1;
    for (int32_t k = m->end21; k < m->count; ++k)
      if (!sound(m->vals[k], limit)) {
        r = 1;
        break;
      }
  }
  // Row numbers rise by one and the list is ascending without repeats, so a single step of the
  // cursor is enough to keep it at the first entry not below the current row.
  m->rowNumber += 1;
  if (m->rowNumber > m->partialRows[m->partialPos]) m->partialPos += 1;
  return r;
}

// Returns the weight that the row adds to the total: wf when it is added or batched, 0 when it is
// left out, -1 when the list of partial rows cannot grow.
double modcross_rank1(SscpMatrix* m, double wf, int32_t r) {
  const int32_t p = m->partialPos;
  const bool listed = m->partialRows[p] == m->rowNumber;
  if (listed && m->resetMode != 2) {
    if (r != 0) return 0.0;
    // The row was left out of the kept leading sums and is now complete, so it leaves the list and
    // is added over the full triangle. The move takes the end marker along: {3, 7, end} without
    // row 3 becomes {7, end}, and the cursor already stands on 7.
    std::memmove(m->partialRows + p, m->partialRows + p + 1, sizeof(int32_t) * (size_t)(m->partialCount - p));
    m->partialCount -= 1;
    addRow(m, wf, Range::Full);
    return wf;
  }
  if (r != 0) {
    if (listed) return 0.0;  // never list a row twice
    // The list needs room for its entries, the new one and the end marker.
    if (m->partialCap == m->partialCount + 1 && !growPartial(m)) return -1.0;
    std::memmove(m->partialRows + p + 1, m->partialRows + p, sizeof(int32_t) * (size_t)(m->partialCount - p + 1));
    m->partialRows[p] = m->rowNumber;
    m->partialPos += 1;
    m->partialCount += 1;
    // The kept leading rows already include this row from an earlier pass; taking it out again
    // leaves all the sums over the same set of complete rows.
    if (m->resetMode == 0) addRow(m, -wf, Range::Leading);
    return 0.0;
  }
  if (m->batchSize >= 2 && m->batchValues && m->batchWeighted) {
    const int32_t b = m->batchPending;
    for (int32_t k = 0; k < m->count; ++k) {
      m->batchValues[(int64_t)k * m->batchSize + b] = m->vals[k];
      m->batchWeighted[(int64_t)k * m->batchSize + b] = m->vals[k] * wf;
    }
    m->batchPending += 1;
    if (m->batchPending >= m->batchSize) flush(m);
    return wf;
  }
  addRow(m, wf, currentRange(m));
  return wf;
}

double modcross_addobs(SscpMatrix* m, const double* rowValues, double* const* rowRefs, double w, double f) {
  const int32_t r = modcross_rowcheck(m, rowValues, rowRefs, w, f);
  if (r == -1) return 0.0;
  return modcross_rank1(m, w * f, r);
}

void modcross_finish(SscpMatrix* m) {
  if (m->batchPending > 0) flush(m);
  m->batchPending = 0;
}

int32_t crossobsloop(SscpMatrix* head) {
  if (!head->fetch) return 1;
  if (head->batchSize >= 2 && !head->batchValues) {
    head->batchValues = zalloc<double>(head->pool, (int64_t)head->batchSize * head->count);
    head->batchWeighted = zalloc<double>(head->pool, (int64_t)head->batchSize * head->count);
    if (!head->batchValues || !head->batchWeighted) return 1;
  }
  head->weightTotal = 0.0;
  // A fetch result other than 0 ends the pass. One fetch serves the whole chain, so it must bring
  // the row sources of all the matrices to the new row.
  while (head->fetch(head) == 0) {
    for (SscpMatrix* m = head; m; m = m->next) {
      const double w = m->weightRef ? *m->weightRef : 1.0;
      const double f = m->freqRef ? *m->freqRef : 1.0;
      const int32_t r = modcross_rowcheck(m, m->rowValues, m->rowRefs, w, f);
      if (r == -1) {
        // The break leaves the chain for this row, not the pass: matrices before this one have
        // already taken the row, and those after it skip it.
        if (head->stopOnReject) break;
        continue;
      }
      m->weightTotal += modcross_rank1(m, w * f, r);
    }
  }
  if (head->batchPending > 0)
    for (SscpMatrix* m = head; m; m = m->next) modcross_finish(m);
  return 0;
}

// Completes a row whose leading values are still in vals from modcross_rowcheck, with r its
// result. The row number and the list cursor do not move here, so that check must have been made
// for this same row.
double modcross_addtail(SscpMatrix* m, const double* rowValues, double* const* rowRefs, double w, double f,
                        int32_t r) {
  const double wf = w * f;
  const double limit = kSqrtMaxDoubleOver100 / std::sqrt(wf);
  for (int32_t k = m->end21; k < m->count; ++k) {
    m->vals[k] = gather(m, rowValues, rowRefs, k);
    if (r == 0 && std::fabs(m->vals[k]) > limit) r = 1;
  }
  return modcross_rank1(m, wf, r);
}

// ------------------------------------------------------------------ CrossSel

namespace {

// Gives the position in the matrix, after merging and kind ordering, not the index in names; -1
// when the name is absent.
int32_t findPosition(const SscpMatrix* m, const CountedName& name) {
  for (int32_t k = 0; k < m->count; ++k) {
    const CountedName& v = m->names[m->index[k]];
    if (collcmp(name.text, name.len, v.text, v.len, 0) == 0) return k;
  }
  return -1;
}

void reportMissing(const char* fmtHead, const CountedName& name, const char* fmtTail) {
  std::string t = fmtHead;
  t.append(name.text ? name.text : "", name.text && name.len > 0 ? (size_t)name.len : 0);
  t += fmtTail;
  qzInternalError(t.c_str());
}

bool lookUp(const SscpMatrix* m, const CountedName* names, int32_t count, int32_t* pos) {
  for (int32_t i = 0; i < count; ++i) {
    pos[i] = findPosition(m, names[i]);
    if (pos[i] < 0) {
      reportMissing("zicrsei:", names[i], " not in the original cross matrix");
      return false;
    }
  }
  return true;
}

bool square(const CrossSel* sel, const char* who) {
  if (sel->symmetric || sel->ncols == sel->nrows) return true;
  qzInternalError(who);
  return false;
}

// Multiplies selected elements of the matrix by their weights from B and sums them into the packed
// output of order outSize. The caller must first set outSize, outIndex and weightIndex, which
// zicrsei leaves zero.
int32_t assemble(CrossSel* sel, const double* B, double* out) {
  if (!square(sel, "zicrsxp -> not a square system")) return 1;
  const double* M = sel->matrix->sscp;
  const int32_t q = sel->outSize;
  std::memset(out, 0, sizeof(double) * (size_t)rowStart(q));
  for (int32_t a = 0; a < sel->ncols; ++a)
    for (int32_t b = a; b < sel->ncols; ++b) {
      double x = M[pidx(sel->rowPos[b], sel->colPos[a])] * B[pidx(sel->weightIndex[b], sel->weightIndex[a])];
      // The loop visits a pair once. When two different items share an output index, both orders
      // fall on the same diagonal element, so the product counts twice: 5 * 2 adds 20.
      if (sel->outIndex[b] == sel->outIndex[a] && b != a) x += x;
      out[pidx(sel->outIndex[b], sel->outIndex[a])] += x;
    }
  return 0;
}

}  // namespace

// Null or empty colNames makes a symmetric selection whose columns are its rows. The name arrays
// are kept by pointer and must outlive the selection, which is allocated in the matrix's pool. A
// name that is not found gives null.
CrossSel* zicrsei(SscpMatrix* m, const CountedName* rowNames, int32_t nrows, const CountedName* colNames,
                  int32_t ncols) {
  if (!m) return nullptr;
  auto* sel = zalloc<CrossSel>(m->pool, 1);
  if (!sel) return nullptr;
  sel->matrix = m;
  sel->colNames = colNames;
  sel->ncols = ncols;
  sel->rowNames = rowNames;
  sel->nrows = nrows;
  if (!colNames || ncols < 1) {
    sel->symmetric = 1;
    sel->ncols = nrows;
  } else {
    sel->colPos = zalloc<int32_t>(m->pool, ncols);
    if (!sel->colPos || !lookUp(m, colNames, ncols, sel->colPos)) return nullptr;
  }
  if (!rowNames || nrows < 1) return nullptr;
  sel->rowPos = zalloc<int32_t>(m->pool, nrows);
  if (!sel->rowPos) return nullptr;
  // Shares the array rather than copying it, so the row lookup that follows fills the columns too.
  if (!sel->colPos) sel->colPos = sel->rowPos;
  if (!lookUp(m, rowNames, nrows, sel->rowPos)) return nullptr;
  return sel;
}

// Selects the variables of m2 as rows, in m2's matrix order. The text pointers are taken over, so
// m2's name text must remain for as long as the selection is used.
CrossSel* zicrsem(SscpMatrix* m, SscpMatrix* m2, const CountedName* colNames, int32_t ncols) {
  if (!m || !m2 || m2->count < 1) return nullptr;
  auto* rows = zalloc<CountedName>(m->pool, m2->count);
  if (!rows) return nullptr;
  for (int32_t k = 0; k < m2->count; ++k) {
    const CountedName& src = m2->names[m2->index[k]];
    rows[k].len = src.len;
    rows[k].text = src.text;
  }
  return zicrsei(m, rows, m2->count, colNames, ncols);
}

void modcross_submat(const CrossSel* sel, double* dest) {
  const double* S = sel->matrix->sscp;
  if (sel->symmetric) {
    for (int32_t i = 0; i < sel->nrows; ++i)
      for (int32_t j = 0; j <= i; ++j) dest[rowStart(i) + j] = S[pidx(sel->rowPos[i], sel->rowPos[j])];
    return;
  }
  // Fills just the rectangular block below the first ncols rows of a packed matrix of order ncols
  // + nrows. With two columns and one row that is elements 3 and 4; the rest of dest is left as it
  // was.
  for (int32_t i = 0; i < sel->nrows; ++i)
    for (int32_t c = 0; c < sel->ncols; ++c)
      dest[pidx(sel->ncols + i, c)] = S[pidx(sel->rowPos[i], sel->colPos[c])];
}

// Rebuilds M as C'AC, where C is the block of X between its kind-2 variables and the variables of
// M, then assembles the output from it. A is packed, of order end2. The row vector of X is
// overwritten, so it must not hold a row still in use.
int32_t zicrsxp(SscpMatrix** xref, CrossSel* sel, const double* A, const double* B, double* out) {
  SscpMatrix* X = *xref;
  SscpMatrix* M = sel->matrix;
  std::memset(M->sscp, 0, (size_t)M->sscpBytes);
  // The map from M's positions to X's is built once and kept in X; later calls reuse it unchecked
  // against names, so X must stay paired with the same variable order.
  if (!X->instrMap) {
    if (M->count > X->count) return 1;  // X's row vector is the work space
    int32_t* map = zalloc<int32_t>(X->pool, M->count);
    if (!map) return 1;
    for (int32_t i = 0; i < M->count; ++i) {
      const CountedName& name = M->names[M->index[i]];
      map[i] = -1;
      for (int32_t k = 0; k < X->count; ++k) {
        const CountedName& xn = X->names[X->index[k]];
        if (blankpadcmp(name.text, name.len, xn.text, xn.len) == 0) {
          map[i] = k;
          break;
        }
      }
      if (map[i] < 0) {
        reportMissing("Can't find name in Instrument list ", name, "");
        return 1;  // no map is kept: a later call looks again
      }
    }
    X->instrMap = map;
    X->instrMapLen = M->count;
  }
  const int32_t e2 = X->end2;
  double* vals = X->vals;
  for (int32_t u = 0; u < e2; ++u) {
    std::memset(vals, 0, sizeof(double) * (size_t)X->count);
    for (int32_t i = 0; i < M->count; ++i) {
      double s = 0.0;
      // Row u of A times C; the loop below multiplies it by row u of C and adds to the lower
      // triangle.
      for (int32_t t = 0; t < e2; ++t) s += A[pidx(u, t)] * X->sscp[pidx(t, X->instrMap[i])];
      vals[i] = s;
    }
    for (int32_t i = 0; i < M->count; ++i) {
      const double cui = X->sscp[pidx(u, X->instrMap[i])];
      for (int32_t j = 0; j <= i; ++j) M->sscp[rowStart(i) + j] += vals[j] * cui;
    }
  }
  return assemble(sel, B, out);
}

// Takes M from the diagonal block of big that starts at position s. For s = 2 and two variables,
// these are the packed elements 5, 8 and 9.
int32_t zicrsxb(CrossSel* sel, const double* big, int32_t s, const double* B, double* out) {
  SscpMatrix* M = sel->matrix;
  for (int32_t r = 0; r < M->count; ++r)
    for (int32_t c = 0; c <= r; ++c) M->sscp[rowStart(r) + c] = big[pidx(s + r, s + c)];
  return assemble(sel, B, out);
}

int32_t zicrsxs(CrossSel* sel, const double* B, double* out) { return assemble(sel, B, out); }

double zicrsqf(const CrossSel* sel, const double* P, const double* v, int32_t* status) {
  if (!square(sel, "zicrsqf -> not a square system")) {
    if (status) *status = 1;
    return kMissing;
  }
  double sum = 0.0;
  for (int32_t a = 0; a < sel->ncols; ++a)
    for (int32_t b = a; b < sel->ncols; ++b) {
      // Just one half of the symmetric form is visited, so terms off the diagonal of P count
      // twice. The factor v depends on the distance b - a alone and needs ncols elements.
      const double c = sel->formIndex[b] == sel->weightIndex[a] ? 1.0 : 2.0;
      sum += c * v[b - a] * P[pidx(sel->formIndex[b], sel->weightIndex[a])];
    }
  if (status) *status = 0;
  return sum;
}

// Writes outSize + 1 values: the sums by output index, then in the last place the sum of the
// selected matrix times V over all elements.
int32_t zicrsgq(const CrossSel* sel, const double* V, double* out) {
  const double* M = sel->matrix->sscp;
  const int32_t q = sel->outSize;
  std::memset(out, 0, sizeof(double) * (size_t)q);
  for (int32_t a = 0; a < sel->ncols; ++a)
    for (int32_t b = 0; b < sel->nrows; ++b)
      out[sel->outIndex[a]] += M[pidx(sel->rowPos[b], sel->colPos[a])] * V[pidx(b, sel->weightIndex[a])];
  double s = 0.0;
  for (int32_t i = 0; i < sel->nrows; ++i)
    for (int32_t j = 0; j <= i; ++j)
      s += (i == j ? 1.0 : 2.0) * M[pidx(sel->rowPos[j], sel->rowPos[i])] * V[pidx(i, j)];
  out[q] = s;
  return 0;
}
