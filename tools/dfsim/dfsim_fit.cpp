// Fits the coefficients of the Dickey-Fuller surfaces (tarvelix/prob/
// dfshape.h) to the simulated quantiles written by dfsim_sim and writes them
// as a C++ source.
// Usage: dfsim_fit QUANTILES OUT.cpp
//
// Each unit is fitted by weighted least squares on the normal deviates z of
// the quantile levels: the rational forms are linearised (z den(u) = num(u))
// and refitted with the rows divided by the previous den(u). Weights start
// at phi(z)^2 / (p (1 - p)), the inverse variance of an empirical
// probability. Six fits are made: plain (4 and 24 denominator steps),
// minimax in probability (each point's weight multiplied step by step by
// its probability error), both with 8 times the weight around the 1-10% and
// 90-99% levels, and minimax with 40 times; each at three weights of the
// tail continuations (1, 1e3, 1e6). The fit with the smallest error around
// those levels is kept, or the best one that is monotone over the whole
// range where the unit is used when it is nearly as good; a fit missing a
// 1, 5, 10, 90, 95 or 99% point by more than 0.0048 gives way to one that
// does not. When none is monotone, a penalty iteration on the
// slope: the best way is run again with rows at every grid point where the
// fit ever fell, asking for its current slope there or a small positive
// one where that is smaller, their weight rising round by round; kept if
// that makes it monotone and the critical points still hold. The tool ends
// by reporting the error at the 1-10% and 90-99% points and every
// (function, d, n) that still falls somewhere. Beyond the simulated range,
// up to the clamp bounds, the tails are continued by the straight line
// through the outermost quantiles. Units meeting at a region boundary are
// tied there by a heavily weighted row, offset a little in the direction of
// growth so the surface never steps down: the later unit of the table is
// tied to the earlier, or a unit to a neighbour without that boundary
// (fitted first). A unit with one row for several n cannot meet its
// neighbour at every n; where it misses on the falling side, the ties of
// that side are moved by the largest miss and the fit is run again.
// The fit is deterministic: the same quantiles give the same source.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "tarvelix/prob/dfshape.h"
#include "tools/dfsim/dfsim_grid.h"
#include "tools/dfsim/dfsim_quantiles.h"

using namespace dfshape;

namespace {

double Phi(double z) { return 0.5 * std::erfc(-z / std::sqrt(2.0)); }
double phi(double z) { return std::exp(-0.5 * z * z) / std::sqrt(2.0 * M_PI); }

dfsim::QuantileFile g_q;
std::vector<double> g_coef(kGenCount, 0.0);

const char* fn_name(Fn f) {
  static const char* names[] = {"dfp_rho_zero", "dfp_rho_single", "dfp_rho_trend",
                                "dfp_tau_zero", "dfp_tau_single", "dfp_tau_trend"};
  return names[f];
}

const std::vector<double>* quantiles(Fn f, int d, int n) { return dfsim::find_quantiles(g_q, f, d, n); }

struct Pt {
  double s, z, w;
  int n;
  bool real;  // a simulated quantile (not a tail continuation)
};

bool clamp_applies(const Unit& u, int n) { return u.clampOnlyN == 0 || n == u.clampOnlyN; }

// Simulated points of (f, d, n) plus the straight tail continuations.
std::vector<Pt> points(const Unit& u, int n) {
  std::vector<Pt> out;
  const std::vector<double>* q = quantiles(u.fn, u.d, n);
  if (!q) return out;
  const int K = dfsim::kLevels;
  for (int k = 0; k < K; ++k) {
    const double z = dfsim::level_z(k), p = Phi(z);
    out.push_back({(*q)[k], z, phi(z) * phi(z) / (p * (1 - p)), n, true});
  }
  const double span = (*q)[K - 1] - (*q)[0];
  const bool cl = clamp_applies(u, n);
  for (int side = 0; side < 2; ++side) {
    // line z = a + b s through the six outermost points
    double sx = 0, sz = 0, sxx = 0, sxz = 0;
    for (int j = 0; j < 6; ++j) {
      const int k = side == 0 ? j : K - 1 - j;
      const double s = (*q)[k], z = dfsim::level_z(k);
      sx += s; sz += z; sxx += s * s; sxz += s * z;
    }
    const double b = (6 * sxz - sx * sz) / (6 * sxx - sx * sx);
    const double a = (sz - b * sx) / 6;
    if (!(b > 0) || !std::isfinite(a) || !std::isfinite(b)) continue;
    const double edge = side == 0 ? (*q)[0] : (*q)[K - 1];
    double bound = side == 0 ? edge - 0.5 * span : edge + 0.5 * span;
    // A clamped side is evaluated all the way to its clamp: the line goes
    // there, however far, or the form is free to turn back before it.
    const double clampSide = side == 0 ? u.clo : u.chi;
    if (cl && std::isfinite(clampSide)) bound = clampSide;
    // simulated beyond the clamp already: nothing to continue
    if (side == 0 ? !(bound < edge) : !(bound > edge)) continue;
    const double wEdge = out[side == 0 ? 0 : K - 1].w;
    for (int j = 1; j <= 20; ++j) {
      const double s = edge + (bound - edge) * j / 20.0;
      out.push_back({s, a + b * s, 0.5 * wEdge, n, false});
    }
  }
  return out;
}

// Row of the linearised design for u, n and target z: numerator columns,
// then denominator columns; *rhs the right side.
std::vector<double> design_row(const Unit& un, double u, int n, double z, double* rhs) {
  std::vector<double> row;
  const double r = r_value(un, n);
  double rp = 1.0;
  for (int i = 0; i < un.npoly; ++i) {
    double up = std::pow(u, un.low[i]);
    for (int k = 0; k < un.cnt[i]; ++k) {
      row.push_back(rp * up);
      up *= u;
    }
    rp *= r;
  }
  *rhs = z;
  switch (un.den) {
    case kDenSq: {
      double up = u * u;
      for (int j = 0; j < un.dcnt; ++j) {
        row.push_back(-z * up);
        up *= u * u;
      }
      break;
    }
    case kDenFull: {  // constant term fixed at 1
      double up = u;
      for (int j = 1; j < un.dcnt; ++j) {
        row.push_back(-z * up);
        up *= u;
      }
      break;
    }
    case kDenSparse:
      row.push_back(-z * u * u);
      row.push_back(-z * std::pow(u, 6));
      break;
    default: break;
  }
  return row;
}

// Weighted least squares by Householder QR with equilibrated columns
// (column-major working copy in extended precision).
using Real = double;
std::vector<double> lsq(const std::vector<std::vector<double>>& A, const std::vector<double>& b,
                        const std::vector<double>& w) {
  const size_t m = A.size(), p = A[0].size();
  std::vector<Real> M(m * p), y(m), scale(p), v(m);
  for (size_t i = 0; i < m; ++i) {
    const Real sw = std::sqrt(static_cast<Real>(w[i]));
    for (size_t j = 0; j < p; ++j) M[j * m + i] = A[i][j] * sw;
    y[i] = b[i] * sw;
  }
  for (size_t j = 0; j < p; ++j) {
    Real* c = &M[j * m];
    Real s = 0;
    for (size_t i = 0; i < m; ++i) s += c[i] * c[i];
    scale[j] = s > 0 ? std::sqrt(s) : 1.0;
    for (size_t i = 0; i < m; ++i) c[i] /= scale[j];
  }
  for (size_t j = 0; j < p; ++j) {
    Real* cj = &M[j * m];
    Real nrm = 0;
    for (size_t i = j; i < m; ++i) nrm += cj[i] * cj[i];
    nrm = std::sqrt(nrm);
    if (nrm == 0) continue;
    const Real alpha = cj[j] > 0 ? -nrm : nrm;
    for (size_t i = j; i < m; ++i) v[i] = cj[i];
    v[j] -= alpha;
    Real vv = 0;
    for (size_t i = j; i < m; ++i) vv += v[i] * v[i];
    if (vv == 0) continue;
    for (size_t c = j; c < p; ++c) {
      Real* cc = &M[c * m];
      Real t = 0;
      for (size_t i = j; i < m; ++i) t += v[i] * cc[i];
      t = 2 * t / vv;
      for (size_t i = j; i < m; ++i) cc[i] -= t * v[i];
    }
    Real t = 0;
    for (size_t i = j; i < m; ++i) t += v[i] * y[i];
    t = 2 * t / vv;
    for (size_t i = j; i < m; ++i) y[i] -= t * v[i];
  }
  std::vector<Real> x(p, 0.0);
  for (size_t jj = p; jj-- > 0;) {
    Real s = y[jj];
    for (size_t c = jj + 1; c < p; ++c) s -= M[c * m + jj] * x[c];
    x[jj] = std::fabs(M[jj * m + jj]) > 1e-300 ? s / M[jj * m + jj] : 0.0;
  }
  std::vector<double> out(p);
  for (size_t j = 0; j < p; ++j) out[j] = static_cast<double>(x[j] / scale[j]);
  return out;
}

// Stores a solution as a coefficient row (inserting the fixed E constant).
void store_row(const Unit& un, const std::vector<double>& sol, double* row) {
  int numc = 0;
  for (int i = 0; i < un.npoly; ++i) numc += un.cnt[i];
  for (int k = 0; k < numc; ++k) row[k] = sol[k];
  if (un.den == kDenFull) {
    row[numc] = 1.0;
    for (int j = 1; j < un.dcnt; ++j) row[numc + j] = sol[numc + j - 1];
  } else {
    for (int j = 0; j < un.dcnt; ++j) row[numc + j] = sol[numc + j];
  }
}

double den_value(const Unit& un, const double* row, double u) {
  int numc = 0;
  for (int i = 0; i < un.npoly; ++i) numc += un.cnt[i];
  const double* p = row + numc;
  switch (un.den) {
    case kDenSq: return 1.0 + u * u * horner(p, un.dcnt - 1, u * u);
    case kDenFull: return horner(p, un.dcnt - 1, u);
    case kDenSparse: return 1.0 + u * u * (p[0] + p[1] * u * u * u * u);
    default: return 1.0;
  }
}

struct Obs {
  const Unit* member;
  double u;
  int n;
  double z, w;  // target and base weight on z
  bool real, inside;
  int kind;     // kData, kTie or kSlope
  double lam;   // minimax multiplier (data rows)
  // ties: +1 when this unit lies right of the boundary (its value there must
  // not be below the neighbour's), -1 when left of it; the neighbour's z
  int side = 0;
  double bound = 0.0;
};
enum { kData, kTie, kSlope };

// Least squares with the denominator kept free of poles: the coefficients of
// D (and of the sparse form) are held at or above 0, so den >= 1; for the
// full polynomial E the highest powers are dropped until E > 0 over the data.
std::vector<double> solve_masked(const Unit& un, const std::vector<std::vector<double>>& A,
                                 const std::vector<double>& b, const std::vector<double>& w,
                                 const std::vector<Obs>& obs, double* row, std::vector<bool>& on) {
  const size_t p = A[0].size();
  int numc = 0;
  for (int i = 0; i < un.npoly; ++i) numc += un.cnt[i];
  on.assign(p, true);
  for (;;) {
    std::vector<size_t> cols;
    for (size_t j = 0; j < p; ++j)
      if (on[j]) cols.push_back(j);
    std::vector<std::vector<double>> As(A.size(), std::vector<double>(cols.size()));
    for (size_t i = 0; i < A.size(); ++i)
      for (size_t c = 0; c < cols.size(); ++c) As[i][c] = A[i][cols[c]];
    const std::vector<double> part = lsq(As, b, w);
    std::vector<double> sol(p, 0.0);
    for (size_t c = 0; c < cols.size(); ++c) sol[cols[c]] = part[c];
    store_row(un, sol, row);
    if (un.den == kDenSq || un.den == kDenSparse) {
      size_t worst = p;
      for (size_t j = numc; j < p; ++j)
        if (on[j] && sol[j] < 0 && (worst == p || sol[j] < sol[worst])) worst = j;
      if (worst == p) return sol;
      on[worst] = false;
    } else if (un.den == kDenFull) {
      bool ok = true;
      for (const Obs& o : obs) ok = ok && den_value(un, row, o.u) > 0.05;
      if (ok) return sol;
      size_t top = p;
      for (size_t j = numc; j < p; ++j)
        if (on[j]) top = j;
      if (top == p) return sol;
      on[top] = false;
    } else {
      return sol;
    }
  }
}

double g_worst_all = 0, g_worst_mid = 0;
std::vector<bool> g_fitted(kUnitCount, false);

// Smallest slope dz/du asked for where a fit falls.
constexpr double kMinSlope = 1e-3;
// Rounds of the slope penalty and the largest weight of its rows.
constexpr int kSlopeRounds = 24;
constexpr double kSlopeWeightCap = 1e10;
// Largest error (as scored) accepted for a fit made monotone by them.
constexpr double kSlopeTolerance = 0.0065;
// A fall in z smaller than this is rounding.
constexpr double kFallTol = 1e-14;
// Largest probability error aimed at at the 1, 5, 10, 90, 95 and 99%
// points (0.005 is the bound; the rest is room for rounding).
constexpr double kCritTarget = 0.0048;
// Gap left at a region boundary in the direction of growth, so that the
// surface never steps down there.
constexpr double kTieGap = 2e-7;

// The n for which the monotonicity of a row is checked: the row's own n, or
// every n of a band that is short, else the simulated n of the band, its
// first n and large n where the band is open.
std::vector<int> check_ns(const Unit& m, const std::vector<int>& fitted) {
  std::vector<int> ns;
  if (m.perN) {
    for (int n : fitted)
      if (n >= m.nlo && n <= m.nhi) ns.push_back(n);
    return ns;
  }
  if (m.nhi - m.nlo < 200) {
    for (int n = m.nlo; n <= m.nhi; ++n) ns.push_back(n);
    return ns;
  }
  for (int n : fitted)
    if (n >= m.nlo && n <= m.nhi) ns.push_back(n);
  for (int n : {m.nlo, 2000, 10000, 100000, 10000000}) ns.push_back(n);
  return ns;
}

// Values of the statistic over the whole range where member m may be used
// for n: a fine grid over the clamped part with points close to its ends,
// geometric steps out to 1e4 where a side is open.
std::vector<double> use_grid(const Unit& m, int n) {
  double lo = m.xlo, hi = m.xhi;
  if (clamp_applies(m, n)) {
    lo = std::max(lo, m.clo);
    hi = std::min(hi, m.chi);
  }
  const double a = std::isfinite(lo) ? lo : -60.0, b = std::isfinite(hi) ? hi : 60.0;
  std::vector<double> g;
  const int kSteps = 2400;
  for (int i = 0; i <= kSteps; ++i) g.push_back(a + (b - a) * i / kSteps);
  // twice as fine as the whole-range check of the tests, so every point
  // of that check is here too
  for (int i = 1; i <= 120; ++i) {
    const double step = std::expm1(std::log1p(1e4) * i / 120.0);
    if (!std::isfinite(lo)) g.insert(g.begin(), a - step);
    if (!std::isfinite(hi)) g.push_back(b + step);
  }
  // closer to a finite end, where a fit can turn in the last step
  for (double e : {1e-9, 1e-6, 1e-3}) {
    if (std::isfinite(lo)) g.push_back(lo + e);
    if (std::isfinite(hi)) g.push_back(hi - e);
  }
  std::sort(g.begin(), g.end());
  return g;
}

// Fits one row (all of n in ns) of unit idx; anchors when asked.
//
// Besides the plain weighted fit, a minimax fit in probability: weighted
// least squares on z, the weight of each simulated point multiplied step by
// step by its probability error, so the largest error is pressed down
// rather than the mean square.
void fit_row(int idx, const std::vector<int>& ns, double* row, bool anchor, bool report) {
  const Unit& owner = kUnits[idx];
  std::vector<const Unit*> members{&owner};
  for (int i = 0; i < kUnitCount; ++i)
    if (kUnits[i].alias == idx) members.push_back(&kUnits[i]);
  std::vector<Obs> obs;
  for (const Unit* m : members) {
    for (int n : ns) {
      if (n < m->nlo || n > m->nhi) continue;
      const std::vector<double>* q = quantiles(m->fn, m->d, n);
      if (!q) continue;
      // overlap with the neighbours: 4% of the simulated span inside the
      // clamps, or of the region where it is bounded on both sides. The
      // span beyond the clamps does not count: in the smallest samples the
      // far tail reaches hundreds of units past them, and an overlap
      // that wide would draw every neighbour's points into this fit.
      const bool cl = clamp_applies(*m, n);
      const double spanLo = cl ? std::max(q->front(), m->clo) : q->front();
      const double spanHi = cl ? std::min(q->back(), m->chi) : q->back();
      double margin = 0.04 * std::max(spanHi - spanLo, 0.0);
      if (std::isfinite(m->xlo) && std::isfinite(m->xhi))
        margin = std::min(margin, 0.04 * (m->xhi - m->xlo));
      for (const Pt& pt : points(*m, n)) {
        if (cl && (pt.s < m->clo || pt.s > m->chi)) continue;
        const double x = pt.s;
        const bool inside = in_region(*m, x);
        const bool near = x >= m->xlo - margin && x <= m->xhi + margin;
        if (!inside && !near) continue;
        obs.push_back({m, x + m->shift, n, pt.z, pt.w, pt.real, inside, kData, 1.0});
      }
      if (!anchor) continue;
      for (int side = 0; side < 2; ++side) {
        const double bnd = side == 0 ? m->xlo : m->xhi;
        if (!std::isfinite(bnd)) continue;
        if (cl && (bnd < m->clo || bnd > m->chi)) continue;
        const double probe = side == 0 ? bnd - 1e-9 : bnd + 1e-9;
        double xn = 0;
        const int nb = find_unit(m->fn, m->d, n, probe, &xn);
        if (nb < 0 || kUnits[nb].fail) continue;
        const int nbOwner = kUnits[nb].alias >= 0 ? kUnits[nb].alias : nb;
        if (nbOwner == idx) continue;
        // Each boundary is tied once: by the later unit when both end there.
        const Unit& nu = kUnits[nb];
        if (nbOwner > idx && (nu.xlo == bnd || nu.xhi == bnd)) continue;
        if (kUnits[nbOwner].src == kGen && !g_fitted[nbOwner]) {
          std::fprintf(stderr, "unit %d: tied to unit %d before it is fitted\n", idx, nbOwner);
          std::exit(1);
        }
        const double zt = row_z(kUnits[nb], unit_row(nb, n, g_coef.data()), bnd + kUnits[nb].shift, n);
        // above the neighbour on its right, below it on its left
        const double gap = side == 0 ? kTieGap : -kTieGap;
        obs.push_back({m, bnd + m->shift, n, zt + gap, 0.0, false, false, kTie, 0.0, side == 0 ? 1 : -1, zt});
      }
    }
  }
  if (obs.empty()) {
    std::fprintf(stderr, "unit %d: no data\n", idx);
    std::exit(1);
  }
  std::vector<double> den(obs.size(), 1.0);
  std::vector<bool> mask;
  auto refresh_den = [&] {
    den.resize(obs.size());
    for (size_t i = 0; i < obs.size(); ++i) {
      const double dv = den_value(owner, row, obs[i].u);
      den[i] = std::fabs(dv) > 1e-3 ? std::fabs(dv) : 1e-3;
    }
  };
  auto solve = [&] {
    if (den.size() != obs.size()) refresh_den();
    std::vector<std::vector<double>> A;
    std::vector<double> b, w;
    double wmax = 0;
    for (size_t i = 0; i < obs.size(); ++i)
      if (obs[i].kind == kData) wmax = std::max(wmax, obs[i].w * obs[i].lam / (den[i] * den[i]));
    for (size_t i = 0; i < obs.size(); ++i) {
      const Obs& o = obs[i];
      double rhs = 0;
      if (o.kind == kSlope) {
        // d/du of the linearised row at the current z: asks for the
        // current slope there, or kMinSlope where it is smaller, so a point
        // that once fell is held rising without flattening the rest
        const double h = 1e-4 * (1.0 + std::fabs(o.u));
        const double zc = row_z(owner, row, o.u, o.n);
        const double slope =
            (row_z(owner, row, o.u + h, o.n) - row_z(owner, row, o.u - h, o.n)) / (2 * h);
        std::vector<double> up = design_row(owner, o.u + h, o.n, zc, &rhs);
        const std::vector<double> dn = design_row(owner, o.u - h, o.n, zc, &rhs);
        for (size_t c = 0; c < up.size(); ++c) up[c] = (up[c] - dn[c]) / (2 * h);
        // the row is den(u) dz/du of the current fit: scaled by its own
        // den, not the reweighting's (which restarts at 1)
        const double dv = std::max(std::fabs(den_value(owner, row, o.u)), 1e-3);
        A.push_back(up);
        b.push_back(std::max(slope, kMinSlope) * dv);
        w.push_back(o.lam * wmax / (dv * dv));
        continue;
      }
      A.push_back(design_row(owner, o.u, o.n, o.z, &rhs));
      b.push_back(rhs);
      w.push_back(o.kind == kTie ? 1e8 * wmax : o.w * o.lam / (den[i] * den[i]));
    }
    solve_masked(owner, A, b, w, obs, row, mask);
    refresh_den();
  };
  // Reweighting steps on the probability error of the simulated points inside or
  // near the region; the first steps settle the denominator. Every point
  // keeps a floor of its starting weight so the tails stay held.
  std::vector<double> lam0(obs.size());
  for (size_t i = 0; i < obs.size(); ++i) lam0[i] = obs[i].lam;
  std::vector<double> lw(obs.size(), 1.0);
  // emphasis: the weight of the points around the 1-10% and 90-99% levels,
  // where tests are read, multiplied by this (1: none)
  auto minimax = [&](int steps, bool lawson, double emphasis) {
    for (int it = 0; it < steps; ++it) {
      lam0.resize(obs.size(), 0.0);
      lw.resize(obs.size(), 1.0);
      for (size_t i = 0; i < obs.size(); ++i) {
        const double az = std::fabs(obs[i].z);
        if (obs[i].kind == kSlope) continue;  // their own weight
        const double e = obs[i].kind == kData && az >= 1.1 && az <= 2.5 ? emphasis : 1.0;
        obs[i].lam = lam0[i] * e * (0.05 + lw[i]);
      }
      solve();
      if (!lawson || it < 6) continue;
      double lmax = 0;
      for (size_t i = 0; i < obs.size(); ++i) {
        const Obs& o = obs[i];
        if (o.kind != kData || !o.real) continue;
        const double e = std::fabs(Phi(row_z(owner, row, o.u, o.n)) - Phi(o.z));
        lw[i] *= std::sqrt(e + 1e-6);
        lmax = std::max(lmax, lw[i]);
      }
      for (size_t i = 0; i < obs.size(); ++i)
        if (obs[i].kind == kData && obs[i].real && lmax > 0) lw[i] /= lmax;
    }
  };
  // Several fits: the plain weighted fit after 4 and after 24 steps of the
  // denominator, the minimax fit, and both with the emphasis. The one kept
  // has the smallest error around the 1-10% and 90-99% levels, with a third
  // of the largest error for p in [0.001, 0.999] as a floor (the minimax
  // steps on a linearised rational form do not always settle).
  auto score = [&] {
    double crit = 0, all = 0;
    for (const Obs& o : obs) {
      if (o.kind != kData || !o.real || !o.inside) continue;
      const double p = Phi(o.z);
      if (p < 0.001 || p > 0.999) continue;
      const double e = std::fabs(Phi(row_z(owner, row, o.u, o.n)) - p);
      all = std::max(all, e);
      const double az = std::fabs(o.z);
      if (az >= 1.2 && az <= 2.4) crit = std::max(crit, e);
    }
    return std::max(crit, all / 3);
  };
  // Largest probability error at the 1, 5, 10, 90, 95 and 99% points of
  // the simulated n that fall to this unit.
  auto critical = [&] {
    double worst = 0;
    for (const Unit* m : members) {
      const int mIdx = static_cast<int>(m - kUnits);
      for (int n : ns) {
        if (n < m->nlo || n > m->nhi) continue;
        const std::vector<double>* q = quantiles(m->fn, m->d, n);
        if (!q) continue;
        for (double z0 : dfsim::kCriticalZ) {
          double x = 0;
          if (find_unit(m->fn, m->d, n, dfsim::statistic_at(*q, z0), &x) != mIdx) continue;
          worst = std::max(worst, std::fabs(Phi(row_z(owner, row, x + m->shift, n)) - Phi(z0)));
        }
      }
    }
    return worst;
  };
  // Places where the row falls as s grows, over the whole range where each
  // member is used.
  // mark > 0: a slope row of that weight is added at each.
  auto falls = [&](double mark) {
    int count = 0;
    for (const Unit* m : members) {
      const int mIdx = static_cast<int>(m - kUnits);
      for (int n : check_ns(*m, ns)) {
        bool have = false;
        double prev = 0, prevX = 0;
        for (double s : use_grid(*m, n)) {
          double x = 0;
          if (find_unit(m->fn, m->d, n, s, &x) != mIdx) {
            have = false;
            continue;
          }
          const double z = row_z(owner, row, x + m->shift, n);
          if (have && z < prev - kFallTol) {
            ++count;
            if (mark > 0)
              obs.push_back({m, 0.5 * (x + prevX) + m->shift, n, 0.0, 0.0, false, false, kSlope, mark});
          }
          prev = z;
          prevX = x;
          have = true;
        }
      }
    }
    return count;
  };
  const bool rational = owner.den != kDenNone;
  const int steps = rational ? 24 : 16;
  const int rs = row_size(owner);
  struct Way {
    int steps;
    bool lawson;
    double emphasis;
  };
  const Way ways[] = {{rational ? 4 : 1, false, 1.0}, {steps, false, 1.0}, {steps, true, 1.0},
                      {steps, false, 8.0},           {steps, true, 8.0},  {steps, true, 40.0}};
  // The most accurate fit is kept, unless a monotone one is nearly as good
  // (within a fifth of its error, or under 0.0045): then the best monotone
  // one. The straight tail continuations are weighted more in later
  // rounds, which often makes the tails monotone.
  // A fit that misses a critical point by more than kCritTarget gives way
  // to the most accurate one that does not.
  struct Cand {
    std::vector<double> row;
    double score;
    bool mono;
    Way way;
    double boost;
    double crit;
  };
  std::vector<Cand> cands;
  const std::vector<double> lamStart = lam0;
  for (double boost : {1.0, 1e3, 1e6}) {
    for (size_t i = 0; i < obs.size(); ++i)
      if (obs[i].kind == kData && !obs[i].real) lam0[i] = lamStart[i] * boost;
    for (const Way& way : ways) {
      std::fill(lw.begin(), lw.end(), 1.0);
      std::fill(den.begin(), den.end(), 1.0);
      minimax(way.steps, way.lawson, way.emphasis);
      cands.push_back({std::vector<double>(row, row + rs), score(), falls(0) == 0, way, boost, critical()});
    }
  }
  auto within = [](const Cand& c) { return c.crit <= kCritTarget; };
  const Cand* best = &cands[0];
  for (const Cand& c : cands)
    if (c.score < best->score) best = &c;
  if (!within(*best)) {
    const Cand* in = nullptr;
    for (const Cand& c : cands)
      if (within(c) && (!in || c.score < in->score)) in = &c;
    if (in) best = in;
  }
  const double critLimit = std::max(kCritTarget, best->crit);
  const Cand* bestMono = nullptr;
  for (const Cand& c : cands)
    if (c.mono && c.crit <= std::max(0.005, critLimit) && (!bestMono || c.score < bestMono->score)) bestMono = &c;
  const double tolerated = std::max(1.2 * best->score, 0.0045);
  if (bestMono && bestMono->score <= tolerated) best = bestMono;
  std::copy(best->row.begin(), best->row.end(), row);
  refresh_den();
  if (!best->mono) {
    // None is monotone: a penalty iteration on the slope. The best way is
    // run again with rows at every grid point of the whole range of use
    // where the fit falls; the points found stay in the set (an active set
    // that only grows) and the weight of the slope rows grows tenfold a
    // round from a light one, so the first weight that makes the fit
    // monotone is the one kept. Kept when it stays within the tolerated
    // error and the critical points hold.
    const size_t base = obs.size();
    for (size_t i = 0; i < obs.size(); ++i)
      if (obs[i].kind == kData && !obs[i].real) lam0[i] = lamStart[i] * best->boost;
    bool mono = false;
    double slopeWeight = 1e-3;
    int round = 0;
    for (; round < kSlopeRounds && !mono; ++round) {
      falls(slopeWeight);
      for (size_t i = base; i < obs.size(); ++i) obs[i].lam = slopeWeight;
      std::fill(lw.begin(), lw.end(), 1.0);
      lw.resize(obs.size(), 1.0);
      den.assign(obs.size(), 1.0);
      minimax(best->way.steps, best->way.lawson, best->way.emphasis);
      mono = falls(0) == 0;
      slopeWeight = std::min(slopeWeight * 10, kSlopeWeightCap);
    }
    // Monotone matters more than the last digit elsewhere: the result is
    // kept within a looser tolerance as long as the critical points hold.
    const bool kept = mono && score() <= std::max(1.5 * best->score, kSlopeTolerance) && critical() <= critLimit;
    if (report)
      std::fprintf(stderr, "unit %2d n=%d..: slope rounds %d, %s, error %.5f (was %.5f), critical %.5f%s\n", idx,
                   ns.front(), round, mono ? "monotone" : "still falls", score(), best->score, critical(),
                   kept ? "" : ": not kept");
    if (!kept) {
      obs.resize(base);
      std::copy(best->row.begin(), best->row.end(), row);
    }
    den.assign(obs.size(), 1.0);
    refresh_den();
  }
  // The ties hold in the least-squares sense. A unit with one row for
  // several n cannot meet its neighbour exactly at every n, and where it
  // misses on the wrong side the surface steps down at the boundary: the
  // ties of that side are moved by the largest miss (and the gap) and the
  // fit is run again, the same way.
  for (int round = 0; round < 4; ++round) {
    double miss[2] = {0.0, 0.0};  // right of the boundary, left of it
    for (const Obs& o : obs) {
      if (o.kind != kTie) continue;
      const double v = o.side * (o.bound - row_z(owner, row, o.u, o.n));
      if (v > 0) miss[o.side > 0 ? 0 : 1] = std::max(miss[o.side > 0 ? 0 : 1], v);
    }
    if (miss[0] == 0 && miss[1] == 0) break;
    for (Obs& o : obs)
      if (o.kind == kTie) o.z += o.side * (miss[o.side > 0 ? 0 : 1] + (miss[o.side > 0 ? 0 : 1] > 0 ? kTieGap : 0.0));
    if (report) std::fprintf(stderr, "unit %2d n=%d..: ties moved by %.3g and %.3g\n", idx, ns.front(), miss[0], miss[1]);
    for (size_t i = 0; i < obs.size(); ++i)
      if (obs[i].kind == kData && !obs[i].real) lam0[i] = lamStart[i] * best->boost;
    std::fill(lw.begin(), lw.end(), 1.0);
    lw.resize(obs.size(), 1.0);
    den.assign(obs.size(), 1.0);
    minimax(best->way.steps, best->way.lawson, best->way.emphasis);
  }
  if (!report) return;
  double worst = 0, worstMid = 0, minDen = HUGE_VAL;
  for (const Obs& o : obs) {
    minDen = std::min(minDen, den_value(owner, row, o.u));
    if (o.kind != kData || !o.real || !o.inside) continue;
    const double e = std::fabs(Phi(row_z(owner, row, o.u, o.n)) - Phi(o.z));
    worst = std::max(worst, e);
    const double p = Phi(o.z);
    if (p >= 0.001 && p <= 0.999) worstMid = std::max(worstMid, e);
  }
  g_worst_all = std::max(g_worst_all, worst);
  g_worst_mid = std::max(g_worst_mid, worstMid);
  std::fprintf(stderr, "unit %2d %-15s d=%2d n=%d..%d: max|dp| %.5f (p in [.001,.999]: %.5f)%s\n",
               idx, fn_name(owner.fn), owner.d, std::max(ns.front(), owner.nlo),
               std::min(ns.back(), owner.nhi), worst, worstMid,
               minDen <= 0 ? "  DENOMINATOR NOT POSITIVE" : "");
}

void fit_unit(int idx, bool anchor, bool report) {
  const Unit& u = kUnits[idx];
  double* base = g_coef.data() + kGenOffsets.at[idx];
  std::vector<int> grid = dfsim::n_grid(u.d);
  if (u.perN) {
    for (int n = u.nlo; n <= u.nhi; ++n) fit_row(idx, {n}, base + (n - u.nlo) * row_size(u), anchor, report);
    g_fitted[idx] = true;
    return;
  }
  std::vector<int> ns;
  for (int n : grid) ns.push_back(n);
  fit_row(idx, ns, base, anchor, report);
  g_fitted[idx] = true;
}

// Counts the (fn, d, n) whose surface falls somewhere as s grows: over a
// 0.01 grid on [-60, 60], geometric steps out to 1e4 and both sides of
// every region boundary, for every n up to 130 and for large n.
int monotone_report() {
  int bad = 0;
  for (Fn f : {kRhoZero, kRhoSingle, kRhoTrend, kTauZero, kTauSingle, kTauTrend}) {
    for (int d : dfsim::kPeriods) {
      if ((f == kRhoTrend || f == kTauTrend) && d != 1) continue;
      const std::vector<double> g = dfsim::whole_range_grid(f, d);
      std::vector<int> ns;
      for (int n = 5; n <= 130; ++n) ns.push_back(n);
      for (int n : {150, 200, 300, 500, 1000, 2000, 100000, 10000000}) ns.push_back(n);
      for (int n : ns) {
        double z = 0, prev = -HUGE_VAL, prevS = 0;
        if (!surface_z(f, d, n, 0.0, g_coef.data(), &z) && !surface_z(f, d, n, 10.0, g_coef.data(), &z))
          continue;  // n below the surfaces
        for (double s : g) {
          if (!surface_z(f, d, n, s, g_coef.data(), &z)) {
            prev = -HUGE_VAL;
            continue;
          }
          if (z < prev - kFallTol) {
            std::fprintf(stderr, "not monotone: %s d=%d n=%d s=%.9g (after %.9g) dz=%.3g\n", fn_name(f), d,
                         n, s, prevS, z - prev);
            ++bad;
            break;
          }
          prev = z;
          prevS = s;
        }
      }
    }
  }
  return bad;
}

// Probability error of the whole surface at the 1, 5, 10, 90, 95 and 99%
// points of every simulated (fn, d, n); counts those beyond 0.005.
int critical_report(double* worstOut) {
  int bad = 0;
  double worst = 0;
  for (Fn f : {kRhoZero, kRhoSingle, kRhoTrend, kTauZero, kTauSingle, kTauTrend}) {
    for (int d : dfsim::kPeriods) {
      if ((f == kRhoTrend || f == kTauTrend) && d != 1) continue;
      for (int n : dfsim::n_grid(d)) {
        const std::vector<double>* q = quantiles(f, d, n);
        if (!q) continue;
        for (double z0 : dfsim::kCriticalZ) {
          const double s = dfsim::statistic_at(*q, z0);
          double z = 0;
          if (!surface_z(f, d, n, s, g_coef.data(), &z)) continue;
          const double e = std::fabs(Phi(z) - Phi(z0));
          worst = std::max(worst, e);
          if (e > 0.005) {
            ++bad;
            std::fprintf(stderr, "critical: %s d=%d n=%d p=%.2f s=%.4f dp=%.4f\n", fn_name(f), d, n,
                         Phi(z0), s, Phi(z) - Phi(z0));
          }
        }
      }
    }
  }
  *worstOut = worst;
  return bad;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: dfsim_fit QUANTILES OUT.cpp\n");
    return 2;
  }
  if (!dfsim::read_quantiles(argv[1], &g_q)) {
    std::fprintf(stderr, "dfsim_fit: cannot read %s\n", argv[1]);
    return 1;
  }
  std::string header;
  for (size_t at = 0; at < g_q.comments.size();) {
    const size_t end = g_q.comments.find('\n', at);
    header += "//" + g_q.comments.substr(at, end == std::string::npos ? std::string::npos : end - at + 1);
    at = end == std::string::npos ? g_q.comments.size() : end + 1;
  }
  // Units without region bounds first: the others are tied to them, and to
  // earlier units of the table, at their boundaries.
  for (int pass = 0; pass < 2; ++pass)
    for (int i = 0; i < kUnitCount; ++i) {
      const Unit& u = kUnits[i];
      const bool open = !std::isfinite(u.xlo) && !std::isfinite(u.xhi);
      if (holds_rows(u) && open == (pass == 0)) fit_unit(i, true, true);
    }
  const int bad = monotone_report();
  double critWorst = 0;
  const int critBad = critical_report(&critWorst);
  std::fprintf(stderr, "critical points: %d beyond 0.005, largest %.5f\n", critBad, critWorst);
  std::fprintf(stderr, "largest |dp| %.5f, within p in [.001,.999] %.5f; %d non-monotone (fn, d, n)\n",
               g_worst_all, g_worst_mid, bad);

  FILE* out = std::fopen(argv[2], "w");
  if (!out) return 1;
  std::fprintf(out,
               "// Generated by tools/dfsim/dfsim_fit from tools/dfsim/quantiles.txt; do not edit.\n"
               "%s"
               "// Each unit of tarvelix/prob/dfshape.h is fitted by weighted least squares on\n"
               "// the normal deviates of 173 quantile levels (Phi(-4.3) .. Phi(4.3)), 18\n"
               "// ways (plain or minimax in probability, the 1-10%% and 90-99%% levels\n"
               "// weighted 1, 8 or 40 times, at three weights of the tail continuations);\n"
               "// the fit with the smallest error there is kept, or a monotone one nearly\n"
               "// as good, but none that misses a 1, 5, 10, 90, 95 or 99%% point by more\n"
               "// than 0.0048 when another does not; where none is monotone, a penalty\n"
               "// iteration on the slope over the whole range of use; ties to a\n"
               "// neighbour that would step down are moved to the rising side.\n"
               "// Largest probability error against the simulated quantiles inside the\n"
               "// fitted regions: %.4f over all levels, %.4f for p in [0.001, 0.999];\n"
               "// at the 1, 5, 10, 90, 95 and 99%% points of every simulated (d, n):\n"
               "// %.4f, %d of them beyond 0.005. The simulation's own standard error is\n"
               "// at most %.5f. Checked over the whole range of s (every n up to 130 and\n"
               "// some large n), %d (function, d, n) still fall somewhere, nearly all in\n"
               "// the far tails.\n",
               header.c_str(), g_worst_all, g_worst_mid, critWorst, critBad,
               0.5 / std::sqrt(static_cast<double>(g_q.fewestDraws)), bad);
  std::fprintf(out, "#include \"tarvelix/prob/dfshape.h\"\n\nnamespace dfshape {\n\n");
  std::fprintf(out, "const double kGenCoef[kGenCount] = {\n");
  for (int i = 0; i < kUnitCount; ++i) {
    if (!holds_rows(kUnits[i])) continue;
    const Unit& u = kUnits[i];
    char band[48];
    if (u.nhi == kNMax)
      std::snprintf(band, sizeof band, "n >= %d", u.nlo);
    else
      std::snprintf(band, sizeof band, "n %d-%d", u.nlo, u.nhi);
    std::fprintf(out, "    // unit %d: %s, d = %d, %s%s\n", i, fn_name(u.fn), u.d, band,
                 u.perN ? ", one row per n" : "");
    const int cnt = rows(u) * row_size(u);
    const double* c = g_coef.data() + kGenOffsets.at[i];
    for (int k = 0; k < cnt; ++k)
      std::fprintf(out, "%s%.17g,%s", k % 3 == 0 ? "    " : " ", c[k], k % 3 == 2 || k == cnt - 1 ? "\n" : "");
  }
  std::fprintf(out, "};\n\n}  // namespace dfshape\n");
  return std::fclose(out) == 0 ? 0 : 1;
}
