// The stiff integrator of the differential equations: the cyclic composite
// multistep method of orders 1 to 7 (see odeint.h for the method and the
// arrays). Nothing here allocates; the callbacks are the only way out.
#include "tarvelix/integrate/odeint.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "tarvelix/frame/machine.h"
#include "tarvelix/frame/zmath.h"
#include "tarvelix/linalg/lu.h"

namespace {

constexpr double kUnavailable = 1.3407807929943e154;  // a candidate order that cannot be taken

// Error constants by order (entries q-1, q, q+1 give the three bounds).
constexpr double kErr[9] = {1.0, 1.0, 1.92857, 2.78161, 3.56735, 4.29497, 4.9065, 5.6066, 1.0};
// Order coefficients, index 1 to 7: how much the iteration matrix depends
// on the order, to judge when a step change needs a new one.
constexpr double kBeta[8] = {0.0, 1.0, 0.6667, 0.6061, 0.4981, 0.4644, 0.4368, 0.412};

// Per substep formula: the reciprocal error constant and the negated
// corrector coefficient. First entry of each order: kConstBase[q].
constexpr int32_t kConstBase[8] = {0, 0, 1, 2, 4, 6, 9, 13};
constexpr double kRecipErr[16] = {2.0,     4.5,     7.3333,  6.0,     10.4167, 9.3,     13.7,    13.8687,
                                  9.6904,  17.15,   16.9504, 17.4349, 9.472,   20.7429, 15.921,  14.7809};
constexpr double kCorr[16] = {-1.0,
                              -0.6666666666666666,
                              -0.5454545454545454,
                              -0.6666666666666666,
                              -0.48,
                              -0.5161290322580645,
                              -0.43795620437956206,
                              -0.43699927166788055,
                              -0.5181347150259067,
                              -0.40816326530612246,
                              -0.40955631399317405,
                              -0.4076086956521739,
                              -0.5219660722053067,
                              -0.3856749311294766,
                              -0.4195804195804196,
                              -0.4308576118178088};

// Predictor rows: the coefficients of backward differences 1 to q-1, of the
// substep's own scaled derivative, then (substeps 2 and 3) of the scaled
// derivative of substep 1 and (substep 3) of substep 2.
constexpr int32_t kPredBase[8] = {0, 0, 1, 3, 10, 19, 37, 58};
constexpr double kPred[82] = {
    1.0,                                                                          // q 1
    -2.0, 3.0,                                                                    // q 2
    -4.5, -1.25, 5.5,                                                             // q 3
    -7.5, -0.75, 6.5, 2.0,
    -7.333333333333333, -2.6666666666666665, -0.9444444444444444, 8.333333333333334,  // q 4
    -9.0, -2.25, -0.875, 8.75, 1.25,
    -10.416666666666668, -4.208333333333333, -1.972222222222222, -0.7708333333333334,  // q 5
    11.416666666666668,
    -10.541666666666668, -4.170833333333333, -1.9638888888888888, -0.76875, 11.441666666666666, 0.1,
    -14.25, -3.125, -1.7, -0.7041666666666667, 12.2, -0.05, 3.1,
    -13.7, -5.85, -3.066666666666667, -1.5916666666666668, -0.6566666666666666, 14.7,  // q 6
    -14.12, -5.71, -3.0316666666666667, -1.58, -0.6531666666666667, 14.77, 0.35,
    -17.645, -4.7225, -2.6816666666666666, -1.4695833333333332, -0.6206666666666667, 15.395, -0.15, 3.4,
    -17.15, -7.575, -4.216666666666667, -2.4541666666666666, -1.3466666666666667, -0.575, 18.15,  // q 7
    -17.733333333333334, -7.366666666666667, -4.161111111111111, -2.433333333333333, -1.3383333333333334,
    -0.5722222222222222, 18.233333333333334, 0.5,
    -17.546666666666667, -7.673333333333333, -4.098888888888889, -2.42, -1.3343333333333334,
    -0.5711111111111111, 18.246666666666666, -0.2, 0.5};

// Squares in norms and bounds never overflow.
inline double sq(double x) { return std::fabs(x) < 1.3407807929943e154 ? x * x : 1.7976931348623155e304; }

struct Ctx {
  OdeState* s;
  double* Y;
  double* Yd;
  double* ymax;
  int64_t n;

  double* row(int32_t b, int32_t k) const { return Y + (8LL * b + k) * n; }
  double* slot(int32_t b) const { return Yd + (int64_t)b * n; }
  double* saved(int32_t k) const { return s->work + (int64_t)k * n; }
  double* savedDeriv() const { return s->work + 8 * n; }
  double* err() const { return s->work + 9 * n; }
  double* acc() const { return s->work + 10 * n; }
  double* pert() const { return s->work + 11 * n; }
  double* base() const { return s->work + 12 * n; }
  int32_t nm() const { return s->jacMode == 2 ? s->blockDim : (int32_t)n; }
  double* iterationMatrix() const { return s->work + 13 * n; }
  double* jac() const { return s->work + 13 * n + (int64_t)nm() * nm(); }
  bool blockMode() const { return s->jacMode == 2; }
  int32_t diffPerBlock() const { return s->blockDim - s->algCount; }
};

void orderConstants(Ctx& c) {
  OdeState* s = c.s;
  const int32_t q = s->order;
  s->stages = q / 5 + 3;
  s->orderDown = q - 1;
  s->orderUp = q + 1;
  s->expDown = 0.5 / q;
  s->expSame = 0.5 / (q + 1);
  s->expUp = 0.5 / (q + 2);
  s->constBase = kConstBase[q];
  s->predBase = kPredBase[q];
  const double n = (double)c.n;
  s->errBoundDown = n * sq(kErr[q - 1] * s->eps);
  s->errBound = n * sq(kErr[q] * s->eps);
  s->errBoundUp = n * sq(kErr[q + 1] * s->eps);
  if (s->errBoundDown == 0) s->status = 1;
}

void start(Ctx& c) {
  OdeState* s = c.s;
  s->blockStride = (int32_t)(8 * c.n);
  s->errOffset = (int32_t)(9 * c.n);
  if (s->startMode == 2) {
    s->jacState = 2;
    s->tMark = s->t;
    if (s->yFloor == 0) s->yFloor = 1.0;
    if (s->newtonMax == 0) s->newtonMax = 3;
  } else {
    s->jacState = 1;
  }
  s->hNext = std::max(std::fabs(s->hMin), std::min(std::fabs(s->hNext), std::fabs(s->hMax)));
  s->h = s->hNext;
  s->derivative(s, s->t, c.row(0, 0), c.slot(0));
  s->hbRatio = 1;
  s->order = 1;
  s->cycleOrder = 1;
  s->betaRef = kBeta[1];
  s->orderDown = 0;
  s->orderUp = 2;
  s->stages = 3;
  s->predBase = s->predIndex = s->constBase = s->constIndex = 0;
  s->rate = 1;
  s->failCount = 0;
  s->selectToggle = 0;
  s->saveRows = 1;
  s->interpRows = 0;
  s->ratio = 1;
  s->historyMode = 3;
  if (s->status == 0) {
    double* g = c.slot(0);
    const double* y = c.row(0, 0);
    for (int64_t i = 0; i < c.n; ++i) g[i] *= s->h;
    if (s->startMode == 2)
      for (int64_t i = 0; i < c.n; ++i) c.ymax[i] = std::max(s->yFloor, std::fabs(y[i]));
    s->startMode = 0;
  }
}

void save(Ctx& c) {
  OdeState* s = c.s;
  for (int32_t k = 0; k < s->saveRows; ++k) std::memcpy(c.saved(k), c.row(0, k), sizeof(double) * (size_t)c.n);
  std::memcpy(c.savedDeriv(), c.slot(0), sizeof(double) * (size_t)c.n);
  s->savedOrder = s->order;
  s->ratio = 1;
  s->tSave = s->t;
  s->hSave = s->h;
}

void restore(Ctx& c) {
  OdeState* s = c.s;
  for (int32_t k = 0; k < s->order; ++k) std::memcpy(c.row(0, k), c.saved(k), sizeof(double) * (size_t)c.n);
  std::memcpy(c.slot(0), c.savedDeriv(), sizeof(double) * (size_t)c.n);
}

// Rows 0 to q-1 of block 0 hold the values at t, t-h, ..., t-(q-1)h; turns
// them into the backward differences at t.
void toDifferences(Ctx& c) {
  const int32_t q = c.s->order;
  for (int32_t k = 0; k + 1 < q; ++k)
    for (int32_t j = q - 1; j > k; --j) {
      double* rj = c.row(0, j);
      const double* rp = c.row(0, j - 1);
      for (int64_t i = 0; i < c.n; ++i) rj[i] = rp[i] - rj[i];
    }
}

// Back to the saved history, at the step hSave * ratio.
void retry(Ctx& c) {
  OdeState* s = c.s;
  s->ratio = std::max(std::min(s->ratio, 1.0), s->hMin / s->hSave);
  s->t = s->tSave;
  if (s->ratio >= 1) {
    restore(c);
    s->h = s->hSave;
    return;
  }
  const int32_t q = s->order;
  if (s->interpRows < 1) {
    s->interpRows = s->savedOrder + 1;
    const int32_t p = s->savedOrder;
    // The saved rows reach p-1; the p-th difference follows from the
    // derivative: h y' = sum over k of (k-th difference)/k.
    if (p > 1 && q > 1) {
      double* rp = c.saved(p);
      const double* g = c.savedDeriv();
      for (int64_t i = 0; i < c.n; ++i) {
        double sum = 0;
        for (int32_t k = 1; k < p; ++k) sum += c.saved(k)[i] / k;
        rp[i] = p * (g[i] - sum);
      }
    }
  }
  // Backward-difference interpolation of the values at t - j h_new.
  for (int32_t j = 1; j < q; ++j) {
    const double sj = j * s->ratio;
    double* r = c.row(0, j);
    std::memcpy(r, c.saved(0), sizeof(double) * (size_t)c.n);
    double ck = 1;
    for (int32_t k = 1; k < s->interpRows; ++k) {
      ck *= ((k - 1) - sj) / k;
      const double* sk = c.saved(k);
      for (int64_t i = 0; i < c.n; ++i) r[i] += ck * sk[i];
    }
  }
  std::memcpy(c.row(0, 0), c.saved(0), sizeof(double) * (size_t)c.n);
  double* g = c.slot(0);
  const double* sg = c.savedDeriv();
  for (int64_t i = 0; i < c.n; ++i) g[i] = s->ratio * sg[i];
  s->h = s->hSave * s->ratio;
  if (q > 1) toDifferences(c);
}

// A step change between cycles: the history at the new step, interpolated
// from a point of the cycle just ended.
void rescale(Ctx& c) {
  OdeState* s = c.s;
  const int32_t q = s->order, m = s->stages;
  s->ratio = s->hNext / s->h;
  s->h = s->hNext;
  s->hbRatio = s->hbRatio * s->ratio * kBeta[q] / s->betaRef;
  s->betaRef = kBeta[q];
  if (q > 1) {
    int32_t L = m;
    for (int32_t j = 1; j < q; ++j) {
      const double sj = j * s->ratio;
      if ((m + q + 1) - L < sj * 1.000000000001) L = 2;
      // The differences of block L-1 that the cycle computed: up to one
      // above its order at the later points, up to its order at the first.
      const int32_t rows = std::min(q, L > 2 ? std::min(s->cycleOrder + 1, 7) : s->cycleOrder);
      double* r = c.row(0, j);
      std::memcpy(r, c.row(L - 1, 0), sizeof(double) * (size_t)c.n);
      double ck = 1;
      for (int32_t k = 1; k <= rows; ++k) {
        ck *= (k + m - L - sj) / k;
        const double* dk = c.row(L - 1, k);
        for (int64_t i = 0; i < c.n; ++i) r[i] += ck * dk[i];
      }
    }
  }
  s->saveRows = q;
  s->interpRows = 0;
  double* g = c.slot(0);
  for (int64_t i = 0; i < c.n; ++i) g[i] *= s->ratio;
  s->historyMode = 3;
  if (q > 1) toDifferences(c);
}

void predict(Ctx& c) {
  OdeState* s = c.s;
  const int32_t q = s->order, st = s->stage, nx = s->nextStage;
  const double* coef = kPred + s->predIndex;
  const double* g = c.slot(st);
  double* y = c.row(nx, 0);
  double* gn = c.slot(nx);
  const double* d0 = c.row(st, 0);
  const bool w1 = q > 2 && st > 1, w2 = q > 2 && st > 2;
  const double* g1 = c.slot(1);
  const double* g2 = c.slot(2);
  for (int64_t i = 0; i < c.n; ++i) {
    double v = d0[i] + q * g[i];
    double gv = coef[q - 1] * g[i];
    for (int32_t k = 1; k < q; ++k) {
      const double dk = c.row(st, k)[i];
      v += (1.0 - (double)q / k) * dk;
      gv += coef[k - 1] * dk;
    }
    if (w1) gv += coef[q] * g1[i];
    if (w2) gv += coef[q + 1] * g2[i];
    y[i] = v;
    gn[i] = gv;
  }
  if (q > 2 && st != 0) s->predIndex += st + q - 1;
}

// The iteration matrix of the corrector, factored. In block mode the rows
// of the algebraic equations are the Jacobian's own, scaled to the
// corrector's unknowns.
bool buildIterationMatrix(Ctx& c, const double* y) {
  OdeState* s = c.s;
  const int32_t nm = c.nm();
  double* J = c.jac();
  double* P = c.iterationMatrix();
  const double C = kCorr[s->constIndex];
  // A Jacobian that comes with every derivative evaluation costs nothing
  // to take again: each rebuild of the matrix takes it fresh.
  if (s->jacState == 2 || (s->jacState == 1 && s->jacFresh && s->jacMode != 1)) {
    ++s->jacEvals;
    if (s->jacMode == 1) {
      // Difference quotients at the iterate.
      double* f0 = c.base();
      double* f1 = c.pert();
      double* yy = const_cast<double*>(y);
      s->derivative(s, s->t, yy, f0);
      if (s->status) return false;
      double norm = 0;
      for (int64_t i = 0; i < c.n; ++i) norm += sq(f0[i]);
      const double r0 = 1000 * kUnitRoundoff * std::fabs(s->h) * std::sqrt(norm);
      for (int32_t j = 0; j < nm; ++j) {
        const double keep = yy[j];
        const double delta = std::max(r0, c.ymax[j] * 1.053671212772351e-08);
        yy[j] = keep + delta;
        s->derivative(s, s->t, yy, f1);
        yy[j] = keep;
        if (s->status) return false;
        for (int32_t i = 0; i < nm; ++i) J[(int64_t)i * nm + j] = (f1[i] - f0[i]) / delta;
      }
    } else {
      s->jacobian(s, s->t, y, J);
      if (s->status) return false;
    }
  }
  const int32_t nDiff = nm - s->algCount;
  for (int32_t r = 0; r < nm; ++r)
    for (int32_t col = 0; col < nm; ++col) {
      const double j = J[(int64_t)r * nm + col];
      double v;
      if (r < nDiff) v = (col < nDiff ? C * s->h : -s->h) * j + (r == col ? 1.0 : 0.0);
      else v = col < nDiff ? -C * j : j;
      P[(int64_t)r * nm + col] = v;
    }
  ++s->factorizations;
  if (lu_factor(nm, nm, kUnitRoundoff, nullptr, P, s->pivots) != 0) {
    s->status = 1;
    return false;
  }
  s->jacState = -1;
  s->gammaRef = C * s->h;
  s->hbRatio = 1.0;
  s->betaRef = kBeta[s->order];
  return true;
}

// f becomes the correction: P delta = f, block by block in block mode
// (the algebraic residuals joining their block's differential entries).
void solve(Ctx& c, double* f) {
  OdeState* s = c.s;
  const double* P = c.iterationMatrix();
  if (!c.blockMode()) {
    lu_solve(0, (int32_t)c.n, 1, (int32_t)c.n, 1, P, f, s->pivots);
    return;
  }
  const int32_t nb = s->blockDim, na = s->algCount, nd = nb - na;
  double* w = s->blockWork;
  for (int32_t b = 0; b < s->blocks; ++b) {
    double* fd = f + (int64_t)b * nd;
    double* fa = s->algResid + (int64_t)b * na;
    if (na == 0) {
      lu_solve(0, nb, 1, nb, 1, P, fd, s->pivots);
      continue;
    }
    std::memcpy(w, fd, sizeof(double) * (size_t)nd);
    std::memcpy(w + nd, fa, sizeof(double) * (size_t)na);
    lu_solve(0, nb, 1, nb, 1, P, w, s->pivots);
    std::memcpy(fd, w, sizeof(double) * (size_t)nd);
    std::memcpy(fa, w + nd, sizeof(double) * (size_t)na);
  }
}

// The factored matrix I + C h J serves every substep of a cycle (and, while
// the Jacobian is kept, later cycles at other steps), but C and h vary: its
// coefficient gammaRef is not the substep's C h. A stiff component then
// wants the correction times gammaRef / (C h), a non-stiff one the
// correction as it is; the factor 2 / (1 + C h / gammaRef) lies half-way.
// With a coefficient ratio of 1.2 (the modified substeps against the first
// ones) the contraction of the stiff components goes from 0.2 to 0.1 per
// iteration, which at tight bounds saves an iteration in many substeps and
// spares the corrector failures that cut the step by 0.3.
// With algebraic components the matrix is not of that form (their rows do
// not take the identity and take C in other columns), and the correction
// stays as the matrix gives it.
void scaleCorrection(Ctx& c, double* f, double C) {
  OdeState* s = c.s;
  if (c.blockMode() && s->algCount > 0) return;
  const double gammaRatio = C * s->h / s->gammaRef;
  if (gammaRatio == 1.0 || !(gammaRatio > 0) || !std::isfinite(gammaRatio)) return;
  const double scale = 2.0 / (1.0 + gammaRatio);
  for (int64_t i = 0; i < c.n; ++i) f[i] *= scale;
}

// The corrector's iteration with the factored matrix at the new point. False on failure
// (status set when it must stop).
bool corrector(Ctx& c) {
  OdeState* s = c.s;
  const int32_t nx = s->nextStage;
  double* y = c.row(nx, 0);
  double* g = c.slot(nx);
  double* f = c.err();
  double* acc = c.acc();
  const double A = kRecipErr[s->constIndex], C = kCorr[s->constIndex];
  s->newtonBound = (double)c.n * sq(A * s->expUp * s->eps);
  const bool blocks = c.blockMode() && s->algCount > 0;
  const int64_t nAlg = blocks ? (int64_t)s->blocks * s->algCount : 0;
  for (int32_t attempt = 0; attempt < 2; ++attempt) {
    double prev = 1.0;
    std::fill(acc, acc + c.n, 0.0);
    for (int32_t it = 0; it < s->newtonMax; ++it) {
      s->derivative(s, s->t, y, f);
      if (s->status) return false;
      if (s->jacState > 0 && !buildIterationMatrix(c, y)) {
        if (!s->status) s->status = 1;
        return false;
      }
      for (int64_t i = 0; i < c.n; ++i) f[i] = g[i] - s->h * f[i];
      solve(c, f);
      scaleCorrection(c, f, C);
      double sum = 0;
      for (int64_t i = 0; i < c.n; ++i) {
        y[i] += C * f[i];
        g[i] -= f[i];
        acc[i] += f[i];
        sum += sq(f[i] / c.ymax[i]);
      }
      for (int64_t k = 0; k < nAlg; ++k) {
        s->algValue[k] -= s->algResid[k];
        sum += sq(s->algResid[k] / (std::fabs(s->algValue[k]) + s->yFloor));
      }
      if (it > 0) s->rate = std::max(0.9 * s->rate, sum / prev);
      if (sum * std::min(1.0, 2 * s->rate) <= s->newtonBound) return true;
      prev = sum;
    }
    s->tMark = s->tSave;
    if (s->jacState != 0) return false;
    // The matrix was an old one: once more from the prediction with a new
    // Jacobian.
    s->jacState = 2;
    for (int64_t i = 0; i < c.n; ++i) {
      y[i] -= C * acc[i];
      g[i] += acc[i];
    }
  }
  return false;
}

// The backward differences at the new point and, past the first substep,
// the error vector: its (q+1)-th difference. One more row than the order
// is kept where it fits, for an order raise at the next step change.
void differences(Ctx& c) {
  OdeState* s = c.s;
  const int32_t q = s->order, st = s->stage, nx = s->nextStage;
  const int32_t top = std::min(q + 1, 7);
  for (int32_t k = 0; k < top; ++k) {
    double* up = c.row(nx, k + 1);
    const double* a = c.row(nx, k);
    const double* b = c.row(st, k);
    for (int64_t i = 0; i < c.n; ++i) up[i] = a[i] - b[i];
  }
  if (st != 0) {
    double* e = c.err();
    const double* a = c.row(nx, q);
    const double* b = c.row(st, q);
    for (int64_t i = 0; i < c.n; ++i) e[i] = a[i] - b[i];
  }
}

double powOr(double x, double e) { return std::isnan(x) ? x : powchk(x, e); }

void select(Ctx& c) {
  OdeState* s = c.s;
  const int32_t q = s->order, m = s->stages;
  const double d = q + m - 1;
  double rSame = 1.2 * powOr(s->errNorm / s->stageBound, s->expSame);
  if (s->failCount) {
    s->ratio = rSame > 0 && std::isfinite(rSame) ? s->ratio / rSame : 0.25 * s->ratio;
    s->historyMode = 1;
    s->jacState = 1;
    s->selectToggle = 0;
    s->selectHold = 1;
    retry(c);
    return;
  }
  rSame = std::max({rSame, 0.0001, (q - 1) / d});
  double rUp = kUnavailable, rDown = kUnavailable;
  if (q < 7) {
    const double* e = c.err();
    const double* a = c.row(m - 1, q);
    const double* b = c.row(m - 2, q);
    double sum = 0;
    for (int64_t i = 0; i < c.n; ++i) sum += sq((e[i] - (a[i] - b[i])) / c.ymax[i]);
    rUp = std::max(1.2 * powOr(sum / s->errBoundUp, s->expUp), q / d);
  }
  if (q > 1) {
    const double* r = c.row(0, q);
    double sum = 0;
    for (int64_t i = 0; i < c.n; ++i) sum += sq(r[i] / c.ymax[i]);
    rDown = std::max({1.2 * powOr(sum / s->errBoundDown, s->expDown), 0.0001, (q - 2) / d});
  }
  // A NaN in a comparison counts as true.
  auto le = [](double a, double b) { return !(a > b); };
  int32_t order;
  double cand;
  if (le(rSame, rUp)) {
    if (le(rDown, rSame)) order = q - 1, cand = rDown;
    else order = q, cand = rSame;
  } else {
    if (le(rDown, rUp)) order = q - 1, cand = rDown;
    else order = q + 1, cand = rUp;
  }
  const double r = 1.0 / cand;
  if (r >= 1.1) {
    s->hNext = s->h * r;
    s->order = order;
  }
}

// After a corrector failure: at the smallest step, lower the order, or
// give up at order 1.
void checkMin(Ctx& c) {
  OdeState* s = c.s;
  if (std::fabs(s->hNext) < std::fabs(s->hMin)) {
    if (s->order == 1) {
      s->status = 3;
      return;
    }
    s->order = s->order == 2 ? 1 : 2;
    s->failCount = 0;
    s->jacState = 1;
  }
}

void step(Ctx& c) {
  OdeState* s = c.s;
  s->lastCycle = 0;
  if (s->startMode) start(c);
  if (s->status) return;
  if (s->failCount == 0) {
    const int32_t mq = s->order / 5 + 3;
    if (s->tOut - s->t < mq * s->hNext) {
      s->hNext = (s->tOut - s->t) / mq;
      s->lastCycle = 1;
      s->rate = 1.0;
    }
    if (s->hNext == s->h) {
      s->saveRows = s->order + 1;
      s->interpRows = s->order + 1;
      s->selectHold = 0;
      s->historyMode = 3;
    } else {
      rescale(c);
    }
  }
  if (s->historyMode == 3) save(c);
  if (s->historyMode >= 2) orderConstants(c);
  if (s->status) return;
  if (s->jacState == 0) {
    const double drift = std::fabs(s->hbRatio - 1);
    if (drift >= 0.4) s->jacState = 1;
    if ((s->tMark - s->tSave) * s->h <= 0 && drift >= 0.8) s->jacState = 2;
    // A Jacobian that comes free with the evaluations is taken afresh at
    // every cycle: a matrix that has gone singular since is found there
    // rather than hidden by an old one that still lets the corrector pass.
    if (s->jacFresh && s->jacMode != 1) s->jacState = 1;
  }
  s->constIndex = s->constBase;
  s->predIndex = s->predBase;
  if (s->h <= s->hMin * 1.0000000105367122 && !s->lastCycle) {
    s->status = 3;
    return;
  }
  const int32_t m = s->stages, q = s->order;
  const double t0 = s->t;
  for (s->stage = 0; s->stage < m; ++s->stage) {
    // The shortened last cycle ends on tOut exactly.
    s->t = s->lastCycle && s->stage == m - 1 ? s->tOut : t0 + (s->stage + 1) * s->h;
    const double A = kRecipErr[s->constIndex];
    s->newtonBound = (double)c.n * sq(s->eps * A * s->expUp);
    s->stageBound = s->stage < 2 ? s->errBound : (double)c.n * sq(s->eps * A);
    if (s->lastCycle) s->stageBound *= 10;
    s->nextStage = (s->stage + 1) % m;
    predict(c);
    if (!corrector(c)) {
      if (s->status) return;
      ++s->corrFailures;
      s->ratio *= 0.3;
      checkMin(c);
      if (s->status == 0) {
        s->selectToggle = 0;
        s->selectHold = -1;
        s->jacState = 1;
        s->historyMode = 3;
        retry(c);
        s->hNext = s->h;
      }
      return;
    }
    differences(c);
    if (q > 2 && (s->stage > 0 || q == 6)) ++s->constIndex;
    if (s->stage > 0) {
      const double* e = c.err();
      double sum = 0;
      for (int64_t i = 0; i < c.n; ++i) sum += sq(e[i] / c.ymax[i]);
      s->errNorm = sum;
      if (!(sum <= s->stageBound)) {
        ++s->rejected;
        // Error-test failure: a smaller step, then half of it, then a
        // restart at order 1 from the saved point.
        ++s->failCount;
        if (s->failCount == 1) {
          s->jacState = 1;
          select(c);
        } else if (s->failCount == 2) {
          s->tMark = s->t;
          s->ratio *= 0.5;
          s->selectToggle = 0;
          s->selectHold = -1;
          s->jacState = 1;
          retry(c);
        } else {
          std::memcpy(c.row(0, 0), c.saved(0), sizeof(double) * (size_t)c.n);
          s->hNext = s->h * std::max(0.1, std::fabs(s->hMin / s->h));
          s->startMode = 1;
          s->t = s->tSave;
          s->failCount = 0;
        }
        return;
      }
    }
  }
  ++s->accepted;
  s->acceptedSteps += m;
  s->cycleOrder = q;
  s->stageBound = s->errBound;
  s->jacState = 0;
  s->hNext = s->h;
  if (s->selectHold == 0) {
    if (q > 3) s->selectToggle = 1 - s->selectToggle;
    if (s->selectToggle == 0) select(c);
  }
  for (int32_t b = 0; b < m; ++b) {
    const double* y = c.row(b, 0);
    for (int64_t i = 0; i < c.n; ++i) c.ymax[i] = std::max(c.ymax[i], std::fabs(y[i]));
  }
  s->failCount = 0;
}

bool reached(const OdeState* s) {
  return !(s->t < s->tOut - 0.9 * s->hMin) || std::fabs(s->t - s->tOut) < 1.110223024625157e-15 * std::fabs(s->tOut);
}

}  // namespace

int64_t odeint_worksize(int32_t n, int32_t blockDim) { return 13LL * n + 2LL * blockDim * blockDim; }

int32_t odeint_integrate(OdeState* s, double* Y, double* Ydot, double* ymax, double* out) {
  Ctx c{s, Y, Ydot, ymax, s->n};
  s->selectHold = 0;
  // Every cycle tried, accepted or not, counts against the interval's
  // limit: a right side that oscillates faster than any step can follow
  // keeps the step near its floor without ever reaching it.
  int64_t cycles = 0;
  while (!reached(s)) {
    const double tCycle = s->t;
    const int32_t acceptedBefore = s->accepted;
    if (++cycles > kOdeMaxCycles) {
      s->status = kOdeStatusStepLimit;
      return s->status;
    }
    step(c);
    // Only an accepted cycle reaches the caller: a cycle cut short by a
    // corrector failure goes back to its start without a failure count.
    if (s->accepted != acceptedBefore && s->onCycle && s->status == 0) s->onCycle(s, s->t);
    if (s->failCount != 0 && s->lastCycle) {
      s->order = std::max(1, s->order - 2);
      s->historyMode = 2;
    }
    if (s->status) {
      // A singular matrix is reported at the time it was formed; any other
      // stop leaves t at the point the stopped cycle began from.
      if (s->status != 1) s->t = tCycle;
      return s->status;
    }
  }
  std::memcpy(out, c.row(0, 0), sizeof(double) * (size_t)c.n);
  return 0;
}
