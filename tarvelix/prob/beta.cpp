#include "tarvelix/prob/beta.h"

#include <cmath>

#include "tarvelix/frame/machine.h"
#include "host/missing.h"
#include "tarvelix/prob/gamma.h"
#include "tarvelix/prob/log1p.h"
#include "tarvelix/prob/normal.h"
#include "tarvelix/prob/pguard.h"

using namespace prob_detail;

namespace {

constexpr double kShapeMax = 2147483647.0;
constexpr double kExpFloor = -708.3964185;
constexpr double kTinyDens = 5.562684646268004e-305;
constexpr double kLogZero = -kSqrtMaxDoubleRoundedUp;
constexpr double kXLo = 2.225073858507202e-293;
constexpr double kXHi = 0.999999999999889;
constexpr double kSearchPMax = 0.9999999894632878;
constexpr double kHalfLog2Pi = 0.9189385332046728;

// The continued fraction R for working shapes p >= 1, q at y (yc = 1 - y).
// Returns whether it settled within maxSteps steps; *R is the last ratio
// either way.
bool beta_frac(double y, double yc, double p, double q, double tol, double* R, int32_t maxSteps = 399) {
  double r = yc / y;
  double n1 = 0.0, n = 1.0, d1 = 1.0, d = 1.0;
  double cur = 1.0, prev = 0.0;
  // Running numerators and denominators of c_k and d_k.
  double cnum = p * (1.0 - q);
  double dnum = p + q;
  double cden = r * p * (p + 1.0);
  double dden = cden + 2.0 * r * (p + 1.0);
  for (int32_t k = 1; k <= maxSteps; ++k) {
    if (std::fabs(cur - prev) < tol * cur) {
      *R = cur;
      return true;
    }
    double c = cnum / cden;
    double dk = dnum / dden;
    n1 = n + c * n1;
    d1 = d + c * d1;
    n = n1 + dk * n;
    d = d1 + dk * d;
    prev = cur;
    if (d == 0.0) {
      cur = kMaxDouble;
    } else {
      cur = n / d;
      int e;
      double m = std::frexp(d, &e);
      if (e > 354 || e < -354) {
        d = m;
        n = pldexp(n, -e);
        n1 = pldexp(n1, -e);
        d1 = pldexp(d1, -e);
      }
    }
    cnum += p - q + 2.0 * k;
    dnum += p + q + 2.0 * k;
    cden = dden + 2.0 * r * (p + 2.0 * k);
    dden = cden + 2.0 * r * (p + 2.0 * k + 1.0);
  }
  *R = cur;
  return std::fabs(cur - prev) < tol * cur;
}

// The working problem: exchanged to (1 - x, b, a) past the bulk of the
// distribution, so that the fraction always computes the smaller side.
bool beta_exchange(double x, double a, double b) {
  double s = std::sqrt(a * b / (a + b + 1.0));
  return x * (a + b) > a + 2.0 * s || 6.0 * x + x * (a + b) > a + 3.0;
}

// x * y - r exactly up to the last rounding (products split by Dekker's
// method; no fused multiply-add).
double prod_minus(double x, double y, double r) {
  auto split = [](double v, double& hi, double& lo) {
    const double c = 134217729.0 * v;
    hi = c - (c - v);
    lo = v - hi;
  };
  const double p = x * y;
  double xh, xl, yh, yl;
  split(x, xh, xl);
  split(y, yh, yl);
  const double err = ((xh * yh - p) + xh * yl + xl * yh) + xl * yl;
  return (p - r) + err;
}

// log of the beta density. For two large shapes the terms a log x,
// b log(1 - x) and log B(a, b) are each about a + b in size and cancel to a
// small number; there the density is formed about the mean a / (a + b)
// with Stirling's form of B, so only the small differences are rounded.
double beta_logdens(double x, double a, double b) {
  const double s = a + b;
  const double sLo = a >= b ? (a - s) + b : (b - s) + a;  // a + b = s + sLo exactly
  // d = x (a + b) - a; then (1 - x)(a + b) - b = -d.
  const double d = prod_minus(x, s, a) + x * sLo;
  // Away from the mean the terms no longer cancel and the plain sum is as
  // good (and 1 + d/a would lose the digits of a small x).
  if (!(a >= 15.0 && b >= 15.0) || !(std::fabs(d / a) < 0.25 && std::fabs(d / b) < 0.25))
    return (b - 1.0) * log1p_series(-x) - lbeta(a, b) + (a - 1.0) * std::log(x);
  return a * log1pmx(d / a) + b * log1pmx(-d / b) + 0.5 * std::log(a / s * b) - kHalfLog2Pi -
         (stirling_corr(a) + stirling_corr(b) - stirling_corr(s)) - std::log(x) - log1p_series(-x);
}

double normal_deviate(double pp) {
  double y = std::sqrt(-2.0 * std::log(pp));
  return y - (2.30753 + 0.27061 * y) / (1.0 + (0.99229 + 0.04481 * y) * y);
}

}  // namespace

int32_t betainc(double x, double a, double b, double* I, double* dens) {
  if (a > kShapeMax || b > kShapeMax) return 1;
  if (!(x >= 0.0 && x <= 1.0) || !(a > 0.0) || !(b > 0.0)) {
    *I = -1.0;
    *dens = 0.0;
    return -1;
  }
  if (x == 0.0 || x == 1.0) {
    *I = x;
    *dens = 0.0;
    return 0;
  }
  double L = (a - 1.0) * std::log(x) + (b - 1.0) * log1p_series(-x) - lbeta(a, b);
  if (L < kExpFloor) {
    *dens = 0.0;
    *I = x > a / (a + b) ? 1.0 : 0.0;
    return 0;
  }
  double f = pexp(L);
  bool swap = beta_exchange(x, a, b);
  double y = swap ? 1.0 - x : x;
  double yc = swap ? x : 1.0 - x;
  double p = swap ? b : a;
  double q = swap ? a : b;
  bool shift = p < 1.0;
  double R;
  double v;
  if (!beta_frac(y, yc, shift ? p + 1.0 : p, q, 8.881784197001256e-16, &R)) {
    if ((a > 5000.0 && b > 100.0) || (b > 5000.0 && a > 100.0)) {
      // Paulson's normal approximation where the fraction is too slow.
      const double ninth = 0.1111111111111111;
      double c = std::cbrt(b * x / (a * (1.0 - x)));
      double z = ((1.0 - ninth / b) * c - 1.0 + ninth / a) / std::sqrt(ninth / a + c * c * ninth / b);
      v = probnorm(z);
      if (v < 0.0) v = 0.0;
      if (v > 1.0) v = 1.0;
      *I = v;
      *dens = f;
      return 0;
    }
    *I = -1.0;
    *dens = 0.0;
    return -1;
  }
  double tail = shift ? y * f * (yc + (p + q) * y * R / (p + 1.0)) / p : y * f * R / p;
  v = swap ? 1.0 - tail : tail;
  if (v < 0.0) v = 0.0;
  if (v > 1.0) v = 1.0;
  *I = v;
  *dens = f;
  return 0;
}

int32_t betainc_log(BetaIncRecord* rec) {
  if (rec->tol < 5.551115123125785e-16) rec->tol = 5.551115123125785e-16;
  double x = rec->x, a = rec->a, b = rec->b;
  rec->savedX = x;
  rec->savedA = a;
  rec->savedB = b;
  rec->aLess1 = a - 1.0;
  if (a > kShapeMax || b > kShapeMax || !(x >= 0.0 && x <= 1.0) || !(a > 0.0) || !(b > 0.0) ||
      (x == 0.0 && a != 1.0) || (x == 1.0 && b != 1.0))
    return 1;
  rec->aPlusB = a + b;
  // The ends: the density is b at 0 (a = 1) and a at 1 (b = 1); one tail is
  // empty there.
  if (x == 0.0) {
    rec->logDens = std::log(b);
    rec->logP = kLogZero;
    rec->logQ = 0.0;
    rec->logTail = kLogZero;
    return 0;
  }
  if (x == 1.0) {
    rec->logDens = std::log(a);
    rec->logP = 0.0;
    rec->logQ = kLogZero;
    rec->logTail = kLogZero;
    return 0;
  }
  rec->logDens = beta_logdens(x, a, b);
  bool swap = beta_exchange(x, a, b);
  double y = swap ? 1.0 - x : x;
  double p = swap ? b : a;
  double q = swap ? a : b;
  rec->x = y;
  rec->a = p;
  rec->b = q;
  rec->xc = swap ? x : 1.0 - x;
  rec->swapped = swap;
  bool shift = p < 1.0;
  if (shift) {
    rec->aLess1 = p;
    rec->a = p + 1.0;
    rec->shifted = 1;
  }
  // The caller's arguments again, on every return.
  auto restore = [rec] {
    rec->x = rec->savedX;
    rec->a = rec->savedA;
    rec->b = rec->savedB;
    rec->swapped = 0;
    rec->shifted = 0;
  };
  double R = 1.0;
  // Near the bulk of two large shapes the fraction needs on the order of
  // sqrt(p q / (p + q)) steps; an unsettled fraction is no value.
  const double spread = std::sqrt(rec->a * q / (rec->a + q));
  const int32_t steps = static_cast<int32_t>(std::fmax(399.0, 40.0 * spread + 100.0));
  if (y > kMinNormal && !beta_frac(y, rec->xc, rec->a, q, rec->tol, &R, steps)) {
    restore();
    return 1;
  }
  double v = shift ? (rec->xc + y * R * rec->aPlusB / (p + 1.0)) / p : R / p;
  double l = std::log(y) + std::log(v) + rec->logDens;
  if (l > 0.0) l = 0.0;
  rec->logTail = l;
  double e = pexp(l);
  double other = e < 1.0 ? log1p_series(-e) : kLogZero;
  if (swap) {
    rec->logQ = l;
    rec->logP = other;
  } else {
    rec->logP = l;
    rec->logQ = other;
  }
  restore();
  return 0;
}

int32_t beta_logpdf(double x, double a, double b, double* out) {
  if (!(x >= 0.0 && x <= 1.0) || !(a > 0.0) || !(b > 0.0)) return 1;
  if (x == 0.0) {
    *out = a == 1.0 ? std::log(b) : kMissing;
    return 0;
  }
  if (x == 1.0) {
    *out = b == 1.0 ? std::log(a) : kMissing;
    return 0;
  }
  *out = (a - 1.0) * std::log(x) + (b - 1.0) * log1p_series(-x) - lbeta(a, b);
  return 0;
}

namespace {

struct SearchPoint {
  double w, x, g, logP;
};

// One evaluation of the search at w; status 1 when betainc_log fails or the
// clamped point shows the quantile outside [xLo, xHi].
int32_t search_eval(BetaIncRecord* rec, double w, SearchPoint* pt) {
  double x = pexp(-pexp(-w));
  rec->clamp = 0;
  if (x < rec->xLo) {
    x = rec->xLo;
    rec->clamp = 1;
  } else if (x > rec->xHi) {
    x = rec->xHi;
    rec->clamp = 2;
  }
  rec->x = x;
  if (betainc_log(rec) != 0) return 1;
  if (rec->clamp == 1 && rec->logP > rec->logTarget) return 1;
  if (rec->clamp == 2 && rec->logP < rec->logTarget) return 1;
  pt->w = w;
  pt->x = x;
  pt->logP = rec->logP;
  pt->g = rec->logP - rec->logQ;
  return 0;
}

}  // namespace

int32_t betainc_inv_search(BetaIncRecord* rec) {
  if (rec->a < 1e-12 || rec->b < 0.001) return 1;
  double T;
  if (rec->mode & kBetaUpper) {
    if (rec->q == 0.0 || rec->q > kSearchPMax) return 1;
    T = std::log((1.0 - rec->q) / rec->q);
  } else {
    if (rec->p == 0.0 || rec->p > kSearchPMax) return 1;
    T = std::log(rec->p / (1.0 - rec->p));
  }
  rec->wTol = 1e-7;
  if (rec->xLo == 0.0) rec->xLo = kXLo;
  if (rec->xHi == 0.0) rec->xHi = kXHi;
  double L = rec->logTarget;
  // Work in w = -log(-log x); a start outside (0, 1) is taken from the ends.
  double x0 = rec->x0;
  if (!(x0 >= rec->xLo)) x0 = rec->xLo;
  if (!(x0 <= rec->xHi)) x0 = rec->xHi;
  SearchPoint u, v;
  if (search_eval(rec, -std::log(-std::log(x0)), &v) != 0) return 1;
  if (v.logP == L) return 0;
  // Bracket by whole steps in w.
  double dir = v.logP > L ? -1.0 : 1.0;
  u = v;
  for (int i = 0; i < 30; ++i) {
    if (dir < 0.0 ? !(v.logP > L) : !(v.logP < L)) break;
    u = v;
    if (search_eval(rec, u.w + dir, &v) != 0) return 1;
  }
  // Secant steps on the log odds.
  for (int i = 0; i < 30; ++i) {
    double d = v.g - u.g;
    if (std::fabs(d) < std::fabs(T) * rec->tol) return 0;
    double wn = u.w + (T - u.g) * (v.w - u.w) / d;
    SearchPoint nw;
    if (search_eval(rec, wn, &nw) != 0) return 1;
    if (std::fabs(u.w - wn) < rec->wTol * std::fabs(wn)) return 0;
    v = u;
    u = nw;
  }
  return 1;
}

int32_t betainc_inv(BetaIncRecord* rec) {
  if (rec->mode == 0) rec->mode = kBetaLogTails;
  double a = rec->a, b = rec->b;
  if (!(a > 0.0) || !(b > 0.0)) return 1;
  uint32_t mode = rec->mode;
  if (mode & kBetaLogTails) {
    if (!(rec->x >= 0.0 && rec->x <= 1.0)) return 1;
    if ((mode & kBetaLower) && !(rec->p >= 0.0 && rec->p <= 1.0)) return 1;
    return betainc_log(rec);
  }
  if ((mode & kBetaLower) && !(rec->p >= 0.0 && rec->p <= 1.0)) return 1;
  if ((mode & kBetaUpper) && !(rec->q >= 0.0 && rec->q <= 1.0)) return 1;
  if (!(mode & (kBetaLower | kBetaUpper))) {
    if (mode & kBetaLogDens) return beta_logpdf(rec->x, a, b, &rec->logDens);
    return 0;
  }
  double L;
  if (mode & kBetaUpper) {
    if (rec->q == 0.0) {
      rec->x = 1.0;
      return 0;
    }
    if (rec->q == 1.0) {
      rec->x = 0.0;
      return 0;
    }
    rec->p = 1.0 - rec->q;
    L = log1p_series(-rec->q);
  } else {
    if (rec->p == 0.0) {
      rec->x = 0.0;
      return 0;
    }
    if (rec->p == 1.0) {
      rec->x = 1.0;
      return 0;
    }
    L = std::log(rec->p);
  }
  rec->logTarget = L;
  rec->xLo = kXLo;
  rec->xHi = kXHi;

  // The quantile must lie inside [xLo, xHi].
  rec->x = rec->xLo;
  if (betainc_log(rec) != 0 || rec->logP > L) return 1;
  rec->x = rec->xHi;
  if (betainc_log(rec) != 0 || rec->logP < L) return 1;

  double p = rec->p;
  double alpha = p < 1.0 - p ? p : 1.0 - p;
  // An upper-tail request knows 1 - p exactly.
  if ((mode & kBetaUpper) && rec->q < 0.5) alpha = rec->q;
  double pp = a, qq = b;
  rec->flip = 0;
  if (p > 0.5) {
    pp = b;
    qq = a;
    rec->flip = 1;
  }
  double y = normal_deviate(alpha);
  double x0;
  if (pp > 1.0 && qq > 1.0) {
    double s = 1.0 / (2.0 * pp - 1.0), t = 1.0 / (2.0 * qq - 1.0);
    double h = 2.0 / (s + t);
    double r = (y * y - 3.0) / 6.0;
    double w = y * std::sqrt(h + r) / h - (t - s) * (r + 0.8333 - 0.6666 / h);
    x0 = pp / (pp + qq * pexp(pldexp(w, 1)));
    rec->halley = 1;
  } else {
    x0 = pp / (pp + qq) - y * std::sqrt(pp * qq / ((pp + qq) * (pp + qq + 1.0)));
    if (x0 < 1e-9) x0 = pexp(std::log(alpha) / pp);
    rec->halley = 0;
  }
  rec->x = -1.0;
  rec->x0 = x0;

  double x = x0;
  for (int k = 1; k <= 30; ++k) {
    double I, f;
    if (betainc(x, pp, qq, &I, &f) != 0) break;
    double Ic = I < 0.0 ? 0.0 : (I > 1.0 ? 1.0 : I);
    double delta = Ic - alpha;
    double xn;
    if (f < kTinyDens) {
      xn = I > alpha ? 0.0 : 1.0;
    } else {
      double g = f;
      if (rec->halley) g = f - ((pp - 1.0) / x - (qq - 1.0) / (1.0 - x)) * delta / 2.0;
      xn = x - delta / g;
    }
    if (xn >= 1.0)
      xn = pldexp(x + 1.0, -1);
    else if (xn <= 0.0)
      xn = pldexp(x, -1);
    if (std::fabs(delta) < 1e-7 * alpha) {
      if (k == 30) break;
      rec->x = rec->flip ? 1.0 - xn : xn;
      return 0;
    }
    x = xn;
  }
  return betainc_inv_search(rec);
}

int32_t betainc_inv_newton(double p, double a, double b, double* xout) {
  if (p == 0.0) {
    *xout = 0.0;
    return 0;
  }
  if (p == 1.0) {
    *xout = 1.0;
    return 0;
  }
  bool swap = p > 0.5;
  double pp = p;
  if (swap) {
    double t = a;
    a = b;
    b = t;
    pp = 1.0 - p;
  }
  double y = normal_deviate(pp);
  bool halley = !(a <= 1.0 || b <= 1.0);
  double x;
  if (!halley) {
    x = a / (a + b) - y * std::sqrt(a * b / ((a + b) * (1.0 + a + b)));
    if (x < 1e-9) x = pexp(std::log(pp) / a);
  } else {
    double r = 1.0 / (2.0 * b - 1.0), t = 1.0 / (2.0 * a - 1.0);
    double h = 2.0 / (r + t);
    double lam = (y * y - 3.0) / 6.0;
    double w = y * std::sqrt(h + lam) / h - (r - t) * (lam + 0.8333 - 0.6666 / h);
    x = a / (a + b * pexp(pldexp(w, 1)));
  }
  double tol = pp * 1e-7;
  for (int it = 0; it < 30; ++it) {
    double I, f;
    if (betainc(x, a, b, &I, &f) != 0) return 1;
    double d = I - pp;
    double cand;
    if (f < kTinyDens) {
      cand = I > pp ? 0.0 : 1.0;
    } else {
      double step = halley ? d / (f - 0.5 * d * ((a - 1.0) / x - (b - 1.0) / (1.0 - x))) : d / f;
      cand = x - step;
    }
    if (cand >= 1.0)
      x = pldexp(x + 1.0, -1);
    else if (cand <= 0.0)
      x = pldexp(x, -1);
    else
      x = cand;
    if (std::fabs(d) < tol) {
      *xout = swap ? 1.0 - x : x;
      return 0;
    }
  }
  return 1;
}
