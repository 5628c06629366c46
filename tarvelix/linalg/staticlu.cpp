// The static-pattern kind: analysis (orders, fill, structures, slots) and
// the numeric operations on the precomputed structure.
#include "tarvelix/linalg/staticlu.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "host/msg.h"
#include "host/print.h"
#include "host/program.h"
#include "tarvelix/frame/machine.h"
#include "host/missing.h"
#include "tarvelix/frame/runctx.h"

namespace {

SpPatternState* stateOf(LinSolver* s) { return static_cast<SpPatternState*>(s->impl); }

// Blocks of the kind's pool; counted ones add to the byte counter.
template <class T>
T* take(SpPatternState* st, int64_t elems, uint32_t flags, bool counted) {
  // A request for no elements still takes one, so a null result means failure, not an empty list.
  // Sizes beyond INT32_MAX bytes are refused, which also keeps one block's size within the int32
  // counter's type.
  const int64_t bytes = (int64_t)sizeof(T) * (elems > 0 ? elems : 1);
  if (bytes > INT32_MAX) return nullptr;
  T* p = static_cast<T*>(qzPoolAlloc(st->pool, (size_t)bytes, flags));
  if (p && counted) st->bytes += (int32_t)bytes;
  return p;
}

template <class T>
void giveBack(SpPatternState* st, T*& p) {
  qzPoolFree(st->pool, p);
  p = nullptr;
}

// Index of `key` in the ascending run a[lo, hi), or -1.
int32_t findSorted(const int32_t* a, int32_t lo, int32_t hi, int32_t key) {
  // Needs an ascending run. The result is an index into the whole array `a`, not an offset from
  // lo, so callers can use it directly as a position.
  const int32_t* e = std::lower_bound(a + lo, a + hi, key);
  return (e < a + hi && *e == key) ? (int32_t)(e - a) : -1;
}

void printText(const char* t) { qzPrintText(0, t, std::strlen(t)); }

// Row-wise and column-wise off-diagonal adjacency of the ordered pattern,
// rebuilt from the combined structure.
struct Adjacency {
  // The columns of row i are rowIdx[rowPtr[i] .. rowPtr[i + 1]), and the rows of column j are
  // colIdx[colPtr[j] .. colPtr[j + 1]). Diagonals are left out.
  int32_t* rowPtr;
  int32_t* rowIdx;
  int32_t* colPtr;
  int32_t* colIdx;
};

// Counts the entries per row and column, turns the counts into starts, then fills both index
// lists. On false, some arrays may be allocated; the caller hands them back through freeAdjacency.
bool buildAdjacency(int32_t n, const int32_t* lowerStart, const int32_t* comb, SpPatternState* st, Adjacency* a) {
  // The lists in comb follow its n + 1 starts, so the end of the last list minus n + 1 is the
  // number of off-diagonal entries.
  const int32_t off = lowerStart[n] - (n + 1);
  a->rowPtr = take<int32_t>(st, n + 1, kPoolZero, false);
  a->colPtr = take<int32_t>(st, n + 1, kPoolZero, false);
  a->rowIdx = take<int32_t>(st, off, kPoolPlain, false);
  a->colIdx = take<int32_t>(st, off, kPoolPlain, false);
  if (!a->rowPtr || !a->colPtr || !a->rowIdx || !a->colIdx) return false;
  // entries (i, c) of upper lists and (j, i) of lower lists
  for (int32_t i = 0; i < n; ++i) {
    // The two kinds of list read differently: comb[p] is a column of row i in an upper list, but a
    // row of column i in a lower list.
    for (int32_t p = comb[i]; p < comb[i + 1]; ++p) {
      ++a->rowPtr[i + 1];
      ++a->colPtr[comb[p] + 1];
    }
    for (int32_t p = lowerStart[i]; p < lowerStart[i + 1]; ++p) {
      ++a->rowPtr[comb[p] + 1];
      ++a->colPtr[i + 1];
    }
  }
  for (int32_t i = 0; i < n; ++i) {
    a->rowPtr[i + 1] += a->rowPtr[i];
    a->colPtr[i + 1] += a->colPtr[i];
  }
  int32_t* rc = take<int32_t>(st, n, kPoolPlain, false);
  int32_t* cc = take<int32_t>(st, n, kPoolPlain, false);
  if (!rc || !cc) return false;
  // The fill moves these copies as write cursors, so rowPtr and colPtr keep the starts.
  std::memcpy(rc, a->rowPtr, sizeof(int32_t) * (size_t)n);
  std::memcpy(cc, a->colPtr, sizeof(int32_t) * (size_t)n);
  for (int32_t i = 0; i < n; ++i) {
    for (int32_t p = comb[i]; p < comb[i + 1]; ++p) {
      a->rowIdx[rc[i]++] = comb[p];
      a->colIdx[cc[comb[p]]++] = i;
    }
    for (int32_t p = lowerStart[i]; p < lowerStart[i + 1]; ++p) {
      a->rowIdx[rc[comb[p]]++] = i;
      a->colIdx[cc[i]++] = comb[p];
    }
  }
  giveBack(st, rc);
  giveBack(st, cc);
  return true;
}

void freeAdjacency(SpPatternState* st, Adjacency* a) {
  giveBack(st, a->rowPtr);
  giveBack(st, a->rowIdx);
  giveBack(st, a->colPtr);
  giveBack(st, a->colIdx);
}

// Fill edges u -> w (entry (u, w) of the ordered matrix), kept between the
// ordering and the symbolic factorization: outgoing and incoming lists.
struct FillEdges {
  // One edge number e links the same entry into two lists: outNode[e] is the column w in the list
  // of row u, and inNode[e] is the row u in the list of column w.
  int32_t* outNode;
  int32_t* outNext;
  int32_t* inNode;
  int32_t* inNext;
  int32_t* outHead;   // first edge of each node, 0 = none (edges count from 1)
  int32_t* inHead;
  int32_t used;
};
// What g_fill points at outside an analysis. Its arrays are null, so the ordering and symbolic
// steps need the real edge store that modlinsol_spanalyse installs.
FillEdges g_noFill{};

// Triangular solves on work (indexed by step): forward with unit L by
// columns, backward with U by rows.
void triWork(int32_t n, const SpPatternState* st, double* w) {
  // The rows in lrows for step k are all later than k, so w[k] is final when the loop reaches it.
  // A zero contributes nothing and its column is skipped.
  for (int32_t k = 0; k < n; ++k) {
    const double t = w[k];
    if (t == 0.0) continue;
    for (int32_t p = st->lstart[k]; p < st->lstart[k + 1]; ++p) w[st->lrows[p]] -= st->lval[p] * t;
  }
  // The columns in ucols for step k are later steps, already solved in this descending loop. recip
  // holds 1/pivot, so no division is needed.
  for (int32_t k = n - 1; k >= 0; --k) {
    double sum = 0.0;
    for (int32_t p = st->ustart[k]; p < st->ustart[k + 1]; ++p) sum += st->uval[p] * w[st->ucols[p]];
    w[k] = (w[k] - sum) * st->recip[k];
  }
}

}  // namespace

// The fill edges of the current analysis (one analysis runs at a time on
// the thread that runs it).
static thread_local FillEdges* g_fill = &g_noFill;

// Chooses the elimination order and records the fill it causes. Each node v stands for both row v
// and column v, so the diagonal stays on the diagonal. Returns 0, -1 when an allocation fails, or
// -(v + 1) when the edge store is full while v is eliminated. The edges stay in *g_fill for
// modlinsol_spsymbolic.
int32_t modlinsol_sporder(int32_t n, int32_t* size, const int32_t* lowerStart, const int32_t* comb,
                          SpPatternState* st) {
  FillEdges& f = *g_fill;
  Adjacency adj{};
  if (!buildAdjacency(n, lowerStart, comb, st, &adj)) {
    freeAdjacency(st, &adj);
    return -1;
  }
  int32_t* seq = take<int32_t>(st, n, kPoolPlain, false);
  int32_t* bucket = take<int32_t>(st, n + 1, kPoolZero, false);
  int32_t* mark = take<int32_t>(st, n, kPoolZero, false);
  int32_t* rbuf = take<int32_t>(st, n, kPoolPlain, false);
  int32_t* cbuf = take<int32_t>(st, n, kPoolPlain, false);
  auto cleanup = [&] {
    freeAdjacency(st, &adj);
    giveBack(st, seq);
    giveBack(st, bucket);
    giveBack(st, mark);
    giveBack(st, rbuf);
    giveBack(st, cbuf);
  };
  if (!seq || !bucket || !mark || !rbuf || !cbuf) {
    cleanup();
    return -1;
  }
  // Degrees never change: the order is by initial off-diagonal column count,
  // ties to the lower index.
  for (int32_t v = 0; v < n; ++v) ++bucket[std::min(adj.colPtr[v + 1] - adj.colPtr[v], n - 1) + 1];
  // Counting sort by degree. In a 3x3 matrix with a full first row and column plus the diagonal,
  // the off-diagonal column counts are {2, 1, 1}, the bucket starts {0, 0, 2} and seq {1, 2, 0}.
  // The dense node goes last, and this matrix gets no fill.
  for (int32_t d = 0; d < n; ++d) bucket[d + 1] += bucket[d];
  for (int32_t v = 0; v < n; ++v) seq[bucket[std::min(adj.colPtr[v + 1] - adj.colPtr[v], n - 1)]++] = v;
  // -1 marks a node not yet eliminated; the neighbour lists below keep only such nodes.
  for (int32_t v = 0; v < n; ++v) st->elimOrder[v] = -1;

  const int32_t cap = st->indexCap;
  int32_t stamp = 0;
  int32_t result = 0;
  for (int32_t s = 0; s < n && result == 0; ++s) {
    const int32_t v = seq[s];
    // rbuf collects the remaining columns of row v and cbuf the remaining rows of column v, from
    // the original entries and from earlier fill. An entry is never in both sources, because fill
    // is added only where nothing was present, so n slots are enough.
    int32_t nr = 0, nc = 0;
    for (int32_t p = adj.rowPtr[v]; p < adj.rowPtr[v + 1]; ++p)
      if (st->elimOrder[adj.rowIdx[p]] < 0) rbuf[nr++] = adj.rowIdx[p];
    for (int32_t e = f.outHead[v]; e; e = f.outNext[e])
      if (st->elimOrder[f.outNode[e]] < 0) rbuf[nr++] = f.outNode[e];
    for (int32_t p = adj.colPtr[v]; p < adj.colPtr[v + 1]; ++p)
      if (st->elimOrder[adj.colIdx[p]] < 0) cbuf[nc++] = adj.colIdx[p];
    for (int32_t e = f.inHead[v]; e; e = f.inNext[e])
      if (st->elimOrder[f.inNode[e]] < 0) cbuf[nc++] = f.inNode[e];
    // Eliminating v updates entry (u, w) for each u in cbuf and w in rbuf. Where the position is
    // empty, a fill edge is created.
    for (int32_t a = 0; a < nc && result == 0 && nr > 0; ++a) {
      const int32_t u = cbuf[a];
      // A new stamp invalidates the old marks without clearing the array. Marking u itself keeps
      // the diagonal (u, u) from being recorded as fill.
      ++stamp;
      mark[u] = stamp;
      for (int32_t p = adj.rowPtr[u]; p < adj.rowPtr[u + 1]; ++p) mark[adj.rowIdx[p]] = stamp;
      for (int32_t e = f.outHead[u]; e; e = f.outNext[e]) mark[f.outNode[e]] = stamp;
      for (int32_t b = 0; b < nr; ++b) {
        const int32_t w = rbuf[b];
        if (mark[w] == stamp) continue;
        // The edge arrays have indexCap + 1 slots and edges count from 1, so the last allowed edge
        // number is cap itself.
        if (f.used >= cap) {
          result = -(v + 1);
          break;
        }
        const int32_t e = ++f.used;
        f.outNode[e] = w;
        f.outNext[e] = f.outHead[u];
        f.outHead[u] = e;
        f.inNode[e] = u;
        f.inNext[e] = f.inHead[w];
        f.inHead[w] = e;
        ++st->fillCount[u];
        mark[w] = stamp;
      }
    }
    // Set only after the fill of v is done. elimOrder maps node to step and stepRows maps step to
    // node, so each is the inverse of the other.
    st->elimOrder[v] = s;
    st->stepRows[s] = v;
  }
  *size = f.used + 1;
  cleanup();
  return result;
}

// Translates the original entries and the fill edges from node numbers to step numbers, giving U
// by rows (ustart, ucols) and L by columns (lstart, lrows). One pass counts and a second places.
// Returns 1 when the index arrays cannot be enlarged.
int32_t modlinsol_spsymbolic(int32_t n, SpPatternState* st, const int32_t* comb, const int32_t* lowerStart) {
  const FillEdges& f = *g_fill;
  const int32_t* ord = st->elimOrder;
  int32_t* us = st->ustart;
  int32_t* ls = st->lstart;
  std::memset(us, 0, sizeof(int32_t) * (size_t)(n + 1));
  std::memset(ls, 0, sizeof(int32_t) * (size_t)(n + 1));
  // Visits every off-diagonal entry (a, b): fill edges, upper, lower lists.
  auto forEach = [&](auto&& fn) {
    for (int32_t u = 0; u < n; ++u)
      for (int32_t e = f.outHead[u]; e; e = f.outNext[e]) fn(u, f.outNode[e]);
    for (int32_t i = 0; i < n; ++i) {
      for (int32_t p = comb[i]; p < comb[i + 1]; ++p) fn(i, comb[p]);
      for (int32_t p = lowerStart[i]; p < lowerStart[i + 1]; ++p) fn(comb[p], i);
    }
  };
  // An entry belongs to U when its row is eliminated before its column, otherwise to L. With
  // elimOrder {2, 0, 1}, entry (0, 1) becomes (2, 0) and is counted in column 0 of L.
  forEach([&](int32_t a, int32_t b) {
    const int32_t a1 = ord[a], b1 = ord[b];
    if (a1 < b1) ++us[a1 + 1];
    else ++ls[b1 + 1];
  });
  for (int32_t k = 0; k < n; ++k) {
    us[k + 1] += us[k];
    ls[k + 1] += ls[k];
  }
  // ucols and lrows share one capacity, so the larger count decides. The old blocks hold nothing
  // needed yet and can go first. A count of 1000 gives room for 1100; indexCap changes only once
  // both blocks exist.
  const int32_t m = std::max(us[n], ls[n]);
  if (st->indexCap < m) {
    giveBack(st, st->ucols);
    giveBack(st, st->lrows);
    const int64_t cap = (int64_t)m + (int64_t)(m * 0.1);
    st->ucols = take<int32_t>(st, cap, kPoolPlain, true);
    st->lrows = take<int32_t>(st, cap, kPoolPlain, true);
    if (!st->ucols || !st->lrows || cap > INT32_MAX) return 1;
    st->indexCap = (int32_t)cap;
  }
  forEach([&](int32_t a, int32_t b) {
    const int32_t a1 = ord[a], b1 = ord[b];
    if (a1 < b1) st->ucols[us[a1]++] = b1;
    else st->lrows[ls[b1]++] = a1;
  });
  // The placing pass used the starts as cursors, leaving each at the start of its successor: {0,
  // 2, 3} has become {2, 3, 3}. Shifting by one place restores them.
  for (int32_t k = n; k > 0; --k) {
    us[k] = us[k - 1];
    ls[k] = ls[k - 1];
  }
  us[0] = ls[0] = 0;
  // Ascending lists are required twice: findSorted searches them for the position slots, and the
  // cursors in modlinsol_spnumeric rely on meeting the steps in increasing order.
  for (int32_t k = 0; k < n; ++k) {
    std::sort(st->ucols + us[k], st->ucols + us[k + 1]);
    std::sort(st->lrows + ls[k], st->lrows + ls[k + 1]);
  }
  return 0;
}

// Steps that depend on the pattern and the equation order: the order itself,
// the rows of the ordered matrix, the combined structure and the position of
// every caller nonzero. 0, or 1 after a failure (blocks stay in the pool).
int32_t buildStructure(LinSolver* s, SparsePattern* pat, SpPatternState* st) {
  const int32_t n = s->n;
  const int32_t nnz = st->nnz;
  HostPool* pool = st->pool;
  int32_t* inv = take<int32_t>(st, n, kPoolScratch, false);
  int32_t* rowPtr = take<int32_t>(st, n + 1, kPoolZero, false);
  int32_t* cols = take<int32_t>(st, nnz, kPoolScratch, false);
  if (!inv || !rowPtr || !cols) return 1;

  // Equation order: the dependency analysis when there is anything to order.
  if (nnz > 0) {
    auto* run = s->program ? static_cast<RunContext*>(s->program->run) : nullptr;
    if (!run || !run->ps) {
      qzInternalError("The static-pattern linear solver has no run to order its equations.");
      return 1;
    }
    if (!s->blockOrder) {
      qzInternalError("The static-pattern linear solver was given no equation order.");
      return 1;
    }
    // Fills eqOrder so that row i of the ordered matrix is the caller's row eqOrder[i]. The result
    // is checked before use, because inv serves as an index for every nonzero below.
    s->blockOrder(run, s->equations, &pat->rows, &pat->columns, st->eqOrder);
    if (run->ps->stop) return 1;
    for (int32_t i = 0; i < n; ++i) inv[i] = -1;
    for (int32_t i = 0; i < n; ++i) {
      const int32_t e = st->eqOrder[i];
      if (e < 0 || e >= n || inv[e] >= 0) {
        qzInternalError("The dependency analysis gave an equation order that is not a permutation.");
        return 1;
      }
      inv[e] = i;
    }
  } else {
    // Without nonzeros there is nothing to order; the identity is used and no run is needed.
    for (int32_t i = 0; i < n; ++i) st->eqOrder[i] = inv[i] = i;
  }
  {
    // One byte per row, requested in int32 units: n = 10 takes 3 units, or 12 bytes. The sign of
    // the permutation follows from its cycles, each of even length flipping it. For {1, 0, 2} the
    // swap of 0 and 1 flips once and the fixed point does not, giving -1.
    unsigned char* seen = reinterpret_cast<unsigned char*>(take<int32_t>(st, n / 4 + 1, kPoolZero, false));
    if (!seen) return 1;
    double sign = 1.0;
    for (int32_t i = 0; i < n; ++i) {
      if (seen[i]) continue;
      int32_t len = 0;
      for (int32_t j = i; !seen[j]; j = st->eqOrder[j]) {
        seen[j] = 1;
        ++len;
      }
      if (len % 2 == 0) sign = -sign;
    }
    st->eqSign = sign;
    qzPoolFree(pool, seen);
  }

  // Rows of the ordered matrix, columns ascending.
  st->nzRow = take<int32_t>(st, nnz, kPoolPlain, true);
  if (!st->nzRow) return 1;
  for (int32_t k = 0; k < nnz; ++k) {
    st->nzRow[k] = inv[pat->rowIndex[k]];
    ++rowPtr[st->nzRow[k] + 1];
  }
  for (int32_t i = 0; i < n; ++i) rowPtr[i + 1] += rowPtr[i];
  {
    // stepRows is borrowed as a cursor array here and again for the lower lists. Its real contents
    // are written later by modlinsol_sporder.
    int32_t* next = st->stepRows;
    std::memcpy(next, rowPtr, sizeof(int32_t) * (size_t)n);
    for (int32_t k = 0; k < nnz; ++k) cols[next[st->nzRow[k]]++] = pat->colIndex[k];
  }
  // Sorted columns make the upper lists ascending, as findSorted needs.
  for (int32_t i = 0; i < n; ++i) std::sort(cols + rowPtr[i], cols + rowPtr[i + 1]);

  // Combined structure: upper starts, upper lists, then lower lists.
  st->comb = take<int32_t>(st, (int64_t)nnz + n + 1, kPoolZero, true);
  st->lowerStart = take<int32_t>(st, n + 1, kPoolZero, true);
  if (!st->comb || !st->lowerStart) return 1;
  // comb and posValues share positions: 0 to n - 1 are the diagonals, n is unused, and the
  // off-diagonals start at n + 1. For a full 2x2 matrix the upper starts are {3, 4, 4} and the
  // lower starts {4, 5, 5}; position 3 is entry (0, 1), position 4 is entry (1, 0), and the total
  // is 5.
  int32_t* comb = st->comb;
  int32_t pos = n + 1;
  for (int32_t i = 0; i < n; ++i) {
    comb[i] = pos;
    for (int32_t p = rowPtr[i]; p < rowPtr[i + 1]; ++p)
      if (cols[p] > i) comb[pos++] = cols[p];
  }
  comb[n] = pos;
  int32_t* ls = st->lowerStart;
  for (int32_t j = 0; j < n; ++j)
    for (int32_t p = rowPtr[j]; p < rowPtr[j + 1]; ++p)
      if (cols[p] < j) ++ls[cols[p] + 1];
  // The lower lists begin where the upper ones end, so the running sum starts at pos instead of 0.
  ls[0] = pos;
  for (int32_t i = 0; i < n; ++i) ls[i + 1] += ls[i];
  {
    int32_t* next = st->stepRows;
    std::memcpy(next, ls, sizeof(int32_t) * (size_t)n);
    // Rows are visited in increasing j, so each lower list comes out ascending without a sort.
    for (int32_t j = 0; j < n; ++j)
      for (int32_t p = rowPtr[j]; p < rowPtr[j + 1]; ++p)
        if (cols[p] < j) comb[next[cols[p]]++] = j;
  }
  const int32_t total = ls[n];
  st->total = total;

  // Zeroed because each diagonal has a position even if the pattern lacks that entry; nothing else
  // writes such a position.
  st->posValues = take<double>(st, total, kPoolZero, true);
  st->nzSlot = take<int32_t>(st, nnz, kPoolPlain, true);
  if (!st->posValues || !st->nzSlot) return 1;
  for (int32_t k = 0; k < nnz; ++k) {
    const int32_t r = st->nzRow[k], c = pat->colIndex[k];
    int32_t p;
    if (r == c) p = r;
    else if (r < c) p = findSorted(comb, comb[r], comb[r + 1], c);
    else p = findSorted(comb, ls[c], ls[c + 1], r);
    if (p < 0) {
      qzInternalError("The Jacobian pattern lists a nonzero twice.");
      return 1;
    }
    st->nzSlot[k] = p;
  }
  giveBack(st, inv);
  giveBack(st, rowPtr);
  giveBack(st, cols);

  return 0;
}

// Builds everything that depends on the pattern alone: equation order, combined structure,
// elimination order, fill, the layout of the factors, and the map from positions to factor slots.
// Loading and factoring can then be repeated for new values. Returns 0 or 1; once s->impl is set,
// a failure leaves the blocks in the pool for modlinsol_sprelease.
int32_t modlinsol_spanalyse(LinSolver* s, SparsePattern* pat) {
  HostPool* pool = qzPoolCreate("LINSOLVE", 2048, 4096);
  if (!pool) return 1;
  auto* st = static_cast<SpPatternState*>(qzPoolAlloc(pool, sizeof(SpPatternState), kPoolZero));
  if (!st) {
    qzPoolDestroy(pool);
    return 1;
  }
  st->pool = pool;
  st->bytes = (int32_t)sizeof(SpPatternState);
  s->impl = st;
  const int32_t n = s->n;
  const int32_t nnz = pat->cells.count > 0 ? pat->cells.count : 0;
  st->nnz = nnz;
  // The caller's value array, one number per pattern nonzero in pattern order. It belongs to the
  // pool and dies with it.
  s->values = take<double>(st, (int64_t)nnz + 1, kPoolPlain, false);
  if (!s->values) return 1;
  if (s->transpose) {
    qzInternalError("The static-pattern linear solver cannot factor the transposed Jacobian matrix.");
    return 1;
  }
  if (pat->rows.count != n || pat->columns.count != n) {
    qzInternalError("The Jacobian pattern does not match the order of the static-pattern linear solver.");
    return 1;
  }
  for (int32_t k = 0; k < nnz; ++k) {
    if (pat->rowIndex[k] < 0 || pat->rowIndex[k] >= n || pat->colIndex[k] < 0 || pat->colIndex[k] >= n) {
      qzInternalError("The Jacobian pattern has a nonzero outside its rows or columns.");
      return 1;
    }
  }
  st->eqOrder = take<int32_t>(st, n, kPoolZero, true);
  st->elimOrder = take<int32_t>(st, n, kPoolZero, true);
  st->stepRows = take<int32_t>(st, n + 1, kPoolScratch, false);
  st->fillCount = take<int32_t>(st, n + 1, kPoolZero, true);
  st->ustart = take<int32_t>(st, n + 1, kPoolZero, true);
  if (!st->eqOrder || !st->elimOrder || !st->stepRows || !st->fillCount || !st->ustart) return 1;
  if (buildStructure(s, pat, st) != 0) return 1;
  int32_t* comb = st->comb;
  int32_t* ls = st->lowerStart;
  const int32_t total = st->total;

  // Two halves of n: the numeric phase gathers a row of U in the first and a column of L in the
  // second. The solve uses only the first.
  st->work = take<double>(st, 2 * (int64_t)n, kPoolZero, true);
  if (!st->work) return 1;
  // Bounds both the number of fill edges and the first size of ucols and lrows: 10 nonzeros with n
  // = 4 give 27. Ordering fails if the fill needs more edges; the index lists can still grow.
  st->indexCap = (int32_t)((5 * (int64_t)nnz + n) / 2);
  FillEdges fill{};
  const int64_t edgeSlots = (int64_t)st->indexCap + 1;
  fill.outNode = take<int32_t>(st, edgeSlots, kPoolScratch, false);
  fill.outNext = take<int32_t>(st, edgeSlots, kPoolScratch, false);
  fill.inNode = take<int32_t>(st, edgeSlots, kPoolScratch, false);
  fill.inNext = take<int32_t>(st, edgeSlots, kPoolScratch, false);
  fill.outHead = take<int32_t>(st, n, kPoolZero, false);
  fill.inHead = take<int32_t>(st, n, kPoolZero, false);
  if (!fill.outNode || !fill.outNext || !fill.inNode || !fill.inNext || !fill.outHead || !fill.inHead) return 1;
  // g_fill now points at a local variable, so it must be reset to g_noFill on every path out of
  // this function.
  g_fill = &fill;
  int32_t size = 5 * nnz + n;
  const int32_t ro = modlinsol_sporder(n, &size, ls, comb, st);
  st->fillEdges = fill.used;
  if (ro != 0) {
    g_fill = &g_noFill;
    qzLogPrintf(MsgSeverity::Error, "Problem Creating Minimum degree ordering %d", ro);
    return 1;
  }
  st->ucur = take<int32_t>(st, n, kPoolZero, true);
  st->lcur = take<int32_t>(st, n, kPoolZero, true);
  st->lstart = take<int32_t>(st, n + 1, kPoolZero, true);
  st->ucols = take<int32_t>(st, st->indexCap, kPoolPlain, true);
  st->lrows = take<int32_t>(st, st->indexCap, kPoolPlain, true);
  if (!st->ucur || !st->lcur || !st->lstart || !st->ucols || !st->lrows) {
    g_fill = &g_noFill;
    return 1;
  }
  const int32_t rs = modlinsol_spsymbolic(n, st, comb, ls);
  g_fill = &g_noFill;
  if (rs != 0) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "Symbolic factorization error %d", rs);
    printText(buf);
    qzPrintLineEnd();
    return 1;
  }
  giveBack(st, fill.outNode);
  giveBack(st, fill.outNext);
  giveBack(st, fill.inNode);
  giveBack(st, fill.inNext);
  giveBack(st, fill.outHead);
  giveBack(st, fill.inHead);

  // For each step, the earlier steps that update it (ascending).
  const int32_t utot = st->ustart[n], ltot = st->lstart[n];
  // Transposes the index lists. For step k, lrowList names the steps j with an entry L(k, j), and
  // ucolList those with an entry U(j, k).
  st->lrowStart = take<int32_t>(st, n + 1, kPoolZero, true);
  st->ucolStart = take<int32_t>(st, n + 1, kPoolZero, true);
  st->lrowList = take<int32_t>(st, ltot, kPoolPlain, true);
  st->ucolList = take<int32_t>(st, utot, kPoolPlain, true);
  // One array holds all factor values: n reciprocal pivots, then U, then L, then one spare slot.
  st->fac = take<double>(st, (int64_t)n + utot + ltot + 1, kPoolZero, true);
  st->posSlot = take<int32_t>(st, total, kPoolPlain, true);
  if (!st->lrowStart || !st->ucolStart || !st->lrowList || !st->ucolList || !st->fac || !st->posSlot) return 1;
  for (int32_t p = 0; p < ltot; ++p) ++st->lrowStart[st->lrows[p] + 1];
  for (int32_t p = 0; p < utot; ++p) ++st->ucolStart[st->ucols[p] + 1];
  for (int32_t k = 0; k < n; ++k) {
    st->lrowStart[k + 1] += st->lrowStart[k];
    st->ucolStart[k + 1] += st->ucolStart[k];
  }
  {
    // ucur is borrowed as a cursor here; modlinsol_spnumeric reloads it before its own use.
    int32_t* next = st->ucur;
    std::memcpy(next, st->lrowStart, sizeof(int32_t) * (size_t)n);
    for (int32_t j = 0; j < n; ++j)
      for (int32_t p = st->lstart[j]; p < st->lstart[j + 1]; ++p) st->lrowList[next[st->lrows[p]]++] = j;
    std::memcpy(next, st->ucolStart, sizeof(int32_t) * (size_t)n);
    for (int32_t j = 0; j < n; ++j)
      for (int32_t p = st->ustart[j]; p < st->ustart[j + 1]; ++p) st->ucolList[next[st->ucols[p]]++] = j;
  }
  st->recip = st->fac;
  st->uval = st->fac + n;
  st->lval = st->fac + n + utot;
  // Position n of posValues is unused but is copied like the others, so it gets this slot that no
  // factor reads. For a full 2x2 matrix posSlot is {0, 1, 4, 2, 3}.
  const int32_t spare = n + utot + ltot;

  // Position slots: the diagonal of row i feeds the pivot of its step; an
  // entry (a, b) feeds U when a is eliminated before b, else L.
  const int32_t* ord = st->elimOrder;
  // The search finds every pattern entry, because modlinsol_spsymbolic placed all of them in the
  // same U or L list that this test selects.
  auto slotOf = [&](int32_t a, int32_t b) -> int32_t {
    const int32_t a1 = ord[a], b1 = ord[b];
    if (a1 < b1) return n + findSorted(st->ucols, st->ustart[a1], st->ustart[a1 + 1], b1);
    return n + utot + findSorted(st->lrows, st->lstart[b1], st->lstart[b1 + 1], a1);
  };
  for (int32_t i = 0; i < n; ++i) st->posSlot[i] = ord[i];
  st->posSlot[n] = spare;
  for (int32_t i = 0; i < n; ++i) {
    for (int32_t p = comb[i]; p < comb[i + 1]; ++p) st->posSlot[p] = slotOf(i, comb[p]);
    for (int32_t p = ls[i]; p < ls[i + 1]; ++p) st->posSlot[p] = slotOf(comb[p], i);
  }
  // Only the pointer is kept, so the pattern must outlive the solver state: modlinsol_spentry
  // reads row and column from it.
  st->pattern = pat;
  return 0;
}

// Scales the caller's values by row and puts them at their positions in the combined structure;
// s->values stays unchanged. Any earlier factorization becomes invalid. A row with values 2 and -8
// gets the scale 0.125 and is stored as 0.25 and -1. Run it after the analysis and before
// modlinsol_spfactor.
int32_t modlinsol_spload(LinSolver* s, SparsePattern*) {
  SpPatternState* st = stateOf(s);
  const int32_t n = s->n;
  st->factored = 0;
  double* scale = s->rowScales;
  for (int32_t i = 0; i < n; ++i) scale[i] = 0.0;
  // One scale per row of the ordered matrix: the reciprocal of its largest
  // magnitude, 1.0 for rows that are (nearly) zero.
  for (int32_t k = 0; k < st->nnz; ++k) {
    const double a = std::fabs(s->values[k]);
    if (a > scale[st->nzRow[k]]) scale[st->nzRow[k]] = a;
  }
  // The lower limit avoids dividing by zero or by a tiny number. The scales are indexed by ordered
  // row, not by caller row.
  for (int32_t i = 0; i < n; ++i) scale[i] = scale[i] > kSqrtMinNormal ? 1.0 / scale[i] : 1.0;
  for (int32_t k = 0; k < st->nnz; ++k) st->posValues[st->nzSlot[k]] = s->values[k] * scale[st->nzRow[k]];
  return 0;
}

// Computes row k of U and column k of L together, step by step, from the finished earlier steps.
// The pivot order is fixed, with no exchange for size, so a pivot not above the tolerance ends the
// factorization with 1. The input is reloaded from posValues, so a new call can follow a failed
// one.
int32_t modlinsol_spnumeric(int32_t n, double tolerance, SpPatternState* st) {
  double* fac = st->fac;
  const int32_t utot = st->ustart[n], ltot = st->lstart[n];
  // Clears U, L and the spare slot so that fill starts at zero. The reciprocal pivots need no
  // clearing, since the n diagonals are copied over all of them.
  std::memset(fac + n, 0, sizeof(double) * (size_t)(utot + ltot + 1));
  for (int32_t p = 0; p < st->total; ++p) fac[st->posSlot[p]] = st->posValues[p];
  std::memcpy(st->ucur, st->ustart, sizeof(int32_t) * (size_t)n);
  std::memcpy(st->lcur, st->lstart, sizeof(int32_t) * (size_t)n);
  double* wu = st->work;
  double* wl = st->work + n;
  const int32_t* ucols = st->ucols;
  const int32_t* lrows = st->lrows;
  double* uval = st->uval;
  double* lval = st->lval;
  double sign = st->eqSign;
  for (int32_t k = 0; k < n; ++k) {
    const int32_t u0 = st->ustart[k], u1 = st->ustart[k + 1];
    const int32_t l0 = st->lstart[k], l1 = st->lstart[k + 1];
    // Row k and column k are spread over the work arrays by step index. No clearing is needed: the
    // fill structure contains each position that an update touches, so all are set here first.
    for (int32_t p = u0; p < u1; ++p) wu[ucols[p]] = uval[p];
    // Until its step is reached, recip[k] holds the scaled diagonal entry, not a reciprocal.
    wu[k] = st->recip[k];
    for (int32_t p = l0; p < l1; ++p) wl[lrows[p]] = lval[p];
    // This loop must run before the column loop. Here ucur[j] still points at column k when U(j,
    // k) exists, so the pivot in wu[k] is updated as well. Taking L(k, j) moves lcur[j] beyond row
    // k, so the next loop updates only rows below the pivot. In the reverse order the pivot would
    // miss its update.
    for (int32_t q = st->lrowStart[k]; q < st->lrowStart[k + 1]; ++q) {
      const int32_t j = st->lrowList[q];
      const double l = lval[st->lcur[j]++];
      for (int32_t p = st->ucur[j]; p < st->ustart[j + 1]; ++p) wu[ucols[p]] -= l * uval[p];
    }
    for (int32_t q = st->ucolStart[k]; q < st->ucolStart[k + 1]; ++q) {
      const int32_t j = st->ucolList[q];
      const double u = uval[st->ucur[j]++];
      for (int32_t p = st->lcur[j]; p < st->lstart[j + 1]; ++p) wl[lrows[p]] -= u * lval[p];
    }
    const double piv = wu[k];
    // Written as a negated comparison so that a NaN pivot is also rejected.
    if (!(std::fabs(piv) > tolerance)) return 1;
    // The running sign starts from the equation permutation. The elimination order moves rows and
    // columns alike and the row scales are positive, so neither changes the sign.
    if (piv < 0) sign = -sign;
    const double rp = 1.0 / piv;
    st->recip[k] = rp;
    for (int32_t p = u0; p < u1; ++p) uval[p] = wu[ucols[p]];
    // Only L is divided by the pivot, which gives it a unit diagonal; U keeps its values.
    for (int32_t p = l0; p < l1; ++p) lval[p] = wl[lrows[p]] * rp;
  }
  st->detSign = sign;
  return 0;
}

// Factors the values last stored by modlinsol_spload. The factored flag is raised only after
// success, and the solve and determinant functions test it. The tolerance applies to pivots of the
// row-scaled matrix.
int32_t modlinsol_spfactor(LinSolver* s) {
  SpPatternState* st = stateOf(s);
  st->factored = 0;
  if (s->transpose) {
    qzInternalError("The static-pattern linear solver cannot factor the transposed Jacobian matrix.");
    return kFactorSingular;
  }
  if (modlinsol_spnumeric(s->n, s->singularTol, st) != 0) return kFactorSingular;
  st->factored = 1;
  return kFactorOk;
}

// Solves with the current factors, or fills x with kMissing and returns 1 when there are none. It
// overwrites the shared work array, so two solves on one solver must not overlap.
int32_t modlinsol_spsolve(LinSolver* s, const double* b, double* x) {
  SpPatternState* st = stateOf(s);
  const int32_t n = s->n;
  if (!st || !st->factored) {
    for (int32_t i = 0; i < n; ++i) x[i] = kMissing;
    return 1;
  }
  // All of b is read (into the work vector, by step) before x is written, so
  // b and x may be the same array.
  double* w = st->work;
  const int32_t* ord = st->elimOrder;
  // Ordered row i takes the caller's equation eqOrder[i], gets the same scale as the matrix row,
  // and is stored at its elimination step.
  for (int32_t i = 0; i < n; ++i) w[ord[i]] = s->rowScales[i] * b[st->eqOrder[i]];
  triWork(n, st, w);
  // The equation order permutes only rows, so undoing the elimination order is enough: x[i]
  // belongs to the caller's column i.
  for (int32_t i = 0; i < n; ++i) x[i] = w[ord[i]];
  return 0;
}

// Destroying the pool frees the state, the value array and all structures at once. Both pointers
// are cleared, so a second call finds no state and does nothing.
int32_t modlinsol_sprelease(LinSolver* s) {
  SpPatternState* st = stateOf(s);
  if (st && st->pool) qzPoolDestroy(st->pool);
  s->impl = nullptr;
  s->values = nullptr;
  return 0;
}

// Natural logarithm of the determinant's magnitude for the unscaled matrix. Each pivot contributes
// -log|recip|, and subtracting log(scale) undoes the row scaling: a 1x1 matrix with value 8 has
// scale 0.125 and pivot 1, giving 0 - log(0.125) = log 8. The sign comes from modlinsol_spdetsign.
double modlinsol_splogdet(LinSolver* s) {
  SpPatternState* st = stateOf(s);
  if (!st || !st->factored) return kMissing;
  double sum = 0.0;
  for (int32_t i = 0; i < s->n; ++i) {
    const double rp = st->recip[i];
    if (rp == 0.0 || std::isnan(rp)) return kMissing;
    sum += -std::log(std::fabs(rp)) - std::log(s->rowScales[i]);
  }
  return sum;
}

// Repeats only the equation ordering and the combined structure for the given pattern. It needs
// the arrays of an earlier analysis; elimination order, fill and factor slots are left as they
// were.
int32_t modlinsol_spstructure(SparsePattern* pattern, int32_t n, LinSolver* s) {
  SpPatternState* st = stateOf(s);
  if (!st || !st->eqOrder || !st->stepRows || n != s->n) return 1;
  st->nnz = pattern->cells.count > 0 ? pattern->cells.count : 0;
  return buildStructure(s, pattern, st);
}

// Returns 1.0 or -1.0 after a successful factorization; 0.0 means that no factors are available.
double modlinsol_spdetsign(LinSolver* s) {
  SpPatternState* st = stateOf(s);
  return (st && st->factored) ? st->detSign : 0.0;
}

// The sum of the state record and the requests marked as counted; the value array and scratch
// blocks are not included.
int32_t modlinsol_spbytes(LinSolver* s) {
  SpPatternState* st = stateOf(s);
  return st ? st->bytes : 0;
}

// Entry k in the caller's own numbering, with the value as supplied, before scaling and
// reordering. When kMissing is returned for a bad k or an absent pattern, row and col are not
// written.
double modlinsol_spentry(LinSolver* s, int32_t k, int32_t* row, int32_t* col) {
  SpPatternState* st = stateOf(s);
  if (!st || !st->pattern || k < 0 || k >= st->nnz) return kMissing;
  *row = st->pattern->rowIndex[k];
  *col = st->pattern->colIndex[k];
  return s->values[k];
}

// Prints the full n by n matrix as stored by modlinsol_spload: rows in equation order and scaled,
// columns in the caller's order. Both kinds of cell are normally ten characters wide, so the
// columns line up.
int32_t modlinsol_spprint(LinSolver* s) {
  SpPatternState* st = stateOf(s);
  if (!st || !st->comb) return 0;
  const int32_t n = s->n;
  const int32_t* comb = st->comb;
  const int32_t* ls = st->lowerStart;
  char buf[48];
  for (int32_t i = 0; i < n; ++i) {
    for (int32_t j = 0; j < n; ++j) {
      // Above the diagonal the column is looked up in the upper list of row i; below it, the row
      // is looked up in the lower list of column j.
      int32_t p = j == i ? i : j > i ? findSorted(comb, comb[i], comb[i + 1], j) : findSorted(comb, ls[j], ls[j + 1], i);
      if (p < 0) {
        printText("0.0       ");
      } else {
        std::snprintf(buf, sizeof buf, "%9.2e ", st->posValues[p]);
        printText(buf);
      }
    }
    qzPrintLineEnd();
  }
  qzPrintLineEnd();
  return 0;
}

// Puts A x - b into r and returns its Euclidean norm, where A is the scaled matrix in equation
// order. So b must be ordered and scaled in the same way, while x is indexed by column. r must not
// share storage with x, which is read again after r is first written.
double modlinsol_spresidual(int32_t n, SpPatternState* st, double* r, const double* x, const double* b) {
  const int32_t* comb = st->comb;
  const int32_t* ls = st->lowerStart;
  const double* v = st->posValues;
  for (int32_t i = 0; i < n; ++i) r[i] = v[i] * x[i] - b[i];
  for (int32_t i = 0; i < n; ++i) {
    for (int32_t p = comb[i]; p < comb[i + 1]; ++p) r[i] += v[p] * x[comb[p]];
    // Lower lists run down column i, so x[i] is spread over the later rows instead of being summed
    // into r[i].
    for (int32_t p = ls[i]; p < ls[i + 1]; ++p) r[comb[p]] += x[i] * v[p];
  }
  // Keeps the largest magnitude apart from a sum of squared ratios, so that squaring cannot
  // overflow. For r = {3, 4}: scale 3 and ssq 1, then scale 4 and ssq 1 + 9/16 = 1.5625, and 4 *
  // 1.25 = 5.
  double scale = 0.0, ssq = 1.0;
  for (int32_t i = 0; i < n; ++i) {
    // Without this skip, a leading zero would divide 0 by a scale of 0.
    if (r[i] == 0.0) continue;
    const double a = std::fabs(r[i]);
    if (scale < a) {
      ssq = 1.0 + ssq * (scale / a) * (scale / a);
      scale = a;
    } else {
      ssq += (a / scale) * (a / scale);
    }
  }
  return scale * std::sqrt(ssq);
}
