#include "tarvelix/linalg/sparselu.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

constexpr int32_t kNone = -1;
// Previous link of a row or column pivoted at step t (heads of the count
// lists have -1).
inline int32_t stepMark(int32_t t) { return -2 - t; }
inline int32_t markStep(int32_t m) { return -2 - m; }

struct CountLists {
  int32_t* next;
  int32_t* prev;
  int32_t* head;  // index: count - 1
};

inline void listInsert(const CountLists& l, int32_t i, int32_t cnt) {
  const int32_t h = l.head[cnt - 1];
  l.next[i] = h;
  l.prev[i] = kNone;
  if (h >= 0) l.prev[h] = i;
  l.head[cnt - 1] = i;
}

inline void listRemove(const CountLists& l, int32_t i, int32_t cnt) {
  const int32_t p = l.prev[i], nx = l.next[i];
  if (p == kNone) l.head[cnt - 1] = nx;
  else l.next[p] = nx;
  if (nx >= 0) l.prev[nx] = p;
}

inline int32_t rowCount(const SpluState* s, int32_t r) { return s->rowEnd[r] - s->rowStart[r] + 1; }
inline int32_t colCount(const SpluState* s, int32_t c) { return s->colEnd[c] - s->colStart[c] + 1; }

// Removes row r from column c's list: swap with the last entry, free it.
void colRemoveRow(SpluState* s, int32_t c, int32_t r) {
  SpluElement* st = s->store;
  for (int32_t q = s->colStart[c]; q <= s->colEnd[c]; ++q) {
    if (st[q].row == r) {
      st[q].row = st[s->colEnd[c]].row;
      st[s->colEnd[c]].row = kNone;
      --s->colEnd[c];
      return;
    }
  }
}

// Before a compaction: grows the store when the compaction cannot make room
// (`need` elements would not fit), and also, when a callback can, when it
// would leave less than half of the store free: every elimination rewrites
// its row at the end of the row area, so a store with little slack would be
// compacted again after a few steps. 0 or a negative growth failure.
int64_t makeRoom(SpluState* s, int64_t need) {
  const int64_t cap = s->capacity;
  if (need >= cap) return sparselu_grow(s, need, s->grow, s->growContext);
  if (s->grow && need * 2 >= cap) sparselu_grow(s, 2 * need, s->grow, s->growContext);
  return 0;
}

// Adds row i to column c's list; 0 or a negative growth failure.
int64_t colAppend(SpluState* s, int32_t c, int32_t i) {
  SpluElement* st = s->store;
  const int32_t e = s->colEnd[c];
  if (e == s->colFree - 1 && s->capacity > s->colFree + s->tailCount) {
    st[s->colFree].row = i;
    s->colEnd[c] = s->colFree++;
    return 0;
  }
  if (e + 1 < s->colFree && st[e + 1].row == kNone) {
    st[e + 1].row = i;
    s->colEnd[c] = e + 1;
    return 0;
  }
  const int32_t cnt = colCount(s, c);
  if ((int64_t)s->capacity <= (int64_t)s->colFree + (cnt - 1) + 2 + s->tailCount) {
    const int64_t need = (int64_t)s->tailCount + (cnt - 1) + 3 + s->activeCount;
    const int64_t rc = makeRoom(s, need);
    if (rc < 0) return rc;
    sparselu_compact(s->store, s->n, s->colStart, s->colEnd, 'f', &s->colFree);
    ++s->compactions;
  }
  st = s->store;
  const int32_t ns = s->colFree;
  for (int32_t q = s->colStart[c]; q <= s->colEnd[c]; ++q) {
    st[s->colFree++].row = st[q].row;
    st[q].row = kNone;
  }
  st[s->colFree++].row = i;
  s->colStart[c] = ns;
  s->colEnd[c] = s->colFree - 1;
  return 0;
}

// Largest magnitude in row r and the position of its entry in column c.
inline double rowMaxAndFind(const SpluState* s, int32_t r, int32_t c, int32_t* at) {
  const SpluElement* st = s->store;
  double mx = 0.0;
  *at = kNone;
  for (int32_t q = s->rowStart[r]; q <= s->rowEnd[r]; ++q) {
    const double a = std::fabs(st[q].value);
    if (a > mx) mx = a;
    if (st[q].col == c) *at = q;
  }
  return mx;
}

inline void findInRow(const SpluState* s, int32_t r, int32_t c, int32_t* at) {
  const SpluElement* st = s->store;
  *at = kNone;
  for (int32_t q = s->rowStart[r]; q <= s->rowEnd[r]; ++q)
    if (st[q].col == c) {
      *at = q;
      return;
    }
}

inline void swapRowElements(SpluElement* st, int32_t a, int32_t b) {
  const double v = st[a].value;
  const int32_t c = st[a].col;
  st[a].value = st[b].value;
  st[a].col = st[b].col;
  st[b].value = v;
  st[b].col = c;
}

// Moves row r's entry in column c to the front of the row.
inline void entryToFront(SpluState* s, int32_t r, int32_t c) {
  SpluElement* st = s->store;
  for (int32_t q = s->rowStart[r]; q <= s->rowEnd[r]; ++q) {
    if (st[q].col == c) {
      if (q != s->rowStart[r]) swapRowElements(st, q, s->rowStart[r]);
      return;
    }
  }
}

}  // namespace

void sparselu_compact(SpluElement* store, int32_t n, int32_t* start, int32_t* end, int32_t mode, int32_t* freePos) {
  const bool rows = mode == 't';
  auto field = [rows](SpluElement& e) -> int32_t& { return rows ? e.col : e.row; };
  for (int32_t l = 0; l < n; ++l) {
    if (end[l] >= start[l]) {
      int32_t& f = field(store[end[l]]);
      end[l] = f;
      f = -2 - l;
    }
  }
  int32_t dst = 0, prevEnd = -1;
  const int32_t last = *freePos;
  for (int32_t src = 0; src < last; ++src) {
    const int32_t f = field(store[src]);
    if (f == kNone) continue;
    if (rows) {
      store[dst].value = store[src].value;
      store[dst].col = f;
    } else {
      store[dst].row = f;
    }
    if (f <= -2) {
      const int32_t l = -2 - f;
      field(store[dst]) = end[l];
      start[l] = prevEnd + 1;
      end[l] = dst;
      prevEnd = dst;
    }
    ++dst;
  }
  *freePos = dst;
}

int64_t sparselu_grow(SpluState* s, int64_t needed, SpluGrowFn callback, void* context) {
  const int64_t minRequest = (needed - s->capacity) * 16 + 16;
  int64_t request = minRequest;
  if (!callback) return -request;
  if (callback(context, &request) != 0) return request > 0 ? -request : request;
  if (request < 0) return request;
  const int64_t k = request / 16;
  if (k < needed - s->capacity + 1 || k > INT32_MAX - (int64_t)s->capacity) return -minRequest;
  SpluElement* st = s->store;
  const int32_t cap = s->capacity, tail = s->tailCount, add = (int32_t)k;
  for (int32_t q = cap; q < cap + add; ++q) st[q].row = st[q].col = kNone;
  for (int32_t j = 1; j <= tail; ++j) st[cap + add - j] = st[cap - j];
  const int32_t stop = cap < cap + add - tail ? cap : cap + add - tail;
  for (int32_t q = cap - tail; q < stop; ++q) st[q].row = st[q].col = kNone;
  s->capacity = cap + add;
  return 0;
}

double sparselu_eliminate(SpluState* s, int32_t p, int32_t i, double m) {
  const int32_t need = s->tailCount + 2 + (s->rowEnd[i] - s->rowStart[i]) + (s->rowEnd[p] - s->rowStart[p]);
  if ((int64_t)s->rowFree + need >= s->capacity) {
    const int64_t rc = makeRoom(s, (int64_t)s->activeCount + need);
    if (rc < 0) return (double)rc;
    sparselu_compact(s->store, s->n, s->rowStart, s->rowEnd, 't', &s->rowFree);
    ++s->compactions;
  }
  SpluElement* st = s->store;
  double* w = s->work;
  const double drop = s->dropTol;
  for (int32_t q = s->rowStart[p] + 1; q <= s->rowEnd[p]; ++q) w[st[q].col] = st[q].value;

  double big = 0.0;
  const int32_t old = s->rowStart[i], oldEnd = s->rowEnd[i];
  s->rowStart[i] = s->rowFree;
  st[old].col = kNone;
  for (int32_t q = old + 1; q <= oldEnd; ++q) {
    const int32_t c = st[q].col;
    const double v = w[c] * m + st[q].value;
    st[q].col = kNone;
    w[c] = 0.0;
    if (std::fabs(v) <= drop) {
      --s->activeCount;
      colRemoveRow(s, c, i);
    } else {
      st[s->rowFree].value = v;
      st[s->rowFree].col = c;
      ++s->rowFree;
      if (std::fabs(v) > big) big = std::fabs(v);
    }
  }

  for (int32_t q = s->rowStart[p] + 1; q <= s->rowEnd[p]; ++q) {
    st = s->store;
    const int32_t c = st[q].col;
    const double v = w[c] * m;
    w[c] = 0.0;
    if (std::fabs(v) > drop) {
      st[s->rowFree].value = v;
      st[s->rowFree].col = c;
      ++s->rowFree;
      ++s->activeCount;
      if (std::fabs(v) > big) big = std::fabs(v);
      const int64_t rc = colAppend(s, c, i);
      if (rc < 0) {
        st = s->store;
        for (int32_t r = q + 1; r <= s->rowEnd[p]; ++r) w[st[r].col] = 0.0;
        s->rowEnd[i] = s->rowFree - 1;
        return (double)rc;
      }
    }
  }
  s->rowEnd[i] = s->rowFree - 1;
  if (s->capacity <= s->tailCount + 1 + s->colFree) {
    sparselu_compact(s->store, s->n, s->colStart, s->colEnd, 'f', &s->colFree);
    ++s->compactions;
  }
  ++s->tailCount;
  SpluElement& t = s->store[s->capacity - s->tailCount];
  t.value = m;
  t.row = p;
  t.col = i;
  return big;
}

namespace {

// Clears the free part of the store and the work arrays, counts the entries
// of every row and column (in rowEnd, colEnd); the largest magnitude.
double factorCountEntries(SpluState* s) {
  const int32_t n = s->n, count = s->count;
  SpluElement* st = s->store;
  s->colFree = s->rowFree = s->activeCount = count;
  s->tailCount = 0;
  s->compactions = 0;
  for (int32_t q = count; q < s->capacity; ++q) st[q].row = st[q].col = kNone;
  if (n > 0) {
    std::memset(s->links, 0xFF, sizeof(int32_t) * 4 * (size_t)n);
    std::memset(s->pivotRows, 0xFF, sizeof(int32_t) * (size_t)n);
    std::memset(s->pivotCols, 0xFF, sizeof(int32_t) * (size_t)n);
    std::memset(s->work, 0, sizeof(double) * (size_t)n);
    std::memset(s->rowEnd, 0, sizeof(int32_t) * (size_t)n);
    std::memset(s->colEnd, 0, sizeof(int32_t) * (size_t)n);
  }
  double growth = 0.0;
  for (int32_t q = 0; q < count; ++q) {
    ++s->rowEnd[st[q].row];
    ++s->colEnd[st[q].col];
    const double a = std::fabs(st[q].value);
    if (a > growth) growth = a;
  }
  return growth;
}

// Ranges from position `count` downward; the starts are one past the end
// until the elements are placed. False when a row or column is empty.
bool factorPlaceRanges(SpluState* s) {
  int32_t posR = s->count, posC = s->count;
  for (int32_t i = s->n - 1; i >= 0; --i) {
    if (s->colEnd[i] == 0) return false;
    s->colStart[i] = posC;
    posC -= s->colEnd[i];
    if (s->rowEnd[i] == 0) return false;
    s->rowStart[i] = posR;
    posR -= s->rowEnd[i];
  }
  return true;
}

// Row order in place by cycles; placed elements carry -column - 1.
void factorOrderRows(SpluState* s) {
  SpluElement* st = s->store;
  const int32_t count = s->count;
  for (int32_t p = count - 1; p >= 0; --p) {
    if (st[p].col < 0) continue;
    SpluElement e = st[p];
    st[p].value = 0.0;
    for (;;) {
      const int32_t t = --s->rowStart[e.row];
      const SpluElement d = st[t];
      e.col = -e.col - 1;
      st[t] = e;
      if (t == p) break;
      e = d;
    }
  }
  for (int32_t p = 0; p < count; ++p) st[p].col = -st[p].col - 1;
}

// Column lists in ascending row order.
void factorColumnLists(SpluState* s) {
  SpluElement* st = s->store;
  for (int32_t r = s->n - 1; r >= 0; --r)
    for (int32_t q = s->rowStart[r] + s->rowEnd[r] - 1; q >= s->rowStart[r]; --q)
      st[--s->colStart[st[q].col]].row = r;
}

// Rows and columns into the lists by count; the counts become ends.
void factorCountListsInit(SpluState* s, const CountLists& rl, const CountLists& cl) {
  const int32_t n = s->n;
  for (int32_t i = 0; i < n; ++i) listInsert(rl, i, s->rowEnd[i]);
  for (int32_t i = 0; i < n; ++i) listInsert(cl, i, s->colEnd[i]);
  for (int32_t i = 0; i < n; ++i) {
    s->rowEnd[i] = s->rowStart[i] + s->rowEnd[i] - 1;
    s->colEnd[i] = s->colStart[i] + s->colEnd[i] - 1;
  }
}

// The largest magnitude in row r.
double rowMax(const SpluState* s, int32_t r) {
  const SpluElement* st = s->store;
  double mx = 0.0;
  for (int32_t q = s->rowStart[r]; q <= s->rowEnd[r]; ++q)
    if (std::fabs(st[q].value) > mx) mx = std::fabs(st[q].value);
  return mx;
}

void factorRowMaxima(SpluState* s, double* rmax) {
  for (int32_t r = 0; r < s->n; ++r) rmax[r] = rowMax(s, r);
}

// Markowitz search by increasing count; ends once nothing can beat best.
// Among candidates of equal cost the one largest relative to its row's
// largest magnitude wins: on a cycle of equal counts the first candidate met
// may sit at the threshold, and pivots at the threshold step after step
// grow the factors geometrically. Once a candidate reaches the least cost
// possible at its count, the rest of its column (or row) is still looked
// at for a larger one, and the search ends there.
// Leaves kNone in *pr when nothing is usable.
void factorMarkowitzSearch(const SpluState* s, const CountLists& rl, const CountLists& cl, const double* rmax,
                           int32_t* prOut, int32_t* pcOut) {
  const int32_t n = s->n;
  const SpluElement* st = s->store;
  const double thr = s->threshold;
  double best = (double)n * (double)n;
  double bestRatio = -1.0;
  int32_t pr = kNone, pc = kNone;
  bool done = false;
  // Whether a candidate of this cost and relative size beats the best one.
  auto better = [&](double cost, double ratio) { return cost < best || (cost == best && ratio > bestRatio); };
  for (int32_t cnt = 1; cnt <= n && !done; ++cnt) {
    const double lim = (double)(cnt - 1) * (double)(cnt - 1);
    if (best <= lim) break;
    for (int32_t c = cl.head[cnt - 1]; c >= 0 && !done; c = cl.next[c]) {
      for (int32_t q = s->colStart[c]; q <= s->colEnd[c]; ++q) {
        const int32_t r = st[q].row;
        const double cost = (double)(rowCount(s, r) - 1) * (double)(cnt - 1);
        if (cost > best) continue;
        // A column's only entry: nothing in the column to compare with.
        double ratio = 1.0;
        if (cnt > 1) {
          int32_t at;
          const double mx = rmax ? findInRow(s, r, c, &at), rmax[r] : rowMaxAndFind(s, r, c, &at);
          if (at < 0 || !(std::fabs(st[at].value) >= thr * mx)) continue;
          ratio = std::fabs(st[at].value) / mx;
        }
        if (!better(cost, ratio)) continue;
        best = cost;
        bestRatio = ratio;
        pr = r;
        pc = c;
        if (cost <= lim) done = true;
      }
    }
    for (int32_t r = rl.head[cnt - 1]; r >= 0 && !done; r = rl.next[r]) {
      const double mx = rmax ? rmax[r] : rowMax(s, r);
      for (int32_t q = s->rowStart[r]; q <= s->rowEnd[r]; ++q) {
        const double a = std::fabs(st[q].value);
        if (!(a >= thr * mx)) continue;
        const int32_t c = st[q].col;
        const double cost = (double)(colCount(s, c) - 1) * (double)(cnt - 1);
        const double ratio = a / mx;
        if (better(cost, ratio)) {
          best = cost;
          bestRatio = ratio;
          pr = r;
          pc = c;
          if (cost <= lim) done = true;
        }
      }
    }
  }
  *prOut = pr;
  *pcOut = pc;
}

// Takes the pivot's row and column out of the count lists (marked with step
// t) and the pivot row out of the column lists; moves the pivot to the front
// of its row.
void factorTakePivot(SpluState* s, const CountLists& rl, const CountLists& cl, int32_t t, int32_t pr, int32_t pc) {
  const SpluElement* st = s->store;
  for (int32_t q = s->colStart[pc]; q <= s->colEnd[pc]; ++q) {
    const int32_t r = st[q].row;
    listRemove(rl, r, rowCount(s, r));
  }
  for (int32_t q = s->rowStart[pr]; q <= s->rowEnd[pr]; ++q) {
    const int32_t c = st[q].col;
    listRemove(cl, c, colCount(s, c));
  }
  rl.prev[pr] = stepMark(t);
  cl.prev[pc] = stepMark(t);
  for (int32_t q = s->rowStart[pr]; q <= s->rowEnd[pr]; ++q) colRemoveRow(s, st[q].col, pr);
  entryToFront(s, pr, pc);
}

// Eliminates column pc from every row below the pivot; the largest magnitude
// seen (at least `growth`), or a negative growth failure.
double factorEliminateColumn(SpluState* s, double* rmax, int32_t pr, int32_t pc, double growth) {
  const double piv = s->store[s->rowStart[pr]].value;
  for (int32_t idx = 0;; ++idx) {
    const SpluElement* st = s->store;
    const int32_t q = s->colStart[pc] + idx;
    if (q > s->colEnd[pc]) break;
    const int32_t r = st[q].row;
    entryToFront(s, r, pc);
    const double m = st[s->rowStart[r]].value / -piv;
    const double res = sparselu_eliminate(s, pr, r, m);
    if (res < 0) return res;
    if (rmax) rmax[r] = res;  // the largest magnitude of the rewritten row
    --s->activeCount;
    if (res > growth) growth = res;
  }
  return growth;
}

// The rewritten rows and the pivot row's columns back into the count lists;
// false when one of them became empty.
bool factorRelist(SpluState* s, const CountLists& rl, const CountLists& cl, int32_t pr, int32_t pc) {
  SpluElement* st = s->store;
  for (int32_t q = s->colStart[pc]; q <= s->colEnd[pc]; ++q) {
    const int32_t r = st[q].row;
    st[q].row = kNone;
    const int32_t cnt = rowCount(s, r);
    if (cnt <= 0) return false;
    listInsert(rl, r, cnt);
  }
  s->colEnd[pc] = s->colStart[pc] - 1;
  for (int32_t q = s->rowStart[pr] + 1; q <= s->rowEnd[pr]; ++q) {
    const int32_t c = st[q].col;
    const int32_t cnt = colCount(s, c);
    if (cnt <= 0) return false;
    listInsert(cl, c, cnt);
  }
  return true;
}

// Step arrays, then the column lists of U.
void factorFinish(SpluState* s, const CountLists& rl, const CountLists& cl) {
  const int32_t n = s->n;
  SpluElement* st = s->store;
  for (int32_t i = 0; i < n; ++i) {
    s->pivotRows[markStep(rl.prev[i])] = i;
    s->pivotCols[markStep(cl.prev[i])] = i;
  }
  std::memset(s->colEnd, 0, sizeof(int32_t) * (size_t)n);
  for (int32_t r = 0; r < n; ++r)
    for (int32_t q = s->rowStart[r]; q <= s->rowEnd[r]; ++q) ++s->colEnd[st[q].col];
  int32_t pos = 0;
  for (int32_t c = 0; c < n; ++c) {
    pos += s->colEnd[c];
    s->colEnd[c] = pos - 1;
    s->colStart[c] = pos;
  }
  s->colFree = pos;
  for (int32_t t = 0; t < n; ++t) {
    const int32_t r = s->pivotRows[t];
    for (int32_t q = s->rowStart[r]; q <= s->rowEnd[r]; ++q) st[--s->colStart[st[q].col]].row = r;
  }
}

}  // namespace

double sparselu_factor(SpluState* s) {
  const int32_t n = s->n;
  double growth = factorCountEntries(s);
  if (!factorPlaceRanges(s)) return 0.0;
  factorOrderRows(s);
  factorColumnLists(s);
  if (n < 1) {
    s->colFree = 0;
    return growth;
  }
  const CountLists rl{s->links, s->links + 2 * n, s->pivotCols};
  const CountLists cl{s->links + n, s->links + 3 * n, s->pivotRows};
  factorCountListsInit(s, rl, cl);
  double* rmax = s->rowMax;
  if (rmax) factorRowMaxima(s, rmax);
  for (int32_t t = 0; t < n; ++t) {
    int32_t pr, pc;
    factorMarkowitzSearch(s, rl, cl, rmax, &pr, &pc);
    if (pr < 0) return 0.0;  // nothing usable (not-a-number values)
    factorTakePivot(s, rl, cl, t, pr, pc);
    growth = factorEliminateColumn(s, rmax, pr, pc, growth);
    if (growth < 0) return growth;
    if (!factorRelist(s, rl, cl, pr, pc)) return 0.0;
  }
  factorFinish(s, rl, cl);
  return growth;
}

void sparselu_solve(SpluState* s, double* x, int32_t mode) {
  const int32_t n = s->n, cap = s->capacity, tail = s->tailCount;
  SpluElement* st = s->store;
  double* w = s->work;
  if (mode != 't') {
    for (int32_t q = cap - 1; q >= cap - tail; --q) {
      const double xp = x[st[q].row];
      if (xp != 0.0) x[st[q].col] += st[q].value * xp;
    }
    for (int32_t i = 0; i < n; ++i) {
      w[i] = x[i];
      x[i] = 0.0;
    }
    for (int32_t t = n - 1; t >= 0; --t) {
      const int32_t r = s->pivotRows[t];
      double v = w[r];
      w[r] = 0.0;
      int32_t a = s->rowStart[r];
      if (a < 0) {
        a = -a - 1;
        s->rowStart[r] = a;
        for (int32_t q = a + 1; q <= s->rowEnd[r]; ++q) v -= st[q].value * x[st[q].col];
      }
      if (v != 0.0) {
        const int32_t c = st[a].col;
        x[c] = v / st[a].value;
        for (int32_t q = s->colStart[c]; q <= s->colEnd[c]; ++q) {
          const int32_t r2 = st[q].row;
          if (r2 != r && s->rowStart[r2] >= 0) s->rowStart[r2] = -s->rowStart[r2] - 1;
        }
      }
    }
  } else {
    for (int32_t i = 0; i < n; ++i) {
      w[i] = x[i];
      x[i] = 0.0;
    }
    for (int32_t t = 0; t < n; ++t) {
      const int32_t c = s->pivotCols[t], r = s->pivotRows[t];
      const double v = w[c];
      w[c] = 0.0;
      if (v != 0.0) {
        const int32_t a = s->rowStart[r];
        const double xr = v / st[a].value;
        x[r] = xr;
        for (int32_t q = a + 1; q <= s->rowEnd[r]; ++q) w[st[q].col] -= st[q].value * xr;
      }
    }
    for (int32_t q = cap - tail; q < cap; ++q) {
      const double xi = x[st[q].col];
      if (xi != 0.0) x[st[q].row] += st[q].value * xi;
    }
  }
}
