// The linear-solver object and its dynamic fill-in kind.
#include "tarvelix/linalg/linsolver.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "host/msg.h"
#include "host/print.h"
#include "tarvelix/frame/machine.h"
#include "host/missing.h"
#include "tarvelix/linalg/btf.h"
#include "tarvelix/linalg/sparselu.h"
#include "tarvelix/linalg/staticlu.h"
#include "msg_codes.h"

namespace {

const LinSolverMethods kStaticMethods = {
    modlinsol_spprint,  modlinsol_spanalyse, modlinsol_spload, modlinsol_spfactor, modlinsol_spsolve,
    modlinsol_sprelease, modlinsol_splogdet, modlinsol_spdetsign, modlinsol_spbytes, modlinsol_spentry};
const LinSolverMethods kDynamicMethods = {
    modlinsol_luprint,  modlinsol_luanalyse, modlinsol_luload, modlinsol_lufactor, modlinsol_lusolve,
    modlinsol_lurelease, modlinsol_lulogdet, modlinsol_ludetsign, modlinsol_lubytes, modlinsol_luentry};

constexpr double kThreshold = 0.1;
// Only exact zeros are dropped: after row scaling a small element may still
// be a real one (a column of small scale, a nearly dependent row), and losing
// it costs digits of the solution and of log|det|.
constexpr double kDropTol = 0.0;

// The guard of a factorization. Threshold pivoting bounds each step's
// growth, not their product: a factorization whose elements grew past
// kGrowthLimit times the matrix's largest is made again with the stricter
// thresholds in turn, and so is one whose first solve leaves a backward
// error (|b - A x| against |A| |x| + |b|, largest magnitudes) above
// kResidualLimit. Where nothing grows the first factorization stands, with
// its rounding.
constexpr double kGrowthLimit = 1e8;
constexpr double kResidualLimit = 1e-10;
constexpr double kStrictThresholds[] = {0.5, 1.0};

// The pivot order of the last full factorization, the fill pattern of the
// matrix permuted to it (B = A[pivot rows, pivot columns]) and the numeric
// factors B = L U of the last refactorization: row k of L holds the steps
// j < k (ascending), row k of U the steps j > k; the diagonal of U apart.
struct Refactor {
  int32_t n = 0;
  bool ready = false;   // the pattern below is that of the last full factorization
  bool active = false;  // the last factor was a refactorization: solve and logdet use these factors
  std::vector<int32_t> prow, pcol, rowStep, colStep;
  std::vector<int32_t> lStart, lIdx, uStart, uIdx;
  std::vector<double> lVal, uVal, diag;
  // uRun[j]: row j of U is one run of consecutive steps (a dense block's
  // rows are), so its update of a later row reads and writes x in place.
  std::vector<unsigned char> uRun;
  std::vector<SpluElement> loaded;   // the values loaded, kept from the full factorization's overwrite
  std::vector<int32_t> rowFirst, rowNext;   // loaded elements by row of B
  // The analysed load's elements by step, in the order the row links give
  // them (byRow: the element, byCol: its column's step, from byStart[k]): a
  // load with the same rows and columns in the same places (a Newton
  // step's) is read through these, with no links to build or check.
  // Only the elements inside the step's block are there; those right of
  // it are in offIdx (their column's step) and offRow (the element), from
  // offStart[k], which such a load takes as the entries apart as they are
  // (oStart and oIdx, marked by oAnalysed), with only their values read.
  std::vector<int32_t> byStart, byRow, byCol;
  std::vector<int32_t> offStart, offIdx, offRow;
  bool oAnalysed = false;
  // The handle's load generation (SpluHandle::placesGen) whose places were
  // found to be the analysed load's; 0 for none.
  uint64_t sameGen = 0;
  std::vector<double> x;
  std::vector<int32_t> mark;
  // Block upper triangular order (blocked): B's diagonal blocks are factored
  // on their own, blockEnd[k] is one past the last step of step k's block,
  // and the entries right of a row's block stay apart, unfactored (row k's
  // in oIdx/oVal from oStart[k]), for the block back substitution.
  bool blocked = false;
  std::vector<int32_t> blockEnd, blockStart;
  std::vector<int32_t> oStart, oIdx;
  std::vector<double> oVal;
};

// The back substitution of a full factorization laid out step by step, made
// at the second solve with the same factors (a Newton solver that keeps its
// factors solves many right-hand sides with them): the transformations of
// the tail in the order the factor's own solve applies them, then per step
// of the pivot order its row, pivot column, pivot and the row's other
// elements, in flat arrays. Every row is reduced, where the factor's own
// solve reduces only the rows that an earlier step reached; with finite
// factors the two give the same bits (an unreached row meets only exact
// zeros), so the layout is used only when every element is finite.
struct PlanStep {
  int32_t row, col;    // the step's row and pivot column
  int32_t begin, end;  // its other elements in idx/val
  double pivot;
};
struct PlanTail {
  int32_t row, col;
  double value;
};
struct SolvePlan {
  bool ready = false;   // built from the factors held now
  bool usable = false;  // every element finite
  // Each step reads only columns that earlier steps wrote: the solution
  // need not be cleared first (an unwritten column would read as 0).
  bool ordered = false;
  std::vector<PlanStep> steps;
  std::vector<PlanTail> tail;
  std::vector<int32_t> idx;
  std::vector<double> val, w;
};

// The loaded (scaled) matrix kept beside its factors for the guard, and
// the scratch of the residual check.
struct FactorGuard {
  std::vector<SpluElement> loaded;
  std::vector<double> b, r, rowSum;
  bool kept = false;     // the matrix of the factors held now is kept
  bool checked = false;  // the factors' first solve was checked
  // The kept matrix is the front of the store itself: the factors held
  // were made without overwriting it (a refactorization in the kept order
  // or the block factorization), so `loaded` holds no copy. Copied only
  // when a factorization that overwrites the store comes (strictFactor).
  bool inStore = false;
};

struct SpluHandle {
  SpluState* state;
  HostPool* pool;
  int32_t bytes;
  int32_t factored;   // the last factor succeeded: solve and logdet may be used
  Refactor* refactor;   // reuseOrder only
  SolvePlan* plan;      // the laid-out back substitution, or null
  int32_t solves;       // solves since the last factorization
  FactorGuard* guard;   // null until the first factorization
  // Non-null: the front of the store holds the pattern's cells 0..placesCount-1
  // at placesRow/placesCol (the row and column arrays of the last load,
  // which dropped none), as the last load left them: nothing has
  // factored over it since. A load of the same cells then writes only the
  // values.
  const int32_t* placesRow;
  const int32_t* placesCol;
  int32_t placesCount;
  uint64_t placesGen;   // counts the loads that placed the cells
};

// The factors change: the laid-out substitution no longer holds.
void forgetPlan(SpluHandle* h) {
  h->solves = 0;
  if (h->plan) h->plan->ready = false;
}

// Lays out the back substitution of the factors in st (see SolvePlan).
void buildPlan(SolvePlan& p, const SpluState* st) {
  const int32_t n = st->n, cap = st->capacity, tail = st->tailCount;
  const SpluElement* e = st->store;
  p.steps.assign((size_t)n, PlanStep{});
  p.tail.clear();
  for (int32_t q = cap - 1; q >= cap - tail; --q) p.tail.push_back(PlanTail{e[q].row, e[q].col, e[q].value});
  p.idx.clear();
  p.val.clear();
  p.w.assign((size_t)n, 0.0);
  p.ready = true;
  p.usable = false;
  bool finite = true;
  for (int32_t t = n - 1, k = 0; t >= 0; --t, ++k) {
    const int32_t r = st->pivotRows[t];
    int32_t a = st->rowStart[r];
    if (a < 0) a = -a - 1;
    PlanStep& step = p.steps[(size_t)k];
    step.row = r;
    step.col = e[a].col;
    step.pivot = e[a].value;
    finite = finite && std::isfinite(e[a].value);
    step.begin = (int32_t)p.idx.size();
    for (int32_t q = a + 1; q <= st->rowEnd[r]; ++q) {
      p.idx.push_back(e[q].col);
      p.val.push_back(e[q].value);
      finite = finite && std::isfinite(e[q].value);
    }
    step.end = (int32_t)p.idx.size();
  }
  p.usable = finite;
  std::vector<unsigned char> written((size_t)n, 0);
  p.ordered = true;
  for (const PlanStep& step : p.steps) {
    for (int32_t a = step.begin; a < step.end; ++a)
      if (p.idx[(size_t)a] < 0 || p.idx[(size_t)a] >= n || !written[(size_t)p.idx[(size_t)a]]) p.ordered = false;
    if (step.col < 0 || step.col >= n || written[(size_t)step.col]) p.ordered = false;
    if (step.col >= 0 && step.col < n) written[(size_t)step.col] = 1;
  }
}

// x = A^-1 b through the plan: b scaled by the row scales, the
// transformations of the tail, then the laid-out substitution. b is read
// in full before x is written (they may be the same array). A column whose
// value comes out 0 holds +0, as in the cleared solution of the factor's
// own solve.
void planSolve(SolvePlan& p, int32_t n, const double* rowScales, const double* b, double* x) {
  double* __restrict w = p.w.data();
  for (int32_t i = 0; i < n; ++i) w[i] = rowScales[i] * b[i];
  for (const PlanTail& t : p.tail) {
    const double xp = w[t.row];
    if (xp != 0.0) w[t.col] += t.value * xp;
  }
  const int32_t* __restrict idx = p.idx.data();
  const double* __restrict val = p.val.data();
  const PlanStep* step = p.steps.data();
  const PlanStep* const end = step + n;
  if (p.ordered) {
    for (; step != end; ++step) {
      double v = w[step->row];
      for (int32_t a = step->begin; a < step->end; ++a) v -= val[a] * x[idx[a]];
      x[step->col] = v != 0.0 ? v / step->pivot : 0.0;
    }
    return;
  }
  for (int32_t i = 0; i < n; ++i) x[i] = 0.0;
  for (; step != end; ++step) {
    double v = w[step->row];
    for (int32_t a = step->begin; a < step->end; ++a) v -= val[a] * x[idx[a]];
    if (v != 0.0) x[step->col] = v / step->pivot;
  }
}

SpluHandle* handleOf(LinSolver* s) { return static_cast<SpluHandle*>(s->impl); }

void printText(const char* t) { qzPrintText(0, t, std::strlen(t)); }

// Parity of a permutation (+1 or -1); scratch marks in `seen` (n, cleared).
double permSign(const int32_t* p, int32_t n, unsigned char* seen) {
  double sign = 1.0;
  for (int32_t i = 0; i < n; ++i) {
    if (seen[i]) continue;
    int32_t len = 0;
    for (int32_t j = i; !seen[j]; j = p[j]) {
      seen[j] = 1;
      ++len;
    }
    if (len % 2 == 0) sign = -sign;
  }
  std::memset(seen, 0, (size_t)n);
  return sign;
}

}  // namespace

LinSolver* modlinsol_create(HostPool* pool, int32_t n, int32_t kind) {
  if (n < 0) return nullptr;
  auto* s = static_cast<LinSolver*>(qzPoolAlloc(pool, sizeof(LinSolver), kPoolZero));
  if (!s) return nullptr;
  s->rowScales = static_cast<double*>(qzPoolAlloc(pool, sizeof(double) * (size_t)(n > 0 ? n : 1), kPoolZero));
  if (!s->rowScales) return nullptr;
  s->n = n;
  s->m = kind == kLinSolverStatic ? kStaticMethods : kDynamicMethods;
  return s;
}

double modlinsol_ludetsign(LinSolver* s) {
  if (!s || !s->impl) return 0.0;
  SpluHandle* h = handleOf(s);
  SpluState* st = h->state;
  if (!h->factored || !st) return 0.0;
  const int32_t n = st->n;
  double sign = 1.0;
  if (h->refactor && h->refactor->active) {
    const Refactor& f = *h->refactor;
    for (int32_t t = 0; t < n; ++t) {
      if (f.diag[(size_t)t] == 0.0) return 0.0;
      if (f.diag[(size_t)t] < 0) sign = -sign;
    }
    auto* seen = reinterpret_cast<unsigned char*>(st->work);
    sign *= permSign(f.prow.data(), n, seen);
    sign *= permSign(f.pcol.data(), n, seen);
    return sign;
  }
  for (int32_t t = 0; t < n; ++t) {
    int32_t a = st->rowStart[st->pivotRows[t]];
    if (a < 0) a = -a - 1;
    const double p = st->store[a].value;
    if (p == 0.0) return 0.0;
    if (p < 0) sign = -sign;
  }
  // A = P^T L U Q^T up to the row scales (positive): the two step orders
  // add their parities. work doubles as the byte scratch (zero after).
  auto* seen = reinterpret_cast<unsigned char*>(st->work);
  sign *= permSign(st->pivotRows, n, seen);
  sign *= permSign(st->pivotCols, n, seen);
  return sign;
}

// ---------------------------------------------------------------- dynamic kind

int64_t modlinsol_lucapacity(int32_t n, int32_t nnz) {
  const int64_t nn = (int64_t)n * n;
  if (n < 20) return nn;
  const int64_t c = 5 * (int64_t)nnz / 2 + n + 25;
  return c < nn ? c : nn;
}

int32_t modlinsol_luanalyse(LinSolver* s, SparsePattern* pattern) {
  HostPool* pool = qzPoolCreate("LINSOLVE", 2048, 4096);
  if (!pool) return 1;
  auto* h = static_cast<SpluHandle*>(qzPoolAlloc(pool, sizeof(SpluHandle), kPoolZero));
  if (!h) {
    qzPoolDestroy(pool);
    return 1;
  }
  h->bytes = (int32_t)sizeof(SpluHandle);
  h->pool = pool;
  s->impl = h;
  const int32_t nnz = pattern->cells.count > 0 ? pattern->cells.count : 0;
  s->values = static_cast<double*>(qzPoolAlloc(pool, 8 * (size_t)nnz + 8, kPoolPlain));
  if (!s->values) return 1;
  auto* st = static_cast<SpluState*>(qzPoolAlloc(pool, sizeof(SpluState), kPoolZero));
  if (!st) return 1;
  h->state = st;
  h->bytes += (int32_t)sizeof(SpluState);

  const int64_t n = s->n;
  int64_t cap = modlinsol_lucapacity(s->n, nnz);
  if (cap < nnz) cap = nnz;  // a pattern with repeated positions: its elements still fit
  if (cap > INT32_MAX / 16) return -2;
  st->n = (int32_t)n;
  st->count = nnz;
  st->capacity = (int32_t)cap;
  st->threshold = kThreshold;
  st->dropTol = kDropTol;
  const size_t nb = (size_t)(n > 0 ? n : 1);
  st->work = static_cast<double*>(qzPoolAlloc(pool, 8 * nb, kPoolZero));
  h->bytes += (int32_t)(8 * n);
  int32_t** arrays[6] = {&st->rowStart, &st->rowEnd, &st->colStart, &st->colEnd, &st->pivotRows, &st->pivotCols};
  for (int32_t** a : arrays) {
    *a = static_cast<int32_t*>(qzPoolAlloc(pool, 4 * nb, kPoolZero));
    if (!*a) return -2;
  }
  st->links = static_cast<int32_t*>(qzPoolAlloc(pool, 16 * nb, kPoolZero));
  st->rowMax = static_cast<double*>(qzPoolAlloc(pool, 8 * nb, kPoolZero));
  h->bytes += (int32_t)(48 * n);
  st->store = static_cast<SpluElement*>(qzPoolAlloc(pool, 16 * (size_t)(cap > 0 ? cap : 1), kPoolPlain));
  h->bytes += (int32_t)(16 * cap);
  if (!st->work || !st->store || !st->links || !st->rowMax) return -2;
  st->grow = modlinsol_lugrow;
  st->growContext = h;
  return 0;
}

// Grows by at least half the store so that a factorization that needs
// more room does not come back for a few elements at a time; when that much
// cannot be had, by the request alone.
int32_t modlinsol_lugrow(void* handle, int64_t* request) {
  auto* h = static_cast<SpluHandle*>(handle);
  SpluState* st = h->state;
  const int64_t oldBytes = 16 * (int64_t)st->capacity;
  const int64_t least = *request / 16;
  int64_t add = std::max<int64_t>(least, st->capacity / 2);
  if ((int64_t)st->capacity + add > INT32_MAX / 16) add = least;
  SpluElement* block = nullptr;
  for (;;) {
    block = static_cast<SpluElement*>(qzPoolAlloc(h->pool, (size_t)(16 * ((int64_t)st->capacity + add)), kPoolPlain));
    if (block || add == least) break;
    add = least;
  }
  if (!block) return 1;
  *request = 16 * add;
  const int64_t newBytes = 16 * ((int64_t)st->capacity + add);
  std::memcpy(block, st->store, (size_t)oldBytes);
  qzPoolFree(h->pool, st->store);
  h->bytes += (int32_t)(newBytes - oldBytes);
  st->store = block;
  return 0;
}

namespace {

// The values of a load whose cells are in the store's front already (see
// SpluHandle::placesRow): each row's largest magnitude, then each value
// scaled into its place, the same operations in the same order as a full
// load. False when a value is zero or scales to a drop: the caller loads in
// full.
bool loadValuesInPlace(LinSolver* s, SpluState* st, const int32_t* rowArr, int32_t nnz) {
  const double* v = s->values;
  double* scale = s->rowScales;
  const int32_t n = s->n;
  for (int32_t i = 0; i < n; ++i) scale[i] = 0.0;
  for (int32_t k = 0; k < nnz; ++k) {
    if (v[k] == 0.0) return false;
    const double a = std::fabs(v[k]);
    const int32_t row = rowArr[k];
    if (a > scale[row]) scale[row] = a;
  }
  for (int32_t i = 0; i < n; ++i) scale[i] = scale[i] > kSqrtMinNormal ? 1.0 / scale[i] : 1.0;
  SpluElement* e = st->store;
  for (int32_t k = 0; k < nnz; ++k) {
    const double a = v[k] * scale[rowArr[k]];
    if (std::fabs(a) <= st->dropTol) return false;
    e[k].value = a;
  }
  st->count = nnz;
  return true;
}

}  // namespace

int32_t modlinsol_luload(LinSolver* s, SparsePattern* pattern) {
  SpluHandle* h = handleOf(s);
  SpluState* st = h->state;
  h->factored = 0;
  forgetPlan(h);
  const int32_t nnz = pattern->cells.count > 0 ? pattern->cells.count : 0;
  const int32_t* rowArr = s->transpose ? pattern->colIndex : pattern->rowIndex;
  const int32_t* colArr = s->transpose ? pattern->rowIndex : pattern->colIndex;
  if (h->placesRow && h->placesRow == rowArr && h->placesCol == colArr && h->placesCount == nnz &&
      loadValuesInPlace(s, st, rowArr, nnz))
    return 0;
  h->placesRow = nullptr;
  ++h->placesGen;
  SpluElement* e = st->store;
  const double* v = s->values;
  double* scale = s->rowScales;
  const int32_t n = s->n;
  for (int32_t i = 0; i < n; ++i) scale[i] = 0.0;
  // The nonzeros, and each row's largest magnitude, in one pass.
  int32_t count = 0;
  for (int32_t k = 0; k < nnz; ++k) {
    if (v[k] == 0.0) continue;
    const int32_t row = rowArr[k];
    e[count].value = v[k];
    e[count].row = row;
    e[count].col = colArr[k];
    ++count;
    const double a = std::fabs(v[k]);
    if (a > scale[row]) scale[row] = a;
  }
  for (int32_t i = 0; i < n; ++i) scale[i] = scale[i] > kSqrtMinNormal ? 1.0 / scale[i] : 1.0;
  // The scales' part of log|det| is summed when it is asked for (a Newton
  // step never asks), from the same scales in the same order.
  int32_t kept = 0;
  for (int32_t q = 0; q < count; ++q) {
    const double a = e[q].value * scale[e[q].row];
    if (!(std::fabs(a) <= st->dropTol)) {
      e[kept] = e[q];
      e[kept].value = a;
      ++kept;
    }
  }
  st->count = kept;
  if (kept == nnz) {
    h->placesRow = rowArr;
    h->placesCol = colArr;
    h->placesCount = nnz;
  }
  return 0;
}

namespace {

// The fill pattern of the loaded matrix in the pivot order of the full
// factorization just made: row by row, each row's pattern closed over the
// U rows of the steps it reaches. False when a pivot is not in the pattern.
bool refactorAnalyse(Refactor& f, int32_t n, const int32_t* pivotRows, const int32_t* pivotCols) {
  f.n = n;
  f.ready = false;
  f.prow.assign(pivotRows, pivotRows + n);
  f.pcol.assign(pivotCols, pivotCols + n);
  if (!f.blocked) {
    f.blockEnd.assign((size_t)n, n);
    f.blockStart.assign({0, n});
  }
  f.rowStep.assign((size_t)n, -1);
  f.colStep.assign((size_t)n, -1);
  for (int32_t k = 0; k < n; ++k) {
    const int32_t r = f.prow[(size_t)k], c = f.pcol[(size_t)k];
    if (r < 0 || r >= n || c < 0 || c >= n || f.rowStep[(size_t)r] >= 0 || f.colStep[(size_t)c] >= 0) return false;
    f.rowStep[(size_t)r] = k;
    f.colStep[(size_t)c] = k;
  }
  f.rowFirst.assign((size_t)n, -1);
  f.rowNext.assign(f.loaded.size(), -1);
  for (size_t q = 0; q < f.loaded.size(); ++q) {
    const int32_t k = f.rowStep[(size_t)f.loaded[q].row];
    f.rowNext[q] = f.rowFirst[(size_t)k];
    f.rowFirst[(size_t)k] = (int32_t)q;
  }
  f.lStart.assign(1, 0);
  f.uStart.assign(1, 0);
  f.lIdx.clear();
  f.uIdx.clear();
  f.mark.assign((size_t)n, -1);
  // Row k's pattern is the closure of its loaded columns over the U rows of
  // the steps below k that it reaches: a set, found in any order (a stack)
  // and then sorted, L's part ascending as the elimination takes it.
  // toEnd[j]: row j of U holds every step after j to the end of its block
  // (a dense block's rows do). Once such a row is taken, every later step
  // of the block is reached, and so is all of their rows of U: they need
  // not be read.
  std::vector<int32_t> upper, lower, stack;
  std::vector<unsigned char> toEnd((size_t)n, 0);
  for (int32_t k = 0; k < n; ++k) {
    upper.clear();
    lower.clear();
    bool diag = false;
    auto reach = [&](int32_t j) {
      if (f.mark[(size_t)j] == k) return;
      f.mark[(size_t)j] = k;
      if (j < k) {
        lower.push_back(j);
        stack.push_back(j);
      } else if (j > k) {
        upper.push_back(j);
      } else {
        diag = true;
      }
    };
    const int32_t blockEnd = f.blockEnd[(size_t)k];
    for (int32_t q = f.rowFirst[(size_t)k]; q >= 0; q = f.rowNext[(size_t)q]) {
      const int32_t j = f.colStep[(size_t)f.loaded[(size_t)q].col];
      if (j < blockEnd) reach(j);   // right of the block: kept apart, no fill
    }
    int32_t covered = n;   // the first step taken whose row of U runs to its block's end
    // The least step first: in a dense block its row covers all the others.
    if (!stack.empty()) std::swap(*std::min_element(stack.begin(), stack.end()), stack.back());
    while (!stack.empty()) {
      const int32_t j = stack.back();
      stack.pop_back();
      if (j > covered && j < f.blockEnd[(size_t)covered]) continue;
      for (int32_t a = f.uStart[(size_t)j]; a < f.uStart[(size_t)j + 1]; ++a) reach(f.uIdx[(size_t)a]);
      if (toEnd[(size_t)j] && j < covered) covered = j;
    }
    if (!diag) return false;
    toEnd[(size_t)k] = (int32_t)upper.size() == blockEnd - 1 - k;
    std::sort(lower.begin(), lower.end());
    f.lIdx.insert(f.lIdx.end(), lower.begin(), lower.end());
    std::sort(upper.begin(), upper.end());
    f.uIdx.insert(f.uIdx.end(), upper.begin(), upper.end());
    f.lStart.push_back((int32_t)f.lIdx.size());
    f.uStart.push_back((int32_t)f.uIdx.size());
  }
  f.byStart.assign(1, 0);
  f.byRow.clear();
  f.byCol.clear();
  f.byRow.reserve(f.loaded.size());
  f.byCol.reserve(f.loaded.size());
  f.offStart.assign(1, 0);
  f.offIdx.clear();
  f.offRow.clear();
  f.oAnalysed = false;
  f.sameGen = 0;
  for (int32_t k = 0; k < n; ++k) {
    for (int32_t q = f.rowFirst[(size_t)k]; q >= 0; q = f.rowNext[(size_t)q]) {
      const int32_t j = f.colStep[(size_t)f.loaded[(size_t)q].col];
      if (j >= f.blockEnd[(size_t)k]) {
        f.offIdx.push_back(j);
        f.offRow.push_back(q);
      } else {
        f.byRow.push_back(q);
        f.byCol.push_back(j);
      }
    }
    f.byStart.push_back((int32_t)f.byRow.size());
    f.offStart.push_back((int32_t)f.offIdx.size());
  }
  f.uRun.assign((size_t)n, 0);
  for (int32_t k = 0; k < n; ++k) {
    const int32_t u0 = f.uStart[(size_t)k], u1 = f.uStart[(size_t)k + 1];
    f.uRun[(size_t)k] = u1 > u0 && f.uIdx[(size_t)u1 - 1] - f.uIdx[(size_t)u0] == u1 - 1 - u0;
  }
  f.lVal.assign(f.lIdx.size(), 0.0);
  f.uVal.assign(f.uIdx.size(), 0.0);
  f.diag.assign((size_t)n, 0.0);
  f.x.assign((size_t)n, 0.0);
  f.mark.assign((size_t)n, -1);
  f.ready = true;
  return true;
}

// x[t] -= m u[t], t < len: each element's own product and subtraction, as
// in the indexed loop.
void subtractRun(double* __restrict x, const double* __restrict u, int32_t len, double m) {
  for (int32_t t = 0; t < len; ++t) x[t] -= m * u[t];
}

// B = L U in the kept order for the values loaded now (the front of the
// store). False, the factors unusable, when a value lies outside the kept
// pattern or a pivot is zero or below `threshold` times its row's largest
// magnitude: the caller factors afresh.
bool refactorNumeric(Refactor& f, const SpluState* st, double threshold, bool knownSame = false) {
  const int32_t n = f.n;
  // The same places as the analysed load: its elements by step stand (they
  // were all in the pattern then). Known when the places were compared
  // since the last load that placed them.
  bool same = st->count == (int32_t)f.loaded.size() && f.byStart.size() == (size_t)n + 1;
  for (int32_t q = 0; same && !knownSame && q < st->count; ++q)
    same = st->store[q].row == f.loaded[(size_t)q].row && st->store[q].col == f.loaded[(size_t)q].col;
  // Otherwise the loaded values by row of B; every one must fall in the
  // pattern.
  if (!same) {
    f.rowFirst.assign((size_t)n, -1);
    f.rowNext.resize((size_t)st->count);   // each written below
    for (int32_t q = 0; q < st->count; ++q) {
      const SpluElement& e = st->store[q];
      if (e.row < 0 || e.row >= n || e.col < 0 || e.col >= n) return false;
      const int32_t k = f.rowStep[(size_t)e.row];
      f.rowNext[(size_t)q] = f.rowFirst[(size_t)k];
      f.rowFirst[(size_t)k] = q;
    }
  }
  double* x = f.x.data();
  const SpluElement* store = st->store;
  if (same) {
    // The entries right of the blocks in the analysed order, the same as
    // the links below would give.
    if (!f.oAnalysed) {
      f.oStart = f.offStart;
      f.oIdx = f.offIdx;
      f.oAnalysed = true;
    }
    f.oVal.resize(f.offRow.size());
    const int32_t* offRow = f.offRow.data();
    double* oVal = f.oVal.data();
    for (size_t t = 0; t < f.offRow.size(); ++t) oVal[t] = store[offRow[t]].value;
  } else {
    f.oAnalysed = false;
    f.oStart.assign(1, 0);
    f.oIdx.clear();
    f.oVal.clear();
  }
  const int32_t* byStart = f.byStart.data();
  const int32_t* byRow = f.byRow.data();
  const int32_t* byCol = f.byCol.data();
  const int32_t* lIdx = f.lIdx.data();
  const int32_t* uStart = f.uStart.data();
  const int32_t* uIdx = f.uIdx.data();
  const unsigned char* uRun = f.uRun.data();
  double* lVal = f.lVal.data();
  double* uVal = f.uVal.data();
  double* diag = f.diag.data();
  for (int32_t k = 0; k < n; ++k) {
    const int32_t blockEnd = f.blockEnd[(size_t)k];
    const int32_t l0 = f.lStart[(size_t)k], l1 = f.lStart[(size_t)k + 1];
    const int32_t u0 = uStart[k], u1 = uStart[k + 1];
    if (same) {
      // The same additions in the same order as through the links below.
      for (int32_t t = byStart[k]; t < byStart[k + 1]; ++t) x[byCol[t]] += store[byRow[t]].value;
    }
    // The row's pattern is marked with k (and zeroed in x) before scattering.
    for (int32_t a = l0; !same && a < l1; ++a) f.mark[(size_t)f.lIdx[(size_t)a]] = k;
    for (int32_t a = u0; !same && a < u1; ++a) f.mark[(size_t)f.uIdx[(size_t)a]] = k;
    f.mark[(size_t)k] = k;
    for (int32_t q = same ? -1 : f.rowFirst[(size_t)k]; q >= 0; q = f.rowNext[(size_t)q]) {
      const int32_t j = f.colStep[(size_t)st->store[q].col];
      if (j >= blockEnd) {
        f.oIdx.push_back(j);
        f.oVal.push_back(st->store[q].value);
        continue;
      }
      if (f.mark[(size_t)j] != k) {
        std::fill(f.x.begin(), f.x.end(), 0.0);
        return false;
      }
      x[j] += st->store[q].value;
    }
    for (int32_t a = l0; a < l1; ++a) {
      const int32_t j = lIdx[a];
      const double m = x[j] / diag[j];
      x[j] = 0.0;
      lVal[a] = m;
      if (m == 0.0) continue;
      const int32_t b0 = uStart[j], b1 = uStart[j + 1];
      if (uRun[j]) {
        // The same subtraction for each element, without the indirection.
        subtractRun(x + uIdx[b0], uVal + b0, b1 - b0, m);
        continue;
      }
      for (int32_t b = b0; b < b1; ++b) x[uIdx[b]] -= m * uVal[b];
    }
    const double d = x[k];
    x[k] = 0.0;
    double big = std::fabs(d);
    for (int32_t a = u0; a < u1; ++a) {
      const int32_t j = uIdx[a];
      uVal[a] = x[j];
      big = std::max(big, std::fabs(x[j]));
      x[j] = 0.0;
    }
    if (d == 0.0 || !(std::fabs(d) >= threshold * big)) {
      std::fill(f.x.begin(), f.x.end(), 0.0);
      return false;
    }
    diag[k] = d;
    if (!same) f.oStart.push_back((int32_t)f.oIdx.size());
  }
  return true;
}

// Factors st, whose `count` loaded elements are also in `saved`, and
// factors it again from them with the stricter thresholds in turn while the
// factors grow past kGrowthLimit times the largest loaded magnitude; when
// a stricter factorization fails (storage, a row or column emptied), the
// one at the state's own threshold is made again. The result of
// sparselu_factor for the factors left.
double factorGrowthGuarded(SpluState* st, const SpluElement* saved, int32_t count) {
  double amax = 0.0;
  for (int32_t q = 0; q < count; ++q) amax = std::max(amax, std::fabs(saved[q].value));
  const double base = st->threshold;
  double r = sparselu_factor(st);
  bool stricter = false;
  for (const double thr : kStrictThresholds) {
    if (!(r > 0) || r <= kGrowthLimit * amax) break;
    if (thr <= base) continue;
    std::copy(saved, saved + count, st->store);
    st->count = count;
    st->threshold = thr;
    r = sparselu_factor(st);
    st->threshold = base;
    stricter = true;
  }
  if (stricter && !(r > 0)) {
    std::copy(saved, saved + count, st->store);
    st->count = count;
    r = sparselu_factor(st);
  }
  return r;
}

// Below this order a matrix is factored whole: its elimination is cheap,
// and a small model keeps the rounding of the whole factorization.
constexpr int32_t kBlockMinOrder = 64;

// A dynamic factorization of one diagonal block, in storage of its own that
// grows as the block needs.
struct BlockScratch {
  SpluState st{};
  std::vector<SpluElement> store;
  std::vector<int32_t> ints, links;
  std::vector<double> work, rowMax;
  void size(int32_t nb, int64_t cap) {
    ints.assign(6 * (size_t)nb, 0);
    links.assign(4 * (size_t)nb, 0);
    work.assign((size_t)nb, 0.0);
    rowMax.assign((size_t)nb, 0.0);
    if ((int64_t)store.size() < cap) store.resize((size_t)cap);
    st.store = store.data();
    st.capacity = (int32_t)store.size();
    st.n = nb;
    int32_t** arrays[6] = {&st.rowStart, &st.rowEnd, &st.colStart, &st.colEnd, &st.pivotRows, &st.pivotCols};
    for (int a = 0; a < 6; ++a) *arrays[a] = ints.data() + (size_t)a * nb;
    st.links = links.data();
    st.work = work.data();
    st.rowMax = rowMax.data();
  }
};

int32_t blockGrow(void* context, int64_t* request) {
  auto* b = static_cast<BlockScratch*>(context);
  const int64_t add = std::max<int64_t>(*request / 16, (int64_t)b->st.capacity / 2);
  if ((int64_t)b->st.capacity + add > INT32_MAX / 16) return 1;
  b->store.resize((size_t)(b->st.capacity + add));
  b->st.store = b->store.data();
  *request = 16 * add;
  return 0;
}

// Factors the loaded matrix in block upper triangular form: the order of
// its pattern's strongly connected components (after a maximum
// transversal), a dynamic factorization of each diagonal block on its own
// for the pivot order inside it, then the numeric factors in that order into
// the handle's kept factors (blocked). False, nothing held, when the order
// is too small to gain, the pattern is one block or structurally singular,
// or a block fails: the caller factors the whole matrix as before. The
// loaded values at the front of the store are left in place.
bool blockFactor(SpluHandle* h) {
  SpluState* st = h->state;
  const int32_t n = st->n, count = st->count;
  if (n < kBlockMinOrder) return false;
  const SpluElement* e = st->store;
  std::vector<int32_t> ptr((size_t)n + 1, 0), colIdx((size_t)count);
  for (int32_t q = 0; q < count; ++q) {
    if (e[q].row < 0 || e[q].row >= n || e[q].col < 0 || e[q].col >= n) return false;
    ++ptr[(size_t)e[q].row + 1];
  }
  for (int32_t i = 0; i < n; ++i) ptr[(size_t)i + 1] += ptr[(size_t)i];
  {
    std::vector<int32_t> at(ptr.begin(), ptr.end() - 1);
    for (int32_t q = 0; q < count; ++q) colIdx[(size_t)at[(size_t)e[q].row]++] = e[q].col;
  }
  std::vector<int32_t> rows, cols, bstart;
  if (btf_order(n, ptr.data(), colIdx.data(), rows, cols, bstart) < n || bstart.size() <= 2) return false;
  const int32_t nblocks = (int32_t)bstart.size() - 1;
  std::vector<int32_t> rowPos((size_t)n), colPos((size_t)n), blk((size_t)n);
  for (int32_t k = 0; k < n; ++k) {
    rowPos[(size_t)rows[(size_t)k]] = k;
    colPos[(size_t)cols[(size_t)k]] = k;
  }
  for (int32_t b = 0; b < nblocks; ++b)
    for (int32_t k = bstart[(size_t)b]; k < bstart[(size_t)b + 1]; ++k) blk[(size_t)k] = b;
  // The elements of each diagonal block, block after block, in local
  // positions.
  std::vector<int32_t> first((size_t)nblocks + 1, 0);
  for (int32_t q = 0; q < count; ++q) {
    const int32_t k = rowPos[(size_t)e[q].row], j = colPos[(size_t)e[q].col];
    if (blk[(size_t)j] == blk[(size_t)k]) ++first[(size_t)blk[(size_t)k] + 1];
  }
  for (int32_t b = 0; b < nblocks; ++b) first[(size_t)b + 1] += first[(size_t)b];
  std::vector<SpluElement> diagEl((size_t)first[(size_t)nblocks]);
  {
    std::vector<int32_t> at(first.begin(), first.end() - 1);
    for (int32_t q = 0; q < count; ++q) {
      const int32_t k = rowPos[(size_t)e[q].row], j = colPos[(size_t)e[q].col];
      const int32_t b = blk[(size_t)k];
      if (blk[(size_t)j] != b) continue;
      diagEl[(size_t)at[(size_t)b]++] = SpluElement{e[q].value, k - bstart[(size_t)b], j - bstart[(size_t)b]};
    }
  }
  std::vector<int32_t> prow((size_t)n), pcol((size_t)n);
  BlockScratch scratch;
  for (int32_t b = 0; b < nblocks; ++b) {
    const int32_t b0 = bstart[(size_t)b], nb = bstart[(size_t)b + 1] - b0;
    const int32_t e0 = first[(size_t)b], ne = first[(size_t)b + 1] - e0;
    if (nb == 1) {
      // its one element is the transversal's: nonzero, as every one loaded
      prow[(size_t)b0] = rows[(size_t)b0];
      pcol[(size_t)b0] = cols[(size_t)b0];
      continue;
    }
    scratch.size(nb, std::max<int64_t>(modlinsol_lucapacity(nb, ne), ne));
    SpluState& bs = scratch.st;
    std::copy(diagEl.begin() + e0, diagEl.begin() + e0 + ne, scratch.store.begin());
    bs.count = ne;
    bs.threshold = st->threshold;
    bs.dropTol = st->dropTol;
    bs.grow = blockGrow;
    bs.growContext = &scratch;
    if (!(factorGrowthGuarded(&bs, diagEl.data() + e0, ne) > 0)) return false;
    for (int32_t t = 0; t < nb; ++t) {
      prow[(size_t)(b0 + t)] = rows[(size_t)(b0 + bs.pivotRows[t])];
      pcol[(size_t)(b0 + t)] = cols[(size_t)(b0 + bs.pivotCols[t])];
    }
  }
  if (!h->refactor) h->refactor = new Refactor();
  Refactor& f = *h->refactor;
  f.blocked = true;
  f.blockStart = bstart;
  f.blockEnd.resize((size_t)n);
  for (int32_t k = 0; k < n; ++k) f.blockEnd[(size_t)k] = bstart[(size_t)blk[(size_t)k] + 1];
  f.loaded.assign(e, e + count);
  if (!refactorAnalyse(f, n, prow.data(), pcol.data()) || !refactorNumeric(f, st, st->threshold)) {
    f.blocked = false;
    f.ready = false;
    return false;
  }
  f.active = true;
  return true;
}

}  // namespace

void modlinsol_forgetorder(LinSolver* s) {
  if (!s || !s->impl || s->m.factor != modlinsol_lufactor) return;
  SpluHandle* h = handleOf(s);
  h->factored = 0;
  forgetPlan(h);
  if (h->refactor) {
    h->refactor->ready = false;
    h->refactor->active = false;
  }
}

namespace {

// The guard of new factors keeps the loaded matrix (the front of the
// store) where it is: the refactorization and the block factorization only
// read it. Without the room for the guard the factorization goes unguarded.
void keepInStore(SpluHandle* h) {
  try {
    if (!h->guard) h->guard = new FactorGuard();
    h->guard->checked = false;
    h->guard->inStore = true;
    h->guard->kept = true;
  } catch (const std::bad_alloc&) {
  }
}

// A copy of the loaded matrix for the guard, before a factorization that
// overwrites the store; without the room for it the factorization goes
// unguarded.
void keepLoaded(SpluHandle* h) {
  const SpluState* st = h->state;
  if (!h->guard) return;
  try {
    h->guard->kept = false;
    h->guard->inStore = false;
    h->guard->loaded.assign(st->store, st->store + st->count);
    h->guard->kept = true;
  } catch (const std::bad_alloc&) {
    h->guard->loaded.clear();
  }
}

}  // namespace

int32_t modlinsol_lufactor(LinSolver* s) {
  SpluHandle* h = handleOf(s);
  h->factored = 0;
  forgetPlan(h);
  if (h->refactor) h->refactor->active = false;
  keepInStore(h);
  Refactor* f = nullptr;
  if (s->reuseOrder) {
    if (!h->refactor) h->refactor = new Refactor();
    f = h->refactor;
    f->active = false;
    // The places of this load were compared with the analysed load's at an
    // earlier refactorization, and only values were loaded since.
    const bool knownSame = h->placesRow && h->placesGen == f->sameGen;
    if (f->ready && f->n == h->state->n && refactorNumeric(*f, h->state, h->state->threshold, knownSame)) {
      if (h->placesRow && f->oAnalysed) f->sameGen = h->placesGen;
      f->active = true;
      h->factored = 1;
      return kFactorOk;
    }
    // The full factorization overwrites the loaded values that its pivot
    // order is analysed with.
    f->ready = false;
    f->loaded.assign(h->state->store, h->state->store + h->state->count);
  }
  bool blocked = false;
  try {
    blocked = blockFactor(h);
  } catch (const std::bad_alloc&) {
    // the whole factorization below reports what storage it lacks
  }
  if (blocked) {
    h->factored = 1;
    return kFactorOk;
  }
  if (h->refactor) {
    h->refactor->blocked = false;
    h->refactor->ready = false;
  }
  // The whole factorization overwrites the store: the guard copies it first
  // (the block factorization, tried above, left it in place).
  h->placesRow = nullptr;
  keepLoaded(h);
  const FactorGuard* g = h->guard;
  const double r = g && g->kept ? factorGrowthGuarded(h->state, g->loaded.data(), (int32_t)g->loaded.size())
                                : sparselu_factor(h->state);
  if (r < 0) {
    qzMsgPut(msg235::kDomain, msg235::kSparseLinearSolverRanOutOfStorage, {MsgArg::I((int64_t)-r)});
    return kFactorNoStorage;
  }
  if (!(r > 0)) return kFactorSingular;
  h->factored = 1;
  if (f) refactorAnalyse(*f, h->state->n, h->state->pivotRows, h->state->pivotCols);
  return kFactorOk;
}

namespace {

// Forward and back substitution over the pivots k0..k1-1 of the kept-order
// factors: c[k] = (scaled b)[pivot row k], less the entries right of the
// block (solved already) when `offBlock`, then L, then U.
void substituteRange(const Refactor& f, const double* rowScales, const double* b, double* y, int32_t k0, int32_t k1,
                     bool offBlock) {
  for (int32_t k = k0; k < k1; ++k) {
    const int32_t r = f.prow[(size_t)k];
    double v = rowScales[r] * b[r];
    if (offBlock)
      for (int32_t a = f.oStart[(size_t)k]; a < f.oStart[(size_t)k + 1]; ++a)
        v -= f.oVal[(size_t)a] * y[f.oIdx[(size_t)a]];
    for (int32_t a = f.lStart[(size_t)k]; a < f.lStart[(size_t)k + 1]; ++a)
      v -= f.lVal[(size_t)a] * y[f.lIdx[(size_t)a]];
    y[k] = v;
  }
  for (int32_t k = k1 - 1; k >= k0; --k) {
    double v = y[k];
    for (int32_t a = f.uStart[(size_t)k]; a < f.uStart[(size_t)k + 1]; ++a)
      v -= f.uVal[(size_t)a] * y[f.uIdx[(size_t)a]];
    y[k] = v / f.diag[(size_t)k];
  }
}

}  // namespace

namespace {

// x = A^-1 b with the factors held (see modlinsol_lusolve).
void solveWithFactors(LinSolver* s, SpluHandle* h, const double* b, double* x) {
  const int32_t n = s->n;
  if (h->refactor && h->refactor->active) {
    // B y = c with c[k] = (scaled b)[pivot row k]; x[pivot column k] = y[k].
    Refactor& f = *h->refactor;
    double* y = h->state->work;
    if (f.blocked) {
      // Block back substitution, the last block first: each block's right
      // side less its entries right of the block (solved already), then
      // its own L and U. b is read in full before x is written.
      for (size_t blk = f.blockStart.size() - 1; blk-- > 0;)
        substituteRange(f, s->rowScales, b, y, f.blockStart[blk], f.blockStart[blk + 1], true);
    } else {
      substituteRange(f, s->rowScales, b, y, 0, n, false);
    }
    for (int32_t k = 0; k < n; ++k) {
      x[f.pcol[(size_t)k]] = y[k];
      y[k] = 0.0;
    }
    return;
  }
  SolvePlan* plan = h->plan;
  if (plan && plan->ready && plan->usable) {
    planSolve(*plan, n, s->rowScales, b, x);
    return;
  }
  if (++h->solves >= 2) {
    if (!plan) plan = h->plan = new SolvePlan();
    if (!plan->ready) buildPlan(*plan, h->state);
    if (plan->usable) {
      planSolve(*plan, n, s->rowScales, b, x);
      return;
    }
  }
  for (int32_t i = 0; i < n; ++i) x[i] = s->rowScales[i] * b[i];
  sparselu_solve(h->state, x, 32);
}

// Whether x solves the kept (scaled) matrix for b to a backward error of
// kResidualLimit: the largest magnitude of (scaled b) - A x against
// |A| |x| + |scaled b| (row sums for |A|, largest magnitudes for the
// vectors). False for a solution that is not finite.
bool residualSmall(LinSolver* s, FactorGuard& g, const SpluElement* kept, int32_t count, const double* b,
                   const double* x) {
  const int32_t n = s->n;
  g.r.assign((size_t)n, 0.0);
  g.rowSum.assign((size_t)n, 0.0);
  double normB = 0.0, normX = 0.0;
  for (int32_t i = 0; i < n; ++i) {
    g.r[(size_t)i] = s->rowScales[i] * b[i];
    normB = std::max(normB, std::fabs(g.r[(size_t)i]));
    normX = std::max(normX, std::fabs(x[i]));
    if (!std::isfinite(x[i])) return false;
  }
  for (int32_t q = 0; q < count; ++q) {
    const SpluElement& e = kept[q];
    g.r[(size_t)e.row] -= e.value * x[e.col];
    g.rowSum[(size_t)e.row] += std::fabs(e.value);
  }
  double normA = 0.0, resid = 0.0;
  for (int32_t i = 0; i < n; ++i) {
    normA = std::max(normA, g.rowSum[(size_t)i]);
    resid = std::max(resid, std::fabs(g.r[(size_t)i]));
  }
  return resid <= kResidualLimit * (normA * normX + normB);
}

// Factors the kept matrix again, whole, from the first of the stricter
// thresholds on; false when that fails (the storage message issued).
bool strictFactor(LinSolver* s, SpluHandle* h) {
  SpluState* st = h->state;
  FactorGuard& g = *h->guard;
  h->placesRow = nullptr;   // the store is factored over
  if (g.inStore) {
    // the store is about to be overwritten: the kept matrix is copied out
    g.loaded.assign(st->store, st->store + st->count);
    g.inStore = false;
  }
  h->factored = 0;
  forgetPlan(h);
  if (h->refactor) {
    h->refactor->active = false;
    h->refactor->ready = false;
    h->refactor->blocked = false;
  }
  const int32_t count = (int32_t)g.loaded.size();
  std::copy(g.loaded.begin(), g.loaded.end(), st->store);
  st->count = count;
  const double base = st->threshold;
  st->threshold = std::max(base, kStrictThresholds[0]);
  double r = factorGrowthGuarded(st, g.loaded.data(), count);
  st->threshold = base;
  if (!(r > 0)) {
    std::copy(g.loaded.begin(), g.loaded.end(), st->store);
    st->count = count;
    r = sparselu_factor(st);
  }
  if (r < 0) qzMsgPut(msg235::kDomain, msg235::kSparseLinearSolverRanOutOfStorage, {MsgArg::I((int64_t)-r)});
  if (!(r > 0)) return false;
  h->factored = 1;
  if (s->reuseOrder && h->refactor) {
    Refactor& f = *h->refactor;
    f.loaded = g.loaded;
    refactorAnalyse(f, st->n, st->pivotRows, st->pivotCols);
  }
  return true;
}

}  // namespace

int32_t modlinsol_lusolve(LinSolver* s, const double* b, double* x) {
  SpluHandle* h = handleOf(s);
  const int32_t n = s->n;
  if (!h || !h->factored) {
    for (int32_t i = 0; i < n; ++i) x[i] = kMissing;
    return 1;
  }
  FactorGuard* g = h->guard;
  if (!g || !g->kept || g->checked) {
    solveWithFactors(s, h, b, x);
    return 0;
  }
  // The first solve with new factors checks them. b and x may be the same
  // array: b is kept first.
  g->checked = true;
  bool finite = true;
  try {
    g->b.assign(b, b + n);
  } catch (const std::bad_alloc&) {
    solveWithFactors(s, h, b, x);
    return 0;
  }
  for (int32_t i = 0; i < n && finite; ++i) finite = std::isfinite(g->b[(size_t)i]);
  solveWithFactors(s, h, g->b.data(), x);
  // (A right-hand side that is not finite says nothing of the factors.)
  if (!finite) return 0;
  try {
    const SpluElement* kept = g->inStore ? h->state->store : g->loaded.data();
    const int32_t count = g->inStore ? h->state->count : (int32_t)g->loaded.size();
    if (residualSmall(s, *g, kept, count, g->b.data(), x)) return 0;
    if (!strictFactor(s, h)) {
      for (int32_t i = 0; i < n; ++i) x[i] = kMissing;
      return 1;
    }
  } catch (const std::bad_alloc&) {
    return 0;
  }
  solveWithFactors(s, h, g->b.data(), x);
  return 0;
}

int32_t modlinsol_lurelease(LinSolver* s) {
  SpluHandle* h = handleOf(s);
  if (h) {
    delete h->refactor;
    h->refactor = nullptr;
    delete h->plan;
    h->plan = nullptr;
    delete h->guard;
    h->guard = nullptr;
  }
  if (h && h->pool) qzPoolDestroy(h->pool);
  s->impl = nullptr;
  s->values = nullptr;
  return 0;
}

double modlinsol_lulogdet(LinSolver* s) {
  SpluHandle* h = handleOf(s);
  if (!h || !h->factored) return kMissing;
  SpluState* st = h->state;
  double sum = 0.0;
  for (int32_t i = 0; i < s->n; ++i) sum -= std::log(s->rowScales[i]);
  if (h->refactor && h->refactor->active) {
    for (int32_t t = st->n - 1; t >= 0; --t) {
      const double p = h->refactor->diag[(size_t)t];
      if (p == 0.0) return kMissing;
      sum += std::log(std::fabs(p));
    }
    return sum;
  }
  for (int32_t t = st->n - 1; t >= 0; --t) {
    int32_t a = st->rowStart[st->pivotRows[t]];
    if (a < 0) a = -a - 1;
    const double p = st->store[a].value;
    if (p == 0.0) return kMissing;
    sum += std::log(std::fabs(p));
  }
  return sum;
}

int32_t modlinsol_lubytes(LinSolver* s) {
  SpluHandle* h = handleOf(s);
  return h ? h->bytes : 0;
}

double modlinsol_luentry(LinSolver* s, int32_t k, int32_t* row, int32_t* col) {
  SpluHandle* h = handleOf(s);
  if (!h || k < 0 || k >= h->state->count) return kMissing;
  const SpluElement& e = h->state->store[k];
  // After a factorization the front of the store holds other data.
  if (e.row < 0 || e.row >= s->n || e.col < 0 || e.col >= s->n) return kMissing;
  *row = e.row;
  *col = e.col;
  return e.value / s->rowScales[e.row];
}

int32_t modlinsol_luprint(LinSolver* s) {
  SpluHandle* h = handleOf(s);
  if (!h) return 0;
  char buf[96];
  for (int32_t k = 0; k < h->state->count; ++k) {
    const SpluElement& e = h->state->store[k];
    std::snprintf(buf, sizeof buf, "(%i,%i)=%g ", e.row, e.col, e.value);
    printText(buf);
  }
  qzPrintLineEnd();
  return 0;
}
