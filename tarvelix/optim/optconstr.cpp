// Constraints of the optimiser: evaluation, working-set factorisation,
// multiplier estimates, the reduced matrix, restoration of feasibility,
// the start evaluation and the changes of the working set.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "host/msg.h"
#include "host/output.h"
#include "host/print.h"
#include "tarvelix/frame/bytes.h"
#include "tarvelix/frame/hostrc.h"
#include "tarvelix/frame/machine.h"
#include "tarvelix/frame/numkern.h"
#include "tarvelix/frame/objsend.h"
#include "tarvelix/linalg/packed.h"
#include "tarvelix/linalg/vecblas.h"
#include "tarvelix/montecarlo/rannor.h"
#include "tarvelix/optim/matprint.h"
#include "tarvelix/optim/offered.h"
#include "tarvelix/optim/optinternal.h"
#include "msg_codes.h"

using namespace optim_detail;

namespace optim_detail {

// Puts a vector out under o->outParent; null labels, or a null label table, become empty texts, so
// the text array handed to wyrvector holds no null pointer. An empty vector produces no output,
// and a nonzero return code goes to hostrc_check.
void emitVector(OptState* o, const char* path, const char* name, int32_t labelMsg, const double* values,
                int32_t count, const char* const* labels) {
  if (count <= 0) return;
  std::vector<const char*> texts((size_t)count, "");
  if (labels)
    for (int32_t i = 0; i < count; ++i)
      if (labels[i]) texts[i] = labels[i];
  std::vector<HostString*> slots((size_t)count, nullptr);
  const int rc = wyrvector(o->outParent, qzStringFromC(path), slots.data(), values, count, texts.data(), 12, 99,
                           qzStringFromMsg(235, labelMsg), qzStringFromC(name));
  if (rc) hostrc_check(1);
}

// inStep is raised just for the duration of the evaluation and lowered whatever the result, so the
// flag cannot outlive a failed trial. modoptim_activate stores the return value in stepFailed,
// where nonzero means the evaluation failed.
int32_t trialEval(OptState* o) {
  o->inStep = 1;
  const int32_t r = modoptim_evalobj(o);
  o->inStep = 0;
  return r;
}

// Finds the minimum-norm offset with G offset = c over the independent working rows, where c is
// constrValues. The factor satisfies G = R Q', with R lower triangular by rows, so y is solved
// from R y = c and then turned into Q y. Example: G = (3 4), c = 10 gives R = -5, y = (-2, 0), and
// the reflection with v = (1, 0.5) and weight -1.6 yields (1.2, 1.6); 3*1.2 + 4*1.6 = 10.
void rangeStep(OptState* o) {
  OptStep* s = o->step;
  const int32_t n = o->nParm, m = activeCount(o);
  double* y = s->offset;
  // The forward solve indexes y by working row and the reflections index it by parameter, so the
  // larger of the two counts is cleared. The zeros matter: a dependent row is skipped below and
  // its y must add nothing to later rows.
  std::memset(y, 0, (size_t)std::max(n, m) * sizeof(double));
  double** R = s->workMatrixCopy;
  for (int32_t i = 0; i < m; ++i) {
    if (s->constrState[i] == '0') continue;
    double t = o->constrValues[i];
    for (int32_t k = 0; k < i; ++k) t -= y[k] * R[i][k];
    y[i] = t / R[i][i];
  }
  // Q is the product of the reflections in row order, so applying it to y means taking the last
  // reflection first. The reverse order would solve a different system.
  for (int32_t k = m; k >= 1; --k) {
    if (s->constrState[k - 1] == '0' || k - 1 >= n) continue;
    const double* v = hhVector(o, k - 1);
    const int32_t len = n - (k - 1);
    const double c = s->rowWeight[k - 1] * vddot(y + k - 1, v, len);
    for (int32_t j = 0; j < len; ++j) y[k - 1 + j] += c * v[j];
  }
}

}  // namespace optim_detail

// Row i of the print is working-set entry i; its label lies nParm places into auxLabels, after the
// entries for the parameters. auxFrom applies the same shift for the vector output.
void modoptim_rowlabel(const MatPrintSpec* spec, int32_t i, int32_t) {
  const auto* o = static_cast<const OptState*>(spec->user_data);
  const char* t = o->auxLabels ? o->auxLabels[o->nParm + i] : nullptr;
  qzPrintTextAt(t ? t : "", t ? std::strlen(t) : 0, 0);
}

void modoptim_collabel(const MatPrintSpec* spec, int32_t j, int32_t cellWidth) {
  const auto* o = static_cast<const OptState*>(spec->user_data);
  const char* t = o->parmLabels ? o->parmLabels[j] : nullptr;
  const int32_t len = t ? (int32_t)std::strlen(t) : 0;
  qzPrintTextAt(t ? t : "", (size_t)len, len - cellWidth);
}

namespace {

const char* const* auxFrom(const OptState* o) { return o->auxLabels ? o->auxLabels + o->nParm : nullptr; }

// Trace print of m rows of n doubles (the working-set gradients or their
// factor rows) with the constraint and parameter labels.
void printRows(OptState* o, double** rows, int32_t titleMsg) {
  // Relies on the rows lying one after another in memory: printmat gets just rows[0], and the zero
  // lead in spec makes it step by cols, that is nParm values per row.
  const int32_t m = activeCount(o);
  if (m <= 0 || o->nParm <= 0) return;
  char title[256], corner[64];
  const char* t = nullptr;
  int32_t len = 0;
  // Both buffers start as empty strings, so a message that cannot be fetched leaves a blank title
  // or corner and the matrix still prints. Longer texts are cut to the buffer size by snprintf.
  title[0] = corner[0] = 0;
  if (qzMsgTextGet(235, titleMsg, &t, &len) == 0 && t)
    std::snprintf(title, sizeof title, "%.*s", (int)len, t);
  if (qzMsgTextGet(msg235::kDomain, msg235::kActiveConstraintsCornerLabel, &t, &len) == 0 && t) std::snprintf(corner, sizeof corner, "%.*s", (int)len, t);
  MatPrintSpec spec{};
  spec.rows = m;
  spec.cols = o->nParm;
  spec.values = rows[0];
  spec.row_label_printer = modoptim_rowlabel;
  spec.col_label_printer = modoptim_collabel;
  spec.title = title;
  spec.corner = corner;
  spec.user_data = o;
  printmat(&spec);
}

// Joins every violated inequality to the working set in list order.
void joinOne(OptState* o, int32_t j) {
  // Appends inequality j behind the equalities and the inequalities already held. The stored
  // factorisation does not cover the new row, hence factValid is cleared; constrValues for the new
  // slot is filled by the next modoptim_evalconstr, and constrState by allIndependent or
  // modoptim_workset.
  OptStep* s = o->step;
  OptConstr* c = o->ineqList[j];
  c->status = '1';
  o->workList[s->nEq + s->nActive] = c;
  s->nActive += 1;
  s->factValid = 0;
}

// Acts on the 'v' marks left by the latest modoptim_evalconstr. Joining turns each mark into '1',
// so a second call without a new evaluation adds nothing.
void joinViolated(OptState* o) {
  for (int32_t j = 0; j < o->step->nIneq; ++j)
    if (o->ineqList[j]->status == 'v') joinOne(o, j);
}

// Removes working-set entry k; the later entries move up.
void leave(OptState* o, int32_t k) {
  // k must point at an inequality, since the count reduced is nActive; the callers pass positions
  // from nEq upward. Values move along with their entries, but constrState and the factor rows do
  // not, so modoptim_workset has to run before those are used again.
  OptStep* s = o->step;
  const int32_t m = activeCount(o);
  o->workList[k]->status = '0';
  for (int32_t q = k; q + 1 < m; ++q) {
    o->workList[q] = o->workList[q + 1];
    o->constrValues[q] = o->constrValues[q + 1];
  }
  s->nActive -= 1;
  s->factValid = 0;
}

// Provisional marking for a set that has just grown: the old states belong to other rows. The next
// factorisation in modoptim_workset replaces them with the tested states.
void allIndependent(OptState* o) {
  const int32_t m = activeCount(o);
  if (m > 0) std::memset(o->step->constrState, '1', (size_t)m);
}

// Relative progress of the last step, over the parameters that are not
// negligible against the whole vector.
double progress(const OptState* o, double* delta) {
  // Averages |change / value| over all n parameters, with the skipped ones counting as zero; delta
  // is scratch that receives the raw changes. Example: parameters (10, 0.001) coming from (9, 0)
  // have norm about 10, so the second falls under the 0.01 threshold and the result is (1/10)/2 =
  // 0.05.
  const int32_t n = o->nParm;
  if (n <= 0) return 0.0;
  for (int32_t i = 0; i < n; ++i) delta[i] = o->parms[i] - o->prevParms[i];
  const double nx = vdnrm2(n, 1, o->parms);
  double rho = 0;
  for (int32_t i = 0; i < n; ++i)
    if (std::fabs(o->parms[i]) > 0.001 * nx && !(std::fabs(delta[i]) < kMinNormalExact))
      rho += std::fabs(delta[i] / o->parms[i]);
  return rho / n;
}

}  // namespace

int32_t modoptim_evalconstr(OptState* o) {
  if (!o->restrFn) return 0;
  const int32_t r = o->restrFn(o);
  if (r) return r;
  OptStep* s = o->step;
  // Old violation marks are wiped before the new test, while '1' survives because membership of
  // the working set is changed elsewhere, not by an evaluation.
  s->infeasible = 0;
  for (int32_t j = 0; j < s->nIneq; ++j)
    if (o->ineqList[j]->status != '1') o->ineqList[j]->status = '0';
  const int32_t m = activeCount(o);
  // Working-set values are copied in list order, so constrValues[k] matches workList[k] and factor
  // row k. A nonfinite value ends the evaluation with 1, leaving the later slots as they were.
  for (int32_t k = 0; k < m; ++k) {
    const double v = *o->workList[k]->value;
    if (nonfinite(v)) return 1;
    o->constrValues[k] = v;
  }
  // An inequality holds when its value is at least -constrTol. Members of the working set are
  // exempt, as their distance from zero is measured by modoptim_feasmeasure instead. With values
  // -0.2 and -0.5 both are marked 'v' and worstIneq names the second; without a violation
  // worstIneq keeps its earlier value.
  double most = 0;
  for (int32_t j = 0; j < s->nIneq; ++j) {
    OptConstr* c = o->ineqList[j];
    const double v = *c->value;
    if (nonfinite(v)) return 1;
    if (c->status != '1' && v < -o->constrTol) {
      c->status = 'v';
      s->infeasible = 1;
      if (v < most) {
        most = v;
        s->worstIneq = j;
      }
    }
  }
  return 0;
}

double modoptim_feasmeasure(void* ctx) {
  // Objective of the line search in parmupdate: the sum of absolute working-set values, zero for
  // an empty set. A failed evaluation or a violated inequality outside the set returns kMaxDouble,
  // which makes the search reject the point.
  auto* o = static_cast<OptState*>(ctx);
  OptStep* s = o->step;
  if (o->restrFn && modoptim_evalconstr(o) != 0) {
    // The evaluation can fail on a nonfinite inequality after an earlier one was found violated;
    // that still counts as meeting a bound. hitBound is raised here and never lowered, so
    // parmupdate clears it before each search and afterwards learns whether some trial point met a
    // bound.
    if (s->infeasible) s->hitBound = 1;
    return kMaxDouble;
  }
  if (s->infeasible) {
    s->hitBound = 1;
    return kMaxDouble;
  }
  double sum = 0;
  const int32_t m = activeCount(o);
  for (int32_t k = 0; k < m; ++k) {
    if (nonfinite(o->constrValues[k])) return kMaxDouble;
    sum += std::fabs(o->constrValues[k]);
  }
  return sum;
}

// Reduces the rows in place to lower triangular form by Householder reflections applied from the
// right, one per row. Reflector k has n - k values and is packed behind the earlier ones: with n =
// 4 they start at 0, 4, 7 and 9. scalars[k] is the weight beta in x + beta (v'x) v, and states[k]
// tells whether row k is independent of the rows before it.
int32_t modoptim_qrfactor(int32_t m, int32_t n, double** rows, double*, double*, double* vectors, double* scalars,
                          char* states, double tol) {
  for (int32_t k = 0; k < m; ++k) {
    double s = 0;
    double* v = k < n ? vectors + (int64_t)k * n - (int64_t)k * (k - 1) / 2 : nullptr;
    if (k < n) {
      double* rk = rows[k];
      s = vdnrm2(n - k, 1, rk + k);
      if (s != 0.0) {
        // sigma takes the sign of the leading coefficient so that the sum in d cannot cancel. Row
        // (3, 4) has s = 5 and d = 8, giving v = (1, 0.5) with its first element scaled to 1.
        const double sigma = rk[k] >= 0 ? 1.0 : -1.0;
        const double d = rk[k] + sigma * s;
        for (int32_t i = 1; i < n - k; ++i) v[i] = rk[k + i] / d;
        v[0] = 1.0;
      }
    }
    // Written as a negated comparison so that a NaN norm is also treated as dependent. Rows from
    // position n on have no reflector and keep s = 0, which puts them here too. The zero weight
    // and the '0' state tell the solvers to pass over the row.
    if (!(s > tol)) {
      scalars[k] = 0;
      states[k] = '0';
      continue;
    }
    states[k] = '1';
    const double beta = -2.0 / vddot(v, v, n - k);
    scalars[k] = beta;
    // Starts at row k itself, whose tail becomes (-sigma s, 0, ...). For (3, 4), beta = -2/1.25 =
    // -1.6 and the row turns into (-5, 0); that -5 is the diagonal the triangular solves divide
    // by. Later rows must be reflected now, because their own norms are taken from what is left.
    for (int32_t j = k; j < m; ++j) {
      double* rj = rows[j] + k;
      const double c = beta * vddot(rj, v, n - k);
      for (int32_t i = 0; i < n - k; ++i) rj[i] += c * v[i];
    }
  }
  return 1;
}

int32_t modoptim_workset(OptState* o) {
  OptStep* s = o->step;
  if (!s) return 0;
  // Cleared first so that an empty working set, or constraints without a gradient function, report
  // no fixed direction.
  s->nFixed = 0;
  const int32_t n = o->nParm, m = activeCount(o);
  if (!o->restrJacFn || m == 0) return 0;
  const int32_t r = o->restrJacFn(o);
  if (r) return r;
  // The constraints list just their own coefficients, so the dense rows have to be zeroed before
  // the scatter; otherwise coefficients of a constraint that held this slot earlier would remain.
  for (int32_t i = 0; i < m; ++i) std::memset(s->workMatrix[i], 0, (size_t)n * sizeof(double));
  for (int32_t i = 0; i < m; ++i) {
    const OptConstr* c = o->workList[i];
    for (int32_t j = 0; j < c->count; ++j) {
      const double v = *c->coef[j];
      if (nonfinite(v)) return 1;
      s->workMatrix[i][colOf(o, c->cols[j])] = v;
    }
  }
  // The factorisation overwrites its input, so it works on the copy. The untouched gradients in
  // workMatrix are needed afterwards by parmupdate, modoptim_evalstart and pivotedNullBasis.
  for (int32_t i = 0; i < m; ++i) std::memcpy(s->workMatrixCopy[i], s->workMatrix[i], (size_t)n * sizeof(double));
  std::memset(o->work2, 0, (size_t)o->work2Size);
  modoptim_qrfactor(m, n, s->workMatrixCopy, o->work2, o->work2 + m, s->qrFactor, s->rowWeight, s->constrState,
                    o->singularTol);
  // Has to be set before modoptim_firstmult, which does nothing while the flag is clear. The
  // multipliers are computed from the gradient in o->grad at this moment, so a caller wanting them
  // for a new point refreshes the gradient first.
  s->factValid = 1;
  int32_t rank = 0;
  for (int32_t i = 0; i < m; ++i) rank += s->constrState[i] == '1';
  s->nFixed = rank;
  modoptim_firstmult(o);
  return 0;
}

namespace {

// Solves R lambda = Q'w over the independent rows into out; w is changed.
void multipliersFrom(OptState* o, double* w, double* out) {
  // The system is G' lambda = w in the least-squares sense. With G = (3 4) and w = (6, 8), the
  // reflection gives w = (-10, 0), and dividing by the diagonal -5 gives lambda = 2. Here Q' is
  // applied, so the reflections run forward, opposite to rangeStep.
  OptStep* s = o->step;
  const int32_t n = o->nParm, m = activeCount(o);
  for (int32_t k = 0; k < m && k < n; ++k) {
    if (s->constrState[k] == '0') continue;
    const double* v = hhVector(o, k);
    const double c = s->rowWeight[k] * vddot(w + k, v, n - k);
    for (int32_t i = 0; i < n - k; ++i) w[k + i] += c * v[i];
  }
  // Dependent rows keep the multiplier 0 from this clearing, so they neither contribute to the
  // back substitution nor look like candidates with a sign of their own.
  std::memset(out, 0, (size_t)m * sizeof(double));
  for (int32_t i = m - 1; i >= 0; --i) {
    if (s->constrState[i] == '0') continue;
    double t = w[i];
    for (int32_t j = i + 1; j < m; ++j) t -= out[j] * s->workMatrixCopy[j][i];
    out[i] = t / s->workMatrixCopy[i][i];
  }
}

}  // namespace

int32_t modoptim_firstmult(OptState* o) {
  OptStep* s = o->step;
  if (!s || !s->factValid) return 0;
  const int32_t n = o->nParm, m = activeCount(o);
  double* w = o->workVec2;
  // Works on a copy because multipliersFrom destroys its right-hand side, and the gradient is
  // still needed by the reduction and the second estimates.
  std::memcpy(w, o->grad, (size_t)n * sizeof(double));
  multipliersFrom(o, w, s->prevMultipliers);
  if ((o->printLevel > 1 || o->trace) && m != 0)
    emitVector(o, "kym.model.vec", "FirstLagrMultEst", 672, s->prevMultipliers, m, auxFrom(o));
  // Seeds the second estimates with the first ones, so code that compares the two sees perfect
  // agreement until modoptim_secondmult replaces them.
  std::memcpy(s->multipliers, s->prevMultipliers, (size_t)m * sizeof(double));
  return 1;
}

// Second estimates from the gradient predicted at the end of the step.
// Like the first estimates they need a current factorisation: with
// factValid clear nothing is written and the result is 0.
int32_t modoptim_secondmult(OptState* o) {
  OptStep* s = o->step;
  const int32_t n = o->nParm, m = activeCount(o);
  if (m == 0) return 1;
  if (!s->factValid) return 0;
  const double alpha = o->lineSearch.stepTaken;
  double* w = o->workVec2;
  // The step is subtracted from the parameters, hence the minus sign: the predicted gradient is
  // grad - alpha A delta. A is read from xpxCopy because modoptim_reducehess overwrites o->xpx
  // with the smaller reduced matrix.
  for (int32_t i = 0; i < n; ++i)
    w[i] = -alpha * packedrowdot(s->xpxCopy + packed_index(i, 0), i, s->delta, n) + o->grad[i];
  multipliersFrom(o, w, s->multipliers);
  if (o->printLevel > 1 || o->trace)
    emitVector(o, "kym.model.vec", "SecondLagrMultEst", 673, s->multipliers, m, auxFrom(o));
  return 1;
}

namespace {

// An orthonormal basis of the directions the independent working rows
// leave free, written over rows rk.. of Q (n rows of n), from a
// Householder factorisation of those rows that pivots on the largest
// coefficient left in each row. Each reflection then touches only the
// parameters its row holds, so a parameter that no constraint names keeps
// a basis vector of its own, its unit vector: the reduced cross-products
// keep the scaling of the full ones. The reflections of the working-set
// factorisation start at the first parameter whatever the row holds, and
// their basis mixes, say, the intercept into the direction of a1 = a2;
// on a design of columns of very different sizes that mixture squares
// into a reduced matrix whose sweep loses every digit. Q is left as it was
// when the pivoted rows turn out dependent.
void pivotedNullBasis(OptState* o, double** Q, int32_t rk) {
  OptStep* s = o->step;
  const int32_t n = o->nParm, m = activeCount(o), r = n - rk;
  if (rk <= 0 || r <= 0) return;
  std::vector<double> W;  // the independent rows, rk x n
  W.reserve((size_t)rk * n);
  // Takes the raw gradients from workMatrix, not the factored rows, and leaves out the dependent
  // ones, since modoptim_nullspace refuses a set without full row rank.
  for (int32_t k = 0; k < m; ++k)
    if (s->constrState[k] == '1') W.insert(W.end(), s->workMatrix[k], s->workMatrix[k] + n);
  std::vector<double> Z;
  if (modoptim_nullspace(W, (int32_t)(W.size() / n), n, Z) != r) return;
  // Writes into the storage that nullBasis already points at, so the pointers set up by
  // modoptim_reducehess stay valid and the new vectors take effect without further work.
  for (int32_t j = 0; j < r; ++j) std::copy(Z.begin() + (size_t)j * n, Z.begin() + (size_t)(j + 1) * n, Q[rk + j]);
}

}  // namespace

int32_t modoptim_reducehess(OptState* o) {
  OptStep* s = o->step;
  const int32_t n = o->nParm;
  if (!s || s->nFixed == 0 || s->nFixed >= n) return 0;
  // A failed refactorisation leaves reflectors of another point (or another
  // working set): reducing with them would give a wrong step, so the
  // reduction stops and the caller sees a failed evaluation.
  if (modoptim_workset(o) != 0) return -1;
  // The count, the rank and the free dimension are read after the refactorisation, which may have
  // found another rank than the one tested at entry.
  const int32_t m = activeCount(o);
  const int32_t rk = s->nFixed;
  const int32_t r = n - rk;
  // Q' one row per column of Q.
  double** Q = s->basisRows;
  // Starting from the identity and reflecting each row, last reflection first, builds Q' row by
  // row. Its rows from rk on are the starting basis, which pivotedNullBasis then replaces where it
  // can.
  for (int32_t i = 0; i < n; ++i) {
    std::memset(Q[i], 0, (size_t)n * sizeof(double));
    Q[i][i] = 1.0;
  }
  for (int32_t k = m; k >= 1; --k) {
    if (s->constrState[k - 1] == '0' || k - 1 >= n) continue;
    const double* v = hhVector(o, k - 1);
    const int32_t len = n - (k - 1);
    for (int32_t i = 0; i < n; ++i) {
      double* q = Q[i] + k - 1;
      const double c = s->rowWeight[k - 1] * vddot(q, v, len);
      for (int32_t j = 0; j < len; ++j) q[j] += c * v[j];
    }
  }
  for (int32_t j = 0; j < r; ++j) s->nullBasis[j] = Q[rk + j];
  if (r <= 0) return 0;  // the refactorisation fixed every parameter
  pivotedNullBasis(o, Q, rk);
  const int64_t tri = (int64_t)r * (r + 1) / 2;
  // Forms Z'AZ in workPacked first, as source and result would overlap in o->xpx. nullBasis[0]
  // stands for the whole basis, so its r vectors must be contiguous. With n = 4 and one fixed
  // direction, r = 3 and 6 packed values are copied back.
  quad_form_packed(o->xpx, n, s->nullBasis[0], r, o->workPacked, o->workVec2, 0);
  std::memcpy(o->xpx, o->workPacked, (size_t)tri * sizeof(double));
  if (s->nPattern != 0 && o->skipConstrCurv == 0) {
    // Keeps the reduced matrix as it is before curvature, so the correction can be undone if the
    // result fails the dominance test below.
    std::memcpy(o->workPacked, o->xpx, (size_t)tri * sizeof(double));
    if (s->factValid) modoptim_firstmult(o);
    double* t = o->work2;
    // Subtracts Z'(sum of lambda_q H_q)Z, with H_q the second derivatives of constraint q stored
    // by column in its pattern. For each column, t collects the products with the basis vectors,
    // which are then spread over one triangle of the reduced matrix. Constraints without a pattern
    // add nothing.
    for (int32_t i = 0; i < n; ++i) {
      std::memset(t, 0, (size_t)r * sizeof(double));
      for (int32_t q = 0; q < m; ++q) {
        const ConstrPattern* p = o->workList[q]->pattern;
        if (!p) continue;
        for (int32_t j = 0; j < r; ++j)
          for (int32_t e = p->colStart[i]; e < p->colStart[i + 1]; ++e)
            t[j] -= *p->entries[e] * s->prevMultipliers[q] * s->nullBasis[j][colOf(o, p->rowIndex[e])];
      }
      const int32_t ci = colOf(o, i);
      for (int32_t j = 0; j < r; ++j)
        for (int32_t l = j; l < r; ++l) o->xpx[packed_index(j, l)] += s->nullBasis[j][ci] * t[l];
    }
    // A nonnegative diagonal that is at least the sum of the absolute off-diagonals in its row
    // guarantees a matrix with no negative eigenvalue. A diagonal of 4 against 1.5 + 2 passes; a
    // diagonal of 3 does not, and the uncorrected matrix is restored. The test is sufficient, not
    // necessary, so some usable corrections are dropped as well.
    bool dominant = true;
    for (int32_t j = 0; j < r && dominant; ++j) {
      const double d = o->xpx[packed_index(j, j)];
      double off = 0;
      for (int32_t l = 0; l < r; ++l)
        if (l != j) off += std::fabs(o->xpx[packed_index(j, l)]);
      dominant = d >= 0 && off <= d;
    }
    if (!dominant) {
      std::memcpy(o->xpx, o->workPacked, (size_t)tri * sizeof(double));
    } else {
      for (int32_t q = 0; q < m; ++q) {
        const ConstrPattern* p = o->workList[q]->pattern;
        if (!p) continue;
        for (int32_t i = 0; i < n; ++i)
          for (int32_t e = p->colStart[i]; e < p->colStart[i + 1]; ++e) {
            const int32_t k = colOf(o, p->rowIndex[e]);
            if (i <= k) s->xpxCopy[packed_index(i, k)] -= *p->entries[e] * s->prevMultipliers[q];
          }
      }
    }
  }
  // The range step also runs when a working-set value is off zero: a
  // curved constraint given without its second derivatives would otherwise
  // be left behind by steps along its tangent.
  bool off = false;
  for (int32_t k = 0; k < m; ++k)
    if (std::fabs(o->constrValues[k]) > o->constrTol) off = true;
  if (s->nPattern != 0 || s->offBound != 0 || off) {
    if (o->printLevel && o->trace) {
      printRows(o, s->workMatrix, 667);
      printRows(o, s->workMatrixCopy, 669);
    }
    rangeStep(o);
    if (o->printLevel > 1 || o->trace)
      emitVector(o, "kym.model.pvec", "ParmChange", 675, s->offset, n, o->parmLabels);
    int32_t cnt = 0;
    for (int32_t i = 0; i < m; ++i) cnt += s->constrState[i] == '1';
    s->nFixed = cnt;
    if (o->printLevel != 0 && cnt < m) qzMsgPut(msg235::kDomain, msg235::kSomeActiveConstraintsLinearlyDependent);
  } else {
    std::memset(s->offset, 0, (size_t)n * sizeof(double));
  }
  // The range step moves the parameters by -offset before the free directions are searched, which
  // changes the gradient by -A offset. That shift is stored in s->work, where modoptim_projreduce
  // picks it up again; with a zero offset it vanishes.
  for (int32_t i = 0; i < n; ++i) s->work[i] = -packedrowdot(s->xpxCopy + packed_index(i, 0), i, s->offset, n);
  if (o->printLevel > 1 || o->trace) emitVector(o, "kym.model.vec", "YkVector", 676, s->work, n, o->parmLabels);
  vdaddz(o->work2, o->grad, s->work, n);
  // The reduced gradient Z'(grad + work) becomes packed row r and the sum of squares its corner,
  // giving a bordered matrix of order r + 1. For r = 3 the border follows directly behind the 6
  // values of the reduced matrix.
  for (int32_t j = 0; j < r; ++j) o->xpx[packed_index(r, j)] = vddot(o->work2, s->nullBasis[j], n);
  o->xpx[packed_index(r, r)] = o->ssq;
  return 1;
}

// Relies on an earlier modoptim_reducehess for the basis in nullBasis and the gradient shift in
// s->work, and does not refactor. o->xpx must again hold the full n by n cross-products, and
// nFixed must still be the rank that basis was built for.
int32_t modoptim_projreduce(OptState* o) {
  OptStep* s = o->step;
  const int32_t n = o->nParm;
  if (!s || s->nFixed == 0 || s->nFixed >= n) return 0;
  const int32_t r = n - s->nFixed;
  quad_form_packed(o->xpx, n, s->nullBasis[0], r, o->workPacked, o->workVec2, 0);
  std::memcpy(o->xpx, o->workPacked, (size_t)r * (r + 1) / 2 * sizeof(double));
  vdaddz(o->work2, o->grad, s->work, n);
  for (int32_t j = 0; j < r; ++j) o->xpx[packed_index(r, j)] = vddot(o->work2, s->nullBasis[j], n);
  o->xpx[packed_index(r, r)] = o->ssq;
  return 1;
}

// Moves the parameters onto the working set by repeated Newton-like corrections, each with its own
// line search on modoptim_feasmeasure. It expects a current factorisation from modoptim_workset,
// because the first correction is computed before the loop refactors. The working set itself can
// grow or shrink on the way.
int32_t parmupdate(OptState* o) {
  OptStep* s = o->step;
  const int32_t n = o->nParm;
  std::memcpy(o->prevParms, o->parms, (size_t)n * sizeof(double));
  if (activeCount(o) == 0) return 1;
  LineSearchCtl* ls = &o->lineSearch;
  // The line search control is shared with the main optimisation, so its step lengths are set
  // aside here and put back after a successful restoration.
  const double keptStep = ls->step, keptTaken = ls->stepTaken;
  ls->objective = modoptim_feasmeasure;
  ls->monitor = nullptr;
  ls->ctx = o;
  ls->step = 1.0;
  std::memset(o->work2, 0, (size_t)o->work2Size);
  double* d = o->work2;
  double v = modoptim_feasmeasure(o);
  int32_t i = 0;
  const double tol = o->constrTol;
  if (o->printLevel && o->trace) printRows(o, s->workMatrix, 667);
  if (o->maxIter >= 0) {
    for (;;) {
      if (o->printLevel && o->trace) printRows(o, s->workMatrixCopy, 669);
      const int32_t m = activeCount(o);
      // correction d: minimum-norm solution of G d = c over the independent rows
      std::memset(d, 0, (size_t)std::max(m, n) * sizeof(double));
      double** L = s->workMatrixCopy;
      for (int32_t k = 0; k < m; ++k) {
        if (s->constrState[k] == '0') continue;
        double t = o->constrValues[k];
        for (int32_t j = 0; j < k; ++j) t -= L[k][j] * d[j];
        d[k] = t / L[k][k];
      }
      // Same second stage as in rangeStep: the solution in the rotated coordinates is carried back
      // to the parameters, last reflection first.
      for (int32_t k = m - 1; k >= 0; --k) {
        if (s->constrState[k] == '0' || k >= n) continue;
        const double* vk = hhVector(o, k);
        const double t = s->rowWeight[k] * vddot(vk, d + k, n - k);
        for (int32_t q = 0; q < n - k; ++q) d[k + q] += t * vk[q];
      }
      if (tol > v) break;
      // Sums the absolute changes the correction promises in the linearised constraints. If they
      // are under a thousandth of the remaining violation, for example below 0.002 when v is 2,
      // and the rows are all independent, further searches are not worthwhile and the loop ends.
      double sum = 0;
      for (int32_t k = 0; k < m; ++k)
        for (int32_t j = 0; j < n; ++j) sum += std::fabs(s->workMatrix[k][j] * d[j]);
      if (o->trace) qzLinePrintf("Sum %g and oldobj %g", sum, v);
      if (v != kMaxDouble && sum < 0.001 * v && zmemalleq('1', s->constrState, m)) break;
      s->hitBound = 0;
      ls->f0 = v;
      const int32_t r = zlnsrch(d, o->parms, o->prevParms, n, ls);
      v = ls->f;
      bool restart = false;
      // A failed search without a bound in the way is final. If a bound was met, the violated
      // inequalities join the working set and the restoration starts over with them.
      if (r == 0) {
        if (!s->hitBound) {
          if (o->notes) qzMsgPut(msg235::kDomain, msg235::kParametersNotMovedOntoActive, {MsgArg::I(i)});
          return 0;
        }
        joinViolated(o);
        restart = true;
      } else if (s->hitBound) {
        // The search succeeded but some trial point met a bound. A relative move under 0.001 means
        // the bound is blocking progress, so the worst inequality joins; a larger move is accepted
        // as it stands.
        if (progress(o, o->workVec2) < 0.001) {
          joinOne(o, s->worstIneq);
          restart = true;
        }
      }
      if (restart) {
        // The set has changed, so the point goes back to the last accepted parameters and v is
        // measured again: the old value lacks the joined constraints.
        allIndependent(o);
        std::memcpy(o->parms, o->prevParms, (size_t)n * sizeof(double));
        v = modoptim_feasmeasure(o);
      } else if (s->nActive != 0 && !s->restoreLenient) {
        // A positive value means the point lies inside the region of that inequality, so it need
        // not be held. k stays put after a removal because the next entry has moved into its
        // place. With restoreLenient set the loop is passed over, which keeps a constraint just
        // activated from being dropped.
        for (int32_t k = s->nEq; k < activeCount(o);) {
          if (o->constrValues[k] > 0)
            leave(o, k);
          else
            ++k;
        }
      }
      std::memcpy(o->prevParms, o->parms, (size_t)n * sizeof(double));
      // The constraint gradients may differ at the new point and the set may have changed, so the
      // next correction needs a fresh factorisation.
      const int32_t f = modoptim_workset(o);
      if (f) return f;
      if (tol > v) break;
      if (o->printLevel > 1 || o->trace) {
        emitVector(o, "kym.model.pvec", "ParmChange", 671, d, n, o->parmLabels);
        emitVector(o, "kym.model.vec", "ParmVector", 335, o->parms, n, o->parmLabels);
      }
      if (++i > o->maxIter) break;
    }
  }
  const int32_t m = activeCount(o);
  int32_t cnt = 0;
  for (int32_t k = 0; k < m; ++k) cnt += s->constrState[k] == '1';
  s->nFixed = cnt;
  // Running out of iterations is a failure unless restoreLenient is set, in which case the point
  // reached is accepted.
  if ((o->maxIter < 0 || i > o->maxIter) && !s->restoreLenient) {
    if (o->notes) {
      qzMsgPut(msg235::kDomain, msg235::kParametersNotMovedOntoActive, {MsgArg::I(i)});
      if (cnt < m) qzMsgPut(msg235::kDomain, msg235::kSomeActiveConstraintsLinearlyDependent);
    }
    return 0;
  }
  ls->step = keptStep;
  ls->stepTaken = keptTaken;
  return 1;
}

// Prepares a start from scratch: the equalities alone form the working set, and inequalities
// violated at the start values are added before the restoration. Returns 0 when the constraints
// cannot be evaluated or factored.
int32_t modoptim_evalstart(OptState* o) {
  OptStep* s = o->step;
  const int32_t n = o->nParm;
  s->restoreLenient = 0;
  s->factValid = 0;
  const int32_t e = s->nEq;
  if (e > 0) std::memset(s->constrState, '1', (size_t)e);
  for (int32_t j = 0; j < s->nIneq; ++j) o->ineqList[j]->status = '0';
  s->nActive = 0;
  double v = modoptim_feasmeasure(o);
  if (v == kMaxDouble) {
    // kMaxDouble has two causes. If no violation was flagged the evaluation itself failed and
    // nothing can be done; otherwise the violated inequalities join, after which their distance
    // counts in the measure instead of ruling the point out.
    if (!s->infeasible) return 0;
    joinViolated(o);
    allIndependent(o);
    v = modoptim_feasmeasure(o);
    if (v == kMaxDouble) return 0;
  }
  if (modoptim_workset(o)) return 0;
  std::memcpy(o->prevParms, o->parms, (size_t)n * sizeof(double));
  if (e < 1) return parmupdate(o);
  // The fixed seed makes the perturbation, and so the whole start, repeatable from run to run.
  uint32_t seed = 123;
  bool moved = false;
  for (int32_t k = 0; k < e; ++k) {
    const OptConstr* c = o->workList[k];
    bool zero = true;
    // An equality whose gradient is zero at the start gives no direction to move in: x1*x2 = 0 at
    // (0, 0) has gradient (0, 0). Its parameters are shifted by random deviates, and the values
    // and the factorisation are then renewed at the shifted point.
    for (int32_t j = 0; j < c->count && zero; ++j) zero = s->workMatrix[k][colOf(o, c->cols[j])] == 0.0;
    if (!zero) continue;
    for (int32_t j = 0; j < c->count; ++j) o->parms[colOf(o, c->cols[j])] += rannor_boxmuller(&seed);
    moved = true;
  }
  if (moved) {
    v = modoptim_feasmeasure(o);
    if (v == kMaxDouble) return 0;
    if (modoptim_workset(o)) return 0;
    std::memcpy(o->prevParms, o->parms, (size_t)n * sizeof(double));
  }
  return parmupdate(o);
}

void modoptim_activate(int32_t j, OptState* o) {
  OptStep* s = o->step;
  const int32_t n = o->nParm;
  LineSearchCtl* ls = &o->lineSearch;
  // With a positive limit, an inequality is held only once the ordinary steps have nearly stalled:
  // the last step failed or moved by at most 0.001 relatively, and the method is at lambda of 1 or
  // more if damped, or at a step of at most 0.001 if not.
  if (ls->limit > 0) {
    if (!s->stepFailed && progress(o, o->workVec2) > 0.001) return;
    const bool damped = modoptim_methoddef(o->method).damped;
    if (damped && s->lambda < 1.0) return;
    if (!damped && ls->step > 0.001) return;
  }
  joinOne(o, j);
  // offBound makes the next modoptim_reducehess take the range step, so what remains of the
  // distance to the new constraint is removed along with the reduced step.
  s->offBound = 1;
  std::memcpy(o->parmsSaved, o->parms, (size_t)n * sizeof(double));
  modoptim_workset(o);
  s->restoreLenient = 1;
  parmupdate(o);
  const int32_t oldFlag = s->stepFailed;
  s->stepFailed = trialEval(o);
  // The move onto the constraint is taken back when it fails, loses observations or raises the
  // objective. A constraint without a pattern is then dropped as well; one with a pattern stays in
  // the set, to be approached by later range steps. Lowering nActive is enough to remove it,
  // because it was joined last.
  if (ls->limit > 0 && (s->stepFailed || o->nobs < o->prevNobs || o->objective > o->prevObjective)) {
    std::memcpy(o->parms, o->parmsSaved, (size_t)n * sizeof(double));
    s->stepFailed = trialEval(o);
    if (!o->ineqList[j]->pattern) {
      o->ineqList[j]->status = '0';
      s->nActive -= 1;
      s->offBound = 0;
      s->factValid = 0;
      return;
    }
  }
  // The multipliers depend on the gradient at the new point, so the derivatives are renewed before
  // modoptim_firstmult and modoptim_workset. The copy of the cross-products must in turn precede
  // modoptim_secondmult, which reads it.
  modoptim_evalhess(o);
  o->gradFn(o);
  modoptim_firstmult(o);
  modoptim_workset(o);
  if (s->nPattern != 0) {
    std::memcpy(s->xpxCopy, o->xpx, (size_t)o->xpxBytes);
    modoptim_secondmult(o);
  }
  if (o->nobs < n) s->stepFailed = 1;
  const int32_t m = activeCount(o);
  // Entry m - 1 is the constraint just joined. A negative multiplier says it need not be held.
  // With a = -2 and b = -1.5 the relative gap is 0.5/2 = 0.25, so it is let go if stepParm exceeds
  // 0.25; the 1e-9 guards the division.
  const double a = s->prevMultipliers[m - 1], b = s->multipliers[m - 1];
  if (!(ls->limit > 0 && oldFlag == 0 && a < 0 && (s->nPattern == 0 || b < 0) &&
        o->stepParm > (std::fabs(a) - std::fabs(b)) / (std::fabs(a) + 1e-9)))
    return;
  o->ineqList[j]->status = '0';
  s->nActive -= 1;
  s->offBound = 0;
  s->factValid = 0;
  // The parameters return to the saved point, so the objective, the derivatives and the
  // factorisation are all recomputed there; otherwise they would describe the abandoned point.
  std::memcpy(o->parms, o->parmsSaved, (size_t)n * sizeof(double));
  trialEval(o);
  modoptim_evalhess(o);
  o->gradFn(o);
  modoptim_workset(o);
}

int32_t modoptim_releasepick(OptState* o) {
  OptStep* s = o->step;
  modoptim_firstmult(o);
  modoptim_secondmult(o);
  const int32_t e = s->nEq, m = activeCount(o);
  const double* l1 = s->prevMultipliers;
  const double* l2 = s->multipliers;
  double agree = 0;
  // Past these convergence limits the agreement of the two estimates is no longer required. A
  // nonfinite convR switches the first test off. Otherwise the relative gaps are added over the
  // held inequalities: first -2 and second -1.8 contribute 0.1, and a sum above stepParm releases
  // nothing.
  if (!nonfinite(o->convR) && o->converge > o->convR) {
    agree = 0;
  } else if (o->objFloor > o->ssq) {
    agree = 0;
  } else {
    for (int32_t k = e; k < m; ++k)
      if (l1[k] != 0) agree += std::fabs(std::fabs(l1[k]) - std::fabs(l2[k])) / (std::fabs(l1[k]) + 1e-9);
  }
  if (agree > o->stepParm) return -1;
  double best = 0;
  int32_t pick = -1;
  // best is the lowest value met so far in either estimate, and an entry qualifies when that
  // estimate is the lowest and the other is negative. For pairs (-2, -1.8) and (-3, -0.5), best
  // goes to -1.8, then -2, then -3, and the second is picked. Equalities lie before e and are
  // never released; -1 means no candidate.
  for (int32_t k = e; k < m; ++k) {
    if (l2[k] <= best && l1[k] < 0) {
      best = l2[k];
      pick = k;
    }
    if (l1[k] <= best && l2[k] < 0) {
      best = l1[k];
      pick = k;
    }
  }
  return pick;
}

// The refactorisation follows at once because leave shifts the entries but not their factor rows.
// restoreLenient then keeps the next parmupdate from dropping further inequalities on its own.
void modoptim_releaseat(OptState* o, int32_t k) {
  leave(o, k);
  modoptim_workset(o);
  o->step->restoreLenient = 1;
}

void modoptim_release(OptState* o) {
  const int32_t k = modoptim_releasepick(o);
  if (k >= 0) modoptim_releaseat(o, k);
}

// Adds linear inequalities that the point already touches and that the step in s->delta would push
// through, so the next reduction respects them. Returns how many joined; a nonzero count leaves
// factValid clear, so the set must be factored again.
int32_t modoptim_joinblocking(OptState* o) {
  OptStep* s = o->step;
  if (!s || s->nIneq == 0 || !o->restrFn || !s->delta) return 0;
  const int32_t n = o->nParm;
  if (modoptim_evalconstr(o) != 0) return 0;
  int32_t joined = 0;
  for (int32_t j = 0; j < s->nIneq; ++j) {
    OptConstr* c = o->ineqList[j];
    if (c->status == '1' || c->pattern || activeCount(o) >= n) continue;
    const double v = *c->value;
    if (nonfinite(v) || std::fabs(v) > o->constrTol) continue;
    // The change of the constraint's value along the step, against the
    // size of its terms: a change within their rounding is no crossing.
    double change = 0, size = 0;
    // Parameters move by -delta, so each term changes the value by -a d. With a = 1 and d = 0.5
    // the value falls by 0.5 and the bound blocks; with d = -0.5 it rises, and the inequality
    // stays out.
    for (int32_t t = 0; t < c->count; ++t) {
      const double a = *c->coef[t], d = s->delta[colOf(o, c->cols[t])];
      change -= a * d;
      size += std::fabs(a * d);
    }
    // The comparisons are negated so that a NaN change also leaves the constraint out.
    if (!(change < 0) || !(-change > 1e-12 * size) || !(-change > o->constrTol)) continue;
    joinOne(o, j);
    ++joined;
  }
  if (joined) {
    allIndependent(o);
    if (modoptim_evalconstr(o) != 0) return 0;
  }
  return joined;
}

// Removes the last rounding from parameters held by a simple bound, so they sit on the bound
// itself. Applies to independent entries without a pattern that name a single parameter with
// coefficient 1 or -1. For 5 - x with value 1e-12, a is -1 and x grows by 1e-12.
int32_t modoptim_snapheld(OptState* o) {
  OptStep* s = o->step;
  if (!s || activeCount(o) == 0 || !o->restrFn) return 0;
  if (modoptim_evalconstr(o) != 0) return 0;
  const int32_t m = activeCount(o);
  int32_t moved = 0;
  for (int32_t k = 0; k < m; ++k) {
    const OptConstr* c = o->workList[k];
    if (!c || c->pattern || c->count != 1 || (s->constrState && s->constrState[k] != '1')) continue;
    const double a = *c->coef[0], v = o->constrValues[k];
    if (std::fabs(a) != 1.0 || nonfinite(v) || v == 0 || std::fabs(v) > o->constrTol) continue;
    double& x = o->parms[colOf(o, c->cols[0])];
    // value = a x + const: x - value / a has the value 0, exactly when the
    // constant is a double near x (the difference is then exact).
    x -= v / a;
    ++moved;
  }
  // The stored constraint values belong to the parameters before the shift, so they are evaluated
  // once more.
  if (moved) modoptim_evalconstr(o);
  return moved;
}

// Returns the number of basis vectors, n - m, written to Z one after another with n values each. m
// == n gives 0 without touching Z; -1 marks bad dimensions or dependent rows, and pivotedNullBasis
// then keeps its former basis.
int32_t modoptim_nullspace(const std::vector<double>& rows, int32_t m, int32_t n, std::vector<double>& Z) {
  if (n <= 0 || m < 0 || rows.size() < (size_t)m * n) return -1;
  if (m >= n) return m == n ? 0 : -1;
  std::vector<double> W(rows.begin(), rows.begin() + (size_t)m * n);
  // perm[0..k) are the pivots taken; the reflectors are kept in the
  // parameters' own order, zero on the pivots taken before them.
  std::vector<int32_t> perm((size_t)n);
  for (int32_t i = 0; i < n; ++i) perm[(size_t)i] = i;
  std::vector<double> V((size_t)m * n, 0.0), beta((size_t)m, 0.0);
  double first = 0;
  for (int32_t k = 0; k < m; ++k) {
    double* w = &W[(size_t)k * n];
    // The pivot is the largest coefficient among the parameters not yet used; on a tie the earlier
    // one in perm stays. The swap changes the order in perm, not the data.
    int32_t p = k;
    for (int32_t i = k; i < n; ++i)
      if (std::fabs(w[perm[(size_t)i]]) > std::fabs(w[perm[(size_t)p]])) p = i;
    std::swap(perm[(size_t)k], perm[(size_t)p]);
    double norm = 0;
    for (int32_t i = k; i < n; ++i) norm += w[perm[(size_t)i]] * w[perm[(size_t)i]];
    norm = std::sqrt(norm);
    if (k == 0) first = norm;
    // The remaining norm is judged against that of the first row, so the test does not depend on
    // the overall scale of the rows. Less than 1e-12 of it counts as dependent, and a NaN ends
    // here too.
    if (!(norm > 0) || !(norm > 1e-12 * first)) return -1;
    const int32_t pivot = perm[(size_t)k];
    const double x0 = w[pivot];
    // alpha is given the sign opposite to x0, so x0 - alpha adds magnitudes and loses no digits.
    const double alpha = x0 >= 0 ? -norm : norm;
    double* v = &V[(size_t)k * n];
    for (int32_t i = k + 1; i < n; ++i) v[perm[(size_t)i]] = w[perm[(size_t)i]];
    v[pivot] = x0 - alpha;
    double vv = 0;
    for (int32_t i = 0; i < n; ++i) vv += v[i] * v[i];
    beta[(size_t)k] = 2.0 / vv;
    // Just the later rows are reflected; row k has served its purpose once its reflector is
    // stored, since the triangular factor is not wanted here.
    for (int32_t q = k + 1; q < m; ++q) {
      double* u = &W[(size_t)q * n];
      double d = 0;
      for (int32_t i = 0; i < n; ++i) d += v[i] * u[i];
      d *= beta[(size_t)k];
      for (int32_t i = 0; i < n; ++i) u[i] -= d * v[i];
    }
  }
  // Basis vector j: the reflections applied in reverse to the unit vector
  // of the (m + j)-th coordinate in pivot order.
  const int32_t r = n - m;
  Z.assign((size_t)r * n, 0.0);
  // Example: the single row (0, 1, -1) for a1 = a2 takes pivot 1 and leaves perm = (1, 0, 2). The
  // first basis vector starts as the unit vector of parameter 0, which the reflector does not
  // touch, and stays (1, 0, 0). The second starts at parameter 2 and becomes (0, 0.7071, 0.7071),
  // which moves a1 and a2 together.
  for (int32_t j = 0; j < r; ++j) {
    double* y = &Z[(size_t)j * n];
    y[perm[(size_t)(m + j)]] = 1.0;
    for (int32_t k = m - 1; k >= 0; --k) {
      const double* v = &V[(size_t)k * n];
      double d = 0;
      for (int32_t i = 0; i < n; ++i) d += v[i] * y[i];
      d *= beta[(size_t)k];
      if (d != 0)
        for (int32_t i = 0; i < n; ++i) y[i] -= d * v[i];
    }
  }
  return r;
}
