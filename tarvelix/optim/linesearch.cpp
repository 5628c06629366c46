/*
 * Searches for a step length along a fixed direction by moving the caller's x and asking the
 * objective callback for the value there. The entry function builds a Search over the control
 * record and hands it to one of four methods, which share the trial, slope and negligible-step
 * helpers. Each method first calls scale, because the first trial overwrites x, then shortens or
 * brackets the step until a trial is accepted or the limit or the negligible-step test ends it.
 * The cubic method falls back on halving when it fails, which starts from the step left in the
 * record.
 */
#include "tarvelix/optim/linesearch.h"

#include <cmath>

#include "tarvelix/frame/machine.h"
#include "tarvelix/frame/numkern.h"
#include "tarvelix/linalg/vecblas.h"

namespace {


struct Search {
  Search(const double* d_, double* x_, const double* x0_, int32_t n_, LineSearchCtl* c_)
      : d(d_), x(x_), x0(x0_), n(n_), c(c_) {}
  const double* d;
  double* x;
  const double* x0;
  int32_t n;
  LineSearchCtl* c;
  double nx = 0, nd = 0;
  // The norms of the negligible-step test are taken only when a test is
  // made (most searches accept their first trial): a short point is kept
  // as it was before the first trial, a long one is measured at once.
  static constexpr int32_t kKept = 32;
  double kept[kKept];
  bool scaled = true;

  // Each point is computed afresh from x0, so rounding does not build up over the trials. The
  // minus sign turns the direction of increase into one of decrease.
  double trial(double t) {
    for (int32_t i = 0; i < n; ++i) x[i] = x0[i] - t * d[i];
    return c->objective(c->ctx);
  }
  // Must run before the first trial, while x still holds the starting point.
  void scale() {
    if (n > 0 && n <= kKept) {
      for (int32_t i = 0; i < n; ++i) kept[i] = x[i];
      scaled = false;
      return;
    }
    nx = n > 0 ? vdnrm2(n, 1, x) : 0.0;
    nd = n > 0 ? vdnrm2(n, 1, d) : 0.0;
    scaled = true;
  }
  // True when t times the length of d is below the rounding error of the starting point's length,
  // so a shorter step could hardly change x. With n of 0 both norms are 0 and the test is false.
  bool negligible(double t) {
    if (!scaled) {
      nx = vdnrm2(n, 1, kept);
      nd = vdnrm2(n, 1, d);
      scaled = true;
    }
    return kUnitRoundoff * nx > nd * t;
  }
  // Derivative of the objective with respect to t, negative when the step goes downhill. It reads
  // the gradient as it stands, so the objective callback has to refresh it at each trial.
  double slope() const { return n > 0 && c->grad ? -vecdot(c->grad, d, n) : 0.0; }
  void monitor() {
    if (c->monitor) c->monitor(c->ctx);
  }
  // Expects c->step to hold t already. The next step is suggested from the ratio of the new to the
  // old value: t = 0.5, f = 5 and f0 = 10 give 0.5 / (0.5 * 5 / 50 + 0.5), about 0.91. A full step
  // of 1 suggests 1 again.
  int32_t success(double t) {
    c->stepTaken = c->step;
    const double f = c->f, f0 = c->f0;
    if (f0 != 0.0 && f != 0.0 && std::fabs(f) < kLsHuge && f0 < kLsHuge)
      c->step = std::fabs(t / ((1.0 - t) * f / (5.0 * f0) + t));
    else
      c->step = t;
    return 1;
  }

  int32_t halving() {
    scale();
    double t = c->step;
    c->f = trial(t);
    c->count = 0;
    // With no further trials allowed the first one is accepted without comparing it with f0.
    if (c->limit == 0) return 1;
    while (c->f >= c->f0) {
      if (c->count >= c->limit) break;
      t /= 2;
      c->step = t;
      c->f = trial(t);
      c->stepTaken = c->step;
      c->count += 1;
      monitor();
      if (negligible(t)) return 0;
    }
    if (c->count >= c->limit && c->f >= c->f0) return 0;
    return success(t);
  }

  int32_t cubic() {
    double t = 1.0;
    c->step = 1.0;
    scale();
    const double s0 = slope();
    c->f = trial(t);
    if (c->f > kLsHuge) return halving();
    double thr = c->f0 + 0.25 * t * s0;
    c->count = 0;
    double s1 = slope();
    for (;;) {
      const double f = c->f;
      // Accepts a trial that gains a quarter of the decrease the starting slope predicts and whose
      // slope has flattened by at least 5 percent. After three further trials any decrease will
      // do, and at the limit a point that is no better goes to halving.
      if ((f <= thr && s1 >= 0.95 * s0) || c->count >= c->limit || (c->count > 2 && f < c->f0)) {
        if (f < c->f0 || c->count < c->limit) return success(t);
        return halving();
      }
      if (f > kLsHuge) return halving();
      // B and A are the coefficients of the derivative s0 + B*u + A*u*u of the cubic matching both
      // values and slopes. At the first step of 1, s0 = -1, s1 = 5 and df = 1 give B = 0, A = 6
      // and the root u = 0.41. If neither root lies between 0 and 1, the step is halved.
      const double df = f - c->f0;
      const double B = 2.0 * (3.0 * df - 2.0 * s0 - s1);
      const double A = 3.0 * (s0 + s1 - 2.0 * df);
      bool halve = true;
      if (std::fabs(B) <= kLsHuge) {
        const double D = B * B - 4.0 * s0 * A;
        if (!(D < 0.0) && A != 0.0) {
          const double r = std::sqrt(D);
          double u = (-B + r) / (2.0 * A);
          if (u <= 0.0 || u >= 1.0) u = (-B - r) / (2.0 * A);
          if (u > 0.0 && u < 1.0) {
            t = u * c->step;
            halve = false;
          }
        }
      }
      if (halve) t = t / 2;
      c->f = trial(t);
      c->count += 1;
      s1 = slope();
      c->step = t;
      thr = c->f0 + 0.25 * t * s0;
      monitor();
      if (negligible(t)) return halving();
    }
  }

  int32_t quadratic() {
    double t = 1.0;
    c->step = 1.0;
    scale();
    const double s0 = slope();
    c->f = trial(t);
    c->count = 0;
    double s1 = slope();
    double thr = c->f0 + 0.25 * t * s0;
    for (;;) {
      if (c->f <= thr && s1 >= -kMaxDouble) {
        if (c->count >= c->limit) return 0;
        return success(t);
      }
      if (c->count >= c->limit) return 0;
      // Curvature of the parabola through f0 with slope s0 and the last trial. With f0 = 10, s0 =
      // -8, t = 1 and f = 12, q is 10 and the minimum lies at 0.4. A nearly zero q would make the
      // division blow up, so the step is halved.
      const double q = ((c->f - c->f0) - s0 * t) / (t * t);
      bool halve = std::fabs(s0) > kLsHuge || std::fabs(q) < kSqrtMinNormal;
      if (!halve) {
        const double u = -s0 / (2.0 * q);
        if (u <= 0.0 || u >= 1.0)
          halve = true;
        else
          t = std::max(0.1 * t, u);
      }
      if (halve) t = t / 2;
      c->f = trial(t);
      c->count += 1;
      c->step = t;
      monitor();
      if (negligible(t)) return 0;
      thr = c->f0 + 0.25 * t * s0;
      s1 = slope();
    }
  }

  // Golden section on [0, 3]. Succeeds only when some trial fell below f0,
  // and then leaves the best trial in x (evaluated again when it was not the
  // last), its value in f and its step in stepTaken: a bracket that merely
  // narrowed is not a decrease, and the last trial need not be the best.
  int32_t golden() {
    scale();
    double lo = 0.0, hi = 3.0;
    // The two inner points divide [0, 3] in the golden ratio, so each narrowing reuses one of them
    // and needs a single new trial. If b is the better, lo becomes 1.146, a becomes 1.854 and the
    // new b is 1.146 + 3 - 1.854 = 2.292.
    double b = 1.8541019662496843, a = 1.1458980337503157;
    double fb = trial(b);
    double fa = trial(a);
    double last = a;
    double bestT = b, bestF = fb;
    auto keep = [&](double t, double f) {
      last = t;
      if (f < bestF) {
        bestT = t;
        bestF = f;
      }
    };
    keep(a, fa);
    c->count = 0;
    while (c->count < c->limit) {
      if (fb < fa) {
        lo = a;
        a = b;
        fa = fb;
        b = lo + (hi - a);
        fb = trial(b);
        keep(b, fb);
      } else {
        hi = b;
        b = a;
        fb = fa;
        a = lo + (hi - b);
        fa = trial(a);
        keep(a, fa);
      }
      c->count += 1;
      monitor();
      if (negligible(b)) return 0;
      if ((hi - lo) / (hi + kUnitRoundoff) <= 0.001) break;
    }
    if (!(bestF < c->f0)) return 0;
    // Evaluating again puts x, and whatever the callback sets along with it, back at the best
    // point.
    c->f = bestT == last ? bestF : trial(bestT);
    c->stepTaken = bestT;
    return 1;
  }
};

}  // namespace

int32_t zlnsrch(const double* d, double* x, const double* x0, int32_t n, LineSearchCtl* ctl) {
  Search s{d, x, x0, n, ctl};
  switch (ctl->method) {
    case 'C':
      return s.cubic();
    case 'Q':
      return s.quadratic();
    case 'G':
      return s.golden();
    default:
      return s.halving();
  }
}
