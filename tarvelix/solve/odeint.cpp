// The stiff integrator of the differential equations: carries the states
// (and the sensitivity blocks that share their iteration matrix) from s->t
// to s->tOut.
#include "tarvelix/solve/odeint.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "tarvelix/frame/machine.h"
#include "tarvelix/linalg/lu.h"

namespace {

constexpr double kEpsMach = 1.110223024625157e-16;

// ------------------------------------------------------------ integrator
//
// A linearly implicit (Rosenbrock) method of order 2 with an embedded
// third-order error estimate, L-stable, so stiff systems take steps of the
// size their accuracy needs rather than their fastest mode. The iteration
// matrix W = I - h d J of one block is factored once per step and serves
// every block.

constexpr double kD = 0.29289321881345248;   // 1 / (2 + sqrt 2)
constexpr double kE32 = 7.4142135623730950;  // 6 + sqrt 2

struct Seg {
  double *f0, *f1, *f2, *k1, *k2, *k3, *tdot, *ynew, *tmp, *err, *jac, *jnew, *w;
};

Seg segments(OdeState* s) {
  const int32_t n = s->n, m = s->blockDim;
  double* p = s->work;
  Seg g{};
  for (double** q : {&g.f0, &g.f1, &g.f2, &g.k1, &g.k2, &g.k3, &g.tdot, &g.ynew, &g.tmp, &g.err}) {
    *q = p;
    p += n;
  }
  g.jac = p;
  p += (int64_t)m * m;
  g.jnew = p;
  p += (int64_t)m * m;
  g.w = p;
  return g;
}

// Solves W x = b in place for every block.
void blockSolve(OdeState* s, const double* W, double* b) {
  for (int32_t k = 0; k < s->blocks; ++k)
    lu_solve(0, s->blockDim, 1, s->blockDim, 1, W, b + (int64_t)k * s->blockDim, s->pivots);
}

bool callDeriv(OdeState* s, double t, const double* y, double* f) {
  s->derivative(s, t, y, f);
  return s->status == 0;
}

}  // namespace

int64_t odeint_worksize(int32_t n, int32_t blockDim) { return 10LL * n + 3LL * blockDim * blockDim; }

int32_t odeint_integrate(OdeState* s, double* y, double* ymax, double* out) {
  const int32_t n = s->n, m = s->blockDim;
  Seg g = segments(s);
  if (s->startMode == 2) {
    const double floor = s->yFloor > 0 ? s->yFloor : 1.0;
    for (int32_t i = 0; i < n; ++i) ymax[i] = std::max(floor, std::fabs(y[i]));
    s->startMode = 0;
  }
  if (!(s->eps > 0)) return s->status = 1;
  auto reached = [&] {
    return s->t >= s->tOut - 0.9 * s->hMin || std::fabs(s->t - s->tOut) < kEpsMach * std::fabs(s->tOut);
  };
  if (reached()) {
    std::memcpy(out, y, sizeof(double) * (size_t)n);
    return 0;
  }
  double h = std::max(s->hMin, std::min(std::fabs(s->hNext), s->hMax));
  if (!callDeriv(s, s->t, y, g.f0)) return s->status;
  ++s->jacEvals;
  s->jacobian(s, s->t, y, g.jac);
  if (s->status) return s->status;
  while (!reached()) {
    bool last = false;
    if (s->t + h >= s->tOut || s->tOut - (s->t + h) < s->hMin) {
      h = s->tOut - s->t;
      last = true;
    }
    if (h < s->hMin * (1 - 1e-10) && !last) return s->status = 3;
    s->h = h;
    // The time derivative of f by a difference.
    const double dt = std::sqrt(kEpsMach) * std::max(std::fabs(s->t), std::fabs(h));
    if (!callDeriv(s, s->t + dt, y, g.tmp)) return s->status;
    for (int32_t i = 0; i < n; ++i) g.tdot[i] = (g.tmp[i] - g.f0[i]) / dt;
    // W = I - h d J.
    for (int32_t r = 0; r < m; ++r)
      for (int32_t c = 0; c < m; ++c) g.w[(int64_t)r * m + c] = (r == c ? 1.0 : 0.0) - h * kD * g.jac[(int64_t)r * m + c];
    ++s->factorizations;
    if (lu_factor(m, m, kEpsMach, nullptr, g.w, s->pivots) != 0) return s->status = 1;
    for (int32_t i = 0; i < n; ++i) g.k1[i] = g.f0[i] + h * kD * g.tdot[i];
    blockSolve(s, g.w, g.k1);
    for (int32_t i = 0; i < n; ++i) g.tmp[i] = y[i] + 0.5 * h * g.k1[i];
    if (!callDeriv(s, s->t + 0.5 * h, g.tmp, g.f1)) return s->status;
    for (int32_t i = 0; i < n; ++i) g.k2[i] = g.f1[i] - g.k1[i];
    blockSolve(s, g.w, g.k2);
    for (int32_t i = 0; i < n; ++i) {
      g.k2[i] += g.k1[i];
      g.ynew[i] = y[i] + h * g.k2[i];
    }
    const double tNew = last ? s->tOut : s->t + h;
    if (!callDeriv(s, tNew, g.ynew, g.f2)) return s->status;
    s->jacobian(s, tNew, g.ynew, g.jnew);
    if (s->status) return s->status;
    for (int32_t i = 0; i < n; ++i)
      g.k3[i] = g.f2[i] - kE32 * (g.k2[i] - g.f1[i]) - 2.0 * (g.k1[i] - g.f0[i]) + h * kD * g.tdot[i];
    blockSolve(s, g.w, g.k3);
    double sum = 0;
    for (int32_t i = 0; i < n; ++i) {
      const double e = h / 6.0 * (g.k1[i] - 2.0 * g.k2[i] + g.k3[i]);
      const double w = std::max({ymax[i], std::fabs(y[i]), std::fabs(g.ynew[i])});
      const double q = e / w;
      sum += std::fabs(q) < kSqrtMaxDouble ? q * q : 1.7976931348623155e304;
    }
    const double norm = std::sqrt(sum / n);
    const double factor = norm > 0 ? 0.9 * std::cbrt(s->eps / norm) : 5.0;
    if (std::isfinite(norm) && norm <= s->eps) {
      ++s->accepted;
      s->t = tNew;
      std::memcpy(y, g.ynew, sizeof(double) * (size_t)n);
      std::memcpy(g.f0, g.f2, sizeof(double) * (size_t)n);
      std::memcpy(g.jac, g.jnew, sizeof(double) * (size_t)m * (size_t)m);
      ++s->jacEvals;
      for (int32_t i = 0; i < n; ++i) ymax[i] = std::max(ymax[i], std::fabs(y[i]));
      if (s->onCycle) s->onCycle(s, s->t);
      const double hn = h * std::min(5.0, std::max(0.2, factor));
      // A shortened last step does not set the step of the next interval.
      if (!last) s->hNext = std::min(hn, s->hMax);
      h = std::min(hn, s->hMax);
      if (last) break;
    } else {
      ++s->rejected;
      h *= std::isfinite(factor) ? std::min(0.9, std::max(0.2, factor)) : 0.2;
      // Back to the point the step started from: f0 is still its derivative,
      // and jac its Jacobian.
      if (h < s->hMin) return s->status = 3;
    }
  }
  std::memcpy(out, y, sizeof(double) * (size_t)n);
  return 0;
}

