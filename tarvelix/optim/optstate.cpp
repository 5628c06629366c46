// Set-up of the optimiser's records and its constraint lists.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "host/msg.h"
#include "tarvelix/frame/machine.h"
#include "tarvelix/frame/numkern.h"
#include "tarvelix/linalg/packed.h"
#include "tarvelix/linalg/vecblas.h"
#include "tarvelix/optim/offered.h"
#include "tarvelix/optim/optstate.h"
#include "tarvelix/optim/sweep.h"
#include "msg_codes.h"
#include "tarvelix/frame/initialstep.h"

namespace {

template <class T>
T* take(OptState* o, int64_t count) {
  // A count of 0 still takes one element, so a null result means only that the allocation failed.
  if (count < 1) count = 1;
  void* p = qzPoolAlloc(o->pool, (size_t)count * sizeof(T), kPoolZero);
  if (p) std::memset(p, 0, (size_t)count * sizeof(T));
  return static_cast<T*>(p);
}

// m rows of n doubles in one block with m row pointers.
double** takeRows(OptState* o, int32_t m, int32_t n) {
  double** rows = take<double*>(o, m);
  double* block = take<double>(o, (int64_t)m * n);
  if (!rows || !block) return nullptr;
  // Row k starts k * n doubles into the block, so a column can also be read with stride n.
  for (int32_t k = 0; k < m; ++k) rows[k] = block + (int64_t)k * n;
  return rows;
}

// A work block is taken anew only when the recorded size is too small.
bool workBlock(OptState* o, double** block, int64_t* size, int64_t doubles) {
  const int64_t bytes = doubles * (int64_t)sizeof(double);
  // A replaced block starts zeroed; its old contents are not carried over, and the old block stays
  // with the pool.
  if (!*block || bytes > *size) {
    *block = take<double>(o, doubles);
    if (!*block) return false;
  }
  *size = bytes;
  return true;
}

}  // namespace

int64_t modoptim_packedbytes(int64_t order) {
  // The order is checked before the product is formed, so it cannot overflow. Order 3 gives 6
  // doubles, 48 bytes.
  if (order < 0 || order > kSweepMaxOrder) return -1;
  return order * (order + 1) / 2 * (int64_t)sizeof(double);
}

int32_t modoptim_allocconstr(int32_t nEq, int32_t nIneq, OptState* o) {
  o->ineqCap = nIneq;
  // The working list has room for every constraint at once, since any inequality may join the
  // equalities in it.
  o->constrCap = nEq + nIneq;
  if (!o->step) {
    o->step = take<OptStep>(o, 1);
    if (!o->step) return 1;
  }
  // Without constraints the lists stay null and both capacities are 0, so modoptim_addconstr
  // refuses any.
  if (nEq == 0 && nIneq == 0) return 0;
  o->workList = take<OptConstr*>(o, o->constrCap);
  if (!o->workList) return 1;
  if (nIneq > 0) {
    o->ineqList = take<OptConstr*>(o, nIneq);
    if (!o->ineqList) return 1;
  }
  return 0;
}

int32_t modoptim_addconstr(const int32_t* cols, double* const* coefs, int32_t count, double* valueCell,
                           int32_t isIneq, const int32_t* patRows, const int32_t* patCols,
                           double* const* patEntries, int32_t nnz, const void* label, void* owner, OptState* o) {
  OptStep* s = o->step;
  // The step record comes from modoptim_allocconstr, which must therefore run first.
  if (!s) return 1;
  if (isIneq ? (s->nIneq >= o->ineqCap) : (s->nEq >= o->constrCap)) return 1;
  OptConstr* c = take<OptConstr>(o, 1);
  if (!c) return 1;
  if (isIneq)
    o->ineqList[s->nIneq++] = c;
  else
    o->workList[s->nEq++] = c;
  c->coef = take<double*>(o, count);
  c->cols = take<int32_t>(o, count);
  if (!c->coef || !c->cols) return 1;
  for (int32_t k = 0; k < count; ++k) {
    // The pointer is stored, not the number: the caller's derivative cells, like the value cell,
    // must stay in place as long as the constraint is used. The column indexes are copied.
    c->coef[k] = coefs[k];
    c->cols[k] = cols[k];
  }
  c->value = valueCell;
  c->count = count;
  c->label = label;
  c->owner = owner;
  if (nnz > 0) {
    const int32_t n = o->nParm;
    // Both indexes are checked before anything is stored, because the columns index colStart
    // directly below; nParm must be set by now.
    for (int32_t e = 0; e < nnz; ++e)
      if (patCols[e] < 0 || patCols[e] >= n || patRows[e] < 0 || patRows[e] >= n) return 1;
    ConstrPattern* p = take<ConstrPattern>(o, 1);
    if (!p) return 1;
    p->entries = take<double*>(o, nnz);
    p->colStart = take<int32_t>(o, (int64_t)n + 1);
    p->rowIndex = take<int32_t>(o, nnz);
    if (!p->entries || !p->colStart || !p->rowIndex) return 1;
    c->pattern = p;
    s->nPattern += 1;
    p->nnz = nnz;
    // A counting sort by column. With n = 3 and columns 0, 2, 0 the counts are 2, 0, 1, 0 and the
    // running sums 2, 2, 3, 3, each the end of its column. Filling backwards from those ends
    // leaves the starts 0, 2, 2, 3.
    for (int32_t e = 0; e < nnz; ++e) p->colStart[patCols[e]] += 1;
    for (int32_t j = 0; j < n; ++j) p->colStart[j + 1] += p->colStart[j];
    for (int32_t e = 0; e < nnz; ++e) {
      const int32_t at = --p->colStart[patCols[e]];
      p->rowIndex[at] = patRows[e];
      p->entries[at] = patEntries[e];
    }
  }
  return 0;
}

int32_t modoptim_setup(OptState* o) {
  // Zero reads as unset in these settings, so a caller cannot ask for a literal 0.
  if (o->constrTol == 0) o->constrTol = 1e-10;
  if (o->maxIter == 0) o->maxIter = 100;
  if (o->maxSubIter == 0) o->maxSubIter = 20;
  if (o->stepParm == 0) o->stepParm = 0.1;
  if (o->printWidth == 0) o->printWidth = 7;
  if (o->printDecimals == 0) o->printDecimals = 99;
  // constrCap is read just below to size the blocks, so the constraint capacity has to be settled
  // before this call.
  if (!o->step && modoptim_allocconstr(0, 0, o)) return 1;
  OptStep* s = o->step;
  const int32_t n = o->nParm;
  const int32_t m = o->constrCap;
  // The augmented matrix: sized in 64 bits, refused above the order limit.
  // Beyond the n + 1 rows of the parameters and the gradient it holds one
  // row per constraint held fixed, and at most n constraints are (the
  // fixed ones are independent): a row for every constraint given would
  // make repeated or dependent restrictions cost the square of their
  // number in memory and in every copy of the matrix.
  const int64_t order = (int64_t)n + std::min(m, n) + 1;
  // For example, n = 3 with 10 constraints gives order 3 + 3 + 1 = 7, which is 28 doubles or 224
  // bytes.
  const int64_t bytes = modoptim_packedbytes(order);
  if (n < 0 || bytes < 0) {
    qzMsgPut(msg235::kDomain, msg235::kOutOfMemoryProcedureNotAllocateStorage);
    return 1;
  }
  o->xpxOrder = (int32_t)order;
  o->xpxBytes = bytes;
  const int64_t elems = bytes / (int64_t)sizeof(double);
  if (!(o->prevParms = take<double>(o, n)) || !(o->parms = take<double>(o, n)) ||
      !(o->grad = take<double>(o, (int64_t)n + 1)) || !(s->delta = take<double>(o, (int64_t)n + m + 2)) ||
      !(o->xpx = take<double>(o, elems)) || !(s->xpxCopy = take<double>(o, elems)) ||
      !(o->parmsSaved = take<double>(o, n)))
    return 1;
  // Vectors over the parameters or the constraints; the sweeps work on the
  // augmented matrix, whose order bounds them.
  const int64_t k = (int64_t)std::max(n, m) + 1;
  if (order > kSweepMaxOrder) {
    qzMsgPut(msg235::kDomain, msg235::kOutOfMemoryProcedureNotAllocateStorage);
    return 1;
  }
  // The packed work matrix holds the reduced matrix of the free
  // parameters, never more than n + 1 rows.
  const int64_t kp = (int64_t)n + 1;
  // work2 holds two vectors side by side: the quasi-Newton update keeps the step in the first n
  // doubles and a gradient vector in the next n.
  if (!workBlock(o, &o->workPacked, &o->workPackedSize, kp * (kp + 1) / 2) ||
      !workBlock(o, &o->work2, &o->work2Size, 2 * k) || !workBlock(o, &o->workVec, &o->workVecSize, k) ||
      !workBlock(o, &o->workVec2, &o->workVec2Size, k))
    return 1;
  if (!(s->select = take<char>(o, k))) return 1;
  int64_t used = 0;
  o->sweepWork = sweep_worknew(o->pool, (int32_t)order, nullptr, &used, o->useSvd);
  if (!o->sweepWork) return 1;
  // An alias, not a copy: what a sweep writes to its row states is seen through pivotState at
  // once.
  s->pivotState = o->sweepWork->row_state;
  o->sweepWork->tolerance = o->singularTol;
  // The workspace is created with the caller's useSvd, but the switch stays off until
  // modoptim_linrestr turns it on.
  o->sweepWork->use_svd = 0;
  if (!(s->multipliers = take<double>(o, m)) || !(o->constrValues = take<double>(o, m)) ||
      !(s->prevMultipliers = take<double>(o, m)))
    return 1;
  std::memset(o->estType, ' ', sizeof o->estType);
  if (m > 0) {
    const int64_t mx = std::max(n, m);
    // These blocks exist only when there is room for constraints; code that uses them must first
    // know that some are held, as the nFixed tests below do.
    if (!(s->constrState = take<char>(o, m)) || !(s->qrFactor = take<double>(o, (int64_t)n * (n + 1) / 2 + 1)) ||
        !(s->rowWeight = take<double>(o, m)) || !(s->workMatrix = takeRows(o, m, n)) ||
        !(s->workMatrixCopy = takeRows(o, m, n)) || !(s->basisRows = takeRows(o, n, n)) ||
        !(s->nullBasis = take<double*>(o, n)) || !(s->offset = take<double>(o, mx)) ||
        !(s->work = take<double>(o, n)) || !(o->parmIndex = take<int32_t>(o, n)))
      return 1;
    for (int32_t i = 0; i < n; ++i) o->parmIndex[i] = i;
  }
  o->lineSearch.step = kOptInitialStep;
  o->lineSearch.stepTaken = 1.0;
  o->lineSearch.method = (char)o->lineSearchMethod;
  // The line search shares the gradient array and gets the whole state as its context, so both
  // must stay where they are.
  o->lineSearch.grad = o->grad;
  o->lineSearch.ctx = o;
  return 0;
}

int32_t modoptim_linrestr(OptState* o) {
  OptStep* s = o->step;
  // With nothing held fixed, xpx is left as it is.
  if (!s || s->nFixed == 0) return 0;
  const int32_t n = o->nParm, nf = s->nFixed, r = n - nf;
  const int32_t ord = n + nf;
  char* used = s->select;  // n characters: '1' used, '2' fixed outright
  // A parameter with no part in any free direction is fixed outright. With two parameters and the
  // single basis vector (0, 1), used becomes '2', '1'. When r is 0 all are '2'.
  for (int32_t i = 0; i < n; ++i) {
    used[i] = '2';
    for (int32_t q = 0; q < r; ++q)
      if (std::fabs(s->nullBasis[q][i]) > kUnitRoundoff) {
        used[i] = '1';
        break;
      }
  }
  std::memset(o->xpx, 0, (size_t)o->xpxBytes);
  // The packed rows of the parameters come first, so one copy brings in their unswept block. The
  // constraint gradients go in the rows below it, and the block between constraints stays zero.
  std::memcpy(o->xpx, s->xpxCopy, (size_t)n * (n + 1) / 2 * sizeof(double));
  for (int32_t k = 0; k < nf; ++k)
    for (int32_t j = 0; j < n; ++j) o->xpx[packed_index(n + k, j)] = s->workMatrix[k][j];
  // Summed before the sweep, which overwrites the diagonal.
  double trace = 0;
  for (int32_t i = 0; i < n; ++i) trace += o->xpx[packed_index(i, i)];
  SweepWork* w = o->sweepWork;
  if (o->useSvd) w->use_svd = 1;
  sweep_ginv(o->xpx, used, n, ord, w);
  char* st = w->row_state;
  // Rows passed over as fixed outright are opened again, so the second pass can pivot on them
  // within the bordered matrix.
  for (int32_t i = 0; i < ord; ++i)
    if (st[i] == '2') st[i] = '0';
  const double scale = trace > kSqrtMinNormal ? 1.0 / trace : 1.0;
  // A constraint row starts with a zero diagonal and gains a pivot only from the sweeps over the
  // parameters, so the constraints come last in this pass.
  for (int32_t k = 0; k < ord; ++k)
    if (st[k] == '0') sweep_pivot(o->xpx, k, ord, st, w->work, -w->tolerance * scale);
  // The rows of parameters fixed outright are cleared, so that rounding left by the sweeps does
  // not show as variation in them.
  for (int32_t i = 0; i < n; ++i)
    if (used[i] == '2')
      for (int32_t j = 0; j < n; ++j) o->xpx[packed_index(i, j)] = 0;
  // The rows that could be pivoted mark the independent constraints, in working-set order.
  for (int32_t k = 0; k < nf; ++k) s->constrState[k] = st[n + k];
  return 0;
}

// Replaces x by its projection on the free directions: first its coefficients on the basis, then
// their combination. With the basis vector (0, 1), x = (3, 4) has coefficient 4 and becomes (0,
// 4). It overwrites the first r doubles of work2.
void modoptim_projactive(OptState* o, double* x, int32_t n) {
  OptStep* s = o->step;
  if (!s || s->nFixed == 0) return;
  const int32_t r = o->nParm - s->nFixed;
  double* w = o->work2;
  for (int32_t q = 0; q < r; ++q) w[q] = vddot(s->nullBasis[q], x, n);
  // Reads component i of each basis vector with stride n, so the vectors must lie one after the
  // other in one block and n must be the parameter count. With no free direction left, x becomes
  // zero.
  for (int32_t i = 0; i < n; ++i) x[i] = r > 0 ? vecdotstride(s->nullBasis[0] + i, n, w, (uint64_t)r) : 0.0;
}
