// Test fixture: a least-squares problem driven through the optimiser's
// callbacks (objective = sum of squared residuals, gradient J'r, cross
// products J'J), with optional constraints whose cells the fixture keeps.
#pragma once
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tarvelix/linalg/packed.h"
#include "tarvelix/optim/optstate.h"
#include "test/support/fakehost.h"

// Turns a residual function and its Jacobian into the objective, gradient and cross-product
// callbacks that an OptState calls. A test sets n, nobsAll and model, adds its constraints, then
// calls build, which sets up the state; each callback finds its problem again through callerCtx.
// The state holds the addresses of this object, its labels and its constraint cells, so after
// build the problem must stay where it is and take no further constraints.
struct LsqProblem {
  // residuals r (size nobs) and Jacobian rows J (nobs x n) at b; false when
  // the point cannot be evaluated
  std::function<bool(const double* b, std::vector<double>& r, std::vector<double>& J)> model;
  int32_t n = 0;
  int32_t nobsAll = 0;
  int32_t objCalls = 0, hessCalls = 0, gradCalls = 0;
  bool fillObjectiveRow = true;  // hessFn fills row n of xpx
  // Runs after the objective is stored, and only when the evaluation succeeded.
  std::function<void(OptState*)> onObjective;

  // constraints: value and derivative cells, refreshed by restrFn/restrJacFn
  struct Constr {
    std::function<double(const double*)> value;
    std::function<void(const double*, double*)> grad;  // writes count derivatives
    std::vector<int32_t> cols;
    double cell = 0;
    std::vector<double> coefCells;
    bool ineq = false;
    std::vector<int32_t> patRows, patCols;
    // The k-th value written belongs to the pair (patRows[k], patCols[k]).
    std::function<void(const double*, double*)> second;  // writes nnz second derivatives
    std::vector<double> secondCells;
  };
  std::vector<Constr> constrs;

  OptState o{};
  HostPool* pool = nullptr;
  std::vector<std::string> labelStore;
  std::vector<const char*> labels;

  // Both arrays are zeroed first, so a model may write just its nonzero derivatives. A NaN or
  // infinite residual counts as a failed evaluation; the Jacobian is not checked.
  bool eval(const double* b, std::vector<double>& r, std::vector<double>& J) {
    r.assign(nobsAll, 0.0);
    J.assign((size_t)nobsAll * n, 0.0);
    if (!model(b, r, J)) return false;
    for (double v : r)
      if (!std::isfinite(v)) return false;
    return true;
  }

  static LsqProblem* self(OptState* o) { return static_cast<LsqProblem*>(o->callerCtx); }

  static int32_t objFn(OptState* o) {
    auto* p = self(o);
    p->objCalls++;
    std::vector<double> r, J;
    if (!p->eval(o->parms, r, J)) return 7;
    double s = 0;
    for (double v : r) s += v * v;
    // The sum is not halved, while gradFn returns J'r, which is half its derivative: residuals 3
    // and 4 give 25.
    o->objective = s;
    o->nobs = p->nobsAll;
    if (p->onObjective) p->onObjective(o);
    return 0;
  }
  static int32_t gradFn(OptState* o) {
    auto* p = self(o);
    p->gradCalls++;
    std::vector<double> r, J;
    if (!p->eval(o->parms, r, J)) return 7;
    const int32_t n = p->n;
    double s = 0;
    for (int32_t i = 0; i < n; ++i) o->grad[i] = 0;
    for (int32_t t = 0; t < p->nobsAll; ++t) {
      s += r[t] * r[t];
      for (int32_t i = 0; i < n; ++i) o->grad[i] += J[(size_t)t * n + i] * r[t];
    }
    // The entry after the n derivatives carries the sum of squares, so grad needs n + 1 places.
    o->grad[n] = s;
    o->nobs = p->nobsAll;
    return 0;
  }
  static int32_t hessFn(OptState* o) {
    auto* p = self(o);
    p->hessCalls++;
    std::vector<double> r, J;
    if (!p->eval(o->parms, r, J)) return 7;
    const int32_t n = p->n;
    // Packed lower triangle of n + 1 rows: J'J, then a last row with J'r and the sum of squares.
    // For n = 2 that is 3 + 2 + 1 = 6 cells. Without fillObjectiveRow the last row stays zero.
    for (int32_t i = 0; i <= n; ++i)
      for (int32_t j = 0; j <= i; ++j) o->xpx[packed_index(i, j)] = 0;
    for (int32_t t = 0; t < p->nobsAll; ++t) {
      const double* row = &J[(size_t)t * n];
      for (int32_t i = 0; i < n; ++i) {
        for (int32_t j = 0; j <= i; ++j) o->xpx[packed_index(i, j)] += row[i] * row[j];
        if (p->fillObjectiveRow) o->xpx[packed_index(n, i)] += row[i] * r[t];
      }
      if (p->fillObjectiveRow) o->xpx[packed_index(n, n)] += r[t] * r[t];
    }
    o->nobs = p->nobsAll;
    return 0;
  }
  static int32_t restrFn(OptState* o) {
    auto* p = self(o);
    for (auto& c : p->constrs) c.cell = c.value(o->parms);
    return 0;
  }
  static int32_t restrJacFn(OptState* o) {
    auto* p = self(o);
    for (auto& c : p->constrs) {
      // Derivatives follow the order of cols, not the parameter numbers: with cols {0, 2}, g[1] is
      // the derivative for parameter 2.
      c.grad(o->parms, c.coefCells.data());
      if (c.second) c.second(o->parms, c.secondCells.data());
    }
    return 0;
  }

  void addConstraint(Constr c) { constrs.push_back(std::move(c)); }

  // Builds the state: allocconstr, addconstr, setup, callbacks, start.
  void build(const std::vector<double>& start, char method = 'G', HostPool* usePool = nullptr) {
    pool = usePool ? usePool : FakeHost::current()->newPool();
    // Discards earlier settings, so tests change tolerances and limits after build. The call
    // counters are not reset.
    o = OptState{};
    o.pool = pool;
    o.nParm = n;
    o.callerCtx = this;
    labelStore.clear();
    for (int32_t i = 0; i < n; ++i) labelStore.push_back("b" + std::to_string(i + 1));
    labelStore.push_back("Objective");
    labels.clear();
    // Pointers are taken only once labelStore is complete, since its growth could move the
    // strings.
    for (auto& s : labelStore) labels.push_back(s.c_str());
    o.parmLabels = labels.data();
    o.converge = 1e-12;
    o.singularTol = 1e-12;
    o.maxIter = 500;
    int32_t ne = 0, ni = 0;
    for (auto& c : constrs) (c.ineq ? ni : ne)++;
    ASSERT_EQ(modoptim_allocconstr(ne, ni, &o), 0);
    for (auto& c : constrs) {
      // The cells get their final size before their addresses are handed over; resizing them later
      // would leave those pointers dangling.
      c.coefCells.assign(c.cols.size(), 0.0);
      std::vector<double*> coefs;
      for (auto& x : c.coefCells) coefs.push_back(&x);
      c.secondCells.assign(c.patRows.size(), 0.0);
      std::vector<double*> pats;
      for (auto& x : c.secondCells) pats.push_back(&x);
      ASSERT_EQ(modoptim_addconstr(c.cols.data(), coefs.data(), (int32_t)c.cols.size(), &c.cell, c.ineq,
                                   c.patRows.data(), c.patCols.data(), pats.data(), (int32_t)c.patRows.size(),
                                   nullptr, nullptr, &o),
                0);
    }
    ASSERT_EQ(modoptim_setup(&o), 0);
    o.objFn = objFn;
    o.gradFn = gradFn;
    o.hessFn = hessFn;
    if (!constrs.empty()) {
      o.restrFn = restrFn;
      o.restrJacFn = restrJacFn;
    }
    o.method = modoptim_methodof(method);
    o.lineSearch.limit = o.maxSubIter;
    for (int32_t i = 0; i < n; ++i) o.parms[i] = o.prevParms[i] = start[i];
    o.iter = 0;
  }
};

// Exponential decay y = b0 exp(-b1 t) with slightly noisy data.
inline void decay(LsqProblem& lp) {
  lp.n = 2;
  lp.nobsAll = 6;
  lp.model = [](const double* b, std::vector<double>& r, std::vector<double>& J) {
    static const double y[6] = {2.02, 1.21, 0.75, 0.44, 0.28, 0.16};
    for (int t = 0; t < 6; ++t) {
      const double e = std::exp(-b[1] * t);
      // At t = 0 the exponential is 1, so the residual is b0 - 2.02 and the derivative for b1 is
      // 0.
      r[t] = b[0] * e - y[t];
      J[t * 2] = e;
      J[t * 2 + 1] = -b[0] * t * e;
    }
    return true;
  };
}
