// Profile-likelihood confidence limits (see profile.h).
#include "tarvelix/estimate/inference/profile.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "host/missing.h"
#include "host/msg.h"
#include "host/output.h"
#include "tarvelix/frame/numcheck.h"
#include "tarvelix/frame/objsend.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/prob/tdist.h"

namespace {

constexpr int kDomain = 235;
constexpr double kTiny = 1.491668147e-154;
constexpr double kEps = 1.110223024625157e-16;
const double kRunUp = std::bit_cast<double>(missingLetterBits('I'));
const double kRunDown = std::bit_cast<double>(missingLetterBits('M'));

// The evaluations of one search: the value of the last one that succeeded
// is the start of every Newton step.
struct Evals {
  ProfileOps& ops;
  double last = 0;
  double operator()(double c) {
    const double f = ops.eval(c);
    if (!notfinite(f)) last = f;
    return f;
  }
};

// Makes the vector interpolated at c between the bracket ends current.
void interpolate(ProfileOps& ops, double a, double b, double c, const std::vector<double>& aVec,
                 const std::vector<double>& bVec) {
  std::vector<double> v(aVec.size());
  for (size_t j = 0; j < v.size(); ++j) v[j] = bVec[j] * (c - a) / (b - a) + aVec[j] * (b - c) / (b - a);
  ops.load(v);
}

double limitFrom(Evals& ev, double a, double fa, double b, double fb, std::vector<double> aVec,
                 std::vector<double> bVec, const ProfileTol& tol) {
  ProfileOps& ops = ev.ops;
  int32_t m = tol.maxIter;
  double s = 1.0;
  double d = ops.slope();
  if (d == 0 || notfinite(d)) return kMissing;
  double c = ops.current() - ev.last / d;
  if (!(a < c && c < b) && std::fabs(fb - fa) > kTiny) c = (a * fb - fa * b) / (fb - fa);
  if (b == a) return kMissing;
  interpolate(ops, a, b, c, aVec, bVec);
  double f = ev(c);
  if (notfinite(f)) return kMissing;
  while (std::fabs(f) > tol.absTol) {
    if (m == 0) return kMissing;
    --m;
    if ((f < 0 && fb < 0) || (f > 0 && fb > 0)) {
      b = c;
      fb = f;
      bVec = ops.save();
    } else {
      a = c;
      fa = f;
      aVec = ops.save();
    }
    d = ops.slope();
    if (d == 0 || notfinite(d)) return kMissing;
    const double step = s * ev.last / d;
    c = ops.current() - step;
    const bool inside = a < c && c < b;
    if ((!inside && fb != fa) || (inside && std::fabs(b - a) > 10 * std::fabs(step))) {
      c = (a * fb - fa * b) / (fb - fa);
      if (std::fabs(std::fabs(b - c) - std::fabs(c - a)) / (b - a) > 0.9) c = (a + b) / 2;
      s = std::max(kEps, s / 2);
    } else {
      s = std::min(1.0, 1.5 * s);
    }
    if (b == a || (a != 0 && std::fabs((b - a) / a) < tol.relTol)) return a;
    interpolate(ops, a, b, c, aVec, bVec);
    f = ev(c);
    if (notfinite(f)) return kMissing;
  }
  // A point found by the evaluation that used up the last step is not taken.
  return m > 0 ? c : kMissing;
}

// One side of the search: dir +1 the upper limit, -1 the lower one.
double oneSide(Evals& ev, const ProfileParm& p, double waldLimit, int dir, const ProfileTol& tol) {
  ProfileOps& ops = ev.ops;
  const double x = p.estimate, se = p.stdErr;
  ops.reset();
  double d = dir > 0 ? waldLimit - x : x - waldLimit;
  if (d == 0) d = kEps * x;
  double c = x + dir * d;
  double f = ev(c);
  // A trial point on the target is the limit, whichever side of it
  // rounding puts it.
  if (!notfinite(f) && std::fabs(f) < tol.absTol) return c;
  // Retreat toward the estimate while the trial point lies outside.
  int32_t i = 2;
  while ((notfinite(f) || f < 0) && i < 10) {
    ops.reset();
    c = x + dir * d / ((double)i * i * i);
    ++i;
    f = ev(c);
  }
  if (notfinite(f)) return kMissing;
  if (std::fabs(f) < tol.absTol) return c;
  if (i >= 10) return kMissing;
  // Walk outward until the profile leaves the region.
  double h = 0.5 * se, t = d, cPrev = c, fPrev = f;
  int32_t left = 10;
  std::vector<double> inner;
  while (f > 0 && std::fabs(f) > tol.absTol) {
    if (left == 0) {
      left = -1;
      break;
    }
    --left;
    cPrev = c;
    fPrev = f;
    inner = ops.save();
    c += dir * h;
    f = ev(c);
    if (notfinite(f)) {
      h /= 2;
      ops.load(inner);
      c = cPrev;
      f = fPrev;
    } else {
      if (f != fPrev) t = h * f / (fPrev - f);
      h *= 8;
      if (!(t > h)) h = std::fabs(t);
    }
    if (se > kTiny && std::fabs(x / se) < 1000 && dir * (c - x) > 1000000 * se) {
      c = dir > 0 ? kRunUp : kRunDown;
      f = 0;
    }
  }
  std::vector<double> outer = ops.save();
  if (std::fabs(f) < tol.absTol) return c;
  if (notfinite(f) || left <= 0) return kMissing;
  if (dir > 0) return limitFrom(ev, cPrev, fPrev, c, f, inner, outer, tol);
  return limitFrom(ev, c, f, cPrev, fPrev, outer, inner, tol);
}

}  // namespace

double modprofl_limit(ProfileOps& ops, double last, double a, double fa, double b, double fb,
                      std::vector<double> aVec, std::vector<double> bVec, const ProfileTol& tol) {
  Evals ev{ops, last};
  return limitFrom(ev, a, fa, b, fb, std::move(aVec), std::move(bVec), tol);
}

void modprofl_search(ProfileOps& ops, const ProfileParm& wald, const ProfileTol& tol, double* lower, double* upper) {
  Evals ev{ops};
  *upper = notfinite(wald.upper) ? kMissing : oneSide(ev, wald, wald.upper, +1, tol);
  *lower = notfinite(wald.lower) ? kMissing : oneSide(ev, wald, wald.lower, -1, tol);
}

double modprofl_alpha(double alpha, bool* clamped) {
  *clamped = false;
  if (alpha < 0) return 0.05;
  if (alpha > 0.999) {
    *clamped = true;
    return 0.999;
  }
  if (alpha < 0.0001) {
    *clamped = true;
    return 0.0001;
  }
  return alpha;
}

double modprofl_target(double f0, double alpha, bool lsScaled, int32_t nobs, int32_t np) {
  double q = kMissing;
  if (chisq_quantile(1 - alpha, 1, &q) != 0) return kMissing;
  if (lsScaled && nobs - np > 0) return f0 + q * f0 / (nobs - np);
  return f0 + q / 2;
}

void modprofl_table(RunContext* run, const std::vector<ProfileParm>& parms, double alpha, bool likelihood) {
  void* mgr = run->ps->outputManager;
  if (!mgr || run->ps->print.noPrint) return;
  const double level = (1 - alpha) * 100;
  HostString* label = qzStringFromMsgFmt(kDomain, likelihood ? 327 : 326, {MsgArg::D(level)});
  HostString* title = qzStringFromMsgFmt(kDomain, likelihood ? 301 : 300, {MsgArg::D(level)});
  ObjAttr create[] = {ObjAttr::Text(143, "wyr", 3),  ObjAttr::Text(146, "data", 4), ObjAttr::Obj(144, nullptr),
                      ObjAttr::Int(148, -1),         ObjAttr::Str(296, label),      ObjAttr::Text(138, "ConfInterval", 12)};
  if (objsend(mgr, nullptr, kMsgCreate, 6, create) < 0) return;
  void* t = create[2].value.p;
  size_t longest = 0;
  for (const ProfileParm& p : parms) longest = std::max(longest, p.name.size());
  ObjAttr dt[] = {ObjAttr::Text(311, "title", 5), ObjAttr::Str(287, title)};
  objsend(t, nullptr, 316, 2, dt);
  ObjAttr dn[] = {ObjAttr::Text(311, "maxnaml", 7), ObjAttr::Int(287, (int32_t)std::max<size_t>(12, longest))};
  objsend(t, nullptr, 316, 2, dn);
  char name[65] = {};
  double value = 0, lo = 0, hi = 0;
  wyrdefcol(t, qzStringFromMsg(kDomain, 516), "Parameter", "c", name);
  wyrdefcol(t, qzStringFromMsg(kDomain, 692), "Value", "n", &value);
  wyrdefcol(t, qzStringFromMsg(kDomain, 519), "LowerCL", "n", &lo);
  wyrdefcol(t, qzStringFromMsg(kDomain, 520), "UpperCL", "n", &hi);
  if (objsend(t, nullptr, kMsgEndTemplate, 0, nullptr) < 0) return;
  ObjAttr pub[] = {ObjAttr::Obj(0, nullptr), ObjAttr::Obj(0, t), ObjAttr::Text(339, "kym.model.ConfInterval", 22)};
  if (objsend(mgr, nullptr, 422, 3, pub) < 0) return;
  for (const ProfileParm& p : parms) {
    std::memset(name, 0, sizeof name);
    std::memcpy(name, p.name.data(), std::min<size_t>(p.name.size(), 64));
    value = p.estimate;
    lo = p.lower;
    hi = p.upper;
    objsend(t, nullptr, 329, 0, nullptr);
  }
  objsend(t, nullptr, kMsgClose, 0, nullptr);
  if (pub[0].value.p) {
    ObjAttr d[] = {ObjAttr::Obj(0, pub[0].value.p)};
    objsend(mgr, nullptr, 428, 1, d);
  }
}
