// The linear-solver object and its dynamic fill-in kind.
#include "tarvelix/linalg/linsolver.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "host/msg.h"
#include "host/print.h"
#include "tarvelix/frame/machine.h"
#include "host/missing.h"
#include "tarvelix/linalg/sparselu.h"
#include "tarvelix/linalg/staticlu.h"
#include "msg_codes.h"

namespace {

const LinSolverMethods kStaticMethods = {
    modlinsol_spprint,  modlinsol_spanalyse, modlinsol_spload, modlinsol_spfactor, modlinsol_spsolve,
    modlinsol_sprelease, modlinsol_splogdet, modlinsol_spbytes, modlinsol_spentry};
const LinSolverMethods kDynamicMethods = {
    modlinsol_luprint,  modlinsol_luanalyse, modlinsol_luload, modlinsol_lufactor, modlinsol_lusolve,
    modlinsol_lurelease, modlinsol_lulogdet, modlinsol_lubytes, modlinsol_luentry};

constexpr double kThreshold = 0.1;
// Only exact zeros are dropped: after row scaling a small element may still
// be a real one (a column of small scale, a nearly dependent row), and losing
// it costs digits of the solution and of log|det|.
constexpr double kDropTol = 0.0;

struct SpluHandle {
  SpluState* state;
  HostPool* pool;
  int32_t bytes;
  double logScaleSum;
  int32_t factored;   // the last factor succeeded: solve and logdet may be used
};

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

double modlinsol_logdetsign(LinSolver* s) {
  if (!s || !s->impl) return 0.0;
  if (s->m.logdet == modlinsol_splogdet) return modlinsol_spdetsign(s);
  SpluHandle* h = handleOf(s);
  SpluState* st = h->state;
  if (!h->factored || !st) return 0.0;
  const int32_t n = st->n;
  double sign = 1.0;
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

int32_t modlinsol_luload(LinSolver* s, SparsePattern* pattern) {
  SpluHandle* h = handleOf(s);
  SpluState* st = h->state;
  h->factored = 0;
  const int32_t nnz = pattern->cells.count > 0 ? pattern->cells.count : 0;
  const int32_t* rowArr = s->transpose ? pattern->colIndex : pattern->rowIndex;
  const int32_t* colArr = s->transpose ? pattern->rowIndex : pattern->colIndex;
  SpluElement* e = st->store;
  const double* v = s->values;
  int32_t count = 0;
  for (int32_t k = 0; k < nnz; ++k) {
    if (v[k] == 0.0) continue;
    e[count].value = v[k];
    e[count].row = rowArr[k];
    e[count].col = colArr[k];
    ++count;
  }
  double* scale = s->rowScales;
  const int32_t n = s->n;
  for (int32_t i = 0; i < n; ++i) scale[i] = 0.0;
  for (int32_t q = 0; q < count; ++q) {
    const double a = std::fabs(e[q].value);
    if (a > scale[e[q].row]) scale[e[q].row] = a;
  }
  double sum = 0.0;
  for (int32_t i = 0; i < n; ++i) {
    scale[i] = scale[i] > kSqrtMinNormal ? 1.0 / scale[i] : 1.0;
    sum -= std::log(scale[i]);
  }
  h->logScaleSum = sum;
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
  return 0;
}

int32_t modlinsol_lufactor(LinSolver* s) {
  SpluHandle* h = handleOf(s);
  h->factored = 0;
  const double r = sparselu_factor(h->state);
  if (r < 0) {
    qzMsgPut(msg235::kDomain, msg235::kSparseLinearSolverRanOutOfStorage, {MsgArg::I((int64_t)-r)});
    return kFactorNoStorage;
  }
  if (!(r > 0)) return kFactorSingular;
  h->factored = 1;
  return kFactorOk;
}

int32_t modlinsol_lusolve(LinSolver* s, const double* b, double* x) {
  SpluHandle* h = handleOf(s);
  const int32_t n = s->n;
  if (!h || !h->factored) {
    for (int32_t i = 0; i < n; ++i) x[i] = kMissing;
    return 1;
  }
  for (int32_t i = 0; i < n; ++i) x[i] = s->rowScales[i] * b[i];
  sparselu_solve(h->state, x, 32);
  return 0;
}

int32_t modlinsol_lurelease(LinSolver* s) {
  SpluHandle* h = handleOf(s);
  if (h && h->pool) qzPoolDestroy(h->pool);
  s->impl = nullptr;
  s->values = nullptr;
  return 0;
}

double modlinsol_lulogdet(LinSolver* s) {
  SpluHandle* h = handleOf(s);
  if (!h || !h->factored) return kMissing;
  SpluState* st = h->state;
  double sum = h->logScaleSum;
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
