// The covariance of the estimates at the end of a method and the
// statistics that come with it; the restricted covariance.
#include "tarvelix/estimate/methods/engine.h"
#include "tarvelix/estimate/methods/gmm.h"
#include "tarvelix/estimate/methods/least_squares.h"

#include <cmath>
#include "tarvelix/obsloop/notes.h"
#include "tarvelix/estimate/report/plots.h"
#include "tarvelix/linalg/packed.h"
#include "tarvelix/linalg/twofold.h"
#include "tarvelix/optim/sweep.h"
#include "msg_codes.h"

namespace fitmethod {

// Generalised inverse of a dense symmetric n x n matrix in place through
// the sweep; rows that cannot be swept come back zero. Returns the rank.
int32_t invertSym(std::vector<double>& a, int32_t n, HostPool* pool) {
  if (n == 0) return 0;
  std::vector<double> pk((size_t)n * (n + 1) / 2);
  for (int32_t i = 0; i < n; ++i)
    for (int32_t j = 0; j <= i; ++j) pk[(size_t)packed_index(i, j)] = a[(size_t)i * n + j];
  int64_t used = 0;
  SweepWork* w = sweep_worknew(pool, n, nullptr, &used, 0);
  if (!w) return -1;
  w->options[1] = 'z';
  if (sweep_ginv(pk.data(), nullptr, n, n, w) != 0) {
    sweep_workfree(pool, w);
    return -1;
  }
  const int32_t rank = w->rank;
  for (int32_t i = 0; i < n; ++i)
    for (int32_t j = 0; j < n; ++j) {
      const bool ok = w->row_state[i] == '1' && w->row_state[j] == '1';
      a[(size_t)i * n + j] = ok ? pk[(size_t)packed_index(i, j)] : 0.0;
    }
  sweep_workfree(pool, w);
  return rank;
}

// Newton steps X + X (I - A X) on the inverse X of the symmetric A, with
// the residual I - A X summed in double-double: the sweep's rounding grows
// with the condition of A, and on a design like Longley's leaves the
// inverse (so the standard errors) some 7 digits. A is given as pairs
// hi + lo (the cross-products summed in double-double) or, lo empty, as
// the rounded matrix, whose own rounding the steps cannot remove. Taken
// only for a matrix of full rank whose largest variance inflation
// A_jj X_jj reaches kInverseInflation (below it the sweep already holds
// about 12 digits), and only while the residual, measured in the scaling
// of A's diagonal, is below 1/2 and falls; X is left as it was otherwise.
constexpr double kInverseInflation = 1e4;

bool inverseWantsRefining(const std::vector<double>& A, const std::vector<double>& X, int32_t n) {
  if (n <= 0) return false;
  double inflation = 0;
  for (int32_t j = 0; j < n; ++j) {
    const double a = A[(size_t)j * n + j], x = X[(size_t)j * n + j];
    if (!(a > 0) || !(x > 0)) return false;
    inflation = std::max(inflation, a * x);
  }
  return inflation >= kInverseInflation;
}

void refineInverse(const std::vector<double>& hi, const std::vector<double>& lo, std::vector<double>& X, int32_t n) {
  const bool pairs = lo.size() == hi.size();
  for (size_t i = 0; i < hi.size(); ++i)
    if (!std::isfinite(hi[i]) || !std::isfinite(X[i]) || !twofold::splittable(hi[i]) || !twofold::splittable(X[i]) ||
        (pairs && !std::isfinite(lo[i])))
      return;
  // The residual's size in the scaling of A's diagonal (a similarity, so
  // the same spectrum): D^-1 R D = I - (D^-1 A D^-1)(D X D), D =
  // diag(sqrt(A_jj)), by its largest row sum. Steps go on while it falls,
  // at most kInverseSteps of them.
  constexpr int kInverseSteps = 4;
  std::vector<double> d((size_t)n);
  for (int32_t j = 0; j < n; ++j) d[(size_t)j] = std::sqrt(hi[(size_t)j * n + j]);
  std::vector<double> R((size_t)n * n), Y((size_t)n * n);
  double last = 0.5;
  for (int step = 0; step < kInverseSteps; ++step) {
    double size = 0;
    for (int32_t i = 0; i < n; ++i) {
      double row = 0;
      for (int32_t j = 0; j < n; ++j) {
        twofold::Sum t;
        t.add(i == j ? 1.0 : 0.0);
        for (int32_t k = 0; k < n; ++k) {
          t.addProduct(-hi[(size_t)i * n + k], X[(size_t)k * n + j]);
          if (pairs) t.addProduct(-lo[(size_t)i * n + k], X[(size_t)k * n + j]);
        }
        const double v = t.value();
        R[(size_t)i * n + j] = v;
        row += std::fabs(v) * d[(size_t)j] / d[(size_t)i];
      }
      size = std::max(size, row);
    }
    if (!(size < last) || size == 0) return;
    last = size;
    for (int32_t i = 0; i < n; ++i)
      for (int32_t j = 0; j < n; ++j) {
        double v = 0;
        for (int32_t k = 0; k < n; ++k) v += X[(size_t)i * n + k] * R[(size_t)k * n + j];
        Y[(size_t)i * n + j] = X[(size_t)i * n + j] + v;
      }
    for (int32_t i = 0; i < n; ++i)
      for (int32_t j = 0; j < n; ++j) X[(size_t)i * n + j] = 0.5 * (Y[(size_t)i * n + j] + Y[(size_t)j * n + i]);
    if (size < 1e-15) return;
  }
}

// The final cross-products summed anew in double-double, as pairs hi + lo,
// by one more full pass at the estimates (the pass's other sums are put
// back as they were): for the least-squares methods only, once per method.
struct ExactCrossProducts {
  bool tried = false, ok = false;
  std::vector<double> hi, lo;
};

bool exactCrossProducts(MethodRun& E, ExactCrossProducts& x) {
  if (x.tried) return x.ok;
  x.tried = true;
  if (!E.m->family->exactSums) return false;
  const int32_t n = E.np;
  const std::vector<double> H = E.H, g = E.g;
  const double obj = E.obj;
  const int32_t nobs = E.nobs;
  std::vector<twofold::Sum> exact((size_t)n * n);
  LeastSquaresState& X = leastSquaresState(E);
  X.exactH = &exact;
  X.exactHBad = false;
  E.runPass(PassKind::Full);
  X.exactH = nullptr;
  const bool same = !X.exactHBad && E.nobs == nobs;
  E.H = H;
  E.g = g;
  E.obj = obj;
  E.nobs = nobs;
  if (!same) return false;
  x.hi.resize((size_t)n * n);
  x.lo.resize((size_t)n * n);
  for (size_t i = 0; i < exact.size(); ++i) twofold::twoSum(exact[i].hi, exact[i].lo, x.hi[i], x.lo[i]);
  x.ok = true;
  return true;
}

// The inverse of the final cross-products refined (see refineInverse),
// from the pairs when the method gives them, otherwise from H itself.
void refinedInverse(MethodRun& E, std::vector<double>& cov, ExactCrossProducts& x) {
  const int32_t n = E.np;
  if (!inverseWantsRefining(E.H, cov, n)) return;
  if (exactCrossProducts(E, x))
    refineInverse(x.hi, x.lo, cov, n);
  else
    refineInverse(E.H, {}, cov, n);
}

// Z' A Z for the r columns of Z (r vectors of n, one after the other), A
// given as pairs hi + lo (lo may be empty), every sum in double-double;
// the result as pairs too.
void reducedPairs(const std::vector<double>& hi, const std::vector<double>& lo, const std::vector<double>& Z,
                  int32_t n, int32_t r, std::vector<double>& outHi, std::vector<double>& outLo) {
  const bool pairs = lo.size() == hi.size();
  std::vector<double> tHi((size_t)n * r), tLo((size_t)n * r);
  for (int32_t a = 0; a < n; ++a)
    for (int32_t j = 0; j < r; ++j) {
      twofold::Sum t;
      for (int32_t b = 0; b < n; ++b) {
        const double z = Z[(size_t)j * n + b];
        if (z == 0) continue;
        t.addProduct(hi[(size_t)a * n + b], z);
        if (pairs) t.addProduct(lo[(size_t)a * n + b], z);
      }
      twofold::twoSum(t.hi, t.lo, tHi[(size_t)a * r + j], tLo[(size_t)a * r + j]);
    }
  outHi.assign((size_t)r * r, 0.0);
  outLo.assign((size_t)r * r, 0.0);
  for (int32_t i = 0; i < r; ++i)
    for (int32_t j = 0; j < r; ++j) {
      twofold::Sum t;
      for (int32_t a = 0; a < n; ++a) {
        const double z = Z[(size_t)i * n + a];
        if (z == 0) continue;
        t.addProduct(z, tHi[(size_t)a * r + j]);
        t.addProduct(z, tLo[(size_t)a * r + j]);
      }
      twofold::twoSum(t.hi, t.lo, outHi[(size_t)i * r + j], outLo[(size_t)i * r + j]);
    }
}

// The covariance under the active linear restrictions A b = c in the
// directions they leave free: Z (Z' H Z)^-1 Z', Z an orthonormal basis of
// those directions that keeps the design's scaling, the reduced inverse
// refined like the full one. The projection C - C A' (A C A')^-1 A C of
// the unrestricted inverse C subtracts nearly equal matrices on an
// ill-conditioned design and keeps few digits there; it serves when the
// rows are dependent or the reduced matrix is singular.
void restrictedCov(MethodRun& E, std::vector<double>& cov, const std::vector<std::vector<double>>& A,
                   ExactCrossProducts& x) {
  const int32_t n = E.np, m = (int32_t)A.size();
  if (m == 0) return;
  std::vector<double> rows;
  rows.reserve((size_t)m * n);
  bool finite = true;
  for (const std::vector<double>& a : A) {
    if (a.size() != (size_t)n) finite = false;
    for (double v : a) finite = finite && std::isfinite(v);
    rows.insert(rows.end(), a.begin(), a.end());
  }
  std::vector<double> Z;
  const int32_t r = finite ? modoptim_nullspace(rows, m, n, Z) : -1;
  if (r < 0) {
    restrictCov(cov, n, A, E.f->pool);
    return;
  }
  if (r == 0) {
    std::fill(cov.begin(), cov.end(), 0.0);
    return;
  }
  std::vector<double> hzHi, hzLo;
  reducedPairs(E.H, {}, Z, n, r, hzHi, hzLo);
  std::vector<double> inv = hzHi;
  if (invertSym(inv, r, E.f->pool) != r) {
    restrictCov(cov, n, A, E.f->pool);
    return;
  }
  if (inverseWantsRefining(hzHi, inv, r)) {
    if (exactCrossProducts(E, x)) reducedPairs(x.hi, x.lo, Z, n, r, hzHi, hzLo);
    refineInverse(hzHi, hzLo, inv, r);
  }
  std::vector<double> ZI((size_t)n * r, 0.0);
  for (int32_t a = 0; a < n; ++a)
    for (int32_t j = 0; j < r; ++j) {
      double v = 0;
      for (int32_t i = 0; i < r; ++i) v += Z[(size_t)i * n + a] * inv[(size_t)i * r + j];
      ZI[(size_t)a * r + j] = v;
    }
  for (int32_t a = 0; a < n; ++a)
    for (int32_t b = 0; b < n; ++b) {
      double v = 0;
      for (int32_t j = 0; j < r; ++j) v += ZI[(size_t)a * r + j] * Z[(size_t)j * n + b];
      cov[(size_t)a * n + b] = v;
    }
}

// Lower Cholesky factor of a small dense symmetric matrix; a row that is
// not positive is left zero.
std::vector<double> cholLower(const std::vector<double>& a, int32_t n) {
  std::vector<double> L((size_t)n * n, 0.0);
  for (int32_t i = 0; i < n; ++i)
    for (int32_t j = 0; j <= i; ++j) {
      double s = a[(size_t)i * n + j];
      for (int32_t k = 0; k < j; ++k) s -= L[(size_t)i * n + k] * L[(size_t)j * n + k];
      if (i == j)
        L[(size_t)i * n + i] = s > 0 ? std::sqrt(s) : 0.0;
      else
        L[(size_t)i * n + j] = L[(size_t)j * n + j] > 0 ? s / L[(size_t)j * n + j] : 0.0;
    }
  return L;
}

// The parameters that a constraint row in force holds alone (a row with a
// single nonzero coefficient).
std::vector<int32_t> heldAlone(const std::vector<std::vector<double>>& active, int32_t np) {
  std::vector<int32_t> held;
  for (const std::vector<double>& row : active) {
    int32_t only = -1, count = 0;
    for (int32_t j = 0; j < np; ++j)
      if (row[(size_t)j] != 0) {
        only = j;
        ++count;
      }
    if (count == 1) held.push_back(only);
  }
  return held;
}

// The restrictions in force at the estimates (equalities and active
// inequalities, bounds included), each with its Lagrange multiplier.
// With g the half-gradient of the objective at the estimates and C the
// unrestricted covariance H^-1, the multipliers solve g = A' l:
// l = (A C A')^-1 A C g, whose covariance is (A C A')^-1. Both are given
// in the scale of the optimiser's objective (per observation).
std::vector<RestrInput> restrInputs(MethodRun& E, const OptState* o, const std::vector<double>& C) {
  std::vector<RestrInput> out;
  const OptStep* s = o->step;
  if (!s || !s->workMatrix || !o->workList) return out;
  const int32_t m = s->nEq + s->nActive, n = E.np;
  std::vector<int32_t> used;
  for (int32_t k = 0; k < m; ++k) {
    const OptConstr* c = o->workList[k];
    if (!c) continue;
    RestrInput in;
    const auto* sym = static_cast<const SymbolRecord*>(c->owner);
    in.name = sym ? std::string(sym->name, (size_t)sym->nameLen) : std::string(c->label ? (const char*)c->label : "");
    in.label = labelOf(sym);
    in.lambda = 0;
    in.var = kMissing;
    in.status = s->constrState && s->constrState[k] != '1' ? '0' : '1';
    for (int32_t j = 0; j < n; ++j)
      if (s->workMatrix[k][j] != 0) in.parms.push_back(j);
    if (in.parms.empty()) in.status = '0';
    if (in.status == '1') used.push_back((int32_t)out.size());
    out.push_back(std::move(in));
  }
  const int32_t q = (int32_t)used.size();
  if (q == 0) return out;
  // Rows of A for the independent constraints, in working-set order.
  std::vector<const double*> A;
  for (int32_t k = 0, idx = 0; k < m; ++k) {
    if (!o->workList[k]) continue;
    if (out[(size_t)idx++].status == '1') A.push_back(s->workMatrix[k]);
  }
  std::vector<double> CA((size_t)n * q, 0.0), M((size_t)q * q, 0.0), Cg((size_t)n, 0.0);
  for (int32_t i = 0; i < n; ++i) {
    for (int32_t j = 0; j < n; ++j) Cg[(size_t)i] += C[(size_t)i * n + j] * E.g[(size_t)j];
    for (int32_t r = 0; r < q; ++r) {
      double v = 0;
      for (int32_t j = 0; j < n; ++j) v += C[(size_t)i * n + j] * A[(size_t)r][j];
      CA[(size_t)i * q + r] = v;
    }
  }
  for (int32_t r = 0; r < q; ++r)
    for (int32_t t = 0; t < q; ++t) {
      double v = 0;
      for (int32_t i = 0; i < n; ++i) v += A[(size_t)r][i] * CA[(size_t)i * q + t];
      M[(size_t)r * q + t] = v;
    }
  invertSym(M, q, E.f->pool);
  std::vector<double> ACg((size_t)q, 0.0);
  for (int32_t r = 0; r < q; ++r)
    for (int32_t i = 0; i < n; ++i) ACg[(size_t)r] += A[(size_t)r][i] * Cg[(size_t)i];
  const double N = E.nobs > 0 ? (double)E.nobs : 1.0;
  for (int32_t r = 0; r < q; ++r) {
    double l = 0;
    for (int32_t t = 0; t < q; ++t) l += M[(size_t)r * q + t] * ACg[(size_t)t];
    RestrInput& in = out[(size_t)used[(size_t)r]];
    in.lambda = l / N;
    in.var = M[(size_t)r * q + r] / (N * N);
  }
  return out;
}

// The inverse under active linear restrictions A b = c:
// C - C A' (A C A')^-1 A C.
void restrictCov(std::vector<double>& C, int32_t n, const std::vector<std::vector<double>>& A, HostPool* pool) {
  const int32_t m = (int32_t)A.size();
  if (m == 0) return;
  std::vector<double> CA((size_t)n * m, 0.0), ACA((size_t)m * m, 0.0);
  for (int32_t i = 0; i < n; ++i)
    for (int32_t k = 0; k < m; ++k) {
      double s = 0;
      for (int32_t j = 0; j < n; ++j) s += C[(size_t)i * n + j] * A[(size_t)k][(size_t)j];
      CA[(size_t)i * m + k] = s;
    }
  for (int32_t k = 0; k < m; ++k)
    for (int32_t l = 0; l < m; ++l) {
      double s = 0;
      for (int32_t i = 0; i < n; ++i) s += A[(size_t)k][(size_t)i] * CA[(size_t)i * m + l];
      ACA[(size_t)k * m + l] = s;
    }
  invertSym(ACA, m, pool);
  for (int32_t i = 0; i < n; ++i)
    for (int32_t j = 0; j < n; ++j) {
      double s = 0;
      for (int32_t k = 0; k < m; ++k)
        for (int32_t l = 0; l < m; ++l) s += CA[(size_t)i * m + k] * ACA[(size_t)k * m + l] * CA[(size_t)j * m + l];
      C[(size_t)i * n + j] -= s;
    }
}

// Final S of the method (with the degrees of freedom the active
// restrictions take), the weight of its covariance, the covariance (with
// the heteroscedasticity-consistent form when hc is set) and each
// parameter's degrees of freedom.
// The GMM covariance at the estimates: the general form A V A', V the
// moment covariance rebuilt at the estimates, unless NOGENGMMV or ITGMM is
// asked for (GENGMMV forces it); with ADJSMMV the draws' share A D A' / n
// is added. Both take the factor A from the iterations' covariance. The GMM
// family's covariance calls it with the method's weight bound.
void gmmCovariance(MethodRun& E, std::vector<double>& cov, bool& covMissing) {
  RunContext* run = E.run;
  const StmtOptions* so = run->opts;
  // Both take the factor from the iterations' covariance. The general
  // form is A V A', V rebuilt at the estimates; with ADJSMMV the draws'
  // share A D A' / n is added.
  const bool general = so->genGmmv || (!so->noGenGmmv && !so->itGmm);
  const bool drawAdjust = so->adjSmmv && so->nDrawGiven && E.f->replEqMat;
  if (general || drawAdjust) {
    const std::vector<double> A = gmmFactor(E, cov);
    std::vector<double> V;
    if (general) {
      if (momentCov(E, false, &V)) sandwich(E, A, V, cov);
      else covMissing = true;
    }
    if (drawAdjust && !covMissing && drawMomentCov(E, &V)) {
      std::vector<double> add(cov.size());
      sandwich(E, A, V, add);
      for (size_t i = 0; i < cov.size(); ++i) cov[i] += add[i] / E.f->replCount;
    }
  }
}

// The heteroscedasticity-consistent covariance of form hc (0 HC0 .. 3 HC3)
// from a robust pass: H^-1 M H^-1. Missing, with a note, when an
// observation's weight is not defined.
void robustCovariance(MethodRun& E, int32_t hc, std::vector<double>& cov, bool& covMissing) {
  RunContext* run = E.run;
  E.hcCode = hc + 1;
  E.Hinv = cov;
  E.M.assign((size_t)E.np * E.np, 0.0);
  std::vector<double> L = cholLower(E.sInv, E.neq);
  E.Lt = L;
  E.runPass(PassKind::Robust);
  if (E.hcBad) {
    covMissing = true;
    double worst = 0;
    for (int32_t e = 0; e < E.neq; ++e) worst = std::max(worst, E.eqDf(e));
    note(run, msg235::kHeteroscedasticityConsistentCovarianceNotEstimable, {MsgArg::S(E.name.c_str()), MsgArg::I(E.nobs), MsgArg::D(worst)});
  } else {
    for (int32_t a = 0; a < E.np; ++a)
      for (int32_t b = 0; b < a; ++b) E.M[(size_t)b * E.np + a] = E.M[(size_t)a * E.np + b];
    std::vector<double> T((size_t)E.np * E.np, 0.0), C((size_t)E.np * E.np, 0.0);
    for (int32_t a = 0; a < E.np; ++a)
      for (int32_t b = 0; b < E.np; ++b) {
        double s = 0;
        for (int32_t c = 0; c < E.np; ++c) s += E.Hinv[(size_t)a * E.np + c] * E.M[(size_t)c * E.np + b];
        T[(size_t)a * E.np + b] = s;
      }
    for (int32_t a = 0; a < E.np; ++a)
      for (int32_t b = 0; b < E.np; ++b) {
        double s = 0;
        for (int32_t c = 0; c < E.np; ++c) s += T[(size_t)a * E.np + c] * E.Hinv[(size_t)c * E.np + b];
        C[(size_t)a * E.np + b] = s;
      }
    cov = C;
  }
}

// The standard error and df of each parameter from the covariance of the
// estimates: a held parameter's error is 0, an unusable variance's is
// missing; the df are the observations less the model df of the equations
// that use the parameter, the fewest over those equations. A dependent
// parameter is not estimated: no standard error, no df.
void parmStdErrDf(const MethodRun& E, const std::vector<double>& cov, bool covMissing, const std::vector<char>& held,
                  std::vector<double>& se, std::vector<double>& df) {
  se.assign((size_t)E.np, 0.0);
  df.assign((size_t)E.np, (double)E.nobs);
  for (int32_t j = 0; j < E.np; ++j) {
    const double v = cov[(size_t)j * E.np + j];
    se[(size_t)j] = covMissing ? kMissing : held[(size_t)j] ? 0.0 : !(v > 0) ? kMissing : std::sqrt(v);
  }
  for (int32_t e = 0; e < E.neq; ++e) {
    const EqRecord& q = E.p->eqs[e];
    for (int32_t t = 0; t < q.nDerivs; ++t) {
      const int32_t j = q.derivs[t].parmIndex;
      df[(size_t)j] = std::min(df[(size_t)j], E.eqUsed(e) - E.eqDf(e));
    }
  }
  for (int32_t j = 0; j < E.np; ++j)
    if (!E.dep.empty() && E.dep[(size_t)j]) {
      se[(size_t)j] = kMissing;
      df[(size_t)j] = 0;
    }
}

// The equations whose residual variance is zero (an exact fit) or below
// the singularity tolerance get no weight in the covariance of a
// single-equation method: their parameters have no standard errors. Said
// once per method, as a note naming them and as a warning.
void zeroVarianceNote(MethodRun& E) {
  if (!E.sNoteWanted || E.sFinalNoted == E.methodId) return;
  std::string names;
  int32_t count = 0;
  for (int32_t e = 0; e < E.neq; ++e) {
    if (E.sInv[(size_t)e * E.neq + e] != 0) continue;
    ++count;
    if (!names.empty()) names += ' ';
    names += E.p->eqSyms.items[e]->name;
  }
  if (count == 0) return;
  E.sFinalNoted = E.methodId;
  ++E.run->ps->fitNotes;
  passnote_both(E.run, msg235::kRowsDiagonalResidualCovarianceMatrix, {MsgArg::I(count), MsgArg::S(names.c_str())});
  qzMsgPut(kDomain, msg235::kZeroResidualVarianceNoStdErrors, {MsgArg::S(E.name.c_str()), MsgArg::S(names.c_str())});
}

MethodStats finalStats(MethodRun& E, const OptState* o, bool diag, bool hcAllowed, bool plots) {
  RunContext* run = E.run;
  MethodStats st;
  st.active = E.activeRows(o);
  // The sums of the last full pass serve when it was at these estimates;
  // the system methods' weight is the same, so its cross-products too.
  const bool atCache = E.stateIsCache && E.cacheValid && std::equal(o->parms, o->parms + E.np, E.cacheParms.begin());
  if (!atCache) E.runPass(PassKind::Objective);
  const std::vector<double> Sown = E.formS();
  if (diag) {
    E.setWeight(Sown, true);
    zeroVarianceNote(E);
  }
  E.m->family->finalPass(E, atCache, diag);
  st.gaussNewton = E.H;
  E.normFinal = std::move(E.normAcc);
  std::vector<double>& cov = st.cov;
  cov = E.H;
  ExactCrossProducts exact;
  if (invertSym(cov, E.np, E.f->pool) == E.np) refinedInverse(E, cov, exact);
  E.nobsUsed = E.nobs;
  E.markDependent(E.H, o, false);
  if (E.iv()) E.instrumentRank();
  if (run->opts->fsrsq && E.iv()) st.fsrsq = E.firstStageRsq();
  // The multipliers need the unrestricted covariance and this pass's gradient.
  if (!st.active.empty()) st.restr = restrInputs(E, o, cov);
  restrictedCov(E, cov, st.active, exact);
  // The plot data of the fit-diagnostic graphs, from a leverage pass at
  // the estimates.
  if (plots) {
    const double objective = E.obj;   // the pass must not change what the tests read
    modfitplots_plotdata(run);
    E.Hinv = cov;
    E.Lt = cholLower(E.sInv, E.neq);
    E.runPass(PassKind::Leverage);
    E.obj = objective;
  }
  // The GMM objective at the estimates, for the test of the moment
  // conditions; then the family's form of the covariance.
  st.gmmStat = E.obj;
  bool& covMissing = st.covMissing;
  if (!E.m->family->covariance(E, o, hcAllowed, cov)) covMissing = true;
  // A parameter that an active bound or restriction holds alone does not
  // vary: its row and column are exactly zero, not the rounding that the
  // projection leaves.
  std::vector<char>& held = st.held;
  held.assign((size_t)E.np, 0);
  for (int32_t j : heldAlone(st.active, E.np)) held[(size_t)j] = 1;
  if (!covMissing)
    for (int32_t j = 0; j < E.np; ++j)
      if (held[(size_t)j])
        for (int32_t c = 0; c < E.np; ++c) cov[(size_t)j * E.np + c] = cov[(size_t)c * E.np + j] = 0.0;
  if (E.f->parmCov && !covMissing)
    for (int32_t a = 0; a < E.np; ++a)
      for (int32_t b = 0; b <= a; ++b) E.f->parmCov[packed_index(a, b)] = cov[(size_t)a * E.np + b];
  // The estimates with their standard errors and df.
  std::vector<double>& est = st.est;
  std::vector<double>& se = st.se;
  std::vector<double>& df = st.df;
  est.assign((size_t)E.np, 0.0);
  for (int32_t j = 0; j < E.np; ++j) est[(size_t)j] = o->parms[j];
  parmStdErrDf(E, cov, covMissing, held, se, df);
  E.setParms(est.data());
  E.sMat = Sown;
  st.packedCov.assign((size_t)E.np * (E.np + 1) / 2, 0.0);
  for (int32_t a = 0; a < E.np; ++a)
    for (int32_t b = 0; b <= a; ++b) st.packedCov[(size_t)packed_index(a, b)] = cov[(size_t)a * E.np + b];
  return st;
}

}  // namespace fitmethod
