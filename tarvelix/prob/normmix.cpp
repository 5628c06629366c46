/*
 * Adds up weighted normal components in logarithms, so that very small tails stay usable, and
 * inverts the sum for quantiles. normmix_eval checks and normalises the record once, then passes
 * it to normmix_logcdf or, for modes 2 and 4, to normmix_quantile, which sorts the components,
 * chooses two starting points and evaluates the mixture at each trial point. The record carries
 * the shared state: evalAt writes x and copies back the three logs. Calling the value or quantile
 * routine directly skips the checks and the normalising.
 */
#include "tarvelix/prob/normmix.h"

#include <cmath>
#include <utility>

#include "tarvelix/frame/machine.h"
#include "host/missing.h"
#include "tarvelix/frame/zmath.h"
#include "tarvelix/prob/log1p.h"
#include "tarvelix/prob/normal.h"

namespace {

constexpr double kLogZero = -9007199254740992.0;  // -2^53 stands for log 0
constexpr double kSdFloor = 1.053671212772351e-08;
constexpr double kHalfLog2Pi = 0.9189385332046728;
constexpr double kLn2 = 0.6931471805599453;
// Applied to logs and to x alike. In a log, 1e-5 is a relative error of about 1e-5 in the
// probability; in x it is absolute.
constexpr double kTol = 1e-5;

// Replaces *S by log(e^S + e^t). Factoring out the larger log keeps the exponent negative, so it
// cannot overflow. Equal logs add ln 2: two terms of log 0.25 give log 0.5.
void logAdd(double* S, double t) {
  if (t < *S) {
    *S = *S + log1p_series(expchk(t - *S));
  } else if (t > *S) {
    *S = t + log1p_series(expchk(*S - t));
  } else {
    *S = *S + kLn2;
  }
}

// Shell sort by ascending mean; equal means are exchanged as well.
void sortByMean(NormMixRecord* r) {
  const int32_t n = r->n;
  for (int32_t gap = n / 2; gap > 0; gap /= 2) {
    for (int32_t i = gap; i < n; ++i) {
      for (int32_t j = i; j >= gap && r->means[j] <= r->means[j - gap]; j -= gap) {
        std::swap(r->means[j], r->means[j - gap]);
        std::swap(r->weights[j], r->weights[j - gap]);
        std::swap(r->sds[j], r->sds[j - gap]);
      }
    }
  }
}

struct Pt {
  double x, logF, logS, logDens;
};

// Evaluates at x and returns the point. Status of normmix_logcdf.
int32_t evalAt(NormMixRecord* r, double x, Pt* pt) {
  r->x = x;
  const int32_t rc = normmix_logcdf(r);
  *pt = {x, r->logF, r->logS, r->logDens};
  return rc;
}

// The quantity compared with r->target, so evalKind must be set before a bracket point is read.
double valueOf(const NormMixRecord* r, const Pt& p) { return r->evalKind == 3 ? p.logS : p.logF; }
// Slope of log F, which is f / F; subtracting the logs first avoids dividing two tiny numbers.
double slopeOf(const Pt& p) { return expchk(p.logDens - p.logF); }

// Value of the cubic Hermite interpolant of log F on [a, b] (times h^2) and
// of its derivative (times h^2).
struct Hermite {
  // c0 makes P(b) = Vb, and c1 then makes P(a) = Va; da and db are the slopes at the ends. At x =
  // b, u is 0 and dP reduces to db.
  double a, b, h, Va, Vb, da, db, c0, c1;
  double P(double x) const {
    const double w = x - a, u = x - b;
    return ((db * w * w * w + da * u * u * u) / 3.0 + c0 + c1 * u * u * (w / 2.0 - u / 6.0)) / (h * h);
  }
  double dP(double x) const {
    const double w = x - a, u = x - b;
    return (db * w * w + c1 * u * w + da * u * u) / (h * h);
  }
};

// Solves P(x) = L by Newton steps; false when the iterates leave [a, b]
// twice.
bool hermiteSolve(const Hermite& H, double L, double* xOut) {
  double x0 = H.a;
  // The roots of dP are found as ratios w / u and turned back into abscissas by x = (a - b r) / (1
  // - r). The smaller turning point decides which end Newton starts from; without one it starts at
  // a.
  const double disc = H.c1 * H.c1 - 4.0 * H.da * H.db;
  if (disc > 0.0) {
    const double sq = std::sqrt(disc);
    const double r1 = (-H.c1 + sq) / (2.0 * H.db), r2 = (-H.c1 - sq) / (2.0 * H.db);
    const double x1 = (H.a - H.b * r1) / (1.0 - r1), x2 = (H.a - H.b * r2) / (1.0 - r2);
    const double xs = std::fmin(x1, x2);
    x0 = H.P(xs) > L ? H.a : H.b;
  }
  bool restarted = false;
  double x = x0;
  for (int k = 0; k < 30; ++k) {
    const double step = (H.P(x) - L) / H.dP(x);
    const double xn = x - step;
    // The negated test also catches a NaN step. The first exit restarts from the opposite end, the
    // second gives up.
    if (!(xn >= H.a && xn <= H.b)) {
      if (restarted) return false;
      restarted = true;
      x = x0 == H.a ? H.b : H.a;
      continue;
    }
    x = xn;
    if (std::fabs(step) < 1e-7 * std::fmax(std::fabs(x), 0.001)) break;
  }
  *xOut = std::fmin(std::fmax(x, H.a), H.b);
  // Also reached when 30 steps have not settled; the caller evaluates the mixture itself at this
  // point, so it only serves as a trial.
  return true;
}

}  // namespace

int32_t normmix_logcdf(NormMixRecord* r) {
  double F = kLogZero, S = kLogZero, D = kLogZero;
  for (int32_t i = 0; i < r->n; ++i) {
    const double w = r->weights[i];
    if (!(w > 0.0)) continue;
    // An sd of 0 is accepted: the floor avoids a division by zero and makes the component a very
    // steep step.
    const double sd = r->sds[i] <= kSdFloor ? kSdFloor : r->sds[i];
    const double z = (r->x - r->means[i]) / sd;
    const double ld = -0.5 * z * z - kHalfLog2Pi;
    double L;
    // L is the log of the area beyond |z|. Further out norm_tail supplies that area divided by the
    // density, so adding ld in logs avoids forming the tiny area itself.
    if (std::fabs(z) < 5.0) {
      L = std::log(erfc_cody(std::fabs(z) * 0.7071067811865476) / 2.0);
    } else {
      double R;
      if (norm_tail(std::fabs(z), &R) != 0) {
        r->logF = r->logS = r->logDens = kMissing;
        return 1;
      }
      L = std::log(R) + ld;
    }
    double lower, upper;
    // The smaller tail comes straight from L and the larger one as log(1 - e^L). At z = 0 both are
    // log 0.5.
    if (z > 0.0) {
      lower = log1p_series(-expchk(L));
      upper = L;
    } else {
      lower = L;
      upper = log1p_series(-expchk(L));
    }
    const double lw = std::log(w);
    logAdd(&F, lower + lw);
    logAdd(&S, upper + lw);
    logAdd(&D, lw + ld - std::log(sd));
  }
  // Rounding can lift a log probability just above 0. The density is not capped, as a narrow
  // component may well exceed 1.
  r->logF = std::fmin(F, 0.0);
  r->logS = std::fmin(S, 0.0);
  r->logDens = D;
  return 0;
}

int32_t normmix_quantile(NormMixRecord* r) {
  if (r->mode != kNormMixLowerQ && r->mode != kNormMixUpperQ) return 1;
  // Nothing to search in an empty record.
  if (r->n <= 0) return 1;
  // The scan below walks the components in ascending mean.
  sortByMean(r);
  const int32_t n = r->n;
  const bool lowerQ = r->mode == kNormMixLowerQ;
  // Log targets for F and for 1 - F: p = 0.01 gives log 0.01 and log 0.99. log1p keeps the digits
  // that forming 1 - p would lose for a tiny p.
  const double L1 = lowerQ ? std::log(r->p) : log1p_series(-r->q);
  const double L2 = lowerQ ? log1p_series(-r->p) : std::log(r->q);

  Pt a{}, b{}, pt{};
  int32_t rc;
  r->evalKind = 1;
  int32_t found = -1;
  for (int32_t i = 0; i < n; ++i) {
    if ((rc = evalAt(r, r->means[i], &pt)) != 0) return rc;
    if (pt.logF > L1) {
      found = i;
      break;
    }
  }
  // The target lies left of the lowest mean, where F is at most 1/2. So z is negative, and the
  // first component's own quantile gives a starting point further left.
  if (found == 0) {
    r->evalKind = 1;
    r->target = L1;
    b = pt;
    const double z = lowerQ ? probit(r->p) : -probit(r->q);
    if ((rc = evalAt(r, r->means[0] + r->sds[0] * z, &a)) != 0) return rc;
  } else if (found > 0) {
    r->evalKind = 2;
    r->target = L1;
    b = pt;
    if ((rc = evalAt(r, r->means[found - 1], &a)) != 0) return rc;
    const double s0 = r->sds[found - 1], s1 = r->sds[found];
    // Probing 5 sds inward from each mean shortens a wide gap. Means 0 and 100 with sds of 1 are
    // probed at 5 and 95.
    if (a.x + 5.0 * s0 < b.x) {
      if ((rc = evalAt(r, a.x + 5.0 * s0, &pt)) != 0) return rc;
      if (pt.logF > L1) b = pt; else a = pt;
    }
    if (b.x - 5.0 * s1 > a.x) {
      if ((rc = evalAt(r, b.x - 5.0 * s1, &pt)) != 0) return rc;
      if (pt.logF > L1) b = pt; else a = pt;
    }
  } else {
    // Right of the last mean log F flattens toward 0, so the search uses log(1 - F), which still
    // changes clearly there.
    r->evalKind = 3;
    r->target = L2;
    a = pt;  // the last component's mean
    const double z = lowerQ ? probit(r->p) : -probit(r->q);
    if ((rc = evalAt(r, r->means[n - 1] + r->sds[n - 1] * z, &b)) != 0) return rc;
  }

  const double L = r->target;
  double prev = kMaxDouble;
  bool converged = false;
  Pt last = a;
  for (int step = 0; step < 40 && !converged; ++step) {
    double x;
    const double Va = valueOf(r, a), Vb = valueOf(r, b);
    if (r->evalKind == 1) {
      // Newton on log F, with step (L - Va) * F / f. For F = 0.2, f = 0.1 and a target of 0.1 the
      // step is 2 * log 0.5, about -1.386.
      x = std::fmin(b.x, a.x + expchk(Va - a.logDens) * (L - Va));
    } else if (r->evalKind == 3) {
      // The slope here is -f / (1 - F), hence the minus sign.
      x = std::fmax(a.x, b.x - expchk(Vb - b.logDens) * (L - Vb));
    } else {
      Hermite H;
      H.a = a.x;
      H.b = b.x;
      H.h = b.x - a.x;
      H.Va = Va;
      H.Vb = Vb;
      H.da = slopeOf(a);
      H.db = slopeOf(b);
      H.c1 = 6.0 * ((H.da + H.db) / 3.0 + (Va - Vb) / H.h);
      H.c0 = H.h * H.h * (Vb - H.db * H.h / 3.0);
      // Without a usable interpolant root, the false position below takes over with the current
      // ends.
      if (!hermiteSolve(H, L, &x)) break;
    }
    if ((rc = evalAt(r, x, &last)) != 0) return rc;
    const double V = valueOf(r, last);
    // prev starts at the largest double, so the first trial cannot pass, even when its value
    // already fits.
    if (std::fabs(V - L) < kTol && std::fabs(x - prev) < kTol) {
      converged = true;
      break;
    }
    if (r->evalKind == 1) {
      a = last;
    } else if (r->evalKind == 3) {
      b = last;
    } else {
      // The new point replaces the end on its own side of the target, which keeps the root
      // enclosed.
      const bool sameAsA = (L - Va > 0.0) == (L - V > 0.0);
      if (sameAsA) a = last; else b = last;
    }
    prev = x;
  }
  if (converged) return 0;

  // False position on the bracket. log F rises with x, log(1 - F) falls.
  const bool rising = r->evalKind != 3;
  double V = valueOf(r, last);
  for (int k = 0; k < 40; ++k) {
    if (std::fabs(a.x - b.x) < kTol || std::fabs(V - L) < kTol) break;
    const double Va = valueOf(r, a), Vb = valueOf(r, b);
    double x;
    // Nearly equal end values would make the divisor useless, so the interval is halved instead.
    if (std::fabs(Vb - Va) <= 1.053671212772351e-08) {
      x = 0.5 * (a.x + b.x);
    } else {
      x = a.x - (a.x - b.x) * (L - Va) / (Vb - Va);
    }
    if ((rc = evalAt(r, x, &last)) != 0) return rc;
    V = valueOf(r, last);
    const bool pastRoot = rising ? V >= L : V <= L;
    if (pastRoot) b = last; else a = last;
  }
  // A bracket narrower than kTol is not enough for success: the value itself must match.
  return std::fabs(V - L) < kTol ? 0 : 1;
}

int32_t normmix_eval(NormMixRecord* r) {
  if (r->n <= 0) return 1;  // an empty mixture has no distribution
  const int32_t n = r->n;
  // With bit 0 set neither weights nor sds are checked again, so a caller that replaces them must
  // clear it. For n = 3, a negative weights[1] returns 4, a negative sds[1] returns 7, and no
  // positive weight returns 30.
  if (!(r->flags & 1)) {
    double m = -1.0;
    for (int32_t i = 0; i < n; ++i) {
      if (r->weights[i] < 0.0) return n + i;
      if (r->weights[i] > m) m = r->weights[i];
    }
    if (m <= 0.0) return 10 * n;
    // Weights are first divided by the largest only when their sum could overflow; otherwise s is
    // 1.
    const double s = kMaxDouble / n > m ? 1.0 : m;
    double sum = 0.0;
    for (int32_t i = 0; i < n; ++i) {
      r->weights[i] /= s;
      if (r->sds[i] < 0.0) return 2 * n + i;
      sum += r->weights[i];
    }
    if (sum <= 0.0) return 10 * n;
    for (int32_t i = 0; i < n; ++i) r->weights[i] /= sum;
    r->flags |= 1;
  }
  // Mode 6 also passes this test, and normmix_quantile then rejects it.
  if (r->mode & 6) return normmix_quantile(r);
  return normmix_logcdf(r);
}
